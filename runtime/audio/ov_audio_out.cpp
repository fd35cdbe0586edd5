// The AudioOut overrides.
//
// Locks, in order: `table_lock` guards the slot table (lookups, open, close, the count of outputs
// without a device) and is held by the pacer while it plays those outputs; each output's `lock`
// guards its two rings, `played_bytes` and `volume`. The callback (`pull`, on the audio library's
// thread or the pacer's) takes only its output's lock and signals the release event after
// releasing it. No lock is held while an audio device opens or closes: closing waits for the
// device's callback, which takes the output's lock. `state` is written under the output's lock
// and read atomically by the pacer.
//
// What a buffer plays is fixed when it is appended: its sample address and min(size, cap) bytes
// cut to whole frames, checked to be readable guest memory, so that a buffer whose record the game
// changes while it is queued never makes the callback read past what was checked. When the game's
// memory changed since (a shrinking heap), the callback checks the queued buffers again before it
// reads, and reads holding the mappings as they are; one whose samples went away is given back
// unplayed. Queued and released buffers together never pass 64, so none is ever dropped from the
// released list.
#include "audio/ov_audio_out.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/audio_output.h"
#include "base/cfg.h"
#include "core/host.h"
#include "core/kernel.h"
#include "base/log.h"
#include "core/mem.h"
#include "services/ov_system.h"
#include "platform/platform.h"

namespace {

enum : int32_t { STATE_STARTED = 0, STATE_STOPPED = 1 };
constexpr uint32_t FORMAT_PCM16 = 2;
constexpr int NAME_SIZE = 256;
// The most the pacer plays at once after a late wake-up: a longer delay is lost time, not a burst.
constexpr uint64_t PACE_MAX_FRAMES = AUDIO_OUT_RATE / 5;

struct Queued {
    uint64_t addr;   // the game's AudioOutBuffer
    uint64_t ptr;    // its samples
    uint64_t bytes;  // whole frames to play
    uint64_t gen;    // the memory generation the samples were checked at
};

struct Out {
    uint64_t guest;  // the game's AudioOut object; 0 = free slot
    uint64_t event;  // its release SystemEvent, or 0
    int32_t channels;
    uint32_t stream;  // the audio device, 0 = none (played by the pacer)
    int32_t state;
    float volume;
    PlatMutex lock;
    Queued queue[AUDIO_OUT_BUFFERS];
    uint32_t q_head, q_tail;
    uint64_t played_bytes;  // of the buffer at q_head
    uint64_t released[AUDIO_OUT_BUFFERS];
    uint32_t r_head, r_tail;
    uint64_t pace_from;     // the pacer's: when it began playing this output, 0 while stopped
    uint64_t paced_frames;  // frames played since then
};

struct Table {
    PlatMutex table_lock;
    Out outs[AUDIO_OUT_MAX];
    int streamless;       // open outputs without a device
    PlatCond pacer_wake;  // with table_lock: an output without a device opened
    PlatOnce sdl_once;
    int32_t sdl_ok;       // the audio subsystem started (decided at the first open)
    PlatOnce pacer_once;
};
Table T;

template <typename V>
V& guest(uint64_t addr) {
    return *reinterpret_cast<V*>(static_cast<uintptr_t>(addr));
}

int32_t state_of(const Out* o) { return __atomic_load_n(&o->state, __ATOMIC_ACQUIRE); }
void set_state(Out* o, int32_t s) { __atomic_store_n(&o->state, s, __ATOMIC_RELEASE); }

Out* out_of(uint64_t object) {
    Out* found = nullptr;
    plat_mutex_lock(&T.table_lock);
    for (Out& o : T.outs)
        if (object && o.guest == object) {
            found = &o;
            break;
        }
    plat_mutex_unlock(&T.table_lock);
    if (!found) rt_fatal("audio: AudioOut %#llx was never opened", (unsigned long long)object);
    return found;
}

// The object's first 16 bytes: rate, channels, sample format, state.
void write_info(const Out* o) {
    const uint32_t info[4] = {AUDIO_OUT_RATE, (uint32_t)o->channels, FORMAT_PCM16, (uint32_t)state_of(o)};
    memcpy(&guest<uint32_t>(o->guest), info, sizeof info);
}

// Whole samples, saturated, truncated toward zero; written so that the compiler vectorises it.
[[gnu::optimize("tree-vectorize")]] void scale(uint8_t* bytes, int n, float volume) {
    int16_t* s = (int16_t*)bytes;  // the steps move whole samples: always 2-byte aligned
    for (int i = 0; i < n / 2; ++i) {
        float f = (float)s[i] * volume;
        f = f > 32767.0f ? 32767.0f : f;
        f = f < -32768.0f ? -32768.0f : f;
        s[i] = (int16_t)(int)f;
    }
}

// The queued buffers checked at another generation than gen, checked again; the output's lock
// held. One whose samples went away keeps only what was played of it, so that the callback
// gives it back without reading.
void recheck(Out* o, uint64_t gen) {
    for (uint32_t i = o->q_head; i != o->q_tail; i++) {
        Queued& b = o->queue[i % AUDIO_OUT_BUFFERS];
        if (b.gen == gen) continue;
        b.gen = gen;
        if (!b.bytes || mem_guest_readable(b.ptr, b.bytes)) continue;
        rt_log("audio: AudioOut %#llx: the samples at %#llx+%#llx are no longer readable: the buffer is given back "
               "unplayed",
               (unsigned long long)o->guest, (unsigned long long)b.ptr, (unsigned long long)b.bytes);
        b.bytes = i == o->q_head ? o->played_bytes : 0;
    }
}

// Takes the memory lock (shared) with every queued buffer checked at the generation it holds.
void hold_queue(Out* o) {
    uint64_t gen = mem_generation();
    for (;;) {
        recheck(o, gen);
        const uint64_t held = mem_hold();
        if (held == gen) return;
        mem_release();
        gen = held;
    }
}

void pull(void* user, uint8_t* stream, int len) {
    Out* o = (Out*)user;
    while (len > 0) {
        const int want = std::min(len, AUDIO_OUT_STEP);
        int got = 0;
        bool released = false;
        plat_mutex_lock(&o->lock);
        hold_queue(o);
        while (o->state == STATE_STARTED && o->q_head != o->q_tail && got < want) {
            const Queued& b = o->queue[o->q_head % AUDIO_OUT_BUFFERS];
            const uint64_t n = std::min(b.bytes - o->played_bytes, (uint64_t)(want - got));
            memcpy(stream + got, (const void*)(uintptr_t)(b.ptr + o->played_bytes), n);
            o->played_bytes += n;
            got += (int)n;
            if (o->played_bytes == b.bytes) {
                o->released[o->r_tail++ % AUDIO_OUT_BUFFERS] = b.addr;
                o->q_head++;
                o->played_bytes = 0;
                released = true;
            }
        }
        mem_release();
        const float volume = o->volume;
        plat_mutex_unlock(&o->lock);
        if (released && o->event) kern_signal_system_event(o->event);
        if (got && volume != 1.0f) scale(stream, got, volume);
        if (!got) {
            memset(stream, 0, (size_t)want);
            got = want;
        }
        stream += got;
        len -= got;
    }
}

void pacer_main(void*) {
    for (;;) {
        plat_mutex_lock(&T.table_lock);
        while (!T.streamless) plat_cond_wait(&T.pacer_wake, &T.table_lock);
        plat_mutex_unlock(&T.table_lock);
        audio_out_pace(kern_now_ns());
        plat_sleep_ms(5);
    }
}

void start_pacer(void*) {
    if (!plat_thread_spawn(pacer_main, nullptr, "audio pacer", 0))
        rt_fatal("audio: the AudioOut pacer thread cannot start");
}

void start_sdl(void*) {
    char err[256];
    T.sdl_ok = audio_sdl_start(err, sizeof err);
    if (!T.sdl_ok) rt_log("audio: SDL audio init failed (%s): playing into a silent sink", err);
}

// The output's device, or 0.
uint32_t open_stream(Out* o) {
    char err[256];
    int samples = 0;
    const uint32_t dev = audio_sdl_open(0, o->channels, AUDIO_OUT_RATE, 1, pull, o, &samples, err, sizeof err);
    if (!dev) {
        rt_log("audio: no output device (%s)", err);
        return 0;
    }
    int device_channels = o->channels;
    if (!audio_sdl_default_device(nullptr, 0, &device_channels) || device_channels <= 0) device_channels = o->channels;
    rt_log("audio: AudioOut %d channels -> output device %d channels at %d Hz (KEZ_AUDIO_CHANNELS=%s)", o->channels,
           device_channels, AUDIO_OUT_RATE, cfg_word("KEZ_AUDIO_CHANNELS"));
    return dev;
}

// ---- overrides ----

void init_param(Cpu* c) { memset(arg_p(c, 0), 0, 8); }

void list_outs(Cpu* c) {
    char* out = (char*)arg_p(c, 0);
    if (!out || (int32_t)arg_x(c, 1) <= 0) return ret_x(c, 0);
    memset(out, 0, NAME_SIZE);
    memcpy(out, "DeviceOut", 9);
    ret_x(c, 1);
}

// OpenAudioOut(AudioOut*, release event, device name, const AudioOutParameter&).
void ov_open(Cpu* c) {
    const uint64_t object = arg_x(c, 0), event = arg_x(c, 1), param = arg_x(c, 3);
    const uint32_t rate = guest<uint32_t>(param);
    const uint16_t channels = guest<uint16_t>(param + 4);
    if (rate != 0 && rate != (uint32_t)AUDIO_OUT_RATE) rt_fatal("audio: AudioOut at %d Hz (48 kHz only)", (int)rate);
    Out* o = nullptr;
    plat_mutex_lock(&T.table_lock);
    for (Out& s : T.outs)
        if (!s.guest) {
            o = &s;
            break;
        }
    if (!o) {
        plat_mutex_unlock(&T.table_lock);
        rt_fatal("audio: more than %d AudioOuts open", AUDIO_OUT_MAX);
    }
    memset(o, 0, sizeof *o);
    o->guest = object;
    o->event = event;
    o->channels = channels ? channels : 2;
    o->volume = 1.0f;
    o->state = STATE_STOPPED;
    plat_mutex_unlock(&T.table_lock);
    if (event) kern_bind_system_event(c, event, 1);

    // The switch that turns the sound off keeps these outputs off their devices too: the pacer
    // plays them into silence.
    const char* off = audio_device_off();
    uint32_t dev = 0;
    if (off) {
        rt_log("audio: %s: AudioOut without a device, played into silence at its pace", off);
    } else {
        int away = kern_core_away();
        plat_once(&T.sdl_once, start_sdl, nullptr);
        dev = T.sdl_ok ? open_stream(o) : 0;
        kern_core_back(&away);
    }
    plat_mutex_lock(&T.table_lock);
    o->stream = dev;
    if (!dev) {
        T.streamless++;
        plat_cond_broadcast(&T.pacer_wake);
    }
    plat_mutex_unlock(&T.table_lock);
    if (!dev) plat_once(&T.pacer_once, start_pacer, nullptr);

    write_info(o);
    rt_log("audio: OpenAudioOut %d channels%s", o->channels, event ? "" : " (no release event)");
    ret_x(c, 0);
}

void ov_start(Cpu* c) {
    Out* o = out_of(arg_x(c, 0));
    plat_mutex_lock(&o->lock);
    set_state(o, STATE_STARTED);
    plat_mutex_unlock(&o->lock);
    write_info(o);
    if (o->stream) {
        audio_sdl_resume(o->stream);
    } else {
        // The pacer's clock starts anew: a stop it did not see must not be caught up.
        plat_mutex_lock(&T.table_lock);
        o->pace_from = 0;
        plat_mutex_unlock(&T.table_lock);
    }
    ret_x(c, 0);
}

void ov_stop(Cpu* c) {
    Out* o = out_of(arg_x(c, 0));
    plat_mutex_lock(&o->lock);
    set_state(o, STATE_STOPPED);
    while (o->q_head != o->q_tail)
        o->released[o->r_tail++ % AUDIO_OUT_BUFFERS] = o->queue[o->q_head++ % AUDIO_OUT_BUFFERS].addr;
    o->played_bytes = 0;
    plat_mutex_unlock(&o->lock);
    write_info(o);
    if (o->event) kern_signal_system_event(o->event);
}

void ov_close(Cpu* c) {
    Out* o = out_of(arg_x(c, 0));
    const uint32_t dev = o->stream;
    if (dev) {
        int away = kern_core_away();
        audio_sdl_close(dev);
        kern_core_back(&away);
    }
    plat_mutex_lock(&o->lock);
    set_state(o, STATE_STOPPED);
    plat_mutex_unlock(&o->lock);
    write_info(o);
    plat_mutex_lock(&T.table_lock);
    if (!dev) T.streamless--;
    memset(o, 0, sizeof *o);
    plat_mutex_unlock(&T.table_lock);
}

void ov_rate(Cpu* c) {
    out_of(arg_x(c, 0));
    ret_x(c, AUDIO_OUT_RATE);
}

void ov_channels(Cpu* c) { ret_x(c, (uint64_t)out_of(arg_x(c, 0))->channels); }

void ov_format(Cpu* c) {
    out_of(arg_x(c, 0));
    ret_x(c, FORMAT_PCM16);
}

void ov_set_volume(Cpu* c) {
    Out* o = out_of(arg_x(c, 0));
    const float v = arg_s(c, 0);
    plat_mutex_lock(&o->lock);
    // Written so that a value that is not a number mutes too. Any volume from 65,536 on saturates
    // every sample but 0 alike: the bound keeps infinity from making 0 x infinity of a silent one.
    o->volume = v >= 0.0f ? std::min(v, 65536.0f) : 0.0f;
    plat_mutex_unlock(&o->lock);
}

void ov_set_buffer(Cpu* c) {
    AudioOutGuestBuffer& b = guest<AudioOutGuestBuffer>(arg_x(c, 0));
    b.ptr = arg_x(c, 1);
    b.cap = arg_x(c, 2);
    b.size = arg_x(c, 3);
}

void ov_buffer_ptr(Cpu* c) { ret_x(c, guest<AudioOutGuestBuffer>(arg_x(c, 0)).ptr); }
void ov_buffer_size(Cpu* c) { ret_x(c, guest<AudioOutGuestBuffer>(arg_x(c, 0)).size); }

void ov_append(Cpu* c) {
    Out* o = out_of(arg_x(c, 0));
    const uint64_t addr = arg_x(c, 1);
    // The guest's range first: the readable check alone passes any mapped host memory.
    if (!mem_guest_range(addr, sizeof(AudioOutGuestBuffer)) || !mem_guest_readable(addr, sizeof(AudioOutGuestBuffer)))
        rt_fatal("audio: AppendAudioOutBuffer: the buffer record at %#llx is not readable guest memory",
                 (unsigned long long)addr);
    // Read before the checks: a change after them is seen by the callback.
    const uint64_t gen = mem_generation();
    const AudioOutGuestBuffer b = guest<AudioOutGuestBuffer>(addr);
    const uint64_t frame = 2 * (uint64_t)o->channels;
    uint64_t bytes = std::min(b.size, b.cap);
    bytes -= bytes % frame;
    if (bytes && (!mem_guest_range(b.ptr, bytes) || !mem_guest_readable(b.ptr, bytes)))
        rt_fatal("audio: AppendAudioOutBuffer: %llu bytes of samples at %#llx are not readable guest memory",
                 (unsigned long long)bytes, (unsigned long long)b.ptr);
    plat_mutex_lock(&o->lock);
    const bool room = (o->q_tail - o->q_head) + (o->r_tail - o->r_head) < (uint32_t)AUDIO_OUT_BUFFERS;
    if (room) o->queue[o->q_tail++ % AUDIO_OUT_BUFFERS] = Queued{addr, b.ptr, bytes, gen};
    plat_mutex_unlock(&o->lock);
    ret_x(c, room ? 1 : 0);
}

void ov_released(Cpu* c) {
    Out* o = out_of(arg_x(c, 0));
    uint64_t addr = 0;
    plat_mutex_lock(&o->lock);
    if (o->r_head != o->r_tail) addr = o->released[o->r_head++ % AUDIO_OUT_BUFFERS];
    plat_mutex_unlock(&o->lock);
    ret_x(c, addr);
}

void ov_list_device_names(Cpu* c) {
    char* out = (char*)arg_p(c, 0);
    if (!out || (int32_t)arg_x(c, 1) <= 0) return ret_x(c, 0);
    memset(out, 0, NAME_SIZE);
    const char* name = ov_handheld() ? "AudioBuiltInSpeakerOutput" : "AudioTvOutput";
    memcpy(out, name, strlen(name));
    ret_x(c, 1);
}

void ov_auto_tune(Cpu*) {}

}  // namespace

void audio_out_pull(uint64_t object, uint8_t* stream, int len) { pull(out_of(object), stream, len); }

void audio_out_pace(uint64_t now) {
    uint8_t scratch[AUDIO_OUT_STEP];
    plat_mutex_lock(&T.table_lock);
    for (Out& o : T.outs) {
        if (!o.guest || o.stream) continue;
        if (state_of(&o) != STATE_STARTED) {
            o.pace_from = 0;
            continue;
        }
        if (!o.pace_from || now < o.pace_from) {
            o.pace_from = now;
            o.paced_frames = 0;
            continue;
        }
        const uint64_t due_total = (uint64_t)((unsigned __int128)(now - o.pace_from) * AUDIO_OUT_RATE / 1000000000u);
        uint64_t due = due_total - std::min(due_total, o.paced_frames);
        if (due > PACE_MAX_FRAMES) {
            o.paced_frames += due - PACE_MAX_FRAMES;
            due = PACE_MAX_FRAMES;
        }
        o.paced_frames += due;
        for (uint64_t left = due * 2 * (uint64_t)o.channels; left;) {
            const int n = (int)std::min(left, (uint64_t)sizeof scratch);
            pull(&o, scratch, n);
            left -= (uint64_t)n;
        }
    }
    plat_mutex_unlock(&T.table_lock);
}

RT_OVERRIDE_NAMED("nn::audio::InitializeAudioOutParameter", init_param);
RT_OVERRIDE_NAMED("nn::audio::ListAudioOuts", list_outs);
RT_OVERRIDE_NAMED("nn::audio::OpenAudioOut", ov_open);
RT_OVERRIDE_NAMED("nn::audio::StartAudioOut", ov_start);
RT_OVERRIDE_NAMED("nn::audio::StopAudioOut", ov_stop);
RT_OVERRIDE_NAMED("nn::audio::CloseAudioOut", ov_close);
RT_OVERRIDE_NAMED("nn::audio::GetAudioOutSampleRate", ov_rate);
RT_OVERRIDE_NAMED("nn::audio::GetAudioOutChannelCount", ov_channels);
RT_OVERRIDE_NAMED("nn::audio::GetAudioOutSampleFormat", ov_format);
RT_OVERRIDE_NAMED("nn::audio::SetAudioOutVolume", ov_set_volume);
RT_OVERRIDE_NAMED("nn::audio::SetAudioOutBufferInfo", ov_set_buffer);
RT_OVERRIDE_NAMED("nn::audio::GetAudioOutBufferDataPointer", ov_buffer_ptr);
RT_OVERRIDE_NAMED("nn::audio::GetAudioOutBufferDataSize", ov_buffer_size);
RT_OVERRIDE_NAMED("nn::audio::AppendAudioOutBuffer", ov_append);
RT_OVERRIDE_NAMED("nn::audio::GetReleasedAudioOutBuffer", ov_released);
RT_OVERRIDE_NAMED("nn::audio::ListAudioOutputDeviceName", ov_list_device_names);
RT_OVERRIDE_NAMED("nn::audio::SetDeviceOutputVolumeAutoTuneModeEnabled", ov_auto_tune);
