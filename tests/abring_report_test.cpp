// The address-binding ring and the device-lost report's steps, on the CPU alone: events come in as
// the debug messenger would hand them over, and the report's device calls (the driver's fault
// records, the NVIDIA queue checkpoints) are fakes handed to it in its source record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "gpu/device/vk_device.h"

// Two threads losing the device at once: the memory module's line of the report (one of its
// steps) and the platform's mutex lock are wrapped at link time, so that a test holds the first
// report open inside that step and sees whether the second caller returns or waits.
namespace second_caller {
std::atomic<int> hold{0};  // 1: the next memory line waits for release
PlatEvent inside, release;
thread_local bool is_second;
std::atomic<int> locking{0};  // the second caller reached a lock
}  // namespace second_caller

extern "C" void __real__Z16vk_mem_fault_logv();
extern "C" void __wrap__Z16vk_mem_fault_logv() {
    using namespace second_caller;
    if (hold.exchange(0)) {
        plat_event_set(&inside);
        plat_event_wait(&release);
    }
    __real__Z16vk_mem_fault_logv();
}
extern "C" void __real__Z15plat_mutex_lockP9PlatMutex(PlatMutex* m);
extern "C" void __wrap__Z15plat_mutex_lockP9PlatMutex(PlatMutex* m) {
    if (second_caller::is_second) second_caller::locking = 1;
    __real__Z15plat_mutex_lockP9PlatMutex(m);
}

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Ring {
    std::vector<AbEvent> ev = std::vector<AbEvent>(AB_RING_EVENTS);
    uint64_t head = 0;

    // One binding event as the messenger hands it over.
    void add(uint64_t base, uint64_t size, uint64_t handle = 0xb0, VkObjectType type = VK_OBJECT_TYPE_BUFFER,
             bool unbind = false, bool with_object = true) {
        VkDeviceAddressBindingCallbackDataEXT b{};
        b.sType = VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT;
        b.baseAddress = base;
        b.size = size;
        b.bindingType = unbind ? VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT : VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT;
        VkDebugUtilsObjectNameInfoEXT obj{};
        obj.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
        obj.objectType = type;
        obj.objectHandle = handle;
        VkDebugUtilsMessengerCallbackDataEXT d{};
        d.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        d.pNext = &b;
        d.objectCount = with_object ? 1 : 0;
        d.pObjects = &obj;
        vk_ab_record(ev.data(), &head, &d);
    }
    std::string report(uint64_t address, uint64_t precision) {
        CaptureStderr();
        vk_ab_report(ev.data(), &head, address, precision);
        return GetCapturedStderr();
    }
};

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string l = s.substr(at, nl - at);
        if (l.rfind("[host] ", 0) == 0) l = l.substr(7);
        v.push_back(l);
    }
    return v;
}

constexpr uint64_t FAULT = 0x12345678;

// The window is the precision-sized span holding the address, or the address alone below 2; an
// event counts when its range overlaps it.
TEST(AbRing, FaultWindow) {
    const struct {
        uint64_t base, size, precision;
        bool match;
    } cases[] = {
        {0x12340000, 0x5100, 0x1000, true},   // ends inside the fault's page
        {0x12340000, 0x5000, 0x1000, false},  // ends where the page starts
        {0x12346000, 0x1000, 0x1000, false},  // the next page
        {0x12345fff, 1, 0x1000, true},        // the page's last byte
        {0x12345000, 0x678, 0, false},        // the byte before, no precision
        {0x12345678, 1, 1, true},             // the byte itself
        {0x12345679, 0x10, 0, false},
        {0x12300000, 0x100000, 0x10000, true},
        {0, 0, 0x1000, false},  // an empty range
    };
    for (const auto& c : cases) {
        Ring r;
        r.add(c.base, c.size);
        const std::string out = r.report(FAULT, c.precision);
        const bool matched = out.find("vk: fault address 0x12345678: buffer 0xb0") != std::string::npos;
        EXPECT_EQ(matched, c.match) << std::hex << c.base << " +" << c.size << " precision " << c.precision << "\n"
                                    << out;
        if (!c.match) {
            EXPECT_NE(out.find("vk: fault address 0x12345678: no binding in the last 1 address events"),
                      std::string::npos)
                << out;
        }
    }
}

// The line names the object's kind, its handle and range, bound or unbound, and how far back it was.
TEST(AbRing, MatchLines) {
    Ring r;
    r.add(FAULT, 0x100, 0x11, VK_OBJECT_TYPE_DEVICE_MEMORY);
    r.add(FAULT, 0x100, 0x22, VK_OBJECT_TYPE_IMAGE, true);
    r.add(FAULT - 0x10, 0x100, 0x33, VK_OBJECT_TYPE_SAMPLER);
    r.add(FAULT, 0x100, 0x44, VK_OBJECT_TYPE_BUFFER, false, false);
    r.add(0x1000, 0x100);  // elsewhere
    const std::vector<std::string> want = {
        "vk: fault address 0x12345678: object type 0 0 [0x12345678, +0x100] bound 2 address events before the fault, "
        "submitted 0, done 0",
        "vk: fault address 0x12345678: object type 21 0x33 [0x12345668, +0x100] bound 3 address events before the "
        "fault, submitted 0, done 0",
        "vk: fault address 0x12345678: image 0x22 [0x12345678, +0x100] unbound 4 address events before the fault, "
        "submitted 0, done 0",
        "vk: fault address 0x12345678: memory 0x11 [0x12345678, +0x100] bound 5 address events before the fault, "
        "submitted 0, done 0",
    };
    EXPECT_EQ(lines(r.report(FAULT, 0)), want);
}

// Of more than six matches only the six newest are logged, newest first.
TEST(AbRing, SixNewestMatches) {
    Ring r;
    for (uint64_t h = 1; h <= 10; h++) {
        r.add(FAULT & ~0xfffull, 0x1000, h);
        r.add(0x1000, 0x10);
    }
    const std::vector<std::string> got = lines(r.report(FAULT, 0x1000));
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 6; i++) {
        char head[64];
        snprintf(head, sizeof head, "vk: fault address 0x12345678: buffer %#x ", 10 - i);
        EXPECT_EQ(got[i].rfind(head, 0), 0u) << got[i];
        EXPECT_NE(got[i].find(" bound " + std::to_string(2 + 2 * i) + " address events"), std::string::npos) << got[i];
    }
}

// After 40000 events the last 32768 are searched; a slot whose number is not the one expected
// (older, or 0 while being written) is skipped even where its range matches.
TEST(AbRing, OnlyTheLast32768Events) {
    Ring r;
    EXPECT_EQ(lines(r.report(FAULT, 0x1000)),
              std::vector<std::string>{"vk: fault address 0x12345678: no binding in the last 0 address events"});
    for (int i = 0; i < 40000; i++) r.add(0x100000000ull + (uint64_t)i * 0x1000, 0x1000);
    EXPECT_EQ(r.head, 40000u);
    EXPECT_EQ(lines(r.report(FAULT, 0x1000)),
              std::vector<std::string>{"vk: fault address 0x12345678: no binding in the last 32768 address events"});
    // The newest event's slot made to hold, with a matching range, event 7232 that it replaced
    // (outside the last 32768), and a slot in the middle made to be in writing.
    AbEvent& stale = r.ev[7231];
    stale.seq = 7232;
    stale.base = FAULT;
    stale.size = 1;
    AbEvent& writing = r.ev[100];
    writing.seq = 0;
    writing.base = FAULT;
    writing.size = 1;
    EXPECT_EQ(lines(r.report(FAULT, 0x1000)),
              std::vector<std::string>{"vk: fault address 0x12345678: no binding in the last 32768 address events"});
    // Event 7233 in slot 7232 is the oldest searched.
    AbEvent& oldest = r.ev[7232];
    oldest.base = FAULT;
    oldest.size = 1;
    const std::vector<std::string> got = lines(r.report(FAULT, 0x1000));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" 32768 address events before the fault"), std::string::npos) << got[0];
}

// A message without an address-binding structure records nothing.
TEST(AbRing, OtherMessagesAreNotRecorded) {
    Ring r;
    VkDebugUtilsMessengerCallbackDataEXT d{};
    d.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    vk_ab_record(r.ev.data(), &r.head, &d);
    EXPECT_EQ(r.head, 0u);
}

// A writer fills the ring without pause while reports search it. Each lap of the ring alternates
// two kinds of event, neither of which reaches the fault address; only an event read half from one
// lap and half from the next does, so any match is a torn read.
TEST(AbRing, WriterNeverYieldsATornEvent) {
    Ring r;
    constexpr uint64_t BELOW = FAULT - 0x200000, ABOVE = FAULT + 0x10000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::thread writer([&] {
        for (uint64_t k = 0; !stop.load(std::memory_order_relaxed); k++) {
            if ((k / AB_RING_EVENTS) & 1)
                r.add(ABOVE, 0x300000, k);  // starts above the fault
            else
                r.add(BELOW, 0x1000, k);  // ends far below it
            written.store(k + 1, std::memory_order_relaxed);
        }
    });
    // Let the writer lap the ring before the first search.
    while (written.load(std::memory_order_relaxed) < 2 * AB_RING_EVENTS) std::this_thread::yield();
    // A torn read needs the writer to take the very slot being read: many searches, each crossing
    // the writer once (the reader that checked seq only before the fields failed in every run).
    int torn = 0;
    std::string first;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; i++) {
        CaptureStderr();
        vk_ab_report(r.ev.data(), &r.head, FAULT, 0);
        const std::string out = GetCapturedStderr();
        if (out.find("no binding") == std::string::npos) {
            torn++;
            if (first.empty()) first = out;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0) << first;
    EXPECT_GT(written.load(), 4 * AB_RING_EVENTS);
}

// ---- the report's steps ----

struct FakeFault {
    VkResult first = VK_SUCCESS, second = VK_SUCCESS;
    uint32_t n_addr = 0, n_vendor = 0;
    VkDeviceSize binary = 0;
    std::vector<VkDeviceFaultAddressInfoEXT> addr;
    std::vector<VkDeviceFaultVendorInfoEXT> vendor;
    const char* description = "";
    int calls = 0;
    VkDeviceSize binary_asked = ~0ull;
} g_fault;

VKAPI_ATTR VkResult VKAPI_CALL fault_info(VkDevice, VkDeviceFaultCountsEXT* counts, VkDeviceFaultInfoEXT* info) {
    g_fault.calls++;
    if (!info) {
        counts->addressInfoCount = g_fault.n_addr;
        counts->vendorInfoCount = g_fault.n_vendor;
        counts->vendorBinarySize = g_fault.binary;
        return g_fault.first;
    }
    g_fault.binary_asked = counts->vendorBinarySize;
    memcpy(info->description, g_fault.description,  // no NUL when full
           std::min(strlen(g_fault.description) + 1, sizeof info->description));
    const uint32_t na = std::min<uint32_t>(counts->addressInfoCount, (uint32_t)g_fault.addr.size());
    const uint32_t nv = std::min<uint32_t>(counts->vendorInfoCount, (uint32_t)g_fault.vendor.size());
    for (uint32_t i = 0; i < na; i++) info->pAddressInfos[i] = g_fault.addr[i];
    for (uint32_t i = 0; i < nv; i++) info->pVendorInfos[i] = g_fault.vendor[i];
    counts->addressInfoCount = na;
    counts->vendorInfoCount = nv;
    return g_fault.second;
}

std::vector<VkCheckpointDataNV> g_checkpoints;
VKAPI_ATTR void VKAPI_CALL checkpoints(VkQueue, uint32_t* n, VkCheckpointDataNV* out) {
    if (!out) {
        *n = (uint32_t)g_checkpoints.size();
        return;
    }
    for (uint32_t i = 0; i < *n && i < g_checkpoints.size(); i++) {
        EXPECT_EQ(out[i].sType, VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV);
        out[i].stage = g_checkpoints[i].stage;
        out[i].pCheckpointMarker = g_checkpoints[i].pCheckpointMarker;
    }
}

const VkDevice DEVICE = (VkDevice)(uintptr_t)0x10;
const VkQueue QUEUE = (VkQueue)(uintptr_t)0x20;

std::vector<std::string> steps(const VkFaultSource& s) {
    CaptureStderr();
    vk_device_fault_steps(&s);
    std::vector<std::string> all = lines(GetCapturedStderr()), v;
    for (const std::string& l : all)  // the memory module's line comes with every report
        if (l.rfind("vk: deferred frees at the fault:", 0) != 0) v.push_back(l);
    return v;
}

// Without the extension, its feature or its entry point there are no fault records.
TEST(DeviceFault, NoRecordsWithoutTheExtension) {
    const struct {
        int ready, has;
        PFN_vkGetDeviceFaultInfoEXT fn;
        const char* line;
    } cases[] = {
        {0, 1, fault_info, "vk: device lost; no fault report (VK_EXT_device_fault not enabled)"},
        {1, 0, fault_info, "vk: device lost; no fault report (VK_EXT_device_fault not enabled)"},
        {1, 1, nullptr, "vk: device lost; no fault report (VK_EXT_device_fault has no entry point)"},
    };
    for (const auto& c : cases) {
        g_fault = FakeFault{};
        VkFaultSource s{};
        s.ready = c.ready;
        s.has_device_fault = c.has;
        s.device = DEVICE;
        s.fault_info = c.fn;
        EXPECT_EQ(steps(s), std::vector<std::string>{c.line});
        EXPECT_EQ(g_fault.calls, 0);
    }
}

// The driver's records: the description and counts, each address with its kind and the ring's
// events around it, each vendor record; no vendor binary is asked for. Texts without a NUL stop at
// their array's end.
TEST(DeviceFault, RecordsWithTheirBindings) {
    Ring r;
    r.add(0x12340000, 0x5100, 0xabc, VK_OBJECT_TYPE_BUFFER);
    g_fault = FakeFault{};
    g_fault.n_addr = 3;
    g_fault.n_vendor = 1;
    g_fault.binary = 4096;
    g_fault.second = VK_INCOMPLETE;
    g_fault.description = "page fault in the shader";
    g_fault.addr = {{VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT, FAULT, 0x1000},
                    {VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_FAULT_EXT, 0xdead0000, 0},
                    {(VkDeviceFaultAddressTypeEXT)9, 0x40, 1}};
    VkDeviceFaultVendorInfoEXT v{};
    memset(v.description, 'x', sizeof v.description);
    v.vendorFaultCode = 0x11;
    v.vendorFaultData = 0x22;
    g_fault.vendor = {v};
    VkFaultSource s{1, 1, DEVICE, QUEUE, fault_info, nullptr, r.ev.data(), &r.head};
    const std::vector<std::string> want = {
        "vk: device fault: \"page fault in the shader\" (3 address infos, 1 vendor infos, vendor binary 4096 bytes)",
        "vk: device fault address 0: write invalid at 0x12345678, precision 0x1000",
        "vk: fault address 0x12345678: buffer 0xabc [0x12340000, +0x5100] bound 1 address events before the fault, "
        "submitted 0, done 0",
        "vk: device fault address 1: instruction pointer (fault) at 0xdead0000, precision 0",
        "vk: fault address 0xdead0000: no binding in the last 1 address events",
        "vk: device fault address 2: unknown type at 0x40, precision 0x1",
        "vk: fault address 0x40: no binding in the last 1 address events",
        "vk: device fault vendor info 0: \"" + std::string(VK_MAX_DESCRIPTION_SIZE, 'x') + "\" code 0x11 data 0x22",
    };
    EXPECT_EQ(steps(s), want);
    EXPECT_EQ(g_fault.calls, 2);
    EXPECT_EQ(g_fault.binary_asked, 0u);
    // Without the ring the driver's records are still listed.
    s.ring = nullptr;
    std::vector<std::string> no_ring = want;
    no_ring.erase(no_ring.begin() + 6);
    no_ring.erase(no_ring.begin() + 4);
    no_ring.erase(no_ring.begin() + 2);
    EXPECT_EQ(steps(s), no_ring);
}

// A failed query, first or second, is one line.
TEST(DeviceFault, FailedQuery) {
    const struct {
        VkResult first, second;
        int calls;
    } cases[] = {{VK_ERROR_DEVICE_LOST, VK_SUCCESS, 1}, {VK_SUCCESS, VK_ERROR_OUT_OF_HOST_MEMORY, 2}};
    for (const auto& c : cases) {
        g_fault = FakeFault{};
        g_fault.n_addr = 1;
        g_fault.addr = {{VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, FAULT, 0}};
        g_fault.first = c.first;
        g_fault.second = c.second;
        VkFaultSource s{1, 1, DEVICE, QUEUE, fault_info, nullptr, nullptr, nullptr};
        const VkResult failed = c.first != VK_SUCCESS ? c.first : c.second;
        EXPECT_EQ(steps(s), std::vector<std::string>{"vk: device lost; vkGetDeviceFaultInfoEXT failed (" +
                                                     std::to_string((int)failed) + ")"});
        EXPECT_EQ(g_fault.calls, c.calls);
    }
    // A count query answering VK_INCOMPLETE is not asked for records.
    g_fault = FakeFault{};
    g_fault.n_addr = 2;
    g_fault.first = VK_INCOMPLETE;
    VkFaultSource s{1, 1, DEVICE, QUEUE, fault_info, nullptr, nullptr, nullptr};
    EXPECT_EQ(steps(s), std::vector<std::string>{
                            "vk: device fault: \"\" (0 address infos, 0 vendor infos, vendor binary 0 bytes)"});
    EXPECT_EQ(g_fault.calls, 1);
}

// NVIDIA checkpoints come before the fault records, each marker's low 32 bits as a draw-crumb id;
// none, or no queue, writes nothing.
TEST(DeviceFault, NvCheckpoints) {
    VkFaultSource s{0, 0, DEVICE, QUEUE, nullptr, checkpoints, nullptr, nullptr};
    g_checkpoints = {{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV, nullptr, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                      (void*)(uintptr_t)0x500000007ull},
                     {VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV, nullptr, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                      (void*)(uintptr_t)9}};
    const std::vector<std::string> want = {
        "vk: NV queue checkpoints (2):",
        "  stage=0x80 marker=7 (evicted, cur=0)",
        "  stage=0x1 marker=9 (evicted, cur=0)",
        "vk: device lost; no fault report (VK_EXT_device_fault not enabled)",
    };
    EXPECT_EQ(steps(s), want);
    g_checkpoints.clear();
    EXPECT_EQ(steps(s), std::vector<std::string>{want.back()});
    g_checkpoints.resize(1);
    s.queue = VK_NULL_HANDLE;
    EXPECT_EQ(steps(s), std::vector<std::string>{want.back()});
}

// A second thread losing the device while the first writes the report waits for the report
// (each caller stops the process once it returns); the report is written once.
TEST(DeviceFault, ASecondCallerWaitsForTheFirstReport) {
    using namespace second_caller;
    plat_event_init(&inside, 0, 0);
    plat_event_init(&release, 0, 0);
    hold = 1;
    std::atomic<int> back{0};
    CaptureStderr();
    std::thread first([] { vk_device_fault_report(VK_ERROR_DEVICE_LOST); });
    plat_event_wait(&inside);
    std::thread second([&back] {
        is_second = true;
        vk_device_fault_report(VK_ERROR_DEVICE_LOST);
        is_second = false;
        back = 1;
    });
    // It returns at once, or it waits on the report's lock.
    while (!back.load() && !locking.load()) std::this_thread::yield();
    const bool returned_early = back.load() != 0;
    plat_event_set(&release);
    first.join();
    second.join();
    const std::vector<std::string> out = lines(GetCapturedStderr());
    EXPECT_FALSE(returned_early);
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& l) { return l.rfind("vk: deferred frees at the fault:", 0) == 0; }),
              1);
    // Any other result writes nothing.
    CaptureStderr();
    vk_device_fault_report(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
