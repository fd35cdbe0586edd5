// Attachment feedback loops: a fragment shader that samples a colour or depth target of the pass
// it draws into. A sampled target written earlier in the pass needs a barrier between the write
// and the read: in restart mode the pass is ended and begun again (its begin places a full
// barrier); in layout mode the target's image learns the feedback-loop layout once (the pass
// restarts so that its begin moves the image into it), and later draws record a by-region barrier
// whenever the target was written since the last one.
#include <cstring>

#include "base/cfg.h"
#include "gpu/pipe/gfx_shader.h"
#include "base/log.h"
#include "nvn/nvn_program.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_ub.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_texture.h"

namespace {

typedef unsigned long long ull;

constexpr uint32_t DEPTH_BIT = 1u << 8;
constexpr int NVN_FRAGMENT = 1;  // the NVN stage index of fragment bindings

int fb_mode() {
    const VkCtx* c = vk_ctx();
    return c ? c->feedback : VK_FEEDBACK_OFF;
}

// The subresource a texture handle samples (texture lock held); no image when none resolves.
SubRange lookup(uint64_t h) {
    SubRange r{};
    view_t v{};
    int hv = 0;
    const VkTexImage* img = vk_texture_by_id_locked((int)(h & 0xfffff), &v, &hv);
    if (!img) return r;
    r.image = img->image;
    r.l0 = 0;
    r.l1 = img->levels;
    r.a0 = 0;
    r.a1 = img->layers;
    if (hv && v.set_levels && v.base_level < img->levels) {
        r.l0 = v.base_level;
        r.l1 = v.nlevels && v.base_level + (uint32_t)v.nlevels < img->levels ? v.base_level + v.nlevels : img->levels;
    }
    if (hv && v.set_layers && v.min_layer < img->layers) {
        r.a0 = v.min_layer;
        r.a1 = v.nlayers && (uint32_t)v.min_layer + v.nlayers < img->layers ? v.min_layer + v.nlayers : img->layers;
    }
    return r;
}

bool same_range(const SubRange& a, const SubRange& b) {
    return a.image == b.image && a.l0 == b.l0 && a.l1 == b.l1 && a.a0 == b.a0 && a.a1 == b.a1;
}

// The memo's answer for h, else a lookup remembered when its slot has a token.
SubRange sampled_range(DrawCtx* dc, uint64_t h, bool* locked) {
    const int mode = vk_draw_tex_memo_mode();
    const int id = (int)(h & 0xfffff);
    FbMemo* e = &dc->FM[(h * 0x9e3779b97f4a7c15ull) >> 51];
    const uint32_t gen = vk_texture_slots_gen();
    bool hit = false;
    if (mode && e->h == h) {
        if (e->gen == gen) {
            hit = true;
        } else if (e->tok && e->tok == vk_texture_slot_token(id)) {
            e->gen = gen;
            hit = true;
        }
    }
    if (hit && mode != 2) return e->r;
    if (!*locked) {
        vk_texture_lock();
        *locked = true;
    }
    const SubRange r = lookup(h);
    if (hit) {
        if (!same_range(r, e->r)) rt_fatal("vk_exec: feedback memo of handle %#llx differs from a lookup", (ull)h);
        return r;
    }
    const uint64_t tok = vk_texture_slot_token(id);
    if (mode && tok) *e = FbMemo{h, tok, gen, r};
    return r;
}

bool hits_target(const VkExecTarget& t, const SubRange& r) {
    if (!t.image || t.image != r.image || t.level < r.l0 || t.level >= r.l1) return false;
    return t.is3d || (t.base_layer < r.a1 && r.a0 < t.base_layer + t.layers);
}

// The attachments of the pass that fs samples through its bound fragment textures.
uint32_t scan(VkExec* ex, const GfxShader* fs) {
    DrawCtx* dc = dc_cur();
    const GfxShaderRes* res = nullptr;
    const int nres = gfx_shader_resources(fs, GFX_RES_TEX, &res);
    uint32_t mask = 0;
    bool locked = false;
    for (int i = 0; i < nres; i++) {
        const GfxShaderRes& r = res[i];
        const uint32_t cnt = r.count ? r.count : 1;
        for (uint32_t k = 0; k < cnt; k++) {
            int slot;
            if (r.count > 1 && r.slot < 0) {
                const uint32_t off = 4u * r.handle + 8u * k - 32u;
                if (off >= 256) continue;
                slot = (int)(off / 8);
            } else {
                slot = r.slot + (int)k;
            }
            if (slot < 0 || slot > 127) continue;
            const uint64_t h = ex->tex[NVN_FRAGMENT][slot];
            if (!h) continue;
            const SubRange s = sampled_range(dc, h, &locked);
            if (!s.image) continue;
            for (uint32_t j = 0; j < ex->pass_ncolor && j < 8; j++)
                if (hits_target(ex->color[j], s)) mask |= 1u << j;
            if (hits_target(ex->depth, s)) mask |= DEPTH_BIT;
        }
    }
    if (locked) vk_texture_unlock();
    return mask;
}

void restart(VkExec* ex) {
    vk_exec_pass_end(ex);
    vk_exec_pass_begin(ex);
    dc_cur()->frame->fb_restarts++;
}

}  // namespace

uint32_t feedback_prepare(VkExec* ex, const GfxShader* fs) {
    const int mode = fb_mode();
    if (mode == VK_FEEDBACK_OFF || !fs || !ex->in_pass) return 0;
    uint32_t sampled;
    if (ex->fb_fs == fs && ex->fb_serial == ex->tex_serial && ex->fb_pass == ex->pass_serial) {
        sampled = ex->fb_sampled;
    } else {
        sampled = scan(ex, fs);
        ex->fb_fs = fs;
        ex->fb_serial = ex->tex_serial;
        ex->fb_pass = ex->pass_serial;
        ex->fb_sampled = sampled;
    }
    const uint32_t flags = sampled & ex->fb_dirty;
    if (flags) dc_cur()->frame->fb_draws++;
    if (mode == VK_FEEDBACK_RESTART) {
        if (flags) restart(ex);
        return 0;
    }
    if (!(flags & ~ex->fbl_mask)) return sampled & ex->fbl_mask;
    vk_texture_lock();
    for (uint32_t j = 0; j < 9; j++) {
        if (!(flags >> j & 1)) continue;
        const VkExecTarget& t = j < 8 ? ex->color[j] : ex->depth;
        // The texture cache's own record: the pass begin reads the flag under the same lock.
        if (t.img && t.img->fb_usage) const_cast<VkTexImage*>(t.img)->fb_learned = 1;
    }
    vk_texture_unlock();
    restart(ex);
    return sampled & ex->fbl_mask;
}

void feedback_barrier(VkExec* ex) {
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    mb.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    mb.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    rc_vkCmdPipelineBarrier2(ex->cb, &di);
    ex->recorded++;
    ex->fb_dirty = 0;
    dc_cur()->frame->fb_barriers++;
}

void feedback_written(VkExec* ex, const VkPipeState* s) {
    if (fb_mode() == VK_FEEDBACK_OFF) return;
    const uint64_t ds = s->ds;
    if (ex->depth.image && ((nvn_field_get(ds, DS_DT) && nvn_field_get(ds, DS_DW)) || nvn_field_get(ds, DS_ST)))
        ex->fb_dirty |= DEPTH_BIT;
    for (uint32_t j = 0; j < ex->pass_ncolor && j < 8; j++)
        if (ex->color[j].image && vk_pipeline_target_wmask(s, (int)j)) ex->fb_dirty |= 1u << j;
}
