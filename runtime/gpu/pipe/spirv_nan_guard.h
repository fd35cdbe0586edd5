// The NaN guard of fragment outputs: every value a fragment shader stores into a located,
// non-built-in float output is tested, and each NaN component is replaced by the marker's component
// (infinities pass). make_module (vk_pipeline_spirv.h) runs it when KEZ_NAN_GUARD asks for it.
// Depends on the standard library and the SPIR-V words alone, so that it can be fuzzed alone.
#pragma once

#include <cstdint>

// A new module, or null (not a fragment shader, nothing to guard, malformed, out of memory).
// *stores is set to 0 first, then counts the guarded OpStore instructions.
uint32_t* spirv_nan_guard(const uint32_t* words, uint64_t n, const float marker[4], uint64_t* out_n,
                          uint32_t* stores);
