// SPIR-V words: the bounded walk, per-id tables and the copying writer (see spirv_words.h).
#include "base/spirv_words.h"

#include <cstdlib>
#include <cstring>

// A module under five words leaves bad at 0, so an empty walk alone does not prove a whole module.
void spirv_walk_begin(SpirvWalk* walk, const uint32_t* words, uint64_t n) {
    walk->words = words;
    walk->n = n;
    walk->at = SPIRV_HEADER_WORDS;
    walk->bad = 0;
}

int spirv_walk_next(SpirvWalk* walk, SpirvInst* inst) {
    if (walk->bad || walk->at >= walk->n) return 0;
    const uint32_t first = walk->words[walk->at];
    const uint32_t len = first >> 16;
    // Zero would keep the walk in place for good. at is below n here, so the subtraction cannot
    // wrap.
    if (len == 0 || len > walk->n - walk->at) {
        walk->bad = 1;
        return 0;
    }
    inst->w = walk->words + walk->at;
    inst->at = walk->at;
    inst->len = len;
    inst->op = first & 0xFFFF;
    walk->at += len;
    return 1;
}

int spirv_walk_whole(const uint32_t* words, uint64_t n) {
    // Needed because the walk of a truncated header ends at once without setting bad.
    if (n < SPIRV_HEADER_WORDS) return 0;
    SpirvWalk walk;
    SpirvInst inst;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &inst)) {
    }
    return !walk.bad;
}

int spirv_string(const SpirvInst* inst, uint32_t i, const char** s) {
    *s = nullptr;
    if (i >= inst->len) return -1;
    const char* p = (const char*)(inst->w + i);
    // Limits the search to the instruction: length 6 with the string at word 2 leaves 16 bytes.
    // The pointer returned points into the module, not to a copy.
    const size_t room = (size_t)(inst->len - i) * 4;
    const void* nul = memchr(p, 0, room);
    if (!nul) return -1;
    *s = p;
    return (int)((const char*)nul - p);
}

uint32_t spirv_bound(const uint32_t* words, uint64_t n) { return n >= SPIRV_HEADER_WORDS ? words[SPIRV_BOUND_WORD] : 0; }

// With bound 1000000 and 41 as the largest operand counted, the result is 42. Literal operands
// count like ids, which can only enlarge the table. An id at or above the result has no entry, so
// index only after a check.
uint32_t spirv_table_ids(const uint32_t* words, uint64_t n, uint32_t cap) {
    const uint32_t bound = spirv_bound(words, n);
    const uint32_t limit = bound < cap ? bound : cap;
    uint32_t used = 0;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, words, n);
    while (spirv_walk_next(&walk, &in) && used < limit) {
        // Text is no id: every module imports "GLSL.std.450", whose first word would otherwise
        // make each table as large as its cap.
        if (in.op == SPV_OP_SOURCE_EXTENSION || in.op == SPV_OP_EXTENSION || in.op == SPV_OP_MODULE_PROCESSED) continue;
        const bool text2 = in.op == SPV_OP_NAME || in.op == SPV_OP_STRING || in.op == SPV_OP_EXT_INST_IMPORT;
        const uint32_t a = spirv_word(&in, 1), b = text2 ? 0 : spirv_word(&in, 2);
        const uint32_t top = a > b ? a : b;
        if (top >= used) used = top < limit ? top + 1 : limit;
    }
    return used;
}

// calloc may return null for a size of 0, which would look like a failed allocation, so one entry
// is the least.
void* spirv_table(uint32_t ids, size_t elem) { return calloc(ids ? ids : 1, elem); }

int spirv_out_begin(SpirvOut* out, uint64_t cap) {
    out->n = 0;
    out->cap = cap;
    out->failed = 0;
    // The test against SIZE_MAX / 4 keeps the byte count from wrapping into a small allocation.
    out->w = cap <= SIZE_MAX / 4 ? (uint32_t*)malloc((size_t)(cap ? cap : 1) * 4) : nullptr;
    return out->w != nullptr;
}

// A failure sticks: later writes are refused even if they would fit, so passes can check once, at
// spirv_out_end.
void spirv_out_words(SpirvOut* out, const uint32_t* w, uint64_t n) {
    if (out->failed || n > out->cap - out->n) {
        out->failed = 1;
        return;
    }
    if (n) memcpy(out->w + out->n, w, (size_t)n * 4);
    out->n += n;
}

void spirv_out_word(SpirvOut* out, uint32_t w) { spirv_out_words(out, &w, 1); }

uint32_t* spirv_out_end(SpirvOut* out, uint32_t bound, uint64_t* n) {
    if (out->failed || out->n < SPIRV_HEADER_WORDS) {
        spirv_out_drop(out);
        return nullptr;
    }
    if (bound) out->w[SPIRV_BOUND_WORD] = bound;
    uint32_t* w = out->w;
    *n = out->n;
    // The array now belongs to the caller, and a later spirv_out_drop frees nothing.
    out->w = nullptr;
    return w;
}

// Can be repeated, as free accepts null; writing again needs a new spirv_out_begin.
void spirv_out_drop(SpirvOut* out) {
    free(out->w);
    out->w = nullptr;
    out->n = 0;
}
