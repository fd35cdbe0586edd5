// The stream's encoding costs. BGRA to full-range I420 and to NV12 of one 1280 x 720 picture (time
// and GB/s of BGRA read) beside libyuv's limited-range ARGBToI420 of the same bytes, the anchor; VP8 for each preset fed 100
// pictures a second of a moving picture, with the encoder's threads following the processors
// the bench may use (the stream's own choice) and with four, with the time a frame takes beside
// the frame period (10 ms) and the bit rate it made beside the preset's; one 20 ms Opus block
// beside its 20 ms.
#include <benchmark/benchmark.h>

#include <libyuv/convert.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench_smoke.h"
#include "platform/platform.h"
#include "stream/stream_enc.h"

KEZ_BENCH_POINT("bytes_per_second,items_per_second");

namespace {

constexpr int W = 1280, H = 720;
// The VP8 rows' distinct pictures and warm-up frames (2 and 2 in a smoke run: the pictures are
// drawn unoptimised there).
const int PICTURES = bench_smoke() ? 2 : 60, WARM = bench_smoke() ? 2 : 30;

// A picture with gradients and a bar that moves with t.
std::vector<uint8_t> picture(int w, int h, int t) {
    std::vector<uint8_t> v((size_t)w * h * 4);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            uint8_t* p = &v[((size_t)j * w + i) * 4];
            const bool bar = ((i + 8 * t) % w) < w / 8;
            p[0] = (uint8_t)(i * 255 / w), p[1] = (uint8_t)(j * 255 / h), p[2] = bar ? 240 : (uint8_t)((i ^ j) & 63);
            p[3] = 255;
        }
    return v;
}

void BM_BgraToI420_720p(benchmark::State& st) {
    const auto px = picture(W, H, 0);
    std::vector<uint8_t> y((size_t)W * H), u((size_t)W * H / 4), v((size_t)W * H / 4);
    for (auto _ : st) {
        bgra_to_i420(px.data(), W * 4, W, H, y.data(), W, u.data(), W / 2, v.data(), W / 2);
        benchmark::DoNotOptimize(y.data());
    }
    if (y[W * H / 2] == 0 && u[0] == 0) st.SkipWithError("nothing converted");
    st.SetBytesProcessed((int64_t)st.iterations() * W * H * 4);
}
BENCHMARK(BM_BgraToI420_720p)->Unit(benchmark::kMillisecond);

void BM_BgraToNv12_720p(benchmark::State& st) {
    const auto px = picture(W, H, 0);
    std::vector<uint8_t> nv(stream_nv12_size(W, H));
    for (auto _ : st) {
        bgra_to_nv12(px.data(), W * 4, W, H, nv.data());
        benchmark::DoNotOptimize(nv.data());
    }
    if (nv[W * H] == 0) st.SkipWithError("nothing converted");
    st.SetBytesProcessed((int64_t)st.iterations() * W * H * 4);
}
BENCHMARK(BM_BgraToNv12_720p)->Unit(benchmark::kMillisecond);

// The anchor: libyuv's conversion of the same bytes (its "ARGB" is B, G, R, A in memory).
void BM_LibyuvARGBToI420_720p(benchmark::State& st) {
    const auto px = picture(W, H, 0);
    std::vector<uint8_t> y((size_t)W * H), u((size_t)W * H / 4), v((size_t)W * H / 4);
    int rc = 0;
    for (auto _ : st) {
        rc |= libyuv::ARGBToI420(px.data(), W * 4, y.data(), W, u.data(), W / 2, v.data(), W / 2, W, H);
        benchmark::DoNotOptimize(y.data());
    }
    if (rc) st.SkipWithError("libyuv failed");
    st.SetBytesProcessed((int64_t)st.iterations() * W * H * 4);
}
BENCHMARK(BM_LibyuvARGBToI420_720p)->Unit(benchmark::kMillisecond);

struct Sizes {
    uint64_t bytes = 0;
    int packets = 0;
};
void count_packet(void* user, int, int, int, int, const uint8_t*, size_t n) {
    Sizes* s = (Sizes*)user;
    s->bytes += n;
    s->packets++;
}

// One preset (the first argument) at 100 pictures a second: 60 distinct pictures, cycled. The
// second argument is the encoder's threads, 0 for as many as the stream takes on the processors
// the bench may use (taskset).
void BM_Vp8Preset(benchmark::State& st) {
    const int q = (int)st.range(0);
    const StreamPreset& p = stream_preset(q);
    // A new size builds the encoder anew, with the threads asked for.
    stream_vp8_set_threads((int)st.range(1));
    Sizes s;
    stream_vp8_encode(picture(64, 64, 0).data(), 64, 64, 256, q, 1, 1, count_packet, &s);
    std::vector<std::vector<uint8_t>> pics;
    for (int t = 0; t < PICTURES; t++) pics.push_back(picture(p.w, p.h, t));
    uint64_t now = 1000000000ull;
    // Warm-up: the encoder is built and its rate control settles.
    for (int i = 0; i < WARM; i++, now += 10000000ull)
        stream_vp8_encode(pics[i % PICTURES].data(), p.w, p.h, p.w * 4, q, now, i == 0, count_packet, &s);
    s = {};
    int64_t frames = 0;
    for (auto _ : st) {
        stream_vp8_encode(pics[frames % PICTURES].data(), p.w, p.h, p.w * 4, q, now, 0, count_packet, &s);
        now += 10000000ull;
        frames++;
    }
    if (s.packets == 0) return st.SkipWithError("no packet came out");
    st.counters["kbit_s"] = (double)s.bytes * 8 / 1000.0 / ((double)frames * 0.010);
    st.counters["preset_kbit_s"] = p.kbps;
    st.counters["frame_period_ms"] = 10;
    st.counters["threads"] = st.range(1) ? (double)st.range(1) : stream_vp8_threads(plat_cpu_usable());
    st.SetItemsProcessed(frames);
    stream_vp8_set_threads(0);
}
BENCHMARK(BM_Vp8Preset)
    ->ArgsProduct({{0, 1, 2}, {0, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpusBlock(benchmark::State& st) {
    std::vector<int16_t> pcm(960 * 2);
    for (int i = 0; i < 960; i++) pcm[2 * i] = pcm[2 * i + 1] = (int16_t)(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    uint8_t out[1492];
    stream_opus_encode(pcm.data(), out, sizeof out);  // warm-up: the encoder is made
    int64_t bytes = 0;
    for (auto _ : st) bytes += stream_opus_encode(pcm.data(), out, sizeof out);
    if (bytes == 0) return st.SkipWithError("no packet came out");
    st.counters["block_us"] = 20000;
    st.SetBytesProcessed(bytes);
}
BENCHMARK(BM_OpusBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
