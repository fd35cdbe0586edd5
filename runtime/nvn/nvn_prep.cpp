// Submission preparation and deferred binds.
//
// Synchronous preparation takes no lock of its own beyond the in-flight list: the submission's
// number is taken and entered there under flight_lock in one step, so a release on another
// thread (AddControlMemory) never takes a copy that a synchronous submission is still walking as
// replayed. Asynchronous preparation runs under the queue's submit lock, so resolving rewrites
// only records no earlier unreplayed submission reads. Either way a deferred value is compared and
// rewritten in the records only under the copies' lock held exclusively (copy_rewrite): two
// submissions of one recording on two threads, or an inline call copying it meanwhile, never
// meet a half-written value. Counters are atomic.
#include "nvn/nvn_prep.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_copy.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_submit.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

constexpr int MAX_DEPTH = 16;
constexpr uint32_t CHANGE_LOGS = 6;

struct PrepState {
    std::atomic<uint64_t> reads{0}, changed{0}, buf_changed{0};
    uint32_t tex_logs = 0, buf_logs = 0;  // nvn_log_first
    PlatMutex flight_lock;
    uint64_t* flight = nullptr;  // numbers of synchronous submissions in the back end, ascending
    uint32_t nflight = 0, cap_flight = 0;
};
PrepState P;

uint64_t flight_begin() {
    plat_mutex_lock(&P.flight_lock);
    if (P.nflight == P.cap_flight) {
        const uint32_t cap = P.cap_flight ? P.cap_flight * 2 : 64;
        void* v = realloc(P.flight, cap * sizeof *P.flight);
        if (!v) {
            plat_mutex_unlock(&P.flight_lock);
            rt_fatal("nvn: out of memory (submissions in flight)");
        }
        P.flight = (uint64_t*)v;
        P.cap_flight = cap;
    }
    const uint64_t now = nvn_submit_next();
    P.flight[P.nflight++] = now;
    plat_mutex_unlock(&P.flight_lock);
    return now;
}

}  // namespace

uint64_t nvn_sync_replayed() {
    plat_mutex_lock(&P.flight_lock);
    const uint64_t r = P.nflight ? P.flight[0] - 1 : nvn_submit_count();
    plat_mutex_unlock(&P.flight_lock);
    return r;
}

void nvn_submit_finished(uint64_t number) {
    plat_mutex_lock(&P.flight_lock);
    for (uint32_t i = 0; i < P.nflight; i++)
        if (P.flight[i] == number) {
            memmove(P.flight + i, P.flight + i + 1, (P.nflight - i - 1) * sizeof *P.flight);
            P.nflight--;
            break;
        }
    plat_mutex_unlock(&P.flight_lock);
}

int resolve_deferred(const uint8_t* p, int depth) {
    int count = 0;
    for (;;) {
        const op_hdr* h = (const op_hdr*)p;
        if (h->size < 8 || (h->size & 7) || h->op >= OP_COUNT_)
            rt_fatal("nvn: corrupt recording at %p while resolving deferred binds (op %u size %u)", (const void*)p,
                     h->op, h->size);
        switch (h->op) {
        case OP_END: return count;
        case OP_JUMP: {
            uint64_t to;
            memcpy(&to, nvn_op_payload(h), sizeof to);
            p = (const uint8_t*)(uintptr_t)to;
            continue;
        }
        case OP_CALL: {
            if (depth >= MAX_DEPTH) rt_fatal("nvn: deferred bind resolution: call depth over 16");
            uint64_t to;
            memcpy(&to, nvn_op_payload(h), sizeof to);
            count += resolve_deferred((const uint8_t*)(uintptr_t)to, depth + 1);
            break;
        }
        case OP_BIND_TEX:
        case OP_BIND_SAMP:
        case OP_BIND_IMG: {
            p_bind_handles* b = (p_bind_handles*)nvn_op_payload(h);
            if (!b->src || b->n < 1 || b->n > 32) break;
            uint64_t now_h[32], old[32];
            memcpy(now_h, (const void*)(uintptr_t)b->src, (size_t)b->n * 8);
            P.reads.fetch_add(1, std::memory_order_relaxed);
            count++;
            if (copy_rewrite(b->h, now_h, (size_t)b->n * 8, old)) {
                P.changed.fetch_add(1, std::memory_order_relaxed);
                if ((rt_trace & RT_TRACE_GFX) && nvn_log_first(&P.tex_logs, CHANGE_LOGS))
                    rt_log("nvn: deferred bind read new handles at submit: stage %d slot %d, %#llx at record -> %#llx",
                           b->stage, b->first, (unsigned long long)old[0], (unsigned long long)now_h[0]);
            }
            break;
        }
        case OP_BIND_UBO:
        case OP_BIND_SSBO: {
            if (h->size < NVN_BIND_BUF_DEF_SIZE) break;
            p_bind_buf_def* b = (p_bind_buf_def*)nvn_op_payload(h);
            if (!b->src) break;
            NVNbufferRange r;
            memcpy(&r, (const void*)(uintptr_t)b->src, sizeof r);
            P.reads.fetch_add(1, std::memory_order_relaxed);
            count++;
            // The address and the size lie side by side in the record: one rewrite.
            static_assert(offsetof(p_bind_buf, size) == offsetof(p_bind_buf, addr) + 8);
            const uint64_t now_r[2] = {r.address, r.size};
            uint64_t old[2];
            if (copy_rewrite(&b->b.addr, now_r, sizeof now_r, old)) {
                P.buf_changed.fetch_add(1, std::memory_order_relaxed);
                const uint64_t oa = old[0], os = old[1];
                if ((rt_trace & RT_TRACE_GFX) && nvn_log_first(&P.buf_logs, CHANGE_LOGS))
                    rt_log("nvn: deferred %s bind read a new range at submit: stage %d slot %d, %#llx+%#llx at record "
                           "-> %#llx+%#llx",
                           h->op == OP_BIND_UBO ? "uniform" : "storage", b->b.stage, b->b.index,
                           (unsigned long long)oa, (unsigned long long)os, (unsigned long long)r.address,
                           (unsigned long long)r.size);
            }
            break;
        }
        default: break;
        }
        p += h->size;
    }
}

uint64_t nvn_submit_prepare(const uint64_t* handles, int n) {
    const uint64_t now = flight_begin();
    copy_use(handles, n, now, "QueueSubmitCommands");
    for (int i = 0; i < n; i++) resolve_deferred((const uint8_t*)(uintptr_t)handles[i], 0);
    if (now % 3600 == 0)
        rt_log("nvn: deferred binds at submit %llu: %llu reads, %llu handle arrays and %llu buffer ranges changed since "
               "recording",
               (unsigned long long)now, (unsigned long long)P.reads.load(), (unsigned long long)P.changed.load(),
               (unsigned long long)P.buf_changed.load());
    return now;
}

void nvn_submit_prepare_async(const uint64_t* handles, uint64_t* out, int n) {
    const uint64_t now = nvn_submit_next();
    const uint64_t replayed = gfx_replayed_submits();
    uint8_t own_local[32];
    uint8_t* own = n <= 32 ? own_local : (uint8_t*)malloc((size_t)n);
    if (!own) rt_fatal("nvn: out of memory (submit of %d handles)", n);
    copy_use_async(handles, out, own, n, now, replayed);
    for (int i = 0; i < n; i++) {
        const int nd = resolve_deferred((const uint8_t*)(uintptr_t)out[i], 0);
        if (own[i]) ((copy_prefix*)(uintptr_t)out[i] - 1)->deferred = nd ? 2 : 1;
    }
    if (own != own_local) free(own);
    if (now % 7200 == 0) {
        const NvnCopyStats st = nvn_copy_stats();
        rt_log("nvn: asynchronous replay at submit %llu: %llu recording clones so far, %u copies waiting for the replay",
               (unsigned long long)now, (unsigned long long)st.clones, (unsigned)st.zombies);
    }
}

NvnPrepStats nvn_prep_stats() { return {P.reads.load(), P.changed.load(), P.buf_changed.load()}; }
