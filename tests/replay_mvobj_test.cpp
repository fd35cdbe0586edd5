// Per-object motion draws. The collector runs on plain replay states with the DLAA hooks defined
// here (motion on, a previous camera, evaluations counted), the motion-variant lookup and the
// uniform snapshots answered by the test (wrapped at link time); the motion pass's replay is read
// from the command log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cmdlog.h"
#include "nvn/gfx.h"
#include "nvn/nvn_program.h"
#include "platform/platform.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/replay/vk_mvobj.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"

#include "mvobj_quad.spv.h"

namespace {

// ---- the hooks of the test ----

int g_mv_on = 1;
int g_have_cam = 1;
VkBuffer const CAM_BUF = (VkBuffer)(uintptr_t)0xca11;

// The variant lookup: null with pending while g_pending, else g_variant.
const GfxShader* g_variant;
int g_pending, g_lookups;

// Snapshot bytes by bank address: the current frame's and the previous frame's.
struct Snap {
    uint64_t addr;
    std::vector<uint8_t> cur, old;
};
std::vector<Snap> g_snaps;

const Snap* snap_at(uint64_t addr) {
    for (const Snap& s : g_snaps)
        if (s.addr == addr) return &s;
    return nullptr;
}

}  // namespace

int vk_mvprev_on() { return g_mv_on; }
uint64_t vk_dlaa_evals() { return 7; }
int vk_dlaa_prev_camera(VkDescriptorBufferInfo* out, float* jitter) {
    if (!g_have_cam) return 0;
    *out = {CAM_BUF, 1024, 1024};
    jitter[0] = 0.25f, jitter[1] = -0.25f;
    return 1;
}

extern "C" const GfxShader* __real__Z10shader_forP6VkExeciPiS1_i(VkExec*, int, int*, int*, int);
extern "C" const GfxShader* __wrap__Z10shader_forP6VkExeciPiS1_i(VkExec* ex, int st, int* present, int* pending,
                                                                  int await) {
    if (!sf_mvprev) return __real__Z10shader_forP6VkExeciPiS1_i(ex, st, present, pending, await);
    g_lookups++;
    *present = 1;
    if (pending) *pending = g_pending;
    return g_pending ? nullptr : g_variant;
}
extern "C" const uint8_t* __wrap__Z14vk_usnap_bytesmm(uint64_t addr, uint64_t) {
    const Snap* s = snap_at(addr);
    return s ? s->cur.data() : nullptr;
}
extern "C" int __wrap__Z18vk_usnap_prev_findmmmP22VkDescriptorBufferInfoPPKh(uint64_t addr, uint64_t n, uint64_t,
                                                                          VkDescriptorBufferInfo* out,
                                                                          const uint8_t** bytes) {
    const Snap* s = snap_at(addr);
    if (!s || s->old.empty()) return 0;
    *out = {(VkBuffer)(uintptr_t)0x01d, addr & 0xffff, n};
    *bytes = s->old.data();
    return 1;
}

namespace {

// ---- shaders ----

// The Location literal of the output variable of a SPIR-V module, set to loc.
std::vector<uint32_t> with_output_at(int loc) {
    uint64_t n;
    int in_word;
    const uint32_t* w = mo_fs_spirv(&n, &in_word);
    std::vector<uint32_t> v(w, w + n);
    std::vector<uint32_t> outs;
    for (uint64_t i = 5; i < n;) {
        const uint32_t op = v[i] & 0xffff, wc = v[i] >> 16;
        if (op == 59 && v[i + 3] == 3) outs.push_back(v[i + 2]);
        i += wc ? wc : 1;
    }
    for (uint64_t i = 5; i < n;) {
        const uint32_t op = v[i] & 0xffff, wc = v[i] >> 16;
        if (op == 71 && wc == 4 && v[i + 2] == 30)
            for (uint32_t id : outs)
                if (v[i + 1] == id) v[i + 3] = (uint32_t)loc;
        i += wc ? wc : 1;
    }
    return v;
}

// A stand-in vertex shader reading banks 5 and 6 (its output at location 0) and its motion
// variants, whose extra output is at location loc, with motion banks 0x60.
const GfxShader* vs_plain() {
    static const GfxShader* s = [] {
        const std::vector<uint32_t> v = with_output_at(0);
        return gfx_shader_own(v.data(), v.size(),
                              "{\"stage\": \"vs\", \"cbufs\": [{\"binding\": 2, \"slot\": 5}, {\"binding\": 3, \"slot\": 6}]}");
    }();
    return s;
}
const GfxShader* variant(int loc, uint32_t banks = 0x60) {
    const std::vector<uint32_t> v = with_output_at(loc);
    const std::string res = "{\"stage\": \"vs\", \"mvprev_banks\": " + std::to_string(banks) +
                            ", \"cbufs\": [{\"binding\": 2, \"slot\": 5}, {\"binding\": 3, \"slot\": 6}]}";
    return gfx_shader_own(v.data(), v.size(), res.c_str());
}

// ---- the replay state of a candidate draw ----

constexpr uint64_t CAM = 0x7000, OBJ = 0x8000;

struct Draw {
    VkExec ex{};
    p_draw_idx d{4, 1, 36, 0, 0, 1, 0x9000};

    Draw() {
        ex.fence = 11;
        ex.depth.image = (VkImage)(uintptr_t)0xde;
        ex.depth.width = 640, ex.depth.height = 360;
        ex.depth.nvn_format = 54;
        ex.pass_depth = VK_FORMAT_D32_SFLOAT_S8_UINT;
        ex.ubo[0][5 - 3] = {0, 5, CAM, 256};
        ex.ubo[0][6 - 3] = {0, 6, OBJ, 64};
        BoundState& B = dc_cur()->B;
        vk_pipe_state_defaults(&B.st);
        B.st.vs = vs_plain();
        B.st.ds = nvn_field_put(nvn_field_put(B.st.ds, DS_DT, 1), DS_DW, 1);
        B.st_valid = 1;
    }
    void run() { mvobj_draw(&ex, &d, (VkBuffer)(uintptr_t)0x1b, 0); }
    void ubo_size(int bank, uint64_t size) { ex.ubo[0][bank - 3].size = size; }
};

// The words of a bank, zero up to 256 bytes (the banks of the draw are 64 and 256 bytes long).
std::vector<uint8_t> floats(std::initializer_list<float> f) {
    std::vector<uint8_t> b(256, 0);
    memcpy(b.data(), std::data(f), f.size() * 4);
    return b;
}

void fresh() {
    mo_reset_for_tests();
    g_mv_on = g_have_cam = 1;
    g_pending = 0;
    g_lookups = 0;
    g_snaps.clear();
    gfx_counters.frames = 100;
}

// Banks holding last frame's bytes are still; words moved by 0.5 are moving; a word that jumped
// from 100 to 200 belongs to another object: no usable previous copy (and so nothing moves).
TEST(ReplayMvobj, StillMovingAndAnotherObject) {
    struct Case {
        const char* name;
        std::vector<uint8_t> cur, old;
        uint64_t still, self, side, refused;
    };
    const std::vector<uint8_t> base = floats({1.0f, 2.0f, 100.0f, 0.0f});
    const Case cases[] = {
        {"same bytes", base, base, 1, 1, 0, 0},
        {"moved by 0.5", floats({1.5f, 2.0f, 100.5f, 0.0f}), base, 0, 0, 1, 0},
        {"jumped 100 to 200", floats({1.0f, 2.0f, 200.0f, 0.0f}), base, 1, 0, 0, 1},
        {"zero and NaN words passed over", floats({1.0f, 2.0f, 100.0f, NAN}), floats({1.0f, 2.0f, 100.0f, 7.0f}), 0,
         0, 1, 0},
    };
    for (const Case& c : cases) {
        fresh();
        g_variant = variant(17);  // moving draws stop at the fragment shader: no location above 15
        g_snaps.push_back({OBJ, c.cur, c.old});
        g_snaps.push_back({CAM, base, base});
        Draw dr;
        dr.run();
        EXPECT_EQ(MO.cand, 1u) << c.name;
        EXPECT_EQ(MO.still, c.still) << c.name;
        EXPECT_EQ(MO.no_fs, 1 - c.still) << c.name;
        EXPECT_EQ(MO.lk[6 - 3][1], c.self) << c.name;
        EXPECT_EQ(MO.lk[6 - 3][2], c.side) << c.name;
        EXPECT_EQ(MO.lk[6 - 3][4], c.refused) << c.name;
        EXPECT_EQ(MQ.n, 0) << c.name;
        // The same bindings again in the frame: answered by the memo, no second lookup.
        dr.run();
        EXPECT_EQ(MO.misses, 1u) << c.name;
        EXPECT_EQ(MO.ncyc, 1u) << c.name;
    }
    // The comparison alone.
    const std::vector<uint8_t> a = floats({4.0f}), b = floats({4.3f}), far = floats({40.0f}), near = floats({41.0f});
    EXPECT_EQ(mo_prev_compare(a.data(), a.data(), 4), 1);
    EXPECT_EQ(mo_prev_compare(b.data(), a.data(), 4), 2);
    EXPECT_EQ(mo_prev_compare(near.data(), far.data(), 4), 2);  // tolerance 0.1 x 40 = 4
    EXPECT_EQ(mo_prev_compare(far.data(), near.data(), 4), 2);
    const std::vector<uint8_t> c = floats({45.0f});
    EXPECT_EQ(mo_prev_compare(c.data(), far.data(), 4), 0);  // beyond the 4.0 clamp
}

// A new submission in the same frame looks last frame's copies up again: the kept snapshots the
// first one's answers point into may have moved on.
TEST(ReplayMvobj, NewSubmissionLooksUpAgain) {
    fresh();
    g_variant = variant(17);
    const std::vector<uint8_t> base = floats({1.0f, 2.0f, 100.0f});
    g_snaps.push_back({OBJ, base, floats({1.0f, 2.0f, 200.0f})});
    g_snaps.push_back({CAM, base, base});
    Draw dr;
    dr.run();
    EXPECT_EQ(MO.still, 1u);
    g_snaps[0].old = floats({1.5f, 2.0f, 100.5f});
    dr.ex.fence = 12;
    dr.run();
    EXPECT_EQ(MO.misses, 2u);
    EXPECT_EQ(MO.still, 1u);
    EXPECT_EQ(MO.no_fs, 1u);
}

// The same bank address bound with another size in the frame is another lookup: the copy found for
// 64 bytes is no copy of 256.
TEST(ReplayMvobj, BankSizeIsPartOfTheLookup) {
    fresh();
    g_variant = variant(17);
    const std::vector<uint8_t> base = floats({1.0f, 2.0f, 100.0f});
    g_snaps.push_back({OBJ, base, base});
    g_snaps.push_back({CAM, base, base});
    Draw dr;
    dr.run();
    dr.ubo_size(6, 256);
    const float was = 10.0f, now = 10.5f;  // beyond the first 64 bytes: a word moved
    memcpy(&g_snaps[0].old[200], &was, 4);
    memcpy(&g_snaps[0].cur[200], &now, 4);
    dr.run();
    EXPECT_EQ(MO.misses, 2u);
    EXPECT_EQ(MO.ncyc, 2u);
    EXPECT_EQ(MO.still, 1u);
    EXPECT_EQ(MO.no_fs, 1u);
}

// Depth targets 256 texels wide or in D24S8 never give a candidate, nor single-sample rules,
// rasterizer discard, depth test or write off, or a shader reading bank 5 alone.
TEST(ReplayMvobj, Candidates) {
    struct Case {
        const char* name;
        void (*change)(Draw&);
        int want;
    };
    const Case cases[] = {
        {"candidate", [](Draw&) {}, 1},
        {"256 wide", [](Draw& d) { d.ex.depth.width = 256; }, 0},
        {"D24S8", [](Draw& d) { d.ex.depth.nvn_format = 53; }, 0},
        {"D32 without stencil", [](Draw& d) { d.ex.pass_depth = VK_FORMAT_D32_SFLOAT; }, 0},
        {"no depth", [](Draw& d) { d.ex.depth.image = VK_NULL_HANDLE; }, 0},
        {"4 samples", [](Draw&) { dc_cur()->B.st.samples = 4; }, 0},
        {"discard", [](Draw&) { dc_cur()->B.st.raster_discard = 1; }, 0},
        {"no depth write", [](Draw&) { dc_cur()->B.st.ds = nvn_field_put(dc_cur()->B.st.ds, DS_DW, 0); }, 0},
        {"no depth test", [](Draw&) { dc_cur()->B.st.ds = nvn_field_put(dc_cur()->B.st.ds, DS_DT, 0); }, 0},
        {"camera bank only", [](Draw&) {
             static const GfxShader* s = [] {
                 const std::vector<uint32_t> v = with_output_at(0);
                 return gfx_shader_own(v.data(), v.size(), "{\"stage\": \"vs\", \"cbufs\": [{\"binding\": 2, \"slot\": 5}]}");
             }();
             dc_cur()->B.st.vs = s;
         }, 0},
    };
    for (const Case& c : cases) {
        fresh();
        g_variant = variant(1);
        Draw d;
        c.change(d);
        EXPECT_EQ(mo_candidate(&d.ex, &dc_cur()->B.st), c.want) << c.name;
        d.run();
        EXPECT_EQ(MO.cand, (uint64_t)c.want) << c.name;
        EXPECT_EQ(g_lookups, c.want) << c.name;
    }
    // With motion off nothing is looked at.
    fresh();
    g_mv_on = 0;
    Draw d;
    d.run();
    EXPECT_EQ(MO.cand, 0u);
}

// KEZ_MVOBJ_EXACT is a hexadecimal mask: "30" admits only motion banks 4 and 5. The knobs' rules
// before it count refusals under no_out.
TEST(ReplayMvobj, BankRules) {
    struct Case {
        const char* exact;
        uint32_t banks;
        int admit, counted;
    };
    const Case cases[] = {
        {"30", 0x30, 0, 1},   // banks 4 and 5 but neither 6 nor 7: refused (MVOBJ_ALL off)
        {nullptr, 0x60, 1, 0},
        {"60", 0x60, 1, 0},
        {"60", 0x70, 0, 0},
        {"30", 0x60, 0, 0},
        {nullptr, 0x20, 0, 1},  // the camera bank alone
        {nullptr, 0x40, 0, 1},  // no camera bank (MVOBJ_NOC4 off)
    };
    for (const Case& c : cases) {
        plat_setenv("KEZ_MVOBJ_EXACT", c.exact ? c.exact : "");
        mo_reset_for_tests();
        int counted = -1;
        EXPECT_EQ(mo_banks_admit(c.banks, &counted), c.admit) << (c.exact ? c.exact : "-") << " " << c.banks;
        EXPECT_EQ(counted, c.counted) << c.banks;
    }
    // With MVOBJ_ALL on, "30" admits exactly banks 4 and 5.
    plat_setenv("KEZ_MVOBJ_ALL", "1");
    plat_setenv("KEZ_MVOBJ_EXACT", "30");
    mo_reset_for_tests();
    int counted;
    EXPECT_EQ(mo_banks_admit(0x30, &counted), 1);
    EXPECT_EQ(mo_banks_admit(0x70, &counted), 0);
    EXPECT_EQ(mo_banks_admit(0x48, &counted), 0);
    plat_setenv("KEZ_MVOBJ_ALL", "");
    plat_setenv("KEZ_MVOBJ_EXACT", "");
    // Through a draw: a variant of banks 5 and 6 is not admitted by "30".
    fresh();
    plat_setenv("KEZ_MVOBJ_EXACT", "30");
    g_variant = variant(1);
    Draw d;
    d.run();
    EXPECT_EQ(MO.cand, 1u);
    EXPECT_EQ(MO.no_out, 0u);
    EXPECT_EQ(MO.misses, 0u);
    plat_setenv("KEZ_MVOBJ_EXACT", "");
}

// A variant still loading counts as building and is looked up again on the next frame; a
// previous camera that is missing counts under nodata.
TEST(ReplayMvobj, BuildingAndNoCamera) {
    fresh();
    const std::vector<uint8_t> base = floats({1.0f, 2.0f});
    g_snaps.push_back({OBJ, base, base});
    g_variant = variant(1);
    g_pending = 1;
    Draw d;
    d.run();
    EXPECT_EQ(MO.building, 1u);
    EXPECT_EQ(MO.still, 0u);
    g_pending = 0;
    gfx_counters.frames++;
    d.run();
    EXPECT_EQ(g_lookups, 2);
    EXPECT_EQ(MO.building, 1u);
    EXPECT_EQ(MO.still, 1u);
    d.run();
    EXPECT_EQ(g_lookups, 2);  // the variant is kept
    g_have_cam = 0;
    gfx_counters.frames++;
    d.run();
    EXPECT_EQ(MO.nodata, 1u);
    EXPECT_EQ(MO.why[0], 1u);
}

// The motion draw's state: the draw's state with the motion shaders, one RG16F target written in
// red and green, no blending, logic operation, alpha to coverage or feedback use, depth tested
// without writes, the compare function loosened to include equal depth. Equal states give equal
// bytes whatever the padding of the draw's copy held (the pipeline memo hashes all 47 words).
TEST(ReplayMvobj, MotionState) {
    struct Case {
        int df, want;
    };
    const Case cases[] = {{2, 4}, {5, 7}, {4, 4}, {7, 7}, {3, 3}, {8, 3}, {1, 3}, {6, 3}};
    const GfxShader* vs = vs_plain();
    const GfxShader* fs = mo_fs(1);
    ASSERT_TRUE(vs && fs);
    for (const Case& c : cases) {
        VkPipeState a, b;
        memset(&a, 0xa5, sizeof a);  // padding holding garbage
        VkPipeState d;
        vk_pipe_state_defaults(&d);
        d.color_fmt[1] = 37, d.feedback = 3, d.ms.a2c = 1, d.chmask.mask = 0xffffffffu;
        d.color = (color_st)nvn_field_put(nvn_field_put(d.color, COLOR_BLEND_EN, 3), COLOR_LOGIC_OP, 5);
        d.ds = nvn_field_put(nvn_field_put(nvn_field_put(d.ds, DS_DF, (uint64_t)c.df), DS_ST, 1), DS_DW, 1);
        // a: the fields over garbage; b: the same over zeros.
        a.vs = d.vs, a.fs = d.fs, a.gs = d.gs, a.tcs = d.tcs, a.tes = d.tes, a.patch_size = d.patch_size;
        memcpy(a.color_fmt, d.color_fmt, sizeof a.color_fmt);
        a.depth_fmt = d.depth_fmt, a.samples = d.samples, a.prim = d.prim, a.depth_minus_w = d.depth_minus_w;
        a.depth_clamp = d.depth_clamp, a.raster_discard = d.raster_discard, a.y_flip = d.y_flip;
        a.prim_restart = d.prim_restart, a.feedback = d.feedback;
        memcpy(a.blend, d.blend, sizeof a.blend);
        a.color = d.color, a.chmask = d.chmask, a.ms = d.ms, a.poly = d.poly, a.ds = d.ds;
        memcpy(a.vattr, d.vattr, sizeof a.vattr);
        memcpy(a.vstream, d.vstream, sizeof a.vstream);
        b = d;
        const VkPipeState ma = mo_motion_state(&a, vs, fs), mb = mo_motion_state(&b, vs, fs);
        EXPECT_EQ(memcmp(&ma, &mb, sizeof ma), 0) << c.df;
        EXPECT_EQ(nvn_field_get(ma.ds, DS_DF), (uint64_t)c.want) << c.df;
        EXPECT_EQ(nvn_field_get(ma.ds, DS_DT), 1u);
        EXPECT_EQ(nvn_field_get(ma.ds, DS_DW), 0u);
        EXPECT_EQ(nvn_field_get(ma.ds, DS_ST), 0u);
        EXPECT_EQ(ma.vs, vs);
        EXPECT_EQ(ma.fs, fs);
        EXPECT_EQ(ma.color_fmt[0], 17);
        EXPECT_EQ(ma.color_fmt[1], 0);
        EXPECT_EQ(ma.feedback, 0);
        EXPECT_EQ(ma.ms.a2c, 0);
        EXPECT_EQ(ma.chmask.mask, 3u);
        EXPECT_EQ(nvn_field_get(ma.color, COLOR_BLEND_EN), 0u);
        EXPECT_EQ(nvn_field_get(ma.color, COLOR_LOGIC_OP), 3u);
    }
}

// The fragment shader: one per input location up to 15, its Location literal where the build
// found it.
TEST(ReplayMvobj, FragmentShaderLocations) {
    mo_reset_for_tests();
    uint64_t n;
    int at;
    const uint32_t* w = mo_fs_spirv(&n, &at);
    ASSERT_GT(n, (uint64_t)at);
    EXPECT_EQ(w[at], 0u);
    EXPECT_EQ(w[at - 1], 30u);    // Location
    EXPECT_EQ(w[at - 3] & 0xffff, 71u);  // OpDecorate
    EXPECT_EQ(mo_fs(16), nullptr);
    EXPECT_EQ(mo_fs(-1), nullptr);
    for (int loc : {0, 1, 7, 15}) {
        const GfxShader* s = mo_fs(loc);
        ASSERT_NE(s, nullptr) << loc;
        EXPECT_EQ(mo_fs(loc), s);
        EXPECT_EQ(gfx_shader_inputs(s, nullptr), 1u << loc) << loc;
        EXPECT_EQ(gfx_shader_outputs(s, nullptr), 1u);
        EXPECT_EQ(gfx_shader_stage(s), GFX_STAGE_FS);
        const GfxShaderRes* r;
        ASSERT_EQ(gfx_shader_resources(s, GFX_RES_UBO, &r), 1);
        EXPECT_EQ(r[0].binding, 1);
        EXPECT_EQ(r[0].slot, 3);
    }
    EXPECT_EQ(MO.failed, 0);
}

// ---- the motion pass on the command log ----

int count(const std::vector<CmdLogEntry>& log, const char* name) {
    int n = 0;
    for (const CmdLogEntry& e : log) n += !strcmp(e.name, name);
    return n;
}

VkPipeBinding g_binding = {1, GFX_STAGE_FS, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                           nullptr, 0};

// A queue of n equal draws of cameras cams[i], collected in fence 11 on a D32S8 depth target.
void queue(const std::vector<uint64_t>& cams) {
    mo_reset_for_tests();
    static VkPipeInfo info{};
    info.pipeline = (VkPipeline)(uintptr_t)0x91;
    info.layout = (VkPipelineLayout)(uintptr_t)0x92;
    info.push = 1;
    info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    info.n_bindings = 1;
    info.bindings = &g_binding;
    info.n_sets = 1;
    MQ.frame = 100, MQ.fence = 11, MQ.depth_fmt = VK_FORMAT_D32_SFLOAT_S8_UINT;
    MQ.cap = MQ.n = (int)cams.size();
    MQ.d = (MoDraw*)calloc(cams.size(), sizeof(MoDraw));
    MQ.cst = MQ.nst = 1;
    MQ.st = (VkPipeState*)calloc(1, sizeof(VkPipeState));
    vk_pipe_state_defaults(MQ.st);
    MQ.cdesc = MQ.ndesc = 1;
    MQ.desc = (VkDescSlot*)calloc(1, sizeof(VkDescSlot));
    MQ.desc[0].buffer = {(VkBuffer)(uintptr_t)0xb0, 256, 16};
    MQ.cvb = MQ.nvb = 1;
    MQ.vb = (MoVb*)calloc(1, sizeof(MoVb));
    for (int b = 0; b < 17; b++) MQ.vb[0].b[b] = (VkBuffer)(uintptr_t)0xb1, MQ.vb[0].sz[b] = 64;
    for (size_t i = 0; i < cams.size(); i++) {
        MoDraw& q = MQ.d[i];
        q.pipe = info.pipeline;
        q.info = &info;
        q.v = {0, 0, 640, 360, 0, 1};
        q.sc = {{0, 0}, {640, 360}};
        q.ib = (VkBuffer)(uintptr_t)0xb2;
        q.it = VK_INDEX_TYPE_UINT16;
        q.count = 36, q.instances = 1;
        q.cam = cams[i];
    }
}

ChildRun in_device(const std::function<void()>& body, std::vector<std::pair<const char*, const char*>> env = {}) {
    return in_child(env, [&] {
        CHILD_CHECK(vk_init() == 1);
        vk_pipeline_vertex_input_dynamic();
        body();
    });
}

int execute(VkExec& ex, uint64_t cam, VkFormat fmt = VK_FORMAT_D32_SFLOAT_S8_UINT) {
    return vk_mvobj_execute(&ex, cam, (VkImageView)(uintptr_t)0xa1, (VkImageView)(uintptr_t)0xa2, fmt, 640, 360);
}

// Two equal draws: everything is bound for the first, the second records its draw alone. After
// the pass the draw context's bound state is forgotten, so the next draw binds everything again.
TEST(ReplayMvobj, PassRebindsOnlyWhatChanged) {
    const ChildRun r = in_device([] {
        dummies_init_once();
        queue({CAM, CAM});
        VkExec ex{};
        ex.cb = (VkCommandBuffer)(uintptr_t)0xc0;
        ex.fence = 11;
        BoundState& B = dc_cur()->B;
        const VkPipeline game = (VkPipeline)(uintptr_t)0x55;
        // The game's draw bound its pipeline and vertex buffers: the same again binds nothing.
        cmdlog_start(1);
        bind_pipeline(&ex, VK_PIPELINE_BIND_POINT_GRAPHICS, game);
        bind_vertex_buffers(&ex);
        B.st_valid = B.dyn_valid = 1;
        CHILD_CHECK(cmdlog_take().size() == 2);
        bind_pipeline(&ex, VK_PIPELINE_BIND_POINT_GRAPHICS, game);
        bind_vertex_buffers(&ex);
        CHILD_CHECK(cmdlog_take().empty());
        const int recorded0 = ex.recorded;
        CHILD_CHECK(execute(ex, CAM) == 1);
        const std::vector<CmdLogEntry> log = cmdlog_take();
        // The next draw of the game binds its pipeline and vertex buffers again.
        bind_pipeline(&ex, VK_PIPELINE_BIND_POINT_GRAPHICS, game);
        bind_vertex_buffers(&ex);
        const std::vector<CmdLogEntry> after = cmdlog_take();
        cmdlog_stop();
        CHILD_CHECK(count(after, "vkCmdBindPipeline") == 1 && count(after, "vkCmdBindVertexBuffers2") == 1);
        CHILD_CHECK(!strcmp(log.front().name, "vkCmdBeginRendering"));
        CHILD_CHECK(!strcmp(log.back().name, "vkCmdEndRendering"));
        int first = -1, second = -1;
        for (size_t i = 0; i < log.size(); i++)
            if (!strcmp(log[i].name, "vkCmdDrawIndexed")) (first < 0 ? first : second) = (int)i;
        CHILD_CHECK(first > 0 && second == first + 1);
        CHILD_CHECK(count(log, "vkCmdBindPipeline") == 1);
        CHILD_CHECK(count(log, "vkCmdBindVertexBuffers2") == 1);
        CHILD_CHECK(count(log, "vkCmdBindIndexBuffer") == 1);
        CHILD_CHECK(count(log, "vkCmdSetViewportWithCount") == 1);
        CHILD_CHECK(count(log, "vkCmdPushDescriptorSetKHR") == 1);
        CHILD_CHECK(MO.e_draws == 2 && MO.e_pipe == 1 && MO.e_dyn == 1 && MO.e_push == 1 && MO.e_vb == 1);
        CHILD_CHECK(MO.ran == 1 && MQ.n == 0 && MQ.frame == 0);
        CHILD_CHECK(!B.st_valid && !B.dyn_valid && !B.ds_layout && !B.ds_bound[0] && !B.res_valid);
        CHILD_CHECK(!dc_cur()->RS.res_valid);
        CHILD_CHECK(ex.dirty == VK_EXEC_DIRTY_ALL);
        CHILD_CHECK(ex.recorded == recorded0 + 2 + 2);  // the two draws, then the two binds
    });
    expect_clean(r);
}

// A queue of another fence or depth format is dropped, never drawn; draws of another camera are
// left out and counted.
TEST(ReplayMvobj, PassDropsAndFilters) {
    const ChildRun r = in_device([] {
        VkExec ex{};
        ex.cb = (VkCommandBuffer)(uintptr_t)0xc0;
        cmdlog_start(1);
        struct Case {
            uint64_t fence;
            VkFormat fmt;
        };
        for (const Case& c : {Case{12, VK_FORMAT_D32_SFLOAT_S8_UINT}, Case{11, VK_FORMAT_D24_UNORM_S8_UINT}}) {
            queue({CAM});
            ex.fence = c.fence;
            CHILD_CHECK(execute(ex, CAM, c.fmt) == 0);
            CHILD_CHECK(MO.dropped == 1 && MQ.n == 0 && MQ.frame == 0);
        }
        CHILD_CHECK(cmdlog_take().empty());
        queue({CAM, CAM + 0x100, CAM});
        ex.fence = 11;
        CHILD_CHECK(execute(ex, CAM) == 1);
        std::vector<CmdLogEntry> log = cmdlog_take();
        CHILD_CHECK(count(log, "vkCmdDrawIndexed") == 2);
        CHILD_CHECK(MO.other_cam == 1);
        queue({CAM + 0x100});
        CHILD_CHECK(execute(ex, CAM) == 0);
        CHILD_CHECK(MQ.n == 0 && MQ.frame == 0 && MO.other_cam == 1 && MO.dropped == 0);
        CHILD_CHECK(cmdlog_take().empty());
        // An empty queue: nothing, not even counted as dropped.
        CHILD_CHECK(execute(ex, CAM) == 0);
        CHILD_CHECK(MO.dropped == 0 && MO.frames == 2);
        cmdlog_stop();
    });
    expect_clean(r);
}

// KEZ_MVOBJ_EXEC=0: nothing is drawn; a queue holding draws counts as dropped and is emptied.
TEST(ReplayMvobj, PassSwitchedOff) {
    const ChildRun r = in_device(
        [] {
            queue({CAM});
            VkExec ex{};
            ex.cb = (VkCommandBuffer)(uintptr_t)0xc0;
            ex.fence = 11;
            cmdlog_start(1);
            CHILD_CHECK(execute(ex, CAM) == 0);
            CHILD_CHECK(cmdlog_take().empty());
            cmdlog_stop();
            CHILD_CHECK(MO.dropped == 1 && MQ.n == 0 && MQ.frame == 0 && MO.ran == 0);
        },
        {{"KEZ_MVOBJ_EXEC", "0"}});
    expect_clean(r);
}

// ---- the motion pass on lavapipe ----

constexpr uint32_t W = 64, H = 32;

float half_to_float(uint16_t h) {
    const uint32_t s = (uint32_t)(h >> 15) << 31, e = (h >> 10) & 31, m = h & 1023;
    uint32_t f;
    if (e == 0) {
        const float v = ldexpf((float)m, -24);
        return s ? -v : v;
    }
    f = e == 31 ? s | 0x7f800000u | m << 13 : s | (e + 112) << 23 | m << 13;
    float v;
    memcpy(&v, &f, 4);
    return v;
}

struct Target {
    VkImage img;
    VmaAllocation al;
    VkImageView view;
};

Target image(VkFormat f, VkImageUsageFlags use, VkImageAspectFlags aspect) {
    Target t{};
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {W, H, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = use;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    CHILD_CHECK(vmaCreateImage(vk_ctx()->vma, &ci, &ai, &t.img, &t.al, nullptr) == VK_SUCCESS);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = t.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = f;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    CHILD_CHECK(vkCreateImageView(vk_ctx()->device, &vi, nullptr, &t.view) == VK_SUCCESS);
    return t;
}

// One uniform block of the quad shader.
struct Obj {
    float rect[4], prev[4], z[4];
};

// Draws of camera A: the left half at depth 0.3 (in front of the scene's 0.4) and the right half at
// 0.6 (behind it), both with the previous clip position (0.5, -0.5, 0, 2); one of camera B over
// everything at depth 0 with another one. The pass draws A's alone, depth-tested: the left half
// holds A's motion, the right half keeps what the target held.
ChildRun draw_pass(const float prev_w) {
    return in_device([prev_w] {
        mo_reset_for_tests();
        dummies_init_once();
        const GfxShader* vs = gfx_shader_own(k_spv_mvobj_quad, sizeof k_spv_mvobj_quad / 4,
                                             "{\"stage\": \"vs\", \"cbufs\": [{\"binding\": 2, \"slot\": 6}]}");
        const GfxShader* fs = mo_fs(1);
        CHILD_CHECK(vs && fs);
        if (!vs || !fs) return;
        VkPipeState st;
        vk_pipe_state_defaults(&st);
        st.vs = vs, st.fs = fs;
        st.color_fmt[0] = 17;  // RG16F
        st.depth_fmt = 54;     // D32F_S8
        st.chmask.mask = 3;
        st.ds = nvn_field_put(nvn_field_put(nvn_field_put(st.ds, DS_DT, 1), DS_DW, 0), DS_DF, 4);  // LEQUAL
        VkPipeInfo info{};
        int pending = 0;
        const VkPipeline pipe = vk_pipeline_graphics_async(&st, &info, &pending, 60000);
        CHILD_CHECK(pipe && info.layout && info.push && !pending);
        if (!pipe || !info.push) return;
        // Uniforms: the fragment parameters at 0, the three blocks at 256, 512 and 768; indices.
        VkBuffer ub;
        VmaAllocation ual;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 4096;
        bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo got{};
        CHILD_CHECK(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &ub, &ual, &got) == VK_SUCCESS);
        uint8_t* m = (uint8_t*)got.pMappedData;
        const float par[4] = {(float)W, (float)H, 0.25f, -0.25f};
        memcpy(m, par, 16);
        const Obj objs[3] = {{{-1, -1, 0, 1}, {0.5f, -0.5f, 0, prev_w}, {0.3f}},
                             {{0, -1, 1, 1}, {0.5f, -0.5f, 0, prev_w}, {0.6f}},
                             {{-1, -1, 1, 1}, {-0.5f, 0.5f, 0, 1}, {0.0f}}};
        for (int i = 0; i < 3; i++) memcpy(m + 256 * (i + 1), &objs[i], sizeof(Obj));
        const uint16_t idx[6] = {0, 1, 2, 3, 4, 5};
        memcpy(m + 2048, idx, sizeof idx);
        vmaFlushAllocation(vk_ctx()->vma, ual, 0, VK_WHOLE_SIZE);

        // A regular set for the fragment parameters where the layout has one (set 1).
        VkDescriptorSet set1 = VK_NULL_HANDLE;
        if (info.n_sets == 2 && !info.push1) {
            const VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8};
            VkDescriptorPoolCreateInfo pi{};
            pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            pi.maxSets = 1;
            pi.poolSizeCount = 1;
            pi.pPoolSizes = &ps;
            VkDescriptorPool pool;
            CHILD_CHECK(vkCreateDescriptorPool(vk_ctx()->device, &pi, nullptr, &pool) == VK_SUCCESS);
            VkDescriptorSetAllocateInfo sa{};
            sa.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            sa.descriptorPool = pool;
            sa.descriptorSetCount = 1;
            sa.pSetLayouts = &info.set_layout1;
            CHILD_CHECK(vkAllocateDescriptorSets(vk_ctx()->device, &sa, &set1) == VK_SUCCESS);
            for (int b = 0; b < info.n_bindings; b++) {
                const VkPipeBinding& pb = info.bindings[b];
                if (pb.set != 1) continue;
                const VkDescriptorBufferInfo d = pb.stage == GFX_STAGE_FS && pb.kind == 0 ? VkDescriptorBufferInfo{ub, 0, 16}
                                                                                         : VkDescriptorBufferInfo{Z.zbuf, 0, 1456};
                VkWriteDescriptorSet w{};
                w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                w.dstSet = set1;
                w.dstBinding = pb.binding;
                w.descriptorCount = 1;
                w.descriptorType = pb.type;
                w.pBufferInfo = &d;
                vkUpdateDescriptorSets(vk_ctx()->device, 1, &w, 0, nullptr);
            }
        }
        // The queue: three draws, cameras A, A, B.
        static VkPipeInfo kept;
        kept = info;
        const uint32_t nb = (uint32_t)info.n_bindings;
        MQ.frame = 100, MQ.fence = 11, MQ.depth_fmt = VK_FORMAT_D32_SFLOAT_S8_UINT;
        MQ.cap = MQ.n = 3;
        MQ.d = (MoDraw*)calloc(3, sizeof(MoDraw));
        MQ.cst = MQ.nst = 1;
        MQ.st = (VkPipeState*)calloc(1, sizeof(VkPipeState));
        MQ.st[0] = st;
        MQ.cdesc = MQ.ndesc = 3 * nb;
        MQ.desc = (VkDescSlot*)calloc(3 * nb, sizeof(VkDescSlot));
        MQ.cvb = MQ.nvb = 1;
        MQ.vb = (MoVb*)calloc(1, sizeof(MoVb));
        for (int b = 0; b < 17; b++) MQ.vb[0].b[b] = Z.zbuf, MQ.vb[0].sz[b] = ZERO_BUFFER_SIZE;
        for (int i = 0; i < 3; i++) {
            MoDraw& q = MQ.d[i];
            q.pipe = pipe;
            q.info = &kept;
            q.desc = (uint32_t)i * nb;
            for (uint32_t b = 0; b < nb; b++) {
                const VkPipeBinding& pb = info.bindings[b];
                CHILD_CHECK((pb.count ? pb.count : 1) == 1);
                VkDescriptorBufferInfo& d = MQ.desc[q.desc + b].buffer;
                if (pb.kind == 4) d = {Z.zbuf, 0, 1456};
                else if (pb.stage == GFX_STAGE_FS) d = {ub, 0, 16};
                else d = {ub, 256u * (uint32_t)(i + 1), sizeof(Obj)};
            }
            q.set[1] = set1;
            q.v = {0, 0, (float)W, (float)H, 0, 1};
            q.sc = {{0, 0}, {W, H}};
            q.ib = ub, q.ib_off = 2048, q.it = VK_INDEX_TYPE_UINT16;
            q.count = 6, q.instances = 1;
            q.cam = i < 2 ? CAM : CAM + 0x100;
        }

        const Target mv = image(VK_FORMAT_R16G16_SFLOAT,
                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                VK_IMAGE_ASPECT_COLOR_BIT);
        const Target zs = image(VK_FORMAT_D32_SFLOAT_S8_UINT,
                                VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                VK_IMAGE_ASPECT_DEPTH_BIT);
        VkBuffer rb;
        VmaAllocation ral;
        uint16_t* px = (uint16_t*)vk_staging(W * H * 4, &rb, &ral);
        const VkCommandBuffer cb = vk_upload_begin();
        VkImageMemoryBarrier2 ib[2] = {};
        for (int i = 0; i < 2; i++) {
            ib[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
            ib[i].srcStageMask = ib[i].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            ib[i].srcAccessMask = ib[i].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            ib[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            ib[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
            ib[i].srcQueueFamilyIndex = ib[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        }
        ib[0].image = mv.img, ib[0].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ib[1].image = zs.img,
        ib[1].subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.imageMemoryBarrierCount = 2;
        di.pImageMemoryBarriers = ib;
        vkCmdPipelineBarrier2(cb, &di);
        const VkClearColorValue cc = {{-7.0f, -7.0f, 0, 0}};
        const VkImageSubresourceRange cr = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, mv.img, VK_IMAGE_LAYOUT_GENERAL, &cc, 1, &cr);
        const VkClearDepthStencilValue dc = {0.4f, 0};
        const VkImageSubresourceRange dr = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
        vkCmdClearDepthStencilImage(cb, zs.img, VK_IMAGE_LAYOUT_GENERAL, &dc, 1, &dr);
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        VkExec ex{};
        ex.cb = cb;
        ex.fence = 11;
        CHILD_CHECK(vk_mvobj_execute(&ex, CAM, mv.view, zs.view, VK_FORMAT_D32_SFLOAT_S8_UINT, W, H) == 1);
        CHILD_CHECK(MO.other_cam == 1 && MO.e_draws == 2);
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {W, H, 1};
        vkCmdCopyImageToBuffer(cb, mv.img, VK_IMAGE_LAYOUT_GENERAL, rb, 1, &c);
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                           VK_ACCESS_2_HOST_READ_BIT);
        vk_upload_end();
        vk_upload_flush(1);
        vmaInvalidateAllocation(vk_ctx()->vma, ral, 0, VK_WHOLE_SIZE);
        // The left half: the formula of the previous position (40, 20) with the jitter (0.25,
        // -0.25) at each pixel centre, or (0, 0) when w is too small; the right half as cleared.
        const bool valid = prev_w > 0.000001f;
        int bad = 0;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                const float gx = half_to_float(px[2 * (y * W + x)]), gy = half_to_float(px[2 * (y * W + x) + 1]);
                float wx = -7, wy = -7;
                if (x < W / 2) {
                    const float cx = 0.5f / prev_w, cy = -0.5f / prev_w;
                    wx = valid ? (cx * 0.5f + 0.5f) * W - ((float)x + 0.5f - 0.25f) : 0;
                    wy = valid ? (0.5f - cy * 0.5f) * H - ((float)y + 0.5f + 0.25f) : 0;
                }
                if (fabsf(gx - wx) > 0.05f || fabsf(gy - wy) > 0.05f) {
                    if (bad++ < 4) fprintf(stderr, "pixel %u,%u: (%g, %g), want (%g, %g)\n", x, y, gx, gy, wx, wy);
                }
            }
        CHILD_CHECK(bad == 0);
        vmaDestroyBuffer(vk_ctx()->vma, rb, ral);
    });
}

TEST(ReplayMvobj, PassDrawsThePassCameraDepthTested) {
    const ChildRun r = draw_pass(2.0f);
    expect_clean(r);
}

TEST(ReplayMvobj, FragmentShaderZeroWithoutW) {
    for (float w : {0.000001f, 0.0f, -1.0f}) {
        const ChildRun r = draw_pass(w);
        expect_clean(r);
    }
}

}  // namespace
