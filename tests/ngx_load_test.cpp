// NGX loading on lavapipe with the fake core (tests/ngx_fake.cpp): each of the fake's answers gives
// its line, the extensions NGX asks for join the instance and the device, and the anti-aliasing
// mode and the menu's DLAA offer follow the probe. Each case runs in a child of its own; those that
// add extensions or read the GPU's vendor bring the device up on lavapipe with the validation layer
// on, the others start NGX without one (the fake takes no device).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "gpu/device/vk.h"
#include "present/vk_dlaa.h"
#include "vkdev_util.h"

namespace {

struct Case {
    const char* name;
    const char* core;  // null: a core that is not there
    const char* fake;  // KEZ_FAKE_NGX
    const char* dlaa;  // KEZ_DLAA, null unset
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    int available, supported, supported_nv, mode_after;
    int device;  // brought up on lavapipe; else NGX starts without a device (the fake takes none)
};

const std::string FAKE = KEZ_NGX_FAKE, NOENTRY = KEZ_NGX_FAKE_NOENTRY;
const std::string NO_CORE = "DLSS/DLAA: not available on this GPU";
const std::string NOT_AVAIL = "dlaa: NGX up; DLSS NOT available (is libnvidia-ngx-dlss.so next to the executable?)";

const Case CASES[] = {
    {"ok", KEZ_NGX_FAKE, "ok", nullptr,
     {"dlaa: NGX core " + FAKE + "\n", "fake ngx: Init folder=" + std::string(plat_exe_dir()) + "/ version=0x15\n",
      "dlaa: NGX up; DLSS available\n", "dlaa: the device lacks VK_NVX_binary_import, which NGX asks for\n",
      "dlaa: on\n"},
     {NO_CORE, "DLAA off"}, 1, 1, 1, 2, 1},
    {"unavailable, DLAA wanted", KEZ_NGX_FAKE, "unavailable", "1", {NOT_AVAIL + "\n"}, {NO_CORE}, 0, 0, 0, 1, 0},
    {"needs a driver update", KEZ_NGX_FAKE, "driver", nullptr,
     {"dlaa: NGX up; DLSS available; the driver needs an update\n"}, {NO_CORE}, 1, 1, 1, 2, 0},
    {"wrong parameter layout", KEZ_NGX_FAKE, "layout", nullptr,
     {"dlaa: NGX parameter layout check failed (i=-12346 u=0 f=0 p=(nil)): DLAA off\n"},
     {NO_CORE, "NGX up", "GetCapabilityParameters"}, 0, 0, 0, 1, 0},
    {"failing init", KEZ_NGX_FAKE, "initfail", nullptr, {"dlaa: NGX init failed (bad00001): DLAA off\n"},
     {NO_CORE, "AllocateParameters", "NGX up"}, 0, 0, 0, 1, 0},
    {"missing entry point", KEZ_NGX_FAKE_NOENTRY, "ok", nullptr,
     {"dlaa: the NGX core " + NOENTRY + " lacks Vulkan entry points: DLAA off\n"}, {NO_CORE, "fake ngx:"}, 0, 0, 1, 1, 0},
    {"not wanted", KEZ_NGX_FAKE, "ok", "0", {}, {NO_CORE, "dlaa: NGX", "fake ngx:"}, 0, 0, 1, 1, 1},
    {"no core", nullptr, "ok", nullptr, {"[host] " + NO_CORE + "\n"}, {"dlaa:", "fake ngx:"}, 0, 0, 1, 1, 1},
    // A core that is there and will not load is named with the loader's error.
    {"a core that will not load", "/dev/null", "ok", nullptr,
     {"dlaa: cannot load the NGX core /dev/null (/dev/null: file too short): DLAA off\n"},
     {NO_CORE, "dlaa: NGX", "fake ngx:"}, 0, 0, 1, 1, 1},
};

class NgxLoad : public ::testing::TestWithParam<Case> {};

TEST_P(NgxLoad, Probe) {
    const Case& k = GetParam();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The device tests stay out of these sanitizers' builds; so do this file's device cases.
    if (k.device) GTEST_SKIP() << "no device under this sanitizer";
#endif
    const ChildRun r = in_child({{"KEZ_FAKE_NGX", k.fake}, {"KEZ_DLAA", k.dlaa}, {"KEZ_FXAA", "1"}}, [&] {
        vk_dlaa_core_name = k.core ? k.core : "/nonexistent/libnvidia-ngx.so.1";
        // Before the probe, DLAA wanted is DLAA in force.
        if (k.dlaa && k.dlaa[0] == '1') CHILD_CHECK(vk_aa_mode() == 2);
        CHILD_CHECK(vk_dlaa_supported() == 0);
        if (k.device) {
            CHILD_CHECK(vk_init() == 1);
        } else {
            vk_dlaa_init();
        }
        if (!k.dlaa) cfg_set("KEZ_DLAA", vk_dlaa_available() ? "1" : nullptr);
        CHILD_CHECK(vk_dlaa_available() == k.available);
        CHILD_CHECK(vk_dlaa_supported() == k.supported);
        __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
        vk_dlaa_frame();
        CHILD_CHECK(vk_aa_mode() == k.mode_after);
        if (k.dlaa && k.dlaa[0] == '1') {  // DLAA wanted without DLSS: KEZ_FXAA's answer
            plat_setenv("KEZ_FXAA", "0");
            __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
            CHILD_CHECK(vk_aa_mode() == 0);
        }
        // The menu's offer on an NVIDIA GPU where NGX was not brought up.
        VkCtx* c = const_cast<VkCtx*>(vk_ctx());
        if (!c) return;
        c->props.vendorID = 0x10DE;
        CHILD_CHECK(vk_dlaa_supported() == k.supported_nv);
        if (!k.available) return;
        // No duplicates, within the capacity.
        const char* names[12] = {"VK_KHR_surface"};
        int n = 1;
        vk_dlaa_instance_exts(names, &n, 12);
        CHILD_CHECK(n == 2 && std::string(names[1]) == "VK_KHR_get_physical_device_properties2");
        n = 1;
        vk_dlaa_instance_exts(names, &n, 1);
        CHILD_CHECK(n == 1);
        VkExtensionProperties have[2]{};
        strcpy(have[0].extensionName, "VK_KHR_swapchain");
        strcpy(have[1].extensionName, "VK_KHR_push_descriptor");
        const char* dev[40];
        n = 0;
        vk_dlaa_device_exts(have, 2, dev, &n, 40);
        CHILD_CHECK(n == 1 && std::string(dev[0]) == "VK_KHR_push_descriptor");
    });
    expect_clean(r);
    for (const std::string& l : k.lines) EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
    for (const std::string& l : k.absent) EXPECT_EQ(r.err.find(l), std::string::npos) << l << "\n" << r.err;
    // One line each: no core line repeated.
    if (!k.core) {
        EXPECT_EQ(r.err.find(NO_CORE), r.err.rfind(NO_CORE)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Fake, NgxLoad, ::testing::ValuesIn(CASES), [](const auto& info) {
    std::string s;
    for (const char* p = info.param.name; *p; p++) s += isalnum((unsigned char)*p) ? *p : '_';
    return s;
});

}  // namespace
