// The presenter's passes on lavapipe (Mesa's software device, so the figures are CPU costs): per
// row one pass recorded, submitted and waited for, in milliseconds a picture (pass_ms) after a
// warm-up: the colour adjustment (saturation 120) at 640x360 and at 1280x720 on an 8-bit UNORM
// picture, at 1280x720 on an sRGB picture shown through an sRGB swapchain (the formula on the codes:
// encoded and decoded again) and with gamma 1.1; FSR (EASU + RCAS at sharpness 50) from 640x360 to
// 1280x720; the area filter from 1280x720 to 640x360. The anchor of each row, from the same run: a
// linear-filter vkCmdBlitImage of the same sizes (blit_ms). Each row prints the settings it ran
// with. A pass that records nothing stops the bench with exit code 1.
// Run: build-bench/bin/vk_postfx_bench (one core: taskset -c N).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_settings.h"
#include "base/cfg.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "vk_bench_passes.h"
#include "present/vk_color.h"
#include "gpu/device/vk_device.h"
#include "present/vk_fsr.h"
#include "gpu/mem/vk_mem_upload.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("pass_ms");

namespace {

using Img = BenchImg;

Img image(VkFormat f, uint32_t w, uint32_t h) { return bench_image("vk_postfx_bench", f, w, h); }

void layout(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) { bench_layout(cb, img, from, to); }

enum Pass { COLOR, FSR, AREA };

// One picture: the pass (or the anchor blit) recorded on an upload batch, submitted, waited for.
// Returns 0 when the pass recorded nothing.
int picture(Pass p, bool anchor, const Img& src, VkFormat f, const Img& dst, int iw, int ih, int ow, int oh) {
    VkCommandBuffer cb = vk_upload_begin();
    layout(cb, dst.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const int crop[4] = {0, 0, iw, ih}, out[4] = {0, 0, ow, oh};
    int ok = 1;
    if (anchor) {
        VkImageBlit b{};
        b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.srcOffsets[1] = {iw, ih, 1};
        b.dstOffsets[1] = {ow, oh, 1};
        vkCmdBlitImage(cb, src.img, VK_IMAGE_LAYOUT_GENERAL, dst.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                       VK_FILTER_LINEAR);
    } else if (p == COLOR) {
        // The swapchain's encoding is the picture's (the presenter makes them agree).
        const VkFormat shown = f == VK_FORMAT_R8G8B8A8_SRGB ? VK_FORMAT_B8G8R8A8_SRGB : VK_FORMAT_B8G8R8A8_UNORM;
        VkKitPicture in = vk_kit_picture(0, src.img, f, iw, ih, crop, VK_IMAGE_LAYOUT_GENERAL), graded{};
        ok = vk_color_record(cb, &in, shown, &graded);
    } else {
        VkKitPicture in = vk_kit_picture(0, src.img, f, iw, ih, crop, VK_IMAGE_LAYOUT_GENERAL);
        ok = vk_fsr_record(cb, &in, dst.img, out);
    }
    vk_upload_end();
    vk_upload_flush(1);
    return ok;
}

void BM_Pass(benchmark::State& st, Pass p, int iw, int ih, int ow, int oh, VkFormat f, const char* gamma) {
    bench_vk_device("vk_postfx_bench");
    // The settings named, over the preset the device would be given (bilinear scaling on a
    // processor device, which would leave FSR and the area filter recording nothing).
    bench_settings({{"KEZ_COLOR_SATURATION", "120"}, {"KEZ_COLOR_GAMMA", gamma}, {"KEZ_UPSCALER", "fsr"},
                    {"KEZ_SHARPNESS", "50"}});
    static std::string said;  // the row whose settings were printed (once a row)
    const std::string row = std::to_string(p) + "/" + std::to_string(iw) + "/" + std::to_string(f) + "/" + gamma;
    if (said != row) {
        bench_settings_said("vk_postfx_bench",
                            {"KEZ_COLOR_SATURATION", "KEZ_COLOR_GAMMA", "KEZ_UPSCALER", "KEZ_SHARPNESS"});
        said = row;
    }
    const Img src = image(f, (uint32_t)iw, (uint32_t)ih);
    const Img dst = image(VK_FORMAT_R8G8B8A8_UNORM, (uint32_t)ow, (uint32_t)oh);
    VkCommandBuffer cb = vk_upload_begin();
    layout(cb, src.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    vk_upload_end();
    vk_upload_flush(1);
    for (int i = 0; i < 3; i++)  // warm-up: pipelines, work images
        if (!picture(p, false, src, f, dst, iw, ih, ow, oh) || !picture(p, true, src, f, dst, iw, ih, ow, oh)) {
            fprintf(stderr, "vk_postfx_bench: the pass recorded nothing\n");
            exit(1);
        }
    bench_time_steps(st, "vk_postfx_bench",
                     {{"pass_ms", [&] { return picture(p, false, src, f, dst, iw, ih, ow, oh) != 0; },
                       "the pass recorded nothing"},
                      {"blit_ms", [&] { return picture(p, true, src, f, dst, iw, ih, ow, oh) != 0; },
                       "the blit recorded nothing"}});
    vk_color_release();
    vk_fsr_release();
    vk_kit_release();
    bench_image_free(src);
    bench_image_free(dst);
}

const int registered = [] {
    const auto reg = [](const char* name, Pass p, int iw, int ih, int ow, int oh, VkFormat f = VK_FORMAT_R8G8B8A8_UNORM,
                        const char* gamma = "1") {
        benchmark::RegisterBenchmark(name, BM_Pass, p, iw, ih, ow, oh, f, gamma)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    reg("BM_Color/640x360", COLOR, 640, 360, 640, 360);
    reg("BM_Color/1280x720", COLOR, 1280, 720, 1280, 720);
    reg("BM_Color/1280x720_srgb", COLOR, 1280, 720, 1280, 720, VK_FORMAT_R8G8B8A8_SRGB);
    reg("BM_Color/1280x720_gamma", COLOR, 1280, 720, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, "1.1");
    reg("BM_Fsr/640x360_to_1280x720", FSR, 640, 360, 1280, 720);
    reg("BM_Area/1280x720_to_640x360", AREA, 1280, 720, 640, 360);
    return 0;
}();

}  // namespace
