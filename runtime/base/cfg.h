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
    CFG_META_COUNT = 194,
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
// 1 when the setting holds a value of its own (environment or file, not empty), whatever it is: for
// readers that leave an unset setting to another one. Its value is read through a checked reader.
int cfg_is_set(const char* name);

// Stores a copy of value (null unsets) under the key (KEZ_ prefix optional, any case); a new key
// beyond 256 is dropped. Every call raises the change counter.
void cfg_set(const char* name, const char* value);
// The program's choice for a setting the user left to it (the recommended preset's values for this
// machine): read as the setting's value while the user has none of their own, never written by a
// save, so that another machine chooses anew. Raises the change counter.
void cfg_set_chosen(const char* name, const char* value);
// The program's choices still in effect become the user's own (written by the next save): for a
// user who leaves what made them (the recommended preset), as nothing chooses them again. Returns
// how many.
int cfg_take_chosen();
// Unsets each listed key that holds a value of the user's own (a choice of the program then reads
// again); returns how many were cleared.
int cfg_reset(const char* const* keys, int n);
uint32_t cfg_version();

// Writes every value of the user's own to kez.ini beside the executable (atomic replacement), with
// the comment lines the file had where they stood; 1 on success. A file not read whole is kept
// beside first (kez.ini.unread-<time>).
int cfg_save();
// Result of the last cfg_save (1 before any).
int cfg_last_save_ok();

const CfgMeta* cfg_meta(const char* key);
const CfgMeta* cfg_meta_at(int i);

// Numeric settings, all read through one checked parser: the value of name (cfg_get) in decimal
// (leading zeros too) or hexadecimal after "0x", an optional minus, whole and within lo..hi. Unset or empty gives def
// without a word; a malformed value or one outside lo..hi gives def, and once per setting and value
// the line "cfg: NAME=VALUE is not a whole number from LO to HI; DEF is used". Where def stands for
// something other than its number (-1 for "automatic"), used names it: the line then ends with
// "; " and used ("; the automatic choice is used").
int64_t cfg_num(const char* name, int64_t def, int64_t lo, int64_t hi, const char* used = nullptr);
// The same for a real number in decimal notation ("cfg: NAME=VALUE is not a number from LO to HI;
// DEF is used").
double cfg_real(const char* name, double def, double lo, double hi, const char* used = nullptr);
// A real number whose value past lo..hi is brought to the nearer bound rather than refused: once per
// setting and value "cfg: NAME=VALUE is above HI; HI is used" (or below LO). A value that is no number
// (nan and inf included) gives def as cfg_real says.
double cfg_real_clamped(const char* name, double def, double lo, double hi);
// A real setting with a range in the settings table: its value brought into that range as
// cfg_real_clamped does, with the table's default; every reader of it gets the same number.
double cfg_described_real(const char* name);
// The parsers under both: 1, with *out, when text is such a number within lo..hi.
int cfg_parse_num(const char* text, int64_t lo, int64_t hi, int64_t* out);
int cfg_parse_real(const char* text, double lo, double hi, double* out);
// A whole number in decimal only (leading zeros are decimal too), an optional minus.
int cfg_parse_dec(const char* text, int64_t lo, int64_t hi, int64_t* out);
// True the first time this setting holds this refused value, for readers that word their own line.
int cfg_refused_first(const char* name, const char* value);

// Word settings: the words and ranges each accepts are in one table beside the number readers (a
// row without its own list takes the description's values). The value of name (cfg_get) when its
// row accepts it; unset or empty gives the setting's default (as cfg_value gives it) without a word;
// a refused value gives that default, and once per setting and value the line
// "cfg: NAME=VALUE is not one of A, B, C; DEF is used". Words match exactly, case included. A name
// without a row reads as cfg_value.
const char* cfg_word(const char* name);
// A switch of the table ("0|1"): 1 when cfg_word reads "1".
int cfg_on(const char* name);
// 1 when the setting (KEZ_ prefix optional, any case) would take text: its row of the table, else
// the values of its description (a bar list or a range); a setting with neither takes any text.
int cfg_accepts(const char* name, const char* text);
// The table's rows, for the tests that walk it: the key of row i, null past the end.
const char* cfg_word_key(int i);
// 1 when the program reads the key (KEZ_ prefix optional, any case). At start every KEZ_ variable
// and kez.ini key it does not read is named once (a likely typo).
int cfg_known(const char* key);

// On/off switch KEZ_<name> read with cfg_get, def when unset or empty: 0 for exactly "0",
// 2 for exactly "ab", else 1.
int rt_knob(const char* name, const char* def);
