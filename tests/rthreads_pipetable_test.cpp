// The pipeline table read without the module lock: draws on several threads find finished entries
// while another thread links new ones and marks them final under the lock. A reader sees an entry
// only once it is final, then with its info whole; a key that differs in one byte is never found.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/pipe/vk_pipeline_rec.h"

namespace {

constexpr int PIPETABLE_KEYS = 300;
constexpr int PIPETABLE_READERS = 3;

struct PipetableKey {
    uint64_t w[8];
};

PipetableKey pipetable_key(int i, uint8_t flip = 0) {
    PipetableKey k{};
    for (int j = 0; j < 8; j++) k.w[j] = 0x5151000000000000ull + (uint64_t)i * 977 + (uint64_t)j;
    reinterpret_cast<uint8_t*>(&k)[37] ^= flip;
    return k;
}

TEST(PipeTable, FinishedEntriesAreFoundWithoutTheLockWhileOthersAreLinked) {
    plat_mutex_init(&P.lock);
    std::atomic<int> bad{0}, wrong_key{0};
    // Relaxed: a reader's news orders nothing for the writer, so each entry is read by a reader
    // that has no other path to the writer's stores than the table's own.
    std::vector<std::atomic<uint8_t>> found(PIPETABLE_KEYS);
    std::thread writer([&] {
        for (int i = 0; i < PIPETABLE_KEYS; i++) {
            const PipetableKey k = pipetable_key(i);
            Pipe* p = (Pipe*)calloc(1, sizeof(Pipe) + sizeof k);
            p->hash = key_hash(&k, sizeof k);
            p->key_size = sizeof k;
            memcpy(p->key, &k, sizeof k);
            plat_mutex_lock(&P.lock);
            vk_pipeline_link(p);
            // As a build does: the entry is linked while building, its info set, then final.
            p->building = 1;
            EXPECT_EQ(vk_pipeline_find_done(&k, sizeof k, p->hash), nullptr) << "an entry still building";
            p->info.pipeline = (VkPipeline)(uintptr_t)(i + 1);
            p->info.n_bindings = i;
            p->building = 0;
            vk_pipeline_mark_done(p);
            plat_mutex_unlock(&P.lock);
            // The next entry once a reader found this one: every entry is read while the writer
            // still writes the table.
            while (!found[i].load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < PIPETABLE_READERS; r++)
        readers.emplace_back([&, r] {
            std::vector<uint8_t> seen(PIPETABLE_KEYS);
            int left = PIPETABLE_KEYS;
            while (left) {
                for (int i = (r * 131) % PIPETABLE_KEYS, n = 0; n < PIPETABLE_KEYS; n++, i = (i + 1) % PIPETABLE_KEYS) {
                    if (seen[i]) continue;
                    const PipetableKey k = pipetable_key(i);
                    const Pipe* p = vk_pipeline_find_done(&k, sizeof k, key_hash(&k, sizeof k));
                    if (!p) continue;
                    if (p->info.pipeline != (VkPipeline)(uintptr_t)(i + 1) || p->info.n_bindings != i) bad++;
                    const PipetableKey other = pipetable_key(i, 0x10);
                    if (vk_pipeline_find_done(&other, sizeof other, key_hash(&other, sizeof other))) wrong_key++;
                    seen[i] = 1;
                    found[i].store(1, std::memory_order_relaxed);
                    left--;
                }
            }
        });
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0) << "an entry found before its info was whole";
    EXPECT_EQ(wrong_key.load(), 0) << "a key differing in one byte was found";
}

}  // namespace
