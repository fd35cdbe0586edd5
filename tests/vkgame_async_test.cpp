// The sample game's frame scenario on lavapipe with asynchronous replay: the game's submissions,
// presents and texture releases go through the replay queue to the "vk replay" thread, while the
// game runs at most one frame ahead. In a child with the validation layer (vkdev_util.h).
// The window's pictures are scaled bilinearly: no case here looks at them, and FSR's compute passes
// on lavapipe were half of a run's CPU time (FSR has tests of its own).
#include <gtest/gtest.h>

#include <string>

#include "nvn/gfx.h"
#include "kern_util.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_prep.h"
#include "nvn/nvn_submit.h"
#include "run_util.h"
#include "present/vk_backend.h"
#include "present/vk_present.h"
#include "gpu/device/vk_sync.h"
#include "vkdev_util.h"

#include "../sample/frame_scenario.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace vkgame_async_test {

namespace {

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);
constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

// Every frame's checks pass as in the synchronous mode; every submission and present was replayed
// on the replay thread, each signalling its reserved value, and every present waited for the
// previous one.
TEST(VkgameAsync, TheFramesPassWithReplayOnItsOwnThread) {
    ASSERT_TRUE(g_sample);
    const ChildRun r = in_child({{"KEZ_VSYNC_HZ", "240"}, {"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_UPSCALER", "bilinear"}, {"KEZ_REPLAY_ASYNC", "1"}, {"KEZ_RESOLVE_CHECK", "1"}}, [] {
        gfx_backend_use(&gfx_vulkan_backend);
        uint64_t res = ~0ull;
        on_main([&](Cpu* c) { res = rt_call(c, SCENARIO, 1, SCN_GFX_FRAME); });
        CHILD_CHECK(res == 0);
        gfx_vulkan_backend.finish();
        VkReplayStats s;
        vk_replay_stats(&s);
        CHILD_CHECK(s.game_frames == 130 && s.presents_queued == 130 && s.presents_done == 130);
        CHILD_CHECK(s.queued == 0 && s.busy == 0 && s.submit_done == nvn_submit_count());
        CHILD_CHECK(gfx_counters.frames == 130 && vk_present_skipped() == 0);
        CHILD_CHECK(vk_sync_issued() == nvn_submit_count() + gfx_counters.frames);
        CHILD_CHECK(gfx_replayed_submits() == nvn_submit_count());
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: replay on its own thread, at most one frame behind the game (KEZ_REPLAY_ASYNC=1)"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, FRAME_REPORT_PREFIX "130 frames, event 260,")) << r.err;
}

}  // namespace

}  // namespace vkgame_async_test
