// The sample game's programs as the replay's draw tests bind them: a vertex and a fragment shader
// of the sample, their controls copied as the program keeps them; and a test child that draws a
// scene of the test's own on lavapipe. The sample's shader set (sample_shaders.inc) comes with
// it: a test that includes this header includes the set through it only.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "nvn_program.h"
#include "shader_set.h"
#include "vk_sync.h"
#include "vkdev_util.h"

#include "sample_shaders.inc"

struct SampleProgram {
    alignas(16) uint8_t ctl[2][NVN2_CTL_COPY] = {};
    prog_t p{};
    SampleProgram(uint32_t vs_index, uint32_t fs_index, uint64_t serial) {
        const SampleShader& vs = SAMPLE_SHADERS[vs_index];
        const SampleShader& fs = SAMPLE_SHADERS[fs_index];
        memcpy(ctl[0], vs.control, SAMPLE_NVN2_CONTROL_SIZE);
        memcpy(ctl[1], fs.control, SAMPLE_NVN2_CONTROL_SIZE);
        p.magic = NVN_MAGIC_PROG;
        p.nstage = 2;
        p.sd[0] = {(uint64_t)(uintptr_t)vs.code, ctl[0]};
        p.sd[1] = {(uint64_t)(uintptr_t)fs.code, ctl[1]};
        p.serial = serial;
    }
};

// The sample's vertex-colour program (its colour vertex and vertex-colour pixel shaders).
struct SampleColourProgram : SampleProgram {
    explicit SampleColourProgram(uint64_t serial = 4242)
        : SampleProgram(SAMPLE_SHADER_COLOUR_VS, SAMPLE_SHADER_VCOLOUR_PS, serial) {}
};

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
