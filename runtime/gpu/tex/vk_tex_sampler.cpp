// Samplers: slots by global sampler ID, each with the VkSampler for its parameters and a
// point-sampled variant, made on first use. VkSamplers are cached by their parameters (after the
// DLSS bias) and shared by every slot with equal ones; they live as long as the device.
//
// State and lock: everything below is guarded by the texture lock, except gen (atomic, read
// without it). The device's sampler features and the settings are read at the first creation.
//
// The cache only grows, and each distinct DLSS bias adds the biased samplers again: near the
// device's sampler limit (or when a creation fails) a biased sampler is replaced by the one with
// the same parameters and no bias, so the game keeps drawing, only without the sharper LOD.
#include "gpu/tex/vk_tex_sampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "nvn/nvn_hmap.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_res_gen.h"

namespace {

// NVN filters and wrap modes as samp_par holds them.
enum : uint8_t {
    // From MIN_NEAREST_MIP_NEAREST up, the first word is the filter within a level and the second
    // the filter between levels; the two values below sample without mips.
    MIN_NEAREST = 0,
    MIN_LINEAR = 1,
    MIN_NEAREST_MIP_NEAREST = 2,
    MIN_LINEAR_MIP_NEAREST = 3,
    MIN_NEAREST_MIP_LINEAR = 4,
    MIN_LINEAR_MIP_LINEAR = 5,
};
enum : uint8_t {
    WRAP_CLAMP = 0,
    WRAP_REPEAT = 1,
    WRAP_MIRROR_CLAMP = 2,
    WRAP_MIRROR_CLAMP_TO_EDGE = 3,
    WRAP_MIRROR_CLAMP_TO_BORDER = 4,
    WRAP_CLAMP_TO_BORDER = 5,
    WRAP_MIRRORED_REPEAT = 6,
    WRAP_CLAMP_TO_EDGE = 7,
};

struct Samplers {
    SampSlot* slots;
    // Slots allocated, not slots registered; slot_of needs the used flag as well to tell the two
    // apart.
    int n;
    float dlss_bias;
    nvn_hmap map;  // samp_par (bias applied) -> VkSampler
    // Goes up in create and is not lowered, since cached samplers are kept; near_limit compares it
    // with the device's limit.
    uint32_t made;  // VkSamplers created
    int feat_read;
    SampFeatures feat;
    int limit_logged;
};
Samplers g_samplers;
// Goes up when a slot is registered or the bias changes, the two events that make a handle fetched
// earlier by ID out of date.
uint32_t g_gen = 1;

bool repeats(uint8_t w) { return w == WRAP_REPEAT || w == WRAP_MIRRORED_REPEAT; }

// Runs its body once, and sampler_for calls it before create, because sampler_info depends on the
// features gathered here.
void read_features(VkCtx* c) {
    if (g_samplers.feat_read) return;
    g_samplers.feat_read = 1;
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cbc{};
    cbc.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    // Without the extension cbc stays out of the chain and all zero, so custom border colours
    // count as unsupported.
    if (c->has_custom_border_color) f12.pNext = &cbc;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    SampFeatures& f = g_samplers.feat;
    f.mirror_clamp_edge = f12.samplerMirrorClampToEdge != 0;
    f.minmax = f12.samplerFilterMinmax != 0;
    // Both features are needed: samplers are made here without knowing the image's format.
    f.border_no_format = c->has_custom_border_color && cbc.customBorderColors && cbc.customBorderColorWithoutFormat;
    f.max_lod_bias = c->props.limits.maxSamplerLodBias;
    f.max_aniso = c->props.limits.maxSamplerAnisotropy;
    f.shadow_scale = vk_texture_shadow_scale();
    f.font_linear = rt_knob("FONT_LINEAR", "1") != 0;
    const char* a = cfg_word("KEZ_ANISO");
    const int v = strcmp(a, "game") ? atoi(a) : 0;
    // A setting of 1 or less gives 0, 4 gives 4 and 64 gives 16; 0 leaves the game's own ratio in
    // force.
    f.aniso = v >= 2 ? (float)(v > 16 ? 16 : v) : 0.0f;
    if (f.aniso > 0)
        rt_log("vk: anisotropic filtering: %d", (int)f.aniso);
    else
        rt_log("vk: anisotropic filtering: %s", "the game's");
}

// Near the device's limit: an eighth of it stays for unbiased samplers and the rest of the runtime.
bool near_limit(const VkCtx* c) {
    // With a limit of 4000, biased samplers stop being made once 3500 exist.
    const uint32_t lim = c->props.limits.maxSamplerAllocationCount;
    return g_samplers.made >= lim - lim / 8;
}

// Both reasons share one flag, so only the first of them to occur is logged.
void log_bias_dropped(const char* why) {
    if (g_samplers.limit_logged) return;
    g_samplers.limit_logged = 1;
    rt_log("vk: %s: samplers made without the DLSS LOD bias from now on (logged once)", why);
}

// Makes and caches the sampler for a key. On failure nothing is cached or counted and the result
// is left in r, so sampler_for can try again with another key.
VkSampler create(VkCtx* c, const samp_par& key, VkResult* r) {
    if (!g_samplers.map.klen) nvn_hm_init(&g_samplers.map, sizeof(samp_par));
    // The create info's chain can point at structures inside si itself, so si must stay where it
    // is until vkCreateSampler returns.
    SampInfo si;
    sampler_info(&key, &g_samplers.feat, &si);
    VkSampler s = VK_NULL_HANDLE;
    *r = vkCreateSampler(c->device, &si.ci, nullptr, &s);
    if (*r != VK_SUCCESS) return VK_NULL_HANDLE;
    g_samplers.made++;
    nvn_hm_put(&g_samplers.map, &key, (void*)s);
    return s;
}

// Looks up the key with the bias applied, creates it on a miss, and falls back to the unbiased key
// when a biased one can't be had. Needs the texture lock, as it reads and fills the shared map.
VkSampler sampler_for(VkCtx* c, const samp_par* p) {
    samp_par key = *p;
    const float b = g_samplers.dlss_bias;
    // Material textures only: trilinear, repeating on an axis, not comparing.
    const bool biased =
        b != 0 && !p->cmp_mode && p->minf == MIN_LINEAR_MIP_LINEAR && (repeats(p->ws) || repeats(p->wt));
    // The bias becomes part of the key: a sampler asking for 0.5 under a bias of -1 is cached as
    // -0.5, apart from its unbiased form.
    if (biased) key.lod_bias += b;
    if (VkSampler hit = (VkSampler)nvn_hm_get(&g_samplers.map, &key)) return hit;
    read_features(c);
    VkResult r = VK_SUCCESS;
    if (biased) {
        if (!near_limit(c)) {
            if (VkSampler s = create(c, key, &r)) return s;
            log_bias_dropped("vkCreateSampler failed for a DLSS-biased sampler");
        } else {
            log_bias_dropped("sampler limit near");
        }
        key = *p;
        // The unbiased form may exist already, and finding it spends nothing of the remaining
        // limit.
        if (VkSampler hit = (VkSampler)nvn_hm_get(&g_samplers.map, &key)) return hit;
    }
    VkSampler s = create(c, key, &r);
    // An unbiased sampler has nothing simpler to fall back to, so its failure ends the run.
    if (!s) rt_fatal("vk: vkCreateSampler failed (%d)", (int)r);
    return s;
}

SampSlot* slot_of(int id) {
    // The unsigned comparison rejects negative IDs along with those past the end.
    if ((unsigned)id >= (unsigned)g_samplers.n || !g_samplers.slots[id].used) return nullptr;
    return &g_samplers.slots[id];
}

}  // namespace

// Translates parameters into Vulkan's create info using only its arguments. The chain may point
// into out, so a copy of out would still point at the original.
void sampler_info(const samp_par* p, const SampFeatures* f, SampInfo* out) {
    *out = SampInfo{};
    VkSamplerCreateInfo& ci = out->ci;
    ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    const uint8_t minf = p->minf;
    const bool mag_linear = p->magf == 1;
    ci.magFilter = mag_linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    // With font_linear set, a sampler that magnifies linearly but minifies with nearest texels
    // between blended levels is made linear within a level too.
    const bool min_linear = minf == MIN_LINEAR || minf == MIN_LINEAR_MIP_NEAREST || minf == MIN_LINEAR_MIP_LINEAR ||
                            (f->font_linear && minf == MIN_NEAREST_MIP_LINEAR && mag_linear);
    ci.minFilter = min_linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.mipmapMode = minf == MIN_NEAREST_MIP_LINEAR || minf == MIN_LINEAR_MIP_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                                    : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Set by wrap as a side effect, so all three axes must be translated before the border colour
    // is chosen.
    bool border = false;
    auto wrap = [&](uint8_t w) {
        switch (w) {
            case WRAP_CLAMP:
            case WRAP_CLAMP_TO_EDGE: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            case WRAP_MIRROR_CLAMP:
            case WRAP_MIRROR_CLAMP_TO_EDGE:
                return f->mirror_clamp_edge ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                            : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
            // Vulkan has no mirrored clamp to border, so this mode loses its mirroring and keeps
            // the border.
            case WRAP_MIRROR_CLAMP_TO_BORDER:
            case WRAP_CLAMP_TO_BORDER: border = true; return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
            case WRAP_MIRRORED_REPEAT: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
            default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        }
    };
    ci.addressModeU = wrap(p->ws);
    ci.addressModeV = wrap(p->wt);
    ci.addressModeW = wrap(p->wr);
    // NaN never reaches the device: fmaxf/fminf take the number.
    ci.mipLodBias = fminf(fmaxf(p->lod_bias, -f->max_lod_bias), f->max_lod_bias);
    ci.minLod = p->lod_min;
    const bool mips = minf != MIN_NEAREST && minf != MIN_LINEAR;
    // Without mips the range is a quarter level: from lod_min 0 it is 0 to 0.25, which nearest mip
    // selection rounds to level 0 while the minification filter can still apply. The outer fmaxf
    // keeps maxLod from falling below minLod, as Vulkan requires.
    ci.maxLod = fmaxf(p->lod_min, mips ? fminf(p->lod_max, 1000.0f) : p->lod_min + 0.25f);
    float aniso = p->aniso;
    // The setting only raises the ratio: a game's 4 becomes 16 under a setting of 16, but its 16
    // stays under a setting of 8. Clamped, comparing and point-filtered samplers keep their own.
    if (repeats(p->ws) && repeats(p->wt) && f->aniso > aniso && min_linear && !p->cmp_mode && mag_linear &&
        (minf == MIN_LINEAR_MIP_LINEAR || minf == MIN_LINEAR_MIP_NEAREST))
        aniso = f->aniso;
    if (aniso > 1) {
        ci.anisotropyEnable = VK_TRUE;
        ci.maxAnisotropy = fminf(aniso, f->max_aniso);
    }
    if (p->cmp_mode) {
        static const VkCompareOp ops[8] = {VK_COMPARE_OP_ALWAYS,        VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_LESS,
                                           VK_COMPARE_OP_EQUAL,         VK_COMPARE_OP_LESS_OR_EQUAL,
                                           VK_COMPARE_OP_GREATER,       VK_COMPARE_OP_NOT_EQUAL,
                                           VK_COMPARE_OP_GREATER_OR_EQUAL};
        ci.compareEnable = VK_TRUE;
        ci.compareOp = p->cmp_func < 8 ? ops[p->cmp_func] : VK_COMPARE_OP_ALWAYS;
        // Overrides the filters chosen above, so with a shadow scale above 1 comparison results
        // are blended even where the game asked for nearest.
        if (f->shadow_scale > 1) ci.magFilter = ci.minFilter = VK_FILTER_LINEAR;
    }
    // Points at the last pNext in the chain, so the reduction structure links correctly whether or
    // not a border structure precedes it.
    const void** tail = &ci.pNext;
    if (border) {
        const float* c = p->border;
        // The three colours Vulkan has built in need no extension: (0,0,0,1), for example, becomes
        // opaque black.
        if (c[0] == 0 && c[1] == 0 && c[2] == 0 && (c[3] == 0 || c[3] == 1)) {
            ci.borderColor = c[3] == 0 ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK : VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        } else if (c[0] == 1 && c[1] == 1 && c[2] == 1 && c[3] == 1) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
        } else if (f->border_no_format) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
            VkSamplerCustomBorderColorCreateInfoEXT& cb = out->border;
            cb.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
            memcpy(cb.customBorderColor.float32, c, sizeof cb.customBorderColor.float32);
            // An undefined format is valid only with customBorderColorWithoutFormat, which
            // border_no_format has checked.
            cb.format = VK_FORMAT_UNDEFINED;
            *tail = &cb;
            tail = (const void**)&cb.pNext;
        } else {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        }
    }
    // Vulkan doesn't allow min or max reduction together with comparison, so comparing samplers
    // skip it.
    if (!p->cmp_mode && p->reduction && f->minmax) {
        VkSamplerReductionModeCreateInfo& rm = out->reduction;
        rm.sType = VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO;
        rm.reductionMode = p->reduction == 1 ? VK_SAMPLER_REDUCTION_MODE_MIN : VK_SAMPLER_REDUCTION_MODE_MAX;
        *tail = &rm;
    }
}

void vk_sampler_register(int id, const samp_par* s) {
    if ((unsigned)id >= (unsigned)VK_SAMP_SLOTS_MAX) rt_fatal("vk: sampler slot %d out of range", id);
    vk_texture_lock();
    if (id >= g_samplers.n) {
        // Capacity doubles from 256 until the ID fits: ID 700 gives 1024 slots.
        int n = g_samplers.n ? g_samplers.n : 256;
        while (n <= id) n *= 2;
        SampSlot* g = (SampSlot*)realloc(g_samplers.slots, sizeof(SampSlot) * (size_t)n);
        if (!g) rt_fatal("vk: out of memory for sampler slots");
        // realloc leaves the new part undefined; zeroing it makes those slots read as
        // unregistered.
        memset((void*)(g + g_samplers.n), 0, sizeof(SampSlot) * (size_t)(n - g_samplers.n));
        g_samplers.slots = g;
        g_samplers.n = n;
    }
    SampSlot& sl = g_samplers.slots[id];
    sl.p = *s;
    // Forgetting both handles makes the next lookup build from the new parameters. The old
    // VkSamplers stay in the cache, where other slots may share them.
    sl.s = sl.sp = VK_NULL_HANDLE;
    sl.used = 1;
    __atomic_fetch_add(&g_gen, 1, __ATOMIC_RELEASE);
    vk_res_gen_bump();
    vk_texture_unlock();
}

// The caller holds the texture lock. Returns null without a device context or for an unregistered
// ID, and otherwise fills the slot's handle on first use.
VkSampler vk_sampler_by_id_locked(int id) {
    VkCtx* c = vk_ctx();
    SampSlot* sl = c ? slot_of(id) : nullptr;
    if (!sl) return VK_NULL_HANDLE;
    if (!sl->s) sl->s = sampler_for(c, &sl->p);
    return sl->s;
}

VkSampler vk_sampler_point_by_id_locked(int id) {
    VkCtx* c = vk_ctx();
    SampSlot* sl = c ? slot_of(id) : nullptr;
    if (!sl) return VK_NULL_HANDLE;
    if (!sl->sp) {
        samp_par q = sl->p;
        q.magf = 0;
        // Mipmapped samplers keep their levels but pick the nearest one. The result is no longer
        // trilinear, so sampler_for adds no DLSS bias to it.
        q.minf = q.minf == MIN_NEAREST || q.minf == MIN_LINEAR ? MIN_NEAREST : MIN_NEAREST_MIP_NEAREST;
        q.aniso = 1.0f;
        sl->sp = sampler_for(c, &q);
    }
    return sl->sp;
}

// Works without a slot. The handle carries the bias in force at the call, and a later bias change
// doesn't update it for the caller.
VkSampler vk_sampler_for(const samp_par* s) {
    VkCtx* c = vk_ctx();
    if (!c || !s) return VK_NULL_HANDLE;
    vk_texture_lock();
    VkSampler r = sampler_for(c, s);
    vk_texture_unlock();
    return r;
}

// Returns 1 and copies the parameters as registered, without the DLSS bias; for an unregistered ID
// returns 0 and leaves out untouched.
int vk_sampler_params(int id, samp_par* out) {
    vk_texture_lock();
    const SampSlot* sl = slot_of(id);
    if (sl) *out = sl->p;
    vk_texture_unlock();
    return sl != nullptr;
}

// The acquire load pairs with the release increments made after slots are changed.
uint32_t vk_sampler_gen() { return __atomic_load_n(&g_gen, __ATOMIC_ACQUIRE); }

void vk_sampler_dlss_bias(float b) {
    // A NaN would differ from itself every frame, clearing every slot each time.
    if (std::isnan(b)) b = 0;
    vk_texture_lock();
    if (b != g_samplers.dlss_bias) {
        g_samplers.dlss_bias = b;
        // Only the slots' handles are cleared. The samplers stay cached under their biased keys,
        // so going back to an earlier bias finds them again instead of creating more.
        for (int i = 0; i < g_samplers.n; i++) g_samplers.slots[i].s = g_samplers.slots[i].sp = VK_NULL_HANDLE;
        __atomic_fetch_add(&g_gen, 1, __ATOMIC_RELEASE);
        vk_res_gen_bump();
    }
    vk_texture_unlock();
}
