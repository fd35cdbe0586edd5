// The recorder: a single-producer ring of 64-bit words that carries the replay's Vulkan commands
// for the live submission part to the "vk recorder" thread, and the wrappers that write them.
// The producer is the thread that holds the submission lock; it alone writes packets, put_h,
// pub_h and tail_seen. The recorder thread alone reads packets and writes tail, sleeping, r_cb and
// r_sub_res. head and tail are stored with release and loaded with acquire; the drain and the
// full-ring wait put a full fence between publishing and reading sleeping, and the consumer sets
// sleeping with an exchange before its last look at head, so neither side can miss a wake-up.
#include "vk_rec.h"

#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "gfx.h"
#include "log.h"
#include "perfmon.h"
#include "platform/platform.h"
#include "start.h"
#include "vk.h"

// Sizes of the structures the packets copy, as the packet layout assumes them.
static_assert(sizeof(VkRenderingAttachmentInfo) == 72);
static_assert(sizeof(VkClearRect) == 24);
static_assert(sizeof(VkImageBlit) == 80);
static_assert(sizeof(VkImageSubresourceRange) == 20);
static_assert(sizeof(VkClearColorValue) == 16);
static_assert(sizeof(VkClearDepthStencilValue) == 8);
static_assert(sizeof(VkBufferCopy) == 24);
static_assert(sizeof(VkBufferImageCopy) == 56);
static_assert(sizeof(VkImageCopy) == 68);
static_assert(sizeof(VkImageResolve) == 68);
static_assert(sizeof(VkMemoryBarrier2) == 48);
static_assert(sizeof(VkBufferMemoryBarrier2) == 80);
static_assert(sizeof(VkImageMemoryBarrier2) == 96);
static_assert(sizeof(VkRect2D) == 16);
static_assert(sizeof(VkViewport) == 24);
static_assert(sizeof(VkWriteDescriptorSet) == 64);
static_assert(sizeof(VkDescriptorBufferInfo) == 24);
static_assert(sizeof(VkDescriptorImageInfo) == 24);
static_assert(sizeof(VkBufferView) == 8);
static_assert(sizeof(VkVertexInputBindingDescription2EXT) == 32);
static_assert(sizeof(VkVertexInputAttributeDescription2EXT) == 32);
static_assert(sizeof(VkColorBlendEquationEXT) == 24);
static_assert(sizeof(VkDescriptorSet) == 8 && sizeof(VkDeviceSize) == 8 && sizeof(VkBuffer) == 8);

namespace {

typedef unsigned long long ull;

constexpr uint64_t RING = REC_RING_WORDS, MASK = RING - 1;
constexpr uint64_t MAX_PAYLOAD = 4ull << 20;  // bytes + 7 must stay below: at most 2^19 words
constexpr uint64_t SLEEP_NS = 2000000;
constexpr int DRAIN_SPINS = 20000;
constexpr int TAIL_EVERY = 64;
constexpr uint64_t CHECK_SPAN = 1ull << 20;
constexpr int MAX_HAZARD_LINES = 64;

// Packet kinds; the values are fixed.
enum : uint32_t {
    R_PAD = 0,
    R_BeginQuery,
    R_BeginRendering,
    R_BindDescriptorSets,
    R_BindIndexBuffer,
    R_BindPipeline,
    R_BindVertexBuffers2,
    R_BlitImage,
    R_ClearAttachments,
    R_ClearColorImage,
    R_ClearDepthStencilImage,
    R_CopyBuffer,
    R_CopyBufferToImage,
    R_CopyImage,
    R_CopyImageToBuffer,
    R_Dispatch,
    R_DispatchIndirect,
    R_Draw,
    R_DrawIndexed,
    R_DrawIndexedIndirect,
    R_EndQuery,
    R_EndRendering,
    R_ExecuteCommands,
    R_FillBuffer,
    R_PipelineBarrier2,
    R_PushConstants,
    R_ResetQueryPool,
    R_ResolveImage,
    R_SetBlendConstants,
    R_SetCullMode,
    R_SetDepthBias,
    R_SetDepthBiasEnable,
    R_SetDepthCompareOp,
    R_SetDepthTestEnable,
    R_SetDepthWriteEnable,
    R_SetFrontFace,
    R_SetPrimitiveRestartEnable,
    R_SetPrimitiveTopology,
    R_SetRasterizerDiscardEnable,
    R_SetScissorWithCount,
    R_SetStencilCompareMask,
    R_SetStencilOp,
    R_SetStencilReference,
    R_SetStencilTestEnable,
    R_SetStencilWriteMask,
    R_SetViewportWithCount,
    R_WriteTimestamp,
    R_WriteTimestamp2,
    R_PushTpl,
    R_Push,
    R_VertexInput,
    R_Bool,
    R_PolygonMode,
    R_BlendEnable,
    R_BlendEquation,
    R_WriteMask,
    R_EndCb,
    R_PassMark,
    R_BeginCb,
    R_Submit,
};
static_assert(R_WriteTimestamp2 == 47 && R_Submit == 59);

// Argument records: pointers point at the copies behind the record, null for an absent or empty
// array.
struct A_BeginQuery { VkQueryPool p; uint32_t q; VkQueryControlFlags f; };
struct A_BindDescriptorSets {
    VkPipelineBindPoint bp;
    VkPipelineLayout l;
    uint32_t first, n, nd;
    const VkDescriptorSet* s;
    const uint32_t* d;
};
struct A_BindIndexBuffer { VkBuffer b; VkDeviceSize o; VkIndexType t; };
struct A_BindPipeline { VkPipelineBindPoint bp; VkPipeline p; };
struct A_BindVertexBuffers2 {
    uint32_t first, n;
    const VkBuffer* b;
    const VkDeviceSize* o;
    const VkDeviceSize* sz;
    const VkDeviceSize* st;
};
struct A_Img {
    VkImage s;
    VkImageLayout sl;
    VkImage d;
    VkImageLayout dl;
    uint32_t n;
    const void* r;
    VkFilter f;
};
struct A_ClearAttachments { uint32_t na, nr; const VkClearAttachment* a; const VkClearRect* r; };
struct A_ClearImage { VkImage i; VkImageLayout l; VkClearValue v; uint32_t n; const VkImageSubresourceRange* r; };
struct A_Xfer { uint64_t s, d; VkImageLayout l; uint32_t n; const void* r; };
struct A_Dispatch { uint32_t x, y, z; };
struct A_DispatchIndirect { VkBuffer b; VkDeviceSize o; };
struct A_Draw { uint32_t n, i, f, fi; };
struct A_DrawIndexed { uint32_t n, i, f; int32_t v; uint32_t fi; };
struct A_DrawIndexedIndirect { VkBuffer b; VkDeviceSize o; uint32_t n, s; };
struct A_EndQuery { VkQueryPool p; uint32_t q; };
struct A_EndRendering { int unused; };
struct A_ExecuteCommands { uint32_t n; const VkCommandBuffer* c; };
struct A_FillBuffer { VkBuffer b; VkDeviceSize o, n; uint32_t v; };
struct A_PushConstants { VkPipelineLayout l; VkShaderStageFlags st; uint32_t o, n; const void* v; };
struct A_ResetQueryPool { VkQueryPool p; uint32_t f, n; };
struct A_SetBlendConstants { float c[4]; };
struct A_SetDepthBias { float c, cl, s; };
struct A_SetStencilOp { VkStencilFaceFlags f; VkStencilOp x, y, z; VkCompareOp d; };
struct A_Stencil { VkStencilFaceFlags f; uint32_t v; };  // compare mask, write mask, reference
template <class T>
struct A_One { T v; };
struct A_SetViewportWithCount { uint32_t n; const VkViewport* v; };
struct A_SetScissorWithCount { uint32_t n; const VkRect2D* r; };
struct A_WriteTimestamp { VkPipelineStageFlagBits s; VkQueryPool p; uint32_t q; };
struct A_WriteTimestamp2 { VkPipelineStageFlags2 s; VkQueryPool p; uint32_t q; };
struct A_PushTpl {
    PFN_vkCmdPushDescriptorSetWithTemplateKHR fn;
    VkDescriptorUpdateTemplate tpl;
    VkPipelineLayout l;
    uint32_t set;
    const void* data;
};
struct A_Push {
    PFN_vkCmdPushDescriptorSetKHR fn;
    VkPipelineBindPoint bp;
    VkPipelineLayout l;
    uint32_t set, n;
    const VkWriteDescriptorSet* w;
};
struct A_VertexInput {
    PFN_vkCmdSetVertexInputEXT fn;
    uint32_t nb, na;
    const VkVertexInputBindingDescription2EXT* b;
    const VkVertexInputAttributeDescription2EXT* v;
};
struct A_Bool { PFN_vkCmdSetDepthClampEnableEXT fn; VkBool32 v; };
struct A_PolygonMode { PFN_vkCmdSetPolygonModeEXT fn; VkPolygonMode m; };
struct A_Targets { PFN_vkVoidFunction fn; uint32_t first, n; const void* v; };
struct A_PassMark { uint32_t id; int end; };
struct A_EndCb { int kind; uint64_t n; };
struct A_BeginCb { VkCommandBuffer cb; int begin, crumb; uint64_t n; };
struct A_Submit { uint32_t ncb, nsig; VkCommandBufferSubmitInfo cbi[2]; VkSemaphoreSubmitInfo sig; };

// The ring state: the three shared words each on a line of its own, the producer's words together.
struct Q {
    alignas(64) uint64_t head;
    alignas(64) uint64_t tail;
    alignas(64) int32_t sleeping;
    alignas(64) uint64_t put_h;
    uint64_t pub_h;
    uint64_t tail_seen;
    uint64_t pub_words;
};
Q q = {0, 0, 0, 0, 0, 0, 64};
alignas(64) uint64_t g_ring[RING];

struct alignas(64) Ctr {
    uint64_t v;
};
struct Stats {
    Ctr packets, words, drains, fallbacks, drain_ns, full_waits, parts, parts_on, submits;
    Ctr spin_ns, spin_hits, sleeps, work_ns;
};
Stats st;

// One writer a counter; readers may see a value a little old.
inline void add(Ctr* c, uint64_t v) {
    __atomic_store_n(&c->v, __atomic_load_n(&c->v, __ATOMIC_RELAXED) + v, __ATOMIC_RELAXED);
}
inline uint64_t take(Ctr* c) { return __atomic_exchange_n(&c->v, 0, __ATOMIC_RELAXED); }
inline uint64_t peek(const Ctr* c) { return __atomic_load_n(&c->v, __ATOMIC_RELAXED); }

struct Rec {
    PlatEvent wake_ev;
    int mode = -1;      // -1 undecided, 0 off, 1 on, 2 on in A/B mode
    int end_mode = -1;  // -1 undecided, else KEZ_REC_END
    int thread_on;      // the recorder thread runs
    VkCommandBuffer rec_cb;
    int rec_live;
    VkCommandBuffer r_cb;  // the recorder thread's
    int sub_pending;
    VkResult r_sub_res;
    uint64_t part_h0, part_fence;
    int rec_prio;
    int rec_chk;
    uint64_t rec_delay_ns;
    int end_logged;
    int hazards;
    uint64_t stats_at;
};
Rec R;

template <class T>
inline T ld(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class T>
inline void sto(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// ---- the entry points ----

RecVk g_vk;
int g_vk_ready;
PlatMutex g_vk_lock;

void vk_fill() {
    plat_mutex_lock(&g_vk_lock);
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

inline const RecVk& V() {
    if (!__atomic_load_n(&g_vk_ready, __ATOMIC_ACQUIRE)) vk_fill();
    return g_vk;
}

// ---- the producer ----

inline bool live(VkCommandBuffer cb) { return ld(&R.rec_live) && ld(&R.rec_cb) == cb; }

inline void wake_if_sleeping() {
    if (__atomic_load_n(&q.sleeping, __ATOMIC_RELAXED)) plat_event_set(&R.wake_ev);
}

inline void publish() {
    q.pub_h = q.put_h;
    __atomic_store_n(&q.head, q.put_h, __ATOMIC_RELEASE);
    wake_if_sleeping();
}

// Publishing where a lost wake-up would hang the producer: the exchange is a full fence (a locked
// instruction) between the head store and the look at sleeping, against the consumer's exchange of
// sleeping before its look at head.
inline void publish_fenced() {
    q.pub_h = q.put_h;
    __atomic_exchange_n(&q.head, q.put_h, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&q.sleeping, __ATOMIC_SEQ_CST)) plat_event_set(&R.wake_ev);
}

// After a wrapper's packet: the interval rule.
inline void published() {
    if (q.put_h - q.pub_h >= q.pub_words) publish();
}

inline uint64_t tail_now() { return __atomic_load_n(&q.tail, __ATOMIC_ACQUIRE); }

// Waits until m words past put_h are free.
void room(uint64_t m) {
    if (q.put_h + m - q.tail_seen <= RING) return;
    q.tail_seen = tail_now();
    if (q.put_h + m - q.tail_seen <= RING) return;
    add(&st.full_waits, 1);
    publish_fenced();
    while (q.put_h + m - (q.tail_seen = tail_now()) > RING) plat_pause();
}

void* put(uint32_t kind, uint64_t bytes) {
    if (bytes + 7 >= MAX_PAYLOAD) rt_fatal("vk_rec: a packet of %llu bytes", (ull)bytes);
    const uint64_t n = (bytes + 7) / 8 + 1;
    uint64_t slot = q.put_h & MASK;
    if (slot + n > RING) {
        const uint64_t pad = RING - slot;
        room(pad);
        g_ring[slot] = pad << 32 | R_PAD;
        q.put_h += pad;
        slot = 0;
    }
    room(n);
    g_ring[slot] = n << 32 | kind;
    if (ld(&R.rec_chk)) memset(&g_ring[slot + 1], 0, (n - 1) * 8);
    q.put_h += n;
    add(&st.packets, 1);
    add(&st.words, n);
    return &g_ring[slot + 1];
}

inline uint64_t r8(uint64_t b) { return (b + 7) & ~7ull; }

// Room of an array copy: n elements when given, rounded up to whole words.
template <class T>
inline uint64_t room_of(const T* p, uint64_t n) {
    return p && n ? r8(n * sizeof(T)) : 0;
}
inline uint64_t room_bytes(const void* p, uint64_t n) { return p && n ? r8(n) : 0; }

// Where the copies behind a record go.
struct Tail {
    uint8_t* at;
    template <class T>
    const T* copy(const T* p, uint64_t n) {
        if (!p || !n) return nullptr;
        memcpy(at, p, n * sizeof(T));
        T* r = (T*)at;
        at += r8(n * sizeof(T));
        return r;
    }
    const void* bytes(const void* p, uint64_t n) {
        if (!p || !n) return nullptr;
        memcpy(at, p, n);
        const void* r = at;
        at += r8(n);
        return r;
    }
};

// A packet of kind with the record A and extra bytes of copies behind it.
template <class A>
inline A* packet(uint32_t kind, uint64_t extra = 0, Tail* t = nullptr) {
    uint8_t* p = (uint8_t*)put(kind, r8(sizeof(A)) + extra);
    if (t) t->at = p + r8(sizeof(A));
    return (A*)p;
}

// A command with an extension chain somewhere: the ring is emptied and the command made here.
inline void fallback() {
    rec_drain();
    add(&st.fallbacks, 1);
}

// ---- the consumer ----

void exec_cb(VkCommandBuffer cb, uint32_t kind, const void* a) {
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
            if (r->kind) vk_crumb(cb, r->kind, r->n);
            v.vkEndCommandBuffer(cb);
            break;
        }
        case R_PassMark: {
            const A_PassMark* r = (const A_PassMark*)a;
            vk_pass_mark_cmd(cb, r->id, r->end);
            break;
        }
        default: rt_fatal("vk_rec: unknown packet %u", kind);
    }
}

void begin_one_time(VkCommandBuffer cb) {
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    V().vkBeginCommandBuffer(cb, &bi);
}

VkResult queue_submit(const VkSubmitInfo2* si) {
    VkCtx* c = vk_ctx();
    vk_queue_lock();
    const VkResult r = V().vkQueueSubmit2(c ? c->gfx_queue : VK_NULL_HANDLE, 1, si, VK_NULL_HANDLE);
    vk_queue_unlock();
    return r;
}

// Executes the packets from t up to h; returns h.
uint64_t batch(uint64_t t, uint64_t h) {
    int k = 0;
    while (t < h) {
        const uint64_t* p = &g_ring[t & MASK];
        const uint64_t hdr = *p;
        const uint32_t kind = (uint32_t)(hdr & 0xffff);
        const uint64_t len = hdr >> 32;
        if (!len) rt_fatal("vk_rec: unknown packet %u", kind);
        switch (kind) {
            case R_PAD: break;
            case R_BeginCb: {
                const A_BeginCb* r = (const A_BeginCb*)(p + 1);
                R.r_cb = r->cb;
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
                R.r_sub_res = queue_submit(&si);
                break;
            }
            default: exec_cb(R.r_cb, kind, p + 1);
        }
        t += len;
        if (++k % TAIL_EVERY == 0) __atomic_store_n(&q.tail, t, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&q.tail, t, __ATOMIC_RELEASE);
    return t;
}

int64_t number(const char* name, int64_t def) {
    const char* v = cfg_get(name);
    return v && *v ? strtoll(v, nullptr, 0) : def;
}

void rec_main(void*) {
    plat_thread_priority(R.rec_prio);
    const int64_t spin = number("KEZ_REC_SPIN", 4096);
    uint64_t t = 0;
    for (;;) {
        uint64_t h = __atomic_load_n(&q.head, __ATOMIC_ACQUIRE);
        if (h == t) {
            if (spin > 0) {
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
                __atomic_exchange_n(&q.sleeping, 1, __ATOMIC_SEQ_CST);
                if (__atomic_load_n(&q.head, __ATOMIC_SEQ_CST) == t) {
                    plat_event_wait_ns(&R.wake_ev, SLEEP_NS);
                    add(&st.sleeps, 1);
                }
                __atomic_store_n(&q.sleeping, 0, __ATOMIC_RELAXED);
                continue;
            }
        }
        const uint64_t w0 = plat_now_ns();
        if (R.rec_delay_ns) plat_sleep_ns(R.rec_delay_ns);
        t = batch(t, h);
        add(&st.work_ns, plat_now_ns() - w0);
    }
}

// The first rec_begin of the process.
void decide() {
    const char* set = cfg_get("KEZ_VK_RECORDER");
    const int amd = vk_caps.amd;
    int mode = rt_knob("VK_RECORDER", amd ? "0" : "1");
    if (!mode && amd && !(set && *set))
        rt_log("vk_rec: no recorder thread on AMD GPUs (KEZ_VK_RECORDER=1 turns it on)");
    if (mode) {
        plat_event_init(&R.wake_ev, 0, 0);
        R.rec_prio = plat_thread_priority_get();
        const int chk = rt_knob("REC_CHECK", "0");
        sto(&R.rec_chk, chk);
        const int64_t delay_us = number("KEZ_REC_DELAY_US", 0);
        R.rec_delay_ns = delay_us > 0 ? (uint64_t)delay_us * 1000 : 0;
        if (chk) {
            q.pub_words = 0;
        } else {
            const int64_t pub = number("KEZ_REC_PUB", 64);
            q.pub_words = pub < 0 || pub > 262144 ? 262144 : (uint64_t)pub;
        }
        if (!plat_thread_spawn(rec_main, nullptr, "vk recorder", 0)) {
            rt_log("vk_rec: no recorder thread: the replay makes its Vulkan calls itself");
            mode = 0;
        } else {
            __atomic_store_n(&R.thread_on, 1, __ATOMIC_RELEASE);
            rt_log("vk_rec: the replay's Vulkan commands are made by a recorder thread%s",
                   mode == 2 ? " in the B blocks (KEZ_AB)" : "");
            if (chk) rt_log("vk_rec: KEZ_REC_CHECK: deferred and destroyed objects are searched in the ring");
            if (q.pub_words != 64) rt_log("vk_rec: KEZ_REC_PUB: head published every %llu words", (ull)q.pub_words);
            if (R.rec_delay_ns)
                rt_log("vk_rec: KEZ_REC_DELAY_US: the recorder waits %llu us before each batch",
                       (ull)(R.rec_delay_ns / 1000));
        }
    }
    __atomic_store_n(&R.mode, mode, __ATOMIC_RELEASE);
}

// Scans the live part's packets for a handle; diagnostic only, it reads words the producer may be
// writing.
__attribute__((no_sanitize("thread"))) void check_scan(int kind, uint64_t handle, int destroy, uint64_t stamp,
                                                       uint64_t gpu) {
    const uint64_t h0 = ld(&R.part_h0), fence = ld(&R.part_fence);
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
                const bool hazard = destroy || stamp < fence;
                if (hazard && __atomic_fetch_add(&R.hazards, 1, __ATOMIC_RELAXED) < MAX_HAZARD_LINES) {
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

// ---- the wrappers ----

void rc_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t qy, VkQueryControlFlags f) {
    if (!live(cb)) return V().vkCmdBeginQuery(cb, p, qy, f);
    A_BeginQuery* a = packet<A_BeginQuery>(R_BeginQuery);
    *a = {p, qy, f};
    published();
}

void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info) {
    if (!live(cb)) return V().vkCmdBeginRendering(cb, info);
    bool chain = info->pNext || (info->pDepthAttachment && info->pDepthAttachment->pNext) ||
                 (info->pStencilAttachment && info->pStencilAttachment->pNext);
    for (uint32_t i = 0; !chain && info->pColorAttachments && i < info->colorAttachmentCount; i++)
        chain = info->pColorAttachments[i].pNext != nullptr;
    if (chain) {
        fallback();
        return V().vkCmdBeginRendering(cb, info);
    }
    Tail t;
    VkRenderingInfo* a = packet<VkRenderingInfo>(
        R_BeginRendering,
        room_of(info->pColorAttachments, info->colorAttachmentCount) + 2 * r8(sizeof(VkRenderingAttachmentInfo)), &t);
    *a = *info;
    a->pColorAttachments = t.copy(info->pColorAttachments, info->colorAttachmentCount);
    uint8_t* ds = t.at;  // room for both, given or not
    a->pDepthAttachment = info->pDepthAttachment ? (const VkRenderingAttachmentInfo*)memcpy(
                                                       ds, info->pDepthAttachment, sizeof(VkRenderingAttachmentInfo))
                                                 : nullptr;
    ds += sizeof(VkRenderingAttachmentInfo);
    a->pStencilAttachment = info->pStencilAttachment ? (const VkRenderingAttachmentInfo*)memcpy(
                                                           ds, info->pStencilAttachment,
                                                           sizeof(VkRenderingAttachmentInfo))
                                                     : nullptr;
    published();
}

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

template <class T>
void one(uint32_t kind, T v) {
    packet<A_One<T>>(kind)->v = v;
    published();
}

void targets(uint32_t kind, PFN_vkVoidFunction fn, uint32_t first, uint32_t n, const void* v, uint64_t size) {
    Tail t;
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
    VkClearValue cv{};
    cv.color = *v;
    clear_op(R_ClearColorImage, i, l, cv, n, r);
}

void rc_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearDepthStencilValue* v,
                                    uint32_t n, const VkImageSubresourceRange* r) {
    if (!live(cb)) return V().vkCmdClearDepthStencilImage(cb, i, l, v, n, r);
    VkClearValue cv{};
    cv.depthStencil = *v;
    clear_op(R_ClearDepthStencilImage, i, l, cv, n, r);
}

void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r) {
    if (!live(cb)) return V().vkCmdCopyBuffer(cb, s, d, n, r);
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
    packet<A_EndRendering>(R_EndRendering)->unused = 0;
    published();
}

void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t v) {
    if (!live(cb)) return V().vkCmdFillBuffer(cb, b, o, n, v);
    *packet<A_FillBuffer>(R_FillBuffer) = {b, o, n, v};
    published();
}

void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dep) {
    if (!live(cb)) return V().vkCmdPipelineBarrier2(cb, dep);
    bool chain = dep->pNext != nullptr;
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
    VkDependencyInfo* a =
        packet<VkDependencyInfo>(R_PipelineBarrier2,
                                 room_of(dep->pMemoryBarriers, dep->memoryBarrierCount) +
                                     room_of(dep->pBufferMemoryBarriers, dep->bufferMemoryBarrierCount) +
                                     room_of(dep->pImageMemoryBarriers, dep->imageMemoryBarrierCount),
                                 &t);
    *a = *dep;
    a->pMemoryBarriers = t.copy(dep->pMemoryBarriers, dep->memoryBarrierCount);
    a->pBufferMemoryBarriers = t.copy(dep->pBufferMemoryBarriers, dep->bufferMemoryBarrierCount);
    a->pImageMemoryBarriers = t.copy(dep->pImageMemoryBarriers, dep->imageMemoryBarrierCount);
    published();
}

void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags s, uint32_t o, uint32_t n,
                           const void* v) {
    if (!live(cb)) return V().vkCmdPushConstants(cb, l, s, o, n, v);
    Tail t;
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

void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t qy) {
    if (!live(cb)) return V().vkCmdWriteTimestamp2(cb, s, p, qy);
    *packet<A_WriteTimestamp2>(R_WriteTimestamp2) = {s, p, qy};
    published();
}

void rec_push(PFN_vkCmdPushDescriptorSetKHR fn, VkCommandBuffer cb, VkPipelineBindPoint bind_point,
              VkPipelineLayout layout, uint32_t set, uint32_t n, const VkWriteDescriptorSet* writes) {
    if (!live(cb)) return fn(cb, bind_point, layout, set, n, writes);
    const uint32_t nw = writes ? n : 0;
    uint64_t extra = room_of(writes, nw);
    for (uint32_t i = 0; i < nw; i++) {
        const VkWriteDescriptorSet& w = writes[i];
        if (w.pNext) {
            fallback();
            return fn(cb, bind_point, layout, set, n, writes);
        }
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
    VkWriteDescriptorSet* cw = (VkWriteDescriptorSet*)t.copy(writes, nw);
    a->w = cw;
    for (uint32_t i = 0; i < nw; i++) {
        cw[i].pBufferInfo = t.copy(writes[i].pBufferInfo, writes[i].descriptorCount);
        cw[i].pImageInfo = t.copy(writes[i].pImageInfo, writes[i].descriptorCount);
        cw[i].pTexelBufferView = t.copy(writes[i].pTexelBufferView, writes[i].descriptorCount);
    }
    published();
}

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

void rec_pass_mark(VkCommandBuffer cb, uint32_t id, int end) {
    if (!live(cb)) return vk_pass_mark_cmd(cb, id, end);
    *packet<A_PassMark>(R_PassMark) = {id, end};
    published();
}

// ---- parts, drains and submissions ----

void rec_drain() {
    if (!__atomic_load_n(&R.thread_on, __ATOMIC_ACQUIRE) || tail_now() == q.put_h) return;
    const uint64_t t0 = plat_now_ns();
    publish_fenced();
    for (int i = 0; tail_now() != q.put_h;) {
        if (i < DRAIN_SPINS) {
            plat_pause();
            i++;
        } else {
            plat_yield();
        }
    }
    add(&st.drains, 1);
    add(&st.drain_ns, plat_now_ns() - t0);
}

int rec_owns(VkCommandBuffer cb) { return live(cb) ? 1 : 0; }

void rec_end() {
    if (!ld(&R.rec_live)) return;
    rec_drain();
    sto(&R.rec_live, 0);
}

void rec_begin(VkCommandBuffer cb, uint64_t fence, int crumb, uint64_t n) {
    if (__atomic_load_n(&R.mode, __ATOMIC_ACQUIRE) < 0) decide();
    add(&st.parts, 1);
    int on = R.mode;
    if (on == 2) on = rt_ab();
    if (on && R.end_mode < 0) R.end_mode = rt_knob("REC_END", "1");
    int begin = 1;
    if (!on || !R.end_mode) {
        rec_drain();
        begin_one_time(cb);
        if (crumb) vk_crumb(cb, crumb, n);
        if (!on) return;
        begin = 0;
    }
    add(&st.parts_on, 1);
    sto(&R.part_h0, q.put_h);
    sto(&R.part_fence, fence);
    A_BeginCb* a = packet<A_BeginCb>(R_BeginCb);
    *a = {cb, begin, crumb, n};
    publish();
    sto(&R.rec_cb, cb);
    sto(&R.rec_live, 1);
}

int rec_end_cb(VkCommandBuffer cb, int crumb, uint64_t n) {
    if (R.end_mode < 0) R.end_mode = rt_knob("REC_END", "1");
    const bool mine = ld(&R.rec_live) && ld(&R.rec_cb) == cb;
    if (mine && !R.end_logged) {
        R.end_logged = 1;
        rt_log("vk_rec: a part the recorder records is begun, ended and submitted by %s (KEZ_REC_END=%d)",
               R.end_mode ? "the recorder" : "the submitting thread", R.end_mode);
    }
    if (mine && R.end_mode) {
        *packet<A_EndCb>(R_EndCb) = {crumb, n};
        publish();
        sto(&R.rec_live, 0);
        R.sub_pending = 1;
        return 1;
    }
    if (ld(&R.rec_live)) {
        rec_drain();
        sto(&R.rec_live, 0);
    }
    if (crumb) vk_crumb(cb, crumb, n);
    return 0;
}

VkResult rec_submit(const VkSubmitInfo2* info) {
    if (!R.sub_pending) return queue_submit(info);
    R.sub_pending = 0;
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
    rec_drain();
    add(&st.submits, 1);
    return R.r_sub_res;
}

void rec_stats_log() {
    if (!(rt_trace & RT_TRACE_PERF) || !peek(&st.parts)) return;
    rt_log("vk_rec: %llu of %llu parts recorded by the recorder: %llu packets (%.1f MiB), %llu drains (%llu for a "
           "call without a packet) waited %.2f ms in all, ring full %llu times, %llu submissions made by the recorder",
           (ull)peek(&st.parts_on), (ull)peek(&st.parts), (ull)peek(&st.packets),
           (double)peek(&st.words) * 8 / (1 << 20), (ull)peek(&st.drains), (ull)peek(&st.fallbacks),
           (double)peek(&st.drain_ns) / 1e6, (ull)peek(&st.full_waits), (ull)peek(&st.submits));
    const uint64_t now = plat_now_ns();
    if (R.stats_at && now > R.stats_at) {
        const double span = (double)(now - R.stats_at);
        rt_log("vk_rec: over %.2f s the recorder spun %.1f%% of a core (%llu spins found work), slept %llu times, "
               "recorded %.1f%%",
               span / 1e9, (double)peek(&st.spin_ns) * 100 / span, (ull)peek(&st.spin_hits), (ull)peek(&st.sleeps),
               (double)peek(&st.work_ns) * 100 / span);
    }
    R.stats_at = now;
    Ctr* all[] = {&st.packets, &st.words,    &st.drains,  &st.fallbacks, &st.drain_ns, &st.full_waits, &st.parts,
                  &st.parts_on, &st.submits, &st.spin_ns, &st.spin_hits, &st.sleeps,  &st.work_ns};
    for (Ctr* c : all) take(c);
}

void rec_check_handle(int kind, uint64_t handle, int destroy, uint64_t tl, uint64_t gpu) {
    if (!ld(&R.rec_chk) || kind < 0 || kind > 2 || !handle || !ld(&R.rec_live)) return;
    check_scan(kind, handle, destroy, tl, gpu);
}

// ---- the table and what tests read ----

const RecVk* rec_vk() { return &V(); }

void rec_vk_use(const RecVk* fns) {
    plat_mutex_lock(&g_vk_lock);
    g_vk = *fns;
    __atomic_store_n(&g_vk_ready, 1, __ATOMIC_RELEASE);
    plat_mutex_unlock(&g_vk_lock);
}

void rec_stats_read(RecStats* out) {
    *out = {peek(&st.packets), peek(&st.words),    peek(&st.drains),    peek(&st.fallbacks), peek(&st.drain_ns),
            peek(&st.full_waits), peek(&st.parts), peek(&st.parts_on),  peek(&st.submits),   peek(&st.spin_ns),
            peek(&st.spin_hits), peek(&st.sleeps), peek(&st.work_ns)};
}

const uint64_t* rec_ring() { return g_ring; }

uint64_t rec_put_pos() { return q.put_h; }

uint64_t rec_pub_pos() { return q.pub_h; }

uint64_t rec_pub_words() { return q.pub_words; }

int rec_mode() { return __atomic_load_n(&R.mode, __ATOMIC_ACQUIRE); }
