// The sample game's sound, translated code like the rest of the game: every SDK call is a branch
// through the main module's import slot, which rt_dispatch turns into the runtime's override; the
// output, its event, its buffers and their samples live in the game's heap, and the game waits
// for its buffers with WaitSynchronization on the event's readable handle.
#include "audio_out_scenario.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint32_t CHIME_FRAMES = 3000;  // 62.5 ms a note
constexpr uint64_t MS = 1000000;

struct AoState {
    alignas(64) uint8_t out[64];    // nn::audio::AudioOut
    alignas(64) uint8_t event[64];  // nn::os::SystemEvent
    uint32_t param[2];              // nn::audio::AudioOutParameter
    char name[256];
    char device[256];
    alignas(64) uint8_t buffers[AO_BUFFERS][64];  // nn::audio::AudioOutBuffer
    uint64_t queued[AO_BUFFERS];  // the buffers in the order they were queued, a ring
    uint32_t q_head, q_tail;
    uint64_t frames;  // tone frames queued so far
    uint32_t handle;  // the event's readable handle, for WaitSynchronization
    uint64_t started; // rt_ticks when the chime started
    char report[160];
    alignas(64) int16_t samples[AO_BUFFERS][CHIME_FRAMES * 2];
};
static_assert(sizeof(AoState) <= 0x10000);

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

AoState& state(uint64_t base) { return guest<AoState>(base + AO_AT); }

uint64_t addr(const void* p) { return (uint64_t)(uintptr_t)p; }

uint64_t sdk_call(Cpu* c, uint32_t which, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args) c->x[i++] = a;
    c->x[30] = SCENARIO + 0x340 + 4 * (uint64_t)which;
    c->pc = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_AUDIO_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

// Waits at most ns for the release event; clears it (it is an auto-clear event) when it came.
void wait_release(Cpu* c, AoState& s, uint64_t ns) {
    s.handle = guest<uint32_t>(addr(s.event) + SAMPLE_SE_READABLE);
    c->x[0] = 0;
    c->x[1] = addr(&s.handle);
    c->x[2] = 1;
    c->x[3] = ns;
    rt_svc(c, 0x18, SCENARIO + 0x3a0);
    if (c->x[0] != 0) return;
    c->x[0] = s.handle;
    rt_svc(c, 0x17, SCENARIO + 0x3a4);
}

uint64_t open_output(Cpu* c, AoState& s) {
    memset(&s, 0, offsetof(AoState, samples));
    sdk_call(c, AO_INIT_PARAM, {addr(s.param)});
    if (sdk_call(c, AO_LIST, {addr(s.name), 1}) != 1 || strcmp(s.name, "DeviceOut") != 0) return AO_STEP_NAMES;
    if (sdk_call(c, AO_DEVICE_NAMES, {addr(s.device), 1}) != 1 ||
        (strcmp(s.device, "AudioTvOutput") != 0 && strcmp(s.device, "AudioBuiltInSpeakerOutput") != 0))
        return AO_STEP_NAMES;
    sdk_call(c, AO_AUTO_TUNE, {1});
    if (sdk_call(c, AO_OPEN, {addr(s.out), addr(s.event), addr(s.name), addr(s.param)}) != 0) return AO_STEP_OPEN;
    const uint32_t* info = (const uint32_t*)s.out;
    if (sdk_call(c, AO_RATE, {addr(s.out)}) != AO_HZ || sdk_call(c, AO_CHANNELS, {addr(s.out)}) != 2 ||
        sdk_call(c, AO_FORMAT, {addr(s.out)}) != 2 || info[0] != AO_HZ || info[1] != 2 || info[2] != 2 || info[3] != 1)
        return AO_STEP_OPEN;
    return 0;
}

// Queues buffer i with frames stereo frames of its samples.
uint64_t queue(Cpu* c, AoState& s, uint32_t i, uint32_t frames) {
    const uint64_t b = addr(s.buffers[i]);
    sdk_call(c, AO_SET_BUFFER, {b, addr(s.samples[i]), sizeof s.samples[i], 4 * (uint64_t)frames});
    if (sdk_call(c, AO_BUFFER_PTR, {b}) != addr(s.samples[i]) || sdk_call(c, AO_BUFFER_SIZE, {b}) != 4 * (uint64_t)frames)
        return AO_STEP_BUFFER;
    if (sdk_call(c, AO_APPEND, {addr(s.out), b}) != 1) return AO_STEP_APPEND;
    s.queued[s.q_tail++ % AO_BUFFERS] = b;
    return 0;
}

// Takes every released buffer back, each the oldest still queued; *back gets the indices.
uint64_t take_back(Cpu* c, AoState& s, uint32_t* back, uint32_t* n) {
    *n = 0;
    for (uint64_t b; (b = sdk_call(c, AO_RELEASED, {addr(s.out)})) != 0;) {
        if (s.q_head == s.q_tail || b != s.queued[s.q_head % AO_BUFFERS]) return AO_STEP_ORDER;
        s.q_head++;
        back[(*n)++] = (uint32_t)((b - addr(s.buffers[0])) / sizeof s.buffers[0]);
    }
    return 0;
}

void fill_tone(AoState& s, uint32_t i) {
    for (uint32_t f = 0; f < AO_FRAMES; f++) ao_tone(s.frames + f, &s.samples[i][2 * f]);
    s.frames += AO_FRAMES;
}

uint64_t report(Cpu* c, AoState& s, int n) {
    if (n <= 0 || (size_t)n >= sizeof s.report) return AO_STEP_REPORT;
    c->x[0] = addr(s.report);
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, SCENARIO + 0x3a8);
    return c->x[0] == 0 ? 0 : (uint64_t)AO_STEP_REPORT;
}

}  // namespace

uint64_t sample_audio_out_scenario(Cpu* c, uint64_t base) {
    AoState& s = state(base);
    if (const uint64_t r = open_output(c, s)) return r;
    for (uint32_t i = 0; i < AO_BUFFERS; i++) {
        fill_tone(s, i);
        if (const uint64_t r = queue(c, s, i, AO_FRAMES)) return r;
    }
    sdk_call(c, AO_START, {addr(s.out)});

    const uint64_t t0 = rt_ticks();
    uint64_t last = t0;
    bool halved = false;
    uint32_t back[AO_BUFFERS], n = 0, queued = AO_BUFFERS;
    for (uint64_t now = t0; now - t0 < AO_RUN_TICKS; now = rt_ticks()) {
        wait_release(c, s, 100 * MS);
        if (const uint64_t r = take_back(c, s, back, &n)) return r;
        now = rt_ticks();
        if (n) last = now;
        else if (now - last > 2 * (AO_RUN_TICKS)) return AO_STEP_WAIT;
        for (uint32_t k = 0; k < n; k++) {
            fill_tone(s, back[k]);
            if (const uint64_t r = queue(c, s, back[k], AO_FRAMES)) return r;
            queued++;
        }
        if (!halved && now - t0 >= AO_RUN_TICKS / 2) {
            const float half = 0.5f;
            c->v[0] = CpuV128{};
            memcpy(&c->v[0].s[0], &half, 4);
            sdk_call(c, AO_VOLUME, {addr(s.out)});
            halved = true;
        }
    }
    // The stop hands back every buffer still queued, in order.
    sdk_call(c, AO_STOP, {addr(s.out)});
    if (const uint64_t r = take_back(c, s, back, &n)) return r;
    if (s.q_head != s.q_tail) return AO_STEP_STOP;
    sdk_call(c, AO_CLOSE, {addr(s.out)});
    return report(c, s,
                  snprintf(s.report, sizeof s.report, AO_REPORT_PREFIX "%u buffers of %u frames queued, all back in order\n",
                           queued, AO_FRAMES));
}

uint64_t sample_chime_start(Cpu* c, uint64_t base) {
    AoState& s = state(base);
    if (const uint64_t r = open_output(c, s)) return r;
    // C, E, G and the C above, each dying away.
    const double notes[AO_BUFFERS] = {523.25, 659.26, 783.99, 1046.5};
    for (uint32_t i = 0; i < AO_BUFFERS; i++) {
        for (uint32_t f = 0; f < CHIME_FRAMES; f++) {
            const double t = (double)f / AO_HZ;
            const double attack = std::fmin(1.0, t / 0.002);
            const double v = 9000.0 * attack * std::exp(-t / 0.04) * std::sin(2.0 * std::numbers::pi * notes[i] * t);
            s.samples[i][2 * f] = s.samples[i][2 * f + 1] = (int16_t)std::lround(v);
        }
        if (const uint64_t r = queue(c, s, i, CHIME_FRAMES)) return r;
    }
    sdk_call(c, AO_START, {addr(s.out)});
    s.started = rt_ticks();
    return 0;
}

uint64_t sample_chime_finish(Cpu* c, uint64_t base) {
    AoState& s = state(base);
    // The chime lasts 250 ms: the game lets it end (one SleepThread, however long is left, so
    // that the run's calls do not depend on its pace), then stops the output, which hands back
    // whatever was not played, and takes the four notes back.
    const uint64_t ticks = rt_ticks() - s.started, until = AO_RUN_TICKS * 3 / 10;
    c->x[0] = ticks < until ? (until - ticks) * 32 : 0;
    rt_svc(c, 0x0B, SCENARIO + 0x3ac);
    sdk_call(c, AO_STOP, {addr(s.out)});
    uint32_t back[AO_BUFFERS], n = 0;
    if (const uint64_t r = take_back(c, s, back, &n)) return r;
    if (s.q_head != s.q_tail) return AO_STEP_STOP;
    sdk_call(c, AO_CLOSE, {addr(s.out)});
    const int len = snprintf(s.report, sizeof s.report, AO_CHIME_REPORT);
    return report(c, s, len);
}
