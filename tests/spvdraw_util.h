// A draw for tests of shader code on the device: a graphics pipeline from two shader modules made by
// make_module, one triangle over a 4 by 4 colour target, and the texel at (1, 1) read back. Runs
// inside a device test's child (vkdev_util.h) once vk_init has succeeded; a failed step is a
// failed check of the child.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "gpu/device/vk.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/pipe/vk_pipeline_spirv.h"
#include "gpu/device/vk_rec.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"

// Turns a pair of shader modules into raw output bits that a test can compare exactly. The caller
// fills the struct, and spv_draw builds temporary Vulkan objects from it, records the draw and an
// image-to-buffer copy in one command buffer, and picks one texel out of the copy. The words come
// back uninterpreted, so integer and float targets share one path, and spv_float turns a word into
// a float where the target holds floats. The Vulkan objects are made and destroyed within the one
// call, so draws do not depend on each other.
struct SpvDraw {
    std::vector<uint32_t> vs, fs;  // handed to make_module as they are
    // The read-back steps through the copy at 16 bytes per texel, so a replacement format must
    // also have 16-byte texels.
    VkFormat target = VK_FORMAT_R32G32B32A32_SFLOAT;
    int dual = 0;                    // colour = first source * second source (SRC1_COLOR blending)
    VkFormat attr = VK_FORMAT_UNDEFINED;  // else a 16-byte attribute at location 0, the same for every vertex
    // Raw bits whose meaning comes from attr: 0x3f800000 reaches the shader as 1.0 through an
    // SFLOAT format and as 1065353216 through a UINT one.
    uint32_t attr_words[4] = {0, 0, 0, 0};
};

// The four 32-bit words of the texel at (1, 1); zeros after a failed step.
inline std::array<uint32_t, 4> spv_draw(const SpvDraw& d) {
    std::array<uint32_t, 4> texel{};
    const VkCtx* c = vk_ctx();
    CHILD_CHECK(c != nullptr);
    if (!c) return texel;
    VkDevice dev = c->device;
    VkShaderModule vs = make_module(d.vs.data(), d.vs.size());
    VkShaderModule fs = make_module(d.fs.data(), d.fs.size());
    CHILD_CHECK(vs != VK_NULL_HANDLE && fs != VK_NULL_HANDLE);

    // The layout is empty, so the shaders can use neither descriptors nor push constants; their
    // inputs are the vertex attribute and built-ins.
    VkPipelineLayoutCreateInfo lci{};
    lci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreatePipelineLayout(dev, &lci, nullptr, &layout) == VK_SUCCESS);

    VkPipelineShaderStageCreateInfo st[2]{};
    for (int i = 0; i < 2; ++i) {
        st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        st[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        st[i].module = i ? fs : vs;
        // Both modules must name their entry point main.
        st[i].pName = "main";
    }
    const VkVertexInputBindingDescription vb{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription va{0, 0, d.attr, 0};
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // Without an attribute the vertex input state stays empty. Even with one, all three vertices
    // read the same value, so the vertex shader has to tell the corners apart by other means, such
    // as the vertex index.
    if (d.attr != VK_FORMAT_UNDEFINED) {
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &vb;
        vi.vertexAttributeDescriptionCount = 1;
        vi.pVertexAttributeDescriptions = &va;
    }
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Viewport and scissor are fixed in the pipeline, so no command sets them later. The centre of
    // texel (1, 1) is at 1.5 of 4, which is 1.5 / 4 * 2 - 1 = -0.25 on both axes in clip space
    // with w = 1; the triangle has to cover that point.
    const VkViewport vp{0, 0, 4, 4, 0, 1};
    const VkRect2D sc{{0, 0}, {4, 4}};
    VkPipelineViewportStateCreateInfo vps{};
    vps.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vps.viewportCount = 1;
    vps.pViewports = &vp;
    vps.scissorCount = 1;
    vps.pScissors = &sc;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // With culling off, either winding of the triangle is drawn.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState ba{};
    ba.colorWriteMask = 0xF;
    // The fragment shader must write both sources here. The zero destination factor drops the
    // cleared colour, so sources of 0.5 and 0.5 give 0.25. Alpha is the first source's alone, not
    // multiplied.
    if (d.dual) {
        ba.blendEnable = VK_TRUE;
        ba.srcColorBlendFactor = VK_BLEND_FACTOR_SRC1_COLOR;
        ba.dstColorBlendFactor = VK_BLEND_FACTOR_ZERO;
        ba.colorBlendOp = VK_BLEND_OP_ADD;
        ba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        ba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        ba.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &ba;
    // Dynamic rendering replaces a render pass object: the colour format is given through pNext
    // and has to match the view that is rendered to.
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &d.target;
    VkGraphicsPipelineCreateInfo gci{};
    gci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gci.pNext = &ri;
    gci.stageCount = 2;
    gci.pStages = st;
    gci.pVertexInputState = &vi;
    gci.pInputAssemblyState = &ia;
    gci.pViewportState = &vps;
    gci.pRasterizationState = &rs;
    gci.pMultisampleState = &ms;
    gci.pColorBlendState = &cb;
    gci.layout = layout;
    VkPipeline pipe = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gci, nullptr, &pipe) == VK_SUCCESS);

    VkImageCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = d.target;
    ici.extent = {4, 4, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo aci{};
    aci.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation ia_img = nullptr;
    CHILD_CHECK(vmaCreateImage(c->vma, &ici, &aci, &img, &ia_img, nullptr) == VK_SUCCESS);
    VkImageViewCreateInfo vci{};
    vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vci.image = img;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = d.target;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreateImageView(dev, &vci, nullptr, &view) == VK_SUCCESS);

    VkBuffer vbuf = VK_NULL_HANDLE;
    VmaAllocation va_buf = nullptr;
    if (d.attr != VK_FORMAT_UNDEFINED) {
        VkBufferCreateInfo bci{};
        bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bci.size = 3 * 16;
        bci.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO;
        bai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        VmaAllocationInfo info{};
        CHILD_CHECK(vmaCreateBuffer(c->vma, &bci, &bai, &vbuf, &va_buf, &info) == VK_SUCCESS);
        if (info.pMappedData)
            for (int v = 0; v < 3; ++v) memcpy((uint8_t*)info.pMappedData + 16 * v, d.attr_words, 16);
        // The flush makes the host's writes reach the device when the memory is not host-coherent.
        vmaFlushAllocation(c->vma, va_buf, 0, VK_WHOLE_SIZE);
    }
    VkBuffer back = VK_NULL_HANDLE;
    VmaAllocation back_alloc = nullptr;
    const uint8_t* out = (const uint8_t*)vk_staging(4 * 4 * 16, &back, &back_alloc);

    // After a failed creation the recording is skipped, texel keeps its zeros, and control still
    // reaches the clean-up below.
    if (pipe && img && view) {
        VkCommandBuffer cmd = vk_upload_begin();
        // The masks cover all stages and all memory access, so the same barrier serves both layout
        // changes: before rendering, and between the colour writes and the copy that reads them.
        auto barrier = [&](VkImageLayout from, VkImageLayout to) {
            VkImageMemoryBarrier2 b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
            b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            b.oldLayout = from;
            b.newLayout = to;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = img;
            b.subresourceRange = vci.subresourceRange;
            VkDependencyInfo dep{};
            dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            dep.imageMemoryBarrierCount = 1;
            dep.pImageMemoryBarriers = &b;
            rc_vkCmdPipelineBarrier2(cmd, &dep);
        };
        // Coming from UNDEFINED discards the image's contents, which is fine because the
        // attachment is cleared on load.
        barrier(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        VkRenderingAttachmentInfo att{};
        att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        att.imageView = view;
        att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The clear value is left at zero, so a texel the triangle misses reads back as zeros.
        att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo rinfo{};
        rinfo.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        rinfo.renderArea = sc;
        rinfo.layerCount = 1;
        rinfo.colorAttachmentCount = 1;
        rinfo.pColorAttachments = &att;
        rc_vkCmdBeginRendering(cmd, &rinfo);
        rc_vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        if (vbuf) {
            const VkDeviceSize off = 0;
            vkCmdBindVertexBuffers(cmd, 0, 1, &vbuf, &off);
        }
        rc_vkCmdDraw(cmd, 3, 1, 0, 0);
        rc_vkCmdEndRendering(cmd);
        barrier(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {4, 4, 1};
        rc_vkCmdCopyImageToBuffer(cmd, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back, 1, &r);
        // Finishing the work does not by itself make the copy visible to the host; this barrier
        // does that for the memcpy below.
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dep{};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &mb;
        rc_vkCmdPipelineBarrier2(cmd, &dep);
        vk_upload_end();
        // The read below needs the copy to have finished, so it must stay after this call.
        vk_upload_flush(1);
        vmaInvalidateAllocation(c->vma, back_alloc, 0, VK_WHOLE_SIZE);
        // The copy is tightly packed, four texels to a row, so (1, 1) is texel 1 * 4 + 1 = 5 and
        // starts at byte 80 of 256.
        memcpy(texel.data(), out + (1 * 4 + 1) * 16, 16);
    }

    vmaDestroyBuffer(c->vma, back, back_alloc);
    if (vbuf) vmaDestroyBuffer(c->vma, vbuf, va_buf);
    // The view goes before the image it refers to. These destroy calls accept null handles, so
    // objects that were not created need no test.
    vkDestroyImageView(dev, view, nullptr);
    vmaDestroyImage(c->vma, img, ia_img);
    vkDestroyPipeline(dev, pipe, nullptr);
    vkDestroyPipelineLayout(dev, layout, nullptr);
    vkDestroyShaderModule(dev, vs, nullptr);
    vkDestroyShaderModule(dev, fs, nullptr);
    return texel;
}

// Copying the bytes reinterprets the bits without breaking the aliasing rules or converting the
// value: 0x3e800000 gives 0.25.
inline float spv_float(uint32_t bits) {
    float f;
    memcpy(&f, &bits, 4);
    return f;
}
