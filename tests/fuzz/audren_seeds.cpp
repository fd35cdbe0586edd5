// Writes the renderer update fuzz target's seeds into the folder named on the command line: whole
// updates of every record layout's revision (with splitters and both mix forms), one whose
// effects and sinks write into the guest's memory (auxiliary and capture rings, a circular sink),
// one whose stopped and paused voices lose their buffers' memory before they start, and splitter
// and mix sections on their own, each behind the 8 bytes that pick the counts they
// were written for (tests/fuzz/audren_update_fuzz.cpp). The wave buffers and rings lie in the
// fuzz target's guest mapping (audren_guest.h).
#include <cstdio>
#include <string>
#include <vector>

#include "../audren_util.h"
#include "audren_guest.h"

namespace {

int g_written;

bool put(const std::string& dir, const std::string& name, const AudrenParameter& p, uint8_t mode,
         const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out = {(uint8_t)(p.voice_count - 1), (uint8_t)p.effect_count, (uint8_t)(p.sink_count - 1),
                                (uint8_t)p.submix_count, (uint8_t)(p.splitter_count + 1),
                                (uint8_t)p.splitter_destination_count, 0, mode};
    out.insert(out.end(), bytes.begin(), bytes.end());
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    g_written += ok;
    return fclose(f) == 0 && ok;
}

std::vector<uint8_t> splitters(uint32_t rev) {
    static const uint32_t ids0[] = {0, 1}, ids1[] = {2};
    const AudrenEncSplitInfo infos[] = {{0, 2, ids0}, {1, 1, ids1}};
    AudrenEncSplitDest d[3] = {};
    for (uint32_t k = 0; k < 3; k++) {
        d[k].id = k;
        d[k].mix = (int32_t)(k % 2);
        d[k].used = 1;
        d[k].vol[k] = 1.0f;
        d[k].filters[0].enable = 1;
        d[k].filters[0].numerator[0] = 0.5f;
        d[k].filters[0].denominator[1] = -0.25f;
    }
    std::vector<uint8_t> s(audren_enc_splitter_size(rev, infos, 2, 3, 4));
    audren_enc_splitters(rev, infos, 2, d, 3, 4, s.data(), s.size());
    return s;
}

// Effect 0 an auxiliary send and return, effect 1 a capture, and sink 1 a circular sink, their
// rings in the upper half of the guest's mapping.
au::Update guest_writes(const AudrenParameter& p, uint32_t rev) {
    au::Update u = au::full_update(p, rev);
    const uint64_t rings = AUDREN_FUZZ_GUEST + AUDREN_FUZZ_GUEST_RW / 2;
    const uint32_t cap = 960;
    for (int e = 0; e < 2; e++) {
        AudrenAuxParam a{};
        a.channels = 2;
        a.channel_max = 2;
        a.capacity = cap;
        a.sample_rate = 48000;
        a.send_info = rings + (uint64_t)e * 0x2000;
        a.return_info = e == 0 ? rings + 0x4000 : 0;
        a.input[0] = 0;
        a.input[1] = 1;
        a.output[0] = 0;
        a.output[1] = 1;
        AudrenEffectIn& fx = u.effects[(size_t)e];
        fx.type = e == 0 ? EFFECT_AUX : EFFECT_CAPTURE;
        fx.enabled = 1;
        fx.is_new = 1;
        memset(fx.specific, 0, sizeof fx.specific);
        memcpy(fx.specific, &a, sizeof a);
    }
    AudrenSinkIn& k = u.sinks[1];
    k = AudrenSinkIn{};
    k.type = SINK_CIRCULAR;
    k.in_use = 1;
    k.node_id = 0x2001;
    k.circular.address = rings + 0x8000;
    k.circular.size = 4096;
    k.circular.channels = 2;
    k.circular.format = 2;
    k.circular.input[1] = 1;
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: audren-seeds FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    au::wave_base = AUDREN_FUZZ_GUEST;
    bool ok = true;
    for (uint32_t rev : {1u, 9u, 12u, 15u}) {
        const AudrenParameter p = au::params(2, 2, 1, 2, 2, 4, rev);
        au::Update u = au::full_update(p, rev);
        u.splitters = splitters(rev);
        u.performance = 16;
        const std::string r = std::to_string(rev);
        ok &= put(dir, "update-rev" + r, p, 1, u.bytes());
        ok &= put(dir, "splitters-rev" + r, p, (uint8_t)(rev << 2), u.splitters);
        std::vector<uint8_t> changed(32 + sizeof(AudrenMixIn));
        const AudrenMixIn m = au::mix(1, 2, 0.5f);
        audren_enc_changed_mixes(&m, 1, changed.data(), changed.size());
        u.mixes = changed;
        ok &= put(dir, "update-changed-mixes-rev" + r, p, 1, u.bytes());
        if (rev == 1) ok &= put(dir, "mixes-changed", p, 2, changed);
    }
    for (uint32_t rev : {1u, 15u}) {
        const AudrenParameter p = au::params(2, 2, 2, 1, 0, 0, rev);
        ok &= put(dir, "update-guest-writes-rev" + std::to_string(rev), p, 1, guest_writes(p, rev).bytes());
    }
    // A stopped and a paused voice whose buffers lie in the upper half of the guest's mapping,
    // which goes away after the first period; the second round starts them (mode bits 1 and 6).
    for (uint32_t rev : {1u, 15u}) {
        const AudrenParameter p = au::params(2, 0, 1, 0, 0, 0, rev);
        au::Update u = au::full_update(p, rev);
        for (size_t v = 0; v < u.voices.size(); v++) {
            u.voices[v].play_state = v ? PLAY_PAUSED : PLAY_STOPPED;
            for (size_t b = 0; b < 2; b++)
                u.voices[v].wave_buffers[b].address =
                    AUDREN_FUZZ_GUEST + AUDREN_FUZZ_GUEST_RW / 2 + (2 * v + b) * au::WAVE_BYTES;
        }
        ok &= put(dir, "update-stopped-voices-lose-memory-rev" + std::to_string(rev), p, 1 | 2 | 0x40, u.bytes());
    }
    const AudrenParameter small = au::params(1, 0, 1);
    ok &= put(dir, "update-small", small, 1, au::full_update(small, 1).bytes());
    if (!ok) fprintf(stderr, "audren-seeds: cannot write into %s\n", dir.c_str());
    return ok && g_written ? 0 : 1;
}
