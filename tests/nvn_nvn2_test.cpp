// NVN2 extension entry points through the game's road (address, dispatch, entry point): the
// program builder and InitializeFromBuilder over the program module's own entry points, the
// process-wide queue-builder, colour-space and HDR values, the accepted no-ops, the declined
// procedures and the notices. Log-once state lives for the process, so every case that counts
// lines runs in a child process and reports its count as the exit code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn_harness.h"
#include "nvn/nvn_nvn2.h"
#include "nvn/nvn_records.h"
#include "start.h"

using nvnh::call;
using nvnh::callx;
using nvnh::ga;

// Its own namespace: the files of its batch compile as one source.
namespace nvn_nvn2_test {

namespace {

[[maybe_unused]] testing::Environment* const fresh_children = testing::AddGlobalTestEnvironment(new nvnh::FreshChildren);

int count_lines(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Runs `body` with standard error captured, passes the text on and exits with the number of
// lines that contain `part`.
template <class F>
[[noreturn]] void exit_with_lines(const std::string& part, F&& body) {
    nvnh::setup();
    testing::internal::CaptureStderr();
    body();
    const std::string text = testing::internal::GetCapturedStderr();
    fputs(text.c_str(), stderr);
    plat_exit(count_lines(text, part));
}

// Calls an entry point directly on a register record, to see every register afterwards.
Cpu direct(GuestFn f, std::initializer_list<uint64_t> xs) {
    nvnh::setup();
    nvnh::CpuBox box{};
    int i = 0;
    for (uint64_t x : xs) box.c.x[i++] = x;
    f(&box.c);
    return box.c;
}

constexpr uint64_t SENTINEL = 0x5e5e5e5e5e5e5e5eull;

}  // namespace

TEST(NvnNvn2, ProgramBuilderKeepsWhatTheGameSet) {
    nvnh::Obj b(sizeof(ProgBuilder));
    ProgBuilder* p = b.as<ProgBuilder>();
    memset(p, 0xAB, sizeof *p);
    call("nvnProgramBuilderSetDefaults", {b.addr()});
    EXPECT_EQ(p->device, 0u);
    EXPECT_EQ(p->shaders, 0u);
    EXPECT_EQ(p->count, 0);
    EXPECT_EQ(p->sample_shading, 0);
    EXPECT_EQ(p->hashes, 0u);

    call("nvnProgramBuilderSetDevice", {b.addr(), 0x1111});
    call("nvnProgramBuilderSetShaders", {b.addr(), 0xFFFFFFFF00000003ull, 0x2222});
    call("nvnProgramBuilderSetSampleShading", {b.addr(), 0x1FFFFFFFFull});
    call("nvnProgramBuilderSetDebugDataHashes", {b.addr(), 0x3333});
    EXPECT_EQ(callx("nvnProgramBuilderGetDevice", {b.addr()}), 0x1111u);
    EXPECT_EQ(callx("nvnProgramBuilderGetShaders", {b.addr()}), 0x2222u);
    EXPECT_EQ(callx("nvnProgramBuilderGetShaderCount", {b.addr()}), 3u);  // low 32 bits only
    EXPECT_EQ(callx("nvnProgramBuilderGetSampleShading", {b.addr()}), 0xFFFFFFFFu);  // -1, zero-extended
    EXPECT_EQ(callx("nvnProgramBuilderGetDebugDataHashes", {b.addr()}), 0x3333u);
    call("nvnProgramBuilderSetShaders", {b.addr(), 0xFFFFFFFFu, 0});
    EXPECT_EQ(callx("nvnProgramBuilderGetShaderCount", {b.addr()}), 0xFFFFFFFFu);
}

TEST(NvnNvn2, InitializeFromBuilderRunsBothStepsAndKeepsTheCallersRegisters) {
    nvnh::Obj b(sizeof(ProgBuilder)), prog(sizeof(prog_t));
    alignas(16) static uint8_t control[256];
    const NVNshaderData sd[2] = {{0x10000, control}, {0x20000, nullptr}};
    call("nvnProgramBuilderSetDefaults", {b.addr()});

    // Defaults: initialised with device 0 and no shaders; the answer is the initialisation's.
    Cpu c = direct(nvnp_nvnProgramInitializeFromBuilder, {prog.addr(), b.addr(), 0x77, 0x88});
    EXPECT_EQ(c.x[0], 1u);
    EXPECT_EQ(c.x[1], b.addr());
    EXPECT_EQ(c.x[2], 0x77u);
    EXPECT_EQ(c.x[3], 0x88u);
    EXPECT_EQ(prog.as<prog_t>()->magic, NVN_MAGIC_PROG);
    EXPECT_EQ(prog.as<prog_t>()->nstage, 0u);
    EXPECT_EQ(prog.as<prog_t>()->serial, 0u);

    // A count of 0 never reaches the shader step, however the array is set (that step would take
    // a serial even for no stages).
    call("nvnProgramBuilderSetShaders", {b.addr(), 0, ga(sd)});
    EXPECT_EQ(callx("nvnProgramInitializeFromBuilder", {prog.addr(), b.addr()}), 1u);
    EXPECT_EQ(prog.as<prog_t>()->serial, 0u);

    // Two stages: the shader step runs on the same program.
    call("nvnProgramBuilderSetDevice", {b.addr(), 0x4444});
    call("nvnProgramBuilderSetShaders", {b.addr(), 2, ga(sd)});
    c = direct(nvnp_nvnProgramInitializeFromBuilder, {prog.addr(), b.addr(), 0x99});
    EXPECT_EQ(c.x[0], 1u);
    EXPECT_EQ(c.x[1], b.addr());
    EXPECT_EQ(c.x[2], 0x99u);
    EXPECT_EQ(prog.as<prog_t>()->nstage, 2u);
    EXPECT_NE(prog.as<prog_t>()->serial, 0u);
    EXPECT_EQ(prog.as<prog_t>()->sd[1].data, 0x20000u);

    // A shader step that fails (7 stages) is the answer, and the registers still come back.
    call("nvnProgramBuilderSetShaders", {b.addr(), 7, ga(sd)});
    c = direct(nvnp_nvnProgramInitializeFromBuilder, {prog.addr(), b.addr(), 0x99});
    EXPECT_EQ(c.x[0], 0u);
    EXPECT_EQ(c.x[1], b.addr());
    EXPECT_EQ(c.x[2], 0x99u);
    call("nvnProgramFinalize", {prog.addr()});
}

TEST(NvnNvn2, InitializeFromBuilderNotesBothInnerCalls) {
    // With the gfx trace each procedure's first call is logged: the inner entry points note their
    // own calls, and a count of 0 never reaches SetShaders.
    nvnh::Obj b(sizeof(ProgBuilder)), prog(sizeof(prog_t));
    const NVNshaderData sd[1] = {{0x10000, nullptr}};
    EXPECT_EXIT(exit_with_lines("first call",
                                [&] {
                                    rt_trace |= RT_TRACE_GFX;
                                    call("nvnProgramBuilderSetDefaults", {b.addr()});
                                    call("nvnProgramBuilderSetShaders", {b.addr(), 0, ga(sd)});
                                    call("nvnProgramInitializeFromBuilder", {prog.addr(), b.addr()});
                                }),
                testing::ExitedWithCode(4), "first call [0-9]+: nvnProgramInitialize\n");
    EXPECT_EXIT(exit_with_lines(": nvnProgramSetShaders\n",
                                [&] {
                                    rt_trace |= RT_TRACE_GFX;
                                    call("nvnProgramBuilderSetDefaults", {b.addr()});
                                    call("nvnProgramBuilderSetShaders", {b.addr(), 1, ga(sd)});
                                    call("nvnProgramInitializeFromBuilder", {prog.addr(), b.addr()});
                                }),
                testing::ExitedWithCode(1), "nvnProgramInitializeFromBuilder");
}

TEST(NvnNvn2, QueueDeviceAndWindowValuesAreProcessWide) {
    call("nvnQueueBuilderSetPrimaryQueue", {0x1000, 0xABCD});
    EXPECT_EQ(callx("nvnQueueBuilderGetPrimaryQueue", {0x2000}), 0xABCDu);  // another builder
    call("nvnQueueBuilderSetRayTracingMemorySize", {0x1000, 1u << 20});
    EXPECT_EQ(callx("nvnQueueBuilderGetRayTracingMemorySize", {0x2000}), 1u << 20);
    call("nvnWindowBuilderSetColorSpace", {0x1000, 0xFFFFFFFFu});
    EXPECT_EQ(callx("nvnWindowBuilderGetColorSpace", {0x2000}), 0xFFFFFFFFu);

    // Fixed answers, each written over whatever x0 held.
    for (const char* name : {"nvnQueueGetTotalRayTracingMemoryUsed", "nvnDeviceGetFlags",
                             "nvnDeviceRegisterFastClearColorIndex", "nvnDeviceRegisterFastClearColoriIndex",
                             "nvnDeviceRegisterFastClearColoruiIndex", "nvnDeviceRegisterFastClearDepthIndex",
                             "nvnDeviceRegisterFastClearStencil", "nvnDeviceRegisterFastClearStencilIndex"}) {
        EXPECT_EQ(callx(name, {SENTINEL, 1, 2, 3}), 0u) << name;
    }
    // A sync that was never fenced is not waited for.
    EXPECT_EQ(callx("nvnQueueWaitSync", {SENTINEL, 0x1234}), 1u);
    EXPECT_EQ(callx("nvnDlssNetworkBuilderGetStorageSize", {SENTINEL}), 4096u);
}

TEST(NvnNvn2, HdrMetadataIsCopiedWholeAndSharedByBuildersAndWindows) {
    uint8_t display[NVN2_HDR_BLOCK], content[NVN2_HDR_BLOCK], out[NVN2_HDR_BLOCK];
    for (size_t i = 0; i < sizeof display; i++) display[i] = (uint8_t)(i + 1), content[i] = (uint8_t)(0xF0 - i);
    call("nvnWindowBuilderSetHdrDisplayMetadata", {0x1000, ga(display)});
    call("nvnWindowSetHdrContentMetadata", {0x3000, ga(content)});
    // Another window reads the builder's display block; a builder reads the window's content.
    memset(out, 0, sizeof out);
    call("nvnWindowGetHdrDisplayMetadata", {0x2000, ga(out)});
    EXPECT_EQ(memcmp(out, display, sizeof out), 0);
    call("nvnWindowBuilderGetHdrContentMetadata", {0x4000, ga(out)});
    EXPECT_EQ(memcmp(out, content, sizeof out), 0);
    // A null block neither copies nor changes what is kept; a null output is not written.
    call("nvnWindowSetHdrDisplayMetadata", {0x1000, 0});
    call("nvnWindowBuilderGetHdrDisplayMetadata", {0x1000, ga(out)});
    EXPECT_EQ(memcmp(out, display, sizeof out), 0);
    call("nvnWindowGetHdrContentMetadata", {0x1000, 0});
}

TEST(NvnNvn2, EachHdrKindIsNotedOnce) {
    static uint8_t block[NVN2_HDR_BLOCK];
    for (size_t i = 0; i < sizeof block; i++) block[i] = (uint8_t)i;
    auto sets = [] {
        call("nvnWindowBuilderSetHdrContentMetadata", {0x1000, 0});  // null: no line
        call("nvnWindowBuilderSetHdrContentMetadata", {0x1000, ga(block)});
        call("nvnWindowSetHdrDisplayMetadata", {0x2000, ga(block)});
        call("nvnWindowSetHdrContentMetadata", {0x2000, ga(block)});
        call("nvnWindowBuilderSetHdrDisplayMetadata", {0x1000, ga(block)});
    };
    EXPECT_EXIT(exit_with_lines("nvn2: the game sets", sets), testing::ExitedWithCode(2),
                testing::ContainsRegex("HDR content metadata: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \\(the "
                                       "present stays SDR\\)\n.*HDR display metadata: 00 01"));
    // A null pointer alone logs nothing.
    EXPECT_EXIT(exit_with_lines("nvn2:", [] { call("nvnWindowSetHdrDisplayMetadata", {0x1000, 0}); }),
                testing::ExitedWithCode(0), "");
    // The colour space: its four bytes, least significant first, once.
    EXPECT_EXIT(exit_with_lines("nvn2: the game sets",
                                [] {
                                    call("nvnWindowBuilderSetColorSpace", {0x1000, 0x01020304});
                                    call("nvnWindowBuilderSetColorSpace", {0x1000, 5});
                                }),
                testing::ExitedWithCode(1),
                "\\[host\\] nvn2: the game sets the window's colour space: 04 03 02 01 \\(the present stays SDR\\)\n");
}

TEST(NvnNvn2, ViewportSwizzlesLookAtSixteenEntriesAndNoteOnce) {
    static int32_t sw[21][4];
    for (auto& e : sw) e[0] = 0, e[1] = 2, e[2] = 4, e[3] = 6;
    auto identity = [] {
        call("nvnCommandBufferSetViewportSwizzles", {0x1000, 0, 16, ga(sw)});
        call("nvnCommandBufferSetViewportSwizzles", {0x1000, 0, 0, ga(sw)});
        call("nvnCommandBufferSetViewportSwizzles", {0x1000, 0, 3, 0});
        // 20 identities, then a 21st entry that is not looked at.
        sw[20][0] = 1;
        call("nvnCommandBufferSetViewportSwizzles", {0x1000, 0, 21, ga(sw)});
        sw[20][0] = 0;
    };
    EXPECT_EXIT(exit_with_lines("swizzle", identity), testing::ExitedWithCode(0), "");
    auto two = [] {
        sw[3][0] = 1;
        sw[3][3] = -7;
        sw[5][1] = 0;
        const uint64_t x0 = callx("nvnCommandBufferSetViewportSwizzles", {SENTINEL, 2, 8, ga(sw)});
        if (x0 != SENTINEL) plat_exit(100);
        call("nvnCommandBufferSetViewportSwizzles", {0x1000, 2, 8, ga(sw)});
    };
    EXPECT_EXIT(exit_with_lines("swizzle", two), testing::ExitedWithCode(1),
                "\\[host\\] \\[RED\\] nvn2: viewport 5 swizzle 1 2 4 -7 is not applied \\(first 2, 8 viewports\\)\n");
}

TEST(NvnNvn2, AcceptedProceduresLeaveX0Alone) {
    for (const char* name :
         {"nvnCommandBufferBindShadingRateImage", "nvnCommandBufferSetComputeOverlapMode",
          "nvnCommandBufferSetComputeWorkloadPriority", "nvnCommandBufferSetGeometryProcessingMode",
          "nvnCommandBufferSetRecordingMode", "nvnCommandBufferSetShadingRatePaletteMode",
          "nvnCommandBufferShadingRateImagePalette", "nvnDlssNetworkBuilderSetDevice",
          "nvnDlssNetworkBuilderSetMaxEvaluationEntries", "nvnDlssNetworkBuilderSetStorage",
          "nvnDlssNetworkBuilderSetTextureIDs", "nvnDlssNetworkFinalize", "nvnDlssParametersSetEvaluationIndex",
          "nvnSetExternalDebuggerEnabledNVX"}) {
        EXPECT_EQ(callx(name, {SENTINEL, 1, 2, 3}), SENTINEL) << name;
    }
}

namespace {

struct Declined {
    const char* name;
    const char* why;
};
const Declined kDeclined[] = {
    {"nvnCommandBufferBindAccelerationStructure", "ray tracing is not implemented"},
    {"nvnCommandBufferBindAccelerationStructures", "ray tracing is not implemented"},
    {"nvnCommandBufferBuildAccelerationStructures", "ray tracing is not implemented"},
    {"nvnCommandBufferCompactAccelerationStructure", "ray tracing is not implemented"},
    {"nvnCommandBufferCopyAccelerationStructure", "ray tracing is not implemented"},
    {"nvnCommandBufferRelocateAccelerationStructure", "ray tracing is not implemented"},
    {"nvnCommandBufferDispatchRays", "ray tracing is not implemented: nothing drawn"},
    {"nvnCommandBufferDispatchRaysIndirect", "ray tracing is not implemented: nothing drawn"},
    {"nvnDeviceCalculateAccelerationStructureMemoryRequirements", "ray tracing is not implemented: no sizes written"},
    {"nvnCommandBufferDrawMeshTasks3D", "mesh shaders are not implemented: nothing drawn"},
    {"nvnCommandBufferDrawMeshTasks3DIndirect", "mesh shaders are not implemented: nothing drawn"},
    {"nvnCommandBufferMultiDrawMeshTasks3DIndirect", "mesh shaders are not implemented: nothing drawn"},
    {"nvnCommandBufferMultiDrawMeshTasks3DIndirectCount", "mesh shaders are not implemented: nothing drawn"},
    {"nvnCommandBufferBindTransformFeedbackBuffer", "transform feedback is not implemented"},
    {"nvnCommandBufferBindTransformFeedbackBuffers", "transform feedback is not implemented"},
    {"nvnCommandBufferEndTransformFeedback", "transform feedback is not implemented"},
    {"nvnCommandBufferSetOuterTessellationLevels", "fixed tessellation levels (no control shader) are not implemented"},
    {"nvnCommandBufferSetInnerTessellationLevels", "fixed tessellation levels (no control shader) are not implemented"},
    {"nvnDlssParametersSetMotionVectorScale", "the game's own DLSS is not run (DLAA is the host's)"},
    {"nvnCommandBufferEvaluateDlss",
     "the game's own DLSS is off: nothing evaluated (the host's DLSS, vk_dlaa, runs instead)"},
};

}  // namespace

TEST(NvnNvn2, DeclinedProceduresLogTheirLineOnceAndLeaveX0) {
    // Each called twice: x0 untouched both times, and the child exits with the number of
    // procedures whose exact line was logged exactly once.
    auto body = [] {
        nvnh::setup();
        testing::internal::CaptureStderr();
        for (int round = 0; round < 2; round++)
            for (const Declined& d : kDeclined)
                if (callx(d.name, {SENTINEL, 1, 2}) != SENTINEL) plat_exit(100);
        const std::string text = testing::internal::GetCapturedStderr();
        fputs(text.c_str(), stderr);
        int once = 0;
        for (const Declined& d : kDeclined)
            once += count_lines(text, std::string("[host] [RED] nvn: ") + d.name + " called: " + d.why + "\n") == 1;
        plat_exit(count_lines(text, "[RED]") == 20 ? once : 101);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(20), "");
}

TEST(NvnNvn2, DlssNetworkInitializeFailsEveryTimeAndLogsOnce) {
    auto body = [] {
        for (int i = 0; i < 3; i++)
            if (callx("nvnDlssNetworkInitialize", {SENTINEL, 1}) != 0) plat_exit(100);
    };
    EXPECT_EXIT(exit_with_lines("[RED] nvn: nvnDlssNetworkInitialize called: answered as failed\n", body),
                testing::ExitedWithCode(1), "");
}

}  // namespace nvn_nvn2_test
