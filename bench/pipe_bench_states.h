// The pipeline benches' states: the sample game's vertex and c3 colour shaders from the shader
// store, and 384 variants that differ in what enters the key on lavapipe.
#pragma once

#include <cstdint>
#include <cstring>

#include "../sample/shader_set.h"
#include "gfx_shader.h"
#include "vk.h"
#include "vk_pipeline.h"

namespace pipe_bench_states {

#include "sample_shaders.inc"

inline const GfxShader* sample(uint32_t which) {
    const SampleShader& s = SAMPLE_SHADERS[which];
    uint8_t* control = new uint8_t[272]();  // the program's private copy, with room for the key
    memcpy(control, s.control, SAMPLE_NVN2_CONTROL_SIZE);
    const int stage = s.stage == SAMPLE_NVN_STAGE_VERTEX ? GFX_STAGE_VS : GFX_STAGE_FS;
    return gfx_shader_get(stage, control, s.code, s.code_size, nullptr, nullptr);
}

// Variant i differs in logic op, colour target count, topology class and depth range.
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
    static const uint8_t prims[3] = {0, 1, 4};
    s.prim = prims[(i / 64) % 3];
    s.depth_minus_w = (uint8_t)((i / 192) % 2);
    return s;
}

}  // namespace pipe_bench_states
