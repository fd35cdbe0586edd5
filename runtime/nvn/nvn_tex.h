// Texture layout of the GPU subsystem: bytes per block of the NVN formats and the memory layout
// of a texture description (sizes of levels and layers, alignment, block-linear block shape), as
// the console's GPU lays textures out. The game allocates texture storage from these answers.
//
// Sizes come from guest dimensions: every product and sum is checked, and a layout that does not
// fit 64 bits answers as an unknown format would (sizes 0, bpb 0), so no caller copies past
// storage it sized from a wrapped number.
#pragma once

#include <cstdint>

#include "nvn/nvn_records.h"

// Bytes per block of an NVN format (0 when unknown), with its block width and height in texels
// through the pointers that are not null (1 x 1 for unknown formats).
uint32_t nvn_fmt_bpb(int format, int* bw, int* bh);
// The layout of a description.
void nvn_tex_layout(const nvn_texdesc* d, nvn_texlayout* o);
// Byte offset of a mip level inside one layer; 0 for unknown formats, buffer and pitch-linear
// textures, and when the offset does not fit 64 bits.
uint64_t nvn_tex_level_offset(const nvn_texdesc* d, unsigned level);

// The block-height and block-depth shifts of one mip level: the texture's shifts shrunk until a
// block no longer reaches past the level.
void nvn_tex_level_tiles(const nvn_texdesc* d, unsigned level, unsigned* tileH, unsigned* tileD);
// 1 for a pitch-linear texture (LINEAR or LINEAR_RENDER_TARGET).
int nvn_tex_is_linear(const nvn_texdesc* d);
// Row pitch of a pitch-linear texture: `stride` when set, else the row of blocks rounded up to 32
// bytes (128 with LINEAR_RENDER_TARGET); 0 when that does not fit 32 bits.
uint32_t nvn_tex_linear_stride(const nvn_texdesc* d);

// For tests: KEZ_MINIMAL_LAYOUT is read again at the next use.
void nvn_tex_settings_reset();
