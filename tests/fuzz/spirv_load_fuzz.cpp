// Fuzz target of the SPIR-V work: the shader module's pure half (the reflection check and reader
// and the SPIR-V fix-ups applied at load) and every pass of the pipeline module. The input is a reflection text up to its first NUL byte, then the
// SPIR-V words (a text without a NUL has no module). Nothing may read outside the text or the
// words; no pass may change its input; a pass that applies returns exactly the words it promises
// (storage capabilities: two a capability, right after the header; gradients: ten a sample and a
// bound two higher a sample); the record's resources are what its arrays hold; and the bank pass
// only appends constant buffers. The pipeline passes, the module passes (chained as make_module
// chains them) and the NaN guard run on the same words, with their parameters taken from the
// module's header: none may change its input, a well-formed module stays well-formed, and each
// output has the length its pass promises (bindings and sets the same, dual source 4 more, the
// others no fewer words and a bound no lower).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/pipe/gfx_shader_rec.h"
#include "gpu/pipe/spirv_nan_guard.h"
#include "base/spirv_words.h"
#include "gpu/pipe/vk_pipeline_spirv.h"

int gfx_shader_txd_on() { return 1; }
void gfx_shader_txd_noted(int) {}
void gfx_shader_oom() { abort(); }

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// A pass's output: well-formed when its input was, its bound no lower; freed.
void check_grown(const uint32_t* in, uint64_t n, uint32_t* out, uint64_t out_n, bool same_length) {
    if (!out) return;
    check(same_length ? out_n == n : out_n >= n);
    if (spirv_walk_whole(in, n)) check(spirv_walk_whole(out, out_n));
    check(out[SPIRV_BOUND_WORD] >= in[SPIRV_BOUND_WORD]);
    free(out);
}

// The pipeline passes, the module passes in make_module's order, and the NaN guard.
void run_passes(const uint32_t* words, uint64_t n) {
    const uint32_t seed = n > SPIRV_HEADER_WORDS ? words[n - 1] ^ words[2] : 0x12345678;
    GfxShaderIo io[32];
    for (int i = 0; i < 32; ++i) io[i] = {(uint8_t)(seed >> i % 30 & 3), (uint8_t)(seed >> (i + 3) % 29 & 7), 0};
    uint64_t out_n = 0;
    uint32_t* out = spirv_add_outputs(words, n, seed | 1, io, &out_n);
    check_grown(words, n, out, out_n, false);
    out = spirv_rewrite_inputs(words, n, seed ? seed : 3, &out_n);
    check_grown(words, n, out, out_n, false);
    out = spirv_dual_source(words, n, &out_n);
    if (out) check(out_n == n + 4);
    check_grown(words, n, out, out_n, false);
    if (n >= SPIRV_HEADER_WORDS) {
        check_grown(words, n, spirv_rebind(words, n, seed), n, true);
        check_grown(words, n, spirv_set(words, n, seed), n, true);
    }
    (void)spirv_uses_subgroups(words, n);

    // Chained: each pass on what the one before left.
    std::vector<uint32_t> cur(words, words + n);
    auto step = [&](uint32_t* w, uint64_t wn) {
        if (!w) return;
        if (spirv_walk_whole(cur.data(), cur.size())) check(spirv_walk_whole(w, wn));
        cur.assign(w, w + wn);
        free(w);
    };
    if (n >= SPIRV_HEADER_WORDS) {
        uint32_t* w = spirv_fixup(cur.data(), cur.size(), seed & 15, &out_n);
        step(w, out_n);
    }
    uint32_t* w = spirv_init_outputs(cur.data(), cur.size(), &out_n);
    if (w) check(out_n > cur.size() && w[SPIRV_BOUND_WORD] > cur[SPIRV_BOUND_WORD]);
    step(w, out_n);
    const float marker[4] = {16.0f, 0.0f, 4.0f, 1.0f};
    uint32_t stores = 0;
    w = spirv_nan_guard(cur.data(), cur.size(), marker, &out_n, &stores);
    check((w != nullptr) == (stores > 0));
    if (w) check(out_n > cur.size() && w[SPIRV_BOUND_WORD] > cur[SPIRV_BOUND_WORD]);
    step(w, out_n);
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
    run_passes(words, n);
    if (n) check(memcmp(words, orig.data(), n * 4) == 0);

    // The record, as nvn2_make builds it, without the log and the cache.
    GfxShader* s = (GfxShader*)calloc(1, sizeof(GfxShader));
    s->reflection = text;
    s->reflection_size = tlen;
    s->spirv = words;
    s->words = n;
    const int kept = reflect(s);
    check(kept == (s->refused == nullptr));
    check(s->stage >= GFX_STAGE_VS && s->stage <= GFX_STAGE_CS);
    check((s->in_mask | s->out_mask) == 0 || n >= 5);
    check(s->words == n);  // reflecting changes no code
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
