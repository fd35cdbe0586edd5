// Transfer ops replayed on lavapipe (Mesa's software device, so the figures are mostly the CPU
// cost of the replay and the driver): one submission of 10,000 buffer copies and one of 10,000
// counter reports, each waited for with its completion callbacks (µs an op), beside 10,000
// vkCmdCopyBuffer calls recorded directly into a command buffer of its own and submitted.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "gpu/device/vk.h"
#include "present/vk_backend.h"
#include "vk_bench_device.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("us_per_op");

namespace {

constexpr int OPS = 10000;
constexpr uint64_t HOST = 0x4000000000ull;
constexpr uint64_t POOL_SIZE = 0x100000;

// The device, the completion thread and an imported pool at HOST.
bool ready() {
    static const bool ok = [] {
        bench_vk_device("vk_xfer_bench");
        vk_sync_start();
        void* p = mmap((void*)HOST, POOL_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        if (p != (void*)HOST) return false;
        static pool_t pool{};
        pool.magic = NVN_MAGIC_POOL;
        pool.flags = NVN_MEMORY_POOL_FLAGS_CPU_CACHED;
        pool.mem = pool.game_mem = (uint8_t*)HOST;
        pool.size = POOL_SIZE;
        return vk_pool_init(&pool) == 1;
    }();
    return ok;
}

struct Ops {
    std::vector<uint64_t> w;
    template <class P>
    void add(uint32_t op, const P& p) {
        const op_hdr h{op, nvn_op_size(sizeof p)};
        const size_t at = w.size();
        w.resize(at + h.size / 8);
        memcpy(&w[at], &h, sizeof h);
        memcpy((uint8_t*)&w[at] + sizeof h, &p, sizeof p);
    }
    void end() {
        const op_hdr e{OP_END, 8};
        w.push_back(0);
        memcpy(&w.back(), &e, sizeof e);
    }
};

void per_op(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["us_per_op"] = ns / 1000.0 / ((double)state.iterations() * OPS);
}

void replay(benchmark::State& state, const Ops& o) {
    const uint64_t h = (uint64_t)(uintptr_t)o.w.data();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(gfx_vulkan_backend.fence_wait(gfx_vulkan_backend.submit(&h, 1), ~0ull));
    per_op(state, t0);
}

// 64-byte copies between the two halves of the pool.
void BM_ReplayBufferCopies(benchmark::State& state) {
    if (!ready()) return state.SkipWithError("no pool");
    Ops o;
    for (int i = 0; i < OPS; i++) {
        const uint64_t at = (uint64_t)(i % 1024) * 64;
        o.add(OP_COPY_B2B, p_copy_b2b{HOST + at, HOST + POOL_SIZE / 2 + at, 64});
    }
    o.end();
    replay(state, o);
}
BENCHMARK(BM_ReplayBufferCopies)->Unit(benchmark::kMillisecond);

// Reports of a counter other than samples passed: each a record written by its callback.
void BM_ReplayCounterReports(benchmark::State& state) {
    if (!ready()) return state.SkipWithError("no pool");
    Ops o;
    for (int i = 0; i < OPS; i++) o.add(OP_REPORT_COUNTER, p_report_counter{2, HOST + (uint64_t)(i % 4096) * 16});
    o.end();
    replay(state, o);
}
BENCHMARK(BM_ReplayCounterReports)->Unit(benchmark::kMillisecond);

// The same copies recorded straight into a command buffer, submitted and waited for.
void BM_DirectCopyBuffer(benchmark::State& state) {
    if (!ready()) return state.SkipWithError("no pool");
    VkCtx* c = vk_ctx();
    VkMemSpan s, d;
    if (!vk_mem_resolve(HOST, POOL_SIZE / 2, &s) || !vk_mem_resolve(HOST + POOL_SIZE / 2, POOL_SIZE / 2, &d))
        return state.SkipWithError("no buffer");
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    VkCommandPool pool;
    vkCreateCommandPool(c->device, &pi, nullptr, &pool);
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(c->device, &ai, &cb);
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    vkCreateFence(c->device, &fi, nullptr, &fence);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        for (int i = 0; i < OPS; i++) {
            const VkBufferCopy r{s.offset + (uint64_t)(i % 1024) * 64, d.offset + (uint64_t)(i % 1024) * 64, 64};
            vkCmdCopyBuffer(cb, s.buffer, d.buffer, 1, &r);
        }
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_queue_lock();
        vkQueueSubmit(c->gfx_queue, 1, &si, fence);
        vk_queue_unlock();
        vkWaitForFences(c->device, 1, &fence, VK_TRUE, ~0ull);
        vkResetFences(c->device, 1, &fence);
    }
    per_op(state, t0);
    vkDestroyFence(c->device, fence, nullptr);
    vkDestroyCommandPool(c->device, pool, nullptr);
}
BENCHMARK(BM_DirectCopyBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
