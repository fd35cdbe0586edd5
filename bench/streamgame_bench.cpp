// What a browser receives beside the game's own rendering, in one run: the sample game's normal run
// (lavapipe, Mesa's software device, in a 1280 x 720 window on the X server named by DISPLAY, at
// its cap of 60 presents a second) with the stream server in Local Host mode and the balanced
// preset, and one loopback browser that reads every message. Each row runs the game in a child
// process of its own and counts from its 60th present on: the pictures a second the browser
// receives, the longest wait between two, and the game's presents a second; the stream's cost
// level and whether its video thread ran at the game's priority at the end. Anchor: the same run
// with nobody watching (its presents a second). Run it on two processors (taskset -c 4,5): the
// game's rendering keeps both busy. The row fails when no present (or, watched, no picture) came.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "base/log.h"
#include "bench_smoke.h"
#include "platform/platform.h"
#include "start.h"
#include "stream/stream_enc.h"
#include "stream/stream_host.h"
#include "stream_client.h"

namespace fs = std::filesystem;

KEZ_BENCH_POINT("presents_s,pictures_s");

namespace {

// Presents of the run and those before the count (warm-up: the window, the swapchain, the
// pipelines and the encoder come up with the first ones).
const int FRAMES = bench_smoke() ? 120 : 1260, WARM = 60;

// The child's side, filled on its threads.
struct Run {
    int watched = 0;
    int out_fd = -1;
    int fd = -1;                         // the browser's socket
    std::thread reader;
    std::atomic<int> flips{0};
    std::atomic<uint64_t> counting_from{0};  // the WARM-th present's time; 0 before
    std::atomic<uint64_t> last_flip{0};
    std::atomic<int> pictures{0};        // received since counting_from
    std::atomic<uint64_t> worst_gap{0};
    std::atomic<bool> done{false};
};
Run R;

void browse() {
    int op;
    std::vector<uint8_t> p;
    uint64_t prev = 0;
    while (!R.done && stream_client::read_frame(R.fd, &op, &p)) {
        if (op != 2 || p.empty() || p[0] != 1) continue;
        const uint64_t now = plat_now_ns(), from = R.counting_from.load();
        if (!from || now < from) continue;
        R.pictures++;
        if (prev && now - prev > R.worst_gap) R.worst_gap = now - prev;
        prev = now;
    }
}

}  // namespace

extern "C" void __real__Z9perf_flipv();
extern "C" void __wrap__Z9perf_flipv() {
    const uint64_t now = plat_now_ns();
    if (++R.flips == WARM) R.counting_from = now;
    R.last_flip = now;
    __real__Z9perf_flipv();
}

// Once start-up is done, as the menu does during a run: the server, and the browser when watched.
extern "C" [[noreturn]] void __real__Z7rt_bootv();
extern "C" [[noreturn]] void __wrap__Z7rt_bootv() {
    // The browser reads on the game's processors here, not on a machine of its own: while the
    // game starts up on two busy ones it may not read for seconds, which would drop it.
    static const StreamHostSeams seams{nullptr, nullptr, nullptr, nullptr, nullptr, 60000};
    stream_host_seams(&seams);
    if (stream_host_start_mode(STREAM_MODE_LOCAL) != 1) {
        dprintf(R.out_fd, "fault the server did not start\n");
        _exit(3);
    }
    if (R.watched) {
        R.fd = stream_client::join();
        if (R.fd < 0) {
            dprintf(R.out_fd, "fault no slot\n");
            _exit(3);
        }
        R.reader = std::thread(browse);
    }
    __real__Z7rt_bootv();
}

// The run's end: the figures go to the parent.
extern "C" [[noreturn]] void __real__Z9plat_exiti(int code);
extern "C" [[noreturn]] void __wrap__Z9plat_exiti(int code) {
    const uint64_t from = R.counting_from.load(), to = R.last_flip.load();
    StreamVideoCounts v{};
    stream_video_counts(&v);
    const double secs = from && to > from ? (double)(to - from) / 1e9 : 0;
    dprintf(R.out_fd, "figures %d %d %.6f %d %.3f %d %d %llu %llu\n", code, R.flips.load() - WARM, secs,
            R.pictures.load(), (double)R.worst_gap.load() / 1e6, v.level, v.raised, (unsigned long long)v.encoded,
            (unsigned long long)v.dropped);
    R.done = true;
    _exit(code);
}

namespace {

// The normal run of the sample game in this (child) process.
[[noreturn]] void normal_run(int watched, int out_fd, const fs::path& tmp) {
    R.watched = watched;
    R.out_fd = out_fd;
    char exe[4096];
    const fs::path bin = fs::path(std::string(exe, plat_exe_path(exe, sizeof exe))).parent_path();
    const std::pair<const char*, std::string> env[] = {
        {"VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"},
        {"KEZ_GPU", "vulkan"},
        {"KEZ_WINDOW_SIZE", "1280x720"},
        {"KEZ_SAMPLE_FRAMES", std::to_string(FRAMES)},
        {"KEZ_PIPELINE_CACHE", (tmp / "pipeline-cache.bin").string()},
        {"MESA_SHADER_CACHE_DIR", (tmp / "mesa-cache").string()},
        {"KEZ_INPUT", "none"},
        {"KEZ_UPDATE_CHECK", "0"},
        {"KEZ_STREAM_QUALITY", "balanced"},
        {"KEZ_STREAM_CODEC", "vp8"},
        {"SDL_AUDIODRIVER", "dummy"},
    };
    for (const auto& [k, v] : env) {
        setenv(k, v.c_str(), 1);
        if (!strncmp(k, "KEZ_", 4)) cfg_set(k, v.c_str());
    }
    std::string args[] = {"kez-vantor", "--exefs", (bin / "sample-game" / "exefs").string(), "--romfs",
                          (bin / "sample-game" / "romfs").string(), "--profile", (tmp / "profile").string()};
    char* argv[7];
    for (int i = 0; i < 7; i++) argv[i] = args[i].data();
    // The run's lines stay on standard error: its log file would go to logs/ beside the bench.
    rt_log_stderr_only();
    rt_main(7, argv);
    _exit(5);
}

struct Figures {
    int code = -1, presents = 0, pictures = 0, level = 0, raised = 0;
    double secs = 0, worst_gap_ms = 0;
    unsigned long long encoded = 0, dropped = 0;
    std::string fault;
};

Figures run_once(int watched) {
    Figures f;
    int pfd[2];
    if (pipe(pfd) != 0) {
        f.fault = "no pipe";
        return f;
    }
    const fs::path tmp = fs::temp_directory_path() / ("kez-streamgame-" + std::to_string(getpid()));
    fs::create_directories(tmp);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        normal_run(watched, pfd[1], tmp);
    }
    close(pfd[1]);
    std::string out;
    char b[512];
    for (ssize_t n; (n = read(pfd[0], b, sizeof b)) > 0;) out.append(b, (size_t)n);
    close(pfd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    const size_t at = out.find("figures ");
    if (at == std::string::npos ||
        sscanf(out.c_str() + at, "figures %d %d %lf %d %lf %d %d %llu %llu", &f.code, &f.presents, &f.secs,
               &f.pictures, &f.worst_gap_ms, &f.level, &f.raised, &f.encoded, &f.dropped) != 9)
        f.fault = out.empty() ? "the run ended without figures (status " + std::to_string(st) + ")" : out;
    return f;
}

void BM_StreamBesideTheGame(benchmark::State& state) {
    if (!getenv("DISPLAY")) {
        state.SkipWithError("no X server (DISPLAY)");
        return;
    }
    const int watched = (int)state.range(0);
    Figures f;
    for (auto _ : state) f = run_once(watched);
    if (!f.fault.empty() || f.code != 0) {
        state.SkipWithError(("the run failed: " + f.fault + " exit " + std::to_string(f.code)).c_str());
        return;
    }
    if (f.presents <= 0 || f.secs <= 0 || (watched && f.pictures <= 0)) {
        state.SkipWithError(("no present, or no picture reached the browser: presents " + std::to_string(f.presents) +
                             ", pictures " + std::to_string(f.pictures))
                                .c_str());
        return;
    }
    state.counters["presents_s"] = f.presents / f.secs;
    state.counters["seconds"] = f.secs;
    if (watched) {
        state.counters["pictures_s"] = f.pictures / f.secs;
        state.counters["worst_gap_ms"] = f.worst_gap_ms;
        state.counters["level"] = f.level;
        state.counters["raised"] = f.raised;
        state.counters["encoded"] = (double)f.encoded;
        state.counters["gave_way"] = (double)f.dropped;
    }
    state.counters["cpus"] = plat_cpu_usable();
}
// 0: nobody watching (the anchor); 1: one browser.
BENCHMARK(BM_StreamBesideTheGame)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
