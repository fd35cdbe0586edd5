// The Vulkan back end of the replay engine. This build carries a placeholder table: every
// operation stops the process, since the replay engine is not part of it.
#pragma once

#include "nvn_backend.h"

extern const GfxBackend gfx_vulkan_backend;
