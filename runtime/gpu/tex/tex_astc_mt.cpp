// The ASTC decode pool: min(processors, 10) - 3 workers from 4 usable processors up, started on
// the first large decode and kept for the life of the process.
//
// Locks: busy is held by the one pooled job in progress, from publishing to its last row, and is
// taken with a try-lock: a second large decode meanwhile runs alone on its own caller instead of
// waiting. lock guards gen, active and the wake-ups; the job's fields are written under it
// before gen moves, and a worker reads them only after it has seen gen move, so they need no lock
// of their own while the job runs. Block rows are handed out by an atomic counter (next), so
// each is decoded by exactly one thread and writes a part of the output of its own. A worker
// serves every generation: the caller waits for all of them (active) before busy is released,
// so none can skip a job or see the next one's fields half written.
#include "gpu/tex/tex_astc_mt.h"

#include "base/log.h"
#include "platform/platform.h"
#include "gpu/tex/tex_astc.h"

void (*astc_mt_test_hook)() = nullptr;

namespace {

struct Pool {
    PlatOnce once;
    PlatMutex busy;
    PlatMutex lock;
    PlatCond work;
    PlatCond done;
    int threads;
    uint64_t gen;
    int active;
    const uint8_t* blocks;
    uint8_t* out;
    uint32_t width, height, bw, bh;
    uint32_t bx, by;
    uint32_t chunk;
    bool srgb;
    volatile int32_t next;
};
Pool P;
uint32_t test_cpus;

// Block rows of the published job, chunk at a time, until none are left.
void claim_rows() {
    const uint32_t chunk = P.chunk, by = P.by;
    for (;;) {
        const uint32_t row = (uint32_t)plat_xadd32(&P.next, (int32_t)chunk);
        if (row >= by) return;
        astc_decode_rows(P.blocks, P.width, P.height, P.bw, P.bh, P.srgb, P.out, row,
                         by - row < chunk ? by : row + chunk);
    }
}

void worker(void*) {
    uint64_t served = 0;
    for (;;) {
        plat_mutex_lock(&P.lock);
        while (P.gen == served) plat_cond_wait(&P.work, &P.lock);
        served = P.gen;
        plat_mutex_unlock(&P.lock);
        claim_rows();
        plat_mutex_lock(&P.lock);
        if (--P.active == 0) plat_cond_signal(&P.done);
        plat_mutex_unlock(&P.lock);
    }
}

void pool_init(void*) {
    const int cpus = test_cpus ? (int)test_cpus : plat_cpu_usable();
    const int want = cpus < 4 ? 0 : (cpus < 10 ? cpus : 10) - 3;
    // Workers wait for gen to move, so none can see a job before threads counts it.
    int n = 0;
    while (n < want && plat_thread_spawn(worker, nullptr, "astc", 0)) ++n;
    plat_mutex_lock(&P.lock);
    P.threads = n;
    plat_mutex_unlock(&P.lock);
    rt_log("tex_astc: %d ASTC decode workers", n);
}

}  // namespace

void astc_decode_ldr_mt(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t bw, uint32_t bh,
                        bool srgb, uint8_t* rgba_out) {
    if (!astc_footprint_ok(bw, bh) || width == 0 || height == 0) return;
    const uint32_t bx = (width + bw - 1) / bw, by = (height + bh - 1) / bh;
    if (by < 2 || (uint64_t)bx * by < 1024) {
        astc_decode_ldr(blocks, width, height, bw, bh, srgb, rgba_out);
        return;
    }
    plat_once(&P.once, pool_init, nullptr);
    if (P.threads == 0 || !plat_mutex_trylock(&P.busy)) {
        astc_decode_ldr(blocks, width, height, bw, bh, srgb, rgba_out);
        return;
    }
    plat_mutex_lock(&P.lock);
    P.blocks = blocks, P.out = rgba_out;
    P.width = width, P.height = height, P.bw = bw, P.bh = bh, P.bx = bx, P.by = by;
    P.srgb = srgb;
    // About four claims for each participant balance the rows.
    const uint32_t parts = 4 * (uint32_t)P.threads + 4;
    P.chunk = by < parts ? 1 : by / parts;
    plat_xchg32(&P.next, 0);
    P.active = P.threads;
    P.gen++;
    plat_cond_broadcast(&P.work);
    plat_mutex_unlock(&P.lock);
    if (astc_mt_test_hook) astc_mt_test_hook();
    claim_rows();
    plat_mutex_lock(&P.lock);
    while (P.active) plat_cond_wait(&P.done, &P.lock);
    plat_mutex_unlock(&P.lock);
    plat_mutex_unlock(&P.busy);
}

int astc_mt_workers() {
    plat_mutex_lock(&P.lock);
    const int n = P.threads;
    plat_mutex_unlock(&P.lock);
    return n;
}

void astc_mt_test_cpus(uint32_t n) { test_cpus = n; }
