// Fuzz target of the renderer update's checks and its splitter and mix parsers: any bytes a game
// can send are accepted or refused with a text, never read outside their buffer (each input is
// copied into a buffer of exactly its size, so AddressSanitizer sees a stray read), and what is
// accepted lies inside the input and parses again into the renderer's tables without a refusal.
//
// Input: 8 bytes that pick the renderer's counts and what runs, then the bytes it runs on
// (tests/fuzz/audren_seeds.cpp writes the seeds the same way):
//   0 voices - 1 (mod 4), 1 effects (mod 3), 2 sinks - 1 (mod 2), 3 submixes (mod 3),
//   4 splitters + 1 (mod 4; 0 is a table of -1), 5 destinations (mod 6),
//   6 the report buffer: 0 as large as needed, else 2^(b mod 14) bytes,
//   7 bit 0: an update; else the bytes are a splitter section (bit 1 clear) or a mix section,
//     with the revision in bits 2 to 5.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audren.h"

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

void run_update(const uint8_t* in, size_t n, uint64_t out_size, const AudrenCounts& k) {
    AudrenLayout lay;
    char detail[256];
    const char* t = audren_update_check(in, n, out_size, &k, &lay, detail, sizeof detail);
    if (t) return refused_with_text(t, detail);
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
        run_update(in, n, out_size, k);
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
