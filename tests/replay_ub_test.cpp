// Uniform updates inside passes and attachment feedback loops. Each case runs in a child of its
// own on lavapipe with the validation layer (vkdev_util.h), submitting through the Vulkan back
// end's table. A pass is opened by an attachment clear in a scissor; a draw record stands for the
// test's own step inside the walk (the draw handler is wrapped at link time), where the overlay
// lists, the update list and the feedback handling are looked at with the replay state in hand.
// Commands are read from the command log; bytes that copies wrote, from guest memory once the
// submission completed.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmdlog.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_program.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/replay/vk_exec_ub.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vktex_util.h"

namespace {

constexpr uint64_t HOST = 0x4100000000ull;  // the uniform pool, CPU-visible and imported
constexpr uint64_t HOST_SIZE = 8ull << 20;
constexpr uint64_t DEV = 0x8100000000ull;  // a device-local pool in the GPU-only window
constexpr int F_DEPTH24_STENCIL8 = 53;

// The test's step at each draw record of the walk.
std::function<void(VkExec*)> g_step;

}  // namespace

extern "C" void __real__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* p);
extern "C" void __wrap__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* p) {
    if (op != OP_DRAW || !g_step) return __real__Z15vk_exec_op_drawP6VkExecjPKv(ex, op, p);
    g_step(ex);
}

namespace {

// One command handle's records; updates carry their bytes, a step is an empty draw.
struct UbOps : OpsOf<UbOps> {
    UbOps& update(uint64_t dst, const std::vector<uint8_t>& bytes) {
        const op_hdr h{OP_UPDATE_UB, nvn_op_size(sizeof(p_update_ub) + bytes.size())};
        const size_t at = w.size();
        w.resize(at + h.size / 8);
        uint8_t* b = (uint8_t*)&w[at];
        memcpy(b, &h, sizeof h);
        const p_update_ub u{dst, bytes.size()};
        memcpy(b + sizeof h, &u, sizeof u);
        if (!bytes.empty()) memcpy(b + sizeof h + sizeof u, bytes.data(), bytes.size());
        return *this;
    }
    UbOps& step() { return add(OP_DRAW, p_draw{}); }
};

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

p_set_rt targets(const tex_t* color, const tex_t* depth) {
    p_set_rt r{};
    r.n = color ? 1 : 0;
    r.color[0] = color;
    r.depth = depth;
    return r;
}

p_clear_color colour(float r, float g, float b) {
    p_clear_color c{};
    c.mask = 0xf;
    c.rgba[0] = r, c.rgba[1] = g, c.rgba[2] = b, c.rgba[3] = 1;
    return c;
}

tex_t gpu_texture(uint64_t off, int format, uint32_t w, uint32_t h, uint32_t levels = 1) {
    static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
    TexDesc x;
    x.format = format;
    x.w = w, x.h = h, x.levels = levels;
    return make_tex(x, &pool, (int64_t)off);
}

// The uniform pool: imported guest memory at HOST, and a device-local pool at DEV.
uint8_t* g_host;
void pools() {
    static pool_t host, dev;
    g_host = host_at(HOST, HOST_SIZE);
    memset(g_host, 0, HOST_SIZE);
    host = make_pool(NVN_MEMORY_POOL_FLAGS_CPU_CACHED, HOST, HOST_SIZE);
    host.game_mem = host.mem;
    dev = make_pool(POOL_GPU_ONLY, DEV, 1 << 20);
    CHILD_CHECK(vk_pool_init(&host) == 1 && vk_pool_init(&dev) == 1);
}

ChildRun run(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
    return in_child(env, [&] {
        vk_sync_start();
        pools();
        body();
        g_step = nullptr;
    });
}

// A pass on a 16x16 colour target, opened by an attachment clear in its scissor.
UbOps& open_pass(UbOps& o, const tex_t* t) {
    return o.add(OP_SET_RT, targets(t, nullptr))
        .add(OP_SCISSOR, p_scissor{0, 0, 8, 8, 0})
        .add(OP_CLEAR_COLOR, colour(0, 0, 1));
}

int lines(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

// ---- uniform updates ----

// Two updates of one range in a pass leave one overlay (the newer serial) and one pending copy;
// the pass stays open, and its copies are recorded after it ends, before the submission's closing
// barrier; the copy lands the newer bytes in guest memory.
TEST(ReplayUb, TwoUpdatesOfOneRangeInAPass) {
    const ChildRun r = run({}, [] {
        static tex_t c = gpu_texture(0x10000, F_RGBA8, 16, 16);
        CHILD_CHECK(vk_texture_get(&c));
        UbOps o;
        int steps = 0;
        g_step = [&](VkExec* ex) {
            const OvState& ov = dc_cur()->OV;
            CHILD_CHECK(ex->in_pass && ov.n == 1 && ov.np == 1);
            CHILD_CHECK(ov.o[0].lo == HOST + 0x100 && ov.o[0].hi == HOST + 0x200 && ov.o[0].serial == ov.serial);
            CHILD_CHECK(ov.c_overlaid >= 2 && ov_at(ex, HOST + 0x180, 4) == ov.serial && !ov_at(ex, HOST, 0x100));
            uint8_t got[256];
            CHILD_CHECK(vk_exec_ub_peek(ex, HOST + 0x100, got, sizeof got) == 5);
            CHILD_CHECK(got[0] == 0x22 && got[255] == 0x22);
            // Guest memory still has the old bytes: nothing was copied yet.
            CHILD_CHECK(g_host[0x100] == 0);
            steps++;
        };
        cmdlog_start(1);
        open_pass(o, &c).update(HOST + 0x100, bytes(256, 0x11)).update(HOST + 0x100, bytes(256, 0x22)).step().submit();
        const std::vector<CmdLogEntry> log = cmdlog_take();
        cmdlog_stop();
        CHILD_CHECK(steps == 1);
        CHILD_CHECK(cmdlog_count_of(log, "vkCmdBeginRendering") == 1 && cmdlog_count_of(log, "vkCmdCopyBuffer") == 1);
        const std::string seq = cmdlog_names(log);
        CHILD_CHECK(seq.find("ClearAttachments EndRendering B CopyBuffer B ") != std::string::npos);
        if (seq.find("ClearAttachments EndRendering B CopyBuffer B ") == std::string::npos)
            fprintf(stderr, "sequence: %s\n", seq.c_str());

        // The same on the GPU: the newer bytes land.
        open_pass(o, &c).update(HOST + 0x100, bytes(256, 0x33)).update(HOST + 0x100, bytes(256, 0x44)).submit();
        CHILD_CHECK(g_host[0x100] == 0x44 && g_host[0x1ff] == 0x44 && g_host[0x200] == 0);
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "were never copied")) << r.err;
}

// Outside a pass, over a range a storage write noted, and with KEZ_UB_OVERLAY=0 an update is
// copied at once: an open pass ends first. Every one is noted in the update list.
TEST(ReplayUb, CopyPaths) {
    for (const char* overlay : {(const char*)nullptr, "0"}) {
        SCOPED_TRACE(overlay ? "KEZ_UB_OVERLAY=0" : "default");
        const ChildRun r = run({{"KEZ_UB_OVERLAY", overlay}}, [overlay] {
            static tex_t c = gpu_texture(0x20000, F_RGBA8, 16, 16);
            CHILD_CHECK(vk_texture_get(&c));
            UbOps o;
            // A storage write of [0x400, 0x500) noted in the pass, then an update over part of it.
            g_step = [](VkExec* ex) {
                CHILD_CHECK(ex->in_pass);
                vk_exec_ub_foreign(ex, HOST + 0x400, 0x100);
            };
            cmdlog_start(1);
            o.update(HOST + 0x300, bytes(16, 1));
            open_pass(o, &c).step().update(HOST + 0x480, bytes(16, 2)).submit();
            std::vector<CmdLogEntry> log = cmdlog_take();
            const std::string seq = cmdlog_names(log);
            CHILD_CHECK(cmdlog_count_of(log, "vkCmdCopyBuffer") == 2);
            CHILD_CHECK(seq.find("ClearAttachments EndRendering B CopyBuffer ") != std::string::npos);
            const OvState& ov = dc_cur()->OV;
            const UpdList& upd = dc_cur()->UPD;
            CHILD_CHECK(upd.n == 2 && upd.u[1].lo == HOST + 0x480 && upd.u[1].hi == HOST + 0x490);
            CHILD_CHECK(ov.n == 0 && ov.np == 0);
            if (!overlay) CHILD_CHECK(ov.c_update == 2 && ov.c_outside == 1 && ov.c_inpass == 1 && !ov.c_overlaid);
            if (overlay) CHILD_CHECK(ov.mode == 0 && ov.c_update == 0);

            // Also with the overlay mode off, an update inside a pass ends it.
            g_step = nullptr;
            open_pass(o, &c).update(HOST + 0x600, bytes(16, 3)).submit();
            log = cmdlog_take();
            cmdlog_stop();
            CHILD_CHECK(cmdlog_count_of(log, "vkCmdCopyBuffer") == 1);
            if (overlay) CHILD_CHECK(cmdlog_names(log).find("EndRendering B CopyBuffer ") != std::string::npos);
        });
        expect_clean(r);
    }
}

// A storage binding the draw writes tells the overlays of its range: a later update over it in the
// pass ends the pass and is copied. A storage binding only read tells nothing: the update is
// overlaid.
TEST(ReplayUb, WrittenStorageBindingSendsUpdatesToACopy) {
    for (const int written : {1, 0}) {
        SCOPED_TRACE(written ? "written" : "read only");
        const ChildRun r = run({}, [written] {
            static tex_t c = gpu_texture(0x70000, F_RGBA8, 16, 16);
            CHILD_CHECK(vk_texture_get(&c));
            UbOps o;
            g_step = [written](VkExec* ex) {
                // The fragment stage's first storage binding, its address at c0 + 1296.
                ex->ssbo[1][0] = p_bind_buf{1, 0, HOST + 0xc00, 0x100};
                GfxShaderRes res{};
                res.slot = -1;
                res.cbuf_slot = 0;
                res.handle = 1296 / 4;
                res.count = 1;
                const VkDescriptorBufferInfo d = ssbo_info(ex, 1, &res, written);
                CHILD_CHECK(d.range == 0x100 && ex->in_pass);
            };
            open_pass(o, &c).step().update(HOST + 0xc80, bytes(16, 5)).add(OP_CLEAR_COLOR, colour(0, 0, 1));
            cmdlog_start(1);
            o.submit();
            const std::vector<CmdLogEntry> log = cmdlog_take();
            cmdlog_stop();
            const OvState& ov = dc_cur()->OV;
            CHILD_CHECK(ov.c_inpass == (uint64_t)written && ov.c_overlaid == (uint64_t)!written);
            CHILD_CHECK(cmdlog_count_of(log, "vkCmdBeginRendering") == (written ? 2 : 1));
            const std::string seq = cmdlog_names(log);
            const char* want = written ? "ClearAttachments EndRendering B CopyBuffer B BeginRendering ClearAttachments "
                                       : "ClearAttachments ClearAttachments EndRendering B CopyBuffer B ";
            CHILD_CHECK(seq.find(want) != std::string::npos);
            if (seq.find(want) == std::string::npos) fprintf(stderr, "sequence: %s\n", seq.c_str());
        });
        expect_clean(r);
    }
}

// A storage write over a range whose overlay copy still waits brings the batch forward (the pass
// ends, the copy is recorded, the pass opens again); a buffer copy into a range makes a later
// update over it in the submission a copy too.
TEST(ReplayUb, WritesOverUpdates) {
    const ChildRun r = run({}, [] {
        static tex_t c = gpu_texture(0x60000, F_RGBA8, 16, 16);
        CHILD_CHECK(vk_texture_get(&c));
        UbOps o;
        g_step = [](VkExec* ex) {
            OvState& ov = dc_cur()->OV;
            CHILD_CHECK(ov.np == 1);
            vk_exec_ub_foreign(ex, HOST + 0xa08, 4);
            CHILD_CHECK(ov.np == 0 && ov.n == 0 && ov.c_early == 1 && ex->in_pass);
        };
        cmdlog_start(1);
        open_pass(o, &c).update(HOST + 0xa00, bytes(16, 1)).step();
        o.add(OP_COPY_B2B, p_copy_b2b{HOST + 0x10000, HOST + 0xb00, 64}).add(OP_CLEAR_COLOR, colour(0, 0, 1));
        o.update(HOST + 0xb20, bytes(16, 2)).submit();
        const std::vector<CmdLogEntry> log = cmdlog_take();
        cmdlog_stop();
        const std::string seq = cmdlog_names(log);
        CHILD_CHECK(seq.find("ClearAttachments EndRendering B CopyBuffer B BeginRendering EndRendering B CopyBuffer ") !=
                    std::string::npos);
        CHILD_CHECK(dc_cur()->OV.c_inpass == 1 && cmdlog_count_of(log, "vkCmdCopyBuffer") == 3);
        if (seq.find("EndRendering B CopyBuffer B BeginRendering") == std::string::npos)
            fprintf(stderr, "sequence: %s\n", seq.c_str());
    });
    expect_clean(r);
}

// The 2049th overlaid update of a pass takes the copy path and counts as copied in a pass.
TEST(ReplayUb, FullOverlayListFallsBackToACopy) {
    const ChildRun r = run({}, [] {
        static tex_t c = gpu_texture(0x30000, F_RGBA8, 16, 16);
        CHILD_CHECK(vk_texture_get(&c));
        UbOps o;
        open_pass(o, &c);
        for (uint64_t i = 0; i < 2048; i++) o.update(HOST + 16 * i, bytes(16, 1));
        g_step = [](VkExec* ex) {
            const OvState& ov = dc_cur()->OV;
            CHILD_CHECK(ex->in_pass && ov.n == 2048 && ov.np == 2048 && ov.c_inpass == 0);
        };
        o.step().update(HOST + 16 * 2048, bytes(16, 2));
        cmdlog_start(1);
        o.submit();
        const std::vector<CmdLogEntry> log = cmdlog_take();
        cmdlog_stop();
        const OvState& ov = dc_cur()->OV;
        CHILD_CHECK(ov.c_overlaid == 2048 && ov.c_inpass == 1 && ov.c_update == 2049);
        // The pass ends, the 2048 overlays are copied behind one barrier, then the 2049th.
        CHILD_CHECK(cmdlog_count_of(log, "vkCmdCopyBuffer") == 2049 && cmdlog_count_of(log, "vkCmdBeginRendering") == 1);
        size_t last = 0;
        for (size_t i = 0; i < log.size(); i++)
            if (!strcmp(log[i].name, "vkCmdCopyBuffer")) last = i;
        CHILD_CHECK(last >= 2 && !strcmp(log[last - 1].name, "vkCmdPipelineBarrier2") &&
                    !strcmp(log[last - 2].name, "vkCmdCopyBuffer"));
    });
    expect_clean(r);
}

// Draws bind from the overlays: a range inside the newest overlay at an aligned offset binds its
// transient bytes; a range over two overlays (or misaligned) gets a merged copy; ranges no overlay
// touches bind nothing here. Storage addresses read through uniform buffers see the update list.
// A storage write noted before any update of the run still sends an update over it to a copy.
TEST(ReplayUb, BindingsFromOverlays) {
    const ChildRun r = run({}, [] {
        static tex_t c = gpu_texture(0x50000, F_RGBA8, 16, 16);
        CHILD_CHECK(vk_texture_get(&c));
        UbOps o;
        int steps = 0;
        g_step = [&](VkExec* ex) {
            if (steps++ == 0) {
                vk_exec_ub_foreign(ex, HOST + 0x2000, 0x100);
                return;
            }
            OvState& ov = dc_cur()->OV;
            CHILD_CHECK(ov.n == 2 && ov.c_inpass == 1);
            VkDescriptorBufferInfo d{};
            CHILD_CHECK(ub_bind(ex, HOST + 0x1140, 0x40, 0x40, &d) == 1);
            CHILD_CHECK(d.buffer == ov.o[1].buf && d.offset == ov.o[1].off + 0x40 && d.range == 0x40);
            const uint64_t merged0 = ov.c_merged;
            CHILD_CHECK(ub_bind(ex, HOST + 0x10f0, 0x20, 0x10, &d) == 1 && ov.c_merged == merged0 + 1);
            CHILD_CHECK(ub_bind(ex, HOST + 0x1104, 0x10, 0x40, &d) == 1 && ov.c_merged == merged0 + 2);
            CHILD_CHECK(ub_bind(ex, HOST + 0x3000, 0x10, 0x10, &d) == 0);
            CHILD_CHECK(ov.c_bind == 3);
            uint64_t v = 0;
            CHILD_CHECK(ub_upd_value(ex, HOST + 0x1008, &v) == 1 && v == 0x0909090909090909ull);
            // A value the newest update covers only partly is not taken from the list.
            CHILD_CHECK(ub_upd_value(ex, HOST + 0x10fc, &v) == 0);
        };
        std::vector<uint8_t> a = bytes(0x100, 9), b = bytes(0x200, 7);
        // The update over the noted write ends the pass; a clear in the scissor opens it again.
        open_pass(o, &c).step().update(HOST + 0x2080, bytes(16, 1)).add(OP_CLEAR_COLOR, colour(0, 0, 1));
        o.update(HOST + 0x1000, a).update(HOST + 0x1100, b).step().submit();
        CHILD_CHECK(steps == 2);
    });
    expect_clean(r);
}

// vk_exec_ub_peek: a range updated twice gives the later bytes with bit 1 (over guest memory, 4);
// a device-local pool's range, an unresolved one and an empty one give 0.
TEST(ReplayUb, PeekSeesTheUpdates) {
    const ChildRun r = run({}, [] {
        static tex_t c = gpu_texture(0x40000, F_RGBA8, 16, 16);
        CHILD_CHECK(vk_texture_get(&c));
        memset(g_host + 0x800, 0x5a, 64);
        UbOps o;
        g_step = [](VkExec* ex) {
            uint8_t got[64];
            CHILD_CHECK(vk_exec_ub_peek(ex, HOST + 0x800, got, 64) == 5);
            CHILD_CHECK(got[0] == 0x5a && got[15] == 0x5a && got[16] == 2 && got[31] == 2 && got[32] == 0x5a);
            CHILD_CHECK(vk_exec_ub_peek(ex, HOST + 0x900, got, 16) == 4 && got[0] == 0);
            memset(got, 0x77, sizeof got);
            CHILD_CHECK(vk_exec_ub_peek(ex, DEV + 0x100, got, 16) == 0 && got[0] == 0x77);
            CHILD_CHECK(vk_exec_ub_peek(ex, 0x7000000000ull, got, 16) == 0);
            CHILD_CHECK(vk_exec_ub_peek(ex, HOST + 0x800, got, 0) == 0);
        };
        open_pass(o, &c).update(HOST + 0x810, bytes(16, 1)).update(HOST + 0x810, bytes(16, 2)).step().submit();
        // An update of 0 bytes does nothing; one into unbacked memory is dropped, said once.
        const uint64_t n0 = dc_cur()->UPD.n;
        o.update(HOST + 0x800, {}).update(0x7000000000ull, bytes(16, 1)).update(0x7000000100ull, bytes(16, 1)).submit();
        CHILD_CHECK(dc_cur()->UPD.n == n0);
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "UpdateUniformBuffer to 0x7000000000 is not backed: dropped (logged once)"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "is not backed: dropped"), 1) << r.err;
}

// A 5 MiB update gets a transient buffer of its own, destroyed (not kept) when its submission
// completes; its bytes reach guest memory.
TEST(ReplayUb, LargeUpdateOwnBuffer) {
    const ChildRun r = run({}, [] {
        UbOps o;
        o.update(HOST, bytes(1, 0)).submit();  // the command buffer's first chunk, kept as a spare
        const uint32_t before = live_allocs();
        o.update(HOST + 0x1000, bytes(5u << 20, 0x6b)).submit();
        CHILD_CHECK(g_host[0x1000] == 0x6b && g_host[0x1000 + (5u << 20) - 1] == 0x6b);
        CHILD_CHECK(live_allocs() == before);
    });
    expect_clean(r);
}

// ---- feedback loops ----

// A fragment shader sampling texture slot 0.
GfxShader* sampler_fs() {
    static GfxShaderRes res{};
    res.slot = 0;
    res.count = 1;
    res.cbuf_slot = -1;
    static GfxShader fs{};
    fs.stage = GFX_STAGE_FS;
    fs.res[GFX_RES_TEX] = &res;
    fs.nres[GFX_RES_TEX] = 1;
    return &fs;
}

// What draw preparation does with the feedback calls around one draw with state s.
uint32_t draw_feedback(VkExec* ex, const GfxShader* fs, const VkPipeState& s) {
    const uint32_t mask = feedback_prepare(ex, fs);
    if (mask & ex->fb_dirty) feedback_barrier(ex);
    feedback_written(ex, &s);
    return mask;
}

VkPipeState state(uint64_t ds) {
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.ds = ds;
    return s;
}

// Layout mode (capabilities injected; the commands only reach the log): a draw sampling its own
// colour target after the pass wrote it restarts the pass once and the image learns the layout;
// later draws record one by-region barrier each time the target was written in between.
// Sampling level 1 of the target's image at level 0 is no loop; a depth target sampled with depth
// writes off needs no barrier. Restart mode restarts and returns 0.
TEST(ReplayUb, FeedbackLoops) {
    const ChildRun r = run({}, [] {
        static tex_t c = gpu_texture(0x100000, F_RGBA8, 16, 16, 2);
        static tex_t d = gpu_texture(0x200000, F_DEPTH24_STENCIL8, 16, 16);
        const VkTexImage* cimg = vk_texture_get(&c);
        const VkTexImage* dimg = vk_texture_get(&d);
        CHILD_CHECK(cimg && dimg);
        entry(cimg)->pub.fb_usage = 1;
        entry(dimg)->pub.fb_usage = 1;
        view_t level1{};
        level1.set_levels = 1;
        level1.base_level = 1;
        vk_texture_register(5, &c, nullptr);
        vk_texture_register(6, &c, &level1);
        vk_texture_register(7, &d, nullptr);
        const GfxShader* fs = sampler_fs();
        const uint64_t depth_test = nvn_field_put(NVN_DS_DEFAULT, DS_DT, 1);
        const VkPipeState writes = state(depth_test);
        const VkPipeState no_depth_write = state(nvn_field_put(depth_test, DS_DW, 0));
        vk_ctx()->feedback = VK_FEEDBACK_LAYOUT;
        UbOps o;
        cmdlog_start(1);

        uint64_t restarts0 = vk_exec_frame.fb_restarts, barriers0 = vk_exec_frame.fb_barriers;
        g_step = [&](VkExec* ex) {
            ex->tex[1][0] = 5;
            ex->tex_serial++;
            CHILD_CHECK(draw_feedback(ex, fs, writes) == 1);
            CHILD_CHECK(cimg->fb_learned && ex->fbl_mask == 1 && vk_exec_frame.fb_restarts - restarts0 == 1);
            CHILD_CHECK(vk_exec_frame.fb_barriers == barriers0);
            for (int i = 0; i < 2; i++) CHILD_CHECK(draw_feedback(ex, fs, writes) == 1);
            CHILD_CHECK(vk_exec_frame.fb_barriers - barriers0 == 2 && vk_exec_frame.fb_restarts - restarts0 == 1);
            // Level 1 of the same image is sampled: no loop, nothing recorded.
            ex->tex[1][0] = 6;
            ex->tex_serial++;
            CHILD_CHECK(draw_feedback(ex, fs, writes) == 0);
            CHILD_CHECK(vk_exec_frame.fb_barriers - barriers0 == 2);
        };
        open_pass(o, &c).step().submit();
        std::vector<CmdLogEntry> log = cmdlog_take();
        CHILD_CHECK(cmdlog_count_of(log, "vkCmdBeginRendering") == 2);
        // The restart's begin moves the image into the feedback-loop layout; two barriers inside
        // the second pass, then the move back at the end.
        const std::string seq = cmdlog_names(log);
        CHILD_CHECK(seq.find("BeginRendering B B EndRendering") != std::string::npos);
        if (seq.find("BeginRendering B B EndRendering") == std::string::npos) fprintf(stderr, "%s\n", seq.c_str());

        // The learned image goes into the layout at the next pass begin, no restart needed.
        restarts0 = vk_exec_frame.fb_restarts;
        g_step = [&](VkExec* ex) {
            CHILD_CHECK(ex->fbl_mask == 1);
            ex->tex[1][0] = 5;
            ex->tex_serial++;
            CHILD_CHECK(draw_feedback(ex, fs, writes) == 1 && vk_exec_frame.fb_restarts == restarts0);
        };
        open_pass(o, &c).step().submit();
        cmdlog_take();

        // A depth target sampled while depth writes are off: never dirty, no barrier.
        barriers0 = vk_exec_frame.fb_barriers;
        restarts0 = vk_exec_frame.fb_restarts;
        g_step = [&](VkExec* ex) {
            vk_exec_pass_begin(ex);
            ex->tex[1][0] = 7;
            ex->tex_serial++;
            for (int i = 0; i < 2; i++) draw_feedback(ex, fs, no_depth_write);
            CHILD_CHECK(!(ex->fb_dirty & 0x100) && vk_exec_frame.fb_barriers == barriers0);
            CHILD_CHECK(vk_exec_frame.fb_restarts == restarts0);
        };
        o.add(OP_SET_RT, targets(nullptr, &d)).add(OP_SCISSOR, p_scissor{0, 0, 8, 8, 0}).step().submit();
        cmdlog_take();

        // Restart mode: the pass restarts and no feedback flags come back.
        vk_ctx()->feedback = VK_FEEDBACK_RESTART;
        restarts0 = vk_exec_frame.fb_restarts;
        g_step = [&](VkExec* ex) {
            ex->tex[1][0] = 5;
            ex->tex_serial++;
            CHILD_CHECK(draw_feedback(ex, fs, writes) == 0 && vk_exec_frame.fb_restarts - restarts0 == 1);
            CHILD_CHECK(draw_feedback(ex, fs, writes) == 0 && vk_exec_frame.fb_restarts - restarts0 == 2);
        };
        open_pass(o, &c).step().submit();
        log = cmdlog_take();
        cmdlog_stop();
        CHILD_CHECK(cmdlog_count_of(log, "vkCmdBeginRendering") == 3);
    });
    expect_clean(r);
}

}  // namespace
