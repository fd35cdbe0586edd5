// The seam of updater-seamed: kez-updater built with these wrappers around its calls (--wrap at
// link time), for what the tests cannot bring about for real.
//
//   UPD_SEAM_FAIL     "op:name:ERRNO,..." fails op on the file named (the source path's last part,
//                     "*" for any) with that errno: rename (within a folder), move (a rename from
//                     one folder to another), link
//   UPD_SEAM_WAIT_MS  waits on a process (polls of a pidfd) give up after this many ms
//   UPD_SEAM_BOX      "fail": no message box can be shown
//
// Every wait on a process prints "seam: wait ended" or "seam: wait timed out", and every sleep
// "seam: sleep N" in place of sleeping, and every message box "seam: box KIND CAPTION", its text
// and "seam: box end" in place of the dialog.
#include <SDL.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {
int __real_poll(pollfd* fds, nfds_t n, int timeout);
int __real_renameat(int od, const char* o, int nd, const char* n);
int __real_linkat(int od, const char* o, int nd, const char* n, int flags);
}

namespace {

// The errno the seam gives op on path, 0 for none.
int seam_errno(const char* op, const char* path) {
    const char* spec = getenv("UPD_SEAM_FAIL");
    if (!spec) return 0;
    const char* slash = strrchr(path, '/');
    const std::string name = slash ? slash + 1 : path;
    std::string s = spec;
    for (size_t at = 0; at <= s.size();) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        const std::string item = s.substr(at, end - at);
        at = end + 1;
        const size_t c1 = item.find(':'), c2 = item.rfind(':');
        if (c1 == std::string::npos || c2 == c1) continue;
        const std::string o = item.substr(0, c1), n = item.substr(c1 + 1, c2 - c1 - 1), e = item.substr(c2 + 1);
        if (o != op || (n != "*" && n != name)) continue;
        return e == "EXDEV" ? EXDEV : e == "EPERM" ? EPERM : e == "EACCES" ? EACCES : EIO;
    }
    return 0;
}

bool is_pidfd(int fd) {
    char link[64], path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, link, sizeof link - 1);
    return n > 0 && std::string(link, (size_t)n) == "anon_inode:[pidfd]";
}

}  // namespace

extern "C" int __wrap_poll(pollfd* fds, nfds_t n, int timeout) {
    if (n != 1 || !is_pidfd(fds[0].fd)) return __real_poll(fds, n, timeout);
    if (const char* cap = getenv("UPD_SEAM_WAIT_MS"); cap && (timeout < 0 || atoi(cap) < timeout)) timeout = atoi(cap);
    const int r = __real_poll(fds, n, timeout);
    fprintf(stderr, "seam: wait %s\n", r > 0 ? "ended" : r == 0 ? "timed out" : "failed");
    return r;
}

extern "C" int __wrap_nanosleep(const timespec* t, timespec*) {
    fprintf(stderr, "seam: sleep %ld\n", (long)(t->tv_sec * 1000 + t->tv_nsec / 1000000));
    return 0;
}

extern "C" int __wrap_renameat(int od, const char* o, int nd, const char* n) {
    if (const int e = seam_errno(od == nd ? "rename" : "move", o)) {
        errno = e;
        return -1;
    }
    return __real_renameat(od, o, nd, n);
}

extern "C" int __wrap_linkat(int od, const char* o, int nd, const char* n, int flags) {
    if (const int e = seam_errno("link", o)) {
        errno = e;
        return -1;
    }
    return __real_linkat(od, o, nd, n, flags);
}

extern "C" int __wrap_SDL_ShowSimpleMessageBox(Uint32 flags, const char* title, const char* text, SDL_Window*) {
    if (const char* b = getenv("UPD_SEAM_BOX"); b && strcmp(b, "fail") == 0) return SDL_SetError("no box in this seam");
    fprintf(stderr, "seam: box %s %s\n%s\nseam: box end\n",
            flags & SDL_MESSAGEBOX_ERROR ? "error" : flags & SDL_MESSAGEBOX_WARNING ? "warning" : "information", title, text);
    return 0;
}
