// The module loader: verifies the game's ExeFS modules against the game library's digests, loads
// them at the layout's places, relocates them, binds the SDK overrides and observers, checks the
// result and seals code and read-only data. Afterwards it answers symbol look-ups and describes
// guest addresses for log lines.
#pragma once

#include <cstddef>
#include <cstdint>

// A loaded module.
struct RtLoaded {
    const char* name;
    uint64_t base;
    uint64_t size;             // image size
    uint64_t text_end;         // offset of the end of the text segment
    uint64_t data_off;         // offset of the data segment (4 KiB aligned)
    uint64_t init;             // guest address of DT_INIT, or 0
    uint64_t init_array;       // guest address of the initialiser array
    uint64_t init_array_size;  // bytes
    uint64_t ctor_flag;        // guest address of DT_INIT's constructor flag, or 0 (not decoded)
};

// At most this many modules, in load order.
inline constexpr int LDR_MAX_MODULES = 16;

// Loads and binds every module of the layout except "nro" from the ExeFS folder; returns the
// number of modules. Any inconsistency is a fatal stop. Called once.
int ldr_load(const char* exefs);
// Loads an NRO image that is in memory at the layout's place of name, binds it and the older
// modules' unresolved imports to it.
const RtLoaded* ldr_load_image(const char* name, const void* image, uint64_t size);

int ldr_count();
const RtLoaded* ldr_module(int i);  // null outside 0..count-1
int ldr_in_layout(const char* name);
// Guest address of the first definition of a mangled name in load order, 0 when none.
uint64_t ldr_symbol(const char* name);
// Text naming a guest address for log lines ("main+0x10 (nnMain+0x4)", "host <name>" or the
// address); returns buf.
const char* ldr_describe(uint64_t addr, char* buf, size_t size);
// The same text by value, for use inside one log call: ldr_describe_text(pc).s
struct LdrText {
    char s[512];
};
LdrText ldr_describe_text(uint64_t addr);

// Reads folder/file whole and checks its SHA-256 against the game library's table; fatal when
// the file has no row, cannot be read or differs. The bytes are malloc'd, the caller frees them.
uint8_t* ldr_read_verified(const char* folder, const char* file, size_t* length);

// Checks the ExeFS files against this table instead of the game library's (tests of broken
// files, which no library lists). Null restores the library's table.
struct RtFileHash;
void ldr_use_digests(const RtFileHash* table, int count);

// The program description's check of the boot: main.npdm must be a META header asking for the
// main thread the kernel builds (priority 44, core 0, 1 MiB stack). Fatal otherwise.
void ldr_check_npdm(const char* exefs);

// The --probe-loader mode: loads and binds the ExeFS modules and prints the loader report on
// standard output; 0 when it passes, 1 with failures.
int probe_loader();
