// The sample SDK's audio renderer and the nn::os threads and C-library allocator it comes with,
// translated code like the rest of the game (sdk_audio.h says what it offers). Arguments come in
// x0 upwards (a float in v0), results go to x0; guest memory is read and written directly.
#include <cstddef>
#include <cstring>

#include "sdk_audio.h"
#include "translated.h"

namespace {

constexpr uint64_t AT = SAMPLE_SDK_BASE + 0x5000;  // the supervisor calls of these functions

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t addr(const void* p) { return (uint64_t)(uintptr_t)p; }

uint64_t svc(Cpu* c, uint32_t imm, uint64_t pc) {
    rt_svc(c, imm, pc);
    return c->x[0];
}

SdkAudioParam param_at(uint64_t p) {
    SdkAudioParam v;
    memcpy(&v, (const void*)(uintptr_t)p, sizeof v);
    return v;
}

// The renderer's work buffer: its state, then mix_buffers x samples floats.
uint64_t work_size(const SdkAudioParam& p) {
    if (p.mix_buffers < 1 || p.samples < 1) return 0;
    return sizeof(SdkRenderer) + 4 * (uint64_t)p.mix_buffers * (uint64_t)p.samples;
}

bool param_ok(const SdkAudioParam& p) {
    return (p.rate == 32000 || p.rate == 48000) && p.samples >= 1 && p.samples <= (int)SDK_AUDIO_MAX_SAMPLES &&
           p.mix_buffers >= 1 && p.mix_buffers <= (int)SDK_AUDIO_MIX && p.voices >= 0 &&
           p.voices <= (int)SDK_AUDIO_VOICES && p.sinks >= 0 && p.sinks <= (int)SDK_AUDIO_SINKS;
}

float* mix_of(SdkRenderer& r, int b) {
    return (float*)((uint8_t*)(&r + 1) + 4 * (size_t)b * (size_t)r.param.samples);
}

// The renderer a handle (x0, x1) names, or null.
SdkRenderer* renderer_of(uint64_t h0, uint64_t h1) {
    if (!h0 || h1 != (h0 ^ SDK_RENDERER_MAGIC)) return nullptr;
    SdkRenderer& r = guest<SdkRenderer>(h0);
    return r.magic == SDK_RENDERER_MAGIC ? &r : nullptr;
}

SdkConfig* config_of(uint64_t config) {
    if (!config) return nullptr;
    const uint64_t state = guest<uint64_t>(config);
    if (!state || guest<SdkConfig>(state).magic != SDK_CONFIG_MAGIC) return nullptr;
    return &guest<SdkConfig>(state);
}

// The configuration state and index an object names, when it is of that kind.
SdkConfig* object_of(uint64_t object, uint32_t kind, uint32_t* index) {
    if (!object) return nullptr;
    const SdkObject& o = guest<SdkObject>(object);
    if (o.kind != kind || !o.config || guest<SdkConfig>(o.config).magic != SDK_CONFIG_MAGIC) return nullptr;
    *index = o.index;
    return &guest<SdkConfig>(o.config);
}

void set_object(uint64_t object, const SdkConfig* cfg, uint32_t index, uint32_t kind) {
    guest<SdkObject>(object) = SdkObject{addr(cfg), index, kind};
}

// The renderer's lock: rendering and updates, each on its own thread.
void lock(Cpu* c, SdkRenderer& r) {
    for (uint32_t free = 0; !__atomic_compare_exchange_n(&r.lock, &free, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
         free = 0) {
        c->x[0] = 0;
        svc(c, 0x0B, AT + 0x10);  // SleepThread(0): give way
    }
}
void unlock(SdkRenderer& r) { __atomic_store_n(&r.lock, 0u, __ATOMIC_RELEASE); }

int sink_index(SdkConfig& cfg) {
    for (uint32_t i = 0; i < SDK_AUDIO_SINKS && i < (uint32_t)cfg.param.sinks; ++i)
        if (cfg.sink[i].kind == SDK_SINK_NONE) return (int)i;
    return -1;
}

bool inputs_ok(const SdkConfig& cfg, uint64_t inputs, int channels) {
    if (!inputs || channels < 1 || channels > 8) return false;
    for (int i = 0; i < channels; ++i) {
        const int8_t b = guest<int8_t>(inputs + (uint64_t)i);
        if (b < 0 || (uint32_t)b >= cfg.final_mix) return false;
    }
    return true;
}

// One period into the renderer's sinks.
void render(SdkRenderer& r) {
    const int n = r.param.samples;
    for (int b = 0; b < r.param.mix_buffers; ++b) memset(mix_of(r, b), 0, 4 * (size_t)n);
    for (SdkDspVoice& v : r.voice) {
        if (!v.used || v.state != SDK_VOICE_PLAY) continue;
        for (int i = 0; i < n && v.played < v.handed; ++i) {
            const uint32_t w = v.played % SDK_AUDIO_WAVES;
            const float s = (float)guest<int16_t>(v.wave[w] + 2 * (uint64_t)v.offset);
            for (int b = 0; b < r.param.mix_buffers; ++b) mix_of(r, b)[i] += s * v.volume[b];
            if (++v.offset == v.count[w]) {
                v.offset = 0;
                v.played++;
            }
        }
    }
    for (SdkDspSink& s : r.sink) {
        if (s.kind != SDK_SINK_CIRCULAR) continue;
        const uint64_t at = s.written;
        for (int i = 0; i < n; ++i) {
            int16_t* f = &guest<int16_t>(s.buffer + 2 * (uint64_t)s.channels * ((at + (uint64_t)i) % s.frames));
            for (int ch = 0; ch < s.channels; ++ch) f[ch] = sdk_audio_pcm(mix_of(r, s.inputs[ch])[i]);
        }
        __atomic_store_n(&s.written, at + (uint64_t)n, __ATOMIC_RELEASE);
    }
    r.periods++;
}

}  // namespace

// GetAudioRendererWorkBufferSize(const AudioRendererParameter&): bytes, 0 for a parameter it
// cannot open.
void f_audio_work_size(Cpu* c) {
    const SdkAudioParam p = param_at(c->x[0]);
    c->x[0] = param_ok(p) ? work_size(p) : 0;
}

// OpenAudioRenderer(AudioRendererHandle*, os::SystemEvent*, const AudioRendererParameter&, void*,
// size_t): only the CPU in manual mode.
void f_audio_open(Cpu* c) {
    const uint64_t handle = c->x[0], param = c->x[2], work = c->x[3], size = c->x[4];
    const SdkAudioParam p = param_at(param);
    if (!param_ok(p)) {
        c->x[0] = SDK_AUDIO_BAD_ARGUMENT;
        return;
    }
    if (p.device != 1 || p.mode != 1) {
        c->x[0] = SDK_AUDIO_UNSUPPORTED;
        return;
    }
    if (!work || size < work_size(p)) {
        c->x[0] = SDK_AUDIO_SMALL_BUFFER;
        return;
    }
    memset((void*)(uintptr_t)work, 0, work_size(p));
    SdkRenderer& r = guest<SdkRenderer>(work);
    r.param = p;
    r.open = 1;
    r.magic = SDK_RENDERER_MAGIC;
    guest<uint64_t>(handle) = work;
    guest<uint64_t>(handle + 8) = work ^ SDK_RENDERER_MAGIC;
    c->x[0] = 0;
}

// GetAudioRendererConfigWorkBufferSize(const AudioRendererParameter&).
void f_audio_config_size(Cpu* c) { c->x[0] = param_ok(param_at(c->x[0])) ? sizeof(SdkConfig) : 0; }

// InitializeAudioRendererConfig(AudioRendererConfig*, const AudioRendererParameter&, void*, size_t).
void f_audio_config_init(Cpu* c) {
    const uint64_t config = c->x[0], param = c->x[1], work = c->x[2], size = c->x[3];
    const SdkAudioParam p = param_at(param);
    if (!param_ok(p)) {
        c->x[0] = SDK_AUDIO_BAD_ARGUMENT;
        return;
    }
    if (!work || size < sizeof(SdkConfig)) {
        c->x[0] = SDK_AUDIO_SMALL_BUFFER;
        return;
    }
    SdkConfig& cfg = guest<SdkConfig>(work);
    memset(&cfg, 0, sizeof cfg);
    cfg.param = p;
    cfg.magic = SDK_CONFIG_MAGIC;
    guest<uint64_t>(config) = work;
    c->x[0] = 0;
}

// AddDeviceSink(AudioRendererConfig*, DeviceSinkType*, FinalMixType*, const int8_t*, int, const char*).
void f_audio_add_device_sink(Cpu* c) {
    SdkConfig* cfg = config_of(c->x[0]);
    const uint64_t sink = c->x[1], inputs = c->x[3];
    const int channels = (int32_t)c->x[4];
    const int i = cfg ? sink_index(*cfg) : -1;
    if (!cfg || !sink || !inputs_ok(*cfg, inputs, channels)) {
        c->x[0] = SDK_AUDIO_BAD_ARGUMENT;
        return;
    }
    if (i < 0) {
        c->x[0] = SDK_AUDIO_NO_ROOM;
        return;
    }
    SdkSink& s = cfg->sink[i];
    s = SdkSink{};
    s.kind = SDK_SINK_DEVICE;
    s.channels = channels;
    memcpy(s.inputs, (const void*)(uintptr_t)inputs, (size_t)channels);
    set_object(sink, cfg, (uint32_t)i, 3);
    c->x[0] = 0;
}

// SetDownMixParameter(DeviceSinkType*, const DeviceSinkType::DownMixParameter*).
void f_audio_set_downmix(Cpu* c) {
    uint32_t i = 0;
    SdkConfig* cfg = object_of(c->x[0], 3, &i);
    if (!cfg || !c->x[1] || cfg->sink[i].kind != SDK_SINK_DEVICE) {
        c->x[0] = SDK_AUDIO_BAD_ARGUMENT;
        return;
    }
    memcpy(cfg->sink[i].downmix, (const void*)(uintptr_t)c->x[1], sizeof cfg->sink[i].downmix);
    cfg->sink[i].downmix_set = 1;
    c->x[0] = 0;
}

// RequestUpdateAudioRenderer(AudioRendererHandle, const AudioRendererConfig*): the voices' and
// sinks' news to the renderer, what it played and rendered back.
void f_audio_update(Cpu* c) {
    SdkRenderer* r = renderer_of(c->x[0], c->x[1]);
    SdkConfig* cfg = config_of(c->x[2]);
    if (!r || !cfg) {
        c->x[0] = SDK_AUDIO_BAD_ARGUMENT;
        return;
    }
    if (!r->open) {
        c->x[0] = SDK_AUDIO_CLOSED;
        return;
    }
    lock(c, *r);
    for (uint32_t i = 0; i < SDK_AUDIO_VOICES; ++i) {
        SdkVoice& v = cfg->voice[i];
        SdkDspVoice& d = r->voice[i];
        if (v.fresh) {  // a voice slot taken anew starts from nothing on this side too
            d = SdkDspVoice{};
            v.fresh = 0;
        }
        d.used = v.used;
        d.state = v.state;
        memcpy(d.volume, v.volume, sizeof d.volume);
        for (; v.handed < v.appended; v.handed++, d.handed++) {
            const uint32_t w = v.handed % SDK_AUDIO_WAVES;
            d.wave[d.handed % SDK_AUDIO_WAVES] = v.wave[w];
            d.count[d.handed % SDK_AUDIO_WAVES] = v.count[w];
        }
        v.played = d.played;
    }
    for (uint32_t i = 0; i < SDK_AUDIO_SINKS; ++i) {
        SdkSink& s = cfg->sink[i];
        SdkDspSink& d = r->sink[i];
        if (s.kind != SDK_SINK_NONE && !s.handed) {
            d = SdkDspSink{};
            d.kind = s.kind;
            d.channels = s.channels;
            memcpy(d.inputs, s.inputs, sizeof d.inputs);
            d.buffer = s.buffer;
            d.frames = s.frames;
            s.handed = 1;
        }
        if (s.kind == SDK_SINK_CIRCULAR) s.rendered = __atomic_load_n(&d.written, __ATOMIC_ACQUIRE);
    }
    unlock(*r);
    c->x[0] = 0;
}

// ReadCircularBufferSink(CircularBufferSinkType*, void*, size_t, InterleavingFormat): whole frames
// rendered up to the last update, at most size bytes of them; the bytes copied. Frames the
// renderer wrote over before they were read are lost.
void f_audio_read_sink(Cpu* c) {
    uint32_t i = 0;
    SdkConfig* cfg = object_of(c->x[0], 3, &i);
    const uint64_t out = c->x[1], size = c->x[2];
    if (!cfg || cfg->sink[i].kind != SDK_SINK_CIRCULAR || c->x[3] != SDK_AUDIO_INTERLEAVED || !out) {
        c->x[0] = 0;
        return;
    }
    SdkSink& s = cfg->sink[i];
    const uint64_t frame = 2 * (uint64_t)s.channels;
    if (s.rendered - s.read > s.frames) s.read = s.rendered - s.frames;
    const uint64_t n = std::min(s.rendered - s.read, size / frame);
    for (uint64_t k = 0; k < n; ++k)
        memcpy((void*)(uintptr_t)(out + k * frame), (const void*)(uintptr_t)(s.buffer + frame * ((s.read + k) % s.frames)),
               frame);
    s.read += n;
    c->x[0] = n * frame;
}

// GetRequiredBufferSizeForCircularBufferSink(const AudioRendererParameter*, int channels, int
// frames, SampleFormat).
void f_audio_sink_size(Cpu* c) {
    const SdkAudioParam p = param_at(c->x[0]);
    const int channels = (int32_t)c->x[1], frames = (int32_t)c->x[2];
    c->x[0] = param_ok(p) && channels >= 1 && channels <= 8 && frames >= 1 && c->x[3] == SDK_AUDIO_PCM16
                  ? 2 * (uint64_t)channels * (uint64_t)frames * (uint64_t)p.samples
                  : 0;
}

// AcquireMemoryPool(AudioRendererConfig*, MemoryPoolType*, void*, size_t): true when the pool was
// taken (4 KiB aligned, a free slot).
void f_audio_acquire_pool(Cpu* c) {
    SdkConfig* cfg = config_of(c->x[0]);
    const uint64_t pool = c->x[1], at = c->x[2], size = c->x[3];
    c->x[0] = 0;
    if (!cfg || !pool || !at || !size || (at | size) % 4096) return;
    for (uint32_t i = 0; i < SDK_AUDIO_POOLS; ++i) {
        if (cfg->pool[i].used) continue;
        cfg->pool[i] = SdkPool{at, size, 1, 0};
        set_object(pool, cfg, i, 4);
        c->x[0] = 1;
        return;
    }
}

// RequestAttachMemoryPool(MemoryPoolType*): true when the pool is known.
void f_audio_attach_pool(Cpu* c) {
    uint32_t i = 0;
    SdkConfig* cfg = object_of(c->x[0], 4, &i);
    if (cfg) cfg->pool[i].attached = 1;
    c->x[0] = cfg ? 1 : 0;
}

// AddCircularBufferSink(AudioRendererConfig*, CircularBufferSinkType*, FinalMixType*, const
// int8_t*, int, void*, size_t, SampleFormat): the buffer must lie in an attached memory pool.
void f_audio_add_circular_sink(Cpu* c) {
    SdkConfig* cfg = config_of(c->x[0]);
    const uint64_t sink = c->x[1], inputs = c->x[3], buffer = c->x[5], size = c->x[6];
    const int channels = (int32_t)c->x[4];
    if (!cfg || !sink || !inputs_ok(*cfg, inputs, channels) || c->x[7] != SDK_AUDIO_PCM16 ||
        size < 2 * (uint64_t)channels * (uint64_t)cfg->param.samples) {
        c->x[0] = SDK_AUDIO_BAD_ARGUMENT;
        return;
    }
    bool pooled = false;
    for (const SdkPool& p : cfg->pool)
        pooled |= p.used && p.attached && buffer >= p.addr && buffer + size <= p.addr + p.size;
    if (!pooled) {
        c->x[0] = SDK_AUDIO_BAD_ARGUMENT;
        return;
    }
    const int i = sink_index(*cfg);
    if (i < 0) {
        c->x[0] = SDK_AUDIO_NO_ROOM;
        return;
    }
    SdkSink& s = cfg->sink[i];
    s = SdkSink{};
    s.kind = SDK_SINK_CIRCULAR;
    s.channels = channels;
    memcpy(s.inputs, (const void*)(uintptr_t)inputs, (size_t)channels);
    s.buffer = buffer;
    s.frames = size / (2 * (uint64_t)channels);
    set_object(sink, cfg, (uint32_t)i, 3);
    c->x[0] = 0;
}

// ExecuteAudioRendererRendering(AudioRendererHandle): one period. A renderer that was closed
// is a fault of its caller: the SDK aborts.
void f_audio_execute(Cpu* c) {
    SdkRenderer* r = renderer_of(c->x[0], c->x[1]);
    if (!r) {
        c->x[0] = SDK_AUDIO_BAD_ARGUMENT;
        return;
    }
    if (!__atomic_load_n(&r->open, __ATOMIC_ACQUIRE)) {
        static const char why[] = "sample sdk: ExecuteAudioRendererRendering of a closed renderer\n";
        c->x[0] = addr(why);
        c->x[1] = sizeof why - 1;
        svc(c, 0x27, AT + 0x20);  // OutputDebugString
        c->x[0] = 0;
        c->x[1] = addr(why);
        c->x[2] = sizeof why - 1;
        svc(c, 0x26, AT + 0x24);  // Break
        return;
    }
    lock(c, *r);
    if (r->started) render(*r);
    unlock(*r);
    c->x[0] = 0;
}

// CloseAudioRenderer(AudioRendererHandle).
void f_audio_close(Cpu* c) {
    SdkRenderer* r = renderer_of(c->x[0], c->x[1]);
    if (r) __atomic_store_n(&r->open, 0u, __ATOMIC_RELEASE);
    c->x[0] = r ? 0 : SDK_AUDIO_BAD_ARGUMENT;
}

// StartAudioRenderer(AudioRendererHandle): renderings render from now on.
void f_audio_start(Cpu* c) {
    SdkRenderer* r = renderer_of(c->x[0], c->x[1]);
    if (r) __atomic_store_n(&r->started, 1u, __ATOMIC_RELEASE);
    c->x[0] = r ? 0 : SDK_AUDIO_BAD_ARGUMENT;
}

// AcquireFinalMix(AudioRendererConfig*, FinalMixType*, int buffers): true when taken.
void f_audio_final_mix(Cpu* c) {
    SdkConfig* cfg = config_of(c->x[0]);
    const int n = (int32_t)c->x[2];
    if (!cfg || !c->x[1] || cfg->final_mix || n < 1 || n > cfg->param.mix_buffers) {
        c->x[0] = 0;
        return;
    }
    cfg->final_mix = (uint32_t)n;
    set_object(c->x[1], cfg, 0, 1);
    c->x[0] = 1;
}

// AcquireVoiceSlot(AudioRendererConfig*, VoiceType*, int rate, int channels, SampleFormat, int
// priority, const void*, size_t): mono 16-bit voices at the renderer's rate only.
void f_audio_voice_slot(Cpu* c) {
    SdkConfig* cfg = config_of(c->x[0]);
    c->x[0] = 0;
    if (!cfg || !c->x[1] || (int32_t)c->x[2] != cfg->param.rate || c->x[3] != 1 || c->x[4] != SDK_AUDIO_PCM16) return;
    for (uint32_t i = 0; i < SDK_AUDIO_VOICES && i < (uint32_t)cfg->param.voices; ++i) {
        if (cfg->voice[i].used) continue;
        cfg->voice[i] = SdkVoice{};
        cfg->voice[i].used = 1;
        cfg->voice[i].fresh = 1;
        cfg->voice[i].state = SDK_VOICE_STOP;
        set_object(c->x[1], cfg, i, 2);
        c->x[0] = 1;
        return;
    }
}

// SetVoiceDestination(AudioRendererConfig*, VoiceType*, FinalMixType*): the final mix is the one
// destination there is.
void f_audio_voice_destination(Cpu*) {}

// SetVoiceMixVolume(VoiceType*, FinalMixType*, float volume, int source, int destination).
void f_audio_voice_mix_volume(Cpu* c) {
    uint32_t i = 0;
    SdkConfig* cfg = object_of(c->x[0], 2, &i);
    const int dst = (int32_t)c->x[3];
    if (cfg && dst >= 0 && dst < (int)SDK_AUDIO_MIX) cfg->voice[i].volume[dst] = c->v[0].f[0];
}

// AppendWaveBuffer(VoiceType*, const WaveBuffer*): true when queued.
void f_audio_append_wave(Cpu* c) {
    uint32_t i = 0;
    SdkConfig* cfg = object_of(c->x[0], 2, &i);
    const uint64_t record = c->x[1];
    c->x[0] = 0;
    if (!cfg || !record) return;
    SdkVoice& v = cfg->voice[i];
    const SdkWaveBuffer& w = guest<SdkWaveBuffer>(record);
    if (v.appended - v.returned >= SDK_AUDIO_WAVES || w.start < 0 || w.end <= w.start ||
        (uint64_t)w.end * 2 > w.size || !w.buffer)
        return;
    const uint32_t at = v.appended % SDK_AUDIO_WAVES;
    v.record[at] = record;
    v.wave[at] = w.buffer + 2 * (uint64_t)w.start;
    v.count[at] = (uint32_t)(w.end - w.start);
    v.appended++;
    c->x[0] = 1;
}

// SetVoicePlayState(VoiceType*, VoiceType::PlayState).
void f_audio_play_state(Cpu* c) {
    uint32_t i = 0;
    SdkConfig* cfg = object_of(c->x[0], 2, &i);
    if (cfg && c->x[1] <= SDK_VOICE_PAUSE) cfg->voice[i].state = (uint32_t)c->x[1];
}

// GetReleasedWaveBuffer(VoiceType*): the oldest wave buffer played to its end by the last update
// and not given back yet, or null.
void f_audio_released_wave(Cpu* c) {
    uint32_t i = 0;
    SdkConfig* cfg = object_of(c->x[0], 2, &i);
    c->x[0] = 0;
    if (!cfg) return;
    SdkVoice& v = cfg->voice[i];
    if (v.returned < v.played) c->x[0] = v.record[v.returned++ % SDK_AUDIO_WAVES];
}

// nn::os::CreateThread(ThreadType*, void (*)(void*), void*, void* stack, size_t, int priority):
// a kernel thread at the SDK's thread entry, on the process's default core; x0 the result.
void f_os_create_thread(Cpu* c) {
    const uint64_t thread = c->x[0];
    SdkThread& t = guest<SdkThread>(thread);
    t.function = c->x[1];
    t.argument = c->x[2];
    c->x[1] = SAMPLE_SDK_BASE + SDK_AUDIO_OFFS[SA_THREAD_ENTRY];
    c->x[2] = thread;
    c->x[3] = c->x[3] + c->x[4];
    c->x[4] = 28 + (uint64_t)(int32_t)c->x[5];
    c->x[5] = (uint64_t)(int64_t)-2;
    if (svc(c, 0x08, AT + 0x30) != 0) return;
    t.handle = (uint32_t)c->x[1];
    t.state = 1;
    c->x[0] = 0;
}

// nn::os::SetThreadName(ThreadType*, const char*).
void f_os_set_thread_name(Cpu* c) { guest<SdkThread>(c->x[0]).name = c->x[1]; }

// nn::os::StartThread(ThreadType*).
void f_os_start_thread(Cpu* c) {
    SdkThread& t = guest<SdkThread>(c->x[0]);
    c->x[0] = t.handle;
    if (svc(c, 0x09, AT + 0x34) == 0) t.state = 2;
}

// The SDK's thread entry: x0 the ThreadType. The thread's function, then ExitThread.
void f_os_thread_entry(Cpu* c) {
    const SdkThread& t = guest<SdkThread>(c->x[0]);
    c->x[0] = t.argument;
    const uint64_t entry = SAMPLE_SDK_BASE + SDK_AUDIO_OFFS[SA_THREAD_ENTRY];
    c->x[30] = entry + 0x10;
    c->pc = t.function;
    rt_dispatch(c);
    svc(c, 0x0A, entry + 0x14);  // ExitThread
}

// aligned_alloc(alignment, size): the heap's next bytes at that alignment, or null when they are
// not there; nothing is ever given back.
void f_aligned_alloc(Cpu* c) {
    const uint64_t align = c->x[0], size = c->x[1];
    c->x[0] = 0;
    if (!align || (align & (align - 1)) || !size) return;
    uint64_t& next = guest<uint64_t>(SDK_HEAP_NEXT);
    uint64_t cur = __atomic_load_n(&next, __ATOMIC_RELAXED);
    for (;;) {
        const uint64_t from = cur ? cur : SDK_HEAP_BASE;
        const uint64_t at = (from + align - 1) & ~(align - 1);
        if (at < from || at + size < at || at + size > SDK_HEAP_END) return;
        if (__atomic_compare_exchange_n(&next, &cur, at + size, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            c->x[0] = at;
            return;
        }
    }
}

// nn::os::WaitThread(ThreadType*): until the thread has ended.
void f_os_wait_thread(Cpu* c) {
    const uint64_t thread = c->x[0];
    if (guest<SdkThread>(thread).state != 2) return;
    c->x[0] = 0;
    c->x[1] = thread + offsetof(SdkThread, handle);  // the one handle waited for
    c->x[2] = 1;
    c->x[3] = (uint64_t)(int64_t)-1;
    svc(c, 0x18, AT + 0x38);
}

// nn::os::DestroyThread(ThreadType*): closes the thread's handle.
void f_os_destroy_thread(Cpu* c) {
    SdkThread& t = guest<SdkThread>(c->x[0]);
    if (!t.state) return;
    c->x[0] = t.handle;
    svc(c, 0x16, AT + 0x3C);
    t.state = 0;
}

// free(void*): the heap gives nothing back.
void f_free(Cpu* c) { (void)c; }
