// Descriptors of the replay: the binding of sets (pushes, signatures, allocated sets, the empty
// set the validation layer wants, the limits), the buffer sources (uniform and storage buffers,
// the c0 bank, host-only reads) and the texture sources (views, the memo, placeholders, depth
// twins), on lavapipe with the validation layer (vkdev_util.h), each case in a child of its own.
// Commands are read from the command log; views from what the texture sources last described.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "cmdlog.h"
#include "gpu/pipe/gfx_shader.h"
#include "nvn/nvn_ops.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vktex_util.h"

namespace {

constexpr uint64_t HOST = 0x4100000000ull;  // an imported pool's guest memory
constexpr uint64_t GPU = GPU_WINDOW + 0x10000000ull;
const VkCommandBuffer CB = (VkCommandBuffer)(uintptr_t)0xc0b;
constexpr int F_R32F = 10, F_R32UI = 11;

int count(const std::vector<CmdLogEntry>& log, const char* name) {
    int n = 0;
    for (const CmdLogEntry& e : log) n += !strcmp(e.name, name);
    return n;
}

int lines(const std::string& err, const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
}

// A replay state recording into the logged command buffer for a fence not yet submitted.
VkExec state() {
    VkExec ex{};
    ex.cb = CB;
    ex.fence = vk_sync_reserve();
    ex.pass_w = ex.pass_h = 64;
    return ex;
}

// Host memory at HOST imported as a CPU-cached pool of size bytes.
uint8_t* host_pool(uint64_t size) {
    static pool_t p;
    uint8_t* m = host_at(HOST, size);
    p = make_pool(POOL_CPU_CACHED, HOST, size);
    CHILD_CHECK(vk_pool_init(&p) == 1);
    return m;
}

VkDescriptorSetLayout set_layout(const std::vector<VkDescriptorSetLayoutBinding>& b, bool push) {
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.flags = push ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    ci.bindingCount = (uint32_t)b.size();
    ci.pBindings = b.data();
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreateDescriptorSetLayout(vk_ctx()->device, &ci, nullptr, &l) == VK_SUCCESS);
    return l;
}

VkPipeBinding binding(uint16_t at, uint8_t kind, VkDescriptorType type, uint16_t n, const GfxShaderRes* r,
                      uint8_t set = 0, uint8_t stage = GFX_STAGE_FS) {
    VkPipeBinding b{};
    b.binding = at;
    b.stage = stage;
    b.kind = kind;
    b.type = type;
    b.count = n;
    b.stages = stage == GFX_STAGE_CS ? VK_SHADER_STAGE_COMPUTE_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    b.res = r;
    b.set = set;
    return b;
}

VkPipeInfo pipe_info(const std::vector<VkPipeBinding>& b, int push, VkDescriptorSetLayout sl) {
    VkPipeInfo i{};
    i.layout = (VkPipelineLayout)(uintptr_t)0x1a;
    i.set_layout = sl;
    i.push = push;
    i.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    i.n_bindings = (int)b.size();
    i.bindings = b.data();
    i.n_sets = 1;
    return i;
}

GfxShaderRes res(int slot, int cbuf = -1, int handle = 0, int count = 1) {
    GfxShaderRes r{};
    r.slot = (int16_t)slot;
    r.cbuf_slot = (int8_t)cbuf;
    r.handle = (uint16_t)handle;
    r.count = (uint16_t)count;
    r.type = 2;
    return r;
}

void start() {
    vk_sync_start();
    dummies_init_once();
}

}  // namespace

// Two draws binding the same descriptors push once; a changed uniform binding pushes again. The
// same through allocated sets: one set written, bound once, then reused.
TEST(ReplayDesc, UnchangedPayloadsPushOrBindOnce) {
    expect_clean(in_child({{"KEZ_BIND_SKIP", "0"}}, [] {
        start();
        host_pool(0x10000);
        const GfxShaderRes c3 = res(3);
        const std::vector<VkPipeBinding> b = {binding(0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3)};
        VkExec ex = state();
        ex.ubo[1][0] = {1, 0, HOST, 256};
        DrawCtx* d = dc_cur();
        const VkPipeInfo pushed = pipe_info(b, 1, VK_NULL_HANDLE);
        cmdlog_start(1);
        bind_resources(&ex, &pushed);
        bind_resources(&ex, &pushed);
        CHILD_CHECK(count(cmdlog_take(), "vkCmdPushDescriptorSetKHR") == 1);
        CHILD_CHECK(d->BS.push == 1 && d->BS.push_skip == 1);
        ex.ubo[1][0].addr = HOST + 256;
        bind_resources(&ex, &pushed);
        CHILD_CHECK(count(cmdlog_take(), "vkCmdPushDescriptorSetKHR") == 1);
        CHILD_CHECK(d->bind_d[0].buffer.range == 256 && d->bind_d[0].buffer.buffer != Z.zbuf);

        const VkPipeInfo alloc = pipe_info(b, 0, set_layout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                                              VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}}, false));
        vk_exec_draw_new_cb();
        const uint64_t reuse0 = d->BS.set_reuse;
        bind_resources(&ex, &alloc);
        bind_resources(&ex, &alloc);
        CHILD_CHECK(count(cmdlog_take(), "vkCmdBindDescriptorSets") == 1);
        CHILD_CHECK(d->BS.set_reuse == reuse0 + 1);
        CHILD_CHECK(ex.recorded == 5);  // one per call
        // Compute always writes and binds its set.
        VkPipeInfo comp = alloc;
        comp.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
        bind_resources(&ex, &comp);
        bind_resources(&ex, &comp);
        CHILD_CHECK(count(cmdlog_take(), "vkCmdBindDescriptorSets") == 2);
        cmdlog_stop();
    }));
}

// An array storage binding repeats its buffer, whose address c3 holds (also an unaligned one,
// bound from the aligned-down address); texel-buffer bindings get the zero view; a written one
// the sink's.
TEST(ReplayDesc, StorageArraysAndTexelBuffers) {
    expect_clean(in_child({}, [] {
        start();
        uint8_t* m = host_pool(0x10000);
        const uint64_t target = HOST + 0x2000 + 36;  // not a multiple of the storage alignment
        memcpy(m + 0x100 + 8, &target, 8);
        VkExec ex = state();
        ex.ubo[1][0] = {1, 0, HOST + 0x100, 64};
        const GfxShaderRes ss = res(-1, 3, 2, 3);
        GfxShaderRes tb = res(0), tbw = res(1);
        tbw.flags = 1;
        const std::vector<VkPipeBinding> b = {binding(0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3, &ss),
                                              binding(1, 2, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 2, &tb),
                                              binding(2, 3, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1, &tbw)};
        const VkPipeInfo info = pipe_info(b, 1, VK_NULL_HANDLE);
        cmdlog_start(1);
        bind_resources(&ex, &info);
        cmdlog_stop();
        const DrawCtx* d = dc_cur();
        const uint64_t lead = vk_caps.sbuf_align ? target & (vk_caps.sbuf_align - 1) : 0;
        CHILD_CHECK(lead != 0);
        CHILD_CHECK(d->bind_d[0].buffer.buffer != Z.zbuf);
        CHILD_CHECK(d->bind_d[0].buffer.offset == 0x2000 + 36 - lead);
        for (int k = 1; k < 3; k++) CHILD_CHECK(!memcmp(&d->bind_d[k], &d->bind_d[0], sizeof(VkDescSlot)));
        CHILD_CHECK(d->bind_d[3].view == Z.zview && d->bind_d[4].view == Z.zview);
        CHILD_CHECK(d->bind_d[3].w[1] == 0 && d->bind_d[3].w[2] == 0);
        CHILD_CHECK(d->bind_d[5].view == desc_sinks()->view);
    }));
}

// With the validation layer, a two-set layout whose set 1 has no bindings gets an empty set 1
// bound once per layout change.
TEST(ReplayDesc, EmptySetOneBoundOncePerLayout) {
    expect_clean(in_child({{"KEZ_BIND_SKIP", "0"}}, [] {
        start();
        CHILD_CHECK(vk_ctx()->validation);
        const GfxShaderRes c3 = res(3);
        const std::vector<VkPipeBinding> b = {binding(0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3)};
        VkPipeInfo info = pipe_info(b, 1, VK_NULL_HANDLE);
        info.n_sets = 2;
        info.set_layout1 = set_layout({}, false);
        VkExec ex = state();
        cmdlog_start(1);
        bind_resources(&ex, &info);
        bind_resources(&ex, &info);
        std::vector<CmdLogEntry> log = cmdlog_take();
        CHILD_CHECK(count(log, "vkCmdBindDescriptorSets") == 1);
        for (const CmdLogEntry& e : log)
            if (!strcmp(e.name, "vkCmdBindDescriptorSets")) CHILD_CHECK(e.args[2] == 1);
        info.layout = (VkPipelineLayout)(uintptr_t)0x2b;
        bind_resources(&ex, &info);
        log = cmdlog_take();
        CHILD_CHECK(count(log, "vkCmdBindDescriptorSets") == 1 && count(log, "vkCmdPushDescriptorSetKHR") == 1);
        cmdlog_stop();
    }));
}

// The limits stop the process with their messages.
TEST(ReplayDesc, LimitsAreFatal) {
    const ChildRun r = in_child({}, [] {
        start();
        static GfxShaderRes c3 = res(3);
        static std::vector<VkPipeBinding> b(129, binding(0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3));
        VkPipeInfo info = pipe_info(b, 1, VK_NULL_HANDLE);
        VkExec ex = state();
        bind_resources(&ex, &info);
    });
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("vk: 129 descriptor bindings exceed the replay's 128"), std::string::npos) << r.err;
    const ChildRun d = in_child({}, [] {
        start();
        static GfxShaderRes c3 = res(3);
        static std::vector<VkPipeBinding> b(2, binding(0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 600, &c3));
        VkPipeInfo info = pipe_info(b, 1, VK_NULL_HANDLE);
        VkExec ex = state();
        bind_resources(&ex, &info);
    });
    EXPECT_EQ(d.code, 70) << d.err;
    EXPECT_NE(d.err.find("vk: 1200 descriptors exceed the replay's 1024"), std::string::npos) << d.err;
}

// A storage address held in c2 is not replayed: one warning, the zero buffer (the sink when
// written); a zero address fails silently.
TEST(ReplayDesc, StorageAddressInC2WarnsOnce) {
    const ChildRun r = in_child({}, [] {
        start();
        VkExec ex = state();
        const GfxShaderRes c2 = res(-1, 2, 4);
        CHILD_CHECK(ssbo_info(&ex, 1, &c2, 0).buffer == Z.zbuf);
        CHILD_CHECK(ssbo_info(&ex, 1, &c2, 1).buffer == desc_sinks()->buf);
        const GfxShaderRes unset = res(-1, 3, 0);
        CHILD_CHECK(ssbo_info(&ex, 1, &unset, 0).buffer == Z.zbuf);
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "a storage buffer whose address is at c2+0x10 (stage 1) is not replayed"), 1) << r.err;
    EXPECT_EQ(lines(r.err, "is not backed or not aligned"), 0) << r.err;
}

// c0 is a bank of the stage's storage records (made once while they stay), or with KEZ_FIX_C0=0
// the zero buffer.
TEST(ReplayDesc, C0BankAndItsSwitch) {
    expect_clean(in_child({}, [] {
        start();
        VkExec ex = state();
        ex.ssbo[1][2] = {1, 2, 0x123456780ull, 0x40};
        const VkDescriptorBufferInfo a = ubo_info(&ex, 1, 0);
        const VkDescriptorBufferInfo b = ubo_info(&ex, 1, 0);
        CHILD_CHECK(a.buffer != Z.zbuf && a.range == 2048);
        CHILD_CHECK(a.buffer == b.buffer && a.offset == b.offset);
        uint64_t at;
        memcpy(&at, dc_cur()->B.c0[1] + 1296 + 32, 8);
        CHILD_CHECK(at == 0x123456780ull);
        ex.ssbo[1][2].addr += 16;
        const VkDescriptorBufferInfo c = ubo_info(&ex, 1, 0);
        CHILD_CHECK(c.offset != a.offset || c.buffer != a.buffer);
    }));
    expect_clean(in_child({{"KEZ_FIX_C0", "0"}}, [] {
        start();
        VkExec ex = state();
        CHILD_CHECK(ubo_info(&ex, 1, 0).buffer == Z.zbuf);
    }));
}

// Uniform bindings: size 0 binds what the span offers up to the limit; nothing usable gets the
// zero buffer (range min(limit, 64 KiB)).
TEST(ReplayDesc, UniformRanges) {
    expect_clean(in_child({}, [] {
        start();
        host_pool(0x40000);
        VkExec ex = state();
        const uint64_t max = vk_ctx()->props.limits.maxUniformBufferRange;
        ex.ubo[0][1] = {0, 1, HOST + 0x100, 0};
        const VkDescriptorBufferInfo a = ubo_info(&ex, 0, 4);
        CHILD_CHECK(a.buffer != Z.zbuf && a.offset == 0x100);
        CHILD_CHECK(a.range == (max < 0x40000 - 0x100 ? max : 0x40000 - 0x100));
        ex.ubo[0][2] = {0, 2, GPU_WINDOW + 0x7000000, 64};  // in no pool
        const VkDescriptorBufferInfo z = ubo_info(&ex, 0, 5);
        CHILD_CHECK(z.buffer == Z.zbuf && z.range == (max < 65536 ? max : 65536));
        CHILD_CHECK(ubo_info(&ex, 0, 21).buffer == Z.zbuf);
    }));
}

// Guest bytes are read only where they are host memory: an address held in a uniform buffer of a
// GPU-only pool reads as 0, and a merged copy of such a range is zeros, marked volatile.
TEST(ReplayDesc, HostReadsOnlyFromHostMemory) {
    expect_clean(in_child({}, [] {
        start();
        static pool_t gp = make_pool(POOL_GPU_ONLY, GPU, 0x10000);
        CHILD_CHECK(vk_pool_init(&gp) == 1);
        uint8_t* m = host_pool(0x1000);
        memset(m, 0x5a, 0x100);
        VkExec ex = state();
        ex.ubo[1][0] = {1, 0, GPU, 256};
        const GfxShaderRes r = res(-1, 3, 2);
        CHILD_CHECK(ubo_ptr(&ex, 1, &r) == 0);
        CHILD_CHECK(ssbo_info(&ex, 1, &r, 0).buffer == Z.zbuf);
        uint8_t buf[64];
        memset(buf, 1, sizeof buf);
        CHILD_CHECK(desc_read_host(GPU, sizeof buf, buf) == 0);
        CHILD_CHECK(all_bytes(std::vector<uint8_t>(buf, buf + 64), 0));
        CHILD_CHECK(desc_read_host(HOST, 64, buf) == 1 && buf[0] == 0x5a);
        dc_cur()->RS.volatile_ = 0;
        VkDescriptorBufferInfo out{};
        CHILD_CHECK(ub_merged_copy(&ex, GPU, 64, &out) == 1);
        CHILD_CHECK(out.range == 64 && dc_cur()->RS.volatile_ == 1);
        ex.ubo[1][0] = {1, 0, HOST, 256};
        memset(m + 8, 0, 8);
        m[8] = 0x80;
        CHILD_CHECK(ubo_ptr(&ex, 1, &r) == 0x80);
    }));
}

// The placeholders are cleared to zero on the upload command buffer after their move to GENERAL.
TEST(ReplayDesc, PlaceholdersAreCleared) {
    expect_clean(in_child({}, [] {
        vk_sync_start();
        cmdlog_start(1);
        dummies_init_once();
        const std::vector<CmdLogEntry> log = cmdlog_take();
        cmdlog_stop();
        CHILD_CHECK(count(log, "vkCmdClearColorImage") == DV_COUNT);
        CHILD_CHECK(Z.ready && Z.zbuf && desc_sinks()->buf && Z.zbuf != desc_sinks()->buf && Z.zview != desc_sinks()->view);
    }));
}

// Texture handles: the view matches the resource and the handle's view; anything that does not
// fit takes a placeholder, storage ones their own images; the memo answers as a lookup does.
TEST(ReplayDesc, TextureViewsAndPlaceholders) {
    expect_clean(in_child({{"KEZ_TEX_MEMO", "check"}}, [] {
        start();
        static pool_t gp = make_pool(POOL_GPU_ONLY, GPU, 1ull << 26);
        CHILD_CHECK(vk_pool_init(&gp) == 1);
        TexDesc cd;
        cd.target = NVN_TEXTURE_TARGET_CUBEMAP_ARRAY;
        cd.depth = 12;
        cd.w = cd.h = 8;
        static tex_t cube = make_tex(cd, &gp, 0);
        TexDesc ud;
        ud.format = F_R32UI;
        ud.flags = NVN_TEXTURE_FLAGS_IMAGE;
        static tex_t u32 = make_tex(ud, &gp, 0x100000);
        TexDesc pd;
        static tex_t plain = make_tex(pd, &gp, 0x200000);
        view_t v8{};
        v8.set_layers = 1;
        v8.nlayers = 8;
        vk_texture_register(1, &cube, &v8);
        vk_texture_register(2, &u32, nullptr);
        vk_texture_register(3, &plain, nullptr);
        samp_par sp{};
        sp.lod_max = 500.0f;  // not the placeholder sampler's parameters
        vk_sampler_register(5, &sp);
        VkExec ex = state();
        vk_texture_lock();
        VkDescriptorImageInfo ii;
        VkImageViewCreateInfo last;

        GfxShaderRes cubearr = res(0);
        cubearr.type = 5 | 256;
        tex_info(&ex, &cubearr, 1 | 5u << 20, 0, 0, &ii);
        desc_last_view(&last);
        CHILD_CHECK(ii.imageView && ii.imageView != Z.img[DV_CUBE_ARRAY].view);
        CHILD_CHECK(last.viewType == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY && last.subresourceRange.layerCount == 6);
        CHILD_CHECK(ii.sampler && ii.sampler != Z.samp && ii.imageLayout == VK_IMAGE_LAYOUT_GENERAL);
        const int views = vk_exec_views_cached();
        tex_info(&ex, &cubearr, 1 | 5u << 20, 0, 0, &ii);  // memo, checked against a lookup
        CHILD_CHECK(vk_exec_views_cached() == views);

        GfxShaderRes st = res(0);
        st.type = 2;
        st.format = F_R32F;
        tex_info(&ex, &st, 2, 1, 0, &ii);
        desc_last_view(&last);
        CHILD_CHECK(!ii.sampler && ii.imageView && last.format == VK_FORMAT_R32_SFLOAT);
        st.format = F_R32UI;
        tex_info(&ex, &st, 2, 1, 0, &ii);
        desc_last_view(&last);
        CHILD_CHECK(last.format == VK_FORMAT_R32_UINT);

        GfxShaderRes flat = res(0);
        tex_info(&ex, &flat, 0, 0, 0, &ii);
        CHILD_CHECK(ii.imageView == Z.img[DV_2D].view && ii.sampler == Z.samp);
        GfxShaderRes shadow = res(0);
        shadow.type = 2 | 1024;
        tex_info(&ex, &shadow, 0, 0, 0, &ii);
        CHILD_CHECK(ii.sampler == Z.samp_shadow);
        GfxShaderRes ms = res(0);
        ms.type = 2 | 512;
        tex_info(&ex, &ms, 3 | 5u << 20, 0, 0, &ii);
        CHILD_CHECK(ii.imageView == Z.img[DV_2D_MS].view && ii.sampler != Z.samp);
        // A target in the feedback-loop layout: its own view takes that layout, from a lookup and
        // from the memo alike; the placeholder standing in for it keeps its own.
        ex.fbl_img[0] = vk_texture_get(&plain)->image;
        ex.nfbl = 1;
        for (int i = 0; i < 2; i++) {
            tex_info(&ex, &ms, 3 | 5u << 20, 0, 0, &ii);
            CHILD_CHECK(ii.imageView == Z.img[DV_2D_MS].view && ii.imageLayout == VK_IMAGE_LAYOUT_GENERAL);
        }
        for (int i = 0; i < 2; i++) {
            tex_info(&ex, &flat, 3 | 5u << 20, 0, 0, &ii);
            CHILD_CHECK(ii.imageLayout == VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT);
        }
        ex.nfbl = 0;
        // An sRGB slot sharing the live linear entry of slot 3 samples it through an sRGB view.
        TexDesc sd;
        sd.format = F_RGBA8_SRGB;
        static tex_t srgb = make_tex(sd, &gp, 0x200000);
        vk_texture_register(4, &srgb, nullptr);
        GfxShaderRes s2 = res(0);
        tex_info(&ex, &s2, 4 | 5u << 20, 0, 0, &ii);
        desc_last_view(&last);
        CHILD_CHECK(last.image == vk_texture_get(&plain)->image && last.format == VK_FORMAT_R8G8B8A8_SRGB);
        // A sampler id with no slot keeps the texture's view and takes the placeholder sampler.
        tex_info(&ex, &flat, 3 | 9u << 20, 0, 0, &ii);
        CHILD_CHECK(ii.imageView != Z.img[DV_2D].view && ii.sampler == Z.samp);
        // Storage placeholders are never the sampled ones.
        GfxShaderRes sfl = res(0);
        sfl.format = F_R32F;
        tex_info(&ex, &sfl, 0, 1, 0, &ii);
        CHILD_CHECK(ii.imageView && ii.imageView != Z.img[DV_2D].view && ii.imageView != Z.img[DV_2D].sview);
        CHILD_CHECK(desc_storage_dummies() == 1);
        GfxShaderRes sdef = res(0);
        tex_info(&ex, &sdef, 0, 1, 0, &ii);
        CHILD_CHECK(ii.imageView && ii.imageView != Z.img[DV_2D].view && ii.imageView != Z.img[DV_2D].sview);
        vk_texture_unlock();
    }));
}

// A compute pass sampling an R32_SFLOAT depth copy under a compare sampler, on a device said not
// to compare that format, samples a depth twin refreshed by a copy in every such dispatch.
TEST(ReplayDesc, DepthTwinForComputeCompare) {
    const ChildRun r = in_child({}, [] {
        start();
        desc_twin_compares_seam(0);
        static pool_t gp = make_pool(POOL_GPU_ONLY, GPU, 1ull << 24);
        CHILD_CHECK(vk_pool_init(&gp) == 1);
        TexDesc dd;
        dd.format = F_R32F;
        static tex_t depth = make_tex(dd, &gp, 0);
        vk_texture_register(4, &depth, nullptr);
        samp_par sp{};
        sp.lod_max = 1000.0f;
        sp.cmp_mode = 1;
        sp.cmp_func = 3;
        vk_sampler_register(6, &sp);
        VkExec ex = state();
        GfxShaderRes cmp = res(0);
        cmp.type = 2 | 1024;
        VkDescriptorImageInfo plain, twin1, twin2;
        vk_texture_lock();
        tex_info(&ex, &cmp, 4 | 6u << 20, 0, 0, &plain);
        desc_twin_dispatch(1);
        cmdlog_start(1);
        tex_info(&ex, &cmp, 4 | 6u << 20, 0, 0, &twin1);
        tex_info(&ex, &cmp, 4 | 6u << 20, 0, 0, &twin2);
        const std::vector<CmdLogEntry> log = cmdlog_take();
        cmdlog_stop();
        desc_twin_dispatch(0);
        vk_texture_unlock();
        CHILD_CHECK(twin1.imageView != plain.imageView && twin1.imageView == twin2.imageView);
        CHILD_CHECK(twin1.sampler == plain.sampler);
        CHILD_CHECK(count(log, "vkCmdCopyImageToBuffer") == 2 && count(log, "vkCmdCopyBufferToImage") == 2);
        CHILD_CHECK(count(log, "vkCmdPipelineBarrier2") == 6);
        CHILD_CHECK(ex.recorded == 10);
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk_exec: R32_SFLOAT under a compare sampler: sampled through a depth twin in compute passes"), 1)
        << r.err;
    EXPECT_EQ(lines(r.err, "vk_exec: depth twin 16x16x1 D32_SFLOAT for a compute pass's compare sampler"), 1) << r.err;
}

namespace {

std::vector<uint32_t> fixture(const char* name) {
    const std::string path = std::string(KEZ_SPIRV_FIXTURES) + "/" + name + ".spv";
    std::vector<uint32_t> w;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint32_t x;
        while (fread(&x, 4, 1, f) == 1) w.push_back(x);
        fclose(f);
    }
    return w;
}

// A compute pipeline of the SPIR-V fixture name whose one set has n single bindings, binding i of
// type types[i] and kind kinds[i] for resource r[i]; *b keeps the bindings the info points to.
VkPipeInfo compute_pipe(const GfxShaderRes* r, const VkDescriptorType* types, const uint8_t* kinds, int n,
                        const char* name, std::vector<VkPipeBinding>* b) {
    std::vector<VkDescriptorSetLayoutBinding> lb;
    for (int i = 0; i < n; i++) {
        b->push_back(binding((uint16_t)i, kinds[i], types[i], 1, &r[i], 0, GFX_STAGE_CS));
        lb.push_back({(uint32_t)i, types[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    const VkDevice dev = vk_ctx()->device;
    VkPipeInfo info = pipe_info(*b, 0, set_layout(lb, false));
    info.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    VkPipelineLayoutCreateInfo lci{};
    lci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    lci.setLayoutCount = 1;
    lci.pSetLayouts = &info.set_layout;
    CHILD_CHECK(vkCreatePipelineLayout(dev, &lci, nullptr, &info.layout) == VK_SUCCESS);
    const std::vector<uint32_t> spv = fixture(name);
    CHILD_CHECK(!spv.empty());
    VkShaderModuleCreateInfo mci{};
    mci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mci.codeSize = spv.size() * 4;
    mci.pCode = spv.data();
    VkShaderModule mod = VK_NULL_HANDLE;
    CHILD_CHECK(vkCreateShaderModule(dev, &mci, nullptr, &mod) == VK_SUCCESS);
    VkComputePipelineCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pci.stage.module = mod;
    pci.stage.pName = "main";
    pci.layout = info.layout;
    CHILD_CHECK(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &pci, nullptr, &info.pipeline) == VK_SUCCESS);
    return info;
}

}  // namespace

// On the GPU: an unbound handle and a multisampled resource on a single-sampled texture read 0
// from their (cleared) placeholders, a cube array viewed with 8 layers is sampled through 6, an
// R32Float storage resource on an R32_UINT image writes through an R32_SFLOAT view, and storage
// buffers whose addresses c3 holds (one unaligned) are written where the shader writes them; an
// R32_SFLOAT depth copy under a compare sampler is compared through its depth twin, which holds
// the copy's values.
TEST(ReplayDesc, ComputeProbeOnTheDevice) {
    expect_clean(in_child({}, [] {
        start();
        uint8_t* m = host_pool(0x10000);
        static pool_t gp = make_pool(POOL_GPU_ONLY, GPU, 1ull << 26);
        CHILD_CHECK(vk_pool_init(&gp) == 1);
        TexDesc cd;
        cd.target = NVN_TEXTURE_TARGET_CUBEMAP_ARRAY;
        cd.depth = 12;
        cd.w = cd.h = 8;
        static tex_t cube = make_tex(cd, &gp, 0);
        TexDesc ud;
        ud.format = F_R32UI;
        ud.flags = NVN_TEXTURE_FLAGS_IMAGE;
        static tex_t u32 = make_tex(ud, &gp, 0x100000);
        static tex_t plain = make_tex(TexDesc(), &gp, 0x200000);
        view_t v8{};
        v8.set_layers = 1;
        v8.nlayers = 8;
        vk_texture_register(1, &cube, &v8);
        vk_texture_register(2, &u32, nullptr);
        vk_texture_register(3, &plain, nullptr);
        samp_par sp{};
        sp.lod_max = 500.0f;
        vk_sampler_register(5, &sp);
        TexDesc dd;
        dd.format = F_R32F;
        dd.w = dd.h = 8;
        static tex_t depth = make_tex(dd, &gp, 0x300000);
        vk_texture_register(4, &depth, nullptr);
        samp_par cs{};
        cs.lod_max = 1000.0f;
        cs.cmp_mode = 1;
        cs.cmp_func = 2;  // less: 0.5 against the copy's 0.8 passes, against a twin not refreshed (0) fails
        vk_sampler_register(6, &cs);
        desc_twin_compares_seam(0);
        gpu_clear(&depth, 204);

        const uint64_t out = HOST + 0x2000 + 36, resa = HOST + 0x3000;
        memcpy(m + 0x100 + 8, &out, 8);
        memcpy(m + 0x100 + 16, &resa, 8);
        memset(m + 0x2000, 0xee, 0x100);
        memset(m + 0x3000, 0xee, 64);

        GfxShaderRes r[7] = {res(0), res(1), res(2), res(0), res(-1, 3, 2), res(-1, 3, 4), res(3)};
        r[6].type = 2 | 1024;
        r[1].type = 5 | 256;
        r[2].type = 2 | 512;
        r[3].format = F_R32F;
        r[4].flags = r[5].flags = 1;
        const VkDescriptorType types[7] = {
            VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
            VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
            VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
            VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
        const uint8_t kinds[7] = {2, 2, 2, 3, 1, 1, 2};
        std::vector<VkPipeBinding> b;
        const VkPipeInfo info = compute_pipe(r, types, kinds, 7, "desc_probe", &b);

        VkExec ex = state();
        ex.ubo[5][0] = {5, 0, HOST + 0x100, 64};
        ex.tex[5][1] = 1 | 5u << 20;
        ex.tex[5][2] = 3 | 5u << 20;
        ex.img[5][0] = 2;
        ex.tex[5][3] = 4 | 6u << 20;
        ex.cb = vk_upload_begin();
        desc_twin_dispatch(1);
        bind_resources(&ex, &info);
        desc_twin_dispatch(0);
        rc_vkCmdBindPipeline(ex.cb, VK_PIPELINE_BIND_POINT_COMPUTE, info.pipeline);
        rc_vkCmdDispatch(ex.cb, 1, 1, 1);
        rec_memory_barrier(ex.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
        vk_upload_end();
        vk_sync_finish();
        VkImageViewCreateInfo last;
        desc_last_view(&last);
        CHILD_CHECK(last.format == VK_FORMAT_R32_SFLOAT);

        float rr[16];
        memcpy(rr, m + 0x3000, sizeof rr);
        for (int i = 0; i < 4; i++) CHILD_CHECK(rr[i] == 0.0f && rr[8 + i] == 0.0f);
        CHILD_CHECK(rr[12] == 1.0f);
        const uint64_t lead = out & (vk_caps.sbuf_align - 1);
        for (uint32_t k = 0; k < 16; k++) {
            uint32_t w;
            memcpy(&w, m + 0x2000 + 36 - lead + 4 * k, 4);
            CHILD_CHECK(w == k + 1);
        }
        vk_texture_lock();
        const VkTexImage* img = vk_texture_by_id_locked(2, nullptr, nullptr);
        vk_texture_unlock();
        CHILD_CHECK(img != nullptr);
        if (img) {
            const std::vector<uint8_t> px = read_back(img, 4);
            float f = 0;
            if (px.size() >= 4) memcpy(&f, px.data(), 4);
            CHILD_CHECK(f == 2.5f);
        }
    }));
}

// On the GPU: what a shader writes through its fallbacks (a written storage buffer and storage
// texel buffer with no usable address, an unbound storage image) lands in the sink, never in what
// unusable read-only bindings read: after a first dispatch wrote them, a second still reads 0 from
// the zero buffer, the zero texel view and the sampled placeholder.
TEST(ReplayDesc, WritesThroughFallbacksNeverReachTheZeroReads) {
    expect_clean(in_child({}, [] {
        start();
        uint8_t* m = host_pool(0x10000);
        const uint64_t out = HOST + 0x2000;
        memset(m + 0x100, 0, 64);  // c3: no address for the sink (word 2) or the zero buffer (word 6)
        memcpy(m + 0x100 + 16, &out, 8);
        memset(m + 0x2000, 0, 16);

        GfxShaderRes r[7] = {res(-1, 3, 2), res(1), res(2), res(-1, 3, 6), res(4), res(5), res(-1, 3, 4)};
        r[0].flags = r[1].flags = r[6].flags = 1;
        const VkDescriptorType types[7] = {
            VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,       VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER,
            VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
            VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
            VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
        const uint8_t kinds[7] = {1, 3, 3, 1, 2, 2, 1};
        std::vector<VkPipeBinding> b;
        const VkPipeInfo info = compute_pipe(r, types, kinds, 7, "desc_sink", &b);

        VkExec ex = state();
        ex.ubo[5][0] = {5, 0, HOST + 0x100, 64};
        ex.cb = vk_upload_begin();
        bind_resources(&ex, &info);
        rc_vkCmdBindPipeline(ex.cb, VK_PIPELINE_BIND_POINT_COMPUTE, info.pipeline);
        for (int run = 0; run < 2; run++) {
            rc_vkCmdDispatch(ex.cb, 1, 1, 1);
            rec_memory_barrier(ex.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                               VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        }
        vk_upload_end();
        vk_sync_finish();
        const DrawCtx* d = dc_cur();
        CHILD_CHECK(d->bind_d[0].buffer.buffer == desc_sinks()->buf);
        CHILD_CHECK(d->bind_d[3].buffer.buffer == Z.zbuf);

        uint32_t got[4];
        memcpy(got, m + 0x2000, sizeof got);
        CHILD_CHECK(got[3] == 2);  // both dispatches ran
        CHILD_CHECK(got[0] == 0);  // zero buffer
        CHILD_CHECK(got[1] == 0);  // zero texel view
        CHILD_CHECK(got[2] == 0);  // sampled placeholder
    }));
}

// KEZ_BIND_STATS counts graphics binds and logs the per-draw figures every 20000 draws.
TEST(ReplayDesc, BindStatistics) {
    const ChildRun r = in_child({{"KEZ_BIND_STATS", "1"}, {"KEZ_BIND_SKIP", "0"}}, [] {
        start();
        const GfxShaderRes c3 = res(3);
        const std::vector<VkPipeBinding> b = {binding(0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3),
                                              binding(1, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2, &c3, 0,
                                                      GFX_STAGE_VS)};
        std::vector<VkPipeBinding> vb = b;
        vb[1].stages = VK_SHADER_STAGE_VERTEX_BIT;
        const VkPipeInfo info = pipe_info(vb, 1, VK_NULL_HANDLE);
        VkExec ex = state();
        cmdlog_start(0);
        for (int i = 0; i < 20000; i++) bind_resources(&ex, &info);
        cmdlog_stop();
        CHILD_CHECK(cmdlog_count() == 1);
        CHILD_CHECK(dc_cur()->BS.push_skip == 19999);
    });
    expect_clean(r);
    EXPECT_EQ(lines(r.err, "vk_exec: per draw over 20000 draws: vertex 1.00 bindings 2.00 descriptors, fragment 1.00 "
                           "bindings 1.00 descriptors"),
              1)
        << r.err;
    EXPECT_EQ(lines(r.err, "vk_exec: per draw: pushes 0.000 skipped 1.000, sets written 0.000 reused 0.000"), 1) << r.err;
}

// ---- the descriptor build skip ----

namespace {

// A draw's descriptors built as bind_resources builds them after the walk bound new slots.
void after_bind(VkExec* ex, const VkPipeInfo* info) {
    dc_cur()->bind_gen++;
    bind_resources(ex, info);
}

uint64_t ubo_traffic() { return vk_mem_traffic(VK_MCLS_HOST_CACHED, VK_MUSE_UBO); }

}  // namespace

// A repeated draw skips the whole build (no push) and reports the build's census again; sampler
// and vertex binds, which no payload reads, leave it skipped; a uniform buffer bound misaligned
// (a copy made for the draw) rebuilds at every draw.
TEST(ReplayDesc, BuildSkipRepeatsTheCensus) {
    expect_clean(in_child({{"KEZ_BIND_SKIP", "check"}}, [] {
        start();
        host_pool(0x10000);
        const GfxShaderRes c3 = res(3);
        const std::vector<VkPipeBinding> b = {binding(0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3)};
        const VkPipeInfo info = pipe_info(b, 1, VK_NULL_HANDLE);
        VkExec ex = state();
        ex.ubo[1][0] = {1, 0, HOST + 0x100, 256};
        DrawCtx* d = dc_cur();
        cmdlog_start(1);
        const uint64_t t0 = ubo_traffic();
        after_bind(&ex, &info);
        const uint64_t t1 = ubo_traffic();
        bind_resources(&ex, &info);
        CHILD_CHECK(t1 - t0 == 256 && ubo_traffic() - t1 == 256);
        CHILD_CHECK(d->BS.bind_skip == 1);
        // Binds of samplers and vertex buffers do not move the bind generation; no payload reads them.
        ex.samp[1][0] = 0x123456;
        ex.vbuf[0] = {HOST, 64};
        bind_resources(&ex, &info);
        CHILD_CHECK(d->BS.bind_skip == 2);
        CHILD_CHECK(count(cmdlog_take(), "vkCmdPushDescriptorSetKHR") == 1);
        CHILD_CHECK(ex.recorded == 3);
        // Misaligned: every draw copies, so none is skipped.
        ex.ubo[1][0].addr = HOST + 0x104;
        for (int i = 0; i < 3; i++) after_bind(&ex, &info);
        for (int i = 0; i < 3; i++) bind_resources(&ex, &info);
        CHILD_CHECK(d->BS.bind_skip == 2);
        cmdlog_stop();
    }));
}

// Skipping on and off gives one census: the same draws count the same traffic.
TEST(ReplayDesc, BuildSkipCensusSameOnAndOff) {
    uint64_t got[2] = {0, 0};
    for (int off = 0; off < 2; off++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        expect_clean(in_child({{"KEZ_BIND_SKIP", off ? "0" : "1"}}, [&] {
            start();
            host_pool(0x10000);
            const GfxShaderRes c3 = res(3), c4 = res(4);
            const std::vector<VkPipeBinding> b = {binding(0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3),
                                                  binding(1, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c4)};
            const VkPipeInfo info = pipe_info(b, 1, VK_NULL_HANDLE);
            VkExec ex = state();
            ex.ubo[1][0] = {1, 0, HOST + 0x100, 256};
            ex.ubo[1][1] = {1, 1, HOST + 0x1000, 1024};
            cmdlog_start(1);
            const uint64_t t0 = ubo_traffic();
            for (int i = 0; i < 10; i++) {
                if (i % 4 == 0) after_bind(&ex, &info);
                else bind_resources(&ex, &info);
            }
            const uint64_t t = ubo_traffic() - t0;
            cmdlog_stop();
            CHILD_CHECK(write(fds[1], &t, sizeof t) == (ssize_t)sizeof t);
            // The identical rebinds of draws 4 and 8 change no slot byte: 9 of 10 skipped.
            CHILD_CHECK(dc_cur()->BS.bind_skip == (off ? 0u : 9u));
        }));
        close(fds[1]);
        EXPECT_EQ(read(fds[0], &got[off], sizeof got[off]), (ssize_t)sizeof got[off]);
        close(fds[0]);
    }
    EXPECT_EQ(got[0], 10u * (256 + 1024));
    EXPECT_EQ(got[0], got[1]);
}

// Lists: five storage buffers addressed through uniform buffers are never skipped (four are); a
// point-size change rebuilds the layout with the support buffer only.
TEST(ReplayDesc, BuildSkipLists) {
    expect_clean(in_child({}, [] {
        start();
        uint8_t* m = host_pool(0x10000);
        for (int i = 0; i < 5; i++) {
            const uint64_t a = HOST + 0x8000 + 0x100 * (uint64_t)i;
            memcpy(m + 0x1000 * (size_t)(i + 1) + 16, &a, 8);
        }
        GfxShaderRes s[5];
        std::vector<VkPipeBinding> five, four;
        for (int i = 0; i < 5; i++) {
            s[i] = res(-1, 3 + i, 4);
            five.push_back(binding((uint16_t)i, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, &s[i]));
            if (i < 4) four.push_back(five.back());
        }
        VkExec ex = state();
        for (int i = 0; i < 5; i++) ex.ubo[1][i] = {1, i, HOST + 0x1000 * (uint64_t)(i + 1), 256};
        const VkPipeInfo i5 = pipe_info(five, 1, VK_NULL_HANDLE), i4 = pipe_info(four, 1, VK_NULL_HANDLE);
        cmdlog_start(1);
        CHILD_CHECK(!rs_list(&ex, &i5)->ok && rs_list(&ex, &i4)->ok && rs_list(&ex, &i4)->np == 4);
        DrawCtx* d = dc_cur();
        after_bind(&ex, &i5);
        for (int i = 0; i < 3; i++) bind_resources(&ex, &i5);
        CHILD_CHECK(d->BS.bind_skip == 0);
        after_bind(&ex, &i4);
        bind_resources(&ex, &i4);
        CHILD_CHECK(d->BS.bind_skip == 1);
        // A pointer the uniform buffer holds changes without a bind: the signature sees it.
        const uint64_t moved = HOST + 0x9000;
        memcpy(m + 0x1000 + 16, &moved, 8);
        bind_resources(&ex, &i4);
        CHILD_CHECK(d->BS.bind_skip == 1);

        const GfxShaderRes c3 = res(3);
        const std::vector<VkPipeBinding> sup = {binding(0, 4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, nullptr),
                                                binding(1, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3)};
        const std::vector<VkPipeBinding> plain = {binding(1, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3)};
        const VkPipeInfo is = pipe_info(sup, 1, VK_NULL_HANDLE), ip = pipe_info(plain, 1, VK_NULL_HANDLE);
        CHILD_CHECK(rs_list(&ex, &is)->sup && !rs_list(&ex, &ip)->sup);
        ex.point_size = 1;
        after_bind(&ex, &is);
        bind_resources(&ex, &is);
        CHILD_CHECK(d->BS.bind_skip == 2);
        ex.point_size = 4;
        bind_resources(&ex, &is);
        CHILD_CHECK(d->BS.bind_skip == 2);
        after_bind(&ex, &ip);
        bind_resources(&ex, &ip);
        ex.point_size = 8;
        bind_resources(&ex, &ip);
        CHILD_CHECK(d->BS.bind_skip == 4);
        cmdlog_stop();
    }));
}

// The check mode builds every draw: a slot changed without a bind op stops the process.
TEST(ReplayDesc, BuildSkipCheckStopsOnAHiddenSlotChange) {
    const ChildRun r = in_child({{"KEZ_BIND_SKIP", "check"}}, [] {
        start();
        host_pool(0x10000);
        const GfxShaderRes c3 = res(3);
        const std::vector<VkPipeBinding> b = {binding(0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &c3)};
        const VkPipeInfo info = pipe_info(b, 1, VK_NULL_HANDLE);
        VkExec ex = state();
        ex.ubo[1][0] = {1, 0, HOST + 0x100, 256};
        cmdlog_start(1);
        after_bind(&ex, &info);
        bind_resources(&ex, &info);
        ex.ubo[1][0].addr = HOST + 0x200;
        bind_resources(&ex, &info);
    });
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("vk_exec: descriptor build skip check: bound slots changed without a bind op\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("vk_exec: descriptor build skip check\n"), std::string::npos) << r.err;
}
