// Parallel pass slices of the replay. A stand-in until passes are recorded in slices: no pass is
// ever collected, so every record is handled by the walk itself.
#include "vk_exec.h"

int par_take(VkExec*, const op_hdr*) { return 0; }

void par_flush(VkExec*) {}

int par_draw(VkExec*, const op_hdr*) { return 0; }
