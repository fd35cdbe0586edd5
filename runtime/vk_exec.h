// Replay state and the command-record walk (the replay engine's), shared with the memory and
// texture code. The walk is not built yet: no thread ever records a submission.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// The timeline value of the submission the calling thread is recording (inside the walk or a pass
// slice), else 0. The memory and texture code tag GPU writes with it.
uint64_t vk_exec_recording_fence();

// Inline uploads for the texture code: a command buffer to record copies into (null when the
// caller must use its own upload path; *reopen tells inline_end what to restore), a transfer
// buffer of size bytes freed once those commands have run (null handle on failure), and the end
// of the inline commands. Until the walk records submissions they go into an upload batch, which
// runs before the next submission.
VkCommandBuffer vk_exec_inline_begin(int* reopen);
VkBuffer vk_exec_inline_buffer(VkDeviceSize size);
void vk_exec_inline_end(int reopen);
// The texture cache is about to destroy the image: cached views of it must go. None are kept yet.
void vk_exec_image_gone(VkImage image);
