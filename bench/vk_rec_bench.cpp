// The recorder on lavapipe (Mesa's software device, so the figures are CPU costs). First 100,000
// small packets (a pipeline bind, a push of 4 descriptor writes, a draw) written into the ring of
// a live part, the producer's ns a packet, with no-op entry points behind the recorder thread so
// that only the ring is timed; beside them vkCmdDraw called directly into a lavapipe command
// buffer. Then a real frame: a submission of 2,000 draws of the sample's program, the cull mode
// changed before each, replayed through the replay and the recorder (thread on and off) into
// lavapipe, submitted and waited for, after three warm-up frames; beside it the commands the
// replay records for those draws (the cull mode and the draw, checked against the command log)
// recorded directly with Vulkan. Figures: the replaying (or recording) thread's CPU time and the
// wall time a frame, each mode in a child process of its own (the mode is decided once a process);
// with the recorder on, also the share of a core its thread spun through a second with nothing to
// record after the frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nvn/gfx.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "vk_bench_draws.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("cmds_per_frame,ns_per_draw,producer_ns_per_packet");

namespace {

constexpr int PACKETS = 100000;
constexpr int FRAME_STEPS = 2000;
constexpr int FRAME_OUTS = 10;  // the figures a frame child writes back
// Timed frames a mode; VK_REC_BENCH_FRAMES sets more for a profile of the replay alone.
int frames() {
    static const int n = [] {
        const char* e = getenv("VK_REC_BENCH_FRAMES");
        const int v = e ? atoi(e) : 0;
        return v > 0 ? v : 20;
    }();
    return n;
}

VkCtx* ctx() {
    static VkCtx* c = [] {
        bench_vk_device("vk_rec_bench");
        vk_sync_start();
        return vk_ctx();
    }();
    return c;
}

VKAPI_ATTR void VKAPI_CALL nop_bind(VkCommandBuffer, VkPipelineBindPoint, VkPipeline) {}
VKAPI_ATTR void VKAPI_CALL nop_draw(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}
VKAPI_ATTR void VKAPI_CALL nop_push(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t, uint32_t,
                                    const VkWriteDescriptorSet*) {}
VKAPI_ATTR VkResult VKAPI_CALL nop_begin(VkCommandBuffer, const VkCommandBufferBeginInfo*) { return VK_SUCCESS; }

// Runs body in a child (its own recorder mode); the child writes n doubles back.
bool in_child(const char* recorder, void (*body)(double* out), double* out, int n) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        plat_setenv("KEZ_VK_RECORDER", recorder);
        double r[FRAME_OUTS] = {};
        body(r);
        ssize_t w = write(fds[1], r, sizeof(double) * (size_t)n);
        _exit(w == (ssize_t)(sizeof(double) * (size_t)n) ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], out, sizeof(double) * (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == (ssize_t)(sizeof(double) * (size_t)n) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Producer ns a packet: bind, push of 4 writes, draw, repeated, the thread making no-op calls.
void ring_packets(double* out) {
    RecVk t = *rec_vk();
    t.vkCmdBindPipeline = nop_bind;
    t.vkCmdDraw = nop_draw;
    t.vkBeginCommandBuffer = nop_begin;
    rec_vk_use(&t);
    const VkCommandBuffer cb = (VkCommandBuffer)(uintptr_t)0x1000;
    rec_begin(cb, 1, 0, 0);
    VkDescriptorBufferInfo bi[4] = {};
    VkWriteDescriptorSet w[4] = {};
    for (int i = 0; i < 4; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstBinding = (uint32_t)i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[i].pBufferInfo = &bi[i];
    }
    // Warm: the ring's pages in memory (a running game's ring went round long ago) and one round
    // of the packets written and made.
    const uintptr_t ring0 = (uintptr_t)rec_ring() & ~(uintptr_t)4095, ring1 = (uintptr_t)(rec_ring() + REC_RING_WORDS);
    if (madvise((void*)ring0, ring1 - ring0, MADV_POPULATE_WRITE) != 0) exit(1);
    const uint32_t me = plat_thread_id();
    uint64_t t0 = 0, t1 = 0, c0 = 0, c1 = 0;
    for (int round = 0; round < 2; round++) {
        t0 = plat_now_ns();
        c0 = plat_thread_cpu_ns(me);
        for (int i = 0; i < PACKETS / 3; i++) {
            rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipeline)(uintptr_t)(i + 1));
            rec_push(nop_push, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)(uintptr_t)1, 0, 4, w);
            rc_vkCmdDraw(cb, 3, 1, 0, 0);
        }
        t1 = plat_now_ns();
        c1 = plat_thread_cpu_ns(me);
        rec_drain();
    }
    out[0] = (double)(t1 - t0) / (PACKETS / 3 * 3);
    out[1] = (double)(plat_now_ns() - t0) / (PACKETS / 3 * 3);
    out[2] = (double)(c1 - c0) / (PACKETS / 3 * 3);
}

void BM_RingPackets(benchmark::State& state) {
    double r[3] = {};
    for (auto _ : state)
        if (!in_child("1", ring_packets, r, 3)) state.SkipWithError("the child failed");
    state.counters["producer_ns_per_packet"] = r[0];
    state.counters["producer_cpu_ns_per_packet"] = r[2];
    state.counters["drained_ns_per_packet"] = r[1];
    if (r[0] <= 0) state.SkipWithError("no packet timed");
}
BENCHMARK(BM_RingPackets)->Iterations(1)->Unit(benchmark::kMillisecond);

// vkCmdDraw into a lavapipe command buffer, recorded only, never submitted: ns a draw.
void direct_draws(double* out) {
    VkCtx* c = ctx();
    VkCommandPool pool;
    VkCommandBuffer cb;
    if (vk_command_pool_new(&pool) != VK_SUCCESS || vk_command_buffer_new(pool, &cb) != VK_SUCCESS) exit(1);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // The second round, into the memory the first one's commands left to the pool.
    const uint32_t me = plat_thread_id();
    for (int round = 0; round < 2; round++) {
        vkBeginCommandBuffer(cb, &bi);
        const uint64_t t0 = plat_now_ns(), c0 = plat_thread_cpu_ns(me);
        for (int i = 0; i < PACKETS; i++) vkCmdDraw(cb, 3, 1, 0, 0);
        out[0] = (double)(plat_now_ns() - t0) / PACKETS;
        out[1] = (double)(plat_thread_cpu_ns(me) - c0) / PACKETS;
        vkEndCommandBuffer(cb);
        vkResetCommandBuffer(cb, 0);
    }
    vkDestroyCommandPool(c->device, pool, nullptr);
}

void BM_DirectVkCmdDraw(benchmark::State& state) {
    double r[2] = {};
    for (auto _ : state)
        if (!in_child("0", direct_draws, r, 2)) state.SkipWithError("the child failed");
    state.counters["ns_per_draw"] = r[0];
    state.counters["cpu_ns_per_draw"] = r[1];
}
BENCHMARK(BM_DirectVkCmdDraw)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a real frame ----

constexpr int FRAME_DRAWS = 2000;

// The recorder thread's id, found by its name; 0 when it does not run.
uint32_t recorder_tid() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    uint32_t tid = 0;
    while (dirent* e = readdir(d)) {
        char path[300], name[32] = {};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        FILE* f = fopen(path, "r");
        if (!f) continue;
        if (fgets(name, sizeof name, f) && strncmp(name, "vk recorder", 11) == 0) tid = (uint32_t)atoi(e->d_name);
        fclose(f);
    }
    closedir(d);
    return tid;
}

// frames() replays of the frame, each waited for, after 3 warm-up frames. out: the replaying
// thread's CPU ms and wall ms a frame, the commands the frame records; with the recorder on, its
// thread's CPU ms a frame, the replaying thread's ms a frame waiting in drains (the frame's end
// mostly) and the wake-ups it made a frame.
void real_frames(double* out) {
    BenchDraws* d = new BenchDraws(FRAME_DRAWS);
    d->setup("vk_rec_bench");
    // The direct recording stands for the same commands only while the replay records these.
    if (d->two_cmds != bench_draws_two_cmds()) {
        fprintf(stderr, "vk_rec_bench: the replay records other commands a draw: %s\n", d->two_cmds.c_str());
        exit(1);
    }
    cmdlog_start(0);
    BenchDraws::run(d->h_two);
    out[2] = (double)cmdlog_count();
    cmdlog_stop();
    // Warm: three frames, and the recorder's ring in memory as a running game has it once the ring
    // went round (about 200 of these frames): a frame written into ring pages never touched before
    // pays their first faults.
    for (int i = 0; i < 3; i++) BenchDraws::run(d->h_two);
    const uintptr_t ring0 = (uintptr_t)rec_ring() & ~(uintptr_t)4095, ring1 = (uintptr_t)(rec_ring() + REC_RING_WORDS);
    if (rec_mode() == 1 && madvise((void*)ring0, ring1 - ring0, MADV_POPULATE_WRITE) != 0) {
        perror("vk_rec_bench: madvise");
        exit(1);
    }
    const uint32_t me = plat_thread_id(), rt = recorder_tid();
    RecStats r0, r1;
    rec_stats_read(&r0);
    uint64_t cpu = 0, wall = 0;
    const uint64_t rc0 = rt ? plat_thread_cpu_ns(rt) : 0;
    for (int f = 0; f < frames(); f++) {
        const uint64_t c0 = plat_thread_cpu_ns(me), w0 = plat_now_ns();
        BenchDraws::run(d->h_two);
        cpu += plat_thread_cpu_ns(me) - c0;
        wall += plat_now_ns() - w0;
    }
    const uint64_t rc1 = rt ? plat_thread_cpu_ns(rt) : 0;
    out[0] = (double)cpu / frames() / 1e6;
    out[1] = (double)wall / frames() / 1e6;
    rec_stats_read(&r1);
    out[4] = (double)(r1.sleeps - r0.sleeps) / frames();
    out[5] = (double)(r1.spin_ns - r0.spin_ns) / frames() / 1e6;
    out[6] = (double)(rc1 - rc0) / frames() / 1e6;
    out[7] = (double)(r1.drain_ns - r0.drain_ns) / frames() / 1e6;
    out[8] = (double)(r1.wakes - r0.wakes) / frames();
    out[9] = (double)(r1.drains - r0.drains) / frames();
    // Then a second with nothing to record: the share of a core the recorder thread spins idle.
    RecStats s0, s1;
    rec_stats_read(&s0);
    const uint64_t i0 = plat_now_ns();
    plat_sleep_ns(1000000000);
    rec_stats_read(&s1);
    out[3] = (double)(s1.spin_ns - s0.spin_ns) * 100 / (double)(plat_now_ns() - i0);
}

// The frame's draws recorded directly (recorded only, never submitted), after 3 warm-up frames. Each
// frame re-records the same command buffer, whose begin frees the last frame's commands, as the
// replay's begin does.
void direct_frames(double* out) {
    VkCtx* c = ctx();
    VkCommandPool pool;
    VkCommandBuffer cb;
    if (vk_command_pool_new(&pool) != VK_SUCCESS || vk_command_buffer_new(pool, &cb) != VK_SUCCESS) exit(1);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    const uint32_t me = plat_thread_id();
    uint64_t cpu = 0, wall = 0;
    for (int f = -3; f < frames(); f++) {
        const uint64_t c0 = plat_thread_cpu_ns(me), w0 = plat_now_ns();
        vkBeginCommandBuffer(cb, &bi);
        for (int i = 0; i < FRAME_DRAWS; i++) bench_draws_cull_and_draw(cb, i);
        vkEndCommandBuffer(cb);
        if (f >= 0) {
            cpu += plat_thread_cpu_ns(me) - c0;
            wall += plat_now_ns() - w0;
        }
    }
    vkDestroyCommandPool(c->device, pool, nullptr);
    out[0] = (double)cpu / frames() / 1e6;
    out[1] = (double)wall / frames() / 1e6;
    out[2] = 2.0 * FRAME_DRAWS;
}

void frame_bench(benchmark::State& state, const char* recorder, void (*body)(double*)) {
    double r[FRAME_OUTS] = {};
    for (auto _ : state)
        if (!in_child(recorder, body, r, FRAME_OUTS)) state.SkipWithError("the child failed");
    state.counters["cpu_ms_per_frame"] = r[0];
    state.counters["wall_ms_per_frame"] = r[1];
    state.counters["cmds_per_frame"] = r[2];
    if (body == real_frames && strcmp(recorder, "1") == 0) {
        state.counters["idle_spin_pct_of_core"] = r[3];
        state.counters["rec_sleeps_per_frame"] = r[4];
        state.counters["rec_spin_ms_per_frame"] = r[5];
        state.counters["rec_thread_cpu_ms_per_frame"] = r[6];
        state.counters["drain_ms_per_frame"] = r[7];
        state.counters["wakes_per_frame"] = r[8];
        state.counters["drains_per_frame"] = r[9];
    }
}

void BM_FrameRecorderOn(benchmark::State& state) { frame_bench(state, "1", real_frames); }
BENCHMARK(BM_FrameRecorderOn)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FrameRecorderOff(benchmark::State& state) { frame_bench(state, "0", real_frames); }
BENCHMARK(BM_FrameRecorderOff)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FrameDirect(benchmark::State& state) { frame_bench(state, "0", direct_frames); }
BENCHMARK(BM_FrameDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
