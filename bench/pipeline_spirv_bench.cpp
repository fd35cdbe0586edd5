// The pipeline's SPIR-V work over a 100 KB vertex shader shaped like a translated one (eight vec4
// inputs and outputs, integer signs of the GLSL set, long straight-line arithmetic): make_module's
// passes without the Vulkan call (the fix-up's scan and rewrite, output defaults, the NaN guard's
// setting), each pipeline pass a draw's pipeline may add, and memcpy of the same words beside them.
// Then the geometry-shader steps on a 2 KB vertex shader of the same shape with one id of
// 4,000,000, which they leave alone (they look at geometry shaders only), beside its memcpy.
// Times in microseconds; the rate is of the module's bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "spirv_builder.h"
#include "base/spirv_words.h"
#include "gpu/pipe/vk_pipeline_gs.h"
#include "gpu/pipe/vk_pipeline_spirv.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("bytes_per_second");

namespace {

// The vertex shader of about that many words; with high_id, also a sampler type of that id.
std::vector<uint32_t> build_vertex(size_t target, uint32_t high_id) {
    SpirvBuilder b;
    const uint32_t glsl = b.id(), tvoid = b.id(), tfn = b.id(), tf = b.id(), tv4 = b.id(), ti = b.id();
    const uint32_t pin = b.id(), pout = b.id(), pfi = b.id(), fmain = b.id(), label = b.id(), tmp = b.id();
    uint32_t ins[8], outs[8];
    for (uint32_t& v : ins) v = b.id();
    for (uint32_t& v : outs) v = b.id();
    b.op(SPV_OP_CAPABILITY, {1});
    b.op(SPV_OP_EXT_INST_IMPORT, {glsl, 0x4c534c47, 0x6474732e, 0x3035342e, 0});  // "GLSL.std.450"
    b.op(14, {0, 1});                                                               // OpMemoryModel
    {
        std::vector<uint32_t> ep = {0, SPV_EXEC_VERTEX, fmain, 0x6E69616D, 0};  // "main"
        ep.insert(ep.end(), std::begin(ins), std::end(ins));
        ep.insert(ep.end(), std::begin(outs), std::end(outs));
        ep[0] = spirv_op_word((uint32_t)ep.size(), SPV_OP_ENTRY_POINT);
        b.w.insert(b.w.end(), ep.begin(), ep.end());
    }
    for (int i = 0; i < 8; ++i) b.op(SPV_OP_DECORATE, {ins[i], SPV_DECO_LOCATION, (uint32_t)i});
    for (int i = 0; i < 8; ++i) b.op(SPV_OP_DECORATE, {outs[i], SPV_DECO_LOCATION, (uint32_t)i});
    b.op(19, {tvoid});
    b.op(33, {tfn, tvoid});
    b.op(SPV_OP_TYPE_FLOAT, {tf, 32});
    b.op(SPV_OP_TYPE_VECTOR, {tv4, tf, 4});
    b.op(SPV_OP_TYPE_INT, {ti, 32, 1});
    b.op(SPV_OP_TYPE_POINTER, {pin, SPV_STORAGE_INPUT, tv4});
    b.op(SPV_OP_TYPE_POINTER, {pout, SPV_STORAGE_OUTPUT, tv4});
    b.op(SPV_OP_TYPE_POINTER, {pfi, SPV_STORAGE_FUNCTION, ti});
    if (high_id) b.op(26, {high_id});  // OpTypeSampler
    for (uint32_t v : ins) b.op(SPV_OP_VARIABLE, {pin, v, SPV_STORAGE_INPUT});
    for (uint32_t v : outs) b.op(SPV_OP_VARIABLE, {pout, v, SPV_STORAGE_OUTPUT});
    b.op(SPV_OP_FUNCTION, {tvoid, fmain, 0, tfn});
    b.op(SPV_OP_LABEL, {label});
    b.op(SPV_OP_VARIABLE, {pfi, tmp, SPV_STORAGE_FUNCTION});
    for (int k = 0; b.w.size() < target - 64; ++k) {
        const uint32_t v = b.id(), s = b.id(), x = b.id(), sg = b.id();
        b.op(SPV_OP_LOAD, {tv4, v, ins[k % 8]});
        b.op(129, {tv4, s, v, v});  // OpFAdd
        b.op(SPV_OP_LOAD, {ti, x, tmp});
        b.op(SPV_OP_EXT_INST, {ti, sg, glsl, SPV_GLSL_SSIGN, x});
        b.op(SPV_OP_STORE, {tmp, sg});
        b.op(SPV_OP_STORE, {outs[k % 8], s});
    }
    b.op(253, {});  // OpReturn
    b.op(56, {});   // OpFunctionEnd
    b.w[SPIRV_BOUND_WORD] = high_id ? high_id + 1 : b.next;
    return b.w;
}

const std::vector<uint32_t>& vertex_module() {
    static const std::vector<uint32_t> words = build_vertex(25600, 0);
    return words;
}

const std::vector<uint32_t>& high_id_module() {
    static const std::vector<uint32_t> words = build_vertex(480, 4000000);
    return words;
}

void bytes(benchmark::State& st) {
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)vertex_module().size() * 4);
}

void BM_memcpy(benchmark::State& st) { spirv_bench_memcpy(st, vertex_module()); }
BENCHMARK(BM_memcpy)->Unit(benchmark::kMicrosecond);

// make_module without vkCreateShaderModule: the fix-up rewrites the signs, the defaults pass adds
// eight stores, the NaN guard (off unless KEZ_NAN_GUARD is set) reads its setting.
void BM_make_module_passes(benchmark::State& st) {
    const std::vector<uint32_t>& w = vertex_module();
    uint64_t grown = 0;
    for (auto _ : st) {
        uint64_t n = 0;
        uint32_t* out = make_module_code(w.data(), w.size(), &n);
        benchmark::DoNotOptimize(out);
        grown = out ? n - w.size() : 0;
        free(out);
    }
    st.counters["words_added"] = (double)grown;
    bytes(st);
}
BENCHMARK(BM_make_module_passes)->Unit(benchmark::kMicrosecond);

template <typename Fn>
void pass(benchmark::State& st, Fn fn) {
    const std::vector<uint32_t>& w = vertex_module();
    for (auto _ : st) {
        uint64_t n = 0;
        uint32_t* out = fn(w, &n);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    bytes(st);
}

void BM_fixup(benchmark::State& st) {
    pass(st, [](const std::vector<uint32_t>& w, uint64_t* n) { return spirv_fixup(w.data(), w.size(), 8, n); });
}
BENCHMARK(BM_fixup)->Unit(benchmark::kMicrosecond);

void BM_init_outputs(benchmark::State& st) {
    pass(st, [](const std::vector<uint32_t>& w, uint64_t* n) { return spirv_init_outputs(w.data(), w.size(), n); });
}
BENCHMARK(BM_init_outputs)->Unit(benchmark::kMicrosecond);

void BM_add_outputs(benchmark::State& st) {
    pass(st, [](const std::vector<uint32_t>& w, uint64_t* n) {
        GfxShaderIo io[32] = {};
        io[9] = {GFX_TYPE_FLOAT, 4, 0};
        io[10] = {GFX_TYPE_UINT, 2, 0};
        return spirv_add_outputs(w.data(), w.size(), 1u << 9 | 1u << 10, io, n);
    });
}
BENCHMARK(BM_add_outputs)->Unit(benchmark::kMicrosecond);

// Unsigned data at every input location: every load gains a bitcast.
void BM_rewrite_inputs(benchmark::State& st) {
    pass(st, [](const std::vector<uint32_t>& w, uint64_t* n) { return spirv_rewrite_inputs(w.data(), w.size(), 0xFFFF, n); });
}
BENCHMARK(BM_rewrite_inputs)->Unit(benchmark::kMicrosecond);

void BM_rebind(benchmark::State& st) {
    pass(st, [](const std::vector<uint32_t>& w, uint64_t*) { return spirv_rebind(w.data(), w.size(), 8); });
}
BENCHMARK(BM_rebind)->Unit(benchmark::kMicrosecond);

void BM_memcpy_high_id(benchmark::State& st) { spirv_bench_memcpy(st, high_id_module()); }
BENCHMARK(BM_memcpy_high_id)->Unit(benchmark::kMicrosecond);

// The three steps as a device without the NVIDIA extensions and one with the viewport-array
// extension run them.
void BM_gs_steps_on_a_vertex_shader(benchmark::State& st) {
    const std::vector<uint32_t>& w = high_id_module();
    const VkGsFacts devices[2] = {{0, 0, 1}, {0, 1, 0}};
    uint64_t calls = 0;
    for (auto _ : st)
        for (const VkGsFacts& f : devices) {
            uint64_t n = 0;
            uint32_t* out = vk_gs_lower(w.data(), w.size(), &f, &n);
            benchmark::DoNotOptimize(out);
            if (out) st.SkipWithError("a vertex shader was changed");
            free(out);
            calls++;
        }
    if (!calls) st.SkipWithError("no call");
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)w.size() * 4);
}
BENCHMARK(BM_gs_steps_on_a_vertex_shader)->Unit(benchmark::kMicrosecond);

}  // namespace
