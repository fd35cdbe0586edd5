// Device bring-up on lavapipe: the lines it logs, the settings that change the device's
// capabilities, a failed attempt and the retry after it, the recommended preset, the
// validation-error totals, and the game window's pieces it uses (the instance extensions, the
// presentation query, a surface on the window of the X server that scripts/test.sh starts). Each
// case brings the device up in a child of its own (vkdev_util.h), with the validation layer on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "present/gfx_window.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_caps.h"
#include "gpu/device/vk_device.h"
#include "present/vk_dlaa.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"

namespace {

// This file's presenting families: all, unless a case refuses them and reports a validation error
// meanwhile (a device context that fails while it has errors).
int g_refuse_present;

VkDebugUtilsMessengerCallbackDataEXT message(const char* text) {
    VkDebugUtilsMessengerCallbackDataEXT d{};
    d.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    d.pMessage = text;
    return d;
}

void report(VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char* text) {
    const VkDebugUtilsMessengerCallbackDataEXT d = message(text);
    debug_cb(severity, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &d, nullptr);
}

}  // namespace

// Runs right after the context is published: what another thread may see of it then.
int g_shadows_seen = -1;
void vk_dlaa_init() {
    if (const VkCtx* c = vk_ctx()) g_shadows_seen = c->use_multi_viewport_shadows;
}

namespace {

int presentable(VkInstance, VkPhysicalDevice, uint32_t) {
    if (!g_refuse_present) return 1;
    report(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, "synthetic error of a context that fails");
    return 0;
}

TEST(VkDevice, BringUpOnLavapipe) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const VkCtx* c = vk_ctx();
        CHILD_CHECK(c != nullptr);
        if (!c) return;
        CHILD_CHECK(c->validation == 1 && c->messenger != VK_NULL_HANDLE);
        CHILD_CHECK(c->device && c->gfx_queue && c->vma && c->timeline);
        CHILD_CHECK(c->gfx_family == 0 && c->xfer_shared == 1 && c->xfer_queue == c->gfx_queue);
        CHILD_CHECK(c->feedback == VK_FEEDBACK_RESTART);
        CHILD_CHECK(c->use_multi_viewport_shadows == 1);
        CHILD_CHECK(g_shadows_seen == 1);  // already set when the context was published
        CHILD_CHECK(c->has_buffer_device_address == 1);
        CHILD_CHECK(vk_caps.sg_size == 32 && vk_caps.sg_pin_stages == 0);
        CHILD_CHECK(vk_caps.sbuf_align == 16 && vk_caps.float64 == 1 && vk_caps.gpl == 1);
        CHILD_CHECK(vk_init() == 1 && vk_ctx() == c);
        CHILD_CHECK(vk_nv_checkpoint_fn() == nullptr);  // no NV checkpoints on lavapipe
        // The allocator works on the context's device.
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 65536;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ci{};
        ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        ci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        VkBuffer b;
        VmaAllocation al;
        VmaAllocationInfo info;
        CHILD_CHECK(vmaCreateBuffer(c->vma, &bi, &ci, &b, &al, &info) == VK_SUCCESS && info.pMappedData);
        vmaDestroyBuffer(c->vma, b, al);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "[host] vk: gpu 0: llvmpipe")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk: using gpu 0: llvmpipe")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] mem: class uma (not a discrete gpu; device type 4 cpu, llvmpipe")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk: feedback loops: pass restart + full barrier (attachmentFeedbackLoopLayout 0, "
                                "dynamicRenderingLocalRead 0)"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] cfg: recommended preset (integrated-low, 2048 MiB VRAM): ")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk caps: subgroup size 8, ")) << r.err;
    EXPECT_TRUE(has_text(r.err, "subgroup pin 32 on stages 0\n")) << r.err;
    EXPECT_FALSE(has_text(r.err, "[RED]")) << r.err;
    // Each line once: one bring-up.
    EXPECT_EQ(r.err.find("vk: using gpu"), r.err.rfind("vk: using gpu")) << r.err;
}

// A child's pipeline module keeps its files in the test program's own folder, not beside the test
// executable that every test shares.
TEST(VkDevice, AChildKeepsItsPipelineFilesInItsProgramsOwnFolder) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        vk_pipeline_vertex_input_dynamic();
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "; cache " + test_run_dir() + "/pipeline-cache.bin\n")) << r.err;
}

// An index that names no usable device is named and the device is chosen as without it; so is a
// value that is not a number. Neither stops the bring-up.
TEST(VkDevice, AnUnusableIndexIsNamedAndTheDeviceChosenAsWithoutIt) {
    for (const char* index : {"5", "abc"}) {
        const ChildRun r = in_child({{"KEZ_GPU_INDEX", index}}, [] {
            CHILD_CHECK(vk_init() == 1);
            CHILD_CHECK(vk_ctx() != nullptr && vk_ctx()->device_index == 0);
        });
        expect_clean(r);
        EXPECT_TRUE(has_text(r.err, "[host] vk: using gpu 0: llvmpipe")) << r.err;
        EXPECT_TRUE(has_text(r.err, "[host] cfg: recommended preset")) << r.err;
        EXPECT_TRUE(has_line(r.err, strcmp(index, "5") == 0
                                        ? "[host] vk: KEZ_GPU_INDEX=5 is not usable (see above); the device is chosen "
                                          "as when unset"
                                        : "[host] cfg: KEZ_GPU_INDEX=abc is not a whole number from 0 to 63; the "
                                          "device is chosen as when unset"))
            << r.err;
    }
}

// KEZ_VK_SSBO_ALIGN: a larger power of two up to 256 replaces the device's 16 (in the context
// too) and is reported as a visible degradation; a smaller one changes nothing; anything else is
// refused with the setting's line.
TEST(VkDevice, StorageBufferAlignmentSetting) {
    const struct {
        const char* value;
        uint32_t align;
        bool refused;
    } cases[] = {{"64", 64, false},  {"0x40", 64, false},   {"48", 16, true}, {"8", 16, false},
                 {"16", 16, false},  {"256", 256, false},   {"512", 16, true}, {"0x80000000", 16, true}};
    for (const auto& k : cases) {
        const uint32_t want = k.align;
        const ChildRun r = in_child({{"KEZ_VK_SSBO_ALIGN", k.value}}, [want] {
            CHILD_CHECK(vk_init() == 1);
            CHILD_CHECK(vk_caps.sbuf_align == want);
            CHILD_CHECK(vk_ctx() && vk_ctx()->props.limits.minStorageBufferOffsetAlignment == want);
        });
        expect_clean(r);
        const std::string red = "[host] [RED] vk caps: storage buffer offset alignment 64 is above the 16 the prebuilt "
                                "shaders were translated for: storage buffers off a 64-byte boundary read shifted";
        EXPECT_EQ(has_line(r.err, red), want == 64) << k.value << "\n" << r.err;
        EXPECT_EQ(has_line(r.err, std::string("[host] vk caps: KEZ_VK_SSBO_ALIGN=") + k.value +
                                      " refused: not a power of two up to 256; the device's 16 is used"),
                  k.refused)
            << r.err;
        EXPECT_TRUE(has_text(r.err, "storage buffer offset alignment " + std::to_string(want) + " (device 16)"))
            << r.err;
    }
}

// KEZ_VK_NO_FLOAT64: 0 keeps the device's 64-bit floats; any other number turns them off.
TEST(VkDevice, Float64Setting) {
    const struct {
        const char* value;
        int float64;
    } cases[] = {{"0", 1}, {"1", 0}, {"0x1", 0}, {"yes", 1}};
    for (const auto& k : cases) {
        const int want = k.float64;
        const ChildRun r = in_child({{"KEZ_VK_NO_FLOAT64", k.value}}, [want] {
            CHILD_CHECK(vk_init() == 1);
            CHILD_CHECK(vk_caps.float64 == want);
        });
        expect_clean(r);
        EXPECT_TRUE(has_text(r.err, std::string("shaderFloat64 1 (enabled ") + (want ? "1" : "0") + ")")) << r.err;
        EXPECT_TRUE(has_text(r.err, std::string("fallbacks: float64 ") + (want ? "native" : "softfloat64"))) << r.err;
    }
}

// KEZ_GPL: only exactly "0" turns graphics pipeline libraries off; unset they are on, the one
// default the menu shows too; another value is named with the default used.
TEST(VkDevice, PipelineLibrarySetting) {
    const struct {
        const char* value;
        int gpl;
    } cases[] = {{"false", 1}, {"0", 0}, {"00", 1}, {"", 1}};
    for (const auto& k : cases) {
        const int want = k.gpl;
        const ChildRun r = in_child({{"KEZ_GPL", k.value}}, [want] {
            CHILD_CHECK(vk_init() == 1);
            CHILD_CHECK(vk_caps.gpl == want);
        });
        expect_clean(r);
        EXPECT_TRUE(has_line(r.err, want ? "[host] vk caps: gpl yes fast-link yes (graphicsPipelineLibrary 1)"
                                         : "[host] vk caps: gpl no fast-link yes (graphicsPipelineLibrary 1, off by "
                                           "KEZ_GPL=0)"))
            << k.value << "\n"
            << r.err;
        const bool refused = strcmp(k.value, "0") != 0 && *k.value;
        EXPECT_EQ(has_line(r.err, std::string("[host] cfg: KEZ_GPL=") + k.value + " is not one of 0, 1; 1 is used"), refused)
            << r.err;
    }
}

// The preset fills only the keys the user left unset; a preset other than "recommended" skips it.
// Mend: what it fills was stored as the user's own, and the first save wrote it into kez.ini (a
// GPU put in later found the processor's choices there). Its values are the program's choices:
// read as usual, none of them the user's (a reset of the user's own values clears nothing).
TEST(VkDevice, RecommendedPresetKeepsTheUsersSettings) {
    ChildRun r = in_child({{"KEZ_SMAA", "high"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(strcmp(cfg_value("KEZ_SMAA"), "high") == 0);
        CHILD_CHECK(strcmp(cfg_value("KEZ_ANISO"), "4") == 0);
        CHILD_CHECK(strcmp(cfg_value("KEZ_SHADOW_SCALE"), "1") == 0);
        CHILD_CHECK(strcmp(cfg_value("KEZ_FXAA"), "1") == 0);
        CHILD_CHECK(strcmp(cfg_value("KEZ_UPSCALER"), "bilinear") == 0);
        const char* const filled[] = {"KEZ_ANISO", "KEZ_SHADOW_SCALE", "KEZ_FXAA", "KEZ_SHARPNESS", "KEZ_UPSCALER"};
        CHILD_CHECK(cfg_reset(filled, 5) == 0);
        CHILD_CHECK(strcmp(cfg_value("KEZ_ANISO"), "4") == 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "[host] cfg: recommended preset (integrated-low, 2048 MiB VRAM): DLAA=")) << r.err;
    EXPECT_TRUE(has_text(r.err, " SMAA=high ANISO=4 SHADOW_SCALE=1 UPSCALER=")) << r.err;

    r = in_child({{"KEZ_GRAPHICS_PRESET", "high"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(cfg_get("KEZ_ANISO") == nullptr);
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "cfg: recommended preset")) << r.err;
}

// On a device that is the processor (lavapipe here) the preset scales the picture bilinearly, and
// says so; an upscaler the user chose stays.
TEST(VkDevice, RecommendedPresetScalesBilinearlyOnAProcessor) {
    const struct {
        const char* upscaler;
        const char* effective;
        const char* tail;
    } cases[] = {
        {nullptr, "bilinear", " UPSCALER=bilinear (bilinear scaling: the device is the processor)\n"},
        {"fsr", "fsr", " UPSCALER=fsr\n"},
    };
    for (const auto& c : cases) {
        const ChildRun r = in_child({{"KEZ_UPSCALER", c.upscaler}}, [&] {
            CHILD_CHECK(vk_init() == 1);
            CHILD_CHECK(vk_ctx()->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU);
            CHILD_CHECK(strcmp(cfg_value("KEZ_UPSCALER"), c.effective) == 0);
        });
        expect_clean(r);
        EXPECT_TRUE(has_text(r.err, "[host] cfg: recommended preset (integrated-low, 2048 MiB VRAM): ")) << r.err;
        EXPECT_TRUE(has_text(r.err, c.tail)) << r.err;
    }
}

// Errors of a context that failed stay in the total when the next one comes up and counts its own.
TEST(VkDevice, ValidationErrorsAcrossAFailedAndAGoodContext) {
    const ChildRun r = in_child({}, [] {
        GfxWindowSeams seams{};
        seams.presentable = presentable;
        gfx_window_seams(&seams);
        g_refuse_present = 1;
        CHILD_CHECK(vk_init() == 0);
        CHILD_CHECK(vk_validation_errors_total() == 1);
        g_refuse_present = 0;
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(vk_validation_errors_total() == 1);
        report(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, "synthetic error of the live context");
        CHILD_CHECK(vk_validation_errors_total() == 2);
        CHILD_CHECK(vk_ctx()->validation_errors == 1);
        _exit(child_failures() ? 1 : 0);  // the synthetic errors are expected here
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk: gpu 0 skipped: no graphics+compute+present queue family")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk validation error: synthetic error of a context that fails")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk validation error: synthetic error of the live context")) << r.err;
}

// The first 500 messages of the process are logged; later ones are not, but errors still count.
// Information messages are neither logged nor counted.
TEST(VkDevice, TheFiveHundredAndFirstMessageIsNotLogged) {
    const ChildRun r = in_child({{"KEZ_VK_VALIDATION", nullptr}}, [] {
        CHILD_CHECK(vk_init() == 1);
        for (int i = 1; i <= 501; i++) {
            const std::string text = "warning " + std::to_string(i);
            report(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, text.c_str());
        }
        report(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, "information");
        CHILD_CHECK(vk_validation_errors_total() == 0);
        report(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, "late error");
        CHILD_CHECK(vk_validation_errors_total() == 1);
        _exit(child_failures() ? 1 : 0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk validation warning: warning 1")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk validation warning: warning 500")) << r.err;
    EXPECT_FALSE(has_line(r.err, "[host] vk validation warning: warning 501")) << r.err;
    EXPECT_FALSE(has_text(r.err, "late error")) << r.err;
    EXPECT_FALSE(has_text(r.err, "information")) << r.err;
}

// Address-binding messages are not logged or counted: each becomes the ring's next event, its
// sequence number written last. KEZ_ADDR_REPORT=0 makes no ring.
TEST(VkDevice, AddressBindingEventsGoToTheRing) {
    ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(vk_ab_ring() != nullptr && vk_ab_head() == 0);
        VkDeviceAddressBindingCallbackDataEXT b{};
        b.sType = VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT;
        b.baseAddress = 0x7000000;
        b.size = 0x10000;
        b.bindingType = VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT;
        VkDebugUtilsObjectNameInfoEXT obj{};
        obj.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
        obj.objectType = VK_OBJECT_TYPE_BUFFER;
        obj.objectHandle = 0x1234;
        VkDebugUtilsMessengerCallbackDataEXT d = message("bound");
        d.pNext = &b;
        d.objectCount = 1;
        d.pObjects = &obj;
        debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT,
                 &d, nullptr);
        debug_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT,
                 &d, nullptr);
        CHILD_CHECK(vk_ab_head() == 2);
        const AbEvent& e = vk_ab_ring()[1];
        CHILD_CHECK(vk_ab_ring()[0].seq == 1 && e.seq == 2);
        CHILD_CHECK(e.base == 0x7000000 && e.size == 0x10000 && e.unbind == 1);
        CHILD_CHECK(e.handle == 0x1234 && e.type == VK_OBJECT_TYPE_BUFFER);
        CHILD_CHECK(e.issued == 0 && e.done == 0);
        CHILD_CHECK(vk_validation_errors_total() == 0);
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "bound")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk: GPU address map for device faults: unavailable (no "
                                "VK_EXT_device_address_binding_report)"))
        << r.err;
    r = in_child({{"KEZ_ADDR_REPORT", "0"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(vk_ab_ring() == nullptr);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: GPU address map for device faults: off (KEZ_ADDR_REPORT=0 or no "
                                "VK_EXT_debug_utils)"))
        << r.err;
}

// The extensions are named also without a display, since the device comes up first; the
// presentation query asks the window's X screen once the window exists.
TEST(VkDevice, SurfaceOnTheGameWindow) {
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
