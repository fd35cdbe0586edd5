// Samplers (the texture cache's): the game's sampler descriptors by global sampler ID, each made
// into a VkSampler on first use and shared by every ID with the same parameters, with a
// point-sampled variant, the user's anisotropic filtering and the DLSS path's LOD bias.
//
// Everything runs under the texture lock (vk_texture_lock); the functions without _locked take
// it themselves. vk_sampler_gen is read without it.
#pragma once

#include <cstdint>

#include "nvn/nvn_records.h"
#include "gpu/device/vk.h"

// Sampler IDs are below this.
inline constexpr int VK_SAMP_SLOTS_MAX = 4096;

// One per sampler ID.
struct SampSlot {
    samp_par p;    // as registered
    VkSampler s;   // made for p on first use
    VkSampler sp;  // the point-sampled variant, made on first use
    uint8_t used;
};

// The back end's sampler_register: IDs above 4095 (negative ones too) stop the process.
void vk_sampler_register(int id, const samp_par* s);
// The slot's sampler (or its point-sampled variant); null without a device, for an ID out of
// range or never registered.
VkSampler vk_sampler_by_id_locked(int id);
VkSampler vk_sampler_point_by_id_locked(int id);
// The sampler for parameters; null without a device or parameters.
VkSampler vk_sampler_for(const samp_par* s);
// A registered slot's parameters: 1, else 0.
int vk_sampler_params(int id, samp_par* out);
// Moves on every registration and every change of the DLSS bias. No lock.
uint32_t vk_sampler_gen();
// The DLSS path's LOD bias for material textures (repeating, trilinear, not comparing); NaN
// counts as 0. A change makes every slot look its samplers up again.
void vk_sampler_dlss_bias(float b);

// What the create info depends on besides the parameters: the device's sampler features and
// limits and the settings, read at the first creation.
struct SampFeatures {
    int mirror_clamp_edge;  // samplerMirrorClampToEdge
    int minmax;             // samplerFilterMinmax
    int border_no_format;   // custom border colours without a format
    float max_lod_bias, max_aniso;
    float aniso;            // KEZ_ANISO; 0 keeps the game's
    int shadow_scale;       // KEZ_SHADOW_SCALE
    int font_linear;        // KEZ_FONT_LINEAR
};
// A create info with the structures its chain points into (custom border first, then reduction).
struct SampInfo {
    VkSamplerCreateInfo ci;
    VkSamplerCustomBorderColorCreateInfoEXT border;
    VkSamplerReductionModeCreateInfo reduction;
};
// The create info for parameters (the DLSS bias already in lod_bias). Keep out where it is: its
// chain points into it.
void sampler_info(const samp_par* p, const SampFeatures* f, SampInfo* out);
