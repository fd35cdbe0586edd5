// Descriptor binding on lavapipe: bind_resources for 16 textures and 4 uniform buffers with one
// uniform offset changing per draw, pushed into the no-op command log (ns per draw, pushes per
// draw), beside a memcmp of the same payload bytes (the signature compare alone); the same draw
// repeated, its build skipped (ns per draw), beside a memcmp of the ranges the skip compares.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmdlog.h"
#include "gfx_shader.h"
#include "nvn_records.h"
#include "nvn_tex.h"
#include "vk.h"
#include "vk_device.h"
#include "vk_exec.h"
#include "vk_exec_desc.h"
#include "vk_mem_pool.h"
#include "vk_sync.h"
#include "vk_tex_sampler.h"
#include "vk_texture.h"

namespace {

constexpr uint64_t GPU = 0x8020000000ull;
constexpr int TEXTURES = 16, UBOS = 4;

struct Setup {
    std::vector<GfxShaderRes> res;
    std::vector<VkPipeBinding> b;
    VkPipeInfo info;
    VkExec ex;
};

Setup* setup() {
    static Setup* s = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        if (!vk_init()) {
            fprintf(stderr, "vk_desc_bench: no Vulkan device\n");
            exit(1);
        }
        vk_sync_start();
        dummies_init_once();
        static pool_t pool{};
        pool.magic = NVN_MAGIC_POOL;
        pool.flags = NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
        pool.size = 1ull << 24;
        pool.mem = (uint8_t*)GPU;
        if (vk_pool_init(&pool) != 1) {
            fprintf(stderr, "vk_desc_bench: no pool\n");
            exit(1);
        }
        static tex_t t[TEXTURES];
        for (int i = 0; i < TEXTURES; i++) {
            tex_t& x = t[i];
            x.magic = NVN_MAGIC_TEX;
            x.d.target = NVN_TEXTURE_TARGET_2D;
            x.d.format = 37;
            x.d.width = x.d.height = 16;
            x.d.depth = 1;
            x.d.levels = 1;
            x.d.swizzle_r = NVN_TEXTURE_SWIZZLE_R;
            x.d.swizzle_g = NVN_TEXTURE_SWIZZLE_G;
            x.d.swizzle_b = NVN_TEXTURE_SWIZZLE_B;
            x.d.swizzle_a = NVN_TEXTURE_SWIZZLE_A;
            x.pool = &pool;
            x.off = 0x100000 + 0x10000 * i;
            x.pool_flags = (uint16_t)pool.flags;
            x.mem = pool.mem + x.off;
            nvn_tex_layout(&x.d, &x.L);
            x.serial = 1;
            vk_texture_register(10 + i, &x, nullptr);
        }
        samp_par sp{};
        sp.lod_max = 1000.0f;
        vk_sampler_register(3, &sp);
        Setup* s = new Setup();
        s->res.resize(TEXTURES + UBOS);
        s->b.resize(TEXTURES + UBOS);
        for (int i = 0; i < TEXTURES + UBOS; i++) {
            GfxShaderRes& r = s->res[i];
            r.slot = (int16_t)(i < TEXTURES ? i : 3 + i - TEXTURES);
            r.cbuf_slot = -1;
            r.count = 1;
            r.type = 2;
            VkPipeBinding& b = s->b[i];
            b.binding = (uint16_t)i;
            b.stage = GFX_STAGE_FS;
            b.kind = i < TEXTURES ? 2 : 0;
            b.type = i < TEXTURES ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            b.count = 1;
            b.stages = VK_SHADER_STAGE_FRAGMENT_BIT;
            b.res = &r;
        }
        s->info.layout = (VkPipelineLayout)(uintptr_t)0x1a;
        s->info.push = 1;
        s->info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
        s->info.n_bindings = TEXTURES + UBOS;
        s->info.bindings = s->b.data();
        s->info.n_sets = 1;
        s->ex.cb = (VkCommandBuffer)(uintptr_t)0x10;
        s->ex.fence = vk_sync_reserve();
        for (int i = 0; i < TEXTURES; i++) s->ex.tex[1][i] = (uint64_t)(10 + i) | 3ull << 20;
        for (int i = 0; i < UBOS; i++) s->ex.ubo[1][i] = {1, i, GPU + 0x10000 * (uint64_t)i, 256};
        return s;
    }();
    return s;
}

void BM_BindResources(benchmark::State& state) {
    Setup* s = setup();
    DrawCtx* d = dc_cur();
    cmdlog_start(0);
    const uint64_t push0 = d->BS.push;
    uint64_t draws = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        s->ex.ubo[1][0].addr = GPU + 256 * (draws++ & 63);  // the per-draw offset, bound by the walk
        dc_cur()->bind_gen++;
        bind_resources(&s->ex, &s->info);
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_draw"] = ns / (double)draws;
    state.counters["pushes_per_draw"] = (double)(d->BS.push - push0) / (double)draws;
    cmdlog_stop();
}
BENCHMARK(BM_BindResources)->Iterations(200000);

// The signature compare of the same payload bytes alone.
void BM_MemcmpPayload(benchmark::State& state) {
    static uint8_t a[24 * (TEXTURES + UBOS)], b[sizeof a];
    memset(a, 7, sizeof a);
    memcpy(b, a, sizeof a);
    uint64_t draws = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(memcmp(a, b, sizeof a));
        draws++;
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_draw"] = ns / (double)draws;
}
BENCHMARK(BM_MemcmpPayload)->Iterations(200000);

// The same draw repeated with nothing bound in between: every build after the first is skipped
// (its census reported again), in ns per draw.
void BM_SkippedBuild(benchmark::State& state) {
    Setup* s = setup();
    DrawCtx* d = dc_cur();
    cmdlog_start(0);
    dc_cur()->bind_gen++;
    bind_resources(&s->ex, &s->info);
    const uint64_t skip0 = d->BS.bind_skip;
    uint64_t draws = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bind_resources(&s->ex, &s->info);
        draws++;
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_draw"] = ns / (double)draws;
    state.counters["skipped_per_draw"] = (double)(d->BS.bind_skip - skip0) / (double)draws;
    cmdlog_stop();
}
BENCHMARK(BM_SkippedBuild)->Iterations(200000);

// memcmp of the replay-state ranges the layout's descriptors read (what a build skipped after a
// bind op compares).
void BM_MemcmpRanges(benchmark::State& state) {
    Setup* s = setup();
    const RsList* l = rs_list(&s->ex, &s->info);
    std::vector<uint8_t> copy(l->bytes);
    uint32_t at = 0;
    for (int i = 0; i < l->n; i++) {
        memcpy(copy.data() + at, (const uint8_t*)&s->ex + l->r[i].off, l->r[i].len);
        at += l->r[i].len;
    }
    uint64_t draws = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int diff = 0;
        at = 0;
        for (int i = 0; i < l->n; i++) {
            diff |= memcmp(copy.data() + at, (const uint8_t*)&s->ex + l->r[i].off, l->r[i].len);
            at += l->r[i].len;
        }
        benchmark::DoNotOptimize(diff);
        draws++;
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_draw"] = ns / (double)draws;
    state.counters["range_bytes"] = (double)l->bytes;
}
BENCHMARK(BM_MemcmpRanges)->Iterations(200000);

}  // namespace
