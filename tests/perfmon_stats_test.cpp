// The frame counters, the statistics lines and the overlay's telemetry, on a fake clock (the
// module's clock seam). Each case runs in a child of its own (in_child): the settings are read once
// per process, the whole-run line is written at most once and the exits end the process. The
// title's rate is seen through gfx_window_fps, wrapped at link time; the sampling thread through
// the module's sampler seams. Order of events and the printed figures are asserted, never
// durations; the one wait on the sampler is for its second pass, signalled by its seam.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nvn/gfx.h"
#include "core/host.h"
#include "nvn/nvn_window.h"
#include "present/perfmon.h"
#include "platform/platform.h"
#include "start.h"
#include "vkdev_util.h"

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint64_t START = 100000 * MS;

std::atomic<uint64_t> g_now{START};
uint64_t fake_now() { return g_now.load(); }

void use_fake_clock() {
    PerfSeams s{};
    s.now = fake_now;
    perf_seams(&s);
}

// One flip after the fake clock moved by ms.
void flip_after(double ms) {
    g_now += (uint64_t)(ms * 1e6);
    perf_flip();
}

int count_text(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

struct TitleCall {
    double fps, ms;
};
std::vector<TitleCall> g_title;

}  // namespace

// Exit handlers registered (perfmon's at the first flip with the log on).
int g_exit_handlers;
extern "C" int __real_atexit(void (*fn)());
extern "C" int __wrap_atexit(void (*fn)()) {
    g_exit_handlers++;
    return __real_atexit(fn);
}

extern "C" void __real__Z14gfx_window_fpsdd(double fps, double frame_ms);
extern "C" void __wrap__Z14gfx_window_fpsdd(double fps, double frame_ms) {
    g_title.push_back({fps, frame_ms});
    __real__Z14gfx_window_fpsdd(fps, frame_ms);
}

namespace {

// 600 intervals: 594 of 16 ms, one stall of 300 ms (bin 1023), four of 40 ms and the sixth-slowest
// of 30 ms (bin 120, upper edge 30.25 ms: 33.1 fps); two pipeline waits of 16 ms or more in the
// window, one before it (not counted: the window begins at the first flip) and one just short.
void window_of_600() {
    perf_note_pipe_wait(20 * MS);
    perf_flip();
    for (int i = 1; i <= 600; i++) {
        if (i == 10) perf_note_pipe_wait(16 * MS);
        if (i == 11) perf_note_pipe_wait(16 * MS - 1);
        if (i == 12) perf_note_pipe_wait(50 * MS);
        flip_after(i == 300 ? 300 : i % 100 == 50 && i < 400 ? 40 : i == 77 ? 30 : 16);
    }
}

const char* const WINDOW_LINE =
    "[host] perf: window (600 frames): avg 60.0 fps (16.66 ms), 1% low 33.1 fps, 0.1% low 3.9 fps, worst 300.0 ms, "
    "over20ms 6, pipe_waits>16ms 2";

// With the log on, the 600th interval writes the window line and the C library's exit the
// whole-run line (50 more intervals of 16 ms: the seventh-slowest gives its 1% low); with KEZ_PERF_LOG=0 neither, and no exit handler
// writes anything.
TEST(PerfStatsLog, WindowAndSessionLines) {
    struct Case {
        const char* log;
        bool lines;
    } cases[] = {{nullptr, true}, {"1", true}, {"0", false}};
    for (const Case& c : cases) {
        const ChildRun r = in_child({{"KEZ_PERF_LOG", c.log}}, [&] {
            use_fake_clock();
            const int handlers = g_exit_handlers;
            window_of_600();
            CHILD_CHECK(g_exit_handlers - handlers == (c.lines ? 1 : 0));
            for (int i = 0; i < 50; i++) flip_after(16);
            fflush(stderr);
            exit(0);
        });
        SCOPED_TRACE(c.log ? c.log : "(unset)");
        EXPECT_EQ(r.code, 0) << r.err;
        if (!c.lines) {
            EXPECT_EQ(count_text(r.err, "perf:"), 0) << r.err;
            continue;
        }
        EXPECT_TRUE(has_line(r.err, WINDOW_LINE)) << r.err;
        EXPECT_TRUE(has_line(r.err, "[host] perf: session (651 frames): avg 60.2 fps (16.61 ms), 1% low 61.5 fps, 0.1% low "
                                    "3.9 fps, worst 300.0 ms, over20ms 6, pipe_waits>16ms 2"))
            << r.err;
        EXPECT_EQ(count_text(r.err, "perf: window"), 1) << r.err;
    }
}

// The program's own exits end without exit handlers: rt_exit_saves writes the whole-run line, and
// only once, however the process ends after it. A run under 100 intervals has no lows, and says so. The line
// counts the 50 flips shown (it said 49, the intervals between them, whose figures it gives).
TEST(PerfStatsLog, ExitSavesWriteTheSessionLineOnce) {
    const ChildRun r = in_child({}, [] {
        use_fake_clock();
        perf_flip();
        for (int i = 0; i < 49; i++) flip_after(16);
        rt_exit_saves();
        flip_after(16);
        perf_log_flush();
        fflush(stderr);
        exit(0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    // Mend: it read "1% low -1.0 fps, 0.1% low -1.0 fps".
    EXPECT_TRUE(has_line(r.err, "[host] perf: session (50 frames): avg 62.5 fps (16.00 ms), no 1% or 0.1% low (under "
                                "100 frames), worst 16.0 ms, over20ms 0, pipe_waits>16ms 0"))
        << r.err;
    EXPECT_EQ(count_text(r.err, "perf: session"), 1) << r.err;
}

// The whole-run line from another thread while the present thread flips: written once, from
// consistent figures.
TEST(PerfStatsLog, SessionLineWhileFlipping) {
    const ChildRun r = in_child({}, [] {
        use_fake_clock();
        perf_flip();
        PlatEvent half;
        plat_event_init(&half, 1, 0);
        std::thread present([&] {
            for (int i = 0; i < 300; i++) {
                flip_after(16);
                if (i == 150) plat_event_set(&half);
            }
        });
        plat_event_wait(&half);
        perf_log_flush();
        present.join();
        perf_log_flush();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_text(r.err, "perf: session ("), 1) << r.err;
    EXPECT_TRUE(has_text(r.err, "frames): avg 62.5 fps (16.00 ms)")) << r.err;
}

// The title's rate once a second of whole intervals, "fps:" lines only with KEZ_FPS_LOG: 62.5 fps
// at 16 ms a flip, the second ending at the 63rd interval (1008 ms).
TEST(PerfStatsLog, PerSecondRate) {
    struct Case {
        const char* fps_log;
        int lines;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"1", 2}};
    for (const Case& c : cases) {
        const ChildRun r = in_child({{"KEZ_FPS_LOG", c.fps_log}}, [] {
            use_fake_clock();
            perf_flip();
            for (int i = 0; i < 130; i++) flip_after(16);
            CHILD_CHECK(g_title.size() == 2);
            for (const TitleCall& t : g_title) CHILD_CHECK(t.fps == 62.5 && t.ms == 16.0);
        });
        SCOPED_TRACE(c.fps_log ? c.fps_log : "(unset)");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(count_text(r.err, "fps:"), c.lines) << r.err;
        if (c.lines) {
            EXPECT_TRUE(has_line(r.err, "[host] fps: 62.5 (frame 64)")) << r.err;
            EXPECT_TRUE(has_line(r.err, "[host] fps: 62.5 (frame 127)")) << r.err;
        }
    }
}

// Paced flips that showed no picture (a minimised window's) are no frames: not in the title's rate,
// whose second of them reads 0 and is marked minimised in its "fps:" line, nor in the statistics,
// where the picture after them starts a new interval (the minimised second is no interval); the
// session line counts the 126 pictures shown, the 124 intervals between them give its figures.
TEST(PerfStatsLog, FlipsWithoutAPictureAreNoFrames) {
    const ChildRun r = in_child({{"KEZ_FPS_LOG", "1"}}, [] {
        use_fake_clock();
        perf_flip();
        for (int i = 0; i < 62; i++) flip_after(16);  // 992 ms
        for (int i = 0; i < 64; i++) {                // minimised: the second ends at 1008 ms, the next at 2016
            g_now += 16 * MS;
            perf_flip_dropped(1);
        }
        g_now += 16 * MS;
        perf_flip_dropped(0);  // none queued: no frame, and nothing said of the window
        for (int i = 0; i < 63; i++) flip_after(16);
        CHILD_CHECK(g_title.size() == 3);
        if (g_title.size() != 3) return;
        CHILD_CHECK(std::fabs(g_title[0].fps - 62 / 1.008) < 1e-9 && g_title[1].fps == 0 && g_title[1].ms == 0);
        CHILD_CHECK(std::fabs(g_title[2].fps - 62 / 1.008) < 1e-9);
        rt_exit_saves();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] fps: 61.5 (frame 63)")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] fps: 0.0 (frame 63, minimised)")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] fps: 61.5 (frame 125)")) << r.err;
    EXPECT_EQ(count_text(r.err, "minimised"), 1) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] perf: session (126 frames): avg 62.5 fps (16.00 ms), 1% low 61.5 fps, 0.1% low "
                                "61.5 fps, worst 16.0 ms, over20ms 0, pipe_waits>16ms 0"))
        << r.err;
}

// Stage times count only from the presenting thread and the replay thread, and only with a start
// time (counting on); the event counters count from any thread while counting is on.
TEST(PerfCounters, StageTimesOfTheTwoRecordedThreads) {
    const ChildRun r = in_child({}, [] {
        use_fake_clock();
        CHILD_CHECK(perf_begin() == 0);
        perf_count(PERF_CNT_TEX_UP);
        CHILD_CHECK(perf_count_total(PERF_CNT_TEX_UP) == 0);
        perf_set_overlay(2);
        CHILD_CHECK(perf_begin() == START && perf_gpu_timing() == 1);
        perf_present(1);
        const uint64_t now = g_now.load();
        // The replay thread stays until the other one is done, so that the two never share an id.
        PlatEvent added, done;
        plat_event_init(&added, 1, 0);
        plat_event_init(&done, 1, 0);
        std::thread replay([&] {
            perf_replay_thread();
            perf_end(PERF_PIPE, now - 2 * MS);
            perf_count(PERF_CNT_TEX_UP);
            plat_event_set(&added);
            plat_event_wait(&done);
        });
        plat_event_wait(&added);
        std::thread other([&] {
            perf_end(PERF_PIPE, now - 4 * MS);
            perf_end(PERF_TEX, now - 4 * MS);
            perf_count(PERF_CNT_TEX_UP);
        });
        other.join();
        plat_event_set(&done);
        replay.join();
        perf_end(PERF_PIPE, now - 1 * MS);
        perf_end(PERF_TEX, 0);
        perf_end(PERF_N, now - 1 * MS);
        CHILD_CHECK(perf_stage_ns(PERF_PIPE) == 3 * MS);
        CHILD_CHECK(perf_stage_ns(PERF_TEX) == 0);
        CHILD_CHECK(perf_count_total(PERF_CNT_TEX_UP) == 2);
        perf_set_overlay(0);
        CHILD_CHECK(perf_begin() == 0 && perf_gpu_timing() == 0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

PerfGpu g_gpu;
int g_gpu_calls;
void fake_gpu_stats(PerfGpu* g) {
    g_gpu_calls++;
    *g = g_gpu;
}

// With the "perf" trace, every 600 present intervals give the interval line and, when the GPU
// timing is there and timed something, the GPU line; without the trace, nothing.
TEST(PerfStatsLog, TracedPresentIntervals) {
    struct Case {
        bool trace, stats;
        int have_gpu;
    } cases[] = {{true, true, 1}, {true, true, 0}, {true, false, 0}, {false, true, 1}};
    for (const Case& c : cases) {
        const ChildRun r = in_child({}, [&] {
            use_fake_clock();
            if (c.trace) rt_trace |= RT_TRACE_PERF;
            g_gpu = PerfGpu{};
            g_gpu.have_gpu = c.have_gpu;
            g_gpu.gpu_ns = 600 * 5 * MS;
            g_gpu.gpu_parts = 1200;
            g_gpu.gpu_missed = 3;
            if (c.stats) perf_gpu_stats = fake_gpu_stats;
            for (uint64_t n = 1; n <= 601; n++) {
                g_now += n == 100 ? 18 * MS : n == 200 ? 21 * MS : n == 300 ? 26 * MS : 16 * MS;
                rt_frame_presented(nullptr, n);
            }
            CHILD_CHECK(g_gpu_calls == (c.trace && c.stats ? 1 : 0));
        });
        SCOPED_TRACE(testing::Message() << c.trace << c.stats << c.have_gpu);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(has_line(r.err, "[host] perf: frames 16.03 ms average, worst 26.0 ms, over 17.5 ms 3, over 20 ms 2, "
                                  "over 25 ms 1 (of 600)"),
                  c.trace)
            << r.err;
        EXPECT_EQ(has_line(r.err, "[host] perf: GPU busy 5.00 ms a frame in 2.0 parts (3 parts not timed)"),
                  c.trace && c.stats && c.have_gpu)
            << r.err;
    }
}

// ---- telemetry ----

// Frames straight into the telemetry: fps, mean and maximum over the last second only; lows -1
// below 100 frames in the ten seconds, from the 0.25 ms histograms at 100 and more (a 300 ms frame
// in bin 1023: 3.9 fps); after a second without frames the rates read 0 while the last 120 frame
// times stay, oldest first.
TEST(PerfTelemetry, FrameFigures) {
    const ChildRun r = in_child({}, [] {
        use_fake_clock();
        const uint64_t none[PERF_N] = {};
        uint64_t t = START;
        PerfStats s;
        perfmon_frame(t, 0, none, 0, 0);
        for (int i = 0; i < 98; i++) perfmon_frame(t += 16 * MS, 16 * MS, none, 0, 0);
        perfmon_frame(t += 300 * MS, 300 * MS, none, 0, 0);
        g_now = t;
        perfmon_snapshot(&s);
        CHILD_CHECK(s.low1_fps == -1 && s.low01_fps == -1);
        // The last second: the 300 ms frame and the 44 frames of 16 ms that ended up to 1 s before.
        CHILD_CHECK(s.frame_ms_max == 300.0f);
        CHILD_CHECK(s.frame_ms_avg > 22.31f && s.frame_ms_avg < 22.32f);  // (300 + 44 x 16) / 45
        CHILD_CHECK(s.fps > 44.82f && s.fps < 44.83f);
        CHILD_CHECK(s.frame_ms[0] == 0.0f && s.frame_ms[20] == 0.0f && s.frame_ms[21] == 16.0f &&
                    s.frame_ms[119] == 300.0f);

        for (int i = 0; i < 30; i++) perfmon_frame(t += 10 * MS, 10 * MS, none, 0, 0);
        g_now = t + 500 * MS;  // a new half-second window: the lows are taken again
        perfmon_snapshot(&s);
        // 129 frames: the 0.1% low is the slowest (bin 1023), the 1% low the second-slowest (16 ms,
        // bin 64, upper edge 16.25 ms).
        CHILD_CHECK(s.low01_fps > 3.90f && s.low01_fps < 3.91f);
        CHILD_CHECK(s.low1_fps > 61.53f && s.low1_fps < 61.54f);

        g_now = t + 1001 * MS;
        perfmon_snapshot(&s);
        CHILD_CHECK(s.fps == 0 && s.frame_ms_avg == 0 && s.frame_ms_max == 0);
        CHILD_CHECK(s.frame_ms[0] == 16.0f && s.frame_ms[89] == 300.0f && s.frame_ms[90] == 10.0f &&
                    s.frame_ms[119] == 10.0f);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The flips feed the overlay while its mode is not 0: the half-second means of the replay time,
// the PERF_PIPE, PERF_XLATE and PERF_TEX stage times, the texture uploads and the GPU busy time per
// frame, each frame's stage times cleared after it is counted.
TEST(PerfTelemetry, HalfSecondMeansFromTheFlips) {
    const ChildRun r = in_child({}, [] {
        use_fake_clock();
        rt_trace |= RT_TRACE_PERF;  // counting on without the sampling thread
        perfmon_mode(1);
        perf_present(1);
        PerfStats s;
        perfmon_snapshot(&s);
        CHILD_CHECK(s.replay_ms == -1 && s.gpu_ms == -1 && s.tex_uploads == -1);
        for (int i = 0; i < 10; i++) {
            const uint64_t now = g_now.load();
            perf_end(PERF_PIPE, now - 2 * MS);
            perf_end(PERF_XLATE, now - MS / 2);
            perf_end(PERF_TEX, now - MS);
            perf_replay(now - 3 * MS);
            perf_count(PERF_CNT_TEX_UP);
            perf_count(PERF_CNT_TEX_UP);
            perf_gpu_busy(4 * MS);
            flip_after(16);
        }
        g_now = START + 500 * MS;
        perfmon_snapshot(&s);
        CHILD_CHECK(s.replay_ms == 3.0f && s.pipe_wait_ms == 2.0f && s.xlate_ms == 0.5f && s.tex_ms == 1.0f);
        CHILD_CHECK(s.tex_uploads == 2.0f && s.gpu_ms == 4.0f);
        CHILD_CHECK(s.fps == 62.5f && s.frame_ms[119] == 16.0f && s.frame_ms[111] == 16.0f && s.frame_ms[110] == 0.0f);
        perfmon_mode(0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

std::atomic<int> g_running{0}, g_most{0}, g_started{0};
std::atomic<uint64_t> g_pass{0};
PlatEvent g_sampler_ev;

void on_sampler(int running) {
    const int now = running ? ++g_running : --g_running;
    if (running) g_started++;
    for (int m = g_most.load(); now > m && !g_most.compare_exchange_weak(m, now);) {
    }
    plat_event_set(&g_sampler_ev);
}

void on_sampled(uint64_t pass) {
    g_pass = pass;
    plat_event_set(&g_sampler_ev);
}

// Waits for the sampler seams until pred holds; bounded only against a hang.
template <class F>
bool await(F pred) {
    const uint64_t t0 = plat_now_ns();
    while (!pred()) {
        if (plat_now_ns() - t0 > 60000000000ull) return false;
        plat_event_wait_ns(&g_sampler_ev, 100000000);
    }
    return true;
}

void use_sampler_seams() {
    plat_event_init(&g_sampler_ev, 0, 0);
    PerfSeams s{};
    s.now = fake_now;
    s.sampler = on_sampler;
    s.sampled = on_sampled;
    perf_seams(&s);
}

// Mode 2 starts the "perfmon" thread: after its second pass the processor figures (primed by the
// first) and the memory figures are there, the GPU ones stay -1 where the system has none (no NVML,
// no ADL, no DRM counters here); the names are copied in. Mode 0 ends it and clears the frames.
TEST(PerfTelemetry, SamplerFillsTheMachineFigures) {
    const ChildRun r = in_child({}, [] {
        use_sampler_seams();
        float gpu_load = 0, vram = 0;
        PlatLoad* pl = plat_load_open(nullptr);
        plat_gpu_load(pl, &gpu_load, &vram);
        plat_load_close(pl);
        const bool no_nvml = plat_vendor_lib_open(PLAT_VENDOR_NVML) == nullptr;

        const uint64_t none[PERF_N] = {};
        perfmon_frame(START, 16 * MS, none, 0, 0);
        perfmon_set_gpu("Test GPU", nullptr, -1, 0);
        perfmon_mode(2);
        CHILD_CHECK(perf_gpu_timing() == 1);
        CHILD_CHECK(await([] { return g_pass.load() >= 2; }));
        PerfStats s;
        perfmon_snapshot(&s);
        CHILD_CHECK(s.cpu_total_pct >= 0 && s.cpu_total_pct <= 100 && s.cpu_game_pct >= 0);
        CHILD_CHECK(s.ram_used_mb > 0 && s.ram_total_mb >= s.ram_used_mb && s.ram_game_mb > 0);
        CHILD_CHECK(strcmp(s.gpu_name, "Test GPU") == 0 && s.cpu_name[0] != 0);
        CHILD_CHECK(s.vram_total_mb == -1);
        if (gpu_load < 0) CHILD_CHECK(s.gpu_pct == -1);
        if (vram < 0 && no_nvml) CHILD_CHECK(s.vram_used_mb == -1);
        if (no_nvml) CHILD_CHECK(s.gpu_temp_c == -1 && s.gpu_power_w == -1 && s.gpu_clock_mhz == -1);
        CHILD_CHECK(s.frame_ms[119] == 16.0f);

        perfmon_mode(0);
        CHILD_CHECK(await([] { return g_running.load() == 0; }));
        CHILD_CHECK(perf_gpu_timing() == 0);
        perfmon_snapshot(&s);
        CHILD_CHECK(s.frame_ms[119] == 0.0f && s.low1_fps == -1);
        CHILD_CHECK(g_started.load() == 1);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(has_text(r.err, "cannot start the sampling thread")) << r.err;
    // Without either vendor's library one line says where the GPU figures come from, once.
    const std::string none = "perfmon: no NVML or ADL library loads: the GPU figures come from the system's counters\n";
    const size_t at = r.err.find(none);
    if (!plat_vendor_lib_open(PLAT_VENDOR_NVML) && !plat_vendor_lib_open(PLAT_VENDOR_ADL)) {
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(none, at + 1), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(at, std::string::npos) << r.err;
    }
}

// 1000 mode changes from two threads, while a third adds frames and takes snapshots: never more
// than one sampling thread, and none once mode 0 has been set last.
TEST(PerfTelemetry, ModeFlipsLeaveOneSampler) {
    const ChildRun r = in_child({}, [] {
        use_sampler_seams();
        std::atomic<bool> stop{false};
        std::thread present([&] {
            const uint64_t none[PERF_N] = {};
            PerfStats s;
            for (uint64_t t = START; !stop.load(); t += 16 * MS) {
                perfmon_frame(t, 16 * MS, none, 0, 0);
                perfmon_snapshot(&s);
            }
        });
        auto flipper = [] {
            for (int i = 0; i < 250; i++) {
                perfmon_mode(2);
                perfmon_mode(i % 2);
            }
        };
        std::thread a(flipper), b(flipper);
        a.join();
        b.join();
        perfmon_mode(0);
        stop = true;
        present.join();
        CHILD_CHECK(await([] { return g_running.load() == 0; }));
        CHILD_CHECK(g_most.load() == 1 && g_started.load() >= 1);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The rendering GPU among a vendor library's devices: both names given and one holding the other;
// ADL's adapters by AMD's vendor id and the bus when it is known, else by name.
TEST(PerfTelemetry, DeviceMatching) {
    struct Names {
        const char* a;
        const char* b;
        int match;
    } names[] = {
        {"NVIDIA GeForce RTX 4070", "NVIDIA GeForce RTX 4070", 1},
        {"NVIDIA GeForce RTX 4070", "GeForce RTX 4070", 1},
        {"RTX 4070", "NVIDIA GeForce RTX 4070 Laptop GPU", 1},
        {"NVIDIA GeForce RTX 4070", "NVIDIA GeForce RTX 4080", 0},
        {"", "NVIDIA", 0},
        {"NVIDIA", "", 0},
        {nullptr, "NVIDIA", 0},
    };
    for (const Names& n : names) EXPECT_EQ(perfmon_names_match(n.a, n.b), n.match) << n.a << " / " << n.b;
    struct Adl {
        int vendor, adapter_bus;
        const char* adapter_name;
        int bus;
        const char* name;
        int match;
    } adl[] = {
        {1002, 3, "AMD Radeon RX 7800 XT", 3, "something else", 1},
        {1002, 4, "AMD Radeon RX 7800 XT", 3, "AMD Radeon RX 7800 XT", 0},
        {1002, 4, "AMD Radeon RX 7800 XT", -1, "Radeon RX 7800 XT", 1},
        {1002, 4, "AMD Radeon RX 7800 XT", -1, "AMD Radeon RX 6600", 0},
        {4318, 3, "AMD Radeon RX 7800 XT", 3, "AMD Radeon RX 7800 XT", 0},
    };
    for (const Adl& a : adl)
        EXPECT_EQ(perfmon_adl_match(a.vendor, a.adapter_bus, a.adapter_name, a.bus, a.name), a.match)
            << a.adapter_name << " bus " << a.adapter_bus << " / " << a.name << " bus " << a.bus;
}

}  // namespace
