// Hardware write watchpoints for the diagnostic write watch: the debug registers of every thread
// (DR0..DR3 with the local-enable, write-condition and length bits of DR7), set through
// SetThreadContext; a hit is a single-step exception on the thread that wrote, taken by a
// vectored handler installed first, with the thread's stack there to walk.
//
// Threads: the "hw watch" thread takes a snapshot of the process's threads every 100 ms and arms
// those it has not armed yet (a stopped thread, its registers read, changed and written back);
// threads the platform starts arm themselves before they run anything. The table of armed threads
// is guarded by W.lock. The handler only reads the watch state, written before it is installed.
//
// Some machines (a virtual one, Wine without the rights to set another thread's debug registers)
// accept the registers and never fire: arming first checks that a write to a scratch word is seen,
// and treats silence as a refusal.
#include <windows.h>
#include <tlhelp32.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/windows_internal.h"

namespace {

constexpr int MAX_THREADS = 4096;  // thread ids remembered; beyond that no more are armed
constexpr int MAX_STARTS = 24;     // function starts handed to the hook
constexpr int MAX_STEPS = 64;      // unwind steps
constexpr DWORD SCAN_MS = 100;
constexpr int CHECK_WAIT_MS = 50;  // how long the arming check waits for its hit

struct Watch {
    SRWLOCK lock;  // the armed table; also serialises plat_hw_watch
    volatile int on;        // set once the state below is final
    volatile int checking;  // the scratch word is watched (the arming check)
    int refused;            // a first request was refused for good
    uint64_t addr[4];
    int len[4];
    int n;
    PlatWatchFn fn;
    uint64_t exe_lo, exe_hi;  // the executable's image
    DWORD armed[MAX_THREADS];
    uint8_t alive[MAX_THREADS];  // seen in the last scan
    int narmed;
    DWORD watch_tid;
    volatile LONG scratch_hits;
};
Watch W;
volatile uint64_t scratch_word;

// DR7 for n slots: local enable (bit 2i), break on data writes (01 at bit 16 + 4i) and the length
// code at bit 18 + 4i (1 byte 0, 2 bytes 1, 8 bytes 2, 4 bytes 3).
DWORD64 dr7_of(const int* len, int n) {
    DWORD64 v = 0;
    for (int i = 0; i < n; i++) {
        const DWORD64 code = len[i] == 1 ? 0 : len[i] == 2 ? 1 : len[i] == 8 ? 2 : 3;
        v |= 1ull << (2 * i) | 1ull << (16 + 4 * i) | code << (18 + 4 * i);
    }
    return v;
}

// Sets a thread's debug registers; the calling thread's own through its pseudo-handle.
bool set_debug_registers(DWORD tid, const uint64_t* addr, const int* len, int n) {
    const bool self = tid == GetCurrentThreadId();
    HANDLE h = self ? GetCurrentThread()
                    : OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION,
                                 FALSE, tid);
    if (!h) return false;
    bool ok = self || SuspendThread(h) != (DWORD)-1;
    if (ok) {
        CONTEXT ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
        ok = GetThreadContext(h, &ctx) != 0;
        if (ok) {
            DWORD64* dr[4] = {&ctx.Dr0, &ctx.Dr1, &ctx.Dr2, &ctx.Dr3};
            for (int i = 0; i < 4; i++) *dr[i] = i < n ? addr[i] : 0;
            ctx.Dr7 = dr7_of(len, n);
            ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
            ok = SetThreadContext(h, &ctx) != 0;
        }
        if (!self) ResumeThread(h);
    }
    if (!self) CloseHandle(h);
    return ok;
}

int find_armed(DWORD tid) {
    for (int i = 0; i < W.narmed; i++)
        if (W.armed[i] == tid) return i;
    return -1;
}

// Arms tid and remembers it when that took. W.lock held.
void arm_thread(DWORD tid) {
    if (W.narmed >= MAX_THREADS || find_armed(tid) >= 0) return;
    if (set_debug_registers(tid, W.addr, W.len, W.n)) {
        W.alive[W.narmed] = 1;
        W.armed[W.narmed++] = tid;
    }
}

// Arms the process's threads not armed yet and forgets those that ended (their ids come again).
// W.lock held.
void scan(DWORD self) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    for (int i = 0; i < W.narmed; i++) W.alive[i] = 0;
    const DWORD pid = GetCurrentProcessId();
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid || te.th32ThreadID == self) continue;
        const int i = find_armed(te.th32ThreadID);
        if (i >= 0)
            W.alive[i] = 1;
        else
            arm_thread(te.th32ThreadID);
    }
    CloseHandle(snap);
    for (int i = 0; i < W.narmed;) {
        if (W.alive[i]) {
            i++;
        } else {
            W.narmed--;
            W.armed[i] = W.armed[W.narmed];
            W.alive[i] = W.alive[W.narmed];
        }
    }
}

void watch_main(void*) {
    const DWORD self = GetCurrentThreadId();
    AcquireSRWLockExclusive(&W.lock);
    W.watch_tid = self;
    // Its own start armed it: it never writes guest memory.
    const int i = find_armed(self);
    if (i >= 0) {
        set_debug_registers(self, W.addr, W.len, 0);
        W.narmed--;
        W.armed[i] = W.armed[W.narmed];
        W.alive[i] = W.alive[W.narmed];
    }
    ReleaseSRWLockExclusive(&W.lock);
    for (;;) {
        Sleep(SCAN_MS);
        AcquireSRWLockExclusive(&W.lock);
        scan(self);
        ReleaseSRWLockExclusive(&W.lock);
    }
}

bool in_ranges(uint64_t a) {
    if (a >= W.exe_lo && a < W.exe_hi) return true;
    const char* kept = windows_kept_module();
    const char* name;
    return kept[0] && windows_image_of(a, &name) && _stricmp(name, kept) == 0;
}

LONG CALLBACK on_hit(EXCEPTION_POINTERS* ep) {
    if (ep->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP) return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* c = ep->ContextRecord;
    const DWORD64 hit = c->Dr6 & 0xF;
    if (!hit) return EXCEPTION_CONTINUE_SEARCH;
    c->Dr6 = 0;
    if (__atomic_load_n(&W.checking, __ATOMIC_ACQUIRE)) {
        InterlockedIncrement(&W.scratch_hits);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (!__atomic_load_n(&W.on, __ATOMIC_ACQUIRE)) return EXCEPTION_CONTINUE_EXECUTION;
    int slot = 0;
    while (!(hit & (1u << slot))) slot++;
    // The functions on the writer's stack, innermost first, inside the executable or kept module.
    uint64_t starts[MAX_STARTS];
    int count = 0;
    CONTEXT u = *c;
    for (int step = 0; step < MAX_STEPS && count < MAX_STARTS && u.Rip; step++) {
        DWORD64 image = 0;
        PRUNTIME_FUNCTION fe = RtlLookupFunctionEntry(u.Rip, &image, nullptr);
        if (!fe) break;
        if (in_ranges(u.Rip)) starts[count++] = image + fe->BeginAddress;
        void* data;
        DWORD64 frame;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, u.Rip, fe, &u, &data, &frame, nullptr);
    }
    W.fn(slot, c->Rip, starts, count);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Whether a debug register on this machine fires: one on a scratch word of this thread, written.
bool breakpoints_fire() {
    const uint64_t addr = (uint64_t)(uintptr_t)&scratch_word;
    const int len = 8;
    const DWORD self = GetCurrentThreadId();
    __atomic_store_n(&W.checking, 1, __ATOMIC_RELEASE);
    if (!set_debug_registers(self, &addr, &len, 1)) {
        __atomic_store_n(&W.checking, 0, __ATOMIC_RELEASE);
        return false;
    }
    const LONG before = W.scratch_hits;
    scratch_word = scratch_word + 1;
    bool seen = false;
    for (int i = 0; i < CHECK_WAIT_MS && !seen; i++) {
        seen = W.scratch_hits != before;
        if (!seen) Sleep(1);
    }
    set_debug_registers(self, &addr, &len, 0);
    __atomic_store_n(&W.checking, 0, __ATOMIC_RELEASE);
    return seen;
}

}  // namespace

int plat_hw_watch(const uint64_t* addr, const int* len, int n, PlatWatchFn fn) {
    if (!fn || plat_hw_watch_refusal(addr, len, n)) return 0;
    AcquireSRWLockExclusive(&W.lock);
    if (W.on || W.refused) {
        ReleaseSRWLockExclusive(&W.lock);
        return 0;
    }
    AddVectoredExceptionHandler(1, on_hit);
    if (!breakpoints_fire()) {
        // Refused for good: a second request finds it so.
        W.refused = 1;
        ReleaseSRWLockExclusive(&W.lock);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        W.addr[i] = addr[i];
        W.len[i] = len[i];
    }
    W.n = n;
    W.fn = fn;
    const char* name;
    W.exe_lo = windows_image_of((uint64_t)(uintptr_t)&plat_hw_watch, &name);
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(W.exe_lo + ((const IMAGE_DOS_HEADER*)W.exe_lo)->e_lfanew);
    W.exe_hi = W.exe_lo + nt->OptionalHeader.SizeOfImage;
    __atomic_store_n(&W.on, 1, __ATOMIC_RELEASE);
    // Every thread that exists now, the caller too, before anything else can write.
    arm_thread(GetCurrentThreadId());
    scan(GetCurrentThreadId());
    ReleaseSRWLockExclusive(&W.lock);
    if (!plat_thread_spawn(watch_main, nullptr, "hw watch", 64u << 10)) return 0;
    return 1;
}

int plat_hw_watch_armed_threads() {
    AcquireSRWLockShared(&W.lock);
    const int n = W.narmed;
    ReleaseSRWLockShared(&W.lock);
    return n;
}

void windows_watch_thread_started() {
    if (!__atomic_load_n(&W.on, __ATOMIC_ACQUIRE)) return;
    AcquireSRWLockExclusive(&W.lock);
    arm_thread(GetCurrentThreadId());
    ReleaseSRWLockExclusive(&W.lock);
}
