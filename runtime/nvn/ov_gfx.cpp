// The graphics driver's start-up (nv::), the video interface (nn::vi) and the NVN bootstrap
// loader. The three video-interface objects are made once under the module's reader-writer lock
// and read under its shared lock; the driver flag is written under the same lock.
#include "nvn/ov_gfx.h"

#include <cmath>
#include <cstring>

#include "base/cfg.h"
#include "core/game_abi.h"
#include "nvn/gfx_vsync.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "nvn/nvn.h"
#include "services/ov_ldn.h"
#include "services/ov_resolution.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

// The lock guards initialized, vi_ready and the three object addresses. The logged and reported
// fields stay outside it: they are changed only by relaxed atomic operations, which is enough
// because they guard no other data.
struct Gfx {
    PlatMutex lock;
    int32_t initialized;
    int32_t vi_ready;
    uint64_t display, layer, window;
    int32_t hdr_logged, buffer_logged, nvn_reported;
    int32_t metadata_logged[8];  // by return address modulo 8
};
Gfx G;

// Takes the address of a field in G, not its value, so that the read itself happens under the
// shared lock. The answer is 0 until ov_vi_initialize has run, and callers treat 0 as not
// initialised.
uint64_t object(const uint64_t* which) {
    plat_mutex_lock_shared(&G.lock);
    const uint64_t v = G.vi_ready ? *which : 0;
    plat_mutex_unlock_shared(&G.lock);
    return v;
}

// The block's address serves as the handle given to the game; nothing here writes or reads its
// contents. Separate blocks give the display, layer and window distinct values, which the handle
// checks below depend on.
uint64_t new_object() {
    void* p = mem_kernel_alloc(64, 16);
    if (!p) rt_fatal("vi: no kernel memory for the display objects");
    return (uint64_t)(uintptr_t)p;
}

// ---- nv ----

void ov_nv_initialize_graphics(Cpu* c) {
    const uint64_t mem = arg_x(c, 0), size = arg_x(c, 1);
    // Address and size must both be zero or both be set: 0 with 0 passes, while 0 with 0x1000
    // stops the program.
    if ((mem == 0) != (size == 0))
        rt_fatal("nv::InitializeGraphics: graphics work memory %#llx with size %#llx", (unsigned long long)mem,
                 (unsigned long long)size);
    // Only the fact of the call is kept, for ov_nv_init_check; the memory range goes to the log
    // and is not stored.
    plat_mutex_lock(&G.lock);
    G.initialized = 1;
    plat_mutex_unlock(&G.lock);
    rt_log("nv: graphics work memory %#llx+%#llx recorded", (unsigned long long)mem, (unsigned long long)size);
}

void ov_nv_init_check(Cpu* c) {
    plat_mutex_lock_shared(&G.lock);
    const int ready = G.initialized;
    plat_mutex_unlock_shared(&G.lock);
    // x30 holds the return address, and AArch64 instructions are 4 bytes long, so x30 - 4 is the
    // call itself and the message names the calling place.
    if (!ready)
        rt_fatal("nv::InitCheck from %s: graphics are not initialised (no nv::InitializeGraphics yet)",
                 ldr_describe_text(c->x[30] - 4).s);
}

// ---- vi ----

void ov_vi_initialize(Cpu*) {
    // The exclusive lock spans both the test and the creation, so two threads initialising at once
    // cannot make two sets. Later calls keep the first set, as nothing here clears vi_ready.
    plat_mutex_lock(&G.lock);
    if (!G.vi_ready) {
        G.display = new_object();
        G.layer = new_object();
        G.window = new_object();
        G.vi_ready = 1;
    }
    plat_mutex_unlock(&G.lock);
}

void ov_vi_open_default_display(Cpu* c) {
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    const uint64_t d = object(&G.display);
    // On failure the output is left unwritten, so the game must look at the result before using
    // it.
    if (!out || !d) {
        ret_x(c, VI_RESULT_UNAVAILABLE);
        return;
    }
    *out = d;
    ret_x(c, 0);
}

void ov_vi_create_layer(Cpu* c) {
    // Runs ahead of the argument checks, so it is also reached by a call that then fails.
    ov_resolution_layer(c);
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    const uint64_t d = object(&G.display);
    // The test of d is needed beside the comparison: before initialisation d is 0, and a null
    // display argument would otherwise match it. The later lookup of the layer takes the lock
    // again but cannot yield 0, since vi_ready stays set once seen.
    if (!out || !d || arg_x(c, 1) != d) {
        ret_x(c, VI_RESULT_UNAVAILABLE);
        return;
    }
    *out = object(&G.layer);
    ret_x(c, 0);
}

void ov_vi_get_native_window(Cpu* c) {
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    const uint64_t l = object(&G.layer);
    // Same rule as for the display: l is tested on its own so that a null layer cannot match an
    // uninitialised one.
    if (!out || !l || arg_x(c, 1) != l) {
        ret_x(c, VI_RESULT_UNAVAILABLE);
        return;
    }
    *out = object(&G.window);
    ret_x(c, 0);
}

void ov_vi_get_display_vsync_event(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    const uint64_t d = object(&G.display);
    if (!ev || !d || arg_x(c, 1) != d) {
        ret_x(c, VI_RESULT_UNAVAILABLE);
        return;
    }
    // The kernel bind comes first, so it has already been made when the vsync side receives the
    // event's address.
    kern_bind_system_event(c, ev, 1);
    gfx_vsync_bind(ev);
    ret_x(c, 0);
}

void ov_nvn_bootstrap_loader(Cpu* c) {
    const char* name = (const char*)arg_p(c, 0);
    // Gives the boot report and the lookup a real string even when the game passes null.
    if (!name) name = "(null)";
    // The exchange returns the old value, so only the first lookup is reported. With boot off the
    // flag is not touched.
    if (rt_config()->boot && !__atomic_exchange_n(&G.nvn_reported, 1, __ATOMIC_RELAXED))
        rt_boot_event("nvn", c, name);
    ret_x(c, nvn_proc_address(name));
}

void ov_vi_hdr_status(Cpu* c) {
    const int on = cfg_on("KEZ_HDR");
    // The peak is 0 whenever HDR is off; otherwise it is rounded to the nearest whole number,
    // 1000.5 becoming 1001. It is stored in 16 bits, so the setting must stay at or below 65535.
    const int peak = on ? (int)lround(cfg_described_real("KEZ_HDR_PEAK_NITS")) : 0;
    if (uint8_t* p = (uint8_t*)arg_p(c, 0)) *p = (uint8_t)on;
    if (int32_t* p = (int32_t*)arg_p(c, 1)) *p = on;
    if (uint16_t* p = (uint16_t*)arg_p(c, 2)) *p = (uint16_t)peak;
    // Logs the first answer only, though the settings are read again on each call.
    if (!__atomic_exchange_n(&G.hdr_logged, 1, __ATOMIC_RELAXED))
        rt_log("vi: QueryDisplayHdrStatus: HDR %s (format %d, peak %d nits)", on ? "on" : "off", on, peak);
    ret_x(c, 0);
}

void ov_vi_hdr_paper_white(Cpu* c) {
    // The presenter's own number, so that the game and the picture agree.
    const int v = (int)lround(cfg_described_real("KEZ_HDR_PAPER_WHITE"));
    if (uint16_t* p = (uint16_t*)arg_p(c, 0)) *p = (uint16_t)v;
    ret_x(c, 0);
}

void ov_vi_vrr_supported(Cpu* c) {
    if (uint8_t* p = (uint8_t*)arg_p(c, 0)) *p = 0;
    ret_x(c, 0);
}

// The layer HDR metadata calls: accepted, not applied.
void ov_vi_hdr_metadata(Cpu* c) {
    // One handler serves eight metadata calls and cannot tell which one it is answering, so the
    // log gives the return address and prints both integer and floating-point argument registers.
    const uint64_t from = c->x[30];
    // The add returns the count before it, so the first two calls that land in a slot are logged.
    if (__atomic_fetch_add(&G.metadata_logged[from % 8], 1, __ATOMIC_RELAXED) < 2)
        rt_log("vi: layer HDR metadata from %#llx: %#llx %#llx %#llx / %g %g %g", (unsigned long long)from,
               (unsigned long long)arg_x(c, 1), (unsigned long long)arg_x(c, 2), (unsigned long long)arg_x(c, 3),
               (double)arg_s(c, 0), (double)arg_s(c, 1), (double)arg_s(c, 2));
    ret_x(c, 0);
}

void ov_vi_buffer_max_resolution(Cpu* c) {
    static const char* const NAMES[] = {"1280x720", "1920x1080", "2560x1440", "3840x2160"};
    const int lines = ov_resolution_lines();
    // Picks the largest mode no taller than the configured lines, with 0 as the floor: 1079 gives
    // 0, 1080 gives 1, 1600 gives 2 and 2160 gives 3. NAMES must keep this order, as v indexes it.
    const uint32_t v = lines > 2159 ? 3 : lines > 1439 ? 2 : lines > 1079 ? 1 : 0;
    if (!__atomic_exchange_n(&G.buffer_logged, 1, __ATOMIC_RELAXED))
        rt_log("vi: QueryDisplayBufferMaxResolution: %u (%s)", v, NAMES[v]);
    if (uint32_t* p = (uint32_t*)arg_p(c, 0)) *p = v;
    ov_resolution_apply(c);
    ret_x(c, 0);
}

// Every NVN procedure has its host address before the game runs.
[[gnu::constructor]] void ov_nvn_procs_register() { nvn_procs_register(); }

}  // namespace

// RT_OVERRIDE is given the mangled symbol, which encodes the parameter types, so another overload
// needs its own entry; RT_OVERRIDE_NAMED is given the plain qualified name.
RT_OVERRIDE("_ZN2nv18InitializeGraphicsEPvm", ov_nv_initialize_graphics);
RT_OVERRIDE("_ZN2nv9InitCheckEv", ov_nv_init_check);
RT_OVERRIDE_NAMED("nv::SetGraphicsAllocator", nothing);
RT_OVERRIDE_NAMED("nv::SetGraphicsDevtoolsAllocator", nothing);
RT_OVERRIDE("_ZN2nn2vi10InitializeEv", ov_vi_initialize);
RT_OVERRIDE("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", ov_vi_open_default_display);
RT_OVERRIDE("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", ov_vi_create_layer);
RT_OVERRIDE("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", ov_vi_get_native_window);
RT_OVERRIDE("_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", ov_vi_get_display_vsync_event);
RT_OVERRIDE("nvnBootstrapLoader", ov_nvn_bootstrap_loader);
RT_OVERRIDE("_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE", ov_vi_hdr_status);
RT_OVERRIDE("_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE", ov_vi_hdr_paper_white);
RT_OVERRIDE("_ZN2nn2vi24QueryDisplayVrrSupportedEPbPKNS0_7DisplayE", ov_vi_vrr_supported);
RT_OVERRIDE("_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE",
            ov_vi_buffer_max_resolution);
// Closing, destroying and finalising leave G as it is, so the handles stay valid and a later open
// or create returns the same addresses.
RT_OVERRIDE("_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", nothing);
RT_OVERRIDE("_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", nothing);
RT_OVERRIDE("_ZN2nn2vi8FinalizeEv", nothing);
RT_OVERRIDE("_ZN2nn2vi23SetDisplayVrrCapabilityEPNS0_7DisplayEb", ok);
RT_OVERRIDE_NAMED("nn::vi::SetLayerNextHdrAdjustableBezierMetadata", ov_vi_hdr_metadata);
RT_OVERRIDE_NAMED("nn::vi::SetLayerNextHdrContentGamutMetadata", ov_vi_hdr_metadata);
RT_OVERRIDE_NAMED("nn::vi::SetLayerNextHdrExtendedContentLuminanceRangeMetadata", ov_vi_hdr_metadata);
RT_OVERRIDE_NAMED("nn::vi::SetLayerNextHdrStandardContentLuminanceRangeMetadata", ov_vi_hdr_metadata);
RT_OVERRIDE_NAMED("nn::vi::SetLayerNextHdrToSdrToneMappingMetadata", ov_vi_hdr_metadata);
RT_OVERRIDE_NAMED("nn::vi::ClearLayerNextHdrAdjustableBezierMetadata", ov_vi_hdr_metadata);
RT_OVERRIDE_NAMED("nn::vi::ClearLayerNextHdrContentGamutMetadata", ov_vi_hdr_metadata);
RT_OVERRIDE_NAMED("nn::vi::ClearLayerNextHdrToSdrToneMappingMetadata", ov_vi_hdr_metadata);
