// Shared by the Windows sources of the platform layer about faults, crash frames and threads; not
// part of its interface.
#pragma once

#include <cstdint>

// Stack a thread (or fiber) keeps for its exception handlers and the crash report after its stack
// ran out.
inline constexpr uint32_t WINDOWS_STACK_GUARANTEE = 64u << 10;

// Run by the platform's thread entry (windows.cpp) at the start of every thread it creates,
// before the thread function: what the thread needs to survive a fault, and the write watch.
void plat_thread_started();

// The module whose crash frames are kept like the executable's ("" when none).
const char* windows_kept_module();
// Arms the hardware write watch on a thread the platform starts, before it runs anything.
void windows_watch_thread_started();
// The image holding addr: its base, and in *name its name from its export directory ("" when it
// exports nothing). 0 when addr lies in no image. Reads only the image's own headers: no lock, no
// allocation, so the crash paths may use it.
uintptr_t windows_image_of(uint64_t addr, const char** name);
