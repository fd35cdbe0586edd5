// Texture pins: records name textures through a pin, a private reference-counted copy of the
// host texture record taken when a recording first names one initialisation of a texture object,
// so a replay many frames later still sees that texture whatever the game did to the object
// since. A pin's address is that of its copy: readers treat it as a constant tex_t.
#pragma once

#include <cstdint>

#include "nvn/nvn_copy.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_records.h"

// Submissions a pin stays after its last use before the sweep may free it.
inline constexpr uint64_t NVN_PIN_GRACE = 1200;
// Queue entries one sweep examines at most.
inline constexpr int NVN_PIN_SWEEP_MAX = 1024;

// The pin of the texture object's current initialisation, made on first need; null for null.
// A never-initialised object (serial 0) stops the process.
const tex_t* tex_pin(const tex_t* nt);
// The ops whose records can name pins: a walk over many records asks op_pins only for these.
inline constexpr uint64_t NVN_PIN_OPS =
    1ull << OP_SET_RT | 1ull << OP_COPY_B2T | 1ull << OP_COPY_T2B | 1ull << OP_CLEAR_TEX | 1ull << OP_COPY_T2T;
inline bool op_may_pin(uint32_t op) { return op < 64 && (NVN_PIN_OPS >> op & 1); }
// The pins the payload a of one record of op names (room for 9 in out), in record order; 0 for
// ops that hold none (every op outside NVN_PIN_OPS).
int op_pins(uint32_t op, const void* a, const tex_t** out);
// Adds (delta 1) or drops (delta -1) one reference; now dates the drop.
void pin_ref(const tex_t* t, int delta, uint64_t now);
// One reference more or less on every pin a command copy names. Takes pin_lock: the copy lock,
// when held, comes first.
void copy_pins_ref(const copy_prefix* pf, int delta);
// Frees idle pins (at most 1024 queue entries a call): never before submission 1200, never one
// with references, named by a recording in the last 1200 submissions or while a recording that
// was open when it was named is still open, or in keep.
void nvn_pins_sweep(uint64_t now, const tex_t* const* keep, int nkeep);

// A command buffer began (open) or ended, was finalised or initialised again (close) a
// recording: pins named while it is open are kept until it ends.
void nvn_pin_rec_open(const void* cmd);
void nvn_pin_rec_close(const void* cmd);

// Pins that exist, queue entries waiting, pins freed in the run.
struct NvnPinStats {
    uint64_t live, waiting, freed;
};
NvnPinStats nvn_pin_stats();
// For tests: KEZ_PIN_SWEEP is read again at the next sweep.
void nvn_pin_settings_reset();
