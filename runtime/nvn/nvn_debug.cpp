// NVN procedures that keep no state: debug labels, groups, markers and checkpoints (dropped), the
// device's timestamps, and command-buffer procedures for fixed-function features the replay does
// not apply, accepted without an op record; seven of them log one line on the first call that
// asks for something not applied. The memory pool's size and invalidation live with the pools.
//
// Concurrency: any guest thread may call; the only shared words are the log counters, raised with
// relaxed atomic increments (and no more once they reach 1) so that exactly one qualifying call
// logs.
#include "nvn/nvn_debug.h"

#include "core/game_abi.h"
#include "base/log.h"
#include "nvn/nvn.h"

namespace {

// True for the first qualifying call of the procedure that owns `counter`.
bool first_time(uint32_t* counter) { return nvn_log_first(counter, 1); }

}  // namespace

// ---- accepted and dropped ----

NVN_ENTRY(nvnDeviceSetDebugLabel) {}
NVN_ENTRY(nvnQueueSetDebugLabel) {}
NVN_ENTRY(nvnWindowSetDebugLabel) {}
NVN_ENTRY(nvnProgramSetDebugLabel) {}
NVN_ENTRY(nvnMemoryPoolSetDebugLabel) {}
NVN_ENTRY(nvnTexturePoolSetDebugLabel) {}
NVN_ENTRY(nvnSamplerPoolSetDebugLabel) {}
NVN_ENTRY(nvnBufferSetDebugLabel) {}
NVN_ENTRY(nvnTextureSetDebugLabel) {}
NVN_ENTRY(nvnSamplerSetDebugLabel) {}
NVN_ENTRY(nvnCommandBufferSetDebugLabel) {}
NVN_ENTRY(nvnSyncSetDebugLabel) {}
NVN_ENTRY(nvnCommandBufferPushDebugGroupStatic) {}
NVN_ENTRY(nvnCommandBufferPushDebugGroupDynamic) {}
NVN_ENTRY(nvnCommandBufferPushDebugGroup) {}
NVN_ENTRY(nvnCommandBufferPopDebugGroup) {}
NVN_ENTRY(nvnCommandBufferPopDebugGroupId) {}
NVN_ENTRY(nvnCommandBufferInsertDebugMarkerStatic) {}
NVN_ENTRY(nvnCommandBufferInsertDebugMarkerDynamic) {}
NVN_ENTRY(nvnCommandBufferInsertDebugMarker) {}
NVN_ENTRY(nvnCommandBufferInsertCheckpointStatic) {}
NVN_ENTRY(nvnCommandBufferInsertCheckpointDynamic) {}
NVN_ENTRY(nvnCommandBufferPushDebugGroupCompute) {}
NVN_ENTRY(nvnCommandBufferPushDebugGroupGraphics) {}
NVN_ENTRY(nvnCommandBufferPopDebugGroupCompute) {}
NVN_ENTRY(nvnCommandBufferPopDebugGroupGraphics) {}
NVN_ENTRY(nvnCommandBufferInsertDebugMarkerCompute) {}
NVN_ENTRY(nvnCommandBufferInsertDebugMarkerGraphics) {}
NVN_ENTRY(nvnDeviceSetAutomaticCheckpointsMask) {}
NVN_ENTRY(nvnDeviceSetAutomaticCheckpointsEnable) {}
NVN_ENTRY(nvnDeviceSetAutomaticCheckpointsByDebugGroup) {}
NVN_ENTRY(nvnDeviceSetCheckpointCallStacksEnable) {}
NVN_ENTRY(nvnDeviceIsExternalDebuggerAttached) { ret_x(c, 0); }

// ---- timestamps ----

NVN_ENTRY(nvnDeviceGetCurrentTimestampInNanoseconds) { ret_x(c, rt_ticks() * NVN_NS_PER_TICK); }
// A null counter report answers 0 rather than reading address 0.
NVN_ENTRY(nvnDeviceGetTimestampInNanoseconds) {
    const NVNcounterData* d = (const NVNcounterData*)arg_p(c, 1);
    ret_x(c, d ? d->timestamp * NVN_NS_PER_TICK : 0);
}

// ---- command-buffer procedures that record nothing ----

NVN_ENTRY(nvnCommandBufferSetLineWidth) {
    static uint32_t n;
    const float w = arg_s(c, 0);
    if (!(w == 1.0f) && first_time(&n)) rt_log("nvn: SetLineWidth %g: lines are drawn 1 pixel wide", (double)w);
}
NVN_ENTRY(nvnCommandBufferSetConservativeRasterEnable) {
    static uint32_t n;
    if (nvn_arg_bool(c, 1) && first_time(&n)) rt_log("nvn: conservative rasterisation requested: drawn normally");
}
NVN_ENTRY(nvnCommandBufferSetConservativeRasterMode) {
    static uint32_t n;
    const int32_t mode = (int32_t)arg_x(c, 1);
    if (mode != 0 && first_time(&n)) rt_log("nvn: conservative rasterisation mode %d requested: drawn normally", mode);
}
NVN_ENTRY(nvnCommandBufferSetExclusiveScissors) {
    static uint32_t n;
    const int32_t count = (int32_t)arg_x(c, 2);
    if (count >= 1 && first_time(&n)) rt_log("nvn: exclusive scissors (%d) requested: ignored", count);
}
NVN_ENTRY(nvnCommandBufferSetSampleMask) {
    static uint32_t n;
    const uint32_t mask = (uint32_t)arg_x(c, 1);
    if ((mask & 0xFFFF) != 0xFFFF && first_time(&n))
        rt_log("nvn: SetSampleMask %#x: fixed-function sample mask not applied", mask);
}
NVN_ENTRY(nvnCommandBufferSetDepthBounds) {
    static uint32_t n;
    const float lo = arg_s(c, 0), hi = arg_s(c, 1);
    if (nvn_arg_bool(c, 1) && (lo > 0.0f || hi < 1.0f) && first_time(&n))
        rt_log("nvn: SetDepthBounds [%g, %g]: depth-bounds test not applied (fragments outside the range are kept)",
               (double)lo, (double)hi);
}
NVN_ENTRY(nvnCommandBufferSetProvokingVertexMode) {
    static uint32_t n;
    const int32_t mode = (int32_t)arg_x(c, 1);
    if (mode != 0 && first_time(&n))
        rt_log("nvn: SetProvokingVertexMode %d: provoking-vertex conversion not implemented", mode);
}
NVN_ENTRY(nvnCommandBufferSetConservativeRasterDilate) {}
NVN_ENTRY(nvnCommandBufferSetAlphaRef) {}
NVN_ENTRY(nvnCommandBufferSetTiledCacheAction) {}
NVN_ENTRY(nvnCommandBufferSetTiledCacheTileSize) {}
NVN_ENTRY(nvnCommandBufferSetSubpixelPrecisionBias) {}
NVN_ENTRY(nvnCommandBufferDiscardColor) {}
NVN_ENTRY(nvnCommandBufferDiscardDepthStencil) {}
NVN_ENTRY(nvnCommandBufferSaveZCullData) {}
NVN_ENTRY(nvnCommandBufferRestoreZCullData) {}
NVN_ENTRY(nvnCommandBufferOverrideSubtileSize) {}
NVN_ENTRY(nvnCommandBufferSetZCullZF32CompressionEnable) {}

// The game's signature of this one is not known, so no answer can be given safely.
NVN_ENTRY(nvnProgramGetSubtileSize) { rt_fatal("nvn: nvnProgramGetSubtileSize: signature not identified"); }
