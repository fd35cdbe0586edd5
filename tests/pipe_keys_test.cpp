// The pipeline state and its keys without a device: the capability flags of the module record are
// set by each test, formats features come from a fake GPU where a test needs them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "gpu/pipe/gfx_shader_rec.h"
#include "nvn/nvn_hmap.h"
#include "gpu/pipe/vk_pipeline_rec.h"

namespace {

// A shader record with only its stage and interface: what the key reads of a shader.
GfxShader shader(int stage, std::initializer_list<std::pair<int, uint8_t>> inputs, uint32_t out_mask = 0) {
    // The record starts out all zero, so a location no input names, and any field a test leaves
    // alone, reads as zero.
    GfxShader s;
    memset(&s, 0, sizeof s);
    s.stage = stage;
    // Each input sets one bit of in_mask and fills the slot of the same number. Locations 0, 1, 3
    // and 20 give 0x10000B. A location must be below 32 to fit the shift.
    for (const auto& [loc, type] : inputs) {
        s.in_mask |= 1u << loc;
        s.in[loc] = {type, 4, 0};
    }
    s.out_mask = out_mask;
    return s;
}

uint32_t vattr(uint32_t fmt, uint32_t offset, uint32_t stream) {
    // The word is built up from 0, so whatever lies outside the three fields stays clear. The cast
    // only narrows the 64-bit result of nvn_field_put to the 32 bits of an attribute word.
    return (uint32_t)nvn_field_put(nvn_field_put(nvn_field_put(0, VA_FMT, fmt), VA_OFFSET, offset), VA_STREAM, stream);
}

// Every format buffers vertices and blends, except what the test takes away.
VkFormat g_no_vertex[4];
// The list touches only the vertex buffer bit. The colour attachment and blend bits are the same
// for each format asked about.
int fake_gpu(VkFormat f, VkFormatFeatureFlags* buffer, VkFormatFeatureFlags* optimal) {
    *buffer = VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT;
    // A free slot holds 0, which is VK_FORMAT_UNDEFINED. The test on n keeps free slots from
    // matching a query for that format.
    for (VkFormat n : g_no_vertex)
        if (n && n == f) *buffer = 0;
    *optimal = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    return 1;
}

// Each test edits the state s or the global module record P, then makes keys through key() and
// compares them byte for byte. SetUp puts both back, so a test need only set what it is about.
struct Keys : ::testing::Test {
    void SetUp() override {
        // P belongs to the whole process. Without this reset a flag set by one test, such as
        // P.dyn_vi, would change the keys of the next.
        P = VkPipeModule{};
        memset(g_no_vertex, 0, sizeof g_no_vertex);
        vk_pipeline_format_query_set(fake_gpu);
        vk_pipe_state_defaults(&s);
        // The state holds a pointer, not a copy: states copied from s share this record, and a
        // change to it shows through all of them.
        s.vs = &vs;
        s.color_fmt[0] = 37;  // RGBA8
    }
    void TearDown() override { vk_pipeline_format_query_set(nullptr); }
    // k is not cleared first, so the memcmp comparisons in these tests rely on gkey_fill writing
    // all bytes of the key, padding included.
    GKey key(const VkPipeState& st) {
        GKey k;
        gkey_fill(&st, &k);
        return k;
    }
    // Equality is by raw bytes, so a difference in a field no test names also makes two keys
    // differ.
    bool same(const VkPipeState& a, const VkPipeState& b) {
        const GKey ka = key(a), kb = key(b);
        return memcmp(&ka, &kb, sizeof ka) == 0;
    }
    GfxShader vs = shader(GFX_STAGE_VS, {{0, GFX_TYPE_FLOAT}, {1, GFX_TYPE_FLOAT}});
    VkPipeState s;
};

// n_color is the index of the last target in use plus one: target 3 alone gives 4, and the empty
// slots before it keep their places as 0. With no target at all it is 0.
TEST_F(Keys, OnlyColourTargetThreeGivesFourTargetsWithTheFirstThreeEmpty) {
    s.color_fmt[0] = 0;
    s.color_fmt[3] = 37;
    const GKey k = key(s);
    EXPECT_EQ(k.n_color, 4);
    EXPECT_EQ(k.color[0], 0);
    EXPECT_EQ(k.color[1], 0);
    EXPECT_EQ(k.color[2], 0);
    EXPECT_EQ(k.color[3], VK_FORMAT_R8G8B8A8_UNORM);
    s.color_fmt[3] = 0;
    EXPECT_EQ(key(s).n_color, 0);
}

TEST_F(Keys, DynamicStateNeverEntersTheKey) {
    // Without this flag polygon_mode answers FILL for line mode too, and the contrast on POLY_MODE
    // further down would find equal keys.
    P.f_fill_non_solid = 1;
    VkPipeState t = s;
    t.poly = (uint32_t)nvn_field_put(t.poly, POLY_CULL, 2);
    // The default front face is 1, so 0 is a real change.
    t.poly = (uint32_t)nvn_field_put(t.poly, POLY_FRONT, 0);
    EXPECT_TRUE(same(s, t)) << "cull mode and front face";
    t = s;
    // The defaults are 1 for both stencil ops and 2 for the depth function, so 3, 8 and 7 each
    // differ from what s holds.
    t.ds = nvn_field_put(nvn_field_put(t.ds, DS_FAIL_F, 3), DS_ZPASS_B, 8);
    t.ds = nvn_field_put(nvn_field_put(t.ds, DS_ST, 1), DS_DF, 7);
    EXPECT_TRUE(same(s, t)) << "stencil and depth tests and ops";
    t = s;
    // The default is 4, a triangle list. Vulkan's dynamic topology is, unless the device lifts the
    // limit, bound to the class the pipeline was built with, so the class has to be keyed while
    // the exact topology can stay out.
    t.prim = 5;  // triangle strip against the list
    EXPECT_TRUE(same(s, t));
    // Quads map to a triangle list, see TopologiesAndTextureTypes, and so fall into the same class
    // as the default.
    t.prim = 7;  // quads
    EXPECT_TRUE(same(s, t));
    t.prim_restart = 1;
    t.raster_discard = 1;
    EXPECT_TRUE(same(s, t));
    // What does enter it, for contrast.
    t = s;
    t.prim = 3;  // line strip: another class
    EXPECT_FALSE(same(s, t));
    t = s;
    t.poly = (uint32_t)nvn_field_put(t.poly, POLY_MODE, 1);  // lines, the polygon mode being static
    EXPECT_FALSE(same(s, t));
    // The two states are unchanged. Only the flag moved, and as same() makes both keys again, the
    // polygon mode now drops out of them.
    P.dyn_poly = 1;
    EXPECT_TRUE(same(s, t));
}

// Were 0 and 1 keyed apart, two states that mean the same would each get a pipeline of their own.
TEST_F(Keys, SamplesZeroKeysAsOne) {
    s.samples = 0;
    EXPECT_EQ(key(s).samples, 1);
    VkPipeState t = s;
    t.samples = 1;
    EXPECT_TRUE(same(s, t));
}

TEST_F(Keys, OffsetsAndStreamsShareAKeyOnlyWithDynamicVertexInput) {
    s.vattr[0] = vattr(46, 0, 0);   // RGBA32F
    s.vattr[1] = vattr(13, 16, 0);  // RG8
    // The pair is stride, then divisor: 20 bytes a vertex, stepped per vertex. Attribute 0 fills
    // bytes 0 to 15 and attribute 1 starts at 16.
    s.vstream[0] = {20, 0};
    VkPipeState t = s;
    // The format stays RG8 and only the place it is read from moves, so the input's type, which is
    // keyed even with dynamic vertex input, is the same in both states.
    t.vattr[1] = vattr(13, 8, 2);
    t.vstream[2] = {12, 1};
    P.dyn_vi = 1;
    EXPECT_TRUE(same(s, t));
    P.dyn_vi = 0;
    EXPECT_FALSE(same(s, t));
    const GKey k = key(t);
    EXPECT_EQ(k.attr_fmt[1], (uint32_t)VK_FORMAT_R8G8_UNORM);
    EXPECT_EQ(k.attr_off[1], 8u);
    EXPECT_EQ(k.attr_bind[1], 2);
    // In rate, 0 marks a binding no input reads, 1 one stepped per vertex and 2 one stepped per
    // instance. Attribute 1 of t reads stream 2, whose divisor is 1.
    EXPECT_EQ(k.rate[0], 1);
    EXPECT_EQ(k.rate[2], 2);  // a divisor: per instance
    // Strides stay dynamic either way.
    VkPipeState u = s;
    // P.dyn_vi is still 0 here, so this is the static case: a stride of 64 against 20 still gives
    // one key.
    u.vstream[0].stride = 64;
    EXPECT_TRUE(same(s, u));
}

TEST_F(Keys, InputsWithoutAnAttributeReadTheZeroBindingInTheirOwnType) {
    GfxShader v = shader(GFX_STAGE_VS, {{0, GFX_TYPE_FLOAT}, {1, GFX_TYPE_UINT}, {3, GFX_TYPE_FLOAT}, {20, GFX_TYPE_SINT}});
    s.vs = &v;
    s.vattr[0] = vattr(46, 4, 1);
    s.vattr[1] = 0;                 // off
    // Streams 0 to 15 have bindings of their own and 16 is the zero binding, so stream 17 has
    // nothing to read from and is treated like an attribute that is off.
    s.vattr[3] = vattr(46, 0, 17);  // a stream past the bindings
    s.vstream[1] = {16, 0};
    VtxInput in;
    vertex_input(&s, &in);
    // Attributes come out in ascending order of location, which is why want[] can be compared by
    // index below. The test stops here on another count, as the loop relies on four entries.
    ASSERT_EQ(in.n_attr, 4u);
    const struct {
        uint32_t loc, binding;
        VkFormat f;
    } want[] = {{0, 1, VK_FORMAT_R32G32B32A32_SFLOAT},
                {1, 16, VK_FORMAT_R32_UINT},
                {3, 16, VK_FORMAT_R32_SFLOAT},
                {20, 16, VK_FORMAT_R32_SINT}};
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(in.a[i].location, want[i].loc);
        EXPECT_EQ(in.a[i].binding, want[i].binding) << want[i].loc;
        EXPECT_EQ(in.a[i].format, want[i].f) << want[i].loc;
    }
    EXPECT_EQ(in.a[0].offset, 4u);
    // Locations 1, 3 and 20 share binding 16, which is described once, after the real stream 1.
    ASSERT_EQ(in.n_bind, 2u);
    EXPECT_EQ(in.b[0].binding, 1u);
    EXPECT_EQ(in.b[0].stride, 16u);
    EXPECT_EQ(in.b[1].binding, 16u);
    // With stride 0 each vertex reads the same bytes, so one small element serves a draw of any
    // vertex count.
    EXPECT_EQ(in.b[1].stride, 0u);
    EXPECT_EQ(in.b[1].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
}

// Without dynamic vertex input the key holds the description the pipeline is built from: each
// input's format, offset and binding and each binding's rate, as vertex_input gives them.
TEST_F(Keys, KeyedAttributesAreTheVertexInputDescription) {
    GfxShader v = shader(GFX_STAGE_VS, {{0, GFX_TYPE_FLOAT}, {1, GFX_TYPE_UINT}, {2, GFX_TYPE_FLOAT}, {3, GFX_TYPE_FLOAT},
                                        {5, GFX_TYPE_SINT}, {20, GFX_TYPE_SINT}});
    // Format 25 is widened to RGBA8 where RGB8 is missing. Taking both away leaves it unusable,
    // which is what the third case needs.
    g_no_vertex[0] = VK_FORMAT_R8G8B8_UNORM;
    g_no_vertex[1] = VK_FORMAT_R8G8B8A8_UNORM;
    const struct {
        const char* what;
        uint32_t attr[6];  // locations 0, 1, 2, 3, 5 and the divisor of stream 2
    } cases[] = {
        {"streams and offsets", {vattr(46, 4, 1), vattr(39, 0, 0), vattr(13, 8, 2), vattr(37, 12, 1), 0, 0}},
        {"an instanced stream", {vattr(46, 0, 2), vattr(39, 4, 2), 0, vattr(46, 16, 0), vattr(13, 0, 0), 1}},
        {"a format neither given nor widened", {vattr(25, 0, 0), vattr(29, 0, 0), vattr(46, 0, 0), 0, 0, 0}},
        {"a stream past the bindings", {vattr(46, 0, 17), vattr(39, 0, 16), vattr(46, 0, 15), 0, 0, 0}},
        {"an integer format into a float input", {vattr(39, 0, 3), vattr(46, 0, 3), 0, 0, vattr(37, 4, 3), 0}},
    };
    // Unusable formats write lines to stderr. They are caught here to keep the test's output quiet
    // and are not checked.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        // Back to the defaults for each case, or attributes and divisors of the case before would
        // remain. The shader pointer has to be set after this.
        vk_pipe_state_defaults(&s);
        s.vs = &v;
        const uint32_t locs[5] = {0, 1, 2, 3, 5};
        for (int i = 0; i < 5; i++) s.vattr[locs[i]] = c.attr[i];
        // Strides run from 16 for stream 0 to 256 for stream 15.
        for (uint32_t b = 0; b < 16; b++) s.vstream[b] = {16 * (b + 1), 0};
        s.vstream[2].divisor = c.attr[5];
        VtxInput in;
        vertex_input(&s, &in);
        const GKey k = key(s);
        // Starts as zero, so locations without an input and bindings nobody reads must be zero in
        // the key as well.
        GKey want{};
        // The expected values come from vertex_input's own result rather than from constants: the
        // test holds the key and the description together, whatever fallback a format or stream
        // takes.
        for (uint32_t i = 0; i < in.n_attr; i++) {
            const uint32_t L = in.a[i].location;
            want.attr_fmt[L] = (uint32_t)in.a[i].format;
            want.attr_off[L] = in.a[i].offset;
            want.attr_bind[L] = (uint8_t)in.a[i].binding;
        }
        for (uint32_t i = 0; i < in.n_bind; i++)
            want.rate[in.b[i].binding] = in.b[i].inputRate == VK_VERTEX_INPUT_RATE_INSTANCE ? 2 : 1;
        // Goes over all 32 locations, not just the six of the shader, so a value left in an unused
        // slot is caught.
        for (uint32_t L = 0; L < 32; L++) {
            EXPECT_EQ(k.attr_fmt[L], want.attr_fmt[L]) << c.what << ", location " << L;
            EXPECT_EQ(k.attr_off[L], want.attr_off[L]) << c.what << ", location " << L;
            EXPECT_EQ(k.attr_bind[L], want.attr_bind[L]) << c.what << ", location " << L;
        }
        EXPECT_EQ(memcmp(k.rate, want.rate, sizeof k.rate), 0) << c.what;
    }
    // Ends the capture. GoogleTest allows one stderr capture at a time, so leaving it open would
    // break the next test that starts one.
    testing::internal::GetCapturedStderr();
}

TEST_F(Keys, AttributeTypesThatDifferFromTheShaderAreKeyed) {
    s.vattr[0] = vattr(39, 0, 0);  // RGBA8UI into a float input
    s.vattr[1] = vattr(37, 4, 0);  // RGBA8 into a float input: no mismatch
    P.dyn_vi = 1;
    // The key holds the attribute's type plus one where it differs from the shader's, which leaves
    // 0 to mean a match. Location 0 sits in the lowest bits, and location 1, being float on both
    // sides, adds nothing.
    EXPECT_EQ(key(s).attr_type, (uint32_t)(GFX_TYPE_UINT + 1));
    GfxShaderAnswers a{};
    // Reads the same facts back as the types the shader is to be built with: unsigned for location
    // 0, and the shader's own float for location 1.
    vk_pipeline_answers(&s, &a, nullptr);
    EXPECT_EQ(a.attr_type[0], GFX_TYPE_UINT);
    EXPECT_EQ(a.attr_type[1], GFX_TYPE_FLOAT);
}

TEST_F(Keys, ThreeComponentFormatsAreWidenedWhereTheDeviceLacksThem) {
    g_no_vertex[0] = VK_FORMAT_R8G8B8_UNORM;
    g_no_vertex[1] = VK_FORMAT_R16G16B16_SFLOAT;
    g_no_vertex[2] = VK_FORMAT_R16G16B16A16_SFLOAT;
    // Set again once the list is filled, so the lookups below are answered from the list as it now
    // stands.
    vk_pipeline_format_query_set(fake_gpu);
    testing::internal::CaptureStderr();
    // 9 is not a type, so the check below passes only if the call wrote one.
    uint8_t type = 9;
    EXPECT_EQ(vk_vertex_format(25, &type), VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(type, GFX_TYPE_FLOAT);
    // The type pointer may be null. This is also the second lookup of format 25, which the check
    // for a single log line depends on.
    EXPECT_EQ(vk_vertex_format(25, nullptr), VK_FORMAT_R8G8B8A8_UNORM);
    // Neither the format nor its widened form: unusable.
    EXPECT_EQ(vk_vertex_format(29, &type), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(type, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // 23 is the number of VK_FORMAT_R8G8B8_UNORM and 0x19 is the NVN code 25 passed above.
    const std::string line = "vk_pipeline: vertex format 23 unsupported, read as 4 components (first: NVN 0x19)";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    // The first and the last place the line is found are the same only if it occurs once, although
    // format 25 was looked up twice.
    EXPECT_EQ(err.find(line), err.rfind(line)) << "logged once: " << err;
    EXPECT_NE(err.find("vk_pipeline: vertex format 90 (NVN 0x1d) unsupported"), std::string::npos) << err;
}

TEST_F(Keys, VertexFormatRowsFollowTheNvnNames) {
    const struct {
        int code;
        VkFormat f;
        uint8_t type;
    } rows[] = {
        {1, VK_FORMAT_R8_UNORM, 0},         {4, VK_FORMAT_R8_SINT, 1},
        {27, VK_FORMAT_R8G8B8_UINT, 2},      {48, VK_FORMAT_R32G32B32A32_SINT, 1},
        {61, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0}, {62, VK_FORMAT_A2B10G10R10_UINT_PACK32, 2},
        {63, VK_FORMAT_B10G11R11_UFLOAT_PACK32, 0},  {81, VK_FORMAT_R8_USCALED, 0},
        {84, VK_FORMAT_R16_SSCALED, 0},      {85, VK_FORMAT_R32_UINT, 2},
        {98, VK_FORMAT_R32G32B32_SINT, 1},   {102, VK_FORMAT_R16G16B16A16_SSCALED, 0},
        {104, VK_FORMAT_R32G32B32A32_SINT, 1}, {105, VK_FORMAT_A2B10G10R10_SNORM_PACK32, 0},
        {106, VK_FORMAT_A2B10G10R10_SINT_PACK32, 1}, {108, VK_FORMAT_A2B10G10R10_SSCALED_PACK32, 0},
        {154, VK_FORMAT_B8G8R8A8_UNORM, 0},
        {0, VK_FORMAT_UNDEFINED, 0},         {49, VK_FORMAT_UNDEFINED, 0},
        {80, VK_FORMAT_UNDEFINED, 0},        {109, VK_FORMAT_UNDEFINED, 0},
        {155, VK_FORMAT_UNDEFINED, 0},       {-1, VK_FORMAT_UNDEFINED, 0},
    };
    for (const auto& r : rows) {
        // 7 is no valid type, so rows without a format also prove that the type is written, as 0,
        // and not left alone.
        uint8_t type = 7;
        EXPECT_EQ(vk_vertex_format(r.code, &type), r.f) << r.code;
        EXPECT_EQ(type, r.type) << r.code;
    }
    int present = 0;
    // The table has an entry for each code from 0 to 154. Codes -1 and 155 in the rows above lie
    // just outside it and must give UNDEFINED.
    for (int i = 0; i < 155; i++) present += vtx_formats[i].vk != VK_FORMAT_UNDEFINED;
    // The sum follows the runs of codes in use: 1 to 48, 61 to 63, 81 to 108, and 154 alone, 80 in
    // all. A format added to the table has to be added here.
    EXPECT_EQ(present, 48 + 3 + 28 + 1);
}

TEST_F(Keys, BlendingIsKeyedInVulkanValues) {
    // One enable bit a target: 1 turns blending on for target 0 only.
    s.color = (uint32_t)nvn_field_put(s.color, COLOR_BLEND_EN, 1);
    uint64_t b = s.blend[0];
    b = nvn_field_put(b, BLEND_SRC_RGB, 5);   // SRC_ALPHA
    b = nvn_field_put(b, BLEND_DST_RGB, 10);  // ONE_MINUS_DST_COLOR
    b = nvn_field_put(b, BLEND_EQ_RGB, 3);    // REVERSE_SUBTRACT
    b = nvn_field_put(b, BLEND_SRC_A, 97);    // CONSTANT_COLOR
    b = nvn_field_put(b, BLEND_DST_A, 60);    // no such factor
    b = nvn_field_put(b, BLEND_EQ_A, 5);      // MAX
    s.blend[0] = b;
    // The mask has four bits a target. Target 0 keeps 5, two of its four channels. The higher bits
    // are set too, but no other target has a format, so the key's wmask is just 5.
    s.chmask.mask = 0xFFFFFFF5u;
    testing::internal::CaptureStderr();
    const GKey k = key(s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(k.blend_en, 1);
    // Order within a target: source, destination and equation for colour, then the same three for
    // alpha. The unknown factor 60 shows up as ONE in the fifth place.
    const uint8_t want[6] = {VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
                             VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_FACTOR_CONSTANT_COLOR,
                             VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MAX};
    for (int j = 0; j < 6; j++) EXPECT_EQ(k.blend[0][j], want[j]) << j;
    EXPECT_EQ(k.wmask, 5u);
    EXPECT_NE(err.find("vk_pipeline: unknown NVN blend factor 0x3c, using ONE"), std::string::npos) << err;
    // Dynamic blend state leaves all of it out.
    P.dyn_blend_en = P.dyn_blend_eq = P.dyn_wmask = 1;
    // The state is the same as for k. With the three flags set the fields are left at 0, so states
    // that differ only in blending can share a pipeline.
    const GKey d = key(s);
    EXPECT_EQ(d.blend_en, 0);
    EXPECT_EQ(d.wmask, 0u);
    EXPECT_EQ(d.blend[0][0], 0);
}

TEST_F(Keys, SecondSourceBlendingTakesOutputOneFromTargetOne) {
    GfxShader fs = shader(GFX_STAGE_FS, {}, 0x3);
    s.fs = &fs;
    // Target 1 has a format and the shader writes output 1, so only the second-source rule can
    // take its write mask away.
    s.color_fmt[1] = 37;
    s.color = (uint32_t)nvn_field_put(s.color, COLOR_BLEND_EN, 1);
    // One factor that reads the second source is enough to switch target 0 to dual-source
    // blending.
    s.blend[0] = nvn_field_put(s.blend[0], BLEND_DST_RGB, 17);  // ONE_MINUS_SRC1_COLOR
    P.f_dual_src = 1;
    const GKey k = key(s);
    EXPECT_EQ(k.dsb, 1);
    // Output 1 now feeds the blending of target 0 instead of target 1, which leaves the four bits
    // of target 0.
    EXPECT_EQ(k.wmask, 0xFu) << "target 1 is not written";
    P.f_dual_src = 0;
    EXPECT_EQ(key(s).dsb, 0);
    // Without the device feature output 1 is an ordinary output again, and both targets have their
    // four bits: 0xFF.
    EXPECT_EQ(key(s).wmask, 0xFFu);
    // An output the fragment shader does not write has no write mask.
    fs.out_mask = 0x1;
    // Only the shader record changed, not the state that points to it, so the key has to read
    // out_mask anew.
    EXPECT_EQ(key(s).wmask, 0xFu);
}

TEST_F(Keys, DefaultsAreNvnsAndTheDecodersReadThem) {
    VkPipeState d;
    vk_pipe_state_defaults(&d);
    EXPECT_EQ(d.samples, 1);
    EXPECT_EQ(d.prim, 4);
    for (int i = 0; i < 8; i++) {
        // Each blend word carries the index of its own target, so the eight defaults are not one
        // repeated value.
        EXPECT_EQ(nvn_field_get(d.blend[i], BLEND_TARGET), (uint64_t)i);
        EXPECT_EQ(blend_factor((uint32_t)nvn_field_get(d.blend[i], BLEND_SRC_RGB)), VK_BLEND_FACTOR_ONE);
        EXPECT_EQ(blend_factor((uint32_t)nvn_field_get(d.blend[i], BLEND_DST_A)), VK_BLEND_FACTOR_ZERO);
        EXPECT_EQ(blend_op((uint32_t)nvn_field_get(d.blend[i], BLEND_EQ_A)), VK_BLEND_OP_ADD);
    }
    EXPECT_EQ(nvn_field_get(d.color, COLOR_LOGIC_OP), 3u);
    EXPECT_EQ(nvn_field_get(d.color, COLOR_ALPHA_FUNC), 8u);
    EXPECT_EQ(nvn_field_get(d.poly, POLY_MODE), 2u);
    EXPECT_EQ(nvn_field_get(d.poly, POLY_FRONT), 1u);
    EXPECT_EQ(nvn_field_get(d.ds, DS_DW), 1u);
    EXPECT_EQ(nvn_field_get(d.ds, DS_DF), 2u);  // LESS
    for (NvnField f : {DS_SF_F, DS_SF_B}) EXPECT_EQ(nvn_field_get(d.ds, f), 8u);
    for (NvnField f : {DS_FAIL_F, DS_ZFAIL_F, DS_ZPASS_F, DS_FAIL_B, DS_ZFAIL_B, DS_ZPASS_B})
        EXPECT_EQ(nvn_field_get(d.ds, f), 1u);
    EXPECT_EQ(d.chmask.mask, 0xFFFFFFFFu);
    EXPECT_EQ(d.ms.enable, 1);
    // The logic op enters the key only where the device has it and it is not COPY.
    s.color = (uint32_t)nvn_field_put(s.color, COLOR_LOGIC_OP, 6);  // XOR
    EXPECT_EQ(key(s).logic_op, 0);
    P.f_logic_op = 1;
    // The op is keyed plus one, 6 + 1 = 7, which leaves 0 to mean no logic op.
    EXPECT_EQ(key(s).logic_op, 7);
    // d still has the default op 3, COPY, which changes nothing in what is written and so keys as
    // 0 even with the feature.
    EXPECT_EQ(key(d).logic_op, 0);
}

TEST_F(Keys, BlendFactorsMapByName) {
    const VkBlendFactor want[] = {
        VK_BLEND_FACTOR_ZERO,          VK_BLEND_FACTOR_ONE,
        VK_BLEND_FACTOR_SRC_COLOR,     VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA,     VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        VK_BLEND_FACTOR_DST_ALPHA,     VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
        VK_BLEND_FACTOR_DST_COLOR,     VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
    };
    // NVN codes start at 1, so want[i] belongs to code i + 1.
    for (uint32_t i = 0; i < 11; i++) EXPECT_EQ(blend_factor(i + 1), want[i]) << i + 1;
    EXPECT_EQ(blend_factor(16), VK_BLEND_FACTOR_SRC1_COLOR);
    EXPECT_EQ(blend_factor(19), VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA);
    EXPECT_EQ(blend_factor(100), VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA);
    EXPECT_EQ(blend_op(5), VK_BLEND_OP_MAX);
    // 0 and 6 lie on either side of the valid equations 1 to 5 and fall back to ADD.
    EXPECT_EQ(blend_op(0), VK_BLEND_OP_ADD);
    EXPECT_EQ(blend_op(6), VK_BLEND_OP_ADD);
}

TEST_F(Keys, TopologiesAndTextureTypes) {
    // A primitive code that does not exist falls back to a triangle list.
    EXPECT_EQ(vk_pipeline_topology(200), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    // Vulkan has no line loops, quads, quad strips or polygons, so each is given the nearest
    // topology it does have.
    EXPECT_EQ(vk_pipeline_topology(2), VK_PRIMITIVE_TOPOLOGY_LINE_STRIP);      // line loop
    EXPECT_EQ(vk_pipeline_topology(7), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);   // quads
    EXPECT_EQ(vk_pipeline_topology(8), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);  // quad strip
    EXPECT_EQ(vk_pipeline_topology(9), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN);    // polygon
    EXPECT_EQ(vk_pipeline_topology(13), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY);
    EXPECT_EQ(vk_pipeline_topology(14), VK_PRIMITIVE_TOPOLOGY_PATCH_LIST);
    EXPECT_EQ(vk_pipeline_tex_type(11), 4);
    EXPECT_EQ(vk_pipeline_tex_type(NVN_TEXTURE_TARGET_RECTANGLE), 4);
    EXPECT_EQ(vk_pipeline_tex_type(NVN_TEXTURE_TARGET_BUFFER), 3);
    EXPECT_EQ(vk_pipeline_tex_type(NVN_TEXTURE_TARGET_CUBEMAP_ARRAY), 10);
    // Polygon modes: FILL for 3 and wherever the device has only FILL.
    P.f_fill_non_solid = 1;
    EXPECT_EQ(polygon_mode(0), VK_POLYGON_MODE_POINT);
    EXPECT_EQ(polygon_mode(3), VK_POLYGON_MODE_FILL);
    P.f_fill_non_solid = 0;
    EXPECT_EQ(polygon_mode(1), VK_POLYGON_MODE_FILL);
}

TEST_F(Keys, TheTableFindsEqualKeysOnly) {
    GKey a = key(s);
    VkPipeState t = s;
    t.color_fmt[1] = 37;
    GKey b = key(t);
    const uint64_t ha = key_hash(&a, sizeof a), hb = key_hash(&b, sizeof b);
    // key_hash must agree with the general hash over the same bytes, since gkey_fill's own result
    // is held to nvn_hm_hash in TheKeyIsHashedAsItIsFilled.
    EXPECT_EQ(ha, nvn_hm_hash(&a, sizeof a));
    // The key lies directly behind the record in the same allocation, hence the extra sizeof a
    // bytes.
    Pipe* p = (Pipe*)calloc(1, sizeof(Pipe) + sizeof a);
    p->hash = ha;
    p->key_size = sizeof a;
    memcpy(p->key, &a, sizeof a);
    // The table is shared between threads, so the lock is held over both the linking and the
    // lookups.
    plat_mutex_lock(&P.lock);
    vk_pipeline_link(p);
    EXPECT_EQ(pipe_find(&a, sizeof a, ha), p);
    EXPECT_EQ(pipe_find(&b, sizeof b, hb), nullptr);
    // The hash and the first 16 bytes are those of the linked key, so only the comparison of
    // key_size can turn this lookup down.
    EXPECT_EQ(pipe_find(&a, 16, ha), nullptr) << "another key size";
    plat_mutex_unlock(&P.lock);
}

// The key of a state as a thread that remembers nothing of earlier keys makes it.
GKey fresh_key(const VkPipeState& st) {
    GKey k;
    // What is remembered belongs to a thread, so a new one starts with nothing. The join comes
    // before k is read and keeps the references captured here valid.
    std::thread([&] { gkey_fill(&st, &k); }).join();
    return k;
}

TEST_F(Keys, TheKeyIsHashedAsItIsFilled) {
    GfxShader fs = shader(GFX_STAGE_FS, {}, 0x3);
    const struct {
        const char* what;
        std::function<void(VkPipeState&)> set;
    } cases[] = {
        {"defaults", [](VkPipeState&) {}},
        {"no vertex shader", [](VkPipeState& t) { t.vs = nullptr; }},
        {"eight targets, depth and stencil, blending",
         [&](VkPipeState& t) {
             // The shader writes only outputs 0 and 1 while eight targets are bound, so this case
             // also covers targets without an output.
             t.fs = &fs;
             for (int i = 0; i < 8; i++) t.color_fmt[i] = i % 2 ? 41 : 37;
             t.depth_fmt = 54;
             // 0xA5 is 10100101 in binary: blending for targets 0, 2, 5 and 7.
             t.color = (uint32_t)nvn_field_put(t.color, COLOR_BLEND_EN, 0xA5);
             // Gives each target its own alpha factor, 1 to 8, so that mixing up two targets would
             // change the bytes.
             for (int i = 0; i < 8; i++) t.blend[i] = nvn_field_put(t.blend[i], BLEND_DST_A, (uint64_t)(1 + i));
         }},
        {"attributes on streams, one instanced",
         [](VkPipeState& t) {
             t.vattr[0] = vattr(46, 12, 3);
             t.vattr[1] = vattr(39, 4, 9);
             t.vstream[9].divisor = 1;
         }},
        {"tessellation patch and feedback", [&](VkPipeState& t) {
             t.fs = &fs;
             t.tcs = t.tes = &fs;
             t.patch_size = 4;
             t.feedback = 3;
             t.prim = 14;
         }},
    };
    for (int dyn_vi = 0; dyn_vi < 2; dyn_vi++)
        for (const auto& c : cases) {
            P.dyn_vi = dyn_vi;
            VkPipeState t = s;
            c.set(t);
            GKey k;
            const uint64_t h = gkey_fill(&t, &k);
            // The hash returned must be that of the finished bytes. A field written after its part
            // was hashed, or left out of the hash, fails here, and pipe_find would then miss equal
            // keys.
            EXPECT_EQ(h, nvn_hm_hash(&k, sizeof k)) << c.what << ", dynamic vertex input " << dyn_vi;
            const GKey f = fresh_key(t);
            // This thread has made keys for the earlier cases and the new one has not. Both must
            // arrive at the same bytes.
            EXPECT_EQ(memcmp(&k, &f, sizeof k), 0) << c.what << ", dynamic vertex input " << dyn_vi;
        }
}

// A thread remembers the parts of the keys it made: each change to what a part is made of reaches
// the next key, also when the shader record at the same address changed, a module flag moved or
// the format source was replaced; and the state before the change keys as before.
TEST_F(Keys, AChangeToWhatAKeyPartIsMadeOfReachesTheNextKey) {
    GfxShader fs = shader(GFX_STAGE_FS, {}, 0x3);
    GfxShader v = shader(GFX_STAGE_VS, {{0, GFX_TYPE_FLOAT}, {1, GFX_TYPE_FLOAT}});
    // Takes blending away and leaves the rest as in fake_gpu, so target 0, which blends in s, has
    // to key differently.
    const auto fresh_gpu = [](VkFormat, VkFormatFeatureFlags* b, VkFormatFeatureFlags* o) {
        *b = VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT;
        *o = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;  // no blending
        return 1;
    };
    const struct {
        const char* what;
        // A change to t needs no undo, as t is a copy. Changes to the shader records, to P or to
        // the format source outlive the case and have to be put back.
        std::function<void(VkPipeState&)> change, undo;
    } cases[] = {
        {"a second target", [](VkPipeState& t) { t.color_fmt[1] = 41; }, nullptr},
        {"the depth target", [](VkPipeState& t) { t.depth_fmt = 54; }, nullptr},
        {"blend enables", [](VkPipeState& t) { t.color = (uint32_t)nvn_field_put(t.color, COLOR_BLEND_EN, 0); }, nullptr},
        {"a blend factor", [](VkPipeState& t) { t.blend[0] = nvn_field_put(t.blend[0], BLEND_SRC_A, 4); }, nullptr},
        {"a channel mask", [](VkPipeState& t) { t.chmask.mask = 0xFFFFFFF3u; }, nullptr},
        {"the fragment shader's outputs, same record", [&](VkPipeState&) { fs.out_mask = 0x2; },
         [&](VkPipeState&) { fs.out_mask = 0x3; }},
        {"no fragment shader", [](VkPipeState& t) { t.fs = nullptr; }, nullptr},
        {"an attribute's offset", [](VkPipeState& t) { t.vattr[1] = vattr(46, 20, 0); }, nullptr},
        {"an attribute's format", [](VkPipeState& t) { t.vattr[0] = vattr(39, 0, 0); }, nullptr},
        {"an attribute's stream", [](VkPipeState& t) { t.vattr[1] = vattr(46, 16, 2); }, nullptr},
        {"an instanced stream", [](VkPipeState& t) { t.vstream[0].divisor = 1; }, nullptr},
        {"the vertex shader's input types, same record", [&](VkPipeState&) { v.in[1].type = GFX_TYPE_UINT; },
         [&](VkPipeState&) { v.in[1].type = GFX_TYPE_FLOAT; }},
        {"dynamic vertex input", [](VkPipeState&) { P.dyn_vi = 1; }, [](VkPipeState&) { P.dyn_vi = 0; }},
        {"dynamic write masks", [](VkPipeState&) { P.dyn_wmask = 1; }, [](VkPipeState&) { P.dyn_wmask = 0; }},
        {"dynamic blend equations", [](VkPipeState&) { P.dyn_blend_eq = 1; }, [](VkPipeState&) { P.dyn_blend_eq = 0; }},
        {"dual-source blending", [](VkPipeState& t) { t.blend[0] = nvn_field_put(t.blend[0], BLEND_DST_RGB, 16); },
         nullptr},
        {"another device's formats", [&](VkPipeState&) { vk_pipeline_format_query_set(fresh_gpu); },
         [](VkPipeState&) { vk_pipeline_format_query_set(fake_gpu); }},
    };
    // Needed for the dual-source case: without the feature that factor would not turn on
    // dual-source blending.
    P.f_dual_src = 1;
    vk_pipe_state_defaults(&s);
    s.vs = &v;
    s.fs = &fs;
    s.color_fmt[0] = 37;
    s.color = (uint32_t)nvn_field_put(s.color, COLOR_BLEND_EN, 3);
    s.vattr[0] = vattr(46, 0, 0);
    s.vattr[1] = vattr(46, 16, 0);
    for (const auto& c : cases) {
        const GKey before = key(s), before_fresh = fresh_key(s);
        // Makes sure the base state itself keys correctly before the change. If it does not, the
        // comparisons after it would say nothing.
        ASSERT_EQ(memcmp(&before, &before_fresh, sizeof before), 0) << c.what;
        VkPipeState t = s;
        c.change(t);
        // Made on the thread that has just keyed s, so parts of that key are at hand and must not
        // be taken for those the change touched.
        const GKey after = key(t);
        const GKey want = fresh_key(t);
        EXPECT_EQ(memcmp(&after, &want, sizeof after), 0) << c.what << ": a remembered part was used";
        // Proves that the case tests something: a change that did not reach the key would pass the
        // comparison above without any effect.
        EXPECT_NE(memcmp(&after, &before, sizeof after), 0) << c.what << " changes the key";
        if (c.undo) c.undo(t);
        // Going back matters as well: the parts made for t must not be used for s.
        const GKey again = key(s);
        EXPECT_EQ(memcmp(&again, &before, sizeof again), 0) << c.what << ": the state before it";
    }
}

TEST(PipeRules, VendorRulesUnderTheirSettings) {
    // The two versions lie on either side of the border for Intel: 215 loses dynamic vertex input,
    // 216 keeps it. Rows of other vendors use the newer one, so this rule plays no part there.
    const uint32_t old_intel = VK_MAKE_API_VERSION(0, 1, 3, 215), new_intel = VK_MAKE_API_VERSION(0, 1, 3, 216);
    const struct {
        VkPipeDevice d;
        // The values of the three settings, null where one is not set. A setting wins over the
        // vendor's rule, as in the row where "1" brings dynamic vertex input back on the older
        // Intel driver.
        const char *vtx, *a2c, *sync;
        int vi, a2c_dyn, is_sync;
        // The reasons expected, null where no rule or setting applied. A device that simply lacks
        // dynamic vertex input gets it turned off without a reason.
        const char *vi_off, *a2c_off, *why;
    } rows[] = {
        // Lavapipe-like: nothing applies.
        {{0x10005, new_intel, 1, 0, 0}, nullptr, nullptr, nullptr, 1, 1, 0, nullptr, nullptr, nullptr},
        {{0x8086, old_intel, 1, 1, 0}, nullptr, nullptr, nullptr, 0, 1, 0,
         "Intel's older Windows driver draws nothing with it", nullptr, nullptr},
        {{0x8086, new_intel, 1, 1, 0}, nullptr, nullptr, nullptr, 1, 1, 0, nullptr, nullptr, nullptr},
        {{0x8086, old_intel, 1, 1, 0}, "1", nullptr, nullptr, 1, 1, 0, nullptr, nullptr, nullptr},
        {{0x8086, old_intel, 0, 1, 0}, nullptr, nullptr, nullptr, 0, 1, 0, nullptr, nullptr, nullptr},
        {{0x10005, new_intel, 1, 0, 0}, "0", "", "", 0, 1, 0, "KEZ_VK_DYN_VERTEX=0", nullptr, nullptr},
        {{0x1002, new_intel, 1, 1, 1}, nullptr, nullptr, nullptr, 1, 0, 0, nullptr,
         "AMD's driver for RDNA 2 and older", nullptr},
        {{0x1002, new_intel, 1, 1, 1}, nullptr, "1", nullptr, 1, 1, 0, nullptr, nullptr, nullptr},
        {{0x1002, new_intel, 1, 1, 0}, nullptr, "0", nullptr, 1, 0, 0, nullptr, "KEZ_VK_DYN_A2C=0", nullptr},
        {{0x10DE, new_intel, 1, 0, 0}, nullptr, nullptr, nullptr, 1, 1, 1, nullptr, nullptr,
         "NVIDIA without GPL; KEZ_PIPE_SYNC=0 overrides"},
        {{0x10DE, new_intel, 1, 0, 0}, nullptr, nullptr, "0", 1, 1, 0, nullptr, nullptr, nullptr},
        {{0x10DE, new_intel, 1, 1, 0}, nullptr, nullptr, nullptr, 1, 1, 0, nullptr, nullptr, nullptr},
        {{0x10005, new_intel, 1, 0, 0}, nullptr, nullptr, "yes", 1, 1, 1, nullptr, nullptr, "KEZ_PIPE_SYNC"},
    };
    int i = 0;
    for (const auto& r : rows) {
        const VkPipeRules got = vk_pipeline_rules(&r.d, r.vtx, r.a2c, r.sync);
        EXPECT_EQ(got.dyn_vi_asked, r.vi) << "row " << i;
        EXPECT_EQ(got.a2c_dyn, r.a2c_dyn) << "row " << i;
        EXPECT_EQ(got.sync, r.is_sync) << "row " << i;
        // EXPECT_STREQ takes null pointers and finds null equal only to null, so a reason given
        // where none is due fails too.
        EXPECT_STREQ(got.vi_off, r.vi_off) << "row " << i;
        EXPECT_STREQ(got.a2c_off, r.a2c_off) << "row " << i;
        EXPECT_STREQ(got.sync_why, r.why) << "row " << i;
        i++;
    }
}

}  // namespace
