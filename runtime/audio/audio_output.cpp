// The sound output ring and its device.
//
// Threads: one producer per Mixer (a renderer's thread) writes the ring, the audio library's
// callback thread reads it; there is no lock between them. `wr` is the producer's, `rd` the
// callback's (the producer's without a device), and each reads the other's with acquire loads
// after the frames were copied, so a frame is never read before it is written nor overwritten
// before it is read. The counters are atomic adds; `playing`, `stop_epoch` and `flush_until` are
// written by the renderer's command thread, which the callback notices by comparing epochs.
// `ready` and `callback_epoch` belong to the callback alone; `paced` is the producer's.
//
// Process-wide: the channel decision (compare-and-swap), the host volume cache (relaxed atomics:
// a stale value costs one block at the old volume), and the raw dump, one file for every mixer,
// whose writes and counters run under `dump_lock`. `device_lock` makes the audio library's device
// opens and closes run one at a time (SDL2 keeps its open devices in a table without a lock); the
// audio subsystem's starts and stops run under the SDL lock of the input module.
#include "audio/audio_output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "core/kernel.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/rt.h"
// Last: from here on SDL's function names stand for the loaded table's entries.
#include "platform/sdl_lib.h"

namespace {

constexpr uint64_t RING_MASK = AUDIO_RING_FRAMES - 1;
constexpr uint64_t NS = 1000000000ull;

struct Output {
    int32_t channels;           // 0 undecided, then 2 or 6
    float volume = 1.0f;
    uint32_t volume_version = ~0u;
    PlatMutex device_lock;
    PlatOnce alsa_once;
    PlatOnce dump_once;
    PlatMutex dump_lock;        // the file's writes and the counters below
    PlatAppend* dump;
    const char* dump_path;
    int dump_failed;  // a write failed: nothing more is written (the file stays open, unused)
    uint64_t dump_last, dump_window, dump_total, dump_bursts;
};
Output O;


// ALSA prints its own lines to standard error when it finds no device ("ALSA lib confmisc.c...");
// the library stays loaded with its handler set for the life of the process.
void alsa_silent(const char*, int, const char*, int, const char*, ...) {}
void silence_alsa(void*) {
    void* lib = plat_lib_open("libasound.so.2");
    if (!lib) return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    auto set = (int (*)(Handler))plat_lib_sym(lib, "snd_lib_error_set_handler");
    if (set) set(alsa_silent);
}

void copy_error(char* err, int cap) {
    if (err && cap > 0) snprintf(err, (size_t)cap, "%s", SDL_GetError());
}

void dump_open(void*) {
    const char* path = cfg_get("KEZ_AUDIO_DUMP");
    if (!path) return;
    const char* found = nullptr;
    O.dump = plat_append_open(path, &found);
    O.dump_path = path;
    // The one line that says why the file the user asked for never appears.
    if (!O.dump) {
        char why[160];
        plat_file_why(found, why, sizeof why);
        rt_log("audio: KEZ_AUDIO_DUMP=%s cannot be written (%s): no raw dump this run", path, why);
    }
}

}  // namespace

const char* audio_device_off() {
    if (strcmp(cfg_word("KEZ_AUDIO"), "none") == 0) return "KEZ_AUDIO=none";
    return cfg_bool("KEZ_AUDIO_OFF") ? "KEZ_AUDIO_OFF=1" : nullptr;
}

// ---- the audio library ----

int audio_sdl_start(char* err, int cap) {
    if (!plat_sdl_open()) {
        if (err && cap > 0) snprintf(err, (size_t)cap, "%s", plat_sdl_error());
        return 0;
    }
    plat_once(&O.alsa_once, silence_alsa, nullptr);
    plat_sdl_lock();
    const int ok = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!ok) copy_error(err, cap);
    plat_sdl_unlock();
    return ok;
}

void audio_sdl_stop() {
    plat_sdl_lock();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    plat_sdl_unlock();
}

uint32_t audio_sdl_open(int is_float, int channels, int rate, int samples_may_change, void (*cb)(void*, uint8_t*, int),
                        void* user, int* samples, char* err, int cap) {
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = is_float ? AUDIO_F32SYS : AUDIO_S16SYS;
    want.channels = (Uint8)channels;
    want.samples = AUDIO_DEVICE_FRAMES;
    want.callback = cb;
    want.userdata = user;
    plat_mutex_lock(&O.device_lock);
    const SDL_AudioDeviceID dev =
        SDL_OpenAudioDevice(nullptr, 0, &want, &have, samples_may_change ? SDL_AUDIO_ALLOW_SAMPLES_CHANGE : 0);
    if (!dev) copy_error(err, cap);
    plat_mutex_unlock(&O.device_lock);
    if (samples) *samples = dev ? have.samples : 0;
    return dev;
}

int audio_sdl_resume(uint32_t dev) {
    SDL_PauseAudioDevice(dev, 0);
    return SDL_GetAudioDeviceStatus(dev) == SDL_AUDIO_PLAYING;
}

void audio_sdl_close(uint32_t dev) {
    if (!dev) return;
    plat_mutex_lock(&O.device_lock);
    SDL_CloseAudioDevice(dev);
    plat_mutex_unlock(&O.device_lock);
}

int audio_sdl_default_device(char* name, int cap, int* channels) {
    char* n = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&n, &spec, 0) != 0) return 0;
    if (name && cap > 0) snprintf(name, (size_t)cap, "%s", n ? n : "");
    if (channels) *channels = spec.channels;
    SDL_free(n);
    return 1;
}

// ---- settings ----

int output_channels() {
    const int32_t decided = __atomic_load_n(&O.channels, __ATOMIC_ACQUIRE);
    if (decided) return decided;
    int32_t want = 2;
    if (!audio_device_off()) {
        const char* v = cfg_word("KEZ_AUDIO_CHANNELS");
        if (strcmp(v, "5.1") == 0) {
            want = 6;
        } else if (strcmp(v, "stereo") != 0) {
            int reported = 0;
            if (audio_sdl_start(nullptr, 0)) {
                if (!audio_sdl_default_device(nullptr, 0, &reported)) reported = 0;
                audio_sdl_stop();
            }
            want = reported >= 6 ? 6 : 2;
            rt_log("audio: KEZ_AUDIO_CHANNELS=auto: the default device has %d channels, output %s", reported,
                   want == 6 ? "5.1" : "stereo");
        }
    }
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(&O.channels, &expected, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return want;
    return expected;
}

// Milliseconds in decimal ("012" is 12), 0 to 500; anything else is named with the 30 ms used.
int configured_prefill_blocks() {
    const char* v = cfg_get("KEZ_AUDIO_PREFILL_MS");
    int64_t ms = 30;
    if (v && *v && !cfg_parse_dec(v, 0, 500, &ms)) {
        ms = 30;
        if (cfg_refused_first("KEZ_AUDIO_PREFILL_MS", v))
            rt_log("audio: KEZ_AUDIO_PREFILL_MS=%s is not 0..500 ms: using %d", v, 30);
    }
    return (int)((ms + 4) / 5);
}

float audio_output_volume() {
    const uint32_t version = cfg_version();
    if (version == __atomic_load_n(&O.volume_version, __ATOMIC_ACQUIRE)) {
        float cached;
        __atomic_load(&O.volume, &cached, __ATOMIC_RELAXED);
        return cached;
    }
    // Past 0..100 the nearer bound; a value that is no number plays at the default, both named.
    const float volume = (float)(cfg_real_clamped("KEZ_VOLUME", 100, 0, 100) / 100.0);
    __atomic_store(&O.volume, &volume, __ATOMIC_RELAXED);
    __atomic_store_n(&O.volume_version, version, __ATOMIC_RELEASE);
    return volume;
}

// ---- the device ----

Mixer* audio_output_open(int rate, int frame_samples) {
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    if (!m) rt_fatal("audio output allocation");
    m->frame = frame_samples;
    m->rate = rate;
    m->prefill = configured_prefill_blocks();
    m->channels = output_channels();
    rt_store_release(&m->playing, 1);
    output_open(m, rate);
    return m;
}

void output_open(Mixer* m, int rate) {
    if (const char* why = audio_device_off()) {
        rt_log("audio: %s: mixing without a device", why);
        return;
    }
    char err[256];
    if (!audio_sdl_start(err, sizeof err)) {
        rt_log("audio: SDL audio init failed (%s): mixing without sound", err);
        return;
    }
    // What the callback reads is set before the device's thread exists.
    m->rate = rate;
    int samples = 0;
    const uint32_t dev = audio_sdl_open(1, m->channels, rate, 1, sdl_pull, m, &samples, err, sizeof err);
    if (!dev) {
        rt_log("audio: no output device (%s): mixing without sound", err);
        audio_sdl_stop();
        return;
    }
    output_set_period(m, samples > 0 ? samples : m->frame);
    m->stream = dev;
    if (!audio_sdl_resume(dev)) {
        rt_log("audio: starting the output failed (%s): mixing without sound", SDL_GetError());
        audio_sdl_close(dev);
        m->stream = 0;
        audio_sdl_stop();
        return;
    }
    rt_store_release(&m->device_ok, 1);
    char name[256] = "?";
    int device_channels = m->channels;
    if (!audio_sdl_default_device(name, sizeof name, &device_channels) || !name[0]) {
        snprintf(name, sizeof name, "?");
        device_channels = m->channels;
    }
    rt_log("audio: SDL device '%s' opened, %d Hz %s float (device %d channels), prefill %d ms, device period %d frames; "
           "the device paces rendering at %.1f ms queued",
           name, rate, m->channels == 6 ? "5.1" : "stereo", device_channels, m->prefill * 5, m->period,
           rt_load_acquire(&m->target) * 1000.0 / rate);
}

void output_set_period(Mixer* m, int period) {
    m->period = period;
    rt_store_release(&m->target, std::min(std::max(m->frame * m->prefill, 2 * period), 8192));
    rt_store_release(&m->stall_ns, std::max(4 * ((uint64_t)period * NS / (uint64_t)m->rate), (uint64_t)50000000));
}

void output_close(Mixer* m) {
    if (!m || !m->stream) return;
    rt_store_release(&m->device_ok, 0);
    audio_sdl_close(m->stream);
    m->stream = 0;
    audio_sdl_stop();
}

int audio_output_channels(const Mixer* m) { return m->channels; }

// ---- the producer's side ----

namespace {

int64_t pace_ns(Mixer* m, uint64_t now) {
    if (!rt_load_acquire(&m->device_ok) || !rt_load_acquire(&m->playing)) return -1;
    const uint64_t pulled = rt_load_acquire(&m->pulled_ns);
    if (!pulled || (now > pulled && now - pulled > rt_load_acquire(&m->stall_ns))) return -1;
    const uint64_t q = rt_load_acquire(&m->wr) - rt_load_acquire(&m->rd);
    const uint64_t target = (uint64_t)rt_load_acquire(&m->target);
    if (q < target) return 0;
    const uint64_t wait = (q - target + 1) * NS / (uint64_t)m->rate;
    return (int64_t)std::max(wait, (uint64_t)500000);
}

}  // namespace

int64_t audio_output_pace_ns(Mixer* m, uint64_t now) {
    if (!m) return -1;
    const int64_t pace = pace_ns(m, now);
    const int32_t paced = pace >= 0;
    if (__atomic_load_n(&m->paced, __ATOMIC_RELAXED) != paced) rt_store_release(&m->paced, paced);
    return pace;
}

int output_push(Mixer* m, const float* frames, int n) {
    const uint64_t wr = __atomic_load_n(&m->wr, __ATOMIC_RELAXED);
    const uint64_t rd = rt_load_acquire(&m->rd);
    const int device = rt_load_acquire(&m->device_ok);
    if (device && wr + (uint64_t)n - rd > (uint64_t)AUDIO_RING_FRAMES) {
        rt_add_relaxed(&m->overruns, (uint64_t)1);
        return 0;
    }
    const int ch = m->channels;
    const uint64_t at = wr & RING_MASK;
    const uint64_t first = std::min((uint64_t)n, AUDIO_RING_FRAMES - at);
    memcpy(m->ring + at * ch, frames, first * ch * sizeof(float));
    if (first < (uint64_t)n) memcpy(m->ring, frames + first * ch, ((uint64_t)n - first) * ch * sizeof(float));
    rt_store_release(&m->wr, wr + (uint64_t)n);
    if (!device) __atomic_exchange_n(&m->rd, wr + (uint64_t)n, __ATOMIC_ACQ_REL);
    return 1;
}

void audio_output_write(Mixer* m, const float* samples, int frames) {
    if (frames < 1) return;
    plat_once(&O.dump_once, dump_open, nullptr);
    const int ch = m->channels;
    float stereo[AUDIO_BLOCK_FRAMES * 2];
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, AUDIO_BLOCK_FRAMES);
        const float* block = samples + (size_t)done * ch;
        if (O.dump) {
            for (int i = 0; i < n; ++i) {
                stereo[2 * i] = block[i * ch];
                stereo[2 * i + 1] = block[i * ch + 1];
            }
            sink_dump(stereo, n);
        }
        level_note(m, m->frame > 0 ? __atomic_load_n(&m->wr, __ATOMIC_RELAXED) / (uint64_t)m->frame : 0, block, n);
        output_push(m, block, n);
        done += n;
    }
}

void sink_dump(const float* raw, int frames) {
    plat_once(&O.dump_once, dump_open, nullptr);
    if (!O.dump || frames < 1) return;
    const uint64_t now = kern_now_ns();
    plat_mutex_lock(&O.dump_lock);
    if (O.dump_failed) {
        plat_mutex_unlock(&O.dump_lock);
        return;
    }
    if (!plat_append_write(O.dump, raw, (size_t)frames * 2 * sizeof(float))) {
        // A full disk: the file ends here, said once, and no count claims blocks it does not hold.
        O.dump_failed = 1;
        char why[160];
        plat_file_why(nullptr, why, sizeof why);
        rt_log("audio: dump: %s could not be written (%s): no more raw dump this run", O.dump_path, why);
        plat_mutex_unlock(&O.dump_lock);
        return;
    }
    O.dump_total++;
    if (O.dump_last && now - O.dump_last < 1000000) O.dump_bursts++;
    O.dump_last = now;
    if (!O.dump_window) {
        O.dump_window = now;
    } else if (now - O.dump_window >= 5 * NS) {
        // Every write is already in the file: there is nothing to flush.
        rt_log("audio: dump: %llu frames in %.1f s, %llu rendered under 1 ms after the previous",
               (unsigned long long)O.dump_total, (double)(now - O.dump_window) / 1e9, (unsigned long long)O.dump_bursts);
        O.dump_total = O.dump_bursts = 0;
        O.dump_window = now;
    }
    plat_mutex_unlock(&O.dump_lock);
}

void level_note(Mixer* m, uint64_t elapsed, const float* out, int frames) {
    if (!(rt_trace & RT_TRACE_AUDIO) || frames < 1) return;
    const int n = frames * m->channels;
    bool nonzero = false;
    for (int i = 0; i < n; ++i) {
        const double s = out[i];
        m->level_sum += s * s;
        m->level_peak = std::max(m->level_peak, std::fabs(s));
        nonzero |= out[i] != 0.0f;
    }
    m->level_count += (uint64_t)n;
    m->level_frames += (uint64_t)frames;
    if (nonzero && !m->first_sound_logged) {
        m->first_sound_logged = 1;
        rt_log("audio: first nonzero output after %llu frames", (unsigned long long)elapsed);
    }
    if (m->level_frames < 5ull * (uint64_t)m->rate) return;
    rt_log("audio: level rms %.4f peak %.4f over %.1f s; written %llu frames, underruns %llu, overruns %llu, missing "
           "frames %llu, callback frames %llu (nonzero %llu), queued %.1f ms, skipped %llu frames",
           std::sqrt(m->level_sum / (double)m->level_count), m->level_peak, (double)m->level_frames / m->rate,
           (unsigned long long)rt_load_acquire(&m->wr), (unsigned long long)rt_load_acquire(&m->underruns),
           (unsigned long long)rt_load_acquire(&m->overruns), (unsigned long long)rt_load_acquire(&m->missing_frames),
           (unsigned long long)rt_load_acquire(&m->callback_frames),
           (unsigned long long)rt_load_acquire(&m->callback_nonzero),
           (double)(rt_load_acquire(&m->wr) - rt_load_acquire(&m->rd)) * 1000.0 / m->rate,
           (unsigned long long)rt_load_acquire(&m->skipped_frames));
    m->level_sum = m->level_peak = 0;
    m->level_count = m->level_frames = 0;
}

// ---- the callback's side ----

void ring_pull(Mixer* m, float* block, int n) {
    const int ch = m->channels;
    rt_add_relaxed(&m->callback_frames, (uint64_t)n);
    const uint32_t epoch = rt_load_acquire(&m->stop_epoch);
    uint64_t rd = __atomic_load_n(&m->rd, __ATOMIC_RELAXED);
    const uint64_t wr = rt_load_acquire(&m->wr);
    if (epoch != m->callback_epoch) {
        // A stop: what was queued before it is not played after it.
        const uint64_t until = rt_load_acquire(&m->flush_until);
        if (rd < until) rd = std::min(until, wr);
        m->callback_epoch = epoch;
        m->ready = 0;
    }
    if (!rt_load_acquire(&m->playing)) {
        memset(block, 0, (size_t)n * ch * sizeof(float));
        m->ready = 0;
        rt_store_release(&m->rd, wr);
        return;
    }
    // Never more than the level at which the producer is held back: a longer prefill (above 8,192
    // frames) would wait for frames that are never rendered, and the renderer would stall.
    const uint64_t held = (uint64_t)std::max(rt_load_acquire(&m->target), 1);
    const uint64_t p = std::min({std::max((uint64_t)m->frame * (uint64_t)m->prefill, (uint64_t)n), held,
                                 (uint64_t)AUDIO_RING_FRAMES});
    uint64_t have = wr - rd;
    if (!m->ready) {
        if (have < p) {
            memset(block, 0, (size_t)n * ch * sizeof(float));
            rt_store_release(&m->rd, rd);
            return;
        }
        m->ready = 1;
    }
    const uint64_t keep = std::max((uint64_t)rt_load_acquire(&m->target), p) + (uint64_t)n;
    if (have > keep + (uint64_t)m->rate / 25 && !rt_load_acquire(&m->paced)) {
        rt_add_relaxed(&m->skipped_frames, have - keep);
        rd = wr - keep;
        have = keep;
    }
    const uint64_t got = std::min(have, (uint64_t)n);
    const uint64_t at = rd & RING_MASK;
    const uint64_t first = std::min(got, AUDIO_RING_FRAMES - at);
    memcpy(block, m->ring + at * ch, first * ch * sizeof(float));
    if (first < got) memcpy(block + first * ch, m->ring, (got - first) * ch * sizeof(float));
    uint64_t nonzero = 0;
    for (uint64_t k = 0; k < got; ++k) {
        const float* f = block + k * ch;
        for (int c = 0; c < ch; ++c)
            if (f[c] != 0.0f) {
                nonzero++;
                break;
            }
    }
    if (nonzero) rt_add_relaxed(&m->callback_nonzero, nonzero);
    if (got < (uint64_t)n) {
        memset(block + got * ch, 0, ((uint64_t)n - got) * ch * sizeof(float));
        rt_add_relaxed(&m->underruns, (uint64_t)1);
        rt_add_relaxed(&m->missing_frames, (uint64_t)n - got);
        m->ready = 0;
    }
    rt_store_release(&m->rd, rd + got);
}

// The taps' empty anchor row: every link has the section.
AUDIO_TAP({nullptr, nullptr});
RT_ROWS(kez_audio_tap, AudioTap);

void output_pull(Mixer* m, float* out, int frames, uint64_t now) {
    rt_store_release(&m->pulled_ns, now);
    const int ch = m->channels;
    while (frames > 0) {
        const int n = std::min(frames, AUDIO_BLOCK_FRAMES);
        ring_pull(m, out, n);
        for (AudioTap* t = __start_kez_audio_tap; t < __stop_kez_audio_tap; t++)
            if (t->active && t->active()) t->push(out, (unsigned)n, ch, m->rate);
        out += (size_t)n * ch;
        frames -= n;
    }
}

void sdl_pull(void* user, uint8_t* stream, int len) {
    Mixer* m = (Mixer*)user;
    const int frame_bytes = m->channels * (int)sizeof(float);
    const int frames = len / frame_bytes;
    output_pull(m, (float*)stream, frames, kern_now_ns());
    if (len > frames * frame_bytes) memset(stream + frames * frame_bytes, 0, (size_t)(len - frames * frame_bytes));
}
