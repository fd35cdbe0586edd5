// Submission of a 10,000-record frame through preparation and the null back end's walk, with 0
// and 500 deferred texture binds, beside a plain walk of the same bytes (headers read, nothing
// done); and EndRecording of 64 KiB, 1 MiB and 16 MiB recordings (the copy, its check, the index,
// and the release of the previous copy by AddControlMemory) beside memcpy of the same sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_copy.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_prep.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("us_per_frame,bytes_per_second");

namespace {

constexpr int kRecords = 10000;

struct Buffer {
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    Cpu cpu{};
    void* ctl = aligned_alloc(1u << 16, 1u << 16);
    cmd_t* o() { return (cmd_t*)storage; }
    uint64_t call(GuestFn f, uint64_t a1 = 0, uint64_t a2 = 0) {
        cpu.x[0] = (uint64_t)(uintptr_t)storage;
        cpu.x[1] = a1;
        cpu.x[2] = a2;
        f(&cpu);
        return cpu.x[0];
    }
    Buffer() {
        call(nvnp_nvnCommandBufferInitialize, 0x1234);
        call(nvnp_nvnCommandBufferAddControlMemory, (uint64_t)(uintptr_t)ctl, 64);
    }
    ~Buffer() {
        call(nvnp_nvnCommandBufferAddControlMemory, (uint64_t)(uintptr_t)ctl, 64);
        call(nvnp_nvnCommandBufferFinalize);
        free(ctl);
    }
};

uint64_t g_handles[32];
uint32_t g_event;

// A frame of draws, state binds and a few event signals; every 20th record a deferred texture
// bind while `deferred` of them are left to place.
uint64_t frame(Buffer& b, int deferred) {
    b.call(nvnp_nvnCommandBufferBeginRecording);
    const int every = deferred ? kRecords / deferred : 0;
    for (int i = 0; i < kRecords; i++) {
        if (every && i % every == 0) {
            p_bind_handles* t = (p_bind_handles*)rec(b.o(), OP_BIND_TEX, sizeof(p_bind_handles));
            t->n = 4;
            t->src = (uint64_t)(uintptr_t)g_handles;
        } else if (i % 100 == 0) {
            *(p_signal_event*)rec(b.o(), OP_SIGNAL_EVENT, sizeof(p_signal_event)) = {&g_event, 1, 1};
        } else if (i % 3 == 0) {
            rec(b.o(), OP_BIND_STATE, sizeof(p_bind_state));
        } else {
            rec(b.o(), OP_DRAW, sizeof(p_draw));
        }
    }
    return b.call(nvnp_nvnCommandBufferEndRecording);
}

void BM_prepare_and_null_walk(benchmark::State& st) {
    gfx_backend_use(&gfx_null_backend);
    Buffer b;
    const uint64_t h = frame(b, (int)st.range(0));
    for (auto _ : st) {
        g_handles[0]++;  // the deferred arrays change every frame
        const uint64_t n = nvn_submit_prepare(&h, 1);
        benchmark::DoNotOptimize(gfx_null_backend.submit(&h, 1));
        nvn_submit_finished(n);
    }
    st.counters["us_per_frame"] =
        benchmark::Counter((double)st.iterations() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_prepare_and_null_walk)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_plain_walk(benchmark::State& st) {
    Buffer b;
    const uint64_t h = frame(b, (int)st.range(0));
    for (auto _ : st) {
        uint64_t sum = 0;
        for (const op_hdr* r = (const op_hdr*)(uintptr_t)h; r->op != OP_END; r = nvn_op_next(r)) sum += r->op;
        benchmark::DoNotOptimize(sum);
    }
    st.counters["us_per_frame"] =
        benchmark::Counter((double)st.iterations() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_plain_walk)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

// A recording of about n bytes of 32-byte records, ended again every iteration: the previous
// copy is released by the AddControlMemory before it.
void BM_end_recording(benchmark::State& st) {
    const size_t n = (size_t)st.range(0);
    Buffer b;
    b.call(nvnp_nvnCommandBufferBeginRecording);
    while ((size_t)(b.o()->cur - b.o()->seg) + 32 + 8 <= n) rec(b.o(), OP_DRAW, sizeof(p_draw_idx));
    uint8_t* before_end = b.o()->cur;
    const uint64_t ctl = (uint64_t)(uintptr_t)b.ctl;
    // Warmed up: the first copies' blocks are new pages; later ones come from the block cache.
    for (int i = 0; i < 3; i++) {
        b.call(nvnp_nvnCommandBufferAddControlMemory, ctl, 64);
        b.o()->cur = before_end;
        b.o()->recording = 1;
        b.call(nvnp_nvnCommandBufferEndRecording);
    }
    for (auto _ : st) {
        b.call(nvnp_nvnCommandBufferAddControlMemory, ctl, 64);
        b.o()->cur = before_end;
        b.o()->recording = 1;
        benchmark::DoNotOptimize(b.call(nvnp_nvnCommandBufferEndRecording));
    }
    st.SetBytesProcessed(st.iterations() * (int64_t)(before_end - b.o()->seg + 8));
}
BENCHMARK(BM_end_recording)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_memcpy(benchmark::State& st) {
    const size_t n = (size_t)st.range(0);
    std::vector<uint8_t> src(n, 1), dst(n);
    for (auto _ : st) {
        memcpy(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * (int64_t)n);
}
BENCHMARK(BM_memcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
