// The guest kernel: guest threads on six virtual cores. Only what dispatch and host-function
// entry use exists so far: the thread record's checkpoint words and the core hand-off around
// host calls.
#pragma once

#include "cpu.h"

// One guest thread. The dispatch checkpoint reads the first two fields through Cpu::thread:
// they stay first.
struct RtThread {
    int preempt;     // 1 when the thread is asked to give its core up
    int host_depth;  // nesting of host calls in progress, kept while kern_host_track is set
};

// When non-zero, host-function entry and supervisor calls keep host_depth.
extern int kern_host_track;

// Called by rt_dispatch while the caller's preemption request is set.
void kern_checkpoint();
// Gives the calling guest thread's core up before a blocking host operation; 1 when it did.
int kern_core_away();
// Takes a core again after kern_core_away returned 1 into *away, and clears it.
void kern_core_back(int* away);
// host_depth returned to 0 while preempt was set.
void kern_host_left(RtThread* t);
