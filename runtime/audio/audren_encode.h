// The client's side of the renderer update format: writing an update as the game's SDK packs it,
// and reading the report back. Used by tests, the sample game's translated code, the fuzz seeds
// and the benches, so it is header-only and needs nothing but the records and the standard
// library.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio/audren.h"

// The revision word of a revision number: "REV" and the character '0' + revision.
inline uint32_t audren_enc_revision_word(uint32_t revision) {
    return AUDREN_REV_MAGIC | (uint32_t)(uint8_t)('0' + revision) << 24;
}

// An update to write. Voices are given as the renderer keeps them and written in the layout of
// the revision: from revision 15 with the float filters of voice_filters (disabled when null).
// The splitter and mix sections are given as bytes (audren_enc_splitters,
// audren_enc_changed_mixes, or every mix's record in order); performance and render info are
// zero bytes of the given sizes.
struct AudrenEncUpdate {
    uint32_t revision;
    uint64_t behavior_flags;
    const AudrenPoolIn* pools;
    uint32_t npools;
    const AudrenChannelIn* channels;
    uint32_t nchannels;
    const AudrenVoiceIn* voices;
    uint32_t nvoices;
    const AudrenBiquadFloat (*voice_filters)[2];
    const AudrenEffectIn* effects;
    uint32_t neffects;
    const void* splitters;
    uint32_t splitter_bytes;
    const void* mixes;
    uint32_t mix_bytes;
    const AudrenSinkIn* sinks;
    uint32_t nsinks;
    uint32_t performance;
    uint32_t render_info;
};

inline uint32_t audren_enc_voice_size(uint32_t revision) {
    return revision >= 15 ? AUDREN_VOICE_V2_SIZE : AUDREN_VOICE_SIZE;
}

// The section sizes in the header's order, the header written with them; total of the whole.
inline AudrenHeader audren_enc_header(const AudrenEncUpdate* u) {
    AudrenHeader h{};
    h.revision = audren_enc_revision_word(u->revision);
    h.behavior = 16;
    h.memory_pools = u->npools * (uint32_t)sizeof(AudrenPoolIn);
    h.voices = u->nvoices * audren_enc_voice_size(u->revision);
    h.voice_resources = u->nchannels * (uint32_t)sizeof(AudrenChannelIn);
    h.effects = u->neffects * (uint32_t)sizeof(AudrenEffectIn);
    h.mixes = u->mix_bytes;
    h.sinks = u->nsinks * (uint32_t)sizeof(AudrenSinkIn);
    h.performance = u->performance;
    h.splitters = u->splitter_bytes;
    h.render_info = u->render_info;
    h.total = (uint32_t)sizeof h + h.behavior + h.memory_pools + h.voices + h.voice_resources + h.effects + h.mixes +
              h.sinks + h.performance + h.splitters + h.render_info;
    return h;
}

// Writes u into out (cap bytes, which the update overwrites from the start); the header's total,
// 0 when it does not fit.
inline uint32_t audren_enc_update(const AudrenEncUpdate* u, uint8_t* out, uint64_t cap) {
    const AudrenHeader h = audren_enc_header(u);
    if (h.total > cap) return 0;
    memset(out, 0, h.total);
    memcpy(out, &h, sizeof h);
    uint8_t* o = out + sizeof h;
    memcpy(o + 8, &u->behavior_flags, 8);
    o += 16;
    if (h.memory_pools) memcpy(o, u->pools, h.memory_pools);
    o += h.memory_pools;
    if (h.voice_resources) memcpy(o, u->channels, h.voice_resources);
    o += h.voice_resources;
    for (uint32_t i = 0; i < u->nvoices; i++) {
        const uint8_t* v = (const uint8_t*)&u->voices[i];
        if (u->revision < 15) {
            memcpy(o, v, AUDREN_VOICE_SIZE);
            o += AUDREN_VOICE_SIZE;
            continue;
        }
        memcpy(o, v, AUDREN_VOICE_HEAD);
        if (u->voice_filters) memcpy(o + AUDREN_VOICE_HEAD, u->voice_filters[i], 2 * sizeof(AudrenBiquadFloat));
        memcpy(o + AUDREN_VOICE_V2_TAIL, v + AUDREN_VOICE_HEAD + 2 * sizeof(AudrenBiquad),
               AUDREN_VOICE_V2_SIZE - AUDREN_VOICE_V2_TAIL);
        o += AUDREN_VOICE_V2_SIZE;
    }
    if (h.effects) memcpy(o, u->effects, h.effects);
    o += h.effects;
    if (h.splitters) memcpy(o, u->splitters, h.splitters);
    o += h.splitters;
    if (h.mixes) memcpy(o, u->mixes, h.mixes);
    o += h.mixes;
    if (h.sinks) memcpy(o, u->sinks, h.sinks);
    return h.total;
}

// ---- the splitter section ----

struct AudrenEncSplitInfo {
    uint32_t id;  // the splitter slot
    uint32_t count;
    const uint32_t* ids;  // destination slots
};

struct AudrenEncSplitDest {
    uint32_t id;  // the destination slot
    float vol[24];
    int32_t mix;
    uint8_t used;
    AudrenBiquadFloat filters[2];  // written as Q2.14 for revisions 12 to 14, left out below
};

inline uint32_t audren_enc_dest_size(uint32_t revision) { return revision >= 15 ? 168 : revision >= 12 ? 144 : 112; }

inline uint32_t audren_enc_splitter_size(uint32_t revision, const AudrenEncSplitInfo* infos, uint32_t ninfo,
                                         uint32_t ndest, uint32_t trailing) {
    uint32_t n = 32 + ndest * audren_enc_dest_size(revision) + trailing;
    for (uint32_t i = 0; i < ninfo; i++) n += 28 + 4 * infos[i].count;
    return n;
}

inline int16_t audren_enc_q14(float v) {
    const float s = std::nearbyint(v * 16384.0f);
    return (int16_t)(s > 32767.0f ? 32767 : s < -32768.0f ? -32768 : s);
}

// Writes the section (trailing zero bytes after the last destination) into out; its size, 0 when
// it does not fit cap.
inline uint32_t audren_enc_splitters(uint32_t revision, const AudrenEncSplitInfo* infos, uint32_t ninfo,
                                     const AudrenEncSplitDest* dests, uint32_t ndest, uint32_t trailing, uint8_t* out,
                                     uint64_t cap) {
    const uint32_t n = audren_enc_splitter_size(revision, infos, ninfo, ndest, trailing);
    if (n > cap) return 0;
    memset(out, 0, n);
    const uint32_t head[3] = {AUDREN_SNDH, ninfo, ndest};
    memcpy(out, head, sizeof head);
    uint8_t* o = out + 32;
    for (uint32_t i = 0; i < ninfo; i++) {
        const uint32_t w[4] = {AUDREN_SNDI, infos[i].id, 0, infos[i].count};
        memcpy(o, w, sizeof w);
        if (infos[i].count) memcpy(o + 16, infos[i].ids, 4 * infos[i].count);
        o += 28 + 4 * infos[i].count;
    }
    for (uint32_t j = 0; j < ndest; j++) {
        const AudrenEncSplitDest& d = dests[j];
        const uint32_t w[2] = {AUDREN_SNDD, d.id};
        memcpy(o, w, sizeof w);
        memcpy(o + 8, d.vol, sizeof d.vol);
        memcpy(o + 104, &d.mix, 4);
        if (revision >= 15) {
            memcpy(o + 108, d.filters, sizeof d.filters);
            o[156] = d.used;
        } else if (revision >= 12) {
            for (int f = 0; f < 2; f++) {
                AudrenBiquad q{};
                q.enable = d.filters[f].enable;
                for (int k = 0; k < 3; k++) q.numerator[k] = audren_enc_q14(d.filters[f].numerator[k]);
                for (int k = 0; k < 2; k++) q.denominator[k] = audren_enc_q14(d.filters[f].denominator[k]);
                memcpy(o + 108 + 12 * f, &q, sizeof q);
            }
            o[132] = d.used;
        } else {
            o[108] = d.used;
        }
        o += audren_enc_dest_size(revision);
    }
    return n;
}

// The changed-mix form of the mix section with n records; its size, 0 when it does not fit cap.
inline uint32_t audren_enc_changed_mixes(const AudrenMixIn* mixes, uint32_t n, uint8_t* out, uint64_t cap) {
    const uint32_t size = 32 + n * (uint32_t)sizeof(AudrenMixIn);
    if (size > cap) return 0;
    memset(out, 0, 32);
    const uint32_t head[2] = {AUDREN_DIRTY_MIXES, n};
    memcpy(out, head, sizeof head);
    if (n) memcpy(out + 32, mixes, n * sizeof(AudrenMixIn));
    return size;
}

// ---- the report ----

struct AudrenEncReport {
    uint32_t revision;  // the report's revision word
    const AudrenPoolOut* pools;
    const AudrenVoiceOut* voices;
    const uint8_t* effects;  // effect i's report at effects + i x effect_size: status, then the result block
    uint32_t effect_size;
    const AudrenSinkOut* sinks;
    uint64_t rendered;  // render periods so far
    uint32_t total;
};

// Reads a report of a renderer with these counts out of size bytes (16-byte aligned); 0 when its
// header names exactly the parts those counts make and they fit, -1 otherwise.
inline int audren_enc_report(const uint8_t* out, uint64_t size, uint32_t npools, uint32_t nvoices, uint32_t neffects,
                             uint32_t nsinks, AudrenEncReport* r) {
    memset(r, 0, sizeof *r);
    if (size < sizeof(AudrenHeader)) return -1;
    AudrenHeader h;
    memcpy(&h, out, sizeof h);
    const uint32_t rev = (h.revision >> 24) < '0' ? 0 : (h.revision >> 24) - '0';
    r->effect_size = rev >= 9 ? AUDREN_EFFECT_OUT : AUDREN_EFFECT_OUT_OLD;
    const uint64_t total = sizeof h + 16ull * npools + 16ull * nvoices + (uint64_t)r->effect_size * neffects +
                           32ull * nsinks + AUDREN_REPORT_BEHAVIOR + AUDREN_REPORT_PERFORMANCE + AUDREN_REPORT_RENDER_INFO;
    if ((h.revision & 0xFFFFFF) != AUDREN_REV_MAGIC || h.behavior != AUDREN_REPORT_BEHAVIOR ||
        h.memory_pools != 16ull * npools || h.voices != 16ull * nvoices ||
        h.effects != (uint64_t)r->effect_size * neffects || h.sinks != 32ull * nsinks ||
        h.performance != AUDREN_REPORT_PERFORMANCE || h.render_info != AUDREN_REPORT_RENDER_INFO || h.total != total ||
        total > size)
        return -1;
    r->revision = h.revision;
    r->total = h.total;
    const uint8_t* o = out + sizeof h;
    r->pools = (const AudrenPoolOut*)o;
    o += h.memory_pools;
    r->voices = (const AudrenVoiceOut*)o;
    o += h.voices;
    r->effects = o;
    o += h.effects;
    r->sinks = (const AudrenSinkOut*)o;
    o += h.sinks + AUDREN_REPORT_BEHAVIOR + AUDREN_REPORT_PERFORMANCE;
    memcpy(&r->rendered, o, 8);
    return 0;
}
