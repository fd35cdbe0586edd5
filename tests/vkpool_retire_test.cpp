// Physical pools on lavapipe with the validation layer: their memory reads back zero, and a
// removed pool's memory lives until the submissions issued or being recorded at its removal have
// completed. Each case runs in a child of its own (vkdev_util.h); memory is seen to die through
// the allocator's live allocation count.
#include <gtest/gtest.h>

#include <vector>

#include "nvn/nvn_pool.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "vkpool_util.h"

namespace {

constexpr uint64_t GPU = 0x8000000000ull;
constexpr uint64_t SIZE = 0x20000;

pool_t physical(uint64_t mem) {
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
    p.mem = (uint8_t*)mem;
    p.size = SIZE;
    return p;
}

// The pool's bytes as the GPU sees them, copied through an upload batch into a staging buffer.
std::vector<uint8_t> read_back(uint64_t addr) {
    VkMemSpan s;
    CHILD_CHECK(vk_mem_resolve(addr, SIZE, &s) == 1);
    VkBuffer back = VK_NULL_HANDLE;
    VmaAllocation ba = nullptr;
    const uint8_t* out = (const uint8_t*)vk_staging(SIZE, &back, &ba);
    VkCommandBuffer cb = vk_upload_begin();
    transfer_barrier(cb);
    const VkBufferCopy r{s.offset, 0, SIZE};
    rc_vkCmdCopyBuffer(cb, s.buffer, back, 1, &r);
    transfer_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, ba, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> v(out, out + SIZE);
    vmaDestroyBuffer(vk_ctx()->vma, back, ba);
    return v;
}

bool all(const std::vector<uint8_t>& v, uint8_t b) {
    for (uint8_t x : v)
        if (x != b) return false;
    return v.size() == SIZE;
}

// A pool whose memory was filled is read back filled; a new pool then reads back zero (its memory
// may well be the first pool's, freed).
TEST(VkPoolRetire, PhysicalPoolReadsBackZero) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        CHILD_CHECK(vk_fix_zero() == 1);
        pool_t d = physical(GPU);
        CHILD_CHECK(vk_pool_init(&d) == 1);
        VkMemSpan s;
        CHILD_CHECK(vk_mem_resolve(GPU, SIZE, &s) == 1);
        VkCommandBuffer cb = vk_upload_begin();
        transfer_barrier(cb);
        rc_vkCmdFillBuffer(cb, s.buffer, 0, VK_WHOLE_SIZE, 0xCDCDCDCDu);
        vk_upload_end();
        CHILD_CHECK(all(read_back(GPU), 0xCD));
        vk_pool_fini(&d);
        const uint64_t v = vk_sync_submit(nullptr, 0);
        CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);

        pool_t p = physical(GPU + 0x100000);
        CHILD_CHECK(vk_pool_init(&p) == 1);
        CHILD_CHECK(all(read_back(GPU + 0x100000), 0));
        vk_pool_fini(&p);
    });
    expect_clean(r);
}

// The removed record retires at the larger of the next issued value and the newest value noted
// for a recording: here a recording two values ahead, so one completed submission is not enough.
// Then a pool removed with no recording under way waits for the next submission only.
TEST(VkPoolRetire, FreedAfterTheSubmissionsBeforeRemoval) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        pool_t p = physical(GPU);
        CHILD_CHECK(vk_pool_init(&p) == 1);
        VkMemSpan s;
        CHILD_CHECK(vk_mem_resolve(GPU, 16, &s) == 1);  // used: its removal waits for the GPU
        const uint32_t live = live_allocs();
        const uint64_t base = vk_sync_issued();
        vk_mem_note_fence(base + 2);  // a submission being recorded, its value reserved ahead
        vk_pool_fini(&p);
        CHILD_CHECK(vk_mem_resolve(GPU, 16, &s) == 0);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 1);
        CHILD_CHECK(vk_sync_fence_wait(base + 1, WAIT_FOREVER) == 1);
        CHILD_CHECK(live_allocs() == live);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 2);
        CHILD_CHECK(vk_sync_fence_wait(base + 2, WAIT_FOREVER) == 1);
        CHILD_CHECK(live_allocs() == live - 1);

        pool_t q = physical(GPU + 0x100000);
        CHILD_CHECK(vk_pool_init(&q) == 1);  // never resolved: removed without waiting
        vk_pool_fini(&q);
        CHILD_CHECK(live_allocs() == live);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 3);
        CHILD_CHECK(vk_sync_fence_wait(base + 3, WAIT_FOREVER) == 1);
        CHILD_CHECK(live_allocs() == live - 1);
    });
    expect_clean(r);
}

}  // namespace
