// The tests' HTTPS server (updcheck_server.py) over a folder: a certificate for 127.0.0.1 made with
// openssl, the server started with it and its two ports read from its first line (the HTTPS one,
// then the same answers in the clear). UPDCHECK_SERVER names the script (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

extern char** environ;

struct UpdcheckServer {
    pid_t pid = 0;
    int port = 0;
    int plain_port = 0;  // the same answers in the clear
    std::filesystem::path root;
    std::string ca;  // the certificate to trust
};

// Starts the server over `root` (made beforehand); fails the calling test when it cannot.
inline void updcheck_server_start(UpdcheckServer* s) {
    const std::string cert = (s->root / "cert.pem").string(), key = (s->root / "key.pem").string();
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key + "' -out '" + cert + "' 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    s->ca = cert;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string root = s->root.string();
    const char* argv[] = {KEZ_PYTHON3, UPDCHECK_SERVER, root.c_str(), cert.c_str(), key.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&s->pid, KEZ_PYTHON3, &fa, nullptr, (char* const*)argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char line[32] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && read(fds[0], line + n, 1) == 1 && line[n] != '\n') n++;
    close(fds[0]);
    s->port = atoi(line);
    s->plain_port = atoi(strchr(line, ' ') ? strchr(line, ' ') + 1 : "0");
    ASSERT_GT(s->port, 0) << "the server printed no port";
    ASSERT_GT(s->plain_port, 0) << line;
}

// Ends the server and removes its folder.
inline void updcheck_server_stop(UpdcheckServer* s) {
    if (s->pid > 0) {
        kill(s->pid, SIGTERM);
        waitpid(s->pid, nullptr, 0);
    }
    std::filesystem::remove_all(s->root);
}
