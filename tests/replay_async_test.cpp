// The Vulkan back end with asynchronous replay (KEZ_REPLAY_ASYNC=1, set by each case) on lavapipe
// with the validation layer, each case in a child of its own (vkdev_util.h). The replay walk is
// wrapped at link time so that a case can hold a queued submission inside its replay while the
// game thread goes on queueing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_prep.h"
#include "present/vk_backend.h"
#include "present/vk_present.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_texture.h"
#include "vktex_util.h"
#include "vkdev_util.h"

extern "C" int __real__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(VkCommandBuffer cb, const uint64_t* h, int n,
                                                                  uint64_t fence);

namespace {
std::mutex g_m;
std::condition_variable g_cv;
bool g_hold;       // the next replayed submission waits inside its walk until this clears
bool g_in_replay;  // a replay is waiting there
void (*g_during_replay)();
}  // namespace

extern "C" int __wrap__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(VkCommandBuffer cb, const uint64_t* h, int n,
                                                                  uint64_t fence) {
    {
        std::unique_lock<std::mutex> l(g_m);
        if (g_hold) {
            g_in_replay = true;
            g_cv.notify_all();
            g_cv.wait(l, [] { return !g_hold; });
        }
    }
    if (g_during_replay) g_during_replay();
    return __real__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(cb, h, n, fence);
}

namespace {

const std::vector<std::pair<const char*, const char*>> ASYNC = {{"KEZ_REPLAY_ASYNC", "1"}};
const char* const MODE_LINE = "vk: replay on its own thread, at most one frame behind the game (KEZ_REPLAY_ASYNC=1)";

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

tex_t gpu_texture(uint64_t off, int format, uint32_t w, uint32_t h) {
    static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
    TexDesc x;
    x.format = format;
    x.w = w, x.h = h;
    return make_tex(x, &pool, (int64_t)off);
}

// One ClearTexture record of the whole texture, ended.
struct ClearRecord {
    uint64_t w[32] = {};
    explicit ClearRecord(const tex_t* t) {
        p_clear_tex c{};
        c.tex = t;
        c.r = NVNcopyRegion{0, 0, 0, (int32_t)t->d.width, (int32_t)t->d.height, 1};
        c.mask = 0xf;
        const op_hdr h{OP_CLEAR_TEX, nvn_op_size(sizeof c)};
        memcpy(w, &h, sizeof h);
        memcpy((uint8_t*)w + 8, &c, sizeof c);
        const op_hdr end{OP_END, 8};
        memcpy((uint8_t*)w + h.size, &end, sizeof end);
    }
    uint64_t handle() const { return (uint64_t)(uintptr_t)w; }
};

const Tex* g_watched;
int g_released_during;

int released(const Tex* e) {
    vk_texture_lock();
    const int r = e->released;
    vk_texture_unlock();
    return r;
}

// The mode line names the thread; submits return reserved values that their replays signal in
// order, and a present of a depth-only texture, skipped, still uses up the value reserved for it,
// so the submission queued behind it signals the next one.
TEST(ReplayAsync, ADepthOnlyPresentStillConsumesItsReservedValue) {
    const ChildRun r = in_child(ASYNC, [] {
        const GfxBackend& be = gfx_vulkan_backend;
        gfx_backend_use(&gfx_vulkan_backend);
        CHILD_CHECK(gfx_replay_async() == 1);
        static tex_t depth = gpu_texture(0x10000, F_DEPTH16, 16, 16);
        static tex_t colour = gpu_texture(0x20000, F_RGBA8, 16, 16);
        const uint64_t f1 = be.submit(nullptr, 0);
        be.present(&depth, nullptr, 0);
        const uint64_t f2 = be.submit(nullptr, 0);
        be.present(&colour, nullptr, 0);
        const uint64_t f3 = be.submit(nullptr, 0);
        CHILD_CHECK(f2 == f1 + 2 && f3 == f2 + 2);
        CHILD_CHECK(be.fence_wait(f3, ~0ull) == 1);
        be.finish();
        VkReplayStats s;
        vk_replay_stats(&s);
        CHILD_CHECK(s.presents_done == 2 && s.game_frames == 2 && s.calls[DR_FINISH] == 1);
        CHILD_CHECK(gfx_counters.frames == 2 && vk_present_skipped() == 1);
        CHILD_CHECK(vk_sync_issued() == f3);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, MODE_LINE), 1u) << r.err;
    EXPECT_EQ(count(r.err, "skipped: no colour image"), 1u) << r.err;
    EXPECT_TRUE(has_text(r.err, "(format 0x32) skipped: no colour image")) << r.err;
}

// A texture released while a queued submission still clears it is released only after that
// submission's replay: the release waits in the queue behind it.
TEST(ReplayAsync, AReleaseRunsAfterTheQueuedSubmissionThatUsesTheTexture) {
    const ChildRun r = in_child(ASYNC, [] {
        const GfxBackend& be = gfx_vulkan_backend;
        gfx_backend_use(&gfx_vulkan_backend);
        static tex_t t = gpu_texture(0x30000, F_RGBA8, 16, 16);
        static const ClearRecord rec(&t);
        const uint64_t h = rec.handle();
        // The first clear gives the texture its image.
        CHILD_CHECK(be.fence_wait(be.submit(&h, 1), ~0ull) == 1);
        const VkTexImage* img = vk_texture_get(&t);
        CHILD_CHECK(img != nullptr);
        if (!img) return;
        g_watched = entry(img);
        {
            std::lock_guard<std::mutex> l(g_m);
            g_hold = true;
        }
        g_during_replay = [] { g_released_during = released(g_watched); };
        const uint64_t f = be.submit(&h, 1);
        {
            std::unique_lock<std::mutex> l(g_m);
            CHILD_CHECK(g_cv.wait_for(l, std::chrono::seconds(60), [] { return g_in_replay; }));
        }
        be.texture_release(&t);
        CHILD_CHECK(released(g_watched) == 0);
        {
            std::lock_guard<std::mutex> l(g_m);
            g_hold = false;
            g_cv.notify_all();
        }
        CHILD_CHECK(be.fence_wait(f, ~0ull) == 1);
        be.finish();
        g_during_replay = nullptr;
        CHILD_CHECK(g_released_during == 0 && released(g_watched) == 1);
        VkReplayStats s;
        vk_replay_stats(&s);
        CHILD_CHECK(s.calls[DR_TEX_RELEASE] == 1);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, MODE_LINE), 1u) << r.err;
}

}  // namespace
