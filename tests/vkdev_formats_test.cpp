// Texture format mapping against a real device's answers: Mesa's lavapipe, with the Khronos
// validation layer on where it is installed (a validation message fails the test). The mapping's
// format query is pointed at lavapipe's physical device, so every table entry is checked against
// the optimal-tiling features a driver reports. Skipped when no lavapipe device is found.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gpu/tex/vk_formats.h"

namespace vkdev_formats_test {

namespace {

std::atomic<int> g_messages{0};
VkPhysicalDevice g_phys = VK_NULL_HANDLE;

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    g_messages++;
    ADD_FAILURE() << "validation: " << (data && data->pMessage ? data->pMessage : "");
    return VK_FALSE;
}

int lavapipe_features(VkFormat f, VkFormatFeatureFlags* out) {
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_phys, f, &p);
    *out = p.optimalTilingFeatures;
    return 1;
}
int no_native(VkFormat) { return 0; }
int no_bc() { return 0; }
const TexVkDeviceQuery LAVAPIPE = {lavapipe_features, no_native, no_bc};

class VkFormatsLavapipe : public ::testing::Test {
protected:
    VkInstance inst = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;

    void SetUp() override {
        uint32_t n = 0;
        vkEnumerateInstanceLayerProperties(&n, nullptr);
        std::vector<VkLayerProperties> layers(n);
        vkEnumerateInstanceLayerProperties(&n, layers.data());
        bool validation = false;
        for (const VkLayerProperties& l : layers) validation |= strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0;
        const char* layer = "VK_LAYER_KHRONOS_validation";
        const char* ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "texcpu formats";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ci.pApplicationInfo = &app;
        if (validation) {
            ci.enabledLayerCount = 1;
            ci.ppEnabledLayerNames = &layer;
            ci.enabledExtensionCount = 1;
            ci.ppEnabledExtensionNames = &ext;
        }
        if (vkCreateInstance(&ci, nullptr, &inst) != VK_SUCCESS) GTEST_SKIP() << "no Vulkan instance";
        if (validation) {
            auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(inst, "vkCreateDebugUtilsMessengerEXT");
            VkDebugUtilsMessengerCreateInfoEXT mi{};
            mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            mi.messageSeverity =
                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                             VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
            mi.pfnUserCallback = on_message;
            ASSERT_TRUE(create);
            ASSERT_EQ(create(inst, &mi, nullptr, &messenger), VK_SUCCESS);
        }
        n = 0;
        vkEnumeratePhysicalDevices(inst, &n, nullptr);
        std::vector<VkPhysicalDevice> devs(n);
        vkEnumeratePhysicalDevices(inst, &n, devs.data());
        for (VkPhysicalDevice d : devs) {
            VkPhysicalDeviceProperties p;
            vkGetPhysicalDeviceProperties(d, &p);
            if (strstr(p.deviceName, "llvmpipe")) g_phys = d;
        }
        if (!g_phys) GTEST_SKIP() << "no lavapipe device";
        tex_vk_query_set(&LAVAPIPE);
    }

    void TearDown() override {
        tex_vk_query_set(nullptr);
        g_phys = VK_NULL_HANDLE;
        if (messenger) {
            auto destroy =
                (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(inst, "vkDestroyDebugUtilsMessengerEXT");
            destroy(inst, messenger, nullptr);
        }
        if (inst) vkDestroyInstance(inst, nullptr);
        EXPECT_EQ(g_messages.load(), 0);
    }
};

// Every mapped format is usable on lavapipe but RGB10A2I, whose A2B10G10R10_SINT_PACK32 it cannot
// sample; the 16-bit formats keep their exact Vulkan formats there.
TEST_F(VkFormatsLavapipe, EveryMappingAgainstTheDriver) {
    std::set<int> unsupported;
    for (int f = 1; f <= 156; f++) {
        TexVkFormat o;
        if (!tex_vk_format(f, &o)) continue;
        if (!tex_vk_format_supported(&o)) unsupported.insert(f);
        if (f != 53 && !o.astc_bw) {
            EXPECT_EQ(o.vk, o.ideal) << f;
        }
    }
    EXPECT_EQ(unsupported, std::set<int>({106}));

    TexVkFormat rgba4, rgb565;
    ASSERT_EQ(tex_vk_format(57, &rgba4), 1);
    ASSERT_EQ(tex_vk_format(60, &rgb565), 1);
    EXPECT_EQ(rgba4.vk, VK_FORMAT_A4B4G4R4_UNORM_PACK16);
    EXPECT_EQ(rgb565.vk, VK_FORMAT_B5G6R5_UNORM_PACK16);
    EXPECT_EQ(rgba4.chan[0], 0);
    EXPECT_EQ(rgb565.chan[0], 0);

    // The stand-ins would be usable too, were they needed.
    TexVkFormat alt = rgba4;
    alt.vk = VK_FORMAT_B4G4R4A4_UNORM_PACK16;
    EXPECT_EQ(tex_vk_format_supported(&alt), 1);
    alt.vk = VK_FORMAT_R5G6B5_UNORM_PACK16;
    EXPECT_EQ(tex_vk_format_supported(&alt), 1);

    // lavapipe samples no ASTC: decoded ASTC lands in RGBA8, which it supports.
    TexVkFormat astc;
    ASSERT_EQ(tex_vk_format(142, &astc), 1);
    EXPECT_EQ(astc.vk, VK_FORMAT_R8G8B8A8_SRGB);
    TexVkFormat native = astc;
    native.vk = VK_FORMAT_ASTC_8x8_SRGB_BLOCK;
    EXPECT_EQ(tex_vk_format_supported(&native), 0);
}

}  // namespace
}  // namespace vkdev_formats_test
