// Draw crumbs: a record of every draw and dispatch the replay records, in rings of the last
// DRAW_CRUMB_N, which the watchdog and the device-lost report print to name the last draws the
// GPU was given. Each recording thread writes a ring of its own (0: the replay thread's, k: slice
// worker k's); the reports read every ring in use.
#pragma once

#include <cstdint>

// A recorded draw or dispatch, in the ring of the last DRAW_CRUMB_N.
struct DrawCrumb {
    uint64_t fence, serial;
    uint32_t kind;  // 0 draw, 1 draw_idx, 2 draw_idx_ind, 3 draw_ind_multi, 4 dispatch, 5 dispatch_ind
    uint32_t a, b, c;
    uint16_t w, h;
    uint8_t vs[8], fs[8], cs[8];
    uint32_t at;  // the crumb's number + 1 (0: never written)
};
inline constexpr uint32_t DRAW_CRUMB_N = 4096;

// The calling thread's next crumb, its number in *seq: the fence, program serial and pass size
// filled, the rest for the caller. Only recording threads: the replay thread numbers its crumbs
// one by one, a slice worker from the first number of its slice on.
DrawCrumb* vk_draw_crumbs_take(uint64_t fence, uint64_t serial, uint32_t w, uint32_t h, uint32_t* seq);
// Draw crumbs of slices: the calling thread's crumbs go to ring `ring` (0: the replay thread's,
// k: slice worker k's; out of range: 0) numbered first, first + 1, ... until the slice ends. The
// replay thread hands the numbers out: advance makes seq the next one to hand out (never moving
// back).
void vk_draw_crumbs_slice_begin(int ring, uint32_t first);
void vk_draw_crumbs_slice_end();
void vk_draw_crumbs_advance(uint32_t seq);

// The last recorded draws and dispatches; nothing while no crumb was written.
void vk_draw_crumbs_report();
// The draws and dispatches recorded for one timeline value; nothing while no crumb was written.
void vk_draw_crumbs_report_fence(uint64_t fence);
// The sequence number of the draw crumbs: 0 while none was written.
uint32_t vk_draw_crumbs_seq();
// One NV checkpoint of the device-lost report: its marker (a draw-crumb id) and pipeline stage.
// Without crumbs only the checkpoint itself is logged.
void vk_draw_crumbs_print_id(uint32_t seq, uint64_t stage);
// The first 8 bytes of a shader key as 16 hex digits, "-" for all zeros (out holds 17 bytes).
void vk_draw_crumbs_key_hex(char* out, const uint8_t* k);
