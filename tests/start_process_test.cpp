// The program as a whole, run as a child process: command-line errors, game libraries that cannot
// be bound, and the self-test's first checks. Each run uses a copy of kez-vantor and the chosen
// library in a folder of its own (the executable's own path resolves links, so the library must
// really lie beside it), with an environment of nothing but what the case sets.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run_util.h"

#include "../sample/sample_game.h"

namespace fs = std::filesystem;

namespace {

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text))
        if (l == line) return true;
    return false;
}

struct ChildRun {
    int code;  // exit code; 128 + signal when a signal ended it
    std::string out, err;
};

// A folder with a copy of the program and, unless lib is empty, the library lib as kez-game.so.
struct Install {
    fs::path dir;
    explicit Install(const std::string& lib) {
        static int seq;
        dir = fs::canonical(fs::temp_directory_path()) /
              ("kez-start-" + std::to_string(plat_process_id()) + "-" + std::to_string(seq++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(bin_dir() / "kez-vantor", dir / "kez-vantor");
        if (!lib.empty()) fs::copy_file(bin_dir() / lib, dir / "kez-game.so");
    }
    ~Install() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Runs ./kez-vantor from the folder with the arguments and only the given environment.
    ChildRun run(const std::string& args, const std::string& env = "") const {
        std::string cmd = "cd '" + dir.string() + "' && env -i " + env + " ./kez-vantor " + args +
                          " >out.txt 2>err.txt";
        int st = std::system(cmd.c_str());
        ChildRun r;
        r.code = (st & 0x7f) ? 128 + (st & 0x7f) : (st >> 8) & 0xff;
        r.out = slurp(dir / "out.txt");
        r.err = slurp(dir / "err.txt");
        return r;
    }
};

const char* const USAGE =
    "usage: ./kez-vantor [--exefs DIR] [--romfs DIR] [--profile DIR] [--selftest | --probe-loader | "
    "--probe-crash-call | --probe-crash-null | --capture-nro | --boot]";

TEST(StartProcess, CommandLineErrors) {
    Install inst("kez-game.so");
    const char* const bad[] = {
        "--exefs",              // no folder after it
        "--selftest --romfs",   // likewise, after the mode
        "-selftest",            // a single dash
        "selftest",             // no dash
        "--selftest --boot",    // two modes
        "--boot --boot",
        "--unknown",            // not a mode
        "--exefs a --frobnicate --profile b",
        // Mend: an empty folder made /instance.lock at the file system's root and read /main.npdm.
        "--profile ''",
        "--exefs ''",
        "--boot --romfs ''",
    };
    for (const char* args : bad) {
        SCOPED_TRACE(args);
        ChildRun r = inst.run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(has_line(r.err, USAGE)) << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing made before the usage line: no log or cache folder beside the program.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(inst.dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"err.txt", "kez-game.so", "kez-vantor", "out.txt"}));
    }
}

// Folder switches are accepted before and after the one mode.
TEST(StartProcess, FoldersAroundTheMode) {
    Install inst("kez-game.so");
    ChildRun r = inst.run("--exefs a --selftest --exefs b --romfs c --profile d");
    EXPECT_NE(r.code, 2) << r.err;
    EXPECT_FALSE(has_line(r.err, USAGE)) << r.err;
}

// The sample's sdk module grows with its users: its last function's index, as the tables give it.
#define SAMPLE_COUNT_FN(off, fn, sym) +1
constexpr int SDK_LAST = 0 SAMPLE_SDK_FUNCTIONS(SAMPLE_COUNT_FN) - 1;
#undef SAMPLE_COUNT_FN

struct BrokenCase {
    const char* lib;      // copied as kez-game.so
    const char* variant;  // KEZ_SAMPLE_VARIANT
    int code;
    std::string line;     // a whole line of standard error, or of standard output for a self-test
                          // failure; {dir} stands for the install folder
};

// Every broken library stops with its own message: binding, then the layout as the address space
// lays it out, then the function tables as the dispatch is built.
TEST(StartProcess, BrokenLibrariesStop) {
    const BrokenCase cases[] = {
        {"kez-game-noexport.so", "", 70, "FATAL: game_host: kez_game_desc export missing in {dir}/kez-game.so"},
        {"kez-game.so", "null", 70, "FATAL: game_host: kez_game_desc() returned NULL"},
        {"kez-game.so", "abi2", 70,
         "FATAL: game_host: kez-game.so ABI 2 does not match runtime ABI 1 (full update required)"},
        {"kez-game.so", "layout_overlap", 70,
         "FATAL: memory: the game library's layout entry sdk (base 0x2000080000 size 0x100000) overlaps the entry "
         "before it"},
        {"kez-game.so", "layout_unsorted", 70,
         "FATAL: memory: the game library's layout entry main (base 0x2000000000 size 0x100000) is not above the "
         "entry before it"},
        {"kez-game.so", "layout_misaligned", 70,
         "FATAL: memory: the game library's layout entry sdk (base 0x2000101000 size 0x100000) is not 64 KiB "
         "aligned"},
        {"kez-game.so", "layout_zero_size", 70,
         "FATAL: memory: the game library's layout entry sdk (base 0x2000100000 size 0) has size 0"},
        {"kez-game.so", "layout_too_many", 70, "FATAL: memory: the game library's layout has 17 entries (1 to 16 allowed)"},
        {"kez-game.so", "layout_kernel", 70, "FATAL: memory: modules end at 0x7010010000, inside the kernel region"},
        // Too low for the stack, heap and alias regions: the process runs itself again 20 times
        // (KEZ_REEXEC counts them), then stops; the last copy's code comes back through all.
        {"kez-game.so", "layout_low", 70,
         "FATAL: memory: a 7 GiB stack and heap block below 2^39 is not free after 20 attempts"},
        {"kez-game.so", "fn_unordered", 70, "FATAL: dispatch: main_fn_addrs is not strictly ascending at [2] = 0x2000000100"},
        {"kez-game.so", "fn_null", 70, "FATAL: dispatch: main_fn_ptrs[1] is NULL"},
        {"kez-game.so", "fn_misaligned", 70,
         "FATAL: dispatch: main_fn_addrs[1] = 0x2000000102 is misaligned or outside the module"},
        {"kez-game.so", "fn_outside", 70,
         "FATAL: dispatch: sdk_fn_addrs[" + std::to_string(SDK_LAST) +
             "] = 0x2000200000 is misaligned or outside the module"},
        {"kez-game.so", "linked_mismatch", 1, "  FAIL: main: linked base/size differ from the layout"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.variant[0] ? c.variant : c.lib);
        Install inst(c.lib);
        ChildRun r = inst.run("--selftest", std::string("KEZ_SAMPLE_VARIANT=") + c.variant);
        std::string line = c.line;
        if (size_t at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, inst.dir.string());
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has_line(c.code == 1 ? r.out : r.err, line)) << r.out << r.err;
    }
}

TEST(StartProcess, MissingLibrary) {
    Install inst("");
    ChildRun r = inst.run("--selftest");
    EXPECT_EQ(r.code, 70);
    const std::string head = "FATAL: game_host: could not load " + inst.dir.string() + "/kez-game.so (";
    std::vector<std::string> ls = lines_of(r.err);
    ASSERT_FALSE(ls.empty()) << r.err;
    EXPECT_EQ(ls[0].compare(0, head.size(), head), 0) << ls[0];
    // The loader's own reason follows, naming the file.
    EXPECT_NE(ls[0].find("kez-game.so: cannot open shared object file"), std::string::npos) << ls[0];
}

// The crash probes end in the crash report's exit code.
TEST(StartProcess, CrashProbes) {
    Install inst("kez-game.so");
    for (const char* mode : {"--probe-crash-call", "--probe-crash-null"}) {
        SCOPED_TRACE(mode);
        ChildRun r = inst.run(mode);
        EXPECT_EQ(r.code, 71) << r.err;
        bool reported = false;
        for (const std::string& l : lines_of(r.err)) reported |= l.rfind("FATAL: ", 0) == 0;
        EXPECT_TRUE(reported) << r.err;
        EXPECT_EQ(r.out.find("probe-crash: still running"), std::string::npos) << r.out;
    }
}

// The self-test from the build's own folder: the processor and layout checks of the sample game.
TEST(StartProcess, SelftestFirstChecks) {
    Install scratch("");
    const fs::path out_file = scratch.dir / "out.txt";
    std::string cmd = "cd '" + bin_dir().string() + "' && env -i ./kez-vantor --selftest >'" + out_file.string() +
                      "' 2>/dev/null";
    int st = std::system(cmd.c_str());
    std::string out = slurp(out_file);
    EXPECT_EQ(st & 0x7f, 0) << out;
    EXPECT_EQ(st >> 8, 0) << out;
    std::vector<std::string> ls = lines_of(out);
    const std::vector<std::string> first = {
        "cpu: x86-64-v3 (AVX2, FMA, BMI2) present",
        "layout: 3 modules",
        "  main     base 0x2000000000  size   0x100000  end 0x2000100000",
        "  sdk      base 0x2000100000  size   0x100000  end 0x2000200000",
        "  nro      base 0x2000200000  size   0x400000  end 0x2000600000",
    };
    ASSERT_GE(ls.size(), first.size()) << out;
    for (size_t i = 0; i < first.size(); i++) EXPECT_EQ(ls[i], first[i]);
    EXPECT_EQ(ls.back(), "selftest: passed (0 failures)") << out;
    for (const std::string& l : ls) EXPECT_EQ(l.find("FAIL"), std::string::npos) << l;
}

// The power line names what the opt-out changed on this OS, not the Windows settings.
TEST(StartProcess, PowerLineNamesTheTimerSlack) {
    Install inst("kez-game.so");
    const ChildRun r = inst.run("--selftest");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] power: timer slack 1 ns: timers wake on time, in the background too"))
        << r.err;
}

// Settings that cannot be held, and game files that are not files, stop the start with a line
// that says so (they used to give way to the default folder or pool without a word, report
// "is 0", or wait for ever on a FIFO).
TEST(StartProcess, SettingsAndFilesThatCannotBeUsedStop) {
    const std::string too_long(2048, 'x');
    struct Case {
        const char* name;
        std::string args, env;
        std::string line;
    } cases[] = {
        {"long exefs", "--selftest", "KEZ_EXEFS=" + too_long,
         "FATAL: cfg: KEZ_EXEFS is 2048 bytes long, over the 2047 bytes a setting may have"},
        {"long pool", "--selftest", "KEZ_APP_POOL=" + too_long,
         "FATAL: cfg: KEZ_APP_POOL is 2048 bytes long, over the 2047 bytes a setting may have"},
        {"pool text", "--selftest", "KEZ_APP_POOL=abc", "FATAL: memory: KEZ_APP_POOL 'abc' is not a byte count above 0"},
        {"pool zero", "--selftest", "KEZ_APP_POOL=0", "FATAL: memory: KEZ_APP_POOL '0' is not a byte count above 0"},
        {"npdm fifo", "--boot", "KEZ_EXEFS=exefs timeout 60", "FATAL: loader: exefs/main.npdm is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install inst("kez-game.so");
        fs::create_directories(inst.dir / "exefs");
        ASSERT_EQ(std::system(("mkfifo '" + (inst.dir / "exefs" / "main.npdm").string() + "'").c_str()), 0);
        ChildRun r = inst.run(c.args, c.env);
        EXPECT_EQ(r.code, 70) << r.err;
        EXPECT_TRUE(has_line(r.err, c.line)) << r.err;
    }
}

// Mend: a second instance refused by the profile lock first rotated the running game's log (its
// kez.log became kez.1.log) and brought the device up; it now stops before either.
TEST(StartProcess, ASecondInstanceStopsBeforeTheLogAndTheDevice) {
    Install in("kez-game.so");
    fs::create_directories(in.dir / "logs");
    const std::string running = "[host] the running game's line\n";
    std::ofstream(in.dir / "logs" / "kez.log") << running;
    fs::create_directories(in.dir / "profile");
    uint32_t holder = 0;
    ASSERT_EQ(plat_fs_lock((in.dir / "profile" / "instance.lock").c_str(), &holder), PLAT_FS_OK);
    for (const char* args : {"--profile profile", "--boot --profile profile"}) {
        SCOPED_TRACE(args);
        // Standard error on a pipe, as from a terminal: a normal run then writes the log file.
        const std::string cmd = "cd '" + in.dir.string() + "' && { env -i ./kez-vantor " + args +
                                " 2>&1 >out.txt; echo $? >code.txt; } | cat >err.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(slurp(in.dir / "code.txt"), "70\n");
        const std::string err = slurp(in.dir / "err.txt");
        const std::string refused = "FATAL: fs: the profile folder profile is in use by another instance (process " +
                                    std::to_string(plat_process_id()) + "); one instance runs per profile folder";
        EXPECT_TRUE(has_line(err, refused)) << err;
        for (const std::string& l : lines_of(err)) {
            EXPECT_NE(l.rfind("[host] log: ", 0), 0u) << err;
            EXPECT_NE(l.rfind("[host] vk", 0), 0u) << err;
        }
        EXPECT_EQ(slurp(in.dir / "logs" / "kez.log"), running);
        EXPECT_FALSE(fs::exists(in.dir / "logs" / "kez.1.log"));
    }
}

// Mend: the start removed every file shaped like a whole-file write's temporary in the profile
// folder and beside the program, a user's "report.2023.11.tmp" too. Only the temporaries of the
// files the program writes there go, and only those of processes no longer running.
TEST(StartProcess, OnlyTheProgramsOwnTemporariesAreRemovedAtStart) {
    Install in("kez-game.so");
    const fs::path profile = in.dir / "profile";
    fs::create_directories(profile);
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), alive = std::to_string(plat_process_id());
    struct File {
        fs::path path;
        bool removed;
    } files[] = {
        {profile / ("account.uid." + dead + ".3.tmp"), true},
        {profile / ("report." + dead + ".11.tmp"), false},
        {profile / ("kez.ini." + dead + ".4.tmp"), false},  // not written in the profile folder
        {in.dir / ("kez.ini." + dead + ".5.tmp"), true},
        {in.dir / ("cloudflared." + dead + ".6.tmp"), true},
        {in.dir / ("report." + dead + ".11.tmp"), false},
        {in.dir / ("account.uid." + dead + ".7.tmp"), false},  // not written beside the program
        {in.dir / ("kez.ini.x" + dead + ".5.tmp"), false},
        // Mend: an end that gave up on its pictures left their temporaries for good. Those of the
        // screenshots' folders go (the working folder's, the menu test's), of ended runs only.
        {in.dir / ("shot-7.png." + dead + ".9.tmp"), true},
        {in.dir / ("cap-00.png." + dead + ".12.tmp"), true},
        {in.dir / ("shot-8.png." + alive + ".9.tmp"), false},  // a running process may still write it
        {in.dir / (".png." + dead + ".9.tmp"), false},         // no name before the suffix
        {in.dir / ("shot.png." + dead + ".tmp"), false},       // not the writer's shape
        {in.dir / ("shot.png.old." + dead + ".9.tmp"), false},
        {in.dir / ("notes.txt." + dead + ".1.tmp"), false},
        {profile / ("shot-9.png." + dead + ".9.tmp"), false},  // not a screenshots' folder
        {in.dir / "menu" / ("menu-test-5-0.png." + dead + ".3.tmp"), true},
    };
    fs::create_directories(in.dir / "menu");
    for (const File& f : files) std::ofstream(f.path) << "part";
    // The boot then stops on the sample game's missing files: the start's sweep comes before.
    const ChildRun r = in.run("--boot --profile profile", "KEZ_GPU=null KEZ_MENU_TEST_DIR=menu");
    EXPECT_TRUE(has_line(r.err, "[host] start: removed 1 temporary file that ended runs left in profile")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] start: removed 2 temporary files that ended runs left in " + in.dir.string()))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] start: removed 2 temporary files that ended runs left in the working folder"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] start: removed 1 temporary file that ended runs left in menu")) << r.err;
    for (const File& f : files) EXPECT_EQ(fs::exists(f.path), !f.removed) << f.path;
}

}  // namespace
