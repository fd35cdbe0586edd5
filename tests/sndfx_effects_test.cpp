// The renderer's effects on renderers of the service (no device: KEZ_AUDIO_OFF): parameters go in
// through real updates, the final mix's buffers are filled by the test and the mix's effects run
// by hand (mix_effects under the renderer's lock), so each effect's output is compared with values
// worked out by hand or with a plain reference written here. The rings of the auxiliary and
// capture effects lie in the guest's memory (tests/guest_mem.h). The delay, reverb, compressor and I3DL2 reverb
// run here with dry-only parameters; their process calls are seen through wrappers (linked with
// --wrap) that note which buffers each channel got (their sound is tested in snddsp_*).
#include <gtest/gtest.h>
#include <array>
#include <atomic>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_effects.h"
#include "audio/audio_mixer_effects.h"
#include "audio/audio_output.h"
#include "audio/audio_reverb.h"
#include "audio/audren.h"
#include "audio/audren_encode.h"
#include "audren_util.h"
#include "guest_mem.h"
#include "platform/platform.h"
#include "sndmix_util.h"

// The buffers the last process call of a DSP object got, per effect channel.
namespace {
float* g_dsp_in[6];
float* g_reverb_in[6];
}  // namespace

extern "C" void __real__Z20audio_effect_processP9EffectDspPKPfS3_i(EffectDsp*, float* const*, float* const*, int);
extern "C" void __wrap__Z20audio_effect_processP9EffectDspPKPfS3_i(EffectDsp* d, float* const* in, float* const* out,
                                                                   int n) {
    memcpy(g_dsp_in, in, sizeof g_dsp_in);
    __real__Z20audio_effect_processP9EffectDspPKPfS3_i(d, in, out, n);
}
extern "C" void __real__Z20audio_reverb_processP12ReverbObjectPKPfS3_i(ReverbObject*, float* const*, float* const*, int);
extern "C" void __wrap__Z20audio_reverb_processP12ReverbObjectPKPfS3_i(ReverbObject* o, float* const* in,
                                                                      float* const* out, int n) {
    memcpy(g_reverb_in, in, sizeof g_reverb_in);
    __real__Z20audio_reverb_processP12ReverbObjectPKPfS3_i(o, in, out, n);
}

namespace {

const int g_no_device = (plat_setenv("KEZ_AUDIO_OFF", "1"), 0);

constexpr float Q = 1.0f / 32768.0f;  // one step of a 16-bit sample

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// A renderer of `effects` effects whose final mix has `buffers` buffers (of the renderer's 12),
// periods of `frames` frames, at a revision.
struct Fx {
    AudrenParameter p;
    AudioRenderer* r;
    uint32_t rev;
    int buffers;
    Fx(int effects, uint32_t revision, int frames = 8, int nbuf = 6) : rev(revision), buffers(nbuf) {
        p = au::params(1, effects, 1, 0, 0, 0, revision);
        p.sample_count = frames;
        p.mix_buffer_count = 12;
        r = audren_open(&p, 0x3000000, AUDREN_WORK_BUFFER_SIZE);
    }
    ~Fx() { audren_close(r); }
    int n() const { return p.sample_count; }
    // An update of these effects; the report's bytes.
    std::vector<uint8_t> update(const std::vector<AudrenEffectIn>& fx) {
        au::Update u;
        u.revision = rev;
        u.pools.resize(fx.size() + 4);
        AudrenVoiceIn v{};
        v.splitter_id = ~0u;
        u.voices.push_back(v);
        u.effects = fx;
        u.set_mixes({au::mix(0, buffers, 1.0f)});
        u.sinks.push_back(AudrenSinkIn{});
        std::vector<uint8_t> in = u.bytes(), out(4096);
        audren_update(r, in.data(), in.size(), out.data(), out.size(), 0);
        return out;
    }
    float* buf(int b) { return r->mixer->buf + (size_t)b * (size_t)r->mixer->frame; }
    void fill(int b, std::initializer_list<float> v) {
        int k = 0;
        for (float x : v) buf(b)[k++] = x;
    }
    void run(int32_t mix = 0) {
        plat_mutex_lock(&r->lock);
        mix_effects(r, mix);
        plat_mutex_unlock(&r->lock);
    }
    EffectState& state(int i) { return r->mixer->effect[i]; }
};

template <typename T>
AudrenEffectIn effect(uint8_t type, const T& param, bool enabled = true, int32_t order = 0, int32_t mix = 0) {
    AudrenEffectIn e{};
    e.type = type;
    e.enabled = enabled;
    e.order = order;
    e.mix_id = mix;
    static_assert(sizeof(T) <= sizeof e.specific);
    memcpy(e.specific, &param, sizeof param);
    return e;
}

AudrenBufferMixParam buffer_mix(std::initializer_list<std::array<float, 3>> rows) {
    AudrenBufferMixParam b{};
    for (const auto& r : rows) {
        b.input[b.count] = (uint8_t)r[0];
        b.output[b.count] = (uint8_t)r[1];
        b.volume[b.count++] = r[2];
    }
    return b;
}

// ---- order ----

// Slot 0 adds buffer 0 into 1, slot 1 adds buffer 1 into 2: buffer 2 ends with b when slot 1
// runs first, with a + b when slot 0 does. An effect of another mix does not run.
TEST(SndfxEffects, OrderWithinAMix) {
    const float a = 3 * Q, b = 5 * Q;
    struct Case {
        int32_t order0, order1;
        float want2;
    } cases[] = {{5, 2, b}, {2, 5, a + b}, {4, 4, a + b}, {-1, 0, a + b}};
    for (const Case& c : cases) {
        Fx fx(3, 1);
        AudrenEffectIn other = effect(EFFECT_BUFFER_MIX, buffer_mix({{{0, 3, 1.0f}}}), true, 0, 1);
        fx.update({effect(EFFECT_BUFFER_MIX, buffer_mix({{{0, 1, 1.0f}}}), true, c.order0),
                   effect(EFFECT_BUFFER_MIX, buffer_mix({{{1, 2, 1.0f}}}), true, c.order1), other});
        fx.fill(0, {a});
        fx.fill(1, {b});
        fx.run();
        EXPECT_EQ(c.want2, fx.buf(2)[0]) << "orders " << c.order0 << ", " << c.order1;
        EXPECT_EQ(0.0f, fx.buf(3)[0]) << "the effect of mix 1";
    }
}

// ---- buffer mix ----

TEST(SndfxEffects, BufferMixRoundsUp) {
    struct Case {
        const char* what;
        float in, volume, before, after;
        bool enabled;
    } cases[] = {
        {"0.5 of one step adds a step", Q, 0.5f, Q, 2 * Q, true},
        {"0.5 of minus one step adds nothing", -Q, 0.5f, Q, Q, true},
        {"1.25 of 3 steps adds 4 (3.75 up)", 3 * Q, 1.25f, 0, 4 * Q, true},
        {"-1.25 of 3 steps adds -3 (-3.75 up)", 3 * Q, -1.25f, 0, -3 * Q, true},
        {"disabled: nothing", Q, 1.0f, Q, Q, false},
    };
    for (const Case& c : cases) {
        Fx fx(1, 1);
        fx.update({effect(EFFECT_BUFFER_MIX, buffer_mix({{{0, 1, c.volume}}}), c.enabled)});
        fx.fill(0, {c.in});
        fx.fill(1, {c.before});
        fx.run();
        EXPECT_EQ(c.after, fx.buf(1)[0]) << c.what;
        EXPECT_EQ(c.in, fx.buf(0)[0]) << c.what << ": the input stays";
    }
}

// ---- auxiliary send and return ----

// A ring in the guest's memory: 128 header bytes then the samples.
struct Ring {
    uint32_t* w;
    explicit Ring(uint32_t capacity) : w((uint32_t*)(uintptr_t)guest::alloc(4 * (32 + (uint64_t)capacity))) {}
    uint64_t at() { return (uint64_t)(uintptr_t)w; }
    uint32_t& word(uint32_t off) { return w[off / 4]; }
    int32_t sample(uint32_t i) const { return (int32_t)w[32 + i]; }
    void set(uint32_t i, int32_t v) { w[32 + i] = (uint32_t)v; }
};

AudrenAuxParam aux_param(uint32_t channels, uint32_t capacity, Ring* send, Ring* ret, std::vector<uint8_t> in,
                         std::vector<uint8_t> out) {
    AudrenAuxParam a{};
    a.channels = channels;
    a.capacity = capacity;
    a.sample_rate = 48000;
    a.send_info = send ? send->at() : 0;
    a.return_info = ret ? ret->at() : 0;
    for (size_t j = 0; j < in.size(); j++) a.input[j] = in[j];
    for (size_t j = 0; j < out.size(); j++) a.output[j] = out[j];
    return a;
}

// Three periods of 2 channels, 4 frames each, through rings of 20 samples: the send ring's write
// position goes 0, 8, 16 and wraps to 4, channel 1 of the third period landing at 0..3; the
// return ring's read position, from 14, goes 2, 10, 18. Input sample (p, j, k) is
// (100p + 10j + k) steps; the return ring holds -(i + 1) steps at i.
TEST(SndfxEffects, AuxiliaryPositionsAndRings) {
    const uint32_t cap = 20;
    Fx fx(1, 1, 4);
    Ring send(cap), ret(cap);
    for (uint32_t i = 0; i < cap; i++) ret.set(i, -(int32_t)(i + 1));
    ret.word(AUX_READ) = 14;
    const AudrenEffectIn e = effect(EFFECT_AUX, aux_param(2, cap, &send, &ret, {0, 1}, {2, 3}));
    fx.update({e});
    std::vector<int32_t> want(cap, 0);
    uint32_t w = 0, rd = 14;
    const uint32_t want_w[] = {8, 16, 4}, want_r[] = {2, 10, 18};
    for (int p = 0; p < 3; p++) {
        for (int j = 0; j < 2; j++)
            for (int k = 0; k < 4; k++) fx.buf(j)[k] = (float)(100 * p + 10 * j + k) * Q;
        fx.run();
        for (int j = 0; j < 2; j++)
            for (int k = 0; k < 4; k++) {
                want[(w + 4 * j + k) % cap] = 100 * p + 10 * j + k;
                EXPECT_EQ((float)-(int)((rd + 4 * j + k) % cap + 1) * Q, fx.buf(2 + j)[k]) << p << " " << j << " " << k;
            }
        w = (w + 8) % cap;
        rd = (rd + 8) % cap;
        EXPECT_EQ(want_w[p], send.word(AUX_WRITE)) << "period " << p;
        EXPECT_EQ(want_r[p], ret.word(AUX_READ)) << "period " << p;
        for (uint32_t i = 0; i < cap; i++) EXPECT_EQ(want[i], send.sample(i)) << "period " << p << " sample " << i;
    }
    EXPECT_EQ(0u, send.word(AUX_TOTAL));
}

// Quantisation in place and into the ring: truncation toward zero, saturation, 0 for a NaN or an
// infinity.
TEST(SndfxEffects, AuxiliaryQuantises) {
    const float in[8] = {0.5f, -0.5f, 0.7f * Q, -1.5f * Q, 70000.0f, -70000.0f, std::nanf(""),
                         std::numeric_limits<float>::infinity()};
    const int32_t want[8] = {16384, -16384, 0, -1, INT32_MAX, INT32_MIN, 0, 0};
    Fx fx(1, 1, 8);
    Ring send(64), ret(64);
    fx.update({effect(EFFECT_AUX, aux_param(1, 64, &send, &ret, {0}, {1}))});
    for (int k = 0; k < 8; k++) fx.buf(0)[k] = in[k];
    fx.run();
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(want[k], send.sample(k)) << k;
        EXPECT_EQ((float)want[k] / 32768.0f, fx.buf(0)[k]) << k;
    }
}

// A capacity below j x n + W leaves channel j out of the send ring, and the write position
// stays; the same for the return side, whose output is 0.
TEST(SndfxEffects, AuxiliaryCapacityLeavesChannelsOut) {
    const uint32_t cap = 20;
    Fx fx(1, 1, 4);
    Ring send(cap), ret(cap);
    for (uint32_t i = 0; i < cap; i++) ret.set(i, 7), send.set(i, 99);
    send.word(AUX_WRITE) = 18;
    ret.word(AUX_READ) = 17;
    fx.update({effect(EFFECT_AUX, aux_param(2, cap, &send, &ret, {0, 1}, {2, 3}))});
    for (int k = 0; k < 4; k++) fx.buf(0)[k] = fx.buf(1)[k] = Q;
    fx.run();
    EXPECT_EQ(1, send.sample(18)) << "channel 0 at 18, 19, 0, 1";
    EXPECT_EQ(1, send.sample(1));
    EXPECT_EQ(99, send.sample(2)) << "channel 1 (4 + 18 > 20) not written";
    EXPECT_EQ(18u, send.word(AUX_WRITE));
    EXPECT_EQ(17u, ret.word(AUX_READ));
    EXPECT_EQ(7 * Q, fx.buf(2)[3]);
    EXPECT_EQ(0.0f, fx.buf(3)[0]) << "channel 1 returns nothing";
}

// Disabled: input copied to output, both rings' positions and totals zeroed; enabled again the
// send starts at 0.
TEST(SndfxEffects, AuxiliaryDisabledAndAgain) {
    const uint32_t cap = 32;
    Fx fx(1, 1, 4);
    Ring send(cap), ret(cap);
    AudrenEffectIn e = effect(EFFECT_AUX, aux_param(1, cap, &send, &ret, {0}, {1}));
    fx.update({e});
    fx.fill(0, {Q, Q, Q, Q});
    fx.run();
    fx.run();
    ASSERT_EQ(8u, send.word(AUX_WRITE));
    ASSERT_EQ(8u, ret.word(AUX_READ));
    send.word(AUX_TOTAL) = ret.word(AUX_TOTAL) = 5;
    e.enabled = 0;
    fx.update({e});
    fx.fill(0, {0.25f, 0.5f, 0.75f, 1.0f});
    fx.run();
    EXPECT_EQ(0.5f, fx.buf(1)[1]) << "copied";
    for (Ring* r : {&send, &ret}) {
        EXPECT_EQ(0u, r->word(AUX_READ));
        EXPECT_EQ(0u, r->word(AUX_WRITE));
        EXPECT_EQ(0u, r->word(AUX_TOTAL));
    }
    e.enabled = 1;
    fx.update({e});
    fx.fill(0, {2 * Q, 3 * Q, 4 * Q, 5 * Q});
    fx.run();
    EXPECT_EQ(2, send.sample(0)) << "from position 0 again";
    EXPECT_EQ(5, send.sample(3));
    EXPECT_EQ(4u, send.word(AUX_WRITE));
}

// ---- capture ----

TEST(SndfxEffects, CounterAddWrapsBehindTheReader) {
    struct Case {
        uint32_t count, t, reader, want;
    } cases[] = {
        {10, 5, 0, 15},
        {0xFFFFFFF0u, 0x20, 0xFFFFFFE0u, 0x10},        // the count itself wraps, 0x30 ahead
        {0xFFFFFFF0u, 0x20, 0, 0xFFFFFFFFu},           // would be 2^32 + 0x10 ahead: stops at reader - 1
        {5, 0x10, 10, 9},                              // 2^32 - 5 ahead already
        {0x7FFFFFFFu, 0x80000000u, 0, 0xFFFFFFFFu},    // exactly 2^32 - 1 ahead
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, effect_counter_add(c.count, c.t, c.reader)) << c.count << " + " << c.t << " reader " << c.reader;
}

// 2 channels of 4 frames into a ring of 16: positions, totals, and the lost count once the
// reader lags a whole capacity; counts near 2^32 stop behind the reader; disabled zeroes.
TEST(SndfxEffects, CaptureCountsAndLosses) {
    const uint32_t cap = 16;
    Fx fx(1, 1, 4);
    Ring ring(cap);
    AudrenEffectIn e = effect(EFFECT_CAPTURE, aux_param(2, cap, &ring, nullptr, {0, 1}, {}));
    fx.update({e});
    fx.fill(0, {1 * Q, 2 * Q, 3 * Q, 4 * Q});
    fx.fill(1, {-1 * Q, -2 * Q, -3 * Q, -4 * Q});
    fx.run();
    EXPECT_EQ(8u, ring.word(AUX_WRITE));
    EXPECT_EQ(8u, ring.word(AUX_TOTAL));
    EXPECT_EQ(0u, ring.word(AUX_LOST));
    EXPECT_EQ(3, ring.sample(2));
    EXPECT_EQ(-4, ring.sample(7));
    fx.run();
    EXPECT_EQ(0u, ring.word(AUX_WRITE));
    EXPECT_EQ(16u, ring.word(AUX_TOTAL));
    EXPECT_EQ(0u, ring.word(AUX_LOST)) << "16 ahead of the reader only now";
    fx.run();
    EXPECT_EQ(8u, ring.word(AUX_LOST)) << "a whole capacity behind: the period counts as lost";
    EXPECT_EQ(24u, ring.word(AUX_TOTAL));
    ring.word(AUX_READER_TOTAL) = 20;
    fx.run();
    EXPECT_EQ(8u, ring.word(AUX_LOST)) << "the reader caught up";

    // Near 2^32: the total stops one behind the reader 2^32 on; the lost count wraps with its reader.
    ring.word(AUX_TOTAL) = 0xFFFFFFFCu;
    ring.word(AUX_READER_TOTAL) = 0;
    ring.word(AUX_LOST) = 0xFFFFFFFEu;
    ring.word(AUX_READER_LOST) = 0xFFFFFFF0u;
    fx.run();
    EXPECT_EQ(0xFFFFFFFFu, ring.word(AUX_TOTAL));
    EXPECT_EQ(6u, ring.word(AUX_LOST));

    e.enabled = 0;
    fx.update({e});
    fx.run();
    EXPECT_EQ(0u, ring.word(AUX_WRITE));
    EXPECT_EQ(0u, ring.word(AUX_READ));
    EXPECT_EQ(0u, ring.word(AUX_TOTAL));
}

// ---- biquad filter ----

// An RBJ low-pass at f0 (cycles a sample) with quality q, in the renderer's sign convention (the
// denominators added).
struct Coeffs {
    float b[3], a[2];
};
Coeffs lowpass(double f0, double q) {
    const double w = 2 * M_PI * f0, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
    const double b1 = (1 - std::cos(w)) / a0;
    return Coeffs{{(float)(b1 / 2), (float)b1, (float)(b1 / 2)},
                  {(float)(2 * std::cos(w) / a0), (float)(-(1 - alpha) / a0)}};
}

double response_db(const Coeffs& c, double f) {
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f), z2 = z1 * z1;
    const double b0 = c.b[0], b1 = c.b[1], b2 = c.b[2], a1 = c.a[0], a2 = c.a[1];
    const std::complex<double> h = (b0 + b1 * z1 + b2 * z2) / (1.0 - a1 * z1 - a2 * z2);
    return 20 * std::log10(std::abs(h));
}

AudrenEffectIn biquad(const Coeffs& c, uint32_t rev, uint8_t channels, uint8_t status) {
    if (rev >= 15) {
        AudrenBiquadEffectV2 b{};
        for (int k = 0; k < 6; k++) b.input[k] = (uint8_t)k, b.output[k] = (uint8_t)(6 + k);
        memcpy(b.numerator, c.b, sizeof c.b);
        memcpy(b.denominator, c.a, sizeof c.a);
        b.channels = channels;
        b.status = status;
        return effect(EFFECT_BIQUAD, b);
    }
    AudrenBiquadEffectV1 b{};
    for (int k = 0; k < 6; k++) b.input[k] = (uint8_t)k, b.output[k] = (uint8_t)(6 + k);
    for (int k = 0; k < 3; k++) b.numerator[k] = (int16_t)std::lround(c.b[k] * 16384.0);
    for (int k = 0; k < 2; k++) b.denominator[k] = (int16_t)std::lround(c.a[k] * 16384.0);
    b.channels = channels;
    b.status = status;
    return effect(EFFECT_BIQUAD, b);
}

// The float and the fixed-point coefficients: a sine's level after the filter is within 0.1 dB
// of the analytic response of the coefficients the renderer took, on both channels.
TEST(SndfxEffects, BiquadFollowsItsResponse) {
    const Coeffs c = lowpass(0.05, 0.707);
    for (uint32_t rev : {15u, 1u}) {
        Coeffs taken = c;
        if (rev < 15) {  // what Q2.14 leaves of them
            for (float& b : taken.b) b = (float)std::lround(b * 16384.0) / 16384.0f;
            for (float& a : taken.a) a = (float)std::lround(a * 16384.0) / 16384.0f;
        }
        for (double f : {0.01, 0.04, 0.05, 0.08, 0.15}) {
            Fx fx(1, rev, 240, 12);
            fx.update({biquad(c, rev, 2, 1)});
            std::vector<float> out[2];
            for (int p = 0; p < 10; p++) {
                for (int k = 0; k < 240; k++) {
                    const double t = (double)(240 * p + k);
                    fx.buf(0)[k] = (float)(0.5 * std::sin(2 * M_PI * f * t));
                    fx.buf(1)[k] = (float)(0.25 * std::sin(2 * M_PI * f * t));
                }
                fx.run();
                for (int ch = 0; ch < 2; ch++) out[ch].insert(out[ch].end(), fx.buf(6 + ch), fx.buf(6 + ch) + 240);
            }
            const double want = response_db(taken, f);
            EXPECT_NEAR(want, 20 * std::log10(sm::fit_sine(out[0], f, 600).amplitude / 0.5), 0.1) << "rev " << rev << " f " << f;
            EXPECT_NEAR(want, 20 * std::log10(sm::fit_sine(out[1], f, 600).amplitude / 0.25), 0.1) << "rev " << rev << " f " << f;
        }
    }
}

// The filter's state across updates: zeroed at status 0, and at status 1 below revision 6 only.
TEST(SndfxEffects, BiquadStateResets) {
    struct Case {
        uint32_t rev;
        uint8_t status;
        bool zeroed;
    } cases[] = {{15, 0, true}, {15, 1, false}, {15, 2, false}, {5, 1, true}, {6, 1, false}, {1, 0, true}};
    const Coeffs c = lowpass(0.1, 0.707);
    for (const Case& k : cases) {
        Fx fx(1, k.rev, 8, 12);
        fx.update({biquad(c, k.rev, 1, 2)});
        fx.fill(0, {1, 1, 1, 1, 1, 1, 1, 1});
        fx.run();
        ASSERT_NE(0.0f, fx.state(0).biquad_z[0][0]);
        fx.update({biquad(c, k.rev, 1, k.status)});
        EXPECT_EQ(k.zeroed, fx.state(0).biquad_z[0][0] == 0.0f) << "rev " << k.rev << " status " << (int)k.status;
    }
}

// ---- limiter ----

AudrenLimiterParam limiter(uint16_t channels, int32_t delay_min, int32_t delay_max) {
    AudrenLimiterParam l{};
    for (int k = 0; k < 6; k++) l.input[k] = (uint8_t)k, l.output[k] = (uint8_t)(6 + k);
    l.channels = channels;
    l.channel_max = 6;
    l.sample_rate = 48000;
    l.attack = 0.2f;
    l.release = 0.01f;
    l.threshold = 0.25f;
    l.input_gain = 1.5f;
    l.output_gain = 0.8f;
    l.delay_min = delay_min;
    l.delay_max = delay_max;
    l.status = 1;
    l.statistics_enabled = 1;
    return l;
}

// The limiter written out plainly, one channel, one sample at a time.
struct RefLimiter {
    float det = 0, comp = 1, peak = 0, minimum = 1;
    std::vector<float> line;
    size_t p = 0;
    float step(const AudrenLimiterParam& l, float in) {
        line.resize((size_t)l.delay_max);
        const float x = in * (1.0f + 1.0f / 32768.0f) * l.input_gain;
        const float a = std::fabs(x);
        det = det + (a - det) * (det < a ? l.attack : l.release);
        const float target = l.threshold < det ? l.threshold / det : 1.0f;
        comp = comp + (target - comp) * (target < comp ? l.attack : l.release);
        const float y = comp * line[p] * l.output_gain * (1.0f - 1.0f / 32768.0f);
        line[p] = x;
        p = (p + 1) % (size_t)l.delay_min;
        peak = std::max(peak, a);
        minimum = std::min(minimum, comp);
        return y;
    }
};

// Two channels of a swelling tone through the limiter equal the reference sample by sample; the
// report of revision 9 carries the peaks and smallest gains, of revision 8 a bare status.
TEST(SndfxEffects, LimiterEqualsTheReference) {
    const AudrenLimiterParam l = limiter(2, 20, 64);
    Fx fx(1, 9, 240, 12);
    fx.update({effect(EFFECT_LIMITER, l)});
    RefLimiter ref[2];
    for (int p = 0; p < 6; p++) {
        float want[2][240];
        for (int k = 0; k < 240; k++) {
            const double t = 240 * p + k, swell = t / 1440.0;
            for (int ch = 0; ch < 2; ch++) {
                const float x = (float)((ch ? 0.3 : 0.9) * swell * std::sin(2 * M_PI * 0.01 * t));
                fx.buf(ch)[k] = x;
                want[ch][k] = ref[ch].step(l, x);
            }
        }
        fx.run();
        for (int ch = 0; ch < 2; ch++)
            for (int k = 0; k < 240; k++) ASSERT_FLOAT_EQ(want[ch][k], fx.buf(6 + ch)[k]) << p << " " << ch << " " << k;
    }
    ASSERT_LT(ref[0].minimum, 0.5f) << "the fixture compresses";
    const std::vector<uint8_t> out = fx.update({effect(EFFECT_LIMITER, l)});
    AudrenEncReport rep;
    ASSERT_EQ(0, audren_enc_report(out.data(), out.size(), 5, 1, 1, 1, &rep));
    ASSERT_EQ(144u, rep.effect_size);
    float got[12];
    memcpy(got, rep.effects + 16, sizeof got);
    EXPECT_EQ(3, rep.effects[0]);
    for (int ch = 0; ch < 2; ch++) {
        EXPECT_FLOAT_EQ(ref[ch].peak, got[ch]);
        EXPECT_FLOAT_EQ(ref[ch].minimum, got[6 + ch]);
    }
    EXPECT_EQ(0.0f, got[2]) << "an unused channel's peak";
    EXPECT_EQ(1.0f, got[8]) << "an unused channel's gain";

    Fx old(1, 8, 240, 12);
    const std::vector<uint8_t> o8 = old.update({effect(EFFECT_LIMITER, l)});
    ASSERT_EQ(0, audren_enc_report(o8.data(), o8.size(), 5, 1, 1, 1, &rep));
    EXPECT_EQ(16u, rep.effect_size);
}

// A huge input or output gain plays as the largest gain taken: its envelope stays finite (one
// of infinity would be not a number for good) and its output too.
TEST(SndfxEffects, LimiterGainsAreBounded) {
    const auto run = [](const AudrenLimiterParam& l) {
        Fx fx(1, 9, 240, 12);
        fx.update({effect(EFFECT_LIMITER, l)});
        std::vector<float> out;
        for (int p = 0; p < 4; p++) {
            for (int k = 0; k < 240; k++) fx.buf(0)[k] = (float)(0.9 * std::sin(2 * M_PI * 0.01 * (240 * p + k)));
            fx.run();
            out.insert(out.end(), fx.buf(6), fx.buf(6) + 240);
        }
        EXPECT_TRUE(std::isfinite(fx.state(0).detector[0]) && std::isfinite(fx.state(0).compression[0]));
        return out;
    };
    for (float AudrenLimiterParam::*gain : {&AudrenLimiterParam::input_gain, &AudrenLimiterParam::output_gain})
        for (float huge : {3e38f, -3e38f}) {
            AudrenLimiterParam l = limiter(1, 20, 64), bounded = l;
            l.*gain = huge;
            bounded.*gain = std::copysign(AUDREN_LEVEL_MAX, huge);
            const std::vector<float> want = run(bounded), got = run(l);
            for (size_t t = 0; t < want.size(); t++) {
                ASSERT_TRUE(std::isfinite(got[t])) << huge << ": frame " << t;
                ASSERT_EQ(bits(want[t]), bits(got[t])) << huge << ": frame " << t;
            }
        }
}

// delay_min 48 with no compression delays by 48 frames; a statistics reset keeps the line (the
// delay goes on across it) and resets peaks and gains; is_new starts the line again.
TEST(SndfxEffects, LimiterDelayAndStatisticsReset) {
    AudrenLimiterParam l = limiter(1, 48, 100);
    l.threshold = 1e9f;
    l.input_gain = l.output_gain = 1.0f;
    Fx fx(1, 9, 40, 12);
    fx.update({effect(EFFECT_LIMITER, l)});
    const float g = (1.0f + 1.0f / 32768.0f);
    std::vector<float> in, out;
    auto period = [&](int p) {
        for (int k = 0; k < 40; k++) fx.buf(0)[k] = (float)(40 * p + k + 1) / 1024.0f;
        in.insert(in.end(), fx.buf(0), fx.buf(0) + 40);
        fx.run();
        out.insert(out.end(), fx.buf(6), fx.buf(6) + 40);
    };
    period(0);
    period(1);
    EXPECT_GT(fx.state(0).peak[0], 0.0f);
    const float* line = fx.state(0).delay;
    l.statistics_reset = 1;
    fx.update({effect(EFFECT_LIMITER, l)});
    EXPECT_EQ(0.0f, fx.state(0).peak[0]);
    EXPECT_EQ(1.0f, fx.state(0).minimum[0]);
    EXPECT_EQ(line, fx.state(0).delay) << "the line is kept";
    period(2);
    period(3);
    for (size_t t = 0; t < out.size(); t++) {
        const float want = t < 48 ? 0.0f : in[t - 48] * g * 1.0f * (1.0f - 1.0f / 32768.0f);
        ASSERT_FLOAT_EQ(want, out[t]) << "frame " << t;
    }
    AudrenEffectIn anew = effect(EFFECT_LIMITER, l);
    anew.is_new = 1;
    fx.update({anew});
    period(4);
    EXPECT_EQ(0.0f, out[160]) << "a new line starts silent";
}

// ---- lifecycle ----

AudrenDelayParam delay_param(uint16_t channels, uint32_t rate, uint32_t delay_max, uint8_t status) {
    AudrenDelayParam d{};
    for (int k = 0; k < 6; k++) d.input[k] = (uint8_t)k, d.output[k] = (uint8_t)(6 + k);
    d.channels = channels;
    d.channel_max = 6;
    d.sample_rate = rate * 16384u;  // Hz in Q14
    d.delay_max = delay_max;
    d.dry_gain = 16384;  // dry only: the input passes through
    d.status = status;
    return d;
}

// A reverb record that passes its input through (dry only).
AudrenReverbParam reverb_param(uint16_t channels, int32_t rate) {
    AudrenReverbParam r{};
    r.channels = channels;
    r.channel_max = 6;
    r.sample_rate = rate / 1000 << 14;  // kHz in Q14
    r.decay = r.hf_decay = 16384;
    r.dry_gain = 16384;
    return r;
}

// The DSP object of a delay, a reverb and a compressor: made anew at status 0, a
// channel or rate change (and a delay's delay_max change), is_new or a type change; updated
// otherwise; not touched while disabled.
TEST(SndfxEffects, DspObjectsKeptOrMadeAnew) {
    struct Step {
        const char* what;
        std::function<AudrenEffectIn()> e;
        enum { MADE, UPDATED, KEPT, NONE } want;
    };
    auto delay = [](uint16_t ch, uint32_t rate, uint32_t dmax, uint8_t status, bool en = true) {
        return [=] { return effect(EFFECT_DELAY, delay_param(ch, rate, dmax, status), en); };
    };
    auto reverb = [](uint16_t ch, int32_t rate) {
        return [=] {
            AudrenReverbParam r = reverb_param(ch, rate);
            r.status = 1;
            return effect(EFFECT_REVERB, r);
        };
    };
    auto compressor = [](uint16_t ch, int32_t rate) {
        return [=] {
            AudrenCompressorParam c{};
            c.channels = ch;
            c.channel_max = 6;
            c.sample_rate = rate;
            c.ratio = 2;
            c.status = 1;
            return effect(EFFECT_COMPRESSOR, c);
        };
    };
    const Step steps[] = {
        {"a delay", delay(2, 48000, 100, 0), Step::MADE},
        {"again", delay(2, 48000, 100, 1), Step::UPDATED},
        {"status 0", delay(2, 48000, 100, 0), Step::MADE},
        {"4 channels", delay(4, 48000, 100, 1), Step::MADE},
        {"32 kHz", delay(4, 32000, 100, 1), Step::MADE},
        {"delay_max", delay(4, 32000, 200, 1), Step::MADE},
        {"disabled", delay(4, 32000, 200, 1, false), Step::KEPT},
        {"enabled", delay(4, 32000, 200, 1), Step::UPDATED},
        {"is_new",
         [&] {
             AudrenEffectIn e = delay(4, 32000, 200, 1)();
             e.is_new = 1;
             return e;
         },
         Step::MADE},
        {"0 channels", delay(0, 32000, 200, 1), Step::NONE},
        {"a reverb", reverb(2, 48000), Step::MADE},
        {"the reverb again", reverb(2, 48000), Step::UPDATED},
        {"the reverb at 32 kHz", reverb(2, 32000), Step::MADE},
        {"a compressor", compressor(2, 48000), Step::MADE},
        {"the compressor at 32 kHz", compressor(2, 32000), Step::UPDATED},
        {"a buffer mix", [] { return effect(EFFECT_BUFFER_MIX, AudrenBufferMixParam{}); }, Step::NONE},
    };
    Fx fx(1, 1);
    uint32_t serial = 0, updates = 0;
    for (const Step& s : steps) {
        fx.update({s.e()});
        const EffectDsp* d = fx.state(0).dsp;
        switch (s.want) {
        case Step::NONE: EXPECT_EQ(nullptr, d) << s.what; break;
        case Step::MADE:
            ASSERT_NE(nullptr, d) << s.what;
            EXPECT_NE(serial, d->serial) << s.what;
            EXPECT_EQ(0u, d->updates) << s.what;
            break;
        case Step::UPDATED:
        case Step::KEPT:
            ASSERT_NE(nullptr, d) << s.what;
            EXPECT_EQ(serial, d->serial) << s.what;
            EXPECT_EQ(updates + (s.want == Step::UPDATED), d->updates) << s.what;
            break;
        }
        serial = d ? d->serial : 0;
        updates = d ? d->updates : 0;
    }
}

// The channel map: a 6-channel reverb takes effect channel 2 from input[4] from revision 11 and
// from input[2] below; a delay the other way round; the I3DL2 reverb as the reverb.
TEST(SndfxEffects, SixChannelMapByTypeAndRevision) {
    struct Case {
        uint8_t type;
        uint32_t rev;
        int entry;  // the input entry effect channel 2 reads
    } cases[] = {{EFFECT_REVERB, 11, 4}, {EFFECT_REVERB, 10, 2}, {EFFECT_DELAY, 10, 4},
                 {EFFECT_DELAY, 11, 2},  {EFFECT_I3DL2, 11, 4},  {EFFECT_I3DL2, 10, 2}};
    for (const Case& c : cases) {
        Fx fx(1, c.rev, 8, 12);
        AudrenEffectIn e{};
        if (c.type == EFFECT_REVERB) {
            e = effect(c.type, reverb_param(6, 48000));
        } else if (c.type == EFFECT_DELAY) {
            e = effect(c.type, delay_param(6, 48000, 10, 1));
        } else {
            Reverb3dParam r{};
            r.channels = 6;
            r.sample_rate = 48000;
            r.decay_time = r.hf_decay_ratio = r.dry_gain = 1;
            r.room_gain = -10600;  // no wet signal: the input passes through
            e = effect(c.type, r);
        }
        for (int k = 0; k < 6; k++) e.specific[k] = (uint8_t)k, e.specific[6 + k] = (uint8_t)(6 + k);
        fx.update({e});
        memset(g_dsp_in, 0, sizeof g_dsp_in);
        memset(g_reverb_in, 0, sizeof g_reverb_in);
        for (int k = 0; k < 6; k++) fx.buf(k)[0] = (float)k;
        fx.run();
        float* const* got = c.type == EFFECT_I3DL2 ? g_reverb_in : g_dsp_in;
        EXPECT_EQ(fx.buf(c.entry), got[2]) << "type " << (int)c.type << " rev " << c.rev;
        for (int k = 0; k < 6; k++) EXPECT_EQ((float)k, fx.buf(6 + k)[0]) << "the dry-only effect passes buffer " << k << " through";
    }
}

// The I3DL2 reverb's object: made at its first enabled period, updated when its parameters
// changed, made anew at a rate change or is_new.
TEST(SndfxEffects, ReverbObjectLifecycle) {
    Reverb3dParam r{};
    r.channels = 2;
    r.sample_rate = 48000;
    r.decay_time = r.hf_decay_ratio = 1;
    r.status = 2;
    r.input[1] = 1;
    r.output[0] = 2;
    r.output[1] = 3;
    Fx fx(1, 11);
    fx.update({effect(EFFECT_I3DL2, r)});
    EXPECT_EQ(nullptr, fx.state(0).reverb) << "made at its first period";
    fx.run();
    const ReverbObject* o = fx.state(0).reverb;
    ASSERT_NE(nullptr, o);
    const uint32_t first = o->serial;
    fx.update({effect(EFFECT_I3DL2, r)});
    fx.run();
    EXPECT_EQ(0u, fx.state(0).reverb->updates) << "nothing changed";
    r.decay_time = 2.0f;
    fx.update({effect(EFFECT_I3DL2, r)});
    fx.run();
    EXPECT_EQ(first, fx.state(0).reverb->serial);
    EXPECT_EQ(1u, fx.state(0).reverb->updates);
    EXPECT_EQ(2.0f, fx.state(0).reverb->param.decay_time);
    r.sample_rate = 32000;
    fx.update({effect(EFFECT_I3DL2, r)});
    fx.run();
    EXPECT_NE(first, fx.state(0).reverb->serial);
}

// Types above 9 log once per type and mix nothing; disabled ones say nothing.
TEST(SndfxEffects, UnknownTypesLogOnce) {
    Fx fx(3, 1);
    AudrenEffectIn e12{}, e13{}, e14{};
    e12.type = 12, e12.enabled = 1;
    e13.type = 13;
    e14.type = 14, e14.enabled = 1, e14.order = 1;
    fx.update({e12, e13, e14});
    fx.fill(0, {0.5f});
    testing::internal::CaptureStderr();
    fx.run();
    fx.run();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = err.find(s); at != std::string::npos; at = err.find(s, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(1u, count("audio: effect type 12 not implemented")) << err;
    EXPECT_EQ(1u, count("audio: effect type 14 not implemented")) << err;
    EXPECT_EQ(0u, count("audio: effect type 13")) << err;
    EXPECT_EQ(0.5f, fx.buf(0)[0]);
    EXPECT_EQ(0.0f, fx.buf(1)[0]);
}

// ---- memory ----

// The game's heap shrinks under an auxiliary effect's send ring: the next period leaves the ring
// alone, says so once, and the effect passes its input through.
TEST(SndfxEffects, RingThatGoesAwayIsLeftAlone) {
    if (!guest::real()) GTEST_SKIP() << "the guest's layout cannot be reserved in this build";
    Fx fx(1, 1, 4);
    Ring send(64), ret(64);
    send.w = (uint32_t*)(uintptr_t)guest::alloc(4 * (32 + 64), 0x200000);
    fx.update({effect(EFFECT_AUX, aux_param(1, 64, &send, &ret, {0}, {1}))});
    const auto period = [&] {
        plat_mutex_lock(&fx.r->lock);
        audren_render_period(fx.r);
        plat_mutex_unlock(&fx.r->lock);
    };
    period();
    ASSERT_EQ(4u, send.word(AUX_WRITE));
    guest::cut(send.at());
    testing::internal::CaptureStderr();
    period();
    period();
    const std::string err = testing::internal::GetCapturedStderr();
    char line[160];
    snprintf(line, sizeof line, "audio: effect 0 ring at %#llx+0x180 is no longer writable: the effect passes its input through",
             (unsigned long long)send.at());
    EXPECT_NE(std::string::npos, err.find(line)) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "once";
    EXPECT_EQ(1, fx.state(0).ring_gone);
    EXPECT_EQ(4u, ret.word(AUX_READ)) << "the return ring is left alone too";
}

// The effects' host memory is bounded for the process: two delays of 20 s at 192 kHz on six
// channels fit, a third is refused with its line and passes its input through, and takes the
// room a freed one gives back; closing the renderer gives all of it back.
TEST(SndfxEffects, EffectMemoryIsBounded) {
    const uint64_t before = audio_effect_memory();
    const AudrenDelayParam big = delay_param(6, 192000, 20000, 0);
    const uint64_t each = audio_effect_bytes(EFFECT_DELAY, (const uint8_t*)&big, 1);
    ASSERT_GT(each, 6ull * 192 * 20000 * 4);
    ASSERT_LE(before + 2 * each, AUDIO_EFFECT_MEMORY);
    ASSERT_GT(before + 3 * each, AUDIO_EFFECT_MEMORY);
    {
        Fx fx(3, 1, 8, 12);
        std::vector<AudrenEffectIn> e = {effect(EFFECT_DELAY, big), effect(EFFECT_DELAY, big, true, 1),
                                         effect(EFFECT_DELAY, big, true, 2)};
        testing::internal::CaptureStderr();
        fx.update(e);
        fx.update(e);
        const std::string err = testing::internal::GetCapturedStderr();
        char line[200];
        snprintf(line, sizeof line, "audio: effect 2 (type 3) needs %llu bytes of host memory, more than the %llu left",
                 (unsigned long long)each, (unsigned long long)(AUDIO_EFFECT_MEMORY - before - 2 * each));
        EXPECT_NE(std::string::npos, err.find(line)) << err;
        EXPECT_EQ(err.find("audio: effect 2"), err.rfind("audio: effect 2")) << "logged once";
        EXPECT_EQ(before + 2 * each, audio_effect_memory());
        ASSERT_EQ(nullptr, fx.state(2).dsp);
        fx.fill(2, {0.25f});
        fx.run();
        EXPECT_EQ(0.25f, fx.buf(8)[0]) << "the refused delay passes its input through";
        // Effect 0 goes: effect 2 takes its room at the next update.
        e[0].type = EFFECT_NONE;
        fx.update(e);
        EXPECT_NE(nullptr, fx.state(2).dsp);
        EXPECT_EQ(before + 2 * each, audio_effect_memory());
    }
    EXPECT_EQ(before, audio_effect_memory());
}

// ---- refusals ----

TEST(SndfxEffectsDeathTest, RefusalsNameWhatAndWhere) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "each case's child stops at its first check, racing nothing: run without ThreadSanitizer";
#endif
    if (!guest::real()) GTEST_SKIP() << "the guest's layout cannot be reserved in this build";
    // Read-only guest pages, then pages without access.
    const uint64_t ro_at = guest::read_only_pages();
    ASSERT_NE(0u, ro_at);
    const uint8_t* ro = (const uint8_t*)(uintptr_t)ro_at;
    static Ring good(4096);
    static std::vector<uint32_t> host(64);
    char hex[32];
    snprintf(hex, sizeof hex, "%#llx", (unsigned long long)(uintptr_t)ro);
    const std::string at_ro = hex;
    struct Case {
        const char* what;
        std::function<std::vector<AudrenEffectIn>()> fx;
        std::string message;
        bool run = false;
    };
    const auto aux_at = [](uint8_t type, uint64_t send, uint64_t ret, uint32_t cap) {
        AudrenAuxParam a = aux_param(1, cap, nullptr, nullptr, {0}, {1});
        a.send_info = send;
        a.return_info = ret;
        return std::vector<AudrenEffectIn>{effect(type, a)};
    };
    // A limiter of one channel with one of its floats changed.
    const auto limiter_with = [](float AudrenLimiterParam::*field, float v) {
        return [field, v] {
            AudrenLimiterParam l = limiter(1, 1, 8);
            l.*field = v;
            return std::vector<AudrenEffectIn>{effect(EFFECT_LIMITER, l)};
        };
    };
    const uint64_t g = good.at(), r = (uint64_t)(uintptr_t)ro;
    const Case cases[] = {
        {"send ring read-only", [&] { return aux_at(EFFECT_AUX, r, g, 16); },
         "audio: effect 0 \\(auxiliary effect\\) send ring at " + at_ro +
             "\\+0xc0 is not writable guest memory\n(.|\n)*FATAL: auxiliary effect send ring not writable"},
        {"send ring in host memory", [&] { return aux_at(EFFECT_AUX, (uint64_t)(uintptr_t)host.data(), g, 8); },
         "audio: effect 0 \\(auxiliary effect\\) send ring at 0x[0-9a-f]+\\+0xa0 is not writable guest memory"},
        {"return ring read-only", [&] { return aux_at(EFFECT_AUX, g, r, 16); },
         "audio: effect 0 \\(auxiliary effect\\) return ring at " + at_ro + "\\+0xc0 is not writable"},
        {"capture ring read-only", [&] { return aux_at(EFFECT_CAPTURE, r, 0, 16); },
         "audio: effect 0 \\(capture effect\\) send ring at " + at_ro + "\\+0xc0 is not writable"},
        {"a ring that runs into a page without access",
         [&] {
             AudrenAuxParam a = aux_param(1, 1024, nullptr, nullptr, {0}, {1});
             a.send_info = g;
             a.return_info = g + 4 * 4096 + 128 - 4 * 1024 - 128;  // the last 1,024 samples of the good ring
             std::vector<AudrenEffectIn> v{effect(EFFECT_AUX, a)};
             AudrenAuxParam b = a;
             b.return_info = r + 4096 - 256;
             v.push_back(effect(EFFECT_AUX, b));
             return v;
         },
         "audio: effect 1 \\(auxiliary effect\\) return ring at 0x[0-9a-f]+\\+0x1080 is not writable"},
        {"auxiliary dimensions", [&] { return aux_at(EFFECT_AUX, g, g, 0x1000001); }, "FATAL: auxiliary effect dimensions",
         true},
        {"capture dimensions",
         [&] {
             AudrenAuxParam a = aux_param(25, 16, &good, nullptr, {0}, {});
             return std::vector<AudrenEffectIn>{effect(EFFECT_CAPTURE, a)};
         },
         "FATAL: capture effect dimensions", true},
        {"auxiliary buffer outside the mix",
         [&] { return std::vector<AudrenEffectIn>{effect(EFFECT_AUX, aux_param(1, 16, &good, &good, {0}, {12}))}; },
         "FATAL: auxiliary effect mix buffer", true},
        {"buffer mix of 25", [] {
             AudrenBufferMixParam b{};
             b.count = 25;
             return std::vector<AudrenEffectIn>{effect(EFFECT_BUFFER_MIX, b)};
         },
         "FATAL: buffer-mix effect count", true},
        {"buffer mix index", [] { return std::vector<AudrenEffectIn>{effect(EFFECT_BUFFER_MIX, buffer_mix({{{0, 12, 1.0f}}}))}; },
         "FATAL: buffer-mix effect index", true},
        {"limiter of 7 channels", [] { return std::vector<AudrenEffectIn>{effect(EFFECT_LIMITER, limiter(7, 1, 8))}; },
         "FATAL: limiter delay dimensions"},
        {"limiter delay_max 192001", [] { return std::vector<AudrenEffectIn>{effect(EFFECT_LIMITER, limiter(1, 1, 192001))}; },
         "FATAL: limiter delay dimensions"},
        {"limiter delay_min 0", [] { return std::vector<AudrenEffectIn>{effect(EFFECT_LIMITER, limiter(1, 0, 8))}; },
         "FATAL: limiter parameters", true},
        {"limiter delay_min above delay_max", [] { return std::vector<AudrenEffectIn>{effect(EFFECT_LIMITER, limiter(1, 9, 8))}; },
         "FATAL: limiter parameters", true},
        {"limiter attack 1.5", limiter_with(&AudrenLimiterParam::attack, 1.5f), "FATAL: limiter parameters", true},
        {"limiter release NaN", limiter_with(&AudrenLimiterParam::release, std::nanf("")), "FATAL: limiter parameters", true},
        {"limiter input gain NaN", limiter_with(&AudrenLimiterParam::input_gain, std::nanf("")), "FATAL: limiter parameters",
         true},
        {"limiter output gain infinite",
         limiter_with(&AudrenLimiterParam::output_gain, -std::numeric_limits<float>::infinity()),
         "FATAL: limiter parameters", true},
        {"limiter threshold NaN", limiter_with(&AudrenLimiterParam::threshold, std::nanf("")), "FATAL: limiter parameters",
         true},
        {"limiter buffer outside the mix",
         [] {
             AudrenLimiterParam l = limiter(1, 1, 8);
             l.output[0] = 12;
             return std::vector<AudrenEffectIn>{effect(EFFECT_LIMITER, l)};
         },
         "FATAL: limiter mix buffer", true},
        {"biquad of 7 channels", [] { return std::vector<AudrenEffectIn>{biquad(lowpass(0.1, 1), 15, 7, 1)}; },
         "FATAL: biquad effect channel count"},
        {"delay of 7 channels", [] { return std::vector<AudrenEffectIn>{effect(EFFECT_DELAY, delay_param(7, 48000, 8, 1))}; },
         "FATAL: audio delay parameters", true},
        {"delay buffer outside the mix",
         [] {
             AudrenEffectIn e = effect(EFFECT_DELAY, delay_param(1, 48000, 8, 1));
             e.specific[6] = 12;
             return std::vector<AudrenEffectIn>{e};
         },
         "FATAL: audio DSP effect buffer index", true},
        {"I3DL2 reverb of 3 channels",
         [] {
             Reverb3dParam p{};
             p.channels = 3;
             return std::vector<AudrenEffectIn>{effect(EFFECT_I3DL2, p)};
         },
         "FATAL: audio reverb channel count", true},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                const std::vector<AudrenEffectIn> fx = c.fx();
                Fx rig((int)fx.size(), 1, 8, 12);
                rig.update(fx);
                if (c.run) rig.run();
                exit(0);
            },
            c.message)
            << c.what;
    }
    // Float coefficients of an enabled biquad effect that are not finite, as a voice's or a
    // splitter destination's filter's; a disabled one's are kept.
    for (int k : {0, 2, 3, 4}) {
        Coeffs c = lowpass(0.05, 0.707);
        (k < 3 ? c.b[k] : c.a[k - 3]) = k % 2 ? std::numeric_limits<float>::infinity() : NAN;
        EXPECT_DEATH(
            {
                Fx rig(1, 15, 8, 12);
                rig.update({biquad(c, 15, 1, 1)});
                exit(0);
            },
            k < 3 ? "FATAL: biquad effect nonfinite numerator" : "FATAL: biquad effect nonfinite denominator")
            << "coefficient " << k;
        AudrenEffectIn off = biquad(c, 15, 1, 1);
        off.enabled = 0;
        Fx rig(1, 15, 8, 12);
        rig.update({off});
        rig.run();
    }
    // Disabled with bad dimensions: skipped.
    AudrenLimiterParam l = limiter(7, 1, 8);
    Fx rig(2, 1, 8, 12);
    rig.update({effect(EFFECT_LIMITER, l, false), effect(EFFECT_DELAY, delay_param(7, 48000, 8, 1), false)});
    rig.run();
}

// ---- samples and volumes that are not finite or huge ----

// Where a float voice of one channel goes: into buffer 0 of the final mix through a channel
// resource, a splitter's destination or a chain of submixes (one buffer each, the voice into the
// last, each sent on to the one before, the first to buffer 0); then a buffer mix adds buffer 0
// into buffer 1, where the effects run in place and which the device sink plays. Each volume on
// the way is 1 but the one `level` names (every submix's), which is `bad` for one period; or, at
// Level::EFFECT, `param` sets the effects' parameter to `bad` for that period.
enum class Via { CHANNEL, SPLITTER, SUBMIX };
enum class Level { NONE, VOICE, CHANNEL, SPLITTER, SUBMIX, SUBMIX_SEND, BUFFER_MIX, EFFECT };
struct Play {
    std::vector<float> samples;
    std::vector<AudrenEffectIn> fx;  // on buffer 1 (input and output 1), after the buffer mix
    bool filter = false;             // a low-pass as the voice's first filter
    Via via = Via::CHANNEL;
    Level level = Level::NONE;
    float bad = 0;
    int32_t submixes = 1;
    std::function<void(AudrenEffectIn&, float)> param = nullptr;
};
constexpr int BAD_PERIOD = 10;

// The ring's channel 0, period after period, until the samples are played.
std::vector<float> play(const Play& pl) {
    const int32_t neffects = 1 + (int32_t)pl.fx.size(), nsub = pl.submixes;
    AudrenParameter p = au::params(1, neffects, 1, nsub, 1, 1, 15);
    p.mix_buffer_count = 2 + nsub;
    AudioRenderer* r = audren_open(&p, 0x3000000, AUDREN_WORK_BUFFER_SIZE);
    // The renderer takes wave buffers from the guest's memory only.
    const uint64_t at = guest::alloc(pl.samples.size() * 4);
    memcpy((void*)(uintptr_t)at, pl.samples.data(), pl.samples.size() * 4);
    const auto update = [&](bool first, bool bad) {
        const auto level = [&](Level l) { return bad && pl.level == l ? pl.bad : 1.0f; };
        au::Update u;
        u.revision = 15;
        u.pools.resize((size_t)neffects + 4);
        AudrenVoiceIn v{};
        v.is_new = first;
        v.in_use = 1;
        v.play_state = PLAY_STARTED;
        v.sample_format = FMT_PCMF32;
        v.sample_rate = 48000;
        v.channel_count = 1;
        v.pitch = 1;
        v.volume = level(Level::VOICE);
        v.splitter_id = pl.via == Via::SPLITTER ? 0 : ~0u;
        v.mix_id = pl.via == Via::SUBMIX ? nsub : 0;
        v.channel_ids[0] = 0;
        for (int k = 1; k < 6; k++) v.channel_ids[k] = -1;
        v.wave_buffers[0].address = at;
        v.wave_buffers[0].size = pl.samples.size() * 4;
        v.wave_buffers[0].end = (int32_t)pl.samples.size();
        v.wave_buffers[0].end_of_stream = 1;
        for (int b = 0; b < 4; b++) v.wave_buffers[b].sent = b > 0 || !first;
        u.voices.push_back(v);
        std::array<AudrenBiquadFloat, 2> f{};
        if (pl.filter) {
            const Coeffs c = lowpass(0.05, 0.707);
            f[0].enable = 1;
            memcpy(f[0].numerator, c.b, sizeof c.b);
            memcpy(f[0].denominator, c.a, sizeof c.a);
        }
        u.filters.push_back(f);
        u.channels.push_back(AudrenChannelIn{0, {level(Level::CHANNEL)}, 1, {}});
        const uint32_t ids[] = {0};
        const AudrenEncSplitInfo info{0, 1, ids};
        AudrenEncSplitDest d{};
        d.vol[0] = level(Level::SPLITTER);
        d.used = 1;
        u.splitters.resize(audren_enc_splitter_size(15, &info, 1, 1, 0));
        audren_enc_splitters(15, &info, 1, &d, 1, 0, u.splitters.data(), u.splitters.size());
        AudrenBufferMixParam bm{};
        bm.count = 1;
        bm.output[0] = 1;
        bm.volume[0] = level(Level::BUFFER_MIX);
        u.effects.push_back(effect(EFFECT_BUFFER_MIX, bm));
        for (AudrenEffectIn e : pl.fx) {
            e.order = 1;
            if (bad && pl.level == Level::EFFECT) pl.param(e, pl.bad);
            u.effects.push_back(e);
        }
        std::vector<AudrenMixIn> mixes = {au::mix(0, 2, 1.0f)};
        for (int32_t i = 1; i <= nsub; i++) {
            AudrenMixIn sub = au::mix(i, 1, level(Level::SUBMIX));
            sub.dest_mix_id = i - 1;
            sub.mix[0][0] = level(Level::SUBMIX_SEND);
            mixes.push_back(sub);
        }
        u.set_mixes(mixes);
        AudrenSinkIn k{};
        k.type = SINK_DEVICE;
        k.in_use = 1;
        k.input_count = 1;
        k.inputs[0] = 1;
        u.sinks.push_back(k);
        std::vector<uint8_t> in = u.bytes(), out(4096);
        audren_update(r, in.data(), in.size(), out.data(), out.size(), 0);
    };
    update(true, false);
    std::vector<float> played;
    const Mixer* m = r->mixer;
    for (size_t at = 0, period = 0; at < pl.samples.size(); at += 240, period++) {
        if (pl.level != Level::NONE && (period == BAD_PERIOD || period == BAD_PERIOD + 1))
            update(false, period == BAD_PERIOD);
        plat_mutex_lock(&r->lock);
        audren_render_period(r);
        plat_mutex_unlock(&r->lock);
        for (uint64_t t = m->wr - 240; t < m->wr; t++) played.push_back(m->ring[(t & (AUDIO_RING_FRAMES - 1)) * m->channels]);
    }
    audren_close(r);
    return played;
}

// The effects a poisoned input would silence for good, each on buffer 1 in place: a biquad
// low-pass, an I3DL2 reverb and a limiter.
struct Poisonable {
    const char* what;
    AudrenEffectIn fx;
};
std::vector<Poisonable> poisonable() {
    Reverb3dParam rv{};
    rv.channels = rv.channel_max = 1;
    rv.sample_rate = 48000;
    rv.room_hf = -300;
    rv.hf_reference = 5000;
    rv.decay_time = 1.2f;
    rv.hf_decay_ratio = 0.8f;
    rv.room_gain = -200;
    rv.reflections_gain = -400;
    rv.reverb_gain = -100;
    rv.diffusion = 80;
    rv.reflection_delay = 0.01f;
    rv.reverb_delay = 0.02f;
    rv.density = 100;
    rv.dry_gain = 0.5f;
    rv.input[0] = rv.output[0] = 1;
    AudrenLimiterParam lim = limiter(1, 48, 96);
    lim.input[0] = lim.output[0] = 1;
    AudrenEffectIn bq = biquad(lowpass(0.05, 0.707), 15, 1, 1);
    bq.specific[0] = bq.specific[6] = 1;
    return {{"a biquad effect", bq}, {"an I3DL2 reverb", effect(EFFECT_I3DL2, rv)}, {"a limiter", effect(EFFECT_LIMITER, lim)}};
}

std::vector<float> sine_frames() {
    std::vector<float> x(240 * 40);
    for (size_t t = 0; t < x.size(); t++) x[t] = (float)(0.8 * std::sin(2 * M_PI * 440.0 / 48000.0 * (double)t));
    return x;
}

std::string text(float v) {
    char t[32];
    snprintf(t, sizeof t, "%g", (double)v);
    return t;
}

void expect_same(const std::vector<float>& want, const std::vector<float>& got, const std::string& what) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t t = 0; t < want.size(); t++) ASSERT_EQ(bits(want[t]), bits(got[t])) << what << ": frame " << t;
}

// One sample that is not a number, or an infinity, in a float voice plays as a 0 does: the
// voice's filter, a biquad effect, an I3DL2 reverb and a limiter after it go on exactly as after
// a 0 (a poisoned state would leave them silent, or never limiting again, for good). A huge one
// plays as the largest sample taken.
TEST(SndfxEffects, SamplesThatAreNotFiniteOrHugeAreBounded) {
    std::vector<float> clean = sine_frames();
    clean[100] = 0;
    std::vector<Play> routes = {{clean, {}, true}};
    for (const Poisonable& e : poisonable()) routes.push_back({clean, {e.fx}});
    const char* names[] = {"the voice's filter", "a biquad effect", "an I3DL2 reverb", "a limiter"};
    const float inf = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < routes.size(); i++) {
        const std::vector<float> want = play(routes[i]);
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3e38f, -3e38f}) {
            Play poisoned = routes[i];
            poisoned.samples[100] = bad;
            Play bounded = routes[i];
            bounded.samples[100] = std::isfinite(bad) ? std::copysign(AUDREN_LEVEL_MAX, bad) : 0.0f;
            expect_same(std::isfinite(bad) ? play(bounded) : want, play(poisoned),
                        std::string(names[i]) + ", " + text(bad) + " at frame 100");
        }
        float tail = 0;
        for (size_t t = want.size() - 240; t < want.size(); t++) tail = std::max(tail, std::fabs(want[t]));
        EXPECT_GT(tail, 0.1f) << names[i] << " sounds to the end";
    }
}

// A voice, channel, splitter, submix, submix send or buffer-mix volume that is not a number, or an
// infinity, for one period plays as a volume of 0 does, and a huge one as the largest volume
// taken: a biquad effect, an I3DL2 reverb and a limiter after it go on exactly as then (a
// poisoned state would leave them silent, or never limiting again, for good).
TEST(SndfxEffects, VolumesThatAreNotFiniteOrHugeAreBounded) {
    const std::vector<float> sine = sine_frames();
    const struct {
        const char* what;
        Via via;
        Level level;
    } volumes[] = {
        {"voice", Via::CHANNEL, Level::VOICE},           {"channel", Via::CHANNEL, Level::CHANNEL},
        {"splitter", Via::SPLITTER, Level::SPLITTER},    {"submix", Via::SUBMIX, Level::SUBMIX},
        {"submix send", Via::SUBMIX, Level::SUBMIX_SEND}, {"buffer mix", Via::CHANNEL, Level::BUFFER_MIX},
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Poisonable& e : poisonable())
        for (const auto& vol : volumes) {
            Play pl{sine, {e.fx}, false, vol.via, vol.level};
            const auto with = [&](float x) {
                pl.bad = x;
                return play(pl);
            };
            const std::vector<float> silent = with(0), loud = with(AUDREN_LEVEL_MAX), inverted = with(-AUDREN_LEVEL_MAX);
            for (float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3e38f, -3e38f}) {
                const std::vector<float>& want = !std::isfinite(bad) ? silent : bad > 0 ? loud : inverted;
                expect_same(want, with(bad), std::string(e.what) + ", " + vol.what + " volume " + text(bad));
            }
            float tail = 0;
            for (size_t t = silent.size() - 240; t < silent.size(); t++) tail = std::max(tail, std::fabs(silent[t]));
            EXPECT_GT(tail, 0.05f) << e.what << ", " << vol.what << ": sounds to the end";
        }
}

// Sets one field of an effect's parameter record.
template <typename P, typename F>
std::function<void(AudrenEffectIn&, float)> field(F P::*f) {
    return [f](AudrenEffectIn& e, float x) {
        P p;
        memcpy(&p, e.specific, sizeof p);
        p.*f = (F)x;
        memcpy(e.specific, &p, sizeof p);
    };
}

// An effect's own parameter that would leave its state, or what comes after it, silent or not a
// number for good, sent for one period between good updates: one the effect cannot take is
// refused, and the value at the edge is taken; a huge one plays exactly as the value it is bounded
// to; where no value plays alike, the effect sounds again after it. And 20 submixes at the
// largest volume, chained, play as samples bounded to the largest taken: a mix sends on what it
// holds bounded as samples are, and an effect takes its input so (the sums would overflow).
TEST(SndfxEffectsDeathTest, EffectParametersThatWouldPoisonItAreBoundedOrRefused) {
    const std::vector<Poisonable> poisoned = poisonable();
    const AudrenEffectIn bq = poisoned[0].fx, i3dl2 = poisoned[1].fx, lim = poisoned[2].fx;
    AudrenCompressorParam cp{};
    cp.input[0] = cp.output[0] = 1;
    cp.channels = cp.channel_max = 1;
    cp.sample_rate = 48000;
    cp.threshold = -20;
    cp.ratio = 4;
    cp.input_gain = 0.1f;
    cp.attack = 0.2f;
    cp.release = 0.05f;
    cp.status = 1;
    AudrenDelayParam dl = delay_param(1, 48000, 50, 1);
    dl.input[0] = dl.output[0] = 1;
    dl.delay = 20;
    dl.in_gain = dl.out_gain = 8192;
    dl.feedback = 8192;
    AudrenReverbParam rb = reverb_param(1, 48000);
    rb.input[0] = rb.output[0] = 1;
    rb.coloration = 4000;
    rb.status = 1;
    const AudrenEffectIn comp = effect(EFFECT_COMPRESSOR, cp), delay = effect(EFFECT_DELAY, dl),
                         reverb = effect(EFFECT_REVERB, rb);
    const auto numerator0 = [](AudrenEffectIn& e, float x) { memcpy(e.specific + 16, &x, 4); };
    const auto denominator0 = [](AudrenEffectIn& e, float x) { memcpy(e.specific + 28, &x, 4); };
    const float none = NAN;
    const struct {
        const char* what;
        AudrenEffectIn fx;
        std::function<void(AudrenEffectIn&, float)> set;
        float bad;
        float same;                     // plays as this value does; with `refused`, the edge taken
        const char* refused = nullptr;  // the fatal line
    } rows[] = {
        {"I3DL2 high-frequency reference", i3dl2, field(&Reverb3dParam::hf_reference), 0, 1},
        {"I3DL2 high-frequency reference", i3dl2, field(&Reverb3dParam::hf_reference), -1e30f, 1},
        {"I3DL2 high-frequency reference", i3dl2, field(&Reverb3dParam::hf_reference), 1e30f, 24000},
        {"I3DL2 dry gain", i3dl2, field(&Reverb3dParam::dry_gain), 3e38f, AUDREN_LEVEL_MAX},
        {"I3DL2 dry gain", i3dl2, field(&Reverb3dParam::dry_gain), -3e38f, -AUDREN_LEVEL_MAX},
        {"I3DL2 diffusion", i3dl2, field(&Reverb3dParam::diffusion), 100.5f, 100, "FATAL: invalid reverb3d parameters"},
        {"I3DL2 diffusion", i3dl2, field(&Reverb3dParam::diffusion), -0.5f, 0, "FATAL: invalid reverb3d parameters"},
        // 43 dB is above the largest gain taken (42.1 dB) too; a ratio of 0.1 asks for some 135 dB here.
        {"compressor output gain", comp, field(&AudrenCompressorParam::output_gain), 1e6f, 43},
        {"compressor output gain", comp, field(&AudrenCompressorParam::output_gain), 3e38f, 43},
        {"compressor ratio", comp, field(&AudrenCompressorParam::ratio), 1e-30f, 0.1f},
        {"compressor ratio", comp, field(&AudrenCompressorParam::ratio), 1e-45f, 0.1f},
        {"biquad denominator", bq, denominator0, 2.5f, none},
        {"biquad numerator", bq, numerator0, 3e38f, none},
        {"delay feedback", delay, field(&AudrenDelayParam::feedback), 16385, 16384, "FATAL: audio delay parameters"},
        {"delay spread", delay, field(&AudrenDelayParam::spread), 16385, 16384, "FATAL: audio delay parameters"},
        {"delay low-pass", delay, field(&AudrenDelayParam::lowpass), 16385, 16384, "FATAL: audio delay parameters"},
        {"reverb coloration", reverb, field(&AudrenReverbParam::coloration), 16385, 16384,
         "FATAL: audio standard reverb parameters"},
        {"reverb coloration", reverb, field(&AudrenReverbParam::coloration), -1, 0, "FATAL: audio standard reverb parameters"},
        {"limiter threshold", lim, field(&AudrenLimiterParam::threshold), -0.25f, 0, "FATAL: limiter parameters"},
    };
    const std::vector<float> sine = sine_frames();
    const auto sounds = [](const std::vector<float>& out, const std::string& what) {
        float tail = 0;
        for (size_t t = out.size() - 240; t < out.size(); t++) tail = std::max(tail, std::fabs(out[t]));
        EXPECT_GT(tail, 0.05f) << what << ": sounds to the end";
    };
    for (const auto& row : rows) {
        Play pl{sine, {row.fx}, false, Via::CHANNEL, Level::EFFECT};
        pl.param = row.set;
        const auto with = [&](float x) {
            pl.bad = x;
            return play(pl);
        };
        const std::string what = std::string(row.what) + " " + text(row.bad);
        if (row.refused) {
#if !defined(__SANITIZE_THREAD__)  // each child stops at its first check, racing nothing
            EXPECT_DEATH(with(row.bad), row.refused) << what;
#endif
            sounds(with(row.same), std::string(row.what) + " " + text(row.same));
            continue;
        }
        const std::vector<float> got = with(row.bad);
        if (!std::isnan(row.same)) expect_same(with(row.same), got, what);
        sounds(got, what);
    }
    std::vector<float> bounded = sine;
    for (size_t t = 240 * BAD_PERIOD; t < 240 * (BAD_PERIOD + 1); t++)
        bounded[t] = sine[t] == 0 ? 0.0f : std::copysign(AUDREN_LEVEL_MAX, sine[t]);
    const Poisonable chained[] = {poisoned[0], poisoned[1], poisoned[2], {"a compressor", comp}};
    for (const Poisonable& e : chained) {
        Play chain{sine, {e.fx}, false, Via::SUBMIX, Level::SUBMIX, AUDREN_LEVEL_MAX, 20};
        Play same{bounded, {e.fx}, false, Via::SUBMIX, Level::SUBMIX, 1.0f, 20};
        const std::vector<float> want = play(same);
        expect_same(want, play(chain), std::string(e.what) + " after 20 submixes at the largest volume");
        sounds(want, e.what);
    }
    // Nor does a compressor keep a make-up gain past what a float holds (a tiny ratio times a
    // huge threshold).
    Fx fx(1, 15);
    cp.makeup = 1;
    cp.ratio = 1e-30f;
    cp.threshold = -3e38f;
    fx.update({effect(EFFECT_COMPRESSOR, cp)});
    fx.run();
    ASSERT_NE(nullptr, fx.state(0).dsp);
    EXPECT_TRUE(std::isfinite(fx.state(0).dsp->makeup)) << fx.state(0).dsp->makeup;
}

// ---- threads ----

// A started renderer's own thread runs an auxiliary effect on its final mix while a reader
// thread follows the rings' header words as the game would, and the test sends updates that turn
// the effect off and on (ThreadSanitizer watches).
TEST(SndfxEffects, RingsWhileTheRendererRuns) {
    Fx fx(1, 9, 240, 6);
    Ring send(4800), ret(4800);
    AudrenEffectIn e = effect(EFFECT_AUX, aux_param(2, 4800, &send, &ret, {0, 1}, {2, 3}));
    fx.update({e});
    audren_set_started(fx.r, 1);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> odd{0};
    std::thread reader([&] {
        while (!done.load()) {
            const uint32_t w = __atomic_load_n(&send.word(AUX_WRITE), __ATOMIC_ACQUIRE);
            const uint32_t r = __atomic_load_n(&ret.word(AUX_READ), __ATOMIC_ACQUIRE);
            if (w % 480 || r % 480) odd++;
        }
    });
    const auto periods = [&] {
        plat_mutex_lock(&fx.r->lock);
        const uint64_t n = fx.r->elapsed_frames;
        plat_mutex_unlock(&fx.r->lock);
        return n;
    };
    // 30 periods, at most 30 s, an update between each.
    const uint64_t from = periods();
    for (int i = 0; i < 30000 && periods() < from + 30; i++) {
        e.enabled = i % 8 != 7;
        fx.update({e});
        plat_wait_ns(1000000);
    }
    done = true;
    reader.join();
    audren_set_started(fx.r, 0);
    EXPECT_GE(periods(), from + 30);
    EXPECT_EQ(0u, odd.load()) << "positions move by whole periods of 2 channels";
}

}  // namespace
