// Cheats: five unlock cheats, each a setting, set the bits of one category of the game's unlock
// bitfield every presented picture while on and put them back from a snapshot when turned off.
// Using one taints the active save profile and turns the launcher link casual.
#pragma once

enum : int {
    CHEAT_CHARS = 0,
    CHEAT_COSTUMES,
    CHEAT_RACKETS,
    CHEAT_COURTS,
    CHEAT_MODES,
    CHEAT_COUNT,
};

// The cheats' settings in table order; each unlocks the category of the same index.
inline constexpr const char* kCheatKeys[CHEAT_COUNT] = {
    "KEZ_CHEAT_UNLOCK_CHARS", "KEZ_CHEAT_UNLOCK_COSTUMES", "KEZ_CHEAT_UNLOCK_RACKETS",
    "KEZ_CHEAT_UNLOCK_COURTS", "KEZ_CHEAT_UNLOCK_MODES",
};

// Once per presented picture, on the present thread.
void cheats_tick();
// 1 when the bitfield can be written.
int cheats_available();
// Sets the five settings to "1" (enable) or "0".
int cheats_set_all(int enable);
