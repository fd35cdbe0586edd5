// Programs and the fixed-function state words, called through the procedure table as the game
// calls them, against the spy back end: the golden default words and the setters' bit positions
// (the recorder and the pipeline cache depend on them), control-section copies, serials and
// releases, the release of a live program initialised again (and storage that only looks like a
// program left alone). Fatal paths run as death tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn_harness.h"
#include "nvn/nvn_program.h"

namespace {

using namespace nvnh;

// These are the raw numbers handed to the setters. 100 is chosen because it needs seven bits: a
// blend factor field cut to six would keep 36.
constexpr uint64_t ZERO = 1, ONE = 2, ONE_MINUS_CONSTANT_ALPHA = 100, ADD = 1;
constexpr uint64_t KEEP = 1, INCR = 4, DECR = 5, FRONT_AND_BACK = 3, FACE_NONE = 0;

// Takes the state by value, passes the copy's address as the first argument and returns the copy
// as the call left it. A W with a known fill thus shows both the bits that were written and the
// bits that were missed.
template <class W>
W call_on(const char* name, W w, std::initializer_list<uint64_t> more = {}) {
    std::vector<uint64_t> xs = {ga(&w)};
    xs.insert(xs.end(), more.begin(), more.end());
    // Unused arguments go out as 0. Only the first six are passed on, so more can hold at most
    // five values beside the state's address.
    uint64_t a[8] = {};
    for (size_t i = 0; i < xs.size(); i++) a[i] = xs[i];
    call(name, {a[0], a[1], a[2], a[3], a[4], a[5]});
    return w;
}

TEST(NvnState, DefaultWordsAreGolden) {
    // Starts from all ones so that a field the call forgets to clear shows. The golden word is 2
    // at bit 3, 1 at bit 10, 2 at bit 17, 1 at bit 24 and 1 at bits 31 and 34: ONE and ZERO for
    // colour and again for alpha, ADD for both equations.
    EXPECT_EQ(call_on<uint64_t>("nvnBlendStateSetDefaults", ~0ull), 0x481040410ull);
    EXPECT_EQ(call_on<uint32_t>("nvnColorStateSetDefaults", ~0u), 0x8300u);
    // The start is 0 here, unlike its neighbours, because the expected word is all ones and an
    // all-ones start would hide a call that writes nothing.
    EXPECT_EQ(call_on<uint32_t>("nvnChannelMaskStateSetDefaults", 0u), 0xFFFFFFFFu);
    EXPECT_EQ(call_on<uint32_t>("nvnPolygonStateSetDefaults", ~0u), 20u);
    // Reads as depth writes on (bit 1), depth function 2 at bit 2, both stencil functions 8 (bits
    // 7 and 11) and KEEP in the six operation fields from bit 15 up, four bits each.
    EXPECT_EQ(call_on<uint64_t>("nvnDepthStencilStateSetDefaults", ~0ull), 0x88888C40Aull);
    EXPECT_EQ(call_on<uint32_t>("nvnVertexAttribStateSetDefaults", ~0u), 0u);
    vs_st vs = call_on<vs_st>("nvnVertexStreamStateSetDefaults", vs_st{7, 9});
    EXPECT_EQ(vs.stride, 0u);
    EXPECT_EQ(vs.divisor, 0u);
    ms_st m;
    memset(&m, 0xEE, sizeof m);
    m = call_on<ms_st>("nvnMultisampleStateSetDefaults", m);
    const uint8_t want[10] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&m, want, 10), 0);
    // The defaults are the named values in their fields.
    EXPECT_EQ(nvn_field_get(NVN_BLEND_DEFAULT, BLEND_SRC_RGB), ONE);
    EXPECT_EQ(nvn_field_get(NVN_BLEND_DEFAULT, BLEND_DST_A), ZERO);
    EXPECT_EQ(nvn_field_get(NVN_BLEND_DEFAULT, BLEND_EQ_A), ADD);
    EXPECT_EQ(nvn_field_get(NVN_DS_DEFAULT, DS_ZPASS_B), KEEP);
}

// Every row starts from a known word, makes one call and expects the whole word back, so a wrong
// shift, a field that is too wide and a disturbed neighbour all fail. Oversized arguments show the
// cut: polygon mode 5 keeps its low two bits, 1, so 20 (mode 2 at bit 3, plus 4) becomes 8 + 4 =
// 12.
TEST(NvnState, SettersWriteOnlyTheirFieldsCutToWidth) {
    struct Case {
        const char* proc;
        uint64_t start;
        // Arguments after the state's address, at most five, since the loop below passes six in
        // all.
        std::vector<uint64_t> args;
        uint64_t want;
        // Size of the state word, 4 or 8. It decides how much of the 64-bit variable is compared.
        int bytes;
    } cases[] = {
        // 100 survives in 7 bits; the neighbours stay.
        {"nvnBlendStateSetBlendFunc", NVN_BLEND_DEFAULT, {ONE_MINUS_CONSTANT_ALPHA, ZERO, ONE, 0x1FF},
         (NVN_BLEND_DEFAULT & ~0x7FFFFFF8ull) | 100 << 3 | 1 << 10 | 2 << 17 | 0x7Full << 24, 8},
        {"nvnBlendStateSetBlendTarget", 0, {9}, 1, 8},
        {"nvnBlendStateSetBlendEquation", 0, {5, 0xC}, 5ull << 31 | 4ull << 34, 8},
        {"nvnColorStateSetBlendEnable", 0x8300, {7, 1}, 0x8380, 4},
        {"nvnColorStateSetBlendEnable", 0x83FF, {0, 0x100}, 0x83FE, 4},  // low byte 0: off
        {"nvnColorStateSetBlendEnable", 0x8300, {8, 1}, 0x8300, 4},      // index above 7: ignored
        {"nvnColorStateSetBlendEnable", 0x8300, {0xFFFFFFFF, 1}, 0x8300, 4},
        {"nvnChannelMaskStateSetChannelMask", 0xFFFFFFFF, {2, 1, 0, 1, 0}, 0xFFFFF5FF, 4},
        {"nvnChannelMaskStateSetChannelMask", 0xFFFFFFFF, {8, 0, 0, 0, 0}, 0xFFFFFFFF, 4},
        {"nvnPolygonStateSetCullFace", 20, {7}, 23, 4},
        {"nvnPolygonStateSetFrontFace", 20, {2}, 16, 4},
        {"nvnPolygonStateSetPolygonMode", 20, {5}, 12, 4},
        {"nvnPolygonStateSetPolygonOffsetEnables", 20, {0xF}, 20 | 7 << 5, 4},
        {"nvnDepthStencilStateSetDepthTestEnable", NVN_DS_DEFAULT, {1}, NVN_DS_DEFAULT | 1, 8},
        {"nvnDepthStencilStateSetDepthWriteEnable", NVN_DS_DEFAULT, {0}, NVN_DS_DEFAULT & ~2ull, 8},
        {"nvnDepthStencilStateSetStencilTestEnable", NVN_DS_DEFAULT, {1}, NVN_DS_DEFAULT | 64, 8},
        {"nvnDepthStencilStateSetDepthFunc", NVN_DS_DEFAULT, {0x13}, (NVN_DS_DEFAULT & ~0x3Cull) | 3 << 2, 8},
        {"nvnDepthStencilStateSetStencilFunc", 0, {2, 0x15}, 5 << 11, 8},
        {"nvnDepthStencilStateSetStencilFunc", 0, {3, 6}, 6 << 7 | 6 << 11, 8},
        {"nvnDepthStencilStateSetStencilOp", NVN_DS_DEFAULT, {FRONT_AND_BACK, KEEP, INCR, DECR},
         (NVN_DS_DEFAULT & 0x7FFF) | KEEP << 15 | INCR << 19 | DECR << 23 | KEEP << 27 | INCR << 31 | DECR << 35, 8},
        {"nvnDepthStencilStateSetStencilOp", NVN_DS_DEFAULT, {FACE_NONE, 2, 3, 4}, NVN_DS_DEFAULT, 8},
        {"nvnVertexAttribStateSetFormat", 0xF8000000u, {0x1FF, 0x7FFFF}, 0xF8000000u | 0x7FFFF << 8 | 0xFF, 4},
        {"nvnVertexAttribStateSetStreamIndex", 0x12345, {0x3F}, 0xF8012345u, 4},
    };
    for (const Case& k : cases) {
        uint64_t w = k.start;
        std::vector<uint64_t> a = {ga(&w)};
        a.insert(a.end(), k.args.begin(), k.args.end());
        // Pads with zeros so that the fixed six-argument call below never indexes past the end.
        a.resize(8);
        call(k.proc, {a[0], a[1], a[2], a[3], a[4], a[5]});
        EXPECT_EQ(k.bytes == 4 ? (uint32_t)w : w, k.want) << k.proc;
        // The word sits in the low half of a 64-bit variable. A 4-byte setter that stored eight
        // bytes would change the upper half, which the comparison above ignores.
        if (k.bytes == 4) {
            EXPECT_EQ(w >> 32, k.start >> 32) << k.proc << " wrote past its word";
        }
    }
}

TEST(NvnState, MultisampleAndStreamSetters) {
    ms_st m{};
    // 0x104 must be stored as its low byte, 4, which is byte 1 of the expected ten.
    call("nvnMultisampleStateSetSamples", {ga(&m), 0x104});
    call("nvnMultisampleStateSetAlphaToCoverageEnable", {ga(&m), 0x200});  // low byte 0
    call("nvnMultisampleStateSetSampleLocationsEnable", {ga(&m), 1});
    call("nvnMultisampleStateSetMultisampleEnable", {ga(&m), 1});
    // Expected to leave the ten compared bytes as they are: no trace of the 4 or the 0x1000
    // appears in want.
    call("nvnMultisampleStateSetSampleLocations", {ga(&m), 0, 4, 0x1000});
    const uint8_t want[10] = {1, 4, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(memcmp(&m, want, 10), 0);
    vs_st vs{};
    // The stride is cut to 32 bits: 0x1FFFFFFFF becomes 0xFFFFFFFF, and the divisor next to it is
    // unaffected.
    call("nvnVertexStreamStateSetStride", {ga(&vs), 0x1FFFFFFFF});
    call("nvnVertexStreamStateSetDivisor", {ga(&vs), 3});
    EXPECT_EQ(vs.stride, 0xFFFFFFFFu);
    EXPECT_EQ(vs.divisor, 3u);
}

TEST(NvnState, AttributeOffsetsOutsideTheFieldStop) {
    // The offset field has 19 bits, so 0x7FFFF still fits and 0x80000 is the first value that
    // stops. All ones is printed as a signed number, hence -1 in the message.
    for (uint64_t off : {0x80000ull, ~0ull}) {
        EXPECT_EXIT(
            {
                uint32_t w = 0;
                call("nvnVertexAttribStateSetFormat", {ga(&w), 1, off});
                plat_exit(0);
            },
            testing::ExitedWithCode(70),
            "FATAL: nvn: vertex attribute offset " + std::to_string((long long)off) + " outside the packed range");
    }
}

// ---- programs ----

struct Program {
    Obj o{192};
    // Views the same storage whose address the calls receive, so a test can read, or deliberately
    // damage, what the procedures keep there.
    prog_t* p() { return o.as<prog_t>(); }
    uint64_t addr() { return o.addr(); }
};

struct Ctl {
    // 320 bytes, longer than the 256 the program copies, with a different value in every word. A
    // copy that runs too far or starts at the wrong place is therefore visible.
    uint32_t w[80] = {};
    explicit Ctl(bool nvn2) {
        for (int i = 0; i < 80; i++) w[i] = 0x1000 + i;
        if (nvn2) {
            w[0] = NVN2_CTL_MAGIC;
            w[1] = NVN2_CTL_VERSION;
        }
    }
};

class NvnProgram : public testing::Test {
protected:
    void SetUp() override {
        setup();
        // The spy's list is compared whole in these tests, so calls left from an earlier one would
        // break them.
        spy_reset();
    }
};

TEST_F(NvnProgram, ControlSectionsRecognisedAreCopied) {
    Program g;
    EXPECT_EQ(callx("nvnProgramInitialize", {g.addr()}), 1u);
    EXPECT_EQ(g.p()->magic, NVN_MAGIC_PROG);
    Ctl nvn2(true), other(false);
    // One stage for each case: a section with the magic and version, which is copied; one without
    // them, whose pointer is kept as given; and no section at all.
    NVNshaderData sd[3] = {{0x1000, &nvn2}, {0x2000, &other}, {0x3000, nullptr}};
    EXPECT_EQ(callx("nvnProgramSetShaders", {g.addr(), 3, ga(sd)}), 1u);
    const prog_t* p = g.p();
    EXPECT_EQ(p->nstage, 3u);
    EXPECT_NE(p->sd[0].control, (const void*)&nvn2);
    EXPECT_EQ(memcmp(p->sd[0].control, nvn2.w, 256), 0);
    // The 16 bytes after the copied 256 must be zero. The source holds 0x1040 in its word 64, so a
    // longer copy would show here.
    const uint8_t* tail = (const uint8_t*)p->sd[0].control + 256;
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(p->sd[1].control, (const void*)&other);
    EXPECT_EQ(p->sd[2].control, nullptr);
    EXPECT_EQ(p->sd[1].data, 0x2000u);
    // One bit per stage whose section is the program's own copy: only stage 0 here.
    EXPECT_EQ(p->ctl_own, 1u);
    EXPECT_NE(p->serial, 0u);
    // A first SetShaders has no earlier contents, so nothing reaches the back end.
    EXPECT_TRUE(spy_calls().empty());

    call("nvnProgramFinalize", {g.addr()});
    EXPECT_EQ(spy_calls(), std::vector<std::string>{"program_release"});
    EXPECT_EQ(p->magic, 0u);
    EXPECT_EQ(p->serial, 0u);
    EXPECT_EQ(p->ctl_own, 0u);
    EXPECT_EQ(p->sd[0].control, nullptr);
    EXPECT_EQ(p->sd[1].control, (const void*)&other);  // not the program's to free
    EXPECT_EQ(nvn_prog_live_count(), 0);
    EXPECT_EQ(nvn_prog_copies_live(), 0);
}

TEST_F(NvnProgram, EachSetShadersReleasesTheOldContentsAndTakesANewSerial) {
    Program g;
    call("nvnProgramInitialize", {g.addr()});
    Ctl nvn2(true);
    NVNshaderData sd[2] = {{0x1000, &nvn2}, {0x2000, &nvn2}};
    ASSERT_EQ(callx("nvnProgramSetShaders", {g.addr(), 2, ga(sd)}), 1u);
    const uint64_t s1 = g.p()->serial;
    // Both stages name the same section, yet each gets its own copy and its own bit: 1 | 2 = 3.
    EXPECT_EQ(g.p()->ctl_own, 3u);
    EXPECT_TRUE(spy_calls().empty());

    // Zero stages: the old contents released, a new serial all the same.
    ASSERT_EQ(callx("nvnProgramSetShaders", {g.addr(), 0, 0}), 1u);
    EXPECT_EQ(spy_calls(), std::vector<std::string>{"program_release"});
    // Serials grow, so whatever is kept under the old one cannot be taken for the new contents.
    EXPECT_GT(g.p()->serial, s1);
    EXPECT_EQ(g.p()->nstage, 0u);
    EXPECT_EQ(g.p()->ctl_own, 0u);
    EXPECT_EQ(g.p()->sd[0].control, nullptr);

    // Seven stages, or stages without an array: 0, nothing changes.
    ASSERT_EQ(callx("nvnProgramSetShaders", {g.addr(), 1, ga(sd)}), 1u);
    // A snapshot of the whole object: a refused call must not change a single byte, the serial
    // included.
    const prog_t before = *g.p();
    spy_reset();
    NVNshaderData seven[7] = {};
    EXPECT_EQ(callx("nvnProgramSetShaders", {g.addr(), 7, ga(seven)}), 0u);
    EXPECT_EQ(callx("nvnProgramSetShaders", {g.addr(), 0xFFFFFFFF, ga(seven)}), 0u);
    // A null array is refused for one stage, while the zero-stage call above accepted it.
    EXPECT_EQ(callx("nvnProgramSetShaders", {g.addr(), 1, 0}), 0u);
    EXPECT_EQ(memcmp(&before, g.p(), sizeof before), 0);
    EXPECT_TRUE(spy_calls().empty());
    call("nvnProgramFinalize", {g.addr()});
    EXPECT_EQ(nvn_prog_live_count(), 0);
}

TEST_F(NvnProgram, SetShadersExtCopiesStagesAndChecksTheReservedField) {
    Program g;
    call("nvnProgramInitialize", {g.addr()});
    Ctl nvn2(true);
    struct Ext {
        uint64_t data;
        const void* control;
        uint64_t reserved;
    } e[2] = {{0x1000, &nvn2, 0}, {0x2000, nullptr, 0}};
    EXPECT_EQ(callx("nvnProgramSetShadersExt", {g.addr(), 2, ga(e)}), 1u);
    EXPECT_EQ(g.p()->nstage, 2u);
    // Proves the step between stages: the extended entry has a third field, and a walk in
    // two-field steps would read e[0].reserved, 0, as the data of stage 1.
    EXPECT_EQ(g.p()->sd[1].data, 0x2000u);
    EXPECT_EQ(g.p()->ctl_own, 1u);
    EXPECT_EQ(callx("nvnProgramSetShadersExt", {g.addr(), 7, ga(e)}), 0u);
    EXPECT_EQ(callx("nvnProgramSetShadersExt", {g.addr(), 1, 0}), 0u);
    EXPECT_EQ(g.p()->nstage, 2u);
    call("nvnProgramFinalize", {g.addr()});
    // Only the second entry is bad, so the check has to reach every stage in the count. The
    // program is initialised again inside the child process, and the parent's stays finalized.
    e[1].reserved = 0x55;
    EXPECT_EXIT(
        {
            call("nvnProgramInitialize", {g.addr()});
            call("nvnProgramSetShadersExt", {g.addr(), 2, ga(e)});
            plat_exit(0);
        },
        testing::ExitedWithCode(70), "FATAL: nvn: ProgramSetShadersExt: unknown non-zero field 0x55 in stage 1");
}

TEST_F(NvnProgram, ALiveProgramInitialisedAgainIsReleasedOnce) {
    Program g;
    call("nvnProgramInitialize", {g.addr()});
    Ctl nvn2(true);
    NVNshaderData sd[2] = {{0x1000, &nvn2}, {0x2000, &nvn2}};
    ASSERT_EQ(callx("nvnProgramSetShaders", {g.addr(), 2, ga(sd)}), 1u);
    EXPECT_EQ(nvn_prog_live_count(), 1);
    EXPECT_EQ(nvn_prog_copies_live(), 2);
    // The game scribbled over its storage: the host's record still says what to release.
    g.p()->serial = 0;
    g.p()->ctl_own = 0;
    // Initialising over live contents must behave like a release followed by a fresh start: one
    // program_release, both copies freed, a cleared object.
    EXPECT_EQ(callx("nvnProgramInitialize", {g.addr()}), 1u);
    EXPECT_EQ(spy_calls(), std::vector<std::string>{"program_release"});
    // An initialised program without contents does not count as live; SetShaders made the count 1.
    EXPECT_EQ(nvn_prog_live_count(), 0);
    EXPECT_EQ(nvn_prog_copies_live(), 0);
    EXPECT_EQ(g.p()->magic, NVN_MAGIC_PROG);
    EXPECT_EQ(g.p()->serial, 0u);
    EXPECT_EQ(g.p()->sd[0].control, nullptr);
    // Initialised once more, nothing is left to release.
    call("nvnProgramInitialize", {g.addr()});
    EXPECT_EQ(spy_calls().size(), 1u);
}

TEST_F(NvnProgram, StorageThatOnlyLooksLikeAProgramIsLeftAlone) {
    Program g;
    Ctl section(true);
    prog_t* p = g.p();
    p->magic = NVN_MAGIC_PROG;
    p->nstage = 1;
    p->sd[0] = {0x1000, &section};  // not a host copy: freeing it would crash
    p->serial = 77;
    p->ctl_own = 1;
    // Recognition cannot rest on the magic, serial or ownership bits in the object, all of which
    // are plausible here. With no host record of this program nothing is released, and the fields
    // are simply cleared.
    EXPECT_EQ(callx("nvnProgramInitialize", {g.addr()}), 1u);
    EXPECT_TRUE(spy_calls().empty());
    EXPECT_EQ(p->serial, 0u);
    EXPECT_EQ(p->nstage, 0u);
    EXPECT_EQ(nvn_prog_live_count(), 0);
    EXPECT_EQ(nvn_prog_copies_live(), 0);
}

TEST(NvnProgramList, ProgramStateAndGetterGroupsAreLive) {
    int program = 0, getters = 0;
    for (int i = 0; i < NVN_PROCS; i++) {
        const NvnProcInfo* p = nvn_proc_info(i);
        const bool mine = !strcmp(p->group, "program") || !strcmp(p->group, "getters");
        if (!mine) continue;
        (!strcmp(p->group, "program") ? program : getters)++;
        // An entry equal to its fallback means the procedure has no implementation of its own.
        EXPECT_NE(p->entry, p->fallback) << p->name << " is not implemented";
    }
    // The totals pin the group sizes: a procedure added to or moved out of a group needs its
    // number changed here.
    EXPECT_EQ(program, 36);
    EXPECT_EQ(getters, 99);
}

}  // namespace
