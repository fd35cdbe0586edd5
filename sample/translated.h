// The sample game's translated functions (one per guest function of sample_game.h).
#pragma once

#include "core/game_abi.h"
#include "sample_game.h"

#define SAMPLE_DECLARE_FN(off, fn, sym) void fn(Cpu* c);
SAMPLE_MAIN_FUNCTIONS(SAMPLE_DECLARE_FN)
SAMPLE_SDK_FUNCTIONS(SAMPLE_DECLARE_FN)
#undef SAMPLE_DECLARE_FN

// How the game's start goes: the good game, or one way of breaking the boot that the runtime
// must stop on. Set by the library's description from KEZ_SAMPLE_VARIANT.
enum SampleBoot : int {
    SAMPLE_BOOT_GOOD = 0,
    SAMPLE_BOOT_INITS_TWICE,     // nn::init::Start asks for the module initialisers twice
    SAMPLE_BOOT_NNMAIN_EARLY,    // it reports "nnMain" before asking for them
    SAMPLE_BOOT_NO_END,          // nnMain returns without reporting "end": the SDK asks for the finalisers
    SAMPLE_BOOT_START_RETURNS,   // likewise, and nn::init::Start returns instead
    SAMPLE_BOOT_CTOR_FLAG,       // main's DT_INIT leaves its constructor flag at 1
    SAMPLE_BOOT_EXIT_THREAD,     // the main thread ends itself with ExitThread
    SAMPLE_BOOT_NO_EVENTS,       // no boot-progress reports: the code runs without the runtime's boot
};
extern int sample_boot;
