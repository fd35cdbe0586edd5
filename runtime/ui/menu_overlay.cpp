// Stand-ins until the overlays are built: off, nothing due, nothing drawn.
#include "menu_overlay.h"

__attribute__((weak)) void perf_tick(uint64_t, const MenuTarget*) {}
__attribute__((weak)) int perf_mode() { return 0; }
__attribute__((weak)) bool mp_toast_active() { return false; }
__attribute__((weak)) bool update_toast_active() { return false; }
__attribute__((weak)) void perf_draw(const MenuTarget*, float) {}
__attribute__((weak)) void update_toast_draw(const MenuTarget*, float) {}
__attribute__((weak)) void mp_toast_draw(const MenuTarget*, float) {}
