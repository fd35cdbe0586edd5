// The NVN device procedures called by address as the game calls them: initialisation, the 96
// properties, handle encoding and its limits, debug callback, origin and depth modes; and the
// call bookkeeping every entry point shares (call and distinct counts, content serials). Cases
// that depend on process-wide first calls run in a child process of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nvn/gfx.h"
#include "nvn_harness.h"
#include "start.h"

using nvnh::call;
using nvnh::callx;
using nvnh::ga;

// Its own namespace: the files of its batch compile as one source.
namespace nvn_device_test {

namespace {

// The variable exists for its initialiser, which registers the environment before the tests start;
// googletest frees the object, so nothing here may delete it.
[[maybe_unused]] testing::Environment* const fresh_children = testing::AddGlobalTestEnvironment(new nvnh::FreshChildren);

// Owns the memory of one NVN device. addr() is what a procedure receives in x0, and rec() views
// the same bytes as the record, so a test can read what the procedure stored. The address is good
// only while the Device lives.
struct Device {
    nvnh::Obj storage{NVN_DEVICE_STORAGE};
    dev_t_* rec() { return storage.as<dev_t_>(); }
    uint64_t addr() { return storage.addr(); }
};

}  // namespace

TEST(NvnDevice, InitializeAndFinalize) {
    Device d;
    // With every byte set to 0xab, the zeros expected below can only come from DeviceInitialize
    // writing them. The builder starts at 0x77 for the same reason.
    memset(d.rec(), 0xab, sizeof(dev_t_));
    dev_builder_t b{0x77};
    call("nvnDeviceBuilderSetDefaults", {ga(&b)});
    EXPECT_EQ(b.flags, 0u);
    call("nvnDeviceBuilderSetFlags", {ga(&b), 0x100000005ull});  // the low 32 bits
    EXPECT_EQ(b.flags, 5u);
    EXPECT_EQ(callx("nvnDeviceInitialize", {d.addr(), ga(&b)}), 1u);
    EXPECT_EQ(d.rec()->magic, NVN_MAGIC_DEV);
    // Compares four bytes, the three letters and the terminating zero, so it also fixes the byte
    // order of the magic in memory.
    EXPECT_EQ(memcmp(d.storage.bytes.data(), "DEV", 4), 0);
    EXPECT_EQ(d.rec()->flags, 5u);
    EXPECT_EQ(d.rec()->origin, 0u);
    EXPECT_EQ(d.rec()->depth_mode, 0u);
    EXPECT_EQ(d.rec()->dbg_cb, nullptr);
    call("nvnDeviceFinalize", {d.addr()});
    EXPECT_EQ(d.rec()->magic, 0u);
    // Finalising clears the magic but does not wipe the record: the flags keep their value.
    EXPECT_EQ(d.rec()->flags, 5u);
}

// The cases include both ends of the table, 0 and 95, and a property with bit 32 set, which is
// answered as property 1 because only the low half counts.
TEST(NvnDevice, PropertiesAnswerTheirTableValues) {
    Device d;
    struct Case {
        uint64_t property;
        int32_t value;
    } cases[] = {{0, 55}, {3, 65536}, {0x19, 4096}, {0x1a, 131072}, {0x3e, 134217728},
                 {0x5a, 0}, {0x5e, 128}, {95, 4096}, {0x100000000ull | 1, 15}};
    for (const Case& k : cases) {
        // No case expects -7, so a query that writes nothing is noticed, even for property 0x5a,
        // whose answer is 0.
        int32_t out = -7;
        call("nvnDeviceGetInteger", {d.addr(), k.property, ga(&out)});
        EXPECT_EQ(out, k.value) << std::hex << k.property;
    }
}

// The line comes once per process, so a case that runs earlier in the same process must not query
// 0x21.
TEST(NvnDevice, TheFirstQueryOfEachPropertyIsLoggedOnce) {
    Device d;
    int32_t out;
    testing::internal::CaptureStderr();
    call("nvnDeviceGetInteger", {d.addr(), 0x21, ga(&out)});
    call("nvnDeviceGetInteger", {d.addr(), 0x21, ga(&out)});
    const std::string text = testing::internal::GetCapturedStderr();
    // The first and last hit at the same position mean a single occurrence. Both searches also
    // agree when there is no hit, which is why the next check is needed.
    EXPECT_EQ(text.find("nvn: DeviceGetInteger 0x21 -> 65535"), text.rfind("nvn: DeviceGetInteger 0x21 -> 65535"))
        << text;
    EXPECT_NE(text.find("nvn: DeviceGetInteger 0x21 -> 65535"), std::string::npos) << text;
}

// A texture handle holds the texture id in its low 20 bits and the sampler id above them: ids 1
// and 2 give 2 << 20 | 1 = 0x200001. Image and separate handles take a signed 32-bit id widened to
// 64 bits, so 0x80000000 fills the upper half with ones; the separate sampler handle is then
// shifted up by 20, and id 3 becomes 0x300000.
TEST(NvnDevice, HandlesEncodeTheirIds) {
    nvnh::setup();
    Device d;
    struct Case {
        const char* proc;
        std::vector<uint64_t> ids;
        uint64_t handle;
    } cases[] = {
        {"nvnDeviceGetTextureHandle", {0xFFFFF, 4095}, 0xFFFFFFFFull},
        {"nvnDeviceGetTextureHandle", {1, 2}, 0x200001},
        {"nvnDeviceGetTextureHandle", {0xFFFFFFFF00000003ull, 0xFFFFFFFF00000001ull}, 0x100003},  // low halves
        {"nvnDeviceGetTexelFetchHandle", {0xFFFFF}, 0xFFFFF},
        {"nvnDeviceGetImageHandle", {0xFFFFFFFF}, ~0ull},
        {"nvnDeviceGetImageHandle", {7}, 7},
        {"nvnDeviceGetSeparateTextureHandle", {0x80000000}, 0xFFFFFFFF80000000ull},
        {"nvnDeviceGetSeparateSamplerHandle", {0xFFFFFFFF}, 0xFFFFFFFFFFF00000ull},
        {"nvnDeviceGetSeparateSamplerHandle", {3}, 3ull << 20},
    };
    for (const Case& k : cases) {
        // The device goes first, so the ids land in x1 and x2.
        std::vector<uint64_t> args = {d.addr()};
        args.insert(args.end(), k.ids.begin(), k.ids.end());
        nvnh::CpuBox box{};
        for (size_t i = 0; i < args.size(); i++) box.c.x[i] = args[i];
        rt_call_args(&box.c, nvn_proc_address(k.proc), (int)args.size(), args.data(), (int)args.size());
        EXPECT_EQ(box.c.x[0], k.handle) << k.proc << " " << std::hex << *k.ids.begin();
    }
}

// The refused values start right after the largest accepted ones: 0x100000 after a 20-bit texture
// id, 4096 after sampler id 4095, and 96 after property 95. Ids are printed as signed numbers,
// hence the -1 for 0xFFFFFFFF.
TEST(NvnDevice, OutOfRangeIdsAndPropertiesStop) {
    Device d;
    int32_t out;
    struct Case {
        const char* proc;
        std::vector<uint64_t> args;
        const char* message;
    } cases[] = {
        {"nvnDeviceGetTextureHandle", {0x100000, 0}, "FATAL: nvn: texture handle ids out of range 1048576/0"},
        {"nvnDeviceGetTextureHandle", {0, 4096}, "FATAL: nvn: texture handle ids out of range 0/4096"},
        {"nvnDeviceGetTextureHandle", {0, 0xFFFFFFFF}, "FATAL: nvn: texture handle ids out of range 0/-1"},
        {"nvnDeviceGetTexelFetchHandle", {0x100000}, "FATAL: nvn: texel fetch id out of range 1048576"},
        {"nvnDeviceGetInteger", {96, ga(&out)}, "FATAL: nvn: unsupported NVN device property 0x60"},
        {"nvnDeviceGetInteger", {0xFFFFFFFF, ga(&out)}, "FATAL: nvn: unsupported NVN device property 0xffffffff"},
    };
    for (const Case& k : cases) {
        std::vector<uint64_t> args = {d.addr()};
        args.insert(args.end(), k.args.begin(), k.args.end());
        // Each case needs its own child because the procedure ends the process. Should the call
        // return, the child exits with 0 instead of 70 and the case fails.
        EXPECT_EXIT(
            {
                nvnh::setup();
                nvnh::CpuBox box{};
                rt_call_args(&box.c, nvn_proc_address(k.proc), (int)args.size(), args.data(), (int)args.size());
                plat_exit(0);
            },
            testing::ExitedWithCode(70), k.message)
            << k.proc;
    }
}

TEST(NvnDevice, DebugCallbackOriginAndAnswersWithoutEffect) {
    Device d;
    // Disabling stores a null callback but still takes over the data pointer. Neither address is
    // called here, so they need not point at code.
    call("nvnDeviceInstallDebugCallback", {d.addr(), 0x1000, 0x2000, 0x100});  // low byte 0: disabled
    EXPECT_EQ(d.rec()->dbg_cb, nullptr);
    EXPECT_EQ(d.rec()->dbg_data, (void*)0x2000);
    call("nvnDeviceInstallDebugCallback", {d.addr(), 0x1000, 0x3000, 1});
    EXPECT_EQ(d.rec()->dbg_cb, (void*)0x1000);
    EXPECT_EQ(d.rec()->dbg_data, (void*)0x3000);
    call("nvnDeviceSetWindowOriginMode", {d.addr(), 1});
    EXPECT_EQ(d.rec()->origin, 1u);
    // These do answer: x0 goes in as the device address and has to come back as 0.
    for (const char* p : {"nvnDeviceRegisterFastClearColor", "nvnDeviceRegisterFastClearColori",
                          "nvnDeviceRegisterFastClearColorui", "nvnDeviceRegisterFastClearDepth"})
        EXPECT_EQ(callx(p, {d.addr(), 0x55, 0x66}), 0u) << p;
    // Without a result x0 stays as it was.
    EXPECT_EQ(callx("nvnDeviceFinalizeCommandHandle", {d.addr(), 0x99}), d.addr());
}

// The mode is kept both in the device record and in process-wide state, which starts at 0. Setting
// 0 turns nvn_depth_minus_w on and setting 1 turns it off. The child gathers everything into its
// exit code, since a failed expectation inside it would not reach the parent.
TEST(NvnDevice, DepthModeFollowsTheLastSetting) {
    EXPECT_EXIT(
        {
            nvnh::setup();
            Device d;
            const int before = nvn_depth_minus_w();
            call("nvnDeviceSetDepthMode", {d.addr(), 0});
            const int minus_w = nvn_depth_minus_w();
            const bool stored = d.rec()->depth_mode == 0;
            call("nvnDeviceSetDepthMode", {d.addr(), 1});
            const int zero = nvn_depth_minus_w();
            plat_exit(before == 0 && minus_w == 1 && zero == 0 && stored && d.rec()->depth_mode == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Eight threads call one procedure for the first time at the same moment, 1024 times each;
// exits 0 when the distinct count rose by one and the shared call count by exactly 8 x 1024 (a
// fresh thread adds its calls in steps of 1024).
[[noreturn]] void eight_threads_first_call() {
    nvnh::setup();
    Device d;
    // Both counters are read after the set-up and before any thread starts, so only the calls of
    // the eight threads fall into the differences.
    const uint64_t distinct = gfx_counters.nvn_distinct;
    const uint64_t calls = gfx_counters.nvn_calls;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            ready++;
            // Spins until all eight threads have arrived, so that their first calls collide as
            // closely as possible.
            while (ready.load() < 8) {
            }
            // The count has to be a multiple of 1024: a remainder would not yet have been added to
            // the shared count when it is read.
            for (int i = 0; i < 1024; i++) call("nvnDeviceFinalizeCommandHandle", {d.addr(), 0});
        });
    for (std::thread& t : threads) t.join();
    // Code 1 means the distinct count was wrong and 2 the call count, so the exit code tells which
    // one failed.
    if (gfx_counters.nvn_distinct - distinct != 1) plat_exit(1);
    plat_exit(gfx_counters.nvn_calls - calls == 8 * 1024 ? 0 : 2);
}

TEST(NvnDevice, EightThreadsCallingFirstCountOneDistinctProcedure) {
    EXPECT_EXIT(eight_threads_first_call(), testing::ExitedWithCode(0), "");
}

// The trace is switched on inside the child, which leaves the other tests' output alone. The
// pattern wants the lines in call order, with other output allowed between them. Mode 0 maps z to
// (z+w)/2, which takes z = -w to 0 and z = w to w.
TEST(NvnDevice, TheGfxTraceLogsFirstCallsAndModes) {
    EXPECT_EXIT(
        {
            nvnh::setup();
            rt_trace = RT_TRACE_GFX;
            Device d;
            dev_builder_t b{3};
            call("nvnDeviceInitialize", {d.addr(), ga(&b)});
            call("nvnDeviceSetWindowOriginMode", {d.addr(), 0});
            call("nvnDeviceSetDepthMode", {d.addr(), 0});
            call("nvnDeviceSetDepthMode", {d.addr(), 1});
            plat_exit(0);
        },
        testing::ExitedWithCode(0),
        "nvn: first call [0-9]+: nvnDeviceInitialize\n.*DeviceInitialize 0x[0-9a-f]+ flags 0x3, back end spy\n"
        ".*first call [0-9]+: nvnDeviceSetWindowOriginMode\n.*window origin lower left \\(GL\\)\n"
        ".*depth mode near is -w \\(GL\\): vertex shaders map z to \\(z\\+w\\)/2\n"
        ".*depth mode near is 0 \\(as D3D and Vulkan\\)\n");
}

TEST(NvnDevice, SerialsRiseByOneAndAreNeverZero) {
    // The declarators are evaluated left to right, so a is drawn before b. The difference of
    // exactly one also needs no other thread to take a serial in between.
    const uint64_t a = nvn_new_serial(), b = nvn_new_serial();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
}

}  // namespace nvn_device_test
