// A service renderer's Mixer: its tables, its output's start and stop, and the rendering of a
// period. Everything here runs under the renderer's lock (the update on the requesting guest
// thread, the period on the "audren" thread); the ring is written only by the period and read by
// the audio library's callback (audio_output). A period allocates nothing: voices, splitter
// filters and output use the scratch blocks in the Mixer. Guest memory is read (wave buffers)
// and written (circular sinks) at addresses the update checked when it brought them.
#include "audio/audio_mixer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "audio/audio_mixer_effects.h"
#include "audio/audio_output.h"
#include "audio/audio_voice.h"
#include "base/log.h"

namespace {

// Even a count of 0 or below gets one zeroed element, because calloc may answer a size of 0 with
// null, which the check here would take for a lack of memory.
template <typename T>
T* table(int32_t n, const char* what) {
    T* p = (T*)calloc((size_t)std::max(n, 1), sizeof(T));
    if (!p) rt_fatal("%s", what);
    return p;
}

}  // namespace

void audio_mixer_open(AudioRenderer* r) {
    const AudrenParameter& p = r->param;
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    if (!m) rt_fatal("audio mixer allocation");
    m->frame = p.sample_count;
    m->nbuf = p.mix_buffer_count;
    m->rate = p.sample_rate;
    // This comes before any size is worked out from the two counts. The period blocks, such as
    // `stereo` in device_output, hold AUDIO_BLOCK_FRAMES frames, so a longer period would write
    // past them.
    if (p.sample_count < 1 || p.sample_count > AUDIO_BLOCK_FRAMES || p.mix_buffer_count < 1 || p.mix_buffer_count > 512)
        rt_fatal("audio mixer frame / buffer count");
    // A negative count is a table of none.
    m->nsplit = std::max(p.splitter_count, 0);
    m->ndest = std::max(p.splitter_destination_count, 0);
    m->buf = (float*)calloc((size_t)m->nbuf * (size_t)m->frame, sizeof(float));
    // One entry per mix: the final mix is index 0 and the submixes are 1 to submix_count, hence
    // the extra element.
    m->offset = (int32_t*)calloc((size_t)p.submix_count + 1, sizeof(int32_t));
    m->split = (SplitInfo*)calloc((size_t)std::max(m->nsplit, 1), sizeof(SplitInfo));
    m->dest = (SplitDest*)calloc((size_t)std::max(m->ndest, 1), sizeof(SplitDest));
    if (!m->buf || !m->offset || !m->split || !m->dest) rt_fatal("audio mixer tables");
    m->sink_address = table<uint64_t>(p.sink_count, "audio sink state allocation");
    m->sink_size = table<uint32_t>(p.sink_count, "audio sink state allocation");
    m->sink_offset = table<uint32_t>(p.sink_count, "audio sink state allocation");
    m->sink_old = table<uint32_t>(p.sink_count, "audio sink state allocation");
    m->sink_written = table<uint32_t>(p.sink_count, "audio sink state allocation");
    m->prefill = configured_prefill_blocks();
    m->channels = output_channels();
    // The mixer is attached before the effects open, since that call is handed only the renderer.
    r->mixer = m;
    audio_mixer_effects_open(r);
    // Stored before the output opens, so the output starts with the right value; only a renderer
    // state of 0 counts as playing.
    __atomic_store_n(&m->playing, __atomic_load_n(&r->state, __ATOMIC_ACQUIRE) == 0 ? 1 : 0, __ATOMIC_RELEASE);
    output_open(m, p.sample_rate);
}

// Closes in dependency order. The output goes first because its callback reads the ring, and the
// effects are closed while r->mixer is still set. The splitters are released before the table that
// holds them. Clearing r->mixer at the end makes a second close, or a later render, return at
// once.
void audio_mixer_close(AudioRenderer* r) {
    Mixer* m = r->mixer;
    if (!m) return;
    output_close(m);
    audio_mixer_effects_close(r);
    audren_splitters_free(m->split, m->nsplit);
    free(m->sink_address);
    free(m->sink_size);
    free(m->sink_offset);
    free(m->sink_old);
    free(m->sink_written);
    free(m->buf);
    free(m->offset);
    free(m->split);
    free(m->dest);
    free(m);
    r->mixer = nullptr;
}

// Starting only sets `playing`. Stopping first stores the point up to which queued sound is
// dropped and then raises the epoch, so a callback that sees the new epoch also sees the matching
// flush_until.
void audio_mixer_set_running(AudioRenderer* r, int running) {
    Mixer* m = r->mixer;
    if (!m) return;
    if (!running) {
        // The callback drops what was queued before this, at its next look at the epoch.
        __atomic_store_n(&m->flush_until, __atomic_load_n(&m->wr, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
        __atomic_add_fetch(&m->stop_epoch, 1u, __ATOMIC_ACQ_REL);
    }
    __atomic_store_n(&m->playing, running ? 1 : 0, __ATOMIC_RELEASE);
}

// Takes in the splitters first and the mixes only if those parsed. With splitter_bytes at 0 the
// splitter tables stay as they were. A parser's error text stops the process, so rendering does
// not go on with half-updated routing.
void audio_mixer_update_routing(AudioRenderer* r, const uint8_t* splitters, uint32_t splitter_bytes, const uint8_t* mixes,
                                uint32_t mix_bytes, uint32_t mix_count) {
    Mixer* m = r->mixer;
    const AudrenCounts k{0, 0, 0, mix_count, m->nsplit, m->ndest};
    const uint32_t rev = audren_revision_number(r->revision);
    char detail[256];
    const char* t = nullptr;
    if (splitter_bytes) t = audren_splitters_parse(splitters, splitter_bytes, rev, &k, m->split, m->dest, detail, sizeof detail);
    if (!t) t = audren_mixes_parse(mixes, mix_bytes, mix_count, r->mixes, detail, sizeof detail);
    if (!t) return;
    if (detail[0]) rt_log("%s", detail);
    ipc_backtrace();
    rt_fatal("%s", t);
}

// Gives 0 without a mixer or for an id outside the sink table. The value trails the real write
// position; mix_circular_sink shows by how much.
uint32_t audio_mixer_sink_written(const AudioRenderer* r, int id) {
    const Mixer* m = r->mixer;
    if (!m || id < 0 || id >= r->param.sink_count) return 0;
    return m->sink_written[id];
}

int64_t audio_mixer_pace_ns(AudioRenderer* r, uint64_t now) { return r->mixer ? audio_output_pace_ns(r->mixer, now) : -1; }

namespace {

// One-time warnings of a mixer.
enum : uint32_t { WARN_CHANNELS = 1, WARN_NO_SINK = 2, WARN_DEVICE_SINK = 4 };

// The bit stays set in the mixer, so a later occurrence with a different value is not logged
// either.
void warn_once(Mixer* m, uint32_t bit, const char* text, int value) {
    if (m->reported & bit) return;
    m->reported |= bit;
    rt_log("audio: %s (%d)", text, value);
}

// The index is 64 bits wide so that a mix offset plus a buffer number cannot wrap before the range
// check. Buffers lie end to end: with a frame of 240, buffer 3 starts at sample 720.
float* mix_buffer(Mixer* m, int64_t b) { return b >= 0 && b < m->nbuf ? m->buf + (size_t)b * (size_t)m->frame : nullptr; }

// dst += src x volume over a period, eight samples at a time: each one fused multiply-add, as
// one at a time; nothing for a volume of exactly 0 or a buffer out of range.
void accumulate(Mixer* m, int64_t b, const float* src, float volume) {
    float* dst = mix_buffer(m, b);
    if (!dst || volume == 0.0f) return;
    const int n = m->frame;
    const __m256 v = _mm256_set1_ps(volume);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_fmadd_ps(_mm256_loadu_ps(src + i), v, _mm256_loadu_ps(dst + i)));
    // The tail uses std::fma rather than a separate multiply and add, so it rounds once as the
    // vector steps do. A frame of 100 takes 12 vector steps and leaves 4 samples here.
    for (; i < n; i++) dst[i] = std::fma(src[i], volume, dst[i]);
}

// Must pass before r->mixes or m->offset is indexed with an id that came from the guest. Id 0, the
// final mix, is accepted.
bool mix_usable(const AudioRenderer* r, int64_t id) {
    return id >= 0 && id <= r->param.submix_count && r->mixes[id].in_use;
}

// Keeps the loops over vol[b] and mix[j][b] within 24 entries, whatever count the mix carries.
int buffers_of(const AudrenMixIn& mix) { return std::clamp(mix.buffer_count, 0, 24); }

// Lays the in-use mixes' buffers out one after another; stops the process when they do not fit.
void layout(AudioRenderer* r, Mixer* m) {
    // The running total is 64 bits wide, so large counts cannot wrap past the final check. With
    // mix 0 using 2 buffers, mix 1 unused and mix 2 using 6, the offsets are 0, 2 and 2 and the
    // total is 8.
    int64_t at = 0;
    for (int32_t i = 0; i <= r->param.submix_count; i++) {
        m->offset[i] = (int32_t)std::min<int64_t>(at, INT32_MAX);
        const AudrenMixIn& mix = r->mixes[i];
        if (!mix.in_use) continue;
        if (mix.buffer_count < 0) {
            // A negative count would lay the next mixes before the first buffer.
            rt_log("audio: mix %d uses %d buffers", (int)i, (int)mix.buffer_count);
            rt_fatal("audio mix buffer layout");
        }
        at += mix.buffer_count;
    }
    // Checked before anything is rendered at these offsets; a total equal to the renderer's buffer
    // count still fits.
    if (at > m->nbuf) {
        rt_log("audio: mixes use %lld buffers, renderer has %d", (long long)at, (int)m->nbuf);
        rt_fatal("audio mix buffer layout");
    }
}

// The splitter's destinations at positions first, first + stride, ... of its list, each used one
// into a usable mix gets src (through its filters) x vol[b] x volume.
void through_splitter(AudioRenderer* r, Mixer* m, uint32_t splitter, int first, int stride, const float* src,
                      float volume) {
    // The stride deals the list out among the source's channels: for a stereo voice, channel 0
    // feeds positions 0, 2, 4 and channel 1 feeds 1, 3, 5. The caller has checked that `splitter`
    // is inside the table and passes a stride of at least 1.
    const SplitInfo& s = m->split[splitter];
    for (int pos = first; pos < s.ndest; pos += stride) {
        const int32_t id = s.ids[pos];
        if (id < 0 || id >= m->ndest) continue;
        SplitDest* d = &m->dest[id];
        if (!d->used || !mix_usable(r, d->dest)) continue;
        // `x` may point at the mixer's one filter scratch block, which the next filtered
        // destination overwrites, so it is mixed into all its buffers before the loop moves on.
        const float* x = splitter_filter(m, d, src, m->frame);
        const int nb = buffers_of(r->mixes[d->dest]);
        for (int b = 0; b < nb; b++) accumulate(m, (int64_t)m->offset[d->dest] + b, x, d->vol[b] * volume);
    }
}

void route_voice(AudioRenderer* r, Mixer* m, const ServerVoice& v) {
    const AudrenVoiceIn& in = v.in;
    const int cc = (int)in.channel_count;
    // An id of all ones or one past the table means no splitter, and the voice goes straight to
    // its mix. The channel count was already limited to 1 to 6 by render_voices, which bounds
    // channel_ids and voice_scratch here.
    if (in.splitter_id == ~0u || (int64_t)in.splitter_id >= m->nsplit) {
        if (!mix_usable(r, in.mix_id)) return;
        const int nb = buffers_of(r->mixes[in.mix_id]);
        for (int k = 0; k < cc; k++) {
            const int32_t id = in.channel_ids[k];
            // A channel with a bad id is left out alone; the voice's other channels still sound.
            if (id < 0 || id >= 6 * r->param.voice_count) continue;
            for (int b = 0; b < nb; b++)
                accumulate(m, (int64_t)m->offset[in.mix_id] + b, m->voice_scratch[k], r->channels[id].mix[b] * in.volume);
        }
        return;
    }
    for (int k = 0; k < cc; k++) through_splitter(r, m, in.splitter_id, k, cc, m->voice_scratch[k], in.volume);
}

// The in-use submixes, deepest first (the exchange sort keeps the order a game's own renderer has).
int submix_order(const AudioRenderer* r, int32_t* order) {
    int depth[256];
    int n = 0;
    const int32_t top = r->param.submix_count;
    for (int32_t i = 1; i <= top && n < 256; i++) {
        if (!r->mixes[i].in_use) continue;
        int d = 0;
        // Counts the hops along dest_mix_id until the final mix, an unused mix or an id out of
        // range. For 3 to 2 to 1 to 0 the depths are 3, 2 and 1. The limit of 64 ends the walk
        // when mixes send to each other in a ring.
        for (int32_t at = i;;) {
            const int32_t next = r->mixes[at].dest_mix_id;
            d++;
            if (next < 0 || next > top || !r->mixes[next].in_use || next == 0 || d == 64) break;
            at = next;
        }
        order[n] = i;
        depth[n++] = d;
    }
    // Not a stable sort, so a library sort could change the order of equal depths. Mixes 1, 2, 3
    // with depths 1, 1, 2 come out as 3, 2, 1, while a stable sort would give 3, 1, 2.
    for (int a = 0; a < n; a++)
        for (int k = a + 1; k < n; k++)
            if (depth[k] > depth[a]) {
                std::swap(depth[a], depth[k]);
                std::swap(order[a], order[k]);
            }
    return n;
}

// Call it once a period for a submix, after its effects and after the deeper submixes have sent
// into it; whatever arrives later is not passed on.
void send_submix(AudioRenderer* r, Mixer* m, int32_t i) {
    const AudrenMixIn& mix = r->mixes[i];
    const int nb = buffers_of(mix);
    // What it sends on is taken as samples are: 64 hops at the largest volumes would overflow.
    if (float* own = mix_buffer(m, m->offset[i]); own && (int64_t)m->offset[i] + nb <= m->nbuf)
        audren_levels(own, nb * m->frame);
    if (mix.dest_splitter_id == ~0u || (int64_t)mix.dest_splitter_id >= m->nsplit) {
        if (!mix_usable(r, mix.dest_mix_id)) return;
        const int db = buffers_of(r->mixes[mix.dest_mix_id]);
        for (int j = 0; j < nb; j++) {
            const float* src = mix_buffer(m, (int64_t)m->offset[i] + j);
            if (!src) continue;
            for (int b = 0; b < db; b++)
                accumulate(m, (int64_t)m->offset[mix.dest_mix_id] + b, src, mix.mix[j][b] * mix.volume);
        }
        return;
    }
    // Buffer j feeds every buffer_count-th destination from position j: with 6 buffers, buffer 2
    // feeds positions 2, 8 and 14.
    for (int j = 0; j < nb; j++) {
        const float* src = mix_buffer(m, (int64_t)m->offset[i] + j);
        if (src) through_splitter(r, m, mix.dest_splitter_id, j, std::max(mix.buffer_count, 1), src, mix.volume);
    }
}

// An address of 0 never equals that of a circular sink being written, so the next one to use this
// slot starts again from offset 0.
void zero_sink(Mixer* m, int id) {
    m->sink_address[id] = 0;
    m->sink_size[id] = m->sink_offset[id] = m->sink_old[id] = m->sink_written[id] = 0;
}

// One period of 16-bit samples into the output, with the device's clamp (0 for a non-finite value).
int16_t to_pcm16(float x) {
    // Non-finite values and the range are dealt with before the cast, which is undefined for
    // values an int16_t cannot hold. The cast drops the fraction: 1.9 gives 1 and -1.9 gives -1.
    if (!std::isfinite(x)) return 0;
    if (x >= 32767.0f) return 32767;
    if (x <= -32768.0f) return -32768;
    return (int16_t)x;
}

void device_output(AudioRenderer* r, Mixer* m, const AudrenSinkIn* sink) {
    const int n = m->frame, ch = m->channels;
    float* out = m->output_scratch;
    float stereo[2 * AUDIO_BLOCK_FRAMES];
    const uint32_t inputs = sink ? sink->input_count : 0;
    // Without a usable sink a period of silence is still pushed, so the output gets a full block
    // for each period rendered.
    if (!sink || inputs < 1 || inputs > 6) {
        memset(out, 0, sizeof(float) * (size_t)n * (size_t)ch);
        memset(stereo, 0, sizeof(float) * 2 * (size_t)n);
    } else {
        const AudrenMixIn& fin = r->mixes[0];
        const float gain = audio_output_volume() * audio_device_volume() * (fin.in_use ? fin.volume : 1.0f);
        static const float silence[AUDIO_BLOCK_FRAMES] = {};
        const float* in[6];
        for (int i = 0; i < 6; i++) {
            const float* b = i < (int)inputs ? mix_buffer(m, sink->inputs[i]) : nullptr;
            // Absent or out-of-range inputs read from a silent block, so the sample loop needs no
            // null checks.
            in[i] = b ? b : silence;
        }
        // Used when the sink brings no factors of its own; 0.7071 is about 3 dB down.
        float front = 1.0f, centre = 0.7071f, rear = 0.7071f;
        if (sink->downmix_enabled) {
            // The fourth factor is not read.
            front = sink->downmix[0];
            centre = sink->downmix[1];
            rear = sink->downmix[2];
        }
        for (int t = 0; t < n; t++) {
            float s[6] = {};
            if (inputs >= 6 && ch == 6) {
                for (int k = 0; k < 6; k++) s[k] = in[k][t];
            } else if (inputs >= 6) {
                // Six inputs folded to two; input 3 is left out. With the default factors, 0.5 in
                // front, 0.2 in the centre and 0.1 at the rear give 0.5 + 0.1414 + 0.0707, about
                // 0.712.
                s[0] = front * in[0][t] + centre * in[2][t] + rear * in[4][t];
                s[1] = front * in[1][t] + centre * in[2][t] + rear * in[5][t];
            } else if (inputs == 1) {
                s[0] = s[1] = in[0][t];
            } else {
                // Two to five inputs use only the first two. On a six-channel output the other
                // four stay at 0.
                s[0] = in[0][t];
                s[1] = in[1][t];
            }
            for (int k = 0; k < ch; k++) {
                const float v = s[k] * gain;
                // A non-finite sample reaches the device as silence.
                out[t * ch + k] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
            }
            // Kept with the gain but without the clamp, so sink_dump gets values beyond full scale
            // as they were mixed.
            stereo[2 * t] = s[0] * gain;
            stereo[2 * t + 1] = s[1] * gain;
        }
    }
    sink_dump(stereo, n);
    level_note(m, r->elapsed_frames, out, n);
    output_push(m, out, n);
}

// Every playing voice rendered and routed into the mix buffers.
void render_voices(AudioRenderer* r) {
    Mixer* m = r->mixer;
    for (int32_t i = 0; i < r->param.voice_count; i++) {
        ServerVoice& v = r->voices[i];
        // The mask keeps the index within four entries, so index 5 looks at entry 1. A voice
        // failing any of these tests adds nothing this period.
        if (!v.in.in_use || v.state != SV_STARTED || !v.in.sample_rate || !v.valid[v.index & 3]) continue;
        if (v.in.channel_count < 1 || v.in.channel_count > 6) {
            warn_once(m, WARN_CHANNELS, "voice channel count unsupported", (int)v.in.channel_count);
            continue;
        }
        // All voices share voice_scratch, so each is routed before the next one is rendered.
        audio_voice_render(r, &v, m->voice_scratch, m->frame, 1);
        route_voice(r, m, v);
    }
}

}  // namespace

// Returns `input` itself when neither filter is on, otherwise the shared scratch block, which
// holds good only until the next filtered call.
const float* splitter_filter(Mixer* m, SplitDest* d, const float* input, int frames) {
    if (!d->biquads[0].enable && !d->biquads[1].enable) return input;
    memcpy(m->filter_scratch, input, sizeof(float) * (size_t)frames);
    AudrenBiquadFloat q[2];
    float (*state[2])[2];
    int nf = 0;
    // Packs the enabled filters to the front. With only the second on, q[0] is its copy and
    // state[0] points at its own state, so the history stays with the right filter and carries
    // over to the next period.
    for (int f = 0; f < 2; f++) {
        if (!d->biquads[f].enable) continue;
        q[nf] = d->biquads[f];
        state[nf++] = &d->state[f];
    }
    audio_biquads_run(q, state, nf, (float(*)[1024])m->filter_scratch, 1, frames);
    return m->filter_scratch;
}

void mix_circular_sink(AudioRenderer* r, int id) {
    Mixer* m = r->mixer;
    const CircularSinkParam& c = r->sinks[id].circular;
    if (!c.address || !c.size) return;
    // An even size, with writes of 2 bytes, means a sample is never split at the wrap. The size
    // limit of 256 MiB keeps p + 2 far from overflowing 32 bits.
    if (c.channels < 1 || c.channels > 6 || c.format != 2 || c.size > 0x10000000 || c.size % 2)
        rt_fatal("circular audio sink parameters");
    if (m->sink_address[id] != c.address || m->sink_size[id] != c.size) {
        m->sink_address[id] = c.address;
        m->sink_size[id] = c.size;
        m->sink_offset[id] = m->sink_old[id] = m->sink_written[id] = 0;
    }
    const AudrenMixIn& fin = r->mixes[0];
    const float gain = fin.in_use ? fin.volume : 1.0f;
    uint8_t* base = (uint8_t*)(uintptr_t)c.address;
    uint32_t p = m->sink_offset[id] % c.size;
    const int n = m->frame;
    // Channels are written one after another, not interleaved: two channels of 240 frames give 480
    // bytes of the first, then 480 of the second.
    for (uint32_t i = 0; i < c.channels; i++) {
        const float* src = mix_buffer(m, c.input[i]);
        if (!src) rt_fatal("circular audio sink input index");
        for (int t = 0; t < n; t++) {
            const int16_t s = to_pcm16(src[t] * gain * 32768.0f);
            // Copied as bytes, so the guest address need not be aligned for 16-bit access.
            memcpy(base + p, &s, 2);
            p = (p + 2) % c.size;
        }
    }
    // The order of these three matters, as each takes the value the next one replaces. With 960
    // bytes a period and no wrap, the offset after three periods is 960, 1920, 2880 while
    // sink_written is 0, 0, 960, two periods behind.
    m->sink_written[id] = m->sink_old[id];
    m->sink_old[id] = m->sink_offset[id];
    m->sink_offset[id] = p;
}

// Renders one period from voices to output. The buffers are cleared first because all routing adds
// to them, and the layout is redone because an update may have changed the mixes. Each submix runs
// its effects before sending on, and the final mix runs its own once every submix has arrived.
void audio_mixer_render(AudioRenderer* r) {
    Mixer* m = r->mixer;
    if (!m) return;
    memset(m->buf, 0, sizeof(float) * (size_t)m->nbuf * (size_t)m->frame);
    layout(r, m);
    render_voices(r);
    int32_t order[256];
    const int nsub = submix_order(r, order);
    for (int k = 0; k < nsub; k++) {
        mix_effects(r, order[k]);
        send_submix(r, m, order[k]);
    }
    if (r->mixes[0].in_use) mix_effects(r, 0);

    const AudrenSinkIn* device = nullptr;
    bool circular = false;
    for (int32_t i = 0; i < r->param.sink_count; i++) {
        const AudrenSinkIn& s = r->sinks[i];
        // Done each period, so a slot that stops being a circular sink loses its position at once.
        if (!(s.in_use && s.type == SINK_CIRCULAR)) zero_sink(m, i);
        if (!s.in_use) continue;
        // Only the first device sink in use is played; further ones are passed over.
        if (s.type == SINK_DEVICE && !device) device = &s;
        if (s.type == SINK_CIRCULAR) {
            circular = true;
            mix_circular_sink(r, i);
        }
    }
    if (!device && !circular) warn_once(m, WARN_NO_SINK, "no device sink in use", r->param.sink_count);
    if (device && !(m->reported & WARN_DEVICE_SINK)) {
        m->reported |= WARN_DEVICE_SINK;
        rt_log("audio: device sink has %u inputs, output %s", device->input_count, m->channels == 6 ? "5.1" : "stereo");
    }
    device_output(r, m, device);
}
