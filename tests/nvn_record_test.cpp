// Recorded commands, called the way the game calls them (through the procedure's address and the
// guest dispatch, tests/nvn_harness.h) on objects in host memory.
//
// One table of calls serves two tests: the golden dumps (each recorder's records and the emulated
// command memory it counts) and the signature test, which places every argument in the register
// runtime/nvn/nvn_sig.def names and fills every other x and v register with a distinct marker (x
// markers point into a trap buffer of 0xEE bytes, so a recorder reading the wrong register
// records something visibly wrong instead of crashing). Then the argument rules, the deferred
// switch and the fatal stops, these in child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "nvn/diag.h"
#include "nvn/gfx.h"
#include "core/hostfn.h"
#include "nvn/nvn_cmd.h"
#include "nvn_dump.h"
#include "nvn_harness.h"
#include "nvn/nvn_pin.h"
#include "nvn/nvn_record.h"
#include "platform/platform.h"

namespace {

// ---- the signature table ----

struct Sig {
    const char* name;
    // Register names separated by spaces, in argument order and without x0, which always holds the
    // command buffer; for example "v0 x1 x2 x3" for ClearDepthStencil.
    const char* regs;
};
// The .def file is included with NVN_SIG defined to produce one initialiser per row, the procedure
// name turned into a string. The table therefore follows that file without a second list to
// maintain.
const Sig kSigs[] = {
#define NVN_SIG(name, regs) {#name, regs},
#include "nvn/nvn_sig.def"
#undef NVN_SIG
};

// Null means the name has no row, which the tests use to tell recorders from procedures accepted
// without effect.
const char* sig_of(const std::string& name) {
    for (const Sig& s : kSigs)
        if (name == s.name) return s.regs;
    return nullptr;
}

// Rows of the record group's procedures (the table also holds a few that record nothing).
int recorder_rows() {
    // Walks the procedure list to its null end for every signature row and counts the rows whose
    // group is "record". Rows of other groups add 0.
    int n = 0;
    for (const Sig& s : kSigs)
        for (int i = 0; const NvnProcInfo* p = nvn_proc_info(i); i++)
            if (!strcmp(p->name, s.name)) n += !strcmp(p->group, "record");
    return n;
}

std::vector<std::string> split(const char* s) {
    std::vector<std::string> out;
    std::string cur;
    // The terminating zero is handled inside the loop so that the last word is pushed as well.
    // Runs of spaces give no empty words, and an empty string gives an empty list.
    for (const char* p = s;; p++) {
        if (*p == ' ' || !*p) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// ---- test objects at fixed places ----

struct Arg {
    // Says which register file the value belongs to. record() checks it against the signature row,
    // so a float listed for an x register fails there and not as a puzzling dump.
    bool is_float;
    uint64_t x;
    float f;
};
Arg X(uint64_t v) { return {false, v, 0}; }
template <class T>
Arg P(T* p) { return {false, (uint64_t)(uintptr_t)p, 0}; }
Arg F(float v) { return {true, 0, v}; }

// Holds every object the calls point at. The numbers differ from field to field, so a record that
// took the wrong one prints differently.
struct World {
    // Target of the marker pointers. The highest starts at 64 * 7 + 8 = 456, which leaves 568
    // readable bytes behind it for a recorder that follows the wrong register.
    alignas(16) uint8_t trap[1024];
    tex_t texA{}, texB{}, texD{};
    view_t v1{}, v2{};
    NVNcopyRegion reg1{1, 2, 3, 4, 5, 6}, reg2{7, 8, 9, 10, 11, 12};
    float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    uint32_t ucol[4] = {1, 2, 3, 4};
    volatile uint32_t evword = 0;
    // Only the two leading fields of an event that these calls need: the magic and the pointer to
    // the value word. The dump shows that word as evw.
    struct {
        uint32_t magic;
        volatile uint32_t* val;
    } ev{};
    prog_t prog{};
    dpool_t tpool{}, spool{};
    uint8_t st[24];
    float vp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int32_t sc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The same range twice, so SetDepthRanges records one range and has no differing one to
    // report.
    float dr[4] = {0.125f, 0.875f, 0.125f, 0.875f};
    NVNbufferRange ranges[2] = {{0xe000, 64}, {0xe100, 128}};
    uint64_t handles[3] = {0x300001, 0x400002, 0x500003};
    uint8_t ubdata[12];
    uint8_t va[3 * NVN_VATTR_STORAGE] = {};
    uint8_t vs[2 * NVN_VSTREAM_STORAGE] = {};
    const tex_t* texs[2];
    const view_t* cviews[2];

    World() {
        memset(trap, 0xee, sizeof trap);
        init_tex(&texA, 64, 32);
        init_tex(&texB, 32, 16);
        init_tex(&texD, 128, 64);
        v1.set_levels = 1;
        v1.base_level = 2;
        v1.nlevels = 3;
        v2.set_layers = 1;
        v2.min_layer = 4;
        v2.nlayers = 5;
        ev.magic = NVN_MAGIC_EVNT;
        ev.val = &evword;
        for (int i = 0; i < 24; i++) st[i] = (uint8_t)(0x11 + i);
        for (int i = 0; i < 12; i++) ubdata[i] = (uint8_t)(1 + i);
        for (uint32_t i = 0; i < 3; i++) {
            // Each attribute state is a 4-byte word in a larger storage slot. The rest is filled
            // with 0x99, so a recorder stepping by 4 instead of NVN_VATTR_STORAGE would record
            // 0x99999999.
            const uint32_t w = 0x1000 + i;
            memcpy(va + NVN_VATTR_STORAGE * i, &w, 4);
            memset(va + NVN_VATTR_STORAGE * i + 4, 0x99, NVN_VATTR_STORAGE - 4);
        }
        // Stride and divisor of two streams, again placed one storage slot apart; they dump as
        // 16/0 and 32/1.
        const uint32_t s0[2] = {16, 0}, s1[2] = {32, 1};
        memcpy(vs, s0, 8);
        memcpy(vs + NVN_VSTREAM_STORAGE, s1, 8);
        texs[0] = &texA;
        texs[1] = &texB;
        cviews[0] = &v1;
        // A null view inside a present array must record as no view, printed as "-".
        cviews[1] = nullptr;
    }
    static void init_tex(tex_t* t, uint32_t w, uint32_t h) {
        t->magic = NVN_MAGIC_TEX;
        t->d.width = w;
        t->d.height = h;
        // A texture with serial 0 counts as uninitialised and stops a recording that references
        // it, so every texture used here needs one.
        t->serial = nvn_new_serial();
    }
    // The dumper's names of the pins and objects.
    void name(NvnDumpNames& nm) {
        // Textures appear in records by pin, not by object address, so the pin is what gets the
        // name. The program and the pools are known by their own addresses.
        nm.known[tex_pin(&texA)] = "texA";
        nm.known[tex_pin(&texB)] = "texB";
        nm.known[tex_pin(&texD)] = "texD";
        nm.known[&prog] = "prog";
        nm.known[&tpool] = "tpool";
        nm.known[&spool] = "spool";
        nm.known[(const void*)&evword] = "evw";
    }
};
World& W() {
    // Created once and never freed: the calls and the expected texts built by rows() both contain
    // its addresses, so these must stay the same for the whole run.
    static World* w = new World;
    return *w;
}

std::string hx(const void* p) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)(uintptr_t)p);
    return b;
}
std::string vhex(const view_t& v) { return nvn_dump_detail::bytes(&v, sizeof v); }
// Expected bytes of a BIND_STATE record: the first n bytes of the state, then zeros up to 24.
// state(4) gives 11121314 and forty zero digits, so a recorder that copies more than the state's
// own size fails. n must not exceed 24.
std::string state(size_t n) {
    uint8_t b[24] = {};
    memcpy(b, W().st, n);
    return nvn_dump_detail::bytes(b, 24);
}

// ---- a command buffer and calls through the dispatch ----

struct Cmd {
    // Zeroed storage in which the game's object would live. The constructor and destructor run the
    // real initialise and finalise procedures, so each test's buffer is released when it leaves
    // scope.
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    cmd_t* o() { return (cmd_t*)storage; }
    uint64_t addr() { return (uint64_t)(uintptr_t)storage; }
    Cmd() { nvnh::callx("nvnCommandBufferInitialize", {addr(), 0x1234}); }
    ~Cmd() { nvnh::callx("nvnCommandBufferFinalize", {addr()}); }
};

struct Out {
    std::string dump;
    uint64_t hw;
};

// Calls name with the arguments placed as the signature table says. markers: every other x
// register points into the trap buffer (distinct places) and every other v register holds a
// distinct float; otherwise they are 0.
Out record(Cmd& cb, const std::string& name, const std::vector<Arg>& args, bool markers) {
    nvnh::setup();
    const char* regs = sig_of(name);
    EXPECT_NE(regs, nullptr) << name << " has no row in nvn_sig.def";
    if (!regs) return {};
    // The row gives one register per argument. For "v0 x1 x2 x3" the first argument goes to v0 and
    // the second to x1; a float does not use up an x register.
    const std::vector<std::string> r = split(regs);
    EXPECT_EQ(r.size(), args.size()) << name;
    uint64_t x[8] = {};
    float v[8] = {};
    bool xset[8] = {}, vset[8] = {};
    x[0] = cb.addr();
    xset[0] = true;
    for (size_t k = 0; k < r.size() && k < args.size(); k++) {
        // Skips the register letter and reads the number. Only 0 to 7 are accepted, because the
        // arrays filled below have eight entries.
        const int i = atoi(r[k].c_str() + 1);
        EXPECT_TRUE(i >= 0 && i < 8) << name << " " << r[k];
        if (i < 0 || i >= 8) return {};
        if (r[k][0] == 'v') {
            EXPECT_TRUE(args[k].is_float) << name << " argument " << k << " is in " << r[k];
            v[i] = args[k].f;
            vset[i] = true;
        } else {
            EXPECT_FALSE(args[k].is_float) << name << " argument " << k << " is in " << r[k];
            x[i] = args[k].x;
            xset[i] = true;
        }
    }
    // Registers no argument claimed get markers. Those for x are valid addresses 64 bytes apart,
    // so reading one by mistake changes the dump without faulting; those for v are 900 to 907, far
    // from the floats in the rows.
    if (markers) {
        for (int i = 0; i < 8; i++) {
            if (!xset[i]) x[i] = (uint64_t)(uintptr_t)(W().trap + 64 * i + 8);
            if (!vset[i]) v[i] = 900.0f + (float)i;
        }
    }
    const uint64_t addr = nvn_proc_address(name.c_str());
    EXPECT_NE(addr, 0u) << name;
    nvnh::CpuBox box{};
    // A float argument occupies the lowest 32-bit lane of its vector register.
    for (int i = 0; i < 8; i++) memcpy(&box.c.v[i].s[0], &v[i], sizeof(float));
    cmd_t* o = cb.o();
    // Remembers how much the buffer already held, so that the dump covers only what this call
    // adds. Before the first record there may be no segment, and the position is then 0.
    const size_t at = o->seg ? (size_t)(o->cur - o->seg) : 0;
    const uint64_t hw = o->hw_used;
    if (addr) rt_call_args(&box.c, addr, 8, x, 8);
    NvnDumpNames nm;
    W().name(nm);
    Out out;
    // The counter grows over the buffer's life, so a call's own share is the difference.
    out.hw = o->hw_used - hw;
    if (o->seg) out.dump = nvn_dump(o->seg + at, (size_t)(o->cur - o->seg) - at, &nm);
    return out;
}

struct Row {
    std::string name;
    std::vector<Arg> args;
    std::string dump;  // one line per record, each ending in a newline
    uint64_t hw;       // emulated command memory counted
};

std::vector<Row> rows() {
    // The expected texts are built at run time because some contain host addresses, such as the
    // source array of a deferred bind.
    World& w = W();
    // The number after a record's name is its size in the host's stream, while Row::hw is what the
    // call counts as emulated command memory. They may differ: BindVertexAttribState with 3 states
    // makes a 32-byte record and counts 68.
    const std::string V1 = vhex(w.v1), V2 = vhex(w.v2);
    const std::string rg = hx(&w.ranges[0]), rg1 = hx(&w.ranges[1]), hs = hx(w.handles);
    const std::string hl = " 0x300001 0x400002 0x500003";
    const std::string C = "nvnCommandBuffer";
    return {
        {C + "SignalEvent", {P(&w.ev), X(1), X(5), X(6), X(77)}, "SIGNAL_EVENT 24 val=evw mode=1 value=77\n", 24},
        {C + "ResetCounter", {X(21)}, "RESET_COUNTER 16 type=21\n", 16},
        {C + "ReportCounter", {X(22), X(0x5000)}, "REPORT_COUNTER 24 type=22 addr=0x5000\n", 24},
        {C + "ReportValue", {X(7), X(0x6000)}, "CLEAR_BUF 32 addr=0x6000 size=4 value=0x7\n", 32},
        {C + "ClearBuffer", {X(0x6100), X(64), X(0xabcd)}, "CLEAR_BUF 32 addr=0x6100 size=64 value=0xabcd\n", 32},
        {C + "CopyBufferToBuffer", {X(0x7000), X(0x8000), X(256), X(3)}, "COPY_B2B 32 src=0x7000 dst=0x8000 size=256\n", 32},
        {C + "UpdateUniformBuffer", {X(0x9000), X(0x1000), X(0x40), X(12), P(w.ubdata)},
         "UPDATE_UB 40 dst=0x9040 size=12 data=0102030405060708..\n", 40},
        {C + "SetRenderTargets", {X(2), P(w.texs), P(w.cviews), P(&w.texD), P(&w.v2)},
         "SET_RT 248 n=2 c0=texA/" + V1 + " c1=texB/- depth=texD/" + V2 + "\n", 248},
        {C + "ClearColor", {X(3), P(w.colour), X(0xf)}, "CLEAR_COLOR 32 index=3 mask=15 rgba=0.25,0.5,0.75,1\n", 32},
        {C + "ClearDepthStencil", {F(0.5f), X(0), X(0x80), X(0xff)},
         "CLEAR_DS 24 depth=0.5 depth_mask=0 stencil=128 stencil_mask=255\n", 24},
        {C + "ClearTexture", {P(&w.texA), P(&w.v1), P(&w.reg1), P(w.colour), X(7)},
         "CLEAR_TEX 80 tex=texA/" + V1 + " r=1,2,3 4x5x6 mask=7 f=0.25,0.5,0.75,1\n", 80},
        {C + "ClearTextureui", {P(&w.texB), X(0), P(&w.reg2), P(w.ucol), X(3)},
         "CLEAR_TEX 80 tex=texB/- r=7,8,9 10x11x12 mask=3 u=1,2,3,4\n", 80},
        {C + "CopyBufferToTexture", {X(0xa000), P(&w.texA), P(&w.v1), P(&w.reg1), X(2)},
         "COPY_B2T 72 buf=0xa000 tex=texA/" + V1 + " r=1,2,3 4x5x6 flags=2\n", 72},
        {C + "CopyTextureToBuffer", {P(&w.texB), P(&w.v2), P(&w.reg2), X(0xb000), X(4)},
         "COPY_T2B 72 buf=0xb000 tex=texB/" + V2 + " r=7,8,9 10x11x12 flags=4\n", 72},
        {C + "CopyTextureToTexture", {P(&w.texA), P(&w.v1), P(&w.reg1), P(&w.texB), P(&w.v2), P(&w.reg2), X(8)},
         "COPY_T2T 112 src=texA/" + V1 + " dst=texB/" + V2 + " sr=1,2,3 4x5x6 dr=7,8,9 10x11x12 flags=8\n", 112},
        {C + "Downsample", {P(&w.texA), P(&w.texB)},
         "COPY_T2T 112 src=texA/- dst=texB/- sr=0,0,0 64x32x1 dr=0,0,0 32x16x1 flags=1\n", 112},
        {C + "SetCopyRowStride", {X(256)}, "COPY_STRIDE 16 stride=256\n", 16},
        {C + "SetCopyImageStride", {X(4096)}, "COPY_IMAGE_STRIDE 16 stride=4096\n", 16},
        {C + "SetViewport", {X(10), X(20), X(30), X(40)}, "VIEWPORTS 400 first=0 n=1 10,20,30,40\n", 400},
        {C + "SetViewports", {X(1), X(2), P(w.vp)}, "VIEWPORTS 400 first=1 n=2 1,2,3,4 5,6,7,8\n", 400},
        {C + "SetScissor", {X(11), X(12), X(13), X(14)}, "SCISSOR 32 x=11 y=12 w=13 h=14 index=0\n", 32},
        {C + "SetScissors", {X(3), X(2), P(w.sc)},
         "SCISSOR 32 x=1 y=2 w=3 h=4 index=3\nSCISSOR 32 x=5 y=6 w=7 h=8 index=4\n", 64},
        {C + "SetDepthRange", {F(0.25f), F(0.75f)}, "DEPTH_RANGE 16 n=0.25 f=0.75\n", 16},
        {C + "SetDepthRanges", {X(0), X(2), P(w.dr)}, "DEPTH_RANGE 16 n=0.125 f=0.875\n", 16},
        // A boolean is its low byte: 0x100 is false; markers are never false.
        {C + "SetDepthClamp", {X(0)}, "DEPTH_CLAMP 16 value=0\n", 16},
        {C + "SetRenderEnable", {X(0x200)}, "RENDER_ENABLE 16 value=0\n", 16},
        {C + "SetRasterizerDiscard", {X(0x100)}, "RASTER_DISCARD 16 value=0\n", 16},
        {C + "SetPrimitiveRestart", {X(0), X(0xffff)}, "PRIM_RESTART 16 enable=0 index=65535\n", 16},
        {C + "SetRenderEnableConditional", {X(1), X(0xc000)}, "RENDER_COND 24 mode=1 addr=0xc000\n", 24},
        {C + "SetPatchSize", {X(3)}, "PATCH_SIZE 16 value=3\n", 16},
        {C + "SetBlendColor", {P(w.colour)}, "BLEND_COLOR 24 rgba=0.25,0.5,0.75,1\n", 24},
        {C + "SetPolygonOffsetClamp", {F(1.5f), F(2.5f), F(3.5f)}, "POLY_OFFSET 24 factor=1.5 units=2.5 clamp=3.5\n", 24},
        {C + "SetStencilValueMask", {X(1), X(0x3f)}, "STENCIL 32 face=1 which=0 value_mask=63\n", 32},
        {C + "SetStencilMask", {X(2), X(0x1f)}, "STENCIL 32 face=2 which=1 mask=31\n", 32},
        {C + "SetStencilRef", {X(3), X(9)}, "STENCIL 32 face=3 which=2 ref=9\n", 32},
        {C + "BindProgram", {P(&w.prog), X(0x1f)}, "BIND_PROGRAM 24 prog=prog stages=31\n", 24},
        {C + "BindBlendState", {P(w.st)}, "BIND_STATE 40 kind=0 bytes=" + state(8) + "\n", 40},
        {C + "BindColorState", {P(w.st)}, "BIND_STATE 40 kind=1 bytes=" + state(4) + "\n", 40},
        {C + "BindChannelMaskState", {P(w.st)}, "BIND_STATE 40 kind=2 bytes=" + state(4) + "\n", 40},
        {C + "BindMultisampleState", {P(w.st)}, "BIND_STATE 40 kind=3 bytes=" + state(10) + "\n", 40},
        {C + "BindPolygonState", {P(w.st)}, "BIND_STATE 40 kind=4 bytes=" + state(4) + "\n", 40},
        {C + "BindDepthStencilState", {P(w.st)}, "BIND_STATE 40 kind=5 bytes=" + state(8) + "\n", 40},
        {C + "SetPointSize", {F(2.0f)}, "BIND_STATE 40 kind=6 bytes=00000040" + std::string(40, '0') + "\n", 40},
        {C + "BindVertexAttribState", {X(3), P(w.va)}, "BIND_VATTR 32 n=3 0x1000 0x1001 0x1002\n", 68},
        {C + "BindVertexStreamState", {X(2), P(w.vs)}, "BIND_VSTREAM 32 n=2 16/0 32/1\n", 72},
        {C + "BindVertexBuffer", {X(5), X(0xd000), X(512)}, "BIND_VBUF 32 first=5 n=1 0xd000+512\n", 24},
        {C + "BindVertexBuffers", {X(1), X(2), P(w.ranges)}, "BIND_VBUF 48 first=1 n=2 0xe000+64 0xe100+128\n", 48},
        {C + "BindUniformBuffer", {X(1), X(2), X(0xf000), X(256)}, "BIND_UBO 32 stage=1 index=2 addr=0xf000 size=256\n", 20},
        {C + "BindUniformBuffers", {X(1), X(3), X(2), P(w.ranges)},
         "BIND_UBO 32 stage=1 index=3 addr=0xe000 size=64\nBIND_UBO 32 stage=1 index=4 addr=0xe100 size=128\n", 40},
        {C + "BindUniformBuffersDeferred", {X(1), X(3), X(2), P(w.ranges)},
         "BIND_UBO 40 stage=1 index=3 addr=0xe000 size=64 src=" + rg + "\nBIND_UBO 40 stage=1 index=4 addr=0xe100 size=128 src=" + rg1 + "\n",
         40},
        {C + "BindStorageBuffer", {X(4), X(5), X(0xf100), X(96)}, "BIND_SSBO 32 stage=4 index=5 addr=0xf100 size=96\n", 20},
        {C + "BindStorageBuffers", {X(4), X(6), X(1), P(w.ranges)}, "BIND_SSBO 32 stage=4 index=6 addr=0xe000 size=64\n", 20},
        {C + "BindStorageBuffersDeferred", {X(4), X(6), X(1), P(w.ranges)},
         "BIND_SSBO 40 stage=4 index=6 addr=0xe000 size=64 src=" + rg + "\n", 20},
        {C + "BindTexture", {X(2), X(5), X(0x300001)}, "BIND_TEX 40 stage=2 first=5 n=1 0x300001\n", 20},
        {C + "BindTextures", {X(2), X(4), X(3), P(w.handles)}, "BIND_TEX 56 stage=2 first=4 n=3" + hl + "\n", 28},
        {C + "BindTexturesDeferred", {X(2), X(4), X(3), P(w.handles)},
         "BIND_TEX 56 stage=2 first=4 n=3 src=" + hs + hl + "\n", 28},
        {C + "BindSeparateTexture", {X(2), X(5), X(0x300001)}, "BIND_TEX 40 stage=2 first=5 n=1 0x300001\n", 24},
        {C + "BindSeparateTextures", {X(2), X(4), X(3), P(w.handles)}, "BIND_TEX 56 stage=2 first=4 n=3" + hl + "\n", 40},
        {C + "BindSeparateTexturesDeferred", {X(2), X(4), X(3), P(w.handles)},
         "BIND_TEX 56 stage=2 first=4 n=3 src=" + hs + hl + "\n", 40},
        {C + "BindSeparateSampler", {X(2), X(5), X(0x300001)}, "BIND_SAMP 40 stage=2 first=5 n=1 0x300001\n", 24},
        {C + "BindSeparateSamplers", {X(2), X(4), X(3), P(w.handles)}, "BIND_SAMP 56 stage=2 first=4 n=3" + hl + "\n", 40},
        {C + "BindSeparateSamplersDeferred", {X(2), X(4), X(3), P(w.handles)},
         "BIND_SAMP 56 stage=2 first=4 n=3 src=" + hs + hl + "\n", 40},
        {C + "BindImage", {X(2), X(5), X(0x300001)}, "BIND_IMG 40 stage=2 first=5 n=1 0x300001\n", 24},
        {C + "BindImages", {X(2), X(4), X(3), P(w.handles)}, "BIND_IMG 56 stage=2 first=4 n=3" + hl + "\n", 40},
        {C + "BindImagesDeferred", {X(2), X(4), X(3), P(w.handles)}, "BIND_IMG 56 stage=2 first=4 n=3 src=" + hs + hl + "\n",
         40},
        {C + "SetTexturePool", {P(&w.tpool)}, "SET_TEX_POOL 16 pool=tpool\n", 16},
        {C + "SetSamplerPool", {P(&w.spool)}, "SET_SAMP_POOL 16 pool=spool\n", 16},
        {C + "DrawArrays", {X(4), X(10), X(30)}, "DRAW 32 prim=4 first=10 count=30 base_instance=0 instances=1\n", 32},
        {C + "DrawArraysInstanced", {X(4), X(10), X(30), X(2), X(5)},
         "DRAW 32 prim=4 first=10 count=30 base_instance=2 instances=5\n", 32},
        {C + "DrawElements", {X(4), X(2), X(36), X(0x10000)},
         "DRAW_IDX 40 prim=4 itype=2 count=36 base_vertex=0 base_instance=0 instances=1 ibuf=0x10000\n", 48},
        {C + "DrawElementsBaseVertex", {X(4), X(2), X(36), X(0x10000), X(7)},
         "DRAW_IDX 40 prim=4 itype=2 count=36 base_vertex=7 base_instance=0 instances=1 ibuf=0x10000\n", 44},
        {C + "DrawElementsInstanced", {X(4), X(2), X(36), X(0x10000), X(7), X(3), X(9)},
         "DRAW_IDX 40 prim=4 itype=2 count=36 base_vertex=7 base_instance=3 instances=9 ibuf=0x10000\n", 44},
        {C + "DrawElementsIndirect", {X(5), X(1), X(0x11000), X(0x12000)},
         "DRAW_IDX_IND 32 prim=5 itype=1 ibuf=0x11000 ind=0x12000\n", 32},
        {C + "DrawArraysIndirect", {X(6), X(0x13000)},
         "DRAW_IND_MULTI 48 prim=6 itype=-1 ibuf=0 ind=0x13000 count=0 max=1 stride=0\n", 48},
        {C + "MultiDrawArraysIndirectCount", {X(6), X(0x13000), X(0x14000), X(8), X(16)},
         "DRAW_IND_MULTI 48 prim=6 itype=-1 ibuf=0 ind=0x13000 count=0x14000 max=8 stride=16\n", 48},
        {C + "MultiDrawElementsIndirectCount", {X(4), X(2), X(0x15000), X(0x16000), X(0x17000), X(9), X(20)},
         "DRAW_IND_MULTI 48 prim=4 itype=2 ibuf=0x15000 ind=0x16000 count=0x17000 max=9 stride=20\n", 48},
        {C + "DispatchCompute", {X(8), X(4), X(2)}, "DISPATCH 32 x=8 y=4 z=2 caller=" + hx((void*)HOSTFN_RETURN) + "\n", 32},
        {C + "DispatchComputeIndirect", {X(0x18000)}, "DISPATCH_IND 24 ind=0x18000 caller=" + hx((void*)HOSTFN_RETURN) + "\n", 24},
        {C + "Barrier", {X(6)}, "BARRIER 16 bits=6\n", 16},
    };
}

struct NvnRecord : testing::Test {
    void SetUp() override {
        nvnh::setup();
        // The limited log messages and the deferred switch are remembered between calls. Without
        // this reset the result of a test would depend on which tests ran before it.
        nvn_record_reset();
    }
};

// ---- the table itself ----

// Every procedure of the record group has its row, except the five accepted without effect; the
// other rows are procedures that record nothing but read float arguments; registers are x1.. and
// v0.. in order, each once.
TEST_F(NvnRecord, SignatureTableCoversTheRecordersAndNumbersRegistersInOrder) {
    // These are implemented yet add nothing to the command stream, so they must have no signature
    // row; a row for one of them fails below just as a missing row for a recorder does.
    const std::vector<std::string> accepted = {"nvnCommandBufferSetColorReductionEnable",
                                               "nvnCommandBufferSetColorReductionThresholds", "nvnCommandBufferWaitSync",
                                               "nvnCommandBufferWaitEvent", "nvnCommandBufferSetShaderScratchMemory"};
    int recorders = 0;
    for (int i = 0; const NvnProcInfo* p = nvn_proc_info(i); i++) {
        if (strcmp(p->group, "record")) continue;
        const bool quiet = std::find(accepted.begin(), accepted.end(), p->name) != accepted.end();
        // Checks both directions at once: a recorder without a row and a quiet procedure with one
        // each make the two sides differ.
        EXPECT_EQ(sig_of(p->name) != nullptr, !quiet) << p->name;
        EXPECT_NE(p->entry, p->fallback) << p->name << " is not implemented";
        if (!quiet) recorders++;
    }
    // The first count comes from the procedure list and the second from the signature table, so a
    // duplicate row fails here.
    EXPECT_EQ(recorders, recorder_rows());
    for (const Sig& s : kSigs) {
        // x counting starts at 1 because x0 is the command buffer; v counting starts at 0. The two
        // run independently, as in "v0 x1 x2 x3".
        int nx = 1, nv = 0;
        for (const std::string& r : split(s.regs)) {
            const int want = r[0] == 'x' ? nx++ : nv++;
            EXPECT_TRUE(r[0] == 'x' || r[0] == 'v') << s.name << " " << r;
            EXPECT_EQ(r.substr(1), std::to_string(want)) << s.name;
        }
        // nx is the next free register after the loop, so at most 8 means the last one used is x7.
        EXPECT_LE(nx, 8) << s.name;
    }
    // The float arguments the game passes in vector registers.
    EXPECT_STREQ(sig_of("nvnCommandBufferSetDepthRange"), "v0 v1");
    EXPECT_STREQ(sig_of("nvnCommandBufferSetPolygonOffsetClamp"), "v0 v1 v2");
    EXPECT_STREQ(sig_of("nvnCommandBufferSetPointSize"), "v0");
    EXPECT_STREQ(sig_of("nvnCommandBufferClearDepthStencil"), "v0 x1 x2 x3");
}

// ---- golden dumps and the signature test ----

TEST_F(NvnRecord, GoldenRecordsAndEmulatedSizes) {
    // One command buffer serves all rows. Its stream keeps growing, and record() cuts out the part
    // each call added.
    Cmd cb;
    int n = 0;
    for (const Row& r : rows()) {
        // Without markers the unclaimed registers are 0.
        const Out o = record(cb, r.name, r.args, false);
        EXPECT_EQ(o.dump, r.dump) << r.name;
        EXPECT_EQ(o.hw, r.hw) << r.name;
        n++;
    }
    // A recorder added to the signature table without a golden row fails here, even if all the
    // existing rows still match.
    EXPECT_EQ(n, recorder_rows()) << "one row per recorder";
}

TEST_F(NvnRecord, EveryFieldComesFromTheRegisterTheTableNames) {
    Cmd cb;
    for (const Row& r : rows()) {
        // Distinct arguments, or a swap of two registers would go unseen.
        for (size_t i = 0; i < r.args.size(); i++)
            for (size_t j = i + 1; j < r.args.size(); j++)
                if (!r.args[i].is_float && !r.args[j].is_float) {
                    // Only integer and pointer arguments are compared. Rows with several floats
                    // must be given distinct values by hand, as 1.5, 2.5 and 3.5 in
                    // SetPolygonOffsetClamp.
                    EXPECT_NE(r.args[i].x, r.args[j].x) << r.name;
                }
        // The expected dump is the same one as without markers, so any difference comes from a
        // register the signature row does not name.
        EXPECT_EQ(record(cb, r.name, r.args, true).dump, r.dump) << r.name;
    }
}

TEST_F(NvnRecord, AcceptedProceduresRecordNothing) {
    Cmd cb;
    for (const char* name : {"nvnCommandBufferSetColorReductionEnable", "nvnCommandBufferSetColorReductionThresholds",
                             "nvnCommandBufferWaitSync", "nvnCommandBufferWaitEvent",
                             "nvnCommandBufferSetShaderScratchMemory"}) {
        const uint8_t* cur = cb.o()->cur;
        const uint64_t hw = cb.o()->hw_used;
        // The arguments are non-zero on purpose, so the lack of a record cannot be put down to
        // empty input.
        nvnh::call(name, {cb.addr(), 0x1000, 0x2000, 3}, {1.0f, 2.0f});
        EXPECT_EQ(cb.o()->cur, cur) << name;
        EXPECT_EQ(cb.o()->hw_used, hw) << name;
    }
}

// ---- argument rules ----

// Records and log text of one call through the plain harness.
struct Logged {
    std::string dump, log;
    uint64_t hw;
};
// Unlike record(), this takes the x registers as they stand, command buffer first, and does not
// consult the signature table. It is meant for arguments that are out of range or null.
Logged logged(Cmd& cb, const char* name, std::initializer_list<uint64_t> xs, std::initializer_list<float> fs = {}) {
    cmd_t* o = cb.o();
    nvnh::setup();
    const size_t at = o->seg ? (size_t)(o->cur - o->seg) : 0;
    const uint64_t hw = o->hw_used;
    // Capturing starts just before the call and ends right after it, so the log holds this call's
    // lines only and can be compared whole.
    testing::internal::CaptureStderr();
    nvnh::call(name, xs, fs);
    Logged out;
    out.log = testing::internal::GetCapturedStderr();
    out.hw = o->hw_used - hw;
    NvnDumpNames nm;
    W().name(nm);
    if (o->seg) out.dump = nvn_dump(o->seg + at, (size_t)(o->cur - o->seg) - at, &nm);
    return out;
}
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

TEST_F(NvnRecord, RenderTargetCountsAreClamped) {
    World& w = W();
    Cmd cb;
    // Ten valid entries, so a recorder that failed to clamp would store more than the eight slots
    // a record has and not run into bad memory first.
    std::vector<uint64_t> ten(10, (uint64_t)(uintptr_t)&w.texA);
    const uint64_t cmd = cb.addr();
    Logged l = logged(cb, "nvnCommandBufferSetRenderTargets", {cmd, 10, nvnh::ga(ten.data()), 0, 0, 0});
    EXPECT_EQ(count(l.log, "nvn: SetRenderTargets with 10 colour targets"), 1);
    EXPECT_EQ(l.dump, "SET_RT 248 n=8 c0=texA/- c1=texA/- c2=texA/- c3=texA/- c4=texA/- c5=texA/- c6=texA/- c7=texA/- depth=null/-\n");

    // A negative count becomes zero colour targets, but the depth target is still recorded.
    l = logged(cb, "nvnCommandBufferSetRenderTargets", {cmd, (uint64_t)-1, nvnh::ga(ten.data()), 0, nvnh::ga(&w.texD), 0});
    EXPECT_EQ(count(l.log, "nvn: SetRenderTargets with -1 colour targets"), 1);
    EXPECT_EQ(l.dump, "SET_RT 248 n=0 depth=texD/-\n");
    // Colour slots from n on stay null: the payload past the depth target is all zero.
    const p_set_rt* p = (const p_set_rt*)nvn_op_payload((const op_hdr*)(cb.o()->cur - 248));
    // The dump prints only the first n slots, so the unused ones are read from the payload itself.
    // The record is found by stepping back its 248 bytes from the write position.
    for (int i = 0; i < 8; i++) EXPECT_EQ(p->color[i], nullptr);

    // A null texture array names no colour texture; a null view array gives no views.
    l = logged(cb, "nvnCommandBufferSetRenderTargets", {cmd, 2, 0, nvnh::ga(w.cviews), 0, 0});
    // The count stays 2 although both textures are null, and the first slot still carries its
    // view.
    EXPECT_EQ(l.dump, "SET_RT 248 n=2 c0=null/" + vhex(w.v1) + " c1=null/- depth=null/-\n");
    EXPECT_EQ(l.log, "");
}

TEST_F(NvnRecord, InstanceCounts) {
    Cmd cb;
    const uint64_t cmd = cb.addr();
    // Array draws with zero or negative instances are left out of the stream, while the indexed
    // draw below is recorded with instances=0.
    EXPECT_EQ(logged(cb, "nvnCommandBufferDrawArraysInstanced", {cmd, 4, 0, 3, 0, 0}).dump, "");
    EXPECT_EQ(logged(cb, "nvnCommandBufferDrawArraysInstanced", {cmd, 4, 0, 3, 0, (uint64_t)-2}).dump, "");
    EXPECT_EQ(logged(cb, "nvnCommandBufferDrawElementsInstanced", {cmd, 4, 2, 3, 0x100, 0, 0, 0}).dump,
              "DRAW_IDX 40 prim=4 itype=2 count=3 base_vertex=0 base_instance=0 instances=0 ibuf=0x100\n");
}

TEST_F(NvnRecord, VertexBuffersPastSixteenAreDropped) {
    Cmd cb;
    const uint64_t cmd = cb.addr();
    // Streams 14 to 17: the first two fit, the third is past the limit with a real range, and the
    // fourth is past it but empty.
    NVNbufferRange r[4] = {{0x100, 1}, {0x200, 2}, {0x300, 3}, {0, 0}};
    Logged l = logged(cb, "nvnCommandBufferBindVertexBuffers", {cmd, 14, 4, nvnh::ga(r)});
    EXPECT_EQ(l.dump, "BIND_VBUF 48 first=14 n=2 0x100+1 0x200+2\n");
    // Only the two streams that were kept count, at 24 bytes each.
    EXPECT_EQ(l.hw, 48u);
    // Stream 16 is not empty and logged; stream 17 is empty and not.
    EXPECT_EQ(l.log, "[host] [RED] nvn: BindVertexBuffers: stream 16 (past the 16 NVN has) gets 0x300+0x3: dropped\n");

    // Only the first 8 drops of the run are logged; a first of 16 or more records nothing.
    NVNbufferRange many[10];
    for (int i = 0; i < 10; i++) many[i] = {0x1000u * (i + 1), 4};
    l = logged(cb, "nvnCommandBufferBindVertexBuffers", {cmd, 16, 10, nvnh::ga(many)});
    EXPECT_EQ(l.dump, "");
    // The ten streams are 16 to 25. One of the eight allowed messages was used by the call above,
    // so seven remain and the last stream named is 22.
    EXPECT_EQ(count(l.log, "dropped"), 7);
    EXPECT_EQ(count(l.log, "stream 22 "), 1);
    EXPECT_EQ(count(l.log, "stream 23 "), 0);

    l = logged(cb, "nvnCommandBufferBindVertexBuffers", {cmd, (uint64_t)-1, 1, nvnh::ga(r)});
    EXPECT_EQ(l.dump, "");
    // A negative first is refused as a whole with one plain message, not treated as a dropped
    // stream.
    EXPECT_EQ(l.log, "[host] nvn: BindVertexBuffers first -1 n 1\n");

    // No stream at all: the record stands, and takes no emulated command memory (24 per stream).
    for (uint64_t first : {0, 3, 15}) {
        l = logged(cb, "nvnCommandBufferBindVertexBuffers", {cmd, first, 0, nvnh::ga(r)});
        EXPECT_EQ(l.dump, "BIND_VBUF 16 first=" + std::to_string(first) + " n=0\n");
        EXPECT_EQ(l.hw, 0u) << first;
        EXPECT_EQ(l.log, "");
    }
    // The next record counts its own size again.
    l = logged(cb, "nvnCommandBufferBindVertexBuffers", {cmd, 15, 1, nvnh::ga(r)});
    // Guards against the empty record's zero size sticking: one stream must count 24 again.
    EXPECT_EQ(l.hw, 24u);
}

TEST_F(NvnRecord, HandleArrayLimits) {
    Cmd cb;
    const uint64_t cmd = cb.addr();
    uint64_t h[33];
    for (int i = 0; i < 33; i++) h[i] = 0x100000u + (uint64_t)i;
    Logged l = logged(cb, "nvnCommandBufferBindTextures", {cmd, 0, 0, 33, nvnh::ga(h)});
    // Past 32 handles the whole bind is refused; nothing is cut down to 32 and recorded.
    EXPECT_EQ(l.dump, "");
    EXPECT_EQ(l.log, "[host] nvn: bind of 33 handles\n");
    l = logged(cb, "nvnCommandBufferBindTextures", {cmd, 0, 0, 32, nvnh::ga(h)});
    // The record is 32 bytes plus 8 per handle: 32 + 8 * 32 = 288. The dump is not compared here,
    // so the header is read by stepping back that far.
    EXPECT_EQ(((const op_hdr*)(cb.o()->cur - 288))->size, 288u);
    // Combined texture binds count 16 bytes plus 4 per handle: 16 + 4 * 32 = 144.
    EXPECT_EQ(l.hw, 144u);
    l = logged(cb, "nvnCommandBufferBindImages", {cmd, 1, 2, 0, nvnh::ga(h)});
    EXPECT_EQ(l.dump, "BIND_IMG 32 stage=1 first=2 n=0\n");
    // Image binds count 16 plus 8 per handle, as the golden rows show with 24 for one and 40 for
    // three, so an empty bind still counts 16.
    EXPECT_EQ(l.hw, 16u);
}

TEST_F(NvnRecord, DepthRangesKeepTheFirst) {
    Cmd cb;
    const uint64_t cmd = cb.addr();
    // Two ranges with different near values. Only the first can be kept, so the second has to be
    // reported.
    float r[4] = {0.0f, 1.0f, 0.5f, 1.0f};
    Logged l = logged(cb, "nvnCommandBufferSetDepthRanges", {cmd, 0, 2, nvnh::ga(r)});
    EXPECT_EQ(l.dump, "DEPTH_RANGE 16 n=0 f=1\n");
    EXPECT_EQ(l.log, "[host] nvn: SetDepthRanges: differing range 1 ignored (single-range replay)\n");
    // Logged once per run.
    l = logged(cb, "nvnCommandBufferSetDepthRanges", {cmd, 0, 2, nvnh::ga(r)});
    EXPECT_EQ(l.dump, "DEPTH_RANGE 16 n=0 f=1\n");
    EXPECT_EQ(l.log, "");
    // Range 0 is not among those set, so there is nothing to record. A count of zero, below, also
    // records nothing.
    l = logged(cb, "nvnCommandBufferSetDepthRanges", {cmd, 1, 1, nvnh::ga(r)});
    EXPECT_EQ(l.dump, "");
    l = logged(cb, "nvnCommandBufferSetDepthRanges", {cmd, 0, 0, nvnh::ga(r)});
    EXPECT_EQ(l.dump, "");
}

TEST_F(NvnRecord, SmallWrites) {
    Cmd cb;
    const uint64_t cmd = cb.addr();
    EXPECT_EQ(logged(cb, "nvnCommandBufferReportValue", {cmd, 7, 0x4000}).dump, "CLEAR_BUF 32 addr=0x4000 size=4 value=0x7\n");
    // Viewports out of range are logged and not recorded; scissors of none record nothing.
    float vp[4] = {1, 2, 3, 4};
    // 15 + 2 runs past the sixteen viewports. vp holds just one, so the refusal has to come before
    // the array is read.
    Logged l = logged(cb, "nvnCommandBufferSetViewports", {cmd, 15, 2, nvnh::ga(vp)});
    EXPECT_EQ(l.dump, "");
    EXPECT_EQ(l.log, "[host] nvn: SetViewports first 15 n 2\n");
    // An empty scissor call is accepted even at index 16. A non-empty one past the limit is a
    // fatal stop, tested in FatalArguments.
    EXPECT_EQ(logged(cb, "nvnCommandBufferSetScissors", {cmd, 16, 0, 0}).dump, "");
    // The array is null, so the count must be checked before anything is read through it.
    l = logged(cb, "nvnCommandBufferBindVertexAttribState", {cmd, 17, 0});
    EXPECT_EQ(l.dump, "");
    EXPECT_EQ(l.log, "[host] nvn: BindVertexAttribState n 17\n");
    l = logged(cb, "nvnCommandBufferBindVertexStreamState", {cmd, (uint64_t)-1, 0});
    EXPECT_EQ(l.log, "[host] nvn: BindVertexStreamState n -1\n");
    EXPECT_EQ(logged(cb, "nvnCommandBufferBindUniformBuffers", {cmd, 0, 0, 0, 0}).dump, "");
}

TEST_F(NvnRecord, UniformUpdateOfSixteenMebibytes) {
    Cmd cb;
    std::vector<uint8_t> data(NVN_UB_MAX, 0x5a);
    // The destination is the buffer address plus the offset: 0x10000 + 0x20 = 0x10020. NVN_UB_MAX
    // is the largest size accepted; one byte more is among the fatal cases.
    Logged l = logged(cb, "nvnCommandBufferUpdateUniformBuffer", {cb.addr(), 0x10000, 0, 0x20, NVN_UB_MAX, nvnh::ga(data.data())});
    EXPECT_EQ(l.dump, "UPDATE_UB 16777240 dst=0x10020 size=16777216 data=5a5a5a5a5a5a5a5a..\n");
    // The record is 24 bytes plus the data, 16777216 + 24 = 16777240, and stepping back that far
    // finds its start.
    const p_update_ub* p = (const p_update_ub*)nvn_op_payload((const op_hdr*)(cb.o()->cur - (NVN_UB_MAX + 24)));
    // The dump shows only the first eight bytes, so the last one is checked by hand to prove that
    // the data was copied to its end.
    EXPECT_EQ(nvn_ub_data(p)[NVN_UB_MAX - 1], 0x5a);
}

// ---- the deferred switch ----

TEST_F(NvnRecord, DeferredSwitchIsOffOnlyForExactlyZero) {
    World& w = W();
    // Only the exact text "0" switches the source address off. "00" and the empty string are
    // included because a numeric reading would take them for zero.
    for (const char* v : {"0", "00", "", "1"}) {
        plat_setenv("KEZ_DEFERRED_BUFS", v);
        // Must follow the change of the variable, so that the next deferred bind goes by the new
        // value and not by one remembered from the previous round.
        nvn_record_reset();
        Cmd cb;
        const Logged l = logged(cb, "nvnCommandBufferBindUniformBuffersDeferred", {cb.addr(), 1, 0, 1, nvnh::ga(w.ranges)});
        const bool plain = !strcmp(v, "0");
        EXPECT_EQ(l.dump, plain ? "BIND_UBO 32 stage=1 index=0 addr=0xe000 size=64\n"
                                : "BIND_UBO 40 stage=1 index=0 addr=0xe000 size=64 src=" + hx(&w.ranges[0]) + "\n")
            << "KEZ_DEFERRED_BUFS=" << v;
        // The source address makes the record 8 bytes longer, 40 instead of 32, but adds nothing
        // to the emulated command memory.
        EXPECT_EQ(l.hw, 20u);
        // Handle binds keep their array address whatever the switch.
        EXPECT_EQ(logged(cb, "nvnCommandBufferBindImagesDeferred", {cb.addr(), 0, 0, 1, nvnh::ga(w.handles)}).dump,
                  "BIND_IMG 40 stage=0 first=0 n=1 src=" + hx(w.handles) + " 0x300001\n");
    }
    plat_setenv("KEZ_DEFERRED_BUFS", nullptr);
    // Needed after the last change of the variable too, so the value from the final round does not
    // stay in force.
    nvn_record_reset();
}

// ---- the write watch ----

int arm_nothing(const uint64_t*, const int*, int, PlatWatchFn) { return 1; }

// With the watch on a range, copies and updates into it and buffer binds over it are noted and
// mark the command buffer; the rest is silent.
TEST_F(NvnRecord, WatchNotesWritesAndBindsOverTheRange) {
    diag_watch_reset();
    diag_watch_arm = arm_nothing;
    // Fixes the frame number in the messages: with the counter at 0 they say f1.
    gfx_counters.frames = 0;
    // Both numbers are hexadecimal, so the watched range is 0x20000 up to but not including
    // 0x20010.
    cfg_set("KEZ_WATCH", "20000+10");
    // Start-up messages are captured and discarded to keep them out of the test's output.
    testing::internal::CaptureStderr();
    diag_watch_init();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(diag_watch_on, 1);
    Cmd cb;
    const uint64_t cmd = cb.addr();
    const std::string p = hx(cb.storage);
    NVNbufferRange r[2] = {{0x1000, 16}, {0x20008, 16}};
    // The destination runs from 0x1fff8 to 0x20008, so its second half overlaps the range.
    Logged l = logged(cb, "nvnCommandBufferCopyBufferToBuffer", {cmd, 0x9000, 0x1fff8, 0x10, 0});
    EXPECT_EQ(l.log, "[host] watch: f1 s0 update CopyBufferToBuffer 0x9000 -> 0x1fff8+0x10 cmdbuf " + p + "\n");
    // Moved down by 8, the copy ends exactly at 0x20000. Touching the range's edge is not an
    // overlap, so nothing is logged.
    EXPECT_EQ(logged(cb, "nvnCommandBufferCopyBufferToBuffer", {cmd, 0x9000, 0x1fff0, 0x10, 0}).log, "");
    uint8_t data[4] = {};
    // 0x20000 + 0xc with 4 bytes covers the last four bytes of the range, so the check has to use
    // the offset and size of the update, not the buffer's start.
    l = logged(cb, "nvnCommandBufferUpdateUniformBuffer", {cmd, 0x20000, 0x100, 0xc, 4, nvnh::ga(data)});
    EXPECT_EQ(l.log, "[host] watch: f1 s0 update UpdateUniformBuffer 0x2000c+0x4 cmdbuf " + p + "\n");
    // Of the two ranges only the second overlaps. The message names index 6, the first index 5
    // plus its place in the array.
    l = logged(cb, "nvnCommandBufferBindStorageBuffersDeferred", {cmd, 2, 5, 2, nvnh::ga(r)});
    EXPECT_EQ(l.log, "[host] watch: f1 s0 bind storage (deferred) stage 2 index 6 0x20008+0x10 cmdbuf " + p + "\n");
    l = logged(cb, "nvnCommandBufferBindUniformBuffer", {cmd, 1, 3, 0x20000, 0x100});
    EXPECT_EQ(l.log, "[host] watch: f1 s0 bind uniform stage 1 index 3 0x20000+0x100 cmdbuf " + p + "\n");
    cfg_set("KEZ_WATCH", nullptr);
    diag_watch_reset();
    // Puts the real arming function back; otherwise a later watch in this process would report
    // success and watch nothing.
    diag_watch_arm = plat_hw_watch;
}

// ---- fatal stops ----

struct Fatal {
    const char* name;
    // Passed from x1 on; the command buffer's address is put in front when the case runs.
    std::vector<uint64_t> args;  // after the command buffer
    std::string message;
};

TEST_F(NvnRecord, FatalArguments) {
    // Far fewer entries than the 17 ranges one case asks for, so the count has to be rejected
    // before the array is read.
    static float ranges[4] = {};
    static int32_t rects[8] = {};
    // Static like the array that points to it, so its address, which is part of the expected
    // message, is known before the cases are built.
    static tex_t never{};  // serial 0: never initialised
    static const tex_t* targets[1] = {&never};
    char tex_msg[128];
    snprintf(tex_msg, sizeof tex_msg, "nvn: a recording references the uninitialized texture object %p", (void*)&never);
    const Fatal cases[] = {
        {"nvnCommandBufferSetScissors", {15, 2, nvnh::ga(rects)}, "nvn: SetScissors first 15 n 2"},
        {"nvnCommandBufferSetScissors", {(uint64_t)-1, 1, nvnh::ga(rects)}, "nvn: SetScissors first -1 n 1"},
        {"nvnCommandBufferSetDepthRanges", {0, 17, nvnh::ga(ranges)}, "nvn: SetDepthRanges first 0 n 17"},
        {"nvnCommandBufferSetDepthRanges", {2, (uint64_t)-3, nvnh::ga(ranges)}, "nvn: SetDepthRanges first 2 n -3"},
        {"nvnCommandBufferSetRenderEnableConditional", {2, 0x100}, "nvn: SetRenderEnableConditional: unknown mode 2"},
        {"nvnCommandBufferUpdateUniformBuffer", {0x1000, 0, 0, NVN_UB_MAX + 1, 0}, "nvn: UpdateUniformBuffer of 0x1000001 bytes"},
        {"nvnCommandBufferSetRenderTargets", {1, nvnh::ga(targets), 0, 0, 0}, tex_msg},
    };
    for (const Fatal& f : cases) {
        auto run = [&] {
            // The command buffer is created inside the child process, so a stop halfway through a
            // recording leaves nothing behind in the parent.
            Cmd cb;
            std::vector<uint64_t> a = {cb.addr()};
            a.insert(a.end(), f.args.begin(), f.args.end());
            nvnh::setup();
            nvnh::CpuBox box{};
            rt_call_args(&box.c, nvn_proc_address(f.name), (int)a.size(), a.data(), (int)a.size());
        };
        // A call that returns normally fails as well, since the statement must end the process
        // with code 70. The message is matched as a regular expression against the child's error
        // output.
        EXPECT_EXIT(run(), testing::ExitedWithCode(70), "FATAL: " + f.message) << f.name;
    }
}

}  // namespace
