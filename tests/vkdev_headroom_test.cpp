// The headroom thread and the device-lost report on lavapipe, each in a child of its own
// (vkdev_util.h) with the validation layer on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "gpu/device/vk.h"
#include "gpu/mem/vk_alloc.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_headroom.h"
#include "vkdev_util.h"

namespace {

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

// Bring-up starts the thread; once another thread has filled more than half of a block of memory
// type 0, the thread makes the next block (lavapipe's heap is the machine's memory, above 1 GiB).
TEST(VkHeadroom, BlockMadeAheadOnLavapipe) {
    const ChildRun r = in_child({{"KEZ_VRAM_HEADROOM", nullptr}}, [] {
        CHILD_CHECK(vk_init() == 1);
        const VkCtx* c = vk_ctx();
        if (!c) return;
        CHILD_CHECK(c->mem_props.memoryHeaps[c->mem_props.memoryTypes[0].heapIndex].size > (1ull << 30));
        VmaAllocation held[2] = {};
        std::thread render([&] {
            const VkDeviceSize sizes[2] = {128ull << 20, 1ull << 20};
            for (int i = 0; i < 2; i++) {
                VkMemoryRequirements req{sizes[i], 256, 1};
                VmaAllocationCreateInfo ci{};
                CHILD_CHECK(vmaAllocateMemory(c->vma, &req, &ci, &held[i], nullptr) == VK_SUCCESS);
            }
        });
        render.join();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        VkHeadroomState s{};
        for (vk_headroom_state(&s); !(s.anchored & 1) && std::chrono::steady_clock::now() < end;
             vk_headroom_state(&s))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CHILD_CHECK(s.anchored & 1);
        CHILD_CHECK(s.made >= 1);
        for (VmaAllocation a : held) vmaFreeMemory(c->vma, a);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] vk: headroom: the next VMA block of each memory type in use is allocated on "
                                "a background thread (KEZ_VRAM_HEADROOM=0 turns it off)"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk: headroom: a 256 MiB block of memory type 0 allocated ahead (")) << r.err;
}

// KEZ_VRAM_HEADROOM=0: no callbacks for the allocator and no thread.
TEST(VkHeadroom, OffOnLavapipe) {
    const ChildRun r = in_child({{"KEZ_VRAM_HEADROOM", "0"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        VkHeadroomState s{};
        vk_headroom_state(&s);
        CHILD_CHECK(s.on == 0 && s.started == 0);
    });
    expect_clean(r);
    EXPECT_FALSE(has_text(r.err, "vk: headroom:")) << r.err;
}

// Only VK_ERROR_DEVICE_LOST writes the report, and only the first time; lavapipe has no
// VK_EXT_device_fault.
TEST(VkDeviceLost, ReportedOnce) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        fprintf(stderr, "-- other\n");
        vk_device_fault_report(VK_ERROR_OUT_OF_DATE_KHR);
        vk_device_fault_report(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        fprintf(stderr, "-- lost\n");
        vk_device_fault_report(VK_ERROR_DEVICE_LOST);
        fprintf(stderr, "-- again\n");
        vk_device_fault_report(VK_ERROR_DEVICE_LOST);
        vk_device_fault_report(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        fprintf(stderr, "-- end\n");
    });
    expect_clean(r);
    const size_t other = r.err.find("-- other\n"), lost = r.err.find("-- lost\n"), again = r.err.find("-- again\n"),
                 end = r.err.find("-- end\n");
    ASSERT_TRUE(other != std::string::npos && lost != std::string::npos && again != std::string::npos &&
                end != std::string::npos)
        << r.err;
    EXPECT_EQ(lost, other + 9) << "other results write nothing:\n" << r.err;
    EXPECT_EQ(end, again + 9) << "a second loss writes nothing:\n" << r.err;
    const std::string report = r.err.substr(lost, again - lost);
    EXPECT_TRUE(has_line(report, "[host] vk: device lost; no fault report (VK_EXT_device_fault not enabled)")) << report;
    EXPECT_TRUE(has_text(report, "[host] vk: deferred frees at the fault: ")) << report;
    EXPECT_EQ(count(r.err, "vk: device lost;"), 1u) << r.err;
}

}  // namespace
