// NVN graphics front end: the procedure table that answers the game's questions for procedure
// addresses (the bootstrap loader and nvnDeviceGetProcAddress).
#pragma once

#include <cstdint>

// Registers every NVN procedure as a host function; later calls do nothing.
void nvn_procs_register();
// The guest address of the named procedure, 0 for a null or unknown name.
uint64_t nvn_proc_address(const char* name);
