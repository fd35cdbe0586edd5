// The record writer on its hot path: a mix of 16- to 40-byte records appended to a warm
// recording buffer, beside the floor of the same work done by hand (one memset of all the bytes,
// then the same headers stored in a loop). Items are records, bytes are record bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "nvn/nvn.h"
#include "nvn/nvn_cmd.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("bytes_per_second,per_record");

namespace {

constexpr int kRecords = 4096;
// Payload sizes of the mix: records of 16, 24, 24, 32, 32, 40, 40 and 16 bytes.
constexpr size_t kPayload[8] = {8, 12, 16, 20, 24, 28, 32, 4};

size_t mix_bytes() {
    size_t n = 0;
    for (int i = 0; i < kRecords; i++) n += nvn_op_size(kPayload[i & 7]);
    return n;
}

void report(benchmark::State& st) {
    const double recs = (double)st.iterations() * kRecords;
    st.SetBytesProcessed(st.iterations() * (int64_t)mix_bytes());
    st.counters["per_record"] = benchmark::Counter(recs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_rec_mix(benchmark::State& st) {
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    Cpu cpu{};
    cpu.x[0] = (uint64_t)(uintptr_t)storage;
    nvnp_nvnCommandBufferInitialize(&cpu);
    cmd_t* o = (cmd_t*)storage;
    for (auto _ : st) {
        o->cur = o->seg;
        for (int i = 0; i < kRecords; i++) {
            void* p = rec(o, OP_DRAW, kPayload[i & 7]);
            benchmark::DoNotOptimize(p);
        }
        benchmark::ClobberMemory();
    }
    report(st);
    cpu.x[0] = (uint64_t)(uintptr_t)storage;
    nvnp_nvnCommandBufferFinalize(&cpu);
}
BENCHMARK(BM_rec_mix);

void BM_memset_then_headers(benchmark::State& st) {
    const size_t total = mix_bytes();
    std::vector<uint64_t> buf(total / 8 + 8);
    uint8_t* base = (uint8_t*)buf.data();
    for (auto _ : st) {
        memset(base, 0, total);
        uint8_t* p = base;
        for (int i = 0; i < kRecords; i++) {
            op_hdr* h = (op_hdr*)p;
            h->op = OP_DRAW;
            h->size = nvn_op_size(kPayload[i & 7]);
            p += h->size;
        }
        benchmark::ClobberMemory();
    }
    report(st);
}
BENCHMARK(BM_memset_then_headers);

}  // namespace
