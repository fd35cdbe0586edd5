// The video-memory figures and the deferred-frees line of the fault report on lavapipe, which has
// no memory-budget extension: usage is the allocator's device-memory blocks on the device-local
// heaps, the budget their size, capped by KEZ_VRAM_LIMIT_MIB. Each case runs in a child of its
// own (vkdev_util.h), since the limit is read once a process.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <thread>

#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "vkpool_util.h"

namespace {

uint64_t local_heap_bytes() {
    const VkPhysicalDeviceMemoryProperties& m = vk_ctx()->mem_props;
    uint64_t n = 0;
    for (uint32_t h = 0; h < m.memoryHeapCount && h < 16; h++)
        if (m.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) n += m.memoryHeaps[h].size;
    return n;
}

TEST(VkCensus, VramBeforeTheDevice) {
    const ChildRun r = in_child({}, [] {
        uint64_t used = 1, budget = 1;
        int exact = 1;
        CHILD_CHECK(vk_mem_vram(&used, &budget, &exact) == 0);
        CHILD_CHECK(used == 0 && budget == 0 && exact == 0);
    });
    expect_clean(r);
}

// The limit: unset, above the heap (no change), below it (the budget), and not a number.
TEST(VkCensus, VramAgainstTheLimit) {
    struct Case {
        const char* limit;
        uint64_t budget_mib;  // 0: the heap's size
        const char* line;     // logged once, or null
    } cases[] = {
        {nullptr, 0, nullptr},
        {"1048576", 0, "mem: device-local budget limited to 1048576 MiB (KEZ_VRAM_LIMIT_MIB)"},
        {"300", 300, "mem: device-local budget limited to 300 MiB (KEZ_VRAM_LIMIT_MIB)"},
        {"12ab", 0, nullptr},
    };
    for (const Case& k : cases) {
        const uint64_t want_mib = k.budget_mib;
        // Without the headroom thread: its block allocated ahead on another thread would change
        // the usage between the two reads whenever it runs in time.
        const ChildRun r = in_child({{"KEZ_VRAM_LIMIT_MIB", k.limit}, {"KEZ_VRAM_HEADROOM", "0"}}, [want_mib] {
            CHILD_CHECK(vk_init() == 1);
            CHILD_CHECK(vk_ctx()->has_memory_budget == 0);
            uint64_t used, budget;
            int exact;
            CHILD_CHECK(vk_mem_vram(&used, &budget, &exact) == 1);
            CHILD_CHECK(exact == 0);
            CHILD_CHECK(budget == (want_mib ? want_mib << 20 : local_heap_bytes()));
            // A device-local buffer in memory of its own adds that memory to the usage.
            VmaAllocation a;
            VkBuffer b = device_buffer(1 << 20, &a, 1);
            VmaAllocationInfo2 info{};
            vmaGetAllocationInfo2(vk_ctx()->vma, a, &info);
            uint64_t used2, budget2;
            CHILD_CHECK(vk_mem_vram(&used2, &budget2, &exact) == 1);
            CHILD_CHECK(used2 == used + info.blockSize && budget2 == budget);
            vmaDestroyBuffer(vk_ctx()->vma, b, a);
        });
        expect_clean(r);
        const std::string label = k.limit ? k.limit : "unset";
        if (k.line) {
            const std::string line = std::string("[host] ") + k.line + "\n";
            EXPECT_NE(r.err.find(line), std::string::npos) << label << r.err;
            EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << label << r.err;
        } else {
            EXPECT_EQ(r.err.find("mem: device-local budget limited"), std::string::npos) << label << r.err;
        }
        if (k.limit && !strcmp(k.limit, "12ab")) {
            EXPECT_TRUE(has_line(r.err, "[host] cfg: KEZ_VRAM_LIMIT_MIB=12ab is not a whole number from 0 to "
                                        "17592186044416; 0 is used"))
                << r.err;
        }
    }
}

// Mend: the limit was read, and said, only where something asked for the budget, which some memory
// modes never do. It is said at the device's bring-up in every mode.
TEST(VkCensus, TheLimitIsSaidAtBringUpInEveryMemoryMode) {
    for (const char* mode : {"import", "mirror"}) {
        const ChildRun r = in_child({{"KEZ_VRAM_LIMIT_MIB", "300"}, {"KEZ_MEMORY", mode}, {"KEZ_VRAM_HEADROOM", "0"}},
                                    [] { CHILD_CHECK(vk_init() == 1); });
        expect_clean(r);
        const std::string line = "[host] mem: device-local budget limited to 300 MiB (KEZ_VRAM_LIMIT_MIB)\n";
        EXPECT_NE(r.err.find(line), std::string::npos) << mode << r.err;
        EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << mode << r.err;
    }
}

// The fault report's line: pending deferrals, the newest noted value, the timeline's issued and
// done values, and the deferrals another thread made during a recording.
TEST(VkCensus, FaultLogLine) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == 1);
        CHILD_CHECK(vk_sync_fence_wait(1, WAIT_FOREVER) == 1);
        vk_mem_note_fence(2);  // value 2 is being recorded
        std::thread([] {
            VmaAllocation a;
            VkBuffer b = device_buffer(256, &a);
            vk_defer_buffer(b, a);
            vk_defer_free(malloc(8));
        }).join();
        vk_mem_fault_log();
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == 2);
        CHILD_CHECK(vk_sync_fence_wait(2, WAIT_FOREVER) == 1);
        vk_mem_fault_log();
    });
    expect_clean(r);
    EXPECT_NE(r.err.find("[host] vk: deferred frees at the fault: 2 pending, stamp 2, submitted 1, done 1; 1 deferred "
                         "off the recording thread during a recording (newest stamp 2)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[host] vk: deferred frees at the fault: 0 pending, stamp 2, submitted 2, done 2; 1 deferred "
                         "off the recording thread during a recording (newest stamp 2)\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
