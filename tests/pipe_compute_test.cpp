// Compute pipelines on lavapipe: the sample game's doubler doubles a buffer through the pipeline,
// layout and template that vk_pipeline_compute returns; a shader of another stage is refused once
// and remembered; a second lookup is a hit; a shader without resources keeps binding 0. In a
// child: the table lives for its process.
#include <gtest/gtest.h>

#include "pipe_util.h"
#include "gpu/mem/vk_alloc.h"

using namespace pipe_test;

namespace {

TEST(PipeCompute, TheDoublerDoublesAndIsBuiltOnce) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        const GfxShader* cs = sample(SAMPLE_SHADER_DOUBLE_CS);
        CHILD_CHECK(cs != nullptr);
        VkPipeInfo info{};
        const VkPipeline p = vk_pipeline_compute(cs, &info);
        CHILD_CHECK(p != VK_NULL_HANDLE && info.pipeline == p);
        // The rest binds this pipeline, so the child stops here without one.
        if (!p) return;
        CHILD_CHECK(info.bind_point == VK_PIPELINE_BIND_POINT_COMPUTE && info.n_sets == 1 && info.vs_inputs == 0);
        CHILD_CHECK(info.n_bindings == 2);
        // The entries are read only when both exist, so a wrong count fails the check above
        // instead of indexing past the array.
        if (info.n_bindings == 2) {
            CHILD_CHECK(info.bindings[0].binding == 0 && info.bindings[0].kind == 4);
            CHILD_CHECK(info.bindings[1].binding == 1 && info.bindings[1].type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
            CHILD_CHECK(info.bindings[1].stages == VK_SHADER_STAGE_COMPUTE_BIT);
        }

        constexpr uint32_t N = 1024;
        std::vector<uint32_t> words(N);
        // No word is 0, so a word the shader never reached can't pass for its own double: word 0
        // goes from 1 to 2, word 1023 from 3070 to 6140.
        for (uint32_t i = 0; i < N; i++) words[i] = i * 3 + 1;
        Buf data = buffer(N * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, words.data());
        Buf ub = buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        VkDescriptorPool pool = descriptor_pool();
        VkCommandBuffer cb = vk_upload_begin();
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
        bind_sets(cb, info, pool, [&](int, uint32_t binding) {
            Res res;
            res.buf = binding == 1 ? data.buf : ub.buf;
            res.range = binding == 1 ? N * 4 : 256;
            return res;
        });
        // 1024 / 64 gives 16 groups. N has to stay a multiple of 64, as the division drops a
        // remainder and the check below reads all N words.
        vkCmdDispatch(cb, N / 64, 1, 1);
        barrier(cb);
        vk_upload_end();
        vk_upload_flush(1);
        // Memory that is not host-coherent may still show the CPU old contents; the invalidate has
        // to follow the GPU's write and precede the read below.
        vmaInvalidateAllocation(vk_ctx()->vma, data.alloc, 0, VK_WHOLE_SIZE);
        int wrong = 0;
        for (uint32_t i = 0; i < N; i++) wrong += ((const uint32_t*)data.p)[i] != (i * 3 + 1) * 2;
        CHILD_CHECK(wrong == 0);

        VkPipeStats st0{}, st1{};
        vk_pipeline_stats(&st0);
        // The info pointer may be null when only the handle is wanted.
        CHILD_CHECK(vk_pipeline_compute(cs, nullptr) == p);
        vk_pipeline_stats(&st1);
        // Hits are compared with the count taken just before, so only this lookup matters; compute
        // staying at 1 shows that nothing was built again.
        CHILD_CHECK(st0.compute == 1 && st1.compute == 1 && st1.hits == st0.hits + 1);
    });
    expect_clean(r);
}

TEST(PipeCompute, AnotherStageIsRefusedOnceAndNoResourcesKeepBindingZero) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        const GfxShader* vs = sample(SAMPLE_SHADER_COLOUR_VS);
        for (int i = 0; i < 2; i++) {
            VkPipeInfo info{};
            // Preset to the other bind point, so the check below passes only if the failing call
            // itself filled info in.
            info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
            CHILD_CHECK(vk_pipeline_compute(vs, &info) == VK_NULL_HANDLE);
            CHILD_CHECK(info.bind_point == VK_PIPELINE_BIND_POINT_COMPUTE);  // the failed entry
        }
        CHILD_CHECK(vk_pipeline_compute(nullptr, nullptr) == VK_NULL_HANDLE);
        // Without resources: the shared uniform buffer alone, at binding 0.
        VkPipeInfo info{};
        CHILD_CHECK(vk_pipeline_compute(fixture("pipe_empty_comp", R"({"stage": "cs"})"), &info) != VK_NULL_HANDLE);
        CHILD_CHECK(info.n_bindings == 1 && info.bindings && info.bindings[0].binding == 0 &&
                    info.bindings[0].kind == 4 && info.bindings[0].stages == VK_SHADER_STAGE_COMPUTE_BIT);
        VkPipeStats st{};
        vk_pipeline_stats(&st);
        // The vertex shader's first call gives the one failure and its second the one hit; the
        // null shader adds to neither, and the empty shader is the one pipeline built.
        CHILD_CHECK(st.failures == 1 && st.compute == 1 && st.hits == 1);
    });
    expect_clean(r);
    const std::string line = "vk_pipeline: compute pipeline not built: not a compute shader\n";
    const size_t first = r.err.find(line);
    EXPECT_NE(first, std::string::npos) << r.err;
    // If the line was missing, first + 1 wraps to 0 and this search covers the whole text, so only
    // the check above fails.
    EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << r.err;
}

}  // namespace
