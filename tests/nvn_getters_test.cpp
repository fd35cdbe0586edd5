// Getters and the remaining setters of textures, builders, views, samplers and state words,
// called through the procedure table as the game calls them: which field each reads, the index
// checks that answer 0, view and sampler comparison, border colours through their float storage,
// view offsets, the float results in v0 and the fatal values with their exact messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hostfn.h"
#include "nvn_harness.h"
#include "nvn/nvn_program.h"
#include "nvn/nvn_tex.h"
#include "nvn/nvn_texture.h"
#include "nvn/nvn_window.h"

namespace {

using namespace nvnh;

// A plain int, so the view comparison test can use RGBA8 + 1 as a second, different format value.
constexpr int RGBA8 = 37;

// The four swizzle values all differ, so a getter that mixes up two channels fails. The device is
// a made-up address that the tests only compare as a number.
tex_builder_t builder_2d(uint32_t w, uint32_t h) {
    tex_builder_t b{};
    b.dev = (void*)0xDE0;
    b.d.target = NVN_TEXTURE_TARGET_2D;
    b.d.format = RGBA8;
    b.d.width = w;
    b.d.height = h;
    b.d.depth = 1;
    b.d.levels = 1;
    b.d.swizzle_r = 2;
    b.d.swizzle_g = 3;
    b.d.swizzle_b = 4;
    b.d.swizzle_a = 5;
    return b;
}

TEST(NvnGetters, TextureBuilderAndTextureFields) {
    tex_builder_t b = builder_2d(64, 32);
    b.d.samples = 4;
    b.d.stride = 256;
    b.d.levels = 3;
    b.pool = (pool_t*)0x5000;
    b.off = 0x300;
    struct Case {
        const char* proc;
        uint64_t want;
    } cases[] = {
        {"nvnTextureBuilderGetDevice", 0xDE0},   {"nvnTextureBuilderGetTarget", 1},
        {"nvnTextureBuilderGetWidth", 64},       {"nvnTextureBuilderGetHeight", 32},
        {"nvnTextureBuilderGetDepth", 1},        {"nvnTextureBuilderGetLevels", 3},
        {"nvnTextureBuilderGetFormat", RGBA8},   {"nvnTextureBuilderGetSamples", 4},
        {"nvnTextureBuilderGetStride", 256},     {"nvnTextureBuilderGetDepthStencilMode", 0},
        {"nvnTextureBuilderGetMemoryPool", 0x5000}, {"nvnTextureBuilderGetMemoryOffset", 0x300},
        {"nvnTextureBuilderGetZCullStorageSize", 0},
    };
    // The procedure name is added to each check, because a bare value mismatch inside the loop
    // would not tell which row failed.
    for (const Case& k : cases) EXPECT_EQ(callx(k.proc, {ga(&b)}), k.want) << k.proc;

    tex_t t{};
    t.d = b.d;
    // The texture starts as a copy of the builder's description. Its target is then changed, so
    // the 4 expected below can only have come from the texture and not from the builder.
    t.d.target = NVN_TEXTURE_TARGET_2D_ARRAY;
    t.mem = (uint8_t*)0x7000;
    t.pool = (pool_t*)0x5000;
    // A negative offset must come back extended to 64 bits, as 0xFFFFFFFFFFFFFFF0.
    t.off = -16;
    // Wider than 32 bits, so a debug ID cut to its low half would fail.
    t.serial = 0x1234567890ull;
    const Case tcases[] = {
        {"nvnTextureGetTarget", 4},          {"nvnTextureGetLevels", 3},
        {"nvnTextureGetFormat", RGBA8},      {"nvnTextureGetSamples", 4},
        {"nvnTextureGetStride", 256},        {"nvnTextureGetDepthStencilMode", 0},
        {"nvnTextureGetTextureAddress", 0x7000}, {"nvnTextureGetMemoryPool", 0x5000},
        {"nvnTextureGetMemoryOffset", (uint64_t)-16}, {"nvnTextureGetDebugID", 0x1234567890ull},
        {"nvnTextureGetZCullStorageSize", 0},
    };
    for (const Case& k : tcases) EXPECT_EQ(callx(k.proc, {ga(&t)}), k.want) << k.proc;

    for (const char* p : {"nvnTextureBuilderGetSwizzle", "nvnTextureGetSwizzle"}) {
        // The slots are 64 bits wide and start as all ones to show the width of the write. A
        // 32-bit store of 2 leaves 0xFFFFFFFF00000002, while a 64-bit store would clear the upper
        // half.
        uint64_t s[4] = {~0ull, ~0ull, ~0ull, ~0ull};
        // The two procedures take different objects, so the name decides which one is passed.
        const uint64_t obj = strstr(p, "Builder") ? ga(&b) : ga(&t);
        call(p, {obj, ga(&s[0]), ga(&s[1]), ga(&s[2]), ga(&s[3])});
        for (int k = 0; k < 4; k++) EXPECT_EQ(s[k], 0xFFFFFFFF00000000ull | (uint64_t)(2 + k)) << p << " " << k;
    }
}

TEST(NvnGetters, WindowBuildersAndWindows) {
    tex_t t[2]{};
    // Only the size is filled in; the window crop checks below expect it back as 1920 by 1080.
    for (tex_t& x : t) {
        x.d.width = 1920;
        x.d.height = 1080;
    }
    win_builder_t b{};
    b.dev = (void*)0xDE0;
    b.native = (void*)0xAB0;
    b.ntex = 2;
    b.interval = 1;
    b.tex[0] = &t[0];
    b.tex[1] = &t[1];
    b.tex[2] = (tex_t*)0x999;  // past ntex: never answered
    EXPECT_EQ(callx("nvnWindowBuilderGetDevice", {ga(&b)}), 0xDE0u);
    EXPECT_EQ(callx("nvnWindowBuilderGetNativeWindow", {ga(&b)}), 0xAB0u);
    EXPECT_EQ(callx("nvnWindowBuilderGetPresentInterval", {ga(&b)}), 1u);
    EXPECT_EQ(callx("nvnWindowBuilderGetNumTextures", {ga(&b)}), 2u);
    // Index 2 has an entry stored but lies past ntex, so the answer is 0. 0xFFFFFFFF must not pass
    // the bound as -1. 0x100000000 has zero in its low 32 bits and gives entry 0, which shows that
    // the index is read as 32 bits.
    const struct {
        uint64_t index, want;
    } textures[] = {{0, ga(&t[0])}, {1, ga(&t[1])}, {2, 0}, {4, 0}, {0xFFFFFFFF, 0}, {0x100000000, ga(&t[0])}};
    for (const auto& k : textures) EXPECT_EQ(callx("nvnWindowBuilderGetTexture", {ga(&b), k.index}), k.want) << k.index;
    b.ntex = 8;  // never more than four entries
    EXPECT_EQ(callx("nvnWindowBuilderGetTexture", {ga(&b), 4}), 0u);

    win_t w{};
    w.native = (void*)0xAB1;
    w.ntex = 2;
    w.interval = 2;
    w.tex[0] = &t[0];
    w.tex[1] = &t[1];
    EXPECT_EQ(callx("nvnWindowGetNativeWindow", {ga(&w)}), 0xAB1u);
    EXPECT_EQ(callx("nvnWindowGetPresentInterval", {ga(&w)}), 2u);
    EXPECT_EQ(callx("nvnWindowGetNumTextures", {ga(&w)}), 2u);
    // A stored crop with width and height both 0 means the whole window: with textures present the
    // answer is 0,0 and the texture's size, and the stored 5,6 is dropped. If either extent is
    // nonzero, or there is no texture to take a size from, the stored values come back unchanged.
    const struct {
        std::vector<int32_t> stored;
        int32_t ntex;
        std::vector<int32_t> want;
    } crops[] = {
        {{0, 0, 0, 0}, 2, {0, 0, 1920, 1080}},
        {{5, 6, 0, 0}, 2, {0, 0, 1920, 1080}},
        {{5, 6, 0, 0}, 0, {5, 6, 0, 0}},
        {{5, 6, 100, 0}, 2, {5, 6, 100, 0}},
        {{5, 6, 0, 40}, 2, {5, 6, 0, 40}},
        {{-1, 2, 300, 200}, 2, {-1, 2, 300, 200}},
    };
    for (const auto& k : crops) {
        // The copy takes a full crop from each row, so a new row needs four numbers in stored.
        memcpy(w.crop, k.stored.data(), sizeof w.crop);
        w.ntex = k.ntex;
        // No row expects a 7, so an element that the call leaves unwritten shows up.
        int32_t r[4] = {7, 7, 7, 7};
        call("nvnWindowGetCrop", {ga(&w), ga(r)});
        EXPECT_EQ(std::vector<int32_t>(r, r + 4), k.want) << k.stored[0] << "," << k.stored[1] << " ntex " << k.ntex;
    }
}

// A view's offset is the offset of its base level plus its first layer times the layer size, and
// each part counts only when its own flag is set.
TEST(NvnGetters, BuilderViewOffsetOfLevelsAndLayers) {
    tex_builder_t b = builder_2d(256, 256);
    b.d.target = NVN_TEXTURE_TARGET_2D_ARRAY;
    b.d.depth = 6;
    b.d.levels = 4;
    nvn_texlayout L;
    // The expected offsets come from the layout functions themselves, so this test covers how the
    // getter combines them and not the layout figures.
    nvn_tex_layout(&b.d, &L);
    // If the layer size or the level offset were 0, the sums below could not show whether that
    // part was added, so the test stops here.
    ASSERT_NE(L.layer_size, 0u);
    const uint64_t level2 = nvn_tex_level_offset(&b.d, 2);
    ASSERT_NE(level2, 0u);

    view_t v{};
    // A null view is allowed and stands for the start of the texture.
    EXPECT_EQ(callx("nvnTextureBuilderGetViewOffset", {ga(&b), 0}), 0u);
    EXPECT_EQ(callx("nvnTextureBuilderGetViewOffset", {ga(&b), ga(&v)}), 0u);
    v.base_level = 2;
    v.min_layer = 3;
    EXPECT_EQ(callx("nvnTextureBuilderGetViewOffset", {ga(&b), ga(&v)}), 0u);  // nothing set
    // From here the flags change while base_level 2 and min_layer 3 stay. Levels alone give
    // level2, both flags give level2 plus three layers, and layers alone give three layers.
    v.set_levels = 1;
    EXPECT_EQ(callx("nvnTextureBuilderGetViewOffset", {ga(&b), ga(&v)}), level2);
    v.set_layers = 1;
    EXPECT_EQ(callx("nvnTextureBuilderGetViewOffset", {ga(&b), ga(&v)}), level2 + 3 * L.layer_size);
    v.set_levels = 0;
    EXPECT_EQ(callx("nvnTextureBuilderGetViewOffset", {ga(&b), ga(&v)}), 3 * L.layer_size);
}

TEST(NvnGetters, ViewsSetAndReadBack) {
    view_t v{};
    call("nvnTextureViewSetSwizzle", {ga(&v), 0, 1, 4, 5});
    // Each channel gets a value different from the first call, so one left over from that call
    // would fail the read-back.
    call("nvnTextureViewSetSwizzle", {ga(&v), 5, 4, 3, 2});
    EXPECT_TRUE(v.set_swizzle);
    int32_t s[4] = {};
    // The getter's result is the flag, 1 for a property that has been set, and the values go out
    // through the pointers.
    EXPECT_EQ(callx("nvnTextureViewGetSwizzle", {ga(&v), ga(&s[0]), ga(&s[1]), ga(&s[2]), ga(&s[3])}), 1u);
    EXPECT_EQ(std::vector<int32_t>(s, s + 4), (std::vector<int32_t>{5, 4, 3, 2}));
    call("nvnTextureViewSetDepthStencilMode", {ga(&v), 1});
    int32_t m = -1;
    EXPECT_EQ(callx("nvnTextureViewGetDepthStencilMode", {ga(&v), ga(&m)}), 1u);
    EXPECT_EQ(m, 1);
    // Getters write the stored values even when the flag is 0.
    view_t w{};
    // The fields are written directly, without the setters, so the set flags stay 0.
    w.base_level = 3;
    w.nlevels = 2;
    w.format = 0x1234;
    w.target = 9;
    // None of the stored values is -1, so an output that was not written is caught.
    int32_t base = -1, count = -1, fmt = -1, tgt = -1;
    EXPECT_EQ(callx("nvnTextureViewGetLevels", {ga(&w), ga(&base), ga(&count)}), 0u);
    EXPECT_EQ(callx("nvnTextureViewGetFormat", {ga(&w), ga(&fmt)}), 0u);
    EXPECT_EQ(callx("nvnTextureViewGetTarget", {ga(&w), ga(&tgt)}), 0u);
    EXPECT_EQ(base, 3);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(fmt, 0x1234);
    EXPECT_EQ(tgt, 9);
}

TEST(NvnGetters, ViewComparisonLooksAtSetPropertiesOnly) {
    view_t a{}, b{};
    call("nvnTextureViewSetFormat", {ga(&a), RGBA8});
    call("nvnTextureViewSetFormat", {ga(&b), RGBA8});
    a.base_level = 1;  // not set: not compared
    // This layer count stays in place to the end of the test, so the later equal results also show
    // that it is ignored.
    b.nlayers = 9;
    EXPECT_EQ(callx("nvnTextureViewCompare", {ga(&a), ga(&b)}), 1u);
    call("nvnTextureViewSetFormat", {ga(&b), RGBA8 + 1});
    EXPECT_EQ(callx("nvnTextureViewCompare", {ga(&a), ga(&b)}), 0u);
    call("nvnTextureViewSetFormat", {ga(&b), RGBA8});
    // Levels are now set on one side only. The base level is 1 in both views, so it is the flag
    // that makes them differ.
    call("nvnTextureViewSetLevels", {ga(&b), 1, 1});  // flags differ
    EXPECT_EQ(callx("nvnTextureViewCompare", {ga(&a), ga(&b)}), 0u);
    call("nvnTextureViewSetLevels", {ga(&a), 1, 1});
    EXPECT_EQ(callx("nvnTextureViewCompare", {ga(&a), ga(&b)}), 1u);
    // Both views now have the mode set, so the values decide. Setting 0 counts as a set property
    // and does not equal 1.
    call("nvnTextureViewSetDepthStencilMode", {ga(&a), 1});
    call("nvnTextureViewSetDepthStencilMode", {ga(&b), 0});
    EXPECT_EQ(callx("nvnTextureViewCompare", {ga(&a), ga(&b)}), 0u);
}

TEST(NvnGetters, SamplerFieldsFloatsAndComparison) {
    samp_builder_t sb{};
    sb.dev = (void*)0xDE0;
    // Must come before the other setters, because it writes defaults that would replace their
    // values.
    call("nvnSamplerBuilderSetDefaults", {ga(&sb)});
    // The floats used here are exact in binary, so the results can be compared with == and no
    // tolerance.
    call("nvnSamplerBuilderSetLodClamp", {ga(&sb)}, {-2.5f, 7.25f});
    call("nvnSamplerBuilderSetLodBias", {ga(&sb)}, {0.5f});
    call("nvnSamplerBuilderSetMaxAnisotropy", {ga(&sb)}, {8.0f});
    call("nvnSamplerBuilderSetLodSnap", {ga(&sb)}, {0.125f});
    call("nvnSamplerBuilderSetCompare", {ga(&sb), 1, 7});
    call("nvnSamplerBuilderSetMinMagFilter", {ga(&sb), 3, 0});
    call("nvnSamplerBuilderSetWrapMode", {ga(&sb), 2, 3, 4});
    EXPECT_EQ(callx("nvnSamplerBuilderGetDevice", {ga(&sb)}), 0xDE0u);
    EXPECT_EQ(calls("nvnSamplerBuilderGetLodBias", {ga(&sb)}), 0.5f);
    EXPECT_EQ(calls("nvnSamplerBuilderGetMaxAnisotropy", {ga(&sb)}), 8.0f);
    EXPECT_EQ(calls("nvnSamplerBuilderGetLodSnap", {ga(&sb)}), 0.125f);
    // The builder's parameters are copied into the sampler, so the sampler getters below must
    // return what the builder setters stored.
    samp_t s{};
    call("nvnSamplerInitialize", {ga(&s), ga(&sb)});
    EXPECT_EQ(calls("nvnSamplerGetLodBias", {ga(&s)}), 0.5f);
    EXPECT_EQ(calls("nvnSamplerGetMaxAnisotropy", {ga(&s)}), 8.0f);
    for (const char* p : {"nvnSamplerBuilderGetLodClamp", "nvnSamplerGetLodClamp"}) {
        float lo = 0, hi = 0;
        call(p, {strstr(p, "Builder") ? ga(&sb) : ga(&s), ga(&lo), ga(&hi)});
        EXPECT_EQ(lo, -2.5f) << p;
        EXPECT_EQ(hi, 7.25f) << p;
    }
    for (const char* p : {"nvnSamplerBuilderGetCompare", "nvnSamplerGetCompare"}) {
        // The slots are 64 bits wide, but only the low halves are compared, so the width of this
        // write is left open.
        uint64_t mode = ~0ull, func = ~0ull;
        call(p, {strstr(p, "Builder") ? ga(&sb) : ga(&s), ga(&mode), ga(&func)});
        EXPECT_EQ((uint32_t)mode, 1u) << p;
        EXPECT_EQ((uint32_t)func, 7u) << p;
    }
    // 9 is not among the expected values, so an output left unwritten fails the check.
    uint32_t mn = 9, mg = 9, ws = 9, wt = 9, wr = 9;
    call("nvnSamplerGetMinMagFilter", {ga(&s), ga(&mn), ga(&mg)});
    call("nvnSamplerGetWrapMode", {ga(&s), ga(&ws), ga(&wt), ga(&wr)});
    EXPECT_EQ(std::vector<uint32_t>({mn, mg, ws, wt, wr}), std::vector<uint32_t>({3, 0, 2, 3, 4}));

    // Comparison covers all 44 bytes of the parameters, the last float included.
    samp_t t = s;
    // magic differs after this and the samplers must still compare equal, so it takes no part in
    // the comparison.
    t.magic = 0;
    EXPECT_EQ(callx("nvnSamplerCompare", {ga(&s), ga(&t)}), 1u);
    t.p.lod_snap = 0.25f;
    EXPECT_EQ(callx("nvnSamplerCompare", {ga(&s), ga(&t)}), 0u);
    // The debug ID is the sampler's own address, left in x0.
    EXPECT_EQ(callx("nvnSamplerGetDebugID", {ga(&s)}), ga(&s));
}

TEST(NvnGetters, BorderColoursPassThroughFloats) {
    samp_builder_t sb{};
    // 16777217 is 2^24 + 1, the first positive integer a float cannot hold. It rounds to 16777216,
    // which is what both integer getters return.
    const int32_t in[4] = {-1, 0, 1, 16777217};
    call("nvnSamplerBuilderSetBorderColori", {ga(&sb), ga(in)});
    int32_t back[4] = {};
    call("nvnSamplerBuilderGetBorderColori", {ga(&sb), ga(back)});
    EXPECT_EQ(std::vector<int32_t>(back, back + 4), (std::vector<int32_t>{-1, 0, 1, 16777216}));
    // Read back unsigned through a 64-bit truncation: -1.0 gives all ones in the low 32 bits.
    uint32_t ub[4] = {};
    call("nvnSamplerBuilderGetBorderColorui", {ga(&sb), ga(ub)});
    EXPECT_EQ(std::vector<uint32_t>(ub, ub + 4), (std::vector<uint32_t>{0xFFFFFFFF, 0, 1, 16777216}));
    const uint32_t uin[4] = {0xFFFFFFFF, 0x80000000, 3, 0};
    call("nvnSamplerBuilderSetBorderColorui", {ga(&sb), ga(uin)});
    // 0xFFFFFFFF has no exact float and rounds up to 2^32; 0x80000000 is a power of two and stays
    // exact.
    EXPECT_EQ(sb.p.border[0], 4294967296.0f);
    EXPECT_EQ(sb.p.border[1], 2147483648.0f);
    samp_t s{};
    call("nvnSamplerInitialize", {ga(&s), ga(&sb)});
    call("nvnSamplerGetBorderColorui", {ga(&s), ga(ub)});
    EXPECT_EQ(std::vector<uint32_t>(ub, ub + 4), (std::vector<uint32_t>{0, 0x80000000, 3, 0}));  // 2^32 wraps
    call("nvnSamplerGetBorderColori", {ga(&s), ga(back)});
    // Only the third colour is checked as signed, since the first two now hold 2^32 and 2^31,
    // which do not fit an int32.
    EXPECT_EQ(back[2], 3);
    float f[4] = {};
    call("nvnSamplerGetBorderColor", {ga(&s), ga(f)});
    EXPECT_EQ(f[2], 3.0f);
    call("nvnSamplerBuilderGetBorderColor", {ga(&sb), ga(f)});
    EXPECT_EQ(f[1], 2147483648.0f);
}

TEST(NvnGetters, StateWordFields) {
    // The low byte has one blend bit for each target: 0x82 sets bits 1 and 7. Bit 8 of the word is
    // also set but belongs to the next field, so index 8 must answer 0 by a range check and not by
    // a shift.
    uint32_t color = 0x8300 | 0x82;
    EXPECT_EQ(callx("nvnColorStateGetBlendEnable", {ga(&color), 1}), 1u);
    EXPECT_EQ(callx("nvnColorStateGetBlendEnable", {ga(&color), 7}), 1u);
    EXPECT_EQ(callx("nvnColorStateGetBlendEnable", {ga(&color), 0}), 0u);
    EXPECT_EQ(callx("nvnColorStateGetBlendEnable", {ga(&color), 8}), 0u);
    EXPECT_EQ(callx("nvnColorStateGetBlendEnable", {ga(&color), 0xFFFFFFFF}), 0u);
    call("nvnColorStateSetLogicOp", {ga(&color), 15});
    call("nvnColorStateSetAlphaTest", {ga(&color), 2});
    // The logic op 15 replaced the 3 in bits 8 to 11 and the alpha test 2 replaced the 8 above it.
    // The blend bits 0x82 are untouched.
    EXPECT_EQ(color, 0x2F82u);
    EXPECT_EQ(callx("nvnColorStateGetLogicOp", {ga(&color)}), 15u);
    EXPECT_EQ(callx("nvnColorStateGetAlphaTest", {ga(&color)}), 2u);

    // Each target has four bits, lowest channel first. Target 2 holds 5, binary 0101, and reads 1,
    // 0, 1, 0; target 3 holds F and reads four ones. Target 8 would start past bit 31, so its
    // outputs are written as zeros and not left at 9.
    uint32_t mask = 0xFFFFF5FF;
    for (uint32_t index : {2u, 8u, 3u}) {
        uint8_t o[4] = {9, 9, 9, 9};
        call("nvnChannelMaskStateGetChannelMask", {ga(&mask), index, ga(&o[0]), ga(&o[1]), ga(&o[2]), ga(&o[3])});
        const std::vector<uint8_t> want = index == 2 ? std::vector<uint8_t>{1, 0, 1, 0}
                                          : index == 8 ? std::vector<uint8_t>{0, 0, 0, 0}
                                                       : std::vector<uint8_t>{1, 1, 1, 1};
        EXPECT_EQ(std::vector<uint8_t>(o, o + 4), want) << index;
    }

    // The blend target sits in the low bits, so putting 5 there leaves the default functions and
    // equations to be read back below.
    uint64_t blend = NVN_BLEND_DEFAULT | 5;
    EXPECT_EQ(callx("nvnBlendStateGetBlendTarget", {ga(&blend)}), 5u);
    uint32_t f[4] = {};
    call("nvnBlendStateGetBlendFunc", {ga(&blend), ga(&f[0]), ga(&f[1]), ga(&f[2]), ga(&f[3])});
    EXPECT_EQ(std::vector<uint32_t>(f, f + 4), (std::vector<uint32_t>{2, 1, 2, 1}));
    call("nvnBlendStateGetBlendEquation", {ga(&blend), ga(&f[0]), ga(&f[1])});
    EXPECT_EQ(f[0], 1u);
    EXPECT_EQ(f[1], 1u);
    for (const char* p : {"nvnBlendStateSetAdvancedMode", "nvnBlendStateSetAdvancedOverlap",
                          "nvnBlendStateSetAdvancedPremultipliedSrc", "nvnBlendStateSetAdvancedNormalizedDst"})
        call(p, {ga(&blend), 0});
    // Advanced blending set to 0 is accepted and changes no bit of the word. The last test in this
    // file shows that mode 1 is fatal.
    EXPECT_EQ(blend, NVN_BLEND_DEFAULT | 5);

    ms_st m{1, 4, 1, 0, 0, 0, 0, 0, 0, 0};
    call("nvnMultisampleStateSetRasterSamples", {ga(&m), 16});
    // The flag is taken from the low byte of the argument: 0x100 has a zero low byte and stores 0,
    // while 0x101 stores 1.
    call("nvnMultisampleStateSetAlphaToCoverageDither", {ga(&m), 0x100});
    EXPECT_EQ(m.a2c_dither, 0u);
    call("nvnMultisampleStateSetAlphaToCoverageDither", {ga(&m), 0x101});
    EXPECT_EQ(m.a2c_dither, 1u);
    EXPECT_EQ(callx("nvnMultisampleStateGetMultisampleEnable", {ga(&m)}), 1u);
    EXPECT_EQ(callx("nvnMultisampleStateGetSamples", {ga(&m)}), 4u);
    EXPECT_EQ(callx("nvnMultisampleStateGetAlphaToCoverageEnable", {ga(&m)}), 1u);
    EXPECT_EQ(callx("nvnMultisampleStateGetRasterSamples", {ga(&m)}), 16u);

    // Cull face 3 is in bits 0 and 1, front face 1 in bit 2, polygon mode 1 from bit 3 and the
    // offset enables 5 from bit 5. The fields are packed side by side, so a wrong shift or mask
    // picks up a neighbour's bits.
    uint32_t poly = 3 | 4 | 1 << 3 | 5 << 5;
    EXPECT_EQ(callx("nvnPolygonStateGetCullFace", {ga(&poly)}), 3u);
    EXPECT_EQ(callx("nvnPolygonStateGetFrontFace", {ga(&poly)}), 1u);
    EXPECT_EQ(callx("nvnPolygonStateGetPolygonMode", {ga(&poly)}), 1u);
    EXPECT_EQ(callx("nvnPolygonStateGetPolygonOffsetEnables", {ga(&poly)}), 5u);

    // Front stencil function 3 and ops 2, 3, 4; back function 6 and ops 5, 6, 7.
    uint64_t ds = 1 | 0 << 1 | 7 << 2 | 1 << 6 | 3 << 7 | 6 << 11 | 2 << 15 | 3 << 19 | 4 << 23 | 5ull << 27 |
                  6ull << 31 | 7ull << 35;
    // The back-face ops reach past bit 31, so this state needs a 64-bit word, unlike the 32-bit
    // colour and polygon words above.
    EXPECT_EQ(callx("nvnDepthStencilStateGetDepthTestEnable", {ga(&ds)}), 1u);
    EXPECT_EQ(callx("nvnDepthStencilStateGetDepthWriteEnable", {ga(&ds)}), 0u);
    EXPECT_EQ(callx("nvnDepthStencilStateGetDepthFunc", {ga(&ds)}), 7u);
    EXPECT_EQ(callx("nvnDepthStencilStateGetStencilTestEnable", {ga(&ds)}), 1u);
    // Only face 2 reads the back fields. Face 3 and the out-of-range 0 both answer with the front
    // ones.
    const struct {
        uint64_t face, func, ops[3];
    } faces[] = {{1, 3, {2, 3, 4}}, {2, 6, {5, 6, 7}}, {3, 3, {2, 3, 4}}, {0, 3, {2, 3, 4}}};
    for (const auto& k : faces) {
        EXPECT_EQ(callx("nvnDepthStencilStateGetStencilFunc", {ga(&ds), k.face}), k.func) << k.face;
        uint32_t o[3] = {};
        call("nvnDepthStencilStateGetStencilOp", {ga(&ds), k.face, ga(&o[0]), ga(&o[1]), ga(&o[2])});
        EXPECT_EQ(std::vector<uint64_t>(o, o + 3), std::vector<uint64_t>(k.ops, k.ops + 3)) << k.face;
    }

    // Format and offset are filled with ones, so a mask that is too narrow loses a bit. The offset
    // takes the 19 bits from bit 8 and the stream index starts right above it at bit 27.
    uint32_t va = 0x7F | 0x7FFFF << 8 | 9u << 27;
    uint64_t fmt = ~0ull, off = ~0ull;
    call("nvnVertexAttribStateGetFormat", {ga(&va), ga(&fmt), ga(&off)});
    EXPECT_EQ(fmt, 0xFFFFFFFF0000007Full);  // a 32-bit write
    EXPECT_EQ(off, 0x7FFFFu);               // a 64-bit write
    EXPECT_EQ(callx("nvnVertexAttribStateGetStreamIndex", {ga(&va)}), 9u);
    vs_st vs{24, 2};
    EXPECT_EQ(callx("nvnVertexStreamStateGetStride", {ga(&vs)}), 24u);
    EXPECT_EQ(callx("nvnVertexStreamStateGetDivisor", {ga(&vs)}), 2u);
}

// ---- the signature table's sampler rows ----

struct Sig {
    const char* name;
    // Two-character entries separated by spaces: a bank letter, x or v, then one register digit.
    // The order is that of the arguments after the object, which is passed in x0.
    const char* regs;
};
// The macro turns each row of the included table into a name string and its register text. It is
// undefined straight afterwards, so another include of the table can define it differently.
const Sig kSigs[] = {
#define NVN_SIG(name, regs) {#name, regs},
#include "nvn/nvn_sig.def"
#undef NVN_SIG
};
// Only an exact name matches. Null means the table has no such row, and samp_call reports that as
// a failed check.
const char* sig_of(const std::string& name) {
    for (const Sig& s : kSigs)
        if (name == s.name) return s.regs;
    return nullptr;
}

// A fresh set of objects for one call, so nothing carries over between calls. The builder's floats
// all differ, which makes a read of the wrong field visible.
struct SampWorld {
    // Memory for stray pointers, used in steps of 16 bytes: eight registers reach only the first
    // 128 bytes, which leaves room behind each pointer.
    alignas(16) uint8_t trap[256];
    samp_builder_t sb{};
    samp_t s{};
    float outs[4] = {};
    float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    SampWorld() {
        memset(trap, 0xEE, sizeof trap);
        sb.p = samp_par{4, 1, 1, 1, 1, 0, 2, 0, -3.5f, 9.5f, 0.75f, 4.0f, {0.1f, 0.2f, 0.3f, 0.4f}, 0.625f};
        s.magic = 0x00504D53;
        s.p = sb.p;
        // Bias and anisotropy differ from the builder's 0.75 and 4, so a sampler getter that
        // answered with the builder's values would fail.
        s.p.lod_bias = -0.25f;
        s.p.aniso = 2.0f;
    }
};

struct SampCall {
    std::vector<uint8_t> state;  // builder, sampler and out floats after the call
    float v0;
};

// Calls name on the world's builder (or sampler) with the arguments in the registers the table
// names: pointer arguments go to outs, outs + 1, ... (or the colour for a setter), float arguments
// are 1.5, 2.5, ...; with markers every other x register points into the trap and every other v
// register holds a distinct float.
SampCall samp_call(const std::string& name, bool markers) {
    setup();
    SampWorld w;
    const char* regs = sig_of(name);
    EXPECT_NE(regs, nullptr) << name << " has no row in nvn_sig.def";
    // EXPECT_NE lets the function go on after a failure, so this return keeps the parser below off
    // a null string.
    if (!regs) return {};
    CpuBox box{};
    uint64_t x[8] = {};
    bool xset[8] = {}, vset[8] = {};
    x[0] = name.find("Builder") != std::string::npos ? ga(&w.sb) : ga(&w.s);
    // x0 does not appear in the row's text, so it is marked by hand; otherwise the marker loop
    // would replace the object with a trap pointer.
    xset[0] = true;
    int np = 0, nf = 0;
    // Reads one entry per turn. A row of x1 x2 for a getter puts &outs[0] in x1 and &outs[1] in
    // x2; a row of v0 v1 for a setter puts 1.5 in v0 and 2.5 in v1.
    for (size_t at = 0; regs[at];) {
        while (regs[at] == ' ') at++;
        // Spaces at the end of a row bring the scan to the terminator, which must not be taken for
        // a bank letter.
        if (!regs[at]) break;
        const char kind = regs[at];
        const int i = regs[at + 1] - '0';
        at += 2;
        if (kind == 'x') {
            // A setter's pointer leads to the four colour floats to read; a getter's pointers lead
            // to successive outs to write.
            x[i] = name.find("Set") != std::string::npos ? ga(w.colour) : ga(&w.outs[np++]);
            xset[i] = true;
        } else {
            box.c.v[i].f[0] = 1.5f + (float)nf++;
            vset[i] = true;
        }
    }
    for (int i = 0; i < 8; i++) {
        if (markers && !xset[i]) x[i] = ga(&w.trap[16 * i]);
        // These values start at 100, far from the arguments and the stored fields, so one that
        // reaches a result is easy to tell.
        if (markers && !vset[i]) box.c.v[i].f[0] = 100.0f + (float)i;
    }
    rt_call_args(&box.c, nvn_proc_address(name.c_str()), 8, x, 8);
    SampCall out;
    // This means something only for getters that return a float. After other calls v0 may still
    // hold an argument or a marker.
    out.v0 = box.c.v[0].f[0];
    const uint8_t* a = (const uint8_t*)&w.sb;
    // Builder, sampler, outs: the test below cuts the bytes apart by these offsets, so a change of
    // order must be made in both places.
    out.state.assign(a, a + sizeof w.sb);
    a = (const uint8_t*)&w.s;
    out.state.insert(out.state.end(), a, a + sizeof w.s);
    a = (const uint8_t*)w.outs;
    out.state.insert(out.state.end(), a, a + sizeof w.outs);
    return out;
}

TEST(NvnGetters, SamplerFloatsComeFromAndGoToTheRegistersTheTableNames) {
    const struct {
        const char* name;
        std::vector<float> want;  // the builder's fields after a setter, the outs or v0 after a getter
    } rows[] = {
        {"nvnSamplerBuilderSetLodClamp", {1.5f, 2.5f}},
        {"nvnSamplerBuilderSetLodBias", {1.5f}},
        {"nvnSamplerBuilderSetMaxAnisotropy", {1.5f}},
        {"nvnSamplerBuilderSetLodSnap", {1.5f}},
        {"nvnSamplerBuilderSetBorderColor", {0.25f, 0.5f, 0.75f, 1.0f}},
        {"nvnSamplerBuilderGetLodClamp", {-3.5f, 9.5f}},
        {"nvnSamplerGetLodClamp", {-3.5f, 9.5f}},
        {"nvnSamplerBuilderGetLodBias", {0.75f}},
        {"nvnSamplerGetLodBias", {-0.25f}},
        {"nvnSamplerBuilderGetMaxAnisotropy", {4.0f}},
        {"nvnSamplerGetMaxAnisotropy", {2.0f}},
        {"nvnSamplerBuilderGetLodSnap", {0.625f}},
        {"nvnSamplerBuilderGetBorderColor", {0.1f, 0.2f, 0.3f, 0.4f}},
        {"nvnSamplerGetBorderColor", {0.1f, 0.2f, 0.3f, 0.4f}},
    };
    for (const auto& r : rows) {
        // Each procedure runs twice, first with the unnamed registers at zero and then with
        // markers in them. If the two states match, those registers had no effect on the stored
        // results.
        const SampCall plain = samp_call(r.name, false), marked = samp_call(r.name, true);
        EXPECT_EQ(plain.state, marked.state) << r.name << " read a register the table does not name";
        const std::string n = r.name;
        // A getter with a single wanted value returns it in v0. For other rows v0 is not compared,
        // since a marker there would differ from the plain run by itself.
        const bool v0_result = n.find("Get") != std::string::npos && r.want.size() == 1;
        if (v0_result) {
            EXPECT_EQ(plain.v0, marked.v0) << r.name;
        }
        std::vector<float> got;
        samp_builder_t sb;
        memcpy(&sb, marked.state.data(), sizeof sb);
        float outs[4];
        // Skips the builder and the sampler to reach the outs at the end of the saved bytes.
        memcpy(outs, marked.state.data() + sizeof(samp_builder_t) + sizeof(samp_t), sizeof outs);
        // Each setter row needs its own branch here. A new setter without one would fall through
        // to the outs, which it never writes, and be compared with zeros.
        if (n == "nvnSamplerBuilderSetLodClamp") got = {sb.p.lod_min, sb.p.lod_max};
        else if (n == "nvnSamplerBuilderSetLodBias") got = {sb.p.lod_bias};
        else if (n == "nvnSamplerBuilderSetMaxAnisotropy") got = {sb.p.aniso};
        else if (n == "nvnSamplerBuilderSetLodSnap") got = {sb.p.lod_snap};
        else if (n == "nvnSamplerBuilderSetBorderColor") got.assign(sb.p.border, sb.p.border + 4);
        else if (v0_result) got = {marked.v0};
        else got.assign(outs, outs + r.want.size());
        EXPECT_EQ(got, r.want) << r.name;
    }
}

// The swizzle rows put the bad value in the second and in the last channel, so checking the first
// alone is not enough. Raster samples of 0xFFFFFFFF appear as -1 in the message, because the count
// is read as a signed 32-bit number.
TEST(NvnGetters, ValuesTheStateCannotHoldStop) {
    struct Case {
        const char* proc;
        // The arguments after the object; the row does not hold the object itself.
        std::vector<uint64_t> args;
        const char* message;
    } cases[] = {
        {"nvnTextureViewSetSwizzle", {2, 6, 3, 4}, "FATAL: nvn: invalid texture view swizzle 6"},
        {"nvnTextureViewSetSwizzle", {0, 1, 2, 6}, "FATAL: nvn: invalid texture view swizzle 6"},
        {"nvnTextureViewSetDepthStencilMode", {2}, "FATAL: nvn: invalid texture view depth-stencil mode 2"},
        {"nvnColorStateSetLogicOp", {16}, "FATAL: nvn: logic op 16"},
        {"nvnColorStateSetAlphaTest", {16}, "FATAL: nvn: alpha func 16"},
        {"nvnMultisampleStateSetRasterSamples", {17}, "FATAL: nvn: raster samples 17"},
        {"nvnMultisampleStateSetRasterSamples", {0xFFFFFFFF}, "FATAL: nvn: raster samples -1"},
        {"nvnBlendStateSetAdvancedMode", {1}, "FATAL: nvn: advanced blend mode 1 is not implemented"},
    };
    for (const Case& k : cases) {
        // The statement runs in a child process, since a fatal value ends it. A setter that
        // accepted the value would go on to plat_exit(0), and status 0 fails the check for 70. The
        // message is matched as a pattern anywhere in the child's error output. Missing arguments
        // are filled with zeros up to the six that call() is given.
        EXPECT_EXIT(
            {
                uint64_t obj[2] = {};
                std::vector<uint64_t> a = {ga(obj)};
                a.insert(a.end(), k.args.begin(), k.args.end());
                a.resize(6);
                call(k.proc, {a[0], a[1], a[2], a[3], a[4], a[5]});
                plat_exit(0);
            },
            testing::ExitedWithCode(70), k.message)
            << k.proc;
    }
}

}  // namespace
