// The memory census: video-memory usage against the budget, and the deferred-destruction line of
// the device-fault report.
//
// The budget limit is read once (plat_once) and read-only afterwards. Nothing else here has state
// of its own: the figures come from the driver or the allocator, and the deferred-destruction
// counters from vk_mem_upload without its lock.
#include "vk_mem_census.h"

#include "cfg.h"
#include "log.h"
#include "platform/platform.h"
#include "vk.h"
#include "vk_mem_upload.h"
#include "vk_sync.h"

namespace {

struct Limit {
    PlatOnce once;
    uint64_t bytes;  // KEZ_VRAM_LIMIT_MIB in bytes, 0 for none
};
Limit L;

// An unsigned decimal number, else 0 (empty, other characters, or beyond 2^44 MiB, whose bytes
// would not fit).
uint64_t mib_setting(const char* s) {
    if (!s || !*s) return 0;
    uint64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return 0;
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > (1ull << 44)) return 0;
    }
    return v;
}

void read_limit(void*) {
    const uint64_t mib = mib_setting(cfg_get("KEZ_VRAM_LIMIT_MIB"));
    L.bytes = mib << 20;
    if (mib) rt_log("mem: device-local budget limited to %lld MiB (KEZ_VRAM_LIMIT_MIB)", (long long)mib);
}

}  // namespace

int vk_mem_vram(uint64_t* used, uint64_t* budget, int* exact) {
    *used = *budget = 0;
    *exact = 0;
    VkCtx* c = vk_ctx();
    if (!c) return 0;
    plat_once(&L.once, read_limit, nullptr);
    const VkPhysicalDeviceMemoryProperties& mp = c->mem_props;
    const uint32_t heaps = mp.memoryHeapCount < 16 ? mp.memoryHeapCount : 16;
    if (c->has_memory_budget) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT mb{};
        mb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        VkPhysicalDeviceMemoryProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        p2.pNext = &mb;
        vkGetPhysicalDeviceMemoryProperties2(c->phys, &p2);
        for (uint32_t h = 0; h < heaps; h++)
            if (mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
                *used += mb.heapUsage[h];
                *budget += mb.heapBudget[h];
            }
        *exact = 1;
    } else {
        VmaBudget b[VK_MAX_MEMORY_HEAPS];
        vmaGetHeapBudgets(c->vma, b);
        for (uint32_t h = 0; h < heaps; h++)
            if (mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
                *used += b[h].statistics.blockBytes;
                *budget += mp.memoryHeaps[h].size;
            }
    }
    if (L.bytes && L.bytes < *budget) *budget = L.bytes;
    return *budget != 0;
}

void vk_mem_fault_log() {
    const VkMemDeferStats s = vk_mem_defer_stats();
    rt_log("vk: deferred frees at the fault: %d pending, stamp %llu, submitted %llu, done %llu; %llu deferred off the "
           "recording thread during a recording (newest stamp %llu)",
           s.pending, (unsigned long long)s.tl_noted, (unsigned long long)vk_sync_issued(),
           (unsigned long long)vk_sync_fence_done(), (unsigned long long)s.n_cross_defer,
           (unsigned long long)s.cross_defer_tl);
}

// ---- placeholders until the census is built ----

void vk_mem_count(int, int, uint64_t) {}
void vk_mem_count_quiet(int) {}
uint64_t vk_mem_traffic(int, int) { return 0; }
void vk_mem_bound_note(void*) {}
void vk_mem_dirty_submit() {}
void vk_mem_census(uint64_t) {}
uint64_t vk_mem_census_frame() { return 0; }
