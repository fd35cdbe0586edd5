// HDR10 output's state shared between threads, for ThreadSanitizer: replay threads recognise
// tonemap shaders (the memo claimed by compare-and-swap) and record tonemap inputs while the
// present side reads them and the nits snapshot, a settings writer changes the nits, and an image
// is destroyed now and then. Every read must be one whole record: the inputs of one draw, nits
// that were set. No device: the texture lookups and the guest-memory check are answered here
// (wrapped at link time), and the shaders are small hand-made modules.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "base/spirv_words.h"
#include "gpu/device/vk.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "present/vk_hdr.h"
#include "present/vk_present.h"
#include "gpu/tex/vk_texture.h"

namespace {
// Two texture pairs: ids 1, 2 (light 0x100, 64 x 64) and ids 3, 4 (light 0x300, 128 x 72).
VkTexImage g_tex[5];
}  // namespace

extern "C" const VkTexImage* __wrap__Z16vk_texture_by_idiP6view_tPi(int id, view_t*, int*) {
    return id >= 1 && id <= 4 ? &g_tex[id] : nullptr;
}
extern "C" int __wrap__Z18mem_guest_readablemm(uint64_t, uint64_t) { return 1; }

namespace {

// A fragment module holding the four constants of the game's ACES fit (or only three).
std::vector<uint32_t> module(bool all) {
    std::vector<uint32_t> w = {SPIRV_MAGIC, 0x00010300, 0, 10, 0, spirv_op_word(3, SPV_OP_TYPE_FLOAT), 1, 32};
    const uint32_t bits[4] = {0x3f18e172, 0x3f7bd5aa, 0x3eddabc1, 0x3fcd6873};
    for (int k = 0; k < (all ? 4 : 3); k++) {
        const uint32_t c[4] = {spirv_op_word(4, SPV_OP_CONSTANT), 1, (uint32_t)(2 + k), bits[k]};
        w.insert(w.end(), c, c + 4);
    }
    return w;
}

struct Draw {
    GfxShaderRes res[3]{};
    VkPipeBinding b[3]{};
    VkPipeInfo info{};
    VkExec ex{};
    float exposure;

    Draw(int a, int bb, float e) : exposure(e) {
        for (int i = 0; i < 3; i++) {
            res[i].slot = (int16_t)(i < 2 ? i : 5);
            b[i].stage = GFX_STAGE_FS;
            b[i].kind = i < 2 ? GFX_RES_TEX : GFX_RES_UBO;
            b[i].res = &res[i];
        }
        info.n_bindings = 3;
        info.bindings = b;
        ex.tex[GFX_STAGE_FS][0] = (uint64_t)a;
        ex.tex[GFX_STAGE_FS][1] = (uint64_t)bb;
        ex.ubo[GFX_STAGE_FS][2].addr = (uint64_t)(uintptr_t)&exposure;
    }
};

void tex(int id, uintptr_t image, uint32_t w, uint32_t h) {
    g_tex[id].image = (VkImage)image;
    g_tex[id].width = w;
    g_tex[id].height = h;
    g_tex[id].format = VK_FORMAT_R16G16B16A16_SFLOAT;
}

}  // namespace

TEST(Hdr10Threads, ReplayPresentAndSettings) {
    cfg_set("KEZ_HDR", "1");
    cfg_set("KEZ_HDR_UI_NITS", "160");
    tex(1, 0x100, 64, 64);
    tex(2, 0x200, 32, 32);
    tex(3, 0x300, 128, 72);
    tex(4, 0x400, 64, 36);
    vk_hdr_present_source(nullptr, nullptr, nullptr);
    ASSERT_EQ(__atomic_load_n(&vk_hdr_track, __ATOMIC_RELAXED), 1);

    // 16 tonemaps and 16 others, met by every replay thread in its own order.
    std::vector<std::vector<uint32_t>> words;
    for (int i = 0; i < 32; i++) words.push_back(module(i % 2 == 0));
    std::vector<GfxShader> shaders(32);
    for (int i = 0; i < 32; i++) {
        shaders[i].spirv = words[i].data();
        shaders[i].words = words[i].size();
        shaders[i].stage = GFX_STAGE_FS;
    }

    constexpr int ROUNDS = 2000;
    std::atomic<int> ready{0}, replaying{3};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < 5) std::this_thread::yield();
            for (int i = 0; i < ROUNDS; i++) {
                const bool first = (i + t) % 2 == 0;
                Draw d(first ? 1 : 3, first ? 2 : 4, first ? 1.5f : 3.0f);
                vk_hdr_draw(&d.ex, &d.info, &shaders[(i * (t + 1) * 7) % 32]);
                if (t == 0 && i % 64 == 0) vk_hdr_image_gone((VkImage)(uintptr_t)(i % 128 ? 0x100 : 0x400));
            }
            replaying--;
        });
    // The settings writer.
    threads.emplace_back([&] {
        ready++;
        while (ready.load() < 5) std::this_thread::yield();
        for (int i = 0; i < 4000 && replaying.load() > 0; i++) {
            cfg_set("KEZ_HDR_PEAK_NITS", i % 2 ? "600" : "1000");
            cfg_set("KEZ_HDR_PAPER_WHITE", i % 2 ? "200" : "115");
        }
    });
    // The present side.
    int bad = 0;
    testing::internal::CaptureStderr();
    ready++;
    while (ready.load() < 5) std::this_thread::yield();
    while (replaying.load() > 0) {
        const VkHdrInputs in = vk_hdr_inputs();
        if (in.light) {
            const bool a = in.light == (VkImage)0x100 && in.bloom == (VkImage)0x200 && in.lw == 64 && in.lh == 64 &&
                           in.exposure == 1.5f;
            const bool b = in.light == (VkImage)0x300 && in.bloom == (VkImage)0x400 && in.lw == 128 && in.lh == 72 &&
                           in.exposure == 3.0f;
            bad += !a && !b;
        }
        const VkHdrNits n = vk_hdr_nits();
        bad += !(n.peak == 600 || n.peak == 1000) || !(n.game == 200 || n.game == 115) || n.ui != 160;
        float s[4];
        vk_hdr_support(s);
        bad += !std::isfinite(s[0]) || !std::isfinite(s[1]);
    }
    for (std::thread& t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad, 0);
    // Each of the 16 tonemaps was logged once, however many threads met it at the same time.
    size_t found = 0;
    for (size_t at = 0; (at = err.find("hdr: the game's tonemap found", at)) != std::string::npos; at++) found++;
    EXPECT_EQ(found, 16u) << err;
    const VkHdrInputs last = vk_hdr_inputs();
    EXPECT_TRUE(last.light == VK_NULL_HANDLE || last.light == (VkImage)0x100 || last.light == (VkImage)0x300);
}
