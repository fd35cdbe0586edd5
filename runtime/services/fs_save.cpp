// Save storage with a crash-safe commit.
//
// Locks: tx_lock is held by the whole commit, by start-up's repairs, by the save mount while it
// makes the working copy, by the unmount and by a profile clone's copy; it is taken before the
// mount table's lock and before root_lock. pend_lock with pend_cv guards the waits for
// commit_pending and the count of changes in flight: a change begins only while no Commit is
// pending and a Commit copies only once no change is in flight, so the copy never sees a
// half-written file. commit_pending is set before the "save commit" thread starts and cleared by
// it after it released tx_lock. root_lock guards where the newest save is (ready_root, and the
// renames that move it) for the read-only mount's lookups, which take no other lock: each move
// counts in moves, so a lookup that failed because the save moved under it looks again.
//
// One instance per profile folder: a lock file in it, taken before anything in it is read or made
// (the account identity included) and dropped by the system when the process ends.
//
// A Commit the game was told succeeded and that then failed (no space, no inodes) is owed: it
// keeps its working copy across the unmount and is tried again at the next Commit and at exit.
//
// Crash safety: the staging copy (save-tx/new) is flushed file by file and folder by folder, then
// one durable rename turns it into save-tx/ready-N, the commit point. Everything after it (the
// committed save to save-tx/old, ready-N to the committed save, old into save-backup) is a
// durable rename that start-up can finish or undo; every deletion first takes its folder out of
// the places start-up reads, so a crash never leaves half a save in them.
#include "services/fs_save.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/cfg.h"
#include "base/log.h"
#include "services/ov_account.h"
#include "platform/platform.h"
#include "base/rt.h"

void (*fs_save_crash)(const char* point);
uint64_t (*fs_save_clock_ns)();

namespace {

constexpr size_t CHUNK = 1u << 20;
constexpr int RETRIES = 40;
constexpr int SWAP_OUT_RETRIES = 4;
constexpr uint32_t RETRY_MS = 50;
constexpr int BACKUPS_KEPT = 3;
constexpr int BACKUP_NAMES = 64;
constexpr size_t BACKUP_NAME = 48;
constexpr size_t PROFILE_NAME = 64;

struct SaveState {
    char profile[1024];
    char base[FS_SAVE_PATH];
    char save_root[FS_SAVE_PATH];
    char tx_root[FS_SAVE_PATH];
    char work_root[FS_SAVE_PATH];
    char new_root[FS_SAVE_PATH];
    char old_root[FS_SAVE_PATH];
    char drop_root[FS_SAVE_PATH];  // folders on their way out, outside the backups and saves
    char ready_root[FS_SAVE_PATH];  // under root_lock
    uint32_t moves;                 // moves of the newest save, under root_lock
    volatile int32_t drops;         // names taken in drop_root
    char backup_root[FS_SAVE_PATH];
    volatile int32_t commit_pending;
    volatile int32_t save_dirty;
    volatile int32_t commit_owed;  // a Commit answered 0 that is not written
    char fail_cause[FS_SAVE_PATH + 300]; // why the last commit failed, under tx_lock
    int exiting;                   // the exit's last try, under tx_lock
    int changing;  // changes in flight, under pend_lock
    int save_mounts;
    uint32_t ready_seq;
    volatile int32_t storage_ready;
    char remove_failed[FS_SAVE_PATH];
    int remove_error;
    char copy_failed[FS_SAVE_PATH];  // the first path a tree copy failed on, and its OS error
    int copy_error;
    PlatMutex tx_lock;
    PlatMutex pend_lock;
    PlatMutex root_lock;
    PlatCond pend_cv;
    PlatOnce ready;
    PlatOnce locked;
    volatile int64_t unchanged_requests;
};
SaveState S = {};
// The active profile's clean name, and its taint flag once start-up has read it.
char save_profile_name[PROFILE_NAME] = "default";
volatile int32_t save_tainted_cached = -1;

inline void crash_point(const char* name) {
    if (fs_save_crash) fs_save_crash(name);
}

// ---- listings ----

struct Listed {
    char* name;
    int kind;
    uint64_t size;
};
struct Listing {
    Listed* e;
    int n;
    int cap;
};

int listing_add(const char* name, int kind, uint64_t size, void* ctx) {
    Listing* l = (Listing*)ctx;
    if (l->n == l->cap) {
        const int cap = l->cap ? l->cap * 2 : 16;
        Listed* e = (Listed*)realloc(l->e, sizeof(Listed) * (size_t)cap);
        if (!e) rt_fatal("fs: %s", "directory listing");
        l->e = e;
        l->cap = cap;
    }
    char* copy = strdup(name);
    if (!copy) rt_fatal("fs: %s", "directory listing");
    l->e[l->n++] = Listed{copy, kind, size};
    return 1;
}

int list_dir(const char* dir, Listing* l) {
    *l = Listing{};
    return plat_fs_list(dir, listing_add, l);
}

void listing_free(Listing* l) {
    for (int i = 0; i < l->n; i++) free(l->e[i].name);
    free(l->e);
    *l = Listing{};
}

int by_name(const void* a, const void* b) { return strcmp(((const Listed*)a)->name, ((const Listed*)b)->name); }

// dir + "/" + name on the heap.
char* join(const char* dir, const char* name) {
    const size_t a = strlen(dir), b = strlen(name);
    char* p = (char*)malloc(a + b + 2);
    if (!p) rt_fatal("fs: %s", "path allocation");
    memcpy(p, dir, a);
    p[a] = '/';
    memcpy(p + a + 1, name, b + 1);
    return p;
}

// Fatal when it does not fit: every later path is built from these.
void set_path(char* out, const char* what, const char* fmt, const char* a, const char* b) {
    const int n = snprintf(out, FS_SAVE_PATH, fmt, a, b);
    if (n < 0 || n >= FS_SAVE_PATH) rt_fatal("fs: %s", what);
}

void note_remove_failure(const char* path) {
    if (S.remove_failed[0]) return;
    snprintf(S.remove_failed, sizeof S.remove_failed, "%s", path);
    S.remove_error = plat_fs_os_error();
}

// Links in the save data are never followed: the copies leave them out, each named (the first few).
constexpr int LINKS_NAMED = 8;
void name_link_left_out(const char* dir, const char* name) {
    static int32_t named;
    const int n = __atomic_add_fetch(&named, 1, __ATOMIC_RELAXED);
    if (n <= LINKS_NAMED)
        rt_log("fs: %s/%s is a symbolic link; the save data is copied without it (links in save data are not "
               "followed)%s",
               dir, name, n == LINKS_NAMED ? "; further links are not named" : "");
}

void note_copy_failure(const char* path) {
    if (S.copy_failed[0]) return;
    snprintf(S.copy_failed, sizeof S.copy_failed, "%s", path);
    S.copy_error = plat_fs_os_error();
}

// "<the system's text for error>: <path>" in out.
void describe_failure(char* out, size_t cap, int error, const char* path) {
    char text[256];
    plat_fs_error_text(error, text, sizeof text);
    snprintf(out, cap, "%s: %s", text, path);
}

// ---- file comparison and copy ----

void* chunk_buffer(const char* what) {
    void* p = malloc(CHUNK);
    if (!p) rt_fatal("fs: %s", what);
    return p;
}

int same_file(const char* a, const char* b) {
    PlatFile* fa = plat_file_open(a);
    PlatFile* fb = plat_file_open(b);
    PlatFileId ia, ib;
    int same = fa && fb && plat_file_id(fa, &ia) && plat_file_id(fb, &ib) && ia.size == ib.size;
    if (same) {
        char* ba = (char*)chunk_buffer("compare buffer");
        char* bb = (char*)chunk_buffer("compare buffer");
        for (uint64_t off = 0;; off += CHUNK) {
            const int64_t ra = plat_file_pread(fa, ba, CHUNK, off);
            const int64_t rb = plat_file_pread(fb, bb, CHUNK, off);
            if (ra != rb || ra < 0 || memcmp(ba, bb, (size_t)ra) != 0) {
                same = 0;
                break;
            }
            if (ra == 0) break;
        }
        free(ba);
        free(bb);
    }
    plat_file_close(fa);
    plat_file_close(fb);
    return same;
}

int same_inode(const char* a, const char* b) {
    PlatFile* fa = plat_file_open(a);
    PlatFile* fb = plat_file_open(b);
    PlatFileId ia, ib;
    const int same = fa && fb && plat_file_id(fa, &ia) && plat_file_id(fb, &ib) && ia.volume == ib.volume &&
                     ia.file_id == ib.file_id;
    plat_file_close(fa);
    plat_file_close(fb);
    return same;
}

int copy_file(const char* src, const char* dst, int durable, uint64_t* bytes) {
    PlatFile* in = plat_fs_open(src, 0, nullptr);
    if (!in) {
        note_copy_failure(src);
        return -1;
    }
    PlatFile* out = plat_fs_create(dst, nullptr);
    if (!out) {
        note_copy_failure(dst);
        plat_file_close(in);
        return -1;
    }
    char* buf = (char*)chunk_buffer("copy buffer");
    int rc = 0;
    for (uint64_t off = 0;;) {
        const int64_t r = plat_file_pread(in, buf, CHUNK, off);
        if (r < 0) {
            note_copy_failure(src);
            rc = -1;
        }
        if (r <= 0) break;
        if (plat_file_pwrite(out, buf, (uint32_t)r, off) != r) {
            note_copy_failure(dst);
            rc = -1;
            break;
        }
        off += (uint64_t)r;
        if (bytes) *bytes += (uint64_t)r;
    }
    free(buf);
    if (rc == 0 && durable && !plat_file_fsync(out)) {
        note_copy_failure(dst);
        rc = -1;
    }
    plat_file_close(out);
    plat_file_close(in);
    return rc;
}

// A rename that another program's open file may hold up: retried while busy.
int rename_retry(const char* from, const char* to, int attempts) {
    int r = PLAT_FS_ERROR;
    for (int i = 0; i < attempts; i++) {
        if (i) plat_sleep_ms(RETRY_MS);
        r = plat_fs_rename(from, to, 1);
        if (r != PLAT_FS_BUSY) break;
    }
    return r;
}

bool exists(const char* path) { return plat_fs_kind(path) != PLAT_FS_MISSING; }

// Takes a folder out of the places start-up reads (one durable rename into save-tx/drop), then
// deletes it: a crash during the deletion, or a file that will not go, leaves no half folder
// where start-up would take it for a save. 0 when the folder is no longer at its place.
int drop_tree(const char* path) {
    if (!exists(path)) return 0;
    plat_fs_mkdir(S.drop_root);
    char to[FS_SAVE_PATH];
    int r = PLAT_FS_EXISTS;
    for (int i = 0; i < 100 && r == PLAT_FS_EXISTS; i++) {
        const int n = snprintf(to, sizeof to, "%s/%u", S.drop_root, (unsigned)plat_inc32(&S.drops));
        if (n < 0 || n >= (int)sizeof to) break;
        r = rename_retry(path, to, 1);
    }
    if (r != PLAT_FS_OK) return remove_tree(path);  // it cannot move: deleted in place
    S.remove_failed[0] = 0;
    if (remove_tree(to) != 0) {
        char cause[FS_SAVE_PATH + 300];
        describe_failure(cause, sizeof cause, S.remove_error, S.remove_failed);
        rt_log("fs: %s was moved out of the save folders but not fully deleted (%s); the next start deletes it", path,
               cause);
    } else {
        plat_fs_rmdir(S.drop_root);  // when nothing else waits in it
    }
    return 0;
}

// Where the newest save is changes only here, under root_lock, with moves counted: a rename of
// a folder that may be the newest save and, on success, the finished commit that waits.
int move_newest(const char* from, const char* to, int attempts, const char* ready) {
    int r = PLAT_FS_ERROR;
    for (int i = 0; i < attempts; i++) {
        if (i) plat_sleep_ms(RETRY_MS);
        plat_mutex_lock(&S.root_lock);
        r = plat_fs_rename(from, to, 1);
        if (r == PLAT_FS_OK && ready) snprintf(S.ready_root, sizeof S.ready_root, "%s", ready);
        S.moves++;
        plat_mutex_unlock(&S.root_lock);
        if (r != PLAT_FS_BUSY) break;
    }
    return r;
}

// ---- backups ----

struct BackupNames {
    char name[BACKUP_NAMES][BACKUP_NAME];
    int n;
};

int backup_add(const char* name, int kind, uint64_t, void* ctx) {
    BackupNames* b = (BackupNames*)ctx;
    if (kind != PLAT_FS_DIR || name[0] < '0' || name[0] > '9' || strlen(name) >= BACKUP_NAME) return 1;
    if (b->n == BACKUP_NAMES) return 0;
    snprintf(b->name[b->n++], BACKUP_NAME, "%s", name);
    return 1;
}

int by_text(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

void backup_names(BackupNames* b) {
    b->n = 0;
    plat_fs_list(S.backup_root, backup_add, b);
    if (b->n > 1) qsort(b->name, (size_t)b->n, BACKUP_NAME, by_text);
}

void prune_backups() {
    BackupNames b;
    backup_names(&b);
    for (int i = 0; i + BACKUPS_KEPT < b.n; i++) {
        char* path = join(S.backup_root, b.name[i]);
        drop_tree(path);
        free(path);
        crash_point("rotate.pruned");
    }
}

// Moves a remaining old save into save-backup under the time of replacement, then keeps the
// newest three. The pruning also runs without an old save: a crash between the move and the
// pruning must not leave a fourth backup for ever.
void rotate_backup() {
    if (exists(S.old_root)) {
        BackupNames b;
        backup_names(&b);
        const uint64_t ns = fs_save_clock_ns ? fs_save_clock_ns() : plat_unix_time_ns();
        struct tm tm = {};
        plat_gmtime((int64_t)(ns / 1000000000ull), &tm);
        char name[BACKUP_NAME + 16];
        snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d-%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned)(ns / 1000000ull % 1000));
        if (b.n > 0) {
            const char* newest = b.name[b.n - 1];
            const int len = (int)strlen(name);
            if (strcmp(name, newest) <= 0 && (int)strlen(newest) >= len) {
                unsigned counter = 0;
                sscanf(newest + len, "-%u", &counter);
                do {
                    counter++;
                    snprintf(name, sizeof name, "%.*s-%03u", len, newest, counter);
                } while (strcmp(name, newest) <= 0 && counter < 100000);
            }
        }
        char* to = join(S.backup_root, name);
        if (rename_retry(S.old_root, to, RETRIES) != PLAT_FS_OK) {
            rt_log("fs: cannot move the replaced save to save-backup; deleted");
            drop_tree(S.old_root);
        } else {
            crash_point("rotate.moved");
        }
        free(to);
    }
    prune_backups();
}

// ---- swap-in ----

int swap_in() {
    if (!S.ready_root[0]) return 0;
    rotate_backup();
    if (exists(S.save_root)) {
        if (move_newest(S.save_root, S.old_root, SWAP_OUT_RETRIES, nullptr) != PLAT_FS_OK) {
            char reason[512];
            if (!plat_fs_denied(plat_fs_os_error(), reason, sizeof reason))
                plat_fs_busy_reason(S.save_root, reason, sizeof reason);
            rt_log("fs: save commit: the committed save cannot be replaced (%s); the commit waits in %s and the "
                   "next Commit or start retries",
                   reason[0] ? reason : "a file in it is in use", S.ready_root);
            return -1;
        }
        crash_point("swap.old");
    }
    if (move_newest(S.ready_root, S.save_root, RETRIES, "") != PLAT_FS_OK) {
        rt_log("fs: save commit: cannot move the finished commit to the committed save; it waits in %s", S.ready_root);
        if (exists(S.old_root)) move_newest(S.old_root, S.save_root, RETRIES, nullptr);
        return -1;
    }
    crash_point("swap.new");
    rotate_backup();
    return 0;
}

// ---- start-up ----

struct ReadyScan {
    uint32_t seq;
    int pass;  // 0: find the highest, 1: remove the others
};

int ready_entry(const char* name, int kind, uint64_t, void* ctx) {
    ReadyScan* r = (ReadyScan*)ctx;
    uint32_t n;
    if (kind != PLAT_FS_DIR || !ready_number(name, &n)) return 1;
    if (r->pass == 0) {
        if (n > r->seq) r->seq = n;
    } else if (n > 0 && n == r->seq) {
        set_path(S.ready_root, "save path", "%s/%s", S.tx_root, name);
    }
    return 1;
}

int stale_ready(const char* name, int kind, uint64_t, void* ctx) {
    Listing* l = (Listing*)ctx;
    uint32_t n;
    if (kind == PLAT_FS_DIR && ready_number(name, &n) && n > 0 && n != S.ready_seq) listing_add(name, kind, 0, l);
    return 1;
}

void ready_scan() {
    ReadyScan r{0, 0};
    plat_fs_list(S.tx_root, ready_entry, &r);
    S.ready_seq = r.seq;
    S.ready_root[0] = 0;
    r.pass = 1;
    plat_fs_list(S.tx_root, ready_entry, &r);
    // Folders a crash or an undeletable file left on their way out.
    remove_tree(S.drop_root);
    Listing stale{};
    plat_fs_list(S.tx_root, stale_ready, &stale);
    for (int i = 0; i < stale.n; i++) {
        char* path = join(S.tx_root, stale.e[i].name);
        drop_tree(path);
        free(path);
        crash_point("recover.scan");
    }
    listing_free(&stale);
}

void rename_or_die(const char* from, const char* to, const char* message) {
    if (rename_retry(from, to, RETRIES) != PLAT_FS_OK) rt_fatal("%s", message);
}

const char* save_recover() {
    const bool s = exists(S.save_root), n = exists(S.new_root), o = exists(S.old_root), r = S.ready_root[0] != 0;
    const char* text;
    if (n && !s && !r) {
        rename_or_die(S.new_root, S.save_root, "fs: cannot complete an interrupted save commit");
        crash_point("recover.new");
        text = "completed an interrupted commit";
    } else {
        text = "nothing to recover";
        if (n) {
            if (drop_tree(S.new_root) != 0) rt_fatal("fs: cannot delete an unfinished save commit");
            crash_point("recover.new");
            text = "rolled back an unfinished commit";
        }
        if (!s && !r && o) {
            rename_or_die(S.old_root, S.save_root, "fs: cannot roll back an interrupted save commit");
            crash_point("recover.old");
            return "rolled back an interrupted commit";
        }
    }
    if (exists(S.old_root)) text = "moved the save an interrupted commit replaced to save-backup";
    return text;
}

void read_profile_name() {
    const char* v = cfg_get("KEZ_SAVE_PROFILE");
    snprintf(save_profile_name, sizeof save_profile_name, "default");
    if (!v || !v[0] || strcasecmp(v, "default") == 0) return;
    char clean[PROFILE_NAME];
    sanitize_profile_name(v, clean);
    if (clean[0] && strcasecmp(clean, "default") != 0) snprintf(save_profile_name, sizeof save_profile_name, "%s", clean);
}

// The instance that restarted this one (KEZ_RESTART_WAIT, "<process id>.<start>" as the restart
// hands it on); false when there is none or the value is not one, which is named.
bool restarted_by(uint32_t* pid, uint64_t* start) {
    const char* v = cfg_get("KEZ_RESTART_WAIT");
    if (!v) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long p = strtoull(v, &end, 10);
    const bool pid_ok = isdigit((unsigned char)v[0]) && errno == 0 && end && *end == '.' && p > 0 && p <= INT32_MAX;
    const char* s = pid_ok ? end + 1 : v;
    const unsigned long long t = pid_ok && isdigit((unsigned char)*s) ? strtoull(s, &end, 10) : 0;
    if (!pid_ok || !isdigit((unsigned char)*s) || errno != 0 || *end) {
        rt_log("fs: KEZ_RESTART_WAIT \"%s\" is not a process id and start time; no earlier instance is waited for",
               v);
        return false;
    }
    *pid = (uint32_t)p;
    *start = t;
    return true;
}

// The profile folder's instance lock: a second instance on the folder stops before it reads or
// makes anything there. A lock that cannot be taken (a FIFO, a folder or a link in its place, a
// folder the process may not write) stops the start too: unguarded, two instances would commit
// over each other's saves. The instance a restart started waits, a bounded time, for the one that
// restarted it to end and let the folder go.
void lock_profile(void*) {
    const char* profile = rt_config()->profile ? rt_config()->profile : "";
    // "" would put the lock, the saves and the account at the file system's root.
    if (!profile[0]) rt_fatal("fs: no profile folder is set (its name is empty)");
    // Made here, so that a folder that cannot be made is named with its cause (a read-only file
    // system), not with the missing lock file that follows from it.
    make_dirs(profile);
    char path[FS_SAVE_PATH];
    set_path(path, "profile path", "%s/%s", profile, "instance.lock");
    uint32_t holder = 0;
    const char* found = nullptr;
    int r = plat_fs_lock(path, &holder, &found);
    uint32_t parent = 0;
    uint64_t started = 0;
    if (r == PLAT_FS_BUSY && restarted_by(&parent, &started) && holder == parent &&
        plat_process_start(parent) == started) {
        rt_log("fs: the profile folder %s is still held by the instance that restarted this one (process %u); "
               "waiting up to %u s for it to end",
               profile, holder, FS_RESTART_WAIT_S);
        if (!plat_process_wait_end(parent, started, FS_RESTART_WAIT_S * 1000u))
            rt_fatal("fs: the instance that restarted this one (process %u) still holds the profile folder %s after "
                     "%u s; one instance runs per profile folder",
                     parent, profile, FS_RESTART_WAIT_S);
        r = plat_fs_lock(path, &holder, &found);
        if (r == PLAT_FS_OK) rt_log("fs: the instance that restarted this one has ended; the profile folder is taken");
    }
    if (r == PLAT_FS_BUSY)
        rt_fatal("fs: the profile folder %s is in use by another instance (process %u); one instance runs per "
                 "profile folder",
                 profile, holder);
    if (r != PLAT_FS_OK) {
        char why[256];
        plat_file_why(found, why, sizeof why);
        rt_fatal("fs: cannot lock the profile folder %s with %s: %s; one instance runs per profile folder, and "
                 "without the lock another would not be noticed",
                 profile, path, why);
    }
}

void start(void*) {
    if (!S.profile[0]) {
        const char* p = rt_config()->profile ? rt_config()->profile : "";
        if (strlen(p) >= sizeof S.profile) rt_fatal("fs: %s", "profile path");
        snprintf(S.profile, sizeof S.profile, "%s", p);
    }
    if (!S.profile[0]) rt_fatal("fs: no profile folder is set (its name is empty)");
    read_profile_name();
    if (!save_profile_base(S.profile, save_profile_name, S.base)) rt_fatal("fs: %s", "save path");
    char save_dir[FS_SAVE_PATH];
    set_path(save_dir, "profile path", "%s/%s", S.base, "save");
    make_dirs(S.profile);
    fs_profile_lock();
    make_dirs(S.base);
    make_dirs(save_dir);
    uint64_t uid[2];
    account_uid(uid);
    char folder[40];
    snprintf(folder, sizeof folder, "%016llx%016llx", (unsigned long long)uid[1], (unsigned long long)uid[0]);
    set_path(S.save_root, "save path", "%s/%s", save_dir, folder);
    set_path(S.tx_root, "save path", "%s/%s", S.base, "save-tx");
    set_path(S.work_root, "save path", "%s/%s", S.tx_root, "work");
    set_path(S.backup_root, "save path", "%s/%s", S.base, "save-backup");
    set_path(S.new_root, "save path", "%s/%s", S.tx_root, "new");
    set_path(S.old_root, "save path", "%s/%s", S.tx_root, "old");
    set_path(S.drop_root, "save path", "%s/%s", S.tx_root, "drop");
    make_dirs(S.tx_root);
    make_dirs(S.backup_root);

    plat_mutex_lock(&S.tx_lock);
    ready_scan();
    const char* text = save_recover();
    rotate_backup();
    if (S.ready_root[0])
        text = swap_in() == 0 ? "completed a finished commit" : "a finished commit still waits in save-tx; the game loads it from there";
    if (exists(S.work_root)) {
        S.remove_failed[0] = 0;
        int tries = 0;
        while (remove_tree(S.work_root) != 0) {
            if (++tries > RETRIES)
                rt_fatal("fs: cannot delete the old save working copy: %s (OS error %d)", S.remove_failed, S.remove_error);
            plat_sleep_ms(RETRY_MS);
        }
        crash_point("recover.work");
        if (strcmp(text, "nothing to recover") == 0)
            text = "deleted the last run's working copy (changes after its last Commit)";
    }
    rt_log("host save recovery: %s", text);
    make_dirs(S.save_root);
    plat_mutex_unlock(&S.tx_lock);

    char path[FS_SAVE_PATH];
    set_path(path, "save path", "%s/%s", save_dir, "kez_save_meta.ini");
    __atomic_store_n(&save_tainted_cached, read_tainted_file(path), __ATOMIC_SEQ_CST);
    set_path(path, "profile path", "%s/%s", S.profile, "temp");
    remove_tree(path);
    make_dirs(path);
    set_path(path, "profile path", "%s/%s", S.profile, "cache");
    make_dirs(path);
    __atomic_store_n(&S.storage_ready, 1, __ATOMIC_SEQ_CST);
    rt_log("host save storage: %s (profile '%s', cheats_used=%d)", S.save_root, save_profile_name, save_tainted_cached);
}

// ---- commit ----

// A failed commit: logged with its cause; the save stays marked changed, so the next Commit tries
// again. When the game was already told 0 the Commit is owed until one succeeds.
uint32_t commit_failed(const char* what, const char* cause, bool answered) {
    snprintf(S.fail_cause, sizeof S.fail_cause, "%s", cause);
    if (answered) plat_xchg32(&S.commit_owed, 1);
    rt_log("fs: save commit: %s (%s); the newest save is unchanged%s", what, cause,
           answered && !S.exiting ? "; the Commit stays pending and is written again at the next Commit and at exit"
                                  : "");
    drop_tree(S.new_root);
    plat_xchg32(&S.save_dirty, 1);
    return FS_SAVE_FAILED;
}

// answered: the game was told 0 already (the commit runs on its own thread, or again at exit).
uint32_t save_commit_locked(bool answered) {
    const uint64_t t0 = plat_now_ns();
    // Changes in flight end before the copy starts; new ones wait for the commit's end. The mark
    // is cleared now, so a change during the commit marks the save again.
    plat_mutex_lock(&S.pend_lock);
    while (S.changing > 0) plat_cond_wait(&S.pend_cv, &S.pend_lock);
    plat_xchg32(&S.save_dirty, 0);
    plat_mutex_unlock(&S.pend_lock);

    const char* base = newest_save();
    if (!exists(base)) base = nullptr;
    int files = 0, linked = 0;
    uint64_t bytes = 0;
    char cause[FS_SAVE_PATH + 300];
    S.remove_failed[0] = 0;
    if (drop_tree(S.new_root) != 0) {
        describe_failure(cause, sizeof cause, S.remove_error, S.remove_failed);
        return commit_failed("copying the working copy failed", cause, answered);
    }
    S.copy_failed[0] = 0;
    if (copy_tree(S.work_root, S.new_root, base, 1, &files, &linked, &bytes) != 0) {
        describe_failure(cause, sizeof cause, S.copy_error, S.copy_failed);
        return commit_failed("copying the working copy failed", cause, answered);
    }
    crash_point("commit.staged");
    if (base && linked == files && same_tree(S.new_root, base)) {
        drop_tree(S.new_root);
        plat_xchg32(&S.commit_owed, 0);
        const int waits = swap_in();
        rt_log("fs commit save: %d files, none changed, in %.0f ms%s", files, (double)(plat_now_ns() - t0) / 1e6,
               waits ? "; the newest save waits in save-tx" : "");
        return 0;
    }
    if (S.ready_seq >= FS_READY_MAX) {
        snprintf(cause, sizeof cause, "ready-%010u", S.ready_seq);
        return commit_failed("ready numbers used up", cause, answered);
    }
    char ready[FS_SAVE_PATH], superseded[FS_SAVE_PATH];
    const int n = snprintf(ready, sizeof ready, "%s/ready-%010u", S.tx_root, S.ready_seq + 1);
    snprintf(superseded, sizeof superseded, "%s", S.ready_root);
    if (n < 0 || n >= (int)sizeof ready) return commit_failed("cannot finish the staging copy", "save path", answered);
    if (move_newest(S.new_root, ready, RETRIES, ready) != PLAT_FS_OK) {
        plat_fs_error_text(plat_fs_os_error(), cause, sizeof cause);
        return commit_failed("cannot finish the staging copy", cause, answered);
    }
    crash_point("commit.point");
    S.ready_seq++;
    plat_xchg32(&S.commit_owed, 0);
    if (superseded[0]) {
        // Superseded: the new commit holds everything it held.
        drop_tree(superseded);
        crash_point("commit.superseded");
    }
    const int waits = swap_in();
    rt_log("fs commit save: %d files, %d changed (%.1f MiB written), %d unchanged linked, in %.0f ms%s", files,
           files - linked, (double)bytes / 1048576.0, linked, (double)(plat_now_ns() - t0) / 1e6,
           waits ? "; waits in save-tx" : "");
    return 0;
}

uint32_t commit_run(bool answered) {
    plat_mutex_lock(&S.tx_lock);
    const uint32_t r = save_commit_locked(answered);
    plat_mutex_unlock(&S.tx_lock);
    plat_mutex_lock(&S.pend_lock);
    plat_xchg32(&S.commit_pending, 0);
    plat_cond_broadcast(&S.pend_cv);
    plat_mutex_unlock(&S.pend_lock);
    return r;
}

void commit_main(void*) { commit_run(true); }

}  // namespace

// ---- tree operations ----

void make_dirs(const char* path) {
    char p[FS_SAVE_PATH];
    if (strlen(path) >= sizeof p) rt_fatal("fs: %s", "profile path");
    if (!path[0]) rt_fatal("fs: cannot create a directory without a name");
    snprintf(p, sizeof p, "%s", path);
    // The first refusal of a part (a read-only file system) is the cause to name, not the
    // missing parent the last part then meets.
    int first = 0;
    for (char* s = p + 1; *s; s++) {
        if ((*s != '/' && *s != '\\') || s[-1] == ':') continue;
        const char c = *s;
        *s = 0;
        const int r = plat_fs_mkdir(p);
        if (r != PLAT_FS_OK && r != PLAT_FS_EXISTS && !first) first = plat_fs_os_error();
        *s = c;
    }
    const int r = plat_fs_mkdir(p);
    if (plat_fs_kind(p) != PLAT_FS_DIR) {
        char why[160] = "something else is in its place";
        if (r != PLAT_FS_OK && r != PLAT_FS_EXISTS)
            plat_fs_error_text(r == PLAT_FS_NOT_FOUND && first ? first : plat_fs_os_error(), why, sizeof why);
        rt_fatal("fs: cannot create directory %s: %s", path, why);
    }
}

int remove_tree(const char* path) {
    const int kind = plat_fs_kind(path);
    if (kind == PLAT_FS_MISSING) return 0;
    if (kind == PLAT_FS_FILE) {
        const int r = plat_fs_unlink(path);
        if (r == PLAT_FS_OK || r == PLAT_FS_NOT_FOUND) return 0;
        note_remove_failure(path);
        return -1;
    }
    if (kind == PLAT_FS_LINK) {
        if (plat_fs_unlink(path) == PLAT_FS_OK || plat_fs_rmdir(path) == PLAT_FS_OK) return 0;
        note_remove_failure(path);
        return -1;
    }
    int rc = 0;
    Listing l;
    if (list_dir(path, &l) != PLAT_FS_OK) {
        note_remove_failure(path);
        rc = -1;
    }
    for (int i = 0; i < l.n; i++) {
        char* child = join(path, l.e[i].name);
        if (remove_tree(child) != 0) rc = -1;
        free(child);
    }
    listing_free(&l);
    if (rc == 0) {
        const int r = plat_fs_rmdir(path);
        if (r != PLAT_FS_OK && r != PLAT_FS_NOT_FOUND) {
            note_remove_failure(path);
            rc = -1;
        }
    }
    return rc;
}

int copy_tree(const char* src, const char* dst, const char* base, int durable, int* nfiles, int* nlinked,
              uint64_t* bytes) {
    if (plat_fs_mkdir(dst) != PLAT_FS_OK) {
        note_copy_failure(dst);
        return -1;
    }
    Listing l;
    if (list_dir(src, &l) != PLAT_FS_OK) {
        note_copy_failure(src);
        return -1;
    }
    int rc = 0;
    for (int i = 0; i < l.n && rc == 0; i++) {
        const Listed& e = l.e[i];
        if (e.kind == PLAT_FS_LINK) {
            name_link_left_out(src, e.name);
            continue;
        }
        char* s = join(src, e.name);
        char* d = join(dst, e.name);
        char* b = base ? join(base, e.name) : nullptr;
        if (b && plat_fs_kind(b) != e.kind) {
            free(b);
            b = nullptr;
        }
        if (e.kind == PLAT_FS_DIR) {
            rc = copy_tree(s, d, b, durable, nfiles, nlinked, bytes);
        } else {
            if (b && same_file(s, b) && plat_fs_link(b, d) == PLAT_FS_OK) {
                if (nlinked) ++*nlinked;
            } else {
                rc = copy_file(s, d, durable, bytes);
            }
            if (rc == 0) {
                if (nfiles) ++*nfiles;
                if (durable) crash_point("copy.file");
            }
        }
        free(s);
        free(d);
        free(b);
    }
    listing_free(&l);
    if (rc == 0 && durable) {
        plat_fs_sync_dir(dst);
        crash_point("copy.dir");
    }
    return rc;
}

int same_tree(const char* a, const char* b) {
    Listing la, lb;
    const int ra = list_dir(a, &la), rb = list_dir(b, &lb);
    int same = ra == PLAT_FS_OK && rb == PLAT_FS_OK && la.n == lb.n;
    if (same && la.n > 0) {
        qsort(la.e, (size_t)la.n, sizeof(Listed), by_name);
        qsort(lb.e, (size_t)lb.n, sizeof(Listed), by_name);
    }
    for (int i = 0; same && i < la.n; i++) {
        const Listed &x = la.e[i], &y = lb.e[i];
        if (strcmp(x.name, y.name) != 0 || x.kind != y.kind || x.kind == PLAT_FS_LINK) {
            same = 0;
            break;
        }
        char* pa = join(a, x.name);
        char* pb = join(b, y.name);
        same = x.kind == PLAT_FS_DIR ? same_tree(pa, pb) : same_inode(pa, pb);
        free(pa);
        free(pb);
    }
    listing_free(&la);
    listing_free(&lb);
    return same;
}

int ready_number(const char* name, uint32_t* out) {
    if (strncmp(name, "ready-", 6) != 0) return 0;
    const char* p = name + 6;
    if (*p < '0' || *p > '9') return 0;
    uint64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > FS_READY_MAX) return 0;  // checked at every digit: no overflow
    }
    *out = (uint32_t)v;
    return 1;
}

// ---- profiles ----

void sanitize_profile_name(const char* in, char* out) {
    size_t n = 0;
    for (const char* p = in ? in : ""; *p && n < PROFILE_NAME - 1; p++) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            out[n++] = c;
        else if (c == ' ')
            out[n++] = '_';
    }
    out[n] = 0;
}

int save_profile_base(const char* profile, const char* name, char* out) {
    char clean[PROFILE_NAME];
    sanitize_profile_name(name, clean);
    int n;
    if (!name || !name[0] || strcasecmp(name, "default") == 0 || !clean[0] || strcasecmp(clean, "default") == 0)
        n = snprintf(out, FS_SAVE_PATH, "%s", profile);
    else
        n = snprintf(out, FS_SAVE_PATH, "%s/saves/%s", profile, clean);
    return n >= 0 && n < FS_SAVE_PATH;
}

int read_tainted_file(const char* path) {
    uint64_t size = 0;
    char* text = plat_file_read(path, &size);
    if (!text) return 0;
    int tainted = 0;
    for (char* line = text; line < text + size;) {
        char* end = (char*)memchr(line, '\n', (size_t)(text + size - line));
        if (!end) end = text + size;
        // Lines are read 255 bytes at a time; the rest of a longer line reads as a line of its own.
        for (char* seg = line; seg < end; seg += 255) {
            const size_t len = (size_t)(end - seg) < 255 ? (size_t)(end - seg) : 255;
            if (len >= 12 && memcmp(seg, "cheats_used=", 12) == 0) {
                long v = 0;
                for (size_t i = 12; i < len && seg[i] >= '0' && seg[i] <= '9'; i++) v = v * 10 + (seg[i] - '0');
                tainted = v != 0;
                free(text);
                return tainted;
            }
        }
        line = end + 1;
    }
    free(text);
    return tainted;
}

const char* fs_save_profile_current() {
    storage_init();
    return save_profile_name;
}

int fs_save_tainted_cached() { return __atomic_load_n(&save_tainted_cached, __ATOMIC_SEQ_CST); }

// ---- interface ----

void storage_init() {
    plat_once(&S.ready, start, nullptr);
}

void save_wait_commit() {
    if (!__atomic_load_n(&S.commit_pending, __ATOMIC_SEQ_CST)) return;
    plat_mutex_lock(&S.pend_lock);
    while (S.commit_pending) plat_cond_wait(&S.pend_cv, &S.pend_lock);
    plat_mutex_unlock(&S.pend_lock);
}

int fs_save_flush() {
    save_wait_commit();
    if (!__atomic_load_n(&S.commit_owed, __ATOMIC_SEQ_CST)) return 0;
    // The game was told a Commit succeeded that is not written: one more try, as a Commit.
    plat_mutex_lock(&S.pend_lock);
    while (S.commit_pending) plat_cond_wait(&S.pend_cv, &S.pend_lock);
    const bool again = __atomic_load_n(&S.commit_owed, __ATOMIC_SEQ_CST);
    if (again) plat_xchg32(&S.commit_pending, 1);
    plat_mutex_unlock(&S.pend_lock);
    if (again) {
        rt_log("fs: exit: writing the save's last Commit again");
        S.exiting = 1;
        commit_run(true);
    }
    plat_mutex_lock(&S.tx_lock);
    if (!__atomic_load_n(&S.commit_owed, __ATOMIC_SEQ_CST)) {
        // Written: a working copy kept only for it goes, as the unmount would have done.
        if (S.save_mounts == 0) remove_tree(S.work_root);
        plat_mutex_unlock(&S.tx_lock);
        return 0;
    }
    rt_log("fs: exit: the save's last Commit is not written (%s); the save on disk is the one before it, and what "
           "the game saved stays in %s until the next start deletes it",
           S.fail_cause, S.work_root);
    plat_mutex_unlock(&S.tx_lock);
    return -1;
}

namespace {
// The first of the exit saves: a running Commit finishes before anything else is written.
void fs_save_flush_at_exit() { fs_save_flush(); }
}  // namespace
RT_EXIT_HOOK(10, "saves", fs_save_flush_at_exit);

void save_change_begin() {
    plat_mutex_lock(&S.pend_lock);
    while (S.commit_pending) plat_cond_wait(&S.pend_cv, &S.pend_lock);
    S.changing++;
    plat_xchg32(&S.save_dirty, 1);
    plat_mutex_unlock(&S.pend_lock);
}

void save_change_end() {
    plat_mutex_lock(&S.pend_lock);
    if (--S.changing == 0) plat_cond_broadcast(&S.pend_cv);
    plat_mutex_unlock(&S.pend_lock);
}

void save_touched() {
    save_change_begin();
    save_change_end();
}

uint32_t save_commit() {
    plat_mutex_lock(&S.pend_lock);
    while (S.commit_pending) plat_cond_wait(&S.pend_cv, &S.pend_lock);
    if (!__atomic_load_n(&S.save_dirty, __ATOMIC_SEQ_CST)) {
        plat_mutex_unlock(&S.pend_lock);
        if (plat_inc64(&S.unchanged_requests) == 1) rt_log("fs commit save: nothing changed (logged once)");
        return 0;
    }
    plat_xchg32(&S.commit_pending, 1);
    plat_mutex_unlock(&S.pend_lock);
    if (plat_thread_spawn(commit_main, nullptr, "save commit", 0)) return 0;
    rt_log("fs: cannot start the save commit thread; committing on the game thread");
    return commit_run(false);
}

void save_tx_lock() { plat_mutex_lock(&S.tx_lock); }
void save_tx_unlock() { plat_mutex_unlock(&S.tx_lock); }

void save_unmount_lock() {
    for (;;) {
        save_wait_commit();
        plat_mutex_lock(&S.tx_lock);
        if (!__atomic_load_n(&S.commit_pending, __ATOMIC_SEQ_CST)) return;
        plat_mutex_unlock(&S.tx_lock);
    }
}

void save_mount_add() {
    if (S.save_mounts == 0) work_create();
    S.save_mounts++;
}

void save_mount_drop() {
    if (S.save_mounts > 0 && --S.save_mounts == 0) work_discard();
}

int save_mount_count() { return S.save_mounts; }

void work_create() {
    if (__atomic_load_n(&S.commit_owed, __ATOMIC_SEQ_CST) && exists(S.work_root)) {
        // What the game committed last is only here: it stays the working copy.
        rt_log("host save working copy: kept, with the last Commit that is not written yet");
        return;
    }
    int files = 0;
    uint64_t bytes = 0;
    char cause[FS_SAVE_PATH + 300];
    S.remove_failed[0] = 0;
    S.copy_failed[0] = 0;
    if (remove_tree(S.work_root) != 0) {
        describe_failure(cause, sizeof cause, S.remove_error, S.remove_failed);
        rt_fatal("fs: cannot make the save working copy (%s)", cause);
    }
    if (copy_tree(newest_save(), S.work_root, nullptr, 0, &files, nullptr, &bytes) != 0) {
        describe_failure(cause, sizeof cause, S.copy_error, S.copy_failed);
        rt_fatal("fs: cannot make the save working copy (%s)", cause);
    }
    plat_xchg32(&S.save_dirty, 0);
    rt_log("host save working copy: %d files, %.1f MiB", files, (double)bytes / 1048576.0);
}

void work_discard() {
    if (__atomic_load_n(&S.commit_owed, __ATOMIC_SEQ_CST)) {
        rt_log("fs: save unmounted after a Commit that could not be written (%s); its working copy stays for the "
               "next Commit and the exit",
               S.fail_cause);
        return;
    }
    if (plat_xchg32(&S.save_dirty, 0)) rt_log("fs: save unmounted without Commit; changes discarded");
    if (remove_tree(S.work_root) != 0) rt_log("fs: save working copy not fully deleted (a file still open?)");
}

const FsSavePaths* fs_save_paths() {
    // The buffers never move; ready_root's content is the commit's (see newest_save).
    static const FsSavePaths p{S.profile, S.base,    S.save_root,   S.tx_root,   S.work_root,
                               S.new_root, S.old_root, S.backup_root, S.ready_root};
    return &p;
}

const char* newest_save() { return S.ready_root[0] ? S.ready_root : S.save_root; }

uint32_t save_newest_for_read(char* out) {
    save_wait_commit();
    plat_mutex_lock(&S.root_lock);
    snprintf(out, FS_SAVE_PATH, "%s", newest_save());
    const uint32_t moves = S.moves;
    plat_mutex_unlock(&S.root_lock);
    return moves;
}

int save_newest_moved(uint32_t since) {
    plat_mutex_lock(&S.root_lock);
    const int moved = S.moves != since;
    plat_mutex_unlock(&S.root_lock);
    return moved;
}

void fs_profile_lock() {
    plat_once(&S.locked, lock_profile, nullptr);
}
uint32_t fs_save_ready_seq() { return S.ready_seq; }
int fs_save_dirty() { return __atomic_load_n(&S.save_dirty, __ATOMIC_SEQ_CST); }
