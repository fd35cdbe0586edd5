// The draw path in one run, in two halves.
// Draws: 10,000 triangle draws replayed on lavapipe into the no-op command log (the figures are the
// CPU's: the walk, draw preparation and the recorder's wrappers, no Vulkan command), with one state
// for all draws and with two states alternating draw by draw (the cull mode), in ns and Vulkan
// commands per draw; beside them vkCmdDraw recorded directly into a lavapipe command buffer the
// same number of times (recorded only, never submitted).
// Indices: the draw code's CPU index conversions: 10M byte indices widened to 16 bits and 10M
// 16-bit quad indices expanded to triangle lists, in GB/s of the bytes written, beside memcpy of
// the same output size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmdlog.h"
#include "nvn_ops.h"
#include "nvn_pool.h"
#include "nvn_program.h"
#include "nvn_tex.h"
#include "platform/platform.h"
#include "replay_util.h"
#include "shader_set.h"
#include "vk.h"
#include "vk_backend.h"
#include "vk_device.h"
#include "vk_exec_draw_int.h"
#include "vk_mem_pool.h"
#include "vk_sync.h"

#include "sample_shaders.inc"
#include "sample_program.h"

namespace {

// ---- draws ----

constexpr int DRAWS = 10'000;
constexpr uint64_t GPU = 0x8040000000ull;
constexpr uint64_t VERTICES = GPU + 0x100000;
constexpr int PRIM_TRIANGLES = 4;

// The sample's vertex-colour program.
struct Program : SampleColourProgram {
    Program() : SampleColourProgram(5150) {}
};

struct DrawSetup {
    pool_t pool{};
    tex_t target{};
    Program prog;
    RecWriter one{(size_t)DRAWS * 96 + 4096}, two{(size_t)DRAWS * 96 + 4096};
    uint64_t h_one = 0, h_two = 0;
};

// A 64x64 RGBA8 target and the vertices in one GPU-only pool, the program bound with its vertex
// layout; then DRAWS draws, with a state bound before each draw in the alternating run.
void write_draws(DrawSetup* s, RecWriter& w, bool alternate) {
    const float clear[4] = {0, 0, 0, 0};
    colour_setup([&](uint32_t op, const auto& p) { w.put(op, p); }, &s->target, clear, &s->prog.p, VERTICES, 0x1000);
    for (int i = 0; i < DRAWS; i++) {
        if (alternate) {
            p_bind_state b{};
            b.kind = 4;
            const poly_st poly = NVN_POLY_DEFAULT | (i & 1 ? 2u : 0u);  // cull none, cull back
            memcpy(b.bytes, &poly, sizeof poly);
            w.put(OP_BIND_STATE, b);
        }
        w.put(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
    }
    w.end();
}

DrawSetup* draw_setup() {
    static DrawSetup* s = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        // The pipeline is built at the first draw, so that no draw is skipped while it builds.
        plat_setenv("KEZ_PIPE_SYNC", "1");
        vk_sync_start();
        DrawSetup* s = new DrawSetup;
        const uint32_t gpu_only = NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
        s->pool.magic = NVN_MAGIC_POOL;
        s->pool.flags = gpu_only;
        s->pool.mem = (uint8_t*)GPU;
        s->pool.size = 0x200000;
        if (vk_pool_init(&s->pool) != 1) {
            fprintf(stderr, "vk_draw_bench: pool refused\n");
            exit(1);
        }
        tex_t& t = s->target;
        t.magic = NVN_MAGIC_TEX;
        t.d.target = NVN_TEXTURE_TARGET_2D;
        t.d.format = 37;  // RGBA8
        t.d.width = t.d.height = 64;
        t.d.depth = t.d.levels = 1;
        t.pool = &s->pool;
        t.pool_flags = (uint16_t)gpu_only;
        t.mem = s->pool.mem;
        t.serial = 1;
        nvn_tex_layout(&t.d, &t.L);
        s->h_one = s->one.addr();
        write_draws(s, s->one, false);
        s->h_two = s->two.addr();
        write_draws(s, s->two, true);
        // One run of each first: the pipelines are built and the target's image made.
        for (uint64_t h : {s->h_one, s->h_two}) {
            const uint64_t f = gfx_vulkan_backend.submit(&h, 1);
            gfx_vulkan_backend.fence_wait(f, ~0ull);
        }
        return s;
    }();
    return s;
}

// Each iteration replays one submission of DRAWS draws into the no-op command log.
void replay_draws(benchmark::State& state, bool alternate) {
    DrawSetup* s = draw_setup();
    const uint64_t h = alternate ? s->h_two : s->h_one;
    const uint64_t draws0 = vk_exec_frame.draws;
    cmdlog_start(0);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint64_t f = gfx_vulkan_backend.submit(&h, 1);
        gfx_vulkan_backend.fence_wait(f, ~0ull);
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    const double cmds = (double)cmdlog_count();
    cmdlog_stop();
    const double draws = (double)state.iterations() * DRAWS;
    if (vk_exec_frame.draws - draws0 != (uint64_t)draws) state.SkipWithError("draws were skipped");
    state.counters["ns_per_draw"] = ns / draws;
    state.counters["cmds_per_draw"] = cmds / draws;
}

void BM_DrawsOneState(benchmark::State& state) { replay_draws(state, false); }
BENCHMARK(BM_DrawsOneState)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawsTwoStates(benchmark::State& state) { replay_draws(state, true); }
BENCHMARK(BM_DrawsTwoStates)->Unit(benchmark::kMillisecond)->UseRealTime();

// vkCmdDraw DRAWS times into a lavapipe command buffer, recorded only.
void BM_DirectVkCmdDraw(benchmark::State& state) {
    draw_setup();
    VkCtx* c = vk_ctx();
    VkCommandPool pool;
    VkCommandBuffer cb;
    if (vk_command_pool_new(&pool) != VK_SUCCESS || vk_command_buffer_new(pool, &cb) != VK_SUCCESS) {
        state.SkipWithError("no command buffer");
        return;
    }
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    double ns = 0;
    for (auto _ : state) {
        vkBeginCommandBuffer(cb, &bi);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < DRAWS; i++) vkCmdDraw(cb, 3, 1, 0, 0);
        ns += (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                  .count();
        vkEndCommandBuffer(cb);
        vkResetCommandBuffer(cb, 0);
    }
    vkDestroyCommandPool(c->device, pool, nullptr);
    state.counters["ns_per_draw"] = ns / ((double)state.iterations() * DRAWS);
    state.counters["cmds_per_draw"] = 1;
}
BENCHMARK(BM_DirectVkCmdDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- indices ----

constexpr uint64_t N = 10000000;

void BM_WidenBytes(benchmark::State& st) {
    std::vector<uint8_t> src(N);
    for (uint64_t i = 0; i < N; i++) src[i] = (uint8_t)(i * 7);
    std::vector<uint16_t> out(N);
    for (auto _ : st) {
        draw_widen_bytes(src.data(), out.data(), N, 1);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(2 * N));
}
BENCHMARK(BM_WidenBytes)->Unit(benchmark::kMillisecond);

void BM_ExpandQuads(benchmark::State& st) {
    std::vector<uint16_t> src(N);
    for (uint64_t i = 0; i < N; i++) src[i] = (uint16_t)i;
    std::vector<uint32_t> out(N / 4 * 6);
    for (auto _ : st) {
        draw_expand_quads((const uint8_t*)src.data(), 1, (uint32_t)(N / 4), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(out.size() * 4));
}
BENCHMARK(BM_ExpandQuads)->Unit(benchmark::kMillisecond);

void BM_MemcpySameOutput(benchmark::State& st) {
    std::vector<uint8_t> src(2 * N), out(2 * N);
    for (auto _ : st) {
        memcpy(out.data(), src.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(2 * N));
}
BENCHMARK(BM_MemcpySameOutput)->Unit(benchmark::kMillisecond);

}  // namespace
