// The Vulkan back end of the replay engine: its table serves the operations built so far (pools,
// texture registrations, submissions through the stand-in replay walk, fences, presents counted,
// guest writes); see vk_backend.cpp for what is not built yet.
#pragma once

#include "nvn_backend.h"

extern const GfxBackend gfx_vulkan_backend;
