// The BC3 re-encode after the GPU decode, on lavapipe with the validation layer (vkdev_util.h):
// the blocks in the image equal the reference encoder's (bc3_ref.h) on the CPU-decoded texels;
// decoded by Debian's libsquish they lie close to those texels, and the same blocks read with
// the wrong bit order lie far off; a uniform block and a 6 x 6 region.
#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "astc_corpus.h"
#include "bc3_ref.h"
#include "gpu/tex/tex_astc.h"
#include "vkdev_astc_util.h"
#include "vkdev_util.h"

using namespace astc_corpus;
using namespace astc_gpu;

namespace {

// PSNR over all four channels of two RGBA8 images.
double psnr(const uint8_t* a, const uint8_t* b, size_t texels) {
    double se = 0;
    for (size_t i = 0; i < texels * 4; i++) se += (double)(a[i] - b[i]) * (a[i] - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / (double)(texels * 4)));
}

// The blocks with each index field read from the wrong end: bit k of the field as bit 47 - k
// (alpha) or 31 - k (colour), as a decoder of the wrong bit order would see them.
Bytes wrong_bit_order(const Bytes& blocks) {
    Bytes out = blocks;
    for (size_t b = 0; b < blocks.size(); b += 16) {
        uint64_t a = 0, ra = 0;
        uint32_t c, rc = 0;
        memcpy(&a, &blocks[b + 2], 6);
        memcpy(&c, &blocks[b + 12], 4);
        for (int k = 0; k < 48; k++) ra |= (a >> k & 1) << (47 - k);
        for (int k = 0; k < 32; k++) rc |= (c >> k & 1u) << (31 - k);
        memcpy(&out[b + 2], &ra, 6);
        memcpy(&out[b + 12], &rc, 4);
    }
    return out;
}

Bytes squish_decode(const Bytes& blocks, unsigned w, unsigned h) {
    Bytes out((size_t)w * h * 4);
    squish::DecompressImage(out.data(), (int)w, (int)h, blocks.data(), squish::kDxt5);
    return out;
}

struct Job {
    unsigned bw, bh;
    bool srgb;
    unsigned w, h;
    Bytes blocks;
    bool natural;  // a smooth or noisy picture, not hard-edged shapes or random blocks
};

// Encodes one region on the GPU into a BC3 image and returns the image's blocks. Inside a child.
Bytes gpu_bc3(const Job& j) {
    HostBuf src = host_buffer(j.blocks.size(), j.blocks.data());
    Image img = image(j.srgb ? VK_FORMAT_BC3_SRGB_BLOCK : VK_FORMAT_BC3_UNORM_BLOCK, j.w, j.h, 1);
    CHILD_CHECK(record(src, {region(0, j.w, j.h)}, j.bw, j.bh, j.srgb, true, img, VK_NULL_HANDLE) == 1);
    Bytes out = read_image(img);
    drop(img);
    drop(src);
    return out;
}

// Writes a child's blocks to standard error as hex lines the parent reads back.
void emit(const Bytes& b) {
    std::string line = "bc3:";
    char t[4];
    for (uint8_t x : b) snprintf(t, sizeof t, "%02x", x), line += t;
    fprintf(stderr, "%s\n", line.c_str());
}

std::vector<Bytes> emitted(const std::string& err) {
    std::vector<Bytes> out;
    for (size_t at = err.find("bc3:"); at != std::string::npos; at = err.find("bc3:", at + 1)) {
        const size_t end = err.find('\n', at);
        Bytes b;
        for (size_t i = at + 4; i + 1 < end; i += 2) b.push_back((uint8_t)std::stoi(err.substr(i, 2), nullptr, 16));
        out.push_back(b);
    }
    return out;
}

// The pictures of the corpus at four footprints and both profiles, 64 x 64 and clipped to 62 x 58
// (a region whose edges cut BC3 blocks), and a region of random blocks.
TEST(Bc3Gpu, EqualsTheReferenceEncoderAndDecodesCloseToItsInput) {
    std::vector<Job> jobs;
    for (Footprint f : {Footprint{4, 4}, Footprint{6, 6}, Footprint{8, 8}, Footprint{12, 12}})
        for (bool srgb : {false, true})
            for (int kind = 0; kind < 3; kind++) {
                const Bytes b = compress(picture(kind), f.w, f.h, srgb, ASTCENC_PRE_FASTEST);
                jobs.push_back({f.w, f.h, srgb, 64, 64, b, kind < 2});
                // The same blocks as a 62 x 58 region: its block rows keep their 64-texel width.
                if (kind == 0) {
                    const unsigned bx = (64 + f.w - 1) / f.w, nbx = (62 + f.w - 1) / f.w, nby = (58 + f.h - 1) / f.h;
                    Bytes clipped;
                    for (unsigned y = 0; y < nby; y++)
                        clipped.insert(clipped.end(), b.begin() + (size_t)y * bx * 16, b.begin() + ((size_t)y * bx + nbx) * 16);
                    jobs.push_back({f.w, f.h, srgb, 62, 58, clipped, true});
                }
            }
    jobs.push_back({5, 4, false, 100, 60, random_blocks(20 * 15, 5, 4, false, 99), false});
    const ChildRun r = in_child({}, [&] {
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(vk_astc_bc() == 1);
        for (const Job& j : jobs) emit(gpu_bc3(j));
    });
    expect_clean(r);
    const std::vector<Bytes> got = emitted(r.err);
    ASSERT_EQ(got.size(), jobs.size()) << r.err;
    double worst = 99, best_wrong = 0;
    for (size_t i = 0; i < jobs.size(); i++) {
        const Job& j = jobs[i];
        Bytes texels((size_t)j.w * j.h * 4);
        astc_decode_ldr(j.blocks.data(), j.w, j.h, j.bw, j.bh, j.srgb, texels.data());
        const Bytes want = bc3_ref::encode(texels.data(), j.w, j.h);
        ASSERT_EQ(got[i].size(), want.size());
        size_t first = 0;
        while (first < want.size() && got[i][first] == want[first]) first++;
        EXPECT_EQ(first, want.size()) << "job " << i << " (" << j.bw << "x" << j.bh << ", " << j.w << "x" << j.h
                                      << "): first difference in block " << first / 16 << " byte " << first % 16;
        // Four colours on a line cannot follow shapes of four colours a block, nor noise: the
        // floor holds for the natural pictures. Those read with the wrong bit order fall far below.
        if (!j.natural) continue;
        const double good = psnr(squish_decode(got[i], j.w, j.h).data(), texels.data(), (size_t)j.w * j.h);
        const double wrong = psnr(squish_decode(wrong_bit_order(got[i]), j.w, j.h).data(), texels.data(),
                                  (size_t)j.w * j.h);
        worst = std::min(worst, good);
        best_wrong = std::max(best_wrong, wrong);
        EXPECT_GE(good, 34.0) << "job " << i;
        EXPECT_LT(wrong, 30.0) << "job " << i;
        EXPECT_LT(wrong, good - 10) << "job " << i;
    }
    RecordProperty("worst_psnr", std::to_string(worst));
    RecordProperty("best_wrong_order_psnr", std::to_string(best_wrong));
}

// A uniformly coloured block: equal colour endpoints with all indices 0, equal alpha endpoints
// with all alpha indices 0. A 6 x 6 region: its 2 x 2 blocks repeat the last column and row.
TEST(Bc3Gpu, AUniformBlockAndASixBySixRegion) {
    // A 4 x 4 void extent of (200, 100, 50, 128).
    Bytes uniform(16);
    const uint64_t lo = 0xFFFFFFFFFFFFFDFCull;
    memcpy(uniform.data(), &lo, 8);
    const uint8_t rgba[4] = {200, 100, 50, 128};
    for (int c = 0; c < 4; c++) uniform[8 + 2 * c] = 0, uniform[9 + 2 * c] = rgba[c];
    const Job one{4, 4, false, 4, 4, uniform, false};
    // One 6 x 6 ASTC block of a picture's corner.
    const Bytes corner = compress(picture(1), 6, 6, false, ASTCENC_PRE_FASTEST);
    const Job six{6, 6, false, 6, 6, Bytes(corner.begin(), corner.begin() + 16), true};
    const ChildRun r = in_child({}, [&] {
        CHILD_CHECK(vk_init() == 1);
        emit(gpu_bc3(one));
        emit(gpu_bc3(six));
    });
    expect_clean(r);
    const std::vector<Bytes> got = emitted(r.err);
    ASSERT_EQ(got.size(), 2u) << r.err;

    uint32_t w[4];
    ASSERT_EQ(got[0].size(), 16u);
    memcpy(w, got[0].data(), 16);
    // 200 * 31 / 255 = 24.3, 100 * 63 / 255 = 24.7, 50 * 31 / 255 = 6.1.
    const uint32_t c565 = 24u << 11 | 25u << 5 | 6u;
    EXPECT_EQ(w[0], 128u | 128u << 8);  // a0 = a1 = 128, alpha indices 0
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], c565 | c565 << 16);  // c0 = c1
    EXPECT_EQ(w[3], 0u);

    ASSERT_EQ(got[1].size(), 4u * 16);
    Bytes texels(6 * 6 * 4);
    astc_decode_ldr(six.blocks.data(), 6, 6, 6, 6, false, texels.data());
    EXPECT_EQ(got[1], bc3_ref::encode(texels.data(), 6, 6));
    // Texel (x, y) of block b as its colour and alpha index.
    auto index = [&](int b, int x, int y) {
        const uint8_t* blk = &got[1][16 * b];
        uint64_t a = 0;
        uint32_t c;
        memcpy(&a, blk + 2, 6);
        memcpy(&c, blk + 12, 4);
        const int k = 4 * y + x;
        return std::make_pair((int)(c >> (2 * k) & 3), (int)(a >> (3 * k) & 7));
    };
    // Blocks 1 and 3 cover columns 4 to 7: columns 2 and 3 of them are column 5 again; blocks 2
    // and 3 cover rows 4 to 7: their rows 2 and 3 are row 5 again.
    int varied = 0;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(index(1, 2, i), index(1, 1, i));
        EXPECT_EQ(index(1, 3, i), index(1, 1, i));
        EXPECT_EQ(index(2, i, 2), index(2, i, 1));
        EXPECT_EQ(index(2, i, 3), index(2, i, 1));
        EXPECT_EQ(index(3, 3, 3), index(3, 1, 1));
        varied += index(0, i, 0) != index(0, 0, 0);
    }
    // The picture's noise makes the indices differ where the texels do.
    EXPECT_GT(varied, 0);
}

// 64 x 64 pictures with hard edges: red (250, 128, 30) and blue (10, 128, 220) in diagonal
// stripes two texels wide, whose axis runs against red with green constant; and in every 4 x 4
// block two colours of their own (random, alpha too) on either side of a line through it.
Bytes red_blue() {
    Bytes p(64 * 64 * 4);
    for (unsigned y = 0; y < 64; y++)
        for (unsigned x = 0; x < 64; x++) {
            const bool red = (x + y) / 2 % 2;
            const uint8_t t[4] = {(uint8_t)(red ? 250 : 10), 128, (uint8_t)(red ? 30 : 220), 255};
            memcpy(&p[(y * 64 + x) * 4], t, 4);
        }
    return p;
}
Bytes two_colours() {
    Bytes p(64 * 64 * 4);
    std::mt19937 rng(5);
    for (unsigned by = 0; by < 16; by++)
        for (unsigned bx = 0; bx < 16; bx++) {
            uint8_t c[2][4];
            for (auto& q : c) {
                for (int k = 0; k < 3; k++) q[k] = (uint8_t)(rng() % 256);
                q[3] = rng() % 2 ? 255 : (uint8_t)(rng() % 256);
            }
            const int dir = (int)(rng() % 4), cut = (int)(rng() % 3) + 1;
            for (int i = 0; i < 16; i++) {
                const int x = i % 4, y = i / 4;
                const int v = dir == 0 ? x : dir == 1 ? y : dir == 2 ? x + y - 2 : x - y + 1;
                memcpy(&p[((by * 4 + y) * 64 + bx * 4 + x) * 4], c[v >= cut], 4);
            }
        }
    return p;
}

// Per 4 x 4 block: the largest difference of a channel between a texel and its decode, and the
// block's root mean square difference.
struct BlockError {
    int max;
    double rms;
};
std::vector<BlockError> block_errors(const Bytes& got, const Bytes& want, unsigned w, unsigned h) {
    std::vector<BlockError> out;
    for (unsigned by = 0; by < h / 4; by++)
        for (unsigned bx = 0; bx < w / 4; bx++) {
            BlockError e{0, 0};
            for (int i = 0; i < 16; i++) {
                const size_t at = (size_t)((by * 4 + i / 4) * w + bx * 4 + i % 4) * 4;
                for (int c = 0; c < 4; c++) {
                    const int d = std::abs(got[at + c] - want[at + c]);
                    e.max = std::max(e.max, d);
                    e.rms += d * d;
                }
            }
            e.rms = std::sqrt(e.rms / 64);
            out.push_back(e);
        }
    return out;
}

// Every block's error is bounded, not only the mean: in the hard-edged pictures each texel keeps
// its colour within 12 (two colours a block lie on one line whatever its axis: red against blue
// with green constant came back as two greys), in the natural ones each block's root mean square
// error stays within 9. The GPU's blocks equal the CPU encoder's.
TEST(Bc3Gpu, EveryBlockKeepsItsColours) {
    struct Pic {
        const char* name;
        Bytes rgba;
        unsigned bw, bh;
        bool hard;
    };
    const std::vector<Pic> pics = {
        {"red and blue", red_blue(), 4, 4, true},
        {"two colours a block", two_colours(), 4, 4, true},
        {"smooth", picture(0), 4, 4, false},
        {"noise", picture(1), 4, 4, false},
        {"smooth 8x8", picture(0), 8, 8, false},
    };
    std::vector<Job> jobs;
    for (const Pic& p : pics)
        jobs.push_back({p.bw, p.bh, false, 64, 64, compress(p.rgba, p.bw, p.bh, false, ASTCENC_PRE_THOROUGH), !p.hard});
    const ChildRun r = in_child({}, [&] {
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(vk_astc_bc() == 1);
        for (const Job& j : jobs) emit(gpu_bc3(j));
    });
    expect_clean(r);
    const std::vector<Bytes> got = emitted(r.err);
    ASSERT_EQ(got.size(), jobs.size()) << r.err;
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(pics[i].name);
        const Job& j = jobs[i];
        Bytes texels(64 * 64 * 4);
        astc_decode_ldr(j.blocks.data(), 64, 64, j.bw, j.bh, false, texels.data());
        EXPECT_EQ(got[i], bc3_ref::encode(texels.data(), 64, 64));
        const std::vector<BlockError> errs = block_errors(squish_decode(got[i], 64, 64), texels, 64, 64);
        int worst_max = 0;
        double worst_rms = 0;
        for (const BlockError& e : errs) worst_max = std::max(worst_max, e.max), worst_rms = std::max(worst_rms, e.rms);
        if (pics[i].hard)
            EXPECT_LE(worst_max, 12);
        else
            EXPECT_LE(worst_rms, 9.0);
        RecordProperty(std::string("worst_block_") + std::to_string(i), std::to_string(worst_max) + "/" +
                                                                        std::to_string(worst_rms));
    }
}

}  // namespace
