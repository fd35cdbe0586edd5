// The sample game's browser-player scenario: the controller scenario's press-and-release reads on
// player 2's npad.
#include "stream_scenario.h"

uint64_t sample_stream_scenario(Cpu* c, uint64_t base) {
    return sample_npad_press(c, base + STREAM_ANSWERS_AT, 1, STREAM_PRESSED, STREAM_RELEASED);
}
