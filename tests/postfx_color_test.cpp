// The colour adjustment pass on lavapipe with the validation layer (vkdev_util.h): its output
// against the formula computed on the CPU, for a table of settings over float, UNORM and sRGB
// sources shown through UNORM and sRGB formats (the formula on the codes shown, whatever the
// encoding) and an offset crop; the neutral settings record nothing; values that are not finite
// numbers count as their defaults; without push descriptors the pass is off with one line. And the
// views of the picture the presenter hands down its passes (vk_kit.h): made once a frame, gone
// with the slot's next picture. The recorded draws, dispatches and barriers are seen through the
// recorder's wrappers, the push-descriptor entry point through vkGetDeviceProcAddr and the views
// through vkCreateImageView and vkDestroyImageView, all wrapped at link time (-Wl,--wrap).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "postfx_util.h"
#include "gpu/device/vk.h"
#include "present/vk_color.h"
#include "vkdev_util.h"

using namespace postfx;

namespace {
int g_passes, g_barriers, g_hide_push;  // passes: draws and dispatches
int g_views_made, g_views_gone;
}

extern "C" VkResult __real_vkCreateImageView(VkDevice, const VkImageViewCreateInfo*, const VkAllocationCallbacks*,
                                             VkImageView*);
extern "C" VkResult __wrap_vkCreateImageView(VkDevice d, const VkImageViewCreateInfo* ci,
                                             const VkAllocationCallbacks* a, VkImageView* out) {
    const VkResult res = __real_vkCreateImageView(d, ci, a, out);
    if (res == VK_SUCCESS) g_views_made++;
    return res;
}
extern "C" void __real_vkDestroyImageView(VkDevice, VkImageView, const VkAllocationCallbacks*);
extern "C" void __wrap_vkDestroyImageView(VkDevice d, VkImageView v, const VkAllocationCallbacks* a) {
    if (v) g_views_gone++;
    __real_vkDestroyImageView(d, v, a);
}

extern "C" void __real__Z12rc_vkCmdDrawP17VkCommandBuffer_Tjjjj(VkCommandBuffer, uint32_t, uint32_t, uint32_t,
                                                                  uint32_t);
extern "C" void __wrap__Z12rc_vkCmdDrawP17VkCommandBuffer_Tjjjj(VkCommandBuffer cb, uint32_t n, uint32_t i,
                                                                  uint32_t f, uint32_t fi) {
    g_passes++;
    __real__Z12rc_vkCmdDrawP17VkCommandBuffer_Tjjjj(cb, n, i, f, fi);
}

extern "C" void __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer, uint32_t, uint32_t, uint32_t);
extern "C" void __wrap__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer cb, uint32_t x, uint32_t y,
                                                                     uint32_t z) {
    g_passes++;
    __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(cb, x, y, z);
}
extern "C" void __real__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(VkCommandBuffer,
                                                                                            const VkDependencyInfo*);
extern "C" void __wrap__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(
    VkCommandBuffer cb, const VkDependencyInfo* dep) {
    g_barriers++;
    __real__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(cb, dep);
}
extern "C" PFN_vkVoidFunction __real_vkGetDeviceProcAddr(VkDevice, const char*);
extern "C" PFN_vkVoidFunction __wrap_vkGetDeviceProcAddr(VkDevice d, const char* name) {
    if (g_hide_push && strcmp(name, "vkCmdPushDescriptorSetKHR") == 0) return nullptr;
    return __real_vkGetDeviceProcAddr(d, name);
}

namespace {

const char* const KEYS[4] = {"KEZ_COLOR_BRIGHTNESS", "KEZ_COLOR_CONTRAST", "KEZ_COLOR_SATURATION", "KEZ_COLOR_GAMMA"};

void settings(const char* b, const char* c, const char* s, const char* g) {
    const char* v[4] = {b, c, s, g};
    for (int i = 0; i < 4; i++) cfg_set(KEYS[i], v[i]);
}

// The formula on the CPU, adj as the shader takes it.
void formula(const float* in, const float adj[4], float out[3]) {
    float v[3];
    for (int i = 0; i < 3; i++) v[i] = (in[i] + adj[0] - 0.5f) * adj[1] + 0.5f;
    const float l = v[0] * 0.2126f + v[1] * 0.7152f + v[2] * 0.0722f;
    for (int i = 0; i < 3; i++) {
        const float m = l + (v[i] - l) * adj[2];
        out[i] = std::fmin(std::pow(std::fmax(m, 0.0f), adj[3]), 1.0f);
    }
}

// A w x h picture of random colours with alpha 0.25, a black and a mid-grey texel at (0, 0) and
// (1, 0).
Pic colours(uint32_t w, uint32_t h) {
    return pic(w, h, [](uint32_t x, uint32_t y, float* p) {
        for (int c = 0; c < 3; c++) p[c] = rnd(x, y, c);
        p[3] = 0.25f;
        if (y == 0 && x < 2) p[0] = p[1] = p[2] = x * 0.5f;
    });
}

float srgb_encode(float v) { return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f; }
float srgb_decode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

const VkFormat SHOWN_UNORM = VK_FORMAT_B8G8R8A8_UNORM, SHOWN_SRGB = VK_FORMAT_B8G8R8A8_SRGB;

// The pass over crop of a picture uploaded in f, shown through the swapchain format `shown`; its
// output compared with the formula on the texels as the GPU reads them, which an sRGB format shows
// encoded (and whose store encodes the output). Returns the output.
// The pass over crop of src in f, handed the picture as the presenter hands it; its output image or
// null.
VkImage color_pass(VkCommandBuffer cb, const Image& src, VkFormat f, const int crop[4], VkFormat shown) {
    VkKitPicture in = vk_kit_picture(0, src.img, f, (int)src.w, (int)src.h, crop, VK_IMAGE_LAYOUT_GENERAL), out{};
    return vk_color_record(cb, &in, shown, &out) ? out.image : VK_NULL_HANDLE;
}

Pic check_pass(const Pic& in, VkFormat f, const int crop[4], const char* what, VkFormat shown = SHOWN_UNORM) {
    Image src = upload(in, f);
    float adj[4];
    vk_color_settings(adj);
    VkImage out = VK_NULL_HANDLE;
    run([&](VkCommandBuffer cb) { out = color_pass(cb, src, f, crop, shown); });
    CHILD_CHECK(out != VK_NULL_HANDLE);
    Pic got;
    if (out) got = read_back(out, (uint32_t)crop[2], (uint32_t)crop[3], 8);
    // The texels as the GPU reads them: 8-bit sources quantised, sRGB decoded.
    Pic q = in;
    if (f != VK_FORMAT_R32G32B32A32_SFLOAT) {
        for (size_t i = 0; i < q.px.size(); i++) {
            float v = std::fmin(std::fmax(q.px[i], 0.0f), 1.0f);
            if (f == VK_FORMAT_R8G8B8A8_SRGB && i % 4 != 3) {
                v = srgb_decode(std::lround(srgb_encode(v) * 255) / 255.0f);
            } else {
                v = std::lround(v * 255) / 255.0f;
            }
            q.px[i] = v;
        }
    }
    // Half floats keep 11 bits; the GPU's sRGB decode may differ a little from the exact curve.
    const float tol = f == VK_FORMAT_R8G8B8A8_SRGB ? 5e-3f : 2e-3f;
    int bad = 0;
    for (uint32_t y = 0; out && y < (uint32_t)crop[3]; y++)
        for (uint32_t x = 0; x < (uint32_t)crop[2]; x++) {
            float seen[3], want[3];
            for (int c = 0; c < 3; c++) {
                seen[c] = q.at(x + crop[0], y + crop[1])[c];
                if (shown == SHOWN_SRGB) seen[c] = srgb_encode(std::fmin(std::fmax(seen[c], 0.0f), 1.0f));
            }
            formula(seen, adj, want);
            // Compared as the codes shown: an sRGB format's store encodes the output.
            float g[4];
            memcpy(g, got.at(x, y), sizeof g);
            if (shown == SHOWN_SRGB)
                for (int c = 0; c < 3; c++) g[c] = srgb_encode(g[c]);
            for (int c = 0; c < 3; c++)
                if (!(std::fabs(g[c] - want[c]) <= tol)) bad++;
            if (g[3] != 1.0f) bad++;
            if (bad == 1) {
                fprintf(stderr, "%s: (%u, %u) got %f %f %f %f want %f %f %f\n", what, x, y, g[0], g[1], g[2], g[3],
                        want[0], want[1], want[2]);
                bad++;
            }
        }
    if (bad) fprintf(stderr, "%s: %d values off the formula\n", what, bad);
    CHILD_CHECK(bad == 0);
    astc_gpu::drop(src);
    return got;
}

}  // namespace

// The formula for a table of settings, formats and crops, with the three values named by hand.
TEST(PostfxColor, OutputFollowsTheFormula) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        struct Case {
            const char *b, *c, *s, *g;
            VkFormat f, shown;
            int crop[4];
        };
        const VkFormat FLOAT = VK_FORMAT_R32G32B32A32_SFLOAT, UNORM = VK_FORMAT_R8G8B8A8_UNORM,
                       SRGB = VK_FORMAT_R8G8B8A8_SRGB;
        const Case cases[] = {
            {"0", "100", "50", "1", FLOAT, SHOWN_UNORM, {0, 0, 20, 12}},
            {"-30", "100", "100", "1", UNORM, SHOWN_UNORM, {0, 0, 20, 12}},
            {"0", "100", "100", "1.2", FLOAT, SHOWN_UNORM, {0, 0, 20, 12}},
            {"12", "150", "200", "0.8", UNORM, SHOWN_UNORM, {0, 0, 17, 9}},
            {"-10", "70", "150", "1.1", SRGB, SHOWN_SRGB, {0, 0, 20, 12}},
            {"5", "120", "60", "0.9", UNORM, SHOWN_UNORM, {3, 2, 13, 7}},
            {"-30", "150", "200", "1.2", SRGB, SHOWN_SRGB, {2, 1, 15, 10}},
            {"0", "100", "50", "1", FLOAT, SHOWN_SRGB, {0, 0, 20, 12}},
            {"12", "150", "200", "0.8", SRGB, SHOWN_UNORM, {0, 0, 17, 9}},
        };
        const Pic in = colours(20, 12);
        for (const Case& k : cases) {
            settings(k.b, k.c, k.s, k.g);
            const std::string what = std::string(k.b) + "/" + k.c + "/" + k.s + "/" + k.g + " format " +
                                     std::to_string(k.f) + " shown as " + std::to_string(k.shown);
            const Pic out = check_pass(in, k.f, k.crop, what.c_str(), k.shown);
            if (out.px.empty() || k.shown != SHOWN_UNORM) continue;
            const float* black = out.at(0, 0);
            const float* grey = out.at(1, 0);
            if (std::string(k.s) == "50") {
                // Halfway to the luma of the texel.
                const float* p = in.at(5, 5);
                const float l = p[0] * 0.2126f + p[1] * 0.7152f + p[2] * 0.0722f;
                for (int c = 0; c < 3; c++) CHILD_CHECK(std::fabs(out.at(5, 5)[c] - (p[c] + l) / 2) < 2e-3f);
            }
            if (std::string(k.b) == "-30") CHILD_CHECK(black[0] == 0.0f && black[1] == 0.0f && black[2] == 0.0f);
            if (std::string(k.g) == "1.2") CHILD_CHECK(std::fabs(grey[0] - 0.435f) < 1e-3f);
        }
        settings(nullptr, nullptr, nullptr, nullptr);
    });
    expect_clean(r);
}

// Neutral settings, also when a value is not a finite number, record nothing; with one setting
// changed such a value counts as its default.
TEST(PostfxColor, NeutralAndNonFiniteRecordNothing) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const Pic in = colours(8, 8);
        Image src = upload(in, VK_FORMAT_R8G8B8A8_UNORM);
        const int crop[4] = {0, 0, 8, 8};
        const char* const neutral[][4] = {
            {nullptr, nullptr, nullptr, nullptr},
            {"0", "100", "100", "1"},
            {"nan", "inf", "-inf", "nan"},
            {"0", "100", "100", "infinity"},
        };
        for (const auto& n : neutral) {
            settings(n[0], n[1], n[2], n[3]);
            g_passes = g_barriers = 0;
            VkImage out = VK_NULL_HANDLE;
            run([&](VkCommandBuffer cb) {
                out = color_pass(cb, src, VK_FORMAT_R8G8B8A8_UNORM, crop, SHOWN_UNORM);
            });
            CHILD_CHECK(out == VK_NULL_HANDLE);
            CHILD_CHECK(g_passes == 0 && g_barriers == 0);
        }
        settings("nan", "inf", "50", "nan");
        float adj[4];
        vk_color_settings(adj);
        CHILD_CHECK(adj[0] == 0.0f && adj[1] == 1.0f && adj[2] == 0.5f && adj[3] == 1.0f);
        g_passes = 0;
        const Pic out = check_pass(in, VK_FORMAT_R8G8B8A8_UNORM, crop, "non-finite");
        CHILD_CHECK(g_passes == 1);
        for (float v : out.px) CHILD_CHECK(std::isfinite(v));
        astc_gpu::drop(src);
        vk_color_release();
        vk_kit_release();
    });
    expect_clean(r);
}

// The output image follows the crop's size; a release sets up again; without push descriptors the
// pass is off for good with one line.
TEST(PostfxColor, ResizeReleaseAndOffLine) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        settings("10", nullptr, nullptr, nullptr);
        const Pic in = colours(16, 16);
        const int a[4] = {0, 0, 16, 16}, b[4] = {4, 4, 8, 6};
        check_pass(in, VK_FORMAT_R8G8B8A8_UNORM, a, "whole");
        check_pass(in, VK_FORMAT_R8G8B8A8_UNORM, b, "smaller");
        check_pass(in, VK_FORMAT_R8G8B8A8_UNORM, a, "whole again");
        vk_color_release();
        check_pass(in, VK_FORMAT_R8G8B8A8_UNORM, b, "after a release");
        vk_color_release();
        g_hide_push = 1;
        Image src = upload(in, VK_FORMAT_R8G8B8A8_UNORM);
        for (int i = 0; i < 3; i++) {
            VkImage out = VK_NULL_HANDLE;
            run([&](VkCommandBuffer cb) {
                out = color_pass(cb, src, VK_FORMAT_R8G8B8A8_UNORM, a, SHOWN_UNORM);
            });
            CHILD_CHECK(out == VK_NULL_HANDLE);
        }
        g_hide_push = 0;
        astc_gpu::drop(src);
        vk_color_release();
        vk_kit_release();
    });
    expect_clean(r);
    size_t n = 0;
    for (size_t at = 0; (at = r.err.find("vk: colour adjustment off: its pipeline could not be created\n", at)) !=
                        std::string::npos;
         at++)
        n++;
    EXPECT_EQ(n, 1u) << r.err;
}

// The views of the picture handed down the presenter's passes, counted as they are made and
// destroyed: one a frame for each format asked, whichever pass asks; a slot's views gone when its
// next picture comes, another slot's kept; a pass's output handing on its own view; all gone at
// the release.
TEST(PostfxKit, PictureViewsOnceAFrame) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const VkFormat S = VK_FORMAT_R8G8B8A8_SRGB, U = VK_FORMAT_R8G8B8A8_UNORM;
        VkKitImage a{}, b{};
        CHILD_CHECK(vk_kit_image_viewed_new(8, 8, S, U, VK_IMAGE_USAGE_SAMPLED_BIT, &a));
        CHILD_CHECK(vk_kit_image_new(8, 8, U, VK_IMAGE_USAGE_SAMPLED_BIT, &b));
        const int rect[4] = {0, 0, 8, 8};
        enum { SAME, PICTURE, OUTPUT };
        struct Step {
            const char* what;
            int kind;  // SAME: the picture of the step before; PICTURE: a new one of slot, img; OUTPUT: b's
            uint32_t slot;
            const VkKitImage* img;
            VkFormat fmt;
            int asks;      // passes asking for the view in fmt
            int made, gone;  // views the step makes and destroys
        };
        const Step steps[] = {
            {"three passes on a picture", PICTURE, 0, &a, S, 3, 1, 0},
            {"its codes through the UNORM twin, twice", SAME, 0, &a, U, 2, 1, 0},
            {"its own format again", SAME, 0, &a, S, 1, 0, 0},
            {"another slot's picture", PICTURE, 1, &b, U, 1, 1, 0},
            {"slot 0's next picture", PICTURE, 0, &a, S, 2, 1, 2},
            {"a pass's output", OUTPUT, 0, &b, U, 2, 0, 0},
        };
        VkKitPicture pic{};
        for (const Step& st : steps) {
            g_views_made = g_views_gone = 0;
            if (st.kind == PICTURE) pic = vk_kit_picture(st.slot, st.img->img, st.img == &a ? S : U, 8, 8, rect,
                                                         VK_IMAGE_LAYOUT_GENERAL);
            if (st.kind == OUTPUT) pic = vk_kit_output(st.slot, b.img, b.view, U, 8, 8);
            VkImageView first = VK_NULL_HANDLE;
            for (int i = 0; i < st.asks; i++) {
                const VkImageView v = vk_kit_picture_view_as(&pic, st.fmt);
                CHILD_CHECK(v != VK_NULL_HANDLE);
                if (i == 0) first = v;
                CHILD_CHECK(v == first);
            }
            if (st.kind == OUTPUT) CHILD_CHECK(first == b.view);
            if (g_views_made != st.made || g_views_gone != st.gone)
                fprintf(stderr, "%s: %d views made, %d destroyed\n", st.what, g_views_made, g_views_gone);
            CHILD_CHECK(g_views_made == st.made && g_views_gone == st.gone);
        }
        g_views_gone = 0;
        vk_kit_release();
        CHILD_CHECK(g_views_gone == 2);  // slot 0's and slot 1's
        vk_kit_release();
        CHILD_CHECK(g_views_gone == 2);
        vk_kit_image_free(&a);
        vk_kit_image_free(&b);
    });
    expect_clean(r);
}
