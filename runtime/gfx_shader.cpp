// The shader module: turns a store entry's reflection text and SPIR-V into a shader record, with
// the fix-ups that every later user of the record depends on. The reader and the fix-ups are pure
// functions of the bytes (gfx_shader_reflect.cpp); this file adds what touches the rest of the
// program: the once-read setting, log lines, the fatal stop and presentation's shader swap.
//
// A record is built by one thread alone, before anything else can see it. The module's only shared
// state is two plain cached integers (a race repeats the same read) and a log counter.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "gfx.h"
#include "gfx_shader_rec.h"
#include "log.h"

namespace {

struct ShaderState {
    std::atomic<int> txd_on{-1};  // KEZ_TXD_TRANSPOSE, -1 until first read
    std::atomic<int> txd_logged{0};
};
ShaderState g_shader;

}  // namespace

int gfx_shader_txd_on() {
    int on = g_shader.txd_on.load(std::memory_order_relaxed);
    if (on < 0) {
        on = gfx_txd_setting_on(cfg_get("KEZ_TXD_TRANSPOSE"));
        g_shader.txd_on.store(on, std::memory_order_relaxed);
    }
    return on;
}

void gfx_shader_txd_noted(int count) {
    if (g_shader.txd_logged.fetch_add(1, std::memory_order_relaxed) < 4)
        rt_log("gfx_shader: %d gradient samples now read their derivatives per coordinate", count);
}

void gfx_shader_oom() { rt_fatal("gfx_shader: out of memory"); }

GfxShader* nvn2_make(const uint8_t key[32], const char* hex, const char* stage_name, int stage, char* refl,
                     uint64_t refl_size, uint32_t* spirv, uint64_t spirv_size) {
    GfxShader* s = (GfxShader*)calloc(1, sizeof(GfxShader));
    if (!s) gfx_shader_oom();
    memcpy(s->key, key, 32);
    memcpy(s->iid, key, 32);
    s->spirv = spirv;
    s->words = spirv_size / 4;

    if (spirv_size >= 20) {
        uint64_t n;
        if (uint32_t* w = ensure_storage_caps(s->spirv, s->words, &n)) {
            free(s->spirv);
            s->spirv = w;
            s->words = n;
        }
    }

    s->reflection = refl;
    s->reflection_size = refl_size;
    reflect(s);
    nvn2_driver_banks(s);

    const uint64_t descriptors = gfx_shader_descriptors(s);
    if (descriptors > GFX_SHADER_MAX_DESCRIPTORS) {
        rt_log("[RED] gfx_shader: NVN2 %s shader %s has %u descriptors, more than the replay binds: its %s skipped (open)",
               stage_name, hex, (unsigned)descriptors, stage == GFX_STAGE_CS ? "dispatches are" : "draws are");
        gfx_shader_free(s);
        return nullptr;
    }

    if (s->stage == GFX_STAGE_FS) vk_hdr_shader_swap(&s->spirv, &s->words);
    return s;
}
