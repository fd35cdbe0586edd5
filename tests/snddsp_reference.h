// Shared by the effects' tests: the delay and the I3DL2 reverb written out plainly from their
// descriptions, each a function of its parameter record and whole input (every channel's
// samples), sharing no code with the runtime's objects. The sound of a renderer's effects is
// compared with them, sample by sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/audio_effects.h"
#include "audio/audio_reverb.h"

namespace dsp_ref {

using Bufs = std::vector<std::vector<float>>;

// The delay written out plainly: one ring per channel, the read one count behind the write.
inline Bufs reference_delay(const AudrenDelayParam& p, const Bufs& in) {
    const int cc = p.channels, n = (int)in[0].size();
    // The rate is in Hz as Q14, so the division gives whole samples per millisecond: 48000 Hz
    // makes 48, and a delay of 20 makes 960. The floor of 1 keeps i % len defined.
    const int len = (int)std::max<uint32_t>(p.delay * (p.sample_rate / 16384000u), 1);
    std::vector<std::vector<float>> ring(cc, std::vector<float>(len));
    std::vector<float> hist(cc);
    const float fb = p.feedback / 16384.0f, s = p.spread / 16384.0f, lp = p.lowpass / 16384.0f * 0.95f;
    const int partners4[4][2] = {{1, 2}, {0, 3}, {0, 3}, {1, 2}};
    // Row 3 is only a filler, since channel 3 of six feeds back to itself alone.
    const int partners6[6][2] = {{2, 4}, {2, 5}, {0, 1}, {0, 0}, {0, 5}, {1, 4}};
    Bufs out(cc, std::vector<float>(n));
    for (int i = 0; i < n; i++) {
        const int slot = i % len;
        std::vector<float> y(cc);
        // The slot still holds the sample written len frames ago; it must be read before this
        // frame overwrites it.
        for (int c = 0; c < cc; c++) y[c] = ring[c][slot];
        for (int c = 0; c < cc; c++) {
            float f;
            if (cc == 1 || (cc == 6 && c == 3))
                f = fb * y[c];
            else if (cc == 2)
                f = (1 - s) * fb * 0.98f * y[c] + s * fb * 0.98f * y[1 - c];
            else {
                const int* w = cc == 4 ? partners4[c] : partners6[c];
                // Spread moves feedback from the channel to its two partners, half each, so the
                // weights always add up to 0.98 fb.
                f = (1 - s) * fb * 0.98f * y[c] + s * fb * 0.98f / 2 * (y[w[0]] + y[w[1]]);
            }
            const float x = in[c][i] * 64;
            // The low-pass sits inside the loop, so each repeat is filtered again.
            hist[c] = hist[c] * lp + (p.in_gain / 16384.0f * x + f) * (1 - lp);
            ring[c][slot] = hist[c];
            out[c][i] = (x * (p.dry_gain / 16384.0f) + y[c] * (p.out_gain / 16384.0f)) / 64;
        }
    }
    return out;
}

// One line of the I3DL2 reverb: a ring with its own read and write positions.
struct Ring {
    std::vector<float> d;
    int r = 0, w = 0;
    // The extra slot lets a distance of cap itself fit: cap 240 gives 241 slots, w starts at 240,
    // and a value comes out 240 steps after it went in.
    explicit Ring(int cap, int dist) : d(cap + 1), w(dist % (cap + 1)) {}
    float step(float v) {
        d[w] = v;
        const float o = d[r];
        w = (w + 1) % (int)d.size();
        r = (r + 1) % (int)d.size();
        return o;
    }
};

// The I3DL2 reverb written out plainly: each line a ring with its own read and write positions.
inline Bufs reference_i3dl2(const Reverb3dParam& p, const Bufs& in) {
    const double M100[4] = {45.704, 82.782, 149.94, 271.58}, M0[4] = {5, 6, 13, 14};
    const double D1[4] = {17, 13, 9, 7}, D2[4] = {19, 11, 10, 6};
    const double TT[20] = {0.017136, 0.059154, 0.16173, 0.39019, 0.42526, 0.45541, 0.68974, 0.74591, 0.83384, 0.8595,
                           0,        0.075024, 0.16879, 0.2999,  0.33744, 0.3719,  0.59901, 0.71674, 0.81786, 0.85166};
    const float TG[20] = {0.67096f, 0.61027f, 1.0f,     0.3568f,  0.68361f, 0.65978f, 0.51939f,
                          0.24712f, 0.45945f, 0.45021f, 0.64196f, 0.54879f, 0.92925f, 0.3827f,
                          0.72867f, 0.69794f, 0.5464f,  0.24563f, 0.45214f, 0.44042f};
    const int TC[7][20] = {{}, {}, {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1}, {},
                           {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3}, {},
                           {4, 5, 0, 5, 0, 5, 1, 5, 1, 5, 1, 5, 2, 5, 2, 5, 2, 5, 2, 5}};
    const int cc = p.channels, n = (int)in[0].size(), k = (int)p.sample_rate / 1000;
    const double sr = p.sample_rate;
    // Hundredths of a decibel to a linear factor: -600 gives about 0.501, anything from 0 up gives
    // 1, and -10600 or less gives exactly 0.
    auto G = [](double mb) { return mb >= 0 ? 1.0 : mb / 2000 <= -5.3 ? 0.0 : std::pow(10, mb / 2000); };
    const float eg = (float)G(p.room_gain + p.reflections_gain), lg = (float)G(p.room_gain + p.reverb_gain);
    float pg = 0, pt = 1;
    if (p.room_hf < 0) {
        const double pp = p.room_hf / 2000 <= -5.3 ? 0 : std::pow(10, p.room_hf / 2000.0);
        const double b = 1 - pp, c = std::cos(p.hf_reference * 256 / sr * M_PI / 180), q = 2 - 2 * pp * c;
        // The smaller root of b a² - q a + b = 0; the two roots multiply to 1, so this is the
        // stable one. Since pg + pt is 1, the low-pass leaves a constant input at its level.
        const double a = (q - std::sqrt(q * q - 4 * b * b)) / (2 * b);
        pg = (float)a, pt = (float)(1 - a);
    }
    const int rt = (int)std::nearbyint((p.reflection_delay + (double)p.reverb_delay) * 1000 * k);
    const float gd = (float)(p.diffusion * 0.6 * 0.01), gd2 = -0.9f * gd;
    std::vector<Ring> fdn, a1, a2;
    float dir[4], cur[4], outc[4], hist[4] = {};
    const double wv = p.hf_reference * 64 / sr * M_PI / 180, t = std::cos(wv) / std::sin(wv);
    for (int i = 0; i < 4; i++) {
        const int cap = (int)std::nearbyint(M100[i] * k);
        const int nn = (int)std::nearbyint((M0[i] + (M100[i] - M0[i]) * p.density / 100) * k);
        const int c1 = (int)std::nearbyint(D1[i] * k), c2 = (int)std::nearbyint(D2[i] * k);
        fdn.emplace_back(cap, nn);
        a1.emplace_back(c1, c1);
        a2.emplace_back(c2, c2);
        // Decibels to lose in one pass round the line and its two all-passes, for a fall of 60 dB
        // in decay_time. With 3922 samples, 1.2 s and 48 kHz, e1 is about -4.09; e2 is the
        // high-frequency loss.
        const double e1 = -60.0 * (nn + c1 + c2) / (p.decay_time * sr), e2 = e1 / p.hf_decay_ratio;
        const double x1 = (e2 - e1) / 40, x2 = (e1 + e2) / 40;
        const double P = x1 >= 0 ? 1 : x1 <= -5.3 ? 0 : std::pow(10, x1);
        const double g = 0.7071 * (x2 >= 0 ? 1 : x2 <= -5.3 ? 0 : std::pow(10, x2));
        // These three make a first-order shelf whose gain, apart from the 0.7071, is e1 dB at zero
        // frequency and e2 dB at half the sample rate.
        dir[i] = (float)((P * t + 1) * g / (t + P));
        cur[i] = (float)((1 - P * t) * g / (t + P));
        outc[i] = (float)((t - P) / (t + P));
    }
    int et[20];
    for (int j = 0; j < 20; j++)
        et[j] = (int)std::nearbyint((p.reflection_delay * 1000.0 + (p.reverb_delay * 0.9998 + 0.02) * TT[j] * 1000) * k);
    const int pcap = 400 * k;
    std::vector<float> pre(pcap + 1);
    int pw = pcap;  // made with its distance at the full length
    float pprev = 0;
    Ring centre(5 * k, 5 * k);
    Bufs out(cc, std::vector<float>(n));
    // Taps are read before the frame's own sample is stored, so tap(0) is the previous frame's. A
    // distance beyond pcap could make the index negative.
    auto tap = [&](int dist) { return pre[(pw - 1 - dist + pcap + 1) % (pcap + 1)]; };
    for (int f = 0; f < n; f++) {
        float E[6] = {};
        const float late = tap(rt);
        for (int j = 0; j < 20; j++) E[cc == 1 ? 0 : TC[cc][j]] += tap(et[j]) * TG[j] * (cc == 6 ? 2 : 1);
        float s = 0;
        for (int c = 0; c < cc; c++) s += in[c][f];
        pprev = s * pt + pprev * pg;
        pre[pw] = pprev;
        pw = (pw + 1) % (pcap + 1);
        float r[4], L[4];
        for (int i = 0; i < 4; i++) {
            // Only a look: the ring moves on when L[i] is stored below.
            const float d = fdn[i].d[fdn[i].r];
            r[i] = dir[i] * d + hist[i];
            hist[i] = d * cur[i] + outc[i] * r[i];
        }
        // Each output sums two lines, which raises the level by the square root of 2; the 0.7071
        // in g cancels that.
        const float F[4] = {r[2] + r[1], -r[0] - r[3], r[0] - r[3], r[1] - r[2]};
        for (int i = 0; i < 4; i++) {
            // First of two all-passes in series. The look at the ring sees the same sample that
            // step then returns, because the distance is never 0.
            const float h = lg * late + F[i] - gd * a1[i].d[a1[i].r];
            const float v1 = gd * h + a1[i].step(h);
            const float z = v1 - gd2 * a2[i].d[a2[i].r];
            L[i] = gd2 * z + a2[i].step(z);
            fdn[i].step(L[i]);
        }
        for (int c = 0; c < cc; c++) {
            if (cc == 6 && c == 4)
                out[4][f] += p.dry_gain * in[4][f] + eg * E[4] + centre.step((L[2] - L[3]) * 0.5f);
            else
                out[c][f] = p.dry_gain * in[c][f] + eg * E[c] + L[c == 5 ? 3 : c];
        }
        if (cc == 1) out[0][f] += L[1];
    }
    return out;
}

}  // namespace dsp_ref
