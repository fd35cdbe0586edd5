// NVN programs and the fixed-function state words. The recorder copies the state words into state
// ops and the pipeline cache keys pipelines on them, so every field's bit position below is part
// of the contract: change none of them.
#pragma once

#include <cstdint>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_records.h"

// One packed field: `width` bits from bit `shift`.
struct NvnField {
    uint8_t shift, width;
};
inline constexpr uint64_t nvn_field_get(uint64_t w, NvnField f) { return (w >> f.shift) & ((1ull << f.width) - 1); }
inline constexpr uint64_t nvn_field_put(uint64_t w, NvnField f, uint64_t v) {
    const uint64_t m = ((1ull << f.width) - 1) << f.shift;
    return (w & ~m) | ((v << f.shift) & m);
}

// blend_st, 64 bits, one per configured colour target.
using blend_st = uint64_t;
inline constexpr NvnField BLEND_TARGET{0, 3}, BLEND_SRC_RGB{3, 7}, BLEND_DST_RGB{10, 7}, BLEND_SRC_A{17, 7},
    BLEND_DST_A{24, 7}, BLEND_EQ_RGB{31, 3}, BLEND_EQ_A{34, 3};
inline constexpr blend_st NVN_BLEND_DEFAULT = 0x481040410ull;

// color_st, 32 bits.
using color_st = uint32_t;
inline constexpr NvnField COLOR_BLEND_EN{0, 8}, COLOR_LOGIC_OP{8, 4}, COLOR_ALPHA_FUNC{12, 4};
inline constexpr color_st NVN_COLOR_DEFAULT = 0x8300;

// chmask_st: target i owns bits 4i..4i+3 (red, green, blue, alpha).
struct chmask_st {
    uint32_t mask;
};
static_assert(sizeof(chmask_st) == 4);

// ms_st: ten bytes.
struct ms_st {
    uint8_t enable, samples, a2c, a2c_dither, raster_samples, cov_mod, cov2color_en, cov2color_out, sl_en, sl_grid;
};
static_assert(sizeof(ms_st) == 10 && offsetof(ms_st, raster_samples) == 4 && offsetof(ms_st, sl_grid) == 9);

// poly_st, 32 bits.
using poly_st = uint32_t;
inline constexpr NvnField POLY_CULL{0, 2}, POLY_FRONT{2, 1}, POLY_MODE{3, 2}, POLY_OFFSET_EN{5, 3};
inline constexpr poly_st NVN_POLY_DEFAULT = 20;

// ds_st, 64 bits.
using ds_st = uint64_t;
inline constexpr NvnField DS_DT{0, 1}, DS_DW{1, 1}, DS_DF{2, 4}, DS_ST{6, 1}, DS_SF_F{7, 4}, DS_SF_B{11, 4},
    DS_FAIL_F{15, 4}, DS_ZFAIL_F{19, 4}, DS_ZPASS_F{23, 4}, DS_FAIL_B{27, 4}, DS_ZFAIL_B{31, 4}, DS_ZPASS_B{35, 4};
inline constexpr ds_st NVN_DS_DEFAULT = 0x88888C40Aull;

// va_st, 32 bits.
using va_st = uint32_t;
inline constexpr NvnField VA_FMT{0, 8}, VA_OFFSET{8, 19}, VA_STREAM{27, 5};
inline constexpr uint64_t NVN_VA_OFFSET_MAX = 0x7FFFF;

// vs_st lives in nvn_ops.h (the vertex-stream bind op carries it).

// An NVN2 control section starts with these two words; the program keeps a private copy of such a
// section: 272 zeroed bytes of which the first 256 come from the section (the pipeline code fills
// the last 16 later).
inline constexpr uint32_t NVN2_CTL_MAGIC = 0x98761234;
inline constexpr uint32_t NVN2_CTL_VERSION = 201;
inline constexpr size_t NVN2_CTL_COPY = 272;
inline constexpr size_t NVN2_CTL_COPIED = 256;
bool nvn2_ctl(const void* control);

// Replaces the program's stages (releases the old contents at the back end first, takes a new
// serial); 0 with the program unchanged for more than 6 stages or stages without an array.
int prog_set_shaders(prog_t* o, int n, const NVNshaderData* sd);

// Programs the host holds as live (set up with shaders and not finalized), and the control
// copies they own, for tests.
int nvn_prog_live_count();
int nvn_prog_copies_live();
