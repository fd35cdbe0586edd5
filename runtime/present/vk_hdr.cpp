// HDR10 output (see vk_hdr.h).
//
// Who touches what:
// - The replay threads (the game's, "vk replay", the pass slices) call vk_hdr_draw and
//   vk_hdr_image_gone; they write the tonemap inputs T under T.lock, the only lock between them
//   and the present side, held only to copy the fields. The tonemap memo and the exposure memo are
//   written by those threads without a lock: every entry is one atomic word (or a pointer and an
//   answer claimed by compare-and-swap), so a lost race only scans a shader twice or checks an
//   address once more.
// - The nits snapshot N: readers take entry N.cur without a lock; a reload (under N.lock) fills
//   the other entry and then flips cur. The floats are accessed atomically, so a reader racing two
//   reloads in a row reads a mix of two settings, never a torn float.
// - The pass objects H, the scene-mode log state and the metadata's last version belong to the
//   "vk present" thread (swapchain creation runs there too). Device-idle waits before an owned image
//   or the menu pipeline is re-made hold the graphics-queue lock (vk_queue_lock).
// - g_wanted, vk_hdr_track and g_active are single words read and written atomically.
#include "present/vk_hdr.h"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/atomics.h"
#include "base/cfg.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader.h"
#include "hdr_compose.spv.h"
#include "hdr_encode.spv.h"
#include "hdr_fullscreen.spv.h"
#include "hdr_ui.spv.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "base/spirv_words.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/mem/vk_mem_pool.h"
#include "present/vk_present.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_kit.h"

namespace {

constexpr uint32_t SLOTS = 16;
constexpr int MEMO = 256;
// Where the shoulder takes over from the game's ACES fit: its output level, the input at which the
// fit reaches it, and the fit's slope there (as float bits, so that the shader sees that value).
constexpr float SHOULDER_Y = 0.97f;
constexpr float SHOULDER_V = 9.18544f;
constexpr uint32_t SHOULDER_SLOPE_BITS = 0x3ba773dc;
// The ACES fit's constants as the game's tonemap holds them (32-bit floats).
constexpr uint32_t ACES_BITS[4] = {0x3f18e172, 0x3f7bd5aa, 0x3eddabc1, 0x3fcd6873};

int g_wanted = -1;
int g_active;
int g_logged_formats;
int g_scene_logged = -1;
uint32_t g_meta_version = 0xFFFFFFFFu;

struct NitsSnap {
    uint32_t seen = 0xFFFFFFFFu;
    int cur;
    VkHdrNits snap[2];
    PlatMutex lock;
};
NitsSnap N;

struct Inputs {
    PlatMutex lock;
    VkHdrInputs v;
};
Inputs T;

// Memo entry: the shader, and 0 (not scanned yet), 1 (not the tonemap) or 2 (the tonemap).
struct MemoEnt {
    const GfxShader* shader;
    int answer;
};
MemoEnt g_memo[MEMO];
// The last uniform buffer's page found readable (high 28 bits) with the guest-memory generation
// (low 36 bits) it was found under; 0: none.
uint64_t g_exposure_memo;

struct Passes {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkSampler sampler, linear;
    VkKitLayout enc_layout, comp_layout, ui_layout;
    VkPipeline enc, comp, ui;
    VkFormat ui_fmt;
    VkKitImage out, menu;
    VkImageView views[SLOTS][2];  // light, bloom (the picture's own view is the kit's)
    float vk, yk, slope;
};
Passes H;

struct EncodePush {
    int32_t offset[2];
    int32_t size[2];
    float p[4];
};
static_assert(sizeof(EncodePush) == 32);
struct ComposePush {
    int32_t offset[2];
    int32_t size[2];
    float n[4];
    float k[4];
};
static_assert(sizeof(ComposePush) == 48);

// A nits setting in the range and with the default of the settings table, which the game's answers
// read too (a value past the range is brought to it; one that is no number gives the default).
float nits_setting(const char* key) { return (float)cfg_described_real(key); }

// ---- tonemap recognition ----

int has_aces(const GfxShader* fs) {
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(fs, &n);
    if (!w || n < 6) return 0;
    SpirvWalk walk;
    spirv_walk_begin(&walk, w, n);
    SpirvInst in;
    uint32_t float32 = 0;
    int found = 0;
    while (spirv_walk_next(&walk, &in)) {
        if (in.op == SPV_OP_TYPE_FLOAT && in.len == 3 && in.w[2] == 32) {
            float32 = in.w[1];
        } else if (in.op == SPV_OP_CONSTANT && in.len == 4 && float32 && in.w[1] == float32) {
            for (int k = 0; k < 4; k++)
                if (in.w[3] == ACES_BITS[k]) found |= 1 << k;
        }
    }
    if (walk.bad || walk.at != n) return 0;
    return found == 15;
}

// 1 when fs is the game's tonemap; 0 also when the memo is full of other shaders.
int is_tonemap(const GfxShader* fs) {
    const uint64_t h = (uint64_t)(uintptr_t)fs / 16 * 0x9e3779b97f4a7c15ull;
    uint32_t i = (uint32_t)(h >> 56);
    for (int probe = 0; probe < MEMO; probe++, i = (i + 1) % MEMO) {
        MemoEnt& e = g_memo[i];
        const GfxShader* at = __atomic_load_n(&e.shader, __ATOMIC_ACQUIRE);
        if (!at) {
            const GfxShader* expected = nullptr;
            if (!__atomic_compare_exchange_n(&e.shader, &expected, fs, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                at = expected;  // another thread claimed it first
            else
                at = fs;
        }
        if (at != fs) continue;
        int a = __atomic_load_n(&e.answer, __ATOMIC_ACQUIRE);
        if (a == 0) {
            const int want = has_aces(fs) ? 2 : 1;
            int none = 0;
            if (__atomic_compare_exchange_n(&e.answer, &none, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
                want == 2)
                rt_log("hdr: the game's tonemap found (its ACES constants): the scene goes out in HDR");
            a = want;
        }
        return a == 2;
    }
    return 0;
}

// The exposure word at addr (the fragment stage's uniform buffer 2): 1 and *out, or 0 when it
// cannot be read.
int read_exposure(uint64_t addr, float* out) {
    const uint64_t page = addr >> 12, gen = vk_mem_gen();
    const uint64_t key = page << 36 | (gen & ((1ull << 36) - 1));
    const uint64_t memo = __atomic_load_n(&g_exposure_memo, __ATOMIC_RELAXED);
    if (!(memo == key && (addr & 4095) < 4093)) {
        if (!mem_guest_readable(addr, 4)) return 0;
        __atomic_store_n(&g_exposure_memo, key, __ATOMIC_RELAXED);
    }
    return plat_mem_peek(out, (const void*)(uintptr_t)addr, 4) == 4;
}

// ---- pass objects ----

bool make_passes(const VkCtx* c) {
    const VkDevice d = c->device;
    H.push = vk_kit_push_fn();
    if (!H.push) return false;
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, SI = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    const VkDescriptorType enc[2] = {CIS, SI}, comp[4] = {CIS, CIS, CIS, SI}, ui[1] = {CIS};
    const VkShaderStageFlags CS = VK_SHADER_STAGE_COMPUTE_BIT, FS = VK_SHADER_STAGE_FRAGMENT_BIT;
    return vk_clamp_sampler_new(d, VK_FILTER_NEAREST, &H.sampler) &&
           vk_clamp_sampler_new(d, VK_FILTER_LINEAR, &H.linear) &&
           vk_kit_layout_new(2, enc, CS, 32, &H.enc_layout) && vk_kit_layout_new(4, comp, CS, 48, &H.comp_layout) &&
           vk_kit_layout_new(1, ui, FS, 16, &H.ui_layout) &&
           vk_compute_pipeline_new(d, k_spv_hdr_encode, sizeof k_spv_hdr_encode, H.enc_layout.layout, &H.enc) ==
               VK_SUCCESS &&
           vk_compute_pipeline_new(d, k_spv_hdr_compose, sizeof k_spv_hdr_compose, H.comp_layout.layout,
                                   &H.comp) == VK_SUCCESS;
}

// Makes the passes once (again after a release); 1 when they are there.
int init() {
    if (H.tried) return H.ok;
    H.tried = 1;
    const VkCtx* c = vk_ctx();
    if (!c || !make_passes(c)) {
        rt_log("hdr: the present passes could not be created; the picture goes out unconverted");
        return 0;
    }
    H.yk = SHOULDER_Y;
    H.vk = SHOULDER_V;
    memcpy(&H.slope, &SHOULDER_SLOPE_BITS, 4);
    rt_log("hdr: the scene's curve leaves ACES at %.3f (input %.3f, slope %.3f)", H.yk, H.vk, H.slope);
    H.ok = 1;
    return 1;
}

void idle_device(VkDevice d) { vk_device_idle(d); }

VkWriteDescriptorSet image_write(uint32_t binding, VkDescriptorType t, const VkDescriptorImageInfo* info) {
    return vk_kit_image_write(binding, t, info);
}

VkFormat unorm_twin(VkFormat f) {
    if (f == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
    if (f == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
    return f;
}

int make_ui_pipeline(VkDevice d, VkFormat fmt) {
    if (vk_blend_pipeline_new(d, {k_spv_hdr_fullscreen, sizeof k_spv_hdr_fullscreen}, {k_spv_hdr_ui, sizeof k_spv_hdr_ui},
                              nullptr, fmt, H.ui_layout.layout, &H.ui) != VK_SUCCESS)
        return 0;
    H.ui_fmt = fmt;
    return 1;
}

// ---- screenshot conversion tables ----

// A linear value's byte comes from its bucket of BUCKETS equal steps of [0, 1] and at most one
// threshold compare: the thresholds lie further apart than a bucket (the closest, in sRGB's
// linear toe, 1 / (255 * 12.92) apart), which make_tables checks.
constexpr int BUCKETS = 4096;

struct Bucket {
    uint32_t byte;
    float next;
};

struct SrgbTables {
    PlatOnce once;
    float nits[1024];  // the PQ code's nits
    // threshold[k]: the least linear value whose byte is at least k (k >= 1); threshold[256] is
    // infinite, so that 255 is never exceeded.
    float threshold[257];
    // Per bucket the byte of its lower edge, i / BUCKETS, and the threshold of the byte after it.
    Bucket bucket[BUCKETS + 1];
};
SrgbTables S;

double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

void make_tables(void*) {
    for (int i = 0; i < 1024; i++) {
        const double e = std::pow(i / 1023.0, 1 / 78.84375);
        const double num = std::fmax(e - 0.8359375, 0.0), den = 18.8515625 - 18.6875 * e;
        S.nits[i] = (float)(10000.0 * std::pow(num / den, 1 / 0.1593017578125));
    }
    // The byte is (int)(encode(x) * 255 + 0.5), so it reaches k where encode(x) = (k - 0.5) / 255.
    S.threshold[0] = -INFINITY;
    for (int k = 1; k < 256; k++) S.threshold[k] = (float)srgb_decode((k - 0.5) / 255.0);
    S.threshold[256] = INFINITY;
    int k = 0;
    for (int i = 0; i <= BUCKETS; i++) {
        const float edge = (float)i / BUCKETS;  // exact: a power-of-two step
        while (S.threshold[k + 1] <= edge) k++;
        S.bucket[i] = Bucket{(uint32_t)k, S.threshold[k + 1]};
        // Within the bucket the byte may rise once, never twice.
        if (i < BUCKETS && k < 255 && S.threshold[k + 2] < (float)(i + 1) / BUCKETS)
            rt_fatal("hdr: two sRGB thresholds within one bucket of the screenshot table");
    }
}

}  // namespace

// ---- setting, nits, support block ----

int vk_hdr_wanted() {
    int w = __atomic_load_n(&g_wanted, __ATOMIC_RELAXED);
    if (w < 0) {
        w = cfg_on("KEZ_HDR");
        int unread = -1;
        if (!__atomic_compare_exchange_n(&g_wanted, &unread, w, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) w = unread;
    }
    return w;
}

void vk_hdr_off() { __atomic_store_n(&g_wanted, 0, __ATOMIC_RELAXED); }

VkHdrNits vk_hdr_nits() {
    const uint32_t v = cfg_version();
    if (__atomic_load_n(&N.seen, __ATOMIC_ACQUIRE) != v) {
        plat_mutex_lock(&N.lock);
        if (__atomic_load_n(&N.seen, __ATOMIC_RELAXED) != v) {
            const int next = 1 - __atomic_load_n(&N.cur, __ATOMIC_RELAXED);
            VkHdrNits& e = N.snap[next];
            rt_store_relaxed(&e.peak, nits_setting("KEZ_HDR_PEAK_NITS"));
            rt_store_relaxed(&e.game, nits_setting("KEZ_HDR_PAPER_WHITE"));
            rt_store_relaxed(&e.ui, nits_setting("KEZ_HDR_UI_NITS"));
            __atomic_store_n(&N.cur, next, __ATOMIC_RELEASE);
            __atomic_store_n(&N.seen, v, __ATOMIC_RELEASE);
        }
        plat_mutex_unlock(&N.lock);
    }
    const VkHdrNits& e = N.snap[__atomic_load_n(&N.cur, __ATOMIC_ACQUIRE)];
    return VkHdrNits{rt_load_relaxed(&e.peak), rt_load_relaxed(&e.game), rt_load_relaxed(&e.ui)};
}

void vk_hdr_support(float out[4]) {
    const VkHdrNits n = vk_hdr_nits();
    out[0] = n.game / n.ui;
    out[1] = n.peak > n.game ? n.peak / n.game : 1.0f;
    out[2] = out[3] = 0.0f;
}

// ---- swapchain ----

int vk_hdr_surface_format(const VkSurfaceFormatKHR* formats, uint32_t n, VkSurfaceFormatKHR* out) {
    if (!vk_hdr_wanted()) return 0;
    const int first = !g_logged_formats;
    g_logged_formats = 1;
    if (first) {
        char list[1024];
        int len = 0;
        list[0] = 0;
        for (uint32_t i = 0; i < n && len < 992; i++) {
            const int k = snprintf(list + len, sizeof list - (size_t)len, " %d/%d", (int)formats[i].format,
                                   (int)formats[i].colorSpace);
            if (k < 0) break;
            len += k;
            if (len >= (int)sizeof list) len = (int)sizeof list - 1;
        }
        rt_log("hdr: surface formats (VkFormat/VkColorSpaceKHR):%s", list);
    }
    static const VkFormat order[2] = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2R10G10B10_UNORM_PACK32};
    for (VkFormat f : order)
        for (uint32_t i = 0; i < n; i++)
            if (formats[i].format == f && formats[i].colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT) {
                *out = formats[i];
                if (first) rt_log("hdr: HDR10 swapchain (format %d)", (int)f);
                return 1;
            }
    if (first)
        rt_log("hdr: the display offers no HDR10 format, so the picture stays SDR (no HDR10 colour space reaches "
               "Vulkan on this desktop)");
    return 0;
}

void vk_hdr_set_active(int on) { __atomic_store_n(&g_active, on, __ATOMIC_RELAXED); }

int vk_hdr_active() { return __atomic_load_n(&g_active, __ATOMIC_RELAXED); }

void vk_hdr_metadata(VkSwapchainKHR swapchain, int new_sc) {
    const VkCtx* c = vk_ctx();
    if (!c || !c->has_hdr_metadata) return;
    const uint32_t v = cfg_version();
    if (!new_sc && v == g_meta_version) return;
    g_meta_version = v;
    const auto set = (PFN_vkSetHdrMetadataEXT)vkGetDeviceProcAddr(c->device, "vkSetHdrMetadataEXT");
    if (!set) return;
    const VkHdrNits n = vk_hdr_nits();
    VkHdrMetadataEXT m{};
    m.sType = VK_STRUCTURE_TYPE_HDR_METADATA_EXT;
    m.displayPrimaryRed = {0.708f, 0.292f};
    m.displayPrimaryGreen = {0.170f, 0.797f};
    m.displayPrimaryBlue = {0.131f, 0.046f};
    m.whitePoint = {0.3127f, 0.3290f};
    m.maxLuminance = n.peak;
    m.minLuminance = 0.0f;
    m.maxContentLightLevel = n.peak;
    m.maxFrameAverageLightLevel = n.game;
    set(c->device, 1, &swapchain, &m);
}

// ---- the replay's side ----

void vk_hdr_present_source(const VkTexImage*, VkImage*, VkFormat*) {
    if (vk_hdr_wanted()) {
        vk_draw_hooks_store(VK_HOOK_HDR, &vk_hdr_track, 1);
    }
}

void vk_hdr_draw(VkExec* ex, const VkPipeInfo* info, const GfxShader* fs) {
    if (!fs || !info || !is_tonemap(fs)) return;
    const VkTexImage* tex[2] = {};
    int ntex = 0;
    int has_exposure = 0;
    float exposure = 0.0f;
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& b = info->bindings[i];
        if (!b.res || b.stage != GFX_STAGE_FS) continue;
        if (b.kind == GFX_RES_TEX && ntex < 2) {
            const int slot = b.res->slot;
            if (slot < 0 || slot > 127) continue;
            const uint64_t handle = ex->tex[GFX_STAGE_FS][slot];
            if (!handle) continue;
            tex[ntex++] = vk_texture_by_id((int)(handle & 0xFFFFF), nullptr, nullptr);
        } else if (b.kind == GFX_RES_UBO && b.res->slot == 5) {
            const uint64_t addr = ex->ubo[GFX_STAGE_FS][2].addr;
            if (!addr) continue;
            float e;
            if (read_exposure(addr, &e)) {
                exposure = e;
                has_exposure = 1;
            }
        }
    }
    if (ntex != 2 || !tex[0] || !tex[1] || tex[0]->gone || tex[1]->gone) return;
    if (!has_exposure || !(exposure > 0.0f) || !std::isfinite(exposure)) return;
    const int swap = (uint64_t)tex[1]->width * tex[1]->height > (uint64_t)tex[0]->width * tex[0]->height;
    const VkTexImage* light = tex[swap];
    const VkTexImage* bloom = tex[1 - swap];
    const uint64_t frame = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    plat_mutex_lock(&T.lock);
    T.v.light = light->image;
    T.v.lfmt = light->format;
    T.v.lw = light->width;
    T.v.lh = light->height;
    T.v.bloom = bloom->image;
    T.v.bfmt = bloom->format;
    T.v.exposure = exposure;
    T.v.frame = frame;
    plat_mutex_unlock(&T.lock);
}

void vk_hdr_image_gone(VkImage image) {
    if (!image || !__atomic_load_n(&vk_hdr_track, __ATOMIC_RELAXED)) return;
    plat_mutex_lock(&T.lock);
    if (T.v.light == image || T.v.bloom == image) {
        T.v.light = VK_NULL_HANDLE;
        T.v.bloom = VK_NULL_HANDLE;
    }
    plat_mutex_unlock(&T.lock);
}

VkHdrInputs vk_hdr_inputs() {
    plat_mutex_lock(&T.lock);
    const VkHdrInputs v = T.v;
    plat_mutex_unlock(&T.lock);
    return v;
}

// ---- the present side ----

int vk_hdr_encode(VkCommandBuffer cb, VkKitPicture* pic, VkKitPicture* encoded) {
    if (!init()) return 0;
    const VkImage src = pic->image;
    const int* crop = pic->rect;
    if (!src || crop[2] <= 0 || crop[3] <= 0) return 0;
    const uint32_t w = (uint32_t)crop[2], h = (uint32_t)crop[3];
    if (!vk_kit_image_fit(&H.out, w, h, VK_FORMAT_R16G16B16A16_SFLOAT,
                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT))
        return 0;
    const VkFormat viewed = unorm_twin(pic->format);
    const int codes = viewed == VK_FORMAT_R8G8B8A8_UNORM || viewed == VK_FORMAT_B8G8R8A8_UNORM;
    const VkImageView source = vk_kit_picture_view_as(pic, viewed);
    if (!source) return 0;
    VkImageView* views = H.views[pic->slot % SLOTS];

    const VkHdrInputs in = vk_hdr_inputs();
    const uint64_t frames = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    int scene = in.light && in.bloom && codes && in.lw >= w / 2 && in.lh >= h / 2 && frames - in.frame < 3;
    if (scene)
        scene = vk_kit_view(&views[0], in.light, in.lfmt) && vk_kit_view(&views[1], in.bloom, in.bfmt);
    if (scene != g_scene_logged) {
        g_scene_logged = scene;
        rt_log("hdr: %s",
               scene ? "the scene in HDR, the HUD at its white" : "no scene this frame: SDR at the HUD's white");
    }

    const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, CS = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const VkAccessFlags2 SR = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, SW = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    const VkImageLayout G = VK_IMAGE_LAYOUT_GENERAL;
    const VkImage inputs[3] = {src, in.light, in.bloom};
    const int n_in = scene ? 3 : 1;
    for (int i = 0; i < n_in; i++) vk_kit_barrier(cb, inputs[i], G, G, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, CS, SR);
    vk_kit_barrier(cb, H.out.img, VK_IMAGE_LAYOUT_UNDEFINED, G, ALL, 0, CS, SW);

    const VkHdrNits n = vk_hdr_nits();
    const VkDescriptorImageInfo out_info{VK_NULL_HANDLE, H.out.view, G};
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    if (scene) {
        const VkDescriptorImageInfo ii[3] = {
            {H.sampler, source, G}, {H.sampler, views[0], G}, {H.linear, views[1], G}};
        const VkWriteDescriptorSet wr[4] = {image_write(0, CIS, &ii[0]), image_write(1, CIS, &ii[1]),
                                            image_write(2, CIS, &ii[2]),
                                            image_write(3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &out_info)};
        rec_push(H.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, H.comp_layout.layout, 0, 4, wr);
        rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, H.comp);
        float top = n.peak / n.game;
        if (std::isnan(top)) top = H.yk + 0.01f;
        top = std::fmin(std::fmax(top, H.yk + 0.01f), 2.0f);
        const ComposePush pc{{crop[0], crop[1]}, {crop[2], crop[3]}, {n.ui, n.game, n.peak, in.exposure},
                             {H.vk, H.yk, H.slope, top}};
        rc_vkCmdPushConstants(cb, H.comp_layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
    } else {
        const VkDescriptorImageInfo ii{H.sampler, source, G};
        const VkWriteDescriptorSet wr[2] = {image_write(0, CIS, &ii),
                                            image_write(1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &out_info)};
        rec_push(H.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, H.enc_layout.layout, 0, 2, wr);
        rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, H.enc);
        const EncodePush pc{{crop[0], crop[1]}, {crop[2], crop[3]}, {n.ui, n.peak, codes ? 1.0f : 0.0f, 0.0f}};
        rc_vkCmdPushConstants(cb, H.enc_layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
    }
    rc_vkCmdDispatch(cb, (w + 7) / 8, (h + 7) / 8, 1);

    for (int i = 0; i < n_in; i++) vk_kit_barrier(cb, inputs[i], G, G, CS, 0, ALL, 0);
    vk_kit_barrier(cb, H.out.img, G, G, CS, SW, ALL, VK_ACCESS_2_MEMORY_READ_BIT);
    *encoded = vk_kit_output(pic->slot, H.out.img, H.out.view, VK_FORMAT_R16G16B16A16_SFLOAT, (int)w, (int)h);
    return 1;
}

VkImageView vk_hdr_ui_target(VkCommandBuffer cb, uint32_t w, uint32_t h) {
    if (!init() || w == 0 || h == 0) return VK_NULL_HANDLE;
    if (!vk_kit_image_fit(&H.menu, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        return VK_NULL_HANDLE;
    vk_kit_barrier(cb, H.menu.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    return H.menu.view;
}

void vk_hdr_ui_compose(VkCommandBuffer cb, VkImageView dst, VkFormat fmt, uint32_t w, uint32_t h) {
    if (!H.ok || !H.menu.img) return;
    const VkDevice d = vk_ctx()->device;
    if (!H.ui || H.ui_fmt != fmt) {
        if (H.ui) {
            idle_device(d);
            vkDestroyPipeline(d, H.ui, nullptr);
            H.ui = VK_NULL_HANDLE;
        }
        if (!make_ui_pipeline(d, fmt)) {
            rt_log("hdr: the menu pass could not be created; the menu is not shown");
            return;
        }
    }
    vk_kit_barrier(cb, H.menu.img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vk_kit_render_begin(cb, dst, w, h, VK_ATTACHMENT_LOAD_OP_LOAD);
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, H.ui);
    const VkDescriptorImageInfo ii{H.sampler, H.menu.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkWriteDescriptorSet wr = image_write(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &ii);
    rec_push(H.push, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, H.ui_layout.layout, 0, 1, &wr);
    const float pc[4] = {vk_hdr_nits().ui, 0.0f, 0.0f, 0.0f};
    rc_vkCmdPushConstants(cb, H.ui_layout.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, pc);
    rc_vkCmdDraw(cb, 3, 1, 0, 0);
    vk_kit_render_end(cb);
}

void vk_hdr_to_srgb8(const uint32_t* in, uint8_t* out, uint64_t px, int a2r) {
    plat_once(&S.once, make_tables, nullptr);
    const float inv = 1.0f / vk_hdr_nits().ui;
    // A table per channel: each code's nits at the UI white times its column of the BT.2020 to
    // BT.709 matrix, so that a pixel's linear colour is three rows added up.
    static constexpr float M[3][3] = {
        {1.6605f, -0.5876f, -0.0728f}, {-0.1246f, 1.1329f, -0.0083f}, {-0.0182f, -0.1006f, 1.1187f}};
    // Rows of three floats (the tables fit the first-level cache better), read four at a time: the
    // fourth lane is the next row's and is never used; one row of padding at the end.
    float* t = (float*)plat_aligned_alloc((3 * 1024 + 1) * 3 * sizeof(float), 64);
    if (!t) rt_fatal("hdr: out of memory for the screenshot table");
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 1024; i++) {
            const float n = S.nits[i] * inv;
            for (int k = 0; k < 3; k++) t[3 * (c * 1024 + i) + k] = M[k][c] * n;
        }
    for (int k = 0; k < 3; k++) t[3 * 3 * 1024 + k] = 0.0f;
    const int rs = a2r ? 20 : 0, bs = a2r ? 0 : 20;
    // Two pixels at once up to the bucket numbers (four lanes each, the fourth unused);
    // then one lookup a channel. No branch depends on a pixel's value.
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), buckets = _mm256_set1_ps((float)BUCKETS);
    const auto row = [&](uint32_t p) {
        const __m128 r = _mm_loadu_ps(t + 3 * ((p >> rs) & 1023));
        const __m128 g = _mm_loadu_ps(t + 3 * (1024 + ((p >> 10) & 1023)));
        const __m128 b = _mm_loadu_ps(t + 3 * (2048 + ((p >> bs) & 1023)));
        return _mm_add_ps(_mm_add_ps(r, g), b);
    };
    const auto byte = [](const float* x, const int32_t* b, int k) {
        const Bucket& e = S.bucket[b[k]];
        return e.byte + (x[k] >= e.next);
    };
    for (uint64_t i = 0; i < px; i += 2) {
        const uint32_t p0 = in[i], p1 = i + 1 < px ? in[i + 1] : 0;
        const __m256 x = _mm256_min_ps(_mm256_max_ps(_mm256_set_m128(row(p1), row(p0)), zero), one);
        alignas(32) float xs[8];
        alignas(32) int32_t b[8];
        _mm256_store_ps(xs, x);
        _mm256_store_si256((__m256i*)b, _mm256_cvttps_epi32(_mm256_mul_ps(x, buckets)));
        for (int j = 0; j < 2 && i + j < px; j++) {
            const uint32_t rgba =
                byte(xs, b, 4 * j) | byte(xs, b, 4 * j + 1) << 8 | byte(xs, b, 4 * j + 2) << 16 | 0xFF000000u;
            memcpy(out + 4 * (i + j), &rgba, 4);
        }
    }
    plat_aligned_free(t);
}

void vk_hdr_release() {
    const VkCtx* c = vk_ctx();
    if (c && H.tried) {
        const VkDevice d = c->device;
        for (auto& slot : H.views)
            for (VkImageView& v : slot) vk_kit_view_free(&v);
        vk_kit_image_free(&H.out);
        vk_kit_image_free(&H.menu);
        const VkPipeline pipes[3] = {H.enc, H.comp, H.ui};
        vk_kit_pipelines_free(pipes, 3);
        for (VkKitLayout* l : {&H.enc_layout, &H.comp_layout, &H.ui_layout}) vk_kit_layout_free(l);
        for (VkSampler s : {H.sampler, H.linear})
            if (s) vkDestroySampler(d, s, nullptr);
    }
    H = Passes{};
}

VK_DEVICE_CLIENT({.hdr_wanted = vk_hdr_wanted});
VK_REPLAY_HOOKS({
    .hdr_wanted = vk_hdr_wanted,
    .hdr_support = vk_hdr_support,
    .hdr_image_gone = vk_hdr_image_gone,
    .hdr_draw = vk_hdr_draw,
});
