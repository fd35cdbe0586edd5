// Test harness of the NVN front end: calls a procedure by name the way the game does (through its
// address in the host-function window and the guest dispatch), with integer arguments in x0..x7
// and float arguments in the low 32 bits of v0..v7, on objects in host heap memory (guest
// addresses are host addresses), with a spy back end in place of a GPU. Reserves no guest memory:
// the window is sealed over one fake module whose code is never run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/hostfn.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_cmd.h"
#include "platform/platform.h"

namespace nvnh {

// What the spy back end saw: each operation's name in call order, and the answers it gives.
struct Spy {
    PlatMutex lock;
    std::vector<std::string> calls;
    int pool_init_answer = 1;
    int map_virtual_answer = 1;
    uint64_t fence = 0;
    // Arguments of the latest calls that tests look at.
    uint64_t last_addr = 0, last_size = 0;
    int last_id = -1;
    const void* last_obj = nullptr;
    const view_t* last_view = nullptr;
    int last_n = 0;
};
inline Spy spy;

// Death tests start a fresh child running only the test, rather than a fork of a process that
// may hold threads and locks; a file registers it as a global test environment.
struct FreshChildren : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One command buffer in storage of the game's size, initialised and finalised with it, and the
// register record its procedures are called with (x0 the buffer, then the arguments).
struct CmdBuf {
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    Cpu cpu{};
    cmd_t* o() { return (cmd_t*)storage; }
    uint64_t call(GuestFn f, std::initializer_list<uint64_t> args = {}) {
        cpu.x[0] = (uint64_t)(uintptr_t)storage;
        int i = 1;
        for (uint64_t a : args) cpu.x[i++] = a;
        f(&cpu);
        return cpu.x[0];
    }
    CmdBuf() { call(nvnp_nvnCommandBufferInitialize, {0x1234}); }
    ~CmdBuf() { call(nvnp_nvnCommandBufferFinalize); }
};

// Notes one operation and, with `more`, the arguments tests look at, all under the spy's lock so
// that spies of several threads stay consistent.
inline void spy_note(const char* what, const void* obj = nullptr) {
    plat_mutex_lock(&spy.lock);
    spy.calls.push_back(what);
    spy.last_obj = obj;
    plat_mutex_unlock(&spy.lock);
}
template <class F>
inline void spy_note(const char* what, const void* obj, F&& more) {
    plat_mutex_lock(&spy.lock);
    spy.calls.push_back(what);
    spy.last_obj = obj;
    more();
    plat_mutex_unlock(&spy.lock);
}
inline std::vector<std::string> spy_calls() {
    plat_mutex_lock(&spy.lock);
    std::vector<std::string> out = spy.calls;
    plat_mutex_unlock(&spy.lock);
    return out;
}
inline void spy_reset() {
    plat_mutex_lock(&spy.lock);
    spy.calls.clear();
    spy.last_addr = spy.last_size = 0;
    spy.last_id = -1;
    spy.last_obj = nullptr;
    spy.last_view = nullptr;
    spy.last_n = 0;
    plat_mutex_unlock(&spy.lock);
}

inline const GfxBackend spy_backend = {
    "spy",
    [](pool_t* p) {
        spy_note("pool_init", p);
        return __atomic_load_n(&spy.pool_init_answer, __ATOMIC_RELAXED);
    },
    [](pool_t* p) { spy_note("pool_fini", p); },
    [](pool_t* v, int n, const void*) {
        spy_note("pool_map_virtual", v, [&] { spy.last_n = n; });
        return __atomic_load_n(&spy.map_virtual_answer, __ATOMIC_RELAXED);
    },
    [](int id, const tex_t* t, const view_t* v) {
        spy_note("texture_register", t, [&] {
            spy.last_id = id;
            spy.last_view = v;
        });
    },
    [](int id, const samp_par* s) { spy_note("sampler_register", s, [&] { spy.last_id = id; }); },
    [](const tex_t* t) { spy_note("texture_release", t); },
    [](const prog_t* p) { spy_note("program_release", p); },
    [](const uint64_t* h, int n) {
        spy_note("submit", h, [&] { spy.last_n = n; });
        return __atomic_add_fetch(&spy.fence, 1, __ATOMIC_ACQ_REL);
    },
    [](uint64_t value, uint64_t) {
        spy_note("fence_wait");
        return (int)(__atomic_load_n(&spy.fence, __ATOMIC_ACQUIRE) >= value);
    },
    [] {
        spy_note("fence_done");
        return __atomic_load_n(&spy.fence, __ATOMIC_ACQUIRE);
    },
    [](const tex_t* t, const int*, uint64_t) { spy_note("present", t); },
    [] { spy_note("finish"); },
    [](const tex_t* t, const view_t*, const NVNcopyRegion*, uint8_t*, uint64_t, uint64_t) { spy_note("read_texels", t); },
    [](const tex_t* t, const view_t*, const NVNcopyRegion*, const uint8_t*, uint64_t, uint64_t) {
        spy_note("write_texels", t);
    },
    [](uint64_t addr, uint64_t size) {
        spy_note("guest_written", nullptr, [&] {
            spy.last_addr = addr;
            spy.last_size = size;
        });
    },
    [](uint64_t addr, uint64_t size) {
        spy_note("guest_read", nullptr, [&] {
            spy.last_addr = addr;
            spy.last_size = size;
        });
    },
    [](uint64_t fence) { spy_note("cpu_synced", nullptr, [&] { spy.last_addr = fence; }); },
    nullptr,
    nullptr,
    nullptr,
};

// The fake module the window is sealed over: dispatch only compares addresses with it.
inline constexpr uint64_t FAKE_MODULE = 0x100000000ull;
inline void fake_function(Cpu*) {}
inline const uint64_t fake_addrs[] = {FAKE_MODULE + 0x100};
inline const GuestFn fake_fns[] = {fake_function};
inline const RtModule fake_module = {"main", FAKE_MODULE, 0x1000, fake_addrs, fake_fns, 1};

// Seals the window once per process (the procedures are registered by the start-up constructor)
// and puts the spy back end in place.
inline void setup() {
    nvn_procs_register();
    if (!hostfn_sealed()) hostfn_seal_modules(&fake_module, 1);
    gfx_backend_use(&spy_backend);
}

struct alignas(64) CpuBox {
    Cpu c;
};

// Calls the named procedure with x0..x(n-1) = xs and v0..v(m-1) = floats; returns the Cpu after
// the call (x[0] and v[0] hold the results). An unknown name fails the test. Leaves the back end
// as it is, for tests that put their own in place.
inline Cpu call_as_is(const char* name, std::initializer_list<uint64_t> xs, std::initializer_list<float> fs = {}) {
    const uint64_t addr = nvn_proc_address(name);
    EXPECT_NE(addr, 0u) << name;
    CpuBox box{};
    int i = 0;
    for (float f : fs) memcpy(&box.c.v[i++].s[0], &f, sizeof f);
    uint64_t args[8] = {};
    int n = 0;
    for (uint64_t x : xs) args[n++] = x;
    if (addr) rt_call_args(&box.c, addr, n, args, n);
    return box.c;
}
// The same with the window sealed and the spy back end in place first.
inline Cpu call(const char* name, std::initializer_list<uint64_t> xs, std::initializer_list<float> fs = {}) {
    setup();
    return call_as_is(name, xs, fs);
}
// The integer result.
inline uint64_t callx(const char* name, std::initializer_list<uint64_t> xs, std::initializer_list<float> fs = {}) {
    return call(name, xs, fs).x[0];
}
// The float result.
inline float calls(const char* name, std::initializer_list<uint64_t> xs, std::initializer_list<float> fs = {}) {
    return call(name, xs, fs).v[0].f[0];
}

// Zeroed host-heap storage for a game object, freed with the holder.
struct Obj {
    std::vector<uint64_t> bytes;
    explicit Obj(size_t n) : bytes((n + 7) / 8) {}
    uint64_t addr() { return (uint64_t)(uintptr_t)bytes.data(); }
    template <class T>
    T* as() { return (T*)bytes.data(); }
};

// Log lines without their "[host] " prefix.
inline std::string log_lines(const std::string& err) {
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t nl = err.find('\n', at);
        if (nl == std::string::npos) nl = err.size();
        std::string l = err.substr(at, nl - at);
        if (l.rfind("[host] ", 0) == 0) l = l.substr(7);
        out += l + "\n";
        at = nl + 1;
    }
    return out;
}

// A guest address of a host object.
template <class T>
inline uint64_t ga(T* p) { return (uint64_t)(uintptr_t)p; }

}  // namespace nvnh
