// Recording copies: the 64-byte prefix of a command copy, a heap block holding the prefix and,
// right behind it, the records BEGIN through END. The command handle is the address of the first
// record; the prefix lies 64 bytes before it.
#pragma once

#include <cstdint>

#include "nvn/nvn_records.h"

struct copy_prefix {
    uint64_t magic;     // "CMDCOPY\0" while live; 0 once released and in a clone
    uint64_t bytes;     // length of the records
    uint64_t made_at;   // submission count when the recording ended
    uint64_t used_at;   // last submission that used the copy; 0 before the first
    uint64_t deferred;  // 0 unresolved, 1 no deferred bind, 2 deferred binds
    uint64_t pins;      // pin references the copy holds
    uint64_t cap;       // block capacity in the large size class, else 0
    const tex_t** pin_v;  // the pins named, or null (the records are walked instead)
};
static_assert(sizeof(copy_prefix) == 64);

inline const uint8_t* copy_records(const copy_prefix* pf) { return (const uint8_t*)(pf + 1); }

// ---- the copies' module (nvn_copy.cpp) ----

struct cmd_t;

// "CMDCOPY" and a zero byte, little-endian.
inline constexpr uint64_t NVN_COPY_MAGIC = 0x0059504F43444D43ull;

// A block for a prefix and n bytes of records: large blocks (n + 64 from 256 KiB to 16 MiB) come
// from a cache of 8 and get 12.5 % headroom in 64 KiB steps (cap set); others are exact (cap 0).
// wait selects realloc_wait; a failure stops the process naming what.
copy_prefix* copy_block(size_t n, int wait, const char* what);
// Drops the copy's pin references, frees its pin list and gives the block back (to the cache
// when it is large). Takes big_lock and pin_lock: copy_lock, when held, comes first.
void copy_free(copy_prefix* pf);
// The live copy of a handle, or null; the caller holds copy_lock (shared is enough).
copy_prefix* copy_find(uint64_t handle);
// EndRecording's copy step, after END is written: copies, checks and indexes the recording,
// takes the control slot and answers the handle.
uint64_t copy_end_recording(cmd_t* o);
// AddControlMemory's release step for the new control memory [m, m + s), s > 0.
void copy_release(uint64_t m, uint64_t s);
// Submission: each handle must be live (else the process stops naming what); its used_at is
// raised to now.
void copy_use(const uint64_t* handles, int n, uint64_t now, const char* what);
// Asynchronous submission under the submit lock: sweeps the zombies replayed by now, checks every
// handle, and writes into out the handle or a private clone (own[i] 1 for the game's own copy).
void copy_use_async(const uint64_t* handles, uint64_t* out, uint8_t* own, int n, uint64_t now, uint64_t replayed);
// The rewrite of a deferred bind's value in the records of a copy (or clone): under copy_lock
// held exclusively, when the n bytes at field differ from now, saves them into old (when not
// null) and copies now over them; true when they differed. Inline calls copy records under the
// same lock, so they never see a value half rewritten by another thread's submission, and two
// submissions of one copy rewrite it one after the other.
bool copy_rewrite(void* field, const void* now, size_t n, void* old);
// Counts for reports and tests.
struct NvnCopyStats {
    uint64_t live, bytes, made, zombies, clones, cached;
};
NvnCopyStats nvn_copy_stats();
