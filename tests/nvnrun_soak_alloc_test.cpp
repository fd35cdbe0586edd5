// The sample game's soak in this process, with the allocator counted: the game's translated code
// runs its 130 frames of 10 submissions on the guest main thread through the loaded modules, and
// a hook the game calls after each present reads the front end's counters at frame 40 and 130.
// Once warmed up a frame holds no more memory than the one before, the live copies stay the same,
// the texture pins do not grow and the pin of the render target initialised again at frame 2 is
// freed by the end. The null back end, wrapped, notes the texture handles each submission's
// deferred bind carries: at frames 40 and 130 those the game wrote in that frame. After the run
// the graphics counters hold its 130 frames, its calls and nothing that failed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "nvn/gfx.h"
#include "kern_util.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_copy.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pin.h"
#include "nvn/nvn_submit.h"
#include "run_util.h"

#include "../sample/soak_scenario.h"

// The allocator of this binary only: counts each allocation and each free in the whole process,
// then hands it to the C library's own.
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
}

namespace {
std::atomic<uint64_t> g_allocs, g_frees;
void count() { g_allocs.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" void* malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    if (!p) count();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    if (p) g_frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}

using namespace kt;

namespace {

const int g_env = plat_setenv("KEZ_VSYNC_HZ", "240");
const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

// The texture handles the latest submission's deferred texture bind carried to the back end.
uint64_t g_bound[2];

// The null back end's submit, after noting the deferred bind's handles (no allocation here: the
// frames' allocations are counted).
uint64_t noting_submit(const uint64_t* handles, int n) {
    for (int i = 0; i < n; i++)
        for (const op_hdr* r = (const op_hdr*)(uintptr_t)handles[i]; r->op != OP_END; r = nvn_op_next(r)) {
            if (r->op != OP_BIND_TEX) continue;
            const p_bind_handles* b = (const p_bind_handles*)nvn_op_payload(r);
            if (b->src && b->n == 2) memcpy(g_bound, b->h, sizeof g_bound);
        }
    return gfx_null_backend.submit(handles, n);
}
GfxBackend noting() {
    GfxBackend b = gfx_null_backend;
    b.submit = noting_submit;
    return b;
}
const GfxBackend noting_backend = noting();

// What the hook saw at one frame.
struct At {
    uint64_t allocs, frees, submits, frames;
    NvnCopyStats copies;
    NvnPinStats pins;
    uint64_t bound[2];
};
At g_at[2];
uint32_t g_seen;

At now() {
    return At{g_allocs.load(), g_frees.load(), nvn_submit_count(), __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED),
              nvn_copy_stats(), nvn_pin_stats(), {g_bound[0], g_bound[1]}};
}

void on_frame(uint32_t frames) {
    g_seen = frames;
    if (frames == 40) g_at[0] = now();
    if (frames == SOAK_FRAMES) g_at[1] = now();
}

TEST(NvnrunSoakAlloc, WarmFramesHoldNoMoreMemoryAndKeepTheirCounts) {
    ASSERT_TRUE(g_env && g_sample);
    gfx_backend_use(&noting_backend);
    setup();
    void* lib = plat_lib_open((bin_dir() / "kez-game.so").string().c_str());
    ASSERT_NE(lib, nullptr) << plat_lib_error();
    auto* hook = (SoakFrameHook*)plat_lib_sym(lib, SOAK_FRAME_HOOK_SYMBOL);
    ASSERT_NE(hook, nullptr) << plat_lib_error();
    *hook = on_frame;
    const uint64_t submits0 = nvn_submit_count(), frames0 = gfx_counters.frames;
    const GfxStats counters0 = gfx_counters;
    uint64_t r = ~0ull;
    testing::internal::CaptureStderr();
    on_main([&](Cpu* c) { r = rt_call(c, SCENARIO, 1, SCN_GFX_SOAK); });
    const std::string err = testing::internal::GetCapturedStderr();
    *hook = nullptr;
    ASSERT_EQ(r, 0u) << "the step that failed\n" << err;
    ASSERT_EQ(g_seen, SOAK_FRAMES);
    EXPECT_NE(err.find(SOAK_REPORT_PREFIX "130 frames, 1300 submissions, 130 presents"), std::string::npos) << err;

    const At &a = g_at[0], &b = g_at[1];
    EXPECT_EQ(a.submits - submits0, 400u);
    EXPECT_EQ(b.submits - submits0, 1300u);
    EXPECT_EQ(a.frames - frames0, 40u);
    EXPECT_EQ(b.frames - frames0, 130u);
    // Each warm frame frees as many blocks as it allocates; the swept pin is one block fewer.
    EXPECT_EQ(b.allocs - b.frees + 1, a.allocs - a.frees)
        << (b.allocs - a.allocs) << " allocations and " << (b.frees - a.frees) << " frees in frames 41 to 130";
    EXPECT_EQ(b.copies.live, a.copies.live);
    EXPECT_EQ(b.copies.zombies, 0u);
    EXPECT_GT(b.copies.made, a.copies.made);
    // The old pin of the render target initialised again waits its grace at frame 40 and is gone
    // by frame 130: one pin fewer, one more freed.
    EXPECT_EQ(a.pins.freed, 0u);
    EXPECT_EQ(b.pins.freed, 1u);
    EXPECT_EQ(b.pins.live + 1, a.pins.live);

    // The texture handles the game wrote in frame f (from 0) after recording, read at its
    // submission: sampler 1 with texture 1 + f, and sampler 2 with texture 1 + f.
    EXPECT_EQ(a.bound[0], 0x100001u + 39);
    EXPECT_EQ(a.bound[1], 0x200001u + 39);
    EXPECT_EQ(b.bound[0], 0x100001u + SOAK_FRAMES - 1);
    EXPECT_EQ(b.bound[1], 0x200001u + SOAK_FRAMES - 1);

    // The run's graphics counters: 130 frames; the calls, counted per thread in steps of 1024
    // (133 a frame: 16 steps and some); the 48 procedures the soak calls (all of the frame
    // scenario's but the counter report, and the window's), each counted at its first call in
    // this process; nothing unimplemented, invalid, failed or skipped.
    const GfxStats& g = gfx_counters;
    EXPECT_EQ(g.frames - counters0.frames, (uint64_t)SOAK_FRAMES);
    const uint64_t calls = g.nvn_calls - counters0.nvn_calls;
    EXPECT_EQ(calls % 1024, 0u) << calls;
    EXPECT_GE(calls, 16u * 1024) << calls;
    EXPECT_LE(calls, 17u * 1024) << calls;
    EXPECT_EQ(g.nvn_distinct - counters0.nvn_distinct, (uint64_t)FP_COUNT - 1 + SP_COUNT);
    EXPECT_EQ(g.unimplemented, counters0.unimplemented);
    EXPECT_EQ(g.validation_errors, 0u);
    EXPECT_EQ(g.shader_failures, 0u);
    EXPECT_EQ(g.draws_skipped, 0u);
    gfx_backend_use(&gfx_null_backend);
}

}  // namespace
