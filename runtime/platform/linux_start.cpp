// Starting other programs without a shell (an argument array, so no text of theirs is ever parsed
// as a command line), and the copy of a program file that keeps it executable. A started program
// is reaped by a small thread of its own, so none is left a zombie while this process runs.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

void reap(void* arg) {
    const pid_t pid = (pid_t)(intptr_t)arg;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int plat_start_detached(const char* const* argv, const char* folder) {
    if (!argv || !argv[0] || !argv[0][0]) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; fd++) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (folder && *folder) posix_spawn_file_actions_addchdir_np(&fa, folder);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, &at, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) return 0;
    if (!plat_thread_spawn(reap, (void*)(intptr_t)pid, "reap", 64 << 10)) {
        // no thread to wait for it: it stays a zombie until this process ends, which is harmless
    }
    return 1;
}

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
