// DLSS's evaluation (vk_dlaa_eval.cpp): the work images of each scene and output size, the motion
// vectors and the characters' and reactive masks made by compute passes in the replay's command
// buffer, the passes' timings, and the evaluation NGX records, whose result goes back to the game.
// What it shares with the rest of DLSS/DLAA is in vk_dlaa_int.h; its public entry points
// (vk_dlaa_submission_end, vk_dlaa_work, ...) are declared in vk_dlaa.h.
#pragma once

#include "gpu/replay/vk_exec.h"

namespace vk_dlaa_int {

// Copies the light target just armed for this frame's reactive mask (when that mask is on).
void mask_snapshot(VkExec* ex);
// Records DLSS's evaluation of this frame's scene into dst (null: the scene's colour target).
void evaluate(VkExec* ex, const VkExecTarget* dst);
// Frees the work images and the passes' objects and forgets the evaluation's state (the tests'
// reset, under the module's lock).
void eval_reset();

}  // namespace vk_dlaa_int
