// The draw code of the replay, shared by its source files: vk_exec_draw (binds, draws, dispatches,
// draw preparation, shader lookup, vertex and index buffers, crumbs), vk_exec_probe (the vertex
// probe of draw preparation), vk_exec_cb (the resources
// of one command buffer), vk_exec_desc and vk_exec_desc_tex (descriptors, buffer sources, texture
// descriptors and placeholders), vk_exec_ub (uniform updates inside passes, attachment feedback loops). Every
// recording thread has one DrawCtx: the replay thread the main one, each pass-slice worker its own.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "gpu/pipe/gfx_shader.h"
#include "nvn/nvn_ops.h"
#include "gpu/device/vk.h"
#include "gpu/replay/vk_exec.h"

// ---- per-command-buffer resources (vk_exec_cb) ----

// A piece of CPU-visible transient memory, mapped for its whole life.
struct Chunk {
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t* map;
    uint64_t size, used;
};
// A guest range the GPU writes in the submission.
struct Range {
    uint64_t addr, size;
};
// What one command buffer's draws used, released when its submission completes.
struct CbRes {
    Chunk* chunks;
    uint32_t nchunks, cchunks;
    VkDescriptorPool* pools;  // filled by the descriptor code
    uint32_t npools, cpools;
    Range* written;
    uint32_t nwritten, cwritten;
};
inline constexpr uint64_t CB_CHUNK = 4u << 20;
inline constexpr int SPARE_CHUNKS = 16;
inline constexpr int SPARE_POOLS_MAX = 64;

// ---- uniform updates inside passes (vk_exec_ub) ----

struct OvEntry {
    uint64_t lo, hi, serial;
    VkBuffer buf;
    VkDeviceSize off;
};
struct OvCopy {
    uint64_t dst;
    VkBuffer src;
    VkDeviceSize soff;
    VkMemSpan sp;
    uint64_t size;
};
struct OvState {
    int mode;  // -1 not read yet, 0 off, 1 on, 2 per call by rt_ab()
    uint64_t fence, serial;
    uint64_t lo, hi;
    uint32_t n, np, nf;
    int f_over;
    OvEntry o[2048];
    OvCopy p[2048];
    Range f[4096];  // {lo, hi}
    uint64_t c_update, c_overlaid, c_flush, c_bind, c_merged, c_mixed, c_inpass, c_outside, c_early;
};
struct UpdEntry {
    uint64_t lo, hi;
    const uint8_t* data;
};
struct UpdList {
    uint64_t fence;
    uint32_t n;  // not capped; entries form a ring
    UpdEntry u[4096];
};

// ---- descriptors (vk_exec_desc) ----

union VkDescSlot {
    VkDescriptorImageInfo image;
    VkDescriptorBufferInfo buffer;
    VkBufferView view;
    uint64_t w[3];
};
static_assert(sizeof(VkDescSlot) == 24);
inline constexpr int DESC_MAX_BINDINGS = 128;
inline constexpr int DESC_MAX = 1024;

struct DescSigs {
    uint32_t n[2], pn[2];
    uint8_t sig[2][24576], psig[2][24576];
};
struct BindStats {
    int on;
    uint64_t draws, bind[2], desc[2], push, push_skip, set_new, set_reuse, ac_miss, same_prog, same_all, bind_skip;
};

// ---- descriptor build skip ----

struct RsRange {
    uint32_t off, len;
};
struct RsCount {
    int cls, use;
    uint64_t bytes;
};
struct RsState {
    int on;
    uint32_t hn;
    uint64_t h[24];
    const VkPipeInfo* info;
    uint64_t gen;
    uint8_t body[73728];
    int rec, volatile_;
    RsCount cnt[12], pcnt[12];
    uint32_t ncnt, pncnt;
    int cnt_over;
    uint32_t cmds;
    uint32_t ckn;
    uint8_t ck[24576];
    int res_valid;   // the bound descriptors are the last build's and may be kept
    int would_skip;  // check mode: the build going on would have been skipped
    // The quick test's record of the last signature: its state and words (vk_exec_skip).
    int q_ok;
    const VkExec* q_ex;
    uint64_t q_w[6];
};

// ---- attachment feedback loops, texture descriptors ----

struct SubRange {
    VkImage image;
    uint32_t l0, l1, a0, a1;
};
struct FbMemo {
    uint64_t h, tok, gen;
    SubRange r;
};
struct TexMemo {
    uint64_t h, tok, gen, epoch, sgen;
    uint32_t type;
    uint8_t separate, valid;
    uint8_t own;  // out views the image: its layout follows the pass; a placeholder's does not
    VkImage image;
    VkDescriptorImageInfo out;
};

// ---- shader lookup (vk_exec_draw) ----

struct ShaderEnt {
    uint64_t serial;
    int32_t stage;
    int32_t used;
    GfxShaderAnswers a;
    const GfxShader* s;
};
struct StageMap {
    uint64_t serial;
    int8_t idx[6];
    uint32_t len[6];
};
struct SlotMask {
    uint64_t serial;
    int32_t st;
    uint32_t m;
};
struct AcSlot {
    uint64_t tex, img, ttok, itok, tgen, igen;
    uint8_t tt, it;
};
struct MemoKey {
    const prog_t* prog;
    uint64_t serial, gen;
    uint32_t tex_serial;
    uint64_t tex[2][32], img[2][32];
    // What the shaders' answers read of the pipeline state: the targets' and attributes' formats.
    int32_t color_fmt[8];
    va_st vattr[16];
};
enum : uint32_t { MID_GS = 1, MID_TCS = 2, MID_TES = 4 };
inline constexpr int PIPE_MEMO_N = 4;

// The bits of the polygon word that only dynamic state reads (cull mode, front face, the offset
// enables); the polygon mode and the rest reach the pipeline key.
inline constexpr uint32_t DRAW_POLY_DYN_BITS = 0x3u | 0x4u | 0xe0u;

// ---- the draw context ----

// Bound state of the command buffer being recorded; zeroed when a new one begins.
struct BoundState {
    VkPipeline pipe[2];  // graphics, compute
    VkPipeState st;
    int st_valid;
    int dyn_valid;
    uint32_t vmask;
    uint32_t vres;
    VkBuffer vb[17];
    VkDeviceSize vo[17], vsz[17], vstr[17];
    int vcls[17];
    void* vpool[17];
    NVNbufferRange vin[16];
    uint64_t vgen;
    int vb_valid;
    uint8_t support[1456];
    float sup_in[3];
    VkBuffer sup_buf;
    VkDeviceSize sup_off;
    int sup_valid;
    uint8_t c0[3][2048];
    VkBuffer c0_buf[3];
    VkDeviceSize c0_off[3];
    int c0_valid[3];
    uint8_t c0_in[3][784];
    VkPipelineLayout ds_layout;
    VkDescriptorSet ds_bound[2], ds_last[2];
    VkDescriptorSetLayout ds_last_layout[2];
    int ds_pushed[2];
    int res_valid;
    int cp_known;  // cp_fn holds the device's checkpoint call (null: none)
    PFN_vkCmdSetCheckpointNV cp_fn;
};

struct DrawCtx {
    CbRes* cur;
    uint64_t cur_fence;
    BoundState B;
    DescSigs DS;
    BindStats BS;
    struct {
        int mode;  // -1 not read yet; 0 full, 1 delta, 2 delta when rt_ab()
        uint64_t calls, cmds, empty;
    } DD;
    RsState RS;
    OvState OV;
    void* rs_lists;  // the build skip's lists by VkPipeInfo, kept by its owner
    const VkPipeInfo* rs_last;
    const void* rs_last_l;
    uint32_t c0_dim[3];
    uint32_t c0_binst;
    uint64_t bind_gen;
    ShaderEnt shader_tab[2048][4];
    StageMap stagem[512];
    AcSlot AC[6][32];
    SlotMask slotm[4096];
    UpdList UPD;
    const UpdList* updv;  // null: UPD
    FbMemo FM[8192];
    TexMemo TD[8192];
    struct {
        int on;  // -1 not read yet, 0 off, 1 on, 2 check
        int valid, has_fs;
        uint32_t mid;
        const VkExec* ex;  // the state whose last draw found the memo current
        MemoKey k;
        const GfxShader* vs;
        const GfxShader* fs;
    } SM;
    // The last pipelines' states and answers, so that draws alternating between a few states
    // (dynamic state included) look none up again.
    struct {
        int on;
        int valid;  // entries in use, from the first
        int next;   // the entry a miss replaces once all are in use
        VkPipeState s[PIPE_MEMO_N];
        const VkPipeInfo* info[PIPE_MEMO_N];
    } PM;
    // The last draw's pipeline while the state's pipeline groups have not changed since (a copy
    // of the state, a slice's, starts with every group changed), and the vertex buffers' inputs.
    struct {
        int on;  // -1 not read yet, 0 off (whole-state comparison), 1 on, 2 check
        const VkExec* ex;
        const VkPipeInfo* info;
        VkPipeline p;
        uint32_t vb_used;
        int vb_dyn;
        uint64_t dyn_serial;  // the dynamic-state memory this context's last delta left
        uint64_t clean_draws;
        // The targets the last draw may write (feedback_written) and the pass it was in.
        int fbw_ok;
        uint32_t fbw_pass, fbw_mask;
    } LD;
    // The crumbs' shader keys of the last draw's shaders (none: zeros, as for no shader).
    struct {
        const GfxShader* vs;
        const GfxShader* fs;
        uint8_t kvs[8], kfs[8];
    } CK;
    VkExecFrame* frame;
    VkExecFrame helper_frame;
    int slice;
    // A slice's shader writes into uniform-snapshot ranges, {addr, size} pairs: the snapshots are
    // the replay thread's, which drops them once every slice of the pass is recorded.
    struct {
        uint64_t* r;
        uint32_t n, cap;
    } drops;
    RsRange rs_tmp[1024];
    VkWriteDescriptorSet bind_w[DESC_MAX_BINDINGS];
    VkDescSlot bind_d[DESC_MAX];
    VkBufferView bind_bv[DESC_MAX];
    uint64_t wait_frame, wait_left_ns;
    uint64_t oneshot_frame, oneshot_left_ns;
};

// Sets a context up as a fresh one (settings caches unread, bind_gen 1, counters to frame).
void dc_init_ctx(DrawCtx* dc, VkExecFrame* frame);
// The same for a context whose memory already reads zero (calloc).
void vk_draw_dc_init_zeroed(DrawCtx* dc, VkExecFrame* frame);
// The calling thread's context: the slice worker's (set with vk_draw_dc_set_thread) or the main
// one. Read inline: a draw's pieces each ask for it.
extern constinit thread_local DrawCtx* vk_dc_tls;
extern DrawCtx* vk_dc_main;  // null until the first call makes it
DrawCtx* vk_draw_dc_main_make();
inline DrawCtx* dc_cur() {
    if (DrawCtx* d = vk_dc_tls) return d;
    if (DrawCtx* m = vk_dc_main) return m;
    return vk_draw_dc_main_make();
}
void vk_draw_dc_set_thread(DrawCtx* dc);

// ---- the draw path (vk_exec_draw) ----

// 1 when the draw may be recorded (pipeline, state, descriptors and vertex buffers bound).
int prepare_draw(VkExec* ex, int prim, int32_t count, int restart);
// The vertex probe (vk_exec_probe, KEZ_PROBE_VS): looks at a draw about to get its pipeline, and
// counts what became of a skinned one (0 drawn, 1 pending, 2 failed).
void vk_draw_probe(const VkExec* ex, const GfxShader* vs, int prim, int32_t count);
void vk_draw_probe_outcome(int outcome);
// 1 while the probe has work at a draw (its settings unread, or a probe left to take).
int vk_draw_probe_due();
void bind_pipeline(VkExec* ex, VkPipelineBindPoint bp, VkPipeline p);
void record_fixed(VkExec* ex);
VkViewport viewport_at(VkExec* ex, uint32_t i);
VkViewport draw_viewport(VkExec* ex);
uint32_t pass_viewports(const VkExec* ex);
void repeat_stats(const VkExec* ex, const VkPipeInfo* info);
// Writes the first 8 key bytes as 16 hex digits, "-" when they are all zero (out: 17 bytes).
int restart_for(const VkExec* ex, int prim, int itype);
int pipe_memo_on();
// Copies (and rebases against the bound pools) the handles of a bind into dst (cap entries);
// kind 0 texture, 1 sampler, 2 image. Out-of-range binds and rebased ids that leave the 20-bit
// id space are warned about once and left unbound.
void bind_handles(const VkExec* ex, uint64_t* dst, int cap, const p_bind_handles* b, int kind);
int find_stage(const prog_t* p, int nvn_stage, const uint8_t** ctl, const uint8_t** code, uint32_t* len);
const GfxShader* shader_for(VkExec* ex, int st, int* present, int* pending, int await);
// True for the first caller with this program serial and stage (of the first 24 pairs): the one
// that says the stage's shader failed. Any replay thread may call it.
bool vk_draw_first_shader_failure(uint64_t serial, int stage);
// While set, shader_for's vertex-stage lookups ask for the motion variant.
extern int sf_mvprev;
// The lasting copy of a pipeline's information (one per pipeline).
const VkPipeInfo* vk_draw_pipe_info_intern(const VkPipeInfo& in);
int shader_memo_on();
int vk_draw_shader_memo_read(DrawCtx* dc);
inline int shader_memo_on(DrawCtx* dc) { return dc->SM.on >= 0 ? dc->SM.on : vk_draw_shader_memo_read(dc); }
void bind_vertex_buffers(VkExec* ex);
// KEZ_DIRTY (read once a context): 0 whole-state comparison every draw, 1 only the changed groups
// (VK_EXEC_CHG_*), "check" both, stopping the process where they disagree.
int vk_draw_dirty_mode_read(DrawCtx* dc);
inline int dirty_mode(DrawCtx* dc) { return dc->LD.on >= 0 ? dc->LD.on : vk_draw_dirty_mode_read(dc); }
void bind_index(VkExec* ex, const void* data, uint64_t bytes, VkIndexType type);
int vb_used_on();
// A boolean setting read with cfg_get: def when unset or empty, else 0 only for "0".
int vk_draw_setting_bool(const char* name, int def);
// CPU conversions: byte indices widened to 16 bits (0xff to 0xffff with restart); q quads of
// indices of type itype (0 to 2) to 6q uint32 triangle-list indices.
void vk_draw_widen_bytes(const uint8_t* src, uint16_t* out, uint64_t n, int restart);
void vk_draw_expand_quads(const uint8_t* src, int itype, uint32_t q, uint32_t* out);
// dc: the calling thread's draw context (null: looked up).
void crumb_draw(const VkExec* ex, uint32_t kind, uint32_t count, uint32_t inst, uint32_t prim, DrawCtx* dc = nullptr);
// Where a c0 bank holds its stage's 16 storage-buffer records (address, size; 16 bytes each):
// vertex, fragment and compute stages only (0 for the others).
inline uint32_t vk_c0_ssbo_base(int stage) { return stage == 0 ? 272 : stage == 1 ? 1296 : stage == 5 ? 784 : 0; }
// Fills a c0 bank from a stage's 16 storage-buffer and 16 uniform-buffer bindings.
void vk_c0_fill(uint8_t* bank, int stage, const p_bind_buf* ssbo, const p_bind_buf* ubo, const uint32_t* dispatch,
                uint32_t base_instance);
// The vertex and fragment shader of the state the calling thread's context last recorded.
void vk_exec_draw_shaders(const GfxShader** vs, const GfxShader** fs);

// ---- per-command-buffer resources (vk_exec_cb) ----

CbRes* cb_res(VkExec* ex);
// size bytes (rounded up to 256) of transient memory for this command buffer: its mapping.
uint8_t* scratch(VkExec* ex, uint64_t size, VkBuffer* buf, VkDeviceSize* off);
// The mapping of a transient chunk kept for reuse (its submission completed), for tests; null
// when the chunk is not among the spares.
const uint8_t* vk_draw_cb_spare_map(VkBuffer buf);
void note_written(VkExec* ex, uint64_t addr, uint64_t size);
void cb_done(void* res);
// Raises the number of spare descriptor pools kept (pass slices use more).
void vk_exec_spare_pools(int n);
// Takes a spare descriptor pool (null when none) and gives one back (reset by the caller).
VkDescriptorPool vk_draw_spare_pool_take();
void vk_draw_spare_pool_give(VkDescriptorPool p);

// ---- the zero buffer and placeholders ----

struct DummyImg {
    VkImage image;
    VmaAllocation alloc;
    VkImageView view, sview;
};
enum : int {
    DV_1D,
    DV_1D_ARRAY,
    DV_2D,
    DV_2D_ARRAY,
    DV_3D,
    DV_CUBE,
    DV_CUBE_ARRAY,
    DV_2D_MS,
    DV_2D_MS_ARRAY,
    DV_COUNT
};
struct Placeholders {
    int ready;
    VkBuffer zbuf;
    VmaAllocation zalloc;
    VkBufferView zview;
    VkSampler samp, samp_shadow;
    DummyImg img[DV_COUNT];
};
inline constexpr uint64_t ZERO_BUFFER_SIZE = 65536;
extern Placeholders Z;
// Makes the zero buffer (and, with descriptors, the placeholders) once; after that, a load.
void vk_draw_dummies_make();
inline void dummies_init_once() {
    if (!__atomic_load_n(&Z.ready, __ATOMIC_ACQUIRE)) vk_draw_dummies_make();
}

// ---- hooks the neighbouring pieces of the draw code fill ----

// Descriptors (vk_exec_desc): binds every descriptor set of info for the next draw or dispatch.
void bind_resources(VkExec* ex, const VkPipeInfo* info);
// KEZ_TEX_MEMO (read once): 0 off, 1 on, 2 check (every memo answer compared with a lookup).
int vk_draw_tex_memo_mode();
// Feedback loops (vk_exec_ub): the attachments fs samples that are in the feedback-loop layout;
// the barrier before a draw that samples what was written; what a draw may write.
uint32_t feedback_prepare(VkExec* ex, const GfxShader* fs);
void feedback_barrier(VkExec* ex);
void feedback_written(VkExec* ex, const VkPipeState* s);
// Uniform updates (vk_exec_ub): OP_UPDATE_UB.
void vk_draw_ub_update(VkExec* ex, const p_update_ub* u);
// Occlusion queries: a draw is recorded / a draw was dropped while a query counts.
void vk_draw_oq_draw(VkExec* ex);
void vk_draw_oq_dropped(VkExec* ex);
// Per-object motion: the indexed draw of the main state just recorded.
void vk_draw_mvobj(VkExec* ex, const p_draw_idx* d, VkBuffer ib, VkDeviceSize ib_off);
