// Passes recorded in slices on lavapipe with the validation layer (vkdev_util.h), each case in a
// child of its own. The pictures: many small overlapping triangles of the sample game's
// vertex-colour program, whose pixels depend on every draw and on their order, drawn with 0, 1 and
// 4 replay threads. The decisions (thresholds, targets, updates, queries, bans, thread counts,
// workers that cannot start) are read from the counters and the log; there the draw handler is
// wrapped at link time so that draws cost nothing and can ask for a barrier inside a slice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_ops.h"
#include "shader_set.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_par.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vktex_util.h"

#include "sample_prog_util.h"

namespace {

// Draws the wrapped handler replaces: 0 none (the real handler runs), 1 every draw opens the pass
// and is counted, 2 the same, and a draw with first vertex 7 inside a slice asks for a barrier.
int g_fake;
int g_fake_draws;

}  // namespace

extern "C" void __real__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* p);
extern "C" void __wrap__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* p) {
    if (!g_fake || (op != OP_DRAW && op != OP_DRAW_IDX)) return __real__Z15vk_exec_op_drawP6VkExecjPKv(ex, op, p);
    vk_exec_pass_begin(ex);
    __atomic_add_fetch(&g_fake_draws, 1, __ATOMIC_RELAXED);
    if (g_fake == 2 && op == OP_DRAW && ((const p_draw*)p)->first == 7 && par_in_slice()) vk_exec_barrier(ex);
}

namespace {

constexpr uint32_t SIZE = 32;
constexpr uint64_t HOST = 0x5300000000ull;
constexpr uint64_t POOL_SIZE = 0x20000;
constexpr uint64_t UB_AT = 0x1f000;
constexpr int PRIM_TRIANGLES = 4;
constexpr int MAX_TRIS = 700;

using Vtx = ColourVtx;

using Program = SampleColourProgram;

struct UpdateUb {
    p_update_ub u;
    uint8_t data[16];
};

// Two targets, a host pool with MAX_TRIS triangles (triangle i from vertex 3i), the program.
struct Scene {
    pool_t pool{};
    uint8_t* mem = nullptr;
    tex_t target[2];
    Program prog;
    bool ok = false;

    Scene() {
        mem = host_at(HOST, POOL_SIZE);
        if (!mem) return;
        pool = make_pool(POOL_CPU_CACHED, HOST, POOL_SIZE);
        CHILD_CHECK(vk_pool_init(&pool) == 1);
        static pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
        TexDesc x;
        x.format = F_RGBA8;
        x.w = x.h = SIZE;
        target[0] = make_tex(x, &gpu, 0x40000);
        target[1] = make_tex(x, &gpu, 0x80000);
        // Small triangles spread over the target in overlapping rows, each of its own colour.
        Vtx* v = (Vtx*)mem;
        uint32_t seed = 12345;
        auto rnd = [&] {
            seed = seed * 1103515245u + 12345u;
            return (float)((seed >> 8) & 0xffff) / 65535.0f;
        };
        for (int i = 0; i < MAX_TRIS; i++) {
            const float cx = rnd() * 1.8f - 0.9f, cy = rnd() * 1.8f - 0.9f, r = 0.1f + 0.2f * rnd();
            const float c[4] = {rnd(), rnd(), rnd(), 1};
            const float p[3][2] = {{cx - r, cy - r}, {cx + r, cy - r * 0.5f}, {cx, cy + r}};
            for (int k = 0; k < 3; k++) v[3 * i + k] = Vtx{{p[k][0], p[k][1], 0}, {c[0], c[1], c[2], c[3]}};
        }
        ok = true;
    }
    p_set_rt rt(int which) {
        p_set_rt r{};
        r.n = 1;
        r.color[0] = &target[which];
        return r;
    }
    // The target, a clear, the program, the vertex layout and buffer.
    void setup(Ops& o, int which = 0) {
        const float blue[4] = {0, 0, 0.25f, 1};
        colour_setup([&](uint32_t op, const auto& p) { o.add(op, p); }, &target[which], blue, &prog.p, HOST,
                     MAX_TRIS * 3 * sizeof(Vtx));
    }
    static void draws(Ops& o, int from, int n) {
        for (int i = from; i < from + n; i++) o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 3 * (i % MAX_TRIS), 3, 0, 1});
    }
    std::string pixels_hash(int which = 0) {
        const VkTexImage* img = vk_texture_get(&target[which]);
        CHILD_CHECK(img);
        if (!img) return "";
        const std::vector<uint8_t> px = read_back(img, 4);
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint8_t b : px) h = (h ^ b) * 0x100000001b3ull;
        return std::to_string(h);
    }
};

ChildRun run(const std::function<void(Scene&)>& body, std::vector<std::pair<const char*, const char*>> env = {}) {
    env.push_back({"KEZ_PIPE_SYNC", "1"});
    env.push_back({"KEZ_ONESHOT_BUDGET_MS", "60000"});
    env.push_back({"KEZ_SPLIT_DRAWS", "0"});
    return in_child(env, [&] {
        vk_sync_start();
        Scene s;
        if (s.ok) body(s);
    });
}

std::string value_of(const std::string& err, const std::string& key) {
    const size_t at = err.find(key);
    if (at == std::string::npos) return "";
    const size_t end = err.find('\n', at);
    return err.substr(at + key.size(), end - at - key.size());
}

int lines(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

ParPerf perf() {
    ParPerf p;
    par_perf_read(&p);
    return p;
}

// ---- pictures ----

// The 600-draw pass in three frames: the same pixels with 0, 1 and 4 threads. From the second
// frame the pass is sliced and as many secondary command buffers run as slices were made; with
// one thread the slices hold up to 1024 draws and no worker starts.
TEST(ReplaySlices, SixHundredDrawsSamePixels) {
    auto body = [](Scene& s) {
        for (int frame = 0; frame < 3; frame++) {
            const ParPerf p0 = perf();
            Ops o;
            s.setup(o);
            Scene::draws(o, 0, 600);
            o.submit();
            const ParPerf p1 = perf();
            fprintf(stderr, "frame %d slices %llu executed %llu passes %llu draws %llu\n", frame,
                    (unsigned long long)(p1.slices - p0.slices), (unsigned long long)(p1.executed - p0.executed),
                    (unsigned long long)(p1.passes - p0.passes), (unsigned long long)(p1.sliced_draws - p0.sliced_draws));
            fprintf(stderr, "pixels %d %s\n", frame, s.pixels_hash().c_str());
        }
        fprintf(stderr, "state: workers %d threads %d first slice %d\n", par_workers_running(), par_threads(),
                par_slice_draws(0));
    };
    const ChildRun r0 = run(body, {{"KEZ_REPLAY_THREADS", "0"}});
    const ChildRun r1 = run(body, {{"KEZ_REPLAY_THREADS", "1"}});
    const ChildRun r4 = run(body, {{"KEZ_REPLAY_THREADS", "4"}});
    for (const ChildRun* r : {&r0, &r1, &r4}) expect_clean(*r);
    for (int f = 0; f < 3; f++) {
        const std::string k = "pixels " + std::to_string(f) + " ";
        const std::string want = value_of(r0.err, k);
        ASSERT_FALSE(want.empty()) << r0.err;
        EXPECT_EQ(value_of(r1.err, k), want) << "frame " << f;
        EXPECT_EQ(value_of(r4.err, k), want) << "frame " << f;
    }
    // Off: nothing sliced, no line.
    EXPECT_EQ(value_of(r0.err, "frame 2 slices "), "0 executed 0 passes 0 draws 0");
    EXPECT_FALSE(has_text(r0.err, "are recorded in slices"));
    // One thread: the first frame leaves the history; then one slice of 600 draws, no worker.
    EXPECT_EQ(value_of(r1.err, "frame 0 slices "), "0 executed 0 passes 0 draws 0");
    EXPECT_EQ(value_of(r1.err, "frame 1 slices "), "1 executed 1 passes 1 draws 600");
    EXPECT_EQ(value_of(r1.err, "frame 2 slices "), "1 executed 1 passes 1 draws 600");
    EXPECT_EQ(value_of(r1.err, "state: workers "), "0 threads 1 first slice 600");
    EXPECT_TRUE(has_line(r1.err, "vk: passes of 256 or more draws are recorded in slices of up to 1024 draws into "
                                 "secondary command buffers (KEZ_REPLAY_THREADS=1: recorded by that many threads)"))
        << r1.err;
    EXPECT_FALSE(has_text(r1.err, "replay slice workers started"));
    // Four threads: the first slice holds 600 / 4 draws, each next one a quarter of the draws still
    // expected (at least 48): 150, 112, 84, 63, 48, 48, 48, 47. Three workers and the replay thread.
    EXPECT_EQ(value_of(r4.err, "frame 0 slices "), "0 executed 0 passes 0 draws 0");
    EXPECT_EQ(value_of(r4.err, "frame 1 slices "), "8 executed 8 passes 1 draws 600");
    EXPECT_EQ(value_of(r4.err, "frame 2 slices "), "8 executed 8 passes 1 draws 600");
    EXPECT_EQ(value_of(r4.err, "state: workers "), "3 threads 4 first slice 150");
    EXPECT_TRUE(has_line(r4.err, "vk: 3 replay slice workers started")) << r4.err;
}

// A pass whose 301st draw samples its own target, written by the 300 draws before it (a full-screen
// copy of the target onto itself), then 100 draws more. Unsliced, that draw restarts the pass so
// that it reads what the draws before it wrote. Sliced, the slice that meets it ends the sliced
// recording there: the slices before it run, and the rest of the pass is replayed unsliced with
// that restart. The same pixels with 0 and 4 threads, in every frame.
TEST(ReplaySlices, HazardEndsTheSlicedRecording) {
    auto body = [](Scene& s) {
        vk_texture_register(7, &s.target[0], nullptr);
        samp_par nearest{};
        nearest.lod_max = 1000.0f;
        vk_sampler_register(2, &nearest);
        static FullProgram copy(SAMPLE_SHADER_TEXTURE_PS);
        p_bind_handles tex{};
        tex.stage = 1, tex.n = 1;
        tex.h[0] = 7 | 2u << 20;
        for (int frame = 0; frame < 3; frame++) {
            const ParPerf p0 = perf();
            Ops o;
            s.setup(o);
            Scene::draws(o, 0, 300);
            o.add(OP_BIND_PROGRAM, p_bind_program{&copy.p, 3}).add(OP_BIND_TEX, tex);
            o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
            o.add(OP_BIND_PROGRAM, p_bind_program{&s.prog.p, 3});
            Scene::draws(o, 300, 100);
            o.submit();
            const ParPerf p1 = perf();
            fprintf(stderr, "frame %d passes %llu hazards %llu unsliced %llu\n", frame,
                    (unsigned long long)(p1.passes - p0.passes), (unsigned long long)(p1.hazards - p0.hazards),
                    (unsigned long long)(p1.unsliced_draws - p0.unsliced_draws));
            fprintf(stderr, "pixels %d %s\n", frame, s.pixels_hash().c_str());
        }
    };
    const ChildRun r0 = run(body, {{"KEZ_REPLAY_THREADS", "0"}});
    const ChildRun r4 = run(body, {{"KEZ_REPLAY_THREADS", "4"}});
    for (const ChildRun* r : {&r0, &r4}) expect_clean(*r);
    for (int f = 0; f < 3; f++) {
        const std::string k = "pixels " + std::to_string(f) + " ";
        const std::string want = value_of(r0.err, k);
        ASSERT_FALSE(want.empty()) << r0.err;
        EXPECT_EQ(value_of(r4.err, k), want) << "frame " << f;
    }
    // The first frame slices the 100 draws after the restart (its first 300 left the history).
    EXPECT_EQ(value_of(r4.err, "frame 0 passes "), "1 hazards 0 unsliced 0") << r4.err;
    EXPECT_EQ(value_of(r4.err, "frame 1 passes "), "1 hazards 1 unsliced 101") << r4.err;
    EXPECT_EQ(value_of(r4.err, "frame 2 passes "), "1 hazards 1 unsliced 101") << r4.err;
}

// 255 draws a pass are never sliced; 256 are, from the next occurrence on.
TEST(ReplaySlices, ThresholdOfDraws) {
    const ChildRun r = run(
        [](Scene& s) {
            for (int n : {255, 256}) {
                for (int frame = 0; frame < 3; frame++) {
                    const ParPerf p0 = perf();
                    Ops o;
                    s.setup(o);
                    Scene::draws(o, 0, n);
                    o.submit();
                    const ParPerf p1 = perf();
                    fprintf(stderr, "draws %d frame %d passes %llu\n", n, frame,
                            (unsigned long long)(p1.passes - p0.passes));
                }
            }
        },
        {{"KEZ_REPLAY_THREADS", "2"}});
    expect_clean(r);
    for (int f = 0; f < 3; f++) {
        EXPECT_TRUE(has_line(r.err, "draws 255 frame " + std::to_string(f) + " passes 0")) << r.err;
        EXPECT_TRUE(has_line(r.err, "draws 256 frame " + std::to_string(f) + " passes " + (f ? "1" : "0"))) << r.err;
    }
}

// Inside a sliced pass, targets set again to the same ones keep it; a uniform update ends it after
// its slices ran and is then replayed outside any pass (the draws after it start a sliced pass of
// their own). The pixels and the updated memory equal those without slices.
TEST(ReplaySlices, SameTargetsKeepUpdateEnds) {
    auto body = [](Scene& s) {
        for (int frame = 0; frame < 2; frame++) {
            const ParPerf p0 = perf();
            Ops o;
            s.setup(o);
            Scene::draws(o, 0, 300);
            o.add(OP_SET_RT, s.rt(0));
            Scene::draws(o, 300, 100);
            UpdateUb u{};
            u.u.dst = HOST + UB_AT;
            u.u.size = sizeof u.data;
            memset(u.data, 0x5a, sizeof u.data);
            o.add(OP_UPDATE_UB, u);
            Scene::draws(o, 400, 50);
            o.submit();
            const ParPerf p1 = perf();
            fprintf(stderr, "frame %d passes %llu draws %llu\n", frame, (unsigned long long)(p1.passes - p0.passes),
                    (unsigned long long)(p1.sliced_draws - p0.sliced_draws));
            fprintf(stderr, "pixels %d %s\n", frame, s.pixels_hash().c_str());
            CHILD_CHECK(s.mem[UB_AT] == 0x5a);
        }
    };
    const ChildRun r0 = run(body, {{"KEZ_REPLAY_THREADS", "0"}});
    const ChildRun r3 = run(body, {{"KEZ_REPLAY_THREADS", "3"}});
    expect_clean(r0);
    expect_clean(r3);
    // The 450 draws of the first frame left the history: in the second both pieces are sliced.
    EXPECT_EQ(value_of(r3.err, "frame 1 passes "), "2 draws 450");
    for (int f = 0; f < 2; f++) {
        const std::string k = "pixels " + std::to_string(f) + " ";
        ASSERT_FALSE(value_of(r0.err, k).empty()) << r0.err;
        EXPECT_EQ(value_of(r3.err, k), value_of(r0.err, k)) << "frame " << f;
    }
}

// While samples are counted (lavapipe has no inherited queries) the pass is not sliced and the
// skip is counted; once counting stops it is sliced again.
TEST(ReplaySlices, CountedSamplesAreNotSliced) {
    const ChildRun r = run(
        [](Scene& s) {
            Ops o;
            s.setup(o);
            Scene::draws(o, 0, 300);
            o.submit();
            ParPerf p0 = perf();
            s.setup(o);
            o.add(OP_RESET_COUNTER, p_reset_counter{1});
            Scene::draws(o, 0, 300);
            o.add(OP_REPORT_COUNTER, p_report_counter{1, HOST + UB_AT});
            o.submit();
            ParPerf p1 = perf();
            CHILD_CHECK(p1.passes == p0.passes);
            CHILD_CHECK(p1.skipped_oq > p0.skipped_oq);
            s.setup(o);
            Scene::draws(o, 0, 300);
            o.submit();
            const ParPerf p2 = perf();
            CHILD_CHECK(p2.passes == p1.passes + 1);
        },
        {{"KEZ_REPLAY_THREADS", "2"}});
    expect_clean(r);
}

// ---- decisions, with the draws wrapped ----

ChildRun fake(const std::function<void(Scene&)>& body, std::vector<std::pair<const char*, const char*>> env) {
    return run(
        [&](Scene& s) {
            g_fake = 1;
            body(s);
            g_fake = 0;
        },
        std::move(env));
}

void fake_pass(Scene& s, int n, int hazard = 0) {
    Ops o;
    o.add(OP_SET_RT, s.rt(1));
    for (int i = 0; i < n; i++) o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, hazard && i == n / 2 ? 7 : 0, 3, 0, 1});
    o.submit();
}

// Slices whose draws ask for a barrier: each such pass counts, the eighth logs the ban once and
// the targets are not sliced again. Draws that only find the pass open report no hazard.
TEST(ReplaySlices, HazardsBanTheTargets) {
    const ChildRun r = fake(
        [](Scene& s) {
            fake_pass(s, 300);
            for (int i = 0; i < 4; i++) fake_pass(s, 300);
            ParPerf p = perf();
            CHILD_CHECK(p.passes == 4 && p.hazards == 0);
            g_fake = 2;
            for (int i = 0; i < 12; i++) fake_pass(s, 300, 1);
            p = perf();
            fprintf(stderr, "passes %llu hazards %llu\n", (unsigned long long)p.passes,
                    (unsigned long long)p.hazards);
        },
        {{"KEZ_REPLAY_THREADS", "3"}});
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "passes 12 hazards 8")) << r.err;
    EXPECT_EQ(lines(r.err, "vk: a sliced pass needed a pass or barrier change inside a slice 8 times: those targets "
                           "are not sliced again\n"),
              1)
        << r.err;
}

// The top of the range: 15 workers, slices sized by 16 (the first 2000 / 16, each next one a
// sixteenth of the draws still expected); above it the setting is refused (the settings' table
// test). Unset with 12 processors: 6 threads,
// logged as the default; the same on an NVIDIA device: nothing sliced, nothing logged.
TEST(ReplaySlices, ThreadCounts) {
    const ChildRun r16 = fake(
        [](Scene& s) {
            fake_pass(s, 2000);
            fake_pass(s, 2000);
            fprintf(stderr, "threads %d workers %d slices %d first %d\n", par_threads(), par_workers_running(),
                    par_nslices(), par_slice_draws(0));
        },
        {{"KEZ_REPLAY_THREADS", "16"}});
    expect_clean(r16);
    EXPECT_TRUE(has_line(r16.err, "threads 16 workers 15 slices 31 first 125")) << r16.err;
    EXPECT_TRUE(has_line(r16.err, "vk: 15 replay slice workers started")) << r16.err;

    for (const bool nvidia : {false, true}) {
        const ChildRun r = fake(
            [nvidia](Scene& s) {
                ParSeams z{};
                z.cpus = 12;
                par_seams(&z);
                CHILD_CHECK(vk_init() == 1);
                if (nvidia) vk_ctx()->props.vendorID = 0x10de;
                for (int i = 0; i < 3; i++) fake_pass(s, 300);
                fprintf(stderr, "threads %d passes %llu\n", par_threads(), (unsigned long long)perf().passes);
                par_seams(nullptr);
            },
            {});
        expect_clean(r);
        if (nvidia) {
            EXPECT_TRUE(has_line(r.err, "threads 0 passes 0")) << r.err;
            EXPECT_FALSE(has_text(r.err, "recorded in slices")) << r.err;
            EXPECT_FALSE(has_text(r.err, "replay slice workers")) << r.err;
        } else {
            EXPECT_TRUE(has_line(r.err, "threads 6 passes 2")) << r.err;
            EXPECT_TRUE(has_text(r.err, "(KEZ_REPLAY_THREADS=6, the default: recorded by that many threads)")) << r.err;
        }
    }
}

// A worker that cannot start: the line, and the thread count lowered to those running plus one.
TEST(ReplaySlices, WorkerThatCannotStart) {
    const ChildRun r = fake(
        [](Scene& s) {
            ParSeams z{};
            z.thread_start = [](int k) { return k < 3 ? 1 : 0; };
            par_seams(&z);
            fake_pass(s, 600);
            fake_pass(s, 600);
            fake_pass(s, 600);
            fprintf(stderr, "threads %d workers %d passes %llu\n", par_threads(), par_workers_running(),
                    (unsigned long long)perf().passes);
            par_seams(nullptr);
        },
        {{"KEZ_REPLAY_THREADS", "6"}});
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "vk: a replay slice worker could not start: 2 of 5 run")) << r.err;
    EXPECT_TRUE(has_line(r.err, "vk: 2 replay slice workers started")) << r.err;
    EXPECT_TRUE(has_line(r.err, "threads 3 workers 2 passes 2")) << r.err;
}

}  // namespace
