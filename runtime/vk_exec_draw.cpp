// Draw and dispatch ops of the replay, their binds, uniform updates and breadcrumbs. A stand-in
// until draws are recorded: binds resolve what they name (buffer ranges to pool buffers, texture
// and image handles to the texture cache's images, which uploads what changed, and texture
// handles to their samplers), draws look up their targets, uniform updates go to vk_exec_ub;
// nothing is drawn and no draw crumb is written.
#include "vk_exec_draw.h"

#include "log.h"
#include "nvn_texture.h"
#include "start.h"
#include "vk_exec.h"
#include "vk_exec_ub.h"
#include "vk_exec_desc.h"
#include "vk_mem_census.h"
#include "vk_mem_mirror.h"
#include "vk_mem_pool.h"
#include "vk_memory.h"
#include "vk_tex_sampler.h"
#include "vk_texture.h"

namespace {

typedef unsigned long long ull;

constexpr uint64_t UNRESOLVED_LOGGED = 16;

uint64_t n_unresolved;
PlatOnce g_said;

void say(void*) {
    rt_log("vk: the replay walks every submission, resolving its buffers, textures and render targets, and runs "
           "its passes, clears, buffer copies and uniform updates on the GPU and its events, counters and fills on "
           "the CPU; draws are not recorded yet (nothing is drawn)");
}

// Texture (kind 0) and image (kind 2) handles to texture IDs against the bound pool's base, as the
// draw code rebases them, and each ID to its image: resolution uploads what changed. The sampler
// ID of a texture or separate sampler (kind 1) handle (bits 20 and up, against the sampler pool's
// base) makes its sampler.
void need_textures(const VkExec* ex, const p_bind_handles* b, int kind) {
    if (b->n < 1 || b->n > 32) return;
    const int32_t tb = nvn_tex_pool_base(ex->tex_pool);
    const int32_t sb = kind != 2 ? nvn_samp_pool_base(ex->samp_pool) : 0;
    vk_texture_lock();
    for (int i = 0; i < b->n; i++) {
        const uint64_t h = b->h[i];
        if (!h) continue;
        if (kind != 1) {
            const int id = kind == 2 ? (int)((h & 0xfffff) + (uint64_t)tb) : (int)((h + (uint64_t)tb) & 0xfffff);
            vk_texture_by_id_locked(id, nullptr, nullptr);
        }
        if (kind != 2) vk_sampler_by_id_locked((int)((h >> 20 & 0xfff) + (uint64_t)sb));
    }
    vk_texture_unlock();
}

}  // namespace

void vk_exec_need_range(const char* what, int use, uint64_t addr, uint64_t size, bool bound) {
    if (!addr) return;
    VkMemSpan sp;
    if (vk_mem_resolve(addr, size ? size : 1, &sp)) {
        vk_mem_count(sp.cls, use, size);
        if (sp.pool && (rt_trace & RT_TRACE_PERF)) vk_mem_bound_note(sp.pool);
        if (bound && vk_mirror_on && sp.pool) vk_mem_use(&sp);
        return;
    }
    const uint64_t n = ++n_unresolved;
    if (n <= UNRESOLVED_LOGGED)
        rt_log("vk: %s range %#llx (%llu bytes) is in no pool buffer: skipped (%llu so far)", what, (ull)addr,
               (ull)size, (ull)n);
}

void vk_exec_draw_note() { plat_once(&g_said, say, nullptr); }

void vk_exec_op_draw(VkExec* ex, uint32_t op, const void* p) {
    switch (op) {
    case OP_BIND_VBUF: {
        const p_bind_vbuf* b = (const p_bind_vbuf*)p;
        for (int i = 0; i < b->n && i < 16; i++)
            vk_exec_need_range("vertex buffer", VK_MUSE_VB, b->r[i].address, b->r[i].size, true);
        break;
    }
    case OP_BIND_UBO: {
        const p_bind_buf* b = (const p_bind_buf*)p;
        vk_exec_need_range("uniform buffer", VK_MUSE_UBO, b->addr, b->size, true);
        break;
    }
    case OP_BIND_SSBO: {
        const p_bind_buf* b = (const p_bind_buf*)p;
        vk_exec_need_range("storage buffer", VK_MUSE_SSBO, b->addr, b->size, true);
        break;
    }
    case OP_BIND_TEX: need_textures(ex, (const p_bind_handles*)p, 0); break;
    case OP_BIND_SAMP: need_textures(ex, (const p_bind_handles*)p, 1); break;
    case OP_BIND_IMG: need_textures(ex, (const p_bind_handles*)p, 2); break;
    case OP_UPDATE_UB: ub_update(ex, (const p_update_ub*)p); break;
    case OP_DRAW:
    case OP_DRAW_IDX:
    case OP_DRAW_IDX_IND:
    case OP_DRAW_IND_MULTI: vk_exec_pass_begin(ex); break;
    default: break;
    }
}

void vk_exec_draw_new_cb() { desc_new_cb(); }

void vk_draw_crumbs_report() {}

void vk_draw_crumbs_report_fence(uint64_t) {}

uint32_t vk_draw_crumbs_seq() { return 0; }

void vk_draw_crumbs_print_id(uint32_t seq, uint64_t stage) {
    rt_log("  stage=%#llx marker=%u (no draw crumbs recorded)", (unsigned long long)stage, seq);
}
