// Upload batches, staging and deferred destruction.
//
// Everything here is guarded by the upload lock g_upload.lock (recursive: a caller may begin a
// batch, call code that begins it again and end twice). The graphics queue's lock (vk_queue_lock)
// is taken inside it, only around a submission. The texture cache and the pool code take their
// locks before this one and never call in while holding a pool-level lock.
//
// A batch is open (recorded into), then in flight (submitted with its fence), then spare (its
// fence signalled, its staging freed; its command buffer, fence and staging array kept for the
// next batch). Batches finish in submission order on the one queue, so retiring walks the
// in-flight list from the oldest and stops at the first unsignalled fence; nothing here blocks
// except vk_upload_flush(1).
//
// A deferred object carries the batch it waits for (the open one, else the newest begun) and the
// newest timeline value noted then (the submission being recorded, or the last one). It is
// destroyed at the first collection after both have passed; collections run at every flush and
// from the completion thread after each completed timeline value.
//
// The counters read by the census and the fault report are stored with atomics, so those readers
// need not take the lock.
#include "gpu/mem/vk_mem_upload.h"

#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "gpu/device/vk_hooks.h"
#include "base/log.h"
#include "platform/platform.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"

namespace {

struct Staging {
    VkBuffer buf;
    VmaAllocation alloc;
};

struct Batch {
    VkCommandBuffer cb;
    VkFence fence;
    uint64_t seq;
    Staging* stg;  // freed with the batch
    int nstg;
    int cap;
};

struct Dead {
    int kind;  // DEAD_*
    uint64_t handle;
    VmaAllocation alloc;
    uint64_t seq;  // the upload batch it waits for
    uint64_t tl;   // the timeline value it waits for
};

struct Upload {
    PlatRMutex lock;  // the upload lock; all-zero is ready
    VkCommandPool cmd_pool;
    Batch open_b;
    int open_active;
    Batch* inflight;  // oldest first
    int ninflight, cap_inflight;
    Batch* spare;
    int nspare, cap_spare;
    uint64_t next_seq;  // newest batch begun, 0 before the first
    uint64_t done_seq;  // newest batch finished
    Dead* dead;
    int ndead, cap_dead;
    uint64_t tl_noted;
    uint64_t n_cross_defer, cross_defer_tl;
    VmaPool stg_pool;
    int stg_pool_tried;
};
Upload g_upload;

thread_local uint64_t tl_noted_here;

void lock() { plat_rmutex_lock(&g_upload.lock); }
void unlock() { plat_rmutex_unlock(&g_upload.lock); }

// Room for one more element: 16 first, then doubled.
template <typename T>
void grow(T** a, int n, int* cap) {
    if (n < *cap) return;
    const int c = *cap ? *cap * 2 : 16;
    T* p = (T*)realloc(*a, (size_t)c * sizeof(T));
    if (!p) rt_fatal("vk: out of memory (upload bookkeeping)");
    *a = p;
    *cap = c;
}

// The recorder's kind of a GPU object, or -1 for host memory.
int rec_kind(int kind) {
    switch (kind) {
    case DEAD_IMAGE:
    case DEAD_IMAGE_VMA: return 0;
    case DEAD_VIEW: return 1;
    case DEAD_BUFFER_VMA: return 2;
    default: return -1;
    }
}

void destroy(VkCtx* c, const Dead& d) {
    switch (d.kind) {
    case DEAD_IMAGE: vkDestroyImage(c->device, (VkImage)d.handle, nullptr); break;
    case DEAD_IMAGE_VMA: vmaDestroyImage(c->vma, (VkImage)d.handle, d.alloc); break;
    case DEAD_VIEW: vkDestroyImageView(c->device, (VkImageView)d.handle, nullptr); break;
    case DEAD_BUFFER_VMA: vmaDestroyBuffer(c->vma, (VkBuffer)d.handle, d.alloc); break;
    case DEAD_HOST: free((void*)d.handle); break;
    }
}

void defer(int kind, uint64_t handle, VmaAllocation alloc) {
    lock();
    grow(&g_upload.dead, g_upload.ndead, &g_upload.cap_dead);
    const uint64_t tl = g_upload.tl_noted;
    const int rk = rec_kind(kind);
    // Another thread's object deferred while a value it did not note is being recorded: the
    // recording may use it, so it waits for that value like the recording's own objects.
    if (rk >= 0 && vk_sync_issued() < tl && tl_noted_here != tl) {
        rt_store_relaxed(&g_upload.n_cross_defer, g_upload.n_cross_defer + 1);
        rt_store_relaxed(&g_upload.cross_defer_tl, tl);
    }
    g_upload.dead[g_upload.ndead] =
        Dead{kind, handle, alloc, g_upload.open_active ? g_upload.open_b.seq : g_upload.next_seq, tl};
    rt_store_relaxed(&g_upload.ndead, g_upload.ndead + 1);
    if (rk >= 0) rec_check_handle(rk, handle, 0, tl, vk_sync_fence_done());
    unlock();
}

// The staging pool on the memory type of staging buffers: 64 MiB blocks, two always kept.
void staging_pool(VkCtx* c, const VkBufferCreateInfo* bi, const VmaAllocationCreateInfo* ai) {
    if (g_upload.stg_pool_tried) return;
    g_upload.stg_pool_tried = 1;
    VkBufferCreateInfo probe = *bi;
    probe.size = 65536;
    VmaPoolCreateInfo pi{};
    if (vmaFindMemoryTypeIndexForBufferInfo(c->vma, &probe, ai, &pi.memoryTypeIndex) == VK_SUCCESS) {
        pi.blockSize = 64ull << 20;
        pi.minBlockCount = 2;
        if (vmaCreatePool(c->vma, &pi, &g_upload.stg_pool) != VK_SUCCESS) g_upload.stg_pool = nullptr;
    }
    if (g_upload.stg_pool)
        rt_log("vk: staging pool %s (%d blocks of %llu MiB kept)", "created", 2, 64ull);
    else
        rt_log("vk: staging pool %s (%d blocks of %llu MiB kept)", "unavailable: default pool", 0, 0ull);
}

// A new command buffer and unsignalled fence for a batch; failure is fatal.
void batch_new(VkCtx* c, Batch* b) {
    memset(b, 0, sizeof *b);
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vk_command_buffer_new(g_upload.cmd_pool, &b->cb) != VK_SUCCESS ||
        vkCreateFence(c->device, &fi, nullptr, &b->fence) != VK_SUCCESS)
        rt_fatal("vk: upload command buffer");
}

}  // namespace

void retire(VkCtx* c) {
    int k = 0;
    while (k < g_upload.ninflight && vkGetFenceStatus(c->device, g_upload.inflight[k].fence) == VK_SUCCESS) {
        Batch& b = g_upload.inflight[k];
        for (int i = 0; i < b.nstg; i++) vmaDestroyBuffer(c->vma, b.stg[i].buf, b.stg[i].alloc);
        b.nstg = 0;
        rt_store_relaxed(&g_upload.done_seq, b.seq);
        grow(&g_upload.spare, g_upload.nspare, &g_upload.cap_spare);
        g_upload.spare[g_upload.nspare++] = b;
        k++;
    }
    if (!k) return;
    memmove(g_upload.inflight, g_upload.inflight + k, (size_t)(g_upload.ninflight - k) * sizeof(Batch));
    g_upload.ninflight -= k;
}

void collect_locked(VkCtx* c) {
    retire(c);
    uint64_t counter = 0;
    if (c->timeline && vkGetSemaphoreCounterValue(c->device, c->timeline, &counter) != VK_SUCCESS) counter = 0;
    int kept = 0;
    for (int i = 0; i < g_upload.ndead; i++) {
        const Dead d = g_upload.dead[i];
        if (d.seq > g_upload.done_seq || d.tl > counter) {
            g_upload.dead[kept++] = d;
            continue;
        }
        const int rk = rec_kind(d.kind);
        if (rk >= 0) rec_check_handle(rk, d.handle, 1, d.tl, counter);
        destroy(c, d);
    }
    rt_store_relaxed(&g_upload.ndead, kept);
}

VkCommandBuffer vk_upload_begin() {
    lock();
    VkCtx* c = vk_ctx();
    if (!c) rt_fatal("vk: upload before vk_init");
    if (g_upload.open_active) return g_upload.open_b.cb;
    if (!g_upload.cmd_pool && vk_command_pool_new(&g_upload.cmd_pool) != VK_SUCCESS)
        rt_fatal("vk: upload command pool");
    retire(c);
    memset(&g_upload.open_b, 0, sizeof g_upload.open_b);
    if (g_upload.nspare) {
        g_upload.open_b = g_upload.spare[--g_upload.nspare];
        vkResetCommandBuffer(g_upload.open_b.cb, 0);
        vkResetFences(c->device, 1, &g_upload.open_b.fence);
    } else {
        batch_new(c, &g_upload.open_b);
    }
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(g_upload.open_b.cb, &bi);
    rt_store_relaxed(&g_upload.next_seq, g_upload.next_seq + 1);
    g_upload.open_b.seq = g_upload.next_seq;
    vk_crumb(g_upload.open_b.cb, VK_CRUMB_UPLOAD, g_upload.open_b.seq);
    g_upload.open_active = 1;
    return g_upload.open_b.cb;
}

void vk_upload_end() { unlock(); }

uint64_t vk_upload_flush(int wait) {
    lock();
    VkCtx* c = vk_ctx();
    const uint64_t seq = g_upload.next_seq;
    if (c && g_upload.open_active) {
        Batch& b = g_upload.open_b;
        for (int i = 0; i < b.nstg; i++) vmaFlushAllocation(c->vma, b.stg[i].alloc, 0, VK_WHOLE_SIZE);
        vk_crumb(b.cb, VK_CRUMB_UPLOAD_END, b.seq);
        vkEndCommandBuffer(b.cb);
        VkCommandBufferSubmitInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        ci.commandBuffer = b.cb;
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &ci;
        vk_queue_lock();
        const VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, b.fence);
        vk_queue_unlock();
        if (r != VK_SUCCESS) {
            vk_device_fault_report(r);
            rt_fatal("vk: upload submit failed (%d)", (int)r);
        }
        grow(&g_upload.inflight, g_upload.ninflight, &g_upload.cap_inflight);
        g_upload.inflight[g_upload.ninflight++] = b;
        // The in-flight copy owns the staging array now.
        memset(&g_upload.open_b, 0, sizeof g_upload.open_b);
        g_upload.open_active = 0;
    }
    if (c && wait) {
        while (g_upload.ninflight && g_upload.done_seq < seq) {
            const VkResult r = vkWaitForFences(c->device, 1, &g_upload.inflight[0].fence, VK_TRUE, UINT64_MAX);
            // A lost device never signals the fence: waiting again would never end.
            if (r != VK_SUCCESS) {
                vk_device_fault_report(r);
                rt_fatal("vk: upload wait failed (%d)", (int)r);
            }
            retire(c);
        }
    }
    if (c) collect_locked(c);
    unlock();
    return seq;
}

void* vk_staging(VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc) {
    VkCtx* c = vk_ctx();
    if (!c) rt_fatal("vk: upload before vk_init");
    if (!size) size = 16;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    lock();
    staging_pool(c, &bi, &ai);
    if (size <= VK_STAGING_POOLED_MAX) ai.pool = g_upload.stg_pool;
    VkBuffer b;
    VmaAllocation al;
    VmaAllocationInfo info{};
    const VkResult r = vmaCreateBuffer(c->vma, &bi, &ai, &b, &al, &info);
    if (r != VK_SUCCESS) rt_fatal("vk: staging buffer of %llu bytes failed (%d)", (unsigned long long)size, (int)r);
    if (alloc) {
        *alloc = al;
    } else {
        Batch& o = g_upload.open_b;
        grow(&o.stg, o.nstg, &o.cap);
        o.stg[o.nstg++] = Staging{b, al};
    }
    unlock();
    *buf = b;
    return info.pMappedData;
}

void vk_defer_image(VkImage img, VmaAllocation alloc) {
    if (img) defer(alloc ? DEAD_IMAGE_VMA : DEAD_IMAGE, (uint64_t)img, alloc);
}

void vk_defer_view(VkImageView view) {
    if (view) defer(DEAD_VIEW, (uint64_t)view, nullptr);
}

void vk_defer_buffer(VkBuffer buf, VmaAllocation alloc) {
    if (buf) defer(DEAD_BUFFER_VMA, (uint64_t)buf, alloc);
}

void vk_defer_free(void* p) {
    if (p) defer(DEAD_HOST, (uint64_t)p, nullptr);
}

void vk_mem_note_fence(uint64_t v) {
    lock();
    if (v > g_upload.tl_noted) rt_store_relaxed(&g_upload.tl_noted, v);
    tl_noted_here = v;
    unlock();
}

void vk_mem_collect() {
    VkCtx* c = vk_ctx();
    if (!c) return;
    lock();
    collect_locked(c);
    unlock();
}

uint64_t vk_mem_retire_value() {
    lock();
    const uint64_t next = vk_sync_issued() + 1;
    const uint64_t v = next > g_upload.tl_noted ? next : g_upload.tl_noted;
    unlock();
    return v;
}

VkMemDeferStats vk_mem_defer_stats() {
    VkMemDeferStats s;
    s.pending = rt_load_relaxed(&g_upload.ndead);
    s.tl_noted = rt_load_relaxed(&g_upload.tl_noted);
    s.n_cross_defer = rt_load_relaxed(&g_upload.n_cross_defer);
    s.cross_defer_tl = rt_load_relaxed(&g_upload.cross_defer_tl);
    s.next_seq = rt_load_relaxed(&g_upload.next_seq);
    s.done_seq = rt_load_relaxed(&g_upload.done_seq);
    return s;
}
