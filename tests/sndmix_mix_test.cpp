// The mixing engine on renderers of the service (no device: KEZ_AUDIO_OFF), driven by real
// updates: voices routed through channel resources and splitters, the mix buffer layout, submixes
// in depth order, the device sink's volumes and downmix as the ring gets them, the circular sink's
// positions and samples, and the update's refusals of what the mixer cannot read or write safely.
// Periods are rendered by hand on renderers that stay stopped (their threads render nothing);
// one test runs a started renderer's own thread while other threads send updates, for
// ThreadSanitizer. Voices play constant levels from the guest's memory (tests/guest_mem.h), so
// every expected value is a product of volumes.
#include <gtest/gtest.h>


#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_mixer.h"
#include "audio/audio_output.h"
#include "audio/audren.h"
#include "audio/audren_encode.h"
#include "audren_util.h"
#include "guest_mem.h"
#include "platform/platform.h"

namespace {

const int g_no_device = (plat_setenv("KEZ_AUDIO_OFF", "1"), 0);
const int g_waves = (au::wave_source = [] { return guest::alloc(au::WAVE_MEMORY, 4096); }, 0);

#define NEED_GUEST_LAYOUT() \
    if (!guest::real()) GTEST_SKIP() << "the guest's layout cannot be reserved in this build"

// Floats in the guest's memory (null without it).
float* guest_floats(size_t n) { return (float*)(uintptr_t)guest::alloc(4 * n); }

// Constant levels, 64 frames of cc channels: channel c holds 0.1 x (c + 1).
const float* levels(uint32_t cc) {
    static float* v[7];
    if (!v[cc] && (v[cc] = guest_floats(64 * cc)))
        for (uint32_t f = 0; f < 64; f++)
            for (uint32_t c = 0; c < cc; c++) v[cc][f * cc + c] = 0.1f * (float)(c + 1);
    return v[cc];
}

// A voice of cc channels playing the levels forever, routed directly into mix 0 or a splitter.
AudrenVoiceIn level_voice(uint32_t id, uint32_t cc, uint32_t splitter = ~0u, int32_t mix = 0) {
    AudrenVoiceIn in{};
    in.id = id;
    in.is_new = 1;
    in.in_use = 1;
    in.play_state = PLAY_STARTED;
    in.sample_format = FMT_PCMF32;
    in.sample_rate = 48000;
    in.channel_count = cc;
    in.pitch = 1;
    in.volume = 1;
    in.mix_id = mix;
    in.splitter_id = splitter;
    AudrenWaveBuffer& w = in.wave_buffers[0];
    w.address = (uint64_t)(uintptr_t)levels(cc);
    w.size = 64 * 4 * cc;
    w.end = 64;
    w.loop = 1;
    w.loop_count = -1;
    // Channel resources 6 x id + k, unless changed.
    for (int k = 0; k < 6; k++) in.channel_ids[k] = k < (int)cc ? (int32_t)(6 * id + (uint32_t)k) : -1;
    return in;
}

AudrenChannelIn channel(uint32_t id, std::initializer_list<float> vol) {
    AudrenChannelIn c{};
    c.id = id;
    c.in_use = 1;
    int b = 0;
    for (float v : vol) c.mix[b++] = v;
    return c;
}

AudrenSinkIn device_sink(std::initializer_list<int> inputs) {
    AudrenSinkIn k{};
    k.type = SINK_DEVICE;
    k.in_use = 1;
    for (int i : inputs) k.inputs[k.input_count++] = (int8_t)i;
    return k;
}

// A renderer for the test's lifetime, and its periods rendered by hand.
struct Renderer {
    AudioRenderer* r;
    explicit Renderer(const AudrenParameter& p) : r(audren_open(&p, 0x3000000, AUDREN_WORK_BUFFER_SIZE)) {}
    ~Renderer() { audren_close(r); }
    std::vector<uint8_t> update(const au::Update& u) {
        std::vector<uint8_t> in = u.bytes(), out(16384);
        audren_update(r, in.data(), in.size(), out.data(), out.size(), 0);
        return out;
    }
    void period() {
        plat_mutex_lock(&r->lock);
        audren_render_period(r);
        plat_mutex_unlock(&r->lock);
    }
    const float* buffer(int b) const { return r->mixer->buf + (size_t)b * (size_t)r->mixer->frame; }
    // The last period's output frame t, channel c.
    float out(int t, int c) const {
        const Mixer* m = r->mixer;
        const uint64_t at = (m->wr - (uint64_t)m->frame + (uint64_t)t) & (AUDIO_RING_FRAMES - 1);
        return m->ring[at * (uint64_t)m->channels + (uint64_t)c];
    }
};

// An update of p's counts with every voice not in use, the final mix of `buffers` buffers and one
// device sink of inputs 0 and 1; pools as the section needs them.
au::Update base(const AudrenParameter& p, int buffers = 2) {
    au::Update u;
    u.pools.resize((size_t)p.effect_count + 4 * (size_t)p.voice_count);
    for (int32_t v = 0; v < p.voice_count; v++) {
        AudrenVoiceIn in{};
        in.id = (uint32_t)v;
        in.splitter_id = ~0u;
        u.voices.push_back(in);
    }
    std::vector<AudrenMixIn> mixes;
    for (int32_t m = 0; m <= p.submix_count; m++) {
        AudrenMixIn mix = au::mix(m, m ? 0 : buffers, 1.0f);
        mix.in_use = m == 0;
        mixes.push_back(mix);
    }
    u.set_mixes(mixes);
    for (int32_t s = 0; s < p.sink_count; s++) u.sinks.push_back(AudrenSinkIn{});
    u.sinks[0] = device_sink({0, 1});
    return u;
}

std::vector<AudrenMixIn> mixes_of(const au::Update& u) {
    std::vector<AudrenMixIn> m(u.mixes.size() / sizeof(AudrenMixIn));
    memcpy(m.data(), u.mixes.data(), u.mixes.size());
    return m;
}

// ---- routing ----

TEST(SndmixMix, VoicesReachTheMixBuffers) {
    const float L0 = 0.1f, L1 = 0.2f;
    {  // channel resources: volume per destination buffer x the voice's volume; 0 adds nothing
        const AudrenParameter p = au::params(2, 0, 1, 2, 0, 0);
        Renderer rr(p);
        au::Update u = base(p, 3);
        u.voices[0] = level_voice(0, 2);
        u.voices[0].volume = 0.5f;
        u.channels = {channel(0, {1.0f, 0.0f, 0.25f}), channel(1, {0.0f, 2.0f, 0.0f})};
        u.voices[1] = level_voice(1, 1, ~0u, 3);  // mix 3 of 2 submixes: nothing, no error
        u.channels.push_back(channel(6, {1.0f, 1.0f, 1.0f}));
        rr.update(u);
        rr.period();
        EXPECT_FLOAT_EQ(L0 * 0.5f, rr.buffer(0)[17]);
        EXPECT_FLOAT_EQ(L1 * 2.0f * 0.5f, rr.buffer(1)[17]);
        EXPECT_FLOAT_EQ(L0 * 0.25f * 0.5f, rr.buffer(2)[17]);
        EXPECT_FLOAT_EQ(L0 * 0.5f, rr.out(17, 0)) << "the device sink's input 0";
    }
    {  // a 2-channel voice through a splitter of four destinations: channel 0 takes positions 0
       // and 2, channel 1 positions 1 and 3; an unused destination adds nothing
        const AudrenParameter p = au::params(1, 0, 1, 0, 1, 4);
        Renderer rr(p);
        au::Update u = base(p, 4);
        u.voices[0] = level_voice(0, 2, 0);
        u.voices[0].volume = 2.0f;
        static const uint32_t ids[] = {0, 1, 2, 3};
        const AudrenEncSplitInfo info{0, 4, ids};
        AudrenEncSplitDest d[4] = {};
        for (uint32_t i = 0; i < 4; i++) {
            d[i].id = i;
            d[i].mix = 0;
            d[i].used = i != 3;
            d[i].vol[i] = 1.0f + (float)i;
        }
        u.splitters.resize(audren_enc_splitter_size(1, &info, 1, 4, 0));
        audren_enc_splitters(1, &info, 1, d, 4, 0, u.splitters.data(), u.splitters.size());
        rr.update(u);
        rr.period();
        EXPECT_FLOAT_EQ(L0 * 1 * 2, rr.buffer(0)[5]);
        EXPECT_FLOAT_EQ(L1 * 2 * 2, rr.buffer(1)[5]);
        EXPECT_FLOAT_EQ(L0 * 3 * 2, rr.buffer(2)[5]);
        EXPECT_EQ(0.0f, rr.buffer(3)[5]);
    }
}

TEST(SndmixMix, LayoutAndSubmixOrder) {
    const float L0 = 0.1f;
    {  // mixes 0 (2 buffers), 1 (not in use, 4), 2 (6): offsets 0, 2, 2 in 8 buffers
        AudrenParameter p = au::params(1, 0, 1, 2);
        p.mix_buffer_count = 8;
        Renderer rr(p);
        au::Update u = base(p);
        std::vector<AudrenMixIn> m = mixes_of(u);
        m[1] = au::mix(1, 4, 1.0f);
        m[1].in_use = 0;
        m[2] = au::mix(2, 6, 1.0f);
        u.set_mixes(m);
        rr.update(u);
        rr.period();
        EXPECT_EQ(0, rr.r->mixer->offset[0]);
        EXPECT_EQ(2, rr.r->mixer->offset[1]);
        EXPECT_EQ(2, rr.r->mixer->offset[2]);
    }
    struct Case {
        const char* what;
        std::vector<int32_t> dest;  // each submix's destination, from mix 1
        int32_t head;               // the mix the voice goes into
        float want;                 // in the final mix's buffer 0
    };
    const Case cases[] = {
        {"a chain 3 -> 2 -> 1 -> 0 runs 3, 2, 1", {0, 1, 2}, 3, L0 * 0.5f * 0.25f * 0.125f},
        {"a chain 1 -> 3 -> 2 -> 0 runs 1, 3, 2", {3, 0, 2}, 1, L0 * 0.5f * 0.25f * 0.125f},
        {"a cycle 1 -> 2 -> 1 renders once and reaches nothing", {2, 1, 0}, 1, 0.0f},
    };
    for (const Case& c : cases) {
        AudrenParameter p = au::params(1, 0, 1, 3);
        p.mix_buffer_count = 8;
        Renderer rr(p);
        au::Update u = base(p);
        std::vector<AudrenMixIn> m = mixes_of(u);
        const float vol[] = {0, 0.5f, 0.25f, 0.125f};
        for (int i = 1; i <= 3; i++) {
            m[i] = au::mix(i, 2, vol[i]);
            for (int b = 0; b < 2; b++) m[i].mix[b][b] = 1.0f;
            m[i].dest_mix_id = c.dest[i - 1];
        }
        u.set_mixes(m);
        u.voices[0] = level_voice(0, 1, ~0u, c.head);
        u.channels = {channel(0, {1.0f})};
        rr.update(u);
        rr.period();
        EXPECT_FLOAT_EQ(c.want, rr.buffer(0)[3]) << c.what;
    }
}

// The device sink: the final mix's volume, the device volume, downmixes and the clamp; a
// non-finite sample reaches the device as 0.
TEST(SndmixMix, DeviceSinkOutput) {
    const float in[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    struct Case {
        const char* what;
        std::function<void(AudrenSinkIn&)> sink;
        float final_volume;
        float want0, want1;
    };
    const Case cases[] = {
        {"6 inputs, no downmix: centre and rear at 0.7071, input 3 dropped", nullptr, 1.0f,
         in[0] + 0.7071f * in[2] + 0.7071f * in[4], in[1] + 0.7071f * in[2] + 0.7071f * in[5]},
        {"6 inputs with the game's downmix; its fourth factor unread",
         [](AudrenSinkIn& k) {
             k.downmix_enabled = 1;
             k.downmix[0] = 0.5f, k.downmix[1] = 0.25f, k.downmix[2] = 0.125f, k.downmix[3] = 100.0f;
         },
         1.0f, 0.5f * in[0] + 0.25f * in[2] + 0.125f * in[4], 0.5f * in[1] + 0.25f * in[2] + 0.125f * in[5]},
        {"1 input on both", [](AudrenSinkIn& k) { k.input_count = 1; }, 1.0f, in[0], in[0]},
        {"3 inputs: the first two", [](AudrenSinkIn& k) { k.input_count = 3; }, 0.5f, in[0] * 0.5f, in[1] * 0.5f},
        {"7 inputs: silence", [](AudrenSinkIn& k) { k.input_count = 7; }, 1.0f, 0, 0},
        {"an input outside the buffers: silence there", [](AudrenSinkIn& k) { k.input_count = 2, k.inputs[1] = 6; }, 1.0f,
         in[0], 0},
        {"the clamp", nullptr, 8.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        const AudrenParameter p = au::params(1, 0, 1);
        Renderer rr(p);
        au::Update u = base(p, 6);
        std::vector<AudrenMixIn> m = mixes_of(u);
        m[0].volume = c.final_volume;
        u.set_mixes(m);
        u.voices[0] = level_voice(0, 6);
        for (uint32_t k = 0; k < 6; k++) {
            AudrenChannelIn ch{};
            ch.id = k;
            ch.mix[k] = 1.0f;
            u.channels.push_back(ch);
        }
        u.sinks[0] = device_sink({0, 1, 2, 3, 4, 5});
        if (c.sink) c.sink(u.sinks[0]);
        rr.update(u);
        rr.period();
        EXPECT_FLOAT_EQ(c.want0, rr.out(100, 0)) << c.what;
        EXPECT_FLOAT_EQ(c.want1, rr.out(100, 1)) << c.what;
    }

    // A NaN sample of a float voice: 0 at the device, the other channel as it was.
    const AudrenParameter p = au::params(1, 0, 1);
    Renderer rr(p);
    au::Update u = base(p);
    float* nan_left = guest_floats(2 * 64);
    for (int f = 0; f < 64; f++) nan_left[2 * f] = std::numeric_limits<float>::quiet_NaN(), nan_left[2 * f + 1] = 0.25f;
    u.voices[0] = level_voice(0, 2);
    u.voices[0].wave_buffers[0].address = (uint64_t)(uintptr_t)nan_left;
    u.channels = {channel(0, {1.0f, 0.0f}), channel(1, {0.0f, 1.0f})};
    rr.update(u);
    rr.period();
    EXPECT_EQ(0.0f, rr.out(3, 0));
    EXPECT_EQ(0.25f, rr.out(3, 1));
}

// A circular sink of 4,096 bytes, 2 channels, 240-frame periods: 960 bytes a period, offsets
// reported 0, 0, 960, 1920, 2880; period 5 wraps the first channel after 128 samples and ends at
// 704. Samples are 16-bit, the gain of the final mix, truncated toward zero; no device sink and
// no warning.
TEST(SndmixMix, CircularSinkPositionsAndSamples) {
    const AudrenParameter p = au::params(1, 0, 2);
    Renderer rr(p);
    au::Update u = base(p);
    std::vector<AudrenMixIn> m = mixes_of(u);
    m[0].volume = 0.5f;
    u.set_mixes(m);
    u.voices[0] = level_voice(0, 2);
    u.channels = {channel(0, {1.0f, 0.0f}), channel(1, {0.0f, -3.0f})};
    int16_t* ring = (int16_t*)(uintptr_t)guest::alloc(4096);
    for (int i = 0; i < 2048; i++) ring[i] = 0x5555;
    u.sinks[0] = AudrenSinkIn{};
    u.sinks[1].type = SINK_CIRCULAR;
    u.sinks[1].in_use = 1;
    CircularSinkParam& c = u.sinks[1].circular;
    c.address = (uint64_t)(uintptr_t)ring;
    c.size = 4096;
    c.channels = 2;
    c.format = 2;
    c.input[0] = 0;
    c.input[1] = 1;
    rr.update(u);
    u.voices[0].is_new = 0;
    u.voices[0].wave_buffers[0].sent = 1;
    const uint32_t want[] = {0, 0, 960, 1920, 2880};
    for (int period = 0; period < 5; period++) {
        rr.period();
        const std::vector<uint8_t> out = rr.update(u);
        AudrenEncReport rep;
        ASSERT_EQ(0, audren_enc_report(out.data(), out.size(), 4, 1, 0, 2, &rep));
        EXPECT_EQ(want[period], rep.sinks[1].last_written_offset) << "after period " << period + 1;
    }
    EXPECT_EQ(704u, rr.r->mixer->sink_offset[1]);
    // 0.1 x 0.5 x 32768 = 1638.4 -> 1638; 0.2 x -3 x 0.5 x 32768 = -9830.4 -> -9830.
    const int16_t left = 1638, right = -9830;
    // Period 5 began at byte 3840: its first channel's 240 samples at 1920..2047 and 0..111, the
    // second channel's at 112..351.
    EXPECT_EQ(left, ring[2047]);
    EXPECT_EQ(left, ring[111]);
    EXPECT_EQ(right, ring[112]);
    EXPECT_EQ(right, ring[351]);
    EXPECT_EQ(right, ring[352]) << "period 1's second channel";
    EXPECT_EQ(left, ring[960]) << "period 3's first channel";
    EXPECT_EQ(0.0f, rr.out(9, 0)) << "no device sink: silence";
    // A new address starts the positions over.
    c.address = guest::alloc(4096);
    rr.update(u);
    rr.period();
    EXPECT_EQ(960u, rr.r->mixer->sink_offset[1]);
    EXPECT_EQ(0u, rr.r->mixer->sink_written[1]);
}

// ---- memory that goes away ----

// An update of p's counts in which voice 0 plays 64 frames of 0.5 from 8 KiB at the start of a
// 2 MiB step of the heap (*gone, which guest::cut takes away) into output 0, and voice 1 the
// levels (allocated before) into output 1.
au::Update voice_on_memory_that_goes(const AudrenParameter& p, uint64_t* gone) {
    au::Update u = base(p);
    u.voices[1] = level_voice(1, 1);  // its levels come before the step that goes
    *gone = guest::alloc(8192, 0x200000);
    float* wave = (float*)(uintptr_t)*gone;
    for (int f = 0; f < 64; f++) wave[f] = 0.5f;
    u.voices[0] = level_voice(0, 1);
    u.voices[0].wave_buffers[0].address = *gone;
    u.channels = {channel(0, {1.0f, 0.0f}), channel(6, {0.0f, 1.0f})};
    return u;
}

// The heap taken away from gone on, then a period: its log, and whether it holds voice 0's line.
bool period_after_cut(Renderer& rr, uint64_t gone, std::string* err) {
    guest::cut(gone);
    testing::internal::CaptureStderr();
    rr.period();
    *err = testing::internal::GetCapturedStderr();
    char line[160];
    snprintf(line, sizeof line, "audren: voice 0 wave buffer 0 at %#llx+0x100 is no longer readable: the voice stops",
             (unsigned long long)gone);
    return err->find(line) != std::string::npos;
}

// The game's heap shrinks under a playing voice's wave buffer and a circular sink's ring: the
// next period stops the voice (its buffers given back) and leaves the sink alone, each with its
// line, and the voice whose memory stays plays on.
TEST(SndmixMix, MemoryThatGoesAwayStopsWhatUsesIt) {
    NEED_GUEST_LAYOUT();
    const AudrenParameter p = au::params(2, 0, 2);
    Renderer rr(p);
    uint64_t gone;
    au::Update u = voice_on_memory_that_goes(p, &gone);
    u.sinks[1].type = SINK_CIRCULAR;
    u.sinks[1].in_use = 1;
    u.sinks[1].circular.address = gone + 4096;
    u.sinks[1].circular.size = 4096;
    u.sinks[1].circular.channels = 1;
    u.sinks[1].circular.format = 2;
    rr.update(u);
    rr.period();
    ASSERT_EQ(0.5f, rr.out(100, 0));
    ASSERT_EQ(0.1f, rr.out(100, 1));
    ASSERT_NE(0u, rr.r->mixer->sink_offset[1]);

    std::string err;
    EXPECT_TRUE(period_after_cut(rr, gone, &err)) << err;
    char line[160];
    snprintf(line, sizeof line, "audren: circular sink 1 at %#llx+0x1000 is no longer writable: the sink stops",
             (unsigned long long)(gone + 4096));
    EXPECT_NE(std::string::npos, err.find(line)) << err;
    EXPECT_EQ(SV_STOPPED, rr.r->voices[0].state);
    EXPECT_EQ(4u, rr.r->voices[0].consumed) << "the four buffers it took given back";
    EXPECT_EQ(0u, rr.r->mixer->sink_offset[1]);
    EXPECT_EQ(0.0f, rr.out(100, 0));
    EXPECT_EQ(0.1f, rr.out(100, 1)) << "the other voice plays on";
    rr.period();
}

// A stopped or paused voice keeps the buffers it took until it plays them: when the game's heap
// shrinks under them meanwhile, the next period gives them up with the line, and the voice,
// started later, plays nothing of what went away.
TEST(SndmixMix, BuffersOfStoppedAndPausedVoicesThatGoAway) {
    NEED_GUEST_LAYOUT();
    for (uint8_t state : {PLAY_STOPPED, PLAY_PAUSED}) {
        const AudrenParameter p = au::params(2, 0, 1);
        Renderer rr(p);
        uint64_t gone;
        au::Update u = voice_on_memory_that_goes(p, &gone);
        u.voices[0].play_state = state;
        rr.update(u);
        rr.period();
        ASSERT_EQ(1, rr.r->voices[0].pending[0]) << (int)state;

        std::string err;
        EXPECT_TRUE(period_after_cut(rr, gone, &err)) << (int)state << "\n" << err;
        EXPECT_EQ(0, rr.r->voices[0].pending[0]) << (int)state;

        for (AudrenVoiceIn& v : u.voices) {
            v.is_new = 0;
            v.play_state = PLAY_STARTED;
            for (AudrenWaveBuffer& w : v.wave_buffers) w.sent = 1;
        }
        rr.update(u);
        rr.period();
        rr.period();
        EXPECT_EQ(SV_STARTED, rr.r->voices[0].state) << (int)state;
        EXPECT_EQ(0.0f, rr.out(100, 0)) << (int)state;
        EXPECT_EQ(0.1f, rr.out(100, 1)) << (int)state << ": the other voice plays on";
    }
}

// ---- refusals ----

TEST(SndmixMixDeathTest, RefusalsNameWhatAndWhere) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "each case's child stops at its first check, racing nothing: run without ThreadSanitizer";
#endif
    NEED_GUEST_LAYOUT();
    // Guest memory of every kind: two read-only pages then two without access (in the host area,
    // which the guest addresses), the heap region's last page (never committed here), and a
    // host buffer (outside the guest's space, readable and writable all the same).
    const uint64_t ro = guest::read_only_pages(), bad = ro + 8192;
    static std::vector<uint8_t> host(4096);
    const uint64_t host_at = (uint64_t)(uintptr_t)host.data();
    struct Case {
        const char* what;
        std::function<void(au::Update&)> edit;
        std::string message;
        bool render = false;
    };
    char hex[32];
    snprintf(hex, sizeof hex, "%#llx", (unsigned long long)bad);
    const std::string at = hex;
    snprintf(hex, sizeof hex, "%#llx", (unsigned long long)ro);
    const std::string at_ro = hex;
    snprintf(hex, sizeof hex, "%#llx", (unsigned long long)host_at);
    const std::string at_host = hex;
    const auto circular_at = [](uint64_t addr) {
        return [addr](au::Update& u) {
            u.sinks[0].type = SINK_CIRCULAR;
            u.sinks[0].circular.address = addr;
            u.sinks[0].circular.size = 4096;
        };
    };
    // Voice 0's first buffer at address 0: 0x100 bytes, 64 frames, forever.
    const auto at_zero = [](uint8_t format) {
        return [format](au::Update& u) {
            AudrenVoiceIn& v = u.voices[0];
            v.sample_format = format;
            v.channel_count = 1;
            if (format == FMT_ADPCM) {
                static const int16_t* table = (const int16_t*)(uintptr_t)guest::alloc(32);
                v.extra_address = (uint64_t)(uintptr_t)table;
                v.extra_size = 32;
            }
            v.wave_buffers[0] = AudrenWaveBuffer{};
            v.wave_buffers[0].size = 0x100;
            v.wave_buffers[0].end = 64;
            v.wave_buffers[0].loop = 1;
            v.wave_buffers[0].loop_count = -1;
        };
    };
    const Case cases[] = {
        {"wave buffer in host memory", [&](au::Update& u) { u.voices[0].wave_buffers[1] = u.voices[0].wave_buffers[0], u.voices[0].wave_buffers[1].address = host_at; },
         "FATAL: audren: voice 0 wave buffer 1 at " + at_host + "\\+0x100 is not guest memory"},
        {"circular sink in host memory",
         circular_at(host_at),
         "FATAL: audren: circular sink 0 at " + at_host + "\\+0x1000 is not guest memory"},
        {"circular sink past the guest's space",
         circular_at((1ull << 39) - 2048),
         "FATAL: audren: circular sink 0 at 0x7ffffff800\\+0x1000 is not guest memory"},
        // Played all the same, forever, where an empty buffer would be skipped.
        {"forever-looping wave buffer at address 0", at_zero(FMT_PCM16),
         "FATAL: audren: voice 0 wave buffer 0 at 0\\+0x100 is not guest memory", true},
        {"forever-looping DSP-ADPCM wave buffer at address 0", at_zero(FMT_ADPCM),
         "FATAL: audren: voice 0 wave buffer 0 at 0\\+0x100 is not guest memory", true},
        {"wave buffer", [&](au::Update& u) { u.voices[0].wave_buffers[2] = u.voices[0].wave_buffers[0], u.voices[0].wave_buffers[2].address = bad; },
         "FATAL: audren: voice 0 wave buffer 2 at " + at + "\\+0x100 is not readable"},
        {"wave buffer partly readable",
         [&](au::Update& u) { u.voices[0].wave_buffers[0].address = ro, u.voices[0].wave_buffers[0].size = 8193; },
         "FATAL: audren: voice 0 wave buffer 0 at " + at_ro + "\\+0x2001 is not readable"},
        {"context", [&](au::Update& u) { u.voices[0].wave_buffers[1].context_address = bad, u.voices[0].wave_buffers[1].context_size = 6; },
         "FATAL: audren: voice 0 wave buffer context 1 at " + at + "\\+0x6 is not readable"},
        {"ADPCM table",
         [&](au::Update& u) {
             u.voices[0].sample_format = FMT_ADPCM;
             u.voices[0].extra_address = bad + 4096;
             u.voices[0].extra_size = 32;
         },
         "FATAL: audren: voice 0 ADPCM table at 0x[0-9a-f]+\\+0x20 is not readable"},
        {"circular sink not writable",
         circular_at(ro),
         "FATAL: audren: circular sink 0 at " + at_ro + "\\+0x1000 is not writable"},
        {"pitch above 65,536 times", [](au::Update& u) { u.voices[0].sample_rate = 48000u * 65537u / 2, u.voices[0].pitch = 2.0f; },
         "FATAL: audren: voice pitch"},
        {"infinite pitch", [](au::Update& u) { u.voices[0].pitch = std::numeric_limits<float>::infinity(); },
         "FATAL: audren: voice pitch"},
        {"a negative buffer count of a mix in use",
         [](au::Update& u) {
             std::vector<AudrenMixIn> m = mixes_of(u);
             m[1] = au::mix(1, -4, 1.0f);
             u.set_mixes(m);
         },
         "audio: mix 1 uses -4 buffers\n(.|\n)*FATAL: audio mix buffer layout", true},
        {"more buffers than the renderer has",
         [](au::Update& u) {
             std::vector<AudrenMixIn> m = mixes_of(u);
             m[1] = au::mix(1, 5, 1.0f);
             u.set_mixes(m);
         },
         "audio: mixes use 7 buffers, renderer has 6\n(.|\n)*FATAL: audio mix buffer layout", true},
        {"a circular sink of 3 channels reading buffer 6",
         [&](au::Update& u) {
             u.sinks[0].type = SINK_CIRCULAR;
             u.sinks[0].circular.address = guest::alloc(4096);
             u.sinks[0].circular.size = 4096;
             u.sinks[0].circular.channels = 3;
             u.sinks[0].circular.format = 2;
             u.sinks[0].circular.input[2] = 6;
         },
         "FATAL: circular audio sink input index", true},
        {"a circular sink of an odd size",
         [&](au::Update& u) {
             u.sinks[0].type = SINK_CIRCULAR;
             u.sinks[0].circular.address = guest::alloc(4096);
             u.sinks[0].circular.size = 4095;
             u.sinks[0].circular.channels = 1;
             u.sinks[0].circular.format = 2;
         },
         "FATAL: circular audio sink parameters", true},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                const AudrenParameter p = au::params(1, 0, 1, 1);
                Renderer rr(p);
                au::Update u = base(p);
                u.voices[0] = level_voice(0, 1);
                u.voices[0].wave_buffers[0].address = au::wave_memory(0);
                u.voices[0].wave_buffers[0].size = au::WAVE_BYTES;
                c.edit(u);
                rr.update(u);
                if (c.render) rr.period();
                exit(0);
            },
            c.message)
            << c.what;
    }
}

// ---- threads ----

// A started renderer's own thread renders a playing voice while two threads send updates that
// change its volume and routing: every period sees one whole update (ThreadSanitizer watches).
TEST(SndmixMix, PeriodsWhileUpdatesCome) {
    const AudrenParameter p = au::params(2, 0, 1);
    Renderer rr(p);
    au::Update u = base(p);
    u.voices[0] = level_voice(0, 1);
    u.voices[1] = level_voice(1, 2);
    u.channels = {channel(0, {1.0f, 1.0f}), channel(6, {0.5f, 0.0f}), channel(7, {0.0f, 0.5f})};
    rr.update(u);
    audren_set_started(rr.r, 1);
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < 2; s++)
        senders.emplace_back([&, s] {
            au::Update mine = u;
            for (auto& v : mine.voices) v.is_new = 0, v.wave_buffers[0].sent = 1;
            for (int i = 0; !done.load(); i++) {
                mine.voices[s].volume = 0.25f * (float)(i % 4);
                mine.voices[1 - s].mix_id = i % 2 ? 0 : 1;
                rr.update(mine);
            }
        });
    // Waits for 30 periods, at most 30 s; the count is the renderer's, read under its lock.
    const auto periods = [&] {
        plat_mutex_lock(&rr.r->lock);
        const uint64_t n = rr.r->elapsed_frames;
        plat_mutex_unlock(&rr.r->lock);
        return n;
    };
    const uint64_t from = periods();
    for (int spins = 0; spins < 30000 && periods() < from + 30; spins++) plat_wait_ns(1000000);
    done = true;
    for (auto& t : senders) t.join();
    audren_set_started(rr.r, 0);
    EXPECT_GE(periods(), from + 30);
    plat_mutex_lock(&rr.r->lock);
    EXPECT_GT(rr.r->voices[0].played + rr.r->voices[1].played, 0u);
    plat_mutex_unlock(&rr.r->lock);
}

}  // namespace
