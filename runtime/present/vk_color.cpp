// The colour adjustment pass. Its objects belong to the present thread; the device-idle wait
// before the output image is re-made takes the queue lock.
#include "present/vk_color.h"

#include <cmath>
#include <cstring>

#include "base/cfg.h"
#include "color_adjust.spv.h"
#include "hdr_fullscreen.spv.h"
#include "base/log.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_image2d.h"
#include "gpu/device/vk_rec.h"
#include "gpu/mem/vk_alloc.h"

namespace {

constexpr uint32_t SLOTS = 16;

struct Color {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline pipe[4];  // by variant(): made on first use
    VkSampler sampler;
    VkImage img;
    VmaAllocation alloc;
    VkImageView view;
    uint32_t w, h;
    VkImageView src_view[SLOTS];
    uint32_t seen;
    int read;  // adj holds the settings of counter seen
    float adj[4];
};
Color C;

struct Push {
    int32_t offset[2];
    int32_t size[2];
    float adj[4];
};
static_assert(sizeof(Push) == 32);

// The setting as a number within the menu's range, else its default.
double setting(const char* name, double def, double lo, double hi) { return cfg_real(name, def, lo, hi); }

bool set_up(const VkCtx* c) {
    C.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    const VkDescriptorType in = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    if (!C.push ||
        !vk_push_layout_types_new(c->device, 1, &in, VK_SHADER_STAGE_FRAGMENT_BIT, sizeof(Push), &C.dsl, &C.layout))
        return false;
    return vk_clamp_sampler_new(c->device, VK_FILTER_NEAREST, &C.sampler);
}

// The shader's two switches: bit 0 an sRGB picture, bit 1 a gamma other than 1.
uint32_t variant(VkFormat shown) { return (vk_format_srgb8(shown) ? 1u : 0u) | (C.adj[3] != 1.0f ? 2u : 0u); }

bool pipeline(const VkCtx* c, uint32_t v) {
    if (C.pipe[v]) return true;
    const VkBool32 on[2] = {(v & 1) ? VK_TRUE : VK_FALSE, (v & 2) ? VK_TRUE : VK_FALSE};
    const VkSpecializationMapEntry map[2] = {{0, 0, sizeof(VkBool32)}, {1, sizeof(VkBool32), sizeof(VkBool32)}};
    const VkSpecializationInfo spec{2, map, sizeof on, on};
    return vk_draw_pipeline_new(c->device, {k_spv_hdr_fullscreen, sizeof k_spv_hdr_fullscreen},
                                {k_spv_color_adjust, sizeof k_spv_color_adjust}, &spec,
                                VK_FORMAT_R16G16B16A16_SFLOAT, C.layout, &C.pipe[v]) == VK_SUCCESS;
}

void off() { rt_log("vk: colour adjustment off: its pipeline could not be created"); }

void destroy_output(const VkCtx* c) {
    if (C.view) vkDestroyImageView(c->device, C.view, nullptr);
    if (C.img) vmaDestroyImage(c->vma, C.img, C.alloc);
    C.view = VK_NULL_HANDLE;
    C.img = VK_NULL_HANDLE;
    C.alloc = nullptr;
    C.w = C.h = 0;
}

}  // namespace

void vk_color_settings(float out[4]) {
    out[0] = (float)(setting("KEZ_COLOR_BRIGHTNESS", 0, -30, 30) / 100);
    out[1] = (float)(setting("KEZ_COLOR_CONTRAST", 100, 70, 150) / 100);
    out[2] = (float)(setting("KEZ_COLOR_SATURATION", 100, 50, 200) / 100);
    out[3] = (float)setting("KEZ_COLOR_GAMMA", 1, 0.8, 1.2);
}

VkImage vk_color_record(VkCommandBuffer cb, uint32_t slot, VkImage src, VkFormat fmt, const int crop[4],
                        VkFormat shown) {
    const uint32_t version = cfg_version();
    if (!C.read || version != C.seen) {
        vk_color_settings(C.adj);
        C.seen = version;
        C.read = 1;
    }
    if (C.adj[0] == 0.0f && C.adj[1] == 1.0f && C.adj[2] == 1.0f && C.adj[3] == 1.0f) return VK_NULL_HANDLE;
    if (crop[2] <= 0 || crop[3] <= 0) return VK_NULL_HANDLE;
    const VkCtx* c = vk_ctx();
    if (!c) return VK_NULL_HANDLE;
    if (!C.tried) {
        C.tried = 1;
        C.ok = set_up(c);
        if (!C.ok) off();
    }
    if (!C.ok) return VK_NULL_HANDLE;
    const uint32_t v = variant(shown);
    if (!pipeline(c, v)) {
        C.ok = 0;
        off();
        return VK_NULL_HANDLE;
    }

    const uint32_t w = (uint32_t)crop[2], h = (uint32_t)crop[3];
    if (!C.img || C.w != w || C.h != h) {
        vk_device_idle(c->device);
        destroy_output(c);
        VkImage2d im;
        if (!vk_image2d_new(c, w, h, VK_FORMAT_R16G16B16A16_SFLOAT,
                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                            VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, &im))
            return VK_NULL_HANDLE;
        C.img = im.img;
        C.alloc = im.alloc;
        C.view = im.view;
        C.w = w;
        C.h = h;
    }
    VkImageView& sv = C.src_view[slot % SLOTS];
    if (sv) vkDestroyImageView(c->device, sv, nullptr);
    if (vk_view_2d_new(c->device, src, fmt, &sv) != VK_SUCCESS) return VK_NULL_HANDLE;

    const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, FS = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                CA = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    const VkImageLayout GENERAL = VK_IMAGE_LAYOUT_GENERAL, DRAWN = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    vk_image_barrier(cb, src, GENERAL, GENERAL, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, FS,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk_image_barrier(cb, C.img, VK_IMAGE_LAYOUT_UNDEFINED, DRAWN, ALL, 0, CA, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);

    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = C.view;
    att.imageLayout = DRAWN;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;  // every pixel is drawn
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    rc_vkCmdBeginRendering(cb, &ri);
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, C.pipe[v]);
    const VkViewport vp{0, 0, (float)w, (float)h, 0, 1};
    const VkRect2D sc{{0, 0}, {w, h}};
    rc_vkCmdSetViewportWithCount(cb, 1, &vp);
    rc_vkCmdSetScissorWithCount(cb, 1, &sc);
    const VkDescriptorImageInfo in{C.sampler, sv, GENERAL};
    VkWriteDescriptorSet wr{};
    wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr.dstBinding = 0;
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr.pImageInfo = &in;
    rec_push(C.push, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, C.layout, 0, 1, &wr);
    const Push pc{{crop[0], crop[1]}, {crop[2], crop[3]}, {C.adj[0], C.adj[1], C.adj[2], C.adj[3]}};
    rc_vkCmdPushConstants(cb, C.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
    rc_vkCmdDraw(cb, 3, 1, 0, 0);
    rc_vkCmdEndRendering(cb);

    vk_image_barrier(cb, src, GENERAL, GENERAL, FS, 0, ALL, 0);
    vk_image_barrier(cb, C.img, DRAWN, GENERAL, CA, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, ALL,
                     VK_ACCESS_2_MEMORY_READ_BIT);
    return C.img;
}

void vk_color_release() {
    const VkCtx* c = vk_ctx();
    if (c && C.tried) {
        destroy_output(c);
        for (VkImageView& v : C.src_view)
            if (v) vkDestroyImageView(c->device, v, nullptr);
        for (VkPipeline p : C.pipe)
            if (p) vkDestroyPipeline(c->device, p, nullptr);
        if (C.sampler) vkDestroySampler(c->device, C.sampler, nullptr);
        if (C.layout) vkDestroyPipelineLayout(c->device, C.layout, nullptr);
        if (C.dsl) vkDestroyDescriptorSetLayout(c->device, C.dsl, nullptr);
    }
    C = Color{};
}
