// Texture uploads on lavapipe with the validation layer (vkdev_util.h), each case in a child of
// its own (the device and the texture cache live for a whole process). Textures are registered
// in slots over guest storage at fixed addresses and resolved as the replay binds them; each
// upload is read back from the image and compared with the CPU's own conversion of the storage
// (nvn_deswizzle, the RGB expansion, the CPU ASTC decoder, the reference BC3 encoder).
//
// The write watch is scripted (vk_mem_watch_calls_set): [TRACKED, +1 GiB) is watched, the rest
// is not, and a guest write marks its pages. The ASTC decoder's scratch buffer fails on demand:
// this test is linked with vmaCreateBuffer wrapped (-Wl,--wrap).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "astc_corpus.h"
#include "bc3_ref.h"
#include "nvn/nvn_tex.h"
#include "start.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/tex/tex_astc_mt.h"
#include "gpu/tex/tex_deswizzle.h"
#include "gpu/tex/vk_formats.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"
#include "vktex_util.h"
#include "vkwatch_util.h"

using astc_corpus::Bytes;

// The allocator's seam: with g_fail_scratch set, the ASTC decoder's scratch buffer (storage and
// both transfer directions) cannot be had.
#define CREATE_BUFFER _Z15vmaCreateBufferP14VmaAllocator_TPK18VkBufferCreateInfoPK23VmaAllocationCreateInfoPP10VkBuffer_TPP15VmaAllocation_TP17VmaAllocationInfo
#define PASTE(a, b) a##b
#define WRAPPED(prefix, name) PASTE(prefix, name)
int g_fail_scratch;
extern "C" VkResult WRAPPED(__real_, CREATE_BUFFER)(VmaAllocator, const VkBufferCreateInfo*,
                                                    const VmaAllocationCreateInfo*, VkBuffer*, VmaAllocation*,
                                                    VmaAllocationInfo*);
extern "C" VkResult WRAPPED(__wrap_, CREATE_BUFFER)(VmaAllocator a, const VkBufferCreateInfo* bi,
                                                    const VmaAllocationCreateInfo* ai, VkBuffer* b, VmaAllocation* al,
                                                    VmaAllocationInfo* info) {
    const VkBufferUsageFlags scratch = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                       VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (g_fail_scratch && (bi->usage & scratch) == scratch) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return WRAPPED(__real_, CREATE_BUFFER)(a, bi, ai, b, al, info);
}

namespace {

typedef unsigned long long ull;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint64_t PAGE = 4 * KiB;
constexpr uint64_t TRACKED = 64 * GiB;     // watched: [TRACKED, TRACKED + 1 GiB)
constexpr uint64_t UNTRACKED = 128 * GiB;  // not watched

constexpr int RGB8 = 25, RGB16F = 29, ASTC_8X8 = 128;

// ---- the scripted write watch ----

std::set<uint64_t>& g_written = scripted_watch::written;  // pages
const VkMemWatchCalls& WATCH = scripted_watch::CALLS;
static_assert(TRACKED == scripted_watch::BASE);

// A guest write of n bytes at p: the bytes change and their pages are marked.
void guest_write(uint8_t* p, const void* src, size_t n) {
    memcpy(p, src, n);
    for (uint64_t a = (uint64_t)p & ~(PAGE - 1); a < (uint64_t)p + n; a += PAGE) g_written.insert(a);
}

// Runs body in a child with the device up and the scripted write watch.
ChildRun run(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
    std::vector<std::pair<const char*, const char*>> all = {{"KEZ_FREEZE_IDLE", "0"}};
    all.insert(all.end(), env.begin(), env.end());
    return in_child(all, [&] {
        vk_sync_start();
        vk_mem_track_settings();
        vk_mem_watch_calls_set(&WATCH);
        body();
    });
}

// ---- guest storage and textures ----

void fill_random(uint8_t* p, uint64_t n, uint64_t seed) {
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (uint64_t i = 0; i < n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(p + i, &x, n - i < 8 ? n - i : 8);
    }
}

// A texture as the front end records it, at the start of a CPU-visible pool at mem (mirrored).
tex_t texture(uint64_t mem, int target, int format, uint32_t w, uint32_t h, uint32_t depth, uint32_t levels) {
    static pool_t pools[16];  // the records keep their pool's address
    static int n;
    TexDesc x;
    x.target = target;
    x.format = format;
    x.w = w, x.h = h, x.depth = depth, x.levels = levels;
    pool_t* p = &pools[n++ % 16];
    *p = make_pool(POOL_CPU_CACHED, mem, GiB);
    return make_tex(x, p, 0);
}

// Storage for t, filled with seeded bytes.
uint8_t* storage(const tex_t& t, uint64_t seed) {
    uint8_t* p = host_at((uint64_t)t.mem, (t.L.size + PAGE - 1) & ~(PAGE - 1));
    if (p) fill_random(p, t.L.size, seed);
    return p;
}

// Resolves slot id as a binding pass does, in the current epoch.
const VkTexImage* bind(int id) {
    vk_texture_lock();
    const VkTexImage* im = vk_texture_by_id_locked(id, nullptr, nullptr);
    vk_texture_unlock();
    return im;
}

// One level and layer of the image, tightly packed in blocks of bpb bytes (bw x bh texels).
Bytes read_level(const VkTexImage* im, uint32_t level, uint32_t layer, uint32_t bpb, uint32_t bw = 1, uint32_t bh = 1) {
    const uint32_t w = im->width >> level ? im->width >> level : 1;
    const uint32_t h = im->height >> level ? im->height >> level : 1;
    const uint32_t d = im->depth >> level ? im->depth >> level : 1;
    const VkDeviceSize n = (VkDeviceSize)((w + bw - 1) / bw) * ((h + bh - 1) / bh) * d * bpb;
    VkBuffer buf;
    VmaAllocation al;
    uint8_t* p = (uint8_t*)vk_staging(n, &buf, &al);
    VkCommandBuffer cb = vk_upload_begin();
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy c{};
    c.imageSubresource = {im->aspect, level, layer, 1};
    c.imageExtent = {w, h, d};
    vkCmdCopyImageToBuffer(cb, im->image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &c);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, al, 0, VK_WHOLE_SIZE);
    Bytes out(p, p + n);
    vmaDestroyBuffer(vk_ctx()->vma, buf, al);
    return out;
}

// The level and layer as the CPU deswizzles it from storage: rows of blocks, tightly packed.
Bytes deswizzled(const tex_t& t, uint32_t level, uint32_t layer) {
    int bw, bh;
    const uint32_t bpb = nvn_fmt_bpb(t.d.format, &bw, &bh);
    const uint32_t w = t.d.width >> level ? t.d.width >> level : 1;
    const bool one_d = t.d.target == NVN_TEXTURE_TARGET_1D || t.d.target == NVN_TEXTURE_TARGET_1D_ARRAY;
    const uint32_t h = one_d ? 1 : (t.d.height >> level ? t.d.height >> level : 1);
    const uint32_t d = t.d.target == NVN_TEXTURE_TARGET_3D ? (t.d.depth >> level ? t.d.depth >> level : 1) : 1;
    const size_t pitch = (size_t)(w + bw - 1) / bw * bpb;
    Bytes out(pitch * ((h + bh - 1) / bh) * d);
    CHILD_CHECK(nvn_deswizzle(&t.d, level, layer, t.mem, out.data(), pitch) == 0);
    return out;
}

// Writes rows of blocks into the level and layer of storage (the inverse of the deswizzle).
void swizzle_in(const tex_t& t, uint32_t level, const Bytes& rows) {
    size_t row_bytes;
    uint32_t nrows, slices, bpb;
    uint64_t base;
    unsigned th, td;
    CHILD_CHECK(nvn_deswizzle_geom(&t.d, level, 0, &row_bytes, &nrows, &slices, &base, &th, &td, &bpb) == 0);
    CHILD_CHECK(nvn_texels_box(&t.d, level, 0, 0, 0, 0, row_bytes, nrows, t.mem, (void*)rows.data(), row_bytes, 0) ==
                0);
}

VkTexUploadStats stats() {
    VkTexUploadStats s;
    vk_texture_upload_stats(&s);
    return s;
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", (ull)v);
    return b;
}

// ---- cases ----

// A 4096 x 4096 RGBA8 texture with its 13 levels (85.3 MiB) is staged in two parts, level 0 of
// 64 MiB alone and the rest together, with its line; every level lands as deswizzled.
TEST(VkTexUpload, LargeMipChainStagedInParts) {
    const ChildRun r = run({}, [] {
        const tex_t t = texture(TRACKED, NVN_TEXTURE_TARGET_2D, F_RGBA8, 4096, 4096, 1, 13);
        if (!storage(t, 1)) return;
        vk_texture_register(1, &t, nullptr);
        const VkTexImage* im = bind(1);
        CHILD_CHECK(im && im->levels == 13);
        if (!im) return;
        CHILD_CHECK(stats().parts == 2);
        CHILD_CHECK(stats().uploads == 1);
        vk_texture_lock();
        for (uint32_t lv = 0; lv < 13; lv++) CHILD_CHECK(read_level(im, lv, 0, 4) == deswizzled(t, lv, 0));
        vk_texture_unlock();
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: texture " + hex(TRACKED) +
                                    " fmt 0x25 4096x4096, 13 levels, 1 layers: 85.3 MiB staged in 2 parts"))
        << r.err;
}

// Conversions: RGB8 and RGB16F get their alpha of one; a 1D array lands layer by layer with
// height 1; BC1 blocks are copied as they are.
TEST(VkTexUpload, FormatsConvertedAsStaged) {
    const ChildRun r = run({}, [] {
        // RGB8 texels (10, 20, 30) arrive as (10, 20, 30, 255).
        tex_t t = texture(TRACKED, NVN_TEXTURE_TARGET_2D, RGB8, 40, 24, 1, 1);
        uint8_t* p = storage(t, 2);
        if (!p) return;
        Bytes rows(40 * 3 * 24);
        for (size_t i = 0; i < rows.size(); i += 3) rows[i] = 10, rows[i + 1] = 20, rows[i + 2] = 30;
        swizzle_in(t, 0, rows);
        vk_texture_register(1, &t, nullptr);
        vk_texture_lock();
        const VkTexImage* im = vk_texture_by_id_locked(1, nullptr, nullptr);
        CHILD_CHECK(im && im->format == VK_FORMAT_R8G8B8A8_UNORM);
        if (im) {
            const Bytes got = read_level(im, 0, 0, 4);
            size_t wrong = 0;
            for (size_t i = 0; i < got.size(); i += 4)
                wrong += got[i] != 10 || got[i + 1] != 20 || got[i + 2] != 30 || got[i + 3] != 255;
            CHILD_CHECK(wrong == 0);
        }
        vk_texture_unlock();

        // RGB16F: the three components as stored, alpha 1.0 as a half float.
        t = texture(TRACKED + 16 * MiB, NVN_TEXTURE_TARGET_2D, RGB16F, 33, 17, 1, 2);
        if (!storage(t, 3)) return;
        vk_texture_register(2, &t, nullptr);
        vk_texture_lock();
        im = vk_texture_by_id_locked(2, nullptr, nullptr);
        CHILD_CHECK(im && im->format == VK_FORMAT_R16G16B16A16_SFLOAT);
        for (uint32_t lv = 0; im && lv < 2; lv++) {
            const Bytes got = read_level(im, lv, 0, 8), want = deswizzled(t, lv, 0);
            CHILD_CHECK(got.size() / 8 == want.size() / 6);
            size_t wrong = 0;
            for (size_t i = 0; i < got.size() / 8; i++) {
                uint16_t a;
                memcpy(&a, &got[i * 8 + 6], 2);
                wrong += memcmp(&got[i * 8], &want[i * 6], 6) != 0 || a != 0x3C00;
            }
            CHILD_CHECK(wrong == 0);
        }
        vk_texture_unlock();

        // A 1D array of 5 layers (the height): one region per layer, each of height 1.
        t = texture(TRACKED + 32 * MiB, NVN_TEXTURE_TARGET_1D_ARRAY, F_RGBA8, 100, 5, 1, 1);
        if (!storage(t, 4)) return;
        vk_texture_register(3, &t, nullptr);
        vk_texture_lock();
        im = vk_texture_by_id_locked(3, nullptr, nullptr);
        CHILD_CHECK(im && im->layers == 5 && im->height == 1);
        for (uint32_t ly = 0; im && ly < 5; ly++) CHILD_CHECK(read_level(im, 0, ly, 4) == deswizzled(t, 0, ly));
        vk_texture_unlock();

        // BC1 with three levels, copied block for block.
        t = texture(TRACKED + 48 * MiB, NVN_TEXTURE_TARGET_2D, F_BC1, 64, 36, 1, 3);
        if (!storage(t, 5)) return;
        vk_texture_register(4, &t, nullptr);
        vk_texture_lock();
        im = vk_texture_by_id_locked(4, nullptr, nullptr);
        CHILD_CHECK(im && im->format == VK_FORMAT_BC1_RGBA_UNORM_BLOCK);
        for (uint32_t lv = 0; im && lv < 3; lv++) CHILD_CHECK(read_level(im, lv, 0, 8, 4, 4) == deswizzled(t, lv, 0));
        vk_texture_unlock();
        CHILD_CHECK(stats().uploads == 4 && stats().reuploads == 0);
    });
    expect_clean(r);
}

// ASTC 8x8 storage made of real blocks (Arm's compressor on the corpus pictures), tiled.
struct Astc {
    tex_t t;
    std::vector<Bytes> levels;  // the blocks of each level, rows of blocks
};
Astc astc_texture(uint64_t mem, uint32_t w, uint32_t h, uint32_t levels) {
    static Bytes pics[3];
    for (int k = 0; k < 3; k++)
        if (pics[k].empty()) pics[k] = astc_corpus::compress(astc_corpus::picture(k), 8, 8, false, 60.0f);
    Astc a{texture(mem, NVN_TEXTURE_TARGET_2D, ASTC_8X8, w, h, 1, levels), {}};
    if (!host_at(mem, (a.t.L.size + PAGE - 1) & ~(PAGE - 1))) return a;
    for (uint32_t lv = 0; lv < levels; lv++) {
        const uint32_t bx = ((w >> lv ? w >> lv : 1) + 7) / 8, by = ((h >> lv ? h >> lv : 1) + 7) / 8;
        Bytes rows((size_t)bx * by * 16);
        for (uint32_t y = 0; y < by; y++)
            for (uint32_t x = 0; x < bx; x++) {
                const Bytes& pic = pics[(x / 8 + y / 8 + lv) % 3];
                memcpy(&rows[((size_t)y * bx + x) * 16], &pic[((y % 8) * 8 + x % 8) * 16], 16);
            }
        swizzle_in(a.t, lv, rows);
        a.levels.push_back(rows);
    }
    return a;
}
Bytes astc_decoded(const Astc& a, uint32_t lv) {
    const uint32_t w = a.t.d.width >> lv ? a.t.d.width >> lv : 1, h = a.t.d.height >> lv ? a.t.d.height >> lv : 1;
    Bytes out((size_t)w * h * 4);
    astc_decode_ldr_mt(a.levels[lv].data(), w, h, 8, 8, false, out.data());
    return out;
}

// ASTC 8x8 decoded on the CPU, on the GPU and on the GPU into BC3: the CPU decoder's texels (and
// the reference encoder's blocks of them). A 4096 x 2048 texture of two levels stages 40 MiB of
// RGBA8 through the CPU (two parts) but its 2.5 MiB of blocks in one part on the GPU.
struct AstcCase {
    const char* name;
    const char* mode;
    const char* bc;
    uint32_t w, h;
    VkFormat format;
    uint64_t parts;
};
class VkTexUploadAstc : public testing::TestWithParam<AstcCase> {};

TEST_P(VkTexUploadAstc, DecodedAsTheCpuDecoderDoes) {
    const AstcCase& c = GetParam();
    const ChildRun r = run({{"KEZ_ASTC", c.mode}, {"KEZ_ASTC_BC", c.bc}}, [&c] {
        const Astc a = astc_texture(TRACKED, c.w, c.h, 2);
        if (a.levels.size() != 2) return;
        vk_texture_register(7, &a.t, nullptr);
        vk_texture_lock();
        const VkTexImage* im = vk_texture_by_id_locked(7, nullptr, nullptr);
        CHILD_CHECK(im && im->format == c.format);
        CHILD_CHECK(stats().parts == c.parts && stats().uploads == 1);
        for (uint32_t lv = 0; im && lv < 2; lv++) {
            const Bytes rgba = astc_decoded(a, lv);
            if (c.format == VK_FORMAT_BC3_UNORM_BLOCK)
                CHILD_CHECK(read_level(im, lv, 0, 16, 4, 4) == bc3_ref::encode(rgba.data(), c.w >> lv, c.h >> lv));
            else
                CHILD_CHECK(read_level(im, lv, 0, 4) == rgba);
        }
        vk_texture_unlock();
    });
    expect_clean(r);
    EXPECT_EQ(has_text(r.err, "staged in 2 parts"), c.parts == 2) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, VkTexUploadAstc,
                         testing::Values(AstcCase{"Cpu", "cpu", "0", 4096, 2048, VK_FORMAT_R8G8B8A8_UNORM, 2},
                                         AstcCase{"Gpu", "gpu", "0", 4096, 2048, VK_FORMAT_R8G8B8A8_UNORM, 1},
                                         AstcCase{"GpuBc3", "gpu", "1", 200, 120, VK_FORMAT_BC3_UNORM_BLOCK, 1}),
                         [](const testing::TestParamInfo<AstcCase>& i) { return std::string(i.param.name); });

// KEZ_ASTC=check decodes on the GPU and compares every texel with the CPU decoder: no difference.
TEST(VkTexUpload, AstcCheckModeFindsNoDifference) {
    const ChildRun r = run({{"KEZ_ASTC", "check"}}, [] {
        const Astc a = astc_texture(TRACKED, 200, 120, 3);
        if (a.levels.size() != 3) return;
        vk_texture_register(1, &a.t, nullptr);
        vk_texture_lock();
        const VkTexImage* im = vk_texture_by_id_locked(1, nullptr, nullptr);
        CHILD_CHECK(im != nullptr);
        for (uint32_t lv = 0; im && lv < 3; lv++)
            CHILD_CHECK(read_level(im, lv, 0, 4) == astc_decoded(a, lv));
        vk_texture_unlock();
        const VkTexUploadStats s = stats();
        CHILD_CHECK(s.chk_textures == 1 && s.chk_differ == 0);
        CHILD_CHECK(s.chk_texels == 200 * 120 + 100 * 60 + 50 * 30);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: ASTC check: 1 textures, 31500 texels compared, 0 textures differ"))
        << r.err;
}

// When the GPU decoder declines (its scratch buffer cannot be had), an RGBA8 image is decoded on
// the CPU at once; a BC3 image stays not uploaded and is uploaded at the next epoch's check.
TEST(VkTexUpload, AstcDeclineDecodedOnTheCpuOrTriedAgain) {
    const ChildRun r = run({{"KEZ_ASTC", "gpu"}, {"KEZ_ASTC_BC", "0"}}, [] {
        const Astc a = astc_texture(TRACKED, 64, 48, 2);
        if (a.levels.size() != 2) return;
        vk_texture_register(1, &a.t, nullptr);
        g_fail_scratch = 1;
        vk_texture_lock();
        const VkTexImage* im = vk_texture_by_id_locked(1, nullptr, nullptr);
        g_fail_scratch = 0;
        CHILD_CHECK(im && im->format == VK_FORMAT_R8G8B8A8_UNORM);
        for (uint32_t lv = 0; im && lv < 2; lv++) CHILD_CHECK(read_level(im, lv, 0, 4) == astc_decoded(a, lv));
        vk_texture_unlock();
        const VkTexUploadStats s = stats();
        CHILD_CHECK(s.astc_gpu_declined == 1 && s.astc_cpu_fallback == 1 && s.uploads == 1);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: ASTC texture " + hex(TRACKED) +
                                    " (fmt 0x80 64x48) not decoded on the GPU: decoded on the CPU"))
        << r.err;

    const ChildRun b = run({{"KEZ_ASTC", "gpu"}, {"KEZ_ASTC_BC", "1"}}, [] {
        const Astc a = astc_texture(TRACKED, 64, 48, 1);
        if (a.levels.size() != 1) return;
        vk_texture_register(1, &a.t, nullptr);
        g_fail_scratch = 1;
        CHILD_CHECK(bind(1) != nullptr);
        g_fail_scratch = 0;
        CHILD_CHECK(stats().uploads == 0 && stats().astc_gpu_declined == 1);
        CHILD_CHECK(bind(1) != nullptr);  // the same epoch: the slot was checked
        CHILD_CHECK(stats().uploads == 0);
        vk_texture_new_submit();
        vk_texture_lock();
        const VkTexImage* im = vk_texture_by_id_locked(1, nullptr, nullptr);
        CHILD_CHECK(stats().uploads == 1);
        CHILD_CHECK(im && read_level(im, 0, 0, 16, 4, 4) == bc3_ref::encode(astc_decoded(a, 0).data(), 64, 48));
        vk_texture_unlock();
    });
    expect_clean(b);
    EXPECT_TRUE(has_line(b.err, "[host] vk: ASTC texture " + hex(TRACKED) +
                                    " (fmt 0x80 64x48) not decoded on the GPU: left as it was"))
        << b.err;
}

// The block an image's texels are copied in: the format's own, RGB expanded to four components,
// decoded ASTC as RGBA8 texels or BC3 blocks, and none where a substitute format stands in.
TEST(VkTexUpload, ImageBlocks) {
    struct Case {
        int nvn;
        uint8_t astc_bw, astc_bc;
        VkFormat vk, ideal;
        int bpb, bw, bh;
    };
    const Case cases[] = {
        {F_RGBA8, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 4, 1, 1},
        {RGB8, 0, 0, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 4, 1, 1},
        {F_RGB32F, 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, 16, 1, 1},
        {F_BC1, 0, 0, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, 4, 4},
        {ASTC_8X8, 8, 0, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 4, 1, 1},
        {ASTC_8X8, 8, 1, VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 16, 4, 4},
        {ASTC_8X8, 0, 0, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 16, 8, 8},
        {F_RGBA8, 0, 0, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 1},
    };
    for (const Case& c : cases) {
        Tex e{};
        tex_vk_format(c.nvn, &e.f);
        e.pub.nvn_format = (uint16_t)c.nvn;
        e.t.d.format = c.nvn;
        e.f.vk = c.vk, e.f.ideal = c.ideal;
        e.f.astc_bw = e.f.astc_bh = c.astc_bw;
        e.f.astc_bc = c.astc_bc;
        int bw = -1, bh = -1;
        EXPECT_EQ(img_block(&e, &bw, &bh), c.bpb) << c.nvn << " " << c.vk;
        if (c.bpb) {
            EXPECT_TRUE(bw == c.bw && bh == c.bh) << c.nvn << " " << c.vk << ": " << bw << "x" << bh;
        }
    }
}

// When to upload: a texture bound through two slots in one submission is uploaded once; one
// outside the watched memory at every epoch it is bound; a watched one again only at the epoch
// after its storage was written. Direct lookups ask the write watch live.
TEST(VkTexUpload, UploadedOncePerEpochAndAgainOnlyWhenWritten) {
    const ChildRun r = run({}, [] {
        const tex_t t = texture(TRACKED, NVN_TEXTURE_TARGET_2D, F_RGBA8, 64, 64, 1, 1);
        const tex_t u = texture(UNTRACKED, NVN_TEXTURE_TARGET_2D, F_RGBA8, 64, 64, 1, 1);
        uint8_t* tp = storage(t, 6);
        if (!tp || !storage(u, 7)) return;
        vk_texture_register(1, &t, nullptr);
        vk_texture_register(2, &t, nullptr);
        vk_texture_register(3, &u, nullptr);
        CHILD_CHECK(bind(1) && bind(2) && bind(1) == bind(2));
        CHILD_CHECK(stats().uploads == 1);
        CHILD_CHECK(bind(3) != nullptr);
        CHILD_CHECK(stats().uploads == 2 && stats().reuploads == 0);

        for (int epoch = 0; epoch < 3; epoch++) {
            vk_texture_new_submit();
            bind(1), bind(2), bind(3), bind(3);
            CHILD_CHECK(stats().reuploads == (uint64_t)epoch + 1);  // the untracked one alone
        }

        // A guest write in the watched storage: uploaded at the next epoch, once (after WriteTexels
        // wrote the texture twice, which the perf trace reports).
        vk_texture_lock();
        Tex* e = entry(vk_texture_by_id_locked(1, nullptr, nullptr));
        e->wt_n = 2;
        vk_texture_unlock();
        rt_trace |= RT_TRACE_PERF;
        const uint8_t texel[4] = {1, 2, 3, 4};
        guest_write(tp + 5000, texel, 4);
        bind(1);
        CHILD_CHECK(stats().reuploads == 3);  // the epoch was already checked
        vk_texture_new_submit();
        bind(1), bind(2);
        CHILD_CHECK(stats().reuploads == 4 && stats().ru_wt_n == 1 && e->wt_n == 0);
        vk_texture_lock();
        CHILD_CHECK(read_level(vk_texture_by_id_locked(1, nullptr, nullptr), 0, 0, 4) == deswizzled(t, 0, 0));
        vk_texture_unlock();
        vk_texture_new_submit();
        bind(1);
        CHILD_CHECK(stats().reuploads == 4);

        // A direct lookup asks live, within the epoch.
        guest_write(tp + 9000, texel, 4);
        CHILD_CHECK(vk_texture_get(&t) != nullptr);
        CHILD_CHECK(stats().reuploads == 5);
        CHILD_CHECK(vk_texture_get(&t) != nullptr);
        CHILD_CHECK(stats().reuploads == 5);

        // Once the GPU owns the image, guest writes upload nothing.
        vk_texture_lock();
        e->pub.gpu_owned = 1;
        vk_texture_unlock();
        guest_write(tp + 100, texel, 4);
        vk_texture_new_submit();
        bind(1);
        CHILD_CHECK(vk_texture_get(&t) != nullptr);
        CHILD_CHECK(stats().reuploads == 5);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "[host] perf: frame 0: re-upload after 2 WriteTexels: texture " + hex(TRACKED) +
                                    " fmt 0x25 64x64, 16.0 KiB, "))
        << r.err;
}

// Storage that ends at an unmapped page: the levels wholly readable land as deswizzled; the rest
// are uploaded as zeros with the line, and nothing faults.
TEST(VkTexUpload, StorageEndingAtAnUnmappedPageUploadsZeros) {
    const ChildRun r = run({}, [] {
        const tex_t t = texture(TRACKED, NVN_TEXTURE_TARGET_2D, F_RGBA8, 256, 256, 1, 4);
        const uint64_t l1 = nvn_tex_level_offset(&t.d, 1);
        const uint64_t mapped = (l1 + PAGE - 1) & ~(PAGE - 1);
        CHILD_CHECK(mapped < t.L.size);
        uint8_t* p = storage(t, 8);
        if (!p) return;
        CHILD_CHECK(munmap(p + mapped, ((t.L.size + PAGE - 1) & ~(PAGE - 1)) - mapped) == 0);
        vk_texture_register(1, &t, nullptr);
        vk_texture_lock();
        const VkTexImage* im = vk_texture_by_id_locked(1, nullptr, nullptr);
        CHILD_CHECK(im != nullptr);
        if (im) {
            CHILD_CHECK(read_level(im, 0, 0, 4) == deswizzled(t, 0, 0));
            for (uint32_t lv = 1; lv < 4; lv++) {
                const Bytes got = read_level(im, lv, 0, 4);
                CHILD_CHECK(got == Bytes(got.size(), 0));
            }
        }
        vk_texture_unlock();
        CHILD_CHECK(stats().zero_regions == 3 && stats().uploads == 1);
    });
    expect_clean(r);
    for (int lv = 1; lv < 4; lv++)
        EXPECT_TRUE(has_line(r.err, "[host] vk: texture " + hex(TRACKED) + " fmt 0x25 target 1: level " +
                                        std::to_string(lv) + " layer 0 has no CPU layout; uploaded as zeros"))
            << r.err;
}

}  // namespace
