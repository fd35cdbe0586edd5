// NVN device and device builder: the device record in the game's NVNdevice storage, the 96 device
// properties, texture, image and sampler handles, and the depth and window-origin modes.
//
// No lock: the device procedures touch only the object they are given. The depth mode and the
// once-per-property log flags are process words shared by threads, read and written as relaxed
// atomics (a race can only repeat a log line).
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "base/rt.h"

namespace {

constexpr int NPROPS = 96;
const int32_t devinfo[NPROPS] = {
    55,    15,    14,    65536,   256,  8,     16,        4,      // 0x00
    16,    32,    16,    4,       4,    4,     16,        32,     // 0x08
    32,    256,   256,   4,       8,    512,   256,       2,      // 0x10
    256,   4096,  131072, 16,     1536, 1024,  64,        1536,   // 0x18
    65535, 65535, 65535, 8,       1048576, 4096, 16,      4096,   // 0x20
    1,     1,     1,     262144,  15,   2048,  1,         1,      // 0x28
    14,    5,     1,     8,       8,    4,     32,        128,    // 0x30
    32,    128,   65536, 1,       4,    16384, 134217728, 2048,   // 0x38
    16384, 16384, 1,     1,       1,    1,     5,         1,      // 0x40
    1,     1,     1,     1,       1,    16,    1024,      32,     // 0x48
    4096,  65536, 65536, 256,     16384, 262144, 4096,    1,      // 0x50
    4,     2,     0,     4096,    16384, 4096, 128,       4096,   // 0x58
};

uint8_t g_prop_logged[NPROPS];
int32_t g_depth_minus_w;

dev_t_* dev(Cpu* c) { return (dev_t_*)arg_p(c, 0); }
uint32_t arg_u32(Cpu* c, int i) { return (uint32_t)arg_x(c, i); }
int64_t arg_i32(Cpu* c, int i) { return (int32_t)arg_x(c, i); }

}  // namespace

int nvn_depth_minus_w() { return __atomic_load_n(&g_depth_minus_w, __ATOMIC_RELAXED); }

NVN_ENTRY(nvnDeviceBuilderSetDefaults) { ((dev_builder_t*)arg_p(c, 0))->flags = 0; }

NVN_ENTRY(nvnDeviceBuilderSetFlags) { ((dev_builder_t*)arg_p(c, 0))->flags = arg_u32(c, 1); }

NVN_ENTRY(nvnDeviceInitialize) {
    dev_t_* d = dev(c);
    const dev_builder_t* b = (const dev_builder_t*)arg_p(c, 1);
    *d = dev_t_{};
    d->magic = NVN_MAGIC_DEV;
    d->flags = b ? b->flags : 0;
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: DeviceInitialize %p flags %#x, back end %s", (void*)d, d->flags, gfx_backend()->name);
    ret_x(c, 1);
}

NVN_ENTRY(nvnDeviceFinalize) { dev(c)->magic = 0; }

NVN_ENTRY(nvnDeviceGetInteger) {
    uint32_t p = arg_u32(c, 1);
    if (p >= NPROPS) rt_fatal("nvn: unsupported NVN device property %#x", p);
    int32_t v = devinfo[p];
    if (int32_t* out = (int32_t*)arg_p(c, 2)) *out = v;
    bool first = !__atomic_load_n(&g_prop_logged[p], __ATOMIC_RELAXED) &&
                 !__atomic_exchange_n(&g_prop_logged[p], (uint8_t)1, __ATOMIC_RELAXED);
    // The first query of each property always; every query under the gfx trace (once each).
    if (first || (rt_trace & RT_TRACE_GFX)) rt_log("nvn: DeviceGetInteger %#x -> %d", p, v);
}

NVN_ENTRY(nvnDeviceRegisterFastClearColor) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearColori) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearColorui) { ret_x(c, 0); }
NVN_ENTRY(nvnDeviceRegisterFastClearDepth) { ret_x(c, 0); }

NVN_ENTRY(nvnDeviceGetTextureHandle) {
    uint32_t tex = arg_u32(c, 1), samp = arg_u32(c, 2);
    if (tex > 0xFFFFF || samp >= 4096) rt_fatal("nvn: texture handle ids out of range %d/%d", (int)tex, (int)samp);
    ret_x(c, (uint64_t)samp << 20 | tex);
}

NVN_ENTRY(nvnDeviceGetTexelFetchHandle) {
    uint32_t tex = arg_u32(c, 1);
    if (tex >= 0x100000) rt_fatal("nvn: texel fetch id out of range %d", (int)tex);
    ret_x(c, tex);
}

NVN_ENTRY(nvnDeviceGetImageHandle) { ret_x(c, (uint64_t)arg_i32(c, 1)); }
NVN_ENTRY(nvnDeviceGetSeparateTextureHandle) { ret_x(c, (uint64_t)arg_i32(c, 1)); }
NVN_ENTRY(nvnDeviceGetSeparateSamplerHandle) { ret_x(c, (uint64_t)arg_i32(c, 1) << 20); }

NVN_ENTRY(nvnDeviceInstallDebugCallback) {
    dev_t_* d = dev(c);
    d->dbg_cb = nvn_arg_bool(c, 3) ? arg_p(c, 1) : nullptr;
    d->dbg_data = arg_p(c, 2);
}

NVN_ENTRY(nvnDeviceSetWindowOriginMode) {
    uint32_t mode = arg_u32(c, 1);
    dev(c)->origin = mode;
    if (rt_trace & RT_TRACE_GFX) rt_log("nvn: window origin %s", mode ? "upper left (as D3D and Vulkan)" : "lower left (GL)");
}

NVN_ENTRY(nvnDeviceSetDepthMode) {
    uint32_t mode = arg_u32(c, 1);
    dev(c)->depth_mode = mode;
    __atomic_store_n(&g_depth_minus_w, mode == NVN_DEPTH_MODE_NEAR_IS_MINUS_W ? 1 : 0, __ATOMIC_RELAXED);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: depth mode %s",
               mode ? "near is 0 (as D3D and Vulkan)" : "near is -w (GL): vertex shaders map z to (z+w)/2");
}

NVN_ENTRY(nvnDeviceFinalizeCommandHandle) {}
