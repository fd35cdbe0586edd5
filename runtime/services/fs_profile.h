// Save profiles: separate save-storage trees side by side, listed, created (empty or as a copy
// of the active one) and deleted by the settings menu, each with a cheats-used mark.
#pragma once

inline constexpr int PROFILE_NAME_SIZE = 64;

// 1 or 0; a null or empty name means the active profile.
int fs_save_profile_is_tainted(const char* name);
void fs_save_profile_mark_tainted();
// names: max_n slots of PROFILE_NAME_SIZE bytes; tainted: optional. Slot 0 is "default".
int fs_save_profile_list(char (*names)[PROFILE_NAME_SIZE], int* tainted, int max_n);
// 1 on success, 0 when refused (or, when cloning, when the copy failed: nothing is left).
int fs_save_profile_create(const char* name, int clone_current);
// 1 when the profile's base folder is gone, 0 when refused.
int fs_save_profile_delete(const char* name);
