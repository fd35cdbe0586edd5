// The game's FXAA draw: its shader found by hash (a seam names the hash of a shader of the test's
// own), swapped for the pass-through unless its FXAA is wanted; the once-only red line when it is
// never seen; a full hash table; and eight threads hashing and swapping at once. Its drop after an
// upscaled DLSS picture is in ngx_scene_test.cpp, with the passes that make one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "fxaa_off.spv.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "present/vk_dlaa.h"
#include "vkdev_util.h"

namespace {

const char* const REFLECTION = "{\"stage\": \"ps\"}";

uint64_t fnv1a(const GfxShader* s) {
    uint64_t h = 0xCBF29CE484222325ull;
    const uint8_t* b = (const uint8_t*)s->spirv;
    for (uint64_t i = 0; i < s->words * 4; i++) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

// The game's FXAA shader stand-in: a fragment shader of the test's own, its hash put in place.
const GfxShader* fxaa_shader() {
    const GfxShader* s = gfx_shader_own(k_spv_fxaa_off, sizeof k_spv_fxaa_off / 4, REFLECTION);
    if (s) vk_dlaa_fxaa_hash = fnv1a(s);
    return s;
}

// Shaders that are not FXAA: records with one SPIR-V word each.
std::vector<std::unique_ptr<GfxShader>> others(size_t n) {
    static uint32_t words[1] = {7};
    std::vector<std::unique_ptr<GfxShader>> v;
    for (size_t i = 0; i < n; i++) {
        v.push_back(std::make_unique<GfxShader>());
        v.back()->spirv = words;
        v.back()->words = 1;
    }
    return v;
}

void next_frame() { __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED); }

}  // namespace

TEST(NgxFxaa, SwapByMode) {
    const struct {
        const char* fxaa;
        int swapped;
    } rows[] = {{"0", 1}, {"1", 0}};
    for (const auto& k : rows) {
        const ChildRun r = in_child({{"KEZ_FXAA", k.fxaa}, {"KEZ_DLAA", "0"}}, [&] {
            next_frame();
            CHILD_CHECK(vk_aa_mode() == (k.fxaa[0] == '1'));
            const GfxShader* fs = fxaa_shader();
            CHILD_CHECK(fs != nullptr);
            if (!fs) return;
            CHILD_CHECK(vk_dlaa_fs_swap(nullptr) == nullptr);
            auto other = others(1);
            CHILD_CHECK(vk_dlaa_fs_swap(other[0].get()) == other[0].get());
            const GfxShader* got = vk_dlaa_fs_swap(fs);
            CHILD_CHECK((got != fs) == (k.swapped == 1));
            if (k.swapped) {
                CHILD_CHECK(got && strcmp(gfx_shader_reflection(got), gfx_shader_reflection(fs)) == 0);
                CHILD_CHECK(got && got->words == sizeof k_spv_fxaa_off / 4);
                CHILD_CHECK(vk_dlaa_fs_swap(fs) == got);  // made once
            }
        });
        expect_clean(r);
        const std::string line = "aa: the game's FXAA draw writes its picture unchanged (FXAA off, or DLAA)\n";
        EXPECT_EQ(r.err.find(line) != std::string::npos, k.swapped == 1) << r.err;
        EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
    }
}

TEST(NgxFxaa, NeverSeenGivesOneRedLine) {
    const ChildRun r = in_child({{"KEZ_FXAA", "0"}}, [] {
        vk_dlaa_fxaa_hash = 1;  // no shader of this test hashes to it
        auto v = others(500);
        for (int i = 0; i < 200000 + 5000; i++) vk_dlaa_fs_swap(v[(size_t)i % v.size()].get());
    });
    expect_clean(r);
    const std::string line =
        "[RED] aa: no draw of the game's FXAA shader seen (FXAA_FS): FXAA = 0 and DLAA leave its FXAA on\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
}

TEST(NgxFxaa, FullTableAnswersNotFxaa) {
    const ChildRun r = in_child({{"KEZ_FXAA", "0"}}, [] {
        auto v = others(8192);
        for (auto& s : v) vk_dlaa_fs_swap(s.get());
        const GfxShader* fs = fxaa_shader();
        CHILD_CHECK(fs && vk_dlaa_fs_swap(fs) == fs);
    });
    expect_clean(r);
}

// Eight replay threads hash and swap the same shaders at once.
TEST(NgxFxaa, EightThreads) {
    const ChildRun r = in_child({{"KEZ_FXAA", "0"}}, [] {
        next_frame();
        const GfxShader* fs = fxaa_shader();
        auto v = others(64);
        std::vector<const GfxShader*> got(8);
        std::vector<std::thread> t;
        for (int k = 0; k < 8; k++)
            t.emplace_back([&, k] {
                for (int i = 0; i < 2000; i++) {
                    vk_dlaa_fs_swap(v[(size_t)(i * 7 + k) % v.size()].get());
                    const GfxShader* s = vk_dlaa_fs_swap(fs);
                    if (s != fs) got[(size_t)k] = s;
                }
            });
        for (auto& th : t) th.join();
        const GfxShader* plain = vk_dlaa_fs_swap(fs);
        CHILD_CHECK(plain != fs);
        // While the first thread to find it builds the replacement, the others draw the original;
        // every replacement handed out is the one replacement.
        for (const GfxShader* g : got) CHILD_CHECK(!g || g == plain);
    });
    expect_clean(r);
}
