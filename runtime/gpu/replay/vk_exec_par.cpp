// Parallel pass slices of the replay. The replay thread holds the submission lock and alone
// collects, publishes, executes and keeps the history. The hand-off takes no lock on its way: a
// slice's range, snapshot and flags are written before pw_pub covers it (a release store), a
// recording thread claims a published slice by moving pw_next on with a compare-and-swap and
// marks it done in pdone, and the collected records and update-list snapshot stay unchanged until
// par_flush has seen every slice done. pw_lock serves only the sleeps: a worker with nothing to
// take counts itself in pw_sleepers and waits on pw_go for pw_gen to move, and the replay thread,
// waiting for the last slices, sets pw_main_waits and waits on pw_idle; the other side takes the
// lock to wake it only when it counted itself in. A thread about to sleep publishes its flag
// before it looks again, and the waker publishes its news before it looks at the flag (both
// sequentially consistent), so one of them always sees the other. Each recording thread has its
// own state copy, draw context and command pool.
#include "gpu/replay/vk_exec_par.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "core/kernel.h"
#include "base/log.h"
#include "base/rt.h"
#include "gpu/device/vk.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/device/vk_draw_crumbs.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/replay/vk_usnap.h"
#include "gpu/replay/vk_xfer.h"

int par_pass_tried;
uint32_t par_pass_draws;
int par_pass_secondary;
int par_restart;

namespace {

typedef unsigned long long ull;

constexpr uint64_t FNV0 = 0xcbf29ce484222325ull, FNVP = 0x100000001b3ull;
constexpr uint64_t GOLD = 0x9e3779b97f4a7c15ull;
constexpr int PIECE_N = 64, EXP_N = 1024;
constexpr uint64_t WAIT_LONG_NS = 200000;
constexpr int WORKER_SPINS = 4096;  // pauses a worker waits awake for the next slice

// Grows a list to hold need entries (64 first, doubled); failure is fatal.
template <class T> void par_grow(T** a, int* cap, int need) {
    if (need <= *cap) return;
    int c = *cap ? *cap : 64;
    while (c < need) c *= 2;
    T* n = (T*)realloc((void*)*a, sizeof(T) * (size_t)c);
    if (!n) rt_fatal("vk: out of memory");
    *a = n;
    *cap = c;
}

// What the workers read (a slice's range, snapshot and flags, written before it is published)
// lies apart from what the replay thread writes record by record (the counts, the next slice's
// draws): on one cache line with those, every record taken would take the line from every worker
// reading its next record, and back.
struct Collection {
    int on;
    uint64_t sig;
    const op_hdr** ops;
    VkExec* snap;
    int start[PAR_MAX_SLICES], end[PAR_MAX_SLICES];
    int s0, upd;
    uint8_t soq[PAR_MAX_SLICES];
    int supd[PAR_MAX_SLICES];
    VkQueryControlFlags soqf[PAR_MAX_SLICES];
    int slice_size, expect;
    int oq;
    VkQueryControlFlags oq_flags;
    uint32_t crumb0;                    // the crumb number of the pass's first draw
    uint32_t sfirst[PAR_MAX_SLICES];    // draws of the pass before slice i
    alignas(64) int nops;
    int nslices, draws, slice_draws;
    int sdraws[PAR_MAX_SLICES];
};
alignas(64) Collection PC;
uint8_t pdone[PAR_MAX_SLICES];  // atomic: slice i recorded
ParOut par_out[PAR_MAX_SLICES];
VkCommandBuffer par_bufs[PAR_MAX_SLICES];  // the executed slices' buffers, the replay thread's

ParHist par_hist[PAR_HIST_N];
struct Piece {
    uint64_t sig;
    uint64_t n;
};
Piece par_piece[PIECE_N];
int npiece;
struct Expect {
    uint64_t key;
    uint32_t draws;
};
Expect par_exp[EXP_N];

ParWorker* par_workers[PAR_MAX_WORKERS];
int par_nworkers;
ParPool par_main_pool;
VkExec par_main_w;

// The hand-off between the replay thread and the workers, which spin on pw_pub: on lines of their
// own.
alignas(64) PlatMutex pw_lock;
PlatCond pw_go, pw_idle;
alignas(64) int pw_pub;  // slices published
int pw_gen;              // moves at every publication and pass start: sleepers wake on it
alignas(64) int pw_next;  // the next slice to claim
alignas(64) int pw_active;
int pw_sleepers;    // workers waiting on pw_go
int pw_main_waits;  // the replay thread waits on pw_idle
bool pw_ready;
alignas(64) int par_mode = -1;

int par_pass_seq;
uint64_t par_usd[16];

ParPerf perf;
uint64_t par_t0;
ParPerf perf_logged;

ParSeams seams;

thread_local int par_slice = -1;
thread_local int par_hazard;
thread_local uint64_t par_fence;  // the timeline value of the slice being recorded
thread_local int par_worker_tls;   // the calling thread is a slice worker
thread_local int par_crumb_ring;   // its crumb ring (the replay thread's: 0)

constexpr int MAIN_SPINS = 4096;  // pauses the replay thread waits awake for the workers' last slices

// Takes the next published slice, -1 when none is left.
int claim() {
    int i = rt_load_acquire(&pw_next);
    while (i < rt_load_acquire(&pw_pub))
        if (__atomic_compare_exchange_n(&pw_next, &i, i + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return i;
    return -1;
}

// Moves pw_gen and wakes the sleeping workers when at least `least` of them sleep. A wake-up
// is a system call that may hand the caller's processor to the woken thread, so the replay thread
// wakes them only when none is awake (a worker awake wakes the others for what it cannot take):
// its own wake-ups would stretch its walk on a busy machine.
void wake_sleepers(int least) {
    __atomic_fetch_add(&pw_gen, 1, __ATOMIC_SEQ_CST);
    const int n = __atomic_load_n(&pw_sleepers, __ATOMIC_SEQ_CST);
    if (!n || n < least) return;
    if (!par_worker_tls) perf.wakes++;  // the replay thread's counters
    plat_mutex_lock(&pw_lock);
    plat_cond_broadcast(&pw_go);
    plat_mutex_unlock(&pw_lock);
}

// Slice i is recorded: the replay thread learns it, woken when it sleeps.
void slice_done(int i) {
    __atomic_store_n(&pdone[i], 1, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&pw_main_waits, __ATOMIC_SEQ_CST)) return;
    plat_mutex_lock(&pw_lock);
    plat_cond_broadcast(&pw_idle);
    plat_mutex_unlock(&pw_lock);
}

int is_done(int i) { return __atomic_load_n(&pdone[i], __ATOMIC_ACQUIRE); }

bool is_state_op(uint32_t op) {
    switch (op) {
    case OP_VIEWPORTS:
    case OP_SCISSOR:
    case OP_DEPTH_RANGE:
    case OP_STENCIL:
    case OP_POLY_OFFSET:
    case OP_BLEND_COLOR:
    case OP_SET_TEX_POOL:
    case OP_SET_SAMP_POOL:
    case OP_COPY_STRIDE:
    case OP_COPY_IMAGE_STRIDE:
    case OP_DEPTH_CLAMP:
    case OP_RASTER_DISCARD:
    case OP_PRIM_RESTART:
    case OP_PATCH_SIZE: return true;
    default: return false;
    }
}

bool is_bind_op(uint32_t op) { return (op >= OP_BIND_PROGRAM && op <= OP_BIND_SAMP) || op == OP_BIND_IMG; }

void ensure_sync() {
    if (pw_ready) return;
    plat_mutex_init(&pw_lock);
    plat_cond_init(&pw_go);
    plat_cond_init(&pw_idle);
    plat_mutex_init(&par_main_pool.lock);
    pw_ready = true;
}

// The thread count: the setting as given (0: off), else by GPU vendor and processors.
void read_mode() {
    // -1: unset, or refused with its line.
    const int asked = (int)cfg_num("KEZ_REPLAY_THREADS", -1, 0, 16, "the count is chosen as when unset");
    const bool set = asked >= 0;
    int n;
    if (set) {
        n = asked;
    } else {
        const VkCtx* c = vk_ctx();
        const int cpus = seams.cpus ? seams.cpus : plat_cpu_usable();
        if (vk_caps.amd || (c && c->props.vendorID == 0x10de))
            n = 0;
        else
            n = cpus >= 12 ? 6 : cpus >= 8 ? 4 : 0;
    }
    par_mode = n;
    if (n)
        rt_log("vk: passes of %d or more draws are recorded in slices of up to %d draws into secondary command buffers "
               "(KEZ_REPLAY_THREADS=%d%s: recorded by that many threads)",
               PAR_MIN_DRAWS, PAR_MAX_SLICE, n, set ? "" : ", the default");
}

uint32_t min_draws() { return (uint32_t)(seams.min_draws > 0 ? seams.min_draws : PAR_MIN_DRAWS); }

int slice_size_for(int expect) {
    if (par_mode < 2) return PAR_MAX_SLICE;
    const int q = expect / par_mode;
    return q < PAR_MIN_SLICE ? PAR_MIN_SLICE : q > PAR_MAX_SLICE ? PAR_MAX_SLICE : q;
}

uint64_t sig_of(const VkExec* ex) {
    uint64_t h = FNV0;
    for (int i = 0; i < 9; i++) {
        const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
        const bool has = i < 8 ? (uint32_t)i < ex->pass_ncolor && t->image : t->image != VK_NULL_HANDLE;
        if (has) {
            h = ((h ^ (uint64_t)(uintptr_t)t->image) * FNVP ^
                 ((uint64_t)t->level << 40 | (uint64_t)t->base_layer << 20 | t->layers)) *
                FNVP;
        } else {
            h = (h * FNVP) * FNVP;
        }
    }
    return h | 1;
}

uint64_t piece_key(uint64_t sig, int next, int add) {
    int i = 0;
    while (i < npiece && par_piece[i].sig != sig) i++;
    if (i == npiece) {
        if (npiece >= PIECE_N) return sig;
        if (!add) return (sig ^ 0 * GOLD) | 1;
        par_piece[npiece++] = {sig, 0};
    }
    const uint64_t d = par_piece[i].n;
    if (next) par_piece[i].n++;
    return (sig ^ d * GOLD) | 1;
}

Expect& exp_slot(uint64_t key) { return par_exp[(key * GOLD) >> 54]; }

uint64_t now() { return kern_now_ns(); }

// ---- command buffers ----

void par_cb_reset(VkCommandBuffer cb) {
    if (seams.reset)
        seams.reset(cb, 0);
    else
        vkResetCommandBuffer(cb, 0);
}

// The last buffer another thread returned to the pool, or null.
VkCommandBuffer cb_pop_returned(ParPool* pp) {
    VkCommandBuffer cb = VK_NULL_HANDLE;
    plat_mutex_lock(&pp->lock);
    if (pp->nfree) {
        cb = pp->free[pp->nfree - 1];
        __atomic_store_n(&pp->nfree, pp->nfree - 1, __ATOMIC_RELAXED);  // the owner peeks without the lock
    }
    plat_mutex_unlock(&pp->lock);
    return cb;
}

VkCommandBuffer cb_take(ParPool* pp) {
    if (pp->nclean) return pp->clean[--pp->nclean];
    VkCommandBuffer cb = cb_pop_returned(pp);
    if (cb) {
        par_cb_reset(cb);
        return cb;
    }
    VkCtx* c = vk_ctx();
    VkDevice dev = c ? c->device : VK_NULL_HANDLE;
    if (!pp->pool) {
        VkCommandPoolCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        ci.queueFamilyIndex = c ? c->gfx_family : 0;
        const VkResult r = seams.create_pool ? seams.create_pool(dev, &ci, nullptr, &pp->pool)
                                             : vkCreateCommandPool(dev, &ci, nullptr, &pp->pool);
        if (r != VK_SUCCESS) rt_fatal("vk: secondary command pool failed");
    }
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pp->pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    ai.commandBufferCount = 1;
    const VkResult r = seams.alloc ? seams.alloc(dev, &ai, &cb) : vkAllocateCommandBuffers(dev, &ai, &cb);
    if (r != VK_SUCCESS) rt_fatal("vk: secondary command buffer failed");
    return cb;
}

void cb_begin(VkCommandBuffer cb, int i) {
    const VkExec& s = PC.snap[i];
    VkFormat colors[8];
    for (uint32_t k = 0; k < s.pass_ncolor && k < 8; k++) colors[k] = s.color[k].image ? s.color[k].format : VK_FORMAT_UNDEFINED;
    const VkImageAspectFlags da = s.depth.image ? s.depth.aspect : 0;
    VkCommandBufferInheritanceRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO;
    ri.colorAttachmentCount = s.pass_ncolor;
    ri.pColorAttachmentFormats = s.pass_ncolor ? colors : nullptr;
    ri.depthAttachmentFormat = da & VK_IMAGE_ASPECT_DEPTH_BIT ? s.depth.format : VK_FORMAT_UNDEFINED;
    ri.stencilAttachmentFormat = da & VK_IMAGE_ASPECT_STENCIL_BIT ? s.depth.format : VK_FORMAT_UNDEFINED;
    ri.rasterizationSamples = (VkSampleCountFlagBits)(s.pass_samples > 1 ? s.pass_samples : 1);
    VkCommandBufferInheritanceInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    ii.pNext = &ri;
    ii.occlusionQueryEnable = PC.soq[i] ? VK_TRUE : VK_FALSE;
    ii.queryFlags = PC.soq[i] ? PC.soqf[i] : 0;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT | VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    bi.pInheritanceInfo = &ii;
    if (rec_vk()->vkBeginCommandBuffer(cb, &bi) != VK_SUCCESS) rt_fatal("vk: secondary command buffer begin failed");
}

// ---- slicing ----

void new_slice(const VkExec* ex) {
    const int e = PC.nslices;
    if (e > 0) par_publish();
    memcpy(&PC.snap[e], ex, sizeof *ex);
    PC.start[e] = PC.nops;
    PC.soq[e] = (uint8_t)PC.oq;
    PC.soqf[e] = PC.oq_flags;
    PC.supd[e] = PC.upd;
    PC.sdraws[e] = 0;
    PC.sfirst[e] = (uint32_t)PC.draws;
    __atomic_store_n(&pdone[e], 0, __ATOMIC_RELAXED);  // published with the slice
    PC.slice_size = slice_size_for(PC.expect - PC.draws);
    PC.slice_draws = 0;
    rt_store_release(&PC.nslices, e + 1);
}

void worker_record(ParWorker* pw, DrawCtx* dc, int i) {
    const uint32_t self = plat_thread_id();
    const uint64_t t0 = now(), c0 = plat_thread_cpu_ns(self);
    par_record(i, &pw->pp, &pw->w, dc);
    rt_add_one_writer(&pw->st.cpu_rec, plat_thread_cpu_ns(self) - c0);
    rt_add_one_writer(&pw->st.t_rec, now() - t0);
    rt_add_one_writer(&pw->st.slices, 1);
    rt_add_one_writer(&pw->st.draws, (uint64_t)PC.sdraws[i]);
    slice_done(i);
}

void worker_main(void* arg) { par_worker(arg); }

// The frame counters a - b, field by field (all of them uint64).
void frame_sub(const VkExecFrame& a, const VkExecFrame& b, VkExecFrame* out) {
    static_assert(sizeof(VkExecFrame) % sizeof(uint64_t) == 0);
    uint64_t x[sizeof a / 8], y[sizeof a / 8];
    memcpy(x, &a, sizeof a);
    memcpy(y, &b, sizeof b);
    for (size_t k = 0; k < sizeof a / 8; k++) x[k] -= y[k];
    memcpy(out, x, sizeof a);
}

// The counters of a slice recorded but not executed leave the frame's.
void frame_drop(const VkExecFrame& d) {
    VkExecFrame f;
    frame_sub(vk_exec_frame, d, &f);
    vk_exec_frame = f;
}

// The state the state and bind ops set, as it stood before record stop of slice i: the slice's
// snapshot with the slice's records before it applied again.
void state_at(VkExec* ex, int i, int stop) {
    const size_t a = offsetof(VkExec, vp), b = offsetof(VkExec, render_disabled);
    memcpy((uint8_t*)ex + a, (const uint8_t*)&PC.snap[i] + a, b - a);
    ex->tex_serial++;  // sampled-target scans made since are stale
    ex->dirty = VK_EXEC_DIRTY_ALL;
    ex->changed = VK_EXEC_CHG_ALL;
    for (int j = PC.start[i]; j < stop; j++) {
        const op_hdr* h = PC.ops[j];
        if (is_state_op(h->op))
            state_op(ex, h->op, nvn_op_payload(h));
        else if (is_bind_op(h->op))
            vk_exec_op_draw(ex, h->op, nvn_op_payload(h));
    }
}

}  // namespace

void par_perf_log() {
    if (!(rt_trace & RT_TRACE_PERF) || par_mode <= 0) return;
    const ParPerf& p = perf;
    ParPerf& l = perf_logged;
    if (p.passes == l.passes && p.skipped_oq == l.skipped_oq) return;
    const double ms = 1e-6;
    rt_log("perf: pass slices: passes %llu restarts %llu slices %llu draws %llu executed %llu skipped for queries %llu; "
           "collect %.2f ms own %.2f ms wait %.2f ms (longest %.3f ms, %llu over 200 us) execute %.2f ms; workers %d",
           (ull)(p.passes - l.passes), (ull)(p.restarts - l.restarts), (ull)(p.slices - l.slices),
           (ull)(p.sliced_draws - l.sliced_draws), (ull)(p.executed - l.executed), (ull)(p.skipped_oq - l.skipped_oq),
           (double)(p.t_collect - l.t_collect) * ms, (double)(p.t_own - l.t_own) * ms,
           (double)(p.t_wait - l.t_wait) * ms, (double)p.wait_max * ms, (ull)(p.wait_long - l.wait_long),
           (double)(p.t_exec - l.t_exec) * ms, par_nworkers);
    l = p;
}

// ---- history ----

uint64_t par_sig() {
    const VkExec* x = vk_exec_main();
    return x ? sig_of(x) : 1;
}

ParHist* par_find(uint64_t sig, int add) {
    const uint64_t home = ((sig ^ (sig >> 29)) * GOLD) >> 56;
    for (int k = 0; k < 4; k++) {
        ParHist* e = &par_hist[(home + k) & (PAR_HIST_N - 1)];
        if (e->sig == sig) return e;
    }
    if (!add) return nullptr;
    ParHist* v = &par_hist[home];
    for (int k = 1; k < 4; k++) {
        ParHist* e = &par_hist[(home + k) & (PAR_HIST_N - 1)];
        if ((!e->sig && v->sig) || (e->sig && v->sig && e->draws < v->draws)) v = e;
    }
    *v = {sig, 0, 0};
    return v;
}

uint64_t par_piece_key(uint64_t sig, int next) { return piece_key(sig, next, 0); }

void par_pass_ended(VkExec* ex, uint32_t draws) {
    if (!draws) return;
    const uint64_t sig = sig_of(ex);
    if (draws >= min_draws()) {
        ParHist* h = par_find(sig, 1);
        if (draws > h->draws) h->draws = draws;
    }
    const uint64_t key = piece_key(sig, 1, 1);
    exp_slot(key) = {key, draws};
}

// ---- the decision and the collection ----

int par_draw(VkExec* ex, const op_hdr* h) {
    if (par_mode < 0) read_mode();
    if ((ex->in_pass && par_pass_tried) || par_mode == 0) return 0;
    par_pass_tried = 1;
    if (vk_dump_armed()) return 0;
    resolve_rt(ex);
    const uint64_t sig = sig_of(ex);
    const ParHist* e = par_find(sig, 0);
    if (!e || e->draws < min_draws() || e->banned >= PAR_BAN || ex->pass_noatt) return 0;
    if (!vk_exec_oq_sliceable()) {
        perf.skipped_oq++;
        return 0;
    }
    if (ex->in_pass) {
        par_restart = 1;
        if (seams.pass_end)
            seams.pass_end(ex);
        else
            vk_exec_pass_end(ex);
        par_restart = 0;
        perf.restarts++;
    }
    VkQueryControlFlags flags = 0;
    int open = 0;
    if (vk_exec_oq_begin_outside(ex, &flags, &open) < 0) {
        perf.skipped_oq++;
        return 0;
    }
    par_pass_secondary = 1;
    int opened;
    if (seams.pass_begin) {
        opened = seams.pass_begin(ex);
    } else {
        vk_exec_pass_begin(ex);
        opened = ex->in_pass;
    }
    par_pass_secondary = 0;
    par_pass_tried = 1;
    if (!opened) {
        vk_exec_oq_pass_ended(ex);
        return 0;
    }
    PC.oq = open;
    PC.oq_flags = flags;
    const uint64_t key = par_piece_key(sig, 0);
    const Expect& x = exp_slot(key);
    par_collect_begin(ex, sig, x.key == key && x.draws ? (int)x.draws : (int)e->draws);
    return par_take(ex, h);
}

void par_collect_begin(VkExec* ex, uint64_t sig, int expect) {
    (void)ex;
    ensure_sync();
    if (par_mode < 0) read_mode();
    if (!PC.ops) {
        PC.ops = (const op_hdr**)malloc(sizeof(op_hdr*) * PAR_MAX_OPS);
        PC.snap = (VkExec*)malloc(sizeof(VkExec) * PAR_MAX_SLICES);
        if (!PC.ops || !PC.snap) rt_fatal("vk: out of memory");
    }
    if (par_mode >= 2) par_start_workers();
    // Every slice of the last pass was claimed (pw_next == pw_pub): a claim racing this sees either
    // both old values or the new pw_pub, never a slice to take.
    rt_store_release(&pw_pub, 0);
    rt_store_release(&pw_next, 0);
    PC.nops = 0;
    rt_store_release(&PC.nslices, 0);
    PC.s0 = 0;
    PC.upd = par_pass_seq % 16;
    par_pass_seq++;
    par_usd[PC.upd] = vk_usnap_drops();
    vk_exec_draw_slices_begin(par_nworkers + 1, PC.upd);
    PC.expect = expect;
    PC.on = 1;
    PC.sig = sig;
    PC.draws = 0;
    PC.crumb0 = vk_draw_crumbs_seq();
    PC.slice_size = slice_size_for(expect);
    PC.slice_draws = PC.slice_size;
    par_t0 = now();
    // The workers are woken by the first slice published, not here: woken with nothing to take,
    // they would spin beside the collecting thread and, on a busy machine, take its processor.
    if (par_nworkers) rt_store_release(&pw_active, 1);
}

int par_take(VkExec* ex, const op_hdr* h) {
    if (!PC.on) return 0;
    const uint32_t op = h->op;
    const void* p = nvn_op_payload(h);
    bool take = PC.nops < PAR_MAX_OPS && !vk_dump_armed();
    if (take) {
        if (op == OP_SET_RT) {
            if (!memcmp(p, &ex->rt, sizeof ex->rt)) return 1;
            take = false;
        } else if (is_state_op(op)) {
            state_op(ex, op, p);
        } else if (is_bind_op(op)) {
            vk_exec_op_draw(ex, op, p);
        } else if (op == OP_DRAW || op == OP_DRAW_IDX) {
            if (PC.slice_draws >= PC.slice_size && PC.nslices < PAR_MAX_SLICES) new_slice(ex);
            PC.slice_draws++;
            PC.sdraws[PC.nslices - 1]++;
            PC.draws++;
            vk_exec_frame.draws_seen++;
            if (const auto draw = vk_replay_hooks()->up_draw) draw(ex);
        } else {
            take = false;
        }
    }
    if (!take) {
        par_flush(ex);
        return 0;
    }
    PC.ops[PC.nops++] = h;
    return 1;
}

void par_publish() {
    PC.end[PC.nslices - 1] = PC.nops;
    // The published draws' crumb numbers are taken (the report sees them as they are written).
    vk_draw_crumbs_advance(PC.crumb0 + (uint32_t)PC.draws);
    rt_store_release(&pw_pub, PC.nslices);
    if (par_nworkers) wake_sleepers(__atomic_load_n(&par_nworkers, __ATOMIC_RELAXED));
}

void par_flush(VkExec* ex) {
    if (!PC.on) return;
    PC.on = 0;
    const int n = PC.nslices;
    perf.passes++;
    perf.slices += (uint64_t)n;
    perf.sliced_draws += (uint64_t)PC.draws;
    const uint64_t t1 = now();
    perf.t_collect += t1 - par_t0;

    if (n > 0) par_publish();
    // The replay thread records what no worker took, then waits for the rest.
    DrawCtx* dc0 = vk_exec_draw_slice_ctx(0);
    uint64_t own = 0;
    const uint32_t self = plat_thread_id();
    const uint64_t c0 = plat_thread_cpu_ns(self);
    for (int i; (i = claim()) >= 0;) {
        const uint64_t a = now();
        par_record(i, &par_main_pool, &par_main_w, dc0);
        own += now() - a;
        perf.own_slices++;
        perf.own_draws += (uint64_t)PC.sdraws[i];
        __atomic_store_n(&pdone[i], 1, __ATOMIC_RELAXED);
    }
    if (own) perf.cpu_own += plat_thread_cpu_ns(self) - c0;
    const uint64_t w0 = now();
    for (int i = PC.s0; i < n; i++) {
        while (!is_done(i) && par_pool_tidy(&par_main_pool)) {
        }
        for (int spins = 0; !is_done(i) && spins < MAIN_SPINS; spins++) plat_pause();
        if (is_done(i)) continue;
        plat_mutex_lock(&pw_lock);
        __atomic_store_n(&pw_main_waits, 1, __ATOMIC_SEQ_CST);
        while (!__atomic_load_n(&pdone[i], __ATOMIC_SEQ_CST)) plat_cond_wait(&pw_idle, &pw_lock);
        __atomic_store_n(&pw_main_waits, 0, __ATOMIC_RELAXED);
        plat_mutex_unlock(&pw_lock);
    }
    rt_store_release(&pw_active, 0);
    const uint64_t waited = now() - w0;
    perf.t_own += own;
    perf.t_wait += waited;
    if (waited > perf.wait_max) perf.wait_max = waited;
    if (waited > WAIT_LONG_NS) perf.wait_long++;
    vk_exec_draw_slices_end(par_nworkers + 1);

    // The results in slice order.
    const uint64_t e0 = now();
    ParCb* list = (ParCb*)malloc(sizeof(ParCb) * (size_t)(n + 1));
    VkCommandBuffer* bufs = par_bufs;
    if (!list) rt_fatal("vk: out of memory");
    list[0].pp = nullptr;
    list[0].cb = (VkCommandBuffer)(uintptr_t)n;  // the count leads the list
    // The first slice that met a hazard ends the sliced recording: it runs up to its hazard, the
    // slices after it are recorded in vain (their buffers go back to their pools all the same).
    int cut = -1;
    for (int i = 0; i < n && cut < 0; i++)
        if (par_out[i].hazard) cut = i;
    const int run = cut >= 0 ? cut + 1 : n;
    int hazard = 0;
    for (int i = 0; i < n; i++) {
        ParOut& o = par_out[i];
        list[1 + i] = o.cb;
        if (i >= run) {
            frame_drop(o.frame);
        } else {
            bufs[i] = o.cb.cb;
            ex->fb_dirty |= o.fb_dirty;
            ex->recorded += o.recorded;
        }
        if (o.nviews) {
            par_grow(&ex->views, &ex->cap_views, ex->nviews + o.nviews);
            memcpy(ex->views + ex->nviews, o.views, sizeof(ViewEnt) * (size_t)o.nviews);
            ex->nviews += o.nviews;
        }
        free(o.views);
        o.views = nullptr;
        o.nviews = 0;
        if (o.hazard > hazard) hazard = o.hazard;
    }
    if (n > 0) {
        // Through the ring: the replay thread does not wait for the recorder to catch up here.
        rc_vkCmdExecuteCommands(ex->cb, (uint32_t)run, bufs);
        ex->recorded++;
        perf.executed += (uint64_t)run;
        if (seams.completion)
            seams.completion(ex->fence, par_done, list);
        else
            vk_completion_add(ex->fence, par_done, list);
    } else {
        free(list);
    }
    perf.t_exec += now() - e0;

    vk_exec_draw_new_cb();
    ex->dirty = VK_EXEC_DIRTY_ALL;
    const int stop = cut >= 0 ? par_out[cut].stop : -1;
    int executed = PC.draws;
    if (stop >= 0) {
        executed = 0;
        for (int j = 0; j < stop; j++) executed += PC.ops[j]->op == OP_DRAW || PC.ops[j]->op == OP_DRAW_IDX;
    }
    par_pass_draws = (uint32_t)executed;
    if (seams.pass_end)
        seams.pass_end(ex);
    else
        vk_exec_pass_end(ex);
    vk_exec_split_add(PC.draws);
    if (stop >= 0) {
        // The rest of the pass as the walk records it, from the state at the hazard: its draw
        // opens the pass again, after the barrier the pass begin places.
        state_at(ex, cut, stop);
        perf.unsliced_draws += (uint64_t)(PC.draws - executed);
        for (int j = stop; j < PC.nops; j++) {
            const op_hdr* h = PC.ops[j];
            const void* p = nvn_op_payload(h);
            if (is_state_op(h->op)) {
                state_op(ex, h->op, p);
                continue;
            }
            vk_exec_op_draw(ex, h->op, p);
            if ((h->op == OP_DRAW || h->op == OP_DRAW_IDX) && ex->in_pass) par_pass_draws++;
        }
    }
    if (hazard) {
        perf.hazards++;
        ParHist* e = par_find(PC.sig, 1);
        if (e->banned < 255) e->banned++;
        if (e->banned == PAR_BAN)
            rt_log("vk: a sliced pass needed a pass or barrier change inside a slice %d times: those targets are not "
                   "sliced again",
                   PAR_BAN);
    }
}

// ---- recording ----

int par_record(int i, ParPool* pp, VkExec* w, DrawCtx* dc) {
    VkCommandBuffer cb = cb_take(pp);
    cb_begin(cb, i);
    memcpy(w, &PC.snap[i], sizeof *w);
    w->draw = dc;
    w->cb = cb;
    w->recorded = 0;
    w->dirty = VK_EXEC_DIRTY_ALL;
    w->changed = VK_EXEC_CHG_ALL;  // the copy has no history in this context
    w->fb_dirty = 0x1ff;
    w->views = nullptr;
    w->nviews = w->cap_views = 0;
    w->mark = nullptr;
    DrawCtx* prev = vk_exec_draw_slice_enter(dc);
    vk_exec_draw_rebase(w);
    vk_exec_draw_slice_view(dc, PC.supd[i]);
    vk_usnap_view(par_usd[PC.supd[i]] + 1);
    par_fence = PC.snap[i].fence;
    par_slice = i;
    par_hazard = 0;
    vk_mem_count_quiet(1);
    vk_usnap_quiet(1);
    vk_draw_crumbs_slice_begin(par_crumb_ring, PC.crumb0 + PC.sfirst[i]);
    const VkExecFrame f0 = *dc->frame;
    int stop = -1;
    // Read once: the loop's calls keep the compiler from keeping them.
    const op_hdr* const* ops = PC.ops;
    const int j0 = PC.start[i], j1 = PC.end[i];
    for (int j = j0; j < j1; j++) {
        const op_hdr* h = ops[j];
        const void* p = nvn_op_payload(h);
        if (seams.replay)
            seams.replay(w, h->op, p);
        else if (is_state_op(h->op))
            state_op(w, h->op, p);
        else
            vk_exec_op_draw(w, h->op, p);
        // The draw that met a hazard and the rest of the pass are the replay thread's.
        if (par_hazard) {
            stop = j;
            break;
        }
    }
    VkExecFrame df;
    frame_sub(*dc->frame, f0, &df);
    par_slice = -1;
    vk_draw_crumbs_slice_end();
    vk_mem_count_quiet(0);
    vk_usnap_quiet(0);
    vk_usnap_view(0);
    vk_exec_draw_slice_enter(prev);
    if (rec_vk()->vkEndCommandBuffer(cb) != VK_SUCCESS) rt_fatal("vk: secondary command buffer end failed");
    par_out[i] = ParOut{{pp, cb}, w->fb_dirty, w->recorded, par_hazard, w->views, w->nviews, stop, df};
    w->views = nullptr;
    w->nviews = w->cap_views = 0;
    return par_hazard;
}

int par_pool_tidy(ParPool* pp) {
    if (!__atomic_load_n(&pp->nfree, __ATOMIC_RELAXED)) return 0;
    VkCommandBuffer cb = cb_pop_returned(pp);
    if (!cb) return 0;
    par_cb_reset(cb);
    par_grow(&pp->clean, &pp->cclean, pp->nclean + 1);
    pp->clean[pp->nclean++] = cb;
    return 1;
}

void par_done(void* arg) {
    ParCb* list = (ParCb*)arg;
    const int n = (int)(uintptr_t)list[0].cb;
    for (int i = 1; i <= n; i++) {
        ParPool* pp = list[i].pp;
        plat_mutex_lock(&pp->lock);
        par_grow(&pp->free, &pp->cfree, pp->nfree + 1);
        pp->free[pp->nfree] = list[i].cb;
        __atomic_store_n(&pp->nfree, pp->nfree + 1, __ATOMIC_RELAXED);
        plat_mutex_unlock(&pp->lock);
    }
    free(list);
}

// ---- workers ----

void par_start_workers() {
    ensure_sync();
    int want = par_mode - 1;
    if (want > PAR_MAX_WORKERS) want = PAR_MAX_WORKERS;
    if (par_nworkers >= want) return;
    const int before = par_nworkers;
    while (par_nworkers < want) {
        ParWorker* pw = (ParWorker*)calloc(1, sizeof(ParWorker));
        if (!pw) rt_fatal("vk: out of memory");
        pw->k = par_nworkers + 1;
        plat_mutex_init(&pw->pp.lock);
        vk_exec_draw_slices_begin(pw->k + 1, -1);
        vk_mem_threads();
        const bool ok = !seams.thread_start || seams.thread_start(pw->k);
        if (ok) pw->t = plat_thread_new_ex(worker_main, pw, "replay slices", 0);
        if (!ok || !pw->t) {
            free(pw);
            rt_log("vk: a replay slice worker could not start: %d of %d run", par_nworkers, want);
            par_mode = par_nworkers + 1;
            break;
        }
        par_workers[par_nworkers] = pw;
        __atomic_store_n(&par_nworkers, par_nworkers + 1, __ATOMIC_RELEASE);
    }
    if (par_nworkers > before) rt_log("vk: %d replay slice workers started", par_nworkers);
}

void par_worker(void* arg) {
    ParWorker* pw = (ParWorker*)arg;
    par_worker_tls = 1;
    par_crumb_ring = pw->k;
    DrawCtx* dc = vk_exec_draw_slice_ctx(pw->k);
    for (;;) {
        const int gen = __atomic_load_n(&pw_gen, __ATOMIC_SEQ_CST);
        const int i = claim();
        if (i >= 0) {
            // More than this one to take: the sleepers get them.
            if (rt_load_acquire(&pw_next) < rt_load_acquire(&pw_pub)) wake_sleepers(1);
            worker_record(pw, dc, i);
            continue;
        }
        // Nothing to take: reset a returned buffer now rather than when a slice waits for it.
        if (par_pool_tidy(&pw->pp)) continue;
        if (rt_load_acquire(&pw_active)) {
            // A pass is being sliced: the next slice is near, so wait awake a while, then asleep
            // (every publication wakes the sleepers) so that a long collection on a busy machine
            // does not cost a core a worker.
            int spins = 0;
            while (rt_load_acquire(&pw_gen) == gen && rt_load_acquire(&pw_active) && spins < WORKER_SPINS) {
                plat_pause();
                spins++;
            }
            if (__atomic_load_n(&pw_gen, __ATOMIC_ACQUIRE) != gen) continue;
        }
        plat_mutex_lock(&pw_lock);
        __atomic_fetch_add(&pw_sleepers, 1, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(&pw_gen, __ATOMIC_SEQ_CST) == gen) plat_cond_wait(&pw_go, &pw_lock);
        __atomic_fetch_sub(&pw_sleepers, 1, __ATOMIC_RELAXED);
        plat_mutex_unlock(&pw_lock);
    }
}

// ---- hazards, counters, seams ----

int par_in_slice() { return par_slice >= 0; }
int par_hazard_met() { return par_slice >= 0 && par_hazard; }
uint64_t par_slice_fence() { return par_slice >= 0 ? par_fence : 0; }
void par_hazard_hit() {
    if (par_slice >= 0) par_hazard = 1;
}

void par_perf_read(ParPerf* out) {
    *out = perf;
    const int n = __atomic_load_n(&par_nworkers, __ATOMIC_ACQUIRE);
    for (int k = 0; k < n; k++) {
        const ParWorkerStat& w = par_workers[k]->st;
        out->w_slices += rt_load_relaxed(&w.slices);
        out->w_draws += rt_load_relaxed(&w.draws);
        out->w_t_rec += rt_load_relaxed(&w.t_rec);
        out->w_cpu_rec += rt_load_relaxed(&w.cpu_rec);
    }
}
int par_threads() { return par_mode; }
int par_workers_running() { return __atomic_load_n(&par_nworkers, __ATOMIC_ACQUIRE); }
int par_workers_asleep() { return __atomic_load_n(&pw_sleepers, __ATOMIC_SEQ_CST); }
int par_nslices() { return rt_load_acquire(&PC.nslices); }
int par_published() { return rt_load_acquire(&pw_pub); }
int par_current_slice() { return par_slice; }
int par_slice_draws(int i) { return i >= 0 && i < PAR_MAX_SLICES ? PC.sdraws[i] : 0; }
void par_seams(const ParSeams* s) {
    if (s)
        seams = *s;
    else
        memset(&seams, 0, sizeof seams);
}
void par_settings_again() { par_mode = -1; }
