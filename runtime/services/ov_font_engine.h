// The game's font engine observed (nn::fontll::ScalableFontEngine): larger work buffers for
// engines whose buffer is small, the shared-font header skipped when the game loads a font file
// itself, and the button-prompt characters answered with icons of the device the player uses,
// redrawn and patched into the game's glyph atlas when that device changes.
#pragma once

#include <cstdint>

#include "base/rows.h"

inline constexpr int FONT_WORK_SLOTS = 16;
inline constexpr uint32_t FONT_WORK_SIZE = 0x80000;
inline constexpr int GLYPH_POOL_SLOTS = 64;
inline constexpr uint64_t GLYPH_SLOT_SIZE = 16448;
inline constexpr uint64_t GLYPH_POOL_SIZE = 0x101000;
inline constexpr int GLYPH_HEADER = 40;
inline constexpr int GLYPH_CELL_MAX = 128;
inline constexpr int GLYPH_SYNTH_MAX = 64;

enum : int32_t { PK_NONE = 0, PK_BTN = 1, PK_DPAD = 2 };

// 1 and the icon for a prompt character (U+E0A0 to U+E0F2 as the game uses them), else 0.
int map_pua(uint32_t cp, int32_t* kind, int32_t* arg);
// The device whose icons are drawn: KEZ_BUTTON_ICONS, else the last-used device.
int active_icon_device();
// One icon as a w x h coverage bitmap and, when out_sdf is given, a distance field (either output
// may be null). w and h at most 128. Takes the glyph lock.
void render_button_bytes(int dev, int kind, int arg, int w, int h, uint8_t* out_alpha, uint8_t* out_sdf);
// Called at every player 1 poll: redraws the prompts handed out so far when the device changed.
void ov_font_tick();

// The GPU texture cache's glyph-atlas patcher (a row, see base/rows.h): replaces one w x h glyph
// old_px of a registered atlas with new_px (trying *hint first, updated when found) and queues
// new_sdf for the GPU atlases; 1 when patched. Without a row: 0, never patched.
struct FontAtlasPatch {
    int (*patch)(const uint8_t* old_px, const uint8_t* new_px, const uint8_t* new_sdf, int w, int h, uint64_t* hint);
};
#define FONT_ATLAS_PATCH(...) RT_ROW(kez_font_atlas, FontAtlasPatch) = __VA_ARGS__
// Tests: when set, takes the patches in place of the row's.
extern FontAtlasPatch ov_font_atlas_patch;

// Tests: the guest address of the glyph pool (0 before its first use), the pixel size of the last
// accepted SetScale, and the tracked glyphs.
uint64_t ov_font_pool();
int ov_font_last_px();
// Tests and the bench: the pixel size as if SetScale had accepted it.
void ov_font_set_px(int px);
struct FontTracked {
    uint32_t cp;
    int32_t w, h, kind, arg, dev;
    uint64_t atlas_off;
    int32_t miss_count, gpu_synced;
    int32_t redraws;  // icons drawn again by device changes
};
int ov_font_tracked(FontTracked* out, int max);
