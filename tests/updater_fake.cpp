// updater-fake: the programs an update package carries in the updater's tests, one program for
// every system.
//
//   updater-fake                   the runtime started again: reports "ARGS PID FOLDER SESSION"
//                                  to the test's listener (KEZ_TEST_PORT), SESSION its session id
//                                  where the system has one ("-" elsewhere)
//   updater-fake --sleep MS        ends after MS milliseconds
//   updater-fake ... --dest D ...  an installer: runs the script beside it (its path + ".script"),
//                                  a command a line:
//     args        writes its folder and its arguments, a line each, to D/installer-args
//     ran         writes its path (as it was started) to D/ran
//     work        makes the folder of --temp with a file "scratch" in it
//     out TEXT    writes TEXT to its standard output, err TEXT to its standard error (\n, \r
//                 and \\ stand for themselves)
//     pad N       writes N spaces to its standard output
//     report      reports "installer PID START" to the test's listener
//     sleep MS    waits
//     exit N      ends with N (the end of the script ends with 0)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "updater_pkg.h"

namespace fs = std::filesystem;

namespace {

using upd_test::p8;
using upd_test::report;
using upd_test::u8;

// This process's session where /proc tells it.
std::string session() {
    // "pid (comm) state ppid pgrp session ...": the comm may hold spaces, its ")" ends it.
    const std::string stat = upd_test::slurp("/proc/self/stat");
    const size_t p = stat.rfind(')');
    long v[3] = {};
    if (p == std::string::npos || sscanf(stat.c_str() + p + 1, " %*c %ld %ld %ld", &v[0], &v[1], &v[2]) != 3) return "-";
    return std::to_string(v[2]);
}

std::string unescape(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            o += s[i];
            continue;
        }
        const char c = s[++i];
        o += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return o;
}

std::string value_of(int argc, char** argv, const char* option) {
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], option) == 0) return argv[i + 1];
    return "";
}

int installer(int argc, char** argv) {
    char self[PLAT_PATH_MAX];
    if (!plat_exe_path(self, sizeof self)) return 90;
    std::ifstream script(p8(std::string(self) + ".script"), std::ios::binary);
    const fs::path dest = p8(value_of(argc, argv, "--dest"));
    for (std::string line; std::getline(script, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t sp = line.find(' ');
        const std::string cmd = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (cmd == "args") {
            std::ofstream f(dest / "installer-args", std::ios::binary);
            f << u8(fs::current_path()) << "\n";
            for (int i = 1; i < argc; i++) f << argv[i] << "\n";
        } else if (cmd == "ran") {
            std::ofstream(dest / "ran", std::ios::binary) << argv[0] << "\n";
        } else if (cmd == "work") {
            const fs::path work = p8(value_of(argc, argv, "--temp"));
            fs::create_directories(work);
            std::ofstream(work / "scratch", std::ios::binary) << "x\n";
        } else if (cmd == "out") {
            const std::string t = unescape(arg);
            fwrite(t.data(), 1, t.size(), stdout);
            fflush(stdout);
        } else if (cmd == "err") {
            const std::string t = unescape(arg);
            plat_stderr_write(t.data(), t.size());
        } else if (cmd == "pad") {
            const std::string t((size_t)atoi(arg.c_str()), ' ');
            fwrite(t.data(), 1, t.size(), stdout);
            fflush(stdout);
        } else if (cmd == "report") {
            report("installer " + std::to_string(plat_process_id()) + " " +
                        std::to_string(plat_process_start(plat_process_id())));
        } else if (cmd == "sleep") {
            plat_sleep_ms((uint32_t)atoi(arg.c_str()));
        } else if (cmd == "exit") {
            fflush(stdout);
            return atoi(arg.c_str());
        }
    }
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    argv = plat_main_args(&argc, argv);
    if (argc == 3 && strcmp(argv[1], "--sleep") == 0) {
        plat_sleep_ms((uint32_t)atoi(argv[2]));
        return 0;
    }
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--dest") == 0) return installer(argc, argv);
    report(std::to_string(argc - 1) + " " + std::to_string(plat_process_id()) + " " +
                u8(fs::current_path()) + " " + session());
    return 0;
}
