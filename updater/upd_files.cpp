// The updater's file work. Every path is a name relative to an open folder, looked at with
// AT_SYMLINK_NOFOLLOW and opened with O_NOFOLLOW: a link found on the way is handled as the link
// itself (removed, replaced, kept as a backup), never followed.
//
// The fast path's order is what keeps the runtime's folder whole when the updater is killed at
// any point: new files are only ever renamed over their names, and the old ones stay reachable as
// NAME.old until the last rename is done. A kill leaves those names behind (a later link() would
// fail with EEXIST), so each run first clears what an earlier one left.
#include "upd_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "updater.h"

namespace {

const char* const k_skipped[] = {"kez-game.so", "nvngx_dlss.dll", "kez.ini", "kez-runtime-manifest.json"};

bool present(int dir, const std::string& name, struct stat* out = nullptr) {
    struct stat st;
    return fstatat(dir, name.c_str(), out ? out : &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names in a folder, without "." and "..".
std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> out;
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return out;
    }
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}

bool skipped(const std::string& name) {
    for (const char* s : k_skipped)
        if (strcasecmp(name.c_str(), s) == 0) return true;
    return false;
}

int copy_bytes(int in, int out) {
    // In the kernel where it can (a reflink on file systems that share blocks), else by hand.
    for (;;) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
        break;
    }
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return -1;
            done += w;
        }
    }
}

struct Applied {
    std::string name;
    bool had_old;  // NAME.old holds the file that NAME held before
};

// Puts every NAME back as it was, newest first. 1 when all of them are.
int roll_back(int dest_fd, const std::vector<Applied>& done) {
    int all = 1;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        const std::string& n = it->name;
        const int r = it->had_old ? renameat(dest_fd, (n + ".old").c_str(), dest_fd, n.c_str())
                                  : unlinkat(dest_fd, n.c_str(), 0);
        if (r != 0) {
            upd_log("fast: could not put %s back: %s", n.c_str(), strerror(errno));
            all = 0;
        }
    }
    return all;
}

}  // namespace

int upd_remove_tree(int dir_fd, const char* name) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = 0;
    for (const std::string& n : names_in(fd))
        if (upd_remove_tree(fd, n.c_str()) != 0) rc = -1;
    close(fd);
    if (rc == 0 && unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) rc = -1;
    return rc;
}

void upd_root(int stage_fd, std::string* sub) {
    sub->clear();
    const std::vector<std::string> names = names_in(stage_fd);
    struct stat st;
    if (names.size() == 1 && present(stage_fd, names[0], &st) && S_ISDIR(st.st_mode)) *sub = names[0];
}

int upd_copy_file(int src_dir, const char* src, int dst_dir, const char* dst) {
    const int in = openat(src_dir, src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (in < 0) return -1;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return -1;
    }
    const int out = openat(dst_dir, dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return -1;
    }
    int rc = copy_bytes(in, out);
    if (rc == 0 && (fchmod(out, st.st_mode & 0777) != 0 || fsync(out) != 0)) rc = -1;
    close(in);
    if (close(out) != 0) rc = -1;
    if (rc != 0) unlinkat(dst_dir, dst, 0);
    return rc;
}

int upd_replace_file(int src_dir, const char* src, int dst_dir, const char* dst) {
    const std::string tmp = std::string(dst) + ".new";
    if (upd_remove_tree(dst_dir, tmp.c_str()) != 0 || upd_copy_file(src_dir, src, dst_dir, tmp.c_str()) != 0) return -1;
    if (renameat(dst_dir, tmp.c_str(), dst_dir, dst) != 0) {
        unlinkat(dst_dir, tmp.c_str(), 0);
        return -1;
    }
    return fsync(dst_dir);
}

int upd_fast_apply(int root_fd, int dest_fd, UpdFastResult* res) {
    res->failed.clear();
    res->restored = 1;
    res->left_out.clear();
    std::vector<std::string> files;
    for (const std::string& n : names_in(root_fd)) {
        struct stat st;
        if (skipped(n) || !present(root_fd, n, &st)) continue;
        if (S_ISREG(st.st_mode)) files.push_back(n);
        else if (S_ISDIR(st.st_mode)) res->left_out.push_back(n + "/");
        else res->left_out.push_back(n + " (" + upd_kind_of(st.st_mode) + ")");
    }
    std::sort(files.begin(), files.end());
    std::sort(res->left_out.begin(), res->left_out.end());
    auto failed = [&](const std::string& name, const char* what) {
        upd_log("fast: %s: %s failed: %s", name.c_str(), what, strerror(errno));
        res->failed = name;
        return -1;
    };
    // A package holding both NAME and NAME.new or NAME.old would have one overwrite the other's
    // backup: refused before anything is touched.
    const std::set<std::string> in_package(files.begin(), files.end());
    for (const std::string& n : files)
        for (const char* suffix : {".new", ".old"})
            if (in_package.count(n + suffix)) {
                errno = EEXIST;
                return failed(n + suffix, "a name beside its backup");
            }

    // What a killed run left.
    for (const std::string& n : files) {
        const std::string nn = n + ".new", no = n + ".old";
        if (present(dest_fd, nn)) {
            upd_log("fast: removing %s left by an earlier run", nn.c_str());
            if (upd_remove_tree(dest_fd, nn.c_str()) != 0) return failed(n, "removing the earlier .new");
        }
        if (present(dest_fd, no)) {
            const bool whole = present(dest_fd, n);
            upd_log("fast: %s %s left by an earlier run", whole ? "removing" : "restoring", no.c_str());
            if (whole ? upd_remove_tree(dest_fd, no.c_str()) != 0
                      : renameat(dest_fd, no.c_str(), dest_fd, n.c_str()) != 0)
                return failed(n, "clearing the earlier .old");
        }
    }

    // Every new file beside its target. The stage lies in the destination's temp folder: a rename
    // moves it there without copying, a copy serves where temp is another file system.
    size_t staged = 0;
    auto drop_staged = [&] {
        for (size_t i = 0; i < staged; i++) unlinkat(dest_fd, (files[i] + ".new").c_str(), 0);
    };
    for (; staged < files.size(); staged++) {
        const std::string& n = files[staged];
        const std::string nn = n + ".new";
        if (renameat(root_fd, n.c_str(), dest_fd, nn.c_str()) == 0) continue;
        if (errno == EXDEV && upd_copy_file(root_fd, n.c_str(), dest_fd, nn.c_str()) == 0) continue;
        const int e = errno;
        drop_staged();
        errno = e;
        return failed(n, "writing");
    }
    // One flush of the file system for all of them, instead of one journal commit a file.
    if (syncfs(dest_fd) != 0) {
        const int e = errno;
        drop_staged();
        errno = e;
        return failed(files.empty() ? std::string(".") : files[0], "flushing");
    }

    std::vector<Applied> done;
    for (size_t i = 0; i < files.size(); i++) {
        const std::string& n = files[i];
        const std::string nn = n + ".new", no = n + ".old";
        struct stat st;
        bool had_old = false;
        const char* step = nullptr;
        if (present(dest_fd, n, &st)) {
            had_old = true;
            if (linkat(dest_fd, n.c_str(), dest_fd, no.c_str(), 0) != 0) {
                // A file system without hard links gets a copy.
                const bool no_links = errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK;
                if (!no_links || !S_ISREG(st.st_mode) || upd_copy_file(dest_fd, n.c_str(), dest_fd, no.c_str()) != 0)
                    step = "keeping the old file";
            }
        }
        if (!step && renameat(dest_fd, nn.c_str(), dest_fd, n.c_str()) != 0) {
            step = "replacing";
            if (had_old) {
                const int e = errno;
                unlinkat(dest_fd, no.c_str(), 0);
                errno = e;
            }
        }
        if (step) {
            const int e = errno;
            res->restored = roll_back(dest_fd, done);
            for (size_t j = i; j < files.size(); j++) unlinkat(dest_fd, (files[j] + ".new").c_str(), 0);
            fsync(dest_fd);
            errno = e;
            return failed(n, step);
        }
        done.push_back({n, had_old});
    }
    fsync(dest_fd);
    for (const Applied& a : done)
        if (a.had_old) unlinkat(dest_fd, (a.name + ".old").c_str(), 0);
    return 0;
}

const char* upd_kind_of(unsigned mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

FILE* upd_open_regular(int dir_fd, const char* name, char* why, size_t cap) {
    struct stat st;
    const char* kind = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? upd_kind_of(st.st_mode) : nullptr;
    // O_NONBLOCK: a FIFO put there meanwhile is refused, not waited on.
    const int fd = kind ? -1 : openat(dir_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    int e = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : 0;
    if (!kind && fd >= 0 && !e) kind = upd_kind_of(st.st_mode);
    if (!kind && fd < 0 && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = upd_kind_of(st.st_mode);
    if (!kind && !e && ftruncate(fd, 0) != 0) e = errno;
    FILE* f = nullptr;
    if (!kind && !e) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || !(f = fdopen(fd, "w"))) e = errno;
    }
    if (f) return f;
    if (fd >= 0) close(fd);
    if (kind) snprintf(why, cap, "it is %s, not a regular file, and is left as it is", kind);
    else snprintf(why, cap, "%s", strerror(e));
    return nullptr;
}
