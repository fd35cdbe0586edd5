// The stand-in replay walk of a submission, on records laid out by hand (recordings of the front
// end hold neither JUMP nor CALL): JUMP is followed and CALL nests up to 8 deep, buffer copies run
// on lavapipe and are stamped as guest writes once their submission completes, events and fills
// run on the CPU; broken headers, deeper calls and null handles stop the process with their
// messages. Each case runs in a child of its own (vkdev_util.h).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/device/vk_sync.h"
#include "vkdev_util.h"
#include "vkwatch_util.h"

namespace {

typedef unsigned long long ull;

constexpr uint64_t PAGE = 4096, POOL = 64 * 1024;
constexpr uint64_t TRACKED = 64ull << 30;  // the scripted watch covers [TRACKED, +1 GiB)

// ---- the scripted write watch: only the CPU's own writes mark pages ----

std::set<uint64_t>& g_written = scripted_watch::written;  // pages
const VkMemWatchCalls& WATCH = scripted_watch::CALLS;
static_assert(TRACKED == scripted_watch::BASE);

// ---- records laid out by hand ----

struct Recs {
    std::vector<uint64_t> words = std::vector<uint64_t>(512);
    size_t at = 0;  // bytes used
    const op_hdr* first() const { return (const op_hdr*)words.data(); }
    const op_hdr* here() const { return (const op_hdr*)((const uint8_t*)words.data() + at); }
    // A record of op with the payload, its size given or made from the payload's.
    const op_hdr* put(uint32_t op, const void* payload = nullptr, size_t n = 0, uint32_t size = 0) {
        uint8_t* p = (uint8_t*)words.data() + at;
        const op_hdr h{op, size ? size : nvn_op_size(n)};
        memcpy(p, &h, sizeof h);
        if (n) memcpy(p + 8, payload, n);
        at += h.size < 8 ? 8 : (h.size + 7) / 8 * 8;
        return (const op_hdr*)p;
    }
    const op_hdr* to(uint32_t op, const void* target) {
        const p_jump j{(uint64_t)(uintptr_t)target};
        return put(op, &j, sizeof j);
    }
    uint64_t handle() const { return (uint64_t)(uintptr_t)words.data(); }
};

uint8_t* host_at(uint64_t addr, uint64_t n) {
    void* p = mmap((void*)addr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    CHILD_CHECK(p == (void*)addr);
    return (uint8_t*)p;
}

std::string hex(const void* p) {
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

// A submission of handles walked with no device: the records that stop the walk record nothing.
void walk_only(const std::vector<uint64_t>& handles) { vk_exec_record(VK_NULL_HANDLE, handles.data(), (int)handles.size(), 1); }

}  // namespace

// JUMP continues in another run of records, CALLs nest 8 deep and return; the event add, the fill
// and the copy land when their submission has completed, and only then is the copy's destination
// stamped as written (the scripted watch never sees the GPU's store).
TEST(VkgameWalk, JumpCallsAndACopyOnTheGpu) {
    expect_clean(in_child({{"KEZ_FREEZE_IDLE", "0"}}, [] {
        vk_sync_start();
        vk_mem_track_settings();
        vk_mem_watch_calls_set(&WATCH);
        uint8_t* mem = host_at(TRACKED, POOL);
        if (!mem) return;
        // The pool as the front end makes it (its own index, which the CPU's writes check, too).
        gfx_backend_use(&gfx_vulkan_backend);
        pool_t pool{};
        const pool_builder_t pb{nullptr, mem, POOL,
                                NVN_MEMORY_POOL_FLAGS_CPU_CACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED};
        CHILD_CHECK(nvn_pool_initialize(&pool, &pb));
        for (int i = 0; i < 256; i++) mem[0x1000 + i] = (uint8_t)(i * 3 + 1);

        // handle: BEGIN, event add 3, JUMP -> b; b: CALL -> n[0], copy, END; n[i]: CALL -> n[i+1]
        // for i < 7; n[7]: fill, END.
        Recs a, b, n[8];
        const p_clear_buf fill{TRACKED + 0x3000, 16, 0x5A5A5A5A, 0};
        n[7].put(OP_CLEAR_BUF, &fill, sizeof fill);
        n[7].put(OP_END);
        for (int i = 6; i >= 0; i--) {
            n[i].to(OP_CALL, n[i + 1].first());
            n[i].put(OP_END);
        }
        b.to(OP_CALL, n[0].first());
        const p_copy_b2b copy{TRACKED + 0x1000, TRACKED + 0x2000, 256};
        b.put(OP_COPY_B2B, &copy, sizeof copy);
        b.put(OP_END);
        a.put(OP_BEGIN);
        const p_signal_event ev{(volatile uint32_t*)(mem + 0x100), 1, 3};
        a.put(OP_SIGNAL_EVENT, &ev, sizeof ev);
        a.to(OP_JUMP, b.first());
        a.put(OP_END);  // never reached

        uint64_t since = 0, now = 0;
        vk_mem_changed(TRACKED + 0x2000, 256, 0, &since);
        const uint64_t h = a.handle();
        const uint64_t v = vk_sync_submit(&h, 1);
        CHILD_CHECK(vk_sync_fence_wait(v, ~0ull) == 1);
        CHILD_CHECK(*(volatile uint32_t*)(mem + 0x100) == 3);
        uint32_t filled[4];
        memcpy(filled, mem + 0x3000, sizeof filled);
        CHILD_CHECK(filled[0] == 0x5A5A5A5A && filled[3] == 0x5A5A5A5A);
        CHILD_CHECK(memcmp(mem + 0x2000, mem + 0x1000, 256) == 0);
        CHILD_CHECK(vk_mem_changed(TRACKED + 0x2000, 256, since, &now) == 1);
        CHILD_CHECK(vk_mem_changed(TRACKED + 0x4000, 256, since, &now) == 0);
    }));
}

// The Vulkan table: its first operation brings the device up; a submission of an empty recording
// signals the next timeline value, which the fence operations see; a present counts the frame and
// the validation-error total; texel reads and writes of a texture without storage or format are
// refused as invalid regions.
TEST(VkgameWalk, TheVulkanTableServesSubmissionsFencesAndPresents) {
    expect_clean(in_child({}, [] {
        const GfxBackend& b = gfx_vulkan_backend;
        const uint64_t done = b.fence_done();
        CHILD_CHECK(vk_ctx() != nullptr);
        Recs r;
        r.put(OP_BEGIN);
        r.put(OP_END);
        const uint64_t h = r.handle();
        const uint64_t v = b.submit(&h, 1);
        CHILD_CHECK(v == done + 1);
        CHILD_CHECK(b.fence_wait(v, ~0ull) == 1 && b.fence_done() >= v);
        CHILD_CHECK(b.fence_wait(v + 1, 0) == 0);
        const uint64_t frames = gfx_counters.frames;
        tex_t t{};
        b.present(&t, nullptr, 0);
        // Replayed by the time finish returns, in either replay mode.
        b.finish();
        CHILD_CHECK(gfx_counters.frames == frames + 1);
        CHILD_CHECK(gfx_counters.validation_errors == (uint64_t)vk_validation_errors_total());
        CHILD_CHECK(vk_sync_fence_done() >= vk_sync_issued());
    }));
    for (int write = 0; write < 2; write++) {
        const ChildRun r = in_child({}, [write] {
            tex_t t{};
            uint8_t texel[4] = {};
            const NVNcopyRegion rg{0, 0, 0, 1, 1, 1};
            if (write)
                gfx_vulkan_backend.write_texels(&t, nullptr, &rg, texel, 4, 4);
            else
                gfx_vulkan_backend.read_texels(&t, nullptr, &rg, texel, 4, 4);
        });
        expect_clean(r);
        EXPECT_TRUE(has_line(r.err, write ? "[host] vk: WriteTexels: invalid region 0,0,0 1x1x1 or view format (format 0)"
                                          : "[host] vk: ReadTexels: invalid region 0,0,0 1x1x1 (format 0)"))
            << r.err;
    }
}

// Each broken submission stops the process with its message, the record's address and fields.
TEST(VkgameWalk, BrokenRecordsStopTheProcess) {
    struct Case {
        const char* name;
        std::function<std::string(std::vector<uint64_t>&, std::vector<Recs>&)> make;  // the expected line
    };
    const std::vector<Case> cases = {
        {"size below 8",
         [](std::vector<uint64_t>& h, std::vector<Recs>& r) {
             r[0].put(OP_BEGIN);
             const op_hdr* bad = r[0].put(OP_DRAW, nullptr, 0, 4);
             h = {r[0].handle()};
             return "FATAL: vk: corrupt command record at " + hex(bad) + ": op 25 size 4";
         }},
        {"size not a multiple of 8",
         [](std::vector<uint64_t>& h, std::vector<Recs>& r) {
             const op_hdr* bad = r[0].put(OP_BARRIER, nullptr, 0, 12);
             h = {r[0].handle()};
             return "FATAL: vk: corrupt command record at " + hex(bad) + ": op 28 size 12";
         }},
        {"op 50",
         [](std::vector<uint64_t>& h, std::vector<Recs>& r) {
             const op_hdr* bad = r[0].put(OP_COUNT_, nullptr, 0, 8);
             h = {r[0].handle()};
             return "FATAL: vk: corrupt command record at " + hex(bad) + ": op 50 size 8";
         }},
        {"a jump to a record of size 4",
         [](std::vector<uint64_t>& h, std::vector<Recs>& r) {
             const op_hdr* bad = r[1].put(OP_END, nullptr, 0, 4);
             r[0].to(OP_JUMP, bad);
             h = {r[0].handle()};
             return "FATAL: vk: corrupt command record at " + hex(bad) + ": op 0 size 4";
         }},
        {"calls nested 9 deep",
         [](std::vector<uint64_t>& h, std::vector<Recs>& r) {
             for (int i = 0; i < 9; i++) r[i].to(OP_CALL, r[i + 1].first());
             r[9].put(OP_END);
             h = {r[0].handle()};
             return std::string("FATAL: vk: command buffer calls nested deeper than 8");
         }},
        {"a null handle",
         [](std::vector<uint64_t>& h, std::vector<Recs>& r) {
             r[0].put(OP_END);
             h = {r[0].handle(), 0};
             return std::string("FATAL: vk: command handle 1 of a submission is null");
         }},
    };
    for (const Case& c : cases) {
        std::string want;
        // Without uniform snapshots, whose collection would read the broken records first.
        const ChildRun r = in_child({{"KEZ_UBO_SNAPSHOT", "0"}}, [&] {
            std::vector<uint64_t> handles;
            std::vector<Recs> recs(10);
            want = c.make(handles, recs);
            fprintf(stderr, "expect: %s\n", want.c_str());
            walk_only(handles);
        });
        EXPECT_EQ(r.code, 70) << c.name << "\n" << r.err;
        const size_t at = r.err.find("expect: ");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << r.err;
        const std::string line = r.err.substr(at + 8, r.err.find('\n', at) - at - 8);
        EXPECT_TRUE(has_line(r.err, line) && r.err.find(line + "\n", at + 8 + line.size()) != std::string::npos)
            << c.name << ": " << line << "\n" << r.err;
    }
}
