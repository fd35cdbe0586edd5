// The glyph patcher on the font code's thread beside a GPU atlas texture destroyed under the
// texture lock, without a device: the patch reads the texture's gone flag under the atlas lock
// alone, so the destruction has to order its write with that lock. Built under ThreadSanitizer
// too (it starts a thread and reserves no guest memory): the font thread patches first, and the
// destruction follows it with nothing between them but a relaxed flag, which orders nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/tex/tex_atlas.h"
#include "gpu/tex/vk_texture.h"

namespace {

constexpr uint32_t W = 8192, H = 2048;

TEST(VkTexFontThread, APatchBesideTheDestructionOfItsGpuAtlas) {
    std::vector<uint8_t> atlas((size_t)W * H);
    Tex* cpu = (Tex*)calloc(1, sizeof(Tex));
    Tex* gpu = (Tex*)calloc(1, sizeof(Tex));  // handed to deferred freeing by its destruction
    gpu->key.d.width = W;
    gpu->key.d.height = H;
    gpu->pub.addr = gpu->key.addr = 0x8000100000ull;
    register_r8_atlas(cpu, atlas.data(), W, H, W, 1);
    vk_texture_lock();
    register_r8_gpu_atlas(gpu);
    vk_texture_unlock();
    std::vector<uint8_t> old_px(16 * 16), new_px(16 * 16);
    for (size_t i = 0; i < old_px.size(); i++) old_px[i] = (uint8_t)(1 + i % 251), new_px[i] = (uint8_t)(7 + i % 241);
    for (uint32_t r = 0; r < 16; r++) memcpy(&atlas[(size_t)(100 + r) * W + 200], &old_px[r * 16], 16);

    std::atomic<int> patched{0};
    std::thread font([&] {
        EXPECT_EQ(vk_patch_r8_atlas(old_px.data(), new_px.data(), nullptr, 16, 16, nullptr), 1);
        patched.store(1, std::memory_order_relaxed);
    });
    while (!patched.load(std::memory_order_relaxed)) std::this_thread::yield();
    vk_texture_lock();
    destroy_tex(gpu);
    vk_texture_unlock();
    font.join();

    EXPECT_EQ(memcmp(&atlas[(size_t)100 * W + 200], new_px.data(), 16), 0);
    EXPECT_EQ(tex_atlas_queued(), 0);  // the destroyed atlas's patch is dropped
    // A patch after the destruction queues nothing.
    for (uint32_t r = 0; r < 16; r++) memcpy(&atlas[(size_t)(100 + r) * W + 200], &old_px[r * 16], 16);
    EXPECT_EQ(vk_patch_r8_atlas(old_px.data(), new_px.data(), nullptr, 16, 16, nullptr), 1);
    EXPECT_EQ(tex_atlas_queued(), 0);
    unregister_r8_tex(cpu);
    free(cpu);
}

}  // namespace
