// Hardware write watchpoints for the diagnostic write watch: one perf breakpoint event per
// watched slot and thread, each signalling the thread that wrote (F_SETOWN_EX to that thread,
// F_SETSIG with a signal of its own), so the hit is handled on the writing thread with its stack.
//
// Threads: the "hw watch" thread arms every thread of /proc/self/task every 100 ms and closes the
// events of threads that ended (four descriptors a thread would otherwise exhaust the descriptor
// limit); threads the platform starts arm themselves before they run anything. The table of armed
// threads is guarded by W.lock. The signal handler only reads the descriptor-to-slot map and the
// fixed watch state, written before any event can fire.
//
// Some virtual machines accept breakpoint events that never fire: arming first checks that a
// write to a scratch word is seen, and treats silence as a refusal.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux_internal.h"
#include "platform/platform.h"

namespace {

constexpr int MAX_THREADS = 4096;   // thread ids remembered; beyond that no more are armed
constexpr int MAX_FDS = 65536;      // descriptors the slot map covers
constexpr int MAX_STARTS = 24;      // function starts handed to the hook
constexpr int MAX_STEPS = 64;       // unwind steps
constexpr int MAX_RANGES = 16;      // executable segments of the kept modules
constexpr int8_t SLOT_NONE = -1;
constexpr int8_t SLOT_SCRATCH = 8;  // the arming check's own event
constexpr uint64_t SCAN_MS = 100;
constexpr int CHECK_WAIT_MS = 50;   // how long the arming check waits for its signal

struct Armed {
    uint32_t tid;
    int alive;  // seen in the last scan
    int fd[4];
};

struct Range {
    uint64_t lo, hi;
};

struct Watch {
    PlatMutex lock;  // the armed table; also serialises plat_hw_watch
    int on;          // set once the state below is final
    uint64_t addr[4];
    int len[4];
    int n;
    PlatWatchFn fn;
    int sig;
    Range ranges[MAX_RANGES];
    int nranges;
    Armed th[MAX_THREADS];
    int nth;
    int remembered;  // ids armed so far, at most MAX_THREADS
    uint32_t watch_tid;
    volatile int32_t scratch_hits;
};
Watch W;
int8_t slot_of[MAX_FDS];
volatile uint64_t scratch_word;

long perf_open(perf_event_attr* a, uint32_t tid) {
    return syscall(SYS_perf_event_open, a, (pid_t)tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
}

// One write breakpoint on tid that signals tid; -1 when refused.
int bp_open(uint64_t addr, int len, uint32_t tid, int8_t slot) {
    perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.type = PERF_TYPE_BREAKPOINT;
    a.size = sizeof a;
    a.bp_type = HW_BREAKPOINT_W;
    a.bp_addr = addr;
    a.bp_len = (uint64_t)len;
    a.sample_period = 1;
    a.wakeup_events = 1;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    int fd = (int)perf_open(&a, tid);
    if (fd < 0) return -1;
    if (fd >= MAX_FDS) {
        close(fd);
        return -1;
    }
    __atomic_store_n(&slot_of[fd], slot, __ATOMIC_RELEASE);
    f_owner_ex own = {F_OWNER_TID, (pid_t)tid};
    if (fcntl(fd, F_SETOWN_EX, &own) != 0 || fcntl(fd, F_SETSIG, W.sig) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC | O_NONBLOCK) != 0) {
        __atomic_store_n(&slot_of[fd], SLOT_NONE, __ATOMIC_RELEASE);
        close(fd);
        return -1;
    }
    return fd;
}

void bp_close(int fd) {
    if (fd < 0) return;
    close(fd);
    __atomic_store_n(&slot_of[fd], SLOT_NONE, __ATOMIC_RELEASE);
}

bool in_ranges(uint64_t a) {
    for (int i = 0; i < W.nranges; i++)
        if (a >= W.ranges[i].lo && a < W.ranges[i].hi) return true;
    return false;
}

struct Walk {
    uint64_t rip;
    int started;  // the interrupted frame was reached
    int steps;
    uint64_t* starts;
    int n;
};

_Unwind_Reason_Code walk_frame(_Unwind_Context* ctx, void* p) {
    Walk* w = (Walk*)p;
    int before = 0;
    const uint64_t ip = (uint64_t)_Unwind_GetIPInfo(ctx, &before);
    // The handler's own frames come first: the walk starts at the frame that wrote.
    if (!w->started) {
        if (ip != w->rip) return _URC_NO_REASON;
        w->started = 1;
    }
    if (++w->steps > MAX_STEPS || w->n >= MAX_STARTS) return _URC_END_OF_STACK;
    if (in_ranges(ip)) w->starts[w->n++] = (uint64_t)_Unwind_GetRegionStart(ctx);
    return _URC_NO_REASON;
}

void on_hit(int, siginfo_t* si, void* ucv) {
    const int saved = errno;
    const int fd = si->si_fd;
    const int8_t slot = fd >= 0 && fd < MAX_FDS ? __atomic_load_n(&slot_of[fd], __ATOMIC_ACQUIRE) : SLOT_NONE;
    if (slot == SLOT_SCRATCH) {
        plat_inc32(&W.scratch_hits);
    } else if (slot >= 0 && slot < 4 && __atomic_load_n(&W.on, __ATOMIC_ACQUIRE)) {
        const ucontext_t* uc = (const ucontext_t*)ucv;
        uint64_t starts[MAX_STARTS];
        Walk w = {(uint64_t)uc->uc_mcontext.gregs[REG_RIP], 0, 0, starts, 0};
        _Unwind_Backtrace(walk_frame, &w);
        W.fn(slot, w.rip, starts, w.n);
    }
    errno = saved;
}

// Executable segments of the executable and of the kept module (the game library).
int collect_ranges(dl_phdr_info* info, size_t, void* data) {
    int* first = (int*)data;
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    const char* sep = plat_last_sep(name);
    const char* file = sep ? sep + 1 : name;
    const char* kept = linux_kept_module();
    const bool exe = *first;
    *first = 0;
    if (!exe && !(kept[0] && strcmp(file, kept) == 0)) return 0;
    for (int i = 0; i < info->dlpi_phnum && W.nranges < MAX_RANGES; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        const uint64_t lo = info->dlpi_addr + ph.p_vaddr;
        W.ranges[W.nranges++] = {lo, lo + ph.p_memsz};
    }
    return 0;
}

Armed* find_armed(uint32_t tid) {
    for (int i = 0; i < W.nth; i++)
        if (W.th[i].tid == tid) return &W.th[i];
    return nullptr;
}

// Arms tid's n events; remembered only when all of them took. W.lock held.
void arm_thread(uint32_t tid) {
    if (W.remembered >= MAX_THREADS || W.nth >= MAX_THREADS) return;
    Armed a = {tid, 1, {-1, -1, -1, -1}};
    for (int i = 0; i < W.n; i++) {
        a.fd[i] = bp_open(W.addr[i], W.len[i], tid, (int8_t)i);
        if (a.fd[i] < 0) {
            for (int j = 0; j < i; j++) bp_close(a.fd[j]);
            return;
        }
    }
    W.th[W.nth++] = a;
    W.remembered++;
}

void disarm_at(int i) {
    for (int fd : W.th[i].fd) bp_close(fd);
    W.th[i] = W.th[--W.nth];
}

// Arms the threads not armed yet and closes the events of those that ended. W.lock held.
void scan(uint32_t self) {
    for (int i = 0; i < W.nth; i++) W.th[i].alive = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        char* end;
        const unsigned long tid = strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end || tid == 0 || tid == self) continue;
        if (Armed* a = find_armed((uint32_t)tid))
            a->alive = 1;
        else
            arm_thread((uint32_t)tid);
    }
    closedir(d);
    for (int i = 0; i < W.nth;) {
        if (!W.th[i].alive)
            disarm_at(i);
        else
            i++;
    }
}

void watch_main(void*) {
    const uint32_t self = plat_thread_id();
    plat_mutex_lock(&W.lock);
    W.watch_tid = self;
    // Its own start hook armed it: it never writes guest memory.
    for (int i = 0; i < W.nth; i++)
        if (W.th[i].tid == self) {
            disarm_at(i);
            break;
        }
    plat_mutex_unlock(&W.lock);
    for (;;) {
        plat_sleep_ms(SCAN_MS);
        plat_mutex_lock(&W.lock);
        scan(self);
        plat_mutex_unlock(&W.lock);
    }
}

// Whether a breakpoint on this machine fires: one on a scratch word, written once.
bool breakpoints_fire() {
    const uint32_t self = plat_thread_id();
    const int fd = bp_open((uint64_t)(uintptr_t)&scratch_word, 8, self, SLOT_SCRATCH);
    if (fd < 0) return false;
    const int32_t before = __atomic_load_n(&W.scratch_hits, __ATOMIC_ACQUIRE);
    scratch_word = scratch_word + 1;
    bool seen = false;
    for (int i = 0; i < CHECK_WAIT_MS && !seen; i++) {
        seen = __atomic_load_n(&W.scratch_hits, __ATOMIC_ACQUIRE) != before;
        if (!seen) plat_sleep_ms(1);
    }
    bp_close(fd);
    return seen;
}

}  // namespace

int plat_hw_watch(const uint64_t* addr, const int* len, int n, PlatWatchFn fn) {
    if (!fn || plat_hw_watch_refusal(addr, len, n)) return 0;
    plat_mutex_lock(&W.lock);
    if (W.on || W.sig) {
        plat_mutex_unlock(&W.lock);
        return 0;
    }
    static bool fill_once = (memset(slot_of, SLOT_NONE, sizeof slot_of), true);
    (void)fill_once;
    W.sig = SIGRTMAX - 1;
    struct sigaction sa{};
    sa.sa_sigaction = on_hit;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(W.sig, &sa, nullptr) != 0 || !breakpoints_fire()) {
        // Refused for good: a second request finds W.sig set.
        plat_mutex_unlock(&W.lock);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        W.addr[i] = addr[i];
        W.len[i] = len[i];
    }
    W.n = n;
    W.fn = fn;
    int first = 1;
    dl_iterate_phdr(collect_ranges, &first);
    __atomic_store_n(&W.on, 1, __ATOMIC_RELEASE);
    // Every thread that exists now, the caller too, before anything else can write.
    scan(0);
    plat_mutex_unlock(&W.lock);
    if (!plat_thread_spawn(watch_main, nullptr, "hw watch", 64u << 10)) return 0;
    return 1;
}

int plat_hw_watch_armed_threads() {
    plat_mutex_lock(&W.lock);
    const int n = W.nth;
    plat_mutex_unlock(&W.lock);
    return n;
}

void linux_watch_thread_started() {
    if (!__atomic_load_n(&W.on, __ATOMIC_ACQUIRE)) return;
    const uint32_t self = plat_thread_id();
    plat_mutex_lock(&W.lock);
    if (!find_armed(self)) arm_thread(self);
    plat_mutex_unlock(&W.lock);
}
