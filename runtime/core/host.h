// What a host function needs: its arguments and results in the guest register record, and the
// rows that bind SDK symbols to it. Rows are collected when the program is linked, each table
// into a section of its own; a row with a null name is skipped.
//
//   static void ov_get_thing(Cpu* c) { ret_x(c, thing(arg_x(c, 0))); }
//   RT_OVERRIDE("_ZN2nn5thing3GetEi", ov_get_thing);
#pragma once

#include <cstdint>
#include <cstring>

#include "core/cpu.h"
#include "core/hostfn.h"

inline uint64_t arg_x(const Cpu* c, int i) { return c->x[i]; }
inline void* arg_p(const Cpu* c, int i) { return (void*)(uintptr_t)c->x[i]; }
inline float arg_s(const Cpu* c, int i) { return c->v[i].f[0]; }
inline void ret_x(Cpu* c, uint64_t value) { c->x[0] = value; }
inline void ret_s(Cpu* c, float f) {
    c->v[0] = CpuV128{};
    memcpy(&c->v[0].s[0], &f, sizeof f);
}

#define RT_HOST_CAT2(a, b) a##b
#define RT_HOST_CAT(a, b) RT_HOST_CAT2(a, b)
#define RT_HOST_ROW(sect, sym, fn) \
    [[gnu::used, gnu::section(sect)]] static RtHostEntry RT_HOST_CAT(rt_host_row_, __COUNTER__) = {sym, fn}
// Binds an SDK symbol to a host function that replaces it.
#define RT_OVERRIDE(sym, fn) RT_HOST_ROW("kez_override", sym, fn)
// Binds an SDK symbol to a host function that watches it and may run it with rt_original.
#define RT_OBSERVER(sym, fn) RT_HOST_ROW("kez_observer", sym, fn)
// Binds every overload of an SDK function known only by its qualified name (optionally with its
// leading parameters, see hostfn_override_by_name) to a host function that replaces it. The
// loader uses it for a symbol that no RT_OVERRIDE row names.
//
//   RT_OVERRIDE_NAMED("nn::thing::Set", ok);
#define RT_OVERRIDE_NAMED(qualified, fn) RT_HOST_ROW("kez_override_named", qualified, fn)

// The GPU figures of the statistics (perf_gpu_stats): every counter is the sum since the previous
// call, which clears it.
struct PerfGpu {
    int have_gpu;     // GPU timing is set up
    int have_vram;    // the two video-memory figures are known
    int vram_exact;   // from the memory-budget extension
    uint64_t gpu_ns;  // busy: the union of the timed parts' intervals
    uint64_t gpu_parts;
    uint64_t gpu_missed;  // parts left untimed
    uint64_t vram_used;
    uint64_t vram_budget;
    int have_idle;  // the host and GPU clocks correlate: the idle figures mean something
    uint64_t idle_ns;     // from one part's end to the next one's start
    uint64_t starved_ns;  // of it, while the next part was not submitted yet
    uint64_t queued_ns;   // from a part's submission to its start
    uint64_t idle_gaps;   // idle gaps above 0.5 ms
    uint64_t max_gap_ns;
};
