// Timeline submission: stand-ins until the replay engine submits; nothing is ever issued.
#include "vk_sync.h"

__attribute__((weak)) uint64_t vk_sync_issued() { return 0; }

__attribute__((weak)) uint64_t vk_sync_fence_done() { return 0; }
