// DLSS and DLAA through NGX. The driver's NGX core is loaded at run time, never linked; without
// it (or without DLSS) everything here stays off and the game's own FXAA or SMAA is in place.
// The DLSS evaluation itself is a stand-in that counts the points where it would run.
#include "vk_dlaa.h"

#include <cmath>
#include <cstring>
#include <cwchar>

#include "cfg.h"
#include "fxaa_off.spv.h"
#include "gfx.h"
#include "gfx_shader.h"
#include "gfx_shader_rec.h"
#include "log.h"
#include "ov_resolution.h"
#include "platform/platform.h"
#include "vk.h"
#include "vk_exec.h"
#include "vk_tex_sampler.h"

// Read once, by the first core_load; a later change has no effect.
const char* vk_dlaa_core_name = "libnvidia-ngx.so.1";
// The vk_dlaa_spirv_hash value by which is_fxaa recognises the game's FXAA shader; loaded
// atomically there because several threads replay draws.
uint64_t vk_dlaa_fxaa_hash = 0x58e0efdd02dcb671ull;

namespace {

using NgxResult = int32_t;
// The top 12 bits alone mark a failure: 0xBAD00002 fails, while 1 or any other value counts as
// success.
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
// An object of the core seen through its first word, a pointer to its function table. Calls go by
// index and pass the object itself first; vk_dlaa_init tests the indexes with a round trip before
// relying on them.
struct NgxParam {
    void* const* slot;  // 17 entries
};
// Index of each typed setter and getter in that table. The gaps are entries that are not called
// here.
enum : int { SET_P = 0, SET_I = 3, SET_U = 4, SET_F = 6, GET_P = 8, GET_I = 11, GET_U = 12, GET_F = 14 };

using InitFn = NgxResult (*)(uint64_t, const wchar_t*, VkInstance, VkPhysicalDevice, VkDevice,
                             PFN_vkGetInstanceProcAddr, PFN_vkGetDeviceProcAddr, int32_t, const void*);
using ReqExtFn = NgxResult (*)(uint32_t*, const char* const**, uint32_t*, const char* const**);
using ParamOutFn = NgxResult (*)(NgxParam**);
using DestroyFn = NgxResult (*)(NgxParam*);
using CreateFn = NgxResult (*)(VkCommandBuffer, int32_t, NgxParam*, void**);
using EvaluateFn = NgxResult (*)(VkCommandBuffer, void*, NgxParam*, void*);
using ReleaseFn = NgxResult (*)(void*);

// tried and loaded belong to core_load. probed becomes 1 as soon as vk_dlaa_init runs, whatever
// comes of it, and available only when the core reports DLSS.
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

// share is the scene's size in per mille of the output: 667 means 66.7 %.
struct Mode {
    const char* name;
    int32_t share;
};
const Mode DLSS_MODES[] = {{"quality", 667}, {"balanced", 580}, {"performance", 500}, {"ultra_performance", 333}};

int32_t g_share = -1;  // per mille once computed; 0 keeps the scene's size
// The frame for which g_mode was computed; the start value matches no real frame count, so the
// first call computes.
uint64_t g_mode_frame = ~0ull;
int32_t g_mode = 1;
// -1 until vk_dlaa_wanted decides; the decision then holds for the whole process.
int32_t g_wanted = -1;
int g_mode_notices;

// Makes one attempt per process and repeats its result afterwards, a failure included.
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
    // destroy_params is not demanded, because vk_dlaa_init tests it before the call.
    if (!N.init || !N.req_ext || !N.caps || !N.alloc_params || !N.create || !N.evaluate || !N.release) {
        rt_log("dlaa: the NGX core %s lacks Vulkan entry points: DLAA off", path);
        return 0;
    }
    N.loaded = 1;
    rt_log("dlaa: NGX core %s", path);
    return 1;
}

int ready() { return vk_dlaa_wanted() && core_load(); }

// Adds a name once, so an extension the caller already lists is not requested twice. The pointer
// is stored, not the text, so the string must outlive the list. When the list is full the name is
// dropped.
void append(const char* name, const char** names, int* count, int cap) {
    for (int i = 0; i < *count; i++)
        if (strcmp(names[i], name) == 0) return;
    if (*count < cap) names[(*count)++] = name;
}

// Returns 2 for DLAA, 1 for the game's own FXAA and 0 for neither. Until vk_dlaa_init has run, the
// DLAA setting alone counts, as bring-up needs the answer earlier; afterwards DLSS must be
// available too, else the FXAA setting decides.
int mode_compute() {
    if (cfg_bool("KEZ_DLAA") && (N.probed != 1 || N.available)) return 2;
    return cfg_bool("KEZ_FXAA") ? 1 : 0;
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
    // An unknown executable folder counts as "file missing".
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
// Reduces an 8-bit sRGB format to its linear sibling, 43 to 37 and 50 to 44. 0 means no LDR
// format, and that is all vk_dlaa_pass tests.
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

// The flags gbuf, armed, ended, done and up follow one frame through vk_dlaa_pass and are cleared
// by vk_dlaa_frame. The jitter (jx, jy, jdepth, jit_ok) is set by evaluate for the frame after and
// therefore survives that clearing. hold counts the frames for which jitter stays off, and the
// counters only grow.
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
    int cam_prev_ok, mv_ready, mv_masked;
    int on, preset, preset_dirty;
    uint32_t cfg_seen;
};
Dlaa D = [] {
    Dlaa d{};
    // Differs from a version that starts low, so the first vk_dlaa_frame reads the preset.
    d.cfg_seen = ~0u;
    return d;
}();

char g_watch_mode[32];
// Keeps the first reading of the mode from being taken for a change.
int g_watch_set;
// The state for which the sampler bias was last sent; -1 forces it to be sent again.
int g_bias_on = -1;
int g_jitter_knob = -1;

// The gate for all the per-frame work below: DLSS is there, it has not failed, and vk_dlaa_frame
// has switched it on.
int active() { return N.available && !D.failed && D.on; }

void out_size(uint32_t* w, uint32_t* h) {
    int out[2] = {0, 0}, scene[2] = {0, 0};
    ov_resolution_sizes(out, scene);
    *w = (uint32_t)(out[0] > 0 ? out[0] : 0);
    *h = (uint32_t)(out[1] > 0 ? out[1] : 0);
}

// The size the evaluation writes: the output's when the scene is narrower, else the scene's own.
// With a 1920x1080 output, a 1280x720 scene gives 1920x1080 and a 1920x1080 scene stays as it is.
// An unknown output also keeps the scene's size.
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

// The stand-in of the DLSS evaluation: counts the point and sets up the next frame's jitter.
void evaluate(const VkExecTarget* dst) {
    D.evals++;
    // The next frame's jitter applies only to draws on this depth image, which keeps it off shadow
    // maps and other passes.
    D.jdepth = D.depth.image;
    // The first points are logged, so that a run shows where DLSS would run; not every frame's.
    if (D.evals <= 10)
        rt_log("dlaa: DLSS point %ux%u -> %ux%u%s", D.color.width, D.color.height, dst ? dst->width : D.color.width,
               dst ? dst->height : D.color.height, D.evals == 10 ? " (later points are not logged)" : "");
    if (g_jitter_knob < 0) g_jitter_knob = rt_knob("DLAA_JITTER", "1");
    uint32_t ow = dst ? dst->width : D.color.width;
    // Output width over scene width, 1.5 for 1280 to 1920; a zero width gives 1 instead of a
    // division by zero.
    const float r = D.color.width ? (float)ow / (float)D.color.width : 1.0f;
    const uint32_t n = vk_dlaa_jitter_phases(r);
    // Runs from 1 to n, because index 0 of the Halton sequence is always 0. With 16 phases, frame
    // 15 gives 16 and frame 16 gives 1 again.
    const uint32_t i = D.jframe % n + 1;
    D.jframe++;
    // Slice workers read the jitter while the replaying thread moves it on.
    const float jx = vk_dlaa_halton(i, 2) - 0.5f, jy = vk_dlaa_halton(i, 3) - 0.5f;
    // Less one half, the offsets lie around the pixel centre: index 1 gives 0 in x and about
    // -0.167 in y.
    __atomic_store(&D.jx, &jx, __ATOMIC_RELAXED);
    __atomic_store(&D.jy, &jy, __ATOMIC_RELAXED);
    // While a hold runs the offsets move on, but vk_dlaa_viewport does not apply them.
    __atomic_store_n(&D.jit_ok, g_jitter_knob && D.hold == 0, __ATOMIC_RELAXED);
}

}  // namespace

// ---- NGX loading and DLSS availability ----

int vk_dlaa_wanted() {
    if (g_wanted >= 0) return g_wanted;
    int w;
    const char* preset = cfg_get("KEZ_GRAPHICS_PRESET");
    // An explicit DLAA setting, or a preset other than "recommended", leaves the choice to the
    // settings. Otherwise DLAA is wanted wherever the driver's core loads.
    if (cfg_get("KEZ_DLAA") || (preset && strcmp(preset, "recommended") != 0))
        w = vk_aa_mode() == 2;
    else
        w = core_load();
    g_wanted = w;
    return w;
}

// Adds the instance extensions NGX asks for. When DLAA is not wanted, the core does not load or
// the query fails, the list stays as it was.
void vk_dlaa_instance_exts(const char** names, int* count, int cap) {
    if (!ready()) return;
    uint32_t ni = 0, nd = 0;
    const char* const* inst = nullptr;
    const char* const* dev = nullptr;
    if (failed(N.req_ext(&ni, &inst, &nd, &dev)) || !inst) return;
    for (uint32_t i = 0; i < ni; i++)
        if (inst[i]) append(inst[i], names, count, cap);
}

// Like the instance list, but checked against what the device offers: creating a device with an
// extension it lacks fails as a whole, so a missing one is logged and left out.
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

// Starts NGX, checks the parameter table, then asks for DLSS. N.available is set only by the last
// step, so a failure on the way leaves DLAA off.
__attribute__((weak)) void vk_dlaa_init() {
    const int wanted = vk_dlaa_wanted();
    // Set before the early return: from here mode_compute no longer goes by the setting alone,
    // even when nothing was loaded.
    N.probed = 1;
    if (!wanted || !core_load()) return;

    // The application data folder: the executable's folder with its separator.
    wchar_t folder[PLAT_PATH_MAX];
    folder[0] = 0;
    const char* dir = plat_exe_dir();
    // The root folder already ends in its separator: "/opt/game" becomes "/opt/game/" while "/"
    // stays.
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
    // Each value written above would come back changed through a wrong entry: a negative integer,
    // an unsigned one too large for int32_t, a fraction and the object's own address. The getters
    // must return all four exactly.
    int32_t i = 0;
    uint32_t u = 0;
    float f = 0;
    void* q = nullptr;
    const bool ok = !failed(((GetIFn)p->slot[GET_I])(p, "KEZ.Test.I", &i)) && i == -12345 &&
                    !failed(((GetUFn)p->slot[GET_U])(p, "KEZ.Test.U", &u)) && u == 4000000000u &&
                    !failed(((GetFFn)p->slot[GET_F])(p, "KEZ.Test.F", &f)) && f == 1.25f &&
                    !failed(((GetPFn)p->slot[GET_P])(p, "KEZ.Test.P", &q)) && q == (void*)p;
    // Released before the verdict, so both outcomes free it; q is only compared and printed
    // afterwards, never followed.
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
    // A query that fails counts as "no". An outdated driver only adds a note to the log and does
    // not change availability.
    if (failed(((GetIFn)cap->slot[GET_I])(cap, "SuperSampling.Available", &avail))) avail = 0;
    if (failed(((GetIFn)cap->slot[GET_I])(cap, "SuperSampling.NeedsUpdatedDriver", &driver))) driver = 0;
    N.available = avail != 0;
    rt_log("dlaa: NGX up; DLSS %s%s", N.available ? "available" : NOT_AVAILABLE,
           driver ? "; the driver needs an update" : "");
}

__attribute__((weak)) int vk_dlaa_available() { return N.available && vk_dlaa_wanted(); }

// Tells whether DLAA could be offered. A finished probe with DLSS says yes, and one that was
// wanted but found none says no. When DLAA was not wanted the probe never asked the core, so the
// device's vendor decides.
int vk_dlaa_supported() {
    if (N.probed != 1) return 0;
    if (N.available) return 1;
    if (vk_dlaa_wanted()) return 0;
    const VkCtx* c = vk_ctx();
    return c && c->props.vendorID == 0x10DE;
}

// Computes the mode once per frame count, so a changed setting acts from the next frame.
int vk_aa_mode() {
    const uint64_t frames = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    if (__atomic_load_n(&g_mode_frame, __ATOMIC_RELAXED) == frames) return __atomic_load_n(&g_mode, __ATOMIC_RELAXED);
    // Stored before the mode is computed: a thread that asks meanwhile gets the previous mode
    // instead of computing it again.
    __atomic_store_n(&g_mode_frame, frames, __ATOMIC_RELAXED);
    const int m = mode_compute();
    __atomic_store_n(&g_mode, m, __ATOMIC_RELAXED);
    return m;
}

// Decided on the first call and then fixed, as the game sizes its scene by it.
int vk_dlaa_scene_share() {
    const int32_t cached = __atomic_load_n(&g_share, __ATOMIC_RELAXED);
    if (cached >= 0) return cached;
    // Every early return below leaves this 0, the scene's own size. An unknown mode name matches
    // no entry and ends the same way.
    __atomic_store_n(&g_share, 0, __ATOMIC_RELAXED);
    const char* v = cfg_value("KEZ_DLSS");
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

// A smaller scene would pick coarser mips than the output needs, so the bias is the base-2
// logarithm of the share: 500 gives -1, 667 about -0.58. An undecided or zero share gives no bias.
float res_dlss_lod_bias() {
    const int32_t s = __atomic_load_n(&g_share, __ATOMIC_RELAXED);
    return s >= 1 ? (float)std::log2(s / 1000.0) : 0.0f;
}

// Before the share is decided a new mode can still act, so nothing is logged. Afterwards the
// notice appears once, however often the mode changes.
int res_dlss_mode(const char*) {
    if (__atomic_load_n(&g_share, __ATOMIC_RELAXED) < 0) return 0;
    if (g_mode_notices++ == 0) rt_log("dlaa: the DLSS mode takes effect at the next start (the game sized its scene already)");
    return 0;
}

// ---- scene detection, jitter and camera capture ----

int is_full_aspect(uint32_t w, uint32_t h) {
    uint32_t ow, oh;
    out_size(&ow, &oh);
    // With no known output size, every shape passes.
    if (h == 0 || ow == 0 || oh == 0) return 1;
    // Accepts an aspect between 3/4 and 4/3 of the output's, in 64-bit integers to avoid rounding
    // and overflow. For a 1920x1080 output, a square 1024 target gives a = 4423680 below b =
    // 5898240 and is refused, as a shadow map should be.
    const uint64_t a = 4ull * w * oh, b = 3ull * h * ow, c = 4ull * h * ow, d = 3ull * w * oh;
    return a >= b && c >= d;
}

// Eight phases per output pixel's share of a scene pixel, so the square of the ratio: 1.5 gives
// 18, 2 gives 32, and 1 gives 8, raised to 16. The small subtraction keeps a rounding error just
// above a whole number from adding a phase.
uint32_t vk_dlaa_jitter_phases(float r) {
    double n = std::ceil(8.0 * (double)r * (double)r - 0.000001);
    if (n < 16) n = 16;
    if (n > 72) n = 72;
    return (uint32_t)n;
}

// Mirrors the digits of i in base b behind the point: i = 3, b = 2 adds 0.5 and then 0.25, which
// gives 0.75. b must be at least 2, or the loop does not end.
float vk_dlaa_halton(uint32_t i, uint32_t b) {
    float f = 1.0f, r = 0.0f;
    while (i > 0) {
        f /= (float)b;
        r += f * (float)(i % b);
        i /= b;
    }
    return r;
}

// Accepts exactly one letter from A to M in either case: "A" gives 1 and "k" gives 11. Null,
// empty, longer or other text gives 0, the presets per mode.
int vk_dlaa_preset_of(const char* v) {
    if (!v || !v[0] || v[1]) return 0;
    const char c = v[0];
    if (c >= 'A' && c <= 'M') return c - 'A' + 1;
    if (c >= 'a' && c <= 'm') return c - 'a' + 1;
    return 0;
}

// Recognises the frame's stages by the shape of its passes: G-buffer, HDR light target, first
// post-processing pass and, if the scene is smaller than the output, the game's upscaling pass.
// Each stage needs the one before, and the evaluation comes at most once, as done stops everything
// until vk_dlaa_frame.
void vk_dlaa_pass(VkExec* ex) {
    if (!active() || D.done) return;
    const VkExecTarget* col = ex->pass_ncolor > 0 && ex->color[0].image ? &ex->color[0] : nullptr;
    const VkExecTarget* dep = ex->depth.image ? &ex->depth : nullptr;

    // The G-buffer: three or more targets on the scene's depth.
    if (ex->pass_ncolor >= 3 && dep && scene_depth(dep->format) && dep->width >= 320 &&
        is_full_aspect(dep->width, dep->height)) {
        D.gbuf = 1;
        // A new G-buffer means a new scene: a light target found before it no longer counts.
        D.armed = 0;
        // Keeps a plain RGBA8 first target of the depth's size; a later one replaces it only if it
        // is not narrower.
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
        D.color = *col;
        D.depth = *dep;
        if (!D.armed) D.snapshots++;  // the reactive mask's snapshot of the new light target
        D.armed = 1;
        return;
    }
    if (!D.armed) return;
    uint32_t ow, oh;
    dlss_out(D.color.width, D.color.height, &ow, &oh);
    if (!D.ended) {
        // The light is finished at the first pass without depth whose target is either narrower in
        // the same format (a downsample) or at least as wide in another format (a conversion). A
        // target of the same size and format, as in a filter between two images, does not end it.
        if (ex->pass_w != 0 && ex->pass_ncolor == 1 && !dep && col &&
            (col->format == D.color.format) == (col->width < D.color.width)) {
            D.ended = 1;
            // With nothing to enlarge, this is the point for DLAA. Otherwise the game's own
            // upscaling pass is awaited below.
            if (ow <= D.color.width) {
                D.done = 1;
                evaluate(nullptr);
            }
        }
        return;
    }
    if (ex->pass_ncolor != 1 || !col || dep || col->samples != 1 || col->is3d) return;
    // A scene-sized LDR target shows that the game has converted its picture; the upscaling pass
    // may then have any format, while without it only an HDR target is accepted.
    if (col->width == D.color.width && col->height == D.color.height && col->image != D.color.image &&
        ldr_view(col->format)) {
        D.ldr = *col;
        D.ldr_ok = 1;
    } else if (col->width == ow && col->height == oh && ow > D.color.width && (D.ldr_ok || hdr_format(col->format))) {
        // Lets vk_dlaa_skip_draw drop the game's FXAA draw for the rest of the frame.
        D.up = 1;
        D.done = 1;
        evaluate(col);
    }
}

// Finds the camera's uniform buffer by its exact size of 1024 bytes on draws that use the scene's
// depth. Once an evaluation has named that depth image, only draws on it count; the last match
// before the light ends stays.
void vk_dlaa_draw(VkExec* ex) {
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
    // Moving the viewport shifts the whole picture by less than a pixel without touching the
    // game's matrices.
    v->x += jx;
    v->y += jy;
    __atomic_store(&D.ux, &jx, __ATOMIC_RELAXED);
    __atomic_store(&D.uy, &jy, __ATOMIC_RELAXED);
    // Tells vk_dlaa_frame that this frame's picture really was shifted; ux and uy hold by how
    // much.
    __atomic_store_n(&D.jit_used, 1, __ATOMIC_RELAXED);
}

// Closes a frame: takes over changed settings, switches DLAA on or off, then clears what
// vk_dlaa_pass collected. It must run between two frames, or the next one would find done still
// set.
void vk_dlaa_frame() {
    vk_dlaa_swap_img = VK_NULL_HANDLE;
    vk_dlaa_swap_view = VK_NULL_HANDLE;

    const char* m = cfg_value("KEZ_DLSS");
    // Compares only as many characters as the copy can hold, so an overlong value does not look
    // changed in every frame.
    if (strncmp(m, g_watch_mode, sizeof g_watch_mode - 1) != 0) {
        snprintf(g_watch_mode, sizeof g_watch_mode, "%s", m);
        if (g_watch_set) res_dlss_mode(m);
        g_watch_set = 1;
        // Makes the comparison below fail, so the bias is sent again for the new mode.
        g_bias_on = -1;
    }
    const int b = active();
    if (b != g_bias_on) {
        g_bias_on = b;
        const int share = __atomic_load_n(&g_share, __ATOMIC_RELAXED);
        // Switching off sends 0, which returns textures to their usual sharpness.
        vk_sampler_dlss_bias(b && share >= 1 ? res_dlss_lod_bias() : 0.0f);
    }
    const uint32_t version = cfg_version();
    if (version != D.cfg_seen) {
        D.cfg_seen = version;
        const int p = vk_dlaa_preset_of(cfg_get("KEZ_DLSS_PRESET"));
        if (p != D.preset) {
            // The notice is for a change while running; the preset read at the start passes
            // silently.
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
        D.on = on;
        D.reset = 1;
        // A switch in either direction forgets jitter, hold and the previous camera, so nothing
        // from before it reaches the next evaluation.
        D.cam_prev_ok = D.jit_ok = D.jit_used = D.ldr_ok = D.mv_ready = D.hold = 0;
        D.armed = D.done = D.gbuf = D.ended = D.up = 0;
        return;
    }
    if (!active()) return;
    // A frame without an evaluation, such as one with no 3D scene. If it was drawn with jitter,
    // nothing smoothed the shift, so jitter stays off while hold runs down from 60 by one a frame,
    // with or without an evaluation. The first evaluation that finds hold at 0 turns it on again.
    if (!D.done) {
        D.frames_missed++;
        if (D.jit_used) {
            D.hold = 60;
            D.holds++;
        } else if (D.hold) {
            D.hold--;
        }
        D.jit_ok = 0;
    } else if (D.hold) {
        D.hold--;
    }
    D.ldr_ok = D.mv_ready = D.mv_masked = D.ids_ok = D.jit_used = 0;
    D.cam_addr = 0;
    D.armed = D.done = D.gbuf = D.ended = D.up = 0;
}

// Copies the fields one by one without a lock, so a call during replay may mix two moments.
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
    return s;
}

__attribute__((weak)) uint64_t vk_dlaa_evals() { return D.evals; }

// ---- the game's FXAA draw ----

uint64_t vk_dlaa_spirv_hash(const uint32_t* words, uint64_t n) {
    // FNV-1a over the bytes as they lie in memory; n counts 32-bit words, hence four times as many
    // bytes. Zero words give the start value.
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
// 2 to the 13th: shader_hash keeps 13 bits by shifting 64-bit products right by 51, so a new size
// needs a new shift.
constexpr uint32_t HASH_SLOTS = 8192;
HashEntry g_hashes[HASH_SLOTS];
const GfxShader* const BUSY = (const GfxShader*)1;

// A shader without SPIR-V counts as zero words, so the null pointer is not read.
uint64_t fnv1a(const GfxShader* s) { return vk_dlaa_spirv_hash(s->spirv, s->spirv ? s->words : 0); }

// 1 with *hash when the shader's hash is known or could be stored; 0 when the table is full.
int shader_hash(const GfxShader* s, uint64_t* hash) {
    // Dividing by 16 drops address bits that alignment tends to leave equal; the top bits of the
    // product give a start between 0 and 8191.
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
        // Taken by another shader: try the next entry. Entries are never removed, so a free one
        // proves that the shader is not stored further on.
        if (p) continue;
        const GfxShader* expected = nullptr;
        // Claims the free entry. On failure expected holds what another thread put there, and the
        // cases above are repeated for it; a different shader sends the search on.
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
    // is_fxaa then answers 0, so a shader that finds no room is drawn as the game made it.
    return 0;
}

int is_fxaa(const GfxShader* s) {
    uint64_t h;
    return shader_hash(s, &h) && h == __atomic_load_n(&vk_dlaa_fxaa_hash, __ATOMIC_RELAXED);
}

// orig is set once, to the first shader recognised, and plain follows when its replacement is
// built. others counts the lookups that did not match before that.
struct FxaaSwap {
    const GfxShader* orig;
    const GfxShader* plain;
    uint64_t others;
};
FxaaSwap g_fxaa;

}  // namespace

// Returns the shader to draw with. Mode 1 keeps the game's FXAA; in the other modes its shader
// gives way to one that passes the picture through. After the first match a pointer comparison is
// enough and no hash is looked up.
const GfxShader* vk_dlaa_fs_swap(const GfxShader* fs) {
    if (!fs || vk_aa_mode() == 1) return fs;
    const GfxShader* orig = __atomic_load_n(&g_fxaa.orig, __ATOMIC_ACQUIRE);
    if (orig) {
        if (fs != orig) return fs;
        // Null while another thread still builds the replacement, or when it was refused; the
        // original is drawn then.
        const GfxShader* plain = __atomic_load_n(&g_fxaa.plain, __ATOMIC_ACQUIRE);
        return plain ? plain : fs;
    }
    if (is_fxaa(fs)) {
        const GfxShader* expected = nullptr;
        if (!__atomic_compare_exchange_n(&g_fxaa.orig, &expected, fs, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return fs;  // another thread found it first and builds the replacement
        // The original's reflection goes with the new code, so the replacement is described to the
        // pipeline side like the shader it stands for.
        GfxShader* plain = gfx_shader_own(k_spv_fxaa_off, sizeof k_spv_fxaa_off / 4, gfx_shader_reflection(fs));
        if (plain)
            rt_log("aa: the game's FXAA draw writes its picture unchanged (FXAA off, or DLAA)");
        else
            rt_log("[RED] aa: the FXAA passthrough shader was refused: the game's FXAA stays on");
        __atomic_store_n(&g_fxaa.plain, (const GfxShader*)plain, __ATOMIC_RELEASE);
        return plain ? plain : fs;
    }
    // Testing for equality logs this once, however far the counter runs.
    if (__atomic_add_fetch(&g_fxaa.others, 1, __ATOMIC_RELAXED) == 200000)
        rt_log("[RED] aa: no draw of the game's FXAA shader seen (FXAA_FS): FXAA = 0 and DLAA leave its FXAA on");
    return fs;
}

// Answers 1 for a draw to leave out: the FXAA shader, without depth, after the upscaling pass was
// taken over. The cheap tests come first, so most draws need no hash lookup.
int vk_dlaa_skip_draw(VkExec* ex, const GfxShader* fs) {
    return fs && __atomic_load_n(&D.up, __ATOMIC_RELAXED) && !ex->depth.image && is_fxaa(fs);
}

// ---- stand-ins until the motion vectors and the evaluation are built ----

__attribute__((weak)) VkImage vk_dlaa_swap_img = VK_NULL_HANDLE;
// Weak, like the definitions below: an ordinary definition elsewhere in the program takes its
// place at link time.
__attribute__((weak)) VkImageView vk_dlaa_swap_view = VK_NULL_HANDLE;

__attribute__((weak)) void vk_dlaa_submission_end() {}
__attribute__((weak)) void vk_mvsurvey_draw(VkExec*) {}
__attribute__((weak)) void vk_mvprev_draw(VkExec*) {}
// Begins no mark and returns null, which vk_pass_mark_end takes and ignores.
__attribute__((weak)) VkPassMark* vk_pass_mark_begin(VkCommandBuffer, int, uint64_t) { return nullptr; }
__attribute__((weak)) void vk_pass_mark_end(VkCommandBuffer, const VkPassMark*) {}
__attribute__((weak)) void vk_contact_flush() {}
__attribute__((weak)) int vk_mvprev_on() { return 0; }
// Returns 0 and leaves both outputs unwritten, so a caller must test the result before using them.
__attribute__((weak)) int vk_dlaa_prev_camera(VkDescriptorBufferInfo*, float*) { return 0; }
