// SMAA on the presented picture. Everything here belongs to the present thread; freeing the
// targets waits for the device to be idle under the queue lock, so that no other thread submits
// in between. The lookup tables are copied in by the first recording after set-up, and count as
// copied once the presenter has submitted that recording (vk_smaa_submitted): a recording that
// never reached the GPU leaves them to the next one.
#include "vk_smaa.h"

#include <cstring>

#include "cfg.h"
#include "gfx.h"
#include "log.h"
#include "smaa_blend.spv.h"
#include "smaa_edges_high.spv.h"
#include "smaa_edges_low.spv.h"
#include "smaa_edges_medium.spv.h"
#include "smaa_tables.h"
#include "smaa_weights_high.spv.h"
#include "smaa_weights_low.spv.h"
#include "smaa_weights_medium.spv.h"
#include "vk.h"
#include "vk_device.h"
#include "vk_dlaa.h"
#include "vk_rec.h"

namespace {

// Sizes in texels. The area table has two bytes a texel (160 * 560 * 2 = 179200 bytes) and the
// search table one (64 * 16 = 1024). The assert ties these sizes to the arrays, because set_up
// sizes the staging buffer from the arrays while upload copies by extent.
constexpr uint32_t AREA_W = 160, AREA_H = 560, SEARCH_W = 64, SEARCH_H = 16;
constexpr VkDeviceSize AREA_BYTES = sizeof k_smaa_area, SEARCH_BYTES = sizeof k_smaa_search;
static_assert(AREA_BYTES == AREA_W * AREA_H * 2 && SEARCH_BYTES == SEARCH_W * SEARCH_H);

using Image = VkImage2d;

// All state of the pass, in one zero-initialised instance. A null handle or a zero flag means "not
// made yet", which lets vk_smaa_release clean up after a set_up that stopped half way.
struct Smaa {
    int tried, ok, uploaded, logged;
    int upload_recorded;  // the last recording copies the lookup tables in; not yet submitted
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    // edges and weights are indexed by the result of preset_of; blend is shared by the three
    // presets.
    VkPipeline edges[3], weights[3], blend;
    VkSampler linear, point;
    Image target[4];  // input copy, edges, blending weights, output
    Image area, search;
    // Kept after the copy has been recorded, since the GPU reads it when the recording runs and a
    // recording that was not submitted makes the next one copy again.
    VkBuffer staging;
    VmaAllocation staging_alloc;
    // Size of the current targets, 0 when there are none; run_pass takes its metrics and group
    // counts from here.
    uint32_t w, h;
    // The size whose targets could not be created, so that the same size is not tried again on
    // each picture.
    uint32_t failed_w, failed_h;
};
Smaa S;

// Pushed as raw bytes, so order and types must stay in step with what the shaders declare; set_up
// reserves sizeof(Push) in the pipeline layout.
struct Push {
    float metrics[4];  // 1 / w, 1 / h, w, h
    uint32_t srgb;     // the edge pass encodes the linear copy first
};

struct Spv {
    const uint32_t* words;
    size_t bytes;
};
// Same order as the numbers preset_of returns; WEIGHTS follows it too.
const Spv EDGES[3] = {{k_spv_smaa_edges_low, sizeof k_spv_smaa_edges_low},
                      {k_spv_smaa_edges_medium, sizeof k_spv_smaa_edges_medium},
                      {k_spv_smaa_edges_high, sizeof k_spv_smaa_edges_high}};
const Spv WEIGHTS[3] = {{k_spv_smaa_weights_low, sizeof k_spv_smaa_weights_low},
                        {k_spv_smaa_weights_medium, sizeof k_spv_smaa_weights_medium},
                        {k_spv_smaa_weights_high, sizeof k_spv_smaa_weights_high}};

// The preset of a KEZ_SMAA value: 0 low, 1 medium, 2 high, -1 off.
int preset_of(const char* v) {
    if (!v) return -1;
    if (strcmp(v, "low") == 0) return 0;
    if (strcmp(v, "medium") == 0) return 1;
    if (strcmp(v, "high") == 0) return 2;
    return -1;
}

bool image_new(const VkCtx* c, VkFormat fmt, uint32_t w, uint32_t h, VkImageUsageFlags usage, Image* out) {
    return vk_image2d_new(c, w, h, fmt, usage, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, out);
}

void image_free(const VkCtx* c, Image* im) { vk_image2d_free(c, im); }

// Also runs when some or all of the targets do not exist: before the first creation and after a
// targets_new that failed part way. The GPU must be done with the images by then.
void targets_free(const VkCtx* c) {
    for (Image& t : S.target) image_free(c, &t);
    S.w = S.h = 0;
}

// The targets in table order: input copy, edges, weights, output.
bool targets_new(const VkCtx* c, uint32_t w, uint32_t h) {
    const VkImageUsageFlags SAMPLED = VK_IMAGE_USAGE_SAMPLED_BIT, STORAGE = VK_IMAGE_USAGE_STORAGE_BIT;
    return image_new(c, VK_FORMAT_R16G16B16A16_SFLOAT, w, h, VK_IMAGE_USAGE_TRANSFER_DST_BIT | SAMPLED, &S.target[0]) &&
           image_new(c, VK_FORMAT_R8G8B8A8_UNORM, w, h, SAMPLED | STORAGE, &S.target[1]) &&
           image_new(c, VK_FORMAT_R8G8B8A8_UNORM, w, h, SAMPLED | STORAGE, &S.target[2]) &&
           image_new(c, VK_FORMAT_R16G16B16A16_SFLOAT, w, h, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | SAMPLED | STORAGE,
                     &S.target[3]);
}

// Vulkan demands that no other thread uses the device's queues during vkDeviceWaitIdle, hence the
// queue lock around it.
void wait_idle(const VkCtx* c) {
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
}

// Builds what does not depend on the picture size. On failure the objects made so far stay in S
// until vk_smaa_release destroys them.
bool set_up(const VkCtx* c) {
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    // One layout serves all three passes: up to three sampled inputs at bindings 0 to 2 and the
    // storage output at 3.
    const VkDescriptorType types[4] = {CIS, CIS, CIS, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    if (!vk_push_layout_types_new(c->device, 4, types, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(Push), &S.dsl, &S.layout))
        return false;
    if (!vk_clamp_sampler_new(c->device, VK_FILTER_LINEAR, &S.linear) ||
        !vk_clamp_sampler_new(c->device, VK_FILTER_NEAREST, &S.point))
        return false;
    // All presets are built up front, so a changed setting just picks another pipeline at the next
    // recording.
    for (int i = 0; i < 3; i++)
        if (vk_compute_pipeline_new(c->device, EDGES[i].words, EDGES[i].bytes, S.layout, &S.edges[i]) != VK_SUCCESS)
            return false;
    for (int i = 0; i < 3; i++)
        if (vk_compute_pipeline_new(c->device, WEIGHTS[i].words, WEIGHTS[i].bytes, S.layout, &S.weights[i]) !=
            VK_SUCCESS)
            return false;
    if (vk_compute_pipeline_new(c->device, k_spv_smaa_blend, sizeof k_spv_smaa_blend, S.layout, &S.blend) != VK_SUCCESS)
        return false;
    const VkImageUsageFlags LOOKUP = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!image_new(c, VK_FORMAT_R8G8_UNORM, AREA_W, AREA_H, LOOKUP, &S.area) ||
        !image_new(c, VK_FORMAT_R8_UNORM, SEARCH_W, SEARCH_H, LOOKUP, &S.search))
        return false;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = AREA_BYTES + SEARCH_BYTES;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    // A buffer without a mapping is useless here and counts as a failure too. The handles are
    // cleared so that vk_smaa_release does not destroy the buffer a second time.
    if (vmaCreateBuffer(c->vma, &bi, &ai, &S.staging, &S.staging_alloc, &info) != VK_SUCCESS || !info.pMappedData) {
        if (S.staging) vmaDestroyBuffer(c->vma, S.staging, S.staging_alloc);
        S.staging = VK_NULL_HANDLE;
        S.staging_alloc = nullptr;
        return false;
    }
    memcpy(info.pMappedData, k_smaa_area, AREA_BYTES);
    // The search table follows the area table directly, at byte 179200; upload reads it from the
    // same offset.
    memcpy((uint8_t*)info.pMappedData + AREA_BYTES, k_smaa_search, SEARCH_BYTES);
    // The flush makes the written bytes visible to the GPU when the memory is not host-coherent.
    return vmaFlushAllocation(c->vma, S.staging_alloc, 0, VK_WHOLE_SIZE) == VK_SUCCESS;
}

// Records the copy of both tables and leaves them in the general layout that run_pass names in its
// descriptors. Starting from the undefined layout drops any old contents, so recording it again
// after an unsubmitted attempt works.
void upload(VkCommandBuffer cb) {
    const VkPipelineStageFlags2 XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    const struct {
        VkImage img;
        VkDeviceSize at;
        uint32_t w, h;
    } lookups[2] = {{S.area.img, 0, AREA_W, AREA_H}, {S.search.img, AREA_BYTES, SEARCH_W, SEARCH_H}};
    for (const auto& l : lookups) {
        vk_image_barrier(cb, l.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, XFER, 0, XFER,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkBufferImageCopy r{};
        r.bufferOffset = l.at;
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {l.w, l.h, 1};
        rc_vkCmdCopyBufferToImage(cb, S.staging, l.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        vk_image_barrier(cb, l.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, XFER,
                VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    }
}

// One pass: the inputs at bindings 0 onward through their samplers, the output at binding 3.
void run_pass(VkCommandBuffer cb, VkPipeline pipe, int n, const VkImageView* in, const VkSampler* samplers,
              VkImageView out, uint32_t srgb) {
    // Room for three inputs and one output, so n must not exceed 3.
    VkDescriptorImageInfo ii[4]{};
    VkWriteDescriptorSet wr[4]{};
    // The last turn, i == n, writes the output. With n = 1 that gives bindings 0 and 3, and
    // bindings 1 and 2 stay unwritten.
    for (int i = 0; i <= n; i++) {
        const bool storage = i == n;
        ii[i] = {storage ? VK_NULL_HANDLE : samplers[i], storage ? out : in[i], VK_IMAGE_LAYOUT_GENERAL};
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = storage ? 3u : (uint32_t)i;
        wr[i].descriptorCount = 1;
        wr[i].descriptorType = storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        wr[i].pImageInfo = &ii[i];
    }
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    rec_push(S.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, S.layout, 0, (uint32_t)n + 1, wr);
    const Push pc{{1.0f / (float)S.w, 1.0f / (float)S.h, (float)S.w, (float)S.h}, srgb};
    rc_vkCmdPushConstants(cb, S.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
    // One group per 8x8 block, rounded up so the right and bottom edges are covered: 1920x1080
    // gives 240x135 groups, and a height of 1081 gives 136.
    rc_vkCmdDispatch(cb, (S.w + 7) / 8, (S.h + 7) / 8, 1);
}

}  // namespace

int vk_smaa_wanted() { return !vk_dlaa_available() && preset_of(cfg_value("KEZ_SMAA")) >= 0; }

// Copies the rectangle into target 0, runs edges, weights and blend through targets 1 to 3, and
// copies target 3 back over the rectangle. Each return of 0 comes before the first command on cb.
// dst must arrive in the transfer-destination layout, and it leaves in the same one.
int vk_smaa_record(VkCommandBuffer cb, VkImage dst, VkFormat fmt, const int to[4]) {
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    const char* setting = cfg_word("KEZ_SMAA");
    const int preset = preset_of(setting);
    // Turning the pass off, or DLAA becoming available, gives back the size-dependent memory;
    // pipelines and lookup tables stay for a later return.
    if (vk_dlaa_available() || preset < 0) {
        if (S.target[0].img) {
            wait_idle(c);
            targets_free(c);
        }
        return 0;
    }
    if (!S.tried) {
        // Set before the attempt, so a failed set-up is not repeated for each picture;
        // vk_smaa_release clears it.
        S.tried = 1;
        S.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
        if (!S.push) {
            rt_log("vk: SMAA off: no VK_KHR_push_descriptor");
        } else if (!set_up(c)) {
            rt_log("vk: SMAA off: its resources could not be created");
        } else {
            S.ok = 1;
        }
    }
    // The sizes are signed, and a negative one would turn into a huge unsigned extent below.
    if (!S.ok || to[2] <= 0 || to[3] <= 0) return 0;

    const uint32_t w = (uint32_t)to[2], h = (uint32_t)to[3];
    if (!S.target[0].img || w != S.w || h != S.h) {
        if (w == S.failed_w && h == S.failed_h) return 0;
        // Earlier pictures may still be using the old targets on the GPU.
        wait_idle(c);
        targets_free(c);
        if (!targets_new(c, w, h)) {
            targets_free(c);
            S.failed_w = w;
            S.failed_h = h;
            rt_log("vk: SMAA off: no memory for its %ux%u targets", w, h);
            return 0;
        }
        S.w = w;
        S.h = h;
        // A success forgets the failed size: if 3840x2160 failed and 1920x1080 then worked,
        // 3840x2160 is tried again when it returns.
        S.failed_w = S.failed_h = 0;
    }
    if (!S.logged) {
        S.logged = 1;
        rt_log("vk: SMAA active on the %dx%d picture (%s)", to[2], to[3], setting);
    }
    if (!S.uploaded) {
        upload(cb);
        // S.uploaded stays 0 until vk_smaa_submitted reports the outcome.
        S.upload_recorded = 1;
    }

    const VkPipelineStageFlags2 XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT, CS = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const VkAccessFlags2 SR = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, SW = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    const VkAccessFlags2 TR = VK_ACCESS_2_TRANSFER_READ_BIT, TW = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    vk_image_barrier(cb, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, XFER, TW,
                     XFER, TR);
    // Successive pictures share these targets, so the barrier waits for earlier compute and
    // transfer work on them. Their old contents are dropped, as each is rewritten below.
    for (const Image& t : S.target)
        vk_image_barrier(cb, t.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, CS | XFER, 0, CS | XFER,
                         SW | SR | TW);

    // A blit, unlike a copy, converts between formats, here from dst's to 16-bit float; an sRGB
    // source arrives as linear values. With to = {240, 0, 1440, 1080} it reads x 240 to 1680 and
    // writes x 0 to 1440, so nearest filtering maps pixels one to one.
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstSubresource = b.srcSubresource;
    b.srcOffsets[0] = {to[0], to[1], 0};
    b.srcOffsets[1] = {to[0] + to[2], to[1] + to[3], 1};
    b.dstOffsets[1] = {to[2], to[3], 1};
    rc_vkCmdBlitImage(cb, dst, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, S.target[0].img, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                      VK_FILTER_NEAREST);
    // Covers both readers of the input copy, the edge pass and the blend pass.
    vk_image_barrier(cb, S.target[0].img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, XFER, TW, CS, SR);

    const uint32_t srgb = vk_format_srgb8(fmt) ? 1u : 0u;
    {
        const VkImageView in[1] = {S.target[0].view};
        const VkSampler smp[1] = {S.linear};
        run_pass(cb, S.edges[preset], 1, in, smp, S.target[1].view, srgb);
    }
    vk_image_barrier(cb, S.target[1].img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, CS, SW, CS, SR);
    {
        const VkImageView in[3] = {S.target[1].view, S.area.view, S.search.view};
        const VkSampler smp[3] = {S.linear, S.linear, S.point};
        run_pass(cb, S.weights[preset], 3, in, smp, S.target[2].view, srgb);
    }
    vk_image_barrier(cb, S.target[2].img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, CS, SW, CS, SR);
    {
        const VkImageView in[2] = {S.target[0].view, S.target[2].view};
        const VkSampler smp[2] = {S.linear, S.linear};
        run_pass(cb, S.blend, 2, in, smp, S.target[3].view, srgb);
    }
    vk_image_barrier(cb, S.target[3].img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, CS, SW, XFER, TR);

    // Naming the old layout, not undefined, keeps the pixels of dst outside the rectangle.
    vk_image_barrier(cb, dst, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, XFER, TR,
                     XFER, TW);
    // The first blit with its offsets swapped; it converts back to dst's format, encoding again if
    // that is sRGB.
    VkImageBlit back{};
    back.srcSubresource = b.srcSubresource;
    back.dstSubresource = b.srcSubresource;
    back.srcOffsets[1] = {to[2], to[3], 1};
    back.dstOffsets[0] = {to[0], to[1], 0};
    back.dstOffsets[1] = {to[0] + to[2], to[1] + to[3], 1};
    rc_vkCmdBlitImage(cb, S.target[3].img, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &back,
                      VK_FILTER_NEAREST);
    return 1;
}

void vk_smaa_submitted(int submitted) {
    // Submissions without a table copy end here, so a later failed one cannot reset S.uploaded.
    if (!S.upload_recorded) return;
    S.upload_recorded = 0;
    S.uploaded = submitted;
}

// Nothing here waits for the GPU, which must have finished with these objects. The reset at the
// end lets a later vk_smaa_record set everything up anew, table copy included.
void vk_smaa_release() {
    const VkCtx* c = vk_ctx();
    if (c && S.tried) {
        targets_free(c);
        image_free(c, &S.area);
        image_free(c, &S.search);
        if (S.staging) vmaDestroyBuffer(c->vma, S.staging, S.staging_alloc);
        for (VkPipeline p : S.edges)
            if (p) vkDestroyPipeline(c->device, p, nullptr);
        for (VkPipeline p : S.weights)
            if (p) vkDestroyPipeline(c->device, p, nullptr);
        if (S.blend) vkDestroyPipeline(c->device, S.blend, nullptr);
        if (S.linear) vkDestroySampler(c->device, S.linear, nullptr);
        if (S.point) vkDestroySampler(c->device, S.point, nullptr);
        if (S.layout) vkDestroyPipelineLayout(c->device, S.layout, nullptr);
        if (S.dsl) vkDestroyDescriptorSetLayout(c->device, S.dsl, nullptr);
    }
    S = Smaa{};
}
