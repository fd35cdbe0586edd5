// The system's Vulkan loader, opened on first use: two threads opening it at once get the one
// library, its commands are found by name, and a process whose first open names a missing file
// answers that every time after, with the file and the system's reason.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace {

TEST(PlatVk, TwoThreadsOpenTheSystemsLoader) {
    std::atomic<int> go{0};
    int opened[2] = {};
    void* gipa[2] = {};
    std::thread threads[2];
    for (int i = 0; i < 2; i++)
        threads[i] = std::thread([&, i] {
            while (!go.load()) std::this_thread::yield();
            opened[i] = plat_vk_open();
            gipa[i] = plat_vk_sym("vkGetInstanceProcAddr");
        });
    go = 1;
    for (auto& t : threads) t.join();
    ASSERT_EQ(opened[0], 1) << plat_vk_error();
    ASSERT_EQ(opened[1], 1) << plat_vk_error();
    EXPECT_NE(gipa[0], nullptr);
    EXPECT_EQ(gipa[0], gipa[1]);
    EXPECT_STREQ(plat_vk_error(), "");
    EXPECT_EQ(plat_vk_sym("vkKezNoSuchCommand"), nullptr);
}

TEST(PlatVk, MissingLoaderAnswersTheSameEveryTime) {
    EXPECT_EXIT(
        {
            const int first = plat_vk_open_file("kez-no-such-vulkan-loader");
            const char* why = plat_vk_error();
            const bool named = strncmp(why, "kez-no-such-vulkan-loader: ", 27) == 0 && why[27];
            // The system's loader is not tried after the first open failed.
            const int again = plat_vk_open();
            std::exit(!first && named && !again && !plat_vk_sym("vkGetInstanceProcAddr") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
