// Resolution from 8 threads while pools are added, removed, initialised again and remapped, on
// lavapipe with the validation layer and KEZ_RESOLVE_CHECK=1, which stops the process when a
// cached answer differs from the index. Pools that never change must resolve to the same answer
// every time; pools that change may fail but never answer a span that does not hold the range.
// The changes wait, round by round, for the resolvers to have resolved a share of ranges meanwhile,
// so the two overlap however the threads are scheduled.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nvn/nvn_pool.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "vkpool_util.h"

namespace vkpool_threads_test {

namespace {

constexpr uint64_t K64 = 0x10000;
constexpr uint64_t HOST = 0x4000000000ull;
constexpr uint64_t GPU = 0x8000000000ull;
constexpr uint64_t VIRT = GPU + 0x1000000;
constexpr int RESOLVERS = 8, ROUNDS = 40, PER_ROUND = 4000;

pool_t pool(uint32_t flags, uint64_t mem, uint64_t size) {
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = flags;
    p.mem = (uint8_t*)mem;
    p.size = size;
    return p;
}

struct Shared {
    std::atomic<int> done{0};
    std::atomic<uint64_t> resolves{0};
    std::atomic<int> bad{0};
    VkBuffer stable_import = VK_NULL_HANDLE, stable_phys = VK_NULL_HANDLE;
};

// Stable pools: an import at HOST (1 MiB) and a physical pool at GPU (4 pages). Changing ones:
// physical pools at GPU + 1 MiB * (1 + k), an import at HOST + 1 MiB, a virtual pool at VIRT.
void resolver(Shared* sh, unsigned seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    while (!sh->done.load(std::memory_order_acquire)) {
        sh->resolves.fetch_add(1, std::memory_order_relaxed);
        const uint64_t r = next();
        const uint64_t size = 1 + (r >> 40) % 0x800;
        VkMemSpan s;
        switch (r % 5) {
        case 0: {  // the stable import
            const uint64_t a = HOST + (r >> 8) % (0x100000 - size);
            if (!vk_mem_resolve(a, size, &s) || s.buffer != sh->stable_import || s.offset != a - HOST ||
                s.avail != HOST + 0x100000 - a || s.cls != VK_MCLS_HOST_CACHED || !s.pool)
                sh->bad++;
            break;
        }
        case 1: {  // the stable physical pool
            const uint64_t a = GPU + (r >> 8) % (4 * K64 - size);
            if (!vk_mem_resolve(a, size, &s) || s.buffer != sh->stable_phys || s.offset != a - GPU ||
                s.avail != GPU + 4 * K64 - a || !s.alloc || s.cls != VK_MCLS_DEVICE)
                sh->bad++;
            break;
        }
        case 2: {  // the changing physical pools
            const uint64_t a = GPU + (1 + (r >> 8) % 4) * 0x100000 + (r >> 16) % (2 * K64 - size);
            if (vk_mem_resolve(a, size, &s) && (!s.buffer || !s.alloc || s.offset != a % 0x100000 ||
                                                s.avail != 2 * K64 - a % 0x100000 || s.cls != VK_MCLS_DEVICE))
                sh->bad++;
            break;
        }
        case 3: {  // the changing import (one or two pages)
            const uint64_t a = HOST + 0x100000 + (r >> 8) % (2 * K64 - size);
            if (vk_mem_resolve(a, size, &s) &&
                (!s.buffer || s.offset != a - HOST - 0x100000 || s.avail < size || s.cls != VK_MCLS_HOST_UNC))
                sh->bad++;
            break;
        }
        default: {  // the virtual pool over the changing physical pools
            const uint64_t a = VIRT + (r >> 8) % (4 * K64 - size);
            if (vk_mem_resolve(a, size, &s) && (!s.buffer || !s.alloc || s.avail < size || s.offset + s.avail > 2 * K64))
                sh->bad++;
            break;
        }
        }
    }
}

TEST(VkPoolThreads, ResolveWhilePoolsChange) {
    const ChildRun r = in_child({{"KEZ_RESOLVE_CHECK", "1"}}, [] {
        vk_sync_start();
        void* h = mmap((void*)HOST, 0x200000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        CHILD_CHECK(h == (void*)HOST);
        if (h != (void*)HOST) return;
        Shared sh;
        pool_t si = pool(NVN_MEMORY_POOL_FLAGS_CPU_CACHED, HOST, 0x100000);
        pool_t sp = pool(NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS, GPU, 4 * K64);
        pool_t v = pool(NVN_MEMORY_POOL_FLAGS_VIRTUAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS, VIRT, 4 * K64);
        pool_t ci = pool(NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED, HOST + 0x100000, K64);
        CHILD_CHECK(vk_pool_init(&si) && vk_pool_init(&sp) && vk_pool_init(&v) && vk_pool_init(&ci));
        VkMemSpan s;
        CHILD_CHECK(vk_mem_resolve(HOST, 1, &s));
        sh.stable_import = s.buffer;
        CHILD_CHECK(vk_mem_resolve(GPU, 1, &s));
        sh.stable_phys = s.buffer;

        std::vector<std::thread> ts;
        for (int i = 0; i < RESOLVERS; i++) ts.emplace_back(resolver, &sh, (unsigned)i + 1);
        pool_t phys[4] = {};
        bool live[4] = {};
        for (int round = 0; round < ROUNDS; round++) {
            const int k = round % 4;
            if (live[k]) vk_pool_fini(&phys[k]);
            phys[k] = pool(NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS,
                           GPU + (uint64_t)(1 + k) * 0x100000, 2 * K64);
            CHILD_CHECK(vk_pool_init(&phys[k]) == 1);
            live[k] = true;
            // Pages 0-1 of the virtual pool onto the new pool, pages 2-3 onto the previous one.
            const int prev = (k + 3) % 4;
            std::vector<nvn_mapping_t> m = {{&phys[k], 0, 0, 2 * K64, 0, 0}};
            if (live[prev]) m.push_back({&phys[prev], 0, (int64_t)(2 * K64), 2 * K64, 0, 0});
            CHILD_CHECK(vk_pool_map_virtual(&v, (int)m.size(), m.data()) == 1);
            ci = pool(NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED, HOST + 0x100000, (round & 1) ? K64 : 2 * K64);
            CHILD_CHECK(vk_pool_init(&ci) == 1);  // initialised again: replaces its entry
            if (round % 8 == 7) {
                const uint64_t val = vk_sync_submit(nullptr, 0);
                CHILD_CHECK(vk_sync_fence_wait(val, WAIT_FOREVER) == 1);
            }
            while (sh.resolves.load(std::memory_order_relaxed) < (uint64_t)(round + 1) * PER_ROUND) std::this_thread::yield();
        }
        sh.done.store(1, std::memory_order_release);
        for (std::thread& t : ts) t.join();
        CHILD_CHECK(sh.bad.load() == 0);

        for (pool_t* x : {&si, &sp, &v, &ci, &phys[0], &phys[1], &phys[2], &phys[3]}) vk_pool_fini(x);
        const uint64_t val = vk_sync_submit(nullptr, 0);
        CHILD_CHECK(vk_sync_fence_wait(val, WAIT_FOREVER) == 1);
        munmap(h, 0x200000);
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "differs from the pool index")) << r.err;
}

}  // namespace
}  // namespace vkpool_threads_test
