// The GPU vendors' libraries where each system keeps them: the NGX core as the system names it
// (on Windows the folder the driver registered), the DLSS library's file name, and NVML and ADL
// absent where no such driver is installed (this machine, Wine).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

#ifdef _WIN32
// Runs the system's reg.exe with args to its end; 1 when it ran.
int reg(std::initializer_list<const char*> args) {
    const char* argv[16] = {"reg"};
    int n = 1;
    for (const char* a : args) argv[n++] = a;
    argv[n] = nullptr;
    PlatChild c;
    if (!plat_child_start("C:\\windows\\system32\\reg.exe", argv, &c)) return 0;
    char buf[512];
    // The end of its output is the end of the program; the bound is only a hang's.
    for (int i = 0; i < 600 && plat_child_read(&c, buf, sizeof buf, 100) != 0; i++) {
    }
    plat_child_close(&c);
    return 1;
}

const char KEY[] = "HKLM\\SOFTWARE\\NVIDIA Corporation\\Global\\NGXCore";
#endif

TEST(PlatVendor, TheNgxCoreWhereTheSystemNamesIt) {
    char out[PLAT_PATH_MAX];
    const char* why = "unset";
#ifdef _WIN32
    EXPECT_STREQ(plat_ngx_dlss_file(), "nvngx_dlss.dll");
    // The registry of a real Windows machine is never written: only Wine's prefix.
    if (!plat_is_wine()) GTEST_SKIP() << "the driver's registration is not the test's to change";
    reg({"delete", KEY, "/f"});
    EXPECT_EQ(plat_ngx_core(out, sizeof out, &why), 0);
    EXPECT_STREQ(why, "registry NGXCore missing");
    ASSERT_EQ(reg({"add", KEY, "/v", "FullPath", "/t", "REG_SZ", "/d", "C:\\Drivers\\nv\xC3\xA9", "/f"}), 1);
    why = "unset";
    EXPECT_EQ(plat_ngx_core(out, sizeof out, &why), 1);
    EXPECT_STREQ(out, "C:\\Drivers\\nv\xC3\xA9\\_nvngx.dll");
    EXPECT_STREQ(why, "");
    // A path that does not fit cannot be used (never a cut one).
    char small[16];
    EXPECT_EQ(plat_ngx_core(small, sizeof small, &why), -1);
    EXPECT_STREQ(why, "registry NGXCore too long");
    // An expandable string comes expanded.
    ASSERT_EQ(reg({"add", KEY, "/v", "FullPath", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\nv", "/f"}), 1);
    char root[PLAT_PATH_MAX];
    ASSERT_GT(plat_getenv("SystemRoot", root, sizeof root), 0u);
    EXPECT_EQ(plat_ngx_core(out, sizeof out, &why), 1);
    EXPECT_EQ(std::string(out), std::string(root) + "\\nv\\_nvngx.dll");
    // An empty value names no core.
    ASSERT_EQ(reg({"add", KEY, "/v", "FullPath", "/t", "REG_SZ", "/d", "", "/f"}), 1);
    EXPECT_EQ(plat_ngx_core(out, sizeof out, &why), 0);
    EXPECT_STREQ(why, "registry NGXCore missing");
    reg({"delete", KEY, "/f"});
#else
    EXPECT_STREQ(plat_ngx_dlss_file(), "libnvidia-ngx-dlss.so");
    EXPECT_EQ(plat_ngx_core(out, sizeof out, &why), 1);
    EXPECT_STREQ(out, "libnvidia-ngx.so.1");
    char small[8];
    EXPECT_EQ(plat_ngx_core(small, sizeof small, &why), -1);
#endif
}

// Under Wine there is no vendor driver: both libraries are absent, and the loader says why.
TEST(PlatVendor, NoVendorLibraryUnderWine) {
    if (!plat_is_wine()) GTEST_SKIP() << "this machine's drivers decide";
    for (int which : {PLAT_VENDOR_NVML, PLAT_VENDOR_ADL}) {
        EXPECT_EQ(plat_vendor_lib_open(which), nullptr) << which;
        EXPECT_STRNE(plat_lib_error(), "") << which;
    }
    EXPECT_EQ(plat_vendor_lib_open(99), nullptr);
}

}  // namespace
