// DLSS and DLAA through NGX: the NGX core and whether DLSS is there, the scene's recognition, its
// jitter and camera capture, and the swap of the game's FXAA. The driver's NGX core is loaded at
// run time, never linked; without it (or without DLSS) everything here stays off and the game's
// own FXAA or SMAA is in place. Per frame, vk_dlaa_eval.cpp makes the camera motion vectors and
// masks by compute passes in the replay's command buffer, NGX records DLSS's evaluation into it,
// and the result goes back to the game. The records both files share: vk_dlaa_int.h.
#include "present/vk_dlaa.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "base/cfg.h"
#include "fxaa_off.spv.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "base/link.h"
#include "base/log.h"
#include "services/ov_resolution.h"
#include "platform/platform.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "present/vk_dlaa_eval.h"
#include "present/vk_dlaa_int.h"

// Start-up settles N: the extension hooks and vk_dlaa_init load the core and probe DLSS, and
// vk_dlaa_frame then sets D.on from N.available and the mode. Within a frame, vk_dlaa_pass takes D
// through gbuf, armed, ended and done as passes open, and calls evaluate at the last step;
// vk_dlaa_frame clears those flags for the next frame. The pass, draw and frame hooks hold the
// lock while they work on D, whereas hooks that slice workers call read single fields atomically.
// The FXAA swap runs apart from this: a lock-free table gives shader hashes, and the first match
// gets one replacement shader.
const char* vk_dlaa_core_name = nullptr;
uint64_t vk_dlaa_fxaa_hash = 0x58e0efdd02dcb671ull;

namespace vk_dlaa_int {

Ngx N;

Dlaa fresh_dlaa() {
    Dlaa d{};
    // A value the config version is not expected to have, so the first vk_dlaa_frame reads the
    // preset.
    d.cfg_seen = ~0u;
    d.mv_ok = -1;
    return d;
}
Dlaa D = fresh_dlaa();

PlatMutex g_lock = {};

// D.up is stored together with its hook bit; vk_dlaa_hooks_due derives the same bit from D.up.
void dlaa_put_up(int v) { vk_draw_hooks_store(VK_HOOK_DLAA_UP, &D.up, v); }

// The KEZ_DLSS value vk_dlaa_frame saw last, cut to 31 characters. g_watch_set stays 0 until a
// value is noted, so the first one is not reported as a change.
char g_watch_mode[32];
int g_watch_set;
// -1 equals neither result of active(), which makes the next vk_dlaa_frame set the sampler bias
// again.
int g_bias_on = -1;
int g_jitter_knob = -1;

int active() { return N.available && !D.failed && D.on; }

void out_size(uint32_t* w, uint32_t* h) {
    int out[2] = {0, 0}, scene[2] = {0, 0};
    ov_resolution_sizes(out, scene);
    *w = (uint32_t)(out[0] > 0 ? out[0] : 0);
    *h = (uint32_t)(out[1] > 0 ? out[1] : 0);
}

// The size DLSS writes for a scene of w x h. A 1280x720 scene with a 1920x1080 output gives
// 1920x1080; a scene as wide as the output, or an output of unknown size, keeps its own size,
// which is the DLAA case.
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

}  // namespace vk_dlaa_int

using namespace vk_dlaa_int;

namespace {


struct Mode {
    const char* name;
    int32_t share;
};
// A KEZ_DLSS word that is not in this table leaves the share at 0.
const Mode DLSS_MODES[] = {{"quality", 667}, {"balanced", 580}, {"performance", 500}, {"ultra_performance", 333}};

int32_t g_share = -1;  // per mille once computed; 0 keeps the scene's size
// The frame g_mode was worked out for; the start value matches no real frame count, so the first
// call computes.
uint64_t g_mode_frame = ~0ull;
int32_t g_mode = 1;
int32_t g_wanted = -1;
int g_mode_notices;

// One attempt per run: N.tried goes up first, so later calls return N.loaded, which stays 0 after
// a failure below.
int core_load() {
    if (N.tried) return N.loaded;
    N.tried = 1;
    // Where the driver put the core, as the system names it.
    static char path[PLAT_PATH_MAX];
    const char* why = "";
    // Positive means path holds a name, 0 that there is no core, negative that asking failed with
    // the reason in why. The comparison turns the override's length into 1 or 0, so an empty
    // override counts as no core.
    const int named = vk_dlaa_core_name ? snprintf(path, sizeof path, "%s", vk_dlaa_core_name) > 0
                                        : plat_ngx_core(path, sizeof path, &why);
    // A system that names no core (no NVIDIA driver registered one) is the plain case below.
    if (named < 0) {
        rt_log("dlaa: cannot load the NGX core (%s): DLAA off", why);
        return 0;
    }
    void* lib = named ? plat_lib_open(path) : nullptr;
    if (!lib) {
        // No core is what every machine without an NVIDIA driver has: said plainly, once. A core
        // that is there and will not load is a fault to name.
        if (!named || plat_lib_absent()) rt_log("DLSS/DLAA: not available on this GPU");
        else rt_log("dlaa: cannot load the NGX core %s (%s): DLAA off", path, plat_lib_error());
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
    // DestroyParameters is left out of this test, so its callers check the pointer for null first.
    if (!N.init || !N.req_ext || !N.caps || !N.alloc_params || !N.create || !N.evaluate || !N.release) {
        rt_log("dlaa: the NGX core %s lacks Vulkan entry points: DLAA off", path);
        return 0;
    }
    N.loaded = 1;
    rt_log("dlaa: NGX core %s", path);
    return 1;
}

// The order matters: a run that does not want DLAA does not get as far as loading the core here.
int ready() { return vk_dlaa_wanted() && core_load(); }

void append(const char* name, const char** names, int* count, int cap) {
    for (int i = 0; i < *count; i++)
        if (strcmp(names[i], name) == 0) return;
    // The pointer is stored, not the text, so the name has to outlive the list.
    if (*count < cap) names[(*count)++] = name;
}

// Until the probe has run, KEZ_DLAA alone gives mode 2, because extensions and the scene's size
// are asked for before DLSS is known. With both KEZ_DLAA and KEZ_FXAA on and no DLSS found, the
// answer is 2 before the probe and 1 after it.
int mode_compute() {
    if (cfg_on("KEZ_DLAA") && (N.probed != 1 || N.available)) return 2;
    return cfg_on("KEZ_FXAA");
}

// "NOT available (is <the DLSS library> next to the executable?)".
const char* not_available() {
    static char text[96];
    snprintf(text, sizeof text, "NOT available (is %s next to the executable?)", plat_ngx_dlss_file());
    return text;
}

// 1 when a file whose name begins with the DLSS library's lies beside the executable (its name
// carries the driver's version after ".so").
int dlss_name(const char* name, int kind, uint64_t, void* found) {
    const char* file = plat_ngx_dlss_file();
    if (kind != PLAT_FS_DIR && strncmp(name, file, strlen(file)) == 0) {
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

}  // namespace

// ---- NGX loading and DLSS availability ----

int vk_dlaa_wanted() {
    // Fixed for the run once decided, so a later config change does not alter it. With KEZ_DLAA
    // unset under the "recommended" preset, a core that loads is enough; in the other cases the
    // mode must be 2.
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
    // One NGX call returns both lists; the instance half is used here and the device half in
    // vk_dlaa_device_exts. On failure the caller's list stays as it was.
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

RT_WEAK void vk_dlaa_init() {
    // Asked before N.probed is set. With probed at 1 and available still 0, mode_compute can no
    // longer answer 2, so a first call to vk_dlaa_wanted after that line could wrongly decide
    // against NGX.
    const int wanted = vk_dlaa_wanted();
    N.probed = 1;
    if (!wanted || !core_load()) return;

    // The application data folder: the executable's folder with its separator.
    wchar_t folder[PLAT_PATH_MAX];
    folder[0] = 0;
    const char* dir = plat_exe_dir();
    // The root folder already ends in its separator: "/opt/game" becomes "/opt/game/", while "/"
    // stays "/".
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
    // The getters must return what the setters above stored. 4000000000 does not fit a signed
    // 32-bit integer, 1.25 is exact in binary so == holds, and the pointer is the object's own
    // address. Starting from zero makes a getter that writes nothing fail too.
    int32_t i = 0;
    uint32_t u = 0;
    float f = 0;
    void* q = nullptr;
    const bool ok = !failed(((GetIFn)p->slot[GET_I])(p, "KEZ.Test.I", &i)) && i == -12345 &&
                    !failed(((GetUFn)p->slot[GET_U])(p, "KEZ.Test.U", &u)) && u == 4000000000u &&
                    !failed(((GetFFn)p->slot[GET_F])(p, "KEZ.Test.F", &f)) && f == 1.25f &&
                    !failed(((GetPFn)p->slot[GET_P])(p, "KEZ.Test.P", &q)) && q == (void*)p;
    // Released before the result is looked at, so the failure path below does not have to do it.
    if (N.destroy_params) N.destroy_params(p);
    if (!ok) {
        rt_log("dlaa: NGX parameter layout check failed (i=%d u=%u f=%g p=%p): DLAA off", i, u, (double)f, q);
        return;
    }

    NgxParam* cap = nullptr;
    if (failed(N.caps(&cap)) || !cap) {
        N.available = 0;
        rt_log("dlaa: NGX up; DLSS %s%s", not_available(), "");
        return;
    }
    int32_t avail = 0, driver = 0;
    // A key that cannot be read counts as 0, whatever the call left in the variable: no DLSS, or
    // no driver note.
    if (failed(((GetIFn)cap->slot[GET_I])(cap, "SuperSampling.Available", &avail))) avail = 0;
    if (failed(((GetIFn)cap->slot[GET_I])(cap, "SuperSampling.NeedsUpdatedDriver", &driver))) driver = 0;
    N.available = avail != 0;
    rt_log("dlaa: NGX up; DLSS %s%s", N.available ? "available" : not_available(),
           driver ? "; the driver needs an update" : "");
}

RT_WEAK int vk_dlaa_available() { return N.available && vk_dlaa_wanted(); }

// Answers 0 until the probe has run. After that a found DLSS decides, and a run that wanted NGX
// but found none says no. A run that did not want NGX has not tried it, so the device counts as
// able when its PCI vendor ID is NVIDIA's, 0x10DE.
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
    // Stamped before the mode is computed: a thread that arrives in between takes the previous
    // mode instead of working it out as well.
    __atomic_store_n(&g_mode_frame, frames, __ATOMIC_RELAXED);
    const int m = mode_compute();
    __atomic_store_n(&g_mode, m, __ATOMIC_RELAXED);
    return m;
}

int vk_dlaa_scene_share() {
    const int32_t cached = __atomic_load_n(&g_share, __ATOMIC_RELAXED);
    if (cached >= 0) return cached;
    // Stored first so that the early returns below leave 0 as the settled answer; the share is
    // then not worked out again before vk_dlaa_test_reset.
    __atomic_store_n(&g_share, 0, __ATOMIC_RELAXED);
    const char* v = cfg_word("KEZ_DLSS");
    if (vk_aa_mode() != 2) return 0;
    for (const Mode& m : DLSS_MODES) {
        if (strcmp(m.name, v) != 0) continue;
        // Mode 2 can be in force before the probe has run, so the library file is looked for here.
        // Without this check the scene could be shrunk with nothing to scale it up again.
        if (!dlss_file_present()) {
            rt_log("dlaa: DLSS %s needs %s next to the exe, which is missing: the scene keeps its size", v,
                   plat_ngx_dlss_file());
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
    // Performance (500) gives -1, one mip level sharper, and quality (667) about -0.58. g_share is
    // read without being computed, so the bias is 0 until the scene has been sized.
    return s >= 1 ? (float)std::log2(s / 1000.0) : 0.0f;
}

int res_dlss_mode(const char*) {
    // Nothing has been sized yet, so the new value will still be read and needs no notice.
    if (__atomic_load_n(&g_share, __ATOMIC_RELAXED) < 0) return 0;
    if (g_mode_notices++ == 0) rt_log("dlaa: the DLSS mode takes effect at the next start (the game sized its scene already)");
    return 0;
}

// ---- scene detection, jitter and camera capture ----

int is_full_aspect(uint32_t w, uint32_t h) {
    uint32_t ow, oh;
    out_size(&ow, &oh);
    if (h == 0 || ow == 0 || oh == 0) return 1;
    // Both limits are cross-multiplied in 64 bits, which avoids division and overflow of 32 bits.
    // For a 1920x1080 output, 1280x720 gives a = c = 5529600 and b = d = 4147200 and passes; a
    // 2048x2048 target gives a = 8847360 against b = 11796480 and is refused.
    const uint64_t a = 4ull * w * oh, b = 3ull * h * ow, c = 4ull * h * ow, d = 3ull * w * oh;
    return a >= b && c >= d;
}

uint32_t vk_dlaa_jitter_phases(float r) {
    // Eight phases per output pixel in a scene pixel's area: r = 1.5 gives 18, r = 2 gives 32, and
    // r = 1 gives 8, raised to 16. The small subtraction keeps rounding noise just above a whole
    // number from adding a phase.
    double n = std::ceil(8.0 * (double)r * (double)r - 0.000001);
    if (n < 16) n = 16;
    if (n > 72) n = 72;
    return (uint32_t)n;
}

// Mirrors the digits of i behind the point: i = 3 in base 2 gives 0.5 + 0.25 = 0.75, i = 5 in base
// 3 gives 2/3 + 1/9. i = 0 gives 0. b must be at least 2, since with 1 the loop would not end.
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
    // A cheap look without the lock for when DLAA is off; active() repeats the test once the lock
    // is held.
    if (!__atomic_load_n(&D.on, __ATOMIC_RELAXED)) return;
    Locked hold;
    if (!active() || D.done) return;
    const VkExecTarget* col = ex->pass_ncolor > 0 && ex->color[0].image ? &ex->color[0] : nullptr;
    const VkExecTarget* dep = ex->depth.image ? &ex->depth : nullptr;

    // The G-buffer: three or more targets on the scene's depth.
    if (ex->pass_ncolor >= 3 && dep && scene_depth(dep->format) && dep->width >= 320 &&
        is_full_aspect(dep->width, dep->height)) {
        // A G-buffer pass also disarms, so a light target has to follow it before the later stages
        // can go on.
        D.gbuf = 1;
        D.armed = 0;
        // Of the frame's fitting first targets the widest is kept, and among equals the latest.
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
        // The mask snapshot is taken on the step from unarmed to armed. A later light pass that is
        // no smaller replaces the colour and depth targets without another snapshot.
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
        // The scene ends at one of two kinds of pass without depth: one in the light target's
        // format but narrower, or one in another format and not narrower. With a 1280-wide scene,
        // a 640-wide pass in the same format ends it, as does a 1280-wide pass in another format;
        // 640 wide in another format does not.
        if (ex->pass_w != 0 && ex->pass_ncolor == 1 && !dep && col &&
            (col->format == D.color.format) == (col->width < D.color.width)) {
            rt_store_relaxed(&D.ended, 1);
            // A scene already as wide as the output is evaluated at once, with no separate
            // destination. A smaller one waits for the output-sized pass handled below. D.done is
            // set before the call, and the check at the top then turns later passes away.
            if (ow <= D.color.width) {
                D.done = 1;
                evaluate(ex, nullptr);
            }
        }
        return;
    }
    // From here a scene still to be upscaled waits for its destination, a single colour target
    // without depth.
    if (ex->pass_ncolor != 1 || !col || dep || col->samples != 1 || col->is3d) return;
    if (col->width == D.color.width && col->height == D.color.height && col->image != D.color.image &&
        ldr_view(col->format)) {
        D.ldr = *col;
        D.ldr_ok = 1;
    } else if (col->width == ow && col->height == oh && ow > D.color.width && (D.ldr_ok || hdr_format(col->format))) {
        // Raised along with the evaluation so that vk_dlaa_skip_draw drops the game's FXAA draw
        // that follows. An HDR target of output size qualifies by itself; another format needs a
        // scene-sized LDR target seen first.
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
    // The block is recognised by its size of 1024 bytes while a scene depth is bound. Later
    // matches overwrite the address, so the last one before the scene ends is kept; once D.jdepth
    // is set, draws on other depth images are ignored.
    if (b.size == 1024 && b.addr && dep.image && dep.width >= 320 && scene_depth(dep.format) &&
        (!D.jdepth || dep.image == D.jdepth))
        D.cam_addr = b.addr;
}

void vk_dlaa_viewport(VkExec* ex, VkViewport* v) {
    // Slice workers call this too: they read the jitter and write the same values.
    if (!__atomic_load_n(&D.jit_ok, __ATOMIC_RELAXED) || __atomic_load_n(&D.ended, __ATOMIC_RELAXED) ||
        !ex->depth.image || ex->depth.image != D.jdepth)
        return;
    // The generic atomic builtins are used because the _n forms do not take floats.
    float jx, jy;
    __atomic_load(&D.jx, &jx, __ATOMIC_RELAXED);
    __atomic_load(&D.jy, &jy, __ATOMIC_RELAXED);
    v->x += jx;
    v->y += jy;
    // Records the shift really applied, and that one was. vk_dlaa_frame reads jit_used to tell a
    // frame that was drawn shifted but not evaluated.
    __atomic_store(&D.ux, &jx, __ATOMIC_RELAXED);
    __atomic_store(&D.uy, &jy, __ATOMIC_RELAXED);
    __atomic_store_n(&D.jit_used, 1, __ATOMIC_RELAXED);
}

void vk_dlaa_frame() {
    Locked hold;
    vk_dlaa_swap_img = VK_NULL_HANDLE;
    vk_dlaa_swap_view = VK_NULL_HANDLE;

    const char* m = cfg_word("KEZ_DLSS");
    // Compares no more characters than the stored copy can hold; a full compare would see a longer
    // value as changed at every call.
    if (strncmp(m, g_watch_mode, sizeof g_watch_mode - 1) != 0) {
        snprintf(g_watch_mode, sizeof g_watch_mode, "%s", m);
        if (g_watch_set) res_dlss_mode(m);
        g_watch_set = 1;
        g_bias_on = -1;
    }
    // D.on is updated further down, so after a switch the sampler bias follows at the next call.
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
            // Before the first evaluation there are no features to create again, so the change is
            // not logged.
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
    // A switch in either direction drops the previous camera, the jitter and the recognition
    // flags, so history from before it is not reused. The return keeps this frame from counting as
    // missed.
    if (on != D.on) {
        rt_log("dlaa: %s", on ? "on" : "off");
        vk_draw_hooks_store(VK_HOOK_DLAA, &D.on, on);  // vk_mvprev_on reads it on other threads
        D.reset = 1;
        rt_store_relaxed(&D.cam_prev_ok, 0);
        rt_store_relaxed(&D.jit_ok, 0);
        rt_store_relaxed(&D.jit_used, 0);
        D.ldr_ok = D.mv_ready = D.hold = 0;
        rt_store_relaxed(&D.ended, 0);
        dlaa_put_up(0);
        D.armed = D.done = D.gbuf = 0;
        return;
    }
    if (!active()) return;
    if (!D.done) {
        D.frames_missed++;
        // A frame drawn with jitter but left without an evaluation sets the hold to 60; other
        // frames take one off, so it needs 60 of them to reach 0. Clearing jit_ok stops
        // vk_dlaa_viewport from shifting until it is set again.
        if (__atomic_load_n(&D.jit_used, __ATOMIC_RELAXED)) {
            D.hold = 60;
            D.holds++;
        } else if (D.hold) {
            D.hold--;
        }
        rt_store_relaxed(&D.jit_ok, 0);
    } else if (D.hold) {
        D.hold--;
    }
    // These resets come last because the hold logic above still needs this frame's done and
    // jit_used.
    D.ldr_ok = D.mv_ready = D.mv_masked = D.ids_ok = 0;
    rt_store_relaxed(&D.jit_used, 0);
    D.cam_addr = 0;
    rt_store_relaxed(&D.ended, 0);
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

RT_WEAK uint64_t vk_dlaa_evals() { return D.evals; }

// ---- the game's FXAA draw ----

uint64_t vk_dlaa_spirv_hash(const uint32_t* words, uint64_t n) {
    // The standard 64-bit FNV-1a start value and prime. With n = 0 the words are not read and the
    // start value comes back.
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

// A shader without SPIR-V is hashed as zero words, so its null pointer is not read.
uint64_t fnv1a(const GfxShader* s) { return vk_dlaa_spirv_hash(s->spirv, s->spirv ? s->words : 0); }

// 1 with *hash when the shader's hash is known or could be stored; 0 when the table is full.
int shader_hash(const GfxShader* s, uint64_t* hash) {
    // Division by 16 drops low address bits that tend to be alike, and the shift by 51 leaves 13
    // bits, 0 to 8191. The shift has to change together with HASH_SLOTS.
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
        // Another shader owns this slot, so the search goes on to the next.
        if (p) continue;
        const GfxShader* expected = nullptr;
        // Claims the empty slot. If another thread was faster, expected now holds what it put
        // there: this shader, BUSY or a different shader, and the three cases below match the ones
        // above.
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
        // The release store must follow the hash: a reader that sees s here reads e.hash without
        // further checks.
        __atomic_store_n(&e.ptr, s, __ATOMIC_RELEASE);
        return 1;
    }
    return 0;
}

// With the table full the hash is unknown and the shader counts as not being FXAA.
int is_fxaa(const GfxShader* s) {
    uint64_t h;
    return shader_hash(s, &h) && h == __atomic_load_n(&vk_dlaa_fxaa_hash, __ATOMIC_RELAXED);
}

// orig goes from null to the first matching shader once and then stays. plain is null until its
// replacement is built, and remains null if that was refused. others counts draws made before a
// match.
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
        // Once the shader is known, a pointer comparison is enough and no hash is looked up.
        if (fs != orig) return fs;
        // Null while the finding thread still builds the replacement, or after a refusal; the
        // game's own shader draws in both cases.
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
        // The release pairs with the acquire load above, so a thread that sees the pointer also
        // sees the finished shader.
        __atomic_store_n(&g_fxaa.plain, (const GfxShader*)plain, __ATOMIC_RELEASE);
        return plain ? plain : fs;
    }
    // Counted a thread at a time, added up every 256: slice workers draw at once, and one shared
    // counter moved by every draw would be a cache line they all take turns to own.
    static thread_local uint32_t others;
    if (++others < 256) return fs;
    others = 0;
    const uint64_t was = __atomic_fetch_add(&g_fxaa.others, 256, __ATOMIC_RELAXED);
    // True for a single addition, the one that crosses 200000: from 199936 to 200192. The message
    // therefore appears once.
    if (was < 200000 && was + 256 >= 200000)
        rt_log("[RED] aa: no draw of the game's FXAA shader seen (FXAA_FS): FXAA = 0 and DLAA leave its FXAA on");
    return fs;
}

uint32_t vk_dlaa_hooks_due() {
    return (__atomic_load_n(&D.on, __ATOMIC_RELAXED) ? VK_HOOK_DLAA : 0u) |
           (__atomic_load_n(&D.up, __ATOMIC_RELAXED) ? VK_HOOK_DLAA_UP : 0u);
}

// The hash lookup is the dearest test and comes last. fs has to be the game's own shader, not the
// replacement from vk_dlaa_fs_swap, because the match is on the SPIR-V.
int vk_dlaa_skip_draw(VkExec* ex, const GfxShader* fs) {
    return fs && __atomic_load_n(&D.up, __ATOMIC_RELAXED) && !ex->depth.image && is_fxaa(fs);
}

// ---- pure pieces ----

int vk_dlaa_invert(const double c[16], double out[16]) {
    // The left half starts as c and the right half as the identity; the row steps that turn the
    // left into the identity turn the right into the inverse.
    double a[4][8];
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 8; k++) a[r][k] = k < 4 ? c[4 * r + k] : (k - 4 == r ? 1.0 : 0.0);
    for (int col = 0; col < 4; col++) {
        int piv = col;
        for (int r = col + 1; r < 4; r++)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
        // Written as a negated >= so that a NaN pivot is refused as well.
        if (!(std::fabs(a[piv][col]) >= 1e-300)) return 0;
        if (piv != col)
            for (int k = 0; k < 8; k++) std::swap(a[piv][k], a[col][k]);
        const double inv = 1.0 / a[col][col];
        for (int k = 0; k < 8; k++) a[col][k] *= inv;
        for (int r = 0; r < 4; r++) {
            if (r == col || a[r][col] == 0.0) continue;
            // Copied first, because the loop overwrites a[r][col] on its way along the row.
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
    // "40" gives 0.4 and "250" gives 1. Text without a leading number parses as 0 and turns the
    // mask off, unlike an empty value.
    const long n = strtol(v, nullptr, 10);
    if (n <= 0) return 0.0f;
    if (n >= 100) return 1.0f;
    return (float)n / 100.0f;
}

int vk_dlaa_quality(uint32_t w, uint32_t ow) {
    // Also keeps ow = 0 away from the division.
    if (w >= ow) return 5;
    const double r = (double)w / (double)ow;
    // The limits lie just under the shares in DLSS_MODES, which leaves room for a scene width
    // rounded down: 1280 of 1920 is 0.667 and gives 2, 960 gives 0, 640 gives 3.
    return r >= 0.66 ? 2 : r >= 0.57 ? 1 : r >= 0.49 ? 0 : 3;
}

float vk_dlaa_frame_delta(uint64_t prev_ns, uint64_t now_ns) {
    // The order is tested first because the unsigned difference would wrap if time ran backwards.
    // A gap of 8000000 ns gives 8 ms; one of 250 ms falls back to 16.67, a frame at 60 Hz.
    if (prev_ns && now_ns > prev_ns) {
        const double ms = (double)(now_ns - prev_ns) / 1e6;
        if (ms > 0 && ms < 100) return (float)ms;
    }
    return 16.67f;
}

int (*vk_dlaa_record_seam)(VkExec*, const VkExecTarget*) = nullptr;

void vk_dlaa_test_reset() {
    Locked hold;
    // The work slots go first, then the parameter object, and D is overwritten last, since that
    // assignment loses D.params. N and g_wanted keep their values.
    eval_reset();
    if (D.params && N.destroy_params) N.destroy_params(D.params);
    D = fresh_dlaa();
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

// The extension hooks serve the creation of the instance and device and so come before
// vk_dlaa_init; what they call must give an answer without the probe.
VK_DEVICE_CLIENT({
    .up_instance_exts = vk_dlaa_instance_exts,
    .up_device_exts = vk_dlaa_device_exts,
    .up_ready = vk_dlaa_init,
    .up_available = vk_dlaa_available,
});

// The share is settled on the first call, so later callers get the value the scene was sized with.
RES_SCENE_SHARE({.share = vk_dlaa_scene_share});
