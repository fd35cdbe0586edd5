// Geometry shaders that use the console GPU's passthrough and viewport-mask features, made to run
// on the device at hand: lowered to ordinary geometry shaders where the NVIDIA extensions are
// missing, or given a viewport-relative layer where the viewport-array extension is present.
//
// Each pass takes a module and its length in words, decides from the module itself whether it
// applies, and returns a new module (its length in *out_n; the caller frees it with free()) or null,
// in which case the caller keeps its module. The input is never changed. A shader of a shape a pass
// does not know is kept and logged once per process; a malformed module is kept without a line.
//
// Depends on the SPIR-V word helpers and the log alone, so that the passes can be fuzzed alone.
#pragma once

#include <cstdint>

// Passthrough geometry shader -> one that copies its three input vertices, with the layer it stores,
// and ends the primitive before each return. Also forwards Location 0 (when the module declares no
// Location 0) and every input array that was passed through, each to an output at its location.
uint32_t* lower_gs_passthrough(const uint32_t* words, uint64_t n, uint64_t* out_n);
// Viewport-mask geometry shader -> one that emits the triangle once for each of mask bits 0 to 3
// that is set, into layer and viewport k (up to 12 vertices); higher bits draw nothing.
uint32_t* lower_gs_viewport_mask(const uint32_t* words, uint64_t n, uint64_t* out_n);
// Viewport-mask geometry shader on a device with the viewport-array extension: a Layer output
// decorated viewport-relative, storing 0, so the device puts each viewport into its own layer.
uint32_t* viewport_relative_layer(const uint32_t* words, uint64_t n, uint64_t* out_n);

// What the geometry-shader steps of module creation need to know of the device.
struct VkGsFacts {
    int has_gs_passthrough;
    int has_viewport_array2;
    int use_multi_viewport_shadows;
};

// The three steps in their order, each on the result of the one before, as the device calls for
// them: the last new module, or null when none applied.
uint32_t* vk_gs_lower(const uint32_t* words, uint64_t n, const VkGsFacts* facts, uint64_t* out_n);
