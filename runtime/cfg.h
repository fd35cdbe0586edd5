// The settings store: environment (KEZ_<KEY>) over kez.ini beside the executable over built-in
// defaults, a change counter for readers of live settings, and the settings description table
// the menu walks. Reads take no lock; values handed out stay valid for the life of the process.
#pragma once

#include <cstdint>

struct CfgMeta {
    const char* key;     // without the KEZ_ prefix
    const char* def;     // default text; never null once handed out
    const char* values;  // "a|b|c", "low..high", or null for free text
    int live;            // 1 when readers apply a change at once, 0 at the next start
};

enum : int {
    CFG_MAX_KEYS = 256,
    CFG_META_COUNT = 193,
};

// Reads kez.ini once; later calls do nothing.
void cfg_init();

// Environment, then (for names starting with KEZ_) the file; null when neither has a value.
const char* cfg_get(const char* name);
// Environment, file, defaults table, description default, else ""; never null.
const char* cfg_value(const char* name);
// 0 for "" and exactly "0", else 1.
int cfg_bool(const char* name);
// Base 10, 16 after "0x", 8 after a leading "0"; 0 when empty or characters are left over.
int cfg_int(const char* name);
// 0 when empty or characters are left over.
double cfg_double(const char* name);
// 1 when the environment variable of that full name is set and not empty.
int cfg_from_env(const char* name);

// Stores a copy of value (null unsets) under the key (KEZ_ prefix optional, any case); a new key
// beyond 256 is dropped. Every call raises the change counter.
void cfg_set(const char* name, const char* value);
// Unsets each listed key that holds a value; returns how many were cleared.
int cfg_reset(const char* const* keys, int n);
uint32_t cfg_version();

// Writes every stored value to kez.ini beside the executable (atomic replacement); 1 on success.
int cfg_save();
// Result of the last cfg_save (1 before any).
int cfg_last_save_ok();

const CfgMeta* cfg_meta(const char* key);
const CfgMeta* cfg_meta_at(int i);

// On/off switch KEZ_<name> read with cfg_get, def when unset or empty: 0 for exactly "0",
// 2 for exactly "ab", else 1.
int rt_knob(const char* name, const char* def);
