// Device-local mirrors. The class and mode table runs on fake device properties; the rest on
// lavapipe with the validation layer and KEZ_MEMORY=mirror, each case in a child of its own
// (vkdev_util.h): imported pools lie in host memory mapped at fixed addresses below 512 GiB, the
// write watch is scripted (only the test's own stores mark pages), and submissions go through the
// replay walk over hand-laid uniform-buffer binds, which the descriptor code reads as a draw would
// (vkbind_use.h), so the walk decides, syncs, and the submission path records the prologue; one
// case draws for real with the sample game's c3-colour program. Mirrors are read back and compared
// with guest memory.
// The allocator's seam: this test is linked with vmaCreateBuffer wrapped (-Wl,--wrap), and a
// mirror's allocation fails while g_fail_mirror is set.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/mem/vk_alloc.h"
#include "vkbind_use.h"
#include "vkmirror_util.h"
#include "vkpool_util.h"
#include "vktex_util.h"
#include "vkwatch_util.h"

#include "sample_prog_util.h"

#define CREATE_BUFFER _Z15vmaCreateBufferP14VmaAllocator_TPK18VkBufferCreateInfoPK23VmaAllocationCreateInfoPP10VkBuffer_TPP15VmaAllocation_TP17VmaAllocationInfo
#define PASTE(a, b) a##b
#define WRAPPED(prefix, name) PASTE(prefix, name)
int g_fail_mirror;
extern "C" VkResult WRAPPED(__real_, CREATE_BUFFER)(VmaAllocator, const VkBufferCreateInfo*,
                                                    const VmaAllocationCreateInfo*, VkBuffer*, VmaAllocation*,
                                                    VmaAllocationInfo*);
extern "C" VkResult WRAPPED(__wrap_, CREATE_BUFFER)(VmaAllocator a, const VkBufferCreateInfo* bi,
                                                    const VmaAllocationCreateInfo* ai, VkBuffer* b, VmaAllocation* al,
                                                    VmaAllocationInfo* info) {
    if (g_fail_mirror && (ai->requiredFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) && (bi->usage & 0x1FF) == 0x1FF)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return WRAPPED(__real_, CREATE_BUFFER)(a, bi, ai, b, al, info);
}

namespace {

typedef unsigned long long ull;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint64_t PAGE = 4 * KiB;
constexpr uint64_t TRACKED = 64 * GiB;     // watched: [TRACKED, TRACKED + 1 GiB)
constexpr uint64_t UNTRACKED = 128 * GiB;  // not watched
constexpr uint64_t EDGE = 512 * GiB;       // write tracking ends here

// ---- the scripted write watch ----

std::set<uint64_t>& g_written = scripted_watch::written;  // pages
const VkMemWatchCalls& WATCH = scripted_watch::CALLS;
static_assert(TRACKED == scripted_watch::BASE);

// A CPU store the write watch sees.
void store(uint64_t a, uint8_t v) {
    *(volatile uint8_t*)a = v;
    g_written.insert(a & ~(PAGE - 1));
}

using mirror_fixture::host_at;
using mirror_fixture::Pool;

void submit_binds(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    mirror_fixture::submit_binds(OP_BIND_UBO, ranges);
}

// The mirror's bytes [off, off + n).
std::vector<uint8_t> mirror_bytes(const PoolRec* r, uint64_t off, uint64_t n) {
    VkBuffer buf;
    VmaAllocation al;
    uint8_t* p = (uint8_t*)vk_staging(n, &buf, &al);
    VkCommandBuffer cb = vk_upload_begin();
    transfer_barrier(cb);
    const VkBufferCopy c{off, 0, n};
    rc_vkCmdCopyBuffer(cb, r->mbuf, buf, 1, &c);
    transfer_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, al, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(p, p + n);
    vmaDestroyBuffer(vk_ctx()->vma, buf, al);
    return out;
}

bool mirror_equals_guest(const PoolRec* r) {
    const uint64_t n = r->import_hi - r->import_lo;
    return mirror_bytes(r, 0, n) == std::vector<uint8_t>((uint8_t*)r->import_lo, (uint8_t*)r->import_lo + n);
}

MirrorAcc stats() {
    MirrorAcc a;
    vk_mem_mirror_stats(&a, 1);
    return a;
}

ChildRun mirrored(const std::vector<std::pair<const char*, const char*>>& env, void (*body)()) {
    // No snapshot arena (kept for the process) among the allocations counted.
    std::vector<std::pair<const char*, const char*>> e = {{"KEZ_MEMORY", "mirror"}, {"KEZ_UBO_SNAPSHOT", "0"}};
    e.insert(e.end(), env.begin(), env.end());
    return in_child(e, [body] {
        vk_sync_start();
        vk_mem_watch_calls_set(&WATCH);
        CHILD_CHECK(vk_mirror_on == 1);
        body();
    });
}

int count_of(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

std::string pool_line(uint64_t addr, uint64_t size, const char* what) {
    char b[200];
    snprintf(b, sizeof b, "[host] mem: pool %#llx+%#llx (CPU_UNCACHED|GPU_CACHED) stays imported: %s", (ull)addr,
             (ull)size, what);
    return b;
}

// ---- the class and the mode ----

struct ClassRow {
    const char* what;
    int type;
    std::vector<std::pair<uint64_t, uint32_t>> heaps;  // size, flags
    const char* memory;                                // KEZ_MEMORY, null: unset
    const char* class_line;                            // the first line's start
    const char* mode_line;
    bool warned;
    int mirror_on;
};

TEST(VkPoolMirror, ClassAndModeOnDeviceProperties) {
    const uint32_t DL = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    const std::vector<ClassRow> rows = {
        {"discrete", 2, {{8 * GiB, DL}, {16 * GiB, 0}}, nullptr,
         "[host] mem: class discrete (device-local heap separate from host memory; device type 2 discrete, fake gpu); "
         "heap 0 8192 MiB flags 0x1 DEVICE_LOCAL; heap 1 16384 MiB flags 0",
         "[host] mem: mode mirror (auto, discrete gpu): pools used as buffers get a device-local mirror", false, 1},
        {"discrete, import", 2, {{8 * GiB, DL}, {16 * GiB, 0}}, "import", "[host] mem: class discrete (",
         "[host] mem: mode import (KEZ_MEMORY=import): every CPU-visible pool is imported host memory", true, 0},
        {"host-visible VRAM only", 2, {{8 * GiB, DL}, {256 * MiB, DL}}, "auto",
         "[host] mem: class uma (every heap is device-local; device type 2 discrete, fake gpu)",
         "[host] mem: mode import (auto, uma): every CPU-visible pool is imported host memory", false, 0},
        {"small VRAM", 2, {{GiB - 1, DL}, {16 * GiB, 0}}, nullptr,
         "[host] mem: class uma (no device-local heap of 1 GiB or more; device type 2 discrete",
         "[host] mem: mode import (auto, uma)", false, 0},
        {"integrated", 1, {{4 * GiB, DL}, {4 * GiB, 0}}, nullptr,
         "[host] mem: class uma (integrated gpu; device type 1 integrated, fake gpu)", "[host] mem: mode import (auto, uma)",
         false, 0},
        {"cpu, mirror", 4, {{4 * GiB, DL}}, "mirror", "[host] mem: class uma (not a discrete gpu; device type 4 cpu",
         "[host] mem: mode mirror (KEZ_MEMORY=mirror): pools used as buffers get a device-local mirror", false, 1},
        {"verify", 4, {{4 * GiB, DL}}, "verify", "[host] mem: class uma (",
         "[host] mem: mode verify (KEZ_MEMORY=verify): pools used as buffers get a device-local mirror", false, 1},
        {"unknown value", 2, {{8 * GiB, DL}, {16 * GiB, 0}}, "fast", "[host] mem: class discrete (",
         "[host] mem: mode mirror (auto, discrete gpu)", false, 1},
    };
    for (const ClassRow& w : rows) {
        SCOPED_TRACE(w.what);
        const ChildRun r = in_child({{"KEZ_MEMORY", w.memory}}, [&w] {
            VkPhysicalDeviceProperties p{};
            p.deviceType = (VkPhysicalDeviceType)w.type;
            snprintf(p.deviceName, sizeof p.deviceName, "fake gpu");
            VkPhysicalDeviceMemoryProperties m{};
            m.memoryHeapCount = (uint32_t)w.heaps.size();
            for (size_t i = 0; i < w.heaps.size(); i++) m.memoryHeaps[i] = {w.heaps[i].first, w.heaps[i].second};
            m.memoryTypeCount = 2;
            m.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
            m.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                    VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                                (uint32_t)w.heaps.size() - 1};
            vk_mem_class_log(&p, &m);
            CHILD_CHECK(vk_mirror_on == w.mirror_on);
            CHILD_CHECK(vk_mem_mode() == (w.memory && !strcmp(w.memory, "verify") ? MEM_VERIFY : w.mirror_on));
        });
        expect_clean(r);
        EXPECT_TRUE(has_text(r.err, w.class_line)) << r.err;
        EXPECT_TRUE(has_text(r.err, w.mode_line)) << r.err;
        EXPECT_EQ(has_text(r.err, "[host] mem: warning: import on a discrete GPU: the GPU reads the game's pools over "
                                  "PCIe on every draw, far slower than mirror (the auto default on a discrete GPU); "
                                  "use memory = auto unless testing\n"),
                  w.warned)
            << r.err;
        EXPECT_EQ(has_text(r.err, "[host] mem: memory commit headroom 512 MiB (KEZ_COMMIT_HEADROOM_MIB)\n"),
                  w.mirror_on == 1)
            << r.err;
        if (!strcmp(w.what, "discrete")) {
            EXPECT_TRUE(has_text(r.err, "[host] mem: types; 0 heap 0 flags 0x1 DEVICE_LOCAL; 1 heap 1 flags 0xe "
                                        "HOST_VISIBLE HOST_COHERENT HOST_CACHED\n"))
                << r.err;
        }
        EXPECT_EQ(has_text(r.err, "[host] cfg: KEZ_MEMORY=fast is not one of auto, import, mirror, verify; auto is used\n"),
                  !strcmp(w.what, "unknown value"))
            << r.err;
    }
}

// ---- first use and syncs ----

// The first use queues one whole-span copy and no page copies; pages the CPU writes later reach
// the mirror in the next prologue, merged where they touch; a submission with nothing written
// records no prologue. The bound span names the mirror at the same offset. Removal gives the
// mirror back.
TEST(VkPoolMirror, FirstUseThenWrittenPages) {
    expect_clean(mirrored({}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        constexpr uint64_t SIZE = 256 * KiB;
        Pool a(TRACKED, SIZE);
        PoolRec* r = a.rec();
        const uint32_t before = live_allocs();
        const uint64_t gen0 = vk_mem_gen();
        submit_binds({{TRACKED + 96, 64}});
        CHILD_CHECK(r->mstate == MS_ON && r->mbuf);
        CHILD_CHECK(live_allocs() == before + 1);
        CHILD_CHECK(vk_mem_gen() > gen0);
        MirrorAcc s = stats();
        CHILD_CHECK(s.first_n == 1 && s.first_bytes == SIZE);
        CHILD_CHECK(s.page_bytes == 0 && s.flush_n == 0);
        CHILD_CHECK(s.upload_bytes == SIZE && s.upload_copies == 1 && s.prologues == 1);
        CHILD_CHECK(!vk_mem_mirror_pending());
        CHILD_CHECK(mirror_equals_guest(r));

        // Pages 5 and 6 touch: one region; page 40 another. No flush names them.
        store(TRACKED + 5 * PAGE + 7, 0xE1);
        store(TRACKED + 6 * PAGE, 0xE2);
        store(TRACKED + 40 * PAGE + 4095, 0xE3);
        submit_binds({{TRACKED + 96, 64}, {TRACKED + 208, 64}});
        s = stats();
        CHILD_CHECK(s.first_n == 0 && s.syncs == 1);
        CHILD_CHECK(s.page_bytes == 3 * PAGE && s.upload_bytes == 3 * PAGE && s.upload_copies == 2);
        CHILD_CHECK(mirror_equals_guest(r));

        // Nothing written: synced, nothing copied, no prologue.
        submit_binds({{TRACKED + 96, 64}});
        submit_binds({{TRACKED + 96, 64}});
        s = stats();
        CHILD_CHECK(s.syncs >= 1 && s.upload_bytes == 0 && s.prologues == 0);

        VkMemSpan sp;
        CHILD_CHECK(vk_mem_resolve(TRACKED + 3 * PAGE, 16, &sp) == 1);
        const VkDeviceSize off = sp.offset;
        vk_mem_use(&sp);
        CHILD_CHECK(sp.buffer == r->mbuf && sp.offset == off);
        VkMemSpan sp2;
        CHILD_CHECK(vk_mem_resolve(TRACKED + 3 * PAGE, 16, &sp2) == 1);
        vk_mem_pick(&sp2);
        CHILD_CHECK(sp2.buffer == r->mbuf);

        VkMirrorCounts c;
        vk_mem_mirror_counts(&c);
        CHILD_CHECK(c.live_n == 1 && c.live_bytes == (int64_t)SIZE);
        vk_pool_fini(&a.p);
        vk_mem_mirror_counts(&c);
        CHILD_CHECK(c.live_n == 0 && c.live_bytes == 0);
        CHILD_CHECK(vk_sync_fence_wait(vk_sync_submit(nullptr, 0), WAIT_FOREVER) == 1);
        CHILD_CHECK(live_allocs() == before);
    }));
}

// ---- a real draw ----

// 16 bytes the write watch sees written.
void store_bytes(uint64_t a, const void* src, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) store(a + i, ((const uint8_t*)src)[i]);
}

bool every_texel(const std::vector<uint8_t>& px, const uint8_t want[4]) {
    for (size_t i = 0; i + 4 <= px.size(); i += 4)
        if (memcmp(&px[i], want, 4)) return false;
    return !px.empty();
}

// A full-screen draw whose fragment shader takes its colour from c3, bound at c3, into an 8x8
// target cleared first; with fill, a buffer fill of c3's first fill_bytes with that word comes first.
void draw_c3(const tex_t* target, const FullProgram& prog, uint64_t c3, const uint32_t* fill = nullptr,
             uint64_t fill_bytes = 16) {
    Ops o;
    if (fill) o.add(OP_CLEAR_BUF, p_clear_buf{c3, fill_bytes, *fill, 0});
    p_set_rt rt{};
    rt.n = 1;
    rt.color[0] = (tex_t*)target;
    o.add(OP_SET_RT, rt);
    o.add(OP_SCISSOR, p_scissor{0, 0, 8, 8, 0});
    p_clear_color c{};
    c.mask = 0xf;
    o.add(OP_CLEAR_COLOR, c);
    o.add(OP_BIND_UBO, p_bind_buf{1, 0, c3, 16});
    o.add(OP_BIND_PROGRAM, p_bind_program{&prog.p, 3});
    o.add(OP_DRAW, p_draw{4, 0, 3, 0, 1});  // triangles
    vk_texture_new_submit();
    o.submit();
}

// A draw reading its uniform block from a pool decides the pool's mirror and reads the mirror:
// the first draw shows the colour the CPU stored; a colour stored where the write watch sees it
// reaches the mirror before the next draw; one stored behind the watch's back does not (the draw
// reads the mirror, not guest memory). A block off the device's uniform offset alignment is drawn
// from a copy of the guest bytes: its colour shows and its pool is never used.
TEST(VkPoolMirror, ADrawReadingAUniformBlockUsesTheMirror) {
    expect_clean(mirrored({{"KEZ_PIPE_SYNC", "1"}, {"KEZ_ONESHOT_BUDGET_MS", "60000"}}, [] {
        const float RED[4] = {1, 0, 0, 1}, GREEN[4] = {0, 1, 0, 1}, BLUE[4] = {0, 0, 1, 1};
        const uint8_t RED8[4] = {255, 0, 0, 255}, GREEN8[4] = {0, 255, 0, 255};
        Pool a(TRACKED, 64 * KiB), b(TRACKED + MiB, 64 * KiB);
        static pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
        TexDesc x;
        x.format = F_RGBA8;
        x.w = x.h = 8;
        const tex_t target = make_tex(x, &gpu, 0);
        CHILD_CHECK(vk_texture_get(&target) != nullptr);
        const FullProgram prog{SAMPLE_SHADER_C3COLOUR_PS};
        auto pixels = [&target] { return read_back(vk_texture_get(&target), 4); };

        const uint64_t c3 = TRACKED + 0x1000;
        store_bytes(c3, RED, 16);
        stats();
        draw_c3(&target, prog, c3);
        CHILD_CHECK(a.rec()->mstate == MS_ON && a.rec()->mbuf);
        CHILD_CHECK(stats().first_n == 1);
        CHILD_CHECK(every_texel(pixels(), RED8));

        store_bytes(c3, GREEN, 16);
        draw_c3(&target, prog, c3);
        MirrorAcc s = stats();
        CHILD_CHECK(s.syncs == 1 && s.page_bytes == PAGE);
        CHILD_CHECK(every_texel(pixels(), GREEN8));
        memcpy((void*)c3, BLUE, 16);  // unseen by the write watch
        draw_c3(&target, prog, c3);
        CHILD_CHECK(every_texel(pixels(), GREEN8));

        const uint64_t align = vk_ctx()->props.limits.minUniformBufferOffsetAlignment;
        CHILD_CHECK(align >= 2);
        const uint64_t odd = TRACKED + MiB + 0x1000 + align / 2;
        store_bytes(odd, RED, 16);
        draw_c3(&target, prog, odd);
        CHILD_CHECK(every_texel(pixels(), RED8));
        CHILD_CHECK(b.rec()->mstate == MS_NONE && !b.rec()->mbuf);

        // A pool the GPU fills before its first draw in the same submission: the draw shows the
        // fill, and the pool is decided by its next use: here the next submission's fill of its
        // red word, which then lands in the new mirror, reaches the draw and is written back.
        Pool c(TRACKED + 2 * MiB, 64 * KiB);
        const uint64_t c3c = TRACKED + 2 * MiB + 0x1000;
        store_bytes(c3c, RED, 16);
        const uint32_t one = 0x3F800000, zero = 0;  // 1.0f, 0.0f
        const uint8_t WHITE8[4] = {255, 255, 255, 255}, CYAN8[4] = {0, 255, 255, 255};
        draw_c3(&target, prog, c3c, &one);
        CHILD_CHECK(every_texel(pixels(), WHITE8));
        CHILD_CHECK(c.rec()->mstate == MS_NONE);
        draw_c3(&target, prog, c3c, &zero, 4);
        CHILD_CHECK(c.rec()->mstate == MS_ON);
        CHILD_CHECK(every_texel(pixels(), CYAN8));
        const float cyan[4] = {0, 1, 1, 1};
        CHILD_CHECK(!memcmp((const void*)c3c, cyan, 16));
    }));
}

// ---- refusals ----

// Each refusal is final, counted under its reason with the span's bytes, and logged for the first
// four of a reason.
TEST(VkPoolMirror, RefusalsOverlapAddressSpaceUntrackedAllocation) {
    const ChildRun r = mirrored({}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        host_at(TRACKED, 96 * KiB);
        Pool a(TRACKED, 64 * KiB, false), b(TRACKED + 32 * KiB, 64 * KiB, false);  // overlapping
        Pool e(EDGE - 32 * KiB, 64 * KiB);                                // past 512 GiB
        Pool u0(UNTRACKED, 64 * KiB), u1(UNTRACKED + MiB, 64 * KiB), u2(UNTRACKED + 2 * MiB, 64 * KiB),
            u3(UNTRACKED + 3 * MiB, 64 * KiB), u4(UNTRACKED + 4 * MiB, 64 * KiB);  // not watched
        Pool f(TRACKED + 8 * MiB, 128 * KiB);                             // its allocation fails
        g_fail_mirror = 1;
        submit_binds({{TRACKED + 16, 16}, {TRACKED + 48 * KiB, 16}, {EDGE - 16 * KiB, 16}, {UNTRACKED, 16},
                      {UNTRACKED + MiB, 16}, {UNTRACKED + 2 * MiB, 16}, {UNTRACKED + 3 * MiB, 16},
                      {UNTRACKED + 4 * MiB, 16}, {TRACKED + 8 * MiB, 16}});
        g_fail_mirror = 0;
        // Refused for good: used again, nothing is decided or logged.
        submit_binds({{TRACKED + 16, 16}, {UNTRACKED, 16}, {TRACKED + 8 * MiB, 16}});
        for (const Pool* p : {&a, &b, &e, &u0, &u4, &f}) CHILD_CHECK(p->rec()->mstate == MS_REFUSED && !p->rec()->mbuf);
        VkMirrorCounts c;
        vk_mem_mirror_counts(&c);
        CHILD_CHECK(c.refused_n[MR_OVERLAP] == 2 && c.refused_bytes[MR_OVERLAP] == (int64_t)(128 * KiB));
        CHILD_CHECK(c.refused_n[MR_UNTRACKED] == 6 && c.refused_bytes[MR_UNTRACKED] == (int64_t)(6 * 64 * KiB));
        CHILD_CHECK(c.refused_n[MR_ALLOC] == 1 && c.refused_bytes[MR_ALLOC] == (int64_t)(128 * KiB));
        CHILD_CHECK(c.refused_n[MR_BUDGET] == 0 && c.live_n == 0);
        CHILD_CHECK(!vk_mem_mirror_pending());
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, pool_line(TRACKED, 64 * KiB, "it overlaps another pool"))) << r.err;
    EXPECT_TRUE(has_line(r.err, pool_line(TRACKED + 32 * KiB, 64 * KiB, "it overlaps another pool"))) << r.err;
    EXPECT_TRUE(has_line(r.err, pool_line(EDGE - 32 * KiB, 64 * KiB, "outside the write-watched address space")))
        << r.err;
    EXPECT_TRUE(has_line(r.err, pool_line(UNTRACKED, 64 * KiB, "its range is not write-watched"))) << r.err;
    // The fifth refusal of a reason is counted, not logged.
    EXPECT_EQ(count_of(r.err, "stays imported: its range is not write-watched"), 3) << r.err;
    EXPECT_EQ(count_of(r.err, "stays imported: outside the write-watched"), 1) << r.err;
    EXPECT_TRUE(has_line(r.err, pool_line(TRACKED + 8 * MiB, 128 * KiB, "device-local allocation of 0.1 MiB failed (-2)")))
        << r.err;
    EXPECT_EQ(count_of(r.err, "stays imported"), 7) << r.err;
}

// A mirror that would leave less than an eighth of the budget free, and one that would cross the
// commit headroom, are refused for the budget.
TEST(VkPoolMirror, RefusalsBudgetAndCommitHeadroom) {
    const ChildRun v = mirrored({{"KEZ_VRAM_LIMIT_MIB", "1"}}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(TRACKED, 2 * MiB);
        submit_binds({{TRACKED, 16}});
        VkMirrorCounts c;
        vk_mem_mirror_counts(&c);
        CHILD_CHECK(c.refused_n[MR_BUDGET] == 1 && c.refused_bytes[MR_BUDGET] == (int64_t)(2 * MiB) && c.live_n == 0);
    });
    expect_clean(v);
    EXPECT_TRUE(has_text(v.err, pool_line(TRACKED, 2 * MiB, "its 2.0 MiB mirror does not fit the VRAM budget ("))) << v.err;
    EXPECT_TRUE(has_text(v.err, " of 1 MiB in use)\n")) << v.err;

    const ChildRun h = mirrored({{"KEZ_COMMIT_HEADROOM_MIB", "1000000000000"}}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(TRACKED, 64 * KiB);
        submit_binds({{TRACKED, 16}});
        VkMirrorCounts c;
        vk_mem_mirror_counts(&c);
        CHILD_CHECK(c.refused_n[MR_BUDGET] == 1 && c.live_n == 0);
    });
    expect_clean(h);
    EXPECT_TRUE(has_text(h.err, pool_line(TRACKED, 64 * KiB, "its 0.1 MiB mirror would cross the memory commit "
                                                             "headroom (")))
        << h.err;
    EXPECT_TRUE(has_text(h.err, "[host] mem: memory commit headroom 1000000000000 MiB (KEZ_COMMIT_HEADROOM_MIB)\n"))
        << h.err;
}

// ---- flush ranges ----

std::vector<FlushRange> flushes(const PoolRec* r) {
    FlushRange f[33];
    const int n = vk_mem_mirror_flushes(r, f, 33);
    return std::vector<FlushRange>(f, f + (n < 33 ? n : 33));
}

bool ranges_are(const PoolRec* r, const std::vector<std::pair<uint64_t, uint64_t>>& want) {
    const std::vector<FlushRange> got = flushes(r);
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); i++)
        same = got[i].lo == r->lo + want[i].first && got[i].hi == r->lo + want[i].second;
    if (!same)
        for (const FlushRange& f : got) fprintf(stderr, "kept [%#llx, %#llx)\n", (ull)(f.lo - r->lo), (ull)(f.hi - r->lo));
    return same;
}

// Flushes widen to pages; touching ranges merge; a range wholly past the new one is not absorbed;
// the 33rd disjoint range joins the closest pair. A sync copies the flushed bytes, which the write
// watch never reported, into the mirror and empties the list.
TEST(VkPoolMirror, FlushRangesMergeAndReachTheMirror) {
    expect_clean(mirrored({}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        constexpr uint64_t SIZE = 1 * MiB;
        Pool a(TRACKED, SIZE);
        PoolRec* r = a.rec();
        nvn_pool_flushed(&a.p, 0x1000, 16);  // not mirrored yet: nothing kept
        CHILD_CHECK(flushes(r).empty());
        submit_binds({{TRACKED, 16}});
        CHILD_CHECK(r->mstate == MS_ON);
        stats();

        struct Step {
            uint64_t off, size;
            std::vector<std::pair<uint64_t, uint64_t>> kept;
        };
        const std::vector<Step> steps = {
            {0x1100, 0x10, {{0x1000, 0x2000}}},
            {0x2000, 0x1000, {{0x1000, 0x3000}}},                                // touches: merged
            {0x8004, 4, {{0x1000, 0x3000}, {0x8000, 0x9000}}},                   // disjoint
            {0x4000, 0x800, {{0x1000, 0x3000}, {0x4000, 0x5000}, {0x8000, 0x9000}}},  // the range past it stays
            {0x2fff, 0x1002, {{0x1000, 0x5000}, {0x8000, 0x9000}}},              // overlaps both
            {0x0, 0, {{0x1000, 0x5000}, {0x8000, 0x9000}}},                      // size 0: nothing
        };
        for (const Step& s : steps) {
            nvn_pool_flushed(&a.p, s.off, s.size);
            CHILD_CHECK(ranges_are(r, s.kept));
        }
        // Bytes changed without the write watch knowing: only the flushed ones reach the mirror.
        ((volatile uint8_t*)TRACKED)[0x8010] = 0x71;
        ((volatile uint8_t*)TRACKED)[0x4abc] = 0x72;
        ((volatile uint8_t*)TRACKED)[0x20000] = 0x73;  // not flushed
        submit_binds({{TRACKED, 16}});
        CHILD_CHECK(flushes(r).empty());
        MirrorAcc s = stats();
        CHILD_CHECK(s.flush_n == 2 && s.flush_bytes == 0x5000 && s.flush_calls == 5 && s.upload_copies == 2);
        CHILD_CHECK(mirror_bytes(r, 0x8010, 1)[0] == 0x71 && mirror_bytes(r, 0x4abc, 1)[0] == 0x72);
        CHILD_CHECK(mirror_bytes(r, 0x20000, 1)[0] != 0x73);

        // 32 disjoint ranges four pages apart, then a 33rd far away: the gaps tie and the lowest
        // pair joins.
        std::vector<std::pair<uint64_t, uint64_t>> want;
        for (uint64_t k = 0; k < 32; k++) {
            nvn_pool_flushed(&a.p, k * 4 * PAGE, 1);
            want.push_back({k * 4 * PAGE, k * 4 * PAGE + PAGE});
        }
        CHILD_CHECK(ranges_are(r, want));
        nvn_pool_flushed(&a.p, 200 * PAGE, 1);
        std::vector<std::pair<uint64_t, uint64_t>> tie = want;
        tie.erase(tie.begin() + 1);
        tie[0] = {0, 5 * PAGE};
        tie.push_back({200 * PAGE, 201 * PAGE});
        CHILD_CHECK(ranges_are(r, tie));
        // After a sync, the same 32, then a 33rd one page from the 11th: the closest pair joins.
        submit_binds({{TRACKED, 16}});
        for (uint64_t k = 0; k < 32; k++) nvn_pool_flushed(&a.p, k * 4 * PAGE, 1);
        nvn_pool_flushed(&a.p, 42 * PAGE, 1);
        want[10] = {40 * PAGE, 43 * PAGE};
        CHILD_CHECK(ranges_are(r, want));
        VkMirrorCounts c;
        vk_mem_mirror_counts(&c);
        CHILD_CHECK(c.flush_calls == 72);
    }));
}

// With KEZ_FLUSH_SPAN a pool keeps one range from the lowest to the highest flushed byte.
TEST(VkPoolMirror, FlushSpanKeepsOneRange) {
    const ChildRun r = mirrored({{"KEZ_FLUSH_SPAN", "1"}}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(TRACKED, 256 * KiB);
        submit_binds({{TRACKED, 16}});
        nvn_pool_flushed(&a.p, 0x9000, 8);
        nvn_pool_flushed(&a.p, 0x2000, 8);
        nvn_pool_flushed(&a.p, 0x20000, 0x2000);
        CHILD_CHECK(ranges_are(a.rec(), {{0x2000, 0x22000}}));
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] mem: a pool's flushes copy one span from the lowest to the highest "
                                "(KEZ_FLUSH_SPAN=1)"))
        << r.err;
}

}  // namespace
