// The sample game's frame scenario on lavapipe, in-process (as tests/vkgame_frame_test.cpp runs
// it), under the diagnostic check modes and with the descriptor build skip on and off: the check
// modes find no fast path that disagrees with its full work, and the skipped builds report the
// same memory census (every class and use of traffic) as the builds made again.
// The window's pictures are scaled bilinearly: no case here looks at them, and FSR's compute passes
// on lavapipe were half of a run's CPU time (FSR has tests of its own).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <unistd.h>

#include "kern_util.h"
#include "nvn/nvn_backend.h"
#include "run_util.h"
#include "gpu/device/vk.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/mem/vk_mem_census.h"
#include "present/vk_present.h"
#include "vkdev_util.h"

#include "../sample/frame_scenario.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace vkgame_census_test {

namespace {

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);
constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

struct Census {
    uint64_t traffic[VK_MCLS_N][VK_MUSE_N];
    uint64_t draws, bind_skip;
};

// The frame in a child with env; its census and skip count through a pipe.
Census frame_census(const std::vector<std::pair<const char*, const char*>>& extra, ChildRun* run) {
    std::vector<std::pair<const char*, const char*>> env = {
        {"KEZ_VSYNC_HZ", "240"}, {"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_UPSCALER", "bilinear"}, {"KEZ_RESOLVE_CHECK", "1"}, {"KEZ_PIPE_SYNC", "1"}, {"KEZ_ONESHOT_BUDGET_MS", "60000"}};
    env.insert(env.end(), extra.begin(), extra.end());
    Census c{};
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return c;
    }
    *run = in_child(env, [&] {
        gfx_backend_use(&gfx_vulkan_backend);
        uint64_t res = ~0ull;
        on_main([&](Cpu* cpu) { res = rt_call(cpu, SCENARIO, 1, SCN_GFX_FRAME); });
        CHILD_CHECK(res == 0);
        vk_present_drain();
        Census got{};
        for (int cls = 0; cls < VK_MCLS_N; cls++)
            for (int use = 0; use < VK_MUSE_N; use++) got.traffic[cls][use] = vk_mem_traffic(cls, use);
        got.draws = dc_cur()->BS.draws;
        got.bind_skip = dc_cur()->BS.bind_skip;
        CHILD_CHECK(write(fds[1], &got, sizeof got) == (ssize_t)sizeof got);
    });
    close(fds[1]);
    EXPECT_EQ(read(fds[0], &c, sizeof c), (ssize_t)sizeof c);
    close(fds[0]);
    return c;
}

}  // namespace

TEST(VkgameCensus, ChecksPassAndTheSkipKeepsTheCensus) {
    ASSERT_TRUE(g_sample);
    ChildRun checked, on, off;
    frame_census({{"KEZ_BIND_SKIP", "check"}, {"KEZ_SHADER_MEMO", "check"}, {"KEZ_TEX_MEMO", "check"}}, &checked);
    expect_clean(checked);
    EXPECT_TRUE(has_text(checked.err, FRAME_REPORT_PREFIX "130 frames, event 260,")) << checked.err;

    // The statistics count the draws, so that the skipped builds show.
    const Census a = frame_census({{"KEZ_BIND_SKIP", "1"}, {"KEZ_BIND_STATS", "1"}}, &on);
    const Census b = frame_census({{"KEZ_BIND_SKIP", "0"}, {"KEZ_BIND_STATS", "1"}}, &off);
    expect_clean(on);
    expect_clean(off);
    EXPECT_TRUE(has_text(on.err, FRAME_REPORT_PREFIX "130 frames, event 260,")) << on.err;
    EXPECT_GT(a.draws, 0u);
    EXPECT_EQ(a.draws, b.draws);
    // The scene draws its triangle twice in a row: the second build is skipped, and the census
    // below covers it.
    EXPECT_GT(a.bind_skip, 0u);
    EXPECT_EQ(b.bind_skip, 0u);
    for (int cls = 0; cls < VK_MCLS_N; cls++)
        for (int use = 0; use < VK_MUSE_N; use++)
            EXPECT_EQ(a.traffic[cls][use], b.traffic[cls][use]) << "class " << cls << " use " << use;
    uint64_t ubo = 0;
    for (int cls = 0; cls < VK_MCLS_N; cls++) ubo += a.traffic[cls][VK_MUSE_UBO];
    EXPECT_GT(ubo, 0u);
    // Every frame's draw reads the vertex range of the virtual pool (device-local memory of the
    // physical pool it maps); the scene's triangle reads the CPU-cached heap pool.
    EXPECT_GT(a.traffic[VK_MCLS_DEVICE][VK_MUSE_VB], 0u);
    EXPECT_GT(a.traffic[VK_MCLS_HOST_CACHED][VK_MUSE_VB], 0u);
}

}  // namespace vkgame_census_test
