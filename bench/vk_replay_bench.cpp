// Asynchronous replay, a timed run in three child processes (the replay mode is chosen once a
// process):
// - the replay queue's enqueue-to-dequeue latency over 100,000 items, one at a time, with the
//   replay thread running a fake submission, beside a mutex and condition-variable hand-off
//   between two host threads;
// - a frame of 2,000 draws submitted and presented from a game thread through the Vulkan back
//   end, with replay on the submitting thread and on the replay thread: the submitting thread's
//   time per frame (with the replay thread, the game thread waits only at the frame bound).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "nvn/nvn_backend.h"
#include "platform/platform.h"
#include "replay_util.h"
#include "present/vk_backend.h"

extern "C" {
void __real__Z13vk_sync_startv();
uint64_t __real__Z15vk_sync_reservev();
}

namespace {

constexpr int ITEMS = 100000;
constexpr int DRAWS = 2000;
constexpr int FRAMES = 200, WARM = 10;
constexpr int32_t PRIM_TRIANGLES = 4;  // the NVN draw primitive

// While set, the timeline is a counter: no device is started.
bool g_fake;
uint64_t g_reserved, g_issued;

uint64_t now_ns() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void report(const char* what, std::vector<uint64_t>& ns) {
    std::sort(ns.begin(), ns.end());
    double sum = 0;
    for (uint64_t v : ns) sum += (double)v;
    printf("%-64s mean %9.2f us  median %9.2f us  p99 %9.2f us  (%zu)\n", what, sum / (double)ns.size() / 1e3,
           (double)ns[ns.size() / 2] / 1e3, (double)ns[ns.size() * 99 / 100] / 1e3, ns.size());
    fflush(stdout);
}

// ---- the queue ----

std::vector<uint64_t> g_lat;

// The item's one handle is its enqueue time.
uint64_t fake_submit(const uint64_t* h, int) {
    g_lat.push_back(now_ns() - h[0]);
    return ++g_issued;
}

void queue_latency() {
    g_fake = true;
    plat_setenv("KEZ_REPLAY_ASYNC", "1");
    gfx_backend_use(&gfx_vulkan_backend);
    VkReplaySeams s{fake_submit, nullptr};
    vk_replay_seams(&s);
    g_lat.reserve(ITEMS);
    for (int i = 0; i < ITEMS; i++) {
        const uint64_t t = now_ns();
        gfx_vulkan_backend.submit(&t, 1);
        replay_drain(DR_FINISH);  // one at a time: the next item finds the replay thread waiting
    }
    report("replay queue: enqueue to dequeue", g_lat);
}

void handoff_latency() {
    std::mutex m;
    std::condition_variable cv;
    uint64_t sent = 0;
    bool full = false, stop = false;
    std::vector<uint64_t> lat;
    lat.reserve(ITEMS);
    std::thread consumer([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return full || stop; });
            if (!full) return;
            lat.push_back(now_ns() - sent);
            full = false;
            cv.notify_all();
        }
    });
    for (int i = 0; i < ITEMS; i++) {
        std::unique_lock<std::mutex> l(m);
        sent = now_ns();
        full = true;
        cv.notify_all();
        cv.wait(l, [&] { return !full; });
    }
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
        cv.notify_all();
    }
    consumer.join();
    report("mutex and condition variable: hand-off to another thread", lat);
}

// ---- the frame ----

void frame(const char* mode) {
    plat_setenv("KEZ_REPLAY_ASYNC", mode);
    gfx_backend_use(&gfx_vulkan_backend);
    RecWriter w((size_t)DRAWS * 64 + 64);
    const uint64_t h = w.addr();
    for (int i = 0; i < DRAWS; i++) {
        w.put(OP_SCISSOR, p_scissor{i & 63, 0, 64, 64, 0});
        w.put(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
    }
    w.end();
    const GfxBackend& be = gfx_vulkan_backend;
    std::vector<uint64_t> per;
    for (int f = 0; f < WARM + FRAMES; f++) {
        const uint64_t t0 = now_ns();
        be.submit(&h, 1);
        be.present(nullptr, nullptr, 0);
        if (f >= WARM) per.push_back(now_ns() - t0);
    }
    be.finish();
    report(*mode == '1' ? "2,000-draw frame, replay on its own thread: game thread"
                        : "2,000-draw frame, replay on the submitting thread: game thread",
           per);
}

// Runs fn in a child whose log goes nowhere; its figures come on standard output.
int in_child(void (*fn)(const char*), const char* arg) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stderr);
        fn(arg);
        fflush(stdout);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

extern "C" {
void __wrap__Z13vk_sync_startv() {
    if (!g_fake) __real__Z13vk_sync_startv();
}
uint64_t __wrap__Z15vk_sync_reservev() {
    if (!g_fake) return __real__Z15vk_sync_reservev();
    g_reserved = std::max(g_reserved, g_issued) + 1;
    return g_reserved;
}
}

int main() {
    int rc = in_child([](const char*) { queue_latency(); }, nullptr);
    handoff_latency();
    rc |= in_child(frame, "0");
    rc |= in_child(frame, "1");
    return rc ? 1 : 0;
}
