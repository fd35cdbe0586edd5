// Helpers shared by the Windows sources of the platform layer; not part of its interface.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// UTF-8 to UTF-16 with its terminator; false when s is null, not UTF-8 or does not fit in cap units.
bool win_wide(const char* s, wchar_t* out, size_t cap);
// UTF-16 to UTF-8 with its terminator; false when s does not convert or does not fit in cap bytes.
bool win_utf8(const wchar_t* s, char* out, size_t cap);
// A DLL of the system folder, loaded by its bare name (never from the executable's folder or the
// current one); null when it is not there. Only ntdll, kernel32 and the C runtime are loaded at
// the start: every other system DLL comes through here, after the guest's ranges are reserved.
HMODULE win_system_lib(const wchar_t* name);
// A kernel32 entry point that older systems lack; null there.
FARPROC win_kernel32_sym(const char* name);

// An environment block for CreateProcessW (CREATE_UNICODE_ENVIRONMENT) from the environment copy
// that plat_getenv reads, with the variable `name` set to `value` (or removed when value is null);
// malloc'd, null when it cannot be made.
wchar_t* win_env_block(const char* name, const char* value);
// The same with each "NAME=value" entry of set (null-terminated, or null) in the place of the
// variable of its name (names ignore case), an empty value removing it.
wchar_t* win_env_block_set(const char* const* set);
// One command line for CreateProcessW from argv, each argument quoted as the C runtime splits
// it back; malloc'd, null on failure.
wchar_t* win_command_line(const char* const* argv);
// A job object whose processes end when its last handle closes (this process's death too), with
// breakaway allowed when `breakaway`; null when it cannot be made.
HANDLE win_kill_job(bool breakaway);

// OS error of a POSIX error number (the seam's negative answers name those: -28 is "no space").
DWORD win_error_of_errno(int e);

// ---- faults, crash frames and the threads the layer starts (windows_mem.cpp, windows_watch.cpp) ----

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

// COM's entry points (ole32.dll, loaded on first use); null members when it is missing.
struct WinCom {
    HRESULT(WINAPI* init)(void* reserved, DWORD model);  // CoInitializeEx
    void(WINAPI* uninit)();                              // CoUninitialize
    void(WINAPI* free)(void* p);                         // CoTaskMemFree
};
const WinCom& win_com();

