// Statistics logs and machine telemetry over the performance counters (base/perf).
//
// What is shared and how:
// - The statistics log (L) belongs to the present thread. Its lock is there for the exits, which
//   write the whole-run line from whichever thread ends the process.
// - The per-second rate (F) belongs to the present thread, the present-interval figures (P) and
//   the memory scan (S) to the game thread that presents.
// - The telemetry (T) has one lock: the present thread adds frames, the overlay takes snapshots
//   and sets the mode, the "perfmon" thread copies its figures in. The sampler asks the system and
//   the vendor libraries with no lock held. L.lock is never held while T.lock is taken.
#include "present/perfmon.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "present/gfx_window.h"
#include "core/host.h"
#include "base/atomics.h"
#include "core/kernel.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

// The clock is the counters' (perf_clock).
struct Seams {
    void (*sampler)(int running);
    void (*sampled)(uint64_t pass);
};
Seams SEAM = {nullptr, nullptr};

uint64_t now_ns() { return perf_now(); }

// The 1% and 0.1% lows of n intervals counted in 1024 bins of 0.25 ms (the last from 255.75 ms
// up): walking from the slowest bin, the first whose running sum reaches ceil(n / 100) or
// ceil(n / 1000) gives 1000 / (its upper edge in ms); -1 for a low never reached.
template <class Count>
void lows(uint64_t n, Count count, double* low1, double* low01) {
    *low1 = *low01 = -1;
    const uint64_t need1 = (n + 99) / 100, need01 = (n + 999) / 1000;
    uint64_t sum = 0;
    for (int b = 1023; b >= 0; b--) {
        sum += count(b);
        if (*low01 < 0 && sum >= need01) *low01 = 1000.0 / ((b + 1) * 0.25);
        if (sum >= need1) {
            *low1 = 1000.0 / ((b + 1) * 0.25);
            return;
        }
    }
}

int bin_of(uint64_t interval_ns) { return interval_ns < 256000000 ? (int)(interval_ns / 250000) : 1023; }

// ---- statistics log ----

struct Window {
    uint64_t n, sum, worst, over20;
    int64_t pwait0;  // long pipeline waits when it began
    uint32_t bins[1024];
};

struct StatsLog {
    PlatMutex lock;
    int inited, on;
    int written;    // the whole-run line is out
    uint64_t shown;  // pictures shown: a minimised break starts new intervals, not new pictures
    Window win, tot;
};
StatsLog L;

void count_interval(Window& w, uint64_t d) {
    w.bins[bin_of(d)]++;
    w.n++;
    w.sum += d;
    if (d > w.worst) w.worst = d;
    if (d > 20000000) w.over20++;
}

// frames: the pictures the figures cover (the run's first flip starts the first interval).
// Lows come from 100 intervals or more; a run with fewer says so in their place.
void log_window(const char* what, const Window& w, uint64_t frames, bool with_lows) {
    const double avg_ms = (double)w.sum / (double)w.n / 1e6;
    double low1 = -1, low01 = -1;
    if (with_lows) lows(w.n, [&](int b) { return (uint64_t)w.bins[b]; }, &low1, &low01);
    char low[96];
    if (low1 >= 0 && low01 >= 0)
        snprintf(low, sizeof low, "1%% low %.1f fps, 0.1%% low %.1f fps", low1, low01);
    else
        snprintf(low, sizeof low, "no 1%% or 0.1%% low (under 100 frames)");
    rt_log("perf: %s (%llu frames): avg %.1f fps (%.2f ms), %s, worst %.1f ms, over20ms %llu, pipe_waits>16ms %llu",
           what, (unsigned long long)frames, avg_ms > 0 ? 1000.0 / avg_ms : 0.0, avg_ms, low, (double)w.worst / 1e6,
           (unsigned long long)w.over20, (unsigned long long)(perf_pipe_waits() - w.pwait0));
}

void flush_at_exit() { perf_log_flush(); }

// ---- per-second rate, for the title ----

// Only pictures shown are frames: a paced flip that showed none (a minimised window drops its
// pictures) is no frame and ends the chain of intervals.
struct PerSecond {
    uint64_t since;   // start of the second
    uint64_t frames;  // pictures shown in it (after the first flip)
    uint64_t shown;   // all pictures shown
    uint64_t last;    // the previous picture shown
    int started;      // the first flip started the first second
    int chained;      // the previous flip showed `last`: the next picture closes an interval
    int minimised;    // a flip of this second showed nothing for a minimised window: a second
                      // without pictures is then said to be the minimised window's
    int log;          // KEZ_FPS_LOG, -1 until read
};
PerSecond F = {0, 0, 0, 0, 0, 0, 0, -1};

// ---- KEZ_SCAN_DT: floats of a frame time in the process's memory ----

constexpr size_t SCAN_BUF = 64 << 10;
constexpr uint64_t SCAN_LIST_MAX = 200000;
constexpr uint32_t F_LO = 0x3c75c28f, F_HI = 0x3d23d70a;  // 0.015 and 0.04
constexpr uint32_t F_60 = 0x3c888889, F_30 = 0x3d088889;  // 1/60 and 1/30

struct ScanDt {
    int read;
    int64_t at;  // the frame asked for, -1 when off
};
ScanDt S;

struct Scan {
    FILE* out;
    uint8_t* buf;  // the copy buffer, itself left out of the scan
    uint64_t found, listed, of60, of30;
};

void scan_words(Scan* s, uint64_t at, size_t n) {
    const uint8_t* p = s->buf;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t v;
        memcpy(&v, p + i, 4);
        if (v < F_LO || v > F_HI) continue;
        s->found++;
        s->of60 += v == F_60;
        s->of30 += v == F_30;
        if (s->listed < SCAN_LIST_MAX) {
            fprintf(s->out, "%p %08x\n", (void*)(uintptr_t)(at + i), v);
            s->listed++;
        }
    }
}

void scan_region(uint64_t lo, uint64_t hi, void* ctx) {
    Scan* s = (Scan*)ctx;
    const uint64_t own_lo = (uint64_t)(uintptr_t)s->buf, own_hi = own_lo + SCAN_BUF;
    uint64_t a = (lo + 3) & ~3ull;
    while (a + 4 <= hi) {
        if (a >= own_lo && a < own_hi) {
            a = own_hi;
            continue;
        }
        uint64_t n = hi - a < SCAN_BUF ? (hi - a) & ~3ull : SCAN_BUF;
        if (a < own_lo && a + n > own_lo) n = own_lo - a;
        const size_t got = plat_mem_peek(s->buf, (const void*)(uintptr_t)a, (size_t)n);
        scan_words(s, a, got);
        // A page that went away meanwhile (or cannot be read) is skipped.
        a = got < n ? ((a + got) & ~4095ull) + 4096 : a + n;
    }
}

void scan_dt(uint64_t frame) {
    if (!S.read) {
        S.read = 1;
        S.at = -1;
        S.at = cfg_num("KEZ_SCAN_DT", -1, 0, 1ll << 48, "no memory scan is made");
    }
    if (S.at < 0 || (frame != (uint64_t)S.at && frame != (uint64_t)S.at + 300)) return;
    char name[40];
    snprintf(name, sizeof name, "dt-%llu.txt", (unsigned long long)frame);
    Scan s{};
    s.buf = (uint8_t*)malloc(SCAN_BUF);
    if (!s.buf) return;
    const char* found = nullptr;
    s.out = plat_file_create(name, PLAT_FILE_EMPTY, &found);
    char why[160];
    if (!s.out) {
        free(s.buf);
        plat_file_why(found, why, sizeof why);
        rt_log("scan_dt: frame %llu: %s not written: %s", (unsigned long long)frame, name, why);
        return;
    }
    plat_mem_private_rw(0x10000, scan_region, &s);
    const int written = plat_file_finish(s.out);
    free(s.buf);
    if (!written) {
        plat_file_why(nullptr, why, sizeof why);
        rt_log("scan_dt: frame %llu: %s could not be written: %s", (unsigned long long)frame, name, why);
        return;
    }
    rt_log("scan_dt: frame %llu: %llu floats in 0.015..0.04, %llu of 1/60, %llu of 1/30 (%s)",
           (unsigned long long)frame, (unsigned long long)s.found, (unsigned long long)s.of60,
           (unsigned long long)s.of30, name);
}

}  // namespace

// ---- statistics ----

void perf_present(uint64_t frame) {
    if (rt_load_relaxed(&rt_trace) & RT_TRACE_SCHED) kern_sched_report(frame);
    scan_dt(frame);
    perf_render_thread();
}

namespace {

// The title's rate once a second: pictures shown over the time since the second began (the first
// flip, shown or not, starts the first second).
void per_second(uint64_t now, bool shown) {
    if (!F.started) {
        F.started = 1;
        F.since = now;
        return;
    }
    if (shown) F.frames++;
    if (now - F.since < 1000000000) return;
    const double fps = (double)F.frames * 1e9 / (double)(now - F.since);
    gfx_window_fps(fps, fps > 0 ? 1000.0 / fps : 0.0);
    if (F.log < 0) F.log = rt_knob("FPS_LOG", "0");
    if (F.log)
        rt_log("fps: %.1f (frame %llu%s)", fps, (unsigned long long)F.shown,
               F.minimised && !F.frames ? ", minimised" : "");
    F.since = now;
    F.frames = 0;
    F.minimised = 0;
}

}  // namespace

void perf_flip() {
    const uint64_t now = now_ns();
    const bool had = F.chained;
    const uint64_t d = had ? now - F.last : 0;

    plat_mutex_lock(&L.lock);
    if (!L.inited) {
        L.inited = 1;
        L.on = cfg_on("KEZ_PERF_LOG");
        if (L.on) {
            L.win.pwait0 = L.tot.pwait0 = perf_pipe_waits();
            atexit(flush_at_exit);
        }
    }
    if (L.on) L.shown++;
    if (L.on && had) {
        count_interval(L.win, d);
        count_interval(L.tot, d);
        if (L.win.n == 600) {
            log_window("window", L.win, L.win.n, true);
            const int64_t waits = perf_pipe_waits();
            L.win = Window{};
            L.win.pwait0 = waits;
        }
    }
    plat_mutex_unlock(&L.lock);

    uint64_t stages[PERF_N], replay_ns;
    int64_t tex_uploads;
    if (perf_take_frame(stages, &replay_ns, &tex_uploads)) perfmon_frame(now, d, stages, replay_ns, tex_uploads);
    perf_frame_done();

    F.last = now;
    F.chained = 1;
    F.shown++;
    per_second(now, true);
}

void perf_flip_dropped(int minimised) {
    F.chained = 0;
    if (minimised) F.minimised = 1;
    per_second(now_ns(), false);
}

void perf_log_flush() {
    plat_mutex_lock(&L.lock);
    if (L.on && !L.written && L.tot.n) {
        log_window("session", L.tot, L.shown, L.tot.n >= 100);
        L.written = 1;
        L.tot.n = 0;
    }
    plat_mutex_unlock(&L.lock);
}
RT_EXIT_HOOK(40, "statistics", perf_log_flush);

// ---- telemetry ----

namespace {

// NVML, as far as it is used here (return 0 is success).
struct NvmlUtil {
    unsigned gpu, memory;
};
struct NvmlMem {
    unsigned long long total, free, used;
};
struct Nvml {
    int tried, ok;
    int present;  // the library loaded
    void* dev;
    int (*util)(void*, NvmlUtil*);
    int (*temp)(void*, int, unsigned*);  // sensor 0: the GPU
    int (*mem)(void*, NvmlMem*);
    int (*power)(void*, unsigned*);      // milliwatts
    int (*clock)(void*, int, unsigned*); // clock 0: graphics
};
Nvml NV;

// ADL, as far as it is used here (return 0 is success).
struct AdlAdapterInfo {
    int iSize, iAdapterIndex;
    char strUDID[256];
    int iBusNumber, iDeviceNumber, iFunctionNumber, iVendorID;
    char strAdapterName[256], strDisplayName[256];
    int iPresent, iExist;
    char strDriverPath[256], strDriverPathExt[256], strPNPString[256];
    int iOSDisplayIndex;
};
static_assert(sizeof(AdlAdapterInfo) == 1572);
struct AdlPmLog {
    int size;
    struct {
        int supported, value;
    } sensors[256];
};
static_assert(sizeof(AdlPmLog) == 2052);
enum : int {
    ADL_PMLOG_CLK_GFXCLK = 1,
    ADL_PMLOG_TEMPERATURE_EDGE = 8,
    ADL_PMLOG_INFO_ACTIVITY_GFX = 19,
    ADL_PMLOG_ASIC_POWER = 23,
    ADL_PMLOG_TEMPERATURE_HOTSPOT = 27,
    ADL_PMLOG_BOARD_POWER = 73,
};
struct Adl {
    int tried, ok, index;
    void* ctx;
    int (*query)(void*, int, AdlPmLog*);
    AdlPmLog log;
};
Adl AD;

// The memory callback handed to ADL.
void* adl_alloc(int n) { return malloc(n > 0 ? (size_t)n : 1); }

struct Identity {
    char name[96];
    uint8_t luid[8];
    int luid_ok;
    int bus;
    float vram_total_mb;
};

struct Telemetry {
    PlatMutex lock;
    PlatCond cv;
    int inited;
    PerfStats stats;
    float ring[120];
    uint64_t ring_at[120];
    int ring_pos, ring_n;
    uint16_t low[10][1024];
    int low_cur;
    uint64_t low_t0;
    struct {
        uint64_t t0, frames, gpu0;
        double replay, pipe, xlate, tex;
        int64_t up0, up;
    } win;
    Identity gpu;
    int want, alive;
};
Telemetry T;

void machine_unknown(PerfStats* s) {
    s->cpu_total_pct = s->cpu_game_pct = s->cpu_temp_c = -1;
    s->ram_used_mb = s->ram_total_mb = s->ram_game_mb = -1;
    s->gpu_pct = s->gpu_temp_c = s->gpu_power_w = s->gpu_clock_mhz = -1;
    s->vram_used_mb = s->vram_total_mb = -1;
}

// Under T.lock.
void setup() {
    if (T.inited) return;
    T.inited = 1;
    PerfStats& s = T.stats;
    s.low1_fps = s.low01_fps = -1;
    machine_unknown(&s);
    s.replay_ms = s.gpu_ms = s.pipe_wait_ms = s.xlate_ms = s.tex_ms = s.tex_uploads = -1;
    T.gpu.bus = -1;
    T.gpu.vram_total_mb = -1;
}

void cpu_brand(char out[64]) {
    out[0] = 0;
    unsigned a, b, c, d;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return;
    char brand[49] = {};
    for (unsigned i = 0; i < 3; i++) {
        __get_cpuid(0x80000002u + i, &a, &b, &c, &d);
        const unsigned r[4] = {a, b, c, d};
        memcpy(brand + i * 16, r, 16);
    }
    const char* p = brand;
    while (*p == ' ') p++;
    snprintf(out, 64, "%s", p);
    for (size_t n = strlen(out); n && out[n - 1] == ' '; n--) out[n - 1] = 0;
}

template <class Fn>
Fn sym(void* lib, const char* name) {
    return (Fn)plat_lib_sym(lib, name);
}

// Once per process, on the sampling thread (one at a time).
void nvml_probe(const char* gpu_name) {
    if (NV.tried) return;
    NV.tried = 1;
    void* lib = plat_vendor_lib_open(PLAT_VENDOR_NVML);
    if (!lib) return;
    NV.present = 1;
    auto init = sym<int (*)()>(lib, "nvmlInit_v2");
    auto count = sym<int (*)(unsigned*)>(lib, "nvmlDeviceGetCount_v2");
    auto by_index = sym<int (*)(unsigned, void**)>(lib, "nvmlDeviceGetHandleByIndex_v2");
    auto name = sym<int (*)(void*, char*, unsigned)>(lib, "nvmlDeviceGetName");
    NV.util = sym<int (*)(void*, NvmlUtil*)>(lib, "nvmlDeviceGetUtilizationRates");
    NV.temp = sym<int (*)(void*, int, unsigned*)>(lib, "nvmlDeviceGetTemperature");
    NV.mem = sym<int (*)(void*, NvmlMem*)>(lib, "nvmlDeviceGetMemoryInfo");
    NV.power = sym<int (*)(void*, unsigned*)>(lib, "nvmlDeviceGetPowerUsage");
    NV.clock = sym<int (*)(void*, int, unsigned*)>(lib, "nvmlDeviceGetClockInfo");
    unsigned n = 0;
    if (!init || !count || !by_index || init() != 0 || count(&n) != 0 || n == 0) return;
    for (unsigned i = 0; i < n && !NV.ok && name; i++) {
        void* dev = nullptr;
        char dn[96] = {};
        if (by_index(i, &dev) != 0 || name(dev, dn, sizeof dn) != 0) continue;
        dn[sizeof dn - 1] = 0;
        if (perfmon_names_match(dn, gpu_name)) {
            NV.dev = dev;
            NV.ok = 1;
        }
    }
    rt_log("perfmon: NVML %s", NV.ok ? "found the rendering GPU" : "has no device matching the rendering GPU");
}

void adl_probe(const char* gpu_name, int bus) {
    if (AD.tried) return;
    AD.tried = 1;
    void* lib = plat_vendor_lib_open(PLAT_VENDOR_ADL);
    if (!lib) {
        // Neither vendor's library: said once, as the GPU figures then have one source only.
        if (!NV.present) rt_log("perfmon: no NVML or ADL library loads: the GPU figures come from the system's counters");
        return;
    }
    auto create = sym<int (*)(void* (*)(int), int, void**)>(lib, "ADL2_Main_Control_Create");
    auto number = sym<int (*)(void*, int*)>(lib, "ADL2_Adapter_NumberOfAdapters_Get");
    auto info = sym<int (*)(void*, AdlAdapterInfo*, int)>(lib, "ADL2_Adapter_AdapterInfo_Get");
    AD.query = sym<int (*)(void*, int, AdlPmLog*)>(lib, "ADL2_New_QueryPMLogData_Get");
    if (!create || !number || !info || !AD.query || create(adl_alloc, 1, &AD.ctx) != 0) return;
    int n = 0;
    if (number(AD.ctx, &n) == 0 && n >= 1 && n <= 256) {
        AdlAdapterInfo* all = (AdlAdapterInfo*)calloc((size_t)n, sizeof *all);
        if (all) {
            for (int i = 0; i < n; i++) all[i].iSize = (int)sizeof *all;
            if (info(AD.ctx, all, n * (int)sizeof *all) == 0) {
                for (int i = 0; i < n && !AD.ok; i++) {
                    all[i].strAdapterName[255] = 0;
                    if (!perfmon_adl_match(all[i].iVendorID, all[i].iBusNumber, all[i].strAdapterName, bus, gpu_name))
                        continue;
                    memset(&AD.log, 0, sizeof AD.log);
                    AD.log.size = (int)sizeof AD.log;
                    if (AD.query(AD.ctx, all[i].iAdapterIndex, &AD.log) == 0) {
                        AD.index = all[i].iAdapterIndex;
                        AD.ok = 1;
                    }
                }
            }
            free(all);
        }
    }
    rt_log("perfmon: ADL %s", AD.ok ? "found the rendering GPU" : "has no PM log for the rendering GPU");
}

// One pass over the machine, no lock held; every figure that cannot be had stays -1.
void sample(PlatLoad* pl, const Identity& id, PerfStats* m) {
    machine_unknown(m);
    plat_cpu_load(pl, &m->cpu_total_pct, &m->cpu_game_pct, &m->cpu_temp_c);
    plat_mem_info(&m->ram_used_mb, &m->ram_total_mb, &m->ram_game_mb);
    plat_gpu_load(pl, &m->gpu_pct, &m->vram_used_mb);
    m->vram_total_mb = id.vram_total_mb;
    if (NV.ok) {
        NvmlUtil u;
        NvmlMem mem;
        unsigned v;
        if (m->gpu_pct < 0 && NV.util && NV.util(NV.dev, &u) == 0) m->gpu_pct = (float)u.gpu;
        if (NV.mem && NV.mem(NV.dev, &mem) == 0) {
            if (m->vram_used_mb < 0) m->vram_used_mb = (float)(mem.used >> 20);
            m->vram_total_mb = (float)(mem.total >> 20);
        }
        if (NV.temp && NV.temp(NV.dev, 0, &v) == 0) m->gpu_temp_c = (float)v;
        if (NV.power && NV.power(NV.dev, &v) == 0) m->gpu_power_w = (float)v / 1000.0f;
        if (NV.clock && NV.clock(NV.dev, 0, &v) == 0) m->gpu_clock_mhz = (float)v;
    }
    if (AD.ok) {
        memset(&AD.log, 0, sizeof AD.log);
        AD.log.size = (int)sizeof AD.log;
        if (AD.query(AD.ctx, AD.index, &AD.log) == 0) {
            auto has = [](int s) { return AD.log.sensors[s].supported != 0; };
            auto val = [](int s) { return (float)AD.log.sensors[s].value; };
            if (m->gpu_pct < 0 && has(ADL_PMLOG_INFO_ACTIVITY_GFX)) m->gpu_pct = val(ADL_PMLOG_INFO_ACTIVITY_GFX);
            if (has(ADL_PMLOG_TEMPERATURE_EDGE)) m->gpu_temp_c = val(ADL_PMLOG_TEMPERATURE_EDGE);
            else if (has(ADL_PMLOG_TEMPERATURE_HOTSPOT)) m->gpu_temp_c = val(ADL_PMLOG_TEMPERATURE_HOTSPOT);
            if (has(ADL_PMLOG_BOARD_POWER)) m->gpu_power_w = val(ADL_PMLOG_BOARD_POWER);
            else if (has(ADL_PMLOG_ASIC_POWER)) m->gpu_power_w = val(ADL_PMLOG_ASIC_POWER);
            if (has(ADL_PMLOG_CLK_GFXCLK)) m->gpu_clock_mhz = val(ADL_PMLOG_CLK_GFXCLK);
        }
    }
}

// The "perfmon" thread: samples every 500 ms while the full overlay is on. The probes and the
// vendor state are touched by one sampling thread at a time: a new one starts only after the
// previous one cleared `alive` under the lock.
void sampler(void*) {
    plat_mutex_lock(&T.lock);
    const Identity id = T.gpu;
    plat_mutex_unlock(&T.lock);
    char cpu[64];
    cpu_brand(cpu);
    nvml_probe(id.name);
    if (!NV.ok) adl_probe(id.name, id.bus);
    PlatLoad* pl = plat_load_open(id.luid_ok ? id.luid : nullptr);
    uint64_t pass = 0;
    plat_mutex_lock(&T.lock);
    while (T.want) {
        plat_mutex_unlock(&T.lock);
        PerfStats m;
        sample(pl, id, &m);
        plat_mutex_lock(&T.lock);
        PerfStats& s = T.stats;
        memcpy(s.cpu_name, cpu, sizeof s.cpu_name);
        memcpy(s.gpu_name, id.name, sizeof s.gpu_name);
        s.cpu_total_pct = m.cpu_total_pct;
        s.cpu_game_pct = m.cpu_game_pct;
        s.cpu_temp_c = m.cpu_temp_c;
        s.ram_used_mb = m.ram_used_mb;
        s.ram_total_mb = m.ram_total_mb;
        s.ram_game_mb = m.ram_game_mb;
        s.gpu_pct = m.gpu_pct;
        s.gpu_temp_c = m.gpu_temp_c;
        s.gpu_power_w = m.gpu_power_w;
        s.gpu_clock_mhz = m.gpu_clock_mhz;
        s.vram_used_mb = m.vram_used_mb;
        s.vram_total_mb = m.vram_total_mb;
        pass++;
        if (void (*fn)(uint64_t) = rt_load_relaxed(&SEAM.sampled)) {
            plat_mutex_unlock(&T.lock);
            fn(pass);
            plat_mutex_lock(&T.lock);
        }
        if (T.want) plat_cond_wait_ns(&T.cv, &T.lock, 500000000);
    }
    T.alive = 0;
    if (void (*s)(int) = rt_load_relaxed(&SEAM.sampler)) s(0);
    plat_mutex_unlock(&T.lock);
    plat_load_close(pl);
}

}  // namespace

int perfmon_names_match(const char* a, const char* b) {
    return a && b && *a && *b && (strstr(a, b) || strstr(b, a));
}

int perfmon_adl_match(int vendor, int adapter_bus, const char* adapter_name, int bus, const char* name) {
    if (vendor != 1002) return 0;
    return bus >= 0 ? adapter_bus == bus : perfmon_names_match(adapter_name, name);
}

void perfmon_frame(uint64_t now, uint64_t interval_ns, const uint64_t* wait_ns, uint64_t replay_ns, int64_t tex_uploads) {
    plat_mutex_lock(&T.lock);
    setup();
    if (interval_ns) {
        T.ring[T.ring_pos] = (float)((double)interval_ns / 1e6);
        T.ring_at[T.ring_pos] = now;
        T.ring_pos = (T.ring_pos + 1) % 120;
        if (T.ring_n < 120) T.ring_n++;
        if ((int64_t)(now - T.low_t0) >= 1000000000) {
            T.low_cur = (T.low_cur + 1) % 10;
            memset(T.low[T.low_cur], 0, sizeof T.low[T.low_cur]);
            T.low_t0 = now;
        }
        uint16_t& c = T.low[T.low_cur][bin_of(interval_ns)];
        if (c < 65535) c++;
    }
    T.win.frames++;
    T.win.replay += (double)replay_ns / 1e6;
    T.win.pipe += (double)wait_ns[PERF_PIPE] / 1e6;
    T.win.xlate += (double)wait_ns[PERF_XLATE] / 1e6;
    T.win.tex += (double)wait_ns[PERF_TEX] / 1e6;
    T.win.up = tex_uploads;
    plat_mutex_unlock(&T.lock);
}

void perfmon_set_gpu(const char* name, const uint8_t* luid, int pci_bus, float vram_total_mb) {
    plat_mutex_lock(&T.lock);
    setup();
    snprintf(T.gpu.name, sizeof T.gpu.name, "%s", name ? name : "");
    T.gpu.luid_ok = luid != nullptr;
    if (luid) memcpy(T.gpu.luid, luid, sizeof T.gpu.luid);
    T.gpu.bus = pci_bus;
    T.gpu.vram_total_mb = vram_total_mb > 0 ? vram_total_mb : -1;
    plat_mutex_unlock(&T.lock);
}

void perfmon_mode(int mode) {
    perf_set_overlay(mode);
    plat_mutex_lock(&T.lock);
    setup();
    if (mode == 2) {
        T.want = 1;
        if (!T.alive) {
            machine_unknown(&T.stats);
            T.alive = plat_thread_spawn(sampler, nullptr, "perfmon", 1 << 20);
            if (!T.alive) rt_log("perfmon: cannot start the sampling thread; the machine numbers stay empty");
            else if (void (*s)(int) = rt_load_relaxed(&SEAM.sampler)) s(1);
        }
    } else {
        T.want = 0;
        plat_cond_broadcast(&T.cv);
        if (mode == 0) {
            T.ring_pos = T.ring_n = 0;
            memset(T.low, 0, sizeof T.low);
            T.low_t0 = 0;
            T.win = {};
        }
    }
    plat_mutex_unlock(&T.lock);
}

void perfmon_snapshot(PerfStats* out) {
    const uint64_t now = now_ns();
    plat_mutex_lock(&T.lock);
    setup();
    PerfStats& s = T.stats;
    int i = 0;
    double sum = 0, worst = 0;
    for (int k = 0, at = T.ring_pos; k < T.ring_n; k++) {
        at = (at + 119) % 120;
        if ((int64_t)(now - T.ring_at[at]) > 1000000000) break;
        sum += T.ring[at];
        if (T.ring[at] > worst) worst = T.ring[at];
        i++;
    }
    s.fps = i && sum > 0 ? (float)(1000.0 * i / sum) : 0.0f;
    s.frame_ms_avg = i ? (float)(sum / i) : 0.0f;
    s.frame_ms_max = i ? (float)worst : 0.0f;
    const int lead = 120 - T.ring_n;
    for (int k = 0; k < 120; k++) s.frame_ms[k] = k < lead ? 0.0f : T.ring[(T.ring_pos + k) % 120];

    if ((int64_t)(now - T.win.t0) >= 500000000) {
        uint64_t total = 0;
        for (const auto& h : T.low)
            for (uint16_t c : h) total += c;
        double low1 = -1, low01 = -1;
        if (total >= 100)
            lows(total, [](int b) {
                uint64_t c = 0;
                for (const auto& h : T.low) c += h[b];
                return c;
            }, &low1, &low01);
        s.low1_fps = (float)low1;
        s.low01_fps = (float)low01;
        const uint64_t gpu = perf_gpu_busy_total();
        if (T.win.t0 && T.win.frames) {
            const double f = (double)T.win.frames;
            s.replay_ms = (float)(T.win.replay / f);
            s.pipe_wait_ms = (float)(T.win.pipe / f);
            s.xlate_ms = (float)(T.win.xlate / f);
            s.tex_ms = (float)(T.win.tex / f);
            s.tex_uploads = (float)((double)(T.win.up - T.win.up0) / f);
            s.gpu_ms = gpu > T.win.gpu0 ? (float)((double)(gpu - T.win.gpu0) / 1e6 / f) : -1.0f;
        }
        const int64_t up = T.win.up;
        T.win = {};
        T.win.t0 = now;
        T.win.gpu0 = gpu;
        T.win.up0 = T.win.up = up;
    }
    *out = s;
    plat_mutex_unlock(&T.lock);
}

void perf_seams(const PerfSeams* s) {
    perf_clock(s ? s->now : nullptr);
    rt_store_relaxed(&SEAM.sampler, s ? s->sampler : nullptr);
    rt_store_relaxed(&SEAM.sampled, s ? s->sampled : nullptr);
}

