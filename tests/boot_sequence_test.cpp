// The boot on the sample game: the --boot mode and a normal run from the program description to
// the end event, and every way the game's start can go wrong stopping with its own message. The
// program runs as a child process with nothing in its environment but what a case sets; the
// program description's checks run rt_boot in a death-test child on copies of the ExeFS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "boot.h"
#include "core/game_abi.h"
#include "core/game_host.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "re_util.h"
#include "run_util.h"
#include "base/sha256.h"
#include "start.h"

namespace fs = std::filesystem;

namespace {

int count_of(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}

const std::string START_AT = "sdk+0x200 (_ZN2nn4init5StartEmmPFvvES2_S2_+0)";

// What nnMain reports once its loader thread, started when the RomFS was mounted, has ended:
// the next level's file, read on that thread while the main thread played the movie.
const std::string LEVEL_LINE =
    "sample: the loader thread read 39 bytes of rom:/data/levels/level2.txt: level 2: the second room, loaded ahead";
// What it reports once it has taken back the chime it played over the movie.
const std::string CHIME_LINE = "sample: chime: 4 notes queued, all back in order";

// What a good boot of the sample game logs, in this order, after the modules are loaded.
const std::vector<std::string> GOOD_BOOT = {
    "[host] boot: ENTER nn::init::Start at " + START_AT + ", main thread 0x1001",
    "[host] boot: rtld callback: nnosInitialize finished, modules linked",
    "[host] boot: ENTER main DT_INIT (7 init_array entries)",
    "[host] boot: DT_INIT main done, constructor flag 2",
    "[host] boot: ENTER sdk DT_INIT (91 init_array entries)",
    "[host] boot: DT_INIT sdk done, constructor flag 2",
    "[host] boot: nnMain  from sdk+0x244 (_ZN2nn4init5StartEmmPFvvES2_S2_+0x44)",
    LEVEL_LINE,
    CHIME_LINE,
    "[host] boot: end nnMain done from main+0x21c (nnMain+0x1c)",
};

// The statistics line, last. Two guest threads: the main thread and the level loader, ended,
// whose handle nnMain keeps. On a first run (a new profile): the account, clock, save and movie
// steps' supervisor and host calls, the save's generation file not there yet; the loader's start,
// wait and report (6 calls on the main thread, its ExitThread on its own) and its RomFS open, read
// and close; the chime's 5 supervisor calls and 32 host calls (37 in all); then the audio
// renderer's opening, updates and period waits, as many as the periods the game wakes for: at
// least 11 waits with their reset and update and 20 waits with their reset at the end.
const std::string STATS_LINE = R"(boot: ([0-9]+) SVCs, 2 threads, 185 host calls)";
constexpr long MIN_SVCS = 37 + 11 * 3 + 20 * 2;

// Checks that the lines of GOOD_BOOT appear once each and in their order, after the guest's
// start-up line, and that the statistics line is the last line. *waited: the milliseconds the
// start-up line reports waiting for the prewarm.
void expect_good_boot(const std::vector<std::string>& lines, const std::string& text, long* waited = nullptr) {
    const std::string starts =
        R"(\[host\] boot: guest starts [0-9]+ ms after process start \(([0-9]+) ms of it waiting for the prewarm\))";
    size_t at = 0;
    std::vector<std::string> m;
    while (at < lines.size() && !re_match(lines[at], starts, &m)) at++;
    ASSERT_LT(at, lines.size()) << "no start-up line:\n" << text;
    if (waited) *waited = std::stol(m[1]);
    for (const std::string& want : GOOD_BOOT) {
        while (at < lines.size() && lines[at] != want) at++;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << text;
    }
    EXPECT_EQ(at + 2, lines.size()) << "lines after the end event:\n" << text;
    std::vector<std::string> svcs;
    ASSERT_TRUE(re_match(lines.back(), STATS_LINE, &svcs)) << "no statistics line last:\n" << text;
    EXPECT_GE(std::stol(svcs[1]), MIN_SVCS) << lines.back();
    // Each step once: a second initialiser run would repeat its lines.
    for (const std::string& want : GOOD_BOOT) EXPECT_EQ(count_of(lines, want), 1) << want;
}

TEST(BootProcess, BootModeRunsTheSampleGameToItsEnd) {
    const fs::path profile = own_temp_dir("boot-profile");
    fs::remove_all(profile);
    const ProgramRun r = run_program(bin_dir(), "--boot --profile '" + profile.string() + "'");
    fs::remove_all(profile);
    EXPECT_EQ(r.code, 0) << r.err;
    long waited = -1;
    expect_good_boot(lines_of(r.err), r.err, &waited);
    // Without the prewarm the guest waits for nothing.
    EXPECT_EQ(waited, 0) << r.err;
    // The modules were loaded before the guest started.
    const size_t loaded = r.err.find("[host] loaded sdk ");
    ASSERT_NE(loaded, std::string::npos) << r.err;
    EXPECT_LT(loaded, r.err.find("boot: guest starts")) << r.err;
}

// The normal run: the log file, the prewarm, the boot, and the game's end with exit code 0;
// the log file holds the whole boot down to the statistics line.
TEST(BootProcess, NormalRunLogsTheBootAndEnds) {
    ProgramCopy inst;
    const std::string exefs = (bin_dir() / "sample-game" / "exefs").string();
    const std::string romfs = (bin_dir() / "sample-game" / "romfs").string();
    const ProgramRun r = run_program(inst.dir, "--exefs '" + exefs + "' --romfs '" + romfs + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    expect_good_boot(lines_of(r.err), r.err);
    const std::string log = slurp(inst.dir / "logs" / "kez.log");
    expect_good_boot(lines_of(log), log);
    EXPECT_NE(log.find("[host] version: KEZ Vantor "), std::string::npos) << log;
}

// What nnMain logs last, once its user, save and movie steps are done, its loader has ended and
// its chime is back.
const std::string& LAST_LINE = CHIME_LINE;

struct FatalCase {
    const char* variant;          // KEZ_SAMPLE_VARIANT
    std::string fatal;            // the FATAL line
    std::string last;             // the boot's last line before it
    std::vector<std::string> never;  // lines that must not appear
};

// Each way the game's start breaks stops the process with exit code 70 and its own message,
// right after the step that went wrong.
TEST(BootProcess, BrokenStartsStop) {
    const std::string finis_from = "sdk+0x25c (_ZN2nn4init5StartEmmPFvvES2_S2_+0x5c)";
    const FatalCase cases[] = {
        {"boot_inits_twice", "FATAL: boot: module constructors requested twice", GOOD_BOOT[5], {GOOD_BOOT[6]}},
        {"boot_nnmain_early", "FATAL: boot: nnMain before the module DT_INITs",
         "[host] boot: nnMain  from sdk+0x230 (_ZN2nn4init5StartEmmPFvvES2_S2_+0x30)", {GOOD_BOOT[2]}},
        {"boot_no_end",
         "FATAL: boot: the game asked for module finalizers (from " + finis_from + "): the guest exited",
         LAST_LINE, {GOOD_BOOT[9]}},
        {"boot_start_returns", "FATAL: boot: nn::init::Start returned", LAST_LINE, {GOOD_BOOT[9]}},
        {"boot_ctor_flag", "FATAL: boot: main DT_INIT left its constructor flag at 1, not 2",
         "[host] boot: DT_INIT main done, constructor flag 1", {GOOD_BOOT[4]}},
        {"boot_exit_thread", "FATAL: boot: the guest main thread ended", GOOD_BOOT[1], {GOOD_BOOT[2]}},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.variant);
        const ProgramRun r = run_program(bin_dir(), "--boot", std::string("KEZ_SAMPLE_VARIANT=") + c.variant);
        EXPECT_EQ(r.code, 70) << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        size_t at = 0;
        while (at < lines.size() && lines[at] != c.fatal) at++;
        ASSERT_LT(at, lines.size()) << r.err;
        ASSERT_GT(at, 0u) << r.err;
        EXPECT_EQ(lines[at - 1], c.last) << r.err;
        EXPECT_EQ(count_of(lines, c.last), 1) << r.err;
        for (const std::string& l : c.never) EXPECT_EQ(count_of(lines, l), 0) << l << "\n" << r.err;
        EXPECT_EQ(r.err.find("boot: end"), std::string::npos) << r.err;
    }
}

// ---- the program description, checked before anything is loaded ----

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// A normal run's boot on the folder dir, in a death-test child. The marker line shows what was
// logged once the boot began.
void boot_child(const std::string& dir) {
    game_host_load();
    mem_init();
    std::string args[] = {"kez-vantor", "--exefs", dir};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data()};
    RtMode mode;
    if (!rt_configure(3, argv, &mode) || mode != RT_MODE_RUN) exit(3);
    ldr_use_digests(exefs_digests(dir)->rows, 3);
    fprintf(stderr, "boot test: rt_boot\n");
    rt_boot();
}

struct NpdmCase {
    const char* name;
    size_t size;      // bytes kept of the good file (0: all)
    size_t at;        // byte patched, with its width
    int width;
    uint32_t value;
    const char* message;  // extended regular expression
};

// The boot stops on a program description the kernel cannot honour, before the prewarm, the
// loader or anything else has logged a line.
TEST(BootNpdm, RefusedBeforeAnyModuleLoads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = slurp(bin_dir() / "sample-game" / "exefs" / "main.npdm");
    ASSERT_GE(good.size(), 128u);
    const char* const asks = "FATAL: boot: main\\.npdm asks for priority %s, core %s, stack %s; kernel builds 44, 0, 0x100000\n";
    auto asks_for = [&](const char* p, const char* c, const char* s) {
        char buf[256];
        snprintf(buf, sizeof buf, asks, p, c, s);
        return std::string(buf);
    };
    const std::string prio45 = asks_for("45", "0", "0x100000");
    const std::string core1 = asks_for("44", "1", "0x100000");
    const std::string stack2m = asks_for("44", "0", "0x200000");
    const NpdmCase cases[] = {
        {"priority_45", 0, 0x0e, 1, 45, prio45.c_str()},
        {"core_1", 0, 0x0f, 1, 1, core1.c_str()},
        {"stack_2m", 0, 0x1c, 4, 0x200000, stack2m.c_str()},
        {"short", 127, 0, 0, 0, "FATAL: boot: main\\.npdm has no META header\n"},
        {"magic", 0, 0, 4, 0x4154454e, "FATAL: boot: main\\.npdm has no META header\n"},  // "NETA"
    };
    for (const NpdmCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = own_temp_dir("kez-boot-npdm") / c.name;
        fs::create_directories(dir);
        std::string npdm = c.size ? good.substr(0, c.size) : good;
        for (int i = 0; i < c.width; i++) npdm[c.at + i] = (char)(c.value >> (8 * i));
        write_file(dir / "main.npdm", npdm);
        for (const char* m : {"main", "sdk"}) {
            fs::remove(dir / m);
            fs::copy_file(bin_dir() / "sample-game" / "exefs" / m, dir / m);
        }
        EXPECT_EXIT(boot_child(dir.string()), ::testing::ExitedWithCode(70),
                    std::string("boot test: rt_boot\n") + c.message);
    }
    fs::remove_all(own_temp_dir("kez-boot-npdm"));
}

}  // namespace
