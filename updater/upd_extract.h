// Extraction of the update package into the stage folder, in process with libarchive.
#pragma once

#include <cstddef>
#include <cstdint>

// Caps on what a package may expand to: all its files together, and one entry's bytes over the
// bytes it takes in the package.
constexpr uint64_t UPD_MAX_TOTAL = 4ull << 30;
constexpr uint64_t UPD_MAX_RATIO = 200;

// Checks one entry of the package: its type (AE_IF* bits), whether it is a hard link, and its
// path. Writes the path to use below the stage (separators made '/', "." parts dropped) into
// rel. Returns null when the entry may be written, else why it may not.
const char* upd_entry_refusal(const char* path, unsigned type, int hard_link, char* rel, size_t cap);

// Extracts the zip into the folder stage_fd (empty). 0 on success; -1 with why filled on any
// refused entry, a cap passed, or an error of the archive or the disk (what was written stays).
int upd_extract(const char* zip, int stage_fd, char* why, size_t cap);
