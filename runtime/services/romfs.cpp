// The RomFS mount: every path on it maps to the same relative path under the RomFS folder.
//
// Lock: R.lock guards the mount name, the open-file table and the start-up state; it is never
// held during a read. Joined host paths that do not fit are refused, never cut. The folder and
// its files may be symbolic links (an extraction kept elsewhere): links are followed, while paths
// with "." or ".." components stay refused.
#include "services/romfs.h"

#include <cstdio>
#include <cstring>

#include "services/fs_ov.h"
#include "core/host.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

// Serves the game's read-only file system from a folder on the host. fs_init copies the folder's
// path and takes stock of its files once, and romfs_mount then stores the single mount name. From
// there relative turns a "name:/..." path into a host path, and romfs_open puts the opened file in
// a slot whose handle romfs_read, romfs_size and romfs_close take. Mounting has to come first,
// because an unset mount name matches no path.
constexpr int ROOT = 3072, LISTED = 64;
// Reads are split at 1 GiB because plat_file_pread is given its length as a uint32_t.
constexpr uint64_t CHUNK = 1ull << 30;

struct Entry {
    char path[256];
    uint64_t size;
};
// The slot owns f from romfs_open until romfs_close; size is taken once at open and bounds later
// reads.
struct Open {
    PlatFile* f;
    uint64_t size;
    int used;
};
struct Rom {
    PlatMutex lock;
    char root[ROOT];
    char mount_name[32];
    // Filled only for the start-up count and total. romfs_open does not consult it, so files
    // beyond the first 64 can still be opened.
    Entry files[LISTED];
    int file_count;
    Open open_files[ROMFS_OPEN_MAX];
    int initialized;
};
Rom R;

Rom& rom() {
    // C++ runs a function-local static's initialiser exactly once even when several threads arrive
    // together, so the mutex is set up a single time.
    static const bool once = (plat_mutex_init(&R.lock), true);
    (void)once;
    return R;
}

// Called by plat_fs_list while fs_init holds R.lock, so it must not take the lock itself.
int record_entry(const char* name, int kind, uint64_t size, void*) {
    if (R.file_count >= LISTED) return 0;
    // A link is counted with the size of the file it leads to; one that leads to a folder or to
    // nothing is skipped.
    if (kind == PLAT_FS_LINK) {
        char target[ROOT + 1100];
        snprintf(target, sizeof target, "%s/%s", R.root, name);
        const int64_t linked = plat_file_regular(target) ? plat_file_size(target) : -1;
        if (linked < 0) return 1;
        size = (uint64_t)linked;
    } else if (kind != PLAT_FS_FILE) {
        return 1;
    }
    Entry& e = R.files[R.file_count++];
    snprintf(e.path, sizeof e.path, "%s", name);
    e.size = size;
    return 1;
}

enum { REL_OK = 0, REL_NOT_OURS = 1, REL_INVALID = 2, REL_TOO_LONG = 3 };

// The host path of a RomFS path; REL_NOT_OURS when the path is not on the mount.
int relative(const char* path, char* out) {
    char name[32];
    plat_mutex_lock(&R.lock);
    memcpy(name, R.mount_name, sizeof name);
    plat_mutex_unlock(&R.lock);
    const size_t n = strlen(name);
    // The colon must follow the name directly, so a mount called "rom" does not claim
    // "romance:/a".
    if (!n || !path || strncmp(path, name, n) != 0 || path[n] != ':') return REL_NOT_OURS;
    if (path[n + 1] != '/') return REL_INVALID;
    const char* rest = path + n + 1;
    while (*rest == '/') rest++;
    // The bare mount root ends here, since nothing follows its slashes; romfs_entry_type relies on
    // that result.
    if (!*rest || strchr(rest, '\\')) return REL_INVALID;
    // Checks each component in turn: "a//b", "./a" and "a/../b" are refused, while a trailing
    // slash as in "a/" passes.
    for (const char* s = rest; *s;) {
        const char* e = strchr(s, '/');
        const size_t len = e ? (size_t)(e - s) : strlen(s);
        if (!len || (len == 1 && s[0] == '.') || (len == 2 && s[0] == '.' && s[1] == '.')) return REL_INVALID;
        if (!e) break;
        s = e + 1;
    }
    // snprintf returns the length the full text needs, so a result of ROOT or more reveals a cut
    // path. R.root is read without the lock because fs_init writes it once, before a mount name
    // can be set.
    const int w = snprintf(out, ROOT, "%s/%s", R.root, rest);
    return w < 0 || w >= ROOT ? REL_TOO_LONG : REL_OK;
}

void ov_mount_rom(Cpu* c) {
    const uint64_t a = arg_x(c, 0);
    char name[33];
    size_t n = 0;
    // The name is read with a bound from readable memory; longer than 31 is refused.
    for (; a && n < sizeof name && mem_guest_readable(a + n, 1); n++)
        if (!(name[n] = *(const char*)(uintptr_t)(a + n))) break;
    // n reaches 33 when no terminator turned up. A name of exactly 32 characters still passes, its
    // zero in name[32], and is refused by romfs_mount.
    if (!a || n >= sizeof name || name[n] != 0) return ret_x(c, ROMFS_BAD);
    ret_x(c, romfs_mount(name));
}

void ov_mount_rom_name(Cpu* c) {
    GuestFn fn = hostfn_override("_ZN2nn2fs8MountRomEPKcPvm");
    if (!fn) rt_fatal("fs: MountRom(name) without the host's MountRom(name, cache, size)");
    // x0 still holds the name; the cache pointer and size that the longer form expects are passed
    // as zero.
    c->x[1] = 0;
    c->x[2] = 0;
    fn(c);
}

void ov_query_mount_rom_cache_size(Cpu* c) {
    // The mount works from R and never uses a guest cache, so the size reported is 0.
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    if (!out) return ret_x(c, ROMFS_BAD);
    *out = 0;
    ret_x(c, 0);
}

void ov_initialize_for_application(Cpu*) { fs_init(); }
void ov_access_log_off(Cpu* c) { ret_x(c, 0); }

}  // namespace

void fs_trace(const char* what, const char* path) {
    if (!(rt_trace & RT_TRACE_FS)) return;
    static uint64_t t0 = 0;
    const uint64_t now = plat_now_ns();
    // Times count from the first traced call, which therefore shows 0.000.
    if (!t0) t0 = now;
    rt_log("fs %8.3f %s %s", (double)(now - t0) / 1e9, what, path ? path : "(null)");
}

void fs_init() {
    rom();
    // The lock is held through the whole set-up, so a second caller waits and then finds it
    // complete.
    plat_mutex_lock(&R.lock);
    if (R.initialized) {
        plat_mutex_unlock(&R.lock);
        return;
    }
    const char* dir = rt_config()->romfs ? rt_config()->romfs : "";
    snprintf(R.root, sizeof R.root, "%s", dir);
    if (!plat_dir_exists(R.root)) rt_fatal("romfs: %s is not a directory (extract the game first)", R.root);
    plat_fs_list(R.root, record_entry, nullptr);
    char nrr[ROOT + 16];
    snprintf(nrr, sizeof nrr, "%s/.nrr/nrr.nrr", R.root);
    const int64_t nrr_size = plat_file_size(nrr);
    if (nrr_size >= 0 && plat_file_regular(nrr) && R.file_count < LISTED) {
        Entry& e = R.files[R.file_count++];
        snprintf(e.path, sizeof e.path, ".nrr/nrr.nrr");
        e.size = (uint64_t)nrr_size;
    }
    if (!R.file_count) rt_fatal("romfs: %s holds no files", R.root);
    uint64_t total = 0;
    for (int i = 0; i < R.file_count; i++) total += R.files[i].size;
    rt_log("romfs: %s, %llu files, %.1f GiB", R.root, (unsigned long long)R.file_count, (double)total / (1ull << 30));
    R.initialized = 1;
    plat_mutex_unlock(&R.lock);
}

uint32_t romfs_mount(const char* name) {
    // 31 characters and the terminator exactly fill mount_name.
    if (!name || !*name || strlen(name) > 31) return ROMFS_BAD;
    fs_init();
    plat_mutex_lock(&R.lock);
    // Mounting again under the same name succeeds; a different name is fatal, and the first is
    // copied so that the message can be built after the unlock.
    if (R.mount_name[0] && strcmp(R.mount_name, name) != 0) {
        char first[32];
        memcpy(first, R.mount_name, sizeof first);
        plat_mutex_unlock(&R.lock);
        rt_fatal("romfs: MountRom(\"%s\") after MountRom(\"%s\"): one RomFS mount is supported", name, first);
    }
    snprintf(R.mount_name, sizeof R.mount_name, "%s", name);
    plat_mutex_unlock(&R.lock);
    rt_log("romfs: mounted as %s:", name);
    return 0;
}

int romfs_owns(const char* path) {
    if (!path) return 0;
    rom();
    plat_mutex_lock(&R.lock);
    const size_t n = strlen(R.mount_name);
    const int yes = n && strncmp(path, R.mount_name, n) == 0 && path[n] == ':';
    plat_mutex_unlock(&R.lock);
    return yes;
}

int romfs_is_mount(const char* name) {
    // An empty name is refused before the comparison, as it would otherwise equal a mount name not
    // yet set.
    if (!name || !*name || strlen(name) > 31) return 0;
    rom();
    plat_mutex_lock(&R.lock);
    const int yes = strcmp(R.mount_name, name) == 0;
    plat_mutex_unlock(&R.lock);
    return yes;
}

// Handles are 2^32 plus the slot number, so slot 5 is 0x100000005. Shifting out the low 12 bits
// leaves 0x100000 for any slot below 4096.
int romfs_handle(uint64_t h) { return (h >> 12) == 0x100000; }

uint32_t romfs_open(uint64_t* out, const char* path, int mode) {
    fs_trace("open", path);
    if (mode != 1) return FS_READ_ONLY;
    char hp[ROOT];
    if (relative(path, hp) != REL_OK || !plat_file_regular(hp)) return FS_NOT_FOUND;
    int err = 0;
    PlatFile* f = plat_fs_open(hp, 0, &err);
    if (!f) return FS_NOT_FOUND;
    // Checked only after the open, so a missing file is reported ahead of a null out; the file
    // must then be closed again.
    if (!out) {
        plat_file_close(f);
        return ROMFS_BAD;
    }
    // A size that cannot be read is stored as 0, so reads from that handle return no bytes.
    const int64_t size = plat_file_size(hp);
    int slot = -1;
    plat_mutex_lock(&R.lock);
    // The assignment inside the index sets slot, which also ends the loop at the first free entry.
    for (int i = 0; i < ROMFS_OPEN_MAX && slot < 0; i++)
        if (!R.open_files[i].used) R.open_files[slot = i] = Open{f, size < 0 ? 0 : (uint64_t)size, 1};
    plat_mutex_unlock(&R.lock);
    if (slot < 0) {
        plat_file_close(f);
        rt_fatal("romfs: more than %d files open", ROMFS_OPEN_MAX);
    }
    *out = 1ull << 32 | (uint64_t)slot;
    return 0;
}

uint32_t romfs_read(uint64_t* out, uint64_t h, int64_t offset, uint64_t buffer, uint64_t size) {
    if (!romfs_handle(h)) return ROMFS_BAD;
    plat_mutex_lock(&R.lock);
    // The mask picks the slot only if ROMFS_OPEN_MAX is a power of two. Copying the entry lets the
    // read run without the lock.
    const Open o = R.open_files[h & (ROMFS_OPEN_MAX - 1)];
    plat_mutex_unlock(&R.lock);
    // An offset equal to the size is allowed and reads nothing; the sign is tested before the
    // unsigned comparison.
    if (!o.used || offset < 0 || (uint64_t)offset > o.size || (!buffer && size > 0)) return ROMFS_BAD;
    // The request is clipped at the end of the file: 50 bytes at offset 90 of 100 become 10.
    const uint64_t left = o.size - (uint64_t)offset, amount = size < left ? size : left;
    if (amount) mem_thaw(buffer, amount);
    uint64_t done = 0;
    while (done < amount) {
        const uint64_t n = amount - done < CHUNK ? amount - done : CHUNK;
        mem_touch(buffer + done, n);
        const int64_t got = plat_file_pread(o.f, (void*)(uintptr_t)(buffer + done), (uint32_t)n, (uint64_t)offset + done);
        if (got < 0)
            rt_fatal("romfs: read of %u bytes at %#llx failed (%s)", (unsigned)n, (unsigned long long)(offset + done),
                     got == -2 ? "the guest buffer is read-only" : "I/O error");
        // The file ended before its recorded size; the shorter count is returned as a success.
        if (got == 0) break;
        done += (uint64_t)got;
    }
    if (out) *out = done;
    return 0;
}

uint32_t romfs_size(int64_t* out, uint64_t h) {
    if (!romfs_handle(h) || !out) return ROMFS_BAD;
    plat_mutex_lock(&R.lock);
    const Open o = R.open_files[h & (ROMFS_OPEN_MAX - 1)];
    plat_mutex_unlock(&R.lock);
    if (!o.used) return ROMFS_BAD;
    *out = (int64_t)o.size;
    return 0;
}

void romfs_close(uint64_t h) {
    if (!romfs_handle(h)) return;
    rom();
    plat_mutex_lock(&R.lock);
    Open o = R.open_files[h & (ROMFS_OPEN_MAX - 1)];
    // The slot is freed under the lock and the file closed after it, so the lock does not cover
    // the close. Closing a free slot does nothing.
    R.open_files[h & (ROMFS_OPEN_MAX - 1)] = Open{};
    plat_mutex_unlock(&R.lock);
    if (o.used) plat_file_close(o.f);
}

uint32_t romfs_entry_type(int8_t* out, const char* path) {
    char hp[ROOT];
    const int r = relative(path, hp);
    int8_t type;
    if (r == REL_OK) {
        if (plat_file_regular(hp)) type = FS_ENTRY_FILE;
        else if (plat_dir_exists(hp)) type = FS_ENTRY_DIRECTORY;
        else return FS_NOT_FOUND;
    } else if (r == REL_INVALID) {
        // The mount root, such as "rom:/", arrives as REL_INVALID and is answered as a directory.
        type = FS_ENTRY_DIRECTORY;
    } else {
        return FS_NOT_FOUND;
    }
    if (out) *out = type;
    return 0;
}

RT_OVERRIDE("_ZN2nn2fs8MountRomEPKcPvm", ov_mount_rom);
RT_OVERRIDE("_ZN2nn2fs8MountRomEPKc", ov_mount_rom_name);
RT_OVERRIDE("_ZN2nn2fs22QueryMountRomCacheSizeEPm", ov_query_mount_rom_cache_size);
RT_OVERRIDE("_ZN2nn2fs24InitializeForApplicationEv", ov_initialize_for_application);
// The two forms differ only in their parameter, which the handler ignores.
RT_OVERRIDE("_ZN2nn2fs6detail18IsEnabledAccessLogEv", ov_access_log_off);
RT_OVERRIDE("_ZN2nn2fs6detail18IsEnabledAccessLogEj", ov_access_log_off);
