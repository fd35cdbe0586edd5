// The guest kernel: every guest thread is one host thread that runs guest code only while it
// holds one of six virtual cores. The cores are handed out by priority under the kernel's one
// lock, which is never held while guest code or a host function runs. Also the thread supervisor
// calls, the guest main thread, the handle table, kernel events, waits and address arbitration,
// and the SDK's system events bound to kernel events so that host threads can wake guest threads.
// Its files: kernel.cpp (scheduling), kernel_sync.cpp (handles, events, waits), kernel_fiber.cpp
// (guest fibers), kern_diag.cpp (diagnostics); kernel_int.h holds what the first two share.
#pragma once

#include <cstdint>

#include "core/cpu.h"
#include "platform/platform.h"

inline constexpr int KERN_CORES = 6;
inline constexpr uint64_t KERN_CORE_MASK = 0x3F;
// Priorities guest threads may have; smaller numbers win.
inline constexpr int KERN_PRIO_HIGHEST = 28;
inline constexpr int KERN_PRIO_LOWEST = 59;
// The main thread the boot asks for.
inline constexpr int KERN_MAIN_PRIO = 44;
inline constexpr uint64_t KERN_MAIN_STACK = 0x100000;
// Wherever a thread handle is taken: the calling thread.
inline constexpr uint32_t KERN_CUR_THREAD = 0xFFFF8000u;
inline constexpr int KERN_HANDLES = 4096;
// Most handles one WaitSynchronization takes.
inline constexpr int KERN_WAIT_MAX = 64;
// Set in a guest mutex word while other threads wait for it.
inline constexpr uint32_t KERN_MUTEX_WAITERS = 0x40000000u;
// SDK system events the kernel can bind, and the SDK object's state byte (non-zero once the SDK
// has initialised the object).
inline constexpr int KERN_SYSTEM_EVENTS = 512;
inline constexpr uint64_t KERN_SE_STATE = 40;

// Scheduling states, in the order the reports print them.
enum : int {
    S_OFF = 0,
    S_RUN = 1,
    S_CORE = 2,   // waiting for a core
    S_HOST = 3,   // core given up for a host call
    S_SLEEP = 4,
    S_SYNC = 5,
    S_CV = 6,
    S_LOCK = 7,
    S_ADDR = 8,
    S_COUNT = 9,
};

// Handle kinds.
enum : int {
    O_FREE = 0,
    O_THREAD = 1,
    O_EVENT_R = 2,
    O_EVENT_W = 3,
    O_SESSION = 4,
    O_TMEM = 5,
    KERN_SESSION = O_SESSION,
    KERN_TMEM = O_TMEM,
};

// What a blocked thread waits for.
enum : int {
    W_NONE = 0,
    W_LOCK = 1,
    W_CONDVAR = 2,
    W_ADDRESS = 3,
    W_SYNC = 4,
};

// Console kernel results.
enum : uint32_t {
    KERN_OK = 0,
    KERN_ERR_HANDLE = 0xE401,
    KERN_ERR_TIMEOUT = 0xEA01,
    KERN_ERR_CANCELLED = 0xEC01,
    KERN_ERR_ENUM = 0xF001,
    KERN_ERR_STATE = 0xFA01,
};

// The thread-local region: 1,536 bytes, its address is tpidrro.
inline constexpr uint64_t KERN_TLR_SIZE = 1536;
inline constexpr uint64_t KERN_TLR_DISABLE = 0x100;  // u16 preemption-disable count, the SDK's
inline constexpr uint64_t KERN_TLR_PENDING = 0x102;  // u16 preemption-pending flag, the kernel's
inline constexpr uint64_t KERN_TLR_SDK = 0x1F8;      // u64: address of the SDK's per-thread data
inline constexpr uint64_t KERN_TLS_SIZE = 8192;

// Core diagnostics: what a core owner that gave its core up leaves to the next holder.
struct DgRel {
    uint64_t kick;      // when it was asked to give way (0: it was not)
    uint64_t host_end;  // when it left host code after that (0: unknown)
    uint64_t pc, lr;    // guest pc and link register at its last checkpoint (0: unknown)
    int host;           // it was in host code when asked
    int pre;            // it gave the core up because it was asked
    int prio;
    uint32_t h;
};

// One guest thread. The dispatch checkpoint reads the first two fields through Cpu::thread:
// they stay first. Everything else is guarded by the kernel lock.
struct RtThread {
    int preempt;     // 1 when the thread is asked to give its core up
    int host_depth;  // nesting of host calls in progress, kept while kern_host_track is set
    // Supervisor calls it made, counted by itself with plain atomic stores (a locked increment
    // of one shared counter would cost a trivial call more than its work).
    uint64_t svcs;

    uint32_t handle;
    uint64_t id;

    Cpu cpu;   // the thread's own registers
    Cpu* cur;  // the record in use now

    uint64_t entry, arg, stack_top;
    // prio, core and cur_core are written with atomic stores under the lock: the thread reads its
    // own without it (GetThreadPriority, GetCurrentProcessorNumber).
    int prio;       // 0 highest
    int core;       // ideal core
    uint64_t mask;  // allowed cores, bits 0..5

    int started, exited, closed, cancel, is_main, entered;

    PlatCond cv;  // the thread sleeps here while it waits for a core or an object
    int wkind, woke;
    uint64_t waddr, wkey;
    uint32_t wtag, wres;
    uint64_t wseq;
    RtThread* next;  // wait list
    // Mutex waits by owner, for priority inheritance: while waiting for a mutex, the thread whose
    // handle owns it (lk_owner) and the link in that owner's list; lk_first heads the list of the
    // threads waiting for mutexes this thread owns.
    RtThread* lk_owner;
    RtThread* lk_next;
    RtThread* lk_first;

    RtThread* all;  // list of all threads

    int cur_core;     // the core held, or -1
    uint64_t cseq;    // arrival number in the core queue
    RtThread* cnext;  // core queue
    RtThread* target; // the owner this waiter asked to give way

    uint8_t* tlr;  // thread-local region
    uint8_t* tls;  // user TLS block

    PlatJmp exit_jmp;  // ExitThread lands here
    int exit_ready;    // exit_jmp was saved
    uint32_t tid;      // host thread id

    // Guest fibers: the host thread as a fiber (after its first switch), the guest fiber running
    // on it or null, the fiber it is leaving, and an ExitThread made on a fiber. The thread's own.
    PlatFiber* base_fiber;
    struct KernFiber* fiber;
    struct KernFiber* leaving;
    int exit_pending;

    // Asynchronous preemption: the interruption handle, the interrupted instruction address, the
    // time of the last attempt on this thread, a redirection in flight (atomic: the interrupter
    // sets it without the lock) and the interrupters at work on it (the handle outlives them).
    PlatIntr* hthr;
    uint64_t ap_rip;
    uint64_t ap_last;
    int ap_pending;
    int ap_busy;

    // Scheduling accounting (kept while scheduling tracing is on).
    int st;
    uint64_t st_since;
    uint64_t st_ns[S_COUNT];
    uint64_t nblk, npre, pre_since, cpu_last, wobj;
    uint32_t waker;
    uint64_t wake_at, grant_at;
    uint64_t lw_ns, lw_n, lw_max, lg_ns, lg_n, lg_max;
    uint64_t sl_n, sl_req, sl_act;

    // Core diagnostics (KEZ_CORE_DIAG): the current wait for a core and its class; as an owner,
    // when it was asked to give way, whether it was in host code then, when it left host code,
    // its guest pc and link register at its last checkpoint, its last supervisor call; and the
    // release that gave it its core.
    uint64_t dg_since;
    int dg_cls;
    int dg_sampled;  // no more samples in this wait
    int dg_tries;    // stops of the owner tried for its sample in this wait
    uint64_t dg_kick;
    int dg_host_kick;
    uint64_t dg_host_end, dg_pc, dg_lr;
    uint32_t dg_svc;
    DgRel dg_rel;
};

// When non-zero, host-function entry and supervisor calls keep host_depth.
extern int kern_host_track;
// Core diagnostics (KEZ_CORE_DIAG): 1 when on (kern_diag.h).
extern int kdiag_core_on;

// The caller's questions about itself (GetThreadPriority and GetThreadId of its own handle or the
// pseudo-handle, GetCurrentProcessorNumber), answered from self's own record without the lock:
// its id never changes, its priority and cores are stored atomically. 1 when answered. Inline, so
// that a supervisor call of this kind costs the caller no further calls.
inline int kern_svc_self(Cpu* cpu, RtThread* self, uint32_t imm) {
    if (imm != 0x0C && imm != 0x10 && imm != 0x25) return 0;
    if (imm != 0x10 && (uint32_t)cpu->x[1] != KERN_CUR_THREAD && (uint32_t)cpu->x[1] != self->handle) return 0;
    if (kdiag_core_on > 0) self->dg_svc = imm;
    if (imm == 0x0C) {
        cpu->x[1] = (uint32_t)__atomic_load_n(&self->prio, __ATOMIC_RELAXED);
        cpu->x[0] = KERN_OK;
    } else if (imm == 0x25) {
        cpu->x[1] = self->id;
        cpu->x[0] = KERN_OK;
    } else {
        const int c = __atomic_load_n(&self->cur_core, __ATOMIC_RELAXED);
        cpu->x[0] = (uint32_t)(c >= 0 ? c : __atomic_load_n(&self->core, __ATOMIC_RELAXED));
    }
    return 1;
}

// The preemption checkpoint of rt_dispatch and rt_svc: gives the core to a better waiter when the
// caller was asked to.
void kern_checkpoint();
// Gives the calling guest thread's core up before a blocking host operation; 1 when it did, 0 on
// host threads and on threads holding no core.
int kern_core_away();
// Takes a core again after kern_core_away returned 1 into *away, and clears it.
void kern_core_back(int* away);
// Gives the core up for the scope of a call that may block in the back end.
struct KernCoreAway {
    int away = kern_core_away();
    ~KernCoreAway() { kern_core_back(&away); }
};
// host_depth returned to 0 while preempt was set.
void kern_host_left(RtThread* t);
// Gives the caller's core up while threads that were started have not reached guest code yet,
// for at most max_ns.
void kern_settle_started(uint64_t max_ns);

// Makes the calling host thread the guest main thread (priority 44, core 0, 1 MiB stack at the
// top of the stack region) holding a core; returns its handle and, in *cpu, its record.
uint32_t kern_main_thread(Cpu** cpu);
// The main thread's stack; 0 and 0 before it exists.
void kern_main_stack(uint64_t* base, uint64_t* size);
// Runs fn on the host thread "guest main" as the guest main thread and waits for it to end.
void kern_run_on_guest_main(GuestFn fn);

// Where an interrupted thread goes on (ap_stub.S): saves every register, calls kern_ap_rip for
// the interrupted address and kern_ap_yield, restores them and jumps back. kern_ap_xsave_bytes is
// the size of its vector-state area, set when the gate is decided.
extern "C" void kern_ap_stub();
extern "C" uint64_t kern_ap_rip();
extern "C" void kern_ap_yield();
extern "C" uint32_t kern_ap_xsave_bytes;
// Test seams, all off in normal runs (null: all off). ap_yield: called by kern_ap_yield on the
// interrupted thread; ap_try: by a waiter at each look at interrupting the owner it asked to give
// way (the kernel lock held); cv_released: by WaitProcessWideKeyAtomic right after it released the
// mutex (with the mutex and key addresses, the kernel lock held); cv_key_after_release: that wait
// releases the mutex before it sets the key, the order it once had. Set while no guest thread runs
// the paths they reach.
struct KernSeams {
    void (*ap_yield)();
    void (*ap_try)(RtThread* owner, const RtThread* waiter);
    void (*cv_released)(uint64_t mutex, uint64_t key);
    int cv_key_after_release;
};
void kern_seams(const KernSeams* s);

// The SDK's fiber functions, as overrides (InitializeFiber, FinalizeFiber, SwitchToFiber,
// GetCurrentFiber). A guest fiber runs its function on a host fiber of its own, and may be
// resumed by another guest thread than the one that left it.
void kern_fiber_initialize(Cpu* c);
void kern_fiber_finalize(Cpu* c);
void kern_fiber_switch(Cpu* c);
void kern_fiber_current(Cpu* c);
// ExitThread on a thread running a guest fiber: goes back to the thread's own context, which
// ends the thread. Never returns.
[[noreturn]] void kern_fiber_exit(RtThread* t);
// After a fiber switch came back: ends the thread when an ExitThread is pending.
void kern_exit_if_pending(RtThread* t);
// The calling host thread's guest thread, read anew (after a fiber switch it may be another).
RtThread* kern_self();

// The calling guest thread's register record; null on a host thread.
Cpu* kern_cpu();
uint64_t kern_now_ns();
// Live guest thread records.
uint64_t kern_threads_created();
// Supervisor calls counted in thread records, live and freed.
uint64_t kern_thread_svcs();
// For the fatal and crash reports: a note when the core gate was off.
void kern_free_cores_note();
// Scheduling state of a thread handle (pseudo-handle allowed); -1 when the handle is no thread.
int kern_thread_state(uint32_t h);

// Handles other modules make: sessions and transfer memory only.
uint32_t kern_handle_new(int kind, void* obj);
// The object behind a handle of that kind, or null.
void* kern_handle_get(uint32_t h, int kind);
// The generation of a handle holding an object of that kind (raised each time its slot is given
// out, never 0), or 0: a handle number and its generation name one object even after the number
// was closed and given out again.
uint32_t kern_handle_gen(uint32_t h, int kind);
// CloseHandle from host code; fatal for a bad handle.
void kern_handle_close(uint32_t h);
// The session or transfer memory behind a handle of that kind with a reference of the caller's
// own, or null: a close of the handle meanwhile cannot free it. The caller drops the reference
// like a closed handle (ipc_handle_closed).
void* kern_handle_hold(uint32_t h, int kind);

// Kernel events for host code. A new event (not signalled) and its writable handle; a readable
// handle on the event of writable handle hw; signalling through a writable handle, which wakes
// every thread in WaitSynchronization (callable from host threads). Fatal for a wrong handle.
uint32_t kern_event_new();
uint32_t kern_event_readable(uint32_t hw);
void kern_event_signal(uint32_t hw);

// The SDK's system events (guest SystemEventType objects) bound to kernel events. Binding runs
// the SDK's own CreateSystemEvent on the calling guest thread, once per object; it is fatal on a
// host thread. Signalling wakes the object's waiters; on a guest thread it binds an object that
// is not bound yet, on a host thread such an object is left alone. Clearing resets a bound event.
void kern_bind_system_event(Cpu* cpu, uint64_t ev, int autoclear);
void kern_signal_system_event(uint64_t ev);
void kern_clear_system_event(uint64_t ev);

// The scheduling report's per-frame entry, on the thread that presents, while scheduling tracing
// is on: the critical-section recording (KEZ_CRIT, KEZ_CRIT_OUT) and, every 120 frames, the report.
void kern_sched_report(uint64_t frame);

// The kernel's supervisor calls; 0 when imm is not one of them.
int kern_svc(Cpu* cpu, uint32_t imm);
