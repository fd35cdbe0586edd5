// The bounded LZ4 block decoder: round trips against liblz4's encoder, and hand-made corrupt
// blocks that must be refused without reading or writing outside the buffers.
#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include "base/lz4_block.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& in) {
    Bytes out(LZ4_compressBound((int)in.size()) + 1);
    int n = LZ4_compress_default((const char*)in.data(), (char*)out.data(), (int)in.size(), (int)out.size());
    out.resize(n);
    return out;
}

Bytes sample_data(size_t n, int kind, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
        case 0: d[i] = (uint8_t)rng(); break;                         // incompressible
        case 1: d[i] = 0; break;                                      // one long match
        case 2: d[i] = "the loader reads "[i % 17]; break;            // short repeats
        default: d[i] = (rng() % 8 == 0) ? (uint8_t)rng() : d[i ? i - 1 : 0];  // mixed runs
        }
    }
    return d;
}

TEST(Lz4, RoundTripsWhatLiblz4Encodes) {
    for (int kind = 0; kind < 4; ++kind) {
        for (size_t n : {1, 2, 5, 12, 13, 16, 17, 31, 32, 33, 64, 100, 4096, 65536 + 7, 1 << 20}) {
            const Bytes in = sample_data(n, kind, (uint32_t)(n * 31 + kind));
            const Bytes c = compress(in);
            // The exact size, and with room to spare on the output, decode the same bytes.
            for (size_t extra : {0, 64}) {
                Bytes out(n + extra, 0xcc);
                ASSERT_EQ((int64_t)n, lz4_decode_block(c.data(), c.size(), out.data(), out.size()))
                    << "kind " << kind << " size " << n << " extra " << extra;
                EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << "kind " << kind << " size " << n;
            }
            // One byte too little room is refused.
            Bytes small(n);
            EXPECT_EQ(-1, lz4_decode_block(c.data(), c.size(), small.data(), n - 1)) << "kind " << kind << " size " << n;
        }
    }
}

struct Case {
    const char* what;
    Bytes block;
    size_t cap;
    int64_t want;  // bytes written or -1
};

TEST(Lz4, HandMadeBlocks) {
    const Case cases[] = {
        {"empty input", {}, 16, 0},
        {"literals only", {0x40, 'a', 'b', 'c', 'd'}, 4, 4},
        {"overlapping match then final literals", {0x14, 'a', 0x01, 0x00, 0x00}, 9, 9},
        {"short output is reported, not padded", {0x14, 'a', 0x01, 0x00, 0x00}, 64, 9},
        {"zero match offset", {0x14, 'a', 0x00, 0x00, 0x00}, 64, -1},
        {"match offset before the output", {0x14, 'a', 0x02, 0x00, 0x00}, 64, -1},
        {"match past the output", {0x14, 'a', 0x01, 0x00, 0x00}, 8, -1},
        {"literals past the input", {0x50, 'a', 'b', 'c', 'd'}, 64, -1},
        {"literals past the output", {0x40, 'a', 'b', 'c', 'd'}, 3, -1},
        {"offset cut off", {0x14, 'a', 0x01}, 64, -1},
        {"block ends after a match", {0x14, 'a', 0x01, 0x00}, 64, -1},
        {"literal length extension cut off", {0xf0, 0xff}, 64, -1},
        {"match length extension cut off", {0x1f, 'a', 0x01, 0x00, 0xff}, 1024, -1},
        {"long literal run with extension",
         [] {
             Bytes b = {0xf0, 5};
             b.insert(b.end(), 20, 'x');
             return b;
         }(),
         20, 20},
    };
    for (const Case& c : cases) {
        // The output sits in a larger buffer whose guard bytes must stay untouched.
        Bytes out(c.cap + 64, 0xee);
        Bytes in = c.block;
        EXPECT_EQ(c.want, lz4_decode_block(in.empty() ? nullptr : in.data(), in.size(), out.data(), c.cap)) << c.what;
        for (size_t i = c.cap; i < out.size(); ++i) ASSERT_EQ(0xee, out[i]) << c.what << ": wrote past the output";
    }
}

// Every truncation and many single-byte corruptions of a real block either decode within the
// bounds or are refused; under the sanitizers this also proves no read past the input.
TEST(Lz4, DamagedBlocksStayInBounds) {
    const Bytes in = sample_data(3000, 3, 99);
    const Bytes c = compress(in);
    Bytes out(in.size());
    for (size_t cut = 0; cut < c.size(); ++cut) {
        Bytes part(c.begin(), c.begin() + cut);  // exact-size copy, so reads past it are caught
        const int64_t got = lz4_decode_block(part.data(), part.size(), out.data(), out.size());
        EXPECT_TRUE(got >= -1 && got < (int64_t)in.size()) << "truncated at " << cut << ": " << got;
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        Bytes bad = c;
        bad[rng() % bad.size()] ^= (uint8_t)(1 + rng() % 255);
        const int64_t got = lz4_decode_block(bad.data(), bad.size(), out.data(), out.size());
        EXPECT_TRUE(got >= -1 && got <= (int64_t)out.size());
    }
}

}  // namespace
