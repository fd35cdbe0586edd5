// The recorder's ring and wrappers with fake Vulkan entry points (rec_vk_use): every wrapper's
// call, with its arrays, reaches the fakes the same whether it was made at once or carried through
// the ring by the recorder thread, with the caller's arrays scribbled over right after the call.
// The ring's pads, its packet size limit, publication, the modes and switches, the drain, a
// thread that cannot start (plat_thread_spawn wrapped at link time) and the hazard check. Each
// test runs in a child process of its own, since the mode is decided once a process.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "start.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_rec.h"
#include "vkdev_util.h"

namespace {

// One call a fake received: its arguments and the arrays they pointed to, byte for byte, and the
// array pointers themselves (null or not, and where they pointed).
struct Call {
    // The short label the fake passes to W, mostly the Vulkan name without its vkCmd prefix. Tests
    // compare it to tell which fake ran and in what order.
    std::string name;
    // Arguments are laid end to end with no separators or type tags, so two logs match only when
    // the same fake received the same values in the same order.
    std::string bytes;
    // Addresses are kept apart from bytes because a call carried through the ring sees its arrays
    // at other addresses than the caller's. The comparison of direct and ring calls therefore uses
    // name and bytes alone, and only tests about null or placement look here.
    std::vector<const void*> ptrs;
    // Null for a queue submission, which has no command buffer of its own.
    VkCommandBuffer cb;
    // The thread that ran the fake, which is how the tests tell a direct call from one made by the
    // recorder.
    uint32_t tid;
};

// Guards g_calls: fakes append from the test's thread and from the recorder's, sometimes within
// one test.
std::mutex g_mu;
std::vector<Call> g_calls;

// Builds one Call through chained v and arr calls and logs it on destruction. Used as a temporary
// it logs at the end of the statement, and as a named local at the end of the fake, so the entry
// is complete before any other thread can see it.
struct W {
    Call c;
    // The thread id is read here, inside the fake, so it names the thread that really made the
    // Vulkan call and not the one that asked for it.
    W(const char* name, VkCommandBuffer cb) : c{name, {}, {}, cb, plat_thread_id()} {}
    // Appends the value's raw object bytes, so the argument's type decides the length: a uint32_t
    // adds 4 bytes and a handle or VkDeviceSize adds 8. A struct holding pointers must have them
    // cleared first, or their addresses would enter the comparison.
    template <class T>
    W& v(const T& x) {
        c.bytes.append((const char*)&x, sizeof x);
        return *this;
    }
    // Logs an array as a presence byte followed by n elements. A null pointer or a count of 0
    // gives just the byte 0, so nothing is read through the pointer. Two uint32_t values, for
    // example, add 1 + 8 bytes.
    template <class T>
    W& arr(const T* p, uint64_t n) {
        // The pointer is stored even when the count is 0, since the tests on empty arrays check
        // that such a pointer arrives as null.
        c.ptrs.push_back(p);
        const char given = p && n;
        c.bytes.push_back(given);
        if (given) c.bytes.append((const char*)p, n * sizeof(T));
        return *this;
    }
    // The lock is held only for the append, so the order of g_calls is the order in which the
    // fakes finished.
    ~W() {
        std::lock_guard<std::mutex> l(g_mu);
        g_calls.push_back(c);
    }
};

// Hands over the log and leaves it empty, so each call returns just what came since the last one.
// Calls still waiting in the ring are not in it: a test that wants them has to drain first.
std::vector<Call> take_calls() {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<Call> r;
    r.swap(g_calls);
    return r;
}

// A template push carries no length in the Vulkan call, so the fake and the PushTpl case must
// agree on one. The fake reads this many bytes whatever the caller supplied.
constexpr uint32_t PUSH_TPL_BYTES = 40;

// The f_ prefix has to stay in step with use_fakes, which builds the same names by token pasting.
#define F(name) VKAPI_ATTR void VKAPI_CALL f_##name
F(vkCmdBeginQuery)(VkCommandBuffer cb, VkQueryPool p, uint32_t q, VkQueryControlFlags f) {
    W("BeginQuery", cb).v(p).v(q).v(f);
}
F(vkCmdBeginRendering)(VkCommandBuffer cb, const VkRenderingInfo* i) {
    // The struct is logged from a copy whose array pointers are null, because those addresses
    // differ between a direct call and the ring's copy. The arrays' contents are logged separately
    // below.
    VkRenderingInfo c = *i;
    c.pColorAttachments = nullptr;
    c.pDepthAttachment = c.pStencilAttachment = nullptr;
    W w("BeginRendering", cb);
    // The address of the info itself goes first, so the order in ptrs is info, colour, depth,
    // stencil. Tests index it by position.
    w.c.ptrs.push_back(i);
    w.v(c).arr(i->pColorAttachments, i->colorAttachmentCount).arr(i->pDepthAttachment, 1).arr(i->pStencilAttachment, 1);
}
F(vkCmdBindDescriptorSets)(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t first, uint32_t n,
                           const VkDescriptorSet* s, uint32_t nd, const uint32_t* d) {
    // Both counts are logged before the arrays, so a count that arrives with a null array still
    // shows in the bytes. In ptrs the sets come first and the dynamic offsets second.
    W("BindDescriptorSets", cb).v(bp).v(l).v(first).v(n).v(nd).arr(s, n).arr(d, nd);
}
F(vkCmdBindIndexBuffer)(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType t) {
    W("BindIndexBuffer", cb).v(b).v(o).v(t);
}
F(vkCmdBindPipeline)(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p) { W("BindPipeline", cb).v(bp).v(p); }
F(vkCmdBindVertexBuffers2)(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* b, const VkDeviceSize* o,
                           const VkDeviceSize* sz, const VkDeviceSize* st) {
    W("BindVertexBuffers2", cb).v(first).v(n).arr(b, n).arr(o, n).arr(sz, n).arr(st, n);
}
F(vkCmdBlitImage)(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                  const VkImageBlit* r, VkFilter f) {
    W("BlitImage", cb).v(s).v(sl).v(d).v(dl).v(n).arr(r, n).v(f);
}
F(vkCmdClearAttachments)(VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr,
                         const VkClearRect* r) {
    W("ClearAttachments", cb).v(na).v(nr).arr(a, na).arr(r, nr);
}
F(vkCmdClearColorImage)(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n,
                        const VkImageSubresourceRange* r) {
    W("ClearColorImage", cb).v(i).v(l).arr(v, 1).v(n).arr(r, n);
}
F(vkCmdClearDepthStencilImage)(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearDepthStencilValue* v,
                               uint32_t n, const VkImageSubresourceRange* r) {
    W("ClearDepthStencilImage", cb).v(i).v(l).arr(v, 1).v(n).arr(r, n);
}
F(vkCmdCopyBuffer)(VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r) {
    W("CopyBuffer", cb).v(s).v(d).v(n).arr(r, n);
}
F(vkCmdCopyBufferToImage)(VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n,
                          const VkBufferImageCopy* r) {
    W("CopyBufferToImage", cb).v(s).v(d).v(l).v(n).arr(r, n);
}
F(vkCmdCopyImage)(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                  const VkImageCopy* r) {
    W("CopyImage", cb).v(s).v(sl).v(d).v(dl).v(n).arr(r, n);
}
F(vkCmdCopyImageToBuffer)(VkCommandBuffer cb, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n,
                          const VkBufferImageCopy* r) {
    W("CopyImageToBuffer", cb).v(s).v(l).v(d).v(n).arr(r, n);
}
F(vkCmdDispatch)(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) { W("Dispatch", cb).v(x).v(y).v(z); }
F(vkCmdDispatchIndirect)(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o) { W("DispatchIndirect", cb).v(b).v(o); }
F(vkCmdDraw)(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, uint32_t fi) {
    W("Draw", cb).v(n).v(i).v(f).v(fi);
}
F(vkCmdDrawIndexed)(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, int32_t v, uint32_t fi) {
    W("DrawIndexed", cb).v(n).v(i).v(f).v(v).v(fi);
}
F(vkCmdDrawIndexedIndirect)(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s) {
    W("DrawIndexedIndirect", cb).v(b).v(o).v(n).v(s);
}
F(vkCmdEndQuery)(VkCommandBuffer cb, VkQueryPool p, uint32_t q) { W("EndQuery", cb).v(p).v(q); }
F(vkCmdEndRendering)(VkCommandBuffer cb) { W("EndRendering", cb); }
F(vkCmdExecuteCommands)(VkCommandBuffer cb, uint32_t n, const VkCommandBuffer* c) {
    W("ExecuteCommands", cb).v(n).arr(c, n);
}
F(vkCmdFillBuffer)(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t v) {
    W("FillBuffer", cb).v(b).v(o).v(n).v(v);
}
F(vkCmdPipelineBarrier2)(VkCommandBuffer cb, const VkDependencyInfo* d) {
    // As with the rendering info, the three array pointers are cleared in a copy, while the
    // counts, the flags and pNext stay in the compared bytes.
    VkDependencyInfo c = *d;
    c.pMemoryBarriers = nullptr;
    c.pBufferMemoryBarriers = nullptr;
    c.pImageMemoryBarriers = nullptr;
    W w("PipelineBarrier2", cb);
    w.c.ptrs.push_back(d);
    w.v(c)
        .arr(d->pMemoryBarriers, d->memoryBarrierCount)
        .arr(d->pBufferMemoryBarriers, d->bufferMemoryBarrierCount)
        .arr(d->pImageMemoryBarriers, d->imageMemoryBarrierCount);
}
F(vkCmdPushConstants)(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags s, uint32_t o, uint32_t n,
                      const void* v) {
    // The cast gives arr a one-byte element type, so that n counts bytes; a void pointer has no
    // element size to multiply by.
    W("PushConstants", cb).v(l).v(s).v(o).v(n).arr((const uint8_t*)v, n);
}
F(vkCmdResetQueryPool)(VkCommandBuffer cb, VkQueryPool p, uint32_t f, uint32_t n) {
    W("ResetQueryPool", cb).v(p).v(f).v(n);
}
F(vkCmdResolveImage)(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                     const VkImageResolve* r) {
    W("ResolveImage", cb).v(s).v(sl).v(d).v(dl).v(n).arr(r, n);
}
F(vkCmdSetBlendConstants)(VkCommandBuffer cb, const float c[4]) { W("SetBlendConstants", cb).arr(c, 4); }
F(vkCmdSetCullMode)(VkCommandBuffer cb, VkCullModeFlags v) { W("SetCullMode", cb).v(v); }
F(vkCmdSetDepthBias)(VkCommandBuffer cb, float c, float cl, float s) { W("SetDepthBias", cb).v(c).v(cl).v(s); }
F(vkCmdSetDepthBiasEnable)(VkCommandBuffer cb, VkBool32 v) { W("SetDepthBiasEnable", cb).v(v); }
F(vkCmdSetDepthCompareOp)(VkCommandBuffer cb, VkCompareOp v) { W("SetDepthCompareOp", cb).v(v); }
F(vkCmdSetDepthTestEnable)(VkCommandBuffer cb, VkBool32 v) { W("SetDepthTestEnable", cb).v(v); }
F(vkCmdSetDepthWriteEnable)(VkCommandBuffer cb, VkBool32 v) { W("SetDepthWriteEnable", cb).v(v); }
F(vkCmdSetFrontFace)(VkCommandBuffer cb, VkFrontFace v) { W("SetFrontFace", cb).v(v); }
F(vkCmdSetPrimitiveRestartEnable)(VkCommandBuffer cb, VkBool32 v) { W("SetPrimitiveRestartEnable", cb).v(v); }
F(vkCmdSetPrimitiveTopology)(VkCommandBuffer cb, VkPrimitiveTopology v) { W("SetPrimitiveTopology", cb).v(v); }
F(vkCmdSetRasterizerDiscardEnable)(VkCommandBuffer cb, VkBool32 v) { W("SetRasterizerDiscardEnable", cb).v(v); }
F(vkCmdSetScissorWithCount)(VkCommandBuffer cb, uint32_t n, const VkRect2D* r) {
    W("SetScissorWithCount", cb).v(n).arr(r, n);
}
F(vkCmdSetStencilCompareMask)(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    W("SetStencilCompareMask", cb).v(f).v(v);
}
F(vkCmdSetStencilOp)(VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp x, VkStencilOp y, VkStencilOp z,
                     VkCompareOp d) {
    W("SetStencilOp", cb).v(f).v(x).v(y).v(z).v(d);
}
F(vkCmdSetStencilReference)(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    W("SetStencilReference", cb).v(f).v(v);
}
F(vkCmdSetStencilTestEnable)(VkCommandBuffer cb, VkBool32 v) { W("SetStencilTestEnable", cb).v(v); }
F(vkCmdSetStencilWriteMask)(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    W("SetStencilWriteMask", cb).v(f).v(v);
}
F(vkCmdSetViewportWithCount)(VkCommandBuffer cb, uint32_t n, const VkViewport* v) {
    W("SetViewportWithCount", cb).v(n).arr(v, n);
}
F(vkCmdWriteTimestamp)(VkCommandBuffer cb, VkPipelineStageFlagBits s, VkQueryPool p, uint32_t q) {
    W("WriteTimestamp", cb).v(s).v(p).v(q);
}
F(vkCmdWriteTimestamp2)(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q) {
    W("WriteTimestamp2", cb).v(s).v(p).v(q);
}
F(vkCmdPushDescriptorSetWithTemplateKHR)(VkCommandBuffer cb, VkDescriptorUpdateTemplate t, VkPipelineLayout l,
                                         uint32_t set, const void* data) {
    W("PushTpl", cb).v(t).v(l).v(set).arr((const uint8_t*)data, PUSH_TPL_BYTES);
}
F(vkCmdPushDescriptorSetKHR)(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t set, uint32_t n,
                             const VkWriteDescriptorSet* w) {
    // The descriptor writes hold pointers of their own, so each write is logged from a copy with
    // its three info pointers cleared, followed by what they pointed to. The address of the write
    // array goes into ptrs first.
    W r("Push", cb);
    r.v(bp).v(l).v(set).v(n);
    r.c.ptrs.push_back(w);
    // A null write array logs no writes, though its count is already in the bytes.
    for (uint32_t i = 0; w && i < n; i++) {
        VkWriteDescriptorSet c = w[i];
        c.pBufferInfo = nullptr;
        c.pImageInfo = nullptr;
        c.pTexelBufferView = nullptr;
        // All three arrays are logged with the same descriptorCount whatever the descriptor type.
        // A write with only pBufferInfo set and a count of 2 logs two buffer infos and then two
        // zero presence bytes, so every unused pointer in a test's write has to be null.
        r.v(c)
            .arr(w[i].pBufferInfo, w[i].descriptorCount)
            .arr(w[i].pImageInfo, w[i].descriptorCount)
            .arr(w[i].pTexelBufferView, w[i].descriptorCount);
    }
}
F(vkCmdSetVertexInputEXT)(VkCommandBuffer cb, uint32_t nb, const VkVertexInputBindingDescription2EXT* b, uint32_t na,
                          const VkVertexInputAttributeDescription2EXT* a) {
    W("VertexInput", cb).v(nb).v(na).arr(b, nb).arr(a, na);
}
F(vkCmdSetDepthClampEnableEXT)(VkCommandBuffer cb, VkBool32 v) { W("Bool", cb).v(v); }
F(vkCmdSetPolygonModeEXT)(VkCommandBuffer cb, VkPolygonMode m) { W("PolygonMode", cb).v(m); }
F(vkCmdSetColorBlendEnableEXT)(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBool32* v) {
    W("BlendEnable", cb).v(first).v(n).arr(v, n);
}
F(vkCmdSetColorBlendEquationEXT)(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkColorBlendEquationEXT* v) {
    W("BlendEquation", cb).v(first).v(n).arr(v, n);
}
F(vkCmdSetColorWriteMaskEXT)(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkColorComponentFlags* v) {
    W("WriteMask", cb).v(first).v(n).arr(v, n);
}
#undef F
VKAPI_ATTR VkResult VKAPI_CALL f_vkBeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi) {
    // Only the flags are kept, so the begin info must not be null.
    W("BeginCommandBuffer", cb).v(bi->flags);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL f_vkEndCommandBuffer(VkCommandBuffer cb) {
    W("EndCommandBuffer", cb);
    return VK_SUCCESS;
}
// What the submission fake returns. A test sets it before it queues the submission, and the fake
// may read it on the recorder's thread, so it must not change while a submission is still under
// way.
VkResult g_submit_result = VK_SUCCESS;
VKAPI_ATTR VkResult VKAPI_CALL f_vkQueueSubmit2(VkQueue, uint32_t n, const VkSubmitInfo2* si, VkFence) {
    // The log gets the counts, each command buffer handle and the first signal value. Only the
    // first VkSubmitInfo2 is read, whatever n says.
    W w("QueueSubmit2", VK_NULL_HANDLE);
    w.v(n).v(si->commandBufferInfoCount).v(si->signalSemaphoreInfoCount);
    for (uint32_t i = 0; i < si->commandBufferInfoCount; i++) w.v(si->pCommandBufferInfos[i].commandBuffer);
    // The signal array may be null when its count is 0, so it is read only behind this test.
    if (si->signalSemaphoreInfoCount) w.v(si->pSignalSemaphoreInfos[0].value);
    return g_submit_result;
}

// Fakes in place of every entry point; call first in each child.
void use_fakes() {
    RecVk t{};
// REC_VK_CMDS applies the macro to each entry point it lists, so an entry point added to that list
// without an f_ fake here stops the build.
#define REC_FAKE(name) t.name = f_##name;
    REC_VK_CMDS(REC_FAKE)
#undef REC_FAKE
    rec_vk_use(&t);
}

// Made-up handles that the fakes only log and compare. CB_LIVE is the one the tests pass to
// rec_begin, while CB_OTHER is never begun, so its commands are made at once on the calling
// thread.
const VkCommandBuffer CB_LIVE = (VkCommandBuffer)(uintptr_t)0x1000;
const VkCommandBuffer CB_OTHER = (VkCommandBuffer)(uintptr_t)0x2000;

// Fills n objects with bytes that step by 7 from the seed, modulo 256: seed 9 gives 9, 16, 23 and
// so on. As 7 is odd, a value comes back only after 256 bytes, so shifted or swapped elements
// show. It overwrites counts and pointers as well, which the caller must then set again.
template <class T>
void pattern(T* p, size_t n, uint8_t seed) {
    uint8_t* b = (uint8_t*)p;
    for (size_t i = 0; i < n * sizeof(T); i++) b[i] = (uint8_t)(seed + i * 7);
}
// The caller's arrays, scribbled over once the wrapper has returned.
template <class... T>
void cd(T&... a) {
    (memset((void*)&a, 0xCD, sizeof a), ...);
}

// A plain function pointer is enough because the cases capture nothing. Each one builds its
// arguments afresh, so it can run twice, on two command buffers, with identical input.
typedef void (*Case)(VkCommandBuffer cb);

// One call of every wrapper, with arrays of patterned bytes (pointers inside them set properly).
const std::vector<std::pair<const char*, Case>>& cases() {
    // Here the name only labels a failure message; the comparison uses the name logged by the
    // fake. The wrapper test checks the number of entries and derives its expected packet count
    // from it, so a new case means changing both.
    static const std::vector<std::pair<const char*, Case>> all = {
        {"BeginQuery", [](VkCommandBuffer cb) { rc_vkCmdBeginQuery(cb, (VkQueryPool)(uintptr_t)7, 3, 1); }},
        {"BeginRendering",
         [](VkCommandBuffer cb) {
             VkRenderingAttachmentInfo col[3], dep;
             pattern(col, 3, 1);
             pattern(&dep, 1, 2);
             // The pattern leaves wild addresses in pNext, so they are cleared. The other fields,
             // sType included, may hold nonsense because the fakes copy them without interpreting
             // them.
             for (auto& c : col) c.pNext = nullptr;
             dep.pNext = nullptr;
             // pStencilAttachment stays null, so this case also carries one absent attachment
             // beside the three colours and the depth.
             VkRenderingInfo ri{};
             ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
             ri.renderArea = {{1, 2}, {300, 200}};
             ri.layerCount = 1;
             ri.colorAttachmentCount = 3;
             ri.pColorAttachments = col;
             ri.pDepthAttachment = &dep;
             rc_vkCmdBeginRendering(cb, &ri);
             // From here the stack arrays hold 0xCD bytes. A packet that kept a pointer to them
             // instead of a copy would log those bytes, or worse, and differ from the direct call.
             cd(col, dep, ri);
         }},
        {"BindDescriptorSets",
         [](VkCommandBuffer cb) {
             VkDescriptorSet s[3];
             uint32_t d[3];
             // Handles are only values to the fakes, so patterned ones will do. The two arrays use
             // different seeds so that mixing them up changes the bytes.
             pattern(s, 3, 3);
             pattern(d, 3, 4);
             rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)(uintptr_t)9, 1, 3, s, 3,
                                        d);
             cd(s, d);
         }},
        {"BindIndexBuffer",
         [](VkCommandBuffer cb) { rc_vkCmdBindIndexBuffer(cb, (VkBuffer)(uintptr_t)5, 64, VK_INDEX_TYPE_UINT16); }},
        {"BindPipeline",
         [](VkCommandBuffer cb) {
             rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, (VkPipeline)(uintptr_t)0x77);
         }},
        {"BindVertexBuffers2",
         [](VkCommandBuffer cb) {
             VkBuffer b[2];
             VkDeviceSize o[2], sz[2], st[2];
             // One seed for each of the four arrays, so a packet that swapped, say, the sizes and
             // the strides would not match the direct call.
             pattern(b, 2, 5);
             pattern(o, 2, 6);
             pattern(sz, 2, 7);
             pattern(st, 2, 8);
             rc_vkCmdBindVertexBuffers2(cb, 1, 2, b, o, sz, st);
             cd(b, o, sz, st);
         }},
        {"BlitImage",
         [](VkCommandBuffer cb) {
             VkImageBlit r[2];
             pattern(r, 2, 9);
             rc_vkCmdBlitImage(cb, (VkImage)(uintptr_t)1, VK_IMAGE_LAYOUT_GENERAL, (VkImage)(uintptr_t)2,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, r, VK_FILTER_LINEAR);
             cd(r);
         }},
        {"ClearAttachments",
         [](VkCommandBuffer cb) {
             VkClearAttachment a[2];
             VkClearRect r[3];
             pattern(a, 2, 10);
             pattern(r, 3, 11);
             rc_vkCmdClearAttachments(cb, 2, a, 3, r);
             cd(a, r);
         }},
        {"ClearColorImage",
         [](VkCommandBuffer cb) {
             VkClearColorValue v;
             VkImageSubresourceRange r[2];
             pattern(&v, 1, 12);
             pattern(r, 2, 13);
             rc_vkCmdClearColorImage(cb, (VkImage)(uintptr_t)3, VK_IMAGE_LAYOUT_GENERAL, &v, 2, r);
             cd(v, r);
         }},
        {"ClearDepthStencilImage",
         [](VkCommandBuffer cb) {
             VkClearDepthStencilValue v;
             VkImageSubresourceRange r[1];
             pattern(&v, 1, 14);
             pattern(r, 1, 15);
             rc_vkCmdClearDepthStencilImage(cb, (VkImage)(uintptr_t)4, VK_IMAGE_LAYOUT_GENERAL, &v, 1, r);
             cd(v, r);
         }},
        {"CopyBuffer",
         [](VkCommandBuffer cb) {
             VkBufferCopy r[3];
             pattern(r, 3, 16);
             rc_vkCmdCopyBuffer(cb, (VkBuffer)(uintptr_t)1, (VkBuffer)(uintptr_t)2, 3, r);
             cd(r);
         }},
        {"CopyBufferToImage",
         [](VkCommandBuffer cb) {
             VkBufferImageCopy r[2];
             pattern(r, 2, 17);
             rc_vkCmdCopyBufferToImage(cb, (VkBuffer)(uintptr_t)1, (VkImage)(uintptr_t)2,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, r);
             cd(r);
         }},
        {"CopyImage",
         [](VkCommandBuffer cb) {
             VkImageCopy r[2];
             pattern(r, 2, 18);
             rc_vkCmdCopyImage(cb, (VkImage)(uintptr_t)1, VK_IMAGE_LAYOUT_GENERAL, (VkImage)(uintptr_t)2,
                               VK_IMAGE_LAYOUT_GENERAL, 2, r);
             cd(r);
         }},
        {"CopyImageToBuffer",
         [](VkCommandBuffer cb) {
             VkBufferImageCopy r[1];
             pattern(r, 1, 19);
             rc_vkCmdCopyImageToBuffer(cb, (VkImage)(uintptr_t)1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       (VkBuffer)(uintptr_t)2, 1, r);
             cd(r);
         }},
        {"Dispatch", [](VkCommandBuffer cb) { rc_vkCmdDispatch(cb, 4, 5, 6); }},
        {"DispatchIndirect", [](VkCommandBuffer cb) { rc_vkCmdDispatchIndirect(cb, (VkBuffer)(uintptr_t)8, 16); }},
        {"Draw", [](VkCommandBuffer cb) { rc_vkCmdDraw(cb, 3, 1, 7, 2); }},
        {"DrawIndexed", [](VkCommandBuffer cb) { rc_vkCmdDrawIndexed(cb, 6, 2, 1, -4, 3); }},
        {"DrawIndexedIndirect",
         [](VkCommandBuffer cb) { rc_vkCmdDrawIndexedIndirect(cb, (VkBuffer)(uintptr_t)9, 32, 4, 20); }},
        {"EndQuery", [](VkCommandBuffer cb) { rc_vkCmdEndQuery(cb, (VkQueryPool)(uintptr_t)7, 3); }},
        {"EndRendering", [](VkCommandBuffer cb) { rc_vkCmdEndRendering(cb); }},
        {"FillBuffer", [](VkCommandBuffer cb) { rc_vkCmdFillBuffer(cb, (VkBuffer)(uintptr_t)3, 256, 1024, 0xABCD); }},
        {"PipelineBarrier2",
         [](VkCommandBuffer cb) {
             VkMemoryBarrier2 m[1];
             VkBufferMemoryBarrier2 b[2];
             VkImageMemoryBarrier2 i[2];
             pattern(m, 1, 20);
             pattern(b, 2, 21);
             pattern(i, 2, 22);
             // Only the chains are cleared: a barrier with a pNext is made directly after a drain,
             // and then this case would not go through the ring at all.
             m[0].pNext = nullptr;
             for (auto& x : b) x.pNext = nullptr;
             for (auto& x : i) x.pNext = nullptr;
             VkDependencyInfo d{};
             d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
             d.dependencyFlags = 1;
             d.memoryBarrierCount = 1;
             d.pMemoryBarriers = m;
             d.bufferMemoryBarrierCount = 2;
             d.pBufferMemoryBarriers = b;
             d.imageMemoryBarrierCount = 2;
             d.pImageMemoryBarriers = i;
             rc_vkCmdPipelineBarrier2(cb, &d);
             cd(m, b, i, d);
         }},
        {"PushConstants",
         [](VkCommandBuffer cb) {
             // 20 bytes are not a whole number of the ring's 8-byte words, so this payload has to
             // be rounded up to 24 while the size passed on stays 20.
             uint8_t v[20];
             pattern(v, 20, 23);
             rc_vkCmdPushConstants(cb, (VkPipelineLayout)(uintptr_t)2, VK_SHADER_STAGE_VERTEX_BIT, 8, 20, v);
             cd(v);
         }},
        {"ResetQueryPool", [](VkCommandBuffer cb) { rc_vkCmdResetQueryPool(cb, (VkQueryPool)(uintptr_t)7, 2, 5); }},
        {"ResolveImage",
         [](VkCommandBuffer cb) {
             VkImageResolve r[2];
             pattern(r, 2, 24);
             rc_vkCmdResolveImage(cb, (VkImage)(uintptr_t)1, VK_IMAGE_LAYOUT_GENERAL, (VkImage)(uintptr_t)2,
                                  VK_IMAGE_LAYOUT_GENERAL, 2, r);
             cd(r);
         }},
        {"SetBlendConstants",
         [](VkCommandBuffer cb) {
             float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
             rc_vkCmdSetBlendConstants(cb, c);
             cd(c);
         }},
        {"SetCullMode", [](VkCommandBuffer cb) { rc_vkCmdSetCullMode(cb, VK_CULL_MODE_BACK_BIT); }},
        {"SetDepthBias", [](VkCommandBuffer cb) { rc_vkCmdSetDepthBias(cb, 1.5f, -2.0f, 0.125f); }},
        {"SetDepthBiasEnable", [](VkCommandBuffer cb) { rc_vkCmdSetDepthBiasEnable(cb, VK_TRUE); }},
        {"SetDepthCompareOp", [](VkCommandBuffer cb) { rc_vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_GREATER); }},
        {"SetDepthTestEnable", [](VkCommandBuffer cb) { rc_vkCmdSetDepthTestEnable(cb, VK_TRUE); }},
        {"SetDepthWriteEnable", [](VkCommandBuffer cb) { rc_vkCmdSetDepthWriteEnable(cb, VK_FALSE); }},
        {"SetFrontFace", [](VkCommandBuffer cb) { rc_vkCmdSetFrontFace(cb, VK_FRONT_FACE_CLOCKWISE); }},
        {"SetPrimitiveRestartEnable", [](VkCommandBuffer cb) { rc_vkCmdSetPrimitiveRestartEnable(cb, VK_TRUE); }},
        {"SetPrimitiveTopology",
         [](VkCommandBuffer cb) { rc_vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP); }},
        {"SetRasterizerDiscardEnable", [](VkCommandBuffer cb) { rc_vkCmdSetRasterizerDiscardEnable(cb, VK_TRUE); }},
        {"SetScissorWithCount",
         [](VkCommandBuffer cb) {
             VkRect2D r[2];
             pattern(r, 2, 25);
             rc_vkCmdSetScissorWithCount(cb, 2, r);
             cd(r);
         }},
        {"SetStencilCompareMask",
         [](VkCommandBuffer cb) { rc_vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_BIT, 0x0F); }},
        {"SetStencilOp",
         [](VkCommandBuffer cb) {
             rc_vkCmdSetStencilOp(cb, VK_STENCIL_FACE_BACK_BIT, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_REPLACE,
                                  VK_STENCIL_OP_ZERO, VK_COMPARE_OP_EQUAL);
         }},
        {"SetStencilReference",
         [](VkCommandBuffer cb) { rc_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0x80); }},
        {"SetStencilTestEnable", [](VkCommandBuffer cb) { rc_vkCmdSetStencilTestEnable(cb, VK_TRUE); }},
        {"SetStencilWriteMask",
         [](VkCommandBuffer cb) { rc_vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_BIT, 0xF0); }},
        {"SetViewportWithCount",
         [](VkCommandBuffer cb) {
             VkViewport v[3];
             pattern(v, 3, 26);
             rc_vkCmdSetViewportWithCount(cb, 3, v);
             cd(v);
         }},
        {"WriteTimestamp",
         [](VkCommandBuffer cb) {
             rc_vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, (VkQueryPool)(uintptr_t)7, 1);
         }},
        {"WriteTimestamp2",
         [](VkCommandBuffer cb) {
             rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, (VkQueryPool)(uintptr_t)7, 2);
         }},
        {"PushTpl",
         [](VkCommandBuffer cb) {
             uint8_t d[PUSH_TPL_BYTES];
             pattern(d, PUSH_TPL_BYTES, 27);
             // The extension entry points are passed to their wrappers as arguments, so the fake
             // is named here directly. The data size is passed as well, since the ring needs it to
             // copy the block and the Vulkan call has no place for it.
             rec_push_tpl(f_vkCmdPushDescriptorSetWithTemplateKHR, cb, (VkDescriptorUpdateTemplate)(uintptr_t)4,
                          (VkPipelineLayout)(uintptr_t)5, 1, d, sizeof d);
             cd(d);
         }},
        {"Push",
         [](VkCommandBuffer cb) {
             VkDescriptorBufferInfo bi[2];
             VkDescriptorImageInfo ii[3];
             VkBufferView tv[1];
             pattern(bi, 2, 28);
             pattern(ii, 3, 29);
             pattern(tv, 1, 30);
             // Three writes, each using another of the three info pointers and another count, so
             // that every kind of nested array is copied once.
             VkWriteDescriptorSet w[3];
             pattern(w, 3, 31);
             // The pattern has filled the pointers with wild addresses, and the fake reads through
             // any that is not null. All are cleared first and one is then set in each write.
             for (auto& x : w) {
                 x.pNext = nullptr;
                 x.pBufferInfo = nullptr;
                 x.pImageInfo = nullptr;
                 x.pTexelBufferView = nullptr;
             }
             // The counts must be set by hand after the pattern, and each must equal the length of
             // its array: 2 buffer infos, 3 image infos, 1 texel buffer view.
             w[0].descriptorCount = 2;
             w[0].pBufferInfo = bi;
             w[1].descriptorCount = 3;
             w[1].pImageInfo = ii;
             w[2].descriptorCount = 1;
             w[2].pTexelBufferView = tv;
             rec_push(f_vkCmdPushDescriptorSetKHR, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)(uintptr_t)5,
                      0, 3, w);
             cd(bi, ii, tv, w);
         }},
        {"VertexInput",
         [](VkCommandBuffer cb) {
             VkVertexInputBindingDescription2EXT b[2];
             VkVertexInputAttributeDescription2EXT a[3];
             pattern(b, 2, 32);
             pattern(a, 3, 33);
             // A patterned pNext would be a wild, non-null chain, so both arrays have it cleared.
             for (auto& x : b) x.pNext = nullptr;
             for (auto& x : a) x.pNext = nullptr;
             rec_vertex_input(f_vkCmdSetVertexInputEXT, cb, 2, b, 3, a);
             cd(b, a);
         }},
        {"Bool", [](VkCommandBuffer cb) { rec_bool(f_vkCmdSetDepthClampEnableEXT, cb, VK_TRUE); }},
        {"PolygonMode",
         [](VkCommandBuffer cb) { rec_polygon_mode(f_vkCmdSetPolygonModeEXT, cb, VK_POLYGON_MODE_LINE); }},
        {"BlendEnable",
         [](VkCommandBuffer cb) {
             VkBool32 v[3] = {1, 0, 1};
             rec_blend_enable(f_vkCmdSetColorBlendEnableEXT, cb, 1, 3, v);
             cd(v);
         }},
        {"BlendEquation",
         [](VkCommandBuffer cb) {
             VkColorBlendEquationEXT v[2];
             pattern(v, 2, 34);
             rec_blend_equation(f_vkCmdSetColorBlendEquationEXT, cb, 0, 2, v);
             cd(v);
         }},
        {"WriteMask",
         [](VkCommandBuffer cb) {
             VkColorComponentFlags v[4] = {15, 1, 2, 8};
             rec_write_mask(f_vkCmdSetColorWriteMaskEXT, cb, 2, 4, v);
             cd(v);
         }},
        {"PassMark", [](VkCommandBuffer cb) { rec_pass_mark(cb, 0x1234, 1); }},
        {"ExecuteCommands",
         [](VkCommandBuffer cb) {
             VkCommandBuffer c[3];
             pattern(c, 3, 41);
             rc_vkCmdExecuteCommands(cb, 3, c);
             cd(c);
         }},
    };
    return all;
}

// Begins a live part on CB_LIVE (the recorder on), which the recorder thread has begun on return.
void begin_live(uint64_t fence = 5) {
    // The fence argument is the value the part is known by; the hazard test shows it again in its
    // log line as the part value.
    rec_begin(CB_LIVE, fence, 0, 0);
    // Waits until the recorder has made the begin call, so that a take_calls right after
    // begin_live removes it. Without the wait it could turn up among the calls a test is counting.
    rec_drain();
    CHILD_CHECK(rec_owns(CB_LIVE) == 1);
    CHILD_CHECK(rec_owns(CB_OTHER) == 0);
}

}  // namespace

// The checkpoint stand-in, wrapped at link time: a pass mark is a call like the others.
extern "C" void __wrap__Z16vk_pass_mark_cmdP17VkCommandBuffer_Tji(VkCommandBuffer cb, uint32_t id, int end) {
    // Both arguments take 4 bytes, id first, so a logged pass mark has 8 bytes. The symbol is a
    // mangled C++ name: if the wrapped function's parameter types change, the name changes too and
    // this one has to follow.
    W("PassMark", cb).v(id).v(end);
}

// A thread start that fails for the recorder alone while g_no_recorder is set.
int g_no_recorder;
// With the linker's wrap option, calls to the function land in the __wrap_ symbol and the __real_
// one leads to the true function. Both spell the mangled name, so they have to follow any change
// of its signature.
extern "C" int __real__Z17plat_thread_spawnPFvPvES_PKcm(PlatThreadFn fn, void* arg, const char* name, size_t stack);
extern "C" int __wrap__Z17plat_thread_spawnPFvPvES_PKcm(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    // Returning 0 reports a failed start. Threads with another name still start as usual, so a
    // test can take away the recorder and nothing else.
    if (g_no_recorder && strcmp(name, "vk recorder") == 0) return 0;
    return __real__Z17plat_thread_spawnPFvPvES_PKcm(fn, arg, name, stack);
}

// Runs each case twice, on CB_OTHER for the direct call and on CB_LIVE for the ring, and compares
// the logged name and bytes. The direct call is the reference, so no expected values are written
// down. Thread ids prove that the two really took different routes.
TEST(VkrecWrappers, EveryWrapperReachesVulkanTheSameDirectlyAndThroughTheRing) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        // Fixes the number of cases, since the packet count checked at the end relies on it.
        CHILD_CHECK(cases().size() == 56);
        begin_live();
        // Drops the begin call that begin_live left in the log, so that each step below sees just
        // its own call.
        take_calls();
        const uint32_t me = plat_thread_id();
        for (const auto& c : cases()) {
            c.second(CB_OTHER);
            std::vector<Call> direct = take_calls();
            c.second(CB_LIVE);
            // The wrapper only writes a packet; the recorder makes the call some time later.
            // Without the drain the log could still be empty here, or gain the entry during the
            // next case.
            rec_drain();
            std::vector<Call> ring = take_calls();
            CHILD_CHECK(direct.size() == 1 && ring.size() == 1);
            // Goes on with the next case, because indexing an empty log would crash the child and
            // hide the remaining results.
            if (direct.size() != 1 || ring.size() != 1) continue;
            const bool same = direct[0].name == ring[0].name && direct[0].bytes == ring[0].bytes;
            CHILD_CHECK(same);
            if (!same) fprintf(stderr, "%s differs\n", c.first);
            CHILD_CHECK(direct[0].cb == CB_OTHER && ring[0].cb == CB_LIVE);
            CHILD_CHECK(direct[0].tid == me && ring[0].tid != me);
        }
        RecStats s;
        rec_stats_read(&s);
        // A fallback is a command for the live part that was made directly instead of through the
        // ring. None of the cases may need one.
        CHILD_CHECK(s.fallbacks == 0);
        CHILD_CHECK(s.packets == 1 + 56);  // the part's begin and one a command
        CHILD_CHECK(s.words == rec_put_pos());  // counted at publication, all of them by the drain
    });
    expect_clean(r);
}

// Five commands whose arrays are partly missing, checked through the pointers the fakes received.
// A pointer given with a count of 0 must come out null, as must a null pointer given with a count
// of 2.
TEST(VkrecWrappers, EmptyArraysAndAbsentAttachmentsArriveAsNull) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        begin_live();
        take_calls();
        uint32_t offsets[2] = {1, 2};
        VkRect2D rect{};
        // A count of 0 with an array given, and an array that is null.
        rc_vkCmdBindDescriptorSets(CB_LIVE, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 0,
                                   (const VkDescriptorSet*)offsets, 2, nullptr);
        rc_vkCmdSetScissorWithCount(CB_LIVE, 0, &rect);
        rc_vkCmdPushConstants(CB_LIVE, VK_NULL_HANDLE, VK_SHADER_STAGE_VERTEX_BIT, 0, 0, offsets);
        // Vertex buffers with strides and no sizes: the strides follow the offsets.
        VkBuffer b[2] = {(VkBuffer)(uintptr_t)1, (VkBuffer)(uintptr_t)2};
        VkDeviceSize o[2] = {16, 32}, st[2] = {12, 24};
        // With pSizes null the packet holds just buffers, offsets and strides. The strides should
        // therefore begin 16 bytes after the offsets, the size of two VkDeviceSize values, which
        // is what the check on vb[3] expects.
        rc_vkCmdBindVertexBuffers2(CB_LIVE, 0, 2, b, o, nullptr, st);
        // Rendering without depth and stencil: their room is reserved all the same.
        VkRenderingAttachmentInfo col{};
        col.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &col;
        // The write position before and after a wrapper gives its packet's size in words. That
        // works here because the ring is almost empty, so no pad to its end can come in between.
        const uint64_t p0 = rec_put_pos();
        rc_vkCmdBeginRendering(CB_LIVE, &ri);
        const uint64_t words = rec_put_pos() - p0;
        // One header word, the info and three attachment slots, though just one is used. In a
        // 64-bit build both structs take 72 bytes, so this is 1 + (72 + 216) / 8 = 37 words.
        CHILD_CHECK(words == 1 + (sizeof(VkRenderingInfo) + 3 * sizeof(VkRenderingAttachmentInfo)) / 8);
        rec_drain();
        const std::vector<Call> calls = take_calls();
        CHILD_CHECK(calls.size() == 5);
        if (calls.size() != 5) return;
        // The sets were passed with a real pointer and a count of 0, the offsets with a count of 2
        // and no pointer; both have to arrive as null.
        CHILD_CHECK(calls[0].ptrs[0] == nullptr && calls[0].ptrs[1] == nullptr);
        CHILD_CHECK(calls[1].ptrs[0] == nullptr);
        CHILD_CHECK(calls[2].ptrs[0] == nullptr);
        const std::vector<const void*>& vb = calls[3].ptrs;  // b, o, sz, st
        CHILD_CHECK(vb[0] && vb[1] && vb[2] == nullptr && vb[3] == (const uint8_t*)vb[1] + sizeof o);
        const std::vector<const void*>& rp = calls[4].ptrs;  // info, colour, depth, stencil
        CHILD_CHECK(rp[1] != nullptr && rp[2] == nullptr && rp[3] == nullptr);
    });
    expect_clean(r);
}

// A struct with a pNext chain cannot be copied into a packet without knowing every extension, so
// the wrapper empties the ring and makes the call itself. The test checks that earlier commands
// still come first and that the fake gets the caller's own struct.
TEST(VkrecWrappers, ExtensionChainsDrainAndGoDirect) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        begin_live();
        take_calls();
        const uint32_t me = plat_thread_id();
        rc_vkCmdDraw(CB_LIVE, 3, 1, 0, 0);  // queued ahead of the barrier
        VkImageMemoryBarrier2 ib{};
        ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        // The chained struct only has to make pNext non-null. The fakes log that pointer but never
        // follow it, so its type need not suit the struct it hangs from.
        VkMemoryBarrier2 chained{};
        chained.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        ib.pNext = &chained;
        VkDependencyInfo d{};
        d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        d.imageMemoryBarrierCount = 1;
        d.pImageMemoryBarriers = &ib;
        rc_vkCmdPipelineBarrier2(CB_LIVE, &d);
        // The same for a rendering info and a descriptor write.
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.pNext = &chained;
        rc_vkCmdBeginRendering(CB_LIVE, &ri);
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.pNext = &chained;
        rec_push(f_vkCmdPushDescriptorSetKHR, CB_LIVE, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 1, &w);
        // No drain is needed before this. The last three calls were made on this thread, and the
        // first of them had to wait for the queued draw.
        const std::vector<Call> calls = take_calls();
        CHILD_CHECK(calls.size() == 4);
        if (calls.size() != 4) return;
        CHILD_CHECK(calls[0].name == "Draw" && calls[0].tid != me);
        // The pointer equal to &d shows that the caller's struct was passed straight on and not a
        // copy of it.
        CHILD_CHECK(calls[1].name == "PipelineBarrier2" && calls[1].tid == me && calls[1].ptrs[0] == &d);
        CHILD_CHECK(calls[2].name == "BeginRendering" && calls[2].tid == me && calls[2].ptrs[0] == &ri);
        CHILD_CHECK(calls[3].name == "Push" && calls[3].tid == me && calls[3].ptrs[0] == &w);
        RecStats s;
        rec_stats_read(&s);
        // One fallback for each chained call; the plain draw went through the ring and does not
        // count.
        CHILD_CHECK(s.fallbacks == 3);
    });
    expect_clean(r);
}

TEST(VkrecWrappers, APassMarkOutsideTheLivePartIsMadeAtOnce) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        begin_live();
        take_calls();
        // This buffer has no live part, so the mark is made on this thread before the wrapper
        // returns, and the log can be read without a drain.
        rec_pass_mark(CB_OTHER, 77, 1);
        const std::vector<Call> calls = take_calls();
        CHILD_CHECK(calls.size() == 1 && calls[0].name == "PassMark" && calls[0].tid == plat_thread_id());
        const uint32_t id = 77;
        const int end = 1;
        std::string want((const char*)&id, 4);
        want.append((const char*)&end, 4);
        CHILD_CHECK(!calls.empty() && calls[0].bytes == want);
    });
    expect_clean(r);
}

namespace {

// Fills the ring with template pushes (a no-op entry point) until `left` words remain to its end.
VKAPI_ATTR void VKAPI_CALL nop_tpl(VkCommandBuffer, VkDescriptorUpdateTemplate, VkPipelineLayout, uint32_t,
                                   const void*) {}
// Source bytes for large template pushes. At 4 MiB it is longer than the data of the largest
// packet the tests ask for, the refused one included, so no push reads past its end.
std::vector<uint8_t> g_big(4u << 20);
// Turns a packet size in words into a data size: a packet of n words carries (n - 6) * 8 bytes of
// template data, so 64 words carry 464.
constexpr uint64_t TPL_HEADER_WORDS = 1 + 5;  // the header and the record

// Loops, as the distance to the end can exceed one packet. The distance to cover must be 0 or at
// least TPL_HEADER_WORDS, since a smaller one would make the unsigned data size wrap round. When
// the recorder falls behind, a push waits for it to free some room.
void fill_to(uint64_t left) {
    for (;;) {
        // Positions keep growing and are masked to find the place in the ring, which needs
        // REC_RING_WORDS to be a power of two. At a multiple of the size the result is the whole
        // ring, not 0.
        const uint64_t to_end = REC_RING_WORDS - (rec_put_pos() & (REC_RING_WORDS - 1));
        if (to_end == left) return;
        uint64_t want = to_end - left;
        // Packets short of the largest, leaving at least 64 words for the last one.
        if (want > REC_MAX_PACKET_WORDS) want = std::min(REC_MAX_PACKET_WORDS - 16, want - 64);
        rec_push_tpl(nop_tpl, CB_LIVE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, g_big.data(),
                     (size_t)(want - TPL_HEADER_WORDS) * 8);
    }
}

}  // namespace

// Checks both sides of the wrap by reading the ring's words. A header holds the packet's length in
// words, header included, in its upper 32 bits and its op in the lower 32, so a draw reads as 3
// and 17.
TEST(VkrecRing, APacketCrossingTheEndFollowsAPadOneEndingThereNeedsNone) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        begin_live();
        const uint64_t* ring = rec_ring();
        const uint64_t N = REC_RING_WORDS;
        // A draw is 3 words: with 3 left it ends exactly at the end.
        fill_to(3);
        rc_vkCmdDraw(CB_LIVE, 1, 1, 0, 0);
        // The position is now a multiple of the ring size: the packet filled the last word and no
        // pad was written after it.
        CHILD_CHECK((rec_put_pos() & (N - 1)) == 0);
        CHILD_CHECK(ring[N - 3] == (3ull << 32 | 17));
        // With 2 left, a pad of 2 words fills them and the draw starts the ring again.
        fill_to(2);
        // Measured from here, the next draw must move the position by 5 words: the pad over the
        // last 2 and then the 3 of the draw, which stays in one piece.
        const uint64_t before = rec_put_pos();
        rc_vkCmdDraw(CB_LIVE, 2, 1, 0, 0);
        CHILD_CHECK(rec_put_pos() - before == 2 + 3);
        // A pad is a header with op 0 whose length covers the rest of the ring, here 2 words with
        // the header itself included.
        CHILD_CHECK(ring[N - 2] == (2ull << 32 | 0));
        CHILD_CHECK(ring[0] == (3ull << 32 | 17));
        rec_drain();
        // Neither the pad nor the no-op template pushes leave anything in the log, so just the two
        // draws are counted.
        int draws = 0;
        for (const Call& c : take_calls()) draws += c.name == "Draw";
        CHILD_CHECK(draws == 2);
    });
    expect_clean(r);
}

// Tries the limit from both sides, each in its own child because the second one ends its process.
TEST(VkrecRing, APayloadOfFourMiBLessEightBytesIsTheLargest) {
    const ChildRun ok = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        begin_live();
        const uint64_t p0 = rec_put_pos();
        // 4194296 bytes less the 40-byte record. Record and data then make 524287 words, and the
        // header brings the packet to 524288, the full 4 MiB.
        rec_push_tpl(nop_tpl, CB_LIVE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, g_big.data(), 4194296 - 40);
        CHILD_CHECK(rec_put_pos() - p0 == REC_MAX_PACKET_WORDS);
        rec_drain();
    });
    expect_clean(ok);
    const ChildRun over = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        begin_live();
        // One byte more rounds the payload up to the next 8, from 4194296 to 4194304 bytes, which
        // is the size named in the fatal message.
        rec_push_tpl(nop_tpl, CB_LIVE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, g_big.data(), 4194296 - 40 + 1);
    });
    // A fatal error ends the child with code 70, so both the code and the message are checked.
    EXPECT_EQ(over.code, 70) << over.err;
    EXPECT_TRUE(has_text(over.err, "FATAL: vk_rec: a packet of 4194304 bytes")) << over.err;
}

// Each row gives the two switches, the interval expected from them and the log line, if one is
// expected. In the third row the check switch wins: it brings the interval to 0 although 100 was
// asked for.
TEST(VkrecRing, PublicationIntervalFollowsTheSwitches) {
    struct C {
        const char* pub;
        const char* check;
        uint64_t words;
        const char* line;
    } const table[] = {
        {nullptr, nullptr, 64, nullptr},
        {"0", nullptr, 0, "vk_rec: KEZ_REC_PUB: head published every 0 words"},
        {"100", "1", 0, "vk_rec: KEZ_REC_CHECK: deferred and destroyed objects are searched in the ring"},
        // Outside 0..262144: refused with its line, the default.
        {"-5", nullptr, 64, "cfg: KEZ_REC_PUB=-5 is not a whole number from 0 to 262144; 64 is used"},
        {"999999", nullptr, 64, "cfg: KEZ_REC_PUB=999999 is not a whole number from 0 to 262144; 64 is used"},
    };
    for (const C& c : table) {
        const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}, {"KEZ_REC_PUB", c.pub}, {"KEZ_REC_CHECK", c.check}},
                                    [&] {
            use_fakes();
            begin_live();
            CHILD_CHECK(rec_pub_words() == c.words);
            for (int i = 0; i < 10; i++) {
                // Ten draws are 30 words and begin_live has already published what came before
                // them. With an interval of 64 the published position therefore stays behind for
                // the whole loop.
                rc_vkCmdDraw(CB_LIVE, 3, 1, 0, 0);
                // Every packet published with an interval of 0, none of these few otherwise.
                CHILD_CHECK((rec_pub_pos() == rec_put_pos()) == (c.words == 0));
            }
            // A drain publishes whatever is left over, whatever the interval; otherwise it would
            // wait for packets the recorder cannot see.
            rec_drain();
            CHILD_CHECK(rec_pub_pos() == rec_put_pos());
        });
        expect_clean(r);
        if (c.line) {
            EXPECT_TRUE(has_line(r.err, std::string("[host] ") + c.line)) << r.err;
        }
    }
}

// Runs 20 short parts with the spin time at 0 and checks that waiting shows up as sleeps and never
// as spinning.
TEST(VkrecThread, WithoutSpinningTheRecorderSleepsAtOnce) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}, {"KEZ_REC_SPIN", "0"}}, [] {
        use_fakes();
        for (int part = 0; part < 20; part++) {
            begin_live(part + 1);
            rc_vkCmdDraw(CB_LIVE, 3, 1, 0, 0);
            // A return of 0 means the recorder will not end the command buffer, and then the
            // caller has to do so before submitting.
            if (!rec_end_cb(CB_LIVE, 0, 0)) rec_vk()->vkEndCommandBuffer(CB_LIVE);
            VkSubmitInfo2 si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
            CHILD_CHECK(rec_submit(&si) == VK_SUCCESS);
        }
        // The recorder counts a sleep once its wait ends; bounded only against a hang.
        RecStats s;
        // The sleep counter moves only once the recorder is awake again, so it may lag behind the
        // last submission. The loop polls it for up to 30 seconds.
        const uint64_t t0 = plat_now_ns();
        do {
            plat_yield();
            rec_stats_read(&s);
        } while (!s.sleeps && plat_now_ns() - t0 < 30000000000ull);
        CHILD_CHECK(s.spin_ns == 0 && s.spin_hits == 0);
        CHILD_CHECK(s.sleeps > 0);
        CHILD_CHECK(s.submits == 20 && s.parts == 20 && s.parts_on == 20);
    });
    expect_clean(r);
}

// A sleeping recorder is not woken for every publication of a part, only once a batch worth a
// wake-up waits (or something waits on it): a few hundred words published while it sleeps wake it
// never, and the drain after them still returns with every command made.
TEST(VkrecThread, ASleepingRecorderIsWokenForABatchNotEveryPublication) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}, {"KEZ_REC_SPIN", "0"}}, [] {
        use_fakes();
        begin_live();
        take_calls();
        // The recorder needs a moment to fall asleep after begin_live's drain. The counts below
        // mean something only if it sleeps before the first draw is written.
        const uint64_t t0 = plat_now_ns();
        while (!rec_asleep() && plat_now_ns() - t0 < 30000000000ull) plat_yield();
        CHILD_CHECK(rec_asleep());
        RecStats s0, s1;
        rec_stats_read(&s0);
        const uint64_t h0 = rec_pub_pos();
        // 100 draws are 300 words. At an interval of 64 they are published several times, enough
        // to pass the 256 words checked below.
        for (int i = 0; i < 100; i++) rc_vkCmdDraw(CB_LIVE, 3, 1, (uint32_t)i, 0);
        rec_stats_read(&s1);
        CHILD_CHECK(rec_pub_pos() - h0 >= 4 * rec_pub_words());  // published several times
        // Publishing alone has woken nobody: the batch was too small and nothing was waiting on
        // the recorder yet.
        CHILD_CHECK(s1.wakes == s0.wakes);
        // Now something does wait, so the drain has to wake the recorder, which then makes all 100
        // draws.
        rec_drain();
        const std::vector<Call> calls = take_calls();
        CHILD_CHECK(calls.size() == 100);
    });
    expect_clean(r);
}

// One sleep of the recorder is woken once, however many publications pass before it runs: the
// replaying thread publishes every 64 words, far more often than a woken thread gets a processor.
// Without spinning the recorder sleeps at once each time it catches up.
TEST(VkrecThread, ASleepIsWokenOnceWhateverPublicationsFollowBeforeTheRecorderRuns) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}, {"KEZ_REC_SPIN", "0"}}, [] {
        use_fakes();
        begin_live();
        RecStats s0, s1;
        rec_stats_read(&s0);
        // 300000 words, published some 4,600 times at 64 words each. Waking the recorder at every
        // publication would thus overshoot the bound below by far if it slept much less often.
        constexpr int DRAWS = 100000;
        for (int i = 0; i < DRAWS; i++) rc_vkCmdDraw(CB_LIVE, 3, 1, (uint32_t)i, 0);
        rec_drain();
        rec_stats_read(&s1);
        // Differences, so that the begin is left out. The bound grows with the sleeps: for 100 of
        // them it allows 100 + 1 + 25 + 2 = 128 wake-ups.
        const uint64_t wakes = s1.wakes - s0.wakes, sleeps = s1.sleeps - s0.sleeps;
        // The drain's fenced wake-up may add one; a sleep begun just as a publication came may be
        // woken without waiting, so a few more are allowed, never one a publication.
        CHILD_CHECK(wakes <= sleeps + 1 + sleeps / 4 + 2);
        if (wakes > sleeps + 1 + sleeps / 4 + 2)
            fprintf(stderr, "%llu wake-ups for %llu sleeps\n", (unsigned long long)wakes, (unsigned long long)sleeps);
        int draws = 0;
        for (const Call& c : take_calls()) draws += c.name == "Draw";
        CHILD_CHECK(draws == DRAWS);
    });
    expect_clean(r);
}

// Packets written while the ring is full wait for the recorder's tail: the recorder holds its first
// draw until the ring is full, the ring then goes round four times, and every draw arrives once,
// in order, with its own arguments.
TEST(VkrecRing, AFullRingWaitsForTheRecorderAndLosesNoPacket) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        // Starts from the table of fakes and replaces the draw alone. It is installed before
        // begin_live, so the recorder uses it from the first packet on.
        RecVk t = *rec_vk();
        // Statics, because a lambda that becomes a plain function pointer cannot capture. The
        // recorder's thread writes them, and the test reads them only after the drain.
        static uint64_t got, wrong;
        t.vkCmdDraw = [](VkCommandBuffer, uint32_t n, uint32_t i, uint32_t f, uint32_t fi) {
            // Only the first draw blocks, holding the recorder until the writer reports that it
            // found the ring full. The 30-second limit turns a missed wait into a failed check and
            // not into a hang.
            if (!got) {
                const uint64_t t0 = plat_now_ns();
                RecStats s{};
                do {
                    plat_yield();
                    rec_stats_read(&s);
                } while (!s.full_waits && plat_now_ns() - t0 < 30000000000ull);
            }
            // The draw's number is split over firstVertex and firstInstance, low half and high
            // half. Comparing it with the count so far catches a lost, repeated or reordered
            // packet as well as a damaged one.
            if (n != 3 || i != 1 || f != (uint32_t)got || fi != (uint32_t)(got >> 32)) wrong++;
            got++;
        };
        rec_vk_use(&t);
        begin_live();
        // Draws of 3 words each, so this many fill about four times the ring's size.
        const uint64_t draws = 4 * REC_RING_WORDS / 3;
        for (uint64_t k = 0; k < draws; k++) rc_vkCmdDraw(CB_LIVE, 3, 1, (uint32_t)k, (uint32_t)(k >> 32));
        rec_drain();
        RecStats s;
        rec_stats_read(&s);
        CHILD_CHECK(s.full_waits > 0);
        CHILD_CHECK(got == draws && wrong == 0);
    });
    expect_clean(r);
}

// A part begun on an empty ring starts at the ring's first word, behind a pad to the end, so that
// frames reuse the same words; every command still arrives.
TEST(VkrecRing, APartBegunOnAnEmptyRingStartsAtItsFirstWord) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}, {"KEZ_REC_END", "0"}}, [] {
        use_fakes();
        const uint64_t* ring = rec_ring();
        const uint64_t N = REC_RING_WORDS;
        for (int part = 0; part < 3; part++) {
            rec_begin(CB_LIVE, 5 + part, 0, 0);
            // The part's begin packet (4 words) at the first word, its draws behind it.
            CHILD_CHECK(ring[0] == (4ull << 32 | 58));
            // The begin takes words 0 to 3, so the position within the ring is 4 for each part.
            // After the first part it stood at 34, and a pad takes it to the end before the next
            // part begins.
            CHILD_CHECK((rec_put_pos() & (N - 1)) == 4);
            for (int i = 0; i < 10; i++) rc_vkCmdDraw(CB_LIVE, 3, 1, (uint32_t)(part * 10 + i), 0);
            CHILD_CHECK(ring[4] == (3ull << 32 | 17));
            // The 0 leaves the ending to this thread. The ring has to be empty before that, which
            // is also why the next part finds it empty and may start again at word 0.
            CHILD_CHECK(rec_end_cb(CB_LIVE, 0, 0) == 0);
        }
        int draws = 0;
        for (const Call& c : take_calls()) draws += c.name == "Draw";
        CHILD_CHECK(draws == 30);
    });
    expect_clean(r);
}

// With the recorder waiting 3 ms before each batch, every drain outlasts its spins and sleeps: it
// returns only once the recorder has made every packet, the submission included, and the
// submission's result is the recorder's. ThreadSanitizer runs it too: the hand-off both ways.
TEST(VkrecThread, ADrainPastItsSpinsSleepsUntilTheRecorderCaughtUp) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}, {"KEZ_REC_DELAY_US", "3000"}}, [] {
        use_fakes();
        for (int part = 0; part < 8; part++) {
            // Odd parts fail and even ones succeed, so a result left over from the previous part
            // would be noticed.
            g_submit_result = part % 2 ? VK_ERROR_DEVICE_LOST : VK_SUCCESS;
            rec_begin(CB_LIVE, (uint64_t)part + 1, 0, 0);
            for (int i = 0; i <= part; i++) rc_vkCmdDraw(CB_LIVE, 3, 1, (uint32_t)i, 0);
            // The 1 says that the end travels through the ring too, so this thread must not end
            // the buffer itself.
            CHILD_CHECK(rec_end_cb(CB_LIVE, 0, 0) == 1);
            VkSubmitInfo2 si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
            // The result exists only after the recorder has made the submission, so rec_submit has
            // to wait for it. The fake reads g_submit_result during that wait, before the next
            // pass changes it.
            CHILD_CHECK(rec_submit(&si) == g_submit_result);
            const std::vector<Call> calls = take_calls();
            // Begin, end and submission make 3, and the part has part + 1 draws: 4 calls for part
            // 0 and 11 for part 7.
            CHILD_CHECK(calls.size() == (size_t)part + 4);
            CHILD_CHECK(!calls.empty() && calls.back().name == "QueueSubmit2");
        }
        RecStats s;
        rec_stats_read(&s);
        CHILD_CHECK(s.submits == 8);
        CHILD_CHECK(s.drain_sleeps >= 1);
    });
    expect_clean(r);
}

// Follows one whole part on its normal route: begin, draw, end and submission all go through the
// ring and run on the recorder's thread, while the caller still gets the submission's result.
TEST(VkrecThread, TheRecorderBeginsEndsAndSubmitsThePart) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        const uint32_t me = plat_thread_id();
        g_submit_result = VK_ERROR_DEVICE_LOST;
        rec_begin(CB_LIVE, 9, 0, 0);
        rc_vkCmdDraw(CB_LIVE, 3, 1, 0, 0);
        CHILD_CHECK(rec_end_cb(CB_LIVE, 0, 0) == 1);
        // Once its end is queued the part is no longer live, so later commands on this buffer
        // would not go into the ring.
        CHILD_CHECK(rec_owns(CB_LIVE) == 0);
        VkCommandBufferSubmitInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        ci.commandBuffer = CB_LIVE;
        VkSemaphoreSubmitInfo sig{};
        sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        sig.value = 9;
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &ci;
        si.signalSemaphoreInfoCount = 1;
        si.pSignalSemaphoreInfos = &sig;
        // The recorder's failed submission comes back to the caller.
        CHILD_CHECK(rec_submit(&si) == VK_ERROR_DEVICE_LOST);
        const std::vector<Call> calls = take_calls();
        const char* const want[] = {"BeginCommandBuffer", "Draw", "EndCommandBuffer", "QueueSubmit2"};
        CHILD_CHECK(calls.size() == 4);
        for (size_t i = 0; i < calls.size() && i < 4; i++) CHILD_CHECK(calls[i].name == want[i] && calls[i].tid != me);
        RecStats s;
        rec_stats_read(&s);
        CHILD_CHECK(s.submits == 1);
        // The statistics line is expected only with this trace bit set. Writing it also starts the
        // counters again from zero, which the next read checks.
        rt_trace |= RT_TRACE_PERF;
        rec_stats_log();
        rec_stats_read(&s);
        CHILD_CHECK(s.packets == 0 && s.parts == 0);
        // A later submission without a part ended through the ring goes to the queue at once.
        g_submit_result = VK_SUCCESS;
        si.commandBufferInfoCount = 0;
        // No part was ended through the ring since the last submission, so nothing has to stay in
        // order with it, and the call runs on this thread.
        CHILD_CHECK(rec_submit(&si) == VK_SUCCESS);
        const std::vector<Call> after = take_calls();
        CHILD_CHECK(after.size() == 1 && after[0].tid == me);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_rec: the replay's Vulkan commands are made by a recorder thread")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk_rec: a part the recorder records is begun, ended and submitted by the "
                                "recorder (KEZ_REC_END=1)"))
        << r.err;
    // The four packets are the begin, the draw, the end and the submission.
    EXPECT_TRUE(has_text(r.err, "[host] vk_rec: 1 of 1 parts recorded by the recorder: 4 packets (0.0 MiB), "))
        << r.err;
}

// After an end through the ring the submission has to follow the same way to keep its order. If it
// does not fit what a packet can carry, the process stops rather than submitting early.
TEST(VkrecThread, ASubmissionTheRecorderCannotCarryIsFatal) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}}, [] {
        use_fakes();
        rec_begin(CB_LIVE, 1, 0, 0);
        rec_end_cb(CB_LIVE, 0, 0);
        VkCommandBufferSubmitInfo ci[3]{};
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = 3;
        si.pCommandBufferInfos = ci;
        rec_submit(&si);
    });
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_TRUE(has_text(r.err, "FATAL: vk_rec: a submission of 3 command buffers, 0 waits and 0 signals the recorder "
                                "cannot carry"))
        << r.err;
}

// With this switch at 0 only the commands between begin and end go through the ring. The order
// checked below holds only if everything queued has been made before rec_end_cb returns.
TEST(VkrecThread, WithRecEndZeroTheSubmittingThreadBeginsAndEnds) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}, {"KEZ_REC_END", "0"}}, [] {
        use_fakes();
        const uint32_t me = plat_thread_id();
        rec_begin(CB_LIVE, 3, 0, 0);
        CHILD_CHECK(rec_owns(CB_LIVE) == 1);
        rc_vkCmdDraw(CB_LIVE, 3, 1, 0, 0);
        rc_vkCmdDispatch(CB_LIVE, 1, 1, 1);
        CHILD_CHECK(rec_end_cb(CB_LIVE, 0, 0) == 0);
        // Called through the table and not through a wrapper, on this thread, after the recorder
        // has finished with the buffer.
        rec_vk()->vkEndCommandBuffer(CB_LIVE);
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        rec_submit(&si);
        const std::vector<Call> calls = take_calls();
        const char* const want[] = {"BeginCommandBuffer", "Draw", "Dispatch", "EndCommandBuffer", "QueueSubmit2"};
        // Matches want entry by entry: true where the call must come from the submitting thread,
        // false where it must come from the recorder.
        const bool on_me[] = {true, false, false, true, true};
        CHILD_CHECK(calls.size() == 5);
        for (size_t i = 0; i < calls.size() && i < 5; i++)
            CHILD_CHECK(calls[i].name == want[i] && (calls[i].tid == me) == on_me[i]);
        RecStats s;
        rec_stats_read(&s);
        // The part counts as recorded by the recorder, but submits counts just the submissions it
        // made itself, and here it made none.
        CHILD_CHECK(s.parts_on == 1 && s.submits == 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "begun, ended and submitted by the submitting thread (KEZ_REC_END=0)")) << r.err;
}

TEST(VkrecModes, PartsRecordedDirectlyWhereTheRecorderIsOff) {
    // "ab" with the A/B switch answering 0, the switch off, an AMD GPU by default, a thread that
    // cannot start: every part is begun and recorded on the calling thread.
    struct C {
        // The value of KEZ_VK_RECORDER; null stands for the switch not being given, which leaves
        // the choice to the default.
        const char* value;
        int amd;
        int spawn_fails;
        // What rec_mode must answer: 0 for no recorder and 2 for switching between blocks. The
        // recorder can thus be present in mode 2 and still not own this part.
        int mode;
        const char* line;
    } const table[] = {
        {"ab", 0, 0, 2, "vk_rec: the replay's Vulkan commands are made by a recorder thread in the B blocks (KEZ_AB)"},
        {"0", 0, 0, 0, nullptr},
        {nullptr, 1, 0, 0, "vk_rec: no recorder thread on AMD GPUs (KEZ_VK_RECORDER=1 turns it on)"},
        {"1", 0, 1, 0, "vk_rec: no recorder thread: the replay makes its Vulkan calls itself"},
    };
    for (const C& c : table) {
        const ChildRun r = in_child({{"KEZ_VK_RECORDER", c.value}}, [&] {
            use_fakes();
            // Both settings have to be in place before the first drain or begin, because the mode
            // is decided once and then kept for the process.
            vk_caps.amd = c.amd;
            g_no_recorder = c.spawn_fails;
            // Without a recorder thread a drain returns at once and counts nothing.
            rec_drain();
            const uint32_t me = plat_thread_id();
            rec_begin(CB_LIVE, 1, 0, 0);
            CHILD_CHECK(rec_mode() == c.mode);
            CHILD_CHECK(rec_owns(CB_LIVE) == 0);
            rc_vkCmdDraw(CB_LIVE, 3, 1, 0, 0);
            CHILD_CHECK(rec_end_cb(CB_LIVE, 0, 0) == 0);
            rec_drain();
            const std::vector<Call> calls = take_calls();
            // The begin and the draw. The test does not end the buffer after rec_end_cb returns 0,
            // so there is no third call.
            CHILD_CHECK(calls.size() == 2);
            for (const Call& k : calls) CHILD_CHECK(k.tid == me);
            RecStats s;
            rec_stats_read(&s);
            CHILD_CHECK(s.parts == 1 && s.parts_on == 0 && s.packets == 0);
            // In mode 2 the recorder thread exists, so its drains may be counted; in the other
            // rows the count must stay 0.
            CHILD_CHECK(c.mode == 2 || s.drains == 0);
        });
        expect_clean(r);
        if (c.line) {
            EXPECT_TRUE(has_line(r.err, std::string("[host] ") + c.line)) << r.err;
        }
        // Switched off on purpose, the recorder should log nothing at all, not even a line saying
        // that it is off.
        if (c.value && strcmp(c.value, "0") == 0) {
            EXPECT_FALSE(has_text(r.err, "vk_rec:")) << r.err;
        }
    }
}

// Puts one image copy into the live part and then reports handles as deferred or destroyed. A
// hazard is a handle that a packet of the part names and that would go away too early for it.
TEST(VkrecCheck, ADestroyedImageNamedByALivePacketIsAHazard) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "1"}, {"KEZ_REC_CHECK", "1"}}, [] {
        use_fakes();
        // The part's value is 40, and the deferral stamps below are chosen on either side of it:
        // 41 is late enough and 39 is too early.
        begin_live(40);
        const uint64_t img = 0xABC000;
        VkImageCopy region{};
        rc_vkCmdCopyImage(CB_LIVE, (VkImage)(uintptr_t)0x5000, VK_IMAGE_LAYOUT_GENERAL, (VkImage)(uintptr_t)img,
                          VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        // The copy has been made by now, yet it still counts: until the part ends its packets are
        // searched, and the log line reports this one as made.
        rec_drain();
        // Deferred past the part's value: no hazard; a handle no packet names: none.
        rec_check_handle(0, img, 0, 41, 30);
        rec_check_handle(0, 0x999000, 1, 0, 30);
        // Destroyed, and deferred below the part's value; then many more, of which 64 lines in all.
        rec_check_handle(0, img, 1, 0, 30);
        // A stamp of 39 is below 40, so the object could go before the part is through. This is
        // the call that gives the deferred buffer line checked at the end.
        rec_check_handle(2, img, 0, 39, 30);
        // With the two above this makes 82 hazards, more than the log's limit of 64 lines.
        for (int i = 0; i < 80; i++) rec_check_handle(1, img, 1, 0, 30);
        // Outside a live part nothing is searched.
        rec_end_cb(CB_LIVE, 0, 0);
        rec_check_handle(0, img, 1, 0, 30);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_rec: check: HAZARD: image 0xabc000 destroyed while packet op 13 (byte 16 of "
                                "its arguments) of the part being recorded names it, made; deferral stamp 0, part "
                                "value 40, GPU at 30"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "HAZARD: buffer 0xabc000 deferred while packet op 13")) << r.err;
    size_t lines = 0;
    // Stepping at past each match lets the next search find the following one, so the loop counts
    // the lines in the child's output.
    for (size_t at = 0; (at = r.err.find("vk_rec: check: HAZARD:", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 64u);
}
