// SHA-256 (FIPS 180-4). The processor's SHA extensions are used when present, decided once on
// the first block; the portable code serves otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha256 {
    uint32_t h[8];      // hash state
    uint64_t bytes;     // bytes hashed so far
    uint8_t buf[64];    // partial block
    uint32_t nbuf;      // bytes held in buf
};

void sha256_init(Sha256* s);
void sha256_update(Sha256* s, const void* data, size_t n);
void sha256_final(Sha256* s, uint8_t out[32]);
void rt_sha256(const void* data, size_t n, uint8_t out[32]);

// 64 lower-case hexadecimal digits and a terminating zero.
void sha256_hex(const uint8_t digest[32], char out[65]);

// The two block functions, exposed so both can be checked and measured on any machine.
void sha256_blocks_portable(uint32_t h[8], const uint8_t* p, size_t nblocks);
void sha256_blocks_shani(uint32_t h[8], const uint8_t* p, size_t nblocks);  // needs sha256_has_shani()
int sha256_has_shani();
