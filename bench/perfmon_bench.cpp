// The frame counters and the PNG writer, each beside its anchor from the same run: the disabled
// perf_begin, perf_end and perf_count beside an empty out-of-line call; the enabled perf_end on
// 1 and 8 threads (the presenting and the replay thread add, the others only test their id, as
// pipeline workers do) beside a relaxed atomic add on as many threads; rt_write_png of a
// 1920x1080 picture to tmpfs beside a plain write of as many bytes, and its CRC-32 beside zlib's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <zlib.h>

#include "present/perfmon.h"
#include "platform/platform.h"
#include "base/png_writer.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("bytes_per_second");

namespace {

__attribute__((noinline)) void empty_call(int kind) { benchmark::DoNotOptimize(kind); }

void BM_EmptyOutOfLineCall(benchmark::State& state) {
    for (auto _ : state) empty_call(PERF_PIPE);
}

void BM_PerfBeginDisabled(benchmark::State& state) {
    perf_set_overlay(0);
    for (auto _ : state) benchmark::DoNotOptimize(perf_begin());
}

void BM_PerfEndDisabled(benchmark::State& state) {
    perf_set_overlay(0);
    const uint64_t t0 = perf_begin();
    for (auto _ : state) perf_end(PERF_PIPE, t0);
}

void BM_PerfCountDisabled(benchmark::State& state) {
    perf_set_overlay(0);
    for (auto _ : state) perf_count(PERF_CNT_PIPE_BUILT);
    if (perf_count_total(PERF_CNT_PIPE_BUILT) != 0) state.SkipWithError("counted while off");
}

std::atomic<uint64_t> g_sum;

void BM_RelaxedAtomicAdd(benchmark::State& state) {
    for (auto _ : state) g_sum.fetch_add(1, std::memory_order_relaxed);
    if (g_sum.load() == 0) state.SkipWithError("nothing added");
}

// Thread 0 presents, thread 1 replays: their stage times add up; the other threads' are not the
// frame's.
void BM_PerfEndEnabled(benchmark::State& state) {
    if (state.thread_index() == 0) {
        perf_set_overlay(2);
        perf_present(1);
    } else if (state.thread_index() == 1) {
        perf_replay_thread();
    }
    const uint64_t t0 = perf_begin();
    for (auto _ : state) perf_end(PERF_PIPE, t0);
    if (state.thread_index() == 0 && perf_stage_ns(PERF_PIPE) == 0) state.SkipWithError("no stage time added");
}

constexpr int W = 1920, H = 1080;

const std::vector<uint8_t>& picture() {
    static const std::vector<uint8_t> px = [] {
        std::vector<uint8_t> p((size_t)W * H * 4);
        for (size_t i = 0; i < p.size(); i++) p[i] = (uint8_t)(i * 31 + i / 7680);
        return p;
    }();
    return px;
}

std::string shm_path(const char* name) { return std::string("/dev/shm/kez-perfmon-bench-") + std::to_string(getpid()) + name; }

void BM_RtWritePng1080p(benchmark::State& state) {
    const std::string path = shm_path(".png");
    const std::vector<uint8_t>& px = picture();
    rt_write_png(path.c_str(), px.data(), W, H);  // warm-up: the pages of the file and the buffer
    for (auto _ : state) rt_write_png(path.c_str(), px.data(), W, H);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) state.SkipWithError("no file written");
    state.counters["file_mb"] = (double)st.st_size / (1 << 20);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)st.st_size);
    unlink(path.c_str());
}

// The same number of bytes in one write() to a new file on tmpfs.
void BM_WriteOfItsBytes(benchmark::State& state) {
    const std::string path = shm_path(".raw");
    const size_t raw = (size_t)H * (W * 4 + 1);
    const size_t n = 8 + 25 + 12 + (2 + raw + 5 * ((raw + 65534) / 65535) + 4) + 12;
    std::vector<uint8_t> bytes(n, 0x5A);
    size_t written = 0;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const ssize_t r = fd >= 0 ? write(fd, bytes.data(), n) : -1;
        if (fd >= 0) close(fd);
        written += r > 0 ? (size_t)r : 0;
    }
    if (written == 0) state.SkipWithError("nothing written");
    state.SetBytesProcessed((int64_t)written);
    unlink(path.c_str());
}

void BM_PngCrc(benchmark::State& state) {
    const std::vector<uint8_t>& px = picture();
    uint32_t crc = 0;
    for (auto _ : state) benchmark::DoNotOptimize(crc = png_crc(0, px.data(), px.size()));
    if (crc == 0) state.SkipWithError("no CRC");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)px.size());
}

void BM_ZlibCrc32(benchmark::State& state) {
    const std::vector<uint8_t>& px = picture();
    uLong crc = 0;
    for (auto _ : state) benchmark::DoNotOptimize(crc = crc32(0, px.data(), (uInt)px.size()));
    if (crc == 0) state.SkipWithError("no CRC");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)px.size());
}

}  // namespace

BENCHMARK(BM_EmptyOutOfLineCall);
BENCHMARK(BM_PerfBeginDisabled);
BENCHMARK(BM_PerfEndDisabled);
BENCHMARK(BM_PerfCountDisabled);
BENCHMARK(BM_RelaxedAtomicAdd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PerfEndEnabled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RtWritePng1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOfItsBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngCrc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);
