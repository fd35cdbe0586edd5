// The desktop's opener on Linux: xdg-open, started on its own (plat_start_detached).
#include "platform/platform.h"
#include "platform/shell_internal.h"

int plat_shell_open(const char* target, int folder) {
    (void)folder;
    const char* argv[] = {"xdg-open", target, nullptr};
    return plat_start_detached(argv, nullptr) ? PLAT_OPEN_OK : PLAT_OPEN_FAILED;
}

// Also what keeps a folder from reading as one of xdg-open's options.
int plat_path_absolute(const char* path) { return path && path[0] == '/'; }
