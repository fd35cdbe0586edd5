// The process-wide facts every layer reads: the exit codes, the one process configuration (filled
// by start-up), the version, the trace mask, the guest tick counter, paths beside the program and
// the re-execution protocol; the exit hooks the normal ends run.
#pragma once

#include <cstdint>

#include "base/rows.h"
#include "platform/platform.h"

// Exit codes of the process.
enum : int {
    RT_EXIT_OK = 0,
    RT_EXIT_FAILED = 1,      // self-test or loader probe failures; a crash probe that did not crash
    RT_EXIT_USAGE = 2,       // command-line error, the usage line was printed
    RT_EXIT_FATAL = 70,      // every fatal stop, and a failed re-execution
    RT_EXIT_CRASH = 71,      // a crash report
};

// The one process configuration: filled by start-up before anything reads it, then fixed.
struct RtConfig {
    const char* exefs;    // folder of main.npdm and the game's modules
    const char* romfs;    // folder of the game's read-only file system
    const char* profile;  // folder of saves, profiles and the local account
    int32_t boot;         // --boot and --capture-nro: boot without prewarm, with boot tracing
    int32_t capture_nro;  // --capture-nro: write the dynamic module when it is loaded
    const char* gpu;      // KEZ_GPU as the checked reader gives it: "vulkan" (the default) or "null"
};
const RtConfig* rt_config();
// Start-up's one write of the configuration, before anything reads it.
void rt_config_set(const RtConfig& c);

// The runtime's version text, "1.0.0".
#define RT_VERSION "1.0.0"
const char* rt_port_version();

// Trace mask, written during start-up only; every subsystem tests its bit before tracing.
extern uint32_t rt_trace;
enum : uint32_t {
    RT_TRACE_SVC = 0x1,
    RT_TRACE_HOST = 0x2,
    RT_TRACE_IPC = 0x4,
    RT_TRACE_FS = 0x8,
    RT_TRACE_GFX = 0x10,
    RT_TRACE_PERF = 0x20,
    RT_TRACE_SCHED = 0x40,
    RT_TRACE_AUDIO = 0x80,
    RT_TRACE_PRESENT = 0x100,
    RT_TRACE_ALL = 0xffffffff,
};
// The mask a KEZ_TRACE value names (comma list, exact names); unknown items are logged.
uint32_t rt_trace_parse(const char* value);

// Console ticks run at this rate.
inline constexpr uint64_t RT_TICK_HZ = 31250000;
// The fixed-point factor from a host counter frequency to console ticks.
PlatScale rt_tick_scale(uint64_t counter_hz);
// Console ticks since the host counter started (the game library's clock).
extern "C" uint64_t rt_ticks();

// A path relative to the executable's folder, resolved against it. Null stays null; "", an
// absolute path ("/...", "\\...") and a drive path ("C:...") are returned as they are. The result
// stays valid for the life of the process.
const char* beside_exe(const char* path);

// Re-executes the whole process because the guest range `what` could not be reserved, counting
// attempts in KEZ_REEXEC; fatal once 20 re-executions were made. Does not return.
[[noreturn]] void rt_reexec(const char* what);
// Re-executions allowed after the first attempt.
inline constexpr int RT_REEXEC_MAX = 20;

// ---- exit ----

// A save or flush that every normal end of the process makes, added by its owner as a row: the
// rows run in ascending order, on the thread that ends the process, with no lock of the runner
// held. A row marked at-end runs only at the game's own end, before the others. name: what a test
// seam names it by.
struct RtExitHook {
    int order;
    int at_end_only;
    const char* name;
    void (*fn)();
};
#define RT_EXIT_HOOK(order, name, fn) RT_ROW(kez_exit_hook, RtExitHook) = {order, 0, name, fn}
#define RT_EXIT_HOOK_AT_END(order, name, fn) RT_ROW(kez_exit_hook, RtExitHook) = {order, 1, name, fn}
// The saves of a normal end (the window's close, ExitProcess, the update's hand-over): a running
// Commit finishes, the pipeline files, the play time, the whole-run statistics line, a frame dump
// the run never finished, the screenshots asked for.
void rt_exit_saves();
// The game's own end: the at-end rows (the pictures the game presented are flipped), then
// rt_exit_saves().
void rt_exit_game_end();
// Tests: runs fn in place of the named row's function (null restores it); an unknown name stops.
void rt_exit_seam(const char* name, void (*fn)());
