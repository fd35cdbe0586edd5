// The replay's "its draws are skipped" line for a failed shader is said once per program and
// stage: replay threads reach the list of pairs already said at once, and each pair must come out
// first for exactly one of them, however many threads ask at the same moment.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gpu/replay/vk_exec_draw_int.h"

namespace {

constexpr int THREADS = 8, PROGRAMS = 4, STAGES = 5, ROUNDS = 3;

TEST(ReplayFailSaid, EachProgramAndStageIsSaidOnceAcrossThreads) {
    // Serials past 2^32 too, and a stage outside 0..7 meets its low bits' pair.
    const uint64_t serials[PROGRAMS] = {1, 2, 77, (1ull << 40) + 5};
    std::atomic<int> ready{0};
    std::vector<std::vector<int>> said(THREADS, std::vector<int>(PROGRAMS * STAGES));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < THREADS) std::this_thread::yield();
            // Each thread walks the pairs from its own place, so that the same and different
            // pairs meet at once.
            for (int r = 0; r < ROUNDS; ++r)
                for (int i = 0; i < PROGRAMS * STAGES; ++i) {
                    const int k = (i + t * 3) % (PROGRAMS * STAGES);
                    said[t][k] += vk_draw_first_shader_failure(serials[k / STAGES], k % STAGES) ? 1 : 0;
                }
        });
    for (std::thread& th : threads) th.join();
    for (int k = 0; k < PROGRAMS * STAGES; ++k) {
        int n = 0;
        for (int t = 0; t < THREADS; ++t) n += said[t][k];
        EXPECT_EQ(n, 1) << "program " << serials[k / STAGES] << ", stage " << k % STAGES;
    }
    EXPECT_FALSE(vk_draw_first_shader_failure(77, 2 + 8)) << "stage 10 keeps stage 2's pair";

    // The list keeps 24 pairs: past them nothing more is said, and the kept ones stay said.
    for (int s = 0; s < 24 - PROGRAMS * STAGES; ++s) EXPECT_TRUE(vk_draw_first_shader_failure(1000, s));
    EXPECT_FALSE(vk_draw_first_shader_failure(1001, 0));
    EXPECT_FALSE(vk_draw_first_shader_failure(1000, 0));
    EXPECT_FALSE(vk_draw_first_shader_failure(1, 0));
}

}  // namespace
