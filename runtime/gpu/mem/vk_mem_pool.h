// GPU memory pools and address resolution: each NVN memory pool gets its Vulkan backing (the
// guest storage imported as host memory, dedicated device-local memory for physical pools, a
// page table for virtual pools) and one index answers, for every range the replay binds, which
// buffer at which offset holds it. The pool record is shared with the memory module's other
// concerns (write tracking, mirrors, shadow storage, census), which keep their fields in it.
#pragma once

#include <cstdint>

#include "nvn/nvn_pool.h"
#include "gpu/device/vk.h"

// Pool kinds (PoolRec::kind).
enum : int {
    POOL_IMPORT = 1,  // neither PHYSICAL nor VIRTUAL: the guest storage itself
    POOL_PHYS = 2,    // a dedicated device-local buffer
    POOL_VIRT = 3,    // 64 KiB pages mapped onto physical pools
};

// Mirror states (PoolRec::mstate).
enum : uint8_t { MS_NONE = 0, MS_ON = 1, MS_REFUSED = 2 };

inline constexpr uint64_t VK_POOL_PAGE = 65536;

struct PoolRec;

// One page of a virtual pool: unmapped while phys is null.
struct VPage {
    PoolRec* phys;
    uint64_t off;  // of the page in phys's buffer
};

struct FlushRange {
    uint64_t lo, hi;
};

// One per pool that has a record, zero-filled at creation; lives until pool_retire frees it.
// Write generations are 64-bit: a 32-bit one wraps and its comparisons then miss writes.
struct PoolRec {
    const pool_t* key;  // the front end's pool: its identity
    int kind;           // POOL_*
    uint32_t flags;     // NVN memory-pool flags
    uint64_t lo;        // the pool's address
    uint64_t size;
    uint64_t import_lo, import_hi;  // imports: the aligned guest span; buffer offset 0 is import_lo
    VkBuffer buf;                   // null for virtual pools and failed imports
    VkDeviceMemory mem;             // imported host memory
    VmaAllocation alloc;            // a physical pool's device-local memory
    VPage* pt;                      // a virtual pool's page table
    uint64_t npages;                // size / 65536
    volatile int32_t used;          // 1 once a resolution succeeded into the pool
    // census bookkeeping
    uint32_t bound_sub;
    uint64_t synced_gen;
    uint8_t bufbound, untracked;
    // device-local mirror
    uint8_t mstate;  // MS_*
    VkBuffer mbuf;
    VmaAllocation malloc_;
    uint32_t acc_sub, wb_sub;
    uint32_t iw_sub;  // the mirror submission whose GPU commands wrote the pool before it was decided
    uint8_t mwant;    // a draw met it so written: the next copy or fill into it decides it
    uint64_t mgen;
    FlushRange fl[33];  // 32 kept, one spare while merging
    int fl_n;
    uint64_t fl_calls, fl_sum;
    // shadow storage
    VmaAllocation salloc;
    uint8_t* smap;
    uint64_t sgen;
    volatile uint8_t stouched;
};

// Usage of every pool buffer (and of the mirrors): 0x1FF, plus transform feedback and
// conditional rendering where the device has them.
VkBufferUsageFlags vk_pool_buffer_usage(const VkCtx* c);
// A pool buffer of size bytes with that usage, exclusive, with next chained.
VkBufferCreateInfo vk_pool_buffer_info(const VkCtx* c, uint64_t size, const void* next);

// Gives the pool its backing and indexes it: 1 on success or when the pool needs nothing, 0 when
// no record was made (no device, a failed page table, a physical pool without memory). An import
// that fails still leaves an indexed record without a buffer. Initialising an indexed pool again
// replaces its record; the old one is retired as by vk_pool_fini.
int vk_pool_init(pool_t* p);
// Removes the pool from the index; its Vulkan objects are freed once the GPU is past every
// submission issued or being recorded now. Waits for the GPU when the pool was used.
void vk_pool_fini(pool_t* p);
// Completion callback freeing a removed record.
void pool_retire(void* rec);
// Applies mapping requests to a virtual pool's page table in order: 1 on success; 0 (logged)
// when the pool is not a virtual pool with a record, a request names a physical pool without
// memory, leaves the page table, or runs past the end of its physical pool. Requests before a
// failing one stay applied.
int vk_pool_map_virtual(pool_t* v, int n, const nvn_mapping_t* requests);

// 1 with *out filled when one pool buffer holds all of [addr, addr + size) contiguously, else 0
// with *out zeroed (also for a range that wraps). Lock-free on a hit in the calling thread's
// cache; a miss searches the index under the shared lock.
int vk_mem_resolve(uint64_t addr, uint64_t size, VkMemSpan* out);
// Moves on every change of the index or of a page table (and of the mirrors): callers that keep
// resolved buffers compare it and resolve again when it moved.
uint64_t vk_mem_gen();
// KEZ_FIX_ZERO (default 1), read once: new device-local memory is zero-filled.
int vk_fix_zero();

// The memory module's own use: pool_lock (exclusive and shared) for the mirror list and the
// flush ranges, which nest inside it; with it held, where a record stands in the index (-1 not
// indexed, 1 another pool shares a byte of it, 0 alone) and the record of a front-end pool found
// from its address (null when that entry is not this pool's).
void vk_mem_pool_lock();
void vk_mem_pool_unlock();
void vk_mem_pool_lock_shared();
void vk_mem_pool_unlock_shared();
int vk_pool_overlaps_locked(const PoolRec* r);
PoolRec* vk_pool_record_locked(const pool_t* p);
// With it held: the record of the pool that holds all of [addr, addr + size), or null.
PoolRec* vk_pool_covering_locked(uint64_t addr, uint64_t size);

// With pool_lock held: how many records the index holds, and record i of them in address order.
int32_t vk_pool_count_locked();
PoolRec* vk_pool_at_locked(int32_t i);

// Pools imported, and CPU-visible pools left without a GPU buffer, so far.
void vk_pool_import_counts(int32_t* imports, int32_t* failures);

// The Vulkan calls of a host-memory import. By default the device's own (the host-pointer query
// answers VK_ERROR_EXTENSION_NOT_PRESENT when the device lacks it).
struct VkPoolImportCalls {
    VkResult (*host_props)(VkDevice d, VkExternalMemoryHandleTypeFlagBits type, const void* host,
                           VkMemoryHostPointerPropertiesEXT* out);
    VkResult (*create_buffer)(VkDevice d, const VkBufferCreateInfo* ci, const VkAllocationCallbacks* ac,
                              VkBuffer* out);
    VkResult (*allocate)(VkDevice d, const VkMemoryAllocateInfo* ai, const VkAllocationCallbacks* ac,
                         VkDeviceMemory* out);
};
// Replaces the import calls (tests make them fail); null goes back to the device's. The record
// must outlive its use.
void vk_pool_import_calls_set(const VkPoolImportCalls* calls);
// Tests: 1 makes later pools see a device without host-pointer import (shadow storage switches
// on); 0 shows the device's own again.
void vk_pool_host_import_hide(int hide);
