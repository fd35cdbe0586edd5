// Windows implementation of the platform layer: memory reservations, commits and protections,
// written-page tracking, the fault handler with its lazy commits, the crash hooks, and the check
// read of a file before it is mapped.
//
// Every reservation keeps one state byte per page, as on the other side of the layer: the logical
// state the callers see, which differs from the host protection while a page is write-watched in
// software. Write watching takes one of two forms, chosen when the range is reserved:
// - Windows: the system's own (MEM_WRITE_WATCH, GetWriteWatch with reset), which costs no fault.
//   A page committed since the last reset also counts as written (its contents changed to zero),
//   kept in the state byte; GetWriteWatch is asked one chunk at a time into a buffer that holds the
//   whole chunk, so whatever the system resets it has reported, and what does not fit the caller's
//   array is kept in the state bytes for the next call.
// - Wine: ours. Wine marks every page of a MEM_WRITE_WATCH range read-only from the start, takes a
//   fault on the first write to each (50 to 80 us) and splits the Linux mapping at every page
//   written, which ends the process once 65,530 mappings are reached. So there, after a reset, the
//   pages are read-only on the host while they stay read-write for everyone asking; the first write
//   faults, marks the page and opens it again, and when mappings grow many its armed neighbours
//   are opened with it (reported written: too many pages is safe, too few corrupts). A write the
//   system makes on our behalf (ReadFile into guest memory) fails instead, with ERROR_NOACCESS,
//   which plat_mem_fault_in repairs.
//
// Faults reach one vectored exception handler, installed first: lazy commit, the software write
// watch, the write-fault hook, and the guard of plat_crash_try. The crash report comes from a
// vectored handler installed last (faults in the executable) and the unhandled-exception filter
// (everything else, after the frames' own handlers had their say). Lazy commits open 64 KiB at a
// time on Windows, where commit is charged against the machine's limit, and 2 MiB under Wine,
// where a commit is a protection change and a fault costs some 50 us.
//
// Locks: M.lock (a slim reader/writer lock) guards the page maps and the host protections of the
// reservations; the fault handler takes it, and calls the write-fault hook with it released (the
// hook changes protections). The install lock serialises the handlers' installation.
#include <windows.h>

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/windows_internal.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t GRANULE = 2ull << 20;
constexpr int MAX_RES = 64;
// Mapping budget (Wine turns every protection run into a Linux mapping): above SOFT a write-watch
// fault opens the armed run of its 2 MiB granule, above HARD the whole armed run, which never adds
// a mapping. Far below vm.max_map_count (65,530).
constexpr int64_t MAPS_SOFT = 16384;
constexpr int64_t MAPS_HARD = 32768;
// A fault that repeats at one address this often in a row, with nothing opened by the handler in
// between, is not one it can resolve.
constexpr uint32_t MAX_REPEAT = 10000;
// Pages asked of GetWriteWatch at a time (the buffer lives on the stack).
constexpr uint64_t WATCH_CHUNK = 2048;

// Page state byte: the logical state in bits 0-1, write watching in bits 2-3.
enum : uint8_t {
    PS_RESERVED = 0,
    PS_NONE = 1,
    PS_READ = 2,
    PS_RW = 3,
    PS_STATE = 3,
    PS_ARMED = 4,    // clean since the last reset: the host page stays read-only (our watch)
    PS_WRITTEN = 8,  // written since the last reset (our watch), or committed since then (both)
};

enum : int { WATCH_NONE = 0, WATCH_OURS = 1, WATCH_SYSTEM = 2 };

struct Res {
    uint64_t base;
    uint64_t end;
    uint8_t* pages;  // one state byte per page
    int watch;
};

struct MemState {
    SRWLOCK lock;  // page maps and host protections of the reservations
    Res res[MAX_RES];
    volatile int nres;  // entries are published once and never change
    volatile int64_t edges;  // protection changes between neighbouring pages of the reservations
    volatile uint64_t lazy_base;
    volatile uint64_t lazy_end;
    uint64_t lazy_block;
    volatile int64_t lazy_faults;
    volatile uint64_t lazy_fail_addr;
    volatile uint32_t lazy_fail_err;
    PlatFaultHookFn hook;
    PlatCrashFn crash_fn;
    uintptr_t exe_base;
    SRWLOCK install_lock;
    volatile int fault_veh;  // the fault handler is installed
    int crash_installed;
    volatile uint64_t maps_reads;  // VirtualQuery walks outside the reservations (plat_mem_maps_reads)
};

MemState M;

thread_local uint64_t t_last_fault;
thread_local uint32_t t_repeat;
thread_local PlatJmp* t_guard;  // plat_crash_try's buffer on this thread, null outside it
thread_local int t_thread_ready;

inline uint64_t down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
inline uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
inline uint64_t umin(uint64_t a, uint64_t b) { return a < b ? a : b; }
inline uint64_t umax(uint64_t a, uint64_t b) { return a > b ? a : b; }

void lock() { AcquireSRWLockExclusive(&M.lock); }
void unlock() { ReleaseSRWLockExclusive(&M.lock); }
void lock_shared() { AcquireSRWLockShared(&M.lock); }
void unlock_shared() { ReleaseSRWLockShared(&M.lock); }

bool on_wine() {
    static const int wine = plat_is_wine();
    return wine != 0;
}

// The host form of a page state: 0 for reserved, else the page protection.
inline DWORD host_of(uint8_t s) {
    switch (s & PS_STATE) {
    case PS_RW: return (s & PS_ARMED) ? PAGE_READONLY : PAGE_READWRITE;
    case PS_READ: return PAGE_READONLY;
    case PS_NONE: return PAGE_NOACCESS;
    default: return 0;
    }
}
inline bool armed_rw(uint8_t s) { return (s & PS_STATE) == PS_RW && (s & PS_ARMED); }
inline uint8_t committed(const Res* r) { return (uint8_t)(PS_RW | (r->watch ? PS_WRITTEN : 0)); }
inline uint8_t logical_of(int prot) { return prot == PLAT_PROT_RW ? PS_RW : prot == PLAT_PROT_READ ? PS_READ : PS_NONE; }

Res* find_res(uint64_t addr) {
    int n = __atomic_load_n(&M.nres, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (addr >= M.res[i].base && addr < M.res[i].end) return &M.res[i];
    return nullptr;
}

bool overlaps_res(uint64_t lo, uint64_t hi) {
    int n = __atomic_load_n(&M.nres, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (lo < M.res[i].end && M.res[i].base < hi) return true;
    return false;
}

// The reservation holding all of [lo, hi), or null.
Res* res_of_range(uint64_t lo, uint64_t hi) {
    Res* r = find_res(lo);
    return r && hi <= r->end && hi > lo ? r : nullptr;
}

inline uint64_t npages(const Res* r) { return (r->end - r->base) / PAGE; }

// Host protection changes at the positions p0..p1 (between page k-1 and k).
int64_t count_edges(const Res* r, uint64_t p0, uint64_t p1) {
    uint64_t n = npages(r);
    int64_t c = 0;
    uint64_t k = p0 ? p0 : 1;
    uint64_t last = umin(p1, n - 1);
    if (k > last) return 0;
    DWORD prev = host_of(r->pages[k - 1]);
    for (; k <= last; k++) {
        DWORD cur = host_of(r->pages[k]);
        c += cur != prev;
        prev = cur;
    }
    return c;
}

// Brings [a, a + n) to the host form want; some of its pages are reserved when any_reserved.
bool host_set(uint64_t a, uint64_t n, DWORD want, bool any_reserved) {
    if (!want) return VirtualFree((void*)a, n, MEM_DECOMMIT) != 0;
    // A commit over committed pages keeps their contents and gives them the protection.
    if (any_reserved) return VirtualAlloc((void*)a, n, MEM_COMMIT, want) != nullptr;
    DWORD old;
    return VirtualProtect((void*)a, n, want, &old) != 0;
}

// Gives pages [p0, p1) the states op makes of them and brings the host in line, one call per run
// of equal host form that changes. Under M.lock. 0 when the OS refuses; the pages of the refused
// run and after keep their states.
template <class Op>
int apply(Res* r, uint64_t p0, uint64_t p1, Op op) {
    uint8_t* pg = r->pages;
    int64_t before = count_edges(r, p0, p1);
    int ok = 1;
    uint64_t i = p0;
    while (i < p1) {
        DWORD want = host_of(op(pg[i]));
        bool changed = host_of(pg[i]) != want;
        bool reserved = (pg[i] & PS_STATE) == PS_RESERVED;
        uint64_t j = i + 1;
        while (j < p1 && host_of(op(pg[j])) == want) {
            changed |= host_of(pg[j]) != want;
            reserved |= (pg[j] & PS_STATE) == PS_RESERVED;
            j++;
        }
        if (changed && !host_set(r->base + i * PAGE, (j - i) * PAGE, want, reserved)) {
            ok = 0;
            break;
        }
        for (uint64_t k = i; k < j; k++) pg[k] = op(pg[k]);
        i = j;
    }
    __atomic_add_fetch(&M.edges, count_edges(r, p0, p1) - before, __ATOMIC_RELAXED);
    return ok;
}

// Decommits [p0, p1): their contents are gone, a later commit reads zero.
int decommit_pages(Res* r, uint64_t p0, uint64_t p1) {
    int64_t before = count_edges(r, p0, p1);
    if (!VirtualFree((void*)(r->base + p0 * PAGE), (p1 - p0) * PAGE, MEM_DECOMMIT)) return 0;
    memset(r->pages + p0, 0, p1 - p0);
    __atomic_add_fetch(&M.edges, count_edges(r, p0, p1) - before, __ATOMIC_RELAXED);
    return 1;
}

int commit_reserved(Res* r, uint64_t p0, uint64_t p1) {
    uint8_t c = committed(r);
    return apply(r, p0, p1, [c](uint8_t s) { return (s & PS_STATE) == PS_RESERVED ? c : s; });
}

// A write touched the armed page p: mark it written and open it. When the address space is
// crowded, its armed neighbours are opened with it (reported as written, which is safe) so the
// mapping count shrinks instead of growing.
void open_armed(Res* r, uint64_t p) {
    uint64_t lo = p, hi = p + 1;
    int64_t maps = M.edges + M.nres;
    if (maps >= MAPS_SOFT) {
        uint64_t glo = 0, ghi = npages(r);
        if (maps < MAPS_HARD) {
            uint64_t g = down(r->base + p * PAGE, GRANULE);
            glo = g > r->base ? (g - r->base) / PAGE : 0;
            ghi = umin(ghi, (g + GRANULE - r->base) / PAGE);
        }
        while (lo > glo && armed_rw(r->pages[lo - 1])) lo--;
        while (hi < ghi && armed_rw(r->pages[hi])) hi++;
    }
    apply(r, lo, hi, [](uint8_t s) { return armed_rw(s) ? (uint8_t)((s & ~PS_ARMED) | PS_WRITTEN) : s; });
}

// Commits the reserved pages of the lazy block around addr. Under M.lock.
void lazy_commit(Res* r, uint64_t addr) {
    uint64_t lb = M.lazy_base, le = M.lazy_end, block = M.lazy_block;
    uint64_t lo = umax(umax(down(addr, block), lb), r->base);
    uint64_t hi = umin(umin(down(addr, block) + block, le), r->end);
    if (lo >= hi) return;
    for (int attempt = 1;; attempt++) {
        if (commit_reserved(r, (lo - r->base) / PAGE, (hi - r->base) / PAGE)) break;
        if (attempt == 5) {
            M.lazy_fail_addr = addr;
            M.lazy_fail_err = (uint32_t)GetLastError();
            break;
        }
        Sleep(20);
    }
    __atomic_add_fetch(&M.lazy_faults, 1, __ATOMIC_RELAXED);
}

inline bool in_lazy(uint64_t a) { return a >= M.lazy_base && a < M.lazy_end; }

// Whether the page's host form takes the access (0 read, 1 write, 8 execute).
inline bool permits(uint8_t s, int access) {
    DWORD p = host_of(s);
    if (access == 1) return p == PAGE_READWRITE;
    if (access == 8) return false;
    return p == PAGE_READWRITE || p == PAGE_READONLY;
}

// ---- memory outside the reservations: the system's answer ----

bool query(uint64_t a, MEMORY_BASIC_INFORMATION* m) {
    __atomic_add_fetch(&M.maps_reads, 1, __ATOMIC_RELAXED);
    return VirtualQuery((const void*)a, m, sizeof *m) == sizeof *m;
}

inline uint64_t region_end(const MEMORY_BASIC_INFORMATION& m) { return (uint64_t)m.BaseAddress + m.RegionSize; }

// The interface's state of a region, judged on its basic protection.
int state_of(const MEMORY_BASIC_INFORMATION& m) {
    if (m.State == MEM_FREE) return PLAT_MEM_FREE;
    if (m.State == MEM_RESERVE) return PLAT_MEM_RESERVED;
    switch (m.Protect & 0xFF) {
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PLAT_PROT_RW;
    case PAGE_READONLY: return PLAT_PROT_READ;
    default: return PLAT_PROT_NONE;
    }
}

bool readable_region(const MEMORY_BASIC_INFORMATION& m, bool write) {
    if (m.State != MEM_COMMIT || (m.Protect & (PAGE_GUARD | PAGE_NOACCESS))) return false;
    switch (m.Protect & 0xFF) {
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return true;
    case PAGE_READONLY:
    case PAGE_EXECUTE_READ: return !write;
    default: return false;
    }
}

// ---- the fault handler ----

enum { FAULT_CRASH = 0, FAULT_OPENED = 1, FAULT_RETRY = 2 };

// Resolves a fault of the runtime's own making: FAULT_OPENED when this handler or the hook opened
// the page, FAULT_RETRY when it was open already or the hook's answer cannot be checked here,
// FAULT_CRASH when it is not ours.
int resolve_fault(uint64_t addr, int access) {
    Res* r = find_res(addr);
    if (r) {
        uint64_t p = (addr - r->base) / PAGE;
        bool opened = false;
        lock();
        if ((r->pages[p] & PS_STATE) == PS_RESERVED && access != 8 && in_lazy(addr)) {
            lazy_commit(r, addr);
            opened = true;
        }
        if (access == 1 && armed_rw(r->pages[p])) {
            open_armed(r, p);
            opened = true;
        }
        bool ok = permits(r->pages[p], access);
        unlock();
        if (ok) return opened ? FAULT_OPENED : FAULT_RETRY;
    }
    if (access == 1 && M.hook && M.hook(addr)) {
        // The hook made the page read-write; if it is also armed, open it now and save a fault.
        // A page that takes the write now was opened, not merely retried: it must not count
        // toward the endless-fault guard (a granule frozen again after every write).
        if (r) {
            uint64_t p = (addr - r->base) / PAGE;
            lock();
            if (armed_rw(r->pages[p])) open_armed(r, p);
            bool ok = permits(r->pages[p], access);
            unlock();
            if (ok) return FAULT_OPENED;
        }
        return FAULT_RETRY;
    }
    return FAULT_CRASH;
}

// The exceptions a fault raises: what plat_crash_try's guard catches.
bool is_fault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_GUARD_PAGE:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case 0xC00002B4:  // STATUS_FLOAT_MULTIPLE_FAULTS
    case 0xC00002B5:  // STATUS_FLOAT_MULTIPLE_TRAPS
        return true;
    default: return false;
    }
}

LONG CALLBACK on_fault(EXCEPTION_POINTERS* ep) {
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    const DWORD code = rec->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION && rec->NumberParameters >= 2) {
        const uint64_t addr = rec->ExceptionInformation[1];
        const ULONG_PTR kind = rec->ExceptionInformation[0];
        const int access = kind == 1 ? 1 : kind == 8 ? 8 : 0;
        // A page this handler opened takes the write; only retries without a change of ours
        // could repeat for ever, so only those are counted.
        if (addr != t_last_fault) t_repeat = 0;
        t_last_fault = addr;
        int how = t_repeat < MAX_REPEAT ? resolve_fault(addr, access) : FAULT_CRASH;
        t_repeat = how == FAULT_OPENED ? 0 : t_repeat + 1;
        if (how != FAULT_CRASH) return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (PlatJmp* g = t_guard; g && is_fault(code)) {
        // Back to plat_crash_try: plat_jmp_go takes the buffer in rcx and uses no stack.
        CONTEXT* c = ep->ContextRecord;
        c->Rcx = (DWORD64)(uintptr_t)g;
        c->Rsp = (c->Rsp & ~15ull) - 8;
        c->Rip = (DWORD64)(uintptr_t)&plat_jmp_go;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void install_fault_handler() {
    if (__atomic_load_n(&M.fault_veh, __ATOMIC_ACQUIRE)) return;
    AcquireSRWLockExclusive(&M.install_lock);
    if (!M.fault_veh) {
        if (!M.exe_base) M.exe_base = (uintptr_t)GetModuleHandleW(nullptr);
        if (!M.lazy_block) M.lazy_block = on_wine() ? 2ull << 20 : 64ull << 10;
        AddVectoredExceptionHandler(1, on_fault);
        __atomic_store_n(&M.fault_veh, 1, __ATOMIC_RELEASE);
    }
    ReleaseSRWLockExclusive(&M.install_lock);
}

// ---- crash reports ----

char kept_module[256];  // plat_crash_keep_module's file name; "" when none

// Whether a frame at a is kept (the executable or the kept module), with its module's name (null
// for the executable) and base.
bool kept_frame(uint64_t a, const char** name, uintptr_t* base) {
    const char* file = "";
    *base = windows_image_of(a, &file);
    if (!*base) return false;
    if (*base == M.exe_base) {
        *name = nullptr;
        return true;
    }
    if (!kept_module[0] || _stricmp(file, kept_module) != 0) return false;
    *name = kept_module;
    return true;
}

void keep_frame(PlatCrash* c, uint64_t a) {
    const char* name;
    uintptr_t base;
    if (c->nframes >= 16 || !kept_frame(a, &name, &base)) return;
    c->frames[c->nframes] = a;
    c->frame_module[c->nframes] = name;
    c->frame_offset[c->nframes] = a - base;
    c->nframes++;
}

// The walk of a crash's stack that plat_crash_frames still has to do: the faulting context, kept
// for the first crashing thread (the only one that reports). No thread-local: reading one the
// first time allocates.
struct CrashWalk {
    volatile LONG owner;  // thread id of the crash, 0 before the first
    int pending;
    CONTEXT ctx;
};
alignas(16) CrashWalk g_walk;

struct Code {
    DWORD code;
    const char* name;  // the system's name of the exception
    const char* text;  // the code as the report prints it
    const char* what;
};
const Code CODES[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", "0xc0000005", "access violation"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", "0xc0000006", "in-page error"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", "0xc000001d", "illegal instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", "0xc0000094", "integer division by zero"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", "0xc0000096", "privileged instruction"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", "0xc00000fd", "stack overflow"},
    {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT", "0x80000003", "breakpoint"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION", "0xc0000374", "heap corruption"},
    {0xE06D7363, "MSVC C++ exception", "0xe06d7363", "C++ exception"},
    {0x20474343, "GCC C++ exception", "0x20474343", "C++ exception"},
};
constexpr int VEH_CODES = 6;  // the first six: the ones the vectored crash handler reports

// Fills what, signal, code, access and addr from the exception record; the code's row or null.
const Code* describe(PlatCrash* c, const EXCEPTION_RECORD* rec) {
    static char other[16];  // an unnamed code: only the reporting thread gets this far
    const Code* row = nullptr;
    for (const Code& k : CODES)
        if (k.code == rec->ExceptionCode) row = &k;
    if (row) {
        c->what = row->what;
        c->signal = row->name;
        c->code = row->text;
    } else {
        snprintf(other, sizeof other, "%#lx", (unsigned long)rec->ExceptionCode);
        c->what = "unhandled exception";
        c->signal = "exception";
        c->code = other;
    }
    c->rip = (uint64_t)(uintptr_t)rec->ExceptionAddress;
    c->access = -1;
    if ((rec->ExceptionCode == EXCEPTION_ACCESS_VIOLATION || rec->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
        rec->NumberParameters >= 2) {
        const ULONG_PTR kind = rec->ExceptionInformation[0];
        c->access = kind == 1 ? 1 : kind == 8 ? 8 : 0;
        c->addr = rec->ExceptionInformation[1];
    }
    return row;
}

// Faults in the executable, first chance: our own code has no handler that would take them.
LONG CALLBACK on_crash_first(EXCEPTION_POINTERS* ep) {
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    if (!M.crash_fn) return EXCEPTION_CONTINUE_SEARCH;
    bool reported = false;
    for (int i = 0; i < VEH_CODES; i++) reported |= CODES[i].code == rec->ExceptionCode;
    const char* name;
    if (!reported || windows_image_of((uint64_t)(uintptr_t)rec->ExceptionAddress, &name) != M.exe_base)
        return EXCEPTION_CONTINUE_SEARCH;
    PlatCrash c{};
    describe(&c, rec);
    c.module = nullptr;
    c.offset = c.rip - M.exe_base;
    M.crash_fn(&c);
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* ep) {
    if (!M.crash_fn) return EXCEPTION_CONTINUE_SEARCH;
    PlatCrash c{};
    describe(&c, ep->ExceptionRecord);
    const char* name = "";
    const uintptr_t base = windows_image_of(c.rip, &name);
    if (base == M.exe_base) {
        // In the executable itself: reported at once, without frames.
        c.module = nullptr;
        c.offset = c.rip - base;
        M.crash_fn(&c);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (base) {
        c.module = name[0] ? name : "unnamed module";
        c.offset = c.rip - base;
    } else {
        c.module = "";
        c.offset = c.rip;
    }
    // The frames come when the hook asks for them, after its first lines: the walk reads the
    // crashed stack, which may be what went wrong.
    if (InterlockedCompareExchange(&g_walk.owner, (LONG)GetCurrentThreadId(), 0) == 0) {
        g_walk.ctx = *ep->ContextRecord;
        g_walk.pending = 1;
    }
    M.crash_fn(&c);
    return EXCEPTION_CONTINUE_SEARCH;
}

void fill_frames(PlatCrash* c, void* const* bt, int n, int from) {
    for (int i = from; i < n && c->nframes < 16; i++) keep_frame(c, (uint64_t)(uintptr_t)bt[i]);
}

void crash_from_runtime(const char* what, const char* sig, const char* code) {
    if (!M.crash_fn) return;
    PlatCrash c{};
    c.what = what;
    c.signal = sig;
    c.code = code;
    c.access = -1;
    void* bt[62];
    const int n = RtlCaptureStackBackTrace(0, 62, bt, nullptr);
    int i = 0;
    const char* name;
    while (i < n && windows_image_of((uint64_t)(uintptr_t)bt[i], &name) == M.exe_base) i++;  // the handler's own
    fill_frames(&c, bt, n, i);
    if (c.nframes) {
        c.rip = c.frames[0];
        c.offset = c.frame_offset[0];
        c.module = c.frame_module[0];
    }
    M.crash_fn(&c);
}

void on_abort(int) { crash_from_runtime("abort", "SIGABRT", "signal 22"); }

void on_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {
    crash_from_runtime("invalid parameter to a C runtime function", "STATUS_INVALID_CRUNTIME_PARAMETER", "0xc0000417");
}

// Takes M.lock without waiting long: false when it stays held (perhaps by a crashed thread).
bool lock_briefly() {
    for (int i = 0; i < 4096; i++) {
        if (TryAcquireSRWLockExclusive(&M.lock)) return true;
        plat_pause();
    }
    return false;
}

// One walk for both forms. The blocking one takes the lock shared and counts reserved pages of
// the lazy range as readable (a read commits them); the non-waiting one gives up on a held lock
// and counts them as unreadable, since committing them would need that lock.
int mem_readable(const void* addr, size_t n, bool nowait) {
    uint64_t lo = (uint64_t)(uintptr_t)addr, hi = lo + (n ? n : 1);
    if (hi <= lo) return 0;
    while (lo < hi) {
        if (Res* r = find_res(lo)) {
            uint64_t stop = umin(hi, r->end);
            uint64_t p0 = (lo - r->base) / PAGE, p1 = (up(stop, PAGE) - r->base) / PAGE;
            if (nowait) {
                if (!lock_briefly()) return 0;
            } else {
                lock_shared();
            }
            uint64_t lb = nowait ? 0 : M.lazy_base, le = nowait ? 0 : M.lazy_end;
            bool ok = true;
            for (uint64_t p = p0; p < p1 && ok; p++) {
                uint8_t s = r->pages[p] & PS_STATE;
                uint64_t pa = r->base + p * PAGE;
                ok = s == PS_READ || s == PS_RW || (s == PS_RESERVED && pa >= lb && pa < le);
            }
            if (nowait) unlock();
            else unlock_shared();
            if (!ok) return 0;
            lo = stop;
        } else {
            MEMORY_BASIC_INFORMATION m;
            if (!query(lo, &m) || !readable_region(m, false)) return 0;
            lo = umin(hi, region_end(m));
        }
    }
    return 1;
}

// Copies n bytes between process memory and a buffer, one checked run at a time, each under the
// guard: a page taken away meanwhile ends the copy there instead of faulting.
struct Copy {
    uint8_t* dst;
    const uint8_t* src;
    size_t n;
};

void copy_run(void* p) {
    Copy* c = (Copy*)p;
    memcpy(c->dst, c->src, c->n);
}

// Bytes from addr on that the access may touch (write or read), at most n: the logical state
// inside the reservations (an armed page takes a write through the fault handler), the system's
// answer outside them. Reserved pages of the lazy range stop it: touching them would commit them.
size_t accessible_run(uint64_t addr, size_t n, bool write) {
    if (Res* r = find_res(addr)) {
        const uint64_t stop = umin(addr + n, r->end);
        uint64_t p = (addr - r->base) / PAGE;
        lock_shared();
        uint64_t a = addr;
        while (a < stop) {
            const uint8_t s = r->pages[p] & PS_STATE;
            if (!(s == PS_RW || (!write && s == PS_READ))) break;
            p++;
            a = r->base + p * PAGE;
        }
        unlock_shared();
        return a > addr ? (size_t)(umin(a, stop) - addr) : 0;
    }
    MEMORY_BASIC_INFORMATION m;
    if (!query(addr, &m) || !readable_region(m, write)) return 0;
    return (size_t)(umin(addr + n, region_end(m)) - addr);
}

size_t guarded_copy(uint8_t* base, const uint8_t* in, uint8_t* out, size_t n, bool write) {
    size_t done = 0;
    while (done < n) {
        const uint64_t a = (uint64_t)(uintptr_t)(base + done);
        const size_t run = accessible_run(a, n - done, write);
        if (!run) break;
        Copy c = write ? Copy{base + done, in + done, run} : Copy{out + done, base + done, run};
        if (!plat_crash_try(copy_run, &c)) {
            // Taken away meanwhile: again page by page, up to the first that faults.
            for (size_t off = 0; off < run;) {
                const size_t piece = (size_t)umin(run - off, PAGE - ((a + off) & (PAGE - 1)));
                Copy pc = write ? Copy{base + done + off, in + done + off, piece}
                                : Copy{out + done + off, base + done + off, piece};
                if (!plat_crash_try(copy_run, &pc)) return done + off;
                off += piece;
            }
        }
        done += run;
    }
    return done;
}

}  // namespace

// ---- interface ----

void plat_thread_started() {
    plat_fault_thread_init();
    windows_watch_thread_started();
}

void plat_fault_thread_init() {
    if (t_thread_ready) return;
    t_thread_ready = 1;
    // Room for the fault handlers and the crash report after the stack ran out.
    ULONG guarantee = WINDOWS_STACK_GUARANTEE;
    SetThreadStackGuarantee(&guarantee);
    if (on_wine()) {
        // Wine commits a thread's stack whole with its guard page at the bottom, where no room is
        // left below it: the guaranteed room only exists below a guard that hits above it. A
        // guard that high grows down page by page as the system's does, and the stack overflow
        // comes with the guaranteed bytes still free (Wine otherwise ends the thread without a
        // word).
        uint64_t bottom, rsp;
        __asm__("movq %%gs:0x1478, %0" : "=r"(bottom));
        __asm__("movq %%rsp, %0" : "=r"(rsp));
        const uint64_t guard = bottom + 2 * PAGE + WINDOWS_STACK_GUARANTEE;
        DWORD old;
        if (bottom && guard + 16 * PAGE < rsp) VirtualProtect((void*)guard, PAGE, PAGE_READWRITE | PAGE_GUARD, &old);
    }
    // The handlers' thread-locals exist from now on: reading one the first time allocates.
    t_guard = nullptr;
    t_repeat = 0;
    t_last_fault = 0;
}

const char* windows_kept_module() { return kept_module; }

uintptr_t windows_image_of(uint64_t addr, const char** name) {
    *name = "";
    MEMORY_BASIC_INFORMATION m;
    if (VirtualQuery((const void*)(uintptr_t)addr, &m, sizeof m) != sizeof m || m.Type != MEM_IMAGE ||
        !m.AllocationBase)
        return 0;
    const uint8_t* base = (const uint8_t*)m.AllocationBase;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return 0;
    const IMAGE_DATA_DIRECTORY& d = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (d.VirtualAddress && d.Size >= sizeof(IMAGE_EXPORT_DIRECTORY) &&
        d.VirtualAddress < nt->OptionalHeader.SizeOfImage) {
        const IMAGE_EXPORT_DIRECTORY* e = (const IMAGE_EXPORT_DIRECTORY*)(base + d.VirtualAddress);
        if (e->Name && e->Name < nt->OptionalHeader.SizeOfImage) *name = (const char*)(base + e->Name);
    }
    return (uintptr_t)base;
}

int plat_mem_reserve(void* addr, size_t n, int watch) {
    uint64_t a = (uint64_t)(uintptr_t)addr;
    if (!n || (a | n) & (PAGE - 1)) return 0;
    const int mode = !watch ? WATCH_NONE : on_wine() ? WATCH_OURS : WATCH_SYSTEM;
    // The system rounds an address down to its 64 KiB granularity: that result is elsewhere too.
    void* p = VirtualAlloc(addr, n, MEM_RESERVE | (mode == WATCH_SYSTEM ? MEM_WRITE_WATCH : 0), PAGE_NOACCESS);
    if (!p) return 0;
    if (p != addr) {
        VirtualFree(p, 0, MEM_RELEASE);
        return 0;
    }
    size_t map_bytes = up(n / PAGE, PAGE);
    void* pages = VirtualAlloc(nullptr, map_bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!pages) {
        VirtualFree(p, 0, MEM_RELEASE);
        return 0;
    }
    lock();
    int i = M.nres;
    if (i == MAX_RES) {
        unlock();
        VirtualFree(pages, 0, MEM_RELEASE);
        VirtualFree(p, 0, MEM_RELEASE);
        return 0;
    }
    M.res[i] = Res{a, a + n, (uint8_t*)pages, mode};
    __atomic_store_n(&M.nres, i + 1, __ATOMIC_RELEASE);
    unlock();
    return 1;
}

void* plat_mem_alloc(size_t n) {
    if (!n) return nullptr;
    return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

int plat_mem_commit(void* addr, size_t n) {
    if (!n) return 1;
    uint64_t lo = down((uint64_t)(uintptr_t)addr, PAGE), hi = up((uint64_t)(uintptr_t)addr + n, PAGE);
    if (hi <= lo) return 0;
    Res* r = res_of_range(lo, hi);
    if (!r) return !overlaps_res(lo, hi) && VirtualAlloc((void*)lo, hi - lo, MEM_COMMIT, PAGE_READWRITE) != nullptr;
    uint8_t c = committed(r);
    lock();
    // Pages committed already keep their contents and write-watch state.
    int ok = apply(r, (lo - r->base) / PAGE, (hi - r->base) / PAGE,
                   [c](uint8_t s) { return (s & PS_STATE) == PS_RESERVED ? c : (uint8_t)((s & ~PS_STATE) | PS_RW); });
    unlock();
    return ok;
}

int plat_mem_decommit(void* addr, size_t n) {
    if (!n) return 1;
    uint64_t lo = down((uint64_t)(uintptr_t)addr, PAGE), hi = up((uint64_t)(uintptr_t)addr + n, PAGE);
    if (hi <= lo) return 0;
    Res* r = res_of_range(lo, hi);
    if (!r) return !overlaps_res(lo, hi) && VirtualFree((void*)lo, hi - lo, MEM_DECOMMIT) != 0;
    lock();
    int ok = decommit_pages(r, (lo - r->base) / PAGE, (hi - r->base) / PAGE);
    unlock();
    return ok;
}

int plat_mem_protect(void* addr, size_t n, int prot) {
    if (!n) return 1;
    uint64_t lo = down((uint64_t)(uintptr_t)addr, PAGE), hi = up((uint64_t)(uintptr_t)addr + n, PAGE);
    if (hi <= lo) return 0;
    Res* r = res_of_range(lo, hi);
    if (!r) {
        DWORD hp = prot == PLAT_PROT_RW ? PAGE_READWRITE : prot == PLAT_PROT_READ ? PAGE_READONLY : PAGE_NOACCESS;
        DWORD old;
        return !overlaps_res(lo, hi) && VirtualProtect((void*)lo, hi - lo, hp, &old) != 0;
    }
    uint64_t p0 = (lo - r->base) / PAGE, p1 = (hi - r->base) / PAGE;
    uint8_t want = logical_of(prot);
    lock();
    // Reserved pages cannot be protected; their state byte is always 0.
    int ok = memchr(r->pages + p0, PS_RESERVED, p1 - p0) == nullptr;
    if (ok) ok = apply(r, p0, p1, [want](uint8_t s) { return (uint8_t)((s & ~PS_STATE) | want); });
    unlock();
    return ok;
}

int plat_mem_state(const void* addr, uint64_t limit, uint64_t* end) {
    uint64_t a = down((uint64_t)(uintptr_t)addr, PAGE);
    uint64_t e = limit;
    int state = PLAT_MEM_FREE;
    if (Res* r = find_res(a)) {
        lock_shared();
        uint64_t p = (a - r->base) / PAGE, n = npages(r);
        uint8_t s = r->pages[p] & PS_STATE;
        uint64_t stop = limit > r->base ? umin(n, up(limit - r->base, PAGE) / PAGE) : p + 1;
        uint64_t q = p + 1;
        while (q < stop && (r->pages[q] & PS_STATE) == s) q++;
        unlock_shared();
        e = umin(r->base + q * PAGE, limit);
        state = s == PS_RESERVED ? PLAT_MEM_RESERVED : s == PS_RW ? PLAT_PROT_RW : s == PS_READ ? PLAT_PROT_READ : PLAT_PROT_NONE;
    } else {
        MEMORY_BASIC_INFORMATION m;
        if (query(a, &m)) {
            state = state_of(m);
            e = region_end(m);
            // The system splits runs the interface does not tell apart (modifier bits, allocations).
            while (e < limit && !find_res(e) && query(e, &m) && state_of(m) == state) e = region_end(m);
            e = umin(e, limit);
        }
    }
    if (end) *end = e;
    return state;
}

int plat_mem_reserved(const void* addr, size_t n) {
    const uint64_t lo = (uint64_t)(uintptr_t)addr, hi = lo + (n ? n : 1);
    return hi > lo && res_of_range(lo, hi) != nullptr;
}

uint64_t plat_mem_maps_reads() { return __atomic_load_n(&M.maps_reads, __ATOMIC_RELAXED); }

uint64_t plat_mem_written(const void* addr, size_t n, uint64_t* pages, uint64_t max, int reset) {
    if (!max || !n) return 0;
    uint64_t lo = down((uint64_t)(uintptr_t)addr, PAGE), hi = up((uint64_t)(uintptr_t)addr + n, PAGE);
    Res* r = hi > lo ? res_of_range(lo, hi) : nullptr;
    if (!r || !r->watch) return ~0ull;
    uint64_t p0 = (lo - r->base) / PAGE, p1 = (hi - r->base) / PAGE;
    uint8_t* pg = r->pages;
    if (reset) lock();
    else lock_shared();
    uint64_t count = 0, last = p0;
    bool failed = false;
    for (uint64_t c0 = p0; c0 < p1 && count < max && !failed;) {
        const uint64_t c1 = r->watch == WATCH_SYSTEM ? umin(p1, c0 + WATCH_CHUNK) : p1;
        // The system's pages of this chunk, in address order; all of them fit.
        void* sys[WATCH_CHUNK];
        ULONG_PTR nsys = 0;
        if (r->watch == WATCH_SYSTEM) {
            nsys = WATCH_CHUNK;
            DWORD gran;
            if (GetWriteWatch(reset ? WRITE_WATCH_FLAG_RESET : 0, (void*)(r->base + c0 * PAGE), (c1 - c0) * PAGE, sys,
                              &nsys, &gran) != 0) {
                failed = true;
                break;
            }
        }
        ULONG_PTR si = 0;
        uint64_t p = c0;
        while (p < c1) {
            const uint64_t next_sys = si < nsys ? ((uint64_t)(uintptr_t)sys[si] - r->base) / PAGE : c1;
            if ((p & 7) == 0 && p + 8 <= c1 && p + 8 <= next_sys) {
                uint64_t w;
                memcpy(&w, pg + p, 8);
                if (!(w & 0x0808080808080808ull)) {
                    p += 8;
                    continue;
                }
            }
            const bool by_system = p == next_sys;
            if (by_system) si++;
            if ((pg[p] & PS_WRITTEN) || by_system) {
                if (count < max) {
                    pages[count++] = r->base + p * PAGE;
                    last = p;
                    if (reset && r->watch == WATCH_SYSTEM) pg[p] &= (uint8_t)~PS_WRITTEN;
                } else if (reset && by_system) {
                    // Reset by the system but not returned: kept for the next call.
                    pg[p] |= PS_WRITTEN;
                }
            }
            p++;
        }
        c0 = c1;
    }
    if (reset && count && r->watch == WATCH_OURS) {
        // Every written page up to the last one returned was returned: arm them all again.
        apply(r, p0, last + 1, [](uint8_t s) {
            return (s & PS_WRITTEN) ? (uint8_t)((s & ~PS_WRITTEN) | PS_ARMED) : s;
        });
    }
    if (reset) unlock();
    else unlock_shared();
    return failed ? ~0ull : count;
}

void plat_mem_lazy(uint64_t base, uint64_t size) {
    install_fault_handler();
    lock();
    M.lazy_base = base;
    M.lazy_end = base + size;
    unlock();
}

uint64_t plat_mem_lazy_faults() { return (uint64_t)__atomic_load_n(&M.lazy_faults, __ATOMIC_RELAXED); }

uint32_t plat_mem_lazy_failure(uint64_t* addr) {
    if (addr) *addr = M.lazy_fail_addr;
    return M.lazy_fail_err;
}

void plat_mem_fault_hook(PlatFaultHookFn fn) {
    M.hook = fn;
    install_fault_handler();
    plat_fault_thread_init();
}

int plat_mem_readable_nowait(const void* addr, size_t n) { return mem_readable(addr, n, true); }

int plat_mem_readable(const void* addr, size_t n) { return mem_readable(addr, n, false); }

int plat_mem_fault_in(void* addr, size_t n, int write) {
    uint64_t lo = down((uint64_t)(uintptr_t)addr, PAGE), hi = up((uint64_t)(uintptr_t)addr + (n ? n : 1), PAGE);
    if (hi <= lo) return 0;
    int access = write ? 1 : 0;
    // Each pass finishes a piece or lets the hook open the page that stopped it; a page that
    // stops it twice cannot be opened.
    uint64_t last_bad = ~0ull;
    while (lo < hi) {
        Res* r = find_res(lo);
        if (!r) {
            MEMORY_BASIC_INFORMATION m;
            if (!query(lo, &m) || !readable_region(m, write)) return 0;
            lo = umin(hi, region_end(m));
            continue;
        }
        uint64_t stop = umin(hi, r->end);
        uint64_t p0 = (lo - r->base) / PAGE, p1 = (stop - r->base) / PAGE;
        lock();
        uint64_t lb = umax(M.lazy_base, lo), le = umin(M.lazy_end, stop);
        if (lb < le) {
            uint64_t block = M.lazy_block;
            uint64_t clo = umax(down(lb, block), M.lazy_base), chi = umin(up(le, block), M.lazy_end);
            clo = umax(clo, r->base);
            chi = umin(chi, r->end);
            commit_reserved(r, (clo - r->base) / PAGE, (chi - r->base) / PAGE);
        }
        if (write)
            apply(r, p0, p1, [](uint8_t s) { return armed_rw(s) ? (uint8_t)((s & ~PS_ARMED) | PS_WRITTEN) : s; });
        uint64_t bad = p0;
        while (bad < p1 && permits(r->pages[bad], access)) bad++;
        uint8_t bad_state = bad < p1 ? r->pages[bad] : 0;
        unlock();
        if (bad == p1) {
            lo = stop;
            continue;
        }
        uint64_t bad_addr = r->base + bad * PAGE;
        // A write into a page that is not read-write: the write-fault hook may open it (a frozen
        // granule), exactly as for a fault.
        if (!write || bad_addr == last_bad || (bad_state & PS_STATE) == PS_RW || !M.hook || !M.hook(bad_addr))
            return 0;
        last_bad = bad_addr;
        lo = bad_addr;
    }
    return 1;
}

int plat_mem_avail_commit(uint64_t* bytes) {
    MEMORYSTATUSEX s;
    s.dwLength = sizeof s;
    if (!GlobalMemoryStatusEx(&s)) return 0;
    if (bytes) *bytes = s.ullAvailPageFile;
    return 1;
}

void* plat_aligned_alloc(size_t size, size_t align) {
    if (align < sizeof(void*)) align = sizeof(void*);
    return _aligned_malloc(size ? size : 1, align);
}

void plat_aligned_free(void* p) { _aligned_free(p); }

void plat_crash_hook(PlatCrashFn fn) {
    M.crash_fn = fn;
    install_fault_handler();
    AcquireSRWLockExclusive(&M.install_lock);
    if (!M.crash_installed) {
        M.crash_installed = 1;
        AddVectoredExceptionHandler(0, on_crash_first);
        SetUnhandledExceptionFilter(on_unhandled);
        signal(SIGABRT, on_abort);
        _set_invalid_parameter_handler(on_invalid_parameter);
    }
    ReleaseSRWLockExclusive(&M.install_lock);
    plat_fault_thread_init();
}

void plat_crash_keep_module(const char* file_name) {
    snprintf(kept_module, sizeof kept_module, "%s", file_name ? file_name : "");
}

void plat_crash_exit(int code) {
    TerminateProcess(GetCurrentProcess(), (UINT)code);
    for (;;) Sleep(INFINITE);
}

int plat_crash_frames(PlatCrash* c) {
    if (g_walk.owner != (LONG)GetCurrentThreadId() || !g_walk.pending) return c->nframes;
    g_walk.pending = 0;
    CONTEXT ctx = g_walk.ctx;
    uint64_t stack_lo, stack_hi;  // the thread's (or its fiber's) stack limits in its TEB
    __asm__("movq %%gs:0x10, %0" : "=r"(stack_lo));
    __asm__("movq %%gs:0x08, %0" : "=r"(stack_hi));
    // Each step reads the frame's saved registers and return address, just above its stack
    // pointer: it stops at a frame whose stack cannot be read instead of faulting there.
    for (int step = 0; step < 255 && (ctx.Rip || step == 0) && c->nframes < 16; step++) {
        if (ctx.Rsp < stack_lo || ctx.Rsp >= stack_hi || !plat_mem_readable_nowait((const void*)ctx.Rsp, 16)) break;
        DWORD64 image = 0;
        PRUNTIME_FUNCTION fe = RtlLookupFunctionEntry(ctx.Rip, &image, nullptr);
        if (fe) {
            void* data;
            DWORD64 frame;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, ctx.Rip, fe, &ctx, &data, &frame, nullptr);
        } else {
            // No unwind data (a leaf, or a call through a bad pointer): the return address is on top.
            ctx.Rip = *(const DWORD64*)ctx.Rsp;
            ctx.Rsp += 8;
        }
        if (ctx.Rip) keep_frame(c, ctx.Rip);
    }
    return c->nframes;
}

int plat_crash_try(void (*fn)(void*), void* ctx) {
    install_fault_handler();
    PlatJmp here;
    PlatJmp* const outer = t_guard;
    if (plat_jmp_save(&here)) {
        t_guard = outer;
        return 0;
    }
    t_guard = &here;
    fn(ctx);
    t_guard = outer;
    return 1;
}

uint32_t plat_mem_map_count() {
    int64_t v = __atomic_load_n(&M.edges, __ATOMIC_RELAXED) + M.nres;
    return v < 0 ? 0 : (uint32_t)v;
}

const uint8_t* plat_file_map(const char* path, uint64_t* size, int* err) {
    static const uint8_t empty[1] = {0};
    *size = 0;
    *err = PLAT_MAP_MISSING;
    wchar_t w[4096];
    if (!win_wide(path, w, 4096)) return nullptr;
    const DWORD attr = GetFileAttributesW(w);
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
        *err = PLAT_MAP_NOT_FILE;
        return nullptr;
    }
    HANDLE f = CreateFileW(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return nullptr;
    const uint8_t* p = nullptr;
    LARGE_INTEGER sz;
    sz.QuadPart = -1;
    if (GetFileType(f) != FILE_TYPE_DISK) {
        *err = PLAT_MAP_NOT_FILE;
    } else if (GetFileSizeEx(f, &sz) && sz.QuadPart == 0) {
        p = empty;
    } else if (sz.QuadPart > 0) {
        if (HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr)) {
            p = (const uint8_t*)MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
            CloseHandle(m);  // the view keeps the mapping
        }
    }
    CloseHandle(f);
    if (p) {
        *size = (uint64_t)sz.QuadPart;
        *err = 0;
    }
    return p;
}

void plat_file_unmap(const uint8_t* p, uint64_t size) {
    if (p && size) UnmapViewOfFile(p);
}

// ---- reading the process's own memory without faulting ----

int plat_mem_private_rw(uint64_t min, void (*fn)(uint64_t lo, uint64_t hi, void* ctx), void* ctx) {
    if (!fn) return 0;
    // The whole list first: fn may map and unmap while it walks.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const uint64_t top = (uint64_t)(uintptr_t)si.lpMaximumApplicationAddress;
    size_t cap = 1024, n = 0;
    uint64_t* runs = (uint64_t*)malloc(cap * 2 * sizeof(uint64_t));
    if (!runs) return 0;
    uint64_t a = min;
    MEMORY_BASIC_INFORMATION m;
    while (a < top && query(a, &m)) {
        const uint64_t lo = (uint64_t)(uintptr_t)m.BaseAddress, hi = region_end(m);
        if (hi <= a) break;
        // Private committed read-write memory is the process's own (heap, stacks, allocations);
        // a mapped file or an image is not.
        if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE && (m.Protect & 0xFF) == PAGE_READWRITE &&
            !(m.Protect & PAGE_GUARD)) {
            const uint64_t from = lo > min ? lo : min;
            if (n && runs[2 * n - 1] == from) {
                runs[2 * n - 1] = hi;
            } else {
                if (n == cap) {
                    uint64_t* more = (uint64_t*)realloc(runs, cap * 4 * sizeof(uint64_t));
                    if (!more) {
                        free(runs);
                        return 0;
                    }
                    runs = more;
                    cap *= 2;
                }
                runs[2 * n] = from;
                runs[2 * n + 1] = hi;
                n++;
            }
        }
        a = hi;
    }
    for (size_t i = 0; i < n; i++) fn(runs[2 * i], runs[2 * i + 1], ctx);
    free(runs);
    return 1;
}

size_t plat_mem_peek(void* out, const void* addr, size_t n) {
    return guarded_copy((uint8_t*)(uintptr_t)addr, nullptr, (uint8_t*)out, n, false);
}

size_t plat_mem_poke(void* addr, const void* in, size_t n) {
    return guarded_copy((uint8_t*)addr, (const uint8_t*)in, nullptr, n, true);
}
