// The memory headroom thread: new allocator blocks made ahead on a background thread. Not built
// yet: the allocator gets no device-memory callbacks and makes its blocks on the allocating thread.
#pragma once

#include "vk_alloc.h"

// The allocator's device-memory callbacks; null while the headroom thread is not built.
const VmaDeviceMemoryCallbacks* vk_headroom_callbacks();
// Start and stop of the thread; nothing to start yet.
void vk_headroom_start();
void vk_headroom_stop();
