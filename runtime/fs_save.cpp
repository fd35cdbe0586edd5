// Save storage with a crash-safe commit.
//
// Locks: tx_lock is held by the whole commit, by start-up's repairs, by the save mount while it
// makes the working copy and by the unmount; it is taken before the mount table's lock.
// pend_lock with pend_cv guards the waits for commit_pending and the count of changes in flight:
// a change begins only while no Commit is pending and a Commit copies only once no change is in
// flight, so the copy never sees a half-written file. commit_pending is set before the "save
// commit" thread starts and cleared by it after it released tx_lock.
//
// Crash safety: the staging copy (save-tx/new) is flushed file by file and folder by folder, then
// one durable rename turns it into save-tx/ready-N, the commit point. Everything after it (the
// committed save to save-tx/old, ready-N to the committed save, old into save-backup) is a
// durable rename that start-up can finish or undo; every deletion first takes its folder out of
// the places start-up reads, so a crash never leaves half a save in them.
#include "fs_save.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cfg.h"
#include "log.h"
#include "ov_account.h"
#include "platform/platform.h"
#include "start.h"

// Keeps a save as a committed folder and a separate working copy, so that changes count only once
// they are committed. storage_init builds the paths once, repairs what an interrupted run left,
// and must come before the mount and commit calls, which use those paths as they stand. The first
// mount copies the newest save into the working copy, writers bracket their changes with
// save_change_begin and save_change_end, and save_commit turns the working copy into a new save on
// its own thread. The last unmount deletes the working copy with whatever was not committed.
// Paths, counters and locks are shared through S.
void (*fs_save_crash)(const char* point);
// When set, this replaces the system clock for backup names; it returns nanoseconds of Unix time,
// which rotate_backup splits into seconds and milliseconds.
uint64_t (*fs_save_clock_ns)();

namespace {

constexpr size_t CHUNK = 1u << 20;
// rename_retry sleeps only between attempts, so 40 attempts wait at most 39 * 50 ms = 1.95 s.
constexpr int RETRIES = 40;
// Few attempts (at most 150 ms of waiting) are enough here: when the committed save stays busy,
// the finished commit remains in its ready folder and newest_save uses it from there.
constexpr int SWAP_OUT_RETRIES = 4;
constexpr uint32_t RETRY_MS = 50;
constexpr int BACKUPS_KEPT = 3;
constexpr int BACKUP_NAMES = 64;
// A generated name has 19 characters (8 date digits, 6 time digits, 3 of milliseconds and two
// dashes), or 23 with a three-digit counter, so it fits with its terminator.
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
    char drop_root[FS_SAVE_PATH];  // a folder on its way out, outside the backups and saves
    // Path of a finished commit that has not yet become the committed save, or empty when none
    // waits. newest_save and swap_in decide by its first character alone.
    char ready_root[FS_SAVE_PATH];
    char backup_root[FS_SAVE_PATH];
    volatile int32_t commit_pending;
    // 1 when the working copy may differ from the newest save. It is set as a change begins,
    // cleared as a commit starts copying, and set again when that commit fails.
    volatile int32_t save_dirty;
    int changing;  // changes in flight, under pend_lock
    // Mounts sharing the one working copy. The functions that change it take no lock themselves,
    // so the caller has to hold tx_lock.
    int save_mounts;
    // Highest ready number found at start-up or used since; the next commit takes this plus one,
    // and 0 means none.
    uint32_t ready_seq;
    volatile int32_t storage_ready;
    // First path a deletion failed on, with its OS error beside it; start empties it before the
    // deletion it wants to report on.
    char remove_failed[FS_SAVE_PATH];
    int remove_error;
    PlatMutex tx_lock;
    PlatMutex pend_lock;
    PlatCond pend_cv;
    PlatOnce ready;
    volatile int64_t unchanged_requests;
};
SaveState S = {};
// The active profile's clean name, and its taint flag once start-up has read it.
char save_profile_name[PROFILE_NAME] = "default";
// -1 means start-up has not read the flag yet; afterwards it is 0 or 1.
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
// Owns its array and each name in it. The all-zero state is a valid empty list, so listing_free
// works on it too.
struct Listing {
    Listed* e;
    int n;
    int cap;
};

// Callback for plat_fs_list. The name is duplicated so that the list does not depend on the
// caller's buffer, and the array doubles from 16 entries; running out of memory is fatal, so a
// list is never silently short for that reason.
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

// Puts two listings into the same order, so that same_tree can compare entries index by index.
int by_name(const void* a, const void* b) { return strcmp(((const Listed*)a)->name, ((const Listed*)b)->name); }

// dir + "/" + name on the heap.
char* join(const char* dir, const char* name) {
    // The two extra bytes are the slash and the terminator; the second memcpy brings the
    // terminator along with the name. The caller frees the result.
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
    // snprintf returns the length it needed, so a value of FS_SAVE_PATH or more means that the
    // path was cut.
    const int n = snprintf(out, FS_SAVE_PATH, fmt, a, b);
    if (n < 0 || n >= FS_SAVE_PATH) rt_fatal("fs: %s", what);
}

// Keeps only the first failure, which is the cause: remove_tree does not even try to remove a
// folder once something inside it has failed.
void note_remove_failure(const char* path) {
    if (S.remove_failed[0]) return;
    snprintf(S.remove_failed, sizeof S.remove_failed, "%s", path);
    S.remove_error = plat_fs_os_error();
}

// ---- file comparison and copy ----

void* chunk_buffer(const char* what) {
    void* p = malloc(CHUNK);
    if (!p) rt_fatal("fs: %s", what);
    return p;
}

// Compares sizes first, then contents chunk by chunk. A file that cannot be opened or read counts
// as different, which makes copy_tree copy it instead of linking it. Two empty files are the same:
// both first reads return 0 and the loop ends.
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
            // The order matters: a negative read result must be caught before it is converted to a
            // size for memcmp.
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

// True when both paths lead to one file on one volume, as hard links do. This proves equal content
// without reading it, which is enough after copy_tree has linked the unchanged files.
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

// Returns 0 or -1. A failure can leave a partial target behind, so the commit deletes its whole
// staging folder when any copy fails. The byte count is added to, not reset, so that it sums over
// a tree.
int copy_file(const char* src, const char* dst, int durable, uint64_t* bytes) {
    PlatFile* in = plat_fs_open(src, 0, nullptr);
    if (!in) return -1;
    PlatFile* out = plat_fs_create(dst, nullptr);
    if (!out) {
        plat_file_close(in);
        return -1;
    }
    char* buf = (char*)chunk_buffer("copy buffer");
    int rc = 0;
    for (uint64_t off = 0;;) {
        const int64_t r = plat_file_pread(in, buf, CHUNK, off);
        // Below zero is a read error, zero is the normal end of the file; both leave the loop, but
        // only the first fails the copy.
        if (r < 0) rc = -1;
        if (r <= 0) break;
        // A short write also fails the copy, or a truncated file could be committed.
        if (plat_file_pwrite(out, buf, (uint32_t)r, off) != r) {
            rc = -1;
            break;
        }
        off += (uint64_t)r;
        if (bytes) *bytes += (uint64_t)r;
    }
    free(buf);
    // A failed flush has to fail the copy: the commit point may be reached only with file contents
    // already on disk.
    if (rc == 0 && durable && !plat_file_fsync(out)) rc = -1;
    plat_file_close(out);
    plat_file_close(in);
    return rc;
}

// A rename that another program's open file may hold up: retried while busy.
int rename_retry(const char* from, const char* to, int attempts) {
    // This is the result if attempts is zero or less. Only a busy result is retried; success and
    // every other error return at once.
    int r = PLAT_FS_ERROR;
    for (int i = 0; i < attempts; i++) {
        if (i) plat_sleep_ms(RETRY_MS);
        r = plat_fs_rename(from, to, 1);
        if (r != PLAT_FS_BUSY) break;
    }
    return r;
}

bool exists(const char* path) { return plat_fs_kind(path) != PLAT_FS_MISSING; }

// Takes a folder out of the places start-up reads (one durable rename into the transaction
// folder), then deletes it: a crash during the deletion leaves no half folder behind there.
void drop_tree(const char* path) {
    // Removes what an earlier drop may have left, so that the name is free for the rename. If the
    // rename still fails, the folder is deleted where it stands.
    remove_tree(S.drop_root);
    if (rename_retry(path, S.drop_root, 1) == PLAT_FS_OK)
        remove_tree(S.drop_root);
    else
        remove_tree(path);
}

// ---- backups ----

struct BackupNames {
    char name[BACKUP_NAMES][BACKUP_NAME];
    int n;
};

// Only folders whose names begin with a digit count as backups, so a folder with another name is
// neither counted nor pruned. Returning 0 ends the listing once the table is full.
int backup_add(const char* name, int kind, uint64_t, void* ctx) {
    BackupNames* b = (BackupNames*)ctx;
    if (kind != PLAT_FS_DIR || name[0] < '0' || name[0] > '9' || strlen(name) >= BACKUP_NAME) return 1;
    if (b->n == BACKUP_NAMES) return 0;
    snprintf(b->name[b->n++], BACKUP_NAME, "%s", name);
    return 1;
}

int by_text(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

// Text order is also time order, because the names run from year down to millisecond with
// zero-padded fields. Index 0 is therefore the oldest backup.
void backup_names(BackupNames* b) {
    b->n = 0;
    plat_fs_list(S.backup_root, backup_add, b);
    if (b->n > 1) qsort(b->name, (size_t)b->n, BACKUP_NAME, by_text);
}

void prune_backups() {
    BackupNames b;
    backup_names(&b);
    // With five backups this removes indexes 0 and 1 and keeps 2, 3 and 4; with three or fewer it
    // removes none.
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
            // The name does not sort after the newest backup when the clock went back or two moves
            // share a millisecond. Pruning goes by name, so the order is kept by reusing the
            // newest backup's first 19 characters with a higher counter: a newest name without a
            // counter gives "-001", one ending in "-009" gives "-010". The length check keeps
            // newest + len inside the string.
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
        // old_root must be empty afterwards in either case, since swap_in moves the committed save
        // there. If the move fails, deleting loses only a backup, as a newer save is already in
        // place or waiting in a ready folder.
        if (rename_retry(S.old_root, to, RETRIES) != PLAT_FS_OK) {
            rt_log("fs: cannot move the replaced save to save-backup; deleted");
            remove_tree(S.old_root);
        } else {
            crash_point("rotate.moved");
        }
        free(to);
    }
    prune_backups();
}

// ---- swap-in ----

int swap_in() {
    // Returns 0 when the swap is done or nothing waits, and -1 when the finished commit has to
    // stay in its ready folder.
    if (!S.ready_root[0]) return 0;
    // Clears old_root first; the replaced save of an earlier interrupted swap may still be in it.
    rotate_backup();
    if (exists(S.save_root)) {
        if (rename_retry(S.save_root, S.old_root, SWAP_OUT_RETRIES) != PLAT_FS_OK) {
            char reason[512];
            plat_fs_busy_reason(S.save_root, reason, sizeof reason);
            rt_log("fs: save commit: the committed save cannot be replaced (%s); the commit waits in %s and the "
                   "next Commit or start retries",
                   reason[0] ? reason : "a file in it is in use", S.ready_root);
            return -1;
        }
        crash_point("swap.old");
    }
    if (rename_retry(S.ready_root, S.save_root, RETRIES) != PLAT_FS_OK) {
        rt_log("fs: save commit: cannot move the finished commit to the committed save; it waits in %s", S.ready_root);
        // Puts the previous save back so that the committed folder is not left missing. ready_root
        // stays set, so newest_save still returns the newer commit and a later call tries again.
        if (exists(S.old_root)) rename_retry(S.old_root, S.save_root, RETRIES);
        return -1;
    }
    crash_point("swap.new");
    // Cleared only after the rename succeeded; from here on newest_save returns the committed
    // folder.
    S.ready_root[0] = 0;
    rotate_backup();
    return 0;
}

// ---- start-up ----

struct ReadyScan {
    uint32_t seq;
    int pass;  // 0: find the highest, 1: remove the others
};

// The first pass finds the highest number, the second stores the path of the folder that has it.
// The path is built from the name as found, because "ready-7" and "ready-0000000007" both read as
// 7. Number 0 is ignored, as it stands for no ready folder.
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

// Only collects the outdated folders; ready_scan deletes them after the listing has ended, so the
// directory does not change while it is being read.
int stale_ready(const char* name, int kind, uint64_t, void* ctx) {
    Listing* l = (Listing*)ctx;
    uint32_t n;
    if (kind == PLAT_FS_DIR && ready_number(name, &n) && n > 0 && n != S.ready_seq) listing_add(name, kind, 0, l);
    return 1;
}

// Must run before save_recover, which looks at ready_root. Two ready folders can exist when a run
// ended between the commit point and the removal of the superseded one: with ready-3 and ready-4,
// ready_seq becomes 4, ready_root names ready-4, and ready-3 is deleted.
void ready_scan() {
    ReadyScan r{0, 0};
    plat_fs_list(S.tx_root, ready_entry, &r);
    S.ready_seq = r.seq;
    S.ready_root[0] = 0;
    r.pass = 1;
    plat_fs_list(S.tx_root, ready_entry, &r);
    Listing stale{};
    plat_fs_list(S.tx_root, stale_ready, &stale);
    for (int i = 0; i < stale.n; i++) {
        char* path = join(S.tx_root, stale.e[i].name);
        remove_tree(path);
        free(path);
        crash_point("recover.scan");
    }
    listing_free(&stale);
    // A folder a crash left on its way out.
    remove_tree(S.drop_root);
}

void rename_or_die(const char* from, const char* to, const char* message) {
    if (rename_retry(from, to, RETRIES) != PLAT_FS_OK) rt_fatal("%s", message);
}

const char* save_recover() {
    // The state is read once, before anything moves. A ready folder is newer than the others, so
    // its presence rules out both renames below, and start finishes it with swap_in.
    const bool s = exists(S.save_root), n = exists(S.new_root), o = exists(S.old_root), r = S.ready_root[0] != 0;
    const char* text;
    if (n && !s && !r) {
        rename_or_die(S.new_root, S.save_root, "fs: cannot complete an interrupted save commit");
        crash_point("recover.new");
        text = "completed an interrupted commit";
    } else {
        text = "nothing to recover";
        // A staging folder next to a committed or ready save never reached the commit point, so it
        // is deleted and that save stays valid.
        if (n) {
            if (remove_tree(S.new_root) != 0) rt_fatal("fs: cannot delete an unfinished save commit");
            crash_point("recover.new");
            text = "rolled back an unfinished commit";
        }
        // The committed save was moved aside and nothing took its place, so the old one goes back.
        if (!s && !r && o) {
            rename_or_die(S.old_root, S.save_root, "fs: cannot roll back an interrupted save commit");
            crash_point("recover.old");
            return "rolled back an interrupted commit";
        }
    }
    // Only the message is chosen here; the move itself is done by rotate_backup, which start calls
    // next.
    if (exists(S.old_root)) text = "moved the save an interrupted commit replaced to save-backup";
    return text;
}

void read_profile_name() {
    const char* v = cfg_get("KEZ_SAVE_PROFILE");
    // The default is written first and replaced only by a usable name, so an unset or empty
    // setting, or one with no allowed character, keeps "default".
    snprintf(save_profile_name, sizeof save_profile_name, "default");
    if (!v || !v[0] || strcasecmp(v, "default") == 0) return;
    char clean[PROFILE_NAME];
    sanitize_profile_name(v, clean);
    if (clean[0] && strcasecmp(clean, "default") != 0) snprintf(save_profile_name, sizeof save_profile_name, "%s", clean);
}

void start(void*) {
    if (!S.profile[0]) {
        const char* p = rt_config()->profile ? rt_config()->profile : "";
        if (strlen(p) >= sizeof S.profile) rt_fatal("fs: %s", "profile path");
        snprintf(S.profile, sizeof S.profile, "%s", p);
    }
    read_profile_name();
    if (!save_profile_base(S.profile, save_profile_name, S.base)) rt_fatal("fs: %s", "save path");
    char save_dir[FS_SAVE_PATH];
    set_path(save_dir, "profile path", "%s/%s", S.base, "save");
    make_dirs(S.profile);
    make_dirs(S.base);
    make_dirs(save_dir);
    uint64_t uid[2];
    account_uid(uid);
    char folder[40];
    // The high word comes first, giving 32 hex digits, which fit the 40 bytes with the terminator.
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
    // The order of these steps matters: the scan sets ready_root, recovery reads it, rotation
    // empties old_root, and only then can swap_in move the committed save there.
    ready_scan();
    const char* text = save_recover();
    rotate_backup();
    if (S.ready_root[0])
        text = swap_in() == 0 ? "completed a finished commit" : "a finished commit still waits in save-tx; the game loads it from there";
    if (exists(S.work_root)) {
        // Emptied so that the fatal message names a path from this deletion and not from an
        // earlier one.
        S.remove_failed[0] = 0;
        int tries = 0;
        while (remove_tree(S.work_root) != 0) {
            if (++tries > RETRIES)
                rt_fatal("fs: cannot delete the old save working copy: %s (OS error %d)", S.remove_failed, S.remove_error);
            plat_sleep_ms(RETRY_MS);
        }
        crash_point("recover.work");
        // The leftover working copy is mentioned only when there was no commit repair to report.
        if (strcmp(text, "nothing to recover") == 0)
            text = "deleted the last run's working copy (changes after its last Commit)";
    }
    rt_log("host save recovery: %s", text);
    // On a first run no save exists yet; the empty folder gives work_create something to copy.
    make_dirs(S.save_root);
    plat_mutex_unlock(&S.tx_lock);

    char path[FS_SAVE_PATH];
    set_path(path, "save path", "%s/%s", save_dir, "kez_save_meta.ini");
    __atomic_store_n(&save_tainted_cached, read_tainted_file(path), __ATOMIC_SEQ_CST);
    set_path(path, "profile path", "%s/%s", S.profile, "temp");
    // The temp folder is emptied at every start, while the cache folder below keeps its contents.
    remove_tree(path);
    make_dirs(path);
    set_path(path, "profile path", "%s/%s", S.profile, "cache");
    make_dirs(path);
    __atomic_store_n(&S.storage_ready, 1, __ATOMIC_SEQ_CST);
    rt_log("host save storage: %s (profile '%s', cheats_used=%d)", S.save_root, save_profile_name, save_tainted_cached);
}

// ---- commit ----

uint32_t save_commit_locked() {
    // Runs with tx_lock held and waits below for changes in flight. A thread between
    // save_change_begin and save_change_end must therefore not wait for tx_lock, or both would
    // wait for ever. Failures before the commit point delete the staging folder and set the dirty
    // mark again, so that the next Commit does not skip the work.
    const uint64_t t0 = plat_now_ns();
    // Changes in flight end before the copy starts; new ones wait for the commit's end. The mark
    // is cleared now, so a change during the commit marks the save again.
    plat_mutex_lock(&S.pend_lock);
    while (S.changing > 0) plat_cond_wait(&S.pend_cv, &S.pend_lock);
    plat_xchg32(&S.save_dirty, 0);
    plat_mutex_unlock(&S.pend_lock);

    // Unchanged files are linked from this save instead of being written again; without it, every
    // file is copied.
    const char* base = newest_save();
    if (!exists(base)) base = nullptr;
    int files = 0, linked = 0;
    uint64_t bytes = 0;
    if (remove_tree(S.new_root) != 0 || copy_tree(S.work_root, S.new_root, base, 1, &files, &linked, &bytes) != 0) {
        rt_log("fs: save commit: copying the working copy failed; the newest save is unchanged");
        remove_tree(S.new_root);
        plat_xchg32(&S.save_dirty, 1);
        return FS_SAVE_FAILED;
    }
    crash_point("commit.staged");
    // Equal counts alone do not prove that nothing changed: if one of three files was deleted, the
    // other two are both linked and 2 == 2. same_tree also compares the names and finds the
    // missing one.
    if (base && linked == files && same_tree(S.new_root, base)) {
        remove_tree(S.new_root);
        // Even without changes, an earlier commit may still wait in its ready folder, so this
        // retries its swap.
        const int waits = swap_in();
        rt_log("fs commit save: %d files, none changed, in %.0f ms%s", files, (double)(plat_now_ns() - t0) / 1e6,
               waits ? "; the newest save waits in save-tx" : "");
        return 0;
    }
    if (S.ready_seq >= FS_READY_MAX) {
        rt_log("fs: save commit: ready numbers used up (ready-%010u); the newest save is unchanged", S.ready_seq);
        remove_tree(S.new_root);
        plat_xchg32(&S.save_dirty, 1);
        return FS_SAVE_FAILED;
    }
    char ready[FS_SAVE_PATH];
    const int n = snprintf(ready, sizeof ready, "%s/ready-%010u", S.tx_root, S.ready_seq + 1);
    if (n < 0 || n >= (int)sizeof ready || rename_retry(S.new_root, ready, RETRIES) != PLAT_FS_OK) {
        rt_log("fs: save commit: cannot finish the staging copy; the newest save is unchanged");
        remove_tree(S.new_root);
        plat_xchg32(&S.save_dirty, 1);
        return FS_SAVE_FAILED;
    }
    crash_point("commit.point");
    // Raised only after the rename, so a failed attempt does not use up its number.
    S.ready_seq++;
    // Deleting the older ready folder is possible only now that the new one is in place. If the
    // run ends in between, the higher number wins at the next start.
    if (S.ready_root[0]) {
        // Superseded: the new commit holds everything it held.
        remove_tree(S.ready_root);
        crash_point("commit.superseded");
    }
    memcpy(S.ready_root, ready, sizeof ready);
    // A failed swap does not fail the commit: the ready folder is already durable and newest_save
    // returns it, so the result is still 0.
    const int waits = swap_in();
    rt_log("fs commit save: %d files, %d changed (%.1f MiB written), %d unchanged linked, in %.0f ms%s", files,
           files - linked, (double)bytes / 1048576.0, linked, (double)(plat_now_ns() - t0) / 1e6,
           waits ? "; waits in save-tx" : "");
    return 0;
}

uint32_t commit_run() {
    plat_mutex_lock(&S.tx_lock);
    const uint32_t r = save_commit_locked();
    plat_mutex_unlock(&S.tx_lock);
    // The flag changes under pend_lock so that a thread which has just tested it and is about to
    // wait cannot miss the broadcast.
    plat_mutex_lock(&S.pend_lock);
    plat_xchg32(&S.commit_pending, 0);
    plat_cond_broadcast(&S.pend_cv);
    plat_mutex_unlock(&S.pend_lock);
    return r;
}

void commit_main(void*) { commit_run(); }

}  // namespace

// ---- tree operations ----

void make_dirs(const char* path) {
    char p[FS_SAVE_PATH];
    if (strlen(path) >= sizeof p) rt_fatal("fs: %s", "profile path");
    snprintf(p, sizeof p, "%s", path);
    // Starts at the second character so that a leading slash does not yield an empty path, and
    // skips a slash after a colon. "C:/a/b" creates "C:/a" in the loop and the full path after it.
    for (char* s = p + 1; *s; s++) {
        if ((*s != '/' && *s != '\\') || s[-1] == ':') continue;
        const char c = *s;
        *s = 0;
        plat_fs_mkdir(p);
        *s = c;
    }
    plat_fs_mkdir(p);
    // The results of the single mkdir calls are ignored, as a folder may already exist; only this
    // final check decides.
    if (plat_fs_kind(p) != PLAT_FS_DIR) rt_fatal("fs: cannot create directory %s", path);
}

// Returns 0 when nothing is left at the path, which includes a path that was missing. After a
// failed child it goes on with the others, so as much as possible is deleted, but the folder
// itself is removed only once all went well.
int remove_tree(const char* path) {
    const int kind = plat_fs_kind(path);
    if (kind == PLAT_FS_MISSING) return 0;
    if (kind == PLAT_FS_FILE) {
        const int r = plat_fs_unlink(path);
        if (r == PLAT_FS_OK || r == PLAT_FS_NOT_FOUND) return 0;
        note_remove_failure(path);
        return -1;
    }
    // A link is removed itself and never entered, so what it points to stays. The second call
    // covers links that have to be removed as folders.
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
    if (plat_fs_mkdir(dst) != PLAT_FS_OK) return -1;
    Listing l;
    if (list_dir(src, &l) != PLAT_FS_OK) return -1;
    int rc = 0;
    for (int i = 0; i < l.n && rc == 0; i++) {
        const Listed& e = l.e[i];
        // Links are left out of the copy, so neither a commit nor a working copy contains any.
        if (e.kind == PLAT_FS_LINK) continue;
        char* s = join(src, e.name);
        char* d = join(dst, e.name);
        char* b = base ? join(base, e.name) : nullptr;
        // The base helps only where it has an entry of the same kind; where a file has become a
        // folder, everything below is copied afresh.
        if (b && plat_fs_kind(b) != e.kind) {
            free(b);
            b = nullptr;
        }
        if (e.kind == PLAT_FS_DIR) {
            rc = copy_tree(s, d, b, durable, nfiles, nlinked, bytes);
        } else {
            // If the file system refuses the link, the file is copied instead. A linked file
            // shares its storage with the older save, so a staged tree must not be written to in
            // place.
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
        // Runs after the files and subfolders of this folder are done, so the entries are flushed
        // from the bottom up before the commit's rename.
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
        // A link counts as a difference even when both sides have one, since its target is not
        // compared.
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
    // Accepts only "ready-" followed by digits up to the end; leading zeros are allowed, and
    // "ready-" alone or "ready-5x" is refused. The output is written only on success.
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
    // The output buffer must hold PROFILE_NAME bytes, as up to 63 characters and the terminator
    // are written. Spaces become underscores and other characters outside the set are dropped,
    // which keeps separators and dots out of the path: "My Save/../x" gives "My_Savex".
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
    // The default profile lives directly in the profile folder, others under "saves". A name that
    // is empty after cleaning also counts as the default. The result is 0 when the path does not
    // fit.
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
            // The first match decides and ends the reading. Digits are read up to the first other
            // character, so "cheats_used=1" gives 1, while "cheats_used=" and "cheats_used=0" give
            // 0, as does a missing file.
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
    // Skips the lock in the common case that no commit is running.
    if (!__atomic_load_n(&S.commit_pending, __ATOMIC_SEQ_CST)) return;
    plat_mutex_lock(&S.pend_lock);
    while (S.commit_pending) plat_cond_wait(&S.pend_cv, &S.pend_lock);
    plat_mutex_unlock(&S.pend_lock);
}

int fs_save_flush() {
    // Waits for a running commit but does not start one, and returns 0 even if that commit failed.
    save_wait_commit();
    return 0;
}

void save_change_begin() {
    plat_mutex_lock(&S.pend_lock);
    while (S.commit_pending) plat_cond_wait(&S.pend_cv, &S.pend_lock);
    // The count and the mark are set under the lock that guards the wait, so a commit either waits
    // for this change or starts after it. Each call needs one save_change_end, or the next commit
    // waits for ever.
    S.changing++;
    plat_xchg32(&S.save_dirty, 1);
    plat_mutex_unlock(&S.pend_lock);
}

void save_change_end() {
    plat_mutex_lock(&S.pend_lock);
    // The condition variable also serves threads waiting for commit_pending, so all are woken and
    // each tests its own condition again.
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
    // A Commit without changes succeeds at once, and only the first such request is logged.
    if (!__atomic_load_n(&S.save_dirty, __ATOMIC_SEQ_CST)) {
        plat_mutex_unlock(&S.pend_lock);
        if (plat_inc64(&S.unchanged_requests) == 1) rt_log("fs commit save: nothing changed (logged once)");
        return 0;
    }
    plat_xchg32(&S.commit_pending, 1);
    plat_mutex_unlock(&S.pend_lock);
    // Returning 0 here means that the commit has started, not that it has finished; a later
    // failure shows only in the log and in the dirty mark. Without a thread, the commit runs here
    // and its real result is returned.
    if (plat_thread_spawn(commit_main, nullptr, "save commit", 0)) return 0;
    rt_log("fs: cannot start the save commit thread; committing on the game thread");
    return commit_run();
}

void save_tx_lock() { plat_mutex_lock(&S.tx_lock); }
void save_tx_unlock() { plat_mutex_unlock(&S.tx_lock); }

void save_unmount_lock() {
    // A new Commit can become pending between the wait and the lock. Returning then would let the
    // unmount delete the working copy before it is copied, so the lock is released and the wait
    // repeated. On return the caller holds tx_lock.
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
    // The check for a positive count keeps an extra drop from making it negative, which would stop
    // the next mount from creating a working copy.
    if (S.save_mounts > 0 && --S.save_mounts == 0) work_discard();
}

int save_mount_count() { return S.save_mounts; }

void work_create() {
    int files = 0;
    uint64_t bytes = 0;
    // Without a base every file is really copied, so writes to the working copy cannot reach the
    // committed save through a link. Nothing is flushed, because start-up deletes a leftover
    // working copy anyway.
    if (remove_tree(S.work_root) != 0 || copy_tree(newest_save(), S.work_root, nullptr, 0, &files, nullptr, &bytes) != 0)
        rt_fatal("fs: cannot make the save working copy");
    plat_xchg32(&S.save_dirty, 0);
    rt_log("host save working copy: %d files, %.1f MiB", files, (double)bytes / 1048576.0);
}

void work_discard() {
    // The exchange clears the mark and tells in the same step whether changes are being lost.
    if (plat_xchg32(&S.save_dirty, 0)) rt_log("fs: save unmounted without Commit; changes discarded");
    if (remove_tree(S.work_root) != 0) rt_log("fs: save working copy not fully deleted (a file still open?)");
}

const FsSavePaths* fs_save_paths() {
    // One static struct is refilled on every call, so a later call overwrites what an earlier
    // caller still points to.
    static FsSavePaths p;
    p = FsSavePaths{S.profile, S.base, S.save_root, S.tx_root, S.work_root, S.new_root, S.old_root, S.backup_root,
                    S.ready_root};
    return &p;
}

// A waiting ready folder is newer than the committed save, so it comes first both as the source of
// the working copy and as the base of a commit.
const char* newest_save() { return S.ready_root[0] ? S.ready_root : S.save_root; }
uint32_t fs_save_ready_seq() { return S.ready_seq; }
int fs_save_dirty() { return __atomic_load_n(&S.save_dirty, __ATOMIC_SEQ_CST); }
