// The replay's rows in the tables of the sub-layers below it: the timeline's walk, the recording
// fence that the memory and texture code tag GPU writes with, the texture cache's copies into the
// walk's command buffer, its frame log and its destroyed images. Kept apart from the functions
// they name, so that a test that wraps one of them at link time (the walk) sees the wrap called.
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/tex/vk_texture.h"

VK_SYNC_CLIENT({.replay_record = vk_exec_record});
VK_MEM_CLIENT({.replay_recording_fence = vk_exec_recording_fence});
VK_TEX_CLIENT({.replay_recording_fence = vk_exec_recording_fence,
               .replay_frame_written = vk_exec_frame_written,
               .replay_inline_begin = vk_exec_inline_begin,
               .replay_inline_buffer = vk_exec_inline_buffer,
               .replay_inline_end = vk_exec_inline_end,
               .replay_image_gone = vk_exec_image_gone});
