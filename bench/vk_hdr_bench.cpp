// HDR10 output's costs, each beside its anchor from the same run:
// - BM_ToSrgb8/1920x1080: the screenshot conversion of a 1920x1080 HDR10 picture (table_ms: the
//   PQ table and the threshold search) beside the same formula with pow per channel (pow_ms) and
//   beside a memcpy of the pixels (memcpy_ms);
// - BM_Encode and BM_Compose at 1280x720 on lavapipe (CPU costs): one pass recorded, submitted and
//   waited for (pass_ms) beside a linear-filter blit of the same size (blit_ms);
// - BM_TonemapDraw: vk_hdr_draw of a recognised tonemap draw (memoised: one hash probe, the inputs
//   copied under their lock) in ns beside an empty call (empty_ns).
// The texture lookups and the guest-memory check are answered here (wrapped at link time). A
// counter that is the row's point reading 0 stops the bench with exit code 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "base/spirv_words.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "vk_bench_passes.h"
#include "gpu/device/vk_device.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "present/vk_hdr.h"
#include "gpu/mem/vk_mem_upload.h"
#include "present/vk_present.h"
#include "gpu/tex/vk_texture.h"
#include "bench_smoke.h"

// Feeds the HDR output code with made-up pixels, textures and a tonemap shader, and times it
// beside simpler work. The wrapped texture lookup serves g_tex, so a benchmark fills entries 1 and
// 2 before it issues a Draw. vk_hdr_draw records that draw's light and bloom as the scene inputs,
// and whether they are present when vk_hdr_encode runs is what separates the Compose row from the
// Encode row. g_tex and the recorded inputs outlive a single benchmark, so each row sets up the
// state it needs and checks it before timing.
KEZ_BENCH_POINT("pass_ms,table_ms,draw_ns");

namespace {
// Indexed by texture id: the lookup below hands out entries 1 and 2 and answers null for any other
// id.
VkTexImage g_tex[3];
}  // namespace

// The linker's wrap option sends calls of the mangled name after the __wrap_ prefix here, and
// extern "C" keeps this name from being mangled again. The name encodes the parameter types (int,
// view_t*, int*), so a change of the real function's signature needs a new name here.
extern "C" const VkTexImage* __wrap__Z16vk_texture_by_idiP6view_tPi(int id, view_t*, int*) {
    return id >= 1 && id <= 2 ? &g_tex[id] : nullptr;
}
// Reports every range as readable, because a Draw's uniform address is a host pointer to its own
// exposure field and not guest memory.
extern "C" int __wrap__Z18mem_guest_readablemm(uint64_t, uint64_t) { return 1; }

namespace {

void fail(const char* what) {
    fprintf(stderr, "vk_hdr_bench: %s\n", what);
    exit(1);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- the screenshot conversion ----

// The conversion's formula with pow per channel, as a straightforward implementation writes it.
void to_srgb8_pow(const uint32_t* in, uint8_t* out, uint64_t px, float ui) {
    for (uint64_t i = 0; i < px; i++) {
        float f[3];
        for (int c = 0; c < 3; c++) {
            // Channel c sits in bits 10c to 10c + 9; the top two bits of the pixel are ignored.
            const float e = (float)((in[i] >> (10 * c)) & 1023) / 1023.0f;
            const float p = std::pow(e, 1 / 78.84375f);
            // The PQ curve to nits, then relative to the white level ui. Code 1023 gives e = p =
            // 1, the quotient 0.1640625 / 0.1640625 = 1, so 10000 nits, or 62.5 with ui = 160.
            // fmax matters for dark codes: at code 0 the base would be negative, and pow with a
            // fractional exponent would give NaN.
            f[c] = 10000.0f * std::pow(std::fmax(p - 0.8359375f, 0.0f) / (18.8515625f - 18.6875f * p),
                                       1 / 0.1593017578125f) / ui;
        }
        // Rec. 2020 to Rec. 709 primaries in linear light. Each row sums to about 1, so greys stay
        // grey; saturated colours can come out negative.
        const float lin[3] = {1.6605f * f[0] - 0.5876f * f[1] - 0.0728f * f[2],
                              -0.1246f * f[0] + 1.1329f * f[1] - 0.0083f * f[2],
                              -0.0182f * f[0] - 0.1006f * f[1] + 1.1187f * f[2]};
        for (int c = 0; c < 3; c++) {
            // Cuts off both the negative values of the matrix and everything brighter than ui.
            const float x = std::fmin(std::fmax(lin[c], 0.0f), 1.0f);
            // The sRGB curve, with its linear part near black. Linear 0.5 becomes about 0.7354,
            // and 0.7354 * 255 + 0.5 truncates to 188; 1.0 gives 255.5 and so 255, which keeps the
            // cast within a byte.
            const float s = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1 / 2.4f) - 0.055f;
            out[4 * i + c] = (uint8_t)(int)(s * 255 + 0.5f);
        }
        out[4 * i + 3] = 255;
    }
}

void BM_ToSrgb8(benchmark::State& st) {
    const uint64_t px = 1920ull * 1080;
    std::vector<uint32_t> in(px);
    // A fixed seed gives the same pixels on every run, so runs can be compared.
    uint32_t h = 12345;
    for (uint32_t& p : in) {
        h = h * 1664525u + 1013904223u;
        p = h;
    }
    std::vector<uint8_t> out(px * 4), ref(px * 4), copy(px * 4);
    vk_hdr_to_srgb8(in.data(), out.data(), px, 0);  // warm-up: the tables
    to_srgb8_pow(in.data(), ref.data(), px, 160.0f);
    double table_ms = 0, pow_ms = 0, memcpy_ms = 0;
    int64_t n = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        vk_hdr_to_srgb8(in.data(), out.data(), px, 0);
        table_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        to_srgb8_pow(in.data(), ref.data(), px, 160.0f);
        pow_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        memcpy(copy.data(), in.data(), px * 4);
        benchmark::DoNotOptimize(copy.data());
        memcpy_ms += ms_since(t0);
        n++;
    }
    uint64_t lit = 0;
    // Sums the colour bytes alone: with alpha included, an opaque black picture would not add up
    // to 0.
    for (uint64_t i = 0; i < px * 4; i += 4) lit += out[i] | out[i + 1] | out[i + 2];
    if (n == 0 || table_ms <= 0 || lit == 0) fail("the conversion timed nothing or wrote black");
    st.counters["table_ms"] = table_ms / (double)n;
    st.counters["pow_ms"] = pow_ms / (double)n;
    st.counters["memcpy_ms"] = memcpy_ms / (double)n;
}

// ---- the passes ----

using Img = BenchImg;

Img image(VkFormat f, uint32_t w, uint32_t h) { return bench_image("vk_hdr_bench", f, w, h); }

void to_layout(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) {
    bench_layout(cb, img, from, to);
}

// A fragment module with the four constants of the game's ACES fit.
std::vector<uint32_t> tonemap_words() {
    // The five header words (magic, version, generator, id bound, schema), then the 32-bit float
    // type as id 1. The bound of 10 has to stay above every id used, here 1 to 5. The module has
    // no entry point or function, so it serves as words to scan and not as a shader to run.
    std::vector<uint32_t> w = {SPIRV_MAGIC, 0x00010300, 0, 10, 0, spirv_op_word(3, SPV_OP_TYPE_FLOAT), 1, 32};
    const uint32_t bits[4] = {0x3f18e172, 0x3f7bd5aa, 0x3eddabc1, 0x3fcd6873};
    for (int k = 0; k < 4; k++) {
        // One OpConstant of four words: opcode with length, type id 1, result id, literal bits.
        // The result ids run from 2 (k = 0) to 5 (k = 3).
        const uint32_t c[4] = {spirv_op_word(4, SPV_OP_CONSTANT), 1, (uint32_t)(2 + k), bits[k]};
        w.insert(w.end(), c, c + 4);
    }
    return w;
}

// A tonemap draw over textures 1 (light) and 2 (bloom) with its exposure.
struct Draw {
    // b points into res, info points to b, and ex holds the address of exposure. A copied Draw
    // would still point into the one it was copied from, so use it where it is built.
    GfxShaderRes res[3]{};
    VkPipeBinding b[3]{};
    VkPipeInfo info{};
    VkExec ex{};
    float exposure = 1.5f;

    Draw() {
        for (int i = 0; i < 3; i++) {
            // Slots 0 and 1 are the textures, and the same numbers index ex.tex below, where ids 1
            // and 2 select the g_tex entries. The third binding is the uniform buffer, in slot 5.
            res[i].slot = (int16_t)(i < 2 ? i : 5);
            b[i].stage = GFX_STAGE_FS;
            b[i].kind = i < 2 ? GFX_RES_TEX : GFX_RES_UBO;
            b[i].res = &res[i];
        }
        info.n_bindings = 3;
        info.bindings = b;
        ex.tex[GFX_STAGE_FS][0] = 1;
        ex.tex[GFX_STAGE_FS][1] = 2;
        ex.ubo[GFX_STAGE_FS][2].addr = (uint64_t)(uintptr_t)&exposure;
    }
};

// Must stay defined before g_tonemap: initialisers in one file run in order, and the shader keeps
// a pointer into this vector, which must not be resized afterwards.
std::vector<uint32_t> g_words = tonemap_words();
GfxShader g_tonemap = [] {
    GfxShader s{};
    s.spirv = g_words.data();
    s.words = g_words.size();
    s.stage = GFX_STAGE_FS;
    return s;
}();

void BM_Pass(benchmark::State& st, bool scene) {
    bench_vk_device("vk_hdr_bench");
    cfg_set("KEZ_HDR", "1");
    vk_hdr_present_source(nullptr, nullptr, nullptr);  // tracking on: a destroyed light is forgotten
    const uint32_t W = 1280, H = 720;
    const Img src = image(VK_FORMAT_R8G8B8A8_UNORM, W, H), dst = image(VK_FORMAT_R16G16B16A16_SFLOAT, W, H);
    const Img light = image(VK_FORMAT_R16G16B16A16_SFLOAT, W, H);
    const Img bloom = image(VK_FORMAT_R16G16B16A16_SFLOAT, W / 2, H / 2);
    VkCommandBuffer cb = vk_upload_begin();
    // dst is left out because the blit moves it out of UNDEFINED itself each time.
    for (const Img* i : {&src, &light, &bloom})
        to_layout(cb, i->img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    vk_upload_end();
    vk_upload_flush(1);
    // Has to happen before the first Draw, whose texture ids resolve to these entries.
    g_tex[1].image = light.img;
    g_tex[1].format = VK_FORMAT_R16G16B16A16_SFLOAT;
    g_tex[1].width = W, g_tex[1].height = H;
    g_tex[2].image = bloom.img;
    g_tex[2].format = VK_FORMAT_R16G16B16A16_SFLOAT;
    g_tex[2].width = W / 2, g_tex[2].height = H / 2;
    const int crop[4] = {0, 0, (int)W, (int)H};
    auto picture = [&](bool anchor) {
        // Runs for the anchor as well, so both timings carry this step. The scene row records the
        // inputs afresh for every picture, and the other row forgets the light so that none is
        // present. d is gone before the encode, which therefore works from what the hook copied.
        if (scene) {
            Draw d;
            vk_hdr_draw(&d.ex, &d.info, &g_tonemap);
        } else {
            vk_hdr_image_gone(light.img);
        }
        VkCommandBuffer c = vk_upload_begin();
        int ok = 1;
        if (anchor) {
            // UNDEFINED as the old layout discards the contents, so the same barrier fits the
            // first blit and every later one.
            to_layout(c, dst.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkImageBlit b{};
            b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            b.srcOffsets[1] = b.dstOffsets[1] = {(int32_t)W, (int32_t)H, 1};
            vkCmdBlitImage(c, src.img, VK_IMAGE_LAYOUT_GENERAL, dst.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                           VK_FILTER_LINEAR);
        } else {
            VkKitPicture in = vk_kit_picture(0, src.img, VK_FORMAT_R8G8B8A8_UNORM, (int)W, (int)H, crop,
                                             VK_IMAGE_LAYOUT_GENERAL),
                         encoded{};
            ok = vk_hdr_encode(c, &in, &encoded);
        }
        vk_upload_end();
        vk_upload_flush(1);
        return ok;
    };
    for (int i = 0; i < 3; i++)
        if (!picture(false) || !picture(true)) fail("the pass recorded nothing");
    const VkHdrInputs in = vk_hdr_inputs();
    // Light must be present exactly in the scene row; otherwise one row would time the other's
    // pass under its name.
    if ((in.light != VK_NULL_HANDLE) != scene) fail("the scene inputs are not as the row wants");
    bench_time_steps(st, "vk_hdr_bench",
                     {{"pass_ms", [&] { return picture(false) != 0; }, "the pass recorded nothing"},
                      {"blit_ms", [&] { return picture(true) != 0; }, "the blit recorded nothing"}});
    // The recorded light is forgotten and the passes are released before the images they refer to
    // are freed.
    vk_hdr_image_gone(light.img);
    vk_hdr_release();
    vk_kit_release();
    for (const Img* i : {&src, &dst, &light, &bloom}) bench_image_free(*i);
}

// ---- the per-draw hook ----

__attribute__((noinline)) void empty_draw(VkExec* ex, const VkPipeInfo* info, const GfxShader* fs) {
    benchmark::DoNotOptimize(ex);
    benchmark::DoNotOptimize(info);
    benchmark::DoNotOptimize(fs);
}

void BM_TonemapDraw(benchmark::State& st) {
    // Made-up handles, enough because the hook only has to record them; they must never reach a
    // Vulkan call.
    g_tex[1].image = (VkImage)(uintptr_t)0x100;
    g_tex[1].width = 64, g_tex[1].height = 64;
    g_tex[2].image = (VkImage)(uintptr_t)0x200;
    g_tex[2].width = 32, g_tex[2].height = 32;
    Draw d;
    vk_hdr_draw(&d.ex, &d.info, &g_tonemap);  // warm-up: the scan, the memo
    // Without a recognised draw the loop below would time the hook's way out instead of its
    // recording.
    if (vk_hdr_inputs().light != (VkImage)(uintptr_t)0x100) fail("the tonemap draw recorded nothing");
    constexpr int BATCH = 1000;
    double draw_ns = 0, empty_ns = 0;
    int64_t n = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; i++) vk_hdr_draw(&d.ex, &d.info, &g_tonemap);
        // A batch spreads the cost of the clock reads over 1000 calls: 0.05 ms a batch is 0.05 *
        // 1e6 / 1000 = 50 ns a draw.
        draw_ns += ms_since(t0) * 1e6 / BATCH;
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; i++) empty_draw(&d.ex, &d.info, &g_tonemap);
        empty_ns += ms_since(t0) * 1e6 / BATCH;
        n++;
    }
    if (n == 0 || draw_ns <= 0) fail("nothing timed");
    st.counters["draw_ns"] = draw_ns / (double)n;
    st.counters["empty_ns"] = empty_ns / (double)n;
}

// Runs before main, so the rows exist when the library starts. The bool after BM_Pass is its scene
// argument. BM_TonemapDraw comes last and leaves its made-up handles in g_tex, so a row added
// after it must fill the entries again.
const int registered = [] {
    benchmark::RegisterBenchmark("BM_ToSrgb8/1920x1080", BM_ToSrgb8)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Encode/1280x720", BM_Pass, false)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Compose/1280x720", BM_Pass, true)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_TonemapDraw", BM_TonemapDraw)->UseRealTime();
    return 0;
}();

}  // namespace
