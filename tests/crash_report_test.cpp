// The crash report, written by the program itself as a child process: the crash probes on the
// process's main thread, and the sample game's crash scenarios on guest threads (a fault three
// translated calls deep, two guest threads faulting at once, a recursion that overflows the host
// stack, a stack pointer made garbage). Each case asserts the report's lines in the order they
// are written: what is sure first (the fault, the guest registers), the walks of the stacks after.
// Last, the program ended by an interrupt or a termination request says so in its last line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_util.h"

#include "../sample/crash_scenario.h"
#include "../sample/kern_scenario.h"

namespace {

bool starts(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }
bool ends(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string hex16(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
    return b;
}

// The report's lines: from its first line to the end of standard error.
std::vector<std::string> report_of(const std::string& err) {
    std::vector<std::string> all = lines_of(err), out;
    auto first = std::find_if(all.begin(), all.end(), [](const std::string& l) { return starts(l, "FATAL: "); });
    out.assign(first, all.end());
    return out;
}

// Host frame lines from index i on; i ends past them.
std::vector<std::string> host_frames(const std::vector<std::string>& r, size_t* i) {
    std::vector<std::string> out;
    while (*i < r.size() && starts(r[*i], "  host frame ")) out.push_back(r[(*i)++]);
    return out;
}

// The translated functions the host frames name, in order.
std::vector<std::string> lifted_of(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const std::string& f : frames) {
        size_t at = f.find(" in lifted function ");
        if (at != std::string::npos) out.push_back(f.substr(at + 20));
    }
    return out;
}

ProgramRun run_scenario(uint32_t scenario) {
    return run_program(bin_dir(), "--boot", "KEZ_SAMPLE_SCENARIO=" + std::to_string(scenario));
}

TEST(CrashReport, ProbesOnAHostThread) {
    struct Case {
        const char* mode;
        const char* place;  // after "at host 0x...": the module part and the access
    };
    const Case cases[] = {
        {"--probe-crash-null", " (outside every module), executing address 0"},
        {"--probe-crash-call", ", reading address 0x8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProgramRun run = run_program(bin_dir(), c.mode);
        EXPECT_EQ(run.code, 71) << run.err;
        std::vector<std::string> r = report_of(run.err);
        ASSERT_FALSE(r.empty()) << run.err;
        EXPECT_TRUE(starts(r[0], "FATAL: segmentation fault (SIGSEGV, SEGV_MAPERR) at host ")) << r[0];
        EXPECT_TRUE(ends(r[0], c.place)) << r[0];
        ASSERT_GE(r.size(), 2u) << run.err;
        EXPECT_EQ(r[1], "  not on a guest thread");
        size_t i = 2;
        std::vector<std::string> frames = host_frames(r, &i);
        ASSERT_FALSE(frames.empty()) << run.err;
        for (size_t k = 0; k < frames.size(); k++) {
            char head[64];
            snprintf(head, sizeof head, "  host frame %2zu: kez-vantor+0x", k);
            EXPECT_TRUE(starts(frames[k], head)) << frames[k];
            EXPECT_TRUE(lifted_of({frames[k]}).empty()) << frames[k];
        }
        EXPECT_EQ(r.size(), i) << run.err;
    }
}

// The fault three calls deep: the report names the faulting translated function, the host
// frames through the translated callers, every register of the guest thread and the guest frame
// records, innermost first.
TEST(CrashReport, GuestThreadStateAndFrames) {
    ProgramRun run = run_scenario(SCN_CRASH);
    EXPECT_EQ(run.code, 71) << run.err;
    std::vector<std::string> r = report_of(run.err);
    ASSERT_GE(r.size(), 2u) << run.err;
    char addr[64];
    snprintf(addr, sizeof addr, ", writing address %#llx", (unsigned long long)SCN_CRASH_ADDR);
    EXPECT_TRUE(starts(r[0], "FATAL: segmentation fault (SIGSEGV, SEGV_MAPERR) at host 0x")) << r[0];
    EXPECT_NE(r[0].find(" (kez-game.so+0x"), std::string::npos) << r[0];
    EXPECT_TRUE(ends(r[0], addr)) << r[0];
    EXPECT_EQ(r[1], "  in lifted function f_2000103200 = sdk+0x3200");

    // x0 to x28 as the innermost function set them; x29 its frame record, which is sp; x30 the
    // return into the middle function; pc described as lr is.
    ASSERT_GE(r.size(), 11u) << run.err;
    std::vector<std::string> regs(r.begin() + 2, r.begin() + 11);
    for (int line = 0; line < 7; line++) {
        std::string want;
        for (int k = 4 * line; k < 4 * line + 4; k++) {
            char reg[16];
            snprintf(reg, sizeof reg, "x%-2d", k);
            want += std::string("  ") + reg + " " + hex16(crash_scenario_x(k));
        }
        EXPECT_EQ(regs[line], want);
    }
    const std::string& last = regs[7];
    const std::string x28 = "  x28 " + hex16(crash_scenario_x(28)) + "  x29 ";
    ASSERT_TRUE(starts(last, x28)) << last;
    const std::string fp = last.substr(x28.size(), 16);
    EXPECT_EQ(last, x28 + fp + "  x30 " + hex16(SCN_CRASH_RET_MIDDLE) + "  sp  " + fp);
    EXPECT_EQ(regs[8], "  pc  " + hex16(SCN_CRASH_INNER) + " = sdk+0x3200  lr sdk+0x3114");

    size_t i = 11;
    std::vector<std::string> frames = host_frames(r, &i);
    std::vector<std::string> lifted = lifted_of(frames);
    // The callers' translated functions, innermost first; the game's earlier frames follow.
    const std::vector<std::string> callers = {"f_2000103100", "f_2000103000", "f_2000103500", "f_2000100500"};
    ASSERT_GE(lifted.size(), callers.size()) << run.err;
    EXPECT_EQ(std::vector<std::string>(lifted.begin(), lifted.begin() + (long)callers.size()), callers) << run.err;
    for (const std::string& f : frames) {
        if (f.find(" in lifted function ") != std::string::npos) {
            EXPECT_NE(f.find(": kez-game.so+0x"), std::string::npos) << f;
        }
    }

    const std::vector<std::string> guest = {
        "  guest frame  0: sdk+0x3114",
        "  guest frame  1: sdk+0x3014",
        "  guest frame  2: sdk+0x3514",
    };
    EXPECT_EQ(std::vector<std::string>(r.begin() + (long)i, r.end()), guest) << run.err;
}

// Two guest threads fault at the same moment: one report, whole; the other thread waits for it.
TEST(CrashReport, TwoThreadsGiveOneWholeReport) {
    ProgramRun run = run_scenario(SCN_CRASH_THREADS);
    EXPECT_EQ(run.code, 71) << run.err;
    std::vector<std::string> r = report_of(run.err);
    ASSERT_FALSE(r.empty()) << run.err;
    long fatal = std::count_if(r.begin(), r.end(), [](const std::string& l) { return l.find("FATAL") != std::string::npos; });
    EXPECT_EQ(fatal, 1) << run.err;
    EXPECT_EQ(r[1], "  in lifted function f_2000103200 = sdk+0x3200");
    const std::vector<std::string> tail = {
        "  guest frame  0: sdk+0x3114",
        "  guest frame  1: sdk+0x3014",
        "  guest frame  2: sdk+0x3320",
    };
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(r.end() - 3, r.end()), tail) << run.err;
}

// Endless recursion in translated code ends in a report of the overflow, never a silent death.
TEST(CrashReport, HostStackOverflowOnAGuestThread) {
    ProgramRun run = run_scenario(SCN_CRASH_RECURSE);
    EXPECT_EQ(run.code, 71) << run.err;
    std::vector<std::string> r = report_of(run.err);
    ASSERT_GE(r.size(), 2u) << run.err;
    EXPECT_TRUE(starts(r[0], "FATAL: stack overflow (SIGSEGV, SEGV_ACCERR) at host 0x")) << r[0];
    EXPECT_TRUE(ends(r[0], ")")) << r[0];
    EXPECT_NE(r[0].find(" (kez-game.so+0x"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "  in lifted function f_2000103400 = sdk+0x3400");
    ASSERT_GE(r.size(), 11u) << run.err;
    EXPECT_TRUE(starts(r[2], "  x0  ")) << r[2];
    EXPECT_TRUE(starts(r[10], "  pc  ")) << r[10];
    size_t i = 11;
    std::vector<std::string> lifted = lifted_of(host_frames(r, &i));
    EXPECT_EQ(lifted, std::vector<std::string>(16, "f_2000103400")) << run.err;
}

// Translated code that makes its stack pointer garbage and returns through it: the report still
// comes, whole, with what can be known (the unreadable host stack is not walked).
TEST(CrashReport, GarbageStackPointer) {
    ProgramRun run = run_scenario(SCN_CRASH_STACK);
    EXPECT_EQ(run.code, 71) << run.err;
    std::vector<std::string> r = report_of(run.err);
    ASSERT_GE(r.size(), 2u) << run.err;
    char addr[64];
    snprintf(addr, sizeof addr, ", reading address %#llx", (unsigned long long)SCN_CRASH_STACK_SP);
    EXPECT_TRUE(starts(r[0], "FATAL: segmentation fault (SIGSEGV, SEGV_MAPERR) at host 0x")) << r[0];
    EXPECT_NE(r[0].find(" (kez-game.so+0x"), std::string::npos) << r[0];
    EXPECT_TRUE(ends(r[0], addr)) << r[0];
    EXPECT_EQ(r[1], "  in lifted function f_2000103700 = sdk+0x3700");
    ASSERT_EQ(r.size(), 11u) << run.err;
    EXPECT_EQ(r[2], "  x0  " + hex16(crash_scenario_x(0)) + "  x1  " + hex16(crash_scenario_x(1)) + "  x2  " +
                        hex16(crash_scenario_x(2)) + "  x3  " + hex16(crash_scenario_x(3)));
    EXPECT_TRUE(starts(r[9], "  x28 " + hex16(crash_scenario_x(28)) + "  x29 0000000000000000  x30 " +
                                 hex16(SCN_CRASH_RET_STACK) + "  sp  "))
        << r[9];
    EXPECT_EQ(r[10], "  pc  " + hex16(SCN_CRASH_STACK_FN) + " = sdk+0x3700  lr sdk+0x3518");
}

// The program running, ended from outside: by SIGINT its last line names the signal, and it ends
// as that signal ends a process. Mend: SIGTERM (a logout, a service stop) ended it the same way,
// losing the last menu change and the pictures asked for; it now takes the normal end with its
// saves, as a hang-up does, and exit code 0.
TEST(CrashReport, EndBySignalIsTheLastLine) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        int err_pipe[2];
        ASSERT_EQ(pipe(err_pipe), 0);
        const std::string dir = bin_dir().string();
        const std::string scenario = "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_END_WAIT);
        // A profile of this process's own: every run takes its profile's lock at start.
        const std::string profile =
            "KEZ_PROFILE_DIR=" + test_run_dir() + "/profiles/" + std::to_string(plat_process_id());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(err_pipe[1], 2);
            close(err_pipe[0]);
            close(err_pipe[1]);
            if (chdir(dir.c_str()) != 0) _exit(120);
            char* const argv[] = {(char*)"./kez-vantor", (char*)"--boot", nullptr};
            char* const envp[] = {(char*)scenario.c_str(), (char*)profile.c_str(), nullptr};
            execve("./kez-vantor", argv, envp);
            _exit(121);
        }
        close(err_pipe[1]);
        std::string err;
        bool sent = false;
        char buf[4096];
        for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) {
            err.append(buf, (size_t)n);
            if (!sent && err.find(SCN_END_WAIT_TEXT) != std::string::npos) {
                kill(pid, sig);
                sent = true;
            }
        }
        close(err_pipe[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(sent) << err;
        const std::vector<std::string> lines = lines_of(err);
        ASSERT_FALSE(lines.empty());
        if (sig == SIGINT) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << "\n" << err;
            EXPECT_EQ(lines.back(), "[host] exit: ended by SIGINT (signal " + std::to_string(sig) + ")") << err;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
            EXPECT_NE(err.find("\n[host] exit: asked to end (SIGTERM); the program ends as when its window is closed, "
                               "with the saves\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find("exit: ended by"), std::string::npos) << err;
        }
    }
}

}  // namespace
