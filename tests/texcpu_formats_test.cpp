// Texture format mapping: every NVN format number against a list written here on its own (by
// component type for the regular ranges, by name for the rest), the counts of each kind, the
// ASTC footprints, and the cases that depend on the device (the 16-bit stand-ins, the ASTC modes,
// format support) with the device's answers faked through tex_vk_query_set. Pure CPU: no device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/tex/vk_formats.h"

namespace {

// What every mapped format is expected to need: copying in, copying out and sampling. Depth and
// stencil formats need DS on top.
constexpr VkFormatFeatureFlags BASE = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT |
                                      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
constexpr VkFormatFeatureFlags DS = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;

// Repeated here rather than shared with the code under test, so a changed message fails the tests.
const char* const I2F_REASON =
    "integer storage sampled as float (UI2F/I2F): Vulkan has no such format, needs a shader-side conversion";
const char* const NOTE_P = "16-bit packed format, NVN names components from the least significant bit";
const char* const NOTE_ALT = "16-bit packed format: the device lacks the exact Vulkan format, a mandatory one "
                             "stands in with the components reordered by the view swizzle";

// A faked GPU: every feature of every format, less `lack` on `lack_fmt`; or no device at all.
struct Fake {
    bool device = true;
    // Left undefined, it matches no real format, so the faked device lacks nothing.
    VkFormat lack_fmt = VK_FORMAT_UNDEFINED;
    VkFormatFeatureFlags lack = 0;
    // Answers for native ASTC and for BC3 encoding. Both are off by default, which leads to plain
    // RGBA8 decoding.
    int native = 0, bc = 0;
} g_fake;

int fake_features(VkFormat f, VkFormatFeatureFlags* out) {
    // Without a device the query reports failure and leaves *out unwritten, so a caller has to
    // look at the result before the bits.
    if (!g_fake.device) return 0;
    *out = ~0u;
    // Takes the listed bits away from this one format. With lack set to ~0u nothing remains and
    // the format is unusable.
    if (f == g_fake.lack_fmt) *out &= ~g_fake.lack;
    return 1;
}
int fake_native(VkFormat) { return g_fake.native; }
int fake_bc() { return g_fake.bc; }
const TexVkDeviceQuery FAKE = {fake_features, fake_native, fake_bc};

class TexFormats : public ::testing::Test {
protected:
    // The query table is global to the process. A null pointer brings back the default one, so
    // later tests don't see the faked answers.
    void TearDown() override {
        tex_vk_query_set(nullptr);
        g_fake = Fake{};
    }
};

// gtest's EXPECT_EQ compares char pointers by address. Turning them into strings compares the
// text, and a null becomes printable instead of being dereferenced.
std::string str(const char* s) { return s ? s : "(null)"; }

// What every format number maps to, written from the names: vk, the expansion and X flags, a
// component remapping, depth and stencil. Formats left at 0 have no mapping.
struct Expect {
    VkFormat vk = VK_FORMAT_UNDEFINED;
    // This order matters: the entries below are filled by position as vk, rgb, x, remap, depth,
    // stencil. Trailing values left out stay false.
    bool rgb = false, x = false, remap = false, depth = false, stencil = false;
};

struct Expected {
    // Indexed directly by format number, 0 to 156.
    Expect e[157];
    Expected() {
        // The twelve component types in NVN order: 8, 8SN, 8UI, 8I, 16F, 16, 16SN, 16UI, 16I, 32F,
        // 32UI, 32I; with one, two and four components.
        const VkFormat one[12] = {VK_FORMAT_R8_UNORM,  VK_FORMAT_R8_SNORM,  VK_FORMAT_R8_UINT,   VK_FORMAT_R8_SINT,
                                  VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT,
                                  VK_FORMAT_R16_SINT,  VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT};
        const VkFormat two[12] = {VK_FORMAT_R8G8_UNORM,    VK_FORMAT_R8G8_SNORM,    VK_FORMAT_R8G8_UINT,
                                  VK_FORMAT_R8G8_SINT,     VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_UNORM,
                                  VK_FORMAT_R16G16_SNORM,  VK_FORMAT_R16G16_UINT,   VK_FORMAT_R16G16_SINT,
                                  VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_UINT,   VK_FORMAT_R32G32_SINT};
        const VkFormat four[12] = {
            VK_FORMAT_R8G8B8A8_UNORM,      VK_FORMAT_R8G8B8A8_SNORM,      VK_FORMAT_R8G8B8A8_UINT,
            VK_FORMAT_R8G8B8A8_SINT,       VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM,
            VK_FORMAT_R16G16B16A16_SNORM,  VK_FORMAT_R16G16B16A16_UINT,   VK_FORMAT_R16G16B16A16_SINT,
            VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT,   VK_FORMAT_R32G32B32A32_SINT};
        // Each range repeats the twelve types in the same order, so one index serves five formats.
        // t 9, the 32-bit float, fills 10 (R), 22 (RG), 34 (RGB), 46 (RGBA) and 118 (RGBX).
        for (int t = 0; t < 12; t++) {
            e[1 + t].vk = one[t];    // R
            e[13 + t].vk = two[t];   // RG
            // RGB shares the four-component format with RGBA; the rgb flag records that the texels
            // must be widened from three components to four on upload.
            e[25 + t].vk = four[t];  // RGB, expanded
            e[25 + t].rgb = true;
            e[37 + t].vk = four[t];  // RGBA
            e[109 + t].vk = four[t];  // RGBX
            e[109 + t].x = true;
        }
        e[49] = {VK_FORMAT_S8_UINT, false, false, false, false, true};                   // STENCIL8
        e[50] = {VK_FORMAT_D16_UNORM, false, false, false, true, false};                 // DEPTH16
        // D32_SFLOAT serves both DEPTH24 and DEPTH32F. The two differ in the note, which the end
        // of the first test checks for 51.
        e[51] = {VK_FORMAT_D32_SFLOAT, false, false, false, true, false};                // DEPTH24
        e[52] = {VK_FORMAT_D32_SFLOAT, false, false, false, true, false};                // DEPTH32F
        e[53] = {VK_FORMAT_D32_SFLOAT_S8_UINT, false, false, false, true, true};         // DEPTH24_STENCIL8
        e[54] = {VK_FORMAT_D32_SFLOAT_S8_UINT, false, false, false, true, true};         // DEPTH32F_STENCIL8
        e[55] = {VK_FORMAT_R8G8B8A8_SRGB, false, true};                                  // RGBX8_SRGB
        e[56] = {VK_FORMAT_R8G8B8A8_SRGB};                                               // RGBA8_SRGB
        e[57] = {VK_FORMAT_A4B4G4R4_UNORM_PACK16};                                       // RGBA4
        // RGB5 and RGB5A1 use the same packed format as BGR5 and BGR5A1 below. The remap flag is
        // what tells them apart, by exchanging red and blue in the view.
        e[58] = {VK_FORMAT_A1R5G5B5_UNORM_PACK16, false, true, true};                    // RGB5
        e[59] = {VK_FORMAT_A1R5G5B5_UNORM_PACK16, false, false, true};                   // RGB5A1
        e[60] = {VK_FORMAT_B5G6R5_UNORM_PACK16};                                         // RGB565
        e[61] = {VK_FORMAT_A2B10G10R10_UNORM_PACK32};                                    // RGB10A2
        e[62] = {VK_FORMAT_A2B10G10R10_UINT_PACK32};                                     // RGB10A2UI
        e[63] = {VK_FORMAT_B10G11R11_UFLOAT_PACK32};                                     // R11G11B10F
        e[64] = {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32};                                      // RGB9E5F
        const VkFormat bc[16] = {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
                                 VK_FORMAT_BC2_UNORM_BLOCK,     VK_FORMAT_BC3_UNORM_BLOCK,
                                 VK_FORMAT_BC1_RGB_SRGB_BLOCK,  VK_FORMAT_BC1_RGBA_SRGB_BLOCK,
                                 VK_FORMAT_BC2_SRGB_BLOCK,      VK_FORMAT_BC3_SRGB_BLOCK,
                                 VK_FORMAT_BC4_UNORM_BLOCK,     VK_FORMAT_BC4_SNORM_BLOCK,
                                 VK_FORMAT_BC5_UNORM_BLOCK,     VK_FORMAT_BC5_SNORM_BLOCK,
                                 VK_FORMAT_BC7_UNORM_BLOCK,     VK_FORMAT_BC7_SRGB_BLOCK,
                                 VK_FORMAT_BC6H_SFLOAT_BLOCK,   VK_FORMAT_BC6H_UFLOAT_BLOCK};
        // Numbers 65 to 80 in one run. The order isn't that of the Vulkan enum: the sRGB forms of
        // BC1 to BC3 follow all their linear ones, and BC7 comes before BC6H.
        for (int i = 0; i < 16; i++) e[65 + i].vk = bc[i];  // DXT1 to BPTC_UFLOAT
        e[105] = {VK_FORMAT_A2B10G10R10_SNORM_PACK32};                                   // RGB10A2SN
        e[106] = {VK_FORMAT_A2B10G10R10_SINT_PACK32};                                    // RGB10A2I
        e[149] = {VK_FORMAT_R5G6B5_UNORM_PACK16};                                        // BGR565
        e[150] = {VK_FORMAT_A1R5G5B5_UNORM_PACK16, false, true};                         // BGR5
        e[151] = {VK_FORMAT_A1R5G5B5_UNORM_PACK16};                                      // BGR5A1
        e[152] = {VK_FORMAT_R5G5B5A1_UNORM_PACK16};                                      // A1BGR5
        e[153] = e[154] = {VK_FORMAT_B8G8R8A8_UNORM};                                    // BGRX8, BGRA8
        e[155] = e[156] = {VK_FORMAT_B8G8R8A8_SRGB};                                     // BGRX8_SRGB, BGRA8_SRGB
    }
};

// 28 numbers: 14 footprints in linear form from 121, then the same 14 in sRGB from 135.
bool is_astc(int f) { return f >= 121 && f <= 148; }
// 24 numbers in the main range plus 107 and 108, the 26 counted in the test below.
bool is_i2f(int f) { return (f >= 81 && f <= 104) || f == 107 || f == 108; }

// Without a device: every format number against the list, and the counts of each kind.
TEST_F(TexFormats, EveryFormatNumberAgainstItsOwnList) {
    const Expected x;
    int mapped = 0, rgb = 0, xs = 0, remapped = 0, depth = 0, stencil = 0, i2f = 0, astc = 0, notes = 0;
    for (int f = 0; f <= 156; f++) {
        TexVkFormat o;
        // Fills the result with junk first, so a field that the function forgets to set fails its
        // comparison instead of passing as a lucky zero.
        memset(&o, 0x5A, sizeof o);
        const int r = tex_vk_format(f, &o);
        if (is_astc(f)) {
            // r is 1 for a mapped format, so the sum counts the successes; the footprints have a
            // test of their own.
            astc += r;
            continue;  // below
        }
        const Expect& e = x.e[f];
        if (!e.vk) {
            EXPECT_EQ(r, 0) << f;
            EXPECT_EQ(o.vk, VK_FORMAT_UNDEFINED) << f;
            // A format without a mapping must say why. Number 0 has its own reason, and the others
            // that reach this point are the integer-as-float formats.
            EXPECT_EQ(str(o.reason), f == 0 ? "NVN_FORMAT_NONE" : I2F_REASON) << f;
            i2f += is_i2f(f);
            continue;
        }
        ASSERT_EQ(r, 1) << f;
        mapped++;
        EXPECT_EQ(o.vk, e.vk) << f;
        EXPECT_EQ(o.ideal, f == 53 ? VK_FORMAT_D24_UNORM_S8_UINT : e.vk) << f;
        EXPECT_EQ(o.expand_rgb, e.rgb) << f;
        EXPECT_EQ(o.alpha_one, e.x) << f;
        EXPECT_EQ(o.depth, e.depth) << f;
        EXPECT_EQ(o.stencil, e.stencil) << f;
        EXPECT_EQ(o.need, BASE | (e.depth || e.stencil ? DS : 0)) << f;
        EXPECT_EQ(o.reason, nullptr) << f;
        // The fields are joined with OR, so one comparison shows that none of the ASTC fields is
        // set on another kind of format.
        EXPECT_EQ(o.astc_bw | o.astc_bh | o.astc_srgb | o.astc_bc, 0) << f;
        // Four zeros mean that the components are not reordered. The bgra order is expected for
        // RGB5 and RGB5A1, the two entries with the remap flag.
        const uint8_t bgra[4] = {4, 3, 2, 5}, none[4] = {};
        EXPECT_EQ(memcmp(o.chan, e.remap ? bgra : none, 4), 0) << f;
        if (e.rgb) {
            EXPECT_EQ(str(o.note), "3-component format: each texel is expanded to 4 components on upload") << f;
        }
        // RGB5 and BGR5 are X formats too, but there is one note per format and theirs is the
        // packed 16-bit one checked next.
        if (e.x && f != 58 && f != 150) {
            EXPECT_EQ(str(o.note), "X format: alpha is sampled as 1 through the view swizzle") << f;
        }
        if ((f >= 57 && f <= 60) || (f >= 149 && f <= 152)) {
            EXPECT_EQ(str(o.note), NOTE_P) << f;
        }
        notes += o.note != nullptr;
        rgb += e.rgb, xs += e.x, remapped += e.remap, depth += e.depth, stencil += e.stencil;
    }
    // The kinds add up to the whole range: 102 mapped, 28 ASTC, 26 integer-as-float and NONE make
    // 157 numbers, so none is skipped or counted twice.
    EXPECT_EQ(mapped, 102);
    EXPECT_EQ(astc, 28);
    EXPECT_EQ(i2f, 26);
    EXPECT_EQ(rgb, 12);
    // The twelve RGBX formats plus RGBX8_SRGB, RGB5 and BGR5.
    EXPECT_EQ(xs, 15);
    EXPECT_EQ(remapped, 2);
    EXPECT_EQ(depth, 5);
    EXPECT_EQ(stencil, 3);
    // 13 is the 15 X formats less the two that carry the packed note instead. The sum fails if a
    // note appears on a format that should have none.
    EXPECT_EQ(notes, 12 + 13 + 8 + 2);  // RGB, X (but RGB5 and BGR5), packed 16-bit, DEPTH24, D24S8
    TexVkFormat o;
    EXPECT_EQ(tex_vk_format(51, &o), 1);
    EXPECT_EQ(str(o.note), "DEPTH24 has no Vulkan format on this GPU; D32_SFLOAT");
    EXPECT_EQ(tex_vk_format(53, &o), 1);
    EXPECT_EQ(str(o.note), "AMD GPUs have no D24S8 attachments; D32_SFLOAT_S8_UINT");
}

// The 14 footprints in NVN order, linear and sRGB; the Vulkan ASTC formats come in UNORM, SRGB
// pairs in the same order.
TEST_F(TexFormats, AstcFootprintsDecodedOrNative) {
    const uint8_t fp[14][2] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                               {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    for (int native = 0; native < 2; native++) {
        // The faked functions read g_fake when they are called, so changing it here is enough to
        // switch the answer.
        g_fake.native = native;
        tex_vk_query_set(&FAKE);
        for (int f = 121; f <= 148; f++) {
            // Format 142 gives i 7 and srgb 1, the 8x8 footprint in sRGB.
            const int i = (f - 121) % 14, srgb = f >= 135;
            TexVkFormat o;
            ASSERT_EQ(tex_vk_format(f, &o), 1) << f;
            // Two enum values per footprint, UNORM and then SRGB. For 142 that is 2 * 7 + 1 = 15
            // places after ASTC_4x4_UNORM.
            EXPECT_EQ(o.ideal, (VkFormat)(VK_FORMAT_ASTC_4x4_UNORM_BLOCK + 2 * i + srgb)) << f;
            EXPECT_EQ(o.need, BASE) << f;
            if (native) {
                EXPECT_EQ(o.vk, o.ideal) << f;
                // A block width of 0 marks a format that needs no decoding; the footprint is
                // filled in only when the blocks must be unpacked.
                EXPECT_EQ(o.astc_bw, 0) << f;
                EXPECT_EQ(str(o.note), "native ASTC") << f;
                continue;
            }
            EXPECT_EQ(o.vk, srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM) << f;
            EXPECT_EQ(o.astc_bw, fp[i][0]) << f;
            EXPECT_EQ(o.astc_bh, fp[i][1]) << f;
            EXPECT_EQ(o.astc_srgb, srgb) << f;
            EXPECT_EQ(str(o.note), "no native ASTC: decoded to RGBA8 (vk_astc compute decoder, or tex_astc with KEZ_ASTC=cpu)");
        }
    }
}

// The cases whose answer depends on the device, each with its faked answers.
TEST_F(TexFormats, DeviceDependentCases) {
    const uint8_t none[4] = {}, bgra[4] = {4, 3, 2, 5}, argb[4] = {5, 2, 3, 4};
    struct Case {
        const char* what;
        int nvn;
        Fake fake;
        bool real_device;  // the default query (no device in these tests) instead of the fake
        int ret;
        VkFormat vk, ideal;
        const char* reason;
        const char* note;
        const uint8_t* chan;
        uint8_t bw, bh, srgb, bc, depth, stencil, rgb;
        // NONE and numbers outside the range need nothing, while RGBA32_I2F reports the base
        // features even though it has no mapping.
        VkFormatFeatureFlags need;
    } cases[] = {
        {"NONE", 0, {}, false, 0, {}, {}, "NVN_FORMAT_NONE", nullptr, none, 0, 0, 0, 0, 0, 0, 0, 0},
        {"157", 157, {}, false, 0, {}, {}, "not an NVN format", nullptr, none, 0, 0, 0, 0, 0, 0, 0, 0},
        {"-1", -1, {}, false, 0, {}, {}, "not an NVN format", nullptr, none, 0, 0, 0, 0, 0, 0, 0, 0},
        {"RGBA32_I2F", 104, {}, false, 0, {}, {}, I2F_REASON, nullptr, none, 0, 0, 0, 0, 0, 0, 0, BASE},
        {"DEPTH24_STENCIL8", 53, {}, false, 1, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, nullptr,
         "AMD GPUs have no D24S8 attachments; D32_SFLOAT_S8_UINT", none, 0, 0, 0, 0, 1, 1, 0, BASE | DS},
        {"RGB565, B5G6R5 lacks TRANSFER_DST", 60,
         {true, VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_FEATURE_TRANSFER_DST_BIT}, false, 1,
         VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_B5G6R5_UNORM_PACK16, nullptr, NOTE_ALT, bgra, 0, 0, 0, 0, 0, 0, 0,
         BASE},
        {"RGB565, B5G6R5 lacks a feature it does not need", 60,
         {true, VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT}, false, 1,
         VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_B5G6R5_UNORM_PACK16, nullptr, NOTE_P, none, 0, 0, 0, 0, 0, 0, 0,
         BASE},
        {"RGB565 without a device", 60, {}, true, 1, VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_B5G6R5_UNORM_PACK16,
         nullptr, NOTE_P, none, 0, 0, 0, 0, 0, 0, 0, BASE},
        {"RGBA4, A4B4G4R4 unusable", 57, {true, VK_FORMAT_A4B4G4R4_UNORM_PACK16, ~0u}, false, 1,
         VK_FORMAT_B4G4R4A4_UNORM_PACK16, VK_FORMAT_A4B4G4R4_UNORM_PACK16, nullptr, NOTE_ALT, argb, 0, 0, 0, 0, 0, 0,
         0, BASE},
        {"RGBA4, A4B4G4R4 without SAMPLED_IMAGE", 57,
         {true, VK_FORMAT_A4B4G4R4_UNORM_PACK16, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT}, false, 1,
         VK_FORMAT_B4G4R4A4_UNORM_PACK16, VK_FORMAT_A4B4G4R4_UNORM_PACK16, nullptr, NOTE_ALT, argb, 0, 0, 0, 0, 0, 0,
         0, BASE},
        {"RGBA4 without a device", 57, {}, true, 1, VK_FORMAT_A4B4G4R4_UNORM_PACK16,
         VK_FORMAT_A4B4G4R4_UNORM_PACK16, nullptr, NOTE_P, none, 0, 0, 0, 0, 0, 0, 0, BASE},
        {"ASTC 8x8 sRGB as RGBA8", 142, {}, false, 1, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_ASTC_8x8_SRGB_BLOCK,
         nullptr, "no native ASTC: decoded to RGBA8 (vk_astc compute decoder, or tex_astc with KEZ_ASTC=cpu)", none,
         8, 8, 1, 0, 0, 0, 0, BASE},
        {"ASTC 8x8 sRGB as RGBA8, no device", 142, {}, true, 1, VK_FORMAT_R8G8B8A8_SRGB,
         VK_FORMAT_ASTC_8x8_SRGB_BLOCK, nullptr,
         "no native ASTC: decoded to RGBA8 (vk_astc compute decoder, or tex_astc with KEZ_ASTC=cpu)", none, 8, 8, 1,
         0, 0, 0, 0, BASE},
        {"ASTC 8x8 sRGB as BC3", 142, {true, VK_FORMAT_UNDEFINED, 0, 0, 1}, false, 1, VK_FORMAT_BC3_SRGB_BLOCK,
         VK_FORMAT_ASTC_8x8_SRGB_BLOCK, nullptr,
         "no native ASTC: decoded and encoded to BC3 on the GPU (vk_astc, KEZ_ASTC_BC)", none, 8, 8, 1, 1, 0, 0, 0,
         BASE},
        {"ASTC 8x8 linear as BC3", 128, {true, VK_FORMAT_UNDEFINED, 0, 0, 1}, false, 1, VK_FORMAT_BC3_UNORM_BLOCK,
         VK_FORMAT_ASTC_8x8_UNORM_BLOCK, nullptr,
         "no native ASTC: decoded and encoded to BC3 on the GPU (vk_astc, KEZ_ASTC_BC)", none, 8, 8, 0, 1, 0, 0, 0,
         BASE},
        {"ASTC 8x8 sRGB native (BC3 on too)", 142, {true, VK_FORMAT_UNDEFINED, 0, 1, 1}, false, 1,
         VK_FORMAT_ASTC_8x8_SRGB_BLOCK, VK_FORMAT_ASTC_8x8_SRGB_BLOCK, nullptr, "native ASTC", none, 0, 0, 0, 0, 0,
         0, 0, BASE},
        {"RGB8", 25, {}, false, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, nullptr,
         "3-component format: each texel is expanded to 4 components on upload", none, 0, 0, 0, 0, 0, 0, 1, BASE},
    };
    for (const Case& c : cases) {
        g_fake = c.fake;
        // The default query finds no device in these tests, which is a different path from a fake
        // that answers that there is none.
        tex_vk_query_set(c.real_device ? nullptr : &FAKE);
        TexVkFormat o;
        memset(&o, 0x5A, sizeof o);
        EXPECT_EQ(tex_vk_format(c.nvn, &o), c.ret) << c.what;
        EXPECT_EQ(o.vk, c.vk) << c.what;
        EXPECT_EQ(o.ideal, c.ideal) << c.what;
        EXPECT_EQ(str(o.reason), str(c.reason)) << c.what;
        EXPECT_EQ(str(o.note), str(c.note)) << c.what;
        EXPECT_EQ(memcmp(o.chan, c.chan, 4), 0) << c.what;
        EXPECT_EQ(o.astc_bw, c.bw) << c.what;
        EXPECT_EQ(o.astc_bh, c.bh) << c.what;
        EXPECT_EQ(o.astc_srgb, c.srgb) << c.what;
        EXPECT_EQ(o.astc_bc, c.bc) << c.what;
        EXPECT_EQ(o.depth, c.depth) << c.what;
        EXPECT_EQ(o.stencil, c.stencil) << c.what;
        EXPECT_EQ(o.expand_rgb, c.rgb) << c.what;
        // No X format is among the cases, so this is the same for each row.
        EXPECT_EQ(o.alpha_one, 0) << c.what;
        EXPECT_EQ(o.need, c.need) << c.what;
    }
}

// Support: every needed bit on the chosen GPU; never without a device or a format.
TEST_F(TexFormats, SupportNeedsEveryBit) {
    TexVkFormat rgba8, d32s8, none;
    // The three formats are resolved before any fake is installed, so the cases below vary only
    // the device's answers to the support check.
    tex_vk_format(37, &rgba8);
    tex_vk_format(54, &d32s8);
    // An integer-as-float format, left with an undefined Vulkan format. It must count as
    // unsupported even on a device with every feature.
    tex_vk_format(81, &none);
    struct Case {
        const char* what;
        const TexVkFormat* f;
        // The fake's fields are given by position: {false} means no device, and {true, format,
        // bits} a device that lacks those bits on that format.
        Fake fake;
        bool real_device;
        int supported;
    } cases[] = {
        {"RGBA8, every feature", &rgba8, {}, false, 1},
        {"RGBA8 without TRANSFER_SRC", &rgba8, {true, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_FEATURE_TRANSFER_SRC_BIT},
         false, 0},
        {"RGBA8 without a feature it does not need", &rgba8,
         {true, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT}, false, 1},
        {"D32S8 without DEPTH_STENCIL_ATTACHMENT", &d32s8, {true, VK_FORMAT_D32_SFLOAT_S8_UINT, DS}, false, 0},
        {"D32S8, every feature", &d32s8, {}, false, 1},
        {"no Vulkan format", &none, {}, false, 0},
        {"no device (faked)", &rgba8, {false}, false, 0},
        {"no device context", &rgba8, {}, true, 0},
    };
    for (const Case& c : cases) {
        g_fake = c.fake;
        tex_vk_query_set(c.real_device ? nullptr : &FAKE);
        // The answer is yes only if no needed bit is missing. RGBA8 without COLOR_ATTACHMENT still
        // passes because that bit isn't in its need, while D32S8 without the depth-stencil bit
        // fails.
        EXPECT_EQ(tex_vk_format_supported(c.f), c.supported) << c.what;
    }
}

}  // namespace
