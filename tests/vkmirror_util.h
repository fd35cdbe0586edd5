// Helpers of the mirror and write-back tests (in their children, vkdev_util.h): imported pools
// over fresh host memory mapped at fixed addresses, and submissions through the replay walk over
// hand-laid records.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "vkpool_util.h"

namespace mirror_fixture {

// The pools' first fill, which the write watch does not report.
inline uint8_t pattern(uint64_t i) { return (uint8_t)(i * 13 + (i >> 12)); }

inline uint8_t* host_at(uint64_t addr, uint64_t n) {
    void* p = mmap((void*)addr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    CHILD_CHECK(p == (void*)addr);
    return (uint8_t*)p;
}

// An imported pool over fresh host memory (or memory mapped already) filled with the pattern.
struct Pool {
    pool_t p{};
    Pool(uint64_t addr, uint64_t size, bool map = true) {
        uint8_t* m = map ? host_at(addr, size) : (uint8_t*)addr;
        for (uint64_t i = 0; m && i < size; i++) m[i] = pattern(i);
        p.magic = NVN_MAGIC_POOL;
        p.flags = NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
        p.mem = p.game_mem = m;
        p.size = size;
        CHILD_CHECK(vk_pool_init(&p) == 1);
    }
    PoolRec* rec() const {
        VkMemSpan s;
        CHILD_CHECK(vk_mem_resolve((uint64_t)p.mem, 1, &s) == 1);
        return (PoolRec*)s.pool;
    }
};

// One submission walking a bind record (op: OP_BIND_UBO or OP_BIND_SSBO) of each range, as the
// game's would, then a buffer fill record when fill is set; waited for.
inline void submit_binds(uint32_t op, const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool fill = false) {
    std::vector<uint64_t> words(ranges.size() * 4 + 8);
    uint8_t* at = (uint8_t*)words.data();
    for (const auto& r : ranges) {
        const op_hdr h{op, 8 + (uint32_t)sizeof(p_bind_buf)};
        const p_bind_buf b{0, 0, r.first, r.second};
        memcpy(at, &h, 8);
        memcpy(at + 8, &b, sizeof b);
        at += h.size;
    }
    if (fill) {
        const op_hdr h{OP_CLEAR_BUF, 8 + (uint32_t)sizeof(p_clear_buf)};
        const p_clear_buf c{};
        memcpy(at, &h, 8);
        memcpy(at + 8, &c, sizeof c);
        at += h.size;
    }
    const op_hdr end{OP_END, 8};
    memcpy(at, &end, 8);
    const uint64_t handle = (uint64_t)(uintptr_t)words.data();
    vk_texture_new_submit();
    CHILD_CHECK(vk_sync_fence_wait(vk_sync_submit(&handle, 1), WAIT_FOREVER) == 1);
}

}  // namespace mirror_fixture
