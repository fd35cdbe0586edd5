// Helpers of the updater's tests, the same on every system: runs of kez-updater (or its seamed
// build) with their standard error, snapshots of folders, the fake programs in packages, and what
// updater_pkg.h makes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "updater.h"
#include "updater_pkg.h"

namespace upd_test {

namespace fs = std::filesystem;

// The programs the tests run, beside the test program in the build's bin folder: kez-updater,
// updater-seamed (updater_seam.cpp) and updater-fake (updater_fake.cpp).
inline std::string beside(const char* name) {
#ifdef _WIN32
    const char* suffix = ".exe";
#else
    const char* suffix = "";
#endif
    return std::string(plat_exe_dir()) + UPD_SEP + name + suffix;
}
inline const std::string& updater_path() {
    static const std::string p = beside("kez-updater");
    return p;
}
inline const std::string& seamed_path() {
    static const std::string p = beside("updater-seamed");
    return p;
}
inline const std::string& fake_path() {
    static const std::string p = beside("updater-fake");
    return p;
}

// The fake programs (updater-fake): the runtime and the installers a package carries.
inline std::string fake_program() {
    static const std::string bytes = slurp(p8(fake_path()));
    return bytes;
}

// The fake runtime, as a package entry at the runtime's name.
inline Entry fake_runtime_entry() { return {k_upd_runtime, fake_program(), 0755, "file", -1, true}; }

// A fake installer at path (below the package's root) running script (see updater_fake.cpp),
// as two entries: the program and its script beside it.
inline std::vector<Entry> fake_installer(const std::string& path, const std::string& script) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    return {{p, fake_program(), 0755, "file", -1, true}, {p + ".script", script}};
}

struct Outcome {
    int code = -1;    // exit code (128 + the signal when a signal ended it)
    std::string err;  // standard error and output
};

// A program started with its standard error and output into a pipe.
struct Running {
    PlatChild c;
    bool ok = false;
};

// Starts program with args and the test's environment without its display (the updater's own
// tests need its standard-error mode; a test of the window names the display in env) plus env
// ("NAME=value").
inline Running start(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    struct Saved {
        std::string name, value;
    };
    std::vector<Saved> saved;
    auto set = [&](const std::string& name, const char* value) {
        std::vector<char> old(plat_getenv_size(name.c_str()) + 1);
        plat_getenv(name.c_str(), old.data(), old.size());
        saved.push_back({name, old.data()});
        plat_setenv(name.c_str(), value);
    };
    for (const char* d : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) set(d, nullptr);
    for (const std::string& e : env) {
        const size_t eq = e.find('=');
        set(e.substr(0, eq), e.c_str() + eq + 1);
    }
    std::vector<const char*> argv{program.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Running r;
    r.ok = plat_child_start(program.c_str(), argv.data(), &r.c) == 1;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        plat_setenv(it->name.c_str(), it->value.empty() ? nullptr : it->value.c_str());
    return r;
}

// Reads the program's output into *got until text appears (true), or until it closed its output
// or two minutes passed (false).
inline bool read_until(Running& r, std::string* got, const char* text) {
    char buf[4096];
    while (got->find(text) == std::string::npos) {
        const int64_t n = plat_child_read(&r.c, buf, sizeof buf, 120000);
        if (n < 0) {
            ADD_FAILURE() << "no end of output within two minutes";
            return false;
        }
        if (n == 0) return false;
        got->append(buf, (size_t)n);
    }
    return true;
}

// Reads the rest of its output and waits for it; a program still writing after two minutes is
// killed.
inline Outcome finish(Running& r, std::string got = {}) {
    Outcome o;
    if (!r.ok) return o;
    char buf[4096];
    bool killed = false;
    for (;;) {
        const int64_t n = plat_child_read(&r.c, buf, sizeof buf, 120000);
        if (n < 0) {
            ADD_FAILURE() << "a program did not end";
            plat_child_kill(&r.c);
            killed = true;
            continue;
        }
        if (n == 0) break;
        got.append(buf, (size_t)n);
    }
    if (!killed) {
        while (!plat_child_ended(&r.c)) plat_process_wait_end((uint32_t)r.c.pid, 0, 60000);
        o.code = plat_child_exit_code(&r.c);
    }
    plat_child_close(&r.c);
    // Standard error in text mode ends its lines with CR LF on Windows.
    for (size_t at; (at = got.find("\r\n")) != std::string::npos;) got.erase(at, 1);
    o.err = std::move(got);
    r = Running{};
    return o;
}

// Runs program (as start) and returns when it ended and every holder of its output closed it. A
// run past two minutes is killed.
inline Outcome run(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
    Running r = start(program, args, env);
    EXPECT_TRUE(r.ok) << program;
    return finish(r);
}

// Every entry below dir (without following links): "path type perms content" sorted, the folders
// in skip left out with what is in them.
inline std::map<std::string, std::string> snapshot(const fs::path& dir, const std::vector<std::string>& skip = {}) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(dir))) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).generic_string();
        bool skipped = false;
        for (const std::string& s : skip)
            if (rel == s) skipped = true;
        if (skipped) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status st = fs::symlink_status(it->path());
        std::string v = std::to_string((int)st.type()) + " " + std::to_string((int)st.permissions());
        if (st.type() == fs::file_type::regular) v += " " + slurp(it->path());
        if (st.type() == fs::file_type::symlink) v += " -> " + fs::read_symlink(it->path()).string();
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

// The progress lines of a run ("P% text"), in order.
inline std::vector<std::string> progress_of(const std::string& err) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = err.find("updater: ", at)) != std::string::npos) {
        size_t end = err.find('\n', at);
        std::string l = err.substr(at + 9, end - at - 9);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
        at = end;
    }
    return out;
}

// dir/name with the system's separator, as the updater writes paths.
inline std::string in(const std::string& dir, const std::string& name) { return dir + UPD_SEP + name; }

}  // namespace upd_test
