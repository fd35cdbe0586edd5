// The draw hooks' armed word as the threads reach it: modules arm and disarm from the threads that
// set their state (the menu's, a dump request's, the replay's), and every recording thread reads
// the word once a draw. However an arming and a disarming store race, the bits end as the flag
// ends; a draw on another thread that follows an arming sees the bit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gpu/replay/vk_draw_hooks.h"

namespace {

constexpr uint32_t BIT = 1u << 30;  // a bit no module uses

uint32_t word() { return __atomic_load_n(&vk_draw_hooks, __ATOMIC_SEQ_CST); }

// Two threads store 1 and 0 to one flag, many times over: once both are done the bit is raised
// exactly when the flag's last value is 1, whichever store came last.
TEST(RthreadsHooks, RacingArmsAndDisarmsLeaveTheBitWithTheFlag) {
    int ones = 0;
    for (int round = 0; round < 300; round++) {
        int flag = round & 1;
        vk_draw_hooks_store(BIT, &flag, flag);
        std::atomic<int> go{0};
        auto storer = [&](int v, int n) {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int i = 0; i < n; i++) vk_draw_hooks_store(BIT, &flag, v);
        };
        std::thread a(storer, 1, 1 + round % 7), b(storer, 0, 1 + round % 5);
        go.store(1, std::memory_order_release);
        a.join();
        b.join();
        const int last = __atomic_load_n(&flag, __ATOMIC_SEQ_CST);
        ones += last;
        EXPECT_EQ((word() & BIT) != 0, last == 1) << "round " << round;
    }
    vk_draw_hooks_lower(BIT);
    RecordProperty("rounds_ending_armed", ones);
}

// Eight "draw" threads read the word while one thread arms and disarms: a draw that read the
// arming's sequence number (odd) before its word, and the same number after it, found the bit.
TEST(RthreadsHooks, ADrawAfterAnArmingSeesTheBit) {
    int flag = 0;
    std::atomic<uint32_t> seq{0};  // odd while armed
    std::atomic<int> done{0}, missed{0}, seen{0};
    std::vector<std::thread> draws;
    for (int t = 0; t < 8; t++)
        draws.emplace_back([&] {
            while (!done.load()) {
                const uint32_t s1 = seq.load();
                const uint32_t w = word();
                const uint32_t s2 = seq.load();
                if (s1 == s2 && (s1 & 1)) {
                    seen.fetch_add(1);
                    if (!(w & BIT)) missed.fetch_add(1);
                }
                std::this_thread::yield();
            }
        });
    for (int i = 0; i < 200; i++) {
        vk_draw_hooks_store(BIT, &flag, 1);
        seq.fetch_add(1);
        std::this_thread::yield();
        seq.fetch_add(1);
        vk_draw_hooks_store(BIT, &flag, 0);
    }
    done.store(1);
    for (std::thread& t : draws) t.join();
    EXPECT_EQ(missed.load(), 0) << seen.load() << " draws saw an arming";
    EXPECT_FALSE(word() & BIT);
}

}  // namespace
