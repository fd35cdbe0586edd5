// Guest dispatch costs: rt_dispatch over one million function addresses in address order and in
// random order beside a plain indirect call, the bare lookup, an rt_call round trip, and a host
// function reached through hostfn_entry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/dispatch.h"
#include "core/host.h"
#include "core/hostfn.h"
#include "bench_smoke.h"

// Times several ways of reaching a guest function, all sharing one lazily built fixture of a
// million addresses that map to the same trivial function. The fixture is sealed into the
// dispatcher before a timed loop starts, and the runners then walk its tables in address order or
// in one fixed shuffle. Comparing a dispatch row with its lookup and indirect-call rows separates
// the cost of finding the target from that of calling it.
KEZ_BENCH_POINT("items_per_second");

namespace {

constexpr uint64_t BASE = 0x100000000ull;  // never touched: dispatch only compares addresses
constexpr uint64_t FUNCTIONS = 1000000;
constexpr uint64_t SPACING = 16;  // a small translated function every 16 guest bytes

void nop_fn(Cpu* c) { benchmark::DoNotOptimize(c->x[0]); }
void host_fn(Cpu* c) { ret_x(c, c->x[0] + 1); }

// Entry i of addrs belongs to entry i of fns, and shuffled[i] equals addrs[shuffled_index[i]], so
// the guest and the plain-call rows visit the same functions in the same random order.
struct Fixture {
    std::vector<uint64_t> addrs;
    std::vector<GuestFn> fns;
    std::vector<uint64_t> in_order;
    std::vector<uint64_t> shuffled;
    std::vector<uint32_t> shuffled_index;
    uint64_t host_slot;
    alignas(64) Cpu cpu;
};

// Built on first use and never freed, because the sealed module keeps pointing into its vectors.
// They must not be resized after sealing.
Fixture& fixture() {
    static Fixture* f = [] {
        Fixture* f = new Fixture{};
        f->addrs.resize(FUNCTIONS);
        f->fns.assign(FUNCTIONS, nop_fn);
        // Addresses ascend: i = 2 gives 0x100000120, and the last lies 0xF424F0 above BASE, below
        // the 0x10000000 given to the module.
        for (uint64_t i = 0; i < FUNCTIONS; i++) f->addrs[i] = BASE + 0x100 + SPACING * i;
        f->in_order = f->addrs;
        f->shuffled = f->addrs;
        f->shuffled_index.resize(FUNCTIONS);
        for (uint32_t i = 0; i < FUNCTIONS; i++) f->shuffled_index[i] = i;
        // The constant seed repeats the same shuffle from run to run, which keeps results
        // comparable.
        std::mt19937_64 rng(12345);
        std::shuffle(f->shuffled_index.begin(), f->shuffled_index.end(), rng);
        for (uint64_t i = 0; i < FUNCTIONS; i++) f->shuffled[i] = f->addrs[f->shuffled_index[i]];
        f->host_slot = hostfn_register("<bench host function>", host_fn);
        static RtModule m = {"main", BASE, 0x10000000, nullptr, nullptr, FUNCTIONS};
        m.addrs = f->addrs.data();
        m.fns = f->fns.data();
        hostfn_seal_modules(&m, 1);
        return f;
    }();
    return *f;
}

void run_dispatch(benchmark::State& state, const std::vector<uint64_t>& order) {
    Fixture& f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        // The target is passed in pc, so it is set again before every dispatch.
        f.cpu.pc = order[i];
        rt_dispatch(&f.cpu);
        // Wraps by comparison, which spares the timed loop a division.
        if (++i == order.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DispatchAddressOrder(benchmark::State& state) { run_dispatch(state, fixture().in_order); }
void BM_DispatchRandomOrder(benchmark::State& state) { run_dispatch(state, fixture().shuffled); }

void run_lookup(benchmark::State& state, const std::vector<uint64_t>& order) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rt_dispatch_lookup(order[i]));
        if (++i == order.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupAddressOrder(benchmark::State& state) { run_lookup(state, fixture().in_order); }
void BM_LookupRandomOrder(benchmark::State& state) { run_lookup(state, fixture().shuffled); }

// The floor: an indirect call through a table of function pointers in the same orders.
void run_indirect(benchmark::State& state, bool random) {
    Fixture& f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        GuestFn fn = f.fns[random ? f.shuffled_index[i] : i];
        // Hides the pointer's value from the compiler, so the call stays indirect and nop_fn is
        // not inlined.
        benchmark::DoNotOptimize(fn);
        fn(&f.cpu);
        if (++i == FUNCTIONS) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_IndirectCallAddressOrder(benchmark::State& state) { run_indirect(state, false); }
void BM_IndirectCallRandomOrder(benchmark::State& state) { run_indirect(state, true); }

void BM_RtCallRoundTrip(benchmark::State& state) {
    Fixture& f = fixture();
    // One fixed target, index 500000 at 0x1007A1300, so this row has no cache misses from walking
    // the table.
    uint64_t target = f.addrs[FUNCTIONS / 2];
    for (auto _ : state) benchmark::DoNotOptimize(rt_call(&f.cpu, target, 1, 7));
    state.SetItemsProcessed(state.iterations());
}

void BM_HostFunctionThroughEntry(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.cpu.pc = f.host_slot;
        rt_dispatch(&f.cpu);
        benchmark::DoNotOptimize(f.cpu.x[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DispatchAddressOrder);
BENCHMARK(BM_DispatchRandomOrder);
BENCHMARK(BM_LookupAddressOrder);
BENCHMARK(BM_LookupRandomOrder);
BENCHMARK(BM_IndirectCallAddressOrder);
BENCHMARK(BM_IndirectCallRandomOrder);
BENCHMARK(BM_RtCallRoundTrip);
BENCHMARK(BM_HostFunctionThroughEntry);
