// The unlock bitfield of the launcher and cheat tests: a copy of the game's record that names a
// bitfield in a reservation of the platform layer, as guest memory is, so that its readiness comes
// from the page-state map (a buffer elsewhere is looked up in the OS's list of mappings, which
// costs a frame far more). The reservation goes where the OS just had room; one per process.
#pragma once

#include <sys/mman.h>

#include "platform/platform.h"
#include "services/unlocks.h"

inline UnlockData g_unlock_data;

// The bitfield, zeroed, now the active record's; null when no reservation could be made.
inline uint8_t* unlock_test_bits() {
    constexpr size_t SIZE = 0x10000;
    void* probe = mmap(nullptr, SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return nullptr;
    munmap(probe, SIZE);
    if (!plat_mem_reserve(probe, SIZE, 0) || !plat_mem_commit(probe, SIZE)) return nullptr;
    g_unlock_data = unlocks_game;
    g_unlock_data.addr = (uint64_t)(uintptr_t)probe;
    unlocks_use(&g_unlock_data);
    return (uint8_t*)probe;
}
