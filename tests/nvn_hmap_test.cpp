// The byte-keyed hash map and the sorted address index, the two containers the graphics code
// shares between modules.
//
// The hash map's hashing and probing must be bit-exact in every user, so its tests pin the hash
// values and home slots, the moment of growth, and the table layout after deletions (which must
// equal the layout the remaining keys would have had without the deleted one). A long random
// run checks it against std::unordered_map. The index is checked against a brute-force search.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "nvn/nvn_hmap.h"
#include "base/pidx.h"

namespace {

void* V(uintptr_t x) { return (void*)x; }

uint32_t home(uint64_t key, uint32_t cap) { return (uint32_t)nvn_hm_hash(&key, 8) & (cap - 1); }

// Slot i's key, or ~0 for an empty slot.
std::vector<uint64_t> layout(const nvn_hmap& m) {
    std::vector<uint64_t> out(m.cap, ~0ull);
    for (uint32_t i = 0; i < m.cap; i++)
        if (m.vals[i]) memcpy(&out[i], m.keys + i * 8ull, 8);
    return out;
}

void free_map(nvn_hmap* m) {
    free(m->keys);
    free(m->vals);
    *m = nvn_hmap{};
}

TEST(NvnHmap, HashVectorsAndHomeSlots) {
    const uint64_t zero = 0, one = 1;
    EXPECT_EQ(nvn_hm_hash(&zero, 8), 0x3917c27bcb883060ull);
    EXPECT_EQ(home(0, 64), 32u);
    EXPECT_EQ(nvn_hm_hash(&one, 8), 0xbeeb5bc1613cae92ull);
    EXPECT_EQ(home(1, 64), 18u);
    const char abc[8] = "abc";
    EXPECT_EQ(nvn_hm_hash(abc, 3), 0x238a8817b0249caaull);
    // A word and a tail: the tail step has no shift, so the 9-byte key differs from both parts.
    const uint8_t nine[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_NE(nvn_hm_hash(nine, 9), nvn_hm_hash(nine, 8));
}

TEST(NvnHmap, FirstPutAllocates64AndThe49thKeyGrowsTo128) {
    nvn_hmap m{};
    m.klen = 8;  // a zeroed map with only its key length is usable
    EXPECT_EQ(nvn_hm_get(&m, "12345678"), nullptr);
    EXPECT_EQ(nvn_hm_del(&m, "12345678"), nullptr);
    for (uint64_t k = 1; k <= 48; k++) {
        ASSERT_EQ(nvn_hm_put(&m, &k, V(k)), nullptr);
        ASSERT_EQ(m.cap, 64u) << k;
    }
    // Replacing tests growth too: with 48 keys, 192 < 196, so even a replacement grows.
    const uint64_t k1 = 1;
    EXPECT_EQ(nvn_hm_put(&m, &k1, V(100)), V(1));
    EXPECT_EQ(m.n, 48u);
    EXPECT_EQ(m.cap, 128u);
    free_map(&m);

    nvn_hm_init(&m, 8);
    for (uint64_t k = 1; k <= 48; k++) nvn_hm_put(&m, &k, V(k));
    const uint64_t k49 = 49;
    EXPECT_EQ(nvn_hm_put(&m, &k49, V(49)), nullptr);
    EXPECT_EQ(m.cap, 128u);
    EXPECT_EQ(m.n, 49u);
    for (uint64_t k = 1; k <= 49; k++) EXPECT_EQ(nvn_hm_get(&m, &k), V(k)) << k;
    free_map(&m);
}

TEST(NvnHmap, PutOfAnExistingKeyReturnsTheOldValue) {
    // 3-byte keys, kept in 8-byte arrays (the map reads only klen bytes of them).
    const char abc[8] = "abc", abd[8] = "abd";
    nvn_hmap m;
    nvn_hm_init(&m, 3);
    EXPECT_EQ(nvn_hm_put(&m, abc, V(1)), nullptr);
    EXPECT_EQ(nvn_hm_put(&m, abd, V(2)), nullptr);
    EXPECT_EQ(nvn_hm_put(&m, abc, V(3)), V(1));
    EXPECT_EQ(m.n, 2u);
    EXPECT_EQ(nvn_hm_get(&m, abc), V(3));
    EXPECT_EQ(nvn_hm_del(&m, abc), V(3));
    EXPECT_EQ(nvn_hm_del(&m, abc), nullptr);
    EXPECT_EQ(nvn_hm_get(&m, abd), V(2));
    EXPECT_EQ(m.n, 1u);
    free_map(&m);
}

// Keys homed at slots 62, 62, 62, 63, 0 and 1 of a 64-slot table, inserted in that order, fill
// slots 62, 63, 0, 1, 2 and 3: the chain wraps past slot 0. Deleting any one must leave the
// table exactly as if that key had never been put.
TEST(NvnHmap, DeletionInsideAWrappingChain) {
    const uint32_t homes[] = {62, 62, 62, 63, 0, 1};
    std::vector<uint64_t> keys;
    uint64_t next = 1000;
    for (uint32_t h : homes) {
        while (home(next, 64) != h) next++;
        keys.push_back(next++);
    }
    auto build = [&](size_t skip) {
        nvn_hmap m;
        nvn_hm_init(&m, 8);
        for (size_t i = 0; i < keys.size(); i++)
            if (i != skip) nvn_hm_put(&m, &keys[i], V(i + 1));
        return m;
    };
    nvn_hmap full = build(keys.size());
    const std::vector<uint64_t> at = layout(full);
    const uint32_t slots[] = {62, 63, 0, 1, 2, 3};
    for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(at[slots[i]], keys[i]) << i;
    free_map(&full);

    for (size_t d = 0; d < keys.size(); d++) {
        nvn_hmap m = build(keys.size());
        EXPECT_EQ(nvn_hm_del(&m, &keys[d]), V(d + 1));
        EXPECT_EQ(m.n, keys.size() - 1);
        nvn_hmap ref = build(d);
        EXPECT_EQ(layout(m), layout(ref)) << "deleted key " << d;
        for (size_t i = 0; i < keys.size(); i++)
            EXPECT_EQ(nvn_hm_get(&m, &keys[i]), i == d ? nullptr : V(i + 1)) << d << " " << i;
        free_map(&m);
        free_map(&ref);
    }
}

TEST(NvnHmap, MillionRandomOperationsAgreeWithUnorderedMap) {
    for (uint32_t klen : {8u, 12u}) {
        std::mt19937_64 rng(klen);
        nvn_hmap m;
        nvn_hm_init(&m, klen);
        std::unordered_map<std::string, uintptr_t> ref;
        uint8_t key[12] = {};
        for (int op = 0; op < 1000000; op++) {
            // 30,000 distinct keys, so that gets hit, puts replace and deletes find keys.
            const uint64_t k = rng() % 30000;
            memcpy(key, &k, 8);
            memcpy(key + 8, &k, 4);
            const std::string s((const char*)key, klen);
            const uintptr_t v = (rng() | 1) & 0xffffffffffff;
            auto it = ref.find(s);
            const uintptr_t had = it == ref.end() ? 0 : it->second;
            switch (rng() % 3) {
                case 0:
                    ASSERT_EQ(nvn_hm_get(&m, key), V(had)) << op;
                    break;
                case 1:
                    ASSERT_EQ(nvn_hm_put(&m, key, V(v)), V(had)) << op;
                    ref[s] = v;
                    break;
                default:
                    ASSERT_EQ(nvn_hm_del(&m, key), V(had)) << op;
                    ref.erase(s);
            }
            ASSERT_EQ(m.n, ref.size()) << op;
        }
        for (auto& [s, v] : ref) ASSERT_EQ(nvn_hm_get(&m, s.data()), V(v));
        free_map(&m);
    }
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// The sanitizers' allocators report a failed allocation themselves instead of returning null.
TEST(NvnHmapDeath, GrowthThatCannotAllocateStopsTheProcess) {
    auto grow_huge = [] {
        const rlimit lim{1ull << 32, 1ull << 32};  // 4 GiB of address space: 64 slots of 4 GiB keys fail
        setrlimit(RLIMIT_AS, &lim);
        nvn_hmap m;
        nvn_hm_init(&m, 0xffffffffu);
        nvn_hm_put(&m, "", V(1));
    };
    EXPECT_EXIT(grow_huge(), testing::ExitedWithCode(70),
                "FATAL: nvn: out of memory growing a hash map of 4294967295-byte keys to 64 slots");
}
#endif

// ---- the sorted address index ----

pidx_ent ent(uintptr_t lo, uintptr_t hi, uintptr_t key) { return pidx_ent{lo, hi, lo, nullptr, lo, (const void*)key, 0}; }

// The answer pidx_find must give: the entry with the greatest lo not above addr (the later
// inserted among equal lo) that covers the whole range.
const pidx_ent* brute(const std::vector<pidx_ent>& in_order, uintptr_t addr, uintptr_t len) {
    const uintptr_t end = addr + len;
    if (end < addr) return nullptr;
    const pidx_ent* best = nullptr;
    for (const pidx_ent& e : in_order)
        if (e.lo <= addr && e.hi >= end && (!best || e.lo >= best->lo)) best = &e;
    return best;
}

void check_maxhi(const pidx& x) {
    uintptr_t m = 0;
    for (int32_t i = 0; i < x.n; i++) {
        if (i) {
            ASSERT_LE(x.e[i - 1].lo, x.e[i].lo);
        }
        m = std::max(m, x.e[i].hi);
        ASSERT_EQ(x.maxhi[i], m) << i;
    }
}

TEST(NvnPidx, FindCases) {
    pidx x{};
    // Pools [0x1000,0x2000) and [0x2000,0x3000) back to back; a long one [0x10000,0x90000) that
    // holds a short one [0x20000,0x21000); one ending at the top of the address space.
    const uintptr_t top = ~(uintptr_t)0;
    ASSERT_TRUE(pidx_insert(&x, ent(0x1000, 0x2000, 1)));
    ASSERT_TRUE(pidx_insert(&x, ent(0x2000, 0x3000, 2)));
    ASSERT_TRUE(pidx_insert(&x, ent(0x10000, 0x90000, 3)));
    ASSERT_TRUE(pidx_insert(&x, ent(0x20000, 0x21000, 4)));
    ASSERT_TRUE(pidx_insert(&x, ent(top - 0xfff, top, 5)));
    check_maxhi(x);
    struct Row {
        uintptr_t addr, len, key;  // key 0: nothing found
    } rows[] = {
        {0x1000, 0x1000, 1},      // the whole pool
        {0x1800, 0x800, 1},       // ending exactly at its end
        {0x1800, 0x801, 0},       // straddling into the next pool
        {0x1fff, 1, 1},           {0x2000, 1, 2},
        {0x0fff, 1, 0},           // below every pool
        {0x20800, 0x800, 4},      // inside the short pool: the greater lo wins
        {0x20800, 0x801, 3},      // past the short one: only the long one covers it
        {0x30000, 0x60000, 3},    // the long one, found by walking down past the short one
        {0x30000, 0x60001, 0},    // one byte past it
        {top - 0x800, 0x801, 0},  // wraps: end is 0
        {top - 0x800, 0x800, 5},
        {0x1000, 0, 1},           // an empty range at a pool's start
    };
    for (const Row& r : rows) {
        const pidx_ent* e = pidx_find(&x, r.addr, r.len);
        EXPECT_EQ(e ? (uintptr_t)e->key : 0, r.key) << std::hex << r.addr << "+" << r.len;
    }
    pidx_ent out{};
    EXPECT_EQ(pidx_remove(&x, (const void*)3, &out), 1);
    EXPECT_EQ(out.lo, 0x10000u);
    EXPECT_EQ(pidx_remove(&x, (const void*)3, &out), 0);
    check_maxhi(x);
    EXPECT_EQ(pidx_find(&x, 0x30000, 0x10), nullptr);
    free(x.e);
    free(x.maxhi);
}

TEST(NvnPidx, RandomRangesAgreeWithBruteForce) {
    std::mt19937_64 rng(7);
    pidx x{};
    std::vector<pidx_ent> all;  // insertion order
    uintptr_t key = 1;
    for (int round = 0; round < 3000; round++) {
        if (all.size() < 200 && rng() % 3) {
            const uintptr_t lo = (rng() % 4096) * 0x100, hi = lo + (1 + rng() % 64) * 0x100;
            const pidx_ent e = ent(lo, hi, key++);
            ASSERT_TRUE(pidx_insert(&x, e));
            all.push_back(e);
        } else if (!all.empty()) {
            const size_t i = rng() % all.size();
            ASSERT_EQ(pidx_remove(&x, all[i].key, nullptr), 1);
            all.erase(all.begin() + i);
        }
        ASSERT_EQ(x.n, (int32_t)all.size());
        check_maxhi(x);
        for (int q = 0; q < 20; q++) {
            uintptr_t addr, len;
            if (!all.empty() && q % 2) {  // around an existing entry: straddling or ending at its end
                const pidx_ent& e = all[rng() % all.size()];
                addr = e.lo + (rng() % 3) * 0x80;
                len = e.hi - addr + (uintptr_t)(rng() % 3) - 1;
            } else if (q == 4) {
                addr = ~(uintptr_t)0 - rng() % 0x1000;
                len = 0x1000;  // wraps
            } else {
                addr = rng() % (4200 * 0x100);
                len = rng() % 0x2000;
            }
            const pidx_ent* want = brute(all, addr, len);
            const pidx_ent* got = pidx_find(&x, addr, len);
            ASSERT_EQ(got ? got->key : nullptr, want ? want->key : nullptr)
                << std::hex << addr << "+" << len << " round " << std::dec << round;
        }
    }
    free(x.e);
    free(x.maxhi);
}

}  // namespace
