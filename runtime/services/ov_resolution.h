// The output resolution of the host picture: how many lines, the width for the chosen aspect, and
// the hooks that write the output and scene sizes and the camera's aspect and field of view into
// the hosted game's memory at the places its profile names.
#pragma once

#include <cstdint>

#include "base/rows.h"

struct Cpu;

// The upscaler's share of the output that the scene is drawn at, in thousandths (0: none, and the
// render scale setting applies), given by the upscaler's row; nobody giving it answers 0.
struct ResSceneShare {
    int (*share)() = nullptr;
};
#define RES_SCENE_SHARE(...) RT_ROW(kez_res_scene, ResSceneShare) = __VA_ARGS__

// The places of one game (guest addresses of its main module; offsets in bytes).
struct ResProfile {
    uint64_t layer_call_site;   // x30 of the CreateLayer call whose x0 points to the display settings
    uint32_t settings_w, settings_h;
    uint64_t width_cell, height_cell, half_width_cell, half_height_cell;
    uint32_t buffer_reg;        // register holding the buffer record at QueryDisplayBufferMaxResolution
    uint32_t buffer_w, buffer_h;  // 16-bit fields of that record
    uint64_t mode_cell;
    uint64_t camera_cell;
    uint32_t cam_aspect, cam_near, cam_fov;  // 32-bit floats of the camera record
};

// Output lines for a display of display_h lines (0: unknown) from OUTPUT_RES, FULLSCREEN and
// WINDOW_SIZE; logs the auto choice.
int res_lines_for(int display_h);
// The output size of r lines in the aspect named by ULTRAWIDE ("off", "21:9", "32:9"); 0 when
// there is none (16:9 at 1440 lines), else 1.
int res_output_size(int r, const char* ultrawide, int* w, int* h);

// The output lines, decided once (the desktop display's height from the input module).
int ov_resolution_lines();
// (out_w, out_h) into out[0..1] and (scene_w, scene_h) into scene[0..1].
void ov_resolution_sizes(int* out, int* scene);
// The hooks: on CreateLayer (before it answers), after QueryDisplayBufferMaxResolution, and
// once per presented frame (present thread).
void ov_resolution_layer(Cpu* c);
void ov_resolution_apply(Cpu* c);
void res_fov_live();

// The profile in force: the game's while its main module covers the profile's addresses, else
// none. Tests give their own (null returns to the default) and reset the sizes and the camera.
const ResProfile* res_profile();
void res_profile_set(const ResProfile* p);
void res_test_reset(int lines);
