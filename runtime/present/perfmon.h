// Statistics of the frame and the machine figures of the overlay, over the performance counters
// (base/perf.h, which this header brings along).
//
// Statistics: the frame-rate line of every 600 flips and the whole-run line, the per-second rate
// for the window title, and the "KEZ_SCAN_DT" memory scan.
//
// Telemetry: the last frame times and the histograms of the lows, the stage-time averages, and
// the machine (processor, memory, GPU) sampled every 500 ms by the "perfmon" thread while the
// full overlay is on; the overlay reads one PerfStats snapshot a frame.
#pragma once

#include <cstdint>

#include "base/perf.h"

// ---- statistics ----

// Per game present, on the presenting thread: the "sched" trace's report, the "KEZ_SCAN_DT"
// scan, and this thread becomes the one whose stage times count.
void perf_present(uint64_t frame);
// Per flip that showed a picture, on the present thread: the statistics log (a "perf: window"
// line every 600 intervals unless KEZ_PERF_LOG is 0), the overlay's frame, the per-second rate of
// pictures shown for the title ("fps:" lines with KEZ_FPS_LOG).
void perf_flip();
// Per paced flip that showed no picture (the presenter dropped it: `minimised` when the window
// was minimised): no frame of the statistics or of the rate, and the next picture shown starts a
// new interval. A second that showed no picture while the window was minimised says so in its
// "fps:" line (the window's title says so while it is minimised).
void perf_flip_dropped(int minimised);
// The whole-run line, "perf: session (N frames): ...": written at most once per process, when the
// statistics log is on and counted intervals. The C library's exit runs it; the program's own
// exits, which end without exit handlers, run it as an exit hook (rt_exit_saves).
void perf_log_flush();
// ---- telemetry ----

// The overlay's snapshot; every float is -1 while it has no value unless said otherwise.
struct PerfStats {
    float fps;           // last second: frames x 1000 / their summed time; 0 without frames
    float frame_ms_avg;  // last second; 0 without frames
    float frame_ms_max;  // last second; 0 without frames
    float low1_fps;      // 1% low over the last ten seconds
    float low01_fps;     // 0.1% low over the last ten seconds
    float frame_ms[120];  // the last 120 frame times, oldest first, zeros before them
    char cpu_name[64];
    float cpu_total_pct;
    float cpu_game_pct;
    float cpu_temp_c;
    float ram_used_mb;
    float ram_total_mb;
    float ram_game_mb;
    char gpu_name[96];
    float gpu_pct;
    float gpu_temp_c;
    float gpu_power_w;
    float gpu_clock_mhz;
    float vram_used_mb;
    float vram_total_mb;
    float replay_ms;     // per frame over the last half second
    float gpu_ms;        // per frame; -1 when none was measured
    float pipe_wait_ms;  // PERF_PIPE per frame
    float xlate_ms;
    float tex_ms;
    float tex_uploads;   // per frame
};

// One flip while the overlay is on: now, the interval since the previous flip (0 at the first),
// the frame's seven stage times, its replay time and the running texture-upload count.
void perfmon_frame(uint64_t now, uint64_t interval_ns, const uint64_t* wait_ns, uint64_t replay_ns, int64_t tex_uploads);
// The GPU that renders: its name (null: ""), its 8-byte adapter id or null (none on this
// system), its PCI bus or -1, its device-local memory in MB (not above 0: unknown).
void perfmon_set_gpu(const char* name, const uint8_t* luid, int pci_bus, float vram_total_mb);
// The overlay mode: 2 starts the sampling thread, 0 also clears the frame statistics.
void perfmon_mode(int mode);
void perfmon_snapshot(PerfStats* out);
// A vendor library's device is the rendering GPU: both names given and one holds the other.
int perfmon_names_match(const char* a, const char* b);
// An ADL adapter is the rendering GPU: AMD's vendor id, and its bus when the bus is known
// (bus >= 0), else its name.
int perfmon_adl_match(int vendor, int adapter_bus, const char* adapter_name, int bus, const char* name);

// ---- test seams (null fields keep the default) ----
struct PerfSeams {
    uint64_t (*now)();              // the clock of the counters and statistics (perf_clock)
    void (*sampler)(int running);   // a sampling thread was started (1) or ends (0), under the lock
    void (*sampled)(uint64_t pass); // a sampling thread copied its pass-th figures (from 1)
};
void perf_seams(const PerfSeams* s);
