// A stand-in for the game's SDK under the in-process renderer's overrides, for programs that run
// them without a guest (the ThreadSanitizer tests, the bench). The program links with
//   -Wl,--wrap=_Z10ldr_symbolPKc -Wl,--wrap=_Z12rt_call_argsP3CpumiPKmi
//   -Wl,--wrap=_Z16mem_kernel_allocmm -Wl,--wrap=_Z15mem_kernel_freePvm
//   -Wl,--wrap=_Z15hostfn_registerPKcPFvP3CpuE
// and these answer: the SDK's symbols at made-up addresses, its functions on host memory, blocks
// of "kernel memory" from the host heap, and each registered host function at an address of its
// own, which the fake nn::os::StartThread runs on a host thread with its argument in x0.
//
// The fake renderer keeps its renderers and sinks under one lock, as an SDK would: a rendering
// adds a period to every circular-buffer sink of the renderer's configuration, an update makes
// what was rendered readable, and a read copies whole frames of a fixed pattern. A sink's ring
// holds the frames its size gives; renderings beyond them write over frames not read yet, which
// the sink counts. Renderings of
// a closed renderer are counted, and so are renderings into a sink whose ring went back to the
// game's heap or whose object went back to the kernel region: the configuration still holds it
// until it is initialised again. Hooks at a read's and an update's start let a test hold a thread
// there.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/cpu.h"
#include "audio/ov_audio_render.h"

namespace fake_sdk {

inline constexpr uint64_t SDK_AT = 0x10000;     // function i at SDK_AT + 16 i
inline constexpr uint64_t HOST_AT = 0x20000;    // registered host function i at HOST_AT + 16 i
inline constexpr uint64_t MAGIC = 0x46414b45;
inline constexpr uint32_t UNSUPPORTED = (41u << 9) | 153;

struct Renderer {
    std::atomic<int> open{0};
    std::atomic<uint64_t> renders{0};
    std::atomic<uint64_t> after_close{0};
    uint64_t config = 0;  // the configuration its updates name
    int samples = 0;
};

struct Sink {
    uint64_t object = 0;  // the sink object's address
    uint64_t config = 0;
    uint64_t buffer = 0;  // its ring
    bool object_freed = false;
    int channels = 0;
    uint64_t rendered = 0, readable = 0, read = 0;
    uint64_t frames = 0;       // what its ring holds
    uint64_t overwritten = 0;  // the most frames written over before they were read
};

struct State {
    std::mutex lock;
    Renderer renderers[16];
    int nrenderers = 0;
    std::vector<Sink> sinks;
    GuestFn host[16] = {};
    int nhost = 0;
    std::mutex threads_lock;
    std::vector<std::thread> threads;
    // Called at the start of each read and each update (tests that force an order; set while no
    // thread runs the overrides).
    std::function<void(uint64_t sink)> read_hook;
    std::function<void(uint64_t config)> update_hook;
    // Bytes a read claims beyond what it copied (a broken SDK).
    uint64_t read_claims_more = 0;
    // AcquireMemoryPool refuses (set while no thread runs the overrides).
    bool refuse_pool = false;
    // The game's heap: blocks aligned_alloc gave and free has not taken back; thread objects
    // waited for and destroyed.
    std::atomic<int64_t> heap_blocks{0};
    std::atomic<int> waited{0}, destroyed{0};
    // Blocks of the kernel region not given back; the heap's blocks by address; renderings into
    // a sink whose ring was given back.
    std::atomic<int64_t> kernel_blocks{0};
    std::mutex heap_lock;
    std::set<uint64_t> heap_live;
    std::atomic<uint64_t> freed_writes{0};
};
inline State S;

inline Renderer* renderer_of(uint64_t h0, uint64_t h1) {
    if (h1 != MAGIC || h0 == 0 || h0 > 16) return nullptr;
    return &S.renderers[h0 - 1];
}

// Adds n frames to every circular sink of a configuration, as n / samples renderings would.
inline void render_into(uint64_t config, uint64_t frames) {
    std::lock_guard<std::mutex> hold(S.lock);
    for (Sink& s : S.sinks) {
        if (s.config != config) continue;
        {
            std::lock_guard<std::mutex> heap(S.heap_lock);
            if (s.object_freed || !S.heap_live.count(s.buffer)) S.freed_writes++;
        }
        s.rendered += frames;
        if (s.rendered - s.read > s.frames) s.overwritten = std::max(s.overwritten, s.rendered - s.read - s.frames);
    }
}

// Joins every thread the fake StartThread started (each ends when its host function returns).
inline void join_threads() {
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> hold(S.threads_lock);
        ts.swap(S.threads);
    }
    for (std::thread& t : ts) t.join();
}

// What a read copies: 1,920 frames of six channels.
inline const int16_t* pattern() {
    static const std::vector<int16_t> p = [] {
        std::vector<int16_t> v(1920 * 6);
        for (size_t k = 0; k < v.size(); ++k) v[k] = (int16_t)((k * 37) & 0x3fff);
        return v;
    }();
    return p.data();
}

inline int32_t field(uint64_t param, uint32_t off) {
    int32_t v;
    memcpy(&v, (const void*)(uintptr_t)(param + off), 4);
    return v;
}

inline uint64_t call(Cpu* cpu, int fn, const uint64_t* a) {
    switch (fn) {
    case SDK_WORK_SIZE:
    case SDK_CONFIG_SIZE: return 4096;
    case SDK_OPEN: {
        if (field(a[2], PARAM_DEVICE) != 1 || field(a[2], PARAM_MODE) != 1) return UNSUPPORTED;
        std::lock_guard<std::mutex> hold(S.lock);
        // Past the table, a closed renderer's entry serves again.
        int i = S.nrenderers < 16 ? S.nrenderers++ : -1;
        for (int k = 0; k < 16 && i < 0; ++k)
            if (!S.renderers[k].open) i = k;
        if (i < 0) return UNSUPPORTED;
        S.renderers[i].renders = 0;
        S.renderers[i].after_close = 0;
        S.renderers[i].config = 0;
        S.renderers[i].samples = field(a[2], PARAM_SAMPLES);
        S.renderers[i].open = 1;
        const uint64_t h[2] = {(uint64_t)i + 1, MAGIC};
        memcpy((void*)(uintptr_t)a[0], h, sizeof h);
        return 0;
    }
    case SDK_CONFIG_INIT: {
        // A configuration starts without sinks.
        std::lock_guard<std::mutex> hold(S.lock);
        S.sinks.erase(std::remove_if(S.sinks.begin(), S.sinks.end(), [&](const Sink& k) { return k.config == a[0]; }),
                      S.sinks.end());
        return 0;
    }
    case SDK_ADD_DEVICE_SINK:
    case SDK_SET_DOWNMIX: return 0;
    case SDK_UPDATE: {
        if (S.update_hook) S.update_hook(a[2]);
        std::lock_guard<std::mutex> hold(S.lock);
        if (Renderer* r = renderer_of(a[0], a[1])) r->config = a[2];
        for (Sink& s : S.sinks)
            if (s.config == a[2]) s.readable = s.rendered;
        return 0;
    }
    case SDK_READ_SINK: {
        if (S.read_hook) S.read_hook(a[0]);
        std::lock_guard<std::mutex> hold(S.lock);
        for (Sink& s : S.sinks) {
            if (s.object != a[0]) continue;
            const uint64_t frame = 2 * (uint64_t)s.channels;
            const uint64_t n = std::min(s.readable - s.read, a[2] / frame);
            // A copy out of the ring, as the SDK's read is.
            memcpy((void*)(uintptr_t)a[1], pattern(), n * frame);
            s.read += n;
            return n * frame + S.read_claims_more;
        }
        return 0;
    }
    case SDK_SINK_SIZE: return 2 * a[1] * a[2] * (uint64_t)field(a[0], PARAM_SAMPLES);
    case SDK_ACQUIRE_POOL: return S.refuse_pool ? 0 : 1;
    case SDK_ATTACH_POOL: return 1;
    case SDK_ADD_CIRCULAR_SINK: {
        std::lock_guard<std::mutex> hold(S.lock);
        Sink s;
        s.object = a[1];
        s.config = a[0];
        s.buffer = a[5];
        s.channels = (int)a[4];
        s.frames = a[6] / (2 * a[4]);
        S.sinks.push_back(s);
        return 0;
    }
    case SDK_EXECUTE: {
        Renderer* r = renderer_of(a[0], a[1]);
        if (!r) return 1;
        if (!r->open) {
            r->after_close++;
            return 0;
        }
        r->renders++;
        uint64_t config;
        {
            std::lock_guard<std::mutex> hold(S.lock);
            config = r->config;
        }
        if (config) render_into(config, (uint64_t)r->samples);
        return 0;
    }
    case SDK_CREATE_THREAD: {
        uint64_t* t = (uint64_t*)(uintptr_t)a[0];
        t[0] = a[1];  // entry
        t[1] = a[2];  // argument
        return 0;
    }
    case SDK_SET_THREAD_NAME: {
        uint64_t* t = (uint64_t*)(uintptr_t)a[0];
        t[2] = a[1];
        return 0;
    }
    case SDK_START_THREAD: {
        const uint64_t* t = (const uint64_t*)(uintptr_t)a[0];
        const GuestFn fn = S.host[(t[0] - HOST_AT) / 16];
        const uint64_t arg = t[1];
        std::lock_guard<std::mutex> hold(S.threads_lock);
        S.threads.emplace_back([fn, arg] {
            Cpu c{};
            c.x[0] = arg;
            fn(&c);
        });
        return 0;
    }
    case SDK_ALIGNED_ALLOC: {
        const uint64_t size = (a[1] + a[0] - 1) / a[0] * a[0];
        void* p = ::aligned_alloc(a[0], size);
        if (p) {
            S.heap_blocks++;
            std::lock_guard<std::mutex> hold(S.heap_lock);
            S.heap_live.insert((uint64_t)(uintptr_t)p);
        }
        return (uint64_t)(uintptr_t)p;
    }
    case SDK_FREE:
        if (a[0]) {
            S.heap_blocks--;
            std::lock_guard<std::mutex> hold(S.heap_lock);
            if (!S.heap_live.erase(a[0])) abort();  // given back twice, or never given
        }
        free((void*)(uintptr_t)a[0]);
        return 0;
    case SDK_WAIT_THREAD: S.waited++; return 0;
    case SDK_DESTROY_THREAD: S.destroyed++; return 0;
    case SDK_CLOSE: {
        Renderer* r = renderer_of(a[0], a[1]);
        if (r) r->open = 0;
        return r ? 0 : 1;
    }
    default: break;
    }
    (void)cpu;
    abort();
}

}  // namespace fake_sdk

extern "C" uint64_t __real__Z10ldr_symbolPKc(const char* name);
extern "C" uint64_t __wrap__Z10ldr_symbolPKc(const char* name) {
    for (int i = 0; i < SDK_FUNCTION_COUNT; ++i)
        if (strcmp(name, AUDIO_RENDER_SDK_SYMBOLS[i]) == 0) return fake_sdk::SDK_AT + 16 * (uint64_t)i;
    return __real__Z10ldr_symbolPKc(name);
}

// Every guest call the program makes is the overrides' call of an SDK function.
extern "C" uint64_t __wrap__Z12rt_call_argsP3CpumiPKmi(Cpu* cpu, uint64_t target, int, const uint64_t* args, int) {
    const uint64_t r = fake_sdk::call(cpu, (int)((target - fake_sdk::SDK_AT) / 16), args);
    cpu->x[0] = r;
    return r;
}

extern "C" void* __wrap__Z16mem_kernel_allocmm(uint64_t size, uint64_t align) {
    align = align < 16 ? 16 : align;
    void* p = ::aligned_alloc(align, (size + align - 1) / align * align);
    memset(p, 0, size);
    fake_sdk::S.kernel_blocks++;
    return p;
}

extern "C" void __wrap__Z15mem_kernel_freePvm(void* block, uint64_t) {
    if (!block) return;
    {
        // Its address may serve a later sink: reads no longer find this one.
        std::lock_guard<std::mutex> hold(fake_sdk::S.lock);
        for (fake_sdk::Sink& k : fake_sdk::S.sinks)
            if (k.object == (uint64_t)(uintptr_t)block) {
                k.object = 0;
                k.object_freed = true;
            }
    }
    fake_sdk::S.kernel_blocks--;
    free(block);
}

// Only the render thread's entry: the program's global constructors register their own.
extern "C" uint64_t __real__Z15hostfn_registerPKcPFvP3CpuE(const char* name, GuestFn fn);
extern "C" uint64_t __wrap__Z15hostfn_registerPKcPFvP3CpuE(const char* name, GuestFn fn) {
    if (strcmp(name, "<audio render thread>") != 0) return __real__Z15hostfn_registerPKcPFvP3CpuE(name, fn);
    std::lock_guard<std::mutex> hold(fake_sdk::S.lock);
    for (int i = 0; i < fake_sdk::S.nhost; ++i)
        if (fake_sdk::S.host[i] == fn) return fake_sdk::HOST_AT + 16 * (uint64_t)i;
    fake_sdk::S.host[fake_sdk::S.nhost] = fn;
    return fake_sdk::HOST_AT + 16 * (uint64_t)fake_sdk::S.nhost++;
}
