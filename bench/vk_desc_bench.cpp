// Descriptor binding on lavapipe: bind_resources for 16 textures and 4 uniform buffers with one
// uniform offset changing per draw, pushed into the no-op command log (ns per draw, pushes per
// draw), beside a memcmp of the same payload bytes (the signature compare alone); the same draw
// repeated, its build skipped (ns per draw), beside a memcmp of the ranges the skip compares.
// Then a whole frame of 2,000 textured triangles, each with its own uniform offset, replayed from
// op records through the back end, submission to fence (ms per frame; pushes and sets per draw
// counted over every draw context, the slice workers' too once the pass is recorded in slices),
// beside the same Vulkan commands recorded by a plain loop over push descriptors and draws.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include <string>

#include "bench_smoke.h"
#include "cmdlog.h"
#include "nvn/gfx.h"
#include "platform/platform.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_program.h"
#include "replay_util.h"
#include "shader_set.h"
#include "gpu/pipe/gfx_shader.h"
#include "nvn/nvn_records.h"
#include "nvn/nvn_tex.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/replay/vk_exec_par.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/tex/vk_texture.h"

#include "sample_shaders.inc"
#include "sample_program.h"
#include "bench_settings.h"
#include "vk_bench_device.h"

KEZ_BENCH_POINT("ns_per_draw,ms_per_frame");

namespace {

constexpr uint64_t GPU = 0x8020000000ull;
constexpr int TEXTURES = 16, UBOS = 4;
// Iterations of the bind rows and frames of the frame rows (fewer in a smoke run).
const int BIND_ITERATIONS = bench_smoke() ? 1000 : 200000, FRAMES = bench_smoke() ? 2 : 20;

struct Setup {
    std::vector<GfxShaderRes> res;
    std::vector<VkPipeBinding> b;
    VkPipeInfo info;
    VkExec ex;
};

// A size x size RGBA8 texture record at off in pool, as nvnTextureInitialize fills it.
tex_t rgba8(pool_t* pool, uint64_t off, uint32_t size) {
    tex_t x{};
    x.magic = NVN_MAGIC_TEX;
    x.d.target = NVN_TEXTURE_TARGET_2D;
    x.d.format = 37;
    x.d.width = x.d.height = size;
    x.d.depth = 1;
    x.d.levels = 1;
    x.d.swizzle_r = NVN_TEXTURE_SWIZZLE_R;
    x.d.swizzle_g = NVN_TEXTURE_SWIZZLE_G;
    x.d.swizzle_b = NVN_TEXTURE_SWIZZLE_B;
    x.d.swizzle_a = NVN_TEXTURE_SWIZZLE_A;
    x.pool = pool;
    x.off = (int64_t)off;
    x.pool_flags = (uint16_t)pool->flags;
    x.mem = pool->mem + off;
    nvn_tex_layout(&x.d, &x.L);
    x.serial = 1;
    return x;
}

pool_t gpu_pool;

Setup* setup() {
    static Setup* s = [] {
        // The frame's pipelines are built before its draws, which would otherwise skip them.
        // Through the platform's environment, which the settings read (set only where the caller did not).
        if (!plat_getenv_size("KEZ_PIPE_SYNC")) plat_setenv("KEZ_PIPE_SYNC", "1");
        if (!plat_getenv_size("KEZ_ONESHOT_BUDGET_MS")) plat_setenv("KEZ_ONESHOT_BUDGET_MS", "60000");
        bench_settings_said("vk_desc_bench", {"KEZ_PIPE_SYNC", "KEZ_ONESHOT_BUDGET_MS"});
        bench_vk_device("vk_desc_bench");
        vk_sync_start();
        dummies_init_once();
        pool_t& pool = gpu_pool;
        pool.magic = NVN_MAGIC_POOL;
        pool.flags = NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
        pool.size = 1ull << 24;
        pool.mem = (uint8_t*)GPU;
        if (vk_pool_init(&pool) != 1) {
            fprintf(stderr, "vk_desc_bench: no pool\n");
            exit(1);
        }
        static tex_t t[TEXTURES];
        for (int i = 0; i < TEXTURES; i++) {
            t[i] = rgba8(&pool, 0x100000 + 0x10000 * i, 16);
            vk_texture_register(10 + i, &t[i], nullptr);
        }
        samp_par sp{};
        sp.lod_max = 1000.0f;
        vk_sampler_register(3, &sp);
        Setup* s = new Setup();
        s->res.resize(TEXTURES + UBOS);
        s->b.resize(TEXTURES + UBOS);
        for (int i = 0; i < TEXTURES + UBOS; i++) {
            GfxShaderRes& r = s->res[i];
            r.slot = (int16_t)(i < TEXTURES ? i : 3 + i - TEXTURES);
            r.cbuf_slot = -1;
            r.count = 1;
            r.type = 2;
            VkPipeBinding& b = s->b[i];
            b.binding = (uint16_t)i;
            b.stage = GFX_STAGE_FS;
            b.kind = i < TEXTURES ? 2 : 0;
            b.type = i < TEXTURES ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            b.count = 1;
            b.stages = VK_SHADER_STAGE_FRAGMENT_BIT;
            b.res = &r;
        }
        s->info.layout = (VkPipelineLayout)(uintptr_t)0x1a;
        s->info.push = 1;
        s->info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
        s->info.n_bindings = TEXTURES + UBOS;
        s->info.bindings = s->b.data();
        s->info.n_sets = 1;
        s->ex.cb = (VkCommandBuffer)(uintptr_t)0x10;
        s->ex.fence = vk_sync_reserve();
        for (int i = 0; i < TEXTURES; i++) s->ex.tex[1][i] = (uint64_t)(10 + i) | 3ull << 20;
        for (int i = 0; i < UBOS; i++) s->ex.ubo[1][i] = {1, i, GPU + 0x10000 * (uint64_t)i, 256};
        return s;
    }();
    return s;
}

void BM_BindResources(benchmark::State& state) {
    Setup* s = setup();
    DrawCtx* d = dc_cur();
    cmdlog_start(0);
    const uint64_t push0 = d->BS.push;
    uint64_t draws = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        s->ex.ubo[1][0].addr = GPU + 256 * (draws++ & 63);  // the per-draw offset, bound by the walk
        dc_cur()->bind_gen++;
        bind_resources(&s->ex, &s->info);
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_draw"] = ns / (double)draws;
    state.counters["pushes_per_draw"] = (double)(d->BS.push - push0) / (double)draws;
    cmdlog_stop();
}
BENCHMARK(BM_BindResources)->Iterations(BIND_ITERATIONS);

// The signature compare of the same payload bytes alone.
void BM_MemcmpPayload(benchmark::State& state) {
    static uint8_t a[24 * (TEXTURES + UBOS)], b[sizeof a];
    memset(a, 7, sizeof a);
    memcpy(b, a, sizeof a);
    uint64_t draws = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(memcmp(a, b, sizeof a));
        draws++;
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_draw"] = ns / (double)draws;
}
BENCHMARK(BM_MemcmpPayload)->Iterations(BIND_ITERATIONS);

// The same draw repeated with nothing bound in between: every build after the first is skipped
// (its census reported again), in ns per draw.
void BM_SkippedBuild(benchmark::State& state) {
    Setup* s = setup();
    DrawCtx* d = dc_cur();
    cmdlog_start(0);
    dc_cur()->bind_gen++;
    bind_resources(&s->ex, &s->info);
    const uint64_t skip0 = d->BS.bind_skip;
    uint64_t draws = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bind_resources(&s->ex, &s->info);
        draws++;
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_draw"] = ns / (double)draws;
    state.counters["skipped_per_draw"] = (double)(d->BS.bind_skip - skip0) / (double)draws;
    cmdlog_stop();
}
BENCHMARK(BM_SkippedBuild)->Iterations(BIND_ITERATIONS);

// memcmp of the replay-state ranges the layout's descriptors read (what a build skipped after a
// bind op compares).
void BM_MemcmpRanges(benchmark::State& state) {
    Setup* s = setup();
    const RsList* l = rs_list(&s->ex, &s->info);
    std::vector<uint8_t> copy(l->bytes);
    uint32_t at = 0;
    for (int i = 0; i < l->n; i++) {
        memcpy(copy.data() + at, (const uint8_t*)&s->ex + l->r[i].off, l->r[i].len);
        at += l->r[i].len;
    }
    uint64_t draws = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int diff = 0;
        at = 0;
        for (int i = 0; i < l->n; i++) {
            diff |= memcmp(copy.data() + at, (const uint8_t*)&s->ex + l->r[i].off, l->r[i].len);
            at += l->r[i].len;
        }
        benchmark::DoNotOptimize(diff);
        draws++;
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_draw"] = ns / (double)draws;
    state.counters["range_bytes"] = (double)l->bytes;
}
BENCHMARK(BM_MemcmpRanges)->Iterations(BIND_ITERATIONS);

// ---- a frame of 2,000 textured triangles on lavapipe ----

constexpr int DRAWS = 2000;
constexpr uint32_t TARGET = 64, TEXEL_SIZE = 16;
constexpr uint64_t HOST = 0x5200000000ull;  // an imported pool: the uniform offsets and the texels
constexpr uint64_t HOST_SIZE = 1 << 20, TEXELS_AT = 0x80000;
constexpr int PRIM_TRIANGLES = 4, TEX_ID = 40, SAMP_ID = 3;

// The sample's full-screen vertex shader and the fragment shader sampling texture slot 0 at the
// offset c3 holds.
struct Program : SampleProgram {
    Program() : SampleProgram(SAMPLE_SHADER_FULLSCREEN_VS, SAMPLE_SHADER_TEXOFF_PS, 4500) {}
};

struct Frame {
    pool_t host{};
    tex_t target{}, tex{};
    Program prog;
    RecWriter rec{1 << 20};
    uint64_t handle = 0;
};

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "vk_desc_bench: %s\n", what);
    exit(1);
}

// The frame's records: the target cleared, the program and the texture bound, then per draw the
// uniform binding at its own 256-byte step and a triangle over the target.
Frame* frame() {
    static Frame* f = [] {
        setup();
        Frame* f = new Frame();
        void* m = mmap((void*)HOST, HOST_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        if (m != (void*)HOST) fail("guest memory is taken");
        uint8_t* mem = (uint8_t*)m;
        for (int i = 0; i < DRAWS; i++) {
            const float off[4] = {(float)(i % 16) / 16.0f, (float)(i / 16 % 16) / 16.0f, 0, 0};
            memcpy(mem + 256 * i, off, sizeof off);
        }
        for (uint32_t k = 0; k < TEXEL_SIZE * TEXEL_SIZE * 4; k++) mem[TEXELS_AT + k] = (uint8_t)(k * 7);
        f->host.magic = NVN_MAGIC_POOL;
        f->host.flags = NVN_MEMORY_POOL_FLAGS_CPU_CACHED;
        f->host.mem = f->host.game_mem = mem;
        f->host.size = HOST_SIZE;
        if (vk_pool_init(&f->host) != 1) fail("no host pool");
        f->tex = rgba8(&f->host, TEXELS_AT, TEXEL_SIZE);
        vk_texture_register(TEX_ID, &f->tex, nullptr);
        f->target = rgba8(&gpu_pool, 0x800000, TARGET);

        RecWriter& w = f->rec;
        const op_hdr* first = w.here();
        p_set_rt rt{};
        rt.n = 1;
        rt.color[0] = &f->target;
        w.put(OP_SET_RT, rt);
        p_clear_color c{};
        c.mask = 0xf;
        w.put(OP_CLEAR_COLOR, c);
        w.put(OP_BIND_PROGRAM, p_bind_program{&f->prog.p, 3});
        p_bind_handles t{};
        t.stage = 1, t.first = 0, t.n = 1;
        t.h[0] = (uint64_t)TEX_ID | (uint64_t)SAMP_ID << 20;
        w.put(OP_BIND_TEX, t);
        for (int i = 0; i < DRAWS; i++) {
            w.put(OP_BIND_UBO, p_bind_buf{1, 0, HOST + 256 * (uint64_t)i, 16});
            w.put(OP_DRAW, p_draw{PRIM_TRIANGLES, 0, 3, 0, 1});
        }
        w.end();
        f->handle = (uint64_t)(uintptr_t)first;
        return f;
    }();
    return f;
}

// Pushes and new sets of every draw context: the replay thread's and those of the slice workers,
// which record the frame's pass once it is known to be large.
struct BindCounts {
    uint64_t push, set_new;
};
BindCounts bind_counts() {
    BindCounts c{dc_cur()->BS.push, dc_cur()->BS.set_new};
    for (int k = 0; k < 16; k++)
        if (const DrawCtx* d = vk_exec_draw_slice_ctx(k)) c.push += d->BS.push, c.set_new += d->BS.set_new;
    return c;
}

void per_frame(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ms_per_frame"] = ns / 1e6 / (double)state.iterations();
}

// The frame replayed from its records: submitted through the back end, waited for at its fence.
void BM_FrameReplayed(benchmark::State& state) {
    Frame* f = frame();
    const uint64_t draws0 = vk_exec_frame.draws;
    const BindCounts c0 = bind_counts();
    if (!vk_sync_fence_wait(vk_sync_submit(&f->handle, 1), ~0ull)) fail("the warm-up frame did not finish");
    if (vk_exec_frame.draws - draws0 != DRAWS) fail("the warm-up frame skipped draws");
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!vk_sync_fence_wait(vk_sync_submit(&f->handle, 1), ~0ull)) fail("a frame did not finish");
    per_frame(state, t0);
    // The layouts may push one stage's set and write the other's: both counted per draw.
    const double draws = (double)(state.iterations() + 1) * DRAWS;
    const BindCounts c1 = bind_counts();
    state.counters["pushes_per_draw"] = (double)(c1.push - c0.push) / draws;
    state.counters["sets_per_draw"] = (double)(c1.set_new - c0.set_new) / draws;
    if (c1.push == c0.push && c1.set_new == c0.set_new) state.SkipWithError("no descriptors bound");
}
BENCHMARK(BM_FrameReplayed)->Unit(benchmark::kMillisecond)->Iterations(FRAMES);

std::vector<uint32_t> spirv(const char* name) {
    std::vector<uint32_t> w;
    FILE* f = fopen((std::string(KEZ_SAMPLE_SPV) + "/" + name).c_str(), "rb");
    if (!f) fail("a sample shader's SPIR-V is missing");
    for (uint32_t x; fread(&x, 4, 1, f) == 1;) w.push_back(x);
    fclose(f);
    return w;
}

VkShaderModule module(VkDevice dev, const char* name) {
    const std::vector<uint32_t> code = spirv(name);
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = code.size() * 4;
    ci.pCode = code.data();
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(dev, &ci, nullptr, &m) != VK_SUCCESS) fail("shader module");
    return m;
}

// The same frame as a hand-written renderer records it: one pipeline over the same SPIR-V with a
// push-descriptor layout, the replay's target and texture images and the uniform data in the
// same pool buffer; per draw a push of the uniform range and the texture, and the draw.
struct Direct {
    VkDevice dev;
    VkPipelineLayout layout;
    VkPipeline pipe;
    VkImageView target, tex;
    VkSampler samp;
    VkBuffer ubo;
    VkDeviceSize ubo_off;
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence fence;
    PFN_vkCmdPushDescriptorSetKHR push;
};

VkImageView view_of(VkDevice dev, VkImage image) {
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.image = image;
    ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    if (vkCreateImageView(dev, &ci, nullptr, &v) != VK_SUCCESS) fail("image view");
    return v;
}

Direct* direct() {
    static Direct* x = [] {
        Frame* f = frame();
        // One replayed frame first: the texture is uploaded and the target made.
        if (!vk_sync_fence_wait(vk_sync_submit(&f->handle, 1), ~0ull)) fail("the replayed frame did not finish");
        Direct* x = new Direct();
        x->dev = vk_ctx()->device;
        const VkTexImage* tgt = vk_texture_get(&f->target);
        const VkTexImage* tex = vk_texture_get(&f->tex);
        if (!tgt || !tex) fail("the replay made no images");
        x->target = view_of(x->dev, tgt->image);
        x->tex = view_of(x->dev, tex->image);
        VkSamplerCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        si.maxLod = 1000.0f;
        if (vkCreateSampler(x->dev, &si, nullptr, &x->samp) != VK_SUCCESS) fail("sampler");
        VkMemSpan sp;
        if (!vk_mem_resolve(HOST, 256 * DRAWS, &sp)) fail("the uniform data is not backed");
        x->ubo = sp.buffer, x->ubo_off = sp.offset;
        x->push = vk_pipeline_push_fn();
        if (!x->push) fail("no push descriptors");

        const VkDescriptorSetLayoutBinding b[2] = {
            {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
            {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
        VkDescriptorSetLayoutCreateInfo dl{};
        dl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        dl.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        dl.bindingCount = 2;
        dl.pBindings = b;
        VkDescriptorSetLayout sl = VK_NULL_HANDLE;
        if (vkCreateDescriptorSetLayout(x->dev, &dl, nullptr, &sl) != VK_SUCCESS) fail("set layout");
        VkPipelineLayoutCreateInfo pl{};
        pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pl.setLayoutCount = 1;
        pl.pSetLayouts = &sl;
        if (vkCreatePipelineLayout(x->dev, &pl, nullptr, &x->layout) != VK_SUCCESS) fail("pipeline layout");

        VkPipelineShaderStageCreateInfo st[2] = {};
        for (int i = 0; i < 2; i++) {
            st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            st[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            st[i].module = module(x->dev, i ? "texoff.frag.spv" : "fullscreen.vert.spv");
            st[i].pName = "main";
        }
        VkPipelineVertexInputStateCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo ia{};
        ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo vp{};
        vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        vp.viewportCount = vp.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo rs{};
        rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{};
        ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState ba{};
        ba.colorWriteMask = 0xf;
        VkPipelineColorBlendStateCreateInfo cbs{};
        cbs.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        cbs.attachmentCount = 1;
        cbs.pAttachments = &ba;
        const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo ds{};
        ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        ds.dynamicStateCount = 2;
        ds.pDynamicStates = dyn;
        const VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
        VkPipelineRenderingCreateInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachmentFormats = &fmt;
        VkGraphicsPipelineCreateInfo gi{};
        gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        gi.pNext = &ri;
        gi.stageCount = 2;
        gi.pStages = st;
        gi.pVertexInputState = &vi;
        gi.pInputAssemblyState = &ia;
        gi.pViewportState = &vp;
        gi.pRasterizationState = &rs;
        gi.pMultisampleState = &ms;
        gi.pColorBlendState = &cbs;
        gi.pDynamicState = &ds;
        gi.layout = x->layout;
        if (vkCreateGraphicsPipelines(x->dev, VK_NULL_HANDLE, 1, &gi, nullptr, &x->pipe) != VK_SUCCESS) fail("pipeline");

        VkCommandPoolCreateInfo cp{};
        cp.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        cp.queueFamilyIndex = vk_ctx()->gfx_family;
        if (vkCreateCommandPool(x->dev, &cp, nullptr, &x->pool) != VK_SUCCESS) fail("command pool");
        VkCommandBufferAllocateInfo ca{};
        ca.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ca.commandPool = x->pool;
        ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ca.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(x->dev, &ca, &x->cb) != VK_SUCCESS) fail("command buffer");
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (vkCreateFence(x->dev, &fi, nullptr, &x->fence) != VK_SUCCESS) fail("fence");
        return x;
    }();
    return x;
}

// One frame: recorded, submitted and waited for.
void direct_frame(Direct* x) {
    VkCommandBuffer cb = x->cb;
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = x->target;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {TARGET, TARGET}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    vkCmdBeginRendering(cb, &ri);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, x->pipe);
    const VkViewport v = {0, 0, (float)TARGET, (float)TARGET, 0, 1};
    const VkRect2D sc = {{0, 0}, {TARGET, TARGET}};
    vkCmdSetViewport(cb, 0, 1, &v);
    vkCmdSetScissor(cb, 0, 1, &sc);
    const VkDescriptorImageInfo ii = {x->samp, x->tex, VK_IMAGE_LAYOUT_GENERAL};
    for (int i = 0; i < DRAWS; i++) {
        const VkDescriptorBufferInfo bu = {x->ubo, x->ubo_off + 256 * (VkDeviceSize)i, 16};
        VkWriteDescriptorSet w[2] = {};
        for (int k = 0; k < 2; k++) {
            w[k].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[k].dstBinding = (uint32_t)k + 1;
            w[k].descriptorCount = 1;
        }
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].pBufferInfo = &bu;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[1].pImageInfo = &ii;
        x->push(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, x->layout, 0, 2, w);
        vkCmdDraw(cb, 3, 1, 0, 0);
    }
    vkCmdEndRendering(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vk_queue_lock();
    const VkResult r = vkQueueSubmit(vk_ctx()->gfx_queue, 1, &si, x->fence);
    vk_queue_unlock();
    if (r != VK_SUCCESS) fail("submission");
    vkWaitForFences(x->dev, 1, &x->fence, VK_TRUE, ~0ull);
    vkResetFences(x->dev, 1, &x->fence);
}

void BM_FrameDirect(benchmark::State& state) {
    Direct* x = direct();
    direct_frame(x);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) direct_frame(x);
    per_frame(state, t0);
}
BENCHMARK(BM_FrameDirect)->Unit(benchmark::kMillisecond)->Iterations(FRAMES);

}  // namespace
