// The asynchronous replay queue without Vulkan: the replay thread runs scripted fakes of the
// submission and the present step (vk_replay_seams), and the timeline's start, reservation and
// fences, the texture release, the texel reads and the core hand-over are wrapped at link time.
// A fake may hold the replay thread at a gate, so a test forces the interleaving it asserts
// (a full ring, a present waiting for the previous one) and waits on events, never on time.
// Each case runs in a child of its own: the mode, the queue and the replay thread live for the
// life of a process, and a fatal stop ends it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_records.h"
#include "present/vk_backend.h"
#include "vkdev_util.h"

namespace {

std::mutex g_m;
std::condition_variable g_cv;
std::vector<std::string> g_ev;  // "submit N", "present V", "release M", "away", "back", "read"
bool g_gate;                    // while set, the fakes hold the replay thread
uint64_t g_issued, g_reserved;  // the fake timeline
uint64_t g_skew;                // added to what the fake submission signals
// Texel reads: the span, the writer fence (rising by g_write_step a call) and the reads so far.
size_t g_span = 16;
uint64_t g_write, g_write_step;
int g_reads;

thread_local bool t_guest;  // the thread holds a virtual core (as the fake core hand-over sees it)

void note(const std::string& e) {
    std::lock_guard<std::mutex> l(g_m);
    g_ev.push_back(e);
    g_cv.notify_all();
}

template <class F>
bool wait_until(F pred) {
    std::unique_lock<std::mutex> l(g_m);
    return g_cv.wait_for(l, std::chrono::seconds(60), pred);
}

int count_of(const std::string& e) {
    int n = 0;
    for (const auto& x : g_ev) n += x == e;
    return n;
}

void hold(std::unique_lock<std::mutex>& l) {
    g_cv.wait(l, [] { return !g_gate; });
}

void close_gate() {
    std::lock_guard<std::mutex> l(g_m);
    g_gate = true;
}

void open_gate() {
    std::lock_guard<std::mutex> l(g_m);
    g_gate = false;
    g_cv.notify_all();
}

// The replay thread's submission: one timeline value, as vk_sync_submit takes it.
uint64_t fake_submit(const uint64_t* h, int n) {
    std::unique_lock<std::mutex> l(g_m);
    g_ev.push_back("submit " + std::to_string(n ? h[0] : 0));
    g_cv.notify_all();
    hold(l);
    g_issued++;
    return g_issued + g_skew;
}

// The present step uses up its reserved value with the present's own submission.
void fake_present(const tex_t*, const int*, uint64_t, uint64_t, uint64_t, uint64_t value) {
    std::unique_lock<std::mutex> l(g_m);
    g_ev.push_back("present " + std::to_string(value));
    g_cv.notify_all();
    hold(l);
    g_issued++;
}

void use_fakes() {
    VkReplaySeams s{fake_submit, fake_present};
    vk_replay_seams(&s);
    gfx_backend_use(&gfx_vulkan_backend);
}

VkReplayStats stats() {
    VkReplayStats s;
    vk_replay_stats(&s);
    return s;
}

}  // namespace

extern "C" {
int __real__Z14kern_core_awayv();
void __real__Z14kern_core_backPi(int* away);

void __wrap__Z13vk_sync_startv() {}
uint64_t __wrap__Z15vk_sync_reservev() {
    std::lock_guard<std::mutex> l(g_m);
    g_reserved = (g_reserved > g_issued ? g_reserved : g_issued) + 1;
    return g_reserved;
}
void __wrap__Z18vk_texture_releasePK5tex_t(const tex_t* t) {
    note("release " + std::to_string((uintptr_t)t->mem));
}
// A guest thread gives its core up: the queue's lock must be free, which another thread proves
// by taking it (bounded: a held lock is reported, not waited for).
int __wrap__Z14kern_core_awayv() {
    if (!t_guest) return __real__Z14kern_core_awayv();
    struct Probe {
        std::mutex m;
        std::condition_variable cv;
        bool took = false;
    };
    auto probe = std::make_shared<Probe>();
    std::thread([probe] {
        stats();
        std::lock_guard<std::mutex> l(probe->m);
        probe->took = true;
        probe->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> l(probe->m);
    if (!probe->cv.wait_for(l, std::chrono::seconds(30), [&] { return probe->took; })) {
        fprintf(stderr, "the replay queue's lock was held while a core was given up\n");
        _exit(3);
    }
    l.unlock();
    note("away");
    return 1;
}
void __wrap__Z14kern_core_backPi(int* away) {
    if (!t_guest) return __real__Z14kern_core_backPi(away);
    if (*away) note("back");
    *away = 0;
}
uint64_t __wrap__Z18vk_sync_fence_donev() { return ~0ull >> 1; }
int __wrap__Z18vk_sync_fence_waitmm(uint64_t, uint64_t) { return 1; }
uint64_t __wrap__Z21vk_texture_last_writePK5tex_t(const tex_t*) {
    std::lock_guard<std::mutex> l(g_m);
    return g_write += g_write_step;
}
size_t __wrap__Z21vk_texture_texel_spanPK5tex_tPK6view_tPK13NVNcopyRegionmm(const tex_t*, const view_t*,
                                                                          const NVNcopyRegion*, uint64_t, uint64_t) {
    return g_span;
}
// Every read returns other bytes than the one before, from byte 3 on.
void __wrap__Z14vk_read_texelsPK5tex_tPK6view_tPK13NVNcopyRegionPhmm(const tex_t*, const view_t*,
                                                                   const NVNcopyRegion*, uint8_t* dst, uint64_t,
                                                                   uint64_t) {
    std::lock_guard<std::mutex> l(g_m);
    g_reads++;
    for (size_t i = 3; i < g_span; i++) dst[i] = (uint8_t)g_reads;
    g_ev.push_back("read");
}
}

namespace {

const std::vector<std::pair<const char*, const char*>> ASYNC = {{"KEZ_REPLAY_ASYNC", "1"}};

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

// The ring holds 1024 items while the replay thread is held inside the first: the next producer
// gives its core up, with the lock free, and waits until the replay takes one; counted under
// "queue full" once as a call and once as a wait. Every item then runs in queue order.
TEST(RthreadsQueue, AFullRingBlocksItsProducerWithTheCoreGivenUp) {
    const ChildRun r = in_child(ASYNC, [] {
        use_fakes();
        close_gate();
        const GfxBackend& be = gfx_vulkan_backend;
        uint64_t h = 1;
        const uint64_t first = be.submit(&h, 1);
        CHILD_CHECK(wait_until([] { return count_of("submit 1") == 1; }));
        for (h = 2; h <= 1025; h++) be.submit(&h, 1);
        VkReplayStats s = stats();
        CHILD_CHECK(s.queued == 1024 && s.busy == 1 && s.calls[DR_FULL] == 0);
        std::atomic<uint64_t> last{0};
        std::thread p([&] {
            t_guest = true;
            uint64_t h1026 = 1026;
            last = be.submit(&h1026, 1);
        });
        CHILD_CHECK(wait_until([] { return count_of("away") == 1; }));
        s = stats();
        CHILD_CHECK(last == 0 && s.calls[DR_FULL] == 1 && s.waits[DR_FULL] == 0 && s.queued == 1024);
        open_gate();
        p.join();
        CHILD_CHECK(last == first + 1025);
        s = stats();
        CHILD_CHECK(s.calls[DR_FULL] == 1 && s.waits[DR_FULL] == 1);
        replay_drain(DR_FINISH);
        std::lock_guard<std::mutex> l(g_m);
        // The producer gave its core up while the replay was held, and took it back after.
        CHILD_CHECK(g_ev.size() == 1028 && g_ev[1] == "away" && count_of("away") == 1 && count_of("back") == 1);
        int next = 1;
        for (const auto& e : g_ev)
            if (e.rfind("submit ", 0) == 0) CHILD_CHECK(e == "submit " + std::to_string(next++));
        CHILD_CHECK(next == 1027 && g_issued == first + 1025);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, "vk: replay on its own thread, at most one frame behind the game (KEZ_REPLAY_ASYNC=1)"),
              1u)
        << r.err;
}

// A drain of a queue with nothing queued and the replay thread idle counts its call and returns
// without a wait and without giving the core up, before the thread exists and after it ran.
TEST(RthreadsQueue, ADrainOfAnIdleQueueCountsACallWithoutAWait) {
    const ChildRun r = in_child(ASYNC, [] {
        use_fakes();
        t_guest = true;
        gfx_vulkan_backend.program_release(nullptr);
        VkReplayStats s = stats();
        CHILD_CHECK(s.calls[DR_PROG_RELEASE] == 1 && s.waits[DR_PROG_RELEASE] == 0 && s.ns[DR_PROG_RELEASE] == 0);
        uint64_t h = 7;
        gfx_vulkan_backend.submit(&h, 1);
        replay_drain(DR_FINISH);
        const uint64_t waited = stats().waits[DR_FINISH];
        replay_drain(DR_FINISH);
        s = stats();
        CHILD_CHECK(s.calls[DR_FINISH] == 2 && s.waits[DR_FINISH] == waited);
        // The only core hand-over was the first drain's, if it had to wait.
        std::lock_guard<std::mutex> l(g_m);
        CHILD_CHECK(count_of("away") == (int)waited && count_of("back") == (int)waited);
        CHILD_CHECK(s.queued == 0 && s.busy == 0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The second of two presents waits until the replay thread has run the first, however many
// releases were queued between them; a release runs after the submission queued before it, on its
// own copy of the texture record.
TEST(RthreadsQueue, APresentWaitsForThePreviousOneAndReleasesKeepQueueOrder) {
    const ChildRun r = in_child(ASYNC, [] {
        use_fakes();
        const GfxBackend& be = gfx_vulkan_backend;
        static tex_t tex[6];
        for (int i = 0; i < 6; i++) tex[i].mem = (uint8_t*)(uintptr_t)(0x1000 * (i + 1));
        close_gate();
        be.present(&tex[0], nullptr, 0);
        CHILD_CHECK(wait_until([] { return !g_ev.empty(); }));
        uint64_t h = 5;
        const uint64_t f = be.submit(&h, 1);
        for (int i = 1; i < 6; i++) be.texture_release(&tex[i]);
        tex_t none{};
        be.texture_release(&none);  // no memory: nothing queued
        be.texture_release(nullptr);
        std::atomic<int> second_done{0};
        std::thread p([&] {
            t_guest = true;
            const int crop[4] = {1, 2, 3, 4};
            be.present(&tex[0], crop, 0);
            second_done = 1;
        });
        CHILD_CHECK(wait_until([] { return count_of("away") == 1; }));
        VkReplayStats s = stats();
        CHILD_CHECK(second_done == 0 && s.calls[DR_FRAME] == 2 && s.presents_queued == 1 && s.presents_done == 0);
        CHILD_CHECK(s.calls[DR_TEX_RELEASE] == 5 && s.waits[DR_TEX_RELEASE] == 0 && s.queued == 6);
        open_gate();
        p.join();
        replay_drain(DR_FINISH);
        s = stats();
        CHILD_CHECK(s.waits[DR_FRAME] == 1 && s.presents_queued == 2 && s.presents_done == 2 && s.game_frames == 2);
        std::vector<std::string> want = {"present " + std::to_string(f - 1), "away", "submit 5"};
        for (int i = 1; i < 6; i++) want.push_back("release " + std::to_string(0x1000 * (i + 1)));
        want.push_back("back");
        want.push_back("present " + std::to_string(f + 1));
        std::lock_guard<std::mutex> l(g_m);
        // "away" and "back" come from the presenting thread, the rest from the replay thread.
        std::vector<std::string> replayed, mine;
        for (const auto& e : g_ev) (e == "away" || e == "back" ? mine : replayed).push_back(e);
        std::vector<std::string> want_replayed;
        for (const auto& e : want)
            if (e != "away" && e != "back") want_replayed.push_back(e);
        CHILD_CHECK(replayed == want_replayed);
        CHILD_CHECK((mine == std::vector<std::string>{"away", "back"}));
        CHILD_CHECK(gfx_counters.frames == 2);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Values are reserved at queueing, above every value issued or reserved before, one each for
// consecutive submits; a submit of no handles still takes and signals one.
TEST(RthreadsQueue, SubmitsReturnConsecutiveValuesAboveEveryIssuedOrReservedOne) {
    const ChildRun r = in_child(ASYNC, [] {
        use_fakes();
        const GfxBackend& be = gfx_vulkan_backend;
        g_issued = 10;
        g_reserved = 12;  // 11 and 12 are promised to earlier work
        close_gate();
        uint64_t h = 9;
        const uint64_t a = be.submit(&h, 1);
        const uint64_t b = be.submit(nullptr, 0);
        const uint64_t c = be.submit(&h, 1);
        CHILD_CHECK(a == 13 && b == 14 && c == 15);
        {
            std::lock_guard<std::mutex> l(g_m);
            g_issued = 12;  // that earlier work is submitted
        }
        open_gate();
        replay_drain(DR_FINISH);
        std::lock_guard<std::mutex> l(g_m);
        CHILD_CHECK(g_issued == 15 && count_of("submit 0") == 1 && count_of("submit 9") == 2);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A replayed submission that signals another value than the one reserved stops the process.
TEST(RthreadsQueue, ASubmissionSignallingAnotherValueStops) {
    const ChildRun r = in_child(ASYNC, [] {
        use_fakes();
        g_skew = 1;
        gfx_vulkan_backend.submit(nullptr, 0);
        replay_drain(DR_FINISH);
        CHILD_CHECK(false);
    });
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: replayed submission signalled 2, queued as 1")) << r.err;
}

// The line's text: reasons with activity in order, separated by semicolons, the check's totals
// when it examined reads, " no waits" for a quiet period.
TEST(RthreadsQueue, TheStatisticsTextListsOnlyReasonsWithActivity) {
    struct Case {
        std::vector<std::array<uint64_t, 4>> reasons;  // reason, calls, waits, ns
        uint64_t ck[4];
        const char* text;
    };
    const Case cases[] = {
        {{}, {0, 0, 0, 0}, " no waits"},
        {{{DR_FINISH, 2, 1, 1500000}}, {0, 0, 0, 0}, " finish 2 calls, 1 waited 1.5 ms"},
        {{{DR_POOL_FINI, 1, 0, 0}, {DR_TEX_RELEASE, 4, 0, 0}, {DR_CHECK, 0, 1, 260000}},
         {0, 0, 0, 0},
         " pool_fini 1 calls, 0 waited 0.0 ms; texture_release (queued) 4 calls, 0 waited 0.0 ms; check drain 0 calls, 1 "
         "waited 0.3 ms"},
        {{{DR_FRAME, 1800, 3, 12000000}},
         {45, 45, 40, 2},
         " frame bound 1800 calls, 3 waited 12.0 ms; check (run): 45 reads, 45 differ, 40 without a recorded write, 2 "
         "with the queue idle"},
    };
    for (const Case& c : cases) {
        VkReplayStats s{};
        for (const auto& x : c.reasons) {
            s.calls[x[0]] = x[1];
            s.waits[x[0]] = x[2];
            s.ns[x[0]] = x[3];
        }
        s.ck_reads = c.ck[0];
        s.ck_diff = c.ck[1];
        s.ck_diff_unexplained = c.ck[2];
        s.ck_diff_idle = c.ck[3];
        char out[1024];
        vk_replay_line(&s, out);
        EXPECT_STREQ(out, c.text);
    }
    VkReplayStats all{};
    for (int i = 0; i < DR_COUNT; i++) all.calls[i] = all.waits[i] = all.ns[i] = ~0ull;
    all.ck_reads = all.ck_diff = all.ck_diff_unexplained = all.ck_diff_idle = ~0ull;
    char out[1024];
    vk_replay_line(&all, out);
    // The longest figures still leave every entry whole.
    const std::string text = out;
    EXPECT_LT(text.size(), 1024u);
    EXPECT_GE(count(text, " calls, "), 9u);
    EXPECT_EQ(text.substr(text.size() - 3), " ms");
}

// The line comes at game frames 1800 and 3600 with what each period saw: a release and a drain
// before the first, presents alone after it.
TEST(RthreadsQueue, TheLineEvery1800GameFramesCoversItsPeriod) {
    const ChildRun r = in_child(ASYNC, [] {
        use_fakes();
        const GfxBackend& be = gfx_vulkan_backend;
        static tex_t t;
        t.mem = (uint8_t*)(uintptr_t)0x4000;
        be.program_release(nullptr);
        be.texture_release(&t);
        for (int i = 0; i < 3600; i++) be.present(&t, nullptr, 0);
        replay_drain(DR_FINISH);
        CHILD_CHECK(stats().game_frames == 3600);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, "vk: replay queue at frame "), 2u) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: replay queue at frame 1800: texture_release (queued) 1 calls, 0 waited 0.0 ms; "
                                "program_release 1 calls, 0 waited 0.0 ms; frame bound 1800 calls, "))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: replay queue at frame 3600: frame bound 1800 calls, ")) << r.err;
    const size_t at = r.err.find("frame 3600:");
    EXPECT_EQ(r.err.find(';', at) > r.err.find('\n', at), true) << r.err;
}

// ---- the replay check ----

NVNcopyRegion region() { return {1, 2, 0, 4, 2, 1}; }

// Unset or exactly "0" is off; any other value, two zeros or a word, is on, said once.
TEST(RthreadsCheck, TheSwitchReadsOnlyExactlyZeroAsOff) {
    struct Case {
        const char* value;
        int on;
    };
    for (const Case c : {Case{nullptr, 0}, Case{"0", 0}, Case{"00", 1}, Case{"word", 1}}) {
        const ChildRun r = in_child({{"KEZ_REPLAY_ASYNC", "1"}, {"KEZ_REPLAY_CHECK", c.value}}, [] {
            use_fakes();
            static tex_t t;
            t.mem = (uint8_t*)(uintptr_t)0x8000;
            const NVNcopyRegion rg = region();
            uint8_t dst[16] = {};
            for (int i = 0; i < 3; i++) gfx_vulkan_backend.read_texels(&t, nullptr, &rg, dst, 8, 16);
            fprintf(stderr, "reads %d examined %llu\n", g_reads, (unsigned long long)stats().ck_reads);
        });
        EXPECT_EQ(r.code, 0) << r.err;
        const char* line = "vk: KEZ_REPLAY_CHECK: every ReadTexels is read again after a full replay drain and compared";
        EXPECT_EQ(count(r.err, line), c.on ? 1u : 0u) << (c.value ? c.value : "unset") << r.err;
        EXPECT_TRUE(has_text(r.err, c.on ? "reads 6 examined 3\n" : "reads 3 examined 0\n")) << r.err;
    }
}

// Every read differs from its check: the first 40 are described, the counters go on; with the
// writer fence unchanged over the drain each is without a recorded write, and idle at the read.
TEST(RthreadsCheck, DetailLinesStopAfter40DifferencesWhileTheCountersGoOn) {
    const ChildRun r = in_child({{"KEZ_REPLAY_ASYNC", "1"}, {"KEZ_REPLAY_CHECK", "1"}}, [] {
        use_fakes();
        static tex_t t;
        t.mem = (uint8_t*)(uintptr_t)0x8000;
        t.d.format = 37;
        const NVNcopyRegion rg = region();
        uint8_t dst[16] = {};
        for (int i = 0; i < 45; i++) gfx_vulkan_backend.read_texels(&t, nullptr, &rg, dst, 8, 16);
        VkReplayStats s = stats();
        CHILD_CHECK(s.ck_reads == 45 && s.ck_diff == 45 && s.ck_diff_unexplained == 45 && s.ck_diff_idle == 45);
        CHILD_CHECK(s.calls[DR_READ_TEXELS] == 45 && s.calls[DR_CHECK] == 45);
        // A writer fence that moves over the drain explains the difference; a read made while
        // the replay is busy is not counted as idle.
        g_write_step = 1;
        close_gate();
        uint64_t h = 3;
        gfx_vulkan_backend.submit(&h, 1);
        CHILD_CHECK(wait_until([] { return count_of("submit 3") == 1; }));
        std::thread reader([&] {
            t_guest = true;
            uint8_t d[16] = {};
            gfx_vulkan_backend.read_texels(&t, nullptr, &rg, d, 8, 16);
        });
        CHILD_CHECK(wait_until([] { return count_of("away") == 1; }));
        open_gate();
        reader.join();
        s = stats();
        CHILD_CHECK(s.ck_reads == 46 && s.ck_diff == 46 && s.ck_diff_unexplained == 45 && s.ck_diff_idle == 45);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, "vk: replay check: ReadTexels of "), 40u) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: replay check: ReadTexels of 0x8000 (format 0x25, 4x2x1 at 1,2,0) differs at byte 3 "
                                "of 16; writer fence 0 at the read, 0 after the drain, done 9223372036854775807; queue "
                                "idle at the read\n"))
        << r.err;
}

}  // namespace
