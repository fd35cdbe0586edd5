// Texture and sampler pools, textures, views and samplers, called through the procedure table as
// the game calls them, against the spy back end: global IDs of registered pools (and the IDs the
// handles cannot carry), texture initialisation with its release and serial, packaged data,
// texel transfers with their size checks and the null back end's zeroed reads, views and
// samplers. Fatal paths run as death tests.
//
// The pool tables live for the process; only PoolIds registers texture pools, so under ctest
// (one process per test) its IDs start at 0.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn_harness.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_texture.h"

namespace nvn_texture_test {

namespace {

using namespace nvnh;

// The expected sizes and strides below come from these formats: RGBA8 takes 4 bytes a texel,
// RGBA32F 16 bytes a texel, and RGBA_DXT3 16 bytes for a block of 4x4 texels.
constexpr int RGBA8 = 37, RGBA32F = 46, RGBA_DXT3 = 67;

// Prints an address with %p so that the expected log lines can be built from the address an object
// happens to have in this run.
std::string hex(const void* p) {
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

// What the back end was last given, noted beside the harness spy (which keeps the call order).
struct Seen {
    // An ID of -1 means that nothing has been registered since the last reset; the refused
    // registration of ID -1 is therefore judged by the spy's call list, not by this field.
    int last_id = -1;
    // Holds the texture after texture_register and texture_release, but the parameter block, not
    // the sampler record, after sampler_register.
    const void* last_obj = nullptr;
    const view_t* last_view = nullptr;
    uint64_t last_addr = 0, last_size = 0;  // guest_written's range; the texel strides row, image
};
// The lambdas of noting_backend capture nothing, so they reach their record through this one
// shared object. A test that compares fields across several calls has to reset it, or it may read
// what an earlier call left.
Seen seen;

// Starts from a copy of the spy's table, so entries not replaced here stay the spy's own. Each
// replacement forwards to the spy first, which keeps spy_calls() complete, and then notes its
// arguments in seen.
GfxBackend noting_backend() {
    GfxBackend b = spy_backend;
    b.texture_register = [](int id, const tex_t* t, const view_t* v) {
        spy_backend.texture_register(id, t, v);
        seen.last_id = id;
        seen.last_obj = t;
        seen.last_view = v;
    };
    b.sampler_register = [](int id, const samp_par* p) {
        spy_backend.sampler_register(id, p);
        seen.last_id = id;
        seen.last_obj = p;
    };
    b.texture_release = [](const tex_t* t) {
        spy_backend.texture_release(t);
        seen.last_obj = t;
    };
    b.guest_written = [](uint64_t addr, uint64_t size) {
        spy_backend.guest_written(addr, size);
        seen.last_addr = addr;
        seen.last_size = size;
    };
    b.read_texels = [](const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* d, uint64_t row,
                       uint64_t img) {
        spy_backend.read_texels(t, v, r, d, row, img);
        seen.last_view = v;
        seen.last_addr = row;
        seen.last_size = img;
    };
    b.write_texels = [](const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* d, uint64_t row,
                        uint64_t img) {
        spy_backend.write_texels(t, v, r, d, row, img);
        seen.last_view = v;
        seen.last_addr = row;
        seen.last_size = img;
    };
    return b;
}

// Every test here begins with this call. The back end is static because its address is handed to
// gfx_backend_use and has to stay valid after this function returns. Tests that compare call lists
// also call spy_reset() once their own preparation is done.
void use() {
    setup();
    static const GfxBackend b = noting_backend();
    gfx_backend_use(&b);
    seen = Seen{};
}

// Integer and pointer arguments go in xs and float arguments in fs, as two separate lists, so a
// call such as SetLodClamp passes its builder in one and its limits in the other. The result is
// the whole 64-bit x[0], so comparisons also cover its upper half. Signed values are cast to
// uint64_t by the callers and arrive sign-extended.
uint64_t tcallx(const char* name, std::initializer_list<uint64_t> xs, std::initializer_list<float> fs = {}) {
    return call_as_is(name, xs, fs).x[0];
}

// A builder set to defaults, then to a 2D texture of w x h in the given format.
struct Builder {
    Obj o{128};
    // The defaults have to come first, since they would overwrite the size and format. What the
    // later calls leave alone is relied on as well: one level, depth 1 and the 2D target.
    Builder(uint32_t w, uint32_t h, int format) {
        tcallx("nvnTextureBuilderSetDefaults", {o.addr()});
        tcallx("nvnTextureBuilderSetSize2D", {o.addr(), w, h});
        tcallx("nvnTextureBuilderSetFormat", {o.addr(), (uint64_t)format});
    }
    tex_builder_t* b() { return o.as<tex_builder_t>(); }
};

// Requires every procedure of the group to have an entry of its own instead of its fallback. The
// fixed count catches a procedure that drops out of the group, which the loop alone would pass
// over; it has to be changed when the group gains or loses one.
TEST(NvnTexture, TheTextureGroupIsLive) {
    use();
    int n = 0;
    for (int i = 0; i < NVN_PROCS; i++) {
        const NvnProcInfo* p = nvn_proc_info(i);
        if (strcmp(p->group, "texture") != 0) continue;
        n++;
        EXPECT_NE(p->entry, p->fallback) << p->name;
    }
    EXPECT_EQ(n, 71);
}

TEST(NvnTexture, PoolIds) {
    use();
    // Pools are never forgotten: their storage stays allocated so no later object takes the
    // address of one.
    Obj& a = *new Obj(64);
    Obj& b = *new Obj(64);
    Obj& cross = *new Obj(64);
    Obj& exact = *new Obj(64);
    // Captures standard error for one call at a time, so each expected text covers that
    // initialisation only. The result is expected to be 1 even for the pool whose IDs do not fit.
    auto init = [](Obj& o, int count) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(tcallx("nvnTexturePoolInitialize", {o.addr(), 0, 0, (uint64_t)count}), 1u);
        return log_lines(testing::internal::GetCapturedStderr());
    };
    const std::string pa = hex(a.as<void>()), pb = hex(b.as<void>());
    EXPECT_EQ(init(a, 4096), "nvn: texture pool " + pa + ": 4096 ids at 0\n");
    EXPECT_EQ(init(b, 1024), "nvn: texture pool " + pb + ": 1024 ids at 4096\n");
    // A smaller count fits the range the pool already has, so it keeps base 0 and nothing is
    // logged.
    EXPECT_EQ(init(a, 2048), "");
    EXPECT_EQ(nvn_tex_pool_base(a.as<void>()), 0);
    // 8192 IDs do not fit the old range of 4096, so the pool moves behind b: 4096 + 1024 = 5120.
    // Its old range is not handed out again, and the next free ID becomes 5120 + 8192 = 13312.
    EXPECT_EQ(init(a, 8192), "nvn: texture pool " + pa + ": 8192 ids at 5120\n");
    EXPECT_EQ(nvn_tex_pool_base(a.as<void>()), 5120);
    EXPECT_EQ(nvn_tex_pool_base(b.as<void>()), 4096);
    EXPECT_EQ(a.as<dpool_t>()->n, 8192);
    // 13312 IDs are taken: one more than the rest crosses 0x100000, the rest itself fits.
    const int rest = NVN_TEX_IDS - 13312;
    // With 0x100000 IDs in all, rest is 1048576 - 13312 = 1035264. Asking for one more falls back
    // to base 0 and takes nothing from the free range, which the next pool shows by still starting
    // at 13312 and filling the space exactly.
    EXPECT_EQ(init(cross, rest + 1), "[RED] nvn: texture pool " + hex(cross.as<void>()) + " of " +
                                         std::to_string(rest + 1) +
                                         " ids does not fit after 13312: it shares ids with the first pool\n"
                                         "nvn: texture pool " + hex(cross.as<void>()) + ": " +
                                         std::to_string(rest + 1) + " ids at 0\n");
    EXPECT_EQ(init(exact, rest), "nvn: texture pool " + hex(exact.as<void>()) + ": " + std::to_string(rest) +
                                     " ids at 13312\n");
    EXPECT_EQ(nvn_tex_pool_base(exact.as<void>()), 13312);
    // A null or unregistered pool answers 0, which is also the first pool's base, so a base of 0
    // does not tell whether a pool is registered.
    EXPECT_EQ(nvn_tex_pool_base(nullptr), 0);
    Obj never(64);
    EXPECT_EQ(nvn_tex_pool_base(never.as<void>()), 0);

    // Registration adds the base; the pool's own count is not checked.
    Obj t(128);
    spy_reset();
    tcallx("nvnTexturePoolRegisterTexture", {a.addr(), 9000, t.addr(), 0});
    // The sum is 14120, past the end of this pool's range at 13311 and inside the range given to
    // exact. A view argument of 0 reaches the back end as a null view.
    EXPECT_EQ(seen.last_id, 5120 + 9000);
    EXPECT_EQ(seen.last_view, nullptr);

    // Four pools exist: 28 more fill the table, the 33rd stops the process.
    for (int i = 0; i < 28; i++) init(*new Obj(64), 0);
    Obj extra(64);
    // The initialisation runs in the death test's child process, so extra never enters this
    // process's table and may live on the stack. The first pool was initialised three times but
    // fills one slot, which is why 4 + 28 makes exactly 32.
    EXPECT_EXIT(tcallx("nvnTexturePoolInitialize", {extra.addr(), 0, 0, 1}), testing::ExitedWithCode(70),
                "nvn: more than 32 texture pools");
}

// The pool is never initialised, so its base is 0 and the IDs in the table are the global IDs
// themselves. The rows sit on both sides of the limits, 0xFFFFF for textures and 4095 for
// samplers. Five rows are refused but only two lines are expected, one for each kind, naming the
// first refused ID; reordering the rows changes the expected text.
TEST(NvnTexture, RegistrationsOutsideTheIdSpaceAreSkippedAndLoggedOnce) {
    use();
    Obj unregistered(64), t(128), v(16), s(96);
    struct Case {
        const char* proc;
        int64_t id;
        bool registered;
    } cases[] = {
        {"nvnTexturePoolRegisterTexture", 0xFFFFF, true},  {"nvnTexturePoolRegisterTexture", 0x100000, false},
        {"nvnTexturePoolRegisterImage", -1, false},        {"nvnTexturePoolRegisterImage", 7, true},
        {"nvnSamplerPoolRegisterSampler", 4095, true},     {"nvnSamplerPoolRegisterSampler", 4096, false},
        {"nvnSamplerPoolRegisterSampler", -5, false},      {"nvnTexturePoolRegisterTexture", 0x7FFFFFFF, false},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        spy_reset();
        // Without this reset, a registration that never reached the back end could pass on the ID
        // or view of an earlier row.
        seen = Seen{};
        const bool sampler = strstr(c.proc, "Sampler") != nullptr;
        if (sampler)
            tcallx(c.proc, {unregistered.addr(), (uint64_t)c.id, s.addr()});
        else
            tcallx(c.proc, {unregistered.addr(), (uint64_t)c.id, t.addr(), v.addr()});
        const std::vector<std::string> want =
            c.registered ? std::vector<std::string>{sampler ? "sampler_register" : "texture_register"}
                         : std::vector<std::string>{};
        EXPECT_EQ(spy_calls(), want) << c.proc << " " << c.id;
        if (!c.registered) continue;
        EXPECT_EQ(seen.last_id, c.id);
        if (sampler) {
            // The back end is given the parameter block inside the sampler record, not the
            // record's own address.
            EXPECT_EQ(seen.last_obj, &s.as<samp_t>()->p);
        } else {
            EXPECT_EQ(seen.last_view, v.as<view_t>());
        }
    }
    const std::string p = hex(unregistered.as<void>());
    EXPECT_EQ(log_lines(testing::internal::GetCapturedStderr()),
              "[RED] nvn: texture id 1048576 of pool " + p +
                  " is outside the 1048576 global ids: not registered (logged once)\n"
                  "[RED] nvn: sampler id 4096 of pool " + p +
                  " is outside the 4096 global ids: not registered (logged once)\n");
}

// The first initialisation makes no back-end call. The second finds a live texture in the same
// record, releases it once and takes a larger serial, so the two contents at one address can be
// told apart. Of the two finalisations only the first releases, because it clears the magic; the
// serial stays non-zero. The size is 16 x 16 x 4 = 1024 bytes.
TEST(NvnTexture, InitializeTwiceReleasesOnceAndTakesAHigherSerial) {
    use();
    Builder b(16, 16, RGBA8);
    Obj t(128);
    spy_reset();
    EXPECT_EQ(tcallx("nvnTextureInitialize", {t.addr(), b.o.addr()}), 1u);
    const uint64_t first = t.as<tex_t>()->serial;
    EXPECT_NE(first, 0u);
    EXPECT_EQ(spy_calls(), std::vector<std::string>{});
    EXPECT_EQ(tcallx("nvnTextureInitialize", {t.addr(), b.o.addr()}), 1u);
    EXPECT_EQ(spy_calls(), std::vector<std::string>{"texture_release"});
    EXPECT_EQ(seen.last_obj, t.as<void>());
    EXPECT_GT(t.as<tex_t>()->serial, first);
    EXPECT_EQ(t.as<tex_t>()->L.size, 1024u);
    EXPECT_EQ(tcallx("nvnTextureGetStorageSize", {t.addr()}), 1024u);
    tcallx("nvnTextureFinalize", {t.addr()});
    tcallx("nvnTextureFinalize", {t.addr()});
    EXPECT_EQ(spy_calls(), (std::vector<std::string>{"texture_release", "texture_release"}));
    EXPECT_EQ(t.as<tex_t>()->magic, 0u);
    EXPECT_NE(t.as<tex_t>()->serial, 0u);
}

TEST(NvnTexture, PackagedDataIsCopiedOnlyInsideItsPool) {
    use();
    std::vector<uint8_t> storage(2048), pkg(1024);
    // The pattern runs through all 256 byte values before it repeats and differs from the zeroed
    // storage, so a missing copy, or one shifted by less than 256 bytes, fails the comparison.
    for (size_t i = 0; i < pkg.size(); i++) pkg[i] = (uint8_t)(i * 7 + 1);
    Obj pool(256);
    pool_t* p = pool.as<pool_t>();
    p->magic = NVN_MAGIC_POOL;
    // The extra high bits are there to be dropped: the texture's pool_flags must hold the
    // CPU_CACHED flag alone.
    p->flags = NVN_MEMORY_POOL_FLAGS_CPU_CACHED | 0x30000;
    p->mem = p->game_mem = storage.data();
    p->size = storage.size();
    Builder b(16, 16, RGBA8);  // 1024 bytes
    tcallx("nvnTextureBuilderSetPackagedTextureData", {b.o.addr(), ga(pkg.data())});
    Obj t(128);
    // Both offsets fit the 2048-byte pool; the second is the last that does, as 1024 + 1024 ends
    // exactly at its size.
    for (int64_t off : {0, 1024}) {
        tcallx("nvnTextureBuilderSetStorage", {b.o.addr(), pool.addr(), (uint64_t)off});
        // Ends the texture of the previous round before the spy is reset. Otherwise the
        // initialisation below would release it, and texture_release would appear in the call list
        // beside guest_written.
        tcallx("nvnTextureFinalize", {t.addr()});
        spy_reset();
        tcallx("nvnTextureInitialize", {t.addr(), b.o.addr()});
        EXPECT_EQ(memcmp(storage.data() + off, pkg.data(), pkg.size()), 0);
        EXPECT_EQ(spy_calls(), std::vector<std::string>{"guest_written"});
        EXPECT_EQ(seen.last_addr, ga(storage.data() + off));
        EXPECT_EQ(seen.last_size, 1024u);
        EXPECT_EQ(t.as<tex_t>()->pool_flags, NVN_MEMORY_POOL_FLAGS_CPU_CACHED);
        EXPECT_EQ(t.as<tex_t>()->mem, storage.data() + off);
    }
    // 1025 runs one byte past the end, -1 arrives as a huge unsigned value, and 4096 starts beyond
    // the end, where an unsigned size minus offset would wrap round to a large remainder.
    for (int64_t off : {1025, -1, 4096}) {
        tcallx("nvnTextureBuilderSetStorage", {b.o.addr(), pool.addr(), (uint64_t)off});
        EXPECT_EXIT(tcallx("nvnTextureInitialize", {t.addr(), b.o.addr()}), testing::ExitedWithCode(70),
                    "nvn: packaged texture data exceeds its pool")
            << off;
    }
    // Moves the pool's memory to the GPU-only address range while its size stays at 2048. Offset 0
    // fits that size, so the stop can only come from the kind of memory, as the message shows.
    p->mem = (uint8_t*)NVN_GPU_ONLY_LO;
    tcallx("nvnTextureBuilderSetStorage", {b.o.addr(), pool.addr(), 0});
    EXPECT_EXIT(tcallx("nvnTextureInitialize", {t.addr(), b.o.addr()}), testing::ExitedWithCode(70),
                "nvn: packaged texture data without CPU-visible storage");
}

// A texture record of the format, initialised through the procedures.
struct Texture {
    Obj o{128};
    // The builder lives only as long as this constructor, so later calls rely on what the texture
    // record itself holds. No storage is set; the users of this type look at transfer arguments
    // and checks, not at texture contents.
    Texture(uint32_t w, uint32_t h, int format) {
        Builder b(w, h, format);
        tcallx("nvnTextureInitialize", {o.addr(), b.o.addr()});
    }
    tex_t* t() { return o.as<tex_t>(); }
};

// Ten texels cover 3 blocks of 4, so a tight row is 3 x 16 = 48 bytes and a tight image 3 rows x
// 48 = 144. Strides of 0 select these values, while larger ones such as 64 and 1000 are passed on
// unchanged.
TEST(NvnTexture, TexelTransfersUseBlockRowsAndStrides) {
    use();
    Texture dxt3(64, 64, RGBA_DXT3);
    NVNcopyRegion r{0, 0, 0, 10, 10, 1};
    std::vector<uint8_t> data(4096);
    spy_reset();
    tcallx("nvnTextureReadTexels", {dxt3.o.addr(), 0, ga(&r), ga(data.data())});
    EXPECT_EQ(spy_calls(), std::vector<std::string>{"read_texels"});
    EXPECT_EQ(seen.last_addr, 48u);
    EXPECT_EQ(seen.last_size, 144u);
    tcallx("nvnTextureReadTexelsStrided", {dxt3.o.addr(), 0, ga(&r), ga(data.data()), 64, 1000});
    EXPECT_EQ(seen.last_addr, 64u);
    EXPECT_EQ(seen.last_size, 1000u);
    tcallx("nvnTextureReadTexelsStrided", {dxt3.o.addr(), 0, ga(&r), ga(data.data()), 0, 0});
    EXPECT_EQ(seen.last_addr, 48u);
    EXPECT_EQ(seen.last_size, 144u);

    // The null back end zeroes the 3 block rows of each image, not 10 texel rows.
    std::vector<uint8_t> dst(2 * 200, 0xAA);
    NVNcopyRegion two{0, 0, 0, 10, 10, 2};
    // With an image stride of 200, the 144 bytes of block data in both images are zeroed and the
    // 56 bytes between them and the next image keep their 0xAA.
    gfx_null_backend.read_texels(dxt3.t(), nullptr, &two, dst.data(), 48, 200);
    for (size_t i = 0; i < dst.size(); i++) EXPECT_EQ(dst[i], (i % 200) < 144 ? 0 : 0xAA) << i;
    std::vector<uint8_t> flat(64, 0xAA);
    // Height 0 and depth 0 still clear one block row of one image: 4 texels are one block, so 16
    // bytes become zero and the other 48 stay.
    NVNcopyRegion empty{0, 0, 0, 4, 0, 0};
    gfx_null_backend.read_texels(dxt3.t(), nullptr, &empty, flat.data(), 16, 16);
    for (size_t i = 0; i < flat.size(); i++) EXPECT_EQ(flat[i], i < 16 ? 0 : 0xAA) << i;
}

// Writing is accepted through a view whose format was never set and through one that names the
// texture's own format; a different format stops the process. The explicit strides 16 and 64 are
// exactly the tight ones for 4x4 texels of 4 bytes, so equality has to pass the size check.
TEST(NvnTexture, WriteTexelsThroughViews) {
    use();
    Texture t(16, 16, RGBA8);
    NVNcopyRegion r{0, 0, 0, 4, 4, 1};
    std::vector<uint8_t> data(64);
    Obj v(16);
    tcallx("nvnTextureViewSetDefaults", {v.addr()});
    tcallx("nvnTextureViewSetLevels", {v.addr(), 0, 1});
    spy_reset();
    tcallx("nvnTextureWriteTexels", {t.o.addr(), v.addr(), ga(&r), ga(data.data())});
    tcallx("nvnTextureViewSetFormat", {v.addr(), RGBA8});
    tcallx("nvnTextureWriteTexelsStrided", {t.o.addr(), v.addr(), ga(&r), ga(data.data()), 16, 64});
    EXPECT_EQ(spy_calls(), (std::vector<std::string>{"write_texels", "write_texels"}));
    EXPECT_EQ(seen.last_view, v.as<view_t>());
    tcallx("nvnTextureViewSetFormat", {v.addr(), 56});
    EXPECT_EXIT(tcallx("nvnTextureWriteTexels", {t.o.addr(), v.addr(), ga(&r), ga(data.data())}),
                testing::ExitedWithCode(70), "nvn: WriteTexels: format-reinterpreting view not supported");
    // Reading through it is the back end's business.
    spy_reset();
    tcallx("nvnTextureReadTexels", {t.o.addr(), v.addr(), ga(&r), ga(data.data())});
    EXPECT_EQ(spy_calls(), std::vector<std::string>{"read_texels"});
}

// Sizes in 64 bits: a row of 2^28 16-byte texels is 2^32 bytes, 0 in 32 bits, which a row stride
// of 16 would have passed.
TEST(NvnTexture, TexelTransferChecksStop) {
    use();
    Texture f32(16, 16, RGBA32F);
    Obj bad(128);
    // Copies a valid record whole and clears only its format, so the stop comes from the format
    // check and not from an uninitialised texture.
    memcpy(bad.as<void>(), f32.o.as<void>(), 128);
    bad.as<tex_t>()->d.format = 0;
    std::vector<uint8_t> data(64);
    // A tight 4x4 region of RGBA32F needs 64 bytes a row and 256 an image, so strides of 63 and
    // 255 are each one short while the 0 beside them selects the tight value. In the second row,
    // 2^28 rows of 64 bytes make 2^34, which is also 0 in 32 bits and would pass an image stride
    // of 64. Negative extents are reported with all three dimensions.
    struct Case {
        const char* proc;
        uint64_t tex;
        NVNcopyRegion r;
        uint64_t row, img;
        const char* message;
    } cases[] = {
        {"nvnTextureReadTexelsStrided", f32.o.addr(), {0, 0, 0, 1 << 28, 1, 1}, 16, 16,
         "nvn: ReadTexels: stride smaller than the region"},
        {"nvnTextureWriteTexelsStrided", f32.o.addr(), {0, 0, 0, 4, 1 << 28, 1}, 64, 64,
         "nvn: WriteTexels: stride smaller than the region"},
        {"nvnTextureReadTexelsStrided", f32.o.addr(), {0, 0, 0, 4, 4, 1}, 63, 0,
         "nvn: ReadTexels: stride smaller than the region"},
        {"nvnTextureReadTexelsStrided", f32.o.addr(), {0, 0, 0, 4, 4, 1}, 0, 255,
         "nvn: ReadTexels: stride smaller than the region"},
        {"nvnTextureReadTexelsStrided", f32.o.addr(), {0, 0, 0, -1, 4, 1}, 0, 0,
         "nvn: ReadTexels: negative region -1x4x1"},
        {"nvnTextureWriteTexelsStrided", f32.o.addr(), {0, 0, 0, 4, -2, 1}, 0, 0,
         "nvn: WriteTexels: negative region 4x-2x1"},
        {"nvnTextureReadTexelsStrided", f32.o.addr(), {0, 0, 0, 4, 4, -3}, 0, 0,
         "nvn: ReadTexels: negative region 4x4x-3"},
        {"nvnTextureWriteTexelsStrided", bad.addr(), {0, 0, 0, 4, 4, 1}, 0, 0, "nvn: WriteTexels: unknown format 0"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(tcallx(c.proc, {c.tex, 0, ga(&c.r), ga(data.data()), c.row, c.img}), testing::ExitedWithCode(70),
                    c.message)
            << c.message;
}

TEST(NvnTexture, BuilderSettersAndQueries) {
    use();
    Builder b(16, 24, RGBA8);
    tex_builder_t* x = b.b();
    EXPECT_EQ(x->d.target, NVN_TEXTURE_TARGET_2D);
    EXPECT_EQ(x->d.depth, 1u);
    EXPECT_EQ(x->d.levels, 1u);
    // The 24 rows of 64 bytes are only 1536 bytes, but the block-linear layout rounds them up to
    // 32 rows, which gives 2048.
    EXPECT_EQ(tcallx("nvnTextureBuilderGetStorageSize", {b.o.addr()}), 2048u);
    EXPECT_EQ(tcallx("nvnTextureBuilderGetStorageAlignment", {b.o.addr()}), 512u);
    EXPECT_EQ(tcallx("nvnTextureBuilderGetStorageClass", {b.o.addr()}), 1u);
    tcallx("nvnTextureBuilderSetSwizzle", {b.o.addr(), 5, 4, 1, 0});
    EXPECT_EQ(x->d.swizzle_r, 5u);
    EXPECT_EQ(x->d.swizzle_a, 0u);
    // The first layout byte plus one is kept as the packaged block height: 0x22 becomes 0x23, and
    // 0xFF becomes 0, the value of a builder without a packaged shape, although has_layout is
    // still 1.
    uint8_t layout[8] = {0xFF, 1, 2, 3, 4, 5, 6, 7};
    tcallx("nvnTextureBuilderSetPackagedTextureLayout", {b.o.addr(), ga(layout)});
    EXPECT_EQ(x->has_layout, 1u);
    EXPECT_EQ(x->d.pkg_block_h, 0u);  // 0xFF + 1 wraps
    layout[0] = 0x22;
    tcallx("nvnTextureBuilderSetPackagedTextureLayout", {b.o.addr(), ga(layout)});
    EXPECT_EQ(x->d.pkg_block_h, 0x23u);
    // A null layout clears has_layout and the block height but leaves the copied bytes in place,
    // so readers have to go by has_layout, not by the bytes. The swizzle set earlier must survive
    // as well.
    tcallx("nvnTextureBuilderSetPackagedTextureLayout", {b.o.addr(), 0});
    EXPECT_EQ(x->has_layout, 0u);
    EXPECT_EQ(x->d.pkg_block_h, 0u);
    EXPECT_EQ(x->layout[0], 0x22u);
    EXPECT_EQ(x->d.swizzle_r, 5u);
    tcallx("nvnTextureBuilderSetTarget", {b.o.addr(), NVN_TEXTURE_TARGET_BUFFER});
    EXPECT_EQ(tcallx("nvnTextureBuilderGetStorageClass", {b.o.addr()}), 0u);
    tcallx("nvnTextureBuilderSetFormat", {b.o.addr(), 0});
    testing::internal::CaptureStderr();
    EXPECT_EQ(tcallx("nvnTextureBuilderGetStorageSize", {b.o.addr()}), 0u);
    EXPECT_EQ(log_lines(testing::internal::GetCapturedStderr()), "nvn: TextureBuilderGetStorageSize: unknown format 0\n");
    // Mode 0 is accepted: the check is that this call returns, whereas mode 1 stops the process in
    // InvalidParametersStop.
    tcallx("nvnTextureBuilderSetDepthStencilMode", {b.o.addr(), 0});
}

// Sample counts: 0, 1 and the powers of two up to 16 are stored; any other count is refused with
// a line and the builder keeps its count.
TEST(NvnTexture, BuilderSampleCounts) {
    use();
    Builder b(16, 16, RGBA8);
    tex_builder_t* x = b.b();
    // The order of the rows matters, because a refused count expects the one accepted before it: 3
    // leaves 4, 32 and -2 leave 16, and 6 leaves 1. A row counts as refused when its two numbers
    // differ.
    const struct {
        int64_t n;
        int32_t kept;
    } rows[] = {{4, 4}, {3, 4}, {0, 0}, {16, 16}, {32, 16}, {-2, 16}, {1, 1}, {6, 1}, {8, 8}, {2, 2}};
    std::string want;
    for (const auto& w : rows) {
        testing::internal::CaptureStderr();
        tcallx("nvnTextureBuilderSetSamples", {b.o.addr(), (uint64_t)w.n});
        const std::string got = log_lines(testing::internal::GetCapturedStderr());
        EXPECT_EQ(x->d.samples, w.kept) << w.n;
        const bool refused = w.n != w.kept;
        EXPECT_EQ(got, refused ? "nvn: TextureBuilderSetSamples(" + std::to_string(w.n) +
                                     ") refused: not 0, 1, 2, 4, 8 or 16 samples\n"
                               : "")
            << w.n;
        EXPECT_EQ(tcallx("nvnTextureBuilderGetSamples", {b.o.addr()}), (uint64_t)(uint32_t)w.kept);
    }
}

// One face of the 64x64 cube with 7 levels takes 24576 bytes, and its level 0 takes 64 x 64 x 4 =
// 16384. A view starting at layer 2 and level 1 is therefore at 2 x 24576 + 16384 = 65536. The
// layer and level counts do not enter the offset, and a missing view or one left at its defaults
// gives 0.
TEST(NvnTexture, ViewOffsets) {
    use();
    Obj t(128);
    {
        Obj b(128);
        tcallx("nvnTextureBuilderSetDefaults", {b.addr()});
        tcallx("nvnTextureBuilderSetTarget", {b.addr(), NVN_TEXTURE_TARGET_CUBEMAP});
        tcallx("nvnTextureBuilderSetSize2D", {b.addr(), 64, 64});
        tcallx("nvnTextureBuilderSetLevels", {b.addr(), 7});
        tcallx("nvnTextureBuilderSetFormat", {b.addr(), RGBA8});
        tcallx("nvnTextureInitialize", {t.addr(), b.addr()});
    }
    Obj v(16);
    tcallx("nvnTextureViewSetDefaults", {v.addr()});
    EXPECT_EQ(tcallx("nvnTextureGetViewOffset", {t.addr(), 0}), 0u);
    EXPECT_EQ(tcallx("nvnTextureGetViewOffset", {t.addr(), v.addr()}), 0u);
    tcallx("nvnTextureViewSetLayers", {v.addr(), 2, 1});
    EXPECT_EQ(tcallx("nvnTextureGetViewOffset", {t.addr(), v.addr()}), 2u * 24576);
    tcallx("nvnTextureViewSetLevels", {v.addr(), 1, 2});
    EXPECT_EQ(tcallx("nvnTextureGetViewOffset", {t.addr(), v.addr()}), 2u * 24576 + 16384);
    // Both start at -1, which no expected answer uses, so an output the procedure leaves unwritten
    // shows up.
    int32_t first = -1, n = -1;
    EXPECT_EQ(tcallx("nvnTextureViewGetLayers", {v.addr(), ga(&first), ga(&n)}), 1u);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(n, 1);
}

TEST(NvnTexture, SamplersCopyTheirBuilder) {
    use();
    Obj b(96), s(96);
    tcallx("nvnSamplerBuilderSetDefaults", {b.addr()});
    const samp_par& p = b.as<samp_builder_t>()->p;
    EXPECT_EQ(p.minf, 4u);
    EXPECT_EQ(p.magf, 1u);
    EXPECT_EQ(p.wr, 1u);
    EXPECT_EQ(p.cmp_func, 2u);
    EXPECT_EQ(p.lod_min, -1000.0f);
    EXPECT_EQ(p.lod_max, 1000.0f);
    EXPECT_EQ(p.aniso, 1.0f);
    // Only the low byte of each filter is kept: 0x102 reads back as 2 and 0x201 as 1.
    tcallx("nvnSamplerBuilderSetMinMagFilter", {b.addr(), 0x102, 0x201});
    tcallx("nvnSamplerBuilderSetLodClamp", {b.addr()}, {0.5f, 8.0f});
    tcallx("nvnSamplerBuilderSetMaxAnisotropy", {b.addr()}, {16.0f});
    const float border[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    tcallx("nvnSamplerBuilderSetBorderColor", {b.addr(), ga(border)});
    tcallx("nvnSamplerBuilderSetReductionFilter", {b.addr(), 2});
    int32_t minf = 0, magf = 0;
    tcallx("nvnSamplerBuilderGetMinMagFilter", {b.addr(), ga(&minf), ga(&magf)});
    EXPECT_EQ(minf, 2);
    EXPECT_EQ(magf, 1);
    EXPECT_EQ(tcallx("nvnSamplerInitialize", {s.addr(), b.addr()}), 1u);
    // From here on the values are read from the sampler's own record, which shows that the
    // initialisation carried the builder's settings over. Finalising clears the magic.
    const samp_t* x = s.as<samp_t>();
    EXPECT_EQ(x->magic, NVN_MAGIC_SMP);
    EXPECT_EQ(x->p.lod_min, 0.5f);
    EXPECT_EQ(x->p.lod_max, 8.0f);
    EXPECT_EQ(x->p.aniso, 16.0f);
    EXPECT_EQ(x->p.border[2], 0.75f);
    EXPECT_EQ(tcallx("nvnSamplerGetReductionFilter", {s.addr()}), 2u);
    tcallx("nvnSamplerFinalize", {s.addr()});
    EXPECT_EQ(x->magic, 0u);
}

TEST(NvnTexture, InvalidParametersStop) {
    use();
    Obj o(128);
    // The view rows pass 256 or 0x10000, one more than 8 or 16 bits can hold, so a value that
    // would be cut short stops instead. The first swizzle row holds two bad values, 6 and 9, and
    // the message names the first; 0xFFFFFFFF is reported unsigned.
    struct Case {
        const char* proc;
        std::vector<uint64_t> args;
        const char* message;
    } cases[] = {
        {"nvnTextureBuilderSetSwizzle", {2, 3, 6, 9}, "nvn: invalid texture swizzle 6"},
        {"nvnTextureBuilderSetSwizzle", {0xFFFFFFFF, 3, 4, 5}, "nvn: invalid texture swizzle 4294967295"},
        {"nvnTextureBuilderSetDepthStencilMode", {1}, "nvn: stencil-plane texture sampling is not implemented"},
        {"nvnTextureViewSetLevels", {0, 256}, "nvn: texture view levels 0/256"},
        {"nvnTextureViewSetLayers", {0x10000, 1}, "nvn: texture view layers 65536/1"},
        {"nvnTextureViewSetFormat", {0x10000}, "nvn: texture view format 65536"},
        {"nvnTextureViewSetTarget", {256}, "nvn: texture view target 256"},
        {"nvnSamplerBuilderSetReductionFilter", {3}, "nvn: invalid sampler reduction 3"},
    };
    for (const Case& c : cases) {
        // The one 128-byte object stands in for a builder, view or sampler builder, whichever the
        // procedure expects as its first argument. The case's own arguments follow it, and unused
        // places stay 0, so every row can be called with five.
        EXPECT_EXIT(
            {
                uint64_t x[5] = {o.addr()};
                for (size_t i = 0; i < c.args.size(); i++) x[i + 1] = c.args[i];
                call_as_is(c.proc, {x[0], x[1], x[2], x[3], x[4]});
            },
            testing::ExitedWithCode(70), c.message)
            << c.message;
    }
}

}  // namespace
}  // namespace nvn_texture_test
