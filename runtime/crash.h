// Crash reports: what the process writes when it meets a fatal exception.
#pragma once

#include "platform/platform.h"

// The crash hook installed at start-up: reports the fault and ends the process with exit 71.
[[noreturn]] void crash_handler(PlatCrash* crash);
