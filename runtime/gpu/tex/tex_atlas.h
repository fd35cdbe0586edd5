// The texture module's glyph-atlas patcher, as the button prompts use it: the game's single-channel
// 8192 x 2048 glyph atlases, filled on the CPU (registered at upload) or derived on the GPU
// (registered when bound), and the queue of rectangles written into the GPU ones at the next
// submission.
//
// Lock order: the texture lock, when held, before the atlas lock (r8_atlas_lock).
#pragma once

#include <cstdint>

// Replaces one w x h glyph of a registered single-channel 8-bit atlas: finds old_px in the atlas's
// guest memory (trying *hint first; all ones = unknown, updated when found), writes new_px there
// and queues a GPU patch with new_sdf (new_px when null). 1 when found and patched; 0 when an
// argument is missing, the glyph is not found or no atlas is registered.
int vk_patch_r8_atlas(const uint8_t* old_px, const uint8_t* new_px, const uint8_t* new_sdf, int w, int h,
                      uint64_t* hint);

struct Tex;
// Registers the CPU atlas of a mirrored, pitch-linear R8 8192 x 2048 texture (its guest storage
// and row pitch) as its upload meets it; linear is 1.
void register_r8_atlas(Tex* tex, uint8_t* mem, uint32_t w, uint32_t h, uint32_t stride, int linear);
// Registers a bound R8 8192 x 2048 texture that is not mirrored (a GPU atlas); texture lock held.
void register_r8_gpu_atlas(Tex* tex);
// The entry is released or destroyed: out of the CPU and GPU atlases, its queued patches dropped.
void unregister_r8_tex(Tex* e);
// The per-submission pass: writes the queued patches into their images (texture lock held).
void tex_atlas_apply_patches();
// Patches waiting for the next submission.
int tex_atlas_queued();
