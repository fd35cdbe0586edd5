// Recorded command wrappers: stand-ins that make every Vulkan call at once, until the recorder
// thread exists to queue the commands of the part being replayed.
#include "vk_rec.h"

#include "gfx.h"
#include "log.h"
#include "start.h"
#include "vk.h"

// Passes recorded commands straight on to Vulkan with their arguments unchanged: core commands go
// to the function of the same name, extension commands to the entry point the caller hands in. A
// part runs through rec_begin, the wrappers, rec_end_cb, the caller's own vkEndCommandBuffer, and
// then rec_submit. No wrapper keeps a pointer or handle after it returns, which is why rec_drain
// and rec_check_handle have empty bodies. The one piece of state is a count of parts, raised by
// rec_begin and zeroed by rec_stats_log after it prints.
void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info) { vkCmdBeginRendering(cb, info); }

void rc_vkCmdEndRendering(VkCommandBuffer cb) { vkCmdEndRendering(cb); }

// rec_memory_barrier passes a dependency built from its own locals, which die when it returns;
// that works because dep and the barrier arrays behind it are read before this call ends.
void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dep) { vkCmdPipelineBarrier2(cb, dep); }

// Vulkan allows this clear only inside a rendering scope, between the begin and end wrappers; the
// two image clears below must be recorded outside one.
void rc_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr,
                              const VkClearRect* r) {
    vkCmdClearAttachments(cb, na, a, nr, r);
}

void rc_vkCmdClearColorImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n,
                             const VkImageSubresourceRange* r) {
    vkCmdClearColorImage(cb, i, l, v, n, r);
}

void rc_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearDepthStencilValue* v,
                                    uint32_t n, const VkImageSubresourceRange* r) {
    vkCmdClearDepthStencilImage(cb, i, l, v, n, r);
}

void rc_vkCmdCopyImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageCopy* r) {
    vkCmdCopyImage(cb, s, sl, d, dl, n, r);
}

void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r) {
    vkCmdCopyBuffer(cb, s, d, n, r);
}

void rc_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n,
                               const VkBufferImageCopy* r) {
    vkCmdCopyBufferToImage(cb, s, d, l, n, r);
}

void rc_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n,
                               const VkBufferImageCopy* r) {
    vkCmdCopyImageToBuffer(cb, s, l, d, n, r);
}

void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t v) {
    vkCmdFillBuffer(cb, b, o, n, v);
}

void rc_vkCmdResolveImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                          const VkImageResolve* r) {
    vkCmdResolveImage(cb, s, sl, d, dl, n, r);
}

void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageBlit* r, VkFilter f) {
    vkCmdBlitImage(cb, s, sl, d, dl, n, r, f);
}

void rc_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t q, VkQueryControlFlags f) {
    vkCmdBeginQuery(cb, p, q, f);
}

void rc_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t q) { vkCmdEndQuery(cb, p, q); }

void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p) { vkCmdBindPipeline(cb, bp, p); }

// Dynamic offsets in d are used up in set and binding order, so nd must equal the number of
// dynamic descriptors across the n sets.
void rc_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t first,
                                uint32_t n, const VkDescriptorSet* s, uint32_t nd, const uint32_t* d) {
    vkCmdBindDescriptorSets(cb, bp, l, first, n, s, nd, d);
}

void rc_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* b,
                                const VkDeviceSize* o, const VkDeviceSize* sz, const VkDeviceSize* st) {
    vkCmdBindVertexBuffers2(cb, first, n, b, o, sz, st);
}

void rc_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType t) {
    vkCmdBindIndexBuffer(cb, b, o, t);
}

void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n,
                           const void* v) {
    vkCmdPushConstants(cb, l, st, o, n, v);
}

void rc_vkCmdDraw(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, uint32_t fi) { vkCmdDraw(cb, n, i, f, fi); }

// v is signed and is added to each index before the vertex is fetched: index 5 with v = -2 reads
// vertex 3.
void rc_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, int32_t v, uint32_t fi) {
    vkCmdDrawIndexed(cb, n, i, f, v, fi);
}

// s is the byte step between draw records in b: with o = 64, n = 3 and s = 20 the records are read
// at offsets 64, 84 and 104.
void rc_vkCmdDrawIndexedIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s) {
    vkCmdDrawIndexedIndirect(cb, b, o, n, s);
}

void rc_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) { vkCmdDispatch(cb, x, y, z); }

void rc_vkCmdDispatchIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o) { vkCmdDispatchIndirect(cb, b, o); }

void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q) {
    vkCmdWriteTimestamp2(cb, s, p, q);
}

void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool p, uint32_t first, uint32_t n) {
    vkCmdResetQueryPool(cb, p, first, n);
}

// Sets the viewport count together with the values, so at a draw n has to agree with the scissor
// count given to rc_vkCmdSetScissorWithCount.
void rc_vkCmdSetViewportWithCount(VkCommandBuffer cb, uint32_t n, const VkViewport* v) {
    vkCmdSetViewportWithCount(cb, n, v);
}

void rc_vkCmdSetScissorWithCount(VkCommandBuffer cb, uint32_t n, const VkRect2D* r) {
    vkCmdSetScissorWithCount(cb, n, r);
}

void rc_vkCmdSetDepthBias(VkCommandBuffer cb, float c, float cl, float s) { vkCmdSetDepthBias(cb, c, cl, s); }

void rc_vkCmdSetBlendConstants(VkCommandBuffer cb, const float c[4]) { vkCmdSetBlendConstants(cb, c); }

void rc_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    vkCmdSetStencilCompareMask(cb, f, v);
}

void rc_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    vkCmdSetStencilWriteMask(cb, f, v);
}

void rc_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    vkCmdSetStencilReference(cb, f, v);
}

void rc_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags v) { vkCmdSetCullMode(cb, v); }

void rc_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace v) { vkCmdSetFrontFace(cb, v); }

void rc_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology v) { vkCmdSetPrimitiveTopology(cb, v); }

void rc_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 v) { vkCmdSetDepthTestEnable(cb, v); }

void rc_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 v) { vkCmdSetDepthWriteEnable(cb, v); }

void rc_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp v) { vkCmdSetDepthCompareOp(cb, v); }

void rc_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 v) { vkCmdSetStencilTestEnable(cb, v); }

// Vulkan's order is x for stencil fail, y for pass and z for depth fail. All three share one type,
// so swapping y and z still compiles.
void rc_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp x, VkStencilOp y, VkStencilOp z,
                          VkCompareOp d) {
    vkCmdSetStencilOp(cb, f, x, y, z, d);
}

void rc_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 v) { vkCmdSetDepthBiasEnable(cb, v); }

void rc_vkCmdSetRasterizerDiscardEnable(VkCommandBuffer cb, VkBool32 v) { vkCmdSetRasterizerDiscardEnable(cb, v); }

void rc_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 v) { vkCmdSetPrimitiveRestartEnable(cb, v); }

// fn is called without a null check, here and in the other functions that take an entry point, so
// the caller must have fetched it successfully first.
void rec_push(PFN_vkCmdPushDescriptorSetKHR fn, VkCommandBuffer cb, VkPipelineBindPoint bind_point,
              VkPipelineLayout layout, uint32_t set, uint32_t n, const VkWriteDescriptorSet* writes) {
    fn(cb, bind_point, layout, set, n, writes);
}

// The byte count is left unnamed because the template already tells Vulkan which parts of data to
// read.
void rec_push_tpl(PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb, VkDescriptorUpdateTemplate tpl,
                  VkPipelineLayout layout, uint32_t set, const void* data, size_t) {
    fn(cb, tpl, layout, set, data);
}

void rec_vertex_input(PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t n_bindings,
                      const VkVertexInputBindingDescription2EXT* bindings, uint32_t n_attributes,
                      const VkVertexInputAttributeDescription2EXT* attributes) {
    fn(cb, n_bindings, bindings, n_attributes, attributes);
}

void rec_bool(PFN_vkCmdSetDepthClampEnableEXT fn, VkCommandBuffer cb, VkBool32 value) { fn(cb, value); }

void rec_polygon_mode(PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode mode) { fn(cb, mode); }

// Entry 0 of the array applies to attachment first: first = 2 with count = 3 sets attachments 2, 3
// and 4. The blend equation and write mask calls below index the same way.
void rec_blend_enable(PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                      const VkBool32* enables) {
    fn(cb, first, count, enables);
}

void rec_blend_equation(PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                        const VkColorBlendEquationEXT* equations) {
    fn(cb, first, count, equations);
}

void rec_write_mask(PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                    const VkColorComponentFlags* masks) {
    fn(cb, first, count, masks);
}

void rec_drain() {}

namespace {
// Parts begun since the last statistics line; only the submitting thread (under the submission
// lock) counts and reads it.
uint64_t g_parts;
}  // namespace

// The second argument, the fence value, is ignored here. The crumb comes after
// vkBeginCommandBuffer because commands can be recorded only once cb is in the recording state.
void rec_begin(VkCommandBuffer cb, uint64_t, int crumb, uint64_t n) {
    g_parts++;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // One-time use means cb must be recorded again before it can be submitted again.
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    if (crumb) vk_crumb(cb, crumb, n);
}

// The crumb goes in while cb is still recording. The 0 tells the caller that cb is still open, so
// it must call vkEndCommandBuffer before handing cb to rec_submit.
int rec_end_cb(VkCommandBuffer cb, int crumb, uint64_t n) {
    if (crumb) vk_crumb(cb, crumb, n);
    return 0;
}

VkResult rec_submit(const VkSubmitInfo2* info) {
    // Vulkan requires that a queue is never used by two threads at once, so the lock covers the
    // submit; the result is held in r so that it can be returned after unlocking.
    vk_queue_lock();
    // Exactly one VkSubmitInfo2 is read from info. No fence is passed, so completion can be
    // followed only through the semaphores that info signals.
    const VkResult r = vkQueueSubmit2(vk_ctx()->gfx_queue, 1, info, VK_NULL_HANDLE);
    vk_queue_unlock();
    return r;
}

void rec_stats_log() {
    // Returning here leaves the count as it is: 300 parts begun with the trace off and 5 more
    // after it is turned on are reported as 305.
    if (!(rt_trace & RT_TRACE_PERF) || !g_parts) return;
    // Only the parts total is live, so 12 parts print as "0 of 12". The zeros still have to match
    // the format one by one: 0ull for each %llu and 0.0 for the two floating-point fields.
    rt_log("vk_rec: %llu of %llu parts recorded by the recorder: %llu packets (%.1f MiB), %llu drains (%llu for a "
           "call without a packet) waited %.2f ms in all, ring full %llu times, %llu submissions made by the recorder",
           0ull, (unsigned long long)g_parts, 0ull, 0.0, 0ull, 0ull, 0.0, 0ull, 0ull);
    g_parts = 0;
}

void rec_check_handle(int, uint64_t, int, uint64_t, uint64_t) {}
