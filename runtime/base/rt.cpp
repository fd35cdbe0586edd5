// The process-wide facts: configuration, version, trace mask, tick counter, paths beside the
// program, re-execution.
#include "base/rt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

const char* rt_port_version() { return RT_VERSION; }

uint32_t rt_trace;

namespace {

RtConfig g_config = {"", "", "", 0, 0, nullptr};

// Host counter ticks to console ticks.
PlatScale g_tick_scale;

// The first start-up constructor. The other modules' constructors (linked in any order) may
// already count ticks. Before anything opens a file, closed standard descriptors get /dev/null:
// otherwise the log file could become standard error and get every line twice. A log line
// written to a closed pipe is dropped instead of ending the process without its exit work.
__attribute__((constructor(101))) void start_setup() {
    plat_std_fds_fill();
    plat_sigpipe_ignore();
    g_tick_scale = rt_tick_scale(plat_counter_hz());
}

struct TraceName {
    const char* name;
    uint32_t bits;
};
constexpr TraceName TRACE_NAMES[] = {
    {"svc", RT_TRACE_SVC},     {"host", RT_TRACE_HOST},   {"ipc", RT_TRACE_IPC},
    {"fs", RT_TRACE_FS},       {"gfx", RT_TRACE_GFX},     {"perf", RT_TRACE_PERF},
    {"sched", RT_TRACE_SCHED}, {"audio", RT_TRACE_AUDIO}, {"present", RT_TRACE_PRESENT},
    {"all", RT_TRACE_ALL},
};

}  // namespace

const RtConfig* rt_config() { return &g_config; }

PlatScale rt_tick_scale(uint64_t counter_hz) { return plat_scale(RT_TICK_HZ, counter_hz); }

extern "C" uint64_t rt_ticks() { return plat_scaled(g_tick_scale, plat_counter()); }

void rt_config_set(const RtConfig& c) { g_config = c; }

uint32_t rt_trace_parse(const char* value) {
    uint32_t mask = 0;
    if (!value) return 0;
    const char* p = value;
    for (;;) {
        const char* end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n) {
            uint32_t bits = 0;
            for (const TraceName& t : TRACE_NAMES)
                if (strlen(t.name) == n && memcmp(t.name, p, n) == 0) bits |= t.bits;
            if (bits)
                mask |= bits;
            else
                rt_log("KEZ_TRACE: unknown item '%.*s' (svc, host, ipc, fs, gfx, perf, sched, audio, present, all)",
                       (int)n, p);
        }
        if (!end) break;
        p = end + 1;
    }
    return mask;
}

const char* beside_exe(const char* path) {
    if (!path) return nullptr;
    if (!path[0] || path[0] == '/' || path[0] == '\\' || path[1] == ':') return path;
    const char* exe_dir = plat_exe_dir();
    if (!exe_dir[0]) return path;
    size_t dir = strlen(exe_dir);
    size_t len = strlen(path);
    // The folder, a slash, the path and the terminating zero must fit the platform's limit.
    if (dir + 1 + len + 1 > PLAT_PATH_MAX)
        rt_fatal("beside_exe: %s/%.200s... is %zu bytes long, over the %zu bytes a path may have", exe_dir, path,
                 dir + 1 + len, PLAT_PATH_MAX - 1);
    // Each result is its own copy, kept for the life of the process: callers hold on to them.
    char* out = (char*)malloc(dir + 1 + len + 1);
    if (!out) rt_fatal("beside_exe: out of memory");
    memcpy(out, exe_dir, dir);
    out[dir] = '/';
    memcpy(out + dir + 1, path, len + 1);
    return out;
}

void rt_reexec(const char* what) {
    char val[32];
    long count = 0;
    if (plat_getenv("KEZ_REEXEC", val, sizeof val)) count = strtol(val, nullptr, 10);
    if (count < 0) count = 0;
    if (count >= RT_REEXEC_MAX) rt_fatal("memory: %s is not free after %ld attempts", what, count);
    snprintf(val, sizeof val, "%ld", count + 1);
    // Without the raised count the copies would re-run each other for ever.
    if (!plat_setenv("KEZ_REEXEC", val)) rt_fatal("re-running the process failed (KEZ_REEXEC cannot be set)");
    plat_reexec();
}
