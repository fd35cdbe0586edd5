// Fuzz target of the CPU ASTC decoder: any blocks, at any footprint (supported or not) and image
// size, decode without a read or write outside the exactly sized buffers; an unsupported
// footprint writes nothing; an invalid block is all magenta; and the image holds each block's
// texels as the block decoder gives them, clipped at the edges.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/tex/tex_astc.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 + 16) return 0;
    // Footprints 2 to 13 in each direction: the supported 4 to 12 and their neighbours.
    const uint32_t bw = 2 + data[0] % 12, bh = 2 + data[1] % 12;
    const uint32_t width = 1 + data[2] % 96, height = 1 + data[3] % 96;
    const bool srgb = data[4] & 1;
    data += 5;
    size -= 5;
    const bool ok = astc_footprint_ok(bw, bh);

    // The block of the first 16 bytes alone.
    uint8_t* one = new uint8_t[bw * bh * 4];
    memset(one, 0xCD, bw * bh * 4);
    const bool valid = astc_decode_block(data, bw, bh, srgb, one);
    if (!ok) {
        check(!valid);
        for (uint32_t i = 0; i < bw * bh * 4; ++i) check(one[i] == 0xCD);
    } else if (!valid) {
        for (uint32_t t = 0; t < bw * bh; ++t) check(memcmp(one + 4 * t, ASTC_MAGENTA, 4) == 0);
    }
    delete[] one;

    // The image: the input's blocks over and over.
    const uint32_t bx = (width + bw - 1) / bw, by = (height + bh - 1) / bh;
    const size_t nblocks = (size_t)bx * by, have = size / 16;
    uint8_t* blocks = new uint8_t[nblocks * 16];
    for (size_t i = 0; i < nblocks; ++i) memcpy(blocks + i * 16, data + i % have * 16, 16);
    uint8_t* img = new uint8_t[(size_t)width * height * 4];
    memset(img, 0xCD, (size_t)width * height * 4);
    astc_decode_ldr(blocks, width, height, bw, bh, srgb, img);
    if (!ok) {
        for (size_t i = 0; i < (size_t)width * height * 4; ++i) check(img[i] == 0xCD);
    } else {
        uint8_t tex[12 * 12 * 4];
        for (uint32_t j = 0; j < by; ++j)
            for (uint32_t i = 0; i < bx; ++i) {
                astc_decode_block(blocks + ((size_t)j * bx + i) * 16, bw, bh, srgb, tex);
                for (uint32_t y = 0; y < bh && j * bh + y < height; ++y)
                    for (uint32_t x = 0; x < bw && i * bw + x < width; ++x)
                        check(memcmp(img + ((size_t)(j * bh + y) * width + i * bw + x) * 4, tex + 4 * (y * bw + x), 4) == 0);
            }
    }
    delete[] img;
    delete[] blocks;
    return 0;
}
