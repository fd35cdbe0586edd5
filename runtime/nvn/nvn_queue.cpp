// Syncs, events and queues.
//
// Several guest threads may submit at once. Synchronous preparation and submission take no lock
// here; asynchronous ones hold submit_lock around preparation and the back end's submit, so the
// replay thread receives submissions in the order they were prepared. last_fence only rises, by
// compare-and-exchange. Submissions, finishing and fence waits give the virtual core up.
#include "nvn/nvn_queue.h"

#include <cstdlib>

#include "nvn/diag.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_prep.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

// Asynchronous submissions of up to this many handles use an array on the stack; longer ones go
// through malloc.
constexpr int LOCAL_HANDLES = 32;

// Highest fence any submission has returned, shared by all queues; 0 until the first one.
uint64_t g_last_fence;
PlatMutex g_submit_lock;

// A failed exchange reloads cur, so the loop retries only while f is still higher. With cur 7 and
// f 9, if another thread stores 10 first, cur becomes 10 and the 10 stays.
void raise_fence(uint64_t f) {
    uint64_t cur = __atomic_load_n(&g_last_fence, __ATOMIC_ACQUIRE);
    while (f > cur && !__atomic_compare_exchange_n(&g_last_fence, &cur, f, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

sync_t* sync_of(const Cpu* c) { return (sync_t*)arg_p(c, 0); }

}  // namespace

uint64_t nvn_fence_last() { return __atomic_load_n(&g_last_fence, __ATOMIC_ACQUIRE); }

// A count of 0 is valid even with null handles, and still reaches the back end and yields a fence.
void nvn_queue_submit(queue_t* q, int32_t count, const uint64_t* handles) {
    if (count < 0 || (count > 0 && !handles))
        rt_fatal("nvn: QueueSubmitCommands with %d handles at %p", count, (const void*)handles);
    // Given up before g_submit_lock is taken, so a thread queuing for that lock does not hold the
    // virtual core meanwhile.
    int away = kern_core_away();
    __atomic_fetch_add(&q->submits, 1, __ATOMIC_RELAXED);
    if (__atomic_load_n(&diag_watch_on, __ATOMIC_ACQUIRE)) diag_watch_submit(handles, count);
    const GfxBackend* be = gfx_backend();
    uint64_t fence;
    if (gfx_replay_async() == 1) {
        // Preparation may swap a handle for a clone, so the results go to a separate list and the
        // game's array stays as it was.
        uint64_t local[LOCAL_HANDLES];
        uint64_t* list = local;
        if (count > LOCAL_HANDLES) {
            list = (uint64_t*)malloc((size_t)count * sizeof *list);
            if (!list) rt_fatal("nvn: out of memory (submit of %d handles)", count);
        }
        plat_mutex_lock(&g_submit_lock);
        nvn_submit_prepare_async(handles, list, count);
        fence = be->submit(list, count);
        plat_mutex_unlock(&g_submit_lock);
        // The list ends with this call, so a back end replaying later cannot rely on the pointer
        // it was given.
        if (list != local) free(list);
    } else {
        const uint64_t number = nvn_submit_prepare(handles, count);
        fence = be->submit(handles, count);
        // Only after submit has returned: with 5 and 6 in flight nvn_sync_replayed answers 4, and
        // still 4 if 6 finishes first.
        nvn_submit_finished(number);
    }
    raise_fence(fence);
    kern_core_back(&away);
}

// ---- syncs ----

NVN_ENTRY(nvnSyncInitialize) {
    sync_t* s = sync_of(c);
    s->magic = NVN_MAGIC_SYNC;
    // Until nvnQueueFenceSync sets this, nvnSyncWait reports a timeout at once, whatever timeout
    // was passed.
    s->fenced = 0;
    s->fence = 0;
    ret_x(c, 1);
}

NVN_ENTRY(nvnSyncFinalize) { sync_of(c)->magic = 0; }

// Submits nothing and does not read the queue argument: the sync takes the newest fence of all
// queues, so waiting on it may also cover other queues' work.
NVN_ENTRY(nvnQueueFenceSync) {
    sync_t* s = (sync_t*)arg_p(c, 1);
    s->fenced = 1;
    s->fence = nvn_fence_last();
}

NVN_ENTRY(nvnSyncWait) {
    const sync_t* s = sync_of(c);
    if (!s->fenced) {
        ret_x(c, NVN_SYNC_WAIT_RESULT_TIMEOUT_EXPIRED);
        return;
    }
    const GfxBackend* be = gfx_backend();
    if (__atomic_load_n(&diag_watch_on, __ATOMIC_ACQUIRE))
        diag_watch_note("wait sync %p fence %llu (done %llu)", (const void*)s, (unsigned long long)s->fence,
                        (unsigned long long)be->fence_done());
    // A finished fence is answered without giving up the core. Both successful paths call
    // cpu_synced with the sync's own fence before reporting; a timeout does not.
    if (be->fence_done() >= s->fence) {
        be->cpu_synced(s->fence);
        ret_x(c, NVN_SYNC_WAIT_RESULT_ALREADY_SIGNALED);
        return;
    }
    int away = kern_core_away();
    const int ok = be->fence_wait(s->fence, arg_x(c, 1));
    kern_core_back(&away);
    if (ok) {
        be->cpu_synced(s->fence);
        ret_x(c, NVN_SYNC_WAIT_RESULT_CONDITION_SATISFIED);
    } else {
        ret_x(c, NVN_SYNC_WAIT_RESULT_TIMEOUT_EXPIRED);
    }
}

// ---- events ----

NVN_ENTRY(nvnEventBuilderSetDefaults) {
    ev_builder_t* b = (ev_builder_t*)arg_p(c, 0);
    b->pool = nullptr;
    b->off = 0;
}

NVN_ENTRY(nvnEventBuilderSetStorage) {
    ev_builder_t* b = (ev_builder_t*)arg_p(c, 0);
    b->pool = (pool_t*)arg_p(c, 1);
    b->off = (int64_t)arg_x(c, 2);
}

NVN_ENTRY(nvnEventInitialize) {
    ev_t* e = (ev_t*)arg_p(c, 0);
    const ev_builder_t* b = (const ev_builder_t*)arg_p(c, 1);
    const pool_t* p = b->pool;
    // A null pool and a pool without an address both end up as 0 and are refused below, as is a
    // GPU-only address such as 0x8000001000, which the CPU could not read. The event is then left
    // unwritten.
    const uint64_t mem = p ? (uint64_t)(uintptr_t)p->mem : 0;
    if (!mem || nvn_gpu_only(mem)) {
        rt_log("nvn: EventInitialize without CPU-visible storage (pool %p)", (const void*)p);
        ret_x(c, 0);
        return;
    }
    e->magic = NVN_MAGIC_EVNT;
    // The value lives in the pool's memory, not in the event, so the pool's storage must outlive
    // it.
    e->val = (volatile uint32_t*)(uintptr_t)(mem + (uint64_t)b->off);
    ret_x(c, 1);
}

NVN_ENTRY(nvnEventFinalize) { ((ev_t*)arg_p(c, 0))->magic = 0; }

NVN_ENTRY(nvnEventGetValue) { ret_x(c, *((const ev_t*)arg_p(c, 0))->val); }

// Mode 1 adds, wrapping at 32 bits; any other mode stores. From 5, value 3 gives 8 or 3.
NVN_ENTRY(nvnEventSignal) {
    const ev_t* e = (const ev_t*)arg_p(c, 0);
    const uint32_t mode = (uint32_t)arg_x(c, 1);
    const uint32_t value = (uint32_t)arg_x(c, 2);
    *e->val = mode == 1 ? *e->val + value : value;
}

// ---- queue builders and queues ----

namespace {
queue_builder_t* qb(const Cpu* c) { return (queue_builder_t*)arg_p(c, 0); }
}  // namespace

// The device is left alone, so it must be set separately.
NVN_ENTRY(nvnQueueBuilderSetDefaults) {
    queue_builder_t* b = qb(c);
    b->flags = 0;
    b->cmd_sz = 0x10000;
    b->comp_sz = 0x40000;
    b->ctl_sz = 0x4000;
    b->flush = 0x1000;
    b->mem = nullptr;
    b->mem_sz = 0;
}
NVN_ENTRY(nvnQueueBuilderSetDevice) { qb(c)->dev = arg_p(c, 1); }
NVN_ENTRY(nvnQueueBuilderSetFlags) { qb(c)->flags = (uint32_t)arg_x(c, 1); }
NVN_ENTRY(nvnQueueBuilderSetCommandMemorySize) { qb(c)->cmd_sz = arg_x(c, 1); }
NVN_ENTRY(nvnQueueBuilderSetComputeMemorySize) { qb(c)->comp_sz = arg_x(c, 1); }
NVN_ENTRY(nvnQueueBuilderSetControlMemorySize) { qb(c)->ctl_sz = arg_x(c, 1); }
NVN_ENTRY(nvnQueueBuilderSetCommandFlushThreshold) { qb(c)->flush = arg_x(c, 1); }
NVN_ENTRY(nvnQueueBuilderSetQueueMemory) {
    qb(c)->mem = arg_p(c, 1);
    qb(c)->mem_sz = arg_x(c, 2);
}
// Rounds the sum up to 4096 bytes: the defaults give 0x54000, already a multiple, while one byte
// more would give 0x55000.
NVN_ENTRY(nvnQueueBuilderGetQueueMemorySize) {
    const queue_builder_t* b = qb(c);
    ret_x(c, (b->cmd_sz + b->comp_sz + b->ctl_sz + 4095) & ~4095ull);
}

// Takes only the device from the builder; its sizes, flags and memory are not read here.
NVN_ENTRY(nvnQueueInitialize) {
    queue_t* q = (queue_t*)arg_p(c, 0);
    const queue_builder_t* b = (const queue_builder_t*)arg_p(c, 1);
    q->magic = NVN_MAGIC_QUEU;
    q->dev = b->dev;
    q->submits = 0;
    if (rt_trace & RT_TRACE_GFX) rt_log("nvn: QueueInitialize %p", (void*)q);
    ret_x(c, 1);
}
NVN_ENTRY(nvnQueueFinalize) { ((queue_t*)arg_p(c, 0))->magic = 0; }
NVN_ENTRY(nvnQueueGetError) {
    if (uint8_t* info = (uint8_t*)arg_p(c, 1)) info[0] = 0;
    ret_x(c, 0);
}
// Nothing to push out: nvn_queue_submit hands commands to the back end before it returns.
NVN_ENTRY(nvnQueueFlush) {}
NVN_ENTRY(nvnQueueFinish) {
    const GfxBackend* be = gfx_backend();
    int away = kern_core_away();
    be->finish();
    kern_core_back(&away);
    // Read after finish, since an earlier value could miss fences completed during the wait.
    be->cpu_synced(be->fence_done());
}
NVN_ENTRY(nvnQueueSubmitCommands) {
    // The count is cut to a signed 32-bit value, so 0xFFFFFFFF arrives as -1 and stops the
    // process.
    nvn_queue_submit((queue_t*)arg_p(c, 0), (int32_t)arg_x(c, 1), (const uint64_t*)arg_p(c, 2));
}
