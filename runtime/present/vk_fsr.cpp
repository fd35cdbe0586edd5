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
#include "gpu/device/vk_rec.h"
#include "present/vk_kit.h"

namespace {

// State kept between pictures. tried is set before the first attempt and ok only once every object
// exists, so tried with ok still 0 means a failed set-up, which stays off until vk_fsr_release
// clears both.
struct Fsr {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkKitLayout layout;
    VkPipeline easu, rcas, area, area_wide;  // area_wide: shrinks beyond 2.5x on an axis
    VkSampler sampler;
    VkKitImage img[2];
    int logged, logged_area;
};
Fsr F;

// All four pipelines share one layout (binding 0 the sampled input, binding 1 the storage output,
// 32 bytes of push constants), which lets bind serve each of them. A failure part-way leaves what
// was made in F for vk_fsr_release to free.
bool set_up(const VkCtx* c) {
    const VkDescriptorType types[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    if (!vk_kit_layout_new(2, types, VK_SHADER_STAGE_COMPUTE_BIT, 32, &F.layout)) return false;
    if (!vk_clamp_sampler_new(c->device, VK_FILTER_LINEAR, &F.sampler)) return false;
    return vk_compute_pipeline_new(c->device, k_spv_fsr_easu, sizeof k_spv_fsr_easu, F.layout.layout, &F.easu) ==
               VK_SUCCESS &&
           vk_compute_pipeline_new(c->device, k_spv_fsr_rcas, sizeof k_spv_fsr_rcas, F.layout.layout, &F.rcas) ==
               VK_SUCCESS &&
           vk_compute_pipeline_new(c->device, k_spv_fsr_area, sizeof k_spv_fsr_area, F.layout.layout, &F.area) ==
               VK_SUCCESS &&
           vk_compute_pipeline_new(c->device, k_spv_fsr_area_wide, sizeof k_spv_fsr_area_wide, F.layout.layout,
                                   &F.area_wide) == VK_SUCCESS;
}

void destroy_images() {
    for (VkKitImage& im : F.img) vk_kit_image_free(&im);
}

// Into the general layout, which the passes use throughout.
void barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkPipelineStageFlags2 s0, VkAccessFlags2 a0,
             VkPipelineStageFlags2 s1, VkAccessFlags2 a1) {
    vk_kit_barrier(cb, img, from, VK_IMAGE_LAYOUT_GENERAL, s0, a0, s1, a1);
}

// Pushes the descriptors straight into the command buffer, so no descriptor set has to outlive the
// call. pc must hold eight floats, the 32 bytes the layout declares.
void bind(VkCommandBuffer cb, VkPipeline pipe, VkImageView in, VkImageView out, const float pc[8]) {
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    const VkDescriptorImageInfo ii{F.sampler, in, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo oi{VK_NULL_HANDLE, out, VK_IMAGE_LAYOUT_GENERAL};
    const VkWriteDescriptorSet wr[2] = {vk_kit_image_write(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &ii),
                                        vk_kit_image_write(1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &oi)};
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.layout.layout, 0, 2, wr);
    rc_vkCmdPushConstants(cb, F.layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 32, pc);
}

}  // namespace

// Every check that can decline comes before the first barrier, because a return of 0 promises the
// caller an untouched cb.
int vk_fsr_record(VkCommandBuffer cb, VkKitPicture* in, VkImage dst, const int out[4]) {
    const VkImage src = in->image;
    const VkFormat fmt = in->format;
    const int sw = in->w, sh = in->h;
    const int* crop = in->rect;
    const char* mode = cfg_word("KEZ_UPSCALER");
    if (strcmp(mode, "fsr") != 0 || (crop[2] == out[2] && crop[3] == out[3]) || fmt == VK_FORMAT_UNDEFINED)
        return 0;
    // The sizes are cast to unsigned below, where a negative one would turn into a huge image.
    if (crop[2] <= 0 || crop[3] <= 0 || out[2] <= 0 || out[3] <= 0) return 0;
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    if (!F.tried) {
        F.tried = 1;
        F.push = vk_kit_push_fn();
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
    // Both images are made together at the output size, so comparing the first one's size is
    // enough.
    if (!F.img[0].img || !F.img[1].img || F.img[0].w != ow || F.img[0].h != oh) {
        // Earlier command buffers may still use the old images, which must not be destroyed before
        // the GPU is done with them.
        vk_device_idle(c->device);
        destroy_images();
        for (VkKitImage& im : F.img)
            if (!vk_kit_image_new(ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT,
                                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                      VK_IMAGE_USAGE_STORAGE_BIT,
                                  &im)) {
                // Freeing both leaves no half-made pair, and the next picture tries again.
                destroy_images();
                return 0;
            }
    }
    const VkImageView sv = vk_kit_picture_view(in);
    if (!sv) return 0;

    const int s = (int)cfg_num("KEZ_SHARPNESS", 50, 0, 100);
    // Decided by area, not per axis: 1000x1000 into 2000x600 grows from 1,000,000 to 1,200,000
    // pixels and takes EASU although its height shrinks. The 64-bit product avoids overflow.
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
    // The same two images serve every picture, so this waits for the previous picture's passes and
    // blit. UNDEFINED drops the old contents, which are fully rewritten before they are read.
    for (int i = 0; i < 2; i++) barrier(cb, F.img[i].img, VK_IMAGE_LAYOUT_UNDEFINED, CS | XFER, 0, CS, SW | SR);

    const float scale[8] = {(float)crop[2], (float)crop[3], (float)sw,       (float)sh,
                            (float)ow,      (float)oh,      (float)crop[0], (float)crop[1]};
    // One group per 16x16 block, rounded up so that the edge is covered: a height of 1080 gives 68
    // rows of groups, reaching 1088.
    const uint32_t gx = (ow + 15) / 16, gy = (oh + 15) / 16;
    // The pairwise area shader reads a 4 x 4 texel window, which covers shrinks up to 2.5x.
    const bool wide = 2 * crop[2] > 5 * (int)ow || 2 * crop[3] > 5 * (int)oh;
    // One axis is enough for the wide shader. A width of 3840 into 1280 takes it (7680 > 6400),
    // while 3840 into 1536 is exactly 2.5x and does not.
    bind(cb, !down ? F.easu : wide ? F.area_wide : F.area, sv, F.img[0].view, scale);
    rc_vkCmdDispatch(cb, gx, gy, 1);
    int result = 0;
    // A sharpness of 0 or a downscale skips RCAS, and result stays at the first image.
    if (s >= 1 && !down) {
        barrier(cb, F.img[0].img, VK_IMAGE_LAYOUT_GENERAL, CS, SW, CS, SR);
        // The setting runs the other way round for RCAS, where 0 is the strongest: 100 gives 0.0,
        // 50 gives 1.0 and 1 gives 1.98.
        const float sharp[8] = {(float)ow, (float)oh, (float)(100 - s) / 50.0f, 0, 0, 0, 0, 0};
        bind(cb, F.rcas, F.img[0].view, F.img[1].view, sharp);
        rc_vkCmdDispatch(cb, gx, gy, 1);
        result = 1;
    }
    barrier(cb, F.img[result].img, VK_IMAGE_LAYOUT_GENERAL, CS, SW, XFER, VK_ACCESS_2_TRANSFER_READ_BIT);
    // The passes only read src, so no access needs flushing; later writers just have to wait until
    // the reads are over.
    barrier(cb, src, VK_IMAGE_LAYOUT_GENERAL, CS, 0, ALL, 0);

    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstSubresource = b.srcSubresource;
    // Source and destination rectangles are equal in size, so nearest filtering copies pixel for
    // pixel. A blit also converts the half floats to the format of dst.
    b.srcOffsets[1] = {(int32_t)ow, (int32_t)oh, 1};
    b.dstOffsets[0] = {out[0], out[1], 0};
    b.dstOffsets[1] = {out[0] + out[2], out[1] + out[3], 1};
    rc_vkCmdBlitImage(cb, F.img[result].img, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                      VK_FILTER_NEAREST);
    return 1;
}

// Does not wait for the device itself: the GPU must have finished with these objects before the
// call.
void vk_fsr_release() {
    const VkCtx* c = vk_ctx();
    if (c && F.tried) {
        destroy_images();
        const VkPipeline p[4] = {F.easu, F.rcas, F.area, F.area_wide};
        vk_kit_pipelines_free(p, 4);
        if (F.sampler) vkDestroySampler(c->device, F.sampler, nullptr);
        vk_kit_layout_free(&F.layout);
    }
    F = Fsr{};
}
