// The sample game's shaders as its translated code carries them: per stage an NVN2 control
// section and the code, generated at build time (sample_shaders.inc) by kez-shader-tool, which
// also puts each shader's translation into the store folder bin/shaders.
#pragma once

#include <cstdint>

inline constexpr uint32_t SAMPLE_NVN2_MAGIC = 0x98761234;
inline constexpr uint32_t SAMPLE_NVN2_VERSION = 201;
inline constexpr uint32_t SAMPLE_NVN2_CONTROL_SIZE = 256;
// NVNshaderStage codes (the code's first word carries the shader program header's type instead).
inline constexpr uint32_t SAMPLE_NVN_STAGE_VERTEX = 0;
inline constexpr uint32_t SAMPLE_NVN_STAGE_FRAGMENT = 1;
inline constexpr uint32_t SAMPLE_NVN_STAGE_COMPUTE = 5;

struct SampleShader {
    const char* name;
    const char* hex;  // the store entry's name
    uint32_t stage;   // NVNshaderStage
    const uint8_t* control;  // SAMPLE_NVN2_CONTROL_SIZE bytes
    uint32_t code_size;
    const uint8_t* code;
};

// The set, in manifest order.
enum : uint32_t {
    SAMPLE_SHADER_COLOUR_VS,
    SAMPLE_SHADER_FULLSCREEN_VS,
    SAMPLE_SHADER_VCOLOUR_PS,
    SAMPLE_SHADER_C3COLOUR_PS,
    SAMPLE_SHADER_TEXTURE_PS,
    SAMPLE_SHADER_DOUBLE_CS,
    SAMPLE_SHADER_TEXOFF_PS,
    SAMPLE_SHADER_BANK_CS,
    SAMPLE_SHADER_BOUND_PS,
    SAMPLE_SHADER_BOUND_VS,
    SAMPLE_SHADER_COUNT,
};
