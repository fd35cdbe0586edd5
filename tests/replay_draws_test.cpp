// Binds, draws and crumbs of the replay. Binds, restart rules, the c0 bank and the crumb ring are
// checked on plain replay states; draws run through the Vulkan back end on lavapipe with the
// validation layer (vkdev_util.h), with the sample game's colour shaders, and are compared with
// the image oracle (draw_oracle.h) or read from the command log. The texture and sampler pool
// bases come from the test, and pipeline builds can be held back (nvn_tex_pool_base,
// nvn_samp_pool_base and vk_pipeline_graphics_async wrapped at link time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmdlog.h"
#include "draw_oracle.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader.h"
#include "nvn/nvn_ops.h"
#include "start.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/device/vk_draw_crumbs.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_xfer.h"
#include "vkdev_util.h"
#include "vktex_util.h"

#include "sample_prog_util.h"

namespace {

int32_t g_tb, g_sb;

}  // namespace

extern "C" int32_t __wrap__Z17nvn_tex_pool_basePKv(const void*) { return g_tb; }
extern "C" int32_t __wrap__Z18nvn_samp_pool_basePKv(const void*) { return g_sb; }

// Pipeline builds held back: while g_held is set, every build the draws ask for is still running
// when their wait ends (the wait is spent in full), and the waits asked for are kept in order.
namespace {
std::mutex g_held_m;
bool g_held;
std::vector<uint32_t> g_waits;
}  // namespace

extern "C" VkPipeline __real__Z26vk_pipeline_graphics_asyncPK11VkPipeStateP10VkPipeInfoPijPm(const VkPipeState* s,
                                                                                          VkPipeInfo* info,
                                                                                          int* pending,
                                                                                          uint32_t wait_ms,
                                                                                          uint64_t* waited_ns);
extern "C" VkPipeline __wrap__Z26vk_pipeline_graphics_asyncPK11VkPipeStateP10VkPipeInfoPijPm(const VkPipeState* s,
                                                                                          VkPipeInfo* info,
                                                                                          int* pending,
                                                                                          uint32_t wait_ms,
                                                                                          uint64_t* waited_ns) {
    {
        std::lock_guard<std::mutex> l(g_held_m);
        if (g_held) g_waits.push_back(wait_ms);
        else
            return __real__Z26vk_pipeline_graphics_asyncPK11VkPipeStateP10VkPipeInfoPijPm(s, info, pending, wait_ms,
                                                                                           waited_ns);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    *pending = 1;
    if (waited_ns) *waited_ns = (uint64_t)wait_ms * 1000000;  // the whole time on a building pipeline
    return VK_NULL_HANDLE;
}

namespace {

constexpr int PRIM_POINTS = 0, PRIM_LINE_LOOP = 2, PRIM_TRIANGLES = 4, PRIM_TRIANGLE_STRIP = 5, PRIM_QUADS = 7;

int lines(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

p_bind_handles handles(int stage, int first, int n, std::initializer_list<uint64_t> h) {
    p_bind_handles b{};
    b.stage = stage, b.first = first, b.n = n;
    int i = 0;
    for (uint64_t v : h) b.h[i++] = v;
    return b;
}

// ---- plain replay states ----

TEST(ReplayDraws, HandlesRebasedOnThePools) {
    struct Case {
        int kind;
        int32_t tb, sb;
        uint64_t h, want;
    };
    const Case cases[] = {
        {0, 100, 7, 0x00300005, 0x00a00069},
        {0, 0, 0, 0x00300005, 0x00300005},
        {0, 100, 7, 0x1234567800000005ull, 0x1234567800000069ull},  // upper word kept; no sampler id: no base
        {2, 100, 7, 0x00300005, 0x69},
        {1, 100, 7, 0x00300005, 0xc},
        {0, 0xffffe, 0, 0x00000005, 0},  // id + base leaves the 20-bit space: unbound, not another texture
        {2, 0xffffe, 0, 0x00000001, 0xfffff},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        g_tb = c.tb, g_sb = c.sb;
        VkExec ex{};
        uint64_t dst[128] = {};
        const p_bind_handles b = handles(1, 3, 2, {c.h, 0});
        bind_handles(&ex, dst, 128, &b, c.kind);
        EXPECT_EQ(dst[3], c.want) << std::hex << c.h << " kind " << c.kind;
        EXPECT_EQ(dst[4], 0u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err, "leaves the texture id space: left unbound (logged once)"), 1) << err;
    g_tb = g_sb = 0;
}

// Out-of-range binds leave the state alone and warn once for all of them; the generation still
// moves for the binds that carry one.
TEST(ReplayDraws, OutOfRangeBindsWarnOnce) {
    VkExec ex{};
    DrawCtx* dc = dc_cur();
    const uint64_t gen0 = dc->bind_gen;
    testing::internal::CaptureStderr();
    const p_bind_handles bad[] = {handles(6, 0, 1, {5}), handles(-1, 0, 1, {5}), handles(0, -1, 1, {5}),
                                  handles(0, 0, -1, {5}), handles(0, 127, 2, {5, 6}), handles(0, 0, 33, {5}),
                                  handles(0, 0x7fffffff, 1, {5})};
    for (const p_bind_handles& b : bad) vk_exec_op_draw(&ex, OP_BIND_TEX, &b);
    const p_bind_handles bad_img = handles(0, 31, 2, {5, 6});
    vk_exec_op_draw(&ex, OP_BIND_IMG, &bad_img);
    const p_bind_buf bufs[] = {{-1, 0, 0x1000, 16}, {0, -1, 0x1000, 16}, {6, 0, 0x1000, 16}, {0, 18, 0x1000, 16}};
    for (const p_bind_buf& b : bufs) vk_exec_op_draw(&ex, OP_BIND_UBO, &b);
    const p_bind_buf sb = {0, 16, 0x1000, 16};
    vk_exec_op_draw(&ex, OP_BIND_SSBO, &sb);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err, "(logged once)"), 1) << err;
    EXPECT_EQ(lines(err, "is out of range: ignored"), 1) << err;
    VkExec zero{};
    EXPECT_EQ(memcmp(ex.tex, zero.tex, sizeof ex.tex), 0);
    EXPECT_EQ(memcmp(ex.img, zero.img, sizeof ex.img), 0);
    EXPECT_EQ(memcmp(ex.ubo, zero.ubo, sizeof ex.ubo), 0);
    EXPECT_EQ(memcmp(ex.ssbo, zero.ssbo, sizeof ex.ssbo), 0);
    EXPECT_EQ(dc->bind_gen, gen0 + 8 + 4 + 1);
    // In range: stored.
    const p_bind_buf ok = {1, 17, 0x2000, 64};
    vk_exec_op_draw(&ex, OP_BIND_UBO, &ok);
    EXPECT_EQ(ex.ubo[1][17].addr, 0x2000u);
}

TEST(ReplayDraws, VertexAttributesAndStreams) {
    VkExec ex{};
    for (int i = 0; i < 16; i++) ex.pipe.vattr[i] = 0x55;
    p_bind_vattr a{};
    a.first = 2, a.n = 1, a.st[0] = 0x1234;
    vk_exec_op_draw(&ex, OP_BIND_VATTR, &a);
    for (int i = 0; i < 16; i++) EXPECT_EQ(ex.pipe.vattr[i], i == 2 ? 0x1234u : 0u) << i;
    a.first = 10, a.n = 7;  // past the end: ignored
    vk_exec_op_draw(&ex, OP_BIND_VATTR, &a);
    EXPECT_EQ(ex.pipe.vattr[2], 0x1234u);
    p_bind_vbuf v{};
    ex.vbuf[0] = {0x10, 1};
    v.first = 1, v.n = 1, v.r[0] = {0x20, 2};
    vk_exec_op_draw(&ex, OP_BIND_VBUF, &v);
    EXPECT_EQ(ex.vbuf[0].address, 0x10u);  // the others keep their values
    EXPECT_EQ(ex.vbuf[1].address, 0x20u);
}

TEST(ReplayDraws, RestartRules) {
    ASSERT_EQ(vk_pipeline_topology(PRIM_TRIANGLE_STRIP), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    struct Case {
        int enable, prim, itype;
        uint32_t index;
        int want;
    };
    const Case cases[] = {
        {1, PRIM_TRIANGLE_STRIP, 0, 0xff, 1},       {1, PRIM_TRIANGLE_STRIP, 1, 0xffff, 1},
        {1, PRIM_TRIANGLE_STRIP, 2, 0xffffffff, 1}, {0, PRIM_TRIANGLE_STRIP, 1, 0xffff, 0},
        {1, PRIM_TRIANGLES, 1, 0x1234, 0},          {1, PRIM_TRIANGLE_STRIP, 1, 0xffffffff, 0},
        {1, PRIM_TRIANGLE_STRIP, 2, 0xffff, 0},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        VkExec ex{};
        ex.prim_restart = {c.enable, c.index};
        EXPECT_EQ(restart_for(&ex, c.prim, c.itype), c.want) << c.prim << " " << c.itype << " " << c.index;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err, "primitive restart index 0xffffffff with 2-byte indices is not replayed"), 1) << err;
    EXPECT_EQ(lines(err, "(logged once)"), 1) << err;
}

TEST(ReplayDraws, KeysAndTheC0Bank) {
    char out[17];
    const uint8_t zero[8] = {};
    vk_draw_crumbs_key_hex(out, zero);
    EXPECT_STREQ(out, "-");
    const uint8_t k[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    vk_draw_crumbs_key_hex(out, k);
    EXPECT_STREQ(out, "0123456789abcdef");

    p_bind_buf ssbo[16] = {}, ubo[16] = {};
    ssbo[1] = {0, 1, 0x1122334455667788ull, 0x100};
    ubo[2] = {5, 2, 0xabcdef, 0x40};
    const uint32_t dim[3] = {8, 4, 1};
    uint8_t bank[2048];
    auto u64 = [&](int at) {
        uint64_t v;
        memcpy(&v, bank + at, 8);
        return v;
    };
    auto u32 = [&](int at) {
        uint32_t v;
        memcpy(&v, bank + at, 4);
        return v;
    };
    vk_c0_fill(bank, 0, ssbo, ubo, dim, 9);
    EXPECT_EQ(u64(272 + 16), 0x1122334455667788ull);
    EXPECT_EQ(u32(272 + 24), 0x100u);
    float f;
    memcpy(&f, bank + 1552, 4);
    EXPECT_EQ(f, 2047.0f);
    EXPECT_EQ(u32(1604), 9u);
    vk_c0_fill(bank, 1, ssbo, ubo, dim, 9);
    EXPECT_EQ(u64(1296 + 16), 0x1122334455667788ull);
    vk_c0_fill(bank, 5, ssbo, ubo, dim, 9);
    EXPECT_EQ(u64(784 + 16), 0x1122334455667788ull);
    EXPECT_EQ(u32(4), 8u);
    EXPECT_EQ(u32(8), 4u);
    EXPECT_EQ(u32(512), 8u);
    EXPECT_EQ(u32(520), 1u);
    EXPECT_EQ(u64(528 + 32), 0xabcdefull);
    EXPECT_EQ(u32(528 + 40), 0x40u);
    EXPECT_EQ(u32(1604), 0u);
    vk_c0_fill(bank, 2, ssbo, ubo, dim, 9);
    for (int i = 0; i < 2048; i++) ASSERT_EQ(bank[i], 0) << i;
}

// After 5000 crumbs the ring holds 904 to 4999; a fence with 100 crumbs prints the first 64, the
// omission line and the last 16; a dispatch crumb prints its key and group counts.
TEST(ReplayDraws, CrumbRing) {
    VkExec ex{};
    ex.pass_w = 64, ex.pass_h = 32;
    testing::internal::CaptureStderr();
    vk_draw_crumbs_report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int i = 0; i < 5000; i++) {
        ex.fence = i >= 4000 && (i - 4000) % 9 == 0 && i < 4000 + 9 * 100 ? 77 : 1;
        crumb_draw(&ex, (uint32_t)(i % 4), (uint32_t)i, 1, 4);
    }
    EXPECT_EQ(vk_draw_crumbs_seq(), 5000u);
    testing::internal::CaptureStderr();
    vk_draw_crumbs_print_id(100, 0x40);
    vk_draw_crumbs_print_id(904, 0x40);
    vk_draw_crumbs_print_id(903, 0x40);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err, "stage=0x40 marker=100 (evicted, cur=5000)"), 1) << err;
    EXPECT_EQ(lines(err, "stage=0x40 marker=903 (evicted, cur=5000)"), 1) << err;
    EXPECT_EQ(lines(err, "[904] fence=1 draw cnt=904 inst=1 prim=4 64x32 vs=- fs=- prog=0"), 1) << err;

    testing::internal::CaptureStderr();
    vk_draw_crumbs_report_fence(77);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err, "recorded draws/dispatches for fence=77 (100 found in last 4096):"), 1) << err;
    EXPECT_EQ(lines(err, "fence=77 draw"), 80) << err;
    EXPECT_EQ(lines(err, "  ... (20 omitted) ..."), 1) << err;
    // The 64th printed is crumb 4000 + 9 * 63; the first after the gap 4000 + 9 * 84.
    EXPECT_NE(err.find("[4567]"), std::string::npos);
    EXPECT_EQ(err.find("[4576]"), std::string::npos);
    EXPECT_NE(err.find("[4756]"), std::string::npos);

    testing::internal::CaptureStderr();
    vk_draw_crumbs_report();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err, "last 32 recorded draws/dispatches (oldest -> newest):"), 1) << err;
    EXPECT_EQ(lines(err, "  ["), 32) << err;
}

// ---- draws on lavapipe ----

constexpr uint32_t SIZE = 32;
constexpr uint64_t HOST = 0x5100000000ull;

using Vtx = ColourVtx;

// The sample's vertex-colour program.
using Program = SampleColourProgram;

// The scene: a target, a host pool holding vertices and indices, the program and its state.
struct Scene {
    pool_t pool{};
    uint8_t* mem = nullptr;
    tex_t target{};
    Program prog;
    bool ok = false;

    Scene() {
        mem = host_at(HOST, 0x10000);
        if (!mem) return;
        pool = make_pool(POOL_CPU_CACHED, HOST, 0x10000);
        CHILD_CHECK(vk_pool_init(&pool) == 1);
        static pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
        TexDesc x;
        x.format = F_RGBA8;
        x.w = x.h = SIZE;
        target = make_tex(x, &gpu, 0x40000);
        ok = true;
    }
    // The records that set the target, the program, the vertex layout and buffer for a draw.
    void setup(Ops& o, const float clear[4]) {
        colour_setup([&](uint32_t op, const auto& p) { o.add(op, p); }, &target, clear, &prog.p, HOST, 0x4000);
    }
    void vertices(const std::vector<Vtx>& v) { memcpy(mem, v.data(), v.size() * sizeof(Vtx)); }
    template <class T>
    void indices(uint64_t at, const std::vector<T>& i) { memcpy(mem + at, i.data(), i.size() * sizeof(T)); }
    std::vector<uint8_t> pixels() {
        const VkTexImage* img = vk_texture_get(&target);
        CHILD_CHECK(img);
        return img ? read_back(img, 4) : std::vector<uint8_t>{};
    }
};

const float BG[4] = {0, 0, 0.25f, 1};
const uint8_t BG8[4] = {0, 0, 64, 255};
const uint8_t RED8[4] = {255, 0, 0, 255}, GREEN8[4] = {0, 255, 0, 255};

Vtx vtx(float x, float y, const float c[4]) { return Vtx{{x, y, 0}, {c[0], c[1], c[2], c[3]}}; }
const float RED[4] = {1, 0, 0, 1}, GREEN[4] = {0, 1, 0, 1};

ChildRun run(const std::function<void(Scene&)>& body,
             std::vector<std::pair<const char*, const char*>> env = {}) {
    return run_scene<Scene>(body, std::move(env));
}

void expect(Scene& s, const Picture& want, const char* name) {
    const std::string d = picture_diff(want, s.pixels(), std::string("replay-draws-") + name);
    if (!d.empty()) fprintf(stderr, "%s: %s\n", name, d.c_str());
    CHILD_CHECK(d.empty());
}

// A triangle from a vertex buffer; indexed with 16- and 32-bit indices; quads of 6 vertices (one
// quad); a line loop; quads of 3 vertices draw nothing.
TEST(ReplayDraws, PicturesOfTheDrawKinds) {
    const ChildRun r = run([](Scene& s) {
        const float tri[3][2] = {{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.0f, 0.75f}};
        s.vertices({vtx(tri[0][0], tri[0][1], RED), vtx(tri[1][0], tri[1][1], RED), vtx(tri[2][0], tri[2][1], RED)});
        Picture one(SIZE, SIZE);
        one.fill(BG8);
        one.triangle(tri, RED8);

        Ops o;
        s.setup(o, BG);
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}).submit();
        expect(s, one, "triangle");

        // The same triangle from indices 2, 1, 0 of either size, at offset 0x1000.
        s.indices<uint16_t>(0x1000, {2, 1, 0});
        s.setup(o, BG);
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLES, 1, 3, 0, 0, 1, HOST + 0x1000}).submit();
        expect(s, one, "indexed16");
        s.indices<uint32_t>(0x1000, {0, 2, 1});
        s.setup(o, BG);
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLES, 2, 3, 0, 0, 1, HOST + 0x1000}).submit();
        expect(s, one, "indexed32");

        // Quads: 6 vertices make one quad (the two left over are dropped).
        const float q[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
        s.vertices({vtx(q[0][0], q[0][1], GREEN), vtx(q[1][0], q[1][1], GREEN), vtx(q[2][0], q[2][1], GREEN),
                    vtx(q[3][0], q[3][1], GREEN), vtx(-1, -1, RED), vtx(1, 1, RED)});
        Picture quad(SIZE, SIZE);
        quad.fill(BG8);
        const float t0[3][2] = {{q[0][0], q[0][1]}, {q[1][0], q[1][1]}, {q[2][0], q[2][1]}};
        const float t1[3][2] = {{q[0][0], q[0][1]}, {q[2][0], q[2][1]}, {q[3][0], q[3][1]}};
        quad.triangle(t0, GREEN8);
        quad.triangle(t1, GREEN8);
        quad.mask_line(q[0], q[2]);
        s.setup(o, BG);
        o.add(OP_DRAW, p_draw{PRIM_QUADS, 0, 6, 0, 1}).submit();
        expect(s, quad, "quads");

        // Quads of 3 vertices: nothing.
        Picture none(SIZE, SIZE);
        none.fill(BG8);
        s.setup(o, BG);
        o.add(OP_DRAW, p_draw{PRIM_QUADS, 0, 3, 0, 1}).submit();
        expect(s, none, "quads3");

        // A line loop round the quad: its closing edge (3 to 0) is drawn too, and nothing off
        // its four edges (the pixels the lines cross are not compared, the probes below look
        // at them).
        s.setup(o, BG);
        o.add(OP_DRAW, p_draw{PRIM_LINE_LOOP, 0, 4, 0, 1}).submit();
        Picture loop(SIZE, SIZE);
        loop.fill(BG8);
        for (int k = 0; k < 4; k++) loop.mask_line(q[k], q[(k + 1) % 4]);
        expect(s, loop, "line-loop");
        const std::vector<uint8_t> px = s.pixels();
        auto at = [&](float x, float y) {
            const uint32_t cx = (uint32_t)((x + 1) * 0.5f * SIZE), cy = (uint32_t)((1 - y) * 0.5f * SIZE);
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const size_t i = 4 * ((size_t)(cy + dy) * SIZE + cx + dx);
                    if (i + 1 < px.size() && px[i + 1] == 255) return true;
                }
            return false;
        };
        CHILD_CHECK(at(-0.5f, 0.0f));  // the closing edge, from vertex 3 back to 0
        CHILD_CHECK(at(0.0f, -0.5f));
        CHILD_CHECK(at(0.5f, 0.0f));
        CHILD_CHECK(at(0.0f, 0.5f));
        CHILD_CHECK(!at(0.0f, 0.0f));
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Every draw op draws the same triangle, with the replay's Vulkan calls made by the recorder thread
// and by the replay itself: direct, indexed, indexed with GPU arguments, and the multi-draws with
// and without indices and a GPU count (two argument records, the count 1). The indexed ones bind
// their index buffer before the draw reads it, also where the draw is a direct call behind the
// recorder's queue.
TEST(ReplayDraws, EveryDrawOpWithTheRecorderOnAndOff) {
    for (const char* rec : {"1", "0"}) {
        const ChildRun r = run(
            [](Scene& s) {
                const float tri[3][2] = {{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.0f, 0.75f}};
                s.vertices({vtx(tri[0][0], tri[0][1], RED), vtx(tri[1][0], tri[1][1], RED),
                            vtx(tri[2][0], tri[2][1], RED)});
                Picture one(SIZE, SIZE);
                one.fill(BG8);
                one.triangle(tri, RED8);
                s.indices<uint16_t>(0x1000, {2, 1, 0});
                // Indices for the draws with GPU arguments at the start of a pool of their own:
                // lavapipe draws those from the index buffer's start, whatever the bind's offset.
                constexpr uint64_t IHOST = 0x5110000000ull;
                uint8_t* im = host_at(IHOST, 0x1000);
                CHILD_CHECK(im != nullptr);
                if (!im) return;
                static pool_t ipool = make_pool(POOL_CPU_CACHED, IHOST, 0x1000);
                CHILD_CHECK(vk_pool_init(&ipool) == 1);
                const uint16_t tri_idx[3] = {2, 1, 0};
                memcpy(im, tri_idx, sizeof tri_idx);
                // Arguments: non-indexed {3, 1, 0, 0} then an empty one; indexed {3, 1, 0, 0, 0}
                // then an empty one; the count 1.
                s.indices<uint32_t>(0x2000, {3, 1, 0, 0, 0, 0, 0, 0});
                s.indices<uint32_t>(0x2100, {3, 1, 0, 0, 0, 0, 0, 0, 0, 0});
                s.indices<uint32_t>(0x2200, {1});
                const uint64_t ib = HOST + 0x1000, iib = IHOST, args = HOST + 0x2000, iargs = HOST + 0x2100,
                               n = HOST + 0x2200;
                const auto draw = [&](const char* name, const auto& add) {
                    Ops o;
                    s.setup(o, BG);
                    add(o);
                    o.submit();
                    expect(s, one, name);
                };
                draw("op-draw", [](Ops& o) { o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}); });
                draw("op-draw-idx", [&](Ops& o) { o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLES, 1, 3, 0, 0, 1, ib}); });
                draw("op-draw-idx-ind",
                     [&](Ops& o) { o.add(OP_DRAW_IDX_IND, p_draw_idx_ind{PRIM_TRIANGLES, 1, iib, iargs}); });
                draw("multi", [&](Ops& o) { o.add(OP_DRAW_IND_MULTI, p_draw_ind_multi{PRIM_TRIANGLES, -1, 0, args, 0, 1, 0}); });
                draw("multi-count",
                     [&](Ops& o) { o.add(OP_DRAW_IND_MULTI, p_draw_ind_multi{PRIM_TRIANGLES, -1, 0, args, n, 2, 0}); });
                draw("multi-idx",
                     [&](Ops& o) { o.add(OP_DRAW_IND_MULTI, p_draw_ind_multi{PRIM_TRIANGLES, 1, iib, iargs, 0, 1, 0}); });
                draw("multi-idx-count",
                     [&](Ops& o) { o.add(OP_DRAW_IND_MULTI, p_draw_ind_multi{PRIM_TRIANGLES, 1, iib, iargs, n, 2, 0}); });
            },
            {{"KEZ_VK_RECORDER", rec}});
        expect_clean(r);
    }
}

// The vertex probe. KEZ_PROBE_VS with the colour shader's 16 hex digits probes the first six of
// seven draws: each logs its vertex layout, its stream's first bytes, the largest byte of location
// 7 over the stream and the vertex uniform buffer, and KEZ_PROBE_DIR gets their inputs. "skinned"
// logs each vertex shader once and probes none of these (no unsigned input at location 7).
std::string g_probe_dir;

TEST(ReplayDraws, VertexProbe) {
    uint8_t key[32];
    gfx_shader_nvn2_key(SAMPLE_SHADERS[SAMPLE_SHADER_COLOUR_VS].control, SAMPLE_SHADERS[SAMPLE_SHADER_COLOUR_VS].code, 0,
                        key);
    char hex[17];
    gfx_shader_hex(key, hex);
    char dir[] = "/tmp/kez-probe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_probe_dir = dir;
    auto body = [](Scene& s) {
        const float tri[3][2] = {{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.0f, 0.75f}};
        s.vertices({vtx(tri[0][0], tri[0][1], RED), vtx(tri[1][0], tri[1][1], RED), vtx(tri[2][0], tri[2][1], RED)});
        for (int i = 0; i < 64; i++) s.mem[0x8000 + i] = (uint8_t)(i * 3);
        Ops o;
        s.setup(o, BG);
        p_bind_vattr a{};
        a.first = 0, a.n = 8;
        a.st[0] = 34 | 0 << 8, a.st[1] = 46 | 12 << 8;
        a.st[7] = 46 | 12 << 8;  // location 7 over the colour's bytes, read by no shader
        o.add(OP_BIND_VATTR, a);
        o.add(OP_BIND_UBO, p_bind_buf{0, 0, HOST + 0x8000, 64});
        for (int i = 0; i < 7; i++) o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        o.submit();
    };
    ChildRun r = run(body, {{"KEZ_PROBE_VS", hex}, {"KEZ_PROBE_DIR", dir}});
    expect_clean(r);
    EXPECT_EQ(lines(r.err, std::string("[host] probe: vertex shader ") + hex + "\n"), 6) << r.err;
    EXPECT_EQ(lines(r.err, "[host] probe: draw prim 4 count 3, program 4242\n"), 6) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] probe:   location 0 format 0x22 stream 0 offset 0")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] probe:   location 1 format 0x2e stream 0 offset 12")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] probe:   location 7 format 0x2e stream 0 offset 12")) << r.err;
    // Red is (1, 0, 0, 1): the bytes 00 00 80 3f of 1.0 at offset 12 of each vertex.
    EXPECT_TRUE(has_line(r.err, "[host] probe:   stream 0 address 0x5100000000 size 0x4000 stride 28 divisor 0: 00 00 40 bf "
                                "00 00 40 bf 00 00 00 00 00 00 80 3f 00 00 00 00 00 00 00 00 00 00 80 3f 00 00 40 3f "))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] probe:   largest bone index 128 (needs 6192 bytes of the palette)")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] probe:   vs ubo c3 address 0x5100008000 size 0x40")) << r.err;
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(has_line(r.err, "[host] probe:   inputs written to " + g_probe_dir + "/probe" + std::to_string(i) + "*"))
            << r.err;
    uint64_t n = 0;
    char* txt = plat_file_read((g_probe_dir + "/probe0.txt").c_str(), &n);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(std::string(txt, n), std::string("vs ") + hex +
                                       "\nprim 4 count 3\nattr 0 34 0 0\nattr 1 46 0 12\nattr 7 46 0 12\nstream 0 28 16384\n");
    free(txt);
    char* ubo = plat_file_read((g_probe_dir + "/probe5_c3.bin").c_str(), &n);
    ASSERT_NE(ubo, nullptr);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ((uint8_t)ubo[63], 189);
    free(ubo);
    EXPECT_EQ(plat_file_size((g_probe_dir + "/probe0_s0.bin").c_str()), 4096);
    EXPECT_FALSE(plat_file_exists((g_probe_dir + "/probe6.txt").c_str()));

    r = run(body, {{"KEZ_PROBE_VS", "skinned"}});
    expect_clean(r);
    EXPECT_EQ(lines(r.err, std::string("[host] probe-vs: ") + hex + " inputs 0x3 loc7 type -1\n"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "probe: vertex shader"), 0) << r.err;
    std::error_code ec;
    std::filesystem::remove_all(g_probe_dir, ec);
}

// With the perf trace every 600th submission logs what the dynamic state cost per submission:
// here one recording of a full set for the one draw of each. The submissions go without waiting,
// so each one's records stay untouched until the last completes, as the game keeps its command
// memory until the GPU is past it (a replay on its own thread reads them later).
TEST(ReplayDraws, DynamicStatePerSubmissionLine) {
    const ChildRun r = run([](Scene& s) {
        rt_trace |= RT_TRACE_PERF;
        const float tri[3][2] = {{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.0f, 0.75f}};
        s.vertices({vtx(tri[0][0], tri[0][1], RED), vtx(tri[1][0], tri[1][1], RED), vtx(tri[2][0], tri[2][1], RED)});
        std::vector<Ops> sent(600);
        for (int i = 0; i < 600; i++) {
            Ops& o = sent[i];
            s.setup(o, BG);
            o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
            if (i == 599) o.submit();
            else o.send();
        }
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] perf: dynamic state per submission: 1.0 calls, 1.0 commands (a full set counts 1), "
                                "0.0 calls with nothing changed"))
        << r.err;
}

// Byte indices on a strip with restart: 0, 1, 2, 0xff, 3, 4, 5 are two triangles, not four.
TEST(ReplayDraws, ByteIndicesWithRestart) {
    const ChildRun r = run([](Scene& s) {
        const float a[3][2] = {{-1, -1}, {-0.2f, -1}, {-1, 0.9f}};
        const float b[3][2] = {{0.2f, -1}, {1, -1}, {1, 0.9f}};
        s.vertices({vtx(a[0][0], a[0][1], RED), vtx(a[1][0], a[1][1], RED), vtx(a[2][0], a[2][1], RED),
                    vtx(b[0][0], b[0][1], GREEN), vtx(b[1][0], b[1][1], GREEN), vtx(b[2][0], b[2][1], GREEN)});
        s.indices<uint8_t>(0x1001, {0, 1, 2, 0xff, 3, 4, 5});
        Picture want(SIZE, SIZE);
        want.fill(BG8);
        want.triangle(a, RED8);
        want.triangle(b, GREEN8);
        Ops o;
        s.setup(o, BG);
        o.add(OP_PRIM_RESTART, p_prim_restart{1, 0xff});
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLE_STRIP, 0, 7, 0, 0, 1, HOST + 0x1001}).submit();
        expect(s, want, "bytes-restart");
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- the command log ----

int count(const std::vector<CmdLogEntry>& log, const char* name) {
    int n = 0;
    for (const CmdLogEntry& e : log) n += !strcmp(e.name, name);
    return n;
}

// The index data bound last: the bytes of the scratch range the log names.
// The first n 16-bit indices of the last index buffer bound from transient memory, read once its
// submission completed (the chunk then waits among the spares, mapped and unchanged).
std::vector<uint16_t> bound_u16(const std::vector<CmdLogEntry>& log, size_t n) {
    for (size_t i = log.size(); i-- > 0;) {
        if (strcmp(log[i].name, "vkCmdBindIndexBuffer")) continue;
        const uint8_t* m = vk_draw_cb_spare_map((VkBuffer)(uintptr_t)log[i].args[0]);
        if (!m) return {};
        std::vector<uint16_t> v(n);
        memcpy(v.data(), m + log[i].args[1], 2 * n);
        return v;
    }
    return {};
}

// The draws of the log recorded primitive restart, and each time as on.
bool restart_enables(const std::vector<CmdLogEntry>& log, uint64_t on) {
    int n = 0;
    for (const CmdLogEntry& e : log) {
        if (strcmp(e.name, "vkCmdSetPrimitiveRestartEnable")) continue;
        if (e.args.empty() || e.args[0] != on) return false;
        n++;
    }
    return n > 0;
}

TEST(ReplayDraws, LoggedConversionsAndSkips) {
    const ChildRun r = run([](Scene& s) {
        s.vertices({vtx(-1, -1, RED), vtx(1, -1, RED), vtx(0, 1, RED)});
        s.indices<uint8_t>(0x1000, {0, 255, 1});
        s.indices<uint16_t>(0x2000, {0, 1, 2});
        Ops o;
        // Warm up: the pipeline is built and the target known.
        s.setup(o, BG);
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}).submit();

        cmdlog_start(1);
        s.setup(o, BG);
        o.add(OP_PRIM_RESTART, p_prim_restart{1, 0xff});
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLE_STRIP, 0, 3, 0, 0, 1, HOST + 0x1000});
        o.w.push_back(0);
        {
            const op_hdr end{OP_END, 8};
            memcpy(&o.w.back(), &end, sizeof end);
            const uint64_t h = (uint64_t)(uintptr_t)o.w.data();
            const uint64_t f = vk_sync_submit(&h, 1);
            CHILD_CHECK(vk_sync_fence_wait(f, ~0ull));
            const std::vector<CmdLogEntry> log = cmdlog_take();
            CHILD_CHECK(bound_u16(log, 3) == (std::vector<uint16_t>{0, 0xffff, 1}));
            CHILD_CHECK(restart_enables(log, 1));
            o.w.clear();
        }
        s.setup(o, BG);
        o.add(OP_PRIM_RESTART, p_prim_restart{0, 0xff});
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLE_STRIP, 0, 3, 0, 0, 1, HOST + 0x1000});
        o.w.push_back(0);
        {
            const op_hdr end{OP_END, 8};
            memcpy(&o.w.back(), &end, sizeof end);
            const uint64_t h = (uint64_t)(uintptr_t)o.w.data();
            const uint64_t f = vk_sync_submit(&h, 1);
            CHILD_CHECK(vk_sync_fence_wait(f, ~0ull));
            const std::vector<CmdLogEntry> log = cmdlog_take();
            CHILD_CHECK(bound_u16(log, 3) == (std::vector<uint16_t>{0, 255, 1}));
            CHILD_CHECK(restart_enables(log, 0));
            o.w.clear();
        }

        // Odd offset of 16-bit indices and index type 3: skipped; a 16-bit strip with restart
        // index 0xffffffff draws without restart.
        s.setup(o, BG);
        o.add(OP_PRIM_RESTART, p_prim_restart{1, 0xffffffff});
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLES, 1, 3, 0, 0, 1, HOST + 0x2001});
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLES, 3, 3, 0, 0, 1, HOST + 0x2000});
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLE_STRIP, 1, 3, 0, 0, 1, HOST + 0x2000});
        o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLE_STRIP, 1, 3, 0, 0, 1, HOST + 0x2000});
        o.submit();
        std::vector<CmdLogEntry> log = cmdlog_take();
        CHILD_CHECK(count(log, "vkCmdDrawIndexed") == 2);
        CHILD_CHECK(restart_enables(log, 0));

        // Two identical draws bind the pipeline and record the dynamic state once; no program,
        // an empty scissor and a fragment shader that the store has no translation for skip.
        static Program broken;
        static std::vector<uint8_t> code;
        {
            const SampleShader& fs = SAMPLE_SHADERS[SAMPLE_SHADER_VCOLOUR_PS];
            code.assign(fs.code, fs.code + fs.code_size);
            code[fs.code_size / 2] ^= 0xff;  // the header still names the fragment stage
            broken.p.sd[1].data = (uint64_t)(uintptr_t)code.data();
            broken.p.serial = 4243;
        }
        s.setup(o, BG);
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        o.add(OP_SCISSOR, p_scissor{0, 0, 0, 0, 0});
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        o.add(OP_SCISSOR, p_scissor{0, 0, 64, 64, 0});
        o.add(OP_BIND_PROGRAM, p_bind_program{nullptr, 0});
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        o.add(OP_BIND_PROGRAM, p_bind_program{&broken.p, 3});
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});  // its failure is said once
        o.submit();
        log = cmdlog_take();
        CHILD_CHECK(count(log, "vkCmdDraw") == 2);
        CHILD_CHECK(count(log, "vkCmdBindPipeline") == 1);
        CHILD_CHECK(count(log, "vkCmdSetCullMode") == 1);

        // Points of the colour program, whose vertex shader writes no point size: no pipeline
        // is built for them (Vulkan leaves their size undefined), and both draws are skipped.
        s.setup(o, BG);
        o.add(OP_DRAW, p_draw{PRIM_POINTS, 0, 3, 0, 1});
        o.add(OP_DRAW, p_draw{PRIM_POINTS, 0, 3, 0, 1});
        o.submit();
        log = cmdlog_take();
        cmdlog_stop();
        CHILD_CHECK(count(log, "vkCmdDraw") == 0);
        CHILD_CHECK(count(log, "vkCmdBindPipeline") == 0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.err, "index buffer 0x5100002001 is not aligned to its index size: draw skipped (logged once)"),
              1)
        << r.err;
    // Both index warnings share one key: the first of the run is the one logged.
    EXPECT_EQ(lines(r.err, "index type 3 is unknown"), 0) << r.err;
    EXPECT_EQ(lines(r.err, "primitive restart index 0xffffffff with 2-byte indices is not replayed"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "a draw without a bound program is skipped (logged once)"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "[RED] vk: a stage 1 shader of program 4243 failed (code 0x"), 1) << r.err;
    const SampleShader& fs = SAMPLE_SHADERS[SAMPLE_SHADER_VCOLOUR_PS];
    uint32_t sph;
    memcpy(&sph, fs.code, 4);
    char tail[96];
    snprintf(tail, sizeof tail, "length %u, nvn2 1, sph %#x): its draws are skipped", fs.code_size, sph);
    EXPECT_EQ(lines(r.err, tail), 1) << r.err;
    EXPECT_EQ(lines(r.err, "[host] vk_pipeline: graphics pipeline not built: points whose vertex shader writes no "
                           "point size\n"),
              1)
        << r.err;
    EXPECT_EQ(lines(r.err, "a graphics pipeline could not be created: draws with it are skipped (logged once)"), 1)
        << r.err;
}

// Draws whose pipeline is still building, two frames of two full-screen draws (3 vertices, the
// whole scissor), each into a target that the previous frame rendered or into a new one; then,
// the build done, one draw more. A full-screen draw waits what is left of its frame's 50 ms unless
// KEZ_PIPE_SKIP is fullscreen; a draw into a target the previous frame did not render is one-shot:
// it waits what is left of the frame's one-shot budget (5 ms here) as well. Every held draw is
// skipped; a wait that was spent is logged with ", skipped after all".
TEST(ReplayDraws, HeldBackPipelines) {
    struct Case {
        const char* skip;             // KEZ_PIPE_SKIP
        bool recent;                  // the frame before the first rendered the target
        std::vector<uint32_t> waits;  // the waits the held builds were asked for, in order
        const char* mode;             // the skip mode's line
        int full, oneshot;            // waits logged as skipped after all: full-screen and one-shot
    };
    const Case cases[] = {
        {"strict", true, {50, 0, 50, 0}, "only draws into per-frame passes (KEZ_PIPE_SKIP=strict)", 2, 0},
        {"1", true, {50, 0, 50, 0}, "draws into passes with a target the previous frame rendered", 2, 0},
        {"fullscreen", true, {0, 0, 0, 0}, "those and full-screen draws (KEZ_PIPE_SKIP=fullscreen)", 0, 0},
        // The second frame's target was rendered by the first: no longer one-shot.
        {"fullscreen", false, {0, 5, 0, 0, 0, 0}, "(KEZ_PIPE_SKIP=fullscreen)", 0, 1},
        {"strict", false, {50, 5, 0, 0, 50, 0}, "(KEZ_PIPE_SKIP=strict)", 1, 1},
    };
    for (const Case& c : cases) {
        const ChildRun r = run(
            [&](Scene& s) {
                s.vertices({vtx(-1, -1, RED), vtx(1, -1, RED), vtx(0, 1, RED)});
                Ops o;
                auto next_frame = [] { __atomic_add_fetch(&gfx_counters.frames, 1, __ATOMIC_RELAXED); };
                if (c.recent) {
                    // A pass renders the target (a clear of the whole target is no pass), with a
                    // state of its own whose pipeline is built.
                    s.setup(o, BG);
                    o.add(OP_DRAW, p_draw{PRIM_TRIANGLE_STRIP, 0, 3, 0, 1}).submit();
                    next_frame();
                }
                {
                    std::lock_guard<std::mutex> l(g_held_m);
                    g_held = true;
                }
                cmdlog_start(1);
                for (int frame = 0; frame < 2; frame++) {
                    s.setup(o, BG);
                    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
                    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}).submit();
                    next_frame();
                }
                std::vector<CmdLogEntry> log = cmdlog_take();
                CHILD_CHECK(count(log, "vkCmdDraw") == 0 && count(log, "vkCmdBindPipeline") == 0);
                {
                    std::lock_guard<std::mutex> l(g_held_m);
                    g_held = false;
                    for (uint32_t w : g_waits) fprintf(stderr, "held build waited for %u ms\n", w);
                    CHILD_CHECK(g_waits == c.waits);
                }
                s.setup(o, BG);
                o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}).submit();
                log = cmdlog_take();
                cmdlog_stop();
                CHILD_CHECK(count(log, "vkCmdDraw") == 1);
            },
            {{"KEZ_PIPE_SKIP", c.skip}, {"KEZ_ONESHOT_BUDGET_MS", "5"}});
        const std::string what = std::string(c.skip) + (c.recent ? ", recent target" : ", new target");
        EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
        EXPECT_EQ(lines(r.err, "vk_exec: draws skipped while their pipeline builds: "), 1) << what << "\n" << r.err;
        EXPECT_EQ(lines(r.err, c.mode), 1) << what << "\n" << r.err;
        EXPECT_EQ(lines(r.err, "for its pipeline (full-screen, skipped after all): 3 vertices, pass 32x32, c0 "),
                  c.full)
            << what << "\n" << r.err;
        EXPECT_EQ(lines(r.err, "for its pipeline (one-shot, skipped after all): 3 vertices, pass 32x32, c0 "),
                  c.oneshot)
            << what << "\n" << r.err;
        EXPECT_EQ(lines(r.err, ", skipped after all)"), c.full + c.oneshot) << what << "\n" << r.err;
    }
}

// The memo check mode looks every shader up again beside the memos: they agree. An unknown index
// type skips its draw with its line.
TEST(ReplayDraws, ShaderMemoCheckIsClean) {
    const ChildRun r = run(
        [](Scene& s) {
            s.vertices({vtx(-1, -1, RED), vtx(1, -1, RED), vtx(0, 1, RED)});
            Ops o;
            for (int i = 0; i < 3; i++) {
                s.setup(o, BG);
                o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
                o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
                o.submit();
            }
            CHILD_CHECK(vk_exec_frame.draws >= 6);
            const uint64_t before = vk_exec_frame.draws;
            s.setup(o, BG);
            o.add(OP_DRAW_IDX, p_draw_idx{PRIM_TRIANGLES, 3, 3, 0, 0, 1, HOST + 0x2000}).submit();
            CHILD_CHECK(vk_exec_frame.draws == before);
        },
        {{"KEZ_SHADER_MEMO", "check"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.err, "vk: index type 3 is unknown: draw skipped (logged once)"), 1) << r.err;
}


// Three draws of one state with `change` between the second and third: the commands recorded
// between the first two (nothing changed) and between the last two, from the command log. The
// pipeline is built and the state seen by a submission first.
struct ThreeDraws {
    std::string between, after;
};
ThreeDraws three_draws(Scene& s, const std::function<void(Ops&)>& change) {
    Ops o;
    s.setup(o, BG);
    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}).submit();
    s.setup(o, BG);
    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
    change(o);
    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
    cmdlog_start(1);
    o.submit();
    const std::vector<CmdLogEntry> log = cmdlog_take();
    cmdlog_stop();
    std::vector<size_t> draws;
    for (size_t i = 0; i < log.size(); i++)
        if (!strcmp(log[i].name, "vkCmdDraw")) draws.push_back(i);
    CHILD_CHECK(draws.size() == 3);
    ThreeDraws h;
    if (draws.size() != 3) return h;
    for (size_t i = draws[0] + 1; i < draws[1]; i++) h.between += std::string(log[i].name) + " ";
    for (size_t i = draws[1] + 1; i < draws[2]; i++) h.after += std::string(log[i].name) + " ";
    return h;
}

// Each group of state a draw keeps while it is unchanged: a draw after a change to that group
// alone records the change (read from the command log between the two draws), with the groups
// tracked and with the tracking checked against whole-state comparison.
TEST(ReplayDraws, AChangeToOneGroupReachesTheNextDraw) {
    struct Row {
        const char* group;
        void (*change)(Ops&);
        const char* want;  // a command the second draw records; null: any beside the draw
    };
    static const Row rows[] = {
        {"channel mask",
         [](Ops& o) {
             p_bind_state b{};
             b.kind = 2;
             const uint32_t m = 0x1;
             memcpy(b.bytes, &m, sizeof m);
             o.add(OP_BIND_STATE, b);
         },
         nullptr},
        {"polygon state",
         [](Ops& o) {
             p_bind_state b{};
             b.kind = 4;
             const poly_st poly = NVN_POLY_DEFAULT | 2u;  // cull back
             memcpy(b.bytes, &poly, sizeof poly);
             o.add(OP_BIND_STATE, b);
         },
         "vkCmdSetCullMode"},
        {"depth clamp", [](Ops& o) { o.add(OP_DEPTH_CLAMP, p_flag{1}); }, nullptr},
        // Changes to the polygon word's dynamic fields alone keep the pipeline: each value still
        // reaches the draw, and a change to another group beside them is not lost.
        {"front face",
         [](Ops& o) {
             p_bind_state b{};
             b.kind = 4;
             const poly_st poly = NVN_POLY_DEFAULT ^ 4u;
             memcpy(b.bytes, &poly, sizeof poly);
             o.add(OP_BIND_STATE, b);
         },
         "vkCmdSetFrontFace"},
        {"polygon offset enables",
         [](Ops& o) {
             p_bind_state b{};
             b.kind = 4;
             const poly_st poly = NVN_POLY_DEFAULT | 0xe0u;
             memcpy(b.bytes, &poly, sizeof poly);
             o.add(OP_BIND_STATE, b);
         },
         "vkCmdSetDepthBiasEnable"},
        {"cull mode and depth test",
         [](Ops& o) {
             p_bind_state b{};
             b.kind = 4;
             const poly_st poly = NVN_POLY_DEFAULT | 2u;
             memcpy(b.bytes, &poly, sizeof poly);
             o.add(OP_BIND_STATE, b);
             b.kind = 5;
             const ds_st ds = NVN_DS_DEFAULT ^ 1u;
             memcpy(b.bytes, &ds, sizeof ds);
             o.add(OP_BIND_STATE, b);
         },
         "vkCmdSetDepthTestEnable"},
        {"vertex attributes",
         [](Ops& o) {
             p_bind_vattr a{};
             a.first = 0, a.n = 2;
             a.st[0] = 34 | 0 << 8;
             a.st[1] = 46 | 8 << 8;  // the colour read 4 bytes earlier
             o.add(OP_BIND_VATTR, a);
         },
         nullptr},
        {"vertex buffer",
         [](Ops& o) {
             p_bind_vbuf v{};
             v.first = 0, v.n = 1, v.r[0] = {HOST + 0x100, 0x1000};
             o.add(OP_BIND_VBUF, v);
         },
         "vkCmdBindVertexBuffers2"},
        {"viewport",
         [](Ops& o) {
             p_viewports v{};
             v.first = 0, v.n = 1;
             v.v[0][2] = v.v[0][3] = 32;
             o.add(OP_VIEWPORTS, v);
         },
         "vkCmdSetViewportWithCount"},
        {"depth bias", [](Ops& o) { o.add(OP_POLY_OFFSET, p_poly_offset{1, 2, 0}); }, "vkCmdSetDepthBias"},
    };
    for (const char* mode : {"1", "check"}) {
        const ChildRun r = run(
            [](Scene& s) {
                s.vertices({vtx(-1, -1, RED), vtx(1, -1, RED), vtx(0, 1, RED)});
                for (const Row& row : rows) {
                    const ThreeDraws d = three_draws(s, row.change);
                    const bool got = row.want ? d.after.find(row.want) != std::string::npos : !d.after.empty();
                    if (!d.between.empty() || !got)
                        fprintf(stderr, "%s: between the same draws \"%s\", after the change \"%s\"\n", row.group,
                                d.between.c_str(), d.after.c_str());
                    CHILD_CHECK(d.between.empty());
                    CHILD_CHECK(got);
                }
            },
            {{"KEZ_DIRTY", mode}});
        expect_clean(r);
    }
}

}  // namespace

// A draw hook idle at the first draws and armed between two draws reaches the second: an
// occlusion query's counter reset between them (the query is begun at the next draw, once), with
// the hooks tracked and with the check mode comparing the armed word with each module's state.
TEST(ReplayDraws, AHookArmedBetweenTwoDrawsReachesTheNextDraw) {
    for (const char* mode : {"1", "check"}) {
        const ChildRun r = run(
            [](Scene& s) {
                s.vertices({vtx(-1, -1, RED), vtx(1, -1, RED), vtx(0, 1, RED)});
                CHILD_CHECK(!(vk_draw_hooks_now() & VK_HOOK_OQ));
                const uint32_t q0 = vk_exec_oq_begun();
                const ThreeDraws h = three_draws(s, [](Ops& o) { o.add(OP_RESET_COUNTER, p_reset_counter{1}); });
                if (!h.between.empty()) fprintf(stderr, "query: between the same draws \"%s\"\n", h.between.c_str());
                CHILD_CHECK(h.between.empty());
                CHILD_CHECK(vk_exec_oq_begun() - q0 == 1);
                CHILD_CHECK(vk_draw_hooks_now() & VK_HOOK_OQ);
            },
            {{"KEZ_DIRTY", mode}});
        expect_clean(r);
    }
}

// The check mode stops where a module has work at a draw and its bit is not raised: a query
// counting while its bit was lowered behind the query code's back.
TEST(ReplayDraws, TheCheckModeStopsAtAHookNotArmed) {
    const ChildRun r = run(
        [](Scene& s) {
            s.vertices({vtx(-1, -1, RED), vtx(1, -1, RED), vtx(0, 1, RED)});
            three_draws(s, [](Ops& o) { o.add(OP_RESET_COUNTER, p_reset_counter{1}); });
            vk_draw_hooks_lower(VK_HOOK_OQ);
            Ops o;
            s.setup(o, BG);
            o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}).submit();
            fprintf(stderr, "drawn with the query's bit lowered\n");
        },
        {{"KEZ_DIRTY", "check"}});
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("dirty-state check: draw hooks 0x20 have work at a draw but are not armed"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("drawn with the query's bit lowered"), std::string::npos) << r.err;
}

// ---- descriptors of the draws ----

namespace {

void full_draw(Scene& s, const FullProgram& prog, const std::function<void(Ops&)>& binds) {
    Ops o;
    p_set_rt rt{};
    rt.n = 1;
    rt.color[0] = &s.target;
    o.add(OP_SET_RT, rt);
    p_clear_color c{};
    c.mask = 0xf;
    memcpy(c.rgba, BG, 16);
    o.add(OP_CLEAR_COLOR, c);
    o.add(OP_BIND_PROGRAM, p_bind_program{&prog.p, 3});
    binds(o);
    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}).submit();
}

}  // namespace

// A compute program of the sample: the doubler.
struct ComputeProgram {
    alignas(16) uint8_t ctl[NVN2_CTL_COPY] = {};
    prog_t p{};
    ComputeProgram() {
        const SampleShader& cs = SAMPLE_SHADERS[SAMPLE_SHADER_DOUBLE_CS];
        memcpy(ctl, cs.control, SAMPLE_NVN2_CONTROL_SIZE);
        p.magic = NVN_MAGIC_PROG;
        p.nstage = 1;
        p.sd[0] = {(uint64_t)(uintptr_t)cs.code, ctl};
        p.serial = 4400;
    }
};

// Draws with no bind between them keep their descriptors while nothing they read moved: a change
// that reaches them with no bind op reaches the next draw. Each row draws green from c3 twice,
// changes c3's bytes to red with no bind, and draws once more over the whole target: red. With
// the tracking and with it checked against the whole signature.
TEST(ReplayDraws, AResourceChangeWithNoBindReachesTheNextDraw) {
    struct Row {
        const char* what;
        void (*change)(Scene&, Ops&);
    };
    static const Row rows[] = {
        // The copy drops the uniform snapshot of the range: the draw reads the buffer itself.
        {"buffer-copy-into-the-bound-range",
         [](Scene& s, Ops& o) {
             const float red[4] = {1, 0, 0, 1};
             memcpy(s.mem + 0x2100, red, sizeof red);
             o.add(OP_COPY_B2B, p_copy_b2b{HOST + 0x2100, HOST + 0x2000, sizeof red});
         }},
    };
    for (const char* mode : {"1", "check"}) {
        const ChildRun r = run(
            [](Scene& s) {
                Picture all_red(SIZE, SIZE);
                all_red.fill(RED8);
                FullProgram c3(SAMPLE_SHADER_C3COLOUR_PS);
                for (const Row& row : rows) {
                    const float green[4] = {0, 1, 0, 1};
                    memcpy(s.mem + 0x2000, green, sizeof green);
                    Ops o;
                    p_set_rt rt{};
                    rt.n = 1;
                    rt.color[0] = &s.target;
                    o.add(OP_SET_RT, rt);
                    p_clear_color c{};
                    c.mask = 0xf;
                    memcpy(c.rgba, BG, 16);
                    o.add(OP_CLEAR_COLOR, c);
                    o.add(OP_BIND_PROGRAM, p_bind_program{&c3.p, 3});
                    o.add(OP_BIND_UBO, p_bind_buf{1, 0, HOST + 0x2000, 16});
                    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
                    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
                    row.change(s, o);
                    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1}).submit();
                    expect(s, all_red, row.what);
                }
            },
            {{"KEZ_DIRTY", mode}});
        EXPECT_EQ(r.code, 0) << mode << "\n" << r.err;
    }
}

// A colour from c3, also through a size-0 binding, which binds what the pool offers.
TEST(ReplayDraws, DescriptorsOfTheDraws) {
    const ChildRun r = run([](Scene& s) {
        const float green[4] = {0, 1, 0, 1};
        memcpy(s.mem + 0x2000, green, 16);
        Picture all_green(SIZE, SIZE);
        all_green.fill(GREEN8);
        FullProgram c3(SAMPLE_SHADER_C3COLOUR_PS);
        for (uint64_t size : {16ull, 0ull}) {
            full_draw(s, c3, [&](Ops& o) { o.add(OP_BIND_UBO, p_bind_buf{1, 0, HOST + 0x2000, size}); });
            expect(s, all_green, size ? "c3" : "c3-size0");
        }
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A 2x1 texture (red, green) over the whole target, sampled through its handle's view and
// sampler: nearest splits the picture in halves, linear blends between the texel centres (the
// edge quarters, where the wrap mode decides, are not compared). An unbound handle samples the
// cleared placeholder: 0.
TEST(ReplayDraws, TexturedQuads) {
    const ChildRun r = run([](Scene& s) {
        // The texels in guest memory: the first row of a block-linear texture is linear.
        const uint8_t texels[8] = {255, 0, 0, 255, 0, 255, 0, 255};
        memcpy(s.mem + 0x8000, texels, sizeof texels);
        TexDesc x;
        x.w = 2, x.h = 1;
        static tex_t two = make_tex(x, &s.pool, 0x8000);
        vk_texture_register(7, &two, nullptr);
        samp_par nearest{};
        nearest.lod_max = 1000.0f;
        vk_sampler_register(2, &nearest);
        samp_par linear = nearest;
        linear.minf = linear.magf = 1;
        vk_sampler_register(3, &linear);

        Picture halves(SIZE, SIZE), blend(SIZE, SIZE);
        for (uint32_t y = 0; y < SIZE; y++)
            for (uint32_t px = 0; px < SIZE; px++) {
                const size_t i = (size_t)y * SIZE + px;
                const float u = ((float)px + 0.5f) / SIZE;
                memcpy(&halves.rgba[4 * i], u < 0.5f ? RED8 : GREEN8, 4);
                const float f = u * 2 - 0.5f;
                blend.mask[i] = u > 0.25f && u < 0.75f;
                const float g = f < 0 ? 0 : f > 1 ? 1 : f;
                const uint8_t c[4] = {(uint8_t)std::lround(255 * (1 - g)), (uint8_t)std::lround(255 * g), 0, 255};
                memcpy(&blend.rgba[4 * i], c, 4);
            }
        FullProgram tex(SAMPLE_SHADER_TEXTURE_PS);
        full_draw(s, tex, [&](Ops& o) { o.add(OP_BIND_TEX, handles(1, 0, 1, {7 | 2u << 20})); });
        expect(s, halves, "texture-nearest");
        full_draw(s, tex, [&](Ops& o) { o.add(OP_BIND_TEX, handles(1, 0, 1, {7 | 3u << 20})); });
        expect(s, blend, "texture-linear");

        const uint8_t ZERO8[4] = {0, 0, 0, 0};
        Picture all_zero(SIZE, SIZE);
        all_zero.fill(ZERO8);
        full_draw(s, tex, [&](Ops& o) { o.add(OP_BIND_TEX, handles(1, 0, 1, {0})); });
        expect(s, all_zero, "unbound");
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The sample's doubler writes guest memory through the storage address that c0 holds (its
// first storage binding), read after the fence; an indirect dispatch takes its group count from
// guest memory: two groups double 128 words and leave the rest.
TEST(ReplayDraws, ComputeDoublesGuestMemory) {
    const ChildRun r = run([](Scene& s) {
        ComputeProgram prog;
        uint32_t* words = (uint32_t*)(s.mem + 0x4000);
        for (uint32_t k = 0; k < 256; k++) words[k] = k + 1;
        Ops o;
        o.add(OP_BIND_PROGRAM, p_bind_program{&prog.p, 32});
        o.add(OP_BIND_SSBO, p_bind_buf{5, 0, HOST + 0x4000, 1024});
        o.add(OP_DISPATCH, p_dispatch{1, 1, 1, 0, 0}).submit();
        for (uint32_t k = 0; k < 256; k++) CHILD_CHECK(words[k] == (k < 64 ? 2 * (k + 1) : k + 1));

        const uint32_t groups[3] = {2, 1, 1};
        memcpy(s.mem + 0x3000, groups, sizeof groups);
        o.add(OP_BIND_PROGRAM, p_bind_program{&prog.p, 32});
        o.add(OP_BIND_SSBO, p_bind_buf{5, 0, HOST + 0x4000, 1024});
        o.add(OP_DISPATCH_IND, p_dispatch_ind{HOST + 0x3000, 0}).submit();
        for (uint32_t k = 0; k < 256; k++)
            CHILD_CHECK(words[k] == (k < 64 ? 4 * (k + 1) : k < 128 ? 2 * (k + 1) : k + 1));
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// An indirect dispatch's group counts reach the shader through c0: a program that copies the
// bank's words at bytes 4 and 512 out through its storage address sees the arguments in guest
// memory, copied into the bank on the GPU; a direct dispatch after it sees its own size again,
// and a second indirect one its new arguments.
TEST(ReplayDraws, IndirectDispatchArgumentsInC0) {
    const ChildRun r = run([](Scene& s) {
        struct BankProgram {
            alignas(16) uint8_t ctl[NVN2_CTL_COPY] = {};
            prog_t p{};
        } prog;
        const SampleShader& cs = SAMPLE_SHADERS[SAMPLE_SHADER_BANK_CS];
        memcpy(prog.ctl, cs.control, SAMPLE_NVN2_CONTROL_SIZE);
        prog.p.magic = NVN_MAGIC_PROG;
        prog.p.nstage = 1;
        prog.p.sd[0] = {(uint64_t)(uintptr_t)cs.code, prog.ctl};
        prog.p.serial = 4401;
        uint32_t* out = (uint32_t*)(s.mem + 0x5000);
        auto dispatch = [&](const uint32_t* ind, p_dispatch direct) {
            for (int k = 0; k < 8; k++) out[k] = 0xeeeeeeee;
            Ops o;
            o.add(OP_BIND_PROGRAM, p_bind_program{&prog.p, 32});
            o.add(OP_BIND_SSBO, p_bind_buf{5, 0, HOST + 0x5000, 32});
            if (ind) {
                memcpy(s.mem + 0x3000, ind, 12);
                o.add(OP_DISPATCH_IND, p_dispatch_ind{HOST + 0x3000, 0});
            } else {
                o.add(OP_DISPATCH, direct);
            }
            o.submit();
        };
        auto saw = [&](uint32_t x, uint32_t y, uint32_t z) {
            const uint32_t want[8] = {x, y, z, x, y, z, 0xeeeeeeee, 0xeeeeeeee};
            for (int k = 0; k < 8; k++) {
                if (out[k] != want[k]) fprintf(stderr, "word %d: %#x, not %#x\n", k, out[k], want[k]);
                CHILD_CHECK(out[k] == want[k]);
            }
        };
        const uint32_t a[3] = {3, 2, 5}, b[3] = {1, 4, 1};
        dispatch(a, {});
        saw(3, 2, 5);
        dispatch(nullptr, p_dispatch{2, 1, 4, 0, 0});
        saw(2, 1, 4);
        dispatch(b, {});
        saw(1, 4, 1);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}
