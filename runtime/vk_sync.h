// Timeline submission and completion (the replay engine's): what the device diagnostics read of
// it so far. No submission is made yet, so both values stay 0.
#pragma once

#include <cstdint>

// The timeline value of the newest submission handed to the queue.
uint64_t vk_sync_issued();
// The newest timeline value the GPU has finished.
uint64_t vk_sync_fence_done();
