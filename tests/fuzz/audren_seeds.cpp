// Writes the renderer update fuzz target's seeds into the folder named on the command line: whole
// updates of every record layout's revision (with splitters and both mix forms), one whose
// effects and sinks write into the guest's memory (auxiliary and capture rings, a circular sink),
// one whose stopped and paused voices lose their buffers' memory before they start, ones whose
// effects keep state across periods (delay, reverb, compressor, biquad filter, limiter and I3DL2
// reverb, whose parameters the target then changes), and splitter
// and mix sections on their own, each behind the 8 bytes that pick the counts they
// were written for (tests/fuzz/audren_update_fuzz.cpp). The wave buffers and rings lie in the
// fuzz target's guest mapping (audren_guest.h).
#include <cstdio>
#include <string>
#include <vector>

#include "../audren_util.h"
#include "audren_guest.h"

namespace {

int g_written;

bool put(const std::string& dir, const std::string& name, const AudrenParameter& p, uint8_t mode,
         const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out = {(uint8_t)(p.voice_count - 1), (uint8_t)p.effect_count, (uint8_t)(p.sink_count - 1),
                                (uint8_t)p.submix_count, (uint8_t)(p.splitter_count + 1),
                                (uint8_t)p.splitter_destination_count, 0, mode};
    out.insert(out.end(), bytes.begin(), bytes.end());
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    g_written += ok;
    return fclose(f) == 0 && ok;
}

std::vector<uint8_t> splitters(uint32_t rev) {
    static const uint32_t ids0[] = {0, 1}, ids1[] = {2};
    const AudrenEncSplitInfo infos[] = {{0, 2, ids0}, {1, 1, ids1}};
    AudrenEncSplitDest d[3] = {};
    for (uint32_t k = 0; k < 3; k++) {
        d[k].id = k;
        d[k].mix = (int32_t)(k % 2);
        d[k].used = 1;
        d[k].vol[k] = 1.0f;
        d[k].filters[0].enable = 1;
        d[k].filters[0].numerator[0] = 0.5f;
        d[k].filters[0].denominator[1] = -0.25f;
    }
    std::vector<uint8_t> s(audren_enc_splitter_size(rev, infos, 2, 3, 4));
    audren_enc_splitters(rev, infos, 2, d, 3, 4, s.data(), s.size());
    return s;
}

// Effect 0 an auxiliary send and return, effect 1 a capture, and sink 1 a circular sink, their
// rings in the upper half of the guest's mapping.
au::Update guest_writes(const AudrenParameter& p, uint32_t rev) {
    au::Update u = au::full_update(p, rev);
    const uint64_t rings = AUDREN_FUZZ_GUEST + AUDREN_FUZZ_GUEST_RW / 2;
    const uint32_t cap = 960;
    for (int e = 0; e < 2; e++) {
        AudrenAuxParam a{};
        a.channels = 2;
        a.channel_max = 2;
        a.capacity = cap;
        a.sample_rate = 48000;
        a.send_info = rings + (uint64_t)e * 0x2000;
        a.return_info = e == 0 ? rings + 0x4000 : 0;
        a.input[0] = 0;
        a.input[1] = 1;
        a.output[0] = 0;
        a.output[1] = 1;
        AudrenEffectIn& fx = u.effects[(size_t)e];
        fx.type = e == 0 ? EFFECT_AUX : EFFECT_CAPTURE;
        fx.enabled = 1;
        fx.is_new = 1;
        memset(fx.specific, 0, sizeof fx.specific);
        memcpy(fx.specific, &a, sizeof a);
    }
    AudrenSinkIn& k = u.sinks[1];
    k = AudrenSinkIn{};
    k.type = SINK_CIRCULAR;
    k.in_use = 1;
    k.node_id = 0x2001;
    k.circular.address = rings + 0x8000;
    k.circular.size = 4096;
    k.circular.channels = 2;
    k.circular.format = 2;
    k.circular.input[1] = 1;
    return u;
}

// The two effects on the final mix's buffers 0 and 1 (in place), each of one type that keeps
// state across periods, with parameters it takes; submix 2 sends into submix 1, which sends on.
template <typename P>
AudrenEffectIn dsp_effect(uint8_t type, P p, int32_t order) {
    AudrenEffectIn fx{};
    fx.type = type;
    fx.enabled = 1;
    fx.order = order;
    p.input[0] = p.output[0] = 0;
    p.input[1] = p.output[1] = 1;
    memcpy(fx.specific, &p, sizeof p);
    return fx;
}

au::Update stateful_effects(const AudrenParameter& p, uint32_t rev, int pair) {
    au::Update u = au::full_update(p, rev);
    std::vector<AudrenMixIn> mixes;
    for (int32_t m = 0; m <= p.submix_count; m++) {
        AudrenMixIn x = au::mix(m, 2, 1.0f);
        if (m == 2) x.dest_mix_id = 1;
        mixes.push_back(x);
    }
    u.set_mixes(mixes);
    for (AudrenVoiceIn& v : u.voices) v.volume = 4.0f;
    if (pair == 0) {
        AudrenCompressorParam c{};
        c.channels = c.channel_max = 2;
        c.sample_rate = 48000;
        c.threshold = -30;
        c.ratio = 4;
        c.input_gain = 0.1f;
        c.attack = 0.2f;
        c.release = 0.05f;
        c.output_gain = 6;
        c.makeup = 1;
        c.status = 1;
        Reverb3dParam r{};
        r.channels = r.channel_max = 2;
        r.sample_rate = 48000;
        r.room_hf = -300;
        r.hf_reference = 5000;
        r.decay_time = 1.2f;
        r.hf_decay_ratio = 0.8f;
        r.room_gain = -200;
        r.reflections_gain = -400;
        r.reverb_gain = -100;
        r.diffusion = 80;
        r.reflection_delay = 0.01f;
        r.reverb_delay = 0.02f;
        r.density = 100;
        r.dry_gain = 0.5f;
        r.status = 1;
        u.effects = {dsp_effect(EFFECT_COMPRESSOR, c, 0), dsp_effect(EFFECT_I3DL2, r, 1)};
    } else if (pair == 1) {
        AudrenDelayParam d{};
        d.channels = d.channel_max = 2;
        d.sample_rate = 48000u * 16384u;
        d.delay_max = 20;
        d.delay = 3;
        d.in_gain = d.out_gain = d.dry_gain = 16384;
        d.feedback = 12000;
        d.spread = 4096;
        d.lowpass = 2048;
        d.status = 1;
        AudrenEffectIn bq;
        if (rev >= 15) {
            AudrenBiquadEffectV2 b{};
            b.numerator[0] = 0.02f;
            b.numerator[1] = 0.04f;
            b.numerator[2] = 0.02f;
            b.denominator[0] = 1.56f;
            b.denominator[1] = -0.64f;
            b.channels = 2;
            b.status = 1;
            bq = dsp_effect(EFFECT_BIQUAD, b, 1);
        } else {
            AudrenBiquadEffectV1 b{};
            b.numerator[0] = 328;
            b.numerator[1] = 655;
            b.numerator[2] = 328;
            b.denominator[0] = 25559;
            b.denominator[1] = -10486;
            b.channels = 2;
            b.status = 1;
            bq = dsp_effect(EFFECT_BIQUAD, b, 1);
        }
        u.effects = {dsp_effect(EFFECT_DELAY, d, 0), bq};
    } else {
        AudrenReverbParam r{};
        r.channels = r.channel_max = 2;
        r.sample_rate = 48 << 14;
        r.early_mode = r.late_mode = 1;
        r.early_gain = r.late_gain = r.reverb_gain = r.out_gain = r.dry_gain = 12000;
        r.decay = 24576;
        r.hf_decay = 9000;
        r.coloration = 4000;
        r.status = 1;
        AudrenLimiterParam l{};
        l.channels = l.channel_max = 2;
        l.sample_rate = 48000;
        l.attack = 0.1f;
        l.release = 0.01f;
        l.threshold = 0.3f;
        l.input_gain = l.output_gain = 1.0f;
        l.delay_min = 48;
        l.delay_max = 96;
        l.status = 1;
        l.statistics_enabled = 1;
        u.effects = {dsp_effect(EFFECT_REVERB, r, 0), dsp_effect(EFFECT_LIMITER, l, 1)};
    }
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: audren-seeds FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    au::wave_base = AUDREN_FUZZ_GUEST;
    bool ok = true;
    for (uint32_t rev : {1u, 9u, 12u, 15u}) {
        const AudrenParameter p = au::params(2, 2, 1, 2, 2, 4, rev);
        au::Update u = au::full_update(p, rev);
        u.splitters = splitters(rev);
        u.performance = 16;
        const std::string r = std::to_string(rev);
        ok &= put(dir, "update-rev" + r, p, 1, u.bytes());
        ok &= put(dir, "splitters-rev" + r, p, (uint8_t)(rev << 2), u.splitters);
        std::vector<uint8_t> changed(32 + sizeof(AudrenMixIn));
        const AudrenMixIn m = au::mix(1, 2, 0.5f);
        audren_enc_changed_mixes(&m, 1, changed.data(), changed.size());
        u.mixes = changed;
        ok &= put(dir, "update-changed-mixes-rev" + r, p, 1, u.bytes());
        if (rev == 1) ok &= put(dir, "mixes-changed", p, 2, changed);
    }
    for (uint32_t rev : {1u, 15u}) {
        const AudrenParameter p = au::params(2, 2, 2, 1, 0, 0, rev);
        ok &= put(dir, "update-guest-writes-rev" + std::to_string(rev), p, 1, guest_writes(p, rev).bytes());
    }
    // A stopped and a paused voice whose buffers lie in the upper half of the guest's mapping,
    // which goes away after the first period; the second round starts them (mode bits 1 and 6).
    for (uint32_t rev : {1u, 15u}) {
        const AudrenParameter p = au::params(2, 0, 1, 0, 0, 0, rev);
        au::Update u = au::full_update(p, rev);
        for (size_t v = 0; v < u.voices.size(); v++) {
            u.voices[v].play_state = v ? PLAY_PAUSED : PLAY_STOPPED;
            for (size_t b = 0; b < 2; b++)
                u.voices[v].wave_buffers[b].address =
                    AUDREN_FUZZ_GUEST + AUDREN_FUZZ_GUEST_RW / 2 + (2 * v + b) * au::WAVE_BYTES;
        }
        ok &= put(dir, "update-stopped-voices-lose-memory-rev" + std::to_string(rev), p, 1 | 2 | 0x40, u.bytes());
    }
    // Effects that keep state, two a seed (the most the target gives a renderer).
    const char* pairs[] = {"compressor-i3dl2", "delay-biquad", "reverb-limiter"};
    for (uint32_t rev : {1u, 15u})
        for (int k = 0; k < 3; k++) {
            const AudrenParameter p = au::params(2, 2, 1, 2, 0, 0, rev);
            ok &= put(dir, std::string("update-effects-") + pairs[k] + "-rev" + std::to_string(rev), p, 1,
                      stateful_effects(p, rev, k).bytes());
        }
    const AudrenParameter small = au::params(1, 0, 1);
    ok &= put(dir, "update-small", small, 1, au::full_update(small, 1).bytes());
    if (!ok) fprintf(stderr, "audren-seeds: cannot write into %s\n", dir.c_str());
    return ok && g_written ? 0 : 1;
}
