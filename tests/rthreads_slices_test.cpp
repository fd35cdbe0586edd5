// Pass slices recorded on several threads, with fake Vulkan entry points: the command pool and
// buffer calls, the completion, the pass's opening and end and each slice's record replay are the
// module's seams (par_seams); the begin, end, draw and execute commands reach the fakes through
// rec_vk_use. The replay thread collects a 600-draw pass (scissor changes between the draws)
// while four "replay slices" workers record the slices it publishes, and records the rest itself
// when the pass ends. Each case runs in a child of its own: the thread count and the workers live
// for the life of a process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nvn/nvn_ops.h"
#include "platform/platform.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/device/vk_draw_crumbs.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/replay/vk_exec_par.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_usnap.h"
#include "vkdev_util.h"

// Texture and sampler lookups by id, counted (wrapped at link time): binds make none.
std::atomic<int> g_tex_lookups, g_samp_lookups;
extern "C" const VkTexImage* __real__Z23vk_texture_by_id_lockediP6view_tPi(int id, view_t* view, int* has_view);
extern "C" const VkTexImage* __wrap__Z23vk_texture_by_id_lockediP6view_tPi(int id, view_t* view, int* has_view) {
    g_tex_lookups++;
    return __real__Z23vk_texture_by_id_lockediP6view_tPi(id, view, has_view);
}
extern "C" VkSampler __real__Z23vk_sampler_by_id_lockedi(int id);
extern "C" VkSampler __wrap__Z23vk_sampler_by_id_lockedi(int id) {
    g_samp_lookups++;
    return __real__Z23vk_sampler_by_id_lockedi(id);
}

// Uniform-snapshot drops: the calling thread and whether it was recording a slice then (wrapped
// at link time).
struct Drop {
    uint32_t thread;
    int in_slice;
    uint64_t addr;
};
std::mutex g_drops_lock;
std::vector<Drop> g_drops;
extern "C" void __real__Z13vk_usnap_dropmm(uint64_t addr, uint64_t n);
extern "C" void __wrap__Z13vk_usnap_dropmm(uint64_t addr, uint64_t n) {
    {
        std::lock_guard<std::mutex> l(g_drops_lock);
        g_drops.push_back({plat_thread_id(), par_current_slice() >= 0, addr});
    }
    __real__Z13vk_usnap_dropmm(addr, n);
}

namespace {

constexpr int DRAWS = 600;
constexpr int SCISSOR_EVERY = 7;  // a scissor record before every 7th draw
const VkCommandBuffer PRIMARY = (VkCommandBuffer)(uintptr_t)0x7000;

std::mutex g_m;
std::condition_variable g_cv;

// One draw as a slice recorded it.
struct Seen {
    int slice;      // par_current_slice() while recording it
    int published;  // par_published() then
    uint32_t thread;
    VkCommandBuffer cb;
    int draw;       // the draw's index in the pass (its first vertex / 3)
    int scissor_x;  // the state copy's scissor when the draw was replayed
    uint64_t ubo;   // the state copy's vertex c3 address then
    uint64_t tex;   // and its fragment texture handle 0
};
std::vector<Seen> g_seen;

// Command buffers: allocated (and their level), begun (flags, inheritance), the draws recorded
// into each since its begin, and those whose recording ended.
struct CbLog {
    int allocs = 0, begins = 0, ends = 0, secondary = 0;
    std::vector<int> draws;
    uint32_t flags = 0;
    uint32_t colors = 0;
    VkFormat color0 = VK_FORMAT_UNDEFINED;
    uint32_t samples = 0;
};
std::map<VkCommandBuffer, CbLog> g_cbs;
std::vector<std::vector<int>> g_executed;  // per executed secondary, its draws, in execution order
int g_execute_calls, g_pass_ends, g_pools;
std::vector<std::pair<void (*)(void*), void*>> g_completions;
uintptr_t g_next_cb = 0x10000;

template <class F>
bool wait_until(F pred) {
    std::unique_lock<std::mutex> l(g_m);
    return g_cv.wait_for(l, std::chrono::seconds(120), pred);
}

VKAPI_ATTR VkResult VKAPI_CALL f_create_pool(VkDevice, const VkCommandPoolCreateInfo*, const VkAllocationCallbacks*,
                                             VkCommandPool* p) {
    std::lock_guard<std::mutex> l(g_m);
    *p = (VkCommandPool)(uintptr_t)(0x100 + ++g_pools);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL f_alloc(VkDevice, const VkCommandBufferAllocateInfo* ai, VkCommandBuffer* out) {
    std::lock_guard<std::mutex> l(g_m);
    for (uint32_t i = 0; i < ai->commandBufferCount; i++) {
        out[i] = (VkCommandBuffer)(g_next_cb += 0x10);
        CbLog& c = g_cbs[out[i]];
        c.allocs++;
        c.secondary = ai->level == VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    }
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL f_reset(VkCommandBuffer, VkCommandBufferResetFlags) { return VK_SUCCESS; }

VKAPI_ATTR VkResult VKAPI_CALL f_begin(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi) {
    std::lock_guard<std::mutex> l(g_m);
    CbLog& c = g_cbs[cb];
    c.begins++;
    c.draws.clear();
    c.flags = bi->flags;
    if (bi->pInheritanceInfo)
        for (const VkBaseInStructure* s = (const VkBaseInStructure*)bi->pInheritanceInfo->pNext; s; s = s->pNext)
            if (s->sType == VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO) {
                const auto* r = (const VkCommandBufferInheritanceRenderingInfo*)s;
                c.colors = r->colorAttachmentCount;
                c.color0 = r->colorAttachmentCount ? r->pColorAttachmentFormats[0] : VK_FORMAT_UNDEFINED;
                c.samples = (uint32_t)r->rasterizationSamples;
            }
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL f_end(VkCommandBuffer cb) {
    std::lock_guard<std::mutex> l(g_m);
    g_cbs[cb].ends++;
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL f_draw(VkCommandBuffer cb, uint32_t, uint32_t, uint32_t first, uint32_t) {
    std::lock_guard<std::mutex> l(g_m);
    g_cbs[cb].draws.push_back((int)first / 3);
}
VKAPI_ATTR void VKAPI_CALL f_execute(VkCommandBuffer cb, uint32_t n, const VkCommandBuffer* cbs) {
    std::lock_guard<std::mutex> l(g_m);
    g_execute_calls++;
    EXPECT_EQ(cb, PRIMARY);
    for (uint32_t i = 0; i < n; i++) {
        const CbLog& c = g_cbs[cbs[i]];
        // Executed only once its recording ended, once for each begin.
        g_executed.push_back(c.ends == c.begins ? c.draws : std::vector<int>{-1});
    }
}

void f_completion(uint64_t, void (*fn)(void*), void* arg) {
    std::lock_guard<std::mutex> l(g_m);
    g_completions.push_back({fn, arg});
}
int f_pass_begin(VkExec* ex) {
    ex->in_pass = 1;
    return 1;
}
void f_pass_end(VkExec* ex) {
    ex->in_pass = 0;
    std::lock_guard<std::mutex> l(g_m);
    g_pass_ends++;
}
// A slice's record: state ops as the walk applies them, draws noted and recorded into the slice's
// command buffer.
void f_replay(VkExec* w, uint32_t op, const void* payload) {
    if (op != OP_DRAW) {
        state_op(w, op, payload);
        return;
    }
    const p_draw* d = (const p_draw*)payload;
    const Seen s{par_current_slice(), par_published(), plat_thread_id(), w->cb, d->first / 3, w->scissor.x,
                 w->ubo[0][0].addr, w->tex[1][0]};
    rec_vk()->vkCmdDraw(w->cb, 3, 1, (uint32_t)d->first, 0);
    std::lock_guard<std::mutex> l(g_m);
    g_seen.push_back(s);
    g_cv.notify_all();
}

void use_fakes() {
    RecVk t = *rec_vk();
    t.vkBeginCommandBuffer = f_begin;
    t.vkEndCommandBuffer = f_end;
    t.vkCmdDraw = f_draw;
    t.vkCmdExecuteCommands = f_execute;
    rec_vk_use(&t);
    static const ParSeams seams{f_create_pool, f_alloc, f_reset,  f_completion, f_pass_begin,
                                f_pass_end,    f_replay, nullptr, 0, 0};
    par_seams(&seams);
}

// The replay state of an open pass on one RGBA8 target.
VkExec pass_state() {
    VkExec ex{};
    ex.cb = PRIMARY;
    ex.fence = 1;
    ex.in_pass = 1;
    ex.rt_resolved = 1;
    ex.pass_w = ex.pass_h = 64;
    ex.pass_layers = 1;
    ex.pass_ncolor = 1;
    ex.pass_color[0] = VK_FORMAT_R8G8B8A8_UNORM;
    ex.color[0].image = (VkImage)(uintptr_t)0x900;
    ex.color[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    ex.color[0].aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    ex.color[0].samples = 1;
    ex.color[0].layers = 1;
    ex.pass_samples = 1;
    return ex;
}

// The pass's records: draw i draws from vertex 3 i; before every 7th draw a scissor whose x is
// the draw's index.
std::vector<std::vector<uint64_t>> pass_records() {
    std::vector<std::vector<uint64_t>> r;
    const auto add = [&r](uint32_t op, const auto& p) {
        const op_hdr h{op, nvn_op_size(sizeof p)};
        std::vector<uint64_t> w(h.size / 8, 0);
        memcpy(w.data(), &h, sizeof h);
        memcpy((uint8_t*)w.data() + sizeof h, &p, sizeof p);
        r.push_back(w);
    };
    for (int i = 0; i < DRAWS; i++) {
        if (i % SCISSOR_EVERY == 0) add(OP_SCISSOR, p_scissor{i, 0, 64, 64, 0});
        add(OP_DRAW, p_draw{4, 3 * i, 3, 0, 1});
    }
    return r;
}

// The slice sizes the collection cuts for n threads and an expectation of DRAWS: each slice a
// share of the draws still expected, 48 to 1024.
std::vector<int> slice_sizes(int threads) {
    std::vector<int> s;
    for (int done = 0; done < DRAWS;) {
        int n = threads < 2 ? 1024 : (DRAWS - done) / threads;
        n = n < 48 ? 48 : n > 1024 ? 1024 : n;
        if (n > DRAWS - done) n = DRAWS - done;
        s.push_back(n);
        done += n;
    }
    return s;
}

}  // namespace

// Every slice is recorded once, into a secondary buffer of its own begun for the pass, and never
// before it was published; a worker records the first slice while the replay thread still
// collects; the replay thread records what is left when the pass ends and executes the slices in
// order: every draw exactly once, in command order, each with the scissor its records set.
TEST(RthreadsSlices, FourWorkersAndTheReplayThreadRecordEachSliceOnceInOrder) {
    const ChildRun r = in_child({{"KEZ_REPLAY_THREADS", "5"}}, [] {
        use_fakes();
        static VkExec ex = pass_state();
        const auto recs = pass_records();
        par_collect_begin(&ex, 0x5eed0001ull, DRAWS);
        CHILD_CHECK(par_threads() == 5);
        CHILD_CHECK(par_workers_running() == 4);
        const uint32_t me = plat_thread_id();
        bool first_waited = false;
        for (const auto& w : recs) {
            const op_hdr* h = (const op_hdr*)w.data();
            CHILD_CHECK(par_take(&ex, h) == 1);
            // Once the second slice began, the first is published: a worker takes it while this
            // thread holds the collection.
            if (!first_waited && par_published() >= 1) {
                first_waited = true;
                CHILD_CHECK(wait_until([&] {
                    int n = 0;
                    for (const Seen& s : g_seen) n += s.slice == 0 && s.thread != me;
                    return n == slice_sizes(5)[0];
                }));
            }
        }
        CHILD_CHECK(first_waited);
        const int nslices = par_nslices();
        par_flush(&ex);

        std::lock_guard<std::mutex> l(g_m);
        const std::vector<int> sizes = slice_sizes(5);
        CHILD_CHECK(nslices == (int)sizes.size());
        for (int i = 0; i < nslices && i < (int)sizes.size(); i++) CHILD_CHECK(par_slice_draws(i) == sizes[i]);
        // Each draw seen once, on a slice that was published, recorded by one thread into one
        // secondary buffer a slice; the scissor set before it in command order.
        CHILD_CHECK(g_seen.size() == (size_t)DRAWS);
        std::map<int, std::set<VkCommandBuffer>> slice_cbs;
        std::map<int, std::set<uint32_t>> slice_threads;
        std::set<uint32_t> threads;
        std::vector<int> count(DRAWS, 0);
        for (const Seen& s : g_seen) {
            CHILD_CHECK(s.slice >= 0 && s.slice < nslices);
            CHILD_CHECK(s.published > s.slice);
            slice_cbs[s.slice].insert(s.cb);
            slice_threads[s.slice].insert(s.thread);
            threads.insert(s.thread);
            if (s.draw >= 0 && s.draw < DRAWS) count[s.draw]++;
            CHILD_CHECK(s.scissor_x == s.draw / SCISSOR_EVERY * SCISSOR_EVERY);
        }
        for (int i = 0; i < DRAWS; i++) CHILD_CHECK(count[i] == 1);
        CHILD_CHECK((int)slice_cbs.size() == nslices);
        std::set<VkCommandBuffer> all;
        for (const auto& [i, cbs] : slice_cbs) {
            CHILD_CHECK(cbs.size() == 1 && slice_threads[i].size() == 1);
            all.insert(*cbs.begin());
        }
        CHILD_CHECK((int)all.size() == nslices);
        // A worker took the first slice; one fast worker may have taken every other one too.
        CHILD_CHECK(threads.size() >= 1 && threads.size() <= 5 && slice_threads[0].count(me) == 0);
        for (VkCommandBuffer cb : all) {
            const CbLog& c = g_cbs[cb];
            CHILD_CHECK(c.secondary && c.allocs == 1 && c.begins == 1 && c.ends == 1);
            CHILD_CHECK(c.flags == (VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT |
                                    VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT));
            CHILD_CHECK(c.colors == 1 && c.color0 == VK_FORMAT_R8G8B8A8_UNORM && c.samples == 1);
        }
        // One execute of every slice's buffer, in slice order: the draws in command order.
        CHILD_CHECK(g_execute_calls == 1);
        CHILD_CHECK((int)g_executed.size() == nslices);
        std::vector<int> order;
        for (const auto& d : g_executed) order.insert(order.end(), d.begin(), d.end());
        CHILD_CHECK(order.size() == (size_t)DRAWS);
        for (size_t i = 0; i < order.size(); i++)
            if (order[i] != (int)i) {
                fprintf(stderr, "executed draw %zu is %d\n", i, order[i]);
                CHILD_CHECK(order[i] == (int)i);
                break;
            }
        // The pass ended once, after its slices; a completion returns their buffers.
        CHILD_CHECK(g_pass_ends == 1 && !ex.in_pass);
        CHILD_CHECK(g_completions.size() == 1);
        ParPerf p;
        par_perf_read(&p);
        CHILD_CHECK(p.passes == 1 && p.slices == (uint64_t)nslices && p.sliced_draws == (uint64_t)DRAWS);
        CHILD_CHECK(p.executed == (uint64_t)nslices && p.hazards == 0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk: 4 replay slice workers started")) << r.err;
}

// The replay thread alone (one thread): no worker starts, the pass is one slice of up to 1024
// draws; its buffer goes back to the pool only when the submission completes, so a pass recorded
// before that takes a new one and a pass after it takes the same one again.
TEST(RthreadsSlices, ASecondaryBufferIsReusedOnlyAfterItsSubmissionCompleted) {
    const ChildRun r = in_child({{"KEZ_REPLAY_THREADS", "1"}}, [] {
        use_fakes();
        static VkExec ex = pass_state();
        const auto recs = pass_records();
        const auto pass = [&] {
            ex.in_pass = 1;
            par_collect_begin(&ex, 0x5eed0002ull, DRAWS);
            for (const auto& w : recs) CHILD_CHECK(par_take(&ex, (const op_hdr*)w.data()) == 1);
            par_flush(&ex);
        };
        const auto buffers = [] {
            std::lock_guard<std::mutex> l(g_m);
            std::vector<VkCommandBuffer> v;
            for (const auto& [cb, c] : g_cbs) v.push_back(cb);
            return v;
        };
        pass();
        CHILD_CHECK(par_threads() == 1 && par_workers_running() == 0);
        CHILD_CHECK(par_nslices() == 1 && par_slice_draws(0) == DRAWS);
        const std::vector<VkCommandBuffer> first = buffers();
        CHILD_CHECK(first.size() == 1);
        pass();  // the first pass's submission has not completed
        const std::vector<VkCommandBuffer> second = buffers();
        CHILD_CHECK(second.size() == 2);
        std::vector<std::pair<void (*)(void*), void*>> done;
        {
            std::lock_guard<std::mutex> l(g_m);
            done.swap(g_completions);
        }
        CHILD_CHECK(done.size() == 2);
        for (const auto& [fn, arg] : done) fn(arg);
        pass();
        std::lock_guard<std::mutex> l(g_m);
        CHILD_CHECK(g_cbs.size() == 2);
        int begun_twice = 0;
        for (const auto& [cb, c] : g_cbs) {
            CHILD_CHECK(c.allocs == 1 && c.ends == c.begins);
            begun_twice += c.begins == 2;
        }
        CHILD_CHECK(begun_twice == 1);
        // Every pass executed its one buffer with every draw in order.
        CHILD_CHECK(g_execute_calls == 3 && g_executed.size() == 3);
        for (const auto& d : g_executed) {
            CHILD_CHECK(d.size() == (size_t)DRAWS);
            for (size_t i = 0; i < d.size(); i++)
                if (d[i] != (int)i) {
                    CHILD_CHECK(d[i] == (int)i);
                    break;
                }
        }
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(has_text(r.err, "replay slice workers started")) << r.err;
}

// Sleeping workers are woken by a pass's first published slice, not when its collection begins
// (woken with nothing to take they would spin beside the collecting thread): one wake-up a pass,
// and every draw still recorded once.
TEST(RthreadsSlices, SleepingWorkersAreWokenByTheFirstSliceNotByThePassBegin) {
    const ChildRun r = in_child({{"KEZ_REPLAY_THREADS", "3"}}, [] {
        use_fakes();
        static VkExec ex = pass_state();
        const auto recs = pass_records();
        for (int pass = 0; pass < 2; pass++) {
            ex.in_pass = 1;
            if (pass) CHILD_CHECK(wait_until([] { return par_workers_asleep() == 2; }));
            ParPerf p0, p1;
            par_perf_read(&p0);
            par_collect_begin(&ex, 0x5eed0005ull, DRAWS);
            CHILD_CHECK(par_workers_running() == 2);
            par_perf_read(&p1);
            if (pass) CHILD_CHECK(p1.wakes == p0.wakes);
            for (const auto& w : recs) {
                CHILD_CHECK(par_take(&ex, (const op_hdr*)w.data()) == 1);
                if (pass && par_published() == 1 && p1.wakes == p0.wakes) {
                    par_perf_read(&p1);
                    CHILD_CHECK(p1.wakes == p0.wakes + 1);
                }
            }
            par_flush(&ex);
        }
        std::lock_guard<std::mutex> l(g_m);
        CHILD_CHECK(g_seen.size() == 2 * (size_t)DRAWS);
        std::vector<int> count(DRAWS, 0);
        for (const Seen& s : g_seen)
            if (s.draw >= 0 && s.draw < DRAWS) count[s.draw]++;
        for (int i = 0; i < DRAWS; i++) CHILD_CHECK(count[i] == 2);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Binds are applied twice: by the replay thread as it collects them and again by the thread that
// records their slice, through the draw module's bind handler on both at once. A bind only stores
// into the state it is given: every draw sees the uniform range and the texture handle bound just
// before it (in no pool buffer and registered nowhere), no line names the range, and no texture or
// sampler is looked up.
TEST(RthreadsSlices, BindsFromTheCollectionAndTheSlicesOnlyStoreTheirState) {
    const ChildRun r = in_child({{"KEZ_REPLAY_THREADS", "5"}}, [] {
        use_fakes();
        static const ParSeams binds{f_create_pool, f_alloc,
                                    f_reset,       f_completion,
                                    f_pass_begin,  f_pass_end,
                                    [](VkExec* w, uint32_t op, const void* p) {
                                        if (op == OP_BIND_UBO || op == OP_BIND_TEX || op == OP_BIND_SAMP)
                                            vk_exec_op_draw(w, op, p);
                                        else
                                            f_replay(w, op, p);
                                    },
                                    nullptr,       0, 0};
        par_seams(&binds);
        static VkExec ex = pass_state();
        // Texture id 1 + i with sampler 2 (no pools bound: the handle stays as it is).
        const auto tex_handle = [](int i) { return (uint64_t)(1 + i) | 2ull << 20; };
        std::vector<std::vector<uint64_t>> recs;
        for (int i = 0; i < DRAWS; i++) {
            for (const auto& [op, size] : {std::pair{OP_BIND_UBO, sizeof(p_bind_buf)},
                                           std::pair{OP_BIND_TEX, sizeof(p_bind_handles)},
                                           std::pair{OP_BIND_SAMP, sizeof(p_bind_handles)}, std::pair{OP_DRAW, sizeof(p_draw)}}) {
                const op_hdr h{op, nvn_op_size(size)};
                std::vector<uint64_t> w(h.size / 8, 0);
                memcpy(w.data(), &h, sizeof h);
                if (op == OP_DRAW) {
                    const p_draw d{4, 3 * i, 3, 0, 1};
                    memcpy((uint8_t*)w.data() + sizeof h, &d, sizeof d);
                } else if (op != OP_BIND_UBO) {
                    p_bind_handles b{};
                    b.stage = 1, b.n = 1;
                    b.h[0] = op == OP_BIND_TEX ? tex_handle(i) : 2;
                    memcpy((uint8_t*)w.data() + sizeof h, &b, sizeof b);
                } else {
                    const p_bind_buf b{0, 0, 0x7e5700000000ull + 256ull * (uint64_t)i, 256};
                    memcpy((uint8_t*)w.data() + sizeof h, &b, sizeof b);
                }
                recs.push_back(w);
            }
        }
        par_collect_begin(&ex, 0x5eed0003ull, DRAWS);
        for (const auto& w : recs) CHILD_CHECK(par_take(&ex, (const op_hdr*)w.data()) == 1);
        par_flush(&ex);
        std::lock_guard<std::mutex> l(g_m);
        CHILD_CHECK(g_seen.size() == (size_t)DRAWS);
        for (const Seen& s : g_seen)
            CHILD_CHECK(s.ubo == 0x7e5700000000ull + 256ull * (uint64_t)s.draw && s.tex == tex_handle(s.draw));
        CHILD_CHECK(g_tex_lookups == 0 && g_samp_lookups == 0);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("0x7e57"), std::string::npos) << r.err;
}

// Draws whose shaders write storage buffers drop the uniform snapshots over what they write. The
// snapshots are the replay thread's alone: slices recorded by five threads at once note their
// writes, and the replay thread drops every one of them once the slices are recorded, none while
// a slice records.
TEST(RthreadsSlices, ShaderWritesOfSlicedDrawsDropSnapshotsOnTheReplayThread) {
    const ChildRun r = in_child({{"KEZ_REPLAY_THREADS", "5"}}, [] {
        use_fakes();
        static const ParSeams writes{f_create_pool, f_alloc,
                                     f_reset,       f_completion,
                                     f_pass_begin,  f_pass_end,
                                     [](VkExec* w, uint32_t op, const void* p) {
                                         f_replay(w, op, p);
                                         // The binding of a written storage buffer.
                                         if (op == OP_DRAW)
                                             ub_snap_drop(0x7e5800000000ull + 256ull * (uint64_t)(((const p_draw*)p)->first / 3), 64);
                                     },
                                     nullptr,       0, 0};
        par_seams(&writes);
        vk_usnap_begin(nullptr, 0, 1);  // the mode is read: drops are kept
        static VkExec ex = pass_state();
        const auto recs = pass_records();
        par_collect_begin(&ex, 0x5eed0004ull, DRAWS);
        for (const auto& w : recs) CHILD_CHECK(par_take(&ex, (const op_hdr*)w.data()) == 1);
        par_flush(&ex);
        const uint32_t me = plat_thread_id();
        {
            std::lock_guard<std::mutex> l(g_drops_lock);
            CHILD_CHECK(g_drops.size() == (size_t)DRAWS);
            std::set<uint64_t> addrs;
            for (const Drop& d : g_drops) {
                CHILD_CHECK(d.thread == me && !d.in_slice);
                addrs.insert(d.addr);
            }
            CHILD_CHECK(addrs.size() == (size_t)DRAWS && *addrs.begin() == 0x7e5800000000ull);
            g_drops.clear();
        }
        // Outside slices a write drops at once.
        ub_snap_drop(0x7e5900000000ull, 64);
        std::lock_guard<std::mutex> l(g_drops_lock);
        CHILD_CHECK(g_drops.size() == 1 && g_drops[0].addr == 0x7e5900000000ull);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The hang report's crumbs name the draws in command order, whichever thread recorded them and
// when: the worker that took the first slice records it only after another thread recorded a later
// one, and the report still names the last 32 draws oldest first, the fence's draws in order, and
// each draw's number finds that draw.
TEST(RthreadsSlices, TheCrumbsOfSlicesRecordedOnSeveralThreadsAreInCommandOrder) {
    const ChildRun r = in_child({{"KEZ_REPLAY_THREADS", "3"}}, [] {
        static const ParSeams crumbs{f_create_pool, f_alloc,
                                     f_reset,       f_completion,
                                     f_pass_begin,  f_pass_end,
                                     [](VkExec* w, uint32_t op, const void* p) {
                                         const bool first = op == OP_DRAW && ((const p_draw*)p)->first == 0;
                                         if (first)
                                             CHILD_CHECK(wait_until([] {
                                                 for (const Seen& s : g_seen)
                                                     if (s.slice >= 1) return true;
                                                 return false;
                                             }));
                                         f_replay(w, op, p);
                                         if (op == OP_DRAW) crumb_draw(w, 0, (uint32_t)(((const p_draw*)p)->first / 3), 1, 4);
                                     },
                                     nullptr,       0, 0};
        use_fakes();
        par_seams(&crumbs);
        static VkExec ex = pass_state();
        const auto recs = pass_records();
        const uint32_t seq0 = vk_draw_crumbs_seq();
        par_collect_begin(&ex, 0x5eed0006ull, DRAWS);
        for (const auto& w : recs) CHILD_CHECK(par_take(&ex, (const op_hdr*)w.data()) == 1);
        par_flush(&ex);
        CHILD_CHECK(vk_draw_crumbs_seq() == seq0 + DRAWS);
        {
            std::lock_guard<std::mutex> l(g_m);
            std::set<uint32_t> threads;
            for (const Seen& s : g_seen) threads.insert(s.thread);
            CHILD_CHECK(g_seen.size() == (size_t)DRAWS && threads.size() >= 2);
            // The first slice was recorded after a later one began: whichever one, as the threads
            // take slices in no set order.
            size_t first0 = 0, first1 = 0;
            for (size_t i = 0; i < g_seen.size(); i++) {
                if (g_seen[i].draw == 0) first0 = i;
                if (g_seen[i].slice >= 1 && !first1) first1 = i + 1;
            }
            CHILD_CHECK(first1 && first1 - 1 < first0);
        }
        // The draws' numbers in the printed lines, in the order printed.
        const auto printed = [](const std::string& err) {
            std::vector<std::pair<uint32_t, uint32_t>> v;  // number, draw
            for (size_t at = 0; (at = err.find("  [", at)) != std::string::npos; at++) {
                unsigned k = 0, cnt = 0;
                if (sscanf(err.c_str() + at, "  [%u] fence=1 draw cnt=%u", &k, &cnt) == 2) v.push_back({k, cnt});
            }
            return v;
        };
        testing::internal::CaptureStderr();
        vk_draw_crumbs_report();
        std::string err = testing::internal::GetCapturedStderr();
        CHILD_CHECK(has_text(err, "vk: last 32 recorded draws/dispatches (oldest -> newest):"));
        auto v = printed(err);
        CHILD_CHECK(v.size() == 32);
        for (size_t i = 0; i < v.size(); i++)
            if (v[i].first != seq0 + DRAWS - 32 + i || v[i].second != DRAWS - 32 + i) {
                fprintf(stderr, "crumb %zu of the last 32 is [%u] draw %u\n", i, v[i].first, v[i].second);
                CHILD_CHECK(false);
                break;
            }
        testing::internal::CaptureStderr();
        vk_draw_crumbs_report_fence(1);
        for (int d : {0, 199, 200, DRAWS - 1}) vk_draw_crumbs_print_id(seq0 + (uint32_t)d, 0x40);
        err = testing::internal::GetCapturedStderr();
        CHILD_CHECK(has_text(err, "recorded draws/dispatches for fence=1 (600 found in last 600):"));
        v = printed(err);
        CHILD_CHECK(v.size() == 80 + 4);
        for (size_t i = 0; i < 80 && i < v.size(); i++) {
            const uint32_t d = i < 64 ? (uint32_t)i : (uint32_t)(DRAWS - 80 + i);
            CHILD_CHECK(v[i].first == seq0 + d && v[i].second == d);
        }
        const uint32_t ids[] = {0, 199, 200, DRAWS - 1};
        for (size_t i = 80; i < v.size(); i++) CHILD_CHECK(v[i].first == seq0 + ids[i - 80] && v[i].second == ids[i - 80]);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}
