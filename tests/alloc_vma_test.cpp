// The device-memory allocator on a fake device: every Vulkan call goes through the allocator's
// function table, which these tests fill with a device whose memory types, heaps, limits and
// failures each case chooses. The fake gives mapped memory real host pages and refuses two
// resources bound over the same bytes, so placements are checked where they land.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fake.h"
#include "gpu/mem/vk_alloc.h"

namespace {

// The four layouts the type choice is checked on.
void discrete() {
    layout(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {8 * GIB, 16 * GIB}, 1, {{DL, 0}, {HV | HC, 1}, {HV | HC | CA, 1}});
}
void host_visible_vram() {
    layout(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {8 * GIB, 16 * GIB}, 1,
           {{DL, 0}, {HV | HC, 1}, {HV | HC | CA, 1}, {DL | HV | HC, 0}});
}
void integrated() {
    layout(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, {8 * GIB}, 1, {{DL, 0}, {DL | HV | HC, 0}, {DL | HV | HC | CA, 0}});
}
void cpu() { layout(VK_PHYSICAL_DEVICE_TYPE_CPU, {2 * GIB}, 1, {{DL | HV | HC | CA, 0}}); }

std::atomic<int> g_callbacks;
std::atomic<int64_t> g_callback_bytes;
VKAPI_ATTR void VKAPI_CALL on_allocate(VmaAllocator, uint32_t, VkDeviceMemory, VkDeviceSize size, void*) {
    g_callbacks++;
    g_callback_bytes += (int64_t)size;
}
const VmaDeviceMemoryCallbacks CALLBACKS = {on_allocate, nullptr, nullptr};

class Alloc : public testing::Test {
  protected:
    Fake fake;
    VmaVulkanFunctions fns = fake_functions();
    VmaAllocator a = nullptr;

    void SetUp() override {
        F = &fake;
        g_callbacks = 0;
        g_callback_bytes = 0;
    }
    void make(VmaAllocatorCreateFlags flags = 0) {
        VmaAllocatorCreateInfo ci{};
        ci.flags = flags;
        ci.physicalDevice = PHYS;
        ci.device = DEV;
        ci.pVulkanFunctions = &fns;
        ci.pDeviceMemoryCallbacks = &CALLBACKS;
        ci.vulkanApiVersion = VK_API_VERSION_1_3;
        ASSERT_EQ(vmaCreateAllocator(&ci, &a), VK_SUCCESS);
    }
    void TearDown() override {
        vmaDestroyAllocator(a);
        EXPECT_EQ(fake.live_memories, 0) << "device memory left after the allocator";
        for (const std::string& f : fake.faults) ADD_FAILURE() << f;
        F = nullptr;
    }
    // A buffer through the allocator; the allocation is null on failure.
    VkBuffer buffer(VkDeviceSize size, VmaAllocation* al, VmaAllocationInfo* info = nullptr,
                    VmaAllocationCreateFlags flags = 0, VmaPool pool = nullptr,
                    VmaMemoryUsage usage = VMA_MEMORY_USAGE_AUTO, VkResult* result = nullptr) {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ci{};
        ci.flags = flags;
        ci.usage = usage;
        ci.pool = pool;
        VkBuffer b = VK_NULL_HANDLE;
        const VkResult r = vmaCreateBuffer(a, &bi, &ci, &b, al, info);
        if (result) *result = r;
        return b;
    }
    VkImage image(uint32_t w, uint32_t h, VkImageTiling tiling, VmaAllocation* al, VmaAllocationInfo* info) {
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = tiling;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        VmaAllocationCreateInfo ci{};
        ci.usage = VMA_MEMORY_USAGE_AUTO;
        VkImage i = VK_NULL_HANDLE;
        EXPECT_EQ(vmaCreateImage(a, &ii, &ci, &i, al, info), VK_SUCCESS);
        return i;
    }
    VmaAllocationInfo2 info2(VmaAllocation al) {
        VmaAllocationInfo2 i{};
        vmaGetAllocationInfo2(a, al, &i);
        return i;
    }
};

// Blocks are one eighth of a heap of 1 GiB or less, else 256 MiB; the block of the first small
// allocation is the one vkAllocateMemory made.
TEST_F(Alloc, BlockSizeFollowsTheHeap) {
    const struct {
        VkDeviceSize heap, block;
    } cases[] = {{GIB, 128 * MIB}, {512 * MIB, 64 * MIB}, {GIB + MIB, 256 * MIB}, {8 * GIB, 256 * MIB}};
    for (const auto& c : cases) {
        fake.allocated.clear();
        layout(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {c.heap}, 1, {{DL, 0}});
        make();
        VmaAllocation al;
        VkBuffer b = buffer(MIB, &al);
        ASSERT_NE(al, nullptr);
        EXPECT_EQ(info2(al).blockSize, c.block) << c.heap;
        EXPECT_FALSE(info2(al).dedicatedMemory);
        ASSERT_EQ(fake.allocated.size(), 1u);
        EXPECT_EQ(fake.allocated[0], c.block);
        vmaDestroyBuffer(a, b, al);
        vmaDestroyAllocator(a);
        a = nullptr;
    }
}

// The callback comes once per device memory made: the first block, a second block when the first
// is full, and each dedicated allocation; allocations placed in a block call nothing.
TEST_F(Alloc, CallbacksOnlyForNewBlocksAndDedicatedMemory) {
    discrete();
    make();
    std::vector<std::pair<VkBuffer, VmaAllocation>> held;
    for (int i = 0; i < 64; i++) {  // 64 x 4 MiB: exactly one 256 MiB block
        VmaAllocation al;
        held.push_back({buffer(4 * MIB, &al), al});
    }
    EXPECT_EQ(g_callbacks, 1);
    VmaAllocation al;
    held.push_back({buffer(4 * MIB, &al), al});
    EXPECT_EQ(g_callbacks, 2) << "a second block";
    held.push_back({buffer(200 * MIB, &al), al});
    EXPECT_EQ(g_callbacks, 3) << "dedicated memory";
    EXPECT_TRUE(info2(al).dedicatedMemory);
    EXPECT_EQ((int)fake.allocated.size(), g_callbacks.load());
    EXPECT_EQ(g_callback_bytes.load(), (int64_t)(512 * MIB + 200 * MIB));
    for (auto& h : held) vmaDestroyBuffer(a, h.first, h.second);
}

// Half a block still goes into a block (the headroom thread's spare allocation depends on it);
// one byte more gets memory of its own. The driver's preference for dedicated memory is followed.
TEST_F(Alloc, HalfABlockIsPlacedMoreIsDedicated) {
    discrete();
    make();
    VmaAllocation half, more;
    VkBuffer b1 = buffer(128 * MIB, &half);
    VkBuffer b2 = buffer(128 * MIB + 256, &more);
    ASSERT_TRUE(half && more);
    EXPECT_FALSE(info2(half).dedicatedMemory);
    EXPECT_EQ(info2(half).blockSize, 256 * MIB);
    EXPECT_TRUE(info2(more).dedicatedMemory);
    EXPECT_EQ(info2(more).blockSize, 128 * MIB + 256);
    EXPECT_EQ(info2(more).allocationInfo.offset, 0u);
    fake.prefers_dedicated = 1;
    VmaAllocation small;
    VkBuffer b3 = buffer(MIB, &small);
    EXPECT_TRUE(info2(small).dedicatedMemory);
    vmaDestroyBuffer(a, b1, half);
    vmaDestroyBuffer(a, b2, more);
    vmaDestroyBuffer(a, b3, small);
}

// A pool makes its minimum blocks at creation and keeps them when everything in them is freed;
// blocks beyond the minimum go when they empty; nothing above the block size fits.
TEST_F(Alloc, PoolKeepsItsMinimumBlocks) {
    discrete();
    make();
    VmaPoolCreateInfo pi{};
    pi.memoryTypeIndex = 1;
    pi.blockSize = 64 * MIB;
    pi.minBlockCount = 2;
    VmaPool pool;
    ASSERT_EQ(vmaCreatePool(a, &pi, &pool), VK_SUCCESS);
    EXPECT_EQ(fake.allocated, (std::vector<VkDeviceSize>{64 * MIB, 64 * MIB}));
    EXPECT_EQ(g_callbacks, 2);
    std::vector<std::pair<VkBuffer, VmaAllocation>> held;
    for (int i = 0; i < 3; i++) {
        VmaAllocation al;
        VmaAllocationInfo info;
        held.push_back({buffer(40 * MIB, &al, &info, VMA_ALLOCATION_CREATE_MAPPED_BIT, pool), al});
        ASSERT_NE(al, nullptr);
        EXPECT_EQ(info.memoryType, 1u);
        EXPECT_NE(info.pMappedData, nullptr);
        EXPECT_EQ(info2(al).blockSize, 64 * MIB);
    }
    EXPECT_EQ(fake.live_memories, 3);
    for (auto& h : held) vmaDestroyBuffer(a, h.first, h.second);
    EXPECT_EQ(fake.live_memories, 2) << "back to the pool's minimum of two blocks";
    VmaAllocation big;
    VkResult r;
    buffer(64 * MIB + 1, &big, nullptr, 0, pool, VMA_MEMORY_USAGE_AUTO, &r);
    EXPECT_EQ(r, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(fake.live_resources, 0);
}

// Without the budget flag: usage is the bytes of the blocks (dedicated memory included) and the
// budget 80 % of the heap. With it: the driver's figures, moved by what was allocated since.
TEST_F(Alloc, HeapBudgets) {
    discrete();
    make();
    VmaAllocation al1, al2;
    VkBuffer b1 = buffer(MIB, &al1);
    VkBuffer b2 = buffer(200 * MIB, &al2);
    VmaBudget b[2];
    vmaGetHeapBudgets(a, b);
    EXPECT_EQ(b[0].statistics.blockCount, 2u);
    EXPECT_EQ(b[0].statistics.blockBytes, 456 * MIB);
    EXPECT_EQ(b[0].statistics.allocationCount, 2u);
    EXPECT_EQ(b[0].statistics.allocationBytes, 201 * MIB);
    EXPECT_EQ(b[0].usage, 456 * MIB);
    EXPECT_EQ(b[0].budget, 8 * GIB * 8 / 10);
    EXPECT_EQ(b[1].statistics.blockCount, 0u);
    EXPECT_EQ(b[1].budget, 16 * GIB * 8 / 10);
    EXPECT_EQ(fake.budget_fetches, 0);
    vmaDestroyBuffer(a, b1, al1);
    vmaDestroyBuffer(a, b2, al2);
    vmaDestroyAllocator(a);

    fake.drv_usage[0] = 3 * GIB;
    fake.drv_budget[0] = 6 * GIB;
    fake.drv_usage[1] = GIB;
    fake.drv_budget[1] = 32 * GIB;  // above the heap: the heap's size
    make(VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT);
    EXPECT_EQ(fake.budget_fetches, 1);
    vmaGetHeapBudgets(a, b);
    EXPECT_EQ(b[0].usage, 3 * GIB);
    EXPECT_EQ(b[0].budget, 6 * GIB);
    EXPECT_EQ(b[1].usage, GIB);
    EXPECT_EQ(b[1].budget, 16 * GIB);
    b1 = buffer(MIB, &al1);
    vmaGetHeapBudgets(a, b);
    EXPECT_EQ(b[0].usage, 3 * GIB + 256 * MIB) << "the new block counts until the next fetch";
    EXPECT_EQ(b[0].statistics.blockBytes, 256 * MIB);
    // After 30 device-memory operations the driver is asked again.
    fake.drv_usage[0] = 4 * GIB;
    std::vector<std::pair<VkBuffer, VmaAllocation>> held;
    for (int i = 0; i < 30; i++) {
        VmaAllocation al;
        held.push_back({buffer(129 * MIB, &al), al});
    }
    vmaGetHeapBudgets(a, b);
    EXPECT_EQ(fake.budget_fetches, 2);
    EXPECT_EQ(b[0].usage, 4 * GIB);
    for (auto& h : held) vmaDestroyBuffer(a, h.first, h.second);
    vmaDestroyBuffer(a, b1, al1);
}

// Within a block of the budget a default vector makes a half, a quarter or an eighth of a block,
// whichever the budget takes: 200 small buffers share one smaller block, not 200 memories. Below
// an eighth they get memory of their own size; a refused block is tried smaller too.
TEST_F(Alloc, SmallerBlocksNearTheBudget) {
    discrete();
    const struct {
        VkDeviceSize free;        // of the budget
        VkDeviceSize fail_at;     // the driver refuses this size and more (0: none)
        std::vector<VkDeviceSize> want;  // the memories made
    } cases[] = {
        {100 * MIB, 0, {64 * MIB}},
        {200 * MIB, 0, {128 * MIB}},
        {GIB, 100 * MIB, {64 * MIB}},
        {20 * MIB, 0, std::vector<VkDeviceSize>(200, 64 * 1024)},
    };
    for (const auto& c : cases) {
        fake.allocated.clear();
        fake.fail_at = c.fail_at;
        fake.drv_usage[0] = 2 * GIB;
        fake.drv_budget[0] = 2 * GIB + c.free;
        make(VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT);
        std::vector<std::pair<VkBuffer, VmaAllocation>> held;
        for (int i = 0; i < 200; i++) {
            VmaAllocation al;
            held.push_back({buffer(64 * 1024, &al, nullptr, 0, nullptr, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE), al});
            ASSERT_NE(al, nullptr);
        }
        EXPECT_EQ(fake.allocated, c.want) << c.free / MIB << " MiB free";
        for (auto& h : held) vmaDestroyBuffer(a, h.first, h.second);
        vmaDestroyAllocator(a);
        a = nullptr;
    }
}

struct Pick {
    const char* what;
    VmaMemoryUsage usage;
    VmaAllocationCreateFlags flags;
    VkBufferUsageFlags buffer;
    uint32_t discrete, host_visible_vram, integrated, cpu;  // the type chosen on each layout
};

// The memory type each usage picks: device data in device memory; staging written once by the
// CPU beside the CPU; uniform data written once a frame in host-visible device memory where it
// exists; read-backs in cached memory.
TEST_F(Alloc, TheTypeEachUsagePicks) {
    const VkBufferUsageFlags XFER = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    const VkBufferUsageFlags UBO = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    const VmaAllocationCreateFlags MAP = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    const Pick picks[] = {
        {"device data", VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, UBO, 0, 0, 0, 0},
        {"device data, auto", VMA_MEMORY_USAGE_AUTO, 0, UBO, 0, 0, 0, 0},
        {"transfers only, prefer host", VMA_MEMORY_USAGE_AUTO_PREFER_HOST, 0, XFER, 1, 1, 0, 0},
        {"staging", VMA_MEMORY_USAGE_AUTO_PREFER_HOST, MAP | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, XFER, 2, 2,
         2, 0},
        {"upload", VMA_MEMORY_USAGE_AUTO_PREFER_HOST, MAP | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
         XFER, 1, 1, 1, 0},
        {"upload, prefer device", VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
         MAP | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT, XFER, 1, 3, 1, 0},
        {"uniforms written each frame", VMA_MEMORY_USAGE_AUTO,
         MAP | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT, UBO, 1, 3, 1, 0},
        {"uniforms, prefer host", VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
         MAP | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT, UBO, 1, 1, 1, 0},
        {"read-back", VMA_MEMORY_USAGE_AUTO, MAP | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, XFER, 2, 2, 2, 0},
    };
    void (*layouts[])() = {discrete, host_visible_vram, integrated, cpu};
    const char* names[] = {"discrete", "host-visible VRAM", "integrated", "cpu"};
    for (int l = 0; l < 4; l++) {
        fake.mem = {};
        layouts[l]();
        make();
        for (const Pick& p : picks) {
            VkBufferCreateInfo bi{};
            bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
            bi.size = 65536;
            bi.usage = p.buffer;
            VmaAllocationCreateInfo ci{};
            ci.usage = p.usage;
            ci.flags = p.flags;
            uint32_t t = 99;
            ASSERT_EQ(vmaFindMemoryTypeIndexForBufferInfo(a, &bi, &ci, &t), VK_SUCCESS) << p.what;
            const uint32_t want[] = {p.discrete, p.host_visible_vram, p.integrated, p.cpu};
            EXPECT_EQ(t, want[l]) << p.what << " on " << names[l];
        }
        // Required and preferred flags and type bits of the create info.
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 65536;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ci{};
        ci.requiredFlags = HV | HC;
        ci.preferredFlags = CA;
        uint32_t t;
        ASSERT_EQ(vmaFindMemoryTypeIndexForBufferInfo(a, &bi, &ci, &t), VK_SUCCESS);
        const uint32_t cached[] = {2, 2, 2, 0};
        EXPECT_EQ(t, cached[l]) << names[l];
        ci.memoryTypeBits = 1;
        EXPECT_EQ(vmaFindMemoryTypeIndexForBufferInfo(a, &bi, &ci, &t),
                  l == 3 ? VK_SUCCESS : VK_ERROR_FEATURE_NOT_PRESENT)
            << names[l];
        vmaDestroyAllocator(a);
        a = nullptr;
    }
    EXPECT_EQ(fake.live_resources, 0) << "the probe buffers are destroyed";
}

// Linear and optimal resources never share a bufferImageGranularity page; resources of one kind
// pack; raw allocations (kind unknown) keep their own pages.
TEST_F(Alloc, BufferImageGranularity) {
    discrete();
    fake.props.limits.bufferImageGranularity = 4096;
    fake.buf_align = 16;
    fake.img_align = 256;
    make();
    VmaAllocation a1, a2, i1, i2, l1, r1;
    VmaAllocationInfo n1, n2, m1, m2, k1, q1;
    VkBuffer b1 = buffer(100, &a1, &n1);
    VkImage im1 = image(16, 16, VK_IMAGE_TILING_OPTIMAL, &i1, &m1);  // 1 KiB
    VkBuffer b2 = buffer(100, &a2, &n2);
    VkImage im2 = image(16, 16, VK_IMAGE_TILING_OPTIMAL, &i2, &m2);
    VkImage lin = image(4, 4, VK_IMAGE_TILING_LINEAR, &l1, &k1);
    EXPECT_EQ(n1.offset, 0u);
    EXPECT_EQ(m1.offset, 4096u) << "an optimal image off the buffer's page";
    EXPECT_EQ(n2.offset, 112u) << "buffers pack together";
    EXPECT_EQ(m2.offset, 4096u + 1024u) << "optimal images pack together";
    EXPECT_EQ(k1.offset, 256u) << "a linear image packs with the buffers";
    VkMemoryRequirements mr{64, 16, ~0u};
    VmaAllocationCreateInfo ci{};
    ci.requiredFlags = DL;
    ASSERT_EQ(vmaAllocateMemory(a, &mr, &ci, &r1, &q1), VK_SUCCESS);
    EXPECT_EQ(q1.offset, 0x2000u) << "an allocation of unknown kind on a page of its own";
    vmaFreeMemory(a, r1);
    vmaDestroyBuffer(a, b1, a1);
    vmaDestroyBuffer(a, b2, a2);
    vmaDestroyImage(a, im1, i1);
    vmaDestroyImage(a, im2, i2);
    vmaDestroyImage(a, lin, l1);
}

// On a non-coherent type offsets are atom-aligned and flushes and invalidations cover whole
// atoms, cut at the end of the memory; coherent memory is never flushed.
TEST_F(Alloc, FlushesOnANonCoherentType) {
    layout(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {8 * GIB, 2 * GIB}, 1, {{DL, 0}, {HV | CA, 1}, {HV | HC, 1}});
    fake.props.limits.nonCoherentAtomSize = 256;
    fake.buf_align = 4;
    make();
    VmaAllocation x, y, d, c;
    VmaAllocationInfo xi, yi, di, ci_;
    const VmaAllocationCreateFlags R = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VkBuffer bx = buffer(100, &x, &xi, R);
    VkBuffer by = buffer(100, &y, &yi, R);
    ASSERT_EQ(xi.memoryType, 1u);
    EXPECT_EQ(yi.offset, 256u) << "the next atom";
    ASSERT_EQ(vmaFlushAllocation(a, y, 10, 20), VK_SUCCESS);
    ASSERT_EQ(vmaInvalidateAllocation(a, y, 90, VK_WHOLE_SIZE), VK_SUCCESS);
    ASSERT_EQ(fake.flushed.size(), 1u);
    EXPECT_EQ(fake.flushed[0].memory, yi.deviceMemory);
    EXPECT_EQ(fake.flushed[0].offset, 256u);
    EXPECT_EQ(fake.flushed[0].size, 256u);
    ASSERT_EQ(fake.invalidated.size(), 1u);
    EXPECT_EQ(fake.invalidated[0].offset, 256u);
    EXPECT_EQ(fake.invalidated[0].size, 256u);
    // Dedicated memory (2 GiB heap: 256 MiB blocks) of an odd size: the range stops at its end.
    VkBuffer bd = buffer(129 * MIB + 100, &d, &di, R);
    ASSERT_TRUE(info2(d).dedicatedMemory);
    ASSERT_EQ(vmaFlushAllocation(a, d, 129 * MIB, VK_WHOLE_SIZE), VK_SUCCESS);
    EXPECT_EQ(fake.flushed.back().offset, 129 * MIB);
    EXPECT_EQ(fake.flushed.back().size, 100u);
    // Coherent memory: nothing to flush.
    VkBuffer bc = buffer(100, &c, &ci_, VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                            VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT, nullptr,
                         VMA_MEMORY_USAGE_AUTO_PREFER_HOST);
    ASSERT_EQ(ci_.memoryType, 2u);
    const size_t before = fake.flushed.size();
    EXPECT_EQ(vmaFlushAllocation(a, c, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    EXPECT_EQ(fake.flushed.size(), before);
    // Mapped data is the allocation's first byte inside the block's one mapping.
    EXPECT_EQ((char*)yi.pMappedData - (char*)xi.pMappedData, 256);
    vmaDestroyBuffer(a, bx, x);
    vmaDestroyBuffer(a, by, y);
    vmaDestroyBuffer(a, bd, d);
    vmaDestroyBuffer(a, bc, c);
}

// A failed allocation answers the driver's error, or out-of-device-memory once every type was
// tried, and leaves no buffer, image, memory or mapping behind; a failing type gives way to the
// next one that fits.
TEST_F(Alloc, AFailingAllocationAnswersItsErrorAndLeaksNothing) {
    discrete();
    make();
    fake.fail_types = ~0u;
    VmaAllocation al = (VmaAllocation)1;
    VkResult r;
    VkBuffer b = buffer(MIB, &al, nullptr, 0, nullptr, VMA_MEMORY_USAGE_AUTO, &r);
    EXPECT_EQ(r, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(b, VK_NULL_HANDLE);
    EXPECT_EQ(al, nullptr);
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {64, 64, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ci{};
    ci.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage img;
    EXPECT_EQ(vmaCreateImage(a, &ii, &ci, &img, &al, nullptr), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(img, VK_NULL_HANDLE);
    // A pool answers its own block's error.
    fake.fail_code = VK_ERROR_OUT_OF_HOST_MEMORY;
    VmaPoolCreateInfo pi{};
    pi.memoryTypeIndex = 1;
    pi.blockSize = 16 * MIB;
    VmaPool pool;
    ASSERT_EQ(vmaCreatePool(a, &pi, &pool), VK_SUCCESS);
    buffer(MIB, &al, nullptr, 0, pool, VMA_MEMORY_USAGE_AUTO, &r);
    EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY);
    pi.minBlockCount = 1;
    VmaPool pool2 = (VmaPool)1;
    EXPECT_EQ(vmaCreatePool(a, &pi, &pool2), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(pool2, nullptr);
    // A mapping that fails frees the dedicated memory it was for.
    fake.fail_types = 0;
    fake.map_fail = VK_ERROR_MEMORY_MAP_FAILED;
    buffer(200 * MIB, &al, nullptr, VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
           nullptr, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, &r);
    EXPECT_EQ(fake.allocated.size(), 4u) << "dedicated memory and a block for each host type";
    EXPECT_EQ(r, VK_ERROR_OUT_OF_DEVICE_MEMORY) << "both host types refused the mapping";
    EXPECT_EQ(al, nullptr);
    EXPECT_EQ(fake.live_resources, 0);
    EXPECT_EQ(fake.live_memories, 0);
    VmaBudget bud[2];
    vmaGetHeapBudgets(a, bud);
    EXPECT_EQ(bud[0].statistics.allocationCount + bud[1].statistics.allocationCount, 0u);
    EXPECT_EQ(bud[0].statistics.blockCount + bud[1].statistics.blockCount, 0u);
    // Device memory refused: the next best type serves.
    fake.map_fail = VK_SUCCESS;
    fake.fail_types = 1;
    VmaAllocationInfo info;
    b = buffer(MIB, &al, &info);
    ASSERT_NE(al, nullptr);
    EXPECT_EQ(info.memoryType, 1u);
    vmaDestroyBuffer(a, b, al);
}

// Eight threads allocate, write, check and free at once: no two live allocations overlap (the
// fake refuses overlapping binds), every byte written reads back, and all memory but the one
// kept empty block per type returns.
TEST_F(Alloc, EightThreadsAllocateAndFree) {
    discrete();
    make();
    std::atomic<int> bad{0};
    auto worker = [&](int id) {
        std::mt19937 rng((unsigned)id * 7919u + 1);
        struct Held {
            VkBuffer b;
            VmaAllocation al;
            unsigned char* p;
            VkDeviceSize n;
        };
        std::vector<Held> held;
        for (int i = 0; i < 1500; i++) {
            if (held.size() < 24 && (held.empty() || rng() % 3)) {
                const VkDeviceSize n = 16 + rng() % (rng() % 8 ? 64 * 1024 : 4 * MIB);
                VmaAllocation al;
                VmaAllocationInfo info;
                const bool host = rng() % 2;
                VkBuffer b = buffer(n, &al, &info,
                                    host ? VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                               VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT
                                         : 0);
                if (!al) {
                    bad++;
                    continue;
                }
                unsigned char* p = (unsigned char*)info.pMappedData;
                if (p) memset(p, id + 1, n);
                held.push_back({b, al, p, n});
            } else {
                const size_t k = rng() % held.size();
                const Held h = held[k];
                if (h.p && (h.p[0] != id + 1 || h.p[h.n / 2] != id + 1 || h.p[h.n - 1] != id + 1)) bad++;
                vmaDestroyBuffer(a, h.b, h.al);
                held[k] = held.back();
                held.pop_back();
            }
        }
        for (const Held& h : held) vmaDestroyBuffer(a, h.b, h.al);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back(worker, i);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad, 0);
    VmaBudget b[2];
    vmaGetHeapBudgets(a, b);
    EXPECT_EQ(b[0].statistics.allocationCount + b[1].statistics.allocationCount, 0u);
    EXPECT_EQ(b[0].statistics.allocationBytes + b[1].statistics.allocationBytes, 0u);
    EXPECT_LE(fake.live_memories, 2) << "at most one empty block per type used";
    EXPECT_EQ(fake.live_resources, 0);
    EXPECT_EQ((int)fake.allocated.size(), g_callbacks.load());
}

}  // namespace
