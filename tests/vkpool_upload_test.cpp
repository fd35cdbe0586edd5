// Upload batches, staging buffers and deferred destruction on lavapipe with the validation layer.
// Every case runs in a child of its own (vkdev_util.h): the device and the module's state live
// for the rest of a process, and several cases depend on a fresh one (no batch begun yet, no
// staging pool made yet). Objects are seen to die through the allocator's live allocation count;
// queue submissions are counted through this file's queue lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "vkpool_util.h"

namespace {

std::atomic<int> g_queue_uses;
int g_fail_submits;  // the test's submissions fail with VK_ERROR_DEVICE_LOST while set

}  // namespace

// The queue lock, counted (wrapped at link time): every submission and every wait for idle takes
// it.
extern "C" void __real__Z13vk_queue_lockv();
extern "C" void __wrap__Z13vk_queue_lockv() {
    __real__Z13vk_queue_lockv();
    g_queue_uses++;
}

void vk_device_fault_report(VkResult r) { fprintf(stderr, "fault report %d\n", (int)r); }

// Submissions reach the driver through here (wrapped at link time), so that a case can make them
// fail.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL __real_vkQueueSubmit2(VkQueue, uint32_t, const VkSubmitInfo2*, VkFence);
extern "C" VKAPI_ATTR VkResult VKAPI_CALL __wrap_vkQueueSubmit2(VkQueue q, uint32_t n, const VkSubmitInfo2* s,
                                                                VkFence f) {
    if (g_fail_submits) return VK_ERROR_DEVICE_LOST;
    return __real_vkQueueSubmit2(q, n, s, f);
}

namespace {

VkBufferCopy whole(VkDeviceSize n, VkDeviceSize dst = 0) { return VkBufferCopy{0, dst, n}; }

// Flushing with no open batch submits nothing and answers the newest batch begun; a batch's
// command buffer and fence are reused once it finished; staging it owns is freed with it; the
// bytes written into staging arrive on the device and come back.
TEST(VkUpload, FlushBatchesAndReuse) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        int uses = g_queue_uses;
        CHILD_CHECK(vk_upload_flush(0) == 0);
        CHILD_CHECK(vk_upload_flush(1) == 0);
        CHILD_CHECK(g_queue_uses == uses);

        constexpr VkDeviceSize N = 65536;
        VmaAllocation dev_alloc, back_alloc;
        VkBuffer dev = device_buffer(N, &dev_alloc);
        VkBuffer back;
        uint8_t* out = (uint8_t*)vk_staging(N, &back, &back_alloc);
        const uint32_t before = live_allocs();
        VkCommandBuffer cb1 = vk_upload_begin();
        VkBuffer src;
        uint8_t* in = (uint8_t*)vk_staging(N, &src, nullptr);
        for (VkDeviceSize i = 0; i < N; i++) in[i] = (uint8_t)(i * 7 + 3);
        const VkBufferCopy c = whole(N);
        rc_vkCmdCopyBuffer(cb1, src, dev, 1, &c);
        transfer_barrier(cb1);
        rc_vkCmdCopyBuffer(cb1, dev, back, 1, &c);
        vk_upload_end();
        CHILD_CHECK(live_allocs() == before + 1);
        CHILD_CHECK(vk_upload_flush(1) == 1);
        CHILD_CHECK(g_queue_uses == uses + 1);
        CHILD_CHECK(live_allocs() == before);  // the batch's staging went with it
        vmaInvalidateAllocation(vk_ctx()->vma, back_alloc, 0, VK_WHOLE_SIZE);
        int wrong = 0;
        for (VkDeviceSize i = 0; i < N; i++) wrong += out[i] != (uint8_t)(i * 7 + 3);
        CHILD_CHECK(wrong == 0);

        uses = g_queue_uses;
        CHILD_CHECK(vk_upload_flush(0) == 1);
        CHILD_CHECK(g_queue_uses == uses);
        VkCommandBuffer cb2 = vk_upload_begin();
        CHILD_CHECK(cb2 == cb1);  // the finished batch's buffer, reset
        rc_vkCmdFillBuffer(cb2, dev, 0, N, 0x01020304u);
        transfer_barrier(cb2);
        rc_vkCmdCopyBuffer(cb2, dev, back, 1, &c);
        vk_upload_end();
        CHILD_CHECK(vk_upload_flush(1) == 2);
        CHILD_CHECK(out[0] == 4 && out[1] == 3 && out[N - 1] == 1);
        const VkMemDeferStats s = vk_mem_defer_stats();
        CHILD_CHECK(s.next_seq == 2 && s.done_seq == 2);
        vmaDestroyBuffer(vk_ctx()->vma, back, back_alloc);
        vmaDestroyBuffer(vk_ctx()->vma, dev, dev_alloc);
    });
    expect_clean(r);
}

// Staging of up to 32 MiB comes from the staging pool's 64 MiB blocks, made once with two kept;
// one byte more comes from the default pools. A size of 0 is taken as 16.
TEST(VkUpload, StagingPoolAndDefaultPools) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        VmaAllocator vma = vk_ctx()->vma;
        struct Case {
            VkDeviceSize size;
            int pooled;
        } cases[] = {{0, 1}, {4096, 1}, {VK_STAGING_POOLED_MAX, 1}, {VK_STAGING_POOLED_MAX + 1, 0}};
        for (const Case& k : cases) {
            VkBuffer b;
            VmaAllocation a;
            uint8_t* p = (uint8_t*)vk_staging(k.size, &b, &a);
            CHILD_CHECK(p != nullptr && b != VK_NULL_HANDLE);
            VmaAllocationInfo2 info{};
            vmaGetAllocationInfo2(vma, a, &info);
            CHILD_CHECK(info.allocationInfo.size >= (k.size ? k.size : 16));
            const bool in_pool = !info.dedicatedMemory && info.blockSize == (64ull << 20);
            if (in_pool != (k.pooled == 1)) fprintf(stderr, "size %llu: pooled %d\n", (unsigned long long)k.size, in_pool);
            CHILD_CHECK(in_pool == (k.pooled == 1));
            p[0] = 1;
            p[(k.size ? k.size : 16) - 1] = 2;  // mapped whole
            vmaDestroyBuffer(vma, b, a);
        }
    });
    expect_clean(r);
    const std::string line = "[host] vk: staging pool created (2 blocks of 64 MiB kept)\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
}

// An image deferred while a newer timeline value is being recorded outlives its upload batch,
// finished long before, until that value completes; it is gone by the time the value is
// published. An object deferred before any batch was ever begun waits for its value only, and one
// deferred once every noted value is done goes at the next collection.
TEST(VkUpload, DeferredObjectsWaitForBatchAndValue) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        const VkCtx* c = vk_ctx();
        VmaAllocation ba;
        VkBuffer early = device_buffer(4096, &ba);
        const uint64_t v1 = vk_sync_issued() + 1;
        vk_mem_note_fence(v1);  // this thread records v1 now
        vk_defer_buffer(early, ba);
        CHILD_CHECK(vk_mem_defer_stats().next_seq == 0);  // no batch ever begun
        const uint32_t n0 = live_allocs();
        vk_mem_collect();
        CHILD_CHECK(live_allocs() == n0);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == v1);
        CHILD_CHECK(vk_sync_fence_wait(v1, WAIT_FOREVER) == 1);
        CHILD_CHECK(live_allocs() == n0 - 1);

        // v2 is being recorded while an upload batch uses the image and finishes.
        const uint64_t v2 = vk_sync_issued() + 1;
        vk_mem_note_fence(v2);
        VmaAllocation ia;
        VkImage img = small_image(&ia);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        CHILD_CHECK(vkCreateImageView(c->device, &vi, nullptr, &view) == VK_SUCCESS);
        VkCommandBuffer cb = vk_upload_begin();
        transfer_barrier(cb, img);
        const VkClearColorValue red = {{1, 0, 0, 1}};
        const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        rc_vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_GENERAL, &red, 1, &range);
        vk_defer_view(view);
        vk_defer_image(img, ia);
        vk_defer_free(malloc(64));
        vk_defer_image(VK_NULL_HANDLE, nullptr);  // ignored
        vk_defer_free(nullptr);
        vk_upload_end();
        CHILD_CHECK(vk_mem_defer_stats().pending == 3);
        const uint32_t n1 = live_allocs();
        const uint64_t seq = vk_upload_flush(1);
        CHILD_CHECK(vk_mem_defer_stats().done_seq == seq);
        vk_mem_collect();
        CHILD_CHECK(live_allocs() == n1);  // its batch is done, v2 is not
        CHILD_CHECK(vk_mem_defer_stats().pending == 3);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == v2);
        CHILD_CHECK(vk_sync_fence_wait(v2, WAIT_FOREVER) == 1);
        CHILD_CHECK(live_allocs() == n1 - 1);
        CHILD_CHECK(vk_mem_defer_stats().pending == 0);

        // Every noted value is done: the next collection frees it.
        VkBuffer late = device_buffer(4096, &ba);
        vk_defer_buffer(late, ba);
        CHILD_CHECK(live_allocs() == n1);
        vk_mem_collect();
        CHILD_CHECK(live_allocs() == n1 - 1);
        CHILD_CHECK(vk_mem_retire_value() == v2 + 1);
    });
    expect_clean(r);
}

// A GPU object deferred by another thread while a value is being recorded counts as a cross
// deferral; the recording thread's own, host memory, and deferrals once the value was issued
// do not.
TEST(VkUpload, CrossThreadDeferralsCounted) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        const uint64_t v = vk_sync_issued() + 1;
        vk_mem_note_fence(v);
        auto defer_buffer = [] {
            VmaAllocation a;
            VkBuffer b = device_buffer(256, &a);
            vk_defer_buffer(b, a);
        };
        defer_buffer();
        CHILD_CHECK(vk_mem_defer_stats().n_cross_defer == 0);
        std::thread([&] {
            defer_buffer();
            vk_defer_free(malloc(16));
        }).join();
        VkMemDeferStats s = vk_mem_defer_stats();
        CHILD_CHECK(s.n_cross_defer == 1 && s.cross_defer_tl == v);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == v);
        std::thread(defer_buffer).join();
        s = vk_mem_defer_stats();
        CHILD_CHECK(s.n_cross_defer == 1);
        CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);
        vk_mem_collect();
        CHILD_CHECK(vk_mem_defer_stats().pending == 0);
    });
    expect_clean(r);
}

// Nested begin and end on one thread record into one command buffer; a second thread's begin
// waits until the first thread's last end, then gets the batch still open.
TEST(VkUpload, NestedBeginsShareABatchAndThreadsTakeTurns) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        constexpr VkDeviceSize N = 4096;
        VmaAllocation da, ra;
        VkBuffer dev = device_buffer(2 * N, &da);
        VkBuffer back;
        const uint32_t* out = (const uint32_t*)vk_staging(2 * N, &back, &ra);

        VkCommandBuffer outer = vk_upload_begin();
        VkCommandBuffer inner = vk_upload_begin();
        CHILD_CHECK(inner == outer);
        rc_vkCmdFillBuffer(inner, dev, 0, N, 0xAAAAAAAAu);
        vk_upload_end();
        PlatEvent calling, got;
        plat_event_init(&calling, 1, 0);
        plat_event_init(&got, 1, 0);
        VkCommandBuffer theirs = VK_NULL_HANDLE;
        std::thread other([&] {
            plat_event_set(&calling);
            theirs = vk_upload_begin();
            plat_event_set(&got);
            rc_vkCmdFillBuffer(theirs, dev, N, N, 0xBBBBBBBBu);
            vk_upload_end();
        });
        plat_event_wait(&calling);
        // Still held once: the other thread must not get in, however long it is given.
        CHILD_CHECK(plat_event_wait_ns(&got, 50000000) == 0);
        vk_upload_end();
        other.join();
        CHILD_CHECK(theirs == outer);
        VkCommandBuffer cb = vk_upload_begin();
        CHILD_CHECK(cb == outer);
        transfer_barrier(cb);
        const VkBufferCopy c = whole(2 * N);
        rc_vkCmdCopyBuffer(cb, dev, back, 1, &c);
        vk_upload_end();
        CHILD_CHECK(vk_upload_flush(1) == 1);
        vmaInvalidateAllocation(vk_ctx()->vma, ra, 0, VK_WHOLE_SIZE);
        CHILD_CHECK(out[0] == 0xAAAAAAAAu && out[N / 4 - 1] == 0xAAAAAAAAu);
        CHILD_CHECK(out[N / 4] == 0xBBBBBBBBu && out[2 * N / 4 - 1] == 0xBBBBBBBBu);
        vmaDestroyBuffer(vk_ctx()->vma, back, ra);
        vmaDestroyBuffer(vk_ctx()->vma, dev, da);
    });
    expect_clean(r);
}

// A failed upload submission writes the device-fault report first, then stops the process.
TEST(VkUpload, FailedSubmissionReportsTheFaultThenStops) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        vk_upload_begin();
        vk_upload_end();
        g_fail_submits = 1;
        vk_upload_flush(0);
        fprintf(stderr, "still running\n");
    });
    EXPECT_EQ(r.code, 70) << r.err;
    const size_t report = r.err.find("fault report -4\n");
    const size_t fatal = r.err.find("FATAL: vk: upload submit failed (-4)");
    EXPECT_NE(report, std::string::npos) << r.err;
    EXPECT_NE(fatal, std::string::npos) << r.err;
    EXPECT_LT(report, fatal) << r.err;
    EXPECT_EQ(r.err.find("still running"), std::string::npos) << r.err;
}

// Beginning a batch before the device is up stops the process with its own line.
TEST(VkUpload, BeginBeforeTheDeviceStops) {
    const ChildRun r = in_child({}, [] {
        vk_upload_begin();
        fprintf(stderr, "still running\n");
    });
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("FATAL: vk: upload before vk_init"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("still running"), std::string::npos) << r.err;
}

}  // namespace
