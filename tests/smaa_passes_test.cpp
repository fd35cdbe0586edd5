// SMAA's passes on lavapipe with the validation layer (vkdev_util.h), on small pictures written
// into an image that stands for the swapchain image: what has no slope (flat, straight edges across
// the picture) comes out unchanged; a black and white staircase with runs of 6 is blended to the
// coverage of the straight line through its step midpoints, and so is a 45-degree staircase, at
// every preset; a small box keeps its border but next to its corners; the edges are found on
// sRGB-encoded colour; the lookup tables reach the GPU with a submitted recording; the rectangle's
// offset holds.
// Then the module's life: the settings that record nothing and free the targets, an available DLAA
// (defined here over the weak stand-in), a size whose targets failed, the one-time lines. The
// dispatches are seen through the recorder's wrapper, the image allocations through VMA's and the
// push-descriptor entry point through vkGetDeviceProcAddr, all wrapped at link time (-Wl,--wrap).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "postfx_util.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_smaa.h"
#include "vkdev_util.h"

using namespace postfx;

namespace {
int g_dispatches, g_hide_push, g_dlaa;
int g_counting, g_creates, g_destroys;
uint32_t g_fail_w;  // storage images of this width fail while counting
}  // namespace

int vk_dlaa_available() { return g_dlaa; }

extern "C" void __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer, uint32_t, uint32_t, uint32_t);
extern "C" void __wrap__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer cb, uint32_t x, uint32_t y,
                                                                   uint32_t z) {
    g_dispatches++;
    __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(cb, x, y, z);
}
extern "C" void __real__Z24rc_vkCmdDispatchIndirectP17VkCommandBuffer_TP10VkBuffer_Tm(VkCommandBuffer, VkBuffer,
                                                                                      VkDeviceSize);
extern "C" void __wrap__Z24rc_vkCmdDispatchIndirectP17VkCommandBuffer_TP10VkBuffer_Tm(VkCommandBuffer cb, VkBuffer b,
                                                                                      VkDeviceSize o) {
    g_dispatches++;
    __real__Z24rc_vkCmdDispatchIndirectP17VkCommandBuffer_TP10VkBuffer_Tm(cb, b, o);
}
extern "C" PFN_vkVoidFunction __real_vkGetDeviceProcAddr(VkDevice, const char*);
extern "C" PFN_vkVoidFunction __wrap_vkGetDeviceProcAddr(VkDevice d, const char* name) {
    if (g_hide_push && strcmp(name, "vkCmdPushDescriptorSetKHR") == 0) return nullptr;
    return __real_vkGetDeviceProcAddr(d, name);
}
extern "C" VkResult
__real__Z14vmaCreateImageP14VmaAllocator_TPK17VkImageCreateInfoPK23VmaAllocationCreateInfoPP9VkImage_TPP15VmaAllocation_TP17VmaAllocationInfo(
    VmaAllocator, const VkImageCreateInfo*, const VmaAllocationCreateInfo*, VkImage*, VmaAllocation*,
    VmaAllocationInfo*);
extern "C" VkResult
__wrap__Z14vmaCreateImageP14VmaAllocator_TPK17VkImageCreateInfoPK23VmaAllocationCreateInfoPP9VkImage_TPP15VmaAllocation_TP17VmaAllocationInfo(
    VmaAllocator a, const VkImageCreateInfo* ii, const VmaAllocationCreateInfo* ai, VkImage* img, VmaAllocation* alloc,
    VmaAllocationInfo* info) {
    if (g_counting) {
        g_creates++;
        if (ii->extent.width == g_fail_w && (ii->usage & VK_IMAGE_USAGE_STORAGE_BIT))
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return __real__Z14vmaCreateImageP14VmaAllocator_TPK17VkImageCreateInfoPK23VmaAllocationCreateInfoPP9VkImage_TPP15VmaAllocation_TP17VmaAllocationInfo(
        a, ii, ai, img, alloc, info);
}
extern "C" void __real__Z15vmaDestroyImageP14VmaAllocator_TP9VkImage_TP15VmaAllocation_T(VmaAllocator, VkImage,
                                                                                         VmaAllocation);
extern "C" void __wrap__Z15vmaDestroyImageP14VmaAllocator_TP9VkImage_TP15VmaAllocation_T(VmaAllocator a, VkImage img,
                                                                                         VmaAllocation alloc) {
    if (g_counting && img) g_destroys++;
    __real__Z15vmaDestroyImageP14VmaAllocator_TP9VkImage_TP15VmaAllocation_T(a, img, alloc);
}

namespace {

// The image layout change around the pass, as the presenter leaves dst.
void to_layout(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) {
    vk_image_barrier(cb, img, from, to, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

struct Result {
    int ret = 0;
    Pic out;  // the whole image read back (sRGB decoded for an sRGB format)
};

// vk_smaa_record on the picture in an image of format f over the rectangle rect (the whole
// picture when null).
Result smaa(const Pic& in, VkFormat f, const int* rect = nullptr) {
    Image dst = upload(in, f);
    const int whole[4] = {0, 0, (int)in.w, (int)in.h};
    Result r;
    run([&](VkCommandBuffer cb) {
        to_layout(cb, dst.img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        r.ret = vk_smaa_record(cb, dst.img, f, rect ? rect : whole);
        to_layout(cb, dst.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    });
    vk_smaa_submitted(1);
    r.out = read_back(dst.img, in.w, in.h, 4, f == VK_FORMAT_R8G8B8A8_SRGB);
    astc_gpu::drop(dst);
    return r;
}

Pic grey(uint32_t w, uint32_t h, const std::function<float(uint32_t, uint32_t)>& f) {
    return pic(w, h, [&](uint32_t x, uint32_t y, float* p) {
        p[0] = p[1] = p[2] = f(x, y);
        p[3] = 1;
    });
}

// The share of pixel (x, y) on the bright side (y below line(t)) of a line, by supersampling.
float coverage(uint32_t x, uint32_t y, const std::function<double(double)>& line) {
    int in = 0;
    const int n = 64;
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) in += y + (j + 0.5) / n < line(x + (i + 0.5) / n);
    return (float)in / (n * n);
}

// Pixels of a read back from a UNORM image that differ from picture b, as the image holds it, by
// more than tol (red channel).
int differ(const Pic& a, const Pic& b, float tol) {
    int n = 0;
    for (size_t i = 0; i < a.px.size(); i += 4) n += std::fabs(a.px[i] - std::round(b.px[i] * 255) / 255) > tol;
    return n;
}

size_t count(const std::string& s, const std::string& line) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(line + "\n", at)) != std::string::npos; at++) n++;
    return n;
}

const char* const PRESETS[3] = {"low", "medium", "high"};

// The staircase with runs of 6 going down to the right: bright above the line through its step
// midpoints (6k, k + 0.5), which is y = x / 6 + 0.5.
Pic staircase(uint32_t w, uint32_t h, float dark, float bright) {
    return grey(w, h, [=](uint32_t x, uint32_t y) { return y < x / 6 + 1 ? bright : dark; });
}

}  // namespace

// Flat pictures, and straight edges across the whole picture, for every preset: untouched.
TEST(SmaaPasses, WhatHasNoSlopeStays) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const Pic cases[] = {
            grey(40, 24, [](uint32_t, uint32_t) { return 0.4f; }),
            grey(40, 24, [](uint32_t x, uint32_t) { return x < 17 ? 0.0f : 1.0f; }),
            grey(40, 24, [](uint32_t, uint32_t y) { return y < 9 ? 1.0f : 0.0f; }),
            grey(40, 24, [](uint32_t x, uint32_t) { return x == 13 ? 0.9f : 0.1f; }),
        };
        for (const char* preset : PRESETS) {
            cfg_set("KEZ_SMAA", preset);
            for (const Pic& in : cases) {
                const Result k = smaa(in, VK_FORMAT_R8G8B8A8_UNORM);
                CHILD_CHECK(k.ret == 1);
                const int n = differ(k.out, in, 0.5f / 255);
                if (n) fprintf(stderr, "%s: %d pixels changed\n", preset, n);
                CHILD_CHECK(n == 0);
            }
        }
        cfg_set("KEZ_SMAA", nullptr);
        vk_smaa_release();
    });
    expect_clean(r);
}

// The staircase with runs of 6, black and white, in a UNORM and an sRGB image (blended in linear
// light): every pixel within 0.03 of its coverage by the line through the step midpoints, for low
// and medium; pixels away from the edge unchanged. Where the staircase meets the picture's sides
// the line is not known, so six columns there are left out.
TEST(SmaaPasses, StaircaseFollowsItsLine) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const Pic in = staircase(60, 14, 0, 1);
        for (const char* preset : {"low", "medium"})
            for (VkFormat f : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB}) {
                cfg_set("KEZ_SMAA", preset);
                const Result k = smaa(in, f);
                CHILD_CHECK(k.ret == 1);
                float worst = 0;
                int changed = 0;
                for (uint32_t y = 0; y < in.h; y++)
                    for (uint32_t x = 6; x + 6 < in.w; x++) {
                        const float want = coverage(x, y, [](double t) { return t / 6 + 0.5; });
                        const float got = k.out.at(x, y)[0];
                        worst = std::fmax(worst, std::fabs(got - want));
                        changed += got != in.at(x, y)[0];
                        if (want == 0 || want == 1) CHILD_CHECK(std::fabs(got - want) < 0.5f / 255);
                    }
                fprintf(stderr, "%s, format %d: %d pixels changed, at most %.4f off the coverage\n", preset, (int)f,
                        changed, worst);
                CHILD_CHECK(worst <= 0.03f);
                CHILD_CHECK(changed >= 40);
            }
        cfg_set("KEZ_SMAA", nullptr);
        vk_smaa_release();
    });
    expect_clean(r);
}

// A 45-degree staircase: every preset blends its pixels to their coverage by the line through the
// step midpoints (y = x - 0.5), away from its ends: "low" and "medium" as steps of one pixel (each
// step's line crosses its edge in the middle, an eighth of the pixel on either side), "high" as a
// diagonal. And corners.
TEST(SmaaPasses, StaircaseOfSingleStepsAndCorners) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const Pic in = grey(48, 48, [](uint32_t x, uint32_t y) { return x > y ? 1.0f : 0.0f; });
        for (const char* preset : PRESETS) {
            cfg_set("KEZ_SMAA", preset);
            const Result k = smaa(in, VK_FORMAT_R8G8B8A8_UNORM);
            CHILD_CHECK(k.ret == 1);
            // Where the staircase meets the picture's sides its ends make L shapes: left out.
            float worst = 0;
            for (uint32_t y = 10; y < 38; y++)
                for (uint32_t x = 10; x < 38; x++) {
                    // Bright above the line: t > y + 0.5 in image rows is y < t - 0.5.
                    const float want = coverage(x, y, [](double t) { return t - 0.5; });
                    worst = std::fmax(worst, std::fabs(k.out.at(x, y)[0] - want));
                }
            fprintf(stderr, "%s diagonal: %d pixels changed, at most %.4f off the coverage\n", preset,
                    differ(k.out, in, 0.5f / 255), worst);
            CHILD_CHECK(differ(k.out, in, 0.5f / 255) >= 2 * 28);
            CHILD_CHECK(worst <= 0.03f);
        }

        // A white square's corner: "medium" rounds it, taking 0.47 of the black around into the
        // corner pixel (the top edge's line falls from half a pixel down at the corner to the edge
        // at the middle, 0.458 of the pixel, rounded off as a U of 12 pixels); "high" sees the side
        // go on past the corner and keeps a quarter of that.
        const Pic square = grey(40, 30, [](uint32_t x, uint32_t y) {
            return x >= 10 && x < 22 && y >= 8 && y < 20 ? 1.0f : 0.0f;
        });
        cfg_set("KEZ_SMAA", "medium");
        const float rounded = 1 - smaa(square, VK_FORMAT_R8G8B8A8_UNORM).out.at(10, 8)[0];
        cfg_set("KEZ_SMAA", "high");
        const float kept = 1 - smaa(square, VK_FORMAT_R8G8B8A8_UNORM).out.at(10, 8)[0];
        fprintf(stderr, "corner: %.4f taken at medium, %.4f at high\n", rounded, kept);
        CHILD_CHECK(std::fabs(rounded - 0.4711f) < 0.01f);
        CHILD_CHECK(std::fabs(kept - 0.25f * rounded) < 0.01f);
        cfg_set("KEZ_SMAA", nullptr);
        vk_smaa_release();
    });
    expect_clean(r);
}

// A small box of 0.7 on 0.25, 12 x 10, at "low" and "medium": its inside and the picture around
// it stay as they are, and its border is blended only next to its corners. In the middle of the
// picture each side is a U (both ends turn inward): no border pixel is pulled past half way to the
// outside. In the picture's corner the two inner sides are Ls (one end runs into the picture's
// side): the half of each away from its corner moves by less than a quarter of the step, which
// holds even where the search sees the side go on past the picture's edge, up to the side's own
// length again.
TEST(SmaaPasses, SmallBoxKeepsItsBorder) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const float inside = 179 / 255.0f, outside = 64 / 255.0f, step = inside - outside;  // 0.7 and 0.25, as bytes
        for (const uint32_t at : {9u, 0u})
            for (const char* preset : {"low", "medium"}) {
                auto in_box = [=](uint32_t x, uint32_t y) { return x >= at && x < at + 12 && y >= at && y < at + 10; };
                const Pic in = grey(30, 24, [&](uint32_t x, uint32_t y) { return in_box(x, y) ? inside : outside; });
                cfg_set("KEZ_SMAA", preset);
                const Result k = smaa(in, VK_FORMAT_R8G8B8A8_UNORM);
                CHILD_CHECK(k.ret == 1);
                int wrong = 0, corner_far = 0;
                float most = 0;
                for (uint32_t y = 0; y < in.h; y++)
                    for (uint32_t x = 0; x < in.w; x++) {
                        const float moved = in.at(x, y)[0] - k.out.at(x, y)[0];
                        const bool border = in_box(x, y) && (x == at || x == at + 11 || y == at || y == at + 9);
                        if (!border) {
                            wrong += std::fabs(moved) > 0.5f / 255;
                            continue;
                        }
                        most = std::fmax(most, moved / step);
                        wrong += moved < -0.5f / 255 || moved > step / 2;
                        // In the picture's corner: the inner sides' halves next to the picture's sides.
                        if (at == 0 && ((y == 9 && x < 6) || (x == 11 && y < 5))) corner_far += moved > step / 4;
                    }
                fprintf(stderr, "box at %u, %s: border moved by up to %.3f of the step, %d pixels wrong, %d far ones "
                        "moved by a quarter\n", at, preset, most, wrong, corner_far);
                CHILD_CHECK(wrong == 0 && corner_far == 0);
                CHILD_CHECK(most > 0.3f);  // the corners are rounded
            }
        cfg_set("KEZ_SMAA", nullptr);
        vk_smaa_release();
    });
    expect_clean(r);
}

// The thresholds apply to display-encoded colour: a staircase between black and a dark grey of
// 0.02 in linear light (0.15 encoded) is found in an sRGB image, where the copy holds linear
// colour, and blended there in linear light; the same bytes in a UNORM image are 0.02 apart and
// below the threshold.
TEST(SmaaPasses, EdgesOnEncodedColour) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        cfg_set("KEZ_SMAA", "medium");
        const Pic in = staircase(60, 14, 0, 0.02f);
        const Result srgb = smaa(in, VK_FORMAT_R8G8B8A8_SRGB);
        CHILD_CHECK(srgb.ret == 1);
        int changed = 0, wrong = 0;
        for (uint32_t y = 0; y < in.h; y++)
            for (uint32_t x = 6; x + 6 < in.w; x++) {
                const float want = 0.02f * coverage(x, y, [](double t) { return t / 6 + 0.5; });
                const float got = srgb.out.at(x, y)[0];
                changed += std::fabs(got - in.at(x, y)[0]) > 0.002f;
                wrong += std::fabs(got - want) > 0.003f;
            }
        fprintf(stderr, "dark staircase: %d pixels changed, %d off the coverage\n", changed, wrong);
        CHILD_CHECK(changed >= 24);
        CHILD_CHECK(wrong == 0);
        // The same bytes read as UNORM: 0 and 5/255 apart.
        const Pic bytes = staircase(60, 14, 0, 5 / 255.0f);
        const Result unorm = smaa(bytes, VK_FORMAT_R8G8B8A8_UNORM);
        CHILD_CHECK(unorm.ret == 1);
        CHILD_CHECK(differ(unorm.out, bytes, 0.5f / 255) == 0);
        cfg_set("KEZ_SMAA", nullptr);
        vk_smaa_release();
    });
    expect_clean(r);
}

// The lookup tables are copied in by the first recording after set-up; when that recording never
// reaches the GPU (its submission failed), the next one copies them: its picture is the same as a
// first recording's, and the validation layer finds the tables in the layout the passes expect.
TEST(SmaaPasses, LookupTablesWaitForASubmittedRecording) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        cfg_set("KEZ_SMAA", "medium");
        const Pic in = staircase(36, 12, 0, 1);
        const Result first = smaa(in, VK_FORMAT_R8G8B8A8_UNORM);
        CHILD_CHECK(differ(first.out, in, 0.5f / 255) > 0);
        vk_smaa_release();

        // A recording into a command buffer that is dropped unsubmitted.
        VkCommandPool pool;
        VkCommandBuffer cb;
        CHILD_CHECK(vk_command_pool_new(&pool) == VK_SUCCESS && vk_command_buffer_new(pool, &cb) == VK_SUCCESS);
        Image dropped = upload(in, VK_FORMAT_R8G8B8A8_UNORM);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &bi);
        const int whole[4] = {0, 0, (int)in.w, (int)in.h};
        to_layout(cb, dropped.img, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        CHILD_CHECK(vk_smaa_record(cb, dropped.img, VK_FORMAT_R8G8B8A8_UNORM, whole) == 1);
        vkEndCommandBuffer(cb);
        vk_smaa_submitted(0);
        vkDestroyCommandPool(vk_ctx()->device, pool, nullptr);
        astc_gpu::drop(dropped);

        for (int i = 0; i < 2; i++) {
            const Result later = smaa(in, VK_FORMAT_R8G8B8A8_UNORM);
            CHILD_CHECK(later.ret == 1);
            CHILD_CHECK(differ(later.out, first.out, 0.5f / 255) == 0);
        }
        cfg_set("KEZ_SMAA", nullptr);
        vk_smaa_release();
    });
    expect_clean(r);
}

// A rectangle at an offset: read from there and written back there, the rest of the image
// untouched; the targets have the rectangle's size.
TEST(SmaaPasses, RectangleOffsetHolds) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        cfg_set("KEZ_SMAA", "medium");
        const Pic stairs = staircase(36, 12, 0, 1);
        const Result alone = smaa(stairs, VK_FORMAT_R8G8B8A8_UNORM);
        // The staircase at (7, 5) of a picture whose other pixels are a checker of two greys.
        const Pic in = grey(50, 22, [&](uint32_t x, uint32_t y) {
            if (x >= 7 && x < 43 && y >= 5 && y < 17) return stairs.at(x - 7, y - 5)[0];
            return (x + y) % 2 ? 0.3f : 0.6f;
        });
        const int rect[4] = {7, 5, 36, 12};
        g_counting = 1;
        g_creates = 0;
        const Result k = smaa(in, VK_FORMAT_R8G8B8A8_UNORM, rect);
        g_counting = 0;
        CHILD_CHECK(k.ret == 1);
        CHILD_CHECK(g_creates == 1);  // the picture's own image: the targets fit
        int inside = 0, outside = 0;
        for (uint32_t y = 0; y < in.h; y++)
            for (uint32_t x = 0; x < in.w; x++) {
                const bool in_rect = x >= 7 && x < 43 && y >= 5 && y < 17;
                const float want = in_rect ? alone.out.at(x - 7, y - 5)[0] : in.at(x, y)[0];
                (in_rect ? inside : outside) += std::fabs(k.out.at(x, y)[0] - want) > 0.5f / 255;
            }
        CHILD_CHECK(inside == 0);
        CHILD_CHECK(outside == 0);
        CHILD_CHECK(differ(alone.out, stairs, 0.5f / 255) > 0);
        cfg_set("KEZ_SMAA", nullptr);
        vk_smaa_release();
    });
    expect_clean(r);
}

// "off" and an available DLAA record nothing and free the four targets; a preset makes them again.
// Any other text is named and the default, medium, used (it turned SMAA off without a word). A size whose targets could not be made is not tried again until another size
// is asked for. The active line is written once; without push descriptors the off line once.
TEST(SmaaPasses, SettingsAndTargets) {
    // The recommended preset of a device that is the processor (lavapipe) chooses off, which would
    // stand in for the unset setting's own default: no preset here.
    const ChildRun r = in_child({{"KEZ_GRAPHICS_PRESET", "custom"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        const Pic in = staircase(30, 10, 0, 1);
        auto step = [&](const char* setting, int dlaa, int ret, int dispatches, int creates, int destroys) {
            cfg_set("KEZ_SMAA", setting);
            g_dlaa = dlaa;
            g_counting = 1;
            g_creates = g_destroys = g_dispatches = 0;
            const Result k = smaa(in, VK_FORMAT_R8G8B8A8_UNORM);
            g_counting = 0;
            // The picture's own image comes and goes with each call.
            if (k.ret != ret || g_dispatches != dispatches || g_creates - 1 != creates || g_destroys - 1 != destroys)
                fprintf(stderr, "%s, dlaa %d: ret %d, %d dispatches, %d creations, %d destructions\n",
                        setting ? setting : "(default)", dlaa, k.ret, g_dispatches, g_creates - 1, g_destroys - 1);
            CHILD_CHECK(k.ret == ret && g_dispatches == dispatches);
            CHILD_CHECK(g_creates - 1 == creates && g_destroys - 1 == destroys);
            if (!ret) CHILD_CHECK(differ(k.out, in, 0) == 0);
        };
        // The first use also makes the two lookup images.
        step(nullptr, 0, 1, 5, 6, 0);
        step("medium", 0, 1, 5, 0, 0);
        step("off", 0, 0, 0, 0, 4);
        step("off", 0, 0, 0, 0, 0);
        step("high", 0, 1, 5, 4, 0);
        step("ultra", 0, 1, 5, 0, 0);
        step("low", 0, 1, 5, 0, 0);
        step("low", 1, 0, 0, 0, 4);
        step("high", 1, 0, 0, 0, 0);
        g_dlaa = 0;

        // A failed size.
        cfg_set("KEZ_SMAA", "medium");
        const Pic small = staircase(37, 10, 0, 1);
        g_fail_w = 37;
        g_counting = 1;
        g_creates = g_destroys = g_dispatches = 0;
        CHILD_CHECK(smaa(small, VK_FORMAT_R8G8B8A8_UNORM).ret == 0);
        CHILD_CHECK(g_creates == 3);  // the picture's, the input copy and the failing edges target
        CHILD_CHECK(g_dispatches == 0);
        g_creates = 0;
        CHILD_CHECK(smaa(small, VK_FORMAT_R8G8B8A8_UNORM).ret == 0);
        CHILD_CHECK(g_creates == 1);
        g_fail_w = 0;
        g_creates = 0;
        CHILD_CHECK(smaa(small, VK_FORMAT_R8G8B8A8_UNORM).ret == 0);  // the same size: still skipped
        CHILD_CHECK(g_creates == 1);
        g_fail_w = 37;
        CHILD_CHECK(smaa(in, VK_FORMAT_R8G8B8A8_UNORM).ret == 1);  // another size
        g_fail_w = 0;
        CHILD_CHECK(smaa(small, VK_FORMAT_R8G8B8A8_UNORM).ret == 1);  // and back: tried again
        g_counting = 0;
        vk_smaa_release();

        g_hide_push = 1;
        for (int i = 0; i < 3; i++) CHILD_CHECK(smaa(in, VK_FORMAT_R8G8B8A8_UNORM).ret == 0);
        g_hide_push = 0;
        cfg_set("KEZ_SMAA", nullptr);
        vk_smaa_release();
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "vk: SMAA off: no memory for its 37x10 targets"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "vk: SMAA off: no VK_KHR_push_descriptor"), 1u) << r.err;
    // Once per set-up: the first run, and again after the release.
    EXPECT_EQ(count(r.err, "vk: SMAA active on the 30x10 picture (medium)"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "vk: SMAA active on the 30x10 picture (low)"), 0u) << r.err;
    EXPECT_EQ(count(r.err, "[host] cfg: KEZ_SMAA=ultra is not one of off, low, medium, high; medium is used"), 1u)
        << r.err;
}

