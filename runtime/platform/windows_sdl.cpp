// SDL2's entry points, loaded when the window, the sound or the gamepads first start, from
// SDL2.dll beside the executable (after the guest's ranges are reserved: the DLL and the system
// DLLs it brings may land anywhere). The table is filled once, inside plat_once, and published with
// a release store of `g_sdl_state`; readers that never load (plat_sdl_ready) take it with an
// acquire load, and every other reader runs after a plat_sdl_open that returned 1.
#define KEZ_SDL_TABLE_ONLY
#include "platform/sdl_lib.h"

#include <cstdio>

#include "platform/platform.h"

PlatSdl plat_sdl;

namespace {

PlatOnce g_sdl_once;
int32_t g_sdl_state;  // 0 not tried, 1 loaded, -1 not there
char g_sdl_error[512];

void* sdl_sym(void* lib, const char* name) {
    void* f = plat_lib_sym(lib, name);
    if (!f) snprintf(g_sdl_error, sizeof g_sdl_error, "the SDL library lacks %s (%s)", name, plat_lib_error());
    return f;
}

void sdl_load(void* file) {
    int32_t state = -1;
    // A bare name is the file beside the executable (the system folder has no SDL).
    const char* name = (const char*)file;
    char path[PLAT_PATH_MAX];
    if (!plat_last_sep(name))
        snprintf(path, sizeof path, "%s\\%s", plat_exe_dir(), name);
    else
        snprintf(path, sizeof path, "%s", name);
    void* lib = plat_lib_open(path);
    if (!lib) {
        snprintf(g_sdl_error, sizeof g_sdl_error, "the SDL library could not be loaded (%s: %s)", name, plat_lib_error());
    } else {
        bool all = (plat_sdl.SDL_GetWindowWMInfo =
                        (decltype(plat_sdl.SDL_GetWindowWMInfo))sdl_sym(lib, "SDL_GetWindowWMInfo")) != nullptr;
#define X(f) all = all && (plat_sdl.f = (decltype(plat_sdl.f))sdl_sym(lib, #f)) != nullptr;
        KEZ_SDL_FNS(X)
#undef X
        if (all) state = 1;
    }
    __atomic_store_n(&g_sdl_state, state, __ATOMIC_RELEASE);
}

}  // namespace

int plat_sdl_open_file(const char* file) {
    plat_once(&g_sdl_once, sdl_load, (void*)file);
    return __atomic_load_n(&g_sdl_state, __ATOMIC_ACQUIRE) == 1;
}

// Zero is unlocked, so the lock needs no set-up and serves callers that come before any start.
static PlatMutex g_sdl_lock;

void plat_sdl_lock() { plat_mutex_lock(&g_sdl_lock); }

void plat_sdl_unlock() { plat_mutex_unlock(&g_sdl_lock); }

int plat_sdl_open() { return plat_sdl_open_file("SDL2.dll"); }

int plat_sdl_ready() { return __atomic_load_n(&g_sdl_state, __ATOMIC_ACQUIRE) == 1; }

const char* plat_sdl_error() { return __atomic_load_n(&g_sdl_state, __ATOMIC_ACQUIRE) == -1 ? g_sdl_error : ""; }
