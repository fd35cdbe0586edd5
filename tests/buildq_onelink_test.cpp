// One fast link a pipeline, without Vulkan: builds and links of the test's stand in for the
// driver's, each blocking until the test releases it, so that a worker and a draw want the same
// building pipeline at once in a chosen order. Whoever marks the link first makes it; the other
// makes none: a draw waits for the worker's link, a worker leaves the draw's to it and goes on
// to the optimised build. Each case runs in a child of its own (the module lives for its process).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pipe/gfx_shader.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "vkdev_util.h"

namespace {

constexpr uint32_t FOREVER_MS = 3600000;  // a wait that only a published pipeline ends
constexpr uint64_t HANG_NS = 60000000000ull;

// What the stand-ins did, under their own lock.
struct Ops {
    PlatMutex m;
    PlatCond c;
    int build_entered, build_open;
    int link_entered, link_open, links;
    int waits;  // waits of draws, each about to sleep on the module's condition
};
Ops O;
const GfxShader* g_vs;
std::atomic<uint64_t> g_now{1000000000ull};

const VkPipeline OPTIMISED = (VkPipeline)(uintptr_t)0x1000;
const VkPipeline LINKED = (VkPipeline)(uintptr_t)0x2000;

VkPipeline fake_build(const VkPipeState*) {
    plat_mutex_lock(&O.m);
    O.build_entered++;
    plat_cond_broadcast(&O.c);
    while (!O.build_open) plat_cond_wait(&O.c, &O.m);
    plat_mutex_unlock(&O.m);
    return OPTIMISED;
}

VkPipeline fake_link(const VkPipeState*) {
    plat_mutex_lock(&O.m);
    O.link_entered++;
    plat_cond_broadcast(&O.c);
    while (!O.link_open) plat_cond_wait(&O.c, &O.m);
    O.links++;
    plat_mutex_unlock(&O.m);
    return LINKED;
}

void on_wait() {
    plat_mutex_lock(&O.m);
    O.waits++;
    plat_cond_broadcast(&O.c);
    plat_mutex_unlock(&O.m);
}

uint64_t fake_now() { return g_now.load(); }

template <typename F>
bool until(F pred) {
    const uint64_t end = plat_now_ns() + HANG_NS;
    plat_mutex_lock(&O.m);
    bool ok;
    while (!(ok = pred()) && plat_now_ns() < end) plat_cond_wait_ns(&O.c, &O.m, 1000000);
    plat_mutex_unlock(&O.m);
    return ok;
}

void open_links() {
    plat_mutex_lock(&O.m);
    O.link_open = 1;
    plat_cond_broadcast(&O.c);
    plat_mutex_unlock(&O.m);
}

void open_builds() {
    plat_mutex_lock(&O.m);
    O.build_open = 1;
    plat_cond_broadcast(&O.c);
    plat_mutex_unlock(&O.m);
}

void start() {
    std::string path = std::string(KEZ_SPIRV_FIXTURES) + "/pipe_ubo3_vert.spv";
    FILE* f = fopen(path.c_str(), "rb");
    CHILD_CHECK(f != nullptr);
    if (!f) return;
    std::vector<uint32_t> w;
    for (uint32_t x; fread(&x, 4, 1, f) == 1;) w.push_back(x);
    fclose(f);
    g_vs = gfx_shader_own(w.data(), w.size(),
                          R"({"stage": "vs", "cbufs": [{"binding": 1}, {"binding": 2}, {"binding": 3}]})");
    CHILD_CHECK(g_vs != nullptr);
    vk_pipeline_async_enable();
    VkPipeSeam seam{};
    seam.build = fake_build;
    seam.link = fake_link;
    seam.device.vendor = 0x10005;
    seam.device.gpl = 1;
    seam.now_ns = fake_now;
    seam.cpus = 2;
    seam.waiting = on_wait;
    vk_pipeline_seam(&seam);
}

struct Answer {
    VkPipeline pipe;
    int pending;
};

Answer ask(uint32_t wait_ms) {
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.vs = g_vs;
    s.color_fmt[0] = 37;  // RGBA8
    Answer a{VK_NULL_HANDLE, -1};
    a.pipe = vk_pipeline_graphics_async(&s, nullptr, &a.pending, wait_ms);
    return a;
}

}  // namespace

// The worker links first: a draw that asks meanwhile waits for that link and gets it. A draw
// links first: the worker that takes the job meanwhile links nothing and builds the optimised
// pipeline. Either way one link, and the optimised pipeline replaces the linked one.
TEST(BuildQueueLink, AWorkerAndADrawMakeOneLinkAPipeline) {
    for (const bool worker_first : {true, false}) {
        const ChildRun r = in_child({}, [worker_first] {
            start();
            Answer drew{};
            std::thread draw;
            if (worker_first) {
                // A draw that does not wait queues the job; the worker's link holds.
                const Answer first = ask(0);
                CHILD_CHECK(first.pipe == VK_NULL_HANDLE && first.pending == 1);
                CHILD_CHECK(until([] { return O.link_entered == 1; }));
                draw = std::thread([&] { drew = ask(FOREVER_MS); });
                CHILD_CHECK(until([] { return O.waits >= 1; }));
                CHILD_CHECK(O.link_entered == 1);
            } else {
                // The draw's link holds; the worker takes the job meanwhile and builds.
                draw = std::thread([&] { drew = ask(FOREVER_MS); });
                CHILD_CHECK(until([] { return O.link_entered == 1 && O.build_entered == 1; }));
            }
            open_links();
            draw.join();
            CHILD_CHECK(drew.pipe == LINKED && drew.pending == 0);
            open_builds();
            vk_pipeline_wait_idle();
            CHILD_CHECK(O.links == 1 && O.link_entered == 1);
            GplStats g;
            {
                plat_mutex_lock(&P.lock);
                g = vk_pipeline_gpl_stats;
                plat_mutex_unlock(&P.lock);
            }
            CHILD_CHECK(g.links == 1 && g.wlinks == (worker_first ? 1u : 0u) && g.swaps == 1);
            const Answer later = ask(0);
            CHILD_CHECK(later.pipe == OPTIMISED && later.pending == 0);
        });
        expect_clean(r);
    }
}
