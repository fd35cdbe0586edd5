// The replay walk over 1M state-op records (scissors, depth ranges, stencil, bias, blend
// constants, pools) into the no-op command log, per record, beside a loop that reads the same
// bytes record by record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "cmdlog.h"
#include "replay_util.h"
#include "gpu/replay/vk_exec.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("ns_per_record");

namespace {

constexpr int RECORDS = 1'000'000;

// One run of RECORDS state records and END, written once.
const op_hdr* state_run() {
    static RecWriter* w;
    static const op_hdr* run;
    if (run) return run;
    w = new RecWriter((size_t)RECORDS * 40 + 64);
    run = w->here();
    for (int i = 0; i < RECORDS; i++) {
        switch (i % 6) {
        case 0: w->put(OP_SCISSOR, p_scissor{i & 255, 0, 64, 64, i & 15}); break;
        case 1: w->put(OP_DEPTH_RANGE, p_depth_range{0.0f, 1.0f}); break;
        case 2: w->put(OP_STENCIL, p_stencil{3, 0xff, 0x0f, i & 255, i % 3}); break;
        case 3: w->put(OP_POLY_OFFSET, p_poly_offset{1.0f, 2.0f, 0.0f}); break;
        case 4: w->put(OP_BLEND_COLOR, p_blend_color{{0.5f, 0.5f, 0.5f, 1.0f}}); break;
        default: w->put(OP_SET_SAMP_POOL, p_set_pool{nullptr}); break;
        }
    }
    w->end();
    return run;
}

void per_record(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const double ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_record"] = ns / ((double)state.iterations() * RECORDS);
}

void BM_WalkStateOps(benchmark::State& state) {
    const uint64_t h = (uint64_t)(uintptr_t)state_run();
    cmdlog_start(0);
    uint64_t fence = 1;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(vk_exec_record((VkCommandBuffer)(uintptr_t)0x10, &h, 1, fence++));
    per_record(state, t0);
    cmdlog_stop();
}
BENCHMARK(BM_WalkStateOps)->Unit(benchmark::kMillisecond);

// The same records read header by header, every payload word summed.
void BM_ReadSameBytes(benchmark::State& state) {
    const op_hdr* run = state_run();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const op_hdr* h = run; h->op != OP_END; h = nvn_op_next(h)) {
            const uint64_t* p = (const uint64_t*)nvn_op_payload(h);
            for (uint32_t i = 0; i < (h->size - 8) / 8; i++) sum += p[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    per_record(state, t0);
}
BENCHMARK(BM_ReadSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
