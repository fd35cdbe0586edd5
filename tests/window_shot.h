// The sample game's window scenario as the boot tests see it: the program run that shows it in a
// 640x360 window on lavapipe with the validation layer, and the last frame's picture as the game
// draws it, and its values as the scaling blit of either swapchain encoding sees them (the colour
// adjustment sees the picture's own codes in both).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "draw_oracle.h"
#include "run_util.h"

#include "../sample/window_scenario.h"

inline uint8_t unorm8(float v) { return (uint8_t)std::lround(v * 255.0f); }

// Frame `frame`'s 64x64 picture as the game draws it: the clear, then the two bars in order.
inline Picture window_frame_picture(uint32_t frame) {
    Picture p(WINDOW_IMAGE, WINDOW_IMAGE);
    const uint8_t clear[4] = {unorm8(WINDOW_CLEAR[0]), unorm8(WINDOW_CLEAR[1]), unorm8(WINDOW_CLEAR[2]), 255};
    p.fill(clear);
    for (uint32_t k = 0; k < 2; k++) {
        uint32_t vp[4];
        window_bar_rect(frame, k, vp);
        for (uint32_t y = vp[1]; y < vp[1] + vp[3]; y++)
            for (uint32_t x = vp[0]; x < vp[0] + vp[2]; x++)
                for (int c = 0; c < 3; c++) p.rgba[4 * ((size_t)y * p.w + x) + c] = unorm8(WINDOW_BAR_COLOURS[k][c]);
    }
    return p;
}

// A value in [0, 1] as the swapchain stores it: the scaling blit and SMAA of an sRGB swapchain work
// on linear values, which it stores encoded.
inline int encode(double v, bool is_srgb) {
    if (is_srgb) v = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return (int)std::lround(v * 255.0);
}

// A byte of the game's picture as the value the swapchain's scaling blit and SMAA work on (an sRGB
// swapchain's see it decoded).
inline double pass_value(uint8_t code, bool is_srgb) {
    const double c = code / 255.0;
    return !is_srgb ? c : c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Boots the sample game's window scenario in the fresh directory `dir` (its profile inside), on
// lavapipe with the validation layer, with the further settings `env`.
inline ProgramRun run_window_scenario(const std::filesystem::path& dir, const std::string& env) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return run_program(bin_dir(), "--boot --profile '" + (dir / "profile").string() + "'",
                       "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 "
                       "KEZ_GPU=vulkan " + env + " KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_WINDOW),
                       dir);
}

// The swapchain format of the 640x360 window from the run's log, -1 where the line is missing.
inline int window_swapchain_format(const std::string& err) {
    const size_t at = err.find("[host] gfx: window 640x360 at DPI 96, swapchain 640x360 format ");
    return at == std::string::npos ? -1 : atoi(err.c_str() + at + 63);
}

inline bool format_is_srgb(int format) { return format == 43 || format == 50; }  // R8G8B8A8_SRGB, B8G8R8A8_SRGB

struct LetterboxCheck {
    int black_wrong = 0, compared = 0, wrong = 0;
};

// A 640x360 shot of the 64x64 picture `want` scaled by the linear-filter blit into the letterbox
// rectangle {140, 0, 360, 360}: black bars beside it, and inside, each pixel whose bilinear source
// texels agree holds their bytes, in any swapchain encoding (reporting the first few that do not).
inline LetterboxCheck check_letterbox_blit(const uint8_t* shot, int w, int h, const Picture& want) {
    LetterboxCheck k;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t* px = shot + 4 * ((size_t)y * w + x);
            if (x < 140 || x >= 500) {
                k.black_wrong += px[0] || px[1] || px[2] || px[3] != 255;
                continue;
            }
            // The blit's bilinear source texels of this pixel's centre: compared where they agree.
            const double u = (x - 140 + 0.5) * 64.0 / 360.0 - 0.5, v = (y + 0.5) * 64.0 / 360.0 - 0.5;
            const int x0 = std::max(0, (int)std::floor(u)), x1 = std::min(63, (int)std::floor(u) + 1);
            const int y0 = std::max(0, (int)std::floor(v)), y1 = std::min(63, (int)std::floor(v) + 1);
            const uint8_t* t = &want.rgba[4 * ((size_t)y0 * 64 + x0)];
            bool agree = true;
            for (int yy : {y0, y1})
                for (int xx : {x0, x1}) agree = agree && memcmp(&want.rgba[4 * ((size_t)yy * 64 + xx)], t, 3) == 0;
            if (!agree) continue;
            k.compared++;
            bool ok = true;
            for (int c = 0; c < 3; c++) ok = ok && std::abs(px[c] - t[c]) <= 1;
            if (!ok && k.wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << (int)px[0] << "," << (int)px[1] << ","
                              << (int)px[2] << " for the texel " << (int)t[0] << "," << (int)t[1] << "," << (int)t[2];
        }
    return k;
}
