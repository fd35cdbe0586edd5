// The sample game's window scenario, end to end: kez-vantor boots the sample game without a GPU;
// the game presents 130 frames through a window of three textures, two active, and is handed
// the two active images in turn. With KEZ_PROC_SCAN the 120th present writes where the game
// keeps its procedure addresses: its table in its SDK module, and the pointer to that table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run_util.h"

#include "../sample/window_scenario.h"

namespace fs = std::filesystem;

namespace {

ProgramRun boot(const fs::path& dir, const std::string& more_env = "") {
    const std::string args = "--boot --profile '" + (dir / "profile").string() + "'";
    const std::string env =
        "KEZ_GPU=null KEZ_VSYNC_HZ=240 KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_WINDOW) + more_env;
    return run_program(bin_dir(), args, env);
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

}  // namespace

TEST(NvnrunWindowBoot, TheGameIsHandedTheTwoActiveImagesInTurn) {
    const fs::path dir = own_temp_dir("kez-nvn-window");
    const ProgramRun r = boot(dir);
    fs::remove_all(dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(WINDOW_REPORT_PREFIX "130 presents, images 0, 1, 0, 1, 0, 1, 0, 1\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    // Without the setting no scan runs.
    EXPECT_EQ(r.err.find("KEZ_PROC_SCAN"), std::string::npos) << r.err;
}

// Mend: a frame count the sample game cannot take (-5, past 2^64) gave way to 130 without a word. It
// is read as the runtime reads a number, and a refused one is named with what is used.
TEST(NvnrunWindowBoot, AFrameCountTheGameCannotTakeIsNamed) {
    for (const char* frames : {"-5", "99999999999999999999"}) {
        SCOPED_TRACE(frames);
        const fs::path dir = own_temp_dir("kez-nvn-window-frames");
        const ProgramRun r = boot(dir, std::string(" KEZ_SAMPLE_FRAMES=") + frames);
        fs::remove_all(dir);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("sample game: KEZ_SAMPLE_FRAMES=") + frames +
                             " is not a whole number from 0 to 100000; 130 is used\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(WINDOW_REPORT_PREFIX "130 presents, images "), std::string::npos) << r.err;
    }
}

TEST(NvnrunWindowBoot, TheProcedureScanFindsTheGamesTableAndItsPointer) {
    const fs::path dir = own_temp_dir("kez-nvn-window-scan");
    fs::create_directories(dir);
    const fs::path scan = dir / "procs.txt";
    const ProgramRun r = boot(dir, " KEZ_PROC_SCAN='" + scan.string() + "'");
    const std::string text = slurp(scan);
    fs::remove_all(dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("nvn: KEZ_PROC_SCAN: " + std::to_string(WP_COUNT) + " words hold a proc's address; written to " +
                         scan.string()),
              std::string::npos)
        << r.err;

    // Every "proc" line comes before the first "ref" line.
    const std::vector<std::string> lines = lines_of(text);
    size_t procs = 0, refs = 0;
    for (const std::string& l : lines) {
        if (l.rfind("proc ", 0) == 0) {
            EXPECT_EQ(refs, 0u) << "a proc line after a ref line: " << l;
            procs++;
        } else if (l.rfind("ref ", 0) == 0) {
            refs++;
        } else {
            ADD_FAILURE() << "unexpected line: " << l;
        }
    }
    EXPECT_GE(procs, (size_t)WP_COUNT);
    EXPECT_GE(refs, 1u);

    static const char* const names[] = {
#define NAME(id, name) name,
        SAMPLE_WINDOW_PROCS(NAME)
#undef NAME
    };
    for (uint32_t i = 0; i < WP_COUNT; i++) {
        const std::string want = std::string("proc ") + names[i] + " " + hex(WINDOW_PROCS_AT + 8 * i) + "\n";
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    }
    // The game's pointer to its table refers to the table's first word.
    const std::string ref = "ref " + hex(WINDOW_PROCS_AT) + " " + hex(WINDOW_TABLE_AT) + "\n";
    EXPECT_NE(text.find(ref), std::string::npos) << ref << text;
}
