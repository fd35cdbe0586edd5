// The memory headroom thread "vk headroom": the allocator makes a whole new device-memory block
// when an allocation does not fit the blocks it has, on whatever thread asked (the replay, the
// texture upload). This thread notices the memory types in which other threads caused new blocks
// and keeps, per such type, one spare allocation of half a block alive, so the allocator holds one
// block more than is in use and the next growth finds room without a vkAllocateMemory. Spares are
// given back when the heap nears 85 % of its budget. KEZ_VRAM_HEADROOM=0 turns it off.
#pragma once

#include <cstdint>

#include "gpu/mem/vk_alloc.h"

// The allocator's device-memory callbacks, or null when KEZ_VRAM_HEADROOM is set and off (read at
// each call; the device bring-up calls it once per attempt).
const VmaDeviceMemoryCallbacks* vk_headroom_callbacks();
// Starts the thread once the device is up, unless off or started before (also after a stop).
void vk_headroom_start();
// Ends the thread and gives its spares back (only the teardown of a failed bring-up calls it).
void vk_headroom_stop();

// What the thread holds and has done; taken under its lock, so never in the middle of a pass.
struct VkHeadroomState {
    int on, started;
    uint64_t watch;     // memory types the thread looks after
    uint64_t anchored;  // memory types holding a spare
    int64_t made;       // blocks made on the thread
    int64_t other;      // blocks of 32 MiB or more made on other threads
    uint64_t passes;    // passes over the watched types
};
void vk_headroom_state(VkHeadroomState* out);

// Tests on fake memory: the thread works on this allocator and these memory properties instead of
// the device context's (null: the context's again). The spares kept in the previous allocator are
// freed and the watched types forgotten first.
void vk_headroom_use(VmaAllocator a, const VkPhysicalDeviceMemoryProperties* mp);
