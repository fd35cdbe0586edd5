// Presentation and image quality.
#include "gfx.h"

#include <cstdio>

#include "cfg.h"
#include "fs_save.h"
#include "log.h"
#include "platform/platform.h"

// Of what must outlive the process only the save data is kept yet (no pipeline cache or play
// time): a running Commit finishes first.
void rt_exit_saves() { fs_save_flush(); }

// Stands in until the graphics back end defines the counters (its definition wins the link).
__attribute__((weak)) GfxStats gfx_counters;

namespace {

struct Vsync {
    PlatMutex lock;
    uint64_t events[16];
    int count;
    int logged;
};
Vsync V;

}  // namespace

// The events are kept for the vsync thread; no vsync is emulated yet, so none is signalled.
void gfx_vsync_bind(uint64_t system_event) {
    plat_mutex_lock(&V.lock);
    for (int i = 0; i < V.count; ++i)
        if (V.events[i] == system_event) {
            plat_mutex_unlock(&V.lock);
            return;
        }
    if (V.count == 16) rt_fatal("gfx: more than 16 vsync events");
    V.events[V.count++] = system_event;
    const int first = !V.logged;
    V.logged = 1;
    plat_mutex_unlock(&V.lock);
    if (first) rt_log("gfx: no vsync is emulated yet: the display's vsync event is kept, not signalled");
}

// No upscaler yet: the render scale applies.
int vk_dlaa_scene_share() { return 0; }

namespace {

struct Shots {
    PlatMutex lock;  // the screenshot lock
    char path[260];
    char prefix[252];
    int series;
};
Shots SH;

}  // namespace

// No presenter yet takes the pictures: the request is only kept and logged, and no file is written.
void gfx_shot_request(const char* path) {
    if (!path) return;
    plat_mutex_lock(&SH.lock);
    snprintf(SH.path, sizeof SH.path, "%s", path);
    rt_log("gfx: screenshot of the next frame to %s requested (no presenter: not written)", SH.path);
    plat_mutex_unlock(&SH.lock);
}

void gfx_shots_request(const char* prefix, int n) {
    if (!prefix || n <= 0) return;
    plat_mutex_lock(&SH.lock);
    snprintf(SH.prefix, sizeof SH.prefix, "%s", prefix);
    SH.series = n;
    rt_log("gfx: screenshots of the next %d frames as %s-NN.png requested (no presenter: not written)", n, SH.prefix);
    plat_mutex_unlock(&SH.lock);
}

namespace {

struct Vhz {
    PlatOnce once;
    int hz;
};
Vhz VH;

void read_vsync_hz(void*) {
    const int v = cfg_int("KEZ_VSYNC_HZ");
    VH.hz = v >= 30 && v <= 240 ? v : 60;
    if (VH.hz != 60) rt_log("gfx: emulated display at %d Hz (KEZ_VSYNC_HZ)", VH.hz);
}

}  // namespace

int gfx_vsync_hz() {
    plat_once(&VH.once, read_vsync_hz, nullptr);
    return VH.hz;
}

// No game window yet, so the game never loses the focus.
uint64_t gfx_background_period_ns() { return 0; }
