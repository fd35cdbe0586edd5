// Fuzz target of the geometry-shader lowering: the input is a SPIR-V module's words (a trailing
// partial word is dropped). Nothing may read outside the words; no pass may change its input; a
// pass that applies returns a module that walks whole, keeps the header's magic and raises the
// bound only; and every device's chain of passes stays within those rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/spirv_words.h"
#include "gpu/pipe/vk_pipeline_gs.h"

void rt_log(const char*, ...) {}

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void check_output(const uint32_t* in, const uint32_t* out, uint64_t out_n) {
    if (!out) return;
    check(out_n >= SPIRV_HEADER_WORDS && spirv_walk_whole(out, out_n));
    check(out[0] == in[0] && out[SPIRV_BOUND_WORD] >= in[SPIRV_BOUND_WORD]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t n = size / 4;
    // Exactly sized, so a read past the end is caught.
    uint32_t* words = (uint32_t*)malloc(n ? n * 4 : 1);
    if (n) memcpy(words, data, n * 4);
    const std::vector<uint32_t> before(words, words + n);

    uint32_t* (*const passes[3])(const uint32_t*, uint64_t, uint64_t*) = {lower_gs_passthrough, lower_gs_viewport_mask,
                                                                          viewport_relative_layer};
    for (auto pass : passes) {
        uint64_t out_n = 0;
        uint32_t* out = pass(words, n, &out_n);
        check_output(words, out, out_n);
        free(out);
    }
    for (int f = 0; f < 8; f++) {
        const VkGsFacts facts = {f & 1, f >> 1 & 1, f >> 2 & 1};
        uint64_t out_n = 0;
        uint32_t* out = vk_gs_lower(words, n, &facts, &out_n);
        check_output(words, out, out_n);
        free(out);
    }
    check(n == 0 || memcmp(words, before.data(), n * 4) == 0);
    free(words);
    return 0;
}
