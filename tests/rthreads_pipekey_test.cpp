// Pipeline keys made on several drawing threads at once: each thread remembers the key parts it
// made, while all of them fill the shared answers per format (vertex formats, target formats and
// format features) from empty. Every key equals the one made before on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/pipe/gfx_shader_rec.h"
#include "gpu/pipe/vk_pipeline_rec.h"

namespace {

constexpr int PIPEKEY_STATES = 300;
constexpr int PIPEKEY_THREADS = 4;
constexpr int PIPEKEY_ROUNDS = 3;

int pipekey_gpu(VkFormat f, VkFormatFeatureFlags* buffer, VkFormatFeatureFlags* optimal) {
    *buffer = f == VK_FORMAT_R8G8B8_UNORM ? 0 : VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT;
    *optimal = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    return 1;
}

TEST(PipeKeyThreads, KeysMadeAtOnceOnSeveralThreadsAreTheKeysOfOneThread) {
    P = VkPipeModule{};
    P.f_logic_op = P.f_dual_src = P.f_fill_non_solid = 1;
    vk_pipeline_format_query_set(pipekey_gpu);
    GfxShader vs[3], fs[2];
    for (int i = 0; i < 3; i++) {
        memset(&vs[i], 0, sizeof vs[i]);
        vs[i].stage = GFX_STAGE_VS;
        vs[i].in_mask = 0x7u << i;
        for (int L = 0; L < 5; L++) vs[i].in[L] = {(uint8_t)(L == 2 ? GFX_TYPE_UINT : GFX_TYPE_FLOAT), 4, 0};
    }
    for (int i = 0; i < 2; i++) {
        memset(&fs[i], 0, sizeof fs[i]);
        fs[i].stage = GFX_STAGE_FS;
        fs[i].out_mask = 0x3u >> i;
    }
    // More combinations of parts than a thread remembers: some are made again on every round.
    std::vector<VkPipeState> states(PIPEKEY_STATES);
    for (int i = 0; i < PIPEKEY_STATES; i++) {
        VkPipeState& s = states[i];
        vk_pipe_state_defaults(&s);
        s.vs = &vs[i % 3];
        s.fs = &fs[i / 3 % 2];
        s.color_fmt[0] = 37;
        s.color_fmt[1] = i % 5 ? 41 : 0;
        s.depth_fmt = i % 7 ? 54 : 0;
        s.color = (uint32_t)nvn_field_put(s.color, COLOR_BLEND_EN, (uint64_t)i % 4);
        s.blend[0] = nvn_field_put(s.blend[0], BLEND_DST_RGB, (uint64_t)(1 + i % 19));
        for (uint32_t a = 0; a < 5; a++)
            s.vattr[a] = (uint32_t)nvn_field_put(nvn_field_put(0, VA_FMT, a == 1 ? 25 : 37 + (uint64_t)i % 9),
                                                VA_OFFSET, 4 * a + (uint64_t)i % 11);
        s.vstream[0].divisor = (uint32_t)(i % 2);
    }
    std::vector<GKey> want(PIPEKEY_STATES);
    for (int i = 0; i < PIPEKEY_STATES; i++) gkey_fill(&states[i], &want[i]);

    vk_pipeline_format_query_set(pipekey_gpu);  // the shared answers start empty again
    std::atomic<int> go{0}, wrong{0}, wrong_hash{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < PIPEKEY_THREADS; t++)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < PIPEKEY_ROUNDS; r++)
                for (int n = 0, i = t * 37 % PIPEKEY_STATES; n < PIPEKEY_STATES; n++, i = (i + 1) % PIPEKEY_STATES) {
                    GKey k;
                    const uint64_t h = gkey_fill(&states[i], &k);
                    if (memcmp(&k, &want[i], sizeof k) != 0) wrong++;
                    if (h != key_hash(&k, sizeof k)) wrong_hash++;
                }
        });
    go.store(1);
    for (std::thread& t : threads) t.join();
    vk_pipeline_format_query_set(nullptr);
    EXPECT_EQ(wrong.load(), 0) << "a key differs from the one thread's";
    EXPECT_EQ(wrong_hash.load(), 0) << "a hash differs from the key's";
}

}  // namespace
