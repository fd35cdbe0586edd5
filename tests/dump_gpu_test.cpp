// Frame dumps on lavapipe (vkdev_util.h: a child each, validation layer on): a dumped frame's
// render pass copies its targets on the GPU (lavapipe keeps D24S8 as D32S8), the completion thread writes their pictures, which
// equal the images read back, and passes.txt and images.txt describe them; a block-compressed
// texture queued as a lookup texture is written as its blocks, one picture per layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stb_image.h>

#include "nvn/gfx.h"
#include "nvn/nvn_ops.h"
#include "re_util.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_dump.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vktex_util.h"

namespace dump_gpu_test {

namespace {

// Each case runs its body in a child process through dumped(), which sets the dump's environment,
// starts the sync thread and zeroes the frame counter. The body puts textures into one shared
// pool, submits clears as command batches, and calls vk_dump_present(1) before it opens a picture,
// because that call ends the dumped frame. Pictures are checked in the child, where the live
// images can be read back for comparison. The text files and the child's standard error are
// checked in the parent once the child has ended.
constexpr int F_DEPTH24_STENCIL8 = 53, F_BC3 = 68;

p_clear_color colour(float r, float g, float b, float a) {
    p_clear_color c{};
    c.mask = 0xf;
    c.rgba[0] = r, c.rgba[1] = g, c.rgba[2] = b, c.rgba[3] = a;
    return c;
}

// A file that cannot be opened gives an empty string, so a missing text file shows up as a failed
// comparison or search.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// mkdtemp writes the final name over the X characters, so the template must be a writable array
// and not a string literal. If it fails, the dump goes straight into /tmp.
std::string temp_dir() {
    char tmpl[] = "/tmp/kez-dumpgpu-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// Forces four channels, so the size is w * h * 4 whatever the file holds. A file that cannot be
// opened gives an empty vector and leaves w and h as they were, so a caller that checks only the
// size has to start from other values.
std::vector<uint8_t> load_png(const std::string& path, int* w, int* h) {
    int n = 0;
    uint8_t* d = stbi_load(path.c_str(), w, h, &n, 4);
    std::vector<uint8_t> px;
    if (d) px.assign(d, d + (size_t)*w * *h * 4);
    stbi_image_free(d);
    return px;
}

// Addresses and fences vary between runs.
std::string masked(const std::string& text) {
    return re_replace(re_replace(text, "addr 0x[0-9a-f]+", "addr A"), "fence [0-9]+", "fence F");
}

// Runs body on lavapipe in a child with frame 1 dumped into dir (and the extra settings).
ChildRun dumped(const std::string& dir, std::vector<std::pair<const char*, const char*>> env,
                const std::function<void()>& body) {
    env.push_back({"KEZ_DUMP", "1"});
    // Only the pointer is stored, so dir has to outlive in_child; it is the caller's string, which
    // does.
    env.push_back({"KEZ_DUMP_DIR", dir.c_str()});
    return in_child(env, [&] {
        vk_sync_start();
        // The count starts at 0 so that what the body submits falls in frame 1, the frame KEZ_DUMP
        // names and vk_dump_present(1) ends.
        gfx_counters.frames = 0;
        body();
    });
}

// Made on first use, which happens inside a child, so each child has a pool of its own. Texture
// offsets count from GPU_WINDOW, and the cases choose them far enough apart that textures of one
// child do not overlap.
pool_t* gpu_pool() {
    static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
    return &pool;
}

TEST(DumpGpu, TargetPicturesEqualTheImages) {
    const std::string dir = temp_dir();
    const ChildRun r = dumped(dir, {}, [&] {
        pool_t& pool = *gpu_pool();
        TexDesc x;
        x.format = F_RGBA8;
        x.w = 64, x.h = 32;
        // Static, so that a pointer kept beyond the body stays valid until the child exits. The
        // last argument is the offset in the pool; the 64 x 32 x 4 = 8192 bytes of texels end well
        // before the depth texture at 0x100000.
        static tex_t c = make_tex(x, &pool, 0x10000);
        x.format = F_DEPTH24_STENCIL8;
        static tex_t d = make_tex(x, &pool, 0x100000);
        p_set_rt rt{};
        rt.n = 1;
        rt.color[0] = &c;
        rt.depth = &d;
        Ops o;
        // The order decides the picture: red and depth 0.5 are cleared over the whole target
        // before the scissor is set, and the second colour then reaches only the 16x8 rectangle at
        // 8,4. Red is left around it, so the colour image has two distinct values and the depth
        // image one.
        o.add(OP_SET_RT, rt)
            .add(OP_CLEAR_COLOR, colour(1, 0, 0, 1))
            .add(OP_CLEAR_DS, p_clear_ds{0.5f, 1, 0, 0})
            .add(OP_SCISSOR, p_scissor{8, 4, 16, 8, 0})
            .add(OP_CLEAR_COLOR, colour(0, 1, 0.5f, 1))
            .submit();
        vk_dump_present(1);
        const VkTexImage* img = vk_texture_get(&c);
        CHILD_CHECK(img);
        if (!img) return;
        // Four bytes a texel, the layout load_png returns, so the two vectors can be compared byte
        // for byte.
        const std::vector<uint8_t> want = read_back(img, 4);
        int w = 0, h = 0;
        const std::vector<uint8_t> got = load_png(dir + "/pass_0000_t0_64x32_37_rgba8.png", &w, &h);
        CHILD_CHECK(w == 64 && h == 32);
        CHILD_CHECK(got == want);
        // The first byte is 0 although the depth is 0.5 everywhere, so the picture does not show a
        // single depth as mid grey; the real value is checked in images.txt below. w and h still
        // hold 64 and 32 from the colour picture, so the check for an empty vector is what catches
        // a missing file.
        const std::vector<uint8_t> depth = load_png(dir + "/pass_0000_td_64x32_130_d32fs8.png", &w, &h);
        CHILD_CHECK(w == 64 && h == 32 && !depth.empty() && depth[0] == 0);
    });
    expect_clean(r);
    // Both clears land in one render pass, and clears are not draws, hence one heading with draws
    // 0. The depth line shows both formats: 0x35 is 53, the format asked for, and 130 is the
    // Vulkan format that holds it.
    EXPECT_EQ(masked(read_file(dir + "/passes.txt")),
              "pass 0000: render pass, draws 0, area 64x32 layers 1, fence F, frame 1\n"
              "  t0: nvn 0x25 rgba8(37) 64x32 level 0 layers 0+1 samples 1 addr A -> pass_0000_t0_64x32_37_rgba8.png\n"
              "  td: nvn 0x35 d32fs8(130) 64x32 level 0 layers 0+1 samples 1 addr A -> pass_0000_td_64x32_130_d32fs8.png\n")
        << r.err;
    const std::string images = read_file(dir + "/images.txt");
    // Blue 0.5 is stored as 128 of 255, which reads back as 0.501961. The rectangle covers rows 4
    // to 11 and so reaches into the first 8 of the 32 rows, which fits two distinct values in the
    // top quarter.
    EXPECT_NE(images.find("pass_0000_t0_64x32_37_rgba8 64x32x1 min 0 0 0 1 max 1 1 0.501961 1 distinct 2 top-quarter 2 nan 0\n"),
              std::string::npos)
        << images;
    EXPECT_NE(images.find("pass_0000_td_64x32_130_d32fs8 64x32x1 min 0.5 0 0 1 max 0.5 0 0 1 distinct 1"), std::string::npos)
        << images;
    EXPECT_TRUE(has_text(r.err, "vk_dump: frames 1..1: 1 passes and dispatches, about 0 MB of PNGs in " + dir)) << r.err;
}

// Each layer of a BC3 array texture queued during a pass becomes a picture of its blocks
// (4x4 blocks of R32G32B32A32_UINT for 16x16 texels); queued again in the same dump it is not
// copied twice.
TEST(DumpGpu, CompressedLookupTexturesAsBlocks) {
    const std::string dir = temp_dir();
    const ChildRun r = dumped(dir, {}, [&] {
        pool_t& pool = *gpu_pool();
        TexDesc x;
        x.format = F_BC3;
        x.target = NVN_TEXTURE_TARGET_2D_ARRAY;
        x.w = x.h = 16, x.depth = 2;
        static tex_t bc = make_tex(x, &pool, 0x200000);
        // Starts again from defaults, so the target texture does not inherit the block format, the
        // array target or the depth of 2.
        x = TexDesc{};
        x.w = x.h = 8;
        static tex_t c = make_tex(x, &pool, 0x10000);
        const VkTexImage* img = vk_texture_get(&bc);
        CHILD_CHECK(img && img->layers == 2);
        if (!img) return;
        vk_dump_init();  // the first submission would set it up
        vk_dump_queue_lut(img, 7);
        vk_dump_queue_lut(img, 7);
        p_set_rt rt{};
        rt.n = 1;
        rt.color[0] = &c;
        Ops o;
        o.add(OP_SET_RT, rt).add(OP_SCISSOR, p_scissor{0, 0, 4, 4, 0}).add(OP_CLEAR_COLOR, colour(0, 0, 1, 1)).submit();
        // The third request comes after the first pass was submitted. The second clear exists to
        // give it a pass it could wrongly be copied in.
        vk_dump_queue_lut(img, 7);
        o.add(OP_SET_RT, rt).add(OP_SCISSOR, p_scissor{0, 0, 2, 2, 0}).add(OP_CLEAR_COLOR, colour(0, 1, 1, 1)).submit();
        vk_dump_present(1);
        for (int layer = 0; layer < 2; layer++) {
            // Reset for each layer, so a missing picture cannot pass with the size of the one
            // before. 16 texels are 4 blocks across, hence 4x4.
            int w = 0, h = 0;
            load_png(dir + "/pass_0000_tex7_L" + std::to_string(layer) + "_16x16x1_137_vk137_blocks.png", &w, &h);
            CHILD_CHECK(w == 4 && h == 4);
        }
    });
    expect_clean(r);
    const std::string text = read_file(dir + "/passes.txt");
    EXPECT_NE(text.find("  2D tex 7 -> pass_0000_tex7_L0_16x16x1_137_vk137_blocks.png\n"
                        "  2D tex 7 -> pass_0000_tex7_L1_16x16x1_137_vk137_blocks.png\n"),
              std::string::npos)
        << text;
    // The search starts at the second pass's heading, so the two lines in pass 0000 do not count.
    EXPECT_EQ(text.find("tex7", text.find("pass 0001")), std::string::npos) << text;
    EXPECT_NE(read_file(dir + "/images.txt").find("pass_0000_tex7_L1_16x16x1_137_vk137_blocks 4x4x1 "), std::string::npos);
}

// Bindings of registered textures and a sampler: their lines, the small RGBA8 texture queued by
// itself, the BC3 texture named in KEZ_DUMP_TEX written as its blocks, a separate sampler; a
// dispatch's storage image is resolved (its copy needs the walk's command buffer: refused here).
TEST(DumpGpu, RegisteredBindings) {
    const std::string dir = temp_dir();
    // Number 7 is the BC3 texture registered below; no texture in this case is 64x64.
    const ChildRun r = dumped(dir, {{"KEZ_DUMP_TEX", "7,64x64"}}, [&] {
        pool_t& pool = *gpu_pool();
        TexDesc x;
        x.w = x.h = 16;
        static tex_t small = make_tex(x, &pool, 0x300000);
        x.format = F_BC3;
        static tex_t bc = make_tex(x, &pool, 0x310000);
        x = TexDesc{};
        x.w = x.h = 32;
        static tex_t store = make_tex(x, &pool, 0x320000);
        static tex_t target = make_tex(x, &pool, 0x330000);
        vk_texture_register(5, &small, nullptr);
        vk_texture_register(7, &bc, nullptr);
        vk_texture_register(9, &store, nullptr);
        samp_par sp{};
        // These values come back in words in the line expected below: minf 5 as L_mipL, and the
        // wraps 1, 7 and 0 as repeat, clamp_edge and clamp.
        sp.minf = 5, sp.magf = 1, sp.ws = 1, sp.wt = 7, sp.wr = 0;
        sp.lod_min = 0, sp.lod_max = 10, sp.lod_bias = 0.5f, sp.aniso = 4;
        vk_sampler_register(3, &sp);
        vk_dump_init();

        // The bindings below keep pointers to these. pair has count 2 from slot 0, so one binding
        // covers slots 0 and 1 and gives two lines in passes.txt.
        static GfxShaderRes pair{}, sep{}, img{};
        pair.slot = 0, pair.count = 2, pair.type = 3, pair.cbuf_slot = -1;
        sep = pair;
        sep.slot = 2, sep.count = 1, sep.separate = 1;
        img.slot = 1, img.count = 1, img.type = 3, img.flags = 4, img.cbuf_slot = -1;
        static VkPipeBinding b[3] = {};
        b[0].stage = GFX_STAGE_FS, b[0].kind = GFX_RES_TEX, b[0].type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[0].count = 2, b[0].res = &pair;
        b[1] = b[0];
        b[1].count = 1, b[1].res = &sep;
        b[2].stage = GFX_STAGE_CS, b[2].kind = GFX_RES_IMG, b[2].type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        b[2].count = 1, b[2].res = &img;
        VkPipeInfo draw{}, comp{};
        draw.n_bindings = 2, draw.bindings = b;
        comp.n_bindings = 1, comp.bindings = b + 2;
        VkExec ex{};
        // The texture number sits in the low bits and the sampler number from bit 20 up: texture 5
        // with sampler 3 is 0x300005. Slot 2 carries no sampler number, as its binding is marked
        // separate.
        ex.tex[1][0] = 5 | (3u << 20);
        ex.tex[1][1] = 7 | (3u << 20);
        ex.tex[1][2] = 5;
        ex.img[5][1] = 9;
        VkPipeState s{};
        // Comes before the clear is submitted: the textures it queues are copied by the next pass,
        // which is why their pictures are named pass_0000.
        vk_dump_draw(&ex, &s, VK_NULL_HANDLE, &draw);
        p_set_rt rt{};
        rt.n = 1;
        rt.color[0] = &target;
        Ops o;
        o.add(OP_SET_RT, rt).add(OP_SCISSOR, p_scissor{0, 0, 4, 4, 0}).add(OP_CLEAR_COLOR, colour(0, 0, 1, 1)).submit();
        const p_dispatch d{1, 1, 1, 0, 0};
        vk_dump_dispatch(&ex, nullptr, VK_NULL_HANDLE, &comp, &d);
        vk_dump_present(1);
        int w = 0, h = 0;
        load_png(dir + "/pass_0000_tex7_L0_16x16x1_137_vk137_blocks.png", &w, &h);
        CHILD_CHECK(w == 4 && h == 4);
        // w and h still hold 4 from the block picture, so 16x16 shows that this file was really
        // loaded.
        load_png(dir + "/pass_0000_tex5_L0_16x16x1_37_rgba8.png", &w, &h);
        CHILD_CHECK(w == 16 && h == 16);
    });
    expect_clean(r);
    const std::string text = read_file(dir + "/passes.txt");
    const std::string samp = " | samp 3: mag L min L_mipL (vk min L mip L) wrap repeat/clamp_edge/clamp aniso 4 lod 0..10 bias 0.5";
    // Each string may stand anywhere in the file; only lines joined in one string are checked for
    // order. The explicit std::string gives all elements one type, which the braced list needs.
    // The addresses are the pool's start plus the texture's offset, as in 0x8000300000 for
    // 0x300000.
    for (const std::string& want : {
             "    fs tex slot 0 decl 2D: tex 5 rgba8(37) 16x16x1 levels 1 layers 1 image 2D" + samp + " | addr 0x8000300000 ",
             "    fs tex slot 1 decl 2D: tex 7 vk137(137) 16x16x1 levels 1 layers 1 image 2D" + samp + " | addr 0x8000310000 ",
             std::string("    fs tex slot 2 decl 2D: tex 5 rgba8(37) 16x16x1 levels 1 layers 1 image 2D | separate sampler "
                         "(not replayed: default sampler) | addr "),
             std::string("  2D tex 5 -> pass_0000_tex5_L0_16x16x1_37_rgba8.png\n"
                         "  2D tex 7 -> pass_0000_tex7_L0_16x16x1_137_vk137_blocks.png\n"),
             std::string("pass 0001: dispatch 1x1x1 cs 0000000000000000 prog 0 caller 0, fence 0\n"
                         "    cs img slot 1 decl 2D store: tex 9 rgba8(37) 32x32x1 levels 1 layers 1 image 2D | addr "),
             std::string("  writes img slot 1 level 0 layer 0 depth 1 -> pass_0001_img1_32x32_37_rgba8.png skipped: host "
                         "buffer allocation failed\n"),
         })
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace
}  // namespace dump_gpu_test
