// Mirror write-back, write merging and verification, on lavapipe with the validation layer, each
// case in a child of its own (vkdev_util.h) with KEZ_MEMORY=mirror (or verify) and the scripted
// write watch. Submissions go through the real submission path: the walk binds storage ranges of
// imported pools (so they get mirrors), and a buffer-fill record stands for the test's own GPU
// writes, which the test records into the submission's command buffer and announces as the replay
// will (transfer fills, and a small compute shader writing words).
// Link-time seams (-Wl,--wrap): vk_exec_op_xfer runs the test's commands in place of the walk's
// fills; rc_vkCmdCopyBuffer and rc_vkCmdDispatch are logged; vmaCreateBuffer fails the write
// merging's entry-list chunks while g_fail_list is set.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_mem_writeback.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/mem/vk_alloc.h"
#include "vkbind_use.h"
#include "vkmirror_util.h"
#include "vkpool_util.h"
#include "vkwatch_util.h"

#define PASTE(a, b) a##b
#define WRAPPED(prefix, name) PASTE(prefix, name)
#define OP_XFER _Z15vk_exec_op_xferP6VkExecjPKv
#define DISPATCH _Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj
#define COPY_BUFFER _Z18rc_vkCmdCopyBufferP17VkCommandBuffer_TP10VkBuffer_TS2_jPK12VkBufferCopy
#define CREATE_BUFFER _Z15vmaCreateBufferP14VmaAllocator_TPK18VkBufferCreateInfoPK23VmaAllocationCreateInfoPP10VkBuffer_TPP15VmaAllocation_TP17VmaAllocationInfo

struct Copy {
    VkBuffer src, dst;
    std::vector<VkBufferCopy> regions;
};
std::function<void(VkExec*)> g_cmds;
std::vector<Copy> g_copies;
std::vector<uint32_t> g_dispatches;  // work groups in x
int g_fail_list;

extern "C" void WRAPPED(__real_, OP_XFER)(VkExec*, uint32_t, const void*);
extern "C" void WRAPPED(__wrap_, OP_XFER)(VkExec* ex, uint32_t op, const void* p) {
    if (op == OP_CLEAR_BUF && g_cmds) return g_cmds(ex);
    WRAPPED(__real_, OP_XFER)(ex, op, p);
}
extern "C" void WRAPPED(__real_, DISPATCH)(VkCommandBuffer, uint32_t, uint32_t, uint32_t);
extern "C" void WRAPPED(__wrap_, DISPATCH)(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
    g_dispatches.push_back(x);
    WRAPPED(__real_, DISPATCH)(cb, x, y, z);
}
extern "C" void WRAPPED(__real_, COPY_BUFFER)(VkCommandBuffer, VkBuffer, VkBuffer, uint32_t, const VkBufferCopy*);
extern "C" void WRAPPED(__wrap_, COPY_BUFFER)(VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n,
                                              const VkBufferCopy* r) {
    g_copies.push_back(Copy{s, d, std::vector<VkBufferCopy>(r, r + n)});
    WRAPPED(__real_, COPY_BUFFER)(cb, s, d, n, r);
}
extern "C" VkResult WRAPPED(__real_, CREATE_BUFFER)(VmaAllocator, const VkBufferCreateInfo*,
                                                    const VmaAllocationCreateInfo*, VkBuffer*, VmaAllocation*,
                                                    VmaAllocationInfo*);
extern "C" VkResult WRAPPED(__wrap_, CREATE_BUFFER)(VmaAllocator a, const VkBufferCreateInfo* bi,
                                                    const VmaAllocationCreateInfo* ai, VkBuffer* b, VmaAllocation* al,
                                                    VmaAllocationInfo* info) {
    if (g_fail_list && (ai->flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) &&
        bi->usage == (VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT))
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return WRAPPED(__real_, CREATE_BUFFER)(a, bi, ai, b, al, info);
}

namespace {

typedef unsigned long long ull;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t PAGE = 4 * KiB;
constexpr uint64_t BASE = scripted_watch::BASE;  // watched

using mirror_fixture::pattern;
using mirror_fixture::Pool;

uint32_t word_at(uint64_t a) { return *(volatile uint32_t*)a; }
// A CPU store the write watch does not see.
void flip(uint64_t a, uint8_t x) { *(volatile uint8_t*)a = (uint8_t)(*(volatile uint8_t*)a ^ x); }

// One submission: a storage bind of each range (the walk mirrors and syncs their pools), then,
// with cmds, the test's own GPU writes recorded where the walk reaches a buffer fill.
void submit(const std::vector<std::pair<uint64_t, uint64_t>>& binds, std::function<void(VkExec*)> cmds = nullptr) {
    const bool fill = cmds != nullptr;
    g_cmds = std::move(cmds);
    g_copies.clear();
    g_dispatches.clear();
    mirror_fixture::submit_binds(OP_BIND_SSBO, binds, fill);
    g_cmds = nullptr;
}

// The span of a guest range, switched to the pool's mirror as a draw's bind would be.
VkMemSpan span_of(uint64_t addr, uint64_t size) {
    VkMemSpan sp;
    CHILD_CHECK(vk_mem_resolve(addr, size, &sp) == 1);
    vk_mem_use(&sp);
    return sp;
}

// A transfer fill of [addr, addr + size) (whole words) in the mirror, announced as written.
void fill(VkExec* ex, uint64_t addr, uint64_t size, uint32_t value) {
    const VkMemSpan sp = span_of(addr, size);
    vk_exec_barrier(ex);
    rec_drain();  // the recorder thread has made what was queued before this direct call
    vkCmdFillBuffer(ex->cb, sp.buffer, sp.offset, size, value);
    ex->recorded++;
    vk_mem_gpu_wrote(&sp, size);
}

// The test shader: words [addr, addr + 4 * count) become value + index, except index skip; the
// announcement names the whole range as a storage buffer bound for writing.
struct Stamp {
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
};
Stamp g_stamp;

void stamp_init() {
    if (g_stamp.pipe) return;
    VkDevice d = vk_ctx()->device;
    g_stamp.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(d, "vkCmdPushDescriptorSetKHR");
    CHILD_CHECK(vk_push_layout_new(d, 1, 16, &g_stamp.dsl, &g_stamp.layout));
    std::vector<uint32_t> w;
    FILE* f = fopen(KEZ_SPIRV_FIXTURES "/wb_stamp.spv", "rb");
    CHILD_CHECK(f);
    for (uint32_t x; f && fread(&x, 4, 1, f) == 1;) w.push_back(x);
    if (f) fclose(f);
    CHILD_CHECK(vk_compute_pipeline_new(d, w.data(), w.size() * 4, g_stamp.layout, &g_stamp.pipe) == VK_SUCCESS);
}

void stamp(VkExec* ex, uint64_t addr, uint32_t count, uint32_t value, uint32_t skip = ~0u) {
    stamp_init();
    const VkMemSpan sp = span_of(addr, count * 4ull);
    const uint64_t align = vk_ctx()->props.limits.minStorageBufferOffsetAlignment;
    const uint64_t base = sp.offset / align * align;
    vk_exec_barrier(ex);
    rec_drain();  // the direct calls below follow what was queued before them
    vkCmdBindPipeline(ex->cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_stamp.pipe);
    const VkDescriptorBufferInfo bi{sp.buffer, base, sp.offset - base + count * 4ull};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &bi;
    g_stamp.push(ex->cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_stamp.layout, 0, 1, &w);
    const uint32_t pc[4] = {(uint32_t)((sp.offset - base) / 4), count, value, skip};
    vkCmdPushConstants(ex->cb, g_stamp.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    vkCmdDispatch(ex->cb, (count + 63) / 64, 1, 1);
    ex->recorded++;
    // The next command sees the words written.
    vk_exec_barrier(ex);
    vk_mem_gpu_wrote_shader(&sp, count * 4ull);
}

void stamp_fini() {
    VkDevice d = vk_ctx()->device;
    if (g_stamp.pipe) vkDestroyPipeline(d, g_stamp.pipe, nullptr);
    if (g_stamp.layout) vkDestroyPipelineLayout(d, g_stamp.layout, nullptr);
    if (g_stamp.dsl) vkDestroyDescriptorSetLayout(d, g_stamp.dsl, nullptr);
    g_stamp = Stamp{};
}

MirrorAcc stats() {
    MirrorAcc a;
    vk_mem_mirror_stats(&a, 1);
    return a;
}

// The regions of the write-back copies of a pool (mirror into the imported buffer).
std::vector<VkBufferCopy> written_back(const PoolRec* r) {
    std::vector<VkBufferCopy> out;
    for (const Copy& c : g_copies)
        if (c.src == r->mbuf && c.dst == r->buf) out.insert(out.end(), c.regions.begin(), c.regions.end());
    return out;
}

bool has_region(const std::vector<VkBufferCopy>& v, uint64_t off, uint64_t size) {
    for (const VkBufferCopy& c : v)
        if (c.srcOffset == off && c.dstOffset == off && c.size == size) return true;
    return false;
}

ChildRun in_mode(const char* mode, const std::vector<std::pair<const char*, const char*>>& env, void (*body)()) {
    std::vector<std::pair<const char*, const char*>> e = {{"KEZ_MEMORY", mode}};
    e.insert(e.end(), env.begin(), env.end());
    return in_child(e, [body] {
        vk_sync_start();
        vk_mem_watch_calls_set(&scripted_watch::CALLS);
        CHILD_CHECK(vk_mirror_on == 1);
        body();
        stamp_fini();
    });
}

int count_of(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

constexpr uint64_t BIG = 0x400004;  // 4 MiB + 4: past the merge limit

// Shader writes too large or not word-aligned are copied back whole; a range written twice is
// snapshotted once and merged; a word inside a merged range that the shader left alone keeps what
// the CPU wrote there after the mirror's sync, where a plain copy would have put the mirror's
// stale word back. Transfer writes are plain write-backs. The guest sees every GPU write once the
// submission completed.
TEST(VkPoolWriteBack, MergeOnlySmallShaderWritesAndKeepUntouchedWords) {
    const ChildRun run = in_mode("mirror", {}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        constexpr uint64_t SIZE = 8 * MiB;
        Pool a(BASE, SIZE);
        PoolRec* r = a.rec();
        submit({{BASE, 16}});
        CHILD_CHECK(r->mstate == MS_ON);
        stats();
        // After the sync: the CPU changes word 2 of the range at +7 MiB where the mirror does not see it.
        const uint64_t keep = BASE + 7 * MiB;
        *(volatile uint32_t*)(keep + 8) = 0xDEADBEEF;
        submit({{BASE, 16}}, [](VkExec* ex) {
            stamp(ex, BASE + 0x10000, (uint32_t)(BIG / 4), 0x1000);  // too large to merge
            // A shader write at an odd offset: the words around it are written, 10 bytes announced.
            const VkMemSpan odd = span_of(BASE + 0x500002, 10);
            rec_drain();
            vkCmdFillBuffer(ex->cb, odd.buffer, odd.offset - 2, 16, 0x22222222);
            vk_mem_gpu_wrote_shader(&odd, 10);
            stamp(ex, BASE + 6 * MiB, 256, 0x5000);
            stamp(ex, BASE + 6 * MiB, 256, 0x6000);  // the same range again
            stamp(ex, keep, 64, 0x7000, 2);          // leaves word 2 alone
            fill(ex, BASE + 0x580000, 64, 0x33333333);  // a transfer write
        });
        const std::vector<VkBufferCopy> back = written_back(r);
        CHILD_CHECK(has_region(back, 0x10000, BIG));
        CHILD_CHECK(has_region(back, 0x500002, 10));
        CHILD_CHECK(has_region(back, 0x580000, 64));
        CHILD_CHECK(back.size() == 3);
        const MirrorAcc s = stats();
        CHILD_CHECK(s.merge_dispatches == 1 && s.merge_bytes == 1024 + 256);
        CHILD_CHECK(s.snap_bytes == 1024 + 256);
        CHILD_CHECK(s.wb_bytes == BIG + 10 + 64 && s.wb_copies == 3);
        CHILD_CHECK(r->wb_sub != 0);

        bool ok = true;
        for (uint64_t i = 0; i < BIG / 4; i++) ok = ok && word_at(BASE + 0x10000 + 4 * i) == 0x1000 + i;
        CHILD_CHECK(ok);
        CHILD_CHECK(*(volatile uint8_t*)(BASE + 0x10000 + BIG) == pattern(0x10000 + BIG));
        // Only the announced bytes of the odd write: the fill's first two and last four bytes stay.
        CHILD_CHECK(*(volatile uint8_t*)(BASE + 0x500001) == pattern(0x500001));
        for (uint64_t i = 2; i < 12; i++) CHILD_CHECK(*(volatile uint8_t*)(BASE + 0x500000 + i) == 0x22);
        CHILD_CHECK(*(volatile uint8_t*)(BASE + 0x50000c) == pattern(0x50000c));
        for (uint64_t i = 0; i < 256; i++) ok = ok && word_at(BASE + 6 * MiB + 4 * i) == 0x6000 + i;
        CHILD_CHECK(ok);
        for (uint64_t i = 0; i < 64; i++) ok = ok && (i == 2 || word_at(keep + 4 * i) == 0x7000 + i);
        CHILD_CHECK(ok);
        CHILD_CHECK(word_at(keep + 8) == 0xDEADBEEF);
        CHILD_CHECK(word_at(BASE + 0x580000) == 0x33333333);

        // The chunks come back for reuse: a second merging submission allocates none.
        submit({{BASE, 16}}, [](VkExec* ex) { stamp(ex, BASE + 6 * MiB, 16, 0x8000); });
        const MirrorAcc t = stats();
        CHILD_CHECK(t.merge_dispatches == 1 && t.snap_allocs == 0);
        CHILD_CHECK(word_at(BASE + 6 * MiB + 60) == 0x8000 + 15);
    });
    expect_clean(run);
    EXPECT_EQ(count_of(run.err, "[host] mem: write-back merge on (KEZ_WB_MERGE)\n"), 1) << run.err;
    EXPECT_TRUE(has_line(run.err, "[host] mem: small write-back ranges are copied by copy regions "
                                  "(KEZ_SPARSE_MIRROR_COPY=auto)"))
        << run.err;
}

// KEZ_WB_MERGE=0: every shader write is a plain write-back (the CPU's word in the range is
// overwritten by the mirror's), and the "off" line is logged once.
TEST(VkPoolWriteBack, MergeOffWritesEveryShaderWriteBack) {
    const ChildRun run = in_mode("mirror", {{"KEZ_WB_MERGE", "0"}}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(BASE, 1 * MiB);
        PoolRec* r = a.rec();
        submit({{BASE, 16}});
        stats();
        *(volatile uint32_t*)(BASE + 0x1008) = 0xDEADBEEF;
        for (int k = 0; k < 2; k++) {
            submit({{BASE, 16}}, [](VkExec* ex) { stamp(ex, BASE + 0x1000, 64, 0x100, 2); });
            CHILD_CHECK(has_region(written_back(r), 0x1000, 256));
        }
        const MirrorAcc s = stats();
        CHILD_CHECK(s.merge_dispatches == 0 && s.snap_bytes == 0 && s.wb_bytes == 512);
        CHILD_CHECK(word_at(BASE + 0x1008) != 0xDEADBEEF);
        CHILD_CHECK(word_at(BASE + 0x1004) == 0x101);
    });
    expect_clean(run);
    EXPECT_EQ(count_of(run.err, "[host] mem: write-back merge off (KEZ_WB_MERGE)\n"), 1) << run.err;
    EXPECT_EQ(count_of(run.err, "write-back merge on"), 0) << run.err;
}

// A submission whose entry-list chunk cannot be had turns its snapshots into plain write-backs;
// the next submission merges again.
TEST(VkPoolWriteBack, MissingListChunkFallsBackToCopies) {
    expect_clean(in_mode("mirror", {}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(BASE, 1 * MiB);
        PoolRec* r = a.rec();
        submit({{BASE, 16}});
        stats();
        g_fail_list = 1;
        submit({{BASE, 16}}, [](VkExec* ex) {
            stamp(ex, BASE + 0x2000, 32, 0x200);
            stamp(ex, BASE + 0x3000, 32, 0x300);
        });
        g_fail_list = 0;
        const std::vector<VkBufferCopy> back = written_back(r);
        CHILD_CHECK(has_region(back, 0x2000, 128) && has_region(back, 0x3000, 128));
        MirrorAcc s = stats();
        CHILD_CHECK(s.merge_dispatches == 0 && s.wb_bytes == 256);
        CHILD_CHECK(word_at(BASE + 0x2000 + 124) == 0x200 + 31 && word_at(BASE + 0x3000) == 0x300);
        submit({{BASE, 16}}, [](VkExec* ex) { stamp(ex, BASE + 0x2000, 32, 0x400); });
        s = stats();
        CHILD_CHECK(s.merge_dispatches == 1 && s.wb_bytes == 0 && written_back(r).empty());
        CHILD_CHECK(word_at(BASE + 0x2000 + 124) == 0x400 + 31);
    }));
}

// With the sparse copy on, 64 small aligned ranges of one pool go back by one dispatch of 64 work
// groups and no copy command; 63 by one copy command of 63 regions.
TEST(VkPoolWriteBack, SparseCopyFromSixtyFourRanges) {
    const ChildRun run = in_mode("mirror", {{"KEZ_SPARSE_MIRROR_COPY", "1"}}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(BASE, 1 * MiB);
        PoolRec* r = a.rec();
        submit({{BASE, 16}});
        stats();
        for (uint32_t n : {64u, 63u}) {
            static uint32_t ranges;
            ranges = n;
            submit({{BASE, 16}}, [](VkExec* ex) {
                for (uint32_t i = 0; i < ranges; i++) fill(ex, BASE + 0x1000 + i * 256ull, 64, 0xA0000000 + ranges * 256 + i);
            });
            const std::vector<VkBufferCopy> back = written_back(r);
            if (n == 64) {
                CHILD_CHECK(g_dispatches.size() == 1 && g_dispatches[0] == 64);
                CHILD_CHECK(back.empty());
            } else {
                CHILD_CHECK(g_dispatches.empty());
                CHILD_CHECK(back.size() == 63);
            }
            bool ok = true;
            for (uint32_t i = 0; i < n; i++)
                for (uint64_t w = 0; w < 16; w++)
                    ok = ok && word_at(BASE + 0x1000 + i * 256ull + 4 * w) == 0xA0000000 + n * 256 + i;
            CHILD_CHECK(ok);
            CHILD_CHECK(*(volatile uint8_t*)(BASE + 0x1000 + 64) == pattern(0x1000 + 64));
            const MirrorAcc s = stats();
            CHILD_CHECK(s.wb_bytes == n * 64ull && s.wb_ranges == n);
        }
    });
    expect_clean(run);
    EXPECT_TRUE(has_line(run.err, "[host] mem: small write-back ranges are copied by one compute dispatch a pool "
                                  "(KEZ_SPARSE_MIRROR_COPY=1)"))
        << run.err;
}

// A second thread recording a slice (quiet counting on) announces into its own list; its ranges
// are written back with the submission's.
TEST(VkPoolWriteBack, SliceThreadRangesJoinTheSubmission) {
    expect_clean(in_mode("mirror", {}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(BASE, 1 * MiB);
        PoolRec* r = a.rec();
        submit({{BASE, 16}});
        stats();
        vk_mem_threads();
        submit({{BASE, 16}}, [](VkExec* ex) {
            fill(ex, BASE + 0x4000, 256, 0x55555555);  // recorded here, announced by the slice
            const VkMemSpan sp = span_of(BASE + 0x8000, 128);
            rec_drain();
            vkCmdFillBuffer(ex->cb, sp.buffer, sp.offset, 128, 0x66666666);
            std::thread slice([sp] {
                vk_mem_count_quiet(1);
                CHILD_CHECK(vk_mem_counting_quiet() == 1);
                vk_mem_gpu_wrote_shader(&sp, 128);
                vk_mem_count_quiet(0);
            });
            slice.join();
            CHILD_CHECK(vk_mem_counting_quiet() == 0);
        });
        const std::vector<VkBufferCopy> back = written_back(r);
        CHILD_CHECK(has_region(back, 0x4000, 256) && has_region(back, 0x8000, 128));
        const MirrorAcc s = stats();
        CHILD_CHECK(s.merge_dispatches == 0 && s.wb_ranges == 2);
        CHILD_CHECK(word_at(BASE + 0x4000 + 252) == 0x55555555 && word_at(BASE + 0x8000 + 124) == 0x66666666);
        // Joined and emptied: the next submission writes nothing back.
        submit({{BASE, 16}});
        CHILD_CHECK(written_back(r).empty());
    }));
}

// Verify mode: mirrors sampled at each submission's end are compared with guest memory at its
// completion. A page the CPU wrote after its pool's sync is skipped; planted differences are
// mismatches, of which only the first 16 of the process are logged.
TEST(VkPoolWriteBack, VerifySkipsCpuWritesAndCountsMismatches) {
    const ChildRun run = in_mode("verify", {}, [] {
        draw_reads::on = true;  // its binds are read as a draw reads them
        Pool a(BASE, 64 * KiB), b(BASE + 4 * MiB, 64 * KiB);
        submit({{BASE, 16}, {BASE + 4 * MiB, 16}});
        submit({{BASE, 16}}, [](VkExec* ex) { fill(ex, BASE + 0x100, 64, 0x77777777); });
        VkVerifyCounts v;
        vk_mem_verify_counts(&v, 1);
        // Each submission samples both pools and the first once more (the list's pools plus one).
        CHILD_CHECK(v.pages == 2 * 3 * 16 && v.skipped == 0 && v.mismatch == 0);
        CHILD_CHECK(word_at(BASE + 0x100) == 0x77777777);

        // Pool a is not used next: its mirror stays behind the CPU's write, which is skipped.
        scripted_watch::written.insert(BASE + 3 * PAGE);
        flip(BASE + 3 * PAGE + 5, 0xFF);
        submit({{BASE + 4 * MiB, 16}});
        vk_mem_verify_counts(&v, 1);
        CHILD_CHECK(v.pages == 48 && v.skipped == 2 && v.mismatch == 0);
        scripted_watch::written.clear();
        submit({{BASE, 16}});  // synced again
        vk_mem_verify_counts(&v, 1);
        CHILD_CHECK(v.mismatch == 0);

        // Differences nobody announced: 10 pages of each pool, sampled 3 times a submission; 16 lines.
        for (uint64_t p = 0; p < 10; p++) {
            flip(BASE + p * PAGE + 7, 0x5A);
            flip(BASE + 4 * MiB + p * PAGE + 9, 0x5A);
        }
        submit({{BASE, 16}});
        vk_mem_verify_counts(&v, 1);
        CHILD_CHECK(v.pages == 48 && v.mismatch == 30 && v.skipped == 0);
        submit({{BASE, 16}});
        vk_mem_verify_counts(&v, 1);
        CHILD_CHECK(v.mismatch == 30);
    });
    expect_clean(run);
    EXPECT_EQ(count_of(run.err, "mem: verify mismatch: "), 16) << run.err;
    char first[300];
    snprintf(first, sizeof first,
             "[host] mem: verify mismatch: pool %#llx+0x10000 (CPU_UNCACHED|GPU_CACHED) offset 0: bytes 0x7..0x7 of the "
             "page differ, mirror %02x guest %02x at the first (submission 5)",
             (ull)BASE, pattern(7), (uint8_t)(pattern(7) ^ 0x5A));
    EXPECT_TRUE(has_line(run.err, first)) << run.err;
}

}  // namespace
