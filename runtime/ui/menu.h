// The in-game settings menu: its open state, the input queue from the window thread, the window
// hook and the GUI frame the presenter asks for per picture, drawn into the presenter's picture.
// All nine tabs are laid out (Controls shows the binding page); the game receives no
// input while it is open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/menu_gui.h"

// Non-zero while the menu is open; one word read without a lock.
int menu_is_open();
// Opens the menu when closed and closes it when open (logs "menu: open" or "menu: closed", and
// the next frame starts with clean GUI input); does nothing once the GUI's set-up has failed.
void menu_toggle();
// Opens or closes the menu; an unchanged state does nothing, and nothing opens it once the GUI's
// set-up has failed.
void menu_set_open(int open);
// Marks the GUI's set-up as failed for good: the menu closes and never opens again.
void menu_set_failed();
// 1 once when the open state changed since the last call (the frame then resets the GUI's input).
int menu_take_reset();

// Input for the open menu; each is ignored while the menu is closed. At most 256 events wait
// between two frames (more are dropped); a mouse move replaces a mouse move queued last.
void menu_event_key(int key, int down);
void menu_event_char(unsigned c);
void menu_event_mouse_pos(float x, float y);
void menu_event_mouse_button(int button, int down);
void menu_event_wheel(float dx, float dy);
void menu_event_focus(int focused);
// Takes every queued event out (up to 256) and returns their count.
int menu_take_events(MenuEv* out);
// Takes the queued events and hands them to the GUI.
int menu_drain_events();

// The left stick as a d-pad with hysteresis: x, y in -1..1 (up positive), *held the direction
// held (12 left, 13 up, 14 right, 15 down, -1 none), updated and returned.
int menu_stick_to_dpad(int* held, float x, float y);

union SDL_Event;
// Offered every event of the game window after the input code saw it; non-zero consumes it
// (F1, and Esc while the menu is closed, which toggle the menu). Window thread only.
int menu_window_event(const SDL_Event* e);

// The menu is the presenter's overlay row (vk_swapchain.h): these four with menu_vk_release.
#include "present/vk_swapchain.h"
// Per presented picture, on the present thread: one GUI frame (the open menu's input and layout,
// the overlays); 1 when it drew something on t. *shot (when shot is not null) is null or a
// screenshot path for this picture. Closed with no overlay due it returns 0 before any GUI work.
int menu_overlay_frame(uint64_t frame, const VkOverlayTarget* t, const char** shot);
// Before the presenter draws on the target: brings the open menu's layer up to date (drawn again
// only when the frame's drawing changed), which menu_overlay_draw, or menu_overlay_over, then lays
// on in one pass; 1 when the layer is ready. Nothing (0) while the menu is closed: the overlays
// alone are drawn directly.
int menu_overlay_prepare(VkCommandBuffer cb);
// After menu_overlay_prepare, on a target in the transfer-destination layout: draws the picture
// scaled as a linear-filter blit would, black outside the box, with the menu's layer over it, in
// one pass, leaving the target in the colour-attachment layout; 1 when drawn. 0 (nothing recorded)
// where it cannot: the presenter then blits and calls menu_overlay_draw as usual.
int menu_overlay_over(VkCommandBuffer cb, const VkOverlayPicture* p, uint32_t width, uint32_t height);
// Records the last frame's drawing inside the rendering the presenter began.
void menu_overlay_draw(VkCommandBuffer cb);
// Releases the menu's Vulkan objects with the presenter's; the next frame sets them up again.
void menu_vk_release();

// The menu scale for a target of this height: max(height, DPI x 720 / 96) / 1080.
float menu_scale(unsigned height);
// Tab state shared with the layout: the tab shown last, a tab to select next frame (-1 none), the
// tab whose first row gets focus (-1 none), whether a modal popup was open last frame.
struct MenuTabs {
    int tab;
    int tab_request;
    int focus_page;
    bool modal;
};
MenuTabs* menu_tabs();
// Test seam, null in normal runs: called by every change of the open state (the toggle, the
// window hook's F1 and Esc, menu_set_open) just before it takes the open lock.
void menu_open_seam(void (*before_lock)());
// Test seams (null fields: the clock, the window's DPI and player 1's pad).
struct MenuSeams {
    uint64_t (*now)();
    unsigned (*dpi)();
    int (*pad)(uint64_t* buttons, int32_t* lx, int32_t* ly);
};
void menu_seams(const MenuSeams* s);
// How many times the drawing has been set up (a format change sets it up again).
int menu_gui_setups();
// The target instance's physical devices (at most 8), listed on the first frame that draws; 0
// before it and when the listing failed.
int menu_gpu_count();
const char* menu_gpu_name(int i);

// The unattended test: KEZ_MENU_TEST "F[:P]" opens the menu at presented frame F and shows each
// of the nine tabs for P frames (30 without P), asking the presenter for a screenshot
// "menu-test-<frame>-<page>.png" (in KEZ_MENU_TEST_DIR, else ".") at the end of each, then closes
// it. KEZ_MENU_TEST_SET "F:K=V,K=V;F:..." changes settings at frame F (K "SAVE" saves them).
struct MenuTestSet {
    uint64_t frame;
    char key[64];  // with the KEZ_ prefix
    char value[64];
};
// Parses a KEZ_MENU_TEST_SET text into at most max (16 in the menu) changes; returns their count.
int menu_test_parse_sets(const char* text, MenuTestSet* out, int max);
// Forgets the test's state, so that the next frame reads its settings again.
void menu_test_reset();
