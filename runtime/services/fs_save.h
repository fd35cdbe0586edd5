// Save storage with a crash-safe commit: the game's save lives in host folders under the active
// save profile's base folder; the game works on a private working copy, and a Commit turns a
// copy of it into a finished commit with one durable rename before swapping it in for the
// committed save, which becomes a timestamped backup. Start-up repairs what a crash left.
#pragma once

#include <cstdint>

// Result of a commit that failed (file system, invalid argument).
inline constexpr uint32_t FS_SAVE_FAILED = 0x2EE202;
// The highest ready number; "ready-" names above it are not finished commits.
inline constexpr uint32_t FS_READY_MAX = 4294967294u;
// Path buffers of the storage, with their terminating zero.
inline constexpr int FS_SAVE_PATH = 1100;

// Start-up: paths, recovery, backup rotation, temp and cache folders. Runs once; later calls
// return at once.
void storage_init();
// The exits' flush: waits until no Commit runs and, when a Commit the game was told succeeded is
// not written (no space, no inodes), writes it once more. 0, or -1 (logged last) when that Commit
// is still not written. Does not start the storage.
int fs_save_flush();
// Takes the profile folder's instance lock once, before anything in it is read or made (start-up
// and the account identity call it first), making the folder first; a second instance on the folder
// stops. An instance that a restart started (KEZ_RESTART_WAIT) and that finds the folder held by
// the instance that restarted it waits up to FS_RESTART_WAIT_S for that one to end, with a line.
inline constexpr uint32_t FS_RESTART_WAIT_S = 30;
void fs_profile_lock();
// Waits while a Commit runs.
void save_wait_commit();

// A change to the working copy: begin waits until no Commit runs, marks the save changed and
// holds the next Commit off until the matching end, so a Commit never copies a half-written file.
void save_change_begin();
void save_change_end();
// A change already made (a begin and its end).
void save_touched();

// The Commit of the save mount: 0, or FS_SAVE_FAILED when it ran on the calling thread and failed.
uint32_t save_commit();

// The transaction lock, taken by the save mount before the mount table's lock.
void save_tx_lock();
void save_tx_unlock();
// The unmount's lock: returns holding the transaction lock with no Commit asked for, so a Commit
// that answered 0 keeps its working copy. A profile clone holds it for its copy, so a Commit asked
// for meanwhile waits until the copy is done.
void save_unmount_lock();
// Under the transaction lock: the first read-write mount makes the working copy, the last one
// going away discards it.
void save_mount_add();
void save_mount_drop();
int save_mount_count();
void work_create();
void work_discard();

// The folders of the storage, set by start-up.
struct FsSavePaths {
    const char* profile;      // P
    const char* base;         // B: the active save profile's base folder
    const char* save_root;    // B/save/<account>
    const char* tx_root;      // B/save-tx
    const char* work_root;    // B/save-tx/work
    const char* new_root;     // B/save-tx/new
    const char* old_root;     // B/save-tx/old
    const char* backup_root;  // B/save-backup
    const char* ready_root;   // the finished commit that waits, "" when none
};
const FsSavePaths* fs_save_paths();
// ready_root when a finished commit waits, else save_root. Under the transaction lock (or once
// no commit can run): the commit changes it.
const char* newest_save();
// For lookups of the read-only mount, which hold no lock: the newest save's folder (FS_SAVE_PATH
// bytes) once no Commit runs, and the count of its moves; a lookup that found nothing looks again
// when save_newest_moved says a commit moved the save meanwhile.
uint32_t save_newest_for_read(char* out);
int save_newest_moved(uint32_t since);
uint32_t fs_save_ready_seq();
int fs_save_dirty();

// Tree operations. copy_tree links files equal to those of base (may be null) instead of copying
// them and, when durable, flushes every copied file and every folder after its entries.
void make_dirs(const char* path);
int copy_tree(const char* src, const char* dst, const char* base, int durable, int* nfiles, int* nlinked,
              uint64_t* bytes);
int same_tree(const char* a, const char* b);
int remove_tree(const char* path);
// The number of "ready-<number>"; 0 when the name is not a finished commit's.
int ready_number(const char* name, uint32_t* out);

// Save profiles: what start-up needs.
void sanitize_profile_name(const char* in, char* out /* 64 bytes */);
// The profile's base folder in out (FS_SAVE_PATH bytes); 0 when it does not fit.
int save_profile_base(const char* profile, const char* name, char* out);
// The meta file's taint flag: 1 or 0.
int read_tainted_file(const char* path);
// The active profile's clean name (starts the storage).
const char* fs_save_profile_current();
// The active profile's taint flag read at start-up; -1 before.
int fs_save_tainted_cached();

// Test seams, null in normal runs. crash is called at every crash point with its name (the
// list below) and may end the process; clock replaces the UTC clock of the backup names.
extern void (*fs_save_crash)(const char* point);
extern uint64_t (*fs_save_clock_ns)();
inline constexpr const char* FS_SAVE_CRASH_POINTS[] = {
    "copy.file",      // a file of the staging copy linked or copied and flushed
    "copy.dir",       // a folder of the staging copy flushed
    "commit.staged",  // the staging copy complete, before the commit point
    "commit.point",   // the staging copy renamed to a ready folder
    "commit.superseded",  // the previous ready folder removed
    "swap.old",       // the committed save renamed to old
    "swap.new",       // the ready folder renamed to the committed save
    "rotate.moved",   // old renamed into save-backup
    "rotate.pruned",  // the oldest backup dropped
    "recover.scan",   // a superseded ready folder removed at start
    "recover.new",    // an interrupted commit's staging copy completed or removed at start
    "recover.old",    // old moved back to the committed save at start
    "recover.work",   // the last run's working copy removed at start
};
inline constexpr int FS_SAVE_CRASH_POINT_COUNT = sizeof FS_SAVE_CRASH_POINTS / sizeof FS_SAVE_CRASH_POINTS[0];
