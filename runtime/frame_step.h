// The game-specific frame-rate patches: the switches the game library reads and the hooks it
// calls at patched places of the game's frame loop.
#pragma once

#include "game_abi.h"
