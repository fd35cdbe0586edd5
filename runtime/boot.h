// The boot: from a laid-out address space and a bound game library to the first guest
// instruction. It checks the program description, runs the pipeline prewarm beside the module
// loading, binds the modules, builds the dispatch and starts the game's SDK entry on the guest
// main thread, which asks the host through three callbacks to run the modules' initialisers.
#pragma once

#include <cstdint>

#include "core/cpu.h"

// The SDK entry the guest main thread starts in.
#define BOOT_START_SYMBOL "_ZN2nn4init5StartEmmPFvvES2_S2_"
// Initialiser array entries of the game's version 1.1.1.
inline constexpr uint64_t BOOT_MAIN_INIT_ENTRIES = 7;
inline constexpr uint64_t BOOT_SDK_INIT_ENTRIES = 91;

// Loads and binds the game's modules, builds the dispatch and runs the guest main thread; does
// not return (the game ends the process, or its main thread's end is a fatal stop).
[[noreturn]] void rt_boot();
// The body of the guest main thread: runs nn::init::Start with the main thread's handle, the
// main module's base and the three callbacks. Does not return.
void guest_main(Cpu* cpu);

// rt_boot_event, the boot-progress event that the game library and a few host functions report,
// is declared with the other exports in game_abi.h and defined in core/boot_event.cpp.
