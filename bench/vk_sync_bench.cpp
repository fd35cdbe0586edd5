// Timeline submission on lavapipe (Mesa's software device, so the figures are the CPU cost of the
// bookkeeping, the driver and the thread hand-offs, not a GPU's): 10,000 empty submissions each
// waited for through the completion thread (µs a round trip) beside a bare vkQueueSubmit2 +
// vkWaitSemaphores loop on a timeline semaphore of its own, which runs first and is the anchor:
// each prints its wall time, the timing thread's CPU time and the whole process's CPU time (the
// recorder's and the completion thread's included) a round trip, and the submission its ratios to
// the anchor's; callbacks queued for a value already done (callbacks a second) beside a plain
// mutex and condition-variable hand-off to a thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "nvn/gfx.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_sync.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("wall_us,items_per_second");

namespace {

constexpr int ROUND_TRIPS = 10000;
constexpr int BATCH = 1000;

VkCtx* ctx() {
    static VkCtx* c = [] {
        bench_vk_device("vk_sync_bench");
        vk_sync_start();
        return vk_ctx();
    }();
    return c;
}

// Wall, timing-thread CPU and process CPU time of a loop, µs a round trip.
struct Trip {
    uint64_t w0, c0;
    std::clock_t p0;
    uint32_t self;
    Trip() : w0(plat_now_ns()), c0(plat_thread_cpu_ns(plat_thread_id())), p0(std::clock()), self(plat_thread_id()) {}
    void end(benchmark::State& state, double out[3]) {
        const double n = (double)state.iterations();
        out[0] = (double)(plat_now_ns() - w0) / 1e3 / n;
        out[1] = (double)(plat_thread_cpu_ns(self) - c0) / 1e3 / n;
        out[2] = (double)(std::clock() - p0) * 1e6 / CLOCKS_PER_SEC / n;
        state.counters["wall_us"] = out[0];
        state.counters["thread_cpu_us"] = out[1];
        state.counters["process_cpu_us"] = out[2];
    }
};
double g_bare[3];  // the anchor, from the first benchmark of the run

void BM_BareSubmitAndWaitSemaphore(benchmark::State& state) {
    VkCtx* c = ctx();
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    si.pNext = &ti;
    VkSemaphore sem;
    if (vkCreateSemaphore(c->device, &si, nullptr, &sem) != VK_SUCCESS) {
        state.SkipWithError("no semaphore");
        return;
    }
    uint64_t value = 0;
    Trip trip;
    for (auto _ : state) {
        value++;
        VkSemaphoreSubmitInfo sig{};
        sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        sig.semaphore = sem;
        sig.value = value;
        sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkSubmitInfo2 sub{};
        sub.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        sub.signalSemaphoreInfoCount = 1;
        sub.pSignalSemaphoreInfos = &sig;
        vk_queue_lock();
        vkQueueSubmit2(c->gfx_queue, 1, &sub, VK_NULL_HANDLE);
        vk_queue_unlock();
        VkSemaphoreWaitInfo wi{};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &sem;
        wi.pValues = &value;
        vkWaitSemaphores(c->device, &wi, UINT64_MAX);
    }
    trip.end(state, g_bare);
    vkDestroySemaphore(c->device, sem, nullptr);
}
BENCHMARK(BM_BareSubmitAndWaitSemaphore)->Iterations(ROUND_TRIPS)->Unit(benchmark::kMicrosecond);

void BM_SubmitAndWait(benchmark::State& state) {
    ctx();
    // Warm: the first submissions claim the command buffers and start the recorder.
    for (int i = 0; i < 100; i++) vk_sync_fence_wait(vk_sync_submit(nullptr, 0), ~0ull);
    Trip trip;
    for (auto _ : state) benchmark::DoNotOptimize(vk_sync_fence_wait(vk_sync_submit(nullptr, 0), ~0ull));
    double r[3];
    trip.end(state, r);
    if (g_bare[0] > 0) {
        state.counters["x_bare_wall"] = r[0] / g_bare[0];
        state.counters["x_bare_thread_cpu"] = r[1] / g_bare[1];
        state.counters["x_bare_process_cpu"] = r[2] / g_bare[2];
    }
}
BENCHMARK(BM_SubmitAndWait)->Iterations(ROUND_TRIPS)->Unit(benchmark::kMicrosecond);

PlatEvent g_batch_done;
int g_ran;

void count(void*) {
    if (++g_ran == BATCH) plat_event_set(&g_batch_done);
}

// Batches of callbacks for a done value, each batch waited for.
void BM_CallbacksOnDoneFences(benchmark::State& state) {
    ctx();
    plat_event_init(&g_batch_done, 0, 0);
    const uint64_t v = vk_sync_submit(nullptr, 0);
    vk_sync_fence_wait(v, ~0ull);
    for (auto _ : state) {
        g_ran = 0;
        for (int i = 0; i < BATCH; i++) vk_completion_add(v, count, nullptr);
        plat_event_wait(&g_batch_done);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_CallbacksOnDoneFences)->Unit(benchmark::kMicrosecond);

// The same batches handed to a thread through a mutex, a condition variable and a queue.
void BM_MutexCondvarHandoff(benchmark::State& state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<void (*)(void*)> q;
    bool stop = false;
    plat_event_init(&g_batch_done, 0, 0);
    std::thread worker([&] {
        std::unique_lock<std::mutex> l(mu);
        for (;;) {
            cv.wait(l, [&] { return stop || !q.empty(); });
            if (q.empty()) return;
            void (*fn)(void*) = q.front();
            q.pop_front();
            l.unlock();
            fn(nullptr);
            l.lock();
        }
    });
    for (auto _ : state) {
        g_ran = 0;
        for (int i = 0; i < BATCH; i++) {
            std::lock_guard<std::mutex> l(mu);
            q.push_back(count);
            cv.notify_all();
        }
        plat_event_wait(&g_batch_done);
    }
    {
        std::lock_guard<std::mutex> l(mu);
        stop = true;
        cv.notify_all();
    }
    worker.join();
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_MutexCondvarHandoff)->Unit(benchmark::kMicrosecond);

}  // namespace
