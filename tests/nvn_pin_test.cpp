// Texture pins: one pin per texture initialisation shared by the recordings that name it, the
// pins each record names, references from command copies, and the sweep (its 1200 submissions
// of grace, the keep list, KEZ_PIN_SWEEP, recordings still open when a pin was named). The
// sweep's submission number is passed in; pins take theirs from the submission counter.
//
// Pin state lives for the process and every test leaves its pins freed or referenced; each test
// runs in a process of its own under ctest, so absolute submission numbers below hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nvn/nvn.h"
#include "nvn_harness.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pin.h"
#include "nvn/nvn_submit.h"
#include "platform/platform.h"

namespace {

// An initialised texture record (as Initialize leaves it) in host memory.
struct Tex {
    tex_t t{};
    Tex() { init(); }
    void init() {
        t.magic = NVN_MAGIC_TEX;
        t.d.width = 16;
        t.serial = nvn_new_serial();
    }
};

uint64_t live() { return nvn_pin_stats().live; }

std::string captured_lines() { return nvnh::log_lines(testing::internal::GetCapturedStderr()); }

TEST(NvnPin, SharedUntilTheTextureIsInitialisedAgain) {
    Tex a;
    const uint64_t before = live();
    const tex_t* p1 = tex_pin(&a.t);
    const tex_t* p2 = tex_pin(&a.t);
    EXPECT_EQ(p1, p2);
    EXPECT_NE(p1, &a.t);
    EXPECT_EQ(memcmp(p1, &a.t, sizeof(tex_t)), 0);
    EXPECT_EQ(live(), before + 1);
    // Finalize and Initialize again: a new serial, a new pin; the old one keeps the old record.
    a.t.magic = 0;
    a.init();
    a.t.d.width = 32;
    const tex_t* p3 = tex_pin(&a.t);
    EXPECT_NE(p3, p1);
    EXPECT_EQ(p3->d.width, 32u);
    EXPECT_EQ(p1->d.width, 16u);
    EXPECT_EQ(live(), before + 2);
    EXPECT_EQ(tex_pin(nullptr), nullptr);
    Tex never;
    never.t.serial = 0;
    EXPECT_EXIT(tex_pin(&never.t), testing::ExitedWithCode(70),
                "nvn: a recording references the uninitialized texture object " + std::string("0x"));
}

TEST(NvnPin, RecordsNameTheirPinsInOrder) {
    Tex a, b, c, d;
    const tex_t* pa = tex_pin(&a.t);
    const tex_t* pb = tex_pin(&b.t);
    const tex_t* pc = tex_pin(&c.t);
    const tex_t* pd = tex_pin(&d.t);
    const tex_t* out[9];

    p_set_rt rt{};
    rt.n = 3;
    rt.color[0] = pa;
    rt.color[2] = pb;
    rt.color[3] = pc;  // past n: not a target
    rt.depth = pd;
    ASSERT_EQ(op_pins(OP_SET_RT, &rt, out), 3);
    EXPECT_EQ(out[0], pa);
    EXPECT_EQ(out[1], pb);
    EXPECT_EQ(out[2], pd);
    rt.n = 9;
    for (auto& t : rt.color) t = pa;
    EXPECT_EQ(op_pins(OP_SET_RT, &rt, out), 9);

    p_copy_t2t t2t{};
    t2t.src = pc;
    t2t.dst = pd;
    ASSERT_EQ(op_pins(OP_COPY_T2T, &t2t, out), 2);
    EXPECT_EQ(out[0], pc);
    EXPECT_EQ(out[1], pd);
    t2t.src = nullptr;
    ASSERT_EQ(op_pins(OP_COPY_T2T, &t2t, out), 1);
    EXPECT_EQ(out[0], pd);

    p_copy_b2t b2t{};
    b2t.tex = pb;
    for (uint32_t op : {OP_COPY_B2T, OP_COPY_T2B}) {
        ASSERT_EQ(op_pins(op, &b2t, out), 1);
        EXPECT_EQ(out[0], pb);
    }
    p_clear_tex clr{};
    clr.tex = pa;
    ASSERT_EQ(op_pins(OP_CLEAR_TEX, &clr, out), 1);
    EXPECT_EQ(out[0], pa);
    uint8_t other[256] = {};
    for (uint32_t op : {OP_BEGIN, OP_BIND_TEX, OP_DRAW, OP_CLEAR_COLOR}) EXPECT_EQ(op_pins(op, other, out), 0);
}

// A pin released at 5,000 is freed by the first sweep from 6,200; one referenced survives every
// sweep; none is freed before submission 1200.
TEST(NvnPin, SweepGraceAndReferences) {
    Tex a, held;
    const tex_t* pa = tex_pin(&a.t);
    const tex_t* ph = tex_pin(&held.t);
    pin_ref(pa, 1, 0);
    pin_ref(ph, 1, 0);
    pin_ref(ph, 1, 0);
    pin_ref(ph, -1, 10);  // one reference left
    const uint64_t start = live();
    nvn_pins_sweep(1199, nullptr, 0);
    EXPECT_EQ(live(), start);
    for (uint64_t now = 1200; now < 5000; now += 100) nvn_pins_sweep(now, nullptr, 0);
    EXPECT_EQ(live(), start);
    pin_ref(pa, -1, 5000);
    EXPECT_EQ(nvn_pin_stats().waiting, 1u);
    nvn_pins_sweep(6199, nullptr, 0);
    EXPECT_EQ(live(), start);
    nvn_pins_sweep(6200, nullptr, 0);
    EXPECT_EQ(live(), start - 1);
    EXPECT_EQ(nvn_pin_stats().freed, 1u);
    for (uint64_t now = 6300; now < 100000; now += 7000) nvn_pins_sweep(now, nullptr, 0);
    EXPECT_EQ(live(), start - 1);
    // A recording naming the texture again now gets a new pin.
    EXPECT_NE(tex_pin(&a.t), nullptr);
    EXPECT_EQ(live(), start);
}

TEST(NvnPin, NothingIsFreedBefore1200AndUnnamedPinsGoAtTheFirstSweep) {
    Tex a;
    tex_pin(&a.t);  // named at submission 0
    for (uint64_t now = 0; now < 1200; now += 7) nvn_pins_sweep(now, nullptr, 0);
    EXPECT_EQ(live(), 1u);
    nvn_pins_sweep(1200, nullptr, 0);
    EXPECT_EQ(live(), 0u);
}

TEST(NvnPin, KeptRenderTargetsStay) {
    Tex a;
    const tex_t* pa = tex_pin(&a.t);
    const tex_t* keep[1] = {pa};
    nvn_pins_sweep(2000, keep, 1);
    nvn_pins_sweep(4000, keep, 1);
    EXPECT_EQ(live(), 1u);
    nvn_pins_sweep(4000, nullptr, 0);  // last named at 0, but queued again at 4000
    EXPECT_EQ(live(), 1u);
    nvn_pins_sweep(5200, nullptr, 0);
    EXPECT_EQ(live(), 0u);
}

// One sweep looks at 1024 queue entries at most.
TEST(NvnPin, ASweepTakes1024Entries) {
    std::vector<Tex> many(1500);
    for (Tex& t : many) tex_pin(&t.t);
    nvn_pins_sweep(5000, nullptr, 0);
    EXPECT_EQ(live(), 1500u - 1024u);
    nvn_pins_sweep(5001, nullptr, 0);
    EXPECT_EQ(live(), 0u);
}

TEST(NvnPin, SweepSwitch) {
    struct Case {
        const char* value;
        bool frees;
        const char* line;
    } cases[] = {
        {"0", false,
         "nvn: KEZ_PIN_SWEEP=0: texture pin copies are kept for the run (the heap grows in long sessions)\n"},
        {"00", true, "cfg: KEZ_PIN_SWEEP=00 is not one of 0, 1; it stays on\n"},
        {nullptr, true, ""},
    };
    for (const Case& c : cases) {
        plat_setenv("KEZ_PIN_SWEEP", c.value);
        nvn_pin_settings_reset();
        Tex a;
        tex_pin(&a.t);
        testing::internal::CaptureStderr();
        nvn_pins_sweep(1500, nullptr, 0);
        nvn_pins_sweep(1501, nullptr, 0);
        nvn_pins_sweep(7100, nullptr, 0);
        EXPECT_EQ(captured_lines(), c.line) << (c.value ? c.value : "unset");
        EXPECT_EQ(live() == 0, c.frees) << (c.value ? c.value : "unset");
        if (!c.frees) {
            // Turned on again for the next case, which then frees this pin too.
            plat_setenv("KEZ_PIN_SWEEP", nullptr);
            nvn_pin_settings_reset();
            nvn_pins_sweep(7100, nullptr, 0);
        }
    }
    plat_setenv("KEZ_PIN_SWEEP", nullptr);
    nvn_pin_settings_reset();
}

TEST(NvnPin, PeriodicReport) {
    Tex a;
    pin_ref(tex_pin(&a.t), 1, 0);
    testing::internal::CaptureStderr();
    nvn_pins_sweep(7199, nullptr, 0);
    nvn_pins_sweep(7200, nullptr, 0);
    nvn_pins_sweep(7300, nullptr, 0);
    EXPECT_EQ(captured_lines(), "nvn: texture pins at submit 7200: 1 live, 0 waiting, 0 freed so far\n");
}

// A recording left open for more than 1200 submissions has taken no references yet: what it
// named stays until it ends, and its command buffer's Finalize ends it too.
TEST(NvnPin, OpenRecordingsKeepWhatTheyNamed) {
    while (nvn_submit_count() < 10) nvn_submit_next();
    Tex before, during;
    tex_pin(&before.t);  // named at 10, before the recording began
    int cmd = 0, idle = 0;
    nvn_submit_next();
    nvn_pin_rec_open(&cmd);  // begins at 11
    tex_pin(&during.t);      // named at 11 by the open recording
    nvn_pins_sweep(20000, nullptr, 0);
    EXPECT_EQ(live(), 1u);  // the pin named before the recording began went
    nvn_pins_sweep(30000, nullptr, 0);
    EXPECT_EQ(live(), 1u);
    nvn_pin_rec_close(&cmd);
    nvn_pin_rec_close(&idle);  // never opened: nothing
    nvn_pins_sweep(30001, nullptr, 0);
    EXPECT_EQ(live(), 0u);
}

TEST(NvnPin, ARecordingBegunBeforeTheFirstSubmissionKeepsEverything) {
    Tex a;
    int cmd = 0;
    nvn_pin_rec_open(&cmd);  // at 0
    tex_pin(&a.t);
    nvn_pins_sweep(50000, nullptr, 0);
    EXPECT_EQ(live(), 1u);
    nvn_pin_rec_close(&cmd);
    nvn_pins_sweep(50000, nullptr, 0);
    EXPECT_EQ(live(), 0u);
}

// A copy's references: from its pin list, or by walking its records when it has none.
TEST(NvnPin, CopiesReferenceTheirPins) {
    Tex a, b;
    const tex_t* pa = tex_pin(&a.t);
    const tex_t* pb = tex_pin(&b.t);
    struct {
        copy_prefix pf;
        op_hdr begin;
        op_hdr h_clear;
        p_clear_tex clear;
        op_hdr h_t2t;
        p_copy_t2t t2t;
        op_hdr end;
    } block{};
    static_assert(sizeof(p_clear_tex) % 8 == 0 && sizeof(p_copy_t2t) % 8 == 0);
    block.begin = {OP_BEGIN, 8};
    block.h_clear = {OP_CLEAR_TEX, nvn_op_size(sizeof(p_clear_tex))};
    block.clear.tex = pa;
    block.h_t2t = {OP_COPY_T2T, nvn_op_size(sizeof(p_copy_t2t))};
    block.t2t.src = pa;
    block.t2t.dst = pb;
    block.end = {OP_END, 8};
    block.pf.pins = 3;
    const tex_t* list[3] = {pb, pb, pa};

    for (bool listed : {false, true}) {
        block.pf.pin_v = listed ? list : nullptr;
        copy_pins_ref(&block.pf, 1);
        nvn_pins_sweep(90000, nullptr, 0);
        EXPECT_EQ(live(), 2u) << listed;
        copy_pins_ref(&block.pf, -1);  // dated by the counter: idle long ago
        nvn_pins_sweep(90001, nullptr, 0);
        EXPECT_EQ(live(), 0u) << listed;
        pa = tex_pin(&a.t);
        pb = tex_pin(&b.t);
        block.clear.tex = block.t2t.src = list[2] = pa;
        block.t2t.dst = list[0] = list[1] = pb;
    }
    block.pf.pins = 0;  // nothing to do
    copy_pins_ref(&block.pf, -1);
}

// Recording threads racing to pin the same textures all get one pin per texture.
TEST(NvnPin, ThreadsShareOnePinPerTexture) {
    std::vector<Tex> texs(64);
    constexpr int THREADS = 4;
    std::vector<std::vector<const tex_t*>> got(THREADS, std::vector<const tex_t*>(texs.size()));
    std::vector<std::thread> ts;
    for (int k = 0; k < THREADS; k++)
        ts.emplace_back([&, k] {
            for (int round = 0; round < 200; round++)
                for (size_t i = 0; i < texs.size(); i++) {
                    const tex_t* p = tex_pin(&texs[(i + (size_t)k * 16) % texs.size()].t);
                    if (round == 0) got[k][(i + (size_t)k * 16) % texs.size()] = p;
                }
        });
    for (std::thread& t : ts) t.join();
    for (int k = 1; k < THREADS; k++) EXPECT_EQ(got[k], got[0]);
    EXPECT_EQ(live(), texs.size());
}

}  // namespace
