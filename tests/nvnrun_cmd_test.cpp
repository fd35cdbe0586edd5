// Command buffers on a guest thread: the game's memory callback runs as guest code through
// rt_call, nested in the procedure that ran out of memory, and re-enters the front end to add
// memory, as a game does. The callback here is a host function in the host-function window,
// which the dispatch runs like any guest function; it leaves every register it may changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kern_util.h"
#include "nvn/nvn.h"
#include "nvn/nvn_cmd.h"
#include "nvn_dump.h"

namespace {

struct Ev {
    uint64_t obj, event, min, data, used_then;
};
std::vector<Ev> g_events;
uint64_t g_ctl_block;

uint64_t used_of(Cpu* c, uint64_t obj) {
    c->x[0] = obj;
    nvnp_nvnCommandBufferGetCommandMemoryUsed(c);
    return c->x[0];
}

// The game's callback: adds 1,000 bytes of command memory or 4 KiB of control memory, then leaves
// its registers (all but the link register it returns through) changed.
void game_memory_callback(Cpu* c) {
    const uint64_t obj = c->x[0], event = c->x[1], min = c->x[2], data = c->x[3];
    g_events.push_back({obj, event, min, data, used_of(c, obj)});
    c->x[0] = obj;
    if (event == 0) {
        c->x[1] = 0, c->x[2] = 0, c->x[3] = 1000;
        nvnp_nvnCommandBufferAddCommandMemory(c);
    } else {
        c->x[1] = g_ctl_block, c->x[2] = 4096;
        nvnp_nvnCommandBufferAddControlMemory(c);
    }
    for (int i = 0; i < 30; i++) c->x[i] = 0xdead0000 + i;
    for (int i = 0; i < 32; i++) c->v[i].d[0] = c->v[i].d[1] = 0xbad0 + i;
    c->nzcv = 0xF0000000;
}

uint64_t g_cb_addr;

void register_callback() { g_cb_addr = hostfn_register("test:nvn memory callback", game_memory_callback); }

struct Buf {
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    Cpu* cpu;
    explicit Buf(Cpu* c) : cpu(c) {
        call(nvnp_nvnCommandBufferInitialize, {0});
        call(nvnp_nvnCommandBufferSetMemoryCallback, {g_cb_addr});
        call(nvnp_nvnCommandBufferSetMemoryCallbackData, {0x77});
    }
    ~Buf() { call(nvnp_nvnCommandBufferFinalize); }
    cmd_t* o() { return (cmd_t*)storage; }
    uint64_t obj() { return (uint64_t)(uintptr_t)storage; }
    uint64_t call(GuestFn f, std::initializer_list<uint64_t> args = {}) {
        cpu->x[0] = obj();
        int i = 1;
        for (uint64_t a : args) cpu->x[i++] = a;
        f(cpu);
        return cpu->x[0];
    }
};

// Registers a procedure's caller had, to compare after the procedure.
struct Regs {
    uint64_t x[31];
    CpuV128 v[32];
    uint64_t nzcv;
    explicit Regs(const Cpu* c) {
        memcpy(x, c->x, sizeof x);
        memcpy(v, c->v, sizeof v);
        nzcv = c->nzcv;
    }
    bool operator==(const Regs& o) const {
        return !memcmp(x, o.x, sizeof x) && !memcmp(v, o.v, sizeof v) && nzcv == o.nzcv;
    }
};

void fill_regs(Cpu* c, uint64_t obj) {
    for (int i = 0; i < 31; i++) c->x[i] = 0x5000 + i;
    c->x[0] = obj;
    for (int i = 0; i < 32; i++) c->v[i].d[0] = i, c->v[i].d[1] = ~(uint64_t)i;
    c->nzcv = 0x20000000;
}

}  // namespace

// 1,000 bytes of command memory and records of 20 emulated bytes: the 51st asks for memory with
// the minimum 512, and once the callback added memory, Used counts that record alone.
TEST(NvnRunCmd, FiftyFirstRecordCallsTheGameBack) {
    register_callback();
    g_events.clear();
    kt::on_main([](Cpu* cpu) {
        ASSERT_EQ(kern_cpu(), cpu);
        Buf b(cpu);
        b.call(nvnp_nvnCommandBufferAddCommandMemory, {0, 0, 1000});
        static uint8_t ctl[4096];
        b.call(nvnp_nvnCommandBufferAddControlMemory, {(uint64_t)(uintptr_t)ctl, sizeof ctl});
        b.call(nvnp_nvnCommandBufferBeginRecording);
        for (int i = 1; i <= 51; i++) {
            b.o()->hw_next = 20;
            auto p = (p_bind_buf*)rec(b.o(), OP_BIND_UBO, sizeof(p_bind_buf));
            p->index = i;
            EXPECT_EQ(g_events.size(), i < 51 ? 0u : 1u) << "record " << i;
        }
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0].obj, b.obj());
        EXPECT_EQ(g_events[0].event, 0u);
        EXPECT_EQ(g_events[0].min, 512u);
        EXPECT_EQ(g_events[0].data, 0x77u);
        EXPECT_EQ(g_events[0].used_then, 1000u);
        EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetCommandMemoryUsed), 20u);
        EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetCommandMemorySize), 1000u);
        const uint64_t h = b.call(nvnp_nvnCommandBufferEndRecording);
        const std::string dump = nvn_dump((const void*)h, 16 + 51 * 32);
        EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 53);
        EXPECT_NE(dump.find("BIND_UBO 32 stage=0 index=51 addr=0 size=0\nEND 8\n"), std::string::npos) << dump;
        EXPECT_EQ(g_events.size(), 1u);  // control memory was there
    });
}

// The game sees after the procedure the registers it had before, whether the callback came from
// BeginRecording, from a record in the middle or from EndRecording.
TEST(NvnRunCmd, RegistersSurviveTheCallback) {
    register_callback();
    g_events.clear();
    kt::on_main([](Cpu* cpu) {
        Buf b(cpu);
        fill_regs(cpu, b.obj());
        Regs before(cpu);
        nvnp_nvnCommandBufferBeginRecording(cpu);  // no command memory: callback at Begin
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_TRUE(Regs(cpu) == before);

        for (int i = 0; i < 50; i++) b.o()->hw_next = 20, rec(b.o(), OP_BIND_UBO, sizeof(p_bind_buf));
        fill_regs(cpu, b.obj());
        Regs mid(cpu);
        b.o()->hw_next = 20;
        rec(b.o(), OP_BIND_UBO, sizeof(p_bind_buf));
        ASSERT_EQ(g_events.size(), 2u);
        EXPECT_TRUE(Regs(cpu) == mid);

        fill_regs(cpu, b.obj());
        Regs end(cpu);
        nvnp_nvnCommandBufferEndRecording(cpu);  // no control memory: callback at End
        ASSERT_EQ(g_events.size(), 3u);
        EXPECT_EQ(g_events[2].event, 1u);
        EXPECT_EQ(g_events[2].min, 256u);
        end.x[0] = cpu->x[0];  // EndRecording's result
        EXPECT_TRUE(Regs(cpu) == end);
        EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetControlMemorySize), 4096u);
        EXPECT_EQ(b.call(nvnp_nvnCommandBufferGetControlMemoryUsed), 64u);
    });
}
