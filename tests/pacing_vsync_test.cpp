// The emulated display's "vsync" thread on a fake clock: its sleep seam records each absolute due
// time and moves the clock there (later when a test asks for a late wake), its signal seam records
// each event signalled. The assertions are the due times and the order of signals, never
// durations. The thread starts once per process and the refresh rate is read once, so every case
// that depends on either runs in a fresh child process (a death test that exits 0 when it held).
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "nvn/gfx_vsync.h"
#include "platform/platform.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint64_t MS = 1000000;
constexpr uint64_t START = 1000 * MS;

// Never destroyed: the vsync thread may still wait on them while the process exits.
std::mutex& g_m = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
std::atomic<uint64_t> g_now{START};
std::vector<std::string> g_ev;        // "sleep <due - START>" and "signal <event>"
std::vector<uint64_t> g_dues;
std::map<size_t, uint64_t> g_late;     // sleep number (from 1) -> how late it wakes
size_t g_stop_after = 1u << 30;        // sleeps that return; the next one never does
size_t g_hold_at;                      // this sleep waits until g_held is cleared
bool g_held = true;
PlatEvent g_never;

uint64_t fake_now() { return g_now.load(); }
void fake_sleep_until(uint64_t due) {
    std::unique_lock<std::mutex> l(g_m);
    g_dues.push_back(due);
    g_ev.push_back("sleep " + std::to_string(due - START));
    const size_t n = g_dues.size();
    g_cv.notify_all();
    if (n == g_hold_at) g_cv.wait(l, [] { return !g_held; });
    if (n > g_stop_after) {
        l.unlock();
        plat_event_wait(&g_never);
    }
    auto late = g_late.find(n);
    g_now = due + (late == g_late.end() ? 0 : late->second);
}
void record_signal(uint64_t ev) {
    std::lock_guard<std::mutex> l(g_m);
    g_ev.push_back("signal " + std::to_string(ev));
    g_cv.notify_all();
}

void use_fakes() {
    GfxVsyncSeams s{fake_now, fake_sleep_until, record_signal, nullptr, nullptr};
    gfx_vsync_seams(&s);
}

// Waits (bounded only against a hang) until the thread asked for n sleeps.
void wait_sleeps(size_t n) {
    std::unique_lock<std::mutex> l(g_m);
    ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(60), [&] { return g_dues.size() >= n; }));
}

struct FreshDeaths : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const fresh = testing::AddGlobalTestEnvironment(new FreshDeaths);

// Runs body in a fresh process; the case holds when it returns true.
template <class F>
void in_child(F body) {
    EXPECT_EXIT(exit(body() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(Vsync, TicksAt144HzAreExactAbsoluteDueTimesOverFiveSeconds) {
    in_child([] {
        cfg_set("KEZ_VSYNC_HZ", "144");
        CaptureStderr();
        use_fakes();
        g_stop_after = 720;
        gfx_vsync_bind(0x5000);
        wait_sleeps(721);
        const std::string log = GetCapturedStderr();
        bool ok = log.find("gfx: emulated display at 144 Hz (KEZ_VSYNC_HZ)") != std::string::npos;
        std::lock_guard<std::mutex> l(g_m);
        for (uint64_t n = 1; n <= 720; n++) ok = ok && g_dues[n - 1] == START + n * 1000000000ull / 144;
        // Five simulated seconds end exactly on a tick: nothing drifted.
        return ok && g_dues[719] == START + 5000 * MS && gfx_vsync_base_ns() == START;
    });
}

TEST(Vsync, RatesOutsideThirtyTo240GiveSixtyWithoutALine) {
    for (const char* v : {"20", "300", "abc"}) {
        SCOPED_TRACE(v);
        in_child([v] {
            cfg_set("KEZ_VSYNC_HZ", v);
            CaptureStderr();
            const int hz = gfx_vsync_hz();
            return hz == 60 && GetCapturedStderr().find("emulated display") == std::string::npos;
        });
    }
}

// A wake up to 100 ms late fires the ticks already due at once and keeps the schedule; one more
// than 100 ms late fires at once and the schedule restarts from there.
TEST(Vsync, LateWakesCatchUpWithinAHundredMillisecondsAndRebaseBeyond) {
    in_child([] {
        use_fakes();
        g_late = {{3, 50 * MS}, {7, 150 * MS}};
        g_stop_after = 8;
        gfx_vsync_bind(7);
        wait_sleeps(9);
        std::lock_guard<std::mutex> l(g_m);
        const std::vector<std::string> want = {
            "sleep 16666666", "signal 7", "sleep 33333333", "signal 7", "sleep 50000000", "signal 7",
            // woke at 100 ms: ticks 4, 5 and 6 (66.7, 83.3 and 100 ms) fire at once
            "signal 7", "signal 7", "signal 7", "sleep 116666666", "signal 7", "sleep 133333333", "signal 7",
            "sleep 150000000", "signal 7", "sleep 166666666", "signal 7",
            // tick 10 woke at 316.7 ms: tick 11 is 133 ms late, fires at once and becomes the base
            "signal 7", "sleep 333333333", "signal 7", "sleep 349999999"};
        if (g_ev != want) {
            for (const auto& e : g_ev) fprintf(stderr, "%s\n", e.c_str());
            return false;
        }
        return gfx_vsync_base_ns() == START + 316666666 - 183333333;
    });
}

// Binding while the thread runs: the second bind lands while the thread waits for its second tick.
TEST(Vsync, EachBoundEventIsSignalledOnceATickAndATwiceBoundOneIsHeldOnce) {
    use_fakes();
    g_hold_at = 2;
    g_stop_after = 4;
    gfx_vsync_bind(0xA0);
    wait_sleeps(2);
    gfx_vsync_bind(0xB0);
    gfx_vsync_bind(0xA0);
    {
        std::lock_guard<std::mutex> l(g_m);
        g_held = false;
        g_cv.notify_all();
    }
    wait_sleeps(5);
    std::lock_guard<std::mutex> l(g_m);
    const std::vector<std::string> want = {
        "sleep 16666666",  "signal 160", "sleep 33333333", "signal 160", "signal 176", "sleep 50000000",
        "signal 160",      "signal 176", "sleep 66666666", "signal 160", "signal 176", "sleep 83333333"};
    EXPECT_EQ(g_ev, want);
}

TEST(Vsync, ASeventeenthDistinctEventStopsTheProcess) {
    EXPECT_EXIT(
        {
            use_fakes();
            g_stop_after = 0;
            for (uint64_t e = 1; e <= 16; e++) gfx_vsync_bind(e * 0x40);
            gfx_vsync_bind(0x40);  // already held
            gfx_vsync_bind(17 * 0x40);
        },
        testing::ExitedWithCode(70), "FATAL: gfx: more than 16 vsync events");
}

int g_focused;
uint64_t g_idle;
int fake_focused() { return g_focused; }
uint64_t fake_idle() { return g_idle; }

TEST(Vsync, BackgroundPeriodOnlyOutOfFocusAfterTenSecondsWithoutInput) {
    GfxVsyncSeams s{nullptr, nullptr, nullptr, fake_focused, fake_idle};
    gfx_vsync_seams(&s);
    const uint64_t S = 1000000000ull;
    struct Row {
        int focused;
        uint64_t idle;
        const char* fps;
        uint64_t want;
    } rows[] = {
        {0, 10 * S, nullptr, 66666666},     // the default, 15
        {0, 10 * S - 1, nullptr, 0},        // an input within 10 s
        {1, 60 * S, nullptr, 0},            // focused
        {0, 60 * S, "30", 33333333},
        {0, 60 * S, "0", 0},
    };
    for (const Row& r : rows) {
        g_focused = r.focused;
        g_idle = r.idle;
        cfg_set("KEZ_BACKGROUND_FPS", r.fps);
        EXPECT_EQ(gfx_background_period_ns(), r.want) << r.focused << " " << r.idle << " " << (r.fps ? r.fps : "-");
    }
    cfg_set("KEZ_BACKGROUND_FPS", nullptr);
    gfx_vsync_seams(nullptr);
}

// Without a seam the display reads the facts the window thread notes: the focus (1 until a note)
// and the monitor's rate, whole Hz rounded and exact; a rate's note returns the one it replaced.
TEST(Vsync, ReadsTheWindowsNotedFacts) {
    GfxVsyncSeams s{nullptr, nullptr, nullptr, nullptr, fake_idle};
    gfx_vsync_seams(&s);
    g_idle = 60 * 1000000000ull;
    EXPECT_EQ(gfx_vsync_focused(), 1);
    EXPECT_EQ(gfx_background_period_ns(), 0u);
    gfx_vsync_note_focus(0);
    EXPECT_EQ(gfx_vsync_focused(), 0);
    EXPECT_EQ(gfx_background_period_ns(), 66666666u);
    gfx_vsync_note_focus(2);
    EXPECT_EQ(gfx_vsync_focused(), 1);
    EXPECT_EQ(gfx_background_period_ns(), 0u);

    const struct {
        int32_t mhz;
        int whole;
        double exact;
    } rows[] = {{59940, 60, 59.94}, {143999, 144, 143.999}, {74499, 74, 74.499}, {0, 0, 0}};
    int32_t before = gfx_vsync_note_refresh_mhz(0);
    for (const auto& r : rows) {
        EXPECT_EQ(gfx_vsync_note_refresh_mhz(r.mhz), before) << r.mhz;
        EXPECT_EQ(gfx_vsync_refresh_hz(), r.whole) << r.mhz;
        EXPECT_EQ(gfx_vsync_refresh_exact(), r.exact) << r.mhz;
        before = r.mhz;
    }
    gfx_vsync_seams(nullptr);
}

}  // namespace
