// Fuzz target of the shader module's pure half: the reflection check and reader and the SPIR-V
// fix-ups applied at load. The input is a reflection text up to its first NUL byte, then the
// SPIR-V words (a text without a NUL has no module). Nothing may read outside the text or the
// words; no pass may change its input; a pass that applies returns exactly the words it promises
// (storage capabilities: two a capability, right after the header; gradients: ten a sample and a
// bound two higher a sample); the record's resources are what its arrays hold; and the bank pass
// only appends constant buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx_shader_rec.h"
#include "spirv_words.h"

int gfx_shader_txd_on() { return 1; }
void gfx_shader_txd_noted(int) {}
void gfx_shader_oom() { abort(); }

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nul = (const uint8_t*)memchr(data, 0, size);
    const size_t tlen = nul ? (size_t)(nul - data) : size;
    const size_t rest = nul ? size - tlen - 1 : 0;
    const uint64_t n = rest / 4;

    // The text exactly sized with its NUL; the words exactly sized.
    char* text = (char*)malloc(tlen + 1);
    memcpy(text, data, tlen);
    text[tlen] = 0;
    const int valid = reflection_valid(text, tlen);
    check(valid == 0 || valid == 1);
    if (tlen) check(reflection_valid(text, tlen - 1) == 0);  // a size short of the text
    uint32_t* words = (uint32_t*)malloc(n ? n * 4 : 4);
    if (n) memcpy(words, nul + 1, n * 4);
    const std::vector<uint32_t> orig(words, words + n);

    uint64_t out_n = 0;
    if (uint32_t* caps = ensure_storage_caps(words, n, &out_n)) {
        check(out_n == n + 2 || out_n == n + 4);
        check(memcmp(caps, words, 20) == 0);
        for (uint64_t i = 5; i < out_n - n + 5; i += 2) check(caps[i] == spirv_op_word(2, SPV_OP_CAPABILITY));
        check(memcmp(caps + (out_n - n) + 5, words + 5, (n - 5) * 4) == 0);
        free(caps);
    }
    int count = 0;
    if (uint32_t* txd = spirv_txd_transpose(words, n, &out_n, &count)) {
        check(count > 0 && out_n == n + 10 * (uint64_t)count);
        check(txd[3] == words[3] + 2 * (uint32_t)count);
        check(spirv_walk_whole(txd, out_n));
        free(txd);
    } else {
        check(count == 0);
    }
    if (n) check(memcmp(words, orig.data(), n * 4) == 0);

    // The record, as nvn2_make builds it, without the log and the cache.
    GfxShader* s = (GfxShader*)calloc(1, sizeof(GfxShader));
    s->reflection = text;
    s->reflection_size = tlen;
    s->spirv = words;
    s->words = n;
    reflect(s);
    check(s->stage >= GFX_STAGE_VS && s->stage <= GFX_STAGE_CS);
    check((s->in_mask | s->out_mask) == 0 || n >= 5);
    if (s->words != n) check(s->words > n && (s->words - n) % 10 == 0);
    int before[GFX_RES_KINDS];
    for (int k = 0; k < GFX_RES_KINDS; ++k) {
        check(s->res[k] != nullptr && s->nres[k] >= 0);
        before[k] = s->nres[k];
    }
    const GfxShaderRes first = s->res[GFX_RES_UBO][0];
    nvn2_driver_banks(s);
    for (int k = 1; k < GFX_RES_KINDS; ++k) check(s->nres[k] == before[k]);
    check(s->nres[GFX_RES_UBO] >= before[GFX_RES_UBO]);
    if (before[GFX_RES_UBO]) check(memcmp(&first, &s->res[GFX_RES_UBO][0], sizeof first) == 0);
    for (int i = before[GFX_RES_UBO]; i < s->nres[GFX_RES_UBO]; ++i) {
        const GfxShaderRes& r = s->res[GFX_RES_UBO][i];
        check(r.binding >= 1 && (r.slot == 0 || r.slot == 2) && r.cbuf_slot == -1 && r.count == 1);
    }
    uint64_t total = 0;
    for (int k = 0; k < GFX_RES_KINDS; ++k)
        for (int i = 0; i < s->nres[k]; ++i) total += s->res[k][i].count ? s->res[k][i].count : 1;
    check(gfx_shader_descriptors(s) == total);
    check(gfx_shader_slot_mask(s) == (json_slot_mask(text, "tex_queried") | json_slot_mask(text, "img_queried")));
    gfx_shader_free(s);
    return 0;
}
