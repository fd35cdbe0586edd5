// The scene recognition over sequences of passes, the jitter, its hold after a missed frame, the
// camera capture, the forced preset, and the DLSS modes' scene share with its LOD bias and notice.
// DLSS is made available by the fake NGX core (tests/ngx_fake.cpp) without a device; each case
// runs in a child of its own, as the module's decisions hold for a run. The output size comes
// from a wrap of the display-resolution code.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "fxaa_off.spv.h"
#include "gpu/pipe/gfx_shader.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "nvn/gfx.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "vkdev_util.h"

namespace {
int g_out[2] = {320, 180};
float g_bias = -100;
}  // namespace

extern "C" void __wrap__Z19ov_resolution_sizesPiS_(int* out, int* scene) {
    out[0] = g_out[0];
    out[1] = g_out[1];
    scene[0] = scene[1] = 0;
}
extern "C" void __wrap__Z20vk_sampler_dlss_biasf(float b) { g_bias = b; }

namespace {

// Brings the fake up with DLSS and DLAA wanted, and turns DLAA on with a first frame. There is no
// device: the evaluation's GPU and NGX work is left out, every evaluation succeeds.
void dlaa_up() {
    vk_dlaa_record_seam = [](VkExec*, const VkExecTarget*) { return 1; };
    vk_dlaa_core_name = KEZ_NGX_FAKE;
    cfg_set("KEZ_DLAA", "1");
    vk_dlaa_init();
    CHILD_CHECK(vk_dlaa_available() == 1);
    __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
    vk_dlaa_frame();
    CHILD_CHECK(vk_dlaa_state().on == 1);
}

void frame() {
    __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
    vk_dlaa_frame();
}

VkImage img(uintptr_t i) { return (VkImage)i; }

// One pass: its colour targets (count, format and size of target 0) and its depth (format 0: none).
struct Pass {
    uint32_t ncolor;
    int cfmt;
    uint32_t cw, ch;
    int dfmt;
    uint32_t dw, dh;
    uintptr_t cimg = 0;  // default: one image per format and size
};

constexpr int RGBA8 = 37, RGBA16F = 97, R11G11B10 = 122, D32 = 126, D24S8 = 129;

void begin(VkExec* ex, const Pass& p) {
    *ex = VkExec{};
    ex->pass_ncolor = p.ncolor;
    ex->pass_w = p.cw ? p.cw : p.dw;
    ex->pass_h = p.ch ? p.ch : p.dh;
    if (p.ncolor) {
        VkExecTarget& c = ex->color[0];
        c.image = img(p.cimg ? p.cimg : 0x1000 + (uintptr_t)p.cfmt * 0x10000 + p.cw);
        c.format = (VkFormat)p.cfmt;
        c.width = p.cw;
        c.height = p.ch;
        c.samples = 1;
    }
    if (p.dfmt) {
        ex->depth.image = img(0x9000 + p.dw);
        ex->depth.format = (VkFormat)p.dfmt;
        ex->depth.width = p.dw;
        ex->depth.height = p.dh;
        ex->depth.samples = 1;
    }
    vk_dlaa_pass(ex);
}

const Pass GBUF{3, RGBA8, 320, 180, D32, 320, 180};
const Pass LIGHT{1, RGBA16F, 320, 180, D32, 320, 180};
const Pass TONEMAP{1, RGBA8, 320, 180, 0, 0, 0};

struct Seq {
    const char* name;
    int out_w, out_h;
    std::vector<Pass> passes;
    int gbuf, armed, ended, done, up;
    uint64_t snapshots, evals;
    uint32_t color_w;
};

const Seq SEQS[] = {
    {"no G-buffer, no arming", 320, 180, {LIGHT, TONEMAP}, 0, 0, 0, 0, 0, 0, 0, 0},
    {"G-buffer and light arm", 320, 180, {GBUF, LIGHT}, 1, 1, 0, 0, 0, 1, 0, 320},
    {"an equal second light pass re-arms without a snapshot", 320, 180,
     {GBUF, LIGHT, {1, RGBA16F, 320, 180, D32, 320, 180, 0x77}}, 1, 1, 0, 0, 0, 1, 0, 320},
    {"a smaller second light pass is ignored", 320, 180,
     {{3, RGBA8, 400, 225, D32, 400, 225}, {1, R11G11B10, 400, 225, D32, 400, 225}, {1, RGBA16F, 320, 180, D32, 320, 180}},
     1, 1, 0, 0, 0, 1, 0, 400},
    {"a G-buffer of another aspect", 320, 180, {{3, RGBA8, 320, 720, D32, 320, 720}, LIGHT}, 0, 0, 0, 0, 0, 0, 0, 0},
    {"a G-buffer too narrow", 318, 180, {{3, RGBA8, 318, 180, D32, 318, 180}, {1, RGBA16F, 318, 180, D32, 318, 180}},
     0, 0, 0, 0, 0, 0, 0, 0},
    {"a depth that is not the scene's", 320, 180, {{3, RGBA8, 320, 180, D24S8, 320, 180}, LIGHT}, 0, 0, 0, 0, 0, 0, 0, 0},
    {"a light target of an LDR format", 320, 180, {GBUF, {1, RGBA8, 320, 180, D32, 320, 180}}, 1, 0, 0, 0, 0, 0, 0, 0},
    {"native size: evaluated where the lit scene ends", 320, 180, {GBUF, LIGHT, TONEMAP}, 1, 1, 1, 1, 0, 1, 1, 320},
    {"upscaled: evaluated into the output-size target", 640, 360,
     {GBUF, LIGHT, TONEMAP, {1, RGBA8, 320, 180, 0, 0, 0, 0x55}, {1, RGBA8, 640, 360, 0, 0, 0}}, 1, 1, 1, 1, 1, 1, 1,
     320},
    {"upscaled without a tone-mapped scene: an LDR output waits", 640, 360,
     {GBUF, LIGHT, TONEMAP, {1, RGBA8, 640, 360, 0, 0, 0}}, 1, 1, 1, 0, 0, 1, 0, 320},
};

// A shader of the test's own named the game's FXAA shader through the hash seam.
const GfxShader* fxaa_shader() {
    GfxShader* s = gfx_shader_own(k_spv_fxaa_off, sizeof k_spv_fxaa_off / 4, "{\"stage\": \"ps\"}");
    if (!s) return nullptr;
    uint64_t h = 0xCBF29CE484222325ull;
    const uint8_t* b = (const uint8_t*)s->spirv;
    for (uint64_t i = 0; i < s->words * 4; i++) h = (h ^ b[i]) * 0x100000001B3ull;
    vk_dlaa_fxaa_hash = h;
    return s;
}

class NgxScene : public ::testing::TestWithParam<Seq> {};

TEST_P(NgxScene, Passes) {
    const Seq& s = GetParam();
    const ChildRun r = in_child({}, [&] {
        g_out[0] = s.out_w;
        g_out[1] = s.out_h;
        dlaa_up();
        auto ex = std::make_unique<VkExec>();
        for (const Pass& p : s.passes) begin(ex.get(), p);
        const VkDlaaState st = vk_dlaa_state();
        CHILD_CHECK(st.gbuf == s.gbuf);
        CHILD_CHECK(st.armed == s.armed);
        CHILD_CHECK(st.ended == s.ended);
        CHILD_CHECK(st.done == s.done);
        CHILD_CHECK(st.up == s.up);
        CHILD_CHECK(st.snapshots == s.snapshots);
        CHILD_CHECK(st.evals == s.evals);
        CHILD_CHECK(st.color_w == s.color_w);
        // The game's FXAA draw is dropped after an upscaled picture, only without depth.
        const GfxShader* fxaa = fxaa_shader();
        static uint32_t word = 7;
        GfxShader other{};
        other.spirv = &word;
        other.words = 1;
        VkExec* e = ex.get();
        e->depth = VkExecTarget{};
        CHILD_CHECK(vk_dlaa_skip_draw(e, fxaa) == s.up);
        CHILD_CHECK(vk_dlaa_skip_draw(e, &other) == 0);
        CHILD_CHECK(vk_dlaa_skip_draw(e, nullptr) == 0);
        e->depth.image = img(0x4444);
        CHILD_CHECK(vk_dlaa_skip_draw(e, fxaa) == 0);
        // The frame hook returns to idle and counts a frame without an evaluation.
        frame();
        const VkDlaaState after = vk_dlaa_state();
        CHILD_CHECK(!after.armed && !after.done && !after.gbuf && !after.ended && !after.up);
        CHILD_CHECK(after.frames_missed == (s.evals ? 0u : 1u));
    });
    expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(Sequences, NgxScene, ::testing::ValuesIn(SEQS), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

// Plays one native-size frame with an evaluation; the scene's draws go to a viewport on depth.
void evaluated_frame(VkExec* ex, float* vx, float* other_x) {
    begin(ex, GBUF);
    begin(ex, LIGHT);
    VkViewport v{10, 20, 320, 180, 0, 1};
    vk_dlaa_viewport(ex, &v);
    *vx = v.x - 10;
    VkExec other = *ex;
    other.depth.image = img(0x5555);
    VkViewport w{10, 20, 320, 180, 0, 1};
    vk_dlaa_viewport(&other, &w);
    *other_x = w.x - 10;
    begin(ex, TONEMAP);
    frame();
}

TEST(NgxScene, JitterOnlyOnItsDepthAndHeldAfterAMiss) {
    const ChildRun r = in_child({}, [] {
        dlaa_up();
        auto ex = std::make_unique<VkExec>();
        float vx, ox;
        evaluated_frame(ex.get(), &vx, &ox);  // no jitter yet: the first evaluation sets it up
        CHILD_CHECK(vx == 0 && ox == 0);
        VkDlaaState st = vk_dlaa_state();
        CHILD_CHECK(st.evals == 1 && st.jit_ok == 1 && st.jx == 0.0f && st.jy == 1.0f / 3 - 0.5f);
        evaluated_frame(ex.get(), &vx, &ox);
        CHILD_CHECK(vx == 0.0f && ox == 0);  // H2(1) - 0.5 = 0
        st = vk_dlaa_state();
        CHILD_CHECK(st.jx == -0.25f && st.jy == 2.0f / 3 - 0.5f);
        // A jittered frame that is not evaluated: jitter stays off for 60 frames.
        begin(ex.get(), GBUF);
        begin(ex.get(), LIGHT);
        VkViewport v{0, 0, 320, 180, 0, 1};
        vk_dlaa_viewport(ex.get(), &v);
        CHILD_CHECK(v.x == -0.25f);
        frame();
        st = vk_dlaa_state();
        CHILD_CHECK(st.hold == 60 && st.holds == 1 && st.jit_ok == 0 && st.frames_missed == 1);
        for (int i = 0; i < 60; i++) {
            evaluated_frame(ex.get(), &vx, &ox);
            CHILD_CHECK(vx == 0);
        }
        st = vk_dlaa_state();
        CHILD_CHECK(st.hold == 0 && st.holds == 1 && st.jit_ok == 0);
        evaluated_frame(ex.get(), &vx, &ox);
        CHILD_CHECK(vk_dlaa_state().jit_ok == 1 && vk_dlaa_state().holds == 1);
        // A forced preset after evaluations: its line, and back to the presets per mode.
        cfg_set("KEZ_DLSS_PRESET", "k");
        frame();
        CHILD_CHECK(vk_dlaa_state().preset == 11);
        cfg_set("KEZ_DLSS_PRESET", "default");
        frame();
        CHILD_CHECK(vk_dlaa_state().preset == 0);
    });
    expect_clean(r);
    EXPECT_NE(r.err.find("dlaa: DLSS preset K in every mode; the features are created again\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("dlaa: DLSS presets per mode; the features are created again\n"), std::string::npos) << r.err;
}

// The frame hook runs on whichever thread presents, beside a thread replaying passes, draws and
// viewports (object motion asking for the previous camera too): the per-frame flags they share
// are read and reset under the module's lock or atomically. A frame evaluates when its passes
// are replayed between two presents; a loaded machine can put a present inside every one of them,
// so the replay's last frame, when none has evaluated yet, holds the presents back until it ends.
TEST(NgxScene, FrameHookBesideTheReplay) {
    const ChildRun r = in_child({}, [] {
        dlaa_up();
        constexpr int FRAMES = 200;
        static uint32_t word = 7;
        GfxShader other{};
        other.spirv = &word;
        other.words = 1;
        int replay_done = 0;
        std::mutex between;  // held by each present, and by that last frame
        std::thread replay([&] {
            auto ex = std::make_unique<VkExec>();
            for (int i = 0; i < FRAMES; i++) {
                std::unique_lock<std::mutex> whole(between, std::defer_lock);
                if (i == FRAMES - 1 && vk_dlaa_evals() == 0) whole.lock();
                begin(ex.get(), GBUF);
                ex->ubo[0][2] = p_bind_buf{0, 2, 0x8000, 1024};
                vk_dlaa_draw(ex.get());
                begin(ex.get(), LIGHT);
                VkViewport v{0, 0, 320, 180, 0, 1};
                vk_dlaa_viewport(ex.get(), &v);
                VkDescriptorBufferInfo cam{};
                float jit[2];
                vk_dlaa_prev_camera(&cam, jit);
                vk_dlaa_submission_end(ex.get());
                begin(ex.get(), TONEMAP);
                vk_dlaa_skip_draw(ex.get(), &other);
            }
            __atomic_store_n(&replay_done, 1, __ATOMIC_RELEASE);
        });
        uint64_t presents = 0;
        while (!__atomic_load_n(&replay_done, __ATOMIC_ACQUIRE) && presents < 100 * FRAMES) {
            const std::lock_guard<std::mutex> one(between);
            frame();
            presents++;
        }
        replay.join();
        frame();
        const VkDlaaState st = vk_dlaa_state();
        CHILD_CHECK(st.on == 1 && st.failed == 0);
        CHILD_CHECK(st.evals >= 1 && st.evals <= (uint64_t)FRAMES);
        CHILD_CHECK(!st.armed && !st.done && !st.gbuf && !st.ended && !st.up && st.cam_addr == 0);
    });
    expect_clean(r);
}

TEST(NgxScene, CameraBlockOfTheSceneDraws) {
    const ChildRun r = in_child({}, [] {
        dlaa_up();
        auto ex = std::make_unique<VkExec>();
        begin(ex.get(), GBUF);
        const struct {
            uint64_t addr, size;
            uint32_t dw;
            int dfmt;
            uint64_t want;
        } rows[] = {
            {0x8000, 1024, 320, D32, 0x8000},   // taken
            {0x9000, 1024, 320, D32, 0x9000},   // the last one wins
            {0xA000, 1023, 320, D32, 0x9000},   // another size
            {0, 1024, 320, D32, 0x9000},        // no address
            {0xB000, 1024, 256, D32, 0x9000},   // a small depth
            {0xC000, 1024, 320, D24S8, 0x9000}, // not a scene depth
        };
        for (const auto& k : rows) {
            ex->ubo[0][2] = p_bind_buf{0, 2, k.addr, k.size};
            ex->depth.width = k.dw;
            ex->depth.format = (VkFormat)k.dfmt;
            vk_dlaa_draw(ex.get());
            CHILD_CHECK(vk_dlaa_state().cam_addr == k.want);
        }
        frame();
        CHILD_CHECK(vk_dlaa_state().cam_addr == 0);
    });
    expect_clean(r);
}

TEST(NgxScene, JitterPhasesAndHalton) {
    const struct {
        float r;
        uint32_t n;
    } phases[] = {{1, 16}, {1.5f, 18}, {2, 32}, {3, 72}, {4, 72}, {0.5f, 16}};
    for (const auto& p : phases) EXPECT_EQ(vk_dlaa_jitter_phases(p.r), p.n) << p.r;
    const float h[][2] = {{0.5f, 1.0f / 3}, {0.25f, 2.0f / 3}, {0.75f, 1.0f / 9}, {0.125f, 4.0f / 9}};
    for (uint32_t i = 1; i <= 4; i++) {
        EXPECT_FLOAT_EQ(vk_dlaa_halton(i, 2), h[i - 1][0]) << i;
        EXPECT_FLOAT_EQ(vk_dlaa_halton(i, 3), h[i - 1][1]) << i;
    }
}

TEST(NgxScene, ForcedPreset) {
    const struct {
        const char* v;
        int p;
    } rows[] = {{"k", 11}, {"K", 11}, {"a", 1}, {"M", 13}, {"n", 0}, {"default", 0}, {"kk", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& k : rows) EXPECT_EQ(vk_dlaa_preset_of(k.v), k.p) << (k.v ? k.v : "(unset)");
}

// The DLSS modes: the share, its line, and the LOD bias DLAA gives the samplers.
TEST(NgxScene, SceneShareAndLodBias) {
    const std::string file = std::string(plat_exe_dir()) + "/libnvidia-ngx-dlss.so.1.0.0";
    const struct {
        const char* mode;
        int with_file, share;
        const char* line;
        float bias;
    } rows[] = {
        {"performance", 0, 0, "dlaa: DLSS performance needs libnvidia-ngx-dlss.so next to the exe, which is missing: "
                              "the scene keeps its size\n", 0},
        {"performance", 1, 500, "dlaa: DLSS performance: the scene at 50.0 % of the output\n", -1},
        {"quality", 1, 667, "dlaa: DLSS quality: the scene at 66.7 % of the output\n", -0.584f},
        {"dlaa", 1, 0, nullptr, 0},
        {"x", 1, 0, nullptr, 0},
    };
    for (const auto& k : rows) {
        if (k.with_file) {
            FILE* f = fopen(file.c_str(), "w");
            ASSERT_TRUE(f);
            fclose(f);
        }
        const ChildRun r = in_child({{"KEZ_DLSS", k.mode}}, [&] {
            dlaa_up();
            CHILD_CHECK(vk_dlaa_scene_share() == k.share);
            CHILD_CHECK(vk_dlaa_scene_share() == k.share);  // once a run
            CHILD_CHECK(std::fabs(res_dlss_lod_bias() - k.bias) < 0.001f);
            // The bias reaches the samplers once the mode watch looks again.
            plat_setenv("KEZ_DLSS", "balanced");
            frame();
            CHILD_CHECK(std::fabs(g_bias - k.bias) < 0.001f);
            plat_setenv("KEZ_DLSS", "ultra_performance");
            frame();
        });
        std::remove(file.c_str());
        expect_clean(r);
        const std::string notice = "dlaa: the DLSS mode takes effect at the next start";
        EXPECT_EQ(r.err.find("dlaa: DLSS "), k.line ? r.err.find(k.line) : std::string::npos) << k.mode << r.err;
        EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(notice), r.err.rfind(notice)) << r.err;
    }
}

}  // namespace

// The anti-aliasing mode before and after the probe, by KEZ_DLAA, KEZ_FXAA and what the probe
// found; SMAA asks vk_dlaa_available, so it stands down exactly where DLSS was found and wanted.
TEST(NgxScene, AntiAliasingModeTable) {
    const struct {
        const char *dlaa, *fxaa, *fake;  // fake null: no core
        int before, after, available;
    } rows[] = {
        {"1", "1", "ok", 2, 2, 1},          {"1", "1", "unavailable", 2, 1, 0}, {"1", "0", "unavailable", 2, 0, 0},
        {"1", "1", nullptr, 2, 1, 0},       {"0", "1", "ok", 1, 1, 0},          {"0", "0", "ok", 0, 0, 0},
        {nullptr, "0", "ok", 0, 0, 1},      {"1", "0", "initfail", 2, 0, 0},
    };
    for (const auto& k : rows) {
        const ChildRun r = in_child({{"KEZ_DLAA", k.dlaa}, {"KEZ_FXAA", k.fxaa}, {"KEZ_FAKE_NGX", k.fake}}, [&] {
            vk_dlaa_core_name = k.fake ? KEZ_NGX_FAKE : "/nonexistent/libnvidia-ngx.so.1";
            frame();
            CHILD_CHECK(vk_aa_mode() == k.before);
            vk_dlaa_init();
            CHILD_CHECK(vk_aa_mode() == k.before);  // at most once a frame
            frame();
            CHILD_CHECK(vk_aa_mode() == k.after);
            CHILD_CHECK(vk_dlaa_available() == k.available);
        });
        expect_clean(r);
        EXPECT_EQ(r.code, 0) << (k.dlaa ? k.dlaa : "-") << " " << k.fxaa << " " << (k.fake ? k.fake : "-");
    }
}
