// The LZ4 block decoder of the module loader. The fast paths copy in 16- and 32-byte steps
// only where both the input and the output have that much room left; near the ends every
// byte is checked.
#include "base/lz4_block.h"

#include <cstring>

namespace {

inline void copy16(uint8_t* d, const uint8_t* s) { memcpy(d, s, 16); }

// Reads the extension bytes of a length of 15. False when the input ends first or the length
// would overflow.
inline bool read_len(const uint8_t*& ip, const uint8_t* end, size_t& len) {
    uint8_t b;
    do {
        if (ip >= end) return false;
        b = *ip++;
        len += b;
        if (len > ((size_t)1 << 40)) return false;  // no real block comes near this
    } while (b == 255);
    return true;
}

}  // namespace

int64_t lz4_decode_block(const uint8_t* src, size_t n, uint8_t* dst, size_t cap) {
    const uint8_t* ip = src;
    const uint8_t* const iend = src + n;
    uint8_t* op = dst;
    uint8_t* const oend = dst + cap;
    if (n == 0) return 0;

    for (;;) {
        if (ip >= iend) return -1;  // a sequence needs at least its token
        const unsigned token = *ip++;

        // Literals.
        size_t lit = token >> 4;
        if (lit == 15 && !read_len(ip, iend, lit)) return -1;
        if (lit <= 16 && iend - ip >= 32 && oend - op >= 32) {
            copy16(op, ip);  // short literal run with room on both sides
        } else {
            if ((size_t)(iend - ip) < lit || (size_t)(oend - op) < lit) return -1;
            if (lit) memcpy(op, ip, lit);  // dst may be null when cap is 0
        }
        ip += lit;
        op += lit;
        if (ip == iend) return op - dst;  // the last sequence has no match

        // Match.
        if (iend - ip < 2) return -1;
        const size_t off = (size_t)ip[0] | (size_t)ip[1] << 8;
        ip += 2;
        if (off == 0 || off > (size_t)(op - dst)) return -1;
        size_t mlen = token & 15;
        if (mlen == 15 && !read_len(ip, iend, mlen)) return -1;
        mlen += 4;
        if ((size_t)(oend - op) < mlen) return -1;
        const uint8_t* m = op - off;
        uint8_t* const mend = op + mlen;
        if (off >= 16 && oend - mend >= 16) {
            // Non-overlapping 16-byte steps; may write up to 15 bytes past mend, inside dst.
            do {
                copy16(op, m);
                op += 16;
                m += 16;
            } while (op < mend);
        } else if (off >= 8 && oend - mend >= 8) {
            do {
                memcpy(op, m, 8);
                op += 8;
                m += 8;
            } while (op < mend);
        } else {
            while (op < mend) *op++ = *m++;  // overlapping pattern or the output's tail
        }
        op = mend;
    }
}
