// Synthetic movie frames and their encoding with libvpx, shared by the sample game's build (its
// movie), the codec tests (their streams) and the codec bench (its 1080p clip). A frame is
// colour bars with a row of eight 16x16 cells at the top left that shows the frame number in
// binary, most significant bit first (light cell 1, dark cell 0).
#pragma once

#include <cstdint>
#include <vector>

// The bars' colours (Y, U, V), left to right.
inline constexpr uint8_t MOVIE_BARS[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                             {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
inline constexpr uint32_t MOVIE_CELL = 16;

// Frame n as tight I420 planes: luma w x h, then U and V of (w + 1) / 2 x (h + 1) / 2 each.
std::vector<uint8_t> movie_frame(uint32_t w, uint32_t h, uint32_t n);
// Y, U and V the source has at a pixel.
void movie_yuv_at(uint32_t w, uint32_t x, uint32_t y, uint32_t n, uint8_t yuv[3]);

struct MovieEncode {
    int vp9 = 1;
    uint32_t w = 0, h = 0;
    uint32_t frames = 0;
    uint32_t first = 0;    // number of the first frame
    int lossless = 0;      // VP9 lossless, VP8 quantizer 0
};
// One packet per frame (no look-ahead), the first a key frame; empty on an encoder failure.
std::vector<std::vector<uint8_t>> movie_encode(const MovieEncode& e);

// The frame number shown by an RGBA picture (rows stride bytes apart).
uint32_t movie_number_rgba(const uint8_t* rgba, uint64_t stride);
