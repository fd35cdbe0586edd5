// Presentation and image quality.
#include "nvn/gfx.h"

#include <cstdio>

#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"
#include "gpu/vk.h"
#include "gpu/vk_pipeline.h"
#include "present/vk_present.h"

// Stands in until the graphics back end defines the counters (its definition wins the link).
__attribute__((weak)) GfxStats gfx_counters;

// ---- stand-ins for the GPU device and the replay engine ----


namespace {

struct OnceFlag {
    PlatOnce once;
    const char* key;
    int value;
};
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

// The game's shaders stay as they are (weak: a test may watch the calls).
__attribute__((weak)) void vk_hdr_shader_swap(uint32_t**, uint64_t*) {}

__attribute__((weak)) void rdoc_init() {}

__attribute__((weak)) void vk_crumb(VkCommandBuffer, int, uint64_t) {}

__attribute__((weak)) void vk_crumbs_init(VkCtx*) {}

__attribute__((weak)) void vk_crumbs_report() {}

__attribute__((weak)) void vk_pass_marks_report() {}

__attribute__((weak)) int vk_pass_marks_want_nv() { return flag(&g_pass_crumbs); }
