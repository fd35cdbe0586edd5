// Save profiles over the save storage's folders. A clone copies the newest save (a finished
// commit that waits counts) holding the transaction lock with no Commit asked for, so a Commit
// cannot swap a newer save in halfway through the copy; a failed copy removes the new profile,
// so a partial save is never reported as a profile.
#include "services/fs_profile.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "services/fs_save.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

constexpr char META[] = "kez_save_meta.ini";
constexpr char META_TEXT[] = "cheats_used=1\n";

// Set by the mark of this run; the storage's start-up value answers otherwise.
int32_t marked = 0;

bool is_default(const char* s) { return strcasecmp(s, "default") == 0; }

// The clean name, or false when the name is refused as a profile of its own.
bool clean_name(const char* name, char* clean) {
    if (!name || !*name || is_default(name)) return false;
    sanitize_profile_name(name, clean);
    return clean[0] && !is_default(clean);
}

const char* profile_dir() {
    const FsSavePaths* p = fs_save_paths();
    if (p && p->profile && p->profile[0]) return p->profile;
    return rt_config()->profile ? rt_config()->profile : "";
}

int taint_of_base(const char* base) {
    char path[2048];
    snprintf(path, sizeof path, "%s/save/%s", base, META);
    return read_tainted_file(path);
}

// The profile's cheats-used mark; false (with a line) when it could not be written.
bool write_meta(const char* base) {
    char dir[FS_SAVE_PATH + 8], path[FS_SAVE_PATH + 64];
    snprintf(dir, sizeof dir, "%s/save", base);
    make_dirs(dir);
    snprintf(path, sizeof path, "%s/%s", dir, META);
    const char* found = nullptr;
    if (plat_file_write_over_file(path, META_TEXT, sizeof META_TEXT - 1, &found) == PLAT_FS_OK) return true;
    char why[160];
    plat_file_why(found, why, sizeof why);
    rt_log("host save: the cheats-used mark %s could not be written: %s", path, why);
    return false;
}

struct ListCtx {
    char (*names)[PROFILE_NAME_SIZE];
    int* tainted;
    int max_n;
    int n;
    const char* profile;
};

int list_entry(const char* name, int kind, uint64_t, void* p) {
    ListCtx* l = (ListCtx*)p;
    if (l->n >= l->max_n) return 0;
    if (kind != PLAT_FS_DIR || is_default(name)) return 1;
    snprintf(l->names[l->n], PROFILE_NAME_SIZE, "%.63s", name);
    if (l->tainted) {
        char base[FS_SAVE_PATH + 300];
        snprintf(base, sizeof base, "%s/saves/%s", l->profile, name);
        l->tainted[l->n] = taint_of_base(base);
    }
    l->n++;
    return 1;
}

}  // namespace

int fs_save_profile_is_tainted(const char* name) {
    // The storage is not started here: before it is, the active profile is "default".
    const int cached = __atomic_load_n(&marked, __ATOMIC_SEQ_CST) ? 1 : fs_save_tainted_cached();
    const char* active = cached >= 0 ? fs_save_profile_current() : "default";
    char clean[PROFILE_NAME_SIZE] = "default";
    if (name && *name) sanitize_profile_name(name, clean);
    const bool is_active = !name || !*name || strcmp(clean, active) == 0 ||
                           ((is_default(name) || !clean[0] || is_default(clean)) && is_default(active));
    if (is_active && cached >= 0) return cached;
    char base[FS_SAVE_PATH];
    if (!save_profile_base(profile_dir(), is_active ? active : name, base)) return 0;
    return taint_of_base(base);
}

void fs_save_profile_mark_tainted() {
    storage_init();
    if (__atomic_load_n(&marked, __ATOMIC_SEQ_CST) || fs_save_tainted_cached() == 1) return;
    // This run counts as cheats-used either way; the profile keeps the mark only when it was written.
    const bool written = write_meta(fs_save_paths()->base);
    __atomic_store_n(&marked, 1, __ATOMIC_SEQ_CST);
    if (written)
        rt_log("host save: profile '%s' marked as cheats-used (achievements disabled)", fs_save_profile_current());
}

int fs_save_profile_list(char (*names)[PROFILE_NAME_SIZE], int* tainted, int max_n) {
    if (max_n < 1 || !names) return 0;
    storage_init();
    snprintf(names[0], PROFILE_NAME_SIZE, "default");
    if (tainted) tainted[0] = fs_save_profile_is_tainted("default");
    ListCtx l{names, tainted, max_n, 1, fs_save_paths()->profile};
    char saves[FS_SAVE_PATH + 8];
    snprintf(saves, sizeof saves, "%s/saves", l.profile);
    plat_fs_list(saves, list_entry, &l);
    return l.n;
}

int fs_save_profile_create(const char* name, int clone_current) {
    storage_init();
    char clean[PROFILE_NAME_SIZE], base[FS_SAVE_PATH], dir[FS_SAVE_PATH + 16];
    if (!clean_name(name, clean)) return 0;
    const FsSavePaths* paths = fs_save_paths();
    if (!save_profile_base(paths->profile, clean, base) || plat_fs_kind(base) != PLAT_FS_MISSING) return 0;
    for (const char* sub : {"save", "save-tx", "save-backup"}) {
        snprintf(dir, sizeof dir, "%s/%s", base, sub);
        make_dirs(dir);
    }
    if (clone_current) {
        // The account folder's name is the last part of the committed save's path.
        const char* account = strrchr(paths->save_root, '/');
        char dst[FS_SAVE_PATH + 16];
        const int w = snprintf(dst, sizeof dst, "%s/save%s", base, account ? account : "/");
        // The unmount's hold: a running Commit ends first, a new one waits for the copy's end.
        save_unmount_lock();
        const char* src = newest_save();
        const bool copied = w > 0 && w < FS_SAVE_PATH && (plat_fs_kind(src) == PLAT_FS_MISSING ||
                                                          copy_tree(src, dst, nullptr, 1, nullptr, nullptr, nullptr) == 0);
        save_tx_unlock();
        if (!copied) {
            remove_tree(base);
            return 0;
        }
        if (fs_save_profile_is_tainted(nullptr)) write_meta(base);
    }
    rt_log("host save: created profile '%s'%s", clean, clone_current ? " (cloned from current)" : "");
    return 1;
}

int fs_save_profile_delete(const char* name) {
    storage_init();
    char clean[PROFILE_NAME_SIZE], base[FS_SAVE_PATH];
    if (!clean_name(name, clean) || strcmp(clean, fs_save_profile_current()) == 0) return 0;
    if (!save_profile_base(fs_save_paths()->profile, clean, base)) return 0;
    if (plat_fs_kind(base) == PLAT_FS_MISSING) return 1;
    return remove_tree(base) == 0 && plat_fs_kind(base) == PLAT_FS_MISSING;
}
