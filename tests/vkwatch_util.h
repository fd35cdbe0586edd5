// The Vulkan tests' scripted write watch, handed to vk_mem_watch_calls_set: [BASE, BASE + 1 GiB)
// is watched and only the pages a test marks read as written; every other range is untracked.
// Nothing is ever frozen.
#pragma once

#include <cstdint>
#include <iterator>
#include <set>

#include "gpu/mem/vk_mem_track.h"

namespace scripted_watch {

constexpr uint64_t BASE = 64ull << 30, SPAN = 1ull << 30, PAGE = 4096;

inline std::set<uint64_t> written;  // page addresses

inline uint64_t pages(uint64_t a, uint64_t n, uint64_t* out, uint64_t max, bool reset) {
    if (!n || !max) return 0;
    if (a < BASE || a + n > BASE + SPAN) return ~0ull;
    uint64_t c = 0;
    for (auto it = written.lower_bound(a & ~(PAGE - 1)); it != written.end() && *it < a + n && c < max;) {
        out[c++] = *it;
        it = reset ? written.erase(it) : std::next(it);
    }
    return c;
}
inline uint64_t query(uint64_t a, uint64_t n, uint64_t* p, uint64_t max) { return pages(a, n, p, max, true); }
inline uint64_t peek(uint64_t a, uint64_t n, uint64_t* p, uint64_t max) { return pages(a, n, p, max, false); }
inline int freeze(uint64_t) { return 0; }
inline void thaw(uint64_t, uint64_t) {}
inline int frozen(uint64_t) { return 0; }
inline constexpr VkMemWatchCalls CALLS = {query, peek, freeze, thaw, frozen};

}  // namespace scripted_watch
