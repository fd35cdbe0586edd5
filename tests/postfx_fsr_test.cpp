// FSR 1 and the area downscale on lavapipe with the validation layer (vkdev_util.h), with checks a
// nearest-neighbour upscale fails: flat stays flat; EASU stays within each pixel's four nearest
// source texels, follows a ramp and puts a hard diagonal edge's half-way contour on the true line;
// RCAS raises the contrast of a blurred edge within each pixel's neighbours; the sharpness in
// stops; the area filter averages a checker; the declines and the one-time lines. Dispatches,
// barriers and push constants are seen through the recorder's wrappers and the push-descriptor
// entry point through vkGetDeviceProcAddr, all wrapped at link time (-Wl,--wrap).
#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "color_adjust.spv.h"
#include "fsr_area.spv.h"
#include "fsr_area_wide.spv.h"
#include "fsr_easu.spv.h"
#include "fsr_rcas.spv.h"
#include "postfx_util.h"
#include "gpu/device/vk.h"
#include "present/vk_fsr.h"
#include "vkdev_util.h"

using namespace postfx;

namespace {
int g_dispatches, g_barriers, g_hide_push;
std::vector<std::vector<float>> g_pushes;
}  // namespace

extern "C" void __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer, uint32_t, uint32_t, uint32_t);
extern "C" void __wrap__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer cb, uint32_t x, uint32_t y,
                                                                     uint32_t z) {
    g_dispatches++;
    __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(cb, x, y, z);
}
extern "C" void __real__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(VkCommandBuffer,
                                                                                            const VkDependencyInfo*);
extern "C" void __wrap__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(
    VkCommandBuffer cb, const VkDependencyInfo* dep) {
    g_barriers++;
    __real__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(cb, dep);
}
extern "C" void __real__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(
    VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t, const void*);
extern "C" void __wrap__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(
    VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n, const void* v) {
    std::vector<float> f(n / 4);
    memcpy(f.data(), v, n / 4 * 4);
    g_pushes.push_back(f);
    __real__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(cb, l, st, o, n, v);
}
extern "C" PFN_vkVoidFunction __real_vkGetDeviceProcAddr(VkDevice, const char*);
extern "C" PFN_vkVoidFunction __wrap_vkGetDeviceProcAddr(VkDevice d, const char* name) {
    if (g_hide_push && strcmp(name, "vkCmdPushDescriptorSetKHR") == 0) return nullptr;
    return __real_vkGetDeviceProcAddr(d, name);
}

namespace {

// Where the upscale reads output pixel x of n from a crop of m texels at origin o.
float source_pos(uint32_t x, uint32_t n, uint32_t m, float o) { return (x + 0.5f) * m / n - 0.5f + o; }

struct Scaled {
    int ret = 0;
    Pic out;
};

// vk_fsr_record of crop of an uploaded picture into a dw x dh half-float image at (dx, dy), the
// image cleared to -1 first; the ow x oh output rectangle read back.
Scaled scale(const Image& src, const int crop[4], int ow, int oh, VkFormat f = VK_FORMAT_UNDEFINED, int dx = 0,
          int dy = 0) {
    const uint32_t dw = (uint32_t)(ow + dx), dh = (uint32_t)(oh + dy);
    Image dst = astc_gpu::image(VK_FORMAT_R16G16B16A16_SFLOAT, dw, dh, 1,
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const int out[4] = {dx, dy, ow, oh};
    Scaled r;
    run([&](VkCommandBuffer cb) {
        astc_gpu::to_general(cb, dst, VK_IMAGE_LAYOUT_UNDEFINED);
        const VkClearColorValue neg = {{-1, -1, -1, -1}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, dst.img, VK_IMAGE_LAYOUT_GENERAL, &neg, 1, &range);
        VkImageMemoryBarrier2 b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = dst.img;
        b.subresourceRange = range;
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.imageMemoryBarrierCount = 1;
        di.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cb, &di);
        VkKitPicture in = vk_kit_picture(0, src.img, f ? f : src.format, (int)src.w, (int)src.h, crop,
                                         VK_IMAGE_LAYOUT_GENERAL);
        r.ret = vk_fsr_record(cb, &in, dst.img, out);
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        vkCmdPipelineBarrier2(cb, &di);
    });
    const Pic whole = read_back(dst.img, dw, dh, 8);
    r.out = pic((uint32_t)ow, (uint32_t)oh, [&](uint32_t x, uint32_t y, float* p) {
        memcpy(p, whole.at(x + (uint32_t)dx, y + (uint32_t)dy), 16);
    });
    astc_gpu::drop(dst);
    return r;
}

size_t count(const std::string& s, const std::string& line) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(line + "\n", at)) != std::string::npos; at++) n++;
    return n;
}

// The recommended preset of a device that is the processor (lavapipe) scales bilinearly: the
// upscaler these cases look at is asked for (in the store, so that a case can change it).
void fsr_over_the_preset() { cfg_set("KEZ_UPSCALER", "fsr"); }

}  // namespace

// EASU alone (sharpness 0) and with RCAS: flat stays flat, every pixel within its four nearest
// source texels (an offset crop into a letterbox rectangle), a ramp followed, a hard diagonal's
// half-way contour on the true line.
TEST(PostfxFsr, EasuFollowsThePicture) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        fsr_over_the_preset();
        // Flat, through EASU and RCAS.
        cfg_set("KEZ_SHARPNESS", "100");
        {
            Image src = upload(pic(16, 16, [](uint32_t, uint32_t, float* p) { p[0] = 0.3f, p[1] = 0.6f, p[2] = 0.1f; }),
                               VK_FORMAT_R32G32B32A32_SFLOAT);
            const int crop[4] = {0, 0, 16, 16};
            const Scaled k = scale(src, crop, 40, 37);
            CHILD_CHECK(k.ret == 1);
            int bad = 0;
            for (uint32_t i = 0; i < k.out.px.size(); i += 4)
                bad += std::fabs(k.out.px[i] - 0.3f) > 1e-3f || std::fabs(k.out.px[i + 1] - 0.6f) > 1e-3f ||
                       std::fabs(k.out.px[i + 2] - 0.1f) > 1e-3f || k.out.px[i + 3] != 1.0f;
            CHILD_CHECK(bad == 0);
            astc_gpu::drop(src);
        }
        cfg_set("KEZ_SHARPNESS", "0");
        // Random texels, an offset crop, into an offset rectangle.
        {
            const Pic in = pic(24, 20, [](uint32_t x, uint32_t y, float* p) {
                for (int c = 0; c < 3; c++) p[c] = rnd(x, y, c);
            });
            Image src = upload(in, VK_FORMAT_R32G32B32A32_SFLOAT);
            const int crop[4] = {3, 2, 16, 12};
            const Scaled k = scale(src, crop, 40, 30, VK_FORMAT_UNDEFINED, 5, 3);
            CHILD_CHECK(k.ret == 1);
            int bad = 0;
            for (uint32_t y = 0; y < 30; y++)
                for (uint32_t x = 0; x < 40; x++) {
                    const float sx = source_pos(x, 40, 16, 3), sy = source_pos(y, 30, 12, 2);
                    const int x0 = (int)std::floor(sx), y0 = (int)std::floor(sy);
                    for (int c = 0; c < 3; c++) {
                        float lo = 2, hi = -1;
                        for (int j = 0; j < 2; j++)
                            for (int i = 0; i < 2; i++) {
                                const float v = in.at((uint32_t)std::clamp(x0 + i, 0, 23),
                                                      (uint32_t)std::clamp(y0 + j, 0, 19))[c];
                                lo = std::fmin(lo, v), hi = std::fmax(hi, v);
                            }
                        const float v = k.out.at(x, y)[c];
                        if (!(v >= lo - 1e-3f && v <= hi + 1e-3f)) bad++;
                    }
                }
            if (bad) fprintf(stderr, "random: %d values outside their four texels\n", bad);
            CHILD_CHECK(bad == 0);
            astc_gpu::drop(src);
        }
        // A ramp of 4/255 a texel.
        {
            const Pic in = pic(48, 8, [](uint32_t x, uint32_t, float* p) { p[0] = p[1] = p[2] = 0.1f + x * 4 / 255.0f; });
            Image src = upload(in, VK_FORMAT_R32G32B32A32_SFLOAT);
            const int crop[4] = {0, 0, 48, 8};
            const Scaled k = scale(src, crop, 120, 20);
            int bad = 0;
            for (uint32_t y = 0; y < 20; y++)
                for (uint32_t x = 0; x < 120; x++) {
                    const float sx = source_pos(x, 120, 48, 0);
                    if (sx < 1 || sx > 46) continue;
                    const float want = 0.1f + sx * 4 / 255.0f;
                    if (!(std::fabs(k.out.at(x, y)[1] - want) <= 1 / 255.0f)) {
                        if (!bad) fprintf(stderr, "ramp (%u, %u): %f, want %f\n", x, y, k.out.at(x, y)[1], want);
                        bad++;
                    }
                }
            CHILD_CHECK(bad == 0);
            astc_gpu::drop(src);
        }
        // A hard diagonal: 1 above the line x = y, 0 below, 0.5 on it; 2x.
        {
            const Pic in = pic(24, 24, [](uint32_t x, uint32_t y, float* p) {
                p[0] = p[1] = p[2] = x > y ? 1.0f : x == y ? 0.5f : 0.0f;
            });
            Image src = upload(in, VK_FORMAT_R32G32B32A32_SFLOAT);
            const int crop[4] = {0, 0, 24, 24};
            const Scaled k = scale(src, crop, 48, 48);
            float worst = 0;
            for (uint32_t y = 8; y < 40; y++) {
                // The row's half-way crossing, in output pixels, against the line's.
                for (uint32_t x = 0; x + 1 < 48; x++) {
                    const float a = k.out.at(x, y)[1], b = k.out.at(x + 1, y)[1];
                    if (a < 0.5f && b >= 0.5f) {
                        const float at = x + (0.5f - a) / (b - a);
                        worst = std::fmax(worst, std::fabs(at - (float)y));
                        break;
                    }
                }
            }
            fprintf(stderr, "diagonal: contour at most %.3f px off the line\n", worst);
            CHILD_CHECK(worst <= 0.5f);
            astc_gpu::drop(src);
        }
        cfg_set("KEZ_SHARPNESS", nullptr);
        vk_fsr_release();
        vk_kit_release();
    });
    expect_clean(r);
}

// RCAS on a blurred edge: more contrast than EASU alone, every pixel within its neighbours' range
// in EASU's output; the stops pushed for a table of sharpness values, sharpness 0 without RCAS.
TEST(PostfxFsr, RcasSharpensWithinNeighbours) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        fsr_over_the_preset();
        const Pic in = pic(24, 8, [](uint32_t x, uint32_t, float* p) {
            const float t = std::clamp(((float)x - 8) / 8, 0.0f, 1.0f);
            p[0] = p[1] = p[2] = 0.2f + 0.6f * t * t * (3 - 2 * t);
        });
        Image src = upload(in, VK_FORMAT_R32G32B32A32_SFLOAT);
        const int crop[4] = {0, 0, 24, 8};
        cfg_set("KEZ_SHARPNESS", "0");
        const Scaled soft = scale(src, crop, 48, 16);
        cfg_set("KEZ_SHARPNESS", "100");
        const Scaled sharp = scale(src, crop, 48, 16);
        float step_soft = 0, step_sharp = 0;
        int bad = 0;
        for (uint32_t y = 1; y + 1 < 16; y++)
            for (uint32_t x = 1; x + 1 < 48; x++) {
                step_soft = std::fmax(step_soft, soft.out.at(x + 1, y)[1] - soft.out.at(x, y)[1]);
                step_sharp = std::fmax(step_sharp, sharp.out.at(x + 1, y)[1] - sharp.out.at(x, y)[1]);
                float lo = 2, hi = -1;
                const int nb[5][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
                for (const auto& d : nb) {
                    const float v = soft.out.at(x + d[0], y + d[1])[1];
                    lo = std::fmin(lo, v), hi = std::fmax(hi, v);
                }
                const float v = sharp.out.at(x, y)[1];
                if (!(v >= lo - 1e-3f && v <= hi + 1e-3f)) {
                    if (!bad) fprintf(stderr, "rcas (%u, %u): %f outside %f..%f\n", x, y, v, lo, hi);
                    bad++;
                }
            }
        fprintf(stderr, "steepest step: %f alone, %f sharpened\n", step_soft, step_sharp);
        CHILD_CHECK(step_sharp > step_soft * 1.05f);
        CHILD_CHECK(bad == 0);

        struct Case {
            const char* s;
            int dispatches;
            float stops;
        };
        const Case cases[] = {{nullptr, 2, 1.0f}, {"50", 2, 1.0f}, {"100", 2, 0.0f}, {"1", 2, 1.98f},
                              // Outside 0..100: refused with its line, the default 50.
                              {"0", 1, -1}, {"-5", 2, 1.0f}, {"250", 2, 1.0f}};
        for (const Case& k : cases) {
            cfg_set("KEZ_SHARPNESS", k.s);
            g_dispatches = 0;
            g_pushes.clear();
            CHILD_CHECK(scale(src, crop, 30, 10).ret == 1);
            CHILD_CHECK(g_dispatches == k.dispatches);
            CHILD_CHECK(g_pushes.size() == (size_t)k.dispatches);
            if (k.dispatches == 2 && g_pushes.size() == 2) {
                const std::vector<float> want = {30, 10, k.stops, 0, 0, 0, 0, 0};
                for (int i = 0; i < 8; i++) CHILD_CHECK(std::fabs(g_pushes[1][i] - want[i]) < 1e-6f);
            }
            if (!g_pushes.empty()) {
                const std::vector<float> want = {24, 8, 24, 8, 30, 10, 0, 0};
                CHILD_CHECK(g_pushes[0] == want);
            }
        }
        cfg_set("KEZ_SHARPNESS", nullptr);
        astc_gpu::drop(src);
        vk_fsr_release();
        vk_kit_release();
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "vk: FSR 1 (EASU + RCAS) ready for the present"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "vk: FSR upscales 24x8 to 48x16 (sharpness 0)"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "vk: FSR upscales 24x8 to 48x16 (sharpness 100)"), 0u) << r.err;
}

// The area filter: a one-pixel checker shrunk 4x to grey, one pass without RCAS, its line once;
// the declines record nothing; without push descriptors the off line once.
TEST(PostfxFsr, AreaAndDeclines) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        fsr_over_the_preset();
        const Pic in = pic(32, 24, [](uint32_t x, uint32_t y, float* p) { p[0] = p[1] = p[2] = (float)((x + y) & 1); });
        Image src = upload(in, VK_FORMAT_R8G8B8A8_UNORM);
        const int crop[4] = {0, 0, 32, 24};
        for (int i = 0; i < 2; i++) {
            g_dispatches = 0;
            const Scaled k = scale(src, crop, 8, 6);
            CHILD_CHECK(k.ret == 1);
            CHILD_CHECK(g_dispatches == 1);
            int bad = 0;
            for (size_t j = 0; j < k.out.px.size(); j++)
                bad += std::fabs(k.out.px[j] - (j % 4 == 3 ? 1.0f : 0.5f)) > 1 / 255.0f;
            CHILD_CHECK(bad == 0);
        }
        struct Decline {
            const char* upscaler;
            int ow, oh;
            VkFormat f;
        };
        const Decline declines[] = {
            {"fsr", 32, 24, VK_FORMAT_R8G8B8A8_UNORM},
            {"bilinear", 64, 48, VK_FORMAT_R8G8B8A8_UNORM},
        };
        for (const Decline& d : declines) {
            cfg_set("KEZ_UPSCALER", d.upscaler);
            g_dispatches = g_barriers = 0;
            const Scaled k = scale(src, crop, d.ow, d.oh, d.f);
            CHILD_CHECK(k.ret == 0);
            CHILD_CHECK(g_dispatches == 0 && g_barriers == 0);
        }
        // A word the setting does not take (it declined, giving bilinear without a word) is named,
        // and the default, FSR, upscales.
        cfg_set("KEZ_UPSCALER", "FSR");
        CHILD_CHECK(scale(src, crop, 64, 48).ret == 1);
        // Unset, the preset's bilinear would decline before the push descriptors are looked at.
        fsr_over_the_preset();
        {
            // An undefined format: called directly, the helper reads 0 as the source's own.
            g_dispatches = g_barriers = 0;
            int ret = 1;
            Image dst = astc_gpu::image(VK_FORMAT_R16G16B16A16_SFLOAT, 64, 48, 1);
            const int out[4] = {0, 0, 64, 48};
            run([&](VkCommandBuffer cb) {
                VkKitPicture in =
                    vk_kit_picture(0, src.img, VK_FORMAT_UNDEFINED, 32, 24, crop, VK_IMAGE_LAYOUT_GENERAL);
                ret = vk_fsr_record(cb, &in, dst.img, out);
            });
            CHILD_CHECK(ret == 0 && g_dispatches == 0 && g_barriers == 0);
            astc_gpu::drop(dst);
        }
        vk_fsr_release();
        g_hide_push = 1;
        for (int i = 0; i < 3; i++) CHILD_CHECK(scale(src, crop, 64, 48).ret == 0);
        g_hide_push = 0;
        vk_fsr_release();
        vk_kit_release();
        astc_gpu::drop(src);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "vk: the area filter shrinks 32x24 to 8x6"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "vk: FSR off: no VK_KHR_push_descriptor; the present scales bilinearly"), 1u) << r.err;
}

// The area filter against the mean of its 16 bilinear samples worked out here, on noise: shrinks
// the pairwise shader covers (2x, 1.5x, 2.5x from an offset crop, 2x across by 1.25x down) and
// ones beyond its 4 x 4 texel window (3x, 2x across by 4x down), which take the wide shader.
TEST(PostfxFsr, AreaIsTheMeanOfItsSamples) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        fsr_over_the_preset();
        const Pic in = pic(100, 80, [](uint32_t x, uint32_t y, float* p) {
            for (uint32_t c = 0; c < 3; c++) p[c] = std::round(rnd(x, y, c) * 255.0f) / 255.0f;
            p[3] = 1;
        });
        Image src = upload(in, VK_FORMAT_R8G8B8A8_UNORM);
        // Clamped to the image's edge, as the sampler does.
        const auto texel = [&](int x, int y, int c) {
            return in.at((uint32_t)std::clamp(x, 0, 99), (uint32_t)std::clamp(y, 0, 79))[c];
        };
        const auto bilinear = [&](float x, float y, int c) {
            const float fx = std::floor(x - 0.5f), fy = std::floor(y - 0.5f);
            const float ax = x - 0.5f - fx, ay = y - 0.5f - fy;
            const int ix = (int)fx, iy = (int)fy;
            return (texel(ix, iy, c) * (1 - ax) + texel(ix + 1, iy, c) * ax) * (1 - ay) +
                   (texel(ix, iy + 1, c) * (1 - ax) + texel(ix + 1, iy + 1, c) * ax) * ay;
        };
        struct Case {
            int crop[4];
            int ow, oh;
        };
        const Case cases[] = {
            {{0, 0, 64, 48}, 32, 24}, {{0, 0, 48, 36}, 32, 24}, {{7, 3, 80, 60}, 32, 24},
            {{0, 0, 64, 30}, 32, 24}, {{0, 0, 96, 72}, 32, 24}, {{4, 0, 64, 80}, 32, 20},
        };
        for (const Case& k : cases) {
            const Scaled got = scale(src, k.crop, k.ow, k.oh);
            CHILD_CHECK(got.ret == 1);
            const float sx = (float)k.crop[2] / (float)k.ow, sy = (float)k.crop[3] / (float)k.oh;
            float worst = 0;
            for (int y = 0; y < k.oh; y++)
                for (int x = 0; x < k.ow; x++)
                    for (int c = 0; c < 3; c++) {
                        float sum = 0;
                        for (int j = 0; j < 4; j++)
                            for (int i = 0; i < 4; i++)
                                sum += bilinear((float)k.crop[0] + ((float)x + ((float)i + 0.5f) * 0.25f) * sx,
                                                (float)k.crop[1] + ((float)y + ((float)j + 0.5f) * 0.25f) * sy, c);
                        worst = std::max(worst, std::fabs(got.out.at((uint32_t)x, (uint32_t)y)[c] - sum / 16));
                    }
            fprintf(stderr, "area %dx%d to %dx%d: worst %f\n", k.crop[2], k.crop[3], k.ow, k.oh, worst);
            CHILD_CHECK(worst < 2.0f / 255);
        }
        vk_fsr_release();
        vk_kit_release();
        astc_gpu::drop(src);
    });
    expect_clean(r);
}

// The embedded shaders pass SPIRV-Tools' validator under Vulkan 1.1's rules.
TEST(PostfxFsr, ShadersAreValidSpirv) {
    struct Shader {
        const char* name;
        const uint32_t* words;
        size_t bytes;
    };
    const Shader shaders[] = {{"color_adjust", k_spv_color_adjust, sizeof k_spv_color_adjust},
                              {"fsr_easu", k_spv_fsr_easu, sizeof k_spv_fsr_easu},
                              {"fsr_rcas", k_spv_fsr_rcas, sizeof k_spv_fsr_rcas},
                              {"fsr_area", k_spv_fsr_area, sizeof k_spv_fsr_area},
                              {"fsr_area_wide", k_spv_fsr_area_wide, sizeof k_spv_fsr_area_wide}};
    for (const Shader& sh : shaders) {
        spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
        spv_const_binary_t bin = {sh.words, sh.bytes / 4};
        spv_diagnostic diag = nullptr;
        const spv_result_t res = spvValidate(ctx, &bin, &diag);
        EXPECT_EQ(res, SPV_SUCCESS) << sh.name << ": " << (diag ? diag->error : "");
        spvDiagnosticDestroy(diag);
        spvContextDestroy(ctx);
    }
}
