// The memory headroom thread.
//
// on_allocate runs on any thread that allocates through the allocator, possibly under the
// allocator's own locks: it only does atomics and sets the event, never takes H.lock. The thread
// holds H.lock for a whole pass (budgets, spare allocations, frees), and stop and the test seam
// take the same lock, so a spare is never freed twice. The thread's own block allocations come
// back into on_allocate on the thread itself and only count `made`.
#include "gpu/mem/vk_headroom.h"

#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "gpu/mem/vk_alloc.h"

namespace {

constexpr int MAX_TYPES = 64;
constexpr VkDeviceSize MIB = 1024 * 1024;
constexpr VkDeviceSize LARGE_HEAP = 1024 * MIB;     // heaps above this get 256 MiB blocks
constexpr VkDeviceSize LARGE_BLOCK = 256 * MIB;
constexpr VkDeviceSize OTHER_COUNTED = 32 * MIB;   // blocks counted in `other`
constexpr uint64_t POLL_NS = 500'000'000;          // at most twice a second once a type is watched
constexpr int AHEAD_LOG_LIMIT = 32;

struct Headroom {
    int on;
    int stop;
    PlatMutex lock;  // ready zero-filled: the state and the test seam may take it before a start
    int started;
    PlatEvent ev;  // zero-filled: automatic reset, not set; blocks made before the start may set it
    volatile uint32_t tid;
    volatile int64_t types;
    volatile int64_t made;
    volatile int64_t other;
    VmaAllocation anchor[MAX_TYPES];
    // Kept in the record rather than on the thread's stack so that the state and the test seam
    // can read and reset it; only ever grows otherwise.
    uint64_t watch;
    uint64_t passes;
    // The test seam's allocator, used instead of the context's while set.
    VmaAllocator use_vma;
    VkPhysicalDeviceMemoryProperties use_mp;
};
Headroom H;
int ahead_logged;

VKAPI_ATTR void VKAPI_CALL on_allocate(VmaAllocator, uint32_t type, VkDeviceMemory, VkDeviceSize size, void*) {
    if (type >= MAX_TYPES || !__atomic_load_n(&H.on, __ATOMIC_RELAXED)) return;
    if (plat_thread_id() == __atomic_load_n(&H.tid, __ATOMIC_RELAXED)) {
        plat_inc64(&H.made);
        return;
    }
    if (size >= OTHER_COUNTED) plat_inc64(&H.other);
    plat_or64(&H.types, (int64_t)(1ull << type));
    plat_event_set(&H.ev);
}

const VmaDeviceMemoryCallbacks CALLBACKS = {on_allocate, nullptr, nullptr};

// The allocator and memory properties to work on, under H.lock; false when there are none.
bool target(VmaAllocator* vma, const VkPhysicalDeviceMemoryProperties** mp) {
    if (H.use_vma) {
        *vma = H.use_vma;
        *mp = &H.use_mp;
        return true;
    }
    const VkCtx* c = vk_ctx();
    if (!c || !c->vma) return false;
    *vma = c->vma;
    *mp = &c->mem_props;
    return true;
}

// Under H.lock.
void free_anchors() {
    VmaAllocator vma;
    const VkPhysicalDeviceMemoryProperties* mp;
    if (!target(&vma, &mp)) return;
    for (VmaAllocation& a : H.anchor)
        if (a) {
            vmaFreeMemory(vma, a);
            a = nullptr;
        }
}

// One pass over the watched types, under H.lock.
void pass(VmaAllocator vma, const VkPhysicalDeviceMemoryProperties* mp) {
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    const uint32_t n = mp->memoryTypeCount < MAX_TYPES ? mp->memoryTypeCount : MAX_TYPES;
    for (uint32_t t = 0; t < n; t++) {
        if (!(H.watch >> t & 1)) continue;
        const uint32_t heap = mp->memoryTypes[t].heapIndex;
        const VkDeviceSize heap_size = mp->memoryHeaps[heap].size;
        // The allocator's own block size for the heap.
        const VkDeviceSize block = heap_size > LARGE_HEAP ? LARGE_BLOCK : heap_size / 8;
        vmaGetHeapBudgets(vma, budgets);
        const VmaBudget& b = budgets[heap];
        const bool room = b.budget != 0 && 2 * block + b.usage <= b.budget / 100 * 85;
        if (!room) {
            if (H.anchor[t]) {
                vmaFreeMemory(vma, H.anchor[t]);
                H.anchor[t] = nullptr;
            }
            continue;
        }
        const int64_t made = __atomic_load_n(&H.made, __ATOMIC_SEQ_CST);
        VkMemoryRequirements req{};
        req.size = block / 2;
        req.alignment = 256;
        req.memoryTypeBits = 1u << t;
        VmaAllocationCreateInfo ci{};
        VmaAllocation spare = nullptr;
        if (vmaAllocateMemory(vma, &req, &ci, &spare, nullptr) != VK_SUCCESS || !spare) continue;
        const int64_t now = __atomic_load_n(&H.made, __ATOMIC_SEQ_CST);
        if (now == made) {
            // It fitted a block that already had room: nothing to keep.
            vmaFreeMemory(vma, spare);
            continue;
        }
        if (H.anchor[t]) vmaFreeMemory(vma, H.anchor[t]);
        H.anchor[t] = spare;
        if (ahead_logged < AHEAD_LOG_LIMIT) {
            ahead_logged++;
            rt_log("vk: headroom: a %.0f MiB block of memory type %u allocated ahead (%lld so far; %lld allocations "
                   "of 32 MiB or more on other threads)",
                   (double)block / (double)MIB, t, (long long)now,
                   (long long)__atomic_load_n(&H.other, __ATOMIC_RELAXED));
        }
    }
}

void headroom_main(void*) {
    __atomic_store_n(&H.tid, plat_thread_id(), __ATOMIC_SEQ_CST);
    plat_thread_priority(PLAT_PRIO_BELOW_NORMAL);
    for (;;) {
        plat_mutex_lock(&H.lock);
        const bool watching = H.watch != 0;
        plat_mutex_unlock(&H.lock);
        if (watching)
            plat_event_wait_ns(&H.ev, POLL_NS);
        else
            plat_event_wait(&H.ev);
        const uint64_t taken = (uint64_t)plat_xchg64(&H.types, 0);
        plat_mutex_lock(&H.lock);
        if (H.stop) break;
        H.watch |= taken;
        VmaAllocator vma;
        const VkPhysicalDeviceMemoryProperties* mp;
        if (H.watch && target(&vma, &mp)) pass(vma, mp);
        H.passes++;
        if (H.stop) break;
        plat_mutex_unlock(&H.lock);
    }
    free_anchors();
    plat_mutex_unlock(&H.lock);
}

}  // namespace

const VmaDeviceMemoryCallbacks* vk_headroom_callbacks() {
    const int on = cfg_on("KEZ_VRAM_HEADROOM");
    __atomic_store_n(&H.on, on, __ATOMIC_RELAXED);
    return on ? &CALLBACKS : nullptr;
}

void vk_headroom_start() {
    if (!__atomic_load_n(&H.on, __ATOMIC_RELAXED) || __atomic_load_n(&H.started, __ATOMIC_ACQUIRE)) return;
    if (plat_thread_spawn(headroom_main, nullptr, "vk headroom", 0)) {
        __atomic_store_n(&H.started, 1, __ATOMIC_RELEASE);
        rt_log("vk: headroom: the next VMA block of each memory type in use is allocated on a background thread "
               "(KEZ_VRAM_HEADROOM=0 turns it off)");
    } else {
        __atomic_store_n(&H.on, 0, __ATOMIC_RELAXED);
        rt_log("vk: headroom: no thread, new VMA blocks stay on the allocating thread");
    }
}

void vk_headroom_stop() {
    if (!__atomic_load_n(&H.started, __ATOMIC_ACQUIRE)) return;
    plat_mutex_lock(&H.lock);
    H.stop = 1;
    free_anchors();
    plat_mutex_unlock(&H.lock);
    plat_event_set(&H.ev);
}

void vk_headroom_state(VkHeadroomState* out) {
    memset(out, 0, sizeof *out);
    out->on = __atomic_load_n(&H.on, __ATOMIC_RELAXED);
    out->started = __atomic_load_n(&H.started, __ATOMIC_ACQUIRE);
    plat_mutex_lock(&H.lock);
    out->watch = H.watch;
    for (int t = 0; t < MAX_TYPES; t++)
        if (H.anchor[t]) out->anchored |= 1ull << t;
    out->made = __atomic_load_n(&H.made, __ATOMIC_RELAXED);
    out->other = __atomic_load_n(&H.other, __ATOMIC_RELAXED);
    out->passes = H.passes;
    plat_mutex_unlock(&H.lock);
}

void vk_headroom_use(VmaAllocator a, const VkPhysicalDeviceMemoryProperties* mp) {
    plat_mutex_lock(&H.lock);
    free_anchors();
    H.use_vma = a && mp ? a : nullptr;
    if (H.use_vma) H.use_mp = *mp;
    H.watch = 0;
    plat_xchg64(&H.types, 0);
    plat_mutex_unlock(&H.lock);
}
