// The null back end, which runs the game without a GPU or a window.
#pragma once

#include <cstdint>

#include "nvn/gfx.h"
#include "nvn/nvn_records.h"

extern const GfxBackend gfx_null_backend;

// The null back end's CPU work for one record: signals an event, reports a counter (value 0, the
// clock's time), copies a buffer, writes uniform data or fills a buffer in the game's memory;
// records naming GPU-only addresses change nothing. Returns 1 for those five ops (0 for any other,
// which it leaves alone) with the guest range it wrote in *addr and *size (0 when none). A
// CPU-visible range outside every memory pool stops the process.
int nvn_null_op(uint32_t op, const void* payload, uint64_t* addr, uint64_t* size);
