// The Vulkan back end of the replay engine. Until the replay engine is built, its table runs the
// null back end's operations (see vk_backend.cpp), while the GPU device itself comes up.
#pragma once

#include "nvn_backend.h"

extern const GfxBackend gfx_vulkan_backend;
