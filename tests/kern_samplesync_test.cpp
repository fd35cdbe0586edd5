// The sample game's synchronisation scenarios, run as the game's own translated code on the guest
// main thread and its worker threads: wait time-outs and cancellation, 64 handles and the 65th,
// a mutex owner inheriting its waiter's priority, the full handle table; and the SDK's system
// events bound through the sample SDK's own functions and signalled from host threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kern_util.h"

#include "../sample/kern_scenario.h"
#include "../sample/sample_game.h"

using namespace kt;

namespace {

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t FOREVER = ~0ull;

uint64_t run(uint32_t which) {
    uint64_t r = ~0ull;
    on_main([&](Cpu* c) { r = rt_call(c, SCENARIO, 1, which); });
    return r;
}

template <typename T>
T& heap(uint64_t off) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(mem_layout()->heap.base + off));
}

uint32_t result(uint32_t i) { return heap<uint32_t>(SCN_SYNC + 4 * i); }

TEST(KernSampleSync, WaitTimeoutsAndCancellation) {
    ASSERT_TRUE(g_sample);
    ASSERT_EQ(run(SCN_WAITS), 0u);
    const uint32_t want[SCN_W_COUNT] = {
        0xEA01, 0xEA01, 1,       // not signalled: at once, and after at least 1 ms
        0, 0xEA01, 0xEC01, 0xEA01,  // a cancel: a poll leaves it, a wait takes it, the next one times out
        0, 0xEC01,               // a signalled event goes before a pending cancel, which stays
        0xEC01, 0,               // another thread's wait, cancelled
        0, 0,                    // two waiters, one signal
        0, 1,                    // a thread's handle once the thread has exited
    };
    for (uint32_t i = 0; i < SCN_W_COUNT; i++) EXPECT_EQ(result(i), want[i]) << "result " << i;
    EXPECT_TRUE(wait_until([] { return kern_threads_created() == 1; }));
}

TEST(KernSampleSync, SixtyFourHandlesAndTheSixtyFifth) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(SCN_HANDLES), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    const uint32_t want[SCN_H_COUNT] = {
        0,               // (the first handle: checked below)
        0xEA01, 0, 63,   // 64 handles: none signalled; the 64th signalled
        0xFA01, 0xFA01,  // 65 handles; no array for one
        0xEA01,          // no array for none
        0xE401,          // an empty slot before a signalled event
        0, 2, 0xEA01,    // the pseudo-handle is skipped; alone it times out
        0,               // the scan ends at the signalled handle before the bad one
        0xE401,          // a writable handle is not waited on
        0,               // (the reused handle: checked below)
    };
    for (uint32_t i = SCN_H_64_POLL; i < SCN_H_REUSED; i++) EXPECT_EQ(result(i), want[i]) << "result " << i;
    EXPECT_GT(result(SCN_H_FIRST), 0x1001u);
    EXPECT_LE(result(SCN_H_FIRST), 0x1FFFu);
    EXPECT_EQ(result(SCN_H_REUSED), result(SCN_H_FIRST)) << "closed slots are handed out first again";
    // The two refusals of a bad handle are logged, the empty slot's and the writable handle's.
    size_t lines = 0;
    for (size_t p = err.find("kernel: event svc 0x18: invalid handle "); p != std::string::npos;
         p = err.find("kernel: event svc 0x18: invalid handle ", p + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_NE(err.find("kernel: event svc 0x18: invalid handle 0x1fff\n"), std::string::npos) << err;
}

// L (59) holds the mutex, M (44) holds core 1, H (30) waits for the mutex on core 1: L runs
// before M, unlocks, and H gets the mutex before M comes back.
TEST(KernSampleSync, MutexOwnerInheritsTheWaitersPriority) {
    const uint64_t r = run(SCN_MUTEX_PI);
    std::vector<uint32_t> got(&heap<uint32_t>(SCN_EV), &heap<uint32_t>(SCN_EV) + heap<uint32_t>(SCN_EV_COUNT));
    EXPECT_EQ(got, (std::vector<uint32_t>{SCN_PI_L_LOCKED, SCN_PI_M_RUN, SCN_PI_H_START, SCN_PI_L_UNLOCKED,
                                          SCN_PI_H_LOCKED, SCN_PI_M_BACK}));
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(heap<uint32_t>(SCN_MUTEX), 0u);
}

TEST(KernSampleSyncDeathTest, FullHandleTableStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(SCN_HANDLE_FULL), testing::ExitedWithCode(70), "FATAL: kernel: handle table full \\(4096 handles\\)");
}

// ---- system events ----

uint64_t new_event_object() {
    setup();
    return (uint64_t)(uintptr_t)mem_kernel_alloc(SAMPLE_SE_SIZE, 16);
}

template <typename T>
volatile T& field(uint64_t ev, uint64_t off) {
    return *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(ev + off));
}

// WaitSynchronization of the main thread on one handle.
uint64_t main_wait(uint32_t h, uint64_t timeout) {
    uint64_t r = ~0ull;
    on_main([&](Cpu* c) {
        uint32_t hs[1] = {h};
        r = svc(c, 0x18, {0, (uint64_t)(uintptr_t)hs, 1, timeout});
    });
    return r;
}

void from_host_thread(const std::function<void()>& f) {
    std::thread t(f);
    t.join();
}

// Bound once through the SDK's own functions; signalled from a host thread while the main thread
// waits; cleared; left alone while the SDK object is not initialised; bound anew after the SDK
// made the object again.
TEST(KernSampleSystemEvents, HostThreadsWakeGuestWaiters) {
    const uint64_t ev = new_event_object();
    uint32_t main_handle = 0;
    on_main([&](Cpu* c) {
        main_handle = c->thread->handle;
        for (int i = 0; i < 8; i++) c->x[i] = 0x100 + i;
        kern_bind_system_event(c, ev, 1);
        for (int i = 0; i < 8; i++) EXPECT_EQ(c->x[i], 0x100u + i) << "x" << i << " is the caller's";
        kern_bind_system_event(c, ev, 1);
    });
    EXPECT_EQ(field<uint32_t>(ev, SAMPLE_SE_CREATES), 1u) << "bound once";
    EXPECT_EQ(field<uint8_t>(ev, SAMPLE_SE_CLEAR), 1u);
    EXPECT_EQ(field<uint8_t>(ev, SAMPLE_SE_STATE), 1u);
    const uint32_t rd = field<uint32_t>(ev, SAMPLE_SE_READABLE);
    EXPECT_EQ(main_wait(rd, 0), KERN_ERR_TIMEOUT);

    std::thread host([&] {
        EXPECT_TRUE(wait_until([&] { return state(main_handle) == S_SYNC; }));
        kern_signal_system_event(ev);
    });
    EXPECT_EQ(main_wait(rd, FOREVER), 0u);
    host.join();

    from_host_thread([&] { kern_clear_system_event(ev); });
    EXPECT_EQ(main_wait(rd, 0), KERN_ERR_TIMEOUT);

    // The SDK finalised the object: signals leave it alone, and the next bind makes it anew.
    field<uint8_t>(ev, SAMPLE_SE_STATE) = 0;
    from_host_thread([&] { kern_signal_system_event(ev); });
    EXPECT_EQ(main_wait(rd, 0), KERN_ERR_TIMEOUT);
    on_main([&](Cpu* c) { kern_bind_system_event(c, ev, 0); });
    EXPECT_EQ(field<uint32_t>(ev, SAMPLE_SE_CREATES), 2u);
    const uint32_t rd2 = field<uint32_t>(ev, SAMPLE_SE_READABLE);
    EXPECT_NE(rd2, rd);
    from_host_thread([&] { kern_signal_system_event(ev); });
    EXPECT_EQ(main_wait(rd2, 0), 0u) << "the new binding is signalled";
    EXPECT_EQ(main_wait(rd, 0), KERN_ERR_TIMEOUT) << "the old one is not";
}

// A guest thread's signal of an object nobody bound binds it (manual clear) and signals it.
TEST(KernSampleSystemEvents, GuestSignalBindsFirst) {
    const uint64_t ev = new_event_object();
    on_main([&](Cpu*) { kern_signal_system_event(ev); });
    EXPECT_EQ(field<uint32_t>(ev, SAMPLE_SE_CREATES), 1u);
    EXPECT_EQ(field<uint8_t>(ev, SAMPLE_SE_CLEAR), 0u);
    EXPECT_EQ(main_wait(field<uint32_t>(ev, SAMPLE_SE_READABLE), 0), 0u);
}

TEST(KernSampleSystemEventsDeathTest, FullTableStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(on_main([](Cpu* c) {
                    for (int i = 0; i <= KERN_SYSTEM_EVENTS; i++) {
                        const uint64_t ev = (uint64_t)(uintptr_t)mem_kernel_alloc(SAMPLE_SE_SIZE, 16);
                        kern_bind_system_event(c, ev, 1);
                        if (i == KERN_SYSTEM_EVENTS - 1) fprintf(stderr, "bound %d\n", i + 1);
                    }
                }),
                testing::ExitedWithCode(70), "bound 512\n(.|\n)*FATAL: kern_bind_system_event: table full");
}

}  // namespace
