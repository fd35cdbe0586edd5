// The ASTC decode pool: how many "astc" workers start for a processor count, who decodes a job
// (the pool, or the caller alone), and that every way of decoding gives astc_decode_ldr's bytes.
//
// The pool lives for the process, started by the first large decode: the worker counts are
// checked in fresh children, one a count; the in-process tests set the count to 8 processors (5
// workers) before anything starts it, whatever the machine has. Which caller gets the pool is
// seen through the test hook, which runs on the caller that holds it; the two-decodes test uses
// it to start the second decode exactly while the first holds the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/tex/tex_astc_mt.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FreshChildren : testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
testing::Environment* const fresh_children = testing::AddGlobalTestEnvironment(new FreshChildren);

// Blocks that can all be told apart: void extents carrying their block coordinates, with every
// seventh block random bytes (mostly invalid, so magenta).
Bytes tagged_blocks(uint32_t bx, uint32_t by, uint32_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b((size_t)bx * by * 16);
    for (uint32_t i = 0; i < bx * by; ++i) {
        uint64_t lo = 0xFFFFFFFFFFFFFDFCull, hi = (uint64_t)(i % bx) << 8 | (uint64_t)(i / bx) << 24 | (uint64_t)seed << 40 | 0xFFull << 56;
        if (i % 7 == 3) lo = rng(), hi = rng();
        memcpy(&b[(size_t)i * 16], &lo, 8);
        memcpy(&b[(size_t)i * 16 + 8], &hi, 8);
    }
    return b;
}

struct Image {
    uint32_t w, h, bw, bh;
    bool srgb;
    Bytes blocks;
};

Image image(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, bool srgb, uint32_t seed) {
    return {w, h, bw, bh, srgb, tagged_blocks((w + bw - 1) / bw, (h + bh - 1) / bh, seed)};
}

// Decodes into a buffer with 64 guard bytes after the image, checks them, and returns the image.
Bytes decode(const Image& im, bool mt) {
    const size_t n = (size_t)im.w * im.h * 4;
    Bytes out(n + 64, 0xCD);
    if (mt) astc_decode_ldr_mt(im.blocks.data(), im.w, im.h, im.bw, im.bh, im.srgb, out.data());
    else astc_decode_ldr(im.blocks.data(), im.w, im.h, im.bw, im.bh, im.srgb, out.data());
    for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(0xCD, out[i]) << "written past the image";
    out.resize(n);
    return out;
}

std::atomic<int> hook_calls{0};
void count_hook() { ++hook_calls; }

// Threads of this process named "astc".
int astc_threads() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "astc";
    }
    return n;
}

TEST(AstcPoolStart, WorkersForTheProcessorCount) {
    const struct {
        uint32_t cpus;
        int workers;
    } cases[] = {{1, 0}, {3, 0}, {4, 1}, {5, 2}, {8, 5}, {10, 7}, {16, 7}, {64, 7}};
    for (const auto& c : cases) {
        // In a fresh child: the first large decode starts the pool with that many processors.
        EXPECT_EXIT(
            {
                astc_mt_test_cpus(c.cpus);
                astc_mt_test_hook = count_hook;
                const Image im = image(256, 256, 4, 4, false, 1);
                const bool same = decode(im, true) == decode(im, false);
                fprintf(stderr, "same %d workers %d threads %d pooled %d\n", same, astc_mt_workers(), astc_threads(),
                        hook_calls.load());
                exit(0);
            },
            testing::ExitedWithCode(0),
            "^\\[host\\] tex_astc: " + std::to_string(c.workers) + " ASTC decode workers\nsame 1 workers " +
                std::to_string(c.workers) + " threads " + std::to_string(c.workers) + " pooled " +
                std::to_string(c.workers > 0) + "\n$")
            << c.cpus << " processors";
    }
}

class AstcPool : public testing::Test {
protected:
    void SetUp() override {
        astc_mt_test_cpus(8);
        astc_mt_test_hook = count_hook;
    }
    void TearDown() override { astc_mt_test_hook = nullptr; }
};

TEST_F(AstcPool, LargeImagesUseThePoolSmallOnesTheCaller) {
    const struct {
        uint32_t w, h, bw, bh;
        bool pooled;
        const char* what;
    } cases[] = {
        {4096, 4, 4, 4, false, "1024 blocks in one block row"},
        {4096, 3, 4, 4, false, "1024 blocks in one clipped block row"},
        {2048, 8, 4, 4, true, "1024 blocks in two block rows"},
        {2044, 8, 4, 4, false, "1022 blocks in two block rows"},
        {4, 4096, 4, 4, true, "1024 block rows of one block"},
        {10, 10, 6, 6, false, "2 x 2 blocks"},
        {130, 130, 4, 4, true, "33 x 33 blocks, clipped"},
        {1000, 999, 12, 10, true, "84 x 100 blocks, clipped"},
        {2048, 2048, 12, 12, true, "171 x 171 blocks"},
    };
    ASSERT_EQ(5, [] {
        // Starts the pool on a large image if no earlier test has.
        decode(image(256, 256, 4, 4, false, 9), true);
        return astc_mt_workers();
    }());
    for (const auto& c : cases)
        for (bool srgb : {false, true}) {
            const Image im = image(c.w, c.h, c.bw, c.bh, srgb, c.w + c.h);
            const int before = hook_calls.load();
            const Bytes pooled = decode(im, true);
            EXPECT_EQ(c.pooled ? 1 : 0, hook_calls.load() - before) << c.what;
            EXPECT_TRUE(pooled == decode(im, false)) << c.what;
        }
}

TEST_F(AstcPool, TwoLargeDecodesAtOnceBothRight) {
    const Image a = image(1024, 1024, 8, 8, false, 21), b = image(1000, 1000, 6, 5, true, 22);
    static const Image* second = &b;
    static Bytes second_out;
    static std::atomic<int> second_hook_calls{0};
    // The first decode holds the pool; its hook runs the second decode on another thread to its
    // end, which must not wait for the pool but decode alone.
    astc_mt_test_hook = [] {
        ++hook_calls;
        if (hook_calls.load() != 1) {
            ++second_hook_calls;
            return;
        }
        PlatThread* t = plat_thread_new([](void*) { second_out = decode(*second, true); }, nullptr, "second");
        ASSERT_NE(nullptr, t);
        plat_thread_join(t);
    };
    hook_calls = 0;
    const Bytes first = decode(a, true);
    EXPECT_EQ(1, hook_calls.load());
    EXPECT_EQ(0, second_hook_calls.load());
    EXPECT_TRUE(first == decode(a, false));
    EXPECT_TRUE(second_out == decode(b, false));
}

TEST_F(AstcPool, JobAfterJobAndTwoCallersAtOnce) {
    std::vector<Image> ims;
    const uint32_t fps[][2] = {{4, 4}, {5, 4}, {6, 6}, {8, 5}, {10, 10}, {12, 12}};
    // Just above the pool's 1024 blocks, the last row and column of blocks clipped by 0 to bw - 1
    // (bh - 1) texels, and 48 block rows or more (two rows a claim): what a job's size changes.
    for (uint32_t i = 0; i < 24; ++i) {
        const uint32_t* f = fps[i % 6];
        const uint32_t bx = 22 + i % 5, by = 48 + i % 4;
        ims.push_back(image(f[0] * (bx - 1) + 1 + (7 * i) % f[0], f[1] * (by - 1) + 1 + (3 * i) % f[1], f[0], f[1], i % 2,
                            100 + i));
    }
    std::vector<Bytes> want;
    for (const Image& im : ims) want.push_back(decode(im, false));
    // One caller, job after job: every worker serves every job.
    const int before = hook_calls.load();
    for (size_t i = 0; i < ims.size(); ++i) EXPECT_TRUE(decode(ims[i], true) == want[i]) << "image " << i;
    EXPECT_EQ((int)ims.size(), hook_calls.load() - before);
    // Two callers at once: whoever finds the pool busy decodes alone; all results right.
    struct Caller {
        const std::vector<Image>* ims;
        const std::vector<Bytes>* want;
        size_t first;
        int wrong;
    } callers[2] = {{&ims, &want, 0, 0}, {&ims, &want, 1, 0}};
    auto run = [](void* p) {
        Caller* c = (Caller*)p;
        for (size_t i = c->first; i < c->ims->size(); i += 2)
            for (int round = 0; round < 2; ++round) c->wrong += decode((*c->ims)[i], true) != (*c->want)[i];
    };
    PlatThread* t0 = plat_thread_new(run, &callers[0], "caller0");
    PlatThread* t1 = plat_thread_new(run, &callers[1], "caller1");
    ASSERT_TRUE(t0 && t1);
    plat_thread_join(t0);
    plat_thread_join(t1);
    EXPECT_EQ(0, callers[0].wrong);
    EXPECT_EQ(0, callers[1].wrong);
}

}  // namespace
