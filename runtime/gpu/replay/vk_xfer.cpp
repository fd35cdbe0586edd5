// Transfer, event and counter ops of the replay, and its occlusion queries. Every data movement is
// a GPU command of the submission; the CPU writes guest memory only from completion callbacks,
// once the submission's fence has passed: event words, counter records and the write-back of what
// the GPU wrote into shadowed pools. Nothing in the GPU-only window is ever read or written by the
// CPU. Counter writes still in flight are kept in a table that conditional rendering consults.
// Samples-passed counters are measured with one occlusion query per pass instance while counting
// is on; the queries closed between two counter ops form a segment, read when its fence passes.
#include "gpu/replay/vk_xfer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "gpu/device/vk_hooks.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_tex.h"
#include "base/rt.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_ub.h"
#include "gpu/tex/vk_formats.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_usnap.h"


namespace {

typedef unsigned long long ull;

// ---- warnings and counts ----

enum : int { XW_FORMAT, XW_REGION, XW_BUFFER, XW_OVERLAP, XW_COPY, XW_CLEAR, XW_QUERY, XW_EVENT, XW_COUNT };
// One slot per warning kind, not per message, so messages that share a key such as XW_BUFFER also
// share its warn-once state.
int g_seen[XW_COUNT];

void warn(int key, const char* fmt, ...) RT_PRINTF(2, 3);
void warn(int key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vk_warn_once_at(&g_seen[key], fmt, ap);
    va_end(ap);
}

// Repeated events are logged at their 1st, 100th and 10,000th occurrence.
bool milestone(int n) { return n == 1 || n == 100 || n == 10000; }

// Types 0 to 30 have their own count; everything from 31 up shares the last entry, which keeps the
// index in range for any type value.
int g_report_seen[32];
// Index 0 counts SetRenderEnable and index 1 the conditional form, matching the k passed to
// cond_note.
int g_cond_off[2], g_cond_on[2];
// -1 means the setting has not been read yet; cond_note reads it on first use.
int g_always = -1;

[[noreturn]] void oom() { rt_fatal("vk: out of memory"); }

// The memory comes back uninitialised, so the caller must fill the whole record before queueing
// it. Ownership passes to the completion callback, which frees it.
template <class T>
T* record() {
    T* r = (T*)malloc(sizeof(T));
    if (!r) oom();
    return r;
}

// ---- completion callbacks ----

struct EventWrite {
    volatile uint32_t* val;
    uint32_t mode;
    uint32_t value;
};
// signal_event copies the payload over this struct with memcpy, so the two must agree in field
// order as well as in size. The assert catches only a size change.
static_assert(sizeof(EventWrite) == sizeof(p_signal_event));

void event_cb(void* arg) {
    EventWrite* e = (EventWrite*)arg;
    // The game may update the word itself: adds are atomic.
    if (e->mode == 1)
        __atomic_fetch_add(e->val, e->value, __ATOMIC_ACQ_REL);
    else
        __atomic_store_n(e->val, e->value, __ATOMIC_RELEASE);
    // Reported after the store, so whoever reacts to the report finds the new word in memory.
    vk_guest_written((uint64_t)(uintptr_t)e->val, 4);
    free(e);
}

// Writes the whole record, value then timestamp. The time is taken when the callback runs, in
// units of 32 ns: 3200 ns becomes 100.
void write_counter(uint64_t addr, uint64_t value) {
    const NVNcounterData d{value, kern_now_ns() >> 5};
    memcpy((void*)(uintptr_t)addr, &d, sizeof d);
    vk_guest_written(addr, sizeof d);
}

// Used for counters that are not measured: the record gets value 0 and a current timestamp. The
// argument is a heap cell holding the guest address.
void counter_cb(void* arg) {
    uint64_t* a = (uint64_t*)arg;
    write_counter(*a, 0);
    free(a);
}

// Guest range of one GPU write, carried from note_gpu_write to guest_written_cb.
struct Range {
    uint64_t addr, size;
};

void guest_written_cb(void* arg) {
    Range* r = (Range*)arg;
    vk_gpu_written(r->addr, r->size);
    free(r);
}

// ---- pending counter writes ----

constexpr uint32_t PENDING_N = 65536, PENDING_PROBES = 256;

// One slot of an open-addressed table. An entry is not erased when its fence passes: it stays as a
// reusable slot with a nonzero addr, so probe runs that lead past it are not cut short.
struct Pending {
    uint64_t addr;  // 0: empty
    uint64_t fence;
    int unknown;  // the value written is only known once the fence passes
};
Pending g_pending[PENDING_N];
// Fence of the latest write that found no slot. Until it passes, a counter without an in-flight
// entry of its own must be taken as unknown, since the lost write may have been to it.
uint64_t g_pending_lost;

// Multiplicative hash of the address without its low three bits. The top 16 bits of the product
// give 0 to 65535, exactly the table's range, so the shift and PENDING_N must change together.
uint32_t pending_home(uint64_t addr) { return (uint32_t)(((addr >> 3) * 0x9e3779b97f4a7c15ull) >> 48); }

// Records the newest write to addr, replacing an older entry for the same address so that one
// entry per counter is enough. Fences are compared as growing numbers: one at or below the
// finished fence has passed.
void pending_add(uint64_t addr, uint64_t fence, int unknown) {
    const uint64_t done = vk_sync_fence_done();
    Pending* cand = nullptr;
    for (uint32_t i = 0, at = pending_home(addr); i < PENDING_PROBES; i++, at = (at + 1) % PENDING_N) {
        Pending* p = &g_pending[at];
        if (p->addr == addr) {
            cand = p;
            break;
        }
        // The first empty or finished slot is remembered but the search goes on, because an entry
        // for the same address may lie further along and must win. This test has to precede the
        // break below, or an empty slot would never be taken.
        if (!cand && (!p->addr || p->fence <= done)) cand = p;
        if (!p->addr) break;
    }
    // All 256 probed slots hold other counters still in flight. The write is remembered only by
    // its fence, which makes counter_word cautious rather than wrong.
    if (!cand) {
        g_pending_lost = fence;
        return;
    }
    *cand = Pending{addr, fence, unknown};
}

// 0 unreadable, 1 value known, 2 value unknown: the counter at addr once every recorded
// submission is done.
int counter_word(uint64_t addr, uint64_t* value) {
    // The table is consulted before memory, because guest memory still holds the old record while
    // a write is in flight.
    const uint64_t done = vk_sync_fence_done();
    *value = 0;
    for (uint32_t i = 0, at = pending_home(addr); i < PENDING_PROBES; i++, at = (at + 1) % PENDING_N) {
        const Pending* p = &g_pending[at];
        if (!p->addr) break;
        if (p->addr != addr) continue;
        // A pending write of known value is the zero record of counter_cb, so the 0 already stored
        // in *value is the answer. Once the fence has passed, memory holds the result and is read
        // below.
        if (p->fence > done) return p->unknown ? 2 : 1;
        break;
    }
    if (g_pending_lost > done) return 2;
    VkMemSpan sp;
    // GPU-only addresses are refused before anything touches them, as the CPU may not read that
    // window.
    if (nvn_gpu_only(addr) || !vk_mem_resolve(addr, 8, &sp)) return 0;
    memcpy(value, (const void*)(uintptr_t)addr, 8);
    vk_mem_count(sp.cls, VK_MUSE_CPU_READ, 8);
    return 1;
}

// ---- occlusion queries ----

constexpr uint32_t OQ_SLOTS = 4096, OQ_GROUP = 64;

int oq_state;  // 0 not tried, 1 ready, -1 unavailable
VkQueryPool oq_pool;
VkQueryControlFlags oq_flags;
int oq_inherit;
// A slot is busy from the begin of its query until oq_cb has read and reset it, so it cannot be
// begun again while a result is outstanding.
uint8_t oq_busy[OQ_SLOTS];  // cleared by the completion thread
uint32_t oq_next;
// Slot of the query now open, or -1. At most one is open at a time.
int oq_open = -1;
// Set when the open query was begun outside the pass. It decides which of the two pass-end hooks
// closes it.
int oq_outside;
// In order: draws are being counted; a report came since the last reset; counting stays on for
// good; the current segment has draws that no query covered.
int oq_counting, oq_reported, oq_keep, oq_lost;
uint32_t* oq_seg;
uint32_t oq_nseg, oq_capseg;
// Running total since the last reset. Reports add to it without clearing it, so a later report
// includes the samples of earlier ones.
uint64_t oq_count;  // the completion thread's
int oq_all_visible = -1;
int oq_unavailable_said;

// Queries closed between two counter ops, with what to do once they are read. An addr of 0 means
// the sum is added but no record is written; reset drops the sum and zeroes the total.
struct OqSegment {
    uint64_t addr;
    int reset;
    int lost;
    uint32_t n;
    uint32_t q[];
};

int oq_ready() {
    if (oq_state) return oq_state > 0;
    // Marked unavailable before trying, so each early return below leaves the failure in place and
    // setup is attempted once.
    oq_state = -1;
    VkCtx* c = vk_ctx();
    if (!c) return 0;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    // Slots are reset from the completion callback with vkResetQueryPool, which needs this
    // feature.
    if (!f12.hostQueryReset) {
        rt_log("vk: no hostQueryReset: samples-passed counters report 0");
        return 0;
    }
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_OCCLUSION;
    qi.queryCount = OQ_SLOTS;
    const VkResult r = vkCreateQueryPool(c->device, &qi, nullptr, &oq_pool);
    if (r != VK_SUCCESS) {
        rt_log("vk: occlusion query pool creation failed (%d): samples-passed counters report 0", (int)r);
        return 0;
    }
    // Queries in a new pool are in an undefined state and must be reset before their first begin.
    vkResetQueryPool(c->device, oq_pool, 0, OQ_SLOTS);
    // Without the precise flag Vulkan may return any nonzero number for passing samples, so the
    // count then only tells visible from hidden.
    oq_flags = f2.features.occlusionQueryPrecise ? VK_QUERY_CONTROL_PRECISE_BIT : 0;
    oq_inherit = f2.features.inheritedQueries != 0;
    oq_state = 1;
    return 1;
}

// Called for each draw, but returns at once while a query is open, so one query spans the draws of
// a pass.
void oq_begin(VkExec* ex) {
    if (!oq_counting || oq_open >= 0 || oq_outside) return;
    const uint32_t slot = oq_next % OQ_SLOTS;
    // Only the next slot in ring order is tested. The acquire pairs with the release in oq_cb, so
    // a slot seen free has already been read and reset.
    if (__atomic_load_n(&oq_busy[slot], __ATOMIC_ACQUIRE)) {
        warn(XW_QUERY, "occlusion query ring full: draws left uncounted");
        oq_lost = 1;
        return;
    }
    oq_busy[slot] = 1;
    // The counter may wrap: 4096 divides 2^32, so slot 4095 is still followed by slot 0.
    oq_next++;
    rc_vkCmdBeginQuery(ex->cb, oq_pool, slot, oq_flags);
    ex->recorded++;
    oq_open = (int)slot;
}

// Ends the open query, if there is one, and adds its slot to the current segment. The list doubles
// from 64 entries and keeps its storage between segments.
void oq_close(VkExec* ex) {
    if (oq_open < 0) return;
    rc_vkCmdEndQuery(ex->cb, oq_pool, (uint32_t)oq_open);
    ex->recorded++;
    if (oq_nseg == oq_capseg) {
        const uint32_t cap = oq_capseg ? oq_capseg * 2 : 64;
        uint32_t* s = (uint32_t*)realloc(oq_seg, cap * sizeof *s);
        if (!s) oom();
        oq_seg = s, oq_capseg = cap;
    }
    oq_seg[oq_nseg++] = (uint32_t)oq_open;
    oq_open = -1;
}

// Reads a finished segment and folds it into the running total. Results are therefore only right
// if segments complete in the order they were queued: a reset handled before an earlier report
// would lose that report's samples.
void oq_cb(void* arg) {
    OqSegment* s = (OqSegment*)arg;
    VkCtx* c = vk_ctx();
    uint64_t sum = 0;
    for (uint32_t i = 0; i < s->n;) {
        // Consecutive slots are read in one call, up to the 64 rows of res. Slots 4094, 4095, 0, 1
        // become two reads, as a run cannot cross the end of the pool.
        uint32_t n = 1;
        while (i + n < s->n && n < OQ_GROUP && s->q[i + n] == s->q[i] + n) n++;
        uint64_t res[OQ_GROUP][2] = {};
        // Each row is 16 bytes: the sample count, then a nonzero word if the result is available.
        // VK_NOT_READY is accepted below because that word tells which rows are missing.
        const VkResult r = vkGetQueryPoolResults(c->device, oq_pool, s->q[i], n, sizeof res, res, 16,
                                                 VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
        if (r != VK_SUCCESS && r != VK_NOT_READY) {
            vk_device_fault_report(r);
            rt_fatal("vk: occlusion query results failed (%d)", (int)r);
        }
        // The reset must come before the busy flags are cleared, or the replay could begin a query
        // in a slot that is not reset yet.
        vkResetQueryPool(c->device, oq_pool, s->q[i], n);
        for (uint32_t j = 0; j < n; j++) {
            uint64_t v = res[j][0];
            // A missing result counts as one sample, so an object is drawn needlessly rather than
            // hidden by mistake.
            if (!res[j][1]) {
                v = 1;
                if (!__atomic_exchange_n(&oq_unavailable_said, 1, __ATOMIC_RELAXED))
                    rt_log("vk: occlusion query slot %u not available after its fence, counted as visible (logged once)",
                           s->q[i + j]);
            }
            __atomic_store_n(&oq_busy[s->q[i + j]], (uint8_t)0, __ATOMIC_RELEASE);
            sum += v;
        }
        i += n;
    }
    // The queries still had to be read and their slots freed, but what was drawn before the reset
    // does not count, nor does its lost flag.
    if (s->reset) {
        oq_count = 0;
    } else {
        oq_count += sum;
        // Uncounted draws matter only when the total is zero, where they could make something look
        // hidden; a nonzero total already says visible.
        if (!oq_count && s->lost) oq_count = 1;
        if (oq_all_visible < 0) oq_all_visible = cfg_bool("KEZ_OQ_ALL_VISIBLE");
        // With the setting on, the written value is raised to at least 1000000: 37 becomes
        // 1000000, while 2500000 stays. The running total itself is not changed.
        if (s->addr) write_counter(s->addr, oq_all_visible && oq_count <= 1000000 ? 1000000 : oq_count);
    }
    free(s);
}

// Closes the open query first, so draws recorded up to this op belong to this segment and later
// ones to the next. The slot list is copied because the callback runs later, while oq_seg is
// already being refilled.
void oq_segment(VkExec* ex, uint64_t addr, int reset) {
    oq_close(ex);
    OqSegment* s = (OqSegment*)malloc(sizeof(OqSegment) + (size_t)oq_nseg * sizeof(uint32_t));
    if (!s) oom();
    s->addr = addr;
    s->reset = reset;
    s->lost = oq_lost;
    s->n = oq_nseg;
    if (oq_nseg) memcpy(s->q, oq_seg, (size_t)oq_nseg * sizeof(uint32_t));
    oq_nseg = 0;
    oq_lost = 0;
    vk_completion_add(ex->fence, oq_cb, s);
}

// A samples-passed report: the second one without a reset keeps counting for good, from this
// report on (the first report had stopped it).
void oq_report_rule() {
    // Reset, report, report: the first report sets oq_reported and stops counting, the second
    // finds it set and turns counting on permanently. The draws between the two are not measured.
    // A reset clears oq_reported but not oq_keep.
    if (oq_reported && !oq_keep) {
        oq_keep = 1;
        vk_draw_hooks_raise(VK_HOOK_OQ);
        oq_counting = 1;
        rt_log("vk: samples passed reported twice without a reset: counting every draw from now on");
    }
    oq_reported = 1;
    if (!oq_keep) {
        oq_counting = 0;
        vk_draw_hooks_lower(VK_HOOK_OQ);
    }
}

// ---- events, counters and rendering switches ----

void signal_event(VkExec* ex, const p_signal_event* p) {
    // A null event, or one whose initialisation failed, has no word to write.
    if (!p->val) {
        warn(XW_EVENT, "event signal without an event word: skipped");
        return;
    }
    EventWrite* e = record<EventWrite>();
    memcpy(e, p, sizeof *e);
    vk_completion_add(ex->fence, event_cb, e);
}

// Type 1 is samples-passed and is measured when queries are available; the others get a record
// with value 0. The record is written by the CPU after the fence, so an address in the GPU-only
// window gets none.
void report_counter(VkExec* ex, const p_report_counter* p) {
    const uint32_t k = p->type < 31 ? (uint32_t)p->type : 31;
    const int n = __atomic_add_fetch(&g_report_seen[k], 1, __ATOMIC_RELAXED);
    if (milestone(n)) rt_log("vk: counter type %u reported %d times", k, n);
    const bool gpu_only = nvn_gpu_only(p->addr);
    int samples = 0;
    if (p->type == 1) {
        samples = oq_ready();
        if (gpu_only) {
            if (!samples) return;
            // No record can be written here, but the segment is still cut so that its samples
            // enter the running total and later reports include them.
            oq_segment(ex, 0, 0);
            oq_report_rule();
            return;
        }
    } else if (gpu_only) {
        return;
    }
    VkMemSpan sp;
    if (!vk_mem_resolve(p->addr, sizeof(NVNcounterData), &sp))
        rt_fatal("vk: counter report at %#llx is in no memory pool", (ull)p->addr);
    vk_mem_count(sp.cls, VK_MUSE_GPU_WRITE, sizeof(NVNcounterData));
    if (samples) {
        oq_segment(ex, p->addr, 0);
        oq_report_rule();
    } else {
        uint64_t* a = record<uint64_t>();
        *a = p->addr;
        vk_completion_add(ex->fence, counter_cb, a);
    }
    // A measured count is unknown until its queries are read, whereas the fallback record is known
    // now to be 0. The entry lets cond_enabled decide without waiting for the fence.
    pending_add(p->addr, ex->fence, samples);
}

void reset_counter(VkExec* ex, const p_reset_counter* p) {
    // Other counter types always report 0.
    if (p->type != 1 || !oq_ready()) return;
    // The total is zeroed in the callback rather than here, because earlier reports may still be
    // waiting for their fences and need the old total.
    oq_segment(ex, 0, 1);
    vk_draw_hooks_raise(VK_HOOK_OQ);
    oq_counting = 1;
    oq_reported = 0;
}

void cond_note(VkExec* ex, const char* what, int k) {
    if (g_always < 0) g_always = cfg_bool("KEZ_RENDER_ALWAYS");
    // Taken before the override below, so the log shows what the game asked for even when
    // KEZ_RENDER_ALWAYS keeps rendering on.
    const bool off = ex->render_disabled != 0;
    const int n = __atomic_add_fetch(off ? &g_cond_off[k] : &g_cond_on[k], 1, __ATOMIC_RELAXED);
    if (milestone(n)) rt_log("vk: %s turned rendering %s %d times", what, off ? "off" : "on", n);
    if (g_always) ex->render_disabled = 0;
}

void render_enable(VkExec* ex, const p_flag* p) {
    ex->render_disabled = p->value == 0;
    cond_note(ex, "SetRenderEnable", 0);
}

// Compares the values of two adjacent 16-byte records, ignoring their timestamps. Mode 0 renders
// when they are equal, other modes when they differ: 37 against 0 renders only in the latter. Each
// doubtful case renders, since a needless draw does less harm than a missing one.
int cond_enabled(const p_render_cond* c) {
    uint64_t x, y;
    const int rx = counter_word(c->addr, &x), ry = counter_word(c->addr + 16, &y);
    if (!rx || !ry) {
        warn(XW_BUFFER, "conditional render counters at %#llx are not readable: rendering", (ull)c->addr);
        return 1;
    }
    // A value still being computed renders.
    if (rx == 2 || ry == 2) return 1;
    return c->mode == 0 ? x == y : x != y;
}

// Evaluated once, when the op is replayed, from what the pending table and guest memory say at
// that moment.
void render_cond(VkExec* ex, const p_render_cond* p) {
    ex->render_cond = *p;
    ex->has_render_cond = 1;
    ex->render_disabled = !cond_enabled(p);
    cond_note(ex, "SetRenderEnableConditional", 1);
}

// ---- buffers ----

void note_gpu_write(VkExec* ex, uint64_t addr, uint64_t size) {
    // These two come before the GPU-only return because data derived from the old contents goes
    // stale wherever the range lies. Only the write-back to guest memory is limited to CPU-visible
    // ranges.
    vk_usnap_drop(addr, size);
    vk_exec_ub_foreign(ex, addr, size);
    if (nvn_gpu_only(addr)) return;
    Range* r = record<Range>();
    *r = Range{addr, size};
    // The range is marked pending now and reported as written by guest_written_cb after the fence;
    // in between, guest memory may not hold the GPU's data.
    vk_mem_gpu_pending(addr, size);
    vk_completion_add(ex->fence, guest_written_cb, r);
}

// May change the span's buffer and offset, so callers must pick before they use either in a
// command.
void pick(VkMemSpan* sp) {
    if (vk_mirror_on && sp->pool) vk_mem_pick(sp);
}

// Transfer commands are not allowed inside a render pass, so the pass is ended first; the barrier
// then orders the transfer after earlier GPU work.
void begin_gpu_work(VkExec* ex) {
    vk_exec_pass_end(ex);
    vk_exec_barrier(ex);
}

// Copies in pieces, each ending where the source or destination span ends first. With 0x3000
// bytes, a source split after 0x1000 and a destination split after 0x2000, three pieces of 0x1000
// result.
void copy_b2b(VkExec* ex, const p_copy_b2b* b) {
    uint64_t src = b->src, dst = b->dst, left = b->size, done = 0;
    while (left) {
        VkMemSpan s, d;
        // Asking for one byte only tests that the start is backed; avail then says how far the
        // piece may reach.
        if (!vk_mem_resolve(src, 1, &s) || !vk_mem_resolve(dst, 1, &d)) {
            warn(XW_BUFFER, "buffer copy %#llx -> %#llx (%llu bytes) leaves backed memory: rest skipped", (ull)b->src,
                 (ull)b->dst, (ull)b->size);
            break;
        }
        uint64_t n = left < s.avail ? left : s.avail;
        if (d.avail < n) n = d.avail;
        pick(&s);
        pick(&d);
        // Vulkan leaves overlapping copies within one buffer undefined. Offsets 0 and 0x100 with
        // 0x200 bytes overlap; with 0x100 bytes they only touch and pass. The test follows pick,
        // as it must compare the buffers really used.
        if (s.buffer == d.buffer && s.offset < d.offset + n && d.offset < s.offset + n) {
            warn(XW_OVERLAP, "buffer copy %#llx -> %#llx overlaps within one buffer: skipped", (ull)b->src,
                 (ull)b->dst);
            break;
        }
        // Done at the first piece that is recorded, so a copy skipped from the start does not
        // break up the current pass.
        if (!done) begin_gpu_work(ex);
        const VkBufferCopy r{s.offset, d.offset, n};
        rc_vkCmdCopyBuffer(ex->cb, s.buffer, d.buffer, 1, &r);
        ex->recorded++;
        vk_mem_gpu_wrote(&d, n);
        // Each pool's piece on its own: a shadow writes back only a range that lies in it.
        note_gpu_write(ex, dst, n);
        vk_mem_count(s.cls, VK_MUSE_COPY_SRC, n);
        vk_mem_count(d.cls, VK_MUSE_GPU_WRITE, n);
        if (rt_trace & RT_TRACE_PERF) {
            vk_mem_bound_note(s.pool);
            vk_mem_bound_note(d.pool);
        }
        src += n, dst += n, left -= n, done += n;
    }
}

void clear_buf(VkExec* ex, const p_clear_buf* f) {
    // vkCmdFillBuffer needs offset and size to be multiples of 4; OR-ing both tests their low bits
    // at once.
    if (((uint32_t)f->addr | (uint32_t)f->size) & 3) {
        warn(XW_BUFFER, "buffer fill at %#llx of %llu bytes is not 4-byte aligned: skipped", (ull)f->addr,
             (ull)f->size);
        return;
    }
    uint64_t at = f->addr, left = f->size, done = 0;
    while (left) {
        VkMemSpan sp;
        // The buffer offset is checked separately, since an aligned guest address alone does not
        // prove an aligned offset.
        if (!vk_mem_resolve(at, 1, &sp) || (sp.offset & 3)) {
            warn(XW_BUFFER, "buffer fill at %#llx (%llu bytes) leaves backed memory: rest skipped", (ull)f->addr,
                 (ull)f->size);
            break;
        }
        // A piece that ends at the span's end is rounded down to whole words; the last piece needs
        // no rounding because the total size is already a multiple of 4.
        const uint64_t n = left < sp.avail ? left : sp.avail & ~3ull;
        // Fewer than 4 bytes left in the span give a piece of 0, which would loop forever.
        if (!n) break;
        if (!done) begin_gpu_work(ex);
        pick(&sp);
        rc_vkCmdFillBuffer(ex->cb, sp.buffer, sp.offset, n, f->value);
        ex->recorded++;
        vk_mem_gpu_wrote(&sp, n);
        note_gpu_write(ex, at, n);
        vk_mem_count(sp.cls, VK_MUSE_GPU_WRITE, n);
        at += n, left -= n, done += n;
    }
}

// ---- textures ----

struct Sub {
    // One side of a copy after checking. Offsets and sizes are in texels of the real image,
    // including any enlargement. z and nz are slices of a 3D image, otherwise layers counted from
    // layer0.
    const VkTexImage* img;
    uint32_t aspect;
    uint32_t level, layer0;
    int bpb, bw, bh;
    int32_t x, y, z;
    uint32_t w, h, nz;
};

uint32_t level_dim(uint32_t v, uint32_t level) {
    // A shift by 32 or more is undefined in C++, hence the guard. Sizes never fall below 1: 5 at
    // level 2 is 1, and at level 3 the 0 becomes 1.
    const uint32_t d = level < 32 ? v >> level : 0;
    return d ? d : 1;
}

bool is3d(const Sub& s) { return s.img->type == VK_IMAGE_TYPE_3D; }

// Turns a guest texture, view and region into a checked Sub. Returns 0 when the copy must be
// skipped, with a warning unless the texture is null. Callers may use the offsets unchecked
// afterwards.
int sub_resolve(const tex_t* t, const view_t* view, int has_view, const NVNcopyRegion* r, Sub* s) {
    memset(s, 0, sizeof *s);
    if (!t) return 0;
    const int format = (int)t->d.format;
    TexVkFormat f;
    // A raw copy needs the image to store the guest's own texel layout. Formats replaced, expanded
    // or decoded on upload hold different bytes, so they are refused.
    if (!tex_vk_format(format, &f) || f.vk != f.ideal || f.expand_rgb || f.astc_bw) {
        warn(XW_FORMAT, "copy of format %#x texture (decoded or expanded on upload): skipped", format);
        return 0;
    }
    s->bpb = (int)nvn_fmt_bpb(format, &s->bw, &s->bh);
    s->img = vk_texture_get(t);
    if (!s->img || !s->bpb) {
        warn(XW_FORMAT, "copy of format %#x texture without an image: skipped", format);
        return 0;
    }
    const VkTexImage* img = s->img;
    if (img->aspect & VK_IMAGE_ASPECT_COLOR_BIT)
        s->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    else if (img->aspect == VK_IMAGE_ASPECT_DEPTH_BIT)
        s->aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    else {
        warn(XW_FORMAT, "copy of depth-stencil format %#x texture: skipped", format);
        return 0;
    }
    s->level = has_view && view->set_levels ? view->base_level : 0;
    s->layer0 = has_view && view->set_layers ? view->min_layer : 0;
    const uint32_t scale = img->scale ? img->scale : 1;
    // Only x and y grow with the scale, not layers or slices. At scale 2, x 16 and width 32 become
    // 32 and 64.
    s->x = r->xoffset * (int32_t)scale;
    s->y = r->yoffset * (int32_t)scale;
    s->z = r->zoffset;
    s->nz = r->depth > 0 ? (uint32_t)r->depth : 1;
    const uint32_t lw = level_dim(img->width, s->level), lh = level_dim(img->height, s->level);
    // A width of zero or less means the rest of the level: x 64 in a 256-wide level gives 192. An
    // offset outside the level gives 0, which the check below rejects.
    s->w = r->width > 0 ? (uint32_t)r->width * scale : (s->x >= 0 && (uint32_t)s->x < lw ? lw - (uint32_t)s->x : 0);
    s->h = r->height > 0 ? (uint32_t)r->height * scale : (s->y >= 0 && (uint32_t)s->y < lh ? lh - (uint32_t)s->y : 0);
    const bool d3 = is3d(*s);
    // Layers add up from the view's first: min_layer 2, z 1 and depth 3 need 6 layers. A negative
    // z makes a meaningless number here, but the z >= 0 test refuses it.
    const uint64_t layers_needed = d3 ? 1 : (uint64_t)(int64_t)s->z + s->nz + s->layer0;
    const bool ok = s->level < img->levels && s->x >= 0 && s->y >= 0 && s->z >= 0 && s->w && s->h &&
                    (uint64_t)(uint32_t)s->x + s->w <= lw && (uint64_t)(uint32_t)s->y + s->h <= lh &&
                    img->layers >= layers_needed &&
                    (!d3 || level_dim(img->depth, s->level) >= (uint64_t)(uint32_t)s->z + s->nz);
    if (!ok) {
        warn(XW_REGION, "copy region %d,%d,%d %ux%ux%u outside level %u of a %ux%u texture: skipped", s->x, s->y, s->z,
             s->w, s->h, s->nz, s->level, img->width, img->height);
        return 0;
    }
    return 1;
}

// Vulkan addresses 3D slices through offset and extent with a single layer, and array layers
// through the subresource with depth 1. These three helpers must agree on that split.
VkImageSubresourceLayers sub_layers(const Sub& s, uint32_t aspect) {
    if (is3d(s)) return {aspect, s.level, 0, 1};
    return {aspect, s.level, s.layer0 + (uint32_t)s.z, s.nz};
}

VkOffset3D sub_offset(const Sub& s) { return {s.x, s.y, is3d(s) ? s.z : 0}; }

VkExtent3D sub_extent(const Sub& s) { return {s.w, s.h, is3d(s) ? s.nz : 1}; }

void copy_buffer_image(VkExec* ex, const p_copy_b2t* p, int to_image) {
    Sub s;
    if (!sub_resolve(p->tex, &p->view, p->has_view, &p->r, &s)) return;
    // The buffer holds texels at the guest's size, while the image is larger, so rows and sizes
    // could not match.
    if (s.img->scale >= 2) {
        warn(XW_REGION, "buffer copy of a shadow map enlarged by KEZ_SHADOW_SCALE: skipped");
        return;
    }
    // Sizes in whole blocks, rounded up: 10 texels of a 4-wide block take 3.
    const uint32_t wb = (s.w + (uint32_t)s.bw - 1) / (uint32_t)s.bw, hb = (s.h + (uint32_t)s.bh - 1) / (uint32_t)s.bh;
    const uint64_t packed = (uint64_t)wb * (uint64_t)s.bpb;
    // A stride of zero or less means tightly packed rows; likewise for images below.
    const uint64_t row = ex->copy_stride > 0 ? (uint64_t)ex->copy_stride : packed;
    // The region carries the row in 32-bit texels and Vulkan bounds its bytes by 2^31 - 1.
    if (row % (uint64_t)s.bpb || row < packed || row > 0x7fffffffull) {
        warn(XW_REGION, "buffer copy row stride %llu does not fit %u blocks of %d bytes: skipped", (ull)row, wb, s.bpb);
        return;
    }
    const uint64_t image = ex->copy_image_stride > 0 ? (uint64_t)ex->copy_image_stride : hb * row;
    if (image % row || image < hb * row || image / row * (uint64_t)s.bh > 0xffffffffull) {
        warn(XW_REGION, "buffer copy image stride %llu is not a whole number of %llu-byte rows covering %u: skipped",
             (ull)image, (ull)row, hb);
        return;
    }
    // The game sets the strides: a size past 64 bits is no span at all.
    uint64_t size, rows, slices;
    // The last row ends after its packed bytes and the last image after its rows, so trailing
    // padding need not be backed. With 4 rows, stride 256, packed 192, 2 images and image stride
    // 1024: 768 + 192 + 1024 = 1984 bytes.
    const bool wraps = __builtin_mul_overflow((uint64_t)hb - 1, row, &rows) ||
                       __builtin_mul_overflow((uint64_t)s.nz - 1, image, &slices) ||
                       __builtin_add_overflow(rows, packed, &size) || __builtin_add_overflow(size, slices, &size);
    // The chain stops at the first overflow and may leave size unset; this gives the warning a
    // defined value.
    if (wraps) size = UINT64_MAX;
    VkMemSpan sp;
    if (wraps || !p->src || !vk_mem_resolve(p->src, size, &sp) || sp.avail < size) {
        warn(XW_BUFFER, "texture copy buffer %#llx (%llu bytes) is not one backed span: skipped", (ull)p->src,
             (ull)size);
        return;
    }
    pick(&sp);
    // Vulkan wants the buffer offset on a block (4 bytes for depth).
    const uint32_t unit = s.aspect == VK_IMAGE_ASPECT_DEPTH_BIT ? 4 : (uint32_t)s.bpb;
    if (sp.offset % unit) {
        warn(XW_BUFFER, "texture copy buffer %#llx lies at offset %llu, not on a %u-byte block: skipped", (ull)p->src,
             (ull)sp.offset, unit);
        return;
    }
    VkBufferImageCopy r{};
    r.bufferOffset = sp.offset;
    // Vulkan takes row length and image height in texels, not bytes. A 256-byte row of 16-byte 4x4
    // blocks is 16 blocks, so 64 texels; an image of 1024 bytes has 4 such rows, so height 16.
    r.bufferRowLength = (uint32_t)(row / (uint64_t)s.bpb) * (uint32_t)s.bw;
    r.bufferImageHeight = (uint32_t)(image / row) * (uint32_t)s.bh;
    r.imageSubresource = sub_layers(s, s.aspect);
    r.imageOffset = sub_offset(s);
    r.imageExtent = sub_extent(s);
    vk_mem_count(sp.cls, to_image ? VK_MUSE_COPY_SRC : VK_MUSE_GPU_WRITE, size);
    // Left until every check has passed, so a refused copy does not end the pass.
    begin_gpu_work(ex);
    if (to_image) {
        rc_vkCmdCopyBufferToImage(ex->cb, sp.buffer, s.img->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        ex->recorded++;
        vk_texture_gpu_written(p->tex);
    } else {
        rc_vkCmdCopyImageToBuffer(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, sp.buffer, 1, &r);
        ex->recorded++;
        vk_mem_gpu_wrote(&sp, size);
        note_gpu_write(ex, p->src, size);
    }
}

// 0 not an integer format, 1 unsigned, 2 signed.
int int_format(VkFormat f) {
    // Floating-point, normalised and depth formats fall to 0. Blits need equal kinds on both
    // sides, and colour clears need a matching value kind.
    switch (f) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT: return 1;
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32A32_SINT: return 2;
    default: return 0;
    }
}

void copy_t2t(VkExec* ex, const p_copy_t2t* p) {
    Sub s, d;
    if (!sub_resolve(p->src, &p->sv, p->has_sv, &p->sr, &s) || !sub_resolve(p->dst, &p->dv, p->has_dv, &p->dr, &d))
        return;
    // The destination takes the source's layers or slices: it must have them.
    d.nz = s.nz;
    const uint64_t dneed = is3d(d) ? level_dim(d.img->depth, d.level) : d.img->layers;
    const uint64_t dfirst = (uint64_t)(uint32_t)d.z + (is3d(d) ? 0 : d.layer0);
    if (dfirst + d.nz > dneed) {
        warn(XW_COPY, "texture copy of %u layers or slices into %llu of %llu: skipped", d.nz, (ull)dfirst, (ull)dneed);
        return;
    }
    const bool same_size = s.w == d.w && s.h == d.h;
    const bool same_format = s.img->format == d.img->format;
    const bool resolve = s.img->samples > 1 && d.img->samples == 1;
    // Differing sample counts pass only as a resolve from many samples to one, with equal size and
    // format, because a resolve neither scales nor converts.
    if (s.img->samples != d.img->samples && !(resolve && same_size && same_format)) {
        warn(XW_COPY, "texture copy between %u and %u samples: skipped", s.img->samples, d.img->samples);
        return;
    }
    if (s.aspect != d.aspect || (s.aspect != VK_IMAGE_ASPECT_COLOR_BIT && !same_format)) {
        warn(XW_COPY, "texture copy between formats %#x and %#x: skipped", (unsigned)p->src->d.format,
             (unsigned)p->dst->d.format);
        return;
    }
    // Resolves take colour only; blits take neither multisampled images, nor integer formats
    // mixed with others, nor compressed blocks.
    if (resolve && s.aspect != VK_IMAGE_ASPECT_COLOR_BIT) {
        warn(XW_COPY, "resolve of multisampled depth format %#x: skipped", (unsigned)p->src->d.format);
        return;
    }
    // Equal size and format allow a plain copy; anything else has to scale or convert and so needs
    // a blit.
    const bool blit = !resolve && !(same_size && same_format);
    const int si = int_format(s.img->format), di = int_format(d.img->format);
    if (blit && (s.img->samples > 1 || si != di || s.bw > 1 || d.bw > 1)) {
        warn(XW_COPY, "scaled or converting copy of format %#x (%u samples) to %#x: skipped",
             (unsigned)p->src->d.format, s.img->samples, (unsigned)p->dst->d.format);
        return;
    }
    begin_gpu_work(ex);
    const VkImageSubresourceLayers sl = sub_layers(s, s.aspect), dl = sub_layers(d, s.aspect);
    if (resolve) {
        const VkImageResolve r{sl, sub_offset(s), dl, sub_offset(d), sub_extent(s)};
        rc_vkCmdResolveImage(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, d.img->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                             &r);
    } else if (!blit) {
        const VkImageCopy r{sl, sub_offset(s), dl, sub_offset(d), sub_extent(s)};
        rc_vkCmdCopyImage(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, d.img->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    } else {
        const VkOffset3D so = sub_offset(s), doff = sub_offset(d);
        const VkExtent3D se = sub_extent(s), de = sub_extent(d);
        VkImageBlit r{};
        r.srcSubresource = sl;
        r.srcOffsets[0] = so;
        // A blit takes two corners instead of offset and extent: x 16 with width 32 ends at 48.
        // Source and destination boxes of different size are what scales the image.
        r.srcOffsets[1] = {so.x + (int32_t)se.width, so.y + (int32_t)se.height, so.z + (int32_t)se.depth};
        r.dstSubresource = dl;
        r.dstOffsets[0] = doff;
        r.dstOffsets[1] = {doff.x + (int32_t)de.width, doff.y + (int32_t)de.height, doff.z + (int32_t)de.depth};
        // Vulkan does not allow linear filtering in blits of depth or integer formats, so the flag
        // is honoured for other colour formats only. Testing the source kind is enough, as both
        // kinds are equal here.
        const bool linear = s.aspect == VK_IMAGE_ASPECT_COLOR_BIT && (p->flags & 1) && !si;
        rc_vkCmdBlitImage(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, d.img->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r,
                          linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
    }
    ex->recorded++;
    vk_texture_gpu_written(p->dst);
}

// Vulkan's image clears cover whole levels and all channels, and write in the image's own format.
// A partial region, a channel mask or a view in another format cannot be expressed, so such clears
// are skipped.
void clear_tex(VkExec* ex, const p_clear_tex* p) {
    Sub s;
    if (!p->tex || !sub_resolve(p->tex, &p->view, p->has_view, &p->r, &s)) return;
    const uint32_t lw = level_dim(s.img->width, s.level), lh = level_dim(s.img->height, s.level);
    const int change = p->has_view && p->view.set_format && p->view.format != p->tex->d.format;
    const bool d3 = is3d(s);
    const bool whole = s.x == 0 && s.y == 0 && s.w == lw && s.h == lh && (p->mask & 0xf) == 0xf && !change &&
                       (!d3 || (s.z == 0 && s.nz == level_dim(s.img->depth, s.level)));
    if (!whole) {
        warn(XW_CLEAR, "texture clear of region %d,%d %ux%u mask %#x (level %ux%u, view format change %d): skipped",
             s.x, s.y, s.w, s.h, (unsigned)p->mask, lw, lh, change);
        return;
    }
    // A 3D level is cleared through its single layer, which takes in all slices; that is why whole
    // also demands the full depth.
    VkImageSubresourceRange range{s.aspect, s.level, 1, d3 ? 0 : s.layer0 + (uint32_t)s.z, d3 ? 1 : s.nz};
    if (s.aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
        if ((int_format(s.img->format) != 0) != (p->is_uint != 0)) {
            warn(XW_CLEAR, "texture clear value kind (uint %d) does not match format %d: skipped", p->is_uint,
                 (int)s.img->format);
            return;
        }
        // The 16 bytes are copied raw and read by Vulkan according to the image's format, which is
        // why the value kind had to match first.
        VkClearColorValue c;
        memcpy(&c, &p->c, sizeof c);
        begin_gpu_work(ex);
        rc_vkCmdClearColorImage(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    } else {
        VkClearDepthStencilValue v{p->c.f[0], 0};
        begin_gpu_work(ex);
        rc_vkCmdClearDepthStencilImage(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
    ex->recorded++;
    vk_texture_gpu_written(p->tex);
}

}  // namespace

// Returns 1 when nvn_null_op handled the op, after reporting the range it gave back as written by
// the guest side; 0 leaves the op to the caller.
int vk_exec_cpu_op(uint32_t op, const void* payload) {
    uint64_t addr, size;
    if (!nvn_null_op(op, payload, &addr, &size)) return 0;
    vk_guest_written(addr, size);
    return 1;
}

void vk_exec_op_xfer(VkExec* ex, uint32_t op, const void* payload) {
    // The two exempt ops record no GPU command here: one queues a callback, the other sets a flag.
    if (op != OP_SIGNAL_EVENT && op != OP_RENDER_ENABLE) vk_contact_flush();
    switch (op) {
    case OP_SIGNAL_EVENT: signal_event(ex, (const p_signal_event*)payload); break;
    case OP_REPORT_COUNTER: report_counter(ex, (const p_report_counter*)payload); break;
    case OP_COPY_B2B: copy_b2b(ex, (const p_copy_b2b*)payload); break;
    case OP_COPY_B2T: copy_buffer_image(ex, (const p_copy_b2t*)payload, 1); break;
    case OP_COPY_T2B: copy_buffer_image(ex, (const p_copy_b2t*)payload, 0); break;
    case OP_COPY_T2T: copy_t2t(ex, (const p_copy_t2t*)payload); break;
    case OP_RESET_COUNTER: reset_counter(ex, (const p_reset_counter*)payload); break;
    case OP_CLEAR_TEX: clear_tex(ex, (const p_clear_tex*)payload); break;
    case OP_RENDER_ENABLE: render_enable(ex, (const p_flag*)payload); break;
    case OP_RENDER_COND: render_cond(ex, (const p_render_cond*)payload); break;
    case OP_CLEAR_BUF: clear_buf(ex, (const p_clear_buf*)payload); break;
    default: rt_fatal("vk: op %s is not a transfer", nvn_op_name(op));
    }
}

void vk_exec_oq_draw(VkExec* ex) { oq_begin(ex); }

// Marks the segment as incomplete, so a total of zero is reported as 1 instead of hidden.
void vk_exec_oq_dropped() {
    if (oq_counting) oq_lost = 1;
}

// For a query begun inside the pass, which Vulkan requires to end inside it too. One begun outside
// is left for vk_exec_oq_pass_ended.
void vk_exec_oq_pass_end(VkExec* ex) {
    if (!oq_outside) oq_close(ex);
}

// The counterpart for a query begun before the pass: it can only be ended once the pass is over.
// Clearing oq_outside lets oq_begin work again.
void vk_exec_oq_pass_ended(VkExec* ex) {
    if (!oq_outside) return;
    oq_outside = 0;
    oq_close(ex);
}

int vk_exec_oq_counting() { return oq_counting; }

// A query may stay open across secondary command buffers only with inheritedQueries, so without it
// a pass cannot be sliced while counting.
int vk_exec_oq_sliceable() { return !(oq_counting && !oq_inherit); }

int vk_exec_oq_begin_outside(VkExec* ex, VkQueryControlFlags* flags, int* open) {
    *open = 0;
    // Returns 0 when nothing is counted, -1 when counting is on but queries cannot be inherited,
    // and 1 otherwise. Even with 1, open may be 0: a full ring leaves the pass uncounted and marks
    // the segment lost.
    if (!oq_counting) return 0;
    if (!oq_inherit) return -1;
    oq_begin(ex);
    *flags = oq_flags;
    oq_outside = *open = oq_open >= 0;
    return 1;
}

// Number of queries begun so far, modulo 2^32; comparing two readings shows whether one was begun
// in between.
uint32_t vk_exec_oq_begun() { return oq_next; }

