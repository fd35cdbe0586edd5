// The guest kernel. No thread runs under a core gate yet, so a preemption request is always
// stale and host calls have no core to give up.
#include "kernel.h"

int kern_host_track;

void kern_checkpoint() {}

int kern_core_away() { return 0; }

void kern_core_back(int* away) {
    if (away) *away = 0;
}

void kern_host_left(RtThread*) {}
