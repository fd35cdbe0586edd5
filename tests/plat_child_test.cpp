// Children whose output is read: their working folder, their exit code read without reaping
// them, and their arguments in UTF-8 whatever the system's code page. The storage seam's failures
// of a replacing move and of a copy. Process start values order as the processes started. A file
// system flushed in one call where the system lets a process do it.
// (The helpers are this program itself, run with one helper test selected.)
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Dir {
    fs::path path;
    Dir() {
        path = fs::temp_directory_path() / ("kez-plat-child-" + std::to_string(plat_process_id()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Dir() {
        std::error_code e;
        fs::remove_all(path, e);
    }
    std::string str(const char* name) const { return (path / name).string(); }
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// This program, running the helper test with `what` in KEZ_TEST_CHILD, more arguments after it.
bool start_helper(const char* what, PlatChild* c, const char* folder = nullptr, const char* arg = nullptr) {
    static char exe[PLAT_PATH_MAX];
    if (!plat_exe_path(exe, sizeof exe)) return false;
    plat_setenv("KEZ_TEST_CHILD", what);
    const char* argv[] = {exe, "--gtest_filter=PlatChild.Helper", arg, nullptr};
    const int ok = plat_child_start(exe, argv, c, folder);
    plat_setenv("KEZ_TEST_CHILD", nullptr);
    return ok;
}

// All the child's output, until it closed it.
std::string output_of(const PlatChild& c) {
    std::string out;
    char buf[512];
    for (;;) {
        const int64_t n = plat_child_read(&c, buf, sizeof buf, 120000);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// The text after "tag " on the first line that has it.
std::string line_of(const std::string& out, const std::string& tag) {
    const size_t at = out.find(tag + " ");
    if (at == std::string::npos) return "";
    const size_t end = out.find_first_of("\r\n", at);
    return out.substr(at + tag.size() + 1, end == std::string::npos ? std::string::npos : end - at - tag.size() - 1);
}

std::string hex(const char* s) {
    std::string o;
    char b[4];
    for (; *s; s++) {
        snprintf(b, sizeof b, "%02x", (unsigned char)*s);
        o += b;
    }
    return o;
}

}  // namespace

// The helper: prints its working folder and its last argument (in hex, as plat_main_args gives
// it), then ends with exit code 7, or waits to be killed.
TEST(PlatChild, Helper) {
    char what[32];
    if (!plat_getenv("KEZ_TEST_CHILD", what, sizeof what)) GTEST_SKIP() << "helper of the child tests";
    printf("cwd %s\n", fs::current_path().string().c_str());
    if (strcmp(what, "args") == 0) {
        // main's arguments as the C runtime gave them (gtest keeps a copy).
        std::vector<std::string> given = testing::internal::GetArgvs();
        std::vector<char*> argv;
        for (std::string& a : given) argv.push_back(a.data());
        argv.push_back(nullptr);
        int n = (int)given.size();
        char** a = plat_main_args(&n, argv.data());
        printf("arg %s\n", n > 0 ? hex(a[n - 1]).c_str() : "");
    }
    fflush(stdout);
    if (strcmp(what, "wait") == 0) plat_sleep_ms(120000);
    std::exit(7);
}

TEST(PlatChild, RunsInItsFolderAndItsExitCodeIsReadOnceItEnded) {
    Dir d;
    fs::create_directories(d.path / "work");
    PlatChild c;
    ASSERT_EQ(start_helper("exit", &c, d.str("work").c_str()), 1);
    const std::string out = output_of(c);
    EXPECT_TRUE(fs::equivalent(line_of(out, "cwd"), d.path / "work")) << out;
    // The end of the output comes before the end of the process.
    for (int i = 0; i < 1200 && !plat_child_ended(&c); i++) plat_sleep_ms(100);
    ASSERT_EQ(plat_child_ended(&c), 1);
    EXPECT_EQ(plat_child_exit_code(&c), 7);
    EXPECT_EQ(plat_child_exit_code(&c), 7) << "read again: the child is not reaped";
    plat_child_close(&c);
    EXPECT_EQ(plat_child_exit_code(&c), -1) << "no child";

    // A folder that is not there: nothing runs.
    PlatChild none;
    if (start_helper("exit", &none, d.str("missing").c_str())) {
        output_of(none);
        for (int i = 0; i < 1200 && !plat_child_ended(&none); i++) plat_sleep_ms(100);
        EXPECT_NE(plat_child_exit_code(&none), 7);
        plat_child_close(&none);
    }
}

TEST(PlatChild, AChildStillRunningHasNoExitCode) {
    PlatChild c;
    ASSERT_EQ(start_helper("wait", &c), 1);
    char buf[256];
    std::string out;
    while (line_of(out, "cwd").empty()) {
        const int64_t n = plat_child_read(&c, buf, sizeof buf, 120000);
        ASSERT_GT(n, 0);
        out.append(buf, (size_t)n);
    }
    EXPECT_EQ(plat_child_ended(&c), 0);
    EXPECT_EQ(plat_child_exit_code(&c), -1);
    plat_child_close(&c);
}

// Mend: on Windows the C runtime handed main its arguments in the ANSI code page, so a folder
// named in another script reached the program as question marks.
TEST(PlatChild, ArgumentsArriveInUtf8) {
    const char* arg = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xce\xb1\xce\xb2";  // café 日本 αβ
    PlatChild c;
    ASSERT_EQ(start_helper("args", &c, nullptr, arg), 1);
    const std::string out = output_of(c);
    EXPECT_EQ(line_of(out, "arg"), hex(arg)) << out;
    plat_child_close(&c);
}

TEST(PlatChild, AChildStartsAfterThisProcess) {
    const uint64_t self = plat_process_start(plat_process_id());
    ASSERT_NE(self, 0u);
    PlatChild c;
    ASSERT_EQ(start_helper("wait", &c), 1);
    EXPECT_GE(plat_process_start((uint32_t)c.pid), self);
    plat_child_close(&c);
}

namespace {

int g_seam_op = -1;
int fail_op(int op, const char*, const char*, void*) { return op == g_seam_op ? PLAT_FS_ERROR : PLAT_FS_OK; }

}  // namespace

TEST(PlatChild, TheSeamFailsReplacingMovesAndACopy) {
    Dir d;
    const std::string from = d.str("from"), to = d.str("to"), copy = d.str("copy");
    static const PlatFsSeam seam = {fail_op, nullptr, nullptr};
    plat_fs_seam(&seam);

    spit(from, "new");
    spit(to, "old");
    g_seam_op = PLAT_FSOP_REPLACE;
    EXPECT_EQ(plat_file_replace_file(from.c_str(), to.c_str(), nullptr), PLAT_FS_ERROR);
    EXPECT_EQ(slurp(to), "old");
    EXPECT_FALSE(fs::exists(from)) << "as a move that failed";
    spit(from, "new");
    EXPECT_EQ(plat_file_replace(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(slurp(to), "old");
    EXPECT_EQ(slurp(from), "new") << "a plain move that failed keeps its source";
    g_seam_op = PLAT_FSOP_FILE_WRITE;
    EXPECT_EQ(plat_file_replace_file(from.c_str(), to.c_str(), nullptr), PLAT_FS_OK) << "not a write";
    EXPECT_EQ(slurp(to), "new");

    spit(copy, "before");
    EXPECT_EQ(plat_file_copy(to.c_str(), copy.c_str()), 0);
    EXPECT_EQ(slurp(copy), "before");
    int left = 0;
    for (const auto& e : fs::directory_iterator(d.path)) left += e.path().extension() == ".tmp";
    EXPECT_EQ(left, 0) << "the copy's temporary is removed";
    g_seam_op = PLAT_FSOP_REPLACE;
    EXPECT_EQ(plat_file_copy(to.c_str(), copy.c_str()), 1) << "a copy is no replacing move";
    EXPECT_EQ(slurp(copy), "new");
    plat_fs_seam(nullptr);
}

TEST(PlatChild, AFileSystemIsFlushedWholeWhereTheSystemLetsAProcess) {
    Dir d;
    const char* found = nullptr;
    FILE* f = plat_file_create(d.str("written").c_str(), PLAT_FILE_NEW, &found);
    ASSERT_NE(f, nullptr);
    fputs("bytes", f);
    ASSERT_EQ(plat_file_finish(f), 1);
#ifdef _WIN32
    EXPECT_EQ(plat_fs_sync_volume(d.path.string().c_str()), 0) << "only with the administrator's rights";
#else
    EXPECT_EQ(plat_fs_sync_volume(d.path.string().c_str()), 1);
#endif
    EXPECT_EQ(plat_fs_sync_volume(d.str("missing").c_str()), 0);
}
