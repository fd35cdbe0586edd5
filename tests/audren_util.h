// Shared by the renderer service's tests: a renderer's parameters and a whole update of every
// section, each record filled with values of its own so that a round trip shows where each went.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/audren.h"
#include "audio/audren_encode.h"

namespace au {

inline AudrenParameter params(int32_t voices = 2, int32_t effects = 1, int32_t sinks = 1, int32_t submixes = 0,
                              int32_t splitters = 0, int32_t dests = 0, uint32_t revision = 1) {
    AudrenParameter p{};
    p.sample_rate = 48000;
    p.sample_count = 240;
    p.mix_buffer_count = 6;
    p.submix_count = submixes;
    p.voice_count = voices;
    p.sink_count = sinks;
    p.effect_count = effects;
    p.splitter_count = splitters;
    p.splitter_destination_count = dests;
    p.revision = audren_enc_revision_word(revision);
    return p;
}

// An update's records; bytes() writes it.
struct Update {
    uint32_t revision = 1;
    uint64_t behavior_flags = 0x1122334455667788ull;
    std::vector<AudrenPoolIn> pools;
    std::vector<AudrenChannelIn> channels;
    std::vector<AudrenVoiceIn> voices;
    std::vector<std::array<AudrenBiquadFloat, 2>> filters;  // per voice, from revision 15
    std::vector<AudrenEffectIn> effects;
    std::vector<uint8_t> splitters;
    std::vector<uint8_t> mixes;  // the section's bytes
    std::vector<AudrenSinkIn> sinks;
    uint32_t performance = 0, render_info = 0;

    AudrenEncUpdate enc() const {
        AudrenEncUpdate u{};
        u.revision = revision;
        u.behavior_flags = behavior_flags;
        u.pools = pools.data();
        u.npools = (uint32_t)pools.size();
        u.channels = channels.data();
        u.nchannels = (uint32_t)channels.size();
        u.voices = voices.data();
        u.nvoices = (uint32_t)voices.size();
        static_assert(sizeof(std::array<AudrenBiquadFloat, 2>) == 2 * sizeof(AudrenBiquadFloat));
        u.voice_filters = filters.empty() ? nullptr : (const AudrenBiquadFloat(*)[2])filters.data();
        u.effects = effects.data();
        u.neffects = (uint32_t)effects.size();
        u.splitters = splitters.data();
        u.splitter_bytes = (uint32_t)splitters.size();
        u.mixes = mixes.data();
        u.mix_bytes = (uint32_t)mixes.size();
        u.sinks = sinks.data();
        u.nsinks = (uint32_t)sinks.size();
        u.performance = performance;
        u.render_info = render_info;
        return u;
    }
    std::vector<uint8_t> bytes() const {
        const AudrenEncUpdate u = enc();
        std::vector<uint8_t> b(audren_enc_header(&u).total);
        audren_enc_update(&u, b.data(), b.size());
        return b;
    }
    void set_mixes(const std::vector<AudrenMixIn>& m) {
        const auto* p = reinterpret_cast<const uint8_t*>(m.data());
        mixes.assign(p, p + m.size() * sizeof(AudrenMixIn));
    }
};

inline AudrenMixIn mix(int id, int buffers, float volume) {
    AudrenMixIn m{};
    m.volume = volume;
    m.sample_rate = 48000;
    m.buffer_count = buffers;
    m.in_use = 1;
    m.mix_id = id;
    m.dest_mix_id = id ? 0 : -1;
    m.dest_splitter_id = ~0u;
    for (int i = 0; i < 24; i++) m.mix[i][i] = volume * (float)(i + 1);
    return m;
}

// Wave buffers of the voices below, each WAVE_BYTES of silence of its own at wave_base: a
// renderer reads the samples of a buffer it takes, so they lie in the guest's memory (tests set
// wave_base from tests/guest_mem.h, the fuzz seeds to the fuzz target's guest). Without it (0)
// the buffers have no samples.
inline constexpr uint64_t WAVE_BYTES = 0x100;
inline constexpr uint64_t WAVE_MEMORY = 2048 * WAVE_BYTES;
inline uint64_t wave_base;
// Where wave_base comes from on first use, when set (a test file's guest memory).
inline uint64_t (*wave_source)();
inline uint64_t wave_memory(int i) {
    if (!wave_base && wave_source) wave_base = wave_source();
    return wave_base ? wave_base + (uint64_t)(i % 2048) * WAVE_BYTES : 0;
}

// Every section of a renderer with p's counts: pools asking to attach and detach by turns, voices
// in use with two wave buffers not yet sent, channel resources, effects enabled by turns, every
// mix and device sinks of two inputs.
inline Update full_update(const AudrenParameter& p, uint32_t revision) {
    Update u;
    u.revision = revision;
    const uint32_t npools = (uint32_t)p.effect_count + 4 * (uint32_t)p.voice_count;
    for (uint32_t i = 0; i < npools; i++) {
        AudrenPoolIn pool{};
        pool.address = 0x100000 * (i + 1);
        pool.size = 0x1000 * (i + 1);
        pool.state = i % 3 == 0 ? POOL_REQUEST_ATTACH : i % 3 == 1 ? POOL_REQUEST_DETACH : POOL_NEW;
        u.pools.push_back(pool);
    }
    for (int32_t v = 0; v < p.voice_count; v++) {
        AudrenChannelIn c{};
        c.id = (uint32_t)v;
        c.in_use = 1;
        for (int b = 0; b < 24; b++) c.mix[b] = 0.01f * (float)(v + b);
        u.channels.push_back(c);

        AudrenVoiceIn in{};
        in.id = (uint32_t)v;
        in.node_id = 0x1000 + (uint32_t)v;
        in.is_new = 1;
        in.in_use = 1;
        in.play_state = PLAY_STARTED;
        in.sample_format = FMT_PCM16;
        in.sample_rate = 32000;
        in.channel_count = 1;
        in.pitch = 1.0f;
        in.volume = 0.5f + 0.125f * (float)v;
        in.biquads[0].enable = 1;
        in.wave_buffer_count = 2;
        in.mix_id = 0;
        in.splitter_id = ~0u;
        for (int b = 0; b < 2; b++) {
            AudrenWaveBuffer& w = in.wave_buffers[b];
            w.address = wave_memory(2 * v + b);
            w.size = WAVE_BYTES;
            w.start = 0;
            w.end = WAVE_BYTES / 2;
            w.loop_count = -1;
        }
        for (int k = 0; k < 6; k++) in.channel_ids[k] = k == 0 ? v : -1;
        in.src_quality = 1;
        u.voices.push_back(in);
        std::array<AudrenBiquadFloat, 2> f{};
        f[0].enable = 1;
        f[0].numerator[0] = 0.5f;
        f[0].numerator[1] = 0.25f + (float)v;
        f[0].denominator[0] = -0.125f;
        u.filters.push_back(f);
    }
    for (int32_t e = 0; e < p.effect_count; e++) {
        AudrenEffectIn fx{};
        fx.type = 3;
        fx.enabled = e % 2 == 0;
        fx.order = e;
        for (int b = 0; b < 160; b++) fx.specific[b] = (uint8_t)(e + b);
        // A delay that runs: one channel from the final mix's buffer 0 into its buffer 1.
        AudrenDelayParam d;
        memcpy(&d, fx.specific, sizeof d);
        memset(d.input, 0, sizeof d.input);
        memset(d.output, 1, sizeof d.output);
        d.channels = 1;
        d.channel_max = 1;
        d.sample_rate = 48000u * 16384u;  // Hz in Q14
        d.delay_max = 10;
        d.delay = 5;
        d.in_gain = d.feedback = d.out_gain = d.spread = d.lowpass = 0;
        d.dry_gain = 16384;  // dry only: the input passes through
        memcpy(fx.specific, &d, sizeof d);
        u.effects.push_back(fx);
    }
    std::vector<AudrenMixIn> mixes;
    for (int32_t m = 0; m <= p.submix_count; m++) mixes.push_back(mix(m, 2, 1.0f - 0.25f * (float)m));
    u.set_mixes(mixes);
    for (int32_t s = 0; s < p.sink_count; s++) {
        AudrenSinkIn k{};
        k.type = SINK_DEVICE;
        k.in_use = 1;
        k.node_id = 0x2000 + (uint32_t)s;
        strcpy(k.name, "MainAudioOut");
        k.input_count = 2;
        k.inputs[0] = 0;
        k.inputs[1] = 1;
        u.sinks.push_back(k);
    }
    return u;
}

}  // namespace au
