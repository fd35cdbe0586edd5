// Occlusion queries of the replay on lavapipe with the validation layer (vkdev_util.h): the
// samples-passed counter is reset, triangles are drawn with the sample game's vertex-colour
// program, and the report's record holds the samples the draws covered, counted in the picture
// the GPU drew (which the image oracle, draw_oracle.h, bounds). Each case runs in a child.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "draw_oracle.h"
#include "nvn/gfx.h"
#include "nvn/nvn_ops.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_xfer.h"
#include "vkdev_util.h"
#include "vktex_util.h"

#include "sample_prog_util.h"

namespace {

constexpr uint32_t SIZE = 32;
constexpr uint64_t HOST = 0x5200000000ull;
constexpr uint64_t REPORT = HOST + 0x8000;  // counter records
constexpr int PRIM_TRIANGLES = 4;

using Vtx = ColourVtx;

// The counter ops and the draw of the triangle.
struct OqOps : Ops {
    OqOps& reset() {
        add(OP_RESET_COUNTER, p_reset_counter{1});
        return *this;
    }
    OqOps& report(uint64_t at) {
        add(OP_REPORT_COUNTER, p_report_counter{1, at});
        return *this;
    }
    OqOps& draw() {
        add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        return *this;
    }
};

// Two targets, a host pool with the triangle's vertices and the counter records, the program.
struct Scene {
    pool_t pool{};
    uint8_t* mem = nullptr;
    tex_t target[2];
    SampleProgram prog{SAMPLE_SHADER_COLOUR_VS, SAMPLE_SHADER_VCOLOUR_PS, 4343};
    bool ok = false;

    Scene() {
        mem = host_at(HOST, 0x10000);
        if (!mem) return;
        pool = make_pool(POOL_CPU_CACHED, HOST, 0x10000);
        CHILD_CHECK(vk_pool_init(&pool) == 1);
        static pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
        TexDesc x;
        x.w = x.h = SIZE;
        target[0] = make_tex(x, &gpu, 0x40000);
        target[1] = make_tex(x, &gpu, 0x80000);
        const float c[4] = {1, 0, 0, 1};
        const Vtx v[3] = {{{-0.75f, -0.75f, 0}, {c[0], c[1], c[2], c[3]}},
                          {{0.75f, -0.75f, 0}, {c[0], c[1], c[2], c[3]}},
                          {{0.0f, 0.75f, 0}, {c[0], c[1], c[2], c[3]}}};
        memcpy(mem, v, sizeof v);
        ok = true;
    }
    // Target t cleared, the program and the vertex buffer bound; with_program 0 leaves the program
    // out, so that draws are skipped.
    void setup(Ops& o, int t, int with_program = 1) {
        const float black[4] = {0, 0, 0, 1};
        colour_setup([&](uint32_t op, const auto& p) { o.add(op, p); }, &target[t], black,
                     with_program ? &prog.p : nullptr, HOST, 0x1000);
    }
    uint64_t value(uint64_t at) const {
        uint64_t v;
        memcpy(&v, mem + (at - HOST), 8);
        return v;
    }
    uint64_t stamp(uint64_t at) const {
        uint64_t v;
        memcpy(&v, mem + (at - HOST) + 8, 8);
        return v;
    }
    // The red pixels of target t: the samples one draw of the triangle passes.
    uint64_t covered(int t) {
        const VkTexImage* img = vk_texture_get(&target[t]);
        CHILD_CHECK(img);
        if (!img) return 0;
        const std::vector<uint8_t> px = read_back(img, 4);
        uint64_t n = 0;
        for (size_t i = 0; i < px.size(); i += 4) n += px[i] == 255;
        return n;
    }
};

ChildRun run(const std::function<void(Scene&)>& body, std::vector<std::pair<const char*, const char*>> env = {}) {
    return run_scene<Scene>(body, std::move(env));
}

int lines(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

// Reset, three draws in one pass, report: one query, whose value is three times the triangle's
// covered pixels, which the oracle bounds. Draws in two passes add up. A second report without
// a reset logs the "every draw" line and keeps counting across it.
TEST(ReplayOcclusion, SamplesOfTheDraws) {
    const ChildRun r = run([](Scene& s) {
        OqOps o;
        s.setup(o, 0);
        const uint32_t q0 = vk_exec_oq_begun();
        o.reset().draw().draw().draw().report(REPORT).submit();
        CHILD_CHECK(vk_exec_oq_begun() - q0 == 1);
        const uint64_t px = s.covered(0);
        Picture p(SIZE, SIZE);
        const uint8_t bg[4] = {0, 0, 0, 255}, red[4] = {255, 0, 0, 255};
        p.fill(bg);
        const float tri[3][2] = {{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.0f, 0.75f}};
        p.triangle(tri, red);
        uint64_t inside = 0, edge = 0;
        for (size_t i = 0; i < p.mask.size(); i++) {
            inside += p.mask[i] && p.rgba[4 * i] == 255;
            edge += !p.mask[i];
        }
        CHILD_CHECK(px >= inside && px <= inside + edge && px > 100);
        CHILD_CHECK(s.value(REPORT) == 3 * px && s.stamp(REPORT) != 0);

        // Two passes (two targets), one draw each.
        s.setup(o, 0);
        o.reset().draw();
        s.setup(o, 1);
        o.draw().report(REPORT + 16).submit();
        CHILD_CHECK(s.value(REPORT + 16) == 2 * px);

        // Reset, draw, report, draw, report: the first report stopped counting, so the second
        // carries the first's total; from then on every draw counts, also after reports.
        s.setup(o, 0);
        o.reset().draw().report(REPORT + 32).draw().report(REPORT + 48).submit();
        CHILD_CHECK(s.value(REPORT + 32) == px && s.value(REPORT + 48) == px);
        s.setup(o, 0);
        o.draw().report(REPORT + 64).draw().report(REPORT + 80).submit();
        CHILD_CHECK(s.value(REPORT + 64) == 2 * px && s.value(REPORT + 80) == 3 * px);
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk: samples passed reported twice without a reset: counting every draw from now on"), 1)
        << r.err;
}

// A draw skipped while counting makes an empty count 1. KEZ_OQ_ALL_VISIBLE turns 0 into 1,000,000
// and leaves larger counts. A report into the GPU-only window adds to the count but writes nothing.
TEST(ReplayOcclusion, LostDrawsAllVisibleAndGpuOnlyReports) {
    for (const char* all : {(const char*)nullptr, "1"}) {
        SCOPED_TRACE(all ? "KEZ_OQ_ALL_VISIBLE=1" : "default");
        const ChildRun r = run(
            [all](Scene& s) {
                OqOps o;
                s.setup(o, 0, 0);
                o.reset().draw().report(REPORT).submit();
                CHILD_CHECK(s.value(REPORT) == (all ? 1000000u : 1u));
                // Nothing drawn, nothing lost.
                s.setup(o, 0);
                o.reset().report(REPORT + 16).submit();
                CHILD_CHECK(s.value(REPORT + 16) == (all ? 1000000u : 0u));
                // The GPU-only report closes the segment of the first draw and stops counting;
                // the next report (the second without a reset) carries that draw's samples.
                s.setup(o, 0);
                o.reset().draw().report(GPU_WINDOW + 0x100).draw().report(REPORT + 32).submit();
                const uint64_t px = s.covered(0);
                CHILD_CHECK(px > 100 && s.value(REPORT + 32) == (all ? 1000000u : px));
                // 2,000,000 stays as counted: the running count only grows until the next reset.
                memset(s.mem + (REPORT + 48 - HOST), 0, 16);
                s.setup(o, 0);
                o.reset();
                const uint64_t draws = 2000000 / px + 1;
                for (uint64_t i = 0; i < draws; i++) o.draw();
                o.report(REPORT + 48).submit();
                CHILD_CHECK(s.value(REPORT + 48) == draws * px);
            },
            {{"KEZ_OQ_ALL_VISIBLE", all}});
        expect_clean(r);
    }
}

}  // namespace
