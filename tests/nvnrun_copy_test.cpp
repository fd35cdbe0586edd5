// Inline calls on a guest thread, where the game's memory callback runs as guest code in the
// middle of CopyCommands: a callback that releases the very recording being copied (by adding
// control memory over its slot) stops the process with the not-live message instead of copying
// freed records; a callback that only adds memory lets the copy go on.
#include <gtest/gtest.h>

#include <cstring>

#include "kern_util.h"
#include "nvn/nvn.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_copy.h"

namespace {

alignas(65536) uint8_t g_ctl[65536];
alignas(16) uint8_t g_other[NVN_COMMAND_BUFFER_STORAGE];
int g_release;
int g_calls;

// Adds 1 MiB of command memory; first, when asked, control memory over the called recording's slot.
void game_memory_callback(Cpu* c) {
    const uint64_t obj = c->x[0];
    g_calls++;
    if (g_release) {
        c->x[0] = (uint64_t)(uintptr_t)g_other;
        c->x[1] = (uint64_t)(uintptr_t)g_ctl, c->x[2] = sizeof g_ctl;
        nvnp_nvnCommandBufferAddControlMemory(c);
    }
    c->x[0] = obj, c->x[1] = 0, c->x[2] = 0, c->x[3] = 1u << 20;
    nvnp_nvnCommandBufferAddCommandMemory(c);
}

uint64_t g_cb;

struct Buf {
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    Cpu* cpu;
    explicit Buf(Cpu* c) : cpu(c) { call(nvnp_nvnCommandBufferInitialize, {0}); }
    ~Buf() { call(nvnp_nvnCommandBufferFinalize); }
    cmd_t* o() { return (cmd_t*)storage; }
    uint64_t call(GuestFn f, std::initializer_list<uint64_t> args = {}) {
        cpu->x[0] = (uint64_t)(uintptr_t)storage;
        int i = 1;
        for (uint64_t a : args) cpu->x[i++] = a;
        f(cpu);
        return cpu->x[0];
    }
};

// The recording called (1,000 bytes, its slot in g_ctl) and a copy into a buffer whose 100 bytes
// of command memory run out at the call.
void copy_with_callback(int release) {
    g_release = release;
    g_calls = 0;
    if (!g_cb) g_cb = hostfn_register("test:nvn copy callback", game_memory_callback);
    kt::on_main([](Cpu* cpu) {
        Buf src(cpu);
        src.call(nvnp_nvnCommandBufferAddControlMemory, {(uint64_t)(uintptr_t)g_ctl, 4096});
        src.call(nvnp_nvnCommandBufferBeginRecording);
        for (int i = 0; i < 30; i++) rec(src.o(), OP_COPY_B2B, sizeof(p_copy_b2b));
        rec(src.o(), OP_BLEND_COLOR, sizeof(p_blend_color));
        uint64_t h = src.call(nvnp_nvnCommandBufferEndRecording);
        Buf b(cpu);
        b.call(nvnp_nvnCommandBufferSetMemoryCallback, {g_cb});
        b.call(nvnp_nvnCommandBufferAddCommandMemory, {0, 0, 100});
        b.call(nvnp_nvnCommandBufferAddControlMemory, {(uint64_t)(uintptr_t)g_ctl + 8192, 4096});
        b.call(nvnp_nvnCommandBufferBeginRecording);
        b.call(nvnp_nvnCommandBufferCopyCommands, {1, (uint64_t)(uintptr_t)&h});
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(b.o()->cur - b.o()->seg, 8 + 984);
        const uint64_t mine = b.call(nvnp_nvnCommandBufferEndRecording);
        EXPECT_EQ(memcmp((const void*)(uintptr_t)mine, (const void*)(uintptr_t)h, 1000), 0);
    });
}

}  // namespace

TEST(NvnRunCopy, TheCallbackRunsBeforeTheCopyIsMade) { copy_with_callback(0); }

TEST(NvnRunCopy, ACallbackReleasingTheCalledRecordingStopsTheCopy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(copy_with_callback(1), testing::ExitedWithCode(70),
                "nvn: CopyCommands: command handle 0x[0-9a-f]+ is not a live recording \\(released or never recorded\\)");
}
