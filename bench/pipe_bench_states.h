// The pipeline benches' states: the sample game's vertex and c3 colour shaders from the shader
// store, and 384 variants that differ in what enters the key on lavapipe; and the direct figure:
// a bench linked with -Wl,--wrap=vkCreateGraphicsPipelines (one executable includes this once)
// gets each of the module's calls made, then, while `direct_on`, the same create infos again
// without a cache, timed into `direct_s` and counted into `direct_n`.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "../sample/shader_set.h"
#include "gpu/pipe/gfx_shader.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline.h"

namespace pipe_bench_states {

#include "sample_shaders.inc"

inline const GfxShader* sample(uint32_t which) {
    const SampleShader& s = SAMPLE_SHADERS[which];
    uint8_t* control = new uint8_t[272]();  // the program's private copy, with room for the key
    memcpy(control, s.control, SAMPLE_NVN2_CONTROL_SIZE);
    const int stage = s.stage == SAMPLE_NVN_STAGE_VERTEX ? GFX_STAGE_VS : GFX_STAGE_FS;
    return gfx_shader_get(stage, control, s.code, s.code_size, nullptr, nullptr);
}

// Variant i differs in logic op, colour target count, topology class (lines or triangles: the
// sample's vertex shader writes no point size, which a point list needs) and depth range; the first
// 256 are all different.
inline VkPipeState state(uint32_t i) {
    static const GfxShader* vs = sample(SAMPLE_SHADER_COLOUR_VS);
    static const GfxShader* fs = sample(SAMPLE_SHADER_C3COLOUR_PS);
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.vs = vs;
    s.fs = fs;
    s.vattr[0] = 34u;             // RGB32F
    s.vattr[1] = 46u | 12u << 8;  // RGBA32F at 12
    s.vstream[0].stride = 28;
    s.color = (s.color & ~0xf00u) | (i % 16) << 8;
    const uint32_t targets = 1 + (i / 16) % 4;
    for (uint32_t t = 0; t < targets; t++) s.color_fmt[t] = 37;  // RGBA8
    static const uint8_t prims[2] = {1, 4};
    s.prim = prims[(i / 64) % 2];
    s.depth_minus_w = (uint8_t)((i / 128) % 2);
    return s;
}

// What fn returns, computed in a forked child (the device and the workers live for their
// process); a zeroed T when the child wrote nothing.
template <typename T, typename F>
inline T child_result(F fn) {
    int fds[2];
    T r{};
    if (pipe(fds) != 0) return r;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const T c = fn();
        (void)!write(fds[1], &c, sizeof c);
        _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &r, sizeof r) != (ssize_t)sizeof r) r = T{};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

inline int direct_on = 1;
inline double direct_s;
inline int direct_n;

}  // namespace pipe_bench_states

extern "C" VkResult __real_vkCreateGraphicsPipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                     const VkGraphicsPipelineCreateInfo* ci,
                                                     const VkAllocationCallbacks* a, VkPipeline* out);
extern "C" VkResult __wrap_vkCreateGraphicsPipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                     const VkGraphicsPipelineCreateInfo* ci,
                                                     const VkAllocationCallbacks* a, VkPipeline* out) {
    namespace B = pipe_bench_states;
    const VkResult r = __real_vkCreateGraphicsPipelines(d, c, n, ci, a, out);
    VkPipeline again[8] = {};
    if (!B::direct_on || n > 8) return r;
    const auto t0 = std::chrono::steady_clock::now();
    if (__real_vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, n, ci, a, again) == VK_SUCCESS) B::direct_n += (int)n;
    B::direct_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (uint32_t i = 0; i < n; i++)
        if (again[i]) vkDestroyPipeline(d, again[i], a);
    return r;
}
