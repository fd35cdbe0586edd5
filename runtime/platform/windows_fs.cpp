// Files, folders and paths on Windows: UTF-8 paths through the wide-character calls, '/' and '\\'
// both separators, long paths through the "\\?\" form. Where the Linux side refuses a link, a
// FIFO or a device, this side refuses a symbolic link or a junction, a named pipe, and a device
// (the reserved names CON, NUL, COM1... included), and names them alike.
#include "platform/platform.h"
#include "platform/windows_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <restartmanager.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cwchar>
#include <cwctype>

struct PlatFile {
    HANDLE h;
    char* seam;  // the path as the test seam names it
};

struct PlatAppend {
    HANDLE h;
    char* seam;
};

namespace {

constexpr size_t WCAP = PLAT_PATH_MAX + 8;  // room for the "\\?\UNC\" form
constexpr size_t NAME_CAP = 1024;           // names handed to listing callbacks
constexpr size_t ATOMIC_TMP_CAP = 2096;
constexpr uint64_t READ_MAX = 0x3FFFFFFF;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

thread_local int fs_last_error;

// A path in the system's form.
struct WPath {
    wchar_t p[WCAP];
    const char* special;  // "a FIFO" or "a device" when the name itself is one, whatever is on disk
};

// The reserved device names, which name a device in every folder (with any extension).
bool reserved_name(const wchar_t* name) {
    static const wchar_t* const names[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    size_t n = 0;
    while (name[n] && name[n] != L'.' && name[n] != L':') n++;
    while (n && name[n - 1] == L' ') n--;
    for (const wchar_t* r : names)
        if (wcslen(r) == n && !_wcsnicmp(name, r, n)) return true;
    // COM1-9 and LPT1-9, and the superscript digits the system counts as well.
    if (n == 4 && (!_wcsnicmp(name, L"COM", 3) || !_wcsnicmp(name, L"LPT", 3))) {
        const wchar_t d = name[3];
        return (d >= L'1' && d <= L'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

// The system's form of a UTF-8 path: separators become '\\', and a long one becomes a "\\?\" path
// (absolute, as that form must be). False when it is null, too long or not UTF-8.
bool os_path(const char* in, WPath* out) {
    out->special = nullptr;
    if (!in) return false;
    const size_t n = strlen(in);
    if (n >= PLAT_PATH_MAX) return false;
    wchar_t* w = out->p;
    if (!win_wide(in, w, PLAT_PATH_MAX)) return false;
    for (wchar_t* s = w; *s; s++)
        if (*s == L'/') *s = L'\\';
    if (!wcsncmp(w, L"\\\\.\\", 4)) {
        // The device namespace: pipes are FIFOs, the rest devices.
        out->special = !_wcsnicmp(w + 4, L"pipe\\", 5) ? "a FIFO" : "a device";
        return true;
    }
    if (!wcsncmp(w, L"\\\\?\\", 4)) return true;  // taken as it is, names and all
    const wchar_t* last = wcsrchr(w, L'\\');
    last = last ? last + 1 : (w[0] && w[1] == L':' ? w + 2 : w);
    if (*last && reserved_name(last)) out->special = "a device";
    // Short enough for every call as it is.
    if (wcslen(w) < MAX_PATH - 12) return true;
    static thread_local wchar_t full[WCAP];
    const DWORD k = GetFullPathNameW(w, WCAP, full, nullptr);
    if (k == 0 || k >= WCAP - 8) return false;
    if (full[0] == L'\\' && full[1] == L'\\')
        swprintf(w, WCAP, L"\\\\?\\UNC\\%ls", full + 2);
    else
        swprintf(w, WCAP, L"\\\\?\\%ls", full);
    return true;
}

int map_error(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return PLAT_FS_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return PLAT_FS_BUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return PLAT_FS_EXISTS;
    case ERROR_DIR_NOT_EMPTY:
        return PLAT_FS_NOT_EMPTY;
    default:
        return PLAT_FS_ERROR;
    }
}

int fail(DWORD e) {
    fs_last_error = (int)e;
    return map_error(e);
}

// A path that did not convert: the system would not have seen it.
int fail_path() { return fail(ERROR_FILENAME_EXCED_RANGE); }

// What stands in for a file that is none: a folder, a device, a pipe or a link.
constexpr DWORD ERROR_NOT_REGULAR = ERROR_NOT_SUPPORTED;
// A write open that met a link in the file's place (the system's code for it, not in every SDK).
constexpr DWORD ERROR_LINK_MET = 681;  // ERROR_STOPPED_ON_SYMLINK

// ---- what a path holds ----

struct Look {
    DWORD attrs;
    DWORD tag;  // the reparse tag when attrs has FILE_ATTRIBUTE_REPARSE_POINT
    uint64_t size;
};

// What the path holds, its last name not followed; false (error in GetLastError) when nothing.
bool look(const wchar_t* p, Look* l) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(p, GetFileExInfoStandard, &a)) return false;
    l->attrs = a.dwFileAttributes;
    l->size = (uint64_t)a.nFileSizeHigh << 32 | a.nFileSizeLow;
    l->tag = 0;
    if (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        HANDLE h = CreateFileW(p, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        FILE_ATTRIBUTE_TAG_INFO ti{};
        // A tag that cannot be read counts as a link: never followed.
        l->tag = IO_REPARSE_TAG_SYMLINK;
        if (h != INVALID_HANDLE_VALUE) {
            if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) l->tag = ti.ReparseTag;
            CloseHandle(h);
        }
    }
    return true;
}

bool is_link(const Look& l) {
    return (l.attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (l.tag == IO_REPARSE_TAG_SYMLINK || l.tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// What a path that is not a regular file holds, for the user; null for a regular file. Reparse
// points of other kinds (cloud placeholders, deduplicated files) count by their folder attribute.
const char* kind_of(const Look& l) {
    if (l.attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (l.tag == IO_REPARSE_TAG_SYMLINK) return "a symbolic link";
        if (l.tag == IO_REPARSE_TAG_MOUNT_POINT) return "a junction";
        if (l.tag == (DWORD)IO_REPARSE_TAG_AF_UNIX) return "a socket";
    }
    if (l.attrs & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
    if (l.attrs & FILE_ATTRIBUTE_DEVICE) return "a device";
    return nullptr;
}

// What the path holds when it is there and not a regular file; null otherwise.
const char* not_regular(const WPath& w) {
    if (w.special) return w.special;
    Look l;
    return look(w.p, &l) ? kind_of(l) : nullptr;
}

// What an open handle is when it is not a regular file (a device, a pipe, a link opened as
// itself, a folder); null for a regular file.
const char* handle_kind(HANDLE h) {
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_PIPE) return "a FIFO";
    if (type != FILE_TYPE_DISK) return "a device";
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) return nullptr;
    Look l{ti.FileAttributes, ti.ReparseTag, 0};
    return kind_of(l);
}

// ---- the test seam: paths in UTF-8 with '/' separators, as on every system ----

const PlatFsSeam* fs_seam;

const PlatFsSeam* seam_now() { return __atomic_load_n(&fs_seam, __ATOMIC_ACQUIRE); }

char* seam_name(const char* in) {
    if (!in) return nullptr;
    char* s = strdup(in);
    if (s)
        for (char* c = s; *c; c++)
            if (*c == '\\') *c = '/';
    return s;
}

// A failure the seam asks for, before the operation; PLAT_FS_OK to go on. A negative answer is a
// POSIX error number of its own, made the system's.
int seam_inject(int op, const char* a, const char* b) {
    const PlatFsSeam* s = seam_now();
    if (!s || !s->inject) return PLAT_FS_OK;
    char* sa = seam_name(a);
    char* sb = seam_name(b);
    const int r = s->inject(op, sa, sb, s->ctx);
    free(sa);
    free(sb);
    if (r < 0) return fail(win_error_of_errno(-r));
    if (r != PLAT_FS_OK)
        fs_last_error = r == PLAT_FS_BUSY ? ERROR_SHARING_VIOLATION : r == PLAT_FS_EXISTS ? ERROR_ALREADY_EXISTS
                        : r == PLAT_FS_NOT_FOUND                     ? ERROR_FILE_NOT_FOUND
                        : r == PLAT_FS_NOT_EMPTY                     ? ERROR_DIR_NOT_EMPTY
                                                                     : ERROR_GEN_FAILURE;
    return r;
}

void seam_record(int op, const char* a, const char* b = nullptr) {
    const PlatFsSeam* s = seam_now();
    if (!s || !s->record) return;
    char* sa = seam_name(a);
    char* sb = seam_name(b);
    s->record(op, sa, sb, s->ctx);
    free(sa);
    free(sb);
}

// The folder part of a UTF-8 path ("." for none), for the records of folder flushes.
void parent_of(const char* path, char* out, size_t cap) {
    const char* sep = plat_last_sep(path);
    if (!sep) {
        snprintf(out, cap, ".");
    } else if (sep == path || (sep == path + 2 && path[1] == ':')) {
        snprintf(out, cap, "%.*s", (int)(sep - path + 1), path);
    } else {
        snprintf(out, cap, "%.*s", (int)(sep - path), path);
    }
}

// Flushes a folder (its entries: renames and new names inside it) to disk; false when it cannot.
bool flush_dir(const wchar_t* p) {
    HANDLE h = CreateFileW(p, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
}

// Flushes the folder holding the UTF-8 path.
void sync_parent(const char* path) {
    char dir[PLAT_PATH_MAX];
    parent_of(path, dir, sizeof dir);
    WPath w;
    if (os_path(dir, &w) && flush_dir(w.p)) seam_record(PLAT_FSOP_SYNC_DIR, dir);
}

uint64_t ft64(const FILETIME& f) { return (uint64_t)f.dwHighDateTime << 32 | f.dwLowDateTime; }

PlatFile* wrap(HANDLE h, const char* path) {
    PlatFile* f = (PlatFile*)malloc(sizeof(PlatFile));
    if (!f) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    f->h = h;
    f->seam = seam_name(path);
    return f;
}

// Writes all n bytes to a handle opened without overlapped I/O; false on any failure.
bool write_all(HANDLE h, const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n) {
        DWORD part = n > 0x40000000 ? 0x40000000 : (DWORD)n, put = 0;
        if (!WriteFile(h, p, part, &put, nullptr)) return false;
        if (put == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        p += put;
        n -= put;
    }
    return true;
}

// Opens an existing regular file (links followed): a folder, a device or a pipe is refused before
// it is opened. Null with the error in GetLastError.
HANDLE open_regular(const WPath& w, DWORD access, DWORD share, DWORD flags) {
    if (w.special) {
        SetLastError(ERROR_NOT_REGULAR);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW(w.p, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder opens only with backup semantics: say what it is rather than "access denied".
        const DWORD e = GetLastError();
        const DWORD a = GetFileAttributesW(w.p);
        SetLastError(e == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)
                         ? ERROR_DIRECTORY
                         : e);
        return INVALID_HANDLE_VALUE;
    }
    if (handle_kind(h)) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_REGULAR);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Deletes a file or a link as itself, its name gone at once even while another handle holds the
// file open (where the system can), a read-only attribute notwithstanding.
bool delete_entry(const wchar_t* p, bool folder) {
    HANDLE h = CreateFileW(p, DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO_EX ex{};
        ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                   0x10 /* FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE */;
        const BOOL ok = SetFileInformationByHandle(h, (FILE_INFO_BY_HANDLE_CLASS)21 /* FileDispositionInfoEx */, &ex, sizeof ex);
        CloseHandle(h);
        if (ok) return true;
    }
    if (folder ? RemoveDirectoryW(p) : DeleteFileW(p)) return true;
    const DWORD e = GetLastError();
    const DWORD a = GetFileAttributesW(p);
    if (e != ERROR_ACCESS_DENIED || a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(e);
        return false;
    }
    SetFileAttributesW(p, a & ~FILE_ATTRIBUTE_READONLY);
    return folder ? RemoveDirectoryW(p) : DeleteFileW(p);
}

// Moves from onto to, replacing a file there. The system refuses to replace a file that another
// handle holds open; where it can, a rename with POSIX semantics does it all the same (the holder
// keeps reading the old bytes), as on Linux.
bool move_replace(const wchar_t* from, const wchar_t* to, bool durable) {  // durable: the move written through
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) return true;
    const DWORD e = GetLastError();
    if (e != ERROR_ACCESS_DENIED) return false;
    static thread_local wchar_t full[WCAP];
    const wchar_t* abs = to;
    if (wcsncmp(to, L"\\\\?\\", 4) != 0) {
        const DWORD k = GetFullPathNameW(to, WCAP, full, nullptr);
        if (k == 0 || k >= WCAP) return SetLastError(e), false;
        abs = full;
    } else {
        abs = to + 4;
    }
    const bool unc = abs[0] == L'\\' && abs[1] == L'\\';
    const size_t n = wcslen(abs);
    const size_t bytes = sizeof(FILE_RENAME_INFO) + (n + 12) * sizeof(wchar_t);
    FILE_RENAME_INFO* ri = (FILE_RENAME_INFO*)calloc(1, bytes);
    HANDLE h = ri ? CreateFileW(from, DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
                  : INVALID_HANDLE_VALUE;
    bool ok = false;
    if (h != INVALID_HANDLE_VALUE) {
        // The name in the system's own form: "\??\C:\..." or "\??\UNC\server\...".
        swprintf(ri->FileName, n + 12, unc ? L"\\??\\UNC\\%ls" : L"\\??\\%ls", unc ? abs + 2 : abs);
        ri->FileNameLength = (DWORD)(wcslen(ri->FileName) * sizeof(wchar_t));
        ri->Flags = 0x1 | 0x2;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS
        ok = SetFileInformationByHandle(h, (FILE_INFO_BY_HANDLE_CLASS)22 /* FileRenameInfoEx */, ri, (DWORD)bytes);
        CloseHandle(h);
    }
    free(ri);
    if (!ok) SetLastError(e);
    return ok;
}

}  // namespace

DWORD win_error_of_errno(int e) {
    switch (e) {
    case ENOSPC: return ERROR_DISK_FULL;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EPERM: return ERROR_ACCESS_DENIED;
    case EIO: return ERROR_GEN_FAILURE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case 39: return ERROR_DIR_NOT_EMPTY;  // Linux's number for it
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EISDIR: return ERROR_DIRECTORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
    }
}

// ---- whole files and paths ----

int plat_file_exists(const char* path) {
    WPath w;
    if (!os_path(path, &w)) return 0;
    const DWORD a = GetFileAttributesW(w.p);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

int plat_dir_exists(const char* path) {
    WPath w;
    if (!os_path(path, &w) || w.special) return 0;
    const DWORD a = GetFileAttributesW(w.p);
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    // A link to a folder is followed, as a look at the path would follow it.
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) return 1;
    HANDLE h = CreateFileW(w.p, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION fi;
    const bool dir = GetFileInformationByHandle(h, &fi) && (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);
    return dir;
}

int plat_file_mkdir_p(const char* path) {
    WPath w;
    if (!os_path(path, &w)) return fail_path(), 0;
    if (!w.p[0]) return fail(ERROR_PATH_NOT_FOUND), 0;  // no name: what the system answers for ""
    wchar_t* p = w.p;
    // Prefixes start after what names a drive or a share ("C:\", "\\server\share\", "\\?\C:\").
    size_t start = 1;
    if (!wcsncmp(p, L"\\\\?\\UNC\\", 8) || (p[0] == L'\\' && p[1] == L'\\' && p[2] != L'?')) {
        const size_t at = !wcsncmp(p, L"\\\\?\\UNC\\", 8) ? 8 : 2;
        const wchar_t* server = wcschr(p + at, L'\\');
        const wchar_t* share = server ? wcschr(server + 1, L'\\') : nullptr;
        start = share ? (size_t)(share - p) + 1 : wcslen(p);
    } else if (!wcsncmp(p, L"\\\\?\\", 4)) {
        start = p[4] && p[5] == L':' ? 7 : 4;
    } else if (p[0] && p[1] == L':') {
        start = p[2] == L'\\' ? 3 : 2;
    }
    // Every prefix that ends before a separator; their failures (existing ones included) do not
    // matter, only whether the whole path ends up a folder. The first refusal other than an
    // existing folder is the cause, not the missing parent the last creation then reports.
    DWORD first = 0;
    for (size_t i = start; p[i]; i++) {
        if (p[i] != L'\\') continue;
        p[i] = 0;
        if (!CreateDirectoryW(p, nullptr)) {
            const DWORD e = GetLastError();
            if (e != ERROR_ALREADY_EXISTS && !first) first = e;
        }
        p[i] = L'\\';
    }
    if (CreateDirectoryW(p, nullptr)) return 1;
    const DWORD e = GetLastError();
    const DWORD a = GetFileAttributesW(p);
    if (e == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return 1;
    fs_last_error = (int)(e == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : e == ERROR_PATH_NOT_FOUND && first ? first : e);
    return 0;
}

int plat_file_regular(const char* path) {
    WPath w;
    if (!os_path(path, &w) || w.special) return 0;
    HANDLE h = CreateFileW(w.p, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    const bool regular = !handle_kind(h);
    CloseHandle(h);
    return regular;
}

char* plat_file_read(const char* path, uint64_t* size) {
    WPath w;
    if (!os_path(path, &w)) return fail_path(), nullptr;
    HANDLE h = open_regular(w, GENERIC_READ, SHARE_ALL, FILE_FLAG_SEQUENTIAL_SCAN);
    if (h == INVALID_HANDLE_VALUE) return fail(GetLastError()), nullptr;
    LARGE_INTEGER sz;
    char* buf = nullptr;
    // The cause of a failure is kept for plat_fs_os_error, as the plat_fs_ calls keep theirs.
    DWORD e = !GetFileSizeEx(h, &sz)             ? GetLastError()
              : sz.QuadPart < 1                  ? ERROR_HANDLE_EOF
              : (uint64_t)sz.QuadPart > READ_MAX ? ERROR_FILE_TOO_LARGE
                                                 : 0;
    if (!e) {
        const DWORD n = (DWORD)sz.QuadPart;
        buf = (char*)malloc((size_t)n + 1);
        if (!buf) e = ERROR_NOT_ENOUGH_MEMORY;
        DWORD got = 0;
        while (buf && got < n) {
            DWORD r = 0;
            const BOOL read = ReadFile(h, buf + got, n - got, &r, nullptr);
            if (!read || r == 0) {
                // The read's own error, or the file is shorter than it was a moment ago.
                e = !read ? GetLastError() : ERROR_HANDLE_EOF;
                if (!e) e = ERROR_READ_FAULT;
                break;
            }
            got += r;
        }
        if (buf && got == n) {
            buf[n] = 0;
            if (size) *size = n;
        } else {
            free(buf);
            buf = nullptr;
        }
    }
    CloseHandle(h);
    if (!buf) fail(e);
    return buf;
}

int64_t plat_file_size(const char* path) {
    WPath w;
    if (!os_path(path, &w)) return -1;
    HANDLE h = CreateFileW(w.p, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION fi;
    int64_t r = -1;
    if (GetFileType(h) != FILE_TYPE_DISK)
        r = 0;
    else if (GetFileInformationByHandle(h, &fi))
        r = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : (int64_t)((uint64_t)fi.nFileSizeHigh << 32 | fi.nFileSizeLow);
    CloseHandle(h);
    return r;
}

int plat_file_replace(const char* from, const char* to) {
    WPath f, t;
    if (!os_path(from, &f) || !os_path(to, &t)) return fail_path(), 0;
    if (seam_inject(PLAT_FSOP_REPLACE, from, to) != PLAT_FS_OK) return 0;
    if (!move_replace(f.p, t.p, true)) return fail(GetLastError()), 0;
    sync_parent(to);
    return 1;
}

namespace {

// Creates the temporary "<path>.<pid>.<tid>.tmp" beside path for writing, anew (one a crashed
// process with the same ids left is replaced when it is a regular file); never through a link
// nor onto anything else in its place. The handle, or INVALID_HANDLE_VALUE with GetLastError.
HANDLE create_temp(const char* path, wchar_t (&tmp)[WCAP], char (&tmp8)[ATOMIC_TMP_CAP]) {
    int len = snprintf(tmp8, sizeof tmp8, "%s.%u.%u.tmp", path, plat_process_id(), plat_thread_id());
    WPath w;
    if (len < 0 || (size_t)len >= sizeof tmp8 || !os_path(tmp8, &w) || w.special) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    wcscpy(tmp, w.p);
    for (int attempt = 0; attempt < 2; attempt++) {
        HANDLE h = CreateFileW(tmp, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (GetLastError() != ERROR_FILE_EXISTS || attempt) return INVALID_HANDLE_VALUE;
        Look l;
        if (look(tmp, &l) && kind_of(l)) {
            SetLastError(ERROR_NOT_REGULAR);
            return INVALID_HANDLE_VALUE;
        }
        DeleteFileW(tmp);
    }
    return INVALID_HANDLE_VALUE;
}

// Writes data into the temporary beside path and, with sync, flushes it to disk; nothing is left
// behind on failure (the error in GetLastError).
bool write_temp(const char* path, const void* data, size_t n, wchar_t (&tmp)[WCAP], bool sync = true) {
    char tmp8[ATOMIC_TMP_CAP];
    HANDLE h = create_temp(path, tmp, tmp8);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    if (seam_inject(PLAT_FSOP_FILE_WRITE, path, nullptr) != PLAT_FS_OK) {
        SetLastError((DWORD)fs_last_error);
        ok = false;
    }
    ok = ok && write_all(h, data, n);
    ok = ok && (!sync || FlushFileBuffers(h));
    const DWORD e = GetLastError();
    ok = CloseHandle(h) && ok;
    if (!ok) {
        DeleteFileW(tmp);
        SetLastError(e);
    }
    return ok;
}

enum : int { OPEN_TRUNC = 0, OPEN_APPEND = 1, OPEN_NEW = 2 };

// Opens path for writing where it holds a regular file or nothing: never through a link, never a
// pipe or a device. With OPEN_TRUNC an existing file is emptied, with OPEN_APPEND it is kept and
// written at its end (every write), with OPEN_NEW only a new file is made. INVALID_HANDLE_VALUE
// with *found naming what is there, or the error in GetLastError.
HANDLE open_writable(const WPath& w, int how, const char** found) {
    *found = not_regular(w);
    if (*found) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD access = how == OPEN_APPEND ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE
                                            : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    // A link put there meanwhile is opened as itself, and refused below before anything is written.
    HANDLE h = CreateFileW(w.p, access, SHARE_ALL, nullptr, how == OPEN_NEW ? CREATE_NEW : OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        *found = not_regular(w);
        SetLastError(*found ? ERROR_ALREADY_EXISTS : e);
        return INVALID_HANDLE_VALUE;
    }
    *found = handle_kind(h);
    DWORD e = *found ? ERROR_ALREADY_EXISTS : 0;
    if (!e && how == OPEN_TRUNC) {
        FILE_END_OF_FILE_INFO eof{};
        if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) e = GetLastError();
    }
    if (e) {
        CloseHandle(h);
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Moves the temporary tmp onto path where path holds a regular file or nothing; tmp is removed
// unless moved.
int move_over_file(const wchar_t* tmp, const WPath& t, const char** found, bool durable) {
    const DWORD through = durable ? MOVEFILE_WRITE_THROUGH : 0;
    int r = PLAT_FS_ERROR;
    DWORD e = 0;
    // Onto nothing the move never replaces, so that what appeared meanwhile is looked at again.
    for (int tries = 0; tries < 2 && r == PLAT_FS_ERROR; tries++) {
        Look l;
        const char* what = t.special;
        if (!what && look(t.p, &l)) {
            what = kind_of(l);
            if (!what) {
                if (move_replace(tmp, t.p, durable))
                    r = PLAT_FS_OK;
                else
                    e = GetLastError();
                break;
            }
        }
        if (what) {
            if (found) *found = what;
            r = PLAT_FS_EXISTS;
        } else if (MoveFileExW(tmp, t.p, through)) {
            r = PLAT_FS_OK;
        } else if ((e = GetLastError()) != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (r == PLAT_FS_ERROR) fs_last_error = (int)(e ? e : ERROR_ALREADY_EXISTS);
    if (r != PLAT_FS_OK) DeleteFileW(tmp);
    return r;
}

int write_over_file(const char* path, const void* data, size_t n, const char** found, bool sync) {
    if (found) *found = nullptr;
    WPath w;
    if (!os_path(path, &w)) return fail_path();
    if (const char* what = not_regular(w)) {
        if (found) *found = what;
        return PLAT_FS_EXISTS;
    }
    static thread_local wchar_t tmp[WCAP];
    if (!write_temp(path, data, n, tmp, sync)) {
        fs_last_error = (int)GetLastError();
        return PLAT_FS_ERROR;
    }
    const int r = move_over_file(tmp, w, found, sync);
    if (r == PLAT_FS_OK && sync) sync_parent(path);
    return r;
}

// The stream side of plat_file_create: streams whose writes the test seam fails, with its error.
struct Failed {
    FILE* f;
    int err;
};
constexpr int FAILED_MAX = 16;
Failed failed_streams[FAILED_MAX];
PlatMutex failed_lock;

}  // namespace

int plat_file_write_atomic(const char* path, const void* data, size_t n) {
    WPath w;
    if (!os_path(path, &w)) return fail_path(), 0;
    if (w.special) return fail(ERROR_NOT_REGULAR), 0;
    static thread_local wchar_t tmp[WCAP];
    if (!write_temp(path, data, n, tmp)) return fail(GetLastError()), 0;
    if (!move_replace(tmp, w.p, true)) {
        fail(GetLastError());
        DeleteFileW(tmp);
        return 0;
    }
    sync_parent(path);
    return 1;
}

int plat_file_replace_file(const char* from, const char* to, const char** found) {
    if (found) *found = nullptr;
    WPath f, t;
    if (!os_path(from, &f) || !os_path(to, &t)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_REPLACE, from, to)) {
        DeleteFileW(f.p);  // as a move that failed
        return r;
    }
    const int r = move_over_file(f.p, t, found, true);
    if (r == PLAT_FS_OK) sync_parent(to);
    return r;
}

int plat_file_remove_stale_temps(const char* dir, const char* const* names) {
    WPath w;
    if (!names || !os_path(dir, &w) || w.special) return 0;
    const size_t dn = wcslen(w.p);
    if (dn + 3 >= WCAP) return 0;
    wcscpy(w.p + dn, dn && w.p[dn - 1] == L'\\' ? L"*" : L"\\*");
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileExW(w.p, FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return 0;
    w.p[dn] = 0;
    int removed = 0;
    do {
        char name[NAME_CAP];
        if (!win_utf8(fd.cFileName, name, sizeof name)) continue;
        // "<name>.<pid>.<tid>.tmp", as write_temp names them: the two numbers from the end.
        const size_t n = strlen(name);
        if (n < 4 || strcmp(name + n - 4, ".tmp") != 0) continue;
        const char* const end = name + n - 4;
        const char* u = end;
        while (u > name && u[-1] >= '0' && u[-1] <= '9') u--;
        if (u == end || u - name < 2 || u[-1] != '.') continue;
        const char* const t = u - 1;
        const char* q = t;
        while (q > name && q[-1] >= '0' && q[-1] <= '9') q--;
        if (q == t || q - name < 2 || q[-1] != '.') continue;
        // <name> is one of the names written here, or ends as a "*<suffix>" name says: a file of
        // the user's that only looks like one ("report.2023.11.tmp") is not the program's.
        const size_t k = (size_t)(q - 1 - name);
        bool ours = false;
        for (const char* const* e = names; *e && !ours; e++) {
            const bool any = (*e)[0] == '*';
            const char* want = any ? *e + 1 : *e;
            const size_t wn = strlen(want);
            ours = wn && (any ? k > wn : k == wn) && memcmp(name + k - wn, want, wn) == 0;
        }
        if (!ours) continue;
        const unsigned long pid = strtoul(q, nullptr, 10);
        if (pid == 0 || pid > 0xFFFFFFFFul) continue;
        // A live process (or one that cannot be asked) may still be writing it.
        HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
        if (!p && GetLastError() != ERROR_INVALID_PARAMETER) continue;
        if (p) {
            const bool ended = WaitForSingleObject(p, 0) == WAIT_OBJECT_0;
            CloseHandle(p);
            if (!ended) continue;
        }
        if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            continue;
        wchar_t full[WCAP];
        if (swprintf(full, WCAP, L"%ls\\%ls", w.p, fd.cFileName) < 0) continue;
        if (delete_entry(full, false)) removed++;
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    return removed;
}

const char* plat_file_not_regular(const char* path) {
    WPath w;
    if (!os_path(path, &w)) return nullptr;
    return not_regular(w);
}

int plat_file_write_over_file(const char* path, const void* data, size_t n, const char** found) {
    return write_over_file(path, data, n, found, true);
}

int plat_file_write_over_file_unsynced(const char* path, const void* data, size_t n, const char** found) {
    return write_over_file(path, data, n, found, false);
}

int plat_file_sync(FILE* stream) {
    if (!stream || fflush(stream) != 0) return 0;
    const intptr_t h = _get_osfhandle(_fileno(stream));
    return h != -1 && FlushFileBuffers((HANDLE)h);
}

namespace {

// fnmatch's "*" and "?" over UTF-8 bytes, without regard to ASCII case.
bool glob_match(const char* pat, const char* s) {
    const char *star = nullptr, *back = nullptr;
    while (*s) {
        if (*pat == '*') {
            star = pat++;
            back = s;
        } else if (*pat == '?' || (*pat && tolower((unsigned char)*pat) == tolower((unsigned char)*s))) {
            pat++;
            s++;
        } else if (star) {
            pat = star + 1;
            s = ++back;
        } else {
            return false;
        }
    }
    while (*pat == '*') pat++;
    return !*pat;
}

// FindFirstFile over "dir\*" (allocated: listings recurse through their callbacks).
HANDLE find_all(const char* dir, WIN32_FIND_DATAW* fd, DWORD* err) {
    WPath* w = (WPath*)malloc(sizeof(WPath));
    HANDLE find = INVALID_HANDLE_VALUE;
    *err = ERROR_FILENAME_EXCED_RANGE;
    if (w && os_path(dir, w) && !w->special) {
        const size_t dn = wcslen(w->p);
        if (dn + 3 < WCAP) {
            wcscpy(w->p + dn, dn && w->p[dn - 1] == L'\\' ? L"*" : L"\\*");
            find = FindFirstFileExW(w->p, FindExInfoBasic, fd, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
            if (find == INVALID_HANDLE_VALUE) *err = GetLastError();
        }
    } else if (w && w->special) {
        *err = ERROR_DIRECTORY;
    }
    free(w);
    return find;
}

}  // namespace

int plat_file_list(const char* dir, const char* ext, int (*cb)(const char* name, void* ctx), void* ctx) {
    if (!cb) return 0;
    char pattern[PLAT_PATH_MAX];
    int len = snprintf(pattern, sizeof pattern, "*%s", ext ? ext : "");
    if (len < 0 || (size_t)len >= sizeof pattern) return 0;
    WIN32_FIND_DATAW fd;
    DWORD err;
    HANDLE find = find_all(dir, &fd, &err);
    if (find == INVALID_HANDLE_VALUE) return err == ERROR_FILE_NOT_FOUND ? 1 : 0;  // an empty drive root
    // Matched here rather than by the system, whose patterns also match short (8.3) names.
    do {
        char name[NAME_CAP];
        if (!win_utf8(fd.cFileName, name, sizeof name) || !glob_match(pattern, name)) continue;
        if (!cb(name, ctx)) break;
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    return 1;
}

PlatAppend* plat_append_open(const char* path, const char** found) {
    const char* what = nullptr;
    if (found) *found = nullptr;
    WPath w;
    if (!os_path(path, &w)) return fail_path(), nullptr;
    HANDLE h = open_writable(w, OPEN_TRUNC, &what);
    if (h == INVALID_HANDLE_VALUE) {
        fail(GetLastError());
        if (found) *found = what;
        return nullptr;
    }
    PlatAppend* f = (PlatAppend*)malloc(sizeof(PlatAppend));
    if (!f) {
        CloseHandle(h);
        return nullptr;
    }
    f->h = h;
    f->seam = seam_name(path);
    return f;
}

int plat_append_write(PlatAppend* f, const void* data, size_t n) {
    if (!f) return 0;
    if (seam_inject(PLAT_FSOP_FILE_WRITE, f->seam, nullptr) != PLAT_FS_OK) return 0;
    // The all-ones offset: each write lands whole at the end, even against other writers.
    const char* p = (const char*)data;
    while (n) {
        OVERLAPPED o{};
        o.Offset = 0xFFFFFFFF;
        o.OffsetHigh = 0xFFFFFFFF;
        DWORD part = n > 0x40000000 ? 0x40000000 : (DWORD)n, put = 0;
        if (!WriteFile(f->h, p, part, &put, &o) || put == 0) {
            fs_last_error = (int)(put == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError());
            return 0;
        }
        p += put;
        n -= put;
    }
    return 1;
}

void plat_append_close(PlatAppend* f) {
    if (!f) return;
    CloseHandle(f->h);
    free(f->seam);
    free(f);
}

FILE* plat_file_create(const char* path, int how, const char** found) {
    const char* what = nullptr;
    if (found) *found = nullptr;
    WPath w;
    if (!os_path(path, &w)) return fail_path(), nullptr;
    const int mode = how == PLAT_FILE_APPEND ? OPEN_APPEND : how == PLAT_FILE_NEW ? OPEN_NEW : OPEN_TRUNC;
    HANDLE h = open_writable(w, mode, &what);
    if (h == INVALID_HANDLE_VALUE) {
        fail(GetLastError());
        if (found) *found = what;
        return nullptr;
    }
    // The test seam fails the stream's writes from the start: its handle then takes none, and the
    // finish reports the seam's error.
    int injected = 0;
    if (seam_inject(PLAT_FSOP_FILE_WRITE, path, nullptr) != PLAT_FS_OK) {
        injected = fs_last_error;
        CloseHandle(h);
        h = CreateFileW(w.p, FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail(GetLastError()), nullptr;
    }
    const int fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_BINARY | (mode == OPEN_APPEND ? _O_APPEND : 0));
    FILE* f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!f) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(h);
        return nullptr;
    }
    if (injected) {
        plat_mutex_lock(&failed_lock);
        for (Failed& s : failed_streams)
            if (!s.f) {
                s = Failed{f, injected};
                break;
            }
        plat_mutex_unlock(&failed_lock);
    }
    return f;
}

int plat_file_finish(FILE* f) {
    if (!f) return 0;
    int injected = 0;
    plat_mutex_lock(&failed_lock);
    for (Failed& s : failed_streams)
        if (s.f == f) {
            injected = s.err;
            s = Failed{};
        }
    plat_mutex_unlock(&failed_lock);
    fs_last_error = 0;
    const bool had_error = ferror(f) != 0;
    // The close flushes what stdio holds; a write that failed before it left the stream's error,
    // and the same failure again when the close writes the rest.
    _doserrno = 0;
    errno = 0;
    const int r = fclose(f);
    if (injected) {
        fs_last_error = injected;
        return 0;
    }
    if (r == 0 && !had_error) return 1;
    const unsigned long e = _doserrno;
    fs_last_error = e ? (int)e : errno ? (int)win_error_of_errno(errno) : (int)ERROR_WRITE_FAULT;
    return 0;
}

int plat_file_copy(const char* from, const char* to) {
    WPath f, t;
    if (!os_path(from, &f) || !os_path(to, &t)) return fail_path(), 0;
    // A pipe or a device in the source's place is refused, not waited on.
    HANDLE in = open_regular(f, GENERIC_READ, SHARE_ALL, FILE_FLAG_SEQUENTIAL_SCAN);
    if (in == INVALID_HANDLE_VALUE) return fail(GetLastError()), 0;
    static thread_local wchar_t tmp[WCAP];
    char tmp8[ATOMIC_TMP_CAP];
    HANDLE out = create_temp(to, tmp, tmp8);
    bool ok = out != INVALID_HANDLE_VALUE;
    if (ok && seam_inject(PLAT_FSOP_FILE_WRITE, to, nullptr) != PLAT_FS_OK) {
        SetLastError((DWORD)fs_last_error);
        ok = false;
    }
    static thread_local char buf[65536];
    while (ok) {
        DWORD n = 0;
        if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) {
            ok = false;
            break;
        }
        if (n == 0) break;
        ok = write_all(out, buf, n);
    }
    ok = ok && FlushFileBuffers(out);
    const DWORD e = GetLastError();
    if (out != INVALID_HANDLE_VALUE) ok = CloseHandle(out) && ok;
    CloseHandle(in);
    if (!ok) {
        fail(e);
        if (out != INVALID_HANDLE_VALUE) DeleteFileW(tmp);
        return 0;
    }
    // Only a regular file or nothing at to is replaced.
    const int r = move_over_file(tmp, t, nullptr, true);
    if (r == PLAT_FS_OK)
        sync_parent(to);
    else if (r == PLAT_FS_EXISTS)
        fs_last_error = ERROR_ALREADY_EXISTS;
    return r == PLAT_FS_OK;
}

namespace {

// The root of the volume holding the path ("C:\", a mounted folder), with its separator.
bool volume_root(const wchar_t* p, wchar_t* out, DWORD cap) { return GetVolumePathNameW(p, out, cap) != 0; }

}  // namespace

int64_t plat_fs_free_bytes(const char* dir) {
    WPath w;
    if (!os_path(dir, &w)) return fail_path(), -1;
    ULARGE_INTEGER avail, total, free_all;
    if (!GetDiskFreeSpaceExW(w.p, &avail, &total, &free_all)) return fail(GetLastError()), -1;
    // What this process may still use; a read-only volume has room for nothing.
    wchar_t root[WCAP];
    DWORD flags = 0;
    if (volume_root(w.p, root, WCAP) && GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME))
        return fail(ERROR_WRITE_PROTECT), 0;
    if (!avail.QuadPart) return fail(ERROR_DISK_FULL), 0;
    return avail.QuadPart > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)avail.QuadPart;
}

int plat_fs_own_volume(const char* dir, uint64_t* total) {
    if (total) *total = 0;
    WPath w;
    if (!os_path(dir, &w) || w.special) return 0;
    const DWORD a = GetFileAttributesW(w.p);
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    ULARGE_INTEGER avail, tot, free_all;
    if (!GetDiskFreeSpaceExW(w.p, &avail, &tot, &free_all)) return 0;
    if (total) *total = tot.QuadPart;
    // The root of a volume: a drive's root or a folder another volume is mounted on.
    wchar_t root[WCAP], full[WCAP];
    if (!volume_root(w.p, root, WCAP)) return 0;
    const DWORD n = GetFullPathNameW(w.p, WCAP - 1, full, nullptr);
    if (n == 0 || n >= WCAP - 1) return 0;
    if (full[n - 1] != L'\\') wcscat(full, L"\\");
    const wchar_t* f = !wcsncmp(full, L"\\\\?\\", 4) ? full + 4 : full;
    const wchar_t* r = !wcsncmp(root, L"\\\\?\\", 4) ? root + 4 : root;
    return !_wcsicmp(f, r);
}

void plat_file_why(const char* found, char* out, size_t cap) {
    if (!out || !cap) return;
    if (found)
        snprintf(out, cap, "it is %s, not a regular file, and is left as it is", found);
    else
        plat_fs_error_text(plat_fs_os_error(), out, cap);
}

int plat_stderr_path(char* out, size_t cap) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (!h || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return 0;
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi) || (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    if (out && cap) {
        out[0] = 0;
        static thread_local wchar_t w[WCAP];
        const DWORD n = GetFinalPathNameByHandleW(h, w, WCAP, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n && n < WCAP) {
            const wchar_t* p = w;
            if (!wcsncmp(p, L"\\\\?\\UNC\\", 8)) {
                p += 6;
                w[6] = L'\\';
            } else if (!wcsncmp(p, L"\\\\?\\", 4)) {
                p += 4;
            }
            if (!win_utf8(p, out, cap)) out[0] = 0;
        }
    }
    return 1;
}

void plat_stderr_write(const void* data, size_t n) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h && h != INVALID_HANDLE_VALUE) write_all(h, data, n);
}

// ---- storage primitives ----

static PlatFile* open_existing(const char* path, bool write, int* err, bool seamed) {
    WPath w;
    int code;
    if (!os_path(path, &w)) {
        code = fail_path();
    } else if (!seamed || (code = seam_inject(PLAT_FSOP_OPEN, path, nullptr)) == PLAT_FS_OK) {
        // Written only as itself: a link in a file's place is not followed.
        if (write) {
            Look l;
            if (!w.special && look(w.p, &l) && is_link(l)) {
                code = fail(ERROR_LINK_MET);
                if (err) *err = code;
                return nullptr;
            }
        }
        HANDLE h = open_regular(w, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, SHARE_ALL,
                                FILE_FLAG_OVERLAPPED | (write ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
        if (h != INVALID_HANDLE_VALUE) {
            PlatFile* f = wrap(h, path);
            if (f) return f;
        }
        code = fail(GetLastError());
    }
    if (err) *err = code;
    return nullptr;
}

PlatFile* plat_file_open(const char* path) { return open_existing(path, false, nullptr, false); }

PlatFile* plat_fs_open(const char* path, int write, int* err) { return open_existing(path, write != 0, err, true); }

PlatFile* plat_fs_create(const char* path, int* err) {
    WPath w;
    int code;
    if (!os_path(path, &w)) {
        code = fail_path();
    } else if ((code = seam_inject(PLAT_FSOP_CREATE, path, nullptr)) == PLAT_FS_OK) {
        if (w.special) {
            code = fail(ERROR_ALREADY_EXISTS);
        } else {
            HANDLE h = CreateFileW(w.p, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                PlatFile* f = wrap(h, path);
                if (f) {
                    seam_record(PLAT_FSOP_CREATE, path);
                    return f;
                }
            }
            code = fail(GetLastError());
        }
    }
    if (err) *err = code;
    return nullptr;
}

void plat_file_close(PlatFile* f) {
    if (!f) return;
    CloseHandle(f->h);
    free(f->seam);
    free(f);
}

namespace {

// The thread's event for positional reads or writes, made on its first use.
thread_local HANDLE io_event[2];

HANDLE thread_event(int which) {
    if (!io_event[which]) io_event[which] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return io_event[which];
}

// One positional read or write of at most n bytes; the bytes moved, or -1 with GetLastError (0
// and ERROR_HANDLE_EOF at the end of the file).
int64_t io_at(HANDLE h, bool write, void* buf, DWORD n, uint64_t off) {
    OVERLAPPED o{};
    o.Offset = (DWORD)off;
    o.OffsetHigh = (DWORD)(off >> 32);
    o.hEvent = thread_event(write);
    if (!o.hEvent) return -1;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(h, buf, n, nullptr, &o) : ReadFile(h, buf, n, nullptr, &o);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    if (!GetOverlappedResult(h, &o, &done, TRUE)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return done;
}

}  // namespace

int64_t plat_file_pread(PlatFile* f, void* buf, uint32_t n, uint64_t off) {
    if (!f) return -1;
    uint32_t got = 0;
    int stuck = 0;  // refusals since the last byte read
    while (got < n) {
        const int64_t r = io_at(f->h, false, (char*)buf + got, n - got, off + got);
        if (r < 0) {
            const DWORD e = GetLastError();
            // The system reports a destination it cannot write as an error instead of faulting:
            // lazily committed or watched guest pages are opened as a fault would, while the read
            // makes progress.
            if (e == ERROR_NOACCESS && stuck < 64 && plat_mem_fault_in((char*)buf + got, n - got, 1)) {
                stuck++;
                continue;
            }
            if (got) break;
            fs_last_error = (int)e;
            return e == ERROR_NOACCESS ? -2 : -1;
        }
        if (r == 0) break;
        got += (uint32_t)r;
        stuck = 0;
    }
    return got;
}

int64_t plat_file_pwrite(PlatFile* f, const void* buf, uint32_t n, uint64_t off) {
    if (!f) return -1;
    if (seam_inject(PLAT_FSOP_WRITE, f->seam, nullptr) != PLAT_FS_OK) return -1;
    uint32_t put = 0;
    bool faulted_in = false;
    while (put < n) {
        const int64_t w = io_at(f->h, true, (char*)buf + put, n - put, off + put);
        if (w < 0 && GetLastError() == ERROR_NOACCESS && !faulted_in &&
            plat_mem_fault_in((char*)buf + put, n - put, 0)) {
            faulted_in = true;
            continue;
        }
        if (w <= 0) {
            fs_last_error = (int)(w < 0 ? GetLastError() : ERROR_WRITE_FAULT);
            return -1;
        }
        put += (uint32_t)w;
    }
    seam_record(PLAT_FSOP_WRITE, f->seam);
    return put;
}

int plat_file_set_size(PlatFile* f, uint64_t size) {
    if (!f) return fail(ERROR_INVALID_HANDLE);
    FILE_END_OF_FILE_INFO eof;
    eof.EndOfFile.QuadPart = (LONGLONG)size;
    return SetFileInformationByHandle(f->h, FileEndOfFileInfo, &eof, sizeof eof) ? PLAT_FS_OK : fail(GetLastError());
}

int plat_file_fsync(PlatFile* f) {
    if (!f) return 0;
    if (!FlushFileBuffers(f->h)) {
        fs_last_error = (int)GetLastError();
        return 0;
    }
    seam_record(PLAT_FSOP_FSYNC, f->seam);
    return 1;
}

int plat_file_id(PlatFile* f, PlatFileId* out) {
    if (!f || !out) return 0;
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(f->h, &fi)) return 0;
    out->volume = fi.dwVolumeSerialNumber;
    out->file_id = (uint64_t)fi.nFileIndexHigh << 32 | fi.nFileIndexLow;
    out->size = (uint64_t)fi.nFileSizeHigh << 32 | fi.nFileSizeLow;
    out->write_time = ft64(fi.ftLastWriteTime);
    out->create_time = ft64(fi.ftCreationTime);
    return 1;
}

int plat_fs_kind(const char* path) {
    WPath w;
    Look l;
    if (!os_path(path, &w) || !look(w.p, &l)) return PLAT_FS_MISSING;
    if (is_link(l)) return PLAT_FS_LINK;
    return (l.attrs & FILE_ATTRIBUTE_DIRECTORY) ? PLAT_FS_DIR : PLAT_FS_FILE;
}

int plat_fs_mkdir(const char* path) {
    WPath w;
    if (!os_path(path, &w)) return fail_path();
    if (w.special) return fail(ERROR_ALREADY_EXISTS);
    if (!CreateDirectoryW(w.p, nullptr)) return fail(GetLastError());
    seam_record(PLAT_FSOP_MKDIR, path);
    return PLAT_FS_OK;
}

int plat_fs_rmdir(const char* path) {
    WPath w;
    if (!os_path(path, &w)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_RMDIR, path, nullptr)) return r;
    if (!RemoveDirectoryW(w.p)) {
        const DWORD e = GetLastError();
        const DWORD a = GetFileAttributesW(w.p);
        if (e != ERROR_ACCESS_DENIED || a == INVALID_FILE_ATTRIBUTES) return fail(e);
        // Access denied on a folder that is not read-only: something holds it.
        if (!(a & FILE_ATTRIBUTE_READONLY)) return fail(ERROR_ACCESS_DENIED);
        SetFileAttributesW(w.p, a & ~FILE_ATTRIBUTE_READONLY);
        if (!RemoveDirectoryW(w.p)) return fail(GetLastError());
    }
    seam_record(PLAT_FSOP_RMDIR, path);
    return PLAT_FS_OK;
}

int plat_fs_unlink(const char* path) {
    WPath w;
    if (!os_path(path, &w)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_UNLINK, path, nullptr)) return r;
    if (w.special) return fail(ERROR_NOT_REGULAR);
    Look l;
    if (!look(w.p, &l)) return fail(GetLastError());
    // A folder is not a file (as Linux says it, not "access denied"); a link to one is deleted as
    // the link it is.
    if ((l.attrs & FILE_ATTRIBUTE_DIRECTORY) && !is_link(l)) return fail(ERROR_NOT_REGULAR);
    if (!delete_entry(w.p, (l.attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)) return fail(GetLastError());
    seam_record(PLAT_FSOP_UNLINK, path);
    return PLAT_FS_OK;
}

int plat_fs_rename(const char* from, const char* to, int durable) {
    WPath f, t;
    if (!os_path(from, &f) || !os_path(to, &t)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_RENAME, from, to)) return r;
    if (t.special) return fail(ERROR_ALREADY_EXISTS);
    // Without MOVEFILE_REPLACE_EXISTING an existing target (an empty folder too) is never replaced.
    if (!MoveFileExW(f.p, t.p, durable ? MOVEFILE_WRITE_THROUGH : 0)) return fail(GetLastError());
    seam_record(PLAT_FSOP_RENAME, from, to);
    if (durable) {
        sync_parent(to);
        sync_parent(from);
    }
    return PLAT_FS_OK;
}

int plat_fs_link(const char* existing, const char* path) {
    WPath e, p;
    if (!os_path(existing, &e) || !os_path(path, &p)) return fail_path();
    if (int r = seam_inject(PLAT_FSOP_LINK, path, existing)) return r;
    if (p.special) return fail(ERROR_ALREADY_EXISTS);
    if (!CreateHardLinkW(p.p, e.p, nullptr)) return fail(GetLastError());
    seam_record(PLAT_FSOP_LINK, path, existing);
    return PLAT_FS_OK;
}

void plat_fs_sync_dir(const char* path) {
    WPath w;
    if (!os_path(path, &w) || w.special) return;
    if (flush_dir(w.p)) seam_record(PLAT_FSOP_SYNC_DIR, path);
}

// A volume is flushed whole only through a handle that needs the administrator's rights.
int plat_fs_sync_volume(const char*) { return 0; }

int plat_fs_list(const char* dir, int (*cb)(const char* name, int kind, uint64_t size, void* ctx), void* ctx) {
    WIN32_FIND_DATAW fd;
    DWORD err;
    HANDLE find = find_all(dir, &fd, &err);
    if (find == INVALID_HANDLE_VALUE) {
        // An empty drive root has no entries at all.
        if (err == ERROR_FILE_NOT_FOUND) return PLAT_FS_OK;
        return fail(err);
    }
    do {
        const wchar_t* n = fd.cFileName;
        if ((n[0] == L'.' && !n[1]) || (n[0] == L'.' && n[1] == L'.' && !n[2])) continue;
        char name[NAME_CAP];
        if (!win_utf8(n, name, sizeof name)) continue;
        const bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                          (fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK || fd.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
        const int kind = link ? PLAT_FS_LINK : (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PLAT_FS_DIR : PLAT_FS_FILE;
        const uint64_t size = kind == PLAT_FS_FILE ? (uint64_t)fd.nFileSizeHigh << 32 | fd.nFileSizeLow : 0;
        if (!cb || !cb(name, kind, size, ctx)) break;
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    return PLAT_FS_OK;
}

int plat_fs_os_error() { return fs_last_error; }

void plat_fs_error_text(int os_error, char* out, size_t cap) {
    if (!out || !cap) return;
    out[0] = 0;
    wchar_t w[512];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)os_error,
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), w, 512, nullptr);
    const DWORD m = n ? n
                      : FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       (DWORD)os_error, 0, w, 512, nullptr);
    if (!m || !win_utf8(w, out, cap)) {
        snprintf(out, cap, "Windows error %d", os_error);
        return;
    }
    // The system's texts end with a full stop and a line break; a log line goes on after it.
    size_t k = strlen(out);
    while (k && (out[k - 1] == '\n' || out[k - 1] == '\r' || out[k - 1] == ' ')) out[--k] = 0;
    if (k && out[k - 1] == '.') out[--k] = 0;
}

int plat_fs_denied(int os_error, char* out, size_t cap) {
    // Access denied to a rename is also what files held open in the folder give here: the busy
    // reason tells those apart.
    const char* why = os_error == ERROR_WRITE_PROTECT ? "it is on a read-only file system" : nullptr;
    if (!why) return 0;
    if (out && cap) snprintf(out, cap, "%s", why);
    return 1;
}

namespace {

// Locks this process holds: taking one again succeeds.
struct Held {
    uint64_t volume, index;
    HANDLE h;
};
constexpr int HELD_MAX = 16;
Held held_locks[HELD_MAX];
PlatMutex held_lock;

// The lock lies far past any byte a holder's id is written in, so that readers are not stopped.
constexpr DWORD LOCK_AT_HIGH = 0x7FFFFFFF;

}  // namespace

int plat_fs_lock(const char* path, uint32_t* holder, const char** found) {
    if (holder) *holder = 0;
    if (found) *found = nullptr;
    WPath w;
    if (!os_path(path, &w)) return fail_path();
    // A folder, a link, a pipe or a device in its place is no lock file.
    const char* what = not_regular(w);
    HANDLE h = what ? INVALID_HANDLE_VALUE
                    : CreateFileW(w.p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (!what && h != INVALID_HANDLE_VALUE) {
        what = handle_kind(h);
        if (what) e = ERROR_NOT_REGULAR;
    }
    if (e || what) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (found) *found = what;
        return fail(what ? ERROR_NOT_REGULAR : e);
    }
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi)) {
        e = GetLastError();
        CloseHandle(h);
        return fail(e);
    }
    const uint64_t index = (uint64_t)fi.nFileIndexHigh << 32 | fi.nFileIndexLow;
    plat_mutex_lock(&held_lock);
    for (const Held& k : held_locks)
        if (k.h && k.volume == fi.dwVolumeSerialNumber && k.index == index) {
            plat_mutex_unlock(&held_lock);
            CloseHandle(h);
            return PLAT_FS_OK;
        }
    // A byte-range lock belongs to the handle and so to the process: the system drops it when the
    // process ends, however it ends. The handle stays open for as long as the process lives.
    OVERLAPPED o{};
    o.OffsetHigh = LOCK_AT_HIGH;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) {
        e = GetLastError();
        plat_mutex_unlock(&held_lock);
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
            // The holder wrote its id at the start.
            char text[16] = {};
            DWORD got = 0;
            OVERLAPPED at{};
            if (ReadFile(h, text, sizeof text - 1, &got, &at) && holder) *holder = (uint32_t)strtoul(text, nullptr, 10);
            CloseHandle(h);
            fs_last_error = ERROR_LOCK_VIOLATION;
            return PLAT_FS_BUSY;
        }
        CloseHandle(h);
        return fail(e);
    }
    char text[16];
    const int n = snprintf(text, sizeof text, "%lu\n", (unsigned long)GetCurrentProcessId());
    FILE_END_OF_FILE_INFO eof{};
    DWORD put = 0;
    OVERLAPPED at{};
    SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof);
    WriteFile(h, text, (DWORD)n, &put, &at);
    for (Held& k : held_locks)
        if (!k.h) {
            k = Held{fi.dwVolumeSerialNumber, index, h};
            break;
        }
    plat_mutex_unlock(&held_lock);
    return PLAT_FS_OK;
}

void plat_fs_seam(const PlatFsSeam* seam) { __atomic_store_n(&fs_seam, seam, __ATOMIC_RELEASE); }

// ---- why a folder cannot be renamed ----

namespace {

struct Rm {
    DWORD(WINAPI* start)(DWORD*, DWORD, WCHAR*);
    DWORD(WINAPI* reg)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
    DWORD(WINAPI* list)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
    DWORD(WINAPI* end)(DWORD);
    bool ok;
} g_rm;
PlatOnce g_rm_once;

void rm_load(void*) {
    HMODULE m = win_system_lib(L"rstrtmgr.dll");
    if (!m) return;
    g_rm.start = (decltype(g_rm.start))(void*)GetProcAddress(m, "RmStartSession");
    g_rm.reg = (decltype(g_rm.reg))(void*)GetProcAddress(m, "RmRegisterResources");
    g_rm.list = (decltype(g_rm.list))(void*)GetProcAddress(m, "RmGetList");
    g_rm.end = (decltype(g_rm.end))(void*)GetProcAddress(m, "RmEndSession");
    g_rm.ok = g_rm.start && g_rm.reg && g_rm.list && g_rm.end;
}

constexpr int RM_FILES_MAX = 256;
constexpr int HOLDERS_MAX = 8;

// Every file below dir (a "\\"-separated path), at most RM_FILES_MAX, reparse points skipped.
void collect(const wchar_t* dir, wchar_t** files, int* n) {
    if (*n >= RM_FILES_MAX) return;
    wchar_t* pat = (wchar_t*)malloc(WCAP * sizeof(wchar_t));
    if (!pat) return;
    if (swprintf(pat, WCAP, L"%ls\\*", dir) < 0) {
        free(pat);
        return;
    }
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileExW(pat, FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const wchar_t* name = fd.cFileName;
            if ((name[0] == L'.' && !name[1]) || (name[0] == L'.' && name[1] == L'.' && !name[2])) continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            if (wcslen(dir) + 1 + wcslen(name) > 2047) continue;
            if (swprintf(pat, WCAP, L"%ls\\%ls", dir, name) < 0) continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                collect(pat, files, n);
            } else if (*n < RM_FILES_MAX) {
                files[*n] = _wcsdup(pat);
                if (files[*n]) ++*n;
            }
        } while (*n < RM_FILES_MAX && FindNextFileW(find, &fd));
        FindClose(find);
    }
    free(pat);
}

}  // namespace

void plat_fs_busy_reason(const char* dir, char* out, size_t cap) {
    if (!out || cap == 0) return;
    out[0] = 0;
    WPath w;
    if (!os_path(dir, &w) || w.special) return;
    // Renaming takes delete access to the folder itself.
    HANDLE h = CreateFileW(w.p, DELETE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_ACCESS_DENIED) snprintf(out, cap, "no permission to rename it");
        return;
    }
    CloseHandle(h);
    plat_once(&g_rm_once, rm_load, nullptr);
    if (!g_rm.ok) return;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (g_rm.start(&session, 0, key) != ERROR_SUCCESS) return;
    wchar_t** files = (wchar_t**)calloc(RM_FILES_MAX, sizeof(wchar_t*));
    int nfiles = 0;
    if (files) collect(w.p, files, &nfiles);
    RM_PROCESS_INFO info[HOLDERS_MAX];
    UINT needed = 0, count = HOLDERS_MAX;
    DWORD reasons = 0, r = ERROR_SUCCESS + 1;
    if (nfiles > 0 && g_rm.reg(session, (UINT)nfiles, (LPCWSTR*)files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS)
        r = g_rm.list(session, &needed, &count, info, &reasons);
    g_rm.end(session);
    for (int i = 0; i < nfiles; i++) free(files[i]);
    free(files);
    if (r == ERROR_MORE_DATA) {
        snprintf(out, cap, "%u programs hold files in it", needed);
        return;
    }
    if (r != ERROR_SUCCESS) return;
    size_t len = 0;
    for (UINT i = 0; i < count && len + 1 < cap; i++) {
        char name[256];
        if (!win_utf8(info[i].strAppName, name, sizeof name) || !name[0]) snprintf(name, sizeof name, "?");
        int k = snprintf(out + len, cap - len, "%s%s %lu", i ? ", " : "", name,
                         (unsigned long)info[i].Process.dwProcessId);
        if (k < 0) break;
        len += (size_t)k;
        if (len >= cap) len = cap - 1;
    }
}
