// Temporary folders holding a copy of the log/settings stand-in program, and running it there.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// A symbolic link at link to target; false where the system makes none (Wine, or Windows without
// the right to make them).
inline bool make_symlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec && fs::is_symlink(fs::symlink_status(link, ec));
}

// A fresh folder under the system's temporary folder, removed again at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        static std::atomic<int> serial{0};
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("kez-") + (t ? t->name() : "test") + "-" +
                           std::to_string(plat_process_id()) + "-" + std::to_string(serial++);
        path = fs::temp_directory_path() / name;
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string str(const std::string& rel = "") const { return rel.empty() ? path.string() : (path / rel).string(); }
};

#ifdef KEZ_LOGCFG_HELPER
// A folder with a copy of the stand-in program in it.
struct HelperDir : TempDir {
    fs::path exe;
    HelperDir() {
        exe = path / "logcfg_helper";
        fs::copy_file(KEZ_LOGCFG_HELPER, exe);
    }
    // Single-quoted for the shell.
    static std::string quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    // Runs the program with args in its folder; redirect is the shell's redirection of its
    // output (stdout into out.txt by default). Returns the exit code.
    int run(const std::vector<std::string>& args, const std::string& redirect = ">out.txt 2>/dev/null",
            const std::string& env = "") const {
        std::string cmd = "cd " + quote(path.string()) + " && " + env + " " + quote(exe.string());
        for (const std::string& a : args) cmd += " " + quote(a);
        cmd += " " + redirect;
        int st = std::system(cmd.c_str());
        // A wait status: the exit code sits in the second byte when no signal ended it.
        return (st & 0x7f) == 0 ? (st >> 8) & 0xff : -1;
    }
    std::string out() const { return read_text(path / "out.txt"); }
};
#endif
