// The recorder's command wrappers (rc_ and rec_): on the live submission part each writes its
// command as a packet into the ring (vk_rec_ring.h) for the "vk recorder" thread; elsewhere, and
// for a command with an extension chain (after a drain), it makes the Vulkan call itself. Called
// only by the producer, the thread that holds the submission lock, so they take no lock.
#include "gpu/device/vk_rec.h"

#include "gpu/device/vk_rec_ring.h"

using namespace vk_rec_ring;

// ---- the wrappers ----

void rc_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t qy, VkQueryControlFlags f) {
    // The test that the wrappers open with. For a command buffer that is not live, the Vulkan call
    // is made here and now. For the live one, a direct call would race with the recorder thread,
    // since Vulkan leaves the locking of a command buffer to its callers, and would put the
    // command ahead of those still queued in the ring.
    if (!live(cb)) return V().vkCmdBeginQuery(cb, p, qy, f);
    // The kind given here and the struct type belong together: the kind is what tells the recorder
    // thread how to read the arguments. The braces below fill the struct by position, so
    // reordering its fields without this list would swap arguments of the same type unnoticed.
    A_BeginQuery* a = packet<A_BeginQuery>(R_BeginQuery);
    *a = {p, qy, f};
    // Comes last, once the arguments are complete: from here on the recorder thread may read the
    // packet, so nothing may be written to it after this call.
    published();
}

// The info struct is copied with the attachment arrays behind it, and the copy's pointers are then
// turned to those copies. The caller's struct and attachments may be gone by the time the recorder
// thread makes the call.
void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info) {
    if (!live(cb)) return V().vkCmdBeginRendering(cb, info);
    // A pNext chain can hold structs of differing types and sizes, which this code does not know
    // how to copy. Recording one as it is would leave the packet pointing into the caller's
    // memory, so a chain on the info or on an attachment sends the command down the direct path.
    bool chain = info->pNext || (info->pDepthAttachment && info->pDepthAttachment->pNext) ||
                 (info->pStencilAttachment && info->pStencilAttachment->pNext);
    // Stops at the first chain found. The array pointer is tested as well as the count, so a null
    // array with a non-zero count is not read.
    for (uint32_t i = 0; !chain && info->pColorAttachments && i < info->colorAttachmentCount; i++)
        chain = info->pColorAttachments[i].pNext != nullptr;
    if (chain) {
        // Needed before the direct call: the commands queued so far must reach the command buffer
        // first, or rendering would begin ahead of the barriers and copies recorded before it.
        fallback();
        return V().vkCmdBeginRendering(cb, info);
    }
    Tail t;
    // Room is reserved in one go for the colour attachments plus two more, whether or not depth
    // and stencil are given. The sum must cover what is copied below, or the copies would run past
    // the packet.
    VkRenderingInfo* a = packet<VkRenderingInfo>(
        R_BeginRendering,
        room_of(info->pColorAttachments, info->colorAttachmentCount) + 2 * r8(sizeof(VkRenderingAttachmentInfo)), &t);
    *a = *info;
    // The struct assignment above also copied the caller's three attachment pointers. This line
    // and the two assignments to the depth and stencil pointers replace them before the packet is
    // published.
    a->pColorAttachments = t.copy(info->pColorAttachments, info->colorAttachmentCount);
    // Depth and stencil are placed by hand behind the colour copies, because t itself is not moved
    // on for them; a further t.copy added below would overwrite them.
    uint8_t* ds = t.at;  // room for both, given or not
    a->pDepthAttachment = info->pDepthAttachment ? (const VkRenderingAttachmentInfo*)memcpy(
                                                       ds, info->pDepthAttachment, sizeof(VkRenderingAttachmentInfo))
                                                 : nullptr;
    // Steps on even when no depth attachment was given, so stencil has a fixed slot. The struct's
    // size is a multiple of its alignment (72 bytes on a 64-bit build), so the second slot starts
    // aligned and the two end 144 bytes after the first began.
    ds += sizeof(VkRenderingAttachmentInfo);
    a->pStencilAttachment = info->pStencilAttachment ? (const VkRenderingAttachmentInfo*)memcpy(
                                                           ds, info->pStencilAttachment,
                                                           sizeof(VkRenderingAttachmentInfo))
                                                     : nullptr;
    published();
}

// Two arrays share the tail: the set handles first, then the 32-bit dynamic offsets. With two sets
// and three offsets on a 64-bit build that is 16 bytes of handles and 12 of offsets. A command
// without dynamic offsets passes nd as 0.
void rc_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t first,
                                uint32_t n, const VkDescriptorSet* s, uint32_t nd, const uint32_t* d) {
    if (!live(cb)) return V().vkCmdBindDescriptorSets(cb, bp, l, first, n, s, nd, d);
    Tail t;
    A_BindDescriptorSets* a =
        packet<A_BindDescriptorSets>(R_BindDescriptorSets, room_of(s, n) + room_of(d, nd), &t);
    a->bp = bp;
    a->l = l;
    a->first = first;
    a->n = n;
    a->nd = nd;
    a->s = t.copy(s, n);
    a->d = t.copy(d, nd);
    published();
}

void rc_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType ty) {
    if (!live(cb)) return V().vkCmdBindIndexBuffer(cb, b, o, ty);
    A_BindIndexBuffer* a = packet<A_BindIndexBuffer>(R_BindIndexBuffer);
    *a = {b, o, ty};
    published();
}

void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p) {
    if (!live(cb)) return V().vkCmdBindPipeline(cb, bp, p);
    A_BindPipeline* a = packet<A_BindPipeline>(R_BindPipeline);
    *a = {bp, p};
    published();
}

// Vulkan lets the sizes and strides be null, which has a meaning of its own, so the pointers are
// passed to room_of as well as the count. room_of and t.copy get the same pairs, which keeps the
// reserved room and the copied data in step.
void rc_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* b,
                                const VkDeviceSize* o, const VkDeviceSize* sz, const VkDeviceSize* st_) {
    if (!live(cb)) return V().vkCmdBindVertexBuffers2(cb, first, n, b, o, sz, st_);
    Tail t;
    A_BindVertexBuffers2* a = packet<A_BindVertexBuffers2>(
        R_BindVertexBuffers2, room_of(b, n) + room_of(o, n) + room_of(sz, n) + room_of(st_, n), &t);
    a->first = first;
    a->n = n;
    a->b = t.copy(b, n);
    a->o = t.copy(o, n);
    a->sz = t.copy(sz, n);
    a->st = t.copy(st_, n);
    published();
}

namespace {
// Shared by blit, copy and resolve, whose region structs differ in type. The packet's region
// pointer carries no type, so kind alone says which struct the regions are, and it must match the
// T of the call. Callers have already checked that the command buffer is live.
template <class T>
void img_op(uint32_t kind, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n, const T* r,
            VkFilter f) {
    Tail t;
    A_Img* a = packet<A_Img>(kind, room_of(r, n), &t);
    a->s = s;
    a->sl = sl;
    a->d = d;
    a->dl = dl;
    a->n = n;
    a->r = t.copy(r, n);
    a->f = f;
    published();
}

// Shared by the copies that have a buffer on at least one side. Source and destination travel as
// 64-bit numbers because either may be a buffer or an image, depending on kind; the recorder
// thread has to turn them back into the right handle types.
template <class T>
void xfer_op(uint32_t kind, uint64_t s, uint64_t d, VkImageLayout l, uint32_t n, const T* r) {
    Tail t;
    A_Xfer* a = packet<A_Xfer>(kind, room_of(r, n), &t);
    a->s = s;
    a->d = d;
    a->l = l;
    a->n = n;
    a->r = t.copy(r, n);
    published();
}

// Shared by the colour and depth-stencil clears. The value is stored in the packet itself rather
// than as a pointer, since the wrappers build it in a local variable that is gone when they
// return.
void clear_op(uint32_t kind, VkImage i, VkImageLayout l, const VkClearValue& v, uint32_t n,
              const VkImageSubresourceRange* r) {
    Tail t;
    A_ClearImage* a = packet<A_ClearImage>(kind, room_of(r, n), &t);
    a->i = i;
    a->l = l;
    a->v = v;
    a->n = n;
    a->r = t.copy(r, n);
    published();
}

void stencil_op(uint32_t kind, VkStencilFaceFlags f, uint32_t v) {
    A_Stencil* a = packet<A_Stencil>(kind);
    *a = {f, v};
    published();
}

// For state commands with a single value. T is deduced from the argument and picks the packet
// struct: the flag and VkBool32 setters share A_One<uint32_t>, while an enum such as VkCompareOp
// gets its own. Changing a wrapper's parameter type therefore changes the packet's type too.
template <class T>
void one(uint32_t kind, T v) {
    packet<A_One<T>>(kind)->v = v;
    published();
}

// Shared by the per-attachment blend and mask commands. Their entry points have different
// signatures, so fn is stored as a plain function pointer and must be cast back to the type that
// kind stands for before it is called.
void targets(uint32_t kind, PFN_vkVoidFunction fn, uint32_t first, uint32_t n, const void* v, uint64_t size) {
    Tail t;
    // size is the bytes of one element and is 64-bit, so the product does not wrap at 32 bits.
    // Eight blend equations of 24 bytes make 192 bytes; eight write masks of 4 bytes make 32.
    A_Targets* a = packet<A_Targets>(kind, room_bytes(v, n * size), &t);
    a->fn = fn;
    a->first = first;
    a->n = n;
    a->v = t.bytes(v, n * size);
    published();
}
}  // namespace

void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageBlit* r, VkFilter f) {
    if (!live(cb)) return V().vkCmdBlitImage(cb, s, sl, d, dl, n, r, f);
    img_op(R_BlitImage, s, sl, d, dl, n, r, f);
}

void rc_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t na, const VkClearAttachment* at, uint32_t nr,
                              const VkClearRect* r) {
    if (!live(cb)) return V().vkCmdClearAttachments(cb, na, at, nr, r);
    Tail t;
    A_ClearAttachments* a = packet<A_ClearAttachments>(R_ClearAttachments, room_of(at, na) + room_of(r, nr), &t);
    a->na = na;
    a->nr = nr;
    a->a = t.copy(at, na);
    a->r = t.copy(r, nr);
    published();
}

void rc_vkCmdClearColorImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n,
                             const VkImageSubresourceRange* r) {
    if (!live(cb)) return V().vkCmdClearColorImage(cb, i, l, v, n, r);
    // VkClearValue is a union that can hold either kind of clear value, which lets both clears use
    // one packet struct; the recorder thread knows from the kind which member was set.
    VkClearValue cv{};
    cv.color = *v;
    clear_op(R_ClearColorImage, i, l, cv, n, r);
}

void rc_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearDepthStencilValue* v,
                                    uint32_t n, const VkImageSubresourceRange* r) {
    if (!live(cb)) return V().vkCmdClearDepthStencilImage(cb, i, l, v, n, r);
    VkClearValue cv{};
    // Fills 8 of the union's 16 bytes; the rest stay zero from the initialiser above.
    cv.depthStencil = *v;
    clear_op(R_ClearDepthStencilImage, i, l, cv, n, r);
}

void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r) {
    if (!live(cb)) return V().vkCmdCopyBuffer(cb, s, d, n, r);
    // A buffer copy involves no image layout, so VK_IMAGE_LAYOUT_UNDEFINED just gives the packet's
    // field a definite value.
    xfer_op(R_CopyBuffer, (uint64_t)s, (uint64_t)d, VK_IMAGE_LAYOUT_UNDEFINED, n, r);
}

void rc_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n,
                               const VkBufferImageCopy* r) {
    if (!live(cb)) return V().vkCmdCopyBufferToImage(cb, s, d, l, n, r);
    xfer_op(R_CopyBufferToImage, (uint64_t)s, (uint64_t)d, l, n, r);
}

void rc_vkCmdCopyImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageCopy* r) {
    if (!live(cb)) return V().vkCmdCopyImage(cb, s, sl, d, dl, n, r);
    // The filter is a filler here, as VkImageCopy regions are copied without filtering; blits are
    // what the field exists for.
    img_op(R_CopyImage, s, sl, d, dl, n, r, VK_FILTER_NEAREST);
}

void rc_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n,
                               const VkBufferImageCopy* r) {
    if (!live(cb)) return V().vkCmdCopyImageToBuffer(cb, s, l, d, n, r);
    xfer_op(R_CopyImageToBuffer, (uint64_t)s, (uint64_t)d, l, n, r);
}

void rc_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
    if (!live(cb)) return V().vkCmdDispatch(cb, x, y, z);
    *packet<A_Dispatch>(R_Dispatch) = {x, y, z};
    published();
}

void rc_vkCmdDispatchIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o) {
    if (!live(cb)) return V().vkCmdDispatchIndirect(cb, b, o);
    *packet<A_DispatchIndirect>(R_DispatchIndirect) = {b, o};
    published();
}

void rc_vkCmdDraw(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, uint32_t fi) {
    if (!live(cb)) return V().vkCmdDraw(cb, n, i, f, fi);
    *packet<A_Draw>(R_Draw) = {n, i, f, fi};
    published();
}

// The vertex offset v is signed, unlike its neighbours, because Vulkan allows a negative one; it
// has to keep that type on its way through the packet.
void rc_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, int32_t v, uint32_t fi) {
    if (!live(cb)) return V().vkCmdDrawIndexed(cb, n, i, f, v, fi);
    *packet<A_DrawIndexed>(R_DrawIndexed) = {n, i, f, v, fi};
    published();
}

void rc_vkCmdDrawIndexedIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s) {
    if (!live(cb)) return V().vkCmdDrawIndexedIndirect(cb, b, o, n, s);
    *packet<A_DrawIndexedIndirect>(R_DrawIndexedIndirect) = {b, o, n, s};
    published();
}

void rc_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t qy) {
    if (!live(cb)) return V().vkCmdEndQuery(cb, p, qy);
    *packet<A_EndQuery>(R_EndQuery) = {p, qy};
    published();
}

void rc_vkCmdEndRendering(VkCommandBuffer cb) {
    if (!live(cb)) return V().vkCmdEndRendering(cb);
    // The command has no arguments beyond the command buffer. The one field is set so that the
    // packet does not carry leftover ring contents.
    packet<A_EndRendering>(R_EndRendering)->unused = 0;
    published();
}

// Copies the handles, not what the secondary command buffers contain. The recorder thread may
// reach this packet well after the wrapper returns, so the secondaries must not be reset or freed
// in the meantime.
void rc_vkCmdExecuteCommands(VkCommandBuffer cb, uint32_t n, const VkCommandBuffer* c) {
    if (!live(cb)) return V().vkCmdExecuteCommands(cb, n, c);
    Tail t;
    A_ExecuteCommands* a = packet<A_ExecuteCommands>(R_ExecuteCommands, room_of(c, n), &t);
    a->n = n;
    a->c = t.copy(c, n);
    published();
}

void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t v) {
    if (!live(cb)) return V().vkCmdFillBuffer(cb, b, o, n, v);
    *packet<A_FillBuffer>(R_FillBuffer) = {b, o, n, v};
    published();
}

// Works like rc_vkCmdBeginRendering, with three arrays behind the copied struct.
// rec_memory_barrier shows why the copies matter: its barrier and dependency structs are locals
// that vanish when it returns.
void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dep) {
    if (!live(cb)) return V().vkCmdPipelineBarrier2(cb, dep);
    bool chain = dep->pNext != nullptr;
    // The three loops look for a chain on single barriers. Once chain is set, the loops that
    // follow end at their first test.
    for (uint32_t i = 0; !chain && dep->pMemoryBarriers && i < dep->memoryBarrierCount; i++)
        chain = dep->pMemoryBarriers[i].pNext != nullptr;
    for (uint32_t i = 0; !chain && dep->pBufferMemoryBarriers && i < dep->bufferMemoryBarrierCount; i++)
        chain = dep->pBufferMemoryBarriers[i].pNext != nullptr;
    for (uint32_t i = 0; !chain && dep->pImageMemoryBarriers && i < dep->imageMemoryBarrierCount; i++)
        chain = dep->pImageMemoryBarriers[i].pNext != nullptr;
    if (chain) {
        fallback();
        return V().vkCmdPipelineBarrier2(cb, dep);
    }
    Tail t;
    // For one memory barrier and one image barrier on a 64-bit build, the tail holds 48 + 96 = 144
    // bytes of barrier data.
    VkDependencyInfo* a =
        packet<VkDependencyInfo>(R_PipelineBarrier2,
                                 room_of(dep->pMemoryBarriers, dep->memoryBarrierCount) +
                                     room_of(dep->pBufferMemoryBarriers, dep->bufferMemoryBarrierCount) +
                                     room_of(dep->pImageMemoryBarriers, dep->imageMemoryBarrierCount),
                                 &t);
    *a = *dep;
    // Until these three assignments the copied struct still points at the caller's arrays, so they
    // must come before the packet is published.
    a->pMemoryBarriers = t.copy(dep->pMemoryBarriers, dep->memoryBarrierCount);
    a->pBufferMemoryBarriers = t.copy(dep->pBufferMemoryBarriers, dep->bufferMemoryBarrierCount);
    a->pImageMemoryBarriers = t.copy(dep->pImageMemoryBarriers, dep->imageMemoryBarrierCount);
    published();
}

void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags s, uint32_t o, uint32_t n,
                           const void* v) {
    if (!live(cb)) return V().vkCmdPushConstants(cb, l, s, o, n, v);
    Tail t;
    // n counts bytes, and v is copied as raw memory from its start. The offset o is not applied to
    // v: it says where in the push constant range the bytes go, as in Vulkan, so o = 64 with n =
    // 16 copies v[0] to v[15].
    A_PushConstants* a = packet<A_PushConstants>(R_PushConstants, room_bytes(v, n), &t);
    a->l = l;
    a->st = s;
    a->o = o;
    a->n = n;
    a->v = t.bytes(v, n);
    published();
}

void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool p, uint32_t first, uint32_t n) {
    if (!live(cb)) return V().vkCmdResetQueryPool(cb, p, first, n);
    *packet<A_ResetQueryPool>(R_ResetQueryPool) = {p, first, n};
    published();
}

void rc_vkCmdResolveImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                          const VkImageResolve* r) {
    if (!live(cb)) return V().vkCmdResolveImage(cb, s, sl, d, dl, n, r);
    img_op(R_ResolveImage, s, sl, d, dl, n, r, VK_FILTER_NEAREST);
}

void rc_vkCmdSetBlendConstants(VkCommandBuffer cb, const float c[4]) {
    if (!live(cb)) return V().vkCmdSetBlendConstants(cb, c);
    // Spelled as four floats, 16 bytes, because a parameter declared as an array is a pointer, and
    // sizeof c would give the pointer's size. The count is fixed, so the values sit in the struct
    // and need no tail.
    memcpy(packet<A_SetBlendConstants>(R_SetBlendConstants)->c, c, 4 * sizeof(float));
    published();
}

void rc_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags v) {
    if (!live(cb)) return V().vkCmdSetCullMode(cb, v);
    one(R_SetCullMode, v);
}

void rc_vkCmdSetDepthBias(VkCommandBuffer cb, float c, float cl, float s) {
    if (!live(cb)) return V().vkCmdSetDepthBias(cb, c, cl, s);
    *packet<A_SetDepthBias>(R_SetDepthBias) = {c, cl, s};
    published();
}

void rc_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 v) {
    if (!live(cb)) return V().vkCmdSetDepthBiasEnable(cb, v);
    one(R_SetDepthBiasEnable, v);
}

void rc_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp v) {
    if (!live(cb)) return V().vkCmdSetDepthCompareOp(cb, v);
    one(R_SetDepthCompareOp, v);
}

void rc_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 v) {
    if (!live(cb)) return V().vkCmdSetDepthTestEnable(cb, v);
    one(R_SetDepthTestEnable, v);
}

void rc_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 v) {
    if (!live(cb)) return V().vkCmdSetDepthWriteEnable(cb, v);
    one(R_SetDepthWriteEnable, v);
}

void rc_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace v) {
    if (!live(cb)) return V().vkCmdSetFrontFace(cb, v);
    one(R_SetFrontFace, v);
}

void rc_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 v) {
    if (!live(cb)) return V().vkCmdSetPrimitiveRestartEnable(cb, v);
    one(R_SetPrimitiveRestartEnable, v);
}

void rc_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology v) {
    if (!live(cb)) return V().vkCmdSetPrimitiveTopology(cb, v);
    one(R_SetPrimitiveTopology, v);
}

void rc_vkCmdSetRasterizerDiscardEnable(VkCommandBuffer cb, VkBool32 v) {
    if (!live(cb)) return V().vkCmdSetRasterizerDiscardEnable(cb, v);
    one(R_SetRasterizerDiscardEnable, v);
}

void rc_vkCmdSetScissorWithCount(VkCommandBuffer cb, uint32_t n, const VkRect2D* r) {
    if (!live(cb)) return V().vkCmdSetScissorWithCount(cb, n, r);
    Tail t;
    A_SetScissorWithCount* a = packet<A_SetScissorWithCount>(R_SetScissorWithCount, room_of(r, n), &t);
    a->n = n;
    a->r = t.copy(r, n);
    published();
}

void rc_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    if (!live(cb)) return V().vkCmdSetStencilCompareMask(cb, f, v);
    stencil_op(R_SetStencilCompareMask, f, v);
}

void rc_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp x, VkStencilOp y, VkStencilOp z,
                          VkCompareOp d) {
    if (!live(cb)) return V().vkCmdSetStencilOp(cb, f, x, y, z, d);
    *packet<A_SetStencilOp>(R_SetStencilOp) = {f, x, y, z, d};
    published();
}

void rc_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    if (!live(cb)) return V().vkCmdSetStencilReference(cb, f, v);
    stencil_op(R_SetStencilReference, f, v);
}

void rc_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 v) {
    if (!live(cb)) return V().vkCmdSetStencilTestEnable(cb, v);
    one(R_SetStencilTestEnable, v);
}

void rc_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v) {
    if (!live(cb)) return V().vkCmdSetStencilWriteMask(cb, f, v);
    stencil_op(R_SetStencilWriteMask, f, v);
}

void rc_vkCmdSetViewportWithCount(VkCommandBuffer cb, uint32_t n, const VkViewport* v) {
    if (!live(cb)) return V().vkCmdSetViewportWithCount(cb, n, v);
    Tail t;
    A_SetViewportWithCount* a = packet<A_SetViewportWithCount>(R_SetViewportWithCount, room_of(v, n), &t);
    a->n = n;
    a->v = t.copy(v, n);
    published();
}

void rc_vkCmdWriteTimestamp(VkCommandBuffer cb, VkPipelineStageFlagBits s, VkQueryPool p, uint32_t qy) {
    if (!live(cb)) return V().vkCmdWriteTimestamp(cb, s, p, qy);
    *packet<A_WriteTimestamp>(R_WriteTimestamp) = {s, p, qy};
    published();
}

// Has a packet struct of its own because VkPipelineStageFlags2 is 64 bits wide; the struct for the
// older command takes a 32-bit stage bit.
void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t qy) {
    if (!live(cb)) return V().vkCmdWriteTimestamp2(cb, s, p, qy);
    *packet<A_WriteTimestamp2>(R_WriteTimestamp2) = {s, p, qy};
    published();
}

// A copy on two levels: the array of writes, and for each write the buffer, image and texel view
// arrays it points to. A first pass adds up the room and looks for chains, and a second one copies
// and redirects the pointers.
void rec_push(PFN_vkCmdPushDescriptorSetKHR fn, VkCommandBuffer cb, VkPipelineBindPoint bind_point,
              VkPipelineLayout layout, uint32_t set, uint32_t n, const VkWriteDescriptorSet* writes) {
    if (!live(cb)) return fn(cb, bind_point, layout, set, n, writes);
    // With no array there is nothing to walk, so the loops run zero times; n itself is still
    // recorded as the caller gave it.
    const uint32_t nw = writes ? n : 0;
    uint64_t extra = room_of(writes, nw);
    for (uint32_t i = 0; i < nw; i++) {
        const VkWriteDescriptorSet& w = writes[i];
        // Checked before a packet is reserved, so that turning to the direct call part-way through
        // the writes leaves no half-filled packet in the ring.
        if (w.pNext) {
            fallback();
            return fn(cb, bind_point, layout, set, n, writes);
        }
        // The descriptor type is not consulted: the three pointers are sized and copied by
        // descriptorCount whatever the type. A pointer that the type does not use must therefore
        // not hold a stale address, although Vulkan itself would ignore it.
        extra += room_of(w.pBufferInfo, w.descriptorCount) + room_of(w.pImageInfo, w.descriptorCount) +
                 room_of(w.pTexelBufferView, w.descriptorCount);
    }
    Tail t;
    A_Push* a = packet<A_Push>(R_Push, extra, &t);
    a->fn = fn;
    a->bp = bind_point;
    a->l = layout;
    a->set = set;
    a->n = n;
    // The copied writes still hold the caller's pointers. cw is a writable view of them, kept so
    // that the loop below can redirect those pointers inside the packet.
    VkWriteDescriptorSet* cw = (VkWriteDescriptorSet*)t.copy(writes, nw);
    a->w = cw;
    for (uint32_t i = 0; i < nw; i++) {
        cw[i].pBufferInfo = t.copy(writes[i].pBufferInfo, writes[i].descriptorCount);
        cw[i].pImageInfo = t.copy(writes[i].pImageInfo, writes[i].descriptorCount);
        cw[i].pTexelBufferView = t.copy(writes[i].pTexelBufferView, writes[i].descriptorCount);
    }
    published();
}

// Only the template knows how data is laid out, so the caller has to give its length. bytes must
// reach the end of the last entry the template reads; it serves the copy alone and is not passed
// to Vulkan.
void rec_push_tpl(PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb, VkDescriptorUpdateTemplate tpl,
                  VkPipelineLayout layout, uint32_t set, const void* data, size_t bytes) {
    if (!live(cb)) return fn(cb, tpl, layout, set, data);
    Tail t;
    A_PushTpl* a = packet<A_PushTpl>(R_PushTpl, room_bytes(data, bytes), &t);
    a->fn = fn;
    a->tpl = tpl;
    a->l = layout;
    a->set = set;
    a->data = t.bytes(data, bytes);
    published();
}

void rec_vertex_input(PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t n_bindings,
                      const VkVertexInputBindingDescription2EXT* bindings, uint32_t n_attributes,
                      const VkVertexInputAttributeDescription2EXT* attributes) {
    if (!live(cb)) return fn(cb, n_bindings, bindings, n_attributes, attributes);
    Tail t;
    A_VertexInput* a =
        packet<A_VertexInput>(R_VertexInput, room_of(bindings, n_bindings) + room_of(attributes, n_attributes), &t);
    a->fn = fn;
    a->nb = n_bindings;
    a->na = n_attributes;
    a->b = t.copy(bindings, n_bindings);
    a->v = t.copy(attributes, n_attributes);
    published();
}

// The value is recorded with the entry point, so one packet kind serves both commands: the
// recorder thread can call fn without knowing which of them it is.
void rec_bool(PFN_vkCmdSetDepthClampEnableEXT fn, VkCommandBuffer cb, VkBool32 value) {
    if (!live(cb)) return fn(cb, value);
    *packet<A_Bool>(R_Bool) = {fn, value};
    published();
}

void rec_polygon_mode(PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode mode) {
    if (!live(cb)) return fn(cb, mode);
    *packet<A_PolygonMode>(R_PolygonMode) = {fn, mode};
    published();
}

void rec_blend_enable(PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                      const VkBool32* enables) {
    if (!live(cb)) return fn(cb, first, count, enables);
    targets(R_BlendEnable, (PFN_vkVoidFunction)fn, first, count, enables, sizeof *enables);
}

void rec_blend_equation(PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                        const VkColorBlendEquationEXT* equations) {
    if (!live(cb)) return fn(cb, first, count, equations);
    targets(R_BlendEquation, (PFN_vkVoidFunction)fn, first, count, equations, sizeof *equations);
}

void rec_write_mask(PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t count,
                    const VkColorComponentFlags* masks) {
    if (!live(cb)) return fn(cb, first, count, masks);
    targets(R_WriteMask, (PFN_vkVoidFunction)fn, first, count, masks, sizeof *masks);
}

// Queued like a command, so that the mark falls between the same commands on the GPU as in the
// calls made here. Written directly on the live command buffer, it would overtake the packets
// still waiting and blame the wrong pass.
void rec_pass_mark(VkCommandBuffer cb, uint32_t id, int end) {
    if (!live(cb)) return vk_pass_mark_cmd(cb, id, end);
    *packet<A_PassMark>(R_PassMark) = {id, end};
    published();
}
