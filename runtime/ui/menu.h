// The in-game settings menu. For now only its open flag: the menu's drawing and settings pages
// are not part of this build, so opening it shows nothing, but the game still receives no input
// while it is open.
#pragma once

// Non-zero while the menu is open; one word read without a lock.
int menu_is_open();
// Opens the menu when closed and closes it when open; logs "menu: open" or "menu: closed".
void menu_toggle();

#include <cstddef>
#include <cstdint>

union SDL_Event;
// Offered every event of the game window after the input code saw it; non-zero consumes it. The
// menu's drawing is not built: nothing is consumed.
int menu_window_event(const SDL_Event* e);

// The embedded Roboto Medium TrueType font (read-only, for the whole run) and its size in bytes.
const uint8_t* menu_roboto_ttf();
size_t menu_roboto_ttf_size();
