// SHA-256 against the published test vectors, on both block functions and the streaming form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace {

std::string hex(const uint8_t d[32]) {
    char out[65];
    sha256_hex(d, out);
    return out;
}

// Hashes through the streaming form, feeding the message in chunks of the given size.
std::string digest_streamed(const std::string& msg, size_t chunk) {
    Sha256 s;
    sha256_init(&s);
    for (size_t i = 0; i < msg.size(); i += chunk) sha256_update(&s, msg.data() + i, std::min(chunk, msg.size() - i));
    uint8_t out[32];
    sha256_final(&s, out);
    return hex(out);
}

struct Vector {
    std::string msg;
    const char* digest;
};

std::vector<Vector> nist() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Sha256, PublishedVectorsOneShotAndStreamed) {
    for (const Vector& v : nist()) {
        uint8_t out[32];
        rt_sha256(v.msg.data(), v.msg.size(), out);
        EXPECT_EQ(hex(out), v.digest) << "one shot, length " << v.msg.size();
        for (size_t chunk : {1, 3, 55, 56, 63, 64, 65, 1000})
            EXPECT_EQ(digest_streamed(v.msg, chunk), v.digest) << "chunk " << chunk << ", length " << v.msg.size();
    }
}

// Both block functions must produce the same state on every input; the vectors above cover the
// path the machine selects, this covers the other one.
TEST(Sha256, BlockFunctionsAgree) {
    if (!sha256_has_shani()) GTEST_SKIP() << "no SHA extensions on this processor";
    std::mt19937_64 rng(7);
    std::vector<uint8_t> data(64 * 40);
    for (auto& b : data) b = (uint8_t)rng();
    for (size_t blocks : {1, 2, 3, 17, 40}) {
        uint32_t a[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        uint32_t b[8];
        memcpy(b, a, sizeof a);
        sha256_blocks_portable(a, data.data(), blocks);
        sha256_blocks_shani(b, data.data(), blocks);
        EXPECT_EQ(0, memcmp(a, b, sizeof a)) << blocks << " blocks";
    }
}

// The "abc" block worked through by hand in FIPS 180-4's example, on each path directly.
TEST(Sha256, EachPathHashesThePaddedAbcBlock) {
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    const uint32_t want[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                              0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    auto check = [&](void (*fn)(uint32_t*, const uint8_t*, size_t), const char* what) {
        uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        fn(h, block, 1);
        EXPECT_EQ(0, memcmp(h, want, sizeof want)) << what;
    };
    check(sha256_blocks_portable, "portable");
    if (sha256_has_shani()) check(sha256_blocks_shani, "sha extensions");
}

}  // namespace
