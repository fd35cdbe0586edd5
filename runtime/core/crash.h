// Crash reports: what the process writes when it meets a fatal exception, and the walk of a
// guest thread's frame-pointer chain that this report and the supervisor-call and IPC backtraces
// share.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The crash hook installed at start-up: reports the fault and ends the process with exit 71.
[[noreturn]] void crash_handler(PlatCrash* crash);

// The most frames the crash report walks.
inline constexpr int CRASH_GUEST_FRAMES = 32;
// A frame record this far or farther above the one before ends the walk.
inline constexpr uint64_t CRASH_FRAME_GAP = 64ull << 20;

// The return addresses of the guest frame chain from the frame pointer fp, innermost first, at
// most max of them, into ret; their count. Each record is {next frame pointer, return address}.
// Nothing for an fp of 0 or not a multiple of 8; the walk ends at a record that is not readable
// (checked without waiting on any lock, so it serves signal context), after a record whose
// successor is not above it, 64 MiB or more above it, or not a multiple of 8, and after max.
int crash_guest_frames(uint64_t fp, uint64_t* ret, int max);
