// The cost of an NVN entry point as the game pays it: a getter (nvnProgramBuilderGetDevice)
// reached by its address through rt_dispatch, with nvn_called's bookkeeping, beside a plain
// indirect call of a function that reads the same field. 10^8 calls each; the time per
// iteration is nanoseconds per call. Then both again in one run with their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/game_abi.h"
#include "core/host.h"
#include "core/hostfn.h"
#include "nvn/nvn.h"
#include "nvn/nvn_nvn2.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("nvn_ns");

namespace {

constexpr uint64_t FAKE_MODULE = 0x100000000ull;  // never touched: dispatch only compares addresses
void fake_function(Cpu*) {}
const uint64_t fake_addrs[] = {FAKE_MODULE + 0x100};
const GuestFn fake_fns[] = {fake_function};
const RtModule fake_module = {"main", FAKE_MODULE, 0x1000, fake_addrs, fake_fns, 1};

ProgBuilder g_builder = {0x1234, 0, 0, 0, 0};

__attribute__((noinline)) void plain_get_device(Cpu* c) { ret_x(c, ((const ProgBuilder*)arg_p(c, 0))->device); }

void BM_NvnGetterThroughDispatch(benchmark::State& st) {
    nvn_procs_register();
    if (!hostfn_sealed()) hostfn_seal_modules(&fake_module, 1);
    const uint64_t addr = nvn_proc_address("nvnProgramBuilderGetDevice");
    alignas(64) static Cpu cpu;
    for (auto _ : st) {
        cpu.x[0] = (uint64_t)(uintptr_t)&g_builder;
        cpu.pc = addr;
        rt_dispatch(&cpu);
        benchmark::DoNotOptimize(cpu.x[0]);
    }
    if (cpu.x[0] != 0x1234) st.SkipWithError("wrong answer");
}

void BM_PlainIndirectCall(benchmark::State& st) {
    alignas(64) static Cpu cpu;
    GuestFn volatile fn = plain_get_device;
    for (auto _ : st) {
        cpu.x[0] = (uint64_t)(uintptr_t)&g_builder;
        fn(&cpu);
        benchmark::DoNotOptimize(cpu.x[0]);
    }
    if (cpu.x[0] != 0x1234) st.SkipWithError("wrong answer");
}

// Both in the same iteration, batch by batch, so that a loaded machine's swings reach both: the
// counters give each time per call and their ratio.
void BM_GetterVsIndirectCall(benchmark::State& st) {
    nvn_procs_register();
    if (!hostfn_sealed()) hostfn_seal_modules(&fake_module, 1);
    const uint64_t addr = nvn_proc_address("nvnProgramBuilderGetDevice");
    alignas(64) static Cpu cpu;
    GuestFn volatile fn = plain_get_device;
    constexpr int BATCH = 1000;
    uint64_t nvn_ns = 0, plain_ns = 0, n = 0;
    for (auto _ : st) {
        const uint64_t t0 = plat_now_ns();
        for (int i = 0; i < BATCH; i++) {
            cpu.x[0] = (uint64_t)(uintptr_t)&g_builder;
            cpu.pc = addr;
            rt_dispatch(&cpu);
            benchmark::DoNotOptimize(cpu.x[0]);
        }
        const uint64_t t1 = plat_now_ns();
        for (int i = 0; i < BATCH; i++) {
            cpu.x[0] = (uint64_t)(uintptr_t)&g_builder;
            fn(&cpu);
            benchmark::DoNotOptimize(cpu.x[0]);
        }
        const uint64_t t2 = plat_now_ns();
        nvn_ns += t1 - t0;
        plain_ns += t2 - t1;
        n += BATCH;
    }
    if (cpu.x[0] != 0x1234) st.SkipWithError("wrong answer");
    st.counters["nvn_ns"] = (double)nvn_ns / (double)n;
    st.counters["plain_ns"] = (double)plain_ns / (double)n;
    st.counters["ratio"] = plain_ns ? (double)nvn_ns / (double)plain_ns : 0.0;
}

}  // namespace

BENCHMARK(BM_NvnGetterThroughDispatch)->Iterations(100000000);
BENCHMARK(BM_PlainIndirectCall)->Iterations(100000000);
BENCHMARK(BM_GetterVsIndirectCall);
