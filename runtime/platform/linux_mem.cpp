// Linux implementation of the platform layer: memory reservations, commits and protections,
// written-page tracking, the fault handler with its lazy commits, the crash hooks, and the check
// read of a file before it is mapped.
//
// Linux cannot tell reserved from committed-but-inaccessible memory, so every reservation keeps
// one state byte per page and the host protection is derived from it. Write watching is done in
// software: after a reset the pages are read-only on the host while they stay read-write for
// everyone asking, and the first write faults, marks the page and opens it again. Every host page
// that is writable has its written mark, so a write the kernel makes on our behalf (a read()
// into guest memory) is never missed; such a write into a read-only page fails with EFAULT
// instead, which plat_mem_fault_in repairs.
#include "platform/platform.h"
#include "platform/linux_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace {

constexpr uint64_t PAGE = 4096;
// Lazy commits open this much at a time: on Linux a commit is only a protection change (pages
// get memory when first touched), so a large block costs nothing and saves faults.
constexpr uint64_t LAZY_BLOCK = 2ull << 20;
constexpr uint64_t GRANULE = 2ull << 20;
constexpr int MAX_RES = 64;
// Mapping budget: above SOFT a write-watch fault opens the armed run of its 2 MiB granule, above
// HARD the whole armed run, which never adds a mapping. Far below vm.max_map_count (65,530).
constexpr int64_t MAPS_SOFT = 16384;
constexpr int64_t MAPS_HARD = 32768;
constexpr size_t ALT_STACK = 128u << 10;
// A fault that repeats at one address this often in a row, with nothing opened by the handler in
// between, is not one it can resolve.
constexpr uint32_t MAX_REPEAT = 10000;

// Page state byte: the logical state in bits 0-1, write watching in bits 2-3.
enum : uint8_t {
    PS_RESERVED = 0,
    PS_NONE = 1,
    PS_READ = 2,
    PS_RW = 3,
    PS_STATE = 3,
    PS_ARMED = 4,    // clean since the last reset: the host page stays read-only
    PS_WRITTEN = 8,  // written since the last reset
};

struct Res {
    uint64_t base;
    uint64_t end;
    uint8_t* pages;  // one state byte per page
    int watch;
};

struct MemState {
    PlatMutex lock;  // page maps and host protections of the reservations
    Res res[MAX_RES];
    volatile int nres;  // entries are published once and never change
    volatile int64_t edges;  // protection changes between neighbouring pages of the reservations
    volatile uint64_t lazy_base;
    volatile uint64_t lazy_end;
    volatile int64_t lazy_faults;
    volatile uint64_t lazy_fail_addr;
    volatile uint32_t lazy_fail_err;
    PlatFaultHookFn hook;
    PlatCrashFn crash_fn;
    uintptr_t exe_base;
    struct sigaction old[65];
    uint8_t ours[65];  // 1 when our handler is installed for the signal
    PlatMutex install_lock;
    volatile uint64_t maps_reads;  // reads of /proc/self/maps (plat_mem_maps_reads)
};

MemState M;

pthread_key_t alt_key;
pthread_once_t alt_key_once = PTHREAD_ONCE_INIT;
thread_local int t_alt_done;
thread_local uint64_t t_last_fault;
thread_local uint32_t t_repeat;

inline uint64_t down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
inline uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
inline uint64_t umin(uint64_t a, uint64_t b) { return a < b ? a : b; }
inline uint64_t umax(uint64_t a, uint64_t b) { return a > b ? a : b; }

inline int host_prot(uint8_t s) {
    switch (s & PS_STATE) {
    case PS_RW: return (s & PS_ARMED) ? PROT_READ : PROT_READ | PROT_WRITE;
    case PS_READ: return PROT_READ;
    default: return PROT_NONE;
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

// Whether any reservation overlaps [lo, hi).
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

// Protection changes at the positions p0..p1 (between page k-1 and k).
int64_t count_edges(const Res* r, uint64_t p0, uint64_t p1) {
    uint64_t n = npages(r);
    int64_t c = 0;
    uint64_t k = p0 ? p0 : 1;
    uint64_t last = umin(p1, n - 1);
    if (k > last) return 0;
    int prev = host_prot(r->pages[k - 1]);
    for (; k <= last; k++) {
        int cur = host_prot(r->pages[k]);
        c += cur != prev;
        prev = cur;
    }
    return c;
}

// Gives pages [p0, p1) the states op makes of them and brings the host protection in line, one
// mprotect per run of equal protection that changes. Under M.lock. 0 when the OS refuses; the
// pages of the refused run and after keep their states.
template <class Op>
int apply(Res* r, uint64_t p0, uint64_t p1, Op op) {
    uint8_t* pg = r->pages;
    int64_t before = count_edges(r, p0, p1);
    int ok = 1;
    uint64_t i = p0;
    while (i < p1) {
        int want = host_prot(op(pg[i]));
        bool changed = host_prot(pg[i]) != want;
        uint64_t j = i + 1;
        while (j < p1 && host_prot(op(pg[j])) == want) {
            changed |= host_prot(pg[j]) != want;
            j++;
        }
        if (changed && mprotect((void*)(r->base + i * PAGE), (j - i) * PAGE, want) != 0) {
            ok = 0;
            break;
        }
        for (uint64_t k = i; k < j; k++) pg[k] = op(pg[k]);
        i = j;
    }
    __atomic_add_fetch(&M.edges, count_edges(r, p0, p1) - before, __ATOMIC_RELAXED);
    return ok;
}

// Fresh inaccessible pages over [p0, p1): their contents are gone, a later commit reads zero.
int decommit_pages(Res* r, uint64_t p0, uint64_t p1) {
    int64_t before = count_edges(r, p0, p1);
    void* a = (void*)(r->base + p0 * PAGE);
    void* m = mmap(a, (p1 - p0) * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (m == MAP_FAILED) return 0;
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

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Commits the reserved pages of the lazy block around addr. Under M.lock.
void lazy_commit(Res* r, uint64_t addr) {
    uint64_t lb = M.lazy_base, le = M.lazy_end;
    uint64_t lo = umax(umax(down(addr, LAZY_BLOCK), lb), r->base);
    uint64_t hi = umin(umin(down(addr, LAZY_BLOCK) + LAZY_BLOCK, le), r->end);
    if (lo >= hi) return;
    for (int attempt = 1;; attempt++) {
        if (commit_reserved(r, (lo - r->base) / PAGE, (hi - r->base) / PAGE)) break;
        if (attempt == 5) {
            M.lazy_fail_addr = addr;
            M.lazy_fail_err = (uint32_t)errno;
            break;
        }
        sleep_ms(20);
    }
    __atomic_add_fetch(&M.lazy_faults, 1, __ATOMIC_RELAXED);
}

inline bool in_lazy(uint64_t a) { return a >= M.lazy_base && a < M.lazy_end; }

inline bool permits(uint8_t s, int access) {
    int p = host_prot(s);
    if (access == 1) return p & PROT_WRITE;
    if (access == 8) return false;
    return p & PROT_READ;
}

// ---- /proc/self/maps, for memory outside the reservations ----

struct MapEntry {
    uint64_t lo, hi;
    int r, w, x;
};

uint64_t parse_hex(const char*& s) {
    uint64_t v = 0;
    for (;; s++) {
        char c = *s;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return v;
        v = v * 16 + (uint64_t)d;
    }
}

// The mapping holding addr (1), or 0 with *next the start of the next mapping above it (all ones
// when none); -1 when the maps cannot be read. No allocation: usable from the crash path.
int maps_lookup(uint64_t addr, MapEntry* out, uint64_t* next) {
    __atomic_add_fetch(&M.maps_reads, 1, __ATOMIC_RELAXED);
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    *next = ~0ull;
    char buf[4096];
    char line[64];  // the start of the current line: "lo-hi perms" is all that is read
    size_t len = 0;
    auto finish = [&]() {
        line[len] = 0;
        len = 0;
        const char* s = line;
        MapEntry e{};
        e.lo = parse_hex(s);
        if (*s++ != '-') return false;
        e.hi = parse_hex(s);
        if (s[0] != ' ' || !s[1] || !s[2] || !s[3]) return false;
        e.r = s[1] == 'r';
        e.w = s[2] == 'w';
        e.x = s[3] == 'x';
        if (addr >= e.lo && addr < e.hi) {
            *out = e;
            return true;
        }
        if (e.lo > addr && e.lo < *next) *next = e.lo;
        return false;
    };
    bool found = false;
    while (!found) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (len) found = finish();
            break;
        }
        for (ssize_t i = 0; i < n && !found; i++) {
            if (buf[i] == '\n') found = finish();
            else if (len < sizeof line - 1) line[len++] = buf[i];
        }
    }
    close(fd);
    return found ? 1 : 0;
}

// ---- alternate signal stacks ----

void alt_free(void* sp) {
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap((char*)sp - PAGE, ALT_STACK + PAGE);
}

void alt_key_make() { pthread_key_create(&alt_key, alt_free); }

// ---- the signal handler ----

enum { FAULT_CRASH = 0, FAULT_OPENED = 1, FAULT_RETRY = 2 };

// Resolves a fault of the runtime's own making: FAULT_OPENED when this handler or the hook opened
// the page, FAULT_RETRY when it was open already or the hook's answer cannot be checked here,
// FAULT_CRASH when it is not ours.
int resolve_fault(uint64_t addr, int access) {
    Res* r = find_res(addr);
    if (r) {
        uint64_t p = (addr - r->base) / PAGE;
        bool opened = false;
        plat_mutex_lock(&M.lock);
        if ((r->pages[p] & PS_STATE) == PS_RESERVED && access != 8 && in_lazy(addr)) {
            lazy_commit(r, addr);
            opened = true;
        }
        if (access == 1 && armed_rw(r->pages[p])) {
            open_armed(r, p);
            opened = true;
        }
        bool ok = permits(r->pages[p], access);
        plat_mutex_unlock(&M.lock);
        if (ok) return opened ? FAULT_OPENED : FAULT_RETRY;
    }
    if (access == 1 && M.hook && M.hook(addr)) {
        // The hook made the page read-write; if it is also armed, open it now and save a fault.
        // A page that takes the write now was opened, not merely retried: it must not count
        // toward the endless-fault guard (a granule frozen again after every write).
        if (r) {
            uint64_t p = (addr - r->base) / PAGE;
            plat_mutex_lock(&M.lock);
            if (armed_rw(r->pages[p])) open_armed(r, p);
            bool ok = permits(r->pages[p], access);
            plat_mutex_unlock(&M.lock);
            if (ok) return FAULT_OPENED;
        }
        return FAULT_RETRY;
    }
    return FAULT_CRASH;
}

bool in_exe(uint64_t a) {
    uintptr_t base = 0;
    return plat_module_of((uintptr_t)a, nullptr, 0, &base) && base == M.exe_base;
}

// Per thread: two threads can fault at once, and the one that reports reads its name after the
// other has begun to write its own.
thread_local char crash_module[256];
char kept_module[256];  // plat_crash_keep_module's file name; "" when none

// Whether a frame at a is kept (the executable or the kept module), with its module's name (null
// for the executable) and base.
bool kept_frame(uint64_t a, const char** name, uintptr_t* base) {
    char file[256];
    if (!plat_module_of((uintptr_t)a, file, sizeof file, base)) return false;
    if (*base == M.exe_base) {
        *name = nullptr;
        return true;
    }
    if (!kept_module[0] || strcmp(file, kept_module) != 0) return false;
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

void fill_frames(PlatCrash* c, void* const* bt, int n, int from) {
    for (int i = from; i < n && c->nframes < 16; i++) keep_frame(c, (uint64_t)bt[i]);
}

// A fault inside plat_crash_try on this thread goes back there instead of to the crash hook.
thread_local sigjmp_buf* t_guard;

// The stack walk of a crash: what the hook's plat_crash_frames still has to do on this thread.
enum { WALK_NONE = 0, WALK_SIGNAL = 1 };
struct CrashWalk {
    int how;
    uint64_t rip, sp;  // the faulting instruction and stack pointer
};
thread_local CrashWalk t_walk;

constexpr int WALK_MAX = 64;
struct Walk {
    void* ip[WALK_MAX];
    int n;
    uint64_t ok_lo, ok_hi;  // the mapping last found readable: a stack's frames share it
};

// Whether [sp, sp + 16) can be read, without waiting on a lock.
bool stack_readable(Walk* w, uint64_t sp) {
    if (sp >= w->ok_lo && sp + 16 <= w->ok_hi) return true;
    if (find_res(sp)) return plat_mem_readable_nowait((const void*)sp, 16);
    MapEntry m;
    uint64_t next;
    if (maps_lookup(sp, &m, &next) != 1 || !m.r || sp + 16 > m.hi) return false;
    w->ok_lo = m.lo;
    w->ok_hi = m.hi;
    return true;
}

// One frame of the unwinder. Going on to its caller reads the frame's saved registers and return
// address, just above its stack pointer: the walk stops at a frame whose stack is not readable
// (a stack pointer made garbage) instead of faulting in the unwinder.
_Unwind_Reason_Code walk_frame(struct _Unwind_Context* ctx, void* arg) {
    Walk* w = (Walk*)arg;
    const uintptr_t ip = _Unwind_GetIP(ctx);
    w->ip[w->n++] = (void*)ip;
    if (w->n >= WALK_MAX || !ip || !stack_readable(w, (uint64_t)_Unwind_GetCFA(ctx))) return _URC_END_OF_STACK;
    return _URC_NO_REASON;
}

void walk_here(void* arg) { _Unwind_Backtrace(walk_frame, arg); }

// The return addresses of the calling thread's stack, innermost first; a fault in the walk ends
// it with the frames found so far.
int walk_stack(void** out) {
    Walk w;
    w.n = 0;
    w.ok_lo = w.ok_hi = 0;
    plat_crash_try(walk_here, &w);
    for (int i = 0; i < w.n; i++) out[i] = w.ip[i];
    return w.n;
}

// The crash signals are blocked while their handler runs; the report opens them again, so that a
// fault inside the report itself reaches the hook (which then ends the process at once) instead
// of the kernel killing the process without a word.
void call_crash_fn(PlatCrash* c) {
    static const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
    sigset_t s;
    sigemptyset(&s);
    for (int sig : sigs) sigaddset(&s, sig);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    M.crash_fn(c);
}

// Our handler is removed again so that the signal, raised again or met again when the faulting
// instruction re-runs, ends the process the way it would have without us.
void fall_back(int sig, siginfo_t* si) {
    if (M.ours[sig]) {
        sigaction(sig, &M.old[sig], nullptr);
        M.ours[sig] = 0;
    }
    if (si->si_code <= 0 || sig == SIGABRT || sig == SIGTRAP) raise(sig);
}

// The crash signal's name and the name of its code (si_code) as <signal.h> has them; "code %d"
// for a code without one. Called once per process, by the reporting thread.
const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

const char* code_name(int sig, int code) {
    struct Name {
        int sig, code;
        const char* name;
    };
    static const Name names[] = {
        {0, SI_USER, "SI_USER"},         {0, SI_KERNEL, "SI_KERNEL"},       {0, SI_QUEUE, "SI_QUEUE"},
        {0, SI_TKILL, "SI_TKILL"},       {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"}, {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
        {SIGSEGV, SEGV_BNDERR, "SEGV_BNDERR"}, {SIGSEGV, SEGV_PKUERR, "SEGV_PKUERR"},
        {SIGBUS, BUS_ADRALN, "BUS_ADRALN"}, {SIGBUS, BUS_ADRERR, "BUS_ADRERR"}, {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},
        {SIGBUS, BUS_MCEERR_AR, "BUS_MCEERR_AR"}, {SIGBUS, BUS_MCEERR_AO, "BUS_MCEERR_AO"},
        {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"}, {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"}, {SIGILL, ILL_ILLADR, "ILL_ILLADR"},
        {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"}, {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"}, {SIGILL, ILL_PRVREG, "ILL_PRVREG"},
        {SIGILL, ILL_COPROC, "ILL_COPROC"}, {SIGILL, ILL_BADSTK, "ILL_BADSTK"},
        {SIGFPE, FPE_INTDIV, "FPE_INTDIV"}, {SIGFPE, FPE_INTOVF, "FPE_INTOVF"}, {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},
        {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"}, {SIGFPE, FPE_FLTUND, "FPE_FLTUND"}, {SIGFPE, FPE_FLTRES, "FPE_FLTRES"},
        {SIGFPE, FPE_FLTINV, "FPE_FLTINV"}, {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
        {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"}, {SIGTRAP, TRAP_TRACE, "TRAP_TRACE"},
    };
    for (const Name& n : names)
        if (n.code == code && (n.sig == 0 || n.sig == sig)) return n.name;
    static char other[24];
    snprintf(other, sizeof other, "code %d", code);
    return other;
}

void crash_from_runtime(const char* what, int sig, int code) {
    PlatCrash c{};
    c.what = what;
    c.signal = signal_name(sig);
    c.code = code_name(sig, code);
    c.access = -1;
    // Called normally, on a sound stack: the frames are walked at once, for rip.
    t_walk.how = WALK_NONE;
    void* bt[WALK_MAX];
    int n = walk_stack(bt);
    int i = 0;
    while (i < n && in_exe((uint64_t)bt[i])) i++;  // the handler's own frames
    fill_frames(&c, bt, n, i);
    if (c.nframes) {
        c.rip = c.frames[0];
        c.offset = c.frame_offset[0];
        c.module = c.frame_module[0];
    }
    call_crash_fn(&c);
}

void crash(int sig, siginfo_t* si, ucontext_t* uc) {
    if (!M.crash_fn) return;
    if (sig == SIGABRT) {
        crash_from_runtime("abort", SIGABRT, si->si_code);
        return;
    }
    const greg_t* g = uc->uc_mcontext.gregs;
    PlatCrash c{};
    c.rip = (uint64_t)g[REG_RIP];
    c.access = -1;
    c.signal = signal_name(sig);
    c.code = code_name(sig, si->si_code);
    bool page_fault = g[REG_TRAPNO] == 14;
    switch (sig) {
    case SIGSEGV: {
        uint64_t a = (uint64_t)si->si_addr, sp = (uint64_t)g[REG_RSP];
        // An overflow leaves the stack it ran out of above the stack pointer; a stack pointer made
        // garbage points at nothing.
        if (page_fault && a < sp + PAGE && a + (64u << 10) >= sp && !find_res(a) &&
            plat_mem_readable_nowait((const void*)(down(sp, PAGE) + PAGE), 8)) {
            c.what = "stack overflow";
        } else {
            c.what = "segmentation fault";
            if (page_fault) {
                uint64_t err = (uint64_t)g[REG_ERR];
                c.access = (err & 0x10) ? 8 : (err & 2) ? 1 : 0;
                c.addr = a;
            }
        }
        break;
    }
    case SIGBUS: c.what = "bus error"; break;
    case SIGILL: c.what = si->si_code == ILL_PRVOPC ? "privileged instruction" : "illegal instruction"; break;
    case SIGFPE:
        c.what = si->si_code == FPE_INTDIV   ? "integer division by zero"
                 : si->si_code == FPE_INTOVF ? "integer overflow"
                                             : "floating-point exception";
        break;
    case SIGTRAP: c.what = "breakpoint"; break;
    default: c.what = "fatal signal"; break;
    }
    uintptr_t base = 0;
    t_walk = {WALK_NONE, c.rip, (uint64_t)g[REG_RSP]};
    if (plat_module_of((uintptr_t)c.rip, crash_module, sizeof crash_module, &base) && base == M.exe_base) {
        // In the executable itself: reported at once, without frames.
        c.module = nullptr;
        c.offset = c.rip - base;
        call_crash_fn(&c);
        return;
    }
    if (base) {
        c.module = crash_module[0] ? crash_module : "unnamed module";
        c.offset = c.rip - base;
    } else {
        c.module = "";
        c.offset = c.rip;
    }
    // The frames come when the hook asks for them, after its first lines: the walk reads the
    // crashed stack, which may be what went wrong.
    t_walk.how = WALK_SIGNAL;
    call_crash_fn(&c);
}

void on_signal(int sig, siginfo_t* si, void* ctx) {
    int saved = errno;
    ucontext_t* uc = (ucontext_t*)ctx;
    if (sig == SIGSEGV && si->si_code > 0 && uc->uc_mcontext.gregs[REG_TRAPNO] == 14) {
        uint64_t addr = (uint64_t)si->si_addr;
        uint64_t err = (uint64_t)uc->uc_mcontext.gregs[REG_ERR];
        int access = (err & 0x10) ? 8 : (err & 2) ? 1 : 0;
        // A page this handler opened takes the write; only retries without a change of ours
        // could repeat for ever, so only those are counted.
        if (addr != t_last_fault) t_repeat = 0;
        t_last_fault = addr;
        int how = t_repeat < MAX_REPEAT ? resolve_fault(addr, access) : FAULT_CRASH;
        t_repeat = how == FAULT_OPENED ? 0 : t_repeat + 1;
        if (how != FAULT_CRASH) {
            errno = saved;
            return;
        }
    }
    if (t_guard && sig != SIGABRT) siglongjmp(*t_guard, 1);
    crash(sig, si, uc);
    fall_back(sig, si);
    errno = saved;
}

void install(const int* sigs, int n) {
    plat_mutex_lock(&M.install_lock);
    if (!M.exe_base) M.exe_base = plat_exe_base();
    for (int i = 0; i < n; i++) {
        int s = sigs[i];
        if (M.ours[s]) continue;
        struct sigaction sa{};
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        // A thread stopped inside the fault handler would park holding its locks.
        sigaddset(&sa.sa_mask, linux_intr_signal());
        if (sigaction(s, &sa, &M.old[s]) == 0) M.ours[s] = 1;
    }
    plat_mutex_unlock(&M.install_lock);
    plat_fault_thread_init();
}

}  // namespace

// Run by the platform's thread trampoline at the start of every thread it creates.
void plat_thread_started() {
    plat_fault_thread_init();
    linux_watch_thread_started();
}

void plat_fault_thread_init() {
    if (t_alt_done) return;
    t_alt_done = 1;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;  // has one already
    void* m = mmap(nullptr, ALT_STACK + PAGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return;
    mprotect(m, PAGE, PROT_NONE);  // guard below the stack
    stack_t ss{};
    ss.ss_sp = (char*)m + PAGE;
    ss.ss_size = ALT_STACK;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(m, ALT_STACK + PAGE);
        return;
    }
    pthread_once(&alt_key_once, alt_key_make);
    pthread_setspecific(alt_key, ss.ss_sp);
}

int plat_mem_reserve(void* addr, size_t n, int watch) {
    uint64_t a = (uint64_t)addr;
    if (!n || (a | n) & (PAGE - 1)) return 0;
    void* p = mmap(addr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return 0;
    if (p != addr) {  // a kernel without MAP_FIXED_NOREPLACE placed it elsewhere: taken
        munmap(p, n);
        return 0;
    }
    size_t map_bytes = up(n / PAGE, PAGE);
    void* pages = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) {
        munmap(p, n);
        return 0;
    }
    plat_mutex_lock(&M.lock);
    int i = M.nres;
    if (i == MAX_RES) {
        plat_mutex_unlock(&M.lock);
        munmap(pages, map_bytes);
        munmap(p, n);
        return 0;
    }
    M.res[i] = Res{a, a + n, (uint8_t*)pages, watch ? 1 : 0};
    __atomic_store_n(&M.nres, i + 1, __ATOMIC_RELEASE);
    plat_mutex_unlock(&M.lock);
    return 1;
}

void* plat_mem_alloc(size_t n) {
    if (!n) return nullptr;
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int plat_mem_commit(void* addr, size_t n) {
    if (!n) return 1;
    uint64_t lo = down((uint64_t)addr, PAGE), hi = up((uint64_t)addr + n, PAGE);
    if (hi <= lo) return 0;
    Res* r = res_of_range(lo, hi);
    if (!r) return !overlaps_res(lo, hi) && mprotect((void*)lo, hi - lo, PROT_READ | PROT_WRITE) == 0;
    uint8_t c = committed(r);
    plat_mutex_lock(&M.lock);
    // Pages committed already keep their contents and write-watch state.
    int ok = apply(r, (lo - r->base) / PAGE, (hi - r->base) / PAGE,
                   [c](uint8_t s) { return (s & PS_STATE) == PS_RESERVED ? c : (uint8_t)((s & ~PS_STATE) | PS_RW); });
    plat_mutex_unlock(&M.lock);
    return ok;
}

int plat_mem_decommit(void* addr, size_t n) {
    if (!n) return 1;
    uint64_t lo = down((uint64_t)addr, PAGE), hi = up((uint64_t)addr + n, PAGE);
    if (hi <= lo) return 0;
    Res* r = res_of_range(lo, hi);
    if (!r) {
        if (overlaps_res(lo, hi)) return 0;
        return madvise((void*)lo, hi - lo, MADV_DONTNEED) == 0 && mprotect((void*)lo, hi - lo, PROT_NONE) == 0;
    }
    plat_mutex_lock(&M.lock);
    int ok = decommit_pages(r, (lo - r->base) / PAGE, (hi - r->base) / PAGE);
    plat_mutex_unlock(&M.lock);
    return ok;
}

int plat_mem_protect(void* addr, size_t n, int prot) {
    if (!n) return 1;
    uint64_t lo = down((uint64_t)addr, PAGE), hi = up((uint64_t)addr + n, PAGE);
    if (hi <= lo) return 0;
    int hp = prot == PLAT_PROT_RW ? PROT_READ | PROT_WRITE : prot == PLAT_PROT_READ ? PROT_READ : PROT_NONE;
    Res* r = res_of_range(lo, hi);
    if (!r) return !overlaps_res(lo, hi) && mprotect((void*)lo, hi - lo, hp) == 0;
    uint64_t p0 = (lo - r->base) / PAGE, p1 = (hi - r->base) / PAGE;
    uint8_t want = logical_of(prot);
    plat_mutex_lock(&M.lock);
    // Reserved pages cannot be protected; their state byte is always 0.
    int ok = memchr(r->pages + p0, PS_RESERVED, p1 - p0) == nullptr;
    if (ok) ok = apply(r, p0, p1, [want](uint8_t s) { return (uint8_t)((s & ~PS_STATE) | want); });
    plat_mutex_unlock(&M.lock);
    return ok;
}

int plat_mem_state(const void* addr, uint64_t limit, uint64_t* end) {
    uint64_t a = down((uint64_t)addr, PAGE);
    uint64_t e = limit;
    int state = PLAT_MEM_FREE;
    if (Res* r = find_res(a)) {
        plat_mutex_lock_shared(&M.lock);
        uint64_t p = (a - r->base) / PAGE, n = npages(r);
        uint8_t s = r->pages[p] & PS_STATE;
        uint64_t stop = limit > r->base ? umin(n, up(limit - r->base, PAGE) / PAGE) : p + 1;
        uint64_t q = p + 1;
        while (q < stop && (r->pages[q] & PS_STATE) == s) q++;
        plat_mutex_unlock_shared(&M.lock);
        e = umin(r->base + q * PAGE, limit);
        state = s == PS_RESERVED ? PLAT_MEM_RESERVED : s == PS_RW ? PLAT_PROT_RW : s == PS_READ ? PLAT_PROT_READ : PLAT_PROT_NONE;
    } else {
        MapEntry m;
        uint64_t next;
        int f = maps_lookup(a, &m, &next);
        if (f == 1) {
            e = umin(m.hi, limit);
            state = m.r && m.w && !m.x ? PLAT_PROT_RW : m.r && !m.w && !m.x ? PLAT_PROT_READ : PLAT_PROT_NONE;
        } else if (f == 0) {
            e = umin(next, limit);
        }
    }
    if (end) *end = e;
    return state;
}

int plat_mem_reserved(const void* addr, size_t n) {
    const uint64_t lo = (uint64_t)addr, hi = lo + (n ? n : 1);
    return hi > lo && res_of_range(lo, hi) != nullptr;
}

uint64_t plat_mem_maps_reads() { return __atomic_load_n(&M.maps_reads, __ATOMIC_RELAXED); }

uint64_t plat_mem_written(const void* addr, size_t n, uint64_t* pages, uint64_t max, int reset) {
    if (!max || !n) return 0;
    uint64_t lo = down((uint64_t)addr, PAGE), hi = up((uint64_t)addr + n, PAGE);
    Res* r = hi > lo ? res_of_range(lo, hi) : nullptr;
    if (!r || !r->watch) return ~0ull;
    uint64_t p0 = (lo - r->base) / PAGE, p1 = (hi - r->base) / PAGE;
    const uint8_t* pg = r->pages;
    if (reset) plat_mutex_lock(&M.lock);
    else plat_mutex_lock_shared(&M.lock);
    uint64_t count = 0, last = p0;
    uint64_t p = p0;
    while (p < p1 && count < max) {
        if ((p & 7) == 0 && p + 8 <= p1) {
            uint64_t w;
            memcpy(&w, pg + p, 8);
            if (!(w & 0x0808080808080808ull)) {
                p += 8;
                continue;
            }
        }
        if (pg[p] & PS_WRITTEN) {
            pages[count++] = r->base + p * PAGE;
            last = p;
        }
        p++;
    }
    if (reset && count) {
        // Every written page up to the last one returned was returned: arm them all again.
        apply(r, p0, last + 1, [](uint8_t s) {
            return (s & PS_WRITTEN) ? (uint8_t)((s & ~PS_WRITTEN) | PS_ARMED) : s;
        });
    }
    if (reset) plat_mutex_unlock(&M.lock);
    else plat_mutex_unlock_shared(&M.lock);
    return count;
}

void plat_mem_lazy(uint64_t base, uint64_t size) {
    plat_mutex_lock(&M.lock);
    M.lazy_base = base;
    M.lazy_end = base + size;
    plat_mutex_unlock(&M.lock);
}

uint64_t plat_mem_lazy_faults() { return (uint64_t)__atomic_load_n(&M.lazy_faults, __ATOMIC_RELAXED); }

uint32_t plat_mem_lazy_failure(uint64_t* addr) {
    if (addr) *addr = M.lazy_fail_addr;
    return M.lazy_fail_err;
}

void plat_mem_fault_hook(PlatFaultHookFn fn) {
    M.hook = fn;
    static const int sigs[] = {SIGSEGV};
    install(sigs, 1);
}

// Takes M.lock without waiting long: false when it stays held (perhaps by a crashed thread).
static bool lock_briefly() {
    for (int i = 0; i < 4096; i++) {
        if (plat_mutex_trylock(&M.lock)) return true;
        plat_pause();
    }
    return false;
}

// One walk for both forms. The blocking one takes the lock shared and counts reserved pages of
// the lazy range as readable (a read commits them); the non-waiting one gives up on a held lock
// and counts them as unreadable, since committing them would need that lock.
static int mem_readable(const void* addr, size_t n, bool nowait) {
    uint64_t lo = (uint64_t)addr, hi = lo + (n ? n : 1);
    if (hi <= lo) return 0;
    while (lo < hi) {
        if (Res* r = find_res(lo)) {
            uint64_t stop = umin(hi, r->end);
            uint64_t p0 = (lo - r->base) / PAGE, p1 = (up(stop, PAGE) - r->base) / PAGE;
            if (nowait) {
                if (!lock_briefly()) return 0;
            } else {
                plat_mutex_lock_shared(&M.lock);
            }
            uint64_t lb = nowait ? 0 : M.lazy_base, le = nowait ? 0 : M.lazy_end;
            bool ok = true;
            for (uint64_t p = p0; p < p1 && ok; p++) {
                uint8_t s = r->pages[p] & PS_STATE;
                uint64_t pa = r->base + p * PAGE;
                ok = s == PS_READ || s == PS_RW || (s == PS_RESERVED && pa >= lb && pa < le);
            }
            if (nowait) plat_mutex_unlock(&M.lock);
            else plat_mutex_unlock_shared(&M.lock);
            if (!ok) return 0;
            lo = stop;
        } else {
            MapEntry m;
            uint64_t next;
            if (maps_lookup(lo, &m, &next) != 1 || !m.r) return 0;
            lo = umin(hi, m.hi);
        }
    }
    return 1;
}

int plat_mem_readable_nowait(const void* addr, size_t n) { return mem_readable(addr, n, true); }

int plat_mem_readable(const void* addr, size_t n) { return mem_readable(addr, n, false); }

int plat_mem_fault_in(void* addr, size_t n, int write) {
    uint64_t lo = down((uint64_t)addr, PAGE), hi = up((uint64_t)addr + (n ? n : 1), PAGE);
    if (hi <= lo) return 0;
    int access = write ? 1 : 0;
    // Each pass finishes a piece or lets the hook open the page that stopped it; a page that
    // stops it twice cannot be opened.
    uint64_t last_bad = ~0ull;
    while (lo < hi) {
        Res* r = find_res(lo);
        if (!r) {
            MapEntry m;
            uint64_t next;
            if (maps_lookup(lo, &m, &next) != 1 || !m.r || (write && !m.w)) return 0;
            lo = umin(hi, m.hi);
            continue;
        }
        uint64_t stop = umin(hi, r->end);
        uint64_t p0 = (lo - r->base) / PAGE, p1 = (stop - r->base) / PAGE;
        plat_mutex_lock(&M.lock);
        uint64_t lb = umax(M.lazy_base, lo), le = umin(M.lazy_end, stop);
        if (lb < le) {
            uint64_t clo = umax(down(lb, LAZY_BLOCK), M.lazy_base), chi = umin(up(le, LAZY_BLOCK), M.lazy_end);
            clo = umax(clo, r->base);
            chi = umin(chi, r->end);
            commit_reserved(r, (clo - r->base) / PAGE, (chi - r->base) / PAGE);
        }
        if (write)
            apply(r, p0, p1, [](uint8_t s) { return armed_rw(s) ? (uint8_t)((s & ~PS_ARMED) | PS_WRITTEN) : s; });
        uint64_t bad = p0;
        while (bad < p1 && permits(r->pages[bad], access)) bad++;
        uint8_t bad_state = bad < p1 ? r->pages[bad] : 0;
        plat_mutex_unlock(&M.lock);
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
    static const char* const keys[] = {"CommitLimit", "Committed_AS", "MemAvailable", "SwapFree"};
    double v[4];
    linux_kb_fields("/proc/meminfo", keys, v, 4);
    int mode = 0;
    int ofd = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
    if (ofd >= 0) {
        char c = 0;
        if (read(ofd, &c, 1) == 1) mode = c - '0';
        close(ofd);
    }
    double avail;
    if (mode == 2) {
        // Strict accounting: what is left below the commit limit.
        if (v[0] < 0 || v[1] < 0) return 0;
        avail = v[0] > v[1] ? v[0] - v[1] : 0;
    } else {
        // Overcommitting kernels hand out what memory and swap can still hold.
        if (v[2] < 0) return 0;
        avail = v[2] + (v[3] < 0 ? 0 : v[3]);
    }
    if (bytes) *bytes = (uint64_t)avail;
    return 1;
}

void* plat_aligned_alloc(size_t size, size_t align) {
    if (align < sizeof(void*)) align = sizeof(void*);
    void* p = nullptr;
    return posix_memalign(&p, align, size ? size : 1) == 0 ? p : nullptr;
}

void plat_aligned_free(void* p) { free(p); }

void plat_crash_hook(PlatCrashFn fn) {
    // The unwinder binds its functions on first use: do that now, not inside a crash.
    void* warm[WALK_MAX];
    walk_stack(warm);
    M.crash_fn = fn;
    static const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
    install(sigs, 6);
}

void plat_crash_keep_module(const char* file_name) {
    snprintf(kept_module, sizeof kept_module, "%s", file_name ? file_name : "");
}

const char* linux_kept_module() { return kept_module; }

void plat_crash_exit(int code) { _exit(code); }

int plat_crash_frames(PlatCrash* c) {
    if (t_walk.how != WALK_SIGNAL) return c->nframes;
    t_walk.how = WALK_NONE;
    void* bt[WALK_MAX];
    const int n = walk_stack(bt);
    int at = -1;
    for (int i = 0; i < n && at < 0; i++)
        if ((uint64_t)bt[i] == t_walk.rip) at = i;
    if (at >= 0 && at + 1 < n) {
        fill_frames(c, bt, n, at + 1);
    } else {
        // The walk found no caller where it stopped (a call through a bad pointer: no unwind
        // data there): the return address is on top of the stack, when that can be read.
        const uint64_t sp = t_walk.sp;
        if (plat_mem_readable_nowait((const void*)sp, 8)) keep_frame(c, *(const uint64_t*)sp);
    }
    return c->nframes;
}

int plat_crash_try(void (*fn)(void*), void* ctx) {
    sigjmp_buf here;
    sigjmp_buf* const outer = t_guard;
    if (sigsetjmp(here, 1)) {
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
    if (!path) return nullptr;
    int fd;
    do fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd < 0) {
        // A folder cannot be opened for reading on every file system; it is still not a file.
        if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) *err = PLAT_MAP_NOT_FILE;
        return nullptr;
    }
    const uint8_t* p = nullptr;
    const bool stated = fstat(fd, &st) == 0;
    if (stated && !S_ISREG(st.st_mode)) {
        *err = PLAT_MAP_NOT_FILE;
    } else if (stated && st.st_size == 0) {
        p = empty;
    } else if (stated) {
        void* m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) p = (const uint8_t*)m;
    }
    close(fd);
    if (p) {
        *size = (uint64_t)st.st_size;
        *err = 0;
    }
    return p;
}

void plat_file_unmap(const uint8_t* p, uint64_t size) {
    if (p && size) munmap((void*)p, (size_t)size);
}

// ---- reading the process's own memory without faulting ----

int plat_mem_private_rw(uint64_t min, void (*fn)(uint64_t lo, uint64_t hi, void* ctx), void* ctx) {
    if (!fn) return 0;
    // The whole list first: fn may map and unmap while it walks.
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t cap = 1 << 16, len = 0;
    char* text = (char*)malloc(cap);
    bool ok = text != nullptr;
    while (ok) {
        if (len + 1 == cap) {
            char* more = (char*)realloc(text, cap * 2);
            if (!more) {
                ok = false;
                break;
            }
            text = more;
            cap *= 2;
        }
        ssize_t n = read(fd, text + len, cap - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        len += (size_t)n;
    }
    close(fd);
    if (!ok) {
        free(text);
        return 0;
    }
    text[len] = 0;
    // "lo-hi perms offset dev inode [path]": private read-write with inode 0 is memory of the
    // process's own (heap, stacks, anonymous mappings), not a file's.
    for (const char* s = text; *s;) {
        const char* eol = strchr(s, '\n');
        if (!eol) eol = s + strlen(s);
        const char* p = s;
        uint64_t lo = parse_hex(p), hi = 0;
        bool mine = *p == '-';
        if (mine) hi = parse_hex(++p);
        mine = mine && eol - p > 5 && strncmp(p, " rw-p ", 6) == 0;
        if (mine) {
            p += 6;
            for (int field = 0; field < 2 && p < eol; field++) {  // offset, device
                while (p < eol && *p != ' ') p++;
                while (p < eol && *p == ' ') p++;
            }
            mine = p < eol && *p == '0' && (p + 1 == eol || p[1] == ' ');
        }
        if (mine && hi > min && hi > lo) fn(lo > min ? lo : min, hi, ctx);
        s = *eol ? eol + 1 : eol;
    }
    free(text);
    return 1;
}

size_t plat_mem_peek(void* out, const void* addr, size_t n) {
    // The kernel copies and reports where it stopped: no signal, whatever happened to the pages.
    const pid_t self = getpid();  // not cached: a forked child is another process
    size_t got = 0;
    while (got < n) {
        struct iovec local = {(char*)out + got, n - got};
        struct iovec remote = {(char*)addr + got, n - got};
        ssize_t r = process_vm_readv(self, &local, 1, &remote, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

size_t plat_mem_poke(void* addr, const void* in, size_t n) {
    const pid_t self = getpid();
    size_t done = 0;
    while (done < n) {
        struct iovec local = {(char*)in + done, n - done};
        struct iovec remote = {(char*)addr + done, n - done};
        ssize_t r = process_vm_writev(self, &local, 1, &remote, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += (size_t)r;
    }
    return done;
}

// ---- signal masks ----

// A thread that blocks the fault signals (the drivers' threads block every signal) is ended by the
// system without the crash report when it faults: a fault blocked is a kill. The executable's
// signal-mask calls, which the libraries it loads bind to, leave them open. The sanitizers that
// keep signal masks of their own keep their calls.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    sigset_t s;
    if (set && how != SIG_UNBLOCK) {
        s = *set;
        // Bit n - 1 is signal n; sigdelset refuses the C library's own two (32 and 33), which it
        // keeps open just the same.
        static const int open_sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, 32, 33};
        for (int sig : open_sigs) s.__val[0] &= ~(1ul << (sig - 1));
        set = &s;
    }
    return syscall(SYS_rt_sigprocmask, how, set, old, 8) == 0 ? 0 : errno;
}

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    const int e = pthread_sigmask(how, set, old);
    if (e) errno = e;
    return e ? -1 : 0;
}
#endif
