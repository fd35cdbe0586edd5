// Command buffers on a host thread: record sizes as the writer lays them out, the emulated memory
// accounts, the memory callback at BeginRecording and EndRecording (which needs no guest code
// here: the call goes through the test seam, which notes each event), the callback switches, the
// spare-buffer cache and realloc_wait over a failing allocator. Fatal paths and runs that need
// KEZ_CMD_MEM_CB set before its first read run in child processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "nvn/nvn.h"
#include "nvn/nvn_cmd.h"
#include "nvn_dump.h"
#include "nvn_harness.h"

namespace {

struct Ev {
    uint64_t obj, event, min, data;
    bool operator==(const Ev&) const = default;
};
std::vector<Ev> g_events;

void note_call(Cpu* cpu, uint64_t, uint64_t obj, uint64_t event, uint64_t min, uint64_t data) {
    g_events.push_back({obj, event, min, data});
    // Guest code may leave any register changed; the front end puts them back.
    for (int i = 0; i < 31; i++) cpu->x[i] = 0xdead0000 + i;
    for (int i = 0; i < 32; i++) cpu->v[i].d[0] = cpu->v[i].d[1] = 0xbad;
    cpu->nzcv = 0x60000000;
}

struct Cmd : nvnh::CmdBuf {
    void memory(uint64_t command, uint64_t control) {
        call(nvnp_nvnCommandBufferAddCommandMemory, {0, 0, command});
        call(nvnp_nvnCommandBufferAddControlMemory, {0x10000, control});
    }
    void callback() {
        call(nvnp_nvnCommandBufferSetMemoryCallback, {0x5000});
        call(nvnp_nvnCommandBufferSetMemoryCallbackData, {0x77});
    }
    uint64_t begin() { return call(nvnp_nvnCommandBufferBeginRecording); }
    uint64_t end() { return call(nvnp_nvnCommandBufferEndRecording); }
    uint64_t used() { return call(nvnp_nvnCommandBufferGetCommandMemoryUsed); }
    uint64_t free_() { return call(nvnp_nvnCommandBufferGetCommandMemoryFree); }
    uint64_t ctl_used() { return call(nvnp_nvnCommandBufferGetControlMemoryUsed); }
    uint64_t ctl_free() { return call(nvnp_nvnCommandBufferGetControlMemoryFree); }
    // Appends a record whose emulated size is hw (0: its own size).
    op_hdr* put(uint32_t op, size_t payload, uint64_t hw = 0) {
        o()->hw_next = hw;
        return (op_hdr*)rec(o(), op, payload) - 1;
    }
};

struct NvnCmd : testing::Test {
    void SetUp() override {
        g_events.clear();
        nvn_cmd_call_seam(note_call);
    }
    void TearDown() override {
        nvn_cmd_call_seam(nullptr);
        nvn_cmd_alloc_seam(nullptr, 0);
    }
};

}  // namespace

TEST_F(NvnCmd, EmptyRecordingIsBeginAndEnd) {
    Cmd b;
    b.memory(4096, 4096);
    b.begin();
    EXPECT_EQ(b.call(nvnp_nvnCommandBufferIsRecording), 1u);
    const uint64_t h = b.end();
    EXPECT_EQ(b.call(nvnp_nvnCommandBufferIsRecording), 0u);
    // The handle is a copy of the recording, not the recording buffer.
    EXPECT_NE(h, (uint64_t)(uintptr_t)b.o()->seg);
    EXPECT_EQ(b.o()->cur - b.o()->seg, 16);
    EXPECT_EQ(nvn_dump((const void*)h, 16), "BEGIN 8\nEND 8\n");
    EXPECT_EQ(b.used(), 0u);  // BEGIN and END are not counted
}

// Sizes of variable records, each written over bytes a previous recording left dirty.
TEST_F(NvnCmd, RecordSizesAndZeroFill) {
    struct {
        uint32_t op;
        size_t payload;
        uint64_t record;
    } cases[] = {
        {OP_UPDATE_UB, 16 + 0, 24},  {OP_UPDATE_UB, 16 + 1, 32}, {OP_UPDATE_UB, 16 + (16u << 20), (16u << 20) + 24},
        {OP_BIND_TEX, 24 + 0, 32},   {OP_BIND_TEX, 24 + 8, 40},  {OP_BIND_TEX, 24 + 8 * 32, 288},
        {OP_BIND_VATTR, 8 + 4 * 3, 32},
    };
    Cmd b;
    b.memory(64u << 20, 4096);
    for (const auto& c : cases) {
        b.begin();
        op_hdr* first = b.put(c.op, c.payload);
        memset(first + 1, 0xA5, c.payload);  // dirty the buffer
        b.end();
        b.begin();
        op_hdr* h = b.put(c.op, c.payload);
        ASSERT_EQ(h, first);
        EXPECT_EQ(h->op, c.op);
        EXPECT_EQ(h->size, c.record) << nvn_op_name(c.op) << " of " << c.payload;
        EXPECT_EQ((uint64_t)(b.o()->cur - (uint8_t*)h), c.record);
        std::vector<uint8_t> zero(c.record - 8, 0);
        EXPECT_EQ(memcmp(h + 1, zero.data(), zero.size()), 0) << "payload not zero-filled";
        b.end();
    }
    b.begin();
    auto va = (p_bind_vattr*)(b.put(OP_BIND_VATTR, 8 + 4 * 3) + 1);
    va->n = 3;
    va->st[0] = va->st[1] = va->st[2] = 0x1111;
    EXPECT_EQ(va->st[3], 0u);  // the pad up to the record's end reads 0
    b.end();
}

TEST_F(NvnCmd, AccountsNeverShowMoreThanTheMemory) {
    Cmd b;
    b.memory(100, 128);
    b.begin();
    EXPECT_EQ(b.used(), 0u);
    EXPECT_EQ(b.free_(), 100u);
    b.put(OP_DRAW, sizeof(p_draw));  // 32
    b.put(OP_BIND_UBO, sizeof(p_bind_buf), 20);
    EXPECT_EQ(b.used(), 52u);
    EXPECT_EQ(b.free_(), 48u);
    b.put(OP_DRAW_IDX, sizeof(p_draw_idx), 48);
    b.put(OP_DRAW_IDX, sizeof(p_draw_idx), 48);
    EXPECT_EQ(b.o()->hw_used, 148u);
    EXPECT_EQ(b.used(), 100u);
    EXPECT_EQ(b.free_(), 0u);
    EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetCommandMemorySize), 100u);
    b.end();
    // Control memory: 64 bytes per ended recording.
    EXPECT_EQ(b.ctl_used(), 64u);
    EXPECT_EQ(b.ctl_free(), 64u);
    for (int i = 0; i < 2; i++) b.begin(), b.end();
    EXPECT_EQ(b.o()->ctl_used, 192u);
    EXPECT_EQ(b.ctl_used(), 128u);
    EXPECT_EQ(b.ctl_free(), 0u);
    EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetControlMemorySize), 128u);
    // Adding memory restarts the accounts; recording does not.
    b.memory(1000, 256);
    EXPECT_EQ(b.used(), 0u);
    EXPECT_EQ(b.ctl_used(), 0u);
    b.begin();
    EXPECT_EQ(b.used(), 0u);
}

TEST_F(NvnCmd, CallbackGettersAndIdentity) {
    Cmd b;
    EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetMemoryCallback), 0u);
    b.callback();
    EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetMemoryCallback), 0x5000u);
    EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetMemoryCallbackData), 0x77u);
    EXPECT_EQ(b.o()->magic, NVN_MAGIC_CMDB);
    EXPECT_EQ(b.o()->dev, (void*)0x1234);
    EXPECT_EQ(b.o()->inline_cur, ~0ull);
}

// The game adds no memory: each Begin asks for command memory and each End for control memory.
// Outside a recording's ends, a host thread never calls back.
static void begin_end_callbacks() {
    Cmd b;
    b.callback();
    const uint64_t obj = (uint64_t)(uintptr_t)b.storage;
    for (int i = 0; i < 2; i++) {
        b.begin();
        for (int k = 0; k < 10; k++) b.put(OP_DRAW, sizeof(p_draw));
        b.end();
    }
    const std::vector<Ev> want = {{obj, 0, 512, 0x77}, {obj, 1, 256, 0x77}, {obj, 0, 512, 0x77}, {obj, 1, 256, 0x77}};
    EXPECT_EQ(g_events, want);
    // With memory that is used up, only the mid-recording switch would call back, and this is
    // no guest thread.
    g_events.clear();
    b.memory(16, 64);
    b.begin();
    for (int k = 0; k < 10; k++) b.put(OP_DRAW, sizeof(p_draw));
    b.end();
    EXPECT_TRUE(g_events.empty());
}

TEST_F(NvnCmd, BeginAndEndCallbacksWithoutMemory) { begin_end_callbacks(); }

static void switch_off_child() {
    cfg_set("KEZ_CMD_MEM_CB", "0");
    begin_end_callbacks();
    // Control memory that is full calls back only with the switch on.
    g_events.clear();
    Cmd b;
    b.callback();
    b.memory(4096, 64);
    b.begin();
    b.end();
    b.begin();
    b.end();
    fprintf(stderr, "events %zu\n", g_events.size());
    exit(testing::Test::HasFailure() ? 1 : 0);
}

// The switch is read once per run: the child runs this test afresh.
TEST_F(NvnCmd, BeginAndEndCallbacksWithoutMemoryWhenTheSwitchIsOff) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(switch_off_child(), testing::ExitedWithCode(0), "events 0");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(NvnCmd, FullControlMemoryCallsBackWithTheSwitchOn) {
    Cmd b;
    b.callback();
    b.memory(4096, 64);
    b.begin(), b.end();
    EXPECT_TRUE(g_events.empty());
    b.begin(), b.end();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, 1u);
    EXPECT_EQ(g_events[0].min, 256u);
}

TEST_F(NvnCmd, SwitchesSilenceTheirOwnKindOnly) {
    Cmd b;
    b.callback();
    b.call(nvnp_nvnCommandBufferSetCommandMemoryCallbackEnabled, {0});
    b.begin(), b.end();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, 1u);

    g_events.clear();
    b.call(nvnp_nvnCommandBufferSetControlMemoryCallbackEnabled, {0});
    b.begin(), b.end();
    EXPECT_TRUE(g_events.empty());

    // The low byte of the boolean counts.
    b.call(nvnp_nvnCommandBufferSetCommandMemoryCallbackEnabled, {0x100});
    b.begin(), b.end();
    EXPECT_TRUE(g_events.empty());
    b.call(nvnp_nvnCommandBufferSetCommandMemoryCallbackEnabled, {1});
    b.begin(), b.end();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, 0u);

    // Initialize enables both again.
    g_events.clear();
    b.call(nvnp_nvnCommandBufferSetCommandMemoryCallbackEnabled, {0});
    b.call(nvnp_nvnCommandBufferFinalize);
    b.call(nvnp_nvnCommandBufferInitialize, {0x1234});
    b.callback();
    b.begin(), b.end();
    EXPECT_EQ(g_events.size(), 2u);
}

TEST_F(NvnCmd, CallbackKeepsTheCallersRegisters) {
    Cmd b;
    b.callback();
    for (int i = 0; i < 31; i++) b.cpu.x[i] = 0x1000 + i;
    for (int i = 0; i < 32; i++) b.cpu.v[i].d[0] = i, b.cpu.v[i].d[1] = ~(uint64_t)i;
    b.cpu.nzcv = 0x20000000;
    b.cpu.x[0] = (uint64_t)(uintptr_t)b.storage;
    const Cpu before = b.cpu;
    nvnp_nvnCommandBufferBeginRecording(&b.cpu);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(memcmp(b.cpu.x, before.x, sizeof before.x), 0);
    EXPECT_EQ(memcmp(b.cpu.v, before.v, sizeof before.v), 0);
    EXPECT_EQ(b.cpu.nzcv, before.nzcv);
    b.end();
}

TEST_F(NvnCmd, RecordsOutsideARecordingAreDroppedByTheNextBegin) {
    Cmd b;
    b.memory(4096, 4096);
    b.put(OP_DRAW, sizeof(p_draw));
    b.put(OP_BARRIER, sizeof(p_barrier));
    b.begin();
    b.put(OP_BARRIER, sizeof(p_barrier));
    const uint64_t h = b.end();
    EXPECT_EQ(nvn_dump((const void*)h, 32), "BEGIN 8\nBARRIER 16 bits=0\nEND 8\n");
}

TEST_F(NvnCmd, BeginWhileRecordingLogsAndStartsAgain) {
    Cmd b;
    b.memory(4096, 4096);
    b.begin();
    b.put(OP_DRAW, sizeof(p_draw));
    testing::internal::CaptureStderr();
    b.begin();
    const std::string err = testing::internal::GetCapturedStderr();
    char want[128];
    snprintf(want, sizeof want, "nvn: BeginRecording on command buffer %p while it records", (void*)b.storage);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    const uint64_t h = b.end();
    EXPECT_EQ(b.o()->seg + 16, b.o()->cur);
    EXPECT_EQ(nvn_dump((const void*)h, 16), "BEGIN 8\nEND 8\n");
}

TEST_F(NvnCmd, EndWithoutRecordingStops) {
    Cmd b;
    char want[128];
    snprintf(want, sizeof want, "FATAL: nvn: EndRecording on command buffer %p, which does not record", (void*)b.storage);
    EXPECT_EXIT(b.end(), testing::ExitedWithCode(70), want);
    b.memory(64, 64);
    b.begin();
    b.end();
    EXPECT_EXIT(b.end(), testing::ExitedWithCode(70), want);
}

// Finalize keeps buffers of at most 4 MiB in a cache of 16; a new command buffer takes the
// largest; a full cache keeps the larger buffers.
TEST_F(NvnCmd, SpareBufferCache) {
    nvn_cmd_cache_clear();
    size_t sizes[16];
    {
        Cmd small, big;
        small.put(OP_DRAW, sizeof(p_draw));
        EXPECT_EQ(small.o()->end - small.o()->seg, 64 << 10);
        big.memory(64u << 20, 4096);
        big.begin();
        big.put(OP_UPDATE_UB, 16 + (3u << 20));  // grows by doubling from 64 KiB to 4 MiB
        EXPECT_EQ(big.o()->end - big.o()->seg, 4 << 20);
    }
    {
        Cmd over;  // a buffer of 4 MiB + 64 KiB: freed
        over.o()->seg = over.o()->cur = (uint8_t*)malloc((4u << 20) + (64u << 10));
        over.o()->end = over.o()->seg + (4u << 20) + (64u << 10);
    }
    ASSERT_EQ(nvn_cmd_cached(sizes, 16), 2);
    EXPECT_EQ(sizes[0] + sizes[1], (4u << 20) + (64u << 10));
    {
        Cmd next;
        next.put(OP_DRAW, sizeof(p_draw));
        EXPECT_EQ(next.o()->end - next.o()->seg, 4 << 20);
        ASSERT_EQ(nvn_cmd_cached(sizes, 16), 1);
        EXPECT_EQ(sizes[0], 64u << 10);
    }
    // Fill the cache with 16 buffers of 64 KiB, then offer larger and equal ones.
    nvn_cmd_cache_clear();
    auto offer = [](size_t n) {
        Cmd c;
        c.o()->seg = c.o()->cur = (uint8_t*)malloc(n);
        c.o()->end = c.o()->seg + n;
    };
    for (int i = 0; i < 16; i++) offer(64u << 10);
    offer(64u << 10);   // not larger than the smallest: freed
    offer(128u << 10);  // replaces one of 64 KiB
    ASSERT_EQ(nvn_cmd_cached(sizes, 16), 16);
    size_t total = 0;
    for (size_t s : sizes) total += s;
    EXPECT_EQ(total, 17u * (64u << 10));
    nvn_cmd_cache_clear();
}

TEST_F(NvnCmd, InitializeOverALiveBufferLogsAtMostEightTimes) {
    Cmd b;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; i++) {
        b.put(OP_DRAW, sizeof(p_draw));  // gives the buffer a recording buffer
        b.call(nvnp_nvnCommandBufferInitialize, {0x1234});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t at = 0; (at = err.find(", which was not finalized; its ", at)) != std::string::npos; at++) n++;
    EXPECT_EQ(n, 8u) << err;
}

namespace {
std::atomic<int> g_fail_left;
std::atomic<int> g_alloc_calls;
void* failing(void* old, size_t n) {
    g_alloc_calls++;
    if (g_fail_left > 0) {
        g_fail_left--;
        return nullptr;
    }
    return realloc(old, n);
}
}  // namespace

TEST_F(NvnCmd, ReallocWaitFreesTheCacheAndWaits) {
    {
        Cmd spare;
        spare.put(OP_DRAW, sizeof(p_draw));
    }
    size_t sizes[16];
    ASSERT_GE(nvn_cmd_cached(sizes, 16), 1);
    g_fail_left = 3;
    g_alloc_calls = 0;
    nvn_cmd_alloc_seam(failing, 2000);
    testing::internal::CaptureStderr();
    void* p = realloc_wait(nullptr, 1000, "test block");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(p, nullptr);
    free(p);
    EXPECT_EQ(g_alloc_calls, 4);
    EXPECT_EQ(nvn_cmd_cached(sizes, 16), 0);
    const size_t fail = err.find("nvn: test block of 1000 bytes failed (memory commit: this process ");
    const size_t ok = err.find("nvn: test block of 1000 bytes succeeded after ");
    EXPECT_NE(fail, std::string::npos) << err;
    EXPECT_NE(err.find("MB); waiting for memory"), std::string::npos) << err;
    EXPECT_NE(ok, std::string::npos) << err;
    EXPECT_LT(fail, ok);
}

TEST_F(NvnCmd, ReallocWaitGivesUpAndTheBufferStops) {
    EXPECT_EXIT(
        {
            nvn_cmd_cache_clear();
            Cmd b;
            g_fail_left = 1 << 30;
            nvn_cmd_alloc_seam(failing, 50);
            b.put(OP_DRAW, sizeof(p_draw));
        },
        testing::ExitedWithCode(70),
        "FATAL: nvn: command recording buffer of 65536 bytes \\(command buffer 0x[0-9a-f]+, magic 0x42444d43, buffer "
        "\\(nil\\) of 0 bytes, 0 used, 32 asked\\)");
}
