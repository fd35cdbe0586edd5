// DLSS and DLAA through NGX. The driver's NGX core is loaded at run time, never linked; without
// it (or without DLSS) everything here stays off and the game's own FXAA or SMAA is in place.
// Per frame, the camera motion vectors and masks are made by compute passes in the replay's
// command buffer, NGX records DLSS's evaluation into it, and the result goes back to the game.
#include "present/vk_dlaa.h"

#include <cmath>
#include <cstring>
#include <cwchar>

#include "base/cfg.h"
#include "fxaa_off.spv.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "base/log.h"
#include "services/ov_resolution.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "dlaa_mask.spv.h"
#include "dlaa_mv.spv.h"
#include "base/rt.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_mvobj.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/replay/vk_usnap.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_kit.h"

const char* vk_dlaa_core_name = "libnvidia-ngx.so.1";
uint64_t vk_dlaa_fxaa_hash = 0x58e0efdd02dcb671ull;

namespace {

using NgxResult = int32_t;
bool failed(NgxResult r) { return ((uint32_t)r & 0xFFF00000u) == 0xBAD00000u; }

struct NgxParam;
using SetPFn = void (*)(NgxParam*, const char*, void*);
using SetIFn = void (*)(NgxParam*, const char*, int32_t);
using SetUFn = void (*)(NgxParam*, const char*, uint32_t);
using SetFFn = void (*)(NgxParam*, const char*, float);
using GetPFn = NgxResult (*)(NgxParam*, const char*, void**);
using GetIFn = NgxResult (*)(NgxParam*, const char*, int32_t*);
using GetUFn = NgxResult (*)(NgxParam*, const char*, uint32_t*);
using GetFFn = NgxResult (*)(NgxParam*, const char*, float*);
struct NgxParam {
    void* const* slot;  // 17 entries
};
enum : int { SET_P = 0, SET_I = 3, SET_U = 4, SET_F = 6, GET_P = 8, GET_I = 11, GET_U = 12, GET_F = 14 };

using InitFn = NgxResult (*)(uint64_t, const wchar_t*, VkInstance, VkPhysicalDevice, VkDevice,
                             PFN_vkGetInstanceProcAddr, PFN_vkGetDeviceProcAddr, int32_t, const void*);
using ReqExtFn = NgxResult (*)(uint32_t*, const char* const**, uint32_t*, const char* const**);
using ParamOutFn = NgxResult (*)(NgxParam**);
using DestroyFn = NgxResult (*)(NgxParam*);
using CreateFn = NgxResult (*)(VkCommandBuffer, int32_t, NgxParam*, void**);
using EvaluateFn = NgxResult (*)(VkCommandBuffer, void*, NgxParam*, void*);
using ReleaseFn = NgxResult (*)(void*);

struct Ngx {
    void* core;
    InitFn init;
    ReqExtFn req_ext;
    ParamOutFn caps;
    ParamOutFn alloc_params;
    DestroyFn destroy_params;
    CreateFn create;
    EvaluateFn evaluate;
    ReleaseFn release;
    int tried, loaded, available, probed;
};
Ngx N;

const char* const NOT_AVAILABLE = "NOT available (is libnvidia-ngx-dlss.so next to the executable?)";
const char* const DLSS_FILE = "libnvidia-ngx-dlss.so";

struct Mode {
    const char* name;
    int32_t share;
};
const Mode DLSS_MODES[] = {{"quality", 667}, {"balanced", 580}, {"performance", 500}, {"ultra_performance", 333}};

int32_t g_share = -1;  // per mille once computed; 0 keeps the scene's size
uint64_t g_mode_frame = ~0ull;
int32_t g_mode = 1;
int32_t g_wanted = -1;
int g_mode_notices;

int core_load() {
    if (N.tried) return N.loaded;
    N.tried = 1;
    // The driver installs the core in the system's library path; dlopen's search finds it there.
    const char* path = vk_dlaa_core_name;
    void* lib = plat_lib_open(path);
    if (!lib) {
        rt_log("dlaa: the driver has no NGX core (%s): DLAA off", plat_lib_error());
        return 0;
    }
    N.core = lib;
    N.init = (InitFn)plat_lib_sym(lib, "NVSDK_NGX_VULKAN_Init_Ext2");
    N.req_ext = (ReqExtFn)plat_lib_sym(lib, "NVSDK_NGX_VULKAN_RequiredExtensions");
    N.caps = (ParamOutFn)plat_lib_sym(lib, "NVSDK_NGX_VULKAN_GetCapabilityParameters");
    N.alloc_params = (ParamOutFn)plat_lib_sym(lib, "NVSDK_NGX_VULKAN_AllocateParameters");
    N.destroy_params = (DestroyFn)plat_lib_sym(lib, "NVSDK_NGX_VULKAN_DestroyParameters");
    N.create = (CreateFn)plat_lib_sym(lib, "NVSDK_NGX_VULKAN_CreateFeature");
    N.evaluate = (EvaluateFn)plat_lib_sym(lib, "NVSDK_NGX_VULKAN_EvaluateFeature");
    N.release = (ReleaseFn)plat_lib_sym(lib, "NVSDK_NGX_VULKAN_ReleaseFeature");
    if (!N.init || !N.req_ext || !N.caps || !N.alloc_params || !N.create || !N.evaluate || !N.release) {
        rt_log("dlaa: the NGX core %s lacks Vulkan entry points: DLAA off", path);
        return 0;
    }
    N.loaded = 1;
    rt_log("dlaa: NGX core %s", path);
    return 1;
}

int ready() { return vk_dlaa_wanted() && core_load(); }

void append(const char* name, const char** names, int* count, int cap) {
    for (int i = 0; i < *count; i++)
        if (strcmp(names[i], name) == 0) return;
    if (*count < cap) names[(*count)++] = name;
}

int mode_compute() {
    if (cfg_on("KEZ_DLAA") && (N.probed != 1 || N.available)) return 2;
    return cfg_on("KEZ_FXAA");
}

// 1 when a file whose name begins with the DLSS library's lies beside the executable (its name
// carries the driver's version after ".so").
int dlss_name(const char* name, int kind, uint64_t, void* found) {
    if (kind != PLAT_FS_DIR && strncmp(name, DLSS_FILE, strlen(DLSS_FILE)) == 0) {
        *(int*)found = 1;
        return 0;
    }
    return 1;
}
int dlss_file_present() {
    const char* dir = plat_exe_dir();
    if (!dir[0]) return 0;
    int found = 0;
    plat_fs_list(dir, dlss_name, &found);
    return found;
}

// ---- scene recognition ----

constexpr int F_RGBA8 = 37, F_RGBA8_SRGB = 43, F_BGRA8 = 44, F_BGRA8_SRGB = 50, F_A2B10G10R10 = 64, F_RGBA16F = 97,
              F_B10G11R11 = 122, F_D32 = 126, F_D32S8 = 130;
int scene_depth(VkFormat f) { return (int)f == F_D32 || (int)f == F_D32S8; }
int hdr_format(VkFormat f) { return (int)f == F_B10G11R11 || (int)f == F_RGBA16F; }
int ldr_view(VkFormat f) {
    switch ((int)f) {
    case F_RGBA8:
    case F_RGBA8_SRGB: return F_RGBA8;
    case F_BGRA8:
    case F_BGRA8_SRGB: return F_BGRA8;
    case F_A2B10G10R10: return F_A2B10G10R10;
    default: return 0;
    }
}

// One slot of the work-image cache: the motion vectors, masks and DLSS output of one pair of
// scene and output sizes, with the DLSS feature made for them.
struct Size {
    uint32_t w, h, ow, oh;
    VkKitImage out, mv, mask, chars[2];
    int32_t chars_cur, chars_ok;
    void* feat;
    uint64_t used;
};

struct Dlaa {
    VkExecTarget color, depth, ldr, ids;
    int armed, done, gbuf, ended, up, ldr_ok, ids_ok;
    int failed, reset;
    uint64_t evals, frames_missed, holds, snapshots;
    VkImage jdepth;
    float jx, jy, ux, uy;
    uint32_t jframe;
    int jit_ok, jit_used, hold;
    uint64_t cam_addr;
    int cam_prev_ok, mv_ready, mv_masked, mv_made;
    int on, preset, preset_dirty;
    uint32_t cfg_seen;
    // the work images, the evaluation's state and counters
    Size sizes[5];
    Size* last;
    VkImage last_color;
    NgxParam* params;
    uint64_t why[3], last_eval_ns, mv_frames, masked, mv_none;
    // the motion pass
    VkKitLayout mv_layout;
    VkPipeline mv_pipe[3];  // without the characters' mask, with it, with it carried over
    VkSampler mv_samp;
    int mv_ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkKitBuffer cam;  // the camera blocks; camb is its buffer, read by other threads
    VkBuffer camb;
    int cam_slot;
    VkKitBuffer mvm;
    uint32_t mvm_slot;
    uint64_t mvm_fence[16];  // the submission that last used each ring slot
    uint64_t ring_waits;
    double cam_prev[16];
};
Dlaa fresh_dlaa() {
    Dlaa d{};
    d.cfg_seen = ~0u;
    d.mv_ok = -1;
    return d;
}
Dlaa D = fresh_dlaa();

// The replay's hooks (pass, draw, submission end) and the frame hook, called by whichever thread
// presents, share the per-frame flags: each takes this lock for its whole run. The viewport hook
// (slice workers too), the FXAA draw's skip and the previous-camera query read their few fields
// atomically instead.
PlatMutex g_lock = {};

struct Locked {
    Locked() { plat_mutex_lock(&g_lock); }
    ~Locked() { plat_mutex_unlock(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

void put(int* f, int v) { __atomic_store_n(f, v, __ATOMIC_RELAXED); }

// D.up and D.on are stored under the lock, each with the draw hook bit that follows it.
void dlaa_put_up(int v) { vk_draw_hooks_store(VK_HOOK_DLAA_UP, &D.up, v); }

char g_watch_mode[32];
int g_watch_set;
int g_bias_on = -1;
int g_jitter_knob = -1;

int active() { return N.available && !D.failed && D.on; }

void out_size(uint32_t* w, uint32_t* h) {
    int out[2] = {0, 0}, scene[2] = {0, 0};
    ov_resolution_sizes(out, scene);
    *w = (uint32_t)(out[0] > 0 ? out[0] : 0);
    *h = (uint32_t)(out[1] > 0 ? out[1] : 0);
}

void dlss_out(uint32_t w, uint32_t h, uint32_t* ow, uint32_t* oh) {
    uint32_t w0, h0;
    out_size(&w0, &h0);
    if (h0 != 0 && w < w0) {
        *ow = w0;
        *oh = h0;
    } else {
        *ow = w;
        *oh = h;
    }
}

// The mask snapshot of the light target just armed, and the evaluation (below).
void mask_snapshot(VkExec* ex);
void evaluate(VkExec* ex, const VkExecTarget* dst);

}  // namespace

// ---- NGX loading and DLSS availability ----

int vk_dlaa_wanted() {
    if (g_wanted >= 0) return g_wanted;
    int w;
    if (cfg_is_set("KEZ_DLAA") || strcmp(cfg_word("KEZ_GRAPHICS_PRESET"), "recommended") != 0)
        w = vk_aa_mode() == 2;
    else
        w = core_load();
    g_wanted = w;
    return w;
}

void vk_dlaa_instance_exts(const char** names, int* count, int cap) {
    if (!ready()) return;
    uint32_t ni = 0, nd = 0;
    const char* const* inst = nullptr;
    const char* const* dev = nullptr;
    if (failed(N.req_ext(&ni, &inst, &nd, &dev)) || !inst) return;
    for (uint32_t i = 0; i < ni; i++)
        if (inst[i]) append(inst[i], names, count, cap);
}

void vk_dlaa_device_exts(const VkExtensionProperties* offered, int n_offered, const char** names, int* count,
                         int cap) {
    if (!ready()) return;
    uint32_t ni = 0, nd = 0;
    const char* const* inst = nullptr;
    const char* const* dev = nullptr;
    if (failed(N.req_ext(&ni, &inst, &nd, &dev)) || !dev) return;
    for (uint32_t i = 0; i < nd; i++) {
        if (!dev[i]) continue;
        int have = 0;
        for (int k = 0; k < n_offered && !have; k++) have = strcmp(offered[k].extensionName, dev[i]) == 0;
        if (!have) {
            rt_log("dlaa: the device lacks %s, which NGX asks for", dev[i]);
            continue;
        }
        append(dev[i], names, count, cap);
    }
}

__attribute__((weak)) void vk_dlaa_init() {
    const int wanted = vk_dlaa_wanted();
    N.probed = 1;
    if (!wanted || !core_load()) return;

    // The application data folder: the executable's folder with its separator.
    wchar_t folder[PLAT_PATH_MAX];
    folder[0] = 0;
    const char* dir = plat_exe_dir();
    if (dir[0]) swprintf(folder, PLAT_PATH_MAX, L"%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/");

    const VkCtx* c = vk_ctx();
    const NgxResult r = N.init(231313132ull, folder, c ? c->instance : VK_NULL_HANDLE, c ? c->phys : VK_NULL_HANDLE,
                               c ? c->device : VK_NULL_HANDLE, vkGetInstanceProcAddr, vkGetDeviceProcAddr, 0x15,
                               nullptr);
    if (failed(r)) {
        rt_log("dlaa: NGX init failed (%08x): DLAA off", (unsigned)r);
        return;
    }

    // A core whose parameter objects do not follow the table above is never used.
    NgxParam* p = nullptr;
    if (failed(N.alloc_params(&p)) || !p) return;
    ((SetIFn)p->slot[SET_I])(p, "KEZ.Test.I", -12345);
    ((SetUFn)p->slot[SET_U])(p, "KEZ.Test.U", 4000000000u);
    ((SetFFn)p->slot[SET_F])(p, "KEZ.Test.F", 1.25f);
    ((SetPFn)p->slot[SET_P])(p, "KEZ.Test.P", p);
    int32_t i = 0;
    uint32_t u = 0;
    float f = 0;
    void* q = nullptr;
    const bool ok = !failed(((GetIFn)p->slot[GET_I])(p, "KEZ.Test.I", &i)) && i == -12345 &&
                    !failed(((GetUFn)p->slot[GET_U])(p, "KEZ.Test.U", &u)) && u == 4000000000u &&
                    !failed(((GetFFn)p->slot[GET_F])(p, "KEZ.Test.F", &f)) && f == 1.25f &&
                    !failed(((GetPFn)p->slot[GET_P])(p, "KEZ.Test.P", &q)) && q == (void*)p;
    if (N.destroy_params) N.destroy_params(p);
    if (!ok) {
        rt_log("dlaa: NGX parameter layout check failed (i=%d u=%u f=%g p=%p): DLAA off", i, u, (double)f, q);
        return;
    }

    NgxParam* cap = nullptr;
    if (failed(N.caps(&cap)) || !cap) {
        N.available = 0;
        rt_log("dlaa: NGX up; DLSS %s%s", NOT_AVAILABLE, "");
        return;
    }
    int32_t avail = 0, driver = 0;
    if (failed(((GetIFn)cap->slot[GET_I])(cap, "SuperSampling.Available", &avail))) avail = 0;
    if (failed(((GetIFn)cap->slot[GET_I])(cap, "SuperSampling.NeedsUpdatedDriver", &driver))) driver = 0;
    N.available = avail != 0;
    rt_log("dlaa: NGX up; DLSS %s%s", N.available ? "available" : NOT_AVAILABLE,
           driver ? "; the driver needs an update" : "");
}

__attribute__((weak)) int vk_dlaa_available() { return N.available && vk_dlaa_wanted(); }

int vk_dlaa_supported() {
    if (N.probed != 1) return 0;
    if (N.available) return 1;
    if (vk_dlaa_wanted()) return 0;
    const VkCtx* c = vk_ctx();
    return c && c->props.vendorID == 0x10DE;
}

int vk_aa_mode() {
    const uint64_t frames = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    if (__atomic_load_n(&g_mode_frame, __ATOMIC_RELAXED) == frames) return __atomic_load_n(&g_mode, __ATOMIC_RELAXED);
    __atomic_store_n(&g_mode_frame, frames, __ATOMIC_RELAXED);
    const int m = mode_compute();
    __atomic_store_n(&g_mode, m, __ATOMIC_RELAXED);
    return m;
}

int vk_dlaa_scene_share() {
    const int32_t cached = __atomic_load_n(&g_share, __ATOMIC_RELAXED);
    if (cached >= 0) return cached;
    __atomic_store_n(&g_share, 0, __ATOMIC_RELAXED);
    const char* v = cfg_word("KEZ_DLSS");
    if (vk_aa_mode() != 2) return 0;
    for (const Mode& m : DLSS_MODES) {
        if (strcmp(m.name, v) != 0) continue;
        if (!dlss_file_present()) {
            rt_log("dlaa: DLSS %s needs %s next to the exe, which is missing: the scene keeps its size", v, DLSS_FILE);
            return 0;
        }
        __atomic_store_n(&g_share, m.share, __ATOMIC_RELAXED);
        rt_log("dlaa: DLSS %s: the scene at %.1f %% of the output", v, m.share / 10.0);
        break;
    }
    return __atomic_load_n(&g_share, __ATOMIC_RELAXED);
}

void res_sizes(int* out, int* scene) { ov_resolution_sizes(out, scene); }

float res_dlss_lod_bias() {
    const int32_t s = __atomic_load_n(&g_share, __ATOMIC_RELAXED);
    return s >= 1 ? (float)std::log2(s / 1000.0) : 0.0f;
}

int res_dlss_mode(const char*) {
    if (__atomic_load_n(&g_share, __ATOMIC_RELAXED) < 0) return 0;
    if (g_mode_notices++ == 0) rt_log("dlaa: the DLSS mode takes effect at the next start (the game sized its scene already)");
    return 0;
}

// ---- scene detection, jitter and camera capture ----

int is_full_aspect(uint32_t w, uint32_t h) {
    uint32_t ow, oh;
    out_size(&ow, &oh);
    if (h == 0 || ow == 0 || oh == 0) return 1;
    const uint64_t a = 4ull * w * oh, b = 3ull * h * ow, c = 4ull * h * ow, d = 3ull * w * oh;
    return a >= b && c >= d;
}

uint32_t vk_dlaa_jitter_phases(float r) {
    double n = std::ceil(8.0 * (double)r * (double)r - 0.000001);
    if (n < 16) n = 16;
    if (n > 72) n = 72;
    return (uint32_t)n;
}

float vk_dlaa_halton(uint32_t i, uint32_t b) {
    float f = 1.0f, r = 0.0f;
    while (i > 0) {
        f /= (float)b;
        r += f * (float)(i % b);
        i /= b;
    }
    return r;
}

int vk_dlaa_preset_of(const char* v) {
    if (!v || !v[0] || v[1]) return 0;
    const char c = v[0];
    if (c >= 'A' && c <= 'M') return c - 'A' + 1;
    if (c >= 'a' && c <= 'm') return c - 'a' + 1;
    return 0;
}

void vk_dlaa_pass(VkExec* ex) {
    if (!__atomic_load_n(&D.on, __ATOMIC_RELAXED)) return;
    Locked hold;
    if (!active() || D.done) return;
    const VkExecTarget* col = ex->pass_ncolor > 0 && ex->color[0].image ? &ex->color[0] : nullptr;
    const VkExecTarget* dep = ex->depth.image ? &ex->depth : nullptr;

    // The G-buffer: three or more targets on the scene's depth.
    if (ex->pass_ncolor >= 3 && dep && scene_depth(dep->format) && dep->width >= 320 &&
        is_full_aspect(dep->width, dep->height)) {
        D.gbuf = 1;
        D.armed = 0;
        if (col && (int)col->format == F_RGBA8 && col->width == dep->width && col->height == dep->height &&
            col->samples == 1 && !col->is3d && (!D.ids_ok || col->width >= D.ids.width)) {
            D.ids = *col;
            D.ids_ok = 1;
        }
        return;
    }
    // The HDR light target on that depth; a later one, not smaller, arms again.
    if (D.gbuf && ex->pass_ncolor == 1 && col && hdr_format(col->format) && dep && scene_depth(dep->format) &&
        col->width == dep->width && col->height == dep->height && col->width >= 320 &&
        is_full_aspect(col->width, col->height) && col->samples == 1 && !col->is3d &&
        (!D.armed || (col->width >= D.color.width && col->height >= D.color.height))) {
        const int was = D.armed;
        D.color = *col;
        D.depth = *dep;
        D.armed = 1;
        if (!was) {
            D.snapshots++;
            mask_snapshot(ex);
        }
        return;
    }
    if (!D.armed) return;
    uint32_t ow, oh;
    dlss_out(D.color.width, D.color.height, &ow, &oh);
    if (!D.ended) {
        if (ex->pass_w != 0 && ex->pass_ncolor == 1 && !dep && col &&
            (col->format == D.color.format) == (col->width < D.color.width)) {
            put(&D.ended, 1);
            if (ow <= D.color.width) {
                D.done = 1;
                evaluate(ex, nullptr);
            }
        }
        return;
    }
    if (ex->pass_ncolor != 1 || !col || dep || col->samples != 1 || col->is3d) return;
    if (col->width == D.color.width && col->height == D.color.height && col->image != D.color.image &&
        ldr_view(col->format)) {
        D.ldr = *col;
        D.ldr_ok = 1;
    } else if (col->width == ow && col->height == oh && ow > D.color.width && (D.ldr_ok || hdr_format(col->format))) {
        dlaa_put_up(1);
        D.done = 1;
        evaluate(ex, col);
    }
}

void vk_dlaa_draw(VkExec* ex) {
    if (!__atomic_load_n(&D.on, __ATOMIC_RELAXED)) return;
    Locked hold;
    if (!active() || D.ended) return;
    const p_bind_buf& b = ex->ubo[0][2];
    const VkExecTarget& dep = ex->depth;
    if (b.size == 1024 && b.addr && dep.image && dep.width >= 320 && scene_depth(dep.format) &&
        (!D.jdepth || dep.image == D.jdepth))
        D.cam_addr = b.addr;
}

void vk_dlaa_viewport(VkExec* ex, VkViewport* v) {
    // Slice workers call this too: they read the jitter and write the same values.
    if (!__atomic_load_n(&D.jit_ok, __ATOMIC_RELAXED) || __atomic_load_n(&D.ended, __ATOMIC_RELAXED) ||
        !ex->depth.image || ex->depth.image != D.jdepth)
        return;
    float jx, jy;
    __atomic_load(&D.jx, &jx, __ATOMIC_RELAXED);
    __atomic_load(&D.jy, &jy, __ATOMIC_RELAXED);
    v->x += jx;
    v->y += jy;
    __atomic_store(&D.ux, &jx, __ATOMIC_RELAXED);
    __atomic_store(&D.uy, &jy, __ATOMIC_RELAXED);
    __atomic_store_n(&D.jit_used, 1, __ATOMIC_RELAXED);
}

void vk_dlaa_frame() {
    Locked hold;
    vk_dlaa_swap_img = VK_NULL_HANDLE;
    vk_dlaa_swap_view = VK_NULL_HANDLE;

    const char* m = cfg_word("KEZ_DLSS");
    if (strncmp(m, g_watch_mode, sizeof g_watch_mode - 1) != 0) {
        snprintf(g_watch_mode, sizeof g_watch_mode, "%s", m);
        if (g_watch_set) res_dlss_mode(m);
        g_watch_set = 1;
        g_bias_on = -1;
    }
    const int b = active();
    if (b != g_bias_on) {
        g_bias_on = b;
        const int share = __atomic_load_n(&g_share, __ATOMIC_RELAXED);
        vk_sampler_dlss_bias(b && share >= 1 ? res_dlss_lod_bias() : 0.0f);
    }
    const uint32_t version = cfg_version();
    if (version != D.cfg_seen) {
        D.cfg_seen = version;
        const int p = vk_dlaa_preset_of(cfg_word("KEZ_DLSS_PRESET"));
        if (p != D.preset) {
            if (D.evals) {
                if (p)
                    rt_log("dlaa: DLSS preset %c in every mode; the features are created again", 'A' + p - 1);
                else
                    rt_log("dlaa: DLSS presets per mode; the features are created again");
            }
            D.preset = p;
            D.preset_dirty = 1;
            D.reset = 1;
        }
    }
    const int on = N.available && vk_aa_mode() == 2;
    if (on != D.on) {
        rt_log("dlaa: %s", on ? "on" : "off");
        vk_draw_hooks_store(VK_HOOK_DLAA, &D.on, on);  // vk_mvprev_on reads it on other threads
        D.reset = 1;
        put(&D.cam_prev_ok, 0);
        put(&D.jit_ok, 0);
        put(&D.jit_used, 0);
        D.ldr_ok = D.mv_ready = D.hold = 0;
        put(&D.ended, 0);
        dlaa_put_up(0);
        D.armed = D.done = D.gbuf = 0;
        return;
    }
    if (!active()) return;
    if (!D.done) {
        D.frames_missed++;
        if (__atomic_load_n(&D.jit_used, __ATOMIC_RELAXED)) {
            D.hold = 60;
            D.holds++;
        } else if (D.hold) {
            D.hold--;
        }
        put(&D.jit_ok, 0);
    } else if (D.hold) {
        D.hold--;
    }
    D.ldr_ok = D.mv_ready = D.mv_masked = D.ids_ok = 0;
    put(&D.jit_used, 0);
    D.cam_addr = 0;
    put(&D.ended, 0);
    dlaa_put_up(0);
    D.armed = D.done = D.gbuf = 0;
}

VkDlaaState vk_dlaa_state() {
    VkDlaaState s{};
    s.on = D.on;
    s.armed = D.armed;
    s.done = D.done;
    s.gbuf = D.gbuf;
    s.ended = D.ended;
    s.up = D.up;
    s.ldr_ok = D.ldr_ok;
    s.ids_ok = D.ids_ok;
    s.jit_ok = D.jit_ok;
    s.jit_used = D.jit_used;
    s.hold = D.hold;
    s.preset = D.preset;
    s.evals = D.evals;
    s.frames_missed = D.frames_missed;
    s.holds = D.holds;
    s.cam_addr = D.cam_addr;
    s.snapshots = D.snapshots;
    s.jx = D.jx;
    s.jy = D.jy;
    s.ux = D.ux;
    s.uy = D.uy;
    s.jframe = D.jframe;
    s.color_w = D.color.width;
    s.color_h = D.color.height;
    s.failed = D.failed;
    return s;
}

__attribute__((weak)) uint64_t vk_dlaa_evals() { return D.evals; }

// ---- the game's FXAA draw ----

uint64_t vk_dlaa_spirv_hash(const uint32_t* words, uint64_t n) {
    uint64_t h = 0xCBF29CE484222325ull;
    const uint8_t* b = (const uint8_t*)words;
    for (uint64_t i = 0; i < n * 4; i++) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

namespace {

// Shader hashes by shader object, filled by every thread that replays draws. An entry's pointer
// is published after its hash (release; readers acquire); BUSY marks an entry being filled.
struct HashEntry {
    const GfxShader* ptr;
    uint64_t hash;
};
constexpr uint32_t HASH_SLOTS = 8192;
HashEntry g_hashes[HASH_SLOTS];
const GfxShader* const BUSY = (const GfxShader*)1;

uint64_t fnv1a(const GfxShader* s) { return vk_dlaa_spirv_hash(s->spirv, s->spirv ? s->words : 0); }

// 1 with *hash when the shader's hash is known or could be stored; 0 when the table is full.
int shader_hash(const GfxShader* s, uint64_t* hash) {
    uint32_t i = (uint32_t)((((uintptr_t)s / 16) * 0x9E3779B97F4A7C15ull) >> 51);
    for (uint32_t probe = 0; probe < HASH_SLOTS; probe++, i = (i + 1) % HASH_SLOTS) {
        HashEntry& e = g_hashes[i];
        const GfxShader* p = __atomic_load_n(&e.ptr, __ATOMIC_ACQUIRE);
        if (p == s) {
            *hash = e.hash;
            return 1;
        }
        if (p == BUSY) {
            // Another thread fills it: it may be this shader, so hash without storing.
            *hash = fnv1a(s);
            return 1;
        }
        if (p) continue;
        const GfxShader* expected = nullptr;
        if (!__atomic_compare_exchange_n(&e.ptr, &expected, BUSY, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
            if (expected == s) {
                *hash = e.hash;
                return 1;
            }
            if (expected == BUSY) {
                *hash = fnv1a(s);
                return 1;
            }
            continue;
        }
        e.hash = fnv1a(s);
        *hash = e.hash;
        __atomic_store_n(&e.ptr, s, __ATOMIC_RELEASE);
        return 1;
    }
    return 0;
}

int is_fxaa(const GfxShader* s) {
    uint64_t h;
    return shader_hash(s, &h) && h == __atomic_load_n(&vk_dlaa_fxaa_hash, __ATOMIC_RELAXED);
}

struct FxaaSwap {
    const GfxShader* orig;
    const GfxShader* plain;
    uint64_t others;
};
FxaaSwap g_fxaa;

}  // namespace

const GfxShader* vk_dlaa_fs_swap(const GfxShader* fs) {
    if (!fs || vk_aa_mode() == 1) return fs;
    const GfxShader* orig = __atomic_load_n(&g_fxaa.orig, __ATOMIC_ACQUIRE);
    if (orig) {
        if (fs != orig) return fs;
        const GfxShader* plain = __atomic_load_n(&g_fxaa.plain, __ATOMIC_ACQUIRE);
        return plain ? plain : fs;
    }
    if (is_fxaa(fs)) {
        const GfxShader* expected = nullptr;
        if (!__atomic_compare_exchange_n(&g_fxaa.orig, &expected, fs, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return fs;  // another thread found it first and builds the replacement
        GfxShader* plain = gfx_shader_own(k_spv_fxaa_off, sizeof k_spv_fxaa_off / 4, gfx_shader_reflection(fs));
        if (plain)
            rt_log("aa: the game's FXAA draw writes its picture unchanged (FXAA off, or DLAA)");
        else
            rt_log("[RED] aa: the FXAA passthrough shader was refused: the game's FXAA stays on");
        __atomic_store_n(&g_fxaa.plain, (const GfxShader*)plain, __ATOMIC_RELEASE);
        return plain ? plain : fs;
    }
    // Counted a thread at a time, added up every 256: slice workers draw at once, and one shared
    // counter moved by every draw would be a cache line they all take turns to own.
    static thread_local uint32_t others;
    if (++others < 256) return fs;
    others = 0;
    const uint64_t was = __atomic_fetch_add(&g_fxaa.others, 256, __ATOMIC_RELAXED);
    if (was < 200000 && was + 256 >= 200000)
        rt_log("[RED] aa: no draw of the game's FXAA shader seen (FXAA_FS): FXAA = 0 and DLAA leave its FXAA on");
    return fs;
}

uint32_t vk_dlaa_hooks_due() {
    return (__atomic_load_n(&D.on, __ATOMIC_RELAXED) ? VK_HOOK_DLAA : 0u) |
           (__atomic_load_n(&D.up, __ATOMIC_RELAXED) ? VK_HOOK_DLAA_UP : 0u);
}

int vk_dlaa_skip_draw(VkExec* ex, const GfxShader* fs) {
    return fs && __atomic_load_n(&D.up, __ATOMIC_RELAXED) && !ex->depth.image && is_fxaa(fs);
}

// ---- pure pieces ----

int vk_dlaa_invert(const double c[16], double out[16]) {
    double a[4][8];
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 8; k++) a[r][k] = k < 4 ? c[4 * r + k] : (k - 4 == r ? 1.0 : 0.0);
    for (int col = 0; col < 4; col++) {
        int piv = col;
        for (int r = col + 1; r < 4; r++)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
        if (!(std::fabs(a[piv][col]) >= 1e-300)) return 0;
        if (piv != col)
            for (int k = 0; k < 8; k++) std::swap(a[piv][k], a[col][k]);
        const double inv = 1.0 / a[col][col];
        for (int k = 0; k < 8; k++) a[col][k] *= inv;
        for (int r = 0; r < 4; r++) {
            if (r == col || a[r][col] == 0.0) continue;
            const double f = a[r][col];
            for (int k = 0; k < 8; k++) a[r][k] -= f * a[col][k];
        }
    }
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++) out[4 * r + k] = a[r][4 + k];
    return 1;
}

float vk_dlaa_mask_strength(const char* v) {
    if (!v || !v[0]) return 0.65f;
    const long n = strtol(v, nullptr, 10);
    if (n <= 0) return 0.0f;
    if (n >= 100) return 1.0f;
    return (float)n / 100.0f;
}

int vk_dlaa_quality(uint32_t w, uint32_t ow) {
    if (w >= ow) return 5;
    const double r = (double)w / (double)ow;
    return r >= 0.66 ? 2 : r >= 0.57 ? 1 : r >= 0.49 ? 0 : 3;
}

float vk_dlaa_frame_delta(uint64_t prev_ns, uint64_t now_ns) {
    if (prev_ns && now_ns > prev_ns) {
        const double ms = (double)(now_ns - prev_ns) / 1e6;
        if (ms > 0 && ms < 100) return (float)ms;
    }
    return 16.67f;
}

int (*vk_dlaa_record_seam)(VkExec*, const VkExecTarget*) = nullptr;

// ---- work images, motion vectors, masks and the evaluation ----

namespace {

constexpr int F_R8 = 9, F_RG16F = 83;
constexpr VkPipelineStageFlags2 ALL_CMDS = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;

// The record NGX reads for each image (its Vulkan resource description).
struct NgxImageView {
    VkImageView view;
    VkImage image;
    VkImageSubresourceRange range;
    VkFormat format;
    uint32_t width, height;
};
struct NgxBufferInfo {
    VkBuffer buffer;
    uint32_t bytes;
};
struct NgxResourceVK {
    union {
        NgxImageView image;
        NgxBufferInfo buffer;
    } res;
    int32_t type;  // 0 image
    bool rw;       // NGX writes it
};
static_assert(sizeof(NgxImageView) == 48 && offsetof(NgxImageView, range) == 16 &&
              offsetof(NgxImageView, format) == 36 && offsetof(NgxImageView, width) == 40);
static_assert(sizeof(NgxResourceVK) == 56 && offsetof(NgxResourceVK, type) == 48 && offsetof(NgxResourceVK, rw) == 52);

// The reactive mask's snapshot slots.
struct Snap {
    uint32_t w, h;
    VkFormat f;
    VkKitImage before, mask;
    uint64_t used;
};
struct Reactive {
    Snap s[3];
    Snap* cur;
    VkKitLayout layout;
    VkPipeline pipe;
    int ok = -1, knob = -1;
    uint64_t made, missed, tick;
    VkImage shown;  // the mask made for this frame's evaluation
};
Reactive R;

// GPU and CPU timings of the passes ("DLAA_TIMES").
struct Times {
    int on = -1;
    VkQueryPool pool;
    uint32_t slot;
    int used[8];
    double gpu[3];
    uint64_t frames, cpu_drain, cpu_ngx, cpu_mv;
};
Times T;

int g_mv_knob = -1, g_mvdebug = -1, g_maskdebug = -1, g_objmv = -1;

void full_barrier(VkCommandBuffer cb) { vk_kit_full_barrier(cb); }

void fail(const char* what, uint32_t code) {
    rt_log("dlaa: %s failed (%08x): DLAA off for this run", what, code);
    __atomic_store_n(&D.failed, 1, __ATOMIC_RELAXED);
}

int mv_knob() {
    if (g_mv_knob < 0) g_mv_knob = rt_knob("DLAA_MV", "1");
    return g_mv_knob;
}

// A device-idle wait, under the queue lock as every wait on the graphics queue is; the recorder
// first makes what it holds, which may name what is about to go.
void idle_wait(const VkCtx* c) {
    rec_drain();
    vk_device_idle(c->device);
}

void free_size(Size* e) {
    const VkCtx* c = vk_ctx();
    if (c) {
        idle_wait(c);
        for (VkKitImage* im : {&e->out, &e->mv, &e->mask, &e->chars[0], &e->chars[1]}) vk_kit_image_free(im);
    }
    if (e->feat && N.release) N.release(e->feat);
    *e = Size{};
}

void to_general(VkCommandBuffer cb, const VkImage* imgs, int n) {
    const VkAccessFlags2 RW = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkKitChange b[5];
    for (int i = 0; i < n; i++)
        b[i] = {imgs[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, ALL_CMDS, RW, ALL_CMDS, RW};
    vk_kit_barriers(cb, b, (uint32_t)n);
}

Size* size_for(VkCommandBuffer cb, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh) {
    for (Size& s : D.sizes)
        if (s.w == w && s.h == h && s.ow == ow && s.oh == oh && s.w) return &s;
    Size* e = nullptr;
    for (Size& s : D.sizes)
        if (!s.out.img) {
            e = &s;
            break;
        }
    if (!e) {
        e = &D.sizes[0];
        for (Size& s : D.sizes)
            if (s.used < e->used) e = &s;
        if (e == D.last) D.last = nullptr;
        free_size(e);
    }
    const VkImageUsageFlags OUT = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    const VkImageUsageFlags MASK = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (!vk_kit_image_new(ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT, OUT, &e->out) ||
        !vk_kit_image_new(w, h, VK_FORMAT_R16G16_SFLOAT, OUT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, &e->mv) ||
        // The bias mask may also be copied out, for inspection.
        !vk_kit_image_new(w, h, VK_FORMAT_R8_UNORM, MASK | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &e->mask) ||
        !vk_kit_image_new(w, h, VK_FORMAT_R8_UNORM, MASK, &e->chars[0]) ||
        !vk_kit_image_new(w, h, VK_FORMAT_R8_UNORM, MASK, &e->chars[1]))
        return nullptr;
    const VkImage all[5] = {e->out.img, e->mv.img, e->mask.img, e->chars[0].img, e->chars[1].img};
    to_general(cb, all, 5);
    e->w = w;
    e->h = h;
    e->ow = ow;
    e->oh = oh;
    return e;
}

VkImageView depth_view() {
    return vk_exec_target_view(D.depth.img, D.depth.format, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_DEPTH_BIT,
                               D.depth.level, D.depth.base_layer, 1, 0);
}

// ---- timings ----

int times_on() {
    if (T.on >= 0) return T.on;
    T.on = rt_knob("DLAA_TIMES", "0");
    const VkCtx* c = vk_ctx();
    if (!T.on || !c) return T.on = 0;
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 40;
    if (vkCreateQueryPool(c->device, &qi, nullptr, &T.pool) != VK_SUCCESS) {
        rt_log("dlaa: the timing queries could not be made: no DLAA times");
        T.on = 0;
    }
    return T.on;
}

void times_mark(VkCommandBuffer cb, uint32_t which) {
    if (!times_on()) return;
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, T.pool, 5 * T.slot + which);
}

double ms_of(uint64_t ns) { return (double)ns / 1e6; }

// The next slot: the timestamps it holds from eight frames ago are added up when ready.
void times_advance(VkCommandBuffer cb) {
    if (!times_on()) return;
    const VkCtx* c = vk_ctx();
    T.slot = (T.slot + 1) % 8;
    if (T.used[T.slot]) {
        uint64_t t[5];
        if (vkGetQueryPoolResults(c->device, T.pool, 5 * T.slot, 5, sizeof t, t, 8, VK_QUERY_RESULT_64_BIT) ==
            VK_SUCCESS) {
            const double k = (double)c->props.limits.timestampPeriod / 1e6;
            T.gpu[0] += (double)(t[1] - t[0]) * k;
            T.gpu[1] += (double)(t[2] - t[1]) * k;
            T.gpu[2] += (double)(t[4] - t[3]) * k;
            if (++T.frames % 600 == 0) {
                rt_log("dlaa times: gpu camera motion %.3f ms, object motion %.3f ms, DLSS %.3f ms (%llu frames "
                       "timed); cpu: recorder drain %.3f ms, NGX evaluate %.3f ms, motion pass recording %.3f ms",
                       T.gpu[0] / 600, T.gpu[1] / 600, T.gpu[2] / 600, (unsigned long long)T.frames,
                       ms_of(T.cpu_drain) / 600, ms_of(T.cpu_ngx) / 600, ms_of(T.cpu_mv) / 600);
                T.gpu[0] = T.gpu[1] = T.gpu[2] = 0;
                T.cpu_drain = T.cpu_ngx = T.cpu_mv = 0;
            }
        }
    }
    T.used[T.slot] = 0;
    rc_vkCmdResetQueryPool(cb, T.pool, 5 * T.slot, 5);
    times_mark(cb, 0);
}

// ---- the motion pass ----

int mv_setup() {
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    D.push = vk_kit_push_fn();
    if (!D.push) return 0;
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, SI = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                           UB = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    const VkDescriptorType kinds[7] = {CIS, SI, UB, CIS, SI, SI, SI};
    if (!vk_kit_layout_new(7, kinds, VK_SHADER_STAGE_COMPUTE_BIT, 24, &D.mv_layout)) return 0;
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(c->device, &si, nullptr, &D.mv_samp) != VK_SUCCESS) return 0;
    if (!vk_kit_buffer_new(8192, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_KIT_HOST_WRITE, &D.mvm) ||
        !vk_kit_buffer_new(2048, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_KIT_DEVICE,
                           &D.cam))
        return 0;
    __atomic_store_n(&D.camb, D.cam.buf, __ATOMIC_RELAXED);
    for (uint32_t v = 0; v < 3; v++) {
        const VkBool32 on[2] = {v > 0 ? VK_TRUE : VK_FALSE, v > 1 ? VK_TRUE : VK_FALSE};
        const VkSpecializationMapEntry map[2] = {{0, 0, sizeof(VkBool32)}, {1, sizeof(VkBool32), sizeof(VkBool32)}};
        const VkSpecializationInfo spec{2, map, sizeof on, on};
        if (vk_compute_pipeline_spec_new(c->device, k_spv_dlaa_mv, sizeof k_spv_dlaa_mv, &spec, D.mv_layout.layout,
                                         &D.mv_pipe[v]) != VK_SUCCESS)
            return 0;
    }
    return 1;
}

// The ring slot of this pass. A slot is written again 16 passes later; should the GPU not have
// passed the submission that last read it, the write waits for it (counted: it should not happen).
uint8_t* ring_slot(uint64_t fence, uint32_t* offset) {
    const uint32_t s = D.mvm_slot++ % 16;
    const uint64_t f = D.mvm_fence[s];
    if (f && f != fence && vk_sync_fence_done() < f) {
        D.ring_waits++;
        if (D.ring_waits == 1 || D.ring_waits == 100 || D.ring_waits == 10000)
            rt_log("dlaa: a reprojection slot came round before the GPU read it (%llu times): waited",
                   (unsigned long long)D.ring_waits);
        vk_sync_fence_wait(f, ~0ull);
    }
    D.mvm_fence[s] = fence;
    *offset = s * 512;
    return (uint8_t*)D.mvm.map + s * 512;
}

int mv_pass(VkExec* ex, Size* e, VkImageView zv, float jx, float jy, float bias, int* masked) {
    *masked = 0;
    const uint32_t w = e->w, h = e->h;
    if (D.mv_ok < 0) {
        D.mv_ok = mv_setup();
        if (!D.mv_ok) rt_log("dlaa: the motion-vector pass could not be set up: DLAA runs with zero motion");
    }
    VkDescriptorBufferInfo cam{};
    if (!D.mv_ok || !D.cam_addr || !vk_usnap_find(D.cam_addr, 1024, 4, &cam)) {
        D.mv_none++;
        put(&D.cam_prev_ok, 0);
        e->chars_ok = 0;
        return 0;
    }
    const VkCommandBuffer cb = ex->cb;
    const uint8_t* bytes = vk_usnap_bytes(D.cam_addr, 64);
    double C[16], Ci[16], M[16];
    int invertible = 0;
    const int prev_ok = D.cam_prev_ok;
    if (bytes) {
        for (int i = 0; i < 16; i++) {
            float f;
            memcpy(&f, bytes + 4 * i, 4);
            C[i] = f;
        }
        if (prev_ok && vk_dlaa_invert(C, Ci)) {
            invertible = 1;
            for (int r = 0; r < 4; r++)
                for (int k = 0; k < 4; k++) {
                    double v = 0;
                    for (int j = 0; j < 4; j++) v += D.cam_prev[4 * r + j] * Ci[4 * j + k];
                    M[4 * r + k] = v;
                }
        }
    }
    const VkBufferCopy copy{cam.offset, (VkDeviceSize)D.cam_slot * 1024, 1024};
    rc_vkCmdCopyBuffer(cb, cam.buffer, D.camb, 1, &copy);
    full_barrier(cb);
    put(&D.cam_slot, D.cam_slot ^ 1);
    put(&D.cam_prev_ok, bytes != nullptr);
    if (bytes) memcpy(D.cam_prev, C, sizeof C);
    if (!bytes || !prev_ok || !invertible) {
        e->chars_ok = 0;
        return 0;
    }

    uint32_t off;
    uint8_t* slot = ring_slot(ex->fence, &off);
    float blk[16];
    for (int i = 0; i < 16; i++) blk[i] = (float)M[i];
    memcpy(slot, blk, sizeof blk);
    vmaFlushAllocation(vk_ctx()->vma, D.mvm.alloc, off, sizeof blk);

    const int use = bias > 0 && D.ids_ok && D.ids.image && D.ids.img && !D.ids.is3d && D.ids.width == w &&
                    D.ids.height == h;
    VkImageView ids = e->mask.view;
    if (use) {
        ids = vk_exec_target_view(D.ids.img, D.ids.format, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT,
                                  D.ids.level, D.ids.base_layer, 1, 0);
        *masked = 1;
    } else {
        bias = 0;
    }
    times_advance(cb);

    const int carry = use && e->chars_ok;
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, D.mv_pipe[use ? 1 + carry : 0]);
    const VkImageLayout G = VK_IMAGE_LAYOUT_GENERAL;
    const VkDescriptorImageInfo ii[6] = {{D.mv_samp, zv, G},
                                         {VK_NULL_HANDLE, e->mv.view, G},
                                         {D.mv_samp, ids, G},
                                         {VK_NULL_HANDLE, e->mask.view, G},
                                         {VK_NULL_HANDLE, e->chars[e->chars_cur ^ 1].view, G},
                                         {VK_NULL_HANDLE, e->chars[e->chars_cur].view, G}};
    const VkDescriptorBufferInfo block{D.mvm.buf, off, sizeof blk};
    VkWriteDescriptorSet wr[7]{};
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, SI = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                           UB = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    const VkDescriptorType kinds[7] = {CIS, SI, UB, CIS, SI, SI, SI};
    const int img_of[7] = {0, 1, -1, 2, 3, 4, 5};
    for (uint32_t i = 0; i < 7; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = i;
        wr[i].descriptorCount = 1;
        wr[i].descriptorType = kinds[i];
        if (img_of[i] >= 0)
            wr[i].pImageInfo = &ii[img_of[i]];
        else
            wr[i].pBufferInfo = &block;
    }
    rec_push(D.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, D.mv_layout.layout, 0, 7, wr);
    const float pc[6] = {(float)w, (float)h, jx, jy, bias, carry ? 1.0f : 0.0f};
    rc_vkCmdPushConstants(cb, D.mv_layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    rc_vkCmdDispatch(cb, (w + 31) / 32, (h + 7) / 8, 1);  // four pixels of a row an invocation
    full_barrier(cb);
    times_mark(cb, 1);
    ex->recorded += 4;

    const uint64_t t0 = plat_now_ns();
    if (vk_mvobj_execute(ex, D.cam_addr, e->mv.view, zv, D.depth.format, w, h)) full_barrier(cb);
    if (times_on()) {
        T.cpu_mv += plat_now_ns() - t0;
        times_mark(cb, 2);
        T.used[T.slot] = 1;
    }
    D.mv_frames++;
    if (use) {
        e->chars_cur ^= 1;
        e->chars_ok = 1;
        D.masked++;
    } else {
        e->chars_ok = 0;
    }
    return 1;
}

// ---- the reactive mask ----

int mask_init() {
    if (R.knob < 0) R.knob = rt_knob("DLSS_REACTIVE", "0");
    if (!R.knob) return 0;
    if (R.ok >= 0) return R.ok;
    R.ok = 0;
    const VkCtx* c = vk_ctx();
    int ok = c != nullptr;
    if (ok) {
        const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        const VkDescriptorType types[3] = {CIS, CIS, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
        ok = vk_kit_layout_new(3, types, VK_SHADER_STAGE_COMPUTE_BIT, 16, &R.layout) &&
             vk_compute_pipeline_new(c->device, k_spv_dlaa_mask, sizeof k_spv_dlaa_mask, R.layout.layout, &R.pipe) ==
                 VK_SUCCESS;
    }
    if (!ok) {
        rt_log("dlaa: the reactive mask pass could not be set up: DLSS runs without it");
        return 0;
    }
    return R.ok = 1;
}

void free_snap(Snap* s) {
    if (const VkCtx* c = vk_ctx()) {
        idle_wait(c);
        vk_kit_image_free(&s->before);
        vk_kit_image_free(&s->mask);
    }
    *s = Snap{};
}

void mask_snapshot(VkExec* ex) {
    R.cur = nullptr;
    if (!mask_init()) return;
    const VkExecTarget& t = D.color;
    Snap* s = nullptr;
    for (Snap& x : R.s)
        if (x.before.img && x.w == t.width && x.h == t.height && x.f == t.format) s = &x;
    if (!s) {
        for (Snap& x : R.s)
            if (!x.before.img) {
                s = &x;
                break;
            }
        if (!s) {
            s = &R.s[0];
            for (Snap& x : R.s)
                if (x.used < s->used) s = &x;
            free_snap(s);
        }
        const VkImageUsageFlags X = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (!vk_kit_image_new(t.width, t.height, t.format, X | VK_IMAGE_USAGE_SAMPLED_BIT, &s->before) ||
            !vk_kit_image_new(t.width, t.height, VK_FORMAT_R8_UNORM,
                              X | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, &s->mask)) {
            free_snap(s);
            return;
        }
        const VkImage imgs[2] = {s->before.img, s->mask.img};
        to_general(ex->cb, imgs, 2);
        s->w = t.width;
        s->h = t.height;
        s->f = t.format;
    }
    s->used = ++R.tick;
    vk_exec_barrier(ex);
    VkImageCopy r{};
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, t.level, t.base_layer, 1};
    r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.extent = {t.width, t.height, 1};
    rc_vkCmdCopyImage(ex->cb, t.image, VK_IMAGE_LAYOUT_GENERAL, s->before.img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    full_barrier(ex->cb);
    ex->recorded += 2;
    R.cur = s;
}

// The reactive mask of this frame's evaluation input cv (w x h), or null.
Snap* mask_pass(VkExec* ex, VkImageView cv, uint32_t w, uint32_t h) {
    Snap* s = R.cur;
    R.cur = nullptr;
    if (!mask_init()) return nullptr;
    if (!s || s->w != w || s->h != h || s->f != D.color.format) {
        R.missed++;
        return nullptr;
    }
    const VkCommandBuffer cb = ex->cb;
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, R.pipe);
    const VkImageLayout G = VK_IMAGE_LAYOUT_GENERAL;
    const VkDescriptorImageInfo ii[3] = {
        {D.mv_samp, s->before.view, G}, {D.mv_samp, cv, G}, {VK_NULL_HANDLE, s->mask.view, G}};
    VkWriteDescriptorSet wr[3]{};
    for (uint32_t i = 0; i < 3; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = i;
        wr[i].descriptorCount = 1;
        wr[i].descriptorType = i < 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        wr[i].pImageInfo = &ii[i];
    }
    rec_push(D.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, R.layout.layout, 0, 3, wr);
    const float pc[4] = {(float)w, (float)h, 0.1f, 2.5f};
    rc_vkCmdPushConstants(cb, R.layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    rc_vkCmdDispatch(cb, (w + 7) / 8, (h + 7) / 8, 1);
    full_barrier(cb);
    R.made++;
    return s;
}

// ---- the evaluation ----

void set_u(const char* n, uint32_t v) { ((SetUFn)D.params->slot[SET_U])(D.params, n, v); }
void set_i(const char* n, int32_t v) { ((SetIFn)D.params->slot[SET_I])(D.params, n, v); }
void set_f(const char* n, float v) { ((SetFFn)D.params->slot[SET_F])(D.params, n, v); }
void set_p(const char* n, void* v) { ((SetPFn)D.params->slot[SET_P])(D.params, n, v); }

NgxResourceVK resource(VkImageView view, VkImage image, VkImageAspectFlags aspect, VkFormat fmt, uint32_t w,
                       uint32_t h, bool rw) {
    NgxResourceVK r;
    memset(&r, 0, sizeof r);
    r.res.image.view = view;
    r.res.image.image = image;
    r.res.image.range = {aspect, 0, 1, 0, 1};
    r.res.image.format = fmt;
    r.res.image.width = w;
    r.res.image.height = h;
    r.type = 0;
    r.rw = rw;
    return r;
}

// Steps up to the copy-back; 1 when DLSS evaluated.
int eval_record(VkExec* ex, const VkExecTarget* dst) {
    const int use_ldr = D.ldr_ok && dst;
    const VkExecTarget& in = use_ldr ? D.ldr : D.color;
    const VkFormat vfmt = use_ldr ? (VkFormat)ldr_view(D.ldr.format) : D.color.format;
    const VkExecTarget& to = dst ? *dst : D.color;
    const uint32_t w = in.width, h = in.height, ow = to.width, oh = to.height;
    const VkCommandBuffer cb = ex->cb;
    vk_exec_barrier(ex);

    if (D.preset_dirty) {
        for (Size& s : D.sizes)
            if (s.out.img || s.mv.img || s.mask.img) {
                free_size(&s);
                // The vectors this frame's motion pass made went with their slot.
                D.mv_made = 0;
            }
        D.last = nullptr;
        D.preset_dirty = 0;
    }
    Size* e = size_for(cb, w, h, ow, oh);
    if (!e) {
        fail("work image creation", 0);
        return 0;
    }
    if (e != D.last) {
        D.reset = 1;
        D.why[0]++;
        e->chars_ok = 0;
    }
    if (!D.params && (failed(N.alloc_params(&D.params)) || !D.params)) {
        D.params = nullptr;
        fail("parameter allocation", 0);
        return 0;
    }
    const VkImageView zv = depth_view();
    const float jx = D.jit_used ? D.ux : 0.0f, jy = D.jit_used ? D.uy : 0.0f;
    int mask = D.mv_masked;

    const int mv_on = mv_knob();
    int made = 0;
    if (mv_on && D.mv_ready) made = D.mv_made;
    else if (mv_on) made = mv_pass(ex, e, zv, jx, jy, vk_dlaa_mask_strength(cfg_word("KEZ_DLSS_CHAR_MASK")), &mask);
    if (!made) {
        const VkClearColorValue zero{};
        const VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        rc_vkCmdClearColorImage(cb, e->mv.img, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &r);
        full_barrier(cb);
        if (mv_on) {
            D.reset = 1;
            D.why[1]++;
        }
    }
    const VkImageView cv = vk_exec_target_view(in.img, vfmt, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT, in.level,
                                               in.base_layer, 1, 0);
    Snap* snap = D.mv_ok == 1 ? mask_pass(ex, cv, w, h) : nullptr;
    R.shown = snap ? snap->mask.img : VK_NULL_HANDLE;

    const int timed = times_on() && T.used[T.slot];
    if (timed) {
        times_mark(cb, 3);
        const uint64_t t0 = plat_now_ns();
        rec_drain();
        T.cpu_drain += plat_now_ns() - t0;
    } else {
        rec_drain();
    }

    if (!e->feat) {
        const int q = vk_dlaa_quality(w, ow);
        set_u("CreationNodeMask", 1);
        set_u("VisibilityNodeMask", 1);
        set_u("Width", w);
        set_u("Height", h);
        set_u("OutWidth", ow);
        set_u("OutHeight", oh);
        set_i("PerfQualityValue", q);
        set_i("DLSS.Feature.Create.Flags", use_ldr ? 2 : 0x43);
        set_i("DLSS.Enable.Output.Subrects", 0);
        const uint32_t p = (uint32_t)D.preset;
        const uint32_t first = p ? p : 11, perf = p ? p : 13, ultra = p ? p : 12;
        set_u("DLSS.Hint.Render.Preset.DLAA", first);
        set_u("DLSS.Hint.Render.Preset.UltraQuality", first);
        set_u("DLSS.Hint.Render.Preset.Quality", first);
        set_u("DLSS.Hint.Render.Preset.Balanced", first);
        set_u("DLSS.Hint.Render.Preset.Performance", perf);
        set_u("DLSS.Hint.Render.Preset.UltraPerformance", ultra);
        void* feat = nullptr;
        const NgxResult r = N.create(cb, 1, D.params, &feat);
        if (failed(r) || !feat) {
            fail("DLSS feature creation", (uint32_t)r);
            return 0;
        }
        e->feat = feat;
        D.reset = 1;
        const uint32_t hint = q == 0 ? perf : q == 3 ? ultra : first;
        rt_log("dlaa: DLSS feature created at %ux%u -> %ux%u, quality value %d, preset %c (scene format %d, depth "
               "format %d)",
               w, h, ow, oh, q, (char)(hint + 64), (int)in.format, (int)D.depth.format);
    }
    if (in.image != D.last_color) {
        D.reset = 1;
        D.why[2]++;
        D.last_color = in.image;
    }

    NgxResourceVK color = resource(cv, in.image, VK_IMAGE_ASPECT_COLOR_BIT, vfmt, w, h, false);
    NgxResourceVK out =
        resource(e->out.view, e->out.img, VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh, true);
    NgxResourceVK depth = resource(zv, D.depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, D.depth.format, w, h, false);
    NgxResourceVK mv = resource(e->mv.view, e->mv.img, VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_R16G16_SFLOAT, w, h, false);
    NgxResourceVK bias{};
    set_p("Color", &color);
    set_p("Output", &out);
    set_p("Depth", &depth);
    set_p("MotionVectors", &mv);
    set_f("Jitter.Offset.X", jx);
    set_f("Jitter.Offset.Y", jy);
    set_f("Sharpness", 0.0f);
    set_i("Reset", D.reset);
    if (snap)
        bias = resource(snap->mask.view, snap->mask.img, VK_IMAGE_ASPECT_COLOR_BIT, (VkFormat)F_R8, w, h, false);
    else if (mask)
        bias = resource(e->mask.view, e->mask.img, VK_IMAGE_ASPECT_COLOR_BIT, (VkFormat)F_R8, w, h, false);
    set_p("DLSS.Input.Bias.Current.Color.Mask", snap || mask ? &bias : nullptr);
    set_u("DLSS.Input.Bias.Current.Color.Subrect.Base.X", 0);
    set_u("DLSS.Input.Bias.Current.Color.Subrect.Base.Y", 0);
    set_f("MV.Scale.X", 1.0f);
    set_f("MV.Scale.Y", 1.0f);
    set_u("DLSS.Render.Subrect.Dimensions.Width", w);
    set_u("DLSS.Render.Subrect.Dimensions.Height", h);
    set_f("DLSS.Pre.Exposure", 1.0f);
    set_f("DLSS.Exposure.Scale", 1.0f);
    const uint64_t now = plat_now_ns();
    set_f("FrameTimeDeltaInMsec", vk_dlaa_frame_delta(D.last_eval_ns, now));
    D.last_eval_ns = now;

    const uint64_t t0 = plat_now_ns();
    const NgxResult r = N.evaluate(cb, e->feat, D.params, nullptr);
    if (timed) T.cpu_ngx += plat_now_ns() - t0;
    if (failed(r)) {
        fail("DLSS evaluation", (uint32_t)r);
        return 0;
    }
    if (timed) times_mark(cb, 4);
    D.reset = 0;
    D.last = e;
    e->used = D.evals + 1;
    full_barrier(cb);

    if (g_mvdebug < 0) g_mvdebug = rt_knob("DLAA_MVDEBUG", "0");
    if (g_maskdebug < 0) g_maskdebug = rt_knob("DLAA_MASKDEBUG", "0");
    VkImage src = e->out.img;
    uint32_t sw = ow, sh = oh;
    if (g_mvdebug) {
        src = e->mv.img;
        sw = w;
        sh = h;
    } else if (g_maskdebug && snap) {
        src = snap->mask.img;
        sw = w;
        sh = h;
    }
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = {(int32_t)sw, (int32_t)sh, 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, to.level, to.base_layer, 1};
    b.dstOffsets[1] = {(int32_t)ow, (int32_t)oh, 1};
    rc_vkCmdBlitImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, to.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b, VK_FILTER_NEAREST);
    full_barrier(cb);
    if (!use_ldr && dst) {
        vk_dlaa_swap_img = D.color.image;
        vk_dlaa_swap_view = e->out.view;
    }
    ex->recorded += 4;
    vk_exec_draw_new_cb();
    return 1;
}

void evaluate(VkExec* ex, const VkExecTarget* dst) {
    const int ok = vk_dlaa_record_seam ? vk_dlaa_record_seam(ex, dst) : eval_record(ex, dst);
    if (!ok) {
        if (vk_dlaa_record_seam) __atomic_store_n(&D.failed, 1, __ATOMIC_RELAXED);
        return;
    }
    D.jdepth = D.depth.image;
    if (g_jitter_knob < 0) g_jitter_knob = rt_knob("DLAA_JITTER", "1");
    const uint32_t w = D.ldr_ok && dst ? D.ldr.width : D.color.width;
    const uint32_t h = D.ldr_ok && dst ? D.ldr.height : D.color.height;
    const uint32_t ow = dst ? dst->width : D.color.width, oh = dst ? dst->height : D.color.height;
    const float r = w ? (float)ow / (float)w : 1.0f;
    const uint32_t n = vk_dlaa_jitter_phases(r);
    const uint32_t i = D.jframe % n + 1;
    D.jframe++;
    // Slice workers read the jitter while the replaying thread moves it on.
    const float jx = vk_dlaa_halton(i, 2) - 0.5f, jy = vk_dlaa_halton(i, 3) - 0.5f;
    __atomic_store(&D.jx, &jx, __ATOMIC_RELAXED);
    __atomic_store(&D.jy, &jy, __ATOMIC_RELAXED);
    __atomic_store_n(&D.jit_ok, g_jitter_knob && D.hold == 0, __ATOMIC_RELAXED);

    D.evals++;
    const uint64_t k = D.evals;
    if (k == 1 || k == 300 || k % 3600 == 0 || ((rt_trace & RT_TRACE_PERF) && k % 300 == 0))
        rt_log("dlaa: %llu frames anti-aliased (scene %ux%u, output %ux%u; %llu frames without the DLAA point, %llu "
               "with camera motion, %llu with the characters' mask, %llu without a camera, %llu jitter holds; resets: "
               "%llu size, %llu camera, %llu target; reactive mask %llu, without its copy %llu)",
               (unsigned long long)k, w, h, ow, oh, (unsigned long long)D.frames_missed,
               (unsigned long long)D.mv_frames, (unsigned long long)D.masked, (unsigned long long)D.mv_none,
               (unsigned long long)D.holds, (unsigned long long)D.why[0], (unsigned long long)D.why[1],
               (unsigned long long)D.why[2], (unsigned long long)R.made, (unsigned long long)R.missed);
}

}  // namespace

void vk_dlaa_submission_end(VkExec* ex) {
    if (!__atomic_load_n(&D.on, __ATOMIC_RELAXED)) return;
    Locked hold;
    if (!active() || !D.armed || D.done || D.mv_ready || !mv_knob() || vk_dlaa_record_seam) return;
    uint32_t ow, oh;
    dlss_out(D.color.width, D.color.height, &ow, &oh);
    vk_exec_barrier(ex);
    Size* e = size_for(ex->cb, D.color.width, D.color.height, ow, oh);
    if (!e) {
        fail("work image creation", 0);
        return;
    }
    const VkImageView zv = depth_view();
    const float jx = D.jit_used ? D.ux : 0.0f, jy = D.jit_used ? D.uy : 0.0f;
    int masked = 0;
    D.mv_made = mv_pass(ex, e, zv, jx, jy, vk_dlaa_mask_strength(cfg_word("KEZ_DLSS_CHAR_MASK")), &masked);
    D.mv_masked = masked;
    D.mv_ready = 1;
}

__attribute__((weak)) int vk_mvprev_on() {
    // Any thread that replays draws asks; the knob is read once and the switches atomically.
    int k = __atomic_load_n(&g_objmv, __ATOMIC_RELAXED);
    if (k < 0) {
        k = rt_knob("DLAA_OBJMV", "1");
        __atomic_store_n(&g_objmv, k, __ATOMIC_RELAXED);
    }
    return k && __atomic_load_n(&N.available, __ATOMIC_RELAXED) && !__atomic_load_n(&D.failed, __ATOMIC_RELAXED) &&
           __atomic_load_n(&D.on, __ATOMIC_RELAXED);
}

__attribute__((weak)) int vk_dlaa_prev_camera(VkDescriptorBufferInfo* out, float* jitter) {
    // Object motion's draws ask without the module's lock: the fields they read are atomic.
    const VkBuffer camb = __atomic_load_n(&D.camb, __ATOMIC_RELAXED);
    if (!__atomic_load_n(&N.available, __ATOMIC_RELAXED) || __atomic_load_n(&D.failed, __ATOMIC_RELAXED) ||
        !__atomic_load_n(&D.on, __ATOMIC_RELAXED) || !__atomic_load_n(&D.cam_prev_ok, __ATOMIC_RELAXED) || !camb)
        return 0;
    *out = {camb, (VkDeviceSize)(__atomic_load_n(&D.cam_slot, __ATOMIC_RELAXED) ^ 1) * 1024, 1024};
    const int ok = __atomic_load_n(&D.jit_ok, __ATOMIC_RELAXED);
    float jx = 0.0f, jy = 0.0f;
    if (ok) {
        __atomic_load(&D.jx, &jx, __ATOMIC_RELAXED);
        __atomic_load(&D.jy, &jy, __ATOMIC_RELAXED);
    }
    jitter[0] = jx;
    jitter[1] = jy;
    return 1;
}

void vk_dlaa_test_reset() {
    Locked hold;
    for (Size& e : D.sizes)
        if (e.out.img || e.mv.img || e.mask.img || e.feat) free_size(&e);
    for (Snap& x : R.s)
        if (x.before.img || x.mask.img) free_snap(&x);
    if (const VkCtx* c = vk_ctx()) {
        idle_wait(c);
        const VkDevice d = c->device;
        vk_kit_pipelines_free(D.mv_pipe, 3);
        vk_kit_layout_free(&D.mv_layout);
        if (D.mv_samp) vkDestroySampler(d, D.mv_samp, nullptr);
        vk_kit_buffer_free(&D.mvm);
        vk_kit_buffer_free(&D.cam);
        vk_kit_pipelines_free(&R.pipe, 1);
        vk_kit_layout_free(&R.layout);
        if (T.pool) vkDestroyQueryPool(d, T.pool, nullptr);
    }
    if (D.params && N.destroy_params) N.destroy_params(D.params);
    D = fresh_dlaa();
    R = Reactive{};
    T = Times{};
    g_mv_knob = g_mvdebug = g_maskdebug = g_objmv = -1;
    g_jitter_knob = g_bias_on = -1;
    g_watch_mode[0] = 0;
    g_watch_set = 0;
    g_share = -1;
    g_mode_frame = ~0ull;
    g_mode = 1;
    g_mode_notices = 0;
    vk_dlaa_swap_img = VK_NULL_HANDLE;
    vk_dlaa_swap_view = VK_NULL_HANDLE;
}

VkDlaaWork vk_dlaa_work() {
    VkDlaaWork w{};
    for (int i = 0; i < 5; i++) {
        const Size& s = D.sizes[i];
        w.sizes[i] = {s.w,
                      s.h,
                      s.ow,
                      s.oh,
                      s.out.img,
                      s.mv.img,
                      s.mask.img,
                      {s.chars[0].img, s.chars[1].img},
                      s.out.view,
                      s.mv.view,
                      s.mask.view,
                      {s.chars[0].view, s.chars[1].view},
                      s.chars_cur,
                      s.chars_ok,
                      s.feat,
                      s.used};
    }
    w.last = D.last ? (int)(D.last - D.sizes) : -1;
    w.failed = D.failed;
    w.reset = D.reset;
    w.mv_ok = D.mv_ok;
    w.mask_ok = R.ok;
    w.cam_prev_ok = D.cam_prev_ok;
    w.cam_slot = D.cam_slot;
    w.mv_frames = D.mv_frames;
    w.mv_none = D.mv_none;
    w.masked = D.masked;
    for (int i = 0; i < 3; i++) w.why[i] = D.why[i];
    w.ring_waits = D.ring_waits;
    w.mask_made = R.made;
    w.mask_missed = R.missed;
    w.frames_timed = T.frames;
    w.camb = D.camb;
    w.ring = D.mvm.buf;
    w.snap_mask = R.shown;
    return w;
}

// ---- the replay's and the bring-up's hooks ----

VK_REPLAY_HOOKS({
    .up_available = vk_dlaa_available,
    .up_evals = vk_dlaa_evals,
    .up_due = vk_dlaa_hooks_due,
    .up_draw = vk_dlaa_draw,
    .up_pass = vk_dlaa_pass,
    .up_viewport = vk_dlaa_viewport,
    .up_fs_swap = vk_dlaa_fs_swap,
    .up_skip_draw = vk_dlaa_skip_draw,
    .up_submission_end = vk_dlaa_submission_end,
    .up_mvprev_on = vk_mvprev_on,
    .up_prev_camera = vk_dlaa_prev_camera,
});

VK_DEVICE_CLIENT({
    .up_instance_exts = vk_dlaa_instance_exts,
    .up_device_exts = vk_dlaa_device_exts,
    .up_ready = vk_dlaa_init,
    .up_available = vk_dlaa_available,
});

RES_SCENE_SHARE({.share = vk_dlaa_scene_share});
