// Shader reflection: the validity check of a reflection text, the lax key reader (first occurrence,
// objects ending at their first closing brace, cut string buffers, defaults), the resource records
// with their slots, the queried-slot masks, and the interface scan of the SPIR-V over GLSL fixtures
// and hand-written assembly.
#include "spirv_util.h"

namespace {

TEST(SpirvReflect, ValidityOfTexts) {
    struct Case {
        std::string text;
        uint64_t size;  // ~0: the text's length
        int valid;
    } cases[] = {
        {R"({"stage":"vs"})", ~0ull, 1},
        {R"({"stage":"ps","cbufs":[]})", ~0ull, 1},
        {" \n\t{\"stage\": \"cs\"}\r\n ", ~0ull, 1},
        {R"({"stage":"fs"})", ~0ull, 0},
        {R"({"stage":"v"})", ~0ull, 0},
        {R"({"stage":"vsx"})", ~0ull, 0},
        {R"({"stage" : "ps"})", ~0ull, 1},  // the value is the next quoted word
        {R"({"stage":vs})", ~0ull, 0},
        {R"({"stagex":"vs"})", ~0ull, 0},
        {R"({"stage":"vs"] )", ~0ull, 0},
        {R"(["stage","vs"})", ~0ull, 0},
        {R"({})", ~0ull, 0},
        {"{", ~0ull, 0},
        {"", ~0ull, 0},
        {std::string("{\"stage\":\"vs\"}\0 }", 17), 17, 0},  // a NUL inside
        {R"({"stage":"vs"})", 13, 0},                          // a size short of the text
    };
    for (const Case& c : cases) {
        const uint64_t size = c.size == ~0ull ? c.text.size() : c.size;
        std::string buf = c.text;
        buf.push_back(0);
        EXPECT_EQ(reflection_valid(buf.data(), size), c.valid) << c.text;
    }
}

TEST(SpirvReflect, StageByTheKeyReader) {
    struct Case {
        const char* text;
        int stage;
    } cases[] = {
        {R"({"stage":"vs"})", GFX_STAGE_VS},
        {R"({"stage":"hs"})", GFX_STAGE_TCS},
        {R"({"stage":"ds"})", GFX_STAGE_TES},
        {R"({"stage":"gs"})", GFX_STAGE_GS},
        {R"({"stage": "ps"})", GFX_STAGE_FS},
        {R"({"stage":"cs"})", GFX_STAGE_CS},
        // Valid, but the key reader wants the colon right after the key.
        {R"({"stage" : "ps"})", GFX_STAGE_VS},
        // The first occurrence counts; the 7-character buffer cuts longer values.
        {R"({"stage":"cs","stage":"ps"})", GFX_STAGE_CS},
        {R"({"stage":"psxxxxxxxx"})", GFX_STAGE_VS},
        {R"({"stage":ps})", GFX_STAGE_VS},
    };
    for (const Case& c : cases) EXPECT_EQ(spv_reflected(c.text)->stage, c.stage) << c.text;
}

TEST(SpirvReflect, ResourcesOfEachKind) {
    const ShaderPtr s = spv_reflected(R"({"stage":"ps","mvprev_banks": 6,
        "cbufs":[{"binding":3,"slot":1},{"binding":4}],
        "sbufs":[{"binding":7,"slot":2,"cb_slot":0,"cb_offset":272,"flags":513}],
        "textures":[
          {"binding":10,"cbuf_slot":2,"handle":10,"format":"R8G8B8A8Unorm","type":1,"flags":3},
          {"binding":11,"cbuf_slot":2,"handle":7},
          {"binding":12,"cbuf_slot":3,"handle":10},
          {"binding":13,"handle":95,"separate":true,"array":4},
          {"binding":14,"handle":10,"separate":false,"format":"r8unorm"},
          {"binding":15,"handle":71},{"binding":16,"handle":72}],
        "images":[{"binding":20,"cbuf_slot":2,"handle":74,"format":"R11G11B10Float"},{"binding":21,"handle":90}]})");
    EXPECT_EQ(s->stage, GFX_STAGE_FS);
    EXPECT_EQ(s->mvprev_banks, 6u);
    ASSERT_EQ(s->nres[GFX_RES_UBO], 2);
    EXPECT_EQ(s->res[GFX_RES_UBO][0].binding, 3);
    EXPECT_EQ(s->res[GFX_RES_UBO][0].slot, 1);
    EXPECT_EQ(s->res[GFX_RES_UBO][1].slot, -1);
    EXPECT_EQ(s->res[GFX_RES_UBO][1].count, 1);

    ASSERT_EQ(s->nres[GFX_RES_SSBO], 1);
    const GfxShaderRes& sb = s->res[GFX_RES_SSBO][0];
    EXPECT_EQ(sb.binding, 7);
    EXPECT_EQ(sb.slot, 2);
    EXPECT_EQ(sb.cbuf_slot, 0);
    EXPECT_EQ(sb.handle, 272);
    EXPECT_EQ(sb.flags, 1);  // low 8 bits
    EXPECT_EQ(sb.count, 1);

    // Slots from the handle's byte offset: textures from 32, separate textures from 360, images
    // from 288, 8 bytes each; constant buffers other than 2 give none.
    struct Tex {
        int binding, slot, format, type, flags, separate, count;
    } tex[] = {
        {10, 1, 25, 1, 3, 0, 1},  // (40 - 32) / 8
        {11, -1, 0, 0, 0, 0, 1},  // 28 is below 32
        {12, -1, 0, 0, 0, 0, 1},  // cbuf_slot 3
        {13, 2, 0, 0, 0, 1, 4},   // (380 - 360) / 8
        {14, 1, 0, 0, 0, 0, 1},   // names compare with case
        {15, 31, 0, 0, 0, 0, 1},  // 284: the last texture slot
        {16, -1, 0, 0, 0, 0, 1},  // 288: past it
    };
    ASSERT_EQ(s->nres[GFX_RES_TEX], 7);
    for (int i = 0; i < 7; ++i) {
        const GfxShaderRes& r = s->res[GFX_RES_TEX][i];
        EXPECT_EQ(r.binding, tex[i].binding);
        EXPECT_EQ(r.slot, tex[i].slot) << "texture " << tex[i].binding;
        EXPECT_EQ(r.format, tex[i].format) << "texture " << tex[i].binding;
        EXPECT_EQ(r.type, tex[i].type);
        EXPECT_EQ(r.flags, tex[i].flags);
        EXPECT_EQ(r.separate, tex[i].separate);
        EXPECT_EQ(r.count, tex[i].count);
        EXPECT_EQ(r.set, 0);
    }
    ASSERT_EQ(s->nres[GFX_RES_IMG], 2);
    EXPECT_EQ(s->res[GFX_RES_IMG][0].slot, 1);  // (296 - 288) / 8
    EXPECT_EQ(s->res[GFX_RES_IMG][0].format, 39);
    EXPECT_EQ(s->res[GFX_RES_IMG][1].slot, -1);  // 360 is past the images' 72 bytes
}

TEST(SpirvReflect, LaxReading) {
    // Keys of an object are looked for up to its first closing brace only; a value that is no
    // number reads 0; strings are cut to their buffer; a missing array leaves one zeroed record.
    const ShaderPtr s = spv_reflected(R"({"stage":"cs",
        "textures":[{"binding":"x","format":"R16G16B16A16FloatAndMoreThan31Chars"} ,"binding":9}, junk {"binding":2}
        "images":[{"binding":5,"handle":-1}],
        "mvprev_banks":"no"})");
    EXPECT_EQ(s->stage, GFX_STAGE_CS);
    EXPECT_EQ(s->mvprev_banks, 0u);
    // The textures array runs on until its closing bracket, taking every object on the way,
    // the image object included.
    ASSERT_EQ(s->nres[GFX_RES_TEX], 3);
    EXPECT_EQ(s->res[GFX_RES_TEX][0].binding, 0);
    EXPECT_EQ(s->res[GFX_RES_TEX][0].format, 0);
    EXPECT_EQ(s->res[GFX_RES_TEX][1].binding, 2);
    EXPECT_EQ(s->res[GFX_RES_TEX][2].binding, 5);
    EXPECT_EQ(s->nres[GFX_RES_IMG], 1);
    EXPECT_EQ(s->nres[GFX_RES_UBO], 0);
    ASSERT_NE(s->res[GFX_RES_UBO], nullptr);
    EXPECT_EQ(s->res[GFX_RES_UBO][0].binding, 0);

    char buf[8];
    const char text[] = R"({"format":"R16G16B16A16Float"})";
    EXPECT_EQ(json_str(text, text + strlen(text), "format", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "R16G16B");
    EXPECT_EQ(json_str(text, text + strlen(text), "stage", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    const char unclosed[] = R"({"stage":"ps)";
    EXPECT_EQ(json_str(unclosed, unclosed + strlen(unclosed), "stage", buf, sizeof buf), 2);
    EXPECT_EQ(json_int(text, text + strlen(text), "binding", -7), -7);
    const char big[] = R"({"a":-99999999999,"b":+12})";
    EXPECT_EQ(json_int(big, big + strlen(big), "a", 0), INT32_MIN);
    EXPECT_EQ(json_int(big, big + strlen(big), "b", 0), 12);
    // An array with no closing bracket ends at the end of the text; an object without its brace
    // is not counted.
    EXPECT_EQ(json_objects(R"({"cbufs":[{"binding":1},{"binding":2})", "cbufs", nullptr, nullptr, 0), 2);
    EXPECT_EQ(json_objects(R"({"cbufs":[{"binding":1},{"binding":2)", "cbufs", nullptr, nullptr, 0), 1);
    EXPECT_EQ(json_objects(R"({"cbufs":{"binding":1}})", "cbufs", nullptr, nullptr, 0), 0);
}

TEST(SpirvReflect, QueriedSlotMasks) {
    struct Case {
        const char* text;
        uint32_t mask;
    } cases[] = {
        {R"({"stage":"ps","tex_queried":[0, 5, 40]})", 1u << 0 | 1u << 5},
        {R"({"stage":"ps","tex_queried":[31,-1,32],"img_queried":[2]})", 1u << 31 | 1u << 2},
        {R"({"stage":"ps","img_queried":[ 7 ,x8, 9] ,"tex_queried":[]})", 1u << 7 | 1u << 8 | 1u << 9},
        {R"({"stage":"ps","tex_queried":[1] [3]})", 1u << 1},
        {R"({"stage":"ps","tex_queried":7})", 0},
        {R"({"stage":"ps","tex_queried":[4)", 1u << 4},
        {R"({"stage":"ps"})", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(gfx_shader_slot_mask(spv_reflected(c.text).get()), c.mask) << c.text;
    EXPECT_EQ(gfx_shader_slot_mask(nullptr), 0u);
}

TEST(SpirvReflect, InterfaceOfAVertexShader) {
    const Words w = spv_fixture("io");
    const ShaderPtr s = spv_reflected(R"({"stage":"vs"})", w);
    EXPECT_EQ(s->in_mask, 1u << 0 | 1u << 2);
    EXPECT_EQ(s->in[0].type, GFX_TYPE_FLOAT);
    EXPECT_EQ(s->in[0].comps, 3);
    EXPECT_EQ(s->in[2].type, GFX_TYPE_SINT);
    EXPECT_EQ(s->in[2].comps, 4);
    // Built-ins carry no location; an array marks its first location only.
    EXPECT_EQ(s->out_mask, 1u << 1 | 1u << 3 | 1u << 5 | 1u << 6);
    EXPECT_EQ(s->out[1].type, GFX_TYPE_FLOAT);
    EXPECT_EQ(s->out[1].comps, 1);
    EXPECT_EQ(s->out[3].type, GFX_TYPE_UINT);
    EXPECT_EQ(s->out[3].comps, 2);
    EXPECT_EQ(s->out[3].packed, 0);
    EXPECT_EQ(s->out[5].comps, 2);
    EXPECT_EQ(s->out[5].packed, 1);
    EXPECT_EQ(s->out[6].type, GFX_TYPE_FLOAT);
    EXPECT_EQ(s->out[6].comps, 4);
    // A vertex shader has the default local size.
    EXPECT_EQ(s->local[0], 1u);
    // Reflecting changes nothing that is not a gradient sample.
    EXPECT_EQ(spv_words_of(s.get()), w);
}

// An integer its field cannot hold refuses the text ("array": 65536 would become 0 and pass the
// descriptor limit), naming the first such key; each field's own bounds still load.
TEST(SpirvReflect, IntegersOutsideTheirFieldsRefuseTheText) {
    struct Case {
        const char* resources;
        const char* refused;  // null: reflected
        int value;
    } cases[] = {
        {R"("textures":[{"binding":1,"array":65536}])", "array", 65536},
        {R"("textures":[{"binding":1,"array":-1}])", "array", -1},
        {R"("textures":[{"array":99999999999}])", "array", INT32_MAX},
        {R"("cbufs":[{"binding":65536}])", "binding", 65536},
        {R"("cbufs":[{"binding":-1}])", "binding", -1},
        {R"("cbufs":[{"binding":1,"slot":32768}])", "slot", 32768},
        {R"("sbufs":[{"cb_slot":128}])", "cb_slot", 128},
        {R"("sbufs":[{"cb_offset":65536}])", "cb_offset", 65536},
        {R"("textures":[{"handle":70000}])", "handle", 70000},
        {R"("images":[{"cbuf_slot":-129}])", "cbuf_slot", -129},
        {R"("images":[{"type":65536}])", "type", 65536},
        {R"("cbufs":[{"binding":70000}],"textures":[{"array":70000}])", "binding", 70000},
        {R"("textures":[{"binding":65535,"array":65535,"handle":65535,"cbuf_slot":127,"type":65535}])", nullptr, 0},
        {R"("sbufs":[{"slot":-32768,"cb_slot":-128,"cb_offset":65535,"flags":513}])", nullptr, 0},
        {R"("images":[{"cbuf_slot":-128,"array":0}])", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        ShaderPtr s = spv_record(std::string(R"({"stage":"ps",)") + c.resources + "}", {});
        EXPECT_EQ(reflect(s.get()), c.refused ? 0 : 1);
        if (!c.refused) {
            EXPECT_EQ(s->refused, nullptr);
            continue;
        }
        ASSERT_NE(s->refused, nullptr);
        EXPECT_STREQ(s->refused, c.refused);
        EXPECT_EQ(s->refused_value, c.value);
    }
    const ShaderPtr edge = spv_reflected(R"({"stage":"ps","textures":[{"binding":65535,"array":65535,"handle":65535}],
        "sbufs":[{"slot":-32768,"cb_slot":-128,"cb_offset":65535,"flags":513}]})");
    EXPECT_EQ(edge->res[GFX_RES_TEX][0].binding, 65535);
    EXPECT_EQ(edge->res[GFX_RES_TEX][0].count, 65535);
    EXPECT_EQ(edge->res[GFX_RES_TEX][0].handle, 65535);
    EXPECT_EQ(edge->res[GFX_RES_SSBO][0].slot, -32768);
    EXPECT_EQ(edge->res[GFX_RES_SSBO][0].cbuf_slot, -128);
    EXPECT_EQ(edge->res[GFX_RES_SSBO][0].handle, 65535);
    EXPECT_EQ(edge->res[GFX_RES_SSBO][0].flags, 1);  // the translator's bits: the low 8 kept
}

TEST(SpirvReflect, LocalSizeAndOtherTypes) {
    const ShaderPtr comp = spv_reflected(R"({"stage":"cs"})", spv_fixture("images"));
    EXPECT_EQ(comp->local[0], 8u);
    EXPECT_EQ(comp->local[1], 4u);
    EXPECT_EQ(comp->local[2], 2u);
    EXPECT_EQ(comp->in_mask | comp->out_mask, 0u);

    // No LocalSize execution mode: (1, 1, 1). A structure or a matrix at a location reads as four
    // floats; a Location of 32 or more is not recorded.
    const Words w = spv_assemble(R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main" %s %m %far %u2
               OpDecorate %s Location 4
               OpDecorate %m Location 7
               OpDecorate %far Location 32
               OpDecorate %u2 Location 3
)" SPV_TYPES R"(
       %uint = OpTypeInt 32 0
     %v2uint = OpTypeVector %uint 2
     %mat = OpTypeMatrix %v4float 4
     %st = OpTypeStruct %float %uint
       %ps = OpTypePointer Output %st
       %pm = OpTypePointer Input %mat
       %pf = OpTypePointer Output %float
       %pu = OpTypePointer Output %v2uint
          %s = OpVariable %ps Output
          %m = OpVariable %pm Input
        %far = OpVariable %pf Output
         %u2 = OpVariable %pu Output
)" SPV_EMPTY_MAIN);
    const ShaderPtr s = spv_reflected(R"({"stage":"cs"})", w);
    EXPECT_EQ(s->local[0], 1u);
    EXPECT_EQ(s->local[1], 1u);
    EXPECT_EQ(s->local[2], 1u);
    EXPECT_EQ(s->out_mask, 1u << 4 | 1u << 3);
    EXPECT_EQ(s->in_mask, 1u << 7);
    EXPECT_EQ(s->out[4].type, GFX_TYPE_FLOAT);
    EXPECT_EQ(s->out[4].comps, 4);
    EXPECT_EQ(s->in[7].comps, 4);
    EXPECT_EQ(s->out[3].type, GFX_TYPE_UINT);
    EXPECT_EQ(s->out[3].comps, 2);
}

}  // namespace
