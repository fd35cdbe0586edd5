// Descriptors of the draw code. A stand-in until descriptors are bound: bind_resources binds no
// descriptor but resolves the uniform and storage buffers bound to the stages the pipeline uses
// (counted for the memory census, switched to mirrors) and looks up their texture and image
// handles and samplers, so that the texture cache uploads what changed; the zero buffer that unbound
// vertex streams read is made here once.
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

}  // namespace

void dummies_init_once() { plat_once(&z_once, make_zero_buffer, nullptr); }

void bind_resources(VkExec* ex, const VkPipeInfo* info) {
    const int first = info && info->bind_point == VK_PIPELINE_BIND_POINT_COMPUTE ? 5 : 0;
    const int last = first == 5 ? 5 : 1;
    for (int st = first; st <= last; st++) {
        for (int i = 0; i < 18; i++)
            vk_exec_need_range("uniform buffer", VK_MUSE_UBO, ex->ubo[st][i].addr, ex->ubo[st][i].size, true);
        for (int i = 0; i < 16; i++)
            vk_exec_need_range("storage buffer", VK_MUSE_SSBO, ex->ssbo[st][i].addr, ex->ssbo[st][i].size, true);
    }
    vk_texture_lock();
    if (info && info->bind_point == VK_PIPELINE_BIND_POINT_COMPUTE) {
        need_stage(ex, 5);
    } else {
        need_stage(ex, 0);
        need_stage(ex, 1);
    }
    vk_texture_unlock();
}
