// The updater's window (SDL2): the release notes in a read-only box scrolled by the wheel, the keys
// and its bar, a status line, a percentage and a progress bar over 0..1000, at fixed positions in
// a 500 x 360 window "KEZ Vantor Updater". The worker reports through SDL events carrying the text
// it allocated, which the window frees. A close while the worker runs is held: the status says so,
// the worker stops after its running step, and its last report ends the window's loop.
//
// Threads: the window's functions run on the thread that opened it, but upd_win_post_progress,
// upd_win_post_done and upd_win_closing, which the worker calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int UPD_WIN_W = 500, UPD_WIN_H = 360;

// The status shown once the window was closed while the worker ran.
extern const char* const k_upd_closing;

// Opens the window when there is a display (DISPLAY, WAYLAND_DISPLAY or SDL_VIDEODRIVER set and
// SDL's video starting), with the notes of notes_path (see upd_notes_read). 0 when it is open;
// -1 with nothing open, and the reason on standard error when a display was named.
int upd_win_open(const char* notes_path);
// Whether the window is open: the worker's reports go to it, else to standard error.
bool upd_win_is_open();
// Runs the window until the worker's last report.
void upd_win_run();
// Handles the events waiting, without waiting for more, and draws. Returns whether the last
// report came.
bool upd_win_pump();
// Destroys the window and stops SDL's video.
void upd_win_shut();

// From the worker: a new percentage with a status text (null: none), and the last report.
void upd_win_post_progress(int percent, const char* text);
void upd_win_post_done();
// Whether the window was closed while the worker ran (any thread).
bool upd_win_closing();

// An error message box "KEZ Vantor Updater" over the window (or alone when none is open); the
// text goes to standard error when no box can be shown. 0 when a box was shown.
int upd_win_message(const char* text);

// What the notes box shows for notes_path: with no path, a missing path or a folder, the default
// text; a regular file of 1 to 65,535 bytes whole; nothing for any other file or size, or a file
// that cannot be opened.
std::string upd_notes_read(const char* notes_path);

// What the window shows, and its picture (UPD_WIN_W x UPD_WIN_H, 0xAARRGGBB), read back from its
// renderer after drawing it.
struct UpdWinView {
    std::string notes, status, percent;  // UTF-8
    int bar;                             // 0..1000
    int top, lines, visible;             // the notes' first line shown, their lines, lines shown
    bool closing, done;
};
void upd_win_view(UpdWinView* v);
int upd_win_read(std::vector<uint32_t>* argb);

// Where the controls are, in the window.
struct UpdWinRect {
    int x, y, w, h;
};
extern const UpdWinRect k_upd_notes, k_upd_status, k_upd_percent, k_upd_bar;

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
