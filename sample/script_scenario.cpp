// The sample game's scripted-input scenario: the controller scenario's press-and-release reads on
// player 1's npad.
#include "script_scenario.h"

uint64_t sample_script_scenario(Cpu* c, uint64_t base) {
    return sample_npad_press(c, base + SCRIPT_ANSWERS_AT, 0, SCRIPT_PRESSED, SCRIPT_RELEASED);
}
