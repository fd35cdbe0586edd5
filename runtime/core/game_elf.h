// The check of the game library's file before the dynamic loader maps it. The loader trusts the
// file: a cut-short one made it read past the file's end (SIGBUS), a damaged header or dynamic
// section made it read or write outside its mapping (SIGSEGV), and damaged relocations ended in
// its own assertion (exit 127) with nothing that names the library. The check is a pure function
// over the file's bytes, with no I/O and nothing of the runtime, so that it can be fuzzed alone;
// game_host does the reading.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of game_elf_check.
enum : int {
    GAME_ELF_OK = 0,
    GAME_ELF_BAD = 1,   // the reason is in why
    GAME_ELF_MORE = 2,  // what must be seen lies in the file beyond head_len: read *need bytes
};

// Whether a file can be handed to the dynamic loader without it reading outside the file or what
// it maps, or writing outside the writable parts of what it maps: a 64-bit little-endian x86-64
// ELF shared object whose program headers, loadable segments and the parts the loader reads
// through its mapping while it loads (dynamic section, TLS image, property note, relocation
// tables, symbol table and hash) lie inside the file and its loadable segments, and whose dynamic
// relocations have types the loader applies to a shared object, targets inside a writable
// loadable segment and symbol indices inside the symbol table. head holds the first head_len
// bytes of a file of file_size bytes.
int game_elf_check(const uint8_t* head, uint64_t head_len, uint64_t file_size, uint64_t* need, char* why,
                   size_t why_size);
