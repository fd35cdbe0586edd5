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

// Blended drawing with vertex colours and a texture, as a GUI draws: an RGBA8 texture sampled
// bilinearly with clamped edges, triangles in target pixels clipped by a rectangle, each fragment
// the vertex colour times the texel, blended over the picture (colour: source alpha and one minus
// it; alpha: one and one minus source alpha), with the picture's bytes sRGB-encoded when srgb.
struct OracleTexture {
    uint32_t w = 0, h = 0;
    const uint8_t* rgba = nullptr;
    void sample(float u, float v, float out[4]) const {
        const float x = u * (float)w - 0.5f, y = v * (float)h - 0.5f;
        const float fx = std::floor(x), fy = std::floor(y);
        const float ax = x - fx, ay = y - fy;
        const auto at = [&](float tx, float ty, int k) {
            const int cx = tx < 0 ? 0 : tx > (float)w - 1 ? (int)w - 1 : (int)tx;
            const int cy = ty < 0 ? 0 : ty > (float)h - 1 ? (int)h - 1 : (int)ty;
            return rgba[4 * ((size_t)cy * w + cx) + k] / 255.0f;
        };
        for (int k = 0; k < 4; k++)
            out[k] = (at(fx, fy, k) * (1 - ax) + at(fx + 1, fy, k) * ax) * (1 - ay) +
                     (at(fx, fy + 1, k) * (1 - ax) + at(fx + 1, fy + 1, k) * ax) * ay;
    }
};

// A vertex in target pixels (x right, y down), its texture coordinates and colour (0..1).
struct OracleVert {
    float x, y, u, v;
    float c[4];
};

inline float srgb_decode(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
inline float srgb_encode(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f; }

// One triangle blended over p. A pixel whose centre lies within a pixel of an edge or of the clip
// rectangle's border (x0, y0, x1, y1) is not compared from then on; a pixel well inside that
// receives an opaque fragment is compared again, with that fragment's colour.
inline void blend_triangle(Picture& p, const OracleVert* v, const OracleTexture& tex, const float clip[4], bool srgb) {
    const float area = (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[1].y - v[0].y) * (v[2].x - v[0].x);
    if (std::fabs(area) < 1e-6f) return;
    const float lo_x = std::fmax(std::fmin(std::fmin(v[0].x, v[1].x), v[2].x) - 1, std::fmax(clip[0] - 1, 0.0f));
    const float hi_x = std::fmin(std::fmax(std::fmax(v[0].x, v[1].x), v[2].x) + 1, std::fmin(clip[2] + 1, (float)p.w));
    const float lo_y = std::fmax(std::fmin(std::fmin(v[0].y, v[1].y), v[2].y) - 1, std::fmax(clip[1] - 1, 0.0f));
    const float hi_y = std::fmin(std::fmax(std::fmax(v[0].y, v[1].y), v[2].y) + 1, std::fmin(clip[3] + 1, (float)p.h));
    if (hi_x <= lo_x || hi_y <= lo_y) return;
    for (uint32_t y = (uint32_t)lo_y; y < (uint32_t)std::ceil(hi_y) && y < p.h; y++)
        for (uint32_t x = (uint32_t)lo_x; x < (uint32_t)std::ceil(hi_x) && x < p.w; x++) {
            const float cx = (float)x + 0.5f, cy = (float)y + 0.5f;
            if (cx < clip[0] - 1 || cy < clip[1] - 1 || cx > clip[2] + 1 || cy > clip[3] + 1) continue;
            const bool clip_edge = cx < clip[0] + 1 || cy < clip[1] + 1 || cx > clip[2] - 1 || cy > clip[3] - 1;
            float e[3];
            bool near = false;
            for (int i = 0; i < 3; i++) {
                const OracleVert& a = v[(i + 1) % 3];
                const OracleVert& b = v[(i + 2) % 3];
                const float ex = b.x - a.x, ey = b.y - a.y;
                e[i] = ((cx - a.x) * ey - (cy - a.y) * ex) / -area;  // barycentric weight of vertex i
                const float len2 = ex * ex + ey * ey;
                float t = len2 > 0 ? ((cx - a.x) * ex + (cy - a.y) * ey) / len2 : 0;
                t = t < 0 ? 0 : t > 1 ? 1 : t;
                const float dx = cx - (a.x + t * ex), dy = cy - (a.y + t * ey);
                if (dx * dx + dy * dy < 1.0f) near = true;
            }
            const bool in = e[0] >= 0 && e[1] >= 0 && e[2] >= 0;
            const size_t i = (size_t)y * p.w + x;
            if (near || (in && clip_edge)) {
                p.mask[i] = 0;
                continue;
            }
            if (!in) continue;
            const float u = e[0] * v[0].u + e[1] * v[1].u + e[2] * v[2].u;
            const float tv = e[0] * v[0].v + e[1] * v[1].v + e[2] * v[2].v;
            float t[4], src[4];
            tex.sample(u, tv, t);
            for (int k = 0; k < 4; k++) src[k] = (e[0] * v[0].c[k] + e[1] * v[1].c[k] + e[2] * v[2].c[k]) * t[k];
            const float a = src[3];
            uint8_t* px = &p.rgba[4 * i];
            for (int k = 0; k < 3; k++) {
                const float d = srgb ? srgb_decode(px[k] / 255.0f) : px[k] / 255.0f;
                float r = src[k] * a + d * (1 - a);
                r = r < 0 ? 0 : r > 1 ? 1 : r;
                px[k] = (uint8_t)std::lround((srgb ? srgb_encode(r) : r) * 255.0f);
            }
            const float ra = std::fmin(a + px[3] / 255.0f * (1 - a), 1.0f);
            px[3] = (uint8_t)std::lround(ra * 255.0f);
            if (a >= 1.0f) p.mask[i] = 1;
        }
}

// Compares within tol per channel; on a mismatch writes name-actual.png, name-expected.png and
// name-diff.png and returns a description of the first differing pixel.
inline std::string picture_diff(const Picture& want, const std::vector<uint8_t>& got, const std::string& name,
                                int tol = 1) {
    if (got.size() != want.rgba.size()) return "size differs";
    size_t bad = 0, first = SIZE_MAX;
    std::vector<uint8_t> diff(got.size(), 0);
    for (size_t i = 0; i < want.mask.size(); i++) {
        diff[4 * i + 3] = 255;
        if (!want.mask[i]) continue;
        for (int k = 0; k < 4; k++) {
            const int d = std::abs((int)got[4 * i + k] - (int)want.rgba[4 * i + k]);
            if (d > tol) {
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
