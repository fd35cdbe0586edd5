// Timeline submission and completion, the part built so far. A submission takes the next timeline
// value, notes it for deferred destruction, records the game's command handles with the replay
// walk (vk_exec: buffer copies on the GPU, nothing drawn), flushes the upload batch ahead of it and
// submits the command buffer with a signal of the value, behind the mirror prologue when copies
// into device-local mirrors wait, after refreshing the shadows of the pools it used; there is no
// closing timestamp. The "vk completion" thread follows the timeline,
// runs the completion callbacks and collects deferred destructions. No watchdog thread yet.
//
// Locks, in order: S.sub_lock (one whole submission) before S.st_lock (issued, done and the
// completion queue); the upload lock and the queue lock are taken under sub_lock, never under
// st_lock. st_lock is never held while a callback runs, while waiting on the GPU or during
// vk_mem_collect. Only submitters (under sub_lock) write issued and the slots; only the completion
// thread advances done. Both are stored atomically so that vk_sync_issued and vk_sync_fence_done
// read them without a lock (a reader may see an older value).
#include "vk_sync.h"

#include <cstdlib>

#include "gfx.h"
#include "log.h"
#include "perfmon.h"
#include "platform/platform.h"
#include "vk.h"
#include "vk_astc.h"
#include "vk_device.h"
#include "vk_exec.h"
#include "vk_mem_census.h"
#include "vk_mem_mirror.h"
#include "vk_mem_shadow.h"
#include "vk_mem_upload.h"
#include "vk_rec.h"

namespace {

constexpr uint64_t NO_LIMIT = 1ull << 62;
constexpr uint64_t SEMAPHORE_WAIT_NS = 100000000;  // the completion thread rereads the counter this often

struct CmdSlot {
    VkCommandBuffer cb;
    uint64_t fence;  // the GPU no longer uses cb once the timeline reached it; 0: free at once
};

struct Pending {
    uint64_t fence;
    void (*fn)(void*);
    void* arg;
};

struct Sync {
    PlatMutex start_lock;
    int32_t started;
    VkCommandPool cmd_pool;
    CmdSlot* slots;
    int nslots;
    uint64_t issued;  // newest value handed to the queue with its signal
    uint64_t done;    // newest value passed by the GPU, its callbacks run and its memory collected
    Pending* queue;   // the qn entries from qhead on are waiting
    int qhead, qn, qcap;
    PlatMutex sub_lock;
    PlatMutex st_lock;
    PlatCond cv_work;  // issued moved, or a callback was added for a value already done
    PlatCond cv_done;  // done moved
};
Sync S;

uint64_t load(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

uint64_t counter(VkCtx* c) {
    uint64_t v = 0;
    if (vkGetSemaphoreCounterValue(c->device, c->timeline, &v) != VK_SUCCESS) v = 0;
    return v;
}

// A submission command buffer the GPU is done with, taken for fence.
int claim_slot(VkCtx* c, uint64_t fence) {
    const uint64_t reached = counter(c);
    for (int i = 0; i < S.nslots; i++)
        if (S.slots[i].fence <= reached) {
            S.slots[i].fence = fence;
            return i;
        }
    rec_drain();
    CmdSlot* s = (CmdSlot*)realloc(S.slots, (size_t)(S.nslots + 1) * sizeof(CmdSlot));
    if (!s) rt_fatal("vk: out of memory (command buffers)");
    S.slots = s;
    if (vk_command_buffer_new(S.cmd_pool, &s[S.nslots].cb) != VK_SUCCESS) rt_fatal("vk: command buffer allocation");
    s[S.nslots].fence = fence;
    return S.nslots++;
}

void completion_main(void* arg) {
    VkCtx* c = (VkCtx*)arg;
    plat_mutex_lock(&S.st_lock);
    uint64_t reached = S.done;
    for (;;) {
        if (reached >= S.issued) {
            if (!S.qn || S.queue[S.qhead].fence > reached) {
                plat_cond_wait(&S.cv_work, &S.st_lock);
                reached = S.done;
                continue;
            }
        } else {
            plat_mutex_unlock(&S.st_lock);
            const uint64_t want = reached + 1;
            VkSemaphoreWaitInfo wi{};
            wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
            wi.semaphoreCount = 1;
            wi.pSemaphores = &c->timeline;
            wi.pValues = &want;
            const VkResult r = vkWaitSemaphores(c->device, &wi, SEMAPHORE_WAIT_NS);
            if (r != VK_SUCCESS && r != VK_TIMEOUT) {
                vk_device_fault_report(r);
                rt_fatal("vk: vkWaitSemaphores failed (%d; device lost?)", (int)r);
            }
            const uint64_t now = counter(c);
            if (now > reached) reached = now;
            plat_mutex_lock(&S.st_lock);
            if (reached > S.issued) reached = S.issued;
        }
        // In queue order: a callback whose value is not reached holds back those behind it.
        while (S.qn && S.queue[S.qhead].fence <= reached) {
            const Pending p = S.queue[S.qhead];
            S.qhead++;
            S.qn--;
            plat_mutex_unlock(&S.st_lock);
            p.fn(p.arg);
            plat_mutex_lock(&S.st_lock);
        }
        if (reached > S.done) {
            plat_mutex_unlock(&S.st_lock);
            vk_mem_collect();
            plat_mutex_lock(&S.st_lock);
            store(&S.done, reached);
            plat_cond_broadcast(&S.cv_done);
        }
        reached = S.done;
    }
}

}  // namespace

void vk_sync_start() {
    if (__atomic_load_n(&S.started, __ATOMIC_ACQUIRE)) return;
    plat_mutex_lock(&S.start_lock);
    if (S.started) {
        plat_mutex_unlock(&S.start_lock);
        return;
    }
    if (!vk_init()) rt_fatal("vk: no usable Vulkan device (see the vk: lines above; KEZ_GPU=null runs without a GPU)");
    // The ASTC pipelines are built now, before the first frame needs them.
    vk_astc_mode();
    VkCtx* c = vk_ctx();
    if (vk_command_pool_new(&S.cmd_pool) != VK_SUCCESS) rt_fatal("vk: submission command pool");
    const uint64_t first = counter(c);
    plat_mutex_lock(&S.st_lock);
    store(&S.issued, first);
    store(&S.done, first);
    plat_mutex_unlock(&S.st_lock);
    vk_mem_note_fence(first);
    if (!plat_thread_spawn(completion_main, c, "vk completion", 0))
        rt_fatal("vk: cannot start the completion thread");
    __atomic_store_n(&S.started, 1, __ATOMIC_RELEASE);
    plat_mutex_unlock(&S.start_lock);
}

uint64_t vk_sync_submit(const uint64_t* handles, int n) {
    vk_sync_start();
    VkCtx* c = vk_ctx();
    plat_mutex_lock(&S.sub_lock);
    const uint64_t fence = S.issued + 1;
    vk_mem_dirty_submit();
    vk_mem_note_fence(fence);
    const int slot = claim_slot(c, fence);
    VkCommandBuffer cb = S.slots[slot].cb;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    vk_crumb(cb, VK_CRUMB_SUBMIT, fence);
    vk_exec_record(cb, handles, n, fence);
    vk_crumb(cb, VK_CRUMB_SUBMIT_END, fence);
    vkEndCommandBuffer(cb);
    // The uploads the walk made (textures it bound) run ahead of the submission.
    vk_upload_flush(0);
    // The prologue: shadows get what the CPU wrote since their last sync, then the copies into
    // mirrors of what the CPU changed since their last use run ahead of the submission.
    vk_mem_shadow_sync();
    VkCommandBufferSubmitInfo ci[2]{};
    uint32_t ncb = 0;
    if (vk_mem_mirror_pending()) {
        const int ps = claim_slot(c, fence);  // may move the slots
        VkCommandBuffer pro = S.slots[ps].cb;
        vkBeginCommandBuffer(pro, &bi);
        vk_mem_mirror_prologue(pro);
        vkEndCommandBuffer(pro);
        ci[ncb].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        ci[ncb++].commandBuffer = pro;
    }
    ci[ncb].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    ci[ncb++].commandBuffer = cb;
    VkSemaphoreSubmitInfo sig{};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig.semaphore = c->timeline;
    sig.value = fence;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = ncb;
    si.pCommandBufferInfos = ci;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &sig;
    vk_queue_lock();
    const VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, VK_NULL_HANDLE);
    vk_queue_unlock();
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        rt_fatal("vk: vkQueueSubmit2 of value %llu failed (%d)", (unsigned long long)fence, (int)r);
    }
    plat_mutex_lock(&S.st_lock);
    store(&S.issued, fence);
    plat_cond_broadcast(&S.cv_work);
    plat_mutex_unlock(&S.st_lock);
    plat_mutex_unlock(&S.sub_lock);
    return fence;
}

uint64_t vk_sync_issued() { return load(&S.issued); }

uint64_t vk_sync_fence_done() { return load(&S.done); }

int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns) {
    const uint64_t p0 = perf_begin();
    vk_sync_start();
    plat_mutex_lock(&S.st_lock);
    int ok = 0;
    if (value <= S.issued) {
        const uint64_t t0 = plat_now_ns();
        for (;;) {
            if (S.done >= value) {
                ok = 1;
                break;
            }
            if (timeout_ns >= NO_LIMIT) {
                plat_cond_wait(&S.cv_done, &S.st_lock);
                continue;
            }
            const uint64_t spent = plat_now_ns() - t0;
            if (spent >= timeout_ns) break;
            plat_cond_wait_ns(&S.cv_done, &S.st_lock, timeout_ns - spent);
        }
    }
    plat_mutex_unlock(&S.st_lock);
    perf_end(1, p0);
    return ok;
}

void vk_sync_finish() {
    vk_sync_start();
    vk_sync_fence_wait(vk_sync_issued(), NO_LIMIT);
    vk_upload_flush(1);
}

void vk_completion_add(uint64_t fence, void (*fn)(void*), void* arg) {
    plat_mutex_lock(&S.st_lock);
    if (S.qhead + S.qn >= S.qcap) {
        if (S.qhead > 0) {
            for (int i = 0; i < S.qn; i++) S.queue[i] = S.queue[S.qhead + i];
            S.qhead = 0;
        } else {
            const int cap = S.qn ? S.qn * 2 : 256;
            Pending* q = (Pending*)realloc(S.queue, (size_t)cap * sizeof(Pending));
            if (!q) rt_fatal("vk: out of memory (completion queue)");
            S.queue = q;
            S.qcap = cap;
        }
    }
    S.queue[S.qhead + S.qn] = Pending{fence, fn, arg};
    S.qn++;
    if (S.done >= fence) plat_cond_broadcast(&S.cv_work);
    plat_mutex_unlock(&S.st_lock);
}
