// Hooks without effect (see vk_hooks.h); the weak ones may be replaced by a test.
#include "gpu/device/vk_hooks.h"

#include "base/cfg.h"
#include "base/link.h"
#include "platform/platform.h"

namespace {

PlatOnce g_pass_crumbs_once;
int g_pass_crumbs;

void read_pass_crumbs(void*) { g_pass_crumbs = cfg_bool("KEZ_PASS_CRUMBS"); }

}  // namespace

RT_WEAK void rdoc_init() {}

RT_WEAK void vk_crumb(VkCommandBuffer, int, uint64_t) {}

RT_WEAK void vk_crumbs_init(VkCtx*) {}

RT_WEAK void vk_crumbs_report() {}

RT_WEAK void vk_pass_marks_report() {}

RT_WEAK int vk_pass_marks_want_nv() {
    plat_once(&g_pass_crumbs_once, read_pass_crumbs, nullptr);
    return g_pass_crumbs;
}

RT_WEAK VkPassMark* vk_pass_mark_begin(VkCommandBuffer, int, uint64_t) { return nullptr; }

RT_WEAK void vk_pass_mark_end(VkCommandBuffer, const VkPassMark*) {}

int vk_contact_strength() { return 0; }

void vk_contact_flush() {}

void vk_contact_release() {}

RT_WEAK void vk_mvsurvey_draw(VkExec*) {}

RT_WEAK void vk_mvprev_draw(VkExec*) {}

// The game's shaders stay as they are.
RT_WEAK void vk_hdr_shader_swap(uint32_t**, uint64_t*) {}
