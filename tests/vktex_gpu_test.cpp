// GPU-written textures on lavapipe with the validation layer (vkdev_util.h), each case in a child
// of its own: textures cleared by submissions through the Vulkan back end's table (ClearTexture
// records walked by the replay), their write-back at CPU syncs and guest reads, the rewrite test
// that keeps the guest's own later writes, ReadTexels and WriteTexels with their refused boxes, and
// a new image taking a GPU-written one's content.
//
// The write watch is scripted (vk_mem_watch_calls_set): [TRACKED, +1 GiB) is watched and only
// the tests' guest writes mark pages.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "nvn/gfx.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_tex.h"
#include "start.h"
#include "gpu/tex/tex_bc3.h"
#include "gpu/tex/tex_deswizzle.h"
#include "gpu/tex/vk_astc.h"
#include "present/vk_backend.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "vkdev_util.h"
#include "vktex_util.h"
#include "vkwatch_util.h"

namespace {

typedef unsigned long long ull;
typedef std::vector<uint8_t> Bytes;

constexpr uint64_t PAGE = 4096;
constexpr uint64_t TRACKED = 64ull << 30;
constexpr int F_ASTC_4X4 = 121, F_DEPTH24_STENCIL8 = 53, F_RGBA8_LINEAR_RT = F_RGBA8;
constexpr int F_STENCIL8 = 49, F_DEPTH24 = 51, F_DEPTH32F = 52, F_DEPTH32F_STENCIL8 = 54, F_ASTC_6X6 = 125;

std::set<uint64_t>& g_written = scripted_watch::written;  // pages
const VkMemWatchCalls& WATCH = scripted_watch::CALLS;
static_assert(TRACKED == scripted_watch::BASE);

// A guest write: the bytes change and their pages are marked.
void guest_write(uint64_t addr, uint8_t v, size_t n) {
    memset((void*)(uintptr_t)addr, v, n);
    for (uint64_t a = addr & ~(PAGE - 1); a < addr + n; a += PAGE) g_written.insert(a);
}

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

// A texture at mem in a CPU-cached pool (mirrored), or in the GPU-only window when mem lies there.
tex_t texture(uint64_t mem, int format, uint32_t w, uint32_t h, int target = NVN_TEXTURE_TARGET_2D,
              uint32_t depth = 1, uint8_t swz_r = NVN_TEXTURE_SWIZZLE_R) {
    static pool_t pools[32];
    static int n;
    TexDesc x;
    x.target = target;
    x.format = format;
    x.w = w, x.h = h, x.depth = depth;
    x.swz[0] = swz_r;
    pool_t* p = &pools[n++ % 32];
    const uint64_t base = mem & ~(PAGE - 1);
    *p = make_pool(tex_gpu_only(mem) ? POOL_GPU_ONLY : POOL_CPU_CACHED, base, 1ull << 30);
    return make_tex(x, p, (int64_t)(mem - base));
}

// Level 0 as the CPU reads it from storage.
Bytes stored(const tex_t& t) {
    int bw, bh;
    const uint32_t bpb = nvn_fmt_bpb(t.d.format, &bw, &bh);
    const size_t pitch = (size_t)(t.d.width + bw - 1) / bw * bpb;
    Bytes out(pitch * ((t.d.height + bh - 1) / bh));
    CHILD_CHECK(nvn_deswizzle(&t.d, 0, 0, t.mem, out.data(), pitch) == 0);
    return out;
}

void new_frame() { __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED); }

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", (ull)v);
    return b;
}

// ---- cases ----

// A texture cleared in every frame is written back at each CPU sync until its run of frames is
// 16; from then on only a large one is left dirty for the game's reads, which write it back. With
// KEZ_WB_FENCE_LIMIT=0 a small one is treated as large.
TEST(VkTexGpu, DrawnEveryFrameLeftToGuestReadsOnceItsRunIs16) {
    struct Case {
        const char* limit;
        uint32_t w;
        bool left_at_16;
    };
    for (const Case& c : {Case{nullptr, 256, true}, Case{nullptr, 4, false}, Case{"0", 4, true}}) {
        SCOPED_TRACE(std::to_string(c.w) + (c.limit ? " limit 0" : ""));
        const ChildRun r = run({{"KEZ_WB_FENCE_LIMIT", c.limit}}, [&] {
            static tex_t t;
            t = texture(TRACKED + 0x100000, F_RGBA8, c.w, c.w);
            host_at((uint64_t)t.mem, t.L.size);
            for (int f = 1; f <= 16; f++) {
                new_frame();
                const uint64_t fence = gpu_clear(&t, (uint8_t)f);
                gfx_vulkan_backend.cpu_synced(fence);
                const bool left = f == 16 && c.left_at_16;
                CHILD_CHECK(all_bytes(stored(t), (uint8_t)(left ? f - 1 : f)));
                CHILD_CHECK(vk_texture_cpu_stale((uint64_t)t.mem, t.L.size) == left);
            }
            // The game reads a byte of it: the write-back comes first.
            gfx_vulkan_backend.guest_read((uint64_t)t.mem + 100, 1);
            CHILD_CHECK(all_bytes(stored(t), 16));
            CHILD_CHECK(!vk_texture_cpu_stale((uint64_t)t.mem, t.L.size));
        });
        expect_clean(r);
        if (c.limit) {
            EXPECT_TRUE(has_line(r.err, "[host] vk: fence write-back limit 0 bytes")) << r.err;
        }
    }
}

// The rewrite test: a guest write to another part of a page the texture shares does not stop the
// write-back, a write to the texture's own bytes does, in a small texture (its bytes copied at the
// GPU write) and in a large one's partly filled first and last pages.
TEST(VkTexGpu, GuestWritesOfItsOwnBytesStopTheWriteBack) {
    struct Case {
        const char* name;
        uint64_t at;  // the texture's address
        uint32_t w;
        int64_t write_at;  // from the texture's address
        bool written_back;
        const char* exact = nullptr;  // KEZ_WB_EXACT
    };
    const uint64_t base = TRACKED + 0x200000;
    for (const Case& c : {
             Case{"small, neighbour", base + 0x400, 4, 0x800, true},
             Case{"small, own bytes", base + 0x400, 4, 8, false},
             Case{"small, neighbour, no copy kept", base + 0x400, 4, 0x800, false, "0"},
             Case{"large, neighbour in its first page", base + 0xC00, 64, -0x100, true},
             Case{"large, own bytes in its first page", base + 0xC00, 64, 0x10, false},
             Case{"large, own bytes in its last page", base + 0xC00, 64, 64 * 64 * 4 - 4, false},
             Case{"large, neighbour in its last page", base + 0xC00, 64, 64 * 64 * 4 + 0x10, true},
             Case{"large, own bytes in a page it fills", base + 0xC00, 64, 0x1400, false},
         }) {
        SCOPED_TRACE(c.name);
        const ChildRun r = run({{"KEZ_WB_EXACT", c.exact}}, [&] {
            // Write generations past 32 bits.
            vk_mem_track_gen_advance((1ull << 32) + 5);
            static tex_t t;
            t = texture(c.at, F_RGBA8, c.w, c.w, NVN_TEXTURE_TARGET_2D);
            t.d.flags = NVN_TEXTURE_FLAGS_LINEAR;  // pitch-linear: its bytes are where the test writes
            t.d.stride = c.w * 4;
            nvn_tex_layout(&t.d, &t.L);
            host_at(base, 0x10000);
            new_frame();
            const uint64_t fence = gpu_clear(&t, 0x40);
            guest_write(c.at + (uint64_t)c.write_at, 0x99, 4);
            gfx_vulkan_backend.cpu_synced(fence);
            const Bytes s = stored(t);
            size_t grey = 0;
            for (uint8_t b : s) grey += b == 0x40;
            CHILD_CHECK(c.written_back ? grey == s.size() : grey == 0);
            CHILD_CHECK(!vk_texture_cpu_stale((uint64_t)t.mem, t.L.size));
        });
        expect_clean(r);
    }
}

// ReadTexels: an ASTC image holds decoded texels, a packed depth-stencil image cannot be copied
// and a scaled shadow map would give a crop, so all give zeros; DEPTH16, DEPTH32F and STENCIL8
// images give the values WriteTexels put there (DEPTH24 below).
TEST(VkTexGpu, ReadTexelsOfImagesTheyCannotCopyGiveZeros) {
    const ChildRun r = run({{"KEZ_SHADOW_SCALE", "2"}}, [] {
        const tex_t sm = texture(GPU_WINDOW + 0x6000000, F_DEPTH16, 256, 256, NVN_TEXTURE_TARGET_2D_ARRAY, 2);
        const VkTexImage* im = vk_texture_get(&sm);
        CHILD_CHECK(im && im->scale == 2);
        {
            const NVNcopyRegion b{0, 0, 0, 4, 4, 1};
            Bytes out(32, 0xAA);
            gfx_vulkan_backend.read_texels(&sm, nullptr, &b, out.data(), 0, 0);
            CHILD_CHECK(all_bytes(out, 0));
        }
        const NVNcopyRegion box{0, 0, 0, 8, 8, 1};
        for (const int fmt : {F_ASTC_4X4, F_DEPTH24_STENCIL8, F_DEPTH32F_STENCIL8}) {
            const tex_t t = texture(GPU_WINDOW + (uint64_t)fmt * 0x100000, fmt, 8, 8);
            const size_t n = fmt == F_ASTC_4X4 ? 2 * 32 : fmt == F_DEPTH32F_STENCIL8 ? 8 * 8 * 8 : 8 * 8 * 4;
            Bytes out(n + 16, 0xAA);
            gfx_vulkan_backend.read_texels(&t, nullptr, &box, out.data(), 0, 0);
            CHILD_CHECK(all_bytes(Bytes(out.begin(), out.begin() + (long)n), 0));
            CHILD_CHECK(all_bytes(Bytes(out.begin() + (long)n, out.end()), 0xAA));
        }
        // Each depth or stencil format of one aspect, through its own aspect.
        for (const int fmt : {F_DEPTH16, F_DEPTH32F, F_STENCIL8}) {
            const tex_t d = texture(GPU_WINDOW + 0x4000000 + (uint64_t)fmt * 0x10000, fmt, 8, 8);
            const size_t bpt = fmt == F_DEPTH16 ? 2 : fmt == F_DEPTH32F ? 4 : 1;
            Bytes in(8 * 8 * bpt);
            for (size_t i = 0; i < 64; i++) {
                const uint16_t v16 = (uint16_t)(i * 1000);
                const float v32 = (float)i / 64.0f;
                const uint8_t v8 = (uint8_t)(i * 3);
                memcpy(&in[i * bpt], bpt == 2 ? (const void*)&v16 : bpt == 4 ? (const void*)&v32 : (const void*)&v8, bpt);
            }
            gfx_vulkan_backend.write_texels(&d, nullptr, &box, in.data(), 0, 0);
            Bytes out(in.size(), 0xAA);
            gfx_vulkan_backend.read_texels(&d, nullptr, &box, out.data(), 0, 0);
            CHILD_CHECK(out == in);
        }
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: ReadTexels of ASTC texture " + hex(GPU_WINDOW + 121ull * 0x100000) +
                                    ": the image holds decoded RGBA8; zeros returned"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk: texels of packed depth-stencil format 0x35 are not copied")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] vk: ReadTexels of " + hex(GPU_WINDOW + 0x6000000) +
                                    " refused: its image is a scaled shadow map"))
        << r.err;
}

// ReadTexels of DEPTH24, whose image holds floats: the depth a pass cleared it to, as 24-bit
// unsigned normalised values in the low bits of each texel (rounded to the nearest, clamped).
TEST(VkTexGpu, ReadTexelsOfDepth24GiveItsDepth) {
    const ChildRun r = run({}, [] {
        const struct {
            float depth;
            uint32_t want;
        } rows[] = {{0.0f, 0}, {0.25f, 0x400000}, {0.5f, 0x800000}, {1.0f, 0xFFFFFF}};
        const tex_t t = texture(GPU_WINDOW + 0x7000000, F_DEPTH24, 8, 8);
        const NVNcopyRegion box{0, 0, 0, 8, 8, 1};
        for (const auto& row : rows) {
            p_set_rt rt{};
            rt.depth = &t;
            Ops o;
            o.add(OP_SET_RT, rt).add(OP_CLEAR_DS, p_clear_ds{row.depth, 1, 0, 0}).submit();
            std::vector<uint32_t> out(64, 0xAAAAAAAA);
            gfx_vulkan_backend.read_texels(&t, nullptr, &box, (uint8_t*)out.data(), 0, 0);
            for (uint32_t v : out) CHILD_CHECK(v == row.want);
        }
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "format 0x33 are not copied")) << r.err;
}

// Storage that is not mapped: ReadTexels gives zeros, WriteTexels writes nothing, a write-back
// of a GPU write leaves it alone.
TEST(VkTexGpu, StorageThatIsNotMappedReadsZerosAndTakesNoWrites) {
    const ChildRun r = run({}, [] {
        static tex_t t;
        t = texture(CPU_STORAGE, F_RGBA8, 16, 16);
        const NVNcopyRegion box{0, 0, 0, 4, 4, 1};
        Bytes out(64, 0xAA);
        gfx_vulkan_backend.read_texels(&t, nullptr, &box, out.data(), 0, 0);
        CHILD_CHECK(all_bytes(out, 0));
        gfx_vulkan_backend.write_texels(&t, nullptr, &box, out.data(), 0, 0);
        new_frame();
        gfx_vulkan_backend.cpu_synced(gpu_clear(&t, 9));
        CHILD_CHECK(!vk_texture_cpu_stale((uint64_t)t.mem, t.L.size));
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: WriteTexels: the storage of texture " + hex(CPU_STORAGE) +
                                    " is not mapped; nothing written"))
        << r.err;
}

// Boxes are refused when they do not fit their format's blocks or leave their level, layers or
// slices, on the storage path (a mirrored texture) and the image path (a GPU-only one) alike: a
// read writes nothing, a write changes nothing.
TEST(VkTexGpu, BoxesOutsideTheirLevelAreRefused) {
    const ChildRun r = run({}, [] {
        struct Case {
            int fmt;
            uint32_t w, h, levels;
            int target;
            uint32_t depth;
            view_t view;
            NVNcopyRegion box;
        };
        view_t lv1{};
        lv1.set_levels = 1, lv1.base_level = 1, lv1.nlevels = 1;
        view_t ly1{};
        ly1.set_layers = 1, ly1.min_layer = 1, ly1.nlayers = 1;
        const Case cases[] = {
            {F_BC1, 16, 16, 1, NVN_TEXTURE_TARGET_2D, 1, {}, {2, 0, 0, 4, 4, 1}},       // x not on a block
            {F_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_2D, 1, {}, {8, 0, 0, 9, 4, 1}},     // past the right edge
            {F_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_2D, 1, {}, {0, 12, 0, 4, 5, 1}},    // past the bottom
            {F_RGBA8, 16, 16, 2, NVN_TEXTURE_TARGET_2D, 1, lv1, {0, 0, 0, 9, 8, 1}},    // level 1 is 8 wide
            {F_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_2D, 1, lv1, {0, 0, 0, 1, 1, 1}},    // no level 1
            {F_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 2, ly1, {0, 0, 0, 4, 4, 2}},  // layers 1 and 2 of 2
            {F_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_3D, 4, {}, {0, 0, 2, 4, 4, 3}},     // slices 2 to 4 of 4
        };
        uint64_t at = 0;
        for (const Case& c : cases)
            for (const uint64_t window : {TRACKED + 0x1000000, GPU_WINDOW + 0x1000000}) {
                tex_t t = texture(window + (at += 0x100000), c.fmt, c.w, c.h, c.target, c.depth);
                t.d.levels = c.levels;
                nvn_tex_layout(&t.d, &t.L);
                if (!tex_gpu_only((uint64_t)t.mem)) memset(host_at((uint64_t)t.mem, t.L.size), 0x11, t.L.size);
                const view_t* v = c.view.set_levels || c.view.set_layers ? &c.view : nullptr;
                CHILD_CHECK(vk_texture_texel_span(&t, v, &c.box, 0, 0) == 0);
                Bytes buf(4096, 0xAA);
                gfx_vulkan_backend.read_texels(&t, v, &c.box, buf.data(), 0, 0);
                CHILD_CHECK(all_bytes(buf, 0xAA));
                gfx_vulkan_backend.write_texels(&t, v, &c.box, buf.data(), 0, 0);
                if (!tex_gpu_only((uint64_t)t.mem)) CHILD_CHECK(all_bytes(Bytes(t.mem, t.mem + t.L.size), 0x11));
            }
        // The span of a valid box: three slices, 64 block rows of 128 bytes, pitches 256 and 65536.
        const tex_t s = texture(TRACKED + 0x8000000, F_RGBA8, 32, 64, NVN_TEXTURE_TARGET_3D, 3);
        const NVNcopyRegion box{0, 0, 0, 32, 64, 3};
        CHILD_CHECK(vk_texture_texel_span(&s, nullptr, &box, 256, 65536) == 2 * 65536 + 63 * 256 + 128);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: ReadTexels: invalid region 2,0,0 4x4x1 (format 0x42)")) << r.err;
}

// WriteTexels into a mirrored texture the GPU never wrote changes guest memory only; its next bind
// uploads it. ReadTexels of it reads the storage.
TEST(VkTexGpu, WriteTexelsIntoAMirroredTextureReachesTheImageAtItsNextBind) {
    const ChildRun r = run({}, [] {
        static tex_t t;
        t = texture(TRACKED + 0x3000000, F_RGBA8, 16, 16);
        memset(host_at((uint64_t)t.mem, t.L.size), 0x22, t.L.size);
        vk_texture_register(7, &t, nullptr);
        vk_texture_new_submit();
        vk_texture_lock();
        const VkTexImage* im = vk_texture_by_id_locked(7, nullptr, nullptr);
        vk_texture_unlock();
        CHILD_CHECK(im && im->mirrored);
        if (!im) return;
        const NVNcopyRegion box{4, 4, 0, 8, 8, 1};
        const Bytes in(8 * 8 * 4, 0x77);
        gfx_vulkan_backend.write_texels(&t, nullptr, &box, in.data(), 0, 0);
        Bytes out(in.size());
        gfx_vulkan_backend.read_texels(&t, nullptr, &box, out.data(), 0, 0);
        CHILD_CHECK(out == in);
        vk_texture_lock();
        CHILD_CHECK(all_bytes(read_back(im, 4), 0x22));  // the image as it was
        vk_texture_unlock();
        VkTexUploadStats before;
        vk_texture_upload_stats(&before);
        vk_texture_new_submit();
        vk_texture_lock();
        vk_texture_by_id_locked(7, nullptr, nullptr);
        const Bytes img = read_back(im, 4);
        vk_texture_unlock();
        VkTexUploadStats after;
        vk_texture_upload_stats(&after);
        CHILD_CHECK(after.reuploads == before.reuploads + 1);
        CHILD_CHECK(img == stored(t));
        size_t sevens = 0;
        for (uint8_t b : img) sevens += b == 0x77;
        CHILD_CHECK(sevens == in.size());
    });
    expect_clean(r);
}

// With the gfx trace bit, each GPU write of a texture counts for the frame log: a presented
// texture cleared twice reads as written, with its two writes in the list of targets.
TEST(VkTexGpu, GpuWritesReachTheFrameLog) {
    const ChildRun r = run({{"KEZ_TRACE", "gfx"}}, [] {
        rt_trace |= RT_TRACE_GFX;
        static tex_t t;
        t = texture(GPU_WINDOW + 0x5000000, F_RGBA8, 32, 16);
        gpu_clear(&t, 1);
        gpu_clear(&t, 2);
        vk_exec_frame_log(&t, 7);
    });
    expect_clean(r);
    const std::string mem = hex(GPU_WINDOW + 0x5000000);
    EXPECT_TRUE(has_text(r.err, "present " + mem + " 32x16/0x25 written 1;")) << r.err;
    EXPECT_TRUE(has_text(r.err, " " + mem + ":32x16/0x25*2")) << r.err;
}

// WriteTexels into a mirrored texture the GPU wrote and has not yet written back: the GPU's
// texels reach the storage first, the box lands over them, in the storage and in the image.
TEST(VkTexGpu, WriteTexelsAfterAGpuWriteKeepsTheGpuTexels) {
    const ChildRun r = run({}, [] {
        static tex_t t;
        t = texture(TRACKED + 0x4000000, F_RGBA8, 64, 64);
        host_at((uint64_t)t.mem, t.L.size);
        new_frame();
        gpu_clear(&t, 0x40);
        CHILD_CHECK(vk_texture_cpu_stale((uint64_t)t.mem, t.L.size));
        const NVNcopyRegion box{8, 8, 0, 4, 4, 1};
        const Bytes in(4 * 4 * 4, 0x77);
        gfx_vulkan_backend.write_texels(&t, nullptr, &box, in.data(), 0, 0);
        CHILD_CHECK(!vk_texture_cpu_stale((uint64_t)t.mem, t.L.size));
        const Bytes s = stored(t);
        size_t grey = 0, sevens = 0;
        for (uint8_t b : s) grey += b == 0x40, sevens += b == 0x77;
        CHILD_CHECK(grey == s.size() - in.size() && sevens == in.size());
        vk_texture_lock();
        const Bytes img = read_back(vk_texture_get(&t), 4);
        vk_texture_unlock();
        CHILD_CHECK(img == s);
    });
    expect_clean(r);
}

// A void-extent ASTC block of one colour.
Bytes constant_block(const uint8_t rgba[4]) {
    Bytes b(16);
    const uint64_t lo = 0xFFFFFFFFFFFFFDFCull;
    memcpy(b.data(), &lo, 8);
    for (int c = 0; c < 4; c++) b[8 + 2 * c] = 0, b[9 + 2 * c] = rgba[c];
    return b;
}

// WriteTexels into an ASTC texture the image holds as BC3 (lavapipe samples no ASTC; its small
// heap turns the re-encode on): the box's blocks are decoded and encoded again, over the texels the
// image holds around a box off the 4 x 4 grid. A 24 x 24 texture of 6 x 6 blocks gets colour A
// whole, then colour B in the block at 6, 6.
TEST(VkTexGpu, WriteTexelsIntoAnAstcTextureHeldAsBc3) {
    const ChildRun r = run({}, [] {
        CHILD_CHECK(vk_astc_bc() == 1);
        const tex_t t = texture(GPU_WINDOW + 0x7000000, F_ASTC_6X6, 24, 24);
        const uint8_t A[4] = {200, 100, 50, 255}, B[4] = {20, 220, 120, 255};
        Bytes whole;
        for (int k = 0; k < 16; k++) {
            const Bytes b = constant_block(A);
            whole.insert(whole.end(), b.begin(), b.end());
        }
        const NVNcopyRegion all{0, 0, 0, 24, 24, 1}, one{6, 6, 0, 6, 6, 1};
        gfx_vulkan_backend.write_texels(&t, nullptr, &all, whole.data(), 0, 0);
        gfx_vulkan_backend.write_texels(&t, nullptr, &one, constant_block(B).data(), 0, 0);
        vk_texture_lock();
        const VkTexImage* im = vk_texture_get(&t);
        CHILD_CHECK(im && im->format == VK_FORMAT_BC3_UNORM_BLOCK);
        const Bytes blocks = read_back(im, 1);  // 6 x 6 blocks of 16 bytes: one byte a texel
        vk_texture_unlock();
        int bad = 0;
        for (uint32_t k = 0; k < 36; k++) {
            uint8_t px[16][4];
            bc3_decode_block(&blocks[k * 16], px);
            for (uint32_t p = 0; p < 16; p++) {
                const uint32_t x = k % 6 * 4 + p % 4, y = k / 6 * 4 + p / 4;
                const uint8_t* want = x >= 6 && x < 12 && y >= 6 && y < 12 ? B : A;
                for (int c = 0; c < 4; c++) bad += std::abs(px[p][c] - want[c]) > 8;
            }
        }
        CHILD_CHECK(bad == 0);
    });
    expect_clean(r);
}

// A new render target at the address of a GPU-written one of the same size takes its texels; with
// KEZ_TEX_ALIAS=0 it is filled from storage, which still holds zeros.
TEST(VkTexGpu, ANewRenderTargetTakesTheGpuWrittenTexels) {
    for (const char* alias : {"1", "0"}) {
        SCOPED_TRACE(alias);
        const ChildRun r = run({{"KEZ_TEX_ALIAS", alias}}, [&] {
            static tex_t a, b;
            a = texture(TRACKED + 0x4000000, F_RGBA8, 32, 32);
            b = texture(TRACKED + 0x4000000, F_RGBA8, 32, 32, NVN_TEXTURE_TARGET_2D, 1, NVN_TEXTURE_SWIZZLE_G);
            host_at((uint64_t)a.mem, a.L.size);
            new_frame();
            gpu_clear(&a, 0x5A);
            const VkTexImage* im = vk_texture_get(&b);
            CHILD_CHECK(im != nullptr);
            if (!im) return;
            vk_texture_lock();
            CHILD_CHECK(all_bytes(read_back(im, 4), alias[0] == '1' ? 0x5A : 0));
            vk_texture_unlock();
        });
        expect_clean(r);
    }
}

}  // namespace
