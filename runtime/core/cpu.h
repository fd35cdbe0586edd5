// The guest register record shared with the game library. Both sides are built separately, so
// every field keeps its width and byte offset; the asserts below hold the layout in place.
// Included by the game library's translated code too: standard headers only.
#pragma once

#include <cstddef>
#include <cstdint>

struct RtThread;  // the kernel's record of a guest thread; its first 32-bit field is the preemption request

// One 128-bit vector register, viewed at the lane widths translated code uses.
union CpuV128 {
    uint8_t b[16];
    uint16_t h[8];
    uint32_t s[4];
    uint64_t d[2];
    float f[4];
    double g[2];
};
static_assert(sizeof(CpuV128) == 16);

// The state of one guest thread or fiber. Made zeroed, with excl_addr all ones.
struct alignas(64) Cpu {
    uint64_t x[32];        // x0..x30; x[31] reserved
    uint64_t sp;
    uint64_t pc;           // branch target when translated code calls rt_dispatch
    uint64_t nzcv;
    uint64_t tpidr;        // user thread pointer (thread-local storage)
    uint64_t tpidrro;      // read-only thread pointer (the thread's local region)
    uint64_t excl_addr;    // exclusive monitor: reserved address, all ones when none
    uint64_t excl_val;     // exclusive monitor: value of the exclusive load
    RtThread* thread;      // kernel thread running this record, null when none
    uint64_t fpcr;
    uint64_t fpsr;
    uint64_t excl_val_hi;  // exclusive monitor: high half of a 128-bit pair
    uint8_t reserved[168];
    CpuV128 v[32];
};

// No reservation in the exclusive monitor.
inline constexpr uint64_t CPU_NO_EXCL = ~0ull;
// FPCR bit 24: flush denormals to zero.
inline constexpr uint64_t CPU_FPCR_FZ = 1ull << 24;

static_assert(sizeof(Cpu) == 1024);
static_assert(alignof(Cpu) == 64);
static_assert(offsetof(Cpu, x) == 0);
static_assert(offsetof(Cpu, sp) == 256);
static_assert(offsetof(Cpu, pc) == 264);
static_assert(offsetof(Cpu, nzcv) == 272);
static_assert(offsetof(Cpu, tpidr) == 280);
static_assert(offsetof(Cpu, tpidrro) == 288);
static_assert(offsetof(Cpu, excl_addr) == 296);
static_assert(offsetof(Cpu, excl_val) == 304);
static_assert(offsetof(Cpu, thread) == 312);
static_assert(offsetof(Cpu, fpcr) == 320);
static_assert(offsetof(Cpu, fpsr) == 328);
static_assert(offsetof(Cpu, excl_val_hi) == 336);
static_assert(offsetof(Cpu, reserved) == 344);
static_assert(offsetof(Cpu, v) == 512);

// A translated function or host entry point: arguments and results travel in the record.
typedef void (*GuestFn)(Cpu* cpu);
