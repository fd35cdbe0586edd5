// The game's read-only content: one mount (MountRom) served from the extracted RomFS folder,
// with a table of open files read by positioned reads straight into guest memory.
#pragma once

#include <cstdint>

inline constexpr uint32_t ROMFS_BAD = 0xE402;  // invalid mount name, handle or read request
inline constexpr int ROMFS_OPEN_MAX = 4096;

// The start-up check of the folder, once.
void fs_init();
// 0 or a result code.
uint32_t romfs_mount(const char* name);
// 1 when the RomFS mount is set and path begins with its name and ':'.
int romfs_owns(const char* path);
// 1 when the name (1 to 31 characters) is the RomFS mount's.
int romfs_is_mount(const char* name);
int romfs_handle(uint64_t h);
uint32_t romfs_open(uint64_t* out, const char* path, int mode);
uint32_t romfs_read(uint64_t* out, uint64_t h, int64_t offset, uint64_t buffer, uint64_t size);
uint32_t romfs_size(int64_t* out, uint64_t h);
void romfs_close(uint64_t h);
uint32_t romfs_entry_type(int8_t* out, const char* path);
// The file-system trace line (the fs trace bit).
void fs_trace(const char* what, const char* path);
