// The sample game's level loader: in the normal run, once nnMain has mounted its RomFS, it starts
// a second guest thread that reads the next level's data from the RomFS into the game's heap
// while the main thread plays the intro movie, and ends. The main thread waits for its end and
// reports what was read before it goes on to the level's frames; it keeps the thread's handle,
// which the next level's load would close and replace (this sample never gets that far), so the
// ended thread's record stays in the kernel's count.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

// The next level's file, and its text as the ExeFS tool writes it into the RomFS.
#define LEVEL_PATH "rom:/data/levels/level2.txt"
#define LEVEL_FILE "data/levels/level2.txt"
#define LEVEL_TEXT "level 2: the second room, loaded ahead\n"

// The loader thread's entry, a translated function of the sdk module (SAMPLE_SDK_FUNCTIONS).
inline constexpr uint64_t LEVEL_LOADER_OFF = 0x3D80;

// The loader's state and stack, from the heap base: clear of the movie's and the window's.
inline constexpr uint64_t LEVEL_AT = 0x170000;
inline constexpr uint64_t LEVEL_STACK_TOP = 0x180000;

struct LevelLoad {
    uint32_t thread;  // the loader thread's handle, signalled when it has ended
    uint32_t done;    // set by the loader when it has read the level
    uint64_t result;  // the loader's step that failed, 0 when none
    uint64_t file;
    uint64_t size;  // bytes read
    char path[48];
    char text[256];
};

// The steps whose failure nnMain reports.
enum : uint32_t {
    LEVEL_STEP_START = 301,  // CreateThread or StartThread of the loader failed
    LEVEL_STEP_WAIT,         // the loader did not end in time
    LEVEL_STEP_READ,         // OpenFile or ReadFile failed, or the text is not the level's
    LEVEL_STEP_REPORT,       // OutputDebugString failed
};

#define LEVEL_REPORT_PREFIX "sample: the loader thread read "

// On the main thread: starts the loader on the heap at base.
uint64_t sample_level_start(Cpu* c, uint64_t base);
// On the main thread: waits for the loader to end, checks and reports what it read.
uint64_t sample_level_finish(Cpu* c, uint64_t base);
