// The sample game's browser-player scenario: through the controller scenario's import slots the
// game initialises the npads and reads player 2's full-key state (npad 1) every 2 ms until A is
// pressed, then until it is released, reporting each with OutputDebugString. With the stream
// server running and a browser joined as Player 2, it shows the browser's input reaching the game.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "hid_scenario.h"

enum : uint32_t { SCN_STREAM = 210 };

inline constexpr char STREAM_PRESSED[] = "stream: npad 1 sees A pressed\n";
inline constexpr char STREAM_RELEASED[] = "stream: npad 1 sees A released\n";

// What the scenario leaves in its heap, at STREAM_ANSWERS_AT from the heap base.
inline constexpr uint64_t STREAM_ANSWERS_AT = 0x1E8000;
using StreamAnswers = NpadPressAnswers;

// Runs the scenario on the heap at base; 0 when every step went as planned, else the
// NPAD_PRESS_STEP that failed.
uint64_t sample_stream_scenario(Cpu* c, uint64_t base);
