// Windows and present pacing: the pacing decision driven with made-up clocks, the acquire wait's
// sleep and spin decisions through its clock seam, the image ring, the window procedures through
// the game's calling path against the spy back end, and the fatal misuses as death tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "nvn/frame_step.h"
#include "nvn_harness.h"
#include "nvn/nvn_queue.h"
#include "nvn/nvn_window.h"
#include "run_util.h"

namespace {

using nvnh::ga;

constexpr uint64_t P60 = 16666666;  // 1e9 / 60
constexpr uint64_t MS = 1000000;
constexpr uint64_t T0 = 1000 * MS;  // an arbitrary anchor

const NvnPaceInputs AT60 = {0, P60, 60, 0};

// ---- the pacing decision ----

TEST(NvnPace, PeriodFromIntervalAndRefreshRate) {
    struct Row {
        int32_t interval;
        NvnPaceInputs in;
        uint64_t period;
    } rows[] = {
        {1, AT60, 16666666},
        {2, AT60, 33333333},
        {0, AT60, 16666666},
        {-3, AT60, 16666666},
        {1, {0, 0, 240, 0}, 4166666},
        {1, {0, P60, 60, 66666666}, 66666666},    // the background period raises it
        {2, {0, P60, 60, 20 * MS}, 33333333},     // but never lowers it
        {2, {1, 8333333, 60, 0}, 8333333},        // a frame limit replaces it
        {1, {1, 8333333, 60, 50 * MS}, 50 * MS},  // and the background period still raises that
    };
    for (const Row& r : rows) {
        const NvnPace p = nvn_pace_decide(T0, T0 + 1, r.interval, r.in);
        EXPECT_EQ(p.period, r.period) << "interval " << r.interval << " hz " << r.in.vsync_hz;
    }
}

TEST(NvnPace, FirstPresentAndNoPeriodShowAtOnce) {
    NvnPace p = nvn_pace_decide(0, T0, 1, AT60);
    EXPECT_EQ(p.display, T0);
    EXPECT_EQ(p.anchor, T0);
    // Unlimited: a realtime limit without a period shows every present at once.
    p = nvn_pace_decide(T0, T0 + 1, 1, {1, 0, 60, 0});
    EXPECT_EQ(p.period, 0u);
    EXPECT_EQ(p.display, T0 + 1);
    EXPECT_EQ(p.anchor, T0 + 1);
}

TEST(NvnPace, EarlyPresentsAreExactlyOnePeriodApart) {
    uint64_t anchor = 0, now = T0;
    std::vector<uint64_t> shown;
    for (int i = 0; i < 5; ++i, now += MS) {
        const NvnPace p = nvn_pace_decide(anchor, now, 1, AT60);
        shown.push_back(p.display);
        anchor = p.anchor;
    }
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_EQ(shown[i] - shown[i - 1], P60) << i;
    // On time to the nanosecond counts as early.
    const NvnPace p = nvn_pace_decide(T0, T0 + P60, 1, AT60);
    EXPECT_EQ(p.display, T0 + P60);
}

TEST(NvnPace, SlightlyLateShownAtOnceOnTheOldGrid) {
    const uint64_t late = T0 + P60 + 5 * MS;
    NvnPace p = nvn_pace_decide(T0, late, 1, AT60);
    EXPECT_EQ(p.display, late);
    EXPECT_EQ(p.anchor, T0 + P60);
    // The next present, early, is due on the old grid.
    p = nvn_pace_decide(p.anchor, late + MS, 1, AT60);
    EXPECT_EQ(p.display, T0 + 2 * P60);
}

TEST(NvnPace, MoreThanAPeriodLateReanchors) {
    for (const uint64_t lateness : {P60, P60 + 1, 10 * P60}) {
        const uint64_t now = T0 + P60 + lateness;
        NvnPace p = nvn_pace_decide(T0, now, 1, AT60);
        EXPECT_EQ(p.display, now);
        EXPECT_EQ(p.anchor, now) << lateness;
        p = nvn_pace_decide(p.anchor, now + MS, 1, AT60);
        EXPECT_EQ(p.display, now + P60);
    }
    // Just under a period late keeps the grid.
    const NvnPace p = nvn_pace_decide(T0, T0 + 2 * P60 - 1, 1, AT60);
    EXPECT_EQ(p.anchor, T0 + P60);
}

// ---- the acquire wait through its clock seam ----

struct FakeClock {
    uint64_t now = 0;
    int64_t sleep_error = 0;  // added to the first sleep: > 0 wakes late, < 0 early
    uint64_t pause_ns = 100000;
    std::vector<std::string> events;

    NvnWaitClock seam() {
        return {[](void* c) { return ((FakeClock*)c)->now; },
                [](void* c, uint64_t ns) {
                    FakeClock* f = (FakeClock*)c;
                    f->events.push_back("sleep " + std::to_string(ns));
                    f->now += (uint64_t)((int64_t)ns + f->sleep_error);
                    f->sleep_error = 0;
                },
                [](void* c) {
                    FakeClock* f = (FakeClock*)c;
                    f->events.push_back("pause");
                    f->now += f->pause_ns;
                },
                this};
    }
};

std::vector<std::string> pauses(int n) { return std::vector<std::string>(n, "pause"); }
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(NvnWait, SleepsToHalfAMillisecondBeforeThenSpins) {
    struct Row {
        uint64_t remaining;
        int64_t sleep_error;
        std::vector<std::string> want;
    } rows[] = {
        {P60, 0, cat({"sleep 16166666"}, pauses(5))},
        {P60, 300000, cat({"sleep 16166666"}, pauses(2))},              // woke late: less spin
        {P60, -200000, cat({"sleep 16166666", "sleep 200000"}, pauses(5))},  // woke early: sleeps again
        {550000, 0, pauses(6)},                                         // 550 us or less: spin only
        {550001, 0, cat({"sleep 50001"}, pauses(5))},
        {0, 0, {}},
    };
    for (const Row& r : rows) {
        FakeClock f;
        f.now = T0;
        f.sleep_error = r.sleep_error;
        nvn_wait_until(T0 + r.remaining, f.seam());
        EXPECT_EQ(f.events, r.want) << r.remaining << " " << r.sleep_error;
        EXPECT_GE(f.now, T0 + r.remaining);
    }
    FakeClock past;
    past.now = T0;
    nvn_wait_until(T0 - 1, past.seam());
    EXPECT_TRUE(past.events.empty());
}

TEST(NvnWindowRing, ThreeTexturesTwoActiveHandOutZeroOneZeroOne) {
    win_t w{};
    w.ntex = 3;
    w.active = 2;
    FakeClock f;
    std::vector<int32_t> got;
    for (int i = 0; i < 5; ++i) {
        int32_t idx = -1;
        nvn_window_acquire(&w, &idx, f.seam());
        got.push_back(idx);
    }
    EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 0, 1, 0}));
    EXPECT_TRUE(f.events.empty());  // nothing presented: no waits
}

TEST(NvnWindowRing, CounterPastTwoToTheThirtyOneStaysNonNegative) {
    win_t w{};
    w.ntex = 3;
    w.active = 3;
    w.next = 0x80000000u;  // as a signed remainder this would hand out -2
    FakeClock f;
    std::vector<int32_t> got;
    for (int i = 0; i < 3; ++i) {
        int32_t idx = -1;
        nvn_window_acquire(&w, &idx, f.seam());
        got.push_back(idx);
    }
    EXPECT_EQ(got, (std::vector<int32_t>{2, 0, 1}));
    w.next = 0xFFFFFFFFu;
    int32_t idx = -1;
    nvn_window_acquire(&w, &idx, f.seam());
    EXPECT_EQ(idx, 0);  // 2^32 - 1 = 3 * 1431655765
    EXPECT_EQ(w.next, 0u);
}

TEST(NvnWindowRing, ACountBeyondTheRingStops) {
    // A window whose initialisation failed keeps whatever count it was given.
    win_t w{};
    w.ntex = 9;
    w.active = 7;
    FakeClock f;
    int32_t idx;
    char want[128];
    snprintf(want, sizeof want, "FATAL: nvn: WindowAcquireTexture on window %p with 7 active textures", (void*)&w);
    EXPECT_EXIT(nvn_window_acquire(&w, &idx, f.seam()), testing::ExitedWithCode(70), want);
}

// ---- the procedures through the game's calling path ----

// The spy back end with a present that keeps what it was given.
struct Shown {
    const tex_t* tex;
    uint64_t at;
};
std::vector<Shown> shown;
GfxBackend present_spy() {
    GfxBackend b = nvnh::spy_backend;
    b.name = "present spy";
    b.present = [](const tex_t* t, const int*, uint64_t at) { shown.push_back({t, at}); };
    return b;
}
const GfxBackend window_backend = present_spy();

// Calls the named procedure the way the game does, with that back end in place.
uint64_t callx(const char* name, std::initializer_list<uint64_t> xs) {
    nvnh::setup();
    gfx_backend_use(&window_backend);
    const uint64_t addr = nvn_proc_address(name);
    EXPECT_NE(addr, 0u) << name;
    nvnh::CpuBox box{};
    uint64_t args[8] = {};
    int n = 0;
    for (uint64_t x : xs) args[n++] = x;
    if (addr) rt_call_args(&box.c, addr, n, args, n);
    return box.c.x[0];
}

struct NvnWindow : testing::Test {
    tex_t tex[4]{};
    win_builder_t b{};
    win_t w{};

    void SetUp() override {
        shown.clear();
        for (tex_t& t : tex) {
            t.magic = NVN_MAGIC_TEX;
            t.d.width = 1280;
            t.d.height = 720;
            t.d.format = 0x25;
        }
        cfg_set("KEZ_FRAME_QUEUE", nullptr);
    }
    // A builder of n textures (active 0 = all) and the window initialised from it.
    uint64_t init(int32_t n, int32_t active) {
        tex_t* list[4] = {&tex[0], &tex[1], &tex[2], &tex[3]};
        callx("nvnWindowBuilderSetDefaults", {ga(&b)});
        callx("nvnWindowBuilderSetTextures", {ga(&b), (uint64_t)n, ga(list)});
        b.active = active;  // any count, as a builder of another build could hold
        return callx("nvnWindowInitialize", {ga(&w), ga(&b)}) & 0xFF;
    }
    void present(int32_t i) { callx("nvnQueuePresentTexture", {0, ga(&w), (uint64_t)i}); }
};

TEST_F(NvnWindow, BuilderDefaultsKeepTheDevice) {
    memset(&b, 0xAB, sizeof b);
    b.dev = (void*)0x1234;
    callx("nvnWindowBuilderSetDefaults", {ga(&b)});
    EXPECT_EQ(b.dev, (void*)0x1234);
    EXPECT_EQ(b.native, nullptr);
    EXPECT_EQ(b.ntex, 0);
    EXPECT_EQ(b.interval, 1);
    EXPECT_EQ(b.active, 0);
    for (tex_t* t : b.tex) EXPECT_EQ(t, nullptr);
    b.ntex = 3;
    EXPECT_EQ(callx("nvnWindowBuilderGetNumActiveTextures", {ga(&b)}) & 0xFFFFFFFF, 3u);
    callx("nvnWindowBuilderSetNumActiveTextures", {ga(&b), 2});
    EXPECT_EQ(callx("nvnWindowBuilderGetNumActiveTextures", {ga(&b)}) & 0xFFFFFFFF, 2u);
}

TEST_F(NvnWindow, InitializeChecksTheCounts) {
    struct Row {
        int32_t n, active;
        uint64_t ok;
    } rows[] = {{2, 3, 0}, {1, 0, 0}, {0, 0, 0}, {3, 1, 0}, {2, 0, 1}, {3, 2, 1}, {4, 4, 1}};
    for (const Row& r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(init(r.n, r.active), r.ok) << r.n << " " << r.active;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.magic, NVN_MAGIC_WIND);
        const int32_t active = r.active ? r.active : r.n;
        char want[128];
        if (r.ok)
            snprintf(want, sizeof want, "nvn: WindowInitialize %d textures, interval 1, first 1280x720 format 0x25", r.n);
        else
            snprintf(want, sizeof want, "nvn: WindowInitialize with %d textures, %d active", r.n, active);
        EXPECT_NE(err.find(want), std::string::npos) << err;
        EXPECT_EQ(w.active, active);
        EXPECT_EQ(w.tex[0], r.ok ? &tex[0] : nullptr);
    }
}

TEST_F(NvnWindow, PresentGivesTheDisplayTimeAndFreesTheImageAPeriodLater) {
    EXPECT_EQ(frame_step_limit_hz(), 0.0);
    ASSERT_EQ(init(3, 2), 1u);
    present(1);
    ASSERT_EQ(shown.size(), 1u);
    const uint64_t display = shown[0].at;
    EXPECT_EQ(shown[0].tex, &tex[1]);
    EXPECT_EQ(w.presents, 1u);
    EXPECT_EQ(w.ticket[1], 1u);
    EXPECT_EQ(w.pace, display);
    EXPECT_EQ(w.avail[1], display + P60);
    EXPECT_EQ(w.avail[0], 0u);
    EXPECT_EQ(nvn_present_period_ns(), P60);
    EXPECT_EQ(frame_step_limit_hz(), 1e9 / 16666666.0);
    EXPECT_GT(frame_step_limit_hz(), 60.0);

    // The next acquire of image 1, at its display time, waits a period more.
    FakeClock f;
    f.now = display;
    int32_t idx = -1;
    w.next = 1;
    nvn_window_acquire(&w, &idx, f.seam());
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(f.events, cat({"sleep " + std::to_string(P60 - 500000)}, pauses(5)));

    // With the frame queue on, the image is free at its display time.
    cfg_set("KEZ_FRAME_QUEUE", "1");
    present(1);
    EXPECT_EQ(w.presents, 2u);
    EXPECT_EQ(w.ticket[1], 2u);
    ASSERT_EQ(shown.size(), 2u);
    const uint64_t display2 = shown[1].at;
    EXPECT_GE(display2, display + P60);
    EXPECT_EQ(w.avail[1], display2);
    FakeClock g;
    g.now = display2;
    w.next = 1;
    nvn_window_acquire(&w, &idx, g.seam());
    EXPECT_EQ(idx, 1);
    EXPECT_TRUE(g.events.empty());
}

TEST_F(NvnWindow, AcquireFencesTheSyncAndAnswersSuccess) {
    ASSERT_EQ(init(2, 0), 1u);
    sync_t s{};
    s.magic = NVN_MAGIC_SYNC;
    s.fence = 99;
    int32_t idx[2] = {-1, -1};
    EXPECT_EQ(callx("nvnWindowAcquireTexture", {ga(&w), ga(&s), ga(&idx[0])}), 0u);
    EXPECT_EQ(callx("nvnWindowAcquireTexture", {ga(&w), 0, ga(&idx[1])}), 0u);
    EXPECT_EQ(idx[0], 0);
    EXPECT_EQ(idx[1], 1);
    EXPECT_EQ(s.fenced, 3u);
    EXPECT_EQ(s.fence, 0u);
}

TEST_F(NvnWindow, IntervalAndCropSetters) {
    ASSERT_EQ(init(2, 0), 1u);
    testing::internal::CaptureStderr();
    callx("nvnWindowSetPresentInterval", {ga(&w), 2});
    callx("nvnWindowSetPresentInterval", {ga(&w), 2});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nvn: present interval 1 -> 2"), std::string::npos) << err;
    EXPECT_EQ(err.find("nvn: present interval 2 -> 2"), std::string::npos) << err;
    EXPECT_EQ(w.interval, 2);
    callx("nvnWindowSetCrop", {ga(&w), 1, 2, 300, 400});
    EXPECT_EQ(std::vector<int32_t>(w.crop, w.crop + 4), (std::vector<int32_t>{1, 2, 300, 400}));
    callx("nvnWindowSetNumActiveTextures", {ga(&w), 2});
    EXPECT_EQ(callx("nvnWindowGetNumActiveTextures", {ga(&w)}) & 0xFFFFFFFF, 2u);
}

// The procedure scan runs once in the process, at the 120th present, however many windows reach
// theirs: with two windows presenting in turn, one scan. The once-per-process state lives for
// the process, so the presents run in a child that reports its scan lines as its exit code.
TEST_F(NvnWindow, TheProcedureScanRunsOncePerProcessWithTwoWindows) {
    const std::filesystem::path dir = own_temp_dir("kez-nvn-window-scan");
    std::filesystem::create_directories(dir);
    const std::string scan = (dir / "procs.txt").string();
    ASSERT_EQ(init(3, 2), 1u);
    win_t second{};
    ASSERT_EQ(callx("nvnWindowInitialize", {ga(&second), ga(&b)}) & 0xFF, 1u);
    EXPECT_EXIT(
        {
            cfg_set("KEZ_PROC_SCAN", scan.c_str());
            // The death test holds standard error: the child's own goes to a file it reads back.
            const std::string log = (dir / "err.txt").string();
            fflush(stderr);
            if (!freopen(log.c_str(), "w", stderr)) exit(101);
            for (int i = 0; i < 130; i++) {
                present(i % 2);
                callx("nvnQueuePresentTexture", {0, ga(&second), (uint64_t)(i % 2)});
            }
            fflush(stderr);
            const std::string err = slurp(log);
            int scans = 0;
            for (size_t at = err.find("nvn: KEZ_PROC_SCAN: "); at != std::string::npos;
                 at = err.find("nvn: KEZ_PROC_SCAN: ", at + 1))
                scans++;
            exit(second.presents == 130 && w.presents == 130 ? scans : 100);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_TRUE(std::filesystem::exists(scan));
    std::filesystem::remove_all(dir);
}

TEST_F(NvnWindow, MisusesStop) {
    ASSERT_EQ(init(2, 0), 1u);
    EXPECT_EXIT(callx("nvnWindowSetNumActiveTextures", {ga(&w), 1}), testing::ExitedWithCode(70),
                "FATAL: nvn: invalid active window texture count 1");
    EXPECT_EXIT(callx("nvnWindowSetNumActiveTextures", {ga(&w), 3}), testing::ExitedWithCode(70),
                "FATAL: nvn: invalid active window texture count 3");
    EXPECT_EXIT(callx("nvnWindowBuilderSetNumActiveTextures", {ga(&b), 1}), testing::ExitedWithCode(70),
                "FATAL: nvn: unsupported active texture count 1");
    char want[128];
    snprintf(want, sizeof want, "FATAL: nvn: QueuePresentTexture of image 4 on window %p", (void*)&w);
    EXPECT_EXIT(present(4), testing::ExitedWithCode(70), want);
    snprintf(want, sizeof want, "FATAL: nvn: QueuePresentTexture of image 2 on window %p", (void*)&w);
    EXPECT_EXIT(present(2), testing::ExitedWithCode(70), want);  // beyond the ring
    tex_t* list[5] = {};
    snprintf(want, sizeof want, "FATAL: nvn: WindowBuilderSetTextures with 5 textures at %p", (void*)list);
    EXPECT_EXIT(callx("nvnWindowBuilderSetTextures", {ga(&b), 5, ga(list)}), testing::ExitedWithCode(70), want);
    EXPECT_EXIT(callx("nvnWindowBuilderSetTextures", {ga(&b), 2, 0}), testing::ExitedWithCode(70),
                "FATAL: nvn: WindowBuilderSetTextures with 2 textures at \\(nil\\)");
    w.magic = 0;
    EXPECT_EXIT(present(0), testing::ExitedWithCode(70), "FATAL: nvn: QueuePresentTexture of image 0");
}

}  // namespace
