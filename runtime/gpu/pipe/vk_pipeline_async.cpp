// Pipelines and shaders: graphics pipelines built on "pipe worker" threads, so that a draw never
// stalls the replay for the time a driver takes to compile a pipeline the first time.
//
// A miss in the asynchronous mode adds a building table entry and queues a job; the draw then
// waits a bounded time for it or is told that it is pending. Two queues: the demand queue (jobs
// that draws wait for, first in first out) and the low queue (prebuilds of the boot prewarm), which
// workers take at below-normal priority and never with the last free worker once 3 or more exist.
// A draw that asks for a low job promotes it: a queued one moves to the demand queue, a running
// one gets its worker's normal priority back.
//
// Everything here is guarded by the module lock (`lock` of P): the queues, the jobs, the entries'
// building state, the statistics. Workers hold it except while they build; a waiting draw
// releases it only inside its waits on `done_cv`; a synchronous miss builds under it, so every
// other lookup waits for that build. `done_cv` is broadcast whenever a build ends, and waiting
// draws re-check their own entry; `work_cv` wakes one worker per queued job. The build mode `on`
// is an atomic read without the lock. Workers run until the process ends and are never joined.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "base/perf.h"
#include "platform/platform.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"

VkPipeAsync A;

namespace {

VkPipeSeam g_seam;  // set once before the module is used; read-only afterwards

std::atomic<int> g_logged_prio;

uint64_t now_ns() { return vk_pipeline_now_ns(); }

// The draw's libraries: built for a waiting draw (KEZ_GPL_DRAW_BUILD), linked on the drawing
// thread (KEZ_GPL_DRAW_LINK); read at the first lookup.
int g_draw_build, g_draw_link;
PlatOnce g_draw_once;

// ---- the queues ----

void demand_push(Job* j) {
    j->next = nullptr;
    j->prev = nullptr;
    if (A.tail) A.tail->next = j;
    else A.head = j;
    A.tail = j;
}

Job* demand_pop() {
    Job* j = A.head;
    if (!j) return nullptr;
    A.head = j->next;
    if (!A.head) A.tail = nullptr;
    j->next = nullptr;
    return j;
}

// Takes a queued job out of the demand queue (singly linked: a walk).
void demand_remove(Job* j) {
    Job* prev = nullptr;
    for (Job* q = A.head; q; prev = q, q = q->next) {
        if (q != j) continue;
        if (prev) prev->next = j->next;
        else A.head = j->next;
        if (A.tail == j) A.tail = prev;
        j->next = nullptr;
        return;
    }
}

void low_push_back(Job* j) {
    j->next = nullptr;
    j->prev = A.low_tail;
    if (A.low_tail) A.low_tail->next = j;
    else A.low = j;
    A.low_tail = j;
}

void low_push_front(Job* j) {
    j->prev = nullptr;
    j->next = A.low;
    if (A.low) A.low->prev = j;
    else A.low_tail = j;
    A.low = j;
}

void low_remove(Job* j) {
    if (j->prev) j->prev->next = j->next;
    else A.low = j->next;
    if (j->next) j->next->prev = j->prev;
    else A.low_tail = j->prev;
    j->next = j->prev = nullptr;
}

// The next job for a worker: demanded ones first; a low one only while a worker stays free for
// them (with 3 or more workers and library jobs on).
Job* job_take() {
    if (Job* j = demand_pop()) return j;
    Job* j = A.low;
    if (!j) return nullptr;
    if (A.threads >= 3 && A.lib_jobs && (int)A.low_running >= A.threads - 1) return nullptr;
    low_remove(j);
    return j;
}

// ---- the workers ----

void prio_refused() {
    if (!g_logged_prio.exchange(1))
        rt_log("vk_pipeline: the system refused a pipe worker's priority change; the worker runs on as it is");
}

// The calling worker's priority for a low (1) or a demanded (0) job, changed only when it differs.
void worker_prio(int w, int low) {
    if (A.prio_low[w] == low) return;
    A.prio_low[w] = (uint8_t)low;
    if (!plat_thread_priority(low ? PLAT_PRIO_BELOW_NORMAL : PLAT_PRIO_NORMAL)) prio_refused();
}

void prebuild_ended(const Job* j, VkPipeline pipe) {
    if (pipe) K.built++;
    else K.failed++;
    if (j->demanded) K.promoted++;
    if (K.left) K.left--;
    if (!K.left && !K.loading)
        rt_log("vk_pipeline: prebuild done: %u built, %u failed, %u asked for by a draw first; %.0f ms after the "
               "device was ready",
               K.built, K.failed, K.promoted, (double)(plat_now_ms() - K.t0));
}

// A build ended on a worker: publish it in the entry, count, wake the waiting draws.
void job_done(Job* j, VkPipeline pipe) {
    Pipe* p = j->p;
    if (pipe) {
        if (p->info.pipeline) {  // a fast-linked one stays alive
            p->fast = p->info.pipeline;
            vk_pipeline_gpl_stats.swaps++;
        }
        p->info.pipeline = pipe;
        P.stats.graphics++;
        P.stats.async_built++;
        if (!j->prebuild) keys_note(&j->s);
    } else {
        P.stats.failures++;
        rt_log("vk_pipeline: graphics pipeline not built: pipeline creation failed");
    }
    p->building = 0;
    p->job = nullptr;
    if (j->prebuild) prebuild_ended(j, pipe);
    A.inflight--;
    if (j->low) A.low_running--;
    plat_cond_broadcast(&A.done_cv);
    if (pipe && (!j->prebuild || j->demanded)) perf_count(PERF_CNT_PIPE_ASYNC);
    free(j);
}

// Whether a building entry can be fast-linked with its layout.
int link_able(const Layout* l) { return g_seam.link ? 1 : P.gpl && vk_pipeline_layout_two_sets(l); }

// Ends a link of the entry (a worker's or a draw's): draws that waited for it look again.
void link_ended(Pipe* p) {
    p->linking = 0;
    plat_cond_broadcast(&A.done_cv);
}

// Before a job's optimised build: a pipeline linked from libraries (building missing ones here),
// published at once; the job then goes back to the front of the low queue. 1 when requeued. A
// draw linking the entry already makes it skip: one link a pipeline.
int worker_fast_link(Job* j) {
    Pipe* p = j->p;
    if ((j->prebuild && !j->demanded) || p->info.pipeline || p->fast_tried || p->linking || !link_able(j->l))
        return 0;
    // Marked before the lock is let go: a draw that comes meanwhile waits for this link.
    p->fast_tried = 1;
    p->linking = 1;
    if (g_seam.link_hold) {
        plat_mutex_unlock(&P.lock);
        g_seam.link_hold(&j->s);
        plat_mutex_lock(&P.lock);
    }
    int final = 1;
    VkPipeline fl;
    if (g_seam.link) {
        plat_mutex_unlock(&P.lock);
        fl = g_seam.link(&j->s);
        plat_mutex_lock(&P.lock);
        if (fl) vk_pipeline_gpl_stats.links++;
    } else {
        fl = gpl_link(&j->s, &j->k, j->l, 1, &final);
    }
    if (!fl) {
        link_ended(p);
        return 0;
    }
    p->info.pipeline = p->fast = fl;
    // A draw may use it from now on: its record must not wait for the optimised build, which a
    // run that ends first would never finish.
    keys_note(&j->s);
    vk_pipeline_gpl_stats.wlinks++;
    link_ended(p);
    if (j->low) A.low_running--;
    j->low = 1;
    j->worker = -1;
    vk_pipeline_gpl_stats.requeued++;
    low_push_front(j);
    return 1;
}

void worker_main(void* arg) {
    const int w = (int)(intptr_t)arg;
    plat_mutex_lock(&P.lock);
    for (;;) {
        if (LibJob* lj = vk_pipeline_lib_job_take()) {  // a waiting draw's library comes first
            worker_prio(w, 0);
            vk_pipeline_gpl_stats.by_worker++;
            vk_pipeline_lib_job_run(lj);
            continue;
        }
        Job* j = job_take();
        if (!j) {
            A.idle++;
            plat_cond_wait(&A.work_cv, &P.lock);
            A.idle--;
            continue;
        }
        j->worker = w;
        if (j->low) A.low_running++;
        worker_prio(w, j->low);
        if (worker_fast_link(j)) continue;
        plat_mutex_unlock(&P.lock);
        if (g_seam.hold && !g_seam.build) g_seam.hold(&j->s);
        const VkPipeline pipe = vk_pipeline_build_graphics(&j->s, &j->k, j->l, j->fs_off);
        plat_mutex_lock(&P.lock);
        job_done(j, pipe);
    }
}

// Starts the workers on the first asynchronous or prebuild miss: 2 below 4 usable processors,
// else half of them, at most 8; stops at the first that cannot start. 0 when none started (the
// next miss tries again).
int workers_start() {
    if (A.threads) return A.threads;
    const uint32_t n = g_seam.cpus ? g_seam.cpus : (uint32_t)plat_cpu_usable();
    const int want = n < 4 ? 2 : n / 2 > PIPE_WORKERS_MAX ? PIPE_WORKERS_MAX : (int)(n / 2);
    for (int i = 0; i < want; i++) {
        if (g_seam.may_start && !g_seam.may_start(i)) break;
        PlatThread* t = plat_thread_new(worker_main, (void*)(intptr_t)i, "pipe worker");
        if (!t) break;
        plat_thread_detach(t);  // the record stays: its id serves priority changes
        A.thread[i] = t;
        A.threads = i + 1;
    }
    if (A.threads) rt_log("vk_pipeline: %d background graphics pipeline workers", A.threads);
    else rt_log("vk_pipeline: cannot start pipeline workers; building synchronously");
    return A.threads;
}

// A draw asks for a job: a low one becomes demanded.
void job_promote(Job* j) {
    if (!j || !j->low) return;
    j->low = 0;
    j->demanded = 1;
    if (j->worker < 0) {
        low_remove(j);
        demand_push(j);
        plat_cond_signal(&A.work_cv);
        return;
    }
    A.low_running--;
    const int w = j->worker;
    if (A.prio_low[w]) {
        A.prio_low[w] = 0;
        if (!plat_thread_set_priority(A.thread[w], PLAT_PRIO_NORMAL)) prio_refused();
    }
}

void draw_settings(void*) {
    g_draw_build = strcmp(cfg_word("KEZ_GPL_DRAW_BUILD"), "0") != 0;
    const VkCtx* c = vk_ctx();
    if (cfg_is_set("KEZ_GPL_DRAW_LINK")) g_draw_link = cfg_bool("KEZ_GPL_DRAW_LINK");
    else g_draw_link = !(c && c->props.vendorID == 0x1002);
    rt_log("vk_pipeline: a draw that waits for its pipeline %s",
           !g_draw_build ? "leaves its libraries to its job"
           : A.lib_jobs  ? "has its libraries built in parallel on the workers, ahead of other jobs"
                         : "builds its libraries itself (KEZ_PIPE_WAIT=draw)");
}

// A waiting draw's fast link for its building entry: with the libraries built by the workers and
// awaited until the deadline, built here (KEZ_PIPE_WAIT=draw), or only from libraries that exist.
void draw_fast_link(const VkPipeState* s, const GKey* k, Pipe* p, uint64_t deadline) {
    const uint64_t t0 = perf_begin();
    const uint64_t w0 = plat_now_ns();
    int final = 1;
    VkPipeline fl = VK_NULL_HANDLE;
    // Marked for the whole link, the library waits included (they let the lock go): a worker
    // that takes the job meanwhile leaves the link to this draw.
    p->linking = 1;
    if (g_seam.link) {
        plat_mutex_unlock(&P.lock);
        fl = g_seam.link(s);
        plat_mutex_lock(&P.lock);
        if (fl) vk_pipeline_gpl_stats.links++;
    } else if (g_draw_build && A.lib_jobs) {
        if (p->job) job_lower(p->job);
        lib_wait(s, k, p->lay, deadline);
        // The optimised build may have ended during the waits.
        if (!p->info.pipeline) fl = gpl_link(s, k, p->lay, 0, &final);
    } else if (g_draw_build) {
        p->fast_tried = 1;
        fl = gpl_link(s, k, p->lay, 1, &final);
    } else {
        fl = gpl_link(s, k, p->lay, 0, &final);
    }
    perf_end(PERF_PIPE, t0);
    if (g_draw_build) {
        const double ms = (double)(plat_now_ns() - w0) / 1e6;
        vk_pipeline_gpl_stats.dlinks++;
        vk_pipeline_gpl_stats.dlink_ms += ms;
        if (ms > vk_pipeline_gpl_stats.dlink_max) vk_pipeline_gpl_stats.dlink_max = ms;
        if (ms > 5.0 && vk_pipeline_gpl_stats.slow++ < 16)
            rt_log("vk_pipeline: gpl: a waiting draw %s its libraries in %.1f ms", A.lib_jobs ? "got" : "built", ms);
    }
    if (final) p->fast_tried = 1;
    if (fl && p->info.pipeline) {  // the optimised one, published while the lock was let go
        if (!g_seam.link) vkDestroyPipeline(P.device, fl, nullptr);
    } else if (fl) {
        p->info.pipeline = p->fast = fl;
        keys_note(s);  // as for a worker's link
        if (p->job) job_lower(p->job);
    }
    link_ended(p);
}

}  // namespace

uint64_t vk_pipeline_now_ns() { return g_seam.now_ns ? g_seam.now_ns() : plat_now_ns(); }

VkPipeline vk_pipeline_build_graphics(const VkPipeState* s, const GKey* k, Layout* l, uint32_t fs_off) {
    if (g_seam.build) return g_seam.build(s);
    return create_graphics(s, k, l, fs_off);
}

VkPipeDevice vk_pipeline_build_device() {
    if (g_seam.build) return g_seam.device;
    const VkCtx* c = vk_ctx();
    if (!c) return VkPipeDevice{};
    return VkPipeDevice{c->props.vendorID, c->props.apiVersion, c->has_vertex_input_dynamic_state, vk_caps.gpl,
                        vk_caps.amd_sc};
}

void warm_builder() {
    plat_mutex_lock(&P.lock);
    for (;;) {
        if (K.deadline_ms && (int64_t)plat_now_ms() >= K.deadline_ms) break;
        Job* j = A.low;
        if (!j) break;
        low_remove(j);
        // Run here, not on a worker: the workers' count of running low jobs stays theirs, and no
        // draw can ask for it before the prewarm returns.
        j->low = 0;
        plat_mutex_unlock(&P.lock);
        const VkPipeline pipe = vk_pipeline_build_graphics(&j->s, &j->k, j->l, j->fs_off);
        plat_mutex_lock(&P.lock);
        job_done(j, pipe);
    }
    plat_mutex_unlock(&P.lock);
}

Job* vk_pipeline_job_new(const VkPipeState* s, const GKey* k, Layout* l, uint32_t fs_off, int mode) {
    if (!workers_start()) return nullptr;
    Job* j = (Job*)calloc(1, sizeof(Job));
    if (!j) return nullptr;
    j->l = l;
    j->fs_off = fs_off;
    j->low = j->prebuild = mode == 2;
    j->worker = -1;
    j->s = *s;
    j->k = *k;
    return j;
}

void vk_pipeline_job_queue(Job* j, Pipe* p) {
    p->building = 1;
    p->job = j;
    j->p = p;
    if (j->low) {
        low_push_back(j);
        K.left++;
    } else {
        demand_push(j);
    }
    A.inflight++;
    plat_cond_signal(&A.work_cv);
}

void job_lower(Job* j) {
    if (j->worker >= 0 || j->low) return;
    demand_remove(j);
    j->low = 1;
    vk_pipeline_gpl_stats.requeued++;
    low_push_front(j);
}

int vk_pipeline_prebuild(const VkPipeState* s) {
    if (!s || !s->vs || !ensure_init()) return 0;
    GKey k;
    const uint64_t h = gkey_fill(s, &k);
    int queued = 0;
    plat_mutex_lock(&P.lock);
    if (!pipe_find(&k, sizeof k, h)) pipe_miss(s, &k, h, 2, &queued);
    plat_mutex_unlock(&P.lock);
    return queued;
}

VkPipeline vk_pipeline_graphics_async(const VkPipeState* s, VkPipeInfo* info, int* pending, uint32_t wait_ms,
                                      uint64_t* waited_ns) {
    if (info) *info = {};
    if (pending) *pending = 0;
    if (waited_ns) *waited_ns = 0;
    if (!s || !s->vs || !ensure_init()) return VK_NULL_HANDLE;
    const int mode = A.on.load();
    GKey k;
    const uint64_t h = gkey_fill(s, &k);
    // A finished entry's info no longer changes: the common hit takes no lock.
    if (const Pipe* d = vk_pipeline_find_done(&k, sizeof k, h)) {
        __atomic_fetch_add(&P.hits_free, 1, __ATOMIC_RELAXED);
        if (info) *info = d->info;
        return d->info.pipeline;
    }
    plat_mutex_lock(&P.lock);
    Pipe* p = pipe_find(&k, sizeof k, h);
    if (p && !p->building) P.stats.hits++;
    // The time on a pipeline not yet built counts from here; the lock's own wait does not.
    const bool built = p && !p->building;
    const uint64_t looked = built ? 0 : now_ns();
    const auto spent = [&] {
        if (waited_ns && !built) *waited_ns = now_ns() - looked;
    };
    if (!p) p = pipe_miss(s, &k, h, mode, nullptr);
    if (!p) {
        spent();
        plat_mutex_unlock(&P.lock);
        return VK_NULL_HANDLE;
    }
    plat_once(&g_draw_once, draw_settings, nullptr);
    const uint64_t deadline = now_ns() + (uint64_t)wait_ms * 1000000ull;
    // Another link of the entry under way (a worker's, or a draw's on another thread): this draw
    // waits for it below instead of linking a second pipeline.
    if (p->building && !p->info.pipeline && !p->fast_tried && !p->linking && wait_ms && g_draw_link &&
        (g_seam.link || (P.gpl && p->lay)))
        draw_fast_link(s, &k, p, deadline);
    if (p->building && !p->info.pipeline) {
        job_promote(p->job);
        if (wait_ms) {
            const uint64_t t0 = perf_begin();
            for (;;) {
                if (!p->building || p->info.pipeline) break;
                const uint64_t now = now_ns();
                if (now >= deadline) break;
                // The time left in whole milliseconds plus one, so a wait never ends just short.
                const uint64_t left_ms = (deadline - now) / 1000000ull;
                if (g_seam.waiting) g_seam.waiting();
                plat_cond_wait_ns(&A.done_cv, &P.lock, (left_ms + 1) * 1000000ull);
            }
            perf_end(PERF_PIPE, t0);
            if (!p->building) perf_count(PERF_CNT_PIPE_WAIT);
        }
        if (p->building && !p->info.pipeline) {
            P.stats.pending_skips++;
            spent();
            plat_mutex_unlock(&P.lock);
            perf_count(PERF_CNT_PIPE_SKIP);
            if (pending) *pending = 1;
            return VK_NULL_HANDLE;
        }
    }
    if (info) *info = p->info;
    const VkPipeline out = p->info.pipeline;
    if (!p->building) vk_pipeline_mark_done(p);
    spent();
    plat_mutex_unlock(&P.lock);
    return out;
}

// ---- test seams ----

void vk_pipeline_seam(const VkPipeSeam* seam) {
    g_seam = *seam;
    if (!seam->build) return;
    // Started without a device: the start-up's build-mode rule on the given one.
    plat_mutex_lock(&P.lock);
    vk_pipeline_build_mode_recheck(&seam->device);
    __atomic_store_n(&P.ready, 1, __ATOMIC_RELEASE);
    plat_mutex_unlock(&P.lock);
}

void vk_pipeline_wait_idle() {
    plat_mutex_lock(&P.lock);
    while (A.inflight) plat_cond_wait(&A.done_cv, &P.lock);
    plat_mutex_unlock(&P.lock);
}

void vk_pipeline_wake_waiters() {
    plat_mutex_lock(&P.lock);
    plat_cond_broadcast(&A.done_cv);
    plat_mutex_unlock(&P.lock);
}

void vk_pipeline_queue_view(VkPipeQueueView* v) {
    plat_mutex_lock(&P.lock);
    *v = {};
    v->threads = A.threads;
    v->idle = A.idle;
    v->inflight = A.inflight;
    v->low_running = A.low_running;
    for (Job* j = A.head; j; j = j->next) v->demand_n++;
    for (Job* j = A.low; j; j = j->next) v->low_n++;
    memcpy(v->prio_low, A.prio_low, sizeof v->prio_low);
    plat_mutex_unlock(&P.lock);
}
