// Roboto Medium, embedded in the program when it is built: the menu's font, the glyphs' labels and
// the last stand-in shared font. Constant bytes, for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>

// The TrueType file (read-only) and its size in bytes.
const uint8_t* font_roboto_ttf();
size_t font_roboto_ttf_size();
