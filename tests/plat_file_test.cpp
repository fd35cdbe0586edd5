// Whole-file reads and opens of existing files take regular files only: a FIFO in place of a
// settings or game file used to block the opening thread for ever. The executable's folder,
// worked out in one place for everything kept beside the executable. A lock file that one process
// holds until it ends, and failed reads and writes that keep their OS error for the caller.
// (Tests of the platform layer may use OS calls to set up what they observe.)
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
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

    // The log's file and the whole-file writes neither wait on a FIFO nor replace it.
    opened = -1;
    ASSERT_TRUE(returns(
        [](void*) {
            PlatAppend* a = plat_append_open(path.c_str());
            const char* found = nullptr;
            const int w = plat_file_write_over_file(path.c_str(), "x", 1, &found);
            opened = (a != nullptr) + (w != PLAT_FS_EXISTS) + (found && strcmp(found, "a FIFO") != 0);
            plat_append_close(a);
        },
        nullptr))
        << "an append open of a FIFO waits for a reader";
    EXPECT_EQ(opened.load(), 0);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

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

// A forked child's attempt at the lock file: its result and the holder it was told.
std::pair<int, uint32_t> lock_in_child(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        uint32_t holder = 0;
        const int r = plat_fs_lock(path.c_str(), &holder);
        const uint32_t out[2] = {(uint32_t)r, holder};
        _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    close(fds[1]);
    uint32_t in[2] = {~0u, 0};
    if (read(fds[0], in, sizeof in) != sizeof in) in[0] = ~0u;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return {(int)in[0], in[1]};
}

TEST(PlatFile, ALockFileBelongsToOneProcessUntilItEnds) {
    TempDir d;
    const std::string mine = d.str("mine.lock"), theirs = d.str("theirs.lock");
    uint32_t holder = 99;
    ASSERT_EQ(plat_fs_lock(mine.c_str(), &holder), PLAT_FS_OK);
    EXPECT_EQ(holder, 0u);
    EXPECT_EQ(plat_fs_lock(mine.c_str(), &holder), PLAT_FS_OK) << "the holder may take it again";
    // A forked child is another process: refused, and told who holds it.
    EXPECT_EQ(lock_in_child(mine), std::make_pair((int)PLAT_FS_BUSY, plat_process_id()));
    // A child that holds a lock and is killed: the system drops the lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const char r = plat_fs_lock(theirs.c_str(), nullptr) == PLAT_FS_OK;
        if (write(ready[1], &r, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(plat_fs_lock(theirs.c_str(), &holder), PLAT_FS_BUSY);
    EXPECT_EQ(holder, (uint32_t)pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(plat_fs_lock(theirs.c_str(), &holder), PLAT_FS_OK);
    // A lock file where none can be made, or something else in its place.
    EXPECT_EQ(plat_fs_lock(d.str("missing/x.lock").c_str(), &holder), PLAT_FS_NOT_FOUND);
    ASSERT_EQ(mkfifo(d.str("fifo.lock").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", d.path / "null.lock");
    fs::create_directory(d.path / "dir.lock");
    for (const char* name : {"fifo.lock", "null.lock", "dir.lock"})
        EXPECT_NE(plat_fs_lock(d.str(name).c_str(), &holder), PLAT_FS_OK) << name;
    EXPECT_TRUE(fs::is_symlink(d.path / "null.lock"));
}

// Mend: the temporaries of whole-file writes that a kill left behind stayed for ever. Only regular
// files of that name whose process is gone go, and only for the names given (a user's file of the
// same shape stays).
TEST(PlatFile, StaleTemporariesOfEndedProcessesGo) {
    TempDir d;
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), me = std::to_string(plat_process_id());
    struct Case {
        std::string name;
        bool fifo;
        bool removed;
    } cases[] = {
        {"pipeline-cache.bin." + dead + ".7.tmp", false, true},
        {"kez.ini." + dead + ".12.tmp", false, true},
        {"account.uid." + me + ".7.tmp", false, false},  // a live process
        {"fifo." + dead + ".7.tmp", true, false},
        {"x." + dead + ".tmp", false, false},
        {dead + ".7.tmp", false, false},
        {"y." + dead + ".z.tmp", false, false},
        {"z.bin." + dead + ".7.tmpx", false, false},
        {"report." + dead + ".11.tmp", false, false},   // not a name written here
        {"kez.ini.x." + dead + ".12.tmp", false, false},
        {"kez.ini." + dead + ".12.x.tmp", false, false},
    };
    const char* const names[] = {"pipeline-cache.bin", "kez.ini", "account.uid", "fifo", "x", "y", "z.bin", nullptr};
    for (const Case& c : cases) {
        if (c.fifo) ASSERT_EQ(mkfifo(d.str(c.name).c_str(), 0600), 0);
        else write_text(d.path / c.name, "part");
    }
    EXPECT_EQ(plat_file_remove_stale_temps(d.str().c_str(), names), 2);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(d.path / c.name)), !c.removed) << c.name;
    EXPECT_EQ(plat_file_remove_stale_temps(d.str("missing").c_str(), names), 0);
}

int inject_errors(int op, const char* path, const char*, void*) {
    const std::string p = path;
    if (p.find("/seamed") == std::string::npos) return PLAT_FS_OK;
    return op == PLAT_FSOP_WRITE ? -ENOSPC : op == PLAT_FSOP_UNLINK ? -EPERM : op == PLAT_FSOP_OPEN ? -EACCES : PLAT_FS_OK;
}

// Mend: a refused read (-2) and failed writes and flushes left no OS error behind, so callers
// could say neither that the buffer was at fault nor that the disk was full.
TEST(PlatFile, FailedReadsAndWritesKeepTheirOsError) {
    TempDir d;
    write_text(d.path / "file", "abc");
    PlatFile* f = plat_fs_open(d.str("file").c_str(), 0, nullptr);
    ASSERT_NE(f, nullptr);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EQ(plat_file_pread(f, page, 3, 0), -2);
    EXPECT_EQ(plat_fs_os_error(), EFAULT);
    EXPECT_EQ(plat_file_pwrite(f, "x", 1, 0), -1);  // opened for reading
    EXPECT_EQ(plat_fs_os_error(), EBADF);
    plat_file_close(f);
    munmap(page, 4096);

    // Injected by the seam: an OS error of its own.
    write_text(d.path / "seamed", "abc");
    static PlatFsSeam seam{inject_errors, nullptr, nullptr};
    plat_fs_seam(&seam);
    int err = 0;
    EXPECT_EQ(plat_fs_open(d.str("seamed").c_str(), 1, &err), nullptr);
    EXPECT_EQ(err, PLAT_FS_BUSY);
    EXPECT_EQ(plat_fs_os_error(), EACCES);
    f = plat_fs_open(d.str("file").c_str(), 1, &err);
    ASSERT_NE(f, nullptr);
    plat_file_close(f);
    EXPECT_EQ(plat_fs_unlink(d.str("seamed").c_str()), PLAT_FS_BUSY);
    EXPECT_EQ(plat_fs_os_error(), EPERM);
    plat_fs_seam(nullptr);
    f = plat_fs_open(d.str("seamed").c_str(), 1, &err);
    ASSERT_NE(f, nullptr);
    plat_fs_seam(&seam);
    EXPECT_EQ(plat_file_pwrite(f, "x", 1, 0), -1);
    EXPECT_EQ(plat_fs_os_error(), ENOSPC);
    plat_fs_seam(nullptr);
    plat_file_close(f);
    EXPECT_EQ(read_text(d.path / "seamed"), "abc");

    char text[64];
    plat_fs_error_text(ENOSPC, text, sizeof text);
    EXPECT_STREQ(text, "No space left on device");
    const struct {
        int error;
        int denied;
        const char* why;
    } cases[] = {{EACCES, 1, "no permission to rename it"},
                 {EROFS, 1, "it is on a read-only file system"},
                 {EPERM, 1, "the system does not permit renaming it: an immutable or append-only attribute, or a sticky "
                            "folder of another user"},
                 {EBUSY, 0, ""},
                 {EXDEV, 0, ""}};
    for (const auto& c : cases) {
        char why[256] = "";
        EXPECT_EQ(plat_fs_denied(c.error, why, sizeof why), c.denied) << c.error;
        EXPECT_STREQ(why, c.why) << c.error;
    }
}

// The writer of files written a piece at a time: a new or regular file is made (emptied, or
// appended to, or only when new); a FIFO, a link, a folder or a device is left as it is, never
// opened for writing nor waited on, and named; a copy takes the same care at both ends.
TEST(PlatFile, StreamsTakeOnlyARegularFileOrNothing) {
    TempDir d;
    write_text(d.path / "victim", "another file");
    ASSERT_EQ(mkfifo(d.str("fifo").c_str(), 0600), 0);
    fs::create_symlink(d.path / "victim", d.path / "link");
    fs::create_directory(d.path / "folder");
    write_text(d.path / "old", "old text");
    struct Case {
        std::string path;
        int how;
        const char* found;  // null: made
        const char* after;  // the file's bytes afterwards ("" for none)
    } cases[] = {
        {d.str("fifo"), PLAT_FILE_EMPTY, "a FIFO", ""},
        {d.str("link"), PLAT_FILE_EMPTY, "a symbolic link", ""},
        {d.str("link"), PLAT_FILE_APPEND, "a symbolic link", ""},
        {d.str("folder"), PLAT_FILE_EMPTY, "a folder", ""},
        {"/dev/null", PLAT_FILE_EMPTY, "a device", ""},
        {d.str("new"), PLAT_FILE_EMPTY, nullptr, "new"},
        {d.str("old"), PLAT_FILE_EMPTY, nullptr, "new"},
        {d.str("old"), PLAT_FILE_APPEND, nullptr, "newnew"},
        {d.str("old"), PLAT_FILE_NEW, nullptr, "newnew"},  // there: refused, kept
        {d.str("fresh"), PLAT_FILE_NEW, nullptr, "new"},
    };
    static Case now;
    static std::atomic<int> made, error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.how));
        now = c;
        made = -1;
        ASSERT_TRUE(returns(
            [](void*) {
                const char* found = "unset";
                FILE* f = plat_file_create(now.path.c_str(), now.how, &found);
                made = f != nullptr;
                error = plat_fs_os_error();
                if (f) fputs("new", f);
                if (f) {
                    EXPECT_EQ(plat_file_finish(f), 1);
                }
                if (f || now.found) {
                    EXPECT_STREQ(found, now.found);
                }
            },
            nullptr))
            << "the open waits";
        const bool exists_already = c.how == PLAT_FILE_NEW && c.path == d.str("old");
        EXPECT_EQ(made.load(), !c.found && !exists_already);
        if (exists_already) {
            EXPECT_EQ(error.load(), EEXIST);
        }
        if (c.after[0]) {
            EXPECT_EQ(read_text(c.path), c.after);
        }
    }
    EXPECT_EQ(read_text(d.path / "victim"), "another file");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(d.path / "fifo")));
    EXPECT_TRUE(fs::is_empty(d.path / "folder"));
    char why[160];
    plat_file_why("a FIFO", why, sizeof why);
    EXPECT_STREQ(why, "it is a FIFO, not a regular file, and is left as it is");

    // The copy: from a regular file only (a FIFO is refused, not waited on), over a regular file or
    // nothing only, keeping the permission bits.
    write_text(d.path / "program", "#!/bin/sh\n");
    chmod(d.str("program").c_str(), 0750);
    EXPECT_EQ(plat_file_copy(d.str("program").c_str(), d.str("copy").c_str()), 1);
    EXPECT_EQ(read_text(d.path / "copy"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(d.path / "copy").permissions(), fs::perms(0750));
    EXPECT_EQ(plat_file_copy(d.str("program").c_str(), d.str("link").c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d.path / "link")));
    EXPECT_EQ(plat_file_copy(d.str("program").c_str(), d.str("folder").c_str()), 0);
    now.path = d.str("fifo");
    ASSERT_TRUE(returns([](void*) { made = plat_file_copy(now.path.c_str(), (now.path + ".copy").c_str()); }, nullptr))
        << "the copy waits on a FIFO";
    EXPECT_EQ(made.load(), 0);
    EXPECT_EQ(read_text(d.path / "victim"), "another file");
    for (const auto& e : fs::directory_iterator(d.path)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A write that fails (a full disk: a file size limit, or the seam's "no space") is reported by the
// close with the first failure's cause, whatever stdio did after it; so is an append's.
TEST(PlatFile, AStreamThatCouldNotBeWrittenSaysWhy) {
    TempDir d;
    static PlatFsSeam full{[](int op, const char*, const char*, void*) { return op == PLAT_FSOP_FILE_WRITE ? -28 : 0; },
                           nullptr, nullptr};
    plat_fs_seam(&full);
    FILE* f = plat_file_create(d.str("a").c_str(), PLAT_FILE_EMPTY, nullptr);
    ASSERT_NE(f, nullptr);
    fputs("text", f);
    EXPECT_EQ(plat_file_finish(f), 0);
    EXPECT_EQ(plat_fs_os_error(), ENOSPC);
    PlatAppend* a = plat_append_open(d.str("b").c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(plat_append_write(a, "x", 1), 0);
    EXPECT_EQ(plat_fs_os_error(), ENOSPC);
    plat_append_close(a);
    plat_fs_seam(nullptr);
    EXPECT_EQ(fs::file_size(d.path / "a"), 0u);

    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        FILE* g = plat_file_create(d.str("c").c_str(), PLAT_FILE_EMPTY, nullptr);
        for (int i = 0; g && i < 100; i++) fputs("0123456789", g);
        const int ok = plat_file_finish(g);
        _exit(!g ? 3 : ok ? 1 : plat_fs_os_error() == EFBIG ? 0 : 2);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A folder that cannot be made names the first refusal on the way (a read-only file system, no
// permission), not the missing parent that the last part then meets.
TEST(PlatFile, AFolderThatCannotBeMadeSaysWhy) {
    TempDir d;
    write_text(d.path / "file", "x");
    EXPECT_EQ(plat_file_mkdir_p(d.str("file/a/b").c_str()), 0);
    EXPECT_EQ(plat_fs_os_error(), ENOTDIR);
    fs::create_directory(d.path / "closed");
    chmod(d.str("closed").c_str(), 0555);
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        _exit(plat_file_mkdir_p((d.str("closed") + "/a/b/c").c_str()) == 0 && plat_fs_os_error() == EACCES ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    chmod(d.str("closed").c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_GT(plat_fs_free_bytes(d.str().c_str()), 0);
}

}  // namespace
