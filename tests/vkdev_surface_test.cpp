// The game window's Vulkan pieces on lavapipe, on the X server that scripts/test.sh starts: the
// instance extensions (named also without a display, since the device comes up first), the
// presentation query before and after the window exists, and a surface made on the window's
// thread. The device and the window stay up for the life of their process: a child (vkdev_util.h).
#include <gtest/gtest.h>

#include "gfx_window.h"
#include "vk.h"
#include "vkdev_util.h"

namespace {

TEST(VkSurface, OnTheGameWindow) {
    const char* names[2] = {};
    EXPECT_EQ(gfx_window_vk_extensions(names, 1), 0);
    ASSERT_EQ(gfx_window_vk_extensions(names, 2), 2);
    EXPECT_STREQ(names[0], "VK_KHR_surface");
    EXPECT_STREQ(names[1], "VK_KHR_xlib_surface");
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const VkCtx* c = vk_ctx();
        if (!c) return;
        CHILD_CHECK(wsys_surface(c->instance) == VK_NULL_HANDLE);
        CHILD_CHECK(wsys_open() == 1);
        CHILD_CHECK(gfx_window_vk_presentable(c->instance, c->phys, c->gfx_family) == 1);
        const VkSurfaceKHR s = wsys_surface(c->instance);
        CHILD_CHECK(s != VK_NULL_HANDLE);
        VkBool32 ok = VK_FALSE;
        CHILD_CHECK(vkGetPhysicalDeviceSurfaceSupportKHR(c->phys, c->gfx_family, s, &ok) == VK_SUCCESS && ok);
        VkSurfaceCapabilitiesKHR caps{};
        CHILD_CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c->phys, s, &caps) == VK_SUCCESS);
        CHILD_CHECK(caps.currentExtent.width == 1920 && caps.currentExtent.height == 1080);
        vkDestroySurfaceKHR(c->instance, s, nullptr);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] gfx: no window to make a Vulkan surface for")) << r.err;
}

}  // namespace
