// Pipelines and shaders: the translated shaders with their reflection. A shader record is an
// opaque handle to every module but this one; its resources and interface are described by the
// plain records below.
#pragma once

#include <cstdint>

struct GfxShader;

enum : int {
    GFX_STAGE_VS = 0,
    GFX_STAGE_TCS = 1,
    GFX_STAGE_TES = 2,
    GFX_STAGE_GS = 3,
    GFX_STAGE_FS = 4,
    GFX_STAGE_CS = 5,
};

// Resource kinds, the index of a shader's resource arrays.
enum : int {
    GFX_RES_UBO = 0,
    GFX_RES_SSBO = 1,
    GFX_RES_TEX = 2,
    GFX_RES_IMG = 3,
    GFX_RES_KINDS = 4,
};

// Component types of an interface location.
enum : uint8_t {
    GFX_TYPE_FLOAT = 0,
    GFX_TYPE_SINT = 1,
    GFX_TYPE_UINT = 2,
};

// One resource a shader uses, as its reflection describes it.
struct GfxShaderRes {
    uint16_t set;        // always 0
    uint16_t binding;    // Vulkan binding in the SPIR-V
    int16_t slot;        // the NVN slot, -1 when none
    uint16_t type;       // the translator's image-type code for textures and images (2: texel buffer)
    uint8_t format;      // image format code 1 to 39, 0 when absent or unknown
    uint8_t flags;       // the translator's flag bits, low 8
    int8_t cbuf_slot;    // constant buffer holding the handle or address, -1 when none
    uint16_t handle;     // textures, images: handle offset in 32-bit words; storage buffers: byte offset
    uint16_t count;      // array size, 1 for a single resource
    uint8_t separate;    // 1 for a texture whose sampler is separate from its image
};

// One interface location of a shader.
struct GfxShaderIo {
    uint8_t type;    // GFX_TYPE_*
    uint8_t comps;   // 1 to 4
    uint8_t packed;  // 1 when the variable there carries a Component decoration
};

// Descriptors a draw or dispatch binds at most.
inline constexpr uint32_t GFX_SHADER_MAX_DESCRIPTORS = 1024;

// 1 when a reflection text is acceptable: size is the length up to its first NUL (text[size] is
// read and must be that NUL), and trimmed of white space it is a brace-enclosed text holding
// "stage" followed by one of "vs", "ps", "cs", "gs", "hs" or "ds".
int reflection_valid(const char* text, uint64_t size);

// Builds the record of a store entry: key and input id are the 32 key bytes; runs the reflection
// and the load fix-ups over the SPIR-V (storage-image capabilities, gradients per coordinate,
// the driver's constant-buffer banks) and gives fragment shaders to presentation's shader swap.
// Takes ownership of both buffers (malloc'd; reflection NUL-terminated at refl_size, SPIR-V of
// spirv_size bytes). A shader binding more than GFX_SHADER_MAX_DESCRIPTORS descriptors is logged,
// freed with its buffers, and null comes back. stage is the requested GFX_STAGE_ code (-1 from the
// boot prewarm); stage_name and hex only name the shader in log lines.
GfxShader* nvn2_make(const uint8_t key[32], const char* hex, const char* stage_name, int stage, char* refl,
                     uint64_t refl_size, uint32_t* spirv, uint64_t spirv_size);

// The reflection's "tex_queried" mask OR its "img_queried" mask, parsed from the text on each call.
uint32_t gfx_shader_slot_mask(const GfxShader* s);
