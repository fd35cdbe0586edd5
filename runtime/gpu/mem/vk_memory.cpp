// The memory module: its steps in the device's bring-up and release (the memory class, the
// allocator, the headroom thread; a VK_DEVICE_CLIENT row) and in the timeline's submissions (the
// dirty census, the fence notes, the upload batch, the shadow and mirror prologue, deferred
// destruction; a VK_SYNC_CLIENT row), and the completion of the GPU's writes into guest memory.
#include "gpu/mem/vk_memory.h"

#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "platform/platform.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "gpu/mem/vk_headroom.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_mem_writeback.h"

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

// ---- the clients above ----

// The clients' table: one empty row so that the section exists in every link.
VK_MEM_CLIENT({});
RT_ROWS(kez_vk_mem_client, VkMemClients);

namespace {

constexpr RtSlotName k_mem_slots[] = {
    RT_SLOT(VkMemClients, tex_census), RT_SLOT(VkMemClients, tex_released_log), RT_SLOT(VkMemClients, tex_epoch),
    RT_SLOT(VkMemClients, tex_range_gone), RT_SLOT(VkMemClients, replay_recording_fence)
};
RtSlotTable<VkMemClients> g_clients = {RT_SLOT_ROWS(kez_vk_mem_client, k_mem_slots)};

}  // namespace

const VkMemClients* vk_mem_clients() { return rt_slots_once(&g_clients); }

// ---- the device's bring-up and release ----

namespace {

void device_chosen(const VkCtx* c) {
    vk_mem_class_log(&c->props, &c->mem_props);
    vk_mem_vram_limit();
}

// The allocator of the new device; the headroom thread hears of every new device memory.
VkResult allocator_new(VkCtx* c) {
    VmaAllocatorCreateInfo ai{};
    ai.flags = (c->has_buffer_device_address ? VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT : 0) |
               (c->has_memory_budget ? VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT : 0);
    ai.physicalDevice = c->phys;
    ai.device = c->device;
    ai.instance = c->instance;
    ai.vulkanApiVersion = VK_API_VERSION_1_3;
    ai.pDeviceMemoryCallbacks = vk_headroom_callbacks();
    return vmaCreateAllocator(&ai, &c->vma);
}

void device_release(VkCtx* c) {
    if (c->device) vk_mem_sparse_release();
    vk_headroom_stop();
    if (c->vma) vmaDestroyAllocator(c->vma);
    c->vma = nullptr;
}

}  // namespace

VK_DEVICE_CLIENT({.mem_chosen = device_chosen,
                  .mem_allocator = allocator_new,
                  .mem_ready = vk_headroom_start,
                  .mem_release = device_release,
                  .mem_fault_log = vk_mem_fault_log});

// ---- the timeline's submissions ----

namespace {

// Ahead of each part: the shadows get what the CPU wrote since their last sync; 1 when mirror
// copies wait for the prologue.
int prologue_due() {
    vk_mem_shadow_sync();
    return vk_mem_mirror_pending();
}

}  // namespace

VK_SYNC_CLIENT({.mem_note = vk_mem_note_fence,
                .mem_before = vk_mem_dirty_submit,
                .mem_flush = vk_upload_flush,
                .mem_prologue_due = prologue_due,
                .mem_prologue = vk_mem_mirror_prologue,
                .mem_collect = vk_mem_collect,
                .mem_vram = vk_mem_vram});
