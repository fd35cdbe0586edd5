// The frame-rate patches. The switches stay off until the dynamic frame rate exists; a hook
// reached before then stops plainly, since returning would silently skip the game's own function.
#include "frame_step.h"

#include "log.h"

extern "C" {
uint8_t rt_patch_on[16];

void ov_dynamic_fps_sync(Cpu*) { rt_fatal("dynamic_fps: ov_dynamic_fps_sync is not available in this build"); }
void ov_dynamic_fps_present(Cpu*) { rt_fatal("dynamic_fps: ov_dynamic_fps_present is not available in this build"); }
void ov_dynamic_fps_flush(Cpu*) { rt_fatal("dynamic_fps: ov_dynamic_fps_flush is not available in this build"); }
void ov_dynamic_fps_acquire(Cpu*) { rt_fatal("dynamic_fps: ov_dynamic_fps_acquire is not available in this build"); }
}
