// Helpers of the pipeline tests, used inside a child with the device up (vkdev_util.h): the
// sample game's shaders from the store, fixture shaders with a reflection of the test's own, an
// NVN default state, host-visible buffers and images, descriptors written through a pipeline's
// templates, and one recording waited for.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/pipe/gfx_shader.h"
#include "gpu/device/vk.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"

#include "../sample/shader_set.h"

namespace pipe_test {

#include "sample_shaders.inc"

inline int stage_of(uint32_t nvn_stage) {
    return nvn_stage == SAMPLE_NVN_STAGE_VERTEX     ? GFX_STAGE_VS
           : nvn_stage == SAMPLE_NVN_STAGE_FRAGMENT ? GFX_STAGE_FS
                                                    : GFX_STAGE_CS;
}

// A sample shader from the store, as the replay asks for it (through a copy of its control).
inline const GfxShader* sample(uint32_t which) {
    const SampleShader& s = SAMPLE_SHADERS[which];
    // The program's private copy: 272 bytes, the store notes its key past the first 256.
    uint8_t* control = new uint8_t[272]();  // the shader keeps pointing at it
    memcpy(control, s.control, SAMPLE_NVN2_CONTROL_SIZE);
    return gfx_shader_get(stage_of(s.stage), control, s.code, s.code_size, nullptr, nullptr);
}

// A fixture compiled at build time (tests/spirv_glsl) with the given reflection.
inline GfxShader* fixture(const char* name, const char* reflection) {
    std::string path = std::string(KEZ_SPIRV_FIXTURES) + "/" + name + ".spv";
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    std::vector<uint32_t> w;
    uint32_t x;
    while (fread(&x, 4, 1, f) == 1) w.push_back(x);
    fclose(f);
    return gfx_shader_own(w.data(), w.size(), reflection);
}

// NVN codes the tests use.
enum : uint32_t {
    NVN_RGBA8 = 37,      // colour target and vertex format
    NVN_RGB32F = 34,     // vertex format
    NVN_RGBA32F = 46,    // vertex format
};

inline uint32_t va(uint32_t fmt, uint32_t offset, uint32_t stream) { return fmt | offset << 8 | stream << 27; }

// The NVN defaults, as the replay starts each command stream.
inline VkPipeState defaults() {
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    return s;
}

// Twenty states of distinct keys: the sample's uniform-colour and vertex-colour draws (position
// and colour from one stream of 28-byte vertices) with each logic op (the only blend-side state
// lavapipe does not take as dynamic state). The module must be up.
inline std::vector<VkPipeState> twenty_states() {
    std::vector<VkPipeState> out;
    std::vector<GKey> keys;
    for (uint32_t fs : {SAMPLE_SHADER_C3COLOUR_PS, SAMPLE_SHADER_VCOLOUR_PS})
        for (uint32_t op = 0; op < 16 && out.size() < 20; op++) {
            VkPipeState s = defaults();
            s.vs = sample(SAMPLE_SHADER_COLOUR_VS);
            s.fs = sample(fs);
            s.color_fmt[0] = NVN_RGBA8;
            s.vattr[0] = va(NVN_RGB32F, 0, 0);
            s.vattr[1] = va(NVN_RGBA32F, 12, 0);
            s.vstream[0].stride = 28;
            s.color = (s.color & ~0xf00u) | op << 8;
            GKey k;
            gkey_fill(&s, &k);
            bool seen = false;
            for (const GKey& o : keys) seen |= memcmp(&o, &k, sizeof k) == 0;
            if (seen) continue;
            keys.push_back(k);
            out.push_back(s);
        }
    return out;
}

struct Buf {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    uint8_t* p = nullptr;
    VkDeviceSize size = 0;
};

inline Buf buffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* data = nullptr) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    Buf b;
    VmaAllocationInfo info{};
    CHILD_CHECK(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b.buf, &b.alloc, &info) == VK_SUCCESS);
    b.p = (uint8_t*)info.pMappedData;
    b.size = size;
    if (data) memcpy(b.p, data, size);
    else memset(b.p, 0, size);
    vmaFlushAllocation(vk_ctx()->vma, b.alloc, 0, VK_WHOLE_SIZE);
    return b;
}

struct Img {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t w = 0, h = 0;
};

inline Img image(uint32_t w, uint32_t h, VkImageUsageFlags usage) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Img im;
    CHILD_CHECK(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &im.img, &im.alloc, nullptr) == VK_SUCCESS);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = im.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    CHILD_CHECK(vkCreateImageView(vk_ctx()->device, &vi, nullptr, &im.view) == VK_SUCCESS);
    im.w = w, im.h = h;
    return im;
}

// Everything before it done before anything after it.
inline void barrier(VkCommandBuffer cb) {
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
}

inline void to_general(VkCommandBuffer cb, const Img& im) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = im.img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
}

// Takes the image to the general layout and begins rendering into all of it, cleared to `clear`.
inline void begin_cleared(VkCommandBuffer cb, const Img& target, VkClearColorValue clear) {
    to_general(cb, target);
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = target.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ca.clearValue.color = clear;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {target.w, target.h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    vkCmdBeginRendering(cb, &ri);
}

// The dynamic state the replay sets itself: one viewport and scissor, no depth bias, zero blend
// constants, full stencil masks and reference 0.
inline void replay_dynamic(VkCommandBuffer cb, const VkViewport& vp, const VkRect2D& sc) {
    vkCmdSetViewportWithCount(cb, 1, &vp);
    vkCmdSetScissorWithCount(cb, 1, &sc);
    vkCmdSetDepthBias(cb, 0, 0, 0);
    const float bc[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, bc);
    vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
    vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
}

inline VkBufferImageCopy whole(const Img& im) {
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {im.w, im.h, 1};
    return r;
}

// Ends the rendering begun by begin_cleared, copies the image into `out`, submits and waits.
inline void end_and_read(VkCommandBuffer cb, const Img& target, const Buf& out) {
    vkCmdEndRendering(cb);
    barrier(cb);
    const VkBufferImageCopy r = whole(target);
    vkCmdCopyImageToBuffer(cb, target.img, VK_IMAGE_LAYOUT_GENERAL, out.buf, 1, &r);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, out.alloc, 0, VK_WHOLE_SIZE);
}

// What one descriptor of a pipeline binding gets.
struct Res {
    VkBuffer buf = VK_NULL_HANDLE;  // uniform and storage buffers
    VkDeviceSize range = 0;
    VkImageView view = VK_NULL_HANDLE;  // textures
    VkSampler sampler = VK_NULL_HANDLE;
};

// Writes every set of the pipeline through its templates: pushed sets with the template push,
// others into a set from pool and bound. res(set, binding) names what each binding gets.
template <typename F>
inline void bind_sets(VkCommandBuffer cb, const VkPipeInfo& info, VkDescriptorPool pool, F res) {
    for (int set = 0; set < info.n_sets; set++) {
        std::vector<uint8_t> data;
        for (int i = 0; i < info.n_bindings; i++) {
            const VkPipeBinding& b = info.bindings[i];
            if (b.set != set) continue;
            const Res r = res(set, b.binding);
            for (uint32_t c = 0; c < b.count; c++) {
                uint8_t slot[24] = {};
                if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
                    VkDescriptorImageInfo ii{r.sampler, r.view, VK_IMAGE_LAYOUT_GENERAL};
                    memcpy(slot, &ii, sizeof ii);
                } else {
                    VkDescriptorBufferInfo bi{r.buf, 0, r.range};
                    memcpy(slot, &bi, sizeof bi);
                }
                data.insert(data.end(), slot, slot + 24);
            }
        }
        const int push = set ? info.push1 : info.push;
        CHILD_CHECK(info.tpl[set] != VK_NULL_HANDLE);
        if (!info.tpl[set]) return;
        if (push) {
            vk_pipeline_push_tpl_fn()(cb, info.tpl[set], info.layout, (uint32_t)set, data.data());
        } else {
            VkDescriptorSetAllocateInfo ai{};
            ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            ai.descriptorPool = pool;
            ai.descriptorSetCount = 1;
            ai.pSetLayouts = set ? &info.set_layout1 : &info.set_layout;
            VkDescriptorSet ds = VK_NULL_HANDLE;
            CHILD_CHECK(vkAllocateDescriptorSets(vk_ctx()->device, &ai, &ds) == VK_SUCCESS);
            vk_pipeline_update_tpl_fn()(vk_ctx()->device, ds, info.tpl[set], data.data());
            vkCmdBindDescriptorSets(cb, info.bind_point, info.layout, (uint32_t)set, 1, &ds, 0, nullptr);
        }
    }
}

inline VkDescriptorPool descriptor_pool() {
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16},
                                          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16}};
    VkDescriptorPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = 8;
    ci.poolSizeCount = 3;
    ci.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreateDescriptorPool(vk_ctx()->device, &ci, nullptr, &pool) == VK_SUCCESS);
    return pool;
}

}  // namespace pipe_test
