// The present thread and its pacing with recording presentation hooks, a fake clock (a sleep
// moves it by what was asked, a yield by 50 us), a fake submission and a sleep seam: the tests
// assert the order of recordings, submissions and flips and the times the flips were paced to,
// never durations. Each test runs in its own process, so its first job is the thread's first.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvn/gfx.h"
#include "platform/platform.h"
#include "run_util.h"
#include "start.h"
#include "present/vk_present.h"
#include "gpu/device/vk_sync.h"
#include "vktex_util.h"
#include "vkdev_util.h"

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint64_t START = 1000 * MS;
constexpr uint64_t YIELD_STEP = 50000;

std::atomic<uint64_t> g_now{START};
std::mutex g_m;
std::condition_variable g_cv;
std::vector<std::string> g_ev;       // "blit", "blit ahead", "submit", "flip <ns after START>", "idle"
std::vector<uint64_t> g_sleeps;      // what the sleep seam was asked
int g_yields;
uint64_t g_value;
// Frame generation as the hooks answer it: the format it is asked about and the pictures' format it
// answers, which the recordings ahead are to be given.
int g_fg_n, g_ahead = 1;
uint64_t g_fg_step;
VkFormat g_fg_asked, g_fg_answer = VK_FORMAT_R8G8B8A8_UNORM;
std::vector<VkFormat> g_ahead_formats;
// While set, the sleep seam blocks until it is cleared.
bool g_gate;
// The flip number (from 1) that waits until the test recorded "idle"; 0: none.
int g_flip_waits_idle;
// The thread whose waits in plat_cond_wait open the gate.
std::atomic<std::thread::id> g_finisher;

void note(const std::string& e) {
    std::lock_guard<std::mutex> l(g_m);
    g_ev.push_back(e);
    g_cv.notify_all();
}

int count_of(const std::string& prefix) {
    int n = 0;
    for (const auto& e : g_ev) n += e.rfind(prefix, 0) == 0;
    return n;
}

// Waits (bounded only against a hang) until pred holds under the lock.
template <class F>
bool wait_for(F pred) {
    std::unique_lock<std::mutex> l(g_m);
    return g_cv.wait_for(l, std::chrono::seconds(60), pred);
}

uint64_t fake_now() { return g_now.load(); }
void fake_sleep(uint64_t ns) {
    std::unique_lock<std::mutex> l(g_m);
    g_sleeps.push_back(ns);
    g_cv.notify_all();
    g_cv.wait(l, [] { return !g_gate; });
    g_now += ns;
}
void fake_yield() {
    std::lock_guard<std::mutex> l(g_m);
    g_yields++;
    g_now += YIELD_STEP;
}
uint64_t fake_submit() {
    note("submit");
    return ++g_value;
}

void use_fakes() {
    VkPresentSeams s{fake_now, fake_sleep, fake_yield, fake_submit};
    vk_present_seams(&s);
}

PresentJob job(uint64_t frame, uint64_t at) {
    PresentJob j{};
    j.image = (VkImage)(uintptr_t)(0x1000 + frame);
    j.format = VK_FORMAT_R8G8B8A8_UNORM;
    j.w = 64;
    j.h = 32;
    j.frame = frame;
    j.at = at;
    j.queued = fake_now();
    return j;
}

std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(g_m);
    return g_ev;
}

std::string flip_at(uint64_t t) { return "flip " + std::to_string(t - START); }

}  // namespace

// The finish's wait, wrapped at link time: when the test's thread waits in it, the job's thread is
// let out of its pacing sleep.
extern "C" void __real__Z14plat_cond_waitP8PlatCondP9PlatMutex(PlatCond* c, PlatMutex* m);
extern "C" void __wrap__Z14plat_cond_waitP8PlatCondP9PlatMutex(PlatCond* c, PlatMutex* m) {
    if (g_finisher == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> l(g_m);
        g_gate = false;
        g_cv.notify_all();
    }
    __real__Z14plat_cond_waitP8PlatCondP9PlatMutex(c, m);
}

// The recording hooks in place of the presenter's calls, wrapped at link time.
extern "C" void __wrap__Z15vk_present_blitP9VkImage_T13VkImageLayout8VkFormatiiPKi(VkImage, VkImageLayout, VkFormat,
                                                                                    int, int, const int*) {
    note("blit");
}
extern "C" void __wrap__Z21vk_present_blit_aheadP9VkImage_T13VkImageLayout8VkFormatiiPKi(VkImage, VkImageLayout,
                                                                                          VkFormat format, int, int,
                                                                                          const int*) {
    {
        std::lock_guard<std::mutex> l(g_m);
        g_ahead_formats.push_back(format);
    }
    note("blit ahead");
}
extern "C" int __wrap__Z20vk_present_ahead_maxv() { return g_ahead; }
extern "C" int __wrap__Z11vk_fg_frameP9VkImage_T8VkFormatiiPKimPS0_PS1_PiS6_Pm(VkImage, VkFormat format, int, int,
                                                                                const int*, uint64_t, VkImage* pictures,
                                                                                VkFormat* pictures_format, int* pw,
                                                                                int* ph, uint64_t* step) {
    g_fg_asked = format;
    for (int i = 0; i < g_fg_n; i++) pictures[i] = (VkImage)(uintptr_t)(0x100 + i);
    *pictures_format = g_fg_answer;
    *pw = 64;
    *ph = 32;
    *step = g_fg_step;
    return g_fg_n;
}
extern "C" int __wrap__Z15vk_present_flipv() {
    std::unique_lock<std::mutex> l(g_m);
    if (count_of("flip") + 1 == g_flip_waits_idle)
        g_cv.wait_for(l, std::chrono::seconds(60), [] { return count_of("idle") > 0; });
    g_ev.push_back("flip " + std::to_string(g_now.load() - START));
    g_cv.notify_all();
    return 1;
}

// Without frame generation: one recording of the game's image, the submission, one flip at the
// display time; a display time already passed flips at once, without a sleep or a yield.
TEST(PresentThread, OneFlipAtTheDisplayTimeOrAtOnce) {
    use_fakes();
    const PresentJob a = job(1, START + 5 * MS);
    vk_present_hand(&a);
    ASSERT_TRUE(wait_for([] { return count_of("flip") == 1; }));
    const uint64_t late_at = g_now.load() - 3 * MS;
    {
        std::lock_guard<std::mutex> l(g_m);
        g_sleeps.clear();
        g_yields = 0;
    }
    const PresentJob b = job(2, late_at);
    const uint64_t now_b = g_now.load();
    vk_present_hand(&b);
    ASSERT_TRUE(wait_for([] { return count_of("flip") == 2; }));
    EXPECT_EQ(events(), (std::vector<std::string>{"blit", "submit", flip_at(START + 5 * MS), "blit", "submit",
                                                  flip_at(now_b)}));
    std::lock_guard<std::mutex> l(g_m);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(g_yields, 0);
}

// Three pictures with two ahead: two recorded before the submission, the third after the first
// flip, and the thread idle right after that recording, before the second flip. Frame generation
// is asked with the game image's format, and the pictures are recorded in the format it answers
// (an sRGB frame's pictures are sRGB).
TEST(PresentThread, FrameGenerationRecordsAheadAndFlipsAtItsSteps) {
    use_fakes();
    g_fg_n = 3;
    g_ahead = 2;
    g_fg_step = 4 * MS;
    g_flip_waits_idle = 2;
    g_fg_answer = VK_FORMAT_R8G8B8A8_SRGB;
    const uint64_t at = START + 2 * MS;
    PresentJob a = job(1, at);
    a.format = VK_FORMAT_B8G8R8A8_SRGB;
    vk_present_hand(&a);
    std::thread drainer([] {
        vk_present_drain();
        note("idle");
    });
    ASSERT_TRUE(wait_for([] { return count_of("flip") == 3; }));
    drainer.join();
    EXPECT_EQ(events(), (std::vector<std::string>{"blit ahead", "blit ahead", "submit", flip_at(at), "blit ahead",
                                                  "idle", flip_at(at + 4 * MS), flip_at(at + 8 * MS)}));
    EXPECT_EQ(g_fg_asked, VK_FORMAT_B8G8R8A8_SRGB);
    std::lock_guard<std::mutex> l(g_m);
    EXPECT_EQ(g_ahead_formats, std::vector<VkFormat>(3, VK_FORMAT_R8G8B8A8_SRGB));
}

// A second job waits only until the slot is free: the first job's thread is held in its pacing
// sleep meanwhile, and the flips come once it is let go.
TEST(PresentThread, SecondJobWaitsForTheSlotNotTheFlips) {
    use_fakes();
    {
        std::lock_guard<std::mutex> l(g_m);
        g_gate = true;
    }
    const PresentJob a = job(1, START + 10 * MS);
    const PresentJob b = job(2, START + 20 * MS);
    vk_present_hand(&a);
    ASSERT_TRUE(wait_for([] { return !g_sleeps.empty(); }));
    bool handed = false;
    std::thread second([&] {
        vk_present_hand(&b);
        std::lock_guard<std::mutex> l(g_m);
        handed = true;
        g_cv.notify_all();
    });
    EXPECT_TRUE(wait_for([&] { return handed; }));
    EXPECT_EQ(count_of("flip"), 0);
    {
        std::lock_guard<std::mutex> l(g_m);
        g_gate = false;
        g_cv.notify_all();
    }
    second.join();
    ASSERT_TRUE(wait_for([] { return count_of("flip") == 2; }));
    EXPECT_EQ(events(), (std::vector<std::string>{"blit", "submit", flip_at(START + 10 * MS), "blit", "submit",
                                                  flip_at(START + 20 * MS)}));
}

// Close targets are reached by yielding only; far ones sleep to 1 ms before them first.
TEST(PresentThread, SleepsToOneMillisecondBeforeFarTargetsThenYields) {
    use_fakes();
    struct Case {
        uint64_t ahead;
        std::vector<uint64_t> sleeps;
        int yields;
    } cases[] = {
        {1200000, {}, 24},
        {10 * MS, {9 * MS}, 20},
        {1500000, {}, 30},
        {1550000, {550000}, 20},
    };
    int flips = 0;
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> l(g_m);
            g_sleeps.clear();
            g_yields = 0;
        }
        const uint64_t target = g_now.load() + c.ahead;
        const PresentJob j = job(1 + flips, target);
        vk_present_hand(&j);
        ++flips;
        ASSERT_TRUE(wait_for([&] { return count_of("flip") == flips; }));
        std::lock_guard<std::mutex> l(g_m);
        EXPECT_EQ(g_sleeps, c.sleeps) << c.ahead;
        EXPECT_EQ(g_yields, c.yields) << c.ahead;
        EXPECT_EQ(g_ev.back(), flip_at(target)) << c.ahead;
    }
}

// With the present trace the first line has no earlier job to measure against.
TEST(PresentThread, FirstTraceLineReportsZeroIntervals) {
    use_fakes();
    rt_trace |= RT_TRACE_PRESENT;
    const std::string err = stderr_of([] {
        const PresentJob a = job(7, START + 2 * MS);
        vk_present_hand(&a);
        g_now += 3 * MS;
        const PresentJob b = job(8, START + 6 * MS);
        vk_present_hand(&b);
        // The second job is taken only after the first one's line; its flip ends the thread's
        // use of the fakes.
        vk_present_drain();
        wait_for([] { return count_of("flip") == 2; });
    });
    EXPECT_TRUE(has_text(err, "present: frame 7 interval 0.000 ms, game 0.000 ms, waited ")) << err;
}

// Mend: the end of a run waited only until the last job was recorded, so its flip and its trace
// line could be cut off (129 lines for 130 presents). The job's thread is held in its pacing sleep
// until the finish waits; the finish returns after the flip and the line.
TEST(PresentThread, TheFinishWaitsForTheLastFlipAndItsTraceLine) {
    use_fakes();
    rt_trace |= RT_TRACE_PRESENT;
    {
        std::lock_guard<std::mutex> l(g_m);
        g_gate = true;
    }
    int flips_at_finish = -1;
    const std::string err = stderr_of([&] {
        const PresentJob a = job(3, START + 10 * MS);
        vk_present_hand(&a);
        ASSERT_TRUE(wait_for([] { return !g_sleeps.empty(); }));
        vk_present_drain();  // recorded: the drain does not wait for the flip
        g_finisher = std::this_thread::get_id();
        vk_present_finish();
        g_finisher = std::thread::id();
        std::lock_guard<std::mutex> l(g_m);
        flips_at_finish = count_of("flip");
        g_gate = false;  // a finish that did not wait lets the job go here
        g_cv.notify_all();
    });
    ASSERT_TRUE(wait_for([] { return count_of("flip") == 1; }));
    EXPECT_EQ(flips_at_finish, 1);
    EXPECT_TRUE(has_text(err, "present: frame 3 interval ")) << err;
}

// Depth-only textures and textures without storage are skipped, the first 8 of them logged; a
// skipped present with a reserved value uses it up with an empty submission.
TEST(PresentThread, TexturesWithoutColourImageAreSkipped) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 0x400000);
        CHILD_CHECK(vk_pool_init(&gpu) == 1);
        TexDesc d;
        d.format = F_DEPTH16;
        const tex_t depth = make_tex(d, &gpu, 0);
        const tex_t none = make_tex(TexDesc{}, nullptr, 0);
        for (int i = 0; i < 9; i++) present_image(i % 2 ? &none : &depth, nullptr, 0, 0, (uint64_t)i + 1, 0);
        const uint64_t v = vk_sync_reserve();
        present_image(&depth, nullptr, 0, 0, 10, v);
        CHILD_CHECK(vk_sync_issued() == v);
        CHILD_CHECK(vk_present_skipped() == 10);
        CHILD_CHECK(count_of("flip") == 0 && count_of("blit") == 0);
    });
    expect_clean(r);
    size_t lines = 0;
    for (size_t p = 0; (p = r.err.find("skipped: no colour image", p)) != std::string::npos; p++) lines++;
    EXPECT_EQ(lines, 8u) << r.err;
    char depth_line[96];
    snprintf(depth_line, sizeof depth_line, "(format %#x) skipped: no colour image", (unsigned)F_DEPTH16);
    EXPECT_TRUE(has_text(r.err, depth_line)) << r.err;
    EXPECT_TRUE(has_text(r.err, "(format 0x25) skipped: no colour image")) << r.err;
}

// Mend: the game went on presenting pictures to the window while the close waited for the saves.
// Once the presenter is stopped a present records nothing and is never handed to the present
// thread, and the value reserved for it is still used up (the game's fence wait ends).
TEST(PresentThread, AStoppedPresenterTakesNoPictureAndStillSignals) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 0x400000);
        CHILD_CHECK(vk_pool_init(&gpu) == 1);
        const tex_t colour = make_tex(TexDesc{}, &gpu, 0);
        vk_present_stop();
        const uint64_t v = vk_sync_reserve();
        present_image(&colour, nullptr, 0, 0, 1, v);
        vk_present_finish();
        CHILD_CHECK(vk_sync_issued() == v);
        CHILD_CHECK(count_of("blit") == 0 && count_of("flip") == 0);
    });
    expect_clean(r);
}
