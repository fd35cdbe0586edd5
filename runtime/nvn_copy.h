// Recording copies: the 64-byte prefix of a command copy, a heap block holding the prefix and,
// right behind it, the records BEGIN through END. The command handle is the address of the first
// record; the prefix lies 64 bytes before it.
#pragma once

#include <cstdint>

#include "nvn_records.h"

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

