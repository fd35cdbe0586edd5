// Replay state and the command-record walk: stand-in until the replay engine records submissions.
// Nothing is recorded yet (vk_sync_submit's stand-in submits empty command buffers), so no thread
// is ever inside a recording.
#include "vk_exec.h"

uint64_t vk_exec_recording_fence() { return 0; }
