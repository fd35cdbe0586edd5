// Font-atlas patching. On a synthetic R8 8192 x 2048 atlas with planted glyphs (no device): the
// search with its one-byte middle-row test, every occurrence replaced, the cached place used and
// dropped when stale, and the GPU patch queue (large glyphs, the 64-patch cap, unregistration).
// On lavapipe with the validation layer, in a child: queued patches written into a GPU atlas at
// the next submission, a patch queued while another is written (image_texels, wrapped at link
// time) kept for the submission after, and a destroyed atlas's patches dropped.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "gpu/tex/tex_atlas.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vktex_util.h"

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t W = 8192, H = 2048;
constexpr uint64_t NONE = ~0ull;

// A zeroed cache entry standing for an atlas's texture; GPU ones carry the atlas size.
Tex* fake_tex(bool gpu) {
    Tex* t = (Tex*)calloc(1, sizeof(Tex));
    if (gpu) {
        t->key.d.width = W;
        t->key.d.height = H;
    }
    return t;
}

// A w x h glyph of bytes from seed, its middle row all zero when asked.
Bytes glyph(uint32_t w, uint32_t h, uint8_t seed, bool zero_mid = false) {
    Bytes g((size_t)w * h);
    for (size_t i = 0; i < g.size(); i++) g[i] = (uint8_t)(1 + (i * 7 + seed * 13) % 251);
    if (zero_mid) memset(g.data() + (size_t)(h / 2) * w, 0, w);
    return g;
}

void plant(uint8_t* atlas, uint32_t x, uint32_t y, const Bytes& g, uint32_t w) {
    const uint32_t h = (uint32_t)(g.size() / w);
    for (uint32_t r = 0; r < h; r++) memcpy(atlas + (uint64_t)(y + r) * W + x, g.data() + (size_t)r * w, w);
}

bool at(const uint8_t* atlas, uint32_t x, uint32_t y, const Bytes& g, uint32_t w) {
    const uint32_t h = (uint32_t)(g.size() / w);
    for (uint32_t r = 0; r < h; r++)
        if (memcmp(atlas + (uint64_t)(y + r) * W + x, g.data() + (size_t)r * w, w)) return false;
    return true;
}

uint64_t place(int atlas, uint32_t x, uint32_t y) { return (uint64_t)atlas << 48 | ((uint64_t)y * W + x); }

int patch(const Bytes& old_px, const Bytes& new_px, uint32_t w, uint64_t* cached, const Bytes* sdf = nullptr) {
    return vk_patch_r8_atlas(old_px.data(), new_px.data(), sdf ? sdf->data() : nullptr, (int)w,
                             (int)(old_px.size() / w), cached);
}

// Called inside the first image write of an application, when set.
std::function<void()> g_during_write;

}  // namespace

extern "C" bool __real__Z12image_texelsP3TexRK6RegionPK13NVNcopyRegionPKhi(Tex*, const Region&, const NVNcopyRegion*,
                                                                          const uint8_t*, int);
extern "C" bool __wrap__Z12image_texelsP3TexRK6RegionPK13NVNcopyRegionPKhi(Tex* e, const Region& g,
                                                                          const NVNcopyRegion* r, const uint8_t* src,
                                                                          int write) {
    if (g_during_write) {
        std::function<void()> f;
        f.swap(g_during_write);
        f();
    }
    return __real__Z12image_texelsP3TexRK6RegionPK13NVNcopyRegionPKhi(e, g, r, src, write);
}

// The search: a glyph whose middle row is all zero, a glyph twice in one atlas and once in a
// second, the cached place used alone while it holds the glyph and dropped when it does not, and
// the misses.
TEST(VkTexAtlas, SearchReplacesEveryOccurrenceAndCachesTheFirst) {
    Bytes a0(W * H), a1(W * H);
    Tex* t0 = fake_tex(false);
    Tex* t1 = fake_tex(false);
    // Without atlases nothing is found.
    uint64_t c = NONE;
    EXPECT_EQ(patch(glyph(8, 9, 1), glyph(8, 9, 2), 8, &c), 0);
    register_r8_atlas(t0, a0.data(), W, H, W, 1);
    register_r8_atlas(t1, a1.data(), W, H, W, 1);
    register_r8_atlas(t1, nullptr, W, H, W, 1);  // no storage
    register_r8_atlas(t1, a1.data(), W, H, 4096, 1);  // too narrow: the atlas stays as it was

    const Bytes z = glyph(8, 9, 1, true), zn = glyph(8, 9, 2);
    plant(a0.data(), 1000, 500, z, 8);
    EXPECT_EQ(patch(z, zn, 8, &c), 1);
    EXPECT_TRUE(at(a0.data(), 1000, 500, zn, 8));
    EXPECT_EQ(c, place(0, 1000, 500));

    const Bytes g = glyph(12, 10, 3), gn = glyph(12, 10, 4);
    plant(a0.data(), 3000, 100, g, 12);
    plant(a0.data(), 20, 1900, g, 12);
    plant(a1.data(), W - 12, H - 10, g, 12);  // the last place of the second atlas
    c = NONE;
    EXPECT_EQ(patch(g, gn, 12, &c), 1);
    EXPECT_TRUE(at(a0.data(), 3000, 100, gn, 12));
    EXPECT_TRUE(at(a0.data(), 20, 1900, gn, 12));
    EXPECT_TRUE(at(a1.data(), W - 12, H - 10, gn, 12));
    EXPECT_EQ(c, place(0, 3000, 100));

    // The cached place holds the glyph again: only it is replaced.
    plant(a0.data(), 3000, 100, g, 12);
    plant(a0.data(), 50, 50, g, 12);
    EXPECT_EQ(patch(g, gn, 12, &c), 1);
    EXPECT_TRUE(at(a0.data(), 3000, 100, gn, 12));
    EXPECT_TRUE(at(a0.data(), 50, 50, g, 12));
    // Stale: dropped, and the search finds the other.
    EXPECT_EQ(patch(g, gn, 12, &c), 1);
    EXPECT_TRUE(at(a0.data(), 50, 50, gn, 12));
    EXPECT_EQ(c, place(0, 50, 50));
    // A cached place outside the atlas or of an atlas not registered is not used.
    plant(a1.data(), 7, 7, g, 12);
    for (const uint64_t bad : {place(0, 0, H - 5), place(5, 0, 0)}) {
        c = bad;
        EXPECT_EQ(patch(g, gn, 12, &c), 1);
        EXPECT_EQ(c, place(1, 7, 7));
        plant(a1.data(), 7, 7, g, 12);
    }

    // Misses and refusals.
    c = NONE;
    EXPECT_EQ(patch(glyph(8, 8, 9), gn, 8, &c), 0);
    EXPECT_EQ(c, NONE);
    EXPECT_EQ(vk_patch_r8_atlas(nullptr, gn.data(), nullptr, 8, 8, &c), 0);
    EXPECT_EQ(vk_patch_r8_atlas(g.data(), nullptr, nullptr, 8, 8, &c), 0);
    EXPECT_EQ(vk_patch_r8_atlas(g.data(), gn.data(), nullptr, 0, 8, &c), 0);
    // Without a cache word it still replaces.
    EXPECT_EQ(patch(g, gn, 12, nullptr), 1);
    EXPECT_TRUE(at(a1.data(), 7, 7, gn, 12));
    // Unregistered atlases are no longer searched.
    unregister_r8_tex(t0);
    unregister_r8_tex(t1);
    plant(a0.data(), 3000, 100, g, 12);
    EXPECT_EQ(patch(g, gn, 12, &c), 0);
    free(t0);
    free(t1);
}

// The GPU queue: one patch for each GPU atlas of the CPU atlas's size with the distance-field
// pixels; large glyphs and the 65th patch change the CPU atlas only; a released atlas gets none;
// unregistering an atlas drops its queued patches.
TEST(VkTexAtlas, GpuPatchQueue) {
    Bytes a(W * H);
    Tex* cpu = fake_tex(false);
    Tex* gpu = fake_tex(true);
    Tex* small = fake_tex(true);
    small->key.d.width = 4096;
    register_r8_atlas(cpu, a.data(), W, H, W, 1);
    register_r8_gpu_atlas(gpu);
    register_r8_gpu_atlas(gpu);  // once
    register_r8_gpu_atlas(small);  // not of the CPU atlas's size: never patched
    ASSERT_EQ(tex_atlas_queued(), 0);

    const Bytes big = glyph(200, 40, 1), bign = glyph(200, 40, 2);
    plant(a.data(), 10, 10, big, 200);
    EXPECT_EQ(patch(big, bign, 200, nullptr), 1);
    EXPECT_TRUE(at(a.data(), 10, 10, bign, 200));
    EXPECT_EQ(tex_atlas_queued(), 0);

    std::vector<Bytes> olds, news;
    for (int i = 0; i < 65; i++) {
        olds.push_back(glyph(16, 16, (uint8_t)(10 + i)));
        news.push_back(glyph(16, 16, (uint8_t)(100 + i)));
        plant(a.data(), 300 + 20 * (uint32_t)i, 600, olds.back(), 16);
    }
    for (int i = 0; i < 65; i++) {
        EXPECT_EQ(patch(olds[i], news[i], 16, nullptr), 1) << i;
        EXPECT_TRUE(at(a.data(), 300 + 20 * (uint32_t)i, 600, news[i], 16)) << i;
        EXPECT_EQ(tex_atlas_queued(), i < 64 ? i + 1 : 64) << i;
    }
    unregister_r8_tex(gpu);
    EXPECT_EQ(tex_atlas_queued(), 0);

    register_r8_gpu_atlas(gpu);
    gpu->released = 1;
    plant(a.data(), 300, 600, olds[0], 16);
    EXPECT_EQ(patch(olds[0], news[0], 16, nullptr), 1);
    EXPECT_EQ(tex_atlas_queued(), 0);
    unregister_r8_tex(gpu);
    unregister_r8_tex(small);
    unregister_r8_tex(cpu);
    free(cpu);
    free(gpu);
    free(small);
}

// On the device: a glyph atlas texture whose storage is mapped only in part is uploaded (the
// unmapped rows as zeros) but not registered: a patch finds nothing and reads nothing there.
TEST(VkTexAtlas, AnAtlasNotWhollyReadableIsNotRegistered) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        constexpr uint64_t AT = CPU_STORAGE + 0x10000000;
        void* m = mmap((void*)AT, (uint64_t)W * H / 2, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        CHILD_CHECK(m == (void*)AT);
        static pool_t pool = make_pool(POOL_CPU_CACHED, AT, 1ull << 26);
        TexDesc x;
        x.format = F_R8;
        x.w = W;
        x.h = H;
        x.flags = NVN_TEXTURE_FLAGS_LINEAR;
        static tex_t t = make_tex(x, &pool, 0);
        const Bytes g = glyph(16, 16, 1), gn = glyph(16, 16, 2);
        plant((uint8_t*)AT, 100, 200, g, 16);
        const VkTexImage* img = vk_texture_get(&t);
        CHILD_CHECK(img && img->mirrored);
        CHILD_CHECK(patch(g, gn, 16, nullptr) == 0);
        CHILD_CHECK(at((const uint8_t*)AT, 100, 200, g, 16));
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: glyph atlas 0x4010000000 (stride 8192) is not readable in its storage: "
                                "not patched"))
        << r.err;
}

// On the device: a GPU atlas registered when its texture is bound; a patch written at the next
// submission with its distance-field pixels; a patch made while that write runs waits for the
// submission after; a destroyed atlas's patches are dropped.
TEST(VkTexAtlas, GpuPatchesWrittenAtTheNextSubmission) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        static Bytes a(W * H);
        Tex* cpu = fake_tex(false);
        register_r8_atlas(cpu, a.data(), W, H, W, 1);
        static pool_t pool = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 1ull << 30);
        TexDesc x;
        x.format = F_R8;
        x.w = W;
        x.h = H;
        static tex_t t = make_tex(x, &pool, 0x100000);
        vk_texture_register(5, &t, nullptr);
        const VkTexImage* img = vk_texture_by_id(5, nullptr, nullptr);
        CHILD_CHECK(img && !img->mirrored);

        const Bytes ga = glyph(16, 16, 1), gb = glyph(16, 16, 2), gc = glyph(16, 16, 3);
        const Bytes na = glyph(16, 16, 4), sa = glyph(16, 16, 5), nb = glyph(16, 16, 6), sb = glyph(16, 16, 7);
        plant(a.data(), 100, 200, ga, 16);
        plant(a.data(), 300, 400, gb, 16);
        plant(a.data(), 500, 600, gc, 16);
        CHILD_CHECK(patch(ga, na, 16, nullptr, &sa) == 1);
        CHILD_CHECK(tex_atlas_queued() == 1);
        g_during_write = [&] { CHILD_CHECK(patch(gb, nb, 16, nullptr, &sb) == 1); };
        vk_texture_new_submit();
        CHILD_CHECK(!g_during_write);
        CHILD_CHECK(tex_atlas_queued() == 1);
        Bytes img_px = read_back(img, 1);
        auto holds = [&](uint32_t px, uint32_t py, const Bytes& g) {
            for (uint32_t yy = 0; yy < 16; yy++)
                if (memcmp(img_px.data() + (size_t)(py + yy) * W + px, g.data() + yy * 16, 16)) return false;
            return true;
        };
        CHILD_CHECK(holds(100, 200, sa));
        CHILD_CHECK(holds(300, 400, Bytes(256, 0)));
        vk_texture_new_submit();
        CHILD_CHECK(tex_atlas_queued() == 0);
        img_px = read_back(img, 1);
        CHILD_CHECK(holds(300, 400, sb));

        CHILD_CHECK(patch(gc, na, 16, nullptr) == 1);
        CHILD_CHECK(tex_atlas_queued() == 1);
        vk_texture_range_gone(GPU_WINDOW, 1ull << 30, nullptr);
        CHILD_CHECK(tex_atlas_queued() == 0);
        vk_texture_new_submit();
        unregister_r8_tex(cpu);
    });
    expect_clean(r);
}
