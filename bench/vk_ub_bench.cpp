// Uniform updates inside passes on lavapipe, into the no-op command log (the figures are the
// CPU's): one submission of 100,000 updates of 256 bytes, all inside passes (every 64 updates the
// targets change and an attachment clear opens the next pass), per update and with the copies
// each pass batches; beside it memcpy of the same 256 bytes 100,000 times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmdlog.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec_ub.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "bench_smoke.h"

// Builds one command record in memory, once, and replays it unchanged for each iteration. setup()
// makes the pools and two targets and appends the ops through put(); BM_InPassUpdates submits the
// address of the finished words and waits on the fence before submitting again. Its figures come
// from its own clock around the whole loop and from counter differences, so the waits count
// towards the time per update. BM_MemcpySameBytes needs no setup and derives its time per update
// in the same way.
KEZ_BENCH_POINT("copies_per_pass,us_per_update");

namespace {

constexpr int UPDATES = 100'000;
constexpr uint64_t UB_SIZE = 256;
constexpr uint64_t GPU = 0x8000000000ull;
constexpr uint64_t UB_AT = GPU + 0x1000000;  // 64 KiB of uniform ranges, one pool
constexpr int PER_PASS = 64;

// Appends one op as header, payload, then optional trailing bytes. The vector grows by h.size / 8
// words, so nvn_op_size has to cover all three parts in a multiple of 8, or the copies would run
// past the end. Growing may move the words: an address of the record holds only once the last op
// is in.
template <class P>
void put(std::vector<uint64_t>& w, uint32_t op, const P& p, uint64_t extra = 0, const void* data = nullptr) {
    const op_hdr h{op, nvn_op_size(sizeof p + extra)};
    const size_t at = w.size();
    w.resize(at + h.size / 8);
    uint8_t* b = (uint8_t*)&w[at];
    memcpy(b, &h, sizeof h);
    memcpy(b + sizeof h, &p, sizeof p);
    if (extra) memcpy(b + sizeof h + sizeof p, data, extra);
}

struct Setup {
    pool_t tex_pool, ub_pool;
    tex_t target[2];
    // Holds raw addresses of target[], so the Setup must stay where it is as long as the record is
    // replayed; it is never freed.
    std::vector<uint64_t> rec;
};

Setup* setup() {
    static Setup* s = [] {
        // The last argument 0 keeps a driver already chosen in the environment. It has to be set
        // before the Vulkan instance is created, when the loader reads it.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        if (!plat_getenv_size("KEZ_FIX_ZERO")) plat_setenv("KEZ_FIX_ZERO", "0");
        vk_sync_start();
        Setup* s = new Setup;
        const uint32_t gpu_only = NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
        for (pool_t* p : {&s->tex_pool, &s->ub_pool}) {
            *p = pool_t{};
            p->magic = NVN_MAGIC_POOL;
            p->flags = gpu_only;
        }
        s->tex_pool.mem = (uint8_t*)GPU;
        s->tex_pool.size = 0x100000;
        s->ub_pool.mem = (uint8_t*)UB_AT;
        s->ub_pool.size = 0x10000;
        if (!vk_pool_init(&s->tex_pool) || !vk_pool_init(&s->ub_pool)) {
            fprintf(stderr, "vk_ub_bench: pools refused\n");
            exit(1);
        }
        for (int k = 0; k < 2; k++) {
            tex_t& t = s->target[k];
            t.magic = NVN_MAGIC_TEX;
            t.d.target = NVN_TEXTURE_TARGET_2D;
            t.d.format = 37;  // RGBA8
            t.d.width = t.d.height = 16;
            t.d.depth = t.d.levels = 1;
            t.pool = &s->tex_pool;
            t.pool_flags = (uint16_t)gpu_only;
            t.off = k * 0x10000;
            t.mem = s->tex_pool.mem + t.off;
            t.serial = 1;
            nvn_tex_layout(&t.d, &t.L);
        }
        put(s->rec, OP_SCISSOR, p_scissor{0, 0, 8, 8, 0});
        p_clear_color clear{};
        clear.mask = 0xf;
        uint8_t data[UB_SIZE];
        memset(data, 0x3c, sizeof data);
        for (int i = 0; i < UPDATES; i++) {
            // Update 0 opens on target 0, update 64 on target 1, update 128 on target 0 again.
            // 100,000 / 64 gives 1,563 groups, the last with 32 updates.
            if (i % PER_PASS == 0) {
                p_set_rt rt{};
                rt.n = 1;
                rt.color[0] = &s->target[i / PER_PASS % 2];
                put(s->rec, OP_SET_RT, rt);
                put(s->rec, OP_CLEAR_COLOR, clear);
            }
            // Offsets cycle through 256 slots: update 255 writes at 0xff00, the pool's last slot,
            // and update 256 is back at 0. The 64 updates of one group therefore never hit the
            // same slot twice.
            put(s->rec, OP_UPDATE_UB, p_update_ub{UB_AT + (uint64_t)(i % 256) * UB_SIZE, UB_SIZE}, UB_SIZE, data);
        }
        put(s->rec, OP_END, p_jump{});
        // One run first: the targets' images and the snapshot buffers are made, so that a cold
        // first iteration does not stand for the figure.
        const uint64_t h = (uint64_t)(uintptr_t)s->rec.data();
        gfx_vulkan_backend.fence_wait(gfx_vulkan_backend.submit(&h, 1), ~0ull);
        return s;
    }();
    return s;
}

void BM_InPassUpdates(benchmark::State& state) {
    Setup* s = setup();
    const uint64_t h = (uint64_t)(uintptr_t)s->rec.data();
    cmdlog_start(0);
    const OvState& ov = dc_cur()->OV;
    // Baselines, since setup() has already run the record once and the counters carry on from
    // there.
    const uint64_t overlaid0 = ov.c_overlaid, flush0 = ov.c_flush;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint64_t f = gfx_vulkan_backend.submit(&h, 1);
        gfx_vulkan_backend.fence_wait(f, ~0ull);
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    cmdlog_stop();
    // For example, 10 iterations in 200 ms are 2e8 ns over 1,000,000 updates: 0.2 µs each.
    state.counters["us_per_update"] = ns / 1000.0 / ((double)state.iterations() * UPDATES);
    const uint64_t flushes = ov.c_flush - flush0;
    // Without a flush the figure is 0 instead of a division by zero.
    state.counters["copies_per_pass"] = flushes ? (double)(ov.c_overlaid - overlaid0) / (double)flushes : 0.0;
}
BENCHMARK(BM_InPassUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpySameBytes(benchmark::State& state) {
    std::vector<uint8_t> dst((size_t)UB_SIZE * 256), src(UB_SIZE, 0x3c);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Walks the same 256 slots as the recorded updates, so both touch a 64 KiB destination.
        for (int i = 0; i < UPDATES; i++) memcpy(&dst[(size_t)(i % 256) * UB_SIZE], src.data(), UB_SIZE);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["us_per_update"] = ns / 1000.0 / ((double)state.iterations() * UPDATES);
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
