// The BC3 encoder on the CPU (tex_bc3), as the tests' reference: the GPU encoder must give the
// very same bytes for the same texels.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/tex/tex_bc3.h"

namespace bc3_ref {

// One block from its 16 texels (row-major RGBA8) into 16 bytes.
inline void encode_block(const uint8_t texels[16][4], uint8_t out[16]) { bc3_encode_block(texels, out); }

// A width x height RGBA8 image into ceil(width / 4) x ceil(height / 4) blocks, row by row; texels
// past the right or bottom edge repeat the last column or row.
inline std::vector<uint8_t> encode(const uint8_t* rgba, unsigned width, unsigned height) {
    std::vector<uint8_t> out((size_t)((width + 3) / 4) * ((height + 3) / 4) * 16);
    bc3_encode(rgba, width, height, out.data());
    return out;
}

}  // namespace bc3_ref
