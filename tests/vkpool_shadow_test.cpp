// Shadow storage for CPU-visible pools. The setting table runs on fake device properties; the rest
// on lavapipe with the validation layer, each case in a child of its own (vkdev_util.h): pools lie
// in host memory mapped at fixed addresses, the write watch is scripted (only the test's own
// stores mark pages) and submissions go through the replay walk, so resolution puts the pools on
// the sync list and the submission's prologue syncs them. Shadows are read through their mapping.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "vkbind_use.h"
#include "vkpool_util.h"
#include "vkwatch_util.h"

namespace {

typedef unsigned long long ull;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint64_t PAGE = 4 * KiB;
constexpr uint64_t TRACKED = scripted_watch::BASE;  // watched: [TRACKED, TRACKED + 1 GiB)
constexpr uint64_t UNTRACKED = 128 * GiB;           // not watched
constexpr uint32_t CPU_POOL = NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
const char* const ON_LINE =
    "[host] mem: shadow storage: CPU-visible pools are host-visible copies of guest memory, not imports";

// A CPU store the write watch sees.
void store(uint64_t a, uint8_t v) {
    *(volatile uint8_t*)a = v;
    scripted_watch::written.insert(a & ~(PAGE - 1));
}

// A pool over fresh host memory filled with a pattern; the first fill is not a write the watch
// reports.
struct Pool {
    pool_t p{};
    Pool(uint64_t addr, uint64_t size) {
        void* m = mmap((void*)addr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        CHILD_CHECK(m == (void*)addr);
        for (uint64_t i = 0; i < size; i++) ((uint8_t*)m)[i] = (uint8_t)(i * 13 + (i >> 12));
        p.magic = NVN_MAGIC_POOL;
        p.flags = CPU_POOL;
        p.mem = p.game_mem = (uint8_t*)m;
        p.size = size;
        CHILD_CHECK(vk_pool_init(&p) == 1);
    }
    uint64_t at(uint64_t off) const { return (uint64_t)p.mem + off; }
    // The record, found without a resolution (which would put it on the sync list).
    PoolRec* rec() const {
        vk_mem_pool_lock_shared();
        PoolRec* r = vk_pool_record_locked(&p);
        vk_mem_pool_unlock_shared();
        return r;
    }
    uint8_t shadow(uint64_t off) const { return rec()->smap[at(off) - rec()->import_lo]; }
    bool shadow_is_guest() const {
        const PoolRec* r = rec();
        return !memcmp(r->smap, (const void*)r->import_lo, r->import_hi - r->import_lo);
    }
};

// One submission of the ops laid out in words, waited for.
void submit_ops(std::vector<uint8_t> ops) {
    const op_hdr end{OP_END, 8};
    ops.insert(ops.end(), (const uint8_t*)&end, (const uint8_t*)&end + 8);
    std::vector<uint64_t> words((ops.size() + 7) / 8);
    memcpy(words.data(), ops.data(), ops.size());
    const uint64_t handle = (uint64_t)(uintptr_t)words.data();
    vk_texture_new_submit();
    CHILD_CHECK(vk_sync_fence_wait(vk_sync_submit(&handle, 1), WAIT_FOREVER) == 1);
}

template <class P> void add_op(std::vector<uint8_t>& ops, uint32_t op, const P& payload) {
    const op_hdr h{op, 8 + (uint32_t)sizeof(P)};
    ops.insert(ops.end(), (const uint8_t*)&h, (const uint8_t*)&h + 8);
    ops.insert(ops.end(), (const uint8_t*)&payload, (const uint8_t*)&payload + sizeof(P));
}

// A submission binding the first bytes of each pool as a uniform buffer.
void submit_binds(const std::vector<const Pool*>& pools) {
    std::vector<uint8_t> ops;
    for (const Pool* p : pools) add_op(ops, OP_BIND_UBO, p_bind_buf{0, 0, p->at(0), 256});
    submit_ops(ops);
}

VkMemShadowStats stats() {
    VkMemShadowStats s;
    vk_mem_shadow_stats(&s, 1);
    return s;
}

ChildRun shadowed(void (*body)()) {
    // No snapshot arena (kept for the process) among the allocations counted.
    return in_child({{"KEZ_SHADOW", "1"}, {"KEZ_MEMORY", "import"}, {"KEZ_UBO_SNAPSHOT", "0"}}, [body] {
        vk_sync_start();
        vk_mem_watch_calls_set(&scripted_watch::CALLS);
        CHILD_CHECK(vk_mem_shadow_on() == 1);
        body();
    });
}

int count_of(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

// ---- the setting ----

struct SettingRow {
    const char* value;  // KEZ_SHADOW, null: unset
    int on;
    const char* suffix;  // of the line, when on
};

TEST(VkPoolShadow, SettingOnFakeDevice) {
    const std::vector<SettingRow> rows = {
        {nullptr, 0, nullptr}, {"0", 0, nullptr}, {"00", 1, " (KEZ_SHADOW)"}, {"1", 1, " (KEZ_SHADOW)"},
        {"yes", 1, " (KEZ_SHADOW)"},  // not under Wine: unset is off
    };
    for (const SettingRow& w : rows) {
        SCOPED_TRACE(w.value ? w.value : "unset");
        const ChildRun r = in_child({{"KEZ_SHADOW", w.value}}, [&w] {
            VkPhysicalDeviceProperties p{};
            p.deviceType = VK_PHYSICAL_DEVICE_TYPE_CPU;
            snprintf(p.deviceName, sizeof p.deviceName, "fake gpu");
            VkPhysicalDeviceMemoryProperties m{};
            m.memoryHeapCount = 1;
            m.memoryHeaps[0] = {4 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
            m.memoryTypeCount = 1;
            m.memoryTypes[0] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
            vk_mem_class_log(&p, &m);
            CHILD_CHECK(vk_mem_shadow_on() == w.on);
        });
        expect_clean(r);
        EXPECT_EQ(count_of(r.err, ON_LINE), w.on) << r.err;
        if (w.on) {
            EXPECT_TRUE(has_text(r.err, std::string(ON_LINE) + w.suffix + "\n")) << r.err;
        }
    }
}

// ---- syncs ----

// A shadow starts as a whole copy; a sync refreshes only the pools used since the last one, and in
// them only the written pages; removal takes the pool out of the list and the counters and frees
// the shadow with the pool.
TEST(VkPoolShadow, SyncsOnlyPoolsUsedSinceTheLast) {
    const ChildRun r = shadowed([] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        const uint32_t allocs0 = live_allocs();
        int32_t imports0;
        vk_pool_import_counts(&imports0, nullptr);
        Pool* a = new Pool(TRACKED, 1 * MiB);
        Pool* b = new Pool(TRACKED + 4 * MiB, 64 * KiB + 100);  // a span rounded up to 4 KiB
        CHILD_CHECK(a->rec()->smap && b->rec()->smap && a->rec()->mem == VK_NULL_HANDLE);
        CHILD_CHECK(b->rec()->import_hi - b->rec()->import_lo == 68 * KiB);
        CHILD_CHECK(a->shadow_is_guest() && b->shadow_is_guest());
        int32_t imports;
        vk_pool_import_counts(&imports, nullptr);
        CHILD_CHECK(imports == imports0 + 2);
        VkMemShadowStats s = stats();
        CHILD_CHECK(s.live_n == 2 && s.live_bytes == (int64_t)(1 * MiB + 68 * KiB));

        store(a->at(5 * PAGE + 7), 0xA5);
        store(b->at(3), 0xB3);
        submit_binds({a});
        CHILD_CHECK(a->shadow(5 * PAGE + 7) == 0xA5 && a->shadow_is_guest());
        CHILD_CHECK(b->shadow(3) != 0xB3);  // not used since: not synced
        s = stats();
        CHILD_CHECK(s.syncs == 1 && s.copied == PAGE && s.untracked == 0 && s.queries == 1);

        // Nothing used: the sync costs nothing.
        submit_ops({});
        s = stats();
        CHILD_CHECK(s.syncs == 0 && s.queries == 0 && s.copied == 0);

        store(a->at(9 * PAGE), 1);
        store(a->at(10 * PAGE + 1), 2);
        store(a->at(12 * PAGE), 3);
        submit_binds({a, b});
        CHILD_CHECK(a->shadow_is_guest() && b->shadow_is_guest());
        s = stats();
        CHILD_CHECK(s.syncs == 2 && s.copied == 4 * PAGE);

        // Removal while on the list: the next sync does not see it.
        VkMemSpan sp;
        CHILD_CHECK(vk_mem_resolve(b->at(0), 16, &sp) == 1 && b->rec()->stouched == 1);
        vk_pool_fini(&b->p);
        s = stats();
        CHILD_CHECK(s.live_n == 1 && s.live_bytes == (int64_t)MiB);
        submit_ops({});
        CHILD_CHECK(stats().syncs == 0);
        vk_pool_fini(&a->p);
        submit_ops({});  // the removed pools are freed once the value after their removal completes
        vk_sync_finish();
        CHILD_CHECK(stats().live_n == 0);
        CHILD_CHECK(live_allocs() == allocs0);
    });
    expect_clean(r);
}

// A pool outside the write-watched memory is copied whole at every sync and counted untracked.
TEST(VkPoolShadow, UntrackedPoolCopiedWhole) {
    const ChildRun r = shadowed([] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool u(UNTRACKED, 256 * KiB);
        *(volatile uint8_t*)u.at(100 * KiB) = 0x77;  // no watch sees it
        stats();
        for (int i = 0; i < 2; i++) {
            submit_binds({&u});
            const VkMemShadowStats s = stats();
            CHILD_CHECK(s.syncs == 1 && s.untracked == 1 && s.copied == 256 * KiB);
        }
        CHILD_CHECK(u.shadow(100 * KiB) == 0x77);
    });
    expect_clean(r);
}

// ---- GPU writes ----

// A buffer copy between shadowed pools: while it is pending a sync leaves its destination alone;
// at completion the GPU's bytes reach guest memory and the pending entry is gone. A completion for
// a range never announced removes nothing, and a GPU write outside every shadow only stamps.
TEST(VkPoolShadow, PendingWritesAndWriteBack) {
    const ChildRun r = shadowed([] {
        Pool a(TRACKED, 64 * KiB);
        const uint64_t src = a.at(PAGE), dst = a.at(8 * PAGE + 16);
        for (int i = 0; i < 64; i++) store(src + i, (uint8_t)(0xC0 + i));

        // A write the GPU has not finished: guest bytes under it are stale and stay out.
        vk_mem_gpu_pending(dst, 64);
        a.rec()->smap[dst - a.rec()->import_lo] = 0xEE;  // the GPU's byte
        store(dst, 0x11);
        store(dst + 64, 0x22);  // same page, outside the range
        VkMemSpan sp;
        CHILD_CHECK(vk_mem_resolve(a.at(0), 16, &sp) == 1);
        vk_mem_shadow_sync();
        CHILD_CHECK(a.shadow(8 * PAGE + 16) == 0xEE && a.shadow(8 * PAGE + 16 + 64) == 0x22);
        CHILD_CHECK(a.shadow(PAGE + 5) == 0xC5);
        VkMemShadowStats s = stats();
        CHILD_CHECK(s.pending == 1 && s.copied == 2 * PAGE - 64);

        // Never announced: its bytes still come back, but the pending entry stays.
        vk_gpu_written(dst, 32);
        s = stats();
        CHILD_CHECK(s.pending == 1 && s.wb_bytes == 32 && *(uint8_t*)dst == 0xEE);
        vk_gpu_written(dst, 64);
        s = stats();
        CHILD_CHECK(s.pending == 0 && s.wb_bytes == 64);

        // The real path: the walk records the copy and announces it, the completion writes back.
        std::vector<uint8_t> ops;
        add_op(ops, OP_COPY_B2B, p_copy_b2b{src, dst, 64});
        submit_ops(ops);
        CHILD_CHECK(!memcmp((const void*)src, (const void*)dst, 64));
        s = stats();
        CHILD_CHECK(s.pending == 0 && s.wb_bytes == 64 && s.syncs == 1);
        // The written-back bytes read as a guest write.
        uint64_t now;
        CHILD_CHECK(vk_mem_changed(dst, 64, a.rec()->sgen, &now) == 1);

        // Outside every shadow: stamped, nothing copied.
        uint8_t* plain = (uint8_t*)mmap((void*)(TRACKED + 512 * MiB), PAGE, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        CHILD_CHECK(plain == (uint8_t*)(TRACKED + 512 * MiB));
        CHILD_CHECK(vk_mem_changed((uint64_t)plain, 64, 0, &now) == 0);
        plain[0] = 9;
        vk_gpu_written((uint64_t)plain, 64);
        uint64_t later;
        CHILD_CHECK(vk_mem_changed((uint64_t)plain, 64, now, &later) == 1);
        CHILD_CHECK(plain[0] == 9 && stats().wb_bytes == 0);
    });
    expect_clean(r);
}

// A copy and a fill, each 32 bytes before the end of one shadowed pool and 32 bytes into the next:
// both pools' pieces reach guest memory at completion, and a later sync keeps them.
TEST(VkPoolShadow, WritesAcrossAPoolBoundaryReachGuestMemory) {
    const ChildRun r = shadowed([] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(TRACKED, 64 * KiB), b(TRACKED + 64 * KiB, 64 * KiB), c(TRACKED + 128 * KiB, 64 * KiB);
        const uint64_t src = a.at(PAGE), ab = b.at(0) - 32, bc = c.at(0) - 32;
        for (int i = 0; i < 64; i++) store(src + i, (uint8_t)(0xC0 + i));
        std::vector<uint8_t> ops;
        add_op(ops, OP_COPY_B2B, p_copy_b2b{src, ab, 64});
        add_op(ops, OP_CLEAR_BUF, p_clear_buf{bc, 64, 0x77777777u, 0});
        submit_ops(ops);
        const std::vector<uint8_t> sevens(64, 0x77);
        CHILD_CHECK(!memcmp((const void*)src, (const void*)ab, 64));
        CHILD_CHECK(!memcmp((const void*)bc, sevens.data(), 64));
        CHILD_CHECK(stats().wb_bytes == 128);
        // A sync of all three pools copies guest bytes in again: the GPU's bytes stay.
        submit_binds({&a, &b, &c});
        CHILD_CHECK(a.shadow_is_guest() && b.shadow_is_guest() && c.shadow_is_guest());
        CHILD_CHECK(!memcmp((const void*)src, (const void*)ab, 64));
        CHILD_CHECK(!memcmp((const void*)bc, sevens.data(), 64));
    });
    expect_clean(r);
}

// A shader's read and written range overlapping a GPU write still in flight: the guest's bytes go in
// around it, the GPU's stay under it, and the sync then leaves the whole range alone.
TEST(VkPoolShadow, ReadPendingAroundAnEarlierWrite) {
    const ChildRun r = shadowed([] {
        Pool a(TRACKED, 64 * KiB);
        const uint64_t x = a.at(8 * PAGE + 64);
        vk_mem_gpu_pending(x + 64, 64);  // in flight
        a.rec()->smap[x + 64 - a.rec()->import_lo] = 0xEE;
        store(x, 0x11);
        store(x + 64, 0x22);
        store(x + 160, 0x33);
        vk_mem_gpu_pending_read(x, 256);
        CHILD_CHECK(a.shadow(8 * PAGE + 64) == 0x11);
        CHILD_CHECK(a.shadow(8 * PAGE + 128) == 0xEE);
        CHILD_CHECK(a.shadow(8 * PAGE + 224) == 0x33);
        VkMemShadowStats s = stats();
        CHILD_CHECK(s.pending == 2 && s.copied == 192);
        store(x + 160, 0x44);  // after the submission's recording: the GPU's copy wins
        VkMemSpan sp;
        CHILD_CHECK(vk_mem_resolve(a.at(0), 16, &sp) == 1);
        vk_mem_shadow_sync();
        CHILD_CHECK(a.shadow(8 * PAGE + 224) == 0x33 && a.shadow(8 * PAGE + 128) == 0xEE);
        s = stats();
        CHILD_CHECK(s.copied == PAGE - 256);
    });
    expect_clean(r);
}

// 100,000 pending ranges, announced out of order, in one sync on a thread with a small stack: the
// bytes under them keep the shadow's, every other byte is the guest's.
struct ManyArgs {
    PoolRec* rec;
    PlatEvent done;
};

void sync_on_small_stack(void* arg) {
    vk_mem_shadow_sync();
    plat_event_set(&((ManyArgs*)arg)->done);
}

TEST(VkPoolShadow, ManyPendingRangesOnASmallStack) {
    const ChildRun r = shadowed([] {
        constexpr uint64_t SIZE = 4 * MiB, N = 100000, STEP = 40;
        Pool a(TRACKED, SIZE);
        PoolRec* rec = a.rec();
        memset(rec->smap, 0xEE, SIZE);
        std::vector<uint64_t> offs(N);
        for (uint64_t i = 0; i < N; i++) offs[i] = i * STEP;
        std::shuffle(offs.begin(), offs.end(), std::mt19937(59));
        // Some reach over their neighbours.
        std::vector<uint8_t> pend(SIZE);
        for (uint64_t o : offs) {
            const uint64_t n = 8 + o % 7 * 8;
            vk_mem_gpu_pending(a.at(o), n);
            memset(&pend[o], 1, n);
        }
        for (uint64_t p = 0; p < SIZE; p += PAGE) scripted_watch::written.insert(a.at(p));
        VkMemSpan sp;
        CHILD_CHECK(vk_mem_resolve(a.at(0), 16, &sp) == 1);
        ManyArgs m{rec, {}};
        plat_event_init(&m.done, 1, 0);
        CHILD_CHECK(plat_thread_spawn(sync_on_small_stack, &m, "small stack", 64 * KiB));
        plat_event_wait(&m.done);
        uint64_t bad = 0, copied = 0;
        for (uint64_t i = 0; i < SIZE; i++) {
            const uint8_t want = pend[i] ? 0xEE : *(const uint8_t*)a.at(i);
            if (rec->smap[i] != want) bad++;
            if (!pend[i]) copied++;
        }
        CHILD_CHECK(bad == 0);
        const VkMemShadowStats s = stats();
        CHILD_CHECK(s.copied == copied && s.pending == (int)N);
    });
    expect_clean(r);
}

// ---- a device without host import ----

TEST(VkPoolShadow, DeviceWithoutHostImportSwitchesShadowsOn) {
    const ChildRun r = in_child({{"KEZ_MEMORY", "import"}}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        vk_sync_start();
        vk_mem_watch_calls_set(&scripted_watch::CALLS);
        Pool before(TRACKED, 64 * KiB);
        CHILD_CHECK(!vk_mem_shadow_on() && !before.rec()->smap && before.rec()->mem);
        vk_pool_host_import_hide(1);
        Pool a(TRACKED + 1 * MiB, 64 * KiB), b(TRACKED + 2 * MiB, 64 * KiB);
        CHILD_CHECK(vk_mem_shadow_on() == 1);
        CHILD_CHECK(a.rec()->smap && b.rec()->smap && a.shadow_is_guest());
        // On for good: the device shown again changes nothing.
        vk_pool_host_import_hide(0);
        Pool c(TRACKED + 3 * MiB, 64 * KiB);
        CHILD_CHECK(c.rec()->smap != nullptr);
        store(a.at(77), 0x5A);
        submit_binds({&a, &before});
        CHILD_CHECK(a.shadow(77) == 0x5A);
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, ON_LINE), 1) << r.err;
    EXPECT_TRUE(has_text(r.err, std::string(ON_LINE) + "\n")) << r.err;
}

}  // namespace
