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
#include "base/rows.h"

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
#define RT_HOST_ROW(sect, sym, fn)                                                 \
    [[gnu::used, gnu::section(RT_ROW_SECTION(sect))]] static RtHostEntry RT_HOST_CAT(rt_host_row_, \
                                                                                     __COUNTER__) = {sym, fn}
// Binds an SDK symbol to a host function that replaces it.
#define RT_OVERRIDE(sym, fn) RT_HOST_ROW(kez_override, sym, fn)
// Binds an SDK symbol to a host function that watches it and may run it with rt_original.
#define RT_OBSERVER(sym, fn) RT_HOST_ROW(kez_observer, sym, fn)
// Binds every overload of an SDK function known only by its qualified name (optionally with its
// leading parameters, see hostfn_override_by_name) to a host function that replaces it. The
// loader uses it for a symbol that no RT_OVERRIDE row names.
//
//   RT_OVERRIDE_NAMED("nn::thing::Set", ok);
#define RT_OVERRIDE_NAMED(qualified, fn) RT_HOST_ROW(kez_override_named, qualified, fn)
