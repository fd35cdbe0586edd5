// The sample game's many-draws scenario on lavapipe, in-process: three frames of one 600-draw pass
// each, read back by the game after every frame. Recorded by the replay thread alone
// (KEZ_REPLAY_THREADS=0) and in slices on four threads (from the pass's second occurrence on),
// every frame's picture is the same byte for byte, and each is the triangles painted in draw order
// over the frame's clear colour, with no validation error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "draw_oracle.h"
#include "kern_util.h"
#include "nvn/nvn_backend.h"
#include "run_util.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec_par.h"
#include "vkdev_util.h"

#include "../sample/slices_scenario.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace vkgame_slices_test {

namespace {

typedef std::vector<uint8_t> Bytes;

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);
constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

// Frame f as drawn in order over its clear colour: a pixel whose centre is inside a triangle takes
// its colour; one within a pixel of an edge of the last triangle reaching it is not compared.
Picture expected(uint32_t f) {
    Picture want(SLICES_SIZE, SLICES_SIZE);
    uint8_t clear[4];
    slices_clear(f, clear);
    want.fill(clear);
    for (uint32_t i = 0; i < SLICES_DRAWS; i++) {
        SlicesVertex v[3];
        slices_triangle(slices_draw_triangle(f, i), v);
        const float tri[3][2] = {{v[0].pos[0], v[0].pos[1]}, {v[1].pos[0], v[1].pos[1]}, {v[2].pos[0], v[2].pos[1]}};
        want.over(tri, v[0].rgba);
    }
    return want;
}

Bytes g_pictures;  // the frames' pictures one after another, as the hook saw them
void keep_picture(uint32_t frame, const uint8_t* rgba) {
    if (frame == g_pictures.size() / SLICES_PICTURE) g_pictures.insert(g_pictures.end(), rgba, rgba + SLICES_PICTURE);
}

// Runs the scenario with KEZ_REPLAY_THREADS=threads in a child; returns the three pictures.
Bytes run_frames(const char* threads) {
    const std::string out = "/tmp/kez-vkgame-slices-" + std::to_string(getpid()) + "-" + threads + ".bin";
    // Pipelines built before the draw: a draw skipped in one run only would differ.
    const ChildRun r = in_child({{"KEZ_REPLAY_THREADS", threads}, {"KEZ_PIPE_SYNC", "1"},
                                 {"KEZ_ONESHOT_BUDGET_MS", "60000"}},
                                [&] {
        void* lib = plat_lib_open((bin_dir() / "kez-game.so").string().c_str());
        CHILD_CHECK(lib != nullptr);
        if (!lib) return;
        auto* hook = (SlicesFrameHook*)plat_lib_sym(lib, SLICES_FRAME_HOOK_SYMBOL);
        CHILD_CHECK(hook != nullptr);
        if (!hook) return;
        *hook = keep_picture;
        gfx_backend_use(&gfx_vulkan_backend);
        uint64_t res = ~0ull;
        on_main([&](Cpu* c) { res = rt_call(c, SCENARIO, 1, SCN_GFX_SLICES); });
        *hook = nullptr;
        CHILD_CHECK(res == 0);
        CHILD_CHECK(g_pictures.size() == (size_t)SLICES_FRAMES * SLICES_PICTURE);
        // Sliced from the pass's second occurrence on (frames 2 and 3), each slice's buffer
        // executed; never with the setting 0.
        ParPerf p;
        par_perf_read(&p);
        if (threads[0] == '0') {
            CHILD_CHECK(p.passes == 0 && p.slices == 0);
        } else {
            CHILD_CHECK(p.passes == SLICES_FRAMES - 1 && p.sliced_draws == (SLICES_FRAMES - 1) * SLICES_DRAWS);
            CHILD_CHECK(p.slices >= 2 * (SLICES_FRAMES - 1) && p.executed == p.slices && p.hazards == 0);
        }
        FILE* f = fopen(out.c_str(), "wb");
        CHILD_CHECK(f != nullptr);
        if (!f) return;
        fwrite(g_pictures.data(), 1, g_pictures.size(), f);
        fclose(f);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, SLICES_REPORT_PREFIX "3 frames of one pass of 600 draws, read back\n")) << r.err;
    const bool sliced = threads[0] != '0';
    EXPECT_EQ(has_text(r.err, "vk: passes of 256 or more draws are recorded in slices of up to 1024 draws into "
                              "secondary command buffers (KEZ_REPLAY_THREADS=" +
                                  std::string(threads) + ": recorded by that many threads)"),
              sliced)
        << r.err;
    EXPECT_EQ(has_text(r.err, "replay slice workers started"), sliced) << r.err;
    Bytes bytes;
    if (FILE* f = fopen(out.c_str(), "rb")) {
        uint8_t buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
    }
    remove(out.c_str());
    return bytes;
}

}  // namespace

TEST(VkgameSlices, FourThreadsDrawTheSamePicturesAsTheReplayThreadAlone) {
    ASSERT_TRUE(g_sample);
    const Bytes alone = run_frames("0");
    const Bytes sliced = run_frames("4");
    ASSERT_EQ(alone.size(), (size_t)SLICES_FRAMES * SLICES_PICTURE);
    ASSERT_EQ(sliced.size(), alone.size());
    for (uint32_t f = 0; f < SLICES_FRAMES; f++) {
        const Bytes a(alone.begin() + f * SLICES_PICTURE, alone.begin() + (f + 1) * SLICES_PICTURE);
        const Bytes b(sliced.begin() + f * SLICES_PICTURE, sliced.begin() + (f + 1) * SLICES_PICTURE);
        size_t first = SIZE_MAX;
        for (size_t i = 0; i < a.size() && first == SIZE_MAX; i++)
            if (a[i] != b[i]) first = i;
        EXPECT_EQ(first, SIZE_MAX) << "frame " << f << ": pixel " << first / 4 << " differs";
        // The pictures are the draws in order: most of the target is compared.
        const Picture want = expected(f);
        size_t compared = 0;
        for (uint8_t m : want.mask) compared += m;
        EXPECT_GT(compared, want.mask.size() / 4) << "frame " << f;
        const std::string d = picture_diff(want, a, "vkgame-slices-frame" + std::to_string(f));
        EXPECT_TRUE(d.empty()) << "frame " << f << ": " << d;
    }
}

}  // namespace vkgame_slices_test
