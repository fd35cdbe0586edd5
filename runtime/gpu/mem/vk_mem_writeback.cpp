// Mirror write-back, write merging and verification.
//
// The write-back lists, the snapshot lists and the current submission's chunks belong to the
// recording thread, except each slice thread's own list (wb_mine), which only that thread appends
// to; the recording thread joins them under wb_local_lock once the slices finished. The completion
// thread touches only the reuse pools (snap_pool_lock, the sparse cache's lock) and the verify
// counters (atomic adds). The merge and sparse pipelines are created on the recording thread.
#include "gpu/mem/vk_mem_writeback.h"

#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "base/log.h"
#include "mirror_sparse.spv.h"
#include "platform/platform.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "wb_merge.spv.h"

namespace {

typedef unsigned long long ull;

constexpr uint64_t PAGE = 4096;
constexpr uint64_t MERGE_MAX = 0x400000;        // larger shader writes are copied back whole
constexpr uint64_t GROUP_SPAN = 0x4000000;      // a merge group's bound ranges
// A group of this many words dispatches 0x3FFFC0 / 64 = 65535 work groups, the smallest
// maxComputeWorkGroupCount a Vulkan device may report, so record_merge needs no check of the
// device limit.
constexpr uint64_t GROUP_WORDS = 0x3FFFC0;      // 65535 work groups of 64
constexpr int SNAP_POOL_MAX = 32;
constexpr uint64_t SNAP_POOL_BYTES = 0x1000000;
constexpr int SPARSE_READY_MAX = 8;
constexpr uint64_t SPARSE_CACHE_BYTES = 0x200000;
constexpr uint64_t SPARSE_REGION_MAX = 64 * 1024;
constexpr int SPARSE_MIN = 64;                  // more than 63 regions
constexpr uint64_t VERIFY_BYTES = 0x400000;
constexpr int VERIFY_SAMPLES = 64;
constexpr int MISMATCH_LOGGED = 16;

// One slice thread's write-back ranges. The list is linked into wb_locals once and stays there.
// vk_mem_mirror_end empties it by setting n to 0, so the array is used again by the next
// submission.
struct WbLocal {
    MRange* a;
    int n, cap;
    WbLocal* next;
};

// One shader-written range and its place in a snapshot chunk. Offsets and sizes are in bytes, and
// off counts alike in the pool's mirror (mbuf) and its imported buffer (buf). The chunk is held as
// an index because growing the chunks array may move it.
struct SnapRange {
    PoolRec* r;
    uint64_t off, size;
    uint64_t soff;  // in the chunk
    int chunk;
};

// Copied by value between the submission's list, the completion list and the reuse pool. Whichever
// holds it last owns the buffer.
struct SnapChunk {
    VkBuffer buf;
    VmaAllocation alloc;
    uint64_t size;
    uint64_t used;  // all ones: reserved whole
    int host;
    void* map;  // host chunks
};

// The chunks of one submission, handed to snap_free at its completion.
struct SnapFree {
    int n;
    SnapChunk c[1];
};

struct SparseRange {
    uint32_t start, words;
};

// A mapped list of word ranges that several pools' dispatches can share. Each dispatch appends its
// ranges at used and passes its first index as a push constant.
struct SparseBatch {
    VkBuffer buffer;
    VmaAllocation allocation;
    SparseRange* ranges;
    VkDeviceSize bytes;
    uint32_t used;
};

struct VSample {
    PoolRec* r;
    uint64_t off, len, dst;
    uint64_t mgen;  // the pool's, when sampled (generations are 64-bit)
};

// One submission's verification job. It owns the host buffer that the samples are copied into, and
// verify_cb destroys that buffer and frees the job.
struct VJob {
    uint32_t sub;
    int n;
    VkBuffer buf;
    VmaAllocation alloc;
    const uint8_t* map;
    VSample s[VERIFY_SAMPLES];
};

// tried is set before creation starts, so a failed build is remembered in ok and not repeated for
// each write.
struct MergePipe {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline pipe;
};

struct SparsePipe {
    int tried;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    VkPipeline pipeline;
};

struct SparseCache {
    PlatMutex lock;
    SparseBatch* ready[SPARSE_READY_MAX];
    uint64_t bytes;
    int n;
    int closed;
};

// The state of one submission runs through these lists: wbl takes ranges to copy back whole, snl
// takes ranges to merge, and chunks holds the buffers behind snl. The pool, the cache and the
// verify cursor outlive a submission.
struct WriteBack {
    MRange* wbl;
    int nwbl, cwbl;
    WbLocal* wb_locals;
    PlatMutex wb_local_lock;
    SnapRange* snl;
    // Entries below snl_copied already have their snapshot copy recorded and those from it up to
    // nsnl still wait for vk_mem_snap_prologue.
    int nsnl, csnl, snl_copied;
    SnapRange* sorted;
    int csorted;
    SnapChunk* chunks;
    int nchunks, cchunks;
    SnapChunk snap_pool[SNAP_POOL_MAX];
    int nsnap_pool;
    uint64_t snap_pool_bytes;
    PlatMutex snap_pool_lock;
    int snap_closed;  // the device is going: completing chunks are destroyed
    MergePipe wm;
    // -1 means the setting has not been read yet; merging() replaces it with 0 or 1.
    int merge_on = -1;
    int mirror_sparse;
    SparsePipe sparse_copy;
    SparseCache sparse_cache;
    SparseBatch* batch;  // of the copy_ranges call being recorded
    // Set when no batch could be had, so the remaining pools use plain copy regions without trying
    // the allocation again. wb_sparse_finish clears it.
    int batch_failed;
    // Where the next verification resumes: an index into the mirror list and a byte offset inside
    // that pool's mirror.
    int ver_i;
    uint64_t ver_off;
    int64_t v_pages, v_skipped, v_mismatch;
    int mismatches_logged;
};
WriteBack g_writeback;

thread_local WbLocal* wb_mine;


// The next multiple of a at or above v; a must not be zero but need not be a power of two. For
// example, align_up(100, 64) is 163 / 64 * 64 = 128.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Storage-buffer descriptors must start at multiples of this.
uint64_t storage_align(const VkCtx* c) {
    const uint64_t a = c->props.limits.minStorageBufferOffsetAlignment;
    return a > 16 ? a : 16;
}

// A buffer of size bytes in host memory, mapped (random: the CPU reads it, else writes it in
// order); its mapping, or null.
void* host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, int random, VkMemoryPropertyFlags required, VkBuffer* b,
                  VmaAllocation* a) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // The buffer stays mapped for its whole life, so callers need no unmap before
    // vmaDestroyBuffer. Sequential-write memory may be uncached, hence the random flag for buffers
    // the CPU reads back.
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | (random ? VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT
                                                          : VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT);
    ai.requiredFlags = required;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, b, a, &info) != VK_SUCCESS) return nullptr;
    return info.pMappedData;
}

// ---- snapshot chunks ----

void chunk_destroy(const SnapChunk& k) {
    if (k.buf) vmaDestroyBuffer(vk_ctx()->vma, k.buf, k.alloc);
}

// A chunk of at least size bytes for this submission (host: mapped, for entry lists), reused from
// the pool where one fits; its index, or -1.
int chunk_new(uint64_t size, int host) {
    // Sizes are a power-of-two multiple of the minimum, which makes chunks interchangeable between
    // submissions: a device request of 1.5 MiB gets 2 MiB and a host request of 100 KiB gets 128
    // KiB.
    uint64_t want = host ? 64 * 1024 : 1024 * 1024;
    while (want < size) want *= 2;
    SnapChunk k{};
    bool found = false;
    plat_mutex_lock(&g_writeback.snap_pool_lock);
    int best = -1;
    for (int i = 0; i < g_writeback.nsnap_pool; i++) {
        const SnapChunk& p = g_writeback.snap_pool[i];
        // Host and device chunks are kept apart because a caller asking for a host chunk writes
        // through its mapping. Among those large enough the smallest wins, leaving large chunks
        // for large requests.
        if (p.host == host && p.size >= want && (best < 0 || p.size < g_writeback.snap_pool[best].size)) best = i;
    }
    if (best >= 0) {
        k = g_writeback.snap_pool[best];
        g_writeback.snap_pool[best] = g_writeback.snap_pool[--g_writeback.nsnap_pool];
        g_writeback.snap_pool_bytes -= k.size;
        found = true;
    }
    plat_mutex_unlock(&g_writeback.snap_pool_lock);
    if (!found) {
        const VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        vk_mem_mirror_rep()->snap_allocs++;
        if (host) {
            k.map = host_buffer(want, usage, 0, 0, &k.buf, &k.alloc);
            if (!k.map) return -1;
        } else {
            VkBufferCreateInfo bi{};
            bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
            bi.size = want;
            bi.usage = usage;
            VmaAllocationCreateInfo ai{};
            ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
            if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &k.buf, &k.alloc, nullptr) != VK_SUCCESS) return -1;
        }
        k.size = want;
        k.host = host;
    }
    // A reused chunk still carries the fill level of its previous submission.
    k.used = 0;
    vk_mem_grow(&g_writeback.chunks, &g_writeback.cchunks, g_writeback.nchunks + 1);
    g_writeback.chunks[g_writeback.nchunks] = k;
    return g_writeback.nchunks++;
}

// Completion of a submission's chunks: kept for reuse within 32 chunks and 16 MiB, else destroyed.
void snap_free(void* list) {
    SnapFree* f = (SnapFree*)list;
    plat_mutex_lock(&g_writeback.snap_pool_lock);
    for (int i = 0; i < f->n; i++) {
        SnapChunk& k = f->c[i];
        if (!g_writeback.snap_closed && g_writeback.nsnap_pool < SNAP_POOL_MAX &&
            g_writeback.snap_pool_bytes + k.size <= SNAP_POOL_BYTES) {
            g_writeback.snap_pool[g_writeback.nsnap_pool++] = k;
            g_writeback.snap_pool_bytes += k.size;
            // Clearing the handle marks the chunk as handed to the pool, and chunk_destroy in the
            // loop below skips it. The buffers that were not kept are destroyed after the lock is
            // released.
            k.buf = VK_NULL_HANDLE;
        }
    }
    plat_mutex_unlock(&g_writeback.snap_pool_lock);
    for (int i = 0; i < f->n; i++) chunk_destroy(f->c[i]);
    free(f);
}

// ---- the merge pipeline ----

// 1 when write merging is on and its pipeline exists (built on the first call).
int merging() {
    if (g_writeback.merge_on < 0) {
        g_writeback.merge_on = rt_knob("WB_MERGE", "1") != 0;
        rt_log("mem: write-back merge %s (KEZ_WB_MERGE)", g_writeback.merge_on ? "on" : "off");
    }
    if (!g_writeback.merge_on) return 0;
    if (!g_writeback.wm.tried) {
        g_writeback.wm.tried = 1;
        const VkCtx* c = vk_ctx();
        g_writeback.wm.push =
            (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
        bool ok =
            g_writeback.wm.push && vk_push_layout_new(c->device, 4, 8, &g_writeback.wm.dsl, &g_writeback.wm.layout);
        ok = ok && vk_compute_pipeline_new(c->device, k_spv_wb_merge, sizeof k_spv_wb_merge, g_writeback.wm.layout,
                                           &g_writeback.wm.pipe) == VK_SUCCESS;
        if (!ok) rt_log("mem: write-back merge off: its pipeline could not be created");
        g_writeback.wm.ok = ok;
    }
    return g_writeback.wm.ok;
}

// Registers a shader-written range for merging: 1 when it is (or already was), 0 without chunk
// space.
int snap_add(PoolRec* r, uint64_t off, uint64_t size) {
    // A range written again with the same offset and size shares its first entry. Ranges that
    // merely overlap get an entry and a snapshot each.
    for (int i = 0; i < g_writeback.nsnl; i++)
        if (g_writeback.snl[i].r == r && g_writeback.snl[i].off == off && g_writeback.snl[i].size == size) return 1;
    int at = -1;
    for (int i = g_writeback.nchunks - 1; i >= 0 && at < 0; i--) {
        const SnapChunk& k = g_writeback.chunks[i];
        // used of all ones marks a chunk reserved for an entry list, which must not receive
        // snapshots. Testing it first also keeps the subtraction from wrapping.
        if (k.used != ~0ull && k.size - k.used >= size) at = i;
    }
    if (at < 0) {
        at = chunk_new(size > 1024 * 1024 ? size : 1024 * 1024, 0);
        if (at < 0) return 0;
    }
    SnapChunk& k = g_writeback.chunks[at];
    vk_mem_grow(&g_writeback.snl, &g_writeback.csnl, g_writeback.nsnl + 1);
    g_writeback.snl[g_writeback.nsnl++] = SnapRange{r, off, size, k.used, at};
    // Chunk sizes and used are both multiples of 16, so a range that fits still fits once rounded
    // up and used cannot pass size. A 20-byte range at 0 puts the next one at 32.
    k.used += align_up(size, 16);
    return 1;
}

// Orders by pool, then chunk, then offset. Entries that can share a dispatch become neighbours,
// and the first entry of a run has its lowest offset. The order of the pool pointers has no
// meaning beyond grouping equal ones.
int snap_cmp(const void* x, const void* y) {
    const SnapRange* a = (const SnapRange*)x;
    const SnapRange* b = (const SnapRange*)y;
    if (a->r != b->r) return (uintptr_t)a->r < (uintptr_t)b->r ? -1 : 1;
    if (a->chunk != b->chunk) return a->chunk < b->chunk ? -1 : 1;
    return a->off < b->off ? -1 : a->off > b->off ? 1 : 0;
}

// Pushes n storage-buffer descriptors, bindings 0 to n - 1.
void push_buffers(PFN_vkCmdPushDescriptorSetKHR push, VkCommandBuffer cb, VkPipelineLayout layout,
                  const VkDescriptorBufferInfo* bufs, uint32_t n) {
    // Four is the largest set used here: the merge binds four buffers and the sparse copy three. A
    // larger n would write past the array.
    VkWriteDescriptorSet w[4]{};
    for (uint32_t k = 0; k < n; k++) {
        w[k].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[k].dstBinding = k;
        w[k].descriptorCount = 1;
        w[k].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w[k].pBufferInfo = &bufs[k];
    }
    // Through the recorder, in order with the bind and the dispatch around it.
    rec_push(push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, n, w);
}

void barrier(VkCommandBuffer cb, VkPipelineStageFlags2 ss, VkAccessFlags2 sa, VkPipelineStageFlags2 ds,
             VkAccessFlags2 da, int* commands) {
    rec_memory_barrier(cb, ss, sa, ds, da);
    (*commands)++;
}

// The merge of this submission's snapshots: one dispatch per group of one pool and chunk, or, when
// no entry list can be had, every snapshot becomes a plain write-back.
void record_merge(VkCommandBuffer cb, int* commands) {
    const VkCtx* c = vk_ctx();
    MirrorAcc* rep = vk_mem_mirror_rep();
    // Makes the submission's earlier writes visible to the merge: the shader writes into the
    // mirrors as well as the snapshot copies recorded by vk_mem_snap_prologue.
    barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT, commands);
    vk_mem_grow(&g_writeback.sorted, &g_writeback.csorted, g_writeback.nsnl);
    memcpy(g_writeback.sorted, g_writeback.snl, (size_t)g_writeback.nsnl * sizeof(SnapRange));
    qsort(g_writeback.sorted, (size_t)g_writeback.nsnl, sizeof(SnapRange), snap_cmp);
    const uint64_t align = storage_align(c);
    // Enough for the worst case of one group per snapshot: each entry takes 16 bytes and each
    // group start loses less than align bytes to padding. This allocation may move the chunks
    // array.
    const int li = chunk_new((uint64_t)g_writeback.nsnl * (align + 16), 1);
    // The fallback fills wbl, which vk_mem_mirror_end copies after this returns, so these ranges
    // still reach guest memory in the same submission.
    if (li < 0) {
        for (int i = 0; i < g_writeback.nsnl; i++)
            range_add(&g_writeback.wbl, &g_writeback.nwbl, &g_writeback.cwbl, g_writeback.sorted[i].r,
                      g_writeback.sorted[i].off, g_writeback.sorted[i].size);
        return;
    }
    // Reserves the whole chunk for entries. It stays in the submission's chunk list, so snap_free
    // recycles it together with the snapshots.
    g_writeback.chunks[li].used = ~0ull;
    const SnapChunk list = g_writeback.chunks[li];
    uint8_t* map = (uint8_t*)list.map;
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_writeback.wm.pipe);
    (*commands)++;
    const uint32_t sub = vk_mem_mirror_sub();
    uint64_t at = 0;
    for (int i = 0; i < g_writeback.nsnl;) {
        const SnapRange& first = g_writeback.sorted[i];
        PoolRec* r = first.r;
        // The descriptor offset must be aligned, so the bound range starts a little below the
        // first entry. With align 64 and an offset of 100, base is 64 and the entry's word offset
        // is (100 - 64) / 4 = 9.
        const uint64_t base = first.off / align * align;
        uint64_t end = base, words = 0;
        at = align_up(at, align);
        uint32_t* e = (uint32_t*)(map + at);
        int n = 0;
        for (; i < g_writeback.nsnl; i++) {
            const SnapRange& s = g_writeback.sorted[i];
            if (s.r != r || s.chunk != first.chunk) break;
            // The larger end is kept because a range may lie inside an earlier, longer one.
            const uint64_t send = s.off + s.size > end ? s.off + s.size : end;
            // The first entry is taken without a test, which is sound because vk_mem_mirror_wrote
            // admits at most MERGE_MAX: 0x100000 words, well below GROUP_WORDS. Every pass of the
            // outer loop therefore consumes at least one snapshot.
            if (n && (send - base > GROUP_SPAN || words + s.size / 4 > GROUP_WORDS)) break;
            // An entry is four words: the offset in the bound pool range, the offset in the chunk,
            // the length, and the number of words in the group before it, all in words. Ranges of
            // 256 and 128 bytes start at 0 and 64 and make 96 words in total.
            e[n * 4 + 0] = (uint32_t)((s.off - base) / 4);
            e[n * 4 + 1] = (uint32_t)(s.soff / 4);
            e[n * 4 + 2] = (uint32_t)(s.size / 4);
            e[n * 4 + 3] = (uint32_t)words;
            words += s.size / 4;
            end = send;
            n++;
            // Records the newest submission that writes this pool back. verify_cb compares it with
            // the sampled submission.
            __atomic_store_n(&r->wb_sub, sub, __ATOMIC_RELEASE);
        }
        // The bindings are the mirror, the snapshot chunk, the imported buffer and this group's
        // entries. The mirror and the imported buffer use the same base, so one entry offset
        // serves both.
        const VkDescriptorBufferInfo bufs[4] = {{r->mbuf, base, end - base},
                                                {g_writeback.chunks[first.chunk].buf, 0, VK_WHOLE_SIZE},
                                                {r->buf, base, end - base},
                                                {list.buf, at, (uint64_t)n * 16}};
        push_buffers(g_writeback.wm.push, cb, g_writeback.wm.layout, bufs, 4);
        const uint32_t pc[2] = {(uint32_t)n, (uint32_t)words};
        rc_vkCmdPushConstants(cb, g_writeback.wm.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
        // Rounds up to whole work groups of 64 words: 96 words need (96 + 63) / 64 = 2 groups. The
        // exact word count goes in the push constants because the last group may be partly filled.
        rc_vkCmdDispatch(cb, (uint32_t)((words + 63) / 64), 1, 1);
        *commands += 3;
        rep->merge_bytes += words * 4;
        rep->merge_dispatches++;
        at += (uint64_t)n * 16;
    }
    // The list chunk was requested without the coherent property, so the CPU's writes must be
    // flushed before the submission reads them.
    vmaFlushAllocation(c->vma, list.alloc, 0, VK_WHOLE_SIZE);
    // Makes the merged words visible to later commands of any kind and to the CPU, which reads the
    // imported pages as ordinary guest memory.
    barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT, commands);
}

// ---- the sparse copy ----

void batch_destroy(SparseBatch* b) {
    vmaDestroyBuffer(vk_ctx()->vma, b->buffer, b->allocation);
    free(b);
}

// Runs when the GPU has finished with the batch. It is kept empty for reuse while the cache is
// open, holds fewer than eight batches and stays within 2 MiB; otherwise it is destroyed outside
// the lock.
void sparse_batch_complete(void* batch) {
    SparseBatch* b = (SparseBatch*)batch;
    SparseCache& sc = g_writeback.sparse_cache;
    plat_mutex_lock(&sc.lock);
    const bool keep = !sc.closed && sc.n < SPARSE_READY_MAX && sc.bytes + b->bytes <= SPARSE_CACHE_BYTES;
    if (keep) {
        b->used = 0;
        sc.ready[sc.n++] = b;
        sc.bytes += b->bytes;
    }
    plat_mutex_unlock(&sc.lock);
    if (!keep) batch_destroy(b);
}

// A batch of at least bytes: the smallest ready one, else a new one; null when none can be had.
SparseBatch* batch_get(VkDeviceSize bytes) {
    SparseCache& sc = g_writeback.sparse_cache;
    plat_mutex_lock(&sc.lock);
    int best = -1;
    for (int i = 0; i < sc.n; i++)
        if (sc.ready[i]->bytes >= bytes && (best < 0 || sc.ready[i]->bytes < sc.ready[best]->bytes)) best = i;
    SparseBatch* b = nullptr;
    if (best >= 0) {
        b = sc.ready[best];
        sc.ready[best] = sc.ready[--sc.n];
        sc.bytes -= b->bytes;
    }
    plat_mutex_unlock(&sc.lock);
    if (b) return b;
    b = (SparseBatch*)calloc(1, sizeof *b);
    if (!b) rt_fatal("vk: out of memory");
    // Coherent memory is required here because wb_sparse_copy writes ranges without flushing them.
    void* map = host_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &b->buffer,
                            &b->allocation);
    if (!map) {
        free(b);
        return nullptr;
    }
    b->ranges = (SparseRange*)map;
    b->bytes = bytes;
    return b;
}

// Builds the pipeline on the first call and remembers the result: later calls test the handle,
// which is null after a failure. Whatever was created before a failure is destroyed by
// vk_mem_sparse_release.
bool sparse_pipeline() {
    SparsePipe& s = g_writeback.sparse_copy;
    if (s.tried) return s.pipeline != VK_NULL_HANDLE;
    s.tried = 1;
    const VkCtx* c = vk_ctx();
    s.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    const bool ok = s.push && vk_push_layout_new(c->device, 3, 4, &s.set, &s.layout) &&
                    vk_compute_pipeline_new(c->device, k_spv_mirror_sparse, sizeof k_spv_mirror_sparse, s.layout,
                                            &s.pipeline) == VK_SUCCESS;
    if (!ok) s.pipeline = VK_NULL_HANDLE;
    return ok;
}

// ---- verification ----

void verify_cb(void* job) {
    VJob* j = (VJob*)job;
    // Host memory that is not coherent needs this before the CPU reads what the GPU copied.
    vmaInvalidateAllocation(vk_ctx()->vma, j->alloc, 0, VK_WHOLE_SIZE);
    int64_t pages = 0, skipped = 0, mismatch = 0;
    for (int i = 0; i < j->n; i++) {
        const VSample& s = j->s[i];
        PoolRec* r = s.r;
        const uint64_t np = (s.len + PAGE - 1) / PAGE;
        // A later submission has written this pool back, so guest memory may already be newer than
        // the sample. The signed difference keeps the test right when the counter wraps: wb_sub 2
        // against sub 0xFFFFFFFF gives 3, which is later.
        if ((int32_t)(rt_load_acquire(&r->wb_sub) - j->sub) > 0) {
            skipped += (int64_t)np;
            continue;
        }
        for (uint64_t p = 0; p < s.len; p += PAGE) {
            const uint64_t n = s.len - p < PAGE ? s.len - p : PAGE;
            const uint8_t* m = j->map + s.dst + p;
            const uint8_t* g = (const uint8_t*)(uintptr_t)(r->import_lo + s.off + p);
            pages++;
            if (!memcmp(m, g, n)) continue;
            const uint64_t addr = r->import_lo + s.off + p;
            vk_mem_track_lock_shared();
            const uint64_t gen = vk_mem_track_page_gen(addr);
            vk_mem_track_unlock_shared();
            // A difference counts as a mismatch only if the page's generation has not passed the
            // one sampled with the pool and the tracker's peek reports nothing for it. Such a page
            // is counted in both pages and skipped, unlike those of a sample skipped whole above.
            if (gen > s.mgen || vk_mem_track_peek(addr, n)) {
                skipped++;
                continue;
            }
            mismatch++;
            // The counter is shared by all jobs, so at most 16 mismatches are logged in the
            // process's life, while the mismatch count goes on.
            if (__atomic_add_fetch(&g_writeback.mismatches_logged, 1, __ATOMIC_RELAXED) > MISMATCH_LOGGED) continue;
            uint64_t a = 0, z = 0;
            while (m[a] == g[a]) a++;
            for (z = n - 1; m[z] == g[z]; z--) {
            }
            char flags[161];
            vk_mem_flag_names(r->flags, flags, sizeof flags);
            rt_log("mem: verify mismatch: pool %#llx+%#llx (%s) offset %#llx: bytes %#x..%#x of the page differ, mirror "
                   "%02x guest %02x at the first (submission %u)",
                   (ull)r->lo, (ull)r->size, flags, (ull)(addr - r->lo), (unsigned)a, (unsigned)z, m[a], g[a], j->sub);
        }
    }
    __atomic_add_fetch(&g_writeback.v_pages, pages, __ATOMIC_RELAXED);
    __atomic_add_fetch(&g_writeback.v_skipped, skipped, __ATOMIC_RELAXED);
    __atomic_add_fetch(&g_writeback.v_mismatch, mismatch, __ATOMIC_RELAXED);
    vmaDestroyBuffer(vk_ctx()->vma, j->buf, j->alloc);
    free(j);
}

// Samples up to 4 MiB of the mirrors, carrying on where the last submission stopped, and records
// their copies into a host buffer compared with guest memory at the submission's completion.
void record_verify(VkCommandBuffer cb, uint64_t fence, int* commands) {
    VJob* j = (VJob*)calloc(1, sizeof *j);
    if (!j) rt_fatal("vk: out of memory");
    uint64_t total = 0;
    vk_mem_pool_lock_shared();
    int nm = 0;
    PoolRec* const* ml = vk_mem_mirror_list_locked(&nm);
    // One visit more than there are mirrors, so that a pass starting in the middle of a pool can
    // return to its beginning. With three mirrors and a start inside the second, the visits are 1,
    // 2, 0, 1.
    for (int visited = 0; nm && total < VERIFY_BYTES && j->n < VERIFY_SAMPLES && visited < nm + 1; visited++) {
        if (g_writeback.ver_i >= nm) g_writeback.ver_i = 0, g_writeback.ver_off = 0;
        PoolRec* r = ml[g_writeback.ver_i];
        const uint64_t span = r->import_hi - r->import_lo;
        if (g_writeback.ver_off < span) {
            uint64_t len = span - g_writeback.ver_off;
            // A mirror of 10 MiB is sampled as 4, 4 and 2 MiB over three submissions, and the
            // third goes on with 2 MiB of the next mirror. ver_off moves with each sample, so
            // nothing is repeated before the list wraps.
            if (len > VERIFY_BYTES - total) len = VERIFY_BYTES - total;
            // The running total is the sample's offset in the host buffer, so samples lie back to
            // back. The pool's generation is taken now, as the reference for guest writes that
            // come after.
            j->s[j->n++] = VSample{r, g_writeback.ver_off, len, total, r->mgen};
            total += len;
            g_writeback.ver_off += len;
        }
        if (g_writeback.ver_off >= span) g_writeback.ver_i++, g_writeback.ver_off = 0;
    }
    vk_mem_pool_unlock_shared();
    if (!j->n) {
        free(j);
        return;
    }
    j->map = (const uint8_t*)host_buffer(total, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, 0, &j->buf, &j->alloc);
    if (!j->map) {
        free(j);
        return;
    }
    j->sub = vk_mem_mirror_sub();
    barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
            VK_ACCESS_2_TRANSFER_READ_BIT, commands);
    for (int i = 0; i < j->n; i++) {
        const VkBufferCopy c{j->s[i].off, j->s[i].dst, j->s[i].len};
        rc_vkCmdCopyBuffer(cb, j->s[i].r->mbuf, j->buf, 1, &c);
        (*commands)++;
    }
    barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
            VK_ACCESS_2_HOST_READ_BIT, commands);
    vk_completion_add(fence, verify_cb, j);
}

// Appends to the calling thread's write-back list: its own while it records a slice.
void wb_append(PoolRec* r, uint64_t off, uint64_t size) {
    if (!vk_mem_counting_quiet()) {
        range_add(&g_writeback.wbl, &g_writeback.nwbl, &g_writeback.cwbl, r, off, size);
        return;
    }
    // A thread's first append creates its list and links it under the lock. Later appends touch
    // just its own list and need no lock, which relies on vk_mem_mirror_end running after the
    // slices have finished.
    if (!wb_mine) {
        WbLocal* l = (WbLocal*)calloc(1, sizeof *l);
        if (!l) rt_fatal("vk: out of memory");
        plat_mutex_lock(&g_writeback.wb_local_lock);
        l->next = g_writeback.wb_locals;
        g_writeback.wb_locals = l;
        plat_mutex_unlock(&g_writeback.wb_local_lock);
        wb_mine = l;
    }
    range_add(&wb_mine->a, &wb_mine->n, &wb_mine->cap, r, off, size);
}

}  // namespace

// Notes a GPU write of size bytes through sp so that it reaches guest memory at the end of the
// submission. A range goes to the merge list when it qualifies and otherwise to a whole copy. Null
// spans, spans without a pool and empty writes are ignored.
void vk_mem_mirror_wrote(const VkMemSpan* sp, uint64_t size, int shader) {
    PoolRec* r = sp ? (PoolRec*)sp->pool : nullptr;
    if (!r || !size) return;
    // A write into the imported buffer of a pool not yet decided: a mirror made later in this
    // submission would be filled before the write runs (vk_mem_use puts the decision off).
    if (rt_load_acquire(&r->mstate) == MS_NONE && rt_load_acquire(&vk_mirror_on))
        __atomic_store_n(&r->iw_sub, vk_mem_mirror_sub(), __ATOMIC_RELEASE);
    // A write that went to another buffer than the mirror, such as the imported one, has nothing
    // to copy back.
    if (rt_load_acquire(&r->mstate) != MS_ON || sp->buffer != r->mbuf) return;
    // The merge works in 32-bit words, so offset and size must be multiples of 4. The quiet test
    // comes before merging() and snap_add because both change state that belongs to the recording
    // thread and a slice thread must not reach them.
    if (shader && !(sp->offset % 4) && !(size % 4) && size <= MERGE_MAX && !vk_mem_counting_quiet() && merging() &&
        snap_add(r, sp->offset, size))
        return;
    wb_append(r, sp->offset, size);
}

// Closes a submission's mirror work and returns the number of commands recorded. The order
// matters: slice lists are joined first, the merge may then add to both wbl and chunks, the chunks
// are handed over, the whole copies follow, and verification samples the mirrors last. The
// snapshot counts are left for vk_mem_snap_reset.
int vk_mem_mirror_end(VkCommandBuffer cb, uint64_t fence) {
    if (!rt_load_acquire(&vk_mirror_on)) return 0;
    int commands = 0;
    plat_mutex_lock(&g_writeback.wb_local_lock);
    for (WbLocal* l = g_writeback.wb_locals; l; l = l->next) {
        for (int i = 0; i < l->n; i++)
            range_add(&g_writeback.wbl, &g_writeback.nwbl, &g_writeback.cwbl, l->a[i].r, l->a[i].off, l->a[i].size);
        l->n = 0;
    }
    plat_mutex_unlock(&g_writeback.wb_local_lock);
    if (g_writeback.nsnl) record_merge(cb, &commands);
    // This comes after record_merge so that the entry list chunk is included. The copy handed to
    // snap_free owns the buffers from here on, and they are recycled only when the fence value
    // completes.
    if (g_writeback.nchunks) {
        SnapFree* f = (SnapFree*)malloc(sizeof(SnapFree) + (size_t)g_writeback.nchunks * sizeof(SnapChunk));
        if (!f) rt_fatal("vk: out of memory");
        f->n = g_writeback.nchunks;
        memcpy(f->c, g_writeback.chunks, (size_t)g_writeback.nchunks * sizeof(SnapChunk));
        vk_completion_add(fence, snap_free, f);
    }
    if (g_writeback.nwbl) {
        MirrorAcc* rep = vk_mem_mirror_rep();
        const int sparse = g_writeback.mirror_sparse;
        // The copies read what any earlier command wrote to the mirrors. Compute is added to the
        // stages because wb_sparse_copy may replace copy regions with a dispatch.
        barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COPY_BIT | (sparse ? VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT : 0),
                VK_ACCESS_2_TRANSFER_READ_BIT | (sparse ? VK_ACCESS_2_SHADER_READ_BIT : 0), &commands);
        const uint32_t sub = vk_mem_mirror_sub();
        // Stored for every pool before its copies are recorded, so a verification job of an
        // earlier submission skips pools whose guest memory this one may change.
        for (int i = 0; i < g_writeback.nwbl; i++)
            __atomic_store_n(&g_writeback.wbl[i].r->wb_sub, sub, __ATOMIC_RELEASE);
        rep->wb_ranges += (uint64_t)g_writeback.nwbl;
        commands += copy_ranges(cb, g_writeback.wbl, g_writeback.nwbl, 0, &rep->wb_bytes, &rep->wb_copies, fence);
        barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT | (sparse ? VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT : 0),
                VK_ACCESS_2_TRANSFER_WRITE_BIT | (sparse ? VK_ACCESS_2_SHADER_WRITE_BIT : 0),
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
                VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT, &commands);
        g_writeback.nwbl = 0;
    }
    if (vk_mem_mirror_verify()) record_verify(cb, fence, &commands);
    vk_mem_mirror_fold();
    return commands;
}

// Chooses how small ranges are copied back. With the setting absent or empty the vendor id
// decides; otherwise "0" turns the compute copy off and any other text turns it on. Turning it on
// also reopens the batch cache that vk_mem_sparse_release closed.
void vk_mem_sparse_settings(uint32_t vendor) {
    const char* v = cfg_word("KEZ_SPARSE_MIRROR_COPY");
    const bool unset = !*v;
    const int on = unset ? vendor == 0x10DE : strcmp(v, "0") != 0;
    g_writeback.mirror_sparse = on;
    rt_log("mem: small write-back ranges are copied by %s (KEZ_SPARSE_MIRROR_COPY=%s)",
           on ? "one compute dispatch a pool" : "copy regions", unset ? "auto" : v);
    if (on) {
        plat_mutex_lock(&g_writeback.sparse_cache.lock);
        g_writeback.sparse_cache.closed = 0;
        plat_mutex_unlock(&g_writeback.sparse_cache.lock);
    }
}

int vk_mem_snap_pending() { return g_writeback.snl_copied < g_writeback.nsnl; }

// Records the snapshot copies registered since the last call, each one once. A copy must run ahead
// of the shader write it covers, or the snapshot would already hold the written data. Set
// after_copies when earlier transfer writes may have touched the mirrors, so that the snapshots
// see them.
void vk_mem_snap_prologue(VkCommandBuffer cb, int after_copies) {
    if (g_writeback.snl_copied >= g_writeback.nsnl) return;
    if (after_copies)
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    MirrorAcc* rep = vk_mem_mirror_rep();
    for (int i = g_writeback.snl_copied; i < g_writeback.nsnl; i++) {
        const SnapRange& s = g_writeback.snl[i];
        const VkBufferCopy c{s.off, s.soff, s.size};
        rc_vkCmdCopyBuffer(cb, s.r->mbuf, g_writeback.chunks[s.chunk].buf, 1, &c);
        rep->snap_bytes += s.size;
    }
    g_writeback.snl_copied = g_writeback.nsnl;
}

// Forgets the submission's snapshots and chunks but keeps the arrays. It destroys nothing, so it
// must follow vk_mem_mirror_end, which passes the chunk buffers to snap_free; resetting earlier
// would lose them.
void vk_mem_snap_reset() {
    g_writeback.nchunks = 0;
    g_writeback.nsnl = 0;
    g_writeback.snl_copied = 0;
}

// Copies a pool's small regions with one dispatch in place of many copy regions. Returns the
// commands recorded, with the regions it took removed from the list and counted in bytes and
// copies. On 0 every region is still there for the caller, though perhaps in another order.
int wb_sparse_copy(VkCommandBuffer cb, PoolRec* r, VkBufferCopy* regions, int* nreg, int nranges, uint64_t* bytes,
                   uint64_t* copies) {
    if (!g_writeback.mirror_sparse || g_writeback.batch_failed || *nreg < SPARSE_MIN) return 0;
    const VkCtx* c = vk_ctx();
    const VkPhysicalDeviceLimits& lim = c->props.limits;
    const uint64_t span = r->import_hi - r->import_lo;
    // Both buffers are bound whole from offset 0, so the entire span must fit in one
    // storage-buffer binding.
    if (lim.maxStorageBufferRange < span) return 0;
    // The candidates first: small regions of whole words.
    int nc = 0;
    uint64_t sum = 0;
    for (int i = 0; i < *nreg; i++) {
        const VkBufferCopy k = regions[i];
        if (k.size <= SPARSE_REGION_MAX && !(k.srcOffset % 4) && !(k.size % 4)) {
            // Swaps each candidate to the front: afterwards regions[0] to regions[nc - 1] are
            // candidates and the rest are not.
            regions[i] = regions[nc];
            regions[nc++] = k;
            sum += k.size;
        }
    }
    const uint64_t list_bytes = (uint64_t)nranges * sizeof(SparseRange);
    // One work group handles one region, so nc must stay within the device's limit. The dispatch
    // is also declined when regions average more than 4096 bytes: 64 regions may hold up to 262144
    // bytes together.
    if (nc < SPARSE_MIN || lim.maxComputeWorkGroupCount[0] < (uint32_t)nc || (uint64_t)nc * 4096 < sum ||
        lim.maxStorageBufferRange < list_bytes)
        return 0;
    if (!sparse_pipeline()) {
        // The pipeline will not appear later, so the method is switched off for all following
        // submissions as well.
        g_writeback.mirror_sparse = 0;
        return 0;
    }
    if (!g_writeback.batch) {
        // Sized for nranges entries of 8 bytes, since the batch is shared by the pools that
        // follow. A pool that no longer fits is left to copy regions by the capacity check below.
        g_writeback.batch = batch_get(list_bytes);
        if (!g_writeback.batch) {
            g_writeback.batch_failed = 1;
            return 0;
        }
    }
    SparseBatch* b = g_writeback.batch;
    if (b->used + (uint64_t)nc > b->bytes / sizeof(SparseRange)) return 0;
    const uint32_t first = b->used;
    for (int i = 0; i < nc; i++) {
        // Only the source offset is stored, so a region must have the same offset in the mirror
        // and in the imported buffer. Both values are in words.
        b->ranges[b->used++] = SparseRange{(uint32_t)(regions[i].srcOffset / 4), (uint32_t)(regions[i].size / 4)};
        *bytes += regions[i].size;
    }
    *copies += (uint64_t)nc;
    SparsePipe& s = g_writeback.sparse_copy;
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipeline);
    const VkDescriptorBufferInfo bufs[3] = {{r->mbuf, 0, span}, {r->buf, 0, span}, {b->buffer, 0, VK_WHOLE_SIZE}};
    push_buffers(s.push, cb, s.layout, bufs, 3);
    rc_vkCmdPushConstants(cb, s.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &first);
    rc_vkCmdDispatch(cb, (uint32_t)nc, 1, 1);
    memmove(regions, regions + nc, (size_t)(*nreg - nc) * sizeof(VkBufferCopy));
    *nreg -= nc;
    // The bind, the descriptors, the push constant and the dispatch.
    return 4;
}

// Hands the batch to the completion of fence and clears the failure mark. The batch must not be
// reused before then because the GPU still reads its ranges; the next copy starts with another
// one.
void wb_sparse_finish(uint64_t fence) {
    if (g_writeback.batch) vk_completion_add(fence, sparse_batch_complete, g_writeback.batch);
    g_writeback.batch = nullptr;
    g_writeback.batch_failed = 0;
}

// Destroys the device objects kept here, and must run while the device and allocator still exist.
// Without a device it does nothing. Clearing the pipeline records also clears tried, so a later
// device can build its own.
void vk_mem_sparse_release() {
    const VkCtx* c = vk_ctx();
    if (!c || !c->device) return;
    if (g_writeback.mirror_sparse) {
        SparseCache& sc = g_writeback.sparse_cache;
        plat_mutex_lock(&sc.lock);
        // Closing and emptying happen under one lock hold, so a batch completing afterwards is
        // destroyed instead of entering a cache that nobody empties. The handles are copied out
        // and destroyed after the lock is released.
        sc.closed = 1;
        const int n = sc.n;
        SparseBatch* ready[SPARSE_READY_MAX];
        memcpy(ready, sc.ready, sizeof ready);
        sc.n = 0;
        sc.bytes = 0;
        plat_mutex_unlock(&sc.lock);
        for (int i = 0; i < n; i++) batch_destroy(ready[i]);
    }
    SparsePipe& s = g_writeback.sparse_copy;
    if (s.pipeline) vkDestroyPipeline(c->device, s.pipeline, nullptr);
    if (s.layout) vkDestroyPipelineLayout(c->device, s.layout, nullptr);
    if (s.set) vkDestroyDescriptorSetLayout(c->device, s.set, nullptr);
    s = SparsePipe{};
    // The merge pipeline and the kept snapshot chunks belong to the device too: the allocator and
    // the device are destroyed next.
    MergePipe& m = g_writeback.wm;
    if (m.pipe) vkDestroyPipeline(c->device, m.pipe, nullptr);
    if (m.layout) vkDestroyPipelineLayout(c->device, m.layout, nullptr);
    if (m.dsl) vkDestroyDescriptorSetLayout(c->device, m.dsl, nullptr);
    m = MergePipe{};
    plat_mutex_lock(&g_writeback.snap_pool_lock);
    // The same scheme as for the batches: snap_free destroys chunks that complete after this
    // instead of pooling them.
    g_writeback.snap_closed = 1;
    const int n = g_writeback.nsnap_pool;
    SnapChunk kept[SNAP_POOL_MAX];
    memcpy(kept, g_writeback.snap_pool, sizeof kept);
    g_writeback.nsnap_pool = 0;
    g_writeback.snap_pool_bytes = 0;
    plat_mutex_unlock(&g_writeback.snap_pool_lock);
    for (int i = 0; i < n; i++) chunk_destroy(kept[i]);
}

// Each counter is read, or taken when reset is set, on its own. While a verification is
// completing, the three values may therefore belong to slightly different moments.
void vk_mem_verify_counts(VkVerifyCounts* out, int reset) {
    int64_t* v[3] = {&g_writeback.v_pages, &g_writeback.v_skipped, &g_writeback.v_mismatch};
    int64_t r[3];
    for (int i = 0; i < 3; i++) r[i] = reset ? rt_take_relaxed(v[i]) : rt_load_acquire(v[i]);
    *out = VkVerifyCounts{r[0], r[1], r[2]};
}
