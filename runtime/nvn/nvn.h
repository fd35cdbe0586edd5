// NVN graphics front end: the procedure table that answers the game's questions for procedure
// addresses (the bootstrap loader and nvnDeviceGetProcAddress), the entry-point convention every
// implementing module follows, the call bookkeeping, content serials and the device.
//
// Entry points. Every procedure of nvn_procs.def has a host entry point `nvnp_<name>` (C linkage,
// takes the calling thread's Cpu). nvn_procs.cpp defines a default `nvnd_<name>` for each that
// stops the process with "NVN <name> is not implemented", and the entry point of each procedure
// of the group `fatal` as an alias of it. The module a procedure's group names implements it with
// a definition written with NVN_ENTRY (a procedure it lacks fails the link):
//
//     NVN_ENTRY(nvnQueueFinish) {          // the body is nvn_impl_nvnQueueFinish(Cpu* c)
//         ...arg_x(c, 1), arg_s(c, 0), ret_x(c, v)...
//     }
//
// which notes the call with nvn_called (its own first-call flag) and then runs the body.
// Arguments: integers, enumerations, booleans and pointers from x0 upward in the procedure's
// parameter order (32-bit values in the low half, booleans by their low byte: nvn_arg_bool);
// floats numbered apart from the low 32 bits of v[0], v[1], ...; results to x0 (ret_x) or v[0]
// (ret_s); a procedure without a result leaves x0 alone.
#pragma once

#include <cstdint>

#include "core/host.h"
#include "nvn/nvn_records.h"

#define NVN_PROC(run, name, group) extern "C" void nvnp_##name(Cpu* c);
#include "nvn/nvn_procs.def"
#undef NVN_PROC

#define NVN_ENTRY(name)                          \
    static void nvn_impl_##name(Cpu* c);         \
    extern "C" void nvnp_##name(Cpu* c) {        \
        static uint8_t seen;                     \
        nvn_called(&seen, #name);                \
        nvn_impl_##name(c);                      \
    }                                            \
    static void nvn_impl_##name([[maybe_unused]] Cpu* c)

inline bool nvn_arg_bool(const Cpu* c, int i) { return (uint8_t)c->x[i] != 0; }

// Procedures in the list, and the implemented ones once the front end is complete.
inline constexpr int NVN_PROCS = 746;
inline constexpr int NVN_PROCS_LIVE = 524;

// Registers every procedure of the list as the host function "nvn:<name>", in list order, so the
// procedures take the first 746 slots of the host-function window; later calls do nothing.
void nvn_procs_register();
// The guest address of the named procedure (exact, case-sensitive, no "nvn:" prefix); 0 for a
// null name or one not in the table. The first 32 distinct missed names are logged once each.
uint64_t nvn_proc_address(const char* name);
// KEZ_PROC_SCAN: writes which words of the loaded modules hold a procedure's address ("proc"
// lines) and which words hold the address of such a word ("ref" lines).
void nvn_procs_scan();

// One procedure of the list, in list order, for checks of the table.
struct NvnProcInfo {
    const char* name;
    const char* group;  // implementing module, or "fatal"
    int run;
    GuestFn entry;     // the live entry point
    GuestFn fallback;  // the fatal default; equal to entry while nothing implements it
};
const NvnProcInfo* nvn_proc_info(int i);

// Call bookkeeping that every implemented entry point runs first: counts the call (the shared
// count in steps of 1024 per thread) and, on the first call of the procedure in the process
// (`seen` was 0), the distinct count, logged with the gfx trace bit. Inline, so that a call pays
// no further call for it; the two rare steps are out of line.
extern thread_local constinit uint32_t nvn_t_calls;
void nvn_calls_flush();
void nvn_first_call(uint8_t* seen, const char* name);
inline void nvn_called(uint8_t* seen, const char* name) {
    if (++nvn_t_calls == 1024) [[unlikely]]
        nvn_calls_flush();
    if (!__atomic_load_n(seen, __ATOMIC_RELAXED)) [[unlikely]]
        nvn_first_call(seen, name);
}
// Log-limit counters of the front end: true for the first `limit` calls that qualify in the
// process, false ever after. The counter stops rising at the limit (threads racing past it can
// overshoot by one each), so it never wraps around and logs again, however many calls follow.
inline bool nvn_log_first(uint32_t* counter, uint32_t limit) {
    if (__atomic_load_n(counter, __ATOMIC_RELAXED) >= limit) return false;
    return __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED) < limit;
}

// The next content serial of the process: 1 first, never reused; 0 means none.
uint64_t nvn_new_serial();

// 1 after SetDepthMode chose near-is-minus-w, 0 after near-is-zero or before any SetDepthMode.
int nvn_depth_minus_w();
