// The kernel's own records, shared by its source files and nothing else (other modules use
// kernel.h): kernel.cpp schedules (threads on the virtual cores, preemption, the thread supervisor
// calls, the main thread, the supervisor-call entry); kernel_sync.cpp synchronises (the handle
// table, kernel events, waits, mutexes, condition variables, address arbitration, the SDK's system
// events). The diagnostics (kern_diag.cpp) reach them through kern_diag.h; the guest fibers
// (kernel_fiber.cpp) need only kernel.h.
//
// Locks: the kernel lock K.G guards everything in the Kernel record and the fields of every
// RtThread (kernel.h says which are read without it). It is never held while guest code or a host
// function runs. The tables of system events (kernel_sync.cpp) and of fibers (kernel_fiber.cpp)
// have locks of their own, never held while G is taken. The functions below run with G held,
// except the supervisor calls, which take it themselves.
//
// The names live in namespace kern_int so that they meet no other module's at link time.
#pragma once

#include <cstdint>

#include "core/kernel.h"
#include "base/rt.h"

namespace kern_int {

inline constexpr uint64_t FIRST_THREAD_ID = 81;

struct Handle {
    int type;
    void* obj;
    uint32_t gen;  // raised each time the slot is given out
};

struct Kernel {
    PlatMutex G;
    RtThread* all;        // newest first
    uint64_t created;     // live records
    RtThread* main;
    uint64_t main_stack;  // base of the main thread's stack, 0 before it exists
    RtThread* core_owner[KERN_CORES];
    RtThread* core_wait;  // oldest first, through cnext
    RtThread* wait;       // blocked threads, through next
    uint64_t wseq;
    uint64_t next_id = FIRST_THREAD_ID;
    Handle h[KERN_HANDLES];

    // Decided once by the gate initialisation; -1 until then.
    int cores_on = -1;
    int ap = -1;     // priority inheritance and the guest's preemption-disable count
    int ap_int;      // asynchronous interruption
    uint64_t gen_lo, gen_hi;  // the translated code, where interruption may redirect a thread
    uintptr_t gen_base;       // base of the library holding it, for the log
    char gen_lib[64];         // its file name
    uint64_t ap_n;            // redirections so far

    // Counters fed to the diagnostics.
    uint64_t pre_req, pre_n, pre_ns, pre_max, pre_stale;
    uint64_t sync_pre_calls, sync_pre_pending;
    uint64_t wait_calls, wait_blocks;  // WaitSynchronization calls, and those that blocked
    uint64_t svcs_freed;               // supervisor calls of freed thread records

    KernSeams seams;  // set by tests only
};

extern Kernel K;
// The calling host thread's guest thread; null on host threads.
extern thread_local constinit RtThread* tcur;

inline bool tracing() { return (rt_trace & RT_TRACE_SCHED) != 0; }

// Every state change goes through here; the time per state is kept only while tracing.
void acct(RtThread* t, int st);

inline void ret(Cpu* c, uint32_t result) { c->x[0] = result; }

// ---- scheduling (kernel.cpp) ----

// Asks the worst core owners to give way to the best waiters.
void core_kick();
// Gives T's core up and hands it to the best queued thread allowed on it.
void core_put(RtThread* t);
// Waits until T holds a core; G is released only while T sleeps.
void core_take(RtThread* t);
// Frees a thread record once it has exited and its handle is closed.
void thr_free(RtThread* t);

// ---- synchronisation (kernel_sync.cpp) ----

// Lowest free slot; fatal when the table is full.
uint32_t handle_new(int type, void* obj);
// The object of a handle of that kind, or null; the pseudo-handle names the calling thread.
void* handle_obj(uint32_t h, int kind);
// A thread handle from the guest, logged when invalid.
RtThread* thread_of(uint32_t h);
// Takes a mutex waiter out of its owner's list.
void lk_detach(RtThread* w);
// Events and thread exits make every WaitSynchronization scan its handles again.
void wake_sync_all();

// The synchronisation supervisor calls, each taking G itself.
void svc_create_event(Cpu* c);
uint32_t svc_signal_event(uint32_t h);
uint32_t svc_clear_event(uint32_t h);
uint32_t svc_reset_signal(uint32_t h);
void svc_wait_sync(Cpu* c, RtThread* t);
uint32_t svc_cancel_sync(uint32_t h);
uint32_t svc_arbitrate_lock(RtThread* t, uint32_t owner, uint64_t addr, uint32_t tag);
uint32_t svc_arbitrate_unlock(uint64_t addr);
uint32_t svc_wait_key(RtThread* t, uint64_t mutex, uint64_t key, uint32_t tag, int64_t ns);
uint32_t svc_signal_key(uint64_t key, int32_t count);
uint32_t svc_wait_address(RtThread* t, uint64_t addr, uint32_t type, int32_t value, int64_t ns);
uint32_t svc_signal_address(uint64_t addr, uint32_t type, int32_t value, int32_t count);
// CloseHandle. Session and transfer-memory objects are handed to the IPC layer after G is
// released.
uint32_t handle_close(uint32_t h);

}  // namespace kern_int
