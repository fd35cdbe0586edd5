// Texture format mapping. Two constant tables: `ROWS`, one row per NVN format number (0 to 156),
// and `ASTC`, the 14 ASTC footprints in NVN order. The answer depends on nothing but the format,
// the device's support of the two 16-bit formats that have mandatory stand-ins, and the ASTC mode;
// everything is re-entrant (the device query is swapped with an atomic pointer).
#include "gpu/tex/vk_formats.h"

#include <atomic>
#include <cstring>

#include "gpu/device/vk.h"
#include "gpu/tex/vk_astc.h"

namespace {

// Separate bits, tested one at a time by tex_vk_format: F_RGB becomes expand_rgb and F_X becomes
// alpha_one. No row sets both.
enum : uint8_t { F_RGB = 1, F_X = 2 };

// Rows name only their leading members and rely on these defaults for the rest. An empty row
// therefore has vk at VK_FORMAT_UNDEFINED, which is 0 and is read as "no mapping".
struct Row {
    VkFormat vk = VK_FORMAT_UNDEFINED;
    uint8_t flags = 0;
    const char* note = nullptr;
    // Indexed by NVN component R, G, B, A, each value naming the component of vk to read. BGRA,
    // {4, 3, 2, 5}, makes NVN red come from the Vulkan blue. All zero leaves the components alone.
    uint8_t chan[4] = {};
    // Filled only for 57 and 60, and read only by their case in tex_vk_format. Filling it in
    // another row does nothing until that format gets a case too.
    VkFormat alt = VK_FORMAT_UNDEFINED;  // stands in on devices without vk
    // Belongs to alt as chan belongs to vk: the two formats lay out the same 16 bits under
    // different names, so each needs its own remapping.
    uint8_t alt_chan[4] = {};
};

// The notes are string literals whose pointers are copied into TexVkFormat::note, so a result can
// keep its note without owning or freeing it.
constexpr const char* NOTE_RGB = "3-component format: each texel is expanded to 4 components on upload";
constexpr const char* NOTE_X = "X format: alpha is sampled as 1 through the view swizzle";
// Vulkan's PACK16 names run from the most significant bit, so the names come out reversed: NVN
// RGB565 has red in bits 0 to 4, which is where B5G6R5 keeps its R.
constexpr const char* NOTE_P = "16-bit packed format, NVN names components from the least significant bit";
constexpr const char* NOTE_ALT =
    "16-bit packed format: the device lacks the exact Vulkan format, a mandatory one stands in with the "
    "components reordered by the view swizzle";

// Swizzle numbers: R 2, G 3, B 4, A 5.
#define BGRA {4, 3, 2, 5}
// For RGBA4 held in B4G4R4A4: NVN red sits in bits 0 to 3, which that format calls A (5). Green in
// bits 4 to 7 is its R (2), blue its G (3) and alpha its B (4).
#define ARGB {5, 2, 3, 4}

// clang-format off
constexpr Row ROWS[] = {
    {},                                                          //   0 NONE
    {VK_FORMAT_R8_UNORM},                                        //   1 R8
    {VK_FORMAT_R8_SNORM},                                        //   2 R8SN
    {VK_FORMAT_R8_UINT},                                         //   3 R8UI
    {VK_FORMAT_R8_SINT},                                         //   4 R8I
    {VK_FORMAT_R16_SFLOAT},                                      //   5 R16F
    {VK_FORMAT_R16_UNORM},                                       //   6 R16
    {VK_FORMAT_R16_SNORM},                                       //   7 R16SN
    {VK_FORMAT_R16_UINT},                                        //   8 R16UI
    {VK_FORMAT_R16_SINT},                                        //   9 R16I
    {VK_FORMAT_R32_SFLOAT},                                      //  10 R32F
    {VK_FORMAT_R32_UINT},                                        //  11 R32UI
    {VK_FORMAT_R32_SINT},                                        //  12 R32I
    {VK_FORMAT_R8G8_UNORM},                                      //  13 RG8
    {VK_FORMAT_R8G8_SNORM},                                      //  14 RG8SN
    {VK_FORMAT_R8G8_UINT},                                       //  15 RG8UI
    {VK_FORMAT_R8G8_SINT},                                       //  16 RG8I
    {VK_FORMAT_R16G16_SFLOAT},                                   //  17 RG16F
    {VK_FORMAT_R16G16_UNORM},                                    //  18 RG16
    {VK_FORMAT_R16G16_SNORM},                                    //  19 RG16SN
    {VK_FORMAT_R16G16_UINT},                                     //  20 RG16UI
    {VK_FORMAT_R16G16_SINT},                                     //  21 RG16I
    {VK_FORMAT_R32G32_SFLOAT},                                   //  22 RG32F
    {VK_FORMAT_R32G32_UINT},                                     //  23 RG32UI
    {VK_FORMAT_R32G32_SINT},                                     //  24 RG32I
    {VK_FORMAT_R8G8B8A8_UNORM, F_RGB, NOTE_RGB},                 //  25 RGB8
    {VK_FORMAT_R8G8B8A8_SNORM, F_RGB, NOTE_RGB},                 //  26 RGB8SN
    {VK_FORMAT_R8G8B8A8_UINT, F_RGB, NOTE_RGB},                  //  27 RGB8UI
    {VK_FORMAT_R8G8B8A8_SINT, F_RGB, NOTE_RGB},                  //  28 RGB8I
    {VK_FORMAT_R16G16B16A16_SFLOAT, F_RGB, NOTE_RGB},            //  29 RGB16F
    {VK_FORMAT_R16G16B16A16_UNORM, F_RGB, NOTE_RGB},             //  30 RGB16
    {VK_FORMAT_R16G16B16A16_SNORM, F_RGB, NOTE_RGB},             //  31 RGB16SN
    {VK_FORMAT_R16G16B16A16_UINT, F_RGB, NOTE_RGB},              //  32 RGB16UI
    {VK_FORMAT_R16G16B16A16_SINT, F_RGB, NOTE_RGB},              //  33 RGB16I
    {VK_FORMAT_R32G32B32A32_SFLOAT, F_RGB, NOTE_RGB},            //  34 RGB32F
    {VK_FORMAT_R32G32B32A32_UINT, F_RGB, NOTE_RGB},              //  35 RGB32UI
    {VK_FORMAT_R32G32B32A32_SINT, F_RGB, NOTE_RGB},              //  36 RGB32I
    {VK_FORMAT_R8G8B8A8_UNORM},                                  //  37 RGBA8
    {VK_FORMAT_R8G8B8A8_SNORM},                                  //  38 RGBA8SN
    {VK_FORMAT_R8G8B8A8_UINT},                                   //  39 RGBA8UI
    {VK_FORMAT_R8G8B8A8_SINT},                                   //  40 RGBA8I
    {VK_FORMAT_R16G16B16A16_SFLOAT},                             //  41 RGBA16F
    {VK_FORMAT_R16G16B16A16_UNORM},                              //  42 RGBA16
    {VK_FORMAT_R16G16B16A16_SNORM},                              //  43 RGBA16SN
    {VK_FORMAT_R16G16B16A16_UINT},                               //  44 RGBA16UI
    {VK_FORMAT_R16G16B16A16_SINT},                               //  45 RGBA16I
    {VK_FORMAT_R32G32B32A32_SFLOAT},                             //  46 RGBA32F
    {VK_FORMAT_R32G32B32A32_UINT},                               //  47 RGBA32UI
    {VK_FORMAT_R32G32B32A32_SINT},                               //  48 RGBA32I
    {VK_FORMAT_S8_UINT},                                         //  49 STENCIL8
    {VK_FORMAT_D16_UNORM},                                       //  50 DEPTH16
    {VK_FORMAT_D32_SFLOAT, 0, "DEPTH24 has no Vulkan format on this GPU; D32_SFLOAT"},  // 51 DEPTH24
    {VK_FORMAT_D32_SFLOAT},                                      //  52 DEPTH32F
    {VK_FORMAT_D32_SFLOAT_S8_UINT, 0, "AMD GPUs have no D24S8 attachments; D32_SFLOAT_S8_UINT"},  // 53 DEPTH24_STENCIL8
    {VK_FORMAT_D32_SFLOAT_S8_UINT},                              //  54 DEPTH32F_STENCIL8
    {VK_FORMAT_R8G8B8A8_SRGB, F_X, NOTE_X},                      //  55 RGBX8_SRGB
    {VK_FORMAT_R8G8B8A8_SRGB},                                   //  56 RGBA8_SRGB
    {VK_FORMAT_A4B4G4R4_UNORM_PACK16, 0, NOTE_P, {}, VK_FORMAT_B4G4R4A4_UNORM_PACK16, ARGB},  // 57 RGBA4
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, F_X, NOTE_P, BGRA},        //  58 RGB5
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 0, NOTE_P, BGRA},          //  59 RGB5A1
    {VK_FORMAT_B5G6R5_UNORM_PACK16, 0, NOTE_P, {}, VK_FORMAT_R5G6B5_UNORM_PACK16, BGRA},  // 60 RGB565
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32},                        //  61 RGB10A2
    {VK_FORMAT_A2B10G10R10_UINT_PACK32},                         //  62 RGB10A2UI
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32},                         //  63 R11G11B10F
    {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32},                          //  64 RGB9E5F
    {VK_FORMAT_BC1_RGB_UNORM_BLOCK},                             //  65 RGB_DXT1
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK},                            //  66 RGBA_DXT1
    {VK_FORMAT_BC2_UNORM_BLOCK},                                 //  67 RGBA_DXT3
    {VK_FORMAT_BC3_UNORM_BLOCK},                                 //  68 RGBA_DXT5
    {VK_FORMAT_BC1_RGB_SRGB_BLOCK},                              //  69 RGB_DXT1_SRGB
    {VK_FORMAT_BC1_RGBA_SRGB_BLOCK},                             //  70 RGBA_DXT1_SRGB
    {VK_FORMAT_BC2_SRGB_BLOCK},                                  //  71 RGBA_DXT3_SRGB
    {VK_FORMAT_BC3_SRGB_BLOCK},                                  //  72 RGBA_DXT5_SRGB
    {VK_FORMAT_BC4_UNORM_BLOCK},                                 //  73 RGTC1_UNORM
    {VK_FORMAT_BC4_SNORM_BLOCK},                                 //  74 RGTC1_SNORM
    {VK_FORMAT_BC5_UNORM_BLOCK},                                 //  75 RGTC2_UNORM
    {VK_FORMAT_BC5_SNORM_BLOCK},                                 //  76 RGTC2_SNORM
    {VK_FORMAT_BC7_UNORM_BLOCK},                                 //  77 BPTC_UNORM
    {VK_FORMAT_BC7_SRGB_BLOCK},                                  //  78 BPTC_UNORM_SRGB
    {VK_FORMAT_BC6H_SFLOAT_BLOCK},                               //  79 BPTC_SFLOAT
    {VK_FORMAT_BC6H_UFLOAT_BLOCK},                               //  80 BPTC_UFLOAT
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},              //  81 to 92: R8_UI2F to RG32_I2F
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},              //  93 to 104: RGB8_UI2F to RGBA32_I2F
    {VK_FORMAT_A2B10G10R10_SNORM_PACK32},                        // 105 RGB10A2SN
    {VK_FORMAT_A2B10G10R10_SINT_PACK32},                         // 106 RGB10A2I
    {},                                                          // 107 RGB10A2_UI2F
    {},                                                          // 108 RGB10A2_I2F
    {VK_FORMAT_R8G8B8A8_UNORM, F_X, NOTE_X},                     // 109 RGBX8
    {VK_FORMAT_R8G8B8A8_SNORM, F_X, NOTE_X},                     // 110 RGBX8SN
    {VK_FORMAT_R8G8B8A8_UINT, F_X, NOTE_X},                      // 111 RGBX8UI
    {VK_FORMAT_R8G8B8A8_SINT, F_X, NOTE_X},                      // 112 RGBX8I
    {VK_FORMAT_R16G16B16A16_SFLOAT, F_X, NOTE_X},                // 113 RGBX16F
    {VK_FORMAT_R16G16B16A16_UNORM, F_X, NOTE_X},                 // 114 RGBX16
    {VK_FORMAT_R16G16B16A16_SNORM, F_X, NOTE_X},                 // 115 RGBX16SN
    {VK_FORMAT_R16G16B16A16_UINT, F_X, NOTE_X},                  // 116 RGBX16UI
    {VK_FORMAT_R16G16B16A16_SINT, F_X, NOTE_X},                  // 117 RGBX16I
    {VK_FORMAT_R32G32B32A32_SFLOAT, F_X, NOTE_X},                // 118 RGBX32F
    {VK_FORMAT_R32G32B32A32_UINT, F_X, NOTE_X},                  // 119 RGBX32UI
    {VK_FORMAT_R32G32B32A32_SINT, F_X, NOTE_X},                  // 120 RGBX32I
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},      // 121 to 134: ASTC (the ASTC table)
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},      // 135 to 148: ASTC sRGB
    {VK_FORMAT_R5G6B5_UNORM_PACK16, 0, NOTE_P},                  // 149 BGR565
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, F_X, NOTE_P},              // 150 BGR5
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 0, NOTE_P},                // 151 BGR5A1
    {VK_FORMAT_R5G5B5A1_UNORM_PACK16, 0, NOTE_P},                // 152 A1BGR5
    {VK_FORMAT_B8G8R8A8_UNORM},                                  // 153 BGRX8 (no F_X, unlike RGBX8)
    {VK_FORMAT_B8G8R8A8_UNORM},                                  // 154 BGRA8
    {VK_FORMAT_B8G8R8A8_SRGB},                                   // 155 BGRX8_SRGB (no F_X either)
    {VK_FORMAT_B8G8R8A8_SRGB},                                   // 156 BGRA8_SRGB
};
// The format number is the index, so one row too few or too many would shift every later format.
// Only the count is checked: two swapped rows still compile, so the number in each row's trailing
// comment has to be kept right by hand.
static_assert(sizeof ROWS / sizeof ROWS[0] == 157);

#undef BGRA
#undef ARGB

// One footprint with both its encodings, so the linear and the sRGB range of NVN numbers share 14
// rows and differ only in which member is taken.
struct Astc {
    uint8_t bw, bh;
    VkFormat linear, srgb;
};
// NVN order: formats 121 to 134 and, sRGB, 135 to 148.
constexpr Astc ASTC[] = {
    {4, 4, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_SRGB_BLOCK},
    {5, 4, VK_FORMAT_ASTC_5x4_UNORM_BLOCK, VK_FORMAT_ASTC_5x4_SRGB_BLOCK},
    {5, 5, VK_FORMAT_ASTC_5x5_UNORM_BLOCK, VK_FORMAT_ASTC_5x5_SRGB_BLOCK},
    {6, 5, VK_FORMAT_ASTC_6x5_UNORM_BLOCK, VK_FORMAT_ASTC_6x5_SRGB_BLOCK},
    {6, 6, VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_FORMAT_ASTC_6x6_SRGB_BLOCK},
    {8, 5, VK_FORMAT_ASTC_8x5_UNORM_BLOCK, VK_FORMAT_ASTC_8x5_SRGB_BLOCK},
    {8, 6, VK_FORMAT_ASTC_8x6_UNORM_BLOCK, VK_FORMAT_ASTC_8x6_SRGB_BLOCK},
    {8, 8, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_SRGB_BLOCK},
    {10, 5, VK_FORMAT_ASTC_10x5_UNORM_BLOCK, VK_FORMAT_ASTC_10x5_SRGB_BLOCK},
    {10, 6, VK_FORMAT_ASTC_10x6_UNORM_BLOCK, VK_FORMAT_ASTC_10x6_SRGB_BLOCK},
    {10, 8, VK_FORMAT_ASTC_10x8_UNORM_BLOCK, VK_FORMAT_ASTC_10x8_SRGB_BLOCK},
    {10, 10, VK_FORMAT_ASTC_10x10_UNORM_BLOCK, VK_FORMAT_ASTC_10x10_SRGB_BLOCK},
    {12, 10, VK_FORMAT_ASTC_12x10_UNORM_BLOCK, VK_FORMAT_ASTC_12x10_SRGB_BLOCK},
    {12, 12, VK_FORMAT_ASTC_12x12_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK},
};
// clang-format on
static_assert(sizeof ASTC / sizeof ASTC[0] == 14);

// Without a device context *out is left unwritten. Both callers start from 0 and test the return
// value before they look at the bits.
int device_features(VkFormat f, VkFormatFeatureFlags* out) {
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    VkFormatProperties p{};
    // Asked anew on each call, with nothing kept here, so the answer follows whichever device
    // context is current.
    vkGetPhysicalDeviceFormatProperties(c->phys, f, &p);
    *out = p.optimalTilingFeatures;
    return 1;
}

// Filled by position in the order of TexVkDeviceQuery: features, astc_native, astc_bc. The last
// two have different signatures, but reordering the struct still means reordering this line.
constexpr TexVkDeviceQuery DEVICE = {device_features, vk_astc_native, vk_astc_bc};
// Starts at a record with static storage and is never set to null, because tex_vk_query_set turns
// null into DEVICE. That is why query() dereferences it without a check.
std::atomic<const TexVkDeviceQuery*> g_query{&DEVICE};

// The acquire load pairs with the release store in tex_vk_query_set, so a thread that sees a new
// record also sees the function pointers written into it beforehand.
const TexVkDeviceQuery& query() { return *g_query.load(std::memory_order_acquire); }

// What every mapping asks for: copies in both directions and sampling. Depth and stencil formats
// get the attachment bit on top, at the end of tex_vk_format.
constexpr VkFormatFeatureFlags NEED = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT |
                                      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;

}  // namespace

// The ASTC and UI2F/I2F ranges have empty rows in ROWS, so they are answered before the table is
// read. On each failing return vk is still 0 from the reset, which tex_vk_format_supported relies
// on to answer 0.
int tex_vk_format(int nvn_format, TexVkFormat* o) {
    *o = TexVkFormat{};
    if (nvn_format == 0) {
        o->reason = "NVN_FORMAT_NONE";
        return 0;
    }
    // Also catches negative numbers, and keeps the ROWS index below within 1 to 156.
    if (nvn_format < 1 || nvn_format > 156) {
        o->reason = "not an NVN format";
        return 0;
    }
    // Set before the ASTC branch because that branch returns on its own and would otherwise leave
    // need at 0, which any device satisfies.
    o->need = NEED;
    if (nvn_format >= 121 && nvn_format <= 148) {
        const bool srgb = nvn_format >= 135;
        // The remainder folds the sRGB range onto the linear one. Format 139 gives 18, then 4,
        // which is the 6 x 6 row, and being at least 135 it takes the sRGB member; linear 125
        // reaches the same row.
        const Astc& a = ASTC[(nvn_format - 121) % 14];
        o->ideal = srgb ? a.srgb : a.linear;
        // One reference serves both questions, so a tex_vk_query_set in between cannot mix the
        // answers of two records.
        const TexVkDeviceQuery& q = query();
        // Asked with the exact format, so the linear and sRGB forms of a footprint can get
        // different answers. Returning here leaves astc_bw and astc_bh at 0, which marks texels
        // that are not decoded.
        if (q.astc_native(o->ideal)) {
            o->vk = o->ideal;
            o->note = "native ASTC";
            return 1;
        }
        o->astc_bw = a.bw;
        o->astc_bh = a.bh;
        o->astc_srgb = srgb;
        if (q.astc_bc()) {
            // The substitute keeps the sRGB or linear kind of the original, here and in the RGBA8
            // case, so sampling still applies the right conversion. ideal goes on naming the ASTC
            // format.
            o->vk = srgb ? VK_FORMAT_BC3_SRGB_BLOCK : VK_FORMAT_BC3_UNORM_BLOCK;
            o->astc_bc = 1;
            o->note = "no native ASTC: decoded and encoded to BC3 on the GPU (vk_astc, KEZ_ASTC_BC)";
        } else {
            o->vk = srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
            o->note = "no native ASTC: decoded to RGBA8 (vk_astc compute decoder, or tex_astc with KEZ_ASTC=cpu)";
        }
        return 1;
    }
    // 105 and 106 lie between these ranges but have ordinary rows and must stay out of the test.
    // Without it these formats would still fail on their empty rows, only with the less telling
    // reason below.
    if ((nvn_format >= 81 && nvn_format <= 104) || nvn_format == 107 || nvn_format == 108) {
        o->reason = "integer storage sampled as float (UI2F/I2F): Vulkan has no such format, needs a shader-side "
                    "conversion";
        return 0;
    }
    const Row& r = ROWS[nvn_format];
    // The rows left empty on purpose have been handled above, so this catches a row emptied or
    // forgotten in a later edit.
    if (!r.vk) {
        o->reason = "no table entry";
        return 0;
    }
    // Both start equal; the switch below then moves ideal for 53, or vk for 57 and 60, where the
    // image only stands in for the exact format.
    o->vk = o->ideal = r.vk;
    o->expand_rgb = (r.flags & F_RGB) != 0;
    o->alpha_one = (r.flags & F_X) != 0;
    o->note = r.note;
    memcpy(o->chan, r.chan, 4);
    // Covers what a row cannot say: the depth and stencil aspects, an ideal format that differs
    // from the image's, and the choice that depends on the device.
    switch (nvn_format) {
    case 49: o->stencil = 1; break;
    case 50:
    case 51:
    case 52: o->depth = 1; break;
    case 53:
        o->depth = o->stencil = 1;
        // Only ideal changes: the image is D32_SFLOAT_S8_UINT on every device, and the device is
        // not asked about D24.
        o->ideal = VK_FORMAT_D24_UNORM_S8_UINT;
        break;
    case 54: o->depth = o->stencil = 1; break;
    case 57:
    case 60: {
        // Without a device the exact format stays; a device that cannot use it gets the stand-in.
        VkFormatFeatureFlags have = 0;
        // Lacking a single needed bit counts as unusable. If B5G6R5 can be sampled but not copied
        // into, RGB565 becomes R5G6B5 with BGRA, and NVN red is read from its B. need holds just
        // the base bits here.
        if (query().features(r.vk, &have) && (have & o->need) != o->need) {
            o->vk = r.alt;
            memcpy(o->chan, r.alt_chan, 4);
            o->note = NOTE_ALT;
        }
        break;
    }
    default: break;
    }
    // Has to follow the switch, which is where depth and stencil are set. The bit is added to the
    // base ones, so a depth format must be an attachment as well as sampled and copied.
    if (o->depth || o->stencil) o->need |= VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
    return 1;
}

int tex_vk_format_supported(const TexVkFormat* f) {
    VkFormatFeatureFlags have = 0;
    // Judges vk, the format the image will really have, and not ideal; a substitute is thus
    // checked on its own features.
    if (!f->vk || !query().features(f->vk, &have)) return 0;
    return (have & f->need) == f->need;
}

// Does not wait for readers: a mapping already running on another thread may finish with the
// previous record, so that one must stay alive until such calls are done.
void tex_vk_query_set(const TexVkDeviceQuery* q) { g_query.store(q ? q : &DEVICE, std::memory_order_release); }
