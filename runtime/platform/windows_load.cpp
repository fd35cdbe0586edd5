// Machine load for the performance overlay: the system's and the process's processor times. The
// temperature and the GPU figures come from the system's performance counters, which this side
// does not read yet: they are -1.
#include "platform/platform.h"
#include "platform/windows_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t ft64(const FILETIME& f) { return (uint64_t)f.dwHighDateTime << 32 | f.dwLowDateTime; }

}  // namespace

PlatLoad* plat_load_open(const uint8_t* gpu_luid) {
    PlatLoad* l = (PlatLoad*)calloc(1, sizeof(PlatLoad));
    if (!l) return nullptr;
    if (gpu_luid) {
        uint32_t lo, hi;
        memcpy(&lo, gpu_luid, 4);
        memcpy(&hi, gpu_luid + 4, 4);
        snprintf(l->luid, sizeof l->luid, "luid_0x%08x_0x%08x", hi, lo);
    }
    return l;
}

void plat_load_close(PlatLoad* l) { free(l); }

void plat_cpu_load(PlatLoad* l, float* total_pct, float* process_pct, float* temp_c) {
    if (total_pct) *total_pct = -1;
    if (process_pct) *process_pct = -1;
    if (temp_c) *temp_c = -1;
    if (!l) return;
    FILETIME idle_t, kernel_t, user_t, c, e, pk, pu;
    if (!GetSystemTimes(&idle_t, &kernel_t, &user_t)) return;
    const bool own = GetProcessTimes(GetCurrentProcess(), &c, &e, &pk, &pu);
    // The system's kernel time counts its idle time too.
    const uint64_t total = ft64(kernel_t) + ft64(user_t), idle = ft64(idle_t);
    const uint64_t proc = own ? ft64(pk) + ft64(pu) : l->proc;
    if (l->total && total > l->total) {
        const double dt = (double)(total - l->total);
        const double di = idle >= l->idle ? (double)(idle - l->idle) : 0;
        if (total_pct) *total_pct = (float)((dt - di) * 100.0 / dt);
        if (own && process_pct) *process_pct = (float)((double)(proc >= l->proc ? proc - l->proc : 0) * 100.0 / dt);
    }
    l->total = total;
    l->idle = idle;
    l->proc = proc;
}

void plat_gpu_load(PlatLoad* l, float* load_pct, float* vram_mib) {
    (void)l;
    if (load_pct) *load_pct = -1;
    if (vram_mib) *vram_mib = -1;
}
