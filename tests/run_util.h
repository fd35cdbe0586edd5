// Helpers for tests that run the program itself as a child process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/game_abi.h"
#include "platform/platform.h"
#include "base/sha256.h"
#include "test_run_dir.h"

// The folder of the running test executable: the build's bin/, where kez-vantor is.
inline std::filesystem::path bin_dir() {
    char buf[4096];
    size_t n = plat_exe_path(buf, sizeof buf);
    return std::filesystem::path(std::string(buf, n)).parent_path();
}

// Read through the stream buffer in blocks: a character at a time costs seconds for a file of
// MiBs in the sanitizer builds. A missing file reads as "".
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    if (f) s << f.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

struct ProgramRun {
    int code;
    std::string err;  // standard error, read through a pipe (a file there would turn the log file off)
};

// Runs ./kez-vantor in folder dir with the arguments and only the given environment (in the folder
// cwd when one is given: the program's relative paths, such as screenshots, land there). A "vk
// validation error" line in its output fails the calling test.
inline ProgramRun run_program(const std::filesystem::path& dir, const std::string& args, const std::string& env = "",
                              const std::filesystem::path& cwd = {}) {
    // A suite re-run in the asynchronous replay mode runs its programs in that mode too.
    std::string mode;
    if (const char* a = getenv("KEZ_REPLAY_ASYNC"); a && env.find("KEZ_REPLAY_ASYNC=") == std::string::npos)
        mode = std::string(" KEZ_REPLAY_ASYNC='") + a + "'";
    // The sound device the test command picked (scripts/test.sh: SDL's dummy driver) unless the
    // run names its own.
    if (const char* d = getenv("SDL_AUDIODRIVER"); d && env.find("SDL_AUDIODRIVER=") == std::string::npos)
        mode += std::string(" SDL_AUDIODRIVER='") + d + "'";
    // The program in bin/ keeps its pipeline files in the test's own folder; a copy in a folder of
    // its own keeps them beside it.
    if (dir == bin_dir() && env.find("KEZ_PIPELINE_CACHE=") == std::string::npos)
        mode += " KEZ_PIPELINE_CACHE='" + test_run_dir() + "/pipeline-cache.bin'";
    // And its driver's cache folder, which it makes beside itself unless named.
    if (dir == bin_dir() && env.find("MESA_SHADER_CACHE_DIR=") == std::string::npos)
        mode += " MESA_SHADER_CACHE_DIR='" + test_run_dir() + "/mesa-cache'";
    // Every run takes its profile's instance lock at start: the tests running the program in bin/
    // at once each have a profile of their own process.
    if (dir == bin_dir() && args.find("--profile") == std::string::npos &&
        env.find("KEZ_PROFILE_DIR=") == std::string::npos)
        mode += " KEZ_PROFILE_DIR='" + test_run_dir() + "/profiles/" + std::to_string(plat_process_id()) + "'";
    // A run that names no back end gets the null one, and no sample frames unless it names a count
    // (no device to bring up on lavapipe): a test of the window or the device names KEZ_GPU.
    if (env.find("KEZ_GPU=") == std::string::npos)
        mode += env.find("KEZ_SAMPLE_FRAMES=") == std::string::npos ? " KEZ_GPU=null KEZ_SAMPLE_FRAMES=0" : " KEZ_GPU=null";
    // The display of the test command (scripts/test.sh: Xvfb; a developer's desktop or xvfb-run,
    // whose servers want their cookie): pictures open the game window.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
        const char* v = getenv(name);
        if (!v || env.find(std::string(name) + "=") != std::string::npos) continue;
        std::string quoted;
        for (const char* c = v; *c; c++) quoted += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
        mode += std::string(" ") + name + "='" + quoted + "'";
    }
    const std::string exe = cwd.empty() ? std::string("./kez-vantor") : "'" + (dir / "kez-vantor").string() + "'";
    const std::string cmd = "cd '" + (cwd.empty() ? dir : cwd).string() + "' && env -i " + env + mode + " " + exe + " " +
                            args + " 2>&1 >/dev/null; echo \"exit=$?\"";
    ProgramRun r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.err.append(buf, n);
    pclose(p);
    const size_t at = r.err.rfind("exit=");
    if (at != std::string::npos) {
        r.code = atoi(r.err.c_str() + at + 5);
        r.err.resize(at);
    }
    // A run whose device reported a validation error fails whatever test ran it.
    if (r.err.find("vk validation error") != std::string::npos) ADD_FAILURE() << "validation error in the run:\n" << r.err;
    return r;
}

// A folder of this test process's own under the temporary folder (tests of other runs may use
// the same name at the same time). A death test's child runs the test body again: it finds the
// parent's folder through the environment instead of making one of its own.
inline std::filesystem::path own_temp_dir(const std::string& name) {
    const std::string var = "KEZ_TEST_DIR_" + name;
    if (const char* d = std::getenv(var.c_str())) return d;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (name + "-" + std::to_string(plat_process_id()));
    setenv(var.c_str(), dir.string().c_str(), 1);
    return dir;
}

// A folder under the temporary folder with a copy of the program and the sample game library: a
// normal run writes its log file (logs/) and its driver cache folder beside the program, which in
// bin/ every test and run would share.
struct ProgramCopy {
    std::filesystem::path dir;
    ProgramCopy() {
        static int seq;
        dir = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
              ("kez-boot-" + std::to_string(plat_process_id()) + "-" + std::to_string(seq++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(bin_dir() / "kez-vantor", dir / "kez-vantor");
        std::filesystem::copy_file(bin_dir() / "kez-game.so", dir / "kez-game.so");
    }
    ~ProgramCopy() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The SHA-256 rows of an ExeFS folder's own files, so that a broken file passes the digest check
// and reaches the fault it carries. One static record: the next call overwrites it.
struct ExefsDigests {
    std::string hex[3];
    RtFileHash rows[3];
};
inline ExefsDigests* exefs_digests(const std::string& dir) {
    static ExefsDigests d;
    const char* names[3] = {"main.npdm", "main", "sdk"};
    for (int i = 0; i < 3; ++i) {
        const std::string bytes = slurp(dir + "/" + names[i]);
        uint8_t sum[32];
        char hex[65];
        rt_sha256(bytes.data(), bytes.size(), sum);
        sha256_hex(sum, hex);
        d.hex[i] = hex;
        d.rows[i] = RtFileHash{names[i], d.hex[i].c_str()};
    }
    return &d;
}

// Standard error written while f runs, at the descriptor level (rt_log writes there; a death
// test's own capture is in use in its child).
inline std::string stderr_of(const std::function<void()>& f) {
    fflush(stderr);
    FILE* tmp = tmpfile();
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    f();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
    fclose(tmp);
    return out;
}
