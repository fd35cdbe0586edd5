// NVN syncs, events and queues: queues hand the game's command handles to the back end (with the
// virtual core given up), syncs carry the fence of the latest submission and answer waits, and
// events are 32-bit words in CPU-visible guest memory.
#pragma once

#include <cstdint>

#include "nvn/nvn_records.h"

struct sync_t {
    uint32_t magic;   // NVN_MAGIC_SYNC
    uint32_t fenced;  // 1 from QueueFenceSync, 3 from WindowAcquireTexture
    uint64_t fence;
};
static_assert(sizeof(sync_t) == 16);

struct ev_builder_t {
    pool_t* pool;
    int64_t off;
};

struct ev_t {
    uint32_t magic;  // NVN_MAGIC_EVNT
    volatile uint32_t* val;
};
static_assert(sizeof(ev_t) == 16);

struct queue_builder_t {
    void* dev;
    uint32_t flags;
    uint64_t cmd_sz, comp_sz, ctl_sz;
    uint64_t flush;
    void* mem;
    uint64_t mem_sz;
};

struct queue_t {
    uint32_t magic;  // NVN_MAGIC_QUEU
    void* dev;
    uint64_t submits;
};

enum : int32_t {
    NVN_SYNC_WAIT_RESULT_ALREADY_SIGNALED = 0,
    NVN_SYNC_WAIT_RESULT_CONDITION_SATISFIED = 1,
    NVN_SYNC_WAIT_RESULT_TIMEOUT_EXPIRED = 2,
};

// The largest fence any submission has returned.
uint64_t nvn_fence_last();
// The queue's submission with the arguments unpacked (the entry point calls it).
void nvn_queue_submit(queue_t* q, int32_t count, const uint64_t* handles);
