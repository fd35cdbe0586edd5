// Uniform snapshots on lavapipe with the validation layer (vkdev_util.h), each case in a child of
// its own (the device, the pools and the snapshot module live for a whole process). Submissions
// go through the Vulkan back end's table; the draw handler is wrapped at link time so that a
// probe runs inside the walk right after each bind, where the draw path would look its range up.
// Guest memory is host memory mapped at a fixed address and imported as a CPU-cached pool.
// The motion-vector hooks are defined here, replacing the stand-ins, to reach the kept snapshots.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/replay/vk_usnap.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"
#include "vktex_util.h"

namespace {

constexpr uint64_t H = 0x4000000000ull;  // the imported pool
constexpr uint64_t POOL_SIZE = 16ull << 20;
constexpr uint64_t KIB = 1024, MIB = 1024 * 1024;

// Called after each record the walk hands to the draw code.
std::function<void(VkExec*, uint32_t, const void*)> g_probe;

int g_mv;              // object motion vectors on
uint64_t g_evals;      // DLSS evaluations so far

}  // namespace

extern "C" void __real__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* payload);
extern "C" void __wrap__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* payload) {
    __real__Z15vk_exec_op_drawP6VkExecjPKv(ex, op, payload);
    if (g_probe) g_probe(ex, op, payload);
}

int vk_mvprev_on() { return g_mv; }
uint64_t vk_dlaa_evals() { return g_evals; }

namespace {

// One command handle's records, with uniform binds and buffer copies.
struct SnapOps : OpsOf<SnapOps> {
    SnapOps& ubo(uint64_t addr, uint64_t size, int stage = 0, int index = 0) {
        return add(OP_BIND_UBO, p_bind_buf{stage, index, addr, size});
    }
    SnapOps& copy(uint64_t src, uint64_t dst, uint64_t size) { return add(OP_COPY_B2B, p_copy_b2b{src, dst, size}); }
};

// The device, and guest memory at H imported as a CPU-cached pool, filled with a byte pattern.
uint8_t* guest() {
    vk_sync_start();
    void* p = mmap((void*)H, POOL_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1,
                   0);
    CHILD_CHECK(p == (void*)H);
    uint8_t* g = (uint8_t*)H;
    for (uint64_t i = 0; i < POOL_SIZE; i++) g[i] = (uint8_t)(i * 7 + (i >> 8));
    static pool_t pool{};
    pool.magic = NVN_MAGIC_POOL;
    pool.flags = NVN_MEMORY_POOL_FLAGS_CPU_CACHED;
    pool.mem = pool.game_mem = g;
    pool.size = POOL_SIZE;
    CHILD_CHECK(vk_pool_init(&pool) == 1);
    return g;
}

// Holds the completion thread inside a callback queued for a value until released: the values
// from there on stay unfinished.
struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    static void cb(void* arg) {
        Hold* h = (Hold*)arg;
        std::unique_lock<std::mutex> l(h->m);
        h->cv.wait(l, [h] { return h->go; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        go = true;
        cv.notify_all();
    }
};

// Waits until every callback queued so far has run (arenas are back on the free stack).
void settle() {
    const uint64_t v = vk_sync_submit(nullptr, 0);
    CHILD_CHECK(vk_sync_fence_wait(v, ~0ull) == 1);
}

int lines(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

std::vector<VkUsnapReg> regions() {
    int n = 0;
    const VkUsnapReg* r = vk_usnap_regions(&n);
    return std::vector<VkUsnapReg>(r, r + n);
}

bool same(const VkUsnapReg& r, uint64_t lo, uint64_t hi, uint64_t off) {
    return r.lo == lo && r.hi == hi && r.off == off && !r.dropped;
}

// Lookups as a slice worker started with `upto` as its view makes them, on a thread of its own.
int slice_find(uint64_t upto, uint64_t addr, uint64_t n) {
    int found = 0;
    std::thread t([&] {
        vk_usnap_view(upto);
        vk_usnap_quiet(1);
        VkDescriptorBufferInfo bi{};
        found = vk_usnap_find(addr, n, 1, &bi) && vk_usnap_bytes(addr, n) != nullptr;
        vk_usnap_quiet(0);
        vk_usnap_view(0);
    });
    t.join();
    return found;
}

// Binds at 0x1010 (256 bytes) and 0x1100 (512) merge into [0x1000, 0x1300); a 200 KiB bind is
// snapshotted for its first 64 KiB only; empty binds add nothing; ranges sort and merge the same
// whatever their order (also across a spread that takes the comparison sort); lookups bind the
// copy only inside a region and at the asked alignment.
TEST(ReplayUsnap, RegionsAndLookups) {
    const ChildRun r = in_child({}, [] {
        uint8_t* g = guest();
        int probes = 0;
        g_probe = [&](VkExec*, uint32_t op, const void*) {
            if (op != OP_BIND_UBO || probes++) return;
            const std::vector<VkUsnapReg> rs = regions();
            CHILD_CHECK(rs.size() == 3);
            if (rs.size() != 3) return;
            CHILD_CHECK(same(rs[0], H + 0x1000, H + 0x1300, 0));
            CHILD_CHECK(same(rs[1], H + 0x100000, H + 0x110000, 0x300));
            CHILD_CHECK(same(rs[2], H + 0x200000, H + 0x200100, 0x10300));
            CHILD_CHECK(vk_usnap_arena_size() == 4 * MIB);
            VkDescriptorBufferInfo bi{};
            CHILD_CHECK(vk_usnap_find(H + 0x1010, 256, 16, &bi) == 1 && bi.offset == 0x10 && bi.range == 256);
            CHILD_CHECK(vk_usnap_find(H + 0x1010, 256, 256, &bi) == 0);
            CHILD_CHECK(vk_usnap_find(H + 0x1200, 0x100, 256, &bi) == 1 && bi.offset == 0x200);
            CHILD_CHECK(vk_usnap_find(H + 0x1200, 0x101, 1, &bi) == 0);
            CHILD_CHECK(vk_usnap_find(H + 0x1200, 0, 1, &bi) == 0);
            CHILD_CHECK(vk_usnap_find(H + 0x100000, 0x10000, 256, &bi) == 1 && bi.offset == 0x300);
            CHILD_CHECK(vk_usnap_find(H + 0x10ff00, 0x200, 1, &bi) == 0);  // beyond the first 64 KiB
            CHILD_CHECK(vk_usnap_find(H + 0x110000, 16, 1, &bi) == 0);
            CHILD_CHECK(vk_usnap_find(H + 0xff0, 16, 1, &bi) == 0);
            const uint8_t* b = vk_usnap_bytes(H + 0x1010, 0x2f0);
            CHILD_CHECK(b && !memcmp(b, g + 0x1010, 0x2f0));
            b = vk_usnap_bytes(H + 0x100000, 0x10000);
            CHILD_CHECK(b && !memcmp(b, g + 0x100000, 0x10000));
            CHILD_CHECK(vk_usnap_map() == b - 0x300);
        };
        SnapOps o;
        o.ubo(H + 0x200000, 0x100).ubo(H + 0x1100, 512).ubo(0, 256).ubo(H + 0x1010, 256).ubo(H + 0x5000, 0);
        o.ubo(H + 0x100000, 200 * KIB).ubo(H + 0x104000, 256);
        o.submit();
        CHILD_CHECK(probes == 7);
        VkDescriptorBufferInfo bi{};
        CHILD_CHECK(vk_usnap_find(H + 0x1010, 16, 1, &bi) == 0);  // no snapshot outside a replay

        // 3000 binds in scrambled order (two starts 256 apart overlap), plus a far range no pool
        // holds: the first submission sorts by radix, the second by comparison; both give the same
        // regions.
        std::vector<uint64_t> starts;
        for (uint64_t i = 0; i < 3000; i++) starts.push_back(H + 0x300000 + (i * 1237 % 3000) * (i % 5 ? 256 : 1024));
        std::vector<VkUsnapReg> want, got[2];
        for (int pass = 0; pass < 2; pass++) {
            probes = 0;
            g_probe = [&](VkExec*, uint32_t op, const void*) {
                if (op == OP_BIND_UBO && !probes++) got[pass] = regions();
            };
            SnapOps m;
            if (pass) m.ubo(H + (1ull << 42), 256);
            for (uint64_t s : starts) m.ubo(s, 300);
            m.submit();
        }
        CHILD_CHECK(!got[0].empty() && got[0].size() == got[1].size());
        for (size_t i = 1; i < got[0].size(); i++) CHILD_CHECK(got[0][i - 1].hi < got[0][i].lo);
        for (size_t i = 0; i < got[0].size() && i < got[1].size(); i++)
            CHILD_CHECK(got[0][i].lo == got[1][i].lo && got[0][i].hi == got[1][i].hi && got[0][i].off == got[1][i].off);
        g_probe = nullptr;
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk_usnap: new arena of 4.0 MiB\n"), 1) << r.err;
}

// A buffer copy into a snapshotted range drops its region: later lookups on the replay thread
// fail, a slice that started before the drop still finds it, one started after does not. The
// next submission, while the copy's submission is unfinished, leaves the range out; once it is
// finished, the range is snapshotted again.
TEST(ReplayUsnap, GpuWritesDropAndLeaveOut) {
    const ChildRun r = in_child({}, [] {
        guest();
        const uint64_t A = H + 0x2000, B = H + 0x9000;
        Hold hold;
        int step = 0;
        uint64_t before = 0, gen = 0;
        g_probe = [&](VkExec* ex, uint32_t op, const void* p) {
            if (op != OP_BIND_UBO || ((const p_bind_buf*)p)->addr != A) return;
            VkDescriptorBufferInfo bi{};
            if (step == 0) {
                CHILD_CHECK(vk_usnap_find(A, 256, 1, &bi) == 1);
                before = vk_usnap_drops();
                gen = vk_usnap_gen();
                // The GPU stays short of this submission until released.
                vk_completion_add(ex->fence, Hold::cb, &hold);
            } else if (step == 1) {
                CHILD_CHECK(vk_usnap_drops() == before + 1);
                CHILD_CHECK(vk_usnap_gen() != gen);
                CHILD_CHECK(vk_usnap_find(A + 0x180, 16, 1, &bi) == 0);
                CHILD_CHECK(vk_usnap_bytes(A, 16) == nullptr);
                CHILD_CHECK(vk_usnap_find(B, 256, 1, &bi) == 1);  // another region stays
                CHILD_CHECK(slice_find(before + 1, A, 256) == 1);  // a slice begun before the copy
                CHILD_CHECK(slice_find(vk_usnap_drops() + 1, A, 256) == 0);  // one begun after it
                CHILD_CHECK(slice_find(0, A, 256) == 0);
            } else if (step == 2) {
                // The copy's submission is not finished: A (overlapping it) is left out, B is not.
                CHILD_CHECK(vk_sync_fence_done() + 1 < ex->fence);
                CHILD_CHECK(vk_usnap_find(A + 0x100, 16, 1, &bi) == 0);
                CHILD_CHECK(vk_usnap_find(B, 256, 1, &bi) == 1);
                const std::vector<VkUsnapReg> rs = regions();
                CHILD_CHECK(rs.size() == 1 && rs[0].lo == B);
            } else if (step == 3) {
                CHILD_CHECK(vk_usnap_find(A + 0x100, 16, 1, &bi) == 1);
            }
            step++;
        };
        SnapOps a;
        a.ubo(B, 256).ubo(A, 512).copy(H + 0x8000, A + 0x40, 64).ubo(A, 512);
        const uint64_t f1 = a.submit(false);
        CHILD_CHECK(step == 2);
        SnapOps b;
        b.ubo(A, 512).ubo(B, 256);
        const uint64_t f2 = b.submit(false);
        CHILD_CHECK(step == 3);
        hold.release();
        CHILD_CHECK(gfx_vulkan_backend.fence_wait(f1, ~0ull) && gfx_vulkan_backend.fence_wait(f2, ~0ull));
        SnapOps c;
        c.ubo(A, 512);
        c.submit();
        CHILD_CHECK(step == 4);
        g_probe = nullptr;
    });
    expect_clean(r);
}

// The copy holds the bytes of submission time: the game overwrites them while the submission is
// recorded, and what the GPU reads from the range the draw path binds is still the old bytes.
TEST(ReplayUsnap, BindingReadsSubmissionTimeBytes) {
    const ChildRun r = in_child({}, [] {
        uint8_t* g = guest();
        const uint64_t A = H + 0x4000;
        std::vector<uint8_t> then(g + 0x4000, g + 0x4000 + 512);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 512;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VkBuffer out = VK_NULL_HANDLE;
        VmaAllocation oa = nullptr;
        VmaAllocationInfo oi{};
        CHILD_CHECK(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &out, &oa, &oi) == VK_SUCCESS);
        VkMemSpan live{};
        CHILD_CHECK(vk_mem_resolve(A, 512, &live) == 1);
        g_probe = [&](VkExec* ex, uint32_t op, const void*) {
            if (op != OP_BIND_UBO) return;
            VkDescriptorBufferInfo d{};
            CHILD_CHECK(vk_usnap_find(A, 512, 256, &d) == 1);
            CHILD_CHECK(d.buffer != live.buffer);
            // The draw path's uniform binding of the range is that copy.
            VkExec e = *ex;
            e.ubo[0][0] = {0, 0, A, 512};
            const VkDescriptorBufferInfo u = ubo_info(&e, 0, 3);
            CHILD_CHECK(u.buffer == d.buffer && u.offset == d.offset && u.range == 512);
            memset(g + 0x4000, 0xee, 512);  // the game writes its next frame's constants
            const VkBufferCopy c{d.offset, 0, 512};
            rc_vkCmdCopyBuffer(ex->cb, d.buffer, out, 1, &c);
            ex->recorded++;
        };
        SnapOps o;
        o.ubo(A, 512);
        o.submit();
        g_probe = nullptr;
        vmaInvalidateAllocation(vk_ctx()->vma, oa, 0, VK_WHOLE_SIZE);
        CHILD_CHECK(!memcmp(oi.pMappedData, then.data(), 512));
        vmaDestroyBuffer(vk_ctx()->vma, out, oa);
    });
    expect_clean(r);
}

// KEZ_UBO_SNAPSHOT=0: no arena, no lookup succeeds, and after 3600 submissions the summary counts
// them all without a snapshot.
TEST(ReplayUsnap, SwitchedOff) {
    const ChildRun r = in_child({{"KEZ_UBO_SNAPSHOT", "0"}}, [] {
        guest();
        int probes = 0;
        g_probe = [&](VkExec*, uint32_t op, const void*) {
            if (op != OP_BIND_UBO) return;
            probes++;
            VkDescriptorBufferInfo bi{};
            CHILD_CHECK(vk_usnap_find(H + 0x1000, 256, 1, &bi) == 0);
            CHILD_CHECK(vk_usnap_bytes(H + 0x1000, 256) == nullptr);
            CHILD_CHECK(vk_usnap_map() == nullptr);
        };
        for (int i = 0; i < 3600; i++) {
            SnapOps o;
            o.ubo(H + 0x1000, 256);
            o.submit(i == 3599);
        }
        g_probe = nullptr;
        CHILD_CHECK(probes == 3600);
        SnapOps o;
        o.submit();
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk_usnap: new arena"), 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "vk_usnap: 0 submissions with a snapshot, 3600 without; per submission 0 ranges, "
                                "0.0 KiB copied in 0.000 ms, 0 uniform bindings from the copy, 0.0 dropped by GPU "
                                "writes, 0.0 left out (GPU writes in flight), 0.0 refused (not an imported pool)"))
        << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
}

// Binds of total bytes in 64 KiB pieces from addr: one region of that size.
SnapOps& span(SnapOps& o, uint64_t addr, uint64_t total) {
    for (uint64_t at = 0; at < total; at += 64 * KIB) o.ubo(addr + at, std::min<uint64_t>(64 * KIB, total - at));
    return o;
}

// Arenas: 5 MiB for a 5 MiB snapshot, 4 MiB for 100 KiB while the first is in use, and a later
// 4.5 MiB snapshot takes the 5 MiB arena back from the free stack instead of making one.
TEST(ReplayUsnap, ArenasSizedAndReused) {
    const ChildRun r = in_child({}, [] {
        guest();
        Hold hold;
        std::vector<uint64_t> sizes;
        std::vector<VkBuffer> bufs;
        bool first = false;
        g_probe = [&](VkExec* ex, uint32_t op, const void*) {
            if (op != OP_BIND_UBO || !first) return;
            first = false;
            sizes.push_back(vk_usnap_arena_size());
            VkDescriptorBufferInfo bi{};
            CHILD_CHECK(vk_usnap_find(H, 256, 1, &bi) == 1);
            bufs.push_back(bi.buffer);
            if (sizes.size() == 1) vk_completion_add(ex->fence, Hold::cb, &hold);
        };
        auto run = [&](uint64_t total, bool wait) {
            SnapOps o;
            span(o, H, total);
            first = true;
            return o.submit(wait);
        };
        const uint64_t f1 = run(5 * MIB, false);
        const uint64_t f2 = run(100 * KIB, false);
        hold.release();
        CHILD_CHECK(gfx_vulkan_backend.fence_wait(f1, ~0ull) && gfx_vulkan_backend.fence_wait(f2, ~0ull));
        settle();
        run(4 * MIB + 512 * KIB, true);
        g_probe = nullptr;
        CHILD_CHECK(sizes.size() == 3);
        if (sizes.size() == 3) {
            CHILD_CHECK(sizes[0] == 5 * MIB && sizes[1] == 4 * MIB && sizes[2] == 5 * MIB);
            CHILD_CHECK(bufs[2] == bufs[0] && bufs[1] != bufs[0]);
        }
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk_usnap: new arena of 5.0 MiB\n"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "vk_usnap: new arena of 4.0 MiB\n"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "vk_usnap: new arena"), 2) << r.err;
}

// With object motion vectors on, snapshots are kept: the previous frame's lookup finds a range
// only in snapshots of the previous evaluation (newest first, going on to older ones of it),
// never in older evaluations nor in the current one. Turned off, the kept arenas come back.
TEST(ReplayUsnap, PreviousFrameLookups) {
    const ChildRun r = in_child({}, [] {
        uint8_t* g = guest();
        const uint64_t R1 = H + 0x10000, R2 = H + 0x20000, R3 = H + 0x30000;
        g_mv = 1;
        auto sub = [&](uint64_t evals, uint64_t addr, uint8_t fill) {
            g_evals = evals;
            memset(g + (addr - H), fill, 256);
            SnapOps o;
            o.ubo(addr, 256);
            o.submit();
        };
        auto prev = [&](uint64_t addr, uint8_t* byte) {
            VkDescriptorBufferInfo bi{};
            const uint8_t* b = nullptr;
            const int ok = vk_usnap_prev_find(addr, 256, 256, &bi, &b);
            if (ok) *byte = b[0];
            return ok;
        };
        sub(5, R1, 0x51);
        sub(6, R2, 0x62);
        sub(6, R3, 0x63);
        sub(7, R2, 0x72);  // the current evaluation's
        uint8_t v = 0;
        g_evals = 7;
        CHILD_CHECK(prev(R1, &v) == 0);
        CHILD_CHECK(prev(R2, &v) == 1 && v == 0x62);
        CHILD_CHECK(prev(R3, &v) == 1 && v == 0x63);
        VkDescriptorBufferInfo bi{};
        CHILD_CHECK(vk_usnap_prev_find(R2 + 16, 16, 256, &bi, nullptr) == 0);  // misaligned
        g_evals = 6;
        CHILD_CHECK(prev(R1, &v) == 1 && v == 0x51);
        CHILD_CHECK(prev(R2, &v) == 0);
        g_evals = 9;
        CHILD_CHECK(prev(R2, &v) == 0);  // the newest kept is older than the previous evaluation
        // Off: the kept snapshots go; their arenas come back and serve again.
        g_mv = 0;
        sub(9, R1, 0x91);
        settle();
        for (int i = 0; i < 5; i++) sub(10, R2, 0xa0);
        g_evals = 10;
        CHILD_CHECK(prev(R1, &v) == 0);
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk_usnap: new arena"), 5) << r.err;
}

// A broken record in a submission stops the process before anything is replayed.
TEST(ReplayUsnap, CorruptRecordIsFatal) {
    struct Case {
        uint32_t op, size;
    };
    const Case cases[] = {{OP_BIND_UBO, 16}, {OP_BIND_UBO, 36}, {50, 8}, {OP_DRAW, 4}, {OP_JUMP, 8}};
    for (const Case& c : cases) {
        const ChildRun r = in_child({}, [&] {
            guest();
            std::vector<uint64_t> w(16, 0);
            op_hdr h{c.op, c.size};
            memcpy(w.data(), &h, sizeof h);
            const uint64_t handle = (uint64_t)(uintptr_t)w.data();
            gfx_vulkan_backend.submit(&handle, 1);
        });
        EXPECT_EQ(r.code, 70) << r.err;
        char tail[64];
        snprintf(tail, sizeof tail, ": op %u size %u", c.op, c.size);
        EXPECT_NE(r.err.find("vk_usnap: corrupt command record at 0x"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(tail), std::string::npos) << r.err;
    }
}

}  // namespace
