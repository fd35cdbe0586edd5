// Parallel pass slices of the replay. A pass whose targets were drawn with many draws before is
// collected instead of recorded: the replay thread keeps walking its records, applies the state
// and bind ops to the replay state and keeps every taken record in a list cut into slices of
// consecutive draws, each with a copy of the replay state at its start. "replay slices" worker
// threads (and at the end the replay thread) record the slices into secondary command buffers,
// each with a draw context of its own; the replay thread executes them in order inside the pass,
// which it opened for secondary command buffers. A slice that needed a barrier or a pass change
// counts toward banning its targets from slicing.
//
// The walk's hooks (par_take, par_flush, par_draw) are declared in vk_exec.h.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "platform/platform.h"
#include "gpu/replay/vk_exec.h"

struct DrawCtx;

inline constexpr int PAR_HIST_N = 256;
inline constexpr int PAR_MIN_DRAWS = 256;       // passes of fewer draws are never sliced
inline constexpr int PAR_MAX_SLICE = 1024;      // draws per slice, at most
inline constexpr int PAR_MIN_SLICE = 48;        // draws per slice, at least (with 2 threads or more)
inline constexpr int PAR_MAX_SLICES = 1024;     // slices of one pass
inline constexpr int PAR_MAX_OPS = 1048576;     // collected records of one pass
inline constexpr int PAR_MAX_WORKERS = 15;
inline constexpr int PAR_BAN = 8;               // sliced passes with hazards before the ban

// History of one pass signature.
struct ParHist {
    uint64_t sig;    // 0: free
    uint32_t draws;  // the most draws seen in one pass (only passes of PAR_MIN_DRAWS or more)
    uint8_t banned;  // sliced passes of this signature that met a hazard (saturates at 255)
};

// A thread's recycled secondary command buffers and their pool. A buffer comes back (free, under
// lock) when its submission completed, still holding its commands; the owning thread resets it
// when it has nothing to record (clean, the owner's alone), so that freeing the old commands is
// not paid for while a pass waits on the slice.
struct ParPool {
    VkCommandPool pool;  // made on first use
    PlatMutex lock;
    VkCommandBuffer* free;
    int nfree, cfree;
    VkCommandBuffer* clean;
    int nclean, cclean;
};
struct ParCb {
    ParPool* pp;
    VkCommandBuffer cb;
};

// The results of one slice.
struct ParOut {
    ParCb cb;
    uint32_t fb_dirty;
    int recorded;
    int hazard;
    ViewEnt* views;
    int nviews;
    int stop;          // the record the slice met its hazard at (left unrecorded); -1 none
    VkExecFrame frame;  // what the slice added to its context's frame counters
};

// What one worker recorded, written by it alone (relaxed atomics: the perf line reads them).
struct ParWorkerStat {
    uint64_t slices, draws;
    uint64_t t_rec, cpu_rec;  // wall and processor ns recording slices
};

struct ParWorker {
    PlatThread* t;
    int k;  // slice context index, 1 to 15
    ParPool pp;
    VkExec w;
    ParWorkerStat st;
};

// The counters of the perf line (trace "perf"), since the process began; times in nanoseconds.
struct ParPerf {
    uint64_t passes;        // passes sliced
    uint64_t restarts;      // open passes ended to be opened again for slices
    uint64_t slices;        // slices recorded
    uint64_t sliced_draws;  // draws collected into slices
    uint64_t skipped_oq;    // passes not sliced because of occlusion queries
    uint64_t executed;      // secondary command buffers executed
    uint64_t hazards;       // sliced passes whose slices met a hazard
    uint64_t unsliced_draws;  // their draws from the hazard on, replayed unsliced
    uint64_t t_collect, t_own, t_wait, wait_max, wait_long, t_exec;
    uint64_t wakes;  // wake-ups of sleeping workers by the replay thread
    // Who recorded the slices: the replay thread (its processor ns too) and the workers (summed).
    uint64_t own_slices, own_draws, cpu_own;
    uint64_t w_slices, w_draws, w_t_rec, w_cpu_rec;
};
void par_perf_read(ParPerf* out);

// The thread count in use: -1 until the walk met its first draw, 0 when slicing is off.
int par_threads();
// Worker threads running, and those of them asleep waiting for slices.
int par_workers_running();
int par_workers_asleep();
// Slices of the pass collected now or last (the collection's count) and those published so far.
int par_nslices();
int par_published();
// The slice the calling thread is recording, -1 when none.
int par_current_slice();
// The draws of slice i of the current or last collection (its size as cut).
int par_slice_draws(int i);

// Signature of the targets of the main state's pass (never 0).
uint64_t par_sig();
// History lookup; with add a missing signature claims an entry (evicting the least drawn of its
// four slots). Null when absent and not added.
ParHist* par_find(uint64_t sig, int add);
// Key of the signature's current occurrence (next: advance the occurrence counter).
uint64_t par_piece_key(uint64_t sig, int next);
// Pass end: the history of the signature of the pass that ends with draws draws (the pass code
// calls it unless the pass is ended to be reopened for slices).
void par_pass_ended(VkExec* ex, uint32_t draws);

// Publishes the slices collected so far (every one before the current one).
void par_publish();
// Workers: started on the first sliced pass (min(threads - 1, 15)); woken by its first slice.
void par_start_workers();
void par_worker(void* arg);
// Records slice i with pool pp, state copy w and draw context dc; returns its hazard flag.
int par_record(int i, ParPool* pp, VkExec* w, DrawCtx* dc);
// Completion of a sliced pass's submission: its command buffers back to their pools.
void par_done(void* arg);
// The owner of pool pp resets one of its returned buffers ahead of use; 0 when none was left.
int par_pool_tidy(ParPool* pp);

// Walk state shared with the pass code: the open pass was already considered; draws walked in
// the open pass; the pass being opened is for secondary command buffers; a pass being ended only
// to be reopened for slices; the calling thread is recording a slice and met a hazard there.
extern int par_pass_tried;
extern uint32_t par_pass_draws;
extern int par_pass_secondary;
extern int par_restart;
// The calling thread records a slice: barriers, pass ends and pass begins without an open pass
// record nothing and mark a hazard (par_hazard_hit).
int par_in_slice();
void par_hazard_hit();
// The calling thread records a slice that met a hazard: its draw leaves the rest of the pass to
// the replay thread, which replays it unsliced.
int par_hazard_met();
// The timeline value of the slice the calling thread records, else 0.
uint64_t par_slice_fence();
// The perf line of the slices since the last one (trace "perf", while slicing is on).
void par_perf_log();

// Test seams. Fake Vulkan: the command pool and buffer calls (null: the device's), the completion
// of a sliced pass (null: vk_completion_add), opening the pass for slices (returns 1 when open;
// null: the pass code) and ending it (null: the pass code), and the replay of one collected record
// into a slice's state copy (null: state ops through state_op, others through vk_exec_op_draw).
// The begin, end and execute commands go through rec_vk(), which tests replace with rec_vk_use.
struct ParSeams {
    PFN_vkCreateCommandPool create_pool;
    PFN_vkAllocateCommandBuffers alloc;
    PFN_vkResetCommandBuffer reset;
    void (*completion)(uint64_t fence, void (*fn)(void*), void* arg);
    int (*pass_begin)(VkExec* ex);
    void (*pass_end)(VkExec* ex);
    void (*replay)(VkExec* w, uint32_t op, const void* payload);
    int (*thread_start)(int k);  // 0: the worker k may not start (a failed start)
    int cpus;                    // the usable processors the default counts (0: the system's)
    int min_draws;               // passes of fewer draws are not sliced (0: PAR_MIN_DRAWS; the bench's)
};
void par_seams(const ParSeams* s);
// The thread count is read again at the next draw (workers already started stay).
void par_settings_again();
// Starts a collection on the main state ex as the slicing decision does once it said yes (the
// pass already open for slices), expecting expect draws; tests then offer records with par_take
// and end with par_flush.
void par_collect_begin(VkExec* ex, uint64_t sig, int expect);

// ---- the draw code's slice contexts (vk_exec_draw) ----
// Makes sure the main context and slice contexts 0 .. min(threads, 16) - 1 exist; snap >= 0
// copies the main context's uniform-update list into update slot snap.
void vk_exec_draw_slices_begin(int threads, int snap);
// Slice context k (0: the replay thread's, 1-15 the workers'); null for k > 15.
DrawCtx* vk_exec_draw_slice_ctx(int k);
// The context reads update list snapshot snap.
void vk_exec_draw_slice_view(DrawCtx* c, int snap);
// Makes c the calling thread's draw context; returns the previous one.
DrawCtx* vk_exec_draw_slice_enter(DrawCtx* c);
// The calling thread's context forgets its bound state.
void vk_exec_draw_rebase(VkExec* ex);
// Adds each slice context's frame counters into the frame's and zeroes them.
void vk_exec_draw_slices_end(int threads);
