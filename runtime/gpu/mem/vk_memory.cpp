// The memory module: the memory class at bring-up and the completion of the GPU's writes into
// guest memory.
#include "gpu/mem/vk_memory.h"

#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_track.h"

namespace {

const char* type_name(int t) {
    switch (t) {
    case 0: return "other";
    case 1: return "integrated";
    case 2: return "discrete";
    case 3: return "virtual";
    case 4: return "cpu";
    default: return "unknown";
    }
}

// Appends to a line of at most 2048 characters.
void add(char* line, size_t* n, const char* fmt, ...) RT_PRINTF(3, 4);
void add(char* line, size_t* n, const char* fmt, ...) {
    if (*n >= 2047) return;
    va_list ap;
    va_start(ap, fmt);
    const int k = vsnprintf(line + *n, 2048 - *n, fmt, ap);
    va_end(ap);
    if (k > 0) *n = *n + (size_t)k > 2047 ? 2047 : *n + (size_t)k;
}

}  // namespace

void vk_mem_class_log(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m) {
    int big_local = -1, host = -1;
    for (uint32_t h = 0; h < m->memoryHeapCount; h++) {
        const bool local = m->memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
        if (local && big_local < 0 && m->memoryHeaps[h].size > 0x3FFFFFFFull) big_local = (int)h;
        if (!local && host < 0) host = (int)h;
    }
    const int t = (int)p->deviceType;
    const char* cls = "uma";
    const char* why;
    if (t == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)
        why = "integrated gpu";
    else if (t != VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        why = "not a discrete gpu";
    else if (big_local < 0)
        why = "no device-local heap of 1 GiB or more";
    else if (host < 0)
        why = "every heap is device-local";
    else
        cls = "discrete", why = "device-local heap separate from host memory";
    char line[2048];
    size_t n = 0;
    add(line, &n, "mem: class %s (%s; device type %d %s, %s)", cls, why, t, type_name(t), p->deviceName);
    for (uint32_t h = 0; h < m->memoryHeapCount; h++) {
        const VkMemoryHeapFlags f = m->memoryHeaps[h].flags;
        add(line, &n, "; heap %u %.0f MiB flags %#x%s%s", h, (double)m->memoryHeaps[h].size / (1024.0 * 1024.0), f,
            f & 1 ? " DEVICE_LOCAL" : "", f & 2 ? " MULTI_INSTANCE" : "");
    }
    rt_log("%s", line);
    n = 0;
    add(line, &n, "mem: types");
    for (uint32_t i = 0; i < m->memoryTypeCount; i++) {
        const VkMemoryPropertyFlags f = m->memoryTypes[i].propertyFlags;
        add(line, &n, "; %u heap %u flags %#x%s%s%s%s%s", i, m->memoryTypes[i].heapIndex, f, f & 1 ? " DEVICE_LOCAL" : "",
            f & 2 ? " HOST_VISIBLE" : "", f & 4 ? " HOST_COHERENT" : "", f & 8 ? " HOST_CACHED" : "",
            f & 16 ? " LAZY" : "");
    }
    rt_log("%s", line);
    vk_mem_mirror_settings(cls[0] == 'd', p->vendorID);
}

void vk_gpu_written(uint64_t addr, uint64_t size) {
    vk_mem_shadow_written(addr, size);
    vk_guest_written(addr, size);
}
