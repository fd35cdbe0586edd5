// Linux implementation of the platform layer: threads, locks, clocks, process, environment, time.
#include "platform/platform.h"
#include "platform/linux_internal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <initializer_list>

extern "C" {
__attribute__((visibility("default"), used)) uint32_t NvOptimusEnablement = 1;
__attribute__((visibility("default"), used)) int AmdPowerXpressRequestHighPerformance = 1;
}

extern char** environ;

// One copy of the environment: "NAME=value" entries.
struct EnvSnap {
    size_t n;
    const char* const* vars;
};
static const EnvSnap* env_snapshot();
static const char* env_find(const char* name);

// ---- futex helpers ----

static uint32_t* word32(void* const* p) { return (uint32_t*)(void*)p; }

static long futex_wait(uint32_t* w, uint32_t val, const struct timespec* rel) {
    return syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, val, rel, nullptr, 0);
}

static void futex_wake(uint32_t* w, int n) { syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }

// ---- reader-writer lock: one 32-bit futex word ----
// Bit 31: held exclusively. Bit 30: somebody sleeps on the word. Bits 0-29: shared holders.
// A sleeper that gets the lock keeps the sleeper bit, since others may still sleep; every
// release that sees the bit wakes all, and they race again.

static constexpr uint32_t RW_WRITER = 1u << 31;
static constexpr uint32_t RW_WAITERS = 1u << 30;
static constexpr uint32_t RW_READERS = RW_WAITERS - 1;

void plat_mutex_init(PlatMutex* m) { m->p = nullptr; }

void plat_mutex_lock(PlatMutex* m) {
    uint32_t* w = word32(&m->p);
    uint32_t s = 0;
    if (__atomic_compare_exchange_n(w, &s, RW_WRITER, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    int spins = 64;
    for (;;) {
        s = __atomic_load_n(w, __ATOMIC_RELAXED);
        if ((s & ~RW_WAITERS) == 0) {
            uint32_t want = s | RW_WRITER | (spins < 0 ? RW_WAITERS : 0);
            if (__atomic_compare_exchange_n(w, &s, want, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
            continue;
        }
        if (spins-- > 0) {
            plat_pause();
            continue;
        }
        if (!(s & RW_WAITERS) &&
            !__atomic_compare_exchange_n(w, &s, s | RW_WAITERS, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            continue;
        futex_wait(w, s | RW_WAITERS, nullptr);
        spins = -1;
    }
}

int plat_mutex_trylock(PlatMutex* m) {
    uint32_t* w = word32(&m->p);
    uint32_t s = __atomic_load_n(w, __ATOMIC_RELAXED);
    while ((s & ~RW_WAITERS) == 0)
        if (__atomic_compare_exchange_n(w, &s, s | RW_WRITER, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 1;
    return 0;
}

void plat_mutex_unlock(PlatMutex* m) {
    uint32_t* w = word32(&m->p);
    uint32_t s = __atomic_exchange_n(w, 0u, __ATOMIC_RELEASE);
    if (s & RW_WAITERS) futex_wake(w, INT_MAX);
}

void plat_mutex_lock_shared(PlatMutex* m) {
    uint32_t* w = word32(&m->p);
    int spins = 64;
    for (;;) {
        uint32_t s = __atomic_load_n(w, __ATOMIC_RELAXED);
        // Sleepers (mostly writers) go first, so readers cannot starve them.
        if (!(s & (RW_WRITER | RW_WAITERS))) {
            if (__atomic_compare_exchange_n(w, &s, s + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
            continue;
        }
        if (spins-- > 0) {
            plat_pause();
            continue;
        }
        if ((s & RW_WAITERS) && !(s & (RW_WRITER | RW_READERS))) {
            // Only the sleeper bit is left: take the lock, keeping the bit for the others.
            if (__atomic_compare_exchange_n(w, &s, s + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
            continue;
        }
        if (!(s & RW_WAITERS) &&
            !__atomic_compare_exchange_n(w, &s, s | RW_WAITERS, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            continue;
        futex_wait(w, s | RW_WAITERS, nullptr);
    }
}

void plat_mutex_unlock_shared(PlatMutex* m) {
    uint32_t* w = word32(&m->p);
    uint32_t s = __atomic_sub_fetch(w, 1u, __ATOMIC_RELEASE);
    if (s == RW_WAITERS) {
        // Last reader out with sleepers: clear the bit and wake them all.
        if (__atomic_compare_exchange_n(w, &s, 0u, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            futex_wake(w, INT_MAX);
    }
}

// ---- condition variable: a sequence futex ----

void plat_cond_init(PlatCond* c) { c->p = nullptr; }

void plat_cond_signal(PlatCond* c) {
    uint32_t* w = word32(&c->p);
    __atomic_add_fetch(w, 1u, __ATOMIC_RELEASE);
    futex_wake(w, 1);
}

void plat_cond_broadcast(PlatCond* c) {
    uint32_t* w = word32(&c->p);
    __atomic_add_fetch(w, 1u, __ATOMIC_RELEASE);
    futex_wake(w, INT_MAX);
}

// Returns 0 on timeout.
static int cond_wait_rel(PlatCond* c, PlatMutex* m, const struct timespec* rel) {
    uint32_t* w = word32(&c->p);
    uint32_t seq = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    plat_mutex_unlock(m);
    long r = futex_wait(w, seq, rel);
    int err = r == -1 ? errno : 0;
    plat_mutex_lock(m);
    return !(r == -1 && err == ETIMEDOUT);
}

void plat_cond_wait(PlatCond* c, PlatMutex* m) { cond_wait_rel(c, m, nullptr); }

int plat_cond_wait_ns(PlatCond* c, PlatMutex* m, uint64_t ns) {
    uint64_t ms = plat_wait_ms_of(ns);
    struct timespec rel;
    rel.tv_sec = (time_t)(ms / 1000);
    rel.tv_nsec = (long)(ms % 1000) * 1000000;
    return cond_wait_rel(c, m, &rel);
}

// ---- threads ----

static constexpr size_t DEFAULT_STACK = 16u << 20;
static constexpr size_t NAME_MAX_BYTES = 15;  // Linux thread names hold 15 bytes and a terminator

// What a new thread needs before it runs fn; freed by the thread itself. t is null for a thread
// started with plat_thread_spawn, which keeps no record.
struct ThreadStart {
    PlatThread* t;
    PlatThreadFn fn;
    void* arg;
    char name[NAME_MAX_BYTES + 1];
    int named;
};

// Platform hook run at the start of every thread the layer creates (alternate signal stack etc.).
__attribute__((weak)) void plat_thread_started() {}

static int apply_priority(uint32_t tid, int prio);

static void* thread_main(void* p) {
    ThreadStart st = *(ThreadStart*)p;
    free(p);
    if (st.named) pthread_setname_np(pthread_self(), st.name);
    if (PlatThread* t = st.t) {
        // Publish the id first: a priority asked for from now on is applied by the asker. One
        // asked for before is applied here, again until it stops changing under us.
        __atomic_store_n(&t->tid, plat_thread_id(), __ATOMIC_SEQ_CST);
        uint32_t done = 0, want;
        while ((want = __atomic_load_n(&t->prio, __ATOMIC_SEQ_CST)) != done) {
            apply_priority(0, (int)(want - PLAT_PRIO_ASKED));
            done = want;
        }
    }
    plat_thread_started();
    st.fn(st.arg);
    return nullptr;
}

// Starts fn(arg); the new thread owns the start record. Detached threads get no PlatThread.
static int thread_start(PlatThread* t, PlatThreadFn fn, void* arg, const char* name, size_t stack, pthread_t* out) {
    ThreadStart* st = (ThreadStart*)calloc(1, sizeof(ThreadStart));
    if (!st) return 0;
    st->t = t;
    st->fn = fn;
    st->arg = arg;
    if (name && strlen(name) <= NAME_MAX_BYTES) {
        strcpy(st->name, name);
        st->named = 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack ? stack : DEFAULT_STACK);
    if (!t) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int r = pthread_create(out, &attr, thread_main, st);
    pthread_attr_destroy(&attr);
    if (r != 0) free(st);
    return r == 0;
}

PlatThread* plat_thread_new(PlatThreadFn fn, void* arg, const char* name) {
    return plat_thread_new_ex(fn, arg, name, 0);
}

PlatThread* plat_thread_new_ex(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    PlatThread* t = (PlatThread*)calloc(1, sizeof(PlatThread));
    if (!t) return nullptr;
    t->fn = fn;
    t->arg = arg;
    pthread_t h;
    if (!thread_start(t, fn, arg, name, stack, &h)) {
        free(t);
        return nullptr;
    }
    t->h = (uintptr_t)h;
    return t;
}

int plat_thread_spawn(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    // Nobody could ever join or free a record of a detached thread: it gets none.
    pthread_t h;
    return thread_start(nullptr, fn, arg, name, stack, &h);
}

void plat_thread_join(PlatThread* t) {
    if (!t) return;
    if (t->h) pthread_join((pthread_t)t->h, nullptr);
    free(t);
}

int plat_thread_detach(PlatThread* t) {
    if (!t || !t->h) return 0;
    int r = pthread_detach((pthread_t)t->h);
    t->h = 0;
    return r == 0;
}

uint64_t plat_thread_cpu_ns(uint32_t tid) {
    // The kernel's per-thread CPU clock id for a thread of this process.
    clockid_t id = (clockid_t)((~(clockid_t)tid << 3) | 6);
    struct timespec ts;
    if (tid == 0 || clock_gettime(id, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int plat_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

int plat_cpu_usable() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return plat_cpu_count();
}

// Priority levels map onto nice values, counted from the nice value the process started with.
// An ordinary user can raise a thread's nice value but not lower it again unless CAP_SYS_NICE or
// RLIMIT_NICE grant it: a priority is only applied inside the range the thread can also come
// back from, so every change stays reversible (outside it the nearest value in it is used).
// Below normal also makes the thread a batch thread (SCHED_BATCH): any user may switch a thread
// between SCHED_BATCH and SCHED_OTHER at an unchanged nice value, so that level lowers even a
// thread that may not touch its nice value, and every other level undoes it. Threads of another
// policy (real-time, idle) keep it.
static int base_nice;

static int nice_step(int prio) {
    if (prio <= PLAT_PRIO_IDLE) return 19;
    if (prio >= PLAT_PRIO_TIME_CRITICAL) return -20;
    switch (prio) {
    case PLAT_PRIO_LOWEST: return 10;
    case PLAT_PRIO_BELOW_NORMAL: return 5;
    case PLAT_PRIO_ABOVE_NORMAL: return -5;
    case PLAT_PRIO_HIGHEST: return -10;
    default: return 0;
    }
}

static int prio_of(int step) {
    if (step >= 15) return PLAT_PRIO_IDLE;
    if (step >= 8) return PLAT_PRIO_LOWEST;
    if (step >= 3) return PLAT_PRIO_BELOW_NORMAL;
    if (step > -3) return PLAT_PRIO_NORMAL;
    if (step > -8) return PLAT_PRIO_ABOVE_NORMAL;
    if (step > -15) return PLAT_PRIO_HIGHEST;
    return PLAT_PRIO_TIME_CRITICAL;
}

// 1 in the system's first user namespace, whose user ids map onto themselves whole: a capability
// held in a namespace of its own (a sandbox's, a test's) grants nothing on nice values, which the
// kernel checks against the first.
static int first_user_namespace() {
    int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;  // no namespaces at all
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    unsigned long inside = 1, outside = 1, count = 0;
    int used = 0;
    if (sscanf(buf, " %lu %lu %lu %n", &inside, &outside, &count, &used) != 3) return 0;
    return inside == 0 && outside == 0 && count == 4294967295ul && buf[used] == 0;
}

// The lowest nice value this process may set now (read each time: privileges can be dropped).
static int nice_floor() {
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) == 0 && (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) &&
        first_user_namespace())
        return -20;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NICE, &rl) != 0) return 20;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= 40) return -20;
    return 20 - (int)rl.rlim_cur;
}

static int apply_priority(uint32_t tid, int prio) {
    int ok = 1;
    const int policy = sched_getscheduler((pid_t)tid);
    const int want_policy = prio == PLAT_PRIO_BELOW_NORMAL ? SCHED_BATCH : SCHED_OTHER;
    if ((policy == SCHED_OTHER || policy == SCHED_BATCH) && policy != want_policy) {
        struct sched_param sp = {};
        if (sched_setscheduler((pid_t)tid, want_policy, &sp) != 0) ok = 0;
    }
    int want = base_nice + nice_step(prio);
    int floor = nice_floor();
    // Without the right to return to the starting value, the thread stays at it.
    int lo = floor <= base_nice ? floor : base_nice;
    int hi = floor <= base_nice ? 19 : base_nice;
    want = want < lo ? lo : want > hi ? hi : want;
    if (setpriority(PRIO_PROCESS, (id_t)tid, want) != 0) ok = 0;
    return ok;
}

// Thread id 0: the calling thread.
int plat_thread_priority(int prio) { return apply_priority(0, prio); }

int plat_thread_set_priority(PlatThread* t, int prio) {
    if (!t) return 0;
    // A thread that has not stored its id yet applies the value itself as it starts.
    __atomic_store_n(&t->prio, (uint32_t)prio + PLAT_PRIO_ASKED, __ATOMIC_SEQ_CST);
    uint32_t tid = __atomic_load_n(&t->tid, __ATOMIC_SEQ_CST);
    return tid ? apply_priority(tid, prio) : 1;
}

int plat_thread_priority_get() {
    errno = 0;
    int n = getpriority(PRIO_PROCESS, 0);
    if (n == -1 && errno) return PLAT_PRIO_NORMAL;
    const int p = prio_of(n - base_nice);
    return p == PLAT_PRIO_NORMAL && sched_getscheduler(0) == SCHED_BATCH ? PLAT_PRIO_BELOW_NORMAL : p;
}

void plat_yield() { sched_yield(); }

static thread_local uint32_t cached_tid;

uint32_t plat_thread_id() {
    if (!cached_tid) cached_tid = (uint32_t)syscall(SYS_gettid);
    return cached_tid;
}

// The child of a fork runs on a thread of its own id; the forking thread's cached one is stale.
static void forget_tid() { cached_tid = 0; }

void plat_thread_name_get(char* out, size_t cap) {
    if (!out || !cap) return;
    char buf[NAME_MAX_BYTES + 1] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    snprintf(out, cap, "%s", buf);
}

// ---- clock and waits ----
// The counter is CLOCK_MONOTONIC in nanoseconds, so the nanosecond scale is exactly one.

static PlatScale qpc_ns = {1, 0};
static uint64_t counter_hz;

static void env_snapshot_take(void*);
static PlatOnce env_once;

// Before main and before any thread: the clock scale, the starting nice value, the environment.
__attribute__((constructor(101))) static void process_setup() {
    counter_hz = plat_counter_hz();
    qpc_ns = plat_scale(1000000000ull, counter_hz);
    errno = 0;
    int n = getpriority(PRIO_PROCESS, 0);
    base_nice = n == -1 && errno ? 0 : n;
    pthread_atfork(nullptr, nullptr, forget_tid);
    plat_once(&env_once, env_snapshot_take, nullptr);
}

uint64_t plat_counter() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t plat_counter_hz() { return 1000000000ull; }

uint64_t plat_now_ns() { return plat_scaled(qpc_ns, plat_counter()); }

void plat_timer_1ms() {}

// The kernel's timer slack lets it defer a thread's timer wake-ups to save power (50 us by
// default); 1 ns opts out, for this thread and every thread it starts afterwards.
int plat_power_full() { return prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0; }

static thread_local bool sleep_timer_tried;
static thread_local bool sleep_timer_ok;

void plat_wait_ns(uint64_t ns) {
    if (!sleep_timer_tried) {
        sleep_timer_tried = true;
        // 1 ns slack makes the kernel wake us on time rather than batching wake-ups.
        sleep_timer_ok = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
    }
    if (sleep_timer_ok) {
        uint64_t units = ns / 100;
        if (units == 0) units = 1;
        uint64_t due = units * 100;
        struct timespec end;
        clock_gettime(CLOCK_MONOTONIC, &end);
        uint64_t now = (uint64_t)end.tv_sec * 1000000000ull + (uint64_t)end.tv_nsec;
        // A deadline past the clock's range is no deadline: the farthest end the clock has.
        uint64_t t = due > UINT64_MAX - now ? UINT64_MAX : now + due;
        end.tv_sec = (time_t)(t / 1000000000ull);
        end.tv_nsec = (long)(t % 1000000000ull);
        int r;
        while ((r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr)) == EINTR) {}
        if (r == 0) return;
    }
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
    if (!sleep_timer_tried) {
        sleep_timer_tried = true;
        sleep_timer_ok = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
    }
    // The counter is CLOCK_MONOTONIC in nanoseconds: due is a deadline on that clock as it is.
    struct timespec end;
    end.tv_sec = (time_t)(due / 1000000000ull);
    end.tv_nsec = (long)(due % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {}
}

void plat_sleep_ms(uint32_t ms) {
    struct timespec rel = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    while (nanosleep(&rel, &rel) == -1 && errno == EINTR) {}
}

// ---- process ----

void plat_exit(int code) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

// The command line as the kernel holds it: argv strings in one buffer.
static char** read_cmdline(char** buf_out) {
    *buf_out = nullptr;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    size_t cap = 4096, len = 0;
    char* buf = (char*)malloc(cap + 1);
    for (;;) {
        if (!buf) break;
        ssize_t n = read(fd, buf + len, cap - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += (size_t)n;
        if (len == cap) {
            cap *= 2;
            char* nb = (char*)realloc(buf, cap + 1);
            if (!nb) {
                free(buf);
                buf = nullptr;
            }
            buf = nb;
        }
    }
    close(fd);
    if (!buf) return nullptr;
    buf[len] = 0;
    size_t argc = 0;
    for (size_t i = 0; i < len; i++)
        if (buf[i] == 0) argc++;
    char** argv = (char**)calloc(argc + 1, sizeof(char*));
    if (!argv) {
        free(buf);
        return nullptr;
    }
    size_t k = 0;
    for (size_t i = 0; i < len && k < argc; k++) {
        argv[k] = buf + i;
        i += strlen(buf + i) + 1;
    }
    *buf_out = buf;
    return argv;
}

void plat_reexec() {
    fflush(stdout);
    fflush(stderr);
    char* buf;
    char** argv = read_cmdline(&buf);
    char exe[4096];
    int err = EINVAL;
    if (argv && plat_exe_path(exe, sizeof exe)) {
        // exec keeps the process, so whoever waits for it sees the new image's exit code.
        execv(exe, argv);
        err = errno;
    } else if (!argv) {
        err = errno ? errno : ENOMEM;
    }
    fprintf(stderr, "FATAL: re-running the process failed (error %lu)\n", (unsigned long)err);
    plat_exit(70);
}

// The start time (clock ticks since boot) and state letter of a process from its /proc stat file
// ("self" or a process id); 0 when unreadable.
static uint64_t process_stat(const char* which, char* state) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", which);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    char* p = strrchr(buf, ')');
    if (!p || p[1] != ' ') return 0;
    if (state) *state = p[2];
    p++;
    for (int field = 2; field < 22 && *p; p++)
        if (*p == ' ') field++;
    return strtoull(p, nullptr, 10);
}

static uint64_t process_start_ticks() { return process_stat("self", nullptr); }

// Threads a process still has (its /proc task entries); 0 when they cannot be listed.
static int threads_of(const char* which) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/task", which);
    DIR* d = opendir(path);
    if (!d) return 0;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

uint64_t plat_process_start(uint32_t pid) {
    char which[16];
    snprintf(which, sizeof which, "%u", pid);
    return pid ? process_stat(which, nullptr) : 0;
}

int plat_process_wait_end(uint32_t pid, uint64_t start, uint32_t ms) {
    if (!pid || pid > INT32_MAX) return 1;
    char which[16];
    snprintf(which, sizeof which, "%u", pid);
    const uint64_t until = plat_now_ns() + (uint64_t)ms * 1000000ull;
    // A descriptor of the process itself: its id cannot pass to another process while it is held,
    // and it becomes readable when the process ends.
    const int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0u);
    if (fd < 0 && errno == ESRCH) return 1;
    int ended = 0;
    for (;;) {
        char state = 0;
        const uint64_t s = process_stat(which, &state);
        // Gone, or the id of another process now. Its first thread may show as a zombie while the
        // others still end (and hold its files): only the descriptor, or a zombie without other
        // threads, says that the whole process has ended.
        if (!s || (start && s != start) || (fd < 0 && state == 'Z' && threads_of(which) <= 1)) {
            ended = 1;
            break;
        }
        const uint64_t now = plat_now_ns();
        if (now >= until) break;
        const uint64_t left_ms = (until - now + 999999) / 1000000;
        if (fd >= 0) {
            struct pollfd p = {fd, POLLIN, 0};
            const int r = poll(&p, 1, (int)(left_ms < 1000 ? left_ms : 1000));
            if (r > 0) {
                ended = 1;
                break;
            }
        } else {
            plat_sleep_ms(left_ms < 10 ? (uint32_t)left_ms : 10);  // no process descriptors here: look again
        }
    }
    if (fd >= 0) close(fd);
    return ended;
}

namespace {

// 1 when the "NAME=value" entry var names the variable of the "NAME=..." entry other.
bool same_name(const char* var, const char* other) {
    const char* eq = strchr(other, '=');
    const size_t n = eq ? (size_t)(eq - other) : strlen(other);
    return strncmp(var, other, n) == 0 && var[n] == '=';
}

}  // namespace

int plat_restart(const char* const* extra) {
    // The new instance gets KEZ_RESTART_WAIT and the extra variables in its own environment; this
    // process's stays as it is, since changing it would race with other threads reading variables.
    static const char KEY[] = "KEZ_RESTART_WAIT=";
    char val[64];
    snprintf(val, sizeof val, "%s%lu.%llu", KEY, (unsigned long)getpid(), (unsigned long long)process_start_ticks());
    size_t extras = 0;
    for (const char* const* e = extra; e && *e; e++)
        if (strchr(*e, '=') && **e != '=') extras++;
    const EnvSnap* snap = env_snapshot();
    size_t n = snap->n;
    char** env = (char**)calloc(n + extras + 2, sizeof(char*));
    int ok = 0;
    char* buf = nullptr;
    char** argv = env ? read_cmdline(&buf) : nullptr;
    char exe[4096];
    if (argv && plat_exe_path(exe, sizeof exe)) {
        size_t k = 0;
        for (size_t i = 0; i < n; i++) {
            bool replaced = same_name(snap->vars[i], KEY);
            for (const char* const* e = extra; e && *e && !replaced; e++) replaced = same_name(snap->vars[i], *e);
            if (!replaced) env[k++] = (char*)snap->vars[i];
        }
        for (const char* const* e = extra; e && *e; e++)
            if (strchr(*e, '=') && **e != '=') env[k++] = (char*)*e;
        env[k++] = val;
        env[k] = nullptr;
        pid_t pid;
        ok = posix_spawn(&pid, exe, nullptr, nullptr, argv, env) == 0;
    }
    free(argv);
    free(buf);
    free(env);
    return ok;
}

static void* reap_child(void* arg) {
    const pid_t pid = (pid_t)(intptr_t)arg;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

int plat_start_detached(const char* const* argv, const char* folder) {
    if (!argv || !argv[0] || !argv[0][0]) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return 0;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return 0;
    }
    for (int fd = 0; fd < 3; fd++) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (folder && *folder) posix_spawn_file_actions_addchdir_np(&fa, folder);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The environment from the snapshot, which plat_setenv keeps whole while other threads read it.
    const EnvSnap* snap = env_snapshot();
    char** env = (char**)calloc(snap->n + 1, sizeof(char*));
    pid_t pid = 0;
    int rc = -1;
    if (env) {
        for (size_t i = 0; i < snap->n; i++) env[i] = (char*)snap->vars[i];
        // glibc reports a program that cannot be found or run as the call's error
        rc = posix_spawnp(&pid, argv[0], &fa, &attr, (char* const*)argv, env);
        free(env);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return 0;
    pthread_t t;
    pthread_attr_t ta;
    pthread_attr_init(&ta);
    pthread_attr_setdetachstate(&ta, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &ta, reap_child, (void*)(intptr_t)pid) != 0)
        waitpid(pid, nullptr, WNOHANG);  // left for the end of the process: still started
    pthread_attr_destroy(&ta);
    return 1;
}

// ---- a child program whose output is read ----

// In a process just forked from this one: every signal back to its default, none blocked.
static void default_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The guard of a child's group, in a process forked from this one: it waits for a byte on its
// pipe, which this process writes when it has ended the group itself; the end of the pipe without
// one means this process died, and the guard ends the group. Only calls that are safe in a copy of
// a threaded process.
[[noreturn]] static void child_guard(int life, int null_fd, pid_t group) {
    // Out of this process's group: what a terminal sends that group does not end the guard.
    setpgid(0, 0);
    default_signals();
    // No descriptor of this process but the pipe: none of its files or sockets stays open here.
    // The pipe moves above the standard three first, where it may have been given a free one.
    const int l = fcntl(life, F_DUPFD, 3);
    if (l < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0 || (l != 3 && dup2(l, 3) < 0))
        _exit(127);
    syscall(SYS_close_range, 4u, ~0u, 0u);
    char b;
    ssize_t r;
    do r = read(3, &b, 1);
    while (r < 0 && errno == EINTR);
    if (r <= 0) kill(-group, SIGKILL);
    _exit(0);
}

int plat_child_start(const char* path, const char* const* argv, PlatChild* out, const char* folder, int keep_input) {
    *out = PlatChild{};
    if (!path || path[0] != '/' || !argv || !argv[0]) return 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Everything the child needs is made before the fork: after it, only calls that are safe in a
    // copy of a threaded process.
    const EnvSnap* snap = env_snapshot();
    char** env = (char**)calloc(snap->n + 1, sizeof(char*));
    if (null_fd < 0 || !env) {
        if (null_fd >= 0) close(null_fd);
        free(env);
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    for (size_t i = 0; i < snap->n; i++) env[i] = (char*)snap->vars[i];
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // Killed when the thread that started it ends, and so with this process, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the parent was already gone
        default_signals();
        if ((!keep_input && dup2(null_fd, 0) < 0) || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) _exit(127);
        if (folder && chdir(folder) != 0) _exit(127);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        execve(path, (char* const*)argv, env);
        _exit(127);
    }
    free(env);
    close(fds[1]);
    if (pid < 0) {
        close(null_fd);
        close(fds[0]);
        return 0;
    }
    setpgid(pid, pid);  // also here, so the group exists before anyone signals it
    out->pid = pid;
    out->fd = fds[0];
    // The guard. Without one the child would outlive this process's death: it is not started.
    int life[2];
    pid_t guard = -1;
    if (pipe2(life, O_CLOEXEC) == 0) {
        guard = fork();
        if (guard == 0) child_guard(life[0], null_fd, pid);
        close(life[0]);
        if (guard < 0) close(life[1]);
    }
    close(null_fd);
    if (guard < 0) {
        plat_child_close(out);
        return 0;
    }
    out->guard = guard;
    out->guard_fd = life[1];
    return 1;
}

int64_t plat_child_read(const PlatChild* c, void* buf, size_t n, uint32_t ms) {
    if (c->fd < 0) return 0;
    struct pollfd p = {c->fd, POLLIN, 0};
    const int r = poll(&p, 1, (int)ms);
    if (r == 0 || (r < 0 && errno == EINTR)) return -1;
    if (r < 0) return 0;
    for (;;) {
        const ssize_t got = read(c->fd, buf, n);
        if (got >= 0) return got;
        if (errno != EINTR) return errno == EAGAIN ? -1 : 0;
    }
}

int plat_child_ended(const PlatChild* c) {
    if (c->pid <= 0) return 1;
    siginfo_t si{};
    // WNOWAIT: the child stays unreaped, so its group's number cannot be handed to another
    if (waitid(P_PID, (id_t)c->pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return si.si_pid == c->pid;
}

int plat_child_exit_code(const PlatChild* c) {
    if (c->pid <= 0) return -1;
    siginfo_t si{};
    if (waitid(P_PID, (id_t)c->pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != c->pid) return -1;
    return si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
}

void plat_child_kill(PlatChild* c) {
    if (c->pid > 0) {
        kill(-c->pid, SIGKILL);
        kill(c->pid, SIGKILL);  // when the group could not be made
    }
    // The guard is told before the child is reaped: until then the child's number, and so its
    // group's, cannot name another process.
    if (c->guard_fd >= 0) {
        const char done = 1;
        while (write(c->guard_fd, &done, 1) < 0 && errno == EINTR) {
        }
        close(c->guard_fd);
        c->guard_fd = -1;
    }
    if (c->pid > 0)
        while (waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    if (c->guard > 0)
        while (waitpid(c->guard, nullptr, 0) < 0 && errno == EINTR) {
        }
    c->pid = 0;
    c->guard = 0;
}

void plat_child_close(PlatChild* c) {
    if (c->pid > 0 || c->guard > 0) plat_child_kill(c);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

int plat_file_runnable(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

int plat_file_install_program(const char* from, const char* to) {
    return chmod(from, 0755) == 0 && plat_file_replace(from, to);
}

static int first_object(struct dl_phdr_info* info, size_t, void* data) {
    *(uintptr_t*)data = (uintptr_t)info->dlpi_addr;
    return 1;
}

uintptr_t plat_exe_base() {
    uintptr_t base = 0;
    dl_iterate_phdr(first_object, &base);
    return base;
}

int plat_module_of(uintptr_t addr, char* name, size_t cap, uintptr_t* base) {
    Dl_info info;
    if (!dladdr((void*)addr, &info) || !info.dli_fbase) return 0;
    if (name && cap) {
        const char* f = info.dli_fname ? info.dli_fname : "";
        const char* sep = plat_last_sep(f);
        snprintf(name, cap, "%s", sep ? sep + 1 : f);
    }
    if (base) *base = (uintptr_t)info.dli_fbase;
    return 1;
}

int plat_is_wine() { return dlsym(RTLD_DEFAULT, "wine_get_version") != nullptr; }

static char locale_buf[85];
static PlatOnce locale_once;

static void locale_setup(void*) {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const char* v = nullptr;
    for (const char* n : names) {
        v = env_find(n);
        if (v && *v) break;
        v = nullptr;
    }
    if (!v || !strcmp(v, "C") || !strcmp(v, "POSIX") || !strncmp(v, "C.", 2)) return;
    // "en_US.UTF-8@euro" -> "en-US"
    size_t k = 0;
    for (const char* s = v; *s && k < 84; s++) {
        unsigned char ch = (unsigned char)*s;
        if (ch == '.' || ch == '@' || ch < 1 || ch > 127) break;
        locale_buf[k++] = ch == '_' ? '-' : (char)ch;
    }
    locale_buf[k] = 0;
}

const char* plat_user_locale() {
    plat_once(&locale_once, locale_setup, nullptr);
    return locale_buf;
}

static thread_local char lib_error[512];
static thread_local int lib_absent;

static void note_lib_error() {
    const char* e = dlerror();
    snprintf(lib_error, sizeof lib_error, "%s", e ? e : "");
}

void* plat_lib_open(const char* name) {
    if (!name) return nullptr;
    void* h;
    char path[4096];
    if (strchr(name, '\\')) {
        // A Windows-style path: the same path with '/' separators.
        snprintf(path, sizeof path, "%s", name);
        for (char* s = path; *s; s++)
            if (*s == '\\') *s = '/';
        name = path;
        h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    } else {
        // A bare name goes through the system search only, never the executable's folder.
        h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    }
    if (h)
        lib_error[0] = 0;
    else
        note_lib_error();
    // The loader names what it could not find: the library itself, or one it needs.
    const size_t n = strlen(name);
    lib_absent = !h && strncmp(lib_error, name, n) == 0 &&
                 strcmp(lib_error + n, ": cannot open shared object file: No such file or directory") == 0;
    return h;
}

void* plat_lib_sym(void* lib, const char* name) {
    if (!lib || !name) return nullptr;
    dlerror();
    void* p = dlsym(lib, name);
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
    ssize_t n = readlink("/proc/self/exe", out, cap);
    if (n <= 0 || (size_t)n >= cap) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
    return (size_t)n;
}

static char exe_dir[PLAT_PATH_MAX];
static PlatOnce exe_dir_once;

static void exe_dir_find(void*) {
    char exe[sizeof exe_dir];
    if (!plat_exe_path(exe, sizeof exe)) return;
    const char* sep = plat_last_sep(exe);
    if (!sep) return;
    // The root folder keeps its slash.
    size_t n = sep == exe ? 1 : (size_t)(sep - exe);
    memcpy(exe_dir, exe, n);
    exe_dir[n] = 0;
}

const char* plat_exe_dir() {
    plat_once(&exe_dir_once, exe_dir_find, nullptr);
    return exe_dir;
}

char** plat_main_args(int* argc, char** argv) {
    (void)argc;  // as main got it
    return argv;
}

uint32_t plat_process_id() { return (uint32_t)getpid(); }

// ---- environment ----
// A copy of the environment taken before any thread starts. getenv would race with any later
// setenv (which may move the table it walks); readers here only ever load one pointer to a list
// that never changes. plat_setenv publishes a new list; old lists are kept, as readers may still
// walk them (changes are a handful per run).

static constexpr size_t ENV_VALUE_MAX = 2048;
static constexpr size_t ENV_NAME_MAX = 255;

static EnvSnap* env_snap;
static PlatMutex env_write;  // one change at a time

static char* env_copy(const char* s) {
    size_t n = strlen(s) + 1;
    char* c = (char*)malloc(n);
    if (c) memcpy(c, s, n);
    return c;
}

static void env_snapshot_take(void*) {
    size_t n = 0;
    while (environ && environ[n]) n++;
    EnvSnap* e = (EnvSnap*)malloc(sizeof(EnvSnap));
    const char** vars = (const char**)calloc(n + 1, sizeof(char*));
    if (!e || !vars) abort();
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (strchr(environ[i], '=') && (vars[k] = env_copy(environ[i]))) k++;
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

// The entry "name=..." of a list, or its index n when there is none.
static size_t env_index(const EnvSnap* e, const char* name, size_t len) {
    for (size_t i = 0; i < e->n; i++)
        if (!strncmp(e->vars[i], name, len) && e->vars[i][len] == '=') return i;
    return e->n;
}

static const char* env_find(const char* name) {
    const EnvSnap* e = env_snapshot();
    size_t len = strlen(name);
    size_t i = env_index(e, name, len);
    return i < e->n ? e->vars[i] + len + 1 : nullptr;
}

size_t plat_getenv(const char* name, char* out, size_t cap) {
    if (out && cap) out[0] = 0;
    if (!name || !*name || strlen(name) > ENV_NAME_MAX || strchr(name, '=')) return 0;
    const char* v = env_find(name);
    if (!v || !*v) return 0;
    size_t n = strlen(v);
    if (n >= ENV_VALUE_MAX || !out || n >= cap) return 0;
    memcpy(out, v, n + 1);
    return n;
}

size_t plat_getenv_size(const char* name) {
    if (!name || !*name || strlen(name) > ENV_NAME_MAX || strchr(name, '=')) return 0;
    const char* v = env_find(name);
    return v ? strlen(v) : 0;
}

void plat_env_each(const char* prefix, void (*each)(const char* name, void* ctx), void* ctx) {
    if (!prefix || !each) return;
    const EnvSnap* e = env_snapshot();
    const size_t pn = strlen(prefix);
    for (size_t i = 0; i < e->n; i++) {
        const char* v = e->vars[i];
        const char* eq = strchr(v, '=');
        if (!eq || !eq[1] || strncmp(v, prefix, pn) != 0 || (size_t)(eq - v) > ENV_NAME_MAX) continue;
        char name[ENV_NAME_MAX + 1];
        memcpy(name, v, (size_t)(eq - v));
        name[eq - v] = 0;
        each(name, ctx);
    }
}

int plat_setenv(const char* name, const char* value) {
    if (!name || !*name || strchr(name, '=')) return 0;
    bool set = value && *value;
    plat_mutex_lock(&env_write);
    // The process environment too, for children and for libraries that read it themselves.
    int ok = set ? setenv(name, value, 1) == 0 : unsetenv(name) == 0;
    const EnvSnap* old = env_snapshot();
    size_t len = strlen(name);
    size_t at = env_index(old, name, len);
    EnvSnap* e = (EnvSnap*)malloc(sizeof(EnvSnap));
    const char** vars = (const char**)calloc(old->n + 2, sizeof(char*));
    char* entry = nullptr;
    if (set && (entry = (char*)malloc(len + 1 + strlen(value) + 1))) {
        memcpy(entry, name, len);
        entry[len] = '=';
        strcpy(entry + len + 1, value);
    }
    if (ok && e && vars && (entry || !set)) {
        size_t k = 0;
        for (size_t i = 0; i < old->n; i++)
            if (i != at) vars[k++] = old->vars[i];
        if (entry) vars[k++] = entry;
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

// ---- standard streams ----

void plat_std_fds_fill() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free descriptor: this one.
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

void plat_sigpipe_ignore() { signal(SIGPIPE, SIG_IGN); }

namespace {

void (*g_end_fn)(const char*, int);

// The handler is reset to the default as it is entered (SA_RESETHAND): the signal raised again
// and let through here ends the process at once, with the signal's own status, so that no line
// of another thread comes after fn's.
void on_end_signal(int sig) {
    const int saved = errno;
    if (g_end_fn) g_end_fn(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal", sig);
    raise(sig);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    errno = saved;
}

}  // namespace

namespace {

struct Hangup {
    void (*fn)(int kind, const char* name);
    int pipe[2];
} g_hangup = {nullptr, {-1, -1}};

// The signal's number goes to the thread: the first one read is the one answered.
void on_hangup(int sig) {
    const int saved = errno;
    const char b = (char)sig;
    if (write(g_hangup.pipe[1], &b, 1) < 0) {
    }  // a full pipe: an end is on its way already
    errno = saved;
}

void hangup_main(void*) {
    char b;
    for (;;) {
        const ssize_t n = read(g_hangup.pipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
    if (b == SIGTERM) g_hangup.fn(PLAT_END_TERM, "SIGTERM");
    else g_hangup.fn(PLAT_END_HANGUP, "SIGHUP");
}

}  // namespace

int plat_hangup_signal(void (*fn)(int kind, const char* name)) {
    if (g_hangup.fn || !fn || pipe2(g_hangup.pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    // Only the writing end writes without waiting: the thread waits on the reading end.
    fcntl(g_hangup.pipe[0], F_SETFL, 0);
    g_hangup.fn = fn;
    if (!plat_thread_spawn(hangup_main, nullptr, "hang-up", 64 << 10)) return 0;
    struct sigaction sa{};
    sa.sa_handler = on_hangup;
    sa.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGHUP, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

void plat_end_signals(void (*fn)(const char* name, int number)) {
    g_end_fn = fn;
    for (int sig : {SIGINT, SIGTERM}) {
        if (sig == SIGTERM && g_hangup.fn) continue;  // the normal end answers it
        struct sigaction sa{};
        sa.sa_handler = on_end_signal;
        sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaction(sig, &sa, nullptr);
    }
}

// ---- time and randomness ----

uint64_t plat_unix_time_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)(int64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t plat_process_uptime_ns() {
    uint64_t start = process_start_ticks();
    long hz = sysconf(_SC_CLK_TCK);
    struct timespec ts;
    if (!start || hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    uint64_t now = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    uint64_t began = start * (1000000000ull / (uint64_t)hz);
    return now > began ? now - began : 0;
}

void plat_local_time(struct tm* out) {
    time_t now = time(nullptr);
    localtime_r(&now, out);
}

int plat_localtime(int64_t unix_s, struct tm* out) {
    time_t t = (time_t)unix_s;
    return localtime_r(&t, out) != nullptr;
}

int plat_gmtime(int64_t unix_s, struct tm* out) {
    time_t t = (time_t)unix_s;
    return gmtime_r(&t, out) != nullptr;
}

int64_t plat_tz_west() {
    tzset();
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) return 0;
    return -(int64_t)tm.tm_gmtoff;
}

int plat_random(void* out, size_t n) {
    uint8_t* p = (uint8_t*)out;
    while (n) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

// ---- machine memory ----

void linux_kb_fields(const char* path, const char* const* keys, double* vals, int n) {
    for (int i = 0; i < n; i++) vals[i] = -1;
    FILE* f = fopen(path, "re");
    if (!f) return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        for (int i = 0; i < n; i++) {
            size_t kl = strlen(keys[i]);
            if (!strncmp(line, keys[i], kl) && line[kl] == ':') vals[i] = strtod(line + kl + 1, nullptr) * 1024.0;
        }
    }
    fclose(f);
}

void plat_mem_info(float* used_mib, float* total_mib, float* process_mib) {
    static const char* const mk[] = {"MemTotal", "MemAvailable"};
    double m[2];
    linux_kb_fields("/proc/meminfo", mk, m, 2);
    static const char* const pk[] = {"VmRSS"};
    double p[1];
    linux_kb_fields("/proc/self/status", pk, p, 1);
    const double mib = 1.0 / (1 << 20);
    if (total_mib) *total_mib = m[0] < 0 ? -1.f : (float)(uint64_t)(m[0] * mib);
    if (used_mib) *used_mib = (m[0] < 0 || m[1] < 0) ? -1.f : (float)(uint64_t)((m[0] - m[1]) * mib);
    if (process_mib) *process_mib = p[0] < 0 ? -1.f : (float)(uint64_t)(p[0] * mib);
}

void plat_commit_info(double* process_mib, double* used_mib, double* limit_mib) {
    static const char* const mk[] = {"CommitLimit", "Committed_AS"};
    double m[2];
    linux_kb_fields("/proc/meminfo", mk, m, 2);
    // The nearest to a process's private commit: its resident anonymous memory plus swap.
    static const char* const pk[] = {"RssAnon", "VmSwap"};
    double p[2];
    linux_kb_fields("/proc/self/status", pk, p, 2);
    const double mib = 1.0 / (1 << 20);
    if (process_mib) *process_mib = p[0] < 0 ? -1 : (p[0] + (p[1] < 0 ? 0 : p[1])) * mib;
    if (used_mib) *used_mib = m[1] < 0 ? -1 : m[1] * mib;
    if (limit_mib) *limit_mib = m[0] < 0 ? -1 : m[0] * mib;
}
