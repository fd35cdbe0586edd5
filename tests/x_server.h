// An X server of a test's own (Xvfb, as scripts/xvfb.sh starts one), for cases that end it, run a
// window manager on it, or make it want a cookie: other tests' windows share the run's server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

extern char** environ;

struct OwnXServer {
    pid_t pid = -1;
    std::string display;  // ":N"; empty when none could be started
};

// Writes an authority file of one MIT-MAGIC-COOKIE-1 for every display of this host (no address
// and no display number: the entry matches all), as xauth would; false when it cannot be written.
inline bool write_x_cookie(const std::string& path) {
    std::string b;
    const auto field = [&](const std::string& v) {
        b += (char)(v.size() >> 8);
        b += (char)(v.size() & 0xff);
        b += v;
    };
    b += "\xff\xff";  // FamilyWild
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    std::random_device rd;
    std::string cookie;
    for (int i = 0; i < 16; i++) cookie += (char)(rd() & 0xff);
    field(cookie);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

// Starts Xvfb with the screen ("WxHxD") and, when given, the authority file whose cookie it then
// wants from every client; waits until it takes clients.
inline OwnXServer start_x_server(const char* screen = "1024x768x24", const std::string& auth = "") {
    OwnXServer x;
    int p[2];
    if (pipe(p) != 0) return x;
    const std::string fd = std::to_string(p[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                          auth.empty() ? nullptr : "-auth", auth.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&x.pid, "Xvfb", &fa, nullptr, (char* const*)argv, environ) != 0) x.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    // Xvfb writes its display number once it takes clients, and the descriptor closes when it ends.
    char buf[16] = {};
    size_t n = 0;
    for (ssize_t k; n < sizeof buf - 1 && (k = read(p[0], buf + n, sizeof buf - 1 - n)) > 0;) {
        n += (size_t)k;
        if (memchr(buf, '\n', n)) break;
    }
    close(p[0]);
    if (x.pid > 0 && n && buf[0] >= '0' && buf[0] <= '9') x.display = ":" + std::string(buf, strcspn(buf, "\n"));
    return x;
}

inline void stop_x_server(OwnXServer& x) {
    if (x.pid <= 0) return;
    kill(x.pid, SIGKILL);
    waitpid(x.pid, nullptr, 0);
    x.pid = -1;
}
