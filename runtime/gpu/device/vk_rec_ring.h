// The recorder's ring as its two sides see it: the packet kinds and their argument records, the
// ring state, and the producer's helpers that the command wrappers (vk_rec_cmds.cpp) inline and
// the ring's own code (vk_rec.cpp) shares. Internal to those two files.
// No lock: one producer, the thread that holds the submission lock, writes packets, put_h, pub_h
// and tail_seen; the "vk recorder" thread alone reads packets and writes tail, sleeping, r_cb and
// r_sub_res. head and tail are stored with release and loaded with acquire; publish_fenced and
// the drain put a full fence between publishing and reading sleeping. The entry-point table is
// filled once under g_vk_lock and read without it once g_vk_ready is set.
#pragma once

#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "base/log.h"
#include "base/perf.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"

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

namespace vk_rec_ring {

typedef unsigned long long ull;

constexpr uint64_t RING = REC_RING_WORDS, MASK = RING - 1;
constexpr uint64_t MAX_PAYLOAD = 4ull << 20;  // bytes + 7 must stay below: at most 2^19 words
constexpr uint64_t SLEEP_NS = 2000000;
// A drain spins briefly (under a hypervisor a pause can cost a microsecond), then sleeps until
// the recorder's batch ends.
constexpr int DRAIN_SPINS = 256;
constexpr int TAIL_EVERY = 64;
constexpr uint64_t WAKE_WORDS = 4096;  // words waiting before a publication wakes a sleeping recorder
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
// sleeping is the number of the consumer's current sleep (never 0), 0 while it is awake, so that a
// publication wakes one sleep once.
struct Q {
    alignas(64) uint64_t head;
    alignas(64) uint64_t tail;
    alignas(64) int32_t sleeping;
    alignas(64) int32_t draining;  // the producer sleeps in a drain until the recorder catches up
    alignas(64) uint64_t put_h;
    uint64_t pub_h;
    uint64_t tail_seen;
    uint64_t pub_words;
    uint64_t packets, words;  // written since the last publication, counted into the statistics there
    int32_t slow;             // every packet takes put_slow: a part's begin is owed, or the check mode is on
    int32_t woken;            // the sleep the producer last woke
};
extern Q q;
extern uint64_t g_ring[RING];

struct alignas(64) Ctr {
    uint64_t v;
};
struct Stats {
    Ctr packets, words, drains, fallbacks, drain_ns, full_waits, parts, parts_on, submits;
    Ctr spin_ns, spin_hits, sleeps, work_ns, drain_sleeps, wakes;
};
extern Stats st;

// One writer a counter; readers may see a value a little old.
inline void add(Ctr* c, uint64_t v) { rt_add_one_writer(&c->v, v); }
inline uint64_t take(Ctr* c) { return rt_take_relaxed(&c->v); }
inline uint64_t peek(const Ctr* c) { return rt_load_relaxed(&c->v); }

struct Rec {
    PlatEvent wake_ev;
    PlatEvent drain_ev;  // set by the recorder after a batch while the producer drains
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
    // The live part's begin packet, written with its first packet (a part that records nothing
    // never reaches the recorder); the producer's alone.
    int begin_owed;
    VkCommandBuffer owed_cb;
    int owed_crumb;
    uint64_t owed_n;
};
extern Rec g_rec;

// ---- the entry points ----

extern RecVk g_vk;
extern int g_vk_ready;
extern PlatMutex g_vk_lock;

void vk_fill();

inline const RecVk& V() {
    if (!__atomic_load_n(&g_vk_ready, __ATOMIC_ACQUIRE)) vk_fill();
    return g_vk;
}

// ---- the producer ----

inline uint64_t tail_now() { return __atomic_load_n(&q.tail, __ATOMIC_ACQUIRE); }

inline bool live(VkCommandBuffer cb) {
    return rt_load_relaxed(&g_rec.rec_live) && rt_load_relaxed(&g_rec.rec_cb) == cb;
}

// A sleeping recorder is woken once a batch worth the wake-up waits for it: a wake-up is a system
// call on the replaying thread, and a recorder that keeps up with the replay would otherwise be
// woken every few packets. Whatever waits on the recorder (a drain, a submission, a full ring, a
// part's first packet) publishes fenced, which always wakes it; the sleep's bound covers the rest.
// The set event stays set until that sleep takes it, so one sleep is woken once: a recorder slow to
// get a processor would otherwise be signalled again at every publication until it ran.
inline void wake_if_sleeping() {
    const int32_t s = __atomic_load_n(&q.sleeping, __ATOMIC_RELAXED);
    if (s && s != q.woken && q.put_h - tail_now() >= WAKE_WORDS) {
        q.woken = s;
        plat_event_set(&g_rec.wake_ev);
        add(&st.wakes, 1);
    }
}

// The packets and words written since the last publication go into the statistics at once.
inline void count_published() {
    add(&st.packets, q.packets);
    add(&st.words, q.words);
    q.packets = q.words = 0;
}

inline void publish() {
    count_published();
    q.pub_h = q.put_h;
    __atomic_store_n(&q.head, q.put_h, __ATOMIC_RELEASE);
    wake_if_sleeping();
}

// Publishing where a lost wake-up would hang the producer: the exchange is a full fence (a locked
// instruction) between the head store and the look at sleeping, against the consumer's exchange of
// sleeping before its look at head. A sleep already woken is woken again here: the wait must not
// rest on an earlier wake-up having been taken as this one.
inline void publish_fenced() {
    count_published();
    q.pub_h = q.put_h;
    __atomic_exchange_n(&q.head, q.put_h, __ATOMIC_SEQ_CST);
    if (const int32_t s = __atomic_load_n(&q.sleeping, __ATOMIC_SEQ_CST)) {
        q.woken = s;
        plat_event_set(&g_rec.wake_ev);
        add(&st.wakes, 1);
    }
}

// After a wrapper's packet: the interval rule.
inline void published() {
    if (q.put_h - q.pub_h >= q.pub_words) publish();
}

// Waits until m words past put_h are free.
void room(uint64_t m);

// put's every other case: a part's begin owed, the check mode, a pad, a full ring, a payload too
// large.
void* put_slow(uint32_t kind, uint64_t bytes);

// Reserves a packet of kind with bytes of payload and returns the payload's address; does not
// publish. A fixed-size packet that fits before the ring's end and below the tail last seen is a
// header store and the write position's move.
inline void* put(uint32_t kind, uint64_t bytes) {
    const uint64_t n = (bytes + 7) / 8 + 1, slot = q.put_h & MASK;
    if (__builtin_expect(q.slow || bytes + 7 >= MAX_PAYLOAD || slot + n > RING || q.put_h + n - q.tail_seen > RING,
                         0))
        return put_slow(kind, bytes);
    g_ring[slot] = n << 32 | kind;
    q.put_h += n;
    q.packets++;
    q.words += n;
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

}  // namespace vk_rec_ring
