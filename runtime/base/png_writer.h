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

// One picture for the writer thread: rgba (malloc'd) passes to it and is freed there.
struct PngPicture {
    char path[260];
    uint8_t* rgba;
    int w, h;
};

// Hands n pictures (1 or 2) to the writer thread, so that the thread that shows pictures never
// waits on the disk: each is written as rt_write_png does, and line (when given) is logged once all
// were. When the pictures waiting already hold PNG_QUEUE_BYTES, they are dropped (freed) with
// "png: <path> dropped: <n> MiB of pictures wait to be written" and 0 is returned; else 1
// (a job is always taken when nothing waits). A path too long for PngPicture is the caller's to refuse.
constexpr uint64_t PNG_QUEUE_BYTES = 512ull << 20;
int png_queue_write(PngPicture* pics, int n, const char* line);
// Returns once every picture handed before the call is written (or has failed with its line).
void png_queue_drain();
// The same, waiting at most ns: the pictures handed before the call still not written then (0 when
// all were). The exits wait so, up to PNG_EXIT_WAIT_MS, and name the pictures left unwritten in a
// line: a picture asked for is on disk when the process ends, unless the disk takes too long.
int png_queue_drain_for(uint64_t ns);
inline constexpr uint32_t PNG_EXIT_WAIT_MS = 10000;
// Tests: the exits wait ms instead (0: PNG_EXIT_WAIT_MS).
void png_queue_exit_wait(uint32_t ms);

// Completes one chunk in place: its n data bytes are at out + 8; writes the length and the type
// before them and their CRC after them. Returns the end of the chunk (out + 12 + n).
uint8_t* png_chunk(uint8_t* out, const char* type, uint32_t n);

// The PNG and zlib CRC-32 of n bytes, going on from crc (0 for the first bytes).
uint32_t png_crc(uint32_t crc, const uint8_t* p, size_t n);
