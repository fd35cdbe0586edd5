// Present pacing: 1000 acquires of a window image paced at 60 Hz (sleep, then spin with the pause
// hint) beside clock_nanosleep sleeping the whole time to the same targets. Reported in one run:
// p50 and p99 of the wake-up error (wake - target) of both, and the share of the core the acquire
// spent spinning. The acquire runs first, so both sides sleep with the thread's 1 ns timer slack.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "bench_smoke.h"
#include "core/kernel.h"
#include "nvn/nvn_window.h"
#include "platform/platform.h"

KEZ_BENCH_POINT("nanosleep_p50_us");

namespace {

const int ACQUIRES = bench_smoke() ? 30 : 1000;  // 30 in a smoke run
constexpr uint64_t P60 = 1000000000ull / 60;

// The real clock, noting when each wait's spin started.
struct SpinClock {
    uint64_t spin_from = 0;
};

double pct(std::vector<int64_t> v, double q) {
    std::sort(v.begin(), v.end());
    return (double)v[(size_t)(q * (double)(v.size() - 1))];
}

void BM_PacedAcquire60Hz(benchmark::State& st) {
    for (auto _ : st) {
        std::vector<int64_t> pace_err, sleep_err;
        pace_err.reserve(ACQUIRES);
        sleep_err.reserve(ACQUIRES);
        SpinClock sc;
        const NvnWaitClock clk = {
            [](void*) { return kern_now_ns(); },
            [](void*, uint64_t ns) { plat_wait_ns(ns); },
            [](void* c) {
                SpinClock* s = (SpinClock*)c;
                if (!s->spin_from) s->spin_from = kern_now_ns();
                plat_pause();
            },
            &sc,
        };
        win_t w{};
        w.ntex = w.active = 2;
        uint64_t spin_ns = 0;
        uint64_t target = kern_now_ns() + P60;
        const uint64_t start = kern_now_ns();
        for (int i = 0; i < ACQUIRES; ++i, target += P60) {
            w.avail[0] = w.avail[1] = target;  // each image shown one period after the last
            sc.spin_from = 0;
            int32_t idx;
            nvn_window_acquire(&w, &idx, clk);
            const uint64_t wake = kern_now_ns();
            pace_err.push_back((int64_t)(wake - target));
            if (sc.spin_from) spin_ns += wake - sc.spin_from;
        }
        const uint64_t elapsed = kern_now_ns() - start;

        target = kern_now_ns() + P60;
        for (int i = 0; i < ACQUIRES; ++i, target += P60) {
            const uint64_t now = kern_now_ns();
            if (now < target) {
                const uint64_t ns = target - now;
                timespec d = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
                clock_nanosleep(CLOCK_MONOTONIC, 0, &d, nullptr);
            }
            sleep_err.push_back((int64_t)(kern_now_ns() - target));
        }

        st.counters["pace_p50_us"] = pct(pace_err, 0.50) / 1e3;
        st.counters["pace_p99_us"] = pct(pace_err, 0.99) / 1e3;
        st.counters["spin_share_pct"] = 100.0 * (double)spin_ns / (double)elapsed;
        st.counters["nanosleep_p50_us"] = pct(sleep_err, 0.50) / 1e3;
        st.counters["nanosleep_p99_us"] = pct(sleep_err, 0.99) / 1e3;
    }
}
BENCHMARK(BM_PacedAcquire60Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
