// One fast link a pipeline on lavapipe: a worker and a waiting draw want the same building
// pipeline at once. The worker's link is held where it begins and the optimised builds are held
// until the test releases them; the module's clock stands still, so every wait ends by an event.
// Each case runs in a child of its own: the device and the pipeline table live for their process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pipe_util.h"
#include "gpu/pipe/vk_pipeline_rec.h"

namespace pipe_onelink_test {

using namespace pipe_test;

namespace {

// A gate the module's threads stop at until the test opens it; counts who came.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int came = 0;
    void pass() {
        std::unique_lock<std::mutex> l(m);
        came++;
        cv.notify_all();
        cv.wait(l, [this] { return open; });
    }
    void let_through() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    // Bounded only against a hang.
    bool wait_came(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [this, n] { return came >= n; });
    }
};
Gate g_build, g_link, g_waits;

void hold_build(const VkPipeState*) { g_build.pass(); }
void hold_link(const VkPipeState*) { g_link.pass(); }
void draw_waits() {
    std::lock_guard<std::mutex> l(g_waits.m);
    g_waits.came++;
    g_waits.cv.notify_all();
}

uint64_t still_clock() { return 1000000000ull; }

VkPipeState state() {
    VkPipeState s = defaults();
    s.vs = sample(SAMPLE_SHADER_COLOUR_VS);
    s.fs = sample(SAMPLE_SHADER_VCOLOUR_PS);
    s.color_fmt[0] = NVN_RGBA8;
    s.vattr[0] = va(NVN_RGB32F, 0, 0);
    s.vattr[1] = va(NVN_RGBA32F, 12, 0);
    s.vstream[0].stride = 28;
    return s;
}

GplStats onelink_stats() {
    plat_mutex_lock(&P.lock);
    const GplStats g = vk_pipeline_gpl_stats;
    plat_mutex_unlock(&P.lock);
    return g;
}

}  // namespace

// The worker links first (its link held at its start while a draw asks and waits), or the draw
// does (its libraries built by the workers while the job waits): one link either way, which the
// draw gets; the optimised build then replaces it.
TEST(PipeOneLink, AWorkerAndADrawMakeOneLinkAPipeline) {
    for (const bool worker_first : {true, false}) {
        const ChildRun r = in_child({{"KEZ_PIPE_SYNC", "0"}}, [worker_first] {
            CHILD_CHECK(vk_init());
            VkPipeSeam seam{};
            seam.now_ns = still_clock;
            seam.cpus = 2;
            seam.hold = hold_build;
            seam.waiting = draw_waits;
            if (worker_first) seam.link_hold = hold_link;
            vk_pipeline_seam(&seam);
            vk_pipeline_async_enable();
            vk_pipeline_vertex_input_dynamic();
            const VkPipeState s = state();
            VkPipeInfo info{};
            int pending = -1;
            VkPipeline drew = VK_NULL_HANDLE;
            if (worker_first) {
                CHILD_CHECK(vk_pipeline_graphics_async(&s, nullptr, &pending, 0) == VK_NULL_HANDLE && pending == 1);
                CHILD_CHECK(g_link.wait_came(1));
                std::thread draw([&] { drew = vk_pipeline_graphics_async(&s, &info, &pending, 1000); });
                // The draw waits for the worker's link instead of linking one of its own.
                CHILD_CHECK(g_waits.wait_came(1));
                g_link.let_through();
                draw.join();
            } else {
                drew = vk_pipeline_graphics_async(&s, &info, &pending, 1000);
            }
            CHILD_CHECK(drew != VK_NULL_HANDLE && pending == 0);
            CHILD_CHECK(g_build.wait_came(1));  // the worker is past its link, at the optimised build
            GplStats g = onelink_stats();
            CHILD_CHECK(g.links == 1 && g.wlinks == (worker_first ? 1u : 0u) && g.link_fail == 0);
            g_build.let_through();
            vk_pipeline_wait_idle();
            g = onelink_stats();
            CHILD_CHECK(g.links == 1 && g.swaps == 1);
            const VkPipeline opt = vk_pipeline_graphics_async(&s, &info, &pending, 0);
            CHILD_CHECK(opt != VK_NULL_HANDLE && opt != drew);
        });
        expect_clean(r);
    }
}
}  // namespace pipe_onelink_test
