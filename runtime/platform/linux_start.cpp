// The copy of a program file that keeps it executable.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Copies a regular file with its permission bits through a temporary file beside the target, then
// has plat_file_replace put it in place, so `to` is not touched until the data is complete. The
// process id in the temporary name keeps two processes from sharing one. Short writes are
// continued and interrupted calls repeated. Mode, fsync and close must all succeed before the
// replacement; a failure after the temporary file is opened removes it and returns 0.
int plat_file_copy(const char* from, const char* to) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return 0;
    }
    char tmp[PLAT_PATH_MAX];
    if (snprintf(tmp, sizeof tmp, "%s.%u.copy.tmp", to, plat_process_id()) >= (int)sizeof tmp) {
        close(in);
        return 0;
    }
    const int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        close(in);
        return 0;
    }
    int ok = 1;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = 0;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // the creation mask may have taken bits away
    ok = ok && fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    close(in);
    if (ok) ok = plat_file_replace(tmp, to);
    if (!ok) unlink(tmp);
    return ok;
}
