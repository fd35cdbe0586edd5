// Movie decoding speed over a 1080p VP9 clip the bench encodes first (the sample's synthetic
// frames): libvpx decoding the packets alone with 4 threads beside the host's path per packet
// (decode with 4 threads, the copy out of libvpx's buffers, to_rgba of the picture), in frames per
// second; to_rgba (studio and full range) and to_nv12 of one 1080p picture beside memcpy of the
// same bytes; and the game's reads themselves: the RGBA and NV12 read overrides on a pool holding
// a decoded 1080p picture (the sample game's SDK loaded for the decoder's event), each with
// "vs_memcpy", its time over that of memcpy of the bytes it writes.
#include <benchmark/benchmark.h>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstring>
#include <functional>
#include <vector>

#include "services/codec.h"
#include "services/codec_pic.h"
#include "core/cpu.h"
#include "core/game_host.h"
#include "core/hostfn.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "movie_build.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("fps,bytes_per_second");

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

// Nanoseconds of one memcpy of n bytes between two buffers already touched, the mean of 100
// (measured the way the conversions are).
double memcpy_ns(size_t n) {
    std::vector<uint8_t> src(n, 1), dst(n, 2);
    uint64_t ns = 0;
    for (int i = 0; i < 100; i++) {
        const uint64_t t0 = plat_now_ns();
        memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        ns += plat_now_ns() - t0;
    }
    return (double)ns / 100;
}

void report_vs_memcpy(benchmark::State& state, size_t bytes, uint64_t ns) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
    if (state.iterations()) state.counters["vs_memcpy"] = (double)ns / (double)state.iterations() / memcpy_ns(bytes);
}

// Arg 0: studio range (the AVX2 rows); 1: full range (libyuv).
void BM_ToRgba1080p(benchmark::State& state) {
    static Picture p;
    CvPic pic = p.pic;
    pic.full = (int)state.range(0);
    std::vector<uint8_t> out((size_t)W * H * 4);
    uint64_t ns = 0;
    for (auto _ : state) {
        const uint64_t t0 = plat_now_ns();
        to_rgba(&pic, out.data(), W, H, (uint64_t)W * 4);
        benchmark::DoNotOptimize(out.data());
        ns += plat_now_ns() - t0;
    }
    report_vs_memcpy(state, out.size(), ns);
}
BENCHMARK(BM_ToRgba1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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

// ---- the read overrides on a decoded picture ----

// The guest main thread, running posted jobs (the decoder's event is made by the SDK's own code,
// which needs a guest thread).
struct MainLoop {
    PlatMutex m;
    PlatCond c;
    const std::function<void(Cpu*)>* job;
    uint64_t posted, done;
} g_loop;

void main_body(Cpu* cpu) {
    for (;;) {
        int away = kern_core_away();
        plat_mutex_lock(&g_loop.m);
        while (g_loop.done == g_loop.posted) plat_cond_wait(&g_loop.c, &g_loop.m);
        const std::function<void(Cpu*)>* job = g_loop.job;
        plat_mutex_unlock(&g_loop.m);
        kern_core_back(&away);
        (*job)(cpu);
        plat_mutex_lock(&g_loop.m);
        g_loop.done++;
        plat_cond_broadcast(&g_loop.c);
        plat_mutex_unlock(&g_loop.m);
    }
}

void on_main(const std::function<void(Cpu*)>& f) {
    plat_mutex_lock(&g_loop.m);
    g_loop.job = &f;
    const uint64_t me = ++g_loop.posted;
    plat_cond_broadcast(&g_loop.c);
    while (g_loop.done < me) plat_cond_wait(&g_loop.c, &g_loop.m);
    plat_mutex_unlock(&g_loop.m);
}

uint64_t a(const void* p) { return (uint64_t)(uintptr_t)p; }

// Calls an override with the given registers on the calling thread's own record; x0 afterwards.
uint64_t ov(Cpu* c, const char* sym, std::initializer_list<uint64_t> args, uint64_t sp = 0, uint64_t x8 = 0) {
    int i = 0;
    for (uint64_t v : args) c->x[i++] = v;
    c->sp = sp ? sp : c->sp;
    c->x[8] = x8;
    hostfn_override(sym)(c);
    return c->x[0];
}

// A VP9 decoder whose pool holds the clip's first picture at index 0; null when that failed.
uint8_t* decoded_pool() {
    static uint8_t* pool = [] () -> uint8_t* {
        const auto& packets = clip();
        if (packets.empty()) return nullptr;
        game_host_load();
        mem_init();
        ldr_load("sample-game/exefs");
        hostfn_seal();
        PlatThread* t = plat_thread_new([](void*) { kern_run_on_guest_main(main_body); }, nullptr, "bench main");
        if (!t) return nullptr;
        plat_thread_detach(t);
        uint8_t* dec = (uint8_t*)mem_kernel_alloc(512, 16);
        uint8_t* pl = (uint8_t*)mem_kernel_alloc(64, 16);
        bool ok = dec && pl;
        on_main([&](Cpu* c) {
            if (!ok) return;
            const Cpu saved = *c;
            alignas(16) uint8_t pref[24] = {};
            ov(c, "_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE",
               {W, H, 0, 0}, 0, a(pref));
            ok = ov(c, "_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_"
                       "27VideoDecoderImagePreferenceEjNS0_9CodecModeE",
                    {a(pl), 0, 0, a(pref), 1, 0}) == 0;
            ok = ok && ov(c, "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEttNS0_"
                             "23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE",
                          {a(dec), W, H, 0, 0}) == 0;
            ok = ok && ov(c, "_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_"
                             "25VideoDecoderImagePoolTypeEj",
                          {a(dec), 0, a(pl), 0}) == 0;
            uint32_t idx = 0;
            CvSync s{};
            ok = ok && ov(c, "_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE",
                          {a(&idx), a(&s), a(dec)}) == 0;
            uint64_t sw[2];
            memcpy(sw, &s, 16);
            ov(c, "_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE",
               {a(dec), idx, sw[0], sw[1]});
            uint64_t id = 0;
            ok = ok && ov(c, "_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb",
                          {a(&id), a(dec), a(packets[0].data()), packets[0].size(), 0, 0}) == 0;
            *c = saved;
        });
        return ok ? pl : nullptr;
    }();
    return pool;
}

void BM_ReadRgbaOverride1080p(benchmark::State& state) {
    uint8_t* pool = decoded_pool();
    if (!pool) return state.SkipWithError("no decoded picture");
    std::vector<uint8_t> out((size_t)W * H * 4);
    alignas(64) Cpu c{};
    alignas(16) uint64_t stack[4] = {out.size()};
    uint64_t ns = 0;
    for (auto _ : state) {
        const uint64_t t0 = plat_now_ns();
        const uint64_t r = ov(&c, "_ZN2nn5codec26ReadDecoderOutputImageRgbaEPNS0_25VideoDecoderImagePoolTypeEjjjjjPvmm",
                              {a(pool), 0, 0, 0, W, H, a(out.data()), (uint64_t)W * 4}, a(stack));
        benchmark::DoNotOptimize(out.data());
        ns += plat_now_ns() - t0;
        if (r != 0) return state.SkipWithError("the read was refused");
    }
    report_vs_memcpy(state, out.size(), ns);
}
BENCHMARK(BM_ReadRgbaOverride1080p)->Unit(benchmark::kMicrosecond);

void BM_ReadNv12Override1080p(benchmark::State& state) {
    uint8_t* pool = decoded_pool();
    if (!pool) return state.SkipWithError("no decoded picture");
    const uint64_t luma = (uint64_t)W * H;
    std::vector<uint8_t> out(luma * 3 / 2);
    alignas(64) Cpu c{};
    alignas(16) uint64_t stack[4] = {luma, a(out.data() + luma), W, luma / 2};
    uint64_t ns = 0;
    for (auto _ : state) {
        const uint64_t t0 = plat_now_ns();
        const uint64_t r = ov(&c, "_ZN2nn5codec26ReadDecoderOutputImageNv12EPNS0_25VideoDecoderImagePoolTypeEjjjjjPvmmS3_mm",
                              {a(pool), 0, 0, 0, W, H, a(out.data()), W}, a(stack));
        benchmark::DoNotOptimize(out.data());
        ns += plat_now_ns() - t0;
        if (r != 0) return state.SkipWithError("the read was refused");
    }
    report_vs_memcpy(state, out.size(), ns);
}
BENCHMARK(BM_ReadNv12Override1080p)->Unit(benchmark::kMicrosecond);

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
