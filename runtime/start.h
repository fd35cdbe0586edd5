// Process start-up: the fixed start order, the command line and its modes, and the guest trap
// entries (the process-wide facts they set are base/rt.h's).
#pragma once

#include <cstdint>

#include "base/rt.h"
#include "core/game_abi.h"
#include "platform/platform.h"

// Prints the usage line for the program name argv0 to standard error.
void usage(const char* argv0);

// Modes of the command line.
enum RtMode : int {
    RT_MODE_RUN = 0,
    RT_MODE_BOOT,
    RT_MODE_CAPTURE_NRO,
    RT_MODE_SELFTEST,
    RT_MODE_PROBE_LOADER,
    RT_MODE_PROBE_CRASH_CALL,
    RT_MODE_PROBE_CRASH_NULL,
};

// What the command line gives; folders null when not given.
struct RtArgs {
    const char* exefs;
    const char* romfs;
    const char* profile;
    RtMode mode;
};
// Reads the command line; 1 when it is valid, 0 when the usage must be printed (exit 2): a folder
// switch without a folder, or with an empty one, is an error too.
int rt_parse_args(int argc, char** argv, RtArgs* out);

// Builds the configuration from the game library's defaults (resolved beside the executable; an
// empty default is the executable's folder), the settings KEZ_EXEFS, KEZ_ROMFS, KEZ_PROFILE_DIR
// and KEZ_GPU, and the command line, later sources winning. 0 on a command-line error, leaving the configuration as it was.
int rt_configure(int argc, char** argv, RtMode* mode);

// The process entry: start-up in its fixed order, then the boot or the mode. Returns the exit
// code of the diagnostic modes; a normal run ends inside the boot.
int rt_main(int argc, char** argv);
