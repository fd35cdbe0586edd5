// The device-memory allocator.
//
// Holds, per allocator: one block vector per memory type (the default pools), the custom pools
// (each one block vector), the list of dedicated allocations and the per-heap counters.
// Locks: each block vector's `lock` guards its blocks, their placements and their mappings, and is
// held across the vkAllocateMemory of a new block (and the device-memory callback after it); the
// allocator's `list_lock` guards the pool list and the dedicated list; `budget_lock` the budget
// figures last fetched from the driver, taken inside a vector's lock or alone. Counters are
// atomics. Empty blocks are freed after the vector's lock is released. Dedicated memory is
// allocated and freed with no lock held; its callback therefore runs unlocked.
#include "gpu/mem/vk_alloc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace {

// Sizes here are in bytes. An ordinary heap gets blocks of 256 MiB unless the creator of the
// allocator names another size; a heap of 1 GiB or less counts as small and gets an eighth of
// itself, see preferred_block_size.
constexpr VkDeviceSize MIB = 1024 * 1024;
constexpr VkDeviceSize DEFAULT_LARGE_BLOCK = 256 * MIB;
constexpr VkDeviceSize SMALL_HEAP_MAX = 1024 * MIB;
constexpr uint32_t BUDGET_REFRESH_OPS = 30;  // device-memory operations between budget fetches
// These bound the fixed per-heap and per-type arrays of the allocator; vmaCreateAllocator refuses
// a device that reports more, so loops over heaps and types need no further check.
constexpr int MAX_HEAPS = VK_MAX_MEMORY_HEAPS;
constexpr int MAX_TYPES = VK_MAX_MEMORY_TYPES;

// What a placement holds, for bufferImageGranularity: linear (buffers, linear images) and optimal
// images must not share a page; unknown conflicts with everything.
enum SubType : int {
    // The numeric order matters: granularity_conflict sorts a pair by value and decides by the
    // smaller one, so a new kind or a changed order means going through its switch again.
    SUB_FREE = 0,
    SUB_UNKNOWN,
    SUB_BUFFER,
    SUB_IMAGE_UNKNOWN,
    SUB_IMAGE_LINEAR,
    SUB_IMAGE_OPTIMAL,
};

// The relation is symmetric, so the pair is first swapped into rising order and only half of the
// table is written out. For example (optimal, buffer) becomes (buffer, optimal) and conflicts,
// while (linear, buffer) becomes (buffer, linear) and does not. Two optimal images fall to the
// default and may share a page.
bool granularity_conflict(int a, int b) {
    if (a > b) {
        const int t = a;
        a = b;
        b = t;
    }
    switch (a) {
    case SUB_FREE: return false;
    case SUB_UNKNOWN: return true;
    case SUB_BUFFER: return b == SUB_IMAGE_UNKNOWN || b == SUB_IMAGE_OPTIMAL;
    case SUB_IMAGE_UNKNOWN: return b == SUB_IMAGE_UNKNOWN || b == SUB_IMAGE_LINEAR || b == SUB_IMAGE_OPTIMAL;
    case SUB_IMAGE_LINEAR: return b == SUB_IMAGE_OPTIMAL;
    default: return false;
    }
}

// Rounding goes through division, so it also works for a step that is not a power of two; a step
// of 0 or 1 leaves the value as it is. With a step of 256, 300 goes up to 512 and down to 256.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return a > 1 ? (v + a - 1) / a * a : v; }
VkDeviceSize align_down(VkDeviceSize v, VkDeviceSize a) { return a > 1 ? v / a * a : v; }
// The last byte of [a_off, a_off + a_size) and the byte b_off lie on the same page.
bool same_page(VkDeviceSize a_off, VkDeviceSize a_size, VkDeviceSize b_off, VkDeviceSize page) {
    // The masks hold only for a page that is a power of two, and a_size must not be 0, or the last
    // byte would lie before the range. With pages of 1024, a range of 300 bytes at 0 ends at byte
    // 299 and shares its page with offset 512, but not with 1024.
    return ((a_off + a_size - 1) & ~(page - 1)) == (b_off & ~(page - 1));
}

// One occupied range of a block. Free space has no record of its own: it is what lies between
// neighbouring placements and after the last one, as block_fit derives it.
struct Placement {
    VkDeviceSize off, size;
    int type;
};

// One device memory object shared by many allocations. Its fields change under the lock of the
// vector that owns it; `used` is the sum of the placement sizes and leaves out gaps lost to
// alignment, so size minus used is an upper limit on what may still fit.
struct Block {
    VkDeviceMemory mem;
    VkDeviceSize size;
    VkDeviceSize used;  // bytes placed
    Placement* p;       // sorted by offset
    int n, cap;
    // A memory object can be mapped only once at a time, so the block is mapped whole and shared:
    // each mapped allocation holds one reference, and the last one to go unmaps it in vector_free.
    void* map;  // the block's mapping while map_refs > 0
    uint32_t map_refs;
};

// A growing set of blocks that share one memory type. The order of `blocks` carries no meaning
// beyond the order of search, since vector_free moves the last block into a freed slot.
struct Vector {
    PlatMutex lock;
    uint32_t type;
    VkDeviceSize block_size;
    int explicit_size;  // a pool's block size: no dedicated memory, no block above it
    size_t min_blocks, max_blocks;
    Block** blocks;
    int n, cap;
};

}  // namespace

// The handle given to callers. A null `vec` marks dedicated memory and decides which half of the
// fields counts: `vec` and `block` for a share of a block, or `mem`, `prev` and `next` for
// dedicated memory, whose offset stays 0.
struct VmaAllocation_T {
    Vector* vec;   // null for dedicated memory
    Block* block;  // the block holding it
    VkDeviceMemory mem;  // dedicated memory
    VkDeviceSize offset, size;
    uint32_t type;
    int sub;
    // For a share of a block this is the block's mapping plus the allocation's offset. Being
    // non-null also records that the allocation holds one of the block's map references, which
    // vector_free gives back.
    void* map;  // first byte while mapped
    VmaAllocation_T* prev;  // the dedicated list
    VmaAllocation_T* next;
};

struct VmaPool_T {
    Vector v;
    VmaPool_T* next;
};

struct VmaAllocator_T {
    VmaVulkanFunctions fn;
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice dev;
    const VkAllocationCallbacks* cbs;
    VmaAllocatorCreateFlags flags;
    VmaDeviceMemoryCallbacks mem_cb;
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem;
    VkDeviceSize large_block;
    uint32_t api;
    // Indexed by memory type. These start without blocks; the first request that is served from a
    // type's vector creates one.
    Vector def[MAX_TYPES];
    PlatMutex list_lock;
    VmaPool_T* pools;
    VmaAllocation_T* dedicated;
    // Per heap: blocks (dedicated memory counts as a block) and allocations.
    volatile int64_t block_count[MAX_HEAPS], block_bytes[MAX_HEAPS];
    volatile int64_t alloc_count[MAX_HEAPS], alloc_bytes[MAX_HEAPS];
    volatile int32_t memory_count;  // live device memories
    volatile int32_t ops;           // device-memory operations since the budget fetch
    PlatMutex budget_lock;
    // The driver's figures at the last fetch, with the block bytes this allocator held at that
    // moment. heap_budget needs all three from the same fetch, which is why they are written and
    // read under budget_lock.
    VkDeviceSize vk_usage[MAX_HEAPS], vk_budget[MAX_HEAPS], bytes_at_fetch[MAX_HEAPS];
};

namespace {

uint32_t heap_of(const VmaAllocator_T* a, uint32_t type) { return a->mem.memoryTypes[type].heapIndex; }

// Only memory the host can see but that is not coherent needs explicit flushes and invalidates.
// Memory the host cannot see gives false here too, so atom_range skips it.
bool non_coherent(const VmaAllocator_T* a, uint32_t type) {
    const VkMemoryPropertyFlags f = a->mem.memoryTypes[type].propertyFlags;
    return (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && !(f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

// Offsets in a non-coherent type are kept on atom boundaries, so flushes never reach a neighbour.
VkDeviceSize type_min_alignment(const VmaAllocator_T* a, uint32_t type) {
    return non_coherent(a, type) ? a->props.limits.nonCoherentAtomSize : 1;
}

VkDeviceSize preferred_block_size(const VmaAllocator_T* a, uint32_t type) {
    const VkDeviceSize heap = a->mem.memoryHeaps[heap_of(a, type)].size;
    // A small heap gets an eighth of its size so that one block does not claim much of it: a heap
    // of 256 MiB yields blocks of 32 MiB. Larger heaps use the allocator's large block size. The
    // result is rounded up to a multiple of 32 bytes.
    return align_up(heap <= SMALL_HEAP_MAX ? heap / 8 : a->large_block, 32);
}

// ---- budgets ----

void fetch_budget(VmaAllocator_T* a) {
    // The budget structure is chained into the properties query, so the driver fills both in one
    // call. The query runs before budget_lock is taken; only the copying of the results is
    // guarded.
    VkPhysicalDeviceMemoryBudgetPropertiesEXT b{};
    b.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 p{};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    p.pNext = &b;
    a->fn.vkGetPhysicalDeviceMemoryProperties2KHR(a->phys, &p);
    plat_mutex_lock(&a->budget_lock);
    for (uint32_t h = 0; h < a->mem.memoryHeapCount; h++) {
        const VkDeviceSize heap = a->mem.memoryHeaps[h].size;
        const VkDeviceSize blocks = (VkDeviceSize)__atomic_load_n(&a->block_bytes[h], __ATOMIC_RELAXED);
        // A reported usage of 0 while blocks are live is taken as no answer, and the allocator's
        // own byte count stands in for it.
        a->vk_usage[h] = b.heapUsage[h] == 0 && blocks > 0 ? blocks : b.heapUsage[h];
        // A budget of 0 is replaced by 80 percent of the heap, and one above the heap's size is
        // cut to it. For a heap of 1000 bytes, 0 gives 800 and 1200 gives 1000.
        a->vk_budget[h] = b.heapBudget[h] == 0 ? heap * 8 / 10 : b.heapBudget[h] > heap ? heap : b.heapBudget[h];
        a->bytes_at_fetch[h] = blocks;
    }
    // Restarts the count that memory_new and memory_free advance; budgets fetches again once it
    // reaches BUDGET_REFRESH_OPS.
    __atomic_store_n(&a->ops, 0, __ATOMIC_RELAXED);
    plat_mutex_unlock(&a->budget_lock);
}

// Reads the counters one by one without a common lock, so figures taken while other threads
// allocate may not match each other exactly. It never asks the driver, which keeps it cheap enough
// for vector_alloc to call with a vector's lock held.
void heap_budget(VmaAllocator_T* a, uint32_t h, VmaBudget* out) {
    out->statistics.blockCount = (uint32_t)__atomic_load_n(&a->block_count[h], __ATOMIC_RELAXED);
    out->statistics.allocationCount = (uint32_t)__atomic_load_n(&a->alloc_count[h], __ATOMIC_RELAXED);
    out->statistics.blockBytes = (VkDeviceSize)__atomic_load_n(&a->block_bytes[h], __ATOMIC_RELAXED);
    out->statistics.allocationBytes = (VkDeviceSize)__atomic_load_n(&a->alloc_bytes[h], __ATOMIC_RELAXED);
    if (!(a->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT)) {
        // Without the budget extension only this allocator's own blocks are known as usage, and
        // the budget is estimated as 80 percent of the heap.
        out->usage = out->statistics.blockBytes;
        out->budget = a->mem.memoryHeaps[h].size * 8 / 10;
        return;
    }
    // Between fetches the driver's usage moves by what this allocator allocated or freed.
    plat_mutex_lock(&a->budget_lock);
    const VkDeviceSize now = out->statistics.blockBytes;
    // The comparison comes before the subtraction because the values are unsigned and would wrap.
    // With a driver usage of 500, 300 block bytes at the fetch and 200 now, the estimate is 400;
    // if the sum does not exceed the bytes at the fetch, it is 0.
    out->usage = a->vk_usage[h] + now > a->bytes_at_fetch[h] ? a->vk_usage[h] + now - a->bytes_at_fetch[h] : 0;
    out->budget = a->vk_budget[h];
    plat_mutex_unlock(&a->budget_lock);
}

// The one path that refreshes the driver's figures after creation. out must have room for one
// entry per memory heap of the device.
void budgets(VmaAllocator_T* a, VmaBudget* out) {
    if ((a->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) &&
        (uint32_t)__atomic_load_n(&a->ops, __ATOMIC_RELAXED) >= BUDGET_REFRESH_OPS)
        fetch_budget(a);
    for (uint32_t h = 0; h < a->mem.memoryHeapCount; h++) heap_budget(a, h, &out[h]);
}

// ---- device memory ----

VkResult memory_new(VmaAllocator_T* a, uint32_t type, VkDeviceSize size, const void* next, int device_address,
                    VkDeviceMemory* out) {
    // The device-address flag travels in its own structure, which passes `next` on. Linking it in
    // front rather than in place of `next` keeps a dedicated-allocation record in the chain when
    // both apply.
    VkMemoryAllocateFlagsInfo flags{};
    flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    flags.pNext = next;
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.pNext = device_address && (a->flags & VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT) ? &flags : next;
    ai.allocationSize = size;
    ai.memoryTypeIndex = type;
    const VkResult r = a->fn.vkAllocateMemory(a->dev, &ai, a->cbs, out);
    if (r != VK_SUCCESS) return r;
    // The counters move only after the driver succeeded, so a refused allocation leaves nothing to
    // undo. memory_free takes back the same amounts, so its caller must pass the size and type
    // used here.
    const uint32_t h = heap_of(a, type);
    plat_inc64(&a->block_count[h]);
    plat_add64(&a->block_bytes[h], (int64_t)size);
    plat_inc32(&a->memory_count);
    plat_inc32(&a->ops);
    // For a new block of a published vector this runs with that vector's lock held, so a callback
    // that allocates from or frees into the same vector would block on it.
    if (a->mem_cb.pfnAllocate) a->mem_cb.pfnAllocate(a, type, *out, size, a->mem_cb.pUserData);
    return VK_SUCCESS;
}

void memory_free(VmaAllocator_T* a, uint32_t type, VkDeviceMemory m, VkDeviceSize size) {
    // The callback comes before the driver call so that it still sees a live memory handle.
    if (a->mem_cb.pfnFree) a->mem_cb.pfnFree(a, type, m, size, a->mem_cb.pUserData);
    a->fn.vkFreeMemory(a->dev, m, a->cbs);
    const uint32_t h = heap_of(a, type);
    plat_dec64(&a->block_count[h]);
    plat_add64(&a->block_bytes[h], -(int64_t)size);
    plat_dec32(&a->memory_count);
    plat_inc32(&a->ops);
}

// sign is 1 when an allocation is handed out and -1 when it is released. This counts what callers
// hold, while memory_new and memory_free count the device memory behind it; the difference between
// the two byte counts is space in blocks that no allocation holds.
void count_allocation(VmaAllocator_T* a, uint32_t type, VkDeviceSize size, int sign) {
    const uint32_t h = heap_of(a, type);
    plat_add64(&a->alloc_count[h], sign);
    plat_add64(&a->alloc_bytes[h], sign * (int64_t)size);
}

// ---- blocks ----

void vector_init(Vector* v, uint32_t type, VkDeviceSize block_size, int explicit_size, size_t min_blocks,
                 size_t max_blocks) {
    memset(v, 0, sizeof *v);
    v->type = type;
    v->block_size = block_size;
    v->explicit_size = explicit_size;
    v->min_blocks = min_blocks;
    // A maximum of 0 means no limit and is stored as the largest size_t, so later checks need no
    // special case.
    v->max_blocks = max_blocks ? max_blocks : (size_t)-1;
}

// Under the vector's lock.
VkResult block_new(VmaAllocator_T* a, Vector* v, VkDeviceSize size, Block** out) {
    // Room in the array is secured before any device memory is taken, so a failed realloc cannot
    // leave a memory object without an owner. The capacity goes 4, 8, 16 and so on.
    if (v->n == v->cap) {
        const int cap = v->cap ? v->cap * 2 : 4;
        Block** b = (Block**)realloc(v->blocks, sizeof(Block*) * (size_t)cap);
        if (!b) return VK_ERROR_OUT_OF_HOST_MEMORY;
        v->blocks = b;
        v->cap = cap;
    }
    Block* b = (Block*)calloc(1, sizeof(Block));
    if (!b) return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Blocks ask for device-address support because a buffer that needs it may later be placed in
    // any of them; memory_new applies it only when the allocator was created with that flag.
    const VkResult r = memory_new(a, v->type, size, nullptr, 1, &b->mem);
    if (r != VK_SUCCESS) {
        free(b);
        return r;
    }
    b->size = size;
    v->blocks[v->n++] = b;
    *out = b;
    return VK_SUCCESS;
}

// The block must already be out of its vector, or the vector must be in teardown, since nothing
// here takes a lock. A mapping still referenced is ended before the memory goes.
void block_free(VmaAllocator_T* a, uint32_t type, Block* b) {
    if (b->map_refs) a->fn.vkUnmapMemory(a->dev, b->mem);
    memory_free(a, type, b->mem, b->size);
    free(b->p);
    free(b);
}

// The offset at which size bytes of kind `type` fit best (the smallest free gap) in the block;
// the placement's index in *at. False when none does.
bool block_fit(const VmaAllocator_T* a, const Block* b, VkDeviceSize size, VkDeviceSize align, int type,
               VkDeviceSize* off_out, int* at) {
    // A quick rejection by total free bytes. Passing it promises nothing, since the free bytes may
    // be scattered over several gaps.
    if (b->size - b->used < size) return false;
    const VkDeviceSize page = a->props.limits.bufferImageGranularity;
    bool found = false;
    VkDeviceSize best_gap = 0;
    // Gap i lies before placement i, and gap n runs from the last placement to the end of the
    // block, so an empty block is one gap of its full size. i is also the index at which
    // block_place must insert to keep the array sorted.
    for (int i = 0; i <= b->n; i++) {
        const VkDeviceSize lo = i ? b->p[i - 1].off + b->p[i - 1].size : 0;
        const VkDeviceSize hi = i < b->n ? b->p[i].off : b->size;
        // Only a strictly smaller gap replaces the best so far, so among equal gaps the lowest
        // offset wins.
        if (hi - lo < size || (found && hi - lo >= best_gap)) continue;
        VkDeviceSize off = align_up(lo, align);
        // Walks back over the earlier placements that end on the page where the new one would
        // start, as several small ones can share it. One conflict moves the start to the next
        // page. With pages of 1024, a buffer in bytes 0 to 299 and an optimal image aligned to
        // 256, the start goes from 512 to 1024.
        if (page > 1)
            for (int j = i - 1; j >= 0 && same_page(b->p[j].off, b->p[j].size, off, page); j--)
                if (granularity_conflict(b->p[j].type, type)) {
                    off = align_up(off, page);
                    break;
                }
        // Alignment may push the start past the end of the gap; testing that first keeps the
        // unsigned subtraction from wrapping.
        if (off > hi || hi - off < size) continue;
        bool clash = false;
        // Looks at the placements after the gap that begin on the page where the new one would
        // end. Here nothing can be shifted to help, since moving up only brings the end closer to
        // them, so a conflict rules the gap out.
        if (page > 1)
            for (int j = i; j < b->n && same_page(off, size, b->p[j].off, page); j++)
                clash |= granularity_conflict(type, b->p[j].type);
        if (clash) continue;
        found = true;
        best_gap = hi - lo;
        *off_out = off;
        *at = i;
    }
    return found;
}

// Under the vector's lock.
VkResult block_place(VmaAllocator_T* a, Block* b, int at, VkDeviceSize off, VkDeviceSize size, int type,
                     int mapped, void** map) {
    // The steps that can fail, growing the array and mapping, come before the placement is
    // recorded, so on an error the block's placements, used bytes and map references are
    // unchanged.
    if (b->n == b->cap) {
        const int cap = b->cap ? b->cap * 2 : 16;
        Placement* p = (Placement*)realloc(b->p, sizeof(Placement) * (size_t)cap);
        if (!p) return VK_ERROR_OUT_OF_HOST_MEMORY;
        b->p = p;
        b->cap = cap;
    }
    if (mapped) {
        if (!b->map_refs) {
            // Mapped from offset 0 over the whole block, because later mapped allocations anywhere
            // in it reuse this pointer and only add their own offset.
            const VkResult r = a->fn.vkMapMemory(a->dev, b->mem, 0, VK_WHOLE_SIZE, 0, &b->map);
            if (r != VK_SUCCESS) return r;
        }
        b->map_refs++;
        *map = (char*)b->map + off;
    }
    // Shifts the later placements up by one to keep the array sorted by offset, which block_fit
    // relies on to find gaps and neighbours.
    memmove(b->p + at + 1, b->p + at, sizeof(Placement) * (size_t)(b->n - at));
    b->p[at] = Placement{off, size, type};
    b->n++;
    b->used += size;
    return VK_SUCCESS;
}

// What one allocation asks for, passed from allocate down to the block or dedicated path. It is
// copied per memory type, so adjustments made for one type do not carry over to the next.
struct Request {
    VkDeviceSize size, align;
    uint32_t type;
    int sub;
    int mapped;
    int dedicated;  // 0 may go into a block; 1 must not (flag or driver); 2 preferably not
    const void* dedicated_next;  // VkMemoryDedicatedAllocateInfo for the resource, or null
    int device_address;          // dedicated memory may hold a buffer with a device address
};

// Gives the request a memory object of its own, exactly q.size bytes long. The record is linked
// into the dedicated list only after memory and mapping succeeded, so a failure has just those to
// undo and no other thread sees a half-built entry.
VkResult dedicated_new(VmaAllocator_T* a, const Request& q, VmaAllocation_T** out) {
    VmaAllocation_T* al = (VmaAllocation_T*)calloc(1, sizeof(VmaAllocation_T));
    if (!al) return VK_ERROR_OUT_OF_HOST_MEMORY;
    VkResult r = memory_new(a, q.type, q.size, q.dedicated_next, q.device_address, &al->mem);
    if (r != VK_SUCCESS) {
        free(al);
        return r;
    }
    if (q.mapped && (r = a->fn.vkMapMemory(a->dev, al->mem, 0, VK_WHOLE_SIZE, 0, &al->map)) != VK_SUCCESS) {
        memory_free(a, q.type, al->mem, q.size);
        free(al);
        return r;
    }
    al->size = q.size;
    al->type = q.type;
    al->sub = q.sub;
    plat_mutex_lock(&a->list_lock);
    al->next = a->dedicated;
    if (al->next) al->next->prev = al;
    a->dedicated = al;
    plat_mutex_unlock(&a->list_lock);
    count_allocation(a, q.type, q.size, 1);
    *out = al;
    return VK_SUCCESS;
}

VkResult vector_alloc(VmaAllocator_T* a, Vector* v, const Request& q, VmaAllocation_T** out) {
    // No block of this vector is made larger than block_size, so such a request could never fit;
    // the caller may then turn to dedicated memory.
    if (q.size > v->block_size) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    VmaAllocation_T* al = (VmaAllocation_T*)calloc(1, sizeof(VmaAllocation_T));
    if (!al) return VK_ERROR_OUT_OF_HOST_MEMORY;
    plat_mutex_lock(&v->lock);
    Block* b = nullptr;
    VkDeviceSize off = 0;
    int at = 0;
    // The first block with a fitting gap is taken, not the best over all blocks; only within a
    // block does block_fit look for the tightest gap.
    for (int i = 0; i < v->n && !b; i++)
        if (block_fit(a, v->blocks[i], q.size, q.align, q.sub, &off, &at)) b = v->blocks[i];
    VkResult r = VK_SUCCESS;
    bool fresh = false;
    if (!b) {
        // A default vector's block that the budget cannot take, or the driver refuses, is tried
        // at a half, a quarter and an eighth of its size while the request still fits; then the
        // caller falls back to memory of the request's own size.
        VmaBudget bud;
        heap_budget(a, heap_of(a, v->type), &bud);
        const VkDeviceSize free_budget = bud.usage < bud.budget ? bud.budget - bud.usage : 0;
        r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        VkDeviceSize size = v->block_size;
        // With blocks of 256 MiB, a request of 40 MiB and 100 MiB of budget left, 256 and 128 are
        // skipped, 64 is tried, and the loop ends because 32 would be too small. A pool's vector
        // makes one attempt at its full size without regard to the budget. At max_blocks the loop
        // does not run and r stays out of device memory.
        for (int shift = 0; (size_t)v->n < v->max_blocks; shift++, size /= 2) {
            if (v->explicit_size || size <= free_budget) r = block_new(a, v, size, &b);
            if (r == VK_SUCCESS || v->explicit_size || shift == 3 || size / 2 < q.size) break;
        }
        // Offset 0 of an empty block meets any alignment and has no neighbours, so no fit search
        // is needed.
        if (r == VK_SUCCESS) fresh = true, off = 0, at = 0;
    }
    if (r == VK_SUCCESS) r = block_place(a, b, at, off, q.size, q.sub, q.mapped, &al->map);
    // A block made for a request that then failed (its mapping) is not kept.
    const bool drop = r != VK_SUCCESS && fresh && (size_t)v->n > v->min_blocks;
    // The new block was appended last and the lock has been held since, so lowering the count
    // removes exactly that block. Its memory is freed below, after the unlock.
    if (drop) v->n--;
    plat_mutex_unlock(&v->lock);
    if (r != VK_SUCCESS) {
        if (drop) block_free(a, v->type, b);
        free(al);
        return r;
    }
    al->vec = v;
    al->block = b;
    al->offset = off;
    al->size = q.size;
    al->type = q.type;
    al->sub = q.sub;
    count_allocation(a, q.type, q.size, 1);
    *out = al;
    return VK_SUCCESS;
}

// Takes the allocation out of its block and may retire one empty block of the vector. The record
// itself is not freed here; release does that afterwards.
void vector_free(VmaAllocator_T* a, VmaAllocation_T* al) {
    Vector* v = al->vec;
    Block* b = al->block;
    Block* dead = nullptr;
    plat_mutex_lock(&v->lock);
    // The offset identifies the placement: sizes are never 0 and placements do not overlap, so no
    // two in a block start at the same byte.
    int i = 0;
    while (i < b->n && b->p[i].off != al->offset) i++;
    if (i < b->n) {
        memmove(b->p + i, b->p + i + 1, sizeof(Placement) * (size_t)(b->n - i - 1));
        b->n--;
        b->used -= al->size;
    }
    // Only an allocation made as mapped took a reference, so only such a one gives it back; the
    // block is unmapped when no mapped allocation is left in it.
    if (al->map && --b->map_refs == 0) {
        a->fn.vkUnmapMemory(a->dev, b->mem);
        b->map = nullptr;
    }
    // One empty block is kept, so that memory is not given back and taken again at once; a
    // second empty one goes, down to the pool's minimum.
    int empty_others = 0;
    for (int k = 0; k < v->n; k++) empty_others += v->blocks[k] != b && v->blocks[k]->n == 0;
    if ((size_t)v->n > v->min_blocks && empty_others > 0) {
        for (int k = v->n - 1; k >= 0 && !dead; k--)
            if (v->blocks[k]->n == 0) {
                dead = v->blocks[k];
                // The last block moves into the freed slot, so the order of the blocks is not
                // kept. Once out of the array no other thread can find the block, and that is what
                // allows its memory to be freed after the unlock.
                v->blocks[k] = v->blocks[--v->n];
            }
    }
    plat_mutex_unlock(&v->lock);
    count_allocation(a, al->type, al->size, -1);
    if (dead) block_free(a, v->type, dead);
}

// ---- memory types ----

// The library's preferences for a usage; usage is the resource's usage bits, or ~0u when unknown
// (then the AUTO usages cannot be served).
bool preferences(const VmaAllocationCreateInfo* ci, uint32_t usage,
                 VkMemoryPropertyFlags* req, VkMemoryPropertyFlags* pref, VkMemoryPropertyFlags* not_pref) {
    *req = ci->requiredFlags;
    *pref = ci->preferredFlags;
    *not_pref = 0;
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                HC = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    switch (ci->usage) {
    // Without a stated usage only the caller's own required and preferred flags count.
    case VMA_MEMORY_USAGE_UNKNOWN: break;
    case VMA_MEMORY_USAGE_AUTO:
    case VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE:
    case VMA_MEMORY_USAGE_AUTO_PREFER_HOST: {
        // The AUTO usages decide by what the resource is used for, which raw memory requirements
        // do not tell.
        if (usage == ~0u) return false;
        // True when the resource is used for anything beyond transfers. The transfer bits have the
        // same values for buffers and images, so one mask serves both.
        const bool device_access =
            (usage & ~(uint32_t)(VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) != 0;
        const bool prefer_device = ci->usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        const bool prefer_host = ci->usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        if (ci->flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) {
            // Read back on the CPU: cached memory wanted, though some devices have none.
            *req |= HV;
            *pref |= HC;
        } else if (ci->flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT) {
            // Written once by the CPU: uncached write-combined memory, on the device when the GPU
            // reads it directly, else beside the CPU unless asked otherwise.
            *req |= HV;
            *not_pref |= HC;
            // With plain AUTO, a uniform buffer has device access and prefers device-local memory,
            // while a pure staging buffer avoids it. PREFER_HOST turns the first case round and
            // PREFER_DEVICE the second.
            if (device_access ? prefer_host : !prefer_device)
                *not_pref |= DL;
            else
                *pref |= DL;
        } else if (prefer_host) {
            *not_pref |= DL;
        } else {
            *pref |= DL;
        }
        break;
    }
    default: return false;
    }
    return true;
}

VkResult find_type(const VmaAllocator_T* a, uint32_t bits, const VmaAllocationCreateInfo* ci, uint32_t usage,
                   uint32_t* out) {
    // The caller's mask can only narrow the types the resource allows; 0 means no restriction.
    if (ci->memoryTypeBits) bits &= ci->memoryTypeBits;
    VkMemoryPropertyFlags req, pref, not_pref;
    if (!preferences(ci, usage, &req, &pref, &not_pref)) return VK_ERROR_FEATURE_NOT_PRESENT;
    // AMD's device-coherent types only when asked for by name.
    if (!((req | pref) & (VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD | VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD)))
        not_pref |= VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD;
    uint32_t best = ~0u, best_cost = ~0u;
    for (uint32_t t = 0; t < a->mem.memoryTypeCount; t++) {
        if (!(bits >> t & 1)) continue;
        const VkMemoryPropertyFlags f = a->mem.memoryTypes[t].propertyFlags;
        if (f & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) continue;
        // A type lacking any required flag is out; preferences only rank the types that remain.
        if (req & ~f) continue;
        // The cost is the number of preferred flags missing plus the number of unwanted flags
        // present. If device-local is preferred and host-cached unwanted, a cached type outside
        // the device costs 2, an uncached one there 1, and an uncached device-local one 0. On
        // equal cost the lower index stays, and a cost of 0 ends the search.
        const uint32_t cost = (uint32_t)__builtin_popcount(pref & ~f) + (uint32_t)__builtin_popcount(f & not_pref);
        if (cost < best_cost) {
            best = t;
            best_cost = cost;
            if (!cost) break;
        }
    }
    if (best == ~0u) return VK_ERROR_FEATURE_NOT_PRESENT;
    *out = best;
    return VK_SUCCESS;
}

// One memory type: a block of the type's default vector, or dedicated memory for large requests,
// when the block is refused, or when the resource asks for its own.
VkResult alloc_of_type(VmaAllocator_T* a, Request q, const VmaAllocationCreateInfo* ci, VmaAllocation_T** out) {
    const VkMemoryPropertyFlags f = a->mem.memoryTypes[q.type].propertyFlags;
    // Memory the host cannot see cannot be mapped, so the wish is dropped rather than failing; the
    // caller then finds a null mapped pointer in the allocation info.
    if (!(f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) q.mapped = 0;
    const VkDeviceSize min_align = type_min_alignment(a, q.type);
    if (q.align < min_align) q.align = min_align;
    if ((ci->flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) || q.dedicated == 1) return dedicated_new(a, q, out);
    Vector* v = &a->def[q.type];
    // A request above half a block would leave much of the block to smaller ones or empty. With
    // blocks of 256 MiB, 130 MiB tries dedicated memory first and 128 MiB does not.
    bool dedicated_first = q.dedicated == 2 || q.size > v->block_size / 2;
    // Near the device's limit on memory objects, blocks are shared again.
    const uint32_t max_count = a->props.limits.maxMemoryAllocationCount;
    // The first comparison keeps the multiplication by 3 from overflowing for devices that report
    // a huge limit. With a limit of 4096, dedicated memory stops being the first choice above 3072
    // live objects, though it is still tried when the vector fails.
    if (max_count < ~0u / 4 && (uint32_t)__atomic_load_n(&a->memory_count, __ATOMIC_RELAXED) > max_count * 3 / 4)
        dedicated_first = false;
    if (dedicated_first && dedicated_new(a, q, out) == VK_SUCCESS) return VK_SUCCESS;
    VkResult r = vector_alloc(a, v, q, out);
    // If dedicated memory was already tried and refused, asking for it again would not help, so
    // the vector's result is final.
    if (r == VK_SUCCESS || dedicated_first) return r;
    return dedicated_new(a, q, out);
}

// The resource's requirements (memory type bits, size, alignment) and whether the driver wants
// it in memory of its own: 1 required, 2 preferred.
void buffer_requirements(VmaAllocator_T* a, VkBuffer buf, VkMemoryRequirements* req, int* dedicated) {
    *dedicated = 0;
    if (!a->fn.vkGetBufferMemoryRequirements2KHR) {
        a->fn.vkGetBufferMemoryRequirements(a->dev, buf, req);
        return;
    }
    // The driver fills this structure through the chain of the requirements query. A requirement
    // outweighs a preference, because ignoring it would make the memory unusable for the resource.
    VkMemoryDedicatedRequirements d{};
    d.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
    VkMemoryRequirements2 r2{};
    r2.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    r2.pNext = &d;
    VkBufferMemoryRequirementsInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2;
    info.buffer = buf;
    a->fn.vkGetBufferMemoryRequirements2KHR(a->dev, &info, &r2);
    *req = r2.memoryRequirements;
    *dedicated = d.requiresDedicatedAllocation ? 1 : d.prefersDedicatedAllocation ? 2 : 0;
}

// Works as buffer_requirements does, for an image.
void image_requirements(VmaAllocator_T* a, VkImage img, VkMemoryRequirements* req, int* dedicated) {
    *dedicated = 0;
    if (!a->fn.vkGetImageMemoryRequirements2KHR) {
        a->fn.vkGetImageMemoryRequirements(a->dev, img, req);
        return;
    }
    VkMemoryDedicatedRequirements d{};
    d.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
    VkMemoryRequirements2 r2{};
    r2.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    r2.pNext = &d;
    VkImageMemoryRequirementsInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
    info.image = img;
    a->fn.vkGetImageMemoryRequirements2KHR(a->dev, &info, &r2);
    *req = r2.memoryRequirements;
    *dedicated = d.requiresDedicatedAllocation ? 1 : d.prefersDedicatedAllocation ? 2 : 0;
}

// The allocation for a resource (or for raw requirements: usage ~0u, sub SUB_UNKNOWN): the pool's
// vector, else the best memory type and, while types fail, the next best.
VkResult allocate(VmaAllocator_T* a, const VkMemoryRequirements& mr, const VmaAllocationCreateInfo* ci,
                  uint32_t usage, int sub, int dedicated, const void* dedicated_next, VmaAllocation_T** out) {
    *out = nullptr;
    // Sizes of 0 are refused here because the block code needs each placement to cover at least
    // one byte.
    if (mr.size == 0) return VK_ERROR_INITIALIZATION_FAILED;
    Request q{};
    q.size = mr.size;
    q.align = mr.alignment ? mr.alignment : 1;
    q.sub = sub;
    q.mapped = (ci->flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) != 0;
    q.dedicated = dedicated;
    q.dedicated_next = dedicated_next;
    // Raw requirements may end up holding any buffer, so they ask for address support. For
    // resources the kind is tested first, since an image's usage bits have other meanings in the
    // same integer.
    q.device_address = usage == ~0u || (sub == SUB_BUFFER && (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT));
    if (ci->pool) {
        Vector* v = &ci->pool->v;
        // A pool hands out shares of its blocks only. A demand for dedicated memory is refused,
        // while a driver's mere preference (2) is ignored.
        if ((ci->flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) || dedicated == 1)
            return VK_ERROR_FEATURE_NOT_PRESENT;
        if (!(mr.memoryTypeBits >> v->type & 1)) return VK_ERROR_FEATURE_NOT_PRESENT;
        q.type = v->type;
        if (!(a->mem.memoryTypes[q.type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) q.mapped = 0;
        const VkDeviceSize min_align = type_min_alignment(a, q.type);
        if (q.align < min_align) q.align = min_align;
        // No fallback follows for a pool: when its vector is full or refused, the caller gets that
        // error rather than memory from elsewhere.
        return vector_alloc(a, v, q, out);
    }
    uint32_t bits = mr.memoryTypeBits;
    VkResult r = find_type(a, bits, ci, usage, &q.type);
    if (r != VK_SUCCESS) return r;
    for (;;) {
        if (alloc_of_type(a, q, ci, out) == VK_SUCCESS) return VK_SUCCESS;
        // The failed type is removed from the candidates, so each round has one fewer and the loop
        // ends. Running out reports out of device memory, whereas finding no suitable type at the
        // start reports a missing feature.
        bits &= ~(1u << q.type);
        if (find_type(a, bits, ci, usage, &q.type) != VK_SUCCESS) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
}

void release(VmaAllocator_T* a, VmaAllocation_T* al) {
    if (al->vec) {
        vector_free(a, al);
    } else {
        // The entry leaves the list under the lock, and the driver calls follow without it. An
        // entry with no predecessor is the head, so the list's head pointer moves instead.
        plat_mutex_lock(&a->list_lock);
        if (al->prev)
            al->prev->next = al->next;
        else
            a->dedicated = al->next;
        if (al->next) al->next->prev = al->prev;
        plat_mutex_unlock(&a->list_lock);
        if (al->map) a->fn.vkUnmapMemory(a->dev, al->mem);
        memory_free(a, al->type, al->mem, al->size);
        count_allocation(a, al->type, al->size, -1);
    }
    free(al);
}

// The offset is relative to the memory object, while the mapped pointer already includes it and
// must not have it added again. User data and name are not stored by this allocator and come back
// null.
void fill_info(const VmaAllocation_T* al, VmaAllocationInfo* out) {
    out->memoryType = al->type;
    out->deviceMemory = al->vec ? al->block->mem : al->mem;
    out->offset = al->offset;
    out->size = al->size;
    out->pMappedData = al->map;
    out->pUserData = nullptr;
    out->pName = nullptr;
}

// The range to flush or invalidate, widened to whole atoms and cut at the end of the memory.
bool atom_range(const VmaAllocator_T* a, const VmaAllocation_T* al, VkDeviceSize offset, VkDeviceSize size,
                VkMappedMemoryRange* out) {
    // False means there is nothing to do, and both callers report that as success; coherent memory
    // thus never reaches the driver.
    if (size == 0 || offset > al->size || !non_coherent(a, al->type)) return false;
    const VkDeviceSize atom = a->props.limits.nonCoherentAtomSize;
    const VkDeviceSize end_of_memory = al->vec ? al->block->size : al->size;
    // Cuts the range to the allocation; as offset is at most al->size here, the subtraction cannot
    // wrap.
    if (size == VK_WHOLE_SIZE || size > al->size - offset) size = al->size - offset;
    VkDeviceSize lo = align_down(offset, atom);
    // With an atom of 64, offset 100 and size 10, the start drops to 64 and the length becomes 46
    // rounded up to 64, which covers bytes 64 to 127 of the allocation.
    VkDeviceSize n = align_up(size + (offset - lo), atom);
    // Adding the allocation's offset keeps the start on an atom boundary, because alloc_of_type
    // and allocate raise the alignment to the atom for non-coherent types.
    lo += al->offset;
    if (n > end_of_memory - lo) n = end_of_memory - lo;
    *out = VkMappedMemoryRange{};
    out->sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    out->memory = al->vec ? al->block->mem : al->mem;
    out->offset = lo;
    out->size = n;
    return true;
}

template <typename T>
void fill_missing(T*& field, T* fallback) {
    if (!field) field = fallback;
}

// Fills only the entries the caller left null, so a caller can supply some functions and take the
// linked ones for the rest. The KHR entries receive the core functions of the same signature.
void default_functions(VmaVulkanFunctions* f) {
    fill_missing(f->vkGetInstanceProcAddr, &vkGetInstanceProcAddr);
    fill_missing(f->vkGetDeviceProcAddr, &vkGetDeviceProcAddr);
    fill_missing(f->vkGetPhysicalDeviceProperties, &vkGetPhysicalDeviceProperties);
    fill_missing(f->vkGetPhysicalDeviceMemoryProperties, &vkGetPhysicalDeviceMemoryProperties);
    fill_missing(f->vkAllocateMemory, &vkAllocateMemory);
    fill_missing(f->vkFreeMemory, &vkFreeMemory);
    fill_missing(f->vkMapMemory, &vkMapMemory);
    fill_missing(f->vkUnmapMemory, &vkUnmapMemory);
    fill_missing(f->vkFlushMappedMemoryRanges, &vkFlushMappedMemoryRanges);
    fill_missing(f->vkInvalidateMappedMemoryRanges, &vkInvalidateMappedMemoryRanges);
    fill_missing(f->vkBindBufferMemory, &vkBindBufferMemory);
    fill_missing(f->vkBindImageMemory, &vkBindImageMemory);
    fill_missing(f->vkGetBufferMemoryRequirements, &vkGetBufferMemoryRequirements);
    fill_missing(f->vkGetImageMemoryRequirements, &vkGetImageMemoryRequirements);
    fill_missing(f->vkCreateBuffer, &vkCreateBuffer);
    fill_missing(f->vkDestroyBuffer, &vkDestroyBuffer);
    fill_missing(f->vkCreateImage, &vkCreateImage);
    fill_missing(f->vkDestroyImage, &vkDestroyImage);
    fill_missing(f->vkCmdCopyBuffer, &vkCmdCopyBuffer);
    fill_missing(f->vkGetBufferMemoryRequirements2KHR, &vkGetBufferMemoryRequirements2);
    fill_missing(f->vkGetImageMemoryRequirements2KHR, &vkGetImageMemoryRequirements2);
    fill_missing(f->vkBindBufferMemory2KHR, &vkBindBufferMemory2);
    fill_missing(f->vkBindImageMemory2KHR, &vkBindImageMemory2);
    fill_missing(f->vkGetPhysicalDeviceMemoryProperties2KHR, &vkGetPhysicalDeviceMemoryProperties2);
    fill_missing(f->vkGetDeviceBufferMemoryRequirements, &vkGetDeviceBufferMemoryRequirements);
    fill_missing(f->vkGetDeviceImageMemoryRequirements, &vkGetDeviceImageMemoryRequirements);
}

// Frees each block whatever is still placed in it and takes no lock, so no other thread may be
// using the vector, and allocations in it must not be used afterwards.
void vector_release_all(VmaAllocator_T* a, Vector* v) {
    for (int i = 0; i < v->n; i++) block_free(a, v->type, v->blocks[i]);
    free(v->blocks);
    v->blocks = nullptr;
    v->n = v->cap = 0;
}

// A tiling that is neither optimal nor linear counts as unknown, which conflicts with buffers and
// with every kind of image, so such an image does not share a page with them.
int sub_of_image(const VkImageCreateInfo* ci) {
    return ci->tiling == VK_IMAGE_TILING_OPTIMAL  ? SUB_IMAGE_OPTIMAL
           : ci->tiling == VK_IMAGE_TILING_LINEAR ? SUB_IMAGE_LINEAR
                                                  : SUB_IMAGE_UNKNOWN;
}

}  // namespace

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* ci, VmaAllocator* out) {
    if (!ci || !out || !ci->physicalDevice || !ci->device) return VK_ERROR_INITIALIZATION_FAILED;
    *out = nullptr;
    // Heap size limits and external memory handle types are not supported, and a request for them
    // fails openly instead of being ignored.
    if (ci->pHeapSizeLimit || ci->pTypeExternalMemoryHandleTypes) return VK_ERROR_FEATURE_NOT_PRESENT;
    VmaAllocator_T* a = (VmaAllocator_T*)calloc(1, sizeof(VmaAllocator_T));
    if (!a) return VK_ERROR_OUT_OF_HOST_MEMORY;
    if (ci->pVulkanFunctions) a->fn = *ci->pVulkanFunctions;
    default_functions(&a->fn);
    a->instance = ci->instance;
    a->phys = ci->physicalDevice;
    a->dev = ci->device;
    a->cbs = ci->pAllocationCallbacks;
    a->flags = ci->flags;
    a->api = ci->vulkanApiVersion ? ci->vulkanApiVersion : VK_API_VERSION_1_0;
    if (ci->pDeviceMemoryCallbacks) a->mem_cb = *ci->pDeviceMemoryCallbacks;
    a->large_block = ci->preferredLargeHeapBlockSize ? ci->preferredLargeHeapBlockSize : DEFAULT_LARGE_BLOCK;
    // The properties must be read before the vectors are set up, as the block sizes come from the
    // heap sizes, and after default_functions, which supplies the calls.
    a->fn.vkGetPhysicalDeviceProperties(a->phys, &a->props);
    a->fn.vkGetPhysicalDeviceMemoryProperties(a->phys, &a->mem);
    if (a->mem.memoryHeapCount > (uint32_t)MAX_HEAPS || a->mem.memoryTypeCount > (uint32_t)MAX_TYPES) {
        free(a);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    for (uint32_t t = 0; t < a->mem.memoryTypeCount; t++)
        vector_init(&a->def[t], t, preferred_block_size(a, t), 0, 0, 0);
    // Fetches first figures at once, so that the first block is judged against the driver's budget
    // and not against zeros.
    if (a->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) fetch_budget(a);
    *out = a;
    return VK_SUCCESS;
}

// Must run with no other thread using the allocator and while the device still exists. Dedicated
// allocations go through release one at a time, each call moving the head of the list; pools and
// default vectors then give up their blocks whole.
void vmaDestroyAllocator(VmaAllocator a) {
    if (!a) return;
    while (a->dedicated) release(a, a->dedicated);
    for (VmaPool_T* p = a->pools; p;) {
        VmaPool_T* next = p->next;
        vector_release_all(a, &p->v);
        free(p);
        p = next;
    }
    for (uint32_t t = 0; t < a->mem.memoryTypeCount; t++) vector_release_all(a, &a->def[t]);
    free(a);
}

void vmaGetHeapBudgets(VmaAllocator a, VmaBudget* out) {
    if (a && out) budgets(a, out);
}

VkResult vmaFindMemoryTypeIndexForBufferInfo(VmaAllocator a, const VkBufferCreateInfo* bci,
                                             const VmaAllocationCreateInfo* ci, uint32_t* out) {
    if (!a || !bci || !ci || !out) return VK_ERROR_INITIALIZATION_FAILED;
    // The buffer is created only to ask the driver which memory types it accepts and is destroyed
    // before the choice is made; no memory is allocated.
    VkBuffer buf = VK_NULL_HANDLE;
    VkResult r = a->fn.vkCreateBuffer(a->dev, bci, a->cbs, &buf);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements mr;
    a->fn.vkGetBufferMemoryRequirements(a->dev, buf, &mr);
    a->fn.vkDestroyBuffer(a->dev, buf, a->cbs);
    return find_type(a, mr.memoryTypeBits, ci, bci->usage, out);
}

VkResult vmaCreatePool(VmaAllocator a, const VmaPoolCreateInfo* ci, VmaPool* out) {
    if (!a || !ci || !out) return VK_ERROR_INITIALIZATION_FAILED;
    *out = nullptr;
    if (ci->memoryTypeIndex >= a->mem.memoryTypeCount) return VK_ERROR_FEATURE_NOT_PRESENT;
    if (ci->maxBlockCount && ci->minBlockCount > ci->maxBlockCount) return VK_ERROR_INITIALIZATION_FAILED;
    VmaPool_T* p = new (std::nothrow) VmaPool_T{};
    if (!p) return VK_ERROR_OUT_OF_HOST_MEMORY;
    const VkDeviceSize size = ci->blockSize ? ci->blockSize : preferred_block_size(a, ci->memoryTypeIndex);
    // The vector is marked as having an explicit size even when the block size came from the heap,
    // so a pool's blocks are never shrunk to fit the budget.
    vector_init(&p->v, ci->memoryTypeIndex, size, 1, ci->minBlockCount, ci->maxBlockCount);
    // The minimum number of blocks is allocated up front, and vector_free does not go below it. No
    // lock is needed, since the pool is not yet visible to anyone; if one block fails, those
    // already made are freed again.
    for (size_t i = 0; i < ci->minBlockCount; i++) {
        Block* b;
        const VkResult r = block_new(a, &p->v, size, &b);
        if (r != VK_SUCCESS) {
            vector_release_all(a, &p->v);
            delete p;
            return r;
        }
    }
    plat_mutex_lock(&a->list_lock);
    p->next = a->pools;
    a->pools = p;
    plat_mutex_unlock(&a->list_lock);
    *out = p;
    return VK_SUCCESS;
}

VkResult vmaAllocateMemory(VmaAllocator a, const VkMemoryRequirements* mr, const VmaAllocationCreateInfo* ci,
                           VmaAllocation* out, VmaAllocationInfo* info) {
    if (!a || !mr || !ci || !out) return VK_ERROR_INITIALIZATION_FAILED;
    // The kind of resource is unknown, so the memory is kept off pages shared with other
    // placements where the granularity exceeds 1, and the AUTO usages fail for lack of usage bits.
    const VkResult r = allocate(a, *mr, ci, ~0u, SUB_UNKNOWN, 0, nullptr, out);
    if (r == VK_SUCCESS && info) fill_info(*out, info);
    return r;
}

void vmaFreeMemory(VmaAllocator a, VmaAllocation al) {
    if (a && al) release(a, al);
}

VkResult vmaBindBufferMemory(VmaAllocator a, VmaAllocation al, VkBuffer buf) {
    if (!a || !al || !buf) return VK_ERROR_INITIALIZATION_FAILED;
    // Dedicated memory holds one resource, which starts at its first byte.
    if (!al->vec) return a->fn.vkBindBufferMemory(a->dev, buf, al->mem, 0);
    // Binds and maps of one memory object are kept apart: some drivers need that.
    plat_mutex_lock(&al->vec->lock);
    const VkResult r = a->fn.vkBindBufferMemory(a->dev, buf, al->block->mem, al->offset);
    plat_mutex_unlock(&al->vec->lock);
    return r;
}

VkResult vmaBindImageMemory2(VmaAllocator a, VmaAllocation al, VkDeviceSize local, VkImage img, const void* next) {
    if (!a || !al || !img) return VK_ERROR_INITIALIZATION_FAILED;
    // local is an offset within the allocation, not within the block, and must lie inside it.
    if (local >= al->size) return VK_ERROR_UNKNOWN;
    const VkDeviceMemory mem = al->vec ? al->block->mem : al->mem;
    const VkDeviceSize off = al->offset + local;
    if (al->vec) plat_mutex_lock(&al->vec->lock);
    VkResult r;
    // The extended call is used only when there is a chain to pass; the plain one has no place for
    // it.
    if (next) {
        VkBindImageMemoryInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO;
        bi.pNext = next;
        bi.image = img;
        bi.memory = mem;
        bi.memoryOffset = off;
        r = a->fn.vkBindImageMemory2KHR(a->dev, 1, &bi);
    } else {
        r = a->fn.vkBindImageMemory(a->dev, img, mem, off);
    }
    if (al->vec) plat_mutex_unlock(&al->vec->lock);
    return r;
}

VkResult vmaCreateBuffer(VmaAllocator a, const VkBufferCreateInfo* bci, const VmaAllocationCreateInfo* ci,
                         VkBuffer* buf, VmaAllocation* out, VmaAllocationInfo* info) {
    if (!a || !bci || !ci || !buf || !out) return VK_ERROR_INITIALIZATION_FAILED;
    *buf = VK_NULL_HANDLE;
    *out = nullptr;
    if (bci->size == 0) return VK_ERROR_INITIALIZATION_FAILED;
    VkResult r = a->fn.vkCreateBuffer(a->dev, bci, a->cbs, buf);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements mr;
    int dedicated;
    buffer_requirements(a, *buf, &mr, &dedicated);
    // Names the buffer as the sole user of the memory. It reaches the driver only if the
    // allocation ends up dedicated; memory placed in a shared block ignores it.
    VkMemoryDedicatedAllocateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    di.buffer = *buf;
    r = allocate(a, mr, ci, bci->usage, SUB_BUFFER, dedicated, &di, out);
    // A failed bind releases the memory first and then falls into the common error path below,
    // which destroys the buffer, so on any error both outputs are null and nothing stays behind.
    if (r == VK_SUCCESS && (r = vmaBindBufferMemory(a, *out, *buf)) != VK_SUCCESS) {
        release(a, *out);
        *out = nullptr;
    }
    if (r != VK_SUCCESS) {
        a->fn.vkDestroyBuffer(a->dev, *buf, a->cbs);
        *buf = VK_NULL_HANDLE;
        return r;
    }
    if (info) fill_info(*out, info);
    return VK_SUCCESS;
}

void vmaDestroyBuffer(VmaAllocator a, VkBuffer buf, VmaAllocation al) {
    if (!a) return;
    // The buffer goes before the memory it is bound to. Either may be null, which allows freeing
    // just one of the two.
    if (buf) a->fn.vkDestroyBuffer(a->dev, buf, a->cbs);
    if (al) release(a, al);
}

VkResult vmaCreateImage(VmaAllocator a, const VkImageCreateInfo* ici, const VmaAllocationCreateInfo* ci,
                        VkImage* img, VmaAllocation* out, VmaAllocationInfo* info) {
    if (!a || !ici || !ci || !img || !out) return VK_ERROR_INITIALIZATION_FAILED;
    *img = VK_NULL_HANDLE;
    *out = nullptr;
    VkResult r = a->fn.vkCreateImage(a->dev, ici, a->cbs, img);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements mr;
    int dedicated;
    image_requirements(a, *img, &mr, &dedicated);
    VkMemoryDedicatedAllocateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    di.image = *img;
    // The tiling decides the kind for page sharing, and the image's usage bits steer the memory
    // type as a buffer's do.
    r = allocate(a, mr, ci, ici->usage, sub_of_image(ici), dedicated, &di, out);
    // Errors unwind as in vmaCreateBuffer: the memory is released, then the image destroyed, and
    // both outputs end up null.
    if (r == VK_SUCCESS && (r = vmaBindImageMemory2(a, *out, 0, *img, nullptr)) != VK_SUCCESS) {
        release(a, *out);
        *out = nullptr;
    }
    if (r != VK_SUCCESS) {
        a->fn.vkDestroyImage(a->dev, *img, a->cbs);
        *img = VK_NULL_HANDLE;
        return r;
    }
    if (info) fill_info(*out, info);
    return VK_SUCCESS;
}

void vmaDestroyImage(VmaAllocator a, VkImage img, VmaAllocation al) {
    if (!a) return;
    if (img) a->fn.vkDestroyImage(a->dev, img, a->cbs);
    if (al) release(a, al);
}

void vmaGetAllocationInfo(VmaAllocator a, VmaAllocation al, VmaAllocationInfo* out) {
    if (a && al && out) fill_info(al, out);
}

void vmaGetAllocationInfo2(VmaAllocator a, VmaAllocation al, VmaAllocationInfo2* out) {
    if (!a || !al || !out) return;
    fill_info(al, &out->allocationInfo);
    // For shared memory this is the size of the whole block, which may be smaller than the
    // vector's block size if the block was made under a tight budget.
    out->blockSize = al->vec ? al->block->size : al->size;
    out->dedicatedMemory = al->vec ? VK_FALSE : VK_TRUE;
}

// Makes host writes visible to the device. offset counts from the start of the allocation, and
// VK_WHOLE_SIZE reaches to its end, not to the end of the block.
VkResult vmaFlushAllocation(VmaAllocator a, VmaAllocation al, VkDeviceSize offset, VkDeviceSize size) {
    if (!a || !al) return VK_ERROR_INITIALIZATION_FAILED;
    VkMappedMemoryRange r;
    if (!atom_range(a, al, offset, size, &r)) return VK_SUCCESS;
    return a->fn.vkFlushMappedMemoryRanges(a->dev, 1, &r);
}

// The counterpart for reading: makes device writes visible to the host. The widening to whole
// atoms is the same as for a flush.
VkResult vmaInvalidateAllocation(VmaAllocator a, VmaAllocation al, VkDeviceSize offset, VkDeviceSize size) {
    if (!a || !al) return VK_ERROR_INITIALIZATION_FAILED;
    VkMappedMemoryRange r;
    if (!atom_range(a, al, offset, size, &r)) return VK_SUCCESS;
    return a->fn.vkInvalidateMappedMemoryRanges(a->dev, 1, &r);
}
