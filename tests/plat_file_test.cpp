// Whole-file reads and opens of existing files take regular files only: a FIFO in place of a
// settings or game file used to block the opening thread for ever. The executable's folder,
// worked out in one place for everything kept beside the executable. A lock file that one process
// holds until it ends, and failed reads and writes that keep their OS error for the caller.
// On Windows a named pipe stands where Linux has a FIFO, and a reserved name (NUL, COM1) where it
// has a device.
// (Tests of the platform layer may use OS calls to set up what they observe.)
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <errno.h>
#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "logcfg_util.h"

namespace {

// The OS errors the cases expect, by what they mean.
#ifdef _WIN32
constexpr int E_NOACCESS = ERROR_NOACCESS, E_READONLY_HANDLE = ERROR_ACCESS_DENIED, E_ACCES = ERROR_ACCESS_DENIED,
              E_PERM = ERROR_ACCESS_DENIED, E_NOSPC = ERROR_DISK_FULL, E_EXIST = ERROR_FILE_EXISTS,
              E_NOTDIR = ERROR_PATH_NOT_FOUND, E_NOENT = ERROR_PATH_NOT_FOUND,
              E_NAMETOOLONG = ERROR_FILENAME_EXCED_RANGE, E_FBIG = ERROR_FILE_TOO_LARGE, E_NODATA = ERROR_HANDLE_EOF,
              E_NOFILE = ERROR_FILE_NOT_FOUND, E_ISDIR = ERROR_DIRECTORY;
// A device: the reserved name, in any folder.
const std::string DEVICE = "NUL";
#else
constexpr int E_NOACCESS = EFAULT, E_READONLY_HANDLE = EBADF, E_ACCES = EACCES, E_PERM = EPERM, E_NOSPC = ENOSPC,
              E_EXIST = EEXIST, E_NOTDIR = ENOTDIR, E_NOENT = ENOENT, E_NAMETOOLONG = ENAMETOOLONG, E_FBIG = EFBIG,
              E_NODATA = ENODATA, E_NOFILE = ENOENT, E_ISDIR = EISDIR;
const std::string DEVICE = "/dev/null";
#endif

// A FIFO at d/name; on Windows a named pipe with a server waiting, whose path lies in the pipes'
// own namespace (returned).
std::string make_fifo(const TempDir& d, const std::string& name) {
#ifdef _WIN32
    static int serial;
    const std::string path = "\\\\.\\pipe\\kez-test-" + std::to_string(plat_process_id()) + "-" +
                             std::to_string(serial++) + "-" + name;
    HANDLE h = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    (void)d;
    return path;  // the server stays until the process ends
#else
    const std::string path = d.str(name);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
#endif
}

bool is_fifo(const std::string& path) {
#ifdef _WIN32
    return WaitNamedPipeA(path.c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT || GetLastError() == ERROR_PIPE_BUSY;
#else
    return fs::is_fifo(fs::symlink_status(path));
#endif
}

#ifdef _WIN32
// A directory junction at link to the folder target; false where the system makes none (Wine).
bool make_junction(const fs::path& target, const fs::path& link) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    struct {
        DWORD tag;
        WORD len, reserved, sub_off, sub_len, print_off, print_len;
        WCHAR path[1024];
    } b{};
    const std::wstring sub = L"\\??\\" + fs::absolute(target).wstring();
    b.tag = IO_REPARSE_TAG_MOUNT_POINT;
    memcpy(b.path, sub.c_str(), (sub.size() + 1) * 2);
    b.sub_len = (WORD)(sub.size() * 2);
    b.print_off = (WORD)(sub.size() * 2 + 2);
    b.len = (WORD)(8 + sub.size() * 2 + 4);
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &b, 8 + b.len, nullptr, 0, &got, nullptr);
    CloseHandle(h);
    if (!ok) RemoveDirectoryW(link.c_str());
    return ok;
}
#endif

// A page this process may read but not write.
void* readonly_page() {
#ifdef _WIN32
    return VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
#else
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}

void page_free(void* p) {
#ifdef _WIN32
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, 4096);
#endif
}

// A process of this program running one helper test with `what` in KEZ_TEST_LOCK; its output
// comes through the child's pipe.
bool start_helper(const std::string& what, PlatChild* c) {
    char exe[PLAT_PATH_MAX];
    if (!plat_exe_path(exe, sizeof exe)) return false;
    plat_setenv("KEZ_TEST_LOCK", what.c_str());
    const char* argv[] = {exe, "--gtest_filter=PlatFile.LockHelper", nullptr};
    const int ok = plat_child_start(exe, argv, c);
    plat_setenv("KEZ_TEST_LOCK", nullptr);
    return ok;
}

// The helper's first line of output that starts with "lock ", without it; "" when none came.
std::string helper_line(const PlatChild& c) {
    std::string out;
    for (int i = 0; i < 600; i++) {
        char buf[256];
        const int64_t n = plat_child_read(&c, buf, sizeof buf, 100);
        if (n == 0) break;
        if (n > 0) out.append(buf, (size_t)n);
        const size_t at = out.find("lock ");
        const size_t end = at == std::string::npos ? at : out.find_first_of("\r\n", at);
        if (end != std::string::npos) return out.substr(at + 5, end - at - 5);
    }
    return "";
}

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
    const std::string fifo = make_fifo(d, "fifo"), file = d.str("file");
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
    EXPECT_TRUE(is_fifo(fifo));

    struct Case {
        std::string path;
        int regular;
    } cases[] = {{fifo, 0}, {file, 1}, {d.str(), 0}, {d.str("missing"), 0}, {DEVICE, 0},
#ifdef _WIN32
                 {d.str("com1.txt"), 0}, {d.str("NUL"), 0}, {d.str("sub/con"), 0},
#endif
    };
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

// Mend: a whole-file read that failed left the error of an earlier call (a caller said "No such
// file or directory" of a file over the limit). Each failure leaves its own cause.
TEST(PlatFile, AWholeFileReadThatFailsSaysWhy) {
    TempDir d;
    write_text(d.path / "empty", "");
    write_text(d.path / "big", "x");
    fs::resize_file(d.path / "big", 1ull << 30);  // sparse, one byte over the limit
    fs::create_directory(d.path / "folder");
    const struct {
        const char* name;
        int error;
    } cases[] = {{"big", E_FBIG}, {"empty", E_NODATA}, {"missing", E_NOFILE}, {"folder", E_ISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat_file_mkdir_p((d.str("big") + "/x").c_str()), 0);  // an earlier error: not a folder
        uint64_t n = 0;
        EXPECT_EQ(plat_file_read(d.str(c.name).c_str(), &n), nullptr);
        EXPECT_EQ(plat_fs_os_error(), c.error);
    }
}

TEST(PlatFile, ExecutablesFolder) {
    char exe[PLAT_PATH_MAX];
    ASSERT_GT(plat_exe_path(exe, sizeof exe), 0u);
    EXPECT_EQ(std::string(plat_exe_dir()), std::filesystem::path(exe).parent_path().string());
    EXPECT_EQ(plat_exe_dir(), plat_exe_dir()) << "worked out once";
}

// Runs only in a process started by ALockFileBelongsToOneProcessUntilItEnds: "try PATH" takes the
// lock and reports the result and the holder it was told, then ends; "hold PATH" takes it, reports,
// and waits to be killed.
TEST(PlatFile, LockHelper) {
    char what[PLAT_PATH_MAX + 8];
    if (!plat_getenv("KEZ_TEST_LOCK", what, sizeof what)) GTEST_SKIP() << "helper of ALockFileBelongsToOneProcessUntilItEnds";
    const bool hold = !strncmp(what, "hold ", 5);
    const char* path = strchr(what, ' ') + 1;
    uint32_t holder = 0;
    const int r = plat_fs_lock(path, &holder);
    printf("lock %d %u\n", r, holder);
    fflush(stdout);
    if (hold)
        for (;;) plat_sleep_ms(1000);
    plat_exit(0);
}

TEST(PlatFile, ALockFileBelongsToOneProcessUntilItEnds) {
    TempDir d;
    const std::string mine = d.str("mine.lock"), theirs = d.str("theirs.lock");
    uint32_t holder = 99;
    ASSERT_EQ(plat_fs_lock(mine.c_str(), &holder), PLAT_FS_OK);
    EXPECT_EQ(holder, 0u);
    EXPECT_EQ(plat_fs_lock(mine.c_str(), &holder), PLAT_FS_OK) << "the holder may take it again";
    // Another process is refused, and told who holds it.
    PlatChild c;
    ASSERT_TRUE(start_helper("try " + mine, &c));
    EXPECT_EQ(helper_line(c), std::to_string(PLAT_FS_BUSY) + " " + std::to_string(plat_process_id()));
    plat_child_close(&c);
    // A process that holds a lock and is killed: the system drops the lock.
    ASSERT_TRUE(start_helper("hold " + theirs, &c));
    ASSERT_EQ(helper_line(c), std::to_string(PLAT_FS_OK) + " 0");
    EXPECT_EQ(plat_fs_lock(theirs.c_str(), &holder), PLAT_FS_BUSY);
    EXPECT_EQ(holder, (uint32_t)c.pid);
    plat_child_kill(&c);
    plat_child_close(&c);
    EXPECT_EQ(plat_fs_lock(theirs.c_str(), &holder), PLAT_FS_OK);
    // A lock file where none can be made, or something else in its place.
    EXPECT_EQ(plat_fs_lock(d.str("missing/x.lock").c_str(), &holder), PLAT_FS_NOT_FOUND);
    const std::string fifo = make_fifo(d, "fifo.lock");
    const bool link = make_symlink(DEVICE, d.path / "null.lock");
    fs::create_directory(d.path / "dir.lock");
    for (const std::string& path : {fifo, d.str("null.lock"), d.str("dir.lock"), DEVICE}) {
        const char* found = nullptr;
        if (path == d.str("null.lock") && !link) continue;
        EXPECT_NE(plat_fs_lock(path.c_str(), &holder, &found), PLAT_FS_OK) << path;
        EXPECT_NE(found, nullptr) << path;
    }
    if (link) {
        EXPECT_TRUE(fs::is_symlink(d.path / "null.lock"));
    }
}

// Mend: the temporaries of whole-file writes that a kill left behind stayed for ever. Only regular
// files of that name whose process is gone go, and only for the names given (a user's file of the
// same shape stays).
TEST(PlatFile, StaleTemporariesOfEndedProcessesGo) {
    TempDir d;
    // A process that has ended.
    PlatChild c;
    ASSERT_TRUE(start_helper("try " + d.str("gone.lock"), &c));
    helper_line(c);
    const uint32_t gone = (uint32_t)c.pid;
    for (int i = 0; i < 6000 && !plat_child_ended(&c); i++) plat_sleep_ms(10);
    plat_child_close(&c);
    fs::remove(d.path / "gone.lock");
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
        // "*.png": any name that ends so.
        {"shot-1.png." + dead + ".3.tmp", false, true},
        {"shot-2.png." + me + ".3.tmp", false, false},
        {".png." + dead + ".3.tmp", false, false},
        {"shotpng." + dead + ".3.tmp", false, false},
        {"shot.png.x." + dead + ".3.tmp", false, false},
    };
    const char* const names[] = {"pipeline-cache.bin", "kez.ini", "account.uid", "fifo", "x", "y", "z.bin", "*.png",
                                 nullptr};
    for (const Case& k : cases) {
#ifdef _WIN32
        // No pipe lives in a folder here: a folder of that name is not a regular file either.
        if (k.fifo) {
            fs::create_directory(d.path / k.name);
            continue;
        }
#else
        if (k.fifo) {
            ASSERT_EQ(mkfifo(d.str(k.name).c_str(), 0600), 0);
            continue;
        }
#endif
        write_text(d.path / k.name, "part");
    }
    EXPECT_EQ(plat_file_remove_stale_temps(d.str().c_str(), names), 3);
    for (const Case& k : cases) EXPECT_EQ(fs::exists(fs::symlink_status(d.path / k.name)), !k.removed) << k.name;
    EXPECT_EQ(plat_file_remove_stale_temps(d.str("missing").c_str(), names), 0);
}

int inject_errors(int op, const char* path, const char*, void*) {
    const std::string p = path;
    // The seam names paths with '/' on every system.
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
    void* page = readonly_page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(plat_file_pread(f, page, 3, 0), -2);
    EXPECT_EQ(plat_fs_os_error(), E_NOACCESS);
    EXPECT_EQ(plat_file_pwrite(f, "x", 1, 0), -1);  // opened for reading
    EXPECT_EQ(plat_fs_os_error(), E_READONLY_HANDLE);
    plat_file_close(f);
    page_free(page);

    // Injected by the seam: an OS error of its own.
    write_text(d.path / "seamed", "abc");
    static PlatFsSeam seam{inject_errors, nullptr, nullptr};
    plat_fs_seam(&seam);
    int err = 0;
    EXPECT_EQ(plat_fs_open(d.str("seamed").c_str(), 1, &err), nullptr);
    EXPECT_EQ(err, PLAT_FS_BUSY);
    EXPECT_EQ(plat_fs_os_error(), E_ACCES);
    f = plat_fs_open(d.str("file").c_str(), 1, &err);
    ASSERT_NE(f, nullptr);
    plat_file_close(f);
    EXPECT_EQ(plat_fs_unlink(d.str("seamed").c_str()), PLAT_FS_BUSY);
    EXPECT_EQ(plat_fs_os_error(), E_PERM);
    plat_fs_seam(nullptr);
    f = plat_fs_open(d.str("seamed").c_str(), 1, &err);
    ASSERT_NE(f, nullptr);
    plat_fs_seam(&seam);
    EXPECT_EQ(plat_file_pwrite(f, "x", 1, 0), -1);
    EXPECT_EQ(plat_fs_os_error(), E_NOSPC);
    plat_fs_seam(nullptr);
    plat_file_close(f);
    EXPECT_EQ(read_text(d.path / "seamed"), "abc");

    char text[64];
    plat_fs_error_text(E_NOSPC, text, sizeof text);
#ifdef _WIN32
    // The system's own text, without its full stop and line break (Wine words it otherwise).
    EXPECT_TRUE(!strcmp(text, "There is not enough space on the disk") || !strcmp(text, "Disk full")) << text;
#else
    EXPECT_STREQ(text, "No space left on device");
#endif
    const struct {
        int error;
        int denied;
        const char* why;
    } cases[] = {
#ifdef _WIN32
        // Access denied is also what files held open give a folder's rename here: not a verdict.
        {ERROR_ACCESS_DENIED, 0, ""},
        {ERROR_WRITE_PROTECT, 1, "it is on a read-only file system"},
        {ERROR_SHARING_VIOLATION, 0, ""},
        {ERROR_NOT_SAME_DEVICE, 0, ""},
#else
        {EACCES, 1, "no permission to rename it"},
        {EROFS, 1, "it is on a read-only file system"},
        {EPERM, 1, "the system does not permit renaming it: an immutable or append-only attribute, or a sticky "
                   "folder of another user"},
        {EBUSY, 0, ""},
        {EXDEV, 0, ""},
#endif
    };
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
    const std::string fifo = make_fifo(d, "fifo");
    const bool link = make_symlink(d.path / "victim", d.path / "link");
    fs::create_directory(d.path / "folder");
    write_text(d.path / "old", "old text");
    struct Case {
        std::string path;
        int how;
        const char* found;  // null: made
        const char* after;  // the file's bytes afterwards ("" for none)
    };
    std::vector<Case> cases = {
        {fifo, PLAT_FILE_EMPTY, "a FIFO", ""},
        {d.str("folder"), PLAT_FILE_EMPTY, "a folder", ""},
        {DEVICE, PLAT_FILE_EMPTY, "a device", ""},
        {d.str("new"), PLAT_FILE_EMPTY, nullptr, "new"},
        {d.str("old"), PLAT_FILE_EMPTY, nullptr, "new"},
        {d.str("old"), PLAT_FILE_APPEND, nullptr, "newnew"},
        {d.str("old"), PLAT_FILE_NEW, nullptr, "newnew"},  // there: refused, kept
        {d.str("fresh"), PLAT_FILE_NEW, nullptr, "new"},
#ifdef _WIN32
        {d.str("com1.txt"), PLAT_FILE_EMPTY, "a device", ""},
        {d.str("Nul"), PLAT_FILE_APPEND, "a device", ""},
#endif
    };
    if (link) {
        cases.push_back({d.str("link"), PLAT_FILE_EMPTY, "a symbolic link", ""});
        cases.push_back({d.str("link"), PLAT_FILE_APPEND, "a symbolic link", ""});
    }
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
            EXPECT_EQ(error.load(), E_EXIST);
        }
        if (c.after[0]) {
            EXPECT_EQ(read_text(c.path), c.after);
        }
    }
    EXPECT_EQ(read_text(d.path / "victim"), "another file");
    EXPECT_TRUE(is_fifo(fifo));
    EXPECT_TRUE(fs::is_empty(d.path / "folder"));
    char why[160];
    plat_file_why("a FIFO", why, sizeof why);
    EXPECT_STREQ(why, "it is a FIFO, not a regular file, and is left as it is");

    // The copy: from a regular file only (a FIFO is refused, not waited on), over a regular file or
    // nothing only, keeping the permission bits.
    write_text(d.path / "program", "#!/bin/sh\n");
#ifndef _WIN32
    chmod(d.str("program").c_str(), 0750);
#endif
    EXPECT_EQ(plat_file_copy(d.str("program").c_str(), d.str("copy").c_str()), 1);
    EXPECT_EQ(read_text(d.path / "copy"), "#!/bin/sh\n");
#ifndef _WIN32
    EXPECT_EQ(fs::status(d.path / "copy").permissions(), fs::perms(0750));
#endif
    if (link) {
        EXPECT_EQ(plat_file_copy(d.str("program").c_str(), d.str("link").c_str()), 0);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d.path / "link")));
    }
    EXPECT_EQ(plat_file_copy(d.str("program").c_str(), d.str("folder").c_str()), 0);
    EXPECT_EQ(plat_file_copy(d.str("program").c_str(), DEVICE.c_str()), 0);
    now.path = fifo;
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
    EXPECT_EQ(plat_fs_os_error(), E_NOSPC);
    PlatAppend* a = plat_append_open(d.str("b").c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(plat_append_write(a, "x", 1), 0);
    EXPECT_EQ(plat_fs_os_error(), E_NOSPC);
    plat_append_close(a);
    plat_fs_seam(nullptr);
    EXPECT_EQ(fs::file_size(d.path / "a"), 0u);
#ifndef _WIN32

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
#endif
}

// A folder that cannot be made names the first refusal on the way (a read-only file system, no
// permission), not the missing parent that the last part then meets.
TEST(PlatFile, AFolderThatCannotBeMadeSaysWhy) {
    TempDir d;
    write_text(d.path / "file", "x");
    EXPECT_EQ(plat_file_mkdir_p(d.str("file/a/b").c_str()), 0);
    EXPECT_EQ(plat_fs_os_error(), E_NOTDIR);
    // Mend: a path without a name, or one too long, failed with the error of an earlier call (0:
    // "Success").
    EXPECT_EQ(plat_file_mkdir_p(""), 0);
    EXPECT_EQ(plat_fs_os_error(), E_NOENT);
    EXPECT_EQ(plat_file_mkdir_p(std::string(PLAT_PATH_MAX + 10, 'n').c_str()), 0);
    EXPECT_EQ(plat_fs_os_error(), E_NAMETOOLONG);
    EXPECT_GT(plat_fs_free_bytes(d.str().c_str()), 0);
#ifndef _WIN32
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
#endif
}

// Names in any script, through both separators: the bytes given are the name on disk and the
// name listed.
TEST(PlatFile, NonAsciiNamesAndBothSeparators) {
    TempDir d;
    const std::string dir = "\xc3\xbc" "n" "\xc3\xaf" "c" "\xc3\xb8" "d" "\xc3\xa9-\xe5\x90\x8d\xe5\x89\x8d";  // ünïcødé-名前
    const std::string name = "\xc5\xbc\xc3\xb3\xc5\x82w-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87.TXT";    // żółw-ключ.TXT
    const std::string moved = "\xe6\x97\xa5\xe6\x9c\xac.txt";                                   // 日本.txt
    const std::string mixed = d.str() + "\\" + dir + "/sub";
    ASSERT_EQ(plat_file_mkdir_p(mixed.c_str()), 1);
    const std::string file = d.str() + "/" + dir + "\\sub/" + name;
    ASSERT_EQ(plat_file_write_atomic(file.c_str(), "bytes", 5), 1);
    const fs::path on_disk = d.path / fs::path((const char8_t*)dir.c_str()) / "sub" / fs::path((const char8_t*)name.c_str());
    EXPECT_TRUE(fs::is_regular_file(on_disk)) << "the name on disk is the UTF-8 one";
    uint64_t n = 0;
    char* text = plat_file_read((d.str() + "\\" + dir + "\\sub\\" + name).c_str(), &n);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), "bytes");
    free(text);
    std::vector<std::string> listed;
    const std::string sub = d.str() + "/" + dir + "/sub";
    EXPECT_EQ(plat_fs_list(sub.c_str(),
                           [](const char* nm, int kind, uint64_t size, void* ctx) {
                               EXPECT_EQ(kind, PLAT_FS_FILE);
                               EXPECT_EQ(size, 5u);
                               ((std::vector<std::string>*)ctx)->push_back(nm);
                               return 1;
                           },
                           &listed),
              PLAT_FS_OK);
    EXPECT_EQ(listed, std::vector<std::string>{name});
    listed.clear();
    EXPECT_EQ(plat_file_list(sub.c_str(), ".txt",
                             [](const char* nm, void* ctx) {
                                 ((std::vector<std::string>*)ctx)->push_back(nm);
                                 return 1;
                             },
                             &listed),
              1);
    EXPECT_EQ(listed, std::vector<std::string>{name});
    EXPECT_EQ(plat_fs_rename(file.c_str(), (sub + "\\" + moved).c_str(), 1), PLAT_FS_OK);
    EXPECT_EQ(plat_file_exists((sub + "/" + moved).c_str()), 1);
    EXPECT_EQ(plat_file_exists(file.c_str()), 0);
    EXPECT_EQ(plat_fs_unlink((sub + "/" + moved).c_str()), PLAT_FS_OK);
    EXPECT_EQ(plat_fs_rmdir(sub.c_str()), PLAT_FS_OK);
    // A name that is not UTF-8 names nothing.
    EXPECT_EQ(plat_file_write_atomic((d.str() + "/bad\xc3(").c_str(), "x", 1), 0);
}

// Paths longer than the old 260-character limit work like short ones.
TEST(PlatFile, LongPaths) {
    TempDir d;
    std::string dir = d.str();
    for (int i = 0; i < 8; i++) dir += "/" + std::string(40, (char)('a' + i));
    ASSERT_GT(dir.size(), 330u);
    ASSERT_EQ(plat_file_mkdir_p(dir.c_str()), 1);
    EXPECT_EQ(plat_dir_exists(dir.c_str()), 1);
    const std::string file = dir + "/file.bin";
    ASSERT_EQ(plat_file_write_atomic(file.c_str(), "long", 4), 1);
    EXPECT_EQ(plat_file_size(file.c_str()), 4);
    EXPECT_EQ(plat_fs_kind(file.c_str()), PLAT_FS_FILE);
    int err = -1;
    PlatFile* f = plat_fs_open(file.c_str(), 1, &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_file_pwrite(f, "L", 1, 0), 1);
    plat_file_close(f);
    uint64_t n = 0;
    char* text = plat_file_read(file.c_str(), &n);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), "Long");
    free(text);
    const char* found = "unset";
    EXPECT_EQ(plat_file_write_over_file(file.c_str(), "over", 4, &found), PLAT_FS_OK);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(plat_fs_rename(file.c_str(), (dir + "/moved.bin").c_str(), 1), PLAT_FS_OK);
    EXPECT_EQ(plat_fs_unlink((dir + "/moved.bin").c_str()), PLAT_FS_OK);
    // Every folder, deepest first (the test folder's own removal may not take long paths).
    for (std::string p = dir; p.size() > d.str().size(); p.resize(p.rfind('/')))
        EXPECT_EQ(plat_fs_rmdir(p.c_str()), PLAT_FS_OK) << p;
}

// A whole-file write replaces a file that another handle holds open: the holder goes on reading
// the old bytes, the next reader gets the new ones.
TEST(PlatFile, AtomicReplaceOfAnOpenFile) {
    if (plat_is_wine()) GTEST_SKIP() << "Wine refuses to replace a file that another handle holds open";
    TempDir d;
    const std::string target = d.str("settings.ini");
    ASSERT_EQ(plat_file_write_atomic(target.c_str(), "first", 5), 1);
    PlatFile* held = plat_file_open(target.c_str());
    ASSERT_NE(held, nullptr);
    int err = -1;
    PlatFile* writer = plat_fs_open(target.c_str(), 1, &err);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(plat_file_write_atomic(target.c_str(), "second", 6), 1);
    const char* found = "unset";
    ASSERT_EQ(plat_file_write_over_file(target.c_str(), "third!", 6, &found), PLAT_FS_OK);
    char buf[8] = {};
    EXPECT_EQ(plat_file_pread(held, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "first");
    plat_file_close(held);
    plat_file_close(writer);
    EXPECT_EQ(read_text(target), "third!");
    for (const auto& e : fs::directory_iterator(d.path)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

#ifdef _WIN32
// The reserved names are devices in every folder, whatever their extension: nothing is written to
// one, and none is made as a file.
TEST(PlatFile, ReservedNamesAreDevices) {
    TempDir d;
    for (const char* name : {"CON", "nul", "Nul.txt", "COM1", "lpt9.log", "AUX ", "prn.tar.gz", "CONIN$", "com\xc2\xb9"}) {
        SCOPED_TRACE(name);
        // Joined by hand: std::filesystem on Windows reads a narrow name in the ANSI code page.
        const std::string path = d.str() + "\\" + name;
        EXPECT_STREQ(plat_file_not_regular(path.c_str()), "a device");
        EXPECT_EQ(plat_file_regular(path.c_str()), 0);
        const char* found = nullptr;
        EXPECT_EQ(plat_file_write_over_file(path.c_str(), "x", 1, &found), PLAT_FS_EXISTS);
        EXPECT_STREQ(found, "a device");
        EXPECT_EQ(plat_file_write_atomic(path.c_str(), "x", 1), 0);
        found = nullptr;
        EXPECT_EQ(plat_file_create(path.c_str(), PLAT_FILE_EMPTY, &found), nullptr);
        EXPECT_STREQ(found, "a device");
        found = nullptr;
        EXPECT_EQ(plat_append_open(path.c_str(), &found), nullptr);
        EXPECT_STREQ(found, "a device");
        int err = -1;
        EXPECT_EQ(plat_fs_create(path.c_str(), &err), nullptr);
        EXPECT_EQ(plat_file_read(path.c_str(), nullptr), nullptr);
    }
    EXPECT_TRUE(fs::is_empty(d.path)) << "nothing was made";
    // Names that only begin like one are files.
    for (const char* name : {"console.txt", "com10", "lpt", "nullable", "auxiliary.dat"}) {
        EXPECT_EQ(plat_file_write_atomic(d.str(name).c_str(), "x", 1), 1) << name;
        EXPECT_EQ(plat_file_not_regular(d.str(name).c_str()), nullptr) << name;
    }
}

// A directory junction is a link: never written through, listed and removed as itself.
TEST(PlatFile, JunctionsAreLinks) {
    TempDir d;
    fs::create_directory(d.path / "target");
    write_text(d.path / "target" / "kept", "kept");
    if (!make_junction(d.path / "target", d.path / "junction")) GTEST_SKIP() << "the system makes no junctions (Wine)";
    const std::string j = d.str("junction");
    EXPECT_EQ(plat_fs_kind(j.c_str()), PLAT_FS_LINK);
    EXPECT_STREQ(plat_file_not_regular(j.c_str()), "a junction");
    const char* found = nullptr;
    EXPECT_EQ(plat_file_write_over_file(j.c_str(), "x", 1, &found), PLAT_FS_EXISTS);
    EXPECT_STREQ(found, "a junction");
    uint32_t holder = 0;
    EXPECT_NE(plat_fs_lock(j.c_str(), &holder), PLAT_FS_OK);
    int kind = -9;
    plat_fs_list(d.str().c_str(),
                 [](const char* name, int k, uint64_t, void* ctx) {
                     if (!strcmp(name, "junction")) *(int*)ctx = k;
                     return 1;
                 },
                 &kind);
    EXPECT_EQ(kind, PLAT_FS_LINK);
    EXPECT_EQ(plat_fs_unlink(j.c_str()), PLAT_FS_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.path / "junction")));
    EXPECT_EQ(read_text(d.path / "target" / "kept"), "kept") << "the target is untouched";
}
#endif

}  // namespace
