// The updater's file work, by paths through the platform layer: a link found on the way is
// handled as the link itself (removed, replaced, kept as a backup), never followed.
//
// The fast path's order is what keeps the runtime's folder whole when the updater is killed at
// any point: new files are only ever moved over their names, and the old ones stay reachable as
// NAME.old until the last move is done. A kill leaves those names behind (a later link would
// fail), so each run first clears what an earlier one left.
#include "upd_files.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/platform.h"
#include "updater.h"

const char* const k_upd_default_notes = "Downloading and installing the latest KEZ Vantor update...";

namespace {

constexpr size_t NOTES_MAX = 65535;

const char* const k_skipped[] = {k_upd_game_lib, "nvngx_dlss.dll", "kez.ini", "kez-runtime-manifest.json"};

struct Named {
    std::string name;
    int kind;
};

// The entries of a folder, without "." and "..".
std::vector<Named> names_in(const std::string& dir) {
    std::vector<Named> out;
    plat_fs_list(
        dir.c_str(),
        [](const char* name, int kind, uint64_t, void* ctx) {
            ((std::vector<Named>*)ctx)->push_back({name, kind});
            return 1;
        },
        &out);
    return out;
}

std::string in(const std::string& dir, const std::string& name) { return dir + UPD_SEP + name; }

bool present(const std::string& path) { return plat_fs_kind(path.c_str()) != PLAT_FS_MISSING; }

bool same_name(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return false;
    return *a == *b;
}

bool skipped(const std::string& name) {
    for (const char* s : k_skipped)
        if (same_name(name.c_str(), s)) return true;
    return false;
}

std::string os_text() {
    char e[160];
    plat_fs_error_text(plat_fs_os_error(), e, sizeof e);
    return e;
}

struct Applied {
    std::string name;
    bool had_old;  // NAME.old holds the file that NAME held before
};

// Puts every NAME back as it was, newest first. 1 when all of them are.
int roll_back(const std::string& dest, const std::vector<Applied>& done) {
    int all = 1;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        const std::string n = in(dest, it->name);
        const bool back = it->had_old ? plat_file_replace((n + ".old").c_str(), n.c_str()) == 1
                                      : plat_fs_unlink(n.c_str()) == PLAT_FS_OK;
        if (!back) {
            upd_log("fast: could not put %s back: %s", it->name.c_str(), os_text().c_str());
            all = 0;
        }
    }
    return all;
}

// Commits a file's bytes to the disk.
bool flush_file(const std::string& path) {
    int err = 0;
    PlatFile* f = plat_fs_open(path.c_str(), 1, &err);
    const bool ok = f && plat_file_fsync(f);
    plat_file_close(f);
    return ok;
}

}  // namespace

int upd_remove_tree(const std::string& path) {
    const int kind = plat_fs_kind(path.c_str());
    if (kind == PLAT_FS_MISSING) return 0;
    if (kind != PLAT_FS_DIR) return plat_fs_unlink(path.c_str()) == PLAT_FS_OK || !present(path) ? 0 : -1;
    int rc = 0;
    for (const Named& n : names_in(path))
        if (upd_remove_tree(in(path, n.name)) != 0) rc = -1;
    if (rc == 0 && plat_fs_rmdir(path.c_str()) != PLAT_FS_OK && present(path)) rc = -1;
    return rc;
}

void upd_root(const std::string& stage, std::string* sub) {
    sub->clear();
    const std::vector<Named> names = names_in(stage);
    if (names.size() == 1 && names[0].kind == PLAT_FS_DIR) *sub = names[0].name;
}

int upd_replace_file(const std::string& src, const std::string& dst) {
    return plat_file_copy(src.c_str(), dst.c_str()) ? 0 : -1;
}

int upd_fast_apply(const std::string& root, const std::string& dest, UpdFastResult* res) {
    res->failed.clear();
    res->restored = 1;
    res->left_out.clear();
    std::vector<std::string> files;
    for (const Named& n : names_in(root)) {
        if (skipped(n.name)) continue;
        const char* what = plat_file_not_regular(in(root, n.name).c_str());
        if (!what) files.push_back(n.name);
        else if (n.kind == PLAT_FS_DIR) res->left_out.push_back(n.name + "/");
        else res->left_out.push_back(n.name + " (" + what + ")");
    }
    std::sort(files.begin(), files.end());
    std::sort(res->left_out.begin(), res->left_out.end());
    auto failed = [&](const std::string& name, const char* what, const std::string& why) {
        upd_log("fast: %s: %s failed: %s", name.c_str(), what, why.c_str());
        res->failed = name;
        return -1;
    };
    // A package holding both NAME and NAME.new or NAME.old would have one overwrite the other's
    // backup: refused before anything is touched.
    const std::set<std::string> in_package(files.begin(), files.end());
    for (const std::string& n : files)
        for (const char* suffix : {".new", ".old"})
            if (in_package.count(n + suffix)) return failed(n + suffix, "a name beside its backup", "both are in the package");

    // What a killed run left: the backups and new files, and the temporaries of their copies.
    std::vector<std::string> ours;
    for (const std::string& n : files) {
        ours.push_back(n + ".new");
        ours.push_back(n + ".old");
    }
    std::vector<const char*> ours_c;
    for (const std::string& n : ours) ours_c.push_back(n.c_str());
    ours_c.push_back(nullptr);
    plat_file_remove_stale_temps(dest.c_str(), ours_c.data());
    for (const std::string& n : files) {
        const std::string nn = in(dest, n + ".new"), no = in(dest, n + ".old");
        if (present(nn)) {
            upd_log("fast: removing %s.new left by an earlier run", n.c_str());
            if (upd_remove_tree(nn) != 0) return failed(n, "removing the earlier .new", os_text());
        }
        if (present(no)) {
            const bool whole = present(in(dest, n));
            upd_log("fast: %s %s.old left by an earlier run", whole ? "removing" : "restoring", n.c_str());
            if (whole ? upd_remove_tree(no) != 0 : plat_fs_rename(no.c_str(), in(dest, n).c_str(), 0) != PLAT_FS_OK)
                return failed(n, "clearing the earlier .old", os_text());
        }
    }

    // Every new file beside its target. The stage lies in the destination's temp folder: a move
    // puts it there without copying; a copy serves where the move cannot (temp on another volume).
    size_t staged = 0;
    auto drop_staged = [&] {
        for (size_t i = 0; i < staged; i++) plat_fs_unlink(in(dest, files[i] + ".new").c_str());
    };
    for (; staged < files.size(); staged++) {
        const std::string& n = files[staged];
        const std::string from = in(root, n), nn = in(dest, n + ".new");
        if (plat_fs_rename(from.c_str(), nn.c_str(), 0) == PLAT_FS_OK) continue;
        const std::string moved = os_text();
        if (plat_file_copy(from.c_str(), nn.c_str())) continue;
        const std::string why = moved + "; copying: " + os_text();
        drop_staged();
        return failed(n, "writing", why);
    }
    // Their bytes on the disk before any of them takes its name: one flush of the file system where
    // the system has one (a journal commit for all instead of one a file), else each file.
    const bool flushed = plat_fs_sync_volume(dest.c_str());
    for (size_t i = 0; i < files.size() && !flushed; i++)
        if (!flush_file(in(dest, files[i] + ".new"))) {
            const std::string why = os_text();
            drop_staged();
            return failed(files[i], "flushing", why);
        }

    std::vector<Applied> done;
    for (size_t i = 0; i < files.size(); i++) {
        const std::string& n = files[i];
        const std::string name = in(dest, n), nn = name + ".new", no = name + ".old";
        bool had_old = false;
        const char* step = nullptr;
        std::string why;
        if (present(name)) {
            had_old = true;
            // A file system without hard links gets a copy.
            if (plat_fs_link(name.c_str(), no.c_str()) != PLAT_FS_OK) {
                why = os_text();
                if (!plat_file_copy(name.c_str(), no.c_str())) {
                    why += "; copying: " + os_text();
                    step = "keeping the old file";
                }
            }
        }
        if (!step && !plat_file_replace(nn.c_str(), name.c_str())) {
            step = "replacing";
            why = os_text();
            if (had_old) plat_fs_unlink(no.c_str());
        }
        if (step) {
            res->restored = roll_back(dest, done);
            for (size_t j = i; j < files.size(); j++) plat_fs_unlink(in(dest, files[j] + ".new").c_str());
            plat_fs_sync_dir(dest.c_str());
            return failed(n, step, why);
        }
        done.push_back({n, had_old});
    }
    plat_fs_sync_dir(dest.c_str());
    for (const Applied& a : done)
        if (a.had_old) plat_fs_unlink(in(dest, a.name + ".old").c_str());
    return 0;
}

FILE* upd_open_regular(const std::string& path, char* why, size_t cap) {
    const char* found = nullptr;
    FILE* f = plat_file_create(path.c_str(), PLAT_FILE_EMPTY, &found);
    if (!f) plat_file_why(found, why, cap);
    return f;
}

std::string upd_notes_read(const char* path) {
    if (!path || !*path || plat_dir_exists(path) || plat_fs_kind(path) == PLAT_FS_MISSING) return k_upd_default_notes;
    // Not a regular file (a FIFO must not hold the window up), or of another size: nothing.
    if (!plat_file_regular(path)) return "";
    const int64_t size = plat_file_size(path);
    if (size < 1 || size > (int64_t)NOTES_MAX) return "";
    uint64_t n = 0;
    char* text = plat_file_read(path, &n);
    std::string s = text && n <= NOTES_MAX ? std::string(text, (size_t)n) : "";
    free(text);
    return s;
}
