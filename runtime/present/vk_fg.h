// Frame generation: up to nine pictures made between two consecutive game frames, so that the
// display shows more pictures than the game renders. Block motion is searched on a three-level
// luma pyramid (a sixteenth, a quarter and full resolution, each level median-filtered), and each
// picture is synthesised by sampling both frames along the motion towards its moment; where no
// vector fits, the nearer real frame shows through. All GPU work is recorded in the module's own
// command buffers and submitted on the graphics queue.
//
// Settings: KEZ_FRAMEGEN ("off", "120", "monitor" or "auto", "unlimited", or the multiplier; read
// every game frame), KEZ_FG_LAMBDA and KEZ_FG_BIAS (the motion penalties, read when the passes are
// made), KEZ_FG_DUMP (a game frame number from 1: that frame's real and first made picture, and
// the next three frames', as PNG files), KEZ_FG_DUMP_DIR (their folder, "." by default) and
// KEZ_VRR (a variable-rate display paces any multiplier evenly).
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// One game frame, on the present thread: src is the game's colour image (GENERAL layout, format
// fmt) of sw x sh, crop an optional {x, y, w, h} source rectangle, at the frame's display time in
// ns. Returns the number of pictures (0: frame generation does not apply to this frame, show the
// game image); out[0..n-1] are the pictures in display order (GENERAL layout), the last one a copy
// of the game frame; *out_fmt their format, RGBA8 in the frame's encoding (R8G8B8A8_SRGB for an
// sRGB frame, else R8G8B8A8_UNORM), so that they hold its bytes; *w x *h their size and *step the
// spacing of their flips in ns.
int vk_fg_frame(VkImage src, VkFormat fmt, int sw, int sh, const int* crop, uint64_t at, VkImage out[10],
                VkFormat* out_fmt, int* w, int* h, uint64_t* step);
// Records the copy of the game frame, the motion analysis and made pictures into cb; the number
// of pictures (made ones plus the copy), or 0 when nothing was recorded.
int vk_fg_record(VkCommandBuffer cb, VkImage src, VkFormat fmt, int sw, int sh, const int* crop, int made,
                 VkImage out[10], VkFormat* out_fmt, int* ow, int* oh);
// Destroys every object (after the presenter's device-idle wait); the next frame starts afresh.
void vk_fg_release();
// 1 when KEZ_FRAMEGEN is not "off".
int vk_fg_wanted();
// 1 when the current multiplier cannot be paced evenly on the display: never for "off",
// "monitor" and "auto", with KEZ_VRR on, before the first game frame handled, at a multiplier of 1
// or an unknown refresh rate; else when refresh / (multiplier x game rate) is below 0.97 or more
// than 3 % away from a whole number.
int vk_fg_uneven();
// The flow field of level 0 to 5 (0 and 1 on the coarse grid, 2 to 5 on the vector grid, 5 the
// one pictures are made from) and its grid size; null for another level or before images exist.
VkImage vk_fg_flow(int level, int* gw, int* gh);

// The multiplier of KEZ_FRAMEGEN's text mode at the display's refresh rate (0 while unknown) and
// the game's rate: 0 for "off", else 1 to 10. "monitor" (or "auto") on a faster display keeps the
// fractional part of refresh / game in *acc when advance is set, so that a ratio of 2.4 gives
// 2, 2, 3, 2, 3; without advance it rounds the ratio.
int vk_fg_multiplier(const char* mode, double refresh, int game, double* acc, int advance);

// Test seams, null fields keep the default: the display's refresh rate (vk_present_refresh_hz),
// the emulated rate (gfx_vsync_hz), the queue submission (vkQueueSubmit2) and the fence wait.
struct VkFgSeams {
    double (*refresh_hz)();
    int (*game_hz)();
    VkResult (*submit)(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f);
    VkResult (*fence_wait)(VkDevice d, VkFence f, uint64_t timeout);
};
void vk_fg_seams(const VkFgSeams* s);
