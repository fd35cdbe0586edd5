// The sample game's scripted-input scenario: through the controller scenario's import slots of
// its main module (bound to the runtime's HID overrides) the game initialises the npads and reads
// player 1's full-key state every 2 ms until A is pressed, then until it is released, reporting
// each change with OutputDebugString. Run with KEZ_INPUT_SCRIPT pressing A, it shows the script
// reaching the game end to end.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "hid_scenario.h"

enum : uint32_t { SCN_SCRIPT = 140 };

inline constexpr char SCRIPT_PRESSED[] = "script: npad 0 sees A pressed\n";
inline constexpr char SCRIPT_RELEASED[] = "script: npad 0 sees A released\n";

// What the scenario leaves in its heap, at SCRIPT_ANSWERS_AT from the heap base.
inline constexpr uint64_t SCRIPT_ANSWERS_AT = 0x1E0000;
using ScriptAnswers = NpadPressAnswers;

// Runs the scenario on the heap at base; 0 when every step went as planned, else the
// NPAD_PRESS_STEP that failed.
uint64_t sample_script_scenario(Cpu* c, uint64_t base);
