// The recorder: a single-producer ring of 64-bit words that carries the replay's Vulkan commands
// for the live submission part to the "vk recorder" thread. Here: the ring's room and packet
// writes, the recorder thread that executes the packets, and the parts, drains and submissions;
// the wrappers that write the packets are in vk_rec_cmds.cpp, the layout both share in
// vk_rec_ring.h. The producer is the thread that holds the submission lock; it alone writes
// packets, put_h, pub_h and tail_seen. The recorder thread alone reads packets and writes tail,
// sleeping, r_cb and r_sub_res. head and tail are stored with release and loaded with acquire; the
// drain and the full-ring wait put a full fence between publishing and reading sleeping, and the
// consumer sets sleeping with an exchange before its last look at head, so neither side can miss a
// wake-up. The same way back: a drain past its spins sets draining with an exchange before its
// last look at tail, and the consumer puts a full fence between storing tail after a batch and
// reading draining.
#include "gpu/device/vk_rec.h"

#include "gpu/device/vk_rec_ring.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_hooks.h"
#include "base/hooks.h"

namespace vk_rec_ring {

Q q = {0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0};

// Positions such as put_h, head and tail count words from the start of the process and are masked
// only to index this array, so their differences stay right across a wrap. A packet is one header
// word, its length in words (header included) in the upper 32 bits and its kind in the low 16,
// followed by the payload.
alignas(64) uint64_t g_ring[RING];

Stats st;

// begin_owed and the owed_ fields belong to the producer: rec_begin fills them and pay_begin turns
// them into a packet. rec_prio and rec_delay_ns are set before the recorder thread is spawned, so
// it can read them without further ordering.
Rec g_rec;

// The table the recorder calls Vulkan through. It is written under g_vk_lock, by vk_fill or
// rec_vk_use, and g_vk_ready is stored with release after the last entry, so whoever loads 1 with
// acquire sees a complete table.
RecVk g_vk;
int g_vk_ready;
PlatMutex g_vk_lock;

// Fills the table once. An entry is the device's own function, or the global command of the same
// name when there is no device yet or the device does not know it. A table filled before the
// device exists keeps those global commands, since a ready table is not filled again.
void vk_fill() {
    plat_mutex_lock(&g_vk_lock);
    // Looked at again under the lock: another thread may have filled the table, or rec_vk_use may
    // have put its own there, while this one waited.
    if (!__atomic_load_n(&g_vk_ready, __ATOMIC_ACQUIRE)) {
        VkCtx* c = vk_ctx();
        VkDevice dev = c ? c->device : VK_NULL_HANDLE;
#define REC_VK_GET(name)                                                                      \
    {                                                                                         \
        PFN_vkVoidFunction f = dev ? vkGetDeviceProcAddr(dev, #name) : nullptr;              \
        g_vk.name = f ? (PFN_##name)f : &::name;                                              \
    }
        REC_VK_CMDS(REC_VK_GET)
#undef REC_VK_GET
        __atomic_store_n(&g_vk_ready, 1, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&g_vk_lock);
}

// Returns once m more words fit without running over packets not yet executed. tail_seen is an old
// value of tail and so never too large: the first test can refuse needlessly but not allow
// wrongly, and it spares a read of the shared tail. With a ring of 1024 words, put_h 5000 and
// tail_seen 4000, 24 words fit (5000 + 24 - 4000 = 1024) and 25 do not.
void room(uint64_t m) {
    if (q.put_h + m - q.tail_seen <= RING) return;
    q.tail_seen = tail_now();
    if (q.put_h + m - q.tail_seen <= RING) return;
    add(&st.full_waits, 1);
    // Everything written so far must be visible before the wait: the recorder moves tail only over
    // packets it has been shown, so waiting on unpublished ones would not end.
    publish_fenced();
    while (q.put_h + m - (q.tail_seen = tail_now()) > RING) plat_pause();
}

// Folds the two conditions that put_slow handles, an owed begin and the check mode, into one flag.
// It has to be called after either changes; a stale 0 could let a part's first packet go out ahead
// of its begin.
void set_slow() { q.slow = g_rec.begin_owed || rt_load_relaxed(&g_rec.rec_chk); }

// Writes the begin packet that rec_begin put off. It comes before the part's first other packet,
// at the latest in rec_end_cb or a drain, so the recorder begins the command buffer before it
// records into it.
void pay_begin() {
    // Cleared before the packet is written: writing it can lead back into put_slow, which would
    // see the begin still owed and call this again without end.
    g_rec.begin_owed = 0;
    set_slow();
    *packet<A_BeginCb>(R_BeginCb) = {g_rec.owed_cb, 1, g_rec.owed_crumb, g_rec.owed_n};
    // A part's first packet reaches the recorder at once, even one that sleeps.
    publish_fenced();
}

// Reserves a packet and returns its payload for the caller to fill. put_h already counts the
// packet at that point, so nothing may be published between this return and the last store to the
// payload.
void* put_slow(uint32_t kind, uint64_t bytes) {
    if (g_rec.begin_owed) pay_begin();
    if (bytes + 7 >= MAX_PAYLOAD) rt_fatal("vk_rec: a packet of %llu bytes", (ull)bytes);
    // Payload bytes rounded up to whole words, plus the header: 20 bytes give 27 / 8 = 3 words and
    // 1 more, so 4.
    const uint64_t n = (bytes + 7) / 8 + 1;
    uint64_t slot = q.put_h & MASK;
    // The recorder reads a payload in place as one struct, so a packet must not be split by the
    // end of the ring. The rest of the lap becomes a pad instead: with 1024 words, slot 1020 and n
    // = 6, a pad of 4 words is written and the packet starts at slot 0.
    if (slot + n > RING) {
        const uint64_t pad = RING - slot;
        room(pad);
        // The pad's header is in place before put_h moves past it, because the room call for the
        // packet itself may publish up to put_h.
        g_ring[slot] = pad << 32 | R_PAD;
        q.put_h += pad;
        slot = 0;
    }
    room(n);
    g_ring[slot] = n << 32 | kind;
    // check_scan compares every payload word with a handle. Without the clearing, words left from
    // an earlier lap, in struct padding or in fields not set, could match and be reported as a
    // use.
    if (rt_load_relaxed(&g_rec.rec_chk)) memset(&g_ring[slot + 1], 0, (n - 1) * 8);
    q.put_h += n;
    q.packets++;
    q.words += n;
    return &g_ring[slot + 1];
}

}  // namespace vk_rec_ring

using namespace vk_rec_ring;

namespace {

// ---- the consumer ----

void exec_cb(VkCommandBuffer cb, uint32_t kind, const void* a) {
    // The payload is used where it lies in the ring, without a copy. That holds because batch
    // moves tail past a packet only after the call for it has returned, and the producer does not
    // reuse the words before then.
    const RecVk& v = V();
    switch (kind) {
        case R_BeginQuery: {
            const A_BeginQuery* r = (const A_BeginQuery*)a;
            v.vkCmdBeginQuery(cb, r->p, r->q, r->f);
            break;
        }
        case R_BeginRendering: v.vkCmdBeginRendering(cb, (const VkRenderingInfo*)a); break;
        case R_BindDescriptorSets: {
            const A_BindDescriptorSets* r = (const A_BindDescriptorSets*)a;
            v.vkCmdBindDescriptorSets(cb, r->bp, r->l, r->first, r->n, r->s, r->nd, r->d);
            break;
        }
        case R_BindIndexBuffer: {
            const A_BindIndexBuffer* r = (const A_BindIndexBuffer*)a;
            v.vkCmdBindIndexBuffer(cb, r->b, r->o, r->t);
            break;
        }
        case R_BindPipeline: {
            const A_BindPipeline* r = (const A_BindPipeline*)a;
            v.vkCmdBindPipeline(cb, r->bp, r->p);
            break;
        }
        case R_BindVertexBuffers2: {
            const A_BindVertexBuffers2* r = (const A_BindVertexBuffers2*)a;
            v.vkCmdBindVertexBuffers2(cb, r->first, r->n, r->b, r->o, r->sz, r->st);
            break;
        }
        case R_BlitImage: {
            const A_Img* r = (const A_Img*)a;
            v.vkCmdBlitImage(cb, r->s, r->sl, r->d, r->dl, r->n, (const VkImageBlit*)r->r, r->f);
            break;
        }
        case R_ClearAttachments: {
            const A_ClearAttachments* r = (const A_ClearAttachments*)a;
            v.vkCmdClearAttachments(cb, r->na, r->a, r->nr, r->r);
            break;
        }
        // Both image clears share one argument struct; the packet kind alone decides whether the
        // value is read as a colour or as depth and stencil.
        case R_ClearColorImage: {
            const A_ClearImage* r = (const A_ClearImage*)a;
            v.vkCmdClearColorImage(cb, r->i, r->l, &r->v.color, r->n, r->r);
            break;
        }
        case R_ClearDepthStencilImage: {
            const A_ClearImage* r = (const A_ClearImage*)a;
            v.vkCmdClearDepthStencilImage(cb, r->i, r->l, &r->v.depthStencil, r->n, r->r);
            break;
        }
        // The three copies that involve a buffer share A_Xfer, whose source and destination are
        // cast according to the packet kind. Its one layout is that of the image: the destination
        // for buffer to image, the source for image to buffer, and unused between two buffers.
        case R_CopyBuffer: {
            const A_Xfer* r = (const A_Xfer*)a;
            v.vkCmdCopyBuffer(cb, (VkBuffer)r->s, (VkBuffer)r->d, r->n, (const VkBufferCopy*)r->r);
            break;
        }
        case R_CopyBufferToImage: {
            const A_Xfer* r = (const A_Xfer*)a;
            v.vkCmdCopyBufferToImage(cb, (VkBuffer)r->s, (VkImage)r->d, r->l, r->n, (const VkBufferImageCopy*)r->r);
            break;
        }
        case R_CopyImage: {
            const A_Img* r = (const A_Img*)a;
            v.vkCmdCopyImage(cb, r->s, r->sl, r->d, r->dl, r->n, (const VkImageCopy*)r->r);
            break;
        }
        case R_CopyImageToBuffer: {
            const A_Xfer* r = (const A_Xfer*)a;
            v.vkCmdCopyImageToBuffer(cb, (VkImage)r->s, r->l, (VkBuffer)r->d, r->n, (const VkBufferImageCopy*)r->r);
            break;
        }
        case R_Dispatch: {
            const A_Dispatch* r = (const A_Dispatch*)a;
            v.vkCmdDispatch(cb, r->x, r->y, r->z);
            break;
        }
        case R_DispatchIndirect: {
            const A_DispatchIndirect* r = (const A_DispatchIndirect*)a;
            v.vkCmdDispatchIndirect(cb, r->b, r->o);
            break;
        }
        case R_Draw: {
            const A_Draw* r = (const A_Draw*)a;
            v.vkCmdDraw(cb, r->n, r->i, r->f, r->fi);
            break;
        }
        case R_DrawIndexed: {
            const A_DrawIndexed* r = (const A_DrawIndexed*)a;
            v.vkCmdDrawIndexed(cb, r->n, r->i, r->f, r->v, r->fi);
            break;
        }
        case R_DrawIndexedIndirect: {
            const A_DrawIndexedIndirect* r = (const A_DrawIndexedIndirect*)a;
            v.vkCmdDrawIndexedIndirect(cb, r->b, r->o, r->n, r->s);
            break;
        }
        case R_EndQuery: {
            const A_EndQuery* r = (const A_EndQuery*)a;
            v.vkCmdEndQuery(cb, r->p, r->q);
            break;
        }
        case R_EndRendering: v.vkCmdEndRendering(cb); break;
        case R_ExecuteCommands: {
            const A_ExecuteCommands* r = (const A_ExecuteCommands*)a;
            v.vkCmdExecuteCommands(cb, r->n, r->c);
            break;
        }
        case R_FillBuffer: {
            const A_FillBuffer* r = (const A_FillBuffer*)a;
            v.vkCmdFillBuffer(cb, r->b, r->o, r->n, r->v);
            break;
        }
        case R_PipelineBarrier2: v.vkCmdPipelineBarrier2(cb, (const VkDependencyInfo*)a); break;
        case R_PushConstants: {
            const A_PushConstants* r = (const A_PushConstants*)a;
            v.vkCmdPushConstants(cb, r->l, r->st, r->o, r->n, r->v);
            break;
        }
        case R_ResetQueryPool: {
            const A_ResetQueryPool* r = (const A_ResetQueryPool*)a;
            v.vkCmdResetQueryPool(cb, r->p, r->f, r->n);
            break;
        }
        case R_ResolveImage: {
            const A_Img* r = (const A_Img*)a;
            v.vkCmdResolveImage(cb, r->s, r->sl, r->d, r->dl, r->n, (const VkImageResolve*)r->r);
            break;
        }
        case R_SetBlendConstants: v.vkCmdSetBlendConstants(cb, ((const A_SetBlendConstants*)a)->c); break;
        case R_SetCullMode: v.vkCmdSetCullMode(cb, ((const A_One<VkCullModeFlags>*)a)->v); break;
        case R_SetDepthBias: {
            const A_SetDepthBias* r = (const A_SetDepthBias*)a;
            v.vkCmdSetDepthBias(cb, r->c, r->cl, r->s);
            break;
        }
        case R_SetDepthBiasEnable: v.vkCmdSetDepthBiasEnable(cb, ((const A_One<VkBool32>*)a)->v); break;
        case R_SetDepthCompareOp: v.vkCmdSetDepthCompareOp(cb, ((const A_One<VkCompareOp>*)a)->v); break;
        case R_SetDepthTestEnable: v.vkCmdSetDepthTestEnable(cb, ((const A_One<VkBool32>*)a)->v); break;
        case R_SetDepthWriteEnable: v.vkCmdSetDepthWriteEnable(cb, ((const A_One<VkBool32>*)a)->v); break;
        case R_SetFrontFace: v.vkCmdSetFrontFace(cb, ((const A_One<VkFrontFace>*)a)->v); break;
        case R_SetPrimitiveRestartEnable: v.vkCmdSetPrimitiveRestartEnable(cb, ((const A_One<VkBool32>*)a)->v); break;
        case R_SetPrimitiveTopology:
            v.vkCmdSetPrimitiveTopology(cb, ((const A_One<VkPrimitiveTopology>*)a)->v);
            break;
        case R_SetRasterizerDiscardEnable:
            v.vkCmdSetRasterizerDiscardEnable(cb, ((const A_One<VkBool32>*)a)->v);
            break;
        case R_SetScissorWithCount: {
            const A_SetScissorWithCount* r = (const A_SetScissorWithCount*)a;
            v.vkCmdSetScissorWithCount(cb, r->n, r->r);
            break;
        }
        case R_SetStencilCompareMask: {
            const A_Stencil* r = (const A_Stencil*)a;
            v.vkCmdSetStencilCompareMask(cb, r->f, r->v);
            break;
        }
        case R_SetStencilOp: {
            const A_SetStencilOp* r = (const A_SetStencilOp*)a;
            v.vkCmdSetStencilOp(cb, r->f, r->x, r->y, r->z, r->d);
            break;
        }
        case R_SetStencilReference: {
            const A_Stencil* r = (const A_Stencil*)a;
            v.vkCmdSetStencilReference(cb, r->f, r->v);
            break;
        }
        case R_SetStencilTestEnable: v.vkCmdSetStencilTestEnable(cb, ((const A_One<VkBool32>*)a)->v); break;
        case R_SetStencilWriteMask: {
            const A_Stencil* r = (const A_Stencil*)a;
            v.vkCmdSetStencilWriteMask(cb, r->f, r->v);
            break;
        }
        case R_SetViewportWithCount: {
            const A_SetViewportWithCount* r = (const A_SetViewportWithCount*)a;
            v.vkCmdSetViewportWithCount(cb, r->n, r->v);
            break;
        }
        case R_WriteTimestamp: {
            const A_WriteTimestamp* r = (const A_WriteTimestamp*)a;
            v.vkCmdWriteTimestamp(cb, r->s, r->p, r->q);
            break;
        }
        case R_WriteTimestamp2: {
            const A_WriteTimestamp2* r = (const A_WriteTimestamp2*)a;
            v.vkCmdWriteTimestamp2(cb, r->s, r->p, r->q);
            break;
        }
        // From here to the write mask the packet brings the function to call with it, so these
        // commands do not go through the table and are not changed by rec_vk_use.
        case R_PushTpl: {
            const A_PushTpl* r = (const A_PushTpl*)a;
            r->fn(cb, r->tpl, r->l, r->set, r->data);
            break;
        }
        case R_Push: {
            const A_Push* r = (const A_Push*)a;
            r->fn(cb, r->bp, r->l, r->set, r->n, r->w);
            break;
        }
        case R_VertexInput: {
            const A_VertexInput* r = (const A_VertexInput*)a;
            r->fn(cb, r->nb, r->b, r->na, r->v);
            break;
        }
        case R_Bool: {
            const A_Bool* r = (const A_Bool*)a;
            r->fn(cb, r->v);
            break;
        }
        case R_PolygonMode: {
            const A_PolygonMode* r = (const A_PolygonMode*)a;
            r->fn(cb, r->m);
            break;
        }
        // The three per-target states share A_Targets, with an untyped function and array. The
        // kind chooses both casts, so a writer that pairs a kind with another command's function
        // would call it with the wrong types.
        case R_BlendEnable: {
            const A_Targets* r = (const A_Targets*)a;
            ((PFN_vkCmdSetColorBlendEnableEXT)r->fn)(cb, r->first, r->n, (const VkBool32*)r->v);
            break;
        }
        case R_BlendEquation: {
            const A_Targets* r = (const A_Targets*)a;
            ((PFN_vkCmdSetColorBlendEquationEXT)r->fn)(cb, r->first, r->n, (const VkColorBlendEquationEXT*)r->v);
            break;
        }
        case R_WriteMask: {
            const A_Targets* r = (const A_Targets*)a;
            ((PFN_vkCmdSetColorWriteMaskEXT)r->fn)(cb, r->first, r->n, (const VkColorComponentFlags*)r->v);
            break;
        }
        case R_EndCb: {
            const A_EndCb* r = (const A_EndCb*)a;
            // The closing crumb goes in before the end, since a command buffer takes no more
            // commands once it is ended. Kind 0 means no crumb.
            if (r->kind) vk_crumb(cb, r->kind, r->n);
            v.vkEndCommandBuffer(cb);
            break;
        }
        case R_PassMark: {
            const A_PassMark* r = (const A_PassMark*)a;
            vk_pass_mark_cmd(cb, r->id, r->end);
            break;
        }
        // A kind without a case stops the process, so a new packet needs its case here along with
        // its writer.
        default: rt_fatal("vk_rec: unknown packet %u", kind);
    }
}

// Runs on the recorder thread for a begin packet, and on the submitting thread when rec_begin
// begins the command buffer itself.
void begin_one_time(VkCommandBuffer cb) {
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    V().vkBeginCommandBuffer(cb, &bi);
}

// Used by the recorder and by rec_submit's direct path. Vulkan wants access to a queue serialized
// by its callers, hence the lock around the call. No fence is passed, so completion shows only
// through the semaphores in si.
VkResult queue_submit(const VkSubmitInfo2* si) {
    VkCtx* c = vk_ctx();
    vk_queue_lock();
    const VkResult r = V().vkQueueSubmit2(c ? c->gfx_queue : VK_NULL_HANDLE, 1, si, VK_NULL_HANDLE);
    vk_queue_unlock();
    return r;
}

// Executes the packets from t up to h; returns h.
uint64_t batch(uint64_t t, uint64_t h) {
    // Packets executed in this batch, counted for the tail updates in between.
    int k = 0;
    while (t < h) {
        const uint64_t* p = &g_ring[t & MASK];
        const uint64_t hdr = *p;
        const uint32_t kind = (uint32_t)(hdr & 0xffff);
        const uint64_t len = hdr >> 32;
        // A length of 0 would leave t where it is and repeat the same word forever.
        if (!len) rt_fatal("vk_rec: unknown packet %u", kind);
        switch (kind) {
            case R_PAD: break;
            case R_BeginCb: {
                const A_BeginCb* r = (const A_BeginCb*)(p + 1);
                // Kept across batches: a part names its command buffer once, and its later packets
                // may arrive many batches afterwards.
                g_rec.r_cb = r->cb;
                // begin is 0 when the submitting thread has already begun the command buffer; the
                // packet then only switches the recorder to it.
                if (r->begin) {
                    begin_one_time(r->cb);
                    if (r->crumb) vk_crumb(r->cb, r->crumb, r->n);
                }
                break;
            }
            case R_Submit: {
                const A_Submit* r = (const A_Submit*)(p + 1);
                VkSubmitInfo2 si{};
                si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
                si.commandBufferInfoCount = r->ncb;
                si.pCommandBufferInfos = r->ncb ? r->cbi : nullptr;
                si.signalSemaphoreInfoCount = r->nsig;
                si.pSignalSemaphoreInfos = r->nsig ? &r->sig : nullptr;
                // Stored before tail is released past this packet, so rec_submit can read the
                // result once its drain has seen that tail.
                g_rec.r_sub_res = queue_submit(&si);
                break;
            }
            default: exec_cb(g_rec.r_cb, kind, p + 1);
        }
        t += len;
        // Tail also moves during a long batch, so that a producer waiting in room gets space
        // before the whole batch is done.
        if (++k % TAIL_EVERY == 0) __atomic_store_n(&q.tail, t, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&q.tail, t, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&q.draining, __ATOMIC_RELAXED)) plat_event_set(&g_rec.drain_ev);
    return t;
}

void rec_main(void*) {
    // The priority decide read from the thread that ran it, so the recorder runs at the level of
    // the thread it works for.
    plat_thread_priority(g_rec.rec_prio);
    // How many pauses an empty ring is watched before sleeping; 0 sleeps at once.
    const int64_t spin = cfg_num("KEZ_REC_SPIN", 4096, 0, 1 << 24);
    // The recorder's own read position, equal to the tail it last stored. The loop below has no
    // exit: the thread lives as long as the process.
    uint64_t t = 0;
    // Spinning pays only right after a batch, while the part goes on; an idle recorder that woke
    // from its bounded sleep with nothing to do sleeps again at once.
    bool idle = false;
    // Numbers the sleeps, so that a reader of sleeping can tell one from the next. It skips 0,
    // which means awake, and goes from INT32_MAX back to 1 rather than overflow.
    int32_t sleep_no = 0;
    for (;;) {
        uint64_t h = __atomic_load_n(&q.head, __ATOMIC_ACQUIRE);
        if (h == t) {
            if (spin > 0 && !idle) {
                const uint64_t s0 = plat_now_ns();
                for (int64_t i = 0; i < spin && h == t; i++) {
                    plat_pause();
                    h = __atomic_load_n(&q.head, __ATOMIC_ACQUIRE);
                }
                add(&st.spin_ns, plat_now_ns() - s0);
            }
            if (h != t) {
                add(&st.spin_hits, 1);
            } else {
                sleep_no = sleep_no == INT32_MAX ? 1 : sleep_no + 1;
                __atomic_exchange_n(&q.sleeping, sleep_no, __ATOMIC_SEQ_CST);
                // If head moved between the spin and the exchange, the wait is skipped and the
                // loop takes the new packets at once.
                if (__atomic_load_n(&q.head, __ATOMIC_SEQ_CST) == t) {
                    plat_event_wait_ns(&g_rec.wake_ev, SLEEP_NS);
                    add(&st.sleeps, 1);
                }
                __atomic_store_n(&q.sleeping, 0, __ATOMIC_RELAXED);
                // Set even after a real wake-up: the loop reads head afresh and clears it if there
                // is work, and otherwise goes back to sleep without spinning.
                idle = true;
                continue;
            }
        }
        idle = false;
        const uint64_t w0 = plat_now_ns();
        // The test delay falls inside the measured span, so it counts as work in the statistics.
        if (g_rec.rec_delay_ns) plat_sleep_ns(g_rec.rec_delay_ns);
        t = batch(t, h);
        add(&st.work_ns, plat_now_ns() - w0);
    }
}

// The first rec_begin of the process.
void decide() {
    const int amd = vk_caps.amd;
    // 0 records nothing through the ring, 2 asks rt_ab at the start of each part, and any other
    // value uses the recorder for all parts. The default is off on AMD GPUs and on elsewhere.
    int mode = rt_knob("VK_RECORDER", amd ? "0" : "1");
    if (!mode && amd && !cfg_is_set("KEZ_VK_RECORDER"))
        rt_log("vk_rec: no recorder thread on AMD GPUs (KEZ_VK_RECORDER=1 turns it on)");
    if (mode) {
        // The events must be ready before the thread starts, as it may wait on one of them right
        // away.
        plat_event_init(&g_rec.wake_ev, 0, 0);
        plat_event_init(&g_rec.drain_ev, 0, 0);
        g_rec.rec_prio = plat_thread_priority_get();
        const int chk = rt_knob("REC_CHECK", "0");
        rt_store_relaxed(&g_rec.rec_chk, chk);
        set_slow();
        const int64_t delay_us = cfg_num("KEZ_REC_DELAY_US", 0, 0, 1000000);
        g_rec.rec_delay_ns = delay_us > 0 ? (uint64_t)delay_us * 1000 : 0;
        if (chk) {
            // check_scan looks no further than head, so the check mode sets no number of words to
            // hold back and ignores KEZ_REC_PUB.
            q.pub_words = 0;
        } else {
            q.pub_words = (uint64_t)cfg_num("KEZ_REC_PUB", 64, 0, 262144);
        }
        if (!plat_thread_spawn(rec_main, nullptr, "vk recorder", 0)) {
            rt_log("vk_rec: no recorder thread: the replay makes its Vulkan calls itself");
            // With mode 0 rec_begin takes its direct path from the first part on, so a failed
            // spawn costs the recorder but not the rendering.
            mode = 0;
        } else {
            // rec_drain returns without waiting until this is set, since there would be nobody to
            // move tail.
            __atomic_store_n(&g_rec.thread_on, 1, __ATOMIC_RELEASE);
            rt_log("vk_rec: the replay's Vulkan commands are made by a recorder thread%s",
                   mode == 2 ? " in the B blocks (KEZ_AB)" : "");
            if (chk) rt_log("vk_rec: KEZ_REC_CHECK: deferred and destroyed objects are searched in the ring");
            if (q.pub_words != 64) rt_log("vk_rec: KEZ_REC_PUB: head published every %llu words", (ull)q.pub_words);
            if (g_rec.rec_delay_ns)
                rt_log("vk_rec: KEZ_REC_DELAY_US: the recorder waits %llu us before each batch",
                       (ull)(g_rec.rec_delay_ns / 1000));
        }
    }
    // Stored last and with release: a value of 0 or more tells rec_begin that the decision is
    // made, and whoever loads it with acquire sees the settings above.
    __atomic_store_n(&g_rec.mode, mode, __ATOMIC_RELEASE);
}

// Scans the live part's packets for a handle; diagnostic only, it reads words the producer may be
// writing.
__attribute__((no_sanitize("thread"))) void check_scan(int kind, uint64_t handle, int destroy, uint64_t stamp,
                                                       uint64_t gpu) {
    // Walks packet by packet from the part's first word to head and stops at the first payload
    // word equal to the handle, hazard or not. It gives up without a report when the part's start
    // is not published yet, when the span exceeds CHECK_SPAN, or when it meets a header of length
    // 0.
    const uint64_t h0 = rt_load_relaxed(&g_rec.part_h0), fence = rt_load_relaxed(&g_rec.part_fence);
    const uint64_t h = __atomic_load_n(&q.head, __ATOMIC_ACQUIRE);
    if (h < h0 || h - h0 > CHECK_SPAN) return;
    for (uint64_t p = h0; p < h;) {
        const uint64_t hdr = g_ring[p & MASK];
        const uint64_t len = hdr >> 32;
        if (!len) return;
        const uint32_t op = (uint32_t)(hdr & 0xffff);
        if (op != R_PAD && len > 1)
            for (uint64_t w = 1; w < len; w++) {
                if (g_ring[(p + w) & MASK] != handle) continue;
                // Destroying a handle the part names is a hazard in any case. A deferral is one
                // only if its stamp lies before the part's timeline value: for a part with value
                // 42, stamp 41 is reported and stamp 42 is not.
                const bool hazard = destroy || stamp < fence;
                // Each hazard is counted, but only the first MAX_HAZARD_LINES are logged. The byte
                // offset in the line leaves out the header: word 3 of a packet is byte 16 of its
                // arguments.
                if (hazard && __atomic_fetch_add(&g_rec.hazards, 1, __ATOMIC_RELAXED) < MAX_HAZARD_LINES) {
                    static const char* const kinds[3] = {"image", "view", "buffer"};
                    rt_log("vk_rec: check: HAZARD: %s %#llx %s while packet op %u (byte %u of its arguments) of the "
                           "part being recorded names it, %s; deferral stamp %llu, part value %llu, GPU at %llu",
                           kinds[kind], (ull)handle, destroy ? "destroyed" : "deferred", op, (unsigned)((w - 1) * 8),
                           p < tail_now() ? "made" : "not known made", (ull)stamp, (ull)fence, (ull)gpu);
                }
                return;
            }
        p += len;
    }
}

}  // namespace

// ---- parts, drains and submissions ----

void rec_drain() {
    // Whoever drains uses the command buffer next: it must have been begun.
    if (g_rec.begin_owed) pay_begin();
    // Without the thread, or with tail already at put_h, there is nothing to wait for, and such
    // calls are not counted as drains.
    if (!__atomic_load_n(&g_rec.thread_on, __ATOMIC_ACQUIRE) || tail_now() == q.put_h) return;
    const uint64_t t0 = plat_now_ns();
    publish_fenced();
    bool slept = false;
    // The spin count is not reset after a sleep: once DRAIN_SPINS pauses are used up, each further
    // round goes through the event.
    for (int i = 0; tail_now() != q.put_h;) {
        if (i < DRAIN_SPINS) {
            plat_pause();
            i++;
            continue;
        }
        // Sleeps until a batch ends; the bound only guards against a lost wake-up.
        __atomic_exchange_n(&q.draining, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&q.tail, __ATOMIC_SEQ_CST) != q.put_h) {
            plat_event_wait_ns(&g_rec.drain_ev, SLEEP_NS);
            slept = true;
        }
        __atomic_store_n(&q.draining, 0, __ATOMIC_RELAXED);
    }
    if (slept) add(&st.drain_sleeps, 1);
    add(&st.drains, 1);
    add(&st.drain_ns, plat_now_ns() - t0);
}

int rec_owns(VkCommandBuffer cb) { return live(cb) ? 1 : 0; }

// Hands the live command buffer back to the calling thread without ending it. The drain comes
// first, so a direct call made afterwards lands behind all the packets; it also pays an owed
// begin.
void rec_end() {
    if (!rt_load_relaxed(&g_rec.rec_live)) return;
    rec_drain();
    rt_store_relaxed(&g_rec.rec_live, 0);
}

// Starts a part in one of three ways: without the recorder the command buffer is begun here and no
// packet is written; with KEZ_REC_END=0 it is begun here and a packet names it to the recorder;
// otherwise the begin is left owed for the recorder to make.
void rec_begin(VkCommandBuffer cb, uint64_t fence, int crumb, uint64_t n) {
    if (__atomic_load_n(&g_rec.mode, __ATOMIC_ACQUIRE) < 0) decide();
    add(&st.parts, 1);
    // Decided anew for each part, so with mode 2 parts made by the recorder and parts made
    // directly can follow one another.
    int on = g_rec.mode;
    if (on == 2) on = rt_ab();
    if (on && g_rec.end_mode < 0) g_rec.end_mode = rt_knob("REC_END", "1");
    int begin = 1;
    if (!on || !g_rec.end_mode) {
        // The recorder may still be executing the previous part, and Vulkan forbids two threads
        // using one command pool at once, so it finishes before this thread begins a buffer that
        // may share the pool.
        rec_drain();
        begin_one_time(cb);
        if (crumb) vk_crumb(cb, crumb, n);
        if (!on) return;
        begin = 0;
    }
    add(&st.parts_on, 1);
    // A part that finds the ring empty starts at its first word: each frame then writes the same
    // few hundred KiB, which stay in the caches, where running on through 16 MiB made every
    // packet's stores miss.
    if (tail_now() == q.put_h && (q.put_h & MASK)) {
        // With 1024 words and put_h 1500 the slot is 476, so the pad is 548 words and put_h
        // becomes 2048, slot 0 again. No room call is needed: the ring is empty and the pad is
        // shorter than a lap.
        const uint64_t pad = RING - (q.put_h & MASK);
        g_ring[q.put_h & MASK] = pad << 32 | R_PAD;
        q.put_h += pad;
    }
    // Taken after the pad, so check_scan starts at the part's own first packet.
    rt_store_relaxed(&g_rec.part_h0, q.put_h);
    rt_store_relaxed(&g_rec.part_fence, fence);
    if (begin) {
        // Written with the part's first packet (or at its end, or a drain).
        g_rec.owed_cb = cb;
        g_rec.owed_crumb = crumb;
        g_rec.owed_n = n;
        // From here the first packet goes by way of put_slow and brings the begin with it. Until
        // then the recorder knows nothing of the part, which is what lets rec_drop take it back.
        g_rec.begin_owed = 1;
        set_slow();
    } else {
        // The begin field is 0 here, as the buffer was begun above; the recorder still needs the
        // packet to aim the following ones at cb.
        A_BeginCb* a = packet<A_BeginCb>(R_BeginCb);
        *a = {cb, begin, crumb, n};
        publish_fenced();
    }
    rt_store_relaxed(&g_rec.rec_cb, cb);
    rt_store_relaxed(&g_rec.rec_live, 1);
}

// Takes back a part that has written nothing, which the still owed begin proves. After a 1 the
// command buffer has not been begun, so it must be neither ended nor submitted; after a 0 nothing
// has changed and the part has to be ended as usual.
int rec_drop(VkCommandBuffer cb) {
    if (!g_rec.begin_owed || !rt_load_relaxed(&g_rec.rec_live) || rt_load_relaxed(&g_rec.rec_cb) != cb) return 0;
    g_rec.begin_owed = 0;
    set_slow();
    rt_store_relaxed(&g_rec.rec_live, 0);
    return 1;
}

// Returns 1 when the end went into the ring, in which case the next rec_submit goes through the
// ring too. On 0 all packets of a live part have been made and the crumb is recorded, but ending
// the command buffer is left to the caller.
int rec_end_cb(VkCommandBuffer cb, int crumb, uint64_t n) {
    if (g_rec.end_mode < 0) g_rec.end_mode = rt_knob("REC_END", "1");
    const bool mine = rt_load_relaxed(&g_rec.rec_live) && rt_load_relaxed(&g_rec.rec_cb) == cb;
    if (mine && !g_rec.end_logged) {
        g_rec.end_logged = 1;
        rt_log("vk_rec: a part the recorder records is begun, ended and submitted by %s (KEZ_REC_END=%d)",
               g_rec.end_mode ? "the recorder" : "the submitting thread", g_rec.end_mode);
    }
    // An empty part works as well: writing this packet pays the owed begin first, so the recorder
    // sees a begin and then an end.
    if (mine && g_rec.end_mode) {
        *packet<A_EndCb>(R_EndCb) = {crumb, n};
        publish();
        rt_store_relaxed(&g_rec.rec_live, 0);
        g_rec.sub_pending = 1;
        return 1;
    }
    // Reached with KEZ_REC_END=0, or when the live part is another command buffer. The drain keeps
    // the crumb below, made on this thread, behind the recorder's commands.
    if (rt_load_relaxed(&g_rec.rec_live)) {
        rec_drain();
        rt_store_relaxed(&g_rec.rec_live, 0);
    }
    if (crumb) vk_crumb(cb, crumb, n);
    return 0;
}

// Submits directly, or through the ring if the last rec_end_cb queued its end there. The submit
// packet then lies behind the end packet, so the order holds without a drain in between. Either
// way the queue call has been made when this returns.
VkResult rec_submit(const VkSubmitInfo2* info) {
    if (!g_rec.sub_pending) return queue_submit(info);
    g_rec.sub_pending = 0;
    // The packet carries at most two command buffers and one signal. Waits and extension chains
    // have no place in it, so they stop the process rather than get lost.
    if (info->commandBufferInfoCount > 2 || info->signalSemaphoreInfoCount > 1 || info->waitSemaphoreInfoCount ||
        info->pNext)
        rt_fatal("vk_rec: a submission of %u command buffers, %u waits and %u signals the recorder cannot carry",
                 info->commandBufferInfoCount, info->waitSemaphoreInfoCount, info->signalSemaphoreInfoCount);
    A_Submit* a = packet<A_Submit>(R_Submit);
    memset(a, 0, sizeof *a);
    a->ncb = info->commandBufferInfoCount;
    a->nsig = info->signalSemaphoreInfoCount;
    if (a->ncb) memcpy(a->cbi, info->pCommandBufferInfos, a->ncb * sizeof(VkCommandBufferSubmitInfo));
    if (a->nsig) a->sig = *info->pSignalSemaphoreInfos;
    published();
    // The wait makes r_sub_res the result of this very submission, and keeps whatever the copied
    // infos point to alive until the call has used it.
    rec_drain();
    add(&st.submits, 1);
    return g_rec.r_sub_res;
}

void rec_stats_log() {
    // Without the perf trace, or with no part since the last log, nothing is printed and the
    // counters run on.
    if (!(rt_trace & RT_TRACE_PERF) || !peek(&st.parts)) return;
    // Words are turned into MiB at 8 bytes each: 131072 words print as 1.0.
    rt_log("vk_rec: %llu of %llu parts recorded by the recorder: %llu packets (%.1f MiB), %llu drains (%llu for a "
           "call without a packet) waited %.2f ms in all, ring full %llu times, %llu submissions made by the recorder",
           (ull)peek(&st.parts_on), (ull)peek(&st.parts), (ull)peek(&st.packets),
           (double)peek(&st.words) * 8 / (1 << 20), (ull)peek(&st.drains), (ull)peek(&st.fallbacks),
           (double)peek(&st.drain_ns) / 1e6, (ull)peek(&st.full_waits), (ull)peek(&st.submits));
    const uint64_t now = plat_now_ns();
    // The first call has no earlier time to measure from and only sets stats_at. Later ones give
    // shares of the time since the previous log: 0.5 s of spinning in 2 s prints as 25.0%.
    if (g_rec.stats_at && now > g_rec.stats_at) {
        const double span = (double)(now - g_rec.stats_at);
        rt_log("vk_rec: over %.2f s the recorder spun %.1f%% of a core (%llu spins found work), slept %llu times, "
               "recorded %.1f%%",
               span / 1e9, (double)peek(&st.spin_ns) * 100 / span, (ull)peek(&st.spin_hits), (ull)peek(&st.sleeps),
               (double)peek(&st.work_ns) * 100 / span);
    }
    g_rec.stats_at = now;
    // drain_sleeps and wakes are not printed, but are taken with the rest so that all counters
    // cover the same interval.
    Ctr* all[] = {&st.packets, &st.words,    &st.drains,  &st.fallbacks, &st.drain_ns, &st.full_waits, &st.parts,
                  &st.parts_on, &st.submits, &st.spin_ns, &st.spin_hits, &st.sleeps,  &st.work_ns, &st.drain_sleeps, &st.wakes};
    for (Ctr* c : all) take(c);
}

// kind is 0 for an image, 1 for a view and 2 for a buffer, and indexes the names in check_scan,
// hence the range test. Nothing is searched outside the check mode, for a null handle, or while no
// part is live.
void rec_check_handle(int kind, uint64_t handle, int destroy, uint64_t tl, uint64_t gpu) {
    if (!rt_load_relaxed(&g_rec.rec_chk) || kind < 0 || kind > 2 || !handle || !rt_load_relaxed(&g_rec.rec_live))
        return;
    check_scan(kind, handle, destroy, tl, gpu);
}

// ---- the table and what tests read ----

const RecVk* rec_vk() { return &V(); }

// Replaces the whole table and marks it ready, so a later vk_fill leaves it alone. The lock holds
// off only other writers: exec_cb calls through a reference without it, so swap the table while
// the recorder has nothing to execute.
void rec_vk_use(const RecVk* fns) {
    plat_mutex_lock(&g_vk_lock);
    g_vk = *fns;
    __atomic_store_n(&g_vk_ready, 1, __ATOMIC_RELEASE);
    plat_mutex_unlock(&g_vk_lock);
}

// Reads the counters without resetting them. The values are matched to RecStats by position, so
// the order here must follow the struct's.
void rec_stats_read(RecStats* out) {
    *out = {peek(&st.packets), peek(&st.words),    peek(&st.drains),    peek(&st.fallbacks), peek(&st.drain_ns),
            peek(&st.full_waits), peek(&st.parts), peek(&st.parts_on),  peek(&st.submits),   peek(&st.spin_ns),
            peek(&st.spin_hits), peek(&st.sleeps), peek(&st.work_ns), peek(&st.drain_sleeps), peek(&st.wakes)};
}

const uint64_t* rec_ring() { return g_ring; }

// A running count of words, not an index into rec_ring; put_h less pub_h is what has been written
// but not yet published.
uint64_t rec_put_pos() { return q.put_h; }

uint64_t rec_pub_pos() { return q.pub_h; }

uint64_t rec_pub_words() { return q.pub_words; }

// Negative until the first rec_begin has decided.
int rec_mode() { return __atomic_load_n(&g_rec.mode, __ATOMIC_ACQUIRE); }
// 0 while the recorder is awake, otherwise the number of its current sleep.
int rec_asleep() { return __atomic_load_n(&q.sleeping, __ATOMIC_ACQUIRE); }
