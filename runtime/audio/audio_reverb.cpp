// The I3DL2 reverb object. Coefficients are worked out in double and kept as floats.
#include "audio/audio_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

uint32_t g_serial;
// Raised by the first clamped hf_reference, so the process logs that once, however many reverbs
// clamp theirs.
uint32_t g_hf_logged;

// Feedback line lengths in milliseconds at density 100, which are also the allocated capacities;
// MAIN0 holds the lengths at density 0.
constexpr double MAIN100[4] = {45.704, 82.782, 149.94, 271.58};
constexpr double MAIN0[4] = {5, 6, 13, 14};
constexpr double DIFF1[4] = {17, 13, 9, 7};
constexpr double DIFF2[4] = {19, 11, 10, 6};
// Positions of the early taps as fractions of a window that audio_reverb_update derives from
// reverb_delay; each pairs by index with EARLY_GAIN and a TAP_CHANNEL column.
constexpr double EARLY_TIME[20] = {0.017136, 0.059154, 0.16173, 0.39019, 0.42526, 0.45541, 0.68974,
                                   0.74591,  0.83384,  0.8595,  0,       0.075024, 0.16879, 0.2999,
                                   0.33744,  0.3719,   0.59901, 0.71674, 0.81786,  0.85166};
constexpr float EARLY_GAIN[20] = {0.67096f, 0.61027f, 1.0f,     0.3568f,  0.68361f, 0.65978f, 0.51939f,
                                  0.24712f, 0.45945f, 0.45021f, 0.64196f, 0.54879f, 0.92925f, 0.3827f,
                                  0.72867f, 0.69794f, 0.5464f,  0.24563f, 0.45214f, 0.44042f};
// Indexed by channel count, then tap. Rows 0, 3 and 5 are counts valid() refuses; row 1 stays
// empty because mono sends every tap to channel 0.
constexpr uint8_t TAP_CHANNEL[7][20] = {
    {},
    {},
    {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {},
    {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3},
    {},
    {4, 5, 0, 5, 0, 5, 1, 5, 1, 5, 1, 5, 2, 5, 2, 5, 2, 5, 2, 5}};

uint32_t round_u(double v) { return v <= 0 ? 0u : (uint32_t)std::nearbyint(v); }
// The result stays within 0..1, so a positive exponent never amplifies.
double pow10_clamped(double y) { return y >= 0 ? 1.0 : y <= -5.3 ? 0.0 : std::pow(10.0, y); }
// Hundredths of a decibel to amplitude: -2000 gives 0.1, and -10600 or less gives exactly 0.
double millibels(float m) { return pow10_clamped(m / 2000.0); }

bool valid(const Reverb3dParam& p) {
    const float f[] = {p.room_hf,   p.hf_reference,     p.decay_time,   p.hf_decay_ratio,
                       p.room_gain, p.reflections_gain, p.reverb_gain,  p.diffusion,
                       p.reflection_delay, p.reverb_delay, p.density, p.dry_gain};
    // Infinity would pass one-sided tests such as decay_time > 0, and the gains have no range test
    // below.
    for (float v : f)
        if (!std::isfinite(v)) return false;
    const uint32_t c = p.channels;
    // Diffusion, a percentage as density is, past 100 makes the diffusers' coefficients 1 or
    // more in size: their lines would grow without end.
    return (c == 1 || c == 2 || c == 4 || c == 6) && p.sample_rate >= 1000 && p.sample_rate <= 192000 &&
           p.decay_time > 0 && p.hf_decay_ratio > 0 && p.density >= 0 && p.density <= 100 &&
           p.diffusion >= 0 && p.diffusion <= 100 && p.reflection_delay >= 0 && p.reverb_delay >= 0 &&
           p.reflection_delay + p.reverb_delay <= 0.4f;
}

void validate(const Reverb3dParam& p) {
    if (!valid(p)) rt_fatal("invalid reverb3d parameters");
}

// The extra slot lets read and write stand a full cap apart; with only cap slots that distance
// would wrap to 0.
void make_line(ReverbLine& l, uint32_t cap) {
    l.data = (float*)calloc((size_t)cap + 1, sizeof(float));
    if (!l.data) rt_fatal("reverb delay allocation");
    l.cap = cap;
    l.read = 0;
    l.delay = cap;
    l.write = cap;
}

// Moves only the write position and keeps the samples. n must not exceed cap, or the modulo
// shortens the delay. With cap 240, read 200 and n 100, write becomes 300 % 241 = 59.
void set_distance(ReverbLine& l, uint32_t n) {
    l.delay = n;
    l.write = (uint32_t)(((uint64_t)l.read + n) % ((uint64_t)l.cap + 1));
}

// Writes v, returns the sample at `read` after the write, and advances both positions.
inline float line_step(ReverbLine& l, float v) {
    // Storing before loading makes a distance of 0 pass v straight through.
    l.data[l.write] = v;
    const float o = l.data[l.read];
    if (++l.write > l.cap) l.write = 0;
    if (++l.read > l.cap) l.read = 0;
    return o;
}

// Looks back from w, the next slot to be written: dist 0 is the newest sample, dist cap the
// oldest. One wrap is enough up to cap; anything farther back reads as silence.
inline float pre_tap(const ReverbLine& l, uint32_t w, uint32_t dist) {
    int64_t i = (int64_t)w - 1 - dist;
    if (i < 0) i += (int64_t)l.cap + 1;
    return i < 0 ? 0.0f : l.data[i];
}

}  // namespace

// Returns 0 for parameters that audio_reverb_create would stop on. The line lengths here must
// change together with those in create.
uint64_t audio_reverb_bytes(const Reverb3dParam* p) {
    if (!valid(*p)) return 0;
    // As audio_reverb_create sizes its lines (each holds one sample more than its length).
    auto line = [](uint32_t cap) { return ((uint64_t)cap + 1) * sizeof(float); };
    const double k = p->sample_rate / 1000;
    uint64_t n = sizeof(ReverbObject) + line(round_u(400 * k)) + line(round_u(5 * k));
    for (int i = 0; i < 4; i++)
        n += line(round_u(MAIN100[i] * k)) + line(round_u(DIFF1[i] * k)) + line(round_u(DIFF2[i] * k));
    return n;
}

ReverbObject* audio_reverb_create(const Reverb3dParam* p) {
    validate(*p);
    ReverbObject* o = (ReverbObject*)calloc(1, sizeof(ReverbObject));
    if (!o) rt_fatal("reverb allocation");
    o->serial = __atomic_add_fetch(&g_serial, 1u, __ATOMIC_RELAXED);
    const double k = p->sample_rate / 1000;
    for (int i = 0; i < 4; i++) {
        make_line(o->fdn[i], round_u(MAIN100[i] * k));
        make_line(o->allpass1[i], round_u(DIFF1[i] * k));
        make_line(o->allpass2[i], round_u(DIFF2[i] * k));
    }
    make_line(o->pre, round_u(400 * k));
    make_line(o->center, round_u(5 * k));
    // Needs the lines to exist already: it reads their capacities and the allpass delays.
    audio_reverb_update(o, p);
    // The setup call above is not counted, only later updates.
    o->updates = 0;
    return o;
}

// Recomputes every coefficient and moves the feedback and tap distances, but leaves the sound
// already in the delay lines.
void audio_reverb_update(ReverbObject* o, const Reverb3dParam* in) {
    validate(*in);
    Reverb3dParam p = *in;
    o->param = p;
    o->updates++;
    // Filter state is dropped with the old coefficients. With pre_gain at 1 a leftover value would
    // never decay.
    o->pre_previous = 0;
    memset(o->history, 0, sizeof o->history);
    const double sr = p.sample_rate;
    // Outside 1 Hz .. half the rate the damping coefficients stop being finite.
    const double hf = std::clamp((double)p.hf_reference, 1.0, sr / 2);
    if (hf != p.hf_reference && !__atomic_exchange_n(&g_hf_logged, 1u, __ATOMIC_RELAXED))
        rt_log("audio: reverb hf_reference %g held to %g", (double)p.hf_reference, hf);
    // Adding millibels multiplies amplitudes: -1000 and -1000 give 0.1. Only the sum is clamped,
    // so one positive term can offset the other.
    o->early_gain = (float)millibels(p.room_gain + p.reflections_gain);
    o->late_gain = (float)millibels(p.room_gain + p.reverb_gain);
    const double x = p.room_hf / 2000.0;
    const double pp = x >= 0 ? 1.0 : pow10_clamped(x);
    // No treble cut: the filter is bypassed, since b below would be 0 and the division undefined.
    if (pp >= 1) {
        o->pre_gain = 0;
        o->pre_target = 1;
    } else {
        const double b = 1 - pp, c = std::cos(hf * 256 / sr * M_PI / 180), q = 2 - 2 * pp * c;
        // The smaller root of b*a*a - q*a + b = 0. The roots multiply to 1, so this one is at most
        // 1 and the filter cannot grow; the max absorbs rounding below zero.
        const double a = (q - std::sqrt(std::max(q * q - 4 * b * b, 0.0))) / (2 * b);
        o->pre_gain = (float)a;
        o->pre_target = (float)(1 - a);
    }
    const double k = p.sample_rate / 1000;
    o->reflection_time = std::min(round_u((p.reflection_delay + (double)p.reverb_delay) * 1000 * k), o->pre.cap);
    o->diffusion = (float)(p.diffusion * 0.6 * 0.01);
    const double w = hf * 64 / sr * M_PI / 180, t = std::cos(w) / std::sin(w);
    for (int i = 0; i < 4; i++) {
        // Density interpolates the length: at 48 kHz and density 50 the first line gets 25.352 ms,
        // 1217 samples.
        const uint32_t n = round_u((MAIN0[i] + (MAIN100[i] - MAIN0[i]) * p.density / 100) * k);
        if (n > o->fdn[i].cap) rt_fatal("reverb delay exceeds capacity");
        set_distance(o->fdn[i], n);
        // One trip round the loop includes both allpass delays, so the decay is worked out over
        // all three.
        const double T = (double)n + o->allpass1[i].delay + o->allpass2[i].delay;
        // Decibels lost per trip, for a 60 dB fall in decay_time. With T = 3922, 48 kHz and 1 s,
        // e1 is about -4.9; a ratio of 0.5 doubles the loss at high frequencies.
        const double e1 = -60 * T / (p.decay_time * sr), e2 = e1 / p.hf_decay_ratio;
        // P is held to 1, so a ratio above 1 gives a flat filter, not growing treble. The 0.7071
        // cancels the gain of the mixing step in audio_reverb_process, which sums two lines at a
        // time.
        const double P = pow10_clamped((e2 - e1) / 40), g = 0.7071 * pow10_clamped((e1 + e2) / 40);
        o->direct[i] = (float)((P * t + 1) * g / (t + P));
        o->current[i] = (float)((1 - P * t) * g / (t + P));
        o->output[i] = (float)((t - P) / (t + P));
    }
    // The clamp matters near the 0.4 s limit, where the 0.02 s added to the window can reach past
    // the pre line. With delays of 0.02 and 0.04 s at 48 kHz, tap 3 lands at 43.4 ms, 2084
    // samples.
    for (int j = 0; j < 20; j++)
        o->early_time[j] = std::min(
            round_u((p.reflection_delay * 1000.0 + (p.reverb_delay * 0.9998 + 0.02) * EARLY_TIME[j] * 1000) * k),
            o->pre.cap);
}

void audio_reverb_process(ReverbObject* o, float* const* in, float* const* out, int frames) {
    const uint32_t cc = o->param.channels;
    // Bounded as volumes are: a huge dry gain would overflow the outputs.
    const float dry = audren_level(o->param.dry_gain), gd = o->diffusion, gd2 = -0.9f * o->diffusion;
    const uint8_t* tapc = TAP_CHANNEL[cc];
    for (int i = 0; i < frames; i++) {
        float x[6], e[6] = {}, r[4], L[4];
        // All inputs of the frame are copied before any output is written, so an input buffer may
        // also be an output buffer.
        for (uint32_t c = 0; c < cc; c++) x[c] = in[c][i];
        const uint32_t w = o->pre.write;
        // The taps are read before this frame's sample enters the line, so distance 0 means the
        // previous frame.
        const float late = pre_tap(o->pre, w, o->reflection_time);
        for (int j = 0; j < 20; j++) {
            const float v = pre_tap(o->pre, w, o->early_time[j]) * EARLY_GAIN[j];
            const uint32_t c = cc == 1 ? 0u : tapc[j];
            e[c] += v;
            if (cc == 6) e[c] += v;
        }
        float s = 0;
        for (uint32_t c = 0; c < cc; c++) s += x[c];
        const float y = s * o->pre_target + o->pre_previous * o->pre_gain;
        o->pre_previous = y;
        line_step(o->pre, y);
        for (int k = 0; k < 4; k++) {
            // Peeks without advancing; the line_step that ends the next loop moves this line on,
            // once per frame.
            const float d = o->fdn[k].data[o->fdn[k].read];
            r[k] = o->direct[k] * d + o->history[k];
            o->history[k] = d * o->current[k] + o->output[k] * r[k];
        }
        // Needs all four filtered values, hence the separate loops. The rows are orthogonal, so
        // the mix scales energy evenly.
        const float F[4] = {r[2] + r[1], -r[0] - r[3], r[0] - r[3], r[1] - r[2]};
        for (int k = 0; k < 4; k++) {
            ReverbLine &a1 = o->allpass1[k], &a2 = o->allpass2[k];
            // Two allpass stages in series. The peeked sample is the one line_step returns just
            // after, because these delays are never 0.
            const float h = o->late_gain * late + F[k] - gd * a1.data[a1.read];
            const float v1 = gd * h + line_step(a1, h);
            const float z = v1 - gd2 * a2.data[a2.read];
            L[k] = gd2 * z + line_step(a2, z);
            line_step(o->fdn[k], L[k]);
        }
        for (uint32_t c = 0; c < cc; c++) {
            if (cc == 6 && c == 4) {
                // The center takes half the difference of two lines, 5 ms late.
                const float ctr = line_step(o->center, (L[2] - L[3]) * 0.5f);
                out[4][i] += dry * x[4] + o->early_gain * e[4] + ctr;
            } else {
                // L has four entries, so channel 5 shares the last one with channel 3.
                out[c][i] = dry * x[c] + o->early_gain * e[c] + L[c == 5 ? 3 : c];
            }
        }
        // Mono carries two of the late lines, L[0] from the loop and L[1] here.
        if (cc == 1) out[0][i] += L[1];
    }
}

// The buffers are reachable only through the object, so it goes last. Null is accepted.
void audio_reverb_free(ReverbObject* o) {
    if (!o) return;
    ReverbLine* lines[] = {&o->pre, &o->center};
    for (int i = 0; i < 4; i++) {
        free(o->fdn[i].data);
        free(o->allpass1[i].data);
        free(o->allpass2[i].data);
    }
    for (ReverbLine* l : lines) free(l->data);
    free(o);
}
