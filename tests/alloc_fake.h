// A fake Vulkan device for the allocator's tests: every Vulkan call of the allocator goes through
// its function table, which these functions fill with a device whose memory types, heaps, limits
// and failures each case chooses. Mapped memory gets real host pages, and two resources bound over
// the same bytes are refused, so placements are checked where they land.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "gpu/mem/vk_alloc.h"

namespace {

// A test points F at a Fake, describes its heaps and memory types with layout, and hands the table
// from fake_functions to the allocator, whose Vulkan calls then land in the functions here.
// Memory, buffer and image handles are plain pointers to FakeMemory and FakeResource; bind links
// the two and destroy unlinks them. Misuse is mostly noted as text in F->faults while the call
// still succeeds, so a test has to look at that list to notice it. F must be set before layout or
// any table function runs, because they all work on it.
constexpr VkDeviceSize MIB = 1024 * 1024;
constexpr VkDeviceSize GIB = 1024 * MIB;

constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

struct FakeMemory {
    uint32_t type;
    VkDeviceSize size;
    char* host;  // backing, mapped at the first map: pages only where the test writes
    // Raised by map_memory and lowered by unmap_memory; a value other than zero when the memory is
    // freed counts as a fault.
    int maps;
    std::map<VkDeviceSize, VkDeviceSize> bound;  // offset -> end of each resource bound here
};
// size is the size asked for at creation, before any rounding. mem stays null until bind, which is
// how destroy tells that there is no range to erase.
struct FakeResource {
    VkDeviceSize size;
    uint32_t usage;
    int image;
    FakeMemory* mem;
    VkDeviceSize off;
};

// The device: one per test, reached by the static functions below.
struct Fake {
    VkPhysicalDeviceProperties props{};
    VkPhysicalDeviceMemoryProperties mem{};
    // Indexed by heap; get_mem2 copies these under m, so a test that changes them while other
    // threads run should hold m too.
    VkDeviceSize drv_usage[VK_MAX_MEMORY_HEAPS]{}, drv_budget[VK_MAX_MEMORY_HEAPS]{};
    VkDeviceSize buf_align = 256, img_align = 4096;
    // Bit i lets resources use memory type i; requirements cuts the mask down to the types that
    // exist.
    uint32_t type_bits = ~0u;
    int prefers_dedicated = 0;
    // Failures: a size at or above fail_at (0: none), every type in fail_types, and maps.
    VkDeviceSize fail_at = 0;
    // Bit i refuses memory type i: 0b100 fails allocations from type 2 and leaves the others
    // alone.
    uint32_t fail_types = 0;
    VkResult fail_code = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    VkResult map_fail = VK_SUCCESS;

    std::mutex m;
    std::vector<VkDeviceSize> allocated;  // sizes of the vkAllocateMemory calls that succeeded
    std::vector<std::thread::id> allocated_by;  // and the threads that made them
    int live_memories = 0, live_resources = 0, budget_fetches = 0;
    std::vector<std::string> faults;  // overlapping binds, frees of mapped memory and the like
    std::vector<VkMappedMemoryRange> flushed, invalidated;
};
Fake* F;

// Made-up non-null handles: no function here looks behind them, so they must never be
// dereferenced.
VkDevice DEV = (VkDevice)(uintptr_t)0x1000;
VkPhysicalDevice PHYS = (VkPhysicalDevice)(uintptr_t)0x2000;

// Rounds up by division, so a need not be a power of two but must not be zero: up(5000, 256) is 20
// * 256 = 5120.
VkDeviceSize up(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

VKAPI_ATTR void VKAPI_CALL get_props(VkPhysicalDevice, VkPhysicalDeviceProperties* p) { *p = F->props; }
VKAPI_ATTR void VKAPI_CALL get_mem(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* p) { *p = F->mem; }
VKAPI_ATTR void VKAPI_CALL get_mem2(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties2* p) {
    p->memoryProperties = F->mem;
    std::lock_guard<std::mutex> g(F->m);  // a test may change the driver's figures while a thread asks
    // The budget figures are filled in only when the caller chained that structure; others in the
    // chain are passed over untouched.
    for (VkBaseOutStructure* s = (VkBaseOutStructure*)p->pNext; s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT) {
            auto* b = (VkPhysicalDeviceMemoryBudgetPropertiesEXT*)s;
            memcpy(b->heapUsage, F->drv_usage, sizeof b->heapUsage);
            memcpy(b->heapBudget, F->drv_budget, sizeof b->heapBudget);
        }
    F->budget_fetches++;
}

VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice, const VkMemoryAllocateInfo* ai, const VkAllocationCallbacks*,
                                               VkDeviceMemory* out) {
    // Refusals return before anything is recorded, so allocated and live_memories reflect
    // successful calls only. The shift binds tighter than the &, which makes the second test read
    // a single bit of fail_types.
    if ((F->fail_at && ai->allocationSize >= F->fail_at) || (F->fail_types >> ai->memoryTypeIndex & 1))
        return F->fail_code;
    FakeMemory* m = new FakeMemory{ai->memoryTypeIndex, ai->allocationSize, nullptr, 0, {}};
    std::lock_guard<std::mutex> g(F->m);
    // Both lists grow under the same lock, so entry i of each describes the same allocation.
    F->allocated.push_back(ai->allocationSize);
    F->allocated_by.push_back(std::this_thread::get_id());
    F->live_memories++;
    *out = (VkDeviceMemory)m;
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory h, const VkAllocationCallbacks*) {
    FakeMemory* m = (FakeMemory*)h;
    std::lock_guard<std::mutex> g(F->m);
    // Resources have to be destroyed and the memory unmapped before this call; otherwise a fault
    // is noted and the memory is freed all the same.
    if (m->maps) F->faults.push_back("memory freed while mapped");
    if (!m->bound.empty()) F->faults.push_back("memory freed with resources bound");
    F->live_memories--;
    if (m->host) munmap(m->host, m->size);
    delete m;
}
VKAPI_ATTR VkResult VKAPI_CALL map_memory(VkDevice, VkDeviceMemory h, VkDeviceSize off, VkDeviceSize, VkMemoryMapFlags,
                                          void** out) {
    // Leaves before maps is touched, so a failed map needs no matching unmap.
    if (F->map_fail != VK_SUCCESS) return F->map_fail;
    FakeMemory* m = (FakeMemory*)h;
    std::lock_guard<std::mutex> g(F->m);
    // Vulkan forbids mapping a memory object that is already mapped, so the allocator has to share
    // one mapping among the resources in a block.
    if (m->maps) F->faults.push_back("memory mapped twice");
    if (!(F->mem.memoryTypes[m->type].propertyFlags & HV)) F->faults.push_back("device-only memory mapped");
    // Blocks are hundreds of MiB that the tests hardly touch: calloc would clear (and under
    // ThreadSanitizer, shadow) every byte of them.
    if (!m->host) {
        // The whole object is backed whatever range was asked for, and the backing stays until
        // free_memory, so bytes written survive an unmap and a later map.
        void* p = mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        m->host = p == MAP_FAILED ? nullptr : (char*)p;
    }
    m->maps++;
    *out = m->host + off;
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL unmap_memory(VkDevice, VkDeviceMemory h) {
    std::lock_guard<std::mutex> g(F->m);
    ((FakeMemory*)h)->maps--;
}
VKAPI_ATTR VkResult VKAPI_CALL flush(VkDevice, uint32_t n, const VkMappedMemoryRange* r) {
    std::lock_guard<std::mutex> g(F->m);
    // Nothing needs flushing here; the ranges are kept in call order so that a test can check
    // their offsets and sizes.
    F->flushed.insert(F->flushed.end(), r, r + n);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL invalidate(VkDevice, uint32_t n, const VkMappedMemoryRange* r) {
    std::lock_guard<std::mutex> g(F->m);
    F->invalidated.insert(F->invalidated.end(), r, r + n);
    return VK_SUCCESS;
}

VkResult bind(FakeResource* r, VkDeviceMemory h, VkDeviceSize off) {
    FakeMemory* m = (FakeMemory*)h;
    std::lock_guard<std::mutex> g(F->m);
    if (off + r->size > m->size) F->faults.push_back("resource bound past the end of its memory");
    // Ends are exclusive and the map is sorted by offset, so while the ranges are disjoint only
    // the two neighbours can collide. With 0..256 and 512..1024 bound, 256 bytes at 256 fit
    // exactly: 512 is not below 512, and the earlier end 256 is not above 256. At 512 bytes the
    // new end is 768, past 512, and a fault is noted.
    auto next = m->bound.lower_bound(off);
    if (next != m->bound.end() && next->first < off + r->size) F->faults.push_back("resources bound over each other");
    if (next != m->bound.begin() && std::prev(next)->second > off)
        F->faults.push_back("resources bound over each other");
    m->bound[off] = off + r->size;
    r->mem = m;
    r->off = off;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL bind_buffer(VkDevice, VkBuffer b, VkDeviceMemory m, VkDeviceSize off) {
    return bind((FakeResource*)b, m, off);
}
VKAPI_ATTR VkResult VKAPI_CALL bind_image(VkDevice, VkImage i, VkDeviceMemory m, VkDeviceSize off) {
    return bind((FakeResource*)i, m, off);
}
VKAPI_ATTR VkResult VKAPI_CALL bind_image2(VkDevice, uint32_t n, const VkBindImageMemoryInfo* b) {
    // The result can be dropped because bind reports trouble through faults and returns VK_SUCCESS
    // in every case.
    for (uint32_t i = 0; i < n; i++) bind((FakeResource*)b[i].image, b[i].memory, b[i].memoryOffset);
    return VK_SUCCESS;
}

void requirements(const FakeResource* r, VkMemoryRequirements* out) {
    const VkDeviceSize a = r->image ? F->img_align : F->buf_align;
    // The allocator sees the rounded size, while bind checks the unrounded one: with the default
    // alignments, 5000 bytes are reported as 5120 for a buffer and 8192 for an image.
    out->size = up(r->size, a);
    out->alignment = a;
    // With three types the mask is 0b111, so the default type_bits of all ones offers just types 0
    // to 2. The shift needs a type count below 32.
    out->memoryTypeBits = F->type_bits & ((1u << F->mem.memoryTypeCount) - 1);
}
VKAPI_ATTR void VKAPI_CALL buf_req(VkDevice, VkBuffer b, VkMemoryRequirements* out) {
    requirements((FakeResource*)b, out);
}
VKAPI_ATTR void VKAPI_CALL img_req(VkDevice, VkImage i, VkMemoryRequirements* out) {
    requirements((FakeResource*)i, out);
}
// Answers only a caller that chained the dedicated-requirements structure. A dedicated allocation
// can be preferred but is never required, so the final choice stays with the allocator.
void dedicated_reply(void* next) {
    for (VkBaseOutStructure* s = (VkBaseOutStructure*)next; s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS) {
            ((VkMemoryDedicatedRequirements*)s)->prefersDedicatedAllocation = (VkBool32)F->prefers_dedicated;
            ((VkMemoryDedicatedRequirements*)s)->requiresDedicatedAllocation = VK_FALSE;
        }
}
VKAPI_ATTR void VKAPI_CALL buf_req2(VkDevice, const VkBufferMemoryRequirementsInfo2* i, VkMemoryRequirements2* out) {
    requirements((FakeResource*)i->buffer, &out->memoryRequirements);
    dedicated_reply(out->pNext);
}
VKAPI_ATTR void VKAPI_CALL img_req2(VkDevice, const VkImageMemoryRequirementsInfo2* i, VkMemoryRequirements2* out) {
    requirements((FakeResource*)i->image, &out->memoryRequirements);
    dedicated_reply(out->pNext);
}

VKAPI_ATTR VkResult VKAPI_CALL create_buffer(VkDevice, const VkBufferCreateInfo* ci, const VkAllocationCallbacks*,
                                             VkBuffer* out) {
    *out = (VkBuffer) new FakeResource{ci->size, ci->usage, 0, nullptr, 0};
    std::lock_guard<std::mutex> g(F->m);
    F->live_resources++;
    return VK_SUCCESS;
}
// An image's size is taken as width * height * 4, with format, mip levels and layers ignored: 64 x
// 64 gives 16384 bytes. The cast comes first so that the product is computed in 64 bits.
VKAPI_ATTR VkResult VKAPI_CALL create_image(VkDevice, const VkImageCreateInfo* ci, const VkAllocationCallbacks*,
                                            VkImage* out) {
    *out = (VkImage) new FakeResource{(VkDeviceSize)ci->extent.width * ci->extent.height * 4, ci->usage, 1, nullptr, 0};
    std::lock_guard<std::mutex> g(F->m);
    F->live_resources++;
    return VK_SUCCESS;
}
void destroy(FakeResource* r) {
    std::lock_guard<std::mutex> g(F->m);
    // The range must go before the resource does, or a later bind at the same place would be
    // reported as an overlap. This reaches into the memory object, so the memory must still be
    // alive.
    if (r->mem) r->mem->bound.erase(r->off);
    F->live_resources--;
    delete r;
}
VKAPI_ATTR void VKAPI_CALL destroy_buffer(VkDevice, VkBuffer b, const VkAllocationCallbacks*) {
    destroy((FakeResource*)b);
}
VKAPI_ATTR void VKAPI_CALL destroy_image(VkDevice, VkImage i, const VkAllocationCallbacks*) {
    destroy((FakeResource*)i);
}

VmaVulkanFunctions fake_functions() {
    // Value-initialised, so entries not set below stay null.
    VmaVulkanFunctions f{};
    f.vkGetPhysicalDeviceProperties = get_props;
    f.vkGetPhysicalDeviceMemoryProperties = get_mem;
    f.vkGetPhysicalDeviceMemoryProperties2KHR = get_mem2;
    f.vkAllocateMemory = allocate_memory;
    f.vkFreeMemory = free_memory;
    f.vkMapMemory = map_memory;
    f.vkUnmapMemory = unmap_memory;
    f.vkFlushMappedMemoryRanges = flush;
    f.vkInvalidateMappedMemoryRanges = invalidate;
    f.vkBindBufferMemory = bind_buffer;
    f.vkBindImageMemory = bind_image;
    f.vkBindImageMemory2KHR = bind_image2;
    f.vkGetBufferMemoryRequirements = buf_req;
    f.vkGetImageMemoryRequirements = img_req;
    f.vkGetBufferMemoryRequirements2KHR = buf_req2;
    f.vkGetImageMemoryRequirements2KHR = img_req2;
    f.vkCreateBuffer = create_buffer;
    f.vkDestroyBuffer = destroy_buffer;
    f.vkCreateImage = create_image;
    f.vkDestroyImage = destroy_image;
    return f;
}

// heap is an index into the heap list given to layout.
struct Type {
    VkMemoryPropertyFlags flags;
    uint32_t heap;
};

// A device with these heaps (sizes; the first ones device-local up to n_local) and types.
void layout(VkPhysicalDeviceType kind, std::vector<VkDeviceSize> heaps, int n_local, std::vector<Type> types) {
    F->props.deviceType = kind;
    // Vulkan wants flushed and invalidated ranges of non-coherent memory aligned to this size,
    // which shows in the recorded ranges.
    F->props.limits.nonCoherentAtomSize = 64;
    // A granularity of 1 lets buffers and images sit side by side in a block without extra
    // padding.
    F->props.limits.bufferImageGranularity = 1;
    F->props.limits.maxMemoryAllocationCount = 4096;
    F->mem.memoryHeapCount = (uint32_t)heaps.size();
    for (size_t i = 0; i < heaps.size(); i++)
        F->mem.memoryHeaps[i] = VkMemoryHeap{heaps[i], (VkMemoryHeapFlags)((int)i < n_local ? VK_MEMORY_HEAP_DEVICE_LOCAL_BIT : 0)};
    F->mem.memoryTypeCount = (uint32_t)types.size();
    // The position in types becomes the memory type index, the bit number that type_bits and
    // fail_types use.
    for (size_t i = 0; i < types.size(); i++) F->mem.memoryTypes[i] = VkMemoryType{types[i].flags, types[i].heap};
}

}  // namespace
