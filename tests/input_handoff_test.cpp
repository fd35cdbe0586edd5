// The command file handed on at a restart while the game's threads poll it: the window thread's
// hand-on and the players' polls share the command file's state (the ThreadSanitizer build runs
// this). What is handed on is exactly what was taken, and nothing is taken after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "platform/platform.h"
#include "run_util.h"
#include "services/input_script.h"

namespace fs = std::filesystem;

namespace {

constexpr int LINES = 2000;
constexpr size_t LINE = sizeof "CFG KEZ_HANDOFF_N=0000\n" - 1;

// Each reading moves 60 ms on: every poll may read the file and start a command.
uint64_t fake_now() {
    static std::atomic<uint64_t> t{0};
    return t.fetch_add(60'000'000) + 60'000'000;
}

// Child: three threads poll while this one hands the file on; exit 0 when the bytes handed on are
// those of the commands run, and none ran after.
[[noreturn]] void run(const std::string& path) {
    input_script_clock = fake_now;
    cfg_set("KEZ_INPUT_FILE", path.c_str());
    std::atomic<bool> stop{false};
    std::vector<std::thread> polls;
    for (int i = 0; i < 3; i++)
        polls.emplace_back([&] {
            while (!stop.load()) {
                uint64_t mask = 0;
                int32_t lx = 0, ly = 0;
                input_script_apply(&mask, &lx, &ly);
            }
        });
    // Some commands run first.
    while (!cfg_get("KEZ_HANDOFF_N") || atoi(cfg_get("KEZ_HANDOFF_N")) < 20) std::this_thread::yield();
    char handed[128];
    const int on = input_file_handoff(handed, sizeof handed);
    const char* at_handoff = cfg_get("KEZ_HANDOFF_N");
    const std::string ran = at_handoff ? at_handoff : "";
    // Polls go on for a while: none takes a command any more.
    for (int i = 0; i < 200; i++) {
        uint64_t mask = 0;
        int32_t lx = 0, ly = 0;
        input_script_apply(&mask, &lx, &ly);
    }
    stop = true;
    for (std::thread& t : polls) t.join();
    const char* last = cfg_get("KEZ_HANDOFF_N");
    const unsigned long long taken = strtoull(handed + strlen("KEZ_INPUT_FILE_TAKEN="), nullptr, 10);
    const bool ok = on == 1 && strncmp(handed, "KEZ_INPUT_FILE_TAKEN=", 21) == 0 && last && ran == last &&
                    taken == (unsigned long long)(atoi(last) + 1) * LINE;
    if (!ok) fprintf(stderr, "test: handed %s, ran %s, last %s\n", handed, ran.c_str(), last ? last : "(none)");
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

TEST(InputHandoff, WhatIsHandedOnIsWhatWasTakenWhileThreadsPoll) {
    const fs::path dir = own_temp_dir("kez-input-handoff");
    fs::create_directories(dir);
    const fs::path file = dir / "commands.txt";
    {
        std::ofstream f(file, std::ios::binary);
        char line[32];
        for (int i = 0; i < LINES; i++) {
            snprintf(line, sizeof line, "CFG KEZ_HANDOFF_N=%04d\n", i);
            f << line;
        }
    }
    // The child's lines (a command's each, a sanitizer's report) go to a file of its own.
    const fs::path log = dir / "child.log";
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(120);
        run(file.string());
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string shown;  // the child's own findings, without the commands' lines
    for (size_t at = 0; at < said.size();) {
        const size_t end = std::min(said.find('\n', at), said.size());
        if (said.compare(at, 20, "[host] input: CFG KE") != 0) shown += said.substr(at, end - at) + "\n";
        at = end + 1;
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << shown;
    EXPECT_EQ(said.find("ThreadSanitizer"), std::string::npos) << shown;
    EXPECT_EQ(said.find("runtime error:"), std::string::npos) << shown;
    fs::remove_all(dir);
}

}  // namespace
