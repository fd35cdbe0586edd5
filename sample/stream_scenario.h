// The sample game's browser-player scenario: through the controller scenario's import slots the
// game initialises the npads and reads player 2's full-key state (npad 1) every 2 ms until A is
// pressed, then until it is released, reporting each with OutputDebugString. With the stream
// server running and a browser joined as Player 2, it shows the browser's input reaching the game.
#pragma once

#include <cstdint>

#include "game_abi.h"

enum : uint32_t { SCN_STREAM = 210 };

// How many reads each phase may take (2 ms apart) before the scenario gives up.
inline constexpr uint32_t STREAM_POLLS = 5000;

inline constexpr char STREAM_PRESSED[] = "stream: npad 1 sees A pressed\n";
inline constexpr char STREAM_RELEASED[] = "stream: npad 1 sees A released\n";

// What the scenario leaves in its heap, at STREAM_ANSWERS_AT from the heap base.
inline constexpr uint64_t STREAM_ANSWERS_AT = 0x1E8000;
struct StreamAnswers {
    uint32_t npad;         // 1, passed by reference
    uint32_t pressed_at;   // the read that first saw A
    uint32_t released_at;  // the first read after that without A
    uint32_t pad;
    uint8_t state[40];     // the last full-key state read
    char text[64];         // a report line
};

enum : uint32_t {
    STREAM_STEP_PRESS = 1,  // A never seen pressed
    STREAM_STEP_RELEASE,    // A never seen released
    STREAM_STEP_REPORT,     // OutputDebugString failed
};

// Runs the scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_stream_scenario(Cpu* c, uint64_t base);
