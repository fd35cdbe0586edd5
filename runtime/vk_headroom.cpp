// The memory headroom thread, not built yet: no callbacks, no thread.
#include "vk_headroom.h"

const VmaDeviceMemoryCallbacks* vk_headroom_callbacks() { return nullptr; }

void vk_headroom_start() {}

void vk_headroom_stop() {}
