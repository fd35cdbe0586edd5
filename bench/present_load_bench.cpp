// The game's presents beside processor hogs: the sample game (kez-vantor and its game library
// beside the bench, on lavapipe, in a window on the X server named by DISPLAY) pinned to two
// processors of the bench's own set, with 0, 1 or 2 busy threads pinned to each of them (the
// hogs, at the game's own priority), for 600 frames. Each row reports, from the flips the run
// traces (KEZ_TRACE=present): the worst interval between two presents (worst_ms), the worst from
// the fourth picture on (worst_after_start_ms: the first ones bring up the window, the swapchain
// and the driver's shaders), the median and the 99th percentile, the presents counted (the point:
// a row that counted none fails) and the load average before the run. The anchor is the row
// without hogs, from the same run; a run without hogs warms up first (pipeline files, profile, the
// system's caches). A smoke run shows 20 frames a row, without the warm-up.
// Run: DISPLAY=:N build-bench/bin/present_load_bench (its set of processors: taskset -c N,M).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.h"

KEZ_BENCH_POINT("presents");

namespace fs = std::filesystem;

extern char** environ;

namespace {

const int FRAMES = bench_smoke() ? 20 : 600;

void fail(const char* what) {
    fprintf(stderr, "present_load_bench: %s\n", what);
    exit(1);
}

fs::path exe_dir() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail("cannot find its own folder");
    return p.parent_path();
}

// The first two processors of the bench's set (one when it has one).
std::vector<int> cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) fail("cannot read its processors");
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE && out.size() < 2; c++)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

double load_average() {
    double l = -1;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &l) != 1) l = -1;
        fclose(f);
    }
    return l;
}

struct Run {
    std::vector<double> intervals;  // ms between two presents, in order
    int rc = -1;
};

// One run of the game beside per_core hogs on each of the processors.
Run run_game(int frames, int per_core) {
    const std::vector<int> cpu = cores();
    const fs::path dir = exe_dir();
    const fs::path game = dir / "kez-vantor";
    if (!fs::exists(game)) fail("no kez-vantor beside the bench");
    const fs::path tmp = fs::temp_directory_path() / ("kez-present-load-" + std::to_string(getpid()));
    fs::create_directories(tmp / "profile");
    const std::string err = (tmp / "stderr.txt").string();

    std::atomic<bool> stop{false};
    std::vector<std::thread> hogs;
    for (int c : cpu)
        for (int i = 0; i < per_core; i++)
            hogs.emplace_back([&stop, c] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(c, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                volatile uint64_t n = 0;
                while (!stop.load(std::memory_order_relaxed)) n = n + 1;
            });

    std::vector<std::string> env;
    // The program's settings are the bench's, but for where its pipeline files go (the smoke run's
    // folder of its own, scripts/bench_smoke.py).
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "KEZ_", 4) != 0 || strncmp(*e, "KEZ_PIPELINE_CACHE=", 19) == 0) env.push_back(*e);
    env.push_back("KEZ_GPU=vulkan");
    env.push_back("KEZ_SAMPLE_FRAMES=" + std::to_string(frames));
    env.push_back("KEZ_TRACE=present");
    env.push_back("KEZ_UPDATE_CHECK=0");
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string profile = (tmp / "profile").string();
    const char* argv[] = {game.c_str(), "--profile", profile.c_str(), nullptr};

    // The child takes the spawning thread's processors: the two, for the time of the spawn.
    cpu_set_t mine, two;
    pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
    CPU_ZERO(&two);
    for (int c : cpu) CPU_SET(c, &two);
    pthread_setaffinity_np(pthread_self(), sizeof two, &two);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Run r;
    const int spawned = posix_spawn(&pid, game.c_str(), &fa, nullptr, (char* const*)argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    pthread_setaffinity_np(pthread_self(), sizeof mine, &mine);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid) r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    stop = true;
    for (std::thread& t : hogs) t.join();

    // "[host] present: frame N interval X ms, ..." from the second picture on.
    std::ifstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("present: frame ");
        if (at == std::string::npos) continue;
        unsigned long long frame = 0;
        double ms = 0;
        if (sscanf(line.c_str() + at, "present: frame %llu interval %lf ms", &frame, &ms) == 2 && frame >= 2)
            r.intervals.push_back(ms);
    }
    if (r.rc != 0) {
        fprintf(stderr, "present_load_bench: the game ended with %d; its last lines:\n", r.rc);
        std::ifstream again(err);
        std::vector<std::string> last;
        while (std::getline(again, line)) {
            last.push_back(line);
            if (last.size() > 20) last.erase(last.begin());
        }
        for (const std::string& l : last) fprintf(stderr, "  %s\n", l.c_str());
    }
    fs::remove_all(tmp);
    return r;
}

double rank(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (double)(v.size() - 1))];
}

void BM_PresentsBesideHogs(benchmark::State& st) {
    if (!getenv("DISPLAY") || !getenv("DISPLAY")[0]) fail("needs an X server: DISPLAY=:N");
    static const bool warm = [] {
        if (!bench_smoke()) run_game(60, 0);
        return true;
    }();
    (void)warm;
    const int per_core = (int)st.range(0);
    fprintf(stderr, "present_load_bench: %d hog(s) on each of processors", per_core);
    for (int c : cores()) fprintf(stderr, " %d", c);
    fprintf(stderr, ", %d frames\n", FRAMES);
    Run r;
    double load = 0;
    for (auto _ : st) {
        load = load_average();
        r = run_game(FRAMES, per_core);
    }
    if (r.rc != 0 || r.intervals.empty()) {
        st.SkipWithError("no present was counted");
        return;
    }
    std::vector<double> after(r.intervals.begin() + std::min<size_t>(2, r.intervals.size()), r.intervals.end());
    st.counters["presents"] = (double)r.intervals.size() + 1;
    st.counters["worst_ms"] = *std::max_element(r.intervals.begin(), r.intervals.end());
    st.counters["worst_after_start_ms"] = after.empty() ? 0 : *std::max_element(after.begin(), after.end());
    st.counters["median_ms"] = rank(r.intervals, 0.5);
    st.counters["p99_ms"] = rank(r.intervals, 0.99);
    st.counters["load"] = load;
}

BENCHMARK(BM_PresentsBesideHogs)->ArgName("hogs_per_core")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
