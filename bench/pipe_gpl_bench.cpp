// Fast links from graphics pipeline libraries on lavapipe, beside a full optimised build of the
// same state: a link whose four libraries exist (the common case once a shader was seen), a link
// that must first build its pre-rasterisation and fragment-shader libraries (a shader pair seen
// for the first time), and create_graphics. The pipeline cache is off so that nothing is served
// from it (nor from Mesa's shader cache); each row also shows the 5 ms a link on the drawing
// thread should stay under.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "pipe_bench_states.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

using pipe_bench_states::sample;
using pipe_bench_states::state;

constexpr double DRAW_LINK_MARK_MS = 5.0;

// The device and the module, synchronous builds, no pipeline cache; the base state's entry.
Pipe* setup(const VkPipeState& s) {
    static Pipe* p = nullptr;
    if (p) return p;
    pipe_bench_states::direct_on = 0;  // every creation once, as the module makes it
    plat_setenv("KEZ_PIPE_SYNC", "1");
    plat_setenv("KEZ_VK_PIPE_CACHE", "0");
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // nor from the driver's own cache
    if (!vk_init()) return nullptr;
    vk_pipeline_vertex_input_dynamic();  // the module up
    if (!P.gpl) return nullptr;
    if (!vk_pipeline_graphics_async(&s, nullptr, nullptr, 0)) return nullptr;
    GKey k;
    gkey_fill(&s, &k);
    plat_mutex_lock(&P.lock);
    p = pipe_find(&k, sizeof k, key_hash(&k, sizeof k));
    plat_mutex_unlock(&P.lock);
    return p && p->lay ? p : nullptr;
}

VkPipeline link(const VkPipeState& s, Layout* l, int build) {
    GKey k;
    gkey_fill(&s, &k);
    int final = 0;
    plat_mutex_lock(&P.lock);
    const VkPipeline out = gpl_link(&s, &k, l, build, &final);
    plat_mutex_unlock(&P.lock);
    return out;
}

// Times make() each round and destroys what it made outside the timing; each row also shows
// the drawing thread's mark.
template <typename Make>
void rounds(benchmark::State& st, Make make) {
    for (auto _ : st) {
        const VkPipeline out = make();
        if (!out) return st.SkipWithError("no pipeline");
        st.PauseTiming();
        vkDestroyPipeline(P.device, out, nullptr);
        st.ResumeTiming();
    }
    st.counters["draw_link_mark_ms"] = DRAW_LINK_MARK_MS;
}

void BM_FastLinkFourLibrariesPresent(benchmark::State& st) {
    const VkPipeState s = state(0);
    Pipe* p = setup(s);
    const VkPipeline first = p ? link(s, p->lay, 1) : VK_NULL_HANDLE;
    if (!first) return st.SkipWithError("no device with graphics pipeline libraries");
    vkDestroyPipeline(P.device, first, nullptr);
    rounds(st, [&] { return link(s, p->lay, 0); });
}
BENCHMARK(BM_FastLinkFourLibrariesPresent)->Unit(benchmark::kMillisecond)->Iterations(50);

// Each round pairs new copies of the shaders, so both shader libraries are built first.
void BM_FastLinkBuildingShaderLibraries(benchmark::State& st) {
    const VkPipeState base = state(0);
    Pipe* p = setup(base);
    if (!p) return st.SkipWithError("no device with graphics pipeline libraries");
    uint64_t nv = 0, nf = 0;
    const uint32_t* vw = gfx_shader_spirv(sample(SAMPLE_SHADER_COLOUR_VS), &nv);
    const uint32_t* fw = gfx_shader_spirv(sample(SAMPLE_SHADER_VCOLOUR_PS), &nf);
    rounds(st, [&] {
        st.PauseTiming();
        VkPipeState s = base;
        s.vs = gfx_shader_own(vw, nv, R"({"stage": "vs"})");
        s.fs = gfx_shader_own(fw, nf, R"({"stage": "ps"})");
        st.ResumeTiming();
        return link(s, p->lay, 1);
    });
}
BENCHMARK(BM_FastLinkBuildingShaderLibraries)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FullOptimisedBuild(benchmark::State& st) {
    const VkPipeState s = state(0);
    Pipe* p = setup(s);
    if (!p) return st.SkipWithError("no device with graphics pipeline libraries");
    GKey k;
    gkey_fill(&s, &k);
    rounds(st, [&] { return create_graphics(&s, &k, p->lay, 0); });
}
BENCHMARK(BM_FullOptimisedBuild)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
