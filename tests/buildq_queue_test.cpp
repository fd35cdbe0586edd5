// The pipeline build queues without Vulkan: a builder of the test's stands in for pipeline
// creation (each build blocks until the test releases it), a clock of the test's drives the waits,
// and the processor count and the thread starts are the test's. So the cases force each
// interleaving instead of hoping for it: pending answers and waits, promotion of prebuilds with the
// workers' priorities as the system reports them, how many workers may run low jobs, failures,
// the build mode, and workers that cannot start. The module, its workers and its table live for
// their process, so every case runs in a child of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include "gpu/pipe/gfx_shader.h"
#include "base/log.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "vkdev_util.h"

namespace buildq_queue_test {

namespace {

constexpr int N_SHADERS = 16;
constexpr uint32_t FOREVER_MS = 3600000;  // a wait that only a finished build or the fake clock ends
constexpr uint64_t HANG_NS = 60000000000ull;

// The builds: which ran, where and at what priority, and which the test lets finish.
struct Builds {
    PlatMutex m;
    PlatCond c;
    int open;  // every build finishes at once
    int entered;
    int release[N_SHADERS];
    int fail[N_SHADERS];
    int started[N_SHADERS];
    uint32_t tid[N_SHADERS];
    int prio[N_SHADERS];
    int waits;  // draws that went into a wait
};
Builds B;
const GfxShader* g_vs[N_SHADERS];
std::atomic<uint64_t> g_now{1000000000ull};
std::atomic<int> g_refuse_from{-1};  // workers from this index cannot start; -1 none

int id_of(const GfxShader* vs) {
    for (int i = 0; i < N_SHADERS; i++)
        if (g_vs[i] == vs) return i;
    return -1;
}

VkPipeline fake_build(const VkPipeState* s) {
    const int id = id_of(s->vs);
    plat_mutex_lock(&B.m);
    B.entered++;
    B.started[id] = 1;
    B.tid[id] = plat_thread_id();
    B.prio[id] = plat_thread_priority_get();
    plat_cond_broadcast(&B.c);
    while (!B.open && !B.release[id]) plat_cond_wait(&B.c, &B.m);
    const int fail = B.fail[id];
    plat_mutex_unlock(&B.m);
    return fail ? VK_NULL_HANDLE : (VkPipeline)(uintptr_t)(0x1000 + id);
}

// Each read of the clock moves it on by this much (0: it stands still between the test's moves).
std::atomic<uint64_t> g_step{0};

uint64_t fake_now() { return g_now.fetch_add(g_step.load()); }

int may_start(int i) {
    const int from = g_refuse_from.load();
    return from < 0 || i < from;
}

void on_wait() {
    plat_mutex_lock(&B.m);
    B.waits++;
    plat_cond_broadcast(&B.c);
    plat_mutex_unlock(&B.m);
}

// Waits (bounded only against a hang) until pred holds under the builds' lock.
template <typename F>
bool until(F pred) {
    const uint64_t end = plat_now_ns() + HANG_NS;
    plat_mutex_lock(&B.m);
    bool ok;
    while (!(ok = pred()) && plat_now_ns() < end) plat_cond_wait_ns(&B.c, &B.m, 1000000);
    plat_mutex_unlock(&B.m);
    return ok;
}

// Waits until the queues (and the builds, read under their lock) look as pred wants; the queues
// signal nothing the test sees, so they are read again every millisecond. The module lock is never
// taken inside the builds' lock: a waiting draw's hook takes them the other way round.
template <typename F>
bool until_view(F pred) {
    const uint64_t end = plat_now_ns() + HANG_NS;
    for (;;) {
        VkPipeQueueView v;
        vk_pipeline_queue_view(&v);
        plat_mutex_lock(&B.m);
        const bool ok = pred(v);
        const bool late = plat_now_ns() >= end;
        if (!ok && !late) plat_cond_wait_ns(&B.c, &B.m, 1000000);
        plat_mutex_unlock(&B.m);
        if (ok || late) return ok;
    }
}

void release(int id) {
    plat_mutex_lock(&B.m);
    B.release[id] = 1;
    plat_cond_broadcast(&B.c);
    plat_mutex_unlock(&B.m);
}

int entered() {
    plat_mutex_lock(&B.m);
    const int n = B.entered;
    plat_mutex_unlock(&B.m);
    return n;
}

VkPipeStats stats() {
    VkPipeStats st;
    vk_pipeline_stats(&st);
    return st;
}

// The child's set-up: the shaders, the build mode from the settings, then the seams with the
// given processors and device.
void start(uint32_t cpus, uint32_t vendor = 0x10005, int gpl = 1) {
    std::string path = std::string(KEZ_SPIRV_FIXTURES) + "/pipe_ubo3_vert.spv";
    FILE* f = fopen(path.c_str(), "rb");
    CHILD_CHECK(f != nullptr);
    if (!f) return;
    std::vector<uint32_t> w;
    for (uint32_t x; fread(&x, 4, 1, f) == 1;) w.push_back(x);
    fclose(f);
    // One shader object a state: the key holds the shader, so each gets its own pipeline.
    for (auto& vs : g_vs)
        vs = gfx_shader_own(w.data(), w.size(),
                            R"({"stage": "vs", "cbufs": [{"binding": 1}, {"binding": 2}, {"binding": 3}]})");
    CHILD_CHECK(g_vs[0] != nullptr);
    vk_pipeline_async_enable();
    VkPipeSeam seam{};
    seam.build = fake_build;
    seam.device.vendor = vendor;
    seam.device.gpl = gpl;
    seam.now_ns = fake_now;
    seam.cpus = cpus;
    seam.may_start = may_start;
    seam.waiting = on_wait;
    vk_pipeline_seam(&seam);
}

VkPipeState state(int id) {
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.vs = g_vs[id];
    s.color_fmt[0] = 37;  // RGBA8
    return s;
}

struct Answer {
    VkPipeline pipe;
    int pending;
    VkPipeInfo info;
    uint64_t waited;
};

Answer ask(int id, uint32_t wait_ms) {
    const VkPipeState s = state(id);
    Answer a{};
    a.pending = -1;
    a.waited = ~0ull;
    a.pipe = vk_pipeline_graphics_async(&s, &a.info, &a.pending, wait_ms, &a.waited);
    return a;
}

VkPipeline built(int id) { return (VkPipeline)(uintptr_t)(0x1000 + id); }

// A draw on a thread of its own, waiting for its pipeline.
struct Waiter {
    std::atomic<int> done{0};
    Answer a{};
    std::thread t;
    void run(int id, uint32_t wait_ms) {
        t = std::thread([this, id, wait_ms] {
            a = ask(id, wait_ms);
            done = 1;
            on_wait();  // wakes the test's until()
        });
    }
};

int policy_of(uint32_t tid) { return sched_getscheduler((pid_t)tid); }

}  // namespace

// A draw that does not wait is told the pipeline is pending; one that waits returns when its
// build ends; after that the entry is found and counts a hit.
TEST(BuildQueue, PendingThenWaitedForThenHit) {
    const ChildRun r = in_child({}, [] {
        start(2);
        const Answer first = ask(0, 0);
        CHILD_CHECK(first.pipe == VK_NULL_HANDLE && first.pending == 1);
        CHILD_CHECK(stats().pending_skips == 1);

        Waiter w;
        w.run(0, FOREVER_MS);
        CHILD_CHECK(until([] { return B.waits >= 1 && B.started[0]; }));
        CHILD_CHECK(!w.done);
        release(0);
        w.t.join();
        CHILD_CHECK(w.a.pipe == built(0) && w.a.pending == 0 && w.a.info.pipeline == built(0));
        CHILD_CHECK(B.tid[0] != plat_thread_id());

        const VkPipeStats before = stats();
        const Answer later = ask(0, 0);
        CHILD_CHECK(later.pipe == built(0) && later.pending == 0);
        const VkPipeStats after = stats();
        CHILD_CHECK(after.hits == before.hits + 1);
        CHILD_CHECK(after.graphics == 1 && after.async_built == 1 && after.pending_skips == 1);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: 2 background graphics pipeline workers")) << r.err;
}

// A waiting draw whose build does not end returns pending once the clock passes its deadline,
// and not before, however often it is woken.
TEST(BuildQueue, AWaitEndsAtItsDeadlineOnTheClock) {
    const ChildRun r = in_child({}, [] {
        start(2);
        Waiter w;
        w.run(1, 50);
        CHILD_CHECK(until([] { return B.waits >= 1 && B.started[1]; }));
        plat_mutex_lock(&B.m);
        const int waits = B.waits;
        plat_mutex_unlock(&B.m);
        g_now += 49000000;  // 1 ms short
        vk_pipeline_wake_waiters();
        CHILD_CHECK(until([&] { return B.waits > waits; }));
        CHILD_CHECK(!w.done);
        g_now += 1000000;
        vk_pipeline_wake_waiters();
        CHILD_CHECK(until([&] { return w.done.load() == 1; }));
        w.t.join();
        CHILD_CHECK(w.a.pipe == VK_NULL_HANDLE && w.a.pending == 1);
        CHILD_CHECK(stats().pending_skips == 1);
        release(1);
    });
    expect_clean(r);
}

// The time a draw is told it spent on its pipeline is the time on one that was not built when it
// looked; one found built, first under the module's lock and then without it, took none, however
// far the clock moved during the call (on a loaded machine the drawing thread loses the processor
// anywhere, and such a draw was reported as waiting for its pipeline).
TEST(BuildQueue, ADrawHasWaitedOnlyForAPipelineNotYetBuilt) {
    const ChildRun r = in_child({}, [] {
        start(2);
        Waiter w;
        w.run(0, FOREVER_MS);
        CHILD_CHECK(until([] { return B.waits >= 1 && B.started[0]; }));
        g_now += 30000000;
        release(0);
        w.t.join();
        CHILD_CHECK(w.a.pipe == built(0) && w.a.pending == 0);
        CHILD_CHECK(w.a.waited >= 30000000);

        const Answer queued = ask(1, 0);
        CHILD_CHECK(queued.pipe == VK_NULL_HANDLE && queued.pending == 1);
        release(1);
        vk_pipeline_wait_idle();
        g_step = 5000000;
        const Answer locked = ask(1, FOREVER_MS);
        const Answer unlocked = ask(1, FOREVER_MS);
        g_step = 0;
        CHILD_CHECK(locked.pipe == built(1) && locked.waited == 0);
        CHILD_CHECK(unlocked.pipe == built(1) && unlocked.waited == 0);
    });
    expect_clean(r);
}

// Prebuilds run below normal priority; a draw that asks for a queued one moves it to the demand
// queue, and one that asks for a running one gives its worker normal priority back, as the system
// reports it. Run as root, the child first drops to an ordinary user, who may lower a thread but
// not always raise it again.
TEST(BuildQueue, ADrawPromotesPrebuilds) {
    const ChildRun r = in_child({}, [] {
        start(2);
        if (getuid() == 0) {
            CHILD_CHECK(setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                        setresuid(65534, 65534, 65534) == 0);
        }
        for (int id = 0; id < 3; id++) {
            const VkPipeState s = state(id);
            CHILD_CHECK(vk_pipeline_prebuild(&s) == 1);
        }
        CHILD_CHECK(until([] { return B.started[0] && B.started[1]; }));
        CHILD_CHECK(B.prio[0] == PLAT_PRIO_BELOW_NORMAL && B.prio[1] == PLAT_PRIO_BELOW_NORMAL);
        CHILD_CHECK(policy_of(B.tid[0]) == SCHED_BATCH && policy_of(B.tid[1]) == SCHED_BATCH);
        VkPipeQueueView v;
        vk_pipeline_queue_view(&v);
        CHILD_CHECK(v.low_n == 1 && v.demand_n == 0 && v.low_running == 2);

        // Queued: to the demand queue.
        CHILD_CHECK(ask(2, 0).pending == 1);
        vk_pipeline_queue_view(&v);
        CHILD_CHECK(v.low_n == 0 && v.demand_n == 1);
        // Running: its worker back at normal priority, the other still low.
        CHILD_CHECK(ask(0, 0).pending == 1);
        CHILD_CHECK(policy_of(B.tid[0]) == SCHED_OTHER);
        CHILD_CHECK(policy_of(B.tid[1]) == SCHED_BATCH);
        vk_pipeline_queue_view(&v);
        CHILD_CHECK(v.low_running == 1);

        // The demanded job runs at normal priority on whichever worker frees first.
        release(1);
        CHILD_CHECK(until([] { return B.started[2]; }));
        CHILD_CHECK(B.prio[2] == PLAT_PRIO_NORMAL);
        release(0);
        release(2);
        CHILD_CHECK(ask(2, FOREVER_MS).pipe == built(2));
        CHILD_CHECK(ask(0, FOREVER_MS).pipe == built(0));
        CHILD_CHECK(until_view([](const VkPipeQueueView& q) { return q.inflight == 0; }));
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: prebuild done: 3 built, 0 failed, 2 asked for by a draw first; "))
        << r.err;
    EXPECT_FALSE(has_text(r.err, "priority change")) << r.err;
}

// With 3 or more workers one always stays free of low jobs, for demanded pipelines and waiting
// draws' libraries; with 2, or when draws build their libraries themselves (KEZ_PIPE_WAIT=draw),
// every worker may take them.
TEST(BuildQueue, LowJobsLeaveAWorkerFree) {
    struct Case {
        uint32_t cpus;
        const char* wait;  // KEZ_PIPE_WAIT, null unset
        int workers, low;
    } cases[] = {{16, nullptr, 8, 7}, {2, nullptr, 2, 2}, {5, nullptr, 2, 2}, {9, nullptr, 4, 3}, {16, "draw", 8, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpus);
        const ChildRun r = in_child({{"KEZ_PIPE_WAIT", c.wait}}, [&] {
            start(c.cpus);
            for (int id = 0; id < 10; id++) {
                const VkPipeState s = state(id);
                CHILD_CHECK(vk_pipeline_prebuild(&s) == 1);
            }
            // Settled: the low jobs taken, every other worker idle with low jobs still queued.
            CHILD_CHECK(until_view([&](const VkPipeQueueView& v) {
                return v.threads == c.workers && (int)v.low_running == c.low && (int)v.idle == c.workers - c.low &&
                       B.entered == c.low;
            }));
            VkPipeQueueView v;
            vk_pipeline_queue_view(&v);
            CHILD_CHECK((int)v.low_n == 10 - c.low);
            if (c.workers > c.low) {
                // The free worker takes a demanded build at once, at normal priority.
                CHILD_CHECK(ask(12, 0).pending == 1);
                CHILD_CHECK(until([] { return B.started[12]; }));
                CHILD_CHECK(B.prio[12] == PLAT_PRIO_NORMAL);
            }
            plat_mutex_lock(&B.m);
            B.open = 1;
            plat_cond_broadcast(&B.c);
            plat_mutex_unlock(&B.m);
            CHILD_CHECK(until_view([](const VkPipeQueueView& q) { return q.inflight == 0; }));
        });
        expect_clean(r);
        EXPECT_TRUE(has_line(r.err, "[host] vk_pipeline: " + std::to_string(c.workers) +
                                        " background graphics pipeline workers"))
            << r.err;
    }
}

// A job lowered while queued waits in the low queue until a draw asks for it again.
TEST(BuildQueue, ALoweredJobIsPromotedAgain) {
    const ChildRun r = in_child({}, [] {
        start(2);
        CHILD_CHECK(ask(0, 0).pending == 1 && ask(1, 0).pending == 1);
        CHILD_CHECK(until([] { return B.started[0] && B.started[1]; }));
        CHILD_CHECK(ask(2, 0).pending == 1);
        plat_mutex_lock(&P.lock);
        job_lower(A.head);
        plat_mutex_unlock(&P.lock);
        VkPipeQueueView v;
        vk_pipeline_queue_view(&v);
        CHILD_CHECK(v.demand_n == 0 && v.low_n == 1);
        CHILD_CHECK(ask(2, 0).pending == 1);
        vk_pipeline_queue_view(&v);
        CHILD_CHECK(v.demand_n == 1 && v.low_n == 0);
        plat_mutex_lock(&B.m);
        B.open = 1;
        plat_cond_broadcast(&B.c);
        plat_mutex_unlock(&B.m);
        CHILD_CHECK(ask(2, FOREVER_MS).pipe == built(2));
    });
    expect_clean(r);
}

// A failed build answers null with *info set and *pending clear, and is never built again.
TEST(BuildQueue, AFailureIsRememberedForTheRun) {
    const ChildRun r = in_child({}, [] {
        start(2);
        B.fail[3] = 1;
        B.open = 1;
        const Answer a = ask(3, FOREVER_MS);
        CHILD_CHECK(a.pipe == VK_NULL_HANDLE && a.pending == 0 && a.info.vs_inputs == 1);
        const Answer again = ask(3, 0);
        CHILD_CHECK(again.pipe == VK_NULL_HANDLE && again.pending == 0 && again.info.vs_inputs == 1);
        CHILD_CHECK(entered() == 1);
        CHILD_CHECK(stats().failures == 1 && stats().graphics == 0);
    });
    expect_clean(r);
    const std::string line = "[host] vk_pipeline: graphics pipeline not built: pipeline creation failed\n";
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}

// KEZ_PIPE_SYNC and the device decide where misses build: on the drawing thread, or on workers.
TEST(BuildQueue, TheBuildModeFollowsTheSettingAndTheDevice) {
    struct Case {
        const char* sync;  // KEZ_PIPE_SYNC, null unset
        uint32_t vendor;
        int gpl;
        bool workers;
        const char* line;  // logged, or null
    } cases[] = {
        {"1", 0x10005, 1, false, nullptr},
        {nullptr, 0x10DE, 0, false,
         "vk_pipeline: synchronous pipeline builds (NVIDIA without GPL; KEZ_PIPE_SYNC=0 overrides)"},
        {"0", 0x10DE, 0, true, nullptr},
        {nullptr, 0x10DE, 1, true, nullptr},
        {nullptr, 0x10005, 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sync ? c.sync : "unset") + " vendor " + std::to_string(c.vendor));
        const ChildRun r = in_child({{"KEZ_PIPE_SYNC", c.sync}}, [&] {
            start(2, c.vendor, c.gpl);
            B.open = 1;
            CHILD_CHECK(vk_pipeline_async_on() == (c.workers ? 1 : 0));
            for (int id = 0; id < 3; id++) {
                const Answer a = ask(id, c.workers ? FOREVER_MS : 0);
                CHILD_CHECK(a.pipe == built(id) && a.pending == 0);
                CHILD_CHECK((B.tid[id] == plat_thread_id()) == !c.workers);
            }
        });
        expect_clean(r);
        EXPECT_EQ(has_text(r.err, "background graphics pipeline workers"), c.workers) << r.err;
        if (c.line) {
            EXPECT_TRUE(has_line(r.err, std::string("[host] ") + c.line)) << r.err;
        }
    }
}

// Workers that cannot start: none gives a synchronous build and the next miss tries again; a
// later one that fails leaves those already running.
TEST(BuildQueue, WorkersThatCannotStart) {
    const ChildRun none = in_child({}, [] {
        g_refuse_from = 0;
        start(2);
        B.open = 1;
        CHILD_CHECK(ask(0, 0).pipe == built(0) && B.tid[0] == plat_thread_id());
        g_refuse_from = -1;
        CHILD_CHECK(ask(1, FOREVER_MS).pipe == built(1) && B.tid[1] != plat_thread_id());
    });
    expect_clean(none);
    EXPECT_TRUE(has_line(none.err, "[host] vk_pipeline: cannot start pipeline workers; building synchronously"))
        << none.err;
    EXPECT_TRUE(has_line(none.err, "[host] vk_pipeline: 2 background graphics pipeline workers")) << none.err;

    const ChildRun one = in_child({}, [] {
        g_refuse_from = 1;
        start(16);
        B.open = 1;
        CHILD_CHECK(ask(0, FOREVER_MS).pipe == built(0) && B.tid[0] != plat_thread_id());
        VkPipeQueueView v;
        vk_pipeline_queue_view(&v);
        CHILD_CHECK(v.threads == 1);
    });
    expect_clean(one);
    EXPECT_TRUE(has_line(one.err, "[host] vk_pipeline: 1 background graphics pipeline workers")) << one.err;
}
}  // namespace buildq_queue_test
