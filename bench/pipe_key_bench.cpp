// The pipeline lookup a draw makes (vk_pipeline_graphics_async's hit): fill the key from the
// state, hashing it as it is filled, and find the finished entry without a lock. From 1, 4 and 8
// threads, beside hashing the same key bytes alone, and the same lookup under the module lock (a
// first lookup, or one whose entry is still building). Nanoseconds per lookup; the CPU column is
// the timing threads' own time.
//
// A drawing thread remembers the key's target-and-blend and vertex-input parts of the last few
// combinations it met (matched by content): the figure depends on how often a lookup brings
// parts new to its thread, so two patterns are timed and printed at the start:
// - BM_PipeLookup: 500 states over 4 vertex and 4 fragment shaders, two targets, blending and four
//   attributes, every lookup another state than the last (the vertex shader changes every time),
//   their parts recurring as a scene's draws do;
// - BM_PipeLookupNewParts: 4,096 states whose blend, channel masks and attribute offsets differ
//   from each other, cycled so that every lookup brings parts its thread has not remembered.
// The format features come from a stand-in GPU through the same cache a device fills.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gpu/pipe/gfx_shader_rec.h"
#include "nvn/nvn_hmap.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

int fake_gpu(VkFormat, VkFormatFeatureFlags* buffer, VkFormatFeatureFlags* optimal) {
    *buffer = VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT;
    *optimal = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    return 1;
}

struct Shaders {
    GfxShader vs[4], fs[4];
};

Shaders& shaders() {
    static Shaders* t = [] {
        Shaders* s = new Shaders;
        vk_pipeline_format_query_set(fake_gpu);
        P.f_logic_op = P.f_depth_clamp = P.f_dual_src = P.f_fill_non_solid = 1;
        for (int i = 0; i < 4; i++) {
            memset(&s->vs[i], 0, sizeof s->vs[i]);
            memset(&s->fs[i], 0, sizeof s->fs[i]);
            s->vs[i].stage = GFX_STAGE_VS;
            s->vs[i].in_mask = 0xF;
            s->fs[i].stage = GFX_STAGE_FS;
            s->fs[i].out_mask = 0x3;
        }
        return s;
    }();
    return *t;
}

struct Set {
    std::vector<VkPipeState> states;
    std::vector<GKey> keys;
};

// Every key is put in the table; the fill's hash must be the key's hash alone.
void fill_set(Set* t, const char* name) {
    std::set<std::string> vin, tb;
    for (const VkPipeState& s : t->states) {
        GKey k;
        const uint64_t h = gkey_fill(&s, &k);
        t->keys.push_back(k);
        if (h != key_hash(&k, sizeof k)) {
            fprintf(stderr, "pipe_key_bench: the key's hash as filled differs from its hash alone\n");
            exit(1);
        }
        vin.insert(std::string((const char*)&s.vs, sizeof s.vs) + std::string((const char*)s.vattr, sizeof s.vattr));
        tb.insert(std::string((const char*)s.color_fmt, sizeof s.color_fmt) +
                  std::string((const char*)s.blend, sizeof s.blend) +
                  std::string((const char*)&s.color, sizeof s.color + sizeof s.chmask));
        if (pipe_find(&k, sizeof k, h)) continue;
        Pipe* p = (Pipe*)calloc(1, sizeof(Pipe) + sizeof k);
        p->hash = h;
        p->key_size = sizeof k;
        memcpy(p->key, &k, sizeof k);
        vk_pipeline_link(p);
        vk_pipeline_mark_done(p);
    }
    printf("pipe_key_bench: %s: %zu states, each lookup another state; %zu vertex layouts and %zu target-and-blend "
           "combinations among them\n",
           name, t->states.size(), vin.size(), tb.size());
}

VkPipeState base_state(Shaders& sh, int i) {
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.vs = &sh.vs[i % 4];
    s.fs = &sh.fs[(i / 4) % 4];
    s.color_fmt[0] = 37;
    s.depth_fmt = 54;
    s.vstream[0].stride = 64;
    return s;
}

// 500 states as a scene's draws vary them.
Set& recurring() {
    static Set* t = [] {
        Set* r = new Set;
        Shaders& sh = shaders();
        for (int i = 0; i < 500; i++) {
            VkPipeState s = base_state(sh, i);
            s.color_fmt[1] = i % 3 ? 41 : 0;
            s.color = (uint32_t)nvn_field_put(s.color, COLOR_BLEND_EN, (uint64_t)(i / 16) % 4);
            s.blend[0] = nvn_field_put(s.blend[0], BLEND_DST_RGB, 6);
            for (uint32_t a = 0; a < 4; a++)
                s.vattr[a] = (uint32_t)nvn_field_put(nvn_field_put(0, VA_FMT, a == 3 ? 37 + (i / 64) % 4 : 46),
                                                    VA_OFFSET, 16 * a);
            r->states.push_back(s);
        }
        fill_set(r, "BM_PipeLookup");
        return r;
    }();
    return *t;
}

// 4,096 states, no two with the same blend and channel masks or the same attribute offsets.
Set& new_parts() {
    static Set* t = [] {
        Set* r = new Set;
        Shaders& sh = shaders();
        for (int i = 0; i < 4096; i++) {
            VkPipeState s = base_state(sh, i);
            s.color_fmt[1] = 41;
            s.color = (uint32_t)nvn_field_put(s.color, COLOR_BLEND_EN, 3);
            s.blend[0] = nvn_field_put(s.blend[0], BLEND_DST_RGB, (uint64_t)(1 + i % 11));
            s.blend[1] = nvn_field_put(s.blend[1], BLEND_SRC_RGB, (uint64_t)(1 + (i / 11) % 11));
            s.chmask.mask = 0xFFFFFF00u | (uint32_t)(i / 121 % 256);
            for (uint32_t a = 0; a < 4; a++)
                s.vattr[a] = (uint32_t)nvn_field_put(nvn_field_put(0, VA_FMT, 46), VA_OFFSET, 16 * a + 4 * (uint64_t)i);
            r->states.push_back(s);
        }
        fill_set(r, "BM_PipeLookupNewParts");
        return r;
    }();
    return *t;
}

void lookups(benchmark::State& st, Set& s) {
    const size_t n = s.states.size();
    size_t i = (size_t)st.thread_index() * 97;
    int found = 0;
    for (auto _ : st) {
        const VkPipeState& ps = s.states[i++ % n];
        GKey k;
        const uint64_t h = gkey_fill(&ps, &k);
        found += vk_pipeline_find_done(&k, sizeof k, h) != nullptr;
    }
    if (found != (int)st.iterations()) st.SkipWithError("a key was not found");
}

void BM_PipeLookup(benchmark::State& st) { lookups(st, recurring()); }
BENCHMARK(BM_PipeLookup)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_PipeLookupNewParts(benchmark::State& st) { lookups(st, new_parts()); }
BENCHMARK(BM_PipeLookupNewParts)->Threads(1)->UseRealTime();

void BM_PipeLookupLocked(benchmark::State& st) {
    Set& s = recurring();
    const size_t n = s.states.size();
    size_t i = (size_t)st.thread_index() * 97;
    int found = 0;
    for (auto _ : st) {
        const VkPipeState& ps = s.states[i++ % n];
        GKey k;
        const uint64_t h = gkey_fill(&ps, &k);
        plat_mutex_lock(&P.lock);
        found += pipe_find(&k, sizeof k, h) != nullptr;
        plat_mutex_unlock(&P.lock);
    }
    if (found != (int)st.iterations()) st.SkipWithError("a key was not found");
}
BENCHMARK(BM_PipeLookupLocked)->Threads(1)->Threads(4)->UseRealTime();

// The anchor: the same 500 keys' bytes hashed, nothing else.
void BM_KeyHashAlone(benchmark::State& st) {
    Set& s = recurring();
    const size_t n = s.keys.size();
    size_t i = 0;
    for (auto _ : st) {
        const GKey& k = s.keys[i++ % n];
        benchmark::DoNotOptimize(nvn_hm_hash(&k, sizeof k));
    }
}
BENCHMARK(BM_KeyHashAlone);

}  // namespace
