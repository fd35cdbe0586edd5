// DLSS and DLAA through NVIDIA's NGX, loaded at run time when the driver has it: whether it is
// wanted, its extensions, its start-up and probe, the anti-aliasing mode in force, the scene share
// of the DLSS modes, the replay's hooks that find the scene, jitter it and capture its camera, and
// the motion vectors, masks and DLSS evaluation of each frame.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "gpu/replay/vk_draw_hooks.h"  // the swap image and view it writes for the replay

// Appends the instance extensions NGX asks for while *count stays below cap (no duplicates).
void vk_dlaa_instance_exts(const char** names, int* count, int cap);
// The same for the device extensions the device offers; a missing one is logged and left out.
void vk_dlaa_device_exts(const VkExtensionProperties* offered, int n_offered, const char** names, int* count,
                         int cap);
// Starts NGX on the device when it is wanted and its core loaded, checks its parameter objects and
// probes DLSS. Weak, so tests may put their own in place.
void vk_dlaa_init();
// 1 when NGX is wanted and its probe found DLSS. Weak, as above.
int vk_dlaa_available();
// 1 when NGX is to be brought up in this run; decided on the first call.
int vk_dlaa_wanted();
// Whether the menu may offer DLAA.
int vk_dlaa_supported();
// The anti-aliasing mode in force: 0 none, 1 the game's FXAA, 2 DLAA; re-read once per frame.
int vk_aa_mode();
// The scene's share of the output in thousandths when the upscaler sets it, else 0 (the caller
// applies its own render scale).
int vk_dlaa_scene_share();
// The output and scene sizes of the display-resolution code (two ints each).
void res_sizes(int* out, int* scene);
// The texture LOD bias that goes with the scene share: log2(share / 1000), 0 without a share.
float res_dlss_lod_bias();
// The notice that KEZ_DLSS changed to m after the scene was sized; always 0.
int res_dlss_mode(const char* m);
// The core to load in place of the one the system names (plat_ngx_core): an absolute path in
// tests (a fake core); null in normal runs. Read once, at the first load.
extern const char* vk_dlaa_core_name;
// The hash of the game's FXAA fragment shader (FNV-1a of its SPIR-V); tests put another in place.
extern uint64_t vk_dlaa_fxaa_hash;
// FNV-1a (64-bit) over n words of SPIR-V as bytes.
uint64_t vk_dlaa_spirv_hash(const uint32_t* words, uint64_t n);
// 1 when w x h lies within 3/4 and 4/3 of the output's aspect (or either size is 0).
int is_full_aspect(uint32_t w, uint32_t h);
// The jitter sequence: its number of phases for an output r times the scene's width, and the
// radical inverse of i in base b.
uint32_t vk_dlaa_jitter_phases(float r);
float vk_dlaa_halton(uint32_t i, uint32_t b);
// KEZ_DLSS_PRESET as a forced preset: one letter A-M in either case gives 1-13, else 0.
int vk_dlaa_preset_of(const char* v);

// The per-present step: the mode watch, the sampler bias, the preset and DLAA's on/off.
void vk_dlaa_frame();
struct VkExec;
// The end of a replayed submission: the camera motion vectors of a frame whose light target was
// found and not yet evaluated are made here, at scene size.
void vk_dlaa_submission_end(VkExec* ex);
// A pass of the replay is about to open on ex's targets: the scene's passes are recognised here.
void vk_dlaa_pass(VkExec* ex);
struct GfxShader;
struct VkPipeInfo;
// Per draw of the main replay state, in command order: the camera's uniform block is noted.
void vk_dlaa_draw(VkExec* ex);
// Viewport 0 shifted by the DLAA jitter on the scene's depth.
void vk_dlaa_viewport(VkExec* ex, VkViewport* v);
// The fragment shader to use instead of fs: the game's FXAA shader becomes a pass-through unless
// its FXAA is wanted (mode 1). Any thread that replays draws.
const GfxShader* vk_dlaa_fs_swap(const GfxShader* fs);
// 1 for the game's FXAA draw without depth once DLSS wrote the upscaled picture this frame.
int vk_dlaa_skip_draw(VkExec* ex, const GfxShader* fs);
// The draw hook bits (vk_draw_hooks.h) whose work DLAA has at a draw now: the check mode's answer.
uint32_t vk_dlaa_hooks_due();
// HDR tracking of draws (vk_hdr.cpp), once vk_hdr_track (gpu/vk_draw_hooks.h) is 1: the tonemap
// recognition.
void vk_hdr_draw(VkExec* ex, const VkPipeInfo* info, const GfxShader* fs);
// Whether object motion vectors are used: DLAA_OBJMV (default on) and DLAA active. Weak, so tests
// may put their own in place.
int vk_mvprev_on();
// The number of DLSS evaluations so far. Weak, so tests may put their own in place.
uint64_t vk_dlaa_evals();
// The camera block the latest motion pass kept and the DLAA jitter, for the per-object motion
// draws: 1 with *out and jitter[0..1] while DLAA is active with a previous camera, else 0 with both
// untouched. Weak, as above.
int vk_dlaa_prev_camera(VkDescriptorBufferInfo* out, float* jitter);

// ---- pure pieces of the motion pass and the evaluation ----
// The inverse of the row-major 4x4 matrix c by Gauss-Jordan elimination with partial pivoting in
// double (the first of equal pivots; a pivot under 1e-300 in magnitude is singular): 1 with out,
// else 0 with out untouched.
int vk_dlaa_invert(const double c[16], double out[16]);
// The characters' mask strength of KEZ_DLSS_CHAR_MASK's value (null or empty: 0.65).
float vk_dlaa_mask_strength(const char* v);
// DLSS's quality value for a scene w pixels wide upscaled to ow: 5 (DLAA) when w >= ow, else by
// w / ow: 2 from 0.66, 1 from 0.57, 0 from 0.49, 3 below.
int vk_dlaa_quality(uint32_t w, uint32_t ow);
// The frame time handed to DLSS, in ms, for evaluations at prev_ns and now_ns (prev_ns 0: none
// before): the gap when strictly between 0 and 100 ms, else 16.67.
float vk_dlaa_frame_delta(uint64_t prev_ns, uint64_t now_ns);
// Test seam: when set, it takes the place of the evaluation's GPU and NGX work (1: evaluated, 0:
// failed); the jitter and the count still move on after a 1.
extern int (*vk_dlaa_record_seam)(VkExec* ex, const struct VkExecTarget* dst);

// The work images and counters of the motion pass and the evaluation, for tests and the bench.
struct VkDlaaSize {
    uint32_t w, h, ow, oh;
    VkImage out, mv, mask, chars[2];
    VkImageView out_view, mv_view, mask_view, chars_view[2];
    int chars_cur, chars_ok;
    void* feat;
    uint64_t used;
};
struct VkDlaaWork {
    VkDlaaSize sizes[5];
    int last;  // index of the slot evaluated last, -1 none
    int failed, reset, mv_ok, mask_ok, cam_prev_ok, cam_slot;
    uint64_t mv_frames, mv_none, masked, why[3], ring_waits, mask_made, mask_missed;
    uint64_t frames_timed;  // frames whose GPU timings were read back (DLAA_TIMES)
    VkBuffer camb, ring;
    VkImage snap_mask;  // the reactive mask made this frame, else null
};
VkDlaaWork vk_dlaa_work();
// Test seam: frees the work slots (their features released), the passes and the timing queries,
// and forgets the per-frame state, the counters and the settings read once, so that the cases of
// a test program run one after another on one device. NGX stays up.
void vk_dlaa_test_reset();

// What the scene recognition found, for tests and the statistics.
struct VkDlaaState {
    int on, armed, done, gbuf, ended, up, ldr_ok, ids_ok, jit_ok, jit_used, hold, preset;
    uint64_t evals, frames_missed, holds, cam_addr, snapshots;
    float jx, jy, ux, uy;
    uint32_t jframe;
    uint32_t color_w, color_h;  // the light target
    int failed;
};
VkDlaaState vk_dlaa_state();
