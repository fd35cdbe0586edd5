// Helpers of the save storage's tests: the storage starts once per process, so every case runs
// in a forked child with a profile folder of its own; the parent reads the child's log and the
// folders it left.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "services/fs_save.h"
#include "platform/platform.h"
#include "run_util.h"
#include "start.h"

namespace fs = std::filesystem;

// account.uid of every test profile: words 0x0807060504030201 and 0x100f0e0d0c0b0a09.
inline const char* const SAVE_UID_DIR = "100f0e0d0c0b0a090807060504030201";

inline void save_write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A profile folder with the fixed account identity.
inline fs::path save_profile(const std::string& name) {
    const fs::path dir = own_temp_dir("save") / name;
    fs::remove_all(dir);
    std::string uid;
    for (int i = 1; i <= 16; i++) uid.push_back((char)i);
    save_write(dir / "account.uid", uid);
    return dir;
}

// Every file under dir: relative path -> content; folders as "<path>/" -> "".
inline std::map<std::string, std::string> save_tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = slurp(e.path());
    }
    return out;
}

inline uint64_t save_inode(const fs::path& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (uint64_t)st.st_ino : 0;
}

inline std::vector<std::string> save_names(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct SaveChild {
    int code;    // exit code, or -signal
    std::string log;
};

// Runs body in a forked child using profile as its profile folder, with standard error in a file.
inline SaveChild save_in_child(const fs::path& profile, const std::function<void()>& body,
                               const char* save_profile_setting = nullptr) {
    const fs::path log = profile.string() + ".log";
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        if (save_profile_setting) plat_setenv("KEZ_SAVE_PROFILE", save_profile_setting);
        const std::string p = profile.string();
        char a0[] = "kez-vantor", a1[] = "--profile";
        char* argv[] = {a0, a1, (char*)p.c_str(), nullptr};
        RtMode mode;
        if (!rt_configure(3, argv, &mode)) _exit(99);
        body();
        fflush(stderr);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    SaveChild r{WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), slurp(log)};
    // The child ends without exit handlers, so a sanitizer's report would not change its code.
    if (r.log.find("ThreadSanitizer") != std::string::npos || r.log.find("runtime error:") != std::string::npos) r.code = 66;
    return r;
}

// The test folders go with the test process (never with a child, which ends without destructors).
struct SaveTempCleanup {
    ~SaveTempCleanup() {
        std::error_code e;
        fs::remove_all(own_temp_dir("save"), e);
    }
};
inline SaveTempCleanup save_temp_cleanup;

inline int save_count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The child's view of a file in the working copy, changed as the game would change it.
inline void save_game_write(const std::string& rel, const std::string& text) {
    save_change_begin();
    save_write(fs::path(fs_save_paths()->work_root) / rel, text);
    save_change_end();
}
