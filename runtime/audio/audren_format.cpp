// The update format's checks and the splitter and mix parsers: pure functions of the bytes, the
// renderer's counts and the revision. They read only inside the bytes they are given, sum sizes
// and offsets in 64 bits, and return the text the process stops with. Nothing of the runtime is
// used here, so the fuzz target builds them on their own.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "audio/audren.h"
#include "base/log.h"

namespace {

// Copies through memcpy, so p needs no alignment; the caller must have checked that four bytes are
// there.
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// The detail text is optional: a null buffer or a zero cap drops it, and vsnprintf cuts a long
// text to cap with its terminator. The parsers' return value does not depend on it.
RT_PRINTF(3, 4) void note(char* detail, size_t cap, const char* fmt, ...) {
    if (!detail || !cap) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, cap, fmt, ap);
    va_end(ap);
}

const char* const SECTION_NAMES[AUDREN_SECTIONS] = {
    "behavior", "memory pools", "voice channels", "voices", "effects",
    "splitters", "mixes", "sinks", "performance", "render info",
};

// A table's size as a bound for ids: a negative count holds no id.
uint32_t bound(int32_t n) { return n > 0 ? (uint32_t)n : 0; }

// A splitter destination's filter f as floats; absent below revision 12 (disabled).
AudrenBiquadFloat dest_filter(const uint8_t* rec, uint32_t revision, int f) {
    AudrenBiquadFloat b{};
    if (revision >= 15) {
        // From revision 15 the two filters are already floats, 24 bytes apart: filter 1 starts at
        // 108 + 24 = 132.
        memcpy(&b, rec + 108 + 24 * f, sizeof b);
    } else if (revision >= 12) {
        AudrenBiquad q;
        memcpy(&q, rec + 108 + 12 * f, sizeof q);
        b.enable = q.enable;
        // The older coefficients are fixed point with 14 fraction bits: 16384 becomes 1.0 and
        // -8192 becomes -0.5. The result is finite whatever the integers are.
        for (int i = 0; i < 3; i++) b.numerator[i] = (float)q.numerator[i] / 16384.0f;
        for (int i = 0; i < 2; i++) b.denominator[i] = (float)q.denominator[i] / 16384.0f;
    }
    return b;
}

// A stored mix's volume and its send volumes, as the mixer takes them.
void mix_volumes(AudrenMixIn& m) {
    m.volume = audren_level(m.volume);
    audren_levels(&m.mix[0][0], 24 * 24);
}

}  // namespace

int audren_finite(const float* v, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return 0;
    return 1;
}

// NaN and both infinities become 0, not the nearest limit; a finite value is clamped to plus or
// minus AUDREN_LEVEL_MAX.
float audren_level(float v) {
    return std::isfinite(v) ? std::fmin(std::fmax(v, -AUDREN_LEVEL_MAX), AUDREN_LEVEL_MAX) : 0.0f;
}

// The loads and stores are unaligned, and a block is read in full before it is written, so from
// and to may be the same array, as the overload below uses it.
void audren_levels(const float* from, float* to, int n) {
    // Eight at a time, as audren_level: x - x is 0 for a finite x only.
    const __m256 hi = _mm256_set1_ps(AUDREN_LEVEL_MAX), lo = _mm256_set1_ps(-AUDREN_LEVEL_MAX);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(from + i);
        // For an infinity or a NaN, x - x is NaN and the ordered compare fails, so the mask is
        // zero and the lane becomes 0 before the clamp.
        const __m256 finite = _mm256_and_ps(x, _mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_EQ_OQ));
        _mm256_storeu_ps(to + i, _mm256_min_ps(_mm256_max_ps(finite, lo), hi));
    }
    // The last n % 8 values go one at a time: the 576 sends of a mix leave none, while 27 values
    // would leave three.
    for (; i < n; i++) to[i] = audren_level(from[i]);
}

void audren_levels(float* v, int n) { audren_levels(v, v, n); }

// The top byte of the word is read as a character counted from '0': 0x31 gives 1 and 0x3F gives
// 15. A byte below '0' gives 0, which takes the oldest layouts.
uint32_t audren_revision_number(uint32_t word) {
    const uint32_t c = word >> 24;
    return c < '0' ? 0 : c - '0';
}

uint32_t audren_effect_out_size(uint32_t revision) { return revision >= 9 ? AUDREN_EFFECT_OUT : AUDREN_EFFECT_OUT_OLD; }

uint64_t audren_report_size(uint32_t revision, const AudrenCounts* k) {
    // The same pool count that audren_update_check demands of the input: one for an effect and
    // four for a voice, so 10 effects and 24 voices make 106.
    const uint64_t pools = (uint64_t)k->effects + 4ull * k->voices;
    return sizeof(AudrenHeader) + sizeof(AudrenPoolOut) * pools + sizeof(AudrenVoiceOut) * (uint64_t)k->voices +
           (uint64_t)audren_effect_out_size(revision) * k->effects + sizeof(AudrenSinkOut) * (uint64_t)k->sinks +
           AUDREN_REPORT_BEHAVIOR + AUDREN_REPORT_PERFORMANCE + AUDREN_REPORT_RENDER_INFO;
}

// Checks a whole request before anything is applied: it fixes the section sizes, lays the sections
// out, then looks inside them, running the splitter and mix parsers with null outputs so that they
// store nothing. Returns null on success, else a fixed text. After a failure lay may be partly
// filled.
const char* audren_update_check(const uint8_t* in, uint64_t size, uint64_t out_size, const AudrenCounts* k,
                                AudrenLayout* lay, char* detail, size_t cap) {
    note(detail, cap, "%s", "");
    memset(lay, 0, sizeof *lay);
    if (size < sizeof(AudrenHeader)) return "audren: update input too small";
    AudrenHeader h;
    memcpy(&h, in, sizeof h);
    // The total may be smaller than size; bytes beyond it are not looked at.
    if (h.total > size) return "audren: update total size";
    if (h.behavior != 16) return "audren: behavior section size";
    const uint32_t rev = audren_revision_number(h.revision);
    lay->revision = rev;
    const uint64_t voices = k->voices;
    if (h.memory_pools != ((uint64_t)k->effects + 4 * voices) * sizeof(AudrenPoolIn))
        return "audren: memory pool section size";
    // Unlike the pool and voice sections, this one may hold fewer records than the maximum, even
    // none: two voices allow up to 12.
    if (h.voice_resources % sizeof(AudrenChannelIn) || h.voice_resources / sizeof(AudrenChannelIn) > 6 * voices)
        return "audren: voice channel section size";
    const uint32_t vsize = rev >= 15 ? AUDREN_VOICE_V2_SIZE : AUDREN_VOICE_SIZE;
    if (h.voices != voices * vsize) return "audren: voice section size";
    if (h.effects != (uint64_t)k->effects * sizeof(AudrenEffectIn)) return "audren: effect section size";
    if (h.sinks != (uint64_t)k->sinks * sizeof(AudrenSinkIn)) return "audren: sink section size";

    // The sections follow one another in this order, not the header's.
    const uint32_t sizes[AUDREN_SECTIONS] = {h.behavior, h.memory_pools, h.voice_resources, h.voices,
                                             h.effects,  h.splitters,    h.mixes,           h.sinks,
                                             h.performance, h.render_info};
    uint64_t at = sizeof(AudrenHeader);
    for (int s = 0; s < AUDREN_SECTIONS; s++) {
        if (at + sizes[s] > h.total) {
            note(detail, cap, "audren: input section %s (%u bytes) overruns the request", SECTION_NAMES[s], sizes[s]);
            return "audren: update input section size";
        }
        // The test above keeps at within h.total, so a section's offset and size can be used from
        // here on without another bounds check.
        lay->off[s] = (uint32_t)at;
        lay->size[s] = sizes[s];
        at += sizes[s];
    }
    // The sections must fill the total exactly; leftover bytes would mean that the sizes and the
    // layout disagree.
    if (at != h.total) return "audren: unconsumed update input";

    const uint8_t* ch = in + lay->off[AUDREN_SEC_CHANNELS];
    for (uint32_t i = 0; i < h.voice_resources / sizeof(AudrenChannelIn); i++)
        if (rd32(ch + i * sizeof(AudrenChannelIn)) >= 6 * voices) return "audren: channel resource id";

    const uint8_t* vs = in + lay->off[AUDREN_SEC_VOICES];
    const uint32_t tail = rev >= 15 ? AUDREN_VOICE_V2_TAIL - 60 : 0;  // how far the later fields moved
    for (uint64_t i = 0; i < voices; i++) {
        const uint8_t* rec = vs + i * vsize;
        if (rd32(rec) >= voices) return "audren: voice id out of range";
        if (rev >= 15) {
            for (int f = 0; f < 2; f++) {
                AudrenBiquadFloat b;
                memcpy(&b, rec + AUDREN_VOICE_HEAD + sizeof b * f, sizeof b);
                // A disabled filter may carry any bits. audren_voice_read copies them as they are,
                // so coefficients are known to be finite only where enable is set.
                if (!b.enable) continue;
                if (!audren_finite(b.numerator, 3)) return "audren: voice biquad numerator";
                if (!audren_finite(b.denominator, 2)) return "audren: voice biquad denominator";
            }
        }
        const uint8_t in_use = rec[offsetof(AudrenVoiceIn, in_use)];
        // in_use lies at the same offset in both layouts, but this field comes after the filters
        // and needs the shift. The index must be 0 to 3, and is checked just for voices in use.
        if (in_use && rd16(rec + offsetof(AudrenVoiceIn, wave_buffer_index) + tail) > 3)
            return "audren: wave buffer index";
    }

    // An empty section means no splitter changes and must skip the parser, which refuses anything
    // shorter than its 32-byte header.
    if (lay->size[AUDREN_SEC_SPLITTERS]) {
        if (const char* t = audren_splitters_parse(in + lay->off[AUDREN_SEC_SPLITTERS], lay->size[AUDREN_SEC_SPLITTERS],
                                                   rev, k, nullptr, nullptr, detail, cap))
            return t;
    }
    // No such exception here: an empty mix section passes only when the renderer has no mixes, as
    // the plain form of zero records.
    if (const char* t = audren_mixes_parse(in + lay->off[AUDREN_SEC_MIXES], lay->size[AUDREN_SEC_MIXES], k->mixes,
                                           nullptr, detail, cap))
        return t;

    const uint64_t need = audren_report_size(rev, k);
    lay->effect_out = audren_effect_out_size(rev);
    if (need > out_size) {
        note(detail, cap, "audren: output needs %u bytes, the client gave %llu (effect out %u)", (unsigned)need,
             (unsigned long long)out_size, lay->effect_out);
        return "audren: update output size";
    }
    // Stays zero unless all the checks passed.
    lay->report_size = (uint32_t)need;
    return nullptr;
}

// Reads a 32-byte header, then infos of varying length, then destinations of a fixed size. With
// null split and dest it only checks. Otherwise they need room for the renderer's counts, and
// since records are stored as they are read, the contents count only when the call returns null.
const char* audren_splitters_parse(const uint8_t* p, uint32_t n, uint32_t revision, const AudrenCounts* k,
                                   SplitInfo* split, SplitDest* dest, char* detail, size_t cap) {
    const uint32_t nsplit = bound(k->splitters), ndest = bound(k->destinations);
    if (n < 32) return "audio splitter section header";
    if (rd32(p) != AUDREN_SNDH) return "audio splitter header magic (SNDH)";
    const uint32_t infos = rd32(p + 4), dests = rd32(p + 8);
    uint64_t at = 32;
    for (uint32_t i = 0; i < infos; i++) {
        // The header's count of infos has no limit of its own; a count too large ends here, at the
        // first record that does not fit.
        if (at + 16 > n) return "audio splitter info overruns section";
        const uint32_t w[4] = {rd32(p + at), rd32(p + at + 4), rd32(p + at + 8), rd32(p + at + 12)};
        const uint32_t count = w[3];
        if (w[0] != AUDREN_SNDI || w[1] >= nsplit || count > ndest || at + 16 + 4ull * count > n) {
            note(detail, cap,
                 "audio: splitter info %u at %#x: %08x %08x %08x %08x (section %u bytes, infos %u, destinations %u)", i,
                 (unsigned)at, w[0], w[1], w[2], w[3], n, infos, dests);
            return "audio splitter info (SNDI)";
        }
        if (split) {
            SplitInfo& s = split[w[1]];
            // Ids from an earlier update, or from an earlier info for the same splitter, are
            // replaced, so ids must be null or come from malloc. A count of 0 leaves the splitter
            // with no list.
            free(s.ids);
            s.ids = nullptr;
            s.ndest = 0;
            if (count) {
                s.ids = (int32_t*)malloc(4ull * count);
                if (!s.ids) return "audio splitter destinations";
                memcpy(s.ids, p + at + 16, 4ull * count);
                s.ndest = (int32_t)count;
            }
        }
        if (at + 28 + 4ull * count > n) return "audio splitter info padding overruns section";
        for (uint32_t j = 0; j < count; j++)
            if (rd32(p + at + 16 + 4ull * j) >= ndest) return "audio splitter destination id";
        // An info is 16 bytes of head, its ids and 12 bytes of padding: with two ids, 16 + 8 + 12
        // = 36.
        at += 28 + 4ull * count;
    }
    const uint32_t dsize = revision >= 15 ? 168 : revision >= 12 ? 144 : 112;
    // The used flag follows the two filters, which begin at 108: 108 + 2 * 24 = 156, 108 + 2 * 12
    // = 132, or 108 itself where there are none.
    const uint32_t used_at = revision >= 15 ? 156 : revision >= 12 ? 132 : 108;
    for (uint32_t j = 0; j < dests; j++) {
        if (at + dsize > n) return "audio splitter destination overruns section";
        const uint8_t* rec = p + at;
        if (rd32(rec) != AUDREN_SNDD || rd32(rec + 4) >= ndest) return "audio splitter destination (SNDD)";
        AudrenBiquadFloat f[2] = {dest_filter(rec, revision, 0), dest_filter(rec, revision, 1)};
        for (const AudrenBiquadFloat& b : f) {
            if (!b.enable) continue;
            if (!audren_finite(b.numerator, 3)) return "audio splitter nonfinite numerator";
            if (!audren_finite(b.denominator, 2)) return "audio splitter nonfinite denominator";
        }
        if (dest) {
            SplitDest& d = dest[rd32(rec + 4)];
            memcpy(d.vol, rec + 8, sizeof d.vol);
            // Bad volumes are repaired, whereas a bad coefficient in an enabled filter refuses the
            // whole section.
            audren_levels(d.vol, 24);
            d.dest = (int32_t)rd32(rec + 104);
            // Must be set before the loop, whose test needs the new flag.
            d.used = rec[used_at];
            for (int i = 0; i < 2; i++) {
                // A filter that runs on keeps its state; one that starts, stops or idles starts clean.
                if (!(d.biquads[i].enable && f[i].enable && d.used)) memset(d.state[i], 0, sizeof d.state[i]);
                // Replaced after the test, which compares the previous update's enable with the
                // new one.
                d.biquads[i] = f[i];
            }
        }
        at += dsize;
    }
    // at never passes n, so the subtraction cannot wrap. Up to 15 bytes of padding may remain: one
    // info with two ids and one 112-byte destination end at 32 + 36 + 112 = 180, so a section of
    // 192 bytes passes and one of 196 does not.
    if (n - at > 15) {
        note(detail, cap, "audio: splitter section %u bytes, parsed %u (infos %u, destinations %u)", n, (unsigned)at,
             infos, dests);
        return "audio splitter section size";
    }
    return nullptr;
}

// Frees the id lists but not the array itself. The entries are left empty, so they can be parsed
// into or freed again.
void audren_splitters_free(SplitInfo* split, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        free(split[i].ids);
        split[i].ids = nullptr;
        split[i].ndest = 0;
    }
}

// Takes two forms: the plain one holds all mixes by position, and the other has a 32-byte header
// and just the changed mixes, placed by their own ids while the rest keep their values. With null
// mixes it only checks.
const char* audren_mixes_parse(const uint8_t* p, uint32_t n, uint32_t mix_count, AudrenMixIn* mixes, char* detail,
                               size_t cap) {
    constexpr uint32_t REC = sizeof(AudrenMixIn);
    // The plain form wins, whatever its first word happens to be.
    if ((uint64_t)n == (uint64_t)mix_count * REC) {
        if (mixes && n) {
            memcpy(mixes, p, n);
            for (uint32_t i = 0; i < mix_count; i++) mix_volumes(mixes[i]);
        }
        return nullptr;
    }
    // The size test comes first, as n - 32 would wrap for a shorter section.
    if (n < 32 || (n - 32) % REC) {
        note(detail, cap, "audio: mix section %u bytes for %d mixes", n, (int)mix_count);
        return "audio mix section size";
    }
    const uint32_t count = (n - 32) / REC;
    if (rd32(p) != AUDREN_DIRTY_MIXES || rd32(p + 4) != count) return "audio dirty mix header";
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* rec = p + 32 + (uint64_t)i * REC;
        const int32_t id = (int32_t)rd32(rec + offsetof(AudrenMixIn, mix_id));
        if (id < 0 || (uint32_t)id >= mix_count) return "audio mix id";
        if (mixes) {
            // When an id appears twice, the later record wins.
            memcpy(&mixes[id], rec, REC);
            mixes[id].mix_id = id;
            mix_volumes(mixes[id]);
        }
    }
    return nullptr;
}

// Brings both record layouts into one AudrenVoiceIn. rec must hold a full record of the given
// revision. Below 15 the filters are in in->biquads and fb is zeroed; from 15 the coefficients are
// in fb.
void audren_voice_read(const uint8_t* rec, uint32_t revision, AudrenVoiceIn* in, AudrenBiquadFloat fb[2]) {
    if (revision < 15) {
        memcpy(in, rec, sizeof *in);
        memset(fb, 0, 2 * sizeof *fb);
        return;
    }
    constexpr uint32_t FILTERS = offsetof(AudrenVoiceIn, biquads);
    static_assert(FILTERS == AUDREN_VOICE_HEAD);
    memcpy(in, rec, FILTERS);
    memcpy(fb, rec + FILTERS, 2 * sizeof *fb);
    // The fields after the filters sit further on in the newer record; this puts them back where
    // the struct has them.
    memcpy((uint8_t*)in + FILTERS + sizeof in->biquads, rec + AUDREN_VOICE_V2_TAIL,
           AUDREN_VOICE_V2_SIZE - AUDREN_VOICE_V2_TAIL);
    for (int f = 0; f < 2; f++) {
        in->biquads[f] = AudrenBiquad{};
        // The enable flag is kept in both places, but the integer coefficients stay zero: from
        // revision 15 they must be taken from fb.
        in->biquads[f].enable = fb[f].enable;
    }
}

// Gives the time the next step counts from and how long to wait for it: with next 5000 and now
// 4000 it returns 5000 and a wait of 1000.
uint64_t audren_clock_step(uint64_t next, uint64_t now, uint64_t* wait) {
    *wait = 0;
    if (next > now) {
        *wait = next - now;
        return next;
    }
    // A small delay keeps the old schedule, so that late steps catch up without a wait. A lag of
    // more than 100000000 restarts from now instead of running a long burst; a lag of exactly that
    // still returns next.
    return now - next > 100000000ull ? now : next;
}
