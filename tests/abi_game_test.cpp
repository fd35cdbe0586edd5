// The game library interface: binding the sample game, its tables, the layout check over a
// layout table, the floating-point mode of guest threads, and the sample game's translated code
// run through the dispatch as the boot will run it.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/game_host.h"
#include "core/host.h"
#include "platform/platform.h"

#include "../sample/sample_game.h"

namespace {

// The sample's code runs here without the runtime's boot, so it makes no boot-progress reports
// (read when the library is bound).
const int g_env = plat_setenv("KEZ_SAMPLE_VARIANT", "no_boot_events");

// Before binding nothing of a library is visible.
TEST(AbiBind, NothingBeforeBinding) {
    if (game_host_bound()) GTEST_SKIP() << "another test of this process bound the library";
    RtModule mods[KEZ_MAX_MODULES];
    EXPECT_EQ(rt_linked_modules(mods, KEZ_MAX_MODULES), 0);
    int n = -1;
    EXPECT_EQ(game_host_layout(&n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(game_host_default_exefs(), "");
}

// The sample game binds, and what it describes is consistent: the tables the address space and
// the dispatch will check hold.
TEST(AbiBind, SampleGameTables) {
    game_host_load();
    ASSERT_TRUE(game_host_bound());
    EXPECT_STREQ(game_host_default_exefs(), SAMPLE_DEFAULT_EXEFS);
    EXPECT_STREQ(game_host_default_romfs(), SAMPLE_DEFAULT_ROMFS);
    EXPECT_STREQ(game_host_default_profile(), SAMPLE_DEFAULT_PROFILE);
    EXPECT_EQ(game_host_game_version(), SAMPLE_GAME_VERSION);

    int n = 0;
    const RtLayoutEntry* l = game_host_layout(&n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(l[0].name, "main");
    EXPECT_STREQ(l[1].name, "sdk");
    EXPECT_STREQ(l[2].name, "nro");
    // The module window lies where the stack, heap and alias regions fit below it.
    EXPECT_GE(l[0].base, 0x1300000000ull);
    testing::internal::CaptureStdout();
    int fails = 0;
    check_layout_entries(l, n, &fails);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fails, 0) << out;

    RtModule mods[KEZ_MAX_MODULES];
    int m = rt_linked_modules(mods, KEZ_MAX_MODULES);
    ASSERT_EQ(m, 3);
    for (int i = 0; i < m; i++) {
        const RtModule& mod = mods[i];
        SCOPED_TRACE(mod.name);
        EXPECT_STREQ(mod.name, l[i].name);
        EXPECT_EQ(mod.base, l[i].base);
        EXPECT_EQ(mod.size, l[i].size);
        ASSERT_GT(mod.count, 0u);
        for (uint64_t k = 0; k < mod.count; k++) {
            EXPECT_EQ(mod.addrs[k] % 4, 0u);
            EXPECT_GE(mod.addrs[k], mod.base);
            EXPECT_LT(mod.addrs[k], mod.base + mod.size);
            if (k) {
                EXPECT_GT(mod.addrs[k], mod.addrs[k - 1]);
            }
            EXPECT_NE(mod.fns[k], nullptr);
        }
    }
    // A caller's smaller array gets no more than it holds.
    EXPECT_EQ(rt_linked_modules(mods, 1), 1);
    EXPECT_STREQ(mods[0].name, "main");
}

TEST(AbiLayout, CheckOfLayoutTables) {
    struct Case {
        const char* what;
        std::vector<RtLayoutEntry> layout;
        int fails;
        const char* out;
    };
    const Case cases[] = {
        {"good",
         {{"main", 0x2000000000, 0x100000}, {"sdk", 0x2000100000, 0x100000}},
         0,
         "layout: 2 modules\n"
         "  main     base 0x2000000000  size   0x100000  end 0x2000100000\n"
         "  sdk      base 0x2000100000  size   0x100000  end 0x2000200000\n"},
        {"overlap",
         {{"main", 0x2000000000, 0x100000}, {"sdk", 0x2000080000, 0x100000}},
         1,
         "layout: 2 modules\n"
         "  main     base 0x2000000000  size   0x100000  end 0x2000100000\n"
         "  sdk      base 0x2000080000  size   0x100000  end 0x2000180000\n"
         "  FAIL: main overlaps sdk\n"},
        {"unsorted",
         {{"sdk", 0x2000100000, 0x100000}, {"main", 0x2000000000, 0x100000}},
         2,
         "layout: 2 modules\n"
         "  sdk      base 0x2000100000  size   0x100000  end 0x2000200000\n"
         "  main     base 0x2000000000  size   0x100000  end 0x2000100000\n"
         "  FAIL: main base is not above sdk\n"
         "  FAIL: sdk overlaps main\n"},
        {"misaligned and empty",
         {{"main", 0x2000001000, 0}},
         2,
         "layout: 1 modules\n"
         "  main     base 0x2000001000  size          0  end 0x2000001000\n"
         "  FAIL: main has size 0\n"
         "  FAIL: main base is not 64 KiB aligned\n"},
        {"kernel region",
         {{"main", 0x700ff00000, 0x100100}},
         1,
         "layout: 1 modules\n"
         "  main     base 0x700ff00000  size   0x100100  end 0x7010000100\n"
         "  FAIL: main reaches into the kernel region\n"},
        {"ends exactly at the kernel region",
         {{"main", 0x700ff00000, 0x100000}},
         0,
         "layout: 1 modules\n"
         "  main     base 0x700ff00000  size   0x100000  end 0x7010000000\n"},
        {"size wraps around",
         {{"main", 0x2000000000, 0xffffffe000000000}},
         1,
         "layout: 1 modules\n"
         "  main     base 0x2000000000  size 0xffffffe000000000  end 0\n"
         "  FAIL: main reaches into the kernel region\n"},
        {"empty table", {}, 0, "layout: 0 modules\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fails = 0;
        testing::internal::CaptureStdout();
        check_layout_entries(c.layout.data(), (int)c.layout.size(), &fails);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(fails, c.fails);
    }
}

constexpr uint32_t MXCSR_DAZ = 1u << 6;
constexpr uint32_t MXCSR_FTZ = 1u << 15;
constexpr uint32_t MXCSR_RC = 3u << 13;

TEST(AbiFpcr, MxcsrFromFpcr) {
    struct Case {
        uint32_t mxcsr;
        uint64_t fpcr;
        uint32_t want;
    };
    const Case cases[] = {
        {0x1f80, 0, 0x1f80},
        {0x1f80, 0x1000000, 0x1f80 | MXCSR_FTZ | MXCSR_DAZ},  // FZ
        {0x1f80 | MXCSR_FTZ | MXCSR_DAZ, 0, 0x1f80},
        {0x1f80 | MXCSR_RC, 0x400000, 0x1f80},                  // toward +inf: still nearest
        {0x1f80 | (1u << 13), 0x1c00000, 0x1f80 | MXCSR_FTZ | MXCSR_DAZ},
        {0x1f80 | 0x3f, 0x1000000, 0x1f80 | 0x3f | MXCSR_FTZ | MXCSR_DAZ},  // flags and masks stay
        {0x0000, 0, 0x0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mxcsr << " " << c.fpcr);
        EXPECT_EQ(rt_fpcr_mxcsr(c.mxcsr, c.fpcr), c.want);
    }
}

// Kept out of line and opaque so the product is computed at run time, in the current mode.
[[gnu::noinline]] float mul(float a, float b) {
    volatile float x = a, y = b;
    return x * y;
}

// The host thread really computes in the guest's mode afterwards.
TEST(AbiFpcr, SyncAppliesToThisThread) {
    const uint32_t saved = _mm_getcsr();
    alignas(64) static Cpu cpu{};
    const float denormal = 1e-39f;

    cpu.fpcr = 0x1000000;
    rt_fpcr_sync(&cpu);
    EXPECT_EQ(_mm_getcsr() & (MXCSR_FTZ | MXCSR_DAZ | MXCSR_RC), MXCSR_FTZ | MXCSR_DAZ);
    EXPECT_EQ(mul(denormal, 1.0f), 0.0f);

    cpu.fpcr = 0x400000;
    rt_fpcr_sync(&cpu);
    EXPECT_EQ(_mm_getcsr() & (MXCSR_FTZ | MXCSR_DAZ | MXCSR_RC), 0u);
    EXPECT_EQ(mul(denormal, 1.0f), denormal);
    // Round to nearest: (1 + 2^-23)^2 loses its 2^-46 part; rounding up would add an ulp.
    EXPECT_EQ(mul(1.0f + 0x1p-23f, 1.0f + 0x1p-23f), 1.0f + 0x1p-22f);

    _mm_setcsr(saved);
}

// ---- the sample game's code, run as the boot runs it ----

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

std::vector<std::string> g_callbacks;
void cb_loader_ready(Cpu*) { g_callbacks.push_back("ready"); }
void cb_module_inits(Cpu* c) {
    g_callbacks.push_back("inits");
    rt_call(c, SAMPLE_MAIN_BASE + 0x0000, 0);
    rt_call(c, SAMPLE_SDK_BASE + 0x0000, 0);
}
void cb_module_finis(Cpu*) { g_callbacks.push_back("finis"); }

// nn::init::Start runs the loader-ready and initialiser callbacks, nnMain (which calls into the
// SDK through its import slot) and then asks for the finalisers; every constructor runs once.
TEST(AbiSampleCode, StartRunsTheGame) {
    game_host_load();
    // The two module images and a guest stack (inside main's place, above its image), as the
    // loader and the kernel would provide them.
    const uint64_t span = SAMPLE_SDK_BASE + SAMPLE_SDK_SIZE - SAMPLE_MAIN_BASE;
    ASSERT_TRUE(plat_mem_reserve((void*)SAMPLE_MAIN_BASE, span, 0));
    ASSERT_TRUE(plat_mem_commit((void*)SAMPLE_MAIN_BASE, span));
    for (uint64_t i = 0; i < SAMPLE_MAIN_INIT_COUNT; i++)
        guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_INIT_ARRAY_OFF + 8 * i) = SAMPLE_MAIN_BASE + 0x0100;
    for (uint64_t i = 0; i < SAMPLE_SDK_INIT_COUNT; i++)
        guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_INIT_ARRAY_OFF + 8 * i) = SAMPLE_SDK_BASE + 0x0100;
    guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_IMPORT_SLOT_OFF) = SAMPLE_SDK_BASE + 0x0300;  // sample_sdk_add
    guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_IMPORT_SLOT_OFF) = SAMPLE_MAIN_BASE + 0x0200;  // nnMain

    const uint64_t ready = hostfn_register("<rtld loader_ready>", cb_loader_ready);
    const uint64_t inits = hostfn_register("<rtld module_inits>", cb_module_inits);
    const uint64_t finis = hostfn_register("<rtld module_finis>", cb_module_finis);
    hostfn_seal();

    alignas(64) static Cpu cpu{};
    cpu.excl_addr = CPU_NO_EXCL;
    const uint64_t stack_top = SAMPLE_MAIN_BASE + 0xa0000;
    cpu.sp = stack_top;
    for (int r = 19; r <= 23; r++) cpu.x[r] = 0x1900 + r;
    rt_call(&cpu, SAMPLE_SDK_BASE + 0x0200, 5, 0x1001, SAMPLE_MAIN_BASE, ready, inits, finis);

    EXPECT_EQ(g_callbacks, (std::vector<std::string>{"ready", "inits", "finis"}));
    EXPECT_EQ(guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_CTOR_COUNT_OFF), SAMPLE_MAIN_INIT_COUNT);
    EXPECT_EQ(guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_CTOR_COUNT_OFF), SAMPLE_SDK_INIT_COUNT);
    EXPECT_EQ(guest<uint32_t>(SAMPLE_MAIN_BASE + SAMPLE_CTOR_FLAG_OFF), 2u);
    EXPECT_EQ(guest<uint32_t>(SAMPLE_SDK_BASE + SAMPLE_CTOR_FLAG_OFF), 2u);
    EXPECT_EQ(guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_RESULT_OFF), SAMPLE_ADD_A + SAMPLE_ADD_B);
    // The callee-saved registers and the stack come back as they were.
    EXPECT_EQ(cpu.sp, stack_top);
    for (int r = 19; r <= 23; r++) EXPECT_EQ(cpu.x[r], 0x1900u + r) << "x" << r;

    // A second request for the initialisers runs no constructor again.
    rt_call(&cpu, SAMPLE_MAIN_BASE + 0x0000, 0);
    EXPECT_EQ(guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_CTOR_COUNT_OFF), SAMPLE_MAIN_INIT_COUNT);
}

}  // namespace
