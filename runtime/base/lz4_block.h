// LZ4 block decoding, bounded: every literal and match stays inside the input and the output.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes one LZ4 block of n bytes into dst (cap bytes). Returns the number of bytes written,
// or -1 when the data is corrupt: a literal or match running past the input or the output, a
// match offset of 0 or beyond the bytes written so far, or input that ends inside a sequence.
int64_t lz4_decode_block(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);
