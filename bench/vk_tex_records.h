// Texture records of the texture cache's benches, as nvnTextureInitialize fills them: 16 x 16
// RGBA8 textures in a GPU-only pool of the GPU window (never initialised on the device, so their
// images get memory of their own).
#pragma once

#include <cstdint>

#include "nvn/nvn_tex.h"

inline pool_t bench_gpu_pool(uint64_t size) {
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
    p.mem = (uint8_t*)0x5000000000ull;
    p.size = size;
    return p;
}

inline tex_t bench_rgba8(pool_t* pool, int64_t off) {
    tex_t t{};
    t.magic = NVN_MAGIC_TEX;
    t.d.target = NVN_TEXTURE_TARGET_2D;
    t.d.format = 37;  // RGBA8
    t.d.width = t.d.height = 16;
    t.d.depth = t.d.levels = 1;
    t.d.swizzle_r = 2;
    t.d.swizzle_g = 3;
    t.d.swizzle_b = 4;
    t.d.swizzle_a = 5;
    t.pool = pool;
    t.off = off;
    t.pool_flags = (uint16_t)pool->flags;
    nvn_tex_layout(&t.d, &t.L);
    t.mem = pool->mem + off;
    return t;
}
