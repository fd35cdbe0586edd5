// Pipelines and shaders: the dynamic state of a draw. Pipelines are keyed on as little state as
// possible; the rest is recorded on the command buffer before each draw, either whole or only
// what differs from what the same thread last recorded into the same command buffer. Every
// command goes through the recorder's wrappers.
//
// No lock: each thread keeps its own last values (`DC`), so delta recording holds only while one
// thread records into one command buffer at a time; the device functions are written once by the
// module's start-up, before any of this runs.
#include <cstddef>
#include <cstring>

#include "base/cfg.h"
#include "gpu/pipe/gfx_shader.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline.h"
#include "nvn/nvn_program.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "gpu/device/vk_rec.h"

namespace {

constexpr uint32_t ALL_BINDINGS = 0x1ffff;  // streams 0-15 and the zero binding 16

// The dynamic values of one state, as Vulkan takes them; compared bytewise, so every byte is set.
struct DynVals {
    VkCullModeFlags cull;
    VkFrontFace front;
    VkPrimitiveTopology topo;
    VkBool32 dt, dw, st, bias, discard, restart, clamp, a2c;
    VkCompareOp df;
    VkCompareOp scmp[2];   // front, back
    VkStencilOp sop[2][3];  // fail, pass, depth-fail; front, back
    VkPolygonMode poly;
    uint32_t n;
    VkBool32 en[8];
    VkColorBlendEquationEXT eq[8];
    VkColorComponentFlags wm[8];
};

// What the targets' values (n, en, eq, wm) are made of: the fragment shader, the targets'
// formats, and the blend, colour and channel-mask state (one run of bytes in the state).
constexpr size_t TGT_AT = offsetof(VkPipeState, blend), TGT_END = offsetof(VkPipeState, ms);
struct TgtIn {
    const GfxShader* fs;
    int32_t color_fmt[8];
    uint8_t bytes[TGT_END - TGT_AT];
};

// What this thread last recorded.
struct DynCache {
    DynVals v;
    const GfxShader* vs;
    va_st vattr[16];
    vs_st vstream[16];
    uint32_t streams;
    TgtIn tgt;
    uint64_t serial;
};
thread_local DynCache DC;

int no_cull() {
    static const int on = cfg_bool("KEZ_NO_CULL");
    return on;
}

VkCompareOp compare_op(uint64_t f) { return f >= 1 && f <= 8 ? (VkCompareOp)(f - 1) : VK_COMPARE_OP_ALWAYS; }
VkStencilOp stencil_op(uint64_t o) { return o >= 1 && o <= 8 ? (VkStencilOp)(o - 1) : VK_STENCIL_OP_KEEP; }

// The polygon word's dynamic values: cull mode, front face and the depth-bias enable of the mode
// in use (offset bits point, line, fill; mode 3 counts as fill).
void dyn_poly_vals(uint32_t poly, DynVals* o) {
    static const VkCullModeFlags culls[4] = {VK_CULL_MODE_NONE, VK_CULL_MODE_FRONT_BIT, VK_CULL_MODE_BACK_BIT,
                                             VK_CULL_MODE_FRONT_AND_BACK};
    o->cull = no_cull() ? (VkCullModeFlags)VK_CULL_MODE_NONE : culls[nvn_field_get(poly, POLY_CULL)];
    o->front = nvn_field_get(poly, POLY_FRONT) ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    const uint32_t mode = (uint32_t)nvn_field_get(poly, POLY_MODE);
    o->bias = (nvn_field_get(poly, POLY_OFFSET_EN) >> (mode == 3 ? 2 : mode)) & 1;
}

// All but the targets' values, which stay zero.
void dyn_vals_fixed(const VkPipeState* s, DynVals* o) {
    memset(o, 0, offsetof(DynVals, n));  // the targets' values are the caller's
    dyn_poly_vals(s->poly, o);
    o->topo = vk_pipeline_topology(s->prim);
    o->dt = (VkBool32)nvn_field_get(s->ds, DS_DT);
    o->dw = (VkBool32)nvn_field_get(s->ds, DS_DW);
    o->st = (VkBool32)nvn_field_get(s->ds, DS_ST);
    o->df = compare_op(nvn_field_get(s->ds, DS_DF));
    o->scmp[0] = compare_op(nvn_field_get(s->ds, DS_SF_F));
    o->scmp[1] = compare_op(nvn_field_get(s->ds, DS_SF_B));
    o->sop[0][0] = stencil_op(nvn_field_get(s->ds, DS_FAIL_F));
    o->sop[0][1] = stencil_op(nvn_field_get(s->ds, DS_ZPASS_F));
    o->sop[0][2] = stencil_op(nvn_field_get(s->ds, DS_ZFAIL_F));
    o->sop[1][0] = stencil_op(nvn_field_get(s->ds, DS_FAIL_B));
    o->sop[1][1] = stencil_op(nvn_field_get(s->ds, DS_ZPASS_B));
    o->sop[1][2] = stencil_op(nvn_field_get(s->ds, DS_ZFAIL_B));
    o->discard = s->raster_discard != 0;
    o->restart = s->prim_restart != 0;
    o->clamp = s->depth_clamp != 0;
    o->a2c = s->ms.a2c != 0;
    o->poly = polygon_mode((uint32_t)nvn_field_get(s->poly, POLY_MODE));
}

void dyn_targets(const VkPipeState* s, DynVals* o) {
    memset(&o->n, 0, sizeof *o - offsetof(DynVals, n));
    o->n = (uint32_t)target_count(s);
    for (uint32_t i = 0; i < o->n; i++) {
        const VkFormat f = target_format(s, (int)i);
        o->en[i] = (nvn_field_get(s->color, COLOR_BLEND_EN) >> i & 1) && f && blendable(f) ? VK_TRUE : VK_FALSE;
        const uint64_t b = s->blend[i];
        o->eq[i].srcColorBlendFactor = blend_factor((uint32_t)nvn_field_get(b, BLEND_SRC_RGB));
        o->eq[i].dstColorBlendFactor = blend_factor((uint32_t)nvn_field_get(b, BLEND_DST_RGB));
        o->eq[i].colorBlendOp = blend_op((uint32_t)nvn_field_get(b, BLEND_EQ_RGB));
        o->eq[i].srcAlphaBlendFactor = blend_factor((uint32_t)nvn_field_get(b, BLEND_SRC_A));
        o->eq[i].dstAlphaBlendFactor = blend_factor((uint32_t)nvn_field_get(b, BLEND_DST_A));
        o->eq[i].alphaBlendOp = blend_op((uint32_t)nvn_field_get(b, BLEND_EQ_A));
        o->wm[i] = (VkColorComponentFlags)target_wmask(s, (int)i);
    }
}

void dyn_vals(const VkPipeState* s, DynVals* o) {
    dyn_vals_fixed(s, o);
    dyn_targets(s, o);
}

void tgt_in(const VkPipeState* s, TgtIn* t) {
    t->fs = s->fs;
    memcpy(t->color_fmt, s->color_fmt, sizeof t->color_fmt);
    memcpy(t->bytes, (const uint8_t*)s + TGT_AT, sizeof t->bytes);
}

// The vertex bindings the state reads, recording the vertex input when it is dynamic.
uint32_t record_vertex_input(VkCommandBuffer cb, const VkPipeState* s) {
    VtxInput vi;
    vertex_input(s, &vi);
    uint32_t mask = 0;
    for (uint32_t i = 0; i < vi.n_bind; i++) mask |= 1u << vi.b[i].binding;
    if (P.dyn_vi) rec_vertex_input(P.set_vi, cb, vi.n_bind, vi.b, vi.n_attr, vi.a);
    return mask;
}

int record_extended(VkCommandBuffer cb, const DynVals& v) {
    int n = 0;
    if (P.dyn_clamp) rec_bool(P.set_clamp, cb, v.clamp), n++;
    if (P.dyn_poly) rec_polygon_mode(P.set_poly, cb, v.poly), n++;
    if (P.dyn_a2c) rec_bool(P.set_a2c, cb, v.a2c), n++;
    return n;
}

int record_targets(VkCommandBuffer cb, const DynVals& v, int en, int eq, int wm) {
    int n = 0;
    if (en && P.dyn_blend_en) rec_blend_enable(P.set_blend_en, cb, 0, v.n, v.en), n++;
    if (eq && P.dyn_blend_eq) rec_blend_equation(P.set_blend_eq, cb, 0, v.n, v.eq), n++;
    if (wm && P.dyn_wmask) rec_write_mask(P.set_wmask, cb, 0, v.n, v.wm), n++;
    return n;
}

void record_stencil(VkCommandBuffer cb, const DynVals& v, int face) {
    rc_vkCmdSetStencilOp(cb, face ? VK_STENCIL_FACE_BACK_BIT : VK_STENCIL_FACE_FRONT_BIT, v.sop[face][0],
                         v.sop[face][1], v.sop[face][2], v.scmp[face]);
}

uint32_t record_all(VkCommandBuffer cb, const VkPipeState* s, const DynVals& v) {
    rc_vkCmdSetCullMode(cb, v.cull);
    rc_vkCmdSetFrontFace(cb, v.front);
    rc_vkCmdSetPrimitiveTopology(cb, v.topo);
    rc_vkCmdSetDepthTestEnable(cb, v.dt);
    rc_vkCmdSetDepthWriteEnable(cb, v.dw);
    rc_vkCmdSetDepthCompareOp(cb, v.df);
    rc_vkCmdSetStencilTestEnable(cb, v.st);
    record_stencil(cb, v, 0);
    record_stencil(cb, v, 1);
    rc_vkCmdSetDepthBiasEnable(cb, v.bias);
    rc_vkCmdSetRasterizerDiscardEnable(cb, v.discard);
    rc_vkCmdSetPrimitiveRestartEnable(cb, v.restart);
    const uint32_t mask = s->vs ? record_vertex_input(cb, s) : ALL_BINDINGS;
    record_extended(cb, v);
    if (v.n) record_targets(cb, v, 1, 1, 1);
    return mask;
}

void remember(const VkPipeState* s, const DynVals& v, uint32_t mask, uint32_t same = 0) {
    if (same & VK_DYN_SAME_TARGETS) {
        memcpy(&DC.v, &v, offsetof(DynVals, n));
    } else {
        DC.v = v;
        tgt_in(s, &DC.tgt);
    }
    if (!(same & VK_DYN_SAME_VINPUT)) {
        DC.vs = s->vs;
        memcpy(DC.vattr, s->vattr, sizeof DC.vattr);
        memcpy(DC.vstream, s->vstream, sizeof DC.vstream);
    }
    DC.streams = mask;
    DC.serial++;
}

}  // namespace

uint32_t vk_pipeline_set_dynamic(VkCommandBuffer cb, const VkPipeState* s) {
    if (!ensure_init()) return ALL_BINDINGS;
    DynVals v;
    dyn_vals(s, &v);
    return record_all(cb, s, v);
}

uint32_t vk_pipeline_set_dynamic_delta(VkCommandBuffer cb, const VkPipeState* s, int valid, int* cmds,
                                       uint32_t same) {
    if (cmds) *cmds = 0;
    if (!ensure_init()) return ALL_BINDINGS;
    if (!valid) same = 0;
    if (s->vs != DC.vs) same &= ~VK_DYN_SAME_VINPUT;
    if (s->fs != DC.tgt.fs) same &= ~VK_DYN_SAME_TARGETS;
    DynVals v;
    // Draws that change other state keep their targets' values: those are not made again.
    TgtIn t;
    dyn_vals_fixed(s, &v);
    if (!(same & VK_DYN_SAME_TARGETS)) tgt_in(s, &t);
    if ((same & VK_DYN_SAME_TARGETS) || (valid && !memcmp(&t, &DC.tgt, sizeof t))) {
        v.n = DC.v.n;
        memcpy(v.en, DC.v.en, sizeof v.en);
        memcpy(v.eq, DC.v.eq, sizeof v.eq);
        memcpy(v.wm, DC.v.wm, sizeof v.wm);
    } else {
        dyn_targets(s, &v);
    }
    if (!valid) {
        const uint32_t mask = record_all(cb, s, v);
        remember(s, v, mask);
        if (cmds) *cmds = 1;
        return mask;
    }
    const DynVals& o = DC.v;
    int n = 0;
    if (v.cull != o.cull) rc_vkCmdSetCullMode(cb, v.cull), n++;
    if (v.front != o.front) rc_vkCmdSetFrontFace(cb, v.front), n++;
    if (v.topo != o.topo) rc_vkCmdSetPrimitiveTopology(cb, v.topo), n++;
    if (v.dt != o.dt) rc_vkCmdSetDepthTestEnable(cb, v.dt), n++;
    if (v.dw != o.dw) rc_vkCmdSetDepthWriteEnable(cb, v.dw), n++;
    if (v.df != o.df) rc_vkCmdSetDepthCompareOp(cb, v.df), n++;
    if (v.st != o.st) rc_vkCmdSetStencilTestEnable(cb, v.st), n++;
    for (int face = 0; face < 2; face++)
        if (v.scmp[face] != o.scmp[face] || memcmp(v.sop[face], o.sop[face], sizeof v.sop[face]) != 0)
            record_stencil(cb, v, face), n++;
    if (v.bias != o.bias) rc_vkCmdSetDepthBiasEnable(cb, v.bias), n++;
    if (v.discard != o.discard) rc_vkCmdSetRasterizerDiscardEnable(cb, v.discard), n++;
    if (v.restart != o.restart) rc_vkCmdSetPrimitiveRestartEnable(cb, v.restart), n++;
    uint32_t mask = DC.streams;
    if (!(same & VK_DYN_SAME_VINPUT) &&
        (s->vs != DC.vs || memcmp(s->vattr, DC.vattr, sizeof DC.vattr) != 0 ||
         memcmp(s->vstream, DC.vstream, sizeof DC.vstream) != 0)) {
        mask = s->vs ? record_vertex_input(cb, s) : ALL_BINDINGS;
        if (s->vs && P.dyn_vi) n++;
    }
    if (P.dyn_clamp && v.clamp != o.clamp) rec_bool(P.set_clamp, cb, v.clamp), n++;
    if (P.dyn_poly && v.poly != o.poly) rec_polygon_mode(P.set_poly, cb, v.poly), n++;
    if (P.dyn_a2c && v.a2c != o.a2c) rec_bool(P.set_a2c, cb, v.a2c), n++;
    if (v.n) {
        const int grew = v.n > o.n;
        n += record_targets(cb, v, grew || memcmp(v.en, o.en, sizeof v.en[0] * v.n) != 0,
                            grew || memcmp(v.eq, o.eq, sizeof v.eq[0] * v.n) != 0,
                            grew || memcmp(v.wm, o.wm, sizeof v.wm[0] * v.n) != 0);
    }
    remember(s, v, mask, same);
    if (cmds) *cmds = n;
    return mask;
}

uint32_t vk_pipeline_set_dynamic_poly(VkCommandBuffer cb, const VkPipeState* s, int* cmds) {
    if (cmds) *cmds = 0;
    // Called draw by draw: the start-up flag is read here, the call made only before start-up.
    if (!__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE) && !ensure_init()) return ALL_BINDINGS;
    DynVals v;
    dyn_poly_vals(s->poly, &v);
    DynVals& o = DC.v;
    int n = 0;
    if (v.cull != o.cull) rc_vkCmdSetCullMode(cb, v.cull), o.cull = v.cull, n++;
    if (v.front != o.front) rc_vkCmdSetFrontFace(cb, v.front), o.front = v.front, n++;
    if (v.bias != o.bias) rc_vkCmdSetDepthBiasEnable(cb, v.bias), o.bias = v.bias, n++;
    DC.serial++;
    if (cmds) *cmds = n;
    return DC.streams;
}

uint64_t vk_pipeline_dynamic_serial() { return DC.serial; }

PFN_vkCmdPushDescriptorSetKHR vk_pipeline_push_fn() { return ensure_init() ? P.push : nullptr; }

PFN_vkCmdPushDescriptorSetWithTemplateKHR vk_pipeline_push_tpl_fn() {
    return ensure_init() && P.tpl ? P.tpl_push : nullptr;
}

PFN_vkUpdateDescriptorSetWithTemplate vk_pipeline_update_tpl_fn() {
    return ensure_init() && P.tpl ? P.tpl_update : nullptr;
}

VkColorComponentFlags vk_pipeline_target_wmask(const VkPipeState* s, int i) {
    return ensure_init() ? (VkColorComponentFlags)target_wmask(s, i) : 0;
}
