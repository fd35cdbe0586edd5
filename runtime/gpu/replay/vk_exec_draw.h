// Draw and dispatch ops of the replay and their breadcrumbs: the reports that name the last draws
// recorded, for a hang or a lost device.
#pragma once

#include <cstdint>

// The last recorded draws and dispatches; nothing while no crumb was written.
void vk_draw_crumbs_report();
// The draws and dispatches recorded for one timeline value; nothing while no crumb was written.
void vk_draw_crumbs_report_fence(uint64_t fence);
// The sequence number of the draw crumbs: 0 while none was written.
uint32_t vk_draw_crumbs_seq();
// One NV checkpoint of the device-lost report: its marker (a draw-crumb id) and pipeline stage.
// Without crumbs only the checkpoint itself is logged.
void vk_draw_crumbs_print_id(uint32_t seq, uint64_t stage);
