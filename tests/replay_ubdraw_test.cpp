// Pictures of uniform updates inside a pass and of a draw sampling its own colour target, drawn on
// lavapipe with the validation layer (vkdev_util.h) through the Vulkan back end, with the sample
// game's full-screen shaders, and compared with the image oracle (draw_oracle.h). The command log
// stops the commands from reaching Vulkan, so each scene is drawn once for its picture and once
// more into the log for its commands. The texture and sampler pool bases come from the test
// (nvn_tex_pool_base and nvn_samp_pool_base wrapped at link time).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmdlog.h"
#include "draw_oracle.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_program.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vkpool_util.h"
#include "vktex_util.h"

#include "sample_prog_util.h"

extern "C" int32_t __wrap__Z17nvn_tex_pool_basePKv(const void*) { return 0; }
extern "C" int32_t __wrap__Z18nvn_samp_pool_basePKv(const void*) { return 0; }

namespace {

constexpr uint32_t SIZE = 32;
constexpr uint64_t HOST = 0x5200000000ull;  // uniform data, CPU-visible guest memory
constexpr uint64_t HOST_SIZE = 8ull << 20;
constexpr uint64_t BIG = 5ull << 20;
constexpr int PRIM_TRIANGLES = 4;
constexpr int TEX_ID = 9, SAMP_ID = 2;

// The guest's uniform memory, a 32x32 target and the two programs.
struct Scene {
    pool_t pool{};
    uint8_t* mem = nullptr;
    tex_t target{};
    FullProgram c3{SAMPLE_SHADER_C3COLOUR_PS}, tex{SAMPLE_SHADER_TEXTURE_PS};
    bool ok = false;

    Scene() {
        mem = host_at(HOST, HOST_SIZE);
        if (!mem) return;
        pool = make_pool(POOL_CPU_CACHED, HOST, HOST_SIZE);
        CHILD_CHECK(vk_pool_init(&pool) == 1);
        static pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
        TexDesc x;
        x.format = F_RGBA8;
        x.w = x.h = SIZE;
        target = make_tex(x, &gpu, 0x40000);
        ok = vk_texture_get(&target) != nullptr;
        CHILD_CHECK(ok);
    }
    std::vector<uint8_t> pixels() { return read_back(vk_texture_get(&target), 4); }
};

const float BG[4] = {0, 0, 0.25f, 1};
const float RED[4] = {1, 0, 0, 1}, GREEN[4] = {0, 1, 0, 1};
const uint8_t BG8[4] = {0, 0, 64, 255}, RED8[4] = {255, 0, 0, 255}, GREEN8[4] = {0, 255, 0, 255};

// An update record carrying its bytes; they live in the records until the submission completes.
void update(Ops& o, uint64_t dst, const std::vector<uint8_t>& bytes) {
    const op_hdr h{OP_UPDATE_UB, nvn_op_size(sizeof(p_update_ub) + bytes.size())};
    const size_t at = o.w.size();
    o.w.resize(at + h.size / 8);
    uint8_t* b = (uint8_t*)&o.w[at];
    memcpy(b, &h, sizeof h);
    const p_update_ub u{dst, bytes.size()};
    memcpy(b + sizeof h, &u, sizeof u);
    memcpy(b + sizeof h + sizeof u, bytes.data(), bytes.size());
}

// The target set and cleared to the background (or kept, for a pass that goes on drawing).
void begin(Ops& o, Scene& s, bool clear) {
    p_set_rt rt{};
    rt.n = 1;
    rt.color[0] = &s.target;
    o.add(OP_SET_RT, rt);
    if (!clear) return;
    // A clear keeps to the scissor: the whole target.
    o.add(OP_SCISSOR, p_scissor{0, 0, (int32_t)SIZE, (int32_t)SIZE, 0});
    p_clear_color c{};
    c.mask = 0xf;
    memcpy(c.rgba, BG, 16);
    o.add(OP_CLEAR_COLOR, c);
}

// A full-screen draw of prog inside the columns [x0, x1).
void draw(Ops& o, const FullProgram& prog, int32_t x0, int32_t x1) {
    o.add(OP_BIND_PROGRAM, p_bind_program{&prog.p, 3});
    o.add(OP_SCISSOR, p_scissor{x0, 0, x1 - x0, (int32_t)SIZE, 0});
    o.add(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
}

// The colour channels the draws write (target i owns bits 4i to 4i + 3: red, green, blue, alpha).
void channels(Ops& o, uint32_t mask) {
    p_bind_state b{};
    b.kind = 2;
    memcpy(b.bytes, &mask, sizeof mask);
    o.add(OP_BIND_STATE, b);
}

// Columns [0, a) of colour l, [a, b) of the background, [b, SIZE) of colour r.
Picture columns(uint32_t a, uint32_t b, const uint8_t l[4], const uint8_t r[4]) {
    Picture p(SIZE, SIZE);
    for (uint32_t y = 0; y < SIZE; y++)
        for (uint32_t x = 0; x < SIZE; x++) memcpy(&p.rgba[4 * ((size_t)y * SIZE + x)], x < a ? l : x < b ? BG8 : r, 4);
    return p;
}

void expect(Scene& s, const Picture& want, const std::string& name) {
    const std::string d = picture_diff(want, s.pixels(), "replay-ubdraw-" + name);
    if (!d.empty()) fprintf(stderr, "%s: %s\n", name.c_str(), d.c_str());
    CHILD_CHECK(d.empty());
}

ChildRun run(const std::function<void(Scene&)>& body, std::vector<std::pair<const char*, const char*>> env = {}) {
    return run_scene<Scene>(body, std::move(env));
}

// The scene's records drawn into the command log instead of Vulkan.
std::vector<CmdLogEntry> logged(const std::function<void(Ops&)>& scene) {
    Ops o;
    cmdlog_start(1);
    scene(o);
    o.submit();
    std::vector<CmdLogEntry> log = cmdlog_take();
    cmdlog_stop();
    return log;
}

void check_sequence(const std::string& seq, const char* want) {
    const bool found = seq.find(want) != std::string::npos;
    if (!found) fprintf(stderr, "sequence: %s\nwanted: %s\n", seq.c_str(), want);
    CHILD_CHECK(found);
}

// ---- uniform updates inside a pass ----

// In one pass a draw takes red from c3, an update makes c3 green and a second draw beside the
// first takes green: left red, right green, the background between. Overlaid, the pass stays
// open (one BeginRendering) and the copy is recorded at the barrier after it; with
// KEZ_UB_OVERLAY=0 the update ends the pass and the same pixels come from two passes. A 5 MiB
// update does the same from a transient buffer of its own, destroyed when its submission
// completes, not kept among the spares.
TEST(ReplayUbDraw, UpdateBetweenTwoDrawsOfAPass) {
    for (const char* overlay : {(const char*)nullptr, "0"}) {
        SCOPED_TRACE(overlay ? "KEZ_UB_OVERLAY=0" : "default");
        const ChildRun r = run(
            [overlay](Scene& s) {
                const Picture want = columns(12, 20, RED8, GREEN8);
                for (const uint64_t size : {(uint64_t)16, BIG}) {
                    const std::string name = std::string(overlay ? "nooverlay-" : "overlay-") + (size > 16 ? "5mib" : "16");
                    // c3 is the last 16 bytes of the updated range.
                    const uint64_t dst = size > 16 ? 0x100000 : 0x2000, c3 = dst + size - 16;
                    std::vector<uint8_t> bytes(size, 0x5a);
                    memcpy(bytes.data() + size - 16, GREEN, 16);
                    const auto scene = [&](Ops& o) {
                        memcpy(s.mem + c3, RED, 16);
                        begin(o, s, true);
                        o.add(OP_BIND_UBO, p_bind_buf{1, 0, HOST + c3, 16});
                        draw(o, s.c3, 0, 12);
                        update(o, HOST + dst, bytes);
                        draw(o, s.c3, 20, SIZE);
                    };
                    const uint32_t allocs = live_allocs();
                    Ops o;
                    scene(o);
                    o.submit();
                    expect(s, want, name);
                    CHILD_CHECK(!memcmp(s.mem + c3, GREEN, 16) && (size == 16 || s.mem[dst] == 0x5a));
                    // The first submission keeps its 4 MiB chunk as a spare; the 5 MiB buffer goes.
                    if (size > 16) CHILD_CHECK(live_allocs() == allocs);

                    const std::vector<CmdLogEntry> log = logged(scene);
                    const std::string seq = cmdlog_names(log);
                    CHILD_CHECK(cmdlog_count_of(log, "vkCmdDraw") == 2 && cmdlog_count_of(log, "vkCmdCopyBuffer") == 1);
                    if (!overlay) {
                        CHILD_CHECK(cmdlog_count_of(log, "vkCmdBeginRendering") == 1);
                        check_sequence(seq, "Draw EndRendering B CopyBuffer B ");
                        CHILD_CHECK(seq.find("CopyBuffer") > seq.rfind("Draw"));
                    } else {
                        CHILD_CHECK(cmdlog_count_of(log, "vkCmdBeginRendering") == 2);
                        check_sequence(seq, "Draw EndRendering B CopyBuffer B BeginRendering ");
                    }
                    if (size > 16) {
                        for (const CmdLogEntry& e : log)
                            if (!strcmp(e.name, "vkCmdCopyBuffer"))
                                CHILD_CHECK(!vk_draw_cb_spare_map((VkBuffer)(uintptr_t)e.args[0]));
                        CHILD_CHECK(live_allocs() == allocs);
                    }
                }
            },
            {{"KEZ_UB_OVERLAY", overlay}});
        expect_clean(r);
        EXPECT_FALSE(has_text(r.err, "were never copied")) << r.err;
    }
}

// ---- a draw sampling its own target ----

// A first draw writes red into the left columns of the target; a second, in the same pass,
// samples the target through a view whose green comes from red, over the whole of it, and writes
// only green: the left columns turn yellow only when the read saw the first draw's write. The pass
// restarts once before the second draw, its pipeline carries no feedback-loop flags (lavapipe
// restarts), and the picture matches a reference drawn in two passes.
TEST(ReplayUbDraw, DrawSamplingItsOwnTarget) {
    const ChildRun r = run([](Scene& s) {
        samp_par nearest{};
        nearest.lod_max = 1000.0f;
        vk_sampler_register(SAMP_ID, &nearest);
        view_t red_as_green{};
        red_as_green.set_swizzle = 1;
        red_as_green.swz[0] = red_as_green.swz[1] = NVN_TEXTURE_SWIZZLE_R;
        red_as_green.swz[2] = NVN_TEXTURE_SWIZZLE_B;
        red_as_green.swz[3] = NVN_TEXTURE_SWIZZLE_A;
        vk_texture_register(TEX_ID, &s.target, &red_as_green);
        memcpy(s.mem + 0x3000, RED, 16);
        const auto first = [&](Ops& o) {
            begin(o, s, true);
            channels(o, 0xffffffff);
            o.add(OP_BIND_UBO, p_bind_buf{1, 0, HOST + 0x3000, 16});
            draw(o, s.c3, 0, 16);
        };
        const auto second = [&](Ops& o) {
            channels(o, 0x2);
            p_bind_handles h{};
            h.stage = 1, h.first = 0, h.n = 1, h.h[0] = TEX_ID | (uint64_t)SAMP_ID << 20;
            o.add(OP_BIND_TEX, h);
            draw(o, s.tex, 0, SIZE);
        };
        const uint8_t YELLOW8[4] = {255, 255, 0, 255};
        const Picture want = columns(16, SIZE, YELLOW8, BG8);

        // The reference: the two draws in two passes.
        Ops o;
        const uint64_t restarts0 = vk_exec_frame.fb_restarts;
        first(o);
        o.submit();
        begin(o, s, false);
        second(o);
        o.submit();
        CHILD_CHECK(vk_exec_frame.fb_restarts == restarts0);
        const std::vector<uint8_t> reference = s.pixels();
        expect(s, want, "feedback-two-passes");

        // In one pass: the second draw restarts it.
        first(o);
        second(o);
        o.submit();
        CHILD_CHECK(vk_exec_frame.fb_restarts - restarts0 == 1);
        const BoundState& b = dc_cur()->B;
        CHILD_CHECK(vk_ctx()->feedback == VK_FEEDBACK_RESTART);
        CHILD_CHECK(b.st_valid && b.st.fs && b.st.feedback == 0);
        expect(s, want, "feedback-one-pass");
        CHILD_CHECK(s.pixels() == reference);

        const std::vector<CmdLogEntry> log = logged([&](Ops& x) {
            first(x);
            second(x);
        });
        CHILD_CHECK(cmdlog_count_of(log, "vkCmdBeginRendering") == 2 && cmdlog_count_of(log, "vkCmdDraw") == 2);
        check_sequence(cmdlog_names(log), "Draw EndRendering B BeginRendering ");
    });
    expect_clean(r);
}

}  // namespace
