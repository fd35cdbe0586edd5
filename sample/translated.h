// The sample game's translated functions (one per guest function of sample_game.h).
#pragma once

#include "game_abi.h"
#include "sample_game.h"

#define SAMPLE_DECLARE_FN(off, fn, sym) void fn(Cpu* c);
SAMPLE_MAIN_FUNCTIONS(SAMPLE_DECLARE_FN)
SAMPLE_SDK_FUNCTIONS(SAMPLE_DECLARE_FN)
#undef SAMPLE_DECLARE_FN
