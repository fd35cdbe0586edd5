// Voice decoding and resampling, and the voices' preparation and advance around a period.
//
// Runs under the renderer's lock. Guest memory is read straight at the wave buffers', tables' and
// contexts' addresses, which the update checked as readable when it brought them. The phase moves
// by `phase += step` and then drops its whole part: the same bits as subtracting 1 while it is 1
// or more (each subtraction is exact below 2^53), so a step of thousands costs one operation.
#include "audio/audio_voice.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include <immintrin.h>

namespace {

const uint8_t* guest(uint64_t addr) { return (const uint8_t*)(uintptr_t)addr; }

int64_t length(const AudrenWaveBuffer& b) { return (int64_t)b.end - (int64_t)b.start; }

bool forever(const AudrenWaveBuffer& b) { return b.loop && b.loop_count < 0; }

int32_t add_sat(int32_t a, uint64_t n) {
    const uint64_t room = (uint64_t)(INT32_MAX - a);
    return n >= room ? INT32_MAX : a + (int32_t)n;
}

// Where a buffer that loops again starts its next round.
uint64_t loop_offset(const AudrenWaveBuffer& b) {
    return b.loop_start > b.start && b.loop_start < b.end ? (uint64_t)((int64_t)b.loop_start - b.start) : 0;
}

bool loops_again(const AudrenWaveBuffer& b, int32_t done) { return b.loop && (b.loop_count < 0 || done < b.loop_count); }

// Leaves the walk's current buffer; the walk ends after an end-of-stream buffer.
void leave(VoiceWalk* w) {
    const bool eos = w->v->buffers[w->index].end_of_stream;
    w->valid[w->index] = 0;
    w->offset = 0;
    w->loops = 0;
    w->index = (w->index + 1) & 3;
    if (eos) w->ended = 1;
}

void skip_empty(VoiceWalk* w) {
    while (!w->ended && w->valid[w->index]) {
        const AudrenWaveBuffer& b = w->v->buffers[w->index];
        if (!audio_buffer_empty(&b) || forever(b)) break;
        leave(w);
    }
}

int bytes_per_sample(uint8_t format) {
    switch (format) {
    case FMT_PCM8: return 1;
    case FMT_PCM16: return 2;
    case FMT_PCM24: return 3;
    case FMT_PCM32:
    case FMT_PCMF32: return 4;
    default: return 0;
    }
}

// One PCM sample at p as the format gives it.
template <int FMT>
float pcm(const uint8_t* p) {
    if constexpr (FMT == FMT_PCM8) {
        return (float)(int8_t)p[0] / 128.0f;
    } else if constexpr (FMT == FMT_PCM16) {
        int16_t s;
        memcpy(&s, p, 2);
        return (float)s / 32768.0f;
    } else if constexpr (FMT == FMT_PCM24) {
        const int32_t s = (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
        return (float)s / 8388608.0f;
    } else if constexpr (FMT == FMT_PCM32) {
        int32_t s;
        memcpy(&s, p, 4);
        return (float)s / 2147483648.0f;
    } else {
        // A non-finite or huge sample would poison every filter and effect state after it for good.
        float s;
        memcpy(&s, p, 4);
        return audren_level(s);
    }
}

float pcm_any(uint8_t format, const uint8_t* p) {
    switch (format) {
    case FMT_PCM8: return pcm<FMT_PCM8>(p);
    case FMT_PCM16: return pcm<FMT_PCM16>(p);
    case FMT_PCM24: return pcm<FMT_PCM24>(p);
    case FMT_PCM32: return pcm<FMT_PCM32>(p);
    default: return pcm<FMT_PCMF32>(p);
    }
}

// ---- DSP-ADPCM ----

// The voice's coefficient table, or false when it has none.
bool adpcm_table(const ServerVoice* v, int16_t coef[16]) {
    if (!v->in.extra_address || v->in.extra_size < 32) return false;
    memcpy(coef, guest(v->in.extra_address), 32);
    return true;
}

// Sample j of the buffer from the history; false when its frame lies beyond the buffer's size
// (the sample is skipped and the history stays).
inline bool adpcm_decode(const AudrenWaveBuffer& b, const int16_t* coef, uint64_t j, int16_t* h1, int16_t* h2) {
    const uint64_t frame = j / 14, pos = j % 14;
    if (frame > b.size / 8 || frame * 8 + 8 > b.size) return false;
    const uint8_t* f = guest(b.address) + frame * 8;
    const int pred = (f[0] >> 4) & 7, scale = f[0] & 15;
    const uint8_t byte = f[1 + pos / 2];
    int nib = pos % 2 ? byte & 15 : byte >> 4;
    if (nib >= 8) nib -= 16;
    const int64_t sum = (int64_t)nib * (1 << scale) * 2048 + (int64_t)coef[2 * pred] * *h1 +
                        (int64_t)coef[2 * pred + 1] * *h2 + 1024;
    const int64_t value = std::clamp<int64_t>(sum >> 11, -32768, 32767);
    *h2 = *h1;
    *h1 = (int16_t)value;
    return true;
}

// The absolute index of a looping buffer's loop start, where decoding keeps a mark; none else.
uint64_t mark_index(const AudrenWaveBuffer& b) {
    return b.loop && b.start >= 0 ? (uint64_t)b.start + loop_offset(b) : UINT64_MAX;
}

bool same_run(const AdpcmMark& k, const AdpcmState& a, const AudrenWaveBuffer& b) {
    return k.address == b.address && k.size == b.size && k.buffer == a.buffer && k.origin == a.origin &&
           memcmp(k.from, a.from, sizeof k.from) == 0;
}

// Before the decoder produces sample a.at, the loop start: the run's state there is kept, in
// front of the other mark unless that one is this run's.
inline void keep_mark(AdpcmState& a, const AudrenWaveBuffer& b) {
    if (!same_run(a.mark[0], a, b)) a.mark[1] = a.mark[0];
    AdpcmMark& k = a.mark[0];
    k.at = a.at;
    k.origin = a.origin;
    k.address = b.address;
    k.size = b.size;
    k.buffer = a.buffer;
    memcpy(k.history, a.history, sizeof k.history);
    memcpy(k.from, a.from, sizeof k.from);
}

// Decodes forward up to and including sample i, keeping the mark on the way.
inline void adpcm_forward(AdpcmState& a, const AudrenWaveBuffer& b, const int16_t* coef, uint64_t i, uint64_t mark) {
    for (; a.at <= i; a.at++) {
        if (a.at == mark) keep_mark(a, b);
        adpcm_decode(b, coef, a.at, &a.history[0], &a.history[1]);
    }
}

// Decoding starts again in slot's buffer for sample i: at its start from its context, else at the
// start's frame from the history it has. When a run from the same origin and history has been at
// a mark at or before i, it resumes there.
void adpcm_restart(AdpcmState& a, const AudrenWaveBuffer& b, int32_t slot, uint64_t i) {
    a.buffer = slot;
    const uint64_t start = b.start > 0 ? (uint64_t)b.start : 0;
    if (b.context_address && b.context_size >= 6) {
        int16_t ctx[3];
        memcpy(ctx, guest(b.context_address), 6);
        a.history[0] = ctx[1];
        a.history[1] = ctx[2];
        a.origin = start;
    } else {
        a.origin = start / 14 * 14;
    }
    a.at = a.origin;
    memcpy(a.from, a.history, sizeof a.from);
    for (const AdpcmMark& k : a.mark)
        if (k.address && same_run(k, a, b) && k.at >= a.origin && k.at <= i) {
            memcpy(a.history, k.history, sizeof a.history);
            a.at = k.at;
            return;
        }
}

// Brings the walk's decoder to sample i of its current buffer (restarting when it belongs to
// another slot or lies ahead); the sample as a float.
float adpcm_at(VoiceWalk* w, const AudrenWaveBuffer& b, const int16_t* coef, uint64_t i) {
    AdpcmState& a = w->a;
    if (a.buffer != (int32_t)w->index || i + 1 < a.at) adpcm_restart(a, b, (int32_t)w->index, i);
    adpcm_forward(a, b, coef, i, mark_index(b));
    return (float)a.history[0] / 32768.0f;
}

// The sample index of the walk's current frame, or -1 before the buffer's data.
int64_t sample_index(const VoiceWalk* w, const AudrenWaveBuffer& b) { return (int64_t)b.start + (int64_t)w->offset; }

// ---- the fast path ----

// s0 + (s1 - s0) x phase in double, one fused multiply-add, as the packed form below does it.
inline float lerp(float s0, float s1, double phase) {
    return (float)std::fma((double)s1 - (double)s0, phase, (double)s0);
}

// The phase's whole part, dropped; the frames it steps.
inline uint64_t take_whole(double* phase) {
    if (*phase < 1.0) return 0;
    if (*phase < 2.0) {
        *phase -= 1.0;
        return 1;
    }
    const uint64_t k = (uint64_t)*phase;
    *phase -= (double)k;
    return k;
}

// After an output frame of a run: the phase steps on, and the offset with it while that stays in
// the buffer. When the step leaves the buffer the walk takes over where the run stands and goes
// past the buffer's end (false: the run is over).
inline bool step_on(VoiceWalk* w, uint64_t* off, double* ph, double step, int64_t len, double* phase) {
    *ph += step;
    const uint64_t k = take_whole(ph);
    w->taken += k;
    if (*off + k < (uint64_t)len) {
        *off += k;
        return true;
    }
    w->offset = *off;
    *phase = *ph;
    audio_walk_skip(w, k);
    return false;
}

// The samples of a window of 8 x V elements (16-bit or float) from p, as floats in V vectors;
// float samples as audren_level takes them.
template <int FMT, int V>
inline void window(const uint8_t* p, __m256* w) {
    if constexpr (FMT == FMT_PCM16) {
        const __m256 unit = _mm256_set1_ps(1.0f / 32768.0f);
        for (int k = 0; k < V; k += 2) {
            const __m256i x = _mm256_loadu_si256((const __m256i*)(p + 16 * k));
            w[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(x))), unit);
            w[k + 1] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1))), unit);
        }
    } else {
        const __m256 hi = _mm256_set1_ps(AUDREN_LEVEL_MAX), lo = _mm256_set1_ps(-AUDREN_LEVEL_MAX);
        for (int k = 0; k < V; k++) {
            const __m256 x = _mm256_loadu_ps((const float*)p + 8 * k);
            const __m256 finite = _mm256_and_ps(x, _mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_EQ_OQ));
            w[k] = _mm256_min_ps(_mm256_max_ps(finite, lo), hi);
        }
    }
}

// Element idx (below 8 x V) of the window, lane by lane.
template <int V>
inline __m256 pick(const __m256* w, __m256i idx) {
    const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));
    const __m256 lo = _mm256_blendv_ps(_mm256_permutevar8x32_ps(w[0], idx), _mm256_permutevar8x32_ps(w[1], idx), bit3);
    if constexpr (V == 2) {
        return lo;
    } else {
        const __m256 hi = _mm256_blendv_ps(_mm256_permutevar8x32_ps(w[2], idx), _mm256_permutevar8x32_ps(w[3], idx), bit3);
        return _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_slli_epi32(idx, 27)));
    }
}

// Eight output frames of channel c at once: the frames at rel[0..8) (frames from the chunk's base
// at, each of cc samples) and the ones after them, interpolated at phases ph[0..8) as lerp does,
// lane by lane. The samples come from one window of the source read whole (no gathers); false
// when the frames do not fit a window of 32 samples or `avail` (the samples readable from at).
template <int FMT>
inline bool lerp8(const uint8_t* at, int cc, int c, const uint32_t* rel, const double* ph, uint64_t avail, float* out) {
    constexpr int BPS = FMT == FMT_PCM16 ? 2 : 4;
    const uint64_t first = (uint64_t)rel[0] * (uint64_t)cc;
    const uint64_t last = (uint64_t)(rel[7] - rel[0] + 1) * (uint64_t)cc + (uint64_t)c;  // the last sample needed
    const __m256i e0 = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_loadu_si256((const __m256i*)rel), _mm256_set1_epi32((int)rel[0])),
                           _mm256_set1_epi32(cc)),
        _mm256_set1_epi32(c));
    const __m256i e1 = _mm256_add_epi32(e0, _mm256_set1_epi32(cc));
    __m256 w[4], s0, s1;
    const uint8_t* p = at + first * BPS;
    if (last < 16 && first + 16 <= avail) {
        window<FMT, 2>(p, w);
        s0 = pick<2>(w, e0);
        s1 = pick<2>(w, e1);
    } else if (last < 32 && first + 32 <= avail) {
        window<FMT, 4>(p, w);
        s0 = pick<4>(w, e0);
        s1 = pick<4>(w, e1);
    } else {
        return false;
    }
    __m128 half[2];
    for (int h = 0; h < 2; h++) {
        const __m256d a = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(s0, 1) : _mm256_castps256_ps128(s0));
        const __m256d b = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(s1, 1) : _mm256_castps256_ps128(s1));
        half[h] = _mm256_cvtpd_ps(_mm256_fmadd_pd(_mm256_sub_pd(b, a), _mm256_loadu_pd(ph + 4 * h), a));
    }
    _mm256_storeu_ps(out, _mm256_set_m128(half[1], half[0]));
    return true;
}

// PCM frames inside one buffer: from output frame t while the frame and the one after it lie in
// the buffer and its size. Returns the next output frame; the walk and phase moved on. 16-bit and
// float samples go 64 output frames at a time: the frames and phases the steps reach first (the
// phase's additions in order), then each channel eight frames at once where they fit a window.
template <int FMT>
int pcm_run(VoiceWalk* w, const AudrenWaveBuffer& b, int cc, float (*out)[1024], int t, int n, double* phase,
            double step) {
    constexpr int BPS = FMT == FMT_PCM8 ? 1 : FMT == FMT_PCM16 ? 2 : FMT == FMT_PCM24 ? 3 : 4;
    const int64_t len = length(b);
    const uint64_t fb = (uint64_t)BPS * (uint64_t)cc;
    const int64_t in_size = (int64_t)std::min<uint64_t>(b.size / fb, (uint64_t)INT64_MAX / 2);  // whole frames in size
    // The last offset whose frame and next frame both lie in the buffer and in its bytes.
    const int64_t limit = std::min(len - 1, in_size - 1 - (int64_t)b.start);
    if (b.start < 0 || (int64_t)w->offset >= limit) return t;
    const uint8_t* base = guest(b.address) + (uint64_t)b.start * fb;
    uint64_t off = w->offset;
    double ph = *phase;
    if constexpr (FMT == FMT_PCM16 || FMT == FMT_PCMF32) {
        constexpr int CHUNK = 64;
        uint32_t rel[CHUNK];  // frames from the chunk's first (64 steps of at most 65,536 frames)
        double phs[CHUNK];
        while (t < n && (int64_t)off < limit) {
            const uint64_t first = off;
            int m = 0;
            bool left = false;
            uint64_t k = 0;
            while (m < CHUNK && t + m < n && (int64_t)off < limit) {
                rel[m] = (uint32_t)(off - first);
                phs[m++] = ph;
                ph += step;
                k = take_whole(&ph);
                w->taken += k;
                if (off + k >= (uint64_t)len) {
                    left = true;
                    break;
                }
                off += k;
            }
            const uint8_t* at = base + first * fb;
            const uint64_t avail = (b.size - ((uint64_t)b.start + first) * fb) / BPS;
            for (int c = 0; c < cc; c++)
                for (int j = 0; j < m; j++) {
                    if (j + 8 <= m && lerp8<FMT>(at, cc, c, rel + j, phs + j, avail, out[c] + t + j)) {
                        j += 7;
                        continue;
                    }
                    const uint8_t* p = at + (uint64_t)rel[j] * fb + (uint64_t)c * BPS;
                    out[c][t + j] = lerp(pcm<FMT>(p), pcm<FMT>(p + fb), phs[j]);
                }
            t += m;
            if (left) {
                // The step left the buffer: the walk takes over where the run stands.
                w->offset = off;
                *phase = ph;
                audio_walk_skip(w, k);
                return t;
            }
        }
    } else {
        while (t < n && (int64_t)off < limit) {
            const uint8_t* p = base + off * fb;
            if (cc == 1) {
                out[0][t] = lerp(pcm<FMT>(p), pcm<FMT>(p + BPS), ph);
            } else {
                for (int c = 0; c < cc; c++) out[c][t] = lerp(pcm<FMT>(p + c * BPS), pcm<FMT>(p + fb + c * BPS), ph);
            }
            t++;
            if (!step_on(w, &off, &ph, step, len, phase)) return t;
        }
    }
    w->offset = off;
    *phase = ph;
    return t;
}

int adpcm_run(VoiceWalk* w, const AudrenWaveBuffer& b, const int16_t* coef, float (*out)[1024], int t, int n,
              double* phase, double step) {
    const int64_t len = length(b);
    if (b.start < 0) return t;
    AdpcmState& a = w->a;
    const uint64_t mark = mark_index(b);
    uint64_t off = w->offset;
    double ph = *phase;
    // The decoder's state after the sample ahead, kept for when the walk gets there: decoding
    // is in order, so it is the state decoding that sample would give.
    bool have_next = false;
    uint64_t next_j = 0;
    int16_t n1 = 0, n2 = 0;
    while (t < n && (int64_t)off + 1 < len) {
        const uint64_t i = (uint64_t)b.start + off;
        if (a.buffer != (int32_t)w->index || i + 1 < a.at) break;  // a restart: the walk's way
        for (; a.at <= i; a.at++) {
            if (a.at == mark) keep_mark(a, b);
            if (have_next && a.at == next_j) {
                a.history[0] = n1;
                a.history[1] = n2;
                have_next = false;
            } else {
                adpcm_decode(b, coef, a.at, &a.history[0], &a.history[1]);
            }
        }
        if (!have_next || next_j != i + 1) {
            n1 = a.history[0];
            n2 = a.history[1];
            adpcm_decode(b, coef, i + 1, &n1, &n2);
            next_j = i + 1;
            have_next = true;
        }
        out[0][t] = lerp((float)a.history[0] / 32768.0f, (float)n1 / 32768.0f, ph);
        t++;
        if (!step_on(w, &off, &ph, step, len, phase)) return t;
    }
    w->offset = off;
    *phase = ph;
    return t;
}

// One output frame the walk's way: every channel from the walk and a copy one step ahead.
void walk_frame(VoiceWalk* w, int cc, float (*out)[1024], int t, double* phase, double step) {
    // The walk's samples first: the look-ahead goes on from the decoder state they leave, and
    // the marks it keeps at a loop start (it gets there first) serve the walk.
    float s0[6];
    for (int c = 0; c < cc; c++) s0[c] = audio_sample_at(w, c);
    VoiceWalk ahead = *w;
    audio_walk_step(&ahead);
    for (int c = 0; c < cc; c++) out[c][t] = lerp(s0[c], audio_sample_at(&ahead, c), *phase);
    memcpy(w->a.mark, ahead.a.mark, sizeof w->a.mark);
    *phase += step;
    const uint64_t k = take_whole(phase);
    w->taken += k;
    if (k) audio_walk_skip(w, k);
}

// A buffer given back by the voice (played out, flushed, skipped or stopped).
void give_back(ServerVoice& v) {
    v.valid[v.index] = 0;
    v.consumed++;
    v.offset = 0;
    v.loops_done = 0;
    v.index = (v.index + 1) & 3;
}

// Gives back the empty buffers at the current slot; an end-of-stream one zeroes the played count
// and ends the skipping.
void voice_skip_empty(AudioRenderer* r, ServerVoice& v) {
    while (v.valid[v.index]) {
        const AudrenWaveBuffer& b = v.buffers[v.index];
        if (!audio_buffer_empty(&b) || forever(b)) return;
        const bool eos = b.end_of_stream;
        give_back(v);
        r->empty_played++;
        if (eos) {
            v.played = 0;
            return;
        }
    }
}

void advance_voice(AudioRenderer* r, ServerVoice& v) {
    uint64_t left = audio_voice_consumed(r, &v, r->param.sample_count);
    while (left > 0 && v.valid[v.index]) {
        const AudrenWaveBuffer& b = v.buffers[v.index];
        const int64_t len = length(b);
        if (len <= 0) {
            // Only a forever-looping empty buffer holds the position: every frame is a round.
            v.loops_done = add_sat(v.loops_done, left);
            v.played += left;
            return;
        }
        // A buffer record replaced under the position may leave it past the end: at the end at once.
        const uint64_t t = v.offset < (uint64_t)len ? std::min(left, (uint64_t)len - v.offset) : 0;
        v.offset += t;
        v.played += t;
        left -= t;
        if (v.offset < (uint64_t)len) return;
        if (loops_again(b, v.loops_done)) {
            v.loops_done = add_sat(v.loops_done, 1);
            v.offset = loop_offset(b);
            // Whole rounds at once.
            const uint64_t round = (uint64_t)len - v.offset;
            uint64_t rounds = left / round;
            if (b.loop_count >= 0) rounds = std::min<uint64_t>(rounds, (uint64_t)(b.loop_count - v.loops_done));
            v.loops_done = add_sat(v.loops_done, rounds);
            v.played += rounds * round;
            left -= rounds * round;
            continue;
        }
        const bool eos = b.end_of_stream;
        give_back(v);
        if (eos) {
            v.played = 0;
            return;
        }
        voice_skip_empty(r, v);
    }
}

}  // namespace

int audio_buffer_empty(const AudrenWaveBuffer* b) { return !b->address || !b->size || b->start >= b->end; }

VoiceWalk audio_walk_start(const ServerVoice* v) {
    VoiceWalk w{};
    w.v = v;
    w.index = v->index & 3;
    w.offset = v->offset;
    w.loops = v->loops_done;
    memcpy(w.valid, v->valid, 4);
    w.a = v->adpcm;
    return w;
}

void audio_walk_skip_empty(VoiceWalk* w) {
    if (w->ended || !w->valid[w->index]) return;
    const AudrenWaveBuffer& b = w->v->buffers[w->index];
    if (!audio_buffer_empty(&b) || forever(b)) return;
    leave(w);
    skip_empty(w);
}

void audio_walk_step(VoiceWalk* w) {
    if (w->ended) return;
    if (!w->valid[w->index]) {
        w->ended = 1;
        return;
    }
    const AudrenWaveBuffer& b = w->v->buffers[w->index];
    w->offset++;
    const int64_t len = length(b);
    if (len > 0 && w->offset < (uint64_t)len) return;
    if (loops_again(b, w->loops)) {
        w->loops = add_sat(w->loops, 1);
        w->offset = loop_offset(b);
        return;
    }
    leave(w);
    skip_empty(w);
}

void audio_walk_skip(VoiceWalk* w, uint64_t k) {
    while (k && !w->ended) {
        if (!w->valid[w->index]) {
            w->ended = 1;
            return;
        }
        const uint32_t at = w->index;
        const AudrenWaveBuffer& b = w->v->buffers[at];
        const int64_t len = length(b);
        if (len > 0 && w->offset + 1 < (uint64_t)len) {
            const uint64_t t = std::min(k, (uint64_t)len - 1 - w->offset);
            w->offset += t;
            k -= t;
            continue;
        }
        // This step reaches the buffer's end.
        audio_walk_step(w);
        k--;
        if (w->ended || w->index != at || !w->valid[at]) continue;
        // It looped: whole rounds at once (a round of an empty buffer is one frame).
        const uint64_t round = len > 0 ? (uint64_t)len - w->offset : 1;
        uint64_t rounds = k / round;
        if (b.loop_count >= 0) rounds = std::min<uint64_t>(rounds, (uint64_t)(b.loop_count - w->loops));
        w->loops = add_sat(w->loops, rounds);
        k -= rounds * round;
    }
}

float audio_sample_at(VoiceWalk* w, int channel) {
    if (w->ended || !w->valid[w->index]) return 0;
    const ServerVoice* v = w->v;
    const AudrenWaveBuffer& b = v->buffers[w->index];
    const int64_t i = sample_index(w, b);
    const int cc = (int)v->in.channel_count;
    if (i < 0 || channel < 0 || channel >= cc) return 0;
    const uint8_t format = v->in.sample_format;
    if (format == FMT_ADPCM) {
        int16_t coef[16];
        if (cc != 1 || !adpcm_table(v, coef)) return 0;
        return adpcm_at(w, b, coef, (uint64_t)i);
    }
    const int bps = bytes_per_sample(format);
    if (!bps) return 0;
    const uint64_t at = (uint64_t)bps * ((uint64_t)i * (uint64_t)cc + (uint64_t)channel);
    if (at + (uint64_t)bps > b.size || at + (uint64_t)bps < at) return 0;
    return pcm_any(format, guest(b.address) + at);
}

double audio_voice_step(const AudioRenderer* r, const ServerVoice* v) {
    const double pitch = v->in.pitch > 0 ? (double)v->in.pitch : 1.0;
    return pitch * (double)v->in.sample_rate / (double)r->param.sample_rate;
}

void audio_voice_render(const AudioRenderer* r, ServerVoice* v, float (*out)[1024], int n, int fast) {
    const double step = audio_voice_step(r, v);
    const int cc = (int)v->in.channel_count;
    VoiceWalk w = audio_walk_start(v);
    audio_walk_skip_empty(&w);
    double phase = v->fraction;
    int16_t coef[16];
    const uint8_t format = v->in.sample_format;
    const bool adpcm = format == FMT_ADPCM && cc == 1 && adpcm_table(v, coef);
    for (int t = 0; t < n;) {
        if (fast && !w.ended && w.valid[w.index]) {
            const AudrenWaveBuffer& b = v->buffers[w.index];
            int next = t;
            switch (format) {
            case FMT_PCM8: next = pcm_run<FMT_PCM8>(&w, b, cc, out, t, n, &phase, step); break;
            case FMT_PCM16: next = pcm_run<FMT_PCM16>(&w, b, cc, out, t, n, &phase, step); break;
            case FMT_PCM24: next = pcm_run<FMT_PCM24>(&w, b, cc, out, t, n, &phase, step); break;
            case FMT_PCM32: next = pcm_run<FMT_PCM32>(&w, b, cc, out, t, n, &phase, step); break;
            case FMT_PCMF32: next = pcm_run<FMT_PCMF32>(&w, b, cc, out, t, n, &phase, step); break;
            case FMT_ADPCM:
                if (adpcm) next = adpcm_run(&w, b, coef, out, t, n, &phase, step);
                break;
            default: break;
            }
            if (next != t) {
                t = next;
                continue;
            }
        }
        if (w.ended) {
            // Silence to the end, the phase still moving (an ended walk is not stepped).
            for (; t < n; t++) {
                for (int c = 0; c < cc; c++) out[c][t] = 0;
                phase += step;
                w.taken += take_whole(&phase);
            }
            break;
        }
        walk_frame(&w, cc, out, t, &phase, step);
        t++;
    }
    v->adpcm = w.a;
    // The advance after the period steps the same phase over the same frames: it takes the count.
    v->steps = {v->fraction, step, phase, w.taken, n};
    AudrenBiquadFloat q[2];
    float (*state[2])[2];
    int nf = 0;
    for (int f = 0; f < 2; f++) {
        if (!v->in.biquads[f].enable) continue;
        q[nf] = audio_voice_filter(v, f);
        state[nf++] = v->biquad_state[f];
    }
    audio_biquads_run(q, state, nf, out, cc, n);
}

uint64_t audio_voice_consumed(const AudioRenderer* r, ServerVoice* v, int frames) {
    if (frames < 1) return 0;
    const double step = audio_voice_step(r, v);
    const VoiceSteps& seen = v->steps;
    if (seen.frames == frames && seen.from == v->fraction && seen.step == step) {
        v->fraction = seen.phase;
        return seen.count;
    }
    double phase = v->fraction;
    uint64_t count = 0;
    for (int i = 0; i < frames; i++) {
        phase += step;
        count += take_whole(&phase);
    }
    v->fraction = phase;
    return count;
}

void audio_biquad_run(const AudrenBiquadFloat* f, float state[2], float* x, int n) {
    const float b0 = f->numerator[0], b1 = f->numerator[1], b2 = f->numerator[2];
    const float a1 = f->denominator[0], a2 = f->denominator[1];
    float s1 = state[0], s2 = state[1];
    for (int i = 0; i < n; i++) {
        const float in = x[i];
        const float y = std::fma(b0, in, s1);
        s1 = std::fma(a1, y, std::fma(b1, in, s2));
        s2 = std::fma(a2, y, b2 * in);
        x[i] = y;
    }
    state[0] = s1;
    state[1] = s2;
}

namespace {

// Filter lanes: the same steps as audio_biquad_run's, each lane its own filter and state.
struct BiquadLanes {
    __m256 b0, b1, b2, a1, a2, s1, s2;
    inline __m256 step(__m256 x) {
        const __m256 y = _mm256_fmadd_ps(b0, x, s1);
        s1 = _mm256_fmadd_ps(a1, y, _mm256_fmadd_ps(b1, x, s2));
        s2 = _mm256_fmadd_ps(a2, y, _mm256_mul_ps(b2, x));
        return y;
    }
};

// One step of the lanes of one half (0 the low four, 1 the high four); the other half keeps its state.
// The half is a template argument: the blend's mask must be a constant for every compiler.
template <int half>
inline __m256 step_half(BiquadLanes& l, __m256 x) {
    const __m256 s1 = l.s1, s2 = l.s2;
    const __m256 y = l.step(x);
    constexpr int keep = half ? 0x0F : 0xF0;
    l.s1 = _mm256_blend_ps(l.s1, s1, keep);
    l.s2 = _mm256_blend_ps(l.s2, s2, keep);
    return y;
}

}  // namespace

void audio_biquads_run(const AudrenBiquadFloat* q, float (*const* state)[2], int nf, float (*x)[1024], int cc, int n) {
    if (nf < 1 || n < 1) return;
    const __m128i rows = _mm_setr_epi32(0, 1024, 2048, 3072);
    // Up to four channels at a time: the first filter in the low lanes, the second (when there is
    // one) in the high lanes, a sample behind, taking the first's output of the step before.
    for (int g = 0; g < cc; g += 4) {
        const int ch = std::min(4, cc - g);
        const __m128i on = _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(ch));
        alignas(32) float lane[7][8] = {};
        for (int f = 0; f < nf; f++)
            for (int c = 0; c < ch; c++) {
                const AudrenBiquadFloat& k = q[f];
                const float v[7] = {k.numerator[0], k.numerator[1], k.numerator[2], k.denominator[0], k.denominator[1],
                                    state[f][g + c][0], state[f][g + c][1]};
                for (int i = 0; i < 7; i++) lane[i][4 * f + c] = v[i];
            }
        BiquadLanes l{_mm256_load_ps(lane[0]), _mm256_load_ps(lane[1]), _mm256_load_ps(lane[2]), _mm256_load_ps(lane[3]),
                      _mm256_load_ps(lane[4]), _mm256_load_ps(lane[5]), _mm256_load_ps(lane[6])};
        const auto in = [&](int t) {
            return _mm_mask_i32gather_ps(_mm_setzero_ps(), &x[g][t], rows, _mm_castsi128_ps(on), 4);
        };
        alignas(16) float y4[4];
        const auto put = [&](__m128 y, int t) {
            _mm_store_ps(y4, y);
            for (int c = 0; c < ch; c++) x[g + c][t] = y4[c];
        };
        if (nf == 1) {
            for (int t = 0; t < n; t++) put(_mm256_castps256_ps128(step_half<0>(l, _mm256_castps128_ps256(in(t)))), t);
        } else {
            __m128 first = _mm256_castps256_ps128(step_half<0>(l, _mm256_castps128_ps256(in(0))));
            for (int t = 1; t < n; t++) {
                const __m256 y = l.step(_mm256_set_m128(first, in(t)));
                put(_mm256_extractf128_ps(y, 1), t - 1);
                first = _mm256_castps256_ps128(y);
            }
            put(_mm256_extractf128_ps(step_half<1>(l, _mm256_set_m128(first, _mm_setzero_ps())), 1), n - 1);
        }
        _mm256_store_ps(lane[5], l.s1);
        _mm256_store_ps(lane[6], l.s2);
        for (int f = 0; f < nf; f++)
            for (int c = 0; c < ch; c++) {
                state[f][g + c][0] = lane[5][4 * f + c];
                state[f][g + c][1] = lane[6][4 * f + c];
            }
    }
}

AudrenBiquadFloat audio_voice_filter(const ServerVoice* v, int f) {
    if (v->use_float_biquads) return v->float_biquads[f];
    const AudrenBiquad& q = v->in.biquads[f];
    AudrenBiquadFloat b{};
    b.enable = q.enable;
    for (int i = 0; i < 3; i++) b.numerator[i] = (float)q.numerator[i] / 16384.0f;
    for (int i = 0; i < 2; i++) b.denominator[i] = (float)q.denominator[i] / 16384.0f;
    return b;
}

void audio_voices_prepare(AudioRenderer* r) {
    for (int32_t i = 0; i < r->param.voice_count; i++) {
        ServerVoice& v = r->voices[i];
        if (!v.in.in_use) continue;
        // Beyond four every slot is flushed already.
        for (uint32_t k = 0; k < std::min<uint32_t>(v.flush, 4); k++) {
            const uint32_t s = (v.flush_from + k) & 3;
            v.pending[s] = 0;
            if (!v.valid[s]) continue;
            v.valid[s] = 0;
            v.consumed++;
            r->flushed++;
            v.index = (v.index + 1) & 3;
            v.offset = 0;
            v.loops_done = 0;
        }
        v.flush = 0;
        if (v.state == SV_STOPPING) {
            for (int s = 0; s < 4; s++) {
                if (!v.valid[s]) continue;
                v.consumed++;
                r->stop_released++;
                v.index = (v.index + 1) & 3;
            }
            memset(v.valid, 0, sizeof v.valid);
            memset(v.pending, 0, sizeof v.pending);
            v.state = SV_STOPPED;
            v.played = 0;
            v.offset = 0;
            v.fraction = 0;
            v.loops_done = 0;
        } else if (v.state == SV_STARTED) {
            for (uint32_t s = 0; s < 4; s++) {
                if (!v.pending[s]) continue;
                v.pending[s] = 0;
                v.valid[s] = 1;
                if (s == v.index) {
                    v.offset = 0;
                    v.loops_done = 0;
                }
            }
            voice_skip_empty(r, v);
        }
    }
}

void audio_voices_advance(AudioRenderer* r) {
    for (int32_t i = 0; i < r->param.voice_count; i++) {
        ServerVoice& v = r->voices[i];
        if (v.in.in_use && v.state == SV_STARTED && v.in.sample_rate) advance_voice(r, v);
    }
}
