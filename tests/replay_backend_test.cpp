// The Vulkan back end's operations in synchronous mode on lavapipe with the validation layer,
// each case in a child of its own (vkdev_util.h). The replay walk is wrapped at link time so that
// a case can act while a submission is being replayed.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "nvn/nvn_backend.h"
#include "nvn/nvn_copy.h"
#include "nvn_harness.h"
#include "nvn/nvn_prep.h"
#include "nvn/nvn_queue.h"
#include "nvn/nvn_submit.h"
#include "replay_util.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "vkdev_util.h"

extern "C" int __real__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(VkCommandBuffer cb, const uint64_t* h, int n,
                                                                  uint64_t fence);

namespace {
void (*g_during_replay)(const uint64_t* h, int n);
}  // namespace

extern "C" int __wrap__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(VkCommandBuffer cb, const uint64_t* h, int n,
                                                                  uint64_t fence) {
    if (g_during_replay) g_during_replay(h, n);
    return __real__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(cb, h, n, fence);
}

namespace {

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

// The default mode (KEZ_REPLAY_ASYNC unset, also in the suite's asynchronous re-run).
TEST(ReplayBackend, EmptyAndStateOnlySubmissionsSignalConsecutiveValues) {
    const ChildRun r = in_child({{"KEZ_REPLAY_ASYNC", nullptr}}, [] {
        const GfxBackend& be = gfx_vulkan_backend;
        gfx_backend_use(&gfx_vulkan_backend);
        CHILD_CHECK(gfx_replay_async() == 0);
        RecWriter w;
        const op_hdr* run = w.here();
        w.op(OP_BEGIN);
        p_viewports v{};
        v.n = 1;
        v.v[0][2] = 64;
        w.put(OP_VIEWPORTS, v);
        w.put(OP_SCISSOR, p_scissor{0, 0, 64, 64, 0});
        w.put(OP_DEPTH_RANGE, p_depth_range{0, 1});
        w.end();
        const uint64_t h = (uint64_t)(uintptr_t)run;
        const uint64_t f1 = be.submit(nullptr, 0);
        const uint64_t f2 = be.submit(&h, 1);
        const uint64_t f3 = be.submit(nullptr, 0);
        CHILD_CHECK(f1 > 0 && f2 == f1 + 1 && f3 == f2 + 1);
        CHILD_CHECK(be.fence_wait(f3, ~0ull) == 1);
        CHILD_CHECK(be.fence_wait(f1, 0) == 1);
        CHILD_CHECK(be.fence_done() >= f3);
        be.program_release(nullptr);
        be.finish();
        CHILD_CHECK(vk_exec_state()->vp_n == 1 && vk_exec_state()->has_scissor == 1);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, "vk: replay on the submitting thread (KEZ_REPLAY_ASYNC=0)"), 1u) << r.err;
}

// The engine's answers are in the Vulkan row, so choosing the Vulkan back end passes the start-up
// check, and the game's flushes reach the mirrors whichever back end is active.
TEST(ReplayBackend, TheEnginesModeAnswersAreLinked) {
    const GfxBackend* vk = gfx_backend_for("vulkan");
    ASSERT_EQ(vk, &gfx_vulkan_backend);
    EXPECT_NE(vk->replay_async, nullptr);
    EXPECT_NE(vk->replayed_submits, nullptr);
    EXPECT_NE(vk->pool_flushed, nullptr);
    EXPECT_EQ(gfx_backend_for("null"), &gfx_null_backend);
}

// Nothing stale or dirty: both return before the Vulkan side is even started, so without a wait.
TEST(ReplayBackend, GuestReadAndCpuSyncWithNothingDirtyStartNothing) {
    const ChildRun r = in_child({}, [] {
        static uint8_t mem[4096];
        gfx_vulkan_backend.cpu_synced(1);
        gfx_vulkan_backend.guest_read((uint64_t)(uintptr_t)mem, sizeof mem);
        CHILD_CHECK(vk_ctx() == nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- the copy a synchronous replay walks stays alive ----

uint64_t g_release_at;
uint64_t g_zombies_before, g_zombies_during;
uint32_t g_first_op;

struct Cmd : nvnh::CmdBuf {
    void control(uint64_t at, uint64_t size) { call(nvnp_nvnCommandBufferAddControlMemory, {at, size}); }
    uint64_t one(uint32_t op, size_t payload) {
        call(nvnp_nvnCommandBufferBeginRecording);
        rec(o(), op, payload);
        return call(nvnp_nvnCommandBufferEndRecording);
    }
};

// Another thread hands the copy's control memory back to the command buffer, as the game's
// AddControlMemory may while the submission is replayed; the copy must outlive the replay.
void release_elsewhere(const uint64_t* h, int) {
    std::thread([] {
        Cmd other;
        other.control(g_release_at, 4096);
    }).join();
    g_zombies_during = nvn_copy_stats().zombies;
    g_first_op = ((const op_hdr*)(uintptr_t)h[0])->op;
}

// Synchronous replay: the submission is replayed on the submitting thread.
TEST(ReplayBackend, AReplayKeepsItsCopyAliveWhileAnotherThreadAddsControlMemory) {
    const ChildRun r = in_child({{"KEZ_REPLAY_ASYNC", nullptr}}, [] {
        nvnh::setup();
        gfx_backend_use(&gfx_vulkan_backend);
        void* area = aligned_alloc(1u << 16, 1u << 16);
        g_release_at = (uint64_t)(uintptr_t)area;
        Cmd b;
        b.control(g_release_at, 4096);
        const uint64_t h = b.one(OP_BARRIER, sizeof(p_barrier));
        g_zombies_before = nvn_copy_stats().zombies;
        g_during_replay = release_elsewhere;
        queue_t q{};
        Cpu cpu{};
        cpu.x[0] = (uint64_t)(uintptr_t)&q;
        cpu.x[1] = 1;
        cpu.x[2] = (uint64_t)(uintptr_t)&h;
        nvnp_nvnQueueSubmitCommands(&cpu);
        g_during_replay = nullptr;
        // Released while in flight: kept as a zombie, whose records the replay still read.
        CHILD_CHECK(g_zombies_during == g_zombies_before + 1);
        CHILD_CHECK(g_first_op == OP_BEGIN);
        CHILD_CHECK(gfx_replayed_submits() == nvn_submit_count());
        gfx_vulkan_backend.finish();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
