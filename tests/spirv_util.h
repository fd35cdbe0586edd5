// Helpers of the SPIR-V tests: hand-written assembly assembled with SPIRV-Tools, GLSL fixtures
// compiled at build time, the validator over every pass output, and shader records built the way
// the store hands them over (malloc'd buffers, the text NUL-terminated).
#pragma once

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/pipe/gfx_shader_rec.h"
#include "base/spirv_words.h"

using Words = std::vector<uint32_t>;

// SPIR-V 1.0 from assembly text; fails the test on an assembler message.
inline Words spv_assemble(const std::string& text) {
    spv_context ctx = spvContextCreate(SPV_ENV_UNIVERSAL_1_0);
    spv_binary bin = nullptr;
    spv_diagnostic diag = nullptr;
    const spv_result_t r = spvTextToBinary(ctx, text.data(), text.size(), &bin, &diag);
    Words w;
    if (r == SPV_SUCCESS) w.assign(bin->code, bin->code + bin->wordCount);
    else ADD_FAILURE() << "assembly: " << (diag ? diag->error : "?");
    spvDiagnosticDestroy(diag);
    spvBinaryDestroy(bin);
    spvContextDestroy(ctx);
    return w;
}

// The validator's message, "" for a valid module: Vulkan 1.3 rules, 1.0 for SPIR-V 1.0 modules.
inline std::string spv_validate(const uint32_t* w, uint64_t n) {
    const spv_target_env env = n > 1 && w[1] == 0x00010000 ? SPV_ENV_VULKAN_1_0 : SPV_ENV_VULKAN_1_3;
    spv_context ctx = spvContextCreate(env);
    spv_const_binary_t bin = {w, (size_t)n};
    spv_diagnostic diag = nullptr;
    const spv_result_t r = spvValidate(ctx, &bin, &diag);
    std::string msg = r == SPV_SUCCESS ? "" : diag ? diag->error : "invalid";
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return msg;
}
inline std::string spv_validate(const Words& w) { return spv_validate(w.data(), w.size()); }

// The types and constants the hand-written modules share, put in with ")" SPV_TYPES R"(".
#define SPV_TYPES \
    "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n"             \
    "%v2float = OpTypeVector %float 2\n%v4float = OpTypeVector %float 4\n"                  \
    "%int = OpTypeInt 32 1\n%v2int = OpTypeVector %int 2\n%zero = OpConstant %int 0\n"     \
    "%coord = OpConstantComposite %v2int %zero %zero\n"
// An entry function that does nothing, to end a module with.
#define SPV_EMPTY_MAIN "%main = OpFunction %void None %fn\n%l = OpLabel\nOpReturn\nOpFunctionEnd\n"

// A GLSL fixture the build compiled (SPIR-V 1.6).
inline Words spv_fixture(const char* name) {
    const std::string path = std::string(KEZ_SPIRV_FIXTURES) + "/" + name + ".spv";
    Words w;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "no fixture " << path;
        return w;
    }
    uint32_t word;
    while (fread(&word, 4, 1, f) == 1) w.push_back(word);
    fclose(f);
    return w;
}

// The instructions of a module, each as its words.
inline std::vector<Words> spv_insts(const Words& w) {
    std::vector<Words> out;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, w.data(), w.size());
    while (spirv_walk_next(&walk, &in)) out.emplace_back(in.w, in.w + in.len);
    return out;
}

// The first instruction of an opcode whose word i is v (any when i is 0).
inline Words spv_find(const Words& w, uint32_t op, uint32_t i = 0, uint32_t v = 0) {
    for (const Words& in : spv_insts(w))
        if ((in[0] & 0xFFFF) == op && (i == 0 || (i < in.size() && in[i] == v))) return in;
    return {};
}

inline uint32_t* spv_malloc_copy(const Words& w) {
    uint32_t* p = (uint32_t*)malloc(w.size() * 4 + 4);
    if (!w.empty()) memcpy(p, w.data(), w.size() * 4);
    return p;
}

struct ShaderFree {
    void operator()(GfxShader* s) const { gfx_shader_free(s); }
};
using ShaderPtr = std::unique_ptr<GfxShader, ShaderFree>;

// A record holding copies of a reflection text and a module, not yet reflected.
inline ShaderPtr spv_record(const std::string& json, const Words& w) {
    GfxShader* s = (GfxShader*)calloc(1, sizeof(GfxShader));
    s->reflection = strdup(json.c_str());
    s->reflection_size = json.size();
    s->spirv = spv_malloc_copy(w);
    s->words = w.size();
    return ShaderPtr(s);
}

// A record through reflect.
inline ShaderPtr spv_reflected(const std::string& json, const Words& w = {}) {
    ShaderPtr s = spv_record(json, w);
    reflect(s.get());
    return s;
}

inline Words spv_words_of(const GfxShader* s) { return Words(s->spirv, s->spirv + s->words); }

// The record nvn2_make builds (not cached: the caller frees it), over copies of a text and a module
// given in bytes.
inline GfxShader* spv_make(const std::string& json, const Words& w, int stage = GFX_STAGE_FS,
                           uint64_t spirv_bytes = ~0ull) {
    static const uint8_t key[32] = {0x12, 0x34};
    char* text = strdup(json.c_str());
    const uint64_t bytes = spirv_bytes == ~0ull ? w.size() * 4 : spirv_bytes;
    uint32_t* words = spv_malloc_copy(w);
    return nvn2_build(key, "1234000000000000", stage == GFX_STAGE_CS ? "cs" : "ps", stage, text, json.size(), words,
                     bytes);
}
