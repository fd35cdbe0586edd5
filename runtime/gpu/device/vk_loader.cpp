// The Vulkan commands, each forwarding through a slot filled from the system's loader when first
// called (cmake/vk_commands.py writes the commands from the build's Vulkan headers).
#include "gpu/device/vk_loader.h"

#include <vulkan/vulkan.h>

#include "base/log.h"
#include "platform/platform.h"
#include "vk_commands.h"

namespace {

void* vkl_resolve(int i);

void* g_slot[VKL_COUNT];

// The command's entry in the loader; looked up once (a race looks it up twice, to the same value).
inline void* vkl_fn(int i) {
    void* f = __atomic_load_n(&g_slot[i], __ATOMIC_ACQUIRE);
    return f ? f : vkl_resolve(i);
}

const char* const k_names[VKL_COUNT] = {VKL_NAMES};

void* vkl_resolve(int i) {
    void* f = plat_vk_sym(k_names[i]);
    if (!f) {
        if (!plat_vk_open())
            rt_fatal("vk: %s called without the system's Vulkan loader (%s)", k_names[i], plat_vk_error());
        rt_fatal("vk: the system's Vulkan loader has no %s", k_names[i]);
    }
    __atomic_store_n(&g_slot[i], f, __ATOMIC_RELEASE);
    return f;
}

}  // namespace

extern "C" {
#include "vk_commands.inc"
}

int vk_loader_commands() { return VKL_COUNT; }

const char* vk_loader_name(int i) { return i >= 0 && i < VKL_COUNT ? k_names[i] : nullptr; }

int vk_loader_bound(int i) { return i >= 0 && i < VKL_COUNT && __atomic_load_n(&g_slot[i], __ATOMIC_ACQUIRE) != nullptr; }
