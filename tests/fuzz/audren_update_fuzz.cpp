// Fuzz target of the renderer update: any bytes a game can send are accepted or refused with a
// text, never read outside their buffer (each input is copied into a buffer of exactly its size,
// so AddressSanitizer sees a stray read), and what is accepted lies inside the input and parses
// again into the renderer's tables without a refusal. An accepted update is then applied to a
// renderer of those counts, twice, with periods rendered after each: the voices read their
// samples, and the circular sinks and the auxiliary rings are written, in the guest's memory (a
// mapping of the target's own between pages without access, audren_guest.h), and every table
// and block of the host's is AddressSanitizer's. After every period each effect's state (its
// lines, filters, envelopes and coefficients) holds finite values only: one that did not would
// keep the effect silent whatever the game sent next. A refusal on the way (a fatal stop of the
// renderer) is an answer too: the renderer is closed and the next input runs, and what was
// allocated on the stop's way is no leak (the program ends there), so such an input's leak
// check is off, and so is the check at the run's end once any input stopped.
//
// Input: 8 bytes that pick the renderer's counts and what runs, then the bytes it runs on
// (tests/fuzz/audren_seeds.cpp writes the seeds the same way):
//   0 voices - 1 (mod 4), 1 effects (mod 3), 2 sinks - 1 (mod 2),
//   3 submixes (mod 3), the renderer's mix buffers 24 - (b / 3 mod 24),
//   4 splitters + 1 (mod 4; 0 is a table of -1), the period b / 4 mod 4: 240, 160, 1024 or 1 frames,
//   5 destinations (mod 6),
//   6 the report buffer: 0 as large as needed, else 2^(b mod 14) bytes,
//   7 bit 0: an update; else the bytes are a splitter section (bit 1 clear) or a mix section,
//     with the revision in bits 2 to 5. For an update, bit 1 makes the second round start
//     every voice (none new) and take none of its buffers again (what a stopped or paused
//     voice took then plays), bit 6 takes the upper half of the guest's memory away after the
//     first period (its pages lose their access, the generation moves), and bit 7 makes the
//     output 6 channels (else 2).
#include <setjmp.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/audio_effects.h"
#include "audio/audio_mixer_effects.h"
#include "audio/audio_output.h"
#include "audio/audio_reverb.h"
#include "audio/audren.h"
#include "audren_fuzz_host.h"

namespace {

constexpr size_t PREFIX = 8;

void check(bool ok) {
    if (!ok) abort();
}

void refused_with_text(const char* t, const char* detail) {
    check(t[0] != 0);
    check(strlen(detail) < 256);
}

// The tables of a renderer with these counts, for the parsers to store into.
struct Tables {
    SplitInfo* split;
    SplitDest* dest;
    AudrenMixIn* mixes;
    int32_t nsplit;
    explicit Tables(const AudrenCounts& k) {
        nsplit = k.splitters > 0 ? k.splitters : 0;
        split = (SplitInfo*)calloc((size_t)(nsplit ? nsplit : 1), sizeof(SplitInfo));
        dest = (SplitDest*)calloc((size_t)(k.destinations > 0 ? k.destinations : 1), sizeof(SplitDest));
        mixes = (AudrenMixIn*)calloc(k.mixes, sizeof(AudrenMixIn));
    }
    ~Tables() {
        audren_splitters_free(split, nsplit);
        free(split);
        free(dest);
        free(mixes);
    }
};

bool run_update(const uint8_t* in, size_t n, uint64_t out_size, const AudrenCounts& k) {
    AudrenLayout lay;
    char detail[256];
    const char* t = audren_update_check(in, n, out_size, &k, &lay, detail, sizeof detail);
    if (t) {
        refused_with_text(t, detail);
        return false;
    }
    // The sections follow the header without gaps, inside the input, up to its total.
    uint32_t total;
    memcpy(&total, in + 60, 4);
    uint64_t at = sizeof(AudrenHeader);
    for (int s = 0; s < AUDREN_SECTIONS; s++) {
        check(lay.off[s] == at);
        at += lay.size[s];
    }
    check(at == total && total <= n);
    check(lay.report_size <= out_size && lay.report_size == audren_report_size(lay.revision, &k));
    // What the service then does with it: the voices read, the routing stored.
    const uint32_t vsize = lay.revision >= 15 ? AUDREN_VOICE_V2_SIZE : AUDREN_VOICE_SIZE;
    for (uint32_t v = 0; v < k.voices; v++) {
        AudrenVoiceIn voice;
        AudrenBiquadFloat fb[2];
        audren_voice_read(in + lay.off[AUDREN_SEC_VOICES] + v * vsize, lay.revision, &voice, fb);
        check(voice.id < k.voices);
    }
    Tables tb(k);
    if (lay.size[AUDREN_SEC_SPLITTERS])
        check(!audren_splitters_parse(in + lay.off[AUDREN_SEC_SPLITTERS], lay.size[AUDREN_SEC_SPLITTERS], lay.revision,
                                      &k, tb.split, tb.dest, detail, sizeof detail));
    check(!audren_mixes_parse(in + lay.off[AUDREN_SEC_MIXES], lay.size[AUDREN_SEC_MIXES], k.mixes, tb.mixes, detail,
                              sizeof detail));
    for (int32_t i = 0; i < tb.nsplit; i++)
        for (int32_t j = 0; j < tb.split[i].ndest; j++) check(tb.split[i].ids[j] >= 0 && tb.split[i].ids[j] < k.destinations);
    return true;
}

// The guest's memory as every input starts with it: samples of a fixed pattern (the seeds' wave
// buffers lie in its first half), the rest as the last input left it.
uint8_t* g_guest;
uint8_t g_pattern[AUDREN_FUZZ_GUEST_RW / 2];

void guest_map() {
    const uint64_t span = AUDREN_FUZZ_GUARD + AUDREN_FUZZ_GUEST_RW + AUDREN_FUZZ_GUEST_RO + AUDREN_FUZZ_GUARD;
    void* at = mmap((void*)(uintptr_t)(AUDREN_FUZZ_GUEST - AUDREN_FUZZ_GUARD), span, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    check(at == (void*)(uintptr_t)(AUDREN_FUZZ_GUEST - AUDREN_FUZZ_GUARD));
    g_guest = (uint8_t*)(uintptr_t)AUDREN_FUZZ_GUEST;
    check(mprotect(g_guest, AUDREN_FUZZ_GUEST_RW, PROT_READ | PROT_WRITE) == 0);
    uint32_t x = 0x9e3779b9u;
    for (uint8_t& b : g_pattern) {
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);
    }
    check(mprotect(g_guest + AUDREN_FUZZ_GUEST_RW, AUDREN_FUZZ_GUEST_RO, PROT_READ) == 0);
}

// The upper half of the guest's memory taken away (cut) or given back.
void guest_cut(bool cut) {
    const uint64_t half = AUDREN_FUZZ_GUEST_RW / 2;
    audren_fuzz_generation++;
    if (cut) {
        audren_fuzz_guest_end = AUDREN_FUZZ_GUEST + half;
        check(mprotect(g_guest + half, AUDREN_FUZZ_GUEST_RW - half + AUDREN_FUZZ_GUEST_RO, PROT_NONE) == 0);
    } else {
        check(mprotect(g_guest + half, AUDREN_FUZZ_GUEST_RW - half, PROT_READ | PROT_WRITE) == 0);
        check(mprotect(g_guest + AUDREN_FUZZ_GUEST_RW, AUDREN_FUZZ_GUEST_RO, PROT_READ) == 0);
        audren_fuzz_guest_end = AUDREN_FUZZ_GUEST + AUDREN_FUZZ_GUEST_RW + AUDREN_FUZZ_GUEST_RO;
    }
}

constexpr int32_t PERIODS[4] = {240, 160, 1024, 1};

bool finite(const float* v, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

template <size_t N>
bool finite(const float (&v)[N]) {
    return finite(v, N);
}

bool finite(const ReverbLine& l) { return !l.data || finite(l.data, (size_t)l.cap + 1); }

// Every value each effect of the renderer keeps from one period to the next.
void check_effects(const AudioRenderer* r) {
    const Mixer* m = r->mixer;
    for (int32_t i = 0; i < r->param.effect_count; i++) {
        const EffectState& s = m->effect[i];
        check(finite(&s.biquad_z[0][0], 12) && finite(s.detector) && finite(s.compression) && finite(s.peak) &&
              finite(s.minimum));
        if (s.delay) check(finite(s.delay, (size_t)s.channels * (size_t)s.delay_max));
        if (const EffectDsp* d = s.dsp) {
            for (const DelayLine& l : d->line) check(!l.data || finite(l.data, (size_t)l.max + 1));
            const float one[] = {d->decay_rate, d->input_mean, d->gain_mean, d->last_target, d->last_alpha,
                                 d->output_gain, d->makeup, d->stats_min, d->stats_mean};
            check(finite(d->history) && finite(d->direct) && finite(d->previous) && finite(d->early_gain) &&
                  finite(d->stats_last) && finite(one));
        }
        if (const ReverbObject* o = s.reverb) {
            for (int k = 0; k < 4; k++) check(finite(o->fdn[k]) && finite(o->allpass1[k]) && finite(o->allpass2[k]));
            check(finite(o->pre) && finite(o->center));
            const float one[] = {o->pre_previous, o->pre_gain, o->pre_target, o->early_gain, o->late_gain, o->diffusion};
            check(finite(o->direct) && finite(o->current) && finite(o->output) && finite(o->history) && finite(one));
        }
    }
}

// The update again with every voice started, none new, and every wave buffer already sent.
uint8_t* started_again(const uint8_t* in, size_t n, const AudrenLayout& lay, uint32_t voices) {
    uint8_t* copy = (uint8_t*)malloc(n ? n : 1);
    memcpy(copy, in, n);
    const bool v2 = lay.revision >= 15;
    const uint32_t vsize = v2 ? AUDREN_VOICE_V2_SIZE : AUDREN_VOICE_SIZE;
    const uint32_t buffers = offsetof(AudrenVoiceIn, wave_buffers) + (v2 ? AUDREN_VOICE_V2_TAIL - 60 : 0);
    for (uint32_t v = 0; v < voices; v++) {
        uint8_t* rec = copy + lay.off[AUDREN_SEC_VOICES] + v * vsize;
        rec[offsetof(AudrenVoiceIn, is_new)] = 0;
        rec[offsetof(AudrenVoiceIn, play_state)] = PLAY_STARTED;
        for (uint32_t b = 0; b < 4; b++) rec[buffers + b * sizeof(AudrenWaveBuffer) + offsetof(AudrenWaveBuffer, sent)] = 1;
    }
    return copy;
}
int g_stopped;       // the input ran into a fatal stop
int g_stopped_ever;  // some input did

// The accepted update applied to a renderer of the input's counts, twice, a few periods rendered
// after each; a fatal stop on the way ends the run there. Only the stop returns through the
// longjmp: nothing here lives in a register across it (the volatile locals).
void run_renderer(const uint8_t* prefix, const uint8_t* in, size_t n, uint64_t out_size) {
    AudrenParameter p{};
    p.sample_rate = 48000;
    p.sample_count = PERIODS[(prefix[4] / 4u) % 4u];
    p.mix_buffer_count = 24 - (int32_t)((prefix[3] / 3u) % 24u);
    p.submix_count = prefix[3] % 3u;
    p.voice_count = 1 + prefix[0] % 4u;
    p.effect_count = prefix[1] % 3u;
    p.sink_count = 1 + prefix[2] % 2u;
    p.splitter_count = (int32_t)(prefix[4] % 4u) - 1;
    p.splitter_destination_count = prefix[5] % 6u;
    memcpy(&p.revision, in, 4);
    audren_fuzz_channels = prefix[7] & 0x80 ? 6 : 2;
    memcpy(g_guest, g_pattern, sizeof g_pattern);

    jmp_buf stop;
    audren_fuzz_fatal = &stop;
    AudioRenderer* volatile r = nullptr;
    uint8_t* volatile out = nullptr;
    uint8_t* volatile again = nullptr;
    volatile bool cut = false;
    if (setjmp(stop) != 0) {
        g_stopped = g_stopped_ever = 1;
    } else {
        r = audren_open(&p, AUDREN_FUZZ_GUEST, AUDREN_WORK_BUFFER_SIZE);
        // The renderer's own counts: its splitter tables have at least none.
        const AudrenCounts k{(uint32_t)p.voice_count, (uint32_t)p.effect_count, (uint32_t)p.sink_count,
                             (uint32_t)p.submix_count + 1, r->mixer->nsplit, r->mixer->ndest};
        AudrenLayout lay;
        char detail[256];
        if (!audren_update_check(in, n, out_size, &k, &lay, detail, sizeof detail)) {
            // A report buffer of just the size the report needs: a write past it is seen (and
            // zeroing a larger one is all the renderer does with the rest).
            out = (uint8_t*)malloc(lay.report_size ? lay.report_size : 1);
            if (prefix[7] & 2) again = started_again(in, n, lay, k.voices);
            audren_set_started(r, 1);
            for (int round = 0; round < 2; round++) {
                audren_update_apply(r, round && again ? again : in, &lay, out, lay.report_size, 0);
                for (int period = 0; period < 2; period++) {
                    audren_render_period(r);
                    check_effects(r);
                    if ((prefix[7] & 0x40) && !cut) {
                        cut = true;
                        guest_cut(true);
                    }
                }
            }
        }
    }
    audren_fuzz_fatal = nullptr;
    if (cut) guest_cut(false);
    free(out);
    free(again);
    // A stop may have come in the middle of an update: the close frees what the tables hold.
    if (r) audren_close(r);
}

}  // namespace

// LeakSanitizer asks before each check.
extern "C" int __lsan_is_turned_off() { return g_stopped; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    guest_map();
    // Before the sanitizer's own check at exit, registered earlier.
    atexit([] { g_stopped = g_stopped_ever; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_stopped = 0;
    if (size < PREFIX) return 0;
    AudrenCounts k;
    k.voices = 1 + data[0] % 4u;
    k.effects = data[1] % 3u;
    k.sinks = 1 + data[2] % 2u;
    k.mixes = 1 + data[3] % 3u;
    k.splitters = (int32_t)(data[4] % 4u) - 1;
    k.destinations = (int32_t)(data[5] % 6u);
    const uint64_t out_size = data[6] ? 1ull << (data[6] % 14u) : 1ull << 20;
    const uint8_t mode = data[7];
    const size_t n = size - PREFIX;
    uint8_t* in = (uint8_t*)malloc(n ? n : 1);
    memcpy(in, data + PREFIX, n);
    if (mode & 1) {
        if (run_update(in, n, out_size, k)) run_renderer(data, in, n, out_size);
    } else {
        const uint32_t rev = (mode >> 2) & 15;
        char detail[256];
        Tables tb(k);
        const char* t = (mode & 2) ? audren_mixes_parse(in, (uint32_t)n, k.mixes, nullptr, detail, sizeof detail)
                                   : n ? audren_splitters_parse(in, (uint32_t)n, rev, &k, nullptr, nullptr, detail, sizeof detail)
                                       : "empty";
        if (t) {
            refused_with_text(t, detail);
        } else if (mode & 2) {
            check(!audren_mixes_parse(in, (uint32_t)n, k.mixes, tb.mixes, detail, sizeof detail));
        } else {
            check(!audren_splitters_parse(in, (uint32_t)n, rev, &k, tb.split, tb.dest, detail, sizeof detail));
        }
    }
    free(in);
    return 0;
}
