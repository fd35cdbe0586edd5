// The cost of an NVN entry point as the game pays it: a getter (nvnProgramBuilderGetDevice)
// reached by its address through rt_dispatch, with nvn_called's bookkeeping, beside a plain
// indirect call of a function that reads the same field. 10^8 calls each; the time per
// iteration is nanoseconds per call.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "game_abi.h"
#include "host.h"
#include "hostfn.h"
#include "nvn.h"
#include "nvn_nvn2.h"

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

}  // namespace

BENCHMARK(BM_NvnGetterThroughDispatch)->Iterations(100000000);
BENCHMARK(BM_PlainIndirectCall)->Iterations(100000000);
