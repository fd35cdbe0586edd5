// Shared by the mixing engine's tests: a voice over wave buffers in the test's own memory, a
// renderer record around it (no device, no thread), and the plain signal measures the tests
// compare with: a sine fit by least squares (amplitude, and what is left over: THD+N) and a
// frequency found by scanning a windowed DFT.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/audio_voice.h"
#include "audio/audren.h"

namespace sm {

// One renderer of one voice, rendered by hand.
struct Rig {
    AudioRenderer r{};
    ServerVoice v{};
    explicit Rig(int rate = 48000, int frames = 240) {
        r.param.sample_rate = rate;
        r.param.sample_count = frames;
        r.param.voice_count = 1;
        r.voices = &v;
        v.in.in_use = 1;
        v.in.channel_count = 1;
        v.in.sample_rate = (uint32_t)rate;
        v.in.pitch = 1;
        v.in.volume = 1;
        v.in.splitter_id = ~0u;
        v.state = SV_STARTED;
    }
    void buffer(int slot, const void* data, uint64_t size, int32_t start, int32_t end) {
        AudrenWaveBuffer& b = v.buffers[slot];
        b = AudrenWaveBuffer{};
        b.address = (uint64_t)(uintptr_t)data;
        b.size = size;
        b.start = start;
        b.end = end;
        v.valid[slot] = 1;
    }
    // Periods rendered and advanced: each channel's samples one after another.
    std::vector<std::vector<float>> play(int periods, int fast = 1) {
        const int n = r.param.sample_count, cc = (int)v.in.channel_count;
        std::vector<std::vector<float>> out(cc);
        static float block[6][1024];
        for (int p = 0; p < periods; p++) {
            audio_voice_render(&r, &v, block, n, fast);
            audio_voices_advance(&r);
            for (int c = 0; c < cc; c++) out[c].insert(out[c].end(), block[c], block[c] + n);
        }
        return out;
    }
};

// a sin + b cos + c fit at frequency f (cycles per sample); the fit's amplitude and the RMS of
// what is left.
struct SineFit {
    double amplitude, residual_rms;
};
inline SineFit fit_sine(const std::vector<float>& x, double f, size_t from = 0) {
    double m[3][3] = {}, y[3] = {};
    for (size_t i = from; i < x.size(); i++) {
        const double w = 2 * M_PI * f * (double)i, b[3] = {std::sin(w), std::cos(w), 1.0};
        for (int r = 0; r < 3; r++) {
            y[r] += b[r] * x[i];
            for (int c = 0; c < 3; c++) m[r][c] += b[r] * b[c];
        }
    }
    // Gaussian elimination of the 3 x 3 system.
    for (int k = 0; k < 3; k++)
        for (int r = k + 1; r < 3; r++) {
            const double q = m[r][k] / m[k][k];
            for (int c = k; c < 3; c++) m[r][c] -= q * m[k][c];
            y[r] -= q * y[k];
        }
    double s[3];
    for (int k = 2; k >= 0; k--) {
        double acc = y[k];
        for (int c = k + 1; c < 3; c++) acc -= m[k][c] * s[c];
        s[k] = acc / m[k][k];
    }
    double res = 0;
    for (size_t i = from; i < x.size(); i++) {
        const double w = 2 * M_PI * f * (double)i;
        const double e = x[i] - (s[0] * std::sin(w) + s[1] * std::cos(w) + s[2]);
        res += e * e;
    }
    return SineFit{std::hypot(s[0], s[1]), std::sqrt(res / (double)(x.size() - from))};
}

// The frequency (cycles per sample) of the strongest component between lo and hi, from a
// Hann-windowed DFT evaluated every step.
inline double peak_frequency(const std::vector<float>& x, double lo, double hi, double step) {
    double best = lo, best_mag = -1;
    const size_t n = x.size();
    for (double f = lo; f <= hi; f += step) {
        double re = 0, im = 0;
        for (size_t i = 0; i < n; i++) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (double)i / (double)(n - 1));
            re += w * x[i] * std::cos(2 * M_PI * f * (double)i);
            im -= w * x[i] * std::sin(2 * M_PI * f * (double)i);
        }
        const double mag = re * re + im * im;
        if (mag > best_mag) {
            best_mag = mag;
            best = f;
        }
    }
    return best;
}

}  // namespace sm
