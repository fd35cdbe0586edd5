// The sample game's frame scenario on lavapipe, in-process, with the DLAA hooks as the program has
// them (no NGX: object motion off): the per-object motion collector queues nothing, counts
// nothing, and the frames replay as they do without it.
// The window's pictures are scaled bilinearly: no case here looks at them, and FSR's compute passes
// on lavapipe were half of a run's CPU time (FSR has tests of its own).
#include <gtest/gtest.h>

#include "nvn/gfx.h"
#include "kern_util.h"
#include "nvn/nvn_submit.h"
#include "run_util.h"
#include "present/vk_backend.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_mvobj.h"
#include "present/vk_present.h"
#include "gpu/device/vk_sync.h"
#include "vkdev_util.h"

#include "../sample/frame_scenario.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace vkgame_mvobj_test {

namespace {

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);
constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

TEST(VkgameMvobj, MotionOffQueuesNothing) {
    ASSERT_TRUE(g_sample);
    const ChildRun r = in_child({{"KEZ_VSYNC_HZ", "240"}, {"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_UPSCALER", "bilinear"}, {"KEZ_PIPE_SYNC", "1"}, {"KEZ_ONESHOT_BUDGET_MS", "60000"}},
                                [] {
        CHILD_CHECK(vk_mvprev_on() == 0 && vk_dlaa_available() == 0 && vk_dlaa_evals() == 0);
        VkDescriptorBufferInfo cam{};
        float jit[2] = {9, 9};
        CHILD_CHECK(vk_dlaa_prev_camera(&cam, jit) == 0 && jit[0] == 9 && !cam.buffer);
        uint64_t res = ~0ull;
        on_main([&](Cpu* c) { res = rt_call(c, SCENARIO, 1, SCN_GFX_FRAME); });
        CHILD_CHECK(res == 0);
        // Replayed on its own thread, the last presents may still be queued there.
        gfx_vulkan_backend.finish();
        vk_present_drain();
        CHILD_CHECK(gfx_counters.frames == 130);
        CHILD_CHECK(vk_sync_issued() == nvn_submit_count() + gfx_counters.frames);
        CHILD_CHECK(gfx_counters.validation_errors == 0 && vk_present_skipped() == 0);
        CHILD_CHECK(MO.cand == 0 && MO.still == 0 && MO.draws == 0 && MO.building == 0 && MO.frames == 0);
        CHILD_CHECK(MQ.n == 0 && MQ.frame == 0 && MQ.d == nullptr);
    });
    expect_clean(r);
}

}  // namespace

}  // namespace vkgame_mvobj_test
