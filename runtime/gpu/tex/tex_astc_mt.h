// ASTC decoding of large images on a small pool of "astc" worker threads.
#pragma once

#include <cstdint>

// astc_decode_ldr's result, with images of at least 2 block rows and 1024 blocks spread over the
// pool (started on the first such call). While another pooled job runs, or without workers, the
// image decodes on the calling thread. Footprints outside 4 to 12 write nothing.
void astc_decode_ldr_mt(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t bw, uint32_t bh,
                        bool srgb, uint8_t* rgba_out);

// Workers the pool started (0 before it started or on machines of fewer than 4 processors).
int astc_mt_workers();

// Test seams. The processor count the pool's start uses instead of the usable processors (0 for
// those); effective only before the pool starts.
void astc_mt_test_cpus(uint32_t n);
// Null in normal runs: called by the caller of a pooled job once the job is published, while it
// holds the pool, before it claims rows itself.
extern void (*astc_mt_test_hook)();
