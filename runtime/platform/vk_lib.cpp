// The system's Vulkan loader, opened on first use; both systems' sides share this file and differ
// only in the loader's name.
#include "platform/platform.h"

#include <cstdio>

namespace {

#ifdef _WIN32
constexpr const char* k_loader = "vulkan-1.dll";
#else
constexpr const char* k_loader = "libvulkan.so.1";
#endif

PlatOnce g_once;
void* g_lib;
char g_error[320];

void open_once(void* file) {
    g_lib = plat_lib_open((const char*)file);
    if (!g_lib) snprintf(g_error, sizeof g_error, "%s: %s", (const char*)file, plat_lib_error());
}

}  // namespace

// Only the first call's file is opened; the others wait for it in plat_once, which publishes
// g_lib and g_error to them.
int plat_vk_open_file(const char* file) {
    plat_once(&g_once, open_once, (void*)file);
    return g_lib != nullptr;
}

int plat_vk_open() { return plat_vk_open_file(k_loader); }

void* plat_vk_sym(const char* name) { return plat_vk_open() ? plat_lib_sym(g_lib, name) : nullptr; }

const char* plat_vk_error() {
    plat_vk_open();
    return g_error;
}
