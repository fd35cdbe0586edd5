// Guest memory for the tests of host code that keeps the game's addresses (the renderer's wave
// buffers, sinks and rings): the sample game's layout reserved in the test's process as the
// program reserves it, and blocks of the guest heap. Where ThreadSanitizer's or
// AddressSanitizer's shadow lies over the layout, a block of the process's own memory stands in
// for the guest's space: the memory module's seam (mem_guest_range_seam) answers for that block.
// A program that never reserves the layout (a bench without the game library) asks for the
// stand-in alone.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/game_host.h"
#include "core/mem.h"
#include "platform/platform.h"

namespace guest {

inline constexpr uint64_t STAND_IN = 64ull << 20;
inline uint64_t g_next;      // the next free byte, 0 before the first block
inline uint64_t g_stand_in;  // the stand-in block, where the layout cannot be reserved
inline uint64_t g_stand_in_size = STAND_IN;
inline bool g_stand_in_only;
inline std::mutex g_lock;

// Every block from a stand-in of n bytes (reserved, committed as touched), even where the layout
// could be reserved. Before the first block.
inline void stand_in_only(uint64_t n) {
    g_stand_in_only = true;
    g_stand_in_size = n;
}

// Whether the guest's layout is reserved here (and laid out on first use).
inline bool real() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return false;
#else
    static PlatOnce once;
    plat_once(&once, [](void*) {
        game_host_load();
        mem_init();
    }, nullptr);
    return true;
#endif
}

// n zeroed bytes the renderer takes for guest memory, at an alignment (at most 2 MiB): the heap
// (grown in 2 MiB steps) or the stand-in block.
inline uint64_t alloc(uint64_t n, uint64_t align = 16) {
    const bool layout = !g_stand_in_only && real();
    std::lock_guard<std::mutex> hold(g_lock);
    if (!layout && !g_stand_in) {
        void* p = mmap(nullptr, g_stand_in_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED) return 0;
        g_stand_in = (uint64_t)(uintptr_t)p;
        const RtRange space{g_stand_in, g_stand_in_size};
        mem_guest_range_seam(&space);
    }
    const uint64_t base = layout ? mem_layout()->heap.base : g_stand_in;
    if (!g_next) g_next = base;
    const uint64_t at = (g_next + align - 1) & ~(align - 1);
    const uint64_t end = at + n;
    if (layout) {
        uint64_t hb;
        if (mem_set_heap_size(((end - base) + 0x1fffff) & ~0x1fffffull, &hb) != 0) return 0;
        mem_touch(at, n);
    } else if (end > base + g_stand_in_size) {
        return 0;
    }
    g_next = end;
    memset((void*)(uintptr_t)at, 0, n);
    return at;
}

// Four pages the guest addresses (in the host area), the first two read-only, the others without
// access; 0 without the layout.
inline uint64_t read_only_pages() {
    if (!real()) return 0;
    const uint64_t at = mem_host_alloc(16384, 4096);
    if (!at || !plat_mem_protect((void*)(uintptr_t)at, 8192, PLAT_PROT_READ) ||
        !plat_mem_protect((void*)(uintptr_t)(at + 8192), 8192, PLAT_PROT_NONE))
        return 0;
    return at;
}

// Takes the guest heap away from addr on (rounded up to the 2 MiB step), as a game's shrinking
// heap does: the pages are decommitted and the memory's generation moves. Later blocks come after
// the new end. Only with the layout.
inline void cut(uint64_t addr) {
    std::lock_guard<std::mutex> hold(g_lock);
    const uint64_t base = mem_layout()->heap.base;
    const uint64_t keep = ((addr - base) + 0x1fffff) & ~0x1fffffull;
    uint64_t hb;
    mem_set_heap_size(keep, &hb);
    g_next = base + keep;
}

}  // namespace guest
