// The timeline submission's steps on lavapipe with the validation layer, each case in a child of
// its own (vkdev_util.h: the device and the submission threads live as long as their process).
// The replay walk is scripted (vk_exec_record wrapped at link time): it records nothing, a number
// of barriers per part, splits, or a GPU wait on a VkEvent that the case sets later, so a value can
// be held back on the GPU for as long as a case needs. The queue submissions are seen, and failed
// on demand, through rec_submit, and the watchdog's checks and reports through the draw-crumb
// calls, all wrapped at link time. Order of events is asserted, never durations.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/host.h"
#include "present/perfmon.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "vkpool_util.h"

extern "C" {
int __real__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(VkCommandBuffer cb, const uint64_t* h, int n, uint64_t fence);
VkResult __real__Z10rec_submitPK13VkSubmitInfo2(const VkSubmitInfo2* si);
uint32_t __real__Z18vk_draw_crumbs_seqv();
void __real__Z21vk_draw_crumbs_reportv();
void __real__Z27vk_draw_crumbs_report_fencem(uint64_t fence);
}

namespace {

// The scripted walk: the first part waits for `wait` on the GPU (when set), then each of the
// splits + 1 parts records `commands` barriers; between parts the walk splits.
struct Script {
    bool on;
    int commands;
    int splits;
    VkEvent wait;
    PlatEvent* hold;  // the walk waits for it on the CPU before recording, when set
    std::vector<VkCommandBuffer> cbs;  // every part's command buffer, in order
};
Script g_script;

struct Submitted {
    uint32_t ncb, nsig;
    VkCommandBuffer cb[2];
    uint64_t value;
};
std::vector<Submitted> g_subs;
VkResult g_fail = VK_SUCCESS;

int g_timing;

std::atomic<uint32_t> g_checks, g_reports;
std::atomic<uint64_t> g_report_fence;
PlatEvent g_watch_ev;

void barriers(VkCommandBuffer cb, int n) {
    for (int i = 0; i < n; i++)
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
}

VkEvent new_event() {
    VkEventCreateInfo ei{};
    ei.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    VkEvent e = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreateEvent(vk_ctx()->device, &ei, nullptr, &e) == VK_SUCCESS);
    return e;
}

void set_event(VkEvent e) { CHILD_CHECK(vkSetEvent(vk_ctx()->device, e) == VK_SUCCESS); }

// Submits the scripted walk; its settings return to nothing recorded afterwards.
uint64_t scripted(int commands, int splits = 0, VkEvent wait = VK_NULL_HANDLE) {
    g_script.on = true;
    g_script.commands = commands;
    g_script.splits = splits;
    g_script.wait = wait;
    g_script.cbs.clear();
    const uint64_t v = vk_sync_submit(nullptr, 0);
    g_script.on = false;
    return v;
}

// Waits until the watchdog made n more checks than `from`, or 60 s passed (a hang).
void await_checks(uint32_t from, uint32_t n) {
    const uint64_t t0 = plat_now_ns();
    while (g_checks.load() < from + n && plat_now_ns() - t0 < 60000000000ull) plat_event_wait_ns(&g_watch_ev, 100000000);
}

void await_reports(uint32_t n) {
    const uint64_t t0 = plat_now_ns();
    while (g_reports.load() < n && plat_now_ns() - t0 < 60000000000ull) plat_event_wait_ns(&g_watch_ev, 100000000);
}

// The reports so far, once the timeline is idle at value v and the watchdog has made a check since:
// a stall it saw before (a slow GPU or completion thread on a loaded machine stalls for real) is
// counted by then, and an idle timeline starts no new one.
uint32_t reports_when_idle(uint64_t v) {
    CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);
    await_checks(g_checks.load(), 1);
    return g_reports.load();
}

}  // namespace

extern "C" int __wrap__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(VkCommandBuffer cb, const uint64_t* h, int n,
                                                                  uint64_t fence) {
    if (!g_script.on) return __real__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(cb, h, n, fence);
    if (g_script.hold) plat_event_wait(g_script.hold);
    g_script.cbs.push_back(cb);
    int in_part = 0;
    if (g_script.wait) {
        rec_drain();  // the recorder thread has begun the part: this call is made directly
        vkCmdWaitEvents(cb, 1, &g_script.wait, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                        nullptr, 0, nullptr, 0, nullptr);
        in_part = 1;
    }
    for (int i = 0; i < g_script.splits; i++) {
        barriers(cb, g_script.commands);
        cb = vk_sync_split();
        g_script.cbs.push_back(cb);
        in_part = 0;
    }
    barriers(cb, g_script.commands);
    return in_part + g_script.commands;
}

extern "C" VkResult __wrap__Z10rec_submitPK13VkSubmitInfo2(const VkSubmitInfo2* si) {
    Submitted s{si->commandBufferInfoCount, si->signalSemaphoreInfoCount, {}, 0};
    for (uint32_t i = 0; i < s.ncb && i < 2; i++) s.cb[i] = si->pCommandBufferInfos[i].commandBuffer;
    if (s.nsig) s.value = si->pSignalSemaphoreInfos[0].value;
    g_subs.push_back(s);
    if (g_fail != VK_SUCCESS) return g_fail;
    return __real__Z10rec_submitPK13VkSubmitInfo2(si);
}

// A report reads the sequence too: only the watchdog's checks count, so a check counted after a
// report began comes after the report is counted.
thread_local bool t_in_report;

// Called once per watchdog check.
extern "C" uint32_t __wrap__Z18vk_draw_crumbs_seqv() {
    if (!t_in_report) {
        g_checks++;
        plat_event_set(&g_watch_ev);
    }
    return __real__Z18vk_draw_crumbs_seqv();
}

// Called at the end of every watchdog report.
extern "C" void __wrap__Z21vk_draw_crumbs_reportv() {
    t_in_report = true;
    __real__Z21vk_draw_crumbs_reportv();
    t_in_report = false;
    g_reports++;
    plat_event_set(&g_watch_ev);
}

extern "C" void __wrap__Z27vk_draw_crumbs_report_fencem(uint64_t fence) {
    t_in_report = true;
    g_report_fence = fence;
    __real__Z27vk_draw_crumbs_report_fencem(fence);
}

// GPU timing on while a case asks for it.
extern "C" int __wrap__Z15perf_gpu_timingv() { return g_timing; }

namespace {

// A submission of no handles consumes a value and signals it with no command buffer; a last part
// that recorded nothing is ended but not submitted, its command buffer free for the next
// submission though the GPU has not passed the value; two splits make three parts of one value,
// only the last signalling it.
TEST(VkSyncTimeline, EmptyPartsAndSplits) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        const uint64_t base = vk_sync_issued();
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 1);
        CHILD_CHECK(g_subs.size() == 1 && g_subs[0].ncb == 0 && g_subs[0].nsig == 1 && g_subs[0].value == base + 1);
        CHILD_CHECK(vk_sync_fence_wait(base + 1, WAIT_FOREVER) == 1);

        VkEvent hold = new_event();
        const uint64_t held = scripted(0, 0, hold);
        CHILD_CHECK(g_subs.back().ncb == 1 && g_subs.back().value == held);
        const uint64_t empty = scripted(0);
        const VkCommandBuffer empty_cb = g_script.cbs[0];
        CHILD_CHECK(g_subs.back().ncb == 0 && g_subs.back().nsig == 1 && g_subs.back().value == empty);
        const uint64_t next = scripted(1);
        CHILD_CHECK(g_script.cbs[0] == empty_cb);
        CHILD_CHECK(vk_sync_fence_done() < held);  // the GPU still waits
        CHILD_CHECK(g_subs.back().ncb == 1 && g_subs.back().cb[0] == empty_cb && g_subs.back().value == next);
        set_event(hold);
        CHILD_CHECK(vk_sync_fence_wait(next, WAIT_FOREVER) == 1);

        const size_t before = g_subs.size();
        const uint64_t split = scripted(1, 2);
        CHILD_CHECK(g_script.cbs.size() == 3 && g_subs.size() == before + 3);
        CHILD_CHECK(g_script.cbs[0] != g_script.cbs[1] && g_script.cbs[1] != g_script.cbs[2] &&
                    g_script.cbs[0] != g_script.cbs[2]);
        for (int i = 0; i < 3 && g_subs.size() == before + 3; i++) {
            const Submitted& s = g_subs[before + (size_t)i];
            CHILD_CHECK(s.ncb == 1 && s.cb[0] == g_script.cbs[(size_t)i]);
            CHILD_CHECK(s.nsig == (i == 2 ? 1u : 0u));
        }
        CHILD_CHECK(g_subs.back().value == split && split == next + 1);
        CHILD_CHECK(vk_sync_fence_wait(split, WAIT_FOREVER) == 1);
        vkDestroyEvent(vk_ctx()->device, hold, nullptr);
    });
    expect_clean(r);
}

// Reserved values: handed out as max(reserved, issued) + 1 and consumed in order by the
// submissions; a wait above both issued and reserved answers 0 at once, a wait for 0 answers 1, a
// time-out of 0 answers whether the value is done without waiting for it.
TEST(VkSyncTimeline, ReservedValuesAndWaits) {
    const ChildRun r = in_child({}, [] {
        const uint64_t base = vk_sync_issued();
        CHILD_CHECK(vk_sync_reserve() == base + 1);
        CHILD_CHECK(vk_sync_reserve() == base + 2);
        CHILD_CHECK(vk_sync_fence_wait(base + 3, WAIT_FOREVER) == 0);
        CHILD_CHECK(vk_sync_fence_wait(0, 0) == 1);
        CHILD_CHECK(vk_sync_fence_wait(0, WAIT_FOREVER) == 1);
        VkEvent hold = new_event();
        CHILD_CHECK(scripted(0, 0, hold) == base + 1);
        CHILD_CHECK(vk_sync_fence_wait(base + 1, 0) == 0);  // held on the GPU
        CHILD_CHECK(vk_sync_fence_wait(base + 2, 0) == 0);  // reserved, not issued
        CHILD_CHECK(vk_sync_fence_wait(base + 2, 1000000) == 0);
        set_event(hold);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 2);
        CHILD_CHECK(vk_sync_reserve() == base + 3);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 3);
        CHILD_CHECK(vk_sync_fence_wait(base + 3, WAIT_FOREVER) == 1);
        CHILD_CHECK(vk_sync_fence_wait(base + 1, 0) == 1);
        CHILD_CHECK(vk_sync_reserve() == base + 4);
        vkDestroyEvent(vk_ctx()->device, hold, nullptr);
    });
    expect_clean(r);
}

PerfGpu stats() {
    PerfGpu g{};
    CHILD_CHECK(perf_gpu_stats != nullptr);
    if (perf_gpu_stats) perf_gpu_stats(&g);
    return g;
}

// GPU timing: every part gets a pair of timestamps while fewer than 1024 are in flight, further
// parts count as missed; of more than four parts closed between two submissions only four get a
// submit time; a part nested in another adds only its own time, so the busy time stays below the
// wall time; the clock correlation works on lavapipe.
TEST(VkSyncTimeline, GpuTiming) {
    const ChildRun r = in_child({}, [] {
        g_timing = 1;
        vk_sync_start();
        PerfGpu g = stats();
        CHILD_CHECK(g.have_gpu == 1 && g.gpu_parts == 0);

        uint64_t t0 = plat_now_ns();
        const uint64_t many = scripted(1, 1100);
        CHILD_CHECK(vk_sync_fence_wait(many, WAIT_FOREVER) == 1);
        uint64_t wall = plat_now_ns() - t0;
        g = stats();
        CHILD_CHECK(g.gpu_parts == 1024 && g.gpu_missed == 1101 - 1024);
        CHILD_CHECK(g.gpu_ns > 0 && g.gpu_ns < wall);
        CHILD_CHECK(g.have_idle == 1);

        // Six parts closed before one submission, in the upload batch the next submission flushes.
        const uint64_t v = vk_sync_issued() + 1;
        VkCommandBuffer cb = vk_upload_begin();
        int pairs[6];
        for (int& p : pairs) p = vk_sync_ts_open(cb);
        for (int i = 5; i >= 0; i--) vk_sync_ts_close(cb, pairs[i], v);
        vk_sync_ts_stamp();
        for (int i = 0; i < 6; i++) CHILD_CHECK((vk_sync_ts_submit_ns(pairs[i]) != 0) == (i >= 2));
        vk_upload_end();
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == v);
        CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);
        g = stats();
        CHILD_CHECK(g.gpu_parts == 6 && g.gpu_missed == 0);

        // A fill inside two nested parts: counted once.
        VmaAllocation a;
        const VkDeviceSize size = 256ull << 20;
        VkBuffer b = device_buffer(size, &a);
        const uint64_t w = vk_sync_issued() + 1;
        cb = vk_upload_begin();
        const int outer = vk_sync_ts_open(cb);
        const int inner = vk_sync_ts_open(cb);
        rc_vkCmdFillBuffer(cb, b, 0, size, 7);
        vk_sync_ts_close(cb, inner, w);
        vk_sync_ts_close(cb, outer, w);
        vk_upload_end();
        t0 = plat_now_ns();
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == w);
        CHILD_CHECK(vk_sync_fence_wait(w, WAIT_FOREVER) == 1);
        wall = plat_now_ns() - t0;
        g = stats();
        CHILD_CHECK(g.gpu_parts == 2);
        CHILD_CHECK(g.gpu_ns > 0 && g.gpu_ns < wall);
        vmaDestroyBuffer(vk_ctx()->vma, b, a);
    });
    expect_clean(r);
}

// The watchdog: quiet below 101 issued values; a stall is logged once, with the value it stopped
// at and the span it watched (four periods of 20 ms), and again after the timeline moved and
// stalled anew.
TEST(VkSyncTimeline, WatchdogLogsEachStallOnce) {
    const ChildRun r = in_child({}, [] {
        plat_event_init(&g_watch_ev, 0, 0);
        vk_sync_watchdog_period(20000000);
        vk_sync_start();
        VkEvent hold = new_event();
        const uint64_t early = scripted(0, 0, hold);
        CHILD_CHECK(early < 101);
        await_checks(g_checks.load(), 12);
        CHILD_CHECK(g_reports.load() == 0);
        set_event(hold);
        while (vk_sync_issued() < 101) vk_sync_submit(nullptr, 0);
        uint32_t before = reports_when_idle(vk_sync_issued());
        for (int stall = 0; stall < 2; stall++) {
            CHILD_CHECK(vkResetEvent(vk_ctx()->device, hold) == VK_SUCCESS);
            const uint64_t v = scripted(0, 0, hold);
            fprintf(stderr, "stalled at %llu\n", (unsigned long long)v);
            // The report naming v; a slow walk of v on a loaded machine may be reported before it.
            const uint64_t t0 = plat_now_ns();
            while (g_report_fence.load() != v && plat_now_ns() - t0 < 60000000000ull)
                plat_event_wait_ns(&g_watch_ev, 100000000);
            CHILD_CHECK(g_report_fence.load() == v);
            await_checks(g_checks.load(), 1);
            const uint32_t reported = g_reports.load();
            CHILD_CHECK(reported > before);
            await_checks(g_checks.load(), 12);
            CHILD_CHECK(g_reports.load() == reported);
            set_event(hold);
            before = reports_when_idle(v);
        }
        // Nothing outstanding: an idle timeline is no stall.
        await_checks(g_checks.load(), 12);
        CHILD_CHECK(g_reports.load() == before);
        vkDestroyEvent(vk_ctx()->device, hold, nullptr);
    });
    expect_clean(r);
    size_t lines = 0;
    for (size_t at = 0; (at = r.err.find("stalled at ", at)) != std::string::npos; at++) {
        const unsigned long long v = strtoull(r.err.c_str() + at + 11, nullptr, 10);
        char line[200];
        snprintf(line, sizeof line,
                 "vk: HANG WATCHDOG (0.08s no progress): cur_fence=%llu issued=%llu done=%llu gpu_timeline=%llu "
                 "draw_crumbs=0",
                 v, v, v - 1, v - 1);
        size_t n = 0;
        for (size_t at = 0; (at = r.err.find(line, at)) != std::string::npos; at++) n++;
        EXPECT_EQ(n, 1u) << line << "\n" << r.err;
        lines++;
    }
    EXPECT_EQ(lines, 2u);
}

// Work outstanding that the GPU has not been given is no idle timeline either: a value reserved
// for a submission the replay never reaches, and a walk held on the CPU while it records the next
// value, are each logged as a stall once, with the values they stopped at.
TEST(VkSyncTimeline, WatchdogSeesAStuckReplay) {
    const ChildRun r = in_child({}, [] {
        plat_event_init(&g_watch_ev, 0, 0);
        vk_sync_watchdog_period(20000000);
        vk_sync_start();
        while (vk_sync_issued() < 101) vk_sync_submit(nullptr, 0);
        const uint64_t base = vk_sync_issued();
        const uint32_t before = reports_when_idle(base);
        fprintf(stderr, "idle at %llu\n", (unsigned long long)base);
        CHILD_CHECK(vk_sync_reserve() == base + 1);
        await_reports(before + 1);
        CHILD_CHECK(g_reports.load() == before + 1);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 1);  // the reserved value, submitted
        const uint32_t between = reports_when_idle(base + 1);
        PlatEvent hold;
        plat_event_init(&hold, 1, 0);
        g_script.hold = &hold;
        std::thread walk([] { scripted(1); });
        await_reports(between + 1);
        CHILD_CHECK(g_reports.load() == between + 1);
        plat_event_set(&hold);
        walk.join();
        g_script.hold = nullptr;
        CHILD_CHECK(vk_sync_fence_wait(base + 2, WAIT_FOREVER) == 1);
    });
    expect_clean(r);
    const size_t at = r.err.find("idle at ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const unsigned long long v = strtoull(r.err.c_str() + at + 8, nullptr, 10);
    char reserved[200], walking[200];
    snprintf(reserved, sizeof reserved,
             "vk: HANG WATCHDOG (0.08s no progress): cur_fence=%llu issued=%llu done=%llu gpu_timeline=%llu draw_crumbs=0",
             v, v, v, v);
    snprintf(walking, sizeof walking,
             "vk: HANG WATCHDOG (0.08s no progress): cur_fence=%llu issued=%llu done=%llu gpu_timeline=%llu draw_crumbs=0",
             v + 2, v + 1, v + 1, v + 1);
    // Each stall logged once; the reports of the loaded machine's real stalls come beside them.
    for (const char* line : {reserved, walking}) {
        size_t n = 0;
        for (size_t at = 0; (at = r.err.find(line, at)) != std::string::npos; at++) n++;
        EXPECT_EQ(n, 1u) << line << "\n" << r.err;
    }
}

void no_op(void*) {}

// Wake-ups before a whole period (here callbacks queued for a done value while a value is held on
// the GPU) are no checks: however many, they log no stall.
TEST(VkSyncTimeline, WatchdogCountsWholePeriodsOnly) {
    const ChildRun r = in_child({}, [] {
        plat_event_init(&g_watch_ev, 0, 0);
        vk_sync_watchdog_period(60000000000ull);
        vk_sync_start();
        while (vk_sync_issued() < 101) vk_sync_submit(nullptr, 0);
        CHILD_CHECK(vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER) == 1);
        const uint64_t done = vk_sync_fence_done();
        VkEvent hold = new_event();
        const uint64_t v = scripted(0, 0, hold);
        // A callback wakes the watchdog only while the completion thread waits on the GPU: one
        // added before that thread got there (or between two of its waits) wakes nothing, and
        // another is added rather than waiting out the period.
        for (int i = 0; i < 12; i++) {
            const uint32_t from = g_checks.load();
            const uint64_t t0 = plat_now_ns();
            while (g_checks.load() < from + 1 && plat_now_ns() - t0 < 60000000000ull) {
                vk_completion_add(done, no_op, nullptr);
                plat_event_wait_ns(&g_watch_ev, 100000000);
            }
        }
        CHILD_CHECK(g_checks.load() >= 12);
        CHILD_CHECK(g_reports.load() == 0);
        set_event(hold);
        CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);
        vkDestroyEvent(vk_ctx()->device, hold, nullptr);
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "HANG WATCHDOG")) << r.err;
}

// A queue submission that fails with a lost device reports the device fault, then stops the
// process with exit code 70: for the last part and for a part before a split.
TEST(VkSyncTimeline, LostDeviceStops) {
    const struct {
        int splits;
        const char* fatal;
    } cases[] = {
        {0, "FATAL: vk: vkQueueSubmit2 of value 1 failed (-4)"},
        {1, "FATAL: vk: vkQueueSubmit2 of a part of value 1 failed (-4)"},
    };
    for (const auto& c : cases) {
        const int splits = c.splits;
        const ChildRun r = in_child({}, [splits] {
            vk_sync_start();
            g_fail = VK_ERROR_DEVICE_LOST;
            scripted(1, splits);
            fprintf(stderr, "returned\n");
        });
        EXPECT_EQ(r.code, 70) << r.err;
        const size_t lost = r.err.find("vk: device lost"), fatal = r.err.find(std::string(c.fatal) + "\n");
        EXPECT_NE(lost, std::string::npos) << r.err;
        EXPECT_NE(fatal, std::string::npos) << r.err;
        EXPECT_LT(lost, fatal) << r.err;
        EXPECT_FALSE(has_text(r.err, "returned")) << r.err;
    }
}

// Host counter ticks to nanoseconds stay exact at days of uptime, where ticks x 10^9 no longer
// fits 64 bits: a nanosecond counter, a 10 MHz one and a 3 GHz one.
TEST(VkSyncTimeline, TicksToNanosecondsAtDaysOfUptime) {
    const uint64_t day = 86400;
    const struct {
        uint64_t ticks, hz, ns;
    } cases[] = {
        {3 * day * 1000000000ull + 7, 1000000000ull, 3 * day * 1000000000ull + 7},
        {40 * day * 10000000ull + 3, 10000000ull, 40 * day * 1000000000ull + 300},
        {3 * day * 3000000000ull + 3, 3000000000ull, 3 * day * 1000000000ull + 1},
        {~0ull, 1000000000ull, ~0ull},
        {0, 1000000000ull, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(vk_sync_ticks_ns(c.ticks, c.hz), c.ns) << c.ticks << " at " << c.hz;
}

}  // namespace
