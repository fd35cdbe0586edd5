// Graphics pipeline libraries on lavapipe (which offers them with fast linking). Optimised builds
// on the workers are held by the test until it releases them, and the module's clock stands
// still, so every wait ends by an event: a draw that waits for its pipeline gets one linked from
// libraries, draws what the optimised one draws, and the optimised one replaces it. The library
// keys (sharing, the vertex output union, feedback loops, a link that finds a shader library
// missing) are checked through the link itself on a synchronous build's layout. Each case runs in
// a child of its own: the device and the pipeline table live for their process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <condition_variable>

#include "pipe_util.h"
#include "run_util.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "gpu/pipe/vk_pipeline_spirv.h"

using namespace pipe_test;

namespace {

constexpr uint32_t W = 4, H = 4;

struct Vertex {
    float pos[3];
    float colour[4];
};
const Vertex COVER[3] = {{{-1, -1, 0}, {0.25f, 0.5f, 0.75f, 1}},
                         {{3, -1, 0}, {0.25f, 0.5f, 0.75f, 1}},
                         {{-1, 3, 0}, {0.25f, 0.5f, 0.75f, 1}}};

// One shader record per sample shader, so that keys naming it compare equal.
const GfxShader* shader(uint32_t which) {
    static const GfxShader* got[SAMPLE_SHADER_COUNT];
    if (!got[which]) got[which] = sample(which);
    return got[which];
}
const GfxShader* vs() { return shader(SAMPLE_SHADER_COLOUR_VS); }

VkPipeState state(const GfxShader* fs, uint32_t logic_op = 3) {
    VkPipeState s = defaults();
    s.vs = vs();
    s.fs = fs;
    s.color_fmt[0] = NVN_RGBA8;
    s.vattr[0] = va(NVN_RGB32F, 0, 0);
    s.vattr[1] = va(NVN_RGBA32F, 12, 0);
    s.vstream[0].stride = sizeof(Vertex);
    s.color = (s.color & ~0xf00u) | logic_op << 8;
    return s;
}

// Draws one covering triangle with the pipeline; the first pixel.
uint32_t draw(const VkPipeState& s, const VkPipeInfo& info, VkPipeline pipe) {
    Img target = image(W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    Buf vb = buffer(sizeof COVER, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, COVER);
    Buf out = buffer(W * H * 4, 0);
    VkDescriptorPool pool = descriptor_pool();
    Buf ub = buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, nullptr);
    VkCommandBuffer cb = vk_upload_begin();
    begin_cleared(cb, target, {{0.5f, 0.5f, 0.5f, 0.5f}});
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    bind_sets(cb, info, pool, [&](int, uint32_t) {
        Res r;
        r.buf = ub.buf;
        r.range = 256;
        return r;
    });
    vk_pipeline_set_dynamic(cb, &s);
    replay_dynamic(cb, {0, 0, (float)W, (float)H, 0, 1}, {{0, 0}, {W, H}});
    const VkDeviceSize off = 0, size = sizeof COVER, stride = sizeof(Vertex);
    vkCmdBindVertexBuffers2(cb, 0, 1, &vb.buf, &off, &size, vk_pipeline_vertex_input_dynamic() ? nullptr : &stride);
    vkCmdDraw(cb, 3, 1, 0, 0);
    end_and_read(cb, target, out);
    uint32_t px;
    memcpy(&px, out.p, 4);
    return px;
}

// The optimised builds wait here until released.
struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int held = 0;
} g_hold;

void hold(const VkPipeState*) {
    std::unique_lock<std::mutex> l(g_hold.m);
    g_hold.held++;
    g_hold.cv.notify_all();
    g_hold.cv.wait(l, [] { return g_hold.released; });
}

void release() {
    std::lock_guard<std::mutex> l(g_hold.m);
    g_hold.released = true;
    g_hold.cv.notify_all();
}

void wait_held(int n) {
    std::unique_lock<std::mutex> l(g_hold.m);
    g_hold.cv.wait(l, [n] { return g_hold.held >= n; });
}

uint64_t g_clock = 1000000000ull;  // stands still unless a wait moves it
uint64_t still_clock() { return __atomic_load_n(&g_clock, __ATOMIC_RELAXED); }
// A draw's bounded wait ends at once: its deadline has passed when it looks again.
void pass_deadline() { __atomic_fetch_add(&g_clock, 3600000000000ull, __ATOMIC_RELAXED); }

// The device, held builds on 2 workers, the still clock; the boot's build-mode decision.
void start(void (*waiting)() = nullptr) {
    CHILD_CHECK(vk_init());
    VkPipeSeam seam{};
    seam.now_ns = still_clock;
    seam.cpus = 2;
    seam.hold = hold;
    seam.waiting = waiting;
    vk_pipeline_seam(&seam);
    vk_pipeline_async_enable();
    vk_pipeline_vertex_input_dynamic();
}

Pipe* entry(const VkPipeState& s) {
    GKey k;
    gkey_fill(&s, &k);
    plat_mutex_lock(&P.lock);
    Pipe* p = pipe_find(&k, sizeof k, key_hash(&k, sizeof k));
    plat_mutex_unlock(&P.lock);
    return p;
}

// gpl_link with the layout of a state's table entry (by default its own), as a draw (build 0)
// or a worker (build 1) makes it.
VkPipeline link(const VkPipeState& s, int build, int* final, const VkPipeState* layout_of = nullptr) {
    Pipe* p = entry(layout_of ? *layout_of : s);
    CHILD_CHECK(p && p->lay);
    if (!p || !p->lay) return VK_NULL_HANDLE;
    GKey k;
    gkey_fill(&s, &k);
    plat_mutex_lock(&P.lock);
    const VkPipeline out = gpl_link(&s, &k, p->lay, build, final);
    plat_mutex_unlock(&P.lock);
    return out;
}

GplStats gstats() {
    plat_mutex_lock(&P.lock);
    const GplStats g = vk_pipeline_gpl_stats;
    plat_mutex_unlock(&P.lock);
    return g;
}

}  // namespace

TEST(PipeGpl, AWaitingDrawGetsAFastLinkThatTheOptimisedBuildReplaces) {
    const ChildRun r = in_child({{"KEZ_PIPE_SYNC", "0"}}, [] {
        start();
        const VkPipeState s = state(shader(SAMPLE_SHADER_VCOLOUR_PS));
        VkPipeInfo info{};
        int pending = -1;
        const VkPipeline fast = vk_pipeline_graphics_async(&s, &info, &pending, 1000);
        CHILD_CHECK(fast != VK_NULL_HANDLE && pending == 0 && info.pipeline == fast);
        VkPipeStats st{};
        vk_pipeline_stats(&st);
        CHILD_CHECK(st.graphics == 0);  // the optimised build is held
        GplStats g = gstats();
        CHILD_CHECK(g.links >= 1 && g.lib_n[LIB_PR] == 1 && g.lib_n[LIB_FS] == 1 && g.link_fail == 0);
        CHILD_CHECK(g.queued == 2 && g.waits == 1);
        if (!fast) return;
        const uint32_t px_fast = draw(s, info, fast);
        CHILD_CHECK(px_fast == 0xffbf8040u);

        release();
        vk_pipeline_wait_idle();
        const VkPipeline opt = vk_pipeline_graphics_async(&s, &info, &pending, 1000);
        CHILD_CHECK(opt != VK_NULL_HANDLE && opt != fast && pending == 0);
        vk_pipeline_stats(&st);
        CHILD_CHECK(st.graphics == 1 && st.async_built == 1);
        g = gstats();
        CHILD_CHECK(g.swaps == 1);
        // Each library was built once, by a worker or by the draw that took its job.
        CHILD_CHECK(g.lib_n[LIB_PR] == 1 && g.lib_n[LIB_FS] == 1 && g.by_worker + g.stolen == g.queued);
        CHILD_CHECK(entry(s)->fast == fast);
        if (!opt) return;
        CHILD_CHECK(draw(s, info, opt) == px_fast);
        CHILD_CHECK(draw(s, info, fast) == px_fast);  // the linked one was kept alive
        vk_pipeline_save();
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: graphics pipeline library on")) << r.err;
    EXPECT_TRUE(has_text(r.err, "a draw that waits for its pipeline has its libraries built in parallel on the "
                                "workers, ahead of other jobs"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "optimised pipelines swapped in")) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: gpl: library jobs for waiting draws: 2 queued")) << r.err;
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: gpl: pre-rasterization libraries 1")) << r.err;
}

// A run that ends while the optimised build is still held keeps the record of the pipeline its
// draw got linked, by the waiting draw itself or by a worker while the draw went on without it:
// the next start builds it before the game draws with it.
TEST(PipeGpl, TheExitRecordsALinkedPipelineWhoseOptimisedBuildIsUnfinished) {
    for (const uint32_t wait_ms : {1000u, 0u}) {
        const std::filesystem::path dir = own_temp_dir("kez-pipe-gpl-keys");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string cache = (dir / "pipeline-cache.bin").string(), keys = (dir / "pipeline-keys.bin").string();
        const ChildRun r = in_child({{"KEZ_PIPE_SYNC", "0"}, {"KEZ_PIPELINE_CACHE", cache.c_str()}}, [&] {
            start();
            const VkPipeState s = state(shader(SAMPLE_SHADER_VCOLOUR_PS));
            int pending = -1;
            const VkPipeline got = vk_pipeline_graphics_async(&s, nullptr, &pending, wait_ms);
            CHILD_CHECK(wait_ms ? got != VK_NULL_HANDLE && pending == 0 : got == VK_NULL_HANDLE && pending == 1);
            wait_held(1);  // linked, and the optimised build begun
            CHILD_CHECK(wait_ms || vk_pipeline_graphics_async(&s, nullptr, &pending, 0) != VK_NULL_HANDLE);
            vk_pipeline_save();  // the exit's
            std::error_code ec;
            CHILD_CHECK(std::filesystem::file_size(keys, ec) == sizeof(KeysHeader) + sizeof(KeyRec));
            // The optimised build of the same state adds no second record.
            release();
            vk_pipeline_wait_idle();
            vk_pipeline_save();
            CHILD_CHECK(std::filesystem::file_size(keys, ec) == sizeof(KeysHeader) + sizeof(KeyRec));
        });
        expect_clean(r);
        std::filesystem::remove_all(dir);
    }
}

TEST(PipeGpl, WithPipeWaitDrawTheDrawBuildsItsLibrariesItself) {
    const ChildRun r = in_child({{"KEZ_PIPE_SYNC", "0"}, {"KEZ_PIPE_WAIT", "draw"}}, [] {
        start();
        const VkPipeState s = state(shader(SAMPLE_SHADER_VCOLOUR_PS));
        VkPipeInfo info{};
        int pending = -1;
        const VkPipeline fast = vk_pipeline_graphics_async(&s, &info, &pending, 1000);
        CHILD_CHECK(fast != VK_NULL_HANDLE && pending == 0);
        const GplStats g = gstats();
        // The draw marked its attempt first, so the worker went straight to the held build.
        CHILD_CHECK(g.dlinks == 1 && g.links == 1 && g.wlinks == 0 && g.queued == 0 && g.waits == 0);
        wait_held(1);
        if (fast) CHILD_CHECK(draw(s, info, fast) == 0xffbf8040u);
        release();
        vk_pipeline_wait_idle();
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "a draw that waits for its pipeline builds its libraries itself (KEZ_PIPE_WAIT=draw)"))
        << r.err;
}

// Where the boot sets no build mode (--boot), the line on waiting draws still says what
// KEZ_PIPE_WAIT says: unset, the workers build their libraries.
TEST(PipeGpl, TheWaitingDrawLineFollowsTheSettingWithoutTheBootsBuildMode) {
    const struct {
        const char* wait;
        const char* line;
    } cases[] = {{nullptr, "has its libraries built in parallel on the workers, ahead of other jobs"},
                 {"draw", "builds its libraries itself (KEZ_PIPE_WAIT=draw)"}};
    for (const auto& c : cases) {
        const ChildRun r = in_child({{"KEZ_PIPE_WAIT", c.wait}}, [] {
            CHILD_CHECK(vk_init());
            const VkPipeState s = state(shader(SAMPLE_SHADER_VCOLOUR_PS));
            int pending = -1;
            CHILD_CHECK(vk_pipeline_graphics_async(&s, nullptr, &pending, 0) != VK_NULL_HANDLE && pending == 0);
        });
        expect_clean(r);
        EXPECT_TRUE(has_line(r.err, std::string("[host] vk_pipeline: a draw that waits for its pipeline ") + c.line))
            << r.err;
    }
}

TEST(PipeGpl, WithoutLibrariesABuildingPipelineIsWaitedForOrSkipped) {
    const ChildRun r = in_child({{"KEZ_PIPE_SYNC", "0"}, {"KEZ_GPL", "0"}, {"KEZ_GPL_DRAW_BUILD", "0"}}, [] {
        start(pass_deadline);
        const VkPipeState s = state(shader(SAMPLE_SHADER_VCOLOUR_PS));
        int pending = -1;
        CHILD_CHECK(vk_pipeline_graphics_async(&s, nullptr, &pending, 0) == VK_NULL_HANDLE && pending == 1);
        wait_held(1);
        // A bounded wait ends at its deadline with nothing linked.
        CHILD_CHECK(vk_pipeline_graphics_async(&s, nullptr, &pending, 5) == VK_NULL_HANDLE && pending == 1);
        const GplStats g = gstats();
        CHILD_CHECK(g.links == 0 && g.lib_n[LIB_PR] == 0 && g.waits == 0);
        release();
        vk_pipeline_wait_idle();
        VkPipeInfo info{};
        const VkPipeline p = vk_pipeline_graphics_async(&s, &info, &pending, 5);
        CHILD_CHECK(p != VK_NULL_HANDLE && pending == 0 && info.n_sets == 1);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: graphics pipeline library off: draws wait for or skip pipelines that "
                                "are building"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "vk_pipeline: a draw that waits for its pipeline leaves its libraries to its job"))
        << r.err;
}

TEST(PipeGpl, LibraryKeysShareWhatStatesHaveInCommon) {
    const ChildRun r = in_child({{"KEZ_PIPE_SYNC", "1"}}, [] {
        CHILD_CHECK(vk_init());
        const VkPipeState a = state(shader(SAMPLE_SHADER_VCOLOUR_PS));
        const VkPipeState b = state(shader(SAMPLE_SHADER_VCOLOUR_PS), 6);  // another logic op
        const VkPipeState c = state(shader(SAMPLE_SHADER_C3COLOUR_PS));
        VkPipeState loop = a;
        loop.feedback = 1;
        for (const VkPipeState* s : {&a, &b, &c})
            CHILD_CHECK(vk_pipeline_graphics_async(s, nullptr, nullptr, 0) != VK_NULL_HANDLE);

        // Only blending differs: one new fragment-output library.
        int final = -1;
        const VkPipeline la = link(a, 1, &final);
        CHILD_CHECK(la != VK_NULL_HANDLE && final == 1);
        GplStats g = gstats();
        CHILD_CHECK(g.lib_n[LIB_VI] == 1 && g.lib_n[LIB_PR] == 1 && g.lib_n[LIB_FS] == 1 && g.lib_n[LIB_FO] == 1);
        CHILD_CHECK(link(b, 0, &final) != VK_NULL_HANDLE && final == 1);
        g = gstats();
        CHILD_CHECK(g.lib_n[LIB_VI] == 1 && g.lib_n[LIB_PR] == 1 && g.lib_n[LIB_FS] == 1 && g.lib_n[LIB_FO] == 2);

        // A feedback loop is never linked, and nothing is built for it.
        CHILD_CHECK(link(loop, 1, &final, &a) == VK_NULL_HANDLE && final == 1);
        CHILD_CHECK(gstats().links == 2);

        // The other fragment shader's library is missing: a draw's link gives up for now and
        // counts it; once the library exists a later one links.
        CHILD_CHECK(link(c, 0, &final) == VK_NULL_HANDLE && final == 0);
        g = gstats();
        CHILD_CHECK(g.defer == 1 && g.lib_n[LIB_FS] == 1 && g.link_fail == 0);
        CHILD_CHECK(link(c, 1, &final) != VK_NULL_HANDLE && final == 1);
        CHILD_CHECK(link(c, 0, &final) != VK_NULL_HANDLE && final == 1);
        g = gstats();
        CHILD_CHECK(g.lib_n[LIB_PR] == 1 && g.lib_n[LIB_FS] == 2 && g.links == 4 && g.defer == 1);

        // The linked pipeline draws what the optimised one draws.
        VkPipeInfo info{};
        const VkPipeline opt = vk_pipeline_graphics_async(&a, &info, nullptr, 0);
        if (opt && la) CHILD_CHECK(draw(a, info, la) == draw(a, info, opt));
    });
    expect_clean(r);
}

TEST(PipeGpl, AVertexShaderWritesTheUnionOfItsFragmentInputs) {
    const ChildRun r = in_child({{"KEZ_PIPE_SYNC", "1"}}, [] {
        CHILD_CHECK(vk_init());
        const VkPipeState two = state(fixture("gpl_in2_frag", R"({"stage": "ps"})"));
        CHILD_CHECK(vk_pipeline_graphics_async(&two, nullptr, nullptr, 0) != VK_NULL_HANDLE);
        int final = -1;
        CHILD_CHECK(link(two, 1, &final) != VK_NULL_HANDLE);
        const VkPipeState four = state(fixture("gpl_in4_frag", R"({"stage": "ps"})"));
        CHILD_CHECK(vk_pipeline_graphics_async(&four, nullptr, nullptr, 0) != VK_NULL_HANDLE);
        CHILD_CHECK(link(four, 1, &final) != VK_NULL_HANDLE);
        // Location 0 is written; 1 for the first pair, then the union 1 to 3, the first kept.
        uint32_t missing[4] = {};
        CHILD_CHECK(vk_pipeline_gpl_libs_view(LIB_PR, missing, 4) == 2);
        CHILD_CHECK((missing[0] == 0x2u && missing[1] == 0xeu) || (missing[0] == 0xeu && missing[1] == 0x2u));
    });
    expect_clean(r);
}

// With every location asked for, the pre-rasterisation key adds every location the vertex shader
// does not write, up to what the device's vertex outputs hold beside the position; the pipeline
// builds and draws.
TEST(PipeGpl, AllOutputsPolicyAddsEveryLocation) {
    const ChildRun r = in_child({{"KEZ_PIPE_SYNC", "1"}, {"KEZ_VS_OUTS", "all"}}, [] {
        CHILD_CHECK(vk_init());
        vk_pipeline_vertex_input_dynamic();  // the module up
        const VkPipeState two = state(fixture("gpl_in2_frag", R"({"stage": "ps"})"));
        GfxShaderIo fin[32];
        // Beside the colour shader's position, point size and one clip and one cull distance.
        uint64_t n = 0;
        const uint32_t* code = gfx_shader_spirv(vs(), &n);
        CHILD_CHECK(spirv_builtin_output_components(code, n) == 7);
        const uint32_t fit = (vk_ctx()->props.limits.maxVertexOutputComponents - 7) / 4;
        const uint32_t all = fit >= 32 ? 0xffffffffu : (1u << fit) - 1;
        CHILD_CHECK(vs_union_missing(&two, fin) == (all & ~1u));
        CHILD_CHECK(fin[1].type == GFX_TYPE_FLOAT && fin[1].comps == 4 && fin[fit - 1].comps == 4);
        VkPipeInfo info{};
        int pending = -1;
        const VkPipeline p = vk_pipeline_graphics_async(&two, &info, &pending, 0);
        CHILD_CHECK(p != VK_NULL_HANDLE && pending == 0);
        if (p) CHILD_CHECK(draw(two, info, p) != 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vertex outputs: all 32 locations")) << r.err;
}
