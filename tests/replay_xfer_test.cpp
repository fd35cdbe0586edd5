// Transfers, events, counters and conditional rendering of the replay on lavapipe with the
// validation layer, each case in a child of its own (vkdev_util.h). Buffers are an imported pool
// in host memory mapped below 512 GiB, where guest memory would be; textures live in a pool of the
// GPU-only window. Submissions go through the Vulkan back end's table and their fences are waited
// for, which also waits for their completion callbacks. GPU writes handed to the write tracker are
// seen through vk_gpu_written, wrapped at link time.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nvn/gfx.h"
#include "core/kernel.h"
#include "nvn/nvn_ops.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_xfer.h"
#include "vkdev_util.h"
#include "vktex_util.h"

// The GPU writes handed to the write tracker, in order.
std::mutex g_written_lock;
std::vector<std::pair<uint64_t, uint64_t>> g_written;

extern "C" void __real__Z14vk_gpu_writtenmm(uint64_t addr, uint64_t size);
extern "C" void __wrap__Z14vk_gpu_writtenmm(uint64_t addr, uint64_t size) {
    {
        std::lock_guard<std::mutex> l(g_written_lock);
        g_written.emplace_back(addr, size);
    }
    __real__Z14vk_gpu_writtenmm(addr, size);
}

namespace {

typedef unsigned long long ull;

constexpr uint64_t HOST = 0x4000000000ull;  // the pool's guest address
constexpr uint64_t POOL_SIZE = 0x10000;
constexpr int F_RGBA8UI = 39;

ChildRun run(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
    return in_child(env, [&] {
        vk_sync_start();
        body();
    });
}

// The imported pool at HOST, its memory zeroed; null when the pages are taken.
uint8_t* guest_pool() {
    uint8_t* h = host_at(HOST, POOL_SIZE);
    if (!h) return nullptr;
    static pool_t p = make_pool(POOL_CPU_CACHED, HOST, POOL_SIZE);
    CHILD_CHECK(vk_pool_init(&p) == 1);
    return h;
}

int lines(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

NVNcounterData counter_at(uint64_t addr) {
    NVNcounterData d;
    memcpy(&d, (const void*)(uintptr_t)addr, sizeof d);
    return d;
}

void set_counter(uint64_t addr, uint64_t value) {
    const NVNcounterData d{value, 0};
    memcpy((void*)(uintptr_t)addr, &d, sizeof d);
}

// ---- buffers, events and counters ----

// A copy whose destination crosses from the pool into unmapped memory copies the prefix, logs once
// and notes only the copied bytes; copies and fills of size 0 record nothing; a 6-byte fill is
// skipped (its warning shares the copy's key, logged once); a 16-byte fill lands.
TEST(ReplayXfer, BufferCopiesAndFills) {
    const ChildRun r = run({}, [] {
        uint8_t* h = guest_pool();
        if (!h) return;
        for (int i = 0; i < 0x1000; i++) h[0x1000 + i] = (uint8_t)(i * 7 + 1);
        const uint64_t dst = HOST + POOL_SIZE - 0x800;
        for (int pass = 0; pass < 2; pass++) {
            g_written.clear();
            Ops().add(OP_COPY_B2B, p_copy_b2b{HOST + 0x1000, dst, 0x1000}).submit();
            CHILD_CHECK(!memcmp(h + POOL_SIZE - 0x800, h + 0x1000, 0x800));
            std::lock_guard<std::mutex> l(g_written_lock);
            CHILD_CHECK(g_written.size() == 1);
            CHILD_CHECK(g_written.size() == 1 && g_written[0].first == dst && g_written[0].second == 0x800);
        }
        Ops().add(OP_COPY_B2B, p_copy_b2b{HOST + 0x1000, HOST + 0x3000, 0})
            .add(OP_CLEAR_BUF, p_clear_buf{HOST + 0x3000, 0, 1, 0})
            .add(OP_CLEAR_BUF, p_clear_buf{HOST + 0x3000, 6, 0xdeadbeef, 0})
            .submit();
        CHILD_CHECK(vk_exec_state()->recorded == 0);
        CHILD_CHECK(h[0x3000] == 0 && h[0x3005] == 0);
        Ops().add(OP_CLEAR_BUF, p_clear_buf{HOST + 0x3000, 16, 0xdeadbeef, 0}).submit();
        uint32_t words[5];
        memcpy(words, h + 0x3000, sizeof words);
        CHILD_CHECK(words[0] == 0xdeadbeef && words[3] == 0xdeadbeef && words[4] == 0);
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk: buffer copy 0x4000001000 -> 0x400000f800 (4096 bytes) leaves backed memory: rest "
                           "skipped (logged once)"),
              1)
        << r.err;
}

// Events are written once the GPU is done: an add-mode event signalled twice adds twice, a write
// stores. A report of a counter other than samples passed writes {0, timestamp} after its fence.
TEST(ReplayXfer, EventsAndCounterReports) {
    const ChildRun r = run({}, [] {
        uint8_t* h = guest_pool();
        if (!h) return;
        volatile uint32_t* add = (volatile uint32_t*)(h + 0x100);
        volatile uint32_t* put = (volatile uint32_t*)(h + 0x104);
        *add = 5;
        *put = 5;
        memset(h + 0x200, 0xff, 16);
        const uint64_t t0 = kern_now_ns() >> 5;
        Ops()
            .add(OP_SIGNAL_EVENT, p_signal_event{add, 1, 3})
            .add(OP_SIGNAL_EVENT, p_signal_event{add, 1, 3})
            .add(OP_SIGNAL_EVENT, p_signal_event{put, 0, 9})
            .add(OP_REPORT_COUNTER, p_report_counter{2, HOST + 0x200})
            .submit();
        const uint64_t t1 = kern_now_ns() >> 5;
        CHILD_CHECK(*add == 11 && *put == 9);
        const NVNcounterData d = counter_at(HOST + 0x200);
        CHILD_CHECK(d.counter == 0 && d.timestamp >= t0 && d.timestamp <= t1);
        // Reports into the GPU-only window write nothing anywhere.
        Ops().add(OP_REPORT_COUNTER, p_report_counter{3, GPU_WINDOW + 0x100}).submit();
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: counter type 2 reported 1 times")) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: counter type 3 reported 1 times")) << r.err;
}

TEST(ReplayXfer, CounterReportOutsideEveryPoolIsFatal) {
    const ChildRun r = run({}, [] {
        if (!guest_pool()) return;
        Ops().add(OP_REPORT_COUNTER, p_report_counter{2, HOST + POOL_SIZE + 0x1000}).submit();
    });
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_TRUE(has_line(r.err, "FATAL: vk: counter report at 0x4000011000 is in no memory pool")) << r.err;
}

// ---- conditional rendering ----

// Counters 5 and 5 render in mode 0 and 5 and 6 do not; mode 1 the opposite. Reports of other
// counter types not yet done compare 0 with 0; a samples count still in flight renders. The flag
// stays across submissions until the next switch.
TEST(ReplayXfer, ConditionalRendering) {
    for (const char* always : {(const char*)nullptr, "1"}) {
        SCOPED_TRACE(always ? "KEZ_RENDER_ALWAYS=1" : "default");
        const ChildRun r = run({{"KEZ_RENDER_ALWAYS", always}}, [always] {
            uint8_t* h = guest_pool();
            if (!h) return;
            const uint64_t c = HOST + 0x400;
            struct Case {
                uint64_t x, y;
                int mode;
                int renders;
            };
            const Case cases[] = {{5, 5, 0, 1}, {5, 6, 0, 0}, {5, 5, 1, 0}, {5, 6, 1, 1}};
            for (const Case& k : cases) {
                set_counter(c, k.x);
                set_counter(c + 16, k.y);
                Ops().add(OP_RENDER_COND, p_render_cond{k.mode, 0, c}).submit();
                CHILD_CHECK(vk_exec_state()->render_disabled == (always ? 0 : !k.renders));
                Ops().submit();
                CHILD_CHECK(vk_exec_state()->render_disabled == (always ? 0 : !k.renders));
                CHILD_CHECK(vk_exec_state()->has_render_cond && vk_exec_state()->render_cond.addr == c);
            }
            // Unknown at record time: renders even though the memory says 5 and 6.
            Ops()
                .add(OP_RESET_COUNTER, p_reset_counter{1})
                .add(OP_REPORT_COUNTER, p_report_counter{1, c})
                .add(OP_RENDER_COND, p_render_cond{0, 0, c})
                .submit();
            CHILD_CHECK(vk_exec_state()->render_disabled == 0);
            // Not done yet: both read as the 0 they will hold, so mode 1 does not render.
            set_counter(c, 5);
            set_counter(c + 16, 6);
            Ops()
                .add(OP_REPORT_COUNTER, p_report_counter{2, c})
                .add(OP_REPORT_COUNTER, p_report_counter{2, c + 16})
                .add(OP_RENDER_COND, p_render_cond{1, 0, c})
                .submit();
            CHILD_CHECK(vk_exec_state()->render_disabled == (always ? 0 : 1));
            Ops().add(OP_RENDER_ENABLE, p_flag{1}).submit();
            CHILD_CHECK(vk_exec_state()->render_disabled == 0);
            Ops().add(OP_RENDER_ENABLE, p_flag{0}).submit();
            Ops().submit();
            CHILD_CHECK(vk_exec_state()->render_disabled == (always ? 0 : 1));
            // Unreadable counters render.
            Ops().add(OP_RENDER_COND, p_render_cond{0, 0, HOST + POOL_SIZE}).submit();
            CHILD_CHECK(vk_exec_state()->render_disabled == 0);
            Ops().add(OP_RENDER_ENABLE, p_flag{1}).submit();
        });
        expect_clean(r);
        // The counts are logged either way.
        EXPECT_TRUE(has_text(r.err, "vk: SetRenderEnableConditional turned rendering off 1 times")) << r.err;
        EXPECT_TRUE(has_text(r.err, "vk: SetRenderEnableConditional turned rendering on 1 times")) << r.err;
        EXPECT_TRUE(has_text(r.err, "vk: SetRenderEnable turned rendering off 1 times")) << r.err;
        EXPECT_EQ(lines(r.err, "vk: conditional render counters at 0x4000010000 are not readable: rendering"), 1)
            << r.err;
    }
}

// ---- textures ----

tex_t gpu_texture(uint64_t off, int format, uint32_t w, uint32_t h, int samples = 0, uint32_t layers = 0) {
    static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
    TexDesc x;
    x.format = format;
    x.w = w, x.h = h;
    if (layers) {
        x.target = NVN_TEXTURE_TARGET_2D_ARRAY;
        x.depth = layers;
    }
    if (samples) {
        x.target = NVN_TEXTURE_TARGET_2D_MULTISAMPLE;
        x.samples = samples;
    }
    return make_tex(x, &pool, (int64_t)off);
}

p_copy_b2t buffer_copy(uint64_t src, const tex_t* t, NVNcopyRegion r) {
    p_copy_b2t c{};
    c.src = src;
    c.tex = t;
    c.r = r;
    return c;
}

p_copy_t2t tex_copy(const tex_t* s, const tex_t* d, NVNcopyRegion sr, NVNcopyRegion dr) {
    p_copy_t2t c{};
    c.src = s;
    c.dst = d;
    c.sr = sr;
    c.dr = dr;
    return c;
}

p_clear_tex tex_clear(const tex_t* t, NVNcopyRegion r, float v, int mask = 0xf) {
    p_clear_tex c{};
    c.tex = t;
    c.r = r;
    c.mask = mask;
    for (float& f : c.c.f) f = v;
    return c;
}

// A region of width 0 covers the level to its right edge; a buffer copy back reads it again.
TEST(ReplayXfer, BufferTextureCopies) {
    const ChildRun r = run({}, [] {
        uint8_t* h = guest_pool();
        if (!h) return;
        static tex_t t = gpu_texture(0x10000, F_RGBA8, 16, 16);
        for (int i = 0; i < 12 * 16 * 4; i++) h[0x1000 + i] = (uint8_t)(i + 1);
        Ops().add(OP_COPY_B2T, buffer_copy(HOST + 0x1000, &t, {4, 0, 0, 0, 16, 1})).submit();
        const VkTexImage* img = vk_texture_get(&t);
        CHILD_CHECK(img != nullptr);
        if (!img) return;
        const std::vector<uint8_t> px = read_back(img, 4);
        int wrong = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                for (int c = 0; c < 4; c++) {
                    const uint8_t want = x < 4 ? 0 : (uint8_t)(((y * 12 + x - 4) * 4 + c) + 1);
                    wrong += px[(size_t)(y * 16 + x) * 4 + (size_t)c] != want;
                }
        CHILD_CHECK(wrong == 0);
        // Back into the buffer with a row stride of 64 bytes: rows of 12 texels 64 bytes apart.
        memset(h + 0x4000, 0, 0x1000);
        g_written.clear();
        Ops().add(OP_COPY_STRIDE, p_copy_stride{64}).add(OP_COPY_T2B, buffer_copy(HOST + 0x4000, &t, {4, 0, 0, 0, 16, 1})).submit();
        CHILD_CHECK(!memcmp(h + 0x4000, h + 0x1000, 48) && !memcmp(h + 0x4000 + 64 * 15, h + 0x1000 + 48 * 15, 48));
        CHILD_CHECK(h[0x4000 + 48] == 0);
        std::lock_guard<std::mutex> l(g_written_lock);
        CHILD_CHECK(g_written.size() == 1 && g_written[0].first == HOST + 0x4000 && g_written[0].second == 15 * 64 + 48);
    });
    expect_clean(r);
}

// A 4-sample texture resolves into a 1-sample one of its size and format; into one of another
// size it is skipped. A clear of part of a level is skipped, logged once.
TEST(ReplayXfer, ResolvesAndClears) {
    const ChildRun r = run({}, [] {
        static tex_t ms = gpu_texture(0x10000, F_RGBA8, 16, 16, 4);
        static tex_t one = gpu_texture(0x20000, F_RGBA8, 16, 16);
        static tex_t small = gpu_texture(0x30000, F_RGBA8, 8, 8);
        const NVNcopyRegion whole{0, 0, 0, 16, 16, 1};
        Ops()
            .add(OP_CLEAR_TEX, tex_clear(&ms, whole, 1.0f))
            .add(OP_CLEAR_TEX, tex_clear(&one, whole, 0.0f))
            .add(OP_CLEAR_TEX, tex_clear(&small, {0, 0, 0, 8, 8, 1}, 0.0f))
            .submit();
        Ops().add(OP_COPY_T2T, tex_copy(&ms, &one, whole, whole)).submit();
        const VkTexImage* a = vk_texture_get(&one);
        CHILD_CHECK(a && a->samples == 1 && all_bytes(read_back(a, 4), 0xff));
        Ops().add(OP_COPY_T2T, tex_copy(&ms, &small, whole, {0, 0, 0, 8, 8, 1})).submit();
        CHILD_CHECK(vk_exec_state()->recorded == 0);
        const VkTexImage* b = vk_texture_get(&small);
        CHILD_CHECK(b && all_bytes(read_back(b, 4), 0));
        // Part of a level, twice; a channel mask.
        Ops()
            .add(OP_CLEAR_TEX, tex_clear(&one, {0, 0, 0, 8, 16, 1}, 0.0f))
            .add(OP_CLEAR_TEX, tex_clear(&one, {0, 8, 0, 16, 8, 1}, 0.0f))
            .add(OP_CLEAR_TEX, tex_clear(&one, whole, 0.0f, 0x7))
            .submit();
        CHILD_CHECK(vk_exec_state()->recorded == 0 && all_bytes(read_back(a, 4), 0xff));
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk: texture copy between 4 and 1 samples: skipped (logged once)"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "vk: texture clear of region 0,0 8x16 mask 0xf (level 16x16, view format change 0): "
                           "skipped (logged once)"),
              1)
        << r.err;
    EXPECT_EQ(lines(r.err, "vk: texture clear of region"), 1) << r.err;
}

// What Vulkan does not allow is skipped, not recorded: a buffer offset off the texel block (4
// bytes for depth), a multisampled depth resolve, a blit of a multisampled image and a blit
// between integer and other formats.
TEST(ReplayXfer, InvalidCopiesSkipped) {
    const ChildRun r = run({}, [] {
        uint8_t* h = guest_pool();
        if (!h) return;
        static tex_t c = gpu_texture(0x10000, F_RGBA8, 16, 16);
        static tex_t d = gpu_texture(0x20000, F_DEPTH16, 16, 16);
        static tex_t dms = gpu_texture(0x30000, F_DEPTH16, 16, 16, 4);
        static tex_t cms = gpu_texture(0x40000, F_RGBA8, 16, 16, 4);
        static tex_t cms8 = gpu_texture(0x50000, F_RGBA8, 8, 8, 4);
        static tex_t ui = gpu_texture(0x60000, F_RGBA8UI, 8, 8);
        const NVNcopyRegion whole{0, 0, 0, 16, 16, 1}, small{0, 0, 0, 8, 8, 1}, row{0, 0, 0, 4, 1, 1};
        const struct {
            uint32_t op;
            p_copy_b2t b;
            p_copy_t2t t;
        } cases[] = {
            {OP_COPY_B2T, buffer_copy(HOST + 0x1002, &c, row), {}},
            {OP_COPY_T2B, buffer_copy(HOST + 0x1006, &d, row), {}},
            {OP_COPY_T2T, {}, tex_copy(&dms, &d, whole, whole)},
            {OP_COPY_T2T, {}, tex_copy(&cms, &cms8, whole, small)},
            {OP_COPY_T2T, {}, tex_copy(&c, &ui, whole, small)},
        };
        for (const auto& k : cases) {
            Ops o;
            if (k.op == OP_COPY_T2T)
                o.add(k.op, k.t);
            else
                o.add(k.op, k.b);
            o.submit();
            CHILD_CHECK(vk_exec_state()->recorded == 0);
        }
        // On the block: recorded.
        Ops().add(OP_COPY_T2B, buffer_copy(HOST + 0x1004, &d, row)).submit();
        CHILD_CHECK(vk_exec_state()->recorded > 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: texture copy buffer 0x4000001002 lies at offset ")) << r.err;
    EXPECT_TRUE(has_text(r.err, "resolve of multisampled depth format 0x32: skipped (logged once)")) << r.err;
}

// What the game sets is checked before it reaches the region: row strides whose products wrap 64
// bits or pass Vulkan's 32-bit row bounds (17 rows of 1 << 60 bytes wrap to the 64 bytes left at
// the pool's end), a copy into a target lacking the source's layers, and an event signal with no
// event word. Each is skipped with its line; nothing is recorded, nothing lands past the pool.
TEST(ReplayXfer, GameValuesCheckedBeforeRecording) {
    const ChildRun r = run({}, [] {
        uint8_t* h = guest_pool();
        if (!h) return;
        static tex_t t = gpu_texture(0x10000, F_RGBA8, 16, 32);
        const NVNcopyRegion rows17{0, 0, 0, 16, 17, 1};
        for (const int64_t stride : {int64_t(1) << 60, int64_t(1) << 32, int64_t(0x80000000)}) {
            Ops().add(OP_COPY_STRIDE, p_copy_stride{stride}).add(OP_COPY_T2B, buffer_copy(HOST + POOL_SIZE - 64, &t, rows17)).submit();
            CHILD_CHECK(vk_exec_state()->recorded == 0);
        }
        static tex_t four = gpu_texture(0x20000, F_RGBA8, 8, 8, 0, 4);
        static tex_t one = gpu_texture(0x30000, F_RGBA8, 8, 8, 0, 1);
        const NVNcopyRegion all4{0, 0, 0, 8, 8, 4}, at0{0, 0, 0, 8, 8, 1};
        Ops().add(OP_COPY_T2T, tex_copy(&four, &one, all4, at0)).submit();
        CHILD_CHECK(vk_exec_state()->recorded == 0);
        Ops().add(OP_COPY_T2T, tex_copy(&four, &one, at0, at0)).submit();
        CHILD_CHECK(vk_exec_state()->recorded > 0);
        Ops().add(OP_SIGNAL_EVENT, p_signal_event{nullptr, 1, 1}).add(OP_SIGNAL_EVENT, p_signal_event{nullptr, 0, 1}).submit();
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk: buffer copy row stride 1152921504606846976 does not fit 16 blocks of 4 bytes: skipped "
                           "(logged once)"),
              1)
        << r.err;
    EXPECT_EQ(lines(r.err, "vk: texture copy of 4 layers or slices into 0 of 1: skipped (logged once)"), 1)
        << r.err;
    EXPECT_EQ(lines(r.err, "vk: event signal without an event word: skipped (logged once)"), 1) << r.err;
}

}  // namespace
