// Released textures on lavapipe with the validation layer (vkdev_util.h), each case in a child of
// its own (the device, the cache and the settings, read once, live for a whole process): the
// 2048 cap and which entry it destroys, the drops of the per-submission pass under the byte cap
// and under video-memory pressure (KEZ_VRAM_LIMIT_MIB makes the budget tiny), take-backs, the
// recreation counts and the released log.
//
// Ages come from the coarse clock, which the tests drive (vk_texture_clock_set); epochs from
// vk_texture_new_submit, called directly. The write watch is scripted (vkwatch_util.h).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_ops.h"
#include "start.h"
#include "present/vk_backend.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vktex_util.h"
#include "vkwatch_util.h"

namespace vktex_released_test {

namespace {

typedef unsigned long long ull;

constexpr uint64_t PAGE = 4096;
constexpr uint64_t TRACKED = scripted_watch::BASE;

uint64_t g_ms;  // the coarse clock's source, in milliseconds
uint64_t test_clock() { return g_ms * 1000000; }

ChildRun run(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
    std::vector<std::pair<const char*, const char*>> all = {
        {"KEZ_FREEZE_IDLE", "0"}, {"KEZ_VRAM_HEADROOM", "0"}, {"KEZ_WB_EXACT", "0"}};
    all.insert(all.end(), env.begin(), env.end());
    return in_child(all, [&] {
        vk_sync_start();
        vk_mem_track_settings();
        vk_mem_watch_calls_set(&scripted_watch::CALLS);
        vk_texture_clock_set(test_clock);
        body();
    });
}

// An RGBA8 texture at mem in a CPU-cached pool: mirrored.
tex_t texture(uint64_t mem, uint32_t w, uint32_t h, int format = F_RGBA8) {
    static pool_t pools[64];
    static int n;
    TexDesc x;
    x.format = format;
    x.w = w, x.h = h;
    pool_t* p = &pools[n++ % 64];
    const uint64_t base = mem & ~(PAGE - 1);
    *p = make_pool(POOL_CPU_CACHED, base, 1ull << 30);
    return make_tex(x, p, (int64_t)(mem - base));
}

// The entry with t's key, live or released; null when destroyed (or never made).
const Tex* find(const tex_t& t) {
    TexKey k;
    make_key(&t, &k);
    vk_texture_lock();
    const Tex* e = vk_texture_find(&k);
    vk_texture_unlock();
    return e;
}

VkTexCensus census() {
    VkTexCensus s;
    vk_texture_census(&s);
    return s;
}

// Submissions up to and including the next drop pass (every 8th epoch).
void drop_pass() {
    do vk_texture_new_submit();
    while (vk_texture_epoch() % 8);
}

// The next drop pass with the epoch at least at e.
void drop_passes_to(uint32_t e) {
    while (vk_texture_epoch() < e) drop_pass();
}

// Binds the texture through slot id once (its entry's checked epoch becomes the current one).
void bind(int id, const tex_t& t) {
    vk_texture_register(id, &t, nullptr);
    CHILD_CHECK(vk_texture_by_id(id, nullptr, nullptr) != nullptr);
}

// 2049 releases: the 2049th destroys the oldest clean entry, passing over an older dirty one;
// when every entry is dirty, the oldest is written back into its storage before it goes. A
// second release of one texture counts once. With both drop settings 0 nothing else is dropped,
// however old the entries and however tight the budget.
TEST(VkTexReleased, CapOf2048) {
    const ChildRun r = run({{"KEZ_TEX_RELEASED_MIB", "0"}, {"KEZ_TEX_VRAM_PRESSURE", "0"}, {"KEZ_VRAM_LIMIT_MIB", "1"}},
                           [] {
        vk_texture_new_submit();
        // The oldest: rendered into, in storage the host can read back.
        const tex_t rt = texture(TRACKED, 32, 32);
        uint8_t* storage = host_at(TRACKED, PAGE);
        memset(storage, 0x11, PAGE);
        gpu_clear(&rt, 200);
        CHILD_CHECK(find(rt) && find(rt)->gpu_dirty == 1);
        vk_texture_release(&rt);
        vk_texture_release(&rt);
        CHILD_CHECK(census().released == 1);
        // Then a clean one, then dirty ones (their storage unmapped: nothing to write back).
        std::vector<tex_t> ts;
        for (int i = 0; i < 2048; i++) ts.push_back(texture(CPU_STORAGE + (uint64_t)i * PAGE, 32, 32));
        for (int i = 0; i < 2048; i++) {
            CHILD_CHECK(vk_texture_get(&ts[(size_t)i]) != nullptr);
            if (i) vk_texture_gpu_written(&ts[(size_t)i]);
        }
        for (int i = 0; i < 2047; i++) vk_texture_release(&ts[(size_t)i]);
        VkTexCensus c = census();
        CHILD_CHECK(c.released == 2048 && c.live == 1 && c.own_released == 2048);
        CHILD_CHECK(find(ts[0]) && find(ts[0])->released);
        vk_texture_release(&ts[2047]);
        CHILD_CHECK(census().released == 2048);
        CHILD_CHECK(find(ts[0]) == nullptr);
        CHILD_CHECK(find(rt) != nullptr && storage[0] == 0x11);
        // Every entry dirty now: the oldest is written back, then destroyed.
        const tex_t more = texture(CPU_STORAGE + 4096 * PAGE, 32, 32);
        CHILD_CHECK(vk_texture_get(&more) != nullptr);
        vk_texture_gpu_written(&more);
        vk_texture_release(&more);
        CHILD_CHECK(census().released == 2048);
        CHILD_CHECK(find(rt) == nullptr);
        bool grey = true;
        for (uint64_t i = 0; i < PAGE; i++) grey = grey && storage[i] == 200;
        CHILD_CHECK(grey);
        CHILD_CHECK(find(ts[1]) && find(ts[1])->released);
        // Old entries, a tiny budget, drop passes: both settings 0 keep them all.
        g_ms = 1000000;
        for (int i = 0; i < 4; i++) drop_pass();
        CHILD_CHECK(census().released == 2048);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: released textures under VRAM pressure: off; above 0 MiB of them: no cap "
                                "(KEZ_TEX_RELEASED_MIB)"))
        << r.err;
}

// Under pressure (a 1 MiB budget) the sweep drops clean entries released 5 s ago or more, and
// keeps one released 4 s ago and a GPU-dirty render target however old. The overwritten search
// drops that render target once a later texture took its storage, it was released 30 s ago and it
// was not bound through a slot for 600 epochs; a search that finds nothing backs off for 8 drop
// passes. A dropped key made again is counted by how long after.
TEST(VkTexReleased, PressureDrops) {
    const ChildRun r = run({{"KEZ_VRAM_LIMIT_MIB", "1"}}, [] {
        vk_texture_new_submit();
        uint8_t* storage = host_at(TRACKED, 64 * PAGE);
        memset(storage, 0, 64 * PAGE);
        g_ms = 100000;
        const tex_t target = texture(TRACKED, 32, 32);
        gpu_clear(&target, 90);
        const tex_t clean = texture(CPU_STORAGE, 32, 32), clean2 = texture(CPU_STORAGE + PAGE, 32, 32);
        const tex_t young = texture(CPU_STORAGE + 2 * PAGE, 32, 32);
        for (const tex_t* t : {&clean, &clean2, &young}) CHILD_CHECK(vk_texture_get(t) != nullptr);
        vk_texture_release(&target);
        vk_texture_release(&clean);
        vk_texture_release(&clean2);
        g_ms += 26000;
        vk_texture_new_submit();
        vk_texture_release(&young);
        g_ms += 4000;
        drop_pass();
        // The search ran (the head is 30 s old) and found nothing: 8 passes without one follow.
        CHILD_CHECK(!find(clean) && !find(clean2));
        CHILD_CHECK(find(young) && find(target));
        // A dropped key made again within 10 s, another one later.
        g_ms += 5000;
        vk_texture_new_submit();
        CHILD_CHECK(vk_texture_get(&clean) != nullptr);
        // A later texture takes the render target's storage: found only when the back-off ends.
        const tex_t later = texture(TRACKED + 2048, 32, 32);
        CHILD_CHECK(vk_texture_get(&later) != nullptr);
        for (int i = 0; i < 8; i++) {
            drop_pass();
            CHILD_CHECK(find(target) != nullptr);
        }
        drop_pass();
        CHILD_CHECK(find(target) == nullptr);
        g_ms += 20000;
        vk_texture_new_submit();  // the clock moves with the submissions
        CHILD_CHECK(vk_texture_get(&clean2) != nullptr);
        CHILD_CHECK(find(young) == nullptr);  // 4 s no more

        // A render target bound at epoch E: kept until E + 600 and 30 s after its release.
        const tex_t target2 = texture(TRACKED + 16 * PAGE, 32, 32);
        gpu_clear(&target2, 70);
        bind(7, target2);
        const uint32_t bound_at = vk_texture_epoch();
        vk_texture_release(&target2);
        const uint64_t released_at = g_ms;
        const tex_t later2 = texture(TRACKED + 16 * PAGE + 1024, 32, 32);
        CHILD_CHECK(vk_texture_get(&later2) != nullptr);
        g_ms += 31000;
        drop_passes_to(bound_at + 592);
        CHILD_CHECK(find(target2) != nullptr);
        g_ms = released_at + 29000;  // 600 epochs on, but released 29 s ago
        drop_passes_to(bound_at + 700);
        CHILD_CHECK(find(target2) != nullptr);
        g_ms = released_at + 30000;
        for (int i = 0; i < 9 && find(target2); i++) drop_pass();
        CHILD_CHECK(find(target2) == nullptr);
        vk_texture_released_log(1);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: released textures under VRAM pressure: dropped above 90%; above 256 MiB of "
                                "them: dropped (KEZ_TEX_RELEASED_MIB)"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "mem: released frame 1: dropped under pressure and created again: within 10 s 1 "
                                "(0 GPU-written), later 1 (0)"))
        << r.err;
}

// A take-back returns the released image and moves the token of every slot in its address's
// bucket; release moves them too. The released log of a known set: two clean 512 x 512 RGBA8
// entries, a GPU-dirty one and a GPU-written one written back, released at known ages, one of
// them taken back and released again.
TEST(VkTexReleased, TakeBackAndLog) {
    const ChildRun r = run({{"KEZ_TEX_VRAM_PRESSURE", "0"}}, [] {
        g_ms = 50000;
        vk_texture_new_submit();
        host_at(TRACKED, 4 << 20);
        const tex_t a = texture(CPU_STORAGE, 512, 512), b = texture(CPU_STORAGE + (1 << 20), 512, 512);
        const tex_t d = texture(TRACKED, 512, 512), w = texture(TRACKED + (1 << 20), 512, 512);
        TexDesc r8;
        r8.format = F_R8;
        const tex_t a8 = make_tex(r8, a.pool, a.off);  // same address, another key
        vk_texture_register(1, &a, nullptr);
        vk_texture_register(2, &a8, nullptr);
        const VkTexImage* ia = vk_texture_by_id(1, nullptr, nullptr);
        CHILD_CHECK(ia && vk_texture_by_id(2, nullptr, nullptr) != ia);
        const VkImage image = ia->image;
        uint64_t t1 = vk_texture_slot_token(1), t2 = vk_texture_slot_token(2);
        vk_texture_release(&a);
        CHILD_CHECK(vk_texture_slot_token(1) != t1 && vk_texture_slot_token(2) != t2);
        t1 = vk_texture_slot_token(1), t2 = vk_texture_slot_token(2);
        g_ms += 2000;
        vk_texture_new_submit();
        const VkTexImage* back = vk_texture_get(&a);
        CHILD_CHECK(back == ia && back->image == image);
        CHILD_CHECK(vk_texture_slot_token(1) != t1 && vk_texture_slot_token(2) != t2);
        CHILD_CHECK(census().released == 0);

        CHILD_CHECK(vk_texture_get(&b) != nullptr);
        gpu_clear(&d, 10);
        gpu_clear(&w, 20);
        vk_texture_write_back(w.mem ? (uint64_t)(uintptr_t)w.mem : 0, w.L.size);
        vk_texture_release(&a);
        vk_texture_release(&b);
        vk_texture_release(&w);
        g_ms += 3000;
        vk_texture_new_submit();
        vk_texture_release(&d);
        g_ms += 500;
        vk_texture_new_submit();
        const VkTexCensus c = census();
        CHILD_CHECK(c.released == 4 && c.own_released == 4 && c.bytes_released >= (4ull << 20));
        CHILD_CHECK(c.live == 1 && c.own_live == 1);
        vk_texture_released_log(7);
        // The binding debug query of a released entry: one upload; storage outside the watch.
        uint32_t ups = 0;
        int last = 9, written = 9;
        vk_texture_lock();
        vk_texture_debug(&find(b)->pub, &ups, &last, &written);
        vk_texture_unlock();
        CHILD_CHECK(ups == 1 && last == 0 && written == -1);
        // The perf lines once the frame count crosses 60, with the perf trace on.
        rt_trace |= RT_TRACE_PERF;
        gfx_counters.frames = 61;
        vk_texture_new_submit();
        vk_texture_new_submit();
    });
    expect_clean(r);
    for (const char* line : {
             "mem: released frame 7: own memory: clean 2 2 MiB, GPU-written with storage current 1 1 MiB, GPU-written "
             "image only 1 1 MiB, not mirrored 0 0 MiB; all but clean by age <1s 1 <5s 1 <30s 0 <120s 0 older 0 MiB; "
             "storage taken by a later texture 0 0 MiB (0 not clean); bound through a slot in the last 600 submits 1 1 "
             "MiB; in dedicated memory, returned to the driver when dropped,",
             "mem: released frame 7: taken back after, others: <1s 0 <5s 1 <30s 0 <120s 0 >=120s 0",
             "mem: released frame 7: taken back after, GPU-written: <1s 0 <5s 0 <30s 0 <120s 0 >=120s 0",
             "mem: released frame 7: dropped under pressure and created again: within 10 s 0 (0 GPU-written), later 0 "
             "(0)",
             "mem: released frame 7: largest 1: 512x512 fmt 0x25: 4 entries 4 MiB",
         })
        EXPECT_TRUE(has_text(r.err, line)) << line << "\n" << r.err;
    EXPECT_FALSE(has_text(r.err, "largest 2:")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] perf: frame 60: released textures kept 4 (4 MiB), dropped under VRAM pressure or "
                                "the cap 0 (0 overwritten)"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "perf: frame 60: texture aliases: content copied 0,")) << r.err;
    EXPECT_EQ(r.err.find("perf: frame 60: binding storage checks"), r.err.rfind("perf: frame 60: binding storage checks"))
        << r.err;
}

// A pool going away destroys the released entries in its range too: they leave the released list
// and its byte total, and the entry left behind is still the one dropped under the cap.
TEST(VkTexReleased, PoolGoneTakesReleasedEntries) {
    const ChildRun r = run({{"KEZ_TEX_VRAM_PRESSURE", "0"}, {"KEZ_TEX_RELEASED_MIB", "1"}}, [] {
        g_ms = 10000;
        vk_texture_new_submit();
        const tex_t a = texture(CPU_STORAGE, 512, 512), b = texture(CPU_STORAGE + (1 << 20), 512, 512);
        const tex_t c = texture(CPU_STORAGE + (2 << 20), 512, 512);
        for (const tex_t* t : {&a, &b, &c}) CHILD_CHECK(vk_texture_get(t) != nullptr);
        vk_texture_release(&a);
        vk_texture_release(&b);
        vk_texture_release(&c);
        vk_texture_range_gone(CPU_STORAGE + (1 << 20), 1 << 20, nullptr);
        CHILD_CHECK(!find(b) && find(a) && find(c));
        const VkTexCensus s = census();
        CHILD_CHECK(s.released == 2 && s.live == 0);
        // 2 MiB released against a 1 MiB cap: the oldest goes, a is dropped.
        g_ms += 10000;
        drop_pass();
        CHILD_CHECK(!find(a) && find(c));
        vk_texture_released_log(3);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "mem: released frame 3: own memory: clean 1 1 MiB,")) << r.err;
}

}  // namespace
}  // namespace vktex_released_test
