// Presentation and image quality.
#include "gfx.h"

#include <cstdio>

#include "cfg.h"
#include "log.h"
#include "platform/platform.h"
#include "vk.h"
#include "vk_pipeline.h"
#include "vk_present.h"

// Stands in until the graphics back end defines the counters (its definition wins the link).
__attribute__((weak)) GfxStats gfx_counters;

// No upscaler yet: the render scale applies.
int vk_dlaa_scene_share() { return 0; }

// ---- stand-ins for the GPU device and the replay engine ----

// No HDR output: the game's image is shown as it is.
__attribute__((weak)) void vk_hdr_present_source(const VkTexImage*, VkImage*, VkFormat*) {}

namespace {

struct OnceFlag {
    PlatOnce once;
    const char* key;
    int value;
};
OnceFlag g_hdr = {{0}, "KEZ_HDR", 0};
OnceFlag g_pass_crumbs = {{0}, "KEZ_PASS_CRUMBS", 0};

void read_flag(void* p) {
    OnceFlag* f = (OnceFlag*)p;
    f->value = cfg_bool(f->key);
}

int flag(OnceFlag* f) {
    plat_once(&f->once, read_flag, f);
    return f->value;
}

}  // namespace

__attribute__((weak)) int vk_hdr_wanted() { return flag(&g_hdr); }

__attribute__((weak)) void vk_hdr_image_gone(VkImage) {}

// No HDR output path exists: paper white equals the UI level and the peak adds nothing.
__attribute__((weak)) void vk_hdr_support(float out[4]) {
    out[0] = 1.0f;
    out[1] = 1.0f;
    out[2] = 0.0f;
    out[3] = 0.0f;
}

__attribute__((weak)) void vk_hdr_shader_swap(uint32_t**, uint64_t*) {}

__attribute__((weak)) void rdoc_init() {}

__attribute__((weak)) void vk_crumb(VkCommandBuffer, int, uint64_t) {}

__attribute__((weak)) void vk_crumbs_init(VkCtx*) {}

__attribute__((weak)) void vk_crumbs_release() {}

__attribute__((weak)) void vk_crumbs_report() {}

__attribute__((weak)) void vk_pass_marks_report() {}

__attribute__((weak)) int vk_pass_marks_want_nv() { return flag(&g_pass_crumbs); }

__attribute__((weak)) int vk_contact_strength() { return 0; }

__attribute__((weak)) void vk_contact_flush() {}

__attribute__((weak)) void vk_contact_release() {}
