// The stream tests' signals: a picture of colour bars to send, and the notes of a sound received.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// Eight vertical colour bars (white, then the primaries and secondaries, then black), 8-bit with
// opaque alpha, in the channel order the caller reads it in.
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

// The notes of 48 kHz sound in 50 ms blocks: L where 440 Hz has ten times the power of 660 Hz
// (Goertzel's power at both), H the other way round, . for silence, ? for the rest.
inline std::string stream_notes(const std::vector<float>& pcm) {
    auto power = [&](size_t from, double hz) {
        const double w = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
        double a = 0, b = 0;
        for (size_t i = from; i < from + 2400; i++) {
            const double v = pcm[i] + w * a - b;
            b = a;
            a = v;
        }
        return a * a + b * b - w * a * b;
    };
    std::string notes;
    for (size_t f = 0; f + 2400 <= pcm.size(); f += 2400) {
        double e = 0;
        for (size_t i = f; i < f + 2400; i++) e += pcm[i] * pcm[i];
        const double lo = power(f, 440), hi = power(f, 660);
        notes += e < 2400 * 1e-6 ? '.' : lo > 10 * hi ? 'L' : hi > 10 * lo ? 'H' : '?';
    }
    return notes;
}
