// NVN recorded commands: the command-buffer procedures that turn their arguments into op records
// (binds, state, clears, copies, draws, dispatches, events and counters) through rec. Nothing
// runs here; the back end executes the records at submission. The entry points are the
// nvnp_nvnCommandBuffer* of nvn.h; which register holds each argument is listed in
// nvn_sig.def.
#pragma once

#include <cstdint>

// Byte sizes of the game's vertex attribute and vertex stream state objects: the stride of the
// arrays BindVertexAttribState and BindVertexStreamState read.
inline constexpr uint64_t NVN_VATTR_STORAGE = 8;
inline constexpr uint64_t NVN_VSTREAM_STORAGE = 8;

// For tests: forgets KEZ_DEFERRED_BUFS (read again on the next deferred bind) and the once-per-run
// log counters, so that a test can start afresh.
void nvn_record_reset();
