// Recorded command wrappers and the "vk recorder" thread. While a submission part is live (begun
// with rec_begin while the recorder is on), every wrapper called for its command buffer writes the
// command, with copies of every array it points to, as a packet into a single-producer ring, and
// the recorder thread makes the Vulkan calls in order; for any other command buffer a wrapper calls
// Vulkan at once. Either way the caller may reuse its arrays as soon as the wrapper returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

// Each rc_ wrapper takes the arguments of the Vulkan command of the same name without the prefix
// and records that command into cb; commands of one command buffer keep their order.
void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info);
void rc_vkCmdEndRendering(VkCommandBuffer cb);
void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dep);
void rc_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t q, VkQueryControlFlags f);
void rc_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t q);
void rc_vkCmdWriteTimestamp(VkCommandBuffer cb, VkPipelineStageFlagBits s, VkQueryPool p, uint32_t q);
void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageBlit* r, VkFilter f);
void rc_vkCmdResolveImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                          const VkImageResolve* r);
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
// The secondary command buffers must be ended; the list is copied at the call.
void rc_vkCmdExecuteCommands(VkCommandBuffer cb, uint32_t n, const VkCommandBuffer* c);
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
// A pass mark (a GPU checkpoint carrying id, on devices that offer them) at this place of cb.
void rec_pass_mark(VkCommandBuffer cb, uint32_t id, int end);

// Returns once the recorder thread has made every command queued so far; at once when no recorder
// thread runs. Call it before calling Vulkan directly on a command buffer that may be the live
// part's (commands without a wrapper) or allocating from its pool.
void rec_drain();
// 1 when cb is the command buffer of the part being recorded through the ring.
int rec_owns(VkCommandBuffer cb);
// When a part is live: drains and ends the live state; the command buffer is left to the caller.
void rec_end();

// A submission part's command buffer (the timeline submission's), on the thread holding the
// submission lock: rec_begin begins cb for one submission (on the recorder thread when it ends
// parts too) and, when crumb is non-zero, leaves the crumb (kind crumb, value n) at its start;
// fence is the part's timeline value. rec_end_cb leaves the end crumb and answers 1 when the
// recorder thread ends cb (the caller must not), 0 when the caller ends it. rec_submit makes the
// queue submission under the queue lock, on the recorder thread when it ended the last part, and
// returns its result.
void rec_begin(VkCommandBuffer cb, uint64_t fence, int crumb, uint64_t n);
int rec_end_cb(VkCommandBuffer cb, int crumb, uint64_t n);
// In place of rec_end_cb for a part that will not be submitted: when cb is the live part and
// nothing was written for it (the recorder has not even begun it), forgets the part and answers 1;
// cb is then neither begun nor ended. Otherwise 0, and the part is ended as usual.
int rec_drop(VkCommandBuffer cb);
VkResult rec_submit(const VkSubmitInfo2* info);
// With the "perf" trace on and a part counted, the recorder's statistics lines; the counters
// start again.
void rec_stats_log();
// KEZ_REC_CHECK's hazard check of a handle being deferred (destroy 0, with its deferral stamp tl)
// or destroyed (kind 0 image, 1 view, 2 buffer) against the packets of the part being recorded;
// gpu is the timeline value the GPU has passed. Logs at most 64 hazards a process.
void rec_check_handle(int kind, uint64_t handle, int destroy, uint64_t tl, uint64_t gpu);

// The Vulkan entry points the wrappers and the recorder thread call: filled from the device on
// first use. Tests put fakes in place with rec_vk_use before the first wrapper call.
#define REC_VK_CMDS(X)                                                                                              \
    X(vkCmdBeginQuery) X(vkCmdBeginRendering) X(vkCmdBindDescriptorSets) X(vkCmdBindIndexBuffer)                     \
    X(vkCmdBindPipeline) X(vkCmdBindVertexBuffers2) X(vkCmdBlitImage) X(vkCmdClearAttachments)                      \
    X(vkCmdClearColorImage) X(vkCmdClearDepthStencilImage) X(vkCmdCopyBuffer) X(vkCmdCopyBufferToImage)             \
    X(vkCmdCopyImage) X(vkCmdCopyImageToBuffer) X(vkCmdDispatch) X(vkCmdDispatchIndirect) X(vkCmdDraw)              \
    X(vkCmdDrawIndexed) X(vkCmdDrawIndexedIndirect) X(vkCmdEndQuery) X(vkCmdEndRendering) X(vkCmdExecuteCommands)  \
    X(vkCmdFillBuffer) X(vkCmdPipelineBarrier2) X(vkCmdPushConstants) X(vkCmdResetQueryPool) X(vkCmdResolveImage)   \
    X(vkCmdSetBlendConstants) X(vkCmdSetCullMode) X(vkCmdSetDepthBias) X(vkCmdSetDepthBiasEnable)                   \
    X(vkCmdSetDepthCompareOp) X(vkCmdSetDepthTestEnable) X(vkCmdSetDepthWriteEnable) X(vkCmdSetFrontFace)           \
    X(vkCmdSetPrimitiveRestartEnable) X(vkCmdSetPrimitiveTopology) X(vkCmdSetRasterizerDiscardEnable)               \
    X(vkCmdSetScissorWithCount) X(vkCmdSetStencilCompareMask) X(vkCmdSetStencilOp) X(vkCmdSetStencilReference)      \
    X(vkCmdSetStencilTestEnable) X(vkCmdSetStencilWriteMask) X(vkCmdSetViewportWithCount) X(vkCmdWriteTimestamp)    \
    X(vkCmdWriteTimestamp2) X(vkBeginCommandBuffer) X(vkEndCommandBuffer) X(vkQueueSubmit2)
struct RecVk {
#define REC_VK_FIELD(name) PFN_##name name;
    REC_VK_CMDS(REC_VK_FIELD)
#undef REC_VK_FIELD
};
const RecVk* rec_vk();
void rec_vk_use(const RecVk* fns);

// The recorder's counters since the last statistics line (read without synchronisation).
struct RecStats {
    uint64_t packets, words, drains, fallbacks, drain_ns, full_waits, parts, parts_on, submits;
    uint64_t spin_ns, spin_hits, sleeps, work_ns;
    uint64_t drain_sleeps;  // drains that slept until the recorder caught up
    uint64_t wakes;         // wake-ups of a sleeping recorder by a publication
};
void rec_stats_read(RecStats* out);
// For tests: the ring's words (2^21), the producer's write position and last published head, the
// publication interval, and whether the recorder thread runs (-1 while the mode is undecided).
enum : uint64_t { REC_RING_WORDS = 1ull << 21, REC_MAX_PACKET_WORDS = 1ull << 19 };
const uint64_t* rec_ring();
uint64_t rec_put_pos();
uint64_t rec_pub_pos();
uint64_t rec_pub_words();
int rec_mode();
// For tests: the recorder thread sleeps waiting for packets.
int rec_asleep();
