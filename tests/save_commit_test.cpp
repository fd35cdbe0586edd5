// The save storage's Commit: unchanged files linked, what a commit writes and logs, backups and
// their names, injected busy and failing renames, links and creates, the ready-number limit, a
// Commit that fails after the game was told 0 (kept pending until it is written), a writer racing
// commits, an unmount racing a Commit, and the exits that wait for a Commit.
#include <thread>

#include "boot.h"
#include "nvn/gfx.h"
#include "base/log.h"
#include "save_util.h"

namespace {

// Relative to the profile folder: callers join it to the profile's path, as in p / S("a").
std::string S(const std::string& rel) { return "save/" + std::string(SAVE_UID_DIR) + "/" + rel; }

// Mounts nest. A second call in the same child raises the count and keeps the working copy already
// made, so a test that mounts twice has to unmount twice before the copy goes.
void save_mount_now() {
    storage_init();
    save_tx_lock();
    save_mount_add();
    save_tx_unlock();
}

void save_unmount_now() {
    // Waits for a running commit first and then takes the transaction lock, which is why it stands
    // here in place of save_tx_lock(); save_tx_unlock() releases it all the same.
    save_unmount_lock();
    save_mount_drop();
    save_tx_unlock();
}

// A Commit and its end (the exits' flush would also write a Commit that failed again).
void commit_now() {
    // This only asks for the commit, which runs on a thread of its own. Without the wait, a test
    // would read the folders and the log while files are still being written.
    save_commit();
    save_wait_commit();
}

// The committed save's folder. A commit replaces it whole by two renames, this folder to
// save-tx/old and the finished copy to this place, so the game's writes never go here directly.
fs::path save_of(const fs::path& p) { return p / "save" / SAVE_UID_DIR; }

// A save of six files, one in a subfolder.
fs::path six_files(const std::string& name) {
    // The tests that loop over cases pass the same name each time, so they rely on save_profile()
    // giving a profile without the save of the case before.
    const fs::path p = save_profile(name);
    // Each file holds its own relative path after "v1 ", so that a check also notices a file that
    // ended up under another file's name.
    for (const char* f : {"a", "b", "c", "d", "e", "sub/f"}) save_write(p / S(f), std::string("v1 ") + f);
    return p;
}

// Two Commits with no write before either: the message comes once for both, and the working copy
// is made once, by the mount.
TEST(SaveCommit, NothingChangedIsLoggedOnceAndStartsNoThread) {
    const fs::path p = six_files("nothing");
    const SaveChild r = save_in_child(p, [] {
        save_mount_now();
        commit_now();
        commit_now();
        fprintf(stderr, "ready=%s\n", fs_save_paths()->ready_root);
    });
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(save_count(r.log, "fs commit save: nothing changed (logged once)\n"), 1) << r.log;
    // A commit that goes through the files logs their count first, even when none differs. No such
    // line means that both Commits stopped before that.
    EXPECT_EQ(save_count(r.log, "fs commit save: 6"), 0) << r.log;
    EXPECT_EQ(save_count(r.log, "host save working copy: 6 files, 0.0 MiB\n"), 1) << r.log;
}

TEST(SaveCommit, OneChangedFileIsTheOnlyOneWritten) {
    const fs::path p = six_files("one");
    const SaveChild r = save_in_child(p, [] {
        save_mount_now();
        save_game_write("c", "v2 c");
        commit_now();
    });
    ASSERT_EQ(r.code, 0) << r.log;
    // The text stops before the duration, which differs from run to run. The four bytes of "v2 c"
    // are shown as 0.0 MiB.
    EXPECT_NE(r.log.find("fs commit save: 6 files, 1 changed (0.0 MiB written), 5 unchanged linked, in "), std::string::npos)
        << r.log;
    const auto save = save_tree(save_of(p));
    EXPECT_EQ(save.at("c"), "v2 c");
    EXPECT_EQ(save.at("sub/f"), "v1 sub/f");
    const auto backups = save_names(p / "save-backup");
    ASSERT_EQ(backups.size(), 1u);
    // The backup is the folder that was the committed save until this commit, so it holds the old
    // "c" beside the five files that did not change.
    const fs::path old = p / "save-backup" / backups[0];
    EXPECT_EQ(slurp(old / "c"), "v1 c");
    for (const char* f : {"a", "b", "d", "e", "sub/f"}) {
        // Only the inode tells a hard link from a copy, because the bytes are equal either way.
        EXPECT_EQ(save_inode(save_of(p) / f), save_inode(old / f)) << f;  // linked
        // The working copy is a real copy: the game writes it in place.
        EXPECT_NE(save_inode(save_of(p) / f), save_inode(p / "save-tx/work" / f)) << f;
    }
    // The changed file needs an inode of its own: written through a shared one, the new bytes
    // would show up in the backup too.
    EXPECT_NE(save_inode(save_of(p) / "c"), save_inode(old / "c"));
    // A completed commit leaves none of its steps' folders (new, ready-…, old) behind; the working
    // copy stays because the save is still mounted.
    EXPECT_EQ(save_names(p / "save-tx"), std::vector<std::string>{"work"});
}

// Sets the mark without a write. The commit then has to compare the files, finds them equal,
// clears the mark and replaces nothing, so no backup appears either.
TEST(SaveCommit, TouchedWithoutChangeCommitsNothing) {
    const fs::path p = six_files("touched");
    const SaveChild r = save_in_child(p, [] {
        save_mount_now();
        save_touched();
        commit_now();
        fprintf(stderr, "dirty=%d\n", fs_save_dirty());
    });
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_NE(r.log.find("fs commit save: 6 files, none changed, in "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("dirty=0\n"), std::string::npos);
    EXPECT_TRUE(save_names(p / "save-backup").empty());
}

TEST(SaveCommit, UnmountWithoutCommitDiscardsTheWorkingCopy) {
    const fs::path p = six_files("discard");
    const SaveChild r = save_in_child(p, [] {
        save_mount_now();
        save_mount_now();
        save_game_write("a", "lost");
        // Takes the count from 2 to 1, so the working copy and the write in it must survive this
        // call. Only the second unmount discards them.
        save_unmount_now();
        fprintf(stderr, "mounts=%d\n", save_mount_count());
        save_unmount_now();
    });
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(save_count(r.log, "host save working copy:"), 1);
    EXPECT_NE(r.log.find("mounts=1\n"), std::string::npos);
    EXPECT_EQ(save_count(r.log, "fs: save unmounted without Commit; changes discarded\n"), 1) << r.log;
    EXPECT_FALSE(fs::exists(p / "save-tx/work"));
    EXPECT_EQ(slurp(save_of(p) / "a"), "v1 a");
}

// Each commit turns the save before it into a backup: v1, g2, g3, g4 and g5 in turn. With three
// kept, v1 and g2 are deleted and g3 to g5 remain.
TEST(SaveCommit, FiveReplacementsKeepTheNewestThreeBackups) {
    const fs::path p = six_files("five");
    const SaveChild r = save_in_child(p, [] {
        save_mount_now();
        for (int g = 2; g <= 6; g++) {
            save_game_write("a", "g" + std::to_string(g));
            commit_now();
        }
    });
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(slurp(save_of(p) / "a"), "g6");
    const auto backups = save_names(p / "save-backup");
    ASSERT_EQ(backups.size(), 3u);
    // Backup names start with their time, so in name order the oldest comes first.
    EXPECT_EQ(slurp(p / "save-backup" / backups[0] / "a"), "g3");
    EXPECT_EQ(slurp(p / "save-backup" / backups[1] / "a"), "g4");
    EXPECT_EQ(slurp(p / "save-backup" / backups[2] / "a"), "g5");
}

// Never advances, so that each replacement in a child wants the same name. The name keeps the
// milliseconds (123) and drops the digits below them.
uint64_t fixed_clock() { return 1765713600123456789ull; }  // 2025-12-14 12:00:00.123 UTC

TEST(SaveCommit, ReplacementsInOneMillisecondGetACounter) {
    const fs::path p = six_files("samems");
    // Looks like a backup with counter 007 but for its last letter. Taken for one, it could shift
    // the next counter or be deleted as surplus; the check below expects 001 and 002 to be used
    // and this file to be left alone.
    save_write(p / "save-backup/20251214-120000-123-007x", "not a name that counts");  // a file
    const SaveChild r = save_in_child(p, [] {
        fs_save_clock_ns = fixed_clock;
        save_mount_now();
        for (int g = 2; g <= 4; g++) {
            save_game_write("a", "g" + std::to_string(g));
            commit_now();
        }
    });
    ASSERT_EQ(r.code, 0) << r.log;
    // The first replacement takes the plain name and the next two append 001 and 002, which keeps
    // name order equal to age order within one millisecond.
    EXPECT_EQ(save_names(p / "save-backup"),
              (std::vector<std::string>{"20251214-120000-123", "20251214-120000-123-001", "20251214-120000-123-002",
                                        "20251214-120000-123-007x"}));
}

// ---- injected failures ----

struct Inject {
    // The PLAT_FSOP_ operation to fail; others pass.
    int op;
    std::string to;  // in the path (the target of a rename) it applies to
    // What the operation answers instead of being done: a PLAT_FS_ code or a negative number whose
    // meaning the log spells out, as -28 gives "No space left on device".
    int result;
    // Counts down on matching calls only; at 0 the operation works again. This separates a short
    // hold, which the commit's retries outlast (3), from one that they do not (40).
    int times;
};

// Asked before each file operation; PLAT_FS_OK lets the real one go ahead. A rename is matched by
// its target, because ready-0000000001 is the target of one step and the source of a later one.
// path2 is read for renames only.
int inject_fn(int op, const char* path, const char* path2, void* ctx) {
    Inject* in = (Inject*)ctx;
    const std::string target = op == PLAT_FSOP_RENAME ? path2 : path;
    if (op != in->op || in->times <= 0 || target.find(in->to) == std::string::npos) return PLAT_FS_OK;
    in->times--;
    return in->result;
}

struct InjectCase {
    const char* name;
    Inject inject;
    // Pieces of one line may be listed separately, to step over a path or a duration between them.
    std::vector<const char*> log;  // lines (or their starts) in order
    const char* save_a;            // the committed file afterwards
    // 1 while the Commit is still owed to the disk. 0 once it is in a ready folder, even if that
    // folder still waits to become the committed save.
    int dirty;                     // the mark afterwards
    std::vector<std::string> tx;   // save-tx afterwards
};

// A commit stages its copy in save-tx/new, renames that to ready-N (the commit point), moves the
// committed save to save-tx/old and moves ready-N into its place. A failure up to the commit point
// keeps the old save and the mark, and no staging folder stays. A failure after it clears the mark
// and leaves ready-0000000001 for the next Commit or start.
TEST(SaveCommit, InjectedFailures) {
    const std::string U = SAVE_UID_DIR;
    // A failing link is no failure of the commit: the five unchanged files are copied instead, and
    // the log then counts all six as changed although only "a" differs.
    const std::vector<InjectCase> cases = {
        {"commit point busy 3 times",
         {PLAT_FSOP_RENAME, "/ready-0000000001", PLAT_FS_BUSY, 3},
         {"fs commit save: 6 files, 1 changed"},
         "v2", 0, {"work"}},
        {"commit point busy for good",
         {PLAT_FSOP_RENAME, "/ready-0000000001", PLAT_FS_BUSY, 40},
         {"fs: save commit: cannot finish the staging copy (Device or resource busy); the newest save is unchanged; "
          "the Commit stays pending and is written again at the next Commit and at exit\n"},
         "v1 a", 1, {"work"}},
        {"commit point fails",
         {PLAT_FSOP_RENAME, "/ready-0000000001", PLAT_FS_ERROR, 1},
         {"fs: save commit: cannot finish the staging copy (Input/output error); the newest save is unchanged"},
         "v1 a", 1, {"work"}},
        {"links fail: unchanged files are copied",
         {PLAT_FSOP_LINK, "/save-tx/new/", PLAT_FS_ERROR, 100},
         {"fs commit save: 6 files, 6 changed"},
         "v2", 0, {"work"}},
        {"a create fails",
         {PLAT_FSOP_CREATE, "/save-tx/new/a", PLAT_FS_BUSY, 1},
         {"fs: save commit: copying the working copy failed (Device or resource busy: ", "/save-tx/new/a); the newest "
          "save is unchanged; the Commit stays pending"},
         "v1 a", 1, {"work"}},
        {"the committed save is held",
         {PLAT_FSOP_RENAME, "/save-tx/old", PLAT_FS_BUSY, 4},
         {"fs: save commit: the committed save cannot be replaced (a file in it is in use); the commit waits in ",
          "/save-tx/ready-0000000001 and the next Commit or start retries",
          "fs commit save: 6 files, 1 changed (0.0 MiB written), 5 unchanged linked, in ", "; waits in save-tx\n"},
         "v1 a", 0, {"ready-0000000001", "work"}},
        {"no permission to replace the committed save",
         {PLAT_FSOP_RENAME, "/save-tx/old", -13, 4},
         {"fs: save commit: the committed save cannot be replaced (no permission to rename it); the commit waits in "},
         "v1 a", 0, {"ready-0000000001", "work"}},
        {"replacing the committed save not permitted",
         {PLAT_FSOP_RENAME, "/save-tx/old", -1, 4},
         {"fs: save commit: the committed save cannot be replaced (the system does not permit renaming it: an "
          "immutable or append-only attribute, or a sticky folder of another user); the commit waits in "},
         "v1 a", 0, {"ready-0000000001", "work"}},
        {"the finished commit cannot move",
         {PLAT_FSOP_RENAME, "/save/" + U, PLAT_FS_BUSY, 40},
         {"fs: save commit: cannot move the finished commit to the committed save; it waits in ", "; waits in save-tx\n"},
         "v1 a", 0, {"ready-0000000001", "work"}},
    };
    for (const InjectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = six_files("inject");
        // A copy, because inject_fn counts times down in it and the table is const.
        Inject in = c.inject;
        const SaveChild r = save_in_child(p, [&] {
            save_mount_now();
            static PlatFsSeam seam;
            seam = PlatFsSeam{inject_fn, nullptr, &in};
            // Put in after the mount, so that the working copy is made undisturbed, and taken out
            // only after commit_now() has seen the commit end.
            plat_fs_seam(&seam);
            save_game_write("a", "v2");
            commit_now();
            plat_fs_seam(nullptr);
            fprintf(stderr, "dirty=%d newest=%s\n", fs_save_dirty(), newest_save());
        });
        ASSERT_EQ(r.code, 0) << r.log;
        size_t at = 0;
        for (const char* l : c.log) {
            // The search goes on from the start of the last match, not its end, so the order is
            // checked but two pieces may overlap.
            at = r.log.find(l, at);
            ASSERT_NE(at, std::string::npos) << l << "\n" << r.log;
        }
        EXPECT_EQ(slurp(save_of(p) / "a"), c.save_a);
        EXPECT_NE(r.log.find("dirty=" + std::to_string(c.dirty)), std::string::npos) << r.log;
        EXPECT_EQ(save_names(p / "save-tx"), c.tx);
        // The next start completes what waits; the newest save is the committed one.
        const SaveChild next = save_in_child(p, [] { storage_init(); });
        ASSERT_EQ(next.code, 0) << next.log;
        // With the mark still set, the change lived only in the working copy and is gone with the
        // process. Otherwise it was committed or waited in a ready folder, which this start has
        // moved into place.
        EXPECT_EQ(slurp(save_of(p) / "a"), c.dirty ? "v1 a" : "v2");
        EXPECT_TRUE(save_names(p / "save-tx").empty());
    }
}

// Mend: a working copy that could not be made (a full disk) stopped with "cannot make the save
// working copy" and nothing after it; the stop names the cause and the file, as the commit does.
TEST(SaveCommit, AWorkingCopyThatCannotBeMadeNamesItsCause) {
    // One case fails while a file's bytes are written and the other while a file is created; both
    // have to name the very file that failed.
    const struct {
        const char* name;
        Inject inject;
        std::string cause;  // after "(", the path relative to the profile after it
    } cases[] = {
        {"no space", {PLAT_FSOP_WRITE, "/save-tx/work/a", -28, 1}, "No space left on device: save-tx/work/a"},
        {"no inodes", {PLAT_FSOP_CREATE, "/save-tx/work/b", -28, 1}, "No space left on device: save-tx/work/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = six_files("workcopy");
        Inject in = c.inject;
        const SaveChild r = save_in_child(p, [&] {
            // The start's own work is done before the failure is armed, so that the mount below is
            // what meets it.
            storage_init();
            static PlatFsSeam seam;
            seam = PlatFsSeam{inject_fn, nullptr, &in};
            plat_fs_seam(&seam);
            save_mount_now();
        });
        // There is no save to run on without a working copy, so the mount ends the process; a
        // failing Commit leaves it running.
        EXPECT_EQ(r.code, 70) << r.log;
        const std::vector<std::string> lines = lines_of(r.log);
        ASSERT_FALSE(lines.empty());
        // The cause is cut at its first ": ". For "No space left on device: save-tx/work/a" the
        // first half stays as it is and the second is joined to the profile's path. Being the last
        // line, the stop must also have nothing logged after it.
        EXPECT_EQ(lines.back(), "FATAL: fs: cannot make the save working copy (" + c.cause.substr(0, c.cause.find(": ")) +
                                    ": " + (p / c.cause.substr(c.cause.find(": ") + 2)).string() + ")")
            << r.log;
    }
}

TEST(SaveCommit, AWaitingCommitIsMountedAndSupersededByTheNext) {
    const fs::path p = six_files("waiting");
    const SaveChild r = save_in_child(p, [] {
        save_mount_now();
        // Four busy answers use up the tries to move the committed save away, so the first Commit
        // is left waiting in its ready folder.
        static Inject in{PLAT_FSOP_RENAME, "/save-tx/old", PLAT_FS_BUSY, 4};
        static PlatFsSeam seam{inject_fn, nullptr, &in};
        plat_fs_seam(&seam);
        save_game_write("a", "v2");
        commit_now();
        plat_fs_seam(nullptr);
        save_unmount_now();
        save_mount_now();  // reads the waiting commit
        fprintf(stderr, "work a=%s\n", slurp(fs::path(fs_save_paths()->work_root) / "a").c_str());
        // Changed on top of the waiting commit: the next one must carry both this and the "v2" of
        // "a", or the waiting change would be lost.
        save_game_write("b", "v3");
        commit_now();
        fprintf(stderr, "ready=[%s]\n", fs_save_paths()->ready_root);
    });
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_NE(r.log.find("work a=v2\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("ready=[]\n"), std::string::npos) << r.log;
    EXPECT_EQ(slurp(save_of(p) / "a"), "v2");
    EXPECT_EQ(slurp(save_of(p) / "b"), "v3");
    EXPECT_EQ(save_names(p / "save-tx"), std::vector<std::string>{"work"});
    const auto backups = save_names(p / "save-backup");
    // Only the v1 save was ever replaced. The commit that waited never became the committed save,
    // so it leaves no backup.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(p / "save-backup" / backups[0] / "a"), "v1 a");
}

// The planted folder carries the highest ready number in use, one below the largest 32-bit value.
// The start moves it into place, yet its number still counts, so the Commit finds no number left
// and is refused with its mark kept.
TEST(SaveCommit, ACommitAtTheReadyLimitIsRefused) {
    const fs::path p = six_files("limit");
    save_write(p / "save-tx/ready-4294967294/a", "m");
    const SaveChild r = save_in_child(p, [] {
        save_mount_now();
        save_game_write("a", "n");
        commit_now();
        fprintf(stderr, "dirty=%d seq=%u\n", fs_save_dirty(), fs_save_ready_seq());
    });
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_NE(r.log.find("fs: save commit: ready numbers used up (ready-4294967294); the newest save is unchanged; "
                         "the Commit stays pending"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("dirty=1 seq=4294967294\n"), std::string::npos) << r.log;
    // The planted folder replaced the six files as a whole instead of being merged into them, and
    // the refused Commit did not put its "n" there.
    EXPECT_EQ(save_tree(save_of(p)), (std::map<std::string, std::string>{{"a", "m"}}));
    EXPECT_EQ(save_names(p / "save-tx"), std::vector<std::string>{"work"});
}

// ---- concurrency ----

TEST(SaveCommit, AWriterRacingCommitsNeverCommitsAMixedFile) {
    const fs::path p = save_profile("writer");
    // Four writes a change make a mixed copy possible: their size adds nothing but copying.
    constexpr size_t SIZE = 64 << 10;
    save_write(p / S("big"), std::string(SIZE, 'a'));
    const SaveChild r = save_in_child(p, [] {
        save_mount_now();
        const std::string path = std::string(fs_save_paths()->work_root) + "/big";
        volatile int32_t stop = 0;
        std::thread writer([&] {
            std::string block(SIZE / 4, 0);
            for (int v = 0; !__atomic_load_n(&stop, __ATOMIC_SEQ_CST); v++) {
                // Runs through 'b' to 'u' and never gives 'a', the first content, so a committed
                // 'a' means that no change of the writer was in yet.
                std::fill(block.begin(), block.end(), (char)('b' + v % 20));
                // The bracket keeps a commit from copying the file until save_change_end(), so the
                // four writes of 16 KiB reach it together or not at all.
                save_change_begin();
                PlatFile* f = plat_fs_open(path.c_str(), 1, nullptr);
                // Four writes: a copy between them would mix two values.
                for (int q = 0; q < 4; q++) plat_file_pwrite(f, block.data(), (uint32_t)block.size(), q * block.size());
                plat_file_close(f);
                save_change_end();
            }
        });
        int mixed = 0, commits = 0;
        for (int i = 0; i < 40; i++) {
            commit_now();
            // The newest save rather than the committed folder, because a commit may also be
            // waiting in save-tx.
            const std::string got = slurp(std::string(newest_save()) + "/big");
            // One repeated byte over the full size is a whole change; a short file or a second
            // value is a mixed one.
            if (got.size() != SIZE || got.find_first_not_of(got[0]) != std::string::npos) mixed++;
            // Without this count the test would pass even if the writer never got a change in
            // before the commits.
            commits += got[0] != 'a';
        }
        __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
        writer.join();
        // With the writer gone, this commit has to hold its last change. It would not if a change
        // made during an earlier commit had lost its mark.
        commit_now();
        const bool last = slurp(std::string(newest_save()) + "/big") == slurp(path);
        fprintf(stderr, "mixed=%d committed=%d last=%d\n", mixed, commits > 0, last);
    });
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_NE(r.log.find("mixed=0 committed=1 last=1\n"), std::string::npos) << r.log;
}

TEST(SaveCommit, AnUnmountRacingACommitKeepsTheCommit) {
    const fs::path p = six_files("unmount");
    const SaveChild r = save_in_child(p, [] {
        int lost = 0;
        for (int i = 0; i < 10; i++) {
            save_mount_now();
            // A new value each round, so that the save left by the round before cannot pass for
            // this one.
            const std::string v = "r" + std::to_string(i);
            save_game_write("a", v);
            // The unmount has passed its wait for commits and waits for the transaction lock
            // when the Commit is asked for.
            save_tx_lock();
            std::thread u([] { save_unmount_now(); });
            // Gives the unmount time to reach the lock held here. save_commit() is then called
            // with that lock held, so it has to answer without waiting for the commit.
            plat_sleep_ms(20);
            const uint32_t res = save_commit();
            save_tx_unlock();
            u.join();
            // After the join, so that the unmount has done its part: had it discarded the working
            // copy, the flush would have nothing left to write.
            fs_save_flush();
            if (res != 0 || slurp(std::string(fs_save_paths()->save_root) + "/a") != v) lost++;
        }
        fprintf(stderr, "lost=%d mounts=%d\n", lost, save_mount_count());
    });
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_NE(r.log.find("lost=0 mounts=0\n"), std::string::npos) << r.log;
    EXPECT_EQ(save_count(r.log, "changes discarded"), 0) << r.log;
}

// Called through fs_save_crash with the name of the point a commit has reached. 300 ms at
// "commit.staged" keeps it unfinished while the exit runs, so an exit that did not wait would end
// the process without the commit's line.
void slow_commit(const char* point) {
    if (strcmp(point, "commit.staged") == 0) plat_sleep_ms(300);
}

// The process ends right after each exit's flush: a commit line at all shows that the exit
// waited for the slowed commit.
TEST(SaveCommit, TheExitsWaitForARunningCommit) {
    struct Exit {
        const char* name;
        void (*leave)();
        const char* line;  // a line of the exit's own
        bool before;       // the exit logs it before its flush
    };
    const Exit exits[] = {
        {"boot end event", [] { rt_boot_event("end", nullptr, nullptr); }, " SVCs, ", true},
        {"exit saves", [] {
             rt_exit_saves();
             rt_log("exit now");
             fflush(stderr);
             // Leaves without the handlers of a normal exit, so only rt_exit_saves() can have
             // waited for the commit.
             _exit(0);
         }, "exit now", false},
    };
    for (const Exit& e : exits) {
        SCOPED_TRACE(e.name);
        const fs::path p = six_files("exit");
        const SaveChild r = save_in_child(p, [&] {
            save_mount_now();
            fs_save_crash = slow_commit;
            save_game_write("a", "v2");
            // Not commit_now(): the waiting is left to the exit under test.
            save_commit();
            e.leave();
        });
        ASSERT_EQ(r.code, 0) << r.log;
        const size_t commit = r.log.find("fs commit save: 6 files, 1 changed");
        ASSERT_NE(commit, std::string::npos) << r.log;
        const size_t line = r.log.find(e.line);
        ASSERT_NE(line, std::string::npos) << r.log;
        // The boot end event logs its line and then flushes, so the commit comes after it;
        // rt_exit_saves() returns only when the commit is done, so "exit now" comes last.
        if (e.before)
            EXPECT_GT(commit, line) << r.log;
        else
            EXPECT_LT(commit, line) << r.log;
        EXPECT_EQ(slurp(save_of(p) / "a"), "v2");
    }
}

// ---- a Commit that fails after the game was told 0 ----

// Fails the operation op (a write: no space; a create: no inodes) inside the staging copy while on.
struct NoSpace {
    int op;
    // Switched by the test's thread and read by the commit's, hence the atomic access on both
    // sides.
    volatile int32_t on;
};
// Unlike Inject it has no count: it fails each matching call until it is switched off, so the
// retry at exit fails as well. Only paths in the staging copy match, which leaves the working copy
// usable.
int no_space(int op, const char* path, const char*, void* ctx) {
    NoSpace* n = (NoSpace*)ctx;
    return __atomic_load_n(&n->on, __ATOMIC_SEQ_CST) && op == n->op && strstr(path, "/save-tx/new/") ? -28 : PLAT_FS_OK;
}

TEST(SaveCommit, ACommitAnsweredZeroThatFailsStaysPendingUntilWritten) {
    enum Then { NEXT_COMMIT, EXIT_WITH_SPACE, EXIT_WITHOUT_SPACE, BOOT_END_WITHOUT_SPACE };
    struct Case {
        const char* name;
        int op;
        Then then;
        const char* save_a;  // the committed file afterwards
    };
    const Case cases[] = {
        {"no space; written at the next Commit", PLAT_FSOP_WRITE, NEXT_COMMIT, "v2"},
        {"no inodes; written at exit", PLAT_FSOP_CREATE, EXIT_WITH_SPACE, "v2"},
        {"no space at exit either", PLAT_FSOP_WRITE, EXIT_WITHOUT_SPACE, "v1 a"},
        {"no space at the boot's end either", PLAT_FSOP_WRITE, BOOT_END_WITHOUT_SPACE, "v1 a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = six_files("pending");
        const SaveChild r = save_in_child(p, [&] {
            static NoSpace ns;
            ns = NoSpace{c.op, 1};
            static PlatFsSeam seam;
            seam = PlatFsSeam{no_space, nullptr, &ns};
            save_mount_now();
            save_game_write("a", "v2");
            plat_fs_seam(&seam);
            // The answer is given before the outcome is known, so it is 0 here although the commit
            // fails.
            fprintf(stderr, "answer=%u\n", save_commit());
            save_wait_commit();
            // An unmount would discard changes that were never committed; here the game was told
            // they are saved, so the working copy has to outlast it.
            save_unmount_now();
            save_mount_now();  // the working copy with the Commit is still there
            fprintf(stderr, "work a=%s\n", slurp(fs::path(fs_save_paths()->work_root) / "a").c_str());
            // Space comes back only for the two cases that expect "v2"; in the other two the retry
            // meets the same failure.
            if (c.then == NEXT_COMMIT || c.then == EXIT_WITH_SPACE) __atomic_store_n(&ns.on, 0, __ATOMIC_SEQ_CST);
            if (c.then == NEXT_COMMIT) commit_now();  // nothing changed since, yet it is written
            save_unmount_now();
            if (c.then == BOOT_END_WITHOUT_SPACE) rt_boot_event("end", nullptr, nullptr);
            rt_exit_saves();
        });
        ASSERT_EQ(r.code, 0) << r.log;
        // The file named is "a" in each case: the five unchanged files are linked, which is
        // neither a write nor a create.
        const std::string failed = "fs: save commit: copying the working copy failed (No space left on device: " +
                                   (p / "save-tx/new/a").string() + "); the newest save is unchanged";
        const std::string pending = "; the Commit stays pending and is written again at the next Commit and at exit\n";
        // The commit runs on its own thread: its failure may be logged before the answer is.
        ASSERT_NE(r.log.find(failed + pending), std::string::npos) << r.log;
        // The lines looked for next are searched from here on, each after the one before.
        size_t at = r.log.find("answer=0\n");
        ASSERT_NE(at, std::string::npos) << r.log;
        // Said as it happened, not as an unmount without Commit.
        for (const std::string& l :
             {"fs: save unmounted after a Commit that could not be written (No space left on device: " +
                  (p / "save-tx/new/a").string() + "); its working copy stays for the next Commit and the exit\n",
              std::string("host save working copy: kept, with the last Commit that is not written yet\n"),
              std::string("work a=v2\n")}) {
            at = r.log.find(l, at);
            ASSERT_NE(at, std::string::npos) << l << "\n" << r.log;
        }
        EXPECT_EQ(r.log.find("unmounted without Commit"), std::string::npos) << r.log;
        EXPECT_EQ(slurp(save_of(p) / "a"), c.save_a);
        const std::vector<std::string> lines = lines_of(r.log);
        if (c.then == NEXT_COMMIT) {
            EXPECT_NE(r.log.find("fs commit save: 6 files, 1 changed", at), std::string::npos) << r.log;
            // The next Commit has written the change, so the exit has nothing to repeat and says
            // nothing.
            EXPECT_EQ(r.log.find("fs: exit:"), std::string::npos) << r.log;
        } else if (c.then == EXIT_WITH_SPACE) {
            at = r.log.find("fs: exit: writing the save's last Commit again\n", at);
            ASSERT_NE(at, std::string::npos) << r.log;
            EXPECT_NE(r.log.find("fs commit save: 6 files, 1 changed", at), std::string::npos) << r.log;
        } else {
            // The last lines say that what the game was told is saved is not.
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[lines.size() - 3], "[host] fs: exit: writing the save's last Commit again") << r.log;
            // Compared whole, so the promise of a later try must be absent: at exit there is no
            // next Commit to make it.
            EXPECT_EQ(lines[lines.size() - 2], "[host] " + failed) << r.log;
            EXPECT_EQ(lines.back(), "[host] fs: exit: the save's last Commit is not written (No space left on device: " +
                                        (p / "save-tx/new/a").string() +
                                        "); the save on disk is the one before it, and what the game saved stays in " +
                                        (p / "save-tx/work").string() + " until the next start deletes it")
                << r.log;
            // What the game saved is still there to be recovered by hand, until the next start
            // clears save-tx.
            EXPECT_EQ(slurp(p / "save-tx/work/a"), "v2");
        }
    }
}

// ---- tree operations ----

TEST(SaveTree, SameTreeMeansTheSameFilesOnDisk) {
    const fs::path d = own_temp_dir("save") / "trees";
    fs::remove_all(d);
    save_write(d / "a/x", "1");
    save_write(d / "a/s/y", "2");
    fs::create_directories(d / "a/empty");
    int files = 0, linked = 0;
    uint64_t bytes = 0;
    // With the source itself as the tree to link against, each file matches, so both are linked
    // and no bytes are written. The empty folder does not count as a file.
    ASSERT_EQ(copy_tree((d / "a").c_str(), (d / "linked").c_str(), (d / "a").c_str(), 1, &files, &linked, &bytes), 0);
    EXPECT_EQ(files, 2);
    EXPECT_EQ(linked, 2);
    EXPECT_EQ(bytes, 0u);
    files = linked = 0;
    ASSERT_EQ(copy_tree((d / "a").c_str(), (d / "copied").c_str(), nullptr, 0, &files, &linked, &bytes), 0);
    EXPECT_EQ(files, 2);
    EXPECT_EQ(linked, 0);
    // "1" and "2", one byte each.
    EXPECT_EQ(bytes, 2u);
    // An existing target is refused, never merged into.
    EXPECT_EQ(copy_tree((d / "a").c_str(), (d / "copied").c_str(), nullptr, 0, &files, &linked, &bytes), -1);  // exists
    fs::create_directories(d / "e1");
    fs::create_directories(d / "e2");
    EXPECT_EQ(same_tree((d / "e1").c_str(), (d / "e2").c_str()), 1);
    EXPECT_EQ(same_tree((d / "a").c_str(), (d / "linked").c_str()), 1);
    EXPECT_EQ(same_tree((d / "a").c_str(), (d / "copied").c_str()), 0);  // equal bytes, other files
    EXPECT_EQ(same_tree((d / "a").c_str(), (d / "missing").c_str()), 0);
    // A symbolic link is never copied, and makes trees unequal.
    fs::create_symlink(d / "a/x", d / "a/l");
    fs::create_symlink(d / "a/x", d / "linked/l");
    // Both trees now have a link of the same name to the same file, and still they are not the
    // same.
    EXPECT_EQ(same_tree((d / "a").c_str(), (d / "linked").c_str()), 0);
    ASSERT_EQ(copy_tree((d / "a").c_str(), (d / "c2").c_str(), nullptr, 0, &files, &linked, &bytes), 0);
    // Looks at the entry itself; exists() on the plain path would follow a link and miss a
    // dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "c2/l")));
    // Removal deletes links, never what they point at.
    fs::create_symlink(d / "a", d / "c2/dirlink");
    EXPECT_EQ(remove_tree((d / "c2").c_str()), 0);
    EXPECT_FALSE(fs::exists(d / "c2"));
    // The folder behind "dirlink" still has its file: the removal did not go through the link.
    EXPECT_EQ(slurp(d / "a/x"), "1");
    // Removing what is not there is a success, so callers need not check first.
    EXPECT_EQ(remove_tree((d / "c2").c_str()), 0);  // nothing there
    fs::remove_all(d);
}

}  // namespace
