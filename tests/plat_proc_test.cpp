// Process, environment, libraries, time and randomness of the platform layer.
// (Tests of the platform layer may use OS calls to observe it.)
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define DEV_NULL "NUL"
#else
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#define DEV_NULL "/dev/null"
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sets or (with null) removes a variable behind the layer's back, as another library would.
void env_behind(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

}  // namespace

TEST(PlatEnv, GetAndSet) {
    char buf[64];
    ASSERT_EQ(plat_setenv("KEZ_TEST_VAR", "hello"), 1);
    EXPECT_EQ(plat_getenv("KEZ_TEST_VAR", buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(plat_getenv("KEZ_TEST_VAR", buf, 5), 0u) << "does not fit with its terminator";
    EXPECT_EQ(plat_getenv_size("KEZ_TEST_VAR"), 5u);
    ASSERT_EQ(plat_setenv("KEZ_TEST_VAR", ""), 1);
    EXPECT_EQ(plat_getenv("KEZ_TEST_VAR", buf, sizeof buf), 0u) << "empty counts as unset";
    ASSERT_EQ(plat_setenv("KEZ_TEST_VAR", "x"), 1);
    ASSERT_EQ(plat_setenv("KEZ_TEST_VAR", ""), 1);
    EXPECT_EQ(getenv("KEZ_TEST_VAR"), nullptr) << "an empty value removes the variable";
    EXPECT_EQ(plat_getenv("KEZ_TEST_UNSET_VAR", buf, sizeof buf), 0u);

    static char big[4096];
    std::string v(2047, 'a');
    plat_setenv("KEZ_TEST_VAR", v.c_str());
    EXPECT_EQ(plat_getenv("KEZ_TEST_VAR", big, sizeof big), 2047u);
    v.push_back('a');
    plat_setenv("KEZ_TEST_VAR", v.c_str());
    EXPECT_EQ(plat_getenv("KEZ_TEST_VAR", big, sizeof big), 0u) << "2048 or longer is refused";
    EXPECT_EQ(plat_getenv_size("KEZ_TEST_VAR"), 2048u) << "but its length can be told";
    plat_setenv("KEZ_TEST_VAR", nullptr);
    EXPECT_EQ(plat_getenv_size("KEZ_TEST_VAR"), 0u);
}

#ifndef _WIN32
// The power opt-out changes what it names: the timer slack of the calling thread and of the
// threads it starts afterwards (it used to change nothing and report success).
TEST(PlatProcess, PowerOptOutSetsTheTimerSlack) {
    std::thread([] {
        ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 50000UL, 0, 0, 0), 0);
        ASSERT_EQ(plat_power_full(), 1);
        EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
        long later = 0;
        std::thread([&] { later = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }).join();
        EXPECT_EQ(later, 1) << "a thread started afterwards inherits it";
    }).join();
}
#endif

TEST(PlatTime, UnixEpochAndNow) {
    struct tm tm;
    ASSERT_EQ(plat_gmtime(0, &tm), 1);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 0);
    uint64_t now = plat_unix_time_ns();
    int64_t secs = (int64_t)(now / 1000000000ull);
    int64_t ref = (int64_t)time(nullptr);
    EXPECT_LE(std::llabs(secs - ref), 2);

    ASSERT_EQ(plat_setenv("TZ", "UTC+5"), 1);  // five hours west
    EXPECT_EQ(plat_tz_west(), 5 * 3600);
    ASSERT_EQ(plat_localtime(0, &tm), 1);
    EXPECT_EQ(tm.tm_year, 69);
    EXPECT_EQ(tm.tm_hour, 19);
    plat_setenv("TZ", nullptr);
    plat_tz_west();  // the zone read again
    EXPECT_GT(plat_process_uptime_ns(), 0u);
}

TEST(PlatRandom, FillsBytes) {
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(plat_random(a, sizeof a), 1);
    ASSERT_EQ(plat_random(b, sizeof b), 1);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(plat_random(a, 0), 1);
}

TEST(PlatProcess, ExePathAndModules) {
    char path[4096];
    ASSERT_GT(plat_exe_path(path, sizeof path), 0u);
    EXPECT_TRUE(fs::exists(path));
    char small[4];
    EXPECT_EQ(plat_exe_path(small, sizeof small), 0u) << "a path that does not fit is refused, not cut";

    char name[256];
    uintptr_t base = 0;
    ASSERT_EQ(plat_module_of((uintptr_t)&plat_exe_path, name, sizeof name, &base), 1);
    EXPECT_EQ(base, plat_exe_base());
    std::string exe = fs::path(std::string(path)).filename().string();
    EXPECT_EQ(exe, name);
    EXPECT_EQ(plat_module_of(16, name, sizeof name, &base), 0);
    EXPECT_EQ(NvOptimusEnablement, 1u);
    EXPECT_EQ(AmdPowerXpressRequestHighPerformance, 1);
}

TEST(PlatProcess, BareLibraryNameSkipsTheExecutablesFolder) {
    char path[4096];
    ASSERT_GT(plat_exe_path(path, sizeof path), 0u);
    fs::path dir = fs::path(std::string(path)).parent_path();
#ifdef _WIN32
    // A copy of a system DLL beside the program: the system folder has none of that name.
    char root[512];
    ASSERT_GT(plat_getenv("SystemRoot", root, sizeof root), 0u);
    fs::path src = fs::path(root) / "system32" / "version.dll";
    const char* bare = "kez-plat-test.dll";
#else
    fs::path src = "/lib/x86_64-linux-gnu/libdl.so.2";
    const char* bare = "libkez-plat-test.so";
#endif
    if (!fs::exists(src)) GTEST_SKIP() << "no library to copy";
    fs::path lib = dir / bare;
    fs::copy_file(src, lib, fs::copy_options::overwrite_existing);
    EXPECT_EQ(plat_lib_open(bare), nullptr);
    EXPECT_STRNE(plat_lib_error(), "");
#ifdef _WIN32
    EXPECT_STREQ(plat_lib_error(), "Windows error 126") << "the system's code, for the caller's line";
    EXPECT_NE(plat_lib_open("version.dll"), nullptr) << "a bare name of the system folder loads";
#endif
    void* h = plat_lib_open(lib.string().c_str());
    EXPECT_NE(h, nullptr) << plat_lib_error();
    std::string back = lib.string();
    for (char& c : back)
        if (c == '/') c = '\\';
    EXPECT_NE(plat_lib_open(back.c_str()), nullptr) << "backslash paths load that path";
    EXPECT_EQ(plat_lib_sym(h, "no_such_symbol_here"), nullptr);
#ifndef _WIN32
    fs::remove(lib);  // a loaded library's file stays until the process ends there
#endif
}

// Absent is said only of a library that is nowhere: a file that will not load is no absence (the
// caller's line then names the loader's error).
TEST(PlatProcess, ALibraryIsAbsentOnlyWhenItIsNowhere) {
    const struct {
        const char* name;
        int loads, absent;
    } cases[] = {
#ifdef _WIN32
        {"kez-no-such-library.dll", 0, 1},
        {"C:\\nonexistent\\kez-no-such-library.dll", 0, 1},
        {"kernel32.dll", 1, 0},
#else
        {"libkez-no-such-library.so.1", 0, 1},
        {"/nonexistent/libkez-no-such-library.so", 0, 1},
        {"\\nonexistent\\libkez-no-such-library.so", 0, 1},
        {"/dev/null", 0, 0},
        {"libc.so.6", 1, 0},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat_lib_open(c.name) != nullptr, c.loads == 1) << plat_lib_error();
        EXPECT_EQ(plat_lib_absent(), c.absent) << plat_lib_error();
    }
}

// The new instance gets KEZ_RESTART_WAIT and the variables handed to it (one in the place of a
// variable of its name, which it gets once); this process's environment stays as it was.
TEST(PlatProcess, RestartPassesTheWaitVariableAndTheGivenOnes) {
    // The started copy runs this same test: it notes what it was given and ends.
    if (const char* wait = getenv("KEZ_RESTART_WAIT")) {
        if (const char* out = getenv("KEZ_TEST_RESTART_OUT")) {
            std::string tmp = std::string(out) + ".part";
            FILE* f = fopen(tmp.c_str(), "w");
            if (f) {
                int replaced = 0;
#ifdef _WIN32
                // The block the system gave this process, where names ignore case.
                if (wchar_t* block = GetEnvironmentStringsW()) {
                    for (const wchar_t* e = block; *e; e += wcslen(e) + 1)
                        replaced += _wcsnicmp(e, L"KEZ_TEST_REPLACED=", 18) == 0;
                    FreeEnvironmentStringsW(block);
                }
#else
                for (char** e = environ; *e; e++) replaced += strncmp(*e, "KEZ_TEST_REPLACED=", 18) == 0;
#endif
                const char* r = getenv("KEZ_TEST_REPLACED");
                const char* a = getenv("KEZ_TEST_ADDED");
                fprintf(f, "%s\n%s\n%s\n%d\n", wait, r ? r : "(none)", a ? a : "(none)", replaced);
                fclose(f);
                rename(tmp.c_str(), out);
            }
        }
        plat_exit(0);
    }
    std::string out = ::testing::TempDir() + "kez_restart_" + std::to_string(plat_process_id());
    fs::remove(out);
    plat_setenv("KEZ_TEST_RESTART_OUT", out.c_str());
    // Windows matches names in any case: the variable handed on replaces one spelled otherwise.
    plat_setenv(PLAT_NAME("Kez_Test_Replaced", "KEZ_TEST_REPLACED"), "old");
    // Keep the copy's output out of this test's report.
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2), null = open(DEV_NULL, O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const char* const extra[] = {"KEZ_TEST_REPLACED=new", "KEZ_TEST_ADDED=added", nullptr};
    int started = plat_restart(extra);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(null);
    plat_setenv("KEZ_TEST_RESTART_OUT", nullptr);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(getenv("KEZ_RESTART_WAIT"), nullptr);
    EXPECT_STREQ(getenv("KEZ_TEST_REPLACED"), "old");
    EXPECT_EQ(getenv("KEZ_TEST_ADDED"), nullptr);
    plat_setenv("KEZ_TEST_REPLACED", nullptr);
    for (int i = 0; i < 3000 && !fs::exists(out); i++) plat_sleep_ms(10);
    std::string got, replaced, added, count;
    {
        std::ifstream f(out);
        std::getline(f, got);
        std::getline(f, replaced);
        std::getline(f, added);
        std::getline(f, count);
    }
    fs::remove(out);
    std::string pid = std::to_string(plat_process_id()) + ".";
    EXPECT_EQ(got.rfind(pid, 0), 0u) << "the copy gets \"pid.start\": " << got;
    EXPECT_GT(got.size(), pid.size());
    EXPECT_EQ(replaced, "new");
    EXPECT_EQ(added, "added");
    EXPECT_EQ(count, "1");
}

TEST(PlatProcess, UserLocaleIsAscii) {
    const char* loc = plat_user_locale();
    ASSERT_NE(loc, nullptr);
    EXPECT_LE(strlen(loc), 84u);
    for (const char* s = loc; *s; s++) EXPECT_TRUE(*s > 0 && *s < 127);
#ifndef _WIN32
    EXPECT_EQ(plat_is_wine(), 0);
#endif
}

TEST(PlatProcess, MemoryFigures) {
    float used, total, proc;
    plat_mem_info(&used, &total, &proc);
    EXPECT_GT(total, 0.f);
    EXPECT_GT(used, 0.f);
    EXPECT_LE(used, total);
    EXPECT_GT(proc, 0.f);
    double p, u, l;
    plat_commit_info(&p, &u, &l);
    EXPECT_GT(p, 0.0);
    EXPECT_GT(u, 0.0);
    EXPECT_GT(l, 0.0);
}

// Runs only when started by ReexecHandsOverExitCode: re-executes itself twice, then exits 7.
TEST(PlatProcess, ReexecChild) {
    const char* n = getenv("KEZ_TEST_REEXEC");
    if (!n) GTEST_SKIP() << "helper of ReexecHandsOverExitCode";
    int k = atoi(n);
    if (k < 2) {
        std::string next = std::to_string(k + 1);
        plat_setenv("KEZ_TEST_REEXEC", next.c_str());
        plat_reexec();
    }
    plat_exit(7);
}

TEST(PlatProcess, ReexecHandsOverExitCode) {
    if (getenv("KEZ_TEST_REEXEC")) GTEST_SKIP();
    char path[4096];
    ASSERT_GT(plat_exe_path(path, sizeof path), 0u);
#ifdef _WIN32
    // cmd.exe hands back the exit code itself.
    std::string cmd = std::string("set KEZ_TEST_REEXEC=0&& \"") + path +
                      "\" --gtest_filter=PlatProcess.ReexecChild > NUL 2>&1";
    int st = std::system(cmd.c_str()) << 8;
#else
    std::string cmd = std::string("KEZ_TEST_REEXEC=0 '") + path +
                      "' --gtest_filter=PlatProcess.ReexecChild > /dev/null 2>&1";
    int st = std::system(cmd.c_str());
#endif
    ASSERT_NE(st, -1);
    EXPECT_EQ((st >> 8) & 0xff, 7) << "the caller sees the last image's exit code";
}

// Runs only in a process started by the tests below: with KEZ_TEST_HOLD set it stays until it is
// killed; with KEZ_TEST_REEXEC_HOLD it re-executes itself once and the copy stays, each writing its
// process id into the file named, the first into its name with ".first" added.
TEST(PlatProcess, HoldHelper) {
    char path[PLAT_PATH_MAX];
    if (plat_getenv("KEZ_TEST_REEXEC_HOLD", path, sizeof path)) {
        const std::string pid = std::to_string(plat_process_id());
        char copy[8];
        if (!plat_getenv("KEZ_TEST_REEXEC_COPY", copy, sizeof copy)) {
            plat_file_write_atomic((std::string(path) + ".first").c_str(), pid.data(), pid.size());
            plat_setenv("KEZ_TEST_REEXEC_COPY", "1");
            plat_reexec();
        }
        plat_file_write_atomic(path, pid.data(), pid.size());
    } else if (plat_getenv_size("KEZ_TEST_STD")) {
        plat_std_fds_fill();
        fputs("std line\n", stdout);
        fflush(stdout);
        plat_exit(0);
    } else if (!plat_getenv_size("KEZ_TEST_HOLD")) {
        GTEST_SKIP() << "helper of the process tests";
    }
    for (;;) plat_sleep_ms(1000);
}

// Another process is waited for by its id and start time: a process started at another time under
// that id is not it.
TEST(PlatProcess, WaitsForAnotherProcessToEnd) {
    const uint32_t me = plat_process_id();
    const uint64_t start = plat_process_start(me);
    ASSERT_NE(start, 0u);
    EXPECT_EQ(plat_process_start(me), start);
    EXPECT_EQ(plat_process_wait_end(me, start, 0), 0);
    EXPECT_EQ(plat_process_wait_end(me, start + 1, 0), 1) << "another process than the one started then";
    EXPECT_EQ(plat_process_wait_end(0, 0, 0), 1);
    EXPECT_EQ(plat_process_start(0), 0u);

    char exe[PLAT_PATH_MAX];
    ASSERT_GT(plat_exe_path(exe, sizeof exe), 0u);
    const char* argv[] = {exe, "--gtest_filter=PlatProcess.HoldHelper", nullptr};
    plat_setenv("KEZ_TEST_HOLD", "1");
    PlatChild c;
    const int started = plat_child_start(exe, argv, &c);
    plat_setenv("KEZ_TEST_HOLD", nullptr);
    ASSERT_EQ(started, 1);
    const uint32_t pid = (uint32_t)c.pid;
    const uint64_t its = plat_process_start(pid);
    ASSERT_NE(its, 0u);
    EXPECT_EQ(plat_process_wait_end(pid, its, 50), 0) << "it runs";
    EXPECT_EQ(plat_child_ended(&c), 0);
    plat_child_kill(&c);
    EXPECT_EQ(plat_process_wait_end(pid, its, 30000), 1);
    plat_child_close(&c);
}

// Once the program has set its standard streams up, they carry the bytes it writes (Windows's C
// runtime would put a carriage return before every line end).
TEST(PlatProcess, TheStandardStreamsCarryTheBytesWritten) {
    char exe[PLAT_PATH_MAX];
    ASSERT_GT(plat_exe_path(exe, sizeof exe), 0u);
    const char* argv[] = {exe, "--gtest_filter=PlatProcess.HoldHelper", nullptr};
    plat_setenv("KEZ_TEST_STD", "1");
    PlatChild c;
    const int started = plat_child_start(exe, argv, &c);
    plat_setenv("KEZ_TEST_STD", nullptr);
    ASSERT_EQ(started, 1);
    std::string out;
    for (int i = 0; i < 600; i++) {
        char buf[512];
        const int64_t n = plat_child_read(&c, buf, sizeof buf, 100);
        if (n == 0) break;
        if (n > 0) out.append(buf, (size_t)n);
    }
    plat_child_close(&c);
    EXPECT_NE(out.find("std line\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("std line\r"), std::string::npos) << out;
}

#ifdef _WIN32
// A re-executed copy stands in for the process, as an exec would: killing the first ends the copy.
TEST(PlatProcess, AReexecutedCopyEndsWithItsParent) {
    const std::string file = ::testing::TempDir() + "kez_reexec_" + std::to_string(plat_process_id());
    fs::remove(file);
    fs::remove(file + ".first");
    char exe[PLAT_PATH_MAX];
    ASSERT_GT(plat_exe_path(exe, sizeof exe), 0u);
    const char* argv[] = {exe, "--gtest_filter=PlatProcess.HoldHelper", nullptr};
    plat_setenv("KEZ_TEST_REEXEC_HOLD", file.c_str());
    // Detached: in no job of this test's, so only the copy's own one ties it to the first.
    const int started = plat_start_detached(argv, nullptr);
    plat_setenv("KEZ_TEST_REEXEC_HOLD", nullptr);
    ASSERT_EQ(started, 1);
    auto read_pid = [](const std::string& f) -> uint32_t {
        for (int i = 0; i < 3000; i++) {
            uint64_t n = 0;
            if (char* t = plat_file_read(f.c_str(), &n)) {
                const uint32_t pid = (uint32_t)strtoul(t, nullptr, 10);
                free(t);
                return pid;
            }
            plat_sleep_ms(10);
        }
        return 0;
    };
    const uint32_t first = read_pid(file + ".first"), copy = read_pid(file);
    ASSERT_NE(first, 0u);
    ASSERT_NE(copy, 0u);
    const uint64_t copy_start = plat_process_start(copy);
    ASSERT_NE(copy_start, 0u);
    EXPECT_EQ(plat_process_wait_end(copy, copy_start, 50), 0);
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, first);
    ASSERT_NE(h, nullptr);
    TerminateProcess(h, 9);
    CloseHandle(h);
    const int ended = plat_process_wait_end(copy, copy_start, 30000);
    if (!ended) {
        HANDLE c = OpenProcess(PROCESS_TERMINATE, FALSE, copy);
        if (c) TerminateProcess(c, 9);
        if (c) CloseHandle(c);
    }
    EXPECT_EQ(ended, 1);
    fs::remove(file);
    fs::remove(file + ".first");
}
#endif

// The environment is read once before main: a change made behind the layer's back (as another
// library's setenv would) is not seen, so readers never walk a table that setenv is moving.
TEST(PlatEnv, ReadsTheCopyTakenAtStart) {
    char buf[64];
    env_behind("KEZ_TEST_LATE_VAR", "late");
    EXPECT_EQ(plat_getenv("KEZ_TEST_LATE_VAR", buf, sizeof buf), 0u);
    EXPECT_EQ(plat_getenv_size("KEZ_TEST_LATE_VAR"), 0u);
    env_behind("KEZ_TEST_LATE_VAR", nullptr);
    // What the process started with is there.
    if (const char* path = getenv("PATH")) {
        static char big[4096];
        if (strlen(path) < 2048) {
            EXPECT_EQ(plat_getenv("PATH", big, sizeof big), strlen(path));
            EXPECT_STREQ(big, path);
        }
    }
    // plat_setenv changes both the copy and the process environment (which children inherit).
    ASSERT_EQ(plat_setenv("KEZ_TEST_BOTH_VAR", "both"), 1);
    EXPECT_EQ(plat_getenv("KEZ_TEST_BOTH_VAR", buf, sizeof buf), 4u);
    EXPECT_STREQ(getenv("KEZ_TEST_BOTH_VAR"), "both");
    ASSERT_EQ(plat_setenv("KEZ_TEST_BOTH_VAR", nullptr), 1);
    EXPECT_EQ(getenv("KEZ_TEST_BOTH_VAR"), nullptr);
    EXPECT_EQ(plat_setenv("A=B", "x"), 0) << "a name with '=' is refused";
}

// Readers on other threads see one whole value or the other while a thread changes it.
TEST(PlatEnv, ReadersWhileAThreadChangesIt) {
    const std::string a(100, 'a'), b(300, 'b');
    ASSERT_EQ(plat_setenv("KEZ_TEST_RACE_VAR", a.c_str()), 1);
    std::atomic<int> stop{0}, torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            char buf[512];
            while (!stop) {
                size_t n = plat_getenv("KEZ_TEST_RACE_VAR", buf, sizeof buf);
                if (!(n == 0 || (n == a.size() && buf == a) || (n == b.size() && buf == b))) torn++;
                reads++;
            }
        });
    for (int i = 0; i < 2000 || reads.load() < 1000; i++) plat_setenv("KEZ_TEST_RACE_VAR", i % 2 ? a.c_str() : b.c_str());
    stop = 1;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    plat_setenv("KEZ_TEST_RACE_VAR", nullptr);
}

#ifndef _WIN32
// A closed standard descriptor gets /dev/null, so the next file opened does not become it.
TEST(PlatStd, ClosedDescriptorsGetDevNull) {
    EXPECT_EXIT(
        {
            close(0);
            close(2);
            plat_std_fds_fill();
            int fd = open("/proc/self/exe", O_RDONLY);
            char target[64] = {};
            ssize_t n = readlink("/proc/self/fd/2", target, sizeof target - 1);
            bool null2 = n > 0 && std::string(target, (size_t)n) == "/dev/null";
            n = readlink("/proc/self/fd/0", target, sizeof target - 1);
            bool null0 = n > 0 && std::string(target, (size_t)n) == "/dev/null";
            _exit(fd > 2 && null0 && null2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// With SIGPIPE ignored a write to a pipe without a reader fails instead of ending the process.
TEST(PlatStd, WriteToAClosedPipeFails) {
    EXPECT_EXIT(
        {
            int p[2];
            if (pipe(p) != 0) _exit(2);
            close(p[0]);
            plat_sigpipe_ignore();
            ssize_t w = write(p[1], "x", 1);
            _exit(w == -1 && errno == EPIPE ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A hang-up or a termination request is handed to a thread of its own, outside the signal
// handler, once: the process goes on (neither ends it by itself) until that thread ends it, the
// first signal deciding the kind. Run in a child, so that the test process keeps its own signals.
TEST(PlatProcess, AHangUpOrATerminationRequestIsHandedToAThreadOnce) {
    for (const int first : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(first);
        EXPECT_EXIT(
            {
                static std::atomic<int> calls{0};
                static std::atomic<int> kind{0};
                static std::atomic<bool> on_its_own{false};
                static std::atomic<bool> named{false};
                static int sent;
                sent = first;
                if (!plat_hangup_signal([](int k, const char* name) {
                        char thread[32] = {};
                        prctl(PR_GET_NAME, thread);
                        on_its_own = strcmp(thread, "hang-up") == 0;
                        named = strcmp(name, sent == SIGHUP ? "SIGHUP" : "SIGTERM") == 0;
                        kind = k;
                        calls++;
                    }))
                    _exit(2);
                EXPECT_EQ(plat_hangup_signal([](int, const char*) {}), 0);  // once a process
                // Taken already: the interrupt handlers set later leave the termination request alone.
                plat_end_signals([](const char*, int) { _exit(3); });
                raise(first);
                raise(SIGHUP);
                raise(SIGTERM);
                for (int i = 0; i < 6000 && calls == 0; i++) plat_sleep_ms(10);
                _exit(calls == 1 && on_its_own && named &&
                              kind == (first == SIGHUP ? PLAT_END_HANGUP : PLAT_END_TERM)
                          ? 0
                          : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}
#endif
