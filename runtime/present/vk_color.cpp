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
#include "gpu/device/vk_rec.h"
#include "present/vk_kit.h"

namespace {

struct Color {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkKitLayout layout;
    VkPipeline pipe[4];  // by variant(): made on first use
    VkSampler sampler;
    VkKitImage out;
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
    C.push = vk_kit_push_fn();
    const VkDescriptorType in = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    if (!C.push || !vk_kit_layout_new(1, &in, VK_SHADER_STAGE_FRAGMENT_BIT, sizeof(Push), &C.layout)) return false;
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
                                VK_FORMAT_R16G16B16A16_SFLOAT, C.layout.layout, &C.pipe[v]) == VK_SUCCESS;
}

void off() { rt_log("vk: colour adjustment off: its pipeline could not be created"); }

}  // namespace

void vk_color_settings(float out[4]) {
    out[0] = (float)(setting("KEZ_COLOR_BRIGHTNESS", 0, -30, 30) / 100);
    out[1] = (float)(setting("KEZ_COLOR_CONTRAST", 100, 70, 150) / 100);
    out[2] = (float)(setting("KEZ_COLOR_SATURATION", 100, 50, 200) / 100);
    out[3] = (float)setting("KEZ_COLOR_GAMMA", 1, 0.8, 1.2);
}

int vk_color_record(VkCommandBuffer cb, VkKitPicture* in, VkFormat shown, VkKitPicture* out) {
    const int* crop = in->rect;
    const uint32_t version = cfg_version();
    if (!C.read || version != C.seen) {
        vk_color_settings(C.adj);
        C.seen = version;
        C.read = 1;
    }
    if (C.adj[0] == 0.0f && C.adj[1] == 1.0f && C.adj[2] == 1.0f && C.adj[3] == 1.0f) return 0;
    if (crop[2] <= 0 || crop[3] <= 0) return 0;
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    if (!C.tried) {
        C.tried = 1;
        C.ok = set_up(c);
        if (!C.ok) off();
    }
    if (!C.ok) return 0;
    const uint32_t v = variant(shown);
    if (!pipeline(c, v)) {
        C.ok = 0;
        off();
        return 0;
    }

    const uint32_t w = (uint32_t)crop[2], h = (uint32_t)crop[3];
    if (!vk_kit_image_fit(&C.out, w, h, VK_FORMAT_R16G16B16A16_SFLOAT,
                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        return 0;
    const VkImageView sv = vk_kit_picture_view(in);
    if (!sv) return 0;
    const VkImage src = in->image;

    const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, FS = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                CA = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    const VkImageLayout GENERAL = VK_IMAGE_LAYOUT_GENERAL, DRAWN = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    vk_kit_barrier(cb, src, GENERAL, GENERAL, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, FS,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk_kit_barrier(cb, C.out.img, VK_IMAGE_LAYOUT_UNDEFINED, DRAWN, ALL, 0, CA, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);

    vk_kit_render_begin(cb, C.out.view, w, h, VK_ATTACHMENT_LOAD_OP_DONT_CARE);  // every pixel is drawn
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, C.pipe[v]);
    const VkDescriptorImageInfo ii{C.sampler, sv, GENERAL};
    const VkWriteDescriptorSet wr = vk_kit_image_write(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &ii);
    rec_push(C.push, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, C.layout.layout, 0, 1, &wr);
    const Push pc{{crop[0], crop[1]}, {crop[2], crop[3]}, {C.adj[0], C.adj[1], C.adj[2], C.adj[3]}};
    rc_vkCmdPushConstants(cb, C.layout.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
    rc_vkCmdDraw(cb, 3, 1, 0, 0);
    vk_kit_render_end(cb);

    vk_kit_barrier(cb, src, GENERAL, GENERAL, FS, 0, ALL, 0);
    vk_kit_barrier(cb, C.out.img, DRAWN, GENERAL, CA, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, ALL,
                   VK_ACCESS_2_MEMORY_READ_BIT);
    *out = vk_kit_output(in->slot, C.out.img, C.out.view, VK_FORMAT_R16G16B16A16_SFLOAT, (int)w, (int)h);
    return 1;
}

void vk_color_release() {
    const VkCtx* c = vk_ctx();
    if (c && C.tried) {
        vk_kit_image_free(&C.out);
        vk_kit_pipelines_free(C.pipe, 4);
        if (C.sampler) vkDestroySampler(c->device, C.sampler, nullptr);
        vk_kit_layout_free(&C.layout);
    }
    C = Color{};
}
