// NVN debug procedures, timestamps and the command-buffer procedures that record nothing: the
// dropped ones leave x0 alone, timestamps are guest ticks x 32, the seven logging procedures
// log on their first qualifying call only, a recording with all of them dumps like one without,
// and nvnProgramGetSubtileSize stops the process. Log-once state lives for the process, so the
// cases that count lines run in a child process and report their count as the exit code.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/game_abi.h"
#include "nvn/nvn_cmd.h"
#include "nvn_dump.h"
#include "nvn_harness.h"

using nvnh::call;
using nvnh::callx;
using nvnh::ga;

// Its own namespace: the files of its batch compile as one source.
namespace nvn_debug_test {

namespace {

// Registration happens while namespace-scope variables are initialised, so before RUN_ALL_TESTS;
// googletest takes ownership of the environment and deletes it itself.
[[maybe_unused]] testing::Environment* const fresh_children = testing::AddGlobalTestEnvironment(new nvnh::FreshChildren);

// Goes into x0, where a procedure takes its object. Getting the same pattern back shows that x0
// was left alone; only procedures that do not read through x0 can be called with it.
constexpr uint64_t SENTINEL = 0x5e5e5e5e5e5e5e5eull;

// Two cases walk this list. The x0 check calls every name, while the recording case picks out
// those that start with nvnCommandBuffer, because it has only a command buffer to hand them.
const char* const kDropped[] = {
    "nvnDeviceSetDebugLabel", "nvnQueueSetDebugLabel", "nvnWindowSetDebugLabel", "nvnProgramSetDebugLabel",
    "nvnMemoryPoolSetDebugLabel", "nvnTexturePoolSetDebugLabel", "nvnSamplerPoolSetDebugLabel",
    "nvnBufferSetDebugLabel", "nvnTextureSetDebugLabel", "nvnSamplerSetDebugLabel", "nvnCommandBufferSetDebugLabel",
    "nvnSyncSetDebugLabel", "nvnCommandBufferPushDebugGroupStatic", "nvnCommandBufferPushDebugGroupDynamic",
    "nvnCommandBufferPushDebugGroup", "nvnCommandBufferPopDebugGroup", "nvnCommandBufferPopDebugGroupId",
    "nvnCommandBufferInsertDebugMarkerStatic", "nvnCommandBufferInsertDebugMarkerDynamic",
    "nvnCommandBufferInsertDebugMarker", "nvnCommandBufferInsertCheckpointStatic",
    "nvnCommandBufferInsertCheckpointDynamic", "nvnCommandBufferPushDebugGroupCompute",
    "nvnCommandBufferPushDebugGroupGraphics", "nvnCommandBufferPopDebugGroupCompute",
    "nvnCommandBufferPopDebugGroupGraphics", "nvnCommandBufferInsertDebugMarkerCompute",
    "nvnCommandBufferInsertDebugMarkerGraphics", "nvnDeviceSetAutomaticCheckpointsMask",
    "nvnDeviceSetAutomaticCheckpointsEnable", "nvnDeviceSetAutomaticCheckpointsByDebugGroup",
    "nvnDeviceSetCheckpointCallStacksEnable",
};
// The command-buffer procedures that never log.
const char* const kSilent[] = {
    "nvnCommandBufferSetConservativeRasterDilate", "nvnCommandBufferSetAlphaRef",
    "nvnCommandBufferSetTiledCacheAction", "nvnCommandBufferSetTiledCacheTileSize",
    "nvnCommandBufferSetSubpixelPrecisionBias", "nvnCommandBufferDiscardColor",
    "nvnCommandBufferDiscardDepthStencil", "nvnCommandBufferSaveZCullData", "nvnCommandBufferRestoreZCullData",
    "nvnCommandBufferOverrideSubtileSize", "nvnCommandBufferSetZCullZF32CompressionEnable",
};

// One call of a logging procedure: integer arguments after the command buffer, float arguments.
struct Qualify {
    const char* name;
    // Loaded from x1 upwards, since x0 holds the sentinel. At most seven fit, because
    // exit_with_lines copies the sentinel and these into an array of eight.
    std::initializer_list<uint64_t> xs;
    // Loaded from v0 upwards, counted separately from the integers. An initializer_list does not
    // own its elements, so a Qualify is good only within the full expression that builds it and
    // must not be stored.
    std::initializer_list<float> fs;
};

// Counts occurrences of part, which equals the number of lines only while part stands once in each
// line. The search resumes one character after the last hit, so overlapping hits count too.
int count_lines(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Makes the calls with standard error captured, passes the text on and exits with the number
// of "nvn: " lines.
[[noreturn]] void exit_with_lines(std::initializer_list<Qualify> calls) {
    nvnh::setup();
    // Capturing starts after the set-up, so that nothing the set-up prints is counted.
    testing::internal::CaptureStderr();
    for (const Qualify& q : calls) {
        std::vector<uint64_t> xs = {SENTINEL};
        xs.insert(xs.end(), q.xs.begin(), q.xs.end());
        // Each call gets zeroed registers, so no argument of an earlier call can make a later one
        // qualify.
        Cpu c{};
        uint64_t args[8] = {};
        for (size_t i = 0; i < xs.size(); i++) args[i] = xs[i];
        int i = 0;
        // The bits are copied into the low lane of the vector register unchanged, which also
        // carries a NaN through.
        for (float f : q.fs) memcpy(&c.v[i++].s[0], &f, sizeof f);
        rt_call_args(&c, nvn_proc_address(q.name), (int)xs.size(), args, (int)xs.size());
        // 100 is far from the one line these cases expect, so a changed x0 cannot pass for a line
        // count.
        if (c.x[0] != SENTINEL) plat_exit(100);  // none of them answers
    }
    const std::string text = testing::internal::GetCapturedStderr();
    // EXPECT_EXIT matches its pattern against the child's real standard error. The capture has
    // diverted the text from there, so without this the exit code could be right and the pattern
    // would still fail.
    fputs(text.c_str(), stderr);
    plat_exit(count_lines(text, "[host] nvn: "));
}

// Looks a procedure up by name among the NVN_PROCS table rows and gives its host entry point. An
// unknown name fails the test but still returns a callable that does nothing, so callers need no
// null check.
GuestFn entry(const char* name) {
    for (int i = 0; i < NVN_PROCS; i++)
        if (!strcmp(nvn_proc_info(i)->name, name)) return nvn_proc_info(i)->entry;
    ADD_FAILURE() << name;
    return [](Cpu*) {};
}

}  // namespace

TEST(NvnDebug, DroppedProceduresLeaveX0Alone) {
    for (const char* name : kDropped) EXPECT_EQ(callx(name, {SENTINEL, 1, 2, 3}), SENTINEL) << name;
    for (const char* name : kSilent) EXPECT_EQ(callx(name, {SENTINEL, 1, 2, 3}, {2.0f, 0.5f}), SENTINEL) << name;
    // The contrast to the loops above: this one does have an answer, so the sentinel has to be
    // replaced by 0.
    EXPECT_EQ(callx("nvnDeviceIsExternalDebuggerAttached", {SENTINEL}), 0u);
}

// The clock moves between calls, so the current timestamp is bracketed by two readings of the same
// clock instead of being compared with one value. A remainder of 0 then shows that whole ticks
// were scaled.
TEST(NvnDebug, TimestampsAreGuestTicksTimes32) {
    const uint64_t before = rt_ticks() * 32;
    const uint64_t now = callx("nvnDeviceGetCurrentTimestampInNanoseconds", {SENTINEL});
    const uint64_t after = rt_ticks() * 32;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(now % 32, 0u);

    // Only the timestamp field counts: 1000 ticks x 32 = 32000, and the 7 beside it has no effect.
    // A timestamp of 0 gives 0, so no offset is added.
    NVNcounterData d = {7, 1000};
    EXPECT_EQ(callx("nvnDeviceGetTimestampInNanoseconds", {SENTINEL, ga(&d)}), 32000u);
    d.timestamp = 0;
    EXPECT_EQ(callx("nvnDeviceGetTimestampInNanoseconds", {SENTINEL, ga(&d)}), 0u);
}

// Width 1 neither logs nor uses up the single line, 2 logs, and 3 comes too late: one line in all.
TEST(NvnDebug, LineWidthLogsOnTheFirstWidthOtherThanOne) {
    EXPECT_EXIT(exit_with_lines({{"nvnCommandBufferSetLineWidth", {}, {1.0f}},
                                 {"nvnCommandBufferSetLineWidth", {}, {2.0f}},
                                 {"nvnCommandBufferSetLineWidth", {}, {3.0f}}}),
                testing::ExitedWithCode(1), "\\[host\\] nvn: SetLineWidth 2: lines are drawn 1 pixel wide\n");
    // NaN is unequal to 1, so it counts as another width. This child gets its own line because
    // what the previous child logged stayed in that process.
    EXPECT_EXIT(exit_with_lines({{"nvnCommandBufferSetLineWidth", {}, {std::numeric_limits<float>::quiet_NaN()}}}),
                testing::ExitedWithCode(1), "SetLineWidth nan:");
}

// 0xFFFF has all sixteen bits set and 0x1FFFF has the same low half, so neither logs. 0x00FF is
// the first mask that leaves samples out, and 0x000F finds the line already spent.
TEST(NvnDebug, SampleMaskCountsTheLow16BitsOnly) {
    EXPECT_EXIT(exit_with_lines({{"nvnCommandBufferSetSampleMask", {0xFFFF}, {}},
                                 {"nvnCommandBufferSetSampleMask", {0x1FFFF}, {}},
                                 {"nvnCommandBufferSetSampleMask", {0x00FF}, {}},
                                 {"nvnCommandBufferSetSampleMask", {0x000F}, {}}}),
                testing::ExitedWithCode(1),
                "\\[host\\] nvn: SetSampleMask 0xff: fixed-function sample mask not applied\n");
}

// The enable is the low byte of x1, so 0x100 counts as off. The full range 0 to 1 drops nothing
// and stays quiet; 0.25 to 1 logs, and 0 to 0.5 would qualify too but comes second.
TEST(NvnDebug, DepthBoundsLogsOnlyWhenEnabledWithANarrowerRange) {
    EXPECT_EXIT(exit_with_lines({{"nvnCommandBufferSetDepthBounds", {0}, {0.25f, 0.5f}},
                                 {"nvnCommandBufferSetDepthBounds", {0x100}, {0.25f, 0.5f}},  // low byte 0
                                 {"nvnCommandBufferSetDepthBounds", {1}, {0.0f, 1.0f}},
                                 {"nvnCommandBufferSetDepthBounds", {1}, {0.25f, 1.0f}},
                                 {"nvnCommandBufferSetDepthBounds", {1}, {0.0f, 0.5f}}}),
                testing::ExitedWithCode(1),
                "\\[host\\] nvn: SetDepthBounds \\[0.25, 1\\]: depth-bounds test not applied \\(fragments outside the "
                "range are kept\\)\n");
}

TEST(NvnDebug, TheOtherFourLogOnTheirFirstQualifyingCall) {
    // The enable is again read from the low byte: 0x100 is off, the first 1 logs and the second
    // stays silent.
    EXPECT_EXIT(exit_with_lines({{"nvnCommandBufferSetConservativeRasterEnable", {0x100}, {}},
                                 {"nvnCommandBufferSetConservativeRasterEnable", {1}, {}},
                                 {"nvnCommandBufferSetConservativeRasterEnable", {1}, {}}}),
                testing::ExitedWithCode(1), "\\[host\\] nvn: conservative rasterisation requested: drawn normally\n");
    // The mode is the low 32 bits, so 0x100000000 is mode 0 and does not qualify; 2 logs and 3
    // comes too late.
    EXPECT_EXIT(exit_with_lines({{"nvnCommandBufferSetConservativeRasterMode", {0x100000000ull}, {}},
                                 {"nvnCommandBufferSetConservativeRasterMode", {2}, {}},
                                 {"nvnCommandBufferSetConservativeRasterMode", {3}, {}}}),
                testing::ExitedWithCode(1),
                "\\[host\\] nvn: conservative rasterisation mode 2 requested: drawn normally\n");
    // The count in x2 is signed and 32 bits wide: 0 and 0xFFFFFFFF, which is -1, ask for no
    // scissors. 3 is the first positive count and appears in the message; 4 finds the line spent.
    EXPECT_EXIT(exit_with_lines({{"nvnCommandBufferSetExclusiveScissors", {0, 0, 0}, {}},
                                 {"nvnCommandBufferSetExclusiveScissors", {0, 0xFFFFFFFFu, 0}, {}},  // -1
                                 {"nvnCommandBufferSetExclusiveScissors", {0, 3, 0x1000}, {}},
                                 {"nvnCommandBufferSetExclusiveScissors", {0, 4, 0x1000}, {}}}),
                testing::ExitedWithCode(1), "\\[host\\] nvn: exclusive scissors \\(3\\) requested: ignored\n");
    EXPECT_EXIT(exit_with_lines({{"nvnCommandBufferSetProvokingVertexMode", {0}, {}},
                                 {"nvnCommandBufferSetProvokingVertexMode", {1}, {}},
                                 {"nvnCommandBufferSetProvokingVertexMode", {1}, {}}}),
                testing::ExitedWithCode(1),
                "\\[host\\] nvn: SetProvokingVertexMode 1: provoking-vertex conversion not implemented\n");
}

// The front end's log-limit counters stop at their limit: one that stood at any value, however
// high, never comes round to 0 and logs again; threads racing for the first lines get exactly
// the limit between them.
TEST(NvnDebug, LogLimitsNeverComeRoundAgain) {
    // Each row sets the counter to start, makes calls calls and expects logged of them to be
    // allowed. From 7 with limit 8 the first call is allowed and moves the counter to 8, and the
    // other two are refused. A counter that kept rising from 0xFFFFFFFE would reach 0 after two
    // calls and log again, which five calls would show.
    struct Row {
        uint32_t start, limit, calls, logged;
    } rows[] = {
        {0, 1, 5, 1}, {0, 8, 20, 8}, {7, 8, 3, 1}, {8, 8, 3, 0}, {0xFFFFFFFEu, 1, 5, 0}, {0xFFFFFFFFu, 8, 5, 0},
    };
    for (const Row& r : rows) {
        uint32_t counter = r.start;
        uint32_t logged = 0;
        for (uint32_t i = 0; i < r.calls; i++) logged += nvn_log_first(&counter, r.limit);
        EXPECT_EQ(logged, r.logged) << r.start << " " << r.limit;
        // A counter that starts below its limit ends exactly on it, provided the row makes at
        // least limit - start calls; a new row has to keep to that. One that starts at or above
        // the limit is not touched.
        EXPECT_EQ(counter, r.start < r.limit ? r.limit : r.start) << r.start << " " << r.limit;
    }
    uint32_t shared = 0;
    std::atomic<uint32_t> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++)
                if (nvn_log_first(&shared, 6)) logged++;
        });
    // Joining first makes the plain read of shared below well defined.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(logged.load(), 6u);
    // Leaves room for one extra step per thread: a thread that saw the counter below 6 may still
    // raise it after others have reached the limit.
    EXPECT_LE(shared, 6u + 4u);
}

TEST(NvnDebug, ARecordingWithThemDumpsLikeOneWithout) {
    nvnh::setup();
    alignas(16) uint8_t storage[NVN_COMMAND_BUFFER_STORAGE] = {};
    Cpu c{};
    // Calls an entry directly on one shared register set. x0 is reloaded with the command buffer
    // each time, because a procedure with a result overwrites it; other registers keep their
    // earlier values. The return value means something only for procedures that answer in x0.
    auto cmd = [&](GuestFn f, std::initializer_list<uint64_t> xs = {}, std::initializer_list<float> fs = {}) {
        c.x[0] = (uint64_t)(uintptr_t)storage;
        int i = 1;
        for (uint64_t x : xs) c.x[i++] = x;
        i = 0;
        for (float f : fs) memcpy(&c.v[i++].s[0], &f, sizeof f);
        f(&c);
        return c.x[0];
    };
    cmd(nvnp_nvnCommandBufferInitialize, {0x1234});
    // Both memories are added once, before the first recording, and serve both recordings.
    cmd(nvnp_nvnCommandBufferAddCommandMemory, {0, 0, 65536});
    cmd(nvnp_nvnCommandBufferAddControlMemory, {0x10000, 65536});
    // Makes one recording of two barriers, valued 1 and 2, with the procedures under test between
    // them if asked, and returns the bytes used plus the dump. Anything such a call recorded would
    // change the size or the text.
    auto record = [&](bool with) {
        cmd(nvnp_nvnCommandBufferBeginRecording);
        // The usage is taken as a difference from here, so the result does not depend on how much
        // was already in use when this recording began.
        const uint64_t used0 = cmd(nvnp_nvnCommandBufferGetCommandMemoryUsed);
        // Records of the game's own between them (written the way the recorders write them).
        *(uint32_t*)rec((cmd_t*)storage, OP_BARRIER, sizeof(p_barrier)) = 1;
        if (with) {
            for (const char* name : kDropped) {
                // Sixteen characters is the length of the prefix nvnCommandBuffer. The other
                // dropped procedures take other objects in x0.
                if (!strncmp(name, "nvnCommandBuffer", 16)) cmd(entry(name), {1, 2, 3});
            }
            for (const char* name : kSilent) cmd(entry(name), {1, 2, 3});
            // The arguments are not the quiet ones: width 2, mask 0xF and the range 0.25 to 0.5
            // qualify for a log line, so the logging paths are shown to record nothing as well.
            cmd(nvnp_nvnCommandBufferSetLineWidth, {}, {2.0f});
            cmd(nvnp_nvnCommandBufferSetConservativeRasterEnable, {1});
            cmd(nvnp_nvnCommandBufferSetConservativeRasterMode, {1});
            cmd(nvnp_nvnCommandBufferSetExclusiveScissors, {0, 1, 0x1000});
            cmd(nvnp_nvnCommandBufferSetSampleMask, {0xF});
            cmd(nvnp_nvnCommandBufferSetDepthBounds, {1}, {0.25f, 0.5f});
            cmd(nvnp_nvnCommandBufferSetProvokingVertexMode, {1});
        }
        *(uint32_t*)rec((cmd_t*)storage, OP_BARRIER, sizeof(p_barrier)) = 2;
        const uint64_t used = cmd(nvnp_nvnCommandBufferGetCommandMemoryUsed) - used0;
        const uint64_t h = cmd(nvnp_nvnCommandBufferEndRecording);
        const cmd_t* o = (const cmd_t*)storage;
        // The dump's length is the distance from the segment's start to the write position, read
        // after EndRecording; it relies on both still bounding this recording.
        return std::to_string(used) + "\n" + nvn_dump((const void*)h, (size_t)(o->cur - o->seg));
    };
    const std::string without = record(false);
    // Guards the comparison below, which two empty dumps would also pass.
    EXPECT_NE(without.find("BARRIER"), std::string::npos) << without;
    EXPECT_EQ(record(true), without);
    cmd(nvnp_nvnCommandBufferFinalize);
}

// The reviewed signature table names the float registers these two read.
TEST(NvnDebug, TheSignatureTableNamesTheirFloatRegisters) {
    struct Row {
        const char* name;
        const char* regs;
    };
    // The included table is a list of NVN_SIG entries, and the macro turns each into a row of two
    // strings, the procedure's name and its registers.
    const Row rows[] = {
#define NVN_SIG(name, regs) {#name, regs},
#include "nvn/nvn_sig.def"
#undef NVN_SIG
    };
    // A procedure absent from the table leaves its string empty, which fails the comparison below.
    std::string width, bounds;
    for (const Row& r : rows) {
        if (!strcmp(r.name, "nvnCommandBufferSetLineWidth")) width = r.regs;
        if (!strcmp(r.name, "nvnCommandBufferSetDepthBounds")) bounds = r.regs;
    }
    EXPECT_EQ(width, "v0");
    // The enable travels in x1 and the two bounds in v0 and v1, just as the depth-bounds case
    // above passes them.
    EXPECT_EQ(bounds, "x1 v0 v1");
}

// The call ends the process with code 70, so it has to run in a child.
TEST(NvnDebug, ProgramGetSubtileSizeStops) {
    EXPECT_EXIT(call("nvnProgramGetSubtileSize", {SENTINEL}), testing::ExitedWithCode(70),
                "FATAL: nvn: nvnProgramGetSubtileSize: signature not identified");
}

}  // namespace nvn_debug_test
