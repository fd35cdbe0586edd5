// ASTC decoding on the CPU: 2D LDR blocks into RGBA8 texels. The texture uploads and texel
// read-backs use it where the GPU does not decode, and the GPU decoder's check mode compares with
// it, so the GPU decoder reads the very same unquantisation tables (astc_tab).
#pragma once

#include <cstdint>

// The decode tables, as the GPU decoder uploads them: 28 uint32 byte offsets (the 12 weight
// tables, then the 16 colour tables), the weight unquantisation tables at ASTC_TAB_WUNQ (ranges of
// 2 to 32 levels, values 0 to 64), two zero bytes, the colour tables at ASTC_TAB_CUNQ (ranges of
// 6 to 192 levels, values 0 to 255). Every table is indexed by the integer-sequence value.
inline constexpr uint32_t ASTC_TAB_SIZE = 1192;
inline constexpr uint32_t ASTC_TAB_WUNQ = 112;
inline constexpr uint32_t ASTC_TAB_CUNQ = 256;
struct AstcTables {
    uint8_t bytes[ASTC_TAB_SIZE];
};
extern const AstcTables astc_tab;

// The error colour of invalid blocks and of HDR endpoint pairs.
inline constexpr uint8_t ASTC_MAGENTA[4] = {255, 0, 255, 255};

// Decodes one 16-byte block into bw x bh RGBA8 texels (row-major, 4 bytes each). False when the
// block is invalid (its texels are then magenta) or the footprint is outside 4 to 12 in either
// direction (nothing is written).
bool astc_decode_block(const uint8_t* block, uint32_t bw, uint32_t bh, bool srgb, uint8_t* out);

// Decodes a whole image of tightly packed blocks (ceil(width / bw) a block row) into width x
// height RGBA8 texels without row padding, on the calling thread. Footprints outside 4 to 12
// write nothing.
void astc_decode_ldr(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t bw, uint32_t bh,
                     bool srgb, uint8_t* rgba_out);

// Block rows [row0, row1) of such an image, as astc_decode_ldr decodes them (the worker pool's
// share of a job). The footprint must be supported.
void astc_decode_rows(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t bw, uint32_t bh,
                      bool srgb, uint8_t* rgba_out, uint32_t row0, uint32_t row1);

inline bool astc_footprint_ok(uint32_t bw, uint32_t bh) { return bw >= 4 && bw <= 12 && bh >= 4 && bh <= 12; }
