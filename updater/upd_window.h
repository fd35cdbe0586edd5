// The updater's window: the release notes in a read-only box with a scroll bar, a status line, a
// percentage and a progress bar over 0..1000, at fixed positions in a 500 x 360 window "KEZ Vantor
// Updater". Each system has its own (upd_window.cpp with SDL2 on Linux, upd_window_windows.cpp
// with Win32's controls). The worker reports through the window's own events carrying the text it
// allocated, which the window frees. A close while the worker runs is held: the status says so,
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

// Opens the window where one can be shown (on Linux: DISPLAY, WAYLAND_DISPLAY or SDL_VIDEODRIVER
// set and SDL's video starting; on Windows: the desktop takes a window), with the notes of
// notes_path (see upd_notes_read). 0 when it is open; -1 with nothing open, and the reason on
// standard error when a display was there to try.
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
// What a close of the window (its close button, the system menu, a window manager, Alt+F4) does:
// while the worker runs, the status says the update stops after the current step, and the worker
// is told so through upd_win_closing; after its last report, nothing.
void upd_win_close();

// An error message box "KEZ Vantor Updater" over the window (or alone when none is open); the
// text goes to standard error when no box can be shown. 0 when a box was shown.
int upd_win_message(const char* text);

// What the window shows, read back from it.
struct UpdWinView {
    std::string notes, status, percent;  // UTF-8
    int bar;                             // 0..1000
    int top, lines, visible;             // the notes' first line shown, their lines, lines shown
    bool closing, done;
};
void upd_win_view(UpdWinView* v);

// Where the controls are, in the window's client area.
struct UpdWinRect {
    int x, y, w, h;
};
extern const UpdWinRect k_upd_notes, k_upd_status, k_upd_percent, k_upd_bar;

