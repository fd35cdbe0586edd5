// Kernel diagnostics, shared by the kernel's files (kernel.cpp schedules, kernel_sync.cpp
// synchronises, kern_diag.cpp accounts and reports); not for other modules. Everything here runs
// with the kernel lock G held unless it says otherwise.
#pragma once

#include <cstdint>

#include "core/kernel.h"

// Process counters the report prints, taken and reset at each report.
struct KernStats {
    uint64_t pre_req;             // preemption requests
    uint64_t pre_n, pre_ns, pre_max;  // released requests: count, total and longest request-to-release
    uint64_t pre_stale;           // requests found stale at a checkpoint
    uint64_t wait_calls, wait_blocks;  // WaitSynchronization calls, and those that blocked
};

// From kernel.cpp.
PlatMutex* kern_lock();
RtThread* kern_thread_list();  // newest first, through all
RtThread* kern_main_record();  // null when none
RtThread* kern_caller();       // the calling guest thread, null on a host thread
void kern_stats_take(KernStats* out);
void kern_account(RtThread* t, int st);  // closes the current state interval and enters st

// From kern_diag.cpp, called by the kernel.
// A state change of t to st at now (scheduling tracing on), before t->st changes.
void kdiag_acct(RtThread* t, int st, uint64_t now);
// t was woken at ts by the thread with handle waker (0: a host thread).
void kdiag_wake(const RtThread* t, uint32_t waker, uint64_t ts);
// t's record is about to be freed.
void kdiag_freed(const RtThread* t);
// 1 while a critical-section recording runs.
extern int kdiag_crit_on;

// Core diagnostics (KEZ_CORE_DIAG): 1 when on, decided by the gate initialisation.
extern int kdiag_core_on;
// Decides it (and with it kern_host_track), with the gate.
void kdiag_core_gate();
// Owner o was asked to give way.
void kdiag_kicked(RtThread* o);
// Owner from gives its core up (asked: it had been asked to) and to, when not null, gets it.
void kdiag_released(RtThread* from, RtThread* to, int asked);
// t starts waiting for a core (cls: the wait's class), and got it.
void kdiag_wait_begin(RtThread* t, int cls);
void kdiag_wait_end(RtThread* t);
// One sample of an owner for a waiter that has waited 2 ms.
struct DgSample {
    uint32_t owner;
    int owner_prio;
    int depth;
    uint64_t rip;
    uint32_t svc;
    uint64_t lr;
    uint32_t waiter;
    int waiter_prio;
    int cls;
    uint64_t waited_ns;
};
// Whether another sample may be taken (at most 600 tries a process); counts it.
int kdiag_sample_take();
// Logs a sample, or a stop of the owner that timed out (last: the wait tries no more); called
// without G.
void kdiag_sample_log(const DgSample* s);
void kdiag_sample_failed(const DgSample* s, int last);

// Test seam: the recording's capacity in events (4,194,304 in normal runs).
extern uint32_t kern_test_crit_cap;
