// The platform layer: every service the runtime takes from the operating system.
// Only the sources in this folder include OS headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- threads, locks, events, clocks ----

// All-zero records are valid and unlocked / new, so static instances need no init call.
struct PlatMutex { void* p; };    // reader-writer lock word (futex in the low 32 bits)
struct PlatCond { void* p; };     // sequence word (futex in the low 32 bits)
struct PlatRMutex {
    PlatMutex m;
    uint32_t owner;   // thread id of the holder, 0 when free
    uint32_t depth;   // nesting count
};
struct PlatOnce { volatile int32_t state; };  // 0 new, 1 running, 2 done
struct PlatEvent {
    PlatMutex m;
    PlatCond c;
    int set;
    int manual;  // 1 manual-reset, 0 auto-reset
};

using PlatThreadFn = void (*)(void*);
struct PlatThread {
    uintptr_t h;       // OS thread (pthread_t); 0 once detached
    PlatThreadFn fn;
    void* arg;
    uint32_t tid;      // OS id of the thread, set once it runs
    uint32_t prio;     // last priority asked for plus PLAT_PRIO_ASKED; 0 when none was
};
// Marks PlatThread::prio as set: a priority asked for before the thread ran is applied as it starts.
inline constexpr uint32_t PLAT_PRIO_ASKED = 0x100;

// Fixed-point factor: q + f * 2^-64.
struct PlatScale {
    uint64_t q;
    uint64_t f;
};

enum : int {
    PLAT_PRIO_IDLE = -15,
    PLAT_PRIO_LOWEST = -2,
    PLAT_PRIO_BELOW_NORMAL = -1,
    PLAT_PRIO_NORMAL = 0,
    PLAT_PRIO_ABOVE_NORMAL = 1,
    PLAT_PRIO_HIGHEST = 2,
    PLAT_PRIO_TIME_CRITICAL = 15,
};

// Threads. Stack 0 means 16 MiB. Names longer than the OS allows leave the thread unnamed.
PlatThread* plat_thread_new(PlatThreadFn fn, void* arg, const char* name);
PlatThread* plat_thread_new_ex(PlatThreadFn fn, void* arg, const char* name, size_t stack);
int plat_thread_spawn(PlatThreadFn fn, void* arg, const char* name, size_t stack);
void plat_thread_join(PlatThread* t);
int plat_thread_detach(PlatThread* t);
uint64_t plat_thread_cpu_ns(uint32_t tid);
int plat_cpu_count();
int plat_cpu_usable();
// Priorities: 1 when applied, 0 when the system refused some of it (the rest still applies).
int plat_thread_priority(int prio);
int plat_thread_set_priority(PlatThread* t, int prio);
int plat_thread_priority_get();
void plat_yield();
inline void plat_pause() { __builtin_ia32_pause(); }
uint32_t plat_thread_id();
// The name the OS holds for the calling thread ("" when none); for diagnostics and tests.
void plat_thread_name_get(char* out, size_t cap);

// Clock and waits.
inline PlatScale plat_scale(uint64_t num, uint64_t den) {
    PlatScale s;
    s.q = num / den;
    unsigned __int128 rem = (unsigned __int128)(num % den) << 64;
    s.f = (uint64_t)(rem / den);
    return s;
}
inline uint64_t plat_scaled(PlatScale s, uint64_t t) {
    return t * s.q + (uint64_t)(((unsigned __int128)t * s.f) >> 64);
}
uint64_t plat_counter();
uint64_t plat_counter_hz();
uint64_t plat_now_ns();
inline uint64_t plat_now_ms() { return plat_now_ns() / 1000000; }
// The 1 ms timer resolution: timers here are precise already; nothing to do.
void plat_timer_1ms();
// Opts this thread, and the threads it starts afterwards, out of the OS's power saving on timers
// (their timer slack becomes 1 ns); 0 when the OS refuses.
int plat_power_full();
void plat_wait_ns(uint64_t ns);
// Sleeps until the clock (plat_now_ns) reads due, an absolute time: a thread that wakes late does
// not carry the delay into its next deadline. Returns at once for a due time already past.
void plat_sleep_until_ns(uint64_t due);
void plat_sleep_ns(uint64_t ns);
void plat_sleep_ms(uint32_t ms);

// Locks, conditions, once, events.
void plat_mutex_init(PlatMutex* m);
void plat_mutex_lock(PlatMutex* m);
void plat_mutex_unlock(PlatMutex* m);
int plat_mutex_trylock(PlatMutex* m);
void plat_mutex_lock_shared(PlatMutex* m);
void plat_mutex_unlock_shared(PlatMutex* m);
void plat_cond_init(PlatCond* c);
void plat_cond_signal(PlatCond* c);
void plat_cond_broadcast(PlatCond* c);
void plat_cond_wait(PlatCond* c, PlatMutex* m);
int plat_cond_wait_ns(PlatCond* c, PlatMutex* m, uint64_t ns);
inline int plat_cond_wait_ms(PlatCond* c, PlatMutex* m, uint64_t ms) {
    return plat_cond_wait_ns(c, m, ms * 1000000ull);
}
// Timeout in whole milliseconds that a timed wait of ns uses: rounded up, capped below infinite.
inline uint32_t plat_wait_ms_of(uint64_t ns) {
    uint64_t ms = ns / 1000000 + (ns % 1000000 != 0);
    return ms > 0xFFFFFFFEull ? 0xFFFFFFFEu : (uint32_t)ms;
}
void plat_rmutex_lock(PlatRMutex* m);
void plat_rmutex_unlock(PlatRMutex* m);
void plat_once(PlatOnce* o, void (*fn)(void*), void* arg);
void plat_event_init(PlatEvent* e, int manual, int initially_set);
void plat_event_set(PlatEvent* e);
void plat_event_wait(PlatEvent* e);
int plat_event_wait_ns(PlatEvent* e, uint64_t ns);

// Atomics: one sequentially consistent locked instruction each.
inline int32_t plat_inc32(volatile int32_t* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline int32_t plat_dec32(volatile int32_t* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline int32_t plat_xadd32(volatile int32_t* p, int32_t v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline int32_t plat_xchg32(volatile int32_t* p, int32_t v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline int32_t plat_cas32(volatile int32_t* p, int32_t xchg, int32_t cmp) {
    __atomic_compare_exchange_n(p, &cmp, xchg, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
inline int64_t plat_inc64(volatile int64_t* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline int64_t plat_dec64(volatile int64_t* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline void plat_add64(volatile int64_t* p, int64_t v) { __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline int64_t plat_xchg64(volatile int64_t* p, int64_t v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline void plat_or64(volatile int64_t* p, int64_t v) { __atomic_or_fetch(p, v, __ATOMIC_SEQ_CST); }

// Last '/' or '\\' of a path, null when there is none.
inline const char* plat_last_sep(const char* path) {
    const char* last = nullptr;
    for (const char* s = path; *s; ++s)
        if (*s == '/' || *s == '\\') last = s;
    return last;
}

// ---- jump buffer ----

// Leaves a guest thread from any depth. The layout is shared with jmp_linux.S.
struct PlatJmp {
    uint64_t gpr[10];  // rbx, rbp, rdi, rsi, r12-r15, the caller's rsp after the call, return address
    uint32_t mxcsr;
    uint32_t fpcw;     // x87 control word in the low 16 bits
    uint64_t pad;
    uint8_t xmm[160];  // xmm6..xmm15
};
static_assert(sizeof(PlatJmp) == 256);
// 0 when saving; 1 when plat_jmp_go resumed here. The saving frame must still be live then.
extern "C" __attribute__((returns_twice)) int plat_jmp_save(PlatJmp* j);
extern "C" [[noreturn]] void plat_jmp_go(const PlatJmp* j);

// ---- thread interruption ----

// Interruption handle of one thread (the kernel's asynchronous preemption and core diagnostics).
// Stopping sends the thread a signal whose handler publishes where it was and waits for the
// verdict; a stop that is not answered within 10 ms fails and leaves the thread running.
struct PlatIntr {
    uint32_t tid;             // OS id of the thread
    volatile uint32_t state;  // futex word of the handshake: generation << 2 | phase
    volatile uint32_t busy;   // 1 while a stopper holds the thread (one at a time)
    uint32_t late;            // handlers that came after their attempt was settled
    uint64_t rip, rsp;        // published by the handler
    uint64_t to;              // the verdict: where the thread goes on, 0 for unchanged
};
// Made by the thread itself; null when it cannot be had. Freed on that thread or after it ended.
PlatIntr* plat_intr_self();
void plat_intr_free(PlatIntr* t);
// 1 with the thread stopped and its instruction and stack pointers in the outputs; 0 (the thread
// runs on) when it did not answer in time or another stopper holds it.
int plat_intr_stop(PlatIntr* t, uint64_t* rip, uint64_t* rsp);
// Lets a stopped thread go on, at `to` when non-zero (its registers otherwise intact); 1.
int plat_intr_resume(PlatIntr* t, uint64_t to);
// Blocks (1) or unblocks (0) the interruption signal on the calling thread; a stop meanwhile
// times out, and the signal is delivered, late, at the unblock.
void plat_intr_hold(int on);
// Bytes an XSAVE area of every state component the OS enabled takes.
uint32_t plat_xsave_size();

// ---- fibers ----

// A host fiber: its own stack (with a guard page below it) and the callee-saved registers, MXCSR
// and the x87 control word kept across switches. A fiber may be resumed on another thread than
// the one it left: code that switches re-reads its thread afterwards.
struct PlatFiber {
    void* sp;         // saved stack pointer while it does not run
    void* map;        // its stack mapping; null for a thread turned into a fiber
    size_t map_size;
    void (*fn)(void*);
    void* arg;
};
// Turns the calling thread into a fiber (once; later calls return the same record).
PlatFiber* plat_fiber_self();
// Turns it back; the record is freed.
void plat_fiber_unself();
// A fiber with `stack` bytes reserved whose first switch runs fn(arg); fn must never return.
PlatFiber* plat_fiber_new(size_t stack, void (*fn)(void*), void* arg);
// Switches the calling thread (which is a fiber) to `to`.
void plat_fiber_switch(PlatFiber* to);
// Not the running fiber of any thread; null allowed.
void plat_fiber_free(PlatFiber* f);

// ---- process, environment, time, randomness ----

extern "C" uint32_t NvOptimusEnablement;
extern "C" int AmdPowerXpressRequestHighPerformance;

[[noreturn]] void plat_exit(int code);
[[noreturn]] void plat_reexec();
// Starts the program again with the same command line and this process's environment as
// plat_getenv reads it, plus KEZ_RESTART_WAIT (this process's id and start, as plat_process_start
// gives them) and the "NAME=value" entries of extra (null, or a null-terminated list), each in the
// place of a variable of its name; this process's own environment is not changed. 1 when started.
int plat_restart(const char* const* extra = nullptr);
uintptr_t plat_exe_base();
int plat_module_of(uintptr_t addr, char* name, size_t cap, uintptr_t* base);
int plat_is_wine();
const char* plat_user_locale();
// A name as this system has it, the Windows one or the Linux one: a library's file, a system call
// that a text names (texts keep their wording with the Linux name in the Windows name's place).
#ifdef _WIN32
#define PLAT_NAME(windows, linux) windows
#else
#define PLAT_NAME(windows, linux) linux
#endif
void* plat_lib_open(const char* name);
void* plat_lib_sym(void* lib, const char* name);
// Text of the last plat_lib_open / plat_lib_sym failure of this thread ("" when none).
const char* plat_lib_error();
// 1 when the last plat_lib_open of this thread failed because the library itself is nowhere to be
// found (not a library it needs, nor a file that would not load); else 0.
int plat_lib_absent();
// The system's Vulkan loader (libvulkan.so.1, vulkan-1.dll), opened once for the process when
// first asked for (any thread, at once): 1 when it is there, else 0 with the reason in
// plat_vk_error() ("vulkan-1.dll: ..."), and every later call answers the same.
int plat_vk_open();
// The same with the loader's file named: the first open of the process decides (tests name a
// missing file).
int plat_vk_open_file(const char* file);
// A command the loader exports (vkGetInstanceProcAddr, vkCreateInstance, ...); null when the
// loader is missing or has no such command.
void* plat_vk_sym(const char* name);
const char* plat_vk_error();
// The GPU vendors' libraries, loaded from where this system's drivers put them.
enum : int {
    PLAT_VENDOR_NVML = 0,  // NVIDIA's management library: "nvml.dll" from the system folder, else from
                           // "C:\Program Files\NVIDIA Corporation\NVSMI"; Linux "libnvidia-ml.so.1"
    PLAT_VENDOR_ADL = 1,   // AMD's display library: "atiadlxx.dll"; Linux "libatiadlxx.so"
};
// The library, or null when it cannot be loaded (plat_lib_error says why).
void* plat_vendor_lib_open(int which);
// The driver's NGX core as plat_lib_open takes it, into out: on Windows the folder the driver
// registers (HKEY_LOCAL_MACHINE "SOFTWARE\NVIDIA Corporation\Global\NGXCore", value "FullPath")
// followed by "\_nvngx.dll"; on Linux "libnvidia-ngx.so.1" for the system's search. 1 when
// named; 0 when the system names none (*why: "registry NGXCore missing"); -1 when what it names
// cannot be used (*why: "registry NGXCore too long").
int plat_ngx_core(char* out, size_t cap, const char** why);
// The DLSS library that NGX loads from beside the executable: "nvngx_dlss.dll"; on Linux
// "libnvidia-ngx-dlss.so", which the driver's version may follow.
const char* plat_ngx_dlss_file();
// Full path of the running executable; 0 when it cannot be read or does not fit.
size_t plat_exe_path(char* out, size_t cap);
// The executable's folder (its path up to the last separator), worked out once; "" when the path
// cannot be read. The one source of "beside the executable".
const char* plat_exe_dir();
// 1 when the path is absolute on this system: from "/" on Linux; on Windows from a drive's root
// ("C:\" or "C:/") or a share ("\\server\..."), never relative to a drive's current folder.
int plat_path_absolute(const char* path);
// The separator of the entries of PATH, and the one this system writes between a folder and a
// name; a program's file name as this system has it (".exe" on Windows).
#ifdef _WIN32
inline constexpr char PLAT_PATH_LIST_SEP = ';';
inline constexpr char PLAT_DIR_SEP = '\\';
#define PLAT_PROGRAM(name) name ".exe"
#else
inline constexpr char PLAT_PATH_LIST_SEP = ':';
inline constexpr char PLAT_DIR_SEP = '/';
#define PLAT_PROGRAM(name) name
#endif
// Start-up, before anything opens a file: each of descriptors 0-2 that is closed gets /dev/null,
// so that no file opened later takes its place (and receives what is meant for the standard
// streams).
void plat_std_fds_fill();
// A write to a pipe nobody reads fails (and is dropped) instead of ending the process.
void plat_sigpipe_ignore();
// When an interrupt or a termination request (Ctrl+C, a kill) ends the process (a termination
// request only while plat_hangup_signal has not taken it), fn is called first, on whatever thread takes the signal, with the signal's name ("SIGINT", "SIGTERM") and
// number; the process then ends as the signal would have ended it. fn may only do what a crash
// hook may (write log lines); a second such signal meanwhile ends the process at once.
void plat_end_signals(void (*fn)(const char* name, int number));
// What asked the process to end, for plat_hangup_signal's fn.
enum : int {
    PLAT_END_HANGUP = 1,  // the terminal or session the process runs in went away (SIGHUP)
    PLAT_END_TERM = 2,    // a request from outside to end: a logout, a service stop, a kill (SIGTERM)
};
// A hang-up or a termination request calls fn once, on a thread of its own ("hang-up") where it
// may do anything a thread does, such as the program's normal end, with its kind and the system's
// name of it for a line ("SIGHUP", "SIGTERM"); further hang-ups and termination requests do
// nothing (the end fn makes must be bounded). An interrupt stays plat_end_signals'. 1 when set up;
// 0 leaves both to end the process as they would (a termination request as plat_end_signals says).
int plat_hangup_signal(void (*fn)(int kind, const char* name));
// The program's arguments in UTF-8, for main to use in place of its own argv, with their count
// in *argc: on Windows the C runtime hands main its arguments in the ANSI code page, which cannot
// hold every name, so they are split again from the wide command line; elsewhere argv itself.
char** plat_main_args(int* argc, char** argv);
// This process's id.
uint32_t plat_process_id();
// When process pid started, as plat_restart hands it on (an opaque number, never 0); 0 when no
// such process can be seen.
uint64_t plat_process_start(uint32_t pid);
// Waits up to ms for process pid, started at start (0: whenever), to end; 1 once it has ended (or
// the id names no process, or another one than the process started then), 0 when it still runs.
int plat_process_wait_end(uint32_t pid, uint64_t start, uint32_t ms);

// The environment is read once, before any thread starts; plat_getenv reads that copy (so it never
// races with a change of the process environment) and plat_setenv changes both.
size_t plat_getenv(const char* name, char* out, size_t cap);
// Length of the variable's value, also when it is too long for plat_getenv; 0 when unset or empty.
size_t plat_getenv_size(const char* name);
// Calls each with the name of every variable of that copy whose name starts with prefix and whose
// value is not empty, in the environment's order.
void plat_env_each(const char* prefix, void (*each)(const char* name, void* ctx), void* ctx);
int plat_setenv(const char* name, const char* value);

uint64_t plat_unix_time_ns();
uint64_t plat_process_uptime_ns();
void plat_local_time(struct tm* out);
int plat_localtime(int64_t unix_s, struct tm* out);
int plat_gmtime(int64_t unix_s, struct tm* out);
int64_t plat_tz_west();
int plat_random(void* out, size_t n);

// Machine memory figures in MiB; -1 for what cannot be read.
void plat_mem_info(float* used_mib, float* total_mib, float* process_mib);
void plat_commit_info(double* process_mib, double* used_mib, double* limit_mib);

// Machine load sampler. A record needs two plat_cpu_load calls to give processor percentages
// (the first only primes it); an output that cannot be measured is -1.
struct PlatLoad {
    uint64_t total, idle;  // previous system-wide busy-plus-idle and idle time (clock ticks)
    uint64_t proc;         // previous process user plus system time (clock ticks)
    char luid[40];         // "luid_0x%08x_0x%08x" of the adapter asked for, "" for none
};
// gpu_luid: 8 bytes (low part, then high part) naming the adapter, or null. Null only when the
// record cannot be allocated.
PlatLoad* plat_load_open(const uint8_t* gpu_luid);
void plat_load_close(PlatLoad* l);
// Total and process processor load in percent (100: every processor busy); the temperature in
// degrees Celsius, the highest thermal zone below 150.
void plat_cpu_load(PlatLoad* l, float* total_pct, float* process_pct, float* temp_c);
// GPU engine load in percent and the video memory in use in MiB, where the DRM driver reports them.
void plat_gpu_load(PlatLoad* l, float* load_pct, float* vram_mib);
// The parsers of the sampler, over file texts. The "cpu" line of /proc/stat: all time and idle
// time (idle plus I/O wait); user plus system time of a /proc/<pid>/stat line; a thermal zone's
// "temp" (millidegrees) in degrees; a DRM counter file's one number. 1 when the text parsed.
int plat_load_parse_stat(const char* text, uint64_t* total, uint64_t* idle);
int plat_load_parse_pid_stat(const char* text, uint64_t* ticks);
int plat_load_parse_temp(const char* text, double* celsius);
int plat_load_parse_number(const char* text, double* value);
// Of n temperatures, the highest below 150 degrees; -1 when none is.
double plat_load_pick_temp(const double* celsius, int n);
// Windows' performance counters, one value per instance name. The GPU load: "\GPU Engine(*)
// \Utilization Percentage" summed per adapter ("luid_..." of the name, lower-cased) and engine
// type (after "engtype_"), only the adapter luid names when it is not empty; the busiest sum, at
// most 100; -1 when no instance counts. The dedicated video memory in use in MiB, of "\GPU Adapter
// Memory(*)\Dedicated Usage" (bytes): with luid the sum of its instances when above 0, else the
// largest instance's when not negative; -1 otherwise.
struct PlatCounter {
    const char* name;
    double value;
};
double plat_load_engine_pct(const PlatCounter* v, int n, const char* luid);
double plat_load_dedicated_mib(const PlatCounter* v, int n, const char* luid);

// ---- files, folders, paths ----
#include <cstdio>

// Paths are UTF-8; '/' and '\\' are both separators. A path that does not fit or is not valid
// UTF-8 makes the operation fail.

// Longest path the file functions take, with its terminating zero.
inline constexpr size_t PLAT_PATH_MAX = 4096;

struct PlatFile;    // an open file for positional I/O
struct PlatAppend;  // an append-only log file

// Identity of an open file. Times are in 100 ns units since 1601-01-01 UTC.
struct PlatFileId {
    uint64_t volume;
    uint64_t file_id;
    uint64_t size;
    uint64_t write_time;
    uint64_t create_time;
};

// Results of the plat_fs_ operations.
enum : int {
    PLAT_FS_OK = 0,
    PLAT_FS_NOT_FOUND = 1,
    PLAT_FS_EXISTS = 2,
    PLAT_FS_NOT_EMPTY = 3,
    PLAT_FS_BUSY = 4,
    PLAT_FS_ERROR = 5,
};

// Path kinds.
enum : int {
    PLAT_FS_MISSING = -1,
    PLAT_FS_FILE = 0,
    PLAT_FS_DIR = 1,
    PLAT_FS_LINK = 2,
};

// Whole files and paths.
int plat_file_exists(const char* path);
int plat_dir_exists(const char* path);
// 1 when the path (links followed) is a regular file. The reads of whole files and the opens of
// existing files take nothing else (a FIFO would block them), so callers can say why they failed.
int plat_file_regular(const char* path);
// Makes the folder and every missing parent; 1 when the whole path is a folder afterwards, else 0
// with the cause in plat_fs_os_error() (the first refusal, not the missing parent it left).
int plat_file_mkdir_p(const char* path);
// The whole file (1 byte to 1 GiB - 1) in a malloc'd buffer with a NUL after it; null on failure,
// with the cause in plat_fs_os_error() (an empty file and one past the limit too).
char* plat_file_read(const char* path, uint64_t* size);
int64_t plat_file_size(const char* path);
// Moves from onto to, replacing it, and makes the move durable; 0 with the cause in
// plat_fs_os_error() when it cannot (from stays).
int plat_file_replace(const char* from, const char* to);
// Temporary "%s.<pid>.<tid>.tmp" beside path, flushed to disk, then moved over path.
int plat_file_write_atomic(const char* path, const void* data, size_t n);
// The same, but the move replaces only a regular file or nothing: where the path holds anything
// else (a folder, a symbolic link, a FIFO, a device, a socket) nothing is written, *found names
// what is there ("a FIFO") and the result is PLAT_FS_EXISTS. PLAT_FS_OK when written;
// PLAT_FS_ERROR when the write or the move failed.
int plat_file_write_over_file(const char* path, const void* data, size_t n, const char** found);
// The same without flushing to disk, for files a power cut may lose but a failed or cut-short
// write must never replace (pictures): a flush costs more than the write on a busy disk.
int plat_file_write_over_file_unsynced(const char* path, const void* data, size_t n, const char** found);
// Moves from onto to where to holds a regular file or nothing, durably; anything else there is
// left alone (PLAT_FS_EXISTS, *found naming it) and from is removed. PLAT_FS_ERROR when the move
// failed (from removed too).
int plat_file_replace_file(const char* from, const char* to, const char** found);
// Removes the temporaries "<name>.<pid>.<tid>.tmp" of the whole-file writes above that processes
// no longer running left in dir (a kill or a power cut midway), for each name of names (a null-
// terminated list of the file names the caller writes there, exactly; an entry "*<suffix>", such
// as "*.png", stands for every name longer than the suffix that ends with it); the count removed.
// Files of other names, whatever their shape, stay.
int plat_file_remove_stale_temps(const char* dir, const char* const* names);
// What the path holds when it is there and not a regular file ("a folder", "a symbolic link",
// "a FIFO", "a device", "a socket"); null for a regular file or nothing.
const char* plat_file_not_regular(const char* path);
// Flushes a C stream and commits its file to disk.
int plat_file_sync(FILE* stream);
// Calls cb(name, ctx) for every entry of dir matching "*" + ext (any case); stops when cb
// returns 0. 0 when dir cannot be listed.
int plat_file_list(const char* dir, const char* ext, int (*cb)(const char* name, void* ctx), void* ctx);
// Creates the file anew (truncating); every write lands at the end, whole. As plat_file_create,
// only where path holds a regular file or nothing (*found names anything else).
PlatAppend* plat_append_open(const char* path, const char** found = nullptr);
// 1 when all n bytes were written; else 0 with the OS error in plat_fs_os_error().
int plat_append_write(PlatAppend* f, const void* data, size_t n);
void plat_append_close(PlatAppend* f);
// The one way to write a file a piece at a time (diagnostic texts, dumps, a download): a stdio
// stream over path, only where path holds a regular file or nothing. Anything else there (a
// folder, a symbolic link, a FIFO, a device, a socket) is left as it is, never opened for writing
// nor waited on: null with *found naming it ("a FIFO"). Null with *found null when the file cannot
// be made, with the OS error in plat_fs_os_error(). PLAT_FILE_EMPTY empties an existing file,
// PLAT_FILE_APPEND writes at its end, PLAT_FILE_NEW makes only a new one.
enum : int { PLAT_FILE_EMPTY = 0, PLAT_FILE_APPEND = 1, PLAT_FILE_NEW = 2 };
FILE* plat_file_create(const char* path, int how, const char** found);
// Closes a stream of plat_file_create: 1 when every byte written reached the file; else 0, with
// the first failure's OS error (no space, a read-only file system) in plat_fs_os_error(). A
// writer reports its file as written only on 1.
int plat_file_finish(FILE* f);
// Bytes the process may still write on the file system of dir; 0 on a full or read-only one, with
// the cause in plat_fs_os_error(); -1 when it cannot be asked.
int64_t plat_fs_free_bytes(const char* dir);
// 1 when dir is the root of a file system of its own (a mount point: nothing outside it shares
// its room), with that file system's size in *total; 0 otherwise.
int plat_fs_own_volume(const char* dir, uint64_t* total);
// Why a file was not written, for its writer's line: "it is a FIFO, not a regular file, and is
// left as it is" when found names what is there, else the text of plat_fs_os_error().
void plat_file_why(const char* found, char* out, size_t cap);
// Standard error's file path when it is a regular file on disk, else 0.
int plat_stderr_path(char* out, size_t cap);
// Writes to standard error in one system call where it can, without stdio and without a lock
// (usable from the crash handler).
void plat_stderr_write(const void* data, size_t n);
#ifdef _WIN32
// long is 32 bits here: the C runtime's 64-bit pair.
inline int plat_fseek64(FILE* f, int64_t off, int origin) { return _fseeki64(f, off, origin); }
inline int64_t plat_ftell64(FILE* f) { return _ftelli64(f); }
#else
inline int plat_fseek64(FILE* f, int64_t off, int origin) { return std::fseek(f, (long)off, origin); }
inline int64_t plat_ftell64(FILE* f) { return (int64_t)std::ftell(f); }
#endif

// Storage primitives.
PlatFile* plat_file_open(const char* path);
PlatFile* plat_fs_open(const char* path, int write, int* err);
// A new file for writing; fails with PLAT_FS_EXISTS when the path exists.
PlatFile* plat_fs_create(const char* path, int* err);
void plat_file_close(PlatFile* f);
// Bytes read, 0 at the end, -2 when buf is not writable memory, -1 on other errors. Reads, writes
// and flushes that fail keep their OS error for plat_fs_os_error, as the plat_fs_ calls do.
int64_t plat_file_pread(PlatFile* f, void* buf, uint32_t n, uint64_t off);
// Bytes written or -1 (also when buf is not readable memory).
int64_t plat_file_pwrite(PlatFile* f, const void* buf, uint32_t n, uint64_t off);
int plat_file_set_size(PlatFile* f, uint64_t size);
int plat_file_fsync(PlatFile* f);
int plat_file_id(PlatFile* f, PlatFileId* out);
int plat_fs_kind(const char* path);
int plat_fs_mkdir(const char* path);
int plat_fs_rmdir(const char* path);
int plat_fs_unlink(const char* path);
// Never replaces an existing target (PLAT_FS_EXISTS); durable also flushes the folders.
int plat_fs_rename(const char* from, const char* to, int durable);
int plat_fs_link(const char* existing, const char* path);
// Flushes a folder so that renames inside it are durable; failures are ignored.
void plat_fs_sync_dir(const char* path);
// Commits everything written to the file system that holds dir in one flush, where the system
// lets any process do so: 1 then; 0 where it does not (Windows) or the flush failed, and the
// caller flushes its files one by one.
int plat_fs_sync_volume(const char* dir);
// cb(name, kind, size, ctx) for every entry but "." and ".."; stops when cb returns 0.
int plat_fs_list(const char* dir, int (*cb)(const char* name, int kind, uint64_t size, void* ctx), void* ctx);
// OS error code of this thread's last failed plat_fs_ call (or positional read, write or flush).
int plat_fs_os_error();
// The system's text for an OS error code ("No space left on device").
void plat_fs_error_text(int os_error, char* out, size_t cap);
// Why dir cannot be renamed, for the user; out stays "" when nothing can be said.
void plat_fs_busy_reason(const char* dir, char* out, size_t cap);
// 1 when os_error (a failed rename's) is a matter of permission rather than of files in use, with
// the reason for the user in out; else 0. Files held open never keep a folder from being renamed
// here, so this is asked first.
int plat_fs_denied(int os_error, char* out, size_t cap);
// Takes the lock file path (created when missing) for this process until it ends: the system
// releases it when the process dies, however it dies. PLAT_FS_OK when this process holds it;
// PLAT_FS_BUSY when another process does, with its process id in *holder (0 when unknown).
// Taking it again in the same process succeeds.
// Anything but a regular file or nothing at path (a folder, a link, a FIFO) is no lock file: it is
// left as it is, *found names it and the result is PLAT_FS_ERROR.
int plat_fs_lock(const char* path, uint32_t* holder, const char** found = nullptr);

// Test seam of the storage primitives, null in normal runs (the save storage's crash tests).
enum : int {
    PLAT_FSOP_CREATE = 0,  // plat_fs_create
    PLAT_FSOP_WRITE,       // plat_file_pwrite (the file's path)
    PLAT_FSOP_FSYNC,       // plat_file_fsync (the file's path)
    PLAT_FSOP_MKDIR,
    PLAT_FSOP_LINK,        // path = the new link, path2 = the existing file
    PLAT_FSOP_RENAME,      // path = from, path2 = to
    PLAT_FSOP_UNLINK,
    PLAT_FSOP_RMDIR,
    PLAT_FSOP_SYNC_DIR,    // a folder flushed (plat_fs_sync_dir and durable renames)
    PLAT_FSOP_OPEN,        // plat_fs_open (injected only, never recorded)
    PLAT_FSOP_FILE_WRITE,  // a write of plat_file_create's streams, plat_append_write, the
                           // whole-file writes and plat_file_copy (path = the file's, the copy's
                           // target; injected only, never recorded)
    PLAT_FSOP_REPLACE,     // plat_file_replace and plat_file_replace_file (path = from, path2 =
                           // to; injected only)
};
struct PlatFsSeam {
    // Before a create, write, link, rename, unlink, rmdir or open: a result other than PLAT_FS_OK
    // fails it with that result; a negative one fails it with that OS error (-28: no space).
    int (*inject)(int op, const char* path, const char* path2, void* ctx);
    // After each operation that succeeded, with its OS paths.
    void (*record)(int op, const char* path, const char* path2, void* ctx);
    void* ctx;
};
// Installs the seam (null removes it); the record stays valid until it is removed.
void plat_fs_seam(const PlatFsSeam* seam);

// ---- memory, faults, crash hooks ----

// Protections, and the two further states plat_mem_state reports.
enum : int {
    PLAT_PROT_NONE = 0,
    PLAT_PROT_READ = 1,
    PLAT_PROT_RW = 2,
    PLAT_MEM_RESERVED = -1,
    PLAT_MEM_FREE = -2,
};

// What the crash hook is told about a fatal fault.
struct PlatCrash {
    const char* what;     // names the fault ("segmentation fault", "stack overflow")
    const char* signal;   // the signal ("SIGSEGV")
    const char* code;     // the signal's code ("SEGV_ACCERR"; "code 7" for one without a name)
    uint64_t rip;         // address of the fault
    uint64_t offset;      // rip minus the base of the module holding it
    int access;           // 0 read, 1 write, 8 execute, -1 unknown
    uint64_t addr;        // faulting data address
    int nframes;          // 0 until plat_crash_frames walks the stack; an abort comes with its frames
    uint64_t frames[16];  // return addresses inside the executable or a kept module, innermost first
    const char* module;   // null: the executable; "": no module; else the module's name
    const char* frame_module[16];  // per frame: null for the executable, else the kept module's name
    uint64_t frame_offset[16];     // per frame: the address minus its module's base
};
typedef void (*PlatCrashFn)(PlatCrash* crash);
// Called with the address of a write fault; non-zero when it made the write possible.
typedef int (*PlatFaultHookFn)(uint64_t addr);

// Reserves n bytes at exactly addr, nothing accessible; with watch the pages written are tracked
// (plat_mem_written). 0 when the range is not free; nothing stays reserved then.
int plat_mem_reserve(void* addr, size_t n, int watch);
// n read-write bytes anywhere, page aligned; null on failure.
void* plat_mem_alloc(size_t n);
// Inside the runtime's reservations: newly committed pages read zero. Elsewhere (plat_mem_alloc
// memory) a commit is a protection change.
int plat_mem_commit(void* addr, size_t n);
int plat_mem_decommit(void* addr, size_t n);
int plat_mem_protect(void* addr, size_t n, int prot);
// The region at addr: its protection when committed, else PLAT_MEM_RESERVED or PLAT_MEM_FREE;
// *end = the end of the run of that state, at most limit.
int plat_mem_state(const void* addr, uint64_t limit, uint64_t* end);
// 1 when all of [addr, addr + n) (one byte for n 0) lies inside one reservation, whose state the
// calls above answer from the page-state map. Elsewhere they read the OS's list of mappings, which
// takes as long as a file read: no caller on a thread that shows pictures goes there.
int plat_mem_reserved(const void* addr, size_t n);
// Reads of the OS's list of mappings so far (for tests).
uint64_t plat_mem_maps_reads();
// Addresses of at most max pages of [addr, addr + n) written since their last reset, inside one
// watched reservation; reset re-arms the pages returned. 0 when max or n is 0; all ones when the
// range is not watched.
uint64_t plat_mem_written(const void* addr, size_t n, uint64_t* pages, uint64_t max, int reset);
// Reserved pages of [base, base + size) are committed by the fault handler on first access.
void plat_mem_lazy(uint64_t base, uint64_t size);
uint64_t plat_mem_lazy_faults();
// OS error of the last failed lazy commit (0 when none), its address in *addr.
uint32_t plat_mem_lazy_failure(uint64_t* addr);
// Stores the write-fault hook and installs the fault handler.
void plat_mem_fault_hook(PlatFaultHookFn fn);
// Every page of [addr, addr + n) (the page at addr when n is 0) committed and readable; reserved
// pages inside the lazy range count as readable.
int plat_mem_readable(const void* addr, size_t n);
// Commit the system can still hand out, in bytes.
int plat_mem_avail_commit(uint64_t* bytes);
void* plat_aligned_alloc(size_t size, size_t align);
void plat_aligned_free(void* p);
// Stores the crash hook and installs the crash handlers.
void plat_crash_hook(PlatCrashFn fn);
// Crash frames inside the loaded module with this file name (no folder) are kept as the
// executable's are. Any time, before or after the module is loaded.
void plat_crash_keep_module(const char* file_name);
// Ends the process at once with code: no stdio, no exit handlers (for the crash report).
[[noreturn]] void plat_crash_exit(int code);
// For the hook, on the crashed thread: fills the crash's frames from its stack, walking only over
// stack memory checked readable (the stack pointer may be what went wrong), and returns nframes.
// A fault in the executable has no frames; an abort's are there already.
int plat_crash_frames(PlatCrash* crash);
// Runs fn(ctx); a fault inside it on this thread ends fn and comes back here (0) instead of
// reaching the crash hook; 1 when fn returned. For reports that read memory they cannot trust.
int plat_crash_try(void (*fn)(void*), void* ctx);
// plat_mem_readable for signal context: waits on no lock; what it cannot check at once counts as
// unreadable, and so do reserved pages of the lazy range (reading them needs a commit).
int plat_mem_readable_nowait(const void* addr, size_t n);

// A system call that writes into (or reads from) a page the fault handler would have opened
// fails with EFAULT instead. After such a failure, this does for [addr, addr + n) what the fault
// handler does on a fault (lazy commit, written pages, the write-fault hook) and returns 1 when
// the range is now accessible, so the call can be made once more; 0 when it is not.
int plat_mem_fault_in(void* addr, size_t n, int write);
// Sets up what the calling thread needs to survive a fault (its alternate signal stack). Threads
// of the platform layer, and the thread that installs the handlers, get it without asking.
void plat_fault_thread_init();
// Hardware write watchpoints. The hook runs on the writing thread (in signal context) with the
// index of the watchpoint hit, the address of the instruction after the write, and the start
// addresses of the functions on the writer's stack inside the executable or the kept module,
// innermost first.
typedef void (*PlatWatchFn)(int index, uint64_t rip, const uint64_t* starts, int count);
// Arms n (1..4) write watchpoints of len 1, 2, 4 or 8 bytes, each address aligned to its length,
// on every thread, now and as threads start; once per process. 0 when refused: bad arguments, a
// watch already armed, or breakpoints that this machine accepts but never fires.
int plat_hw_watch(const uint64_t* addr, const int* len, int n, PlatWatchFn fn);
// What plat_hw_watch would refuse in its arguments ("count", "length", "alignment"), or null.
const char* plat_hw_watch_refusal(const uint64_t* addr, const int* len, int n);
// Threads armed now (for tests).
int plat_hw_watch_armed_threads();
// Every private read-write mapping of this process that no file backs (heap, stacks, anonymous
// memory), from address min up, in address order: fn(lo, hi, ctx). The list is read first, so fn
// may map and unmap. 0 when it cannot be read.
int plat_mem_private_rw(uint64_t min, void (*fn)(uint64_t lo, uint64_t hi, void* ctx), void* ctx);
// Copies n bytes of this process's memory at addr into out without ever faulting: the bytes
// copied, fewer when the page at addr + result cannot be read (never mapped, unmapped meanwhile,
// or not readable).
size_t plat_mem_peek(void* out, const void* addr, size_t n);
// Its writing counterpart: copies n bytes of in to this process's memory at addr without ever
// faulting; the bytes written, fewer when the page at addr + result cannot be written.
size_t plat_mem_poke(void* addr, const void* in, size_t n);
// Mappings the runtime's reservations are estimated to use (the OS allows about 65,530 in all).
uint32_t plat_mem_map_count();
// Why plat_file_map gave nothing.
inline constexpr int PLAT_MAP_MISSING = -1;   // cannot be opened, read or mapped
inline constexpr int PLAT_MAP_NOT_FILE = -2;  // not a regular file (a folder, a FIFO, a device)
// A whole regular file mapped read-only, such as a library checked before it is loaded: only the
// pages read are read from disk. Its size in *size; null with *err set on failure. Never waits
// (opening a FIFO for reading would wait for a writer). An empty file gives a pointer to no bytes.
// A file cut short while it is mapped faults when the part cut off is read.
const uint8_t* plat_file_map(const char* path, uint64_t* size, int* err);
void plat_file_unmap(const uint8_t* p, uint64_t size);

// ---- UDP sockets ----

// IPv4 addresses are in network order, as a sender is reported; ports in host order.
using PlatSock = int;
inline constexpr PlatSock PLAT_SOCK_NONE = -1;
// 127.0.0.1 and 255.255.255.255 in network order.
inline constexpr uint32_t PLAT_IP_LOOPBACK = __builtin_bswap32(0x7F000001u);
inline constexpr uint32_t PLAT_IP_BROADCAST = 0xFFFFFFFFu;

// The socket library's start-up: nothing to do on this OS; 1.
int plat_net_start();
// An IPv4 UDP socket, blocking, without address reuse; PLAT_SOCK_NONE on failure.
PlatSock plat_udp_open();
// Binds to any local address at port (0: any port); the port bound in *bound. 1 on success.
int plat_udp_bind(PlatSock s, uint16_t port, uint16_t* bound);
int plat_sock_nonblocking(PlatSock s, int on);
int plat_sock_broadcast(PlatSock s, int on);
// Bytes sent, or -1.
int64_t plat_udp_send(PlatSock s, const void* buf, size_t n, uint32_t ip, uint16_t port);
// One datagram (cut at cap) and its sender; -1 when none is waiting or on failure.
int64_t plat_udp_recv(PlatSock s, void* buf, size_t cap, uint32_t* ip, uint16_t* port);
// Waits up to ms for a datagram (or an error) to read; 1 when one is waiting.
int plat_sock_wait(PlatSock s, uint32_t ms);
void plat_sock_close(PlatSock s);
// Puts the socket `with` in the place of s: s keeps its value and names with's socket from now
// on, its old socket is closed, and so is the handle with. A wait on s that is under way ends on
// the old socket. 1 on success; on failure s is left as it was (with is closed all the same).
int plat_sock_replace(PlatSock s, PlatSock with);
int plat_sock_reuse(PlatSock s, int on);
// how: 0 receive, 1 send, 2 both. 1 on success.
int plat_sock_shutdown(PlatSock s, int how);
// Readiness flags of this layer (not the host's numbering).
enum : int {
    PLAT_POLL_IN = 0x1,
    PLAT_POLL_PRI = 0x2,
    PLAT_POLL_OUT = 0x4,
    PLAT_POLL_ERR = 0x8,
    PLAT_POLL_HUP = 0x10,
    PLAT_POLL_NVAL = 0x20,
};
// Without waiting: the PLAT_POLL_ flags that are ready of those asked; 0 on none or failure.
int plat_sock_ready(PlatSock s, int events);
// Waits up to ms (-1: for ever) until one of the sockets is ready: each entry's `ready` gets the
// PLAT_POLL_ flags that are (ERR, HUP and NVAL are reported unasked). The count of entries with
// any, 0 on a time-out or an interrupted wait, -1 on failure.
struct PlatSockWait {
    PlatSock s;
    int events;
    int ready;
};
int plat_sock_poll(PlatSockWait* v, int n, int ms);
// A wake-up that plat_sock_poll waits on like a socket (PLAT_POLL_IN while raised); raising never
// waits. Closed with plat_sock_close.
PlatSock plat_wake_open();
void plat_wake_raise(PlatSock w);
void plat_wake_lower(PlatSock w);
// The calling thread's socket calls so far (sends, receives, waits and accepts), for tests that
// show a thread never touches the network.
uint64_t plat_net_thread_calls();
// A numeric IPv4 ("a.b.c.d") or IPv6 address as 16 bytes in network order, IPv4 as ::ffff:a.b.c.d;
// 1 when the text is one.
int plat_ip_parse(const char* text, uint8_t out[16]);
// Kind of the calling thread's last failed bind, send or receive.
enum : int {
    PLAT_NET_OTHER = 0,
    PLAT_NET_WOULD_BLOCK,
    PLAT_NET_IN_USE,
    PLAT_NET_DOWN,
    PLAT_NET_RESET,
    PLAT_NET_NOT_CONNECTED,
};
int plat_net_error();
// The first IPv4 address of a host name or dotted address (a datagram look-up); 1 when found.
int plat_net_resolve4(const char* host, uint32_t* ip);

// ---- TCP ----

// Listens on ip:port (port 0: any free port) with SO_REUSEADDR and the given backlog; the port
// bound in *bound. PLAT_SOCK_NONE on failure (the kind in plat_net_error).
PlatSock plat_tcp_listen(uint32_t ip, uint16_t port, int backlog, uint16_t* bound);
// Takes one waiting connection and its peer's address (network order, may be null).
PlatSock plat_tcp_accept(PlatSock listener, uint32_t* peer_ip);
// A blocking connection to ip:port; PLAT_SOCK_NONE on failure.
PlatSock plat_tcp_connect(uint32_t ip, uint16_t port);
// The same from the local address `from` (network order; 0: the system's choice), with a receive
// buffer of recv_bytes set before the connection is made (0: the system's), so that the window the
// peer is offered stays that small.
PlatSock plat_tcp_connect_from(uint32_t from, uint32_t ip, uint16_t port, int recv_bytes);
// Receive and send time-outs in milliseconds; 0 waits for ever. 1 on success.
int plat_tcp_timeouts(PlatSock s, uint32_t recv_ms, uint32_t send_ms);
int plat_tcp_nodelay(PlatSock s, int on);
// The kernel's receive or send buffer sizes (0 leaves one as it is). 1 on success.
int plat_tcp_buffers(PlatSock s, int recv_bytes, int send_bytes);
// One send; a peer that is gone gives -1, never a signal. Bytes sent, or -1.
int64_t plat_tcp_send(PlatSock s, const void* buf, size_t n);
// The same without waiting, also on a blocking socket (whose receives on other threads meanwhile
// still wait as a blocking socket's do): -1 with PLAT_NET_WOULD_BLOCK when no byte fits now.
int64_t plat_tcp_send_now(PlatSock s, const void* buf, size_t n);
// One receive: bytes read, 0 when the peer closed, -1 on failure or time-out.
int64_t plat_tcp_recv(PlatSock s, void* buf, size_t cap);

// ---- local stream sockets (the launcher link) ----

// Results of plat_stream_connect.
enum : int {
    PLAT_STREAM_OK = 0,
    PLAT_STREAM_BUSY = 1,      // the listener's queue is full: another try may succeed
    PLAT_STREAM_TOO_LONG = 2,  // the path does not fit a socket address (never cut)
    PLAT_STREAM_FAILED = 3,    // any other failure
};
// Connects a Unix stream socket to path; its sends give up after send_ms milliseconds.
int plat_stream_connect(const char* path, uint32_t send_ms, PlatSock* out);
// 1 when all n bytes went out in one send within the time-out; a peer that closed yields 0,
// never a signal.
int plat_stream_send(PlatSock s, const void* buf, size_t n);
// Where the launcher of session `name` (VL_SESSION's value) listens, for plat_stream_connect. On
// Linux a Unix socket: the name itself when it is an absolute path, else "ZedozoDodereva-<name>"
// in $XDG_RUNTIME_DIR (else /tmp). On Windows a named pipe: the name itself when it begins with
// "\\.\pipe\", else "\\.\pipe\ZedozoDodereva-<name>", at most 255 characters, none of its
// parts "." or ".." (which would leave the pipes' folder). PLAT_STREAM_OK, PLAT_STREAM_TOO_LONG
// when it does not fit out or the system's limit, PLAT_STREAM_FAILED for a name refused.
int plat_stream_session_path(const char* name, char* out, size_t cap);

// Test seam: while on, every send to an address other than 127.0.0.1 is recorded and dropped
// (reported as sent), so no datagram leaves the machine. Only tests turn it on.
void plat_udp_loopback_only(int on);
struct PlatUdpDropped {
    uint32_t ip;
    uint16_t port;
    uint32_t n;
};
// Sends dropped so far; the first max of them (oldest first) into out.
int plat_udp_dropped(PlatUdpDropped* out, int max);

// ---- SDL2's process-wide state ----

// SDL2 starts and stops its subsystems and changes its hints without a lock of its own: every
// SDL_InitSubSystem, SDL_QuitSubSystem and SDL_SetHint in the program (gamepads, the window's
// video, the sound output) runs between these two. A leaf lock; usable before anything is set up.
void plat_sdl_lock();
void plat_sdl_unlock();

// ---- input devices watched for input ----

// Device files (a gamepad's event device, its raw HID node) opened for reading alone, so that a
// thread can sleep until one of them has input instead of polling. What they deliver is read and
// dropped here: every reader of a device has its own copy of each event. Used by one thread (the
// wake from any).
struct PlatDevWatch;
// A watch of no device; null when the system has none to give.
PlatDevWatch* plat_devwatch_new();
// Watches the n files (the ones watched before are let go); returns how many could be opened. A
// file that is not a character device is not opened.
int plat_devwatch_set(PlatDevWatch* w, const char* const* paths, int n);
// Sleeps until a watched file has input (all of it read and dropped: 1) or timeout_ns passed (0).
// A file that fails (its device went away) is closed and watched no more.
int plat_devwatch_wait(PlatDevWatch* w, uint64_t timeout_ns);
// The files watched now.
int plat_devwatch_count(const PlatDevWatch* w);
// Makes the current or the next wait return 1 at once; any thread may call it.
void plat_devwatch_wake(PlatDevWatch* w);

// ---- the game window's window system (X11 under SDL2) ----

// Vulkan handles as vulkan.h declares them, so that this header needs no Vulkan header.
typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkSurfaceKHR_T* VkSurfaceKHR;

// The X11 side of the game window.
struct PlatWsys {
    void* display;    // the X connection SDL opened (Display*)
    uint64_t window;  // the X window
};
// Makes Xlib safe for several threads (the swapchain shares the window's connection); before any
// other X call of the process. Later calls do nothing.
void plat_wsys_threads();
// The X11 handles of an SDL2 window (an SDL_Window*); 0 when it is not an X11 window.
int plat_wsys_of_sdl(void* sdl_window, PlatWsys* out);
// Maps the window below every other one without giving it the focus.
void plat_wsys_show_below(const PlatWsys* w);
// The window's WM_CLASS: instance name and class.
void plat_wsys_class(const PlatWsys* w, const char* name, const char* cls);
// Waits until the X server has handled every request of the window's connection.
void plat_wsys_sync(const PlatWsys* w);
// The CRTC that shows the window's centre (else the one that shows most of it) in *crtc, and the
// refresh rate of its mode in millihertz in *mhz (0 when the mode gives none); 0 when no CRTC
// shows the window or the display has no RandR.
int plat_wsys_refresh(const PlatWsys* w, uint64_t* crtc, uint32_t* mhz);
// A display mode's refresh rate in millihertz, rounded: the dot clock in Hz over the pixels of a
// frame (htotal x vtotal), doubled for an interlaced and halved for a double-scanned mode; 0 when
// a total is 0.
uint32_t plat_wsys_mode_mhz(uint64_t dot_clock, uint32_t htotal, uint32_t vtotal, int interlace, int doublescan);
// 1 when the queue family can present to the window's screen; 1 also when the instance has no
// Xlib presentation query (the surface is checked later).
int plat_wsys_vk_presentable(const PlatWsys* w, VkInstance instance, VkPhysicalDevice phys, uint32_t family);
// A Vulkan surface for the window (the instance has VK_KHR_xlib_surface); the VkResult.
int plat_wsys_vk_surface(const PlatWsys* w, VkInstance instance, VkSurfaceKHR* out);

// The window's client area in root-window coordinates; 0 when the server does not answer.
int plat_wsys_geometry(const PlatWsys* w, int* x, int* y, int* width, int* height);
// 1 while a window manager that follows the desktop's common hints runs (its check window, named
// on the root window, names itself): only such a one carries out SDL's borderless and fullscreen
// requests.
int plat_wsys_wm_running(const PlatWsys* w);
// An X protocol error as Xlib reports it: its code, the request's major and minor codes, and the
// resource the request named.
struct PlatXError {
    int code;
    int request;
    int minor;
    uint64_t resource;
};
// Xlib's error handlers, which are the process's: by default Xlib ends the process with exit code
// 1 on any X error and on a lost connection. From this call on an X error goes to `error` (called
// on whichever thread met it, inside Xlib: it must make no X call) and the program goes on; a lost
// connection to the X server goes to `lost`, which must end the process and not return (the first
// thread to meet the loss calls it; any other waits for the process to end). Later calls replace
// both.
void plat_wsys_watch(void (*error)(const PlatXError* e), void (*lost)());
// 1 when the X event that SDL handed over (the SDL_SysWMmsg of an SDL_SYSWMEVENT) says that the
// window was destroyed (by another X client: the program never destroys it).
int plat_wsys_destroyed(const PlatWsys* w, const void* syswm_msg);

// ---- HTTPS client (the release feed and the package download) ----

// One GET. Certificates and host names are always checked (against ca_file when given, else the
// system's store). Redirects are followed only to https addresses. The body goes to on_data in
// pieces as it comes; 0 from on_data stops the transfer (PLAT_HTTP_STOPPED). The status is that
// of the last response; on_data learns it, with the announced length (-1 when none), through
// *status and *length, which are set before the first piece.
struct PlatHttpGet {
    const char* url;
    const char* user_agent;
    const char* const* headers;  // extra "Name: value" lines, null-terminated; null for none
    const char* ca_file;         // null or "": the system's store; else read whole before any I/O, and
                                 // anything but a regular file fails the request (never waits on a FIFO)
    int https_only;              // 0: the address itself may be http
    uint32_t connect_ms;         // name resolution and connection
    uint32_t idle_ms;            // longest wait for more of the response
    int (*on_data)(const void* data, size_t n, void* ctx);
    void* ctx;
    long* status;
    int64_t* length;
    uint32_t total_ms;  // the whole transfer is given up after this long; 0: no such limit
};
enum : int {
    PLAT_HTTP_OK = 0,       // the whole body came
    PLAT_HTTP_STOPPED = 1,  // on_data asked to stop
    PLAT_HTTP_BAD_URL = 2,  // not an address this client takes
    PLAT_HTTP_FAILED = 3,   // no connection, a refused certificate or redirect, a cut or late response
};
int plat_http_get(const PlatHttpGet* g);
// Why the last plat_http_get of this thread failed ("" when it did not), for the log.
const char* plat_http_error();

// ---- starting other programs ----

// Starts argv[0] (searched on PATH when it holds no slash) with argv and this process's
// environment, in folder (null: this one), in a session of its own, with /dev/null for its
// standard streams and no other descriptor of this process. It is not waited for; a thread of
// this process reaps it when it ends. 1 when it started; 0 when it could not (a missing program).
int plat_start_detached(const char* const* argv, const char* folder);
// A child program whose output this process reads.
struct PlatChild {
    int32_t pid = 0;    // 0: none
    int fd = -1;        // the output's read end; -1: none
    int32_t guard = 0;  // the process that ends the child's group when this one dies
    int guard_fd = -1;  // this process's end of the guard's pipe
};
// Starts the program at the absolute path with argv (argv[0] its name) and this process's
// environment, in folder (null: this process's), in a process group of its own, with /dev/null
// for its input (with keep_input: this process's standard input) and one pipe for its output and
// error, of which this process keeps the read end (the child gets no other descriptor). The
// system kills the child when the calling thread ends; a small guard process kills the child's
// whole group (what it started too) when this process dies, however it dies. 1 when it started.
int plat_child_start(const char* path, const char* const* argv, PlatChild* out, const char* folder = nullptr,
                     int keep_input = 0);
// Up to n bytes of the child's output: their count; 0 at the end of the output; -1 when nothing
// came within ms.
int64_t plat_child_read(const PlatChild* c, void* buf, size_t n, uint32_t ms);
// 1 when the child has ended. It is not reaped here, so its group can still be killed.
int plat_child_ended(const PlatChild* c);
// The exit code of a child that has ended (128 + the signal's number when a signal ended it),
// read without reaping it; -1 while it runs.
int plat_child_exit_code(const PlatChild* c);
// Kills the child's whole group (what it started too) and reaps the child and its guard; the
// output stays open.
void plat_child_kill(PlatChild* c);
// Closes the output, killing the child first when it still runs.
void plat_child_close(PlatChild* c);
// 1 when the path is a regular file this process may run.
int plat_file_runnable(const char* path);
// Makes the file a program (rwxr-xr-x) and moves it over to in one step; 1 on success.
int plat_file_install_program(const char* from, const char* to);
// Copies the regular file from over to, keeping its permission bits (a program stays
// executable): a temporary beside to, flushed, then moved over it. 1 on success.
int plat_file_copy(const char* from, const char* to);

// ---- the desktop's opener ----

enum : int {
    PLAT_OPEN_OK = 0,       // handed to the desktop (which may still fail to show it)
    PLAT_OPEN_REFUSED = 1,  // not something this opener takes: nothing was started
    PLAT_OPEN_FAILED = 2,   // the desktop's opener could not be started or refused it
};
// Shows a web page in the user's browser (Windows: the shell's "open" verb; Linux: xdg-open).
// Only an https:// address with a host is taken, and none with a control character or a double
// quote (which could end the address where the shell passes it on).
int plat_open_url(const char* url);
// Shows a folder in the desktop's file manager; only an absolute path without control characters.
int plat_open_folder(const char* dir);
// Test seam: while set, what would be handed to the desktop goes to fn instead, whose answer is
// the result (null restores the desktop).
void plat_open_seam(int (*fn)(const char* target));

// ---- the GPU's hardware video encoder (Windows: Media Foundation's encoder transforms) ----

enum : int { PLAT_VENC_H264 = 1, PLAT_VENC_AV1 = 2 };
// 1 where the system has a service that reaches hardware encoders (Windows); 0 where it has none
// (Linux), and every other call here then answers no.
int plat_venc_service();
// 1 when the system lists a hardware encoder for the codec. The first call (of this or
// plat_venc_open) joins the calling thread to COM's multithreaded apartment and starts Media
// Foundation, which stays started; one that cannot start is tried again on the next call.
int plat_venc_has(int codec);
struct PlatVenc;
// Why plat_venc_open failed: PLAT_VENC_NONE (no encoder, or it could not be activated, set up or
// given a media type), or the media type it refused with the system's result code.
enum : int { PLAT_VENC_NONE = 0, PLAT_VENC_OUTPUT_TYPE = 1, PLAT_VENC_INPUT_TYPE = 2 };
struct PlatVencFail {
    int step;
    uint32_t code;
};
// The first hardware encoder the system lists for the codec, set up for low latency at a constant
// bit rate: NV12 pictures of w x h in, fps pictures a second (below 1 counts as 60), kbps, a key
// picture every kf_dist; streaming has begun. Null on failure, *why (may be null) saying which.
PlatVenc* plat_venc_open(int codec, int w, int h, int fps, int kbps, int kf_dist, PlatVencFail* why);
// 1 when the encoder works asynchronously (it asks for pictures and announces packets).
int plat_venc_async(const PlatVenc* v);
// Feeds one NV12 picture of the open size (Y plane, then the interleaved U, V plane, both with a
// pitch of w), a key picture when force_kf, and collects what the encoder has ready. Waits for the
// encoder at most wait_ms in all; an asynchronous one that asks for no picture in that time does
// not get this one. 1 when the encoder took it.
int plat_venc_feed(PlatVenc* v, const uint8_t* nv12, int force_kf, uint32_t wait_ms);
// The oldest packet collected and not handed out yet, with whether it is a key picture: 1 with
// it, valid until the next call on v; 0 when none is left. Packets come in the encoder's order.
int plat_venc_packet(PlatVenc* v, const uint8_t** buf, size_t* len, int* kf);
// Ends the stream (what it still holds is dropped) and releases the encoder; null allowed.
void plat_venc_close(PlatVenc* v);
// Test seam: while set, plat_venc_open asks make(codec, ctx) for the encoder in place of the
// system's list; on Windows it answers an IMFTransform (its reference passes to the caller) or
// null. Null restores the system's list.
void plat_venc_seam(void* (*make)(int codec, void* ctx), void* ctx);
