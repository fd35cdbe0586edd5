// The SPIR-V passes proven by pixels: one triangle on lavapipe, with the validation layer on, from
// GLSL compiled at build time and patched as a pipeline would patch it; make_module makes every
// module, so its own passes run on each. Each case brings the device up in a child of its own.
#include <cmath>

#include "spirv_util.h"
#include "spvdraw_util.h"

namespace {

Words patched(uint32_t* p, const uint64_t& n) {
    Words w(p, p + (p ? n : 0));
    free(p);
    CHILD_CHECK(!w.empty());
    return w;
}

void expect_floats(const std::array<uint32_t, 4>& t, float a, float b, float c, float d) {
    CHILD_CHECK(spv_float(t[0]) == a);
    CHILD_CHECK(spv_float(t[1]) == b);
    CHILD_CHECK(spv_float(t[2]) == c);
    CHILD_CHECK(spv_float(t[3]) == d);
}

TEST(SpvDraw, OutputsTheVertexShaderLacksOrLeavesUnwrittenRead0001) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        // Location 1 added to a vertex shader that has none.
        const Words tri = spv_fixture("draw_tri_vert");
        GfxShaderIo io[32] = {};
        io[1] = {GFX_TYPE_FLOAT, 4, 0};
        uint64_t n = 0;
        SpvDraw d;
        d.vs = patched(spirv_add_outputs(tri.data(), tri.size(), 1u << 1, io, &n), n);
        d.fs = spv_fixture("draw_read1_frag");
        expect_floats(spv_draw(d), 0, 0, 0, 1);
        // Declared but written only by vertices this draw does not have.
        d.vs = spv_fixture("draw_unwritten_vert");
        expect_floats(spv_draw(d), 0, 0, 0, 1);
    });
    expect_clean(r);
}

TEST(SpvDraw, UnsignedDataThroughAFloatInputKeepsItsBits) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const Words vs = spv_fixture("draw_bits_vert");
        uint64_t n = 0;
        SpvDraw d;
        d.vs = patched(spirv_rewrite_inputs(vs.data(), vs.size(), 3, &n), n);
        d.fs = spv_fixture("draw_bits_frag");
        d.target = VK_FORMAT_R32G32B32A32_UINT;
        d.attr = VK_FORMAT_R32G32B32A32_UINT;
        // A signalling NaN, a negative NaN, negative zero and 1.0: bits no float path keeps.
        const uint32_t bits[4] = {0x7f800001, 0xffffffff, 0x80000000, 0x3f800000};
        memcpy(d.attr_words, bits, 16);
        const auto t = spv_draw(d);
        for (int i = 0; i < 4; ++i) CHILD_CHECK(t[i] == bits[i]);
    });
    expect_clean(r);
}

TEST(SpvDraw, SecondSourceBlending) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const Words fs = spv_fixture("draw_dual_frag");
        uint64_t n = 0;
        SpvDraw d;
        d.vs = spv_fixture("draw_tri_vert");
        d.fs = patched(spirv_dual_source(fs.data(), fs.size(), &n), n);
        d.dual = 1;
        expect_floats(spv_draw(d), 0.25f, 0.5f, 0.25f, 1.0f);
    });
    expect_clean(r);
}

TEST(SpvDraw, IntegerAbsStaysAbsSignGivesMinusOne) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        SpvDraw d;
        d.vs = spv_fixture("draw_tri_vert");
        d.fs = spv_fixture("draw_sign_frag");
        d.target = VK_FORMAT_R32G32B32A32_SINT;
        const auto t = spv_draw(d);
        CHILD_CHECK((int32_t)t[0] == 3);
        CHILD_CHECK((int32_t)t[1] == -1);
        CHILD_CHECK((int32_t)t[2] == 0 && (int32_t)t[3] == 1);
    });
    expect_clean(r);
}

// The shader writes (NaN, infinity, 0.5, negative NaN); the child prints the texel.
ChildRun nan_draw(const char* mode) {
    return in_child({{"KEZ_NAN_GUARD", mode}}, [] {
        CHILD_CHECK(vk_init() == 1);
        SpvDraw d;
        d.vs = spv_fixture("draw_tri_vert");
        d.fs = spv_fixture("draw_nan_frag");
        const auto t = spv_draw(d);
        fprintf(stderr, "texel %g %g %g %g\n", spv_float(t[0]), spv_float(t[1]), spv_float(t[2]), spv_float(t[3]));
    });
}

TEST(SpvDraw, NanGuardWritesZeroOrTheMarkerAndLetsInfinityPass) {
    const ChildRun zero = nan_draw("zero");
    expect_clean(zero);
    EXPECT_TRUE(has_line(zero.err, "texel 0 inf 0.5 0")) << zero.err;

    const ChildRun mark = nan_draw("mark");
    expect_clean(mark);
    // The marker the line names, and its alpha 1.0, in place of the two NaNs.
    const size_t at = mark.err.find("NaN marked as ");
    ASSERT_NE(at, std::string::npos) << mark.err;
    float m[3] = {-1, -1, -1};
    unsigned stores = 0;
    ASSERT_EQ(sscanf(mark.err.c_str() + at, "NaN marked as %g %g %g (%u stores)", &m[0], &m[1], &m[2], &stores), 4);
    EXPECT_EQ(stores, 1u);
    EXPECT_GT(m[0] + m[1] + m[2], 0.0f) << "never black";
    char texel[64];
    snprintf(texel, sizeof texel, "texel %g inf 0.5 1", m[0]);
    EXPECT_TRUE(has_line(mark.err, texel)) << mark.err;
}

}  // namespace
