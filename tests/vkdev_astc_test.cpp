// ASTC decoding on the GPU on lavapipe with the validation layer (vkdev_util.h), each case in a
// child of its own: the compute decoder equals the CPU decoder byte for byte on the corpus of
// the CPU decoder's tests (astc_corpus.h), read back and in the image; the scratch chunks, the
// blocks a workgroup packs, the mode decision, the declines, and the timing lines.
//
// The dispatches and barriers are seen through the recorder's wrappers: this test is linked with
// rc_vkCmdDispatch and rc_vkCmdPipelineBarrier2 wrapped (-Wl,--wrap), and vk_crumb is its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "astc_corpus.h"
#include "gpu/device/vk_hooks.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/tex/vk_astc.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "vkdev_astc_util.h"
#include "vkdev_util.h"

using namespace astc_corpus;
using namespace astc_gpu;

namespace {

struct Dispatch {
    uint32_t x, y, z;
};
std::vector<Dispatch> g_dispatches;
int g_astc_crumbs;
int g_chunk_barriers;  // from copies and reads to copies and writes: between two chunks

}  // namespace

// The wrapped C++ functions go by their mangled names: rc_vkCmdDispatch and
// rc_vkCmdPipelineBarrier2.
extern "C" void __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer cb, uint32_t x, uint32_t y,
                                                                     uint32_t z);
extern "C" void __wrap__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(VkCommandBuffer cb, uint32_t x, uint32_t y,
                                                                     uint32_t z) {
    g_dispatches.push_back({x, y, z});
    __real__Z16rc_vkCmdDispatchP17VkCommandBuffer_Tjjj(cb, x, y, z);
}

extern "C" void __real__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(
    VkCommandBuffer cb, const VkDependencyInfo* dep);
extern "C" void __wrap__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(
    VkCommandBuffer cb, const VkDependencyInfo* dep) {
    if (dep->memoryBarrierCount == 1 &&
        dep->pMemoryBarriers[0].srcAccessMask == (VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT))
        g_chunk_barriers++;
    __real__Z24rc_vkCmdPipelineBarrier2P17VkCommandBuffer_TPK16VkDependencyInfo(cb, dep);
}

void vk_crumb(VkCommandBuffer, int kind, uint64_t) {
    if (kind == VK_CRUMB_ASTC) g_astc_crumbs++;
}

namespace {

// The bytes of blocks of several images, one after the other, and their regions, one a layer.
struct Corpus {
    Bytes blocks;
    std::vector<VkAstcRegion> regions;
    std::vector<size_t> at;  // where each region's blocks start in blocks
    uint32_t w = 0, h = 0;   // the largest region

    void add(const Bytes& b, uint32_t width, uint32_t height) {
        at.push_back(blocks.size());
        regions.push_back(region(blocks.size(), width, height, (uint32_t)regions.size()));
        blocks.insert(blocks.end(), b.begin(), b.end());
        w = std::max(w, width), h = std::max(h, height);
    }
};

Bytes cpu_decode(const uint8_t* blocks, uint32_t w, uint32_t h, unsigned bw, unsigned bh, bool srgb) {
    Bytes out((size_t)w * h * 4);
    astc_decode_ldr(blocks, w, h, bw, bh, srgb, out.data());
    return out;
}

// The first texel where two decodes of a w x h region differ, as text; empty when equal.
std::string first_difference(const uint8_t* gpu, const uint8_t* cpu, uint32_t w, uint32_t h, size_t gpu_stride) {
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t* g = gpu + y * gpu_stride + 4 * x;
            const uint8_t* c = cpu + ((size_t)y * w + x) * 4;
            if (memcmp(g, c, 4) == 0) continue;
            char t[160];
            snprintf(t, sizeof t, "texel %u,%u: gpu %u %u %u %u, cpu %u %u %u %u", x, y, g[0], g[1], g[2], g[3], c[0],
                     c[1], c[2], c[3]);
            return t;
        }
    return "";
}

// Decodes the corpus on the GPU with a readback and checks both the readback (the regions back
// to back) and the image's layers against the CPU decoder. Inside a child.
void check_on_gpu(const Corpus& k, unsigned bw, unsigned bh, bool srgb) {
    HostBuf src = host_buffer(k.blocks.size(), k.blocks.data());
    VkDeviceSize total = 0;
    for (const VkAstcRegion& r : k.regions) total += (VkDeviceSize)r.w * r.h * 4;
    HostBuf rb = host_buffer(total);
    Image img = image(VK_FORMAT_R8G8B8A8_UNORM, k.w, k.h, (uint32_t)k.regions.size());
    CHILD_CHECK(record(src, k.regions, bw, bh, srgb, false, img, rb.buf) == 1);
    const Bytes back = read(rb, total);
    const Bytes layers = read_image(img);
    VkDeviceSize off = 0;
    size_t magenta = 0;
    for (size_t i = 0; i < k.regions.size(); i++) {
        const VkAstcRegion& r = k.regions[i];
        const Bytes cpu = cpu_decode(k.blocks.data() + k.at[i], r.w, r.h, bw, bh, srgb);
        std::string d = first_difference(back.data() + off, cpu.data(), r.w, r.h, 4 * (size_t)r.w);
        if (!d.empty()) fprintf(stderr, "%ux%u %s region %zu, read back: %s\n", bw, bh, srgb ? "sRGB" : "linear", i, d.c_str());
        CHILD_CHECK(d.empty());
        d = first_difference(layers.data() + layer_bytes(img) * i, cpu.data(), r.w, r.h, 4 * (size_t)k.w);
        if (!d.empty()) fprintf(stderr, "%ux%u %s region %zu, image: %s\n", bw, bh, srgb ? "sRGB" : "linear", i, d.c_str());
        CHILD_CHECK(d.empty());
        for (size_t t = 0; t < cpu.size(); t += 4) magenta += memcmp(&cpu[t], ASTC_MAGENTA, 4) == 0;
        off += (VkDeviceSize)r.w * r.h * 4;
    }
    // The random blocks had invalid ones, and the GPU painted them magenta as the CPU did.
    CHILD_CHECK(magenta > 0);
    drop(img);
    drop(rb);
    drop(src);
}

class AstcGpuFootprint : public testing::TestWithParam<Footprint> {};

// Per footprint and profile: the six compressed 64 x 64 pictures (edge blocks clipped where 64 is
// not a multiple of the footprint) and 1,200 random blocks clipped by one texel at the right and
// two at the bottom, seven regions decoded in one call.
TEST_P(AstcGpuFootprint, EqualsTheCpuDecoderOnTheCorpus) {
    const Footprint f = GetParam();
    Corpus k[2];
    for (int s = 0; s < 2; s++) {
        for (float quality : {ASTCENC_PRE_FASTEST, ASTCENC_PRE_THOROUGH})
            for (int kind = 0; kind < 3; ++kind) k[s].add(compress(picture(kind), f.w, f.h, s, quality), 64, 64);
        constexpr unsigned NBX = 40, NBY = 30;
        k[s].add(random_blocks(NBX * NBY, f.w, f.h, s, f.w * 1000 + f.h * 10 + s + 7), NBX * f.w - 1, NBY * f.h - 2);
    }
    const ChildRun r = in_child({}, [&] {
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(vk_astc_mode() == VK_ASTC_GPU);
        for (int s = 0; s < 2; s++) check_on_gpu(k[s], f.w, f.h, s);
    });
    expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(Footprints, AstcGpuFootprint, testing::ValuesIn(FOOTPRINTS), fp_name);

// A 4 x 4 void-extent block of one colour.
Bytes constant_block(const uint8_t rgba[4]) {
    Bytes b(16);
    const uint64_t lo = 0xFFFFFFFFFFFFFDFCull;
    memcpy(b.data(), &lo, 8);
    for (int c = 0; c < 4; c++) b[8 + 2 * c] = 0x80, b[9 + 2 * c] = rgba[c];
    return b;
}

// Five regions of 16 MiB of RGBA8 (2048 x 2048) go through the scratch buffer in three chunks,
// 32, 32 and 16 MiB, with a barrier before each later chunk; every region lands whole in the
// read-back. With KEZ_ASTC_TIME the largest decode and the footprint's totals are logged.
TEST(AstcGpu, FiveRegionsOf16MiBDecodeInThreeChunks) {
    const ChildRun r = in_child({{"KEZ_ASTC_TIME", "1"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        constexpr uint32_t S = 2048, N = 5;
        const size_t per = (size_t)(S / 4) * (S / 4) * 16;
        Bytes blocks(per * N);
        std::vector<VkAstcRegion> rg;
        uint8_t colours[N][4];
        for (uint32_t i = 0; i < N; i++) {
            const uint8_t c[4] = {(uint8_t)(40 * i + 10), (uint8_t)(200 - 30 * i), (uint8_t)(7 * i), (uint8_t)(255 - i)};
            memcpy(colours[i], c, 4);
            const Bytes one = constant_block(c);
            for (size_t b = 0; b < per; b += 16) memcpy(&blocks[per * i + b], one.data(), 16);
            rg.push_back(region(per * i, S, S, i));
        }
        HostBuf src = host_buffer(blocks.size(), blocks.data());
        HostBuf rb = host_buffer((VkDeviceSize)S * S * 4 * N);
        Image img = image(VK_FORMAT_R8G8B8A8_UNORM, S, S, N);
        g_dispatches.clear();
        g_astc_crumbs = g_chunk_barriers = 0;
        CHILD_CHECK(record(src, rg, 4, 4, false, false, img, rb.buf) == 1);
        CHILD_CHECK(g_astc_crumbs == 3);
        CHILD_CHECK(g_chunk_barriers == 2);
        CHILD_CHECK(g_dispatches.size() == N);
        for (const Dispatch& d : g_dispatches) CHILD_CHECK(d.x == S / 4 / 4 && d.y == S / 4 && d.z == 1);
        const Bytes back = read(rb, rb.size);
        for (uint32_t i = 0; i < N; i++) {
            size_t wrong = 0;
            const uint8_t* p = back.data() + (size_t)S * S * 4 * i;
            for (size_t t = 0; t < (size_t)S * S; t++) wrong += memcmp(p + 4 * t, colours[i], 4) != 0;
            if (wrong) fprintf(stderr, "region %u: %zu texels wrong\n", i, wrong);
            CHILD_CHECK(wrong == 0);
        }
        vk_astc_time_summary();
        drop(img);
        drop(rb);
        drop(src);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: ASTC: 5 regions, 21.0 M texels decoded on the GPU so far")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk: ASTC time: largest decode so far 20.97 M texels (4x4; 5 regions, the "
                                "first 2048x2048; 3 scratch chunks): dispatches "))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk: ASTC time: 4x4: 3 dispatch batches, 20.97 M texels, ")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk: ASTC time: largest decode 20.97 M texels (4x4): dispatches ")) << r.err;
}

// A workgroup of 64 decodes four 4 x 4 blocks, three 5 x 4 blocks or one 12 x 12 block; the
// results are the CPU decoder's. Two regions of one call read back one after the other.
TEST(AstcGpu, BlocksPackedIntoAWorkgroup) {
    struct Case {
        unsigned bw, bh, w, h;
        Dispatch want;
    };
    const Case cases[3] = {{4, 4, 40, 8, {3, 2, 1}}, {5, 4, 40, 8, {3, 2, 1}}, {12, 12, 40, 30, {4, 3, 1}}};
    Bytes blocks[3];
    for (int i = 0; i < 3; i++) {
        const Case& c = cases[i];
        const unsigned n = ((c.w + c.bw - 1) / c.bw) * ((c.h + c.bh - 1) / c.bh);
        blocks[i] = random_blocks(2 * n, c.bw, c.bh, false, 500 + i);
    }
    const ChildRun r = in_child({}, [&] {
        CHILD_CHECK(vk_init() == 1);
        for (int i = 0; i < 3; i++) {
            const Case& c = cases[i];
            const size_t half = blocks[i].size() / 2;
            HostBuf src = host_buffer(blocks[i].size(), blocks[i].data());
            HostBuf rb = host_buffer((VkDeviceSize)c.w * c.h * 8);
            Image img = image(VK_FORMAT_R8G8B8A8_UNORM, c.w, c.h, 2);
            g_dispatches.clear();
            CHILD_CHECK(record(src, {region(0, c.w, c.h, 0), region(half, c.w, c.h, 1)}, c.bw, c.bh, false, false, img,
                               rb.buf) == 1);
            CHILD_CHECK(g_dispatches.size() == 2);
            for (const Dispatch& d : g_dispatches) {
                if (d.x != c.want.x || d.y != c.want.y || d.z != c.want.z)
                    fprintf(stderr, "%ux%u: dispatch %u %u %u\n", c.bw, c.bh, d.x, d.y, d.z);
                CHILD_CHECK(d.x == c.want.x && d.y == c.want.y && d.z == c.want.z);
            }
            const Bytes back = read(rb, rb.size);
            for (int part = 0; part < 2; part++) {
                const Bytes cpu = cpu_decode(blocks[i].data() + half * part, c.w, c.h, c.bw, c.bh, false);
                CHILD_CHECK(memcmp(back.data() + cpu.size() * part, cpu.data(), cpu.size()) == 0);
            }
            drop(img);
            drop(rb);
            drop(src);
        }
    });
    expect_clean(r);
}

// The mode decision, case after case on one device: the decision is undone with vk_astc_release
// and made again under other settings, with the device's ASTC sampling and heap size faked.
TEST(AstcGpu, TheModeTable) {
    const ChildRun r = in_child({{"KEZ_ASTC", nullptr}, {"KEZ_ASTC_BC", nullptr}}, [] {
        // The submission start asks for the mode: lavapipe samples no ASTC and has one 2 GiB heap.
        vk_sync_start();
        VkCtx* c = vk_ctx();
        CHILD_CHECK(c != nullptr);
        if (!c) return;
        fprintf(stderr, "-- started\n");
        CHILD_CHECK(vk_astc_mode() == VK_ASTC_GPU && vk_astc_gpu() == 1 && vk_astc_bc() == 1);
        CHILD_CHECK(vk_astc_native(VK_FORMAT_ASTC_4x4_UNORM_BLOCK) == 0);

        struct Case {
            const char* astc;
            const char* bc;
            int astc_ldr;
            VkDeviceSize heap;
            int break_decoder, break_encoder;
            int mode, gpu, bc_on;
        };
        const VkDeviceSize GiB = 1ull << 30, heap0 = c->mem_props.memoryHeaps[0].size;
        const Case cases[] = {
            {nullptr, nullptr, 1, 2 * GiB, 0, 0, VK_ASTC_NATIVE, 1, 0},  // auto with ASTC: native, decoder built
            {"native", nullptr, 0, 2 * GiB, 0, 0, VK_ASTC_GPU, 1, 1},    // native without: gpu
            {"native", nullptr, 1, 2 * GiB, 0, 0, VK_ASTC_NATIVE, 1, 0},
            {"gpu", nullptr, 0, 2 * GiB, 1, 0, VK_ASTC_CPU, 0, 0},       // no decoder: cpu
            {nullptr, nullptr, 1, 2 * GiB, 1, 0, VK_ASTC_NATIVE, 0, 0},  // native stays native
            {"cpu", nullptr, 0, 2 * GiB, 0, 0, VK_ASTC_CPU, 0, 0},
            {"check", nullptr, 0, 2 * GiB, 0, 0, VK_ASTC_CHECK, 1, 0},
            {"fast", nullptr, 0, 4 * GiB, 0, 0, VK_ASTC_GPU, 1, 1},  // not a mode: auto; 4 GiB: BC3 on
            {nullptr, nullptr, 0, 8 * GiB, 0, 0, VK_ASTC_GPU, 1, 0},  // 8 GiB: BC3 off
            {nullptr, "1", 0, 8 * GiB, 0, 0, VK_ASTC_GPU, 1, 1},
            {nullptr, "0", 0, 2 * GiB, 0, 0, VK_ASTC_GPU, 1, 0},
            {nullptr, nullptr, 0, 2 * GiB, 0, 1, VK_ASTC_GPU, 1, 0},  // the encoder fails: RGBA8
        };
        for (const Case& k : cases) {
            vk_astc_release();
            plat_setenv("KEZ_ASTC", k.astc);
            plat_setenv("KEZ_ASTC_BC", k.bc);
            c->has_astc_ldr = k.astc_ldr;
            c->mem_props.memoryHeaps[0].size = k.heap;
            vk_astc_test_break(k.break_decoder, k.break_encoder);
            fprintf(stderr, "-- case %s %s %d %llu\n", k.astc ? k.astc : "-", k.bc ? k.bc : "-", k.astc_ldr,
                    (unsigned long long)(k.heap >> 30));
            const int mode = vk_astc_mode();
            if (mode != k.mode || vk_astc_gpu() != k.gpu || vk_astc_bc() != k.bc_on)
                fprintf(stderr, "case result: mode %d gpu %d bc %d\n", mode, vk_astc_gpu(), vk_astc_bc());
            CHILD_CHECK(mode == k.mode && vk_astc_gpu() == k.gpu && vk_astc_bc() == k.bc_on);
            // Nothing can be sampled natively on lavapipe, faked feature or not.
            CHILD_CHECK(vk_astc_native(VK_FORMAT_ASTC_4x4_UNORM_BLOCK) == 0);
        }

        // Declines record nothing: mode CPU, a footprint outside 4 to 12, bc without the encoder,
        // and with bc a region off a 4 x 4 corner, which declines the whole call.
        const uint8_t colour[4] = {1, 2, 3, 4};
        const Bytes one = constant_block(colour);
        Bytes two = one;
        two.insert(two.end(), one.begin(), one.end());
        HostBuf src = host_buffer(two.size(), two.data());
        Image bc_img = image(VK_FORMAT_BC3_UNORM_BLOCK, 8, 4, 1);
        const std::vector<VkAstcRegion> off_corner = {region(0, 4, 4), region(16, 4, 4, 0, 2, 0)};
        c->mem_props.memoryHeaps[0].size = heap0;
        c->has_astc_ldr = 0;
        plat_setenv("KEZ_ASTC", "cpu");
        plat_setenv("KEZ_ASTC_BC", nullptr);
        vk_astc_release();
        g_dispatches.clear();
        g_chunk_barriers = 0;
        CHILD_CHECK(record(src, {region(0, 4, 4)}, 4, 4, false, false, bc_img, VK_NULL_HANDLE) == 0);
        plat_setenv("KEZ_ASTC", nullptr);
        vk_astc_release();
        CHILD_CHECK(vk_astc_bc() == 1);
        CHILD_CHECK(record(src, {region(0, 4, 4)}, 3, 4, false, false, bc_img, VK_NULL_HANDLE) == 0);
        CHILD_CHECK(record(src, {region(0, 4, 4)}, 4, 13, false, false, bc_img, VK_NULL_HANDLE) == 0);
        CHILD_CHECK(record(src, off_corner, 4, 4, false, true, bc_img, VK_NULL_HANDLE) == 0);
        CHILD_CHECK(g_dispatches.empty() && g_chunk_barriers == 0);
        // No regions: nothing to do, and done.
        CHILD_CHECK(record(src, {}, 4, 4, false, true, bc_img, VK_NULL_HANDLE) == 1);
        // The same regions on the corners are encoded.
        CHILD_CHECK(record(src, {region(0, 4, 4), region(16, 4, 4, 0, 4, 0)}, 4, 4, false, true, bc_img,
                           VK_NULL_HANDLE) == 1);
        CHILD_CHECK(g_dispatches.size() == 4);
        // With bc, a region whose width is not a multiple of 4 declines unless it ends at its
        // level's edge: 6 texels at 4 of a 16-wide level, then of a 10-wide one.
        Image wide = image(VK_FORMAT_BC3_UNORM_BLOCK, 16, 4, 1), edge = image(VK_FORMAT_BC3_UNORM_BLOCK, 10, 4, 1);
        VkAstcRegion inside = region(0, 6, 4, 0, 4, 0);
        inside.level_w = 16, inside.level_h = 4;
        g_dispatches.clear();
        CHILD_CHECK(record(src, {inside}, 4, 4, false, true, wide, VK_NULL_HANDLE) == 0);
        CHILD_CHECK(g_dispatches.empty());
        inside.level_w = 10;
        CHILD_CHECK(record(src, {inside}, 4, 4, false, true, edge, VK_NULL_HANDLE) == 1);
        CHILD_CHECK(g_dispatches.size() == 2);
        drop(wide);
        drop(edge);
        plat_setenv("KEZ_ASTC_BC", "0");
        vk_astc_release();
        CHILD_CHECK(vk_astc_bc() == 0);
        CHILD_CHECK(record(src, {region(0, 4, 4)}, 4, 4, false, true, bc_img, VK_NULL_HANDLE) == 0);
        drop(bc_img);
        drop(src);
    });
    expect_clean(r);
    const size_t started = r.err.find("-- started\n");
    ASSERT_NE(started, std::string::npos) << r.err;
    const std::string boot = r.err.substr(0, started);
    EXPECT_TRUE(has_text(boot, "[host] vk: ASTC compute decoder ready (pipeline built in ")) << r.err;
    EXPECT_TRUE(has_line(boot, "[host] vk: KEZ_ASTC_BC unset: BC3 on (largest device-local heap 2048 MiB)")) << r.err;
    EXPECT_TRUE(has_line(boot, "[host] vk: ASTC textures are encoded to BC3 after the decode (KEZ_ASTC_BC)")) << r.err;
    EXPECT_TRUE(has_line(boot, "[host] vk: ASTC textures: gpu (textureCompressionASTC_LDR 0)")) << r.err;
    for (const char* line : {
             "vk: ASTC textures: native (textureCompressionASTC_LDR 1)",
             "vk: KEZ_ASTC=native: the device lacks textureCompressionASTC_LDR; gpu",
             "vk: ASTC compute decoder unavailable on llvmpipe (LLVM 15.0.6, 256 bits): ASTC decodes on the CPU",
             "vk: ASTC textures: cpu (textureCompressionASTC_LDR 0)",
             "vk: ASTC textures: check (textureCompressionASTC_LDR 0)",
             "cfg: KEZ_ASTC=fast is not one of auto, gpu, native, cpu, check; auto is used",
             "vk: KEZ_ASTC_BC unset: BC3 on (largest device-local heap 4096 MiB)",
             "vk: KEZ_ASTC_BC unset: BC3 off (largest device-local heap 8192 MiB)",
             "vk: KEZ_ASTC_BC: the BC3 encoder pipeline failed (-3); ASTC stays RGBA8",
             "vk: ASTC to BC3: region at 2,0 is not on a 4x4 block corner: texture left as it was",
             "vk: ASTC to BC3: 6x4 region at 4,0 ends inside a 4x4 block of its 16x4 level: texture left as it was",
         })
        EXPECT_TRUE(has_line(r.err, std::string("[host] ") + line)) << line << "\n" << r.err;
    // Mode cpu builds no decoder: the case's own lines are the mode's alone.
    const size_t cpu_case = r.err.find("-- case cpu - 0 2\n");
    ASSERT_NE(cpu_case, std::string::npos);
    const std::string cpu_lines = r.err.substr(cpu_case, r.err.find("-- case", cpu_case + 1) - cpu_case);
    EXPECT_FALSE(has_text(cpu_lines, "decoder ready")) << cpu_lines;
}

}  // namespace
