// Frame generation: the multiplier as a table of modes and rates, then vk_fg_frame on lavapipe with
// the validation layer (vkdev_util.h, one child per test) on pictures of at most 256 x 144: a
// textured square moved by (16, 8) is found by the search and drawn half way by the made picture,
// in UNORM and in sRGB frames, whose bytes the pictures keep; gaps, jumps back, crops, a 1 x 1
// picture and a failed allocation; the counts, spacing, pause and evenness for the modes; the dump;
// a failed submission, a dump whose pictures did not finish and penalties that are not finite
// numbers. The rates, the submission and the fence waits come
// through the module's seams; the pushed constants and the images' allocation through the
// recorder's wrapper and the allocator, wrapped at link time (-Wl,--wrap).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <stb_image.h>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "postfx_util.h"
#include "run_util.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"
#include "base/png_writer.h"
#include "present/vk_fg.h"
#include "vkdev_util.h"

using namespace postfx;
namespace fs = std::filesystem;

namespace {
std::vector<std::vector<float>> g_pushes;
int g_fail_images, g_image_calls;
}  // namespace

extern "C" void __real__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(
    VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t, const void*);
extern "C" void __wrap__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(
    VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n, const void* v) {
    std::vector<float> f(n / 4);
    memcpy(f.data(), v, n / 4 * 4);
    g_pushes.push_back(f);
    __real__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(cb, l, st, o, n, v);
}
extern "C" VkResult
__real__Z14vmaCreateImageP14VmaAllocator_TPK17VkImageCreateInfoPK23VmaAllocationCreateInfoPP9VkImage_TPP15VmaAllocation_TP17VmaAllocationInfo(
    VmaAllocator, const VkImageCreateInfo*, const VmaAllocationCreateInfo*, VkImage*, VmaAllocation*,
    VmaAllocationInfo*);
extern "C" VkResult
__wrap__Z14vmaCreateImageP14VmaAllocator_TPK17VkImageCreateInfoPK23VmaAllocationCreateInfoPP9VkImage_TPP15VmaAllocation_TP17VmaAllocationInfo(
    VmaAllocator a, const VkImageCreateInfo* ii, const VmaAllocationCreateInfo* ai, VkImage* img, VmaAllocation* al,
    VmaAllocationInfo* info) {
    g_image_calls++;
    // The eleventh image of a set (a flow field) fails: what was made before it is freed again.
    if (g_fail_images && g_image_calls % 11 == 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return __real__Z14vmaCreateImageP14VmaAllocator_TPK17VkImageCreateInfoPK23VmaAllocationCreateInfoPP9VkImage_TPP15VmaAllocation_TP17VmaAllocationInfo(
        a, ii, ai, img, al, info);
}

namespace {

constexpr uint64_t MS = 1000000;
constexpr uint64_t T0 = 1000 * MS;
constexpr uint64_t GAME_NS = 16666666;

// The rates and failures the seams answer.
double g_refresh;
int g_game = 60;
int g_fail_submit;
int g_waits, g_fail_wait_at;  // the wait of that number (from 1) times out
double seam_refresh() { return g_refresh; }
int seam_game() { return g_game; }
VkResult seam_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
    if (g_fail_submit) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return vkQueueSubmit2(q, n, s, f);
}
VkResult seam_wait(VkDevice d, VkFence f, uint64_t t) {
    if (++g_waits == g_fail_wait_at) return VK_TIMEOUT;
    return vkWaitForFences(d, 1, &f, VK_TRUE, t);
}
// The seams and the mode (set in the store: the environment would win over later changes).
void use_seams(const char* mode) {
    const VkFgSeams s{seam_refresh, seam_game, seam_submit, seam_wait};
    vk_fg_seams(&s);
    cfg_set("KEZ_FRAMEGEN", mode);
}

// The presenter's release: the device idle first, then the module's objects.
void release() {
    vk_queue_lock();
    vkDeviceWaitIdle(vk_ctx()->device);
    vk_queue_unlock();
    vk_fg_release();
}

struct Frame {
    int n = 0;
    VkImage out[10] = {};
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    int w = 0, h = 0;
    uint64_t step = 0;
};

Frame frame(const Image& src, uint64_t at, const int* crop = nullptr) {
    Frame f;
    f.n = vk_fg_frame(src.img, src.format, (int)src.w, (int)src.h, crop, at, f.out, &f.fmt, &f.w, &f.h, &f.step);
    return f;
}

// The scene: a smooth background and a 96 x 96 square of 8 x 8-texel value noise at (sx, sy).
void scene(float sx, float sy, uint32_t x, uint32_t y, float* p) {
    const float u = (float)x + 0.5f - sx, v = (float)y + 0.5f - sy;
    if (u >= 0 && v >= 0 && u < 96 && v < 96) {
        const uint32_t tx = (uint32_t)u, ty = (uint32_t)v;
        const float n = 0.3f + 0.6f * rnd(tx / 8, ty / 8, 7) + 0.1f * rnd(tx, ty, 9);
        p[0] = n, p[1] = 0.8f * n + 0.1f, p[2] = 1 - n;
    } else {
        p[0] = 0.25f + 0.2f * (float)x / 256, p[1] = 0.3f + 0.1f * (float)y / 144, p[2] = 0.35f;
    }
    p[3] = 1;
}

Pic scene_at(float sx, float sy) {
    return pic(256, 144, [&](uint32_t x, uint32_t y, float* p) { scene(sx, sy, x, y, p); });
}

// The picture as its RGBA8 texels hold it; with srgb, as an sRGB image's bytes (colour encoded).
Pic quantised(const Pic& p, bool srgb = false) {
    Pic q = p;
    for (size_t i = 0; i < q.px.size(); i++) {
        float v = std::fmin(std::fmax(q.px[i], 0.0f), 1.0f);
        if (srgb && i % 4 != 3) v = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
        q.px[i] = (float)std::lround(v * 255) / 255.0f;
    }
    return q;
}

// The flow field of level with its grid, as (x, y) pairs.
std::vector<float> read_flow(int level, int* gw, int* gh) {
    const VkImage img = vk_fg_flow(level, gw, gh);
    const uint32_t w = (uint32_t)*gw, h = (uint32_t)*gh;
    HostBuf out = astc_gpu::host_buffer((VkDeviceSize)w * h * 4);
    run([&](VkCommandBuffer cb) {
        barrier_all(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, out.buf, 1, &r);
        barrier_all(cb, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    const std::vector<uint8_t> b = astc_gpu::read(out, (VkDeviceSize)w * h * 4);
    astc_gpu::drop(out);
    std::vector<float> v((size_t)w * h * 2);
    for (size_t i = 0; i < v.size(); i++) {
        uint16_t x;
        memcpy(&x, &b[i * 2], 2);
        v[i] = half_to_float(x);
    }
    return v;
}

double psnr(const Pic& a, const Pic& b) {
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.px.size(); i++) {
        if (i % 4 == 3) continue;
        const double d = (a.px[i] - b.px[i]) * 255.0;
        se += d * d;
        n++;
    }
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (se / (double)n));
}

bool same(const Pic& a, const Pic& b) {
    if (a.w != b.w || a.h != b.h) return false;
    for (size_t i = 0; i < a.px.size(); i++)
        if (std::fabs(a.px[i] - b.px[i]) > 1e-6f) return false;
    return true;
}

size_t count(const std::string& s, const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(text, at)) != std::string::npos; at++) n++;
    return n;
}

}  // namespace

// The multiplier of each mode at the display's and the game's rates; "monitor" on a 144 Hz
// display with a 60 Hz game alternates by its accumulator, without it the ratio rounds.
TEST(FramegenRate, MultiplierOfEachMode) {
    struct Case {
        const char* mode;
        double refresh;
        int game;
        std::vector<int> advanced;  // successive answers with the accumulator
        int rounded;                // the answer without it
    };
    const Case cases[] = {
        {"off", 144, 60, {0, 0}, 0},
        {"monitor", 60, 60, {1, 1}, 1},
        {"monitor", 62, 30, {1}, 1},
        {"monitor", 144, 60, {2, 2, 3, 2, 3, 2, 2, 3, 2, 3}, 2},
        {"auto", 144, 60, {2, 2, 3, 2, 3}, 2},
        {"monitor", 150, 60, {2, 3, 2, 3}, 3},
        {"monitor", 240, 60, {4, 4, 4}, 4},
        {"monitor", 0, 60, {2}, 2},
        {"monitor", 1000, 60, {10, 10}, 10},
        {"120", 100, 60, {1}, 1},
        {"120", 144, 60, {2}, 2},
        {"120", 0, 60, {2}, 2},
        {"120", 240, 30, {4}, 4},
        {"120", 119.5, 60, {2}, 2},
        {"unlimited", 60, 60, {10}, 10},
        {"3", 60, 60, {3}, 3},
        {"11", 60, 60, {10}, 10},
        {"99999999999999999999", 60, 60, {10}, 10},
        {"0", 144, 60, {1}, 1},
        {"-4", 144, 60, {1}, 1},
        {"abc", 144, 60, {1}, 1},
    };
    for (const Case& c : cases) {
        double acc = 0;
        std::vector<int> got;
        for (size_t i = 0; i < c.advanced.size(); i++) got.push_back(vk_fg_multiplier(c.mode, c.refresh, c.game, &acc, 1));
        EXPECT_EQ(got, c.advanced) << c.mode << " at " << c.refresh << " Hz";
        double untouched = 0.25;
        EXPECT_EQ(vk_fg_multiplier(c.mode, c.refresh, c.game, &untouched, 0), c.rounded) << c.mode;
        EXPECT_EQ(untouched, 0.25) << c.mode;
    }
}

// A textured square moved by (16, 8): the smoothed vectors inside it read (16, 8), the picture
// made half way matches the square drawn at (8, 4) on the CPU, and the last picture is the game
// frame itself; the spacing halves the game's period.
TEST(FramegenPasses, SquareMovedIsDrawnHalfWay) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        use_seams("2");
        const Pic a = scene_at(48, 32), b = scene_at(64, 40), half = quantised(scene_at(56, 36));
        Image ia = upload(a, VK_FORMAT_R8G8B8A8_UNORM), ib = upload(b, VK_FORMAT_R8G8B8A8_UNORM);
        const Frame f0 = frame(ia, T0);
        CHILD_CHECK(f0.n == 1 && f0.w == 256 && f0.h == 144);
        const Frame f1 = frame(ib, T0 + GAME_NS);
        CHILD_CHECK(f1.n == 2);
        CHILD_CHECK(f1.step == 1000000000ull / 60 / 2);
        int gw = 0, gh = 0;
        const std::vector<float> fl = read_flow(5, &gw, &gh);
        CHILD_CHECK(gw == 16 && gh == 9);
        int bad = 0;
        for (int by = 3; by <= 6; by++)
            for (int bx = 4; bx <= 7; bx++) {
                const float* v = &fl[((size_t)by * gw + bx) * 2];
                if (std::fabs(v[0] - 16) > 1 || std::fabs(v[1] - 8) > 1) {
                    fprintf(stderr, "block (%d, %d): (%.2f, %.2f)\n", bx, by, v[0], v[1]);
                    bad++;
                }
            }
        CHILD_CHECK(bad == 0);
        const Pic made = read_back(f1.out[0], 256, 144, 4);
        const double db = psnr(made, half);
        fprintf(stderr, "made picture: %.1f dB against the square half way, %.1f dB against the nearer frame\n", db,
                psnr(made, quantised(b)));
        CHILD_CHECK(db > 30);
        CHILD_CHECK(same(read_back(f1.out[1], 256, 144, 4), quantised(b)));
        CHILD_CHECK(f0.fmt == VK_FORMAT_R8G8B8A8_UNORM && f1.fmt == VK_FORMAT_R8G8B8A8_UNORM);
        release();
        astc_gpu::drop(ia);
        astc_gpu::drop(ib);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: frame generation: 256x144 pictures, 16x9 vectors")) << r.err;
    const size_t at = r.err.find("made picture: ");
    if (at != std::string::npos) fprintf(stderr, "%s", r.err.substr(at, r.err.find('\n', at) + 1 - at).c_str());
}

// An sRGB game frame: its pictures are sRGB as well and hold its bytes, the copy byte for byte and
// the made picture as the frames' bytes mixed, so the display shows the same brightness with
// frame generation on and off (a blit into UNORM pictures decoded the bytes: 128 became 55). Frames
// of another encoding after it get pictures of theirs.
TEST(FramegenPasses, SrgbFramesKeepTheirBytes) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        use_seams("2");
        const Pic a = scene_at(48, 32), b = scene_at(64, 40), half = quantised(scene_at(56, 36), true);
        Image ia = upload(a, VK_FORMAT_R8G8B8A8_SRGB), ib = upload(b, VK_FORMAT_R8G8B8A8_SRGB);
        uint64_t at = T0;
        const Frame f0 = frame(ia, at);
        const Frame f1 = frame(ib, at += GAME_NS);
        CHILD_CHECK(f0.n == 1 && f1.n == 2);
        CHILD_CHECK(f0.fmt == VK_FORMAT_R8G8B8A8_SRGB && f1.fmt == VK_FORMAT_R8G8B8A8_SRGB);
        // The pictures' bytes as they are (a copy to a buffer converts nothing).
        const Pic copy = read_back(f1.out[1], 256, 144, 4), made = read_back(f1.out[0], 256, 144, 4);
        const Pic bytes = quantised(b, true);
        float worst = 0;
        double mean_made = 0, mean_frames = 0;
        for (size_t i = 0; i < copy.px.size(); i++) {
            worst = std::fmax(worst, std::fabs(copy.px[i] - bytes.px[i]));
            mean_made += made.px[i];
            mean_frames += half.px[i];
        }
        mean_made /= (double)made.px.size();
        mean_frames /= (double)made.px.size();
        fprintf(stderr, "sRGB copy: %.1f codes off at most; made picture: %.1f dB against the square half way, "
                "mean %.2f against %.2f codes\n", worst * 255, psnr(made, half), mean_made * 255, mean_frames * 255);
        CHILD_CHECK(worst * 255 <= 1.01f);
        CHILD_CHECK(psnr(made, half) > 30);
        CHILD_CHECK(std::fabs(mean_made - mean_frames) * 255 <= 1);
        // A UNORM frame next: UNORM pictures, made afresh (the first holds only the copy).
        Image iu = upload(a, VK_FORMAT_R8G8B8A8_UNORM);
        const Frame f2 = frame(iu, at += GAME_NS);
        CHILD_CHECK(f2.n == 1 && f2.fmt == VK_FORMAT_R8G8B8A8_UNORM);
        CHILD_CHECK(same(read_back(f2.out[f2.n - 1], 256, 144, 4), quantised(a)));
        release();
        astc_gpu::drop(ia);
        astc_gpu::drop(ib);
        astc_gpu::drop(iu);
    });
    expect_clean(r);
}

// A frame more than 100 ms after the last, or before it, is shown alone and the next interpolates
// again; crops are cut to the image (zero width: the whole image; mend: one that leaves nothing of
// it turned frame generation off without a line, where the presenter shows the whole picture and
// names the crop: the whole image, as the presenter's); a 1 x 1 picture has one vector;
// a size whose images could not be allocated is not tried again until the size changes.
TEST(FramegenPasses, GapsCropsAndSizes) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        use_seams("3");
        Image src = upload(scene_at(40, 20), VK_FORMAT_R8G8B8A8_UNORM);
        // Display times after the previous one (a jump back below zero) and the pictures.
        const struct {
            int64_t after;
            int n;
        } gaps[] = {{0, 1},       {(int64_t)GAME_NS, 3}, {100 * (int64_t)MS, 3}, {100 * (int64_t)MS + 1, 1},
                    {(int64_t)GAME_NS, 3}, {-5 * (int64_t)MS, 1},  {(int64_t)GAME_NS, 3}};
        uint64_t at = T0;
        std::vector<int> got, want;
        for (const auto& g : gaps) {
            at = (uint64_t)((int64_t)at + g.after);
            got.push_back(frame(src, at).n);
            want.push_back(g.n);
        }
        CHILD_CHECK(got == want);

        const struct {
            int crop[4];
            int n, w, h;
        } crops[] = {
            {{200, 100, 100, 100}, 1, 56, 44}, {{10, 10, 0, 50}, 1, 256, 144}, {{-10, -5, 50, 40}, 1, 50, 40},
            {{30, 20, 50, -1}, 1, 256, 144},   {{300, 0, 10, 10}, 3, 256, 144}, {{0, 150, 10, 10}, 3, 256, 144},
            {{0x7fffff00, 0, 0x7fffff00, 8}, 3, 256, 144},
        };
        for (const auto& c : crops) {
            at += GAME_NS;
            const Frame f = frame(src, at, c.crop);
            CHILD_CHECK(f.n == c.n);
            if (c.n) CHILD_CHECK(f.w == c.w && f.h == c.h);
        }

        Image one = upload(pic(1, 1, [](uint32_t, uint32_t, float* p) { p[0] = p[3] = 1; }), VK_FORMAT_R8G8B8A8_UNORM);
        at += GAME_NS;
        CHILD_CHECK(frame(one, at).n == 1);
        at += GAME_NS;
        CHILD_CHECK(frame(one, at).n == 3);
        for (int level : {0, 5}) {
            int gw = 0, gh = 0;
            const std::vector<float> v = read_flow(level, &gw, &gh);
            CHILD_CHECK(gw == 1 && gh == 1 && v[0] == 0 && v[1] == 0);
        }
        int gw = -1;
        CHILD_CHECK(vk_fg_flow(6, &gw, nullptr) == VK_NULL_HANDLE && gw == -1);

        Image small = upload(pic(40, 30, [](uint32_t, uint32_t, float* p) { p[1] = p[3] = 1; }), VK_FORMAT_R8G8B8A8_UNORM);
        g_fail_images = 1;
        g_image_calls = 0;
        for (int i = 0; i < 3; i++) {
            at += GAME_NS;
            CHILD_CHECK(frame(small, at).n == 0);
        }
        CHILD_CHECK(g_image_calls == 11);
        const int crop[4] = {0, 0, 40, 29};
        at += GAME_NS;
        CHILD_CHECK(frame(small, at, crop).n == 0);
        CHILD_CHECK(g_image_calls == 22);
        g_fail_images = 0;
        at += GAME_NS;
        CHILD_CHECK(frame(small, at).n == 1);
        at += GAME_NS;
        CHILD_CHECK(frame(small, at).n == 3);
        release();
        for (Image* i : {&src, &one, &small}) astc_gpu::drop(*i);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "[host] vk: frame generation: no memory for its 40x30 images; off until the size changes\n"),
              1u)
        << r.err;
    EXPECT_EQ(count(r.err, "no memory for its 40x29 images"), 1u) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk: frame generation: 1x1 pictures, 1x1 vectors")) << r.err;
}

// The counts and spacing of the modes at their rates, the pause and its one line, the log line
// of a new multiplier, and whether the display paces it evenly.
TEST(FramegenPasses, ModesCountsSpacingAndEvenness) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        use_seams("monitor");
        Image src = upload(scene_at(40, 20), VK_FORMAT_R8G8B8A8_UNORM);
        uint64_t at = T0;
        g_refresh = 144;
        std::vector<int> got;
        std::vector<uint64_t> steps;
        for (int i = 0; i < 5; i++) {
            const Frame f = frame(src, at += GAME_NS);
            got.push_back(f.n);
            steps.push_back(f.step);
        }
        CHILD_CHECK(got == (std::vector<int>{1, 2, 3, 2, 3}));
        CHILD_CHECK(steps == std::vector<uint64_t>(5, 6944444));
        CHILD_CHECK(vk_fg_uneven() == 0);
        g_refresh = 60;
        CHILD_CHECK(frame(src, at += GAME_NS).n == 0);

        struct Case {
            const char* mode;
            double refresh;
            int n;          // pictures of a frame after one with pictures
            uint64_t step;  // their spacing
            int uneven;
        };
        const Case cases[] = {
            {"120", 144, 2, 8333333, 1}, {"120", 100, 0, 0, 0},    {"2", 120, 2, 8333333, 0},
            {"2", 0, 2, 8333333, 0},     {"3", 144, 3, 5555555, 1}, {"2", 240, 2, 8333333, 0},
            // A value past the ten a frame can make (it ran 10x) or no value at all is named, and
            // the default, off, is used.
            {"unlimited", 60, 10, 1666666, 1}, {"11", 600, 0, 0, 0}, {"0", 144, 0, 0, 0},
            {"abc", 144, 0, 0, 0},
        };
        for (const Case& c : cases) {
            cfg_set("KEZ_FRAMEGEN", c.mode);
            g_refresh = c.refresh;
            frame(src, at += GAME_NS);
            const Frame f = frame(src, at += GAME_NS);
            CHILD_CHECK(f.n == c.n);
            if (c.n) CHILD_CHECK(f.step == c.step);
            CHILD_CHECK(vk_fg_uneven() == c.uneven);
            if (vk_fg_uneven() != c.uneven) fprintf(stderr, "uneven %s at %.0f\n", c.mode, c.refresh);
        }
        cfg_set("KEZ_FRAMEGEN", "3");
        g_refresh = 144;
        cfg_set("KEZ_VRR", "1");
        CHILD_CHECK(vk_fg_uneven() == 0);
        cfg_set("KEZ_VRR", nullptr);
        CHILD_CHECK(vk_fg_uneven() == 1 && vk_fg_wanted() == 1);
        cfg_set("KEZ_FRAMEGEN", "off");
        CHILD_CHECK(vk_fg_uneven() == 0 && vk_fg_wanted() == 0);
        CHILD_CHECK(frame(src, at += GAME_NS).n == 0);
        release();
        cfg_set("KEZ_FRAMEGEN", "3");
        CHILD_CHECK(vk_fg_uneven() == 0);  // no frame since the release
        astc_gpu::drop(src);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "vk: frame generation paused (off)\n"), 3u) << r.err;  // monitor at 60, 120 at 100, 11
    for (const char* v : {"11", "0", "abc"})
        EXPECT_EQ(count(r.err, std::string("[host] cfg: KEZ_FRAMEGEN=") + v +
                                   " is not one of off, 120, monitor, auto, unlimited, a whole number from 1 to 10; "
                                   "off is used\n"),
                  1u)
            << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk: frame generation 2x: game frame every ")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk: frame generation 10x: game frame every ")) << r.err;
    // "monitor" logs its first multiplier only; the others each new one.
    EXPECT_EQ(count(r.err, "vk: frame generation 3x: game frame every "), 1u) << r.err;
}

// KEZ_FG_DUMP=3: game frames 3 to 6 dumped as g<n>.png (the game frame) and m<n>.png (the first
// made picture); a dump whose pictures did not finish in 5 s is not written, nor one whose path
// does not fit; frame 7 is not dumped.
TEST(FramegenPasses, DumpsFourFrames) {
    const fs::path dir = own_temp_dir("kez-fg-dump");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string long_dir = (dir / std::string(250, 'x')).string();
    const ChildRun r = in_child({{"KEZ_FG_DUMP", "3"}}, [&] {
        CHILD_CHECK(vk_init() == 1);
        use_seams("2");
        cfg_set("KEZ_FG_DUMP_DIR", dir.c_str());
        const Pic a = scene_at(48, 32), b = scene_at(64, 40);
        Image ia = upload(a, VK_FORMAT_R8G8B8A8_UNORM), ib = upload(b, VK_FORMAT_R8G8B8A8_UNORM);
        uint64_t at = T0;
        for (int i = 0; i < 3; i++) frame(i % 2 ? ib : ia, at += GAME_NS);
        const Frame f3 = frame(ib, at += GAME_NS);
        CHILD_CHECK(f3.n == 2);
        const Pic made3 = read_back(f3.out[0], 256, 144, 4);
        png_queue_drain();  // the dumps are written on the writer thread
        int w = 0, h = 0, n = 0;
        for (const char* name : {"g3.png", "m3.png"}) {
            uint8_t* p = stbi_load((dir / name).c_str(), &w, &h, &n, 4);
            CHILD_CHECK(p && w == 256 && h == 144);
            if (!p) continue;
            const Pic want = name[0] == 'g' ? quantised(b) : made3;
            int bad = 0;
            for (size_t i = 0; i < want.px.size(); i++) bad += std::fabs(p[i] / 255.0f - want.px[i]) > 1e-6f;
            CHILD_CHECK(bad == 0);
            stbi_image_free(p);
        }
        g_fail_wait_at = g_waits + 2;  // the wait after frame 4's submission
        frame(ia, at += GAME_NS);
        cfg_set("KEZ_FG_DUMP_DIR", long_dir.c_str());
        frame(ib, at += GAME_NS);
        cfg_set("KEZ_FG_DUMP_DIR", dir.c_str());
        frame(ia, at += GAME_NS);
        frame(ib, at += GAME_NS);
        release();
        astc_gpu::drop(ia);
        astc_gpu::drop(ib);
        png_queue_drain();
    });
    expect_clean(r);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"g3.png", "g6.png", "m3.png", "m6.png"}));
    EXPECT_TRUE(has_line(r.err, "[host] vk: frame generation: game frame 3 written to " + (dir / "g3.png").string() +
                                    " (interval 16.7 ms)"))
        << r.err;
    EXPECT_TRUE(has_line(r.err,
                         "[host] vk: frame generation: game frame 4 not written: its pictures did not finish in 5 s"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk: frame generation: dump path in " + long_dir +
                                    " is too long; game frame 5 not written"))
        << r.err;
    fs::remove_all(dir);
}

// Mend: a dump into a folder that is not there logged "written to" after the PNG writer's failure.
// The frame's line is for pictures written; the writer's line says why they were not.
TEST(FramegenPasses, ADumpThatCannotBeWrittenIsNotReportedWritten) {
    const fs::path dir = own_temp_dir("kez-fg-dump-missing") / "missing";
    fs::remove_all(dir.parent_path());
    const ChildRun r = in_child({{"KEZ_FG_DUMP", "3"}}, [&] {
        CHILD_CHECK(vk_init() == 1);
        use_seams("2");
        cfg_set("KEZ_FG_DUMP_DIR", dir.c_str());
        const Pic a = scene_at(48, 32), b = scene_at(64, 40);
        Image ia = upload(a, VK_FORMAT_R8G8B8A8_UNORM), ib = upload(b, VK_FORMAT_R8G8B8A8_UNORM);
        uint64_t at = T0;
        for (int i = 0; i < 4; i++) frame(i % 2 ? ib : ia, at += GAME_NS);
        release();
        astc_gpu::drop(ia);
        astc_gpu::drop(ib);
        png_queue_drain();
    });
    expect_clean(r);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(has_line(r.err, "[host] png: " + (dir / "g3.png").string() +
                                    " could not be written: No such file or directory"))
        << r.err;
    EXPECT_FALSE(has_text(r.err, "frame generation: game frame 3 written to")) << r.err;
}

// A failed submission clears the previous frame and leaves its slot's fence signalled: the frames
// after it, four slots round and more, are generated without a wait running out; the failed one
// held the images' first layout change, which the next recording makes.
TEST(FramegenPasses, FailedSubmitLeavesItsSlotUsable) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        use_seams("2");
        Image src = upload(scene_at(40, 20), VK_FORMAT_R8G8B8A8_UNORM);
        uint64_t at = T0;
        g_fail_submit = 1;
        CHILD_CHECK(frame(src, at += GAME_NS).n == 0);
        g_fail_submit = 0;
        std::vector<int> got;
        for (int i = 0; i < 6; i++) got.push_back(frame(src, at += GAME_NS).n);
        CHILD_CHECK(got == (std::vector<int>{1, 2, 2, 2, 2, 2}));
        CHILD_CHECK(frame(src, at += GAME_NS).n == 2);
        g_fail_submit = 1;
        CHILD_CHECK(frame(src, at += GAME_NS).n == 0);
        g_fail_submit = 0;
        got.clear();
        for (int i = 0; i < 5; i++) got.push_back(frame(src, at += GAME_NS).n);
        CHILD_CHECK(got == (std::vector<int>{1, 2, 2, 2, 2}));
        release();
        astc_gpu::drop(src);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "[host] vk: frame generation: submit failed (-2)\n"), 2u) << r.err;
    EXPECT_EQ(count(r.err, "fence wait timed out"), 0u) << r.err;
}

// The motion penalties as pushed to the coarse search: set values from 0 to 1 are used; anything
// else (not a number, "abc" taken as 0 before, a penalty past a search cost's 0..1) takes the
// default, as does an unset one.
TEST(FramegenPasses, PenaltiesThatAreNotFiniteTakeTheDefaults) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        use_seams("2");
        Image src = upload(scene_at(40, 20), VK_FORMAT_R8G8B8A8_UNORM);
        struct Case {
            const char *lambda, *bias;
            float want_lambda, want_bias;
        };
        const Case cases[] = {
            {nullptr, nullptr, 0.0001f, 0.003f}, {"0.5", "0.25", 0.5f, 0.25f},    {"nan", "inf", 0.0001f, 0.003f},
            {"-inf", "NAN", 0.0001f, 0.003f},    {"1e40", "-1e300", 0.0001f, 0.003f}, {"abc", "0x10", 0.0001f, 0.003f},
            {"2", "-0.5", 0.0001f, 0.003f},      {"1", "0", 1.0f, 0.0f},
        };
        uint64_t at = T0;
        for (const Case& c : cases) {
            release();
            cfg_set("KEZ_FG_LAMBDA", c.lambda);
            cfg_set("KEZ_FG_BIAS", c.bias);
            frame(src, at += GAME_NS);
            g_pushes.clear();
            CHILD_CHECK(frame(src, at += GAME_NS).n == 2);
            CHILD_CHECK(g_pushes.size() == 10);  // three luma passes, three searches, three medians, one picture
            if (g_pushes.size() < 4) continue;
            const std::vector<float> want = {16, c.want_lambda, c.want_bias, 0};
            CHILD_CHECK(g_pushes[3] == want);
            if (g_pushes[3] != want)
                fprintf(stderr, "%s, %s: %g, %g\n", c.lambda, c.bias, g_pushes[3][1], g_pushes[3][2]);
        }
        release();
        astc_gpu::drop(src);
    });
    expect_clean(r);
}
