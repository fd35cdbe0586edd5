// A stream test picture: eight vertical colour bars (white, then the primaries and secondaries,
// then black), 8-bit with opaque alpha, in the channel order the caller reads it in.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> stream_bars(int w, int h) {
    static const uint8_t c[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                    {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    std::vector<uint8_t> v((size_t)w * h * 4);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const uint8_t* k = c[i * 8 / w];
            uint8_t* p = &v[((size_t)j * w + i) * 4];
            p[0] = k[0], p[1] = k[1], p[2] = k[2], p[3] = 255;
        }
    return v;
}
