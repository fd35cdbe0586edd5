// The in-process renderer's overrides.
//
// Threads: the overrides run on the game's threads; each render thread is a guest thread of its
// own and calls the game's rendering through rt_call on its own Cpu. Of the locks below only
// `drain_lock` is held while guest code runs, and a thread waits for it with its core given up.
// - `slots_lock` guards the renderer slots; `slots_cond` tells a close that a render thread has
//   left its last rendering. A slot's `open` is also read atomically by its render thread.
//   `held_cond` wakes a render thread held for the game's update: an update's drain mark, a close
//   and a capture's taking over are each announced on it under `slots_lock`.
// - The capture's fields are atomics written by the device-sink override, `config` last (zeroed
//   first when a later configuration takes the capture over), and read with acquire loads by the
//   updates, which read `config` again afterwards and drain only when it did not move.
// - `drain_lock` lets one update at a time drain the capture: the reads' scratch block, the
//   conversion block, the channel levels and the output ring (whose one producer the drains
//   are) are its.
// - `capture.out` is made once under `out_lock` by the first open that succeeds and read with
//   acquire loads.
// - `param_lock` guards the bytes of `capture.param`, which any thread's configuration
//   overwrites (the capture hands the SDK a copy taken under it), and a capture's taking over,
//   so that two device sinks added at once never mix their fields; and the list of the
//   captures' rings (`rings`) with the renderers updated with each ring's configuration.
// - A ring is given back only after its capture was taken over and every renderer updated with
//   its configuration has closed (the game's close has returned: no rendering writes into it any
//   more), and after any drain that may still read its sink has left `drain_lock`.
// - The SDK's addresses are looked up once each and kept in relaxed atomics (every writer writes
//   the same value).
// - A renderer's `rendered` (its thread's renderings) and `drained` (how many of them its updates'
//   drains have read) only grow and are atomics; `drained_config` is the capture's configuration
//   its updates last drained. An update finds its renderer, and marks what it drained, under
//   `slots_lock`, and marks only the same start of the slot (`start`) that it found.
#include "audio/ov_audio_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_output.h"
#include "audio/audren.h"
#include "base/atomics.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "base/rt.h"

#define AUDIO_RENDER_SDK_SYM(id, sym) sym,
const char* const AUDIO_RENDER_SDK_SYMBOLS[SDK_FUNCTION_COUNT] = {AUDIO_RENDER_SDK(AUDIO_RENDER_SDK_SYM)};
#undef AUDIO_RENDER_SDK_SYM

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint32_t SAMPLE_PCM16 = 2;
constexpr uint32_t INTERLEAVED = 1;
constexpr uint64_t SDK_OBJECT = 256;  // a memory pool or sink object made here
constexpr uint64_t THREAD_OBJECT = 1024;
constexpr uint64_t THREAD_STACK = 65536;
constexpr int THREAD_PRIORITY = 9;
constexpr char THREAD_NAME[] = "KezAudioRender";
constexpr uint64_t LEVEL_FRAMES = 240000;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t addr_of(const void* p) { return (uint64_t)(uintptr_t)p; }

int32_t param_field(uint64_t param, uint32_t off) {
    int32_t v;
    memcpy(&v, (const void*)(uintptr_t)(param + off), 4);
    return v;
}

struct Renderer {
    uint64_t handle[2];  // the game's AudioRendererHandle, by value
    int32_t open;        // 1 while its render thread should run
    int32_t taken;       // from the thread's start to the close that frees the slot
    int32_t ended;       // the thread has left its last rendering
    uint32_t start;      // counts the slot's starts, so that an update marks the start it found
    int32_t held;        // 1 while the thread waits for the game to take its sound
    uint64_t rendered;        // renderings of its thread
    uint64_t drained;         // of those, how many the drains after its updates have read
    uint64_t drained_config;  // the capture's configuration its updates drained last
    uint64_t thread;          // its nn::os::ThreadType and stack, from the game's allocator
    uint64_t stack;
};

// The capture's ring is read only after the game's updates, however late they come: a render
// thread never renders more periods than the ring holds beyond the last drain, less these
// (a sink whose writer runs a period ahead, and the rendering about to be made).
constexpr uint64_t CAPTURE_SPARE = 2;

struct Capture {
    Mixer* out;
    uint64_t param;        // 64 bytes: the last copy given to InitializeAudioRendererConfig
    uint64_t config;
    uint64_t device_sink;
    uint64_t sink;
    uint64_t scratch;      // AUDIO_CAPTURE_FRAMES x 6 samples of 16 bits
    uint64_t scratch_bytes;
    int32_t channels;
    uint32_t downmix[4];   // the floats' bits
};

// A capture's ring with the SDK objects made for it. The renderers updated with its
// configuration write into it as they render, until they close, also after a later
// configuration took the capture over: a ring goes back once it was taken over and each of them
// has closed. A configuration no renderer was updated with keeps its ring (an update may still
// bring it), and so does one of more renderers than `users` holds.
constexpr int RING_USERS = 4;
struct Ring {
    Ring* next;
    uint64_t config;
    uint64_t buffer;  // from the game's allocator
    void* pool;       // guest kernel memory, SDK_OBJECT bytes
    void* sink;
    void* inputs;     // AUDIO_MAX_CHANNELS bytes
    uint64_t users[RING_USERS][2];  // handles of the open renderers updated with its configuration
    int nusers;
    bool used;     // some renderer was updated with its configuration
    bool crowded;  // more renderers than `users` holds: kept for good
    bool retired;  // a later configuration took the capture over
};

struct State {
    uint64_t sdk[SDK_FUNCTION_COUNT];
    PlatMutex slots_lock;
    PlatCond slots_cond;
    PlatCond held_cond;
    Renderer renderers[AUDIO_RENDERERS];
    PlatMutex out_lock;
    PlatMutex param_lock;  // capture.param's bytes; a capture's taking over
    Capture capture;
    Ring* rings;  // the captures' rings not given back, the capture's own among them
    PlatMutex drain_lock;
    float block[AUDIO_CAPTURE_FRAMES * AUDIO_MAX_CHANNELS];
    double level_sum[AUDIO_MAX_CHANNELS];
    double level_peak[AUDIO_MAX_CHANNELS];
    uint64_t level_frames;
    int32_t work_size_logged;
    uint64_t thread_name;  // the render threads' name in guest kernel memory
};
State S;

// The game's function, looked up on first use; a missing one ends the process.
uint64_t sdk(int which) {
    uint64_t a = __atomic_load_n(&S.sdk[which], __ATOMIC_RELAXED);
    if (a) return a;
    a = ldr_symbol(AUDIO_RENDER_SDK_SYMBOLS[which]);
    if (!a) rt_fatal("audio: the SDK does not define %s", AUDIO_RENDER_SDK_SYMBOLS[which]);
    __atomic_store_n(&S.sdk[which], a, __ATOMIC_RELAXED);
    return a;
}

uint32_t result_of(uint64_t x0) { return (uint32_t)x0; }

// The thread's parameter block: given back to the kernel region when the thread ends.
struct ParamBlock {
    void* block = nullptr;
    ~ParamBlock() {
        if (block) mem_kernel_free(block, PARAM_SIZE);
    }
};
thread_local ParamBlock t_param;

// The calling thread's 64-byte block of guest kernel memory.
uint8_t* thread_block() {
    if (!t_param.block) t_param.block = mem_kernel_alloc(PARAM_SIZE, 16);
    return (uint8_t*)t_param.block;
}

void log_param(const char* fn, uint64_t p) {
    const int32_t device = param_field(p, PARAM_DEVICE), mode = param_field(p, PARAM_MODE);
    rt_log("audio: %s: rate %d, %d samples/frame, %d mix buffers, %d submixes, %d voices, %d sinks, %d effects, %d perf "
           "frames, %d splitters; the game asks for device %d (%s), mode %d (%s)",
           fn, param_field(p, PARAM_RATE), param_field(p, PARAM_SAMPLES), param_field(p, PARAM_MIX_BUFFERS),
           param_field(p, PARAM_SUBMIXES), param_field(p, PARAM_VOICES), param_field(p, PARAM_SINKS),
           param_field(p, PARAM_EFFECTS), param_field(p, PARAM_PERF_FRAMES), param_field(p, PARAM_SPLITTERS), device,
           device ? "CPU" : "DSP", mode, mode ? "manual" : "auto");
}

Mixer* output() { return rt_load_acquire(&S.capture.out); }

// ---- render threads ----

void wait_ns(uint64_t ns) {
    int away = kern_core_away();
    plat_wait_ns(ns);
    kern_core_back(&away);
}

// A render thread: x0 its slot. Returns to the SDK's thread entry, which ends the thread.
void render_main(Cpu* c) {
    const int slot = (int)c->x[0];
    Renderer& r = S.renderers[slot];
    const uint64_t execute = sdk(SDK_EXECUTE);
    const uint64_t h0 = r.handle[0], h1 = r.handle[1];
    rt_log("audio: render thread started (a frame every 5 ms)");
    uint64_t next = kern_now_ns(), last = 0;
    bool told = false;
    while (rt_load_acquire(&r.open)) {
        const uint64_t now = kern_now_ns();
        Mixer* out = output();
        const AudioRenderStep s = audio_render_step(out ? audio_output_pace_ns(out, now) : -1, now, last, next);
        // The capture is read only after the game's updates: a game late with them (a stall, a
        // loaded machine) has its sound wait in the ring, never written over by later periods.
        const uint64_t config = rt_load_acquire(&r.drained_config), drained = rt_load_acquire(&r.drained);
        const uint64_t unread = rt_load_acquire(&r.rendered) - drained;
        if (s.render && config && config == rt_load_acquire(&S.capture.config) &&
            unread + CAPTURE_SPARE >= (uint64_t)AUDIO_CAPTURE_PERIODS) {
            if (!told)
                rt_log("audio: the game has not taken its last %llu periods: rendering waits for its next update",
                       (unsigned long long)unread);
            told = true;
            rt_store_release(&r.held, 1);
            // Asleep until the game's update drains (or the renderer closes, or another
            // configuration takes the capture over), however long that takes.
            int away = kern_core_away();
            plat_mutex_lock(&S.slots_lock);
            while (rt_load_acquire(&r.open) && rt_load_acquire(&r.drained) == drained &&
                   rt_load_acquire(&r.drained_config) == config && rt_load_acquire(&S.capture.config) == config)
                plat_cond_wait(&S.held_cond, &S.slots_lock);
            plat_mutex_unlock(&S.slots_lock);
            kern_core_back(&away);
            continue;
        }
        rt_store_release(&r.held, 0);
        if (!s.render) {
            wait_ns(s.wait_ns);
            continue;
        }
        last = s.last;
        next = s.next;
        rt_call(c, execute, 2, h0, h1);
        __atomic_add_fetch(&r.rendered, (uint64_t)1, __ATOMIC_ACQ_REL);
    }
    rt_store_release(&r.held, 0);
    plat_mutex_lock(&S.slots_lock);
    r.ended = 1;
    plat_cond_broadcast(&S.slots_cond);
    plat_mutex_unlock(&S.slots_lock);
}

// A guest address of the game's allocator, or a fatal stop.
uint64_t game_alloc(Cpu* c, uint64_t align, uint64_t size) {
    const uint64_t a = rt_call(c, sdk(SDK_ALIGNED_ALLOC), 2, align, size);
    if (!a) rt_fatal("audio: the game's allocator gave no memory for the render thread");
    return a;
}

void start_render_thread(Cpu* c, uint64_t handle_out) {
    int slot = -1;
    plat_mutex_lock(&S.slots_lock);
    for (int i = 0; i < AUDIO_RENDERERS && slot < 0; ++i)
        if (!S.renderers[i].taken) slot = i;
    if (slot < 0) {
        plat_mutex_unlock(&S.slots_lock);
        rt_fatal("audio: more than %d audio renderers", AUDIO_RENDERERS);
    }
    Renderer& r = S.renderers[slot];
    memcpy(r.handle, (const void*)(uintptr_t)handle_out, sizeof r.handle);
    r.taken = 1;
    r.ended = 0;
    r.start++;
    rt_store_release(&r.held, 0);
    rt_store_release(&r.rendered, (uint64_t)0);
    rt_store_release(&r.drained, (uint64_t)0);
    rt_store_release(&r.drained_config, (uint64_t)0);
    rt_store_release(&r.open, 1);
    plat_mutex_unlock(&S.slots_lock);

    const uint64_t thread = game_alloc(c, 64, THREAD_OBJECT);
    const uint64_t stack = game_alloc(c, 4096, THREAD_STACK);
    memset((void*)(uintptr_t)thread, 0, THREAD_OBJECT);
    plat_mutex_lock(&S.slots_lock);
    r.thread = thread;
    r.stack = stack;
    plat_mutex_unlock(&S.slots_lock);
    const uint64_t entry = hostfn_register("<audio render thread>", render_main);
    const uint32_t created =
        result_of(rt_call(c, sdk(SDK_CREATE_THREAD), 6, thread, entry, (uint64_t)slot, stack, THREAD_STACK,
                          (uint64_t)THREAD_PRIORITY));
    if (created) rt_fatal("audio: nn::os::CreateThread for the render thread failed (%#x)", created);
    uint64_t name = rt_load_acquire(&S.thread_name);
    if (!name) {
        // Two first threads may both make one: the loser's 15 bytes stay unused.
        name = addr_of(mem_kernel_alloc(sizeof THREAD_NAME, 1));
        memcpy((void*)(uintptr_t)name, THREAD_NAME, sizeof THREAD_NAME);
        rt_store_release(&S.thread_name, name);
    }
    rt_call(c, sdk(SDK_SET_THREAD_NAME), 2, thread, name);
    rt_call(c, sdk(SDK_START_THREAD), 1, thread);
}

// ---- the capture ----

// Unlinks the rings that no renderer can write into any more. Under param_lock.
Ring* take_done_rings() {
    Ring* done = nullptr;
    for (Ring** at = &S.rings; *at;) {
        Ring* r = *at;
        if (r->retired && r->used && !r->nusers && !r->crowded) {
            *at = r->next;
            r->next = done;
            done = r;
        } else {
            at = &r->next;
        }
    }
    return done;
}

// Gives unlinked rings back: the buffers to the game's allocator, the objects to the kernel
// region. A drain that took a ring's sink before its capture was taken over has left first.
void give_back(Cpu* c, Ring* done) {
    if (!done) return;
    {
        KernCoreAway away;
        plat_mutex_lock(&S.drain_lock);
        plat_mutex_unlock(&S.drain_lock);
    }
    while (done) {
        Ring* r = done;
        done = r->next;
        rt_call(c, sdk(SDK_FREE), 1, r->buffer);
        mem_kernel_free(r->pool, SDK_OBJECT);
        mem_kernel_free(r->sink, SDK_OBJECT);
        mem_kernel_free(r->inputs, AUDIO_MAX_CHANNELS);
        free(r);
    }
}

// Notes that a renderer is updated with a configuration: the configuration's ring is written
// by it from now on.
void note_ring_user(uint64_t config, uint64_t h0, uint64_t h1) {
    plat_mutex_lock(&S.param_lock);
    for (Ring* r = S.rings; r; r = r->next) {
        if (r->config != config) continue;
        r->used = true;
        bool known = false;
        for (int i = 0; i < r->nusers && !known; ++i) known = r->users[i][0] == h0 && r->users[i][1] == h1;
        if (known) continue;
        if (r->nusers == RING_USERS) {
            r->crowded = true;
            continue;
        }
        r->users[r->nusers][0] = h0;
        r->users[r->nusers][1] = h1;
        r->nusers++;
    }
    plat_mutex_unlock(&S.param_lock);
}

// A renderer closed (the game's close returned): it writes into no ring any more.
void drop_ring_user(Cpu* c, uint64_t h0, uint64_t h1) {
    plat_mutex_lock(&S.param_lock);
    for (Ring* r = S.rings; r; r = r->next)
        for (int i = 0; i < r->nusers; ++i)
            if (r->users[i][0] == h0 && r->users[i][1] == h1) {
                r->nusers--;
                memcpy(r->users[i], r->users[r->nusers], sizeof r->users[i]);
                break;
            }
    Ring* done = take_done_rings();
    plat_mutex_unlock(&S.param_lock);
    give_back(c, done);
}

void capture_start(Cpu* c, uint64_t config, uint64_t final_mix, uint64_t inputs, int channels) {
    // The last configuration's parameter, as it is now: another thread's configuration may
    // overwrite it meanwhile, so the SDK reads this thread's copy of it.
    uint64_t param = 0;
    plat_mutex_lock(&S.param_lock);
    if (S.capture.param) {
        uint8_t* mine = thread_block();
        memcpy(mine, (const void*)(uintptr_t)S.capture.param, PARAM_SIZE);
        param = addr_of(mine);
    }
    plat_mutex_unlock(&S.param_lock);
    if (channels < 1 || channels > AUDIO_MAX_CHANNELS || !param) {
        rt_log("audio: a device sink of %d channels cannot be captured", channels);
        return;
    }
    const int32_t samples = param_field(param, PARAM_SAMPLES);
    if (samples < 1 || samples > AUDIO_CAPTURE_FRAMES) {
        rt_log("audio: %d samples per frame cannot be captured", samples);
        return;
    }
    const uint64_t size =
        rt_call(c, sdk(SDK_SINK_SIZE), 4, param, (uint64_t)channels, (uint64_t)AUDIO_CAPTURE_PERIODS, (uint64_t)SAMPLE_PCM16);
    const uint64_t rounded = (size + 4095) & ~4095ull;
    const uint64_t buffer = size ? rt_call(c, sdk(SDK_ALIGNED_ALLOC), 2, (uint64_t)4096, rounded) : 0;
    if (!size || !buffer) {
        rt_log("audio: no memory for the capture ring (%llu bytes)", (unsigned long long)rounded);
        return;
    }
    memset((void*)(uintptr_t)buffer, 0, rounded);
    void* pool = mem_kernel_alloc(SDK_OBJECT, 16);
    if (!(rt_call(c, sdk(SDK_ACQUIRE_POOL), 4, config, addr_of(pool), buffer, rounded) & 1)) {
        rt_log("audio: the capture's memory pool was refused");
        mem_kernel_free(pool, SDK_OBJECT);
        rt_call(c, sdk(SDK_FREE), 1, buffer);
        return;
    }
    rt_call(c, sdk(SDK_ATTACH_POOL), 1, addr_of(pool));
    // The inputs in memory of its own: the game's array may live on its stack.
    int8_t* in = (int8_t*)mem_kernel_alloc(AUDIO_MAX_CHANNELS, 1);
    if (inputs) memcpy(in, (const void*)(uintptr_t)inputs, (size_t)channels);
    void* sink = mem_kernel_alloc(SDK_OBJECT, 16);
    const uint32_t added = result_of(rt_call(c, sdk(SDK_ADD_CIRCULAR_SINK), 8, config, addr_of(sink), final_mix,
                                             addr_of(in), (uint64_t)channels, buffer, size, (uint64_t)SAMPLE_PCM16));
    if (added) {
        rt_log("audio: AddCircularBufferSink failed (%#x): the game will be silent", added);
        mem_kernel_free(sink, SDK_OBJECT);
        mem_kernel_free(in, AUDIO_MAX_CHANNELS);
        return;
    }
    Ring* ring = (Ring*)calloc(1, sizeof(Ring));
    if (!ring) rt_fatal("audio: no memory for the capture ring's record");
    ring->config = config;
    ring->buffer = buffer;
    ring->pool = pool;
    ring->sink = sink;
    ring->inputs = in;
    // One taker at a time, so that the fields of two at once never mix.
    plat_mutex_lock(&S.param_lock);
    for (Ring* o = S.rings; o; o = o->next) o->retired = true;
    Ring* done = take_done_rings();
    ring->next = S.rings;
    S.rings = ring;
    if (!S.capture.scratch)
        rt_store_release(&S.capture.scratch,
                         addr_of(mem_kernel_alloc((uint64_t)AUDIO_CAPTURE_FRAMES * AUDIO_MAX_CHANNELS * 2, 16)));
    // An update of the configuration that had the capture sees it move and does not drain.
    rt_store_release(&S.capture.config, (uint64_t)0);
    rt_store_release(&S.capture.scratch_bytes,
                     (uint64_t)channels * (uint64_t)(AUDIO_CAPTURE_FRAMES - AUDIO_CAPTURE_FRAMES % samples) * 2);
    rt_store_release(&S.capture.channels, (int32_t)channels);
    rt_store_release(&S.capture.sink, addr_of(sink));
    rt_store_release(&S.capture.config, config);
    plat_mutex_unlock(&S.param_lock);
    plat_mutex_lock(&S.slots_lock);
    plat_cond_broadcast(&S.held_cond);
    plat_mutex_unlock(&S.slots_lock);
    rt_log("audio: the device sink's %d channels are captured through a ring of %llu bytes (%d frames)", channels,
           (unsigned long long)size, AUDIO_CAPTURE_PERIODS);
    give_back(c, done);
}

void channel_levels(const int16_t* s, int frames, int channels) {
    for (int f = 0; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch) {
            const double v = s[f * channels + ch];
            S.level_sum[ch] += v * v;
            S.level_peak[ch] = std::max(S.level_peak[ch], std::fabs(v));
        }
    S.level_frames += (uint64_t)frames;
    if (S.level_frames < LEVEL_FRAMES) return;
    static const char* const NAMES[AUDIO_MAX_CHANNELS] = {"FL", "FR", "C", "LFE", "RL", "RR"};
    char line[256];
    size_t n = 0;
    line[0] = 0;
    for (int ch = 0; ch < channels && n < sizeof line; ++ch) {
        const int w = snprintf(line + n, sizeof line - n, " %s rms %.4f peak %.4f;", channels == 6 ? NAMES[ch] : "ch",
                               std::sqrt(S.level_sum[ch] / (double)S.level_frames) / 32768.0, S.level_peak[ch] / 32768.0);
        if (w < 0) break;
        n += (size_t)w;
    }
    rt_log("audio: game mix per channel:%s", line);
    memset(S.level_sum, 0, sizeof S.level_sum);
    memset(S.level_peak, 0, sizeof S.level_peak);
    S.level_frames = 0;
}

// Everything the capture sink has produced, into the output; false when config no longer has it.
bool drain(Cpu* c, uint64_t config) {
    // Its holder runs guest code (the reads): a thread waiting its turn gives its core up.
    if (!plat_mutex_trylock(&S.drain_lock)) {
        KernCoreAway away;
        plat_mutex_lock(&S.drain_lock);
    }
    const uint64_t sink = rt_load_acquire(&S.capture.sink), scratch = rt_load_acquire(&S.capture.scratch);
    const uint64_t bytes = rt_load_acquire(&S.capture.scratch_bytes);
    const int channels = rt_load_acquire(&S.capture.channels);
    Mixer* out = output();
    if (rt_load_acquire(&S.capture.config) != config || !out || !scratch || channels < 1 ||
        channels > AUDIO_MAX_CHANNELS) {
        plat_mutex_unlock(&S.drain_lock);
        return false;
    }
    const uint64_t read = sdk(SDK_READ_SINK);
    const uint64_t frame_bytes = 2 * (uint64_t)channels;
    for (;;) {
        const uint64_t got = rt_call(c, read, 4, sink, scratch, bytes, (uint64_t)INTERLEAVED);
        // More than the block holds cannot have been copied into it: the SDK's answer is broken.
        if (got > bytes) {
            plat_mutex_unlock(&S.drain_lock);
            rt_fatal("audio: ReadCircularBufferSink copied %llu bytes of %llu asked", (unsigned long long)got,
                     (unsigned long long)bytes);
        }
        const int frames = (int)(got / frame_bytes);
        if (frames > 0) {
            const int16_t* in = (const int16_t*)(uintptr_t)scratch;
            if (rt_trace & RT_TRACE_AUDIO) channel_levels(in, frames, channels);
            float downmix[4];
            for (int i = 0; i < 4; ++i) {
                const uint32_t bits = __atomic_load_n(&S.capture.downmix[i], __ATOMIC_RELAXED);
                memcpy(&downmix[i], &bits, 4);
            }
            audio_render_convert(in, frames, channels, audio_output_channels(out), downmix, audio_output_volume(),
                                 S.block);
            audio_output_write(out, S.block, frames);
        }
        if (got != bytes) break;
    }
    plat_mutex_unlock(&S.drain_lock);
    return true;
}

// The slot of the running render thread of the renderer a handle names, or -1 (manual mode).
// Under slots_lock.
int slot_of(uint64_t h0, uint64_t h1) {
    for (int i = 0; i < AUDIO_RENDERERS; ++i) {
        const Renderer& r = S.renderers[i];
        if (r.taken && rt_load_acquire(&r.open) && r.handle[0] == h0 && r.handle[1] == h1) return i;
    }
    return -1;
}

// ---- overrides ----

// GetAudioRendererWorkBufferSize(const AudioRendererParameter&).
void ov_work_size(Cpu* c) {
    const uint64_t param = arg_x(c, 0);
    if (!__atomic_exchange_n(&S.work_size_logged, 1, __ATOMIC_RELAXED)) log_param("GetAudioRendererWorkBufferSize", param);
    ret_x(c, rt_call(c, sdk(SDK_WORK_SIZE), 1, audio_render_param_copy(param)));
}

// OpenAudioRenderer(AudioRendererHandle*, os::SystemEvent*, const AudioRendererParameter&, void*, size_t).
void ov_open(Cpu* c) {
    const uint64_t handle = arg_x(c, 0), event = arg_x(c, 1), param = arg_x(c, 2), work = arg_x(c, 3),
                   size = arg_x(c, 4);
    log_param("OpenAudioRenderer", param);
    const int32_t mode = param_field(param, PARAM_MODE), rate = param_field(param, PARAM_RATE),
                  samples = param_field(param, PARAM_SAMPLES);
    const uint64_t r = rt_call(c, sdk(SDK_OPEN), 5, handle, event, audio_render_param_copy(param), work, size);
    rt_log("audio: OpenAudioRenderer (in-process CPU renderer) -> %#llx", (unsigned long long)result_of(r));
    if (result_of(r) == 0 && !output()) {
        int away = kern_core_away();
        plat_mutex_lock(&S.out_lock);
        if (!S.capture.out) rt_store_release(&S.capture.out, audio_output_open(rate, samples));
        plat_mutex_unlock(&S.out_lock);
        kern_core_back(&away);
    }
    if (mode == 0 && result_of(r) == 0) start_render_thread(c, handle);
    ret_x(c, r);
}

// GetAudioRendererConfigWorkBufferSize(const AudioRendererParameter&).
void ov_config_size(Cpu* c) { ret_x(c, rt_call(c, sdk(SDK_CONFIG_SIZE), 1, audio_render_param_copy(arg_x(c, 0)))); }

// InitializeAudioRendererConfig(AudioRendererConfig*, const AudioRendererParameter&, void*, size_t).
void ov_config_init(Cpu* c) {
    const uint64_t config = arg_x(c, 0), work = arg_x(c, 2), size = arg_x(c, 3);
    const uint64_t copy = audio_render_param_copy(arg_x(c, 1));
    plat_mutex_lock(&S.param_lock);
    if (!S.capture.param) rt_store_release(&S.capture.param, addr_of(mem_kernel_alloc(PARAM_SIZE, 16)));
    memcpy((void*)(uintptr_t)S.capture.param, (const void*)(uintptr_t)copy, PARAM_SIZE);
    plat_mutex_unlock(&S.param_lock);
    ret_x(c, rt_call(c, sdk(SDK_CONFIG_INIT), 4, config, copy, work, size));
}

// AddDeviceSink(AudioRendererConfig*, DeviceSinkType*, FinalMixType*, const int8_t*, int, const char*).
void ov_add_device_sink(Cpu* c) {
    const uint64_t config = arg_x(c, 0), sink = arg_x(c, 1), final_mix = arg_x(c, 2), inputs = arg_x(c, 3),
                   name = arg_x(c, 5);
    const int channels = (int32_t)arg_x(c, 4);
    const uint32_t r = result_of(rt_call(c, sdk(SDK_ADD_DEVICE_SINK), 6, config, sink, final_mix, inputs,
                                         (uint64_t)(uint32_t)channels, name));
    int in[AUDIO_MAX_CHANNELS];
    for (int i = 0; i < AUDIO_MAX_CHANNELS; ++i) in[i] = inputs && i < channels ? guest<int8_t>(inputs + (uint64_t)i) : -1;
    rt_log("audio: AddDeviceSink '%s', %d channels (mix buffers %d %d %d %d %d %d) -> %#x",
           name ? (const char*)(uintptr_t)name : "", channels, in[0], in[1], in[2], in[3], in[4], in[5], r);
    if (r == 0 && rt_load_acquire(&S.capture.config) != config) {
        rt_store_release(&S.capture.device_sink, sink);
        capture_start(c, config, final_mix, inputs, channels);
    }
    ret_x(c, r);
}

// SetDownMixParameter(DeviceSinkType*, const DeviceSinkType::DownMixParameter*).
void ov_set_downmix(Cpu* c) {
    const uint64_t sink = arg_x(c, 0), param = arg_x(c, 1);
    if (param && sink == rt_load_acquire(&S.capture.device_sink)) {
        float d[4];
        memcpy(d, (const void*)(uintptr_t)param, sizeof d);
        for (int i = 0; i < 4; ++i) {
            uint32_t bits;
            memcpy(&bits, &d[i], 4);
            __atomic_store_n(&S.capture.downmix[i], bits, __ATOMIC_RELAXED);
        }
        rt_log("audio: the game's downmix: %.4f %.4f %.4f %.4f", d[0], d[1], d[2], d[3]);
    }
    rt_call(c, sdk(SDK_SET_DOWNMIX), 2, sink, param);
}

// RequestUpdateAudioRenderer(AudioRendererHandle, const AudioRendererConfig*).
void ov_update(Cpu* c) {
    const uint64_t h0 = arg_x(c, 0), h1 = arg_x(c, 1), config = arg_x(c, 2);
    const uint64_t update = sdk(SDK_UPDATE);
    sdk(SDK_READ_SINK);
    // The renderings made before the update are those its drain reads (a rendering under way may
    // be read too: counting it as unread only holds the thread back sooner).
    plat_mutex_lock(&S.slots_lock);
    const int slot = slot_of(h0, h1);
    const uint32_t start = slot < 0 ? 0 : S.renderers[slot].start;
    const uint64_t before = slot < 0 ? 0 : rt_load_acquire(&S.renderers[slot].rendered);
    plat_mutex_unlock(&S.slots_lock);
    // Before the update hands the renderer the configuration (and with it the ring's address).
    if (config) note_ring_user(config, h0, h1);
    const uint64_t r = rt_call(c, update, 3, h0, h1, config);
    if (result_of(r) == 0 && rt_load_acquire(&S.capture.sink) && config &&
        rt_load_acquire(&S.capture.config) == config && drain(c, config) && slot >= 0) {
        plat_mutex_lock(&S.slots_lock);
        Renderer& t = S.renderers[slot];
        if (slot_of(h0, h1) == slot && t.start == start) {
            // Two updates at once may finish in either order: the mark only moves forward.
            if (rt_load_acquire(&t.drained) < before) rt_store_release(&t.drained, before);
            rt_store_release(&t.drained_config, config);
            plat_cond_broadcast(&S.held_cond);
        }
        plat_mutex_unlock(&S.slots_lock);
    }
    ret_x(c, r);
}

// CloseAudioRenderer(AudioRendererHandle): the renderer's thread leaves its last rendering and
// ends before the game's close, and its slot is free again; after the close, the rings only it
// still wrote into go back.
void ov_close(Cpu* c) {
    const uint64_t h0 = arg_x(c, 0), h1 = arg_x(c, 1);
    uint64_t thread = 0, stack = 0;
    int away = kern_core_away();
    plat_mutex_lock(&S.slots_lock);
    for (Renderer& r : S.renderers) {
        if (!r.taken || !rt_load_acquire(&r.open) || r.handle[0] != h0 || r.handle[1] != h1) continue;
        rt_store_release(&r.open, 0);
        plat_cond_broadcast(&S.held_cond);
        while (!r.ended) plat_cond_wait(&S.slots_cond, &S.slots_lock);
        thread = r.thread;
        stack = r.stack;
        r.thread = r.stack = 0;
        r.taken = 0;
        break;
    }
    plat_mutex_unlock(&S.slots_lock);
    kern_core_back(&away);
    // The thread has left its last rendering: once it has ended, its object and stack go back.
    if (thread) {
        rt_call(c, sdk(SDK_WAIT_THREAD), 1, thread);
        rt_call(c, sdk(SDK_DESTROY_THREAD), 1, thread);
        rt_call(c, sdk(SDK_FREE), 1, stack);
        rt_call(c, sdk(SDK_FREE), 1, thread);
    }
    const uint64_t r = rt_call(c, sdk(SDK_CLOSE), 2, h0, h1);
    drop_ring_user(c, h0, h1);
    ret_x(c, r);
}

}  // namespace

uint64_t audio_render_param_copy(uint64_t game_param) {
    uint8_t* copy = thread_block();
    memcpy(copy, (const void*)(uintptr_t)game_param, PARAM_SIZE);
    int32_t sinks;
    memcpy(&sinks, copy + PARAM_SINKS, 4);
    sinks += 1;
    const int32_t one = 1;
    memcpy(copy + PARAM_SINKS, &sinks, 4);
    memcpy(copy + PARAM_DEVICE, &one, 4);
    memcpy(copy + PARAM_MODE, &one, 4);
    return addr_of(copy);
}

[[gnu::optimize("tree-vectorize")]] void audio_render_convert(const int16_t* in, int frames, int sink_channels,
                                                              int out_channels, const float downmix[4], float volume,
                                                              float* out) {
    const float scale = volume / 32768.0f;
    const auto clamp = [](float v) { return v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v; };
    if (out_channels == 2 && sink_channels >= 6) {
        // The game's factors as the service's mixer takes a volume: one that is not a number
        // would reach the device, the stream's encoder and the levels as one.
        const float d0 = audren_level(downmix[0]), d1 = audren_level(downmix[1]), d2 = audren_level(downmix[2]),
                    d3 = audren_level(downmix[3]);
        for (int f = 0; f < frames; ++f) {
            const int16_t* s = in + (size_t)f * sink_channels;
            const float shared = (float)s[2] * d1 + (float)s[3] * d2;
            out[2 * f] = clamp(((float)s[0] * d0 + shared + (float)s[4] * d3) * scale);
            out[2 * f + 1] = clamp(((float)s[1] * d0 + shared + (float)s[5] * d3) * scale);
        }
        return;
    }
    if (sink_channels == 2 && out_channels == 2) {
        for (int i = 0; i < 2 * frames; ++i) out[i] = clamp((float)in[i] * scale);
        return;
    }
    const int both = std::min(sink_channels, out_channels);
    for (int f = 0; f < frames; ++f) {
        const int16_t* s = in + (size_t)f * sink_channels;
        float* o = out + (size_t)f * out_channels;
        for (int ch = 0; ch < out_channels; ++ch) o[ch] = 0.0f;
        if (sink_channels == 1) {
            o[0] = clamp((float)s[0] * scale);
            if (out_channels > 1) o[1] = o[0];
        } else {
            for (int ch = 0; ch < both; ++ch) o[ch] = clamp((float)s[ch] * scale);
        }
    }
}

AudioRenderStep audio_render_step(int64_t pace, uint64_t now, uint64_t last, uint64_t next) {
    if (pace > 0) return {0, (uint64_t)pace, last, next};
    if (pace == 0) {
        // The device wants sound: at most one period every 4 ms, so that it is never flooded.
        if (last == 0 || now - last >= 4 * MS) return {1, 0, now, now + AUDIO_RENDER_PERIOD_NS};
        return {0, last + 4 * MS - now, last, next};
    }
    if (next > now) return {0, next - now, last, next};
    // On its own clock; more than 100 ms late (a stall) starts the clock again from now.
    return {1, 0, now, now - next > 100 * MS ? now : next + AUDIO_RENDER_PERIOD_NS};
}

AudioCaptureView audio_render_capture() {
    AudioCaptureView v{};
    v.out = output();
    v.config = rt_load_acquire(&S.capture.config);
    v.device_sink = rt_load_acquire(&S.capture.device_sink);
    v.sink = rt_load_acquire(&S.capture.sink);
    v.scratch_bytes = rt_load_acquire(&S.capture.scratch_bytes);
    v.channels = rt_load_acquire(&S.capture.channels);
    for (int i = 0; i < 4; ++i) {
        const uint32_t bits = __atomic_load_n(&S.capture.downmix[i], __ATOMIC_RELAXED);
        memcpy(&v.downmix[i], &bits, 4);
    }
    return v;
}

int audio_render_held() {
    int n = 0;
    for (const Renderer& r : S.renderers) n += rt_load_acquire(&r.held);
    return n;
}

int audio_render_threads() {
    int n = 0;
    plat_mutex_lock(&S.slots_lock);
    for (const Renderer& r : S.renderers) n += r.taken;
    plat_mutex_unlock(&S.slots_lock);
    return n;
}

RT_OVERRIDE("_ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE", ov_work_size);
RT_OVERRIDE("_ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_"
            "22AudioRendererParameterEPvm",
            ov_open);
RT_OVERRIDE("_ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE", ov_config_size);
RT_OVERRIDE("_ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm",
            ov_config_init);
RT_OVERRIDE("_ZN2nn5audio13AddDeviceSinkEPNS0_19AudioRendererConfigEPNS0_14DeviceSinkTypeEPNS0_12FinalMixTypeEPKaiPKc",
            ov_add_device_sink);
RT_OVERRIDE("_ZN2nn5audio19SetDownMixParameterEPNS0_14DeviceSinkTypeEPKNS1_16DownMixParameterE", ov_set_downmix);
RT_OVERRIDE("_ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE",
            ov_update);
RT_OVERRIDE("_ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE", ov_close);
