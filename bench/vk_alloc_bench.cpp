// The allocator against plain Vulkan on lavapipe (Mesa's software device, so the figures compare
// the allocator's own cost and one device-memory object per buffer, not a GPU driver): a 64 KiB
// mapped buffer made and destroyed from a pool of kept 64 MiB blocks, beside the same buffer with
// its own vkAllocateMemory, bind and map.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "gpu/mem/vk_alloc.h"
#include "bench_smoke.h"

// Times two ways of getting a 64 KiB host-mapped transfer buffer, each iteration making one and
// destroying it again. Both benchmarks fetch the same lazily built device state before their timed
// loops, so instance, device and pool creation stay out of the figures. The memory type is chosen
// once during that setup and used by the pool and by the direct allocations alike, which keeps the
// two rows comparable. No command is ever submitted; only creation, binding, mapping and
// destruction are measured.
KEZ_BENCH_POINT("iterations");

namespace {

// Handles shared by both benchmarks; they are filled once by dev() and stay alive until the
// process ends.
struct Dev {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VmaAllocator vma = nullptr;
    VmaPool pool = nullptr;
    uint32_t type = 0;
};

// Made once for the whole run; lavapipe unless VK_ICD_FILENAMES names another device.
Dev* dev() {
    static Dev* d = [] {
        // The last argument 0 keeps a value the caller already set. This has to come before
        // vkCreateInstance, because the Vulkan loader reads the variable to find its drivers.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        Dev* d = new Dev;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo ici{};
        ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ici.pApplicationInfo = &app;
        // Room for one physical device, so the first one listed is used.
        uint32_t n = 1;
        float prio = 1;
        VkDeviceQueueCreateInfo q{};
        q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        q.queueCount = 1;
        q.pQueuePriorities = &prio;
        VkDeviceCreateInfo dci{};
        dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &q;
        // The order matters, as each call uses the handle made by the one before. With several
        // devices present the enumeration returns VK_INCOMPLETE, which is positive, so only
        // negative results count as failure.
        if (vkCreateInstance(&ici, nullptr, &d->instance) != VK_SUCCESS ||
            vkEnumeratePhysicalDevices(d->instance, &n, &d->phys) < 0 || n == 0 ||
            vkCreateDevice(d->phys, &dci, nullptr, &d->device) != VK_SUCCESS) {
            fprintf(stderr, "vk_alloc_bench: no Vulkan device\n");
            exit(1);
        }
        VmaAllocatorCreateInfo ai{};
        ai.physicalDevice = d->phys;
        ai.device = d->device;
        ai.instance = d->instance;
        ai.vulkanApiVersion = VK_API_VERSION_1_3;
        vmaCreateAllocator(&ai, &d->vma);
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 65536;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ci{};
        ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        ci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        // The buffer description here matches the one in both benchmarks, so the index found suits
        // their buffers too.
        vmaFindMemoryTypeIndexForBufferInfo(d->vma, &bi, &ci, &d->type);
        VmaPoolCreateInfo pi{};
        pi.memoryTypeIndex = d->type;
        // 64 << 20 is 67108864 bytes, room for 1024 buffers of 65536 bytes.
        pi.blockSize = 64 << 20;
        // Two blocks stay allocated even when empty, so destroying the only buffer does not give
        // device memory back and the next iteration pays for no vkAllocateMemory.
        pi.minBlockCount = 2;
        vmaCreatePool(d->vma, &pi, &d->pool);
        return d;
    }();
    return d;
}

void BM_PoolBuffer64K(benchmark::State& state) {
    Dev* d = dev();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ci{};
    ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ci.pool = d->pool;
    for (auto _ : state) {
        VkBuffer b;
        VmaAllocation al;
        VmaAllocationInfo info;
        if (vmaCreateBuffer(d->vma, &bi, &ci, &b, &al, &info) != VK_SUCCESS) state.SkipWithError("vmaCreateBuffer");
        benchmark::DoNotOptimize(info.pMappedData);
        vmaDestroyBuffer(d->vma, b, al);
    }
}
BENCHMARK(BM_PoolBuffer64K);

void BM_OwnMemoryBuffer64K(benchmark::State& state) {
    Dev* d = dev();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    for (auto _ : state) {
        VkBuffer b;
        vkCreateBuffer(d->device, &bi, nullptr, &b);
        VkMemoryRequirements mr;
        vkGetBufferMemoryRequirements(d->device, b, &mr);
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The required size may be larger than the 65536 bytes asked for, so it is taken from the
        // driver.
        ai.allocationSize = mr.size;
        ai.memoryTypeIndex = d->type;
        VkDeviceMemory m;
        if (vkAllocateMemory(d->device, &ai, nullptr, &m) != VK_SUCCESS) state.SkipWithError("vkAllocateMemory");
        vkBindBufferMemory(d->device, b, m, 0);
        void* p;
        // Mapping needs a host-visible type, which the host access flag in dev() made the choice
        // require.
        vkMapMemory(d->device, m, 0, VK_WHOLE_SIZE, 0, &p);
        benchmark::DoNotOptimize(p);
        vkUnmapMemory(d->device, m);
        vkDestroyBuffer(d->device, b, nullptr);
        vkFreeMemory(d->device, m, nullptr);
    }
}
BENCHMARK(BM_OwnMemoryBuffer64K);

}  // namespace
