// Extraction of the update package (a zip) into the stage folder, by the updater's own reader.
#pragma once

#include <cstddef>
#include <cstdint>

// Caps on what a package may expand to: all its files together, and one entry's bytes over the
// bytes it takes in the package.
constexpr uint64_t UPD_MAX_TOTAL = 4ull << 30;
constexpr uint64_t UPD_MAX_RATIO = 200;

// What an entry of the package is, by its attributes.
enum : int { UPD_ENTRY_FILE, UPD_ENTRY_DIR, UPD_ENTRY_LINK, UPD_ENTRY_OTHER };

// Checks one entry of the package: its kind and its path. Writes the path to use below the stage
// (separators made '/', "." parts dropped) into rel. Returns null when the entry may be written,
// else why it may not.
const char* upd_entry_refusal(const char* path, int kind, char* rel, size_t cap);

// Extracts the zip into the folder stage (empty). 0 on success; -1 with why filled on any refused
// entry, a cap passed, a damaged package, or an error of the disk (what was written stays).
int upd_extract(const char* zip, const char* stage, char* why, size_t cap);
