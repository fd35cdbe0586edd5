// The CPU ASTC decoder against Arm's reference library (libastcenc), and its own rules.
//
// The reference's U8 output rounds (v * 255 / 65535) where this decoder keeps the top 8 bits of
// the 16-bit value, so it is not the oracle. Its F32 output passes every value through FP16 (11
// significant bits, truncated; 0xFFFF, and in sRGB any value whose top byte is 0xFF, comes back
// as 1.0), so min(floor(f * 65536) >> 8, 255) is exactly the top byte in both profiles: that byte
// is compared, with no tolerance, and the first test proves the mapping on every 16-bit constant.
// The reference's error colour is NaN in F32: a NaN texel stands for magenta.
//
// Named classes, checked against this decoder's own rules instead of the reference: blocks with
// an HDR endpoint mode (the texels of those partitions magenta, the others as the reference has
// them) and void-extent blocks (the top bytes of the constants when valid; magenta, and false,
// for the HDR flag, reserved bits other than 11, or extents neither all ones nor ordered).
//
// The corpus (astc_corpus.h) is made with the same library's compressor; random blocks are drawn
// with a fixed seed, most of them until the reference takes them as valid.
#include <astcenc.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "astc_corpus.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/tex/tex_astc_mt.h"

namespace {

using namespace astc_corpus;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer is here for the pool; the single-threaded comparisons run on a tenth.
constexpr size_t SCALE = 10;
#else
constexpr size_t SCALE = 1;
#endif

uint8_t top_byte(float f) {
    const int64_t v = (int64_t)std::floor((double)f * 65536.0) >> 8;
    return (uint8_t)(v > 255 ? 255 : v);
}

// The reference's decode of an image of tightly packed blocks as top bytes.
Bytes ref_decode(const Bytes& blocks, unsigned width, unsigned height, unsigned bw, unsigned bh, bool srgb) {
    std::vector<float> f((size_t)width * height * 4);
    void* slice = f.data();
    astcenc_image img{width, height, 1, ASTCENC_TYPE_F32, &slice};
    astcenc_context* c = ref_ctx(bw, bh, srgb);
    EXPECT_EQ(ASTCENC_SUCCESS, astcenc_decompress_image(c, blocks.data(), blocks.size(), &img, &RGBA, 0));
    astcenc_decompress_reset(c);
    Bytes out(f.size());
    for (size_t t = 0; t < f.size(); t += 4) {
        if (std::isnan(f[t]) || std::isnan(f[t + 1]) || std::isnan(f[t + 2]) || std::isnan(f[t + 3]))
            memcpy(&out[t], ASTC_MAGENTA, 4);
        else
            for (int c = 0; c < 4; ++c) out[t + c] = top_byte(f[t + c]);
    }
    return out;
}

Bytes decode_image(const Bytes& blocks, unsigned width, unsigned height, unsigned bw, unsigned bh, bool srgb) {
    Bytes out((size_t)width * height * 4);
    astc_decode_ldr(blocks.data(), width, height, bw, bh, srgb, out.data());
    return out;
}

bool is_void_extent(const uint8_t* b) { return (low64(b) & 0x1FF) == 0x1FC; }

// The decoder's own acceptance of a void extent, written out from the bits.
bool void_extent_valid(const uint8_t* b) {
    const uint64_t lo = low64(b);
    if (lo >> 9 & 1 || (lo >> 10 & 3) != 3) return false;
    const unsigned s0 = lo >> 12 & 0x1FFF, s1 = lo >> 25 & 0x1FFF, t0 = lo >> 38 & 0x1FFF, t1 = lo >> 51 & 0x1FFF;
    const bool all_ones = s0 == 0x1FFF && s1 == 0x1FFF && t0 == 0x1FFF && t1 == 0x1FFF;
    return all_ones || (s0 < s1 && t0 < t1);
}

bool hdr_mode(unsigned cem) { return cem == 2 || cem == 3 || cem == 7 || cem == 11 || cem == 14 || cem == 15; }

// What the reference's blocks showed, so a test can say the comparison reached every table.
struct Coverage {
    std::set<unsigned> colour_levels, weight_levels, partitions, cems;
    size_t dual = 0, hdr = 0, void_valid = 0, void_refused = 0, errors = 0, valid = 0;
};

struct Check {
    size_t blocks = 0, mismatched = 0;
    std::string first;
};

// Decodes the blocks as one image (width x height, clipped at the edges) and block by block, and
// checks every block: the image path and the block path agree, the block's result says whether
// it is valid, and its texels are the reference's, or its named class's rule.
void check_blocks(const Bytes& blocks, unsigned width, unsigned height, unsigned bw, unsigned bh, bool srgb,
                  Check& ck, Coverage* cov) {
    const unsigned nbx = (width + bw - 1) / bw, nby = (height + bh - 1) / bh;
    ASSERT_EQ(blocks.size(), (size_t)nbx * nby * 16);
    const Bytes ours = decode_image(blocks, width, height, bw, bh, srgb);
    const Bytes ref = ref_decode(blocks, width, height, bw, bh, srgb);
    astcenc_context* ctx = ref_ctx(bw, bh, srgb);
    for (unsigned by = 0; by < nby; ++by)
        for (unsigned bx = 0; bx < nbx; ++bx) {
            const uint8_t* b = &blocks[((size_t)by * nbx + bx) * 16];
            uint8_t single[144 * 4];
            const bool ok = astc_decode_block(b, bw, bh, srgb, single);
            bool want_ok;
            std::string cls;
            bool hdr_part[4] = {}, any_hdr = false;
            astcenc_block_info info;
            if (is_void_extent(b)) {
                want_ok = void_extent_valid(b);
                cls = "void extent";
                if (cov) ++(want_ok ? cov->void_valid : cov->void_refused);
            } else {
                ASSERT_EQ(ASTCENC_SUCCESS, astcenc_get_block_info(ctx, b, &info));
                want_ok = !info.is_error_block;
                if (want_ok)
                    for (unsigned p = 0; p < info.partition_count; ++p)
                        if (hdr_mode(info.color_endpoint_modes[p])) hdr_part[p] = any_hdr = true, cls = "HDR endpoint mode";
                if (cov) {
                    ++(want_ok ? cov->valid : cov->errors);
                    if (!cls.empty()) ++cov->hdr;
                    if (want_ok) {
                        cov->colour_levels.insert(info.color_level_count);
                        cov->weight_levels.insert(info.weight_level_count);
                        cov->partitions.insert(info.partition_count);
                        for (unsigned p = 0; p < info.partition_count; ++p) cov->cems.insert(info.color_endpoint_modes[p]);
                        cov->dual += info.is_dual_plane_block;
                    }
                }
            }
            std::string why;
            if (ok != want_ok) why = ok ? "decoded, expected invalid" : "invalid, expected decoded";
            for (unsigned y = 0; y < bh && why.empty(); ++y)
                for (unsigned x = 0; x < bw && why.empty(); ++x) {
                    const uint8_t* one = single + 4 * (y * bw + x);
                    const unsigned ix = bx * bw + x, iy = by * bh + y;
                    const bool inside = ix < width && iy < height;
                    const size_t at = ((size_t)iy * width + ix) * 4;
                    if (inside && memcmp(one, &ours[at], 4) != 0) why = "the image and the block differ";
                    const uint8_t* want;
                    uint8_t constant[4];
                    if (is_void_extent(b)) {
                        for (int c = 0; c < 4; ++c) constant[c] = b[9 + 2 * c];
                        want = want_ok ? constant : ASTC_MAGENTA;
                    } else if (any_hdr && hdr_part[info.partition_assignment[y * bw + x]]) {
                        want = ASTC_MAGENTA;
                    } else if (!inside) {
                        continue;
                    } else {
                        want = &ref[at];
                    }
                    if (why.empty() && memcmp(one, want, 4) != 0) {
                        char t[160];
                        snprintf(t, sizeof t, "texel %u,%u: %u %u %u %u, expected %u %u %u %u", x, y, one[0], one[1],
                                 one[2], one[3], want[0], want[1], want[2], want[3]);
                        why = t;
                    }
                }
            ++ck.blocks;
            if (!why.empty() && ck.mismatched++ == 0) {
                char t[96];
                snprintf(t, sizeof t, "%ux%u %s block %u,%u%s%s: ", bw, bh, srgb ? "sRGB" : "linear", bx, by,
                         cls.empty() ? "" : ", ", cls.c_str());
                ck.first = t;
                for (int i = 0; i < 16; ++i) {
                    snprintf(t, sizeof t, "%02x", b[i]);
                    ck.first += t;
                }
                ck.first += ": " + why;
            }
        }
}

// ---- the mapping ----

TEST(AstcReference, TopByteMappingHoldsForEveryConstant) {
    // 65,536 void-extent blocks (4 x 4), block c carrying c, ~c, c and ~c as its constants.
    constexpr unsigned N = 256;
    Bytes blocks(N * N * 16);
    for (unsigned c = 0; c < 65536; ++c) {
        const uint64_t lo = 0xFFFFFFFFFFFFFDFCull;
        const uint16_t v[4] = {(uint16_t)c, (uint16_t)~c, (uint16_t)c, (uint16_t)~c};
        memcpy(&blocks[c * 16], &lo, 8);
        memcpy(&blocks[c * 16 + 8], v, 8);
    }
    for (bool srgb : {false, true}) {
        const Bytes ref = ref_decode(blocks, N * 4, N * 4, 4, 4, srgb);
        size_t wrong = 0;
        for (unsigned c = 0; c < 65536; ++c) {
            const size_t at = ((size_t)(c / N * 4) * N * 4 + c % N * 4) * 4;
            const uint8_t want[4] = {(uint8_t)(c >> 8), (uint8_t)(~c >> 8), (uint8_t)(c >> 8), (uint8_t)(~c >> 8)};
            if (memcmp(&ref[at], want, 4) != 0 && wrong++ < 4)
                ADD_FAILURE() << (srgb ? "sRGB" : "linear") << " constant " << c << ": " << (int)ref[at];
        }
        EXPECT_EQ(0u, wrong) << (srgb ? "sRGB" : "linear");
    }
}

// ---- the corpus ----

class AstcFootprint : public testing::TestWithParam<Footprint> {};

TEST_P(AstcFootprint, CompressedCorpusMatchesTheReference) {
    const Footprint f = GetParam();
    Check ck;
    Coverage cov;
    for (bool srgb : {false, true})
        for (float quality : {ASTCENC_PRE_FASTEST, ASTCENC_PRE_THOROUGH})
            for (int kind = 0; kind < 3; ++kind) {
                const Bytes blocks = compress(picture(kind), f.w, f.h, srgb, quality);
                check_blocks(blocks, 64, 64, f.w, f.h, srgb, ck, &cov);
            }
    EXPECT_EQ(0u, ck.mismatched) << ck.mismatched << " of " << ck.blocks << " blocks; the first: " << ck.first;
    EXPECT_EQ(0u, cov.errors);
    // The compressor used more than one partition somewhere.
    EXPECT_GT(cov.partitions.size(), 1u);
}

// ---- random blocks ----

TEST_P(AstcFootprint, RandomBlocksMatchTheReference) {
    const Footprint f = GetParam();
    // 36,000 blocks a footprint and profile: 1,008,000 over the 14 footprints.
    constexpr unsigned NBX = 200, NBY = 180;
    Check ck;
    Coverage cov;
    for (bool srgb : {false, true}) {
        const size_t n = (size_t)NBX * NBY / SCALE;
        const Bytes blocks = random_blocks(n, f.w, f.h, srgb, f.w * 1000 + f.h * 10 + srgb);
        check_blocks(blocks, NBX * f.w, (unsigned)(n / NBX) * f.h, f.w, f.h, srgb, ck, &cov);
    }
    EXPECT_EQ(0u, ck.mismatched) << ck.mismatched << " of " << ck.blocks << " blocks; the first: " << ck.first;
    // Every partition count, both planes, every LDR endpoint mode, the HDR ones and void extents
    // of both kinds were compared.
    EXPECT_EQ((std::set<unsigned>{1, 2, 3, 4}), cov.partitions);
    for (unsigned cem : {0, 1, 4, 5, 6, 8, 9, 10, 12, 13}) EXPECT_TRUE(cov.cems.count(cem)) << "mode " << cem;
    EXPECT_GT(cov.dual, 0u);
    EXPECT_GT(cov.hdr, 0u);
    EXPECT_GT(cov.void_valid, 0u);
    EXPECT_GT(cov.void_refused, 0u);
    EXPECT_GT(cov.errors, 0u);
    EXPECT_EQ(17u, cov.colour_levels.size()) << "colour ranges seen";
    EXPECT_EQ(12u, cov.weight_levels.size()) << "weight ranges seen";
}

INSTANTIATE_TEST_SUITE_P(Footprints, AstcFootprint, testing::ValuesIn(FOOTPRINTS), fp_name);

// ---- hand-made blocks ----

// A block built field by field over random filler.
struct BlockBits {
    uint8_t b[16];
    explicit BlockBits(uint32_t seed) {
        std::mt19937 rng(seed);
        for (uint8_t& x : b) x = (uint8_t)rng();
    }
    BlockBits& set(unsigned pos, unsigned n, uint64_t v) {
        for (unsigned i = 0; i < n; ++i) {
            const unsigned p = pos + i;
            b[p / 8] = (uint8_t)((b[p / 8] & ~(1u << p % 8)) | (unsigned)(v >> i & 1) << p % 8);
        }
        return *this;
    }
    Bytes bytes() const { return Bytes(b, b + 16); }
};

// Block modes (11 bits) used below, with their weight grids and data sizes.
constexpr unsigned MODE_4x4_4L = 0x042;       // 4 x 4 grid, 4 levels: 32 bits
constexpr unsigned MODE_4x4_2L_DUAL = 0x441;  // 4 x 4 grid on two planes, 2 levels: 32 bits
constexpr unsigned MODE_6x4_16L = 0x342;      // 6 x 4 grid, 16 levels: 96 bits
constexpr unsigned MODE_9x8_2L = 0x564;       // 9 x 8 grid, 2 levels: 72 weights
constexpr unsigned MODE_8x4_4L = 0x046;       // 8 x 4 grid, 4 levels: 64 bits

// Header fields: the mode, the partition count, and for several partitions the seed.
BlockBits header(uint32_t seed, unsigned mode, unsigned parts, unsigned part_seed = 0) {
    BlockBits bb(seed);
    bb.set(0, 11, mode).set(11, 2, parts - 1);
    if (parts > 1) bb.set(13, 10, part_seed);
    return bb;
}

// Sets the endpoint modes of a multi-partition block of wbits weight bits, of one class or of two
// neighbouring ones, written per partition: the extra mode bits go right below the weights (a
// dual plane's selector then sits below them).
void set_modes(BlockBits& bb, const std::vector<unsigned>& cems, unsigned wbits) {
    const unsigned n = (unsigned)cems.size();
    // The base class is 0 to 2; each partition's class is the base or the one above it.
    unsigned base = 2;
    for (unsigned c : cems) base = std::min(base, c / 4);
    unsigned cb = 0;
    for (unsigned p = 0; p < n; ++p) cb |= (cems[p] / 4 - base) << p | (cems[p] & 3) << (n + 2 * p);
    bb.set(23, 6, (cb & 0xF) << 2 | (base + 1));
    const unsigned extra = 3 * n - 4;
    bb.set(128 - wbits - extra, extra, cb >> 4);
}

struct Hand {
    const char* what;
    Bytes block;
    unsigned bw, bh;
    bool valid;
};

std::vector<Hand> hand_blocks() {
    std::vector<Hand> v;
    v.push_back({"16 zero bytes (reserved mode)", Bytes(16, 0), 6, 6, false});
    v.push_back({"reserved mode 0x1C4", header(1, 0x1C4, 1).bytes(), 8, 8, false});
    {
        BlockBits bb = header(2, MODE_4x4_2L_DUAL, 1);
        bb.set(13, 4, 12).set(128 - 32 - 2, 2, 3);
        v.push_back({"dual plane, alpha on the second", bb.bytes(), 6, 6, true});
        bb.set(128 - 32 - 2, 2, 1);
        v.push_back({"dual plane, green on the second", bb.bytes(), 4, 4, true});
    }
    {
        BlockBits bb = header(3, MODE_4x4_4L, 4, 0x9);  // all four partitions used in both
        bb.set(23, 6, 0);
        v.push_back({"4 partitions, 6 x 6", bb.bytes(), 6, 6, true});
        v.push_back({"4 partitions, 4 x 4 (small-block hash)", bb.bytes(), 4, 4, true});
        bb.set(23, 6, 12 << 2);
        v.push_back({"4 partitions of 8 values: 32 values", bb.bytes(), 6, 6, false});
    }
    {
        BlockBits bb = header(4, MODE_4x4_2L_DUAL, 4, 0x17);
        bb.set(23, 6, 0);
        v.push_back({"dual plane with 4 partitions", bb.bytes(), 6, 6, false});
    }
    {
        BlockBits bb = header(5, MODE_4x4_4L, 3, 0x155);
        set_modes(bb, {9, 5, 8}, 32);
        v.push_back({"3 partitions of mixed modes", bb.bytes(), 8, 8, true});
        BlockBits dual = header(6, MODE_4x4_2L_DUAL, 2, 0x99);
        set_modes(dual, {13, 10}, 32);
        dual.set(128 - 32 - 2 - 2, 2, 2);
        v.push_back({"dual plane with 2 partitions of mixed modes", dual.bytes(), 5, 5, true});
    }
    v.push_back({"more than 64 weights (9 x 8)", header(7, MODE_9x8_2L, 1).set(13, 4, 0).bytes(), 12, 12, false});
    {
        BlockBits bb = header(8, MODE_6x4_16L, 1);
        bb.set(13, 4, 12);
        v.push_back({"too few colour levels: 8 values in 15 bits", bb.bytes(), 8, 8, false});
        bb.set(13, 4, 8);
        v.push_back({"too few colour levels: 6 values in 15 bits", bb.bytes(), 8, 8, false});
        bb.set(13, 4, 4);
        v.push_back({"4 values fit in 15 bits", bb.bytes(), 8, 8, true});
    }
    {
        BlockBits bb = header(9, MODE_8x4_4L, 1);
        bb.set(13, 4, 8);
        v.push_back({"an 8 x 4 grid in a 6 x 6 block", bb.bytes(), 6, 6, false});
        v.push_back({"an 8 x 4 grid in an 8 x 8 block", bb.bytes(), 8, 8, true});
    }
    return v;
}

TEST(AstcHandMade, BlocksDecodeAsTheReferenceAndAsIntended) {
    for (const Hand& h : hand_blocks()) {
        for (bool srgb : {false, true}) {
            astcenc_block_info info;
            ASSERT_EQ(ASTCENC_SUCCESS, astcenc_get_block_info(ref_ctx(h.bw, h.bh, srgb), h.block.data(), &info));
            // The reference reads the block as intended, so the case tests what it says.
            EXPECT_EQ(h.valid, !info.is_error_block) << h.what;
            Check ck;
            check_blocks(h.block, h.bw, h.bh, h.bw, h.bh, srgb, ck, nullptr);
            EXPECT_EQ(0u, ck.mismatched) << h.what << ": " << ck.first;
            uint8_t out[144 * 4];
            EXPECT_EQ(h.valid, astc_decode_block(h.block.data(), h.bw, h.bh, srgb, out)) << h.what;
            if (!h.valid) {
                for (unsigned t = 0; t < h.bw * h.bh; ++t) ASSERT_EQ(0, memcmp(out + 4 * t, ASTC_MAGENTA, 4)) << h.what;
            }
        }
    }
    // The features the cases name.
    astcenc_block_info info;
    const std::vector<Hand> v = hand_blocks();
    astcenc_get_block_info(ref_ctx(6, 6, false), v[2].block.data(), &info);
    EXPECT_TRUE(info.is_dual_plane_block);
    EXPECT_EQ(3u, info.dual_plane_component);
    astcenc_get_block_info(ref_ctx(6, 6, false), v[4].block.data(), &info);
    EXPECT_EQ(4u, info.partition_count);
    EXPECT_EQ(4u, std::set<uint8_t>(info.partition_assignment, info.partition_assignment + 36).size());
    astcenc_get_block_info(ref_ctx(8, 8, false), v[8].block.data(), &info);
    EXPECT_EQ(3u, info.partition_count);
    EXPECT_EQ((std::vector<unsigned>{9, 5, 8}), std::vector<unsigned>(info.color_endpoint_modes, info.color_endpoint_modes + 3));
    astcenc_get_block_info(ref_ctx(5, 5, false), v[9].block.data(), &info);
    EXPECT_TRUE(info.is_dual_plane_block);
    EXPECT_EQ(2u, info.dual_plane_component);
    EXPECT_EQ(13u, info.color_endpoint_modes[0]);
    EXPECT_EQ(10u, info.color_endpoint_modes[1]);
}

TEST(AstcHandMade, ZeroBlockIsMagentaAndFalse) {
    const uint8_t zero[16] = {};
    for (const Footprint& f : FOOTPRINTS) {
        uint8_t out[144 * 4 + 4];
        memset(out, 0x11, sizeof out);
        EXPECT_FALSE(astc_decode_block(zero, f.w, f.h, false, out));
        for (unsigned t = 0; t < f.w * f.h; ++t) ASSERT_EQ(0, memcmp(out + 4 * t, ASTC_MAGENTA, 4));
        EXPECT_EQ(0x11, out[f.w * f.h * 4]) << "written past the block";
    }
}

// A void extent of constants (R, G, B, A) with the given low word.
Bytes void_block(uint64_t lo, uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    Bytes v(16);
    const uint16_t c[4] = {r, g, b, a};
    memcpy(v.data(), &lo, 8);
    memcpy(v.data() + 8, c, 8);
    return v;
}

uint64_t extent(unsigned s0, unsigned s1, unsigned t0, unsigned t1) {
    return (uint64_t)s0 << 12 | (uint64_t)s1 << 25 | (uint64_t)t0 << 38 | (uint64_t)t1 << 51 | 0xDFC;
}

TEST(AstcVoidExtent, ConstantsAndChecks) {
    struct Case {
        const char* what;
        uint64_t lo;
        bool valid;
    } cases[] = {
        {"no extent (all ones)", 0xFFFFFFFFFFFFFDFCull, true},
        {"ordered extent", extent(0x10, 0x20, 0x30, 0x40), true},
        {"HDR flag", 0xFFFFFFFFFFFFFFFCull, false},
        {"reserved bits 01", 0xFFFFFFFFFFFFF5FCull, false},
        {"reserved bits 10", 0xFFFFFFFFFFFFF9FCull, false},
        {"reserved bits 00", 0xFFFFFFFFFFFFF1FCull, false},
        {"s not ordered", extent(0x30, 0x20, 0x10, 0x40), false},
        {"t equal", extent(0x10, 0x20, 0x40, 0x40), false},
        {"all zero", extent(0, 0, 0, 0), false},
        {"s all ones, t ordered", extent(0x1FFF, 0x1FFF, 0x10, 0x20), false},
    };
    for (const Case& c : cases)
        for (bool srgb : {false, true})
            for (const Footprint& f : FOOTPRINTS) {
                const Bytes b = void_block(c.lo, 0x1234, 0x5678, 0x9ABC, 0xFFFF);
                uint8_t out[144 * 4];
                EXPECT_EQ(c.valid, astc_decode_block(b.data(), f.w, f.h, srgb, out)) << c.what;
                const uint8_t want[4] = {0x12, 0x56, 0x9A, 0xFF};
                for (unsigned t = 0; t < f.w * f.h; ++t)
                    ASSERT_EQ(0, memcmp(out + 4 * t, c.valid ? want : ASTC_MAGENTA, 4)) << c.what;
                Check ck;
                check_blocks(b, f.w, f.h, f.w, f.h, srgb, ck, nullptr);
                EXPECT_EQ(0u, ck.mismatched) << ck.first;
            }
}

TEST(AstcHdr, OnlyTheHdrPartitionIsMagenta) {
    // Two partitions of one endpoint class, an LDR mode beside an HDR one (8 and 11: six values
    // each), and the same block with the LDR mode in both, written the same way: the first
    // partition's texels must be the reference's for that block, the second's magenta.
    for (const unsigned hdr : {11u, 7u, 3u, 2u, 14u, 15u}) {
        const unsigned ldr = hdr == 11 ? 8 : hdr == 7 ? 6 : hdr == 3 || hdr == 2 ? 0 : 12;
        for (bool srgb : {false, true}) {
            BlockBits mixed = header(40 + hdr, MODE_4x4_4L, 2, 0x2C);
            set_modes(mixed, {ldr, hdr}, 32);
            // The same layout: only the second partition's two low mode bits differ.
            BlockBits plain = mixed;
            set_modes(plain, {ldr, ldr}, 32);
            astcenc_block_info info;
            ASSERT_EQ(ASTCENC_SUCCESS, astcenc_get_block_info(ref_ctx(6, 6, srgb), mixed.b, &info));
            ASSERT_FALSE(info.is_error_block);
            ASSERT_EQ(hdr, info.color_endpoint_modes[1]);
            uint8_t got[36 * 4];
            EXPECT_TRUE(astc_decode_block(mixed.b, 6, 6, srgb, got)) << "mode " << hdr;
            const Bytes ref = ref_decode(plain.bytes(), 6, 6, 6, 6, srgb);
            int in_hdr = 0;
            for (unsigned t = 0; t < 36; ++t) {
                if (info.partition_assignment[t] == 1) {
                    ++in_hdr;
                    EXPECT_EQ(0, memcmp(got + 4 * t, ASTC_MAGENTA, 4)) << "mode " << hdr << " texel " << t;
                } else {
                    EXPECT_EQ(0, memcmp(got + 4 * t, &ref[4 * t], 4)) << "mode " << hdr << " texel " << t;
                }
            }
            EXPECT_GT(in_hdr, 0);
            EXPECT_LT(in_hdr, 36);
        }
    }
}

// ---- images ----

TEST(AstcImage, TenByTenAtSixBySixClipsTheEdgeBlocks) {
    // Four different blocks: void extents of four colours.
    Bytes blocks;
    for (uint16_t k = 0; k < 4; ++k) {
        const Bytes b = void_block(0xFFFFFFFFFFFFFDFCull, (uint16_t)(k * 0x3000), 0x8000, (uint16_t)(0xF000 - k * 0x1000), 0xFFFF);
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    // A dual-plane block in the corner, so that clipping cuts real texel data too.
    BlockBits bb = header(2, MODE_4x4_2L_DUAL, 1);
    bb.set(13, 4, 12).set(128 - 32 - 2, 2, 3);
    memcpy(&blocks[48], bb.b, 16);
    for (bool mt : {false, true}) {
        Bytes out(10 * 10 * 4 + 64, 0xCD);
        if (mt) astc_decode_ldr_mt(blocks.data(), 10, 10, 6, 6, false, out.data());
        else astc_decode_ldr(blocks.data(), 10, 10, 6, 6, false, out.data());
        for (unsigned y = 0; y < 10; ++y)
            for (unsigned x = 0; x < 10; ++x) {
                uint8_t block[36 * 4];
                astc_decode_block(&blocks[(y / 6 * 2 + x / 6) * 16], 6, 6, false, block);
                ASSERT_EQ(0, memcmp(&out[(y * 10 + x) * 4], block + 4 * (y % 6 * 6 + x % 6), 4)) << x << "," << y;
            }
        for (size_t i = 400; i < out.size(); ++i) ASSERT_EQ(0xCD, out[i]) << "written past the image at " << i;
        Check ck;
        check_blocks(blocks, 10, 10, 6, 6, false, ck, nullptr);
        EXPECT_EQ(0u, ck.mismatched) << ck.first;
    }
}

TEST(AstcImage, FootprintsOutsideFourToTwelveAreRefused) {
    const Bytes blocks(64 * 64 * 16, 0);
    const std::pair<unsigned, unsigned> sizes[] = {{3, 4}, {4, 3}, {13, 12}, {12, 13}, {0, 0}, {2, 2}, {4, 16}, {16, 16}};
    for (const auto& [bw, bh] : sizes) {
        uint8_t one[16 * 16 * 4];
        memset(one, 0xCD, sizeof one);
        EXPECT_FALSE(astc_decode_block(blocks.data(), bw, bh, false, one)) << bw << "x" << bh;
        Bytes img(64 * 64 * 4, 0xCD);
        astc_decode_ldr(blocks.data(), 64, 64, bw, bh, false, img.data());
        astc_decode_ldr_mt(blocks.data(), 64, 64, bw, bh, true, img.data());
        for (uint8_t x : one) ASSERT_EQ(0xCD, x) << bw << "x" << bh;
        for (uint8_t x : img) ASSERT_EQ(0xCD, x) << bw << "x" << bh;
    }
}

// ---- the tables the GPU decoder uploads ----

uint32_t tab_word(unsigned i) {
    uint32_t v;
    memcpy(&v, astc_tab.bytes + 4 * i, 4);
    return v;
}

TEST(AstcTables, LayoutOfTheUploadedBytes) {
    const uint32_t offsets[28] = {112, 114, 117, 121, 126, 132, 140, 150, 162, 178, 198, 222,
                                  256, 262, 270, 280, 292, 308, 328, 352, 384, 424, 472, 536, 616, 712, 840, 1000};
    const unsigned weight_levels[12] = {2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32};
    const unsigned colour_levels[16] = {6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192};
    EXPECT_EQ(1192u, sizeof astc_tab.bytes);
    for (unsigned i = 0; i < 28; ++i) EXPECT_EQ(offsets[i], tab_word(i)) << "offset " << i;
    EXPECT_EQ(0, astc_tab.bytes[254]);
    EXPECT_EQ(0, astc_tab.bytes[255]);
    // Each table holds its range's values once each, from the lowest to the highest.
    for (unsigned i = 0; i < 28; ++i) {
        const unsigned n = i < 12 ? weight_levels[i] : colour_levels[i - 12];
        const std::set<uint8_t> vals(astc_tab.bytes + offsets[i], astc_tab.bytes + offsets[i] + n);
        EXPECT_EQ(n, vals.size()) << "table " << i;
        EXPECT_EQ(0, *vals.begin()) << "table " << i;
        EXPECT_EQ(i < 12 ? 64 : 255, *vals.rbegin()) << "table " << i;
    }
    // Integer-sequence order: a trit or quint range's first values are its plain-bit steps.
    EXPECT_EQ((std::vector<uint8_t>{0, 32, 64}), std::vector<uint8_t>(astc_tab.bytes + 114, astc_tab.bytes + 117));
    EXPECT_EQ((std::vector<uint8_t>{0, 255, 51, 204, 102, 153}), std::vector<uint8_t>(astc_tab.bytes + 256, astc_tab.bytes + 262));
}

}  // namespace
