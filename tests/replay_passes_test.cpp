// Render targets, passes, clears and barriers of the replay. The scissor and the extent of a pass
// without attachments are checked on plain replay states; clears run on lavapipe with the
// validation layer (vkdev_util.h), each case in a child of its own, submitted through the Vulkan
// back end's table and read back from the texture cache's images; barriers, feedback-loop layout
// moves and inline uploads are read from the command log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cmdlog.h"
#include "nvn/gfx.h"
#include "nvn/nvn_ops.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vktex_util.h"

namespace {

constexpr int F_DEPTH24_STENCIL8 = 53;

p_set_rt targets(const tex_t* color, const tex_t* depth) {
    p_set_rt r{};
    r.n = color ? 1 : 0;
    r.color[0] = color;
    r.depth = depth;
    return r;
}

p_clear_color colour(float r, float g, float b, float a, int mask = 0xf) {
    p_clear_color c{};
    c.index = 0;
    c.mask = mask;
    c.rgba[0] = r, c.rgba[1] = g, c.rgba[2] = b, c.rgba[3] = a;
    return c;
}

p_scissor scissor(int x, int y, int w, int h) { return p_scissor{x, y, w, h, 0}; }

tex_t gpu_texture(uint64_t off, int format, uint32_t w, uint32_t h) {
    static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
    TexDesc x;
    x.format = format;
    x.w = w, x.h = h;
    return make_tex(x, &pool, (int64_t)off);
}

int count(const std::vector<CmdLogEntry>& log, const char* name) {
    int n = 0;
    for (const CmdLogEntry& e : log) n += !strcmp(e.name, name);
    return n;
}

int lines(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

// ---- plain replay states ----

TEST(ReplayPasses, ScissorInPassPixels) {
    struct Case {
        p_scissor s;
        uint32_t scale;
        VkRect2D want;
    };
    const Case cases[] = {
        {scissor(10, 10, 20, 20), 2, {{20, 20}, {40, 40}}},
        {scissor(10, 10, 20, 20), 1, {{10, 10}, {20, 20}}},
        {scissor(-5, -5, 20, 20), 1, {{0, 0}, {15, 15}}},
        {scissor(90, 90, 50, 50), 1, {{90, 90}, {10, 10}}},
        {scissor(200, 10, 20, 20), 1, {{0, 0}, {0, 0}}},
        {scissor(60, 60, 20, 20), 2, {{0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        VkExec ex{};
        ex.pass_w = ex.pass_h = 100;
        ex.pass_scale = c.scale;
        ex.has_scissor = 1;
        ex.scissor = c.s;
        const VkRect2D r = vk_exec_scissor(&ex);
        SCOPED_TRACE(std::to_string(c.s.x) + "," + std::to_string(c.s.y) + " scale " + std::to_string(c.scale));
        EXPECT_EQ(r.offset.x, c.want.offset.x);
        EXPECT_EQ(r.offset.y, c.want.offset.y);
        EXPECT_EQ(r.extent.width, c.want.extent.width);
        EXPECT_EQ(r.extent.height, c.want.extent.height);
    }
    VkExec ex{};
    ex.pass_w = 64, ex.pass_h = 32;
    const VkRect2D whole = vk_exec_scissor(&ex);
    EXPECT_EQ(whole.extent.width, 64u);
    EXPECT_EQ(whole.extent.height, 32u);
    // Scissor 3 is used only once its bit is set.
    ex.scissor_n[3] = scissor(1, 2, 3, 4);
    EXPECT_EQ(vk_exec_scissor_at(&ex, 3).extent.width, 64u);
    ex.scissor_mask = 1u << 3;
    EXPECT_EQ(vk_exec_scissor_at(&ex, 3).extent.width, 3u);
    EXPECT_EQ(vk_exec_scissor_at(&ex, 16).extent.width, 64u);
}

TEST(ReplayPasses, ExtentWithoutAttachments) {
    struct Case {
        bool vp;
        float v[4];
        bool sc;
        p_scissor s;
        uint32_t w, h;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {true, {0, 0, 0, 0}, true, scissor(0, 0, 100, 50), 100, 50},
        {true, {0, 0, 0.5f, 0.5f}, true, scissor(0, 0, 100, 50), 1, 1},
        {true, {0, 0, 1e9f, 1e9f}, false, {}, 16384, 16384},
        {true, {10, 20, 30.5f, 40}, false, {}, 41, 60},
        {true, {nan, 0, 8, 8}, false, {}, 1, 8},
        {false, {}, true, scissor(4, 4, 60, 30), 64, 34},
        {false, {}, false, {}, 1, 1},
        {true, {0, 0, 0, 0}, false, {}, 1, 1},
    };
    for (const Case& c : cases) {
        VkExec ex{};
        ex.has_vp = c.vp;
        memcpy(ex.vp[0], c.v, sizeof c.v);
        ex.has_scissor = c.sc;
        ex.scissor = c.s;
        uint32_t w = 0, h = 0;
        vk_exec_noatt_dims(&ex, &w, &h);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

TEST(ReplayPasses, DescribeWithoutTargets) {
    VkExec ex{};
    char buf[64];
    vk_exec_targets_describe(&ex, buf, sizeof buf);
    EXPECT_STREQ(buf, "no targets");
    EXPECT_EQ(vk_exec_targets_recent(&ex, 0), 0);
    EXPECT_EQ(vk_exec_targets_recent(&ex, 1), 0);
}

// ---- clears on lavapipe ----

ChildRun run(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
    return in_child(env, [&] {
        vk_sync_start();
        body();
    });
}

// A whole-target clear outside a pass, then one inside a pass restricted to the scissor; a clear
// with channel mask 0x7 is skipped and logged once.
TEST(ReplayPasses, ColourClears) {
    const ChildRun r = run({}, [] {
        static tex_t t = gpu_texture(0x10000, F_RGBA8, 64, 64);
        Ops o;
        o.add(OP_SET_RT, targets(&t, nullptr)).add(OP_CLEAR_COLOR, colour(1, 0, 0, 1)).submit();
        const VkTexImage* img = vk_texture_get(&t);
        CHILD_CHECK(img);
        std::vector<uint8_t> px = read_back(img, 4);
        for (size_t i = 0; i < px.size(); i += 4)
            CHILD_CHECK(px[i] == 0xff && px[i + 1] == 0 && px[i + 2] == 0 && px[i + 3] == 0xff);
        o.add(OP_SET_RT, targets(&t, nullptr))
            .add(OP_SCISSOR, scissor(10, 10, 20, 20))
            .add(OP_CLEAR_COLOR, colour(0, 1, 0, 1))
            .add(OP_CLEAR_COLOR, colour(0, 0, 1, 1, 0x7))
            .add(OP_CLEAR_COLOR, colour(0, 0, 1, 1, 0x7))
            .submit();
        px = read_back(img, 4);
        for (uint32_t y = 0; y < 64; y++)
            for (uint32_t x = 0; x < 64; x++) {
                const uint8_t* p = &px[(y * 64 + x) * 4];
                const bool in = x >= 10 && x < 30 && y >= 10 && y < 30;
                CHILD_CHECK(p[0] == (in ? 0 : 0xff) && p[1] == (in ? 0xff : 0) && p[2] == 0);
            }
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "colour clear with channel mask 0x7 is not replayed: skipped"), 1) << r.err;
}

// A shadow-map array is rendered at twice its size: a clear inside the scissor (10, 10, 20, 20)
// covers (20, 20, 40, 40) of the image.
TEST(ReplayPasses, ScissorScaledWithTheTarget) {
    const ChildRun r = run({{"KEZ_SHADOW_SCALE", "2"}}, [] {
        static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
        TexDesc x;
        x.target = NVN_TEXTURE_TARGET_2D_ARRAY;
        x.format = F_DEPTH16;
        x.w = x.h = 256, x.depth = 2;
        static tex_t d = make_tex(x, &pool, 0x1000000);
        Ops o;
        o.add(OP_SET_RT, targets(nullptr, &d))
            .add(OP_CLEAR_DS, p_clear_ds{1.0f, 1, 0, 0})
            .add(OP_SCISSOR, scissor(10, 10, 20, 20))
            .add(OP_CLEAR_DS, p_clear_ds{0.0f, 1, 0, 0})
            .submit();
        const VkTexImage* img = vk_texture_get(&d);
        CHILD_CHECK(img && img->scale == 2 && img->width == 512);
        const std::vector<uint8_t> px = read_back(img, 2, VK_IMAGE_ASPECT_DEPTH_BIT);
        int wrong = 0;
        for (uint32_t y = 0; y < 512; y++)
            for (uint32_t xx = 0; xx < 512; xx++) {
                uint16_t v;
                memcpy(&v, &px[(y * 512 + xx) * 2], 2);
                const bool in = xx >= 20 && xx < 60 && y >= 20 && y < 60;
                wrong += v != (in ? 0 : 0xffff);
            }
        CHILD_CHECK(wrong == 0);
    });
    expect_clean(r);
}

// Stencil mask 0x0f clears the whole stencil by default; with KEZ_STENCIL_MASK_FULL=0 only the
// depth is cleared, and the skipped stencil is logged once.
TEST(ReplayPasses, DepthStencilClearAndStencilMask) {
    for (const char* full : {(const char*)nullptr, "0"}) {
        SCOPED_TRACE(full ? "full 0" : "default");
        const ChildRun r = run({{"KEZ_STENCIL_MASK_FULL", full}}, [full] {
            static tex_t d = gpu_texture(0x40000, F_DEPTH24_STENCIL8, 32, 32);
            p_clear_ds c{0.5f, 1, 0x33, 0x0f};
            Ops o;
            o.add(OP_SET_RT, targets(nullptr, &d)).add(OP_CLEAR_DS, c).add(OP_CLEAR_DS, c).submit();
            const VkTexImage* img = vk_texture_get(&d);
            CHILD_CHECK(img && (img->aspect & VK_IMAGE_ASPECT_STENCIL_BIT));
            CHILD_CHECK(all_bytes(read_back(img, 1, VK_IMAGE_ASPECT_STENCIL_BIT), full ? 0 : 0x33));
            CHILD_CHECK(!all_bytes(read_back(img, 4, VK_IMAGE_ASPECT_DEPTH_BIT), 0));
        });
        expect_clean(r);
        EXPECT_EQ(lines(r.err, "stencil clear with mask 0xf is not replayed: skipped"), full ? 1 : 0) << r.err;
    }
}

// A 3D colour texture of depth 8 renders at level 1 as a 2D-array attachment of 4 layers; level 3
// of a 2-level texture is left out, logged once for the level key (a later level case too).
TEST(ReplayPasses, ThreeDTargetsAndLevelsLeftOut) {
    const ChildRun r = run({}, [] {
        static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
        TexDesc x;
        x.target = NVN_TEXTURE_TARGET_3D;
        x.w = x.h = 16, x.depth = 8, x.levels = 2;
        static tex_t t3 = make_tex(x, &pool, 0x100000);
        TexDesc y;
        y.levels = 2;
        static tex_t t2 = make_tex(y, &pool, 0x200000);
        VkExec ex{};
        ex.rt = targets(&t3, nullptr);
        ex.rt.has_cview[0] = 1;
        ex.rt.cview[0].set_levels = 1;
        ex.rt.cview[0].base_level = 1;
        resolve_rt(&ex);
        CHILD_CHECK(ex.color[0].image && ex.color[0].is3d && ex.color[0].layers == 4 && ex.color[0].base_layer == 0);
        CHILD_CHECK(ex.color[0].view_type == VK_IMAGE_VIEW_TYPE_2D_ARRAY && ex.color[0].width == 8);
        CHILD_CHECK(ex.pass_layers == 4 && ex.pass_w == 8 && !ex.pass_noatt);
        for (const tex_t* t : {&t2, &t2}) {
            VkExec ey{};
            ey.rt = targets(t, nullptr);
            ey.rt.has_cview[0] = 1;
            ey.rt.cview[0].set_levels = 1;
            ey.rt.cview[0].base_level = 3;
            resolve_rt(&ey);
            CHILD_CHECK(!ey.color[0].image && ey.color[0].tex == t && ey.pass_noatt);
        }
        VkExec ez{};
        ez.rt = targets(&t3, nullptr);
        ez.rt.has_cview[0] = 1;
        ez.rt.cview[0].set_levels = 1;
        ez.rt.cview[0].base_level = 1;
        ez.rt.cview[0].set_layers = 1;
        ez.rt.cview[0].min_layer = 1;
        ez.rt.cview[0].nlayers = 1;
        resolve_rt(&ez);
        CHILD_CHECK(ez.color[0].image && ez.color[0].layers == 1 && ez.color[0].base_layer == 1);
        ez.rt_resolved = 0;
        ez.rt.cview[0].base_level = 5;
        resolve_rt(&ez);
        CHILD_CHECK(!ez.color[0].image);
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "render target level 3 of a 2-level texture: left out"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "-level texture: left out"), 1) << r.err;
}

// ---- 3D block-compressed targets ----

constexpr int F_BC3 = 68, F_RGBA32UI = 47;

tex_t bc3_3d(uint64_t off, uint32_t w, uint32_t h, uint32_t depth) {
    static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
    TexDesc x;
    x.target = NVN_TEXTURE_TARGET_3D;
    x.format = F_BC3;
    x.w = w, x.h = h, x.depth = depth;
    return make_tex(x, &pool, (int64_t)off);
}

// The target through an RGBA32UI view: one texel a block.
p_set_rt through_view(const tex_t* t) {
    p_set_rt rt = targets(t, nullptr);
    rt.has_cview[0] = 1;
    rt.cview[0].set_format = 1;
    rt.cview[0].format = F_RGBA32UI;
    return rt;
}

// A clear colour whose bits are the block written.
p_clear_color block(uint32_t v) {
    p_clear_color c = colour(0, 0, 0, 0);
    for (int i = 0; i < 4; i++) {
        const uint32_t w = v + (uint32_t)i;
        memcpy(&c.rgba[i], &w, 4);
    }
    return c;
}

// Block (bx, by) of a 16x16 level read back: rows of 4 blocks of 16 bytes (read_back packs w * h
// bytes, 1 per texel).
bool block_at(const std::vector<uint8_t>& px, uint32_t bx, uint32_t by, uint32_t v) {
    const uint8_t* b = &px[(by * 4 + bx) * 16];
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t w;
        memcpy(&w, b + 4 * i, 4);
        if (w != v + i) return false;
    }
    return true;
}

// A 3D BC3 target drawn through its substitute: a clear inside a pass reaches the texture's
// blocks. Texels written into the texture between two passes survive the second pass's copy back.
// The 65th distinct target level is left out, logged once.
TEST(ReplayPasses, ThreeDBlockCompressedThroughSubstitutes) {
    const ChildRun r = run({}, [] {
        static tex_t bc[66];
        bc[0] = bc3_3d(0x400000, 16, 16, 4);
        for (int i = 1; i < 66; i++) bc[i] = bc3_3d(0x500000 + 0x1000 * (uint64_t)i, 4, 4, 1);
        Ops o;
        o.add(OP_SET_RT, through_view(&bc[0])).add(OP_CLEAR_COLOR, block(0x1000)).submit();
        const VkTexImage* img = vk_texture_get(&bc[0]);
        CHILD_CHECK(img && img->type == VK_IMAGE_TYPE_3D && !img->block_views);
        std::vector<uint8_t> px = read_back(img, 1);
        for (uint32_t by = 0; by < 4; by++)
            for (uint32_t bx = 0; bx < 4; bx++) CHILD_CHECK(block_at(px, bx, by, 0x1000));

        // The game writes block (2, 2); the next pass clears block (0, 0) only.
        uint32_t written[4] = {0x2000, 0x2001, 0x2002, 0x2003};
        const NVNcopyRegion box{8, 8, 0, 4, 4, 1};
        gfx_vulkan_backend.write_texels(&bc[0], nullptr, &box, (const uint8_t*)written, 16, 16);
        o.add(OP_SCISSOR, scissor(0, 0, 1, 1)).add(OP_CLEAR_COLOR, block(0x3000)).submit();
        px = read_back(img, 1);
        CHILD_CHECK(block_at(px, 0, 0, 0x3000));
        CHILD_CHECK(block_at(px, 2, 2, 0x2000));
        CHILD_CHECK(block_at(px, 1, 1, 0x1000));

        // 64 substitutes in all, then one more is left out.
        for (int i = 1; i < 66; i++) o.add(OP_SET_RT, through_view(&bc[i])).add(OP_CLEAR_COLOR, block(0x4000));
        o.submit();
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk: 3D BC render target 16x16x4 level 0 drawn through a 4x4 x 4 stand-in"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "vk: more than 64 3D BC render targets: the others are left out"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "render target format 0x44 (4x4) through view format 0x2f: no block view, left out"), 1)
        << r.err;
}

// A block written into a 3D BC3 target by a buffer-to-texture copy after a pass drew through its
// substitute survives the next pass's copy back: a GPU write refills the substitute as an upload
// does. A 6x6x2 target, whose last blocks lie partly outside its level, gets every block drawn
// back, the edge ones too, in both slices.
TEST(ReplayPasses, ThreeDBlockCompressedSubstitutesKeepGpuWrites) {
    const ChildRun r = run({}, [] {
        constexpr uint64_t HOST = 0x5200000000ull;
        uint8_t* h = host_at(HOST, 0x10000);
        if (!h) return;
        static pool_t host = make_pool(POOL_CPU_CACHED, HOST, 0x10000);
        CHILD_CHECK(vk_pool_init(&host) == 1);
        static tex_t t = bc3_3d(0x400000, 16, 16, 4);
        Ops o;
        o.add(OP_SET_RT, through_view(&t)).add(OP_CLEAR_COLOR, block(0x1000)).submit();
        const VkTexImage* img = vk_texture_get(&t);
        CHILD_CHECK(img != nullptr);
        if (!img) return;
        const uint32_t written[4] = {0x2000, 0x2001, 0x2002, 0x2003};
        memcpy(h, written, sizeof written);
        p_copy_b2t c{};
        c.src = HOST;
        c.tex = &t;
        c.r = {8, 8, 0, 4, 4, 1};
        o.add(OP_COPY_B2T, c).submit();
        o.add(OP_SET_RT, through_view(&t)).add(OP_SCISSOR, scissor(0, 0, 1, 1)).add(OP_CLEAR_COLOR, block(0x3000)).submit();
        const std::vector<uint8_t> px = read_back(img, 1);
        CHILD_CHECK(block_at(px, 0, 0, 0x3000));
        CHILD_CHECK(block_at(px, 2, 2, 0x2000));
        CHILD_CHECK(block_at(px, 1, 1, 0x1000));

        static tex_t odd = bc3_3d(0x500000, 6, 6, 2);
        o.add(OP_SET_RT, through_view(&odd)).add(OP_SCISSOR, scissor(0, 0, 64, 64)).add(OP_CLEAR_COLOR, block(0x4000));
        o.submit();
        o.add(OP_SET_RT, through_view(&odd)).add(OP_CLEAR_COLOR, block(0x5000)).submit();
        o.add(OP_SET_RT, through_view(&odd)).add(OP_SCISSOR, scissor(1, 1, 1, 1)).add(OP_CLEAR_COLOR, block(0x6000));
        o.submit();
        // Both slices, 2 x 2 blocks each, as ReadTexels gives them: block (1, 1), the corner
        // whose texels are mostly outside the level, holds the last clear.
        std::vector<uint8_t> got(2 * 2 * 2 * 16);
        const NVNcopyRegion all{0, 0, 0, 6, 6, 2};
        gfx_vulkan_backend.read_texels(&odd, nullptr, &all, got.data(), 0, 0);
        for (uint32_t z = 0; z < 2; z++)
            for (uint32_t k = 0; k < 4; k++) {
                uint32_t w[4];
                memcpy(w, &got[(z * 4 + k) * 16], 16);
                const uint32_t v = k == 3 ? 0x6000 : 0x5000;
                const bool ok = w[0] == v && w[1] == v + 1 && w[2] == v + 2 && w[3] == v + 3;
                if (!ok) fprintf(stderr, "slice %u block %u: %#x %#x %#x %#x\n", z, k, w[0], w[1], w[2], w[3]);
                CHILD_CHECK(ok);
            }
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk: 3D BC render target 6x6x2 level 0 drawn through a 2x2 x 2 stand-in"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "edge blocks"), 0) << r.err;
}

// ---- the command log ----

// Two barriers in a row record one; a pass whose depth target is in the feedback-loop set moves
// it into that layout, and the next pass without it moves it back once (fb_layouts + 1); the same
// set twice moves nothing.
TEST(ReplayPasses, BarriersAndFeedbackLayouts) {
    const ChildRun r = run({}, [] {
        static tex_t c = gpu_texture(0x80000, F_RGBA8, 16, 16);
        static tex_t d = gpu_texture(0xc0000, F_DEPTH24_STENCIL8, 16, 16);
        const VkTexImage* dimg = vk_texture_get(&d);
        CHILD_CHECK(dimg && vk_texture_get(&c));
        Ops o;
        cmdlog_start(1);
        o.add(OP_BARRIER, p_barrier{}).add(OP_BARRIER, p_barrier{}).submit();
        std::vector<CmdLogEntry> log = cmdlog_take();
        CHILD_CHECK(count(log, "vkCmdPipelineBarrier2") == 1);

        vk_ctx()->feedback = VK_FEEDBACK_LAYOUT;
        entry(dimg)->pub.fb_learned = 1;
        const uint64_t layouts0 = vk_exec_frame.fb_layouts;
        const p_clear_ds ds{0.5f, 1, 0, 0};
        o.add(OP_SCISSOR, scissor(0, 0, 8, 8))
            .add(OP_SET_RT, targets(&c, &d))
            .add(OP_CLEAR_DS, ds)
            .add(OP_SET_RT, targets(&c, nullptr))
            .add(OP_CLEAR_COLOR, colour(1, 1, 1, 1))
            .submit();
        log = cmdlog_take();
        std::vector<std::vector<uint64_t>> barriers;
        for (const CmdLogEntry& e : log)
            if (!strcmp(e.name, "vkCmdPipelineBarrier2")) barriers.push_back(e.args);
        // Into the feedback-loop layout at the first pass, back at the second.
        CHILD_CHECK(barriers.size() >= 2);
        const uint64_t FBL = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
        CHILD_CHECK(barriers[0].size() == 4 && barriers[0][1] == 1 && barriers[0][2] == VK_IMAGE_LAYOUT_GENERAL &&
                    barriers[0][3] == FBL);
        CHILD_CHECK(barriers[1].size() == 4 && barriers[1][1] == 1 && barriers[1][2] == FBL &&
                    barriers[1][3] == VK_IMAGE_LAYOUT_GENERAL);
        CHILD_CHECK(vk_exec_frame.fb_layouts - layouts0 == 2);
        CHILD_CHECK(count(log, "vkCmdBeginRendering") == 2 && count(log, "vkCmdEndRendering") == 2);

        // The same feedback set twice: the second pass orders with a memory barrier alone; the end
        // of the submission moves the depth target back.
        o.add(OP_SET_RT, targets(&c, &d))
            .add(OP_CLEAR_DS, ds)
            .add(OP_SET_RT, targets(nullptr, &d))
            .add(OP_CLEAR_DS, ds)
            .submit();
        log = cmdlog_take();
        std::vector<uint64_t> moves;
        for (const CmdLogEntry& e : log)
            if (!strcmp(e.name, "vkCmdPipelineBarrier2")) moves.push_back(e.args[1]);
        CHILD_CHECK(count(log, "vkCmdBeginRendering") == 2);
        CHILD_CHECK((moves == std::vector<uint64_t>{1, 0, 1}));
        cmdlog_stop();
        vk_ctx()->feedback = VK_FEEDBACK_RESTART;
    });
    expect_clean(r);
}

// The draw handler stands in for the texture code: at each draw it records an inline upload.
int g_inline_draws;
int g_inline_reopen = -1;
VkCommandBuffer g_inline_cb;

}  // namespace

extern "C" void __real__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* p);
extern "C" void __wrap__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* p) {
    if (!g_inline_draws || (op != OP_DRAW && op != OP_DRAW_IDX)) return __real__Z15vk_exec_op_drawP6VkExecjPKv(ex, op, p);
    int reopen = -1;
    g_inline_cb = vk_exec_inline_begin(&reopen);
    g_inline_reopen = reopen;
    vk_exec_inline_end(reopen);
}

namespace {

// An inline upload while a pass is open ends the pass and opens it again on the same targets.
TEST(ReplayPasses, InlineUploadInsideAPass) {
    const ChildRun r = run({}, [] {
        static tex_t c = gpu_texture(0x300000, F_RGBA8, 16, 16);
        CHILD_CHECK(vk_texture_get(&c));
        Ops o;
        cmdlog_start(1);
        g_inline_draws = 1;
        o.add(OP_SET_RT, targets(&c, nullptr))
            .add(OP_SCISSOR, scissor(0, 0, 8, 8))
            .add(OP_CLEAR_COLOR, colour(1, 1, 1, 1))
            .add(OP_DRAW, p_draw{})
            .submit();
        g_inline_draws = 0;
        const std::vector<CmdLogEntry> log = cmdlog_take();
        cmdlog_stop();
        CHILD_CHECK(g_inline_cb != VK_NULL_HANDLE && g_inline_reopen == 1);
        std::string seq;
        for (const CmdLogEntry& e : log)
            if (strcmp(e.name, "vkCmdPipelineBarrier2")) seq += std::string(e.name) + " ";
        CHILD_CHECK(seq ==
                    "vkCmdBeginRendering vkCmdClearAttachments vkCmdEndRendering vkCmdBeginRendering "
                    "vkCmdEndRendering ");
        if (seq != "vkCmdBeginRendering vkCmdClearAttachments vkCmdEndRendering vkCmdBeginRendering "
                   "vkCmdEndRendering ")
            fprintf(stderr, "sequence: %s\n", seq.c_str());
    });
    expect_clean(r);
}

// Inline uploads get no command buffer from a thread that is not recording.
TEST(ReplayPasses, InlineUploadOutsideRecording) {
    const ChildRun r = run({}, [] {
        int reopen = 7;
        CHILD_CHECK(vk_exec_inline_begin(&reopen) == VK_NULL_HANDLE && reopen == 0);
        CHILD_CHECK(vk_exec_inline_buffer(256) == VK_NULL_HANDLE);
    });
    expect_clean(r);
}

}  // namespace
