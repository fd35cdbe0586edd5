// What the renderer update fuzz target sets in its host (audren_fuzz_host.cpp).
#pragma once

#include <setjmp.h>

#include <cstdint>

#include "audren_guest.h"

extern jmp_buf* audren_fuzz_fatal;     // where a fatal stop returns to; null: it aborts
extern int audren_fuzz_channels;       // the output's channel count, 2 or 6
extern uint64_t audren_fuzz_guest_end;  // the end of the guest's space as the checks see it
extern uint64_t audren_fuzz_generation;  // the guest memory's generation (mem_generation)
