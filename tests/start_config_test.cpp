// Start-up pieces that run in-process: the command line, the configuration's precedence, the
// trace mask, the tick scale, paths beside the executable and the guest trap stops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/rt.h"
#include "core/game_host.h"
#include "platform/platform.h"
#include "start.h"

#include "../sample/sample_game.h"

namespace {

std::string exe_dir() {
    char buf[4096];
    size_t n = plat_exe_path(buf, sizeof buf);
    std::string s(buf, n);
    return s.substr(0, s.rfind('/'));
}

// argv from a list of words, with a program name in front.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "kez-vantor");
        for (std::string& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
    char** argv() { return ptrs.data(); }
};

struct ArgsCase {
    std::vector<std::string> args;
    int ok;
    RtMode mode;
    const char* exefs;
    const char* romfs;
    const char* profile;
};

TEST(StartArgs, CommandLines) {
    const ArgsCase cases[] = {
        {{}, 1, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--selftest"}, 1, RT_MODE_SELFTEST, nullptr, nullptr, nullptr},
        {{"--probe-loader"}, 1, RT_MODE_PROBE_LOADER, nullptr, nullptr, nullptr},
        {{"--probe-crash-call"}, 1, RT_MODE_PROBE_CRASH_CALL, nullptr, nullptr, nullptr},
        {{"--probe-crash-null"}, 1, RT_MODE_PROBE_CRASH_NULL, nullptr, nullptr, nullptr},
        {{"--capture-nro"}, 1, RT_MODE_CAPTURE_NRO, nullptr, nullptr, nullptr},
        {{"--boot"}, 1, RT_MODE_BOOT, nullptr, nullptr, nullptr},
        // Folders before and after the mode; the later one of a kind wins.
        {{"--exefs", "a", "--boot", "--exefs", "b", "--romfs", "r", "--profile", "p"}, 1, RT_MODE_BOOT, "b", "r", "p"},
        {{"--profile", "p1", "--profile", "p2"}, 1, RT_MODE_RUN, nullptr, nullptr, "p2"},
        // A folder value is taken as it is, even when it looks like a switch.
        {{"--exefs", "--selftest"}, 1, RT_MODE_RUN, "--selftest", nullptr, nullptr},
        // Errors: a missing folder value, a single dash, no dash, two modes, unknown switches.
        {{"--exefs"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        // An empty folder, which a file name after it would turn into the file system's root.
        {{"--profile", ""}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--exefs", ""}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--boot", "--romfs", ""}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--profile", "p", "--profile", ""}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--selftest", "--profile"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"-selftest"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"-"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"selftest"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--selftest", "--boot"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--selftest", "--selftest"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--unknown"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--SELFTEST"}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
        {{"--selftest="}, 0, RT_MODE_RUN, nullptr, nullptr, nullptr},
    };
    for (const ArgsCase& c : cases) {
        Argv a(c.args);
        RtArgs out;
        std::string line;
        for (const std::string& w : c.args) line += w + " ";
        SCOPED_TRACE(line);
        ASSERT_EQ(rt_parse_args(a.argc(), a.argv(), &out), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(out.mode, c.mode);
        EXPECT_STREQ(out.exefs, c.exefs);
        EXPECT_STREQ(out.romfs, c.romfs);
        EXPECT_STREQ(out.profile, c.profile);
    }
}

// Library default (beside the executable), then the setting as it is, then the command line.
TEST(StartConfig, FolderPrecedence) {
    game_host_load();
    const std::string dir = exe_dir();
    plat_setenv("KEZ_EXEFS", nullptr);
    plat_setenv("KEZ_ROMFS", nullptr);
    plat_setenv("KEZ_PROFILE_DIR", nullptr);
    plat_setenv("KEZ_GPU", nullptr);

    Argv none({});
    RtMode mode;
    ASSERT_TRUE(rt_configure(none.argc(), none.argv(), &mode));
    EXPECT_EQ(mode, RT_MODE_RUN);
    EXPECT_EQ(std::string(rt_config()->exefs), dir + "/" SAMPLE_DEFAULT_EXEFS);
    EXPECT_EQ(std::string(rt_config()->romfs), dir + "/" SAMPLE_DEFAULT_ROMFS);
    EXPECT_EQ(std::string(rt_config()->profile), dir + "/" SAMPLE_DEFAULT_PROFILE);
    EXPECT_STREQ(rt_config()->gpu, "vulkan");  // the program's own default: the game is shown
    EXPECT_EQ(rt_config()->boot, 0);
    EXPECT_EQ(rt_config()->capture_nro, 0);

    // A relative setting stays relative to the current folder; an empty one is no setting.
    plat_setenv("KEZ_EXEFS", "rel/exefs");
    plat_setenv("KEZ_PROFILE_DIR", "/abs/profile");
    plat_setenv("KEZ_GPU", "null");
    Argv cmd({"--profile", "cmd/profile", "--capture-nro"});
    ASSERT_TRUE(rt_configure(cmd.argc(), cmd.argv(), &mode));
    EXPECT_EQ(mode, RT_MODE_CAPTURE_NRO);
    EXPECT_STREQ(rt_config()->exefs, "rel/exefs");
    EXPECT_EQ(std::string(rt_config()->romfs), dir + "/" SAMPLE_DEFAULT_ROMFS);
    EXPECT_STREQ(rt_config()->profile, "cmd/profile");
    EXPECT_STREQ(rt_config()->gpu, "null");
    EXPECT_EQ(rt_config()->boot, 1);
    EXPECT_EQ(rt_config()->capture_nro, 1);

    // A command-line error leaves the configuration as it was.
    Argv bad({"--exefs", "x", "--romfs"});
    EXPECT_FALSE(rt_configure(bad.argc(), bad.argv(), &mode));
    EXPECT_STREQ(rt_config()->exefs, "rel/exefs");
    EXPECT_EQ(rt_config()->capture_nro, 1);

    // A back end the program does not know is named, and the default is used.
    plat_setenv("KEZ_GPU", "vulcan");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rt_configure(none.argc(), none.argv(), &mode));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] cfg: KEZ_GPU=vulcan is not one of vulkan, null; vulkan is used\n");
    EXPECT_STREQ(rt_config()->gpu, "vulkan");

    plat_setenv("KEZ_EXEFS", nullptr);
    plat_setenv("KEZ_PROFILE_DIR", nullptr);
    plat_setenv("KEZ_GPU", nullptr);
}

// Without the system's Vulkan loader the run is one without a GPU, said in one line; a run asked to
// go without one does not look for the loader.
TEST(StartConfig, NoVulkanLoaderRunsAsNull) {
    EXPECT_EXIT(
        {
            plat_vk_open_file("kez-no-such-vulkan-loader");
            plat_setenv("KEZ_GPU", nullptr);
            game_host_load();
            Argv none({});
            RtMode mode;
            const int ok = rt_configure(none.argc(), none.argv(), &mode);
            std::exit(ok && !strcmp(rt_config()->gpu, "null") ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^\\[host\\] vk: no Vulkan loader \\(kez-no-such-vulkan-loader: [^\n]+\\): running without a GPU, as with "
        "KEZ_GPU=null\n$");
}

// Mend: null or empty default folders of the library stayed empty, and a file name put after
// one named the file system's root ("/instance.lock", "/main.npdm"). They are the executable's
// own folder.
TEST(StartConfig, EmptyDefaultFoldersAreTheExecutablesFolder) {
    // A fresh process: a forked one would keep the library an earlier case of this program loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_setenv("KEZ_SAMPLE_VARIANT", "null_dirs");
            plat_setenv("KEZ_EXEFS", nullptr);
            plat_setenv("KEZ_ROMFS", nullptr);
            plat_setenv("KEZ_PROFILE_DIR", nullptr);
            game_host_load();
            Argv none({});
            RtMode mode;
            int ok = rt_configure(none.argc(), none.argv(), &mode);
            const RtConfig* c = rt_config();
            const std::string dir = exe_dir();
            std::exit(ok && c->exefs == dir && c->romfs == dir && c->profile == dir ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(StartTrace, Items) {
    struct Case {
        const char* value;
        uint32_t mask;
        const char* logged;  // the unknown item logged, or null for a silent parse
    };
    const Case cases[] = {
        {nullptr, 0, nullptr},
        {"", 0, nullptr},
        {"fs,,gfx", 0x18, nullptr},
        {",svc,", 0x1, nullptr},
        {"svc,host,ipc,fs,gfx,perf,sched,audio,present", 0x1ff, nullptr},
        {"all", 0xffffffff, nullptr},
        {"FS", 0, "FS"},
        {"fsx,gfx", 0x10, "fsx"},
        {"gfx,f", 0x10, "f"},
        {"sched,ALL", 0x40, "ALL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(null)");
        testing::internal::CaptureStderr();
        uint32_t mask = rt_trace_parse(c.value);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(mask, c.mask);
        if (c.logged)
            EXPECT_EQ(err, std::string("[host] KEZ_TRACE: unknown item '") + c.logged +
                               "' (svc, host, ipc, fs, gfx, perf, sched, audio, present, all)\n");
        else
            EXPECT_EQ(err, "");
    }
}

TEST(StartTicks, ScaleFromCounterFrequency) {
    struct Case {
        uint64_t hz;
        uint64_t q;
        uint64_t f;
    };
    const Case cases[] = {
        {10000000, 3, 0x2000000000000000ull},    // 3.125
        {31250000, 1, 0},                        // the console's own rate
        {100000000, 0, 0x5000000000000000ull},   // 0.3125
        {1000000000, 0, 0x0800000000000000ull},  // 0.03125
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        PlatScale s = rt_tick_scale(c.hz);
        EXPECT_EQ(s.q, c.q);
        EXPECT_EQ(s.f, c.f);
        // One second of host counter gives the console's rate.
        EXPECT_EQ(plat_scaled(s, c.hz), RT_TICK_HZ);
    }
}

// A start-up constructor of another module: the runtime's files may be linked in any order, so
// one of them can run before start.cpp's own initialisers. It must already count ticks.
uint64_t g_ticks_in_constructor;
__attribute__((constructor(1000))) void note_ticks_in_constructor() { g_ticks_in_constructor = rt_ticks(); }

TEST(StartTicks, CountInOtherModulesStartUpConstructors) {
    EXPECT_GT(g_ticks_in_constructor, 0u);
    EXPECT_GE(rt_ticks(), g_ticks_in_constructor);
}

TEST(StartTicks, CountAtTheConsoleRate) {
    uint64_t t0 = rt_ticks();
    plat_sleep_ms(20);
    uint64_t t1 = rt_ticks();
    // At least the 20 ms slept (625,000 ticks), allowing for a coarse sleep that ends a little early.
    EXPECT_GE(t1 - t0, 600000u);
}

TEST(StartPaths, BesideExe) {
    const std::string dir = exe_dir();
    EXPECT_EQ(beside_exe(nullptr), nullptr);
    // Returned as they are, the same text.
    const char* kept[] = {"", "/abs/dir", "\\server\\share", "C:\\games", "d:rel"};
    for (const char* p : kept) EXPECT_EQ(beside_exe(p), p) << p;
    EXPECT_EQ(std::string(beside_exe("exefs")), dir + "/exefs");
    EXPECT_EQ(std::string(beside_exe("a/b\\c")), dir + "/a/b\\c");
}

// Results stay valid however many calls follow (callers keep them for the life of the process).
TEST(StartPaths, BesideExeResultsStayValid) {
    const std::string dir = exe_dir();
    std::vector<std::pair<std::string, const char*>> got;
    for (int i = 0; i < 8; i++) {
        std::string rel = "folder" + std::to_string(i);
        got.emplace_back(rel, beside_exe(rel.c_str()));
    }
    for (auto& [rel, p] : got) EXPECT_EQ(std::string(p), dir + "/" + rel);
}

// A path that cannot be represented stops plainly instead of coming back cut short.
TEST(StartPaths, BesideExeTooLongIsFatal) {
    std::string rel(5000, 'x');
    EXPECT_EXIT(beside_exe(rel.c_str()), testing::ExitedWithCode(RT_EXIT_FATAL),
                "FATAL: beside_exe: .*/xxxx[x]*\\.\\.\\. is [0-9]+ bytes long, over the 4095 bytes a path may have");
    // Right at the limit it still fits.
    std::string fits(4095 - exe_dir().size() - 1, 'y');
    EXPECT_EQ(std::string(beside_exe(fits.c_str())).size(), 4095u);
}

TEST(StartTraps, BrkAndUdfStop) {
    alignas(64) static Cpu cpu{};
    cpu.x[30] = 0x1234;
    EXPECT_EXIT(rt_brk(&cpu, 0x3e8, 0x5678), testing::ExitedWithCode(RT_EXIT_FATAL),
                "FATAL: brk #0x3e8 at 0x5678 \\(lr 0x1234\\)");
    EXPECT_EXIT(rt_udf(&cpu, 0x9abc), testing::ExitedWithCode(RT_EXIT_FATAL),
                "FATAL: undefined instruction at 0x9abc \\(lr 0x1234\\)");
}

TEST(StartReexec, StopsAfterTwentyRuns) {
    EXPECT_EXIT(
        {
            plat_setenv("KEZ_REEXEC", "20");
            rt_reexec("the module window");
        },
        testing::ExitedWithCode(RT_EXIT_FATAL), "FATAL: memory: the module window is not free after 20 attempts");
}

// The exit hooks of the runtime's modules, in the order every normal end runs them.
constexpr const char* EXIT_HOOKS[] = {"pictures", "saves", "pipelines", "play time", "statistics", "dump", "screenshots"};
std::string g_exit_ran;
template <int I>
void exit_ran() {
    g_exit_ran += EXIT_HOOKS[I];
    g_exit_ran += ",";
}

// The saves run in their order at every normal end; the game's own end flips its pictures before
// them, and only it does. A seam for a name no row has is a test's fault and stops.
TEST(StartExit, HooksRunInTheirOrder) {
    void (*const seams[])() = {exit_ran<0>, exit_ran<1>, exit_ran<2>, exit_ran<3>,
                               exit_ran<4>, exit_ran<5>, exit_ran<6>};
    static_assert(std::size(seams) == std::size(EXIT_HOOKS));
    // Seamed from the last to the first: the rows' order, not the seams', decides.
    for (int i = (int)std::size(EXIT_HOOKS) - 1; i >= 0; i--) rt_exit_seam(EXIT_HOOKS[i], seams[i]);
    g_exit_ran.clear();
    rt_exit_saves();
    EXPECT_EQ(g_exit_ran, "saves,pipelines,play time,statistics,dump,screenshots,");
    g_exit_ran.clear();
    rt_exit_game_end();
    EXPECT_EQ(g_exit_ran, "pictures,saves,pipelines,play time,statistics,dump,screenshots,");
    for (const char* name : EXIT_HOOKS) rt_exit_seam(name, nullptr);
    EXPECT_EXIT(rt_exit_seam("save", exit_ran<1>), testing::ExitedWithCode(RT_EXIT_FATAL),
                "FATAL: exit: no exit hook is named \"save\"");
}

}  // namespace
