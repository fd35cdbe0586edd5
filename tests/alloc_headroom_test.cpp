// The headroom thread on fake memory: the allocator runs on the fake device of alloc_fake.h with
// the thread's callbacks, and the thread works on that allocator through its test seam. The thread
// is one per process and is never stopped, so every case shares it; the seam frees the previous
// case's spares and forgets its watched types.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "alloc_fake.h"
#include "platform/platform.h"
#include "gpu/mem/vk_alloc.h"
#include "gpu/mem/vk_headroom.h"

namespace {

VkHeadroomState state() {
    VkHeadroomState s;
    vk_headroom_state(&s);
    return s;
}

// Waits until the thread's state satisfies cond; the time limit only bounds a hang.
bool wait_for(const std::function<bool(const VkHeadroomState&)>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond(state())) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Headroom : public testing::Test {
  protected:
    Fake fake;
    VmaVulkanFunctions fns = fake_functions();
    VmaAllocator a = nullptr;
    std::vector<VmaAllocation> held;

    void SetUp() override { F = &fake; }
    // The allocator with the thread's callbacks, the thread working on it.
    void make(VmaAllocatorCreateFlags flags = 0) {
        plat_setenv("KEZ_VRAM_HEADROOM", nullptr);
        VmaAllocatorCreateInfo ci{};
        ci.flags = flags;
        ci.physicalDevice = PHYS;
        ci.device = DEV;
        ci.pVulkanFunctions = &fns;
        ci.pDeviceMemoryCallbacks = vk_headroom_callbacks();
        ci.vulkanApiVersion = VK_API_VERSION_1_3;
        ASSERT_NE(ci.pDeviceMemoryCallbacks, nullptr);
        ASSERT_EQ(vmaCreateAllocator(&ci, &a), VK_SUCCESS);
        vk_headroom_use(a, &fake.mem);
        vk_headroom_start();
        ASSERT_TRUE(state().started);
    }
    void TearDown() override {
        for (VmaAllocation al : held) vmaFreeMemory(a, al);
        vk_headroom_use(nullptr, nullptr);
        vmaDestroyAllocator(a);
        EXPECT_EQ(fake.live_memories, 0) << "device memory left after the allocator";
        for (const std::string& f : fake.faults) ADD_FAILURE() << f;
        F = nullptr;
    }
    // size bytes of memory type t, kept until the case ends.
    void take(uint32_t t, VkDeviceSize size) {
        VkMemoryRequirements req{size, 256, 1u << t};
        VmaAllocationCreateInfo ci{};
        VmaAllocation al = nullptr;
        ASSERT_EQ(vmaAllocateMemory(a, &req, &ci, &al, nullptr), VK_SUCCESS);
        held.push_back(al);
    }
    // Sizes of the device memories made on threads other than this one, and the number made here.
    std::vector<VkDeviceSize> made_elsewhere() {
        std::lock_guard<std::mutex> g(fake.m);
        std::vector<VkDeviceSize> v;
        for (size_t i = 0; i < fake.allocated.size(); i++)
            if (fake.allocated_by[i] != std::this_thread::get_id()) v.push_back(fake.allocated[i]);
        return v;
    }
    size_t made_here() {
        std::lock_guard<std::mutex> g(fake.m);
        size_t n = 0;
        for (const std::thread::id& id : fake.allocated_by) n += id == std::this_thread::get_id();
        return n;
    }
};

// First in the file: run alone or first in a whole run, the thread has not started yet.
TEST_F(Headroom, OffGivesNoCallbacksAndNoThread) {
    plat_setenv("KEZ_VRAM_HEADROOM", "0");
    EXPECT_EQ(vk_headroom_callbacks(), nullptr);
    vk_headroom_start();
    const VkHeadroomState s = state();
    EXPECT_EQ(s.on, 0);
    EXPECT_EQ(s.started, 0);
    plat_setenv("KEZ_VRAM_HEADROOM", "1");
    EXPECT_NE(vk_headroom_callbacks(), nullptr) << "any other value turns it on";
}

// Another thread fills more than half of a new block: the thread makes the next block, of the
// heap's block size, and keeps half a block in it. A 1 GiB heap has 128 MiB blocks, 8 GiB 256 MiB.
TEST_F(Headroom, SpareBlockFollowsTheHeap) {
    layout(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {GIB, 8 * GIB}, 2, {{DL, 0}, {DL, 1}});
    make();
    const VkHeadroomState before = state();
    const VkDeviceSize block[2] = {128 * MIB, 256 * MIB};
    for (uint32_t t = 0; t < 2; t++) {
        take(t, block[t] / 2);
        take(t, MIB);
        ASSERT_TRUE(wait_for([&](const VkHeadroomState& s) { return s.anchored >> t & 1; })) << t;
    }
    const VkHeadroomState s = state();
    EXPECT_EQ(s.watch, 3u);
    EXPECT_EQ(s.made - before.made, 2);
    EXPECT_EQ(made_elsewhere(), (std::vector<VkDeviceSize>{128 * MIB, 256 * MIB}));
    // Half a block no longer fits the first block of either type, but the spare's block has room.
    const size_t here = made_here();
    take(0, 64 * MIB);
    take(1, 128 * MIB);
    EXPECT_EQ(made_here(), here) << "the allocating thread made no block";
}

// Budget 1000 MiB with 400 MiB in use: 2 x 256 + 400 = 912 MiB is above 85 % of the budget, so the
// spare goes back, and no other is made while that holds.
TEST_F(Headroom, NoRoomFreesTheSpare) {
    layout(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {8 * GIB, 8 * GIB}, 1, {{DL, 0}, {HV | HC, 1}});
    fake.drv_budget[0] = 8 * GIB;
    make(VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT);
    take(0, 128 * MIB);
    take(0, MIB);
    ASSERT_TRUE(wait_for([](const VkHeadroomState& s) { return s.anchored & 1; }));
    {
        std::lock_guard<std::mutex> g(fake.m);
        fake.drv_budget[0] = 1000 * MIB;
        fake.drv_usage[0] = 400 * MIB;
    }
    // Enough device-memory operations, in the other heap, for the allocator to ask the driver again
    // while the first heap's blocks stand as they were.
    for (int i = 0; i < 16; i++) {
        VkMemoryRequirements req{200 * MIB, 256, 2};
        VmaAllocationCreateInfo ci{};
        VmaAllocation al = nullptr;
        ASSERT_EQ(vmaAllocateMemory(a, &req, &ci, &al, nullptr), VK_SUCCESS);
        vmaFreeMemory(a, al);
    }
    ASSERT_TRUE(wait_for([](const VkHeadroomState& s) { return !(s.anchored & 1); }));
    const uint64_t passes = state().passes;
    ASSERT_TRUE(wait_for([&](const VkHeadroomState& s) { return s.passes >= passes + 2; }));
    EXPECT_FALSE(state().anchored & 1);
}

// A 16 MiB block made by another thread marks its type but is not counted among the large ones;
// the spare of half a block fits the block with room left, so nothing is kept.
TEST_F(Headroom, SmallBlockMarksItsTypeAndAFittingSpareIsNotKept) {
    layout(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {128 * MIB, 256 * MIB}, 2, {{DL, 0}, {DL, 1}});
    make();
    const VkHeadroomState before = state();
    std::thread other([&] { take(0, MIB); });
    other.join();
    ASSERT_TRUE(wait_for([](const VkHeadroomState& s) { return s.watch & 1; }));
    VkHeadroomState s = state();
    EXPECT_EQ(s.other, before.other) << "a 16 MiB block is not a large one";
    EXPECT_EQ(s.anchored, 0u);
    EXPECT_EQ(s.made, before.made);
    EXPECT_TRUE(made_elsewhere() == std::vector<VkDeviceSize>{16 * MIB});
    EXPECT_EQ(fake.live_memories, 1);
    // A 32 MiB block (a 256 MiB heap's) counts.
    take(1, MIB);
    ASSERT_TRUE(wait_for([](const VkHeadroomState& s) { return s.watch & 2; }));
    s = state();
    EXPECT_EQ(s.other, before.other + 1);
    EXPECT_EQ(s.anchored, 0u);
}

}  // namespace
