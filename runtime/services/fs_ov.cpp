// The nn::fs overrides over host folders: mounts, files, folders' entries and cache storages.
//
// Lock: F.lock (reader-writer) guards mounts, files and cache lists; lookups take it shared,
// changes exclusive; never held during file input or output. The save's transaction lock is
// taken before it. Guest strings are outside input: read with a bound from readable memory.
//
// The read-only save mount has no fixed root: each lookup resolves the newest committed save
// after any running commit, so a finished commit that waits in save-tx is what it shows. A commit
// that starts later may move that folder before the lookup uses it: a lookup that then finds
// nothing looks again (look_again).
#include "services/fs_ov.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/fs_save.h"
#include "core/host.h"
#include "base/log.h"
#include "core/mem.h"
#include "services/ov_account.h"
#include "platform/platform.h"
#include "services/romfs.h"
#include "base/rt.h"

namespace {

// The first four are table capacities: needing one more slot than a table has ends the run through
// rt_fatal, not with an error to the game. CACHE_LIST_MAX only cuts a list short: indices past the
// 64th are left out.
constexpr int MOUNTS = 16, FILES = 1024, DIRS = 256, CACHE_LISTS = 64, CACHE_LIST_MAX = 64;
// One host read or write takes its length as a 32-bit number, so larger transfers are cut into
// pieces of at most 1 GiB; 2.5 GiB goes as 1, 1 and 0.5.
constexpr uint64_t CHUNK = 1ull << 30;
// Guest paths are read up to this bound (RomFS paths join onto a longer root).
constexpr size_t GUEST_PATH = 3072 + 32;
// The read-only mount and the existence query compare the guest's application id with this one and
// find no save for a different id.
constexpr uint64_t APP_ID = 0x0100C7A93E15D000ull;
// Lookups of the read-only save, each after a commit moved the newest save under the one before.
constexpr int RO_LOOKUPS = 16;

// One named mount. kind M_FREE marks an empty slot, and name is stored without its colon, at most
// 31 characters. For M_SAVE_RO the stored root is not used for lookups: resolve replaces it with
// the newest save.
struct Mount {
    int kind;
    char name[32];
    char root[FS_HOST_PATH];
};
// One open host file. A null h marks the slot free, so h is set and cleared only under the
// exclusive lock. Most operations copy the struct under the lock and work on the copy.
struct File {
    PlatFile* h;
    int mode;
    // Set only for a file of the save mount opened for writing; such handles bracket their changes
    // with save_change_begin and save_change_end.
    int save;
};
// One entry of a listing; name is a heap copy owned by the Dir that holds it and freed by
// free_listing.
struct DirEntry {
    char* name;
    int kind;
    uint64_t size;
};
// A folder's listing, taken whole when the folder is opened. next is the read position within e,
// counting entries the mode hides as well, and used marks the slot as taken.
struct Dir {
    DirEntry* e;
    int n, cap;
    int next;
    int mode;
    int used;
};
// The numeric cache folder names found when the list was opened; next is how many of them the game
// has already read.
struct CacheList {
    int32_t list[CACHE_LIST_MAX];
    int count;
    int next;
};
// All state the overrides share, guarded by lock. Being a zeroed global it starts with empty
// tables, which relies on M_FREE being 0.
struct Fs {
    PlatMutex lock;
    Mount mounts[MOUNTS];
    File files[FILES];
    Dir dirs[DIRS];
    CacheList* lists[CACHE_LISTS];  // the live cache lists; a handle is one of these addresses
};
Fs F;

// Initialises the lock on first use: a function-local static runs its initialiser once, even when
// several threads arrive together. Code that may be the first to take the lock has to come through
// here.
Fs& fs() {
    static const bool once = (plat_mutex_init(&F.lock), true);
    (void)once;
    return F;
}

// A zero-terminated guest string of fewer than cap bytes; false when unterminated within the
// bound or not readable.
bool guest_str(uint64_t addr, char* out, size_t cap) {
    // Address 0 is refused before any arithmetic, so a null guest pointer reads as an invalid
    // string.
    if (!addr) return false;
    size_t n = 0;
    while (n < cap) {
        const uint64_t a = addr + n;
        // Readability is asked one 4096-byte page at a time, so a string that ends just before an
        // unreadable page is still accepted. An address ending in 0xff0 first asks for 16 bytes,
        // then for whole pages or what is left of cap.
        uint64_t span = 4096 - (a & 4095);
        if (span > cap - n) span = cap - n;
        if (!mem_guest_readable(a, span)) return false;
        const char* p = (const char*)(uintptr_t)a;
        for (uint64_t i = 0; i < span; i++) {
            // The terminator is copied before the test, so out is a complete string when this
            // returns true. On false, out holds an unterminated part and must not be used.
            out[n] = p[i];
            if (!p[i]) return true;
            n++;
        }
    }
    return false;
}

// Tells whether one path component may not go to the host. Empty names, "." and ".." are refused
// so that a path cannot climb out of its mount's root.
bool bad_component(const char* s, size_t n) {
    if (n == 0 || (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) return true;
    // Windows drops trailing spaces and dots from names, so "a." and "a" would be the same file
    // there. The length is known to be above zero here, which the index needs.
    if (s[n - 1] == ' ' || s[n - 1] == '.') return true;
    for (size_t i = 0; i < n; i++) {
        const unsigned char ch = (unsigned char)s[i];
        // These are characters Windows does not allow in a name or treats as separators; refusing
        // them everywhere keeps the rules the same on each host. A colon after the mount name also
        // ends here.
        if (ch < 0x20 || strchr("\\:*?\"<>|", ch)) return true;
    }
    return false;
}

// The root of a mount, resolved at lookup for the read-only save.
void mount_root(const Mount& m, char* out) {
    snprintf(out, FS_HOST_PATH, "%s", m.root);
}

// Gives the slot of the live mount with exactly this name, or -1. The caller holds F.lock. name
// need not be terminated, since resolve passes the part of a path before the colon.
int find_mount(const char* name, size_t n) {
    int found = -1;
    for (int i = 0; i < MOUNTS; i++)
        if (F.mounts[i].kind != M_FREE && strlen(F.mounts[i].name) == n && memcmp(F.mounts[i].name, name, n) == 0)
            found = i;
    return found;
}

// The path split into mount and host path; root_len is the length of the mount's root in out;
// moves, for the read-only save, the count of the newest save's moves when it was read.
uint32_t resolve(uint64_t path, char* out, int* kind, size_t* root_len, uint32_t* moves = nullptr) {
    fs();
    char p[GUEST_PATH];
    if (!guest_str(path, p, sizeof p)) return FS_BAD_PATH;
    // The first ":/" divides the mount name from the path: "save:/a/b" looks up "save" and keeps
    // "/a/b" to append to the root.
    const char* colon = strstr(p, ":/");
    if (!colon) return FS_BAD_PATH;
    const char* rest = colon + 2;
    for (const char* s = rest; *s;) {
        const char* e = strchr(s, '/');
        const size_t n = e ? (size_t)(e - s) : strlen(s);
        // Each component is checked before the mount is looked up, so a malformed path gives
        // FS_BAD_PATH even for an unknown mount. "a//b" fails through its empty middle component.
        if (bad_component(s, n)) return FS_BAD_PATH;
        if (!e) break;
        s = e + 1;  // a single trailing '/' ends the loop here
    }
    int k = M_FREE;
    char root[FS_HOST_PATH];
    plat_mutex_lock_shared(&F.lock);
    const int m = find_mount(p, (size_t)(colon - p));
    if (m >= 0) {
        k = F.mounts[m].kind;
        // The root is copied out while the lock is held, because an unmount may clear the slot as
        // soon as it is released.
        mount_root(F.mounts[m], root);
    }
    plat_mutex_unlock_shared(&F.lock);
    if (m < 0) return FS_NOT_FOUND;
    // The newest save is asked for after F.lock is released: this can wait for a commit, and the
    // save's transaction lock has to come before F.lock.
    if (k == M_SAVE_RO) {
        char newest[FS_SAVE_PATH];
        const uint32_t m = save_newest_for_read(newest);
        // The count belongs to this very reading of the folder; look_again compares against it to
        // tell whether the folder moved afterwards.
        if (moves) *moves = m;
        snprintf(root, sizeof root, "%s", newest);
    }
    // colon + 1 keeps the leading slash, so the root needs none at its end. A result that would be
    // cut off is refused, since a shortened path could name a different file.
    const int len = snprintf(out, FS_HOST_PATH, "%s%s", root, colon + 1);
    if (len < 0 || len >= FS_HOST_PATH) return FS_BAD_PATH;
    const size_t rl = strlen(root);
    // Trailing slashes go, but never any that belong to the root. "save:/" therefore becomes
    // exactly the root, which ov_delete_directory_recursively relies on to recognise it.
    for (size_t l = (size_t)len; l > rl && out[l - 1] == '/'; l--) out[l - 1] = 0;
    if (kind) *kind = k;
    if (root_len) *root_len = rl;
    return 0;
}

// A lookup of the read-only save that found nothing while a commit moved the newest save.
// A link in a file's place is neither read nor written through: to the game it is not there. Named,
// the first few times.
void name_link(const char* path) {
    // Shared by all threads and counted atomically, so each call gets its own number: the first
    // eight are logged and the eighth adds that no more will follow.
    static int32_t named;
    const int n = __atomic_add_fetch(&named, 1, __ATOMIC_RELAXED);
    if (n <= 8)
        rt_log("fs: %s is a symbolic link, not a file; the game is told it is not there (links are not followed)%s",
               path, n == 8 ? "; further links are not named" : "");
}

// True when a failed lookup deserves another turn: only for the read-only save, only if its folder
// moved since moves was read, and for tries 0 to 15, so that repeated commits cannot hold a caller
// in its loop for ever.
bool look_again(int kind, uint32_t moves, int tries) {
    return kind == M_SAVE_RO && tries < RO_LOOKUPS && save_newest_moved(moves);
}

// A change path: the read-only save refuses; the save waits for a commit and begins a change.
uint32_t change_path(uint64_t path, char* out, int* kind, size_t* root_len) {
    // After a 0 from here the caller must reach change_end with the same kind on every way out;
    // after an error no change was begun and it must not. kind is read below and so may not be
    // null.
    const uint32_t r = resolve(path, out, kind, root_len);
    if (r) return r;
    if (*kind == M_SAVE_RO) return FS_READ_ONLY;
    if (*kind == M_SAVE) save_change_begin();
    return 0;
}
// Closes what change_path began. For kinds other than M_SAVE it does nothing, so callers can call
// it without a test.
void change_end(int kind) {
    if (kind == M_SAVE) save_change_end();
}

// True when the guest's 16-byte user id is the one account this runtime has. An all-zero id is
// refused even if it would compare equal.
bool own_uid(uint64_t uid_ptr) {
    if (!uid_ptr || !mem_guest_readable(uid_ptr, 16)) return false;
    uint64_t mine[2];
    account_uid(mine);
    const uint64_t* u = (const uint64_t*)(uintptr_t)uid_ptr;
    return (u[0] | u[1]) != 0 && u[0] == mine[0] && u[1] == mine[1];
}

// storage_init runs first because the paths are read from what it sets up.
const char* profile_dir() {
    storage_init();
    return fs_save_paths()->profile;
}

// Turns a guest handle into its slot. The upper 32 bits must be 2 and the lower 32 are the index,
// so 0x200000005 is slot 5. The caller holds F.lock, and the pointer is good only until it is
// released.
File* file_of(uint64_t h, uint32_t* r) {
    if ((h >> 32) != 2 || (h & 0xffffffffu) >= (uint64_t)FILES) {
        *r = FS_INVALID;
        return nullptr;
    }
    File* f = &F.files[h & 0xffffffffu];
    *r = f->h ? 0 : FS_INVALID;
    return f->h ? f : nullptr;
}

// ---- overrides ----

void ov_open_file(Cpu* c) {
    // The RomFS is offered the path first and answers for its own files; only the rest reach the
    // mounts. An unreadable path falls through and gets its error from resolve.
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    const int mode = (int)arg_x(c, 2);
    char path[GUEST_PATH];
    const bool readable = guest_str(arg_x(c, 1), path, sizeof path);
    if (readable && romfs_owns(path)) return ret_x(c, romfs_open(out, path, mode));
    fs_trace(mode & FS_OPEN_WRITE ? "write" : "read", readable ? path : nullptr);
    // The mode must have at least one of its two lowest bits set, so 4 alone is refused while 5, 6
    // and 7 pass.
    if (mode < 1 || mode > 7 || !(mode & 3) || !out) return ret_x(c, FS_INVALID);
    char hp[FS_HOST_PATH];
    int kind = 0;
    PlatFile* h = nullptr;
    // Each turn resolves the path afresh, since the read-only save may have moved to another
    // folder between the lookup and the open.
    for (int tries = 0; !h; tries++) {
        uint32_t moves = 0;
        const uint32_t r = resolve(arg_x(c, 1), hp, &kind, nullptr, &moves);
        if (r) return ret_x(c, r);
        const int k = plat_fs_kind(hp);
        // The kind is checked before opening, so folders and links come back as not found instead
        // of being opened.
        if (k != PLAT_FS_FILE) {
            if (look_again(kind, moves, tries)) continue;
            if (k == PLAT_FS_LINK) name_link(hp);
            return ret_x(c, FS_NOT_FOUND);
        }
        if ((mode & FS_OPEN_WRITE) && kind == M_SAVE_RO) return ret_x(c, FS_READ_ONLY);
        int err = 0;
        h = plat_fs_open(hp, (mode & FS_OPEN_WRITE) != 0, &err);
        // The file was there a moment ago, so a not-found here may mean that a commit moved the
        // folder in between; then the loop goes round again. Other errors go straight to the game.
        if (!h && !(err == PLAT_FS_NOT_FOUND && look_again(kind, moves, tries))) return ret_x(c, fs_result(err));
    }
    const int save = kind == M_SAVE && (mode & FS_OPEN_WRITE);
    int slot = -1;
    plat_mutex_lock(&F.lock);
    for (int i = 0; i < FILES && slot < 0; i++)
        if (!F.files[i].h) {
            // Search and fill happen under one exclusive lock, so two opens cannot take the same
            // slot.
            slot = i;
            F.files[i] = File{h, mode, save};
        }
    plat_mutex_unlock(&F.lock);
    if (slot < 0) rt_fatal("fs: host file handle table full (%d)", FILES);
    *out = 2ull << 32 | (uint64_t)slot;
    // Opening for writing already counts as activity on the save, before a single byte is written.
    if (save) save_touched();
    ret_x(c, 0);
}

void ov_get_file_size(Cpu* c) {
    int64_t* out = (int64_t*)arg_p(c, 0);
    if (romfs_handle(arg_x(c, 1))) return ret_x(c, romfs_size(out, arg_x(c, 1)));
    uint32_t r;
    // The lock is held across the size query: ov_close_file needs it exclusively to take the
    // handle out, so the host file cannot be closed meanwhile.
    plat_mutex_lock_shared(&F.lock);
    File* f = file_of(arg_x(c, 1), &r);
    PlatFileId id{};
    const bool ok = f && out && plat_file_id(f->h, &id);
    plat_mutex_unlock_shared(&F.lock);
    if (!ok) return ret_x(c, FS_INVALID);
    *out = (int64_t)id.size;
    ret_x(c, 0);
}

// The slot is emptied under the lock and the host file closed after it, so of two closes of one
// handle only the first finds it. The second ends the run, as any unknown handle does.
void ov_close_file(Cpu* c) {
    const uint64_t h = arg_x(c, 0);
    if (romfs_handle(h)) return romfs_close(h);
    uint32_t r;
    fs();
    plat_mutex_lock(&F.lock);
    File* f = file_of(h, &r);
    File copy{};
    if (f) {
        copy = *f;
        *f = File{};
    }
    plat_mutex_unlock(&F.lock);
    if (!copy.h) rt_fatal("fs: close of invalid file handle %#llx", (unsigned long long)h);
    plat_file_close(copy.h);
    if (copy.save) {
        // A running commit is waited for before the close of a written save file is reported.
        save_wait_commit();
        save_touched();
    }
}

void ov_get_entry_type(Cpu* c) {
    int8_t* out = (int8_t*)arg_p(c, 0);
    char path[GUEST_PATH];
    if (guest_str(arg_x(c, 1), path, sizeof path) && romfs_owns(path)) return ret_x(c, romfs_entry_type(out, path));
    char hp[FS_HOST_PATH];
    int k = PLAT_FS_MISSING;
    // Goes on only while nothing is found and the read-only save has moved; any other missing path
    // returns FS_NOT_FOUND on the first turn.
    for (int tries = 0; k == PLAT_FS_MISSING; tries++) {
        int kind = 0;
        uint32_t moves = 0;
        const uint32_t r = resolve(arg_x(c, 1), hp, &kind, nullptr, &moves);
        if (r) return ret_x(c, r);
        if (!out) return ret_x(c, FS_INVALID);
        k = plat_fs_kind(hp);
        if (k == PLAT_FS_MISSING && !look_again(kind, moves, tries)) return ret_x(c, FS_NOT_FOUND);
    }
    *out = k == PLAT_FS_DIR ? FS_ENTRY_DIRECTORY : FS_ENTRY_FILE;
    ret_x(c, 0);
}

// Common body of both read overrides. Reading past the end is no error: the loop stops at end of
// file and the count tells how much arrived. out may be null and is written only on success.
uint32_t read_file(uint64_t* out, uint64_t h, int64_t offset, uint64_t buffer, uint64_t size) {
    if (romfs_handle(h)) return romfs_read(out, h, offset, buffer, size);
    uint32_t r;
    fs();
    // Checked before the table is looked at, so a bad offset or a null buffer gives FS_INVALID
    // whatever the handle. A null buffer with size 0 is allowed.
    if (offset < 0 || (!buffer && size > 0)) return FS_INVALID;
    plat_mutex_lock_shared(&F.lock);
    File* f = file_of(h, &r);
    File copy = f ? *f : File{};
    plat_mutex_unlock_shared(&F.lock);
    if (!copy.h) return FS_INVALID;
    if (!(copy.mode & FS_OPEN_READ)) return FS_BAD_MODE;
    uint64_t done = 0;
    while (done < size) {
        const uint64_t n = size - done < CHUNK ? size - done : CHUNK;
        // Both calls cover just the piece about to be filled and come before the host writes into
        // guest memory, which it does without going through guest code.
        mem_thaw(buffer + done, n);
        mem_touch(buffer + done, n);
        const int64_t got = plat_file_pread(copy.h, (void*)(uintptr_t)(buffer + done), (uint32_t)n, (uint64_t)offset + done);
        // A host read error ends the run; it is not turned into a result the game could mistake
        // for a short file. The value -2 is logged first because it concerns the guest's buffer,
        // not the file.
        if (got < 0) {
            if (got == -2)
                rt_log("fs: read of %u bytes into %p refused: the buffer is not writable", (unsigned)n,
                       (void*)(uintptr_t)(buffer + done));
            rt_fatal("fs: host save read failure");
        }
        if (got == 0) break;
        // The host may return less than asked; the next turn continues from what has arrived.
        done += (uint64_t)got;
    }
    if (out) *out = done;
    return 0;
}

void ov_read_file_count(Cpu* c) {
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    if (!out) return ret_x(c, FS_INVALID);
    ret_x(c, read_file(out, arg_x(c, 1), (int64_t)arg_x(c, 2), arg_x(c, 3), arg_x(c, 4)));
}

// This overload has no count to give back, so a short read has to be an error: 100 bytes wanted
// from a file with 60 left gives FS_INVALID, with those 60 already in the buffer.
void ov_read_file_exact(Cpu* c) {
    uint64_t got = 0;
    const uint64_t size = arg_x(c, 3);
    uint32_t r = read_file(&got, arg_x(c, 0), (int64_t)arg_x(c, 1), arg_x(c, 2), size);
    if (!r && got < size) r = FS_INVALID;
    ret_x(c, r);
}

void ov_write_file(Cpu* c) {
    const uint64_t h = arg_x(c, 0), buffer = arg_x(c, 2), size = arg_x(c, 3);
    const int64_t offset = (int64_t)arg_x(c, 1);
    const uint64_t opt = arg_x(c, 4);
    uint32_t r;
    if (offset < 0 || (!buffer && size > 0)) return ret_x(c, FS_INVALID);
    plat_mutex_lock_shared(&F.lock);
    File* f = file_of(h, &r);
    File copy = f ? *f : File{};
    plat_mutex_unlock_shared(&F.lock);
    if (!copy.h) return ret_x(c, FS_INVALID);
    if (!(copy.mode & FS_OPEN_WRITE)) return ret_x(c, FS_BAD_MODE);
    PlatFileId id{};
    if (!plat_file_id(copy.h, &id)) rt_fatal("fs: host save size");
    // An end that wraps, or lies past the largest file offset, is past the end with append too.
    const uint64_t end = (uint64_t)offset + size;
    // offset is not negative, so a wrapped sum is smaller than size: offset 10 with size 2^64 - 4
    // gives 6. In a 100-byte file, 20 bytes at offset 90 end at 110 and need the append mode; 10
    // bytes end at 100 and do not.
    if (end < size || end > (uint64_t)INT64_MAX || (end > id.size && !(copy.mode & FS_OPEN_APPEND)))
        return ret_x(c, FS_PAST_END);
    // Begun only after all checks, so none of the early returns above leaves a change open. From
    // here the code either reaches save_change_end or ends the run.
    if (copy.save) save_change_begin();
    uint64_t done = 0;
    while (done < size) {
        const uint64_t n = size - done < CHUNK ? size - done : CHUNK;
        mem_touch(buffer + done, n);
        const int64_t put = plat_file_pwrite(copy.h, (const void*)(uintptr_t)(buffer + done), (uint32_t)n, (uint64_t)offset + done);
        if (put <= 0) rt_fatal("fs: host save write failure");
        done += (uint64_t)put;
    }
    // The lowest bit of the option's first byte asks for a flush. It is done before the change
    // ends, so a commit that waits for changes finds the data flushed. An unreadable option counts
    // as no flush.
    if (opt && mem_guest_readable(opt, 1) && (*(const uint8_t*)(uintptr_t)opt & 1)) plat_file_fsync(copy.h);
    if (copy.save) save_change_end();
    ret_x(c, 0);
}

void ov_set_file_size(Cpu* c) {
    const int64_t size = (int64_t)arg_x(c, 1);
    uint32_t r;
    if (size < 0) return ret_x(c, FS_INVALID);
    plat_mutex_lock_shared(&F.lock);
    File* f = file_of(arg_x(c, 0), &r);
    File copy = f ? *f : File{};
    plat_mutex_unlock_shared(&F.lock);
    if (!copy.h) return ret_x(c, FS_INVALID);
    if (!(copy.mode & FS_OPEN_WRITE)) return ret_x(c, FS_BAD_MODE);
    // The resize is bracketed like a write, and its error is kept in r so that the change is ended
    // before the result is returned.
    if (copy.save) save_change_begin();
    r = fs_result(plat_file_set_size(copy.h, (uint64_t)size));
    if (copy.save) save_change_end();
    ret_x(c, r);
}

void ov_flush_file(Cpu* c) {
    uint32_t r;
    plat_mutex_lock_shared(&F.lock);
    File* f = file_of(arg_x(c, 0), &r);
    File copy = f ? *f : File{};
    plat_mutex_unlock_shared(&F.lock);
    if (!copy.h) return ret_x(c, FS_INVALID);
    // A handle open only for reading has nothing to flush and still succeeds.
    if (copy.mode & FS_OPEN_WRITE) plat_file_fsync(copy.h);
    ret_x(c, 0);
}

void ov_create_file(Cpu* c) {
    char hp[FS_HOST_PATH];
    int kind = 0;
    const int64_t size = (int64_t)arg_x(c, 1);
    uint32_t r = change_path(arg_x(c, 0), hp, &kind, nullptr);
    if (r) return ret_x(c, r);
    // The size is judged after the path, so a bad path or a read-only mount is reported first. The
    // change has begun by now, so this case also runs on to change_end.
    if (size < 0) {
        r = FS_INVALID;
    } else {
        int err = 0;
        PlatFile* f = plat_fs_create(hp, &err);
        if (!f) {
            r = fs_result(err);
        } else {
            if (size) r = fs_result(plat_file_set_size(f, (uint64_t)size));
            plat_file_close(f);
        }
    }
    change_end(kind);
    ret_x(c, r);
}

void ov_delete_file(Cpu* c) {
    char hp[FS_HOST_PATH];
    int kind = 0;
    uint32_t r = change_path(arg_x(c, 0), hp, &kind, nullptr);
    if (r) return ret_x(c, r);
    // A folder is refused here, before unlink, with FS_INVALID.
    r = plat_fs_kind(hp) == PLAT_FS_DIR ? FS_INVALID : fs_result(plat_fs_unlink(hp));
    change_end(kind);
    ret_x(c, r);
}

// Moves a file within one mount. Only the old path goes through change_path: the new one is merely
// resolved, because a second begin would have no matching end.
void ov_rename_file(Cpu* c) {
    char from[FS_HOST_PATH], to[FS_HOST_PATH];
    int kind = 0;
    uint32_t r = change_path(arg_x(c, 0), from, &kind, nullptr);
    if (r) return ret_x(c, r);
    char a[32 + FS_HOST_PATH + 1], b[32 + FS_HOST_PATH + 1];
    r = resolve(arg_x(c, 1), to, nullptr, nullptr);
    if (!r) {
        guest_str(arg_x(c, 0), a, sizeof a);
        guest_str(arg_x(c, 1), b, sizeof b);
        // Lengths up to the colon give the mount names: "save:/a" and "save:/b" both give 4 and
        // match, while "save" and "temp" differ in the bytes and are refused. With one mount on
        // both sides, the kind of the old path holds for the new one too.
        const size_t na = strcspn(a, ":"), nb = strcspn(b, ":");
        if (na != nb || memcmp(a, b, na) != 0) r = FS_BAD_PATH;
        else if (plat_fs_kind(to) != PLAT_FS_MISSING) r = FS_EXISTS;
        else r = fs_result(plat_fs_rename(from, to, 0));
    }
    change_end(kind);
    ret_x(c, r);
}

void ov_create_directory(Cpu* c) {
    char hp[FS_HOST_PATH];
    int kind = 0;
    uint32_t r = change_path(arg_x(c, 0), hp, &kind, nullptr);
    if (r) return ret_x(c, r);
    r = fs_result(plat_fs_mkdir(hp));
    change_end(kind);
    ret_x(c, r);
}

// A mount's root is refused: removing it would take the working copy (or the whole storage)
// away from under every later call.
void ov_delete_directory_recursively(Cpu* c) {
    char hp[FS_HOST_PATH];
    int kind = 0;
    size_t root_len = 0;
    uint32_t r = change_path(arg_x(c, 0), hp, &kind, &root_len);
    if (r) return ret_x(c, r);
    // resolve has trimmed the slashes, so a path naming the mount itself is exactly as long as the
    // root, and one below it is longer.
    if (strlen(hp) <= root_len) r = FS_INVALID;
    else if (plat_fs_kind(hp) != PLAT_FS_DIR) r = FS_NOT_FOUND;
    else if (remove_tree(hp) != 0) r = FS_INVALID;
    change_end(kind);
    ret_x(c, r);
}

// Callback for plat_fs_list that appends to the Dir in p. The array grows 16, 32, 64 and so on;
// the name is duplicated because the listing outlives the call. Returning 1 asks for the next
// entry.
int add_dir_entry(const char* name, int kind, uint64_t size, void* p) {
    Dir* d = (Dir*)p;
    if (d->n == d->cap) {
        d->cap = d->cap ? d->cap * 2 : 16;
        d->e = (DirEntry*)realloc(d->e, sizeof(DirEntry) * (size_t)d->cap);
        if (!d->e) rt_fatal("fs: %s", "directory listing allocation");
    }
    d->e[d->n++] = DirEntry{strdup(name), kind, size};
    return 1;
}

// Frees the names and the array but leaves the fields as they were, so the Dir must be reset or
// dropped afterwards. An empty Dir is fine, as free accepts null.
void free_listing(Dir* d) {
    for (int i = 0; i < d->n; i++) free(d->e[i].name);
    free(d->e);
}

// Entries the game sees: names of at most 768 bytes that the open mode lists.
bool listed(const Dir& d, const DirEntry& e) {
    if (strlen(e.name) > 768) return false;
    // Bit 1 of the mode lists folders and bit 2 everything else; 3 lists both. Reading and
    // counting both use this test, so their numbers agree.
    return e.kind == PLAT_FS_DIR ? (d.mode & 1) != 0 : (d.mode & 2) != 0;
}

// Directory handles carry 3 in the upper 32 bits, so a file handle, which carries 2, is not taken
// for one. The caller holds F.lock.
Dir* dir_of(uint64_t h) {
    if ((h >> 32) != 3 || (h & 0xffffffffu) >= (uint64_t)DIRS) return nullptr;
    Dir* d = &F.dirs[h & 0xffffffffu];
    return d->used ? d : nullptr;
}

void ov_open_directory(Cpu* c) {
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    const int mode = (int)arg_x(c, 2);
    char path[GUEST_PATH];
    if (guest_str(arg_x(c, 1), path, sizeof path) && romfs_owns(path))
        rt_fatal("fs: OpenDirectory on the RomFS (%s) is not implemented", path);
    char hp[FS_HOST_PATH];
    Dir d{};
    // Ends once a listing has been read completely and used is set. The listing is a snapshot:
    // files added or removed later do not show through this handle.
    for (int tries = 0; !d.used; tries++) {
        int kind = 0;
        uint32_t moves = 0;
        const uint32_t r = resolve(arg_x(c, 1), hp, &kind, nullptr, &moves);
        if (r) return ret_x(c, r);
        if (mode < 1 || mode > 3 || !out) return ret_x(c, FS_INVALID);
        if (plat_fs_kind(hp) != PLAT_FS_DIR) {
            if (look_again(kind, moves, tries)) continue;
            return ret_x(c, FS_NOT_FOUND);
        }
        d = Dir{};
        d.mode = mode;
        const int e = plat_fs_list(hp, add_dir_entry, &d);
        if (e != PLAT_FS_OK) {
            // A listing that failed midway may already hold names; they are freed before the next
            // turn starts from an empty Dir.
            free_listing(&d);
            if (e == PLAT_FS_NOT_FOUND && look_again(kind, moves, tries)) continue;
            return ret_x(c, fs_result(e));
        }
        d.used = 1;
    }
    // The slot takes over the heap array by plain copy, and from then on ov_close_directory is
    // what frees it.
    int slot = -1;
    plat_mutex_lock(&F.lock);
    for (int i = 0; i < DIRS && slot < 0; i++)
        if (!F.dirs[i].used) F.dirs[slot = i] = d;
    plat_mutex_unlock(&F.lock);
    if (slot < 0) rt_fatal("fs: host directory handle table full (%d)", DIRS);
    *out = 3ull << 32 | (uint64_t)slot;
    ret_x(c, 0);
}

void ov_read_directory(Cpu* c) {
    int64_t* count = (int64_t*)arg_p(c, 0);
    uint8_t* out = (uint8_t*)arg_p(c, 1);
    const int64_t max = (int64_t)arg_x(c, 3);
    if (max < 0 || !count || (!out && max > 0)) return ret_x(c, FS_INVALID);
    // Exclusive although it reads, because it moves the directory's position; two readers would
    // otherwise return the same entries.
    plat_mutex_lock(&F.lock);
    Dir* d = dir_of(arg_x(c, 2));
    int64_t n = 0;
    if (d) {
        // Hidden entries advance the position but not n. With a folder and two files, mode 2 and
        // max 1, the first call skips the folder and returns the first file, the next returns the
        // second, and the third returns a count of 0.
        for (; n < max && d->next < d->n; d->next++) {
            const DirEntry& e = d->e[d->next];
            if (!listed(*d, e)) continue;
            // A guest record is 784 bytes: the name from 0, the type at 772 and the size at 776.
            // The zero fill ends the name, which at its longest of 768 bytes still stops short of
            // the type.
            uint8_t* rec = out + 784 * n;
            memset(rec, 0, 784);
            memcpy(rec, e.name, strlen(e.name));
            rec[772] = e.kind == PLAT_FS_DIR ? FS_ENTRY_DIRECTORY : FS_ENTRY_FILE;
            const int64_t size = e.kind == PLAT_FS_DIR ? 0 : (int64_t)e.size;
            memcpy(rec + 776, &size, 8);
            n++;
        }
    }
    plat_mutex_unlock(&F.lock);
    if (!d) return ret_x(c, FS_INVALID);
    *count = n;
    ret_x(c, 0);
}

// Counts all visible entries of the snapshot, however many have been read already.
void ov_get_directory_entry_count(Cpu* c) {
    int64_t* count = (int64_t*)arg_p(c, 0);
    plat_mutex_lock_shared(&F.lock);
    Dir* d = dir_of(arg_x(c, 1));
    int64_t n = 0;
    if (d)
        for (int i = 0; i < d->n; i++) n += listed(*d, d->e[i]);
    plat_mutex_unlock_shared(&F.lock);
    if (!d || !count) return ret_x(c, FS_INVALID);
    *count = n;
    ret_x(c, 0);
}

// The slot is cleared under the lock and the listing freed after it. A handle that is not open
// ends the run.
void ov_close_directory(Cpu* c) {
    const uint64_t h = arg_x(c, 0);
    plat_mutex_lock(&F.lock);
    Dir* d = dir_of(h);
    Dir copy{};
    if (d) {
        copy = *d;
        *d = Dir{};
    }
    plat_mutex_unlock(&F.lock);
    if (!copy.used) rt_fatal("fs: close of invalid directory handle %#llx", (unsigned long long)h);
    free_listing(&copy);
}

// The bound of 32 includes the terminator, so a name of 31 characters passes and one of 32 is
// refused.
bool mount_name(uint64_t addr, char* out) { return guest_str(addr, out, 32); }

void ov_mount_save_data(Cpu* c) {
    storage_init();
    char name[32];
    if (!own_uid(arg_x(c, 1))) return ret_x(c, FS_NO_SAVE);
    if (!mount_name(arg_x(c, 0), name)) return ret_x(c, FS_INVALID);
    // The transaction lock is taken before mount_add takes F.lock, and it covers both the save's
    // mount count and the table entry, so the two change together. If the table refuses the name,
    // the count is taken back.
    save_tx_lock();
    save_mount_add();
    const uint32_t r = mount_add(name, M_SAVE, fs_save_paths()->work_root);
    if (r) save_mount_drop();
    save_tx_unlock();
    ret_x(c, r);
}

void ov_mount_save_data_read_only(Cpu* c) {
    storage_init();
    char name[32];
    if (arg_x(c, 1) != APP_ID || !own_uid(arg_x(c, 2))) return ret_x(c, FS_NO_SAVE);
    if (!mount_name(arg_x(c, 0), name)) return ret_x(c, FS_INVALID);
    // save_root only fills the entry and the log line; resolve asks for the newest save at each
    // lookup.
    ret_x(c, mount_add(name, M_SAVE_RO, fs_save_paths()->save_root));
}

// Returns a plain 1 or 0, not a result code. The answer rests on the ids alone and does not look
// at the disk.
void ov_is_save_data_existing(Cpu* c) { ret_x(c, arg_x(c, 0) == APP_ID && own_uid(arg_x(c, 1)) ? 1 : 0); }

void ov_mount_temporary_storage(Cpu* c) {
    char name[32], root[FS_HOST_PATH];
    if (!mount_name(arg_x(c, 0), name)) return ret_x(c, FS_INVALID);
    snprintf(root, sizeof root, "%s/temp", profile_dir());
    ret_x(c, mount_add(name, M_TEMP, root));
}

void ov_unmount(Cpu* c) {
    char name[32];
    const bool ok = mount_name(arg_x(c, 0), name);
    if (!ok) rt_fatal("fs: unmount of unknown mount %s", arg_x(c, 0) ? "(unreadable)" : "(null)");
    fs();
    // A running commit is waited for, then the transaction lock is taken before F.lock, the same
    // order as in ov_mount_save_data. save_tx_unlock below releases it.
    save_wait_commit();
    save_unmount_lock();
    plat_mutex_lock(&F.lock);
    const int m = find_mount(name, strlen(name));
    const int kind = m >= 0 ? F.mounts[m].kind : M_FREE;
    if (m >= 0) F.mounts[m] = Mount{};
    plat_mutex_unlock(&F.lock);
    // Dropped while the transaction lock is still held, so no one holding that lock sees the entry
    // gone with the mount still counted.
    if (kind == M_SAVE) save_mount_drop();
    save_tx_unlock();
    // A RomFS mount is not in this table; unmounting one is accepted and changes nothing here. A
    // name known to neither ends the run.
    if (m < 0 && romfs_is_mount(name)) return;
    if (m < 0) rt_fatal("fs: unmount of unknown mount %s", name);
    rt_log("fs unmount %s", name);
}

void ov_commit(Cpu* c) {
    char name[32];
    if (!mount_name(arg_x(c, 0), name)) return ret_x(c, FS_NOT_FOUND);
    fs();
    plat_mutex_lock_shared(&F.lock);
    const int m = find_mount(name, strlen(name));
    const int kind = m >= 0 ? F.mounts[m].kind : M_FREE;
    plat_mutex_unlock_shared(&F.lock);
    if (m < 0) return ret_x(c, FS_NOT_FOUND);
    // Only the save has a real commit. It is called after F.lock is released, since the
    // transaction lock must not be taken under it.
    if (kind == M_SAVE) return ret_x(c, save_commit());
    plat_mutex_lock_shared(&F.lock);
    // For other mounts a commit means flushing. A File does not record its mount, so the files
    // open for writing on all mounts are flushed, not just those of the named one.
    for (File& f : F.files)
        if (f.h && (f.mode & FS_OPEN_WRITE)) plat_file_fsync(f.h);
    plat_mutex_unlock_shared(&F.lock);
    ret_x(c, 0);
}

// Each cache storage is a folder named by its index: index 3 is cache/3 in the profile folder.
// add_cache_entry reads the same names back as numbers.
void cache_dir(int index, char* out) { snprintf(out, FS_HOST_PATH, "%s/cache/%d", profile_dir(), index); }

void ov_create_cache_storage(Cpu* c) {
    const int index = (int)arg_x(c, 0);
    // The two sizes are checked for sign but not used further: the folder is made without a limit.
    if (index < 0 || (int64_t)arg_x(c, 1) < 0 || (int64_t)arg_x(c, 2) < 0) return ret_x(c, FS_INVALID);
    char d[FS_HOST_PATH];
    cache_dir(index, d);
    ret_x(c, fs_result(plat_fs_mkdir(d)));
}

void ov_delete_cache_storage(Cpu* c) {
    char d[FS_HOST_PATH];
    cache_dir((int)arg_x(c, 0), d);
    // Deleting a storage that is not there succeeds.
    if (plat_fs_kind(d) == PLAT_FS_MISSING) return ret_x(c, 0);
    ret_x(c, remove_tree(d) == 0 ? 0 : FS_NO_SAVE);
}

void ov_mount_cache_storage(Cpu* c) {
    char name[32], d[FS_HOST_PATH];
    cache_dir((int)arg_x(c, 1), d);
    // Mounting does not create the storage: without its folder the game gets FS_NO_SAVE and has to
    // create it first.
    if (plat_fs_kind(d) != PLAT_FS_DIR) return ret_x(c, FS_NO_SAVE);
    if (!mount_name(arg_x(c, 0), name)) return ret_x(c, FS_INVALID);
    ret_x(c, mount_add(name, M_CACHE, d));
}

// Callback that collects the folders whose names are all digits. It returns 1 to go on past an
// entry it skips and 0 to stop once the list is full.
int add_cache_entry(const char* name, int kind, uint64_t, void* p) {
    CacheList* l = (CacheList*)p;
    if (l->count >= CACHE_LIST_MAX) return 0;
    if (kind != PLAT_FS_DIR || !*name) return 1;
    int64_t v = 0;
    for (const char* s = name; *s; s++) {
        if (*s < '0' || *s > '9') return 1;
        v = v * 10 + (*s - '0');
        // Tested after each digit, so v stays far below the 64-bit limit however long the name is.
        // "2147483647" is kept and "2147483648" skipped.
        if (v > 0x7fffffff) return 1;
    }
    l->list[l->count++] = (int32_t)v;
    return 1;
}

void ov_open_cache_storage_list(Cpu* c) {
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    char d[FS_HOST_PATH];
    snprintf(d, sizeof d, "%s/cache", profile_dir());
    if (!out) return ret_x(c, FS_INVALID);
    CacheList* l = (CacheList*)calloc(1, sizeof(CacheList));
    if (!l) rt_fatal("fs: %s", "cache list allocation");
    // The outcome is not looked at: if the cache folder cannot be listed at all, the zeroed list
    // stays empty and the game reads 0 entries.
    plat_fs_list(d, add_cache_entry, l);
    fs();
    plat_mutex_lock(&F.lock);
    int slot = -1;
    for (int i = 0; i < CACHE_LISTS && slot < 0; i++)
        if (!F.lists[i]) F.lists[slot = i] = l;
    plat_mutex_unlock(&F.lock);
    if (slot < 0) rt_fatal("fs: %s", "cache list allocation");
    *out = (uint64_t)(uintptr_t)l;
    ret_x(c, 0);
}

// The slot of a live list, else -1: a handle is never taken as a pointer before it is found.
int cache_list_slot(uint64_t h) {
    // Free slots hold null, so without the test of h a zero handle would match the first of them.
    // The caller holds F.lock.
    for (int i = 0; i < CACHE_LISTS; i++)
        if (h && (uint64_t)(uintptr_t)F.lists[i] == h) return i;
    return -1;
}

void ov_read_cache_storage_list(Cpu* c) {
    int32_t* count = (int32_t*)arg_p(c, 0);
    uint8_t* infos = (uint8_t*)arg_p(c, 1);
    const uint64_t h = arg_x(c, 2);
    const int max = (int)arg_x(c, 3);
    if (max < 0 || !count || !h || (!infos && max > 0)) return ret_x(c, FS_INVALID);
    fs();
    plat_mutex_lock(&F.lock);
    const int slot = cache_list_slot(h);
    int n = 0;
    if (slot >= 0) {
        CacheList* l = F.lists[slot];
        // Each record is 32 bytes with the index in its first 4 and zeros after it. The position
        // is kept in the list, so repeated calls go on where the last one stopped; this is why the
        // lock is exclusive.
        for (; n < max && l->next < l->count; n++, l->next++) {
            memset(infos + 32 * n, 0, 32);
            memcpy(infos + 32 * n, &l->list[l->next], 4);
        }
    }
    plat_mutex_unlock(&F.lock);
    if (slot < 0) return ret_x(c, FS_INVALID);
    *count = n;
    ret_x(c, 0);
}

void ov_close_cache_storage_list(Cpu* c) {
    fs();
    plat_mutex_lock(&F.lock);
    const int slot = cache_list_slot(arg_x(c, 0));
    CacheList* l = slot >= 0 ? F.lists[slot] : nullptr;
    if (slot >= 0) F.lists[slot] = nullptr;
    plat_mutex_unlock(&F.lock);
    // An unknown or already closed handle leaves l null, which free ignores, so unlike files and
    // directories a second close does no harm.
    free(l);
}

// Accepted without effect; host file access runs at the calling thread's own priority.
void ov_set_priority(Cpu*) {}

}  // namespace

// Maps the platform layer's outcome to the game's result codes; an outcome without a code of its
// own becomes FS_INVALID.
uint32_t fs_result(int e) {
    switch (e) {
        case PLAT_FS_OK: return 0;
        case PLAT_FS_NOT_FOUND: return FS_NOT_FOUND;
        case PLAT_FS_EXISTS: return FS_EXISTS;
        case PLAT_FS_NOT_EMPTY: return FS_NOT_EMPTY;
        default: return FS_INVALID;
    }
}

// These two give other services the host path of a guest path. They pass on no move count, so a
// caller cannot tell from them that the read-only save has moved since.
uint32_t host_path_kind(uint64_t path, char* out, int* kind) { return resolve(path, out, kind, nullptr); }
uint32_t host_path(uint64_t path, char* out) { return resolve(path, out, nullptr, nullptr); }

// Adds a mount under a name not yet in use. A taken name returns FS_EXISTS, whereas a full table
// ends the run. It takes F.lock itself, so the caller must not hold it.
uint32_t mount_add(const char* name, int kind, const char* root) {
    fs();
    // A colon or slash in the name would break the split that resolve makes at the first ":/", and
    // more than 31 characters would not fit the slot.
    if (!name || !*name || strlen(name) > 31 || strchr(name, ':') || strchr(name, '/')) return FS_INVALID;
    // 33 bytes hold the longest name of 31, the colon and the terminator. romfs_owns judges paths,
    // so the name is put in that form; a RomFS mount's name would otherwise hide this one.
    char owned[33];
    snprintf(owned, sizeof owned, "%s:", name);
    if (romfs_owns(owned)) return FS_EXISTS;
    plat_mutex_lock(&F.lock);
    uint32_t r = 0;
    int slot = -1;
    if (find_mount(name, strlen(name)) >= 0) r = FS_EXISTS;
    // A name already found leaves r set, which skips the search. That is why r is returned below
    // before slot is tested: slot is -1 then as well, without the table being full.
    for (int i = 0; i < MOUNTS && slot < 0 && !r; i++)
        if (F.mounts[i].kind == M_FREE) slot = i;
    if (!r && slot >= 0) {
        Mount& m = F.mounts[slot];
        m.kind = kind;
        snprintf(m.name, sizeof m.name, "%s", name);
        snprintf(m.root, sizeof m.root, "%s", root);
    }
    plat_mutex_unlock(&F.lock);
    if (r) return r;
    if (slot < 0) rt_fatal("fs mount table full");
    rt_log("fs mount %s: -> %s", name, root);
    return 0;
}

// Each override is bound by the C++ mangled name of the guest function, which spells out its
// parameter types. The handlers read arguments by position, here the handle pointer in 0, the path
// in 1 and the mode in 2, so the name and the positions have to agree.
RT_OVERRIDE("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci", ov_open_file);
RT_OVERRIDE("_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE", ov_get_file_size);
RT_OVERRIDE("_ZN2nn2fs9CloseFileENS0_10FileHandleE", ov_close_file);
RT_OVERRIDE("_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc", ov_get_entry_type);
RT_OVERRIDE("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm", ov_read_file_count);
// The overload with a read option shares the handler: its first five arguments are the same and
// the option after them is not read.
RT_OVERRIDE("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvmRKNS0_10ReadOptionE", ov_read_file_count);
RT_OVERRIDE("_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm", ov_read_file_exact);
RT_OVERRIDE("_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE", ov_write_file);
RT_OVERRIDE("_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl", ov_set_file_size);
RT_OVERRIDE("_ZN2nn2fs9FlushFileENS0_10FileHandleE", ov_flush_file);
RT_OVERRIDE("_ZN2nn2fs10CreateFileEPKcl", ov_create_file);
RT_OVERRIDE("_ZN2nn2fs10DeleteFileEPKc", ov_delete_file);
RT_OVERRIDE("_ZN2nn2fs10RenameFileEPKcS2_", ov_rename_file);
RT_OVERRIDE("_ZN2nn2fs15CreateDirectoryEPKc", ov_create_directory);
RT_OVERRIDE("_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc", ov_delete_directory_recursively);
RT_OVERRIDE("_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci", ov_open_directory);
RT_OVERRIDE("_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl", ov_read_directory);
RT_OVERRIDE("_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE", ov_get_directory_entry_count);
RT_OVERRIDE("_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE", ov_close_directory);
RT_OVERRIDE("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE", ov_mount_save_data);
RT_OVERRIDE("_ZN2nn2fs21MountSaveDataReadOnlyEPKcNS_13ApplicationIdERKNS_7account3UidE", ov_mount_save_data_read_only);
RT_OVERRIDE("_ZN2nn2fs18IsSaveDataExistingENS_13ApplicationIdERKNS_7account3UidE", ov_is_save_data_existing);
RT_OVERRIDE("_ZN2nn2fs21MountTemporaryStorageEPKc", ov_mount_temporary_storage);
RT_OVERRIDE("_ZN2nn2fs7UnmountEPKc", ov_unmount);
RT_OVERRIDE("_ZN2nn2fs6CommitEPKc", ov_commit);
// Both commit calls take just the mount name, so one handler serves them and picks the action from
// the mount's kind.
RT_OVERRIDE("_ZN2nn2fs14CommitSaveDataEPKc", ov_commit);
RT_OVERRIDE("_ZN2nn2fs18CreateCacheStorageEill", ov_create_cache_storage);
RT_OVERRIDE("_ZN2nn2fs18DeleteCacheStorageEi", ov_delete_cache_storage);
RT_OVERRIDE("_ZN2nn2fs17MountCacheStorageEPKci", ov_mount_cache_storage);
RT_OVERRIDE("_ZN2nn2fs20OpenCacheStorageListEPNS0_22CacheStorageListHandleE", ov_open_cache_storage_list);
RT_OVERRIDE("_ZN2nn2fs20ReadCacheStorageListEPiPNS0_16CacheStorageInfoENS0_22CacheStorageListHandleEi", ov_read_cache_storage_list);
RT_OVERRIDE("_ZN2nn2fs21CloseCacheStorageListENS0_22CacheStorageListHandleE", ov_close_cache_storage_list);
RT_OVERRIDE("_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE", ov_set_priority);
