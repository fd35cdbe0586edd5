// The resources of one command buffer of the draw code: transient CPU-visible memory handed out in
// 256-byte steps from 4 MiB chunks, the descriptor pools its sets came from and the guest ranges
// its commands write. All of it is released by a completion callback once the submission is done;
// whole chunks and descriptor pools are kept for reuse.
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/platform.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"

namespace {

typedef unsigned long long ull;

// Guards both spare lists, their counts and the pool limit, since recording code takes from the
// lists while cb_done gives back to them.
PlatMutex spare_lock = {};
Chunk spare_chunk[SPARE_CHUNKS];
int nspare_chunk;
VkDescriptorPool spare_pool[SPARE_POOLS_MAX];
int nspare_pool;
int spare_pools = 16;

// Grows an array of elem-byte elements to hold one more, doubling from 8.
void grow(void** arr, uint32_t n, uint32_t* cap, size_t elem) {
    // n is the count in use, so growth starts once n reaches the capacity: with 8 held and a
    // capacity of 8, the array goes to 16. realloc may move it, so pointers to elements do not
    // outlive a call.
    if (n < *cap) return;
    const uint32_t c = *cap ? *cap * 2 : 8;
    void* p = realloc(*arr, (size_t)c * elem);
    if (!p) rt_fatal("vk: out of memory");
    *arr = p;
    *cap = c;
}

// Stops the process on failure, so callers need not test the result. The chunk comes back with
// nothing used.
Chunk new_chunk(uint64_t size) {
    VkCtx* c = vk_ctx();
    if (!c) rt_fatal("vk: transient buffer of %llu bytes failed (%d)", (ull)size, (int)VK_ERROR_INITIALIZATION_FAILED);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // Coherent memory lets the CPU write through map without a flush, and the buffer stays mapped
    // until it is destroyed.
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    Chunk k{};
    VmaAllocationInfo info{};
    const VkResult r = vmaCreateBuffer(c->vma, &bi, &ai, &k.buf, &k.alloc, &info);
    if (r != VK_SUCCESS || !info.pMappedData)
        rt_fatal("vk: transient buffer of %llu bytes failed (%d)", (ull)size, (int)r);
    k.map = (uint8_t*)info.pMappedData;
    k.size = size;
    return k;
}

void destroy_chunk(const Chunk& k) {
    VkCtx* c = vk_ctx();
    if (c && k.buf) vmaDestroyBuffer(c->vma, k.buf, k.alloc);
}

}  // namespace

// Gives the calling thread's resources for the submission ex->fence names. The first call with a
// new fence makes them and clears the bound state; the old record is not freed here, because its
// own callback owns it.
CbRes* cb_res(VkExec* ex) {
    DrawCtx* dc = dc_cur();
    if (dc->cur && dc->cur_fence == ex->fence) return dc->cur;
    CbRes* r = (CbRes*)calloc(1, sizeof(CbRes));
    if (!r) rt_fatal("vk: out of memory");
    dc->cur = r;
    dc->cur_fence = ex->fence;
    // A new submission's command buffer: nothing of the old bound state holds.
    memset(&dc->B, 0, sizeof dc->B);
    dc->RS.res_valid = 0;  // nothing bound for a descriptor build skip to keep
    // From here cb_done owns r and frees it. The fence comparison above is what keeps a finished
    // submission's pointer from being used again.
    vk_completion_add(ex->fence, cb_done, r);
    return r;
}

// Hands out size bytes by moving a fill mark through the newest chunk. Sizes round up to 256-byte
// steps, so 300 takes 512 and 0 takes 256, which keeps offsets multiples of 256. Reused chunks are
// not cleared: the caller must write what its commands will read.
uint8_t* scratch(VkExec* ex, uint64_t size, VkBuffer* buf, VkDeviceSize* off) {
    size = (size + 255) & ~(uint64_t)255;
    if (!size) size = 256;
    CbRes* r = cb_res(ex);
    // Earlier chunks are not searched, so what is left at their end stays unused until the
    // submission completes.
    if (r->nchunks) {
        Chunk& k = r->chunks[r->nchunks - 1];
        if (k.size - k.used >= size) {
            *buf = k.buf;
            *off = k.used;
            k.used += size;
            return k.map + *off;
        }
    }
    grow((void**)&r->chunks, r->nchunks, &r->cchunks, sizeof(Chunk));
    Chunk k{};
    // A larger request gets a chunk of exactly its size, full from the start; cb_done later
    // destroys it instead of keeping it.
    if (size <= CB_CHUNK) {
        plat_mutex_lock(&spare_lock);
        if (nspare_chunk > 0) k = spare_chunk[--nspare_chunk];
        plat_mutex_unlock(&spare_lock);
        // The buffer is still null when the spare list was empty. Creating the chunk outside the
        // lock keeps other threads from waiting on it.
        if (!k.buf) k = new_chunk(CB_CHUNK);
    } else {
        k = new_chunk(size);
    }
    k.used = size;
    r->chunks[r->nchunks++] = k;
    *buf = k.buf;
    *off = 0;
    return k.map;
}

// Records a range that commands of this submission write. Only an exact repeat is dropped;
// overlapping ranges are kept apart, and cb_done reports each of them.
void note_written(VkExec* ex, uint64_t addr, uint64_t size) {
    CbRes* r = cb_res(ex);
    for (uint32_t i = 0; i < r->nwritten; i++)
        if (r->written[i].addr == addr && r->written[i].size == size) return;
    grow((void**)&r->written, r->nwritten, &r->cwritten, sizeof(Range));
    r->written[r->nwritten++] = {addr, size};
    vk_mem_gpu_pending_read(addr, size);
}

void cb_done(void* arg) {
    CbRes* r = (CbRes*)arg;
    for (uint32_t i = 0; i < r->nwritten; i++) vk_gpu_written(r->written[i].addr, r->written[i].size);
    VkCtx* c = vk_ctx();
    for (uint32_t i = 0; i < r->npools; i++) {
        if (!c) break;
        // Resetting returns every set of the pool at once, which Vulkan allows only after the
        // commands using them have finished. A pool on the spare list therefore starts empty.
        vkResetDescriptorPool(c->device, r->pools[i], 0);
        plat_mutex_lock(&spare_lock);
        const bool keep = nspare_pool < spare_pools && nspare_pool < SPARE_POOLS_MAX;
        if (keep) spare_pool[nspare_pool++] = r->pools[i];
        plat_mutex_unlock(&spare_lock);
        if (!keep) vkDestroyDescriptorPool(c->device, r->pools[i], nullptr);
    }
    for (uint32_t i = 0; i < r->nchunks; i++) {
        Chunk k = r->chunks[i];
        bool keep = false;
        // Only standard chunks are kept, because scratch takes any spare one for a request of up
        // to CB_CHUNK without checking its size.
        if (k.size == CB_CHUNK) {
            k.used = 0;
            plat_mutex_lock(&spare_lock);
            keep = nspare_chunk < SPARE_CHUNKS;
            if (keep) spare_chunk[nspare_chunk++] = k;
            plat_mutex_unlock(&spare_lock);
        }
        if (!keep) destroy_chunk(k);
    }
    free(r->chunks);
    free(r->pools);
    free(r->written);
    free(r);
}

// Raises the number of pools to keep, up to SPARE_POOLS_MAX. A smaller n changes nothing.
void vk_exec_spare_pools(int n) {
    plat_mutex_lock(&spare_lock);
    if (n > spare_pools) spare_pools = n < SPARE_POOLS_MAX ? n : SPARE_POOLS_MAX;
    plat_mutex_unlock(&spare_lock);
}

// Null when no spare is left; the caller then creates a pool.
VkDescriptorPool vk_draw_spare_pool_take() {
    plat_mutex_lock(&spare_lock);
    VkDescriptorPool p = nspare_pool > 0 ? spare_pool[--nspare_pool] : VK_NULL_HANDLE;
    plat_mutex_unlock(&spare_lock);
    return p;
}

// Nothing is reset here, so the pool must come back with no sets in use. Beyond the limit it is
// destroyed.
void vk_draw_spare_pool_give(VkDescriptorPool p) {
    VkCtx* c = vk_ctx();
    plat_mutex_lock(&spare_lock);
    const bool keep = nspare_pool < spare_pools && nspare_pool < SPARE_POOLS_MAX;
    if (keep) spare_pool[nspare_pool++] = p;
    plat_mutex_unlock(&spare_lock);
    if (!keep && c) vkDestroyDescriptorPool(c->device, p, nullptr);
}

// Searches the spare chunks alone: a buffer still held by a submission gives null.
const uint8_t* vk_draw_cb_spare_map(VkBuffer buf) {
    const uint8_t* m = nullptr;
    plat_mutex_lock(&spare_lock);
    for (int i = 0; i < nspare_chunk && !m; i++)
        if (spare_chunk[i].buf == buf) m = spare_chunk[i].map;
    plat_mutex_unlock(&spare_lock);
    return m;
}
