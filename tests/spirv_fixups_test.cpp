// The SPIR-V fix-ups at load and nvn2_make around them: storage-image capabilities, gradients read
// per coordinate (with KEZ_TXD_TRANSPOSE, read once, so its cases run in fresh child processes),
// the driver's constant-buffer banks and the descriptor limit with its line. Every output whose
// input was valid goes through the validator, which catches a second equal type, a use before its
// definition or a broken interface. Malformed modules leave every module as it was (the bank pass,
// which changes only the reflection, keeps what it found before the damage).
#include <unistd.h>

#include "platform/platform.h"
#include "spirv_util.h"

// Presentation's shader swap, in place of its empty stand-in: counts the modules it is given.
namespace {
int g_swaps;
uint64_t g_swapped_words;
}  // namespace
void vk_hdr_shader_swap(uint32_t** spirv, uint64_t* words) {
    ++g_swaps;
    g_swapped_words = *spirv ? *words : 0;
}

namespace {

// An image read and, with write, an image write; caps adds capability lines after Shader.
Words image_module(bool write, const char* caps) {
    std::string text = std::string("OpCapability Shader\n") + caps + R"(
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main"
               OpExecutionMode %main LocalSize 1 1 1
               OpDecorate %img DescriptorSet 0
               OpDecorate %img Binding 0
)" SPV_TYPES R"(
       %imgT = OpTypeImage %float 2D 0 0 0 2 Unknown
       %pimg = OpTypePointer UniformConstant %imgT
        %img = OpVariable %pimg UniformConstant
       %main = OpFunction %void None %fn
          %l = OpLabel
          %i = OpLoad %imgT %img
          %r = OpImageRead %v4float %i %coord
)";
    if (write) text += "OpImageWrite %i %coord %r\n";
    text += "OpReturn\nOpFunctionEnd\n";
    return spv_assemble(text);
}

Words storage_caps(const Words& w) {
    uint64_t n = 0;
    uint32_t* out = ensure_storage_caps(w.data(), w.size(), &n);
    Words r(out, out + (out ? n : 0));
    free(out);
    return r;
}

TEST(SpirvFixups, StorageImageCapabilities) {
    // Read alone, without capability 55: exactly one OpCapability, placed as word 5.
    const Words read = image_module(false, "OpCapability StorageImageWriteWithoutFormat\n");
    const Words fixed = storage_caps(read);
    ASSERT_EQ(fixed.size(), read.size() + 2);
    EXPECT_EQ(fixed[5], 0x00020011u);
    EXPECT_EQ(fixed[6], 55u);
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + 5, fixed.begin()));
    EXPECT_TRUE(std::equal(read.begin() + 5, read.end(), fixed.begin() + 7));
    EXPECT_EQ(spv_validate(fixed), "");

    // Both declared: unchanged.
    EXPECT_TRUE(storage_caps(image_module(true,
                                          "OpCapability StorageImageReadWithoutFormat\n"
                                          "OpCapability StorageImageWriteWithoutFormat\n"))
                    .empty());
    // Neither image access: unchanged.
    EXPECT_TRUE(storage_caps(spv_fixture("io")).empty());

    // A compiled shader that reads and writes typed images: 55 first, then 56, bound unchanged.
    const Words comp = spv_fixture("images");
    const Words both = storage_caps(comp);
    ASSERT_EQ(both.size(), comp.size() + 4);
    const uint32_t head[4] = {0x00020011u, 55, 0x00020011u, 56};
    EXPECT_TRUE(std::equal(head, head + 4, both.begin() + 5));
    EXPECT_EQ(both[3], comp[3]);
    EXPECT_EQ(spv_validate(both), "");
}

// Each sample instruction of a module with its gradient composites' constituents.
struct GradSample {
    uint32_t operands;
    uint32_t dx, dy;
    Words cdx, cdy;  // the composites defining dx and dy, when there are such
};
std::vector<GradSample> grad_samples(const Words& w) {
    std::vector<GradSample> out;
    for (const Words& in : spv_insts(w)) {
        if ((in[0] & 0xFFFF) != SPV_OP_IMAGE_SAMPLE_EXPLICIT_LOD || in.size() < 8) continue;
        out.push_back({in[5], in[6], in[7], spv_find(w, SPV_OP_COMPOSITE_CONSTRUCT, 2, in[6]),
                       spv_find(w, SPV_OP_COMPOSITE_CONSTRUCT, 2, in[7])});
    }
    return out;
}

TEST(SpirvFixups, GradientsReadPerCoordinate) {
    const Words w = spv_fixture("grad");
    const std::vector<GradSample> before = grad_samples(w);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[0].operands, 4u);
    ASSERT_EQ(before[0].cdx.size(), 5u);

    uint64_t n = 0;
    int count = -1;
    uint32_t* out = spirv_txd_transpose(w.data(), w.size(), &n, &count);
    ASSERT_NE(out, nullptr);
    const Words t(out, out + n);
    free(out);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(t.size(), w.size() + 10);
    EXPECT_EQ(t[3], w[3] + 2);  // the bound, two higher
    const std::vector<GradSample> after = grad_samples(t);
    ASSERT_EQ(after.size(), 2u);
    // (a, b), (c, d) become (a, c), (b, d) under the two new ids, of the gradients' type.
    const uint32_t a = before[0].cdx[3], b = before[0].cdx[4], c = before[0].cdy[3], d = before[0].cdy[4];
    EXPECT_EQ(after[0].dx, w[3]);
    EXPECT_EQ(after[0].dy, w[3] + 1);
    ASSERT_EQ(after[0].cdx.size(), 5u);
    ASSERT_EQ(after[0].cdy.size(), 5u);
    EXPECT_EQ(after[0].cdx[1], before[0].cdx[1]);
    EXPECT_EQ(after[0].cdx[3], a);
    EXPECT_EQ(after[0].cdx[4], c);
    EXPECT_EQ(after[0].cdy[3], b);
    EXPECT_EQ(after[0].cdy[4], d);
    // Grad with an offset is not changed.
    EXPECT_EQ(after[1].operands, before[1].operands);
    EXPECT_EQ(after[1].dx, before[1].dx);
    EXPECT_EQ(after[1].dy, before[1].dy);
    EXPECT_EQ(spv_validate(t), "");
}

TEST(SpirvFixups, GradientsLeftAlone) {
    // Three-dimensional gradients built of a two-component vector and a scalar, and gradients that
    // are no composites, are not changed.
    const char* head = R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Fragment %main "main" %in %out
               OpExecutionMode %main OriginUpperLeft
               OpDecorate %in Location 0
               OpDecorate %out Location 0
               OpDecorate %tex DescriptorSet 0
               OpDecorate %tex Binding 0
)" SPV_TYPES R"(
    %v3float = OpTypeVector %float 3
       %imgT = OpTypeImage %float 3D 0 0 0 1 Unknown
      %simgT = OpTypeSampledImage %imgT
       %ptex = OpTypePointer UniformConstant %simgT
        %tex = OpVariable %ptex UniformConstant
        %pin = OpTypePointer Input %v4float
         %in = OpVariable %pin Input
       %pout = OpTypePointer Output %v4float
        %out = OpVariable %pout Output
       %main = OpFunction %void None %fn
          %l = OpLabel
          %t = OpLoad %simgT %tex
          %v = OpLoad %v4float %in
         %uv = OpVectorShuffle %v3float %v %v 0 1 2
         %xy = OpVectorShuffle %v2float %v %v 0 1
          %z = OpCompositeExtract %float %v 2
)";
    const char* bodies[] = {
        "%dx = OpCompositeConstruct %v3float %xy %z\n%dy = OpCompositeConstruct %v3float %z %xy\n"
        "%s = OpImageSampleExplicitLod %v4float %t %uv Grad %dx %dy\n",
        "%s = OpImageSampleExplicitLod %v4float %t %uv Grad %uv %uv\n",
    };
    for (const char* body : bodies) {
        const Words w = spv_assemble(std::string(head) + body + "OpStore %out %s\nOpReturn\nOpFunctionEnd\n");
        ASSERT_EQ(spv_validate(w), "") << body;
        uint64_t n;
        int count = -1;
        EXPECT_EQ(spirv_txd_transpose(w.data(), w.size(), &n, &count), nullptr) << body;
        EXPECT_EQ(count, 0);
    }
}

TEST(SpirvFixups, GradientSettingValues) {
    struct Case {
        const char* value;
        int on;
    } cases[] = {{nullptr, 1}, {"0", 0}, {"0x", 0}, {"00", 0}, {"off", 1}, {"1", 1}, {"no", 1}, {" 0", 1}};
    for (const Case& c : cases) EXPECT_EQ(gfx_txd_setting_on(c.value), c.on) << (c.value ? c.value : "unset");
}

// KEZ_TXD_TRANSPOSE is read once per process: each value in a child of its own.
void grad_load_child(const char* value) {
    plat_setenv("KEZ_TXD_TRANSPOSE", value ? value : "");
    const Words w = spv_fixture("grad");
    GfxShader* s = spv_make(R"({"stage":"ps"})", w);
    const bool rewritten = s && s->words == w.size() + 10;
    gfx_shader_free(s);
    fprintf(stderr, "%s\n", rewritten ? "rewritten" : "as translated");
    fflush(stderr);
    _exit(0);
}

TEST(SpirvFixups, GradientSettingReadOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line = "\\[host\\] gfx_shader: 1 gradient samples now read their derivatives per coordinate\n";
    EXPECT_EXIT(grad_load_child(nullptr), testing::ExitedWithCode(0), "^" + line + "rewritten\n$");
    EXPECT_EXIT(grad_load_child("off"), testing::ExitedWithCode(0), "^" + line + "rewritten\n$");
    EXPECT_EXIT(grad_load_child("0"), testing::ExitedWithCode(0), "^as translated\n$");
    EXPECT_EXIT(grad_load_child("0x"), testing::ExitedWithCode(0), "^as translated\n$");
}

// Five modules of gradient samples: the line is logged for the first four.
void grad_lines_child() {
    plat_setenv("KEZ_TXD_TRANSPOSE", "");
    const Words w = spv_fixture("grad");
    for (int i = 0; i < 5; ++i) gfx_shader_free(spv_make(R"({"stage":"ps"})", w));
    _exit(0);
}

TEST(SpirvFixups, GradientLinesForTheFirstFourModules) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line = "\\[host\\] gfx_shader: 1 gradient samples now read their derivatives per coordinate\n";
    EXPECT_EXIT(grad_lines_child(), testing::ExitedWithCode(0), "^" + line + line + line + line + "$");
}

TEST(SpirvFixups, DriverBanks) {
    const std::string json = R"({"stage":"ps","cbufs":[{"binding":1,"slot":3}],"textures":[{"binding":7}]})";
    struct Case {
        const char* fixture;
        int added;
    } cases[] = {{"bank_c2_5", 1}, {"bank_c1_5", 0}, {"bank_c2_0", 0}};
    for (const Case& c : cases) {
        const Words w = spv_fixture(c.fixture);
        GfxShader* s = spv_make(json, w);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->nres[GFX_RES_UBO], 1 + c.added) << c.fixture;
        if (c.added) {
            const GfxShaderRes& r = s->res[GFX_RES_UBO][1];
            EXPECT_EQ(r.set, 0);
            EXPECT_EQ(r.binding, 5);
            EXPECT_EQ(r.slot, 2);
            EXPECT_EQ(r.cbuf_slot, -1);
            EXPECT_EQ(r.count, 1);
            EXPECT_EQ(r.type, 0);
            EXPECT_EQ(r.handle, 0);
        }
        // Only the reflection grows; the module stays as compiled.
        EXPECT_EQ(spv_words_of(s), w) << c.fixture;
        gfx_shader_free(s);
    }
    // A binding the reflection already lists, of any kind, adds nothing.
    GfxShader* s = spv_make(R"({"stage":"ps","images":[{"binding":5}]})", spv_fixture("bank_c2_5"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nres[GFX_RES_UBO], 0);
    gfx_shader_free(s);
}

TEST(SpirvFixups, BankNames) {
    // Names are looked at by characters 2 to 5 and the number from the fifth on; the first
    // character is not examined. Two variables with one binding add one buffer.
    struct Case {
        const char* name;
        int slot;  // -1: nothing added
    } cases[] = {{"vp_c2", 2}, {"fp_c0", 0}, {"xp_c0", 0}, {"vp_c02", 2}, {"vp_c2ab", 2}, {"vp_c1", -1},
                 {"vp_c10", -1}, {"vp_c", -1},  {"vp_cx", -1}, {"vq_c2", -1}, {"vp_c2abc", -1}, {"vp-c2", -1}};
    for (const Case& c : cases) {
        const Words w = spv_assemble(std::string(R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Fragment %main "main"
               OpExecutionMode %main OriginUpperLeft
               OpName %var ")") + c.name + R"("
               OpName %twin ")" + c.name + R"("
               OpDecorate %blk Block
               OpMemberDecorate %blk 0 Offset 0
               OpDecorate %var DescriptorSet 0
               OpDecorate %var Binding 6
               OpDecorate %twin DescriptorSet 0
               OpDecorate %twin Binding 6
)" SPV_TYPES R"(
        %blk = OpTypeStruct %v4float
       %pblk = OpTypePointer Uniform %blk
        %var = OpVariable %pblk Uniform
       %twin = OpVariable %pblk Uniform
)" SPV_EMPTY_MAIN);
        const ShaderPtr s = spv_reflected(R"({"stage":"ps"})", w);
        nvn2_driver_banks(s.get());
        ASSERT_EQ(s->nres[GFX_RES_UBO], c.slot < 0 ? 0 : 1) << c.name;
        if (c.slot >= 0) {
            EXPECT_EQ(s->res[GFX_RES_UBO][0].slot, c.slot) << c.name;
            EXPECT_EQ(s->res[GFX_RES_UBO][0].binding, 6) << c.name;
        }
    }
}

TEST(SpirvFixups, DescriptorLimit) {
    // One constant buffer, a storage buffer and textures whose arrays make up the rest: 1024
    // descriptors load, 1025 are refused with the line.
    auto json = [](int array) {
        return R"({"stage":"ps","cbufs":[{"binding":0}],"sbufs":[{"binding":1}],"textures":[{"binding":2,"array":0},{"binding":3,"array":)" +
               std::to_string(array) + "}]}";
    };
    const Words w = spv_fixture("io");
    GfxShader* ok = spv_make(json(1021), w);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(gfx_shader_descriptors(ok), 1024u);
    gfx_shader_free(ok);

    struct Case {
        int stage;
        const char* stage_name;
        const char* what;
    } cases[] = {{GFX_STAGE_FS, "ps", "draws are"}, {GFX_STAGE_CS, "cs", "dispatches are"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        GfxShader* s = spv_make(json(1022), w, c.stage);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err, std::string("[host] [RED] gfx_shader: NVN2 ") + c.stage_name +
                           " shader 1234000000000000 has 1025 descriptors, more than the replay binds: its " + c.what +
                           " skipped (open)\n");
    }
}

// A reflection refused for an integer out of its field refuses the shader: a store shader with
// its line (so its control section is not tried again), a host shader with null.
TEST(SpirvFixups, AReflectionValueOutOfItsFieldRefusesTheShader) {
    const Words w = spv_fixture("io");
    const std::string json = R"({"stage":"ps","textures":[{"binding":2,"array":65536}]})";
    testing::internal::CaptureStderr();
    EXPECT_EQ(spv_make(json, w), nullptr);
    EXPECT_EQ(spv_make(json, w, GFX_STAGE_CS), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[host] [RED] gfx_shader: NVN2 ps shader 1234000000000000: its reflection's \"array\" of 65536 does not "
              "fit: its draws are skipped\n"
              "[host] [RED] gfx_shader: NVN2 cs shader 1234000000000000: its reflection's \"array\" of 65536 does not "
              "fit: its dispatches are skipped\n");
    EXPECT_EQ(gfx_shader_own(w.data(), w.size(), json.c_str()), nullptr);
    GfxShader* fits = gfx_shader_own(w.data(), w.size(), R"({"stage":"ps","textures":[{"binding":2,"array":65535}]})");
    EXPECT_NE(fits, nullptr);
    gfx_shader_free(fits);
}

// The gradient rewrite is for the translator's shaders: the runtime's own take their gradients
// the Vulkan way and keep them.
TEST(SpirvFixups, GradientsOfStoreShadersOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Words w = spv_fixture("grad");
    EXPECT_EXIT(
        {
            plat_setenv("KEZ_TXD_TRANSPOSE", "");
            GfxShader* own = gfx_shader_own(w.data(), w.size(), R"({"stage":"ps"})");
            GfxShader* made = spv_make(R"({"stage":"ps"})", w);
            fprintf(stderr, "own %s, store %s\n", own && spv_words_of(own) == w ? "as written" : "changed",
                    made && made->words == w.size() + 10 ? "rewritten" : "as translated");
            gfx_shader_free(own);
            gfx_shader_free(made);
            _exit(0);
        },
        testing::ExitedWithCode(0), "own as written, store rewritten\n$");
}

TEST(SpirvFixups, MakeFillsTheRecord) {
    const Words w = spv_fixture("images");
    GfxShader* s = spv_make(R"({"stage":"cs","images":[{"binding":0},{"binding":1}]})", w, GFX_STAGE_CS);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->key[0], 0x12);
    EXPECT_EQ(memcmp(s->key, s->iid, 32), 0);
    EXPECT_EQ(s->stage, GFX_STAGE_CS);
    EXPECT_EQ(s->local[0], 8u);
    EXPECT_EQ(s->words, w.size() + 4);  // both storage capabilities
    EXPECT_EQ(s->nres[GFX_RES_IMG], 2);
    EXPECT_EQ(s->reflection_size, strlen(s->reflection));
    EXPECT_EQ(spv_validate(s->spirv, s->words), "");
    gfx_shader_free(s);
}

// A module that every pass changes: an image read and write without their capabilities, a
// gradient sample, and a bank-named variable.
Words every_pass_module() {
    return spv_assemble(R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Fragment %main "main" %in %out
               OpExecutionMode %main OriginUpperLeft
               OpName %bank "vp_c2"
               OpDecorate %in Location 0
               OpDecorate %out Location 0
               OpDecorate %tex DescriptorSet 0
               OpDecorate %tex Binding 0
               OpDecorate %stor DescriptorSet 0
               OpDecorate %stor Binding 1
               OpDecorate %bankT Block
               OpMemberDecorate %bankT 0 Offset 0
               OpDecorate %bank DescriptorSet 0
               OpDecorate %bank Binding 5
)" SPV_TYPES R"(
       %imgT = OpTypeImage %float 2D 0 0 0 1 Unknown
      %simgT = OpTypeSampledImage %imgT
       %ptex = OpTypePointer UniformConstant %simgT
        %tex = OpVariable %ptex UniformConstant
      %storT = OpTypeImage %float 2D 0 0 0 2 Rgba8
      %pstor = OpTypePointer UniformConstant %storT
       %stor = OpVariable %pstor UniformConstant
      %bankT = OpTypeStruct %v4float
      %pbank = OpTypePointer Uniform %bankT
       %bank = OpVariable %pbank Uniform
        %pin = OpTypePointer Input %v4float
         %in = OpVariable %pin Input
       %pout = OpTypePointer Output %v4float
        %out = OpVariable %pout Output
       %main = OpFunction %void None %fn
          %l = OpLabel
          %t = OpLoad %simgT %tex
         %si = OpLoad %storT %stor
          %v = OpLoad %v4float %in
          %a = OpCompositeExtract %float %v 0
          %b = OpCompositeExtract %float %v 1
         %uv = OpVectorShuffle %v2float %v %v 2 3
         %dx = OpCompositeConstruct %v2float %a %b
         %dy = OpCompositeConstruct %v2float %b %a
          %s = OpImageSampleExplicitLod %v4float %t %uv Grad %dx %dy
          %r = OpImageRead %v4float %si %coord
               OpImageWrite %si %coord %s
               OpStore %out %r
               OpReturn
               OpFunctionEnd
)");
}

TEST(SpirvFixups, FragmentShadersGoToTheSwap) {
    // By the reflected stage, whatever stage was asked for; after every fix-up.
    struct Case {
        const char* json;
        int stage;
        int swaps;
    } cases[] = {{R"({"stage":"ps"})", GFX_STAGE_FS, 1},
                 {R"({"stage":"ps"})", -1, 1},
                 {R"({"stage":"vs"})", GFX_STAGE_FS, 0},
                 {R"({"stage":"cs"})", GFX_STAGE_CS, 0}};
    const Words w = every_pass_module();
    for (const Case& c : cases) {
        g_swaps = 0;
        GfxShader* s = spv_make(c.json, w, c.stage);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(g_swaps, c.swaps) << c.json;
        if (c.swaps) {
            EXPECT_EQ(g_swapped_words, s->words);
            EXPECT_EQ(g_swapped_words, w.size() + 14);
        }
        gfx_shader_free(s);
    }
    // A refused shader never reaches it.
    g_swaps = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(spv_make(R"({"stage":"ps","textures":[{"array":1024}]})", w), nullptr);  // and the bank
    EXPECT_NE(testing::internal::GetCapturedStderr().find("has 1025 descriptors"), std::string::npos);
    EXPECT_EQ(g_swaps, 0);
}

// Damaged copies of that module.
struct Damaged {
    std::string what;
    Words w;
    int banks;  // constant buffers the bank pass adds: it keeps what it found before the damage
};
std::vector<Damaged> malformed() {
    const Words good = every_pass_module();
    std::vector<Damaged> out;
    out.push_back({"header and two bytes", Words(good.begin(), good.begin() + 6), 0});
    Words overrun = good;
    overrun.back() += 1u << 16;  // OpFunctionEnd, two words long
    out.push_back({"last instruction overrunning", overrun, 1});
    Words zero = good;
    zero[5] &= 0xFFFF;  // the first OpCapability, zero words long
    out.push_back({"zero-length instruction", zero, 0});
    Words late_zero = good;
    late_zero[late_zero.size() - 1] = 0;  // OpFunctionEnd, at the very end
    out.push_back({"zero-length last instruction", late_zero, 1});
    // A bound of 4 billion and a tiny body of ids beyond every table: a bank name with its
    // binding and a gradient sample.
    Words big = {SPIRV_MAGIC, 0x00010000, 0, 4000000000u, 0};
    const uint32_t body[] = {
        spirv_op_word(4, SPV_OP_NAME), 3000000, 0x635F7076, 0x32,  // "vp_c2"
        spirv_op_word(4, SPV_OP_DECORATE), 3000000, SPV_DECO_BINDING, 5,
        spirv_op_word(4, SPV_OP_DECORATE), 3000001, SPV_DECO_LOCATION, 2,
        spirv_op_word(4, SPV_OP_TYPE_VECTOR), 2000000, 2000001, 2,
        spirv_op_word(5, SPV_OP_COMPOSITE_CONSTRUCT), 2000000, 2000002, 7, 8,
        spirv_op_word(5, SPV_OP_COMPOSITE_CONSTRUCT), 2000000, 2000003, 7, 8,
        spirv_op_word(8, SPV_OP_IMAGE_SAMPLE_EXPLICIT_LOD), 9, 10, 11, 12, SPV_IMAGE_OPERANDS_GRAD, 2000002, 2000003,
        spirv_op_word(4, SPV_OP_VARIABLE), 2000004, 3000001, SPV_STORAGE_OUTPUT,
    };
    big.insert(big.end(), std::begin(body), std::end(body));
    out.push_back({"bound of 4 billion", big, 0});
    return out;
}

TEST(SpirvFixups, MalformedModulesLeaveEveryPass) {
    for (const auto& [what, w, banks] : malformed()) {
        SCOPED_TRACE(what);
        uint64_t n = 0;
        int count = 0;
        EXPECT_EQ(ensure_storage_caps(w.data(), w.size(), &n), nullptr);
        EXPECT_EQ(spirv_txd_transpose(w.data(), w.size(), &n, &count), nullptr);
        const ShaderPtr s = spv_reflected(R"({"stage":"ps"})", w);
        nvn2_driver_banks(s.get());
        EXPECT_EQ(spv_words_of(s.get()), w);
        EXPECT_EQ(s->nres[GFX_RES_UBO], banks);
        EXPECT_EQ(s->local[0], 1u);

        // Through nvn2_make, with the store's byte count: 22 bytes are five words.
        const uint64_t bytes = what == "header and two bytes" ? 22 : w.size() * 4;
        GfxShader* m = spv_make(R"({"stage":"ps"})", w, GFX_STAGE_FS, bytes);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->words, bytes / 4);
        EXPECT_TRUE(std::equal(m->spirv, m->spirv + m->words, w.begin()));
        EXPECT_EQ(m->nres[GFX_RES_UBO], banks);
        gfx_shader_free(m);
    }
}

TEST(SpirvFixups, TheValidModuleBehindTheDamagedOnes) {
    // The damaged copies stay unchanged because of the damage alone: whole, the module gets both
    // capabilities, its gradient sample rewritten and the bank added, and stays valid.
    const Words w = every_pass_module();
    ASSERT_EQ(spv_validate(w), "");
    GfxShader* s = spv_make(R"({"stage":"ps"})", w);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->words, w.size() + 4 + 10);
    EXPECT_EQ(s->spirv[3], w[3] + 2);
    ASSERT_EQ(s->nres[GFX_RES_UBO], 1);
    EXPECT_EQ(s->res[GFX_RES_UBO][0].binding, 5);
    EXPECT_EQ(s->out_mask, 1u);
    EXPECT_EQ(spv_validate(s->spirv, s->words), "");
    gfx_shader_free(s);
}

}  // namespace
