// Movie decoding speed over a 1080p VP9 clip the bench encodes first (the sample's synthetic
// frames): libvpx decoding the packets alone with 4 threads beside the host's path per packet
// (decode with 4 threads, the copy out of libvpx's buffers, to_rgba of the picture), in frames per
// second; and to_rgba and to_nv12 of one 1080p picture beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstring>
#include <vector>

#include "codec_pic.h"
#include "movie_build.h"

namespace {

constexpr uint32_t W = 1920, H = 1080, FRAMES = 30;

const std::vector<std::vector<uint8_t>>& clip() {
    static const std::vector<std::vector<uint8_t>> packets = [] {
        MovieEncode e;
        e.vp9 = 1;
        e.w = W;
        e.h = H;
        e.frames = FRAMES;
        return movie_encode(e);
    }();
    return packets;
}

bool open_vp9(vpx_codec_ctx_t* ctx) {
    vpx_codec_dec_cfg_t cfg = {4, W, H};
    return vpx_codec_dec_init(ctx, vpx_codec_vp9_dx(), &cfg, 0) == VPX_CODEC_OK;
}

CvPic pic_of(const vpx_image_t* img) {
    return CvPic{img->d_w, img->d_h, img->cs == VPX_CS_BT_709 ? CV_CS_BT709 : CV_CS_UNKNOWN,
                 img->range == VPX_CR_FULL_RANGE, {img->planes[0], img->planes[1], img->planes[2]},
                 {img->stride[0], img->stride[1], img->stride[2]}};
}

void BM_LibvpxDecodeAlone(benchmark::State& state) {
    const auto& packets = clip();
    if (packets.empty()) return state.SkipWithError("the VP9 encoder failed");
    for (auto _ : state) {
        vpx_codec_ctx_t ctx;
        if (!open_vp9(&ctx)) return state.SkipWithError("libvpx init failed");
        for (const auto& p : packets) {
            vpx_codec_decode(&ctx, p.data(), (unsigned)p.size(), nullptr, 0);
            vpx_codec_iter_t it = nullptr;
            while (const vpx_image_t* img = vpx_codec_get_frame(&ctx, &it)) benchmark::DoNotOptimize(img->planes[0][0]);
        }
        vpx_codec_destroy(&ctx);
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations() * packets.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibvpxDecodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a submission and a read cost the host: decode, the copy into a held picture, to_rgba.
void BM_DecodeCopyToRgba(benchmark::State& state) {
    const auto& packets = clip();
    if (packets.empty()) return state.SkipWithError("the VP9 encoder failed");
    vpx_image_t* held = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, W, H, 1);
    std::vector<uint8_t> rgba((size_t)native_size(W, H));
    for (auto _ : state) {
        vpx_codec_ctx_t ctx;
        if (!open_vp9(&ctx)) return state.SkipWithError("libvpx init failed");
        for (const auto& p : packets) {
            vpx_codec_decode(&ctx, p.data(), (unsigned)p.size(), nullptr, 0);
            vpx_codec_iter_t it = nullptr;
            while (const vpx_image_t* img = vpx_codec_get_frame(&ctx, &it)) {
                for (unsigned r = 0; r < H; r++)
                    memcpy(held->planes[0] + (size_t)r * held->stride[0], img->planes[0] + (size_t)r * img->stride[0], W);
                for (int pl = 1; pl < 3; pl++)
                    for (unsigned r = 0; r < (H + 1) / 2; r++)
                        memcpy(held->planes[pl] + (size_t)r * held->stride[pl], img->planes[pl] + (size_t)r * img->stride[pl],
                               (W + 1) / 2);
                const CvPic pic = pic_of(held);
                to_rgba(&pic, rgba.data(), W, H, native_stride(W));
                benchmark::DoNotOptimize(rgba.data());
            }
        }
        vpx_codec_destroy(&ctx);
    }
    vpx_img_free(held);
    state.counters["fps"] = benchmark::Counter((double)state.iterations() * packets.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeCopyToRgba)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Picture {
    std::vector<uint8_t> planes = movie_frame(W, H, 7);
    CvPic pic{W, H, CV_CS_UNKNOWN, 0,
              {planes.data(), planes.data() + (size_t)W * H, planes.data() + (size_t)W * H + (size_t)(W / 2) * (H / 2)},
              {W, W / 2, W / 2}};
};

void BM_ToRgba1080p(benchmark::State& state) {
    static Picture p;
    std::vector<uint8_t> out((size_t)W * H * 4);
    for (auto _ : state) {
        to_rgba(&p.pic, out.data(), W, H, (uint64_t)W * 4);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_ToRgba1080p)->Unit(benchmark::kMicrosecond);

void BM_ToNv12_1080p(benchmark::State& state) {
    static Picture p;
    std::vector<uint8_t> out((size_t)W * H * 3 / 2);
    for (auto _ : state) {
        to_nv12(&p.pic, out.data(), W, H);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_ToNv12_1080p)->Unit(benchmark::kMicrosecond);

// memcpy of as many bytes as each conversion writes: RGBA (arg 4) and NV12 (arg 1.5, given as 15).
void BM_Memcpy1080p(benchmark::State& state) {
    const size_t n = (size_t)W * H * (size_t)state.range(0) / 10;
    std::vector<uint8_t> src(n, 1), dst(n);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(BM_Memcpy1080p)->Arg(40)->Arg(15)->Unit(benchmark::kMicrosecond);

}  // namespace
