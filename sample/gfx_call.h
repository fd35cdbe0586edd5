// What the sample game's graphics scenarios share: guest memory access, a blr through the
// dispatch, and the memory-pool flags they use.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "sample_game.h"
#include "translated.h"

namespace gfx_call {

inline constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
inline constexpr uint64_t PC = SCENARIO + 0x1C0;
// Memory pool flags: CPU and GPU cached; CPU no access and virtual (a GPU-only pool); CPU no
// access, GPU cached and physical (device memory a virtual pool maps).
inline constexpr uint32_t POOL_CPU = 0x4 | 0x20;
inline constexpr uint32_t POOL_GPU_ONLY = 0x1 | 0x200;
inline constexpr uint32_t POOL_GPU_PHYSICAL = 0x1 | 0x20 | 0x100;
inline constexpr uint64_t IMAGE_BYTES = 64 * 64 * 4;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// blr to a guest address with up to six integer arguments; x0 afterwards.
inline uint64_t branch(Cpu* c, uint64_t target, std::initializer_list<uint64_t> args, uint64_t lr = PC + 4) {
    int i = 0;
    for (uint64_t a : args) c->x[i++] = a;
    c->x[30] = lr;
    c->pc = target;
    rt_dispatch(c);
    return c->x[0];
}

}  // namespace gfx_call
