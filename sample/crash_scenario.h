// The sample game's crash scenarios (SCN_CRASH, SCN_CRASH_THREADS, SCN_CRASH_RECURSE,
// SCN_CRASH_STACK of kern_scenario.h) and SCN_END_WAIT: what they do and the values a crash
// report of them shows.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

// The translated functions: outer calls middle calls inner, each keeping an x29 frame record on
// the guest stack; inner sets x0 to x28 to crash_scenario_x(n) and writes to SCN_CRASH_ADDR.
inline constexpr uint64_t SCN_CRASH_OUTER = SAMPLE_SDK_BASE + 0x3000;
inline constexpr uint64_t SCN_CRASH_MIDDLE = SAMPLE_SDK_BASE + 0x3100;
inline constexpr uint64_t SCN_CRASH_INNER = SAMPLE_SDK_BASE + 0x3200;
// A guest thread's entry: two of them meet, then both make the crash above.
inline constexpr uint64_t SCN_CRASH_WORKER = SAMPLE_SDK_BASE + 0x3300;
// Calls itself for ever, without touching the guest stack.
inline constexpr uint64_t SCN_CRASH_RECURSE_FN = SAMPLE_SDK_BASE + 0x3400;
// Loads SCN_CRASH_STACK_SP into the host stack pointer and returns through it.
inline constexpr uint64_t SCN_CRASH_STACK_FN = SAMPLE_SDK_BASE + 0x3700;
inline constexpr uint64_t SCN_CRASH_STACK_SP = 0x1000;
// The scenarios: x0 the scenario's number, x1 the scenarios' heap. Returns only when the crash
// did not happen, with the number of the step that went wrong in x0.
inline constexpr uint64_t SCN_CRASH_SCENARIO = SAMPLE_SDK_BASE + 0x3500;
// Where each call returns to (the instruction after its bl): into the scenario, outer, middle;
// SCN_CRASH_STACK's call of its function.
inline constexpr uint64_t SCN_CRASH_RET_SCENARIO = SCN_CRASH_SCENARIO + 0x14;
inline constexpr uint64_t SCN_CRASH_RET_STACK = SCN_CRASH_SCENARIO + 0x18;
inline constexpr uint64_t SCN_CRASH_RET_OUTER = SCN_CRASH_OUTER + 0x14;
inline constexpr uint64_t SCN_CRASH_RET_MIDDLE = SCN_CRASH_MIDDLE + 0x14;
// Unmapped guest memory: 1 MiB below the first module, where nothing is reserved or mapped.
inline constexpr uint64_t SCN_CRASH_ADDR = SAMPLE_MAIN_BASE - 0x100000;

inline constexpr uint64_t crash_scenario_x(int n) { return 0xC0DE000000000000ull + 0x0101ull * (uint64_t)n; }
