// NVN2 extension entry points. The program builder lives in the game's builder object and leads
// to the game's programs through the program module's own entry points. Queue-builder, colour-space
// and HDR values are process-wide, not per object: the last value any builder or window set, read
// back by every one of them and by nothing else in the runtime (the present stays SDR).
//
// Concurrency: any guest thread may call. The two HDR blocks are copied in and out under
// hdr_lock; the three scalar values are relaxed atomic stores and loads. Every log-once decision
// (declined procedures, the swizzle notice, the per-kind notices) is an atomic exchange or
// increment, so each line is logged once however many threads qualify together.
#include "nvn/nvn_nvn2.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "nvn/nvn.h"
#include "platform/platform.h"

namespace {

struct Nvn2State {
    uint64_t primary_queue;
    uint64_t ray_tracing_size;
    int32_t color_space;
    uint8_t hdr_content[NVN2_HDR_BLOCK];
    uint8_t hdr_display[NVN2_HDR_BLOCK];
    PlatMutex hdr_lock;
    uint32_t notes[3];  // settings seen per kind: colour space, HDR content, HDR display
    int32_t swizzle_logged;
};
Nvn2State S;

enum NoteKind { NOTE_COLOR_SPACE, NOTE_HDR_CONTENT, NOTE_HDR_DISPLAY };
const char* const note_text[3] = {"colour space", "HDR content metadata", "HDR display metadata"};

// The first setting of a kind in the process logs its first n bytes.
void note(NoteKind kind, const void* data, size_t n) {
    if (!nvn_log_first(&S.notes[kind], 1)) return;
    char hex[3 * 16 + 1] = {};
    for (size_t i = 0; i < n && i < 16; i++) snprintf(hex + 3 * i, 4, "%02x ", ((const uint8_t*)data)[i]);
    rt_log("nvn2: the game sets the window's %s: %s(the present stays SDR)", note_text[kind], hex);
}

void set_block(uint8_t* block, NoteKind kind, const void* from) {
    if (!from) return;
    uint8_t head[16];
    plat_mutex_lock(&S.hdr_lock);
    memcpy(block, from, NVN2_HDR_BLOCK);
    memcpy(head, block, sizeof head);
    plat_mutex_unlock(&S.hdr_lock);
    note(kind, head, sizeof head);
}

void get_block(const uint8_t* block, void* to) {
    if (!to) return;
    plat_mutex_lock(&S.hdr_lock);
    memcpy(to, block, NVN2_HDR_BLOCK);
    plat_mutex_unlock(&S.hdr_lock);
}

ProgBuilder* builder(Cpu* c) { return (ProgBuilder*)arg_p(c, 0); }

// Logs `line` on the first call of the procedure that owns `flag`.
void decline(int32_t* flag, const char* line) {
    if (__atomic_exchange_n(flag, 1, __ATOMIC_RELAXED) == 0) rt_log("%s", line);
}

}  // namespace

// ---- program builder ----

NVN_ENTRY(nvnProgramBuilderSetDefaults) { memset((void*)builder(c), 0, sizeof(ProgBuilder)); }
NVN_ENTRY(nvnProgramBuilderSetDevice) { builder(c)->device = arg_x(c, 1); }
NVN_ENTRY(nvnProgramBuilderGetDevice) { ret_x(c, builder(c)->device); }
NVN_ENTRY(nvnProgramBuilderSetShaders) {
    builder(c)->count = (int32_t)arg_x(c, 1);
    builder(c)->shaders = arg_x(c, 2);
}
NVN_ENTRY(nvnProgramBuilderGetShaders) { ret_x(c, builder(c)->shaders); }
NVN_ENTRY(nvnProgramBuilderGetShaderCount) { ret_x(c, (uint32_t)builder(c)->count); }
NVN_ENTRY(nvnProgramBuilderSetSampleShading) { builder(c)->sample_shading = (int32_t)arg_x(c, 1); }
NVN_ENTRY(nvnProgramBuilderGetSampleShading) { ret_x(c, (uint32_t)builder(c)->sample_shading); }
NVN_ENTRY(nvnProgramBuilderSetDebugDataHashes) { builder(c)->hashes = arg_x(c, 1); }
NVN_ENTRY(nvnProgramBuilderGetDebugDataHashes) { ret_x(c, builder(c)->hashes); }

// Runs the program module's Initialize and SetShaders entry points on this Cpu, each noting its
// own call, and gives the caller back its x1 and x2.
NVN_ENTRY(nvnProgramInitializeFromBuilder) {
    const uint64_t program = c->x[0], x1 = c->x[1], x2 = c->x[2];
    const ProgBuilder b = *(const ProgBuilder*)arg_p(c, 1);
    c->x[1] = b.device;
    nvnp_nvnProgramInitialize(c);
    uint64_t answer = (uint8_t)c->x[0];
    if (answer != 0 && b.count != 0) {
        c->x[0] = program;
        c->x[1] = (uint32_t)b.count;
        c->x[2] = b.shaders;
        nvnp_nvnProgramSetShaders(c);
        answer = (uint8_t)c->x[0];
    }
    c->x[1] = x1;
    c->x[2] = x2;
    ret_x(c, answer);
}

// ---- queue builder, queue and device ----

NVN_ENTRY(nvnQueueBuilderSetPrimaryQueue) { __atomic_store_n(&S.primary_queue, arg_x(c, 1), __ATOMIC_RELAXED); }
NVN_ENTRY(nvnQueueBuilderGetPrimaryQueue) { ret_x(c, __atomic_load_n(&S.primary_queue, __ATOMIC_RELAXED)); }
NVN_ENTRY(nvnQueueBuilderSetRayTracingMemorySize) {
    __atomic_store_n(&S.ray_tracing_size, arg_x(c, 1), __ATOMIC_RELAXED);
}
NVN_ENTRY(nvnQueueBuilderGetRayTracingMemorySize) { ret_x(c, __atomic_load_n(&S.ray_tracing_size, __ATOMIC_RELAXED)); }
NVN_ENTRY(nvnQueueGetTotalRayTracingMemoryUsed) { ret_x(c, 0); }
NVN_ENTRY(nvnQueueWaitSync) { ret_x(c, 1); }
NVN_ENTRY(nvnDeviceGetFlags) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearColorIndex) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearColoriIndex) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearColoruiIndex) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearDepthIndex) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearStencil) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearStencilIndex) { ret_x(c, 0); }

// ---- window colour space and HDR metadata ----

NVN_ENTRY(nvnWindowBuilderSetColorSpace) {
    const int32_t space = (int32_t)arg_x(c, 1);
    __atomic_store_n(&S.color_space, space, __ATOMIC_RELAXED);
    const uint8_t bytes[4] = {(uint8_t)space, (uint8_t)(space >> 8), (uint8_t)(space >> 16), (uint8_t)(space >> 24)};
    note(NOTE_COLOR_SPACE, bytes, sizeof bytes);
}
NVN_ENTRY(nvnWindowBuilderGetColorSpace) { ret_x(c, (uint32_t)__atomic_load_n(&S.color_space, __ATOMIC_RELAXED)); }
NVN_ENTRY(nvnWindowBuilderSetHdrContentMetadata) { set_block(S.hdr_content, NOTE_HDR_CONTENT, arg_p(c, 1)); }
NVN_ENTRY(nvnWindowSetHdrContentMetadata) { set_block(S.hdr_content, NOTE_HDR_CONTENT, arg_p(c, 1)); }
NVN_ENTRY(nvnWindowBuilderSetHdrDisplayMetadata) { set_block(S.hdr_display, NOTE_HDR_DISPLAY, arg_p(c, 1)); }
NVN_ENTRY(nvnWindowSetHdrDisplayMetadata) { set_block(S.hdr_display, NOTE_HDR_DISPLAY, arg_p(c, 1)); }
NVN_ENTRY(nvnWindowBuilderGetHdrContentMetadata) { get_block(S.hdr_content, arg_p(c, 1)); }
NVN_ENTRY(nvnWindowGetHdrContentMetadata) { get_block(S.hdr_content, arg_p(c, 1)); }
NVN_ENTRY(nvnWindowBuilderGetHdrDisplayMetadata) { get_block(S.hdr_display, arg_p(c, 1)); }
NVN_ENTRY(nvnWindowGetHdrDisplayMetadata) { get_block(S.hdr_display, arg_p(c, 1)); }

// ---- accepted without effect ----

NVN_ENTRY(nvnCommandBufferBindShadingRateImage) {}
NVN_ENTRY(nvnCommandBufferSetComputeOverlapMode) {}
NVN_ENTRY(nvnCommandBufferSetComputeWorkloadPriority) {}
NVN_ENTRY(nvnCommandBufferSetGeometryProcessingMode) {}
NVN_ENTRY(nvnCommandBufferSetRecordingMode) {}
NVN_ENTRY(nvnCommandBufferSetShadingRatePaletteMode) {}
NVN_ENTRY(nvnCommandBufferShadingRateImagePalette) {}
NVN_ENTRY(nvnDlssNetworkBuilderSetDevice) {}
NVN_ENTRY(nvnDlssNetworkBuilderSetMaxEvaluationEntries) {}
NVN_ENTRY(nvnDlssNetworkBuilderSetStorage) {}
NVN_ENTRY(nvnDlssNetworkBuilderSetTextureIDs) {}
NVN_ENTRY(nvnDlssNetworkFinalize) {}
NVN_ENTRY(nvnDlssParametersSetEvaluationIndex) {}
NVN_ENTRY(nvnSetExternalDebuggerEnabledNVX) {}
NVN_ENTRY(nvnDlssNetworkBuilderGetStorageSize) { ret_x(c, 4096); }

// ---- declined: one "[RED]" line each, on the first call ----

#define NVN2_DECLINE(name, why)                                          \
    NVN_ENTRY(name) {                                                    \
        static int32_t logged;                                           \
        decline(&logged, "[RED] nvn: " #name " called: " why);           \
    }
#define NVN2_RT "ray tracing is not implemented"
#define NVN2_MESH "mesh shaders are not implemented: nothing drawn"
#define NVN2_XFB "transform feedback is not implemented"
#define NVN2_TESS "fixed tessellation levels (no control shader) are not implemented"

NVN2_DECLINE(nvnCommandBufferBindAccelerationStructure, NVN2_RT)
NVN2_DECLINE(nvnCommandBufferBindAccelerationStructures, NVN2_RT)
NVN2_DECLINE(nvnCommandBufferBuildAccelerationStructures, NVN2_RT)
NVN2_DECLINE(nvnCommandBufferCompactAccelerationStructure, NVN2_RT)
NVN2_DECLINE(nvnCommandBufferCopyAccelerationStructure, NVN2_RT)
NVN2_DECLINE(nvnCommandBufferRelocateAccelerationStructure, NVN2_RT)
NVN2_DECLINE(nvnCommandBufferDispatchRays, NVN2_RT ": nothing drawn")
NVN2_DECLINE(nvnCommandBufferDispatchRaysIndirect, NVN2_RT ": nothing drawn")
NVN2_DECLINE(nvnDeviceCalculateAccelerationStructureMemoryRequirements, NVN2_RT ": no sizes written")
NVN2_DECLINE(nvnCommandBufferDrawMeshTasks3D, NVN2_MESH)
NVN2_DECLINE(nvnCommandBufferDrawMeshTasks3DIndirect, NVN2_MESH)
NVN2_DECLINE(nvnCommandBufferMultiDrawMeshTasks3DIndirect, NVN2_MESH)
NVN2_DECLINE(nvnCommandBufferMultiDrawMeshTasks3DIndirectCount, NVN2_MESH)
NVN2_DECLINE(nvnCommandBufferBindTransformFeedbackBuffer, NVN2_XFB)
NVN2_DECLINE(nvnCommandBufferBindTransformFeedbackBuffers, NVN2_XFB)
NVN2_DECLINE(nvnCommandBufferEndTransformFeedback, NVN2_XFB)
NVN2_DECLINE(nvnCommandBufferSetOuterTessellationLevels, NVN2_TESS)
NVN2_DECLINE(nvnCommandBufferSetInnerTessellationLevels, NVN2_TESS)
NVN2_DECLINE(nvnDlssParametersSetMotionVectorScale, "the game's own DLSS is not run (DLAA is the host's)")
NVN2_DECLINE(nvnCommandBufferEvaluateDlss,
             "the game's own DLSS is off: nothing evaluated (the host's DLSS, vk_dlaa, runs instead)")

// The console's failure answer, on every call.
NVN_ENTRY(nvnDlssNetworkInitialize) {
    static int32_t logged;
    decline(&logged, "[RED] nvn: nvnDlssNetworkInitialize called: answered as failed");
    ret_x(c, 0);
}

// Records nothing; the first non-identity entry among the first 16 is noted once per process.
NVN_ENTRY(nvnCommandBufferSetViewportSwizzles) {
    const int32_t first = (int32_t)arg_x(c, 1), count = (int32_t)arg_x(c, 2);
    const int32_t* sw = (const int32_t*)arg_p(c, 3);
    if (!sw || count <= 0) return;
    const int n = count < NVN2_SWIZZLES_LOOKED_AT ? count : NVN2_SWIZZLES_LOOKED_AT;
    for (int i = 0; i < n; i++) {
        const int32_t* e = sw + 4 * i;
        if (e[0] == 0 && e[1] == 2 && e[2] == 4 && e[3] == 6) continue;
        if (__atomic_exchange_n(&S.swizzle_logged, 1, __ATOMIC_RELAXED) == 0)
            rt_log("[RED] nvn2: viewport %d swizzle %d %d %d %d is not applied (first %d, %d viewports)",
                   (int32_t)((uint32_t)first + (uint32_t)i), e[0],
                   e[1], e[2], e[3], first, count);
        return;
    }
}
