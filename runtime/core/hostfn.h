// Host functions: runtime functions that guest code reaches by branching to a guest address in
// the host-function window (one 16-byte slot each), the SDK override and observer tables, and
// the two ways host code runs guest code (rt_call, rt_original). Writers of host functions
// include host.h, which adds the register helpers and the table rows.
#pragma once

#include <cstdint>

#include "core/game_abi.h"

inline constexpr uint64_t HOSTFN_BASE = 0x7020000000ull;
inline constexpr uint64_t HOSTFN_WINDOW = 0x100000ull;
inline constexpr uint64_t HOSTFN_SLOT = 16;
// Link register of every host-to-guest call; guest code must never branch here.
inline constexpr uint64_t HOSTFN_RETURN = 0x70200ff000ull;
// Most slots there can ever be: the dispatch hash holds 4,096 addresses and one of them is the
// return sentinel.
inline constexpr int HOSTFN_MAX = 4095;
// Slots that can still be added after sealing, above the number sealed.
inline constexpr int HOSTFN_LATE = 2048;

// A row of the override or observer table: a mangled guest symbol and its host function. In the
// by-name table the name is a qualified name instead (below).
struct alignas(16) RtHostEntry {
    const char* name;
    GuestFn fn;
};

// The tables: overrides and observers by mangled name, and overrides by qualified name for SDK
// functions known without their parameter types.
enum : int { HOSTFN_OVERRIDES = 0, HOSTFN_OBSERVERS = 1, HOSTFN_BY_NAME = 2 };

// The host function of the table row with that name (the first such row), or null.
GuestFn hostfn_override(const char* name);
GuestFn hostfn_observer(const char* name);
// Rows with a name of one table, and the i-th of them in table order: its name and its function
// (null past the end).
int hostfn_table_size(int table);
const char* hostfn_table_name(int table, int i);
GuestFn hostfn_table_fn(int table, int i);

// The by-name row that serves a mangled function symbol, or null; *row (when given) gets the
// row's index in table order, or -1. A row's key is a qualified name, "nn::vi::SetLayerFoo",
// which serves every overload whose demangled text is that name followed by its parameter list
// (const methods too), or a qualified name with its leading parameters as the demangler writes
// them, "nn::hid::GetNpadState(nn::hid::NpadJoyDualState*", which serves the overloads whose
// parameter list starts so. The longest matching key wins; the first row among equal keys.
// Data symbols, templates and special names never match. Only symbols whose name spells a
// qualified name some row starts with are demangled.
GuestFn hostfn_override_by_name(const char* mangled, int* row);

// Gives fn a slot and returns its guest address; the same name and function again return the
// same address. Fatal for an empty entry and past the limit (4,095, or the late limit once
// sealed).
uint64_t hostfn_register(const char* name, GuestFn fn);
// As hostfn_register; the slot keeps the guest's own definition for rt_original.
uint64_t hostfn_register_observer(const char* name, GuestFn fn, uint64_t original);
// The slot's name, "<return to host>" for the sentinel, null for any other address.
const char* hostfn_name(uint64_t addr);
// Registers the return sentinel and the addresses of late slots, fixes the table and builds the
// dispatch from the game library's linked modules. Later calls do nothing.
void hostfn_seal();
// As hostfn_seal, over the given module tables (the self-test and tests build their own).
void hostfn_seal_modules(const RtModule* modules, int count);
int hostfn_sealed();
// Slots registered so far, and the most there can be now.
int hostfn_count();
int hostfn_limit();
// Host-function calls of all threads.
uint64_t hostfn_calls();
// What the dispatch hash holds for every slot address: runs the slot's function.
void hostfn_entry(Cpu* cpu);

// Runs the guest function at target on cpu with n (at most 8) 64-bit arguments in x0..x(n-1) and
// returns x0. The template is the form to call: it widens every argument to 64 bits, and a count
// n that differs from the arguments given is fatal like a count above 8.
uint64_t rt_call_args(Cpu* cpu, uint64_t target, int n, const uint64_t* args, int given);
template <class... A>
inline uint64_t rt_call(Cpu* cpu, uint64_t target, int n, A... args) {
    const uint64_t v[sizeof...(A) + 1] = {(uint64_t)args..., 0};
    return rt_call_args(cpu, target, n, v, (int)sizeof...(A));
}
// From inside an observer: runs the guest's own definition with the registers as they are and
// returns x0.
uint64_t rt_original(Cpu* cpu);

// Self-test: registers the probe host function, seals and builds the dispatch while timing it
// (check 3); runs the probe through rt_call and checks the window's addresses (check 5).
void check_dispatch(int* fails);
void check_rt_call(int* fails);
