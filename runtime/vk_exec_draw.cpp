// Draw crumbs stand-in: no draw is replayed yet, so there is no crumb to print.
#include "vk_exec_draw.h"

#include "log.h"

void vk_draw_crumbs_report() {}

void vk_draw_crumbs_report_fence(uint64_t) {}

uint32_t vk_draw_crumbs_seq() { return 0; }

void vk_draw_crumbs_print_id(uint32_t seq, uint64_t stage) {
    rt_log("  stage=%#llx marker=%u (no draw crumbs recorded)", (unsigned long long)stage, seq);
}
