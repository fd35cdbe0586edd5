// Replay state and the command-record walk (the replay engine's), shared with the memory and
// texture code. The walk is not built yet: no thread ever records a submission.
#pragma once

#include <cstdint>

// The timeline value of the submission the calling thread is recording (inside the walk or a pass
// slice), else 0. The memory and texture code tag GPU writes with it.
uint64_t vk_exec_recording_fence();
