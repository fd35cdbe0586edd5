// Texture format mapping: the one place that decides, per NVN format, the Vulkan format of the
// image, the exact format it stands for, the features the image needs, the conversions on upload
// (three-component expansion, ASTC decoding, ASTC to BC3), the view's component remapping and the
// depth and stencil aspects, or why there is no mapping.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

struct TexVkFormat {
    VkFormat vk;                // the image's format; 0 without a mapping
    VkFormat ideal;             // the exact equivalent (differs from vk where a substitute stands in)
    VkFormatFeatureFlags need;  // optimal-tiling features the image needs
    uint8_t expand_rgb;         // three-component texels are expanded to four on upload
    uint8_t alpha_one;          // no alpha: views read alpha as one
    // For the NVN components R, G, B, A: the component of vk holding it, in the NVN swizzle
    // numbering (ZERO 0, ONE 1, R 2, G 3, B 4, A 5); all zero means no remapping.
    uint8_t chan[4];
    uint8_t astc_bw, astc_bh;   // ASTC block size when the texels are decoded, else 0
    uint8_t astc_srgb;          // the decoded ASTC format is sRGB
    uint8_t astc_bc;            // decoded ASTC is re-encoded to BC3 on the GPU
    uint8_t depth;
    uint8_t stencil;
    const char* note;    // why this choice, for logs; null for plain mappings
    const char* reason;  // why there is no mapping; null otherwise
};

// Fills *o (zeroed first) for an NVN format: 1 with a mapping, 0 with o->reason. Asks the device
// only for the 16-bit substitutes and for the ASTC choice.
int tex_vk_format(int nvn_format, TexVkFormat* o);
// 1 when the chosen GPU's optimal-tiling features of f->vk hold every bit of f->need; 0 without
// a device context or a format.
int tex_vk_format_supported(const TexVkFormat* f);

// What the mapping asks of the device. By default: the optimal-tiling features through
// vk_ctx()'s physical device (no answer without a device context) and vk_astc's answers.
struct TexVkDeviceQuery {
    // 0 without a device context, else 1 with the format's optimal-tiling features in *out.
    int (*features)(VkFormat f, VkFormatFeatureFlags* out);
    int (*astc_native)(VkFormat astc_format);
    int (*astc_bc)();
};
// Answers in place of the device (tests fake a GPU with it); null goes back to the device. The
// record must outlive its use.
void tex_vk_query_set(const TexVkDeviceQuery* q);
