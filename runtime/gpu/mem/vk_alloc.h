// The device-memory allocator: the part of the Vulkan Memory Allocator's interface that the GPU
// side uses, with the library's names, records and behaviour, so that callers are written as for
// the library itself (Debian does not package it).
//
// What it keeps of the library's behaviour:
// - Memory comes in blocks per memory type: 256 MiB (preferredLargeHeapBlockSize), or one eighth
//   of the heap for heaps of 1 GiB or less. A request above half a block gets memory of its own
//   (dedicated); half a block or less is placed in an existing block, else in a new one. A block
//   that empties is freed, except that one empty block is kept, and a pool keeps minBlockCount.
// - Each new device memory (block or dedicated) calls pDeviceMemoryCallbacks->pfnAllocate once,
//   possibly while the allocator holds a lock: callbacks may only do atomic work.
// - Memory types are chosen as the library does: required flags must be present, then the type
//   missing the fewest preferred flags and carrying the fewest unwanted ones wins, the lowest
//   index on a tie; when a type fails, the next best is tried.
// - bufferImageGranularity keeps linear and optimal resources off a shared page; flushes and
//   invalidations are widened to nonCoherentAtomSize; budgets come from VK_EXT_memory_budget
//   with VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT, else usage is the block bytes and the budget
//   80 % of the heap.
// - Every Vulkan call goes through pVulkanFunctions (null entries: the Vulkan loader's own).
//
// Left out: the library's first blocks of 1/8, 1/4 and 1/2 size (every block here is the full
// block size, which is what the headroom thread counts on), defragmentation, virtual blocks,
// statistics strings, user data and names, and every create-info option not listed below.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

VK_DEFINE_HANDLE(VmaAllocator)
VK_DEFINE_HANDLE(VmaAllocation)
VK_DEFINE_HANDLE(VmaPool)

typedef enum VmaAllocatorCreateFlagBits {
    VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x00000008,
    VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x00000020,
} VmaAllocatorCreateFlagBits;
typedef VkFlags VmaAllocatorCreateFlags;

typedef enum VmaMemoryUsage {
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_AUTO = 7,
    VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
    VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
} VmaMemoryUsage;

typedef enum VmaAllocationCreateFlagBits {
    VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x00000001,
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x00000400,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x00000800,
} VmaAllocationCreateFlagBits;
typedef VkFlags VmaAllocationCreateFlags;
typedef VkFlags VmaPoolCreateFlags;

typedef void(VKAPI_PTR* PFN_vmaAllocateDeviceMemoryFunction)(VmaAllocator allocator, uint32_t memoryType,
                                                             VkDeviceMemory memory, VkDeviceSize size,
                                                             void* pUserData);
typedef void(VKAPI_PTR* PFN_vmaFreeDeviceMemoryFunction)(VmaAllocator allocator, uint32_t memoryType,
                                                         VkDeviceMemory memory, VkDeviceSize size, void* pUserData);

typedef struct VmaDeviceMemoryCallbacks {
    PFN_vmaAllocateDeviceMemoryFunction pfnAllocate;
    PFN_vmaFreeDeviceMemoryFunction pfnFree;
    void* pUserData;
} VmaDeviceMemoryCallbacks;

typedef struct VmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
    PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties;
    PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties;
    PFN_vkAllocateMemory vkAllocateMemory;
    PFN_vkFreeMemory vkFreeMemory;
    PFN_vkMapMemory vkMapMemory;
    PFN_vkUnmapMemory vkUnmapMemory;
    PFN_vkFlushMappedMemoryRanges vkFlushMappedMemoryRanges;
    PFN_vkInvalidateMappedMemoryRanges vkInvalidateMappedMemoryRanges;
    PFN_vkBindBufferMemory vkBindBufferMemory;
    PFN_vkBindImageMemory vkBindImageMemory;
    PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements;
    PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements;
    PFN_vkCreateBuffer vkCreateBuffer;
    PFN_vkDestroyBuffer vkDestroyBuffer;
    PFN_vkCreateImage vkCreateImage;
    PFN_vkDestroyImage vkDestroyImage;
    PFN_vkCmdCopyBuffer vkCmdCopyBuffer;
    PFN_vkGetBufferMemoryRequirements2 vkGetBufferMemoryRequirements2KHR;
    PFN_vkGetImageMemoryRequirements2 vkGetImageMemoryRequirements2KHR;
    PFN_vkBindBufferMemory2 vkBindBufferMemory2KHR;
    PFN_vkBindImageMemory2 vkBindImageMemory2KHR;
    PFN_vkGetPhysicalDeviceMemoryProperties2 vkGetPhysicalDeviceMemoryProperties2KHR;
    PFN_vkGetDeviceBufferMemoryRequirements vkGetDeviceBufferMemoryRequirements;
    PFN_vkGetDeviceImageMemoryRequirements vkGetDeviceImageMemoryRequirements;
} VmaVulkanFunctions;

typedef struct VmaAllocatorCreateInfo {
    VmaAllocatorCreateFlags flags;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkDeviceSize preferredLargeHeapBlockSize;  // 0: 256 MiB
    const VkAllocationCallbacks* pAllocationCallbacks;
    const VmaDeviceMemoryCallbacks* pDeviceMemoryCallbacks;
    const VkDeviceSize* pHeapSizeLimit;  // not supported: must be null
    const VmaVulkanFunctions* pVulkanFunctions;
    VkInstance instance;
    uint32_t vulkanApiVersion;
    const VkExternalMemoryHandleTypeFlagsKHR* pTypeExternalMemoryHandleTypes;  // not supported: must be null
} VmaAllocatorCreateInfo;

typedef struct VmaStatistics {
    uint32_t blockCount;
    uint32_t allocationCount;
    VkDeviceSize blockBytes;
    VkDeviceSize allocationBytes;
} VmaStatistics;

typedef struct VmaBudget {
    VmaStatistics statistics;
    VkDeviceSize usage;
    VkDeviceSize budget;
} VmaBudget;

typedef struct VmaAllocationCreateInfo {
    VmaAllocationCreateFlags flags;
    VmaMemoryUsage usage;
    VkMemoryPropertyFlags requiredFlags;
    VkMemoryPropertyFlags preferredFlags;
    uint32_t memoryTypeBits;  // 0: any
    VmaPool pool;
    void* pUserData;  // not kept
    float priority;   // not used
} VmaAllocationCreateInfo;

typedef struct VmaPoolCreateInfo {
    uint32_t memoryTypeIndex;
    VmaPoolCreateFlags flags;  // none supported
    VkDeviceSize blockSize;    // 0: the memory type's block size
    size_t minBlockCount;
    size_t maxBlockCount;  // 0: no limit
    float priority;
    VkDeviceSize minAllocationAlignment;
    void* pMemoryAllocateNext;
} VmaPoolCreateInfo;

typedef struct VmaAllocationInfo {
    uint32_t memoryType;
    VkDeviceMemory deviceMemory;
    VkDeviceSize offset;  // in deviceMemory
    VkDeviceSize size;
    void* pMappedData;  // the allocation's first byte while mapped (MAPPED), else null
    void* pUserData;
    const char* pName;
} VmaAllocationInfo;

typedef struct VmaAllocationInfo2 {
    VmaAllocationInfo allocationInfo;
    VkDeviceSize blockSize;  // the block's size, or the allocation's own for dedicated memory
    VkBool32 dedicatedMemory;
} VmaAllocationInfo2;

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator);
// Frees every pool, block and dedicated memory still held.
void vmaDestroyAllocator(VmaAllocator allocator);
// One record per memory heap.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* pBudgets);
VkResult vmaFindMemoryTypeIndexForBufferInfo(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                                             const VmaAllocationCreateInfo* pAllocationCreateInfo,
                                             uint32_t* pMemoryTypeIndex);
// Makes the pool's minBlockCount blocks at once; they are kept for the pool's life.
VkResult vmaCreatePool(VmaAllocator allocator, const VmaPoolCreateInfo* pCreateInfo, VmaPool* pPool);
VkResult vmaAllocateMemory(VmaAllocator allocator, const VkMemoryRequirements* pVkMemoryRequirements,
                           const VmaAllocationCreateInfo* pCreateInfo, VmaAllocation* pAllocation,
                           VmaAllocationInfo* pAllocationInfo);
void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation);
VkResult vmaBindBufferMemory(VmaAllocator allocator, VmaAllocation allocation, VkBuffer buffer);
// Binds at allocationLocalOffset bytes into the allocation.
VkResult vmaBindImageMemory2(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize allocationLocalOffset,
                             VkImage image, const void* pNext);
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);
void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* pAllocationInfo);
void vmaGetAllocationInfo2(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo2* pAllocationInfo);
// Offset and size are within the allocation (VK_WHOLE_SIZE: to its end); nothing happens on a
// coherent memory type.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size);
