// The frame-rate patches. The switches stay off until the dynamic frame rate exists; a hook
// reached before then stops plainly, since returning would silently skip the game's own function.
#include "frame_step.h"

#include <cstring>

#include "cfg.h"
#include "gfx.h"
#include "log.h"
#include "nvn_window.h"

extern "C" {
uint8_t rt_patch_on[16];

void ov_dynamic_fps_sync(Cpu*) { rt_fatal("dynamic_fps: ov_dynamic_fps_sync is not available in this build"); }
void ov_dynamic_fps_present(Cpu*) { rt_fatal("dynamic_fps: ov_dynamic_fps_present is not available in this build"); }
void ov_dynamic_fps_flush(Cpu*) { rt_fatal("dynamic_fps: ov_dynamic_fps_flush is not available in this build"); }
void ov_dynamic_fps_acquire(Cpu*) { rt_fatal("dynamic_fps: ov_dynamic_fps_acquire is not available in this build"); }
}

namespace {

// The limit's target rate; 0 = unlimited.
int limit_target() {
    const char* v = cfg_value("KEZ_FPS_LIMIT");
    if (strcmp(v, "unlimited") == 0) return 0;
    const int hz = gfx_vsync_hz();
    int t = strcmp(v, "display") == 0 ? hz : cfg_int("KEZ_FPS_LIMIT");
    if (t < 30) t = 60;
    return t == 60 ? hz : t;
}

}  // namespace

int frame_step_realtime() { return limit_target() != 60 || gfx_vsync_hz() != 60; }

uint64_t frame_step_cap_ns() {
    const int t = limit_target();
    return t > 0 ? 1000000000ull / (uint64_t)t : 0;
}

void frame_step_present(uint64_t, int32_t) {}

double frame_step_limit_hz() {
    const uint64_t p = nvn_present_period_ns();
    return p ? 1e9 / (double)p : 0.0;
}
