// Processes. Every descriptor the updater opens is close-on-exec, so a child gets only its three
// standard ones; the installer's two outputs go into one pipe. Children start with the default
// signal dispositions and an empty mask (the updater ignores SIGPIPE itself).
#include "upd_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Attributes every child gets: default signal handling, nothing blocked, plus flags.
void child_attrs(posix_spawnattr_t* at, short flags) {
    posix_spawnattr_init(at);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(at, &all);
    posix_spawnattr_setsigmask(at, &none);
    posix_spawnattr_setflags(at, (short)(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

}  // namespace

void upd_sleep_ms(int ms) {
    timespec t{ms / 1000, (long)(ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int upd_wait_process(unsigned pid, int limit_ms) {
    const int64_t end = now_ms() + limit_ms;
    // The system call itself: glibc 2.36's <sys/pidfd.h> does not declare it for C++.
    const int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (fd >= 0) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int64_t left = end - now_ms();
            const int r = poll(&p, 1, left > 0 ? (int)left : 0);
            if (r < 0 && errno == EINTR) continue;
            close(fd);
            return r != 0;  // readable: ended; an error: it cannot be waited for
        }
    }
    if (errno != ENOSYS) return 1;  // no such process
    // A kernel without pidfds: probe it.
    while (kill((pid_t)pid, 0) == 0 || errno == EPERM) {
        if (now_ms() >= end) return 0;
        upd_sleep_ms(50);
    }
    return 1;
}

int upd_run_installer(const char* const* argv, const char* folder, void (*on_output)(const char*, size_t, void*),
                      void* user) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, folder);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawnattr_t at;
    child_attrs(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, &at, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return -1;
    }
    // Blocks of 1 KiB, as they come, until every writer closed the pipe. Once the installer has
    // ended, what it left running in its group is killed: nothing of it outlives it, and a child
    // still holding the pipe cannot keep the updater waiting. The installer is not reaped before,
    // so that its group's number cannot have passed to another process.
    const int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    bool ended = false;
    char buf[1024];
    for (;;) {
        pollfd f[2] = {{p[0], POLLIN, 0}, {pfd, POLLIN, 0}};
        const int nf = pfd >= 0 && !ended ? 2 : 1;
        if (poll(f, (nfds_t)nf, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (nf == 2 && f[1].revents) {
            ended = true;
            kill(-pid, SIGKILL);
        }
        if (!f[0].revents) continue;
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0) {
            on_output(buf, (size_t)n, user);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(p[0]);
    if (pfd >= 0) close(pfd);
    if (!ended) {
        siginfo_t info;
        while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        kill(-pid, SIGKILL);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

int upd_relaunch(const char* exe, const char* folder) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, folder);
    posix_spawnattr_t at;
    child_attrs(&at, POSIX_SPAWN_SETSID);
    const char* argv[] = {exe, nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, exe, &fa, &at, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}
