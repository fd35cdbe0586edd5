// Files, folders and paths of the platform layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "logcfg_util.h"
#include "platform/platform.h"

namespace {

// One entry as the listing callback of KindsAndListing received it, stored under its name in a
// map. The lookups by name make the test independent of the order in which the platform reports a
// folder's entries.
struct Listed {
    int kind;
    uint64_t size;
};

// plat_file_read hands back a buffer that the caller frees, with the length in size. An empty
// file, a missing one and a folder all give null, so a null result alone does not tell a caller
// which of the three it met.
TEST(FsFiles, WholeFileRead) {
    TempDir d;
    write_text(d.path / "empty", "");
    // The length 5 is passed because a std::string built from the bare literal would stop at the
    // embedded zero and hold just "ab". With the zero in the middle, a read that measured its data
    // like a C string would report 2 instead of 5.
    write_text(d.path / "five", std::string("ab\0cd", 5));
    uint64_t size = 99;
    EXPECT_EQ(plat_file_read(d.str("empty").c_str(), &size), nullptr);
    EXPECT_EQ(plat_file_read(d.str("missing").c_str(), &size), nullptr);
    EXPECT_EQ(plat_file_read(d.str().c_str(), &size), nullptr);  // a folder
    char* buf = plat_file_read(d.str("five").c_str(), &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(buf, 5), std::string("ab\0cd", 5));
    // The buffer is one byte longer than the data and ends in a zero, so text callers can use it
    // as a C string. Index 5 is therefore readable although size is 5.
    EXPECT_EQ(buf[5], 0);
    free(buf);
    // '\\' separates too.
    buf = plat_file_read((d.str() + "\\five").c_str(), &size);
    EXPECT_NE(buf, nullptr);
    free(buf);

    // 1 GiB is one byte too many; checked before anything is read (the file is sparse).
    int err = -1;
    PlatFile* f = plat_fs_create(d.str("big").c_str(), &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_file_set_size(f, 0x40000000), PLAT_FS_OK);
    plat_file_close(f);
    EXPECT_EQ(plat_file_size(d.str("big").c_str()), 0x40000000);
    EXPECT_EQ(plat_file_read(d.str("big").c_str(), &size), nullptr);
    // The size call reports failure as -1, which no file can have as its length, so the result
    // must stay signed in callers that compare it.
    EXPECT_EQ(plat_file_size(d.str("missing").c_str()), -1);
}

// The write goes to a temporary beside the target, which is then moved over it, so a reader of the
// target meets the old content or the new one. The test covers a first write, a replacement, a
// leftover temporary and two failures, and then checks that no extra name stays in the folder.
TEST(FsFiles, AtomicWriteReplacesAndLeavesNoTemporary) {
    TempDir d;
    std::string target = d.str("data.bin");
    ASSERT_EQ(plat_file_write_atomic(target.c_str(), "first", 5), 1);
    ASSERT_EQ(plat_file_write_atomic(target.c_str(), "second!", 7), 1);
    EXPECT_EQ(read_text(target), "second!");
    // A temporary left behind under this thread's name does not block the next write.
    std::string stale = target + "." + std::to_string(plat_process_id()) + "." + std::to_string(plat_thread_id()) + ".tmp";
    // The leftover is 34 bytes and the new data 5, so a temporary reopened without truncation
    // would leave 29 stale bytes after "third". Its name must match the pattern the platform uses,
    // target.process.thread.tmp; with another pattern the stale file would survive and the exists
    // check below would fail.
    write_text(stale, "stale and longer than the new data");
    ASSERT_EQ(plat_file_write_atomic(target.c_str(), "third", 5), 1);
    EXPECT_EQ(read_text(target), "third");
    EXPECT_FALSE(fs::exists(stale));
    // A folder in the target's place: the move fails after the temporary was written.
    fs::create_directory(d.path / "dir.bin");
    // The inner folder keeps dir.bin from being empty, so a move that replaces empty folders
    // cannot succeed here by accident.
    fs::create_directory(d.path / "dir.bin" / "inner");
    EXPECT_EQ(plat_file_write_atomic(d.str("dir.bin").c_str(), "x", 1), 0);
    // A target in a missing folder fails before anything is created.
    EXPECT_EQ(plat_file_write_atomic(d.str("no/such/file").c_str(), "x", 1), 0);
    // Compares the whole folder, not one expected temporary name, so a leftover of either failed
    // write shows under any name. Directory iteration has no fixed order, hence the sort.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"data.bin", "dir.bin"}));

    // plat_file_replace moves over an existing file.
    write_text(d.path / "a", "A");
    EXPECT_EQ(plat_file_replace(d.str("a").c_str(), target.c_str()), 1);
    EXPECT_EQ(read_text(target), "A");
    EXPECT_FALSE(fs::exists(d.path / "a"));
}

// Both separators work within one path, and missing parents are made on the way down. A folder
// that already exists counts as success, while a file in the place of a parent or of the last
// folder gives 0.
TEST(FsFiles, MakeFolderWithParents) {
    TempDir d;
    std::string mixed = d.str() + "/a\\b/c";
    EXPECT_EQ(plat_file_mkdir_p(mixed.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(d.path / "a" / "b" / "c"));
    EXPECT_EQ(plat_dir_exists((d.str() + "\\a\\b").c_str()), 1);
    EXPECT_EQ(plat_file_mkdir_p(mixed.c_str()), 1);  // already there
    write_text(d.path / "file", "x");
    EXPECT_EQ(plat_file_mkdir_p(d.str("file/sub").c_str()), 0);
    EXPECT_EQ(plat_file_mkdir_p(d.str("file").c_str()), 0);
    EXPECT_EQ(plat_file_exists(d.str("file").c_str()), 1);
    // The two existence calls also test the kind: a folder is no file for plat_file_exists, and a
    // file is no folder for plat_dir_exists.
    EXPECT_EQ(plat_file_exists(d.str("a").c_str()), 0);
    EXPECT_EQ(plat_dir_exists(d.str("file").c_str()), 0);
}

// Runs each refused operation once and compares its code with the expected one. The calls happen
// while the table is being filled, from top to bottom, and share the same few files, so a row that
// unexpectedly succeeded would change what the rows after it find.
TEST(FsFiles, ResultCodes) {
    TempDir d;
    write_text(d.path / "file", "x");
    write_text(d.path / "other", "y");
    fs::create_directory(d.path / "full");
    write_text(d.path / "full" / "inside", "z");
    fs::create_directory(d.path / "empty");
    // The byte 0xff occurs in no valid UTF-8 text. This path and the overlong one get the general
    // PLAT_FS_ERROR instead of a code that describes the state of the disk.
    const std::string bad_utf8 = d.str() + "/bad\xff";
    const std::string too_long = d.str() + "/" + std::string(5000, 'n');

    struct Case {
        const char* name;
        int got;
        int want;
    };
    int err = -1;
    PlatFile* created = plat_fs_create(d.str("file").c_str(), &err);
    // The open below writes to err as well, so the code from the create has to be saved first. If
    // either call returns a file after all, its row gets -1 in place of the code.
    int create_err = err;
    PlatFile* opened = plat_fs_open(d.str("missing").c_str(), 0, &err);
    int open_err = err;
    const Case cases[] = {
        {"create over a file", created == nullptr ? create_err : -1, PLAT_FS_EXISTS},
        {"open a missing file", opened == nullptr ? open_err : -1, PLAT_FS_NOT_FOUND},
        {"rename onto a file", plat_fs_rename(d.str("file").c_str(), d.str("other").c_str(), 1), PLAT_FS_EXISTS},
        // Plain rename() would replace an empty folder silently.
        {"rename a folder onto an empty folder", plat_fs_rename(d.str("full").c_str(), d.str("empty").c_str(), 0),
         PLAT_FS_EXISTS},
        {"rename a missing file", plat_fs_rename(d.str("missing").c_str(), d.str("x").c_str(), 0), PLAT_FS_NOT_FOUND},
        {"rmdir a full folder", plat_fs_rmdir(d.str("full").c_str()), PLAT_FS_NOT_EMPTY},
        {"rmdir a missing folder", plat_fs_rmdir(d.str("missing").c_str()), PLAT_FS_NOT_FOUND},
        {"mkdir an existing folder", plat_fs_mkdir(d.str("full").c_str()), PLAT_FS_EXISTS},
        {"mkdir below a file", plat_fs_mkdir(d.str("file/sub").c_str()), PLAT_FS_NOT_FOUND},
        {"unlink a missing file", plat_fs_unlink(d.str("missing").c_str()), PLAT_FS_NOT_FOUND},
        {"link onto an existing name", plat_fs_link(d.str("file").c_str(), d.str("other").c_str()), PLAT_FS_EXISTS},
        {"path not UTF-8", plat_fs_mkdir(bad_utf8.c_str()), PLAT_FS_ERROR},
        {"path too long", plat_fs_mkdir(too_long.c_str()), PLAT_FS_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(read_text(d.path / "file"), "x");
    EXPECT_EQ(read_text(d.path / "other"), "y");
    EXPECT_TRUE(fs::exists(d.path / "full" / "inside"));
    EXPECT_FALSE(fs::exists(bad_utf8));

    // The thread's own last OS error.
    EXPECT_EQ(plat_fs_unlink(d.str("missing").c_str()), PLAT_FS_NOT_FOUND);
    // Taken straight after the failing unlink, before another platform call can replace the value.
    // The thread below must see 0, having had no failure of its own, and its run must leave this
    // thread's value as it was.
    int mine = plat_fs_os_error();
    EXPECT_NE(mine, 0);
    int other = -1;
    PlatThread* t = plat_thread_new([](void* p) { *(int*)p = plat_fs_os_error(); }, &other, "fs err");
    plat_thread_join(t);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(plat_fs_os_error(), mine);
}

// The last argument of plat_fs_rename goes with the kind of the source: the renames of existing
// files in these tests pass 1 and those of folders pass 0.
TEST(FsFiles, RenameLinkUnlinkRmdir) {
    TempDir d;
    write_text(d.path / "file", "x");
    EXPECT_EQ(plat_fs_rename(d.str("file").c_str(), d.str("moved").c_str(), 1), PLAT_FS_OK);
    EXPECT_EQ(read_text(d.path / "moved"), "x");
    EXPECT_EQ(plat_fs_link(d.str("moved").c_str(), d.str("hard").c_str()), PLAT_FS_OK);
    EXPECT_EQ(read_text(d.path / "hard"), "x");
    // A read-only file is deleted all the same.
    fs::permissions(d.path / "moved", fs::perms::owner_read);
    EXPECT_EQ(plat_fs_unlink(d.str("moved").c_str()), PLAT_FS_OK);
    EXPECT_FALSE(fs::exists(d.path / "moved"));
    EXPECT_EQ(plat_fs_mkdir(d.str("sub").c_str()), PLAT_FS_OK);
    EXPECT_EQ(plat_fs_rename(d.str("sub").c_str(), d.str("sub2").c_str(), 0), PLAT_FS_OK);
    plat_fs_sync_dir(d.str().c_str());
    EXPECT_EQ(plat_fs_rmdir(d.str("sub2").c_str()), PLAT_FS_OK);
    EXPECT_FALSE(fs::exists(d.path / "sub2"));
}

TEST(FsFiles, KindsAndListing) {
    TempDir d;
    write_text(d.path / "file.txt", "12345");
    write_text(d.path / "UPPER.TXT", "1");
    write_text(d.path / "other.bin", "");
    fs::create_directory(d.path / "dir");
    // Wine makes no symbolic links: the listing is checked without them there.
    const bool links = make_symlink(d.path / "dir", d.path / "link") && make_symlink(d.path / "nowhere", d.path / "dangling");

    // The kind is that of the name itself, not of what a link leads to. So a link to a folder is
    // PLAT_FS_LINK, not PLAT_FS_DIR, and one whose target does not exist is not PLAT_FS_MISSING.
    EXPECT_EQ(plat_fs_kind(d.str("file.txt").c_str()), PLAT_FS_FILE);
    EXPECT_EQ(plat_fs_kind(d.str("dir").c_str()), PLAT_FS_DIR);
    if (links) {
        EXPECT_EQ(plat_fs_kind(d.str("link").c_str()), PLAT_FS_LINK);
        EXPECT_EQ(plat_fs_kind(d.str("dangling").c_str()), PLAT_FS_LINK);
    }
    EXPECT_EQ(plat_fs_kind(d.str("missing").c_str()), PLAT_FS_MISSING);

    std::map<std::string, Listed> seen;
    // Returning 1 asks for the next entry and 0 ends the listing. The context pointer carries the
    // map, since a lambda with captures could not convert to the plain function pointer.
    auto collect = [](const char* name, int kind, uint64_t size, void* ctx) {
        (*(std::map<std::string, Listed>*)ctx)[name] = {kind, size};
        return 1;
    };
    ASSERT_EQ(plat_fs_list(d.str().c_str(), collect, &seen), PLAT_FS_OK);
    // Four entries are made above (file.txt, UPPER.TXT, other.bin, dir) and two more where links
    // work. The exact count also rules out "." and "..".
    ASSERT_EQ(seen.size(), links ? 6u : 4u);
    EXPECT_EQ(seen["file.txt"].kind, PLAT_FS_FILE);
    EXPECT_EQ(seen["file.txt"].size, 5u);
    EXPECT_EQ(seen["dir"].kind, PLAT_FS_DIR);
    if (links) {
        EXPECT_EQ(seen["link"].kind, PLAT_FS_LINK);
        EXPECT_EQ(seen["dangling"].kind, PLAT_FS_LINK);
    }
    EXPECT_EQ(seen.count("."), 0u);
    int calls = 0;
    // The counter becomes 1 on the first entry, which returns 1 and goes on, and 2 on the second,
    // which returns 0 and stops. A listing cut short by its callback is still a success.
    EXPECT_EQ(plat_fs_list(d.str().c_str(), [](const char*, int, uint64_t, void* c) { return ++*(int*)c < 2 ? 1 : 0; }, &calls),
              PLAT_FS_OK);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(plat_fs_list(d.str("missing").c_str(), collect, &seen), PLAT_FS_NOT_FOUND);

    // The simple listing matches "*" + ext without regard to case.
    std::vector<std::string> txt;
    auto names = [](const char* name, void* ctx) {
        ((std::vector<std::string>*)ctx)->push_back(name);
        return 1;
    };
    EXPECT_EQ(plat_file_list(d.str().c_str(), ".txt", names, &txt), 1);
    // std::string sorts by byte value, which puts "UPPER.TXT" first: 'U' is 0x55 and 'f' is 0x66.
    std::sort(txt.begin(), txt.end());
    EXPECT_EQ(txt, (std::vector<std::string>{"UPPER.TXT", "file.txt"}));
    EXPECT_EQ(plat_file_list(d.str("missing").c_str(), ".txt", names, &txt), 0);
}

TEST(FsFiles, PositionalIoAndIdentity) {
    TempDir d;
    int err = -1;
    PlatFile* w = plat_fs_create(d.str("f").c_str(), &err);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(plat_file_pwrite(w, "hello world", 11, 0), 11);
    // Overwrites one byte at offset 6 and leaves the rest, so "hello world" becomes "hello World"
    // with its length still 11.
    EXPECT_EQ(plat_file_pwrite(w, "W", 1, 6), 1);
    EXPECT_EQ(plat_file_fsync(w), 1);
    plat_file_close(w);

    // Opened with 1, where the read-only case in ResultCodes passes 0: this handle must also be
    // able to change the file's size further down.
    PlatFile* r = plat_fs_open(d.str("f").c_str(), 1, &err);
    ASSERT_NE(r, nullptr);
    char buf[32] = {};
    EXPECT_EQ(plat_file_pread(r, buf, sizeof buf, 0), 11);
    EXPECT_STREQ(buf, "hello World");
    EXPECT_EQ(plat_file_pread(r, buf, 4, 11), 0);    // at the end
    EXPECT_EQ(plat_file_pread(r, buf, 4, 1000), 0);  // beyond it
    EXPECT_EQ(plat_file_set_size(r, 5), PLAT_FS_OK);
    EXPECT_EQ(plat_file_pread(r, buf, sizeof buf, 0), 5);

    // Memory the kernel cannot write into: a failure code, not a crash.
    static const char read_only[8192] = {1};
    // The two calls report a bad buffer differently: pread gives -2 and pwrite -1. Address 16 lies
    // in the lowest page of memory, which is normally not mapped, so the write has nothing it can
    // read from.
    EXPECT_EQ(plat_file_pread(r, (void*)read_only, 4, 0), -2);
    EXPECT_EQ(plat_file_pwrite(r, (const void*)16, 4, 0), -1);

    PlatFileId a, b;
    PlatFile* again = plat_file_open(d.str("f").c_str());
    ASSERT_NE(again, nullptr);
    // Two handles opened separately on one file must agree on volume and file_id, which is what
    // lets a caller recognise the same file again. The size is 5 because of the truncation above.
    ASSERT_EQ(plat_file_id(r, &a), 1);
    ASSERT_EQ(plat_file_id(again, &b), 1);
    EXPECT_EQ(a.volume, b.volume);
    EXPECT_EQ(a.file_id, b.file_id);
    EXPECT_EQ(a.size, 5u);
    // Times since 1601: after 2020-01-01 (132,223,104,000,000,000).
    EXPECT_GT(a.write_time, 132223104000000000ull);
    // The unit is 100 ns: 1601 to 2020 is 153,036 days, or 13,222,310,400 seconds, times
    // 10,000,000. A time counted from 1970 or in another unit would fall far below the bound.
    EXPECT_GT(a.create_time, 132223104000000000ull);
    plat_file_close(again);
    plat_file_close(r);
    plat_file_close(nullptr);
    EXPECT_EQ(plat_file_open(d.str().c_str()), nullptr);  // a folder is no file
}

// Two logs are open at once, and what is written to one must not need the other to be closed.
// Opening makes the file but not its folders, so a missing parent gives null.
TEST(FsFiles, AppendedWritesLandWholeAtTheEnd) {
    TempDir d;
    PlatAppend* a = plat_append_open(d.str("log").c_str());
    ASSERT_NE(a, nullptr);
    PlatAppend* b = plat_append_open(d.str("log2").c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(plat_append_write(a, "one\n", 4), 1);
    EXPECT_EQ(plat_append_write(a, "two\n", 4), 1);
    plat_append_close(a);
    plat_append_close(b);
    EXPECT_EQ(read_text(d.path / "log"), "one\ntwo\n");
    // Opening again starts a new file.
    a = plat_append_open(d.str("log").c_str());
    plat_append_write(a, "three\n", 6);
    plat_append_close(a);
    EXPECT_EQ(read_text(d.path / "log"), "three\n");
    EXPECT_EQ(plat_append_open(d.str("no/such/dir/log").c_str()), nullptr);
}

TEST(FsFiles, BusyReasonNamesTheProgramsHoldingFiles) {
    TempDir d;
    fs::create_directory(d.path / "save");
    // Starts as junk so that the first call has to write an empty string itself; a call that left
    // the buffer alone when nobody holds a file would fail.
    char out[256] = "junk";
    plat_fs_busy_reason(d.str("save").c_str(), out, sizeof out);
    EXPECT_STREQ(out, "");
    write_text(d.path / "save" / "data", "x");
    PlatFile* f = plat_file_open(d.str("save/data").c_str());
    ASSERT_NE(f, nullptr);
    // Wine's Restart Manager names no program.
    if (plat_is_wine()) {
        // GTEST_SKIP returns from the test at once, so the file has to be closed here; the close
        // at the end is not reached.
        plat_file_close(f);
        GTEST_SKIP() << "no Restart Manager under Wine";
    }
    plat_fs_busy_reason(d.str("save").c_str(), out, sizeof out);
    EXPECT_NE(strstr(out, (" " + std::to_string(plat_process_id())).c_str()), nullptr) << out;
    // Cut to the room given.
    char small[4];
    plat_fs_busy_reason(d.str("save").c_str(), small, sizeof small);
    // Four bytes of room hold three characters and the terminator. The length is exactly 3 because
    // the full text, which contains a space and the process number, is longer than that.
    EXPECT_EQ(strlen(small), 3u);
    plat_file_close(f);
}

}  // namespace
