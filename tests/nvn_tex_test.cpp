// Texture layout: bytes per block of the NVN formats, and the sizes, shifts and alignments of
// whole textures (block-linear, layered, multisampled, minimal, pitch-linear, buffer) with the
// level offsets inside a layer. Descriptions whose sizes do not fit 64 bits answer as unknown
// formats. Pure functions apart from KEZ_MINIMAL_LAYOUT, which the tests set and read again.
#include <gtest/gtest.h>

#include "nvn/nvn_tex.h"
#include "platform/platform.h"

namespace {

constexpr int RGBA8 = 37, RGB32F = 34, RGBA32F = 46, RGBA_DXT1 = 66, RGBA_DXT3 = 67;

nvn_texdesc desc(int target, uint32_t w, uint32_t h, uint32_t d = 1, uint32_t levels = 1, int format = RGBA8) {
    nvn_texdesc x{};
    x.target = target;
    x.format = format;
    x.width = w;
    x.height = h;
    x.depth = d;
    x.levels = levels;
    return x;
}

nvn_texlayout layout(const nvn_texdesc& d) {
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    return L;
}

TEST(NvnTexFormats, BytesAndBlockShapes) {
    struct Case {
        int format;
        uint32_t bpb;
        int bw, bh;
    } cases[] = {
        {1, 1, 1, 1},      {RGBA8, 4, 1, 1},   {RGB32F, 12, 1, 1}, {RGBA32F, 16, 1, 1}, {53, 4, 1, 1},
        {RGBA_DXT1, 8, 4, 4}, {RGBA_DXT3, 16, 4, 4}, {73, 8, 4, 4}, {80, 16, 4, 4},
        {121, 16, 4, 4},   {128, 16, 8, 8},   {142, 16, 8, 8},   {148, 16, 12, 12},  {104, 16, 1, 1},
        {156, 4, 1, 1},    {0, 0, 1, 1},      {157, 0, 1, 1},    {-1, 0, 1, 1},      {65, 8, 4, 4},
    };
    for (const Case& c : cases) {
        int bw = -1, bh = -1;
        EXPECT_EQ(nvn_fmt_bpb(c.format, &bw, &bh), c.bpb) << c.format;
        EXPECT_EQ(bw, c.bw) << c.format;
        EXPECT_EQ(bh, c.bh) << c.format;
    }
    EXPECT_EQ(nvn_fmt_bpb(RGBA8, nullptr, nullptr), 4u);
}

TEST(NvnTexLayout, BlockLinearTextures) {
    nvn_texdesc pkg3d = desc(NVN_TEXTURE_TARGET_3D, 32, 32, 4);
    pkg3d.pkg_block_h = 0x23;
    nvn_texdesc ms4 = desc(NVN_TEXTURE_TARGET_2D_MULTISAMPLE, 16, 16);
    ms4.samples = 4;
    // Multisampled array: the layer rounds to the level-0 block of 16 rows (1024 bytes), not of
    // the 32 sampled rows (2048 bytes), which would give 6144.
    nvn_texdesc ms_array = desc(NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY, 16, 16, 2, 2);
    ms_array.samples = 4;
    struct Case {
        const char* what;
        nvn_texdesc d;
        uint64_t size, layer;
        uint32_t tileH, tileD, layers;
    } cases[] = {
        {"256x256", desc(NVN_TEXTURE_TARGET_2D, 256, 256), 262144, 262144, 4, 0, 1},
        {"16x16", desc(NVN_TEXTURE_TARGET_2D, 16, 16), 1024, 1024, 1, 0, 1},
        {"3D 32x32x4", desc(NVN_TEXTURE_TARGET_3D, 32, 32, 4), 16384, 16384, 0, 2, 1},
        {"cube 64 x 7 levels", desc(NVN_TEXTURE_TARGET_CUBEMAP, 64, 64, 1, 7), 147456, 24576, 3, 0, 6},
        {"packaged 0x23 on 3D", pkg3d, 16384, 16384, 2, 2, 1},
        {"1x1", desc(NVN_TEXTURE_TARGET_2D, 1, 1), 512, 512, 0, 0, 1},
        {"4 samples 16x16 as 32x32", ms4, 4096, 4096, 2, 0, 1},
        {"32x32", desc(NVN_TEXTURE_TARGET_2D, 32, 32), 4096, 4096, 2, 0, 1},
        {"4-sample array", ms_array, 10240, 5120, 2, 0, 2},
        {"16x24", desc(NVN_TEXTURE_TARGET_2D, 16, 24), 2048, 2048, 2, 0, 1},
        {"1D array of 3", desc(NVN_TEXTURE_TARGET_1D_ARRAY, 16, 3), 1536, 512, 0, 0, 3},
    };
    for (const Case& c : cases) {
        const nvn_texlayout L = layout(c.d);
        EXPECT_EQ(L.size, c.size) << c.what;
        EXPECT_EQ(L.layer_size, c.layer) << c.what;
        EXPECT_EQ(L.tileH, c.tileH) << c.what;
        EXPECT_EQ(L.tileD, c.tileD) << c.what;
        EXPECT_EQ(L.layers, c.layers) << c.what;
        EXPECT_EQ(L.align, 512u) << c.what;
        EXPECT_EQ(L.bpb, 4u) << c.what;
    }
}

TEST(NvnTexLayout, LevelOffsets) {
    const nvn_texdesc cube = desc(NVN_TEXTURE_TARGET_CUBEMAP, 64, 64, 1, 7);
    EXPECT_EQ(nvn_tex_level_offset(&cube, 0), 0u);
    EXPECT_EQ(nvn_tex_level_offset(&cube, 1), 16384u);
    EXPECT_EQ(nvn_tex_level_offset(&cube, 7), 23552u);
    nvn_texdesc lin = desc(NVN_TEXTURE_TARGET_2D, 64, 64, 1, 3);
    lin.flags = NVN_TEXTURE_FLAGS_LINEAR;
    const nvn_texdesc buf = desc(NVN_TEXTURE_TARGET_BUFFER, 64, 1, 1, 3);
    const nvn_texdesc unknown = desc(NVN_TEXTURE_TARGET_2D, 64, 64, 1, 3, 0);
    for (const nvn_texdesc& d : {lin, buf, unknown}) EXPECT_EQ(nvn_tex_level_offset(&d, 2), 0u);
}

TEST(NvnTexLayout, MinimalLayoutAndItsSetting) {
    nvn_texdesc d = desc(NVN_TEXTURE_TARGET_2D, 16, 24);
    d.flags = NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT;
    nvn_texdesc square = desc(NVN_TEXTURE_TARGET_2D, 16, 16);
    square.flags = NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT;
    nvn_texdesc packaged = d;
    packaged.pkg_block_h = 3;

    plat_setenv("KEZ_MINIMAL_LAYOUT", nullptr);
    nvn_tex_settings_reset();
    nvn_texlayout L = layout(d);
    EXPECT_EQ(L.size, 1536u);
    EXPECT_EQ(L.tileH, 0u);
    L = layout(square);
    EXPECT_EQ(L.size, 1024u);
    EXPECT_EQ(L.tileH, 1u);
    EXPECT_EQ(layout(packaged).size, 2048u);  // a packaged shape is kept

    plat_setenv("KEZ_MINIMAL_LAYOUT", "0");
    nvn_tex_settings_reset();
    L = layout(d);
    EXPECT_EQ(L.size, 2048u);
    EXPECT_EQ(L.tileH, 2u);
    // Read once: a later change is not seen.
    plat_setenv("KEZ_MINIMAL_LAYOUT", "1");
    EXPECT_EQ(layout(d).size, 2048u);
    plat_setenv("KEZ_MINIMAL_LAYOUT", "00");
    nvn_tex_settings_reset();
    EXPECT_EQ(layout(d).size, 1536u);
    plat_setenv("KEZ_MINIMAL_LAYOUT", nullptr);
    nvn_tex_settings_reset();
}

TEST(NvnTexLayout, BufferPitchLinearAndUnknown) {
    struct Case {
        const char* what;
        nvn_texdesc d;
        uint64_t size;
        uint32_t align, bpb;
    } cases[] = {
        {"buffer of 12-byte texels", desc(NVN_TEXTURE_TARGET_BUFFER, 100, 1, 1, 1, RGB32F), 1200, 4, 12},
        {"buffer of 16-byte texels", desc(NVN_TEXTURE_TARGET_BUFFER, 100, 1, 1, 1, RGBA32F), 1600, 16, 16},
        {"buffer of bytes", desc(NVN_TEXTURE_TARGET_BUFFER, 100, 1, 1, 1, 1), 100, 1, 1},
        {"unknown format", desc(NVN_TEXTURE_TARGET_2D, 64, 64, 1, 1, 0), 0, 512, 0},
    };
    for (const Case& c : cases) {
        const nvn_texlayout L = layout(c.d);
        EXPECT_EQ(L.size, c.size) << c.what;
        EXPECT_EQ(L.layer_size, c.size) << c.what;
        EXPECT_EQ(L.align, c.align) << c.what;
        EXPECT_EQ(L.bpb, c.bpb) << c.what;
    }
    nvn_texdesc lin = desc(NVN_TEXTURE_TARGET_2D, 10, 4);
    lin.flags = NVN_TEXTURE_FLAGS_LINEAR;
    EXPECT_EQ(layout(lin).size, 4u * 64);  // 40-byte rows padded to 64
    EXPECT_EQ(layout(lin).align, 32u);
    lin.flags = NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET;
    EXPECT_EQ(layout(lin).size, 4u * 128);
    EXPECT_EQ(layout(lin).align, 128u);
    lin.stride = 1000;
    EXPECT_EQ(layout(lin).size, 4000u);
}

// Guest dimensions whose sizes pass 64 bits answer as an unknown format, so nothing sized from
// them can be copied past its storage; a huge level count is summed without a loop per level.
TEST(NvnTexLayout, SizesThatDoNotFitAnswerAsUnknown) {
    const uint32_t M = 0xFFFFFFFFu;
    nvn_texdesc samples8 = desc(NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY, M, M, M, 1, RGBA32F);
    samples8.samples = 8;
    const nvn_texdesc overflows[] = {
        desc(NVN_TEXTURE_TARGET_3D, M, M, M, 1, RGBA32F),
        desc(NVN_TEXTURE_TARGET_2D_ARRAY, M, M, M, 1, RGBA32F),
        desc(NVN_TEXTURE_TARGET_3D, M, M, M, M, RGBA32F),
        samples8,
    };
    for (const nvn_texdesc& d : overflows) {
        const nvn_texlayout L = layout(d);
        EXPECT_EQ(L.size, 0u) << d.target;
        EXPECT_EQ(L.layer_size, 0u) << d.target;
        EXPECT_EQ(L.bpb, 0u) << d.target;
        EXPECT_EQ(nvn_tex_level_offset(&d, 3), 0u) << d.target;
    }
    // Every level past the 64th is one 512-byte block.
    const nvn_texdesc many = desc(NVN_TEXTURE_TARGET_2D, 1, 1, 1, M);
    EXPECT_EQ(layout(many).size, 512ull * M);
    // Large but representable: 65536 x 65536 RGBA32F is 64 GiB.
    EXPECT_EQ(layout(desc(NVN_TEXTURE_TARGET_2D, 65536, 65536, 1, 1, RGBA32F)).size, 65536ull * 65536 * 16);
}

}  // namespace
