// The pipeline passes (missing outputs, input types, dual source, bindings, sets, the subgroup
// pin), make_module's passes (the fix-up, output defaults) and the NaN guard, on hand-written
// modules. Every output goes through the validator, which catches a second equal type, a use
// before its definition, a store among a function's variables or a broken interface. Cases that
// read the NaN-guard setting (read once a process) run in child processes.
#include "platform/platform.h"
#include "gpu/pipe/spirv_nan_guard.h"
#include "spirv_util.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline_spirv.h"

namespace {

// n by reference: it is read after the pass that sets it has run.
Words as_words(uint32_t* p, const uint64_t& n) {
    Words w(p, p + (p ? n : 0));
    free(p);
    return w;
}

// Instructions of an opcode.
int count_op(const Words& w, uint32_t op) {
    int n = 0;
    for (const Words& in : spv_insts(w)) n += (in[0] & 0xFFFF) == op;
    return n;
}

// The value word of the OpConstant with that id, ~0 when there is none.
uint32_t const_value(const Words& w, uint32_t id) {
    const Words c = spv_find(w, SPV_OP_CONSTANT, 2, id);
    return c.size() == 4 ? c[3] : ~0u;
}

// The location a variable is decorated with, -1 when none.
int location_of(const Words& w, uint32_t id) {
    for (const Words& in : spv_insts(w))
        if ((in[0] & 0xFFFF) == SPV_OP_DECORATE && in[1] == id && in[2] == SPV_DECO_LOCATION) return (int)in[3];
    return -1;
}

// A vertex shader writing its point size alone: float and vec4 types, no Output pointer to vec4.
const char* const POINT_VS = R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Vertex %main "main" %psz
               OpDecorate %psz BuiltIn PointSize
)" SPV_TYPES R"(
        %pof = OpTypePointer Output %float
        %one = OpConstant %float 1
        %psz = OpVariable %pof Output
       %main = OpFunction %void None %fn
          %l = OpLabel
               OpStore %psz %one
               OpReturn
               OpFunctionEnd
)";

TEST(SpirvPasses, AddOutputsDeclaresInitialisedVariables) {
    const Words vs = spv_assemble(POINT_VS);
    ASSERT_EQ(spv_validate(vs), "");
    const uint32_t b0 = vs[SPIRV_BOUND_WORD];
    GfxShaderIo io[32] = {};
    io[3] = {GFX_TYPE_FLOAT, 4, 0};
    uint64_t n = 0;
    const Words v4 = as_words(spirv_add_outputs(vs.data(), vs.size(), 1u << 3, io, &n), n);
    ASSERT_FALSE(v4.empty());
    EXPECT_EQ(spv_validate(v4), "");
    // A pointer 4, two constants 8, the composite 7, the variable 5, its Location 4, one interface id.
    EXPECT_EQ(v4.size(), vs.size() + 29);
    EXPECT_EQ(v4[SPIRV_BOUND_WORD], b0 + 5);
    // Pointer b0, composite b0 + 1, variable b0 + 2, the constants 0 and 1.0 b0 + 3 and b0 + 4.
    const Words comp = spv_find(v4, SPV_OP_CONSTANT_COMPOSITE, 2, b0 + 1);
    ASSERT_EQ(comp.size(), 7u);
    EXPECT_EQ(Words(comp.begin() + 3, comp.end()), (Words{b0 + 3, b0 + 3, b0 + 3, b0 + 4}));
    EXPECT_EQ(const_value(v4, b0 + 3), 0u);
    EXPECT_EQ(const_value(v4, b0 + 4), 0x3f800000u);
    const Words var = spv_find(v4, SPV_OP_VARIABLE, 2, b0 + 2);
    ASSERT_EQ(var.size(), 5u);
    EXPECT_EQ(var[1], b0);
    EXPECT_EQ(var[3], SPV_STORAGE_OUTPUT);
    EXPECT_EQ(var[4], b0 + 1);
    EXPECT_EQ(location_of(v4, b0 + 2), 3);
    EXPECT_EQ(spv_find(v4, SPV_OP_ENTRY_POINT).back(), b0 + 2);

    // Two unsigned components without a 32-bit unsigned type, and a float at location 0 beside it.
    io[5] = {GFX_TYPE_UINT, 2, 0};
    io[0] = {GFX_TYPE_FLOAT, 1, 0};
    const Words u2 = as_words(spirv_add_outputs(vs.data(), vs.size(), 1u << 5 | 1u << 0, io, &n), n);
    ASSERT_FALSE(u2.empty());
    EXPECT_EQ(spv_validate(u2), "");
    const Words uint_t = spv_find(u2, SPV_OP_TYPE_INT, 3, 0);
    ASSERT_EQ(uint_t.size(), 4u);
    EXPECT_EQ(uint_t[2], 32u);
    const Words uvec = spv_find(u2, SPV_OP_TYPE_VECTOR, 2, uint_t[1]);
    ASSERT_EQ(uvec.size(), 4u);
    EXPECT_EQ(uvec[3], 2u);
    EXPECT_EQ(count_op(u2, SPV_OP_CONSTANT_NULL), 2);
    EXPECT_EQ(count_op(u2, SPV_OP_CONSTANT_COMPOSITE), count_op(vs, SPV_OP_CONSTANT_COMPOSITE));
    const Words null_u = spv_find(u2, SPV_OP_CONSTANT_NULL, 1, uvec[1]);
    ASSERT_EQ(null_u.size(), 3u);
    const Words var_u = spv_find(u2, SPV_OP_VARIABLE, 4, null_u[2]);
    ASSERT_EQ(var_u.size(), 5u);
    EXPECT_EQ(location_of(u2, var_u[2]), 5);
    EXPECT_EQ(spv_find(u2, SPV_OP_TYPE_POINTER, 1, var_u[1])[3], uvec[1]);

    // With 64 vector types known and none of them the one needed: nothing.
    std::string many = "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Vertex %main \"main\"\n"
                       "OpDecorate %v0 RelaxedPrecision\n%void = OpTypeVoid\n%fn = OpTypeFunction %void\n"
                       "%int = OpTypeInt 32 1\n";
    for (int i = 0; i < 64; ++i) many += "%v" + std::to_string(i) + " = OpTypeVector %int 2\n";
    const Words full = spv_assemble(many + SPV_EMPTY_MAIN);
    io[3] = {GFX_TYPE_FLOAT, 4, 0};
    EXPECT_EQ(spirv_add_outputs(full.data(), full.size(), 1u << 3, io, &n), nullptr);
    // No annotation, or nothing missing: nothing.
    const Words bare = spv_assemble("OpCapability Shader\nOpMemoryModel Logical GLSL450\n"
                                    "OpEntryPoint Vertex %main \"main\"\n" SPV_TYPES SPV_EMPTY_MAIN);
    EXPECT_EQ(spirv_add_outputs(bare.data(), bare.size(), 1u << 3, io, &n), nullptr);
    EXPECT_EQ(spirv_add_outputs(vs.data(), vs.size(), 0, io, &n), nullptr);
    // A bound at the top of the id space: the new ids would wrap past it.
    Words top = vs;
    top[SPIRV_BOUND_WORD] = 0xfffffff0u;
    EXPECT_EQ(spirv_add_outputs(top.data(), top.size(), 1u << 3, io, &n), nullptr);
}

// Inputs at locations 2 (vec4, read whole and through a chain) and 5 (float); the signed int type
// is declared after the first global variable, as compilers do.
const char* const INPUT_VS = R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Vertex %main "main" %in2 %in5 %o
               OpDecorate %in2 Location 2
               OpDecorate %in5 Location 5
               OpDecorate %o Location 0
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
      %float = OpTypeFloat 32
    %v4float = OpTypeVector %float 4
       %pin4 = OpTypePointer Input %v4float
        %in2 = OpVariable %pin4 Input
        %pif = OpTypePointer Input %float
        %in5 = OpVariable %pif Input
       %pov4 = OpTypePointer Output %v4float
          %o = OpVariable %pov4 Output
        %int = OpTypeInt 32 1
      %int_1 = OpConstant %int 1
       %main = OpFunction %void None %fn
          %l = OpLabel
          %a = OpLoad %v4float %in2
         %yp = OpAccessChain %pif %in2 %int_1
          %y = OpLoad %float %yp
          %f = OpLoad %float %in5
          %s = OpFAdd %float %y %f
          %t = OpVectorTimesScalar %v4float %a %s
               OpStore %o %t
               OpReturn
               OpFunctionEnd
)";

TEST(SpirvPasses, RewriteInputsBitcastsEveryLoad) {
    const Words vs = spv_assemble(INPUT_VS);
    ASSERT_EQ(spv_validate(vs), "");
    const uint32_t b0 = vs[SPIRV_BOUND_WORD];
    uint64_t n = 0;
    // Code 3 (unsigned) at location 2.
    const Words u = as_words(spirv_rewrite_inputs(vs.data(), vs.size(), 3u << 4, &n), n);
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(spv_validate(u), "");
    const Words uint_t = spv_find(u, SPV_OP_TYPE_INT, 3, 0);
    ASSERT_EQ(uint_t.size(), 4u);
    const Words uvec4 = spv_find(u, SPV_OP_TYPE_VECTOR, 2, uint_t[1]);
    ASSERT_EQ(uvec4.size(), 4u);
    EXPECT_EQ(uvec4[3], 4u);
    // The variable points to the uvec4 now; both of its loads (whole and through the chain) are
    // followed by a bitcast to the type and id the load had; the float at location 5 is untouched.
    EXPECT_EQ(count_op(u, SPV_OP_BITCAST), 2);
    EXPECT_EQ(count_op(u, SPV_OP_LOAD), 3);
    const auto insts = spv_insts(u);
    for (size_t i = 0; i < insts.size(); ++i) {
        if ((insts[i][0] & 0xFFFF) != SPV_OP_BITCAST) continue;
        const Words& load = insts[i - 1];
        ASSERT_EQ(load[0] & 0xFFFF, SPV_OP_LOAD);
        EXPECT_EQ(insts[i][3], load[2]) << "the bitcast reads the load's fresh id";
        EXPECT_GE(load[2], b0);
        EXPECT_LT(insts[i][2], b0) << "and gives the id the load had";
    }
    // Length: the new types (uint 4, uvec4 4, two Input pointers 8) and 4 words a rewritten load.
    EXPECT_EQ(u.size(), vs.size() + 16 + 8);

    // Code 2 (signed) at location 5 uses the int declared after the first variable.
    const Words s = as_words(spirv_rewrite_inputs(vs.data(), vs.size(), 2u << 10, &n), n);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(spv_validate(s), "");
    EXPECT_EQ(count_op(s, SPV_OP_TYPE_INT), 1) << "the existing int serves";
    EXPECT_EQ(count_op(s, SPV_OP_BITCAST), 1);

    // Code 1 at location 2 (already float), nothing at a location without an input, code 0: nothing.
    EXPECT_EQ(spirv_rewrite_inputs(vs.data(), vs.size(), 1u << 4, &n), nullptr);
    EXPECT_EQ(spirv_rewrite_inputs(vs.data(), vs.size(), 3u << 2, &n), nullptr);
    EXPECT_EQ(spirv_rewrite_inputs(vs.data(), vs.size(), 0, &n), nullptr);
    // An array input cannot take a vector's type: left as it is.
    const Words arr = spv_assemble(R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Vertex %main "main" %in3
               OpDecorate %in3 Location 3
)" SPV_TYPES R"(
       %uint = OpTypeInt 32 0
     %uint_2 = OpConstant %uint 2
        %arr = OpTypeArray %float %uint_2
       %parr = OpTypePointer Input %arr
        %in3 = OpVariable %parr Input
       %main = OpFunction %void None %fn
          %l = OpLabel
          %a = OpLoad %arr %in3
               OpReturn
               OpFunctionEnd
)");
    ASSERT_EQ(spv_validate(arr), "");
    EXPECT_EQ(spirv_rewrite_inputs(arr.data(), arr.size(), 3u << 6, &n), nullptr);
}

// A fragment shader with outputs at the given locations.
Words fragment_outputs(std::initializer_list<int> locs) {
    std::string iface, deco, vars, body;
    int i = 0;
    for (int loc : locs) {
        const std::string v = "%o" + std::to_string(i++);
        iface += " " + v;
        deco += "OpDecorate " + v + " Location " + std::to_string(loc) + "\n";
        vars += v + " = OpVariable %pov4 Output\n";
        body += "OpStore " + v + " %c\n";
    }
    return spv_assemble("OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\"" +
                        iface + "\nOpExecutionMode %main OriginUpperLeft\n" + deco + SPV_TYPES +
                        "%pov4 = OpTypePointer Output %v4float\n%f1 = OpConstant %float 1\n"
                        "%c = OpConstantComposite %v4float %f1 %f1 %f1 %f1\n" + vars +
                        "%main = OpFunction %void None %fn\n%l = OpLabel\n" + body + "OpReturn\nOpFunctionEnd\n");
}

TEST(SpirvPasses, DualSourceAndBindings) {
    const Words two = fragment_outputs({0, 1});
    uint64_t n = 0;
    const Words d = as_words(spirv_dual_source(two.data(), two.size(), &n), n);
    ASSERT_EQ(d.size(), two.size() + 4);
    EXPECT_EQ(spv_validate(d), "");
    int at0 = 0, index1 = 0;
    for (const Words& in : spv_insts(d)) {
        if ((in[0] & 0xFFFF) != SPV_OP_DECORATE) continue;
        at0 += in[2] == SPV_DECO_LOCATION && in[3] == 0;
        index1 += in[2] == SPV_DECO_INDEX && in[3] == 1;
    }
    EXPECT_EQ(at0, 2);
    EXPECT_EQ(index1, 1);
    EXPECT_EQ(spirv_dual_source(fragment_outputs({0}).data(), fragment_outputs({0}).size(), &n), nullptr);

    const Words bound = spv_assemble(R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main"
               OpExecutionMode %main LocalSize 1 1 1
               OpDecorate %a DescriptorSet 0
               OpDecorate %a Binding 0
               OpDecorate %b DescriptorSet 0
               OpDecorate %b Binding 1
               OpDecorate %c DescriptorSet 0
               OpDecorate %c Binding 5
               OpDecorate %blk Block
               OpMemberDecorate %blk 0 Offset 0
)" SPV_TYPES R"(
        %blk = OpTypeStruct %v4float
       %pblk = OpTypePointer Uniform %blk
          %a = OpVariable %pblk Uniform
          %b = OpVariable %pblk Uniform
          %c = OpVariable %pblk Uniform
)" SPV_EMPTY_MAIN);
    ASSERT_EQ(spv_validate(bound), "");
    auto decorations = [](const Words& w, uint32_t deco) {
        Words v;
        for (const Words& in : spv_insts(w))
            if ((in[0] & 0xFFFF) == SPV_OP_DECORATE && in[2] == deco) v.push_back(in[3]);
        return v;
    };
    const Words r = as_words(spirv_rebind(bound.data(), bound.size(), 8), bound.size());
    EXPECT_EQ(decorations(r, SPV_DECO_BINDING), (Words{0, 9, 13}));
    EXPECT_EQ(decorations(r, SPV_DECO_DESCRIPTOR_SET), (Words{0, 0, 0}));
    const Words s = as_words(spirv_set(bound.data(), bound.size(), 3), bound.size());
    EXPECT_EQ(decorations(s, SPV_DECO_DESCRIPTOR_SET), (Words{3, 3, 3}));
    EXPECT_EQ(decorations(s, SPV_DECO_BINDING), (Words{0, 1, 5}));
    EXPECT_EQ(spv_validate(r), "");
    EXPECT_EQ(spv_validate(s), "");
}

// A point list's vertex shader must write the point size: a store to the built-in, as a variable
// or as the member of the output block, counts; a gl_PerVertex block that only declares it does
// not.
TEST(SpirvPasses, PointSizeWrittenNotOnlyDeclared) {
    const Words tri = spv_fixture("draw_tri_vert"), points = spv_fixture("draw_tri_points");
    int declared = 0;
    for (const Words& in : spv_insts(tri))
        declared += (in[0] & 0xFFFF) == SPV_OP_MEMBER_DECORATE && in.size() >= 5 && in[3] == SPV_DECO_BUILTIN &&
                    in[4] == SPV_BUILTIN_POINT_SIZE;
    ASSERT_EQ(declared, 1) << "the block declares the member";
    const Words variable = spv_assemble(POINT_VS);
    const struct {
        const Words* w;
        int writes;
    } cases[] = {{&tri, 0}, {&points, 1}, {&variable, 1}};
    for (const auto& c : cases) EXPECT_EQ(spirv_writes_point_size(c.w->data(), c.w->size()), c.writes);
    EXPECT_EQ(spirv_writes_point_size(nullptr, 0), 0);
}

TEST(SpirvPasses, SubgroupPinNeedsALeadingGroupCapability) {
    const VkCaps saved = vk_caps;
    vk_caps.sg_size = 32;
    vk_caps.sg_pin_stages = VK_SHADER_STAGE_COMPUTE_BIT;
    // Header, OpCapability Shader, OpCapability GroupNonUniformBallot (64), OpMemoryModel.
    const Words lead = {SPIRV_MAGIC, 0x00010300, 0, 10, 0, 0x00020011, 1, 0x00020011, 64, 0x0003000E, 0, 1};
    // The ballot capability after a non-capability instruction (an OpExtension).
    const Words late = {SPIRV_MAGIC, 0x00010300, 0, 10, 0, 0x00020011, 1, 0x0002000A, 0, 0x00020011, 64};
    const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo old_next{};
    for (const auto& c : {std::make_tuple(&lead, VK_SHADER_STAGE_COMPUTE_BIT, true),
                          std::make_tuple(&late, VK_SHADER_STAGE_COMPUTE_BIT, false),
                          std::make_tuple(&lead, VK_SHADER_STAGE_FRAGMENT_BIT, false)}) {
        const Words& w = *std::get<0>(c);
        VkPipelineShaderStageCreateInfo st{};
        st.stage = std::get<1>(c);
        st.pNext = &old_next;
        VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sg{};
        pin_subgroup32(&st, &sg, w.data(), w.size());
        if (std::get<2>(c)) {
            EXPECT_EQ(st.pNext, &sg) << "the record replaces the chain";
            EXPECT_EQ(sg.sType, VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO);
            EXPECT_EQ(sg.pNext, nullptr);
            EXPECT_EQ(sg.requiredSubgroupSize, 32u);
        } else {
            EXPECT_EQ(st.pNext, &old_next);
            EXPECT_EQ(sg.sType, 0);
        }
    }
    VkPipelineShaderStageCreateInfo st{};
    st.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sg{};
    pin_subgroup32(&st, &sg, nullptr, 0);
    EXPECT_EQ(st.pNext, nullptr);
    vk_caps = saved;
}

// make_module's passes without the device (the clip and cull limit is then 8).
Words module_code(const Words& w) {
    uint64_t n = 0;
    return as_words(make_module_code(w.data(), w.size(), &n), n);
}

// Outputs at locations 2 (vec4) and 3 (float) that main never writes, its function variables
// split by a line marker.
const char* const UNWRITTEN_VS = R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint %MODEL% %main "main" %o2 %o3
       %file = OpString "a.vert"
               OpDecorate %o2 Location 2
               OpDecorate %o3 Location 3
)" SPV_TYPES R"(
       %pov4 = OpTypePointer Output %v4float
        %pof = OpTypePointer Output %float
        %pfv = OpTypePointer Function %float
         %o2 = OpVariable %pov4 Output
         %o3 = OpVariable %pof Output
       %main = OpFunction %void None %fn
          %l = OpLabel
         %t1 = OpVariable %pfv Function
               OpLine %file 3 1
         %t2 = OpVariable %pfv Function
               OpLine %file 4 1
               OpReturn
               OpFunctionEnd
)";

Words unwritten(const char* model) {
    std::string text = UNWRITTEN_VS;
    text.replace(text.find("%MODEL%"), 7, model);
    return spv_assemble(text);
}

TEST(SpirvModule, UnwrittenOutputsGetDefaultsAtTheStartOfMain) {
    plat_setenv("KEZ_VS_INIT_OUTS", nullptr);
    const Words vs = unwritten("Vertex");
    ASSERT_EQ(spv_validate(vs), "");
    const Words w = module_code(vs);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(spv_validate(w), "");
    const auto insts = spv_insts(w);
    std::vector<Words> stores;
    size_t first_store = 0, last_var = 0;
    for (size_t i = 0; i < insts.size(); ++i) {
        const uint32_t op = insts[i][0] & 0xFFFF;
        if (op == SPV_OP_VARIABLE && insts[i][3] == SPV_STORAGE_FUNCTION) last_var = i;
        if (op == SPV_OP_STORE) {
            if (stores.empty()) first_store = i;
            stores.push_back(insts[i]);
        }
    }
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_GT(first_store, last_var) << "after the function's variables";
    EXPECT_EQ(location_of(w, stores[0][1]), 2);
    const Words comp = spv_find(w, SPV_OP_CONSTANT_COMPOSITE, 2, stores[0][2]);
    ASSERT_EQ(comp.size(), 7u);
    EXPECT_EQ(const_value(w, comp[3]), 0u);
    EXPECT_EQ(const_value(w, comp[5]), 0u);
    EXPECT_EQ(const_value(w, comp[6]), 0x3f800000u);
    EXPECT_EQ(location_of(w, stores[1][1]), 3);
    EXPECT_EQ(spv_find(w, SPV_OP_CONSTANT_NULL, 2, stores[1][2]).size(), 3u);

    // The geometry-side stages too; never tessellation control or fragment shaders.
    EXPECT_FALSE(module_code(unwritten("TessellationEvaluation")).empty());
    EXPECT_TRUE(module_code(unwritten("TessellationControl")).empty());
    EXPECT_TRUE(module_code(fragment_outputs({0, 1})).empty());

    plat_setenv("KEZ_VS_INIT_OUTS", "0");
    EXPECT_TRUE(module_code(vs).empty());
    plat_setenv("KEZ_VS_INIT_OUTS", "off");
    EXPECT_FALSE(module_code(vs).empty()) << "only 0 turns it off";
    plat_setenv("KEZ_VS_INIT_OUTS", nullptr);
}

// A fragment shader declaring the pixel interlock, using it when used is set.
Words interlock(bool used) {
    std::string text = R"(
               OpCapability Shader
               OpCapability FragmentShaderPixelInterlockEXT
               OpExtension "SPV_EXT_fragment_shader_interlock"
               OpMemoryModel Logical GLSL450
               OpEntryPoint Fragment %main "main"
               OpExecutionMode %main OriginUpperLeft
)";
    if (used) text += "OpExecutionMode %main PixelInterlockOrderedEXT\n";
    text += SPV_TYPES "%main = OpFunction %void None %fn\n%l = OpLabel\n";
    if (used) text += "OpBeginInvocationInterlockEXT\nOpEndInvocationInterlockEXT\n";
    return spv_assemble(text + "OpReturn\nOpFunctionEnd\n");
}

TEST(SpirvModule, InterlockKeptWhenUsed) {
    const Words used = interlock(true);
    ASSERT_EQ(spv_validate(used), "");
    EXPECT_TRUE(module_code(used).empty());
    const Words unused = interlock(false);
    const Words w = module_code(unused);
    ASSERT_EQ(w.size(), unused.size() - 2 - spv_find(unused, SPV_OP_EXTENSION).size());
    EXPECT_TRUE(spv_find(w, SPV_OP_EXTENSION).empty());
    EXPECT_EQ(count_op(w, SPV_OP_CAPABILITY), 1);
    EXPECT_EQ(spv_validate(w), "");
}

// A per-vertex block with ClipDistance[clip] and a last CullDistance[1]; reach adds an access chain
// to the CullDistance member.
Words clip_block(int clip, bool reach) {
    std::string text = R"(
               OpCapability Shader
               OpCapability ClipDistance
               OpCapability CullDistance
               OpMemoryModel Logical GLSL450
               OpEntryPoint Vertex %main "main" %pv
               OpMemberName %blk 0 "gl_Position"
               OpMemberName %blk 1 "gl_ClipDistance"
               OpMemberName %blk 2 "gl_CullDistance"
               OpMemberDecorate %blk 0 BuiltIn Position
               OpMemberDecorate %blk 1 BuiltIn ClipDistance
               OpMemberDecorate %blk 2 BuiltIn CullDistance
               OpDecorate %blk Block
)" SPV_TYPES R"(
       %uint = OpTypeInt 32 0
      %nclip = OpConstant %uint CLIP
      %ncull = OpConstant %uint 1
      %aclip = OpTypeArray %float %nclip
      %acull = OpTypeArray %float %ncull
        %blk = OpTypeStruct %v4float %aclip %acull
       %pblk = OpTypePointer Output %blk
         %pv = OpVariable %pblk Output
       %pov4 = OpTypePointer Output %v4float
        %pof = OpTypePointer Output %float
      %int_2 = OpConstant %int 2
         %f0 = OpConstant %float 0
        %pos = OpConstantComposite %v4float %f0 %f0 %f0 %f0
       %main = OpFunction %void None %fn
          %l = OpLabel
          %p = OpAccessChain %pov4 %pv %zero
               OpStore %p %pos
)";
    text.replace(text.find("CLIP"), 4, std::to_string(clip));
    if (reach) text += "%c = OpAccessChain %pof %pv %int_2 %zero\nOpStore %c %f0\n";
    return spv_assemble(text + "OpReturn\nOpFunctionEnd\n");
}

TEST(SpirvModule, CullDistancePastTheLimitIsDropped) {
    const Words eight = clip_block(8, false);
    ASSERT_EQ(spv_validate(eight), "");
    const Words w = module_code(eight);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(spv_validate(w), "");
    const Words blk = spv_find(eight, SPV_OP_TYPE_STRUCT);
    const Words nblk = spv_find(w, SPV_OP_TYPE_STRUCT);
    ASSERT_EQ(nblk.size(), blk.size() - 1);
    EXPECT_EQ(count_op(w, SPV_OP_MEMBER_DECORATE), 2);
    EXPECT_EQ(count_op(w, SPV_OP_MEMBER_NAME), 2);
    // 4 + 1 fits the limit; a chain to the member keeps it.
    EXPECT_TRUE(module_code(clip_block(4, false)).empty());
    EXPECT_TRUE(module_code(clip_block(8, true)).empty());
    uint64_t n = 0;
    EXPECT_EQ(spirv_fixup(eight.data(), eight.size(), 9, &n), nullptr);
}

// An integer sign and abs of the GLSL set.
TEST(SpirvModule, IntegerSignBecomesAClampAbsStays) {
    const char* const text = R"(
               OpCapability Shader
          %glsl = OpExtInstImport "GLSL.std.450"
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main"
               OpExecutionMode %main LocalSize 1 1 1
)" SPV_TYPES R"(
      %pfi = OpTypePointer Function %int
       %main = OpFunction %void None %fn
          %l = OpLabel
          %v = OpVariable %pfi Function
          %x = OpLoad %int %v
          %s = OpExtInst %int %glsl OP %x
               OpStore %v %s
               OpReturn
               OpFunctionEnd
)";
    auto with = [&](const char* op) {
        std::string t = text;
        t.replace(t.find("OP %x"), 2, op);
        return spv_assemble(t);
    };
    const Words sign = with("SSign");
    ASSERT_EQ(spv_validate(sign), "");
    const uint32_t b0 = sign[SPIRV_BOUND_WORD];
    const Words w = module_code(sign);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(spv_validate(w), "");
    const Words clamp = spv_find(w, SPV_OP_EXT_INST);
    ASSERT_EQ(clamp.size(), 8u);
    EXPECT_EQ(clamp[4], SPV_GLSL_SCLAMP);
    EXPECT_EQ(const_value(w, clamp[6]), 0xffffffffu);
    EXPECT_EQ(const_value(w, clamp[7]), 1u);
    EXPECT_EQ(clamp[7], b0) << "1 takes the first new id";
    EXPECT_EQ(w[SPIRV_BOUND_WORD], b0 + 2);
    EXPECT_TRUE(module_code(with("SAbs")).empty());

    // New ids count up from the bound: one at the top of the id space is refused, not wrapped.
    uint64_t n = 0;
    free(spirv_fixup(sign.data(), sign.size(), 8, &n));
    EXPECT_GT(n, sign.size());
    Words top = sign;
    top[SPIRV_BOUND_WORD] = 0xfffffff0u;
    EXPECT_EQ(spirv_fixup(top.data(), top.size(), 8, &n), nullptr);
}

// ---- the NaN guard ----

const char* const NAN_FS = R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Fragment %main "main" %o %depth %o1
               OpExecutionMode %main OriginUpperLeft
               OpExecutionMode %main DepthReplacing
               OpDecorate %o Location 0
               OpDecorate %o1 Location 1
               OpDecorate %depth BuiltIn FragDepth
)" SPV_TYPES R"(
       %pov4 = OpTypePointer Output %v4float
        %pof = OpTypePointer Output %float
          %o = OpVariable %pov4 Output
         %o1 = OpVariable %pov4 Output
      %depth = OpVariable %pof Output
         %pf = OpTypePointer Function %int
         %f1 = OpConstant %float 1
          %c = OpConstantComposite %v4float %f1 %f1 %f1 %f1
       %main = OpFunction %void None %fn
          %l = OpLabel
          %i = OpVariable %pf Function
               OpStore %o %c
               OpStore %depth %f1
         %iv = OpLoad %int %i
         %ch = OpAccessChain %pof %o1 %iv
               OpStore %ch %f1
               OpReturn
               OpFunctionEnd
)";

TEST(SpirvNanGuard, GuardsColourStoresOnly) {
    const Words fs = spv_assemble(NAN_FS);
    ASSERT_EQ(spv_validate(fs), "");
    const float marker[4] = {16.0f, 1.0f, 4.0f, 1.0f};
    uint64_t n = 0;
    uint32_t stores = 99;
    const Words g = as_words(spirv_nan_guard(fs.data(), fs.size(), marker, &n, &stores), n);
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(spv_validate(g), "");
    EXPECT_EQ(stores, 2u) << "the vec4 store and the chain's; the depth store is left alone";
    // The vec4: 4 extracts, 16 guard instructions, 1 construct; the chain's float: 4 more guards.
    EXPECT_EQ(count_op(g, SPV_OP_COMPOSITE_EXTRACT), 4);
    EXPECT_EQ(count_op(g, SPV_OP_BITCAST), 5);
    EXPECT_EQ(count_op(g, SPV_OP_BITWISE_AND), 5);
    EXPECT_EQ(count_op(g, SPV_OP_UGREATER_THAN), 5);
    EXPECT_EQ(count_op(g, SPV_OP_SELECT), 5);
    EXPECT_EQ(count_op(g, SPV_OP_COMPOSITE_CONSTRUCT), 1);
    EXPECT_EQ(count_op(g, SPV_OP_TYPE_BOOL), 1);
    EXPECT_EQ(spv_find(g, SPV_OP_CONSTANT, 3, 0x7fffffff).size(), 4u);
    EXPECT_EQ(spv_find(g, SPV_OP_CONSTANT, 3, 0x7f800000).size(), 4u);
    // The chain's index is not a constant: its select takes the first marker component (16.0).
    const auto insts = spv_insts(g);
    Words last_select;
    for (const Words& in : insts)
        if ((in[0] & 0xFFFF) == SPV_OP_SELECT) last_select = in;
    EXPECT_EQ(const_value(g, last_select[4]), 0x41800000u);

    // A shader whose only float output is its depth, and a vertex shader: nothing.
    const Words depth_only = spv_assemble(R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint Fragment %main "main" %depth
               OpExecutionMode %main OriginUpperLeft
               OpExecutionMode %main DepthReplacing
               OpDecorate %depth BuiltIn FragDepth
)" SPV_TYPES R"(
        %pof = OpTypePointer Output %float
      %depth = OpVariable %pof Output
         %f1 = OpConstant %float 1
       %main = OpFunction %void None %fn
          %l = OpLabel
               OpStore %depth %f1
               OpReturn
               OpFunctionEnd
)");
    ASSERT_EQ(spv_validate(depth_only), "");
    EXPECT_EQ(spirv_nan_guard(depth_only.data(), depth_only.size(), marker, &n, &stores), nullptr);
    EXPECT_EQ(stores, 0u);
    const Words vs = unwritten("Vertex");
    EXPECT_EQ(spirv_nan_guard(vs.data(), vs.size(), marker, &n, &stores), nullptr);
}

// KEZ_NAN_GUARD is read once a process: each value in a fresh process of its own, which makes a
// module twice and prints what became of it after the lines the first one logged.
void nan_setting_child(const char* value) {
    plat_setenv("KEZ_NAN_GUARD", value);
    const Words fs = fragment_outputs({0});
    for (int i = 0; i < 2; ++i) {
        const Words w = module_code(fs);
        if (w.empty()) {
            fprintf(stderr, "plain\n");
            continue;
        }
        // The marker components that are 0.0 (the shader's own constants are 1.0 and an int 0).
        const uint32_t f = spv_find(w, SPV_OP_TYPE_FLOAT)[1];
        int zeros = 0;
        for (const Words& in : spv_insts(w)) zeros += (in[0] & 0xFFFF) == SPV_OP_CONSTANT && in[1] == f && in[3] == 0;
        fprintf(stderr, "zeros %d\n", zeros);
    }
    fflush(stderr);
    _exit(0);
}

TEST(SpirvNanGuard, SettingWordsAndTheirLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string on = "\\[host\\] vk: NaN guard on fragment outputs: ";
    const std::string off = "^" + on + "off \\(KEZ_NAN_GUARD\\)\nplain\nplain\n$";
    const std::string zero = on + "zero \\(KEZ_NAN_GUARD\\)\nzeros 4\nzeros 4\n$";
    EXPECT_EXIT(nan_setting_child(nullptr), testing::ExitedWithCode(0), off);
    EXPECT_EXIT(nan_setting_child("0"), testing::ExitedWithCode(0), off);
    EXPECT_EXIT(nan_setting_child("zero"), testing::ExitedWithCode(0), "^" + zero);
    EXPECT_EXIT(nan_setting_child("1"), testing::ExitedWithCode(0), "^" + zero);
    // A refused word is named by the settings reader and leaves the guard off, its default.
    EXPECT_EXIT(nan_setting_child("yes"), testing::ExitedWithCode(0),
                "^\\[host\\] cfg: KEZ_NAN_GUARD=yes is not one of 0, 1, zero, mark; 0 is used\n" + on +
                    "off \\(KEZ_NAN_GUARD\\)\nplain\nplain\n$");
    // Mark: a line per module with its hash and colour; its alpha is 1.0, so at most three zeros.
    const std::string marked = "\\[host\\] vk: fs [0-9a-f]{16}: NaN marked as [0-9.]+ [0-9.]+ [0-9.]+ \\(1 stores\\)\n"
                               "zeros [0-3]\n";
    EXPECT_EXIT(nan_setting_child("mark"), testing::ExitedWithCode(0),
                "^" + on + "mark \\(KEZ_NAN_GUARD\\)\n" + marked + marked + "$");
}

}  // namespace
