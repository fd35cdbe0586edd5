// Texture pins on the recording path: tex_pin hits over 1000 pinned textures from 1 to 8
// threads, beside the same reader-writer lock taken shared around nothing (what the hash lookup
// and the last_use store add to the lock).
#include <benchmark/benchmark.h>

#include <mutex>
#include <random>
#include <vector>

#include "nvn/nvn.h"
#include "nvn/nvn_pin.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

constexpr int NTEX = 1000;

// 1000 initialised texture records, each pinned once, made once for every thread count.
const tex_t* textures() {
    static tex_t recs[NTEX];
    static std::once_flag once;
    std::call_once(once, [] {
        for (tex_t& t : recs) {
            t.magic = NVN_MAGIC_TEX;
            t.serial = nvn_new_serial();
            tex_pin(&t);
        }
    });
    return recs;
}

void BM_TexPinHit(benchmark::State& st) {
    const tex_t* recs = textures();
    std::mt19937 rng(st.thread_index());
    std::vector<int> at(4096);
    for (int& i : at) i = (int)(rng() % NTEX);
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(tex_pin(&recs[at[i]]));
        i = (i + 1) & 4095;
    }
}

void BM_PinLockAlone(benchmark::State& st) {
    static PlatMutex m;
    for (auto _ : st) {
        plat_mutex_lock_shared(&m);
        benchmark::ClobberMemory();
        plat_mutex_unlock_shared(&m);
    }
}

}  // namespace

BENCHMARK(BM_TexPinHit)->Threads(1)->Threads(2)->Threads(4)->Threads(8);
BENCHMARK(BM_PinLockAlone)->Threads(1)->Threads(2)->Threads(4)->Threads(8);
