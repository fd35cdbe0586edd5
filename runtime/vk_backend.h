// The Vulkan back end of the replay engine: its table serves the operations built so far (pools,
// texture registrations, submissions through the replay walk, fences, presents counted,
// guest writes); see vk_backend.cpp for what is not built yet.
#pragma once

#include "nvn_backend.h"

extern const GfxBackend gfx_vulkan_backend;

// The replay mode, decided on the first call from KEZ_REPLAY_ASYNC and logged once: 0 replays
// on the submitting thread.
int vk_replay_async();
// The one road into replay: starts the Vulkan side, waits until the present thread is idle, runs
// the texture cache's per-submission step and submits; returns the timeline value it signals.
uint64_t submit_sync(const uint64_t* handles, int n);
