// Save profiles: create, list, delete and their refusals; a clone copies the newest save (also
// a finished commit that waits in save-tx), a Commit asked for during a clone's copy waits for it,
// and a clone whose copy fails leaves no profile; the cheats-used mark and the meta file's one
// line. Each case runs in a forked child.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <set>
#include <string>

#include "services/fs_profile.h"
#include "save_util.h"

namespace fs_profiles_test {

namespace {

#undef CHECK_EQ  // another file of the batch has its own
#define CHECK_EQ(want, got, what)                                                                     \
    do {                                                                                              \
        const long long w_ = (long long)(want), g_ = (long long)(got);                                \
        if (w_ != g_) fprintf(stderr, "FAIL %s: want %lld got %lld\n", std::string(what).c_str(), w_, g_); \
    } while (0)

fs::path save_of(const fs::path& base) { return base / "save" / SAVE_UID_DIR; }

void expect_clean(const SaveChild& r) {
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
}

TEST(FsProfiles, CreateListDelete) {
    const fs::path prof = save_profile("profiles");
    const SaveChild r = save_in_child(prof, [] {
        const struct {
            const char* name;
            int create;
        } creates[] = {{"a", 1},    {"a", 0},       {"Default", 0}, {"DEFAULT", 0}, {"!!!", 0},
                       {nullptr, 0}, {"", 0},       {"b c", 1},     {"b_c", 0},     {"d%e", 1}, {"de", 0}};
        for (const auto& c : creates) CHECK_EQ(c.create, fs_save_profile_create(c.name, 0), c.name ? c.name : "(null)");
        char names[8][PROFILE_NAME_SIZE];
        int tainted[8];
        CHECK_EQ(0, fs_save_profile_list(names, tainted, 0), "max 0");
        CHECK_EQ(4, fs_save_profile_list(names, tainted, 8), "all");
        std::set<std::string> rest;
        for (int i = 1; i < 4; i++) rest.insert(names[i]);
        if (std::string(names[0]) != "default" || rest != std::set<std::string>{"a", "b_c", "de"})
            fprintf(stderr, "FAIL list %s %s %s %s\n", names[0], names[1], names[2], names[3]);
        CHECK_EQ(3, fs_save_profile_list(names, nullptr, 3), "max 3");
        const struct {
            const char* name;
            int deleted;
        } deletes[] = {{"default", 0}, {"", 0}, {"!!!", 0}, {"never", 1}, {"a", 1}, {"b c", 1}};
        for (const auto& d : deletes) CHECK_EQ(d.deleted, fs_save_profile_delete(d.name), std::string("delete ") + d.name);
    });
    expect_clean(r);
    EXPECT_NE(r.log.find("host save: created profile 'b_c'\n"), std::string::npos) << r.log;
    EXPECT_EQ(save_names(prof / "saves"), std::vector<std::string>{"de"});
    EXPECT_TRUE(fs::is_directory(prof / "saves/de/save-tx"));
    EXPECT_TRUE(fs::is_directory(prof / "saves/de/save-backup"));
}

TEST(FsProfiles, DeletingTheActiveProfileIsRefused) {
    const fs::path prof = save_profile("active");
    const SaveChild r = save_in_child(
        prof, [] {
            CHECK_EQ(0, fs_save_profile_delete("My Save #2"), "active");
            if (std::string(fs_save_profile_current()) != "My_Save_2") fprintf(stderr, "FAIL current\n");
        },
        "My Save #2");
    expect_clean(r);
    EXPECT_TRUE(fs::is_directory(prof / "saves/My_Save_2/save"));
}

int busy_swap(int op, const char* path, const char* path2, void*) {
    return op == PLAT_FSOP_RENAME && strstr(path2, SAVE_UID_DIR) && strstr(path, "ready-") ? PLAT_FS_BUSY : PLAT_FS_OK;
}
int fail_clone(int op, const char* path, const char*, void*) {
    return op == PLAT_FSOP_CREATE && strstr(path, "/saves/broken/") ? PLAT_FS_ERROR : PLAT_FS_OK;
}

// Mend: the clone copies the newest save, and a failed copy leaves no profile.
TEST(FsProfiles, CloneCopiesTheNewestSaveOrNothing) {
    const fs::path prof = save_profile("clone");
    save_write(save_of(prof) / "a", "old");
    save_write(save_of(prof) / "sub/b", "b");
    const SaveChild r = save_in_child(prof, [] {
        storage_init();
        save_tx_lock();
        save_mount_add();
        save_tx_unlock();
        static PlatFsSeam busy{busy_swap, nullptr, nullptr};
        plat_fs_seam(&busy);
        save_game_write("a", "new");
        save_commit();
        fs_save_flush();
        if (!fs_save_paths()->ready_root[0]) fprintf(stderr, "FAIL the commit does not wait\n");
        CHECK_EQ(1, fs_save_profile_create("copy", 1), "clone");
        static PlatFsSeam fail{fail_clone, nullptr, nullptr};
        plat_fs_seam(&fail);
        CHECK_EQ(0, fs_save_profile_create("broken", 1), "failed clone");
        plat_fs_seam(nullptr);
    });
    expect_clean(r);
    EXPECT_EQ(slurp(save_of(prof / "saves/copy") / "a"), "new");
    EXPECT_EQ(slurp(save_of(prof / "saves/copy") / "sub/b"), "b");
    EXPECT_FALSE(fs::exists(prof / "saves/broken"));
    EXPECT_NE(r.log.find("host save: created profile 'copy' (cloned from current)"), std::string::npos) << r.log;
}

// The state letter of this process's thread named name ('R', 'S', 'D', ...); 0 when none is.
char thread_state(const char* name) {
    char state = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm = slurp(task + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        const std::string stat = slurp(task + "/stat");
        const size_t at = stat.rfind(") ");
        if (at != std::string::npos && at + 2 < stat.size()) state = stat[at + 2];
    }
    closedir(d);
    return state;
}

struct CloneRace {
    uint32_t clone_tid;        // the thread that clones
    volatile int32_t asked;    // the game asked for a Commit during the clone's copy
    volatile int32_t swapped;  // the commit swapped its save in
};
CloneRace race;

// At the clone's first copied file the game commits a change to every file. Then the commit
// either swaps its save in at once (the clone would go on copying from the newer save) or is
// asleep, waiting for the clone to end.
void commit_during_clone(const char* point) {
    if (!strcmp(point, "swap.new")) __atomic_store_n(&race.swapped, 1, __ATOMIC_SEQ_CST);
    if (strcmp(point, "copy.file") != 0 || plat_thread_id() != race.clone_tid || race.asked) return;
    race.asked = 1;
    save_commit();
    const uint64_t bound = plat_now_ns() + 30000000000ull;  // only against a hang
    while (!__atomic_load_n(&race.swapped, __ATOMIC_SEQ_CST) && thread_state("save commit") != 'S' &&
           plat_now_ns() < bound)
        plat_sleep_ms(1);
}

// Mend: a Commit that started during a clone's copy swapped a newer save in halfway, and the
// clone reported success with files of both saves.
TEST(FsProfiles, ACommitDuringACloneWaitsForTheCopy) {
    const fs::path prof = save_profile("clone-race");
    const std::vector<std::string> files = {"a", "b", "c", "d", "sub/e", "sub/f"};
    for (const std::string& f : files) save_write(save_of(prof) / f, "v1");
    const SaveChild r = save_in_child(prof, [&] {
        storage_init();
        save_tx_lock();
        save_mount_add();
        save_tx_unlock();
        for (const std::string& f : files) save_game_write(f, "v2");
        race = CloneRace{plat_thread_id(), 0, 0};
        fs_save_crash = commit_during_clone;
        CHECK_EQ(1, fs_save_profile_create("copy", 1), "clone");
        save_wait_commit();
        CHECK_EQ(1, race.asked, "a Commit during the clone");
        CHECK_EQ(1, race.swapped, "the Commit after the clone");
    });
    expect_clean(r);
    std::map<std::string, std::string> v1, v2;
    for (const std::string& f : files) {
        v1[f] = "v1";
        v2[f] = "v2";
    }
    v1["sub/"] = v2["sub/"] = "";
    EXPECT_EQ(save_tree(save_of(prof / "saves/copy")), v1);
    EXPECT_EQ(save_tree(save_of(prof)), v2);
}

TEST(FsProfiles, CheatsUsedMark) {
    const fs::path prof = save_profile("taint");
    save_write(prof / "saves/zero/save/kez_save_meta.ini", "x=1\ncheats_used=0\n");
    save_write(prof / "saves/spaced/save/kez_save_meta.ini", " cheats_used=1\n");
    save_write(prof / "saves/set/save/kez_save_meta.ini", "cheats_used=7x\n");
    const SaveChild r = save_in_child(prof, [] {
        const struct {
            const char* name;
            int tainted;
        } cases[] = {{"zero", 0}, {"spaced", 0}, {"set", 1}, {"missing", 0}, {nullptr, 0}, {"default", 0}};
        for (const auto& c : cases) CHECK_EQ(c.tainted, fs_save_profile_is_tainted(c.name), c.name ? c.name : "(null)");
        fs_save_profile_mark_tainted();
        fs_save_profile_mark_tainted();  // once
        CHECK_EQ(1, fs_save_profile_is_tainted(nullptr), "marked");
        CHECK_EQ(1, fs_save_profile_is_tainted("Default"), "marked by name");
        CHECK_EQ(1, fs_save_profile_create("heir", 1), "clone of a marked profile");
        CHECK_EQ(1, fs_save_profile_is_tainted("heir"), "the clone is marked");
    });
    expect_clean(r);
    EXPECT_EQ(slurp(prof / "save/kez_save_meta.ini"), "cheats_used=1\n");
    EXPECT_EQ(save_count(r.log, "host save: profile 'default' marked as cheats-used (achievements disabled)"), 1) << r.log;
}

}  // namespace
}  // namespace fs_profiles_test
