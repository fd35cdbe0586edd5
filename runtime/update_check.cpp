// Stand-ins until the release check is built: starts nothing, knows no release.
#include "update_check.h"

#include <cstring>

__attribute__((weak)) void update_check_start() {}

__attribute__((weak)) int update_check_status(UpdateInfo* out) {
    if (out) memset(out, 0, sizeof *out);
    return 0;
}

__attribute__((weak)) void update_check_open_url() {}

__attribute__((weak)) int update_check_can_install() { return 0; }

__attribute__((weak)) void update_check_start_install() {}
