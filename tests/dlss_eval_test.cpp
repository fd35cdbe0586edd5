// The DLSS evaluation with the fake NGX core (tests/ngx_fake.cpp) on lavapipe with validation on:
// the creation parameters by scene and output size, the copy-back into the light target or the
// output, the swap view, the forced preset and its change, the frame time, the motion switch, the
// size cache's eviction, the failures and the statistics line. The fake checks every parameter's
// name, type and value; its "upscale" is a linear blit from Color to Output.
#include <gtest/gtest.h>

#include <algorithm>

#include "dlss_util.h"

namespace {

using namespace dlss;

struct Size {
    const char* name;
    int out_w, out_h;
    bool ldr;  // a tone-mapped picture before the output pass
    const char* fake_line;
    const char* line;
    bool swap;
};

const Size SIZES[] = {
    {"dlaa", 320, 180, false, "fake ngx: created 320x180 -> 320x180 quality 5 flags 0x43 hints 11 11 11 11 13 12\n",
     "dlaa: DLSS feature created at 320x180 -> 320x180, quality value 5, preset K "
     "(scene format 97, depth format 126)\n",
     false},
    {"two_thirds_light", 480, 270, false,
     "fake ngx: created 320x180 -> 480x270 quality 2 flags 0x43 hints 11 11 11 11 13 12\n",
     "dlaa: DLSS feature created at 320x180 -> 480x270, quality value 2, preset K "
     "(scene format 97, depth format 126)\n",
     true},
    {"half_ldr", 640, 360, true, "fake ngx: created 320x180 -> 640x360 quality 0 flags 0x2 hints 11 11 11 11 13 12\n",
     "dlaa: DLSS feature created at 320x180 -> 640x360, quality value 0, preset M "
     "(scene format 37, depth format 126)\n",
     false},
    {"third_ldr", 960, 540, true, "fake ngx: created 320x180 -> 960x540 quality 3 flags 0x2 hints 11 11 11 11 13 12\n",
     "dlaa: DLSS feature created at 320x180 -> 960x540, quality value 3, preset L "
     "(scene format 37, depth format 126)\n",
     false},
};

// The scene's colours: the light target (HDR) and the tone-mapped picture, flat.
constexpr float LIGHT[3] = {0.25f, 0.5f, 0.75f};
constexpr uint32_t LDR = 0xff2080c0u;  // ABGR

// The sizes in one run, each a scene of its own evaluated once (a new feature each).
TEST(DlssEval, CreatesForTheSizesAndCopiesTheResultBack) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}}, [&] {
        up();
        set_camera(camera(0, 0, 0).c);
        uint64_t evals = 0;
        for (const Size& k : SIZES) {
            fprintf(stderr, "row %s\n", k.name);
            g_out[0] = k.out_w, g_out[1] = k.out_h;
            const Scene s = scene(320, 180, k.ldr ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_R16G16B16A16_SFLOAT);
            postfx::run([&](VkCommandBuffer cb) {
                upload(cb, s.light, rgba16f(s.w, s.h, [](uint32_t, uint32_t, float* c) { memcpy(c, LIGHT, 12); }));
                upload(cb, s.ldr, rgba8(s.w, s.h, [](uint32_t, uint32_t) { return LDR; }));
            });
            frame(s, with([&](Frame& f) { f.ldr = k.ldr; }));
            CHILD_CHECK(vk_dlaa_state().evals == ++evals);
            const VkDlaaWork wk = vk_dlaa_work();
            CHILD_CHECK(!wk.failed && wk.last >= 0 && wk.sizes[wk.last].feat);
            CHILD_CHECK(wk.sizes[wk.last].ow == (uint32_t)k.out_w && wk.sizes[wk.last].oh == (uint32_t)k.out_h);
            // Upscaling the light target itself: the game's later passes sample the upscaled picture.
            CHILD_CHECK((vk_dlaa_swap_img == s.light->image) == k.swap);
            CHILD_CHECK((vk_dlaa_swap_view == wk.sizes[wk.last].out_view) == k.swap);
            if (!k.swap) CHILD_CHECK(!vk_dlaa_swap_img && !vk_dlaa_swap_view);
            // The picture: the fake's upscale of its input in the output.
            if (s.out) {
                const std::vector<uint8_t> b = read(s.out->image, s.out->width, s.out->height, k.ldr ? 4 : 8);
                const size_t mid = ((size_t)s.out->height / 2 * s.out->width + s.out->width / 2);
                if (k.ldr) {
                    uint32_t c;
                    memcpy(&c, &b[mid * 4], 4);
                    CHILD_CHECK(c == LDR);
                } else {
                    uint16_t h[3];
                    memcpy(h, &b[mid * 8], 6);
                    for (int i = 0; i < 3; i++) CHILD_CHECK(postfx::half_to_float(h[i]) == LIGHT[i]);
                }
            }
            // A presented frame clears the swap.
            present();
            CHILD_CHECK(!vk_dlaa_swap_img && !vk_dlaa_swap_view);
        }
    });
    expect_clean(r);
    for (const Size& k : SIZES) {
        EXPECT_TRUE(has_text(r.err, k.fake_line)) << k.name << r.err;
        EXPECT_TRUE(has_text(r.err, k.line)) << k.name << r.err;
    }
    // The first evaluation: a reset, the frame time of a first evaluation, and the statistics line.
    EXPECT_TRUE(has_text(r.err, "fake ngx: evaluated 320x180 -> 320x180 reset 1 delta 16.67 jitter 0.0000 0.0000"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "dlaa: 1 frames anti-aliased (scene 320x180, output 320x180; 0 frames without the DLAA "
                                "point, 0 with camera motion, 0 with the characters' mask, 0 without a camera, 0 "
                                "jitter holds; resets: 1 size, 1 camera, 1 target; reactive mask 0, without its copy "
                                "0)\n"))
        << r.err;
    EXPECT_EQ(count(r.err, "frames anti-aliased"), 1u) << r.err;
}

// The copy-back of a scene-size evaluation goes into the light target: shown with the motion
// vectors as the picture (zero on a first frame, so the light target turns (0, 0, 0, 1)).
TEST(DlssEvalFlow, AtSceneSizeTheResultGoesBackIntoTheLightTarget) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}, {"KEZ_DLAA_MVDEBUG", "1"}}, [] {
        up();
        const Scene s = scene(320, 180);
        postfx::run([&](VkCommandBuffer cb) {
            upload(cb, s.light, rgba16f(s.w, s.h, [](uint32_t, uint32_t, float* c) { memcpy(c, LIGHT, 12); }));
        });
        set_camera(camera(0, 0, 0).c);
        frame(s);
        const std::vector<uint8_t> b = read(s.light->image, s.w, s.h, 8);
        uint16_t h[4];
        memcpy(h, &b[(90 * 320 + 160) * 8], 8);
        CHILD_CHECK(h[0] == 0 && h[1] == 0 && h[2] == 0 && postfx::half_to_float(h[3]) == 1.0f);
    });
    expect_clean(r);
}

TEST(DlssEvalFlow, AForcedPresetAndItsChange) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}}, [] {
        g_out[0] = 640, g_out[1] = 360;
        cfg_set("KEZ_DLSS_PRESET", "j");
        up();
        const Scene s = scene(320, 180);
        set_camera(camera(0, 0, 0).c);
        frame(s, with([](Frame& f) { f.ldr = true; }));
        cfg_set("KEZ_DLSS_PRESET", "b");
        // The camera moved: the vectors are made at the submission's end, in the slot that the
        // preset change then frees. The new slot's vectors are cleared, as after a camera reset.
        set_camera(camera(0.5, 0, 0).c);
        frame(s, with([](Frame& f) { f.ldr = true; }));
        CHILD_CHECK(vk_dlaa_state().evals == 2);
        const VkDlaaWork wk = vk_dlaa_work();
        CHILD_CHECK(wk.mv_frames == 1 && wk.why[1] == 2);
        const std::vector<uint8_t> mv = read(wk.sizes[wk.last].mv, 320, 180, 4);
        CHILD_CHECK(std::count(mv.begin(), mv.end(), 0) == (long)mv.size());
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "fake ngx: created 320x180 -> 640x360 quality 0 flags 0x2 hints 10 10 10 10 10 10\n"));
    EXPECT_TRUE(has_text(r.err, "quality value 0, preset J (")) << r.err;
    // The change frees the work slot (its feature released) and makes the feature again.
    EXPECT_TRUE(has_text(r.err, "dlaa: DLSS preset B in every mode; the features are created again\n")) << r.err;
    EXPECT_EQ(count(r.err, "fake ngx: ReleaseFeature"), 1u) << r.err;
    EXPECT_TRUE(has_text(r.err, "fake ngx: created 320x180 -> 640x360 quality 0 flags 0x2 hints 2 2 2 2 2 2\n"));
    EXPECT_TRUE(has_text(r.err, "quality value 0, preset B (")) << r.err;
}

TEST(DlssEvalFlow, MotionOffClearsTheVectorsWithoutCameraResets) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}, {"KEZ_DLAA_MV", "0"}}, [] {
        up();
        const Scene s = scene(320, 180);
        postfx::run([&](VkCommandBuffer cb) {
            // Vectors left from before must not survive.
            const VkClearDepthStencilValue v{0.5f, 0};
            const VkImageSubresourceRange rg{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
            vkCmdClearDepthStencilImage(cb, s.depth->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &rg);
        });
        set_camera(camera(0, 0, 0).c);
        frame(s);
        set_camera(camera(1, 0, 0).c);
        frame(s);
        frame(s);
        const VkDlaaWork wk = vk_dlaa_work();
        CHILD_CHECK(wk.why[1] == 0 && wk.mv_frames == 0 && wk.mv_ok == -1);
        const std::vector<uint8_t> mv = read(wk.sizes[wk.last].mv, s.w, s.h, 4);
        for (uint8_t v : mv)
            if (v) {
                CHILD_CHECK(v == 0);
                break;
            }
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "reset 1"), 1u) << r.err;  // the first evaluation only
    EXPECT_EQ(count(r.err, "reset 0"), 2u) << r.err;
}

TEST(DlssEvalFlow, ASixthSizeEvictsTheLeastRecentlyEvaluatedSlot) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}}, [] {
        up();
        set_camera(camera(0, 0, 0).c);
        const int outs[6][2] = {{336, 189}, {352, 198}, {368, 207}, {384, 216}, {400, 225}, {416, 234}};
        // Sizes 0 to 4 in order, then size 0 again: size 1 is now the least recently evaluated.
        const int order[7] = {0, 1, 2, 3, 4, 0, 5};
        std::vector<Scene> scenes;
        for (const auto& o : outs) {
            g_out[0] = o[0], g_out[1] = o[1];
            scenes.push_back(scene(320, 180));
        }
        for (int i : order) {
            g_out[0] = outs[i][0], g_out[1] = outs[i][1];
            frame(scenes[(size_t)i], with([](Frame& f) { f.ldr = true; }));
        }
        const VkDlaaWork wk = vk_dlaa_work();
        CHILD_CHECK(vk_dlaa_state().evals == 7 && !wk.failed);
        // Slot 1 (352 x 198) holds the sixth size; the others keep theirs.
        CHILD_CHECK(wk.sizes[1].ow == 416 && wk.sizes[1].oh == 234 && wk.last == 1);
        for (int i : {0, 2, 3, 4}) CHILD_CHECK(wk.sizes[i].ow == (uint32_t)outs[i][0]);
        CHILD_CHECK(wk.sizes[0].used == 6);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "fake ngx: ReleaseFeature"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "fake ngx: CreateFeature"), 6u) << r.err;
}

TEST(DlssEvalFlow, FailuresTurnDlaaOffForTheRun) {
    const struct {
        const char* fake;
        const char* line;
    } rows[] = {{"evalfail", "dlaa: DLSS evaluation failed (bad00001): DLAA off for this run\n"},
                {"createfail", "dlaa: DLSS feature creation failed (bad00001): DLAA off for this run\n"}};
    for (const auto& k : rows) {
        const ChildRun r = in_device({{"KEZ_DLAA", "1"}, {"KEZ_FAKE_NGX", k.fake}}, [] {
            up();
            const Scene s = scene(320, 180);
            set_camera(camera(0, 0, 0).c);
            // DLAA on at a present without the scene, its bias in place at the next.
            present();
            present();
            frame(s);
            CHILD_CHECK(vk_dlaa_state().failed == 1 && vk_dlaa_state().evals == 0);
            // The next frame puts the samplers' bias back to 0, and nothing more is evaluated.
            g_bias.clear();
            frame(s);
            if (g_bias.size() != 1) fprintf(stderr, "bias calls %zu\n", g_bias.size());
            CHILD_CHECK(g_bias.size() == 1 && g_bias[0] == 0.0f);
            CHILD_CHECK(vk_dlaa_state().evals == 0);
        });
        expect_clean(r);
        EXPECT_EQ(count(r.err, k.line), 1u) << r.err;
        EXPECT_EQ(count(r.err, "fake ngx: EvaluateFeature"), strcmp(k.fake, "evalfail") == 0 ? 1u : 0u) << r.err;
    }
}

}  // namespace
