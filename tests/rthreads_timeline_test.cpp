// The timeline's hand-offs between threads, without Vulkan, so that ThreadSanitizer sees them: the
// submitting threads, the "vk recorder" thread, the "vk completion" thread and fence waiters. The
// device's start, the walk, the memory steps and the timeline semaphore's calls are wrapped at link
// time; the recorder's entry points are fakes (rec_vk_use) whose queue submission hands the value
// to a fake GPU thread, which signals it at once or holds it until the case lets it go. A wrap of
// the condition wait tells when the waiters sleep, so a case forces the interleaving it asserts (a
// value passed while waiters sleep on it, a value passed before they come) and waits on events.
// The waiters wait without a limit, so a lost wake-up hangs the case (ctest's time-out bounds it).
// Each case runs in a child of its own: the timeline and its threads live for the life of a
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/device/vk.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "vkdev_util.h"

namespace {

constexpr uint64_t BOUND_NS = 60000000000ull;  // bounds a hang only

// The fake GPU: values handed to it by queue submissions, signalled in order by its thread.
struct Gpu {
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint64_t> todo;
    uint64_t counter = 0;
    uint64_t hold_from = ~0ull;  // values from here on wait until released
    std::atomic<int> submits{0}, draws{0};
};
Gpu g_gpu;

void gpu_main() {
    std::unique_lock<std::mutex> l(g_gpu.m);
    for (;;) {
        g_gpu.cv.wait(l, [] { return !g_gpu.todo.empty() && g_gpu.todo.front() < g_gpu.hold_from; });
        const uint64_t v = g_gpu.todo.front();
        g_gpu.todo.pop_front();
        if (v > g_gpu.counter) g_gpu.counter = v;
        g_gpu.cv.notify_all();
    }
}

void gpu_hold(uint64_t from) {
    std::lock_guard<std::mutex> l(g_gpu.m);
    g_gpu.hold_from = from;
    g_gpu.cv.notify_all();
}

VKAPI_ATTR VkResult VKAPI_CALL fake_begin(VkCommandBuffer, const VkCommandBufferBeginInfo*) { return VK_SUCCESS; }
VKAPI_ATTR VkResult VKAPI_CALL fake_end(VkCommandBuffer) { return VK_SUCCESS; }
VKAPI_ATTR void VKAPI_CALL fake_draw(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) { g_gpu.draws++; }
VKAPI_ATTR VkResult VKAPI_CALL fake_submit(VkQueue, uint32_t n, const VkSubmitInfo2* si, VkFence) {
    g_gpu.submits++;
    std::lock_guard<std::mutex> l(g_gpu.m);
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t k = 0; k < si[i].signalSemaphoreInfoCount; k++) g_gpu.todo.push_back(si[i].pSignalSemaphoreInfos[k].value);
    g_gpu.cv.notify_all();
    return VK_SUCCESS;
}

VkCtx g_ctx;
std::atomic<uint64_t> g_handles{0x1000};
std::atomic<int> g_walk_draws{0};  // draws the next walks record (0: the part records nothing)

// Waiters announce themselves; the wrap of the condition wait counts them asleep.
thread_local bool t_waiter;
std::atomic<int> g_asleep{0};

}  // namespace

extern "C" {
VkResult __wrap_vkGetSemaphoreCounterValue(VkDevice, VkSemaphore, uint64_t* v) {
    std::lock_guard<std::mutex> l(g_gpu.m);
    *v = g_gpu.counter;
    return VK_SUCCESS;
}
VkResult __wrap_vkWaitSemaphores(VkDevice, const VkSemaphoreWaitInfo* wi, uint64_t timeout) {
    std::unique_lock<std::mutex> l(g_gpu.m);
    const uint64_t want = wi->pValues[0];
    const bool ok = g_gpu.cv.wait_for(l, std::chrono::nanoseconds(timeout > BOUND_NS ? BOUND_NS : timeout),
                                      [want] { return g_gpu.counter >= want; });
    return ok ? VK_SUCCESS : VK_TIMEOUT;
}
VkResult __wrap_vkEndCommandBuffer(VkCommandBuffer) { return VK_SUCCESS; }
}

extern "C" {
void __real__Z14plat_cond_waitP8PlatCondP9PlatMutex(PlatCond*, PlatMutex*);
void __wrap__Z14plat_cond_waitP8PlatCondP9PlatMutex(PlatCond* c, PlatMutex* m) {
    if (t_waiter) g_asleep++;
    __real__Z14plat_cond_waitP8PlatCondP9PlatMutex(c, m);
    if (t_waiter) g_asleep--;
}
int __wrap__Z7vk_initv() { return 1; }
VkCtx* __wrap__Z6vk_ctxv() { return &g_ctx; }
int __wrap__Z12vk_astc_modev() { return 0; }
VkResult __wrap__Z19vk_command_pool_newPP15VkCommandPool_T(VkCommandPool* out) {
    *out = (VkCommandPool)(uintptr_t)g_handles++;
    return VK_SUCCESS;
}
VkResult __wrap__Z21vk_command_buffer_newP15VkCommandPool_TPP17VkCommandBuffer_T(VkCommandPool, VkCommandBuffer* out) {
    *out = (VkCommandBuffer)(uintptr_t)g_handles++;
    return VK_SUCCESS;
}
int __wrap__Z14vk_exec_recordP17VkCommandBuffer_TPKmim(VkCommandBuffer cb, const uint64_t*, int, uint64_t) {
    const int n = g_walk_draws.load();
    for (int i = 0; i < n; i++) rc_vkCmdDraw(cb, 3, 1, 0, 0);
    return n;
}
void __wrap__Z15vk_upload_flushi(int) {}
void __wrap__Z18vk_mem_shadow_syncv() {}
int __wrap__Z21vk_mem_mirror_pendingv() { return 0; }
void __wrap__Z19vk_mem_dirty_submitv() {}
void __wrap__Z14vk_mem_collectv() {}
}

namespace {

// The fakes in place and the GPU thread running; the recorder thread is on unless the case turns it
// off (KEZ_VK_RECORDER=0).
void start() {
    RecVk t{};
    t.vkBeginCommandBuffer = fake_begin;
    t.vkEndCommandBuffer = fake_end;
    t.vkCmdDraw = fake_draw;
    t.vkQueueSubmit2 = fake_submit;
    rec_vk_use(&t);
    g_ctx.device = (VkDevice)(uintptr_t)0x10;
    g_ctx.timeline = (VkSemaphore)(uintptr_t)0x20;
    std::thread(gpu_main).detach();
    vk_sync_start();
}

void wait_asleep(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_asleep.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Waiters asleep on a value the GPU holds all wake when it passes, and each sees it done; waiters
// that come after it passed answer at once. Parts that recorded nothing (left out of the
// submission, which this thread makes) alternate with parts of draws (ended and submitted by the
// recorder thread), so both ways to the queue meet the completion thread.
void waiters_see_every_value() {
    start();
    constexpr int WAITERS = 3, ROUNDS = 40;
    for (int r = 0; r < ROUNDS; r++) {
        g_walk_draws = r % 2 ? 2 : 0;
        const uint64_t v = vk_sync_issued() + 1;
        const bool held = r % 4 < 2;
        if (held) gpu_hold(v);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == v);
        std::atomic<int> ok{0};
        std::vector<std::thread> ws;
        for (int i = 0; i < WAITERS; i++)
            ws.emplace_back([v, &ok] {
                t_waiter = true;
                if (vk_sync_fence_wait(v, ~0ull) == 1 && vk_sync_fence_done() >= v) ok++;
            });
        if (held) {
            wait_asleep(WAITERS);
            CHILD_CHECK(vk_sync_fence_done() < v);
            gpu_hold(~0ull);
        }
        for (auto& w : ws) w.join();
        CHILD_CHECK(ok.load() == WAITERS);
    }
    CHILD_CHECK(g_gpu.draws.load() == ROUNDS);  // 2 draws in every second round
}

TEST(ReplayTimelineThreads, WaitersSeeEveryValue) {
    const ChildRun r = in_child({}, waiters_see_every_value);
    expect_clean(r);
}

TEST(ReplayTimelineThreads, WaitersSeeEveryValueWithoutRecorder) {
    const ChildRun r = in_child({{"KEZ_VK_RECORDER", "0"}}, waiters_see_every_value);
    expect_clean(r);
}

// Callbacks queued from another thread for values already done run in queue order while
// submissions go on and a waiter follows each value: the completion thread, idle between values,
// is woken by each submission and each callback for a done value, whichever comes first.
TEST(ReplayTimelineThreads, CallbacksBesideSubmissions) {
    const ChildRun r = in_child({}, [] {
        start();
        constexpr int N = 200;
        static std::atomic<int> ran{0}, out_of_order{0};
        std::thread adder([] {
            for (int i = 0; i < N; i++)
                vk_completion_add(vk_sync_fence_done(), [](void* a) {
                    if ((int)(intptr_t)a != ran.load()) out_of_order++;
                    ran++;
                }, (void*)(intptr_t)i);
        });
        for (int i = 0; i < N; i++) {
            g_walk_draws = i % 3 == 0 ? 1 : 0;
            const uint64_t v = vk_sync_submit(nullptr, 0);
            CHILD_CHECK(vk_sync_fence_wait(v, BOUND_NS) == 1);
        }
        adder.join();
        // The last callback's value is done: one more value passes behind it.
        CHILD_CHECK(vk_sync_fence_wait(vk_sync_submit(nullptr, 0), BOUND_NS) == 1);
        CHILD_CHECK(ran.load() == N);
        CHILD_CHECK(out_of_order.load() == 0);
    });
    expect_clean(r);
}

}  // namespace
