// SHA-256 with a SHA-NI block function and a portable one.
#include "base/sha256.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace {

// One constant per round, read singly as K[i] by the portable code and four at a time from K[4 *
// j] by the SHA-NI code, so the order must stay ascending.
const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must stay within 1 to 31, since a shift by 32 is undefined; the callers pass 2 to 25.
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Each byte is widened before its shift so that one of 0x80 or more never reaches the sign bit of
// an int. Bytes 61 62 63 80 give 0x61626380.
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

using BlockFn = void (*)(uint32_t*, const uint8_t*, size_t);
BlockFn g_blocks;  // chosen on the first block

// Runs while g_blocks is still null, and hashes the caller's blocks too, so the choosing call
// loses no data. Threads that race here store the same pointer, because the processor test gives
// each the same answer.
void blocks_first(uint32_t* h, const uint8_t* p, size_t n) {
    BlockFn f = sha256_has_shani() ? sha256_blocks_shani : sha256_blocks_portable;
    __atomic_store_n(&g_blocks, f, __ATOMIC_RELEASE);
    f(h, p, n);
}

inline void blocks(uint32_t* h, const uint8_t* p, size_t n) {
    BlockFn f = __atomic_load_n(&g_blocks, __ATOMIC_ACQUIRE);
    (f ? f : blocks_first)(h, p, n);
}

}  // namespace

int sha256_has_shani() {
    // The SHA extensions are bit 29 of EBX in CPUID leaf 7, subleaf 0; a processor without that
    // leaf counts as not having them.
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
    return (b >> 29) & 1;
}

void sha256_blocks_portable(uint32_t h[8], const uint8_t* p, size_t nblocks) {
    for (; nblocks; --nblocks, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = be32(p + 4 * i);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // Each variable takes its neighbour's old value, so the moves run from hh down to a; e
            // needs d before d is overwritten.
            hh = g; g = f; f = e; e = d + t1;
            d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d;
        h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
}

__attribute__((target("sha,sse4.1,ssse3")))
void sha256_blocks_shani(uint32_t h[8], const uint8_t* p, size_t nblocks) {
    // Reverses the bytes inside each 32-bit lane and keeps the lane order, the vector form of
    // be32.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    // The round instructions want the state as ABEF and CDGH.
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&h[0]), 0xB1);  // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&h[4]), 0x1B); // EFGH
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);     // ABEF
    s1 = _mm_blend_epi16(s1, t, 0xF0);          // CDGH

    for (; nblocks; --nblocks, p += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w[4];
#pragma GCC unroll 16
        // Each pass makes four rounds. w is a ring of the last 16 schedule words: at j = 4, w[0]
        // still holds W[0..3] when msg1 reads it, and is then replaced by W[16..19].
        for (int j = 0; j < 16; ++j) {
            if (j < 4) {
                w[j] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * j)), bswap);
            } else {
                // W[j] = msg2(msg1(W[j-4], W[j-3]) + W[j-1]:W[j-2] >> 4 bytes, W[j-1])
                __m128i m = _mm_sha256msg1_epu32(w[j & 3], w[(j - 3) & 3]);
                // This adds the W[t-7] terms: for j = 4 the shifted pair w[3]:w[2] yields
                // W[9..12].
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[(j - 1) & 3], w[(j - 2) & 3], 4));
                w[j & 3] = _mm_sha256msg2_epu32(m, w[(j - 1) & 3]);
            }
            __m128i m = _mm_add_epi32(w[j & 3], _mm_loadu_si128((const __m128i*)&K[4 * j]));
            // Two rounds turn the old ABEF into the new CDGH, so only the other half is computed.
            // s1 holds ABEF after this call, and the second call swaps the roles back. The 0x0E
            // shuffle brings the upper two words of m down, where the instruction reads them.
            s1 = _mm_sha256rnds2_epu32(s1, s0, m);
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(m, 0x0E));
        }
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }

    t = _mm_shuffle_epi32(s0, 0x1B);            // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);           // DCHG
    s0 = _mm_blend_epi16(t, s1, 0xF0);          // DCBA
    s1 = _mm_alignr_epi8(s1, t, 8);             // HGFE
    _mm_storeu_si128((__m128i*)&h[0], s0);
    _mm_storeu_si128((__m128i*)&h[4], s1);
}

void sha256_init(Sha256* s) {
    memcpy(s->h, H0, sizeof H0);
    s->bytes = 0;
    s->nbuf = 0;
}

// Between calls nbuf stays at 0 to 63. With 60 bytes held and 100 arriving, 4 complete the buffer,
// 64 are hashed straight from the caller's memory and 32 are kept.
void sha256_update(Sha256* s, const void* data, size_t n) {
    const uint8_t* p = (const uint8_t*)data;
    s->bytes += n;
    if (s->nbuf) {
        size_t take = 64 - s->nbuf < n ? 64 - s->nbuf : n;
        memcpy(s->buf + s->nbuf, p, take);
        s->nbuf += (uint32_t)take;
        p += take;
        n -= take;
        // All input went into the buffer and the block is still partial, so it must not be hashed
        // yet.
        if (s->nbuf < 64) return;
        blocks(s->h, s->buf, 1);
        s->nbuf = 0;
    }
    if (n >= 64) {
        blocks(s->h, p, n / 64);
        p += n & ~(size_t)63;
        n &= 63;
    }
    if (n) {
        memcpy(s->buf, p, n);
        s->nbuf = (uint32_t)n;
    }
}

void sha256_final(Sha256* s, uint8_t out[32]) {
    // Taken before the padding goes through sha256_update, which would add it to the count.
    uint64_t bits = s->bytes * 8;
    uint8_t pad[72] = {0x80};
    // Fills up to 8 bytes short of a block end. With nbuf 3, padn is 53 and one block results;
    // with nbuf 56 no room is left for the length, padn is 64 and the padding takes all 72 bytes
    // of pad.
    size_t padn = (s->nbuf < 56 ? 56 : 120) - s->nbuf;
    for (int i = 0; i < 8; ++i) pad[padn + i] = (uint8_t)(bits >> (56 - 8 * i));
    uint64_t keep = s->bytes;
    sha256_update(s, pad, padn + 8);
    // Puts back the message length without the padding. The hash state stays padded, so another
    // message needs sha256_init first.
    s->bytes = keep;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = (uint8_t)(s->h[i] >> 24);
        out[4 * i + 1] = (uint8_t)(s->h[i] >> 16);
        out[4 * i + 2] = (uint8_t)(s->h[i] >> 8);
        out[4 * i + 3] = (uint8_t)s->h[i];
    }
}

void rt_sha256(const void* data, size_t n, uint8_t out[32]) {
    Sha256 s;
    sha256_init(&s);
    sha256_update(&s, data, n);
    sha256_final(&s, out);
}

void sha256_hex(const uint8_t digest[32], char out[65]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[64] = 0;
}
