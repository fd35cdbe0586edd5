// The delay, reverb and compressor DSP objects. Coefficients are worked out in double and kept as
// floats; the delay and the reverb run on samples scaled by 64.
#include "audio/audio_effects.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

// Every effect takes its serial from this one counter; creation adds atomically, so two effects
// made at once on different threads still get different numbers, the first being 1.
uint32_t g_serial;

// Nearest integer, ties to even (the default rounding mode).
uint32_t round_u(double v) { return v <= 0 ? 0u : (uint32_t)std::nearbyint(v); }

// 10^y, 1 for y at or above 0 and 0 for y at or below -5.3.
double pow10_clamped(double y) { return y >= 0 ? 1.0 : y <= -5.3 ? 0.0 : std::pow(10.0, y); }

// Keeps the tables that are indexed by channel count, and the six-entry per-frame arrays, within
// bounds: 3 and 5 have no cross-feed pairs or early-tap row.
bool channels_ok(uint32_t c, uint32_t cmax) { return (c == 1 || c == 2 || c == 4 || c == 6) && c <= cmax; }

// The slot at `at`, then v written there and the line advanced; a line of count 0 keeps one slot.
inline float line_read(const DelayLine& l) { return l.data[l.at]; }
inline void line_write(DelayLine& l, float v) {
    l.data[l.at] = v;
    // Reading the slot before this write gives a delay of count samples, since the head returns to
    // a slot only after a full round.
    if (++l.at >= std::max(l.count, 1u)) l.at = 0;
}
inline float line_tap(const DelayLine& l, int64_t idx) {
    // An index equal to max is in range because make_line allocates max + 1 floats.
    if (idx < 0 || idx > (int64_t)l.max) rt_fatal("audio effect delay tap bounds");
    return l.data[idx];
}

// The buffer starts zeroed, so a new line plays silence until its first round is over. It is
// released in audio_effect_free.
void make_line(DelayLine& l, uint32_t max) {
    l.data = (float*)calloc((size_t)max + 1, sizeof(float));
    if (!l.data) rt_fatal("audio effect delay allocation");
    l.max = l.count = max;
    l.at = 0;
}

// ---- delay ----

// Feedback, spread or low-pass above 1 makes the line's loop grow without end, until it holds
// infinities and then not a number for good.
bool delay_ok(const AudrenDelayParam& p) {
    // The rate is in Hz times 16384, so these limits keep the samples per millisecond (rate /
    // 16384000) within 1 to 192. With at most 20000 ms that is 3,840,000 samples a line, well
    // inside 32 bits.
    return channels_ok(p.channels, p.channel_max) && p.sample_rate >= 1000u * 16384u &&
           p.sample_rate < 193000u * 16384u && p.delay_max <= 20000 && p.delay <= p.delay_max &&
           p.feedback <= 16384 && p.spread <= 16384 && p.lowpass <= 16384;
}

// Stops the program where delay_ok only reports; audio_effect_bytes uses the latter so that it can
// answer 0 instead.
void delay_validate(const AudrenDelayParam& p) {
    if (!delay_ok(p)) rt_fatal("audio delay parameters");
}

// Channel count, rate and longest delay determined the size of the lines at creation, so a change
// of one of them cannot be applied to a live object and is fatal.
void delay_update(EffectDsp* d, const AudrenDelayParam& p) {
    delay_validate(p);
    const bool held = d->p.delay.sample_rate != 0;  // zero until the first update at creation
    if (p.channels != d->channels ||
        (held && (p.sample_rate != d->p.delay.sample_rate || p.delay_max != d->p.delay.delay_max)))
        rt_fatal("audio delay requires reset");
    d->p.delay = p;
}

// Cross-feed partners of 4 and 6 channels; -1 where a channel takes none.
constexpr int8_t CROSS4[4][2] = {{1, 2}, {0, 3}, {0, 3}, {1, 2}};
// Channel 3 has no partners; delay_process must catch it before using this row, or it would index
// y with -1.
constexpr int8_t CROSS6[6][2] = {{2, 4}, {2, 5}, {0, 1}, {-1, -1}, {0, 5}, {1, 4}};

// All channels' old samples are read before a line is written, so cross-feed mixes samples of the
// same age whatever the channel order.
void delay_process(EffectDsp* d, float* const* in, float* const* out, int frames) {
    const AudrenDelayParam& p = d->p.delay;
    const uint32_t cc = d->channels;
    // Parameters are fixed point with 16384 as 1. The 0.95 lets at least a twentieth of the new
    // signal through the low-pass even at its highest setting.
    const float fb = p.feedback / 16384.0f, s = p.spread / 16384.0f, lp = p.lowpass / 16384.0f * 0.95f;
    const float gi = p.in_gain / 16384.0f, go = p.out_gain / 16384.0f, gd = p.dry_gain / 16384.0f;
    // Spread moves feedback from a channel to its partners without changing the total: feedback 1
    // and spread 0.5 give own 0.49 and cross2 0.49, or two partners at 0.245 each, 0.98 in all.
    const float own = (1.0f - s) * fb * 0.98f, cross2 = s * fb * 0.98f, cross = s * fb * 0.98f / 2.0f;
    for (int i = 0; i < frames; i++) {
        float x[6], y[6];
        for (uint32_t c = 0; c < cc; c++) {
            x[c] = in[c][i] * 64.0f;
            y[c] = line_read(d->line[c]);
        }
        for (uint32_t c = 0; c < cc; c++) {
            float f;
            if (cc == 1 || (cc == 6 && c == 3))
                f = fb * y[c];
            else if (cc == 2)
                f = own * y[c] + cross2 * y[1 - c];
            else {
                const int8_t* w = cc == 4 ? CROSS4[c] : CROSS6[c];
                f = own * y[c] + cross * (y[w[0]] + y[w[1]]);
            }
            // One-pole low-pass inside the loop: the weights add up to 1, and each pass round the
            // line is filtered again, so later echoes are duller.
            const float v = d->history[c] * lp + (gi * x[c] + f) * (1.0f - lp);
            d->history[c] = v;
            line_write(d->line[c], v);
        }
        for (uint32_t c = 0; c < cc; c++) out[c][i] = (x[c] * gd + y[c] * go) / 64.0f;
    }
}

// ---- reverb ----

constexpr double MAIN_MS[4][4] = {{53.953247, 79.192566, 116.23877, 130.6153},
                                  {53.953247, 79.192566, 116.23877, 170.6153},
                                  {5, 10, 5, 10},
                                  {47.03, 71, 103, 170}};
// Rows follow late_mode, as in MAIN_MS. Creation sizes the lines from row 1 of MAIN_MS and row 0
// of this table, which hold the largest value of each column; a larger value put in another row
// would be clamped to the line's length.
constexpr double ALLPASS_MS[4][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}};
constexpr double EARLY_MS[5][10] = {{0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0},
                                    {0, 11.8, 5.5, 11.2, 10.4, 38.1, 22.2, 29.6, 21.2, 24.8},
                                    {0, 41.5, 20.5, 41.3, 0, 29.5, 33.8, 45.2, 46.8, 0},
                                    {33.1, 43.3, 22.8, 37.9, 14.9, 35.3, 17.9, 34.2, 0, 43.3},
                                    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
constexpr double EARLY_GAIN[5][10] = {{0.70, 0.68, 0.70, 0.68, 0.70, 0.68, 0.70, 0.68, 0.68, 0.68},
                                      {0.70, 0.68, 0.70, 0.68, 0.70, 0.68, 0.70, 0.68, 0.68, 0.68},
                                      {0.68, 0.68, 0.5, 0.70, 0.70, 0.68, 0.5, 0.68, 0.68, 0.70},
                                      {0.68, 0, 0.93, 0.92, 0.87, 0.86, 0.94, 0.81, 0.80, 0.77},
                                      {0.76, 0.65, 0, 0, 0, 0, 0, 0, 0, 0}};
// Indexed by early_mode, not late_mode: the wait before the early line feeds the late part.
constexpr double LATE_MS[5] = {12.5, 40, 50, 50, 0};
// Output channel of each early tap, by channel count; the empty rows are counts that channels_ok
// refuses. With six channels no tap names channel 5, which reverb_process fills from all taps.
constexpr uint8_t EARLY_CHANNEL[7][10] = {{},
                                          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                          {0, 0, 1, 1, 0, 1, 0, 0, 1, 1},
                                          {},
                                          {0, 0, 1, 1, 0, 1, 2, 2, 3, 3},
                                          {},
                                          {0, 0, 1, 1, 4, 4, 2, 2, 3, 3}};

// A coloration outside 0..1 makes the all-pass coefficient 1 or more in size: the late lines
// would grow without end.
bool reverb_ok(const AudrenReverbParam& p) {
    // Here the rate is in kHz times 16384, unlike the delay's, so the limits mean 1 to 192 samples
    // a millisecond. Decay and hf_decay must be at least 1 because reverb_update divides by them;
    // the unsigned casts also refuse negative modes.
    return channels_ok(p.channels, p.channel_max) && p.sample_rate >= 16384 && p.sample_rate <= 3145728 &&
           (uint32_t)p.early_mode <= 4 && (uint32_t)p.late_mode <= 3 && p.decay >= 1 && p.hf_decay >= 1 &&
           p.pre_delay >= 0 && p.coloration >= 0 && p.coloration <= 16384;
}

void reverb_validate(const AudrenReverbParam& p) {
    if (!reverb_ok(p)) rt_fatal("audio standard reverb parameters");
}

// Derives all coefficients from the parameters. It moves the heads of the main and all-pass lines
// to 0 and clears the filter history, but leaves the samples in the lines.
void reverb_update(EffectDsp* d, const AudrenReverbParam& p) {
    reverb_validate(p);
    if (p.channels != d->channels) rt_fatal("audio reverb requires reset");
    d->p.reverb = p;
    // The new gains are already stored and take effect; only the derived times and coefficients
    // stay as they were.
    if (p.status >= 2) return;
    const double k = p.sample_rate >> 14, pre = p.pre_delay / 16384.0;
    const uint32_t e = (uint32_t)p.early_mode, l = (uint32_t)p.late_mode;
    const uint32_t emax = d->line[8].max;
    for (int j = 0; j < 10; j++) {
        // The taps are read before the current input is written, so the extra 1 makes a 0 ms tap
        // read the previous frame rather than the slot about to be overwritten, which is the
        // oldest. At 48 samples a millisecond, 3.5 ms gives 168 + 1.
        d->early_time[j] = std::min(round_u((EARLY_MS[e][j] + pre) * k), emax) + 1;
        d->early_gain[j] = (float)(EARLY_GAIN[e][j] * p.early_gain / 16384.0);
    }
    // Taps 4 and 5 go one to each channel of a stereo pair, so halving both keeps the balance.
    if (d->channels == 2) {
        d->early_gain[4] *= 0.5f;
        d->early_gain[5] *= 0.5f;
    }
    d->pre_time = std::min(round_u((LATE_MS[e] + pre) * k), emax);
    // Cosine of the phase step per sample of a tone near 3,556 Hz, where the low-pass below is
    // fitted: 26.7 degrees at 48 kHz.
    const double c = std::cos((1280.0 / k) * M_PI / 180.0);
    d->decay_rate = (float)((1.0 - p.coloration / 16384.0) * 0.6);
    const double h = p.hf_decay / 16384.0;
    for (int i = 0; i < 4; i++) {
        DelayLine &m = d->line[i], &a = d->line[4 + i];
        m.count = std::min(round_u(MAIN_MS[l][i] * k), m.max);
        m.at = 0;
        a.count = std::min(round_u(ALLPASS_MS[l][i] * k), a.max);
        a.at = 0;
        // Thousand times the base-10 exponent of the loss per pass, such that the level falls by
        // 60 dB in the decay time. For 2590 + 336 samples, 48 a millisecond and a decay of 1 s, x
        // is -182.9 and g about 0.656.
        const double x = -3.0 * (m.count + a.count) / (p.decay / 16384.0 * k);
        double lpa = 0;
        if (h < 0.995) {
            // pp is the extra loss, as a power ratio, that the tone needs to decay in h times the
            // decay time. Setting the one-pole filter's power response equal to pp gives b·a² -
            // q·a + b = 0; the smaller root is taken, as the two multiply to 1 and a stable filter
            // needs the one below 1.
            const double y = (x / 10.0) * (2.0 * (1.0 / h - 1.0) / 100.0);
            const double pp = pow10_clamped(y), b = 1.0 - pp, q = 2.0 - 2.0 * pp * c;
            // p of 1 makes the formula 0/0: no low-pass then.
            lpa = b == 0 ? 0.0 : (q - std::sqrt(std::max(q * q - 4.0 * b * b, 0.0))) / (2.0 * b);
        }
        const double g = pow10_clamped(x / 1000.0);
        // The factor 1 - lpa gives the low-pass unity gain at 0 Hz. The 0.7071 offsets the mixing
        // in reverb_process, where each line receives two others at full size.
        d->direct[i] = (float)((1.0 - lpa) * g * 0.7071);
        d->previous[i] = (float)lpa;
        d->history[i] = 0;
    }
}

// Each frame goes through the early taps, then four loops of main line, low-pass, mixing and
// all-pass, whose outputs return to the main lines and are added to the early sound.
void reverb_process(EffectDsp* d, float* const* in, float* const* out, int frames) {
    const AudrenReverbParam& p = d->p.reverb;
    const uint32_t cc = d->channels;
    const float rg = p.reverb_gain / 16384.0f, lg = p.late_gain / 16384.0f;
    const float og = p.out_gain / 16384.0f, dg = p.dry_gain / 16384.0f, dr = d->decay_rate;
    DelayLine& el = d->line[8];
    const int64_t n = std::max(el.count, 1u);
    const uint8_t* tapc = EARLY_CHANNEL[cc];
    for (int i = 0; i < frames; i++) {
        float x[6], e[6] = {};
        for (uint32_t c = 0; c < cc; c++) x[c] = in[c][i] * 64.0f;
        const int64_t w = el.at;
        for (int j = 0; j < 10; j++) {
            // The remainder of a negative number is negative in C++, hence the second one: head 0,
            // time 169 and n 16800 give -169, then slot 16631.
            const float v = line_tap(el, ((w - d->early_time[j]) % n + n) % n) * d->early_gain[j];
            e[tapc[j]] += v;
            if (cc == 6) e[5] += v;
        }
        // Channel 5 has collected all ten taps, so it is brought down to a fifth.
        if (cc == 6) e[5] *= 0.2f;
        float sum = 0;
        for (uint32_t c = 0; c < cc; c++) sum += x[c] * rg;
        line_write(el, sum);
        const int64_t dist = d->pre_time < n ? d->pre_time : n - 1;
        // Counted from the head after the write has moved it: a dist of 600 reads slot at - 599,
        // the input of 598 frames before.
        const float li = lg * line_tap(el, (((int64_t)el.at - dist + 1) % n + n) % n);
        float r[4], o[4];
        for (int k = 0; k < 4; k++) {
            r[k] = d->direct[k] * line_read(d->line[k]) + d->history[k] * d->previous[k];
            d->history[k] = r[k];
        }
        // The four rows are orthogonal and of length √2, so with the 0.7071 in direct the mixing
        // itself neither adds nor removes energy; the loss comes from g and the low-pass.
        const float u[4] = {r[1] + r[2] + li, -r[0] - r[3] + li, r[0] - r[3] + li, r[1] - r[2] + li};
        for (int k = 0; k < 4; k++) {
            // All-pass step: it smears echoes in time without changing their spectrum. The old
            // sample must be read before the write replaces it.
            const float t = line_read(d->line[4 + k]);
            const float v = u[k] - dr * t;
            line_write(d->line[4 + k], v);
            o[k] = v * dr + t;
            line_write(d->line[k], o[k]);
        }
        if (cc == 1) {
            e[0] += o[0] + o[1] + o[2] + o[3];
        } else if (cc == 2) {
            e[0] += o[0] + o[2];
            e[1] += o[1] + o[3];
        } else {
            for (int k = 0; k < 4; k++) e[k] += o[k];
            if (cc == 6) {
                // Channel 4 gets half the difference of two loops, 5 ms late; reading before
                // writing gives the line its full length.
                e[4] += line_read(d->line[9]);
                line_write(d->line[9], (o[2] - o[3]) * 0.5f);
                e[5] += o[3];
            }
        }
        for (uint32_t c = 0; c < cc; c++) out[c][i] = (og * e[c] + dg * x[c]) / 64.0f;
    }
}

// ---- compressor ----

void comp_validate(const AudrenCompressorParam& p) {
    // Comparisons with not a number are false, so these tests refuse it too. Smoothing steps
    // within 0 to 1 keep each mean between its old value and its target.
    auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
    if (!channels_ok(p.channels, p.channel_max) || !std::isfinite(p.threshold) || !(p.ratio > 0) ||
        !std::isfinite(p.ratio) || !unit(p.input_gain) || !unit(p.attack) || !unit(p.release) ||
        !std::isfinite(p.output_gain))
        rt_fatal("audio compressor parameters");
}

void comp_update(EffectDsp* d, const AudrenCompressorParam& p) {
    comp_validate(p);
    if (p.channels != d->channels) rt_fatal("audio compressor requires reset");
    d->p.comp = p;
    if (p.status >= 2) return;
    d->last_alpha = p.attack;
    // In decibels: a ratio of 4 and a threshold of -20 give 0.75 · 20 · 0.5 - 3 = 4.5, a factor of
    // about 1.68 when output_gain is 0.
    const double makeup = p.makeup ? (1.0 / p.ratio - 1.0) * p.threshold * 0.5 - 3.0 : 0.0;
    // A tiny ratio times a huge threshold is past what a float holds: kept finite.
    d->makeup = (float)std::clamp(makeup, -(double)FLT_MAX, (double)FLT_MAX);
    // Bounded as the mixer's gains are: a huge gain in decibels would be an infinite factor.
    d->output_gain = (float)std::min(std::pow(10.0, (p.output_gain + makeup) / 20.0), (double)AUDREN_LEVEL_MAX);
}

// One gain, worked out from the mean square over all channels, is applied to each of them, so
// their balance is kept.
void comp_process(EffectDsp* d, float* const* in, float* const* out, int frames) {
    const AudrenCompressorParam& p = d->p.comp;
    const uint32_t cc = d->channels;
    // The stored flag is not cleared here, so while it is set each call restarts the statistics
    // and they cover that call only.
    if (p.reset_statistics) {
        d->stats_min = 1;
        d->stats_mean = 0;
        memset(d->stats_last, 0, sizeof d->stats_last);
    }
    const float T = p.threshold, R = p.ratio;
    for (int i = 0; i < frames; i++) {
        float x[6], m = 0;
        for (uint32_t c = 0; c < cc; c++) {
            x[c] = in[c][i];
            m += x[c] * x[c];
        }
        m /= (float)cc;
        d->input_mean += (m - d->input_mean) * p.input_gain;
        // The floor stops the level at -100 dB, as silence would give the logarithm of 0.
        const float L = 10.0f * std::log10(std::max(d->input_mean, 1e-10f));
        // Target gain with a knee 3 dB wide. For threshold -20 and ratio 4, a level of -8 gives 12
        // · -0.75 = -9 dB, about 0.355. At the knee's top k is 3 and its 9 / 6 = 1.5 matches the
        // straight part, so the curve has no step.
        float t;
        if (L < T - 1.5f)
            t = 1.0f;
        else if (L >= T + 1.5f)
            t = std::pow(10.0f, (L - T) * (1.0f / R - 1.0f) / 20.0f);
        else {
            const float k = L - T + 1.5f;
            t = std::pow(10.0f, k * k * (1.0f - 1.0f / R) / -6.0f / 20.0f);
        }
        // A ratio far below 1 asks for more gain than a float holds (or, at the knee's foot with
        // 1 / ratio infinite, for not a number), which would stay in the smoothed gain for good:
        // bounded as the mixer's gains are.
        if (!(t <= AUDREN_LEVEL_MAX)) t = AUDREN_LEVEL_MAX;
        float alpha;
        // A target more than 0.08 lower starts the attack, one more than 0.08 higher the release.
        // Smaller moves keep the current speed, and the reference follows only once the gain has
        // settled, so small ripples do not switch between the two.
        const float diff = d->last_target - t;
        if (diff > 0.08f) {
            alpha = p.attack;
            d->last_target = t;
        } else if (diff < -0.08f) {
            alpha = p.release;
            d->last_target = t;
        } else {
            alpha = d->last_alpha;
            if (std::fabs(d->gain_mean - t) < 0.001f) d->last_target = t;
        }
        d->gain_mean += (t - d->gain_mean) * alpha;
        d->last_alpha = alpha;
        for (uint32_t c = 0; c < cc; c++) {
            out[c][i] = d->gain_mean * x[c] * d->output_gain;
            // The input before the gain; after the call it holds the last frame's magnitudes.
            d->stats_last[c] = std::fabs(x[c]);
        }
        d->stats_min = std::min(d->stats_min, d->gain_mean * d->output_gain);
        // Holds the largest mean square since the reset, not an average; a stored not-a-number is
        // replaced, as it would otherwise stay.
        d->stats_mean = std::isnan(d->stats_mean) ? m : std::max(d->stats_mean, m);
    }
}

// Copies the bytes out, so w needs no alignment but must hold a whole P.
template <class P>
P record(const uint8_t* w) {
    P p;
    memcpy(&p, w, sizeof p);
    return p;
}

// A new object gets status 0, since a status of 2 or more would make the reverb and compressor
// updates return before deriving anything. The default case is the compressor, because creation
// refuses other types.
void update(EffectDsp* d, const uint8_t* w, bool fresh) {
    switch (d->type) {
        case EFFECT_DELAY: {
            auto p = record<AudrenDelayParam>(w);
            if (fresh) p.status = 0;
            delay_update(d, p);
            break;
        }
        case EFFECT_REVERB: {
            auto p = record<AudrenReverbParam>(w);
            if (fresh) p.status = 0;
            reverb_update(d, p);
            break;
        }
        default: {
            auto p = record<AudrenCompressorParam>(w);
            if (fresh) p.status = 0;
            comp_update(d, p);
            break;
        }
    }
}

}  // namespace

// Memory an effect will take, or 0 for an unknown type or refused delay or reverb parameters. Two
// channels with a longest delay of 100 ms at 48 kHz add 2 · 4801 · 4 = 38,408 bytes to the object.
// Keep it in step with audio_effect_create.
uint64_t audio_effect_bytes(uint32_t type, const uint8_t* param, uint32_t revision) {
    // As audio_effect_create sizes its lines (each holds one sample more than its length).
    auto line = [](uint64_t max) { return (max + 1) * sizeof(float); };
    uint64_t n = sizeof(EffectDsp);
    if (type == EFFECT_DELAY) {
        const auto p = record<AudrenDelayParam>(param);
        if (!delay_ok(p)) return 0;
        n += p.channels * line((uint64_t)p.delay_max * (p.sample_rate / 16384000u));
    } else if (type == EFFECT_REVERB) {
        const auto p = record<AudrenReverbParam>(param);
        if (!reverb_ok(p)) return 0;
        const double k = p.sample_rate >> 14;
        for (int i = 0; i < 4; i++) n += line(round_u(MAIN_MS[1][i] * k)) + line(round_u(ALLPASS_MS[0][i] * k));
        n += line(round_u((revision < 3 ? 150 : 350) * k)) + line(round_u(5 * k));
    } else if (type != EFFECT_COMPRESSOR) {
        return 0;
    }
    return n;
}

// The caller owns the result and releases it with audio_effect_free. Bad parameters or a failed
// allocation are fatal, so null is not returned.
EffectDsp* audio_effect_create(uint32_t type, const uint8_t* param, uint32_t revision) {
    EffectDsp* d = (EffectDsp*)calloc(1, sizeof(EffectDsp));
    if (!d) rt_fatal("audio effect allocation");
    d->type = type;
    d->revision = revision;
    d->serial = __atomic_add_fetch(&g_serial, 1u, __ATOMIC_RELAXED);
    // Starting at a gain of 1 avoids a fade-in from silence.
    d->stats_min = d->gain_mean = d->last_target = 1;
    if (type == EFFECT_DELAY) {
        const auto p = record<AudrenDelayParam>(param);
        delay_validate(p);
        d->channels = p.channels;
        const uint32_t k = p.sample_rate / 16384000u;
        for (uint32_t c = 0; c < d->channels; c++) {
            make_line(d->line[c], p.delay_max * k);
            d->line[c].count = std::min(p.delay * k, d->line[c].max);
        }
    } else if (type == EFFECT_REVERB) {
        const auto p = record<AudrenReverbParam>(param);
        reverb_validate(p);
        d->channels = p.channels;
        const double k = p.sample_rate >> 14;
        for (int i = 0; i < 4; i++) {
            make_line(d->line[i], round_u(MAIN_MS[1][i] * k));
            make_line(d->line[4 + i], round_u(ALLPASS_MS[0][i] * k));
        }
        make_line(d->line[8], round_u((revision < 3 ? 150 : 350) * k));
        make_line(d->line[9], round_u(5 * k));
    } else if (type == EFFECT_COMPRESSOR) {
        const auto p = record<AudrenCompressorParam>(param);
        comp_validate(p);
        d->channels = p.channels;
    } else {
        rt_fatal("audio effect DSP type");
    }
    // Must follow the allocation: reverb_update clamps its times to the lengths of the lines.
    update(d, param, true);
    return d;
}

void audio_effect_update(EffectDsp* d, const uint8_t* param) {
    update(d, param, false);
    d->updates++;
}

// Each frame's inputs are all loaded before an output is written, so out may be the same buffers
// as in.
void audio_effect_process(EffectDsp* d, float* const* in, float* const* out, int frames) {
    if (d->type == EFFECT_DELAY)
        delay_process(d, in, out, frames);
    else if (d->type == EFFECT_REVERB)
        reverb_process(d, in, out, frames);
    else
        comp_process(d, in, out, frames);
}

// Writes eight floats: the peak mean square, the smallest gain, then the last magnitudes by
// channel. For other types or less than 32 bytes, out is left untouched.
void audio_effect_statistics(const EffectDsp* d, uint8_t* out, uint32_t size) {
    if (d->type != EFFECT_COMPRESSOR || size < 32) return;
    float s[8] = {d->stats_mean, d->stats_min};
    memcpy(s + 2, d->stats_last, sizeof d->stats_last);
    memcpy(out, s, sizeof s);
}

void audio_effect_free(EffectDsp* d) {
    if (!d) return;
    // Lines the type does not use are still null from calloc, which free accepts.
    for (DelayLine& l : d->line) free(l.data);
    free(d);
}
