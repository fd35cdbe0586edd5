// The load-time SPIR-V work over a 100 KB module shaped like a translated fragment shader (many
// gradient samples of two-scalar gradients, storage-image reads and writes without their
// capabilities, interface variables, a driver-bank uniform buffer): each fix-up alone, the
// interface scan, the whole of nvn2_make (reflection, fix-ups, the record and its copies), and
// memcpy of the same words beside them. Times in microseconds; the rate is of the module's bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/pipe/gfx_shader_rec.h"
#include "spirv_builder.h"
#include "base/spirv_words.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("bytes_per_second,samples");

namespace {

const std::vector<uint32_t>& translated_module() {
    static std::vector<uint32_t> words;
    if (!words.empty()) return words;
    SpirvBuilder b;
    const uint32_t tvoid = b.id(), tfn = b.id(), tf = b.id(), tv2 = b.id(), tv4 = b.id(), ti = b.id(), tv2i = b.id();
    const uint32_t timg = b.id(), tsimg = b.id(), ptex = b.id(), tex = b.id(), tstor = b.id(), pstor = b.id(),
                   stor = b.id(), pin = b.id(), pout = b.id(), tbank = b.id(), pbank = b.id(), bank = b.id();
    uint32_t ins[8], outs[4];
    for (uint32_t& v : ins) v = b.id();
    for (uint32_t& v : outs) v = b.id();
    const uint32_t zero = b.id(), coord = b.id(), fmain = b.id(), label = b.id();

    b.op(SPV_OP_CAPABILITY, {1});
    b.op(14, {0, 1});  // OpMemoryModel Logical GLSL450
    {
        std::vector<uint32_t> ep = {spirv_op_word(0, 15), 4, fmain, 0x6E69616D, 0};  // Fragment "main"
        ep.insert(ep.end(), std::begin(ins), std::end(ins));
        ep.insert(ep.end(), std::begin(outs), std::end(outs));
        ep[0] = spirv_op_word((uint32_t)ep.size(), 15);
        b.w.insert(b.w.end(), ep.begin(), ep.end());
    }
    b.op(SPV_OP_EXECUTION_MODE, {fmain, 7});  // OriginUpperLeft
    b.name(fmain, "main");
    b.name(bank, "fp_c2");
    for (int i = 0; i < 8; ++i) b.op(SPV_OP_DECORATE, {ins[i], SPV_DECO_LOCATION, (uint32_t)i});
    for (int i = 0; i < 4; ++i) b.op(SPV_OP_DECORATE, {outs[i], SPV_DECO_LOCATION, (uint32_t)i});
    b.op(SPV_OP_DECORATE, {tex, 34, 0});
    b.op(SPV_OP_DECORATE, {tex, SPV_DECO_BINDING, 0});
    b.op(SPV_OP_DECORATE, {stor, 34, 0});
    b.op(SPV_OP_DECORATE, {stor, SPV_DECO_BINDING, 1});
    b.op(SPV_OP_DECORATE, {bank, 34, 0});
    b.op(SPV_OP_DECORATE, {bank, SPV_DECO_BINDING, 9});
    b.op(SPV_OP_DECORATE, {tbank, 2});  // Block
    b.op(72, {tbank, 0, 35, 0});        // OpMemberDecorate Offset 0
    b.op(19, {tvoid});
    b.op(33, {tfn, tvoid});
    b.op(SPV_OP_TYPE_FLOAT, {tf, 32});
    b.op(SPV_OP_TYPE_VECTOR, {tv2, tf, 2});
    b.op(SPV_OP_TYPE_VECTOR, {tv4, tf, 4});
    b.op(SPV_OP_TYPE_INT, {ti, 32, 1});
    b.op(SPV_OP_TYPE_VECTOR, {tv2i, ti, 2});
    b.op(25, {timg, tf, 1, 0, 0, 0, 1, 0});  // OpTypeImage 2D sampled
    b.op(27, {tsimg, timg});
    b.op(SPV_OP_TYPE_POINTER, {ptex, 0, tsimg});
    b.op(SPV_OP_VARIABLE, {ptex, tex, 0});
    b.op(25, {tstor, tf, 1, 0, 0, 0, 2, 4});  // storage, Rgba8
    b.op(SPV_OP_TYPE_POINTER, {pstor, 0, tstor});
    b.op(SPV_OP_VARIABLE, {pstor, stor, 0});
    b.op(30, {tbank, tv4});
    b.op(SPV_OP_TYPE_POINTER, {pbank, 2, tbank});
    b.op(SPV_OP_VARIABLE, {pbank, bank, 2});
    b.op(SPV_OP_TYPE_POINTER, {pin, SPV_STORAGE_INPUT, tv4});
    b.op(SPV_OP_TYPE_POINTER, {pout, SPV_STORAGE_OUTPUT, tv4});
    for (uint32_t v : ins) b.op(SPV_OP_VARIABLE, {pin, v, SPV_STORAGE_INPUT});
    for (uint32_t v : outs) b.op(SPV_OP_VARIABLE, {pout, v, SPV_STORAGE_OUTPUT});
    b.op(43, {ti, zero, 0});  // OpConstant
    b.op(44, {tv2i, coord, zero, zero});
    b.op(54, {tvoid, fmain, 0, tfn});  // OpFunction
    b.op(248, {label});
    for (int k = 0; b.w.size() < 25600 - 64; ++k) {
        const uint32_t t = b.id(), v = b.id(), a = b.id(), bb = b.id(), c = b.id(), d = b.id(), uv = b.id();
        const uint32_t dx = b.id(), dy = b.id(), s = b.id(), si = b.id(), r = b.id(), f = b.id();
        b.op(61, {tsimg, t, tex});
        b.op(61, {tv4, v, ins[k % 8]});
        b.op(81, {tf, a, v, 0});
        b.op(81, {tf, bb, v, 1});
        b.op(81, {tf, c, v, 2});
        b.op(81, {tf, d, v, 3});
        b.op(79, {tv2, uv, v, v, 0, 1});
        b.op(SPV_OP_COMPOSITE_CONSTRUCT, {tv2, dx, a, bb});
        b.op(SPV_OP_COMPOSITE_CONSTRUCT, {tv2, dy, c, d});
        b.op(SPV_OP_IMAGE_SAMPLE_EXPLICIT_LOD, {tv4, s, t, uv, SPV_IMAGE_OPERANDS_GRAD, dx, dy});
        b.op(61, {tstor, si, stor});
        b.op(SPV_OP_IMAGE_READ, {tv4, r, si, coord});
        b.op(129, {tv4, f, s, r});  // OpFAdd
        if (k % 4 == 0) b.op(SPV_OP_IMAGE_WRITE, {si, coord, f});
        b.op(62, {outs[k % 4], f});  // OpStore
    }
    b.op(253, {});
    b.op(56, {});
    b.w[SPIRV_BOUND_WORD] = b.next;
    words = b.w;
    return words;
}

const char* const REFLECTION = R"({"stage":"ps","tex_queried":[0],"img_queried":[1],
  "cbufs":[{"binding":9,"slot":3}],"textures":[{"binding":0,"cbuf_slot":2,"handle":10,"format":"R8G8B8A8Unorm"}],
  "images":[{"binding":1,"cbuf_slot":2,"handle":72,"format":"R8G8B8A8Unorm"}]})";

void bytes(benchmark::State& st) {
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)translated_module().size() * 4);
}

void BM_memcpy(benchmark::State& st) { spirv_bench_memcpy(st, translated_module()); }
BENCHMARK(BM_memcpy)->Unit(benchmark::kMicrosecond);

// The same copy into a new array each time, as every rewriting pass makes one: a fresh 100 KB
// block costs page faults that the copy into a warm buffer above does not pay.
void BM_memcpy_fresh(benchmark::State& st) {
    const std::vector<uint32_t>& w = translated_module();
    for (auto _ : st) {
        uint32_t* dst = (uint32_t*)malloc(w.size() * 4 + 40000);
        memcpy(dst, w.data(), w.size() * 4);
        benchmark::DoNotOptimize(dst);
        free(dst);
    }
    bytes(st);
}
BENCHMARK(BM_memcpy_fresh)->Unit(benchmark::kMicrosecond);

void BM_storage_caps(benchmark::State& st) {
    const std::vector<uint32_t>& w = translated_module();
    for (auto _ : st) {
        uint64_t n;
        uint32_t* out = ensure_storage_caps(w.data(), w.size(), &n);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    bytes(st);
}
BENCHMARK(BM_storage_caps)->Unit(benchmark::kMicrosecond);

void BM_txd_transpose(benchmark::State& st) {
    const std::vector<uint32_t>& w = translated_module();
    int count = 0;
    for (auto _ : st) {
        uint64_t n;
        uint32_t* out = spirv_txd_transpose(w.data(), w.size(), &n, &count);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    st.counters["samples"] = count;
    bytes(st);
}
BENCHMARK(BM_txd_transpose)->Unit(benchmark::kMicrosecond);

void BM_driver_banks(benchmark::State& st) {
    const std::vector<uint32_t>& w = translated_module();
    GfxShader s = {};
    s.spirv = const_cast<uint32_t*>(w.data());
    s.words = w.size();
    s.res[GFX_RES_UBO] = (GfxShaderRes*)calloc(2, sizeof(GfxShaderRes));
    for (auto _ : st) {
        s.nres[GFX_RES_UBO] = 0;
        nvn2_driver_banks(&s);
        benchmark::DoNotOptimize(s.nres[GFX_RES_UBO]);
    }
    free(s.res[GFX_RES_UBO]);
    bytes(st);
}
BENCHMARK(BM_driver_banks)->Unit(benchmark::kMicrosecond);

void BM_reflect_spirv(benchmark::State& st) {
    const std::vector<uint32_t>& w = translated_module();
    GfxShader s = {};
    s.spirv = const_cast<uint32_t*>(w.data());
    s.words = w.size();
    for (auto _ : st) {
        reflect_spirv(&s);
        benchmark::DoNotOptimize(s.in_mask);
    }
    bytes(st);
}
BENCHMARK(BM_reflect_spirv)->Unit(benchmark::kMicrosecond);

// The whole load (the record nvn2_make builds, without the cache): it owns its buffers, so each
// round hands it fresh copies (the memcpy above is part of this figure) and frees the record.
void BM_nvn2_make(benchmark::State& st) {
    const std::vector<uint32_t>& w = translated_module();
    static const uint8_t key[32] = {1};
    const size_t tlen = strlen(REFLECTION);
    for (auto _ : st) {
        uint32_t* words = (uint32_t*)malloc(w.size() * 4);
        memcpy(words, w.data(), w.size() * 4);
        char* text = (char*)malloc(tlen + 1);
        memcpy(text, REFLECTION, tlen + 1);
        GfxShader* s = nvn2_build(key, "0100000000000000", "ps", GFX_STAGE_FS, text, tlen, words, w.size() * 4);
        benchmark::DoNotOptimize(s);
        gfx_shader_free(s);
    }
    bytes(st);
}
BENCHMARK(BM_nvn2_make)->Unit(benchmark::kMicrosecond);

}  // namespace
