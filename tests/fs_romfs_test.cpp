// The RomFS mount through the nn::fs overrides: rows, path rules, reads at the end of a file,
// reads past 32-bit offsets of a sparse file and one read above 1 GiB, one mount only, a joined
// host path too long for its buffer refused rather than cut, a folder and files given as symbolic
// links, and a read into memory that cannot be written. Each case runs in a forked child (the
// start-up check runs once per process); the child prints mismatches as "FAIL".
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "services/fs_ov.h"
#include "core/hostfn.h"
#include "override_util.h"
#include "services/romfs.h"
#include "save_util.h"

namespace fs_romfs_test {

namespace {

const char* const MOUNT_ROM = "_ZN2nn2fs8MountRomEPKcPvm";
const char* const MOUNT_ROM_NAME = "_ZN2nn2fs8MountRomEPKc";
const char* const QUERY = "_ZN2nn2fs22QueryMountRomCacheSizeEPm";
const char* const INIT = "_ZN2nn2fs24InitializeForApplicationEv";
const char* const LOG0 = "_ZN2nn2fs6detail18IsEnabledAccessLogEv";
const char* const LOG1 = "_ZN2nn2fs6detail18IsEnabledAccessLogEj";
const char* const OPEN = "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci";
const char* const SIZE = "_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE";
const char* const CLOSE = "_ZN2nn2fs9CloseFileENS0_10FileHandleE";
const char* const ENTRY = "_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc";
const char* const READ_N = "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm";
const char* const MOUNT_TEMP = "_ZN2nn2fs21MountTemporaryStorageEPKc";
const char* const UNMOUNT = "_ZN2nn2fs7UnmountEPKc";

uint64_t p(const void* q) { return (uint64_t)(uintptr_t)q; }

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

#undef CHECK_EQ  // another file of the batch has its own
#define CHECK_EQ(want, got, what)                                                                     \
    do {                                                                                              \
        const unsigned long long w_ = (unsigned long long)(want), g_ = (unsigned long long)(got);     \
        if (w_ != g_) fprintf(stderr, "FAIL %s: want %#llx got %#llx\n", std::string(what).c_str(), w_, g_); \
    } while (0)

// A child with the RomFS folder rom.
SaveChild in_child(const fs::path& rom, const std::function<void()>& body) {
    plat_setenv("KEZ_ROMFS", rom.c_str());
    const SaveChild r = save_in_child(save_profile(rom.filename().string() + "-profile"), body);
    unsetenv("KEZ_ROMFS");
    return r;
}

void expect_clean(const SaveChild& r) {
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
}

fs::path small_rom(const std::string& name) {
    const fs::path d = own_temp_dir("save") / name;
    fs::remove_all(d);
    save_write(d / "top", "0123456789");
    save_write(d / "empty", "");
    save_write(d / "a/b", "nested");
    save_write(d / ".nrr/nrr.nrr", "NRR0");
    return d;
}

TEST(FsRomfs, RowsDemangleToTheirSignatures) {
    expect_override_row(MOUNT_ROM, "nn::fs::MountRom(char const*, void*, unsigned long)");
    expect_override_row(MOUNT_ROM_NAME, "nn::fs::MountRom(char const*)");
    expect_override_row(QUERY, "nn::fs::QueryMountRomCacheSize(unsigned long*)");
    expect_override_row(INIT, "nn::fs::InitializeForApplication()");
    expect_override_row(LOG0, "nn::fs::detail::IsEnabledAccessLog()");
    expect_override_row(LOG1, "nn::fs::detail::IsEnabledAccessLog(unsigned int)");
}

TEST(FsRomfs, PathsAndReads) {
    const fs::path rom = small_rom("rom-paths");
    const SaveChild r = in_child(rom, [] {
        CHECK_EQ(0, call(MOUNT_ROM_NAME, p("rom")), "MountRom(name)");
        CHECK_EQ(0, call(MOUNT_ROM, p("rom"), 0, 0), "MountRom again");
        CHECK_EQ(ROMFS_BAD, call(MOUNT_ROM, p(""), 0, 0), "empty name");
        CHECK_EQ(ROMFS_BAD, call(MOUNT_ROM, p("abcdefghijklmnopqrstuvwxyz012345"), 0, 0), "32 characters");
        uint64_t q = 9;
        CHECK_EQ(0, call(QUERY, p(&q)), "query");
        CHECK_EQ(0, q, "cache size");
        CHECK_EQ(ROMFS_BAD, call(QUERY, 0), "query to null");
        CHECK_EQ(0, call(LOG0), "access log");
        CHECK_EQ(FS_EXISTS, call(MOUNT_TEMP, p("rom")), "a mount named like the RomFS");
        struct Case {
            const char* path;
            uint32_t open;       // mode 1
            int entry;           // type, or -1 for 0x202
            const char* content;
        };
        const Case cases[] = {
            {"rom:/top", 0, FS_ENTRY_FILE, "0123456789"},
            {"rom://a/b", 0, FS_ENTRY_FILE, "nested"},
            {"rom:/a/b", 0, FS_ENTRY_FILE, "nested"},
            {"rom:/empty", 0, FS_ENTRY_FILE, ""},
            {"rom:/.nrr/nrr.nrr", 0, FS_ENTRY_FILE, "NRR0"},
            {"rom:/a", FS_NOT_FOUND, FS_ENTRY_DIRECTORY, nullptr},
            {"rom:/a/", FS_NOT_FOUND, FS_ENTRY_DIRECTORY, nullptr},
            {"rom:/", FS_NOT_FOUND, FS_ENTRY_DIRECTORY, nullptr},
            {"rom:", FS_NOT_FOUND, FS_ENTRY_DIRECTORY, nullptr},
            {"rom:/x/../top", FS_NOT_FOUND, FS_ENTRY_DIRECTORY, nullptr},
            {"rom:/a//b", FS_NOT_FOUND, FS_ENTRY_DIRECTORY, nullptr},
            {"rom:/./top", FS_NOT_FOUND, FS_ENTRY_DIRECTORY, nullptr},
            {"rom:/a\\b", FS_NOT_FOUND, FS_ENTRY_DIRECTORY, nullptr},
            {"rom:/missing", FS_NOT_FOUND, -1, nullptr},
            {"romx:/top", FS_NOT_FOUND, -1, nullptr},
        };
        for (const Case& k : cases) {
            uint64_t h = 0;
            CHECK_EQ(k.open, call(OPEN, p(&h), p(k.path), 1), std::string("open ") + k.path);
            int8_t type = -1;
            CHECK_EQ(k.entry < 0 ? FS_NOT_FOUND : 0, call(ENTRY, p(&type), p(k.path)), std::string("entry ") + k.path);
            CHECK_EQ(k.entry, type, std::string("type ") + k.path);
            if (!k.content || k.open) continue;
            CHECK_EQ(1, h >> 32, "handle tag");
            char buf[16] = {};
            uint64_t n = 99;
            int64_t size = -1;
            CHECK_EQ(0, call(SIZE, p(&size), h), "size");
            CHECK_EQ(strlen(k.content), size, std::string("size ") + k.path);
            CHECK_EQ(0, call(READ_N, p(&n), h, 0, p(buf), sizeof buf), "read");
            if (std::string(buf, n) != k.content) fprintf(stderr, "FAIL %s reads [%s]\n", k.path, buf);
            CHECK_EQ(0, call(READ_N, p(&n), h, (uint64_t)size, p(buf), 4), "read at the end");
            CHECK_EQ(0, n, "nothing at the end");
            CHECK_EQ(ROMFS_BAD, call(READ_N, p(&n), h, (uint64_t)size + 1, p(buf), 4), "read past the end");
            CHECK_EQ(ROMFS_BAD, call(READ_N, p(&n), h, (uint64_t)-1, p(buf), 4), "negative offset");
            call(CLOSE, h);
            CHECK_EQ(ROMFS_BAD, call(SIZE, p(&size), h), "size after close");
            call(CLOSE, h);  // ignored
        }
        uint64_t h = 0;
        CHECK_EQ(FS_READ_ONLY, call(OPEN, p(&h), p("rom:/top"), 3), "mode 3");
        CHECK_EQ(FS_READ_ONLY, call(OPEN, p(&h), p("rom:/top"), 2), "mode 2");
        call(UNMOUNT, p("rom"));  // accepted, changes nothing
        CHECK_EQ(0, call(OPEN, p(&h), p("rom:/top"), 1), "open after Unmount");
    });
    expect_clean(r);
    EXPECT_NE(r.log.find("romfs: mounted as rom:"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("romfs: " + rom.string() + ", 3 files, 0.0 GiB"), std::string::npos) << r.log;
}

// The sample game's RomFS as the build writes it.
TEST(FsRomfs, SampleGameRomfs) {
    const SaveChild r = in_child(bin_dir() / "sample-game" / "romfs", [] {
        CHECK_EQ(0, call(INIT), "start-up");
        CHECK_EQ(0, call(MOUNT_ROM_NAME, p("rom")), "MountRom(name)");
        const struct {
            const char* path;
            const char* content;  // null: a folder
        } cases[] = {
            {"rom:/title.txt", "kez sample game\n"},
            {"rom:/empty.bin", ""},
            {"rom:/data/levels/level1.txt", "level 1: the first room\n"},
            {"rom:/data", nullptr},
            {"rom:/data/levels", nullptr},
        };
        for (const auto& k : cases) {
            int8_t type = -1;
            CHECK_EQ(0, call(ENTRY, p(&type), p(k.path)), std::string("entry ") + k.path);
            CHECK_EQ(k.content ? FS_ENTRY_FILE : FS_ENTRY_DIRECTORY, type, std::string("type ") + k.path);
            if (!k.content) continue;
            uint64_t h = 0, n = 0;
            char buf[64] = {};
            CHECK_EQ(0, call(OPEN, p(&h), p(k.path), 1), std::string("open ") + k.path);
            CHECK_EQ(0, call(READ_N, p(&n), h, 0, p(buf), sizeof buf), std::string("read ") + k.path);
            if (std::string(buf, n) != k.content) fprintf(stderr, "FAIL %s reads [%s]\n", k.path, buf);
            call(CLOSE, h);
        }
    });
    expect_clean(r);
    EXPECT_NE(r.log.find(", 3 files, 0.0 GiB"), std::string::npos) << r.log;
}

TEST(FsRomfs, OneMountOnly) {
    const fs::path rom = small_rom("rom-two");
    const SaveChild r = in_child(rom, [] {
        call(MOUNT_ROM, p("rom"), 0, 0);
        call(MOUNT_ROM, p("data"), 0, 0);
    });
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.log.find("romfs: MountRom(\"data\") after MountRom(\"rom\"): one RomFS mount is supported"),
              std::string::npos)
        << r.log;
}

TEST(FsRomfs, StartUpNeedsAFolderWithFiles) {
    const fs::path empty = own_temp_dir("save") / "rom-empty";
    fs::remove_all(empty);
    fs::create_directories(empty / "only-a-folder");
    const struct {
        fs::path rom;
        std::string message;
    } cases[] = {
        {empty, "romfs: " + empty.string() + " holds no files"},
        {empty / "missing", "romfs: " + (empty / "missing").string() + " is not a directory (extract the game first)"},
    };
    for (const auto& k : cases) {
        const SaveChild r = in_child(k.rom, [] { call(INIT); });
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.log.find(k.message), std::string::npos) << r.log;
    }
}

// Offsets past 32 bits of a sparse file, and one read of more than 1 GiB (two chunks).
TEST(FsRomfs, LargeSparseFile) {
#if defined(__SANITIZE_THREAD__)
    // The build without ThreadSanitizer runs it: one thread can race with nothing, and the
    // shadow of a 1 GiB read costs minutes.
    GTEST_SKIP() << "one thread reading 1 GiB: run without ThreadSanitizer";
#endif
    // On a tmpfs where there is one: a read of its holes copies the zero page, where a disk's
    // file system first clears a page-cache page for every 4 KiB (a third of the test's time).
    std::error_code ec;
    const bool shm = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0;
    const fs::path base = shm ? fs::path("/dev/shm") / ("kez-rom-big-" + std::to_string(getpid())) : own_temp_dir("save");
    const fs::path rom = base / "rom-big";
    fs::remove_all(rom);
    save_write(rom / "big", "");
    const uint64_t size = (5ull << 30) + 123;
    const uint64_t marks[] = {(4ull << 30) + 7, (1ull << 32) - 2, (1ull << 30) + 4096 + 5, size - 3};
    {
        std::fstream f(rom / "big", std::ios::in | std::ios::out | std::ios::binary);
        for (uint64_t m : marks) {
            f.seekp((std::streamoff)m);
            f.write("XYZ", 3);
        }
    }
    fs::resize_file(rom / "big", size);
    const SaveChild r = in_child(rom, [&] {
        call(MOUNT_ROM, p("rom"), 0, 0);
        uint64_t h = 0, n = 0;
        int64_t got_size = 0;
        CHECK_EQ(0, call(OPEN, p(&h), p("rom:/big"), 1), "open");
        CHECK_EQ(0, call(SIZE, p(&got_size), h), "size");
        CHECK_EQ(size, got_size, "size value");
        for (uint64_t m : marks) {
            char buf[8] = {};
            CHECK_EQ(0, call(READ_N, p(&n), h, m, p(buf), 8), "read at mark");
            CHECK_EQ(m + 8 > size ? size - m : 8, n, "count at mark");
            if (memcmp(buf, "XYZ", 3) != 0) fprintf(stderr, "FAIL mark %#llx reads [%.3s]\n", (unsigned long long)m, buf);
        }
        const uint64_t big = (1ull << 30) + 8192;
        char* buf = (char*)mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        madvise(buf, big, MADV_HUGEPAGE);  // 512 page faults for the read, not 262,144 (half its time)
        CHECK_EQ(0, call(READ_N, p(&n), h, 4096, p(buf), big), "read above 1 GiB");
        CHECK_EQ(big, n, "count above 1 GiB");
        if (memcmp(buf + (1ull << 30) + 5, "XYZ", 3) != 0) fprintf(stderr, "FAIL second chunk\n");
        munmap(buf, big);
        call(CLOSE, h);
    });
    expect_clean(r);
    fs::remove_all(shm ? base : rom);
}

// Mend: a path whose join with the root does not fit is refused, never cut to a shorter one.
TEST(FsRomfs, PathTooLongToJoinIsRefused) {
    fs::path rom = own_temp_dir("save") / "rom-long";
    fs::remove_all(rom.parent_path() / "rom-long");
    const fs::path base = rom;
    while (rom.string().size() < 1900) rom /= std::string(200, 'd');  // settings hold up to 2047 bytes
    // root/name fills the join buffer exactly: folders of 200 bytes, then the rest as the file.
    const size_t want = 3071 - rom.string().size() - 1;
    std::string name;
    while (want - name.size() > 201) name += std::string(200, 'q') + "/";
    name += std::string(want - name.size(), 'p');
    save_write(rom / name, "cut");
    save_write(rom / "t", "top");  // the start-up check wants a file at the top
    const SaveChild r = in_child(rom, [&] {
        call(MOUNT_ROM, p("rom"), 0, 0);
        uint64_t h = 0;
        const std::string fits = "rom:/" + name.substr(0, name.size() - 1);
        const std::string longer = "rom:/" + name + "zzz";
        CHECK_EQ(FS_NOT_FOUND, call(OPEN, p(&h), p(fits.c_str()), 1), "shorter name is missing");
        CHECK_EQ(FS_NOT_FOUND, call(OPEN, p(&h), p(longer.c_str()), 1), "too long to join");
        int8_t type = -1;
        CHECK_EQ(FS_NOT_FOUND, call(ENTRY, p(&type), p(longer.c_str())), "entry too long to join");
    });
    expect_clean(r);
    fs::remove_all(base);
}

// Mend: the RomFS folder, or a file or folder in it, given as a symbolic link (an extraction kept
// on another disk) was refused; links are followed, while ".." stays refused.
TEST(FsRomfs, LinksToTheFolderAndInsideItAreFollowed) {
    const fs::path real = small_rom("rom-real");
    const fs::path elsewhere = own_temp_dir("save") / "rom-elsewhere";
    fs::remove_all(elsewhere);
    save_write(elsewhere / "movie.bin", "frames");
    save_write(elsewhere / "stage/map", "map");
    fs::create_symlink(elsewhere / "movie.bin", real / "movie.bin");
    fs::create_symlink(elsewhere / "stage", real / "stage");
    fs::create_symlink(elsewhere / "missing", real / "dangling");
    const fs::path rom = own_temp_dir("save") / "rom-link";
    fs::remove_all(rom);
    fs::create_directory_symlink(real, rom);
    const SaveChild r = in_child(rom, [] {
        CHECK_EQ(0, call(MOUNT_ROM, p("rom"), 0, 0), "MountRom");
        const struct {
            const char* path;
            int entry;            // type, or -1 for 0x202
            const char* content;  // what it reads, null when it does not open
        } cases[] = {
            {"rom:/top", FS_ENTRY_FILE, "0123456789"},
            {"rom:/movie.bin", FS_ENTRY_FILE, "frames"},
            {"rom:/stage", FS_ENTRY_DIRECTORY, nullptr},
            {"rom:/stage/map", FS_ENTRY_FILE, "map"},
            {"rom:/dangling", -1, nullptr},
            {"rom:/stage/../top", FS_ENTRY_DIRECTORY, nullptr},
        };
        for (const auto& k : cases) {
            int8_t type = -1;
            CHECK_EQ(k.entry < 0 ? FS_NOT_FOUND : 0, call(ENTRY, p(&type), p(k.path)), std::string("entry ") + k.path);
            CHECK_EQ(k.entry, type, std::string("type ") + k.path);
            uint64_t h = 0, n = 0;
            char buf[16] = {};
            CHECK_EQ(k.content ? 0 : FS_NOT_FOUND, call(OPEN, p(&h), p(k.path), 1), std::string("open ") + k.path);
            if (!k.content) continue;
            CHECK_EQ(0, call(READ_N, p(&n), h, 0, p(buf), sizeof buf), std::string("read ") + k.path);
            if (std::string(buf, n) != k.content) fprintf(stderr, "FAIL %s reads [%s]\n", k.path, buf);
            call(CLOSE, h);
        }
    });
    expect_clean(r);
    // top, empty and the linked movie at the top, and the .nrr file.
    EXPECT_NE(r.log.find("romfs: " + rom.string() + ", 4 files, 0.0 GiB"), std::string::npos) << r.log;
    fs::remove_all(elsewhere);
}

// Mend: a read into memory the game cannot write was reported as an I/O error.
TEST(FsRomfs, AReadIntoMemoryThatCannotBeWrittenSaysSo) {
    const fs::path rom = small_rom("rom-readonly");
    const SaveChild r = in_child(rom, [] {
        call(MOUNT_ROM, p("rom"), 0, 0);
        uint64_t h = 0, n = 0;
        CHECK_EQ(0, call(OPEN, p(&h), p("rom:/top"), 1), "open");
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        call(READ_N, p(&n), h, 0, p(page), 4);
        fprintf(stderr, "FAIL the read returned\n");
    });
    EXPECT_EQ(r.code, 70) << r.log;
    EXPECT_NE(r.log.find("FATAL: romfs: read of 4 bytes at 0 failed (the guest buffer is read-only)\n"), std::string::npos)
        << r.log;
}

}  // namespace
}  // namespace fs_romfs_test
