// Hardware write watchpoints: the arguments plat_hw_watch refuses, and a real arming. Virtual
// machines (the CI machines among them) may accept breakpoints that never fire; arming then
// refuses. Where it arms, a write from a thread the platform starts afterwards reaches the hook
// with its slot, and a second arming is refused.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

namespace {

TEST(PlatWatch, ArgumentsRefused) {
    struct {
        uint64_t addr[5];
        int len[5];
        int n;
        const char* why;
    } rows[] = {
        {{0x1000}, {3}, 1, "length"},                                      // a 3-byte length
        {{0x1004}, {8}, 1, "alignment"},                                   // 8 bytes, not on 8
        {{0x1001}, {2}, 1, "alignment"},
        {{0x1000, 0x1003}, {8, 1}, 2, nullptr},                            // 1 byte anywhere
        {{0x1000, 0x1002, 0x1004, 0x1008}, {1, 2, 4, 8}, 4, nullptr},
        {{0x1000, 0x1008, 0x1010, 0x1018, 0x1020}, {8, 8, 8, 8, 8}, 5, "count"},  // 40 bytes: five slots
        {{0x1000}, {8}, 0, "count"},
        {{0x1000}, {16}, 1, "length"},
        {{0x1000}, {0}, 1, "length"},
    };
    for (auto& r : rows) {
        const char* why = plat_hw_watch_refusal(r.addr, r.len, r.n);
        if (r.why) {
            ASSERT_NE(why, nullptr) << r.n;
            EXPECT_STREQ(why, r.why);
            EXPECT_EQ(plat_hw_watch(r.addr, r.len, r.n, [](int, uint64_t, const uint64_t*, int) {}), 0);
        } else {
            EXPECT_EQ(why, nullptr);
        }
    }
}

alignas(8) volatile uint64_t g_watched[2];
std::atomic<int> g_hits{0};
std::atomic<int> g_slot{-1};

void on_hit(int index, uint64_t, const uint64_t*, int) {
    g_slot = index;
    g_hits++;
}

TEST(PlatWatch, ArmsOrRefusesWhereBreakpointsNeverFire) {
    const uint64_t addr[2] = {(uint64_t)(uintptr_t)&g_watched[0], (uint64_t)(uintptr_t)&g_watched[1]};
    const int len[2] = {8, 8};
    const int armed = plat_hw_watch(addr, len, 2, on_hit);
    if (!armed) {
        EXPECT_EQ(plat_hw_watch_armed_threads(), 0);
        GTEST_SKIP() << "this machine's breakpoints do not fire: the watch refused, as it must";
    }
    EXPECT_GE(plat_hw_watch_armed_threads(), 1);
    EXPECT_EQ(plat_hw_watch(addr, len, 2, on_hit), 0) << "armed once per process";
    PlatThread* t = plat_thread_new([](void*) { g_watched[1] = 7; }, nullptr, "writer");
    ASSERT_NE(t, nullptr);
    plat_thread_join(t);
    for (int i = 0; i < 1000 && g_hits == 0; i++) plat_sleep_ms(1);
    EXPECT_EQ(g_hits, 1);
    EXPECT_EQ(g_slot, 1);
}

}  // namespace
