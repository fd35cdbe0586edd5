// Upload batches on lavapipe (Mesa's software device, so the figures are the CPU cost of the
// bookkeeping and the driver, not a GPU's): a batch carrying 64 KiB (begin, staging from the
// staging pool, copy to a device buffer, end, flush and wait) beside an empty command buffer
// submitted with a fence and waited for, and beside a timeline submission waited for through the
// completion thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/gfx.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("bytes_per_second");

namespace {

constexpr VkDeviceSize BYTES = 65536;

VkCtx* ctx() {
    static VkCtx* c = [] {
        bench_vk_device("vk_upload_bench");
        vk_sync_start();
        return vk_ctx();
    }();
    return c;
}

void BM_UploadBatch64K(benchmark::State& state) {
    VkCtx* c = ctx();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = BYTES;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ci{};
    ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkBuffer dst;
    VmaAllocation da;
    vmaCreateBuffer(c->vma, &bi, &ci, &dst, &da, nullptr);
    static uint8_t src[BYTES];
    memset(src, 0x5A, sizeof src);
    const VkBufferCopy region{0, 0, BYTES};
    for (auto _ : state) {
        VkCommandBuffer cb = vk_upload_begin();
        VkBuffer stg;
        void* p = vk_staging(BYTES, &stg, nullptr);
        memcpy(p, src, BYTES);
        rc_vkCmdCopyBuffer(cb, stg, dst, 1, &region);
        vk_upload_end();
        benchmark::DoNotOptimize(vk_upload_flush(1));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BYTES);
    vmaDestroyBuffer(c->vma, dst, da);
}
BENCHMARK(BM_UploadBatch64K);

void BM_EmptyCommandBufferWithFence(benchmark::State& state) {
    VkCtx* c = ctx();
    VkCommandPool pool;
    VkCommandBuffer cb;
    if (vk_command_pool_new(&pool) != VK_SUCCESS || vk_command_buffer_new(pool, &cb) != VK_SUCCESS) {
        state.SkipWithError("no command buffer");
        return;
    }
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    vkCreateFence(c->device, &fi, nullptr, &fence);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    for (auto _ : state) {
        vkBeginCommandBuffer(cb, &bi);
        vkEndCommandBuffer(cb);
        vk_queue_lock();
        vkQueueSubmit(c->gfx_queue, 1, &si, fence);
        vk_queue_unlock();
        vkWaitForFences(c->device, 1, &fence, VK_TRUE, UINT64_MAX);
        vkResetFences(c->device, 1, &fence);
    }
    vkDestroyFence(c->device, fence, nullptr);
    vkDestroyCommandPool(c->device, pool, nullptr);
}
BENCHMARK(BM_EmptyCommandBufferWithFence);

void BM_TimelineSubmitAndWait(benchmark::State& state) {
    ctx();
    for (auto _ : state) benchmark::DoNotOptimize(vk_sync_fence_wait(vk_sync_submit(nullptr, 0), ~0ull));
}
BENCHMARK(BM_TimelineSubmitAndWait);

}  // namespace
