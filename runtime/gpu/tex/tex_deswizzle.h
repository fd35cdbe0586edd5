// Copies between texture storage in the console's layouts (block-linear GOBs, or pitch-linear
// rows) and plain rows, which uploads and read-backs use. The geometry comes from the texture
// layout (nvn_tex); a copy never touches storage past the level its geometry gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/nvn_records.h"

// Byte offset inside a block-linear surface of byte column x, block row y and slice z, for a
// surface of `row_bytes` bytes per row and `rows` block rows, with block shifts th and td.
uint64_t nvn_bl_offset(uint64_t x, uint64_t y, uint64_t z, uint64_t row_bytes, uint64_t rows, unsigned th,
                       unsigned td);

// Geometry of one level of one layer of a block-linear texture: bytes per block row, block rows,
// slices, the level's offset in the storage, its block shifts and the bytes per block. 0, or -1
// for what has no such geometry (multisampled, buffer or pitch-linear textures, unknown formats,
// layouts whose sizes do not fit, a level or layer past the texture's).
int nvn_deswizzle_geom(const nvn_texdesc* d, unsigned level, unsigned layer, size_t* row_bytes, uint32_t* rows,
                       uint32_t* slices, uint64_t* base, unsigned* th, unsigned* td, uint32_t* bpb);

// Copies a whole level between block-linear storage at `bl` and linear rows at `lin` (`pitch`
// bytes apart; slices stacked, rows x slices rows), to the rows when `to_linear` is set.
void tex_bl_copy(uint8_t* bl, uint8_t* lin, size_t pitch, size_t row_bytes, uint32_t rows, uint32_t slices,
                 unsigned th, unsigned td, int to_linear);

// Copies one level and layer from texture storage `src` into rows `dst_pitch` bytes apart: 0, or
// -1 with nothing copied.
int nvn_deswizzle(const nvn_texdesc* d, unsigned level, unsigned layer, const void* src, void* dst,
                  size_t dst_pitch);

// Copies a box of one slice z (x and wb in bytes of a block row, y and h in block rows) between
// texture storage and rows `pitch` bytes apart, to the rows when `to_linear` is set: 0, or -1 with
// nothing copied.
int nvn_texels_box(const nvn_texdesc* d, unsigned level, unsigned layer, uint64_t x, uint32_t y, uint32_t z,
                   uint64_t wb, uint32_t h, void* storage, void* rows, size_t pitch, int to_linear);

// For tests: KEZ_GOB_X1 is read again at the next use.
void tex_deswizzle_settings_reset();
