// Descriptors of the draw code. A stand-in until descriptors are bound: the binds resolve what
// they name as they are replayed (buffer ranges to pool buffers, counted for the memory census and
// switched to mirrors; texture and image handles to the texture cache's images, which uploads
// what changed, and to their samplers), and bind_resources binds no descriptor but looks up the
// handles bound to the stages the pipeline uses; the zero buffer that unbound vertex streams read
// is made here once.
#include <cstring>

#include "log.h"
#include "nvn_texture.h"
#include "platform/platform.h"
#include "vk_exec_draw_int.h"
#include "vk_tex_sampler.h"
#include "vk_texture.h"

Placeholders Z;

namespace {

PlatOnce z_once;

void make_zero_buffer(void*) {
    VkCtx* c = vk_ctx();
    if (!c) rt_fatal("vk: zero buffer failed");
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = ZERO_BUFFER_SIZE;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
               VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
               VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &Z.zbuf, &Z.zalloc, &info) != VK_SUCCESS || !info.pMappedData)
        rt_fatal("vk: zero buffer failed");
    memset(info.pMappedData, 0, ZERO_BUFFER_SIZE);
    VkBufferViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    vi.buffer = Z.zbuf;
    vi.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    vi.range = ZERO_BUFFER_SIZE;
    if (vkCreateBufferView(c->device, &vi, nullptr, &Z.zview) != VK_SUCCESS) rt_fatal("vk: zero buffer view failed");
    Z.ready = 1;
}

// The handles of one stage to texture IDs (and samplers), as the binds stored them.
void need_stage(const VkExec* ex, int stage) {
    for (int i = 0; i < 128; i++) {
        const uint64_t h = ex->tex[stage][i];
        if (!h) continue;
        vk_texture_by_id_locked((int)(h & 0xfffff), nullptr, nullptr);
        vk_sampler_by_id_locked((int)(h >> 20 & 0xfff));
    }
    for (int i = 0; i < 32; i++)
        if (ex->img[stage][i]) vk_texture_by_id_locked((int)(ex->img[stage][i] & 0xfffff), nullptr, nullptr);
}

// The handles of a bind, rebased as the binds store them, to their images and samplers.
void need_handles(const VkExec* ex, const p_bind_handles* b, int kind) {
    if (b->stage < 0 || b->stage > 5 || b->first < 0 || b->n < 1 || b->n > 32) return;
    const uint64_t* h = kind == 2 ? ex->img[b->stage] : kind == 1 ? ex->samp[b->stage] : ex->tex[b->stage];
    const int cap = kind == 2 ? 32 : 128;
    if (b->first > cap - b->n) return;
    vk_texture_lock();
    for (int i = b->first; i < b->first + b->n; i++) {
        if (!h[i]) continue;
        if (kind != 1) vk_texture_by_id_locked((int)(h[i] & 0xfffff), nullptr, nullptr);
        if (kind != 2) vk_sampler_by_id_locked((int)(h[i] >> 20 & 0xfff));
    }
    vk_texture_unlock();
}

}  // namespace

void bind_lookup(VkExec* ex, uint32_t op, const void* p) {
    switch (op) {
    case OP_BIND_VBUF: {
        const p_bind_vbuf* b = (const p_bind_vbuf*)p;
        for (int i = 0; i < b->n && i < 16; i++)
            vk_exec_need_range("vertex buffer", VK_MUSE_VB, b->r[i].address, b->r[i].size, true);
        break;
    }
    case OP_BIND_UBO:
    case OP_BIND_SSBO: {
        const p_bind_buf* b = (const p_bind_buf*)p;
        vk_exec_need_range(op == OP_BIND_UBO ? "uniform buffer" : "storage buffer",
                           op == OP_BIND_UBO ? VK_MUSE_UBO : VK_MUSE_SSBO, b->addr, b->size, true);
        break;
    }
    case OP_BIND_TEX: need_handles(ex, (const p_bind_handles*)p, 0); break;
    case OP_BIND_SAMP: need_handles(ex, (const p_bind_handles*)p, 1); break;
    case OP_BIND_IMG: need_handles(ex, (const p_bind_handles*)p, 2); break;
    default: break;
    }
}

void dummies_init_once() { plat_once(&z_once, make_zero_buffer, nullptr); }

void bind_resources(VkExec* ex, const VkPipeInfo* info) {
    vk_texture_lock();
    if (info && info->bind_point == VK_PIPELINE_BIND_POINT_COMPUTE) {
        need_stage(ex, 5);
    } else {
        need_stage(ex, 0);
        need_stage(ex, 1);
    }
    vk_texture_unlock();
}
