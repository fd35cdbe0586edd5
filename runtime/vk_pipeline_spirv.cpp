// The pipeline and module SPIR-V passes (see vk_pipeline_spirv.h).
#include "vk_pipeline_spirv.h"

#include <cstdlib>
#include <cstring>

#include "spirv_words.h"

// The passes that would return rewritten SPIR-V answer null, and spirv_uses_subgroups answers 0,
// without reading the words. Lengths passed by pointer are left untouched, so a caller has to set
// them beforehand or read them only after a non-null result.
uint32_t* spirv_add_outputs(const uint32_t*, uint64_t, uint32_t, const GfxShaderIo*, uint64_t*) { return nullptr; }
uint32_t* spirv_rewrite_inputs(const uint32_t*, uint64_t, uint32_t, uint64_t*) { return nullptr; }
uint32_t* spirv_dual_source(const uint32_t*, uint64_t, uint64_t*) { return nullptr; }
uint32_t* spirv_rebind(const uint32_t*, uint64_t, uint32_t) { return nullptr; }
uint32_t* spirv_set(const uint32_t*, uint64_t, uint32_t) { return nullptr; }
int spirv_uses_subgroups(const uint32_t*, uint64_t) { return 0; }
uint32_t* spirv_fixup(const uint32_t*, uint64_t, uint32_t, uint64_t*) { return nullptr; }
uint32_t* spirv_init_outputs(const uint32_t*, uint64_t, uint64_t*) { return nullptr; }
