// The command-record walk on the command log (no device): validation and its stops, calls, the
// state ops, target changes, command buffer splits and the frame counters. The draw handler and
// the pass end are wrapped at link time (a draw records one command unless the case says not,
// and may open a pass), the split too (it only counts); barriers go to the command log.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/cfg.h"
#include "cmdlog.h"
#include "base/log.h"
#include "nvn/nvn_records.h"
#include "replay_util.h"
#include "start.h"
#include "gpu/replay/vk_exec.h"

extern "C" {
// The linker's --wrap option sends outside calls of a symbol to __wrap_ plus its name and binds
// __real_ plus its name to the wrapped function. The names here carry the C++ mangling, so extern
// "C" must keep them from being mangled again, and a change to a wrapped function's signature
// changes the name needed here.
void __real__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* p);
}

namespace {

int g_splits;
int g_pass_ends;
bool g_draw_records = true;  // a draw records one command
bool g_draw_opens_pass;      // a draw opens a pass (ended by the pass end)
// In nanoseconds. SetUp leaves it alone, so the clock does not run backwards from one test to the
// next.
uint64_t g_now = 1'000'000'000;
uint64_t g_step;  // clock advance per draw

uint64_t test_clock() { return g_now; }

bool is_draw(uint32_t op) { return op == OP_DRAW || op == OP_DRAW_IDX || op == OP_DISPATCH; }

}  // namespace

extern "C" VkCommandBuffer __wrap__Z13vk_sync_splitv() {
    g_splits++;
    // A made-up handle, different for each split and from CB.
    return (VkCommandBuffer)(uintptr_t)(0x5000 + g_splits);
}

extern "C" void __wrap__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* p) {
    // Ops other than the three counted as draws still reach the real handler.
    if (!is_draw(op)) return __real__Z15vk_exec_op_drawP6VkExecjPKv(ex, op, p);
    // The clock moves before the command is counted, so the n-th draw of a run ends n steps after
    // the run began.
    g_now += g_step;
    if (g_draw_records) ex->recorded++;
    if (g_draw_opens_pass) ex->in_pass = 1;
}

extern "C" void __wrap__Z16vk_exec_pass_endP6VkExec(VkExec* ex) {
    g_pass_ends++;
    // Clearing in_pass is what lets the walk see itself between passes again; the real pass end is
    // not called.
    ex->in_pass = 0;
}

namespace {

const VkCommandBuffer CB = (VkCommandBuffer)(uintptr_t)0x4000;

class ReplayWalk : public testing::Test {
protected:
    void SetUp() override {
        cmdlog_start(1);
        vk_exec_clock_seam(test_clock);
        g_splits = g_pass_ends = 0;
        g_draw_records = true;
        g_draw_opens_pass = false;
        g_step = 0;
    }
    void TearDown() override {
        vk_exec_clock_seam(nullptr);
        cmdlog_stop();
    }
    // Submits a single run, whose handle is the address of its first record. Returns what
    // vk_exec_record returns, which the split test reads as the number of commands in the last
    // part.
    static int record(const op_hdr* h, uint64_t fence = 1) {
        const uint64_t handle = (uint64_t)(uintptr_t)h;
        return vk_exec_record(CB, &handle, 1, fence);
    }
};

std::string ptr_text(const void* p) {
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

// k CALLs deep; the innermost run sets scissor 0 to x = 7.
const op_hdr* call_chain(RecWriter& w, int k) {
    // Runs are written from the inside out, so the target of each CALL already has its address.
    // For k = 2 the buffer holds scissor, END, CALL, END, CALL, END, and the result is the address
    // of the last CALL.
    p_scissor s{};
    s.x = 7;
    const op_hdr* inner = w.here();
    w.put(OP_SCISSOR, s);
    w.end();
    for (int i = 0; i < k; i++) {
        const op_hdr* run = w.here();
        w.jump(OP_CALL, inner);
        w.end();
        inner = run;
    }
    return inner;
}

TEST_F(ReplayWalk, CallsAreFollowedEightDeepAndStopBeyond) {
    RecWriter w;
    record(call_chain(w, 8));
    EXPECT_EQ(vk_exec_state()->scissor.x, 7);
    // EXPECT_EXIT runs its statement in a child process, so the exit with code 70 does not end the
    // test program.
    EXPECT_EXIT(record(call_chain(w, 9)), testing::ExitedWithCode(70), "command buffer calls nested deeper than 8");
}

TEST_F(ReplayWalk, BrokenRecordsStopWithTheCorruptRecordMessage) {
    struct Case {
        const char* what;
        // Writes the records and returns where the walk starts; bad receives the record the
        // message must name, which need not be the first one.
        const op_hdr* (*build)(RecWriter&, const op_hdr** bad);
    };
    // Size 4 is smaller than the 8-byte header, 12 is no multiple of 8, and the overlong update
    // claims 64 data bytes while its record carries 16.
    const Case cases[] = {
        {"size 4", [](RecWriter& w, const op_hdr** bad) { auto r = w.here(); *bad = w.raw(OP_BEGIN, 4); w.raw(0, 4); w.end(); return r; }},
        {"size 12", [](RecWriter& w, const op_hdr** bad) { auto r = w.here(); *bad = w.raw(OP_BEGIN, 12); w.end(); return r; }},
        {"op 50", [](RecWriter& w, const op_hdr** bad) { auto r = w.here(); *bad = w.raw(OP_COUNT_, 8); w.end(); return r; }},
        {"short payload", [](RecWriter& w, const op_hdr** bad) {
             auto r = w.here();
             // A valid record goes first, so the message has to name the second record and not the
             // start of the run. Size 16 then leaves 8 payload bytes, too few for a p_scissor.
             w.op(OP_BEGIN);
             const p_scissor s{};
             *bad = w.raw(OP_SCISSOR, 16, &s, sizeof s);
             w.end();
             return r;
         }},
        {"overlong update", [](RecWriter& w, const op_hdr** bad) { auto r = w.here(); *bad = w.update(0x1000, 64, 16); w.end(); return r; }},
        {"jump to size 4", [](RecWriter& w, const op_hdr** bad) {
             // On the heap because the JUMP target and bad are still read after this lambda has
             // returned.
             RecWriter* far = new RecWriter(64);
             *bad = far->raw(OP_BEGIN, 4);
             auto r = w.here();
             w.jump(OP_JUMP, *bad);
             return r;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecWriter w;
        const op_hdr* bad = nullptr;
        const op_hdr* run = c.build(w, &bad);
        // The uniform snapshot's collection reads the records before the walk and stops on the
        // same ones with its own area.
        const std::string msg = "(vk|vk_usnap): corrupt command record at " + ptr_text(bad) + ": op " +
                                std::to_string(bad->op) + " size " + std::to_string(bad->size);
        EXPECT_EXIT(record(run), testing::ExitedWithCode(70), msg);
    }
    // Each op's smallest record: its header and payload.
    EXPECT_EQ(vk_exec_min_size(OP_END), 8u);
    // The smallest size is not rounded up to a multiple of 8, unlike the size RecWriter::put
    // writes.
    EXPECT_EQ(vk_exec_min_size(OP_SCISSOR), 8u + sizeof(p_scissor));
    // A plain number instead of sizeof, so a change to the layout of p_set_rt shows up here: 240
    // payload bytes after the header.
    EXPECT_EQ(vk_exec_min_size(OP_SET_RT), 248u);
}

TEST_F(ReplayWalk, NullHandleStopsNamingItsIndex) {
    RecWriter w;
    const op_hdr* run = w.here();
    w.end();
    // Valid handles on both sides of the null one make index 1 the only right answer.
    const uint64_t handles[3] = {(uint64_t)(uintptr_t)run, 0, (uint64_t)(uintptr_t)run};
    EXPECT_EXIT(vk_exec_record(CB, handles, 3, 1), testing::ExitedWithCode(70),
                "vk: command handle 1 of a submission is null");
}

TEST_F(ReplayWalk, EqualTargetsKeepThePassAnyDifferentByteReplacesThem) {
    // Static because the executor's state keeps these addresses in its copy of the targets after
    // the test returns.
    static tex_t a, b;
    p_set_rt rt{};
    rt.n = 2;
    rt.color[0] = &a;
    rt.color[1] = &b;
    RecWriter w;
    const op_hdr* run = w.here();
    w.put(OP_SET_RT, rt);
    // Same bytes as the record before, so this one must not end the pass. The wrapper counts
    // calls, whether or not a pass is open.
    w.put(OP_SET_RT, rt);
    w.end();
    record(run);
    // One end for the change, one at the end of the submission.
    EXPECT_EQ(g_pass_ends, 2);
    EXPECT_EQ(memcmp(&vk_exec_state()->rt, &rt, sizeof rt), 0);

    g_pass_ends = 0;
    // The targets carry over from the previous submission, so only the end of this submission
    // counts.
    const op_hdr* same = w.here();
    w.put(OP_SET_RT, rt);
    w.end();
    record(same);
    EXPECT_EQ(g_pass_ends, 1);

    g_pass_ends = 0;
    rt.has_cview[5] = 1;  // one byte of a view field
    const op_hdr* other = w.here();
    w.put(OP_SET_RT, rt);
    w.end();
    record(other);
    EXPECT_EQ(g_pass_ends, 2);
    EXPECT_EQ(vk_exec_state()->rt.has_cview[5], 1);
    EXPECT_EQ(vk_exec_state()->rt_resolved, 0);
}

TEST(ReplayState, ViewportsFromFourteenSetTheLastTwo) {
    VkExec ex{};
    p_viewports v{};
    // Entries 14 to 17 are asked for but only 16 exist: v[0] and v[1] land in 14 and 15, the other
    // two are dropped, and vp_n stops at 16 instead of 18.
    v.first = 14;
    v.n = 4;
    for (int i = 0; i < 16; i++) v.v[i][0] = (float)(100 + i);
    state_op(&ex, OP_VIEWPORTS, &v);
    EXPECT_EQ(ex.vp[14][0], 100.0f);
    EXPECT_EQ(ex.vp[15][0], 101.0f);
    EXPECT_EQ(ex.vp[13][0], 0.0f);
    EXPECT_EQ(ex.vp_n, 16u);
    EXPECT_EQ(ex.has_vp, 1);
    EXPECT_EQ(ex.dirty, (uint32_t)VK_EXEC_DIRTY_VIEWPORT);
}

// The payload ends right before an inaccessible page: a read past it would fault.
TEST(ReplayState, NegativeFirstViewportReadsNothingPastThePayload) {
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t* m = (uint8_t*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(mprotect(m + page, page, PROT_NONE), 0);
    p_viewports* v = (p_viewports*)(m + page - sizeof(p_viewports));
    // The range is -20 to 9. Skipping the negative part would take slots 0 to 9 from v[20] to
    // v[29], beyond the 16 entries and into the protected page.
    v->first = -20;
    v->n = 30;
    for (int i = 0; i < 16; i++) v->v[i][0] = 5.0f;
    VkExec ex{};
    state_op(&ex, OP_VIEWPORTS, v);
    for (int i = 0; i < 16; i++) EXPECT_EQ(ex.vp[i][0], 0.0f) << i;
    EXPECT_EQ(ex.vp_n, 0u);
    EXPECT_EQ(ex.has_vp, 1);
    munmap(m, 2 * page);
}

TEST(ReplayState, ScissorsByIndex) {
    VkExec ex{};
    // The last field is the index. 16 is out of range: nothing is stored, yet the dirty bit is
    // set, as the comparison of the whole struct shows.
    const p_scissor s16{1, 2, 3, 4, 16};
    state_op(&ex, OP_SCISSOR, &s16);
    VkExec zero{};
    zero.dirty = VK_EXEC_DIRTY_SCISSOR;
    EXPECT_EQ(memcmp(&ex, &zero, sizeof ex), 0);

    // Index 0 goes to scissor and sets no mask bit, index 3 goes to scissor_n[3] and sets bit 3,
    // and -1 changes neither.
    const p_scissor s0{1, 2, 3, 4, 0}, s3{5, 6, 7, 8, 3}, neg{9, 9, 9, 9, -1};
    state_op(&ex, OP_SCISSOR, &s0);
    state_op(&ex, OP_SCISSOR, &s3);
    state_op(&ex, OP_SCISSOR, &neg);
    EXPECT_EQ(ex.has_scissor, 1);
    EXPECT_EQ(ex.scissor.w, 3);
    EXPECT_EQ(ex.scissor_n[3].x, 5);
    EXPECT_EQ(ex.scissor_mask, 1u << 3);
}

TEST(ReplayState, StencilFacesAndSwitches) {
    VkExec ex{};
    // The first field selects faces by bit (1 front, 2 back, 3 both) and the last one the value to
    // set. The other values are ignored: back_ref carries a wmask of 0, but st_wmask[1] stays
    // 0x22.
    const p_stencil front_vmask{1, 0x11, 0, 0, 0}, both_wmask{3, 0, 0x22, 0, 1}, back_ref{2, 0, 0, 0x33, 7};
    state_op(&ex, OP_STENCIL, &front_vmask);
    state_op(&ex, OP_STENCIL, &both_wmask);
    state_op(&ex, OP_STENCIL, &back_ref);
    EXPECT_EQ(ex.st_vmask[0], 0x11u);
    EXPECT_EQ(ex.st_vmask[1], 0u);
    EXPECT_EQ(ex.st_wmask[0], 0x22u);
    EXPECT_EQ(ex.st_wmask[1], 0x22u);
    EXPECT_EQ(ex.st_ref[0], 0u);
    EXPECT_EQ(ex.st_ref[1], 0x33u);
    EXPECT_EQ(ex.dirty, (uint32_t)VK_EXEC_DIRTY_STENCIL);
    // One payload for two ops: the depth clamp is reduced to 0 or 1, while the patch size is
    // stored as 5.
    const p_flag on{5};
    state_op(&ex, OP_DEPTH_CLAMP, &on);
    state_op(&ex, OP_PATCH_SIZE, &on);
    const p_set_pool pool{(const dpool_t*)0x100};
    state_op(&ex, OP_SET_TEX_POOL, &pool);
    EXPECT_EQ(ex.pipe.depth_clamp, 1);
    EXPECT_EQ(ex.patch_size, 5);
    EXPECT_EQ(ex.tex_pool, pool.pool);
    EXPECT_EQ(ex.tex_serial, 1u);
}

// n draws, then END.
const op_hdr* draws(RecWriter& w, int n) {
    const op_hdr* run = w.here();
    for (int i = 0; i < n; i++) w.put(OP_DRAW, p_draw{});
    w.end();
    return run;
}

TEST_F(ReplayWalk, SplitsAfterEnoughDrawsAndTimeBetweenPasses) {
    RecWriter w;
    // 10 us a draw: 64 draws are not enough time, the 100th reaches 1000 us and splits; the 50
    // after it do not (and the closing barrier is recorded in the last part).
    g_step = 10'000;
    // 150 draws less the 100 before the split leave 50, and the closing barrier makes 51.
    const int left = record(draws(w, 150));
    EXPECT_EQ(g_splits, 1);
    EXPECT_EQ(left, 51);

    // Enough time but too few draws: none.
    g_splits = 0;
    // 63 draws take 63 ms, far beyond 1000 us, but are one short of the 64 needed.
    g_step = 1'000'000;
    record(draws(w, 63), 2);
    EXPECT_EQ(g_splits, 0);

    // Nothing recorded since the part began: the split submits nothing.
    g_draw_records = false;
    // The step is still 1 ms, so 200 draws meet both limits; only the zero count of recorded
    // commands holds the split back.
    record(draws(w, 200), 3);
    EXPECT_EQ(g_splits, 0);
}

TEST_F(ReplayWalk, NoSplitInsideAPassOnlyAfterIt) {
    static tex_t a;
    RecWriter w;
    g_draw_opens_pass = true;
    // 1000 us are reached at the 10th draw and the draw count at the 64th, but in_pass stays set
    // until the change of targets, so the split has to wait for it.
    g_step = 100'000;
    p_set_rt rt{};
    rt.n = 1;
    rt.color[0] = &a;
    const op_hdr* run = w.here();
    for (int i = 0; i < 100; i++) w.put(OP_DRAW, p_draw{});
    w.put(OP_SET_RT, rt);  // ends the pass
    w.end();
    record(run);
    EXPECT_EQ(g_splits, 1);
}

TEST_F(ReplayWalk, SplitsOffLogsOnceAndNeverSplits) {
    // The setting and the exit stay in the child process. 300 draws of 1 ms would pass both
    // default limits, and the count goes to stderr because that is where EXPECT_EXIT looks for its
    // pattern.
    EXPECT_EXIT(
        {
            cfg_set("KEZ_SPLIT_DRAWS", "0");
            vk_exec_clock_seam(test_clock);
            g_step = 1'000'000;
            RecWriter w;
            const op_hdr* run = draws(w, 300);
            record(run);
            record(run, 2);
            fprintf(stderr, "splits %d\n", g_splits);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "vk: replay command buffer split every 0 draws between passes, parts of at least 1000 us \\(off\\)\n"
        "(.*\n)*splits 0\n");
}

TEST(ReplayFrame, WrittenTargetsAreListedUpToSixtyFour) {
    rt_trace |= RT_TRACE_GFX;
    static tex_t t[65];
    // One byte apiece gives each texture an address of its own, which the log prints to identify
    // it.
    static uint8_t mem[65];
    for (int i = 0; i < 65; i++) {
        t[i].mem = &mem[i];
        t[i].d.width = 64;
        t[i].d.height = 32;
        t[i].d.format = 0x25;
    }
    for (int i = 0; i < 65; i++) vk_exec_frame_written(&t[i]);
    // A repeat raises the count of the listed entry, shown as *2, and takes no new slot.
    vk_exec_frame_written(&t[0]);
    vk_exec_frame_written(&t[64]);  // not listed: no room
    EXPECT_EQ(vk_exec_frame_targets(), 64);
    testing::internal::CaptureStderr();
    vk_exec_frame_log(&t[0], 9);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("frame 9: submits "), std::string::npos) << out;
    // t[0] was written twice, so the 1 after "written" says that it was written, not how often.
    EXPECT_NE(out.find("present " + ptr_text(&mem[0]) + " 64x32/0x25 written 1"), std::string::npos) << out;
    EXPECT_NE(out.find(" " + ptr_text(&mem[0]) + ":64x32/0x25*2"), std::string::npos) << out;
    // With a 14-character address an entry takes 26 characters before its count, so 64 of them
    // need at least 1664.
    EXPECT_LT(out.size(), 2048u);
    // Logging the frame also empties the list for the next one.
    EXPECT_EQ(vk_exec_frame_targets(), 0);
    rt_trace &= ~RT_TRACE_GFX;
}

TEST(ReplayFrame, WarnOnceLogsEachKeyOnce) {
    testing::internal::CaptureStderr();
    warn_once(W_LEVEL, "level %d", 3);
    // The key decides, not the text: the same key with another level stays silent. The test relies
    // on neither key having been used earlier in this process.
    warn_once(W_LEVEL, "level %d", 4);
    warn_once(W_LAYER, "layer");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("vk: level 3 (logged once)"), std::string::npos) << out;
    EXPECT_EQ(out.find("level 4"), std::string::npos) << out;
    EXPECT_NE(out.find("vk: layer (logged once)"), std::string::npos) << out;
}

}  // namespace
