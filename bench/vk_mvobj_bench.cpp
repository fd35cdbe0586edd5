// Per-object motion collector, on the CPU: 10,000 indexed draws that are no candidates (a depth
// target too narrow) through mvobj_draw, in ns a draw, beside an empty function call; and a draw
// answered by the lookup memo (the same object banks again within the frame), in ns. Motion is on
// (the hooks are the bench's); the motion-variant lookup and the uniform snapshots are answered by
// the bench, wrapped at link time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_program.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/replay/vk_mvobj.h"
#include "gpu/pipe/vk_pipeline.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("ns_a_draw,ns_a_call,ns_a_hit");

namespace {
const GfxShader* g_vs;
const GfxShader* g_variant;
const float g_bank[16] = {1, 2, 3, 4};
}  // namespace

int vk_mvprev_on() { return 1; }
int vk_dlaa_prev_camera(VkDescriptorBufferInfo* out, float* jitter) {
    *out = {(VkBuffer)(uintptr_t)1, 0, 1024};
    jitter[0] = jitter[1] = 0;
    return 1;
}
extern "C" const GfxShader* __wrap__Z10shader_forP6VkExeciPiS1_i(VkExec*, int, int* present, int* pending, int) {
    *present = 1;
    if (pending) *pending = 0;
    return g_variant;
}
extern "C" const uint8_t* __wrap__Z14vk_usnap_bytesmm(uint64_t, uint64_t) { return (const uint8_t*)g_bank; }
extern "C" int __wrap__Z18vk_usnap_prev_findmmmP22VkDescriptorBufferInfoPPKh(uint64_t, uint64_t n, uint64_t,
                                                                          VkDescriptorBufferInfo* out,
                                                                          const uint8_t** bytes) {
    *out = {(VkBuffer)(uintptr_t)2, 0, n};
    *bytes = (const uint8_t*)g_bank;
    return 1;
}

namespace {

__attribute__((noinline)) void empty_call(VkExec* ex, const p_draw_idx* d, VkBuffer, VkDeviceSize) {
    benchmark::DoNotOptimize(ex);
    benchmark::DoNotOptimize(d);
}

// Two shaders from the module's own fragment shader words: outputs at locations 0 and 1.
const GfxShader* shader(int out_loc, const char* res) {
    uint64_t n;
    int at;
    const uint32_t* w = mo_fs_spirv(&n, &at);
    std::vector<uint32_t> v(w, w + n);
    std::vector<uint32_t> outs;
    for (uint64_t i = 5; i < n; i += v[i] >> 16)
        if ((v[i] & 0xffff) == 59 && v[i + 3] == 3) outs.push_back(v[i + 2]);
    for (uint64_t i = 5; i < n; i += v[i] >> 16)
        if ((v[i] & 0xffff) == 71 && v[i + 2] == 30)
            for (uint32_t id : outs)
                if (v[i + 1] == id) v[i + 3] = (uint32_t)out_loc;
    return gfx_shader_own(v.data(), v.size(), res);
}

struct Setup {
    VkExec ex{};
    p_draw_idx d{4, 1, 36, 0, 0, 1, 0x9000};
    Setup(uint32_t width) {
        if (!g_vs) {
            g_vs = shader(0, "{\"stage\": \"vs\", \"cbufs\": [{\"binding\": 2, \"slot\": 5}, {\"binding\": 3, \"slot\": 6}]}");
            g_variant = shader(1, "{\"stage\": \"vs\", \"mvprev_banks\": 96, \"cbufs\": [{\"binding\": 2, \"slot\": 5}, "
                                  "{\"binding\": 3, \"slot\": 6}]}");
        }
        mo_reset_for_tests();
        ex.fence = 3;
        ex.depth.image = (VkImage)(uintptr_t)0xde;
        ex.depth.width = width, ex.depth.height = 360, ex.depth.nvn_format = 54;
        ex.pass_depth = VK_FORMAT_D32_SFLOAT_S8_UINT;
        ex.ubo[0][2] = {0, 5, 0x7000, 256};
        ex.ubo[0][3] = {0, 6, 0x8000, 64};
        BoundState& B = dc_cur()->B;
        vk_pipe_state_defaults(&B.st);
        B.st.vs = g_vs;
        B.st.ds = nvn_field_put(nvn_field_put(B.st.ds, DS_DT, 1), DS_DW, 1);
        B.st_valid = 1;
    }
};

void BM_NoCandidates(benchmark::State& state) {
    Setup s(256);
    for (auto _ : state)
        for (int i = 0; i < 10000; i++) mvobj_draw(&s.ex, &s.d, VK_NULL_HANDLE, 0);
    state.counters["ns_a_draw"] =
        benchmark::Counter((double)state.iterations() * 10000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (MO.cand) state.SkipWithError("a draw became a candidate");
}
BENCHMARK(BM_NoCandidates)->Unit(benchmark::kMicrosecond);

void BM_EmptyCall(benchmark::State& state) {
    Setup s(256);
    void (*volatile fn)(VkExec*, const p_draw_idx*, VkBuffer, VkDeviceSize) = empty_call;
    for (auto _ : state)
        for (int i = 0; i < 10000; i++) fn(&s.ex, &s.d, VK_NULL_HANDLE, 0);
    state.counters["ns_a_call"] =
        benchmark::Counter((double)state.iterations() * 10000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmptyCall)->Unit(benchmark::kMicrosecond);

// A still object drawn again in the frame: candidate, variant memo, memo hit.
void BM_MemoHit(benchmark::State& state) {
    Setup s(640);
    gfx_counters.frames = 50;
    mvobj_draw(&s.ex, &s.d, VK_NULL_HANDLE, 0);
    if (MO.still != 1) state.SkipWithError("the first draw is not still");
    for (auto _ : state) mvobj_draw(&s.ex, &s.d, VK_NULL_HANDLE, 0);
    state.counters["ns_a_hit"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (MO.misses != 1) state.SkipWithError("the memo missed");
}
BENCHMARK(BM_MemoHit);

}  // namespace
