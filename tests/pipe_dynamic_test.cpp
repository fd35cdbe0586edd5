// Dynamic state as the recorder's wrappers receive it: the command log stands in for Vulkan, so
// each case reads the exact commands and values a state records, whole or as a delta. The device
// is up (lavapipe) because the module's start-up decides which states are dynamic; each test runs
// in a child, where KEZ_NO_CULL is read once.
#include <gtest/gtest.h>

#include <string>

#include "cmdlog.h"
#include "pipe_util.h"

using namespace pipe_test;

namespace {

const VkCommandBuffer CB = (VkCommandBuffer)(uintptr_t)0x1000;  // never reaches Vulkan

// The first entry of that name, or null.
const CmdLogEntry* find(const std::vector<CmdLogEntry>& log, const char* name) {
    for (const CmdLogEntry& e : log)
        if (strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

std::vector<CmdLogEntry> record(const VkPipeState& s) {
    cmdlog_start(1);
    vk_pipeline_set_dynamic(CB, &s);
    cmdlog_stop();
    return cmdlog_take();
}

VkPipeState two_targets() {
    VkPipeState s = defaults();
    s.vs = sample(SAMPLE_SHADER_COLOUR_VS);
    s.color_fmt[0] = s.color_fmt[1] = NVN_RGBA8;
    s.vattr[0] = va(NVN_RGB32F, 0, 0);
    s.vattr[1] = va(NVN_RGBA32F, 12, 1);
    s.vstream[0].stride = 12;
    s.vstream[1].stride = 16;
    return s;
}

TEST(PipeDynamic, FullRecordingMapsTheNvnValues) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        VkPipeState s = two_targets();
        s.poly = 2u | 1u << 3 | 4u << 5;  // cull back, CW, LINE, only the fill offset on
        s.ds = 1u | 1u << 6;              // depth test, depth function 0, stencil test, every op 0
        std::vector<CmdLogEntry> log = record(s);
        const std::string text = cmdlog_text(log);
        // The order of the fixed list, then the extension commands lavapipe makes dynamic.
        const char* order[] = {"vkCmdSetCullMode", "vkCmdSetFrontFace", "vkCmdSetPrimitiveTopology",
                               "vkCmdSetDepthTestEnable", "vkCmdSetDepthWriteEnable", "vkCmdSetDepthCompareOp",
                               "vkCmdSetStencilTestEnable", "vkCmdSetStencilOp", "vkCmdSetStencilOp",
                               "vkCmdSetDepthBiasEnable", "vkCmdSetRasterizerDiscardEnable",
                               "vkCmdSetPrimitiveRestartEnable"};
        CHILD_CHECK(log.size() >= 12);
        for (size_t i = 0; i < 12 && i < log.size(); i++) CHILD_CHECK(strcmp(log[i].name, order[i]) == 0);
        CHILD_CHECK(text.find("vkCmdSetCullMode 2\n") != std::string::npos);
        CHILD_CHECK(text.find("vkCmdSetFrontFace 1\n") != std::string::npos);
        CHILD_CHECK(text.find("vkCmdSetPrimitiveTopology 3\n") != std::string::npos);
        CHILD_CHECK(text.find("vkCmdSetDepthCompareOp 7\n") != std::string::npos);             // ALWAYS
        CHILD_CHECK(text.find("vkCmdSetStencilOp 1 0 0 0 7\n") != std::string::npos);          // KEEP, ALWAYS
        CHILD_CHECK(text.find("vkCmdSetStencilOp 2 0 0 0 7\n") != std::string::npos);
        CHILD_CHECK(text.find("vkCmdSetDepthBiasEnable 0\n") != std::string::npos);
        // Streams 0 and 1 in the vertex input, when it is dynamic; the mask either way.
        cmdlog_start(1);
        CHILD_CHECK(vk_pipeline_set_dynamic(CB, &s) == 3u);
        cmdlog_stop();
        log = cmdlog_take();
        if (const CmdLogEntry* vi = find(log, "vkCmdSetVertexInputEXT")) {
            const std::vector<uint64_t> want = {2, 0, 12, VK_VERTEX_INPUT_RATE_VERTEX, 1, 1, 16,
                                                VK_VERTEX_INPUT_RATE_VERTEX, 1, 2, 0, 0, VK_FORMAT_R32G32B32_SFLOAT,
                                                0, 1, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 12};
            CHILD_CHECK(vi->args == want);
        }
        // The fill offset turns the bias on in FILL mode.
        s.poly = 2u << 3 | 4u << 5;
        CHILD_CHECK(cmdlog_text(record(s)).find("vkCmdSetDepthBiasEnable 1\n") != std::string::npos);
        // Without a vertex shader: every binding, and no vertex input.
        s.vs = nullptr;
        log = record(s);
        CHILD_CHECK(find(log, "vkCmdSetVertexInputEXT") == nullptr);
        cmdlog_start(0);
        CHILD_CHECK(vk_pipeline_set_dynamic(CB, &s) == 0x1ffffu);
        cmdlog_stop();
    });
    expect_clean(r);
}

TEST(PipeDynamic, NoCullRecordsNone) {
    const ChildRun r = in_child({{"KEZ_NO_CULL", "1"}}, [] {
        CHILD_CHECK(vk_init());
        VkPipeState s = two_targets();
        for (uint32_t cull : {1u, 2u, 3u}) {
            s.poly = cull | 2u << 3;
            CHILD_CHECK(cmdlog_text(record(s)).find("vkCmdSetCullMode 0\n") != std::string::npos);
        }
    });
    expect_clean(r);
}

TEST(PipeDynamic, DeltaRecordsOnlyWhatChanged) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        VkPipeState s = two_targets();
        int cmds = -1;
        cmdlog_start(1);
        CHILD_CHECK(vk_pipeline_set_dynamic_delta(CB, &s, 0, &cmds) == 3u);
        CHILD_CHECK(cmds == 1);
        const std::vector<CmdLogEntry> full = cmdlog_take();
        CHILD_CHECK(full.size() >= 12);
        const bool dyn_en = find(full, "vkCmdSetColorBlendEnableEXT") != nullptr;

        // Unchanged: nothing at all, the stored mask.
        CHILD_CHECK(vk_pipeline_set_dynamic_delta(CB, &s, 1, &cmds) == 3u);
        CHILD_CHECK(cmds == 0 && cmdlog_take().empty());

        // Target 1 starts blending: one blend-enable command (where blend enables are dynamic).
        s.color |= 2u;
        vk_pipeline_set_dynamic_delta(CB, &s, 1, &cmds);
        std::vector<CmdLogEntry> log = cmdlog_take();
        CHILD_CHECK(cmds == (int)log.size() && log.size() == (dyn_en ? 1u : 0u));
        if (dyn_en) {
            CHILD_CHECK(strcmp(log[0].name, "vkCmdSetColorBlendEnableEXT") == 0);
            CHILD_CHECK((log[0].args == std::vector<uint64_t>{0, 2, 0, 1}));
        }

        // Two targets to three: enables, equations and masks again, for all three.
        s.color_fmt[2] = NVN_RGBA8;
        vk_pipeline_set_dynamic_delta(CB, &s, 1, &cmds);
        log = cmdlog_take();
        CHILD_CHECK(cmds == (int)log.size());
        for (const CmdLogEntry& e : log) {
            CHILD_CHECK(strstr(e.name, "vkCmdSetColor") == e.name);
            CHILD_CHECK(e.args.size() >= 2 && e.args[0] == 0 && e.args[1] == 3);
        }
        if (dyn_en) CHILD_CHECK(find(log, "vkCmdSetColorBlendEnableEXT") != nullptr);

        // One field: the cull mode alone.
        s.poly ^= 2u;
        vk_pipeline_set_dynamic_delta(CB, &s, 1, &cmds);
        log = cmdlog_take();
        CHILD_CHECK(cmds == 1 && log.size() == 1 && strcmp(log[0].name, "vkCmdSetCullMode") == 0);

        // A new stream layout: the vertex input again and the new mask.
        s.vattr[1] = va(NVN_RGBA32F, 12, 0);
        CHILD_CHECK(vk_pipeline_set_dynamic_delta(CB, &s, 1, &cmds) == 1u);
        cmdlog_stop();
        log = cmdlog_take();
        CHILD_CHECK(cmds == (int)log.size() && log.size() <= 1);
    });
    expect_clean(r);
}

// The polygon word's fields alone (a draw whose only change is cull mode, front face or the offset
// enables) record the values a full recording gives, so that a later delta finds nothing to redo.
TEST(PipeDynamic, ThePolygonWordAloneRecordsWhatTheFullRecordingDoes) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        VkPipeState s = two_targets();
        int cmds = -1;
        cmdlog_start(1);
        vk_pipeline_set_dynamic_delta(CB, &s, 0, &cmds);
        cmdlog_take();
        const char* names[] = {"vkCmdSetCullMode", "vkCmdSetFrontFace", "vkCmdSetDepthBiasEnable"};
        for (uint32_t cull = 0; cull < 4; cull++)
            for (uint32_t front = 0; front < 2; front++)
                for (uint32_t mode = 0; mode < 4; mode++) {
                    // Only the offset enable of the mode in use (3 counts as fill), or none.
                    s.poly = cull | front << 2 | mode << 3;
                    if ((cull + front + mode) % 2) s.poly |= 1u << (5 + (mode == 3 ? 2 : mode));
                    vk_pipeline_set_dynamic_poly(CB, &s, &cmds);
                    const std::vector<CmdLogEntry> poly = cmdlog_take();
                    CHILD_CHECK(cmds == (int)poly.size());
                    vk_pipeline_set_dynamic_delta(CB, &s, 1, &cmds);
                    for (const CmdLogEntry& e : cmdlog_take())
                        for (const char* n : names) CHILD_CHECK(strcmp(e.name, n) != 0);
                    cmdlog_stop();
                    const std::vector<CmdLogEntry> full = record(s);
                    cmdlog_start(1);
                    for (const CmdLogEntry& e : poly) {
                        const CmdLogEntry* f = find(full, e.name);
                        CHILD_CHECK(f && f->args == e.args);
                    }
                }
        cmdlog_stop();
    });
    expect_clean(r);
}

}  // namespace
