// The renderer update format on a renderer of the service (no device: KEZ_AUDIO_OFF): the report's
// sizes by revision, a round trip of every section (stored as sent, the report read back), the
// voice records of both layouts with their play states and wave buffers, the splitter and mix
// sections' forms, and a death table of every check with the text the process stops with. The
// pure checks are also the fuzz target's (tests/fuzz/audren_update_fuzz.cpp); the clock step of
// the render thread is a table here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "audio/audio_output.h"
#include "audio/audren.h"
#include "audio/audren_encode.h"
#include "audren_util.h"
#include "guest_mem.h"
#include "platform/platform.h"

// Its own namespace: the files of its batch compile as one source.
namespace audren_update_test {

namespace {

// The comma expression sets the variable during static initialisation, so it is in place before
// any test body opens a renderer; the constant's value is 0 and is not read.
const int g_no_device = (plat_setenv("KEZ_AUDIO_OFF", "1"), 0);
// Sets only the function that supplies guest memory. The allocation waits for the first call of
// au::wave_memory, which caches the address in au::wave_base, so all updates built later share the
// one block.
const int g_waves = (au::wave_source = [] { return guest::alloc(au::WAVE_MEMORY, 4096); }, 0);

// splitter_section sends two splitters and three destinations, ids 0 to 2. Destination 3 therefore
// exists in the renderer without being sent, and SPLITTERS and DESTS themselves are the first ids
// out of range.
constexpr uint32_t SPLITTERS = 2, DESTS = 4;

// A renderer for the test's lifetime.
struct Renderer {
    // Owned by this object: opened by the constructor and closed by the destructor. A copy would
    // close the same renderer twice, so pass a Renderer by reference.
    AudioRenderer* r;
    explicit Renderer(const AudrenParameter& p) : r(audren_open(&p, 0x3000000, AUDREN_WORK_BUFFER_SIZE)) {}
    ~Renderer() { audren_close(r); }
    // The counts the pure checks take, read back from the renderer's own parameters. The mix count
    // is one more than the submix count because the final mix, id 0, is not counted among the
    // submixes.
    AudrenCounts counts() const {
        const AudrenParameter& p = r->param;
        return AudrenCounts{(uint32_t)p.voice_count, (uint32_t)p.effect_count, (uint32_t)p.sink_count,
                            (uint32_t)p.submix_count + 1, p.splitter_count, p.splitter_destination_count};
    }
    // An update and its report (in a buffer the update zeroes, larger than any report here).
    std::vector<uint8_t> update(const std::vector<uint8_t>& in, uint64_t out_size = 8192) {
        // Filled with 0xAA so that a report byte the update fails to write shows as nonzero;
        // RoundTripOfEverySection relies on this when it checks the effect records for zeros.
        std::vector<uint8_t> out(out_size, 0xAA);
        audren_update(r, in.data(), in.size(), out.data(), out.size(), 0);
        return out;
    }
};

AudrenEncSplitDest split_dest(uint32_t id, int32_t mix) {
    AudrenEncSplitDest d{};
    d.id = id;
    for (int b = 0; b < 24; b++) d.vol[b] = 0.125f * (float)(id + 1) + (float)b;
    d.mix = mix;
    d.used = 1;
    d.filters[0].enable = 1;
    const float num[3] = {0.5f, 0.25f, -0.125f}, den[2] = {0.0625f, -0.5f};
    memcpy(d.filters[0].numerator, num, sizeof num);
    memcpy(d.filters[0].denominator, den, sizeof den);
    return d;
}

// Two splitters (0 -> destinations 0 and 1, 1 -> destination 2) and three destinations, each
// changed by edit first; trailing zero bytes after them.
std::vector<uint8_t> splitter_section(uint32_t rev, uint32_t trailing = 0,
                                      const std::function<void(AudrenEncSplitDest*)>& edit = nullptr) {
    static const uint32_t ids0[] = {0, 1}, ids1[] = {2};
    const AudrenEncSplitInfo infos[] = {{0, 2, ids0}, {1, 1, ids1}};
    AudrenEncSplitDest d[3] = {split_dest(0, 0), split_dest(1, 1), split_dest(2, 0)};
    // The edit runs on the records before they are encoded, so the section's size and framing stay
    // valid and just the edited fields differ. The default nullptr makes an empty function, which
    // is skipped.
    if (edit) edit(d);
    std::vector<uint8_t> s(audren_enc_splitter_size(rev, infos, 2, 3, trailing));
    // The size is computed first and the encoder must then report writing exactly that many bytes;
    // otherwise the two disagree about the revision's layout and the offsets used by the death
    // table would be wrong.
    EXPECT_EQ(s.size(), audren_enc_splitters(rev, infos, 2, d, 3, trailing, s.data(), s.size()));
    return s;
}
// Where things lie in that section.
constexpr size_t INFO0 = 32, INFO0_IDS = INFO0 + 16, DEST0 = 32 + 36 + 32;

// Writes through memcpy because the offset need not be aligned. There is no bounds check: the
// caller must keep at + 4 within the buffer.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

// The form of the mix section that carries just some mixes: a 32-byte header, then whole records,
// each naming its mix by mix_id. An empty list gives the header alone.
std::vector<uint8_t> changed_mixes(const std::vector<AudrenMixIn>& m) {
    std::vector<uint8_t> s(32 + m.size() * sizeof(AudrenMixIn));
    audren_enc_changed_mixes(m.data(), (uint32_t)m.size(), s.data(), s.size());
    return s;
}

TEST(AudrenUpdate, ReportSizesFollowTheRevision) {
    // The pairs 1 and 8, 9 and 15 bracket the change at revision 9, where an effect's report grows
    // from 16 to 144 bytes. With one effect the total goes from 272 + 144 + 32 + 16 + 32 = 496 to
    // 624, which is 128 more.
    struct Case {
        uint32_t rev;
        uint64_t size;
        uint32_t effect_out;
    };
    // 272 + 16 x 9 pools + 16 x 2 voices + effects + 32 x 1 sink.
    const Case cases[] = {{1, 496, 16}, {8, 496, 16}, {9, 624, 144}, {15, 624, 144}};
    // One renderer opened at revision 1 serves all the cases: the report's size follows the
    // revision in each update's header, not the one the renderer was opened with.
    Renderer rr(au::params(2, 1, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rev);
        const AudrenCounts k = rr.counts();
        EXPECT_EQ(c.size, audren_report_size(c.rev, &k));
        // The output buffer is exactly the expected size, so an update that needed even one byte
        // more would stop the process instead of passing unnoticed.
        const std::vector<uint8_t> out = rr.update(au::full_update(rr.r->param, c.rev).bytes(), c.size);
        AudrenEncReport rep;
        // The counts are pools, voices, effects and sinks; 9 pools are 1 effect + 4 x 2 voices.
        // The decoder cannot know them from the bytes, so they must match the renderer's
        // parameters.
        ASSERT_EQ(0, audren_enc_report(out.data(), out.size(), 9, 2, 1, 1, &rep));
        EXPECT_EQ(c.size, rep.total);
        EXPECT_EQ(c.effect_out, rep.effect_size);
    }
}

// The channel resources come before the voices and the splitters before the mixes, unlike the
// header's order; each section at the end of the one before.
TEST(AudrenUpdate, SectionsFollowInTheirOwnOrder) {
    const AudrenParameter p = au::params(2, 1, 1, 0, SPLITTERS, DESTS);
    au::Update u = au::full_update(p, 1);
    u.splitters = splitter_section(1);
    u.performance = 8;
    u.render_info = 24;
    const std::vector<uint8_t> in = u.bytes();
    // Filled by hand since the check needs no renderer: 2 voices, 1 effect, 1 sink, 1 mix (the
    // final one), then the splitters and destinations.
    const AudrenCounts k{2, 1, 1, 1, (int32_t)SPLITTERS, (int32_t)DESTS};
    AudrenLayout lay;
    char detail[256];
    // A null result means that every section fitted; otherwise it is the text of the failed check,
    // with more in detail. The offsets in lay are worth reading only after success, hence the
    // ASSERT.
    ASSERT_EQ(nullptr, audren_update_check(in.data(), in.size(), 4096, &k, &lay, detail, sizeof detail)) << detail;
    // behavior 16, pools 9 x 32, channels 2 x 112, voices 2 x 368, effects 192, splitters 436,
    // mixes 2352, sinks 320, performance 8, render info 24.
    const uint32_t off[AUDREN_SECTIONS] = {64, 80, 368, 592, 1328, 1520, 1956, 4308, 4628, 4636};
    for (int s = 0; s < AUDREN_SECTIONS; s++) EXPECT_EQ(off[s], lay.off[s]) << s;
    EXPECT_EQ(4660u, in.size());
}

// A header word below revision 1 is answered as revision 1, whether it encodes 0 or ends in a
// character that is no digit. Revision 11 comes back as sent although the renderer was opened at
// 1.
TEST(AudrenUpdate, ReportRevisionIsTheInputsAtLeastOne) {
    Renderer rr(au::params(1, 0, 1));
    struct Case {
        uint32_t in, out;
    };
    const Case cases[] = {{audren_enc_revision_word(0), audren_enc_revision_word(1)},
                          {AUDREN_REV_MAGIC | (uint32_t)'!' << 24, audren_enc_revision_word(1)},
                          {audren_enc_revision_word(11), audren_enc_revision_word(11)}};
    for (const Case& c : cases) {
        // Encoded at revision 1, then only the header word is replaced. The body still parses at
        // 11 because it has no splitter section and the longer voice records start at 15.
        std::vector<uint8_t> in = au::full_update(rr.r->param, 1).bytes();
        put32(in, 0, c.in);
        const std::vector<uint8_t> out = rr.update(in, 1024);
        uint32_t word;
        memcpy(&word, out.data(), 4);
        EXPECT_EQ(c.out, word) << std::hex << c.in;
    }
}

// Every section goes where it belongs and the report reads back, for each layout's revision.
TEST(AudrenUpdate, RoundTripOfEverySection) {
    // One revision for each layout: 1 is the base, 9 has the longer effect reports, 12 adds
    // filters to the splitter destinations and 15 brings 392-byte voices with float filters.
    for (uint32_t rev : {1u, 9u, 12u, 15u}) {
        SCOPED_TRACE(rev);
        const AudrenParameter p = au::params(2, 3, 2, 1, SPLITTERS, DESTS, rev);
        Renderer rr(p);
        au::Update u = au::full_update(p, rev);
        // Seven trailing bytes are within the 15 allowed, so the section's length need not equal
        // what its records take up.
        u.splitters = splitter_section(rev, 7);
        u.performance = 24;
        u.render_info = 8;
        const std::vector<uint8_t> out = rr.update(u.bytes());
        AudioRenderer* r = rr.r;

        AudrenEncReport rep;
        ASSERT_EQ(0, audren_enc_report(out.data(), out.size(), 3 + 8, 2, 3, 2, &rep));
        EXPECT_EQ(audren_enc_revision_word(rev), rep.revision);
        EXPECT_EQ(r->revision, rep.revision);
        EXPECT_EQ(u.behavior_flags, r->behavior_flags);
        // full_update gives the pools their states by turns, so all three outcomes are met: an
        // attach request becomes attached, a detach request becomes detached, and a new pool keeps
        // its state.
        for (size_t i = 0; i < u.pools.size(); i++) {
            const uint32_t sent = u.pools[i].state;
            const uint32_t want = sent == POOL_REQUEST_ATTACH ? POOL_ATTACHED : sent == POOL_REQUEST_DETACH ? POOL_DETACHED : sent;
            EXPECT_EQ(want, rep.pools[i].state) << i;
            AudrenPoolIn stored = u.pools[i];
            // The renderer keeps the settled state rather than the request, so the sent record is
            // adjusted before the whole is compared.
            stored.state = want;
            EXPECT_EQ(0, memcmp(&stored, &r->pools[i], sizeof stored)) << i;
        }
        // Effects enabled by turns give the first byte: 3 for effects 0 and 2, 4 for effect 1. The
        // rest of each record must be zero, and the records are stepped by the size the report
        // itself implies.
        for (int e = 0; e < 3; e++) {
            EXPECT_EQ(e % 2 == 0 ? 3 : 4, rep.effects[e * rep.effect_size]) << e;
            for (uint32_t b = 1; b < rep.effect_size; b++) ASSERT_EQ(0, rep.effects[e * rep.effect_size + b]);
            EXPECT_EQ(0, memcmp(&u.effects[e], &r->effects[e], sizeof(AudrenEffectIn)));
        }
        for (int v = 0; v < 2; v++) {
            EXPECT_EQ(0u, rep.voices[v].played_samples);
            EXPECT_EQ(0u, rep.voices[v].wave_buffers_consumed);
            // Channel resources are stored by the id inside the record, not by their place in the
            // section.
            EXPECT_EQ(0, memcmp(&u.channels[v], &r->channels[u.channels[v].id], sizeof(AudrenChannelIn)));
            // This also holds at revision 15, where the stored enable flags come from the float
            // filters, because full_update enables the first filter in both forms and leaves the
            // fixed-point coefficients zero.
            EXPECT_EQ(0, memcmp(&u.voices[v], &r->voices[v].in, sizeof(AudrenVoiceIn))) << "voice " << v;
            EXPECT_EQ(rev >= 15, r->voices[v].use_float_biquads);
            if (rev >= 15) {
                EXPECT_EQ(0, memcmp(u.filters[v].data(), r->voices[v].float_biquads, 2 * sizeof(AudrenBiquadFloat)));
            }
        }
        EXPECT_EQ(0, memcmp(u.mixes.data(), r->mixes, u.mixes.size()));
        EXPECT_EQ(0, memcmp(u.sinks.data(), r->sinks, u.sinks.size() * sizeof(AudrenSinkIn)));
        EXPECT_EQ(0u, rep.sinks[0].last_written_offset);
        EXPECT_EQ(0u, rep.rendered) << "a stopped renderer renders nothing";

        const Mixer* m = r->mixer;
        ASSERT_EQ(2, m->split[0].ndest);
        EXPECT_EQ(0, m->split[0].ids[0]);
        EXPECT_EQ(1, m->split[0].ids[1]);
        ASSERT_EQ(1, m->split[1].ndest);
        EXPECT_EQ(2, m->split[1].ids[0]);
        for (uint32_t k = 0; k < 3; k++) {
            // Rebuilds what splitter_section sent: destinations 0, 1 and 2 go to mixes 0, 1 and 0,
            // which is k % 2. Change the two together.
            const AudrenEncSplitDest want = split_dest(k, (int32_t)(k % 2));
            const SplitDest& d = m->dest[k];
            EXPECT_EQ(0, memcmp(want.vol, d.vol, sizeof d.vol)) << k;
            EXPECT_EQ(want.mix, d.dest);
            EXPECT_EQ(1, d.used);
            // Filters come with revision 12, in Q2.14 until 15: these values are exact in both.
            EXPECT_EQ(rev >= 12, d.biquads[0].enable);
            if (rev >= 12) {
                EXPECT_EQ(0, memcmp(&want.filters[0], &d.biquads[0], sizeof d.biquads[0]));
            }
            EXPECT_EQ(0, d.biquads[1].enable);
        }
        EXPECT_EQ(0, m->dest[3].used) << "a destination not sent is left alone";
    }
}

// A voice stored from the 392-byte layout is the one stored from the 368-byte layout.
TEST(AudrenUpdate, VoiceLayoutsStoreTheSameVoice) {
    const AudrenParameter p = au::params(2, 0, 1);
    Renderer rr(p);
    au::Update u = au::full_update(p, 1);
    rr.update(u.bytes());
    const AudrenVoiceIn at1 = rr.r->voices[1].in;
    // The update's revision alone switches the encoder to the 392-byte layout; the records are the
    // same ones. Both updates have is_new set, so neither result depends on what the voice held
    // before.
    u.revision = 15;
    rr.update(u.bytes());
    const AudrenVoiceIn at15 = rr.r->voices[1].in;
    EXPECT_EQ(0, memcmp(&at1, &at15, sizeof at1));
    EXPECT_EQ(0, memcmp(&at1, &u.voices[1], sizeof at1));
    // The float filters' coefficients stay aside; the kept record has their enable flags only.
    u.filters[1][1].enable = 1;
    u.filters[1][1].numerator[0] = 3.0f;
    rr.update(u.bytes());
    const ServerVoice& v = rr.r->voices[1];
    EXPECT_EQ(1, v.in.biquads[1].enable);
    EXPECT_EQ(0, v.in.biquads[1].numerator[0]);
    EXPECT_EQ(3.0f, v.float_biquads[1].numerator[0]);
}

// Play states by the voice's past, and which wave buffers an update takes.
TEST(AudrenUpdate, PlayStatesAndTakenWaveBuffers) {
    const AudrenParameter p = au::params(1, 0, 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> states;  // play_state of each update (is_new on the first)
        uint8_t want;
    };
    // Each case gets a renderer of its own, and is_new is set on the first update alone, so the
    // later ones act on the past it left. Stopping a voice that was started or paused passes
    // through SV_STOPPING; one without such a past is SV_STOPPED at once.
    const Case cases[] = {
        {"a voice that never started, stopped", {PLAY_STOPPED}, SV_STOPPED},
        {"started", {PLAY_STARTED}, SV_STARTED},
        {"paused", {PLAY_STARTED, PLAY_PAUSED}, SV_PAUSED},
        {"a playing voice stopped", {PLAY_STARTED, PLAY_STOPPED}, SV_STOPPING},
        {"a paused voice stopped", {PLAY_PAUSED, PLAY_STOPPED}, SV_STOPPING},
        {"any other value stops", {PLAY_STARTED, 7}, SV_STOPPING},
    };
    for (const Case& c : cases) {
        Renderer rr(p);
        au::Update u = au::full_update(p, 1);
        for (size_t i = 0; i < c.states.size(); i++) {
            u.voices[0].is_new = i == 0;
            u.voices[0].play_state = c.states[i];
            rr.update(u.bytes());
        }
        EXPECT_EQ(c.want, rr.r->voices[0].state) << c.what;
    }

    Renderer rr(p);
    au::Update u = au::full_update(p, 1);
    AudrenVoiceIn& in = u.voices[0];
    // Buffers 0 and 1 keep sent 0 from full_update and are to be taken; 2 and 3 are marked as
    // already sent. The odd address in buffer 3 would show in the stored voice if the flag were
    // ignored.
    in.wave_buffers[2].sent = 1;
    in.wave_buffers[3].sent = 1;
    in.wave_buffers[3].address = 0xDEAD0000;
    // Asks for two buffers to be flushed starting at index 3. The update just records the request
    // in flush and flush_from; no rendering follows here that would use it up.
    in.flush_wave_buffer_count = 2;
    in.wave_buffer_index = 3;
    rr.update(u.bytes());
    ServerVoice& v = rr.r->voices[0];
    EXPECT_EQ(1, v.pending[0]);
    EXPECT_EQ(1, v.pending[1]);
    EXPECT_EQ(0, v.pending[2]);
    EXPECT_EQ(0, v.pending[3]);
    EXPECT_EQ(0, memcmp(&in.wave_buffers[1], &v.buffers[1], sizeof(AudrenWaveBuffer)));
    EXPECT_EQ(0u, v.buffers[3].address) << "a buffer sent before is left alone";
    EXPECT_EQ(2u, v.flush);
    EXPECT_EQ(3u, v.flush_from);

    // Sent again with sent 0 it is taken again; the flushes add up; a drop count stays until cleared.
    in.is_new = 0;
    const uint64_t again = au::wave_memory(7);
    in.wave_buffers[0].address = again;
    in.wave_buffer_index = 0;
    // Set by hand, since nothing is rendered here that could count a drop.
    v.drops = 5;
    rr.update(u.bytes());
    EXPECT_EQ(again, v.buffers[0].address);
    EXPECT_EQ(4u, v.flush);
    EXPECT_EQ(0u, v.flush_from);
    EXPECT_EQ(5u, v.drops);
    // A new voice loses the 4 flushes gathered so far and then takes this update's 2, which is why
    // flush is 2 below and not 0 or 6.
    in.is_new = 1;
    rr.update(u.bytes());
    EXPECT_EQ(5u, v.drops) << "a new voice keeps its drops";
    EXPECT_EQ(2u, v.flush) << "a new voice starts without flushes";
    in.clear_voice_drop = 1;
    rr.update(u.bytes());
    EXPECT_EQ(0u, v.drops);
    // A voice not in use is reset and takes nothing; its wave buffer index is not looked at.
    in.in_use = 0;
    // For a voice in use an index of 4 or more stops the process, as the death table shows;
    // reaching the next line proves that the check is skipped here.
    in.wave_buffer_index = 9;
    rr.update(u.bytes());
    EXPECT_EQ(SV_STOPPED, v.state);
    EXPECT_EQ(0, v.pending[0]);
}

TEST(AudrenUpdate, MixSectionForms) {
    const AudrenParameter p = au::params(1, 0, 1, 2);
    Renderer rr(p);
    au::Update u = au::full_update(p, 1);
    // Stores all three mixes first, with volumes 1, 0.75 and 0.5, so that the later updates have
    // known values to leave alone or replace.
    rr.update(u.bytes());

    // A changed-mix section of no records is 32 bytes and changes nothing.
    u.mixes = changed_mixes({});
    rr.update(u.bytes());
    EXPECT_EQ(1.0f, rr.r->mixes[0].volume);
    EXPECT_EQ(0.5f, rr.r->mixes[2].volume);

    // One record replaces the mix it names.
    AudrenMixIn m1 = au::mix(1, 4, 0.375f);
    u.mixes = changed_mixes({m1});
    rr.update(u.bytes());
    EXPECT_EQ(0, memcmp(&m1, &rr.r->mixes[1], sizeof m1));
    EXPECT_EQ(1.0f, rr.r->mixes[0].volume);
    EXPECT_EQ(0.5f, rr.r->mixes[2].volume);

    // The plain form is taken as such whatever its first word (as a volume, -8.3e6: bounded).
    std::vector<AudrenMixIn> all = {au::mix(0, 2, 1), au::mix(1, 2, 1), au::mix(2, 2, 1)};
    // Puts the changed-mix marker where the plain form has mix 0's volume. Length can still tell
    // the forms apart: plain is a multiple of 2352 bytes, here 7056, while the other is 32 bytes
    // more than a multiple.
    const uint32_t dirty = AUDREN_DIRTY_MIXES;
    memcpy(&all[0].volume, &dirty, 4);
    u.set_mixes(all);
    rr.update(u.bytes());
    EXPECT_EQ(-AUDREN_LEVEL_MAX, rr.r->mixes[0].volume);
    // The stored volume is the bounded one, so the expected record is corrected before all three
    // mixes are compared; nothing else in them may have changed.
    all[0].volume = -AUDREN_LEVEL_MAX;
    EXPECT_EQ(0, memcmp(all.data(), rr.r->mixes, 3 * sizeof(AudrenMixIn)));
}

// After the last destination at most 15 bytes may follow, whatever the destinations' size.
TEST(AudrenUpdate, SplitterSectionTakesUpTo15TrailingBytes) {
    // A destination takes 112, 144 and 168 bytes at these revisions, so the limit of 15 is tried
    // against each size. Destination 2 is the last one sent: its being in use shows that parsing
    // got to the end.
    for (uint32_t rev : {1u, 12u, 15u}) {
        const AudrenParameter p = au::params(1, 0, 1, 1, SPLITTERS, DESTS, rev);
        Renderer rr(p);
        au::Update u = au::full_update(p, rev);
        u.splitters = splitter_section(rev, 15);
        rr.update(u.bytes());
        EXPECT_EQ(1, rr.r->mixer->dest[2].used) << rev;
    }
}

// A destination filter that runs on keeps its state; one that stops, or whose destination goes
// out of use, starts again from zero.
TEST(AudrenUpdate, SplitterFilterStateKeptOnlyWhileItRuns) {
    const AudrenParameter p = au::params(1, 0, 1, 1, SPLITTERS, DESTS, 15);
    Renderer rr(p);
    au::Update u = au::full_update(p, 15);
    u.splitters = splitter_section(15);
    rr.update(u.bytes());
    SplitDest* d = rr.r->mixer->dest;
    // Puts a recognisable value in the filters' memory in place of rendered history, which this
    // test does not produce. It has to follow the first update, which starts the filters.
    for (int k = 0; k < 3; k++) d[k].state[0][0] = d[k].state[0][1] = 1.5f;
    // Destination 0 is sent unchanged and must keep its memory. Destination 1 has its filter
    // switched off, and 2 goes out of use with its filter still enabled, so each cause of a reset
    // is seen by itself.
    u.splitters = splitter_section(15, 0, [](AudrenEncSplitDest* ds) {
        ds[1].filters[0].enable = 0;
        ds[2].used = 0;
    });
    rr.update(u.bytes());
    EXPECT_EQ(1.5f, d[0].state[0][0]);
    EXPECT_EQ(1.5f, d[0].state[0][1]);
    EXPECT_EQ(0.0f, d[1].state[0][0]);
    EXPECT_EQ(0.0f, d[2].state[0][1]);
}

TEST(AudrenUpdate, OwnClockStep) {
    // The clock counts in nanoseconds, so this is one millisecond.
    constexpr uint64_t MS = 1000000;
    struct Case {
        const char* what;
        uint64_t next, now;
        uint64_t at, wait;
    };
    // The step returns the time the period is due and, through wait, how long to sleep first. Up
    // to 100 ms late the due time is kept, so the missed periods are run one after another; at 150
    // ms it becomes the present time and the backlog is dropped.
    const Case cases[] = {
        {"ahead: wait for it", 1000 * MS + 3 * MS, 1000 * MS, 1003 * MS, 3 * MS},
        {"on time", 1000 * MS, 1000 * MS, 1000 * MS, 0},
        {"50 ms late: caught up", 1000 * MS, 1050 * MS, 1000 * MS, 0},
        {"100 ms late: still caught up", 1000 * MS, 1100 * MS, 1000 * MS, 0},
        {"150 ms stall: at once, anchored anew", 1000 * MS, 1150 * MS, 1150 * MS, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a step that left wait unwritten when there is
        // nothing to wait for would fail.
        uint64_t wait = 99;
        EXPECT_EQ(c.at, audren_clock_step(c.next, c.now, &wait)) << c.what;
        EXPECT_EQ(c.wait, wait) << c.what;
    }
    // After the stall the next period is one period on, not the missed ones.
    uint64_t wait;
    const uint64_t at = audren_clock_step(1000 * MS, 1150 * MS, &wait);
    // The anchor is now 1150 ms, so the next 5 ms period is due at 1155 ms; at 1151 ms that leaves
    // 4 ms to wait. Counting on from the old anchor would have given 1005 ms, far in the past.
    EXPECT_EQ(1155 * MS, audren_clock_step(at + 5 * MS, 1151 * MS, &wait));
    EXPECT_EQ(4 * MS, wait);
}

// One update per check, each stopping the process with its text (and the line logged before it
// where there is one).
TEST(AudrenUpdateDeathTest, EveryCheckStopsWithItsText) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "each case's child stops at its first check, racing nothing: run without ThreadSanitizer";
#endif
    // The renderer's thread runs while the children are made: each starts afresh, or one forked
    // while that thread held a lock could wait for it for ever.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A case can break the update in two places: edit changes the records before encoding, so the
    // header's sizes follow, while bytes changes the encoded input, so header and body can
    // disagree. Either may be null. An out_size of 0 stands for the usual 4096.
    struct Case {
        const char* what;
        uint32_t rev;
        std::function<void(au::Update&)> edit;
        std::function<void(std::vector<uint8_t>&)> bytes;
        const char* message;
        uint64_t out_size = 0;
    };
    // Overwrites one 32-bit word of the encoded input, mostly a section's size in the header. The
    // values are captured by copy because the returned function outlives the call.
    const auto header = [](size_t at, uint32_t v) { return [at, v](std::vector<uint8_t>& b) { put32(b, at, v); }; };
    const auto splitters = [](std::vector<uint8_t> s) { return [s](au::Update& u) { u.splitters = s; }; };
    // Damages one word of an otherwise valid splitter section. In its 32-byte header the info
    // count is at 4 and the destination count at 8; in an info the splitter id is at 4, the
    // destination count at 12 and the ids follow from 16.
    const auto split_edit = [](uint32_t rev, size_t at, uint32_t v, uint32_t trailing = 0) {
        std::vector<uint8_t> s = splitter_section(rev, trailing);
        if (at != ~size_t{0}) put32(s, at, v);
        return s;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // A section header that announces one info and then ends, so reading that info would run past
    // the section.
    std::vector<uint8_t> head_only(32, 0);
    put32(head_only, 0, AUDREN_SNDH);
    put32(head_only, 4, 1);
    std::vector<uint8_t> info_no_pad = head_only;
    // Adds the info's 16 fixed bytes, with splitter id 0 and no destinations, but not the 12 bytes
    // of padding that follow the ids. The info itself passes and the padding check is the one that
    // fails.
    info_no_pad.resize(48);
    put32(info_no_pad, 32, AUDREN_SNDI);
    // The first failed check ends the process, so each case must satisfy the checks that come
    // before its own. Limits are hit at the first bad value: with 2 voices and 2 mixes that is
    // voice id 2, mix id 2 and channel id 12. The sizes in the texts come from the layouts: 436 +
    // 16 = 452 for the splitters, and 2 x 2352 + 4 = 4708 for the mixes.
    const Case cases[] = {
        {"short input", 1, nullptr, [](std::vector<uint8_t>& b) { b.resize(63); }, "FATAL: audren: update input too small"},
        {"total past the buffer", 1, nullptr, [](std::vector<uint8_t>& b) { put32(b, 60, (uint32_t)b.size() + 1); },
         "FATAL: audren: update total size"},
        {"behavior", 1, nullptr, header(4, 12), "FATAL: audren: behavior section size"},
        {"pools", 1, nullptr, header(8, 9 * 32 - 32), "FATAL: audren: memory pool section size"},
        {"channels not whole", 1, nullptr, header(16, 111), "FATAL: audren: voice channel section size"},
        {"13 channels of 2 voices", 1, [](au::Update& u) { u.channels.resize(13, u.channels[0]); }, nullptr,
         "FATAL: audren: voice channel section size"},
        {"368-byte voices at 15", 15, nullptr, header(12, 2 * 368), "FATAL: audren: voice section size"},
        {"392-byte voices at 14", 14, nullptr, header(12, 2 * 392), "FATAL: audren: voice section size"},
        {"effects", 1, nullptr, header(20, 0), "FATAL: audren: effect section size"},
        {"sinks", 1, nullptr, header(28, 640), "FATAL: audren: sink section size"},
        {"4 bytes short of total", 1, nullptr,
         [](std::vector<uint8_t>& b) {
             // The total is raised before the buffer grows, so both end up 4 bytes larger and
             // agree. Only then does the input reach the check that the sections use all of it.
             put32(b, 60, (uint32_t)b.size() + 4);
             b.resize(b.size() + 4);
         },
         "FATAL: audren: unconsumed update input"},
        {"a section past total", 1, [](au::Update& u) { u.render_info = 8; },
         [](std::vector<uint8_t>& b) { put32(b, 60, (uint32_t)b.size() - 4); },
         "\\[host\\] audren: input section render info \\(8 bytes\\) overruns the request\n(.|\n)*"
         "FATAL: audren: update input section size"},
        {"a huge section", 1, nullptr, header(36, 0xFFFFFFF0u),
         "audren: input section splitters \\(4294967280 bytes\\) overruns(.|\n)*FATAL: audren: update input section size"},
        {"channel id", 1, [](au::Update& u) { u.channels[1].id = 12; }, nullptr, "FATAL: audren: channel resource id"},
        {"voice id", 1, [](au::Update& u) { u.voices[1].id = 2; }, nullptr, "FATAL: audren: voice id out of range"},
        {"wave buffer index", 1, [](au::Update& u) { u.voices[0].wave_buffer_index = 4; }, nullptr,
         "FATAL: audren: wave buffer index"},
        {"wave buffer index at 15", 15, [](au::Update& u) { u.voices[1].wave_buffer_index = 4; }, nullptr,
         "FATAL: audren: wave buffer index"},
        {"voice numerator", 15, [&](au::Update& u) { u.filters[1][0].numerator[2] = nan; }, nullptr,
         "FATAL: audren: voice biquad numerator"},
        {"voice denominator", 15, [&](au::Update& u) { u.filters[0][1] = {1, {}, {0, 0, 0}, {0, -inf}}; }, nullptr,
         "FATAL: audren: voice biquad denominator"},
        {"splitter header", 1, splitters(std::vector<uint8_t>(16)), nullptr, "FATAL: audio splitter section header"},
        {"SNDH", 1, splitters(split_edit(1, 0, 0x48444E54)), nullptr, "FATAL: audio splitter header magic \\(SNDH\\)"},
        {"info past the section", 1, splitters(head_only), nullptr, "FATAL: audio splitter info overruns section"},
        {"SNDI splitter id", 1, splitters(split_edit(1, INFO0 + 4, SPLITTERS)), nullptr,
         "\\[host\\] audio: splitter info 0 at 0x20: 49444e53 00000002 00000000 00000002 \\(section 436 bytes, infos 2, "
         "destinations 3\\)\n(.|\n)*FATAL: audio splitter info \\(SNDI\\)"},
        {"SNDI magic", 1, splitters(split_edit(1, INFO0 + 36, 0x49444E54)), nullptr,
         "audio: splitter info 1 at 0x44: 49444e54(.|\n)*FATAL: audio splitter info \\(SNDI\\)"},
        {"SNDI count", 1, splitters(split_edit(1, INFO0 + 12, DESTS + 1)), nullptr, "FATAL: audio splitter info \\(SNDI\\)"},
        {"info padding past the section", 1, splitters(info_no_pad), nullptr,
         "FATAL: audio splitter info padding overruns section"},
        {"destination id of an info", 1, splitters(split_edit(1, INFO0_IDS + 4, DESTS)), nullptr,
         "FATAL: audio splitter destination id"},
        {"destination past the section", 1, splitters(split_edit(1, 8, 4)), nullptr,
         "FATAL: audio splitter destination overruns section"},
        {"SNDD magic", 1, splitters(split_edit(1, DEST0, 0)), nullptr, "FATAL: audio splitter destination \\(SNDD\\)"},
        {"SNDD id", 12, splitters(split_edit(12, DEST0 + 144 + 4, DESTS)), nullptr,
         "FATAL: audio splitter destination \\(SNDD\\)"},
        {"destination numerator", 15,
         splitters(splitter_section(15, 0, [&](AudrenEncSplitDest* d) { d[2].filters[0].numerator[0] = inf; })), nullptr,
         "FATAL: audio splitter nonfinite numerator"},
        {"destination denominator", 15,
         splitters(splitter_section(15, 0, [&](AudrenEncSplitDest* d) { d[1].filters[1] = {1, {}, {}, {nan, 0}}; })),
         nullptr, "FATAL: audio splitter nonfinite denominator"},
        {"16 trailing bytes at 1", 1, splitters(splitter_section(1, 16)), nullptr,
         "\\[host\\] audio: splitter section 452 bytes, parsed 436 \\(infos 2, destinations 3\\)\n(.|\n)*"
         "FATAL: audio splitter section size"},
        {"16 trailing bytes at 12", 12, splitters(splitter_section(12, 16)), nullptr,
         "audio: splitter section 548 bytes, parsed 532(.|\n)*FATAL: audio splitter section size"},
        {"16 trailing bytes at 15", 15, splitters(splitter_section(15, 16)), nullptr,
         "audio: splitter section 620 bytes, parsed 604(.|\n)*FATAL: audio splitter section size"},
        {"mix section size", 1, [](au::Update& u) { u.mixes.resize(u.mixes.size() + 4); }, nullptr,
         "\\[host\\] audio: mix section 4708 bytes for 2 mixes\n(.|\n)*FATAL: audio mix section size"},
        {"empty mix section", 1, [](au::Update& u) { u.mixes.clear(); }, nullptr, "FATAL: audio mix section size"},
        {"changed-mix count", 1, [](au::Update& u) { u.mixes = changed_mixes({au::mix(1, 2, 1)}); put32(u.mixes, 4, 2); },
         nullptr, "FATAL: audio dirty mix header"},
        {"changed-mix magic", 1, [](au::Update& u) { u.mixes = changed_mixes({au::mix(1, 2, 1)}); put32(u.mixes, 0, 0); },
         nullptr, "FATAL: audio dirty mix header"},
        {"mix id 2 of 2", 1, [](au::Update& u) { u.mixes = changed_mixes({au::mix(2, 2, 1)}); }, nullptr,
         "FATAL: audio mix id"},
        {"mix id -1", 1, [](au::Update& u) { u.mixes = changed_mixes({au::mix(0, 2, 1), au::mix(-1, 2, 1)}); }, nullptr,
         "FATAL: audio mix id"},
        {"report past the output", 1, nullptr, nullptr,
         "\\[host\\] audren: output needs 496 bytes, the client gave 495 \\(effect out 16\\)\n(.|\n)*"
         "FATAL: audren: update output size",
         495},
    };
    // One renderer for every case: the update's revision is its header's.
    const AudrenParameter pr = au::params(2, 1, 1, 1, SPLITTERS, DESTS);
    Renderer rr(pr);
    for (const Case& c : cases) {
        au::Update u = au::full_update(pr, c.rev);
        if (c.edit) c.edit(u);
        std::vector<uint8_t> in = u.bytes();
        if (c.bytes) c.bytes(in);
        // The usual size is well above any report of this renderer, so the output check fails only
        // in the case that gives 495 bytes.
        const uint64_t out_size = c.out_size ? c.out_size : 4096;
        std::vector<uint8_t> out(out_size);
        // The update runs in the child process alone, so no case changes the renderer for the
        // next. The message is a regular expression matched against the child's error output;
        // (.|\n)* in it spans whatever is printed between the logged line and the fatal one.
        EXPECT_EXIT(audren_update(rr.r, in.data(), in.size(), out.data(), out.size(), 0), testing::ExitedWithCode(70),
                    c.message)
            << c.what;
    }
}

}  // namespace

}  // namespace audren_update_test
