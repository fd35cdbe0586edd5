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
