// Files, folders and paths on Linux: POSIX calls over UTF-8 paths in which '\\' also separates.
#include "platform/platform.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

struct PlatFile {
    int fd;
};

struct PlatAppend {
    int fd;
};

namespace {

constexpr size_t PATH_CAP = PLAT_PATH_MAX;
constexpr size_t NAME_CAP = 1024;  // names handed to listing callbacks
constexpr size_t ATOMIC_TMP_CAP = 2096;
constexpr uint64_t READ_MAX = 0x3FFFFFFF;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t EPOCH_1601_S = 11644473600ull;

thread_local int fs_last_error;

bool utf8_valid(const char* s) {
    const unsigned char* p = (const unsigned char*)s;
    while (*p) {
        unsigned c = *p;
        if (c < 0x80) {
            p++;
            continue;
        }
        int len;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int i = 1; i < len; i++) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

// The OS form of a path: '\\' becomes '/'. False when it is null, too long or not UTF-8.
bool os_path(const char* in, char* out) {
    if (!in) return false;
    size_t n = strlen(in);
    if (n >= PATH_CAP || !utf8_valid(in)) return false;
    for (size_t i = 0; i <= n; i++) out[i] = in[i] == '\\' ? '/' : in[i];
    return true;
}

int map_error(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return PLAT_FS_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
        return PLAT_FS_BUSY;
    case EEXIST:
        return PLAT_FS_EXISTS;
    case ENOTEMPTY:
        return PLAT_FS_NOT_EMPTY;
    default:
        return PLAT_FS_ERROR;
    }
}

int fail(int e) {
    fs_last_error = e;
    return map_error(e);
}

// A path that did not convert: the OS would not have seen it.
int fail_path() { return fail(ENAMETOOLONG); }

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens an existing regular file. Without O_NONBLOCK, opening a FIFO waits for a writer (for
// ever, when there is none); anything but a regular file is refused once it is open (EISDIR for
// a folder, ENXIO otherwise). The descriptor is blocking again on return.
int open_regular(const char* path, int flags) {
    int fd = open_retry(path, flags | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    int e = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : ENXIO;
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Writes all n bytes; false on any failure.
bool write_all(int fd, const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The storage primitives' test seam (null in normal runs).
const PlatFsSeam* fs_seam;

// A failure the seam asks for, before the operation; PLAT_FS_OK to go on. A negative answer is
// an OS error of its own.
int seam_inject(int op, const char* a, const char* b) {
    const PlatFsSeam* s = __atomic_load_n(&fs_seam, __ATOMIC_ACQUIRE);
    if (!s || !s->inject) return PLAT_FS_OK;
    const int r = s->inject(op, a, b, s->ctx);
    if (r < 0) return fail(-r);
    if (r != PLAT_FS_OK) fs_last_error = r == PLAT_FS_BUSY ? EBUSY : r == PLAT_FS_EXISTS ? EEXIST : EIO;
    return r;
}

// The path of an open file, for the seam; "" when it cannot be read.
void fd_path(int fd, char* path) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, PATH_CAP - 1);
    path[n > 0 ? n : 0] = 0;
}

// seam_inject for an operation on an open file, named by the file's path.
int seam_inject_fd(int op, int fd) {
    const PlatFsSeam* s = __atomic_load_n(&fs_seam, __ATOMIC_ACQUIRE);
    if (!s || !s->inject) return PLAT_FS_OK;
    char path[PATH_CAP];
    fd_path(fd, path);
    return seam_inject(op, path, nullptr);
}

void seam_record(int op, const char* a, const char* b = nullptr) {
    const PlatFsSeam* s = __atomic_load_n(&fs_seam, __ATOMIC_ACQUIRE);
    if (s && s->record) s->record(op, a, b, s->ctx);
}

// The record of an operation on an open file names the file's path.
void seam_record_fd(int op, int fd) {
    const PlatFsSeam* s = __atomic_load_n(&fs_seam, __ATOMIC_ACQUIRE);
    if (!s || !s->record) return;
    char path[PATH_CAP];
    fd_path(fd, path);
    s->record(op, path, nullptr, s->ctx);
}

// Flushes the folder holding path (an OS path).
void sync_parent(const char* os) {
    char dir[PATH_CAP];
    const char* sep = strrchr(os, '/');
    if (!sep) {
        dir[0] = '.';
        dir[1] = 0;
    } else if (sep == os) {
        dir[0] = '/';
        dir[1] = 0;
    } else {
        memcpy(dir, os, (size_t)(sep - os));
        dir[sep - os] = 0;
    }
    int fd = open_retry(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    if (fsync(fd) == 0) seam_record(PLAT_FSOP_SYNC_DIR, dir);
    close(fd);
}

uint64_t to_1601(const struct timespec& t) {
    return ((uint64_t)t.tv_sec + EPOCH_1601_S) * 10000000ull + (uint64_t)t.tv_nsec / 100;
}

PlatFile* wrap(int fd) {
    PlatFile* f = (PlatFile*)malloc(sizeof(PlatFile));
    if (!f) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    f->fd = fd;
    return f;
}

}  // namespace

// ---- whole files and paths ----

int plat_file_exists(const char* path) {
    char p[PATH_CAP];
    struct stat st;
    return os_path(path, p) && stat(p, &st) == 0 && !S_ISDIR(st.st_mode);
}

int plat_dir_exists(const char* path) {
    char p[PATH_CAP];
    struct stat st;
    return os_path(path, p) && stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

int plat_file_mkdir_p(const char* path) {
    char p[PATH_CAP];
    if (!os_path(path, p)) return fail_path(), 0;
    if (!p[0]) return fail(ENOENT), 0;  // no name: what mkdir("") answers
    // Every prefix that ends before a separator; their failures (existing ones included) do not
    // matter, only whether the whole path ends up a folder.
    // The first refusal other than an existing folder is the cause (a read-only file system),
    // not the missing parent the last mkdir then reports.
    int first = 0;
    for (char* s = p + 1; *s; s++) {
        if (*s != '/') continue;
        *s = 0;
        if (mkdir(p, 0777) != 0 && errno != EEXIST && !first) first = errno;
        *s = '/';
    }
    if (mkdir(p, 0777) == 0) return 1;
    struct stat st;
    const int e = errno;
    if (e == EEXIST && stat(p, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    fs_last_error = e == EEXIST ? ENOTDIR : e == ENOENT && first ? first : e;
    return 0;
}

int plat_file_regular(const char* path) {
    char p[PATH_CAP];
    struct stat st;
    return os_path(path, p) && stat(p, &st) == 0 && S_ISREG(st.st_mode);
}

char* plat_file_read(const char* path, uint64_t* size) {
    char p[PATH_CAP];
    if (!os_path(path, p)) {
        fail_path();
        return nullptr;
    }
    int fd = open_regular(p, O_RDONLY);
    if (fd < 0) {
        fs_last_error = errno;
        return nullptr;
    }
    struct stat st;
    char* buf = nullptr;
    // The cause of a failure is kept for plat_fs_os_error, as the plat_fs_ calls keep theirs.
    int e = fstat(fd, &st) != 0 ? errno : st.st_size < 1 ? ENODATA : (uint64_t)st.st_size > READ_MAX ? EFBIG : 0;
    if (!e) {
        size_t n = (size_t)st.st_size;
        buf = (char*)malloc(n + 1);
        size_t got = 0;
        while (buf && got < n) {
            ssize_t r = read(fd, buf + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                e = r < 0 ? errno : EIO;  // shorter than it was a moment ago
                break;
            }
            got += (size_t)r;
        }
        if (!buf) e = ENOMEM;
        if (buf && got == n) {
            buf[n] = 0;
            if (size) *size = n;
        } else {
            free(buf);
            buf = nullptr;
        }
    }
    if (e) fs_last_error = e;
    close(fd);
    return buf;
}

int64_t plat_file_size(const char* path) {
    char p[PATH_CAP];
    struct stat st;
    if (!os_path(path, p) || stat(p, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : (int64_t)st.st_size;
}

int plat_file_replace(const char* from, const char* to) {
    char f[PATH_CAP], t[PATH_CAP];
    if (!os_path(from, f) || !os_path(to, t)) return fail_path(), 0;
    if (seam_inject(PLAT_FSOP_REPLACE, f, t) != PLAT_FS_OK) return 0;
    if (rename(f, t) != 0) return fail(errno), 0;
    sync_parent(t);
    return 1;
}

namespace {

// Writes data into the temporary "%s.<pid>.<tid>.tmp" beside the OS path p and, with sync,
// flushes it to disk; nothing is left behind on failure.
// Creates the temporary "%s.<pid>.<tid>.tmp" beside the OS path p for writing; -1 on failure
// (errno set; ENXIO for anything but a regular file in its place).
int create_temp(const char* p, char (&tmp)[ATOMIC_TMP_CAP], mode_t mode = 0666) {
    int len = snprintf(tmp, sizeof tmp, "%s.%u.%u.tmp", p, plat_process_id(), plat_thread_id());
    if (len < 0 || (size_t)len >= sizeof tmp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Anew: a temporary left by a crashed process that had the same ids must not block saves.
    // Never through a link, nor waiting on a FIFO put in its place (O_NONBLOCK does not change
    // writes to a regular file).
    int fd = open_retry(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        if (errno == ELOOP) errno = ENXIO;
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

bool write_temp(const char* p, const void* data, size_t n, char (&tmp)[ATOMIC_TMP_CAP], bool sync = true) {
    int fd = create_temp(p, tmp);
    if (fd < 0) return false;
    bool ok = true;
    if (seam_inject(PLAT_FSOP_FILE_WRITE, p, nullptr) != PLAT_FS_OK) {
        errno = fs_last_error;
        ok = false;
    }
    ok = ok && write_all(fd, data, n);
    ok = (!sync || fsync(fd) == 0) && ok;
    const int e = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(tmp);
        errno = e;
    }
    return ok;
}

// What a path that is not a regular file holds, for the user.
const char* kind_of(mode_t m) {
    if (S_ISDIR(m)) return "a folder";
    if (S_ISLNK(m)) return "a symbolic link";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
    if (S_ISSOCK(m)) return "a socket";
    return "not a regular file";
}

enum : int { OPEN_TRUNC = 0, OPEN_APPEND = 1, OPEN_NEW = 2 };

// Opens the OS path p for writing where it holds a regular file or nothing: never through a link,
// never waiting on a FIFO, never opening a device. With OPEN_TRUNC an existing file is emptied,
// with OPEN_APPEND it is kept and written at its end, with OPEN_NEW only a new file is made. The
// descriptor is blocking on return. -1 with *found naming what is there, or the OS error in errno.
int open_writable(const char* p, int how, const char** found) {
    *found = nullptr;
    struct stat st;
    // Looked at first, so that a device or a FIFO is not even opened.
    if (lstat(p, &st) == 0 && !S_ISREG(st.st_mode)) {
        *found = kind_of(st.st_mode);
        errno = EEXIST;
        return -1;
    }
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (how == OPEN_APPEND ? O_APPEND : 0) |
                      (how == OPEN_NEW ? O_EXCL : 0);
    int fd = open_retry(p, flags, 0666);
    if (fd < 0) {
        const int e = errno;
        // Put there meanwhile: named as it would have been before.
        if (lstat(p, &st) == 0 && !S_ISREG(st.st_mode)) *found = kind_of(st.st_mode);
        errno = *found ? EEXIST : e;
        return -1;
    }
    int e = fstat(fd, &st) != 0 ? errno : 0;
    if (!e && !S_ISREG(st.st_mode)) {
        *found = kind_of(st.st_mode);
        e = EEXIST;
    }
    if (!e && how == OPEN_TRUNC && ftruncate(fd, 0) != 0) e = errno;
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// The stdio side of a file of plat_file_create: the first failed write's OS error stays, so that
// the close can say why the file is short whatever stdio did in between.
struct FileStream {
    int fd;
    int err;
    char path[PATH_CAP];  // for the test seam
};

ssize_t file_stream_write(void* c, const char* buf, size_t n) {
    FileStream* s = (FileStream*)c;
    if (!s->err && seam_inject(PLAT_FSOP_FILE_WRITE, s->path, nullptr) != PLAT_FS_OK) s->err = fs_last_error;
    if (!s->err && !write_all(s->fd, buf, n)) s->err = errno;
    if (s->err) {
        // Also for the writer's thread: a flush that failed can say why.
        fs_last_error = errno = s->err;
        return -1;
    }
    return (ssize_t)n;
}

int file_stream_close(void* c) {
    FileStream* s = (FileStream*)c;
    int e = s->err;
    if (close(s->fd) != 0 && !e) e = errno;
    free(s);
    fs_last_error = e;
    return e ? -1 : 0;
}

}  // namespace

int plat_file_write_atomic(const char* path, const void* data, size_t n) {
    char p[PATH_CAP], tmp[ATOMIC_TMP_CAP];
    if (!os_path(path, p)) return fail_path(), 0;
    if (!write_temp(p, data, n, tmp)) return fail(errno), 0;
    if (rename(tmp, p) != 0) {
        fail(errno);
        unlink(tmp);
        return 0;
    }
    sync_parent(p);
    return 1;
}

namespace {

// Moves the OS path tmp onto p where p holds a regular file or nothing; tmp is removed unless
// moved.
int move_over_file(const char* tmp, const char* p, const char** found) {
    struct stat st;
    // Onto nothing the move never replaces, so that what appeared meanwhile is looked at again.
    int r = PLAT_FS_ERROR;
    for (int look = 0; look < 2 && r == PLAT_FS_ERROR; look++) {
        if (lstat(p, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                if (found) *found = kind_of(st.st_mode);
                r = PLAT_FS_EXISTS;
            } else if (rename(tmp, p) == 0) {
                r = PLAT_FS_OK;
            } else {
                break;
            }
        } else if (renameat2(AT_FDCWD, tmp, AT_FDCWD, p, RENAME_NOREPLACE) == 0) {
            r = PLAT_FS_OK;
        } else if (errno == EINVAL && link(tmp, p) == 0) {
            // File systems without RENAME_NOREPLACE: a hard link cannot replace either.
            unlink(tmp);
            r = PLAT_FS_OK;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (r == PLAT_FS_ERROR) fs_last_error = errno;
    if (r != PLAT_FS_OK) unlink(tmp);
    return r;
}

int write_over_file(const char* path, const void* data, size_t n, const char** found, bool sync) {
    char p[PATH_CAP], tmp[ATOMIC_TMP_CAP];
    if (found) *found = nullptr;
    if (!os_path(path, p)) return PLAT_FS_ERROR;
    struct stat st;
    if (lstat(p, &st) == 0 && !S_ISREG(st.st_mode)) {
        if (found) *found = kind_of(st.st_mode);
        return PLAT_FS_EXISTS;
    }
    if (!write_temp(p, data, n, tmp, sync)) {
        fs_last_error = errno;
        return PLAT_FS_ERROR;
    }
    const int r = move_over_file(tmp, p, found);
    if (r == PLAT_FS_OK && sync) sync_parent(p);
    return r;
}

}  // namespace

int plat_file_replace_file(const char* from, const char* to, const char** found) {
    char f[PATH_CAP], t[PATH_CAP];
    if (found) *found = nullptr;
    if (!os_path(from, f) || !os_path(to, t)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_REPLACE, f, t)) {
        unlink(f);  // as a move that failed
        return r;
    }
    const int r = move_over_file(f, t, found);
    if (r == PLAT_FS_OK) sync_parent(t);
    return r;
}

int plat_file_remove_stale_temps(const char* dir, const char* const* names) {
    char p[PATH_CAP];
    if (!names || !os_path(dir, p)) return 0;
    DIR* d = opendir(p);
    if (!d) return 0;
    int removed = 0;
    while (struct dirent* e = readdir(d)) {
        // "<name>.<pid>.<tid>.tmp", as write_temp names them: the two numbers from the end.
        const char* const s = e->d_name;
        const size_t n = strlen(s);
        if (n < 4 || strcmp(s + n - 4, ".tmp") != 0) continue;
        const char* const end = s + n - 4;
        const char* u = end;
        while (u > s && isdigit((unsigned char)u[-1])) u--;
        if (u == end || u - s < 2 || u[-1] != '.') continue;
        const char* const t = u - 1;
        const char* q = t;
        while (q > s && isdigit((unsigned char)q[-1])) q--;
        if (q == t || q - s < 2 || q[-1] != '.') continue;
        // <name> is one of the names written here, or ends as a "*<suffix>" name says: a file of
        // the user's that only looks like one ("report.2023.11.tmp") is not the program's.
        const size_t k = (size_t)(q - 1 - s);
        bool ours = false;
        for (const char* const* name = names; *name && !ours; name++) {
            const bool any = (*name)[0] == '*';
            const char* want = any ? *name + 1 : *name;
            const size_t w = strlen(want);
            ours = w && (any ? k > w : k == w) && memcmp(s + k - w, want, w) == 0;
        }
        if (!ours) continue;
        const long pid = strtol(q, nullptr, 10);
        // A live process (or one this process may not signal) may still be writing it.
        if (pid <= 0 || pid > INT32_MAX || kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        char f[PATH_CAP];
        if (snprintf(f, sizeof f, "%s/%s", p, s) >= (int)sizeof f) continue;
        struct stat st;
        if (lstat(f, &st) == 0 && S_ISREG(st.st_mode) && unlink(f) == 0) removed++;
    }
    closedir(d);
    return removed;
}

const char* plat_file_not_regular(const char* path) {
    char p[PATH_CAP];
    struct stat st;
    if (!os_path(path, p) || lstat(p, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    return kind_of(st.st_mode);
}

int plat_file_write_over_file(const char* path, const void* data, size_t n, const char** found) {
    return write_over_file(path, data, n, found, true);
}

int plat_file_write_over_file_unsynced(const char* path, const void* data, size_t n, const char** found) {
    return write_over_file(path, data, n, found, false);
}

int plat_file_sync(FILE* stream) {
    if (!stream || fflush(stream) != 0) return 0;
    int fd = fileno(stream);
    return fd >= 0 && fsync(fd) == 0;
}

int plat_file_list(const char* dir, const char* ext, int (*cb)(const char* name, void* ctx), void* ctx) {
    char p[PATH_CAP], pattern[PATH_CAP];
    if (!os_path(dir, p) || !cb) return 0;
    int len = snprintf(pattern, sizeof pattern, "*%s", ext ? ext : "");
    if (len < 0 || (size_t)len >= sizeof pattern) return 0;
    DIR* d = opendir(p);
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (strlen(e->d_name) >= NAME_CAP || !utf8_valid(e->d_name)) continue;
        if (fnmatch(pattern, e->d_name, FNM_NOESCAPE | FNM_CASEFOLD) != 0) continue;
        if (!cb(e->d_name, ctx)) break;
    }
    closedir(d);
    return 1;
}

PlatAppend* plat_append_open(const char* path, const char** found) {
    const char* what = nullptr;
    if (found) *found = nullptr;
    char p[PATH_CAP];
    if (!os_path(path, p)) return fail_path(), nullptr;
    // Only a regular file: a FIFO would block the open, a device or a link be written through.
    // Emptied, then every write lands at the end.
    int fd = open_writable(p, OPEN_TRUNC, &what);
    if (fd < 0) {
        fail(errno);
        if (found) *found = what;
        return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl == -1 || fcntl(fd, F_SETFL, fl | O_APPEND) != 0) {
        fail(errno);
        close(fd);
        return nullptr;
    }
    PlatAppend* f = (PlatAppend*)malloc(sizeof(PlatAppend));
    if (!f) {
        close(fd);
        return nullptr;
    }
    f->fd = fd;
    return f;
}

int plat_append_write(PlatAppend* f, const void* data, size_t n) {
    if (!f) return 0;
    if (seam_inject_fd(PLAT_FSOP_FILE_WRITE, f->fd) != PLAT_FS_OK) return 0;
    // O_APPEND: one write lands whole at the end, even against other writers.
    if (write_all(f->fd, data, n)) return 1;
    fs_last_error = errno;
    return 0;
}

FILE* plat_file_create(const char* path, int how, const char** found) {
    const char* what = nullptr;
    if (found) *found = nullptr;
    char p[PATH_CAP];
    if (!os_path(path, p)) return fail_path(), nullptr;
    const int fd = open_writable(p, how == PLAT_FILE_APPEND ? OPEN_APPEND : how == PLAT_FILE_NEW ? OPEN_NEW : OPEN_TRUNC,
                                 &what);
    if (fd < 0) {
        fail(errno);
        if (found) *found = what;
        return nullptr;
    }
    FileStream* s = (FileStream*)malloc(sizeof(FileStream));
    FILE* f = nullptr;
    if (s) {
        s->fd = fd;
        s->err = 0;
        memcpy(s->path, p, strlen(p) + 1);
        // "w" either way: the descriptor appends by itself, and stdio would seek for "a".
        f = fopencookie(s, "w", {nullptr, file_stream_write, nullptr, file_stream_close});
    }
    if (!f) {
        fail(ENOMEM);
        free(s);
        close(fd);
    }
    return f;
}

int plat_file_finish(FILE* f) {
    if (!f) return 0;
    fs_last_error = 0;
    // The close flushes what stdio holds and hands on the first failure of any write.
    if (fclose(f) == 0) return 1;
    if (!fs_last_error) fs_last_error = EIO;
    return 0;
}

int plat_file_copy(const char* from, const char* to) {
    char f[PATH_CAP], t[PATH_CAP], tmp[ATOMIC_TMP_CAP];
    if (!os_path(from, f) || !os_path(to, t)) return fail_path(), 0;
    // A FIFO in the source's place is refused, not waited on.
    const int in = open_regular(f, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        fail(errno);
        if (in >= 0) close(in);
        return 0;
    }
    const int out = create_temp(t, tmp, st.st_mode & 07777);
    bool ok = out >= 0;
    if (ok && seam_inject(PLAT_FSOP_FILE_WRITE, t, nullptr) != PLAT_FS_OK) {
        errno = fs_last_error;
        ok = false;
    }
    char buf[65536];
    while (ok) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(out, buf, (size_t)n);
    }
    // The creation mask may have taken bits away.
    ok = ok && fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0;
    const int e = errno;
    if (out >= 0) ok = close(out) == 0 && ok;
    close(in);
    if (!ok) {
        fail(e);
        if (out >= 0) unlink(tmp);
        return 0;
    }
    // Only a regular file or nothing at to is replaced.
    const int r = move_over_file(tmp, t, nullptr);
    if (r == PLAT_FS_OK) sync_parent(t);
    else if (r == PLAT_FS_EXISTS) fs_last_error = EEXIST;
    return r == PLAT_FS_OK;
}

int64_t plat_fs_free_bytes(const char* dir) {
    char p[PATH_CAP];
    struct statvfs v;
    if (!os_path(dir, p)) return fail_path(), -1;
    if (statvfs(p, &v) != 0) return fail(errno), -1;
    // What this process may still use; a read-only file system has room for nothing.
    if (v.f_flag & ST_RDONLY) return fail(EROFS), 0;
    if (!v.f_bavail) return fail(ENOSPC), 0;
    return (int64_t)((uint64_t)v.f_bavail * v.f_frsize);
}

int plat_fs_own_volume(const char* dir, uint64_t* total) {
    char p[PATH_CAP], up[PATH_CAP + 4];
    struct stat here, parent;
    struct statvfs v;
    if (total) *total = 0;
    if (!os_path(dir, p) || stat(p, &here) != 0 || !S_ISDIR(here.st_mode) || statvfs(p, &v) != 0) return 0;
    if (total) *total = (uint64_t)v.f_blocks * v.f_frsize;
    snprintf(up, sizeof up, "%s/..", p);
    // The root of a file system: its parent lies on another one (or it is the root of all).
    return stat(up, &parent) == 0 && (parent.st_dev != here.st_dev || parent.st_ino == here.st_ino);
}

void plat_file_why(const char* found, char* out, size_t cap) {
    if (!out || !cap) return;
    if (found) snprintf(out, cap, "it is %s, not a regular file, and is left as it is", found);
    else plat_fs_error_text(plat_fs_os_error(), out, cap);
}

void plat_append_close(PlatAppend* f) {
    if (!f) return;
    close(f->fd);
    free(f);
}

int plat_stderr_path(char* out, size_t cap) {
    struct stat st;
    if (fstat(2, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (out && cap) {
        out[0] = 0;
        ssize_t n = readlink("/proc/self/fd/2", out, cap);
        out[n > 0 && (size_t)n < cap ? n : 0] = 0;
    }
    return 1;
}

void plat_stderr_write(const void* data, size_t n) { write_all(2, data, n); }

// ---- storage primitives ----

static PlatFile* open_existing(const char* path, int flags, int* err, bool seamed) {
    char p[PATH_CAP];
    int code;
    if (!os_path(path, p)) {
        code = fail_path();
    } else if (!seamed || (code = seam_inject(PLAT_FSOP_OPEN, p, nullptr)) == PLAT_FS_OK) {
        // A folder, a FIFO or a device is not a file to read or write.
        int fd = open_regular(p, flags);
        if (fd >= 0) {
            PlatFile* f = wrap(fd);
            if (f) return f;
        }
        code = fail(errno);
    }
    if (err) *err = code;
    return nullptr;
}

PlatFile* plat_file_open(const char* path) { return open_existing(path, O_RDONLY, nullptr, false); }

PlatFile* plat_fs_open(const char* path, int write, int* err) {
    // Written only as itself: a link in a file's place is not followed.
    return open_existing(path, write ? O_RDWR | O_NOFOLLOW : O_RDONLY, err, true);
}

PlatFile* plat_fs_create(const char* path, int* err) {
    char p[PATH_CAP];
    int code;
    if (!os_path(path, p)) {
        code = fail_path();
    } else if ((code = seam_inject(PLAT_FSOP_CREATE, p, nullptr)) == PLAT_FS_OK) {
        int fd = open_retry(p, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            PlatFile* f = wrap(fd);
            if (f) {
                seam_record(PLAT_FSOP_CREATE, p);
                return f;
            }
        }
        code = fail(errno);
    }
    if (err) *err = code;
    return nullptr;
}

void plat_file_close(PlatFile* f) {
    if (!f) return;
    close(f->fd);
    free(f);
}

int64_t plat_file_pread(PlatFile* f, void* buf, uint32_t n, uint64_t off) {
    if (!f) return -1;
    size_t got = 0;
    int stuck = 0;  // EFAULTs since the last byte read
    while (got < n) {
        ssize_t r = pread(f->fd, (char*)buf + got, n - got, (off_t)(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // The kernel reports a destination it cannot write as EFAULT instead of faulting:
            // lazily committed or write-watched guest pages are opened as a fault would. Another
            // thread's reset of the watch can close them again before or during the read, so
            // this is repeated while the read makes progress.
            if (errno == EFAULT && stuck < 64 && plat_mem_fault_in((char*)buf + got, n - got, 1)) {
                stuck++;
                continue;
            }
            if (got) break;
            fs_last_error = errno;
            return errno == EFAULT ? -2 : -1;
        }
        if (r == 0) break;
        got += (size_t)r;
        stuck = 0;
    }
    return (int64_t)got;
}

int64_t plat_file_pwrite(PlatFile* f, const void* buf, uint32_t n, uint64_t off) {
    if (!f) return -1;
    if (seam_inject_fd(PLAT_FSOP_WRITE, f->fd) != PLAT_FS_OK) return -1;
    size_t put = 0;
    bool faulted_in = false;
    while (put < n) {
        ssize_t w = pwrite(f->fd, (const char*)buf + put, n - put, (off_t)(off + put));
        if (w < 0 && errno == EINTR) continue;
        // A source in guest pages not committed yet reads as EFAULT: commit them as a fault would.
        if (w < 0 && errno == EFAULT && !faulted_in && plat_mem_fault_in((char*)buf + put, n - put, 0)) {
            faulted_in = true;
            continue;
        }
        if (w <= 0) {
            fs_last_error = w < 0 ? errno : EIO;
            return -1;
        }
        put += (size_t)w;
    }
    seam_record_fd(PLAT_FSOP_WRITE, f->fd);
    return (int64_t)put;
}

int plat_file_set_size(PlatFile* f, uint64_t size) {
    if (!f) return fail(EBADF);
    int r;
    do r = ftruncate(f->fd, (off_t)size);
    while (r != 0 && errno == EINTR);
    return r == 0 ? PLAT_FS_OK : fail(errno);
}

int plat_file_fsync(PlatFile* f) {
    if (!f) return 0;
    if (fsync(f->fd) != 0) {
        fs_last_error = errno;
        return 0;
    }
    seam_record_fd(PLAT_FSOP_FSYNC, f->fd);
    return 1;
}

int plat_file_id(PlatFile* f, PlatFileId* out) {
    if (!f || !out) return 0;
    struct statx sx;
    if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return 0;
    out->volume = ((uint64_t)sx.stx_dev_major << 32) | sx.stx_dev_minor;
    out->file_id = sx.stx_ino;
    out->size = sx.stx_size;
    struct timespec m = {(time_t)sx.stx_mtime.tv_sec, (long)sx.stx_mtime.tv_nsec};
    out->write_time = to_1601(m);
    // Without a birth time the last status change is the closest the file system keeps.
    const struct statx_timestamp& b = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    struct timespec c = {(time_t)b.tv_sec, (long)b.tv_nsec};
    out->create_time = to_1601(c);
    return 1;
}

int plat_fs_kind(const char* path) {
    char p[PATH_CAP];
    struct stat st;
    if (!os_path(path, p) || lstat(p, &st) != 0) return PLAT_FS_MISSING;
    if (S_ISLNK(st.st_mode)) return PLAT_FS_LINK;
    return S_ISDIR(st.st_mode) ? PLAT_FS_DIR : PLAT_FS_FILE;
}

int plat_fs_mkdir(const char* path) {
    char p[PATH_CAP];
    if (!os_path(path, p)) return fail_path();
    if (mkdir(p, 0777) != 0) return fail(errno);
    seam_record(PLAT_FSOP_MKDIR, p);
    return PLAT_FS_OK;
}

int plat_fs_rmdir(const char* path) {
    char p[PATH_CAP];
    if (!os_path(path, p)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_RMDIR, p, nullptr)) return r;
    if (rmdir(p) == 0) {
        seam_record(PLAT_FSOP_RMDIR, p);
        return PLAT_FS_OK;
    }
    // POSIX lets a folder that still holds entries fail with EEXIST.
    return fail(errno == EEXIST ? ENOTEMPTY : errno);
}

int plat_fs_unlink(const char* path) {
    char p[PATH_CAP];
    if (!os_path(path, p)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_UNLINK, p, nullptr)) return r;
    // A file's own permission bits do not keep it from being deleted here.
    if (unlink(p) != 0) return fail(errno);
    seam_record(PLAT_FSOP_UNLINK, p);
    return PLAT_FS_OK;
}

int plat_fs_rename(const char* from, const char* to, int durable) {
    char f[PATH_CAP], t[PATH_CAP];
    if (!os_path(from, f) || !os_path(to, t)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_RENAME, f, t)) return r;
    // Plain rename() would silently replace an empty target folder or any target file.
    if (renameat2(AT_FDCWD, f, AT_FDCWD, t, RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL) return fail(errno);
        // File systems without RENAME_NOREPLACE: a hard link cannot replace either, for files;
        // folders fall back to a check first.
        struct stat st;
        if (lstat(f, &st) != 0) return fail(errno);
        if (!S_ISDIR(st.st_mode)) {
            if (link(f, t) != 0) return fail(errno);
            if (unlink(f) != 0) {
                int e = errno;
                unlink(t);
                return fail(e);
            }
        } else {
            if (lstat(t, &st) == 0) return fail(EEXIST);
            if (rename(f, t) != 0) return fail(errno);
        }
    }
    seam_record(PLAT_FSOP_RENAME, f, t);
    if (durable) {
        sync_parent(t);
        sync_parent(f);
    }
    return PLAT_FS_OK;
}

int plat_fs_link(const char* existing, const char* path) {
    char e[PATH_CAP], p[PATH_CAP];
    if (!os_path(existing, e) || !os_path(path, p)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_LINK, p, e)) return r;
    if (link(e, p) != 0) return fail(errno);
    seam_record(PLAT_FSOP_LINK, p, e);
    return PLAT_FS_OK;
}

void plat_fs_sync_dir(const char* path) {
    char p[PATH_CAP];
    if (!os_path(path, p)) return;
    int fd = open_retry(p, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    if (fsync(fd) == 0) seam_record(PLAT_FSOP_SYNC_DIR, p);
    close(fd);
}

int plat_fs_sync_volume(const char* dir) {
    char p[PATH_CAP];
    if (!os_path(dir, p)) return fail_path(), 0;
    const int fd = open_retry(p, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(errno), 0;
    const int ok = syncfs(fd) == 0;
    if (!ok) fail(errno);
    close(fd);
    return ok;
}

int plat_fs_list(const char* dir, int (*cb)(const char* name, int kind, uint64_t size, void* ctx), void* ctx) {
    char p[PATH_CAP];
    if (!os_path(dir, p)) return fail_path();
    DIR* d = opendir(p);
    if (!d) return fail(errno);
    int dfd = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if ((n[0] == '.' && !n[1]) || (n[0] == '.' && n[1] == '.' && !n[2])) continue;
        if (strlen(n) >= NAME_CAP || !utf8_valid(n)) continue;
        struct stat st;
        if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        int kind = S_ISLNK(st.st_mode) ? PLAT_FS_LINK : S_ISDIR(st.st_mode) ? PLAT_FS_DIR : PLAT_FS_FILE;
        uint64_t size = kind == PLAT_FS_FILE ? (uint64_t)st.st_size : 0;
        if (!cb || !cb(n, kind, size, ctx)) break;
    }
    closedir(d);
    return PLAT_FS_OK;
}

int plat_fs_os_error() { return fs_last_error; }

void plat_fs_error_text(int os_error, char* out, size_t cap) {
    if (!out || !cap) return;
    char buf[256];
    snprintf(out, cap, "%s", strerror_r(os_error, buf, sizeof buf));
}

int plat_fs_denied(int os_error, char* out, size_t cap) {
    const char* why = os_error == EACCES ? "no permission to rename it"
                      : os_error == EROFS ? "it is on a read-only file system"
                      : os_error == EPERM ? "the system does not permit renaming it: an immutable or append-only "
                                            "attribute, or a sticky folder of another user"
                                          : nullptr;
    if (!why) return 0;
    if (out && cap) snprintf(out, cap, "%s", why);
    return 1;
}

int plat_fs_lock(const char* path, uint32_t* holder, const char** found) {
    if (holder) *holder = 0;
    if (found) *found = nullptr;
    char p[PATH_CAP];
    if (!os_path(path, p)) return fail_path();
    // A folder, a link, a FIFO or a device in its place is no lock file (a FIFO would block).
    struct stat st;
    const char* what = lstat(p, &st) == 0 && !S_ISREG(st.st_mode) ? kind_of(st.st_mode) : nullptr;
    const int fd = what ? -1 : open_retry(p, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    const int e = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENXIO;
    if (e || what) {
        if (fd >= 0) close(fd);
        if (!what && (e == ENXIO || e == ELOOP || e == EISDIR) && lstat(p, &st) == 0 && !S_ISREG(st.st_mode))
            what = kind_of(st.st_mode);
        if (found) *found = what;
        return fail(what ? ENXIO : e);
    }
    // A record lock belongs to the process: the system drops it when the process ends, a forked
    // child does not inherit it, and F_GETLK names the holder. It also drops when the process
    // closes any descriptor of the file, so this one stays open and nothing else opens the file.
    for (int tries = 0; tries < 100; tries++) {
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &l) == 0) return PLAT_FS_OK;
        if (errno == EINTR) continue;
        if (errno != EACCES && errno != EAGAIN) {
            const int e = errno;
            close(fd);
            return fail(e);
        }
        struct flock q = {};
        q.l_type = F_WRLCK;
        q.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &q) == 0 && q.l_type != F_UNLCK) {
            if (holder) *holder = q.l_pid > 0 ? (uint32_t)q.l_pid : 0;
            close(fd);  // this process holds no lock on the file (else F_SETLK had succeeded)
            fs_last_error = EAGAIN;
            return PLAT_FS_BUSY;
        }
        // The holder ended between the two calls: try again.
    }
    close(fd);
    return fail(EAGAIN);
}

void plat_fs_seam(const PlatFsSeam* seam) { __atomic_store_n(&fs_seam, seam, __ATOMIC_RELEASE); }

// ---- why a folder cannot be renamed ----

namespace {

constexpr int HOLDERS_MAX = 8;

struct Holder {
    unsigned long pid;
    char name[64];
};

// Whether the process pid has a file or its working folder below dir (dir ends with '/').
bool holds_below(const char* pid, const char* dir, size_t dn) {
    char path[320], target[PATH_CAP];
    snprintf(path, sizeof path, "/proc/%s/cwd", pid);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '/';
        if ((size_t)n + 1 >= dn && memcmp(target, dir, dn) == 0) return true;
    }
    snprintf(path, sizeof path, "/proc/%s/fd", pid);
    DIR* d = opendir(path);
    if (!d) return false;
    bool found = false;
    int dfd = dirfd(d);
    while (!found) {
        struct dirent* e = readdir(d);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        n = readlinkat(dfd, e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        found = (size_t)n > dn && memcmp(target, dir, dn) == 0;
    }
    closedir(d);
    return found;
}

}  // namespace

void plat_fs_busy_reason(const char* dir, char* out, size_t cap) {
    if (!out || cap == 0) return;
    out[0] = 0;
    char p[PATH_CAP], real[PATH_CAP];
    if (!os_path(dir, p)) return;
    // Renaming takes write access to the folder that holds it.
    char parent[PATH_CAP];
    memcpy(parent, p, strlen(p) + 1);
    size_t pl = strlen(parent);
    while (pl > 1 && parent[pl - 1] == '/') parent[--pl] = 0;
    char* sep = strrchr(parent, '/');
    if (!sep)
        strcpy(parent, ".");
    else if (sep == parent)
        parent[1] = 0;
    else
        *sep = 0;
    if (access(parent, W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        snprintf(out, cap, "no permission to rename it");
        return;
    }
    if (!realpath(p, real)) return;
    size_t dn = strlen(real);
    if (dn + 2 >= sizeof real) return;
    if (real[dn - 1] != '/') {
        real[dn++] = '/';
        real[dn] = 0;
    }
    Holder held[HOLDERS_MAX];
    unsigned count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (struct dirent* e = readdir(proc)) {
        char* end;
        unsigned long pid = strtoul(e->d_name, &end, 10);
        if (*end || !pid) continue;
        if (!holds_below(e->d_name, real, dn)) continue;
        if (count < HOLDERS_MAX) {
            Holder& h = held[count];
            h.pid = pid;
            h.name[0] = 0;
            char path[320];
            snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
            int fd = open_retry(path, O_RDONLY);
            if (fd >= 0) {
                ssize_t n = read(fd, h.name, sizeof h.name - 1);
                close(fd);
                if (n < 0) n = 0;
                h.name[n] = 0;
                h.name[strcspn(h.name, "\n")] = 0;
            }
            if (!h.name[0] || !utf8_valid(h.name)) strcpy(h.name, "?");
        }
        count++;
    }
    closedir(proc);
    if (count > HOLDERS_MAX) {
        snprintf(out, cap, "%u programs hold files in it", count);
        return;
    }
    size_t len = 0;
    for (unsigned i = 0; i < count && len + 1 < cap; i++) {
        int w = snprintf(out + len, cap - len, "%s%s %lu", i ? ", " : "", held[i].name, held[i].pid);
        if (w < 0) break;
        len += (size_t)w;
        if (len >= cap) len = cap - 1;
    }
}
