// Recorded command wrappers and the recorder's hooks (the replay engine's). The "vk recorder"
// thread is not built yet: every wrapper makes its Vulkan call at once on the calling thread, so
// the caller's arrays need only live for the call, as they will when commands are queued.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

// Each rc_ wrapper takes the arguments of the Vulkan command of the same name without the prefix
// and records that command into cb; commands of one command buffer keep their order.
void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info);
void rc_vkCmdEndRendering(VkCommandBuffer cb);
void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dep);
void rc_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr,
                              const VkClearRect* r);
void rc_vkCmdClearColorImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n,
                             const VkImageSubresourceRange* r);
void rc_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearDepthStencilValue* v,
                                    uint32_t n, const VkImageSubresourceRange* r);
void rc_vkCmdCopyImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageCopy* r);
void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r);
void rc_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n,
                               const VkBufferImageCopy* r);
void rc_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n,
                               const VkBufferImageCopy* r);
void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t v);
void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p);
void rc_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t first,
                                uint32_t n, const VkDescriptorSet* s, uint32_t nd, const uint32_t* d);
void rc_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* b,
                                const VkDeviceSize* o, const VkDeviceSize* sz, const VkDeviceSize* st);
void rc_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType t);
void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n,
                           const void* v);
void rc_vkCmdDraw(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, uint32_t fi);
void rc_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, int32_t v, uint32_t fi);
void rc_vkCmdDrawIndexedIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s);
void rc_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z);
void rc_vkCmdDispatchIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o);
void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q);
void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool p, uint32_t first, uint32_t n);
void rc_vkCmdSetViewportWithCount(VkCommandBuffer cb, uint32_t n, const VkViewport* v);
void rc_vkCmdSetScissorWithCount(VkCommandBuffer cb, uint32_t n, const VkRect2D* r);
void rc_vkCmdSetDepthBias(VkCommandBuffer cb, float c, float cl, float s);
void rc_vkCmdSetBlendConstants(VkCommandBuffer cb, const float c[4]);
void rc_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
void rc_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
void rc_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
void rc_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags v);
void rc_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace v);
void rc_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology v);
void rc_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp v);
void rc_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp x, VkStencilOp y, VkStencilOp z,
                          VkCompareOp d);
void rc_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetRasterizerDiscardEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdResolveImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                          const VkImageResolve* r);
void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageBlit* r, VkFilter f);
void rc_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t q, VkQueryControlFlags f);
void rc_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t q);

// A memory barrier from the source stages and accesses to the destination ones, with one image
// barrier beside it when ib is given.
inline void rec_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                               VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access,
                               const VkImageMemoryBarrier2* ib = nullptr) {
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = src_stage;
    mb.srcAccessMask = src_access;
    mb.dstStageMask = dst_stage;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    di.imageMemoryBarrierCount = ib ? 1 : 0;
    di.pImageMemoryBarriers = ib;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

// Records a push of n descriptor writes through the device's vkCmdPushDescriptorSetKHR entry
// point fn.
void rec_push(PFN_vkCmdPushDescriptorSetKHR fn, VkCommandBuffer cb, VkPipelineBindPoint bind_point,
              VkPipelineLayout layout, uint32_t set, uint32_t n, const VkWriteDescriptorSet* writes);
// The same through vkCmdPushDescriptorSetWithTemplateKHR: bytes of data, copied at the call.
void rec_push_tpl(PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb, VkDescriptorUpdateTemplate tpl,
                  VkPipelineLayout layout, uint32_t set, const void* data, size_t bytes);
// Extension commands whose entry point fn the caller fetched; arrays are copied at the call.
void rec_vertex_input(PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t n_bindings,
                      const VkVertexInputBindingDescription2EXT* bindings, uint32_t n_attributes,
                      const VkVertexInputAttributeDescription2EXT* attributes);
// vkCmdSetDepthClampEnableEXT or vkCmdSetAlphaToCoverageEnableEXT (one signature).
void rec_bool(PFN_vkCmdSetDepthClampEnableEXT fn, VkCommandBuffer cb, VkBool32 value);
void rec_polygon_mode(PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode mode);
void rec_blend_enable(PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                      const VkBool32* enables);
void rec_blend_equation(PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                        const VkColorBlendEquationEXT* equations);
void rec_write_mask(PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                    const VkColorComponentFlags* masks);
// Returns once every queued command has been made: at once, as nothing is ever queued yet.
void rec_drain();

// A submission part's command buffer (the timeline submission's): rec_begin begins cb for one
// submission and, when crumb is non-zero, leaves the crumb (kind crumb, value n) at its start;
// rec_end_cb leaves the end crumb and answers whether the recorder ends cb (never, without a
// recorder thread: the caller ends it); rec_submit makes the queue submission under the queue
// lock and returns its result. Parts are begun, ended and submitted under the submission lock.
void rec_begin(VkCommandBuffer cb, uint64_t fence, int crumb, uint64_t n);
int rec_end_cb(VkCommandBuffer cb, int crumb, uint64_t n);
VkResult rec_submit(const VkSubmitInfo2* info);
// With the "perf" trace on and a part counted, the recorder's statistics line; the counters
// start again.
void rec_stats_log();
// The recorder's check of a handle being deferred or destroyed (kind 0 image, 1 view, 2 buffer)
// against the commands queued for the part being recorded: nothing to check without a recorder.
void rec_check_handle(int kind, uint64_t handle, int destroy, uint64_t tl, uint64_t gpu);
