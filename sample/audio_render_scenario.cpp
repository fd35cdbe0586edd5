// The sample game's chime through its SDK's renderer, translated code like the rest of the game:
// every SDK call is a branch through the main module's import slot, which the loader binds to the
// SDK's definition or to the runtime's override of it; the renderer's buffers, the voice and its
// samples live in the game's heap, and the game paces itself with SleepThread.
#include "audio_render_scenario.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t TICKS_PER_MS = 31250;  // rt_ticks runs at 31.25 MHz
constexpr uint64_t PERIOD_TICKS = 5 * TICKS_PER_MS;
constexpr uint64_t MS = 1000000;
constexpr uint32_t SAMPLES = 240;
// Manual mode: periods rendered at most before an update drains them. The host reads the device
// sink through a ring of 32 periods, filled by the renderings and emptied by the updates: a game
// that made up every period it missed after a stall would write over sound not yet read.
constexpr uint64_t CATCH_UP = 4;
// The game is busy this long once between the notes (as when it loads something), on six
// channels and in manual mode: longer than the host's capture ring lasts.
constexpr uint64_t STALL_MS = 250;

struct RenderGame {
    SdkAudioParam param;
    uint64_t handle[2];       // nn::audio::AudioRendererHandle
    uint64_t config[8];       // nn::audio::AudioRendererConfig
    uint8_t final_mix[64];    // nn::audio::FinalMixType
    uint8_t device_sink[64];  // nn::audio::DeviceSinkType
    uint8_t voice[64];        // nn::audio::VoiceType
    SdkWaveBuffer waves[2];
    int8_t inputs[8];
    float downmix[4];
    char name[16];
    char report[160];
    alignas(4096) uint8_t work[16384];
    alignas(4096) uint8_t config_work[8192];
    int16_t chime[2 * CHIME_NOTE_FRAMES];
};
static_assert(RENDER_AT + sizeof(RenderGame) <= 0x140000, "clear of the fibers' state");

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t addr(const void* p) { return (uint64_t)(uintptr_t)p; }

// bl through the import slot of an SDK function; x0 afterwards.
uint64_t sdk(Cpu* c, uint32_t fn, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args) c->x[i++] = a;
    c->x[30] = SCENARIO + 0x400 + 4 * (uint64_t)fn;
    c->pc = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_RENDER_SLOTS_OFF + 8 * (uint64_t)fn);
    rt_dispatch(c);
    return c->x[0];
}

void sleep_ms(Cpu* c, uint64_t ms) {
    c->x[0] = ms * MS;
    rt_svc(c, 0x0B, SCENARIO + 0x480);
}

uint64_t open(Cpu* c, RenderGame& g, RenderKind kind) {
    const int channels = kind == RENDER_SURROUND ? 6 : 2;
    g.param = SdkAudioParam{};
    g.param.rate = CHIME_RATE;
    g.param.samples = SAMPLES;
    g.param.mix_buffers = channels;
    g.param.voices = 1;
    g.param.sinks = 1;
    g.param.device = 0;  // the DSP, as on the console
    g.param.mode = kind == RENDER_MANUAL ? 1 : 0;
    const uint64_t work = sdk(c, SA_WORK_SIZE, {addr(&g.param)});
    if (!work || work > sizeof g.work) return RND_STEP_OPEN;
    if (sdk(c, SA_OPEN, {addr(g.handle), 0, addr(&g.param), addr(g.work), sizeof g.work}) != 0) return RND_STEP_OPEN;
    const uint64_t config = sdk(c, SA_CONFIG_SIZE, {addr(&g.param)});
    if (!config || config > sizeof g.config_work ||
        sdk(c, SA_CONFIG_INIT, {addr(g.config), addr(&g.param), addr(g.config_work), sizeof g.config_work}) != 0 ||
        (sdk(c, SA_FINAL_MIX, {addr(g.config), addr(g.final_mix), (uint64_t)channels}) & 1) == 0)
        return RND_STEP_CONFIG;

    if ((sdk(c, SA_VOICE_SLOT, {addr(g.config), addr(g.voice), CHIME_RATE, 1, SDK_AUDIO_PCM16, 0, 0, 0}) & 1) == 0)
        return RND_STEP_VOICE;
    sdk(c, SA_VOICE_DESTINATION, {addr(g.config), addr(g.voice), addr(g.final_mix)});
    const float* volumes = kind == RENDER_SURROUND ? RENDER_SURROUND_VOLUMES : RENDER_STEREO_VOLUMES;
    for (int ch = 0; ch < channels; ++ch) {
        c->v[0] = CpuV128{};
        c->v[0].f[0] = volumes[ch];
        sdk(c, SA_MIX_VOLUME, {addr(g.voice), addr(g.final_mix), 0, (uint64_t)ch});
        g.inputs[ch] = (int8_t)ch;
    }
    snprintf(g.name, sizeof g.name, "MainAudioOut");
    if (sdk(c, SA_ADD_DEVICE_SINK,
            {addr(g.config), addr(g.device_sink), addr(g.final_mix), addr(g.inputs), (uint64_t)channels, addr(g.name)}) != 0)
        return RND_STEP_CONFIG;
    if (kind == RENDER_SURROUND) {
        memcpy(g.downmix, RENDER_DOWNMIX, sizeof g.downmix);
        if (sdk(c, SA_SET_DOWNMIX, {addr(g.device_sink), addr(g.downmix)}) != 0) return RND_STEP_CONFIG;
    }

    for (uint32_t k = 0; k < 2 * CHIME_NOTE_FRAMES; ++k) g.chime[k] = chime_sample(k);
    for (uint32_t n = 0; n < 2; ++n) {
        SdkWaveBuffer& w = g.waves[n];
        w = SdkWaveBuffer{};
        w.buffer = addr(g.chime + n * CHIME_NOTE_FRAMES);
        w.size = 2 * CHIME_NOTE_FRAMES;
        w.end = (int32_t)CHIME_NOTE_FRAMES;
        w.end_of_stream = n == 1;
        if ((sdk(c, SA_APPEND_WAVE, {addr(g.voice), addr(&w)}) & 1) == 0) return RND_STEP_VOICE;
    }
    sdk(c, SA_PLAY_STATE, {addr(g.voice), SDK_VOICE_PLAY});
    if (sdk(c, SA_UPDATE, {g.handle[0], g.handle[1], addr(g.config)}) != 0) return RND_STEP_UPDATE;
    return sdk(c, SA_START, {g.handle[0], g.handle[1]}) == 0 ? 0 : (uint64_t)RND_STEP_UPDATE;
}

}  // namespace

uint64_t sample_render_chime(Cpu* c, uint64_t base, RenderKind kind) {
    RenderGame& g = guest<RenderGame>(base + RENDER_AT);
    memset(&g, 0, offsetof(RenderGame, work));
    if (const uint64_t r = open(c, g, kind)) return r;

    // Updates every 5 ms (the game's own renderings first, in manual mode, as many as its clock
    // says are due) until both notes came back, and for the tail after them.
    const uint64_t start = rt_ticks();
    uint64_t rendered = 0, updates = 0, done = 0;
    uint32_t released = 0;
    bool stalled = false;
    for (;;) {
        const uint64_t now = rt_ticks();
        if (kind == RENDER_MANUAL) {
            const uint64_t due = (now - start) / PERIOD_TICKS + 1;
            // Late by more than a few periods (a stall, or a loaded machine): the clock moves on.
            if (due - rendered > CATCH_UP) rendered = due - CATCH_UP;
            for (; rendered < due; ++rendered)
                if (sdk(c, SA_EXECUTE, {g.handle[0], g.handle[1]}) != 0) return RND_STEP_UPDATE;
        }
        if (sdk(c, SA_UPDATE, {g.handle[0], g.handle[1], addr(g.config)}) != 0) return RND_STEP_UPDATE;
        updates++;
        while (sdk(c, SA_RELEASED_WAVE, {addr(g.voice)}) != 0) released++;
        if (released == 2 && !done) done = now;
        if (done && now - done >= RENDER_TAIL_MS * TICKS_PER_MS) break;
        if (now - start > RENDER_LIMIT_MS * TICKS_PER_MS) return RND_STEP_PLAY;
        const bool stall = kind != RENDER_STEREO && released == 1 && !stalled;
        stalled |= stall;
        sleep_ms(c, stall ? STALL_MS : 5);
    }
    if (sdk(c, SA_CLOSE, {g.handle[0], g.handle[1]}) != 0) return RND_STEP_CLOSE;

    const char* what = kind == RENDER_SURROUND ? "automatic mode, 6 channels" : kind == RENDER_MANUAL ? "manual mode, 2 channels"
                                                                                                       : "automatic mode, 2 channels";
    const int n = snprintf(g.report, sizeof g.report, RND_REPORT_PREFIX "%s, 2 notes back after %llu updates, closed\n",
                           what, (unsigned long long)updates);
    if (n <= 0 || (size_t)n >= sizeof g.report) return RND_STEP_REPORT;
    c->x[0] = addr(g.report);
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, SCENARIO + 0x484);
    return c->x[0] == 0 ? 0 : (uint64_t)RND_STEP_REPORT;
}

uint64_t sample_render_scenario(Cpu* c, uint64_t base, uint32_t which) {
    return sample_render_chime(c, base, which == SCN_AUDIO_RENDER_SURROUND ? RENDER_SURROUND : RENDER_MANUAL);
}
