// The renderer update of a large renderer: 1,024 voices and 64 effects (4,160 memory pools, one
// submix, a sink), every section sent, the report written. Timed: the part under the renderer's
// lock (applying the checked input and writing the report), and the whole request (the copy of
// the input and its checks too); beside them memcpy of the input's bytes, the anchor. Counter:
// memory pools the report reads back attached; a run where it reads 0 fails. The renderer has no
// device (KEZ_AUDIO_OFF) and stays stopped, so its thread only takes the lock once a period.
// Its wave buffers lie in the guest's heap, as a game's do (the sample game's layout is reserved
// here, tests/guest_mem.h): the checks of each taken buffer are the layout's, not the OS's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/audren.h"
#include "audio/audren_encode.h"
#include "platform/platform.h"

#include "../tests/audren_util.h"
#include "../tests/guest_mem.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("attached pools,bytes_per_second");

namespace {

struct Big {
    AudioRenderer* r;
    std::vector<uint8_t> in, out;
    AudrenParameter p;
    Big() {
        plat_setenv("KEZ_AUDIO_OFF", "1");
        au::wave_base = guest::alloc(au::WAVE_MEMORY, 4096);
        if (!guest::real() || !au::wave_base) {
            fprintf(stderr, "audren_bench: no guest memory\n");
            exit(1);
        }
        p = au::params(1024, 64, 1, 1, 0, 0, 15);
        r = audren_open(&p, 0x3000000, AUDREN_WORK_BUFFER_SIZE);
        in = au::full_update(p, 15).bytes();
        const AudrenCounts k{1024, 64, 1, 2, 0, 0};
        out.resize(audren_report_size(15, &k) + 64);
    }
};

Big& big() {
    static Big b;
    return b;
}

// Memory pools the last report gives back attached (a third of them ask for it); 0 when the
// report does not read back.
double attached_pools(const Big& b) {
    constexpr uint32_t POOLS = 64 + 4 * 1024;
    AudrenEncReport rep;
    if (audren_enc_report(b.out.data(), b.out.size(), POOLS, 1024, 64, 1, &rep) != 0) return 0;
    double n = 0;
    for (uint32_t i = 0; i < POOLS; i++) n += rep.pools[i].state == POOL_ATTACHED;
    return n;
}

void fail_if_zero(const char* what, double v) {
    if (v > 0) return;
    fprintf(stderr, "audren_bench: %s reported nothing\n", what);
    exit(1);
}

void BM_memcpy_input(benchmark::State& st) {
    const size_t n = big().in.size();
    std::vector<uint8_t> a(n, 1), b(n);
    for (auto _ : st) {
        benchmark::DoNotOptimize(a.data());
        memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * n));
}
BENCHMARK(BM_memcpy_input)->MinWarmUpTime(0.1);

void BM_UpdateUnderTheLock(benchmark::State& st) {
    Big& b = big();
    AudrenLayout lay;
    uint8_t* copy = audren_update_take(b.r, b.in.data(), b.in.size(), b.out.size(), &lay);
    for (auto _ : st) {
        audren_update_apply(b.r, copy, &lay, b.out.data(), b.out.size(), 0);
        benchmark::ClobberMemory();
    }
    free(copy);
    const double pools = attached_pools(b);
    st.counters["attached pools"] = pools;
    st.SetBytesProcessed((int64_t)(st.iterations() * b.in.size()));
    fail_if_zero("the update under the lock", pools);
}
BENCHMARK(BM_UpdateUnderTheLock)->MinWarmUpTime(0.1);

void BM_WholeUpdate(benchmark::State& st) {
    Big& b = big();
    for (auto _ : st) {
        audren_update(b.r, b.in.data(), b.in.size(), b.out.data(), b.out.size(), 0);
        benchmark::ClobberMemory();
    }
    const double pools = attached_pools(b);
    st.counters["attached pools"] = pools;
    st.SetBytesProcessed((int64_t)(st.iterations() * b.in.size()));
    fail_if_zero("the whole update", pools);
}
BENCHMARK(BM_WholeUpdate)->MinWarmUpTime(0.1);

}  // namespace
