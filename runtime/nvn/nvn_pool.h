// NVN memory pools and buffers: pool records with a GPU address (the game's storage, or a span
// of the GPU-only window for pools without CPU-visible bytes), the index from GPU addresses to
// pools, virtual-pool mappings checked before the back end maps any, buffers, flush statistics,
// and the host memcpy that tells the back end which guest bytes the CPU is about to read.
#pragma once

#include <cstdint>

#include "nvn/nvn_records.h"

// The GPU-only window [0x80_0000_0000, 0x90_0000_0000): no guest memory exists there.
inline constexpr uint64_t NVN_GPU_ONLY_LO = 0x8000000000ull;
inline constexpr uint64_t NVN_GPU_ONLY_HI = 0x9000000000ull;
inline bool nvn_gpu_only(uint64_t addr) { return addr >> 36 == 8; }
// Spans the window holds at most.
inline constexpr int GVA_MAX = 1024;

// In the game's memory pool builder.
struct pool_builder_t {
    void* dev;
    uint8_t* mem;
    uint64_t size;
    uint32_t flags;
};

// In the game's buffer builder.
struct buf_builder_t {
    void* dev;
    pool_t* pool;
    int64_t off;
    uint64_t size;
};

// In the game's buffer storage.
struct buf_t {
    uint32_t magic;  // NVN_MAGIC_BUF
    pool_t* pool;
    uint64_t size;
    uint64_t addr;  // pool address + off; 0 when the pool has no address
    int64_t off;
};
static_assert(sizeof(buf_t) == 40);

// One virtual-pool mapping request as the game passes it.
struct nvn_mapping_t {
    void* physical_pool;  // the game's NVNmemoryPool of a physical pool, null to unmap
    int64_t physical_offset;
    int64_t virtual_offset;
    uint64_t size;
    int32_t storage_class;  // passed on unread
    uint32_t padding;
};
static_assert(sizeof(nvn_mapping_t) == 40);

// The pool whose indexed range covers [addr, addr + len) (the one starting highest), or null.
pool_t* nvn_pool_find(uint64_t addr, uint64_t len);
// Drains the flush counters: kind (pool, buffer) by CPU class (cached, uncached, other) by
// {calls, bytes}, each exchanged with 0.
void nvn_flush_stats(uint64_t out[2][3][2]);
// The CPU wrote these guest bytes; size 0 does nothing.
void nvn_guest_written(uint64_t addr, uint64_t size);
// Has the back end bring [off, off + size) of the pool up to date for the CPU, clipped to the
// pool; nothing for a pool without an address or in the GPU-only window.
void nvn_pool_invalidate(const pool_t* pool, uint64_t off, uint64_t size);
// The game flushed its CPU writes of [off, off + size) of the pool (already clipped). Passed to
// every linked back end's pool_flushed (gfx.cpp): the range joins the pool's flush ranges when the
// pool is mirrored.
void nvn_pool_flushed(pool_t* pool, uint64_t off, uint64_t size);

// The procedures, with their arguments unpacked (the entry points call these).
bool nvn_pool_initialize(pool_t* o, const pool_builder_t* b);
void nvn_pool_finalize(pool_t* o);
bool nvn_pool_map_virtual(pool_t* v, int32_t count, const nvn_mapping_t* requests);
void nvn_pool_flush(pool_t* o, int64_t off, uint64_t size);
bool nvn_buffer_initialize(buf_t* b, const buf_builder_t* bb);
void nvn_buffer_flush(buf_t* b, int64_t off, uint64_t size);
// Arguments x0 destination, x1 source, x2 count; the host function bound to the game's memcpy.
struct Cpu;
void ov_memcpy(Cpu* c);
