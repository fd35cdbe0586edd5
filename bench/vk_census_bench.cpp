// The traffic counters' cost per bound range: vk_mem_count from 1 and 4 threads, each thread
// adding to the same counter (the replay's threads bind the same kinds of ranges), beside a
// relaxed atomic add to one counter. No device: counting needs none.
#include <benchmark/benchmark.h>

#include <atomic>

#include "gpu/device/vk.h"
#include "gpu/mem/vk_mem_census.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("items_per_second");

namespace {

std::atomic<uint64_t> g_one{0};

void BM_VkMemCount(benchmark::State& state) {
    for (auto _ : state) vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_VB, 256);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VkMemCount)->Threads(1)->Threads(4)->UseRealTime();

// A quiet thread (a parallel slice's recorder) returns before the addition.
void BM_VkMemCountQuiet(benchmark::State& state) {
    vk_mem_count_quiet(1);
    for (auto _ : state) vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_VB, 256);
    vk_mem_count_quiet(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VkMemCountQuiet)->Threads(1)->Threads(4)->UseRealTime();

void BM_RelaxedAtomicAdd(benchmark::State& state) {
    for (auto _ : state) g_one.fetch_add(256, std::memory_order_relaxed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelaxedAtomicAdd)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
