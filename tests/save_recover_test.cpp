// The save storage's start-up: what each crash left is finished or undone (the recovery texts,
// the committed save, save-backup and an empty save-tx afterwards), ready folders and their
// number limit, the profile's base folder and taint flag, the fatal profile path.
#include "save_util.h"

namespace save_recover_test {

namespace {

// The folder name is the account uid with its second word first: save_profile writes the bytes 1
// to 16, and the path reads 100f...09 before 0807...01. S("a") is thus file a of the committed
// save, relative to the profile folder.
std::string S(const std::string& rel) { return "save/" + std::string(SAVE_UID_DIR) + "/" + rel; }

struct RecoverCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the profile folder
    // Compared together with the line end after it, so it has to be the whole rest of the log
    // line.
    const char* text;                                        // after "host save recovery: "
    std::map<std::string, std::string> save;                 // the committed save afterwards
    // Compared by index with the names in save-backup in sorted order, so a row with several
    // backups relies on their names sorting by age.
    std::vector<std::map<std::string, std::string>> backups; // oldest first
    std::vector<std::string> tx;                             // what stays in save-tx
    // What fs_save_ready_seq() gives after start-up: the number of the ready folder that was
    // swapped in, or 0 when none was.
    uint32_t seq;
};

TEST(SaveRecover, EachCrashLeftoverIsRepaired) {
    // The rows fix an order of precedence. A usable ready folder wins over everything: with
    // ready-4, new and old all present, the save becomes "4", old goes to save-backup and new is
    // dropped. Without one, the presence of the save decides: new or old becomes the save only
    // where there is none; beside a save, new is deleted and old becomes a backup.
    const std::vector<RecoverCase> cases = {
        {"empty profile", {}, "nothing to recover", {}, {}, {}, 0},
        {"committed save only", {{S("a"), "1"}}, "nothing to recover", {{"a", "1"}}, {}, {}, 0},
        {"staging copy without a save",
         {{"save-tx/new/a", "2"}},
         "completed an interrupted commit",
         {{"a", "2"}}, {}, {}, 0},
        {"staging copy beside the save",
         {{S("a"), "1"}, {"save-tx/new/a", "2"}},
         "rolled back an unfinished commit",
         {{"a", "1"}}, {}, {}, 0},
        {"old save without the save",
         {{"save-tx/old/a", "0"}},
         "rolled back an interrupted commit",
         {{"a", "0"}}, {}, {}, 0},
        {"old save beside the save",
         {{S("a"), "1"}, {"save-tx/old/a", "0"}},
         "moved the save an interrupted commit replaced to save-backup",
         {{"a", "1"}}, {{{"a", "0"}}}, {}, 0},
        {"two ready folders: the highest is swapped in",
         {{S("a"), "1"}, {"save-tx/ready-0000000003/a", "3"}, {"save-tx/ready-0000000007/a", "7"}},
         "completed a finished commit",
         {{"a", "7"}}, {{{"a", "1"}}}, {}, 7},
        {"between the two renames of a swap-in",
         {{"save-tx/old/a", "1"}, {"save-tx/ready-0000000002/a", "2"}},
         "completed a finished commit",
         {{"a", "2"}}, {{{"a", "1"}}}, {}, 2},
        {"staging copy and a ready folder",
         {{"save-tx/new/a", "x"}, {"save-tx/ready-0000000004/a", "4"}, {"save-tx/old/a", "1"}},
         "completed a finished commit",
         {{"a", "4"}}, {{{"a", "1"}}}, {}, 4},
        {"last run's working copy",
         {{S("a"), "1"}, {"save-tx/work/a", "w"}, {"save-tx/work/d/b", "w"}},
         "deleted the last run's working copy (changes after its last Commit)",
         {{"a", "1"}}, {}, {}, 0},
        {"ready folder numbered 0 stays, unused",
         {{S("a"), "1"}, {"save-tx/ready-0000000000/a", "0"}},
         "nothing to recover",
         {{"a", "1"}}, {}, {"ready-0000000000"}, 0},
        {"names past the limit are not ready folders",
         {{S("a"), "1"}, {"save-tx/ready-4294967295/a", "x"}, {"save-tx/ready-99999999999/a", "x"},
          {"save-tx/ready-18446744073709551617/a", "x"}, {"save-tx/ready-12a/a", "x"}, {"save-tx/ready-/a", "x"}},
         "nothing to recover",
         {{"a", "1"}}, {},
         {"ready-", "ready-12a", "ready-18446744073709551617", "ready-4294967295", "ready-99999999999"}, 0},
        {"the highest ready number",
         {{S("a"), "1"}, {"save-tx/ready-4294967294/a", "m"}, {"save-tx/ready-4294967295/a", "x"}},
         "completed a finished commit",
         {{"a", "m"}}, {{{"a", "1"}}}, {"ready-4294967295"}, 4294967294u},
        {"a leftover folder on its way out",
         {{S("a"), "1"}, {"save-tx/drop/a", "x"}},
         "nothing to recover",
         {{"a", "1"}}, {}, {}, 0},
    };
    for (const RecoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        // save_profile removes the folder of the row before and writes account.uid again, so no
        // row sees another's leftovers although they share one name.
        const fs::path p = save_profile("recover");
        for (auto& [rel, text] : c.files) save_write(p / rel, text);
        const SaveChild r = save_in_child(p, [] {
            storage_init();
            // Standard error of the child is its log file, which is how the number gets back to
            // the parent.
            fprintf(stderr, "seq=%u\n", fs_save_ready_seq());
        });
        ASSERT_EQ(r.code, 0) << r.log;
        EXPECT_EQ(save_count(r.log, std::string("host save recovery: ") + c.text + "\n"), 1) << r.log;
        EXPECT_NE(r.log.find("seq=" + std::to_string(c.seq) + "\n"), std::string::npos) << r.log;
        // save_tree also lists folders, as "name/", so a stray empty folder in the save fails the
        // comparison too.
        EXPECT_EQ(save_tree(p / "save" / SAVE_UID_DIR), c.save);
        const std::vector<std::string> backups = save_names(p / "save-backup");
        // Has to stop the test on a mismatch, because the loop below uses the index of a found
        // backup on c.backups as well.
        ASSERT_EQ(backups.size(), c.backups.size());
        for (size_t i = 0; i < backups.size(); i++) EXPECT_EQ(save_tree(p / "save-backup" / backups[i]), c.backups[i]);
        // Names come back sorted by bytes, so a row must list them that way: "ready-12a" stands
        // before "ready-18446744073709551617".
        EXPECT_EQ(save_names(p / "save-tx"), c.tx);
        EXPECT_TRUE(fs::is_directory(p / "temp"));
        EXPECT_TRUE(fs::is_directory(p / "cache"));
        // A second start changes nothing.
        const auto before = save_tree(p);
        // The child's log lies beside the profile folder, as its path plus ".log", so writing it
        // anew does not show in the comparison of the two trees.
        ASSERT_EQ(save_in_child(p, [] { storage_init(); }).code, 0);
        EXPECT_EQ(save_tree(p), before);
    }
}

TEST(SaveRecover, TempIsEmptiedAndTheStorageLineNamesTheSave) {
    const fs::path p = save_profile("temp");
    save_write(p / "temp/x/y", "old");
    save_write(p / "cache/3/z", "kept");
    const SaveChild r = save_in_child(p, [] { storage_init(); });
    ASSERT_EQ(r.code, 0) << r.log;
    // Both halves matter: temp itself has to remain, with even its nested folders gone, while
    // cache is left as it was.
    EXPECT_TRUE(fs::is_empty(p / "temp"));
    EXPECT_EQ(slurp(p / "cache/3/z"), "kept");
    EXPECT_NE(r.log.find("host save storage: " + (p / "save" / SAVE_UID_DIR).string() +
                         " (profile 'default', cheats_used=0)\n"),
              std::string::npos)
        << r.log;
}

struct ProfileCase {
    const char* setting;  // null: unset
    const char* name;     // the active profile
    // Empty for the default profile, whose save folders lie directly in the profile folder; a
    // named one has its own set under saves/.
    const char* base;     // relative to the profile folder
};

TEST(SaveRecover, ProfileSettingChoosesTheBaseFolder) {
    // The rows show how a setting becomes a folder name: a space turns into an underscore,
    // letters, digits, "-" and "_" stay, and other characters such as "#", "." and "/" are
    // dropped, so "a-b_c.d/e" gives "a-b_cde" and cannot name a deeper folder. The 70 digits are
    // cut to 63. A setting with nothing left, or "default" in whatever case, selects the default
    // profile.
    const std::vector<ProfileCase> cases = {
        {nullptr, "default", ""},
        {"", "default", ""},
        {"DeFault", "default", ""},
        {"!!!", "default", ""},
        {"de fault", "de_fault", "saves/de_fault"},
        {"My Save #2", "My_Save_2", "saves/My_Save_2"},
        {"a-b_c.d/e", "a-b_cde", "saves/a-b_cde"},
        {"0123456789012345678901234567890123456789012345678901234567890123456789", "012345678901234567890123456789012345678901234567890123456789012",
         "saves/012345678901234567890123456789012345678901234567890123456789012"},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        const fs::path p = save_profile("profiles");
        // The body does not call storage_init, yet the save folders are expected below: asking for
        // the active profile has to be enough to have them made.
        const SaveChild r = save_in_child(p, [] { fprintf(stderr, "name=%s\n", fs_save_profile_current()); }, c.setting);
        ASSERT_EQ(r.code, 0) << r.log;
        EXPECT_NE(r.log.find(std::string("name=") + c.name + "\n"), std::string::npos) << r.log;
        EXPECT_TRUE(fs::is_directory(p / c.base / "save" / SAVE_UID_DIR));
        EXPECT_TRUE(fs::is_directory(p / c.base / "save-tx"));
        EXPECT_TRUE(fs::is_directory(p / c.base / "save-backup"));
    }
}

TEST(SaveRecover, TaintFlagFromTheMetaFile) {
    // The key must start its line, so the row with a leading space gives 0. A number is read up to
    // the first other character and anything but zero counts as 1: "12abc" gives 1, and a later
    // cheats_used=0 does not clear it. A line of 300 characters must not hide the one after it,
    // nor must a missing final line end.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 0},
        {"cheats_used=1\n", 1},
        {"cheats_used=0\n", 0},
        {"x=1\ncheats_used=12abc\ncheats_used=0\n", 1},
        {" cheats_used=1\n", 0},
        {"cheats_used=", 0},
        {std::string(300, 'x') + "\ncheats_used=1", 1},
    };
    for (auto& [text, flag] : cases) {
        SCOPED_TRACE(text);
        const fs::path p = save_profile("taint");
        // For the empty text no file is written, so that row tests a missing meta file.
        if (!text.empty()) save_write(p / "save/kez_save_meta.ini", text);
        // The cached flag is asked for before the storage starts and must say -1, not yet known,
        // instead of a 0 that would read as untainted.
        const SaveChild r = save_in_child(p, [] { fprintf(stderr, "cached=%d\n", fs_save_tainted_cached()); storage_init(); });
        ASSERT_EQ(r.code, 0) << r.log;
        EXPECT_NE(r.log.find("cached=-1\n"), std::string::npos);
        EXPECT_NE(r.log.find("cheats_used=" + std::to_string(flag) + ")\n"), std::string::npos) << r.log;
    }
}

TEST(SaveRecover, ReadyNumbers) {
    // Leading zeros do not count towards the limit: the row with 20 digits is still 4294967294,
    // the highest number accepted, while 4294967295 is refused. Number 0 parses here, although
    // start-up leaves such a folder unused.
    const std::vector<std::tuple<const char*, int, uint32_t>> cases = {
        {"ready-0000000007", 1, 7},
        {"ready-7", 1, 7},
        {"ready-0", 1, 0},
        {"ready-4294967294", 1, 4294967294u},
        {"ready-4294967295", 0, 0},
        {"ready-00000000004294967294", 1, 4294967294u},
        {"ready-42949672940", 0, 0},
        {"ready-", 0, 0},
        {"ready-+1", 0, 0},
        {"ready-1 ", 0, 0},
        {"Ready-1", 0, 0},
        {"ready1", 0, 0},
    };
    for (auto& [name, ok, n] : cases) {
        // A value no row expects, so that a call that returns 1 without storing a number is
        // caught, also where the number is 0.
        uint32_t got = 12345;
        EXPECT_EQ(ready_number(name, &got), ok) << name;
        if (ok) {
            EXPECT_EQ(got, n) << name;
        }
    }
}

// Renames of the recovery that another program holds up are retried 40 times, 50 ms apart.
struct HeldRename {
    std::string to;  // in the rename's target
    // Refusals still to give; the forked child counts down its own copy.
    int times;
};

// Matches on the target only, so completing from new and rolling back from old are both held.
// PLAT_FS_OK lets the real rename go ahead.
int held_rename(int op, const char*, const char* to, void* ctx) {
    HeldRename* h = (HeldRename*)ctx;
    if (op != PLAT_FSOP_RENAME || h->times <= 0 || std::string(to).find(h->to) == std::string::npos) return PLAT_FS_OK;
    h->times--;
    return PLAT_FS_BUSY;
}

TEST(SaveRecover, HeldRenamesAreRetriedThenFatal) {
    struct Case {
        const char* left;  // "new" or "old": what a crash left in save-tx, without a save
        int busy;
        int code;
        const char* text;
    };
    // Pins the bound from both sides: after 39 refusals the 40th attempt succeeds, after 40 none
    // is left and start-up ends with code 70. A row waits about 39 times 50 ms, some two seconds.
    const std::vector<Case> cases = {
        {"new", 39, 0, "host save recovery: completed an interrupted commit\n"},
        {"new", 40, 70, "FATAL: fs: cannot complete an interrupted save commit\n"},
        {"old", 39, 0, "host save recovery: rolled back an interrupted commit\n"},
        {"old", 40, 70, "FATAL: fs: cannot roll back an interrupted save commit\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " " + std::to_string(c.busy));
        const fs::path p = save_profile("held");
        save_write(p / "save-tx" / c.left / "a", "kept");
        HeldRename h{"/save/" + std::string(SAVE_UID_DIR), c.busy};
        const SaveChild r = save_in_child(p, [&] {
            static PlatFsSeam seam;
            seam = PlatFsSeam{held_rename, nullptr, &h};
            plat_fs_seam(&seam);
            storage_init();
        });
        EXPECT_EQ(r.code, c.code) << r.log;
        EXPECT_NE(r.log.find(c.text), std::string::npos) << r.log;
        // After the fatal end the only copy of the data must still lie in save-tx, neither deleted
        // nor half moved.
        EXPECT_EQ(slurp(c.code ? p / "save-tx" / c.left / "a" : p / "save" / SAVE_UID_DIR / "a"), "kept");
    }
}

// A file of a finished commit that will not be deleted (an immutable attribute, say), where it is
// and once moved out; renames into the committed save held while busy is set.
struct Stuck {
    volatile int32_t busy;
};
int stuck_file(int op, const char* path, const char* path2, void* ctx) {
    Stuck* s = (Stuck*)ctx;
    const std::string a = path;
    // The drop folder counts too: a ready folder is moved there before its files are deleted, and
    // the file has to resist in both places.
    const bool in_tx = a.find("/save-tx/ready-") != std::string::npos || a.find("/save-tx/drop/") != std::string::npos;
    // The length test comes first because a.size() - 6 would wrap around for a shorter path.
    const bool stuck = in_tx && a.size() > 6 && a.compare(a.size() - 6, 6, "/stuck") == 0;
    if (op == PLAT_FSOP_UNLINK && stuck) return -1;  // EPERM
    // The operation is tested first, so path2 is read for renames only.
    if (op == PLAT_FSOP_RENAME && __atomic_load_n(&s->busy, __ATOMIC_SEQ_CST) && std::string(path2).find(SAVE_UID_DIR) != std::string::npos &&
        a.find("ready-") != std::string::npos)
        return PLAT_FS_BUSY;
    return PLAT_FS_OK;
}

// Mend: a ready folder that could not be deleted whole stayed where start-up looks for finished
// commits, and the next start swapped what was left of it in over the newer save.
TEST(SaveRecover, AFolderThatWillNotDeleteNeverComesBackAsTheSave) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        int busy;  // at first
        // A plain function pointer, so the lambdas capture nothing and get the seam's state as
        // their argument.
        void (*first)(Stuck*);
        std::map<std::string, std::string> save;
    };
    const Case cases[] = {
        {"a superseded ready folder at start",
         {{S("a"), "1"}, {"save-tx/ready-0000000003/a", "3"}, {"save-tx/ready-0000000003/stuck", "x"},
          {"save-tx/ready-0000000007/a", "7"}},
         0,
         [](Stuck*) { storage_init(); },
         {{"a", "7"}}},
        {"a finished commit superseded by the next",
         {{S("a"), "1"}, {S("stuck"), "x"}},
         1,
         [](Stuck* st) {
             storage_init();
             save_tx_lock();
             save_mount_add();
             save_tx_unlock();
             save_game_write("a", "2");
             save_commit();
             save_wait_commit();  // waits in ready-1
             // Cleared only once the first commit waits in ready-1. Earlier, that folder could be
             // swapped in as the save, and the second commit would have no superseded folder with
             // an undeletable file to get rid of.
             __atomic_store_n(&st->busy, 0, __ATOMIC_SEQ_CST);
             save_game_write("a", "3");
             save_commit();
             save_wait_commit();
             save_unmount_lock();
             save_mount_drop();
             save_tx_unlock();
         },
         {{"a", "3"}, {"stuck", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = save_profile("stuck");
        for (auto& [rel, text] : c.files) save_write(p / rel, text);
        const SaveChild r = save_in_child(p, [&] {
            static Stuck st;
            st.busy = c.busy;
            static PlatFsSeam seam;
            seam = PlatFsSeam{stuck_file, nullptr, &st};
            plat_fs_seam(&seam);
            c.first(&st);
        });
        ASSERT_EQ(r.code, 0) << r.log;
        EXPECT_NE(r.log.find(" was moved out of the save folders but not fully deleted (Operation not permitted: " +
                             (p / "save-tx/drop").string()),
                  std::string::npos)
            << r.log;
        EXPECT_EQ(save_tree(p / "save" / SAVE_UID_DIR), c.save);
        // The next start finds no finished commit: the save stays the newest.
        const SaveChild next = save_in_child(p, [] { storage_init(); });
        ASSERT_EQ(next.code, 0) << next.log;
        EXPECT_NE(next.log.find("host save recovery: nothing to recover\n"), std::string::npos) << next.log;
        EXPECT_EQ(save_tree(p / "save" / SAVE_UID_DIR), c.save);
        EXPECT_TRUE(save_names(p / "save-tx").empty());
    }
}

TEST(SaveRecover, ProfilePathTooLongIsFatal) {
    const fs::path p = save_profile("long");
    const std::string longer = p.string() + "/" + std::string(1100, 'x');
    // The child is started with the short path, which also places its log; the body then
    // configures the overlong one over it.
    const SaveChild r = save_in_child(p, [&] {
        char a0[] = "kez-vantor", a1[] = "--profile";
        char* argv[] = {a0, a1, (char*)longer.c_str(), nullptr};
        RtMode mode;
        rt_configure(3, argv, &mode);
        storage_init();
    });
    EXPECT_EQ(r.code, 70);
    EXPECT_NE(r.log.find("FATAL: fs: profile path"), std::string::npos) << r.log;
}

}  // namespace
}  // namespace save_recover_test
