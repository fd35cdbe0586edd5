// The colour adjustment pass. Its objects belong to the present thread; the device-idle wait
// before the output image is re-made takes the queue lock.
#include "vk_color.h"

#include <cmath>
#include <cstring>

#include "cfg.h"
#include "color_adjust.spv.h"
#include "gfx.h"
#include "log.h"
#include "vk.h"
#include "vk_device.h"
#include "vk_rec.h"

namespace {

// Slots wrap at this count, so slot 17 uses entry 1 again. A slot may come round only once the GPU
// is done with its earlier frame, because vk_color_record destroys the view left there.
constexpr uint32_t SLOTS = 16;

// Zero means "not made yet" for every member. tried goes up before the one set-up attempt, so a
// failure is not repeated each frame; only vk_color_release, which clears the whole struct, allows
// another. The pipeline objects last until then, while the output image follows the crop size.
struct Color {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline pipe;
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

// The shader reads this block as raw bytes, so order and types must match its push-constant block.
// offset and size are the crop rectangle in source pixels.
struct Push {
    int32_t offset[2];
    int32_t size[2];
    float adj[4];
    uint32_t srgb;  // the picture is shown through an sRGB format: the formula works on its codes
};
// Nine 4-byte members without padding: 8 + 8 + 16 + 4 = 36.
static_assert(sizeof(Push) == 36);

// The setting as a number within the menu's range, else its default.
double setting(const char* name, double def, double lo, double hi) { return cfg_real(name, def, lo, hi); }

// Stops at the first object that fails and leaves the earlier ones in C, where vk_color_release
// finds and destroys them.
bool set_up(const VkCtx* c) {
    C.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    if (!C.push || !vk_push_layout_image_new(c->device, sizeof(Push), &C.dsl, &C.layout)) return false;
    if (!vk_clamp_sampler_new(c->device, VK_FILTER_NEAREST, &C.sampler)) return false;
    return vk_compute_pipeline_new(c->device, k_spv_color_adjust, sizeof k_spv_color_adjust, C.layout, &C.pipe) ==
           VK_SUCCESS;
}

// The caller makes sure the GPU no longer uses the image. Clearing the handles and the size makes
// a second call harmless and has the next vk_color_record create a new output.
void destroy_output(const VkCtx* c) {
    if (C.view) vkDestroyImageView(c->device, C.view, nullptr);
    if (C.img) vmaDestroyImage(c->vma, C.img, C.alloc);
    C.view = VK_NULL_HANDLE;
    C.img = VK_NULL_HANDLE;
    C.alloc = nullptr;
    C.w = C.h = 0;
}

// Into the general layout, which the passes use throughout.
void barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkPipelineStageFlags2 s0, VkAccessFlags2 a0,
             VkPipelineStageFlags2 s1, VkAccessFlags2 a1) {
    vk_image_barrier(cb, img, from, VK_IMAGE_LAYOUT_GENERAL, s0, a0, s1, a1);
}

}  // namespace

// Percentages become factors and gamma stays as it is: brightness -30 gives -0.3, contrast 150
// gives 1.5. The defaults come out as exactly 0, 1, 1, 1, which vk_color_record compares against.
void vk_color_settings(float out[4]) {
    out[0] = (float)(setting("KEZ_COLOR_BRIGHTNESS", 0, -30, 30) / 100);
    out[1] = (float)(setting("KEZ_COLOR_CONTRAST", 100, 70, 150) / 100);
    out[2] = (float)(setting("KEZ_COLOR_SATURATION", 100, 50, 200) / 100);
    out[3] = (float)setting("KEZ_COLOR_GAMMA", 1, 0.8, 1.2);
}

// Each return of null comes before the first command, so cb is then untouched.
VkImage vk_color_record(VkCommandBuffer cb, uint32_t slot, VkImage src, VkFormat fmt, const int crop[4],
                        VkFormat shown) {
    const uint32_t version = cfg_version();
    // C.read covers the first call, when a zeroed seen could equal the real version.
    if (!C.read || version != C.seen) {
        vk_color_settings(C.adj);
        C.seen = version;
        C.read = 1;
    }
    // Neutral settings leave here, before any Vulkan object is created.
    if (C.adj[0] == 0.0f && C.adj[1] == 1.0f && C.adj[2] == 1.0f && C.adj[3] == 1.0f) return VK_NULL_HANDLE;
    if (crop[2] <= 0 || crop[3] <= 0) return VK_NULL_HANDLE;
    const VkCtx* c = vk_ctx();
    if (!c) return VK_NULL_HANDLE;
    if (!C.tried) {
        C.tried = 1;
        C.ok = set_up(c);
        if (!C.ok) rt_log("vk: colour adjustment off: its pipeline could not be created");
    }
    if (!C.ok) return VK_NULL_HANDLE;

    const uint32_t w = (uint32_t)crop[2], h = (uint32_t)crop[3];
    // Earlier frames may still read the old output, so the device must be idle before it goes.
    // vkDeviceWaitIdle needs every queue free of other threads' calls, hence the lock.
    if (!C.img || C.w != w || C.h != h) {
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
        destroy_output(c);
        if (!vk_work_image_new(w, h, &C.img, &C.alloc, &C.view)) return VK_NULL_HANDLE;
        // Stored only after success: after a failure the size stays 0 and the next call tries
        // again.
        C.w = w;
        C.h = h;
    }
    VkImageView& sv = C.src_view[slot % SLOTS];
    if (sv) vkDestroyImageView(c->device, sv, nullptr);
    if (vk_view_2d_new(c->device, src, fmt, &sv) != VK_SUCCESS) return VK_NULL_HANDLE;

    const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, CS = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    barrier(cb, src, VK_IMAGE_LAYOUT_GENERAL, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, CS, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // UNDEFINED drops the old content, which the dispatch over the whole image replaces. Access 0
    // is enough, as earlier users only have to be finished.
    barrier(cb, C.img, VK_IMAGE_LAYOUT_UNDEFINED, ALL, 0, CS, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);

    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, C.pipe);
    const VkDescriptorImageInfo in{C.sampler, sv, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo out{VK_NULL_HANDLE, C.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet wr[2]{};
    for (int i = 0; i < 2; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = (uint32_t)i;
        wr[i].descriptorCount = 1;
    }
    wr[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr[0].pImageInfo = &in;
    wr[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    wr[1].pImageInfo = &out;
    // Pushed descriptors live in the command buffer, so no descriptor set has to be kept per
    // frame.
    rec_push(C.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, C.layout, 0, 2, wr);
    const Push pc{{crop[0], crop[1]}, {crop[2], crop[3]}, {C.adj[0], C.adj[1], C.adj[2], C.adj[3]},
                  vk_format_srgb8(shown) ? 1u : 0u};
    rc_vkCmdPushConstants(cb, C.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
    // Rounded up to groups of 8 by 8 so that the edge is covered: a width of 1921 gives 241
    // groups.
    rc_vkCmdDispatch(cb, (w + 7) / 8, (h + 7) / 8, 1);

    // The pass only read src, so later work just has to wait; there are no writes to make visible.
    barrier(cb, src, VK_IMAGE_LAYOUT_GENERAL, CS, 0, ALL, 0);
    barrier(cb, C.img, VK_IMAGE_LAYOUT_GENERAL, CS, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, ALL,
            VK_ACCESS_2_MEMORY_READ_BIT);
    return C.img;
}

void vk_color_release() {
    const VkCtx* c = vk_ctx();
    // Without an attempt no object exists. The null checks below cover a set_up that stopped half
    // way.
    if (c && C.tried) {
        destroy_output(c);
        for (VkImageView& v : C.src_view)
            if (v) vkDestroyImageView(c->device, v, nullptr);
        if (C.pipe) vkDestroyPipeline(c->device, C.pipe, nullptr);
        if (C.sampler) vkDestroySampler(c->device, C.sampler, nullptr);
        if (C.layout) vkDestroyPipelineLayout(c->device, C.layout, nullptr);
        if (C.dsl) vkDestroyDescriptorSetLayout(c->device, C.dsl, nullptr);
    }
    C = Color{};
}
