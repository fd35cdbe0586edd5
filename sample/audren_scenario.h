// The sample game's audio renderer through the "audren:u" service, translated code like the rest
// of the game: it asks the service for the work-buffer size, lends it a transfer memory of that
// size and opens a 48 kHz renderer of 240-sample periods; it asks the audio device for its name,
// volume and channel count; an update attaches a memory pool; it starts the renderer, waits for
// its event period after period, then an update (command 10, its report in a receive-list
// buffer) reports the pool attached and the periods rendered; it stops and closes everything. The game's normal run does the same before its movie.
#pragma once

#include <cstdint>

#include "game_abi.h"

enum : uint32_t { SCN_AUDREN = 163 };

// Periods the scenario waits for after the start (the first wait lets the start take hold).
inline constexpr uint32_t AUDREN_WAITS = 10;

// The steps whose failure the scenario returns.
enum : uint32_t {
    AUDREN_STEP_CONNECT = 191,  // "sm:" or "audren:u" could not be had
    AUDREN_STEP_WORK,           // the work-buffer size or its transfer memory
    AUDREN_STEP_OPEN,           // the renderer did not open, or answers other parameters
    AUDREN_STEP_DEVICE,         // the audio device's session, name, volume or channels
    AUDREN_STEP_UPDATE,         // an update failed, or its report is not the renderer's
    AUDREN_STEP_POOL,           // the pool was not reported attached
    AUDREN_STEP_WAIT,           // no period came for a second
    AUDREN_STEP_PERIODS,        // fewer periods rendered than waited for
    AUDREN_STEP_STOP,           // start or stop not taken
    AUDREN_STEP_REPORT,         // OutputDebugString failed
};

// The scenario's report: the prefix, then "pool attached, %llu periods, device %s at volume %.2f,
// %d channels".
#define AUDREN_REPORT_PREFIX "sample: audren: "

// The state, at AUDREN_AT from the heap base, and the work buffer 64 KiB on (clear of the level's
// loader, which reads while the normal run gets here).
inline constexpr uint64_t AUDREN_AT = 0x140000;

// The scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_audren_scenario(Cpu* c, uint64_t base);
