// The SDL2 window's own (Linux): its picture read back, and its text drawn by the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upd_window.h"

// The window's picture (UPD_WIN_W x UPD_WIN_H, 0xAARRGGBB), read back from its renderer after
// drawing it.
int upd_win_read(std::vector<uint32_t>* argb);

// The window's text: UTF-8 decoded to code points, DejaVu Sans at 13 pixels (built into the
// program) measured and drawn through stb_truetype, and the notes box's word wrap.

// Code points of UTF-8 text. A byte that neither starts nor continues a valid sequence (overlong
// forms and surrogates included) stands for U+FFFD; a leading byte-order mark is dropped.
std::u32string upd_utf8(const char* s, size_t n);

// Loads the font. 0 when it can be used.
int upd_font_init();
// The height of a line in pixels.
int upd_font_line();
// The width of s in whole pixels; a tab moves to the next stop (every 8 spaces from the start),
// control characters take none.
int upd_text_width(const char32_t* s, size_t n);

// The notes box's lines: ranges [begin, end) of s. \r\n, \n and \r end a line; a line wraps
// before the word that would pass width (spaces may overhang), and inside a word wider than width.
struct UpdLine {
    size_t begin, end;
};
void upd_wrap(const std::u32string& s, int width, std::vector<UpdLine>* out);
