// The hosted game's places for the output resolution (version 1.1.1, guest addresses in its main
// module): where its display settings, output-size cells, buffer record, resolution mode and
// camera lie. Read by the resolution module; applied only while the game's main module covers
// them.
#pragma once

#include "services/ov_resolution.h"

inline constexpr ResProfile RES_PROFILE_0400B7E5A19C2000 = {
    0x700305F258ull,  // return address of the CreateLayer call whose x0 points to the settings
    32,
    36,               // output width and height in the display settings
    0x700355EDE8ull,  // -> output width
    0x700355EDF0ull,  // -> output height
    0x7003560A30ull,  // -> half the output width
    0x7003560468ull,  // -> half the output height
    20,               // x20 at QueryDisplayBufferMaxResolution: the buffer record
    28,
    30,               // its 16-bit width and height
    0x7003560EF0ull,  // -> resolution mode
    0x700355ECD8ull,  // -> camera record
    64,
    68,
    76,               // camera aspect, near plane, vertical field of view (floats)
};
