// The PNG writer of screenshots and dumps: 8-bit RGBA, the pixels in stored (uncompressed)
// deflate blocks, so no compression library is needed and writing costs little more than the copy.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes a w x h 8-bit RGBA image (rows top to bottom, 4 bytes a pixel, rows without gaps) to
// path. The file is written whole beside path first and then moved over it; a path holding
// anything but a regular file (a folder, a link, a device) is left alone. On any failure, a zero
// or too large size included, logs "png: <path> could not be written: <why>" (the system's cause,
// such as no space left, or what is there in a regular file's place) and what was at path stays.
// 1 when written, 0 on failure; the why also goes to why when given. A caller says a picture was
// written only on 1.
int rt_write_png(const char* path, const uint8_t* rgba, int w, int h, char* why = nullptr, size_t cap = 0);

// Completes one chunk in place: its n data bytes are at out + 8; writes the length and the type
// before them and their CRC after them. Returns the end of the chunk (out + 12 + n).
uint8_t* png_chunk(uint8_t* out, const char* type, uint32_t n);

// The PNG and zlib CRC-32 of n bytes, going on from crc (0 for the first bytes).
uint32_t png_crc(uint32_t crc, const uint8_t* p, size_t n);
