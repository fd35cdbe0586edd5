// Copies, pins and asynchronous submission under contention (meant for ThreadSanitizer): four
// threads record, end, submit asynchronously, add control memory and name shared textures,
// while a fifth walks every submitted record as a replay would and then advances the replay
// counter. At the end every copy and clone is freed and no pin is referenced.
//
// Then one recording with deferred binds shared by every thread, in both replay modes: two
// threads submit it while the deferred values change between rounds (so a submission rewrites
// its records), and two more copy it into recordings of their own with CallCommands and
// CopyCommands meanwhile. A rewrite and an inline copy of the same records must never overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_copy.h"
#include "nvn_harness.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pin.h"
#include "nvn/nvn_prep.h"
#include "nvn/nvn_queue.h"
#include "nvn/nvn_submit.h"
#include "platform/platform.h"

namespace {
std::atomic<uint64_t> g_replayed{0};
std::atomic<int> g_async{1};  // the replay mode the tests pick; asynchronous unless one says so
}  // namespace

// In place of the replay engine's answers (wrapped at link time).
extern "C" int __wrap__Z16gfx_replay_asyncv() { return g_async.load(std::memory_order_relaxed); }
extern "C" uint64_t __wrap__Z20gfx_replayed_submitsv() {
    return g_async.load(std::memory_order_relaxed) ? g_replayed.load(std::memory_order_acquire) : nvn_sync_replayed();
}

namespace {

constexpr int WORKERS = 4;
constexpr int FRAMES = 300;
constexpr int TEXTURES = 3;
constexpr uint64_t CTL = 4096;  // each recording takes 64 bytes: 64 slots, then wrap

struct Submitted {
    std::vector<uint64_t> handles;
    uint64_t number;
};

struct Replay {
    PlatMutex lock;
    PlatCond cond;
    std::deque<Submitted> q;
    bool done = false;
    uint64_t walked = 0;
} R;

// The back end's submit, under the queue's submit lock: queues the list for the replay thread.
uint64_t queue_submit(const uint64_t* h, int n) {
    Submitted s{std::vector<uint64_t>(h, h + n), nvn_submit_count()};
    plat_mutex_lock(&R.lock);
    R.q.push_back(std::move(s));
    plat_cond_broadcast(&R.cond);
    plat_mutex_unlock(&R.lock);
    return 0;
}

// A synchronous back end's submit: reads the records' headers and draws on the submitting
// thread. Deferred values it leaves alone, as the null back end does.
uint64_t sync_submit(const uint64_t* h, int n) {
    uint64_t sum = 0;
    for (int i = 0; i < n; i++)
        for (const op_hdr* r = (const op_hdr*)(uintptr_t)h[i]; r->op != OP_END; r = nvn_op_next(r))
            sum += r->op == OP_DRAW ? (uint64_t)((const p_draw*)nvn_op_payload(r))->count : r->size;
    return sum ? 1 : 0;
}

void replay_thread() {
    for (;;) {
        plat_mutex_lock(&R.lock);
        while (R.q.empty() && !R.done) plat_cond_wait(&R.cond, &R.lock);
        if (R.q.empty()) {
            plat_mutex_unlock(&R.lock);
            return;
        }
        Submitted s = std::move(R.q.front());
        R.q.pop_front();
        plat_mutex_unlock(&R.lock);
        // Reads every byte of every record, as a replay does, and the pins the records name.
        uint64_t sum = 0;
        for (uint64_t h : s.handles) {
            const op_hdr* r = (const op_hdr*)(uintptr_t)h;
            EXPECT_EQ(r->op, (uint32_t)OP_BEGIN);
            for (; r->op != OP_END; r = nvn_op_next(r)) {
                ASSERT_LE(r->op, 49u);
                const uint8_t* b = (const uint8_t*)r;
                for (uint32_t i = 0; i < r->size; i++) sum += b[i];
                if (r->op == OP_SET_RT) sum += ((const p_set_rt*)nvn_op_payload(r))->color[0]->serial;
            }
        }
        R.walked += sum != 0;
        g_replayed.store(s.number, std::memory_order_release);
    }
}

TEST(NvnStress, RecordSubmitReleaseAndReplayOnFiveThreads) {
    nvnh::setup();
    static GfxBackend be = nvnh::spy_backend;
    be.submit = queue_submit;
    gfx_backend_use(&be);
    plat_mutex_init(&R.lock);
    plat_cond_init(&R.cond);

    static tex_t tex[TEXTURES];
    for (tex_t& t : tex) {
        t.magic = NVN_MAGIC_TEX;
        t.serial = nvn_new_serial();
    }
    static uint64_t deferred_handles[WORKERS][4];
    const NvnCopyStats s0 = nvn_copy_stats();

    std::thread replay(replay_thread);
    std::vector<std::thread> workers;
    std::vector<void*> ctl(WORKERS);
    for (int w = 0; w < WORKERS; w++) {
        ctl[w] = aligned_alloc(1u << 16, 1u << 16);
        workers.emplace_back([w, &ctl] {
            alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
            cmd_t* o = (cmd_t*)storage;
            Cpu c{};
            auto call = [&](GuestFn f, uint64_t a1 = 0, uint64_t a2 = 0) {
                c.x[0] = (uint64_t)(uintptr_t)o;
                c.x[1] = a1;
                c.x[2] = a2;
                f(&c);
                return c.x[0];
            };
            call(nvnp_nvnCommandBufferInitialize, 0x1234);
            const uint64_t ctl_at = (uint64_t)(uintptr_t)ctl[w];
            call(nvnp_nvnCommandBufferAddControlMemory, ctl_at, CTL);
            queue_t q{};
            uint64_t kept = 0;  // a handle submitted again in later frames
            for (int f = 0; f < FRAMES; f++) {
                call(nvnp_nvnCommandBufferBeginRecording);
                p_set_rt* rt = (p_set_rt*)rec(o, OP_SET_RT, sizeof(p_set_rt));
                rt->n = 1;
                rt->color[0] = tex_pin(&tex[(w + f) % TEXTURES]);
                p_bind_handles* b = (p_bind_handles*)rec(o, OP_BIND_TEX, sizeof(p_bind_handles));
                b->n = 4;
                b->src = (uint64_t)(uintptr_t)deferred_handles[w];
                rec(o, OP_DRAW, sizeof(p_draw));
                const uint64_t h = call(nvnp_nvnCommandBufferEndRecording);
                if (!kept || f % 16 == 0) kept = h;
                __atomic_store_n(&deferred_handles[w][f % 4], (uint64_t)f, __ATOMIC_RELAXED);
                uint64_t list[2] = {h, kept};
                nvn_queue_submit(&q, 2, list);
                // New control memory over the oldest slots every 16 frames: releases copies the
                // replay may still read.
                if (f % 16 == 15) {
                    call(nvnp_nvnCommandBufferAddControlMemory, ctl_at, CTL);
                    kept = 0;
                }
            }
            call(nvnp_nvnCommandBufferAddControlMemory, ctl_at, CTL);
            call(nvnp_nvnCommandBufferFinalize);
        });
    }
    for (std::thread& t : workers) t.join();
    plat_mutex_lock(&R.lock);
    R.done = true;
    plat_cond_broadcast(&R.cond);
    plat_mutex_unlock(&R.lock);
    replay.join();
    EXPECT_EQ(R.walked, (uint64_t)WORKERS * FRAMES);

    // Everything is replayed: one more release of each control area frees the rest.
    g_replayed.store(nvn_submit_count(), std::memory_order_release);
    for (int w = 0; w < WORKERS; w++) {
        alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
        Cpu c{};
        c.x[0] = (uint64_t)(uintptr_t)storage;
        c.x[1] = (uint64_t)(uintptr_t)ctl[w];
        c.x[2] = CTL;
        nvnp_nvnCommandBufferAddControlMemory(&c);
    }
    const NvnCopyStats s1 = nvn_copy_stats();
    EXPECT_EQ(s1.live, s0.live);
    EXPECT_EQ(s1.zombies, 0u);
    EXPECT_GT(s1.clones, s0.clones);
    // A pin's reference count lies right behind its texture copy and its last use.
    for (const tex_t& t : tex) {
        const tex_t* p = tex_pin(&t);
        EXPECT_EQ(__atomic_load_n((const uint32_t*)((const uint8_t*)p + sizeof(tex_t) + 8), __ATOMIC_ACQUIRE), 0u);
    }
    for (void* p : ctl) free(p);
    gfx_backend_use(&nvnh::spy_backend);
}

// ---- one recording shared by every thread ----

constexpr int ROUNDS = 150;          // rounds of new deferred values
constexpr int SUBMITS_PER_ROUND = 3;  // submissions of the shared recording per round and thread

// The game's memory the shared recording's deferred binds read: changed only between rounds.
uint64_t g_src_handles[4];
NVNbufferRange g_src_range;

// A command buffer on the calling thread, procedures called with x0 = the buffer.
struct Buffer {
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    Cpu c{};
    cmd_t* o() { return (cmd_t*)storage; }
    uint64_t call(GuestFn f, uint64_t a1 = 0, uint64_t a2 = 0) {
        c.x[0] = (uint64_t)(uintptr_t)storage;
        c.x[1] = a1;
        c.x[2] = a2;
        f(&c);
        return c.x[0];
    }
};

void shared_recording_under_contention(bool async) {
    nvnh::setup();
    g_async.store(async ? 1 : 0);
    static GfxBackend be = nvnh::spy_backend;
    be.submit = async ? queue_submit : sync_submit;
    gfx_backend_use(&be);
    plat_mutex_init(&R.lock);
    plat_cond_init(&R.cond);
    R.q.clear();
    R.done = false;
    R.walked = 0;
    const NvnCopyStats s0 = nvn_copy_stats();
    const NvnPrepStats p0 = nvn_prep_stats();

    // The shared recording: a deferred texture bind, a deferred uniform bind and a draw. Its
    // command buffer has no control memory, so the copy stays live for the run.
    Buffer shared;
    shared.call(nvnp_nvnCommandBufferInitialize, 0x1234);
    shared.call(nvnp_nvnCommandBufferBeginRecording);
    p_bind_handles* b = (p_bind_handles*)rec(shared.o(), OP_BIND_TEX, sizeof(p_bind_handles));
    b->n = 4;
    b->src = (uint64_t)(uintptr_t)g_src_handles;
    p_bind_buf_def* u = (p_bind_buf_def*)rec(shared.o(), OP_BIND_UBO, sizeof(p_bind_buf_def));
    u->src = (uint64_t)(uintptr_t)&g_src_range;
    ((p_draw*)rec(shared.o(), OP_DRAW, sizeof(p_draw)))->count = 3;
    const uint64_t handle = shared.call(nvnp_nvnCommandBufferEndRecording);
    ASSERT_NE(handle, 0u);

    std::thread replay;
    if (async) replay = std::thread(replay_thread);
    std::atomic<int> submitting{2};
    std::barrier round(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([t, handle, &round, &submitting] {
            queue_t q{};
            for (int r = 0; r < ROUNDS; r++) {
                round.arrive_and_wait();
                if (t == 0) {
                    for (int k = 0; k < 4; k++) g_src_handles[k] = 0x100000u * (uint64_t)(k + 1) + (uint64_t)r;
                    g_src_range = {0x10000u + 0x100u * (uint64_t)r, 0x40u + (uint64_t)r};
                }
                round.arrive_and_wait();
                for (int j = 0; j < SUBMITS_PER_ROUND; j++) nvn_queue_submit(&q, 1, &handle);
            }
            submitting.fetch_sub(1);
        });
    }
    std::vector<void*> ctl(2);
    std::atomic<uint64_t> inlined{0};
    for (int t = 0; t < 2; t++) {
        ctl[t] = aligned_alloc(1u << 16, 1u << 16);
        threads.emplace_back([t, handle, &ctl, &submitting, &inlined] {
            Buffer own;
            own.call(nvnp_nvnCommandBufferInitialize, 0x1234);
            const uint64_t ctl_at = (uint64_t)(uintptr_t)ctl[t];
            own.call(nvnp_nvnCommandBufferAddControlMemory, ctl_at, CTL);
            for (int f = 0; submitting.load() > 0 || f < 16; f++) {
                own.call(nvnp_nvnCommandBufferBeginRecording);
                // One thread calls, the other copies, and each alternates.
                own.call((f + t) % 2 ? nvnp_nvnCommandBufferCallCommands : nvnp_nvnCommandBufferCopyCommands, 1,
                         (uint64_t)(uintptr_t)&handle);
                rec(own.o(), OP_DRAW, sizeof(p_draw));
                if (!own.call(nvnp_nvnCommandBufferEndRecording)) ADD_FAILURE() << "no handle";
                inlined.fetch_add(1);
                if (f % 16 == 15) own.call(nvnp_nvnCommandBufferAddControlMemory, ctl_at, CTL);
            }
            own.call(nvnp_nvnCommandBufferAddControlMemory, ctl_at, CTL);
            own.call(nvnp_nvnCommandBufferFinalize);
        });
    }
    for (std::thread& t : threads) t.join();
    if (async) {
        plat_mutex_lock(&R.lock);
        R.done = true;
        plat_cond_broadcast(&R.cond);
        plat_mutex_unlock(&R.lock);
        replay.join();
        EXPECT_EQ(R.walked, (uint64_t)2 * ROUNDS * SUBMITS_PER_ROUND);
    }
    EXPECT_GE(inlined.load(), 32u);

    // Every round's new values were read and written into the records at least once.
    const NvnPrepStats p1 = nvn_prep_stats();
    EXPECT_GE(p1.changed - p0.changed, (uint64_t)ROUNDS - 1);
    EXPECT_GE(p1.buf_changed - p0.buf_changed, (uint64_t)ROUNDS - 1);
    // The last submission left the last round's values in the game's own copy (a clone of it
    // may have taken them instead while an earlier submission waited for the replay).
    if (!async) {
        const p_bind_handles* got = (const p_bind_handles*)nvn_op_payload(nvn_op_next((const op_hdr*)(uintptr_t)handle));
        for (int k = 0; k < 4; k++) EXPECT_EQ(got->h[k], g_src_handles[k]) << k;
    }

    // Everything is replayed: the released copies of the inline threads are freed.
    g_replayed.store(nvn_submit_count(), std::memory_order_release);
    for (void* p : ctl) {
        Buffer any;
        any.call(nvnp_nvnCommandBufferAddControlMemory, (uint64_t)(uintptr_t)p, CTL);
        free(p);
    }
    shared.call(nvnp_nvnCommandBufferFinalize);
    const NvnCopyStats s1 = nvn_copy_stats();
    EXPECT_EQ(s1.live, s0.live + 1);  // the shared recording
    EXPECT_EQ(s1.zombies, 0u);
    gfx_backend_use(&nvnh::spy_backend);
}

TEST(NvnStress, SharedRecordingSubmittedAndInlinedAsynchronously) { shared_recording_under_contention(true); }
TEST(NvnStress, SharedRecordingSubmittedAndInlinedSynchronously) { shared_recording_under_contention(false); }

}  // namespace
