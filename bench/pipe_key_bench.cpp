// The pipeline lookup a draw makes: fill the key from the state, hash it and find the finished
// entry without a lock, over 500 states whose pipelines are all in the table, from 1, 4 and 8
// threads; beside hashing the same key bytes alone, and the same lookup under the module lock (a
// first lookup, or one whose entry is still building). Nanoseconds per lookup. The format
// features come from a stand-in GPU through the same cache a device fills.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx_shader_rec.h"
#include "nvn_hmap.h"
#include "vk_pipeline_rec.h"

namespace {

constexpr int STATES = 500;

int fake_gpu(VkFormat, VkFormatFeatureFlags* buffer, VkFormatFeatureFlags* optimal) {
    *buffer = VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT;
    *optimal = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    return 1;
}

struct Set {
    GfxShader vs[4], fs[4];
    std::vector<VkPipeState> states;
    std::vector<GKey> keys;
};

// 500 states over four shader pairs, two targets, blending and four vertex attributes, as a
// scene's draws vary them; every key is put in the table.
Set& set() {
    static Set* s = [] {
        Set* t = new Set;
        vk_pipeline_format_query_set(fake_gpu);
        P.f_logic_op = P.f_depth_clamp = P.f_dual_src = P.f_fill_non_solid = 1;
        for (int i = 0; i < 4; i++) {
            memset(&t->vs[i], 0, sizeof t->vs[i]);
            memset(&t->fs[i], 0, sizeof t->fs[i]);
            t->vs[i].stage = GFX_STAGE_VS;
            t->vs[i].in_mask = 0xF;
            t->fs[i].stage = GFX_STAGE_FS;
            t->fs[i].out_mask = 0x3;
        }
        for (int i = 0; i < STATES; i++) {
            VkPipeState s;
            vk_pipe_state_defaults(&s);
            s.vs = &t->vs[i % 4];
            s.fs = &t->fs[(i / 4) % 4];
            s.color_fmt[0] = 37;
            s.color_fmt[1] = i % 3 ? 41 : 0;
            s.depth_fmt = 54;
            s.color = (uint32_t)nvn_field_put(s.color, COLOR_BLEND_EN, (uint64_t)(i / 16) % 4);
            s.blend[0] = nvn_field_put(s.blend[0], BLEND_DST_RGB, 6);
            for (uint32_t a = 0; a < 4; a++)
                s.vattr[a] = (uint32_t)nvn_field_put(nvn_field_put(0, VA_FMT, a == 3 ? 37 + (i / 64) % 4 : 46),
                                                    VA_OFFSET, 16 * a);
            s.vstream[0].stride = 64;
            t->states.push_back(s);
            GKey k;
            gkey_fill(&s, &k);
            t->keys.push_back(k);
            const uint64_t h = key_hash(&k, sizeof k);
            if (pipe_find(&k, sizeof k, h)) continue;
            Pipe* p = (Pipe*)calloc(1, sizeof(Pipe) + sizeof k);
            p->hash = h;
            p->key_size = sizeof k;
            memcpy(p->key, &k, sizeof k);
            pipe_link(p);
            pipe_mark_done(p);
        }
        return t;
    }();
    return *s;
}

void BM_PipeLookup(benchmark::State& st) {
    Set& s = set();
    size_t i = (size_t)st.thread_index() * 97;
    int found = 0;
    for (auto _ : st) {
        const VkPipeState& ps = s.states[i++ % STATES];
        GKey k;
        gkey_fill(&ps, &k);
        const uint64_t h = key_hash(&k, sizeof k);
        found += pipe_find_done(&k, sizeof k, h) != nullptr;
    }
    if (found != (int)st.iterations()) st.SkipWithError("a key was not found");
}
BENCHMARK(BM_PipeLookup)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_PipeLookupLocked(benchmark::State& st) {
    Set& s = set();
    size_t i = (size_t)st.thread_index() * 97;
    int found = 0;
    for (auto _ : st) {
        const VkPipeState& ps = s.states[i++ % STATES];
        GKey k;
        gkey_fill(&ps, &k);
        const uint64_t h = key_hash(&k, sizeof k);
        plat_mutex_lock(&P.lock);
        found += pipe_find(&k, sizeof k, h) != nullptr;
        plat_mutex_unlock(&P.lock);
    }
    if (found != (int)st.iterations()) st.SkipWithError("a key was not found");
}
BENCHMARK(BM_PipeLookupLocked)->Threads(1)->Threads(4)->UseRealTime();

void BM_KeyHashAlone(benchmark::State& st) {
    Set& s = set();
    size_t i = 0;
    for (auto _ : st) {
        const GKey& k = s.keys[i++ % STATES];
        benchmark::DoNotOptimize(nvn_hm_hash(&k, sizeof k));
    }
}
BENCHMARK(BM_KeyHashAlone);

}  // namespace
