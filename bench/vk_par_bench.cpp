// One pass of 4,000 draws on lavapipe (Mesa's software device, so the figures are CPU costs),
// recorded without slices (KEZ_REPLAY_THREADS=0) and in slices by 1, 2, 4 and 8 threads: the wall
// time of the submission's recording a pass (the walk, the slices, the submit; not the GPU's
// work, which is waited for outside the timing). Each thread count runs in a child of its own (the
// count is read once a process); its first pass leaves the history that makes the later ones
// sliced and its second starts the slice workers and their contexts: neither is timed. The median
// pass stands beside the mean (a loaded machine stretches a few passes), with the replay thread's
// processor time, and each sliced count prints both beside the unsliced ones as ratios. The draws
// are the sample game's coloured-vertex triangles, one vertex buffer, each draw starting at
// another triangle, a scissor change every 16 draws. The sliced counts also print their first
// sliced pass (the workers' and draw contexts' start). Then the same pass at sizes from 64 to
// 4,000 draws, unsliced and on 2 and 4 threads, printed as a table with the smallest pass that gains.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_smoke.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "shader_set.h"
#include "gpu/device/vk.h"
#include "present/vk_backend.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_exec_par.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"

#include "sample_shaders.inc"
#include "sample_program.h"

KEZ_BENCH_POINT("median_ms");

namespace {

constexpr int DRAWS = 4000;
constexpr int TRIANGLES = 1000;
constexpr int WARM = 2;     // untimed passes: the history, then the workers' start
constexpr int PASSES_MAX = 24;
const int PASSES = bench_smoke() ? 2 : PASSES_MAX;  // timed, after those (2 in a smoke run)
// VK_PAR_BENCH_REPEAT=n (for a profile): each child submits its pass n times more after the timing.
int repeat_passes() {
    const char* v = getenv("VK_PAR_BENCH_REPEAT");
    return v ? atoi(v) : 0;
}
constexpr uint32_t SIZE = 64;
constexpr uint64_t HOST = 0x5200000000ull;
constexpr uint64_t GPU_WINDOW = 0x8000000000ull;

using Vtx = ColourVtx;

// The records of one submission, ended by OP_END.
struct Recs {
    std::vector<uint64_t> w;
    template <class P>
    void add(uint32_t op, const P& p) {
        const op_hdr h{op, nvn_op_size(sizeof p)};
        const size_t at = w.size();
        w.resize(at + h.size / 8);
        memcpy(&w[at], &h, sizeof h);
        memcpy((uint8_t*)&w[at] + sizeof h, &p, sizeof p);
    }
    void end() {
        const op_hdr e{OP_END, 8};
        w.push_back(0);
        memcpy(&w.back(), &e, sizeof e);
    }
};

pool_t make_pool(uint32_t flags, uint64_t mem, uint64_t size) {
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = flags;
    p.mem = (uint8_t*)mem;
    p.game_mem = (flags & NVN_MEMORY_POOL_FLAGS_PHYSICAL) ? nullptr : (uint8_t*)mem;
    p.size = size;
    return p;
}

// The pass: target, clear, program, vertex layout and buffer, then DRAWS draws.
struct Scene {
    pool_t host{}, gpu{};
    tex_t target{};
    SampleColourProgram prog{4243};
    Recs recs;

    bool init(int draws) {
        void* m = mmap((void*)HOST, 0x20000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        if (m != (void*)HOST) return false;
        Vtx* v = (Vtx*)m;
        for (int t = 0; t < TRIANGLES; t++) {
            const float x = (float)(t % 32) / 16.0f - 1.0f, y = (float)(t / 32 % 32) / 16.0f - 1.0f;
            const float c[4] = {(float)(t & 7) / 7.0f, (float)(t >> 3 & 7) / 7.0f, 0.5f, 1.0f};
            const float p[3][2] = {{x, y}, {x + 0.25f, y}, {x, y + 0.25f}};
            for (int k = 0; k < 3; k++) v[t * 3 + k] = Vtx{{p[k][0], p[k][1], 0}, {c[0], c[1], c[2], c[3]}};
        }
        host = make_pool(NVN_MEMORY_POOL_FLAGS_CPU_CACHED, HOST, 0x20000);
        if (vk_pool_init(&host) != 1) return false;
        gpu = make_pool(NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS, GPU_WINDOW, 1ull << 30);
        target.magic = NVN_MAGIC_TEX;
        target.d.target = NVN_TEXTURE_TARGET_2D;
        target.d.format = 37;  // RGBA8
        target.d.width = target.d.height = SIZE;
        target.d.depth = target.d.levels = 1;
        target.d.swizzle_r = NVN_TEXTURE_SWIZZLE_R, target.d.swizzle_g = NVN_TEXTURE_SWIZZLE_G;
        target.d.swizzle_b = NVN_TEXTURE_SWIZZLE_B, target.d.swizzle_a = NVN_TEXTURE_SWIZZLE_A;
        target.pool = &gpu;
        target.off = 0x40000;
        target.mem = gpu.mem + target.off;
        target.pool_flags = (uint16_t)gpu.flags;
        nvn_tex_layout(&target.d, &target.L);
        target.serial = 1;

        const float black[4] = {0, 0, 0, 1};
        colour_setup([&](uint32_t op, const auto& p) { recs.add(op, p); }, &target, black, &prog.p, HOST,
                     TRIANGLES * 3 * sizeof(Vtx));
        for (int i = 0; i < draws; i++) {
            if (i % 16 == 0) recs.add(OP_SCISSOR, p_scissor{0, 0, (int32_t)SIZE - (i / 16 % 8), (int32_t)SIZE, 0});
            recs.add(OP_DRAW, p_draw{4, (i * 7 % TRIANGLES) * 3, 3, 0, 1});
        }
        recs.end();
        return true;
    }
};

// In a child with KEZ_REPLAY_THREADS=threads: WARM + PASSES passes, each submitted and waited
// for; out[0] = mean wall ms of the submission call over the timed passes, out[1] = the median,
// out[2] = slices a timed pass, out[3] = the replay thread's own recording ms a timed pass
// (slices it took itself), out[4] = its ms waiting for the workers' slices a timed pass, out[5] =
// its ms collecting the pass, out[6] = its ms executing the slices and ending the pass, out[7] =
// the median processor ms of the replay thread in the submission call (what bounds the pass when
// the workers have processors of their own; the wall time counts the machine's other work too).
// out[8] = the wall ms of the second untimed pass, which starts the workers and their draw
// contexts; out[9] the replay thread's processor ms in it. out[10..13]: ns a draw recorded into a slice,
// wall then processor, by the replay thread and by the workers; out[14] the workers' share of the
// sliced draws; out[15] the workers' processor ms recording a pass. draws: the pass's draws; min_draws: the
// smallest pass that is sliced (0: the runtime's threshold).
constexpr int OUT_N = 16;
bool in_child(const char* threads, double* out, int draws = DRAWS, int min_draws = 0) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        plat_setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
        plat_setenv("KEZ_REPLAY_THREADS", threads);
        plat_setenv("KEZ_PIPE_SYNC", "1");
        double r[OUT_N] = {0, 1e300};
        static Scene s;
        if (!vk_init() || !s.init(draws)) _exit(1);
        if (min_draws) {
            ParSeams ps{};
            ps.min_draws = min_draws;
            par_seams(&ps);
        }
        vk_sync_start();
        gfx_backend_use(&gfx_vulkan_backend);
        const uint64_t handle = (uint64_t)(uintptr_t)s.recs.w.data();
        ParPerf p0{}, p1{};
        double each[PASSES_MAX], cpu[PASSES_MAX];
        const uint32_t self = plat_thread_id();
        for (int p = 0; p < WARM + PASSES; p++) {
            if (p == WARM) par_perf_read(&p0);
            const uint64_t t0 = plat_now_ns(), c0 = plat_thread_cpu_ns(self);
            const uint64_t f = gfx_vulkan_backend.submit(&handle, 1);
            const double ms = (double)(plat_now_ns() - t0) / 1e6;
            const double cpu_ms = (double)(plat_thread_cpu_ns(self) - c0) / 1e6;
            if (!gfx_vulkan_backend.fence_wait(f, ~0ull)) _exit(1);
            if (p == 1) r[8] = ms, r[9] = cpu_ms;
            if (p < WARM) continue;
            r[0] += ms / PASSES;
            each[p - WARM] = ms;
            cpu[p - WARM] = cpu_ms;
        }
        for (int p = 0, n = repeat_passes(); p < n; p++)
            if (!gfx_vulkan_backend.fence_wait(gfx_vulkan_backend.submit(&handle, 1), ~0ull)) _exit(1);
        std::sort(each, each + PASSES);
        std::sort(cpu, cpu + PASSES);
        r[1] = (each[PASSES / 2 - 1] + each[PASSES / 2]) / 2;
        r[7] = (cpu[PASSES / 2 - 1] + cpu[PASSES / 2]) / 2;
        par_perf_read(&p1);
        r[2] = (double)(p1.slices - p0.slices) / PASSES;
        r[3] = (double)(p1.t_own - p0.t_own) / 1e6 / PASSES;
        r[4] = (double)(p1.t_wait - p0.t_wait) / 1e6 / PASSES;
        r[5] = (double)(p1.t_collect - p0.t_collect) / 1e6 / PASSES;
        r[6] = (double)(p1.t_exec - p0.t_exec) / 1e6 / PASSES;
        // Per draw recorded into a slice: the replay thread's wall and processor ns, the workers'.
        const double od = (double)(p1.own_draws - p0.own_draws), wd = (double)(p1.w_draws - p0.w_draws);
        if (od > 0) r[10] = (double)(p1.t_own - p0.t_own) / od, r[11] = (double)(p1.cpu_own - p0.cpu_own) / od;
        if (wd > 0) r[12] = (double)(p1.w_t_rec - p0.w_t_rec) / wd, r[13] = (double)(p1.w_cpu_rec - p0.w_cpu_rec) / wd;
        r[14] = (od + wd) > 0 ? wd / (od + wd) : 0;
        r[15] = (double)(p1.w_cpu_rec - p0.w_cpu_rec) / 1e6 / PASSES;
        const ssize_t w = write(fds[1], r, sizeof r);
        _exit(w == (ssize_t)sizeof r ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], out, OUT_N * sizeof(double));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == (ssize_t)(OUT_N * sizeof(double)) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double g_unsliced_median, g_unsliced_cpu;  // the anchors, from the first benchmark of the run

void BM_Pass4000Draws(benchmark::State& state, const char* threads) {
    double r[OUT_N] = {};
    for (auto _ : state)
        if (!in_child(threads, r)) state.SkipWithError("the child failed");
    const bool sliced = strcmp(threads, "0") != 0;
    if (!sliced) g_unsliced_median = r[1], g_unsliced_cpu = r[7];
    if (sliced && r[2] <= 0) state.SkipWithError("no pass was sliced");
    state.counters["ms_per_pass"] = r[0];
    state.counters["median_ms"] = r[1];
    state.counters["replay_cpu_ms"] = r[7];
    if (sliced && g_unsliced_cpu > 0 && r[7] > 0) state.counters["x_less_replay_cpu"] = g_unsliced_cpu / r[7];
    if (sliced && g_unsliced_median > 0 && r[1] > 0)
        state.counters["x_faster_than_unsliced"] = g_unsliced_median / r[1];
    state.counters["slices_per_pass"] = r[2];
    state.counters["own_ms"] = r[3];
    state.counters["wait_ms"] = r[4];
    state.counters["collect_ms"] = r[5];
    state.counters["exec_ms"] = r[6];
    if (sliced) {
        state.counters["own_ns_per_draw"] = r[10];
        state.counters["own_cpu_ns_per_draw"] = r[11];
        state.counters["worker_ns_per_draw"] = r[12];
        state.counters["worker_cpu_ns_per_draw"] = r[13];
        state.counters["worker_share"] = r[14];
        state.counters["worker_cpu_ms"] = r[15];
        state.counters["start_pass_ms"] = r[8];
        state.counters["start_pass_replay_cpu_ms"] = r[9];
    }
}
BENCHMARK_CAPTURE(BM_Pass4000Draws, without_slices, "0")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pass4000Draws, slices_1_thread, "1")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pass4000Draws, slices_2_threads, "2")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pass4000Draws, slices_4_threads, "4")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pass4000Draws, slices_8_threads, "8")->Iterations(1)->Unit(benchmark::kMillisecond);

// The threshold: passes of 64 to 4,000 draws, each sliced from 32 draws on (a seam) by 2 and 4
// threads beside the same pass unsliced, which runs first for each size. A sliced size whose
// median pass is faster than its unsliced one gains; the last size prints the sweep as a table with
// the smallest pass that gains on 4 threads and on 2 (read on free cores for the threshold).
constexpr int SWEEP[] = {64, 128, 256, 512, 1024, 2048, 4000};
constexpr int SWEEP_N = (int)(sizeof SWEEP / sizeof SWEEP[0]);
double g_size_median[SWEEP_N][3], g_size_cpu[SWEEP_N][3];  // by size, then unsliced, 2, 4 threads

int sweep_at(int draws) {
    for (int k = 0; k < SWEEP_N; k++)
        if (SWEEP[k] == draws) return k;
    return 0;
}

void print_sweep() {
    printf("\npass slicing sweep (median ms of the pass; x: unsliced / sliced)\n");
    printf("%6s %10s %10s %10s %7s %7s\n", "draws", "unsliced", "2 threads", "4 threads", "x2", "x4");
    int gain[3] = {0, 0, 0};
    for (int k = 0; k < SWEEP_N; k++) {
        const double* m = g_size_median[k];
        const double x2 = m[1] > 0 ? m[0] / m[1] : 0, x4 = m[2] > 0 ? m[0] / m[2] : 0;
        printf("%6d %10.3f %10.3f %10.3f %7.2f %7.2f\n", SWEEP[k], m[0], m[1], m[2], x2, x4);
        // The smallest size from which every larger one gains too.
        if (x2 <= 1.0) gain[1] = 0; else if (!gain[1]) gain[1] = SWEEP[k];
        if (x4 <= 1.0) gain[2] = 0; else if (!gain[2]) gain[2] = SWEEP[k];
    }
    printf("smallest pass that gains from it on: 4 threads %d draws, 2 threads %d draws (0: none); the runtime "
           "slices from %d\n\n",
           gain[2], gain[1], PAR_MIN_DRAWS);
    fflush(stdout);
}

void BM_PassSize(benchmark::State& state) {
    const int draws = (int)state.range(0), threads = (int)state.range(1);
    const int k = sweep_at(draws), col = threads == 2 ? 1 : threads == 4 ? 2 : 0;
    char t[8];
    snprintf(t, sizeof t, "%d", threads);
    double r[OUT_N] = {};
    for (auto _ : state)
        if (!in_child(t, r, draws, 32)) state.SkipWithError("the child failed");
    if (threads && r[2] <= 0) state.SkipWithError("no pass was sliced");
    g_size_median[k][col] = r[1];
    g_size_cpu[k][col] = r[7];
    state.counters["median_ms"] = r[1];
    state.counters["replay_cpu_ms"] = r[7];
    state.counters["slices_per_pass"] = r[2];
    if (threads && g_size_median[k][0] > 0 && r[1] > 0) {
        state.counters["x_faster_than_unsliced"] = g_size_median[k][0] / r[1];
        state.counters["x_less_replay_cpu"] = g_size_cpu[k][0] / r[7];
    }
    if (k == SWEEP_N - 1 && threads == 4) print_sweep();
}
// The smallest and the largest alone in a smoke run.
std::vector<int64_t> sweep_sizes() {
    if (bench_smoke()) return {SWEEP[0], SWEEP[SWEEP_N - 1]};
    return {SWEEP, SWEEP + SWEEP_N};
}
BENCHMARK(BM_PassSize)
    ->ArgsProduct({sweep_sizes(), {0, 2, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
