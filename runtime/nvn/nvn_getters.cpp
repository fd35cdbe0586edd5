// NVN getters and the remaining setters of texture builders, textures, window builders, windows,
// views, sampler builders, samplers and the fixed-function state words. Each reads or writes only the object it is given,
// without a lock, on the calling guest thread; output arguments are guest pointers written
// directly. Integer results are zero-extended 32-bit values unless the field is wider, float
// results go to v0.
#include <cmath>
#include <cstring>

#include "core/host.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_program.h"
#include "nvn/nvn_tex.h"
#include "nvn/nvn_texture.h"
#include "nvn/nvn_window.h"

namespace {

// The helpers below turn argument 0 into a typed pointer without testing it, and the callers
// dereference it at once. The game must therefore pass a valid object of the matching type.
tex_builder_t* tb(const Cpu* c) { return (tex_builder_t*)arg_p(c, 0); }
const tex_t* tex(const Cpu* c) { return (const tex_t*)arg_p(c, 0); }
view_t* view(const Cpu* c) { return (view_t*)arg_p(c, 0); }
samp_builder_t* sb(const Cpu* c) { return (samp_builder_t*)arg_p(c, 0); }
samp_t* samp(const Cpu* c) { return (samp_t*)arg_p(c, 0); }
const win_builder_t* wb(const Cpu* c) { return (const win_builder_t*)arg_p(c, 0); }
const win_t* win(const Cpu* c) { return (const win_t*)arg_p(c, 0); }
uint32_t u32(const Cpu* c, int i) { return (uint32_t)arg_x(c, i); }

// V alone sets how many bytes reach the game's variable, so callers name it when the field's own
// type could differ: uint8_t for channel mask flags, uint64_t for an attribute offset. memcpy also
// makes the store independent of the pointer's alignment.
template <class V>
void out(const Cpu* c, int i, V v) {
    memcpy(arg_p(c, i), &v, sizeof v);
}
void out_swizzle(const Cpu* c, const nvn_texdesc& d) {
    out<uint32_t>(c, 1, d.swizzle_r);
    out<uint32_t>(c, 2, d.swizzle_g);
    out<uint32_t>(c, 3, d.swizzle_b);
    out<uint32_t>(c, 4, d.swizzle_a);
}

// Takes a private copy of the packed state word. Several fields can then be decoded from one
// consistent read, and changes to the copy reach the object only if they are written back.
template <class W>
W word(const Cpu* c) {
    W w;
    memcpy(&w, arg_p(c, 0), sizeof w);
    return w;
}
// Read, modify and write of the whole word, so the fields next to f are stored back as they were
// read. Two threads setting different fields of one object could lose one of the changes. There is
// no range check here: callers reject a value that is too large first.
template <class W>
void set_field(const Cpu* c, NvnField f, uint64_t v) {
    const W w = (W)nvn_field_put(word<W>(c), f, v);
    memcpy(arg_p(c, 0), &w, sizeof w);
}
template <class W>
void ret_field(Cpu* c, NvnField f) {
    ret_x(c, nvn_field_get(word<W>(c), f));
}
const ms_st* ms(const Cpu* c) { return (const ms_st*)arg_p(c, 0); }

// Float to integer truncated toward zero, saturating at the type's range and 0 for NaN (as the
// console's conversions do), so no border colour is undefined to convert.
int32_t trunc_i32(float f) {
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, where
    // the conversion is undefined.
    if (std::isnan(f)) return 0;
    // The bound is 2^31 because INT32_MAX itself has no float form and would round up to it. The
    // largest float below the bound is 2147483520, which converts exactly. In range, 1.9 gives 1
    // and -1.9 gives -1.
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return (int32_t)f;
}
// Same scheme with bounds at 2^63. border_ui needs the wider range, since unsigned colours above
// INT32_MAX would be capped by trunc_i32.
int64_t trunc_i64(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775808.0f) return INT64_MAX;
    if (f <= -9223372036854775808.0f) return INT64_MIN;
    return (int64_t)f;
}

// Builder and sampler both keep their parameters in a samp_par named p, so one helper serves both
// getters. No type is named for out here, so the width written is that of the lod fields
// themselves.
void lod_clamp(const Cpu* c, const samp_par& p) {
    out(c, 1, p.lod_min);
    out(c, 2, p.lod_max);
}
void compare(const Cpu* c, const samp_par& p) {
    out<uint32_t>(c, 1, p.cmp_mode);
    out<uint32_t>(c, 2, p.cmp_func);
}
// Border colours are held as floats whichever setter was used, so the integer getters convert
// back. Integers beyond 2^24 may return rounded: 16777217 is stored as 16777216.
void border_i(const Cpu* c, const samp_par& p) {
    for (int k = 0; k < 4; k++) {
        const int32_t v = trunc_i32(p.border[k]);
        memcpy((uint8_t*)arg_p(c, 1) + 4 * k, &v, 4);
    }
}
void border_ui(const Cpu* c, const samp_par& p) {
    for (int k = 0; k < 4; k++) {
        // Keeps the low 32 bits of the 64-bit result, so values outside the unsigned range wrap
        // instead of clamping: 3000000000.0 comes back unchanged, -1.0 gives 0xFFFFFFFF and
        // 4294967296.0 gives 0.
        const uint32_t v = (uint32_t)(uint64_t)trunc_i64(p.border[k]);
        memcpy((uint8_t*)arg_p(c, 1) + 4 * k, &v, 4);
    }
}

// Byte offset of a view inside the storage the builder describes (0 for a null view).
uint64_t builder_view_offset(const tex_builder_t* b, const view_t* v) {
    // A view that selects neither levels nor layers starts where the storage starts, so the layout
    // need not be computed.
    if (!v || !(v->set_levels || v->set_layers)) return 0;
    nvn_texlayout L;
    nvn_tex_layout(&b->d, &L);
    const uint64_t levels = v->set_levels ? nvn_tex_level_offset(&b->d, v->base_level) : 0;
    // The two parts add up: the start of the base level, then min_layer whole layers. With no
    // level selection, min_layer 2 and a layer size of 0x10000, the offset is 0x20000. The cast
    // makes the product 64 bits wide before it can overflow.
    return levels + (v->set_layers ? (uint64_t)v->min_layer * L.layer_size : 0);
}

bool views_equal(const view_t* a, const view_t* b) {
    // Covers the six set_ flags tested below, which are read here as the low bits of the view's
    // first byte. Moving those flags within view_t would break this comparison.
    const uint8_t flags = 0x3F;
    if ((*(const uint8_t*)a & flags) != (*(const uint8_t*)b & flags)) return false;
    // The flags are known to match by now, so testing those of a is enough. A field whose flag is
    // clear is ignored: two views with set_levels 0 compare equal even if their base_level values
    // differ.
    if (a->set_levels && (a->base_level != b->base_level || a->nlevels != b->nlevels)) return false;
    if (a->set_layers && (a->min_layer != b->min_layer || a->nlayers != b->nlayers)) return false;
    if (a->set_format && a->format != b->format) return false;
    if (a->set_target && a->target != b->target) return false;
    if (a->set_swizzle && memcmp(a->swz, b->swz, sizeof a->swz)) return false;
    if (a->set_dsmode && a->dsmode != b->dsmode) return false;
    return true;
}

}  // namespace

// ---- texture builder ----

NVN_ENTRY(nvnTextureBuilderGetDevice) { ret_x(c, (uint64_t)(uintptr_t)tb(c)->dev); }
// The cast to uint32_t stops sign extension: a field holding -1 would be answered as 0xFFFFFFFF,
// not as 64 set bits.
NVN_ENTRY(nvnTextureBuilderGetTarget) { ret_x(c, (uint32_t)tb(c)->d.target); }
NVN_ENTRY(nvnTextureBuilderGetWidth) { ret_x(c, tb(c)->d.width); }
NVN_ENTRY(nvnTextureBuilderGetHeight) { ret_x(c, tb(c)->d.height); }
NVN_ENTRY(nvnTextureBuilderGetDepth) { ret_x(c, tb(c)->d.depth); }
NVN_ENTRY(nvnTextureBuilderGetLevels) { ret_x(c, tb(c)->d.levels); }
NVN_ENTRY(nvnTextureBuilderGetFormat) { ret_x(c, (uint32_t)tb(c)->d.format); }
NVN_ENTRY(nvnTextureBuilderGetSamples) { ret_x(c, (uint32_t)tb(c)->d.samples); }
NVN_ENTRY(nvnTextureBuilderGetStride) { ret_x(c, tb(c)->d.stride); }
NVN_ENTRY(nvnTextureBuilderGetSwizzle) { out_swizzle(c, tb(c)->d); }
// A fixed answer that does not depend on the builder; the texture getter below does the same.
// Texture views do store a mode, with its own setter and getter.
NVN_ENTRY(nvnTextureBuilderGetDepthStencilMode) { ret_x(c, 0); }
NVN_ENTRY(nvnTextureBuilderGetMemoryPool) { ret_x(c, (uint64_t)(uintptr_t)tb(c)->pool); }
// Offsets keep all 64 bits, unlike the 32-bit results around them.
NVN_ENTRY(nvnTextureBuilderGetMemoryOffset) { ret_x(c, (uint64_t)tb(c)->off); }
NVN_ENTRY(nvnTextureBuilderGetViewOffset) { ret_x(c, builder_view_offset(tb(c), (const view_t*)arg_p(c, 1))); }
// Zero tells the game that no ZCull storage has to be reserved, in line with the save and restore
// commands, which do nothing.
NVN_ENTRY(nvnTextureBuilderGetZCullStorageSize) { ret_x(c, 0); }

// ---- texture ----

NVN_ENTRY(nvnTextureGetTarget) { ret_x(c, (uint32_t)tex(c)->d.target); }
NVN_ENTRY(nvnTextureGetLevels) { ret_x(c, tex(c)->d.levels); }
NVN_ENTRY(nvnTextureGetFormat) { ret_x(c, (uint32_t)tex(c)->d.format); }
NVN_ENTRY(nvnTextureGetSamples) { ret_x(c, (uint32_t)tex(c)->d.samples); }
NVN_ENTRY(nvnTextureGetStride) { ret_x(c, tex(c)->d.stride); }
NVN_ENTRY(nvnTextureGetSwizzle) { out_swizzle(c, tex(c)->d); }
NVN_ENTRY(nvnTextureGetDepthStencilMode) { ret_x(c, 0); }
NVN_ENTRY(nvnTextureGetTextureAddress) { ret_x(c, (uint64_t)(uintptr_t)tex(c)->mem); }
NVN_ENTRY(nvnTextureGetMemoryPool) { ret_x(c, (uint64_t)(uintptr_t)tex(c)->pool); }
NVN_ENTRY(nvnTextureGetMemoryOffset) { ret_x(c, (uint64_t)tex(c)->off); }
NVN_ENTRY(nvnTextureGetDebugID) { ret_x(c, tex(c)->serial); }
NVN_ENTRY(nvnTextureGetZCullStorageSize) { ret_x(c, 0); }

// ---- window builder and window ----

NVN_ENTRY(nvnWindowBuilderGetDevice) { ret_x(c, (uint64_t)(uintptr_t)wb(c)->dev); }
NVN_ENTRY(nvnWindowBuilderGetNativeWindow) { ret_x(c, (uint64_t)(uintptr_t)wb(c)->native); }
NVN_ENTRY(nvnWindowGetNativeWindow) { ret_x(c, (uint64_t)(uintptr_t)win(c)->native); }
NVN_ENTRY(nvnWindowBuilderGetPresentInterval) { ret_x(c, (uint32_t)wb(c)->interval); }
NVN_ENTRY(nvnWindowGetPresentInterval) { ret_x(c, (uint32_t)win(c)->interval); }
NVN_ENTRY(nvnWindowBuilderGetNumTextures) { ret_x(c, (uint32_t)wb(c)->ntex); }
NVN_ENTRY(nvnWindowGetNumTextures) { ret_x(c, (uint32_t)win(c)->ntex); }
NVN_ENTRY(nvnWindowBuilderGetTexture) {
    const int32_t i = (int32_t)arg_x(c, 1);
    // The index is read as signed, so -1 is refused by the first test. The limit of 3 bounds the
    // array access whatever ntex says, and ntex hides slots not in use: with two textures, index 2
    // answers 0.
    ret_x(c, i >= 0 && i <= 3 && i < wb(c)->ntex ? (uint64_t)(uintptr_t)wb(c)->tex[i] : 0);
}
NVN_ENTRY(nvnWindowGetCrop) {
    const win_t* w = win(c);
    int32_t r[4] = {w->crop[0], w->crop[1], w->crop[2], w->crop[3]};
    // Width and height both 0 stand for no crop, and the answer becomes the whole first texture,
    // such as 0, 0, 1920, 1080. If only one of them is 0, or there is no texture, the stored
    // values go out as they are. Only the local copy changes, so the window still counts as
    // uncropped.
    if (!r[2] && !r[3] && w->ntex && w->tex[0]) {
        r[0] = r[1] = 0;
        r[2] = (int32_t)w->tex[0]->d.width;
        r[3] = (int32_t)w->tex[0]->d.height;
    }
    memcpy(arg_p(c, 1), r, sizeof r);
}

// ---- texture views ----

NVN_ENTRY(nvnTextureViewSetSwizzle) {
    // Gathers and checks all four channels before the view is touched, so an invalid value stops
    // the process with the old swizzle still whole.
    uint8_t s[4];
    for (int k = 0; k < 4; k++) {
        const uint32_t v = u32(c, 1 + k);
        if (v > 5) rt_fatal("nvn: invalid texture view swizzle %u", v);
        s[k] = (uint8_t)v;
    }
    memcpy(view(c)->swz, s, sizeof s);
    // The flag is what makes the stored values count: views_equal skips the swizzle without it,
    // and the getter returns it.
    view(c)->set_swizzle = 1;
}
NVN_ENTRY(nvnTextureViewSetDepthStencilMode) {
    const uint32_t mode = u32(c, 1);
    if (mode > 1) rt_fatal("nvn: invalid texture view depth-stencil mode %u", mode);
    view(c)->dsmode = mode & 3;
    view(c)->set_dsmode = 1;
}
// In these view getters the outputs are written even when the field was never set. The return
// value, the field's set_ flag, tells the game whether to use them.
NVN_ENTRY(nvnTextureViewGetLevels) {
    out<int32_t>(c, 1, view(c)->base_level);
    out<int32_t>(c, 2, view(c)->nlevels);
    ret_x(c, view(c)->set_levels);
}
NVN_ENTRY(nvnTextureViewGetFormat) {
    out<int32_t>(c, 1, view(c)->format);
    ret_x(c, view(c)->set_format);
}
NVN_ENTRY(nvnTextureViewGetTarget) {
    out<int32_t>(c, 1, view(c)->target);
    ret_x(c, view(c)->set_target);
}
NVN_ENTRY(nvnTextureViewGetSwizzle) {
    for (int k = 0; k < 4; k++) out<int32_t>(c, 1 + k, view(c)->swz[k]);
    ret_x(c, view(c)->set_swizzle);
}
NVN_ENTRY(nvnTextureViewGetDepthStencilMode) {
    out<int32_t>(c, 1, view(c)->dsmode);
    ret_x(c, view(c)->set_dsmode);
}
NVN_ENTRY(nvnTextureViewCompare) { ret_x(c, views_equal(view(c), (const view_t*)arg_p(c, 1))); }

// ---- sampler builder and sampler ----

NVN_ENTRY(nvnSamplerBuilderGetDevice) { ret_x(c, (uint64_t)(uintptr_t)sb(c)->dev); }
NVN_ENTRY(nvnSamplerBuilderGetLodClamp) { lod_clamp(c, sb(c)->p); }
NVN_ENTRY(nvnSamplerGetLodClamp) { lod_clamp(c, samp(c)->p); }
NVN_ENTRY(nvnSamplerBuilderGetLodBias) { ret_s(c, sb(c)->p.lod_bias); }
NVN_ENTRY(nvnSamplerGetLodBias) { ret_s(c, samp(c)->p.lod_bias); }
NVN_ENTRY(nvnSamplerBuilderGetMaxAnisotropy) { ret_s(c, sb(c)->p.aniso); }
NVN_ENTRY(nvnSamplerGetMaxAnisotropy) { ret_s(c, samp(c)->p.aniso); }
NVN_ENTRY(nvnSamplerBuilderGetLodSnap) { ret_s(c, sb(c)->p.lod_snap); }
NVN_ENTRY(nvnSamplerBuilderGetCompare) { compare(c, sb(c)->p); }
NVN_ENTRY(nvnSamplerGetCompare) { compare(c, samp(c)->p); }
NVN_ENTRY(nvnSamplerGetMinMagFilter) {
    out<uint32_t>(c, 1, samp(c)->p.minf);
    out<uint32_t>(c, 2, samp(c)->p.magf);
}
NVN_ENTRY(nvnSamplerGetWrapMode) {
    out<uint32_t>(c, 1, samp(c)->p.ws);
    out<uint32_t>(c, 2, samp(c)->p.wt);
    out<uint32_t>(c, 3, samp(c)->p.wr);
}
NVN_ENTRY(nvnSamplerBuilderGetBorderColor) { memcpy(arg_p(c, 1), sb(c)->p.border, sizeof sb(c)->p.border); }
NVN_ENTRY(nvnSamplerGetBorderColor) { memcpy(arg_p(c, 1), samp(c)->p.border, sizeof samp(c)->p.border); }
NVN_ENTRY(nvnSamplerBuilderSetBorderColori) {
    int32_t in[4];
    memcpy(in, arg_p(c, 1), sizeof in);
    // Converts by value, not by bits, so 255 is stored as 255.0 and the integer getters can
    // truncate it back.
    for (int k = 0; k < 4; k++) sb(c)->p.border[k] = (float)in[k];
}
NVN_ENTRY(nvnSamplerBuilderSetBorderColorui) {
    uint32_t in[4];
    memcpy(in, arg_p(c, 1), sizeof in);
    for (int k = 0; k < 4; k++) sb(c)->p.border[k] = (float)in[k];
}
NVN_ENTRY(nvnSamplerBuilderGetBorderColori) { border_i(c, sb(c)->p); }
NVN_ENTRY(nvnSamplerGetBorderColori) { border_i(c, samp(c)->p); }
NVN_ENTRY(nvnSamplerBuilderGetBorderColorui) { border_ui(c, sb(c)->p); }
NVN_ENTRY(nvnSamplerGetBorderColorui) { border_ui(c, samp(c)->p); }
NVN_ENTRY(nvnSamplerCompare) {
    // Compares raw bytes across the whole parameter block, so a field added to samp_par takes part
    // by itself. Floats are equal only bit for bit: 0.0 and -0.0 count as different.
    ret_x(c, memcmp(&samp(c)->p, &((const samp_t*)arg_p(c, 1))->p, sizeof(samp_par)) == 0);
}
// x0 already holds the sampler's address, which is the answer.
NVN_ENTRY(nvnSamplerGetDebugID) {}

// ---- colour, channel mask and blend states ----

NVN_ENTRY(nvnColorStateSetLogicOp) {
    const uint32_t op = u32(c, 1);
    // The check comes before the packed word is touched, as set_field does none of its own. Values
    // 0 to 15 are accepted here and for the alpha function below.
    if (op > 15) rt_fatal("nvn: logic op %u", op);
    set_field<color_st>(c, COLOR_LOGIC_OP, op);
}
NVN_ENTRY(nvnColorStateSetAlphaTest) {
    const uint32_t f = u32(c, 1);
    if (f > 15) rt_fatal("nvn: alpha func %u", f);
    set_field<color_st>(c, COLOR_ALPHA_FUNC, f);
}
NVN_ENTRY(nvnColorStateGetBlendEnable) {
    const uint32_t i = u32(c, 1);
    // The field holds one enable bit per colour target: with 0b101, targets 0 and 2 answer 1 and
    // target 1 answers 0. An index above 7 answers 0 and never reaches the shift.
    ret_x(c, i > 7 ? 0 : (nvn_field_get(word<color_st>(c), COLOR_BLEND_EN) >> i) & 1);
}
NVN_ENTRY(nvnColorStateGetLogicOp) { ret_field<color_st>(c, COLOR_LOGIC_OP); }
NVN_ENTRY(nvnColorStateGetAlphaTest) { ret_field<color_st>(c, COLOR_ALPHA_FUNC); }

NVN_ENTRY(nvnChannelMaskStateGetChannelMask) {
    const uint32_t i = u32(c, 1);
    // Each target owns four bits, the lowest going to the first output. With mask 0x73 and index
    // 1, the shift leaves 7, so the outputs are 1, 1, 1, 0. An index above 7 reports all four
    // channels as off.
    const uint32_t bits = i > 7 ? 0 : (word<chmask_st>(c).mask >> (4 * i)) & 0xF;
    // The flags are written as single bytes to arguments 2 to 5; a wider type would overwrite
    // whatever lies next to the game's variables.
    for (int k = 0; k < 4; k++) out<uint8_t>(c, 2 + k, (bits >> k) & 1);
}

NVN_ENTRY(nvnBlendStateGetBlendTarget) { ret_field<blend_st>(c, BLEND_TARGET); }
NVN_ENTRY(nvnBlendStateGetBlendFunc) {
    const blend_st w = word<blend_st>(c);
    out<uint32_t>(c, 1, (uint32_t)nvn_field_get(w, BLEND_SRC_RGB));
    out<uint32_t>(c, 2, (uint32_t)nvn_field_get(w, BLEND_DST_RGB));
    out<uint32_t>(c, 3, (uint32_t)nvn_field_get(w, BLEND_SRC_A));
    out<uint32_t>(c, 4, (uint32_t)nvn_field_get(w, BLEND_DST_A));
}
NVN_ENTRY(nvnBlendStateGetBlendEquation) {
    const blend_st w = word<blend_st>(c);
    out<uint32_t>(c, 1, (uint32_t)nvn_field_get(w, BLEND_EQ_RGB));
    out<uint32_t>(c, 2, (uint32_t)nvn_field_get(w, BLEND_EQ_A));
}
NVN_ENTRY(nvnBlendStateSetAdvancedMode) {
    const uint32_t mode = u32(c, 1);
    // Mode 0 needs no storing because no other mode gets past this line. That is also why the
    // three advanced setters that follow can ignore their arguments.
    if (mode) rt_fatal("nvn: advanced blend mode %u is not implemented", mode);
}
NVN_ENTRY(nvnBlendStateSetAdvancedOverlap) {}
NVN_ENTRY(nvnBlendStateSetAdvancedPremultipliedSrc) {}
NVN_ENTRY(nvnBlendStateSetAdvancedNormalizedDst) {}

// ---- multisample, polygon, depth-stencil and vertex states ----

NVN_ENTRY(nvnMultisampleStateGetMultisampleEnable) { ret_x(c, ms(c)->enable); }
NVN_ENTRY(nvnMultisampleStateGetSamples) { ret_x(c, ms(c)->samples); }
NVN_ENTRY(nvnMultisampleStateGetAlphaToCoverageEnable) { ret_x(c, ms(c)->a2c); }
NVN_ENTRY(nvnMultisampleStateGetRasterSamples) { ret_x(c, ms(c)->raster_samples); }
NVN_ENTRY(nvnMultisampleStateSetRasterSamples) {
    const uint32_t n = u32(c, 1);
    // The limit guarantees that the narrowing to uint8_t loses nothing; 0 is accepted. A negative
    // argument becomes a huge unsigned value and is refused, and the cast in the message prints it
    // as negative again.
    if (n > 16) rt_fatal("nvn: raster samples %d", (int)n);
    ((ms_st*)arg_p(c, 0))->raster_samples = (uint8_t)n;
}
NVN_ENTRY(nvnMultisampleStateSetAlphaToCoverageDither) { ((ms_st*)arg_p(c, 0))->a2c_dither = nvn_arg_bool(c, 1); }

NVN_ENTRY(nvnPolygonStateGetCullFace) { ret_field<poly_st>(c, POLY_CULL); }
NVN_ENTRY(nvnPolygonStateGetFrontFace) { ret_field<poly_st>(c, POLY_FRONT); }
NVN_ENTRY(nvnPolygonStateGetPolygonMode) { ret_field<poly_st>(c, POLY_MODE); }
NVN_ENTRY(nvnPolygonStateGetPolygonOffsetEnables) { ret_field<poly_st>(c, POLY_OFFSET_EN); }

NVN_ENTRY(nvnDepthStencilStateGetDepthTestEnable) { ret_field<ds_st>(c, DS_DT); }
NVN_ENTRY(nvnDepthStencilStateGetDepthWriteEnable) { ret_field<ds_st>(c, DS_DW); }
NVN_ENTRY(nvnDepthStencilStateGetDepthFunc) { ret_field<ds_st>(c, DS_DF); }
NVN_ENTRY(nvnDepthStencilStateGetStencilTestEnable) { ret_field<ds_st>(c, DS_ST); }
// Only face value 2 selects the back-face field; any other value, including one that names both
// faces, reads the front.
NVN_ENTRY(nvnDepthStencilStateGetStencilFunc) { ret_field<ds_st>(c, u32(c, 1) == 2 ? DS_SF_B : DS_SF_F); }
NVN_ENTRY(nvnDepthStencilStateGetStencilOp) {
    const ds_st w = word<ds_st>(c);
    // Same face rule as in GetStencilFunc. Argument 1 carries the face, so the three outputs start
    // at argument 2.
    const bool back = u32(c, 1) == 2;
    out<uint32_t>(c, 2, (uint32_t)nvn_field_get(w, back ? DS_FAIL_B : DS_FAIL_F));
    out<uint32_t>(c, 3, (uint32_t)nvn_field_get(w, back ? DS_ZFAIL_B : DS_ZFAIL_F));
    out<uint32_t>(c, 4, (uint32_t)nvn_field_get(w, back ? DS_ZPASS_B : DS_ZPASS_F));
}

NVN_ENTRY(nvnVertexAttribStateGetFormat) {
    const va_st w = word<va_st>(c);
    out<uint32_t>(c, 1, (uint32_t)nvn_field_get(w, VA_FMT));
    // The offset is written as 8 bytes while the format above takes 4, so the game's two variables
    // differ in size.
    out<uint64_t>(c, 2, nvn_field_get(w, VA_OFFSET));
}
NVN_ENTRY(nvnVertexAttribStateGetStreamIndex) { ret_field<va_st>(c, VA_STREAM); }
NVN_ENTRY(nvnVertexStreamStateGetStride) { ret_x(c, ((const vs_st*)arg_p(c, 0))->stride); }
NVN_ENTRY(nvnVertexStreamStateGetDivisor) { ret_x(c, ((const vs_st*)arg_p(c, 0))->divisor); }
