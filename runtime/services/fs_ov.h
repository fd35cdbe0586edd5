// The nn::fs overrides: the game's mounts (save, read-only save, temporary and cache storages)
// served from host folders, with the console's path rules and result codes.
#pragma once

#include <cstdint>

// Console file-system result codes.
inline constexpr uint32_t FS_NOT_FOUND = 0x202;
inline constexpr uint32_t FS_EXISTS = 0x402;
inline constexpr uint32_t FS_NOT_EMPTY = 0x1002;
inline constexpr uint32_t FS_READ_ONLY = 0x6402;
inline constexpr uint32_t FS_NO_SAVE = 0x7D402;
inline constexpr uint32_t FS_INVALID = 0x2EE202;
inline constexpr uint32_t FS_BAD_PATH = 0x2EE602;
inline constexpr uint32_t FS_PAST_END = 0x2F5E02;
inline constexpr uint32_t FS_BAD_MODE = 0x307402;

enum { M_FREE = 0, M_SAVE = 1, M_TEMP = 2, M_CACHE = 3, M_SAVE_RO = 4 };
enum { FS_OPEN_READ = 1, FS_OPEN_WRITE = 2, FS_OPEN_APPEND = 4 };
enum { FS_ENTRY_DIRECTORY = 0, FS_ENTRY_FILE = 1 };
// Host paths, with their terminating zero, stay below this.
inline constexpr int FS_HOST_PATH = 1100;

// A platform result as a console result.
uint32_t fs_result(int e);
// Resolves a guest path (read with a bound, from readable memory only) to a host path of
// FS_HOST_PATH bytes and the mount's kind; 0 or a result code.
uint32_t host_path_kind(uint64_t path, char* out, int* kind);
uint32_t host_path(uint64_t path, char* out);
// Adds a mount; 0 or a result code.
uint32_t mount_add(const char* name, int kind, const char* root);
