// The texture cache's place among the sub-layers: its rows in the tables of those below it (the
// device's release, the timeline's start, the memory census and pools), and the table of what it
// asks of the replay above it. The rows name functions of the cache's other files, so that a test
// that wraps one of them at link time sees the wrap called.
#include "gpu/tex/vk_texture.h"

#include "base/log.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_astc.h"
#include "gpu/tex/vk_tex_upload.h"
#include "platform/platform.h"

// The replay's table: one empty row so that the section exists in every link.
VK_TEX_CLIENT({});
RT_ROWS(kez_vk_tex_client, VkTexClients);

namespace {

constexpr RtSlotName k_tex_slots[] = {
    RT_SLOT(VkTexClients, replay_recording_fence), RT_SLOT(VkTexClients, replay_frame_written),
    RT_SLOT(VkTexClients, replay_inline_begin), RT_SLOT(VkTexClients, replay_inline_buffer),
    RT_SLOT(VkTexClients, replay_inline_end), RT_SLOT(VkTexClients, replay_image_gone)
};
RtSlotTable<VkTexClients> g_clients = {RT_SLOT_ROWS(kez_vk_tex_client, k_tex_slots)};

// The ASTC decode path, settled when the timeline starts, before the first submission needs it.
void astc_settle() { vk_astc_mode(); }

}  // namespace

const VkTexClients* vk_tex_clients() { return rt_slots_once(&g_clients); }

// The ASTC decoder's objects go while the device, idle, is released.
VK_DEVICE_CLIENT({.tex_release = vk_astc_release});
VK_SYNC_CLIENT({.tex_start = astc_settle});
VK_MEM_CLIENT({.tex_census = vk_texture_census,
               .tex_released_log = vk_texture_released_log,
               .tex_epoch = vk_texture_epoch,
               .tex_range_gone = vk_texture_range_gone});
