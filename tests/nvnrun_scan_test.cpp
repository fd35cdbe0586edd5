// KEZ_PROC_SCAN on the sample game's loaded modules: words planted where a game keeps the
// addresses it was given are found ("proc" lines, then the words that point at those, "ref"
// lines); unset, nothing is written; a file that cannot be written is logged and the run goes on.
// Loading happens once per process, so each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "base/cfg.h"
#include "core/game_host.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "nvn/nvn.h"
#include "platform/platform.h"
#include "run_util.h"
#include "sample_game.h"

namespace fs = std::filesystem;

namespace {

struct FreshChildren : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const fresh_children = testing::AddGlobalTestEnvironment(new FreshChildren);

// Where the words are planted: the main module's table of two procedures and, in the sdk module,
// a word holding the table's address.
constexpr uint64_t TABLE = SAMPLE_MAIN_BASE + SAMPLE_DATA_OFF + 0xCA00;
constexpr uint64_t HOLDER = SAMPLE_SDK_BASE + SAMPLE_DATA_OFF + 0xCA00;

void load_sample() {
    game_host_load();
    mem_init();
    nvn_procs_register();
    ldr_use_digests(exefs_digests("sample-game/exefs")->rows, 3);
    ldr_load("sample-game/exefs");
}

uint64_t& word(uint64_t addr) { return *(uint64_t*)(uintptr_t)addr; }

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

}  // namespace

TEST(NvnrunScan, PlantedWordsGiveProcThenRefLines) {
    const fs::path out = own_temp_dir("kez-nvn-scan") / "scan.txt";
    fs::create_directories(out.parent_path());
    fs::remove(out);
    EXPECT_EXIT(
        {
            load_sample();
            word(TABLE) = nvn_proc_address("nvnQueueSubmitCommands");
            word(TABLE + 8) = nvn_proc_address("nvnDeviceInitialize");
            word(HOLDER) = TABLE;
            cfg_set("KEZ_PROC_SCAN", out.c_str());
            nvn_procs_scan();
            plat_exit(0);
        },
        testing::ExitedWithCode(0), "nvn: KEZ_PROC_SCAN: 2 words hold a proc's address; written to " + out.string());
    EXPECT_EQ(slurp(out), "proc nvnQueueSubmitCommands " + hex(TABLE) + "\nproc nvnDeviceInitialize " + hex(TABLE + 8) +
                              "\nref " + hex(TABLE) + " " + hex(HOLDER) + "\n");
    fs::remove_all(out.parent_path());
}

TEST(NvnrunScan, UnsetWritesNothingAndAnUnwritableFileIsLogged) {
    const fs::path dir = own_temp_dir("kez-nvn-scan-off");
    fs::create_directories(dir);
    EXPECT_EXIT(
        {
            load_sample();
            word(TABLE) = nvn_proc_address("nvnQueueSubmitCommands");
            cfg_set("KEZ_PROC_SCAN", nullptr);
            nvn_procs_scan();
            cfg_set("KEZ_PROC_SCAN", "");
            nvn_procs_scan();
            if (!fs::is_empty(dir)) plat_exit(1);
            const std::string missing = (dir / "no-such-folder" / "scan.txt").string();
            cfg_set("KEZ_PROC_SCAN", missing.c_str());
            nvn_procs_scan();
            // The run goes on.
            rt_log("after the scan");
            plat_exit(0);
        },
        testing::ExitedWithCode(0),
        "\\[RED\\] nvn: KEZ_PROC_SCAN: cannot write .*/no-such-folder/scan.txt: No such file or directory\n.*after the scan");
    fs::remove_all(dir);
}

// A FIFO named by KEZ_PROC_SCAN is never opened (no reader would ever come): one line says so and
// the run goes on; a folder is left as it is, and says so too.
TEST(NvnrunScan, AFifoOrAFolderIsRefusedWithoutOpening) {
    const fs::path dir = own_temp_dir("kez-nvn-scan-fifo");
    fs::create_directories(dir);
    const fs::path fifo = dir / "scan.fifo";
    fs::remove(fifo);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EXIT(
        {
            load_sample();
            word(TABLE) = nvn_proc_address("nvnQueueSubmitCommands");
            cfg_set("KEZ_PROC_SCAN", fifo.c_str());
            nvn_procs_scan();
            cfg_set("KEZ_PROC_SCAN", dir.c_str());
            nvn_procs_scan();
            rt_log("after the scan");
            plat_exit(0);
        },
        testing::ExitedWithCode(0),
        "\\[RED\\] nvn: KEZ_PROC_SCAN: .*/scan.fifo is not a regular file: no scan written \\(it is a FIFO, not a "
        "regular file, and is left as it is\\)\n"
        ".*\\[RED\\] nvn: KEZ_PROC_SCAN: .*kez-nvn-scan-fifo[^/]* is not a regular file: no scan written \\(it is a "
        "folder, not a regular file, and is left as it is\\)\n"
        ".*after the scan");
    fs::remove_all(dir);
}
