// Windows implementation of the platform layer: threads, locks, clocks, process, environment, time.
// Only ntdll, kernel32 and the C runtime are linked: every other system DLL is loaded when first
// needed (win_system_lib), after the guest's address ranges are reserved, since a DLL may land
// anywhere in them.
#include "platform/platform.h"
#include "platform/windows_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <climits>
#include <cwchar>
#include <initializer_list>

extern "C" {
__declspec(dllexport) uint32_t NvOptimusEnablement = 1;
__declspec(dllexport) int AmdPowerXpressRequestHighPerformance = 1;
}

// One copy of the environment: "NAME=value" entries in UTF-8.
struct EnvSnap {
    size_t n;
    const char* const* vars;
};
static const EnvSnap* env_snapshot();

// ---- shared helpers ----

bool win_wide(const char* s, wchar_t* out, size_t cap) {
    if (!s || !out || cap == 0 || cap > INT_MAX) return false;
    if (!*s) {
        out[0] = 0;
        return true;
    }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, out, (int)cap);
    return n > 0;
}

bool win_utf8(const wchar_t* s, char* out, size_t cap) {
    if (!s || !out || cap == 0 || cap > INT_MAX) return false;
    if (!*s) {
        out[0] = 0;
        return true;
    }
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, -1, out, (int)cap, nullptr, nullptr);
    return n > 0;
}

HMODULE win_system_lib(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

FARPROC win_kernel32_sym(const char* name) {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    FARPROC f = k ? GetProcAddress(k, name) : nullptr;
    if (!f) {
        HMODULE kb = GetModuleHandleW(L"kernelbase.dll");
        f = kb ? GetProcAddress(kb, name) : nullptr;
    }
    return f;
}

HANDLE win_kill_job(bool breakaway) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
    li.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (breakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &li, sizeof li)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Appends one argument as the C runtime's command-line splitter reads it back.
static void quote_arg(const wchar_t* a, wchar_t*& o) {
    const bool plain = *a && !wcspbrk(a, L" \t\n\v\"");
    if (plain) {
        while (*a) *o++ = *a++;
        return;
    }
    *o++ = L'"';
    for (;;) {
        size_t slashes = 0;
        while (*a == L'\\') {
            a++;
            slashes++;
        }
        if (!*a) {
            // Doubled before the closing quote, which they would otherwise escape.
            for (size_t i = 0; i < slashes * 2; i++) *o++ = L'\\';
            break;
        }
        if (*a == L'"') {
            for (size_t i = 0; i < slashes * 2 + 1; i++) *o++ = L'\\';
            *o++ = *a++;
        } else {
            for (size_t i = 0; i < slashes; i++) *o++ = L'\\';
            *o++ = *a++;
        }
    }
    *o++ = L'"';
}

wchar_t* win_command_line(const char* const* argv) {
    if (!argv || !argv[0]) return nullptr;
    size_t units = 1;
    for (const char* const* a = argv; *a; a++) units += 3 + strlen(*a) * 3;  // worst case: all escaped
    wchar_t* line = (wchar_t*)malloc(units * sizeof(wchar_t));
    wchar_t* arg = (wchar_t*)malloc(units * sizeof(wchar_t));
    bool ok = line && arg;
    wchar_t* o = line;
    for (const char* const* a = argv; ok && *a; a++) {
        ok = win_wide(*a, arg, units);
        if (!ok) break;
        if (a != argv) *o++ = L' ';
        quote_arg(arg, o);
    }
    free(arg);
    if (!ok) {
        free(line);
        return nullptr;
    }
    *o = 0;
    return line;
}

// ---- reader-writer lock and condition variable: the system's slim ones, pointer-sized and
// valid when zeroed, so they live in the records as they are ----

static_assert(sizeof(SRWLOCK) == sizeof(PlatMutex) && sizeof(CONDITION_VARIABLE) == sizeof(PlatCond));

static SRWLOCK* srw(PlatMutex* m) { return (SRWLOCK*)(void*)&m->p; }
static CONDITION_VARIABLE* cv(PlatCond* c) { return (CONDITION_VARIABLE*)(void*)&c->p; }

void plat_mutex_init(PlatMutex* m) { m->p = nullptr; }
void plat_mutex_lock(PlatMutex* m) { AcquireSRWLockExclusive(srw(m)); }
void plat_mutex_unlock(PlatMutex* m) { ReleaseSRWLockExclusive(srw(m)); }
int plat_mutex_trylock(PlatMutex* m) { return TryAcquireSRWLockExclusive(srw(m)) ? 1 : 0; }
void plat_mutex_lock_shared(PlatMutex* m) { AcquireSRWLockShared(srw(m)); }
void plat_mutex_unlock_shared(PlatMutex* m) { ReleaseSRWLockShared(srw(m)); }

void plat_cond_init(PlatCond* c) { c->p = nullptr; }
void plat_cond_signal(PlatCond* c) { WakeConditionVariable(cv(c)); }
void plat_cond_broadcast(PlatCond* c) { WakeAllConditionVariable(cv(c)); }
void plat_cond_wait(PlatCond* c, PlatMutex* m) { SleepConditionVariableSRW(cv(c), srw(m), INFINITE, 0); }

int plat_cond_wait_ns(PlatCond* c, PlatMutex* m, uint64_t ns) {
    if (SleepConditionVariableSRW(cv(c), srw(m), plat_wait_ms_of(ns), 0)) return 1;
    return GetLastError() == ERROR_TIMEOUT ? 0 : 1;
}

// ---- threads ----

static constexpr size_t DEFAULT_STACK = 16u << 20;
static constexpr int NAME_UNITS = 64;  // a name with its terminator must fit

struct ThreadStart {
    PlatThreadFn fn;
    void* arg;
};

// Platform hook run at the start of every thread the layer creates, before its function (what a
// thread needs to survive a fault; the write watch): the memory side defines it.
__attribute__((weak)) void plat_thread_started() {}

static DWORD WINAPI thread_main(void* p) {
    ThreadStart st = *(ThreadStart*)p;
    free(p);
    plat_thread_started();
    st.fn(st.arg);
    return 0;
}

using SetDescFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
static SetDescFn set_desc;
static GetDescFn get_desc;
static PlatOnce desc_once;

static void desc_load(void*) {
    set_desc = (SetDescFn)(void*)win_kernel32_sym("SetThreadDescription");
    get_desc = (GetDescFn)(void*)win_kernel32_sym("GetThreadDescription");
}

static void name_thread(HANDLE h, const char* name) {
    if (!name) return;
    wchar_t w[NAME_UNITS];
    // A name that does not fit leaves the thread unnamed rather than cut.
    if (!win_wide(name, w, NAME_UNITS)) return;
    plat_once(&desc_once, desc_load, nullptr);
    if (set_desc) set_desc(h, w);
}

// Creates the thread suspended, names it, then lets it run. The handle, or null.
static HANDLE thread_start(PlatThreadFn fn, void* arg, const char* name, size_t stack, DWORD* tid) {
    ThreadStart* st = (ThreadStart*)malloc(sizeof(ThreadStart));
    if (!st) return nullptr;
    st->fn = fn;
    st->arg = arg;
    HANDLE h = CreateThread(nullptr, stack ? stack : DEFAULT_STACK, thread_main, st,
                            CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, tid);
    if (!h) {
        free(st);
        return nullptr;
    }
    name_thread(h, name);
    ResumeThread(h);
    return h;
}

PlatThread* plat_thread_new(PlatThreadFn fn, void* arg, const char* name) {
    return plat_thread_new_ex(fn, arg, name, 0);
}

PlatThread* plat_thread_new_ex(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    PlatThread* t = (PlatThread*)calloc(1, sizeof(PlatThread));
    if (!t) return nullptr;
    t->fn = fn;
    t->arg = arg;
    DWORD tid = 0;
    HANDLE h = thread_start(fn, arg, name, stack, &tid);
    if (!h) {
        free(t);
        return nullptr;
    }
    t->h = (uintptr_t)h;
    t->tid = tid;
    return t;
}

int plat_thread_spawn(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    DWORD tid;
    HANDLE h = thread_start(fn, arg, name, stack, &tid);
    if (!h) return 0;
    CloseHandle(h);
    return 1;
}

void plat_thread_join(PlatThread* t) {
    if (!t) return;
    if (t->h) {
        WaitForSingleObject((HANDLE)t->h, INFINITE);
        CloseHandle((HANDLE)t->h);
    }
    free(t);
}

int plat_thread_detach(PlatThread* t) {
    if (!t || !t->h) return 0;
    const BOOL r = CloseHandle((HANDLE)t->h);
    t->h = 0;
    return r ? 1 : 0;
}

static uint64_t filetime_u64(const FILETIME& f) { return (uint64_t)f.dwHighDateTime << 32 | f.dwLowDateTime; }

uint64_t plat_thread_cpu_ns(uint32_t tid) {
    if (!tid) return 0;
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid);
    if (!h) return 0;
    FILETIME c, e, k, u;
    const BOOL ok = GetThreadTimes(h, &c, &e, &k, &u);
    CloseHandle(h);
    return ok ? (filetime_u64(k) + filetime_u64(u)) * 100 : 0;
}

int plat_cpu_count() {
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? (int)n : 1;
}

int plat_cpu_usable() {
    DWORD_PTR proc = 0, sys = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &proc, &sys) && proc && sys) return __builtin_popcountll(proc);
    return plat_cpu_count();
}

// The priority values are the system's own levels.
int plat_thread_priority(int prio) { return SetThreadPriority(GetCurrentThread(), prio) ? 1 : 0; }

int plat_thread_set_priority(PlatThread* t, int prio) {
    if (!t) return 0;
    if (t->h) return SetThreadPriority((HANDLE)t->h, prio) ? 1 : 0;
    HANDLE h = OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, t->tid);
    if (!h) return 0;
    const BOOL ok = SetThreadPriority(h, prio);
    CloseHandle(h);
    return ok ? 1 : 0;
}

int plat_thread_priority_get() {
    const int p = GetThreadPriority(GetCurrentThread());
    if (p == THREAD_PRIORITY_ERROR_RETURN) return PLAT_PRIO_NORMAL;
    // Other levels appear only in the real-time class: the nearest of ours.
    if (p <= PLAT_PRIO_IDLE) return PLAT_PRIO_IDLE;
    if (p >= PLAT_PRIO_TIME_CRITICAL) return PLAT_PRIO_TIME_CRITICAL;
    if (p <= PLAT_PRIO_LOWEST) return PLAT_PRIO_LOWEST;
    if (p >= PLAT_PRIO_HIGHEST) return PLAT_PRIO_HIGHEST;
    return p;
}

void plat_yield() { SwitchToThread(); }

uint32_t plat_thread_id() { return GetCurrentThreadId(); }

void plat_thread_name_get(char* out, size_t cap) {
    if (!out || !cap) return;
    out[0] = 0;
    plat_once(&desc_once, desc_load, nullptr);
    PWSTR w = nullptr;
    if (!get_desc || FAILED(get_desc(GetCurrentThread(), &w)) || !w) return;
    if (!win_utf8(w, out, cap)) out[0] = 0;
    LocalFree(w);
}

// ---- clock and waits ----

static PlatScale qpc_ns;
static uint64_t counter_hz;

static void env_snapshot_take(void*);
static PlatOnce env_once;

// Before main and before any thread: the clock scale and the environment.
__attribute__((constructor(101))) static void process_setup() {
    qpc_ns = plat_scale(1000000000ull, plat_counter_hz());
    plat_once(&env_once, env_snapshot_take, nullptr);
}

uint64_t plat_counter() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return (uint64_t)c.QuadPart;
}

uint64_t plat_counter_hz() {
    uint64_t hz = __atomic_load_n(&counter_hz, __ATOMIC_RELAXED);
    if (hz) return hz;
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    hz = f.QuadPart > 0 ? (uint64_t)f.QuadPart : 1;
    __atomic_store_n(&counter_hz, hz, __ATOMIC_RELAXED);
    return hz;
}

uint64_t plat_now_ns() { return plat_scaled(qpc_ns, plat_counter()); }

void plat_timer_1ms() {
    // winmm is loaded for this alone, after the guest's ranges are reserved.
    HMODULE winmm = win_system_lib(L"winmm.dll");
    auto begin = winmm ? (UINT(WINAPI*)(UINT))(void*)GetProcAddress(winmm, "timeBeginPeriod") : nullptr;
    if (begin) begin(1);
}

int plat_power_full() {
    using SetInfoFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
    auto set_info = (SetInfoFn)(void*)win_kernel32_sym("SetProcessInformation");
    if (!set_info) return 0;
    PROCESS_POWER_THROTTLING_STATE s{};
    s.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // Both kinds of throttling named, neither applied.
    s.ControlMask = PROCESS_POWER_THROTTLING_EXECUTION_SPEED | PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    s.StateMask = 0;
    return set_info(GetCurrentProcess(), ProcessPowerThrottling, &s, sizeof s) ? 1 : 0;
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x2
#endif

// The thread's own waitable timer, made on its first wait: a high-resolution one, where the
// system has them, wakes on time whatever the global timer resolution; a plain one still takes
// the due time in 100 ns units. Null for good when neither can be made.
static thread_local HANDLE sleep_timer;
static thread_local bool sleep_timer_tried;

static HANDLE thread_timer() {
    if (!sleep_timer_tried) {
        sleep_timer_tried = true;
        sleep_timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!sleep_timer) sleep_timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    return sleep_timer;
}

// Waits units of 100 ns on the thread's timer; false when there is none or it cannot be armed.
static bool timer_wait(uint64_t units) {
    HANDLE t = thread_timer();
    if (!t) return false;
    if (units > (uint64_t)INT64_MAX) units = (uint64_t)INT64_MAX;
    LARGE_INTEGER due;
    due.QuadPart = -(int64_t)units;  // negative: relative
    if (!SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE)) return false;
    return WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0;
}

void plat_wait_ns(uint64_t ns) {
    uint64_t units = ns / 100;
    if (units == 0) units = 1;
    if (timer_wait(units)) return;
    // Whole milliseconds, rounded up without wrapping, in pieces a millisecond sleep can take.
    for (uint64_t ms = ns / 1000000 + (ns % 1000000 != 0); ms;) {
        uint32_t part = ms > 0xFFFFFFFEull ? 0xFFFFFFFEu : (uint32_t)ms;
        plat_sleep_ms(part);
        ms -= part;
    }
}

void plat_sleep_ns(uint64_t ns) {
    uint64_t start = plat_now_ns();
    uint64_t end = ns > UINT64_MAX - start ? UINT64_MAX : start + ns;
    if (ns > 300000) plat_wait_ns(ns - 300000);
    while (plat_now_ns() < end) plat_yield();
}

void plat_sleep_until_ns(uint64_t due) {
    // The timer counts from its own clock: waits until this one has reached due, in as many
    // rounds as it takes.
    for (;;) {
        const uint64_t now = plat_now_ns();
        if (now >= due) return;
        const uint64_t left = due - now;
        if (!timer_wait(left / 100 ? left / 100 : 1)) plat_sleep_ms(plat_wait_ms_of(left));
    }
}

void plat_sleep_ms(uint32_t ms) { Sleep(ms == INFINITE ? INFINITE - 1 : ms); }

// ---- process ----

void plat_exit(int code) {
    fflush(stdout);
    fflush(stderr);
    // As _exit does on Linux: no exit handlers and no DLL's detach code (a driver's could wait).
    TerminateProcess(GetCurrentProcess(), (UINT)code);
    ExitProcess((UINT)code);
}

// The executable's path in UTF-16 without a "\\?\" prefix; false when it does not fit.
static bool exe_path_wide(wchar_t* out, DWORD cap) {
    const DWORD n = GetModuleFileNameW(nullptr, out, cap);
    if (n == 0 || n >= cap) return false;
    if (!wcsncmp(out, L"\\\\?\\", 4) && wcsncmp(out + 4, L"UNC\\", 4) != 0) memmove(out, out + 4, (n - 3) * sizeof(wchar_t));
    return true;
}

// While a re-executed copy runs, the console's events are its own: Ctrl+C is left to it, and a
// close of the console waits here for it to end (this process then ends with its code), since
// the end of this process would end it through the job.
static BOOL WINAPI reexec_ctrl(DWORD ev) {
    if (ev == CTRL_C_EVENT || ev == CTRL_BREAK_EVENT) return TRUE;
    Sleep(INFINITE);
    return TRUE;
}

void plat_reexec() {
    fflush(stdout);
    fflush(stderr);
    static wchar_t exe[PLAT_PATH_MAX];
    const wchar_t* line = GetCommandLineW();
    const size_t n = wcslen(line);
    wchar_t* cmd = (wchar_t*)malloc((n + 1) * sizeof(wchar_t));
    DWORD err = ERROR_NOT_ENOUGH_MEMORY;
    PROCESS_INFORMATION pi{};
    bool started = false;
    if (cmd && exe_path_wide(exe, PLAT_PATH_MAX)) {
        memcpy(cmd, line, (n + 1) * sizeof(wchar_t));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        // The same standard streams, whatever this process was given: they are inherited as they are.
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
            if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        // Suspended until it is in the job: nothing of it runs outside.
        started = CreateProcessW(exe, cmd, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
        if (!started) err = GetLastError();
    } else if (cmd) {
        err = GetLastError() ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    }
    free(cmd);
    if (!started) {
        fprintf(stderr, "FATAL: re-running the process failed (error %lu)\n", (unsigned long)err);
        plat_exit(70);
    }
    // The copy stands in for this process, as an exec would: it ends when this one is killed.
    // Breakaway stays allowed for what it starts to outlive both (a restart).
    HANDLE job = win_kill_job(true);
    if (job) AssignProcessToJobObject(job, pi.hProcess);
    SetConsoleCtrlHandler(reexec_ctrl, TRUE);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 70;
    if (!GetExitCodeProcess(pi.hProcess, &code)) code = 70;
    plat_exit((int)code);
}

// When a process started (100 ns units since 1601); 0 when unknown.
static uint64_t process_created(HANDLE h) {
    FILETIME c, e, k, u;
    return GetProcessTimes(h, &c, &e, &k, &u) ? filetime_u64(c) : 0;
}

uint64_t plat_process_start(uint32_t pid) {
    if (!pid) return 0;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return 0;
    const uint64_t t = process_created(h);
    CloseHandle(h);
    return t;
}

int plat_process_wait_end(uint32_t pid, uint64_t start, uint32_t ms) {
    if (!pid) return 1;
    // The handle keeps the id from passing to another process while it is held.
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return 1;
    int ended = 0;
    const uint64_t t = process_created(h);
    if (start && t != start)
        ended = 1;
    else
        ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

// Starts cmd as a new process; with breakaway, outside any job this process is in (where the
// job allows it). The process information, or false with the error in GetLastError.
static bool start_process(const wchar_t* app, wchar_t* cmd, DWORD flags, wchar_t* env, const wchar_t* dir,
                          STARTUPINFOW* si, bool inherit, PROCESS_INFORMATION* pi) {
    if (CreateProcessW(app, cmd, nullptr, nullptr, inherit, flags | CREATE_BREAKAWAY_FROM_JOB | CREATE_UNICODE_ENVIRONMENT,
                       env, dir, si, pi))
        return true;
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    return CreateProcessW(app, cmd, nullptr, nullptr, inherit, flags | CREATE_UNICODE_ENVIRONMENT, env, dir, si, pi);
}

int plat_restart(const char* const* extra) {
    // The new instance gets KEZ_RESTART_WAIT and the extra variables in its own environment; this
    // process's stays as it is, since changing it would race with other threads reading variables.
    char val[64];
    snprintf(val, sizeof val, "KEZ_RESTART_WAIT=%lu.%llu", (unsigned long)GetCurrentProcessId(),
             (unsigned long long)process_created(GetCurrentProcess()));
    size_t extras = 0;
    for (const char* const* x = extra; x && *x; x++) extras++;
    const char** set = (const char**)calloc(extras + 2, sizeof(char*));
    if (set) {
        for (size_t i = 0; i < extras; i++) set[i] = extra[i];
        set[extras] = val;
    }
    static wchar_t exe[PLAT_PATH_MAX];
    const wchar_t* line = GetCommandLineW();
    const size_t n = wcslen(line);
    wchar_t* cmd = (wchar_t*)malloc((n + 1) * sizeof(wchar_t));
    wchar_t* env = set ? win_env_block_set(set) : nullptr;
    int ok = 0;
    if (cmd && env && exe_path_wide(exe, PLAT_PATH_MAX)) {
        memcpy(cmd, line, (n + 1) * sizeof(wchar_t));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (start_process(exe, cmd, 0, env, nullptr, &si, false, &pi)) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            ok = 1;
        }
    }
    free(set);
    free(cmd);
    free(env);
    return ok;
}

// The program a bare name names: the first folder of PATH (from the environment copy) that holds
// it, as given or with ".exe" added.
static bool search_path(const wchar_t* name, wchar_t* out, size_t cap) {
    static char path_utf8[32768];
    size_t len = plat_getenv_size("PATH");
    if (!len || len >= sizeof path_utf8) return false;
    const EnvSnap* e = env_snapshot();
    const char* path = nullptr;
    for (size_t i = 0; i < e->n && !path; i++)
        if (!_strnicmp(e->vars[i], "PATH=", 5)) path = e->vars[i] + 5;
    if (!path) return false;
    static wchar_t wpath[32768];
    if (!win_wide(path, wpath, 32768)) return false;
    for (wchar_t* dir = wpath; *dir;) {
        wchar_t* end = wcschr(dir, L';');
        const size_t dn = end ? (size_t)(end - dir) : wcslen(dir);
        for (const wchar_t* ext : {L"", L".exe"}) {
            if (dn == 0 || dn + 1 + wcslen(name) + wcslen(ext) + 1 > cap) continue;
            wmemcpy(out, dir, dn);
            size_t k = dn;
            if (out[k - 1] != L'\\' && out[k - 1] != L'/') out[k++] = L'\\';
            swprintf(out + k, cap - k, L"%ls%ls", name, ext);
            const DWORD a = GetFileAttributesW(out);
            if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return true;
        }
        if (!end) break;
        dir = end + 1;
    }
    return false;
}

// The null device, inheritable, for a child's standard streams.
static HANDLE open_null(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

// Starts a process whose standard streams are the given handles and which inherits no other.
static bool start_with_handles(const wchar_t* app, wchar_t* cmd, DWORD flags, const wchar_t* dir, HANDLE in, HANDLE out,
                               HANDLE err, bool breakaway, PROCESS_INFORMATION* pi) {
    HANDLE list[3] = {in, out, err};
    const DWORD count = out == err ? 2 : 3;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* attrs = (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(size);
    bool ok = attrs && InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
              UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE), nullptr,
                                        nullptr);
    wchar_t* env = ok ? win_env_block(nullptr, nullptr) : nullptr;
    if (ok && env) {
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in;
        si.StartupInfo.hStdOutput = out;
        si.StartupInfo.hStdError = err;
        si.lpAttributeList = attrs;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        ok = breakaway ? start_process(app, cmd, flags, env, dir, &si.StartupInfo, true, pi)
                       : CreateProcessW(app, cmd, nullptr, nullptr, TRUE, flags | CREATE_UNICODE_ENVIRONMENT, env, dir,
                                        &si.StartupInfo, pi);
    } else {
        ok = false;
    }
    free(env);
    if (attrs) {
        DeleteProcThreadAttributeList(attrs);
        free(attrs);
    }
    return ok;
}

int plat_start_detached(const char* const* argv, const char* folder) {
    if (!argv || !argv[0] || !argv[0][0]) return 0;
    static wchar_t app[PLAT_PATH_MAX], dir[PLAT_PATH_MAX], name[PLAT_PATH_MAX];
    if (!win_wide(argv[0], name, PLAT_PATH_MAX)) return 0;
    if (wcschr(name, L'\\') || wcschr(name, L'/')) {
        wcscpy(app, name);
    } else if (!search_path(name, app, PLAT_PATH_MAX)) {
        return 0;
    }
    if (folder && *folder && !win_wide(folder, dir, PLAT_PATH_MAX)) return 0;
    wchar_t* cmd = win_command_line(argv);
    HANDLE in = open_null(false), out = open_null(true);
    PROCESS_INFORMATION pi{};
    // A process group and no console of its own: the console's events do not reach it, and it
    // outlives this process.
    const bool ok = cmd && in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                    start_with_handles(app, cmd, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS,
                                       folder && *folder ? dir : nullptr, in, out, out, true, &pi);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    free(cmd);
    if (!ok) return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 1;
}

// ---- a child program whose output is read ----
// PlatChild on this system: pid the child's id, fd its output's read end, guard the job whose
// end ends it and what it started, guard_fd the child's process handle (handles fit in 32 bits).

static HANDLE h_of(int v) { return (HANDLE)(intptr_t)v; }
static int v_of(HANDLE h) { return (int)(intptr_t)h; }

int plat_child_start(const char* path, const char* const* argv, PlatChild* out, const char* folder, int keep_input) {
    *out = PlatChild{};
    static wchar_t app[PLAT_PATH_MAX], dir[PLAT_PATH_MAX];
    if (!path || !argv || !argv[0] || !win_wide(path, app, PLAT_PATH_MAX)) return 0;
    if (folder && *folder && !win_wide(folder, dir, PLAT_PATH_MAX)) return 0;
    // An absolute path only: a drive's root or a share.
    const bool absolute = (iswalpha(app[0]) && app[1] == L':' && (app[2] == L'\\' || app[2] == L'/')) ||
                          (app[0] == L'\\' && app[1] == L'\\');
    if (!absolute) return 0;
    // The output: a pipe whose read end waits with a time-out (an anonymous pipe cannot).
    static volatile LONG serial;
    wchar_t pipe_name[96];
    swprintf(pipe_name, 96, L"\\\\.\\pipe\\kez-child-%lu-%ld", (unsigned long)GetCurrentProcessId(),
             (long)InterlockedIncrement(&serial));
    HANDLE rd = CreateNamedPipeW(pipe_name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr);
    if (rd == INVALID_HANDLE_VALUE) return 0;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE wr = CreateFileW(pipe_name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
    // This process's standard input, as an inheritable handle of its own; else the null device.
    HANDLE in = INVALID_HANDLE_VALUE;
    const HANDLE std_in = keep_input ? GetStdHandle(STD_INPUT_HANDLE) : nullptr;
    if (std_in && std_in != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), std_in, GetCurrentProcess(), &in, 0, TRUE, DUPLICATE_SAME_ACCESS))
        in = INVALID_HANDLE_VALUE;
    if (in == INVALID_HANDLE_VALUE) in = open_null(false);
    // What the child starts stays in the job, but for a program it starts detached
    // (plat_start_detached breaks away), as a new session leaves the child's group on Linux.
    HANDLE job = win_kill_job(true);
    wchar_t* cmd = win_command_line(argv);
    PROCESS_INFORMATION pi{};
    bool ok = wr != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE && job && cmd &&
              start_with_handles(app, cmd, CREATE_SUSPENDED | CREATE_NO_WINDOW, folder && *folder ? dir : nullptr, in, wr,
                                 wr, true, &pi);
    // Without the job the child would outlive this process's death: it is not let run.
    if (ok && !AssignProcessToJobObject(job, pi.hProcess)) {
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        ok = false;
    }
    free(cmd);
    if (wr != INVALID_HANDLE_VALUE) CloseHandle(wr);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (!ok) {
        if (job) CloseHandle(job);
        CloseHandle(rd);
        return 0;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    out->pid = (int32_t)pi.dwProcessId;
    out->fd = v_of(rd);
    out->guard = v_of(job);
    out->guard_fd = v_of(pi.hProcess);
    return 1;
}

int64_t plat_child_read(const PlatChild* c, void* buf, size_t n, uint32_t ms) {
    if (c->fd == -1) return 0;
    HANDLE rd = h_of(c->fd);
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!o.hEvent) return -1;
    DWORD got = 0;
    int64_t r;
    if (ReadFile(rd, buf, n > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)n, &got, &o)) {
        r = got;
    } else if (GetLastError() != ERROR_IO_PENDING) {
        r = 0;  // the end of the output (every writer closed), or a broken pipe
    } else {
        if (WaitForSingleObject(o.hEvent, ms) != WAIT_OBJECT_0) CancelIoEx(rd, &o);
        // What came before the cancel still counts.
        if (GetOverlappedResult(rd, &o, &got, TRUE))
            r = got;
        else
            r = GetLastError() == ERROR_OPERATION_ABORTED ? -1 : 0;
    }
    CloseHandle(o.hEvent);
    return r;
}

int plat_child_ended(const PlatChild* c) {
    if (c->pid <= 0 || c->guard_fd == -1) return 1;
    return WaitForSingleObject(h_of(c->guard_fd), 0) == WAIT_OBJECT_0;
}

int plat_child_exit_code(const PlatChild* c) {
    DWORD code = 0;
    if (c->pid <= 0 || c->guard_fd == -1 || WaitForSingleObject(h_of(c->guard_fd), 0) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(h_of(c->guard_fd), &code))
        return -1;
    return (int)code;
}

void plat_child_kill(PlatChild* c) {
    if (c->guard && c->guard != -1) {
        // The whole job: the child and what it started.
        TerminateJobObject(h_of(c->guard), 1);
        CloseHandle(h_of(c->guard));
    }
    if (c->guard_fd != -1 && c->guard_fd) {
        if (!c->guard) TerminateProcess(h_of(c->guard_fd), 1);
        WaitForSingleObject(h_of(c->guard_fd), INFINITE);
        CloseHandle(h_of(c->guard_fd));
    }
    c->pid = 0;
    c->guard = 0;
    c->guard_fd = -1;
}

void plat_child_close(PlatChild* c) {
    if (c->pid > 0 || c->guard > 0) plat_child_kill(c);
    if (c->fd != -1) CloseHandle(h_of(c->fd));
    c->fd = -1;
}

int plat_file_runnable(const char* path) {
    static thread_local wchar_t w[PLAT_PATH_MAX];
    if (!path || !win_wide(path, w, PLAT_PATH_MAX)) return 0;
    for (wchar_t* s = w; *s; s++)
        if (*s == L'/') *s = L'\\';
    const DWORD a = GetFileAttributesW(w);
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    // What CreateProcess runs by itself.
    const wchar_t* dot = wcsrchr(w, L'.');
    return dot && !wcschr(dot, L'\\') && (!_wcsicmp(dot, L".exe") || !_wcsicmp(dot, L".com"));
}

// Nothing marks a file as a program here: its name does.
int plat_file_install_program(const char* from, const char* to) { return plat_file_replace(from, to); }

uintptr_t plat_exe_base() { return (uintptr_t)GetModuleHandleW(nullptr); }

int plat_module_of(uintptr_t addr, char* name, size_t cap, uintptr_t* base) {
    HMODULE m = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCWSTR)addr, &m) ||
        !m)
        return 0;
    if (name && cap) {
        static thread_local wchar_t path[PLAT_PATH_MAX];
        const DWORD n = GetModuleFileNameW(m, path, PLAT_PATH_MAX);
        name[0] = 0;
        if (n && n < PLAT_PATH_MAX) {
            const wchar_t* sep = wcsrchr(path, L'\\');
            const wchar_t* file = sep ? sep + 1 : path;
            if (!win_utf8(file, name, cap)) name[0] = 0;
        }
    }
    if (base) *base = (uintptr_t)m;
    return 1;
}

int plat_is_wine() {
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    return nt && GetProcAddress(nt, "wine_get_version") ? 1 : 0;
}

static char locale_buf[85];
static PlatOnce locale_once;

static void locale_setup(void*) {
    wchar_t w[LOCALE_NAME_MAX_LENGTH] = {};
    if (!GetUserDefaultLocaleName(w, LOCALE_NAME_MAX_LENGTH)) return;
    size_t k = 0;
    for (const wchar_t* s = w; *s && k < 84; s++) {
        if (*s < 1 || *s > 127) break;
        locale_buf[k++] = (char)*s;
    }
    locale_buf[k] = 0;
}

const char* plat_user_locale() {
    plat_once(&locale_once, locale_setup, nullptr);
    return locale_buf;
}

static thread_local char lib_error[512];
static thread_local int lib_absent;

// "Windows error %lu" with the system's code of this thread's last failure: callers put it in
// their own line ("game_host: could not load %s (Windows error %lu)").
static void note_lib_error() {
    snprintf(lib_error, sizeof lib_error, "Windows error %lu", (unsigned long)GetLastError());
}

void* plat_lib_open(const char* name) {
    if (!name) return nullptr;
    static thread_local wchar_t w[PLAT_PATH_MAX];
    if (!win_wide(name, w, PLAT_PATH_MAX)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        note_lib_error();
        return nullptr;
    }
    HMODULE h;
    if (wcschr(w, L'\\') || wcschr(w, L'/')) {
        for (wchar_t* s = w; *s; s++)
            if (*s == L'/') *s = L'\\';
        // A path: that file, its own dependencies looked for beside it first.
        const bool absolute = (iswalpha(w[0]) && w[1] == L':' && w[2] == L'\\') || (w[0] == L'\\' && w[1] == L'\\');
        h = LoadLibraryExW(w, nullptr, absolute ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    } else {
        // A bare name goes through the system folder only, never the executable's folder.
        h = win_system_lib(w);
    }
    const DWORD e = h ? 0 : GetLastError();
    if (h)
        lib_error[0] = 0;
    else
        note_lib_error();
    // A library it needs that is missing gives the same code: absent only when the file itself
    // is not there (a bare name: in the system folder).
    lib_absent = 0;
    if (!h && e == ERROR_MOD_NOT_FOUND) {
        static thread_local wchar_t file[PLAT_PATH_MAX];
        const bool path = wcschr(w, L'\\') != nullptr;
        const UINT n = path ? 0 : GetSystemDirectoryW(file, PLAT_PATH_MAX);
        if (path) lib_absent = GetFileAttributesW(w) == INVALID_FILE_ATTRIBUTES;
        else if (n && n + 1 + wcslen(w) < PLAT_PATH_MAX) {
            file[n] = L'\\';
            wcscpy(file + n + 1, w);
            lib_absent = GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES;
        }
    }
    return (void*)h;
}

void* plat_lib_sym(void* lib, const char* name) {
    if (!lib || !name) return nullptr;
    void* p = (void*)GetProcAddress((HMODULE)lib, name);
    if (p)
        lib_error[0] = 0;
    else
        note_lib_error();
    return p;
}

const char* plat_lib_error() { return lib_error; }

int plat_lib_absent() { return lib_absent; }

size_t plat_exe_path(char* out, size_t cap) {
    if (!out || cap < 2) return 0;
    static thread_local wchar_t w[PLAT_PATH_MAX];
    if (!exe_path_wide(w, PLAT_PATH_MAX) || !win_utf8(w, out, cap)) {
        out[0] = 0;
        return 0;
    }
    return strlen(out);
}

static char exe_dir[PLAT_PATH_MAX];
static PlatOnce exe_dir_once;

static void exe_dir_find(void*) {
    char exe[sizeof exe_dir];
    if (!plat_exe_path(exe, sizeof exe)) return;
    const char* sep = plat_last_sep(exe);
    if (!sep) return;
    size_t n = (size_t)(sep - exe);
    // A drive's root keeps its separator ("C:" alone is that drive's current folder).
    if (n == 2 && exe[1] == ':') n = 3;
    if (n == 0) n = 1;
    memcpy(exe_dir, exe, n);
    exe_dir[n] = 0;
}

const char* plat_exe_dir() {
    plat_once(&exe_dir_once, exe_dir_find, nullptr);
    return exe_dir;
}

// The C runtime's own splitter, over the wide command line.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, void* startup);

char** plat_main_args(int* argc, char** argv) {
    int n = 0;
    wchar_t** wargv = nullptr;
    wchar_t** wenv = nullptr;
    int startup[1] = {0};  // the C runtime's _startupinfo: its new-handler mode
    if (__wgetmainargs(&n, &wargv, &wenv, 0, startup) < 0 || !wargv || n < 0) return argv;
    char** out = (char**)calloc((size_t)n + 1, sizeof(char*));
    if (!out) return argv;
    for (int i = 0; i < n; i++) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        out[i] = bytes > 0 ? (char*)malloc((size_t)bytes) : nullptr;
        if (!out[i] || !WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, out[i], bytes, nullptr, nullptr)) return argv;
    }
    *argc = n;
    return out;
}

uint32_t plat_process_id() { return GetCurrentProcessId(); }

// ---- environment ----
// A copy of the environment taken before any thread starts, in UTF-8. Readers here only ever load
// one pointer to a list that never changes; plat_setenv publishes a new list; old lists are kept,
// as readers may still walk them (changes are a handful per run). Names compare without regard to
// case, as the system's do.

static constexpr size_t ENV_VALUE_MAX = 2048;
static constexpr size_t ENV_NAME_MAX = 255;

static EnvSnap* env_snap;
static PlatMutex env_write;  // one change at a time

static void env_snapshot_take(void*) {
    wchar_t* block = GetEnvironmentStringsW();
    size_t n = 0;
    for (const wchar_t* s = block; s && *s; s += wcslen(s) + 1) n++;
    EnvSnap* e = (EnvSnap*)malloc(sizeof(EnvSnap));
    const char** vars = (const char**)calloc(n + 1, sizeof(char*));
    if (!e || !vars) abort();
    size_t k = 0;
    for (const wchar_t* s = block; s && *s; s += wcslen(s) + 1) {
        const int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, -1, nullptr, 0, nullptr, nullptr);
        if (len <= 0) continue;  // not convertible: left out
        char* v = (char*)malloc((size_t)len);
        if (!v) continue;
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, -1, v, len, nullptr, nullptr);
        // "=C:=C:\\..." entries (the drives' current folders) have no name; kept for children.
        if (!strchr(v + 1, '=') && v[0] != '=') {
            free(v);
            continue;
        }
        vars[k++] = v;
    }
    if (block) FreeEnvironmentStringsW(block);
    e->n = k;
    e->vars = vars;
    __atomic_store_n(&env_snap, e, __ATOMIC_RELEASE);
}

static const EnvSnap* env_snapshot() {
    const EnvSnap* e = __atomic_load_n(&env_snap, __ATOMIC_ACQUIRE);
    if (e) return e;
    plat_once(&env_once, env_snapshot_take, nullptr);
    return __atomic_load_n(&env_snap, __ATOMIC_ACQUIRE);
}

static size_t env_index(const EnvSnap* e, const char* name, size_t len) {
    for (size_t i = 0; i < e->n; i++)
        if (!_strnicmp(e->vars[i], name, len) && e->vars[i][len] == '=') return i;
    return e->n;
}

static const char* env_find(const char* name) {
    const EnvSnap* e = env_snapshot();
    size_t len = strlen(name);
    size_t i = env_index(e, name, len);
    return i < e->n ? e->vars[i] + len + 1 : nullptr;
}

static bool env_name_ok(const char* name) {
    return name && *name && strlen(name) <= ENV_NAME_MAX && !strchr(name, '=');
}

size_t plat_getenv(const char* name, char* out, size_t cap) {
    if (out && cap) out[0] = 0;
    if (!env_name_ok(name)) return 0;
    const char* v = env_find(name);
    if (!v || !*v) return 0;
    // The limit counts the system's UTF-16 units.
    const int units = MultiByteToWideChar(CP_UTF8, 0, v, -1, nullptr, 0);
    size_t n = strlen(v);
    if (units <= 0 || (size_t)units - 1 >= ENV_VALUE_MAX || !out || n >= cap) return 0;
    memcpy(out, v, n + 1);
    return n;
}

size_t plat_getenv_size(const char* name) {
    if (!env_name_ok(name)) return 0;
    const char* v = env_find(name);
    return v ? strlen(v) : 0;
}

void plat_env_each(const char* prefix, void (*each)(const char* name, void* ctx), void* ctx) {
    if (!prefix || !each) return;
    const EnvSnap* e = env_snapshot();
    const size_t pn = strlen(prefix);
    for (size_t i = 0; i < e->n; i++) {
        const char* v = e->vars[i];
        const char* eq = strchr(v + 1, '=');
        if (v[0] == '=' || !eq || !eq[1] || _strnicmp(v, prefix, pn) != 0 || (size_t)(eq - v) > ENV_NAME_MAX) continue;
        char name[ENV_NAME_MAX + 1];
        memcpy(name, v, (size_t)(eq - v));
        name[eq - v] = 0;
        each(name, ctx);
    }
}

int plat_setenv(const char* name, const char* value) {
    if (!name || !*name || strchr(name, '=')) return 0;
    bool set = value && *value;
    const size_t len = strlen(name);
    const size_t vlen = set ? strlen(value) : 0;
    wchar_t* wentry = (wchar_t*)malloc((len + vlen + 2) * sizeof(wchar_t));
    char* entry = (char*)malloc(len + vlen + 2);
    if (!wentry || !entry) {
        free(wentry);
        free(entry);
        return 0;
    }
    memcpy(entry, name, len);
    entry[len] = '=';
    memcpy(entry + len + 1, set ? value : "", vlen + 1);
    plat_mutex_lock(&env_write);
    // The system's environment (children, libraries that ask the system) and the C runtime's copy
    // (getenv, the time zone): "NAME=" removes it from both.
    int ok = win_wide(entry, wentry, len + vlen + 2);
    if (ok) {
        wentry[len] = 0;
        ok = SetEnvironmentVariableW(wentry, set ? wentry + len + 1 : nullptr) || !set;
        wentry[len] = L'=';
        ok = ok && _wputenv(wentry) == 0;
    }
    free(wentry);
    const EnvSnap* old = env_snapshot();
    size_t at = env_index(old, name, len);
    EnvSnap* e = (EnvSnap*)malloc(sizeof(EnvSnap));
    const char** vars = (const char**)calloc(old->n + 2, sizeof(char*));
    if (ok && e && vars) {
        size_t k = 0;
        for (size_t i = 0; i < old->n; i++)
            if (i != at) vars[k++] = old->vars[i];
        if (set) vars[k++] = entry;
        else free(entry);
        e->n = k;
        e->vars = vars;
        __atomic_store_n(&env_snap, e, __ATOMIC_RELEASE);
    } else {
        ok = 0;
        free(e);
        free(vars);
        free(entry);
    }
    plat_mutex_unlock(&env_write);
    return ok;
}

wchar_t* win_env_block(const char* name, const char* value) {
    if (!name) return win_env_block_set(nullptr);
    const size_t len = strlen(name);
    char* entry = (char*)malloc(len + (value ? strlen(value) : 0) + 2);
    if (!entry) return nullptr;
    snprintf(entry, len + (value ? strlen(value) : 0) + 2, "%s=%s", name, value ? value : "");
    // "NAME=" alone removes it: an empty value is no value.
    const char* const set[] = {entry, nullptr};
    wchar_t* block = win_env_block_set(set);
    free(entry);
    return block;
}

wchar_t* win_env_block_set(const char* const* set) {
    const EnvSnap* e = env_snapshot();
    // Whether the snapshot's variable i is one of set's names (the system's names ignore case).
    auto replaced = [&](size_t i) {
        for (const char* const* s = set; s && *s; s++) {
            const char* eq = strchr(*s, '=');
            if (eq && eq > *s && !_strnicmp(e->vars[i], *s, (size_t)(eq - *s)) && e->vars[i][eq - *s] == '=')
                return true;
        }
        return false;
    };
    size_t units = 2;
    for (size_t i = 0; i < e->n; i++) units += strlen(e->vars[i]) + 1;
    for (const char* const* s = set; s && *s; s++) units += strlen(*s) + 1;
    wchar_t* block = (wchar_t*)malloc(units * sizeof(wchar_t));
    if (!block) return nullptr;
    wchar_t* o = block;
    auto put = [&](const char* s) {
        if (!win_wide(s, o, units - (size_t)(o - block))) return false;
        o += wcslen(o) + 1;
        return true;
    };
    for (size_t i = 0; i < e->n; i++)
        if (!replaced(i) && !put(e->vars[i])) {
            free(block);
            return nullptr;
        }
    for (const char* const* s = set; s && *s; s++) {
        const char* eq = strchr(*s, '=');
        if (!eq || eq == *s || !eq[1]) continue;
        if (!put(*s)) {
            free(block);
            return nullptr;
        }
    }
    if (o == block) *o++ = 0;  // an empty block still has two terminators
    *o = 0;
    return block;
}

// ---- standard streams ----

void plat_std_fds_fill() {
    // A stream the process was started without gets the null device, so that what is written to
    // it goes nowhere rather than failing in every writer.
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; i++) {
        HANDLE h = GetStdHandle(which[i]);
        if (h && h != INVALID_HANDLE_VALUE) continue;
        HANDLE n = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (n != INVALID_HANDLE_VALUE) SetStdHandle(which[i], n);
    }
    // The streams carry the bytes written, as on Linux: no carriage return before each line end.
    for (int fd = 0; fd <= 2; fd++) _setmode(fd, _O_BINARY);
}

// A write to a pipe nobody reads fails here already: nothing to do.
void plat_sigpipe_ignore() {}

// ---- the console's events ----
// Ctrl+C and Ctrl+Break are the interrupt (the C runtime's SIGINT and SIGBREAK): fn, then the end
// the system gives them. Closing the console (the hang-up), logging off and shutting down (requests
// to end) take the program's normal end on the "hang-up" thread, while the handler holds the
// system's own end off (the system ends the process when the handler returns, or a few seconds
// later).

namespace {

struct Console {
    void (*end_fn)(const char*, int);
    void (*hang_fn)(int kind, const char* name);
    HANDLE hang_event;
    volatile LONG ending;
    volatile LONG hung;      // the first console event of the end, written before hang_event is set
    volatile LONG installed;
} g_console;

constexpr DWORD STATUS_CTRL_C_EXIT = 0xC000013A;

BOOL WINAPI on_console(DWORD ev) {
    switch (ev) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
        void (*fn)(const char*, int) = __atomic_load_n(&g_console.end_fn, __ATOMIC_ACQUIRE);
        if (!fn) return FALSE;
        // A second one meanwhile ends the process at once.
        if (InterlockedExchange(&g_console.ending, 1)) TerminateProcess(GetCurrentProcess(), STATUS_CTRL_C_EXIT);
        if (ev == CTRL_C_EVENT)
            fn("SIGINT", 2);
        else
            fn("SIGBREAK", 21);
        TerminateProcess(GetCurrentProcess(), STATUS_CTRL_C_EXIT);
        return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (!__atomic_load_n(&g_console.hang_fn, __ATOMIC_ACQUIRE)) return FALSE;
        if (!InterlockedCompareExchange(&g_console.hung, (LONG)ev + 1, 0)) SetEvent(g_console.hang_event);
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

void console_install() {
    if (!InterlockedExchange(&g_console.installed, 1)) SetConsoleCtrlHandler(on_console, TRUE);
}

void hangup_main(void*) {
    WaitForSingleObject(g_console.hang_event, INFINITE);
    // The console closed is the hang-up; a logoff or a shutdown asks the program to end.
    switch ((DWORD)g_console.hung - 1) {
    case CTRL_CLOSE_EVENT:
        g_console.hang_fn(PLAT_END_HANGUP, "CTRL_CLOSE_EVENT");
        break;
    case CTRL_LOGOFF_EVENT:
        g_console.hang_fn(PLAT_END_TERM, "CTRL_LOGOFF_EVENT");
        break;
    default:
        g_console.hang_fn(PLAT_END_TERM, "CTRL_SHUTDOWN_EVENT");
        break;
    }
}

}  // namespace

int plat_hangup_signal(void (*fn)(int kind, const char* name)) {
    if (g_console.hang_fn || !fn) return 0;
    g_console.hang_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_console.hang_event) return 0;
    // The program's whole end runs on it (saves, files): more than the least stack.
    if (!plat_thread_spawn(hangup_main, nullptr, "hang-up", 1 << 20)) return 0;
    __atomic_store_n(&g_console.hang_fn, fn, __ATOMIC_RELEASE);
    console_install();
    return 1;
}

void plat_end_signals(void (*fn)(const char* name, int number)) {
    __atomic_store_n(&g_console.end_fn, fn, __ATOMIC_RELEASE);
    console_install();
}

// ---- time and randomness ----

// 100 ns units from 1601-01-01 to 1970-01-01.
static constexpr uint64_t EPOCH_1601_100NS = 116444736000000000ull;

uint64_t plat_unix_time_ns() {
    FILETIME f;
    GetSystemTimePreciseAsFileTime(&f);
    return filetime_u64(f) * 100 - EPOCH_1601_100NS * 100;
}

uint64_t plat_process_uptime_ns() {
    const uint64_t start = process_created(GetCurrentProcess());
    FILETIME f;
    GetSystemTimeAsFileTime(&f);
    const uint64_t now = filetime_u64(f);
    return start && now > start ? (now - start) * 100 : 0;
}

void plat_local_time(struct tm* out) {
    __time64_t now = _time64(nullptr);
    if (_localtime64_s(out, &now) != 0) memset(out, 0, sizeof *out);
}

int plat_localtime(int64_t unix_s, struct tm* out) {
    __time64_t t = (__time64_t)unix_s;
    return _localtime64_s(out, &t) == 0;
}

int plat_gmtime(int64_t unix_s, struct tm* out) {
    // The proleptic Gregorian calendar from days since 1970 (400-year eras of 146097 days, years
    // starting on 1 March): every time the C library's would take, before 1970 too.
    int64_t days = unix_s / 86400, secs = unix_s % 86400;
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    if (y - 1900 > INT_MAX || y - 1900 < INT_MIN) return 0;
    memset(out, 0, sizeof *out);
    out->tm_year = (int)(y - 1900);
    out->tm_mon = (int)(m - 1);
    out->tm_mday = (int)d;
    out->tm_hour = (int)(secs / 3600);
    out->tm_min = (int)(secs / 60 % 60);
    out->tm_sec = (int)(secs % 60);
    out->tm_wday = (int)(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    out->tm_yday = before[m - 1] + (int)d - 1 + (leap && m > 2);
    return 1;
}

int64_t plat_tz_west() {
    _tzset();
    __time64_t now = _time64(nullptr);
    struct tm tm;
    if (_localtime64_s(&tm, &now) != 0) return 0;
    // The local civil time read as UTC, against the time itself: daylight saving included.
    const __time64_t as_utc = _mkgmtime64(&tm);
    return as_utc == -1 ? 0 : (int64_t)(now - as_utc);
}

using GenRandomFn = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
static GenRandomFn gen_random;
static PlatOnce random_once;

static void random_load(void*) {
    HMODULE b = win_system_lib(L"bcrypt.dll");
    if (b) gen_random = (GenRandomFn)(void*)GetProcAddress(b, "BCryptGenRandom");
}

int plat_random(void* out, size_t n) {
    constexpr ULONG USE_SYSTEM_PREFERRED_RNG = 0x2;
    if (!n) return 1;
    plat_once(&random_once, random_load, nullptr);
    if (!gen_random) return 0;
    uint8_t* p = (uint8_t*)out;
    while (n) {
        const ULONG part = n > 0x10000000 ? 0x10000000 : (ULONG)n;
        if (gen_random(nullptr, p, part, USE_SYSTEM_PREFERRED_RNG) != 0) return 0;
        p += part;
        n -= part;
    }
    return 1;
}

// ---- machine memory ----

void plat_mem_info(float* used_mib, float* total_mib, float* process_mib) {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    const bool sys = GlobalMemoryStatusEx(&m);
    PROCESS_MEMORY_COUNTERS pc{};
    const bool own = K32GetProcessMemoryInfo(GetCurrentProcess(), &pc, sizeof pc);
    if (total_mib) *total_mib = sys ? (float)(m.ullTotalPhys >> 20) : -1.f;
    if (used_mib) *used_mib = sys ? (float)((m.ullTotalPhys - m.ullAvailPhys) >> 20) : -1.f;
    if (process_mib) *process_mib = own ? (float)(pc.WorkingSetSize >> 20) : -1.f;
}

void plat_commit_info(double* process_mib, double* used_mib, double* limit_mib) {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    const bool sys = GlobalMemoryStatusEx(&m);
    PROCESS_MEMORY_COUNTERS_EX pc{};
    const bool own = K32GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS*)&pc, sizeof pc);
    const double mib = 1.0 / (1 << 20);
    // The commit charge: PagefileUsage is the same figure, and the one every system fills in.
    const SIZE_T commit = pc.PrivateUsage > pc.PagefileUsage ? pc.PrivateUsage : pc.PagefileUsage;
    if (process_mib) *process_mib = own ? (double)commit * mib : -1;
    if (used_mib) *used_mib = sys ? (double)(m.ullTotalPageFile - m.ullAvailPageFile) * mib : -1;
    if (limit_mib) *limit_mib = sys ? (double)m.ullTotalPageFile * mib : -1;
}
