// Graphics pipelines on lavapipe: the sample game's shaders go through vk_pipeline_graphics_async
// and the test draws with what comes back (pipeline, layout, templates, the full dynamic state),
// so the pixels prove the layout, the descriptor templates and the fragment set; then the
// bindings of one-set layouts (lavapipe offers libraries, so KEZ_GPL=0 turns them off, or a
// geometry stage forces one set) and every refusal with its line. Each case runs in a child of
// its own: the device and the pipeline table live for their process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pipe_util.h"
#include "gpu/mem/vk_alloc.h"

using namespace pipe_test;

namespace {

constexpr uint32_t W = 8, H = 8;

struct Vertex {
    float pos[3];
    float colour[4];
};

// A triangle over the target's top-left half; the colour attribute carries (u, v) for the
// texture's draw, every vertex the same, so that the whole triangle samples one texel.
const Vertex TRIANGLE[3] = {{{-1, -1, 0}, {0.75f, 0.25f, 0, 1}},
                            {{1, -1, 0}, {0.75f, 0.25f, 0, 1}},
                            {{-1, 1, 0}, {0.75f, 0.25f, 0, 1}}};

// The sample's vertex shader with its two attributes from stream 0, into one RGBA8 target.
VkPipeState sample_state(const GfxShader* fs) {
    VkPipeState s = defaults();
    s.vs = sample(SAMPLE_SHADER_COLOUR_VS);
    s.fs = fs;
    s.color_fmt[0] = NVN_RGBA8;
    s.vattr[0] = va(NVN_RGB32F, 0, 0);
    s.vattr[1] = va(NVN_RGBA32F, 12, 0);
    s.vstream[0].stride = sizeof(Vertex);
    return s;
}

// Draws the triangle with the state's pipeline into a cleared target and returns its pixels.
std::vector<uint8_t> draw(const VkPipeState& s, const VkPipeInfo& info, VkPipeline pipe, const Res& slot0_tex) {
    VkCtx* c = vk_ctx();
    Img target = image(W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Buf vb = buffer(sizeof TRIANGLE, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, TRIANGLE);
    const float c3[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    Buf ub = buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, nullptr);
    memcpy(ub.p, c3, sizeof c3);
    vmaFlushAllocation(c->vma, ub.alloc, 0, VK_WHOLE_SIZE);
    Buf out = buffer(W * H * 4, 0);
    VkDescriptorPool pool = descriptor_pool();

    VkCommandBuffer cb = vk_upload_begin();
    begin_cleared(cb, target, {{0, 0, 0, 0}});
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    // Binding 0 of every set is the shared uniform buffer; binding 1 of the fragment set is c3
    // (the colour shader) and binding 2 the texture (the sampling one).
    const int fs_set = info.n_sets - 1;
    bind_sets(cb, info, pool, [&](int set, uint32_t binding) {
        if (set == fs_set && binding == 2 && slot0_tex.view) return slot0_tex;
        Res r;
        r.buf = ub.buf;
        r.range = 256;
        return r;
    });
    const uint32_t streams = vk_pipeline_set_dynamic(cb, &s);
    CHILD_CHECK(streams == 1u);
    replay_dynamic(cb, {0, 0, (float)W, (float)H, 0, 1}, {{0, 0}, {W, H}});
    const VkDeviceSize off = 0, size = sizeof TRIANGLE, stride = sizeof(Vertex);
    // Strides come with the vertex input where that is dynamic, else with the buffers.
    vkCmdBindVertexBuffers2(cb, 0, 1, &vb.buf, &off, &size, vk_pipeline_vertex_input_dynamic() ? nullptr : &stride);
    vkCmdDraw(cb, 3, 1, 0, 0);
    end_and_read(cb, target, out);
    return std::vector<uint8_t>(out.p, out.p + W * H * 4);
}

uint32_t pixel(const std::vector<uint8_t>& px, uint32_t x, uint32_t y) {
    uint32_t v;
    memcpy(&v, &px[(y * W + x) * 4], 4);
    return v;
}

// A 2 x 2 texture, each texel its own colour, ready to sample.
Res texture_2x2() {
    VkCtx* c = vk_ctx();
    static const uint32_t texels[4] = {0xff0000ffu, 0xff00ff00u, 0xffff0000u, 0xffffffffu};
    Img t = image(2, 2, VK_IMAGE_USAGE_SAMPLED_BIT);
    Buf src = buffer(sizeof texels, 0, texels);
    VkCommandBuffer cb = vk_upload_begin();
    to_general(cb, t);
    const VkBufferImageCopy r = whole(t);
    vkCmdCopyBufferToImage(cb, src.buf, t.img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    Res res;
    res.view = t.view;
    CHILD_CHECK(vkCreateSampler(c->device, &si, nullptr, &res.sampler) == VK_SUCCESS);
    return res;
}

TEST(PipeGraphics, SampleShadersDrawTheirTriangle) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        VkPipeState s = sample_state(sample(SAMPLE_SHADER_C3COLOUR_PS));
        VkPipeInfo info{};
        int pending = -1;
        const VkPipeline p = vk_pipeline_graphics_async(&s, &info, &pending, 0);
        CHILD_CHECK(p != VK_NULL_HANDLE);
        CHILD_CHECK(pending == 0);
        CHILD_CHECK(info.pipeline == p);
        if (!p) return;
        // Lavapipe offers libraries: the vertex set 0 (pushed) and the fragment set 1.
        CHILD_CHECK(info.n_sets == 2);
        CHILD_CHECK(info.push == 1 && info.push1 == 0);
        CHILD_CHECK(info.vs_inputs == 3u);
        std::vector<uint8_t> px = draw(s, info, p, Res{});
        CHILD_CHECK(pixel(px, 1, 1) == 0xffbf8040u);  // c3 (0.25, 0.5, 0.75, 1)
        CHILD_CHECK(pixel(px, 6, 6) == 0u);           // outside the triangle

        // The same state again: one pipeline, one hit.
        VkPipeStats st0{}, st1{};
        vk_pipeline_stats(&st0);
        CHILD_CHECK(vk_pipeline_graphics_async(&s, nullptr, nullptr, 0) == p);
        vk_pipeline_stats(&st1);
        CHILD_CHECK(st1.hits == st0.hits + 1 && st1.graphics == st0.graphics);

        // The sampling shader: the texel at (0.75, 0.25) of the 2 x 2 texture at slot 0.
        VkPipeState t = sample_state(sample(SAMPLE_SHADER_TEXTURE_PS));
        const VkPipeline pt = vk_pipeline_graphics_async(&t, &info, nullptr, 0);
        CHILD_CHECK(pt != VK_NULL_HANDLE && pt != p);
        if (!pt) return;
        px = draw(t, info, pt, texture_2x2());
        CHILD_CHECK(pixel(px, 1, 1) == 0xff00ff00u);
        CHILD_CHECK(pixel(px, 6, 6) == 0u);
    });
    expect_clean(r);
}

TEST(PipeGraphics, AFragmentInputTheVertexStageLacksReadsZeroOne) {
    // Location 1 is not written by the sample's vertex shader: the union of its fragment shaders'
    // inputs (two sets) or the pair's (one set) adds it with (0, 0, 0, 1).
    for (const char* gpl : {"1", "0"}) {
        const ChildRun r = in_child({{"KEZ_GPL", gpl}}, [] {
            CHILD_CHECK(vk_init());
            VkPipeState s = sample_state(fixture("draw_read1_frag", R"({"stage": "ps"})"));
            VkPipeInfo info{};
            const VkPipeline p = vk_pipeline_graphics_async(&s, &info, nullptr, 0);
            CHILD_CHECK(p != VK_NULL_HANDLE);
            if (!p) return;
            const std::vector<uint8_t> px = draw(s, info, p, Res{});
            CHILD_CHECK(pixel(px, 1, 1) == 0xff000000u);
        });
        expect_clean(r);
    }
}

const char* const UBO3 = R"({"stage": "vs", "cbufs": [{"binding": 1}, {"binding": 2}, {"binding": 3}]})";
const char* const UBO2 = R"({"stage": "ps", "cbufs": [{"binding": 1}, {"binding": 2}]})";

// The fixture stages with uniform blocks at vertex bindings 1-3 and fragment bindings 1-2.
VkPipeState ubo_state() {
    VkPipeState s = defaults();
    s.color_fmt[0] = NVN_RGBA8;
    s.vattr[0] = va(NVN_RGB32F, 0, 0);
    s.vstream[0].stride = 12;
    s.vs = fixture("pipe_ubo3_vert", UBO3);
    s.fs = fixture("pipe_ubo2_frag", UBO2);
    return s;
}

struct Expect {
    uint16_t binding;
    VkShaderStageFlags stages;
    uint16_t count;
};

void check_bindings(const VkPipeInfo& info, std::vector<Expect> want) {
    CHILD_CHECK(info.n_bindings == (int)want.size());
    for (size_t i = 0; i < (size_t)info.n_bindings && i < want.size(); i++) {
        const VkPipeBinding& b = info.bindings[i];
        if (b.binding != want[i].binding || b.stages != want[i].stages || b.count != want[i].count)
            fprintf(stderr, "binding %u: %u stages %#x count %u\n", (unsigned)i, b.binding, b.stages, b.count);
        CHILD_CHECK(b.binding == want[i].binding && b.stages == want[i].stages && b.count == want[i].count);
    }
}

constexpr VkShaderStageFlags VS = VK_SHADER_STAGE_VERTEX_BIT, FS = VK_SHADER_STAGE_FRAGMENT_BIT,
                             GS = VK_SHADER_STAGE_GEOMETRY_BIT;

TEST(PipeGraphics, OneSetLayoutsShiftTheFragmentBindings) {
    const ChildRun r = in_child({{"KEZ_GPL", "0"}}, [] {
        CHILD_CHECK(vk_init());
        VkPipeState s = ubo_state();
        VkPipeInfo info{};
        CHILD_CHECK(vk_pipeline_graphics_async(&s, &info, nullptr, 0) != VK_NULL_HANDLE);
        // The fragment code's bindings 1 and 2 are rebound by 3: the validation layer checks them.
        CHILD_CHECK(info.n_sets == 1 && info.push == 1 && info.tpl[0] && !info.tpl[1]);
        check_bindings(info, {{0, VS | FS, 1}, {1, VS, 1}, {2, VS, 1}, {3, VS, 1}, {4, FS, 1}, {5, FS, 1}});

        // An array of 4 at binding 2 spans 0 to 5: the fragment's bindings start at 6.
        s.vs = fixture("pipe_arr4_vert", R"({"stage": "vs", "textures": [{"binding": 2, "type": 1, "array": 4}]})");
        CHILD_CHECK(vk_pipeline_graphics_async(&s, &info, nullptr, 0) != VK_NULL_HANDLE);
        check_bindings(info, {{0, VS | FS, 1}, {2, VS, 4}, {6, FS, 1}, {7, FS, 1}});

        // More descriptors than a push set takes: a set written into descriptor sets.
        VkPhysicalDevicePushDescriptorPropertiesKHR pp{};
        pp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR;
        VkPhysicalDeviceProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        p2.pNext = &pp;
        vkGetPhysicalDeviceProperties2(vk_ctx()->phys, &p2);
        CHILD_CHECK(pp.maxPushDescriptors < 4 + 30);
        s.vs = fixture("pipe_ubo3_vert", UBO3);
        s.fs = fixture("pipe_arr30_frag", R"({"stage": "ps", "textures": [{"binding": 1, "type": 1, "array": 30}]})");
        CHILD_CHECK(vk_pipeline_graphics_async(&s, &info, nullptr, 0) != VK_NULL_HANDLE);
        CHILD_CHECK(info.n_sets == 1 && info.push == 0 && info.tpl[0]);
        check_bindings(info, {{0, VS | FS, 1}, {1, VS, 1}, {2, VS, 1}, {3, VS, 1}, {4, FS, 30}});
    });
    expect_clean(r);
}

TEST(PipeGraphics, AGeometryStageKeepsOneSetAndTemplatesCanBeOff) {
    const ChildRun r = in_child({{"KEZ_DESC_TEMPLATE", "0"}}, [] {
        CHILD_CHECK(vk_init());
        VkPipeState s = ubo_state();
        VkPipeInfo info{};
        CHILD_CHECK(vk_pipeline_graphics_async(&s, &info, nullptr, 0) != VK_NULL_HANDLE);
        CHILD_CHECK(info.n_sets == 2 && !info.tpl[0] && !info.tpl[1]);
        CHILD_CHECK(vk_pipeline_push_tpl_fn() == nullptr && vk_pipeline_update_tpl_fn() == nullptr);
        CHILD_CHECK(vk_pipeline_push_fn() != nullptr);
        check_bindings(info, {{0, VS, 1}, {1, VS, 1}, {2, VS, 1}, {3, VS, 1}, {0, FS, 1}, {1, FS, 1}, {2, FS, 1}});

        // With libraries on, a geometry stage still takes the one-set layout: vertex 0-3, the
        // geometry stage's binding 1 at 4, the fragment's 1 and 2 at 5 and 6.
        s.gs = fixture("pipe_pass_geom", R"({"stage": "gs", "cbufs": [{"binding": 1}]})");
        CHILD_CHECK(vk_pipeline_graphics_async(&s, &info, nullptr, 0) != VK_NULL_HANDLE);
        CHILD_CHECK(info.n_sets == 1 && !info.tpl[0]);
        check_bindings(info, {{0, VS | GS | FS, 1}, {1, VS, 1}, {2, VS, 1}, {3, VS, 1}, {4, GS, 1}, {5, FS, 1},
                              {6, FS, 1}});
    });
    expect_clean(r);
}

TEST(PipeGraphics, RefusalsAreLoggedOnceAndNeverBuiltAgain) {
    struct Case {
        const char* fs_reflection;  // over the two-block fragment fixture
        const char* line;
    };
    std::string many = R"({"stage": "ps", "cbufs": [)";
    for (int i = 1; i <= 128; i++) many += std::string(i > 1 ? ", " : "") + "{\"binding\": " + std::to_string(i) + "}";
    many += "]}";
    const Case cases[] = {
        {R"({"stage": "ps", "cbufs": [{"binding": 0}]})", "vk_pipeline: graphics pipeline not built: too many bindings"},
        {many.c_str(), "vk_pipeline: graphics pipeline not built: too many bindings"},
        {R"({"stage": "ps", "cbufs": [{"binding": 1}, {"binding": 1}]})",
         "vk_pipeline: graphics pipeline not built: descriptor layout creation failed"},
        {R"({"stage": "ps", "cbufs": [{"binding": 2}]})",
         "vk_pipeline: graphics pipeline not built: the fragment shader uses binding 1, which its reflection and "
         "layout lack"},
        {R"({"stage": "vs"})", "vk_pipeline: graphics pipeline not built: stage mismatch"},
    };
    for (const char* gpl : {"1", "0"}) {
        for (const Case& c : cases) {
            const ChildRun r = in_child({{"KEZ_GPL", gpl}}, [&] {
                CHILD_CHECK(vk_init());
                VkPipeState s = ubo_state();
                s.fs = fixture("pipe_ubo2_frag", c.fs_reflection);
                for (int i = 0; i < 2; i++) {
                    VkPipeInfo info{};
                    int pending = -1;
                    CHILD_CHECK(vk_pipeline_graphics_async(&s, &info, &pending, 0) == VK_NULL_HANDLE);
                    CHILD_CHECK(pending == 0 && info.vs_inputs == 1u);  // the failed entry
                }
                VkPipeStats st{};
                vk_pipeline_stats(&st);
                CHILD_CHECK(st.failures == 1 && st.graphics == 0);
            });
            expect_clean(r);
            const size_t first = r.err.find(std::string(c.line) + "\n");
            EXPECT_NE(first, std::string::npos) << c.line << "\n" << r.err;
            EXPECT_EQ(r.err.find("graphics pipeline not built", first + strlen(c.line)), std::string::npos) << r.err;
        }
    }
}

}  // namespace
