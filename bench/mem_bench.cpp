// Guest memory: filling a fresh heap through lazy commits beside memset on committed memory, the
// cost of a write-watch fault per page beside writes to pages that are already open, and
// QueryMemory on the 64 GiB alias region.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_smoke.h"
#include "core/game_host.h"
#include "core/mem.h"
#include "platform/platform.h"

KEZ_BENCH_POINT("bytes_per_second,items_per_second");

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t PAGE = 4096;
// The fills' size and passes: 64 MiB once in a smoke run.
const uint64_t FILL = bench_smoke() ? 64 * MiB : GiB;
const int PASSES = bench_smoke() ? 1 : 2;

void start() {
    if (mem_layout()->pool) return;
    game_host_load();
    mem_init();
}

// A fresh 1 GiB heap each iteration: every 2 MiB of it is committed by the fault handler.
void BM_LazyHeapFill1GiB(benchmark::State& st) {
    start();
    uint64_t hb = 0;
    for (auto _ : st) {
        st.PauseTiming();
        mem_set_heap_size(0, &hb);
        mem_set_heap_size(FILL, &hb);
        uint64_t faults = plat_mem_lazy_faults();
        st.ResumeTiming();
        memset((void*)hb, 0x5a, FILL);
        benchmark::ClobberMemory();
        st.counters["lazy_faults"] = (double)(plat_mem_lazy_faults() - faults);
    }
    mem_set_heap_size(0, &hb);
    st.SetBytesProcessed((int64_t)(st.iterations() * FILL));
}
BENCHMARK(BM_LazyHeapFill1GiB)->Unit(benchmark::kMillisecond)->Iterations(PASSES);

// The same fill on memory committed beforehand: only the kernel's own first-touch faults.
void BM_CommittedFill1GiB(benchmark::State& st) {
    static uint8_t* const area = (uint8_t*)0x6000000000ull;
    static const int reserved = plat_mem_reserve(area, FILL, 0);
    if (!reserved) {
        st.SkipWithError("the range is taken");
        return;
    }
    for (auto _ : st) {
        st.PauseTiming();
        plat_mem_decommit(area, FILL);
        plat_mem_commit(area, FILL);
        st.ResumeTiming();
        memset(area, 0x5a, FILL);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * FILL));
}
BENCHMARK(BM_CommittedFill1GiB)->Unit(benchmark::kMillisecond)->Iterations(PASSES);

// And on memory already touched: memset alone.
void BM_WarmFill1GiB(benchmark::State& st) {
    std::vector<uint8_t> buf(FILL, 1);
    for (auto _ : st) {
        memset(buf.data(), 0x5a, FILL);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * FILL));
}
BENCHMARK(BM_WarmFill1GiB)->Unit(benchmark::kMillisecond)->Iterations(PASSES);

// One byte written to each page of 64 MiB of heap. Armed: after a reset of the written pages,
// so each page takes one write-watch fault. Open: the pages were written since, no fault.
void write_watch(benchmark::State& st, bool armed) {
    start();
    const uint64_t n = (bench_smoke() ? 8 : 64) * MiB, pages = n / PAGE;
    uint64_t hb = 0;
    mem_set_heap_size(n, &hb);
    mem_touch(hb, n);
    std::vector<uint64_t> out(pages);
    // The kernel's first-touch faults are not what is measured.
    for (uint64_t p = 0; p < pages; p++) *(volatile uint8_t*)(hb + p * PAGE) = 0;
    for (auto _ : st) {
        st.PauseTiming();
        if (armed) mem_written_pages(hb, n, out.data(), pages);
        st.ResumeTiming();
        for (uint64_t p = 0; p < pages; p++) *(volatile uint8_t*)(hb + p * PAGE) = (uint8_t)p;
    }
    if (armed && mem_written_pages(hb, n, out.data(), pages) != pages) st.SkipWithError("written pages were lost");
    mem_set_heap_size(0, &hb);
    st.SetItemsProcessed((int64_t)(st.iterations() * pages));
    st.counters["s_per_page"] = benchmark::Counter((double)(st.iterations() * pages),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WriteWatchFaultPerPage(benchmark::State& st) { write_watch(st, true); }
BENCHMARK(BM_WriteWatchFaultPerPage)->Unit(benchmark::kMillisecond)->Iterations(bench_smoke() ? 1 : 5);

void BM_WriteOpenPagePerPage(benchmark::State& st) { write_watch(st, false); }
BENCHMARK(BM_WriteOpenPagePerPage)->Unit(benchmark::kMillisecond)->Iterations(bench_smoke() ? 1 : 5);

// Asking for the written pages of 64 MiB when few were written: the cost the GPU mirror pays
// per query.
void BM_WrittenPagesQuery64MiB(benchmark::State& st) {
    start();
    const uint64_t n = 64 * MiB;
    uint64_t hb = 0;
    mem_set_heap_size(n, &hb);
    mem_touch(hb, n);
    std::vector<uint64_t> out(n / PAGE);
    mem_written_pages(hb, n, out.data(), out.size());
    for (auto _ : st) {
        *(volatile uint8_t*)(hb + 5 * MiB) = 1;
        benchmark::DoNotOptimize(mem_written_pages(hb, n, out.data(), 1024));
    }
    mem_set_heap_size(0, &hb);
}
BENCHMARK(BM_WrittenPagesQuery64MiB);

// QueryMemory in the alias region with four mapped 64 KiB runs: on a mapped run, and in the free
// run of many GiB between two of them (the answer spans from one run to the next). The memory
// lock is held for reading throughout, so heap and mapping calls wait this long.
void alias_query(benchmark::State& st, bool on_mapped) {
    start();
    const uint64_t A = mem_layout()->alias.base;
    const uint64_t runs[] = {A + 1 * MiB, A + 3 * GiB + 64 * 1024, A + 20 * GiB, A + 63 * GiB};
    for (uint64_t r : runs) mem_map_physical(r, 64 * 1024);
    const uint64_t at = on_mapped ? runs[2] + 4096 : A + 11 * GiB;
    RtMemoryInfo mi{};
    for (auto _ : st) {
        mem_query(at, &mi);
        benchmark::DoNotOptimize(mi);
    }
    for (uint64_t r : runs) mem_unmap_physical(r, 64 * 1024);
    if (mi.state != (on_mapped ? 5u : 0u)) st.SkipWithError("unexpected QueryMemory answer");
}

void BM_QueryAliasFreeRun(benchmark::State& st) { alias_query(st, false); }
BENCHMARK(BM_QueryAliasFreeRun)->Unit(benchmark::kMicrosecond);

void BM_QueryAliasMappedRun(benchmark::State& st) { alias_query(st, true); }
BENCHMARK(BM_QueryAliasMappedRun)->Unit(benchmark::kMicrosecond);

}  // namespace
