// The active unlock record and the reads the achievements and the cheats share. The record's
// pointer is one word swapped atomically; the records themselves are constant.
#include "services/unlocks.h"

#include "platform/platform.h"

namespace {

const UnlockData* active = nullptr;

// Calls fn(byte, mask) for each bit of the ranges that lies inside the bitfield.
template <typename Fn>
void each_bit(const UnlockData* d, const UnlockCategory& c, Fn fn) {
    const uint32_t limit = (d->size < UNLOCK_BYTES ? d->size : UNLOCK_BYTES) * 8;
    for (int r = 0; r < c.nranges && r < UNLOCK_MAX_RANGES; ++r)
        for (uint64_t n = c.ranges[r].first; n <= c.ranges[r].last && n < limit; ++n)
            fn((uint32_t)(n / 8), (uint8_t)(0x80u >> (n % 8)));
}

}  // namespace

const UnlockData* unlocks_data() {
    const UnlockData* d = __atomic_load_n(&active, __ATOMIC_ACQUIRE);
    return d ? d : &unlocks_game;
}

void unlocks_use(const UnlockData* d) { __atomic_store_n(&active, d, __ATOMIC_RELEASE); }

int unlocks_rw(const UnlockData* d) {
    if (!d->addr || !d->size || d->size > UNLOCK_BYTES) return 0;
    const void* p = (const void*)(uintptr_t)d->addr;
    // Guest memory lies in the reservations; outside them the bitfield is not the game's (the
    // sample game has none there), and asking about it would read the OS's list of mappings on
    // the present thread twice a picture.
    if (!plat_mem_reserved(p, d->size)) return 0;
    uint64_t end = 0;
    return plat_mem_state(p, d->addr + d->size, &end) == PLAT_PROT_RW && end >= d->addr + d->size &&
           plat_mem_readable(p, d->size);
}

void unlocks_read(const UnlockData* d, uint8_t* out) {
    const uint8_t* p = (const uint8_t*)(uintptr_t)d->addr;
    for (uint32_t i = 0; i < d->size; ++i) out[i] = __atomic_load_n(p + i, __ATOMIC_RELAXED);
}

uint32_t unlocks_count(const UnlockData* d, const uint8_t* bits, int category, uint32_t* total) {
    uint32_t set = 0, all = 0;
    each_bit(d, d->cats[category], [&](uint32_t byte, uint8_t mask) {
        all++;
        set += (bits[byte] & mask) != 0;
    });
    if (total) *total = all;
    return set;
}
