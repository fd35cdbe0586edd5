// The frame-rate cap, the game's frame-rate target written after each present, and the dynamic
// frame-rate hooks. The cap reads the settings through the store; the emulated refresh rate is
// read once a process, so the cases at another rate run in a child. The target lives in a small
// fixture of host pages named by an injected profile; the hooks find the game's routines through
// the real dispatch over a fake main module, and the logic tick's clock is a seam that the fake
// wait routine moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/mman.h>

#include "base/cfg.h"
#include "core/cpu.h"
#include "core/dispatch.h"
#include "nvn/frame_step.h"
#include "nvn/gfx.h"
#include "nvn/gfx_vsync.h"
#include "core/hostfn.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct FreshDeaths : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const fresh = testing::AddGlobalTestEnvironment(new FreshDeaths);

int g_rate;
int fake_rate() { return g_rate; }

struct CapRow {
    const char* limit;
    int rate;  // the window's monitor rate
    int cap;
    uint64_t period;
    int realtime;
};

void check_caps(const CapRow* rows, size_t n) {
    FrameStepSeams s{nullptr, fake_rate, nullptr};
    frame_step_seams(&s);
    for (size_t i = 0; i < n; i++) {
        const CapRow& r = rows[i];
        g_rate = r.rate;
        cfg_set("KEZ_FPS_LIMIT", r.limit);
        SCOPED_TRACE(std::string(r.limit ? r.limit : "(default)") + " at " + std::to_string(r.rate));
        EXPECT_EQ(fps_limit_target(), r.cap);
        EXPECT_EQ(frame_step_cap_ns(), r.period);
        EXPECT_EQ(frame_step_realtime(), r.realtime);
    }
    cfg_set("KEZ_FPS_LIMIT", nullptr);
}

TEST(Cap, FollowsTheSettingAtSixtyHertz) {
    const CapRow rows[] = {
        {nullptr, 0, 60, 16666666, 0},
        {"unlimited", 0, 0, 0, 1},
        {"display", 144, 144, 6944444, 1},
        {"display", 0, 60, 16666666, 0},  // no rate known (Xvfb)
        {"25", 0, 60, 16666666, 0},
        {"abc", 0, 60, 16666666, 0},
        {"90", 0, 90, 11111111, 1},
        {"30", 0, 30, 33333333, 1},
        {"1000", 0, 1000, 1000000, 1},
        {"1000000", 0, 60, 16666666, 0},  // refused (and named): was taken, a 1 us period
    };
    check_caps(rows, sizeof rows / sizeof rows[0]);
}

// "display" follows the monitor without a settings change; a number is cached until one.
TEST(Cap, DisplayFollowsTheMonitorAtOnce) {
    FrameStepSeams s{nullptr, fake_rate, nullptr};
    frame_step_seams(&s);
    cfg_set("KEZ_FPS_LIMIT", "display");
    g_rate = 75;
    EXPECT_EQ(fps_limit_target(), 75);
    g_rate = 120;
    EXPECT_EQ(fps_limit_target(), 120);
    cfg_set("KEZ_FPS_LIMIT", "45");
    EXPECT_EQ(fps_limit_target(), 45);
    cfg_set("KEZ_FPS_LIMIT", nullptr);
}

// Without a seam, "display" reads the monitor's rate the window noted with the display.
TEST(Cap, DisplayReadsTheRateTheWindowNoted) {
    frame_step_seams(nullptr);
    cfg_set("KEZ_FPS_LIMIT", "display");
    const struct {
        int32_t mhz;
        int cap;
    } rows[] = {{143999, 144}, {74499, 74}, {0, 60}};
    for (const auto& r : rows) {
        gfx_vsync_note_refresh_mhz(r.mhz);
        EXPECT_EQ(fps_limit_target(), r.cap) << r.mhz;
    }
    cfg_set("KEZ_FPS_LIMIT", nullptr);
}

TEST(Cap, SixtyAtAnEmulated120HzPacesToTheDisplay) {
    auto body = [] {
        cfg_set("KEZ_VSYNC_HZ", "120");
        const CapRow rows[] = {{nullptr, 0, 60, 8333333, 1}, {"90", 0, 90, 11111111, 1}};
        check_caps(rows, 2);
        exit(testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// Host pages standing in for the game's memory: a cell at the page start pointing to the target
// 64 bytes further.
struct TargetPage {
    uint8_t* page;
    uint64_t cell() const { return (uint64_t)(uintptr_t)page; }
    uint32_t* target() const { return (uint32_t*)(page + 64); }
    TargetPage() {
        page = (uint8_t*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const uint64_t t = (uint64_t)(uintptr_t)(page + 64);
        memcpy(page, &t, 8);
    }
    void point_to(uint64_t a) { memcpy(page, &a, 8); }
};

std::string present_with(const FpsProfile* p) {
    FrameStepSeams s{nullptr, nullptr, p};
    frame_step_seams(&s);
    CaptureStderr();
    frame_step_present(0, 1);
    return GetCapturedStderr();
}

TEST(GameTarget, IsSetToTheCapWithALineOnlyWhenItDiffers) {
    TargetPage tp;
    const FpsProfile p{tp.cell(), 0, 0, 0, 0};
    *tp.target() = 30;
    EXPECT_NE(present_with(&p).find("frame_rate: target fps global 30 -> 60"), std::string::npos);
    EXPECT_EQ(*tp.target(), 60u);
    EXPECT_EQ(present_with(&p).find("frame_rate:"), std::string::npos);
    cfg_set("KEZ_FPS_LIMIT", "unlimited");
    EXPECT_NE(present_with(&p).find("frame_rate: target fps global 60 -> 10000"), std::string::npos);
    EXPECT_EQ(*tp.target(), 10000u);
    cfg_set("KEZ_FPS_LIMIT", "120");
    present_with(&p);
    EXPECT_EQ(*tp.target(), 120u);
    cfg_set("KEZ_FPS_LIMIT", nullptr);
    frame_step_seams(nullptr);
}

TEST(GameTarget, NothingIsWrittenThroughANullOrUnmappedPlace) {
    TargetPage tp;
    *tp.target() = 30;
    uint8_t* gone = (uint8_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(gone, 4096);
    const FpsProfile at_gone{(uint64_t)(uintptr_t)gone, 0, 0, 0, 0};
    EXPECT_EQ(present_with(&at_gone), "");
    tp.point_to(0);
    const FpsProfile p{tp.cell(), 0, 0, 0, 0};
    EXPECT_EQ(present_with(&p), "");
    tp.point_to((uint64_t)(uintptr_t)gone);
    EXPECT_EQ(present_with(&p), "");
    // A target on a page that cannot be written: the copy fails, nothing faults.
    tp.point_to((uint64_t)(uintptr_t)(tp.page + 4096));
    mprotect(tp.page + 4096, 4096, PROT_READ);
    EXPECT_EQ(present_with(&p), "");
    EXPECT_EQ(*tp.target(), 30u);
    frame_step_seams(nullptr);
}

TEST(GameTarget, ThePatchSwitchFollowsTheSetting) {
    for (const char* v : {"1", "0"}) {
        cfg_set("KEZ_DYNAMIC_FPS", v);
        present_with(nullptr);
        EXPECT_EQ(rt_patch_on[0], v[0] == '1' ? 1 : 0) << v;
    }
    cfg_set("KEZ_DYNAMIC_FPS", nullptr);
    frame_step_seams(nullptr);
}

// ---- the dynamic frame-rate hooks ----

constexpr uint64_t MAIN = 0x100000000ull;  // never touched: dispatch only compares addresses
constexpr uint64_t MS = 1000000;

uint64_t g_now = 5000 * MS;
uint64_t g_gap;                 // how far the next wait moves the clock
std::vector<std::string> g_calls;
uint64_t g_x1_seen;

uint64_t fake_now() { return g_now; }
void game_wait(Cpu*) {
    g_now += g_gap;
    g_calls.push_back("wait");
}
void game_present(Cpu*) { g_calls.push_back("present"); }
void game_flush(Cpu*) { g_calls.push_back("flush"); }
void game_acquire(Cpu* c) {
    g_x1_seen = c->x[1];
    g_calls.push_back("acquire");
}

const uint64_t addrs[] = {MAIN + 0x100, MAIN + 0x200, MAIN + 0x300, MAIN + 0x400};
const GuestFn fns[] = {game_wait, game_present, game_flush, game_acquire};
const RtModule modules[] = {{"main", MAIN, 0x10000, addrs, fns, 4}};
const FpsProfile game{0, MAIN + 0x100, MAIN + 0x200, MAIN + 0x300, MAIN + 0x400};

void use_game(const FpsProfile* p) {
    if (!rt_dispatch_ready()) hostfn_seal_modules(modules, 1);
    FrameStepSeams s{fake_now, nullptr, p};
    frame_step_seams(&s);
    g_calls.clear();
}

// One frame of the game loop through the four hooks; x1 of the acquire is 7 on the way in.
std::vector<std::string> frame() {
    g_calls.clear();
    Cpu c{};
    ov_dynamic_fps_sync(&c);
    ov_dynamic_fps_acquire(&c);
    c.x[1] = 7;
    ov_dynamic_fps_acquire(&c);
    ov_dynamic_fps_present(&c);
    ov_dynamic_fps_flush(&c);
    std::vector<std::string> out = g_calls;
    out.push_back("x1=" + std::to_string(g_x1_seen));
    return out;
}

TEST(DynamicFps, StallsGiveCreditsAndSkippedTicksSkipTheFrame) {
    use_game(&game);
    cfg_set("KEZ_DYNAMIC_FPS", "1");
    const std::vector<std::string> waited = {"wait", "acquire", "acquire", "present", "flush", "x1=7"};
    const std::vector<std::string> skipped = {"acquire", "acquire", "x1=0"};
    struct Row {
        uint64_t gap;  // the stall the tick's wait ends after
        int credit;
        int64_t accum;
    } rows[] = {
        {16666667, 0, 0},       // the first tick only starts the count
        {150 * MS, 0, 0},       // too long a stall resets the lateness and skips nothing
        {40 * MS, 1, 6666666},  // 23.3 ms late: one tick, the rest carried
        {150 * MS, 0, 0},
        {60 * MS, 2, 9999999},
        {16666667, 0, 9999999},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.gap);
        g_gap = r.gap;
        EXPECT_EQ(frame(), waited);
        EXPECT_EQ(rt_patch_on[1], 0);
        const FrameStepCatchUp s = frame_step_catch_up();
        EXPECT_EQ(s.credit, r.credit);
        EXPECT_EQ(s.accum_ns, r.accum);
        for (int i = 0; i < r.credit; i++) {
            EXPECT_EQ(frame(), skipped);
            EXPECT_EQ(rt_patch_on[1], 1);
            EXPECT_EQ(frame_step_catch_up().skip_tick, 1);
        }
    }
    EXPECT_EQ(frame_step_catch_up().waits, 6u);
    EXPECT_EQ(frame_step_catch_up().skips, 3u);
    cfg_set("KEZ_DYNAMIC_FPS", nullptr);
}

TEST(DynamicFps, OffTheRoutinesRunPlainlyAndNothingFoundDoesNothing) {
    use_game(&game);
    cfg_set("KEZ_DYNAMIC_FPS", "0");
    g_gap = 60 * MS;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(frame(), (std::vector<std::string>{"wait", "acquire", "acquire", "present", "flush", "x1=7"}));
    EXPECT_EQ(frame_step_catch_up().credit, 0);
    const FpsProfile elsewhere{0, MAIN + 0x104, MAIN + 0x204, MAIN + 0x304, MAIN + 0x404};
    use_game(&elsewhere);
    g_x1_seen = 99;
    Cpu c{};
    c.x[1] = 7;
    ov_dynamic_fps_sync(&c);
    ov_dynamic_fps_acquire(&c);
    ov_dynamic_fps_present(&c);
    ov_dynamic_fps_flush(&c);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(c.x[1], 7u);
    use_game(nullptr);  // no profile: the game's main module is not loaded
    ov_dynamic_fps_sync(&c);
    EXPECT_TRUE(g_calls.empty());
    cfg_set("KEZ_DYNAMIC_FPS", nullptr);
}

}  // namespace
