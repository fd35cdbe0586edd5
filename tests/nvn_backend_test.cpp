// The choice of graphics back end and the null back end: fences that complete at once, frames
// counted, zeroed texel reads. (The Vulkan table's operations are tested on lavapipe, in vkgame.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvn/nvn_backend.h"
#include "nvn_harness.h"
#include "nvn/nvn_ops.h"
#include "platform/platform.h"
#include "present/vk_backend.h"

// Its own namespace: the files of its batch compile as one source.
namespace nvn_backend_test {

namespace {

[[maybe_unused]] testing::Environment* const fresh_children = testing::AddGlobalTestEnvironment(new nvnh::FreshChildren);

// An empty recording: its END record alone.
uint64_t empty_recording() {
    static const op_hdr end = {OP_END, sizeof(op_hdr)};
    return (uint64_t)(uintptr_t)&end;
}

}  // namespace

TEST(NvnBackend, OnlyExactlyNullPicksTheNullBackEnd) {
    EXPECT_EQ(gfx_backend_for("null"), &gfx_null_backend);
    for (const char* v : {"Null", "NULL", "null ", "", "vulkan"}) EXPECT_EQ(gfx_backend_for(v), &gfx_vulkan_backend) << v;
    EXPECT_EQ(gfx_backend_for(nullptr), &gfx_vulkan_backend);
    EXPECT_STREQ(gfx_null_backend.name, "null");
    EXPECT_STREQ(gfx_vulkan_backend.name, "vulkan");
}

TEST(NvnBackend, TheChoiceIsMadeOnceAndKept) {
    EXPECT_EXIT(
        {
            const GfxBackend* first = gfx_backend();
            const bool same = gfx_backend() == first;
            // Unset KEZ_GPU in a process whose configuration was never read: the Vulkan table.
            plat_exit(same && first == &gfx_vulkan_backend ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NvnBackend, NullFencesCompleteAtOnce) {
    EXPECT_EXIT(
        {
            const GfxBackend& b = gfx_null_backend;
            const uint64_t handle = empty_recording();
            const bool ok = b.fence_done() == 0 && b.submit(&handle, 1) == 1 && b.submit(&handle, 1) == 2 &&
                            b.fence_wait(2, 0) && !b.fence_wait(3, 0) && b.fence_done() == 2;
            plat_exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NvnBackend, NullAcceptsEveryObjectAndCountsFrames) {
    const GfxBackend& b = gfx_null_backend;
    pool_t pool{};
    EXPECT_EQ(b.pool_init(&pool), 1);
    EXPECT_EQ(b.pool_map_virtual(&pool, 3, nullptr), 1);
    b.pool_fini(&pool);
    const uint64_t frames = gfx_counters.frames;
    tex_t t{};
    const int crop[4] = {};
    b.present(&t, crop, 0);
    b.present(&t, crop, 0);
    EXPECT_EQ(gfx_counters.frames, frames + 2);
}

TEST(NvnBackend, NullTexelReadsAreZeros) {
    struct Case {
        NVNcopyRegion r;
        uint64_t row, img;
        std::vector<int> zeroed;  // byte ranges [a, b) that become zero
    } cases[] = {
        {{0, 0, 0, 4, 0, 0}, 16, 100, {0, 16}},            // depth 0, height 0: row bytes once
        {{0, 0, 0, 4, 2, 1}, 8, 64, {0, 16}},              // two rows
        {{0, 0, 0, 4, 2, 2}, 8, 64, {0, 16, 64, 80}},      // two images, each at its start
        {{0, 0, 0, 1, -3, -1}, 5, 64, {0, 5}},             // negative sizes count as 1
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> buf(256, 0xee);
        tex_t t{};
        gfx_null_backend.read_texels(&t, nullptr, &k.r, buf.data(), k.row, k.img);
        for (int i = 0; i < 256; i++) {
            bool zero = false;
            for (size_t j = 0; j < k.zeroed.size(); j += 2) zero |= i >= k.zeroed[j] && i < k.zeroed[j + 1];
            ASSERT_EQ(buf[i], zero ? 0 : 0xee) << "byte " << i << " row " << k.row;
        }
    }
}

}  // namespace nvn_backend_test
