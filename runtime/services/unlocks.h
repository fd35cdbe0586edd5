// The hosted game's unlock bitfield in guest memory as the game's profile describes it: where it
// lies, its categories of bits, the populated-save test and the achievement events. The
// achievements and the cheats read one active record; tests and benches point it at their own.
#pragma once

#include <cstdint>

inline constexpr uint32_t UNLOCK_BYTES = 768;  // the largest bitfield a record may describe
inline constexpr uint32_t UNLOCK_BITS = UNLOCK_BYTES * 8;
inline constexpr int UNLOCK_MAX_RANGES = 8;
inline constexpr int UNLOCK_MAX_EVENTS = 32;  // one bit each in the sent mask

enum : int {
    UNLOCK_CHARS = 0,
    UNLOCK_COSTUMES,
    UNLOCK_RACKETS,
    UNLOCK_COURTS,
    UNLOCK_MODES,
    UNLOCK_CATEGORIES,
};

// Event rules; prev and now count a category's set bits before and after a change.
enum : int {
    UNLOCK_RULE_FIRST = 0,   // prev < now
    UNLOCK_RULE_ALL,         // prev < total, total > 0, now = total
    UNLOCK_RULE_EVERYTHING,  // every category of `everything` complete now, one of them not before
};

// Bit n lies in byte n / 8 under the mask 0x80 >> (n % 8). Ranges are inclusive.
struct UnlockRange {
    uint32_t first;
    uint32_t last;
};

struct UnlockCategory {
    const char* name;
    int nranges;
    UnlockRange ranges[UNLOCK_MAX_RANGES];
};

struct UnlockEvent {
    const char* name;  // sent to the launcher
    int rule;
    int category;      // unused by UNLOCK_RULE_EVERYTHING
};

struct UnlockData {
    uint64_t addr;       // guest address of the bitfield
    uint32_t size;       // its bytes, at most UNLOCK_BYTES; bits beyond are skipped
    UnlockCategory cats[UNLOCK_CATEGORIES];
    uint32_t populated;  // categories (bit per index) that each need a set bit for a loaded save
    uint32_t everything; // categories that make up "everything"
    int nevents;
    UnlockEvent events[UNLOCK_MAX_EVENTS];  // in id order
};

// The hosted game's record (profiles/0400B7E5A19C2000).
extern const UnlockData unlocks_game;

// The active record: the game's unless unlocks_use chose another.
const UnlockData* unlocks_data();
// Points the achievements and the cheats at another record (null: the game's again).
void unlocks_use(const UnlockData* d);

// 1 when the bitfield lies in the runtime's reservations (where all guest memory is) and its page
// state, from the platform's page-state map, is read-write up to its end and readable. Never reads
// the OS's list of mappings: the present thread asks every picture.
int unlocks_rw(const UnlockData* d);
// Copies the bitfield byte by byte: the game's threads write it meanwhile.
void unlocks_read(const UnlockData* d, uint8_t* out);
// Set bits of a category in bits (a copy of the bitfield); its number of bits in *total.
uint32_t unlocks_count(const UnlockData* d, const uint8_t* bits, int category, uint32_t* total);
