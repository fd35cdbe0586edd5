// The sample game's scripted-input scenario: through the controller scenario's import slots of
// its main module (bound to the runtime's HID overrides) the game initialises the npads and reads
// player 1's full-key state every 2 ms until A is pressed, then until it is released, reporting
// each change with OutputDebugString. Run with KEZ_INPUT_SCRIPT pressing A, it shows the script
// reaching the game end to end.
#pragma once

#include <cstdint>

#include "game_abi.h"

enum : uint32_t { SCN_SCRIPT = 140 };

// How many reads each phase may take (2 ms apart) before the scenario gives up.
inline constexpr uint32_t SCRIPT_POLLS = 5000;

inline constexpr char SCRIPT_PRESSED[] = "script: npad 0 sees A pressed\n";
inline constexpr char SCRIPT_RELEASED[] = "script: npad 0 sees A released\n";

// What the scenario leaves in its heap, at SCRIPT_ANSWERS_AT from the heap base.
inline constexpr uint64_t SCRIPT_ANSWERS_AT = 0x1E0000;
struct ScriptAnswers {
    uint32_t npad0;        // the id the game passes by reference
    uint32_t pressed_at;   // the read that first saw A
    uint32_t released_at;  // the first read after that without A
    uint32_t pad;
    uint8_t state[40];     // the last full-key state read
    char text[64];         // a report line
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    SCRIPT_STEP_PRESS = 1,  // A never seen pressed
    SCRIPT_STEP_RELEASE,    // A never seen released
    SCRIPT_STEP_REPORT,     // OutputDebugString failed
};

// Runs the scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_script_scenario(Cpu* c, uint64_t base);
