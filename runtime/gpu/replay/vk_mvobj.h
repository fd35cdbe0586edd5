// Per-object motion draws. While the main replay records a frame, every indexed draw of an object
// that moves by itself (its placement or bone banks differ from the previous frame's) is queued a
// second time: the same geometry drawn with the motion variant of its vertex shader, which also
// outputs last frame's clip position from last frame's uniform values, and with a small fragment
// shader of this module that writes the screen-space motion in pixels. The DLAA motion pass
// replays the queue into the motion-vector target with the scene's depth (vk_mvobj_execute).
//
// Everything here runs on the replay thread for the main replay state (never in pass slices);
// the queue, the caches and the counters are plain unlocked module data.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_draw_int.h"

// One queued motion draw.
struct MoDraw {
    VkPipeline pipe;
    const VkPipeInfo* info;
    uint32_t st;    // its pipeline state in MQ.st
    uint32_t desc;  // its first descriptor in MQ.desc (binding by binding, each its count, at least 1)
    uint32_t vb;    // its vertex buffers in MQ.vb
    VkDescriptorSet set[2];  // null where the set is pushed
    VkViewport v;
    VkRect2D sc;
    float bias[3];  // constant factor, clamp, slope factor
    VkBuffer ib;
    VkDeviceSize ib_off;
    VkIndexType it;
    uint32_t count, instances, base_instance;
    int32_t base_vertex;
    uint64_t cam;  // guest address of the draw's camera bank (bank 5)
};

// The vertex buffers of a queued draw: 16 streams and the zero binding 16.
struct MoVb {
    VkBuffer b[17];
    VkDeviceSize o[17], sz[17], str[17];
};

// The queue of one submission and depth format.
struct MoQueue {
    uint64_t frame;  // frame count when it started; 0: no queue
    uint64_t fence;
    VkFormat depth_fmt;
    MoDraw* d;
    int n, cap;
    VkPipeState* st;
    int nst, cst;
    VkDescSlot* desc;
    uint32_t ndesc, cdesc;
    MoVb* vb;
    int nvb, cvb;
    NVNbufferRange vin[17];
    uint64_t vgen;
    float sup_in[3];
    VkDescriptorBufferInfo sup;
    float par_in[4];
    VkDescriptorBufferInfo par;
    VkDescriptorSetLayout aset_layout[2];
    VkDescriptorSet aset[2];
    uint32_t aset_n[2];
    VkDescSlot aset_d[2][1024];
};
extern MoQueue MQ;

// Statistics of the feature, for the perf trace and tests.
struct MoStats {
    int failed;  // the feature is off for the run
    uint64_t cand, still, draws, nodata, building, ran, dropped, misses, no_out, storage, no_fs, other_cam;
    uint64_t why[5];
    uint64_t ns_check, ns_still, ns_rec, n_rec, ns_emit;
    uint64_t ns_part[3], n_part[3];
    uint64_t cyc[3], ncyc, big;
    uint64_t lk[14][5];
    uint64_t e_draws, e_pipe, e_dyn, e_push, e_pushw, e_sets, e_vb, e_setw, e_setreuse;
    uint64_t frames;
};
extern MoStats MO;

// Uniform overrides of the draw path's ubo_info while a motion draw gathers its descriptors: per
// stage (0 vertex, 1 fragment) and constant-buffer slot, an entry with a buffer wins.
extern VkDescriptorBufferInfo mo_ovr[2][44];
extern int mo_ovr_on;

// After the draw path recorded an indexed draw with 16- or 32-bit indices in the main replay;
// ib and ib_off are the index buffer it bound.
void mvobj_draw(VkExec* ex, const p_draw_idx* d, VkBuffer ib, VkDeviceSize ib_off);

// Records the queued draws of camera cam into mv (colour) and depth (scene depth of depth_fmt),
// render area w x h, on ex->cb; empties the queue. 1 when it drew, else 0. KEZ_MVOBJ_EXEC=0
// turns the drawing off (the queue is still dropped).
int vk_mvobj_execute(VkExec* ex, uint64_t cam, VkImageView mv, VkImageView depth, VkFormat depth_fmt, uint32_t w,
                     uint32_t h);

// ---- pieces, for tests and the bench ----

// 1 when the pass and the draw context's state s make the draw a candidate.
int mo_candidate(const VkExec* ex, const VkPipeState* s);
// The pipeline state of the motion draw of a draw of state s: vs and fs as its shaders, one RG16F
// target written in red and green, no blending, depth tested without writes; padding zero.
VkPipeState mo_motion_state(const VkPipeState* s, const GfxShader* vs, const GfxShader* fs);
// Starts a new queue for frame (a queue still holding draws counts as dropped).
void mo_begin(VkExec* ex, uint64_t frame);
// Last frame's copy of object bank k + 3 bound as u: 1 with *out (and *changed when its float
// words moved within tolerance), 0 when there is no usable copy. Cached per queue.
int mo_prev_cached(int k, const p_bind_buf* u, VkDescriptorBufferInfo* out, int* changed);
// Compares n bytes of the current and last frame's copy of a bank: 1 equal, 2 moved within
// tolerance, 0 another object's data.
int mo_prev_compare(const uint8_t* cur, const uint8_t* old, uint64_t n);
// The motion fragment shader reading its previous clip position at input location loc, or null
// (loc above 15, or the shader could not be made: the feature then stays off).
const GfxShader* mo_fs(int loc);
// 1 when a variant's motion banks pass the knobs and the KEZ_MVOBJ_ONLY / KEZ_MVOBJ_EXACT
// settings; *counted says whether a refusal counts under no_out.
int mo_banks_admit(uint32_t banks, int* counted);
// The copies of the fragment shader's SPIR-V and the index of its input Location literal.
const uint32_t* mo_fs_spirv(uint64_t* words, int* loc_word);
// Forgets the settings read once, the caches and the counters (tests).
void mo_reset_for_tests();
