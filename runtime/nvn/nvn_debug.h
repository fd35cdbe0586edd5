// NVN debug procedures, device timestamps and the command-buffer procedures accepted without
// recording anything. Everything is in the entry points; this header only names the constants.
#pragma once

#include <cstdint>

// One guest tick in nanoseconds (the guest tick runs at 31,250,000 Hz).
inline constexpr uint64_t NVN_NS_PER_TICK = 32;
