// Cheats. Runs on the present thread only; its state (the snapshot and each cheat's previous
// state) is not locked. The bitfield is guest memory the game's threads write at the same time,
// so every change is one atomic operation per byte: an OR to set a category's bits, a
// compare-and-swap that puts back only the category's bits to restore. A plain
// read-modify-write could undo the game's own change to another bit of the same byte.
#include "services/cheats.h"

#include <cstring>

#include "services/achievements.h"
#include "base/cfg.h"
#include "services/fs_profile.h"
#include "base/log.h"
#include "services/unlocks.h"

namespace {

struct Cheats {
    uint8_t g_orig[UNLOCK_BYTES];
    int g_snap_taken;
    int g_prev_state[CHEAT_COUNT];
};
Cheats C;

int bitfield_writable(const UnlockData* d) { return unlocks_rw(d); }

// One byte's bits of the range: set, or put back from the snapshot.
void apply_byte(const UnlockData* d, uint32_t byte, uint8_t mask, int enable) {
    uint8_t* p = (uint8_t*)(uintptr_t)(d->addr + byte);
    if (enable) {
        __atomic_fetch_or(p, mask, __ATOMIC_RELAXED);
        return;
    }
    uint8_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
    for (;;) {
        const uint8_t want = (uint8_t)((cur & ~mask) | (C.g_orig[byte] & mask));
        if (want == cur || __atomic_compare_exchange_n(p, &cur, want, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
    }
}

// The ranges' bits gathered per byte, so each byte takes one atomic operation.
void apply_ranges(const UnlockData* d, const UnlockRange* ranges, int n, int enable) {
    const uint64_t limit = (uint64_t)d->size * 8;
    for (int r = 0; r < n; ++r) {
        uint32_t byte = ~0u;
        uint8_t mask = 0;
        for (uint64_t bit = ranges[r].first; bit <= ranges[r].last && bit < limit; ++bit) {
            if (bit / 8 != byte) {
                if (mask) apply_byte(d, byte, mask, enable);
                byte = (uint32_t)(bit / 8);
                mask = 0;
            }
            mask |= (uint8_t)(0x80u >> (bit % 8));
        }
        if (mask) apply_byte(d, byte, mask, enable);
    }
}

void apply_category(const UnlockData* d, int category, int enable) {
    const UnlockCategory& c = d->cats[category];
    apply_ranges(d, c.ranges, c.nranges < UNLOCK_MAX_RANGES ? c.nranges : UNLOCK_MAX_RANGES, enable);
}

}  // namespace

void cheats_tick() {
    const UnlockData* d = unlocks_data();
    if (!bitfield_writable(d)) return;
    if (!C.g_snap_taken) {
        unlocks_read(d, C.g_orig);
        C.g_snap_taken = 1;
    }
    for (int i = 0; i < CHEAT_COUNT; ++i) {
        const int on = cfg_on(kCheatKeys[i]) != 0;
        if (on) {
            fs_save_profile_mark_tainted();
            achievements_notify_casual("Cheats enabled");
            apply_category(d, i, 1);
        } else if (C.g_prev_state[i]) {
            apply_category(d, i, 0);
        }
        if (on != C.g_prev_state[i]) {
            rt_log("cheats: %s -> %s", kCheatKeys[i], on ? "on" : "off");
            C.g_prev_state[i] = on;
        }
    }
}

int cheats_available() { return bitfield_writable(unlocks_data()); }

int cheats_set_all(int enable) {
    for (const char* key : kCheatKeys) cfg_set(key, enable ? "1" : "0");
    return 1;
}
