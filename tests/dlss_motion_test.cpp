// The camera motion pass and the masks on lavapipe with validation on: the vectors against the
// reprojection computed here from the two cameras (jitter removed), the cases without vectors, the
// 1000-wide dispatch, the exact bits of the vectors and the carried mask, the characters' mask with
// its carry-over and strengths, and the reactive mask's formula. The DLSS core is the fake one (tests/ngx_fake.cpp); the cases share one device.
#include <gtest/gtest.h>

#include "dlss_util.h"

namespace {

uint32_t g_groups[3];
int g_dispatches;

// The timeline as the ring sees it: passed up to g_done; a wait moves it on and is noted.
uint64_t g_done = ~0ull;
std::vector<uint64_t> g_waits;

}  // namespace

extern "C" uint64_t __wrap__Z18vk_sync_fence_donev() { return g_done; }
extern "C" int __wrap__Z18vk_sync_fence_waitmm(uint64_t value, uint64_t) {
    g_waits.push_back(value);
    g_done = value;
    return 1;
}

extern "C" void __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer, uint32_t, uint32_t, uint32_t);
extern "C" void __wrap__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer cb, uint32_t x, uint32_t y,
                                                                   uint32_t z) {
    g_groups[0] = x, g_groups[1] = y, g_groups[2] = z;
    g_dispatches++;
    __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(cb, x, y, z);
}

namespace {

using namespace dlss;

constexpr double DEPTH = 0.995;

void clear_depth(VkCommandBuffer cb, const VkTexImage* d) {
    const VkClearDepthStencilValue v{(float)DEPTH, 0};
    const VkImageSubresourceRange r{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(cb, d->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &r);
    postfx::barrier_all(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
}

// Checks every pixel's vector of the scene's work slot against the reprojection; returns the
// largest error.
double check_vectors(const Scene& s, const Mat& prev, const Mat& cur_inv, double jx, double jy) {
    const VkDlaaWork wk = vk_dlaa_work();
    const std::vector<uint8_t> mv = read(wk.sizes[wk.last].mv, s.w, s.h, 4);
    double worst = 0;
    for (uint32_t y = 0; y < s.h; y++)
        for (uint32_t x = 0; x < s.w; x++) {
            double ex, ey;
            expected_mv(prev, cur_inv, s.w, s.h, DEPTH, jx, jy, x, y, &ex, &ey);
            float v[2];
            rg16f_at(mv, s.w, x, y, v);
            // Half floats hold the vectors to 1/1024 of their size.
            const double tol = 0.05 + (std::fabs(ex) + std::fabs(ey)) / 1024;
            const double err = std::fmax(std::fabs(v[0] - ex), std::fabs(v[1] - ey));
            if (err > tol) {
                fprintf(stderr, "pixel %u,%u: %g,%g, expected %g,%g\n", x, y, v[0], v[1], ex, ey);
                CHILD_CHECK(err <= tol);
                return err;
            }
            worst = std::fmax(worst, err);
        }
    return worst;
}

bool all_zero(VkImage img, uint32_t w, uint32_t h, uint32_t bpt) {
    const std::vector<uint8_t> b = read(img, w, h, bpt);
    for (uint8_t v : b)
        if (v) return false;
    return true;
}

TEST(DlssMotion, VectorsFollowTheCameraWithoutJitter) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}, {"KEZ_DLSS_CHAR_MASK", "0"}}, [] {
        up();
        const Scene s = scene(320, 180);
        postfx::run([&](VkCommandBuffer cb) { clear_depth(cb, s.depth); });
        const Camera c0 = camera(0, 0, 0), c1 = camera(0.4, -0.2, 0.6);

        // The first frame has no previous camera: no vectors, a camera reset.
        set_camera(c0.c);
        frame(s);
        VkDlaaWork wk = vk_dlaa_work();
        CHILD_CHECK(wk.mv_frames == 0 && wk.why[1] == 1 && wk.cam_prev_ok == 1);
        CHILD_CHECK(all_zero(wk.sizes[wk.last].mv, s.w, s.h, 4));

        // The camera moved, and the draws took the jitter.
        set_camera(c1.c);
        frame(s, with([](Frame& f) { f.jitter = true; }));
        const VkDlaaState st = vk_dlaa_state();
        CHILD_CHECK(st.jit_used == 1 && (st.ux != 0 || st.uy != 0));
        check_vectors(s, c0.c, c1.inv, st.ux, st.uy);
        wk = vk_dlaa_work();
        CHILD_CHECK(wk.mv_frames == 1 && wk.why[1] == 1);

        // The same pass run from the evaluation (no submission-end hook) gives the same vectors.
        set_camera(c0.c);
        frame(s, with([](Frame& f) { f.jitter = true, f.submission_end = false; }));
        const VkDlaaState st2 = vk_dlaa_state();
        check_vectors(s, c1.c, c0.inv, st2.ux, st2.uy);
        CHILD_CHECK(vk_dlaa_work().mv_frames == 2);

        // A previous camera whose bottom row is zero puts every point at w = 0: zero vectors from a
        // pass that ran. The frame that brings that camera is singular itself: no pass, a reset.
        Mat flat = c1.c;
        for (int k = 12; k < 16; k++) flat[k] = 0;
        set_camera(flat);
        frame(s);
        wk = vk_dlaa_work();
        CHILD_CHECK(wk.mv_frames == 2 && wk.why[1] == 2);
        set_camera(c0.c);
        frame(s);
        wk = vk_dlaa_work();
        CHILD_CHECK(wk.mv_frames == 3 && wk.why[1] == 2);
        CHILD_CHECK(all_zero(wk.sizes[wk.last].mv, s.w, s.h, 4));

        // Without the camera block: counted, no vectors, and the next frame has no previous one.
        frame(s, with([](Frame& f) { f.cam = false; }));
        wk = vk_dlaa_work();
        CHILD_CHECK(wk.mv_none == 1 && wk.mv_frames == 3 && wk.why[1] == 3 && wk.cam_prev_ok == 0);
        frame(s);
        CHILD_CHECK(vk_dlaa_work().mv_frames == 3);
        CHILD_CHECK(vk_dlaa_work().ring_waits == 0);
    });
    expect_clean(r);
    // Every frame's reset reached DLSS: resets on frames 1, 4, 6 and 7 (and none on 2, 3, 5).
    EXPECT_EQ(count(r.err, "reset 1"), 4u) << r.err;
    EXPECT_EQ(count(r.err, "reset 0"), 3u) << r.err;
}

TEST(DlssMotion, AThousandWideSceneDispatches32GroupsAcross) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}, {"KEZ_DLSS_CHAR_MASK", "0"}}, [] {
        g_out[0] = 1000, g_out[1] = 562;
        up();
        const Scene s = scene(1000, 562);
        postfx::run([&](VkCommandBuffer cb) { clear_depth(cb, s.depth); });
        const Camera c0 = camera(0, 0, 0), c1 = camera(-0.3, 0.1, 0.2);
        set_camera(c0.c);
        frame(s);
        set_camera(c1.c);
        g_dispatches = 0;
        frame(s);
        CHILD_CHECK(g_dispatches == 1);
        CHILD_CHECK(g_groups[0] == 32 && g_groups[1] == 71 && g_groups[2] == 1);
        check_vectors(s, c0.c, c1.inv, 0, 0);
    });
    expect_clean(r);
}

// The reprojection ring's 16 slots: a slot coming round before the GPU passed the submission that
// last read it is waited for (and counted); one already passed is not. The timing queries go
// round their eight slots meanwhile, read back without a validation message.
TEST(DlssMotion, ARingSlotStillInUseIsWaitedFor) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}, {"KEZ_DLSS_CHAR_MASK", "0"}, {"KEZ_DLAA_TIMES", "1"}}, [] {
        up();
        const Scene s = scene(320, 180);
        set_camera(camera(0, 0, 0).c);
        g_done = 0;
        // Frame 1 has no previous camera; frames 2 to 17 take ring slots 0 to 15 at values 2..17.
        for (uint64_t v = 1; v <= 17; v++) frame(s, with([&](Frame& f) { f.fence = v; }));
        CHILD_CHECK(g_waits.empty() && vk_dlaa_work().mv_frames == 16);
        // Slot 0 again while value 2 has not passed: waited for.
        frame(s, with([](Frame& f) { f.fence = 18; }));
        CHILD_CHECK(g_waits.size() == 1 && g_waits[0] == 2);
        CHILD_CHECK(vk_dlaa_work().ring_waits == 1);
        // Slot 1, whose value 3 has passed by now: no wait.
        g_done = 3;
        frame(s, with([](Frame& f) { f.fence = 19; }));
        CHILD_CHECK(g_waits.size() == 1 && vk_dlaa_work().ring_waits == 1);
        // 18 timed passes: the first 10 slots' timings came round and were read back.
        CHILD_CHECK(vk_dlaa_work().frames_timed == 10);
        g_done = ~0ull;  // the next case's timeline has passed everything again
        g_waits.clear();
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "dlaa: a reprojection slot came round before the GPU read it (1 times): waited\n"), 1u)
        << r.err;
}

// The G-buffer's 8-bit target: green 200 left of column 100, 64 (not above 64/255) from there.
std::vector<uint8_t> ids_left(uint32_t w, uint32_t h) {
    return rgba8(w, h, [](uint32_t x, uint32_t) { return x < 100 ? 0xff00c800u : 0xff004000u; });
}
std::vector<uint8_t> ids_none(uint32_t w, uint32_t h) {
    return rgba8(w, h, [](uint32_t, uint32_t) { return 0xff0000ffu; });
}

uint8_t mask_at(const std::vector<uint8_t>& m, uint32_t w, uint32_t x, uint32_t y) { return m[(size_t)y * w + x]; }

TEST(DlssMotion, CharactersMaskIsCarriedAlongTheMotionWhileConsecutivePassesMakeIt) {
    const struct {
        const char* setting;
        int value;  // the mask's strength in 255ths
    } rows[] = {{nullptr, 166}, {"40", 102}, {"0", 0}, {"150", 255}};
    // One case for the rows (the setting is read every frame): each row starts on a frame whose
    // mask is made from the G-buffer, with nothing left to carry from the row before.
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}}, [&] {
        up();
        const Scene s = scene(320, 180);
        static VkTexImage* wide = tex(VK_FORMAT_R8G8B8A8_UNORM, 400, 225);
        postfx::run([&](VkCommandBuffer cb) { clear_depth(cb, s.depth); });
        set_camera(camera(0, 0, 0).c);
        frame(s);  // no previous camera: no pass
        uint64_t masked = 0;
        for (const auto& k : rows) {
            cfg_set("KEZ_DLSS_CHAR_MASK", k.setting);
            postfx::run([&](VkCommandBuffer cb) { upload(cb, s.ids, ids_left(s.w, s.h)); });
            frame(s);  // a still camera: zero motion, the mask made from the G-buffer
            const int made = k.value > 0;
            masked += (uint64_t)made;
            VkDlaaWork wk = vk_dlaa_work();
            CHILD_CHECK(wk.masked == masked);
            std::vector<uint8_t> m = read(wk.sizes[wk.last].mask, s.w, s.h, 1);
            if (!made) continue;
            CHILD_CHECK(std::abs(mask_at(m, s.w, 99, 90) - k.value) <= 1);
            CHILD_CHECK(mask_at(m, s.w, 100, 90) == 0);
            // No green now: the mask is last frame's, widened by one pixel.
            postfx::run([&](VkCommandBuffer cb) { upload(cb, s.ids, ids_none(s.w, s.h)); });
            frame(s);
            wk = vk_dlaa_work();
            CHILD_CHECK(wk.masked == ++masked);
            m = read(wk.sizes[wk.last].mask, s.w, s.h, 1);
            CHILD_CHECK(std::abs(mask_at(m, s.w, 100, 90) - k.value) <= 1);
            CHILD_CHECK(std::abs(mask_at(m, s.w, 0, 0) - k.value) <= 1);
            CHILD_CHECK(mask_at(m, s.w, 101, 90) == 0);
            // A G-buffer of another size: no mask this frame, and nothing carried to the next.
            frame(s, with([](Frame& f) { f.gbuf_ids = wide; }));
            CHILD_CHECK(vk_dlaa_work().masked == masked);
            frame(s);
            CHILD_CHECK(vk_dlaa_work().masked == ++masked);
            m = read(vk_dlaa_work().sizes[vk_dlaa_work().last].mask, s.w, s.h, 1);
            CHILD_CHECK(mask_at(m, s.w, 50, 90) == 0 && mask_at(m, s.w, 100, 90) == 0);
        }
    });
    expect_clean(r);
    // The bias mask reaches DLSS only in frames that made it: three in each row that has one.
    EXPECT_EQ(count(r.err, "mask yes"), 9u) << r.err;
}

// FNV-1a of an image's bytes.
uint64_t bits_of(const std::vector<uint8_t>& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t v : b) h = (h ^ v) * 0x100000001b3ull;
    return h;
}

// The vectors and the carried mask of a moving, jittered camera, bit for bit as the pass gives them
// on lavapipe: a rework of the pass must leave every bit where it was. The scene's edges fall inside
// the last groups across and down; the G-buffer's green comes in diagonal bands.
TEST(DlssMotion, VectorsAndCarriedMaskKeepTheirBits) {
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}}, [] {
        g_out[0] = 1000, g_out[1] = 562;
        up();
        const Scene s = scene(1000, 562);
        postfx::run([&](VkCommandBuffer cb) {
            clear_depth(cb, s.depth);
            upload(cb, s.ids, rgba8(s.w, s.h, [](uint32_t x, uint32_t y) {
                       return (x + 2 * y) % 37 < 11 ? 0xff00d000u : 0xff003000u;
                   }));
        });
        const Camera c0 = camera(0, 0, 0), c1 = camera(-0.3, 0.1, 0.2), c2 = camera(0.2, 0.3, -0.1);
        set_camera(c0.c);
        frame(s);
        set_camera(c1.c);
        frame(s, with([](Frame& f) { f.jitter = true; }));
        set_camera(c2.c);
        frame(s, with([](Frame& f) { f.jitter = true; }));
        const VkDlaaWork wk = vk_dlaa_work();
        CHILD_CHECK(wk.mv_frames == 2 && wk.masked == 2);
        const uint64_t mv = bits_of(read(wk.sizes[wk.last].mv, s.w, s.h, 4));
        const uint64_t mask = bits_of(read(wk.sizes[wk.last].mask, s.w, s.h, 1));
        fprintf(stderr, "bits: vectors %016llx, mask %016llx\n", (unsigned long long)mv, (unsigned long long)mask);
        CHILD_CHECK(mv == 0xf3363c864b1dfc3dull);
        CHILD_CHECK(mask == 0x77fc94c28431cbf3ull);
    });
    expect_clean(r);
}

TEST(DlssMotion, ReactiveMaskFormula) {
    // Before and after colours, one band of columns each, and the mask expected.
    const struct {
        float a[3], b[3];
        float mask;
    } bands[] = {
        {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 0},
        {{1, 0, 0}, {0.5f, 0, 0}, 1},           // change 0.5 of 1
        {{1, 1, 1}, {1, 1, 0.75f}, 0.375f},     // (0.25 - 0.1) x 2.5
        {{0, 0, 0}, {2, 0, 0}, 1},              // clamped
        {{0.25f, 0.25f, 0.25f}, {0.25f, 0.3125f, 0.25f}, 0.25f},  // 0.0625 of 0.3125
        {{4, 4, 4}, {4, 4, 3.75f}, 0},          // 0.0625 of 4: below the floor
        {{0, 0, 0}, {0, 0, 0}, 0},              // nothing anywhere: the scale's floor
    };
    constexpr uint32_t N = sizeof bands / sizeof bands[0];
    const ChildRun r = in_device({{"KEZ_DLAA", "1"}, {"KEZ_DLSS_REACTIVE", "1"}}, [&] {
        up();
        const Scene s = scene(320, 180);
        auto band = [&](uint32_t x) { return x * N / s.w; };
        const std::vector<uint8_t> before =
            rgba16f(s.w, s.h, [&](uint32_t x, uint32_t, float* c) { memcpy(c, bands[band(x)].a, 12); });
        const std::vector<uint8_t> after =
            rgba16f(s.w, s.h, [&](uint32_t x, uint32_t, float* c) { memcpy(c, bands[band(x)].b, 12); });
        postfx::run([&](VkCommandBuffer cb) {
            clear_depth(cb, s.depth);
            upload(cb, s.light, before);
        });
        set_camera(camera(0, 0, 0).c);
        // The light pass lights the scene after the snapshot was taken.
        frame(s, with([&](Frame& f) { f.lit = [&](VkCommandBuffer cb) { upload(cb, s.light, after); }; }));
        const VkDlaaWork wk = vk_dlaa_work();
        CHILD_CHECK(wk.mask_ok == 1 && wk.mask_made == 1 && wk.mask_missed == 0 && wk.snap_mask);
        const std::vector<uint8_t> m = read(wk.snap_mask, s.w, s.h, 1);
        for (uint32_t i = 0; i < N; i++) {
            const uint32_t x = (2 * i + 1) * s.w / (2 * N);
            const int want = (int)std::lround(bands[i].mask * 255);
            if (std::abs(mask_at(m, s.w, x, 90) - want) > 1) {
                fprintf(stderr, "band %u: %d, expected %d\n", i, mask_at(m, s.w, x, 90), want);
                CHILD_CHECK(false);
            }
        }
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "mask yes"), 1u) << r.err;
}

}  // namespace
