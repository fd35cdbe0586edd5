// The sample game's scenario of the diagnostic write watch: translated code writes one guest word
// twice, so that a run with KEZ_WATCH on that word logs both writes with the writing function.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_WATCH = 100 };

// The word written: in the sdk module's BSS, at the same address in every run.
inline constexpr uint64_t WATCH_WORD = SAMPLE_SDK_BASE + SAMPLE_DATA_OFF + SAMPLE_DATA_SIZE + 0x100;
// The translated function that writes it (x0 the address, x1 the value), and the two values.
inline constexpr uint64_t WATCH_WRITER = SAMPLE_SDK_BASE + 0x3600;
inline constexpr uint64_t WATCH_FIRST = 0x3f8000003f800000ull;  // two floats 1.0
inline constexpr uint64_t WATCH_SECOND = 0x4000000040000000ull; // two floats 2.0

// Runs the scenario; 0 when both writes landed.
uint64_t sample_watch_scenario(Cpu* c);
