// The sample frame scenario's scene as the tests expect it, computed from the scenario's own
// numbers with the image oracle.
#pragma once

#include <cstring>

#include "draw_oracle.h"

#include "../sample/frame_scenario.h"

// The scene's picture from the scenario's numbers: the clear colour, the triangle, the two
// c3-coloured viewports and the textured one (its left half the first texel, nearest); the
// viewports' edges lie between pixels, so all their pixels are compared.
inline Picture scene_picture() {
    Picture want(FRAME_TARGET_SIZE, FRAME_TARGET_SIZE);
    want.fill(FRAME_CLEAR_RGBA);
    float tri[3][2];
    for (int i = 0; i < 3; i++) tri[i][0] = FRAME_TRIANGLE_VERTICES[i].pos[0], tri[i][1] = FRAME_TRIANGLE_VERTICES[i].pos[1];
    want.triangle(tri, FRAME_TRIANGLE_RGBA);
    const auto paint = [&](const FrameViewport& v, auto colour) {
        for (int32_t y = v.y; y < v.y + v.h; y++)
            for (int32_t x = v.x; x < v.x + v.w; x++) {
                const size_t i = (size_t)y * want.w + (size_t)x;
                memcpy(&want.rgba[4 * i], colour((float)(x - v.x) + 0.5f, v), 4);
                want.mask[i] = 1;
            }
    };
    for (int k = 0; k < 2; k++) paint(FRAME_C3_VIEWPORTS[k], [&](float, const FrameViewport&) { return FRAME_C3_RGBA[k]; });
    paint(FRAME_TEXTURED_VIEWPORT,
          [](float x, const FrameViewport& v) { return FRAME_SCENE_TEXELS[x / (float)v.w < 0.5f ? 0 : 1]; });
    return want;
}

