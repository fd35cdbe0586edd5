// Binding of the game library kez-game and the runtime's copies of what its description gives.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "platform/platform.h"

// The library's file, looked for beside the executable.
#define GAME_HOST_LIBRARY PLAT_NAME("kez-game.dll", "kez-game.so")

// Binds kez-game.dll (kez-game.so on Linux) beside the executable and keeps copies of its
// description. Any failure is a fatal stop. Called first in main; later calls do nothing. The
// crash report is installed first, so that a fault in the library's constructors (they run inside
// the load) is reported.
void game_host_load();
// The same for a library at an explicit path (tests, and game_host_load itself). The file is
// checked with game_elf_check before it is mapped; a damaged one is a fatal stop naming it.
void game_host_bind(const char* path);

// 1 once a library is bound.
int game_host_bound();

// The library's linked modules, filled into the caller's array; 0 while no library is bound.
int rt_linked_modules(RtModule* out, int max);

// The layout table and the ExeFS digest table; empty (count 0) while no library is bound.
const RtLayoutEntry* game_host_layout(int* count);
const RtFileHash* game_host_hashes(int* count);
// Default folders as the library gives them; "" for a null default and before binding.
const char* game_host_default_exefs();
const char* game_host_default_romfs();
const char* game_host_default_profile();
int game_host_game_version();

// Applies the guest's FPCR to this host thread: round-to-nearest always; flush-to-zero and
// denormals-are-zero both on exactly when FPCR.FZ (bit 24) is set. Writes MXCSR only on change.
void rt_fpcr_sync(const Cpu* cpu);
// The MXCSR value rt_fpcr_sync makes of a current value and an FPCR.
uint32_t rt_fpcr_mxcsr(uint32_t mxcsr, uint64_t fpcr);

// Self-test checks (output on standard output, one added to *fails per failure).
// The processor has what the translated code is built for (AVX2, FMA, BMI2).
void check_cpu(int* fails);
// The first part of the layout check, over a layout table (the library's: game_host_layout):
// "layout: N modules", a line per entry, and the failures of the table itself (size 0, 64 KiB
// alignment, the kernel region, order, overlaps). The address space adds its own part.
void check_layout_entries(const RtLayoutEntry* layout, int count, int* fails);
