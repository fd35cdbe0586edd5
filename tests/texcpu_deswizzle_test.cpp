// Block-linear and pitch-linear copies. The copies are checked against a per-byte oracle written
// here from the block-addressing formula and the GOB bit tables (no piece offsets), over random
// descriptions (targets, plain, BC and ASTC formats, levels, layers, tile shifts, packaged shapes,
// minimal layouts) in both GOB layouts: whole levels each way, linear to block-linear and back,
// and boxes at any byte. Every refusal copies nothing; copies of the last level and layer of a
// storage that ends right before a page with no access stay inside it. Pure CPU.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "gpu/tex/tex_deswizzle.h"

namespace {

// The largest 32-bit value. As a dimension it drives size sums past 32 or 64 bits in the refusal
// cases, and as a level count it allows level 100 in the tile test.
constexpr uint32_t M = 0xFFFFFFFFu;
// These must agree with the numbers in the format mapping test: linear ASTC starts at 121 and sRGB
// ASTC at 135, so ASTC10x8_SRGB is 135 + 10 and ASTC12x12_SRGB is 135 + 13.
constexpr int R8 = 1, RG8 = 13, RGB8 = 25, RGBA8 = 37, RG32F = 22, RGB32F = 34, RGBA32F = 46, DXT1 = 65,
              DXT5 = 68, BC4 = 73, BC7 = 77, ASTC4x4 = 121, ASTC5x4 = 122, ASTC8x8 = 128, ASTC10x8_SRGB = 145,
              ASTC12x12_SRGB = 148;

// KEZ_GOB_X1 on or off, read again by the next copy.
void use_x1(bool on) {
    plat_setenv("KEZ_GOB_X1", on ? "1" : nullptr);
    // The setting is read once and then kept, so changing the environment alone would leave the
    // earlier layout in force.
    tex_deswizzle_settings_reset();
}

class TexDeswizzle : public ::testing::Test {
protected:
    // The setting belongs to the process, not to the test. gtest runs this even when an ASSERT
    // left the test early, so an X1 test can't leak its layout into the next one.
    void TearDown() override { use_x1(false); }
};

// Fields without a parameter (flags, stride, samples, pkg_block_h) stay 0, which gives a
// block-linear texture without an explicit stride. Tests that need another value set it on the
// result.
nvn_texdesc desc(int target, uint32_t w, uint32_t h, uint32_t d = 1, uint32_t levels = 1, int format = RGBA8) {
    nvn_texdesc x{};
    x.target = target;
    x.format = format;
    x.width = w;
    x.height = h;
    x.depth = d;
    x.levels = levels;
    return x;
}

// Whether a description has a usable layout is judged by the size: texture() draws again on 0, and
// the no-access page test asserts that it is above 0.
nvn_texlayout layout(const nvn_texdesc& d) {
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    return L;
}

std::string describe(const nvn_texdesc& d) {
    char s[160];
    // snprintf cuts the text at the buffer's size, so extreme dimensions can shorten the message
    // but not overrun s.
    snprintf(s, sizeof s, "target %d format %d %ux%ux%u levels %u flags %#x pkg %#x", d.target, d.format, d.width,
             d.height, d.depth, d.levels, d.flags, (unsigned)d.pkg_block_h);
    return s;
}

// --- The oracle -------------------------------------------------------------------------------

// Offset bit i of a byte inside a GOB is bit `bit` of x or of y.
struct Bit {
    // 'x' or 'y'; oracle_gob takes whatever isn't 'x' as y.
    char from;
    int bit;
};
// Entry i feeds offset bit i. Byte 16 of row 1 has x bit 4 and y bit 0 set; here they land at
// offset bits 6 and 4, which gives 64 + 16 = 80.
constexpr Bit DEFAULT_BITS[9] = {{'x', 0}, {'x', 1}, {'x', 2}, {'x', 3}, {'y', 0},
                                 {'y', 1}, {'x', 4}, {'y', 2}, {'x', 5}};
// Differs from the default in entries 5 and 6, where x bit 4 and y bit 1 change places. Byte 16 of
// row 1 then lies at 32 + 16 = 48 instead of 80.
constexpr Bit X1_BITS[9] = {{'x', 0}, {'x', 1}, {'x', 2}, {'x', 3}, {'y', 0}, {'x', 4}, {'y', 1}, {'y', 2}, {'x', 5}};

// Builds the offset one bit at a time, slow but easy to check by eye. The tables use x bits 0 to 5
// and y bits 0 to 2, so x must already be reduced modulo 64 and y modulo 8; higher bits would be
// dropped silently.
uint64_t oracle_gob(uint64_t x, uint64_t y, bool x1) {
    uint64_t o = 0;
    for (int i = 0; i < 9; i++) {
        const Bit& b = (x1 ? X1_BITS : DEFAULT_BITS)[i];
        o |= (((b.from == 'x' ? x : y) >> b.bit) & 1) << i;
    }
    return o;
}

struct Geo {
    // row_bytes is the length of a row of blocks without padding, rows counts block rows rather
    // than texel rows, and base is the level's distance from the start of the storage.
    uint64_t row_bytes, rows, slices, base;
    // Base-2 logarithms of the GOBs per block in height and in depth, after shrinking for this
    // level.
    unsigned th, td;
};

// Halves the block while the half still covers the dimension. With unit 8, shift 4 and 32 rows: 64
// covers 32, so shift 3; 32 covers 32, so shift 2; 16 doesn't, so it stops at blocks of 4 GOBs.
unsigned shrink(unsigned shift, uint64_t unit, uint64_t dim) {
    while (shift > 0 && (unit << (shift - 1)) >= dim) shift--;
    return shift;
}

// Rounds up, as a partly filled compression block or GOB still takes a whole one: 10 texels in
// blocks of 4 give 3. b must not be 0, and a must leave room for b - 1 below 2^64.
uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// One level of one layer, from the description and the layout's sizes and shifts.
Geo oracle_geo(const nvn_texdesc& d, unsigned level, unsigned layer) {
    int bw, bh;
    // Formats are measured in blocks: bw and bh are the block's size in texels and bpb its bytes.
    // A BC7 row of 50 texels is 13 blocks of 16 bytes, 208 bytes.
    const uint32_t bpb = nvn_fmt_bpb(d.format, &bw, &bh);
    const nvn_texlayout L = layout(d);
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such levels are taken as 0
    // first. The lower bound of 1 then keeps a dimension from vanishing in a long mip chain.
    auto dim = [&](uint32_t v) -> uint64_t { return std::max<uint64_t>(1, level < 32 ? v >> level : 0); };
    const bool one_d = d.target == NVN_TEXTURE_TARGET_1D || d.target == NVN_TEXTURE_TARGET_1D_ARRAY;
    Geo g;
    g.row_bytes = cdiv(dim(d.width), bw) * bpb;
    // Height doesn't count rows for the two 1D targets, so they have one row at each level
    // whatever the description says.
    g.rows = one_d ? 1 : cdiv(dim(d.height), bh);
    // Depth halves with the level for 3D alone; for the other targets a copy handles one slice of
    // one layer.
    g.slices = d.target == NVN_TEXTURE_TARGET_3D ? dim(d.depth) : 1;
    // The layout gives the shifts of the whole texture. Small levels use smaller blocks, so both
    // shifts are worked out again from this level's own rows and slices.
    g.th = shrink(L.tileH, 8, g.rows);
    g.td = shrink(L.tileD, 1, g.slices);
    // The layers follow one another layer_size apart, and each one holds its full mip chain, so
    // the level offset is counted from the layer's start.
    g.base = layer * L.layer_size + nvn_tex_level_offset(&d, level);
    return g;
}

// Where byte x of block row y of slice z lies, from the level's start.
uint64_t oracle_at(const Geo& g, uint64_t x, uint64_t y, uint64_t z, bool x1) {
    // A GOB is 512 bytes, 64 across by 8 rows, and a block stacks 2^th of them in height and 2^td
    // in depth. Blocks are one GOB wide.
    const uint64_t block = 512ull << (g.th + g.td);
    // Both counts round up, so partly used blocks at the right and bottom edges still take their
    // full place. A 444-byte row spans 7 blocks.
    const uint64_t across = cdiv(g.row_bytes, 64), block_rows = cdiv(g.rows, 8ull << g.th);
    // Block first, then the GOB in it, then the byte in the GOB. With 256-byte rows, 64 rows, th
    // 3, td 0 and the default bits, x 70, y 20, z 0 lies in block 1 (4096), GOB 2 (1024), at byte
    // 6 of row 4 (134): 5254 in total. In a deep block, one slice's GOBs all come before the next
    // slice's.
    return (across * ((z >> g.td) * block_rows + (y >> (g.th + 3))) + x / 64) * block +
           (((z % (1ull << g.td)) << g.th) + ((y >> 3) % (1ull << g.th))) * 512 + oracle_gob(x % 64, y % 8, x1);
}

// --- Random descriptions ----------------------------------------------------------------------

struct Gen {
    // Seeded by the caller with a constant, so a failing seed printed by the trace can be run
    // again with the same draws.
    std::mt19937 rng;
    explicit Gen(uint32_t seed) : rng(seed) {}
    // Both ends are included, so callers pass the last valid index and not the count. The C++
    // standard fixes the numbers of mt19937 but not those of the distribution, so another standard
    // library may draw other cases from the same seed.
    uint32_t in(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); }
    template <size_t N>
    int pick(const int (&a)[N]) {
        return a[in(0, N - 1)];
    }
    // A block-linear description of at most 2 MiB.
    nvn_texdesc texture() {
        // Targets that hold block-linear levels. Multisample and buffer targets are left out
        // because the copies refuse them; RefusalsCopyNothing covers those.
        static const int targets[] = {NVN_TEXTURE_TARGET_1D,       NVN_TEXTURE_TARGET_2D,
                                      NVN_TEXTURE_TARGET_3D,       NVN_TEXTURE_TARGET_1D_ARRAY,
                                      NVN_TEXTURE_TARGET_2D_ARRAY, NVN_TEXTURE_TARGET_RECTANGLE,
                                      NVN_TEXTURE_TARGET_CUBEMAP,  NVN_TEXTURE_TARGET_CUBEMAP_ARRAY};
        // Plain texels of 1, 2, 3, 4, 8, 12 and 16 bytes, then compressed blocks. The 3- and
        // 12-byte ones don't divide 64, so their texels straddle GOB borders.
        static const int formats[] = {R8,  RG8, RGB8,    RGBA8,   RG32F,   RGB32F,        RGBA32F,       DXT1,
                                      DXT5, BC4, BC7, ASTC4x4, ASTC5x4, ASTC8x8, ASTC10x8_SRGB, ASTC12x12_SRGB};
        for (;;) {
            nvn_texdesc d{};
            d.target = pick(targets);
            d.format = pick(formats);
            // Three draws in four stay at or below 160 and the rest go up to 700, which keeps most
            // textures small while still giving rows of many GOBs.
            d.width = in(1, in(0, 3) ? 160 : 700);
            d.height = d.target == NVN_TEXTURE_TARGET_1D_ARRAY ? in(1, 4) : in(1, in(0, 3) ? 120 : 400);
            d.depth = d.target == NVN_TEXTURE_TARGET_3D           ? in(1, 24)
                      : d.target == NVN_TEXTURE_TARGET_2D_ARRAY     ? in(1, 4)
                      : d.target == NVN_TEXTURE_TARGET_CUBEMAP_ARRAY ? in(1, 12)
                                                                     : 1;
            // Drawn without regard to the size, so a small texture can have more levels than
            // halvings. Its last levels then stay at one texel, which exercises the lower bound in
            // oracle_geo.
            d.levels = in(1, 10);
            // Two shifts of 0 to 5 packed in nibbles, plus 1 so that a packaged shape is never 0,
            // the value left when none is given. Shifts 3 and 2 give (3 | 2 << 4) + 1 = 0x24.
            if (in(0, 1)) d.pkg_block_h = 1 + (in(0, 5) | in(0, 5) << 4);
            if (!in(0, 3)) d.flags = NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT;
            const nvn_texlayout L = layout(d);
            // A size of 0 means that the description has no usable layout. The upper limit matters
            // for time, since the tests compare the storage byte by byte; a rejected draw is
            // simply replaced by the next one.
            if (L.size && L.size <= (2u << 20)) return d;
        }
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = (uint8_t)rng();
        return v;
    }
};

// Counts the bytes that differ, noting the first.
struct Diff {
    uint64_t n = 0;
    std::string first;
    // Collects mismatches rather than raising one gtest failure per byte, so a broken copy gives
    // one message with a count and the first position.
    void check(bool same, const char* what, uint64_t x, uint64_t y, uint64_t z) {
        if (same) return;
        // n goes up for each mismatch, but the text is built for the first one alone.
        if (!n++) first = std::string(what) + " at x " + std::to_string(x) + " y " + std::to_string(y) + " z " +
                          std::to_string(z);
    }
};

// --- Tests ------------------------------------------------------------------------------------

TEST_F(TexDeswizzle, GobLayoutsAndTheirSetting) {
    use_x1(false);
    // One GOB: 64-byte rows, 8 rows, both block shifts 0. x 16 gives 64 and y 1 gives 16.
    EXPECT_EQ(nvn_bl_offset(16, 1, 0, 64, 8, 0, 0), 80u);
    // Steps of 16 bytes set x bits 4 and 5. Bit 5 adds 256 in both layouts; bit 4 adds 64 by
    // default and 32 in X1.
    const uint64_t def[4] = {0, 64, 256, 320}, x1[4] = {0, 32, 256, 288};
    for (int k = 0; k < 4; k++) EXPECT_EQ(nvn_bl_offset(16 * k, 0, 0, 64, 8, 0, 0), def[k]) << k;
    plat_setenv("KEZ_GOB_X1", "1");  // read once: not seen until read again
    EXPECT_EQ(nvn_bl_offset(16, 1, 0, 64, 8, 0, 0), 80u);
    tex_deswizzle_settings_reset();
    EXPECT_EQ(nvn_bl_offset(16, 1, 0, 64, 8, 0, 0), 48u);
    for (int k = 0; k < 4; k++) EXPECT_EQ(nvn_bl_offset(16 * k, 0, 0, 64, 8, 0, 0), x1[k]) << k;
    // An explicit "0" has to select the default layout just as an unset variable does.
    plat_setenv("KEZ_GOB_X1", "0");
    tex_deswizzle_settings_reset();
    EXPECT_EQ(nvn_bl_offset(16, 1, 0, 64, 8, 0, 0), 80u);

    // Each layout places the 512 bytes of a GOB at 512 distinct offsets, exactly as its bit table.
    for (bool on : {false, true}) {
        use_x1(on);
        // One counter per offset. 512 bytes that each hit a different one of 512 offsets leave
        // every counter at 1, so no two bytes collide and no offset is left out.
        std::vector<int> seen(512);
        for (uint64_t y = 0; y < 8; y++)
            for (uint64_t x = 0; x < 64; x++) {
                const uint64_t o = nvn_bl_offset(x, y, 0, 64, 8, 0, 0);
                // Must stop the test on a mismatch: the oracle's value is below 512, and this
                // equality is what keeps the index into seen in range.
                ASSERT_EQ(o, oracle_gob(x, y, on)) << x << "," << y;
                seen[o]++;
            }
        for (int c : seen) EXPECT_EQ(c, 1);
    }
}

// Several threads read the setting for the first time at once; all see the same layout.
TEST_F(TexDeswizzle, SettingReadOnceAcrossThreads) {
    // Resets the setting without reading it, so the first read happens inside the threads below.
    use_x1(true);
    uint64_t got[4] = {};
    std::vector<std::thread> ts;
    // i is captured by value because the loop changes it while threads run. Each thread writes its
    // own element of got, which is read after the joins, so the test itself adds no data race.
    for (int i = 0; i < 4; i++) ts.emplace_back([&got, i] { got[i] = nvn_bl_offset(16, 1, 0, 64, 8, 0, 0); });
    for (auto& t : ts) t.join();
    for (uint64_t g : got) EXPECT_EQ(g, 48u);
}

// The level shapes that the copies take from the layout.
TEST_F(TexDeswizzle, LevelTilesLinearityAndStride) {
    // The expected shifts are written out rather than taken from shrink(), so this test doesn't
    // depend on the oracle.
    struct Tiles {
        nvn_texdesc d;
        unsigned level, th, td;
    } tiles[] = {
        {desc(NVN_TEXTURE_TARGET_2D, 256, 256, 1, 9), 0, 4, 0},
        {desc(NVN_TEXTURE_TARGET_2D, 256, 256, 1, 9), 3, 2, 0},  // 32 rows: blocks of 4 GOBs
        {desc(NVN_TEXTURE_TARGET_2D, 256, 256, 1, 9), 5, 0, 0},  // 8 rows: one GOB
        {desc(NVN_TEXTURE_TARGET_3D, 32, 32, 4, 3), 0, 0, 2},
        {desc(NVN_TEXTURE_TARGET_3D, 32, 32, 4, 3), 1, 0, 1},
        {desc(NVN_TEXTURE_TARGET_3D, 32, 32, 4, 3), 2, 0, 0},
        {desc(NVN_TEXTURE_TARGET_2D, 256, 256, 1, M), 100, 0, 0},  // past 32 halvings: 1 x 1
    };
    for (const Tiles& c : tiles) {
        // 99 is no expected shift, so an output that the call leaves unwritten fails the
        // comparison.
        unsigned th = 99, td = 99;
        nvn_tex_level_tiles(&c.d, c.level, &th, &td);
        EXPECT_EQ(th, c.th) << describe(c.d) << " level " << c.level;
        EXPECT_EQ(td, c.td) << describe(c.d) << " level " << c.level;
    }
    nvn_texdesc d = desc(NVN_TEXTURE_TARGET_2D, 10, 4);
    EXPECT_EQ(nvn_tex_is_linear(&d), 0);
    d.flags = NVN_TEXTURE_FLAGS_LINEAR;
    EXPECT_EQ(nvn_tex_is_linear(&d), 1);
    EXPECT_EQ(nvn_tex_linear_stride(&d), 64u);  // 40-byte rows to 32 bytes
    // Either flag alone makes a texture pitch-linear, but the stride differs: the same 40-byte row
    // takes 128 bytes as a render target and 64 without it.
    d.flags = NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET;
    EXPECT_EQ(nvn_tex_is_linear(&d), 1);
    EXPECT_EQ(nvn_tex_linear_stride(&d), 128u);
    // A stride in the description wins and is returned as given, even though 44 is no multiple of
    // 32.
    d.stride = 44;
    EXPECT_EQ(nvn_tex_linear_stride(&d), 44u);
    // The row is measured in blocks: 10 texels need 3 of them, 24 bytes, rounded up to 32. The
    // flags are 0 here, so the stride can be asked for without marking the texture linear.
    nvn_texdesc dxt = desc(NVN_TEXTURE_TARGET_2D, 10, 4, 1, 1, DXT1);
    EXPECT_EQ(nvn_tex_linear_stride(&dxt), 32u);  // 3 blocks of 8 bytes
    // 4294967295 texels of 16 bytes exceed a 32-bit stride; the answer must be 0 rather than a
    // truncated number.
    nvn_texdesc wide = desc(NVN_TEXTURE_TARGET_2D, M, 1, 1, 1, RGBA32F);
    EXPECT_EQ(nvn_tex_linear_stride(&wide), 0u);  // 64 GiB rows do not fit
}

// Whole levels to rows, rows to whole levels and back, and boxes, against the oracle.
TEST_F(TexDeswizzle, CopiesMatchTheOracle) {
#if defined(__SANITIZE_THREAD__)
    // The build without ThreadSanitizer runs it: one thread can race with nothing, and every
    // byte the oracle compares costs a shadow check.
    GTEST_SKIP() << "one thread comparing every byte: run without ThreadSanitizer";
#endif
    for (bool x1 : {false, true}) {
        use_x1(x1);
        for (uint32_t seed = 1; seed <= 48; seed++) {
            // Adding x1 gives each layout its own descriptions, so the two passes cover 96
            // different seeds in all.
            Gen gen(seed * 7919 + x1);
            const nvn_texdesc d = gen.texture();
            SCOPED_TRACE(describe(d) + (x1 ? " X1" : " default") + " seed " + std::to_string(seed));
            const nvn_texlayout L = layout(d);
            // Random bytes make a misplaced read visible: a wrong address gives the right value
            // about once in 256 times, and hardly ever over a whole row.
            const std::vector<uint8_t> storage = gen.bytes(L.size);
            const unsigned nlev = d.levels;

            for (unsigned level = 0; level < nlev; level++) {
                for (unsigned layer = 0; layer < L.layers; layer++) {
                    const Geo g = oracle_geo(d, level, layer);
                    size_t rb;
                    uint32_t rows, slices, bpb;
                    uint64_t base;
                    unsigned th, td;
                    // The shape is compared before any copying. These are ASSERTs because the
                    // buffers and addresses below are computed from g, and a disagreement would
                    // make later results meaningless.
                    ASSERT_EQ(nvn_deswizzle_geom(&d, level, layer, &rb, &rows, &slices, &base, &th, &td, &bpb), 0);
                    ASSERT_EQ(rb, g.row_bytes);
                    ASSERT_EQ(rows, g.rows);
                    ASSERT_EQ(slices, g.slices);
                    ASSERT_EQ(base, g.base);
                    ASSERT_EQ(th, g.th);
                    ASSERT_EQ(td, g.td);
                    ASSERT_EQ(bpb, nvn_fmt_bpb(d.format, nullptr, nullptr));

                    // Storage to rows, with padding between the rows left alone.
                    const size_t pitch = g.row_bytes + gen.in(0, 40);
                    std::vector<uint8_t> lin(pitch * g.rows * g.slices, 0xEE);
                    ASSERT_EQ(nvn_deswizzle(&d, level, layer, storage.data(), lin.data(), pitch), 0);
                    Diff diff;
                    for (uint64_t z = 0; z < g.slices; z++)
                        for (uint64_t y = 0; y < g.rows; y++) {
                            // Slices follow each other directly in the linear buffer, g.rows rows
                            // apart, with no extra gap between them.
                            const uint8_t* row = &lin[pitch * (g.rows * z + y)];
                            for (uint64_t x = 0; x < g.row_bytes; x++) {
                                const uint64_t at = g.base + oracle_at(g, x, y, z, x1);
                                // Keeps the oracle itself from reading past the storage, and shows
                                // that the computed level lies inside the layout's size.
                                ASSERT_LT(at, L.size);
                                diff.check(row[x] == storage[at], "deswizzle", x, y, z);
                            }
                            for (uint64_t x = g.row_bytes; x < pitch; x++)
                                diff.check(row[x] == 0xEE, "padding", x, y, z);
                        }
                    EXPECT_EQ(diff.n, 0u) << "level " << level << " layer " << layer << ": " << diff.first;
                }
            }

            // Rows to block-linear touch exactly the level's bytes, and come back the same.
            for (unsigned level = 0; level < nlev; level++) {
                // One random layer per level is enough here, because each check compares the
                // entire storage.
                const unsigned layer = gen.in(0, L.layers - 1);
                const Geo g = oracle_geo(d, level, layer);
                const size_t pitch = g.row_bytes + gen.in(0, 24);
                std::vector<uint8_t> lin = gen.bytes(pitch * g.rows * g.slices);
                // Both start from the same filler, so comparing them whole also catches writes to
                // block padding, to other levels and to other layers.
                std::vector<uint8_t> bl(L.size, 0xA5), expect(L.size, 0xA5);
                // Unlike nvn_deswizzle, this takes the level's own start and shape, so the base is
                // added here. The last argument 0 selects the direction from rows to block-linear.
                tex_bl_copy(bl.data() + g.base, lin.data(), pitch, g.row_bytes, (uint32_t)g.rows, (uint32_t)g.slices,
                            g.th, g.td, 0);
                for (uint64_t z = 0; z < g.slices; z++)
                    for (uint64_t y = 0; y < g.rows; y++)
                        for (uint64_t x = 0; x < g.row_bytes; x++)
                            expect[g.base + oracle_at(g, x, y, z, x1)] = lin[pitch * (g.rows * z + y) + x];
                EXPECT_TRUE(bl == expect) << "to block-linear, level " << level << " layer " << layer;
                std::vector<uint8_t> back(lin.size());
                ASSERT_EQ(nvn_deswizzle(&d, level, layer, bl.data(), back.data(), pitch), 0);
                Diff diff;
                // r counts rows across all slices. The padding is left out: lin holds random bytes
                // there that were never copied, while back holds zeros.
                for (uint64_t r = 0; r < g.rows * g.slices; r++)
                    for (uint64_t x = 0; x < g.row_bytes; x++)
                        diff.check(back[pitch * r + x] == lin[pitch * r + x], "round trip", x, r, 0);
                EXPECT_EQ(diff.n, 0u) << "level " << level << " layer " << layer << ": " << diff.first;
            }

            // Boxes at any byte, each way; the last ones wide and starting on a GOB (their first
            // bands whole, some GOBs wholly inside).
            for (int b = 0; b < 16; b++) {
                const unsigned level = gen.in(0, nlev - 1), layer = gen.in(0, L.layers - 1);
                const Geo g = oracle_geo(d, level, layer);
                const uint32_t z = gen.in(0, (uint32_t)g.slices - 1);
                // x may equal row_bytes, which leaves a width of 0. Empty boxes on the edge are
                // valid and must succeed.
                uint64_t x = gen.in(0, (uint32_t)g.row_bytes);
                // Odd boxes from 13 on start on a 64-byte GOB border, even ones from 12 on a
                // 16-byte border, which is the run of x that stays contiguous inside a GOB.
                if (b >= 12) x &= b % 2 ? ~63ull : ~15ull;
                // Below 12, boxes whose number isn't a multiple of 3 are at most 40 bytes wide, so
                // many lie within one or two GOBs. The others may reach to the row's end.
                const uint64_t wb = b % 3 && b < 12 ? gen.in(0, (uint32_t)std::min<uint64_t>(40, g.row_bytes - x))
                                                    : gen.in(0, (uint32_t)(g.row_bytes - x));
                uint32_t y = gen.in(0, (uint32_t)g.rows);
                if (b >= 12) y &= ~7u;
                const uint32_t h = gen.in(0, (uint32_t)g.rows - y);
                const size_t pitch = wb + gen.in(0, 20);
                SCOPED_TRACE("box level " + std::to_string(level) + " layer " + std::to_string(layer) + " x " +
                             std::to_string(x) + " y " + std::to_string(y) + " z " + std::to_string(z) + " wb " +
                             std::to_string(wb) + " h " + std::to_string(h));
                // The extra byte keeps the buffer from being empty when the box has no rows or the
                // pitch is 0.
                std::vector<uint8_t> out(pitch * h + 1, 0xEE);
                std::vector<uint8_t> st = storage;
                ASSERT_EQ(nvn_texels_box(&d, level, layer, x, y, z, wb, h, st.data(), out.data(), pitch, 1), 0);
                Diff diff;
                for (uint32_t i = 0; i < h; i++)
                    for (uint64_t j = 0; j < pitch; j++) {
                        // Bytes between wb and the pitch must keep the filler, so a copy that
                        // writes beyond the box's width is noticed.
                        const uint8_t want = j < wb ? storage[g.base + oracle_at(g, x + j, y + i, z, x1)] : 0xEE;
                        diff.check(out[pitch * i + j] == want, "box to rows", x + j, y + i, z);
                    }
                EXPECT_EQ(diff.n, 0u) << diff.first;
                EXPECT_TRUE(st == storage);

                const std::vector<uint8_t> in = gen.bytes(pitch * h);
                std::vector<uint8_t> expect = storage;
                for (uint32_t i = 0; i < h; i++)
                    for (uint64_t j = 0; j < wb; j++)
                        expect[g.base + oracle_at(g, x + j, y + i, z, x1)] = in[pitch * i + j];
                // One function serves both directions and takes the row buffer through a writable
                // pointer. Copying from a duplicate lets the test confirm that the source rows are
                // left unchanged.
                std::vector<uint8_t> src = in;
                // st still equals storage from the check above, so any difference from expect
                // comes from this call: a wrong place, a wrong byte or a write outside the box.
                ASSERT_EQ(nvn_texels_box(&d, level, layer, x, y, z, wb, h, st.data(), src.data(), pitch, 0), 0);
                EXPECT_TRUE(st == expect) << "box to storage";
                EXPECT_TRUE(src == in);
            }
        }
    }
}

// Pitch-linear storage: rows `stride` apart, level 0 of layer 0 only.
TEST_F(TexDeswizzle, PitchLinearRowsAndBoxes) {
    // Row length, row count and stride are written by hand, as oracle_geo describes block-linear
    // levels and can't be used here.
    struct Case {
        nvn_texdesc d;
        uint64_t row, rows, stride;
    };
    nvn_texdesc a = desc(NVN_TEXTURE_TARGET_2D, 10, 5);
    a.flags = NVN_TEXTURE_FLAGS_LINEAR;  // 40-byte rows, stride 64
    nvn_texdesc b = desc(NVN_TEXTURE_TARGET_RECTANGLE, 9, 10, 1, 1, DXT5);
    b.flags = NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET;
    b.stride = 100;  // 3 blocks of 16 bytes, 3 block rows
    nvn_texdesc c = desc(NVN_TEXTURE_TARGET_1D, 33, 7, 1, 1, RGB8);
    c.flags = NVN_TEXTURE_FLAGS_LINEAR;  // 99 bytes, one row whatever the height
    const Case cases[] = {{a, 40, 5, 64}, {b, 48, 3, 100}, {c, 99, 1, 128}};
    Gen gen(5);
    for (const Case& k : cases) {
        SCOPED_TRACE(describe(k.d));
        const nvn_texlayout L = layout(k.d);
        // The last row needs its own bytes but not a full stride. For the first case that is 64 *
        // 4 + 40 = 296.
        ASSERT_GE(L.size, k.stride * (k.rows - 1) + k.row);
        const std::vector<uint8_t> storage = gen.bytes(L.size);
        const size_t pitch = k.row + 3;
        std::vector<uint8_t> lin(pitch * k.rows, 0xEE);
        ASSERT_EQ(nvn_deswizzle(&k.d, 0, 0, storage.data(), lin.data(), pitch), 0);
        for (uint64_t y = 0; y < k.rows; y++) {
            EXPECT_EQ(memcmp(&lin[pitch * y], &storage[k.stride * y], k.row), 0) << y;
            EXPECT_EQ(lin[pitch * y + k.row], 0xEE) << y;
        }
        // A box off 16-byte boundaries, each way.
        const uint64_t x = 3, wb = k.row - 5;
        const uint32_t y = k.rows > 1 ? 1 : 0, h = (uint32_t)k.rows - y;
        std::vector<uint8_t> st = storage, out(wb * h);
        ASSERT_EQ(nvn_texels_box(&k.d, 0, 0, x, y, 0, wb, h, st.data(), out.data(), wb, 1), 0);
        for (uint32_t i = 0; i < h; i++) EXPECT_EQ(memcmp(&out[wb * i], &storage[x + k.stride * (y + i)], wb), 0);
        const std::vector<uint8_t> in = gen.bytes(wb * h);
        std::vector<uint8_t> expect = storage, src = in;
        for (uint32_t i = 0; i < h; i++) memcpy(&expect[x + k.stride * (y + i)], &in[wb * i], wb);
        ASSERT_EQ(nvn_texels_box(&k.d, 0, 0, x, y, 0, wb, h, st.data(), src.data(), wb, 0), 0);
        // Comparing the whole storage also covers the gaps between the rows, which a copy into
        // pitch-linear storage must not touch.
        EXPECT_TRUE(st == expect);
    }
}

// Each refusal answers -1 and copies nothing, either way.
TEST_F(TexDeswizzle, RefusalsCopyNothing) {
    nvn_texdesc ms = desc(NVN_TEXTURE_TARGET_2D_MULTISAMPLE, 64, 64);
    ms.samples = 4;
    nvn_texdesc ms_array = desc(NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY, 64, 64, 2);
    ms_array.samples = 2;
    // The sample count alone must cause a refusal, even when the target is a plain 2D one.
    nvn_texdesc samples_2d = desc(NVN_TEXTURE_TARGET_2D, 64, 64);
    samples_2d.samples = 4;
    // Two levels, so that level 1 exists in the description and is refused because the storage is
    // pitch-linear.
    nvn_texdesc lin = desc(NVN_TEXTURE_TARGET_2D, 10, 4, 1, 2);
    lin.flags = NVN_TEXTURE_FLAGS_LINEAR;  // 40-byte rows, stride 64
    nvn_texdesc lin_short = lin;
    lin_short.stride = 32;
    nvn_texdesc lin_array = lin;
    lin_array.target = NVN_TEXTURE_TARGET_2D_ARRAY;
    nvn_texdesc lin_ms = lin;
    lin_ms.samples = 2;
    nvn_texdesc lin_huge = desc(NVN_TEXTURE_TARGET_2D, M, M, 1, 1, RGBA32F);
    lin_huge.flags = NVN_TEXTURE_FLAGS_LINEAR;
    const nvn_texdesc rgba = desc(NVN_TEXTURE_TARGET_2D, 64, 64, 1, 2);  // 256-byte rows, 64 rows
    const nvn_texdesc vol = desc(NVN_TEXTURE_TARGET_3D, 32, 32, 4, 2);   // 2 slices at level 1
    // Each case has one thing wrong. The pitch covers the level's row and the box is 4 bytes at
    // the origin, so neither of them can be the cause of the refusal.
    struct Case {
        const char* what;
        nvn_texdesc d;
        unsigned level, layer;
        size_t pitch;  // for the whole level
        uint64_t x;
        uint32_t y, z;
        uint64_t wb;
        uint32_t h;  // for the box
    } cases[] = {
        {"level 3 of 2 levels", rgba, 3, 0, 256, 0, 0, 0, 4, 1},
        {"level 2 of 2 levels", rgba, 2, 0, 256, 0, 0, 0, 4, 1},
        {"layer 1 of a 2D texture", rgba, 0, 1, 256, 0, 0, 0, 4, 1},
        {"layer 2 of 2", desc(NVN_TEXTURE_TARGET_2D_ARRAY, 64, 64, 2), 0, 2, 256, 0, 0, 0, 4, 1},
        {"2D multisample", ms, 0, 0, 256, 0, 0, 0, 4, 1},
        {"2D multisample array", ms_array, 0, 0, 256, 0, 0, 0, 4, 1},
        {"2D with 4 samples", samples_2d, 0, 0, 256, 0, 0, 0, 4, 1},
        {"buffer", desc(NVN_TEXTURE_TARGET_BUFFER, 64, 1), 0, 0, 256, 0, 0, 0, 4, 1},
        {"unknown format", desc(NVN_TEXTURE_TARGET_2D, 64, 64, 1, 1, 0), 0, 0, 256, 0, 0, 0, 4, 1},
        {"layout past 64 bits", desc(NVN_TEXTURE_TARGET_3D, M, M, M, 1, RGBA32F), 0, 0, ~(size_t)0, 0, 0, 0, 4, 1},
        {"layout past 64 bits, layered", desc(NVN_TEXTURE_TARGET_2D_ARRAY, M, M, M, 1, RGBA32F), 0, 0, ~(size_t)0,
         0, 0, 0, 4, 1},
        {"pitch-linear level 1", lin, 1, 0, 40, 0, 0, 0, 4, 1},
        {"pitch-linear layer 1", lin, 0, 1, 40, 0, 0, 0, 4, 1},
        {"pitch-linear 2D array", lin_array, 0, 0, 40, 0, 0, 0, 4, 1},
        {"pitch-linear multisampled", lin_ms, 0, 0, 40, 0, 0, 0, 4, 1},
        {"pitch-linear stride short of the row", lin_short, 0, 0, 40, 0, 0, 0, 4, 1},
        {"pitch-linear layout past 64 bits", lin_huge, 0, 0, ~(size_t)0, 0, 0, 0, 4, 1},
    };
    // Two different fillers, so a copy in either direction would change one of the buffers.
    std::vector<uint8_t> storage(1 << 20, 0x11), rows(1 << 20, 0x22);
    const std::vector<uint8_t> storage0 = storage, rows0 = rows;
    for (const Case& c : cases) {
        size_t rb;
        uint32_t nrows, slices, bpb;
        uint64_t base;
        unsigned th, td;
        if (!nvn_tex_is_linear(&c.d)) {
            EXPECT_EQ(nvn_deswizzle_geom(&c.d, c.level, c.layer, &rb, &nrows, &slices, &base, &th, &td, &bpb), -1)
                << c.what;
        }
        for (int to_linear : {1, 0})
            EXPECT_EQ(nvn_texels_box(&c.d, c.level, c.layer, c.x, c.y, c.z, c.wb, c.h, storage.data(), rows.data(),
                                     64, to_linear),
                      -1)
                << c.what;
        EXPECT_EQ(nvn_deswizzle(&c.d, c.level, c.layer, storage.data(), rows.data(), c.pitch), -1) << c.what;
    }
    EXPECT_TRUE(storage == storage0);
    EXPECT_TRUE(rows == rows0);

    // A destination pitch short of the row; boxes past the level.
    EXPECT_EQ(nvn_deswizzle(&rgba, 0, 0, storage.data(), rows.data(), 255), -1);
    // One byte short of the 40-byte row, as 255 is for the 256-byte row above.
    EXPECT_EQ(nvn_deswizzle(&lin, 0, 0, storage.data(), rows.data(), 39), -1);
    // These descriptions, levels and layer are valid and the box alone is out of range. Some ends
    // wrap: x 2^64 - 3 plus 8 gives 5, and y 4294967295 plus 2 gives 1 in 32 bits, so a plain
    // comparison of the sum would accept them.
    struct Box {
        const char* what;
        nvn_texdesc d;
        unsigned level;
        uint64_t x;
        uint32_t y, z;
        uint64_t wb;
        uint32_t h;
    } boxes[] = {
        {"past the row", rgba, 0, 250, 0, 0, 7, 1},
        {"starting past the row", rgba, 0, 257, 0, 0, 0, 1},
        {"x + wb wrapping", rgba, 0, ~0ull - 2, 0, 0, 8, 1},
        {"past the rows", rgba, 0, 0, 60, 0, 4, 5},
        {"y + h past 32 bits", rgba, 0, 0, M, 0, 4, 2},
        {"past the rows of level 1", rgba, 1, 0, 31, 0, 4, 2},
        {"slice 1 of a 2D texture", rgba, 0, 0, 0, 1, 4, 1},
        {"slice 2 of 2 at level 1", vol, 1, 0, 0, 2, 4, 1},
        {"pitch-linear past the row", lin, 0, 38, 0, 0, 3, 1},
        {"pitch-linear past the rows", lin, 0, 0, 3, 0, 4, 2},
        {"pitch-linear slice 1", lin, 0, 0, 0, 1, 4, 1},
    };
    for (const Box& b : boxes)
        for (int to_linear : {1, 0})
            EXPECT_EQ(nvn_texels_box(&b.d, b.level, 0, b.x, b.y, b.z, b.wb, b.h, storage.data(), rows.data(), 64,
                                     to_linear),
                      -1)
                << b.what;
    EXPECT_TRUE(storage == storage0);
    EXPECT_TRUE(rows == rows0);
    // An empty box inside the level succeeds and copies nothing.
    EXPECT_EQ(nvn_texels_box(&rgba, 0, 0, 256, 64, 0, 0, 0, storage.data(), rows.data(), 64, 0), 0);
    // x 256 and y 64 lie just past the last byte and row. That is allowed for an empty box,
    // whereas x 257 above is refused even with no width.
    EXPECT_TRUE(storage == storage0);
}

// Storage that ends right before a page with no access: the last level and layer are copied
// each way, as a whole and as a box, without touching the page.
TEST_F(TexDeswizzle, StorageBeforeANoAccessPage) {
    const long page = sysconf(_SC_PAGESIZE);
    nvn_texdesc lin = desc(NVN_TEXTURE_TARGET_2D, 37, 21, 1, 1, RGB32F);
    lin.flags = NVN_TEXTURE_FLAGS_LINEAR;
    lin.stride = 37 * 12;  // the last row ends where the storage does
    nvn_texdesc full = desc(NVN_TEXTURE_TARGET_2D, 48, 40);
    full.pkg_block_h = 1;  // blocks of one GOB, every byte used: the level's last byte is the storage's
    nvn_texdesc bc7 = desc(NVN_TEXTURE_TARGET_2D, 50, 70, 1, 1, BC7);
    bc7.pkg_block_h = 1;  // 208-byte rows: a 16-byte tail in the last GOB
    const nvn_texdesc cases[] = {
        desc(NVN_TEXTURE_TARGET_2D, 37, 21, 1, 1, RGB32F),        // 444-byte rows: a 60-byte tail
        desc(NVN_TEXTURE_TARGET_2D_ARRAY, 37, 21, 3, 4, RGB32F),  // last level of the last layer
        desc(NVN_TEXTURE_TARGET_3D, 20, 9, 5, 3, RGB8),           // 3D, tails of 60 and 30 bytes
        desc(NVN_TEXTURE_TARGET_CUBEMAP, 30, 30, 1, 5, ASTC5x4),  // ASTC, 6 layers
        full,
        bc7,
        lin,
    };
    for (bool x1 : {false, true}) {
        use_x1(x1);
        for (const nvn_texdesc& d : cases) {
            SCOPED_TRACE(describe(d) + (x1 ? " X1" : ""));
            const nvn_texlayout L = layout(d);
            ASSERT_GT(L.size, 0u);
            // Rounded up to whole pages, because mprotect works on pages; one more page follows as
            // the barrier.
            const size_t span = (L.size + page - 1) / page * page;
            uint8_t* map = (uint8_t*)mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(map, MAP_FAILED);
            ASSERT_EQ(mprotect(map + span, page, PROT_NONE), 0);
            // The storage is pushed against the barrier, so an access even one byte past its end
            // faults at once. Its start is usually not page-aligned as a result.
            uint8_t* storage = map + span - L.size;
            memset(storage, 0x3C, L.size);
            // The last level of the last layer lies nearest to the barrier. Taking a level count
            // of 0 as 1 avoids wrapping to a huge level.
            const unsigned level = nvn_tex_is_linear(&d) ? 0 : std::max(d.levels, 1u) - 1;
            const unsigned layer = nvn_tex_is_linear(&d) ? 0 : L.layers - 1;
            uint64_t row, rows, slices = 1;
            if (nvn_tex_is_linear(&d)) {
                row = 37 * 12, rows = 21;
            } else {
                const Geo g = oracle_geo(d, level, layer);
                row = g.row_bytes, rows = g.rows, slices = g.slices;
            }
            std::vector<uint8_t> lin(row * rows * slices, 0x5A);
            EXPECT_EQ(nvn_deswizzle(&d, level, layer, storage, lin.data(), row), 0);
            for (uint32_t z = 0; z < slices; z++) {
                // Writes each slice in full, so stores next to the barrier are tried and not just
                // loads.
                EXPECT_EQ(nvn_texels_box(&d, level, layer, 0, 0, z, row, (uint32_t)rows, storage, lin.data(), row, 0), 0);
                // The very last byte of the slice alone: a copy that loads a wider piece and trims
                // it afterwards could touch the page here.
                EXPECT_EQ(nvn_texels_box(&d, level, layer, row - 1, (uint32_t)rows - 1, z, 1, 1, storage, lin.data(), 1, 1), 0);
            }
            if (!nvn_tex_is_linear(&d)) {
                const Geo g = oracle_geo(d, level, layer);
                tex_bl_copy(storage + g.base, lin.data(), row, row, (uint32_t)rows, (uint32_t)slices, g.th, g.td, 0);
                if (d.width == full.width && d.format == full.format) {
                    // Confirms that this case really ends at the barrier: 3 GOBs across by 5 down
                    // are 7680 bytes, and the last byte of the last row is at 7679 in both
                    // layouts.
                    EXPECT_EQ(g.base + oracle_at(g, row - 1, rows - 1, slices - 1, x1), L.size - 1);
                }
            }
            munmap(map, span + page);
        }
    }
}

}  // namespace
