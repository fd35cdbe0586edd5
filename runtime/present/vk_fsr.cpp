// FSR 1 and the area downscale. The objects belong to the present thread; the device-idle wait
// before the intermediate images are re-made takes the queue lock.
#include "present/vk_fsr.h"

#include <cstring>

#include "base/cfg.h"
#include "fsr_area.spv.h"
#include "fsr_area_wide.spv.h"
#include "fsr_easu.spv.h"
#include "fsr_rcas.spv.h"
#include "base/log.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_image2d.h"
#include "gpu/device/vk_rec.h"
#include "gpu/mem/vk_alloc.h"

namespace {

constexpr uint32_t SLOTS = 16;

struct Fsr {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline easu, rcas, area, area_wide;  // area_wide: shrinks beyond 2.5x on an axis
    VkSampler sampler;
    VkImage img[2];
    VmaAllocation alloc[2];
    VkImageView view[2];
    uint32_t w, h;
    VkImageView src_view[SLOTS];
    int logged, logged_area;
};
Fsr F;

bool set_up(const VkCtx* c) {
    if (!vk_push_layout_image_new(c->device, 32, &F.dsl, &F.layout)) return false;
    if (!vk_clamp_sampler_new(c->device, VK_FILTER_LINEAR, &F.sampler)) return false;
    return vk_compute_pipeline_new(c->device, k_spv_fsr_easu, sizeof k_spv_fsr_easu, F.layout, &F.easu) ==
               VK_SUCCESS &&
           vk_compute_pipeline_new(c->device, k_spv_fsr_rcas, sizeof k_spv_fsr_rcas, F.layout, &F.rcas) ==
               VK_SUCCESS &&
           vk_compute_pipeline_new(c->device, k_spv_fsr_area, sizeof k_spv_fsr_area, F.layout, &F.area) ==
               VK_SUCCESS &&
           vk_compute_pipeline_new(c->device, k_spv_fsr_area_wide, sizeof k_spv_fsr_area_wide, F.layout,
                                   &F.area_wide) == VK_SUCCESS;
}

void destroy_images(const VkCtx* c) {
    for (int i = 0; i < 2; i++) {
        if (F.view[i]) vkDestroyImageView(c->device, F.view[i], nullptr);
        if (F.img[i]) vmaDestroyImage(c->vma, F.img[i], F.alloc[i]);
        F.view[i] = VK_NULL_HANDLE;
        F.img[i] = VK_NULL_HANDLE;
        F.alloc[i] = nullptr;
    }
    F.w = F.h = 0;
}

// Into the general layout, which the passes use throughout.
void barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkPipelineStageFlags2 s0, VkAccessFlags2 a0,
             VkPipelineStageFlags2 s1, VkAccessFlags2 a1) {
    vk_image_barrier(cb, img, from, VK_IMAGE_LAYOUT_GENERAL, s0, a0, s1, a1);
}

void bind(VkCommandBuffer cb, VkPipeline pipe, VkImageView in, VkImageView out, const float pc[8]) {
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    const VkDescriptorImageInfo ii{F.sampler, in, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo oi{VK_NULL_HANDLE, out, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet wr[2]{};
    for (int i = 0; i < 2; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = (uint32_t)i;
        wr[i].descriptorCount = 1;
    }
    wr[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr[0].pImageInfo = &ii;
    wr[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    wr[1].pImageInfo = &oi;
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.layout, 0, 2, wr);
    rc_vkCmdPushConstants(cb, F.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 32, pc);
}

}  // namespace

int vk_fsr_record(VkCommandBuffer cb, uint32_t slot, VkImage src, VkFormat fmt, int sw, int sh, const int crop[4],
                  VkImage dst, const int out[4]) {
    const char* mode = cfg_word("KEZ_UPSCALER");
    if (strcmp(mode, "fsr") != 0 || (crop[2] == out[2] && crop[3] == out[3]) || fmt == VK_FORMAT_UNDEFINED)
        return 0;
    if (crop[2] <= 0 || crop[3] <= 0 || out[2] <= 0 || out[3] <= 0) return 0;
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    if (!F.tried) {
        F.tried = 1;
        F.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
        if (!F.push) {
            rt_log("vk: FSR off: no VK_KHR_push_descriptor; the present scales bilinearly");
        } else if (!set_up(c)) {
            rt_log("vk: FSR off: its pipelines could not be created; the present scales bilinearly");
        } else {
            rt_log("vk: FSR 1 (EASU + RCAS) ready for the present");
            F.ok = 1;
        }
    }
    if (!F.ok) return 0;

    const uint32_t ow = (uint32_t)out[2], oh = (uint32_t)out[3];
    if (!F.img[0] || !F.img[1] || F.w != ow || F.h != oh) {
        vk_device_idle(c->device);
        destroy_images(c);
        for (int i = 0; i < 2; i++)
            if (!vk_work_image_new(ow, oh, &F.img[i], &F.alloc[i], &F.view[i])) {
                destroy_images(c);
                return 0;
            }
        F.w = ow;
        F.h = oh;
    }
    VkImageView& sv = F.src_view[slot % SLOTS];
    if (sv) vkDestroyImageView(c->device, sv, nullptr);
    if (vk_view_2d_new(c->device, src, fmt, &sv) != VK_SUCCESS) return 0;

    const int s = (int)cfg_num("KEZ_SHARPNESS", 50, 0, 100);
    const int down = (int64_t)ow * oh < (int64_t)crop[2] * crop[3];
    if (down && !F.logged_area) {
        F.logged_area = 1;
        rt_log("vk: the area filter shrinks %dx%d to %ux%u", crop[2], crop[3], ow, oh);
    } else if (!down && !F.logged) {
        F.logged = 1;
        rt_log("vk: FSR upscales %dx%d to %ux%u (sharpness %d)", crop[2], crop[3], ow, oh, s);
    }

    const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, CS = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const VkPipelineStageFlags2 XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    const VkAccessFlags2 SW = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, SR = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    barrier(cb, src, VK_IMAGE_LAYOUT_GENERAL, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, CS, SR);
    for (int i = 0; i < 2; i++) barrier(cb, F.img[i], VK_IMAGE_LAYOUT_UNDEFINED, CS | XFER, 0, CS, SW | SR);

    const float scale[8] = {(float)crop[2], (float)crop[3], (float)sw,       (float)sh,
                            (float)ow,      (float)oh,      (float)crop[0], (float)crop[1]};
    const uint32_t gx = (ow + 15) / 16, gy = (oh + 15) / 16;
    // The pairwise area shader reads a 4 x 4 texel window, which covers shrinks up to 2.5x.
    const bool wide = 2 * crop[2] > 5 * (int)ow || 2 * crop[3] > 5 * (int)oh;
    bind(cb, !down ? F.easu : wide ? F.area_wide : F.area, sv, F.view[0], scale);
    rc_vkCmdDispatch(cb, gx, gy, 1);
    int result = 0;
    if (s >= 1 && !down) {
        barrier(cb, F.img[0], VK_IMAGE_LAYOUT_GENERAL, CS, SW, CS, SR);
        const float sharp[8] = {(float)ow, (float)oh, (float)(100 - s) / 50.0f, 0, 0, 0, 0, 0};
        bind(cb, F.rcas, F.view[0], F.view[1], sharp);
        rc_vkCmdDispatch(cb, gx, gy, 1);
        result = 1;
    }
    barrier(cb, F.img[result], VK_IMAGE_LAYOUT_GENERAL, CS, SW, XFER, VK_ACCESS_2_TRANSFER_READ_BIT);
    barrier(cb, src, VK_IMAGE_LAYOUT_GENERAL, CS, 0, ALL, 0);

    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstSubresource = b.srcSubresource;
    b.srcOffsets[1] = {(int32_t)ow, (int32_t)oh, 1};
    b.dstOffsets[0] = {out[0], out[1], 0};
    b.dstOffsets[1] = {out[0] + out[2], out[1] + out[3], 1};
    rc_vkCmdBlitImage(cb, F.img[result], VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                      VK_FILTER_NEAREST);
    return 1;
}

void vk_fsr_release() {
    const VkCtx* c = vk_ctx();
    if (c && F.tried) {
        destroy_images(c);
        for (VkImageView& v : F.src_view)
            if (v) vkDestroyImageView(c->device, v, nullptr);
        const VkPipeline p[4] = {F.easu, F.rcas, F.area, F.area_wide};
        for (VkPipeline x : p)
            if (x) vkDestroyPipeline(c->device, x, nullptr);
        if (F.sampler) vkDestroySampler(c->device, F.sampler, nullptr);
        if (F.layout) vkDestroyPipelineLayout(c->device, F.layout, nullptr);
        if (F.dsl) vkDestroyDescriptorSetLayout(c->device, F.dsl, nullptr);
    }
    F = Fsr{};
}
