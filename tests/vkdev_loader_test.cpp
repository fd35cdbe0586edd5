// The Vulkan commands the program defines and takes from the system's loader: every one is the
// loader's own export, each is looked up when first called, and without a loader the device is
// not brought up while a command called all the same stops the process with its name.
#include <gtest/gtest.h>

#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "gpu/device/vk_device.h"
#include "gpu/device/vk_loader.h"
#include "platform/platform.h"

namespace {

int index_of(const char* name) {
    for (int i = 0; i < vk_loader_commands(); i++)
        if (strcmp(vk_loader_name(i), name) == 0) return i;
    return -1;
}

TEST(VkLoader, EveryCommandIsTheLoadersOwn) {
    ASSERT_GT(vk_loader_commands(), 200);  // core 1.0 to 1.3 with surfaces and swapchains
    EXPECT_EQ(vk_loader_name(vk_loader_commands()), nullptr);
    std::set<std::string> seen;
    for (int i = 0; i < vk_loader_commands(); i++) {
        const char* n = vk_loader_name(i);
        EXPECT_TRUE(seen.insert(n).second) << n << " twice";
        EXPECT_NE(plat_vk_sym(n), nullptr) << n << ": the loader has no such export";
    }
    for (const char* n : {"vkCreateInstance", "vkCmdBeginRendering", "vkQueueSubmit2", "vkCreateSwapchainKHR",
                          "vkGetPhysicalDeviceSurfaceSupportKHR"})
        EXPECT_GE(index_of(n), 0) << n;
}

TEST(VkLoader, LookedUpWhenFirstCalled) {
    const int i = index_of("vkEnumerateInstanceVersion");
    ASSERT_GE(i, 0);
    EXPECT_EQ(vk_loader_bound(i), 0);  // nothing in this program calls it before
    uint32_t version = 0;
    ASSERT_EQ(vkEnumerateInstanceVersion(&version), VK_SUCCESS);
    EXPECT_GE(version, VK_API_VERSION_1_1);
    EXPECT_EQ(vk_loader_bound(i), 1);
}

TEST(VkLoader, WithoutALoaderNoDevice) {
    EXPECT_EXIT(
        {
            plat_vk_open_file("kez-no-such-vulkan-loader");
            std::exit(vk_init() == 0 && vk_ctx() == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(VkLoader, ACommandWithoutALoaderStops) {
    EXPECT_EXIT(
        {
            plat_vk_open_file("kez-no-such-vulkan-loader");
            uint32_t version = 0;
            vkEnumerateInstanceVersion(&version);
            std::exit(0);
        },
        testing::ExitedWithCode(70),
        "vk: vkEnumerateInstanceVersion called without the system's Vulkan loader \\(kez-no-such-vulkan-loader: ");
}

}  // namespace
