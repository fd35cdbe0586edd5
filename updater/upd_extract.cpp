// Extraction of the update package. The package was verified by the runtime before the hand-over,
// yet it is read as untrusted: only regular files and folders are written, every path stays under
// the stage (no "..", no absolute path, nothing through a link), and the sizes are capped.
//
// libarchive's zip reader is the seekable one: it reads the central directory, so a truncated
// package fails instead of yielding the entries before the cut, and the entries' modes (the exec
// bit) come from there. Entries are written by libarchive's disk writer with its secure flags, with
// the stage as the working folder for the time of the extraction (the flags refuse absolute paths,
// and checking links along an absolute path would trip over links above the stage that are not
// ours): no other thread may use a relative path meanwhile.
#include "upd_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The package's bytes are read in blocks of this size; an entry's ratio is judged with one block
// of slack, as the reader may hold a block ahead.
constexpr size_t READ_BLOCK = 64 << 10;

int fail(char* why, size_t cap, const char* fmt, const char* a = "", const char* b = "") {
    if (why && cap) snprintf(why, cap, fmt, a, b);
    return -1;
}

const char* error_of(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

// Back to the caller's working folder on every way out.
struct CwdGuard {
    int saved = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ~CwdGuard() {
        if (saved < 0) return;
        // Nothing better to do when it fails: the updater itself uses absolute paths.
        if (fchdir(saved) != 0) {
        }
        close(saved);
    }
};

}  // namespace

const char* upd_entry_refusal(const char* path, unsigned type, int hard_link, char* rel, size_t cap) {
    if (hard_link) return "a hard link";
    if (type != AE_IFREG && type != AE_IFDIR) return type == AE_IFLNK ? "a symbolic link" : "not a file or folder";
    if (path[0] == '/' || path[0] == '\\') return "an absolute path";
    std::string out;
    const char* p = path;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\') end++;
        const std::string part(p, end);
        if (part == "..") return "a path out of the stage";
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        p = *end ? end + 1 : end;
    }
    if (out.empty()) return "an empty path";
    if (out.size() + 1 > cap) return "a path too long";
    memcpy(rel, out.c_str(), out.size() + 1);
    return nullptr;
}

int upd_extract(const char* zip, int stage_fd, char* why, size_t cap) {
    // Not blocking on the open: a FIFO put in the package's place is refused, not waited on.
    const int fd = open(zip, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return fail(why, cap, "cannot open %s: %s", zip, strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return fail(why, cap, "cannot open %s: it is not a regular file", zip);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    archive* w = archive_write_disk_new();
    archive_write_disk_set_options(w, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    int rc = 0;
    CwdGuard cwd;
    if (archive_read_open_fd(a, fd, READ_BLOCK) != ARCHIVE_OK) {
        rc = fail(why, cap, "not a zip package: %s", error_of(a));
    } else if (cwd.saved < 0 || fchdir(stage_fd) != 0) {
        rc = fail(why, cap, "cannot enter the stage: %s", strerror(errno));
    }
    const uint64_t whole = (uint64_t)st.st_size;
    uint64_t total = 0;
    char rel[4096];
    archive_entry* e;
    while (rc == 0) {
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            rc = fail(why, cap, "bad entry: %s", error_of(a));
            break;
        }
        const char* name = archive_entry_pathname(e);
        if (!name) {
            rc = fail(why, cap, "an entry without a name");
            break;
        }
        const unsigned type = archive_entry_filetype(e);
        if (const char* no = upd_entry_refusal(name, type, archive_entry_hardlink(e) != nullptr, rel, sizeof rel)) {
            rc = fail(why, cap, "%s: refused (%s)", name, no);
            break;
        }
        // An entry cannot be bigger in the package than the package: what it declares beyond the
        // ratio over the whole package is refused before a byte is written.
        const uint64_t declared = archive_entry_size_is_set(e) ? (uint64_t)archive_entry_size(e) : 0;
        if (declared > UPD_MAX_RATIO * whole || declared > UPD_MAX_TOTAL - total) {
            rc = fail(why, cap, "%s: refused (declares too many bytes)", name);
            break;
        }
        archive_entry_set_pathname(e, rel);
        const unsigned perm = archive_entry_perm(e) & 0777;
        archive_entry_set_perm(e, type == AE_IFDIR ? perm | 0700 : perm);
        if (archive_write_header(w, e) != ARCHIVE_OK) {
            rc = fail(why, cap, "%s: %s", rel, error_of(w));
            break;
        }
        const uint64_t in_start = (uint64_t)archive_filter_bytes(a, -1);
        uint64_t out = 0;
        const void* buf;
        size_t n;
        la_int64_t off;
        int d;
        while ((d = archive_read_data_block(a, &buf, &n, &off)) == ARCHIVE_OK) {
            out += n;
            total += n;
            const uint64_t in = (uint64_t)archive_filter_bytes(a, -1) - in_start;
            if ((archive_entry_size_is_set(e) && out > declared) || total > UPD_MAX_TOTAL ||
                out > UPD_MAX_RATIO * (in + READ_BLOCK)) {
                rc = fail(why, cap, "%s: refused (expands past its cap)", rel);
                break;
            }
            if (archive_write_data_block(w, buf, n, off) != ARCHIVE_OK) {
                rc = fail(why, cap, "%s: %s", rel, error_of(w));
                break;
            }
        }
        if (rc == 0 && d != ARCHIVE_EOF) rc = fail(why, cap, "%s: %s", rel, error_of(a));
        if (archive_write_finish_entry(w) != ARCHIVE_OK && rc == 0)
            rc = fail(why, cap, "%s: %s", rel, error_of(w));
    }
    archive_read_free(a);
    if (archive_write_free(w) != ARCHIVE_OK && rc == 0) rc = fail(why, cap, "cannot finish the extraction");
    close(fd);
    return rc;
}
