// Movie picture conversion: an 8-bit 4:2:0 picture (three planes with their own strides) into
// packed RGBA or tight NV12, and the layout of native images in an image pool. Plain functions in
// 16.16 fixed point that allocate nothing and take no lock; the decoders call them with the
// virtual core held.
#pragma once

#include <cstdint>

// Colour spaces a picture may name.
enum : int { CV_CS_UNKNOWN = 0, CV_CS_BT601 = 1, CV_CS_BT709 = 2, CV_CS_OTHER = 3 };

// A decoded picture as the conversions read it: displayed size, colour space and range (full 1,
// studio 0), and the luma then the two chroma planes (each (w + 1) / 2 by (h + 1) / 2).
struct CvPic {
    uint32_t w, h;
    int cs;
    int full;
    const uint8_t* plane[3];
    int64_t stride[3];
};

// w x h RGBA pixels (R, G, B, A = 255) into dst, rows stride bytes apart.
void to_rgba(const CvPic* p, uint8_t* dst, uint32_t w, uint32_t h, uint64_t stride);
// w x h luma bytes, then w x h / 2 bytes of U, V pairs, both with row pitch w, into dst.
void to_nv12(const CvPic* p, uint8_t* dst, uint32_t w, uint32_t h);
// Row pitch and byte size of one native image: 4 w rounded up to 64, and the pitch times h
// rounded up to 16384.
uint64_t native_stride(uint32_t w);
uint64_t native_size(uint32_t w, uint32_t h);
