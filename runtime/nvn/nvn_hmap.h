// The one hash map of the graphics code: fixed-length byte keys, non-null pointer values, open
// addressing with linear probing and backward-shift deletion (no tombstones).
//
// Inline functions compiled into every user (command recorder, texture cache, replay): they
// must all hash and probe exactly alike, so nothing here may differ between copies. The map has
// no lock; each user guards its own. A map that is all zeros but for klen is an empty map.
// A failed allocation while growing stops the process: a map that cannot grow cannot keep its
// promise that every put is stored.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

struct nvn_hmap {
    uint8_t* keys;  // cap slots of klen bytes
    void** vals;    // cap values; null marks an empty slot
    uint32_t klen;
    uint32_t cap;  // 0 before the first put, then a power of two from 64
    uint32_t n;
};

// The hash in steps, for a caller that hashes a key while it is still writing its later bytes:
// begin with the whole key's length, feed the 8-byte words in order, end with the rest.
inline uint64_t nvn_hm_hash_begin(uint32_t len) { return 0x9e3779b97f4a7c15ull ^ (uint64_t)len; }

inline uint64_t nvn_hm_hash_words(uint64_t h, const void* k, uint32_t words) {
    const uint8_t* p = (const uint8_t*)k;
    for (uint32_t i = 0; i < words; i++) {
        uint64_t w;
        memcpy(&w, p + 8 * i, 8);  // little-endian host
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    return h;
}

// The last 0 to 7 bytes and the final mix.
inline uint64_t nvn_hm_hash_end(uint64_t h, const void* tail, uint32_t n) {
    if (n) {
        uint64_t t = 0;
        memcpy(&t, tail, n);
        h = (h ^ t) * 0xff51afd7ed558ccdull;
    }
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

inline uint64_t nvn_hm_hash(const void* k, uint32_t len) {
    const uint64_t h = nvn_hm_hash_words(nvn_hm_hash_begin(len), k, len / 8);
    return nvn_hm_hash_end(h, (const uint8_t*)k + (len & ~7u), len & 7u);
}

inline void nvn_hm_init(nvn_hmap* m, uint32_t klen) {
    *m = nvn_hmap{};
    m->klen = klen;
}

inline uint32_t nvn_hm_home(const nvn_hmap* m, const void* k) {
    return (uint32_t)nvn_hm_hash(k, m->klen) & (m->cap - 1);
}

inline void* nvn_hm_get(const nvn_hmap* m, const void* k) {
    if (!m->n) return nullptr;
    const uint32_t mask = m->cap - 1;
    for (uint32_t i = nvn_hm_home(m, k); m->vals[i]; i = (i + 1) & mask)
        if (!memcmp(m->keys + (uint64_t)i * m->klen, k, m->klen)) return m->vals[i];
    return nullptr;
}

// Probe and store without the growth test (the table has room).
inline void* nvn_hm_place(nvn_hmap* m, const void* k, void* v) {
    const uint32_t mask = m->cap - 1;
    uint32_t i = nvn_hm_home(m, k);
    for (; m->vals[i]; i = (i + 1) & mask) {
        if (!memcmp(m->keys + (uint64_t)i * m->klen, k, m->klen)) {
            void* old = m->vals[i];
            m->vals[i] = v;
            return old;
        }
    }
    memcpy(m->keys + (uint64_t)i * m->klen, k, m->klen);
    m->vals[i] = v;
    m->n++;
    return nullptr;
}

inline void nvn_hm_grow(nvn_hmap* m) {
    const uint64_t ncap = m->cap ? (uint64_t)m->cap * 2 : 64;
    uint8_t* keys = nullptr;
    void** vals = nullptr;
    if (ncap <= UINT32_MAX) {
        keys = (uint8_t*)malloc(ncap * (m->klen ? m->klen : 1));
        vals = (void**)calloc(ncap, sizeof(void*));
    }
    if (!keys || !vals)
        rt_fatal("nvn: out of memory growing a hash map of %u-byte keys to %llu slots", m->klen,
                 (unsigned long long)ncap);
    uint8_t* okeys = m->keys;
    void** ovals = m->vals;
    const uint32_t ocap = m->cap;
    m->keys = keys;
    m->vals = vals;
    m->cap = (uint32_t)ncap;
    m->n = 0;
    for (uint32_t i = 0; i < ocap; i++)
        if (ovals[i]) nvn_hm_place(m, okeys + (uint64_t)i * m->klen, ovals[i]);
    free(okeys);
    free(ovals);
}

inline void* nvn_hm_put(nvn_hmap* m, const void* k, void* v) {
    // Tested on every call, replacements too, so every user grows at the same moment.
    if ((uint64_t)m->cap * 3 < (uint64_t)m->n * 4 + 4) nvn_hm_grow(m);
    return nvn_hm_place(m, k, v);
}

inline void* nvn_hm_del(nvn_hmap* m, const void* k) {
    if (!m->n) return nullptr;
    const uint32_t mask = m->cap - 1, klen = m->klen;
    uint32_t i = nvn_hm_home(m, k);
    for (;; i = (i + 1) & mask) {
        if (!m->vals[i]) return nullptr;
        if (!memcmp(m->keys + (uint64_t)i * klen, k, klen)) break;
    }
    void* out = m->vals[i];
    m->vals[i] = nullptr;
    for (uint32_t j = (i + 1) & mask; m->vals[j]; j = (j + 1) & mask) {
        const uint32_t d = nvn_hm_home(m, m->keys + (uint64_t)j * klen);
        // The entry may fill the hole when its home is not in the cyclic interval (i, j].
        const bool fill = j > i ? (d <= i || d > j) : (d <= i && d > j);
        if (!fill) continue;
        memcpy(m->keys + (uint64_t)i * klen, m->keys + (uint64_t)j * klen, klen);
        m->vals[i] = m->vals[j];
        m->vals[j] = nullptr;
        i = j;
    }
    m->n--;
    return out;
}
