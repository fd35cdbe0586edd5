// Timeline submissions and the "vk completion" thread on lavapipe with the validation layer, each
// case in a child of its own (vkdev_util.h). Callbacks note what they see into a log that the
// cases compare whole; the order of events is asserted, never durations.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/platform.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_sync.h"
#include "vkpool_util.h"

namespace {

std::mutex g_mu;
std::string g_log;
PlatEvent g_ran;

void note(const std::string& s) {
    std::lock_guard<std::mutex> l(g_mu);
    g_log += s + ";";
}

std::string seen() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_log;
}

void named(void* arg) { note((const char*)arg); }

// Notes how many allocations are alive when it runs.
void count_allocs(void*) { note("allocs " + std::to_string(live_allocs())); }

void set_ran(void*) { plat_event_set(&g_ran); }

// A callback that queues another for a value already done.
void chain(void* arg) {
    note("chain");
    vk_completion_add(*(uint64_t*)arg, named, (void*)"chained");
    vk_completion_add(*(uint64_t*)arg, set_ran, nullptr);
}

// Callbacks run in queue order, each once its value is reached: a lower value queued behind a
// higher one waits for it, though the lower value is published meanwhile.
TEST(VkSync, CallbacksInQueueOrder) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        const uint64_t base = vk_sync_issued();
        CHILD_CHECK(vk_sync_fence_done() == base);
        vk_completion_add(base + 2, named, (void*)"A2");
        vk_completion_add(base + 1, named, (void*)"B1");
        vk_completion_add(base + 3, named, (void*)"C3");
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 1);
        CHILD_CHECK(vk_sync_issued() == base + 1);
        CHILD_CHECK(vk_sync_fence_wait(base + 1, WAIT_FOREVER) == 1);
        CHILD_CHECK(vk_sync_fence_done() >= base + 1);
        CHILD_CHECK(seen() == "");  // B1 waits behind A2
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 2);
        CHILD_CHECK(vk_sync_fence_wait(base + 2, WAIT_FOREVER) == 1);
        CHILD_CHECK(seen() == "A2;B1;");
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == base + 3);
        CHILD_CHECK(vk_sync_fence_wait(base + 3, WAIT_FOREVER) == 1);
        CHILD_CHECK(seen() == "A2;B1;C3;");

        // For a value already done a callback runs without a further submission; callbacks may
        // queue callbacks.
        plat_event_init(&g_ran, 1, 0);
        static uint64_t done_value = base + 3;
        vk_completion_add(base + 1, chain, &done_value);
        plat_event_wait(&g_ran);
        CHILD_CHECK(seen() == "A2;B1;C3;chain;chained;");
        CHILD_CHECK(vk_sync_issued() == base + 3);
    });
    expect_clean(r);
}

// Numbered callbacks, each noting its number.
int g_numbers[1200];
void numbered(void* arg) { note(std::to_string(*(int*)arg)); }

std::string numbers(int from, int to) {
    std::string s;
    for (int i = from; i < to; i++) s += std::to_string(i) + ";";
    return s;
}

// The queue keeps its order while it is emptied, its waiting entries moved to the front, and it
// grows past its first 256 entries.
TEST(VkSync, ManyCallbacksKeepTheirOrder) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        for (int i = 0; i < 1200; i++) g_numbers[i] = i;
        const uint64_t v1 = vk_sync_issued() + 1, v2 = v1 + 1;
        for (int i = 0; i < 256; i++) vk_completion_add(v1, numbered, &g_numbers[i]);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == v1);
        CHILD_CHECK(vk_sync_fence_wait(v1, WAIT_FOREVER) == 1);
        CHILD_CHECK(seen() == numbers(0, 256));
        for (int i = 256; i < 1200; i++) vk_completion_add(i % 2 ? v2 : v1, numbered, &g_numbers[i]);
        plat_event_init(&g_ran, 1, 0);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == v2);
        vk_completion_add(v2, set_ran, nullptr);
        plat_event_wait(&g_ran);
        CHILD_CHECK(seen() == numbers(0, 1200));
    });
    expect_clean(r);
}

// A value's callbacks run before the deferred objects waiting for it are collected, and both
// before the value is published to fence waiters.
TEST(VkSync, CallbacksThenCollectionThenPublication) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        const uint64_t v = vk_sync_issued() + 1;
        vk_mem_note_fence(v);
        VmaAllocation a;
        VkBuffer b = device_buffer(4096, &a);
        const uint32_t with = live_allocs();
        vk_defer_buffer(b, a);
        vk_completion_add(v, count_allocs, nullptr);
        CHILD_CHECK(vk_sync_submit(nullptr, 0) == v);
        CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);
        CHILD_CHECK(seen() == "allocs " + std::to_string(with) + ";");
        CHILD_CHECK(live_allocs() == with - 1);
    });
    expect_clean(r);
}

// Fence waits: a value never issued answers 0 at once, whatever the time-out; a time-out of 0
// answers whether the value is done; finishing waits for everything issued and the uploads.
TEST(VkSync, FenceWaitsAndFinish) {
    const ChildRun r = in_child({}, [] {
        vk_sync_start();
        const uint64_t base = vk_sync_issued();
        CHILD_CHECK(vk_sync_fence_wait(base + 1, WAIT_FOREVER) == 0);
        CHILD_CHECK(vk_sync_fence_wait(base, 0) == 1);
        uint64_t last = 0;
        for (int i = 0; i < 5; i++) last = vk_sync_submit(nullptr, 0);
        CHILD_CHECK(last == base + 5);
        VkCommandBuffer cb = vk_upload_begin();
        VmaAllocation da;
        VkBuffer dev = device_buffer(256, &da);
        rc_vkCmdFillBuffer(cb, dev, 0, 256, 7);
        vk_upload_end();
        vk_sync_finish();
        CHILD_CHECK(vk_sync_fence_done() == base + 5);
        CHILD_CHECK(vk_sync_fence_wait(base + 3, 0) == 1);
        const VkMemDeferStats s = vk_mem_defer_stats();
        CHILD_CHECK(s.next_seq == 1 && s.done_seq == 1);  // flushed and waited for
        vk_defer_buffer(dev, da);
        vk_mem_collect();
        CHILD_CHECK(vk_mem_defer_stats().pending == 0);
    });
    expect_clean(r);
}

}  // namespace
