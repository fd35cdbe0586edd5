// Guest dispatch: guest branch targets known only at run time reach their translated function
// through one flat table over the linked modules' code, and host functions through a small hash
// of their guest addresses. Built once at the end of the boot's linking step, read-only and
// lock-free afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/game_abi.h"

struct RtDispatchStats {
    uint64_t lo;           // lowest function address of all modules
    uint64_t hi;           // lo + 4 * slots
    uint64_t slots;        // entries of the flat table (one per 4 bytes of span)
    uint64_t table_bytes;  // the table's size, rounded up to 64 KiB
    uint64_t functions;    // translated functions entered into the table
    uint64_t host_fns;     // guest addresses registered in the host-function hash
};

// The hash holds at most this many addresses, the rt_call return sentinel included.
inline constexpr int RT_DISPATCH_MAX_HOST = 4096;
// The flat table covers at most this many guest bytes.
inline constexpr uint64_t RT_DISPATCH_MAX_SPAN = 0x40000000;

// Enters a host function for a guest address into the hash. Only before rt_dispatch_init; bad
// entries, duplicates and a 4,097th address are fatal.
void rt_register_host(uint64_t guest, GuestFn fn);
// Guest addresses lo + (i << shift), i < n, all registered for fn (the host functions' slots):
// rt_dispatch then reaches fn for them without the hash. Only before rt_dispatch_init, which
// checks every one against the hash.
void rt_dispatch_host_slots(uint64_t lo, unsigned shift, uint64_t n, GuestFn fn);
// Builds the module list, the flat table and the translated-function map. Once; fatal on any
// inconsistency of the module tables.
void rt_dispatch_init(const RtModule* modules, int count);
// 1 once rt_dispatch_init has finished.
int rt_dispatch_ready();
// The translated function (or, once built, host function) for a guest address; null when none.
GuestFn rt_dispatch_lookup(uint64_t guest);
RtDispatchStats rt_dispatch_stats();
// "%#llx (%s+%#llx)" with module and offset when a linked module holds the address, else
// "%#llx". Returns buf.
const char* rt_guest_name(uint64_t addr, char* buf, size_t size);
// The guest address of the translated function whose code holds a host address, or 0: the
// function with the highest host start at or below it; 0 below the first or above the last
// start. Built with the dispatch table, so it only reads (safe inside the crash handler).
uint64_t rt_lifted_function(uint64_t host);

// Self-test: every linked module's functions dispatch and nothing else in them does (check 4);
// the time of one lookup per function start in address order (check 6).
void check_modules(int* fails);
void bench_lookups(int* fails);
