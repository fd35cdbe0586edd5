// The settings menu's open flag. toggle changes it under the menu's open lock so that two
// toggles at once give two changes; readers take the word without the lock.
#include "menu.h"

#include "log.h"
#include "platform/platform.h"

namespace {

struct Menu {
    PlatMutex open_lock;
    int32_t open;
};
Menu M;

}  // namespace

int menu_is_open() { return __atomic_load_n(&M.open, __ATOMIC_ACQUIRE); }

void menu_toggle() {
    plat_mutex_lock(&M.open_lock);
    const int32_t now = !M.open;
    __atomic_store_n(&M.open, now, __ATOMIC_RELEASE);
    rt_log("menu: %s", now ? "open" : "closed");
    plat_mutex_unlock(&M.open_lock);
}

int menu_window_event(const SDL_Event*) { return 0; }

int menu_overlay_frame(uint64_t, const MenuTarget*, const char** shot) {
    if (shot) *shot = nullptr;
    return 0;
}

void menu_overlay_draw(VkCommandBuffer) {}

void menu_vk_release() {}

// Roboto Medium, taken into the program when it is built (the path comes from the build).
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl kez_roboto_ttf_begin\n"
    ".hidden kez_roboto_ttf_begin\n"
    ".globl kez_roboto_ttf_end\n"
    ".hidden kez_roboto_ttf_end\n"
    "kez_roboto_ttf_begin:\n"
    ".incbin \"" KEZ_ROBOTO_TTF "\"\n"
    "kez_roboto_ttf_end:\n"
    ".byte 0\n"
    ".previous\n");
extern "C" [[gnu::visibility("hidden")]] const uint8_t kez_roboto_ttf_begin[];
extern "C" [[gnu::visibility("hidden")]] const uint8_t kez_roboto_ttf_end[];

const uint8_t* menu_roboto_ttf() { return kez_roboto_ttf_begin; }
size_t menu_roboto_ttf_size() { return (size_t)(kez_roboto_ttf_end - kez_roboto_ttf_begin); }
