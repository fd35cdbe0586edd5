// Replay state and the command-record walk (the replay engine's), shared with the memory and
// texture code, the pass, draw and transfer handlers and the pass slices. vk_exec_record walks
// every handle of a submission, validates each record and hands it to its handler: state ops
// update the replay state here; targets, clears and barriers go to the pass code (vk_exec_pass),
// binds, draws, dispatches and uniform updates to the draw code (vk_exec_draw), copies, queries
// and fills to the transfer ops (vk_xfer). Long command buffers are cut into parts.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "base/log.h"
#include "nvn/nvn_ops.h"
#include "gpu/device/vk.h"

struct VkTexImage;

// Dynamic state to record again before the next draw.
enum : uint32_t {
    VK_EXEC_DIRTY_VIEWPORT = 1,
    VK_EXEC_DIRTY_SCISSOR = 2,
    VK_EXEC_DIRTY_DEPTH_BIAS = 4,
    VK_EXEC_DIRTY_BLEND_CONST = 8,
    VK_EXEC_DIRTY_STENCIL = 16,
    VK_EXEC_DIRTY_ALL = 31,
};

// Groups of state a setter changed since the last draw looked (VkExec::changed): a draw compares,
// copies and derives again only what a changed group feeds. Whoever writes a field of a group
// marks it; a copy of the state whose history is unknown marks them all.
enum : uint32_t {
    VK_EXEC_CHG_BLEND = 1,     // blend states, colour state, channel masks
    VK_EXEC_CHG_RASTER = 2,    // multisample, polygon, depth-stencil, clamp, discard, restart, patch size
    VK_EXEC_CHG_VINPUT = 4,    // vertex attributes and streams
    VK_EXEC_CHG_TARGETS = 8,   // the targets' formats and samples in the pipeline state
    VK_EXEC_CHG_PROG = 16,     // the program
    VK_EXEC_CHG_VBUF = 32,     // vertex buffer ranges
    VK_EXEC_CHG_RES = 64,      // uniform, storage, texture, sampler and image binds, pools, point size
    VK_EXEC_CHG_POLYDYN = 128, // only the polygon word's dynamic fields: cull mode, front face, offset enables
    VK_EXEC_CHG_PIPE = 159,    // the pipeline state (the key holds all but VK_EXEC_CHG_POLYDYN)
    VK_EXEC_CHG_ALL = 255,
};

// One resolved attachment slot of the pass that the targets make.
struct VkExecTarget {
    const tex_t* tex;  // kept even when the slot is not renderable
    VkImage image;     // null when the slot is empty or left out
    VkFormat format;
    VkImageViewType view_type;
    VkImageAspectFlags aspect;
    uint32_t level, base_layer, layers;
    uint8_t is3d;
    uint8_t blocks;  // rendered through an uncompressed block view: extent in blocks
    uint32_t width, height;
    uint32_t samples;
    int32_t nvn_format;
    const VkTexImage* img;
    uint8_t scale;
};

enum : uint8_t { VK_MARK_PASS = 1, VK_MARK_DISPATCH = 2 };
struct VkPassMark {
    uint32_t id;
    uint8_t kind;
    uint8_t ncolor;
    uint32_t step;
    uint32_t w, h, d;
    uint32_t draws;
    uint64_t fence;
    VkFormat color[8];
    VkFormat depth;
    const GfxShader* first[2];
    const GfxShader* last[2];
};

// An attachment view made during a submission, destroyed once it completes.
struct ViewEnt {
    VkImage image;
    VkFormat format;
    VkImageViewType type;
    VkImageAspectFlags aspect;
    uint32_t level, base, layers;
    VkImageView view;
};

// The replay state. Plain data throughout: pass slices copy it with memcpy. Targets, viewports,
// scissors, bindings and pipeline state carry over from one submission to the next.
struct VkExec {
    VkCommandBuffer cb;  // null outside vk_exec_record
    uint64_t fence;      // the timeline value of the submission
    int recorded;        // commands recorded into cb
    int in_pass;         // a dynamic-rendering pass is open
    uint32_t dirty;      // VK_EXEC_DIRTY_*
    uint32_t changed;    // VK_EXEC_CHG_*
    VkPassMark* mark;
    uint64_t mark_draws0;
    uint32_t mark_passes, mark_dispatches;
    p_set_rt rt;      // render targets as the last SET_RT set them
    int rt_resolved;  // color, depth and pass_* describe rt
    VkExecTarget color[8], depth;
    uint32_t pass_w, pass_h, pass_layers, pass_scale;
    int pass_noatt;
    VkFormat pass_color[8], pass_depth, pass_stencil;
    uint32_t pass_ncolor, pass_samples;
    float vp[16][6];
    int has_vp;
    uint32_t vp_n;  // one past the highest viewport set
    p_scissor scissor;
    int has_scissor;
    p_scissor scissor_n[16];  // scissors 1 to 15
    uint32_t scissor_mask;
    float depth_range[2];
    uint32_t st_vmask[2], st_wmask[2], st_ref[2];  // front, back
    float point_size;
    p_poly_offset poly_offset;
    p_prim_restart prim_restart;
    int32_t patch_size;
    float blend_color[4];
    int64_t copy_stride, copy_image_stride;
    const dpool_t* tex_pool;
    const dpool_t* samp_pool;
    VkPipeState pipe;
    const prog_t* prog;
    int32_t prog_stages;
    NVNbufferRange vbuf[16];
    p_bind_buf ubo[6][18], ssbo[6][16];
    uint64_t tex[6][128], samp[6][128], img[6][32];
    int render_disabled;
    p_render_cond render_cond;
    int has_render_cond;
    ViewEnt* views;
    int nviews, cap_views;
    int barrier_at;  // recorded right after the last full barrier; -1: none yet
    VkImage fbl_img[9];
    VkImageAspectFlags fbl_aspect[9];
    int nfbl;
    uint32_t fbl_mask;
    uint32_t fb_dirty;
    const void* fb_fs;
    uint32_t fb_serial, fb_pass, fb_sampled;
    uint32_t tex_serial;
    uint32_t pass_serial;
    void* draw;  // a slice copy's draw context; null in the main state
};

// The frame log's counters.
struct VkExecFrame {
    uint64_t passes, draws_seen, draws, clears, copies, dispatches, submits;
    uint64_t fb_draws, fb_barriers, fb_restarts, fb_layouts;
};
extern VkExecFrame vk_exec_frame;

// Records a submission of n command handles into cb (begun by the caller) for the timeline value
// fence. A null handle, a broken record or calls nested 8 deep stop the process. Returns the
// commands recorded since the last part began.
int vk_exec_record(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence);
// Applies a state op (viewports, scissors, depth range, stencil, bias, blend constants, pools,
// copy strides, the pipeline switches, restart and patch size) to ex; other ops are ignored.
void state_op(VkExec* ex, uint32_t op, const void* payload);
// The smallest record size op can take, payload included.
uint32_t vk_exec_min_size(uint32_t op);

// The timeline value of the submission the calling thread is recording (inside the walk or a pass
// slice), else 0. The memory and texture code tag GPU writes with it.
uint64_t vk_exec_recording_fence();
// Frame counters and log (trace bit "gfx" only): a texture written by the GPU this frame; the
// frame line for the presented texture p, which resets the counters.
void vk_exec_frame_written(const tex_t* t);
void vk_exec_frame_log(const tex_t* p, uint64_t frame);

// Logs "vk: <message> (logged once)" the first time key is used.
enum {
    W_UNRENDERABLE,
    W_LEVEL,
    W_LAYER,
    W_VIEW_FORMAT,
    W_BLOCK_VIEW,
    W_BLOCK_LAYERS,
    W_CLEAR_TARGET,
    W_CLEAR_MASK,
    W_STENCIL_MASK,
    // the draw code's
    W_PROGRAM,
    W_SHADER,
    W_PIPELINE,
    W_NO_VS,
    W_INDEX,
    W_UB,
    W_BIND,
    W_SSBO_ALIGN,
    W_SSBO_SLOT,
    W_RESTART,
    W_INDIRECT,
    W_COUNT
};
void warn_once(int key, const char* fmt, ...) RT_PRINTF(2, 3);
// The same for a flag of the caller's own kinds.
void vk_warn_once_at(int* flag, const char* fmt, va_list ap) RT_PRINTF(2, 0);

// The main replay state (read-only; for tests and diagnostics) and the number of distinct
// written targets the frame log holds (at most 64).
const VkExec* vk_exec_state();
int vk_exec_frame_targets();
// Test seam: the clock of the split decision (null: the kernel clock); the split settings are
// read again at the next check.
void vk_exec_clock_seam(uint64_t (*now)());

// ---- passes, clears and barriers (vk_exec_pass) ----
// Resolves the targets when they changed and opens a pass on them (draws and attachment clears).
void vk_exec_pass_begin(VkExec* ex);
// Ends the open pass, if any.
void vk_exec_pass_end(VkExec* ex);
// The walk's colour and depth-stencil clears.
void vk_exec_clear_color(VkExec* ex, const p_clear_color* p);
void vk_exec_clear_ds(VkExec* ex, const p_clear_ds* p);
// Ends the pass and records one global memory barrier, which also moves the images of the
// feedback-loop set back to GENERAL; nothing when nothing was recorded since the last one and no
// image moves.
void vk_exec_barrier(VkExec* ex);
// Inline uploads for the texture code: a command buffer to record copies into (*reopen tells
// inline_end what to restore), a transfer buffer of size bytes freed once those commands have run
// (null handle on failure), and the end of the inline commands.
VkCommandBuffer vk_exec_inline_begin(int* reopen);
VkBuffer vk_exec_inline_buffer(VkDeviceSize size);
void vk_exec_inline_end(int reopen);
// The texture cache is about to destroy the image: cached views of it must go.
void vk_exec_image_gone(VkImage image);
// The replay state X while the calling thread is inside vk_exec_record, else null.
VkExec* vk_exec_main();
// Resolves ex->rt into color[], depth and the pass_* fields unless rt_resolved says they hold.
void resolve_rt(VkExec* ex);
// The cached sampled or storage view that ci describes of a texture image (swz: its four NVN
// swizzle codes packed, component 0 lowest), made on a miss; null when it cannot be made. It
// shares the attachment views' cache, so vk_exec_image_gone destroys it with its image.
VkImageView vk_exec_sampled_view(const VkTexImage* img, const VkImageViewCreateInfo* ci, uint32_t swz);
// Views the cache holds.
int vk_exec_views_cached();
// Whether texture t may be rendered through view v's format (blocks: t may be block-compressed
// and drawn in blocks), and as which Vulkan format.
int view_format(const tex_t* t, const view_t* v, int blocks, VkFormat* out);
// The cached attachment view of a texture image (also the DLAA code's).
VkImageView vk_exec_target_view(const VkTexImage* img, VkFormat format, VkImageViewType type, uint32_t aspect,
                                uint32_t level, uint32_t base, uint32_t layers, int blocks);
// The aspect a texture view samples: stencil for a stencil-mode view of an image with stencil,
// else depth, stencil or colour as the image has them.
uint32_t vk_exec_view_aspect(const VkTexImage* img, const view_t* v, int hv);
// The extent a pass without attachments needs: viewport 0, else scissor 0, within 1..16384.
void vk_exec_noatt_dims(const VkExec* ex, uint32_t* w, uint32_t* h);
// Scissor 0, or scissor i, in pass pixels (scaled and cut to the pass; empty when outside).
VkRect2D vk_exec_scissor(const VkExec* ex);
VkRect2D vk_exec_scissor_at(const VkExec* ex, uint32_t i);
// Target history: whether the targets were rendered in the previous frame (any 0: all of them;
// 1: some colour target, or the depth target without a new colour target), and a description.
int vk_exec_targets_recent(VkExec* ex, int any);
void vk_exec_targets_describe(VkExec* ex, char* buf, size_t cap);
// Drops the 3D block-compressed substitutes of a texture image about to be destroyed.
void vk_exec_bc_gone(VkImage image);

// ---- pass slices (vk_exec_par) ----
// While a pass is collected for slices: 1 when the record was taken.
int par_take(VkExec* ex, const op_hdr* h);
// Ends a collection, recording what it holds.
void par_flush(VkExec* ex);
// The slicing decision for a draw: 1 when a collection took the record.
int par_draw(VkExec* ex, const op_hdr* h);
// Draws recorded in slices count toward the command-buffer split of the walk.
void vk_exec_split_add(int draws);

// ---- binds, draws, dispatches and uniform updates (vk_exec_draw) ----
void vk_exec_op_draw(VkExec* ex, uint32_t op, const void* payload);
// Says once in the log what the draw code replays (the first submission calls it).
void vk_exec_draw_note();
// A new command buffer part: bound state is forgotten.
void vk_exec_draw_new_cb();
// Perf trace: the uniform-update counters of one submission.
void vk_exec_ub_perf();

// ---- transfers and queries (vk_xfer) ----
// Buffer copies on the GPU; events, counter reports, fills and the rendering switches on the CPU.
void vk_exec_op_xfer(VkExec* ex, uint32_t op, const void* payload);
// The null back end's CPU work for a record (events, counters, uniform updates, fills) followed
// by the stamp of what it wrote; 0 for an op it does not cover.
int vk_exec_cpu_op(uint32_t op, const void* payload);

// ---- frame dumps (vk_dump) ----
void vk_dump_init();
int vk_dump_armed();
// The dump's per-present step, on the presenting thread.
void vk_dump_present(uint64_t frame);
void vk_dump_copy(VkExec* ex, uint32_t op, const void* payload);
// A draw about to be recorded with state s, pipeline p and layout info; a dispatch recorded; a
// uniform update about to be replayed.
void vk_dump_draw(VkExec* ex, const VkPipeState* s, VkPipeline p, const VkPipeInfo* info);
void vk_dump_dispatch(VkExec* ex, const GfxShader* cs, VkPipeline p, const VkPipeInfo* info, const p_dispatch* d);
void vk_dump_update_ub(VkExec* ex, const p_update_ub* u);
