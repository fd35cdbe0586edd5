// The boot: from a laid-out address space and a bound game library to the first guest
// instruction.
#pragma once

// Loads and binds the game's modules, builds the dispatch and runs the guest main thread; does
// not return.
[[noreturn]] void rt_boot();
