// Presentation and image quality: the exit paths other modules call.
#pragma once

#include <cstdint>

// Flushes the game's save data, writes the pipeline cache files and saves the play time, in that
// order, before the process ends normally.
void rt_exit_saves();

// The graphics counters, changed atomically. Diagnostics number frames as frames + 1.
struct GfxStats {
    uint64_t frames;  // frames presented
    uint64_t nvn_calls;
    uint64_t nvn_distinct;
    uint64_t unimplemented;
    uint64_t validation_errors;
    uint64_t shader_failures;
    uint64_t draws_skipped;
};
// The one record of the system; the graphics back end's definition replaces the zero stand-in.
extern GfxStats gfx_counters;

// Registers a guest SystemEventType (already bound to a kernel event) for the emulated vsync to
// signal; an event already registered is not added again; more than 16 stop the process.
void gfx_vsync_bind(uint64_t system_event);
// The scene's share of the output in thousandths when the upscaler sets it, else 0 (the caller
// applies its own render scale).
int vk_dlaa_scene_share();

// Screenshots the present thread takes: one of the next presented frame to path (kept up to 259
// characters), or of the next n frames named "%s-%02d.png" from prefix (kept up to 251; a new
// series replaces a running one). Nothing presents yet: the requests are kept and logged.
void gfx_shot_request(const char* path);
void gfx_shots_request(const char* prefix, int n);

// The emulated display refresh rate in Hz: KEZ_VSYNC_HZ when it lies between 30 and 240, else 60;
// read once (a rate other than 60 is logged then).
int gfx_vsync_hz();
// The present period while the game is in the background; 0 while it has the focus. There is no
// game window yet, so the game always has the focus.
uint64_t gfx_background_period_ns();
