// Guest write tracking. Most cases script the runtime core's write watch and freezing (a set of
// written pages, a set of frozen regions, the tracked ranges) and count what the tracker asks of
// it; the last ones run on the real layer: guest memory of the sample's address space, with the
// device on lavapipe writing into an imported pool. Each case runs in a child of its own: the
// tracking tables live for a whole process.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/game_host.h"
#include "core/mem.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "vkpool_util.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint64_t PAGE = 4 * KiB, REGION = 2 * MiB;
constexpr uint64_t BASE = 1 * GiB;  // tracked: [BASE, BASE + 256 MiB)
constexpr uint64_t OUTSIDE = 300 * GiB;

// The scripted write watch.
struct Fake {
    std::set<uint64_t> written;  // pages
    std::set<uint64_t> frozen;   // region addresses
    std::set<uint64_t> refuse;   // regions whose freeze is refused
    std::vector<std::pair<uint64_t, uint64_t>> queries, thaws;
    std::vector<uint64_t> freezes;
};
Fake F;

bool tracked(uint64_t a, uint64_t n) { return a >= BASE && a + n <= BASE + 256 * MiB && a + n >= a; }

uint64_t f_written(uint64_t a, uint64_t n, uint64_t* pages, uint64_t max, bool reset) {
    if (!n || !max) return 0;
    if (!tracked(a, n)) return ~0ull;
    uint64_t c = 0;
    for (auto it = F.written.lower_bound(a); it != F.written.end() && *it < a + n && c < max;) {
        pages[c++] = *it;
        it = reset ? F.written.erase(it) : std::next(it);
    }
    return c;
}
uint64_t f_pages(uint64_t a, uint64_t n, uint64_t* p, uint64_t max) {
    F.queries.push_back({a, n});
    return f_written(a, n, p, max, true);
}
uint64_t f_peek(uint64_t a, uint64_t n, uint64_t* p, uint64_t max) { return f_written(a, n, p, max, false); }
int f_freeze(uint64_t a) {
    F.freezes.push_back(a);
    if (F.refuse.count(a)) return 0;
    F.frozen.insert(a);
    return 1;
}
void f_thaw(uint64_t a, uint64_t n) {
    F.thaws.push_back({a, n});
    for (uint64_t r = a & ~(REGION - 1); r < a + n; r += REGION) F.frozen.erase(r);
}
int f_frozen(uint64_t a) { return (int)F.frozen.count(a & ~(REGION - 1)); }
constexpr VkMemWatchCalls FAKE = {f_pages, f_peek, f_freeze, f_thaw, f_frozen};

// A guest write into a frozen region: the runtime core's fault thaws it and marks the page.
void guest_store(uint64_t a) {
    F.frozen.erase(a & ~(REGION - 1));
    F.written.insert(a & ~(PAGE - 1));
}

ChildRun scripted(const char* freeze_idle, void (*body)()) {
    return in_child({{"KEZ_FREEZE_IDLE", freeze_idle}}, [body] {
        vk_mem_track_settings();
        vk_mem_watch_calls_set(&FAKE);
        body();
    });
}

// An imported pool's record and a span over it, as address resolution gives them.
struct Imported {
    PoolRec rec{};
    VkMemSpan span{};
    Imported(uint64_t lo, uint64_t size) {
        rec.kind = POOL_IMPORT;
        rec.lo = rec.import_lo = lo;
        rec.size = size;
        rec.import_hi = lo + size;
        span.pool = &rec;
    }
};

TEST(VkPoolTrack, FrozenRangesNeedNoQueryAndWritesAreFoundAfterTheThaw) {
    expect_clean(scripted("60", [] {
        F.frozen = {BASE, BASE + REGION};
        uint64_t now = 0;
        CHILD_CHECK(vk_mem_changed(BASE, 2 * REGION, 0, &now) == 0);
        CHILD_CHECK(F.queries.empty());
        CHILD_CHECK(now == 1);
        CHILD_CHECK(vk_mem_changed_snap(BASE + 5, REGION, 0, 1, &now) == 0);
        CHILD_CHECK(F.queries.empty());

        // A write thaws the second region; both forms of the question find it.
        guest_store(BASE + REGION + 40 * KiB);
        uint64_t then = now, n2 = 0;
        CHILD_CHECK(vk_mem_changed(BASE, 2 * REGION, then, &n2) == 1);
        CHILD_CHECK(F.queries.size() == 1 && F.queries[0] == std::make_pair(BASE, 2 * REGION));
        CHILD_CHECK(n2 > then);
        CHILD_CHECK(vk_mem_changed(BASE, 2 * REGION, n2, &now) == 0);
        CHILD_CHECK(vk_mem_changed(BASE, REGION + 40 * KiB, then, &now) == 0);  // the page ends the range
        CHILD_CHECK(vk_mem_changed(BASE, REGION + 40 * KiB + 1, then, &now) == 1);
        guest_store(BASE + REGION + 80 * KiB);
        F.queries.clear();
        CHILD_CHECK(vk_mem_changed_snap(BASE, 2 * REGION, n2, 2, &now) == 1);
        CHILD_CHECK(F.queries.size() == 1 && F.queries[0] == std::make_pair(BASE + REGION, REGION));
        CHILD_CHECK(now == vk_mem_track_gen_now());
    }));
}

TEST(VkPoolTrack, UntrackedAndNeverStampedRanges) {
    expect_clean(scripted("60", [] {
        uint64_t now = 0;
        CHILD_CHECK(vk_mem_changed(OUTSIDE, 100, 0, &now) == -1);
        CHILD_CHECK(now == 1 && now == vk_mem_track_gen_now());
        uint64_t before = now;
        CHILD_CHECK(vk_mem_changed(OUTSIDE, 100, before, &now) == -1);
        CHILD_CHECK(now > before);
        CHILD_CHECK(vk_mem_changed_snap(OUTSIDE, 100, 0, 1, &now) == -1);
        CHILD_CHECK(vk_mem_changed_snap(OUTSIDE + 50, 10, 0, 1, &now) == -1);  // from the snapshot
        // A range crossing out of the tracked memory is untracked as a whole.
        CHILD_CHECK(vk_mem_changed(BASE + 256 * MiB - PAGE, 2 * PAGE, 0, &now) == -1);
        // Size 0 keeps since.
        CHILD_CHECK(vk_mem_changed(BASE, 0, 99, &now) == 0 && now == 99);
        CHILD_CHECK(vk_mem_changed_snap(BASE, 0, 98, 1, &now) == 0 && now == 98);

        // since 0: any page ever stamped, by the host or by the write watch, answers 1.
        vk_guest_written(BASE + 3 * PAGE + 10, 1);
        F.written.insert(BASE + 9 * PAGE);
        CHILD_CHECK(vk_mem_changed(BASE + 3 * PAGE, 1, 0, &now) == 1);
        CHILD_CHECK(vk_mem_changed_snap(BASE + 9 * PAGE + 100, 1, 0, 3, &now) == 1);
        CHILD_CHECK(vk_mem_changed_snap(BASE + 3 * PAGE, 1, 0, 3, &now) == 1);
        CHILD_CHECK(vk_mem_changed(BASE + 4 * PAGE, 5 * PAGE, 0, &now) == 0);
        // The GPU-only window is never stamped.
        vk_guest_written(0x8000000000ull, PAGE);

        uint64_t checks = 9, calls = 9, untracked = 9;
        vk_mem_snap_stats(&checks, &calls, &untracked);
        CHILD_CHECK(checks == 4 && untracked == 2 && calls == 2);
        vk_mem_snap_stats(&checks, &calls, &untracked);
        CHILD_CHECK(checks == 0 && calls == 0 && untracked == 0);
    }));
}

// Snapshot questions of one epoch share one query per run of regions that are neither frozen nor
// already snapshotted; the query loop asks again while an answer fills all 1024 entries.
TEST(VkPoolTrack, SnapshotsQueryOncePerRegionRunAndEpoch) {
    expect_clean(scripted("60", [] {
        F.frozen = {BASE + 2 * REGION};
        uint64_t now = 0;
        CHILD_CHECK(vk_mem_changed_snap(BASE, 4 * REGION, 0, 5, &now) == 0);
        CHILD_CHECK(F.queries.size() == 2);
        CHILD_CHECK(F.queries[0] == std::make_pair(BASE, 2 * REGION));
        CHILD_CHECK(F.queries[1] == std::make_pair(BASE + 3 * REGION, REGION));
        F.written.insert(BASE + 8 * KiB);  // after the snapshot: not seen in this epoch
        CHILD_CHECK(vk_mem_changed_snap(BASE + REGION / 2, 3 * REGION, 0, 5, &now) == 0);
        CHILD_CHECK(vk_mem_changed_snap(BASE, PAGE * 3, 0, 5, &now) == 0);
        CHILD_CHECK(F.queries.size() == 2);
        uint64_t checks, calls, untracked;
        vk_mem_snap_stats(&checks, &calls, &untracked);
        CHILD_CHECK(checks == 3 && calls == 2 && untracked == 0);

        // The next epoch: 2048 pages and one more come back in three full and partial answers.
        for (uint64_t i = 0; i < 2049; i++) F.written.insert(BASE + 4 * REGION + i * PAGE);
        F.queries.clear();
        CHILD_CHECK(vk_mem_changed_snap(BASE, 4 * REGION, 0, 6, &now) == 1);
        CHILD_CHECK(F.queries.size() == 2);  // [BASE, +2 regions) and the fourth region
        CHILD_CHECK(vk_mem_changed_snap(BASE + 4 * REGION, 5 * REGION, 0, 6, &now) == 1);
        CHILD_CHECK(F.queries.size() == 5);
        CHILD_CHECK(F.written.empty());
        CHILD_CHECK(vk_mem_changed_snap(BASE + 4 * REGION + 2048 * PAGE, 1, 0, 6, &now) == 1);
        CHILD_CHECK(vk_mem_changed_snap(BASE + 4 * REGION + 2049 * PAGE, 1, 0, 6, &now) == 0);
        VkMemTrackStats s;
        vk_mem_track_stats(&s, 1);
        CHILD_CHECK(s.ww_calls == 7 && s.ww_pages == 2050 && s.ww_dirty_calls == 4);
    }));
}

// Freezing: with KEZ_FREEZE_IDLE=2 a region snapshotted two epochs after its last write becomes a
// candidate; a pass attempts at most 32 freezes, newest first, and each frozen region is queried
// once more. A region the GPU writes in an unfinished submission is never frozen.
TEST(VkPoolTrack, FreezePassesAndGpuWrites) {
    expect_clean(scripted("2", [] {
        CHILD_CHECK(vk_mem_freeze_idle() == 2);
        vk_mem_track_epoch();
        vk_mem_track_epoch();  // ww_ep 3
        uint64_t now = 0;
        F.refuse = {BASE + 5 * REGION};
        CHILD_CHECK(vk_mem_changed_snap(BASE, 40 * REGION, 0, 1, &now) == 0);
        // The GPU will write region 39 in the next submission (none issued: value 1).
        Imported gpu(BASE + 39 * REGION, REGION);
        gpu.span.offset = 4096;
        vk_mem_gpu_wrote(&gpu.span, 100);
        CHILD_CHECK(F.thaws.empty());
        F.queries.clear();
        vk_mem_track_epoch();
        CHILD_CHECK(F.freezes.size() == 32);
        CHILD_CHECK(F.freezes[0] == BASE + 38 * REGION && F.freezes[31] == BASE + 7 * REGION);
        CHILD_CHECK(F.queries.size() == 32 && F.queries[0] == std::make_pair(BASE + 38 * REGION, REGION));
        vk_mem_track_epoch();
        CHILD_CHECK(F.freezes.size() == 39);
        CHILD_CHECK(F.frozen.size() == 38 && !F.frozen.count(BASE + 39 * REGION) && !F.frozen.count(BASE + 5 * REGION));
        VkMemTrackStats s;
        vk_mem_track_stats(&s, 1);
        CHILD_CHECK(s.n_frz_gpu == 1 && s.n_frz_refused == 1 && s.n_thaw_gpu == 0);

        // The two left thawed are proposed again two epochs after their last proposal; the GPU's
        // submission has not completed, so only the refused one is tried.
        F.freezes.clear();
        CHILD_CHECK(vk_mem_changed_snap(BASE, 40 * REGION, 0, 2, &now) == 0);
        vk_mem_track_epoch();
        CHILD_CHECK(F.freezes == std::vector<uint64_t>{BASE + 5 * REGION});

        // A GPU write into frozen regions thaws its range; into a shadowed pool, or with a span
        // running past 512 GiB, it does nothing.
        Imported two(BASE + 10 * REGION, 2 * REGION);
        two.span.offset = REGION - 64;
        vk_mem_gpu_wrote_shader(&two.span, 128);
        CHILD_CHECK(F.thaws.size() == 1 && F.thaws[0] == std::make_pair(BASE + 11 * REGION - 64, (uint64_t)128));
        CHILD_CHECK(!F.frozen.count(BASE + 10 * REGION) && !F.frozen.count(BASE + 11 * REGION));
        Imported shadowed(BASE + 20 * REGION, REGION);
        uint8_t shadow[1];
        shadowed.rec.smap = shadow;
        vk_mem_gpu_wrote(&shadowed.span, 100);
        Imported high(0x8000000000ull - REGION, REGION);
        high.span.offset = REGION - 8;
        vk_mem_gpu_wrote(&high.span, 16);
        vk_mem_gpu_wrote(&two.span, 0);
        CHILD_CHECK(F.thaws.size() == 1);
        vk_mem_track_stats(&s, 1);
        CHILD_CHECK(s.n_thaw_gpu == 1);
    }));
}

TEST(VkPoolTrack, FreezingOffAndTheSetting) {
    for (const char* v : {"0", "-3"})
        expect_clean(scripted(v, [] {
            CHILD_CHECK(vk_mem_freeze_idle() == 0);
            for (int i = 0; i < 5; i++) vk_mem_track_epoch();
            uint64_t now;
            CHILD_CHECK(vk_mem_changed_snap(BASE, 4 * REGION, 0, 1, &now) == 0);
            vk_mem_track_epoch();
            F.frozen = {BASE};
            Imported p(BASE, REGION);
            vk_mem_gpu_wrote(&p.span, 10);
            CHILD_CHECK(F.freezes.empty() && F.thaws.empty());
        }));
    expect_clean(scripted("", [] { CHILD_CHECK(vk_mem_freeze_idle() == 60); }));
}

// Generations are 64-bit: a write stamped past 2^32 is newer than one stamped just below it.
TEST(VkPoolTrack, GenerationsPastTwoToTheThirtyTwo) {
    expect_clean(scripted("60", [] {
        vk_mem_track_gen_advance(0xFFFFFFF0ull);
        vk_guest_written(BASE, PAGE);
        uint64_t seen = 0, now = 0;
        CHILD_CHECK(vk_mem_changed(BASE, PAGE, 0, &seen) == 1);
        CHILD_CHECK(seen > 0xFFFFFFF0ull && seen < 0x100000000ull);
        vk_mem_track_gen_advance(0x100000005ull);
        vk_guest_written(BASE + 10, 1);
        CHILD_CHECK(vk_mem_changed(BASE, PAGE, seen, &now) == 1);
        CHILD_CHECK(now > 0x100000005ull);
        CHILD_CHECK(vk_mem_changed_snap(BASE, PAGE, seen, 1, &now) == 1);
        CHILD_CHECK(vk_mem_changed_snap(BASE, PAGE, now, 1, &now) == 0);
        CHILD_CHECK(vk_mem_changed(BASE, PAGE, now, &now) == 0);
    }));
}

// ---- on the real layer ----

constexpr uint64_t POOL_SIZE = 64 * KiB;

void guest_space() {
    plat_setenv("KEZ_APP_POOL", "0x100000000");
    game_host_load();
    mem_init();
}

// A host write into the guest heap is found by the next question, in both forms.
TEST(VkPoolTrack, HostWriteIntoTheGuestHeap) {
    expect_clean(in_child({}, [] {
        guest_space();
        uint64_t hb = 0;
        CHILD_CHECK(mem_set_heap_size(4 * MiB, &hb) == 0);
        mem_touch(hb, 4 * MiB);
        uint64_t now = 0, n2 = 0;
        CHILD_CHECK(vk_mem_changed(hb, 4 * MiB, 0, &now) >= 0);
        CHILD_CHECK(vk_mem_changed(hb, 4 * MiB, now, &now) == 0);
        *(volatile uint32_t*)(hb + 3 * MiB + 20) = 7;
        CHILD_CHECK(vk_mem_changed(hb, 4 * MiB, now, &n2) == 1);
        CHILD_CHECK(vk_mem_changed(hb + 3 * MiB + 4 * KiB, MiB, now, &n2) == 0);
        CHILD_CHECK(vk_mem_changed(hb, 4 * MiB, n2, &n2) == 0);
        *(volatile uint32_t*)(hb + 100) = 7;
        CHILD_CHECK(vk_mem_changed_snap(hb, 2 * MiB, n2, 1, &now) == 1);
        CHILD_CHECK(vk_mem_changed_snap(hb + 2 * MiB, 2 * MiB, n2, 1, &now) == 0);
        // A frozen region: a write faults, thaws it and is found.
        CHILD_CHECK(mem_freeze(hb + 2 * MiB) == 1);
        CHILD_CHECK(vk_mem_changed(hb + 2 * MiB, 2 * MiB, now, &now) == 0);
        *(volatile uint32_t*)(hb + 2 * MiB + 8 * KiB) = 9;
        CHILD_CHECK(!mem_frozen(hb + 2 * MiB));
        CHILD_CHECK(vk_mem_changed(hb + 2 * MiB, 2 * MiB, now, &now) == 1);
        CHILD_CHECK(vk_mem_changed(OUTSIDE, 4, 0, &now) == -1);
    }));
}

// With KEZ_FREEZE_IDLE=1 (read at bring-up) a region snapshotted idle is frozen by the next
// submission; a store thaws it and the next epoch's snapshot finds the write.
// lavapipe's copies are stores made by its own threads: into a frozen guest region they fault
// and the runtime core's handler thaws the region as for a guest write. An announced GPU write
// thaws the region before the copy.
TEST(VkPoolTrack, LavapipeCopyIntoAFrozenImportedPool) {
    expect_clean(in_child({{"KEZ_FREEZE_IDLE", "1"}}, [] {
        guest_space();
        vk_sync_start();
        CHILD_CHECK(vk_mem_freeze_idle() == 1);
        const uint64_t idle = mem_layout()->alias.base + 36 * MiB;
        CHILD_CHECK(mem_map_physical(idle, REGION) == 0);
        uint64_t seen = 0;
        // A submission of one empty recording: only a submission with handles starts an epoch.
        static const op_hdr empty[2] = {{OP_BEGIN, 8}, {OP_END, 8}};
        auto submit = [] {
            const uint64_t h = (uint64_t)(uintptr_t)empty;
            CHILD_CHECK(vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER) == 1);
        };
        // Fresh pages count as written: the first snapshot stamps them, the next finds it idle.
        CHILD_CHECK(vk_mem_changed_snap(idle, REGION, 0, 1, &seen) == 1);
        submit();
        CHILD_CHECK(vk_mem_changed_snap(idle, REGION, seen, 2, &seen) == 0);
        CHILD_CHECK(!mem_frozen(idle));
        submit();
        CHILD_CHECK(mem_frozen(idle));
        CHILD_CHECK(vk_mem_changed_snap(idle, REGION, seen, 3, &seen) == 0);
        *(volatile uint32_t*)(idle + 64 * KiB) = 3;
        CHILD_CHECK(!mem_frozen(idle));
        CHILD_CHECK(vk_mem_changed_snap(idle, REGION, seen, 4, &seen) == 1);

        const uint64_t g = mem_layout()->alias.base + 32 * MiB;
        CHILD_CHECK(mem_map_physical(g, REGION) == 0);
        pool_t p{};
        p.magic = NVN_MAGIC_POOL;
        p.flags = NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
        p.mem = p.game_mem = (uint8_t*)g;
        p.size = POOL_SIZE;
        CHILD_CHECK(vk_pool_init(&p) == 1);
        VkMemSpan span;
        CHILD_CHECK(vk_mem_resolve(g, POOL_SIZE, &span) == 1 && span.pool);
        VmaAllocation sa = nullptr;
        VkBuffer src = VK_NULL_HANDLE;
        uint8_t* s = (uint8_t*)vk_staging(POOL_SIZE, &src, &sa);
        uint64_t now = 0;
        CHILD_CHECK(vk_mem_changed(g, REGION, 0, &now) >= 0);

        auto copy = [&](uint8_t fill, bool announce) {
            memset(s, fill, POOL_SIZE);
            vmaFlushAllocation(vk_ctx()->vma, sa, 0, VK_WHOLE_SIZE);
            if (announce) vk_mem_gpu_wrote(&span, POOL_SIZE);
            VkCommandBuffer cb = vk_upload_begin();
            transfer_barrier(cb);
            const VkBufferCopy r{0, span.offset, POOL_SIZE};
            rc_vkCmdCopyBuffer(cb, src, span.buffer, 1, &r);
            transfer_barrier(cb);
            vk_upload_end();
            vk_upload_flush(1);
        };
        // The pool's set-up thawed the region, which keeps it from freezing for a few seconds.
        const uint64_t t0 = plat_now_ms();
        while (!mem_freeze(g) && plat_now_ms() - t0 < 30000) plat_sleep_ms(20);
        CHILD_CHECK(mem_frozen(g));
        copy(0x5A, false);
        CHILD_CHECK(!mem_frozen(g));
        CHILD_CHECK(((volatile uint8_t*)g)[POOL_SIZE - 1] == 0x5A && ((volatile uint8_t*)g)[0] == 0x5A);
        uint64_t n2 = 0;
        CHILD_CHECK(vk_mem_changed(g, POOL_SIZE, now, &n2) == 1);
        CHILD_CHECK(vk_mem_changed(g + POOL_SIZE - PAGE, PAGE, now, &n2) == 1);

        CHILD_CHECK(mem_freeze(g) == 1);  // a fault's thaw does not hold it back
        copy(0x6B, true);
        CHILD_CHECK(!mem_frozen(g));
        VkMemTrackStats st;
        vk_mem_track_stats(&st, 1);
        CHILD_CHECK(st.n_thaw_gpu == 1);
        CHILD_CHECK(((volatile uint8_t*)g)[100] == 0x6B);
        CHILD_CHECK(vk_mem_changed(g, POOL_SIZE, n2, &n2) == 1);
        vmaDestroyBuffer(vk_ctx()->vma, src, sa);
        vk_pool_fini(&p);
    }));
}

}  // namespace
