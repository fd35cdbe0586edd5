// The sorted address index: half-open ranges sorted by their start, with prefix maxima of their
// ends so that a lookup walks down from the bisection point only while an earlier entry can
// still reach the end of the asked range.
//
// Used by the front end's pool index and, with an instance of its own, by the GPU memory code.
// No lock: every call is made with the owner's lock held. Both arrays always have room for cap
// entries: cap changes only once both have been reallocated.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct pidx_ent {
    uintptr_t lo, hi;  // the half-open range
    uintptr_t base;    // carried for the user, like buf, gpu and res
    void* buf;
    uint64_t gpu;
    const void* key;  // identifies the owner; removal is by key
    int32_t res;
};

struct pidx {
    pidx_ent* e;       // sorted by lo, equal lo in insertion order
    uintptr_t* maxhi;  // element i: the largest hi among entries 0..i
    int32_t n;
    int32_t cap;
};

// The first position whose lo is greater than addr.
inline int32_t pidx_upper(const pidx* x, uintptr_t addr) {
    int32_t a = 0, b = x->n;
    while (a < b) {
        const int32_t m = a + (b - a) / 2;
        if (x->e[m].lo > addr)
            b = m;
        else
            a = m + 1;
    }
    return a;
}

inline void pidx_fix_maxhi(pidx* x, int32_t from) {
    for (int32_t i = from; i < x->n; i++) {
        const uintptr_t prev = i ? x->maxhi[i - 1] : 0;
        x->maxhi[i] = prev > x->e[i].hi ? prev : x->e[i].hi;
    }
}

// 0 when the arrays cannot grow; the index is then unchanged.
inline int pidx_insert(pidx* x, const pidx_ent& v) {
    if (x->n == x->cap) {
        if (x->cap > INT32_MAX / 2) return 0;
        const int32_t ncap = x->cap ? x->cap * 2 : 64;
        pidx_ent* e = (pidx_ent*)realloc(x->e, (size_t)ncap * sizeof(pidx_ent));
        if (!e) return 0;
        x->e = e;  // larger than cap: still valid for the old capacity
        uintptr_t* mh = (uintptr_t*)realloc(x->maxhi, (size_t)ncap * sizeof(uintptr_t));
        if (!mh) return 0;
        x->maxhi = mh;
        x->cap = ncap;
    }
    const int32_t at = pidx_upper(x, v.lo);
    memmove(x->e + at + 1, x->e + at, (size_t)(x->n - at) * sizeof(pidx_ent));
    x->e[at] = v;
    x->n++;
    pidx_fix_maxhi(x, at);
    return 1;
}

// Removes the first entry with this key into out (may be null); 1 when found.
inline int pidx_remove(pidx* x, const void* key, pidx_ent* out) {
    for (int32_t i = 0; i < x->n; i++) {
        if (x->e[i].key != key) continue;
        if (out) *out = x->e[i];
        memmove(x->e + i, x->e + i + 1, (size_t)(x->n - i - 1) * sizeof(pidx_ent));
        x->n--;
        pidx_fix_maxhi(x, i);
        return 1;
    }
    return 0;
}

// The entry with the greatest lo not above addr that covers [addr, addr + len); null when none
// does or when the range wraps around.
inline const pidx_ent* pidx_find(const pidx* x, uintptr_t addr, uintptr_t len) {
    const uintptr_t end = addr + len;
    if (end < addr) return nullptr;
    for (int32_t i = pidx_upper(x, addr) - 1; i >= 0 && x->maxhi[i] >= end; i--)
        if (x->e[i].hi >= end) return &x->e[i];
    return nullptr;
}
