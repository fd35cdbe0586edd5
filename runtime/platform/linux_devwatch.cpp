// Input devices watched for input: the files opened read-only and non-blocking (never a FIFO or a
// regular file: only character devices), waited on with ppoll beside an eventfd that
// plat_devwatch_wake writes, and drained after each wake. The eventfd is the only part another
// thread touches.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace {

constexpr int MAX_FILES = 16;

}  // namespace

struct PlatDevWatch {
    int fd[MAX_FILES];
    int n;
    int wake;  // eventfd, -1 without one
};

PlatDevWatch* plat_devwatch_new() {
    PlatDevWatch* w = (PlatDevWatch*)calloc(1, sizeof(PlatDevWatch));
    if (w) w->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return w;
}

void plat_devwatch_wake(PlatDevWatch* w) {
    if (!w || w->wake < 0) return;
    const uint64_t one = 1;
    while (write(w->wake, &one, sizeof one) < 0 && errno == EINTR) {}
}

int plat_devwatch_set(PlatDevWatch* w, const char* const* paths, int n) {
    if (!w) return 0;
    for (int i = 0; i < w->n; i++) close(w->fd[i]);
    w->n = 0;
    for (int i = 0; i < n && w->n < MAX_FILES; i++) {
        if (!paths[i] || !paths[i][0]) continue;
        // Opened without blocking first, then checked: a FIFO or a regular file in a device's
        // place is not watched.
        const int fd = open(paths[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
            close(fd);
            continue;
        }
        w->fd[w->n++] = fd;
    }
    return w->n;
}

int plat_devwatch_wait(PlatDevWatch* w, uint64_t timeout_ns) {
    struct pollfd p[MAX_FILES + 1];
    const int n = w ? w->n : 0;
    for (int i = 0; i < n; i++) p[i] = {w->fd[i], POLLIN, 0};
    p[n] = {w ? w->wake : -1, POLLIN, 0};  // a negative descriptor is left out by ppoll
    struct timespec t = {(time_t)(timeout_ns / 1000000000ull), (long)(timeout_ns % 1000000000ull)};
    int r;
    while ((r = ppoll(p, (nfds_t)n + 1, &t, nullptr)) < 0 && errno == EINTR) {}
    if (r <= 0) return 0;
    int got = 0;
    if (p[n].revents & POLLIN) {
        uint64_t v;
        got = read(w->wake, &v, sizeof v) > 0;
    }
    for (int i = 0; i < n; i++) {
        if (!(p[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        got = 1;
        char buf[4096];
        // A device that went away reports an error at once: it is read no more until the next set.
        ssize_t k;
        while ((k = read(p[i].fd, buf, sizeof buf)) > 0) {}
        if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
            close(w->fd[i]);
            w->fd[i] = -1;
        }
    }
    // Closed ones leave the list.
    int m = 0;
    for (int i = 0; i < n; i++)
        if (w->fd[i] >= 0) w->fd[m++] = w->fd[i];
    w->n = m;
    return got;
}

int plat_devwatch_count(const PlatDevWatch* w) { return w ? w->n : 0; }
