// The GPU vendors' libraries on Linux: the drivers install them in the system's library path.
#include "platform/platform.h"

#include <cstdio>

void* plat_vendor_lib_open(int which) {
    if (which == PLAT_VENDOR_NVML) return plat_lib_open("libnvidia-ml.so.1");
    if (which == PLAT_VENDOR_ADL) return plat_lib_open("libatiadlxx.so");
    return nullptr;
}

int plat_ngx_core(char* out, size_t cap, const char** why) {
    if (why) *why = "";
    const int n = snprintf(out, cap, "%s", "libnvidia-ngx.so.1");
    if (n > 0 && (size_t)n < cap) return 1;
    if (why) *why = "no room for its name";
    return -1;
}

const char* plat_ngx_dlss_file() { return "libnvidia-ngx-dlss.so"; }
