// Supervisor calls answered by the svc layer: the stop for calls not served, Break,
// OutputDebugString, GetInfo, the main stack in QueryMemory and MapMemory, ExitProcess, the guest
// backtrace and the statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern_util.h"
#include "start.h"

using namespace kt;

namespace {

enum : uint32_t {
    SVC_HEAP = 0x01,
    SVC_MAP = 0x04,
    SVC_UNMAP = 0x05,
    SVC_QUERY = 0x06,
    SVC_EXIT_PROCESS = 0x07,
    SVC_BREAK = 0x26,
    SVC_DEBUG = 0x27,
    SVC_INFO = 0x29,
};

// A record for calls from the test's own (host) thread.
Cpu* host_cpu() {
    alignas(64) static Cpu cpu;
    cpu = Cpu{};
    cpu.excl_addr = CPU_NO_EXCL;
    return &cpu;
}

// The main thread exists (its stack is known) once a scenario has run on it.
void main_ready() {
    on_main([](Cpu*) {});
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

TEST(KernSvcDeathTest, CallsNotServedStopWithTheirName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t imm;
        const char* text;
    };
    const Case cases[] = {
        {0x1E, "svc #0x1e unknown is not implemented"},
        {0x40, "svc #0x40 CreateSession is not implemented"},
        {0x2A, "svc #0x2a FlushEntireDataCache is not implemented"},
    };
    for (const Case& k : cases) {
        Cpu* c = host_cpu();
        c->x[0] = 0x1234;
        EXPECT_EXIT(rt_svc(c, k.imm, 0x77000), testing::ExitedWithCode(70),
                    std::string("at 0x77000: not implemented\n  x0 0x1234 x1 0 x2 0 x3 0\n(.|\n)*") + k.text)
            << k.imm;
    }
}

TEST(KernSvc, BreakNotificationContinues) {
    struct Case {
        bool buffer;
        uint64_t size;
        const char* result;
    };
    const Case cases[] = {{true, 4, "result 0xabcd"}, {true, 3, "result 0 "}, {false, 4, "result 0 "}};
    for (const Case& k : cases) {
        uint32_t value = 0xabcd;
        Cpu* c = host_cpu();
        testing::internal::CaptureStderr();
        uint64_t r = svc(c, SVC_BREAK, {0x80000000ull, k.buffer ? (uint64_t)(uintptr_t)&value : 0, k.size});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 0u);
        EXPECT_NE(err.find(std::string("guest Break reason 0x80000000 ") + k.result), std::string::npos) << err;
    }
}

TEST(KernSvcDeathTest, BreakAbortStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Cpu* c = host_cpu();
    c->x[0] = 0;
    EXPECT_EXIT(rt_svc(c, SVC_BREAK, 0x1000), testing::ExitedWithCode(70), "Break \\(the SDK aborted\\)");
}

TEST(KernSvc, OutputDebugStringWritesTheTextRaw) {
    std::string text(65536, 'k');
    text.replace(0, 6, "begin:");
    text.replace(text.size() - 4, 4, ":end");
    Cpu* c = host_cpu();
    testing::internal::CaptureStderr();
    EXPECT_EQ(svc(c, SVC_DEBUG, {(uint64_t)(uintptr_t)text.data(), text.size()}), 0u);
    EXPECT_EQ(svc(c, SVC_DEBUG, {0, 0}), 0u) << "an empty string writes nothing";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, text);
}

TEST(KernSvcDeathTest, OutputDebugStringStopsOnBadStrings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static char text[65537];
    struct Case {
        uint64_t addr, len;
        const char* why;
    };
    const Case cases[] = {
        {(uint64_t)(uintptr_t)text, 65537, "debug string longer than 64 KiB"},
        // Not guest memory: stops with a report instead of faulting in the host.
        {0x10, 5, "FATAL: OutputDebugString: debug string 0x10\\+0x5 is not readable guest memory"},
        {MEM_HOSTFN_BASE, 16, "FATAL: OutputDebugString: debug string 0x7020000000\\+0x10 is not readable guest memory"},
    };
    for (const Case& k : cases) {
        Cpu* c = host_cpu();
        c->x[0] = k.addr;
        c->x[1] = k.len;
        EXPECT_EXIT(rt_svc(c, SVC_DEBUG, 0x1000), testing::ExitedWithCode(70), k.why);
    }
}

// A read-only page at the same address in every process (a death test's child runs the test
// again): above the guest's address space, where nothing else is mapped.
uint64_t read_only_page() {
    static uint64_t page = []() -> uint64_t {
        void* p = (void*)(uintptr_t)0x10000000000ull;
        if (!plat_mem_reserve(p, 0x1000, 0) || !plat_mem_commit(p, 0x1000) || !plat_mem_protect(p, 0x1000, PLAT_PROT_READ))
            return 0;
        return (uint64_t)(uintptr_t)p;
    }();
    EXPECT_NE(page, 0u) << "no read-only page";
    return page;
}

// Every call the runtime serves has its name in the reports (a served call that stops, a call
// traced); numbers it does not serve keep theirs or are "unknown".
TEST(KernSvc, ServedCallsHaveTheirNames) {
    struct Case {
        uint32_t imm;
        const char* name;
    };
    const Case served[] = {
        {0x01, "SetHeapSize"}, {0x02, "SetMemoryPermission"}, {0x03, "SetMemoryAttribute"}, {0x04, "MapMemory"},
        {0x05, "UnmapMemory"}, {0x06, "QueryMemory"}, {0x07, "ExitProcess"}, {0x08, "CreateThread"},
        {0x09, "StartThread"}, {0x0A, "ExitThread"}, {0x0B, "SleepThread"}, {0x0C, "GetThreadPriority"},
        {0x0D, "SetThreadPriority"}, {0x0E, "GetThreadCoreMask"}, {0x0F, "SetThreadCoreMask"},
        {0x10, "GetCurrentProcessorNumber"}, {0x11, "SignalEvent"}, {0x12, "ClearEvent"},
        {0x15, "CreateTransferMemory"}, {0x16, "CloseHandle"}, {0x17, "ResetSignal"},
        {0x18, "WaitSynchronization"}, {0x19, "CancelSynchronization"}, {0x1A, "ArbitrateLock"},
        {0x1B, "ArbitrateUnlock"}, {0x1C, "WaitProcessWideKeyAtomic"}, {0x1D, "SignalProcessWideKey"},
        {0x1F, "ConnectToNamedPort"}, {0x21, "SendSyncRequest"}, {0x22, "SendSyncRequestWithUserBuffer"},
        {0x25, "GetThreadId"}, {0x26, "Break"}, {0x27, "OutputDebugString"}, {0x29, "GetInfo"},
        {0x2C, "MapPhysicalMemory"}, {0x2D, "UnmapPhysicalMemory"}, {0x34, "WaitForAddress"},
        {0x35, "SignalToAddress"}, {0x36, "SynchronizePreemptionState"}, {0x45, "CreateEvent"},
    };
    for (const Case& k : served) EXPECT_STREQ(svc_name(k.imm), k.name) << k.imm;
    EXPECT_STREQ(svc_name(0x1E), "unknown");
    EXPECT_STREQ(svc_name(0x100), "unknown");
}

// Break, an unknown GetInfo id and an over-long debug string stop with the call's report, and
// the last line names the call and what stopped it (not an unimplemented call).
TEST(KernSvcDeathTest, ServedCallsStopNamingWhatStoppedThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static char text[65537];
    struct Case {
        uint32_t imm;
        const char* name;  // the call's name in the report's first line
        uint64_t x0, x1, x2, x3;
        const char* report;  // the reason in the report's first line
        const char* last;
    };
    const Case cases[] = {
        {SVC_BREAK, "Break", 7, 0, 0, 0, "Break \\(the SDK aborted\\)",
         "Break: the SDK aborted \\(reason 0x7, result 0\\)"},
        {SVC_INFO, "GetInfo", 0, 9999, 0x1234, 7, "GetInfo id 9999 \\(handle 0x1234, sub id 0x7\\)",
         "GetInfo: id 9999 is not answered \\(handle 0x1234, sub id 0x7\\)"},
        {SVC_DEBUG, "OutputDebugString", (uint64_t)(uintptr_t)text, sizeof text, 0, 0, "debug string longer than 64 KiB",
         "OutputDebugString: debug string of 0x10001 bytes, longer than 64 KiB"},
    };
    for (const Case& k : cases) {
        Cpu* c = host_cpu();
        c->x[0] = k.x0, c->x[1] = k.x1, c->x[2] = k.x2, c->x[3] = k.x3;
        char at[16];
        snprintf(at, sizeof at, "#%#x ", k.imm);
        EXPECT_EXIT(rt_svc(c, k.imm, 0x1000), testing::ExitedWithCode(70),
                    std::string("FATAL: svc ") + at + k.name + " at 0x1000: " + k.report + "\n(.|\n)*\nFATAL: " +
                        k.last + "\n")
            << k.imm;
    }
}

// The guest memory of the kernel's calls is checked before host code reads or writes it: a bad
// address stops with the call's report and a last line naming the call and the address, instead
// of a fault in host code.
TEST(KernSvcDeathTest, GuestPointersOfKernelCallsAreChecked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint64_t ro = read_only_page();
    alignas(4) static uint32_t word;
    const uint64_t ok = (uint64_t)(uintptr_t)&word;
    constexpr uint64_t FN = MEM_HOSTFN_BASE;
    struct Case {
        uint32_t imm;
        uint64_t x0, x1, x2, x3;
        const char* call;
        const char* what;
        uint64_t addr, size;
        const char* how;
    };
    const Case cases[] = {
        {0x18, 0, 0x10, 2, 0, "WaitSynchronization", "handle array", 0x10, 8, "readable"},
        {0x18, 0, FN - 4, 2, 0, "WaitSynchronization", "handle array", FN - 4, 8, "readable"},
        {0x1A, 0x1abc, FN, 0x1001, 0, "ArbitrateLock", "mutex word", FN, 4, "readable"},
        {0x1B, ro, 0, 0, 0, "ArbitrateUnlock", "mutex word", ro, 4, "writable"},
        {0x1C, 0x10, ok, 0x1001, 0, "WaitProcessWideKeyAtomic", "mutex word", 0x10, 4, "writable"},
        {0x1C, ok, ro, 0x1001, 0, "WaitProcessWideKeyAtomic", "key word", ro, 4, "writable"},
        {0x1D, ro + 8, 1, 0, 0, "SignalProcessWideKey", "key word", ro + 8, 4, "writable"},
        {0x34, 0x10, 0, 1, 0, "WaitForAddress", "address word", 0x10, 4, "readable"},
        {0x34, ro, 1, 5, 0, "WaitForAddress", "address word", ro, 4, "writable"},
        {0x35, ro, 1, 0, 1, "SignalToAddress", "address word", ro, 4, "writable"},
        {0x35, FN, 2, 0, 1, "SignalToAddress", "address word", FN, 4, "writable"},
        {0x06, ro, 0, 0x1000, 0, "QueryMemory", "memory info record", ro, 40, "writable"},
    };
    for (const Case& k : cases) {
        char why[160];
        snprintf(why, sizeof why, "%s %#llx\\+%#llx is not %s guest memory", k.what, (unsigned long long)k.addr,
                 (unsigned long long)k.size, k.how);
        char head[80];
        snprintf(head, sizeof head, "FATAL: svc #%#x %s at ", k.imm, k.call);
        // On the guest main thread, as the game calls them.
        EXPECT_EXIT(on_main([&](Cpu* c) { svc(c, k.imm, {k.x0, k.x1, k.x2, k.x3}); }), testing::ExitedWithCode(70),
                    std::string(head) + "[^\n]*: " + why + "\n(.|\n)*\nFATAL: " + k.call + ": " + why + "\n")
            << k.call << " " << k.what;
    }
}

// What a call only reads may lie in read-only memory; what it does not touch is not checked; a
// word in a frozen (write-tracked) granule is written as usual, which thaws it.
TEST(KernSvc, GuestPointerChecksLetGoodMemoryThrough) {
    main_ready();
    const uint64_t ro = read_only_page();
    const uint64_t g = mem_layout()->alias.base + 64 * MEM_GRANULE;
    ASSERT_EQ(mem_map_physical(g, MEM_GRANULE), 0u);
    *(volatile uint32_t*)(uintptr_t)(g + 0x100) = 0x1abc;
    ASSERT_EQ(mem_freeze(g), 1);
    struct Case {
        const char* what;
        uint32_t imm;
        uint64_t x0, x1, x2, x3;
        uint64_t result;
    };
    const Case cases[] = {
        {"handles read from a read-only page (handle 0 is invalid)", 0x18, 0, ro, 1, 0, KERN_ERR_HANDLE},
        {"a mutex word read from a read-only page (not the owner's)", 0x1A, 0x1abc, ro, 0x1001, 0, 0},
        {"an address word read from a read-only page (0 is not below 0)", 0x34, ro, 0, 0, 0, KERN_ERR_STATE},
        {"SignalToAddress type 0 does not touch the word", 0x35, 0x10, 0, 0, 1, 0},
        {"WaitSynchronization of 65 handles is refused unread", 0x18, 0, 0x10, 65, 0, KERN_ERR_STATE},
        {"an unlock in a frozen granule", 0x1B, g + 0x100, 0, 0, 0, 0},
    };
    on_main([&](Cpu* c) {
        for (const Case& k : cases) EXPECT_EQ(svc(c, k.imm, {k.x0, k.x1, k.x2, k.x3}), k.result) << k.what;
    });
    EXPECT_EQ(*(volatile uint32_t*)(uintptr_t)(g + 0x100), 0u) << "the unlock freed the mutex";
    EXPECT_FALSE(mem_frozen(g));
    EXPECT_EQ(mem_unmap_physical(g, MEM_GRANULE), 0u);
}

TEST(KernSvc, GetInfoAnswers) {
    main_ready();
    const RtGuestLayout* l = mem_layout();
    struct Case {
        uint32_t id;
        uint64_t value;
    };
    const Case cases[] = {
        {0, 0x3F},          {1, 0x0FFFFFFFF0000000ull}, {8, 0},         {10, 0},       {25, 0},
        {26, 0},            {27, 0},                    {29, 0},        {30, 0},       {31, 0},
        {32, 0},            {18, 0x0400B7E5A19C2000ull}, {23, 1},       {33, 4096},    {24, 95},
        {2, l->alias.base}, {3, l->alias.size},         {4, l->heap.base}, {5, l->heap.size}, {12, l->aslr.base},
        {14, l->stack.base}, {15, l->stack.size},       {16, 0x2000000}, {17, 0x1018000}, {28, 0},
    };
    Cpu* c = host_cpu();
    for (const Case& k : cases) {
        c->x[1] = 0x5555;
        EXPECT_EQ(svc(c, SVC_INFO, {0, k.id, 0xFFFF8000, 0}), 0u) << k.id;
        EXPECT_EQ(c->x[1], k.value) << "id " << k.id;
    }

    // The user exception context: one page of the kernel region, the same every time.
    svc(c, SVC_INFO, {0, 20, 0, 0});
    uint64_t page = c->x[1];
    svc(c, SVC_INFO, {0, 20, 0, 0});
    EXPECT_EQ(c->x[1], page);
    EXPECT_EQ(page % 0x1000, 0u);
    EXPECT_GE(page, MEM_KERNEL_BASE);
    EXPECT_LT(page, MEM_KERNEL_BASE + MEM_KERNEL_SIZE);

    // Entropy: 64 fresh bits each time.
    svc(c, SVC_INFO, {0, 11, 0, 0});
    uint64_t r1 = c->x[1];
    svc(c, SVC_INFO, {0, 11, 0, 0});
    EXPECT_NE(c->x[1], r1);
}

// GetInfo 24 counts the free thread slots of 96, never below 0.
TEST(KernSvc, GetInfoFreeThreadsBottomsOut) {
    std::vector<Worker> w(100);
    on_main([&](Cpu* c) {
        for (Worker& x : w) create(c, &x, 44, -2);
        EXPECT_EQ(svc(c, SVC_INFO, {0, 24, 0, 0}), 0u);
        EXPECT_EQ(c->x[1], 0u) << "101 live threads";
        for (Worker& x : w) start(c, &x);
        for (size_t i = 0; i < w.size(); i += 20)
            finish(c, {&w[i], &w[i + 1], &w[i + 2], &w[i + 3], &w[i + 4], &w[i + 5], &w[i + 6], &w[i + 7], &w[i + 8],
                       &w[i + 9], &w[i + 10], &w[i + 11], &w[i + 12], &w[i + 13], &w[i + 14], &w[i + 15], &w[i + 16],
                       &w[i + 17], &w[i + 18], &w[i + 19]});
        svc(c, SVC_INFO, {0, 24, 0, 0});
        EXPECT_EQ(c->x[1], 95u);
    });
}

TEST(KernSvcDeathTest, GetInfoUnknownIdStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Cpu* c = host_cpu();
    c->x[1] = 9999;
    c->x[2] = 0x1234;
    c->x[3] = 7;
    EXPECT_EXIT(rt_svc(c, SVC_INFO, 0x1000), testing::ExitedWithCode(70), "GetInfo id 9999 \\(handle 0x1234, sub id 0x7\\)");
}

// QueryMemory reports the main thread's stack as one read-write stack region and cuts the free
// regions around it.
TEST(KernSvc, QueryMemorySeesTheMainStack) {
    main_ready();
    uint64_t ms = 0, msize = 0;
    kern_main_stack(&ms, &msize);
    ASSERT_EQ(msize, 0x100000u);
    const uint64_t me = ms + msize;
    const RtGuestLayout* l = mem_layout();
    struct Case {
        uint64_t addr;
        uint64_t base, size;
        uint32_t state, perm;
    };
    const Case cases[] = {
        {ms, ms, msize, 0x0B, 3},
        {me - 8, ms, msize, 0x0B, 3},
        {ms - 1, l->aslr.base, ms - l->aslr.base, 0, 0},     // the free region below ends at the stack
        {me, me, l->heap.base - me, 0, 0},                     // the one above starts at its end
        {l->heap.base - 1, me, l->heap.base - me, 0, 0},
    };
    Cpu* c = host_cpu();
    for (const Case& k : cases) {
        RtMemoryInfo mi;
        memset(&mi, 0xCC, sizeof mi);
        EXPECT_EQ(svc(c, SVC_QUERY, {(uint64_t)(uintptr_t)&mi, 0x77, k.addr}), 0u);
        EXPECT_EQ(c->x[1], 0u);
        EXPECT_EQ(mi.base, k.base) << std::hex << k.addr;
        EXPECT_EQ(mi.size, k.size) << std::hex << k.addr;
        EXPECT_EQ(mi.state, k.state) << std::hex << k.addr;
        EXPECT_EQ(mi.attribute, 0u);
        EXPECT_EQ(mi.permission, k.perm) << std::hex << k.addr;
        EXPECT_EQ(mi.ipc_count + mi.device_count, 0u);
    }
    EXPECT_EQ(svc(c, SVC_QUERY, {0, 0, ms}), 0u) << "no record without a place for it";
}

// Mend: every SetHeapSize was logged at the default level (six lines a run); it is svc trace.
TEST(KernSvc, SetHeapSizeIsLoggedWithTheSvcTraceOnly) {
    main_ready();
    Cpu* c = host_cpu();
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced);
        const uint32_t was = rt_trace;
        if (traced) rt_trace |= RT_TRACE_SVC;
        testing::internal::CaptureStderr();
        EXPECT_EQ(svc(c, SVC_HEAP, {0, 0x200000}), 0u);
        EXPECT_EQ(svc(c, SVC_HEAP, {0, 0}), 0u);
        const std::string err = testing::internal::GetCapturedStderr();
        rt_trace = was;
        EXPECT_EQ(err.find("[host] svc: SetHeapSize 0x200000 (2 MiB) -> result 0 at ") != std::string::npos, traced)
            << err;
    }
}

// MapMemory never moves a stack over the main thread's stack.
TEST(KernSvc, MapMemoryAvoidsTheMainStack) {
    main_ready();
    uint64_t ms = 0, msize = 0;
    kern_main_stack(&ms, &msize);
    const uint64_t me = ms + msize;
    Cpu* c = host_cpu();
    ASSERT_EQ(svc(c, SVC_HEAP, {0, 0x200000}), 0u);
    const uint64_t heap = c->x[1];
    EXPECT_EQ(heap, mem_layout()->heap.base);
    struct Case {
        uint64_t dst, size;
        uint32_t result;
    };
    const Case cases[] = {
        {me - 0x1000, 0x1000, MEM_ERR_STATE},  // its last page
        {ms - 0x1000, 0x2000, MEM_ERR_STATE},  // reaches its first page
        {ms - 0x2000, 0x2000, 0},              // ends right below it
    };
    for (const Case& k : cases) {
        EXPECT_EQ(svc(c, SVC_MAP, {k.dst, heap, k.size}), k.result) << std::hex << k.dst;
        if (k.result == 0) {
            EXPECT_EQ(svc(c, SVC_UNMAP, {k.dst, heap, k.size}), 0u);
        }
    }
    EXPECT_EQ(svc(c, SVC_HEAP, {0, 0}), 0u);
}

int g_exit_code = -1;

TEST(KernSvc, ExitProcessRunsTheTestHook) {
    Cpu* c = host_cpu();
    svc_test_exit_hook = [](int code) { g_exit_code = code; };
    testing::internal::CaptureStderr();
    rt_svc(c, SVC_EXIT_PROCESS, 0x4000);
    std::string err = testing::internal::GetCapturedStderr();
    svc_test_exit_hook = nullptr;
    EXPECT_EQ(g_exit_code, 0);
    EXPECT_NE(err.find("guest ExitProcess at 0x4000; exiting"), std::string::npos) << err;
}

TEST(KernSvcDeathTest, ExitProcessEndsWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Cpu* c = host_cpu();
    EXPECT_EXIT(rt_svc(c, SVC_EXIT_PROCESS, 0x4000), testing::ExitedWithCode(0), "guest ExitProcess at 0x4000; exiting");
}

// The frame-pointer chain: each frame {next frame, return address}.
TEST(KernSvc, BacktraceFollowsTheFrameChain) {
    struct Frame {
        uint64_t next, lr;
    };
    static Frame frames[48];
    auto fp = [](int i) { return (uint64_t)(uintptr_t)&frames[i]; };
    struct Case {
        const char* what;
        int chain;        // frames linked upwards from frames[0]
        uint64_t x29;
        size_t printed;
    };
    const Case cases[] = {
        {"three frames, then 0", 3, fp(0), 3},
        {"more than 31 frames", 40, fp(0), 31},
        {"no frame pointer", 3, 0, 0},
        {"misaligned frame pointer", 3, fp(0) + 4, 0},
        {"a link going down stops it", 1, fp(1), 1},
    };
    for (const Case& k : cases) {
        for (int i = 0; i < 48; i++) frames[i] = Frame{i + 1 < k.chain ? fp(i + 1) : 0, 0x1000u + 16u * i};
        if (k.x29 == fp(1)) frames[1].next = fp(0);
        Cpu* c = host_cpu();
        c->x[29] = k.x29;
        c->x[30] = 0xabc0;
        testing::internal::CaptureStderr();
        kern_backtrace(c);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(err, "  lr 0xabc0\n"), 1u) << k.what;
        EXPECT_EQ(count(err, "guest frame"), k.printed) << k.what << "\n" << err;
        if (k.printed >= 3) {
            EXPECT_NE(err.find("  guest frame  0: 0x1000\n  guest frame  1: 0x1010\n  guest frame  2: 0x1020\n"),
                      std::string::npos)
                << err;
        }
    }
}

TEST(KernSvc, StatsCountCalls) {
    main_ready();
    RtStats before = rt_stats();
    Cpu* c = host_cpu();
    for (int i = 0; i < 5; i++) svc(c, SVC_INFO, {0, 0, 0, 0});
    RtStats after = rt_stats();
    EXPECT_EQ(after.svcs - before.svcs, 5u);
    EXPECT_EQ(after.threads, kern_threads_created());
    EXPECT_GE(after.threads, 1u);
}

}  // namespace
