// The nn::fs overrides: every row's mangled name against its signature, the path rules on a
// table of paths, files through the save mount, cache storages, and the mends: the read-only
// mount shows a commit that waits in save-tx and looks again when a commit moved the save under
// a lookup, unknown cache-list handles, the roots of the mounts that cannot be deleted, writes
// whose end wraps, and reads into memory that cannot be written. Each case runs in a forked child
// with a profile of its own (the storage starts once per process); the child prints every
// mismatch as a "FAIL" line.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "services/fs_ov.h"
#include "core/hostfn.h"
#include "override_util.h"
#include "save_util.h"

namespace {

// Itanium C++ mangled names, the keys under which call() finds an override. The digits count the
// letters that follow, as in 8OpenFile, and the tail encodes the parameters, with l for long and m
// for unsigned long. RowsDemangleToTheirSignatures checks the same constants, so a mistyped name
// is caught there and not only as a missing row.
const char* const OPEN = "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci";
const char* const SIZE = "_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE";
const char* const CLOSE = "_ZN2nn2fs9CloseFileENS0_10FileHandleE";
const char* const ENTRY = "_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc";
// READ_N and READ_OPT take a pointer for the number of bytes read as their first argument, which
// moves the handle to x1. READ has no count, so its handle is in x0 and a short read can only be
// reported as an error.
const char* const READ_N = "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm";
const char* const READ_OPT = "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvmRKNS0_10ReadOptionE";
const char* const READ = "_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm";
const char* const WRITE = "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE";
const char* const SET_SIZE = "_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl";
const char* const FLUSH = "_ZN2nn2fs9FlushFileENS0_10FileHandleE";
const char* const CREATE = "_ZN2nn2fs10CreateFileEPKcl";
const char* const DELETE = "_ZN2nn2fs10DeleteFileEPKc";
const char* const RENAME = "_ZN2nn2fs10RenameFileEPKcS2_";
const char* const MKDIR = "_ZN2nn2fs15CreateDirectoryEPKc";
const char* const RMTREE = "_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc";
const char* const DIR_OPEN = "_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci";
const char* const DIR_READ = "_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl";
const char* const DIR_COUNT = "_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE";
const char* const DIR_CLOSE = "_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE";
const char* const MOUNT_SAVE = "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE";
const char* const MOUNT_RO = "_ZN2nn2fs21MountSaveDataReadOnlyEPKcNS_13ApplicationIdERKNS_7account3UidE";
const char* const EXISTING = "_ZN2nn2fs18IsSaveDataExistingENS_13ApplicationIdERKNS_7account3UidE";
const char* const MOUNT_TEMP = "_ZN2nn2fs21MountTemporaryStorageEPKc";
const char* const UNMOUNT = "_ZN2nn2fs7UnmountEPKc";
const char* const COMMIT = "_ZN2nn2fs6CommitEPKc";
const char* const COMMIT_SAVE = "_ZN2nn2fs14CommitSaveDataEPKc";
const char* const CACHE_CREATE = "_ZN2nn2fs18CreateCacheStorageEill";
const char* const CACHE_DELETE = "_ZN2nn2fs18DeleteCacheStorageEi";
const char* const CACHE_MOUNT = "_ZN2nn2fs17MountCacheStorageEPKci";
const char* const LIST_OPEN = "_ZN2nn2fs20OpenCacheStorageListEPNS0_22CacheStorageListHandleE";
const char* const LIST_READ = "_ZN2nn2fs20ReadCacheStorageListEPiPNS0_16CacheStorageInfoENS0_22CacheStorageListHandleEi";
const char* const LIST_CLOSE = "_ZN2nn2fs21CloseCacheStorageListENS0_22CacheStorageListHandleE";
const char* const PRIORITY = "_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE";

// The application the test save belongs to. MountsAndNames uses APP + 1 as a foreign one, which
// must find no save.
constexpr uint64_t APP = 0x0100C7A93E15D000ull;
// Two 64-bit words that lie in memory as the bytes 01 to 10 (hex) on a little-endian machine. The
// overrides take the user by reference, so its address is what goes into the register. It has to
// be the user whose folder name is SAVE_UID_DIR.
const uint64_t UID[2] = {0x0807060504030201ull, 0x100f0e0d0c0b0a09ull};

// Host addresses are passed to the overrides unchanged as guest addresses, so locals of a test can
// serve directly as guest buffers and results.
uint64_t p(const void* q) { return (uint64_t)(uintptr_t)q; }
// Where the committed save lives in a profile. The parent reads it after the child has ended; the
// game's own writes go to the work root until a commit brings them here.
fs::path save_of(const fs::path& prof) { return prof / "save" / SAVE_UID_DIR; }

// Calls an override as guest code would: arguments in x0 to x4, result in x0. A name without a row
// prints a FAIL line and returns all ones, so a test that ignores the result still fails through
// the log. For functions that return nothing, such as CloseFile or Unmount, the returned x0 has no
// meaning.
uint64_t call(const char* sym, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0) {
    GuestFn fn = hostfn_override(sym);
    if (!fn) {
        fprintf(stderr, "FAIL no row %s\n", sym);
        return ~0ull;
    }
    alignas(64) Cpu c{};
    c.x[0] = a0, c.x[1] = a1, c.x[2] = a2, c.x[3] = a3, c.x[4] = a4;
    fn(&c);
    return c.x[0];
}

// A gtest expectation that failed in the forked child would not reach the parent, so a mismatch
// goes to stderr as a FAIL line, which expect_clean looks for. The child carries on after a
// mismatch, so one early failure can bring others with it. Both sides are widened to unsigned 64
// bits: an int of -1 compares as all ones.
#define CHECK_EQ(want, got, what)                                                                     \
    do {                                                                                              \
        const unsigned long long w_ = (unsigned long long)(want), g_ = (unsigned long long)(got);     \
        if (w_ != g_) fprintf(stderr, "FAIL %s: want %#llx got %#llx\n", std::string(what).c_str(), w_, g_); \
    } while (0)

// Needs both checks: a mismatch in CHECK_EQ leaves the exit code at 0, and a child that stops
// early may have printed no FAIL line.
void expect_clean(const SaveChild& r) {
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
}

// Mounts the test user's save; apart from MountsAndNames, which mounts it by hand, the cases that
// work on "save:/" call this first.
void mount_save(const char* name = "save") { CHECK_EQ(0, call(MOUNT_SAVE, p(name), p(UID)), std::string("mount ") + name); }

TEST(FsOverrides, RowsDemangleToTheirSignatures) {
    const struct {
        const char* sym;
        const char* sig;
    } rows[] = {
        {OPEN, "nn::fs::OpenFile(nn::fs::FileHandle*, char const*, int)"},
        {SIZE, "nn::fs::GetFileSize(long*, nn::fs::FileHandle)"},
        {CLOSE, "nn::fs::CloseFile(nn::fs::FileHandle)"},
        {ENTRY, "nn::fs::GetEntryType(nn::fs::DirectoryEntryType*, char const*)"},
        {READ_N, "nn::fs::ReadFile(unsigned long*, nn::fs::FileHandle, long, void*, unsigned long)"},
        {READ_OPT, "nn::fs::ReadFile(unsigned long*, nn::fs::FileHandle, long, void*, unsigned long, nn::fs::ReadOption const&)"},
        {READ, "nn::fs::ReadFile(nn::fs::FileHandle, long, void*, unsigned long)"},
        {WRITE, "nn::fs::WriteFile(nn::fs::FileHandle, long, void const*, unsigned long, nn::fs::WriteOption const&)"},
        {SET_SIZE, "nn::fs::SetFileSize(nn::fs::FileHandle, long)"},
        {FLUSH, "nn::fs::FlushFile(nn::fs::FileHandle)"},
        {CREATE, "nn::fs::CreateFile(char const*, long)"},
        {DELETE, "nn::fs::DeleteFile(char const*)"},
        {RENAME, "nn::fs::RenameFile(char const*, char const*)"},
        {MKDIR, "nn::fs::CreateDirectory(char const*)"},
        {RMTREE, "nn::fs::DeleteDirectoryRecursively(char const*)"},
        {DIR_OPEN, "nn::fs::OpenDirectory(nn::fs::DirectoryHandle*, char const*, int)"},
        {DIR_READ, "nn::fs::ReadDirectory(long*, nn::fs::DirectoryEntry*, nn::fs::DirectoryHandle, long)"},
        {DIR_COUNT, "nn::fs::GetDirectoryEntryCount(long*, nn::fs::DirectoryHandle)"},
        {DIR_CLOSE, "nn::fs::CloseDirectory(nn::fs::DirectoryHandle)"},
        {MOUNT_SAVE, "nn::fs::MountSaveData(char const*, nn::account::Uid const&)"},
        {MOUNT_RO, "nn::fs::MountSaveDataReadOnly(char const*, nn::ApplicationId, nn::account::Uid const&)"},
        {EXISTING, "nn::fs::IsSaveDataExisting(nn::ApplicationId, nn::account::Uid const&)"},
        {MOUNT_TEMP, "nn::fs::MountTemporaryStorage(char const*)"},
        {UNMOUNT, "nn::fs::Unmount(char const*)"},
        {COMMIT, "nn::fs::Commit(char const*)"},
        {COMMIT_SAVE, "nn::fs::CommitSaveData(char const*)"},
        {CACHE_CREATE, "nn::fs::CreateCacheStorage(int, long, long)"},
        {CACHE_DELETE, "nn::fs::DeleteCacheStorage(int)"},
        {CACHE_MOUNT, "nn::fs::MountCacheStorage(char const*, int)"},
        {LIST_OPEN, "nn::fs::OpenCacheStorageList(nn::fs::CacheStorageListHandle*)"},
        {LIST_READ, "nn::fs::ReadCacheStorageList(int*, nn::fs::CacheStorageInfo*, nn::fs::CacheStorageListHandle, int)"},
        {LIST_CLOSE, "nn::fs::CloseCacheStorageList(nn::fs::CacheStorageListHandle)"},
        {PRIORITY, "nn::fs::SetPriorityOnCurrentThread(nn::fs::Priority)"},
    };
    for (const auto& r : rows) expect_override_row(r.sym, r.sig);
}

TEST(FsOverrides, PathRules) {
    const fs::path prof = save_profile("paths");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        // Results are compared with this root in front, because its length depends on where the
        // profile lies. The save mount leads to the work root, not to the committed folder.
        const std::string root = fs_save_paths()->work_root;
        struct Case {
            std::string path;
            uint32_t result;
            std::string host;  // after the root, when the result is 0
        };
        // One trailing slash is dropped, and "save:/" gives the root itself. Any other empty part,
        // a part that is a dot or two, and a part that ends in a dot or a space are refused, while
        // a leading dot passes. Bytes from 0x80 up go through as they are, valid UTF-8 or not.
        // "sav" shows that a mount name must match whole, not as a prefix.
        std::vector<Case> cases = {
            {"save:/a", 0, "/a"},
            {"save:/a/", 0, "/a"},
            {"save:/a//", FS_BAD_PATH, ""},
            {"save:/", 0, ""},
            {"save:/a//b", FS_BAD_PATH, ""},
            {"save://a", FS_BAD_PATH, ""},
            {"save:/./x", FS_BAD_PATH, ""},
            {"save:/x/..", FS_BAD_PATH, ""},
            {"save:/x/../y", FS_BAD_PATH, ""},
            {"save:/x.", FS_BAD_PATH, ""},
            {"save:/a b ", FS_BAD_PATH, ""},
            {"save:/a b", 0, "/a b"},
            {"save:/.x", 0, "/.x"},
            {"save:/a\x01" "b", FS_BAD_PATH, ""},
            {"save:/a\x1f", FS_BAD_PATH, ""},
            {"save:/\x80\xff\xc3\xa9", 0, "/\x80\xff\xc3\xa9"},
            {"other:/a", FS_NOT_FOUND, ""},
            {"sav:/a", FS_NOT_FOUND, ""},
            {"save:a", FS_BAD_PATH, ""},
            {"save", FS_BAD_PATH, ""},
            {"", FS_BAD_PATH, ""},
        };
        for (char ch : std::string("\\:*?\"<>|")) cases.push_back({std::string("save:/a") + ch + "b", FS_BAD_PATH, ""});
        // Host paths of 1,099 bytes fit, 1,100 do not.
        const size_t fill = 1099 - root.size() - 1;
        // The host path is the root, a slash and the name. With a root of 60 bytes, fill is 1,099
        // - 60 - 1 = 1,038, and one more letter makes 1,100 and is refused. These names are only
        // translated, so the file system's own limit on a name does not matter.
        cases.push_back({"save:/" + std::string(fill, 'n'), 0, "/" + std::string(fill, 'n')});
        cases.push_back({"save:/" + std::string(fill + 1, 'n'), FS_BAD_PATH, ""});
        // The same total length spread over two parts, to show that the limit is on the whole
        // path. With fill at 1,038 that is 519 letters, a slash and 518 letters.
        cases.push_back({"save:/" + std::string(fill / 2, 'n') + "/" + std::string(fill - fill / 2 - 1, 'm'), 0,
                         "/" + std::string(fill / 2, 'n') + "/" + std::string(fill - fill / 2 - 1, 'm')});
        for (const Case& c : cases) {
            char out[FS_HOST_PATH] = "untouched";
            int kind = -1;
            // host_path_kind also reports which kind of mount the path belongs to. The output is
            // compared only on success, so the table makes no demand on the buffer after a
            // refusal.
            const uint32_t got = host_path_kind(p(c.path.c_str()), out, &kind);
            CHECK_EQ(c.result, got, "path [" + c.path + "]");
            if (!c.result && got == 0) {
                if (std::string(out) != root + c.host) fprintf(stderr, "FAIL path [%s] -> %s\n", c.path.c_str(), out);
                CHECK_EQ(M_SAVE, kind, "kind of " + c.path);
            }
        }
        // A null path, and one unterminated at the end of readable memory.
        char out[FS_HOST_PATH];
        CHECK_EQ(FS_BAD_PATH, host_path(0, out), "null path");
        // Two pages, of which the second is made unreadable. The nine characters end on the last
        // byte of the first, so looking for a terminator touches the second page. That has to come
        // back as FS_BAD_PATH instead of stopping the process.
        char* pages = (char*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(pages + 4096, 4096, PROT_NONE);
        const char tail[] = "save:/abc";
        memcpy(pages + 4096 - 9, tail, 9);  // no terminator before the unreadable page
        CHECK_EQ(FS_BAD_PATH, host_path(p(pages + 4096 - 9), out), "unterminated path");
        // Replaces the final 'c' with a terminator, which makes the path "save:/ab". It still ends
        // at the edge of the page, so a translation that read even one byte beyond the terminator
        // would fail.
        pages[4095] = 0;
        CHECK_EQ(0, host_path(p(pages + 4096 - 9), out), "terminated path");
        // Through an override: an invalid path is refused before anything is made.
        CHECK_EQ(FS_BAD_PATH, call(MKDIR, p("save:/x.")), "CreateDirectory x.");
        // Puts the 'c' back, so the path is unterminated again when CreateFile gets it.
        pages[4095] = 'c';
        CHECK_EQ(FS_BAD_PATH, call(CREATE, p(pages + 4096 - 9), 0), "CreateFile unterminated");
        int8_t type = -1;
        CHECK_EQ(0, call(MKDIR, p("save:/a")), "CreateDirectory a");
        CHECK_EQ(0, call(ENTRY, p(&type), p("save:/a/")), "GetEntryType a/");
        CHECK_EQ(FS_ENTRY_DIRECTORY, type, "a/ is a folder");
    });
    expect_clean(r);
}

TEST(FsOverrides, MountsAndNames) {
    const fs::path prof = save_profile("mounts");
    const SaveChild r = save_in_child(prof, [] {
        // The other user differs from UID in the second word only, so a comparison of just the
        // first word would take the two for the same user.
        const uint64_t other[2] = {UID[0], UID[1] + 1}, zero[2] = {0, 0};
        struct Case {
            const char* what;
            uint64_t got, want;
        };
        // The calls run in the order of the rows as the table is filled, and some rows build on
        // earlier ones: "save again" needs the mount before it, and the create needs "ro". A mount
        // name may have 31 characters but not 32, must not be empty and must hold no colon or
        // slash, the characters that delimit the name and the parts of a path.
        const Case cases[] = {
            {"save, other user", call(MOUNT_SAVE, p("save"), p(other)), FS_NO_SAVE},
            {"save", call(MOUNT_SAVE, p("save"), p(UID)), 0},
            {"save again", call(MOUNT_SAVE, p("save"), p(UID)), FS_EXISTS},
            {"empty name", call(MOUNT_TEMP, p("")), FS_INVALID},
            {"32 characters", call(MOUNT_TEMP, p("abcdefghijklmnopqrstuvwxyz012345")), FS_INVALID},
            {"colon", call(MOUNT_TEMP, p("a:b")), FS_INVALID},
            {"slash", call(MOUNT_TEMP, p("a/b")), FS_INVALID},
            {"31 characters", call(MOUNT_TEMP, p("abcdefghijklmnopqrstuvwxyz01234")), 0},
            {"read-only, other app", call(MOUNT_RO, p("ro"), APP + 1, p(UID)), FS_NO_SAVE},
            {"read-only, null user", call(MOUNT_RO, p("ro"), APP, p(zero)), FS_NO_SAVE},
            {"read-only", call(MOUNT_RO, p("ro"), APP, p(UID)), 0},
            {"existing", call(EXISTING, APP, p(UID)), 1},
            {"existing, other user", call(EXISTING, APP, p(other)), 0},
            {"existing, other app", call(EXISTING, APP + 1, p(UID)), 0},
            {"create through read-only", call(CREATE, p("ro:/x"), 0), FS_READ_ONLY},
            {"commit of no mount", call(COMMIT, p("nothing")), FS_NOT_FOUND},
        };
        for (const Case& c : cases) CHECK_EQ(c.want, c.got, c.what);
        call(UNMOUNT, p("ro"));
        call(UNMOUNT, p("save"));
        // The 31-character temporary mount is still there at this point, so the 0 also shows that
        // save_mount_count counts only mounts of save data.
        CHECK_EQ(0, save_mount_count(), "save mounts after unmount");
    });
    expect_clean(r);
    EXPECT_NE(r.log.find("fs unmount save"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("fs mount ro: -> "), std::string::npos) << r.log;
}

// Unmounting a name that is not mounted ends the process instead of returning an error, so the
// test looks for a nonzero exit code and the message in the child's log.
TEST(FsOverrides, UnmountOfAnUnknownNameStops) {
    const fs::path prof = save_profile("unknown");
    const SaveChild r = save_in_child(prof, [] { call(UNMOUNT, p("never")); });
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.log.find("fs: unmount of unknown mount never"), std::string::npos) << r.log;
}

TEST(FsOverrides, FilesThroughTheSave) {
    const fs::path prof = save_profile("files");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        uint64_t h = 0, n = 0;
        int64_t size = 0;
        char buf[32] = {};
        const uint8_t flush = 1;
        CHECK_EQ(0, call(CREATE, p("save:/f"), 4), "CreateFile");
        CHECK_EQ(FS_EXISTS, call(CREATE, p("save:/f"), 0), "CreateFile again");
        // A size is signed, so all ones arrives as -1 and must be refused.
        CHECK_EQ(FS_INVALID, call(CREATE, p("save:/g"), (uint64_t)-1), "negative size");
        // The open mode is a set of bits: 1 reads, 2 writes and 4 lets a write extend the file. 4
        // is refused without 2, and 8 is no known bit.
        CHECK_EQ(FS_INVALID, call(OPEN, p(&h), p("save:/f"), 4), "append alone");
        CHECK_EQ(FS_INVALID, call(OPEN, p(&h), p("save:/f"), 8), "mode 8");
        CHECK_EQ(FS_NOT_FOUND, call(OPEN, p(&h), p("save:/missing"), 1), "missing");
        CHECK_EQ(0, call(OPEN, p(&h), p("save:/f"), 2), "open write");
        // The upper 32 bits of a handle tell its type, 2 for files and 3 for folders, so one
        // passed to the wrong family of calls can be refused.
        CHECK_EQ(2, h >> 32, "handle tag");
        // The file was created with 4 bytes and this handle has no append bit. Five bytes from
        // offset 0 would end at 5, past the end; the four bytes of the next write end exactly at 4
        // and fit.
        CHECK_EQ(FS_PAST_END, call(WRITE, h, 0, p("hello"), 5, p(&flush)), "past the end without append");
        CHECK_EQ(0, call(WRITE, h, 0, p("hell"), 4, p(&flush)), "write in place");
        CHECK_EQ(FS_BAD_MODE, call(READ_N, p(&n), h, 0, p(buf), 4), "read on a writer");
        call(CLOSE, h);
        CHECK_EQ(0, call(OPEN, p(&h), p("save:/f"), 7), "open append");
        // Starts at the old end, 4, and adds 7 bytes, which gives the 11 checked below. The write
        // option is null here, and that is accepted.
        CHECK_EQ(0, call(WRITE, h, 4, p("o world"), 7, 0), "append");
        CHECK_EQ(0, call(SIZE, p(&size), h), "size");
        CHECK_EQ(11, size, "size value");
        CHECK_EQ(0, call(READ_N, p(&n), h, 1, p(buf), 20), "read with count");
        CHECK_EQ(10, n, "count");
        if (std::string(buf, 10) != "ello world") fprintf(stderr, "FAIL read [%s]\n", buf);
        // From offset 1 only 10 of the 11 bytes are left. The overload with a count reports 10 as
        // a success, but this one has nowhere to report a short read, so 20 is an error and 10
        // passes.
        CHECK_EQ(FS_INVALID, call(READ, h, 1, p(buf), 20), "short exact read");
        CHECK_EQ(0, call(READ, h, 1, p(buf), 10), "exact read");
        CHECK_EQ(FS_INVALID, call(READ_N, p(&n), h, (uint64_t)-1, p(buf), 1), "negative offset");
        // Cuts "hello world" to "he", the content the parent finds under the new name g after the
        // commit.
        CHECK_EQ(0, call(SET_SIZE, h, 2), "SetFileSize");
        CHECK_EQ(0, call(FLUSH, h), "FlushFile");
        call(CLOSE, h);
        CHECK_EQ(FS_INVALID, call(SIZE, p(&size), h), "size after close");
        // Index 0 with the folder tag: the type in the upper half has to be checked, not just the
        // index.
        CHECK_EQ(FS_INVALID, call(FLUSH, 3ull << 32), "flush of a folder-tagged handle");
        CHECK_EQ(0, call(RENAME, p("save:/f"), p("save:/g")), "rename");
        CHECK_EQ(0, call(MOUNT_TEMP, p("tmp")), "temp");
        CHECK_EQ(FS_BAD_PATH, call(RENAME, p("save:/g"), p("tmp:/g")), "rename between mounts");
        CHECK_EQ(0, call(CREATE, p("save:/h"), 0), "CreateFile h");
        CHECK_EQ(FS_EXISTS, call(RENAME, p("save:/g"), p("save:/h")), "rename onto a file");
        CHECK_EQ(0, call(MKDIR, p("save:/d")), "mkdir");
        CHECK_EQ(FS_INVALID, call(DELETE, p("save:/d")), "DeleteFile of a folder");
        CHECK_EQ(0, call(DELETE, p("save:/h")), "DeleteFile");
        CHECK_EQ(FS_NOT_FOUND, call(RMTREE, p("save:/g")), "remove a file as a folder");
        CHECK_EQ(0, call(COMMIT, p("save")), "commit");
        // The commit reaches the profile on another thread. Without this wait the child could end
        // before the new content is there for the parent to read.
        fs_save_flush();
        call(UNMOUNT, p("tmp"));
    });
    expect_clean(r);
    EXPECT_EQ(slurp(save_of(prof) / "g"), "he");
    EXPECT_TRUE(fs::is_directory(save_of(prof) / "d"));
    EXPECT_FALSE(fs::exists(save_of(prof) / "h"));
}

// Mend: a save file that is a symbolic link was taken without a word: the save mount's copy left it
// out and a lookup of it found nothing, silently. A link is still never followed, for reading or
// writing (what it names stays untouched), and each is named: as the copy leaves it out, and as a
// lookup through the read-only mount finds it.
TEST(FsOverrides, LinksInTheSaveAreNamedAndNeverFollowed) {
    const fs::path prof = save_profile("links");
    const fs::path outside = prof.parent_path() / "links-outside";
    // The link's target lies beside the profile, outside the save, so the parent can tell at the
    // end whether anything was written through the link.
    save_write(outside, "not the game's");
    save_write(save_of(prof) / "real", "r");
    fs::create_directories(save_of(prof));
    fs::create_symlink(outside, save_of(prof) / "linked");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        CHECK_EQ(0, call(MOUNT_RO, p("ro"), APP, p(UID)), "read-only");
        uint64_t h = 0;
        // The two mounts miss the link for different reasons. The save mount works on a copy in
        // which the link was left out, so the name does not exist there. The read-only mount looks
        // in the saved folder itself, meets the link and refuses it. The game gets FS_NOT_FOUND
        // from both.
        CHECK_EQ(FS_NOT_FOUND, call(OPEN, p(&h), p("save:/linked"), 3), "open the copy's place for writing");
        CHECK_EQ(FS_NOT_FOUND, call(OPEN, p(&h), p("ro:/linked"), 1), "open the link for reading");
        // An ordinary file next to the link must still open, take a write and be committed; a link
        // does not make the rest of the save unusable.
        CHECK_EQ(0, call(OPEN, p(&h), p("save:/real"), 2), "a file beside it");
        CHECK_EQ(0, call(WRITE, h, 0, p("w"), 1, 0), "write");
        call(CLOSE, h);
        CHECK_EQ(0, call(COMMIT, p("save")), "commit");
        fs_save_flush();
    });
    expect_clean(r);
    EXPECT_NE(r.log.find("[host] fs: " + (save_of(prof)).string() + "/linked is a symbolic link; the save data is "
                         "copied without it (links in save data are not followed)\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("[host] fs: " + (save_of(prof) / "linked").string() +
                         " is a symbolic link, not a file; the game is told it is not there (links are not followed)\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(slurp(outside), "not the game's");
    EXPECT_EQ(slurp(save_of(prof) / "real"), "w");
}

TEST(FsOverrides, FolderListingsByMode) {
    const fs::path prof = save_profile("dirs");
    save_write(save_of(prof) / "f1", "12345");
    save_write(save_of(prof) / "d1/x", "");
    save_write(save_of(prof) / "d2/y", "");
    save_write(save_of(prof) / std::string(769, 'l'), "");  // too long for an entry
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        struct Case {
            int mode;
            int64_t count;
            std::string names;  // sorted, with the kinds and sizes
        };
        // The mode is a set of bits, 1 for folders and 2 for files, so 3 lists both. Each expected
        // name is followed by its kind (0 folder, 1 file) and its size; folders have size 0.
        const Case cases[] = {{1, 2, "d1:0:0 d2:0:0 "}, {2, 1, "f1:1:5 "}, {3, 3, "d1:0:0 d2:0:0 f1:1:5 "}};
        for (const Case& k : cases) {
            uint64_t h = 0;
            int64_t n = -1, total = -1;
            CHECK_EQ(0, call(DIR_OPEN, p(&h), p("save:/"), (uint64_t)k.mode), "open");
            CHECK_EQ(3, h >> 32, "handle tag");
            CHECK_EQ(0, call(DIR_COUNT, p(&total), h), "count");
            CHECK_EQ(k.count, total, "count value, mode " + std::to_string(k.mode));
            // A record is 784 bytes: the name from 0, the kind at 772 and the 64-bit size at 776.
            // The 0xee fill shows up padding that is not cleared and records written beyond the
            // number reported.
            static uint8_t e[8][784];
            memset(e, 0xee, sizeof e);
            CHECK_EQ(0, call(DIR_READ, p(&n), p(e), h, 1), "read one");
            CHECK_EQ(1, n, "one");
            CHECK_EQ(0, call(DIR_COUNT, p(&total), h), "count again");
            CHECK_EQ(k.count, total, "count does not move");
            // Reading continues where the last call stopped. One record has been taken, so asking
            // for 7 returns the remaining count - 1, which is 0 in mode 2, and the total from
            // GetDirectoryEntryCount stays the same throughout.
            CHECK_EQ(0, call(DIR_READ, p(&n), p(e[1]), h, 7), "read the rest");
            CHECK_EQ(k.count - 1, n, "the rest");
            std::vector<std::string> got;
            for (int i = 0; i < k.count; i++) {
                int64_t size;
                memcpy(&size, e[i] + 776, 8);
                got.push_back(std::string((char*)e[i]) + ":" + std::to_string(e[i][772]) + ":" + std::to_string(size) + " ");
                CHECK_EQ(0, e[i][768] | e[i][769] | e[i][773], "padding");
            }
            // The order of a listing is not part of what is tested, so the records are sorted
            // before they are joined and compared.
            std::sort(got.begin(), got.end());
            std::string all;
            for (auto& g : got) all += g;
            if (all != k.names) fprintf(stderr, "FAIL mode %d lists [%s]\n", k.mode, all.c_str());
            CHECK_EQ(0xee, e[k.count][0], "no record past the end");
            call(DIR_CLOSE, h);
            CHECK_EQ(FS_INVALID, call(DIR_COUNT, p(&total), h), "count after close");
        }
        uint64_t h = 0;
        int64_t n = 0;
        CHECK_EQ(FS_INVALID, call(DIR_OPEN, p(&h), p("save:/"), 4), "mode 4");
        CHECK_EQ(FS_NOT_FOUND, call(DIR_OPEN, p(&h), p("save:/f1"), 3), "a file");
        CHECK_EQ(FS_NOT_FOUND, call(DIR_OPEN, p(&h), p("save:/none"), 3), "missing");
        CHECK_EQ(0, call(DIR_OPEN, p(&h), p("save:/d1"), 3), "open d1");
        // A null array is accepted only together with a count of 0, since then nothing is written
        // to it.
        CHECK_EQ(FS_INVALID, call(DIR_READ, p(&n), 0, h, 1), "null array");
        CHECK_EQ(FS_INVALID, call(DIR_READ, p(&n), 0, h, (uint64_t)-1), "negative count");
        CHECK_EQ(0, call(DIR_READ, p(&n), 0, h, 0), "null array, count 0");
        call(DIR_CLOSE, h);
    });
    expect_clean(r);
}

TEST(FsOverrides, CloseOfAFolderHandleNotOpenStops) {
    const fs::path prof = save_profile("dirclose");
    // The tag is right but entry 5 was never opened. Closing it ends the process, unlike a
    // cache-list handle, whose unknown values are ignored on close.
    const SaveChild r = save_in_child(prof, [] { call(DIR_CLOSE, 3ull << 32 | 5); });
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.log.find("fs: close of invalid directory handle 0x300000005"), std::string::npos) << r.log;
}

// Mend: deleting a mount's root would take the working copy away and fail every later Commit.
TEST(FsOverrides, MountRootsCannotBeDeleted) {
    const fs::path prof = save_profile("roots");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        CHECK_EQ(0, call(MOUNT_TEMP, p("tmp")), "temp");
        fs::create_directories(fs_save_paths()->profile + std::string("/temp"));
        // The storage has to exist before it can be mounted; CacheStoragesAndTheirList shows that
        // mounting a missing one gives FS_NO_SAVE.
        CHECK_EQ(0, call(CACHE_CREATE, 0, 0, 0), "cache 0");
        CHECK_EQ(0, call(CACHE_MOUNT, p("cache"), 0), "mount cache");
        CHECK_EQ(0, call(CREATE, p("save:/a"), 0), "file");
        // One root of each kind of writable mount. The file created just before and the commit
        // that follows show that the refusal left the working copy whole.
        for (const char* root : {"save:/", "tmp:/", "cache:/"})
            CHECK_EQ(FS_INVALID, call(RMTREE, p(root)), root);
        CHECK_EQ(0, call(COMMIT, p("save")), "commit after");
        fs_save_flush();
    });
    expect_clean(r);
    EXPECT_TRUE(fs::exists(save_of(prof) / "a"));
    EXPECT_TRUE(fs::is_directory(prof / "cache/0"));
}

// Mend: a cache-list handle is looked up among the live lists, never taken as a pointer.
TEST(FsOverrides, CacheStoragesAndTheirList) {
    const fs::path prof = save_profile("cache");
    const SaveChild r = save_in_child(prof, [] {
        for (int i : {3, 1}) CHECK_EQ(0, call(CACHE_CREATE, (uint64_t)i, 10, 10), "create " + std::to_string(i));
        CHECK_EQ(FS_EXISTS, call(CACHE_CREATE, 1, 0, 0), "create again");
        CHECK_EQ(FS_INVALID, call(CACHE_CREATE, (uint64_t)-1, 0, 0), "negative index");
        // A folder whose name is not a number. It must not be taken for a storage, which is why
        // the list below counts 2 and not 3.
        fs::create_directories(fs_save_paths()->profile + std::string("/cache/x1"));
        CHECK_EQ(FS_NO_SAVE, call(CACHE_MOUNT, p("c"), 7), "mount missing");
        CHECK_EQ(0, call(CACHE_DELETE, 7), "delete missing");
        uint64_t list = 0;
        CHECK_EQ(FS_INVALID, call(LIST_OPEN, 0), "open to null");
        CHECK_EQ(0, call(LIST_OPEN, p(&list)), "open list");
        int32_t count = -1;
        uint8_t info[3][32];
        memset(info, 0xee, sizeof info);
        // Readable zeroed memory, so an override that followed the handle as a pointer would not
        // crash but take the zeros for a list. Only a lookup among the open lists refuses it
        // reliably.
        const uint64_t bogus[8] = {};
        CHECK_EQ(FS_INVALID, call(LIST_READ, p(&count), p(info), p(bogus), 3), "unknown handle");
        CHECK_EQ(FS_INVALID, call(LIST_READ, p(&count), p(info), 0, 3), "null handle");
        CHECK_EQ(FS_INVALID, call(LIST_READ, p(&count), p(info), list, (uint64_t)-1), "negative count");
        call(LIST_CLOSE, p(bogus));  // ignored
        CHECK_EQ(0, call(LIST_READ, p(&count), p(info), list, 3), "read");
        CHECK_EQ(2, count, "count");
        int32_t a = 0, b = 0;
        memcpy(&a, info[0], 4);
        memcpy(&b, info[1], 4);
        // Adds four conditions worth 1 each: both indices are 1 or 3, they differ, and the last
        // byte of the first 32-byte record was cleared. The storages may come in either order, so
        // no index is tied to a position.
        CHECK_EQ(4, (a == 1 || a == 3) + (b == 1 || b == 3) + (a != b) + (info[0][31] == 0), "indices");
        CHECK_EQ(0xee, info[2][0], "third record untouched");
        call(LIST_CLOSE, list);
        // Closing takes the handle out of the open lists, so reading through it fails like an
        // unknown one, and the second close below has no effect.
        CHECK_EQ(FS_INVALID, call(LIST_READ, p(&count), p(info), list, 3), "closed handle");
        call(LIST_CLOSE, list);  // ignored
        CHECK_EQ(0, call(CACHE_DELETE, 3), "delete 3");
    });
    expect_clean(r);
    EXPECT_FALSE(fs::exists(prof / "cache/3"));
    EXPECT_TRUE(fs::is_directory(prof / "cache/1"));
}

// A seam that sees a file operation first and can fail it. It reports busy when a finished commit,
// a folder named ready-, is to be renamed onto the committed save, and lets the rest through. The
// commit is then complete but stays in its waiting folder. The operation is tested first, so path2
// is searched for renames only.
int busy_swap(int op, const char* path, const char* path2, void*) {
    (void)path;
    return op == PLAT_FSOP_RENAME && strstr(path2, SAVE_UID_DIR) && strstr(path, "ready-") ? PLAT_FS_BUSY : PLAT_FS_OK;
}

// Mend: the read-only mount shows the newest save, also a finished commit that waits in save-tx.
TEST(FsOverrides, ReadOnlyMountReadsAWaitingCommit) {
    const fs::path prof = save_profile("ro");
    save_write(save_of(prof) / "a", "old");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        CHECK_EQ(0, call(MOUNT_RO, p("ro"), APP, p(UID)), "read-only");
        static PlatFsSeam seam{busy_swap, nullptr, nullptr};
        plat_fs_seam(&seam);
        uint64_t h = 0;
        CHECK_EQ(0, call(OPEN, p(&h), p("save:/a"), 2), "open");
        CHECK_EQ(0, call(WRITE, h, 0, p("new"), 3, 0), "write");
        call(CLOSE, h);
        call(COMMIT, p("save"));
        fs_save_flush();
        // Checks that the test is in the state it needs. If the commit had reached the save
        // folder, the read below would show "new" from there and prove nothing about a waiting
        // one.
        if (!fs_save_paths()->ready_root[0]) fprintf(stderr, "FAIL the commit does not wait\n");
        char buf[4] = {};
        CHECK_EQ(0, call(OPEN, p(&h), p("ro:/a"), 1), "open read-only");
        CHECK_EQ(0, call(READ, h, 0, p(buf), 3), "read");
        call(CLOSE, h);
        if (std::string(buf) != "new") fprintf(stderr, "FAIL read-only mount shows [%s]\n", buf);
        CHECK_EQ(FS_READ_ONLY, call(OPEN, p(&h), p("ro:/a"), 3), "open read-only for writing");
        plat_fs_seam(nullptr);
    });
    expect_clean(r);
}

// Mend: a lookup of the read-only mount read where the newest save is while the commit thread
// moved it, and a lookup that the move overtook found nothing (0x202). Here the game commits
// again at the lookup's open of the waiting commit's file: that folder is superseded and gone.
struct RoRace {
    // Cleared by the thread doing the lookup and read by whichever thread does the rename, hence
    // the atomic accesses.
    volatile int32_t busy;  // the committed save cannot be replaced
    // Lets the seam step in once. The commit it starts opens files too and so enters the seam
    // again.
    int opened;
};
RoRace ro_race;
// Has two parts. While busy is set, the rename that would put a waiting commit in place fails, so
// "v2" stays in ready-0000000001. The first open of the file there then clears busy and completes
// a commit of "v3". The seam returns PLAT_FS_OK, so the open goes ahead on a path that has just
// gone, and the lookup has to start over.
int ro_race_seam(int op, const char* path, const char* path2, void*) {
    if (op == PLAT_FSOP_RENAME && __atomic_load_n(&ro_race.busy, __ATOMIC_SEQ_CST) && strstr(path2, SAVE_UID_DIR) &&
        strstr(path, "ready-"))
        return PLAT_FS_BUSY;
    if (op == PLAT_FSOP_OPEN && !ro_race.opened && strstr(path, "/ready-0000000001/a")) {
        // Set before the new commit is made; otherwise an open of the same path during that commit
        // would start yet another one from within itself.
        ro_race.opened = 1;
        __atomic_store_n(&ro_race.busy, 0, __ATOMIC_SEQ_CST);
        save_game_write("a", "v3");
        save_commit();
        // The wait is what makes the outcome certain: the old folder must be gone before the
        // interrupted open continues.
        save_wait_commit();
    }
    return PLAT_FS_OK;
}

TEST(FsOverrides, AReadOnlyLookupThatACommitOvertookLooksAgain) {
    const fs::path prof = save_profile("ro-race");
    save_write(save_of(prof) / "a", "v1");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        CHECK_EQ(0, call(MOUNT_RO, p("ro"), APP, p(UID)), "read-only");
        ro_race = RoRace{1, 0};
        static PlatFsSeam seam{ro_race_seam, nullptr, nullptr};
        plat_fs_seam(&seam);
        save_game_write("a", "v2");
        CHECK_EQ(0, call(COMMIT, p("save")), "commit");
        save_wait_commit();  // it waits in ready-1
        uint64_t h = 0;
        char buf[4] = {};
        CHECK_EQ(0, call(OPEN, p(&h), p("ro:/a"), 1), "open read-only");
        // Without this check a lookup that never opened the waiting file would look like a fault
        // of the retry and not of the test's setup.
        CHECK_EQ(1, ro_race.opened, "the commit overtook the lookup");
        CHECK_EQ(0, call(READ, h, 0, p(buf), 2), "read");
        call(CLOSE, h);
        // Each wrong answer has its own content: "v1" would be the save before both commits and
        // "v2" the one that was overtaken.
        if (std::string(buf) != "v3") fprintf(stderr, "FAIL read-only mount shows [%s]\n", buf);
        plat_fs_seam(nullptr);
    });
    expect_clean(r);
}

// Lookups of the read-only mount on one thread, commits that move the save on another: every
// lookup finds the save (and, in the ThreadSanitizer build, no access to where it is races).
TEST(FsOverrides, ReadOnlyLookupsDuringCommitsAlwaysFindTheSave) {
    const fs::path prof = save_profile("ro-commits");
    save_write(save_of(prof) / "a", "0");
    save_write(save_of(prof) / "d/x", "x");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        CHECK_EQ(0, call(MOUNT_RO, p("ro"), APP, p(UID)), "read-only");
        volatile int32_t stop = 0;
        int lookups = 0;
        // Looks up a file that changes and a file and a folder that do not; a commit moves the
        // whole save, so all three can be caught between places. The loop goes on until the
        // commits are done and at least 50 rounds have run, so a fast writer cannot leave the
        // reader with almost nothing to do.
        std::thread reader([&] {
            while (!__atomic_load_n(&stop, __ATOMIC_SEQ_CST) || lookups < 50) {
                uint64_t h = 0;
                int8_t type = -1;
                CHECK_EQ(0, call(OPEN, p(&h), p("ro:/a"), 1), "open");
                if (h) call(CLOSE, h);
                CHECK_EQ(0, call(ENTRY, p(&type), p("ro:/d/x")), "entry");
                CHECK_EQ(0, call(DIR_OPEN, p(&h), p("ro:/d"), 3), "folder");
                if (h) call(DIR_CLOSE, h);
                lookups++;
            }
        });
        for (int g = 1; g <= 40; g++) {
            save_game_write("a", std::to_string(g));
            CHECK_EQ(0, call(COMMIT, p("save")), "commit");
        }
        // The stop flag comes first, as the reader would not end without it. The join has to come
        // before the lambda returns because the thread uses its local variables by reference.
        __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
        reader.join();
        // Commit may return while its work is still under way on another thread; the parent
        // expects the last of the 40 values in the save folder.
        save_wait_commit();
    });
    expect_clean(r);
    EXPECT_EQ(slurp(save_of(prof) / "a"), "40");
}

// Mend: an end (offset + size) that wrapped passed for one inside the file, and the write ran far
// past the buffer and stopped the process.
TEST(FsOverrides, AWriteWhoseEndWrapsIsPastTheEnd) {
    const fs::path prof = save_profile("wrap");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        CHECK_EQ(0, call(CREATE, p("save:/f"), 4), "CreateFile");
        // Just 8 bytes, so a write that was let through with one of the huge sizes would read far
        // beyond them.
        const char data[8] = "abcdefg";
        for (int mode : {2, 6}) {
            uint64_t h = 0;
            CHECK_EQ(0, call(OPEN, p(&h), p("save:/f"), (uint64_t)mode), "open");
            const struct {
                uint64_t offset, size;
            } cases[] = {{1, ~0ull}, {0, ~0ull}, {2, ~0ull - 1}, {(uint64_t)INT64_MAX, 2}, {(uint64_t)INT64_MAX - 1, 2}};
            // In 64 bits, 1 + (2^64 - 1) and 2 + (2^64 - 2) both come to 0, which looks like an
            // end inside the 4-byte file. The pairs near INT64_MAX come to 2^63 + 1 and 2^63,
            // negative when read as signed. Mode 6 includes append, where a larger end is normally
            // allowed, so the wrap has to be caught there as well.
            for (const auto& k : cases)
                CHECK_EQ(FS_PAST_END, call(WRITE, h, k.offset, p(data), k.size, 0),
                         "mode " + std::to_string(mode) + " offset " + std::to_string(k.offset) + " size " +
                             std::to_string(k.size));
            // The refused writes must leave the handle usable. Mode 2 writes "abc" at 0 over the
            // first three of the four zero bytes, and mode 6 appends "abc" at 4, which gives the
            // seven bytes the parent compares.
            CHECK_EQ(0, call(WRITE, h, mode == 6 ? 4 : 0, p(data), 3, 0), "a write that fits");
            call(CLOSE, h);
        }
        CHECK_EQ(0, call(COMMIT, p("save")), "commit");
        save_wait_commit();
    });
    expect_clean(r);
    EXPECT_EQ(slurp(save_of(prof) / "f"), std::string("abc\0abc", 7));
}

// Mend: the buffer's own diagnostic came only when the platform left an OS error behind, which
// its refused read did not.
TEST(FsOverrides, AReadIntoMemoryThatCannotBeWrittenSaysSo) {
    const fs::path prof = save_profile("readonly-buffer");
    save_write(save_of(prof) / "a", "abcd");
    const SaveChild r = save_in_child(prof, [] {
        mount_save();
        uint64_t h = 0, n = 0;
        CHECK_EQ(0, call(OPEN, p(&h), p("save:/a"), 1), "open");
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // The address differs from run to run, so the child prints it and the parent builds the
        // expected message from it.
        fprintf(stderr, "buffer %p\n", page);
        call(READ_N, p(&n), h, 0, p(page), 4);
        fprintf(stderr, "FAIL the read returned\n");
    });
    EXPECT_EQ(r.code, 70) << r.log;
    const size_t at = r.log.find("buffer 0x");
    ASSERT_NE(at, std::string::npos) << r.log;
    // "buffer " is 7 characters long, so the text from at + 7 up to the line's end is the address.
    // If the word starts at 100 and the line ends at 121, that takes 121 - 100 - 7 = 14
    // characters, such as 0x7f0123456000.
    const std::string buffer = r.log.substr(at + 7, r.log.find('\n', at) - at - 7);
    const size_t refused = r.log.find("fs: read of 4 bytes into " + buffer + " refused: the buffer is not writable\n");
    ASSERT_NE(refused, std::string::npos) << r.log;
    // The search starts at the refusal, so the message naming the buffer has to come before the
    // fatal one.
    EXPECT_NE(r.log.find("FATAL: fs: host save read failure\n", refused), std::string::npos) << r.log;
}

}  // namespace
