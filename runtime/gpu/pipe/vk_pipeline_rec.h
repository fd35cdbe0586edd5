// The pipeline module's own records and helpers, shared by its source files and its tests: the
// module record, the pipeline key and table, the vertex-input description and the pipeline-keys
// file. Other modules use vk_pipeline.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "gpu/pipe/vk_pipeline.h"

// ---- the module record ----

struct VkPipeModule {
    PlatMutex lock;     // the module lock, exclusive except for statistics reads
    volatile int ready; // start-up completed; set last, read without the lock
    VkDevice device;
    VkPipelineCache cache;  // null when disabled
    PlatMutex cache_lock;   // shared around creations with cache, exclusive around its read for saving
    PlatMutex save_lock;    // around cache file writes, before cache_lock
    uint32_t max_push;
    int indep, gpl;   // graphics pipeline libraries: stage-independent layouts, fast links
    int push_stage;   // GFX_STAGE_VS or GFX_STAGE_FS: the pushed set of a two-set layout
    int vs_outs_all;  // KEZ_VS_OUTS is "all"
    // Dynamic states in use.
    int dyn_vi, dyn_clamp, dyn_poly, dyn_blend_en, dyn_blend_eq, dyn_wmask, dyn_a2c;
    // Device features.
    int f_logic_op, f_depth_clamp, f_fill_non_solid, f_dual_src, pv_last;
    VkShaderStageFlags sg32_stages;
    VkDynamicState dyn[32];  // the list every graphics pipeline and library declares
    uint32_t n_dyn;
    // Device functions.
    PFN_vkCmdPushDescriptorSetKHR push;
    int tpl;  // descriptor update templates are used
    PFN_vkCreateDescriptorUpdateTemplate tpl_create;
    PFN_vkDestroyDescriptorUpdateTemplate tpl_destroy;
    PFN_vkUpdateDescriptorSetWithTemplate tpl_update;
    PFN_vkCmdPushDescriptorSetWithTemplateKHR tpl_push;
    PFN_vkCmdSetVertexInputEXT set_vi;
    PFN_vkCmdSetDepthClampEnableEXT set_clamp;
    PFN_vkCmdSetPolygonModeEXT set_poly;
    PFN_vkCmdSetColorBlendEnableEXT set_blend_en;
    PFN_vkCmdSetColorBlendEquationEXT set_blend_eq;
    PFN_vkCmdSetColorWriteMaskEXT set_wmask;
    PFN_vkCmdSetAlphaToCoverageEnableEXT set_a2c;
    char cache_path[2048];  // empty: the cache lives in memory only
    int read_only;          // another instance writes the pipeline files of this folder
    VkPipeStats stats;
    uint64_t hits_free;    // atomic: hits found final without the lock (added to stats.hits when read)
    uint64_t saved_built;  // graphics + compute at the last cache save
    int saved_any;         // the cache was saved once: saved_built holds
};
extern VkPipeModule P;

// 1 when the module is up (starting it on the first call), 0 when the Vulkan device is not
// available (a later call tries again). Every entry point of the module calls it first.
int ensure_init();

// ---- the pipeline key and table ----

// Compared and hashed as raw bytes: every byte no rule sets is zero.
struct GKey {
    const GfxShader *vs, *fs, *gs, *tcs, *tes;
    VkFormat color[8];  // 0 past n_color or without a format
    VkFormat depth, stencil;
    uint8_t n_color, samples, topo_class, minus_w, clamp, poly_mode, a2c, logic_op, blend_en, dsb, fbl, patch;
    uint32_t wmask;       // 4 bits per target
    uint8_t blend[8][6];  // src colour, dst colour, colour op, src alpha, dst alpha, alpha op
    uint32_t attr_fmt[32], attr_off[32];
    uint8_t attr_bind[32];
    uint8_t rate[17];  // per binding: 0 not used, 1 per vertex, 2 per instance
    uint8_t indep;
    uint8_t pad2[2];
    uint32_t attr_type;  // 2 bits per location: the attribute's type + 1 where it differs
};
static_assert(sizeof(GKey) == 456 && offsetof(GKey, wmask) == 92 && offsetof(GKey, attr_type) == 452,
              "GKey has no padding bytes");

struct Job;
struct Layout;

// One entry of the pipeline table, its key bytes following it.
struct Pipe {
    Pipe* next;
    uint64_t hash;
    VkPipeInfo info;
    VkPipeBinding* bindings;  // owned copy
    int building;             // a background build is pending
    Job* job;
    Layout* lay;
    VkPipeline fast;  // a fast-linked pipeline
    uint8_t fast_tried;
    uint8_t linking;  // a worker or a draw is linking it: no other links it, a draw waits
    uint8_t done;     // atomic: info is final (no build pending); set under P.lock, read without it
    uint32_t key_size;
    alignas(8) uint8_t key[];
};
inline constexpr uint32_t PIPE_CHAINS = 4096;
// Chain heads by the low 12 bits of the hash. Entries are linked under P.lock and never unlinked;
// a head is stored with release after its entry's key, hash and next are set, so chains can also
// be walked without the lock.
extern Pipe* pipes[PIPE_CHAINS];

// Fills k (zeroed first) from a state and returns its hash, key_hash(k, sizeof *k); no lock.
uint64_t gkey_fill(const VkPipeState* s, GKey* k);
uint64_t key_hash(const void* key, uint32_t size);
// The entry of that key, or null; with or without P.lock (only an entry's key fields are read).
Pipe* pipe_find(const void* key, uint32_t size, uint64_t hash);
// The entry of that key once it is final (done), found without P.lock, or null: its info may then
// be read without the lock.
Pipe* vk_pipeline_find_done(const void* key, uint32_t size, uint64_t hash);
// Marks an entry final; the caller holds P.lock and saw p->building 0.
void vk_pipeline_mark_done(Pipe* p);
// Puts an entry at the head of its chain; the caller holds P.lock.
void vk_pipeline_link(Pipe* p);
// Orders two 32-byte shader input ids.
int id_cmp(const void* a, const void* b);

// The vertex-input description of a state, as the dynamic vertex-input command takes it.
struct VtxInput {
    uint32_t n_attr, n_bind;
    VkVertexInputAttributeDescription2EXT a[32];
    VkVertexInputBindingDescription2EXT b[17];
};
void vertex_input(const VkPipeState* s, VtxInput* v);

// ---- mapping helpers ----

int target_count(const VkPipeState* s);
VkFormat target_format(const VkPipeState* s, int i);
int blendable(VkFormat f);
VkBlendFactor blend_factor(uint32_t nvn);
VkBlendOp blend_op(uint32_t eq);
VkPolygonMode polygon_mode(uint32_t nvn_mode);
uint32_t target_wmask(const VkPipeState* s, int i);
int uses_src1(const VkPipeState* s);
// The buffer (optimal 0) or optimal-tiling (1) features of a format, cached per format below 256.
VkFormatFeatureFlags vk_pipeline_format_features(VkFormat f, int optimal);

// ---- the pipeline-keys file ----

struct KeysHeader {
    char magic[8];  // "KEZPKEYS"
    uint32_t version;
    uint32_t rec_size;
};
static_assert(sizeof(KeysHeader) == 16);
inline constexpr uint32_t KEYS_VERSION = 4;

struct KeyRec {
    uint8_t vs[32];  // input id of the vertex shader
    uint8_t fs[32];  // of the fragment shader, zero without
    uint32_t has_fs;
    uint32_t pad;
    VkPipeState s;  // shader pointers and prim_restart zero
};
static_assert(sizeof(KeyRec) == 448 && offsetof(KeyRec, has_fs) == 64 && offsetof(KeyRec, s) == 72);
static_assert(offsetof(KeyRec, s) + offsetof(VkPipeState, patch_size) == 112 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, color_fmt) == 116 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, depth_fmt) == 148 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, samples) == 152 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, feedback) == 159 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, blend) == 160 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, color) == 224 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, chmask) == 228 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, ms) == 232 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, poly) == 244 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, ds) == 248 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, vattr) == 256 &&
              offsetof(KeyRec, s) + offsetof(VkPipeState, vstream) == 320);

struct VkPipeKeys {
    char path[2048];  // empty: no keys file
    int header_ok;    // the file has a valid header and whole records: new ones are appended
    uint64_t* seen;   // record hashes, 0 free
    size_t seen_cap, seen_n;
    KeyRec* pend;  // not written yet
    size_t pend_n, pend_cap;
    KeyRec* file;  // read at start-up, until the prewarm takes them
    size_t file_n;
    size_t dropped;  // records refused at load
    // The records the file holds as this run read and wrote them (those this device cannot use
    // too): a rewrite writes them again, also when the file went missing during the run.
    KeyRec* disk;
    size_t disk_n, disk_cap;
    int redo;  // records were dropped from disk's: the file is rewritten at the next flush
    PlatMutex io;    // serialises file writes; before P.lock
    int failing;     // the last write failed (under io)
    uint64_t last_flush_ms;
    // The prewarm's fields.
    int loading, warm;
    uint32_t left, built, failed, promoted;
    uint64_t t0;
    int64_t deadline_ms;
};
extern VkPipeKeys K;

// Records a newly built state for the keys file; the caller holds P.lock.
void keys_note(const VkPipeState* s);
// Writes the pending records.
void keys_flush();
// One check of the "pipe autosave" thread (every 500 ms), at now on the platform's clock: pending
// keys flushed 2 s after the last flush; the cache saved 20 s after the thread's last save when
// the pipelines built changed since it.
void vk_pipeline_autosave_check(uint64_t now_ms);
// Records whose shaders the store no longer has, by their hashes: the next flush rewrites the file
// without them, and the seen set forgets them. The caller holds P.lock; K.file still holds what
// was read.
void vk_pipeline_keys_drop(const uint64_t* gone, size_t n);
// 1 when the hash is new (also when the set could not grow); the caller holds P.lock.
int seen_add(uint64_t hash);
// FNV-1a 64 over the record, 0 read as 1.
uint64_t vk_pipeline_key_rec_hash(const KeyRec* r);

// ---- asynchronous builds ----

// One background build of a graphics pipeline; under P.lock.
struct Job {
    Job *next, *prev;
    Pipe* p;
    Layout* l;  // chosen at the miss
    uint32_t fs_off;
    int low;        // in (or taken from) the low queue
    int prebuild;   // made by the boot prewarm
    int demanded;   // a draw asked for it while it was low
    int worker;     // the worker running it, -1 while queued
    VkPipeState s;  // copies, so that the caller's records may change
    GKey k;
};

inline constexpr int PIPE_WORKERS_MAX = 8;

// The build mode and the build queues; under P.lock except `on`.
struct VkPipeAsync {
    std::atomic<int> on;  // 1: asynchronous builds (may go from on to off once, at start-up)
    int lib_jobs;         // waiting draws' libraries are built by the workers
    int threads;          // workers started
    PlatThread* thread[PIPE_WORKERS_MAX];
    uint8_t prio_low[PIPE_WORKERS_MAX];  // 1 while that worker runs below normal priority
    Job *head, *tail;                    // the demand queue: draws wait for these
    Job *low, *low_tail;                 // the low queue: prebuilds, and jobs whose draws have a pipeline
    uint32_t inflight;                   // jobs queued or running
    uint32_t low_running;                // workers busy with low jobs
    uint32_t idle;                       // workers waiting for work
    PlatCond work_cv;                    // wakes workers
    PlatCond done_cv;                    // broadcast whenever a build ends or a pipeline is published
};
extern VkPipeAsync A;

// 1 when the vertex shader stores a point size. Points of a vertex shader that does not are no
// pipeline a device must build (the size is undefined, and some drivers crash on it).
int vk_pipeline_vs_sizes_points(const GfxShader* vs);
// 1 for a point-list state without geometry or tessellation stages whose vertex shader sizes no
// point: refused at the table miss and by the prewarm alike.
int vk_pipeline_points_unsized(const VkPipeState* s);
// The table miss of a graphics state, under P.lock; mode 0 builds on this thread, 1 queues a job
// for the workers, 2 queues a prebuild (low) job. *queued (may be null) is set when a job was
// queued. Null when memory ran out.
Pipe* pipe_miss(const VkPipeState* s, const GKey* k, uint64_t h, int mode, int* queued);
// The Vulkan pipeline of a state with its layout; null on failure. Without P.lock on workers and
// prewarm threads, with it at a synchronous miss.
VkPipeline create_graphics(const VkPipeState* s, const GKey* k, Layout* l, uint32_t fs_off);
// create_graphics, or a test's builder in its place.
VkPipeline vk_pipeline_build_graphics(const VkPipeState* s, const GKey* k, Layout* l, uint32_t fs_off);
// A job for the workers (started on the first call), or null without workers or memory; mode
// 1 or 2 as for pipe_miss. The caller holds P.lock.
Job* vk_pipeline_job_new(const VkPipeState* s, const GKey* k, Layout* l, uint32_t fs_off, int mode);
// Links a job from vk_pipeline_job_new with its new building entry and queues it; the caller holds
// P.lock.
void vk_pipeline_job_queue(Job* j, Pipe* p);
// A queued demand job goes to the front of the low queue (its draw has a usable pipeline).
void job_lower(Job* j);
// A prebuild miss for the boot prewarm: 1 when a job was queued for the state.
int vk_pipeline_prebuild(const VkPipeState* s);
// The device the build-mode rules look at: a test builder's, else the context's (zero without one).
VkPipeDevice vk_pipeline_build_device();
// Builds low jobs, published as a worker does, until the low queue is empty or K.deadline_ms
// (0: none) has passed; the "pipe prewarm" threads, or the prewarm itself. Without P.lock.
void warm_builder();
// The start-up's build-mode rule for that device (asynchronous builds may turn off); the
// caller holds P.lock.
void vk_pipeline_build_mode_recheck(const VkPipeDevice* dev);

// ---- graphics pipeline libraries ----

enum { LIB_VI = 0, LIB_PR = 1, LIB_FS = 2, LIB_FO = 3 };

// Library keys: compared and hashed as raw bytes, every byte no rule sets zero.
struct ViKey {
    uint8_t kind, topo_class, pad0[2];
    uint32_t attr_fmt[32], attr_off[32];
    uint8_t attr_bind[32];
    uint8_t rate[17];
    uint8_t pad[3];
};
static_assert(sizeof(ViKey) == 312);
struct PrKey {
    uint8_t kind, pad1[3];
    uint32_t missing;  // vertex outputs to add
    uint32_t attr_type;
    uint32_t pad0;
    const GfxShader* vs;
    uint8_t clamp, poly_mode, minus_w, pad;
    GfxShaderIo fin[32];  // set only at the missing locations
    uint8_t pad2[4];
};
static_assert(sizeof(PrKey) == 128 && offsetof(PrKey, fin) == 28);
struct FsKey {
    uint8_t kind, dsb, samples, a2c, pad[4];
    const GfxShader* fs;
};
static_assert(sizeof(FsKey) == 16);
struct FoKey {
    uint8_t kind, n_color, samples, a2c, logic_op, blend_en, pad[2];
    VkFormat color[8];
    VkFormat depth, stencil;
    uint32_t wmask;
    uint8_t blend[8][6];
};
static_assert(sizeof(FoKey) == 100);

// The library statistics; under P.lock.
struct GplStats {
    uint64_t links, wlinks, dlinks, requeued, link_fail, defer, lib_n[4], lib_fail, swaps, slow;
    double link_ms, link_max, lib_ms[4], lib_max[4], dlink_ms, dlink_max;
    // The library-job queue's counters.
    uint64_t waits, queued, by_worker, stolen, timeouts;
};
extern GplStats vk_pipeline_gpl_stats;

struct LibJob;
// The next queued library job, or null; the caller holds P.lock.
LibJob* vk_pipeline_lib_job_take();
// Builds a taken library job and frees it; the caller holds P.lock (released while building).
void vk_pipeline_lib_job_run(LibJob* j);
// A fast-linked pipeline for the state with the entry's layout, or null; build allows building
// missing shader libraries on this thread. *final is 0 when the attempt was given up only because
// a shader library is not ready yet. The caller holds P.lock, released around builds (and around
// the link itself when build is set).
VkPipeline gpl_link(const VkPipeState* s, const GKey* k, Layout* lc, int build, int* final);
// Queues a waiting draw's shader libraries for the workers and waits for them until end_ns on the
// module's clock, building one itself when no worker takes it in time; the caller holds P.lock.
void lib_wait(const VkPipeState* s, const GKey* k, Layout* l, uint64_t end_ns);
// Logs the library statistics (at each save).
void vk_pipeline_gpl_log_stats();
// The module's wait clock (a test's in place of the platform's).
uint64_t vk_pipeline_now_ns();

// Layout helpers for libraries (vk_pipeline_build.cpp); the caller holds P.lock.
int vk_pipeline_layout_two_sets(const Layout* l);
// The set-0 (half 0) or set-1 (half 1) part of a two-set layout, made on first use; null on failure.
VkPipelineLayout vk_pipeline_layout_half(Layout* l, int half);
// The Vulkan library of a kind from its key, null on failure; without P.lock.
VkPipeline lib_create(int kind, const VkPipeState* s, const GKey* k, VkPipelineLayout lay, const void* key);
// Links four libraries into a pipeline with the layout (no cache, no link-time optimisation).
VkPipeline vk_pipeline_lib_link(const VkPipeline libs[4], Layout* l);
// The missing vertex outputs of the state's vertex shader under the union, their types in fin.
uint32_t vs_union_missing(const VkPipeState* s, GfxShaderIo fin[32]);

// Adds a recorded pair to its vertex shader's output union, so that libraries built later cover
// it; returns the number of fragment inputs the pair reads.
uint32_t vk_pipeline_vs_outs_note(const GfxShader* vs, const GfxShader* fs);
// The vertex shaders in the union table; *avg gets their average number of union locations.
uint32_t vk_pipeline_vs_outs_census(double* avg);

// ---- test seams of the asynchronous builds ----

struct VkPipeSeam {
    // Non-null: builds in place of Vulkan. The module then counts as started without a device
    // and makes no layouts; every graphics build calls this (null meaning failed), on a worker
    // without P.lock or at a synchronous miss under it.
    VkPipeline (*build)(const VkPipeState* s);
    VkPipeDevice device;     // with build: the device the start-up's build-mode rule sees
    uint64_t (*now_ns)();    // the monotonic clock of the waits; null: the platform's
    uint32_t cpus;           // usable processors; 0: the platform's
    int (*may_start)(int i); // 0 refuses to start worker i; null: every one may start
    void (*waiting)();       // called under P.lock before each wait of a draw
    // Without build: called on a worker, without P.lock, before each optimised build on the
    // device (a test holds them there).
    void (*hold)(const VkPipeState* s);
    // Called on a worker, without P.lock, before its fast link of a building pipeline.
    void (*link_hold)(const VkPipeState* s);
    // With build: links a building pipeline in place of its libraries (null meaning none), on a
    // worker or for a waiting draw, without P.lock.
    VkPipeline (*link)(const VkPipeState* s);
};
// Once, before any other entry point of the module.
void vk_pipeline_seam(const VkPipeSeam* seam);
// Wakes the waiting draws so that they read the clock again.
void vk_pipeline_wake_waiters();
// The library entries of a kind; for pre-rasterisation ones their missing outputs (at most max).
uint32_t vk_pipeline_gpl_libs_view(int kind, uint32_t* missing, uint32_t max);
// Waits until no job is queued or running.
void vk_pipeline_wait_idle();
// What the queues hold now.
struct VkPipeQueueView {
    int threads;
    uint32_t idle, inflight, low_running, demand_n, low_n;
    uint8_t prio_low[PIPE_WORKERS_MAX];
};
void vk_pipeline_queue_view(VkPipeQueueView* v);
