// The game window: one SDL2 window (on X11) owned by the "window" thread, which starts SDL's video,
// creates the window, pumps every event and makes the Vulkan surface when asked. Other threads
// talk to it by pushing requests and by reading single words (client size, minimised, focus, DPI,
// refresh rate). It keeps the window's mode (windowed, borderless, fullscreen) and size in step
// with the settings, shows the frame rate in the title, handles F11, F12 and Alt+F4, and ends the
// program when the window is closed, saving first and, when asked, starting the program again.
#pragma once

#include <cstdint>

#include "base/rows.h"

// Vulkan handles as vulkan.h declares them, so that this header needs no Vulkan header.
typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkSurfaceKHR_T* VkSurfaceKHR;

// Window modes.
enum : int {
    GFX_WINDOWED = 0,
    GFX_BORDERLESS = 1,   // covers its monitor
    GFX_FULLSCREEN = 2,   // the same, kept on top
};

// ---- the window system for the presenter ----

// Starts the window thread and waits until the window exists or could not be made; 1 when it
// exists. Later calls give the first call's answer.
int wsys_open();
// Why the window could not be made, once wsys_open said so: what is missing and what to set (no
// display: DISPLAY, or KEZ_GPU=null); "" otherwise.
const char* wsys_failure();
// A Vulkan surface for the window, made on the window thread; null (after a line saying why) on
// failure or without a window.
VkSurfaceKHR wsys_surface(VkInstance instance);
// The window's drawable size in pixels (0 x 0 without a window).
void wsys_client_size(int* w, int* h);
// 1 while the window is minimised.
int wsys_minimized();
// The window's mode now (GFX_WINDOWED before there is a window).
int gfx_window_mode();
// The SDL id of the window (the events pushed for it carry it); 0 without a window.
uint32_t wsys_window_id();
// Writes the instance extensions the window surface needs into names (at most cap) and returns
// their number: "VK_KHR_surface" and "VK_KHR_xlib_surface", also without a display (the device
// comes up first); 0 when cap is below 2.
int gfx_window_vk_extensions(const char** names, int cap);
// 1 when the queue family can present to the window's X screen; 1 while there is no window (the
// presenter checks the surface).
int gfx_window_vk_presentable(VkInstance instance, VkPhysicalDevice phys, uint32_t family);
// Waits until the window thread has handled every request and event pushed before the call, and
// the X server every request of the window's connection; 0 without a window.
int wsys_sync();

// ---- window services for the rest of the program ----

// Puts text on the clipboard through the window thread, which owns SDL's video; waits at most 2 s
// for its answer. 1 on success; 0 without a window, on failure or without an answer in time.
int gfx_window_set_clipboard(const char* text);
// The window's DPI (96 until the window says otherwise).
unsigned gfx_window_dpi();
// The size of the monitor that shows the window; 0 without a window.
int gfx_window_monitor_size(int* w, int* h);
// The height of the primary display's desktop mode, asked of the window thread (which starts SDL's
// video for it when needed); 0 without a display.
int gfx_window_display_height();
// Re-applies the window size and mode settings that changed (nothing without a window).
void gfx_window_apply_settings();
// Closes the window as its close button would; the restart variant starts the program again.
void gfx_window_request_close();
// The same, for whoever ends the program from outside the window: 1 when the window is there and
// its thread now closes it (and ends the process); 0 when there is no window to close.
int gfx_window_close_if_open();
void gfx_window_request_restart();
// The frame rate and frame time for the window title, once a second: kept in tenths and shown
// once the window exists.
void gfx_window_fps(double fps, double frame_ms);
// Sets the presenter's swapchain-dirty flag.
void gfx_window_mark_dirty();
// The application's focus changed: the word, the applet services' state and message, a log line.
void gfx_window_focus_changed(int in);
// 1 while the window has the focus (1 before there is a window).
int gfx_window_focused();
// The monitor's refresh rate: stored in millihertz (hz x 1000 + 0.5), logged when it changed;
// whole Hz rounded, and Hz; 0 while not measured.
void gfx_window_set_refresh(double hz);
int gfx_window_refresh_hz();
double vk_present_refresh_hz();

// A handler of the window's events, added by a layer above at link time: offered every event after
// the input code saw it, rows in their order, on the window thread; non-zero consumes the event
// (the rows after it do not see it).
union SDL_Event;
struct GfxWindowEvents {
    int order;
    int (*event)(const SDL_Event* e);
};
#define GFX_WINDOW_EVENTS(...) RT_ROW(kez_window_event, GfxWindowEvents) = __VA_ARGS__

// ---- settings readers ----

// GFX_WINDOWED, GFX_BORDERLESS or GFX_FULLSCREEN from KEZ_FULLSCREEN, KEZ_WINDOW_MODE and the
// launcher's variable.
int gfx_cfg_window_mode();
// 1 when the configured mode is not windowed.
int gfx_cfg_fullscreen();
// KEZ_WINDOW_SIZE as "WxH" with the width 640..7680 and the height 360..4320, else 1920 x 1080.
void gfx_cfg_window_size(int* w, int* h);

// ---- exit ----

// The window was closed: logs it, makes the saves of rt_exit_saves, writes the profile, starts
// the program again when a restart was asked, and ends the process with 0.
[[noreturn]] void gfx_window_closed();

// Test seams, null in normal runs (null fields keep the default): the settings file (cfg_save), the
// restart (plat_restart) and the presentation query (the window's Xlib answer). The saves have
// theirs in rt_exit_seam.
struct GfxWindowSeams {
    int (*settings_save)();
    int (*restart)(const char* const* extra);  // as plat_restart
    int (*presentable)(VkInstance instance, VkPhysicalDevice phys, uint32_t family);
};
void gfx_window_seams(const GfxWindowSeams* s);
