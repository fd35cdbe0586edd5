// Lowered geometry shaders drawing on lavapipe, which has neither NVIDIA extension, so make_module
// lowers the compiled passthrough and viewport-mask fixtures for real. One triangle covers an
// 8 x 8 target of 4 layers; the vertex shader hands a colour on at Location 0. The mask draw sets
// 4 viewports, viewport k over rows 2k and 2k + 1, so each pixel shows which layer and viewport a
// copy of the triangle went to. Everything runs in one child with the validation layer on
// (vkdev_util.h): the device stays up for its process, and a validation message fails the test.
#include "spirv_util.h"
#include "gpu/pipe/vk_pipeline_spirv.h"
#include "vkdev_astc_util.h"
#include "vkdev_util.h"

namespace {

using astc_gpu::Image;

constexpr uint32_t SIZE = 8, LAYERS = 4;
constexpr VkFormat FORMAT = VK_FORMAT_R8G8B8A8_UNORM;
// The vertex shader's colour (0.2, 0.4, 0.6, 1) as the target stores it.
const uint8_t COLOUR[4] = {51, 102, 153, 255};

// Draws one triangle through vertex, geometry and fragment modules made by make_module into a
// cleared target, with `viewports` viewports (k over rows 2k and 2k + 1, or one over the whole
// target), and returns the target's layers.
std::vector<uint8_t> draw(const Words& geom, uint32_t viewports) {
    const VkCtx* c = vk_ctx();
    const Words vert = spv_fixture("gs_draw_vert"), frag = spv_fixture("gs_draw_frag");
    const VkShaderModule vs = make_module(vert.data(), vert.size());
    const VkShaderModule gs = make_module(geom.data(), geom.size());
    const VkShaderModule fs = make_module(frag.data(), frag.size());
    CHILD_CHECK(vs && gs && fs);

    Image im = astc_gpu::image(FORMAT, SIZE, SIZE, LAYERS,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = im.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    vi.format = FORMAT;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, LAYERS};
    VkImageView view = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreateImageView(c->device, &vi, nullptr, &view) == VK_SUCCESS);

    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreatePipelineLayout(c->device, &li, nullptr, &layout) == VK_SUCCESS);

    VkPipelineShaderStageCreateInfo st[3]{};
    const VkShaderStageFlagBits stages[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
                                             VK_SHADER_STAGE_FRAGMENT_BIT};
    const VkShaderModule modules[3] = {vs, gs, fs};
    for (int i = 0; i < 3; i++) {
        st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        st[i].stage = stages[i];
        st[i].module = modules[i];
        st[i].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vin{};
    vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    std::vector<VkViewport> vp(viewports);
    std::vector<VkRect2D> sc(viewports);
    const uint32_t band = viewports == 1 ? SIZE : SIZE / viewports;
    for (uint32_t k = 0; k < viewports; k++) {
        vp[k] = {0, (float)(band * k), (float)SIZE, (float)band, 0, 1};
        sc[k] = {{0, (int32_t)(band * k)}, {SIZE, band}};
    }
    VkPipelineViewportStateCreateInfo vps{};
    vps.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vps.viewportCount = vps.scissorCount = viewports;
    vps.pViewports = vp.data();
    vps.pScissors = sc.data();
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState ba{};
    ba.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &ba;
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &FORMAT;
    VkGraphicsPipelineCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pi.pNext = &ri;
    pi.stageCount = 3;
    pi.pStages = st;
    pi.pVertexInputState = &vin;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vps;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pColorBlendState = &cb;
    pi.layout = layout;
    VkPipeline pipe = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreateGraphicsPipelines(c->device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipe) == VK_SUCCESS);

    VkCommandBuffer cmd = vk_upload_begin();
    astc_gpu::to_general(cmd, im, VK_IMAGE_LAYOUT_UNDEFINED);
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rinfo{};
    rinfo.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rinfo.renderArea = {{0, 0}, {SIZE, SIZE}};
    rinfo.layerCount = LAYERS;
    rinfo.colorAttachmentCount = 1;
    rinfo.pColorAttachments = &ca;
    vkCmdBeginRendering(cmd, &rinfo);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    vk_upload_end();
    vk_upload_flush(1);
    std::vector<uint8_t> px = astc_gpu::read_image(im);

    vkDestroyPipeline(c->device, pipe, nullptr);
    vkDestroyPipelineLayout(c->device, layout, nullptr);
    vkDestroyImageView(c->device, view, nullptr);
    for (VkShaderModule m : modules) vkDestroyShaderModule(c->device, m, nullptr);
    astc_gpu::drop(im);
    return px;
}

// Rows of each layer drawn in the colour, as one bit a row (row y is bit y), for every layer; a
// pixel that is neither the colour nor the clear value, or a row drawn in part, fails a check.
std::vector<uint32_t> drawn_rows(const std::vector<uint8_t>& px) {
    std::vector<uint32_t> rows(LAYERS, 0);
    CHILD_CHECK(px.size() == (size_t)SIZE * SIZE * 4 * LAYERS);
    if (px.size() != (size_t)SIZE * SIZE * 4 * LAYERS) return rows;
    for (uint32_t l = 0; l < LAYERS; l++)
        for (uint32_t y = 0; y < SIZE; y++) {
            uint32_t coloured = 0, clear = 0;
            for (uint32_t x = 0; x < SIZE; x++) {
                const uint8_t* p = &px[(((size_t)l * SIZE + y) * SIZE + x) * 4];
                coloured += memcmp(p, COLOUR, 4) == 0;
                clear += p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
            }
            CHILD_CHECK(coloured == SIZE || clear == SIZE);
            if (coloured == SIZE) rows[l] |= 1u << y;
        }
    return rows;
}

void expect_rows(const char* what, const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
    if (got == want) return;
    fprintf(stderr, "%s: rows drawn per layer", what);
    for (uint32_t r : got) fprintf(stderr, " %02x", r);
    fprintf(stderr, "\n");
    child_failures()++;
}

TEST(SpvdrawGsLower, LoweredShadersDrawTheirLayersAndViewports) {
    const Words pass = spv_fixture("gs_pass"), pass_colour = spv_fixture("gs_pass_colour0");
    const Words mask5 = spv_fixture("gs_mask5"), mask35 = spv_fixture("gs_mask35");
    const ChildRun r = in_child({}, [&] {
        CHILD_CHECK(vk_init());
        const VkCtx* c = vk_ctx();
        if (!c) return;
        // Lavapipe: no NVIDIA extension, multiViewport: both lowerings run in make_module.
        CHILD_CHECK(!c->has_gs_passthrough && !c->has_viewport_array2 && c->use_multi_viewport_shadows);

        // Passthrough storing layer 2, the colour forwarded at Location 0: by the new Location-0
        // input of a shader without one, and by the output of the input passed through there.
        expect_rows("passthrough", drawn_rows(draw(pass, 1)), {0, 0, 0xFF, 0});
        expect_rows("passthrough colour at 0", drawn_rows(draw(pass_colour, 1)), {0, 0, 0xFF, 0});
        // Mask 5: layer and viewport 0 (rows 0 and 1), layer and viewport 2 (rows 4 and 5).
        expect_rows("mask 5", drawn_rows(draw(mask5, 4)), {0x03, 0, 0x30, 0});
        // Mask 0x35: bits 4 and 5 add nothing. (Not a mask of high bits alone: Mesa 22.3's lavapipe
        // crashes on a draw whose geometry shader emits nothing once an earlier draw drew.)
        expect_rows("mask 0x35", drawn_rows(draw(mask35, 4)), {0x03, 0, 0x30, 0});
    });
    expect_clean(r);
}

}  // namespace
