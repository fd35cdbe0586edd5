// Timeline submission and completion, GPU timing and the hang watchdog.
//
// A submission takes the next timeline value, runs the memory steps that must precede it, records
// the game's command handles with the replay walk into a slot's command buffer (the walk may cut
// it into parts with vk_sync_split; only the last part signals), puts the upload batch and the
// memory prologue ahead of each part and submits through the recorder (rec_submit). The "vk
// completion" thread follows the semaphore, runs the completion callbacks in queue order and
// collects deferred destructions; the "vk watchdog" thread logs a timeline that stops moving.
//
// Locks, in order: g_sync.sub_lock (one whole submission, its splits and prologue included) before
// g_sync.st_lock (issued, done, reserved and the completion queue); the upload lock and the queue
// lock are taken under sub_lock, never under st_lock. st_lock is never held across a callback, a
// GPU wait, vk_mem_collect or a recorder call. Only submitters (under sub_lock) write issued,
// cur_fence, the slots and the open part's timing state; only the completion thread advances done.
// Values read without st_lock (issued, done, cur_fence, the timing sums, the pairs' in-use flags
// and submit times) are atomics: a reader may see an older value.
#include "gpu/device/vk_sync.h"

#include <cstdlib>

#include "base/atomics.h"
#include "gpu/device/vk_hooks.h"
#include "core/host.h"
#include "core/kernel.h"
#include "base/log.h"
#include "base/perf.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_draw_crumbs.h"
#include "gpu/device/vk_rec.h"

// The clients' table: one empty row so that the section exists in every link.
VK_SYNC_CLIENT({});
RT_ROWS(kez_vk_sync_client, VkSyncClients);

namespace {

typedef unsigned long long ull;

constexpr RtSlotName k_sync_slots[] = {
    RT_SLOT(VkSyncClients, mem_note), RT_SLOT(VkSyncClients, mem_before), RT_SLOT(VkSyncClients, mem_flush),
    RT_SLOT(VkSyncClients, mem_prologue_due), RT_SLOT(VkSyncClients, mem_prologue), RT_SLOT(VkSyncClients, mem_collect),
    RT_SLOT(VkSyncClients, mem_vram), RT_SLOT(VkSyncClients, tex_start), RT_SLOT(VkSyncClients, replay_record)
};
RtSlotTable<VkSyncClients> g_clients = {RT_SLOT_ROWS(kez_vk_sync_client, k_sync_slots)};

const VkSyncClients* clients() { return rt_slots_once(&g_clients); }

void mem_note(uint64_t fence) {
    if (const auto f = clients()->mem_note) f(fence);
}

void mem_flush(int wait) {
    if (const auto f = clients()->mem_flush) f(wait);
}

constexpr uint64_t NO_LIMIT = 1ull << 62;
constexpr uint64_t SEMAPHORE_WAIT_NS = 100000000;  // the completion thread rereads the counter this often
constexpr uint32_t STATS_EVERY = 4096;             // submissions between the recorder's statistics
constexpr uint64_t WATCH_MIN_ISSUED = 101;         // below this many values the watchdog stays quiet
constexpr int WATCH_CHECKS = 4;                    // unchanged checks in a row that make a stall
constexpr int CB_BATCH = 64;                       // ready callbacks the completion thread takes at once

struct CmdSlot {
    VkCommandBuffer cb;
    uint64_t fence;  // the GPU no longer uses cb once the timeline reached it; 0: free at once
};

struct Pending {
    uint64_t fence;
    void (*fn)(void*);
    void* arg;
};

struct Sync {
    PlatMutex start_lock;
    int32_t started;
    VkCommandPool cmd_pool;
    CmdSlot* slots;
    int nslots;
    int cur_slot;        // the slot of the part being recorded
    uint64_t cur_fence;  // the value being recorded (the watchdog reads it)
    uint64_t issued;     // newest value handed to the queue with its signal
    uint64_t done;       // newest value passed by the GPU, its callbacks run and its memory collected
    uint64_t reserved;   // newest value handed out in advance
    Pending* queue;      // the qn entries from qhead on are waiting
    int qhead, qn, qcap;
    PlatMutex sub_lock;
    PlatMutex st_lock;
    PlatCond cv_work;  // issued moved, or a callback was added for a value already done (the watchdog's)
    PlatCond cv_comp;  // issued moved, or a callback was added for a value already done
    PlatCond cv_done;  // done moved
    int comp_waits;    // the completion thread waits on cv_comp and nothing has woken it yet
    int comp_gpu;      // the completion thread waits on the GPU
    int wd_waits;      // the watchdog waits on cv_work and no added callback has woken it yet
    int done_waits;    // threads waiting on cv_done (a broadcast is a system call: none without them)
    uint32_t submissions;
    uint64_t watch_ns;  // 0: one second
};
Sync g_sync;

// GPU timing: a pair of timestamp queries around every part, read by a completion callback.
constexpr uint32_t TS_PAIRS = 1024;
constexpr int TS_UNSENT = 4;
constexpr uint64_t CAL_EVERY_NS = 250000000;
constexpr uint64_t GAP_NS = 500000;

struct Timing {
    int state;  // 0 not tried, 1 on, -1 not available
    VkQueryPool pool;
    double period;  // ns a tick
    uint64_t mask;
    uint32_t next;
    uint8_t busy[TS_PAIRS];  // 1 from ts_open to the end of its reading
    int cur = -1;            // the open part's pair, -1 none
    uint64_t sub_ns[TS_PAIRS];
    int unsent[TS_UNSENT];
    int n_unsent;
    // The completion thread's alone.
    uint64_t last_end;
    uint64_t last_end_ns;
    PFN_vkGetCalibratedTimestampsEXT cal_fn;
    int cal_looked;
    uint64_t cal_tick, cal_ns;
    uint64_t cal_at;  // host ns of the latest correlation, 0 never (gpu_stats reads it)
    // Sums since the last gpu_stats.
    uint64_t busy_ns, parts, missed, idle_ns, starved_ns, queued_ns, gaps, max_gap_ns;
};
Timing g_sync_timing;

struct TsRead {
    uint32_t pair;
};

uint64_t counter(VkCtx* c) {
    uint64_t v = 0;
    if (vkGetSemaphoreCounterValue(c->device, c->timeline, &v) != VK_SUCCESS) v = 0;
    return v;
}

// ---- GPU timing ----

int calibrated(VkCtx* c) { return __atomic_load_n(&c->has_calibrated, __ATOMIC_ACQUIRE); }
void calibrated_off(VkCtx* c) { __atomic_store_n(&c->has_calibrated, 0, __ATOMIC_RELEASE); }

void ts_setup(VkCtx* c) {
    g_sync_timing.state = -1;
    uint32_t nf = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &nf, nullptr);
    VkQueueFamilyProperties* fp = (VkQueueFamilyProperties*)calloc(nf ? nf : 1, sizeof *fp);
    if (!fp) return;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &nf, fp);
    const uint32_t bits = c->gfx_family < nf ? fp[c->gfx_family].timestampValidBits : 0;
    free(fp);
    const double period = c->props.limits.timestampPeriod;
    if (!bits || period <= 0) {
        rt_log("vk: no GPU timestamps on this queue (valid bits %u, period %.3f ns): the perf line shows no GPU time",
               bits, period);
        return;
    }
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 2 * TS_PAIRS;
    const VkResult r = vkCreateQueryPool(c->device, &qi, nullptr, &g_sync_timing.pool);
    if (r != VK_SUCCESS) {
        rt_log("vk: timestamp query pool failed (%d): the perf line shows no GPU time", (int)r);
        return;
    }
    g_sync_timing.period = period;
    g_sync_timing.mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    g_sync_timing.state = 1;
}

int ts_open(VkCommandBuffer cb) {
    if (g_sync_timing.state == 0 && perf_gpu_timing()) ts_setup(vk_ctx());
    if (g_sync_timing.state != 1 || !perf_gpu_timing()) return -1;
    const uint32_t p = g_sync_timing.next % TS_PAIRS;
    if (__atomic_load_n(&g_sync_timing.busy[p], __ATOMIC_ACQUIRE)) {
        rt_add_relaxed(&g_sync_timing.missed, 1);
        return -1;
    }
    g_sync_timing.next++;
    __atomic_store_n(&g_sync_timing.busy[p], 1, __ATOMIC_RELAXED);
    rc_vkCmdResetQueryPool(cb, g_sync_timing.pool, 2 * p, 2);
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, g_sync_timing.pool, 2 * p);
    return (int)p;
}

void ts_free(int p) { __atomic_store_n(&g_sync_timing.busy[p], 0, __ATOMIC_RELEASE); }

// Host time from the latest correlation for a GPU tick (signed difference, whole ns).
uint64_t tick_ns(uint64_t tick) {
    return g_sync_timing.cal_ns +
           (uint64_t)(int64_t)((double)(int64_t)(tick - g_sync_timing.cal_tick) * g_sync_timing.period);
}

// The host/GPU clock correlation, refreshed at most every 250 ms; 0 while there is none.
int correlate(VkCtx* c) {
    if (!g_sync_timing.cal_looked) {
        g_sync_timing.cal_looked = 1;
        const int kind = calibrated(c);
        const char* dom_name = kind == 2 ? "vkGetPhysicalDeviceCalibrateableTimeDomainsKHR"
                                         : "vkGetPhysicalDeviceCalibrateableTimeDomainsEXT";
        g_sync_timing.cal_fn = (PFN_vkGetCalibratedTimestampsEXT)vkGetDeviceProcAddr(
            c->device, kind == 2 ? "vkGetCalibratedTimestampsKHR" : "vkGetCalibratedTimestampsEXT");
        auto domains = (PFN_vkGetPhysicalDeviceCalibrateableTimeDomainsEXT)vkGetInstanceProcAddr(c->instance, dom_name);
        if (!g_sync_timing.cal_fn || !domains) {
            calibrated_off(c);
            return 0;
        }
        // Both clocks must be offered: the device's and the host's CLOCK_MONOTONIC (plat_now_ns).
        VkTimeDomainEXT dom[8];
        uint32_t nd = 8;
        int dev = 0, host = 0;
        if (domains(c->phys, &nd, dom) >= 0)
            for (uint32_t i = 0; i < nd; i++) {
                dev |= dom[i] == VK_TIME_DOMAIN_DEVICE_EXT;
                host |= dom[i] == VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT;
            }
        if (!dev || !host) g_sync_timing.cal_fn = nullptr;
    }
    const uint64_t now = plat_now_ns();
    const uint64_t at = rt_load_acquire(&g_sync_timing.cal_at);
    if (at && now - at < CAL_EVERY_NS) return 1;
    VkCalibratedTimestampInfoEXT ci[2]{};
    ci[0].sType = ci[1].sType = VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT;
    ci[0].timeDomain = VK_TIME_DOMAIN_DEVICE_EXT;
    ci[1].timeDomain = VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT;
    uint64_t ts[2] = {0, 0}, dev = 0;
    if (!g_sync_timing.cal_fn || g_sync_timing.cal_fn(c->device, 2, ci, ts, &dev) != VK_SUCCESS) {
        if (at) return 1;
        rt_log("vk: calibrated timestamps failed: the perf line shows no GPU idle split");
        calibrated_off(c);
        return 0;
    }
    g_sync_timing.cal_tick = ts[0] & g_sync_timing.mask;
    g_sync_timing.cal_ns = vk_sync_ticks_ns(ts[1], plat_counter_hz());
    rt_store_release(&g_sync_timing.cal_at, now ? now : 1);
    return 1;
}

void ts_read_cb(void* arg) {
    TsRead* t = (TsRead*)arg;
    const uint32_t p = t->pair;
    VkCtx* c = vk_ctx();
    uint64_t r[2] = {0, 0};
    const VkResult res = vkGetQueryPoolResults(c->device, g_sync_timing.pool, 2 * p, 2, sizeof r, r, sizeof r[0],
                                               VK_QUERY_RESULT_64_BIT);
    const uint64_t s = r[0] & g_sync_timing.mask, e = r[1] & g_sync_timing.mask;
    if (res != VK_SUCCESS || e < s) {
        rt_add_relaxed(&g_sync_timing.missed, 1);
    } else {
        if (calibrated(c) && correlate(c)) {
            const uint64_t start_ns = tick_ns(s), end_ns = tick_ns(e);
            const uint64_t sub = __atomic_load_n(&g_sync_timing.sub_ns[p], __ATOMIC_ACQUIRE);
            if (g_sync_timing.last_end_ns && start_ns > g_sync_timing.last_end_ns) {
                const uint64_t gap = start_ns - g_sync_timing.last_end_ns;
                rt_add_relaxed(&g_sync_timing.idle_ns, gap);
                if (sub > g_sync_timing.last_end_ns)
                    rt_add_relaxed(&g_sync_timing.starved_ns,
                        sub - g_sync_timing.last_end_ns < gap ? sub - g_sync_timing.last_end_ns : gap);
                if (gap > GAP_NS) rt_add_relaxed(&g_sync_timing.gaps, 1);
                uint64_t m = __atomic_load_n(&g_sync_timing.max_gap_ns, __ATOMIC_RELAXED);
                while (gap > m && !__atomic_compare_exchange_n(&g_sync_timing.max_gap_ns, &m, gap, true,
                                                               __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                }
            }
            if (sub && start_ns > sub) rt_add_relaxed(&g_sync_timing.queued_ns, start_ns - sub);
            if (end_ns > g_sync_timing.last_end_ns) g_sync_timing.last_end_ns = end_ns;
        }
        // Busy time is the union of the parts: overlap with the previous end counts once.
        const uint64_t from = s > g_sync_timing.last_end ? s : g_sync_timing.last_end;
        if (e > from) {
            const uint64_t ns = (uint64_t)((double)(e - from) * g_sync_timing.period);
            rt_add_relaxed(&g_sync_timing.busy_ns, ns);
            perf_gpu_busy(ns);
        }
        if (e > g_sync_timing.last_end) g_sync_timing.last_end = e;
        rt_add_relaxed(&g_sync_timing.parts, 1);
    }
    ts_free((int)p);
    free(t);
}

// The end timestamp of a part that holds commands, and its reading once fence is passed.
void ts_close(VkCommandBuffer cb, int p, uint64_t fence) {
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, g_sync_timing.pool, 2 * (uint32_t)p + 1);
    __atomic_store_n(&g_sync_timing.sub_ns[p], 0, __ATOMIC_RELAXED);
    if (g_sync_timing.n_unsent < TS_UNSENT) g_sync_timing.unsent[g_sync_timing.n_unsent++] = p;
    TsRead* t = (TsRead*)malloc(sizeof *t);
    if (!t) rt_fatal("vk: out of memory");
    t->pair = (uint32_t)p;
    vk_completion_add(fence, ts_read_cb, t);
}

// Right before a queue submission: the closed pairs waiting for it get their submit time.
void ts_stamp() {
    if (!g_sync_timing.n_unsent) return;
    const uint64_t now = plat_now_ns();
    for (int i = 0; i < g_sync_timing.n_unsent; i++)
        __atomic_store_n(&g_sync_timing.sub_ns[g_sync_timing.unsent[i]], now, __ATOMIC_RELEASE);
    g_sync_timing.n_unsent = 0;
}

void gpu_stats(PerfGpu* g) {
    VkCtx* c = vk_ctx();
    g->have_gpu = g_sync_timing.state == 1;
    g->gpu_ns = rt_take_relaxed(&g_sync_timing.busy_ns);
    g->gpu_parts = rt_take_relaxed(&g_sync_timing.parts);
    g->gpu_missed = rt_take_relaxed(&g_sync_timing.missed);
    const auto vram = clients()->mem_vram;
    g->have_vram = vram ? vram(&g->vram_used, &g->vram_budget, &g->vram_exact) : 0;
    g->have_idle = c && calibrated(c) && rt_load_acquire(&g_sync_timing.cal_at);
    g->idle_ns = rt_take_relaxed(&g_sync_timing.idle_ns);
    g->starved_ns = rt_take_relaxed(&g_sync_timing.starved_ns);
    g->queued_ns = rt_take_relaxed(&g_sync_timing.queued_ns);
    g->idle_gaps = rt_take_relaxed(&g_sync_timing.gaps);
    g->max_gap_ns = rt_take_relaxed(&g_sync_timing.max_gap_ns);
}

// ---- submission ----

// A submission command buffer the GPU is done with, taken for fence.
int claim_slot(VkCtx* c, uint64_t fence) {
    const uint64_t reached = counter(c);
    for (int i = 0; i < g_sync.nslots; i++)
        if (g_sync.slots[i].fence <= reached) {
            g_sync.slots[i].fence = fence;
            return i;
        }
    rec_drain();
    CmdSlot* s = (CmdSlot*)realloc(g_sync.slots, (size_t)(g_sync.nslots + 1) * sizeof(CmdSlot));
    if (!s) rt_fatal("vk: out of memory (command buffers)");
    g_sync.slots = s;
    if (vk_command_buffer_new(g_sync.cmd_pool, &s[g_sync.nslots].cb) != VK_SUCCESS)
        rt_fatal("vk: command buffer allocation");
    s[g_sync.nslots].fence = fence;
    return g_sync.nslots++;
}

// ---- the memory steps of a submission: before it takes its value, and the prologue of each part ----

// First, before the submission takes its value: the dirty census of the submission.
void mem_before_submission() {
    if (const auto f = clients()->mem_before) f();
}

// The mirror write-back (vk_mem_mirror_end) is the walk's own last step, paired with its
// vk_mem_mirror_begin and ahead of its closing host-visibility barrier.

// Ahead of each part: the shadows get what the CPU wrote since their last sync; returns a command
// buffer of the mirror copies waiting (begun and ended, its slot tied to fence), or null when none
// wait.
VkCommandBuffer prologue(VkCtx* c, uint64_t fence) {
    const auto due = clients()->mem_prologue_due;
    if (!due || !due()) return VK_NULL_HANDLE;
    const int ps = claim_slot(c, fence);
    VkCommandBuffer pro = g_sync.slots[ps].cb;
    rec_begin(pro, fence, 0, 0);
    const int pair = ts_open(pro);
    clients()->mem_prologue(pro);
    if (pair >= 0) ts_close(pro, pair, fence);
    if (!rec_end_cb(pro, 0, 0)) vkEndCommandBuffer(pro);
    return pro;
}

// Hands the prologue (when there is one) and the part (when it holds commands) to the queue in
// one submission, signalling fence when signal is set. Returns the result.
VkResult submit_part(VkCtx* c, VkCommandBuffer pro, VkCommandBuffer cb, uint64_t fence, int signal) {
    VkCommandBufferSubmitInfo ci[2]{};
    uint32_t ncb = 0;
    const VkCommandBuffer in_order[2] = {pro, cb};
    for (VkCommandBuffer b : in_order)
        if (b) {
            ci[ncb].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
            ci[ncb++].commandBuffer = b;
        }
    VkSemaphoreSubmitInfo sig{};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig.semaphore = c->timeline;
    sig.value = fence;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = ncb;
    si.pCommandBufferInfos = ncb ? ci : nullptr;
    si.signalSemaphoreInfoCount = signal ? 1 : 0;
    si.pSignalSemaphoreInfos = signal ? &sig : nullptr;
    ts_stamp();
    return rec_submit(&si);
}

// ---- threads ----

void completion_main(void* arg) {
    VkCtx* c = (VkCtx*)arg;
    plat_mutex_lock(&g_sync.st_lock);
    uint64_t reached = g_sync.done;
    for (;;) {
        if (reached >= g_sync.issued) {
            if (!g_sync.qn || g_sync.queue[g_sync.qhead].fence > reached) {
                g_sync.comp_waits = 1;
                plat_cond_wait(&g_sync.cv_comp, &g_sync.st_lock);
                g_sync.comp_waits = 0;
                reached = g_sync.done;
                continue;
            }
        } else {
            g_sync.comp_gpu = 1;
            plat_mutex_unlock(&g_sync.st_lock);
            const uint64_t want = reached + 1;
            VkSemaphoreWaitInfo wi{};
            wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
            wi.semaphoreCount = 1;
            wi.pSemaphores = &c->timeline;
            wi.pValues = &want;
            const VkResult r = vkWaitSemaphores(c->device, &wi, SEMAPHORE_WAIT_NS);
            if (r != VK_SUCCESS && r != VK_TIMEOUT) {
                vk_device_fault_report(r);
                rt_fatal("vk: vkWaitSemaphores failed (%d; device lost?)", (int)r);
            }
            const uint64_t now = counter(c);
            if (now > reached) reached = now;
            plat_mutex_lock(&g_sync.st_lock);
            g_sync.comp_gpu = 0;
            if (reached > g_sync.issued) reached = g_sync.issued;
        }
        // In queue order: a callback whose value is not reached holds back those behind it. The
        // ready ones are taken a batch at a time, so adders and this thread meet on the lock once
        // a batch rather than once a callback.
        while (g_sync.qn && g_sync.queue[g_sync.qhead].fence <= reached) {
            Pending batch[CB_BATCH];
            int nb = 0;
            while (nb < CB_BATCH && g_sync.qn && g_sync.queue[g_sync.qhead].fence <= reached) {
                batch[nb++] = g_sync.queue[g_sync.qhead];
                g_sync.qhead++;
                g_sync.qn--;
            }
            plat_mutex_unlock(&g_sync.st_lock);
            for (int i = 0; i < nb; i++) batch[i].fn(batch[i].arg);
            plat_mutex_lock(&g_sync.st_lock);
        }
        if (reached > g_sync.done) {
            plat_mutex_unlock(&g_sync.st_lock);
            if (const auto collect = clients()->mem_collect) collect();
            plat_mutex_lock(&g_sync.st_lock);
            rt_store_release(&g_sync.done, reached);
            // The waiters wake after the lock is released, so that none wakes only to wait for it.
            if (g_sync.done_waits) {
                plat_mutex_unlock(&g_sync.st_lock);
                plat_cond_broadcast(&g_sync.cv_done);
                plat_mutex_lock(&g_sync.st_lock);
            }
        }
        reached = g_sync.done;
    }
}

// Logs a timeline that has not moved for four checks in a row while work is outstanding, once a
// stall; any change of the watched values re-arms it. A check is one whole period without a
// change: the early wake-ups (submissions, callbacks queued for done values) are no checks, and
// an idle timeline (everything issued is done) is no stall.
void watchdog_main(void* arg) {
    VkCtx* c = (VkCtx*)arg;
    const uint64_t set = __atomic_load_n(&g_sync.watch_ns, __ATOMIC_RELAXED);
    const uint64_t period = set ? set : 1000000000ull;
    uint64_t w_cur = 0, w_issued = 0, w_done = 0;
    uint32_t w_seq = 0;
    int same = 0, logged = 0;
    uint64_t checked_at = plat_now_ns();
    plat_mutex_lock(&g_sync.st_lock);
    for (;;) {
        g_sync.wd_waits = 1;
        plat_cond_wait_ns(&g_sync.cv_work, &g_sync.st_lock, period);
        g_sync.wd_waits = 0;
        const uint64_t cur = rt_load_acquire(&g_sync.cur_fence), issued = g_sync.issued, done = g_sync.done;
        const uint32_t seq = vk_draw_crumbs_seq();
        const uint64_t now = plat_now_ns();
        // Idle is nothing outstanding anywhere: every issued value done, no walk recording the
        // next one (cur_fence runs ahead of issued while it does) and no value reserved for a
        // submission the replay has not reached. A walk or a replay that stops is a stall too.
        const bool idle = done >= issued && cur <= issued && g_sync.reserved <= issued;
        if (issued < WATCH_MIN_ISSUED || idle || cur != w_cur || issued != w_issued || done != w_done ||
            seq != w_seq) {
            w_cur = cur;
            w_issued = issued;
            w_done = done;
            w_seq = seq;
            same = 0;
            logged = 0;
            checked_at = now;
            continue;
        }
        if (now - checked_at < period) continue;
        checked_at = now;
        if (++same < WATCH_CHECKS || logged) continue;
        plat_mutex_unlock(&g_sync.st_lock);
        const uint64_t gpu = counter(c);
        // The span watched: four periods, "4s" at the default period.
        rt_log("vk: HANG WATCHDOG (%gs no progress): cur_fence=%llu issued=%llu done=%llu gpu_timeline=%llu "
               "draw_crumbs=%u",
               (double)(WATCH_CHECKS * period) / 1e9, (ull)w_cur, (ull)w_issued, (ull)w_done, (ull)gpu, w_seq);
        if (gpu < w_issued) vk_draw_crumbs_report_fence(gpu + 1);
        vk_draw_crumbs_report();
        plat_mutex_lock(&g_sync.st_lock);
        logged = 1;
    }
}

}  // namespace

uint64_t vk_sync_ticks_ns(uint64_t ticks, uint64_t hz) {
    return (uint64_t)((unsigned __int128)ticks * 1000000000u / hz);
}

int vk_sync_ts_open(VkCommandBuffer cb) { return ts_open(cb); }

void vk_sync_ts_close(VkCommandBuffer cb, int pair, uint64_t fence) { ts_close(cb, pair, fence); }

void vk_sync_ts_stamp() { ts_stamp(); }

uint64_t vk_sync_ts_submit_ns(int pair) { return __atomic_load_n(&g_sync_timing.sub_ns[pair], __ATOMIC_ACQUIRE); }

void vk_sync_watchdog_period(uint64_t ns) { __atomic_store_n(&g_sync.watch_ns, ns, __ATOMIC_RELAXED); }

void vk_sync_start() {
    if (__atomic_load_n(&g_sync.started, __ATOMIC_ACQUIRE)) return;
    plat_mutex_lock(&g_sync.start_lock);
    if (g_sync.started) {
        plat_mutex_unlock(&g_sync.start_lock);
        return;
    }
    if (!vk_init()) rt_fatal("vk: no usable Vulkan device (see the vk: lines above; KEZ_GPU=null runs without a GPU)");
    VkCtx* c = vk_ctx();
    if (vk_command_pool_new(&g_sync.cmd_pool) != VK_SUCCESS) rt_fatal("vk: submission command pool");
    if (g_sync_timing.state == 0 && perf_gpu_timing()) ts_setup(c);
    perf_gpu_stats = gpu_stats;
    // The semaphore never runs behind what this process issued.
    uint64_t first = counter(c);
    if (g_sync.issued > first) {
        VkSemaphoreSignalInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        si.semaphore = c->timeline;
        si.value = g_sync.issued;
        if (vkSignalSemaphore(c->device, &si) != VK_SUCCESS)
            rt_fatal("vk: timeline restart at %llu", (ull)g_sync.issued);
        first = g_sync.issued;
    }
    plat_mutex_lock(&g_sync.st_lock);
    rt_store_release(&g_sync.issued, first);
    rt_store_release(&g_sync.done, first);
    if (g_sync.reserved < first) g_sync.reserved = first;
    plat_mutex_unlock(&g_sync.st_lock);
    mem_note(first);
    if (!plat_thread_spawn(completion_main, c, "vk completion", 0)) rt_fatal("vk: cannot start the completion thread");
    plat_thread_spawn(watchdog_main, c, "vk watchdog", 0);
    __atomic_store_n(&g_sync.started, 1, __ATOMIC_RELEASE);
    // The ASTC decode path is settled before the first submission needs it.
    if (const auto f = clients()->tex_start) f();
    plat_mutex_unlock(&g_sync.start_lock);
}

uint64_t vk_sync_reserve() {
    vk_sync_start();
    plat_mutex_lock(&g_sync.st_lock);
    const uint64_t v = (g_sync.reserved > g_sync.issued ? g_sync.reserved : g_sync.issued) + 1;
    g_sync.reserved = v;
    plat_mutex_unlock(&g_sync.st_lock);
    return v;
}

uint64_t vk_sync_submit(const uint64_t* handles, int n) {
    vk_sync_start();
    VkCtx* c = vk_ctx();
    plat_mutex_lock(&g_sync.sub_lock);
    mem_before_submission();
    const uint64_t fence = g_sync.issued + 1;
    rt_store_release(&g_sync.cur_fence, fence);
    mem_note(fence);
    g_sync.cur_slot = claim_slot(c, fence);
    const uint64_t t0 = perf_begin();
    rec_begin(g_sync.slots[g_sync.cur_slot].cb, fence, VK_CRUMB_SUBMIT, fence);
    g_sync_timing.cur = ts_open(g_sync.slots[g_sync.cur_slot].cb);
    const auto record = clients()->replay_record;
    const int recorded = record ? record(g_sync.slots[g_sync.cur_slot].cb, handles, n, fence) : 0;
    // The walk may have split: the last part is the one cur_slot names now.
    const int slot = g_sync.cur_slot;
    VkCommandBuffer cb = g_sync.slots[slot].cb;
    if (g_sync_timing.cur >= 0) {
        if (recorded)
            ts_close(cb, g_sync_timing.cur, fence);
        else
            ts_free(g_sync_timing.cur);
        g_sync_timing.cur = -1;
    }
    // A part that recorded nothing and never reached the recorder is left as it is (not begun, not
    // submitted); otherwise it is ended.
    if (!(!recorded && rec_drop(cb)) && !rec_end_cb(cb, VK_CRUMB_SUBMIT_END, fence)) vkEndCommandBuffer(cb);
    perf_replay(t0);
    // The uploads the walk made (textures it bound) run ahead of the submission.
    mem_flush(0);
    VkCommandBuffer pro = prologue(c, fence);
    const VkResult r = submit_part(c, pro, recorded ? cb : VK_NULL_HANDLE, fence, 1);
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        rt_fatal("vk: vkQueueSubmit2 of value %llu failed (%d)", (ull)fence, (int)r);
    }
    // An empty last part was never submitted: its command buffer may be begun again at once.
    g_sync.slots[slot].fence = recorded ? fence : 0;
    plat_mutex_lock(&g_sync.st_lock);
    rt_store_release(&g_sync.issued, fence);
    // The watchdog is not woken: it looks at the values once a period, and a submission is no
    // check of its own. The completion thread is woken after the lock is released, so that it
    // does not wake only to wait for the lock (the condition's sequence word keeps the wake-up).
    const bool wake = g_sync.comp_waits;
    g_sync.comp_waits = 0;
    plat_mutex_unlock(&g_sync.st_lock);
    if (wake) plat_cond_signal(&g_sync.cv_comp);
    if (++g_sync.submissions % STATS_EVERY == 0) rec_stats_log();
    plat_mutex_unlock(&g_sync.sub_lock);
    return fence;
}

VkCommandBuffer vk_sync_split() {
    VkCtx* c = vk_ctx();
    const uint64_t fence = g_sync.cur_fence;
    VkCommandBuffer cb = g_sync.slots[g_sync.cur_slot].cb;
    if (g_sync_timing.cur >= 0) ts_close(cb, g_sync_timing.cur, fence);
    g_sync_timing.cur = -1;
    if (!rec_end_cb(cb, 0, 0)) vkEndCommandBuffer(cb);
    mem_flush(0);
    VkCommandBuffer pro = prologue(c, fence);
    const VkResult r = submit_part(c, pro, cb, fence, 0);
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        rt_fatal("vk: vkQueueSubmit2 of a part of value %llu failed (%d)", (ull)fence, (int)r);
    }
    // The part just submitted keeps fence in its slot.
    g_sync.cur_slot = claim_slot(c, fence);
    cb = g_sync.slots[g_sync.cur_slot].cb;
    rec_begin(cb, fence, VK_CRUMB_SUBMIT, fence);
    g_sync_timing.cur = ts_open(cb);
    return cb;
}

uint64_t vk_sync_issued() { return rt_load_acquire(&g_sync.issued); }

uint64_t vk_sync_fence_done() { return rt_load_acquire(&g_sync.done); }

int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns) {
    const uint64_t p0 = perf_begin();
    vk_sync_start();
    plat_mutex_lock(&g_sync.st_lock);
    int ok = 0;
    if (value <= g_sync.issued || value <= g_sync.reserved) {
        const uint64_t t0 = kern_now_ns();
        for (;;) {
            if (g_sync.done >= value) {
                ok = 1;
                break;
            }
            if (timeout_ns >= NO_LIMIT) {
                g_sync.done_waits++;
                plat_cond_wait(&g_sync.cv_done, &g_sync.st_lock);
                g_sync.done_waits--;
                continue;
            }
            const uint64_t spent = kern_now_ns() - t0;
            if (spent >= timeout_ns) break;
            g_sync.done_waits++;
            plat_cond_wait_ns(&g_sync.cv_done, &g_sync.st_lock, timeout_ns - spent);
            g_sync.done_waits--;
        }
    }
    plat_mutex_unlock(&g_sync.st_lock);
    perf_end(PERF_FENCE, p0);
    perf_gpu_wait(p0);
    return ok;
}

void vk_sync_finish() {
    vk_sync_start();
    vk_sync_fence_wait(vk_sync_issued(), NO_LIMIT);
    mem_flush(1);
}

void vk_completion_add(uint64_t fence, void (*fn)(void*), void* arg) {
    plat_mutex_lock(&g_sync.st_lock);
    if (g_sync.qhead + g_sync.qn >= g_sync.qcap) {
        if (g_sync.qhead > 0) {
            for (int i = 0; i < g_sync.qn; i++) g_sync.queue[i] = g_sync.queue[g_sync.qhead + i];
            g_sync.qhead = 0;
        } else {
            const int cap = g_sync.qn ? g_sync.qn * 2 : 256;
            Pending* q = (Pending*)realloc(g_sync.queue, (size_t)cap * sizeof(Pending));
            if (!q) rt_fatal("vk: out of memory (completion queue)");
            g_sync.queue = q;
            g_sync.qcap = cap;
        }
    }
    g_sync.queue[g_sync.qhead + g_sync.qn] = Pending{fence, fn, arg};
    g_sync.qn++;
    // Only a waiting completion thread needs waking: a running one sees the entry before it
    // waits again.
    if (g_sync.done >= fence) {
        // One wake-up it has not yet taken is enough.
        if (g_sync.comp_waits) {
            g_sync.comp_waits = 0;
            plat_cond_signal(&g_sync.cv_comp);
        }
        // While the completion thread waits on the GPU the callback waits with it: the watchdog
        // is woken then (an early wake-up, no check), one wake-up it has not taken being enough.
        if (g_sync.comp_gpu && g_sync.wd_waits) {
            g_sync.wd_waits = 0;
            plat_cond_broadcast(&g_sync.cv_work);
        }
    }
    plat_mutex_unlock(&g_sync.st_lock);
}
