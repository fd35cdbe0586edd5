// kez-updater: applies a downloaded update package to the runtime's folder and starts the runtime
// again. The runtime starts it from a copy in its temp folder with
//   --pid N --dest FOLDER --zip FILE [--notes FILE]
// waits for nothing from it, and ends.
#pragma once

#include <cstdint>
#include <cstdio>

// Paths up to the system's limit; a longer value is refused, never cut.
constexpr int UPD_PATH = 4096;

// The names this system gives the runtime's files and a package's programs, and its separator.
#ifdef _WIN32
inline constexpr char UPD_SEP = '\\';
inline constexpr const char* k_upd_runtime = "kez-vantor.exe";
inline constexpr const char* k_upd_updater = "kez-updater.exe";
inline constexpr const char* k_upd_game_lib = "kez-game.dll";
inline constexpr const char* k_upd_python = "python\\python.exe";
inline constexpr const char* k_upd_setup_in_folder = "KEZ-Vantor-Setup\\KEZ-Vantor-Setup.exe";
inline constexpr const char* k_upd_setup = "KEZ-Vantor-Setup.exe";
inline constexpr const char* k_upd_deps_updater = "deps\\bin\\kez-updater.exe";
inline constexpr const char* k_upd_log_name = "logs\\updater.log";
// Process ids are 32-bit numbers here.
constexpr unsigned long long UPD_PID_MAX = 0xffffffffull;
#else
inline constexpr char UPD_SEP = '/';
inline constexpr const char* k_upd_runtime = "kez-vantor";
inline constexpr const char* k_upd_updater = "kez-updater";
inline constexpr const char* k_upd_game_lib = "kez-game.so";
inline constexpr const char* k_upd_python = "python/bin/python3";
inline constexpr const char* k_upd_setup_in_folder = "KEZ-Vantor-Setup/KEZ-Vantor-Setup";
inline constexpr const char* k_upd_setup = "KEZ-Vantor-Setup";
inline constexpr const char* k_upd_deps_updater = "deps/bin/kez-updater";
inline constexpr const char* k_upd_log_name = "logs/updater.log";
// The largest process id the system hands out (Linux's limit).
constexpr unsigned long long UPD_PID_MAX = 4194304;
#endif

// The context: filled from the command line before the worker starts, then written by the worker
// alone; the failure is read after the worker's last report.
struct UpdCtx {
    uint32_t pid;           // the runtime's process, 0 when not given
    uint64_t pid_start;     // when it started (plat_process_start), read with the arguments; 0
                            // when no process of that id is to be waited for
    char dest[UPD_PATH];    // the runtime's folder
    char zip[UPD_PATH];     // the package
    char notes[UPD_PATH];   // the release notes, empty when not given
    int error_code;         // 0 until a failure; the exit code
    char error_text[512];   // the failure's message
    int dest_changed;       // 0: the game files are as they were; 1: the installer ran; 2: a copy
                            // could not be undone
    int stopped;            // 1: the worker stopped after a step because the window was closed
};

extern UpdCtx g_ctx;
extern FILE* g_log;  // logs/updater.log in the runtime's folder, opened by the worker

// Reads the command line into g_ctx. Options in any order, each taking the next argument; an
// option without one, and every unknown argument, is skipped. 0 when dest and zip are given and
// the zip is a regular file; -2 when --pid is not a process id (digits only, 0 for none, up to
// UPD_PID_MAX), with the message in g_ctx.error_text; else -1. The process of --pid is looked at
// at once: the runtime started the updater, so a process of that id that is gone, or that started
// after the updater, is not the runtime and is not waited for (pid_start stays 0).
int upd_parse_args(int argc, char** argv);

// One line in the log, flushed at once (nothing when the log is not open).
void upd_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// All the update's steps; reports through upd_post_progress and, at the end, upd_post_done.
void worker_thread(void*);

// The worker's reports: to the window when it is open, else to standard error.
void upd_post_progress(int percent, const char* text);
void upd_post_done();

// What the failure's message box says.
void upd_box_text(char* out, size_t cap);

// The program: arguments, the window (where one can be shown) with the worker on a thread of its
// own, else the worker alone; the exit code.
int upd_main(int argc, char** argv);

// The test seam, null in normal runs: the waits for the runtime, the sleeps and the message boxes
// are handed to it instead.
struct UpdSeam {
    int (*wait)(uint32_t pid, uint64_t start, uint32_t ms);  // as plat_process_wait_end
    void (*sleep)(uint32_t ms);
    int (*box)(const char* caption, const char* text);  // 0 when shown
    void (*installer_started)(uint32_t pid);             // told once the installer runs
};
void upd_seam(const UpdSeam* s);
const UpdSeam* upd_seam_now();
