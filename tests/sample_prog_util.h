// A test child that draws a scene of the test's own on lavapipe, with the sample game's programs
// (sample_program.h) and its shader set (sample_shaders.inc), which a test that includes this
// header includes through it only.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "nvn/nvn_program.h"
#include "shader_set.h"
#include "gpu/device/vk_sync.h"
#include "vkdev_util.h"

#include "sample_shaders.inc"
#include "sample_program.h"

// The full-screen vertex shader with fragment shader fs.
struct FullProgram : SampleProgram {
    explicit FullProgram(uint32_t fs_index) : SampleProgram(SAMPLE_SHADER_FULLSCREEN_VS, fs_index, 4300 + fs_index) {}
};

// A child on lavapipe (in_child) with pipelines built at the draw and a generous one-shot budget,
// the replay started, that runs body on a Scene set up by its constructor (skipped when not ok).
template <class Scene>
ChildRun run_scene(const std::function<void(Scene&)>& body, std::vector<std::pair<const char*, const char*>> env) {
    // The case's own settings come last and win.
    env.insert(env.begin(), {{"KEZ_PIPE_SYNC", "1"}, {"KEZ_ONESHOT_BUDGET_MS", "60000"}});
    return in_child(env, [&] {
        vk_sync_start();
        Scene s;
        if (s.ok) body(s);
    });
}
