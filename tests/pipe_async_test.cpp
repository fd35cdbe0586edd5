// Pipelines built on the workers, on lavapipe: twenty states asked for at once are all queued,
// all built by the workers without a validation message, and each draws exactly what the same
// state's pipeline built on the drawing thread draws. The states differ in logic op and fragment
// shader, so every column of the picture shows one pipeline's own result. Each run is a child of
// its own: the device and the pipeline table live for their process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pipe_util.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "gpu/mem/vk_alloc.h"

using namespace pipe_test;

namespace {

constexpr uint32_t N = 20;

struct Vertex {
    float pos[3];
    float colour[4];
};
// One triangle over the whole target.
const Vertex COVER[3] = {{{-1, -1, 0}, {1, 1, 1, 1}}, {{3, -1, 0}, {1, 1, 1, 1}}, {{-1, 3, 0}, {1, 1, 1, 1}}};

std::vector<VkPipeState> states() { return twenty_states(); }

// Draws state i into column i of an N x 1 target cleared to grey; returns the pixels.
std::vector<uint32_t> draw(const std::vector<VkPipeState>& s, const std::vector<VkPipeInfo>& info) {
    VkCtx* c = vk_ctx();
    Img target = image(N, 1, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Buf vb = buffer(sizeof COVER, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, COVER);
    Buf ub = buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, nullptr);
    const float c3[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    memcpy(ub.p, c3, sizeof c3);
    vmaFlushAllocation(c->vma, ub.alloc, 0, VK_WHOLE_SIZE);
    Buf out = buffer(N * 4, 0);
    VkDescriptorPool pool = descriptor_pool();

    VkCommandBuffer cb = vk_upload_begin();
    begin_cleared(cb, target, {{0.5f, 0.5f, 0.5f, 0.5f}});
    for (uint32_t i = 0; i < N; i++) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, info[i].pipeline);
        bind_sets(cb, info[i], pool, [&](int, uint32_t) {
            Res r;
            r.buf = ub.buf;
            r.range = 256;
            return r;
        });
        vk_pipeline_set_dynamic(cb, &s[i]);
        replay_dynamic(cb, {0, 0, (float)N, 1, 0, 1}, {{(int32_t)i, 0}, {1, 1}});
        const VkDeviceSize off = 0, size = sizeof COVER, stride = sizeof(Vertex);
        vkCmdBindVertexBuffers2(cb, 0, 1, &vb.buf, &off, &size, vk_pipeline_vertex_input_dynamic() ? nullptr : &stride);
        vkCmdDraw(cb, 3, 1, 0, 0);
    }
    end_and_read(cb, target, out);
    std::vector<uint32_t> px(N);
    memcpy(px.data(), out.p, N * 4);
    return px;
}

// Builds the twenty pipelines in the mode the settings give, draws them and prints the row.
void build_and_draw() {
    CHILD_CHECK(vk_init());
    vk_pipeline_async_enable();  // as the boot does
    vk_pipeline_vertex_input_dynamic();  // the module up
    const int workers = vk_pipeline_async_on();
    const std::vector<VkPipeState> s = states();
    CHILD_CHECK(s.size() == N);
    if (s.size() != N) return;
    // All asked for at once: on the workers every one is still building.
    int pending_n = 0;
    for (const VkPipeState& st : s) {
        int pending = -1;
        const VkPipeline p = vk_pipeline_graphics_async(&st, nullptr, &pending, 0);
        pending_n += pending;
        CHILD_CHECK((p == VK_NULL_HANDLE) == (pending == 1));
    }
    CHILD_CHECK(pending_n == (workers ? (int)N : 0));
    std::vector<VkPipeInfo> info(N);
    for (uint32_t i = 0; i < N; i++) {
        int pending = -1;
        const VkPipeline p = vk_pipeline_graphics_async(&s[i], &info[i], &pending, 600000);
        CHILD_CHECK(p != VK_NULL_HANDLE && pending == 0 && info[i].pipeline == p);
        if (!p) return;
    }
    // A waiting draw may have got a pipeline linked from libraries; the optimised ones follow.
    vk_pipeline_wait_idle();
    for (uint32_t i = 0; i < N; i++) CHILD_CHECK(vk_pipeline_graphics_async(&s[i], &info[i], nullptr, 0));
    VkPipeStats st{};
    vk_pipeline_stats(&st);
    CHILD_CHECK(st.graphics == N && st.failures == 0);
    CHILD_CHECK(st.async_built == (workers ? N : 0));
    const std::vector<uint32_t> px = draw(s, info);
    std::vector<uint32_t> distinct(px);
    std::sort(distinct.begin(), distinct.end());
    CHILD_CHECK(std::unique(distinct.begin(), distinct.end()) - distinct.begin() >= 4);  // the ops show
    std::string row = "row:";
    for (uint32_t v : px) {
        char b[16];
        snprintf(b, sizeof b, " %08x", v);
        row += b;
    }
    fprintf(stderr, "%s\n", row.c_str());
}

std::string row_of(const std::string& err) {
    const size_t at = err.find("row:");
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

}  // namespace

TEST(PipeAsync, TwentyStatesOnTheWorkersDrawAsOnTheDrawingThread) {
    const ChildRun async = in_child({{"KEZ_PIPE_SYNC", "0"}}, build_and_draw);
    expect_clean(async);
    EXPECT_TRUE(has_text(async.err, "background graphics pipeline workers")) << async.err;
    const ChildRun sync = in_child({{"KEZ_PIPE_SYNC", "1"}}, build_and_draw);
    expect_clean(sync);
    EXPECT_FALSE(has_text(sync.err, "background graphics pipeline workers")) << sync.err;
    const std::string a = row_of(async.err), b = row_of(sync.err);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}
