// BC3 blocks on the CPU: the encoder the GPU's re-encode of decoded ASTC runs (runtime/shaders/
// bc3_encode.comp gives the very same bytes), for texels written into an image held as BC3, and a
// decoder for the blocks such a write covers only in part.
#pragma once

#include <cstdint>

// One block from its 16 texels (row-major RGBA8) into 16 bytes.
void bc3_encode_block(const uint8_t texels[16][4], uint8_t out[16]);
// A width x height RGBA8 image into ceil(width / 4) x ceil(height / 4) blocks, row by row, 16
// bytes each; texels past the right or bottom edge repeat the last column or row.
void bc3_encode(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* blocks);
// One block into its 16 texels (row-major RGBA8): the four colours of the 5:6:5 endpoints (BC3's
// colour block always has four) and the eight or six alphas of the alpha endpoints.
void bc3_decode_block(const uint8_t block[16], uint8_t texels[16][4]);
