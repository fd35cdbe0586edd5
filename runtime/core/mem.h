// The guest address space: every guest region is reserved at the host address of the same value,
// so translated code and host functions use guest pointers directly. This module lays the space
// out at start-up, implements the console kernel's memory calls (heap size, module data
// permissions and attributes, stack moves, physical memory in the alias region, QueryMemory,
// GetInfo) and the services host code uses on guest memory: the kernel-region allocator, the
// host area, write tracking of 2 MiB granules, written pages, lazy heap commits and the
// readability check.
#pragma once

#include <cstdint>

struct RtRange {
    uint64_t base;
    uint64_t size;
};

struct RtGuestLayout {
    RtRange aslr;    // B .. 2^39: the guest's address-space range
    RtRange stack;   // B + 256 MiB, 2 GiB: target of MapMemory
    RtRange heap;    // B + 2.5 GiB, 4 GiB: grows from its base
    RtRange alias;   // 64 GiB for physical memory
    RtRange kernel;  // 0x7010000000, 256 MiB: objects the kernel makes
    RtRange hostfn;  // 0x7020000000, 1 MiB: host-function addresses
    uint64_t pool;   // the application memory pool in bytes; non-zero once laid out
};

// The console's QueryMemory record.
struct RtMemoryInfo {
    uint64_t base;
    uint64_t size;
    uint32_t state;
    uint32_t attribute;
    uint32_t permission;
    uint32_t ipc_count;
    uint32_t device_count;
    uint32_t padding;
};
static_assert(sizeof(RtMemoryInfo) == 40);

inline constexpr uint64_t MEM_GUEST_END = 1ull << 39;
inline constexpr uint64_t MEM_KERNEL_BASE = 0x7010000000ull;
inline constexpr uint64_t MEM_KERNEL_SIZE = 0x10000000ull;
inline constexpr uint64_t MEM_HOSTFN_BASE = 0x7020000000ull;
inline constexpr uint64_t MEM_HOSTFN_SIZE = 0x100000ull;
// GPU addresses of memory pools without CPU-visible bytes; reserved at start-up so that no host
// mapping can land there and pass for GPU-only memory.
inline constexpr uint64_t MEM_GPU_ONLY_BASE = 0x8000000000ull;
inline constexpr uint64_t MEM_GPU_ONLY_SIZE = 0x1000000000ull;  // 64 GiB
inline constexpr uint64_t MEM_BLOCK_SIZE = 0x1c0000000ull;      // stack-and-heap block, 7 GiB
inline constexpr uint64_t MEM_HOST_AREA_OFF = 0x1a0000000ull;   // its top 512 MiB
inline constexpr uint64_t MEM_ALIAS_SIZE = 0x1000000000ull;     // 64 GiB
inline constexpr uint64_t MEM_GRANULE = 0x200000ull;            // write tracking unit, 2 MiB

// Console memory states, permissions and attributes QueryMemory reports.
enum : uint32_t {
    MEM_STATE_FREE = 0,
    MEM_STATE_CODE = 3,
    MEM_STATE_CODE_DATA = 4,
    MEM_STATE_NORMAL = 5,
    MEM_STATE_STACK = 11,
    MEM_STATE_THREAD_LOCAL = 12,
    MEM_STATE_INACCESSIBLE = 16,
    MEM_PERM_NONE = 0,
    MEM_PERM_R = 1,
    MEM_PERM_RW = 3,
    MEM_PERM_RX = 5,
    MEM_ATTR_LOCKED = 0x10,  // set by SetMemoryAttribute: the permission stays
    MEM_ATTR_MOVED = 4,      // a moved stack's source
};

// Console kernel results.
enum : uint32_t {
    MEM_OK = 0,
    MEM_ERR_SIZE = 0xca01,
    MEM_ERR_ADDRESS = 0xcc01,
    MEM_ERR_STATE = 0xd401,
    MEM_ERR_PERMISSION = 0xd801,
    MEM_ERR_REGION = 0xdc01,
    MEM_ERR_LIMIT = 0x10801,
};

// Reserves the guest regions (re-executing the process when a fixed range is taken), reads the
// settings and the pool size. A second call does nothing.
void mem_init();
const RtGuestLayout* mem_layout();

uint32_t mem_set_heap_size(uint64_t size, uint64_t* base);
uint32_t mem_set_permission(uint64_t addr, uint64_t size, uint32_t perm);
uint32_t mem_set_attribute(uint64_t addr, uint64_t size, uint32_t mask, uint32_t attr);
// MapMemory / UnmapMemory: stacks are moved by copying, not aliased.
uint32_t mem_map(uint64_t dst, uint64_t src, uint64_t size);
uint32_t mem_unmap(uint64_t dst, uint64_t src, uint64_t size);
uint32_t mem_map_physical(uint64_t addr, uint64_t size);
uint32_t mem_unmap_physical(uint64_t addr, uint64_t size);
// QueryMemory; always 0.
uint32_t mem_query(uint64_t addr, RtMemoryInfo* out);
// GetInfo for the ids of the address space: 1 with *value set, 0 when the id is not answered.
int mem_info(uint32_t id, uint64_t* value);

// Zeroed block in the kernel region; fatal when the region is exhausted. Blocks go back with the
// size they were asked for.
void* mem_kernel_alloc(uint64_t size, uint64_t align);
void mem_kernel_free(void* block, uint64_t size);
// Committed memory in the host area the guest can address; 0 when full. Never freed.
uint64_t mem_host_alloc(uint64_t size, uint64_t align);

// Write tracking of 2 MiB granules: a frozen granule is read-only until the next write thaws it.
int mem_freeze(uint64_t addr);
void mem_thaw(uint64_t addr, uint64_t size);
int mem_frozen(uint64_t addr);
// The frozen count, and the counters since the last call (reset by it).
void mem_freeze_stats(uint64_t* frozen, uint64_t* freezes, uint64_t* fault_thaws, uint64_t* other_thaws);
// Pages written since their last reset; all ones outside the write-watched regions (the
// stack-and-heap block and the alias region). _pages resets what it returns, _peek does not.
uint64_t mem_written_pages(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max);
uint64_t mem_written_peek(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max);
// Commits the lazily committed heap pages of the range before host code writes into them.
void mem_touch(uint64_t addr, uint64_t size);
// 1 when host code may read [addr, addr + size).
int mem_guest_readable(uint64_t addr, uint64_t size);

// Whether [addr, addr + size) (one byte for a size of 0) lies inside the guest's address-space
// range of a layout (`aslr`, which holds every guest region and no host memory), without wrapping.
inline bool mem_layout_holds(const RtGuestLayout* L, uint64_t addr, uint64_t size) {
    const uint64_t n = size ? size : 1;
    return addr >= L->aslr.base && addr - L->aslr.base <= L->aslr.size && n <= L->aslr.size - (addr - L->aslr.base);
}
// The same for this process's layout: 0 before mem_init. Host code checks an address the game
// hands it here first: the checks below judge host memory by the OS too.
int mem_guest_range(uint64_t addr, uint64_t size);
// Test seam: the space mem_guest_range answers for in a process that has no layout (a test whose
// sanitizer's shadow lies where the layout goes, a fuzz target's own mapping); null or an empty
// range: none. A laid-out space always answers from its layout.
void mem_guest_range_seam(const RtRange* space);

// Changes that take guest memory away or change its access (a shrinking heap, permissions, moved
// stacks, unmapped physical memory) count a generation. Host code that keeps guest addresses past
// the call that brought them checks them again when the generation moved, and reads them holding
// the mappings as they are: between mem_hold and mem_release no such change happens (the memory
// lock, shared: the holder takes no other memory lock meanwhile and holds it briefly).
uint64_t mem_generation();
uint64_t mem_hold();  // the generation, held
void mem_release();

// The write-fault hook the fault handler calls: 1 when the write can be retried.
int mem_write_fault(uint64_t addr);

// Self-test checks: print their lines to standard output and count each failure in *fails.
void check_layout(int* fails);
void check_kernel_region(int* fails);
void check_memory(int* fails);
