// Helpers of the updater's tests: packages written by Python's zipfile (updater_zip.py), runs of
// kez-updater (or its seamed build) with their standard error, snapshots of folders, and the
// fake runtime that reports its start through a FIFO.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace upd_test {

namespace fs = std::filesystem;

// One entry of a package (see updater_zip.py).
struct Entry {
    std::string name;
    std::string data;
    int mode = 0644;
    std::string type = "file";
    long zeros = -1;  // that many zero bytes in place of data
};

inline std::string json_str(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o += '\\', o += (char)c;
        else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else
            o += (char)c;
    }
    return o + "\"";
}

// One package as a line for updater_zip.py: declare rewrites the sizes entries declare, cut drops
// the package's last bytes.
inline std::string zip_spec(const fs::path& out, const std::vector<Entry>& entries,
                            const std::map<std::string, long>& declare = {}, int cut = 0) {
    std::string spec = "{\"out\":" + json_str(out.string()) + ",\"entries\":[";
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry& e = entries[i];
        spec += (i ? "," : "") + std::string("{\"name\":") + json_str(e.name) + ",\"type\":" + json_str(e.type) +
                ",\"mode\":" + std::to_string(e.mode) +
                (e.zeros >= 0 ? ",\"zeros\":" + std::to_string(e.zeros) : ",\"data\":" + json_str(e.data)) + "}";
    }
    spec += "],\"declare\":{";
    bool first = true;
    for (const auto& [n, size] : declare) {
        spec += (first ? "" : ",") + json_str(n) + ":" + std::to_string(size);
        first = false;
    }
    return spec + "},\"cut\":" + std::to_string(cut) + "}\n";
}

// Writes the packages of the lines, in one run of Python.
inline void write_zips(const fs::path& dir, const std::string& lines) {
    const fs::path specs = dir / "zip-specs";
    std::ofstream(specs) << lines;
    const std::string cmd = std::string(KEZ_PYTHON3) + " " + KEZ_UPDATER_ZIP_PY + " < '" + specs.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove(specs);
}

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const fs::path& p, const std::string& s, int mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
    chmod(p.c_str(), mode);
}

struct Outcome {
    int code = -1;    // exit code, or -signal
    std::string err;  // standard error (and output)
};

// A program started with its standard error and output into a pipe, and optionally its standard
// input from one.
struct Running {
    pid_t pid = -1;
    int out = -1;  // its standard error and output
    int in = -1;   // its standard input, when asked for
};

// Starts program with args and the test's environment without its display (the updater's own
// tests need its standard-error mode; a test of the window names the display in env) plus env
// ("NAME=value").
inline Running start(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, bool with_input = false) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
        const std::string v = *e;
        if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0 && v.rfind("SDL_VIDEODRIVER=", 0) != 0)
            envs.push_back(v);
    }
    for (const std::string& e : env) envs.push_back(e);
    std::vector<char*> argv{(char*)program.c_str()}, envp;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int p[2], q[2] = {-1, -1};
    Running c;
    if (pipe2(p, O_CLOEXEC) != 0) return c;
    if (with_input && pipe2(q, O_CLOEXEC) != 0) q[0] = q[1] = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    if (q[0] >= 0) posix_spawn_file_actions_adddup2(&fa, q[0], 0);
    // Every signal at its default and none blocked, whatever the test runner left ignored (a
    // shell ignores SIGINT in its background jobs): the program decides what it catches.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&c.pid, program.c_str(), &fa, &at, argv.data(), envp.data());
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (q[0] >= 0) close(q[0]);
    c.out = p[0];
    c.in = q[1];
    if (rc != 0) {
        c.pid = -1;
        close(c.out);
        if (c.in >= 0) close(c.in);
        c.out = c.in = -1;
    }
    return c;
}

// Reads the program's output into *got until text appears (true), or until it closed its output
// or two minutes passed (false).
inline bool read_until(Running& c, std::string* got, const char* text) {
    char buf[4096];
    while (got->find(text) == std::string::npos) {
        pollfd pf{c.out, POLLIN, 0};
        if (poll(&pf, 1, 120000) <= 0) {
            ADD_FAILURE() << "no end of output within two minutes";
            return false;
        }
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) return false;
        got->append(buf, (size_t)n);
    }
    return true;
}

// Reads the rest of its output and waits for it; a program still writing after two minutes is
// killed.
inline Outcome finish(Running& c, std::string got = {}) {
    Outcome r;
    if (c.pid < 0) return r;
    if (c.in >= 0) close(c.in);
    char buf[4096];
    for (;;) {
        pollfd pf{c.out, POLLIN, 0};
        if (poll(&pf, 1, 120000) <= 0) {
            ADD_FAILURE() << "a program did not end";
            kill(c.pid, SIGKILL);
            break;
        }
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    close(c.out);
    int status;
    waitpid(c.pid, &status, 0);
    r.err = std::move(got);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    c = Running{};
    return r;
}

// Runs program (as start) and returns when it ended and every holder of its output closed it. A
// run past two minutes is killed.
inline Outcome run(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
    Running c = start(program, args, env);
    return finish(c);
}

// Every entry below dir (without following links): "path type mode size content" sorted, the
// folders in skip left out with what is in them.
inline std::map<std::string, std::string> snapshot(const fs::path& dir, const std::vector<std::string>& skip = {}) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(dir))) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        bool skipped = false;
        for (const std::string& s : skip)
            if (rel == s) skipped = true;
        if (skipped) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        lstat(it->path().c_str(), &st);
        std::string v = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) v += " " + slurp(it->path());
        if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(it->path()).string();
        out[rel] = v;
    }
    return out;
}

// The names directly in dir, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The fake runtime: a script that writes "argc session pid folder" as one line into the FIFO named
// by KEZ_TEST_FIFO.
inline const char* k_fake_runtime =
    "#!/bin/sh\n"
    "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
    "echo \"$# $sid $$ $PWD\" > \"$KEZ_TEST_FIFO\"\n";

// A FIFO the fake runtime reports through, open for reading before the runtime starts.
struct Fifo {
    fs::path path;
    int fd = -1;
    explicit Fifo(const fs::path& p) : path(p) {
        mkfifo(p.c_str(), 0600);
        fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo() {
        if (fd >= 0) close(fd);
    }
    std::string env() const { return "KEZ_TEST_FIFO=" + path.string(); }
    // The first line written into it; empty when none came within a minute.
    std::string line() {
        std::string got;
        while (got.find('\n') == std::string::npos) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 60000) <= 0) break;
            char b[256];
            const ssize_t n = read(fd, b, sizeof b);
            if (n > 0) got.append(b, (size_t)n);
            if (n <= 0 && !(pf.revents & POLLIN)) break;
        }
        return got.substr(0, got.find('\n'));
    }
};

// The progress lines of a run ("P% text"), in order.
inline std::vector<std::string> progress_of(const std::string& err) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = err.find("updater: ", at)) != std::string::npos) {
        const size_t end = err.find('\n', at);
        out.push_back(err.substr(at + 9, end - at - 9));
        at = end;
    }
    return out;
}

}  // namespace upd_test
