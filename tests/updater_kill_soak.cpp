// updater-kill-soak: kills kez-updater 0 to 50 ms into its fast path, checks that every file of
// the runtime's folder is whole (its old or its new version, never a mix or a cut), then has a
// fresh kez-updater run to the end. The runtime that run starts is the package's own: this very
// program, which checks the folder it is started in against the package (every file the
// package's, no NAME.new or NAME.old left, the settings untouched, the temporary files gone) and
// reports its verdict over the loopback, named by the run it belongs to.
//
// Rounds apply two packages in turn (every file different in size and content), so each round
// replaces every file. A kill lands at a random point of the fast path as long as the last fresh
// run's took (50 ms at first); a run found past it is let run. The summary counts where the kills
// landed: before any file was replaced, with some replaced, after all were, or too late (the run
// had ended or gone past its fast path).
//
//   updater-kill-soak [--rounds N] [--dir D] [--seed S]
//   updater-kill-soak               the package's runtime: with KEZ_SOAK_EXPECT set, the check
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "updater.h"
#include "updater_pkg.h"

namespace {

using namespace upd_test;

constexpr int FILES = 120;

std::string name_of(int i) {
    char b[16];
    snprintf(b, sizeof b, "f%03d", i);
    return b;
}

// File i of package v (0 or 1): sizes and bytes differ between the two.
std::string content(int v, int i) {
    const size_t size = 1024 + (size_t)((i * 37 + v * 11) % 16) * 1024 + (size_t)v * 512;
    std::string s = "package " + std::to_string(v) + " file " + std::to_string(i) + "\n";
    s.resize(size, (char)('a' + (i + v * 7) % 26));
    return s;
}

std::string env(const char* name) {
    char v[PLAT_PATH_MAX];
    return plat_getenv(name, v, sizeof v) ? v : "";
}

struct Package {
    fs::path zip, expect;  // the package, and the list of its files for the check
};

Package write_package(const fs::path& dir, int v, const std::string& self) {
    Package p{dir / ("package-" + std::to_string(v) + ".zip"), dir / ("expect-" + std::to_string(v))};
    std::vector<Entry> entries{{"release/kez-runtime-manifest.json", "{}"},
                               {"release/kez.ini", "the package's settings"},
                               {std::string("release/") + k_upd_runtime, self, 0755, "file", -1, true}};
    std::string expect;
    for (int i = 0; i < FILES; i++) {
        entries.push_back({"release/" + name_of(i), content(v, i)});
        expect += name_of(i) + "\n";
    }
    if (v == 1) {
        entries.push_back({"release/only-in-1", content(1, FILES)});
        expect += "only-in-1\n";
    }
    write_zip(p.zip, entries);
    spit(p.expect, expect);
    return p;
}

// The check, run as the package's runtime in the runtime's folder.
int check() {
    const std::string expect_path = env("KEZ_SOAK_EXPECT");
    const int v = expect_path.find("expect-1") != std::string::npos ? 1 : 0;
    std::string bad;
    std::ifstream expect(p8(expect_path));
    for (std::string name; std::getline(expect, name);) {
        const int i = name == "only-in-1" ? FILES : atoi(name.c_str() + 1);
        if (slurp(name) != content(v, i)) bad += " " + name;
    }
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string n = e.path().filename().string();
        if (n.size() > 4 && (n.ends_with(".new") || n.ends_with(".old") || n.ends_with(".tmp"))) bad += " left:" + n;
    }
    if (slurp("kez.ini") != "the user's settings") bad += " kez.ini";
    for (const char* t : {"temp/update.zip", "temp/update-stage", "temp/update-work"})
        if (fs::exists(fs::symlink_status(t))) bad += std::string(" left:") + t;
    report(env("KEZ_SOAK_RUN") + " " + std::to_string(plat_process_id()) + " " + (bad.empty() ? "ok" : "bad:" + bad),
           "KEZ_SOAK_PORT");
    return 0;
}

// Starts the updater on dest without a display, its run named run for the runtime it starts.
bool start_updater(const std::string& updater, const fs::path& dest, const std::string& run, PlatChild* c) {
    for (const char* d : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) plat_setenv(d, nullptr);
    plat_setenv("KEZ_SOAK_RUN", run.c_str());
    const std::string d = u8(dest), z = u8(dest / "temp" / "update.zip");
    const char* argv[] = {updater.c_str(), "--dest", d.c_str(), "--zip", z.c_str(), nullptr};
    return plat_child_start(updater.c_str(), argv, c) == 1;
}

// Reads the updater's output until text appears (true) or it ends (false).
bool read_until(PlatChild* c, std::string* got, const char* text) {
    char buf[4096];
    while (!text || got->find(text) == std::string::npos) {
        const int64_t n = plat_child_read(c, buf, sizeof buf, 60000);
        if (n <= 0) return false;
        got->append(buf, (size_t)n);
    }
    return true;
}

// The rest of the updater's output; its exit code, or -1 when it was killed.
int finish(PlatChild* c, std::string* got, bool killed) {
    read_until(c, got, nullptr);
    int code = -1;
    if (!killed) {
        while (!plat_child_ended(c)) plat_process_wait_end((uint32_t)c->pid, 0, 60000);
        code = plat_child_exit_code(c);
    }
    plat_child_close(c);
    return code;
}

// The verdict of the runtime that run started, once that runtime has ended (on Windows its
// program cannot be replaced while it runs); reports of earlier runs are passed over.
std::string verdict(Listener& l, const std::string& run) {
    for (;;) {
        const std::string line = l.line();
        if (line.empty()) return "(no report)";
        Listener::wait_for_reporter(line);
        if (line.rfind(run + " ", 0) != 0) continue;
        const size_t at = line.find(' ', run.size() + 1);
        return at == std::string::npos ? line : line.substr(at + 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    argv = plat_main_args(&argc, argv);
    if (argc == 1 && !env("KEZ_SOAK_EXPECT").empty()) return check();
    int rounds = 200;
    unsigned seed = (unsigned)time(nullptr) ^ plat_process_id();
    fs::path dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--dir") == 0) dir = p8(argv[i + 1]);
        else if (strcmp(argv[i], "--seed") == 0) seed = (unsigned)strtoul(argv[i + 1], nullptr, 10);
        else {
            fprintf(stderr, "usage: updater-kill-soak [--rounds N] [--dir D] [--seed S]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool own_dir = dir.empty();
    if (own_dir) dir = fs::temp_directory_path() / ("updater-kill-soak-" + std::to_string(plat_process_id()));
    fs::remove_all(dir);
    fs::create_directories(dir / "dest" / "temp");
    char self[PLAT_PATH_MAX];
    if (!plat_exe_path(self, sizeof self)) return 2;
    const std::string updater = std::string(plat_exe_dir()) + UPD_SEP + k_upd_updater;
    const std::string self_bytes = slurp(p8(self));
    const fs::path dest = dir / "dest";
    const Package pkg[2] = {write_package(dir, 0, self_bytes), write_package(dir, 1, self_bytes)};
    Listener listener;
    plat_setenv("KEZ_SOAK_PORT", std::to_string(listener.port).c_str());

    // The folder starts with package 0 applied, and settings of the user's own.
    for (int i = 0; i < FILES; i++) spit(dest / name_of(i), content(0, i));
    spit(dest / "kez.ini", "the user's settings");
    spit(dest / k_upd_runtime, self_bytes, 0755);

    printf("updater kill soak: seed %u\n", seed);
    std::mt19937 rng(seed);
    int failed = 0, before = 0, mixed = 0, after = 0, late = 0;
    uint64_t window_ns = 50000000;  // how long a fast path takes
    for (int r = 0; r < rounds; r++) {
        const int v = (r + 1) % 2;  // the package of this round; the folder holds the other one
        std::string why;
        plat_setenv("KEZ_SOAK_EXPECT", u8(pkg[v].expect).c_str());
        spit(dest / "temp" / "update.zip", slurp(pkg[v].zip));
        const std::string killed_run = std::to_string(r) + "-kill", fresh_run = std::to_string(r) + "-fresh";
        PlatChild c;
        if (!start_updater(updater, dest, killed_run, &c)) {
            printf("round %d: the updater cannot be started\n", r);
            return 1;
        }
        std::string got;
        bool killed = false;
        if (read_until(&c, &got, "Applying fast runtime update...")) {
            plat_sleep_ns(std::uniform_int_distribution<uint64_t>(0, window_ns)(rng));
            // What it said meanwhile: past its fast path it is let run. A kill while it starts the
            // runtime again tests nothing of the files, and under Wine it can leave the new
            // process hung half-made, holding the runtime's program for every later round.
            char buf[4096];
            for (int64_t n; (n = plat_child_read(&c, buf, sizeof buf, 0)) > 0;) got.append(buf, (size_t)n);
            // Ended already: its exit code stays readable; else it is killed, its whole group.
            if (got.find("Cleaning up temporary files...") == std::string::npos && plat_child_exit_code(&c) < 0) {
                plat_child_kill(&c);
                killed = true;
            }
        }
        const int code = finish(&c, &got, killed);
        if (code == 0) {
            late++;
            if (const std::string l = verdict(listener, killed_run); l != "ok")
                why += " the run that ended said \"" + l + "\";";
        } else if (!killed) {
            why += " the updater ended with " + std::to_string(code) + ": " + got + ";";
        }
        // Every file whole: the old version or the new one.
        int news = 0;
        for (int i = 0; i < FILES; i++) {
            const std::string s = slurp(dest / name_of(i));
            if (s == content(v, i)) news++;
            else if (s != content(1 - v, i)) why += " " + name_of(i) + " is neither version;";
        }
        if (slurp(dest / "kez.ini") != "the user's settings") why += " kez.ini changed;";
        if (killed) (news == 0 ? before : news == FILES ? after : mixed)++;

        // A fresh run finishes the update; the runtime it starts checks the folder.
        spit(dest / "temp" / "update.zip", slurp(pkg[v].zip));
        PlatChild fresh;
        std::string fresh_out;
        int fresh_code = -1;
        if (start_updater(updater, dest, fresh_run, &fresh)) {
            if (read_until(&fresh, &fresh_out, "Applying fast runtime update...")) {
                const uint64_t t0 = plat_now_ns();
                if (read_until(&fresh, &fresh_out, "Cleaning up temporary files...")) window_ns = plat_now_ns() - t0;
            }
            fresh_code = finish(&fresh, &fresh_out, false);
        }
        if (fresh_code != 0) why += " the fresh run failed: " + fresh_out + ";";
        else if (const std::string l = verdict(listener, fresh_run); l != "ok")
            why += " the runtime's check said \"" + l + "\";";
        if (!why.empty()) {
            failed++;
            printf("round %d:%s\n", r, why.c_str());
        }
    }
    printf("kills: %d before any file was replaced, %d with some, %d after all, %d after the run ended\n", before,
           mixed, after, late);
    printf("updater kill soak: %d rounds, %d failed\n", rounds, failed);
    if (own_dir && failed == 0) fs::remove_all(dir);
    return failed ? 1 : 0;
}
