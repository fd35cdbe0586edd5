// The image oracle of the draw tests: expected pictures computed procedurally (a fill, triangles
// covered by edge functions at pixel centres), compared with what the GPU drew with edge pixels
// masked and a tolerance of one step per channel. A mismatch writes PNGs of the actual and the
// expected picture and of their difference beside the test.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;  // w * h * 4
    std::vector<uint8_t> mask;  // 1 where the pixel is compared
    Picture(uint32_t w_, uint32_t h_) : w(w_), h(h_), rgba(4 * (size_t)w_ * h_), mask((size_t)w_ * h_, 1) {}

    void fill(const uint8_t c[4]) {
        for (size_t i = 0; i < mask.size(); i++)
            for (int k = 0; k < 4; k++) rgba[4 * i + k] = c[k];
    }
    // A triangle in clip space (x right, y up, as the draw's viewport maps it: +1 is row 0) of one
    // colour: pixels whose centre is inside take the colour; pixels within a pixel of an edge are
    // not compared.
    void triangle(const float (*v)[2], const uint8_t c[4]) {
        cover(v, [&](size_t i, bool in, bool near) {
            if (near) {
                mask[i] = 0;
                return;
            }
            if (in)
                for (int k = 0; k < 4; k++) rgba[4 * i + k] = c[k];
        });
    }
    // The same drawn over earlier triangles in order: a pixel within a pixel of this one's edge is
    // not compared, one well inside it takes its colour and is compared again.
    void over(const float (*v)[2], const uint8_t c[4]) {
        cover(v, [&](size_t i, bool in, bool near) {
            if (near) {
                mask[i] = 0;
            } else if (in) {
                mask[i] = 1;
                for (int k = 0; k < 4; k++) rgba[4 * i + k] = c[k];
            }
        });
    }
    // Calls at(pixel index, centre inside, centre within a pixel of an edge) for every pixel.
    template <class F>
    void cover(const float (*v)[2], F at) {
        float px[3][2];
        for (int i = 0; i < 3; i++) {
            px[i][0] = (v[i][0] + 1) * 0.5f * (float)w;
            px[i][1] = (1 - v[i][1]) * 0.5f * (float)h;
        }
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const float cx = (float)x + 0.5f, cy = (float)y + 0.5f;
                float e[3];
                bool near = false;
                for (int i = 0; i < 3; i++) {
                    const float* a = px[i];
                    const float* b = px[(i + 1) % 3];
                    const float ex = b[0] - a[0], ey = b[1] - a[1];
                    e[i] = (cx - a[0]) * ey - (cy - a[1]) * ex;
                    const float len = std::sqrt(ex * ex + ey * ey);
                    if (len > 0 && std::fabs(e[i]) / len < 1.0f) near = true;
                }
                const bool in = (e[0] >= 0 && e[1] >= 0 && e[2] >= 0) || (e[0] <= 0 && e[1] <= 0 && e[2] <= 0);
                at((size_t)y * w + x, in, near);
            }
    }
    // A line from a to b in clip space, masked around it; pixels it crosses are not compared.
    void mask_line(const float a[2], const float b[2]) {
        const float ax = (a[0] + 1) * 0.5f * (float)w, ay = (1 - a[1]) * 0.5f * (float)h;
        const float bx = (b[0] + 1) * 0.5f * (float)w, by = (1 - b[1]) * 0.5f * (float)h;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const float cx = (float)x + 0.5f, cy = (float)y + 0.5f;
                const float ex = bx - ax, ey = by - ay;
                const float len2 = ex * ex + ey * ey;
                float t = len2 > 0 ? ((cx - ax) * ex + (cy - ay) * ey) / len2 : 0;
                t = t < 0 ? 0 : t > 1 ? 1 : t;
                const float dx = cx - (ax + t * ex), dy = cy - (ay + t * ey);
                if (dx * dx + dy * dy < 2.25f) mask[(size_t)y * w + x] = 0;
            }
    }
};

// Compares; on a mismatch writes name-actual.png, name-expected.png and name-diff.png and returns
// a description of the first differing pixel.
inline std::string picture_diff(const Picture& want, const std::vector<uint8_t>& got, const std::string& name) {
    if (got.size() != want.rgba.size()) return "size differs";
    size_t bad = 0, first = SIZE_MAX;
    std::vector<uint8_t> diff(got.size(), 0);
    for (size_t i = 0; i < want.mask.size(); i++) {
        diff[4 * i + 3] = 255;
        if (!want.mask[i]) continue;
        for (int k = 0; k < 4; k++) {
            const int d = std::abs((int)got[4 * i + k] - (int)want.rgba[4 * i + k]);
            if (d > 1) {
                diff[4 * i] = 255;
                if (first == SIZE_MAX) first = i;
                bad++;
                break;
            }
        }
    }
    if (!bad) return "";
    const int w = (int)want.w, h = (int)want.h;
    stbi_write_png((name + "-actual.png").c_str(), w, h, 4, got.data(), w * 4);
    stbi_write_png((name + "-expected.png").c_str(), w, h, 4, want.rgba.data(), w * 4);
    stbi_write_png((name + "-diff.png").c_str(), w, h, 4, diff.data(), w * 4);
    char msg[200];
    const size_t i = first;
    snprintf(msg, sizeof msg, "%zu pixels differ; first at %zu,%zu: %u %u %u %u, expected %u %u %u %u", bad, i % want.w,
             i / want.w, got[4 * i], got[4 * i + 1], got[4 * i + 2], got[4 * i + 3], want.rgba[4 * i],
             want.rgba[4 * i + 1], want.rgba[4 * i + 2], want.rgba[4 * i + 3]);
    return msg;
}
