// The hosted game's unlock bitfield: 768 bytes at 0x7005CC09E4, its five categories, the test
// that the save has loaded (characters, rackets and courts each with a bit set) and the ten
// achievement events in id order.
#include "services/unlocks.h"

const UnlockData unlocks_game = {
    0x7005CC09E4ull,
    768,
    {
        {"characters", 1, {{5440, 5481}}},
        {"costumes", 1, {{5680, 5703}}},
        {"rackets", 1, {{5632, 5678}}},
        {"courts", 1, {{5584, 5601}}},
        {"modes", 4, {{5376, 5377}, {5391, 5391}, {5392, 5397}, {5718, 5718}}},
    },
    1u << UNLOCK_CHARS | 1u << UNLOCK_RACKETS | 1u << UNLOCK_COURTS,
    1u << UNLOCK_CHARS | 1u << UNLOCK_RACKETS | 1u << UNLOCK_COURTS | 1u << UNLOCK_MODES,
    10,
    {
        {"unlock_first_char", UNLOCK_RULE_FIRST, UNLOCK_CHARS},
        {"unlock_all_chars", UNLOCK_RULE_ALL, UNLOCK_CHARS},
        {"unlock_first_costume", UNLOCK_RULE_FIRST, UNLOCK_COSTUMES},
        {"unlock_first_racket", UNLOCK_RULE_FIRST, UNLOCK_RACKETS},
        {"unlock_all_rackets", UNLOCK_RULE_ALL, UNLOCK_RACKETS},
        {"unlock_first_court", UNLOCK_RULE_FIRST, UNLOCK_COURTS},
        {"unlock_all_courts", UNLOCK_RULE_ALL, UNLOCK_COURTS},
        {"unlock_first_mode", UNLOCK_RULE_FIRST, UNLOCK_MODES},
        {"unlock_all_modes", UNLOCK_RULE_ALL, UNLOCK_MODES},
        {"unlock_everything", UNLOCK_RULE_EVERYTHING, 0},
    },
};
