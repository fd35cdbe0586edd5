// Pipelines and shaders: graphics pipeline libraries. A draw whose optimised pipeline is still
// building gets a pipeline linked in milliseconds from four pieces compiled on their own: vertex
// input, pre-rasterisation (the vertex shader), fragment shader and fragment output. Each piece is
// cached on its own key and shared by every pipeline that uses the same shader or output state;
// the optimised build replaces the linked pipeline when it is done (vk_pipeline_async.cpp).
//
// Everything here is guarded by the module lock (`lock` of P): the library table, its entries,
// the library-job queue and the statistics. Library creation and linking run with the lock
// released, except a link without `build` (the drawing thread's), which runs under it. `done_cv`
// wakes threads waiting for libraries as well as for pipelines. Libraries live until the process
// ends; one that failed stays failed.
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/platform.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"

GplStats vk_pipeline_gpl_stats;

// A library entry, its key following it.
struct Lib {
    Lib* next;
    uint64_t hash;
    VkPipeline pipe;  // null when its build failed
    uint32_t size;
    int building;  // 1 until the build ends
    LibJob* job;   // its queued library job, if any
    alignas(8) uint8_t key[];
};

// A queued library build for a waiting draw.
struct LibJob {
    LibJob* next;
    Lib* b;
    int kind;
    Layout* l;
    VkPipeState s;
    GKey k;
};

namespace {

constexpr uint32_t LIB_CHAINS = 1024;
constexpr uint64_t MS = 1000000ull;
constexpr double SLOW_MS = 5.0;

Lib* g_libs[LIB_CHAINS];             // chains by the low 10 bits of the key's hash
LibJob *g_head, *g_tail;             // the library-job queue, first in first out
uint32_t g_link_fail_logged;         // the first failed link is logged
uint32_t g_slow_logged;

double ms_since(uint64_t t0) { return (double)(plat_now_ns() - t0) / 1e6; }

void add_time(double ms, double* sum, double* max) {
    *sum += ms;
    if (ms > *max) *max = ms;
}

// The four library keys of a state.
void lib_keys(const VkPipeState* s, const GKey* k, ViKey* vi, PrKey* pr, FsKey* fs, FoKey* fo) {
    memset(vi, 0, sizeof *vi);
    vi->kind = LIB_VI;
    vi->topo_class = k->topo_class;
    memcpy(vi->attr_fmt, k->attr_fmt, sizeof vi->attr_fmt);
    memcpy(vi->attr_off, k->attr_off, sizeof vi->attr_off);
    memcpy(vi->attr_bind, k->attr_bind, sizeof vi->attr_bind);
    memcpy(vi->rate, k->rate, sizeof vi->rate);

    memset(pr, 0, sizeof *pr);
    pr->kind = LIB_PR;
    GfxShaderIo fin[32];
    pr->missing = vs_union_missing(s, fin);
    for (int i = 0; i < 32; i++)
        if (pr->missing >> i & 1) pr->fin[i] = fin[i];
    pr->attr_type = k->attr_type;
    pr->vs = k->vs;
    pr->clamp = k->clamp;
    pr->poly_mode = k->poly_mode;
    pr->minus_w = k->minus_w;

    memset(fs, 0, sizeof *fs);
    fs->kind = LIB_FS;
    fs->dsb = k->dsb;
    fs->samples = k->samples;
    fs->a2c = k->a2c;
    fs->fs = k->fs;

    memset(fo, 0, sizeof *fo);
    fo->kind = LIB_FO;
    fo->n_color = k->n_color;
    fo->samples = k->samples;
    fo->a2c = k->a2c;
    fo->logic_op = k->logic_op;
    fo->blend_en = k->blend_en;
    memcpy(fo->color, k->color, sizeof fo->color);
    fo->depth = k->depth;
    fo->stencil = k->stencil;
    fo->wmask = k->wmask;
    memcpy(fo->blend, k->blend, sizeof fo->blend);
}

Lib* lib_find(const void* key, uint32_t size, uint64_t h) {
    for (Lib* b = g_libs[h & (LIB_CHAINS - 1)]; b; b = b->next)
        if (b->hash == h && b->size == size && memcmp(b->key, key, size) == 0) return b;
    return nullptr;
}

// A building entry for a key, linked into the table; null when memory ran out.
Lib* lib_add(const void* key, uint32_t size, uint64_t h) {
    Lib* b = (Lib*)calloc(1, sizeof(Lib) + size);
    if (!b) return nullptr;
    b->hash = h;
    b->size = size;
    b->building = 1;
    memcpy(b->key, key, size);
    b->next = g_libs[h & (LIB_CHAINS - 1)];
    g_libs[h & (LIB_CHAINS - 1)] = b;
    return b;
}

// The half layout a kind is made with: set 0 alone for the vertex shader, set 1 alone for the
// fragment shader; the interface kinds take none.
int half_of(int kind) { return kind == LIB_PR ? 0 : kind == LIB_FS ? 1 : -1; }

// Builds the library of an entry (or, without one, an uncached library), publishes it and wakes
// the waiters. The module lock is released while Vulkan builds.
VkPipeline lib_build(Lib* b, int kind, const VkPipeState* s, const GKey* k, Layout* l, const void* key) {
    VkPipelineLayout lay = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    if (half_of(kind) >= 0) lay = vk_pipeline_layout_half(l, half_of(kind));
    if (lay || half_of(kind) < 0) {
        const uint64_t t0 = plat_now_ns();
        plat_mutex_unlock(&P.lock);
        pipe = lib_create(kind, s, k, lay, key);
        plat_mutex_lock(&P.lock);
        vk_pipeline_gpl_stats.lib_n[kind]++;
        add_time(ms_since(t0), &vk_pipeline_gpl_stats.lib_ms[kind], &vk_pipeline_gpl_stats.lib_max[kind]);
    }
    if (!pipe && ++vk_pipeline_gpl_stats.lib_fail <= 8) rt_log("vk_pipeline: gpl: stage library %d not built", kind);
    if (b) {
        b->pipe = pipe;
        b->building = 0;
        b->job = nullptr;
    }
    plat_cond_broadcast(&A.done_cv);
    return pipe;
}

void lib_queue_remove(LibJob* j) {
    LibJob* prev = nullptr;
    for (LibJob* q = g_head; q; prev = q, q = q->next) {
        if (q != j) continue;
        if (prev) prev->next = j->next;
        else g_head = j->next;
        if (g_tail == j) g_tail = prev;
        j->next = nullptr;
        return;
    }
}

// The library for a key, found or built. Null with *miss 1 when it is not there without building
// and build is 0, or its layout cannot be made.
VkPipeline lib_get(int kind, const VkPipeState* s, const GKey* k, Layout* l, const void* key, uint32_t size,
                   int build, int* miss) {
    *miss = 0;
    const uint64_t h = key_hash(key, size);
    for (;;) {
        Lib* b = lib_find(key, size, h);
        if (!b) break;
        if (!b->building) return b->pipe;
        if (!build) {
            *miss = 1;
            return VK_NULL_HANDLE;
        }
        if (LibJob* j = b->job) {  // only queued: build it here
            lib_queue_remove(j);
            b->job = nullptr;
            vk_pipeline_gpl_stats.stolen++;
            vk_pipeline_lib_job_run(j);
            return b->pipe;
        }
        plat_cond_wait(&A.done_cv, &P.lock);  // a worker builds it
    }
    if (!build || (half_of(kind) >= 0 && !vk_pipeline_layout_half(l, half_of(kind)))) {
        *miss = 1;
        return VK_NULL_HANDLE;
    }
    Lib* b = lib_add(key, size, h);
    return lib_build(b, kind, s, k, l, b ? b->key : key);
}

}  // namespace

LibJob* vk_pipeline_lib_job_take() {
    LibJob* j = g_head;
    if (!j) return nullptr;
    g_head = j->next;
    if (!g_head) g_tail = nullptr;
    j->next = nullptr;
    j->b->job = nullptr;  // running now: a thread that needs it waits instead of taking it
    return j;
}

void vk_pipeline_lib_job_run(LibJob* j) {
    lib_build(j->b, j->kind, &j->s, &j->k, j->l, j->b->key);
    free(j);
}

VkPipeline gpl_link(const VkPipeState* s, const GKey* k, Layout* lc, int build, int* final) {
    *final = 1;
    if (!vk_pipeline_layout_two_sets(lc) || k->fbl) return VK_NULL_HANDLE;
    const uint64_t t0 = plat_now_ns();
    ViKey vi;
    PrKey pr;
    FsKey fs;
    FoKey fo;
    lib_keys(s, k, &vi, &pr, &fs, &fo);
    VkPipeline libs[4] = {};
    VkPipeline out = VK_NULL_HANDLE;
    int miss = 0;
    libs[LIB_PR] = lib_get(LIB_PR, s, k, lc, &pr, sizeof pr, build, &miss);
    if (!miss && libs[LIB_PR]) libs[LIB_FS] = lib_get(LIB_FS, s, k, lc, &fs, sizeof fs, build, &miss);
    if (miss) {
        if (!build) {
            *final = 0;
            vk_pipeline_gpl_stats.defer++;
        }
    } else if (libs[LIB_PR] && libs[LIB_FS]) {
        // The interface pieces compile no shader: built wherever they are needed.
        libs[LIB_VI] = lib_get(LIB_VI, s, k, lc, &vi, sizeof vi, 1, &miss);
        libs[LIB_FO] = lib_get(LIB_FO, s, k, lc, &fo, sizeof fo, 1, &miss);
        if (libs[LIB_VI] && libs[LIB_FO]) {
            const uint64_t tl = plat_now_ns();
            if (build) plat_mutex_unlock(&P.lock);
            out = vk_pipeline_lib_link(libs, lc);
            if (build) plat_mutex_lock(&P.lock);
            add_time(ms_since(tl), &vk_pipeline_gpl_stats.link_ms, &vk_pipeline_gpl_stats.link_max);
            if (out) vk_pipeline_gpl_stats.links++;
        }
        if (!out) {
            vk_pipeline_gpl_stats.link_fail++;
            if (!g_link_fail_logged++) rt_log("vk_pipeline: gpl: fast link failed; such draws wait or skip as without GPL");
        }
    }
    const double ms = ms_since(t0);
    if (!build && ms > SLOW_MS) {
        vk_pipeline_gpl_stats.slow++;
        if (g_slow_logged++ < 16) rt_log("vk_pipeline: gpl: fast link on the drawing thread took %.1f ms", ms);
    }
    return out;
}

void lib_wait(const VkPipeState* s, const GKey* k, Layout* l, uint64_t end_ns) {
    vk_pipeline_gpl_stats.waits++;
    ViKey vi;
    PrKey pr;
    FsKey fs;
    FoKey fo;
    lib_keys(s, k, &vi, &pr, &fs, &fo);
    const void* keys[2] = {&pr, &fs};
    const uint32_t sizes[2] = {sizeof pr, sizeof fs};
    Lib* e[2] = {};
    int queued = 0;
    for (int i = 0; i < 2; i++) {
        const uint64_t h = key_hash(keys[i], sizes[i]);
        e[i] = lib_find(keys[i], sizes[i], h);
        if (e[i]) continue;
        if (!vk_pipeline_layout_half(l, i)) return;
        LibJob* j = (LibJob*)calloc(1, sizeof(LibJob));
        if (!j) return;
        e[i] = lib_add(keys[i], sizes[i], h);
        if (!e[i]) return free(j);
        j->b = e[i];
        j->kind = i ? LIB_FS : LIB_PR;
        j->l = l;
        j->s = *s;
        j->k = *k;
        e[i]->job = j;
        if (g_tail) g_tail->next = j;
        else g_head = j;
        g_tail = j;
        vk_pipeline_gpl_stats.queued++;
        queued = 1;
    }
    if (queued) plat_cond_broadcast(&A.work_cv);
    const uint64_t begin = vk_pipeline_now_ns();
    for (;;) {
        if (!e[0]->building && !e[1]->building) return;
        const uint64_t now = vk_pipeline_now_ns();
        if (now >= end_ns) {
            vk_pipeline_gpl_stats.timeouts++;
            return;
        }
        // A job no worker took within 1 ms, or with no worker idle, is built here.
        Lib* q = e[0]->job ? e[0] : e[1]->job ? e[1] : nullptr;
        if (q && (now - begin >= MS || A.idle == 0)) {
            LibJob* j = q->job;
            lib_queue_remove(j);
            q->job = nullptr;
            vk_pipeline_gpl_stats.stolen++;
            vk_pipeline_lib_job_run(j);
            continue;
        }
        const uint64_t until = q && begin + MS < end_ns ? begin + MS : end_ns;
        plat_cond_wait_ns(&A.done_cv, &P.lock, until > now ? until - now : MS);
    }
}

void vk_pipeline_gpl_log_stats() {
    if (!P.gpl) return;
    plat_mutex_lock(&P.lock);
    const GplStats g = vk_pipeline_gpl_stats;
    plat_mutex_unlock(&P.lock);
    // A run that never linked or built a library has nothing to say.
    if (!g.links && !g.link_fail && !g.defer && !g.waits && !g.lib_n[0] && !g.lib_n[1] && !g.lib_n[2] &&
        !g.lib_n[3] && !g.lib_fail)
        return;
    rt_log("vk_pipeline: gpl: %llu fast links (%llu by workers; avg %.2f ms, max %.2f ms, %llu failed), %llu draws "
           "lookups found shader libraries missing (left to a worker), %llu optimised pipelines swapped in (%llu "
           "queued low after their fast link), %llu drawing-thread links over 5 ms; %llu waiting draws built their "
           "libraries (avg %.2f ms, max %.2f ms)",
           (unsigned long long)g.links, (unsigned long long)g.wlinks, g.links ? g.link_ms / (double)g.links : 0.0,
           g.link_max, (unsigned long long)g.link_fail, (unsigned long long)g.defer, (unsigned long long)g.swaps,
           (unsigned long long)g.requeued, (unsigned long long)g.slow, (unsigned long long)g.dlinks,
           g.dlinks ? g.dlink_ms / (double)g.dlinks : 0.0, g.dlink_max);
    if (g.queued || g.waits)
        rt_log("vk_pipeline: gpl: library jobs for waiting draws: %llu queued, %llu built by a worker, %llu by the "
               "thread that needed them (no worker free), %llu waits ended at their limit",
               (unsigned long long)g.queued, (unsigned long long)g.by_worker, (unsigned long long)g.stolen,
               (unsigned long long)g.timeouts);
    static const char* const names[4] = {"vertex input", "pre-rasterization", "fragment shader", "fragment output"};
    for (int i = 0; i < 4; i++)
        rt_log("vk_pipeline: gpl: %s libraries %llu (avg %.2f ms, max %.2f ms)", names[i],
               (unsigned long long)g.lib_n[i], g.lib_n[i] ? g.lib_ms[i] / (double)g.lib_n[i] : 0.0, g.lib_max[i]);
}

uint32_t vk_pipeline_gpl_libs_view(int kind, uint32_t* missing, uint32_t max) {
    uint32_t n = 0;
    plat_mutex_lock(&P.lock);
    for (Lib* chain : g_libs)
        for (Lib* b = chain; b; b = b->next) {
            if (b->key[0] != kind) continue;
            if (kind == LIB_PR && n < max) missing[n] = ((const PrKey*)(const void*)b->key)->missing;
            n++;
        }
    plat_mutex_unlock(&P.lock);
    return n;
}
