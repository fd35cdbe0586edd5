// Whole-file reads and opens of existing files take regular files only: a FIFO in place of a
// settings or game file used to block the opening thread for ever. And the executable's folder,
// worked out in one place for everything kept beside the executable.
// (Tests of the platform layer may use OS calls to set up what they observe.)
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "logcfg_util.h"

namespace {

// Runs fn on a thread of its own and reports whether it returned within a generous time; a
// thread stuck for ever is left behind (the process ends it).
bool returns(void (*fn)(void*), void* arg) {
    static PlatEvent done;
    struct Call {
        void (*fn)(void*);
        void* arg;
    };
    static Call call;
    plat_event_init(&done, 1, 0);
    call = {fn, arg};
    EXPECT_EQ(plat_thread_spawn(
                  [](void*) {
                      call.fn(call.arg);
                      plat_event_set(&done);
                  },
                  nullptr, "opener", 1 << 20),
              1);
    return plat_event_wait_ns(&done, 30000000000ull) == 1;
}

TEST(PlatFile, OnlyRegularFilesAreOpened) {
    TempDir d;
    const std::string fifo = d.str("fifo"), file = d.str("file");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_text(d.path / "file", "abc");

    static std::string path;
    static std::atomic<int> opened;
    path = fifo;
    opened = -1;
    ASSERT_TRUE(returns(
        [](void*) {
            uint64_t n = 0;
            char* text = plat_file_read(path.c_str(), &n);
            opened = text != nullptr;
            free(text);
        },
        nullptr))
        << "plat_file_read of a FIFO waits for a writer";
    EXPECT_EQ(opened.load(), 0);

    opened = -1;
    ASSERT_TRUE(returns(
        [](void*) {
            PlatFile* a = plat_file_open(path.c_str());
            int err = 0;
            PlatFile* b = plat_fs_open(path.c_str(), 0, &err);
            PlatFile* c = plat_fs_open(path.c_str(), 1, &err);
            opened = (a != nullptr) + (b != nullptr) + (c != nullptr);
            plat_file_close(a);
            plat_file_close(b);
            plat_file_close(c);
        },
        nullptr))
        << "an open of a FIFO waits for a writer";
    EXPECT_EQ(opened.load(), 0);

    struct Case {
        std::string path;
        int regular;
    } cases[] = {{fifo, 0}, {file, 1}, {d.str(), 0}, {d.str("missing"), 0}, {"/dev/null", 0}};
    for (const Case& c : cases) EXPECT_EQ(plat_file_regular(c.path.c_str()), c.regular) << c.path;
    // A regular file still reads, and a file opened for positional I/O reads as it did.
    uint64_t n = 0;
    char* text = plat_file_read(file.c_str(), &n);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), "abc");
    free(text);
    PlatFile* f = plat_file_open(file.c_str());
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    EXPECT_EQ(plat_file_pread(f, buf, 3, 0), 3);
    EXPECT_STREQ(buf, "abc");
    plat_file_close(f);
}

TEST(PlatFile, ExecutablesFolder) {
    char exe[PLAT_PATH_MAX];
    ASSERT_GT(plat_exe_path(exe, sizeof exe), 0u);
    EXPECT_EQ(std::string(plat_exe_dir()), std::filesystem::path(exe).parent_path().string());
    EXPECT_EQ(plat_exe_dir(), plat_exe_dir()) << "worked out once";
}

}  // namespace
