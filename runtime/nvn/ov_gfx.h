// The graphics driver's start-up (nv::), the video interface (nn::vi) and the NVN bootstrap
// loader, answered as SDK overrides.
#pragma once

#include <cstdint>

// A missing output, an interface not initialised or an object other than the one handed out
// (module 1, description 123).
inline constexpr uint32_t VI_RESULT_UNAVAILABLE = 0xF601;
