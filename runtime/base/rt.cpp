// The process-wide facts: configuration, version, trace mask, tick counter, paths beside the
// program, re-execution, the exit hooks.
#include "base/rt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

const char* rt_port_version() { return RT_VERSION; }

uint32_t rt_trace;

// The exit hooks; the empty row keeps the section in every link.
RT_ROWS(kez_exit_hook, RtExitHook);
RT_EXIT_HOOK(0, nullptr, nullptr);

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

// ---- exit ----

namespace {

constexpr int MAX_EXIT_HOOKS = 16;

// The rows in their order, built once; a test's seam per row (read and written atomically).
struct ExitHooks {
    PlatOnce once;
    const RtExitHook* row[MAX_EXIT_HOOKS];
    void (*seam[MAX_EXIT_HOOKS])();
    int n;
};
ExitHooks g_exit;

void exit_hooks_build(void*) {
    g_exit.n = rt_rows_sorted<const RtExitHook>(
        __start_kez_exit_hook, __stop_kez_exit_hook, [](const RtExitHook& r) { return r.fn != nullptr; }, g_exit.row,
        MAX_EXIT_HOOKS);
    if (g_exit.n < 0) rt_fatal("exit: more than %d exit hooks", MAX_EXIT_HOOKS);
}

ExitHooks& exit_hooks() {
    plat_once(&g_exit.once, exit_hooks_build, nullptr);
    return g_exit;
}

void exit_hooks_run(int at_end_only) {
    ExitHooks& e = exit_hooks();
    for (int i = 0; i < e.n; i++) {
        if (e.row[i]->at_end_only != at_end_only) continue;
        void (*seam)() = __atomic_load_n(&e.seam[i], __ATOMIC_ACQUIRE);
        (seam ? seam : e.row[i]->fn)();
    }
}

}  // namespace

void rt_exit_saves() { exit_hooks_run(0); }

void rt_exit_game_end() {
    exit_hooks_run(1);
    rt_exit_saves();
}

void rt_exit_seam(const char* name, void (*fn)()) {
    ExitHooks& e = exit_hooks();
    for (int i = 0; i < e.n; i++) {
        if (strcmp(e.row[i]->name, name) != 0) continue;
        __atomic_store_n(&e.seam[i], fn, __ATOMIC_RELEASE);
        return;
    }
    rt_fatal("exit: no exit hook is named \"%s\"", name);
}
