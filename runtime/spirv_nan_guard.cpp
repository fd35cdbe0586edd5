// The NaN guard of fragment outputs (see spirv_nan_guard.h).
#include "spirv_nan_guard.h"

#include "spirv_words.h"

uint32_t* spirv_nan_guard(const uint32_t*, uint64_t, const float*, uint64_t*, uint32_t* stores) {
    *stores = 0;
    return nullptr;
}
