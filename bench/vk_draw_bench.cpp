// The draw code's CPU index conversions: 10M byte indices widened to 16 bits and 10M 16-bit quad
// indices expanded to triangle lists, in GB/s of the bytes written, beside memcpy of the same
// output size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vk_exec_draw_int.h"

namespace {

constexpr uint64_t N = 10000000;

void BM_WidenBytes(benchmark::State& st) {
    std::vector<uint8_t> src(N);
    for (uint64_t i = 0; i < N; i++) src[i] = (uint8_t)(i * 7);
    std::vector<uint16_t> out(N);
    for (auto _ : st) {
        draw_widen_bytes(src.data(), out.data(), N, 1);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(2 * N));
}
BENCHMARK(BM_WidenBytes)->Unit(benchmark::kMillisecond);

void BM_ExpandQuads(benchmark::State& st) {
    std::vector<uint16_t> src(N);
    for (uint64_t i = 0; i < N; i++) src[i] = (uint16_t)i;
    std::vector<uint32_t> out(N / 4 * 6);
    for (auto _ : st) {
        draw_expand_quads((const uint8_t*)src.data(), 1, (uint32_t)(N / 4), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(out.size() * 4));
}
BENCHMARK(BM_ExpandQuads)->Unit(benchmark::kMillisecond);

void BM_MemcpySameOutput(benchmark::State& st) {
    std::vector<uint8_t> src(2 * N), out(2 * N);
    for (auto _ : st) {
        memcpy(out.data(), src.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(2 * N));
}
BENCHMARK(BM_MemcpySameOutput)->Unit(benchmark::kMillisecond);

}  // namespace
