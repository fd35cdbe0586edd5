// HDR10 output, piece by piece, each case in a child process (vkdev_util.h: the setting, the nits
// snapshot, the tonemap memo and the device live as long as their process):
// - the HDR10 format choice on synthetic lists and its log lines; the metadata through a faked
//   extension flag and a recording vkSetHdrMetadataEXT (vkGetDeviceProcAddr wrapped at link time);
// - the nits and the support block's values from the settings;
// - the tonemap recognition on SPIR-V compiled from small GLSL (tests/spirv_glsl/hdr_tonemap.frag)
//   and on malformed modules, and the tonemap inputs of synthetic draws (vk_texture_by_id and
//   mem_guest_readable wrapped);
// - on lavapipe with the validation layer: the encode of 8-bit and float pictures, the compose
//   with a light, a bloom and an exposure, and the menu blended over an A2B10G10R10 image, each
//   against the formulas computed here in double precision (the pushed constants seen through
//   rc_vkCmdPushConstants, wrapped);
// - the screenshot conversion against its formula.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "postfx_util.h"
#include "base/spirv_words.h"
#include "gpu/device/vk.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "present/vk_hdr.h"
#include "present/vk_present.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"

using namespace postfx;

// ---- link-time seams ----

namespace {
struct FakeTex {
    int id;
    VkTexImage img;
};
std::vector<FakeTex> g_tex;   // what vk_texture_by_id answers
int g_readable = 1;           // what mem_guest_readable answers
int g_readable_calls;
int g_hide_push;              // vkCmdPushDescriptorSetKHR looks missing
int g_fake_meta;              // vkSetHdrMetadataEXT is the recorder below
std::vector<std::pair<VkSwapchainKHR, VkHdrMetadataEXT>> g_meta;
uint8_t g_last_push[64];
uint32_t g_last_push_size;

void VKAPI_CALL record_meta(VkDevice, uint32_t n, const VkSwapchainKHR* sc, const VkHdrMetadataEXT* m) {
    for (uint32_t i = 0; i < n; i++) g_meta.push_back({sc[i], m[i]});
}
}  // namespace

extern "C" const VkTexImage* __wrap__Z16vk_texture_by_idiP6view_tPi(int id, view_t*, int*) {
    for (const FakeTex& t : g_tex)
        if (t.id == id) return &t.img;
    return nullptr;
}
extern "C" int __wrap__Z18mem_guest_readablemm(uint64_t, uint64_t) {
    g_readable_calls++;
    return g_readable;
}
extern "C" PFN_vkVoidFunction __real_vkGetDeviceProcAddr(VkDevice, const char*);
extern "C" PFN_vkVoidFunction __wrap_vkGetDeviceProcAddr(VkDevice d, const char* name) {
    if (g_hide_push && strcmp(name, "vkCmdPushDescriptorSetKHR") == 0) return nullptr;
    if (strcmp(name, "vkSetHdrMetadataEXT") == 0) return g_fake_meta ? (PFN_vkVoidFunction)record_meta : nullptr;
    return __real_vkGetDeviceProcAddr(d, name);
}
extern "C" void __real__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(
    VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t, const void*);
extern "C" void __wrap__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(
    VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n, const void* p) {
    g_last_push_size = n;
    memcpy(g_last_push, p, n < sizeof g_last_push ? n : sizeof g_last_push);
    __real__Z21rc_vkCmdPushConstantsP17VkCommandBuffer_TP18VkPipelineLayout_TjjjPKv(cb, l, st, o, n, p);
}

namespace {

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at++) n++;
    return n;
}

const std::string SDR_LINE =
    "[host] hdr: the display offers no HDR10 format, so the picture stays SDR (no HDR10 colour space reaches "
    "Vulkan on this desktop)\n";

// ---- the formulas, in double precision ----

const double M709[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
const double M2020[3][3] = {{1.6605, -0.5876, -0.0728}, {-0.1246, 1.1329, -0.0083}, {-0.0182, -0.1006, 1.1187}};

double srgb_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double srgb_encode(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
double pq(double nits) {
    const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), 0.1593017578125);
    return std::pow((0.8359375 + 18.8515625 * y) / (1 + 18.6875 * y), 78.84375);
}
double pq_nits(double e) {
    const double p = std::pow(e, 1 / 78.84375);
    return 10000 * std::pow(std::fmax(p - 0.8359375, 0.0) / (18.8515625 - 18.6875 * p), 1 / 0.1593017578125);
}
double aces(double v) { return (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.432951) + 0.238081); }
double luma(const double c[3]) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }
void mul(const double m[3][3], const double c[3], double out[3]) {
    for (int i = 0; i < 3; i++) out[i] = m[i][0] * c[0] + m[i][1] * c[1] + m[i][2] * c[2];
}
// PQ codes of linear BT.709 colour c times scale, capped at cap nits.
void to_pq(const double c[3], double scale, double cap, double out[3]) {
    double m[3];
    mul(M709, c, m);
    for (int i = 0; i < 3; i++) out[i] = pq(std::fmin(std::fmax(m[i], 0.0) * scale, cap));
}

// ---- tonemap draws ----

using Words = std::vector<uint32_t>;

Words fixture(const char* name) {
    Words w;
    FILE* f = fopen((std::string(KEZ_SPIRV_FIXTURES) + "/" + name + ".spv").c_str(), "rb");
    if (!f) return w;
    for (uint32_t word; fread(&word, 4, 1, f) == 1;) w.push_back(word);
    fclose(f);
    return w;
}

// A fragment shader record over words (kept alive by the caller).
GfxShader shader(Words& w) {
    GfxShader s{};
    s.spirv = w.empty() ? nullptr : w.data();
    s.words = w.size();
    s.stage = GFX_STAGE_FS;
    return s;
}

// A tonemap-shaped draw: fragment textures at slots 0 and 1 (texture ids a and b, 0: none bound)
// and uniform buffer 2 at the exposure's address.
struct Draw {
    GfxShaderRes res[3]{};
    VkPipeBinding b[3]{};
    VkPipeInfo info{};
    VkExec ex{};
    float exposure;

    Draw(int a, int bb, float e, float* at = nullptr) : exposure(e) {
        for (int i = 0; i < 2; i++) {
            res[i].slot = (int16_t)i;
            b[i].stage = GFX_STAGE_FS;
            b[i].kind = GFX_RES_TEX;
            b[i].res = &res[i];
        }
        res[2].slot = 5;
        b[2].stage = GFX_STAGE_FS;
        b[2].kind = GFX_RES_UBO;
        b[2].res = &res[2];
        info.n_bindings = 3;
        info.bindings = b;
        ex.tex[GFX_STAGE_FS][0] = (uint64_t)a;
        ex.tex[GFX_STAGE_FS][1] = (uint64_t)bb;
        if (at) *at = e;
        ex.ubo[GFX_STAGE_FS][2].addr = (uint64_t)(uintptr_t)(at ? at : &exposure);
    }
    void run(const GfxShader* fs) { vk_hdr_draw(&ex, &info, fs); }
};

void add_tex(int id, uintptr_t image, uint32_t w, uint32_t h, VkFormat f = VK_FORMAT_R16G16B16A16_SFLOAT) {
    VkTexImage t{};
    t.image = (VkImage)image;
    t.format = f;
    t.width = w;
    t.height = h;
    g_tex.push_back({id, t});
}

void forget_inputs() {
    const VkHdrInputs in = vk_hdr_inputs();
    vk_hdr_image_gone(in.light);
}

}  // namespace

// ---- format choice and metadata ----

TEST(Hdr10Format, ChoiceAndItsLines) {
    const VkColorSpaceKHR PQ = VK_COLOR_SPACE_HDR10_ST2084_EXT, SRGB = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    const VkFormat A2R = VK_FORMAT_A2R10G10B10_UNORM_PACK32, A2B = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    struct Case {
        const char* what;
        std::vector<VkSurfaceFormatKHR> list;
        int want;  // 0: SDR, else the format
    };
    const Case cases[] = {
        {"both 10-bit in ST 2084", {{VK_FORMAT_B8G8R8A8_SRGB, SRGB}, {A2R, PQ}, {A2B, PQ}}, A2B},
        {"A2R10G10B10 alone", {{A2B, SRGB}, {A2R, PQ}}, A2R},
        {"10-bit only in sRGB, float in ST 2084", {{A2B, SRGB}, {VK_FORMAT_R16G16B16A16_SFLOAT, PQ}}, 0},
        {"SDR only", {{VK_FORMAT_B8G8R8A8_SRGB, SRGB}, {VK_FORMAT_B8G8R8A8_UNORM, SRGB}}, 0},
        {"empty", {}, 0},
    };
    for (const Case& k : cases) {
        const ChildRun r = in_child({{"KEZ_HDR", "1"}}, [&] {
            VkSurfaceFormatKHR out{};
            for (int i = 0; i < 3; i++) {
                CHILD_CHECK(vk_hdr_surface_format(k.list.data(), (uint32_t)k.list.size(), &out) == (k.want != 0));
                if (k.want) CHILD_CHECK(out.format == (VkFormat)k.want && out.colorSpace == PQ);
            }
        });
        expect_clean(r);
        std::string formats = "[host] hdr: surface formats (VkFormat/VkColorSpaceKHR):";
        for (const VkSurfaceFormatKHR& f : k.list)
            formats += " " + std::to_string(f.format) + "/" + std::to_string(f.colorSpace);
        EXPECT_EQ(count(r.err, formats + "\n"), 1u) << k.what << "\n" << r.err;
        EXPECT_EQ(count(r.err, SDR_LINE), k.want ? 0u : 1u) << k.what << "\n" << r.err;
        EXPECT_EQ(count(r.err, "[host] hdr: HDR10 swapchain (format " + std::to_string(k.want) + ")\n"),
                  k.want ? 1u : 0u)
            << k.what << "\n" << r.err;
        EXPECT_EQ(count(r.err, "[host] hdr: "), 2u) << k.what << "\n" << r.err;
    }
    // Not wanted: 0 without a word, also once the setting is turned off in the process.
    for (const char* hdr : {"0", (const char*)nullptr, "1"}) {
        const ChildRun r = in_child({{"KEZ_HDR", hdr}}, [&] {
            const VkSurfaceFormatKHR list[1] = {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, PQ}};
            VkSurfaceFormatKHR out{};
            vk_hdr_off();
            CHILD_CHECK(vk_hdr_surface_format(list, 1, &out) == 0);
            CHILD_CHECK(vk_hdr_wanted() == 0);
        });
        expect_clean(r);
        EXPECT_EQ(count(r.err, "hdr: "), 0u) << r.err;
    }
    // A value other than 0 or 1 asked for HDR; it is named and the default (off) used.
    for (const char* hdr : {"abc", "true"}) {
        const ChildRun r = in_child({{"KEZ_HDR", hdr}}, [&] { CHILD_CHECK(vk_hdr_wanted() == 0); });
        expect_clean(r);
        EXPECT_EQ(count(r.err, std::string("[host] cfg: KEZ_HDR=") + hdr + " is not one of 0, 1; 0 is used\n"), 1u)
            << r.err;
    }
}

// Metadata once per new swapchain and again only after a settings change; nothing without the
// extension or its entry point. On lavapipe (no VK_EXT_hdr_metadata) with HDR wanted: nothing is
// looked up, and the first present turns the draws' tracking on.
TEST(Hdr10Format, MetadataAndTracking) {
    const ChildRun r = in_child({{"KEZ_HDR", "1"}, {"KEZ_HDR_PEAK_NITS", nullptr}, {"KEZ_HDR_PAPER_WHITE", nullptr}},
                                [] {
        CHILD_CHECK(vk_init() == 1);
        VkCtx* c = vk_ctx();
        CHILD_CHECK(c->has_hdr_metadata == 0);
        g_fake_meta = 1;
        vk_hdr_metadata((VkSwapchainKHR)0x10, 1);
        CHILD_CHECK(g_meta.empty());
        CHILD_CHECK(__atomic_load_n(&vk_hdr_track, __ATOMIC_RELAXED) == 0);
        vk_hdr_present_source(nullptr, nullptr, nullptr);
        CHILD_CHECK(__atomic_load_n(&vk_hdr_track, __ATOMIC_RELAXED) == 1);

        c->has_hdr_metadata = 1;
        const VkSwapchainKHR a = (VkSwapchainKHR)0x10, b = (VkSwapchainKHR)0x20;
        vk_hdr_metadata(a, 1);
        vk_hdr_metadata(a, 0);
        vk_hdr_metadata(a, 0);
        CHILD_CHECK(g_meta.size() == 1);
        cfg_set("KEZ_HDR_PEAK_NITS", "600");
        vk_hdr_metadata(a, 0);
        vk_hdr_metadata(a, 0);
        CHILD_CHECK(g_meta.size() == 2);
        vk_hdr_metadata(b, 1);
        CHILD_CHECK(g_meta.size() == 3);
        const float peaks[3] = {1000, 600, 600};
        for (size_t i = 0; i < g_meta.size() && i < 3; i++) {
            const VkHdrMetadataEXT& m = g_meta[i].second;
            CHILD_CHECK(g_meta[i].first == (i < 2 ? a : b));
            CHILD_CHECK(m.sType == VK_STRUCTURE_TYPE_HDR_METADATA_EXT);
            CHILD_CHECK(m.displayPrimaryRed.x == 0.708f && m.displayPrimaryRed.y == 0.292f);
            CHILD_CHECK(m.displayPrimaryGreen.x == 0.170f && m.displayPrimaryGreen.y == 0.797f);
            CHILD_CHECK(m.displayPrimaryBlue.x == 0.131f && m.displayPrimaryBlue.y == 0.046f);
            CHILD_CHECK(m.whitePoint.x == 0.3127f && m.whitePoint.y == 0.3290f);
            CHILD_CHECK(m.maxLuminance == peaks[i] && m.minLuminance == 0.0f);
            CHILD_CHECK(m.maxContentLightLevel == peaks[i] && m.maxFrameAverageLightLevel == 115.0f);
        }
        // No entry point: nothing sent, nothing fails.
        g_fake_meta = 0;
        vk_hdr_metadata(b, 1);
        CHILD_CHECK(g_meta.size() == 3);
        c->has_hdr_metadata = 0;
    });
    expect_clean(r);
}

// ---- nits ----

TEST(Hdr10Nits, SettingsFloorAndSupportBlock) {
    const ChildRun r = in_child({{"KEZ_HDR_PEAK_NITS", nullptr}, {"KEZ_HDR_PAPER_WHITE", nullptr},
                                 {"KEZ_HDR_UI_NITS", nullptr}},
                                [] {
        VkHdrNits n = vk_hdr_nits();
        CHILD_CHECK(n.peak == 1000.0f && n.game == 115.0f && n.ui == 160.0f);
        // A value below 80 counts as 80; one that is no finite number as the default (it counted as
        // 80 before, without a word).
        const char* const paper[] = {"50", "abc", "nan", "inf", "-inf", "-200", "79.9", "80", "250.5"};
        const float want[] = {80, 115, 115, 115, 115, 80, 80, 80, 250.5f};
        for (size_t i = 0; i < sizeof paper / sizeof *paper; i++) {
            cfg_set("KEZ_HDR_PAPER_WHITE", paper[i]);
            n = vk_hdr_nits();
            if (n.game != want[i]) fprintf(stderr, "paper white %s: %f\n", paper[i], n.game);
            CHILD_CHECK(n.game == want[i]);
        }
        // Past the 10,000 nits HDR10 carries, the peak (also sent to the display) is 10,000.
        cfg_set("KEZ_HDR_UI_NITS", "nan");
        cfg_set("KEZ_HDR_PEAK_NITS", "20000");
        n = vk_hdr_nits();
        CHILD_CHECK(n.ui == 160.0f && n.peak == 10000.0f);
        cfg_set("KEZ_HDR_PEAK_NITS", "1e40");
        n = vk_hdr_nits();
        CHILD_CHECK(n.peak == 10000.0f);
        struct Case {
            const char *peak, *paper, *ui;
            float out[4];
        };
        const Case cases[] = {
            {"1000", "115", "160", {115.0f / 160, 1000.0f / 115, 0, 0}},
            {"100", "115", "160", {115.0f / 160, 400.0f / 115, 0, 0}},  // the peak brought to 400, its least
            {"400", "400", "200", {2, 1, 0, 0}},
            {"1000", "nan", "abc", {115.0f / 160, 1000.0f / 115, 0, 0}},
        };
        for (const Case& k : cases) {
            cfg_set("KEZ_HDR_PEAK_NITS", k.peak);
            cfg_set("KEZ_HDR_PAPER_WHITE", k.paper);
            cfg_set("KEZ_HDR_UI_NITS", k.ui);
            float out[4] = {-1, -1, -1, -1};
            vk_hdr_support(out);
            for (int i = 0; i < 4; i++) CHILD_CHECK(std::fabs(out[i] - k.out[i]) < 1e-6f);
        }
    });
    expect_clean(r);
    // Each refused or brought value is named once with what is used.
    for (const char* line : {"cfg: KEZ_HDR_PAPER_WHITE=50 is below 80; 80 is used",
                             "cfg: KEZ_HDR_PAPER_WHITE=abc is not a number from 80 to 500; 115 is used",
                             "cfg: KEZ_HDR_UI_NITS=nan is not a number from 80 to 500; 160 is used",
                             "cfg: KEZ_HDR_PEAK_NITS=100 is below 400; 400 is used",
                             "cfg: KEZ_HDR_PEAK_NITS=20000 is above 10000; 10000 is used",
                             "cfg: KEZ_HDR_PEAK_NITS=1e40 is above 10000; 10000 is used"})
        EXPECT_EQ(count(r.err, std::string("[host] ") + line + "\n"), 1u) << line << "\n" << r.err;
}

// ---- tonemap recognition and inputs ----

TEST(Hdr10Tonemap, RecognisedByItsConstants) {
    const ChildRun r = in_child({{"KEZ_HDR", "1"}}, [] {
        vk_hdr_present_source(nullptr, nullptr, nullptr);  // tracking on, so that forget_inputs works
        add_tex(1, 0x100, 64, 64);
        add_tex(2, 0x200, 32, 32);
        Words four = fixture("hdr_tonemap"), three = fixture("hdr_tonemap_three"),
              doubles = fixture("hdr_tonemap_doubles");
        CHILD_CHECK(four.size() > 20 && three.size() > 20 && doubles.size() > 20);
        // Malformed: no words, shorter than a header and an instruction, and the four constants
        // followed by a zero-length instruction or by one that runs past the end.
        Words tiny(four.begin(), four.begin() + 5), zero = four, over = four;
        zero.push_back(0);
        over.push_back(spirv_op_word(9, SPV_OP_CONSTANT));
        Words none;
        struct Case {
            const char* what;
            Words* w;
            int is;
        };
        Case cases[] = {{"three constants", &three, 0}, {"64-bit constants", &doubles, 0}, {"no words", &none, 0},
                        {"5 words", &tiny, 0},           {"a zero-length instruction", &zero, 0},
                        {"an instruction past the end", &over, 0}, {"all four", &four, 1}};
        std::vector<GfxShader> shaders;
        for (Case& k : cases) shaders.push_back(shader(*k.w));
        for (size_t i = 0; i < shaders.size(); i++) {
            for (int twice = 0; twice < 2; twice++) {
                forget_inputs();
                Draw d(1, 2, 1.0f);
                d.run(&shaders[i]);
                const int got = vk_hdr_inputs().light != VK_NULL_HANDLE;
                if (got != cases[i].is) fprintf(stderr, "%s: %d\n", cases[i].what, got);
                CHILD_CHECK(got == cases[i].is);
            }
        }
        // A null fragment shader ends the call.
        forget_inputs();
        Draw d(1, 2, 1.0f);
        d.run(nullptr);
        CHILD_CHECK(vk_hdr_inputs().light == VK_NULL_HANDLE);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "[host] hdr: the game's tonemap found (its ACES constants): the scene goes out in HDR\n"),
              1u)
        << r.err;
}

// With 256 other shaders memoised, a 257th is ignored: nothing recorded, nothing scanned.
TEST(Hdr10Tonemap, The257thShaderIsIgnored) {
    const ChildRun r = in_child({}, [] {
        add_tex(1, 0x100, 64, 64);
        add_tex(2, 0x200, 32, 32);
        Words three = fixture("hdr_tonemap_three"), four = fixture("hdr_tonemap");
        std::vector<GfxShader> others(256, shader(three));
        for (GfxShader& s : others) {
            Draw d(1, 2, 1.0f);
            d.run(&s);
        }
        CHILD_CHECK(vk_hdr_inputs().light == VK_NULL_HANDLE);
        GfxShader tonemap = shader(four);
        Draw d(1, 2, 1.0f);
        d.run(&tonemap);
        CHILD_CHECK(vk_hdr_inputs().light == VK_NULL_HANDLE);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "tonemap found"), 0u) << r.err;
}

// The inputs of a tonemap draw: the larger texture is the light; draws whose textures or exposure
// are missing or unusable record nothing; a destroyed light or bloom clears both.
TEST(Hdr10Tonemap, InputsOfADraw) {
    const ChildRun r = in_child({{"KEZ_HDR", "1"}}, [] {
        add_tex(1, 0x100, 64, 64, VK_FORMAT_B10G11R11_UFLOAT_PACK32);
        add_tex(2, 0x200, 128, 72);
        add_tex(3, 0x300, 64, 64);
        VkTexImage gone{};
        gone.image = (VkImage)0x400;
        gone.width = gone.height = 512;
        gone.gone = 1;
        g_tex.push_back({4, gone});
        Words four = fixture("hdr_tonemap");
        GfxShader tonemap = shader(four);
        vk_hdr_present_source(nullptr, nullptr, nullptr);  // tracking on, so that a destroyed image is seen

        struct Case {
            const char* what;
            int a, b;
            float exposure;
            int readable;
            uintptr_t light, bloom;  // 0: nothing recorded
        };
        const float nan = NAN, inf = INFINITY;
        const Case cases[] = {
            {"the larger second", 1, 2, 1.5f, 1, 0x200, 0x100},
            {"the larger first", 2, 1, 0.25f, 1, 0x200, 0x100},
            {"equal areas: the first", 3, 1, 2.0f, 1, 0x300, 0x100},
            {"zero exposure", 1, 2, 0.0f, 1, 0, 0},
            {"negative exposure", 1, 2, -1.0f, 1, 0, 0},
            {"NaN exposure", 1, 2, nan, 1, 0, 0},
            {"infinite exposure", 1, 2, inf, 1, 0, 0},
            {"unreadable exposure", 1, 2, 1.0f, 0, 0, 0},
            {"one texture bound", 1, 0, 1.0f, 1, 0, 0},
            {"an unknown texture", 1, 9, 1.0f, 1, 0, 0},
            {"a destroyed texture", 1, 4, 1.0f, 1, 0, 0},
        };
        // The unreadable word sits on a page of its own, away from the memo of the others.
        alignas(4096) static float far_page[2048];
        for (const Case& k : cases) {
            forget_inputs();
            g_readable = k.readable;
            gfx_counters.frames = 40;
            Draw d(k.a, k.b, k.exposure, k.readable ? nullptr : &far_page[1024]);
            d.run(&tonemap);
            const VkHdrInputs in = vk_hdr_inputs();
            const bool ok = in.light == (VkImage)k.light && in.bloom == (VkImage)k.bloom;
            if (!ok) fprintf(stderr, "%s: light %p bloom %p\n", k.what, (void*)in.light, (void*)in.bloom);
            CHILD_CHECK(ok);
            if (k.light) {
                CHILD_CHECK(in.exposure == k.exposure && in.frame == 40);
                const VkTexImage* l = k.light == 0x200 ? &g_tex[1].img : k.light == 0x300 ? &g_tex[2].img : nullptr;
                CHILD_CHECK(l && in.lw == l->width && in.lh == l->height && in.lfmt == l->format);
                CHILD_CHECK(in.bfmt == VK_FORMAT_B10G11R11_UFLOAT_PACK32);
            }
        }
        g_readable = 1;
        // Either image destroyed clears both; another image changes nothing.
        for (uintptr_t destroyed : {(uintptr_t)0x100, (uintptr_t)0x200, (uintptr_t)0x999}) {
            Draw d(1, 2, 1.0f);
            d.run(&tonemap);
            vk_hdr_image_gone((VkImage)destroyed);
            const VkHdrInputs in = vk_hdr_inputs();
            CHILD_CHECK((in.light == VK_NULL_HANDLE) == (destroyed != 0x999));
            CHILD_CHECK((in.bloom == VK_NULL_HANDLE) == (destroyed != 0x999));
        }
        // The readable check is made once while the buffer stays on its page.
        g_readable_calls = 0;
        for (int i = 0; i < 3; i++) {
            Draw d(1, 2, 1.0f);
            d.run(&tonemap);
        }
        CHILD_CHECK(g_readable_calls <= 1);
    });
    expect_clean(r);
}

// ---- the passes on lavapipe ----

namespace {

// The PQ codes of an R16G16B16A16_SFLOAT output against want(x, y, rgb): within one 10-bit code,
// alpha 1.
int compare_codes(const Pic& got, const std::function<void(uint32_t, uint32_t, double*)>& want, const char* what) {
    int bad = 0;
    for (uint32_t y = 0; y < got.h; y++)
        for (uint32_t x = 0; x < got.w; x++) {
            double e[3];
            want(x, y, e);
            const float* g = got.at(x, y);
            bool ok = g[3] == 1.0f;
            for (int c = 0; c < 3; c++) ok = ok && std::fabs(g[c] - e[c]) * 1023 <= 1.0;
            if (!ok && bad++ < 3)
                fprintf(stderr, "%s: (%u, %u) got %f %f %f %f want %f %f %f\n", what, x, y, g[0], g[1], g[2], g[3],
                        e[0], e[1], e[2]);
        }
    if (bad) fprintf(stderr, "%s: %d pixels off\n", what, bad);
    return bad;
}

// The texel as the GPU reads it from an image of format f holding p.
void texel(const Pic& p, VkFormat f, uint32_t x, uint32_t y, double out[3]) {
    for (int c = 0; c < 3; c++) {
        const float v = p.at(x, y)[c];
        if (f == VK_FORMAT_R32G32B32A32_SFLOAT) {
            out[c] = v;
        } else {
            // Quantised as upload() does it; the code as the UNORM twin reads it.
            float q = std::fmin(std::fmax(v, 0.0f), 1.0f);
            if (f == VK_FORMAT_R8G8B8A8_SRGB)
                q = q <= 0.0031308f ? q * 12.92f : 1.055f * std::pow(q, 1 / 2.4f) - 0.055f;
            out[c] = std::lround(q * 255) / 255.0;
        }
    }
}

void hud_reference(const Pic& p, VkFormat f, const int crop[4], const VkHdrNits& n, uint32_t x, uint32_t y,
                   double out[3]) {
    double c[3];
    texel(p, f, x + crop[0], y + crop[1], c);
    for (double& v : c) v = std::fmax(v, 0.0);
    if (f != VK_FORMAT_R32G32B32A32_SFLOAT) {
        for (double& v : c) v = srgb_decode(std::fmin(v, 1.0));
        const double l = luma(c);
        if (l > 0.00001) {
            const double t = std::clamp(l / 0.3, 0.0, 1.0), w = (1 - t) * (1 - t);
            const double target = l + (std::pow(l, 0.82) - l) * w;
            for (double& v : c) v = v * target / l;
        }
    }
    to_pq(c, n.ui, n.peak, out);
}

// The picture uploaded as upload() does, in an image that may be viewed in another format as the
// texture cache's colour images may (so that an sRGB one is read through its UNORM twin).
Image upload_mutable(const Pic& p, VkFormat f) {
    const Image plain = upload(p, f);
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {p.w, p.h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Image im;
    CHILD_CHECK(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &im.img, &im.alloc, nullptr) == VK_SUCCESS);
    im.format = f, im.w = p.w, im.h = p.h, im.layers = 1;
    run([&](VkCommandBuffer cb) {
        astc_gpu::to_general(cb, im, VK_IMAGE_LAYOUT_UNDEFINED);
        VkImageCopy r{};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.extent = {p.w, p.h, 1};
        vkCmdCopyImage(cb, plain.img, VK_IMAGE_LAYOUT_GENERAL, im.img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        barrier_all(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
    });
    Image drop = plain;
    astc_gpu::drop(drop);
    return im;
}

VkImage encode(const Image& src, const int crop[4]) {
    VkImage out = VK_NULL_HANDLE;
    run([&](VkCommandBuffer cb) {
        VkKitPicture in = vk_kit_picture(3, src.img, src.format, (int)src.w, (int)src.h, crop, VK_IMAGE_LAYOUT_GENERAL),
                     encoded{};
        if (vk_hdr_encode(cb, &in, &encoded)) out = encoded.image;
    });
    return out;
}

}  // namespace

// HUD mode: 8-bit pictures decoded from sRGB with their shadows lifted, a float one taken as it is,
// at the UI white and capped at the peak; an offset crop.
TEST(Hdr10Passes, EncodeHud) {
    const ChildRun r = in_child({{"KEZ_HDR_UI_NITS", nullptr}, {"KEZ_HDR_PEAK_NITS", nullptr}}, [] {
        CHILD_CHECK(vk_init() == 1);
        const Pic in = pic(24, 16, [](uint32_t x, uint32_t y, float* p) {
            for (int c = 0; c < 3; c++) p[c] = rnd(x, y, c) * (y < 8 ? 1.0f : 12.0f) - (x == 0 ? 0.5f : 0.0f);
            p[3] = 1;
            if (y == 0 && x < 4) p[0] = p[1] = p[2] = x * 0.01f;  // the darkest tones
        });
        struct Case {
            VkFormat f;
            int crop[4];
            const char* peak;
        };
        const Case cases[] = {
            {VK_FORMAT_R8G8B8A8_UNORM, {0, 0, 24, 16}, "1000"},
            {VK_FORMAT_R8G8B8A8_SRGB, {3, 2, 17, 11}, "1000"},
            {VK_FORMAT_R32G32B32A32_SFLOAT, {0, 0, 24, 16}, "1000"},
            {VK_FORMAT_R32G32B32A32_SFLOAT, {1, 1, 20, 14}, "400"},
        };
        for (const Case& k : cases) {
            cfg_set("KEZ_HDR_PEAK_NITS", k.peak);
            Image src = upload_mutable(in, k.f);
            const VkImage out = encode(src, k.crop);
            CHILD_CHECK(out != VK_NULL_HANDLE);
            if (!out) continue;
            CHILD_CHECK(g_last_push_size == 32);
            float p[4];
            memcpy(p, g_last_push + 16, 16);
            CHILD_CHECK(p[0] == 160.0f && p[1] == (float)atof(k.peak) &&
                        p[2] == (k.f == VK_FORMAT_R32G32B32A32_SFLOAT ? 0.0f : 1.0f) && p[3] == 0.0f);
            const Pic got = read_back(out, (uint32_t)k.crop[2], (uint32_t)k.crop[3], 8);
            const VkHdrNits n = vk_hdr_nits();
            CHILD_CHECK(compare_codes(
                            got, [&](uint32_t x, uint32_t y, double* e) { hud_reference(in, k.f, k.crop, n, x, y, e); },
                            "hud") == 0);
            astc_gpu::drop(src);
        }
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "[host] hdr: no scene this frame: SDR at the HUD's white\n"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "[host] hdr: the scene's curve leaves ACES at 0.970 (input 9.185, slope 0.005)\n"), 1u)
        << r.err;
}

// Scene mode: the game's light (nearest) and bloom (linear, half size) times the exposure raise the
// highlights past the shoulder, the rest at the paper white; the top follows the peak. Inputs 3
// frames old, a light under half the picture or a float source give HUD mode, each change logged.
TEST(Hdr10Passes, ComposeScene) {
    const ChildRun r = in_child({{"KEZ_HDR_UI_NITS", nullptr}, {"KEZ_HDR_PEAK_NITS", nullptr},
                                 {"KEZ_HDR_PAPER_WHITE", nullptr}},
                                [] {
        CHILD_CHECK(vk_init() == 1);
        const uint32_t W = 24, H = 16;
        const Pic in = pic(W, H, [](uint32_t x, uint32_t y, float* p) {
            for (int c = 0; c < 3; c++) p[c] = rnd(x, y, c);
            p[3] = 1;
        });
        const Pic light = pic(W, H, [](uint32_t x, uint32_t y, float* p) {
            for (int c = 0; c < 3; c++) p[c] = rnd(x, y, c + 3) * (x < 12 ? 4.0f : 40.0f);
            p[3] = 1;
        });
        const Pic bloom = pic(W / 2, H / 2, [](uint32_t x, uint32_t y, float* p) {
            for (int c = 0; c < 3; c++) p[c] = 0.5f + 0.05f * (float)(x + y + c);
            p[3] = 1;
        });
        const VkFormat FL = VK_FORMAT_R32G32B32A32_SFLOAT;
        Image src = upload(in, VK_FORMAT_R8G8B8A8_UNORM), li = upload(light, FL), bl = upload(bloom, FL);
        Image fsrc = upload(in, FL);
        add_tex(1, (uintptr_t)li.img, W, H, FL);
        add_tex(2, (uintptr_t)bl.img, W / 2, H / 2, FL);
        add_tex(3, (uintptr_t)li.img, W / 2 - 1, H, FL);  // under half the picture's width
        Words four = fixture("hdr_tonemap");
        GfxShader tonemap = shader(four);
        const float exposure = 1.5f;
        const int crop[4] = {0, 0, (int)W, (int)H};

        auto scene_reference = [&](const VkHdrNits& n, double top, uint32_t x, uint32_t y, double* e) {
            double s[3], l[3];
            texel(in, VK_FORMAT_R8G8B8A8_UNORM, x, y, s);
            for (double& v : s) v = srgb_decode(std::clamp(v, 0.0, 1.0));
            // The bloom's bilinear sample at the pixel's centre, clamped at the edges.
            const double u = (x + 0.5) / W * (W / 2) - 0.5, v = (y + 0.5) / H * (H / 2) - 0.5;
            const int x0 = (int)std::floor(u), y0 = (int)std::floor(v);
            const double fx = u - x0, fy = v - y0;
            auto b = [&](int xx, int yy, int c) {
                return (double)bloom.at((uint32_t)std::clamp(xx, 0, (int)W / 2 - 1),
                                        (uint32_t)std::clamp(yy, 0, (int)H / 2 - 1))[c];
            };
            for (int c = 0; c < 3; c++) {
                const double bv = (b(x0, y0, c) * (1 - fx) + b(x0 + 1, y0, c) * fx) * (1 - fy) +
                                  (b(x0, y0 + 1, c) * (1 - fx) + b(x0 + 1, y0 + 1, c) * fx) * fy;
                l[c] = std::clamp((light.at(x, y)[c] + bv) * exposure, 0.0, 16384.0);
            }
            const double Y = luma(l), vk = 9.18544, yk = 0.97, slope = 0.0051102;
            double ratio = 1;
            if (Y > vk) {
                const double shoulder = yk + (top - yk) * (1 - std::exp(-slope * (Y - vk) / (top - yk)));
                ratio = shoulder / std::fmax(aces(Y), 0.00001);
            }
            for (double& c : s) c *= ratio;
            to_pq(s, n.game, n.peak, e);
        };

        // The top is the peak over the paper white, kept from 0.98 (a peak under the paper white) to 2.
        struct Case {
            const char *peak, *paper;
            double top;
        };
        for (const Case& k : {Case{"1000", "115", 2.0}, Case{"400", "500", 0.98}}) {
            cfg_set("KEZ_HDR_PEAK_NITS", k.peak);
            cfg_set("KEZ_HDR_PAPER_WHITE", k.paper);
            gfx_counters.frames = 100;
            Draw d(2, 1, exposure);  // the bloom first: the larger is the light all the same
            d.run(&tonemap);
            const VkImage out = encode(src, crop);
            CHILD_CHECK(out != VK_NULL_HANDLE);
            if (!out) continue;
            CHILD_CHECK(g_last_push_size == 48);
            float pc[8];
            memcpy(pc, g_last_push + 16, 32);
            const VkHdrNits n = vk_hdr_nits();
            CHILD_CHECK(pc[0] == 160.0f && pc[1] == (float)atof(k.paper) && pc[2] == (float)atof(k.peak) &&
                        pc[3] == exposure);
            CHILD_CHECK(pc[4] == 9.18544f && pc[5] == 0.97f && std::fabs(pc[6] - 0.0051102f) < 1e-7f);
            CHILD_CHECK(std::fabs(pc[7] - k.top) < 1e-6);
            const Pic got = read_back(out, W, H, 8);
            CHILD_CHECK(compare_codes(
                            got, [&](uint32_t x, uint32_t y, double* e) { scene_reference(n, k.top, x, y, e); },
                            "scene") == 0);
            // The highlights went above the paper white (where the peak lets them).
            if (k.top == 2.0) {
                int above = 0;
                for (float v : got.px) above += v > pq(115.0) + 0.01;
                CHILD_CHECK(above > 0);
            }
        }
        // HUD mode: the inputs grown 3 frames old, a light under half the picture, a float source.
        cfg_set("KEZ_HDR_PEAK_NITS", "1000");
        gfx_counters.frames = 102;
        Draw d(2, 1, exposure);
        d.run(&tonemap);
        gfx_counters.frames = 104;
        CHILD_CHECK(encode(src, crop) != VK_NULL_HANDLE);
        CHILD_CHECK(g_last_push_size == 48);  // 2 frames old: still the scene
        gfx_counters.frames = 105;
        CHILD_CHECK(encode(src, crop) != VK_NULL_HANDLE);
        CHILD_CHECK(g_last_push_size == 32);
        Draw narrow(3, 2, exposure);
        narrow.run(&tonemap);
        CHILD_CHECK(encode(src, crop) != VK_NULL_HANDLE);
        CHILD_CHECK(g_last_push_size == 32);
        d.run(&tonemap);
        CHILD_CHECK(encode(fsrc, crop) != VK_NULL_HANDLE);
        CHILD_CHECK(g_last_push_size == 32);
        vk_hdr_release();
        vk_kit_release();
        for (Image* im : {&src, &li, &bl, &fsrc}) astc_gpu::drop(*im);
    });
    expect_clean(r);
    // Scene, then HUD once, for the four HUD pictures.
    const std::string scene = "[host] hdr: the scene in HDR, the HUD at its white\n",
                      hud = "[host] hdr: no scene this frame: SDR at the HUD's white\n";
    EXPECT_EQ(count(r.err, scene), 1u) << r.err;
    EXPECT_EQ(count(r.err, hud), 1u) << r.err;
    EXPECT_LT(r.err.find(scene), r.err.find(hud)) << r.err;
}

// The menu's 8-bit target over an A2B10G10R10 image: transparent texels leave the picture, the
// others are blended by their alpha at the UI white.
TEST(Hdr10Passes, MenuOverA2B10G10R10) {
    const ChildRun r = in_child({{"KEZ_HDR_UI_NITS", nullptr}}, [] {
        CHILD_CHECK(vk_init() == 1);
        cfg_set("KEZ_HDR_UI_NITS", "200");
        const uint32_t W = 30, H = 8;
        const VkFormat F = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
        Image target = astc_gpu::image(F, W, H, 1,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        VkImageView tv = VK_NULL_HANDLE;
        CHILD_CHECK(vk_view_2d_new(vk_ctx()->device, target.img, F, &tv) == VK_SUCCESS);
        const float bg[3] = {0.25f, 0.5f, 0.75f};
        // Premultiplied menu colours (bytes) in three columns: transparent, half covered, opaque.
        const int menu[3][4] = {{0, 0, 0, 0}, {30, 80, 110, 128}, {200, 90, 20, 255}};
        run([&](VkCommandBuffer cb) {
            astc_gpu::to_general(cb, target, VK_IMAGE_LAYOUT_UNDEFINED);
            const VkClearColorValue c = {{bg[0], bg[1], bg[2], 1.0f}};
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cb, target.img, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
            VkImageMemoryBarrier2 b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
            b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
            b.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            b.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = target.img;
            b.subresourceRange = range;
            VkDependencyInfo di{};
            di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            di.imageMemoryBarrierCount = 1;
            di.pImageMemoryBarriers = &b;
            vkCmdPipelineBarrier2(cb, &di);

            const VkImageView mv = vk_hdr_ui_target(cb, W, H);
            CHILD_CHECK(mv != VK_NULL_HANDLE);
            if (!mv) return;
            VkRenderingAttachmentInfo att{};
            att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            att.imageView = mv;
            att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfo ri{};
            ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
            ri.renderArea = {{0, 0}, {W, H}};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &att;
            vkCmdBeginRendering(cb, &ri);
            for (int k = 1; k < 3; k++) {
                VkClearAttachment ca{};
                ca.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
                for (int c = 0; c < 4; c++) ca.clearValue.color.float32[c] = menu[k][c] / 255.0f;
                const VkClearRect rect{{{(int32_t)(k * W / 3), 0}, {W / 3, H}}, 0, 1};
                vkCmdClearAttachments(cb, 1, &ca, 1, &rect);
            }
            vkCmdEndRendering(cb);
            vk_hdr_ui_compose(cb, tv, F, W, H);
            b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            b.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
            b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
            vkCmdPipelineBarrier2(cb, &di);
        });
        const std::vector<uint8_t> bytes = astc_gpu::read_image(target);
        CHILD_CHECK(bytes.size() == (size_t)W * H * 4);
        int bad = 0;
        // The background's codes as the clear wrote them: the transparent column must keep them.
        double bgc[3] = {};
        if (bytes.size() == (size_t)W * H * 4) {
            uint32_t p0;
            memcpy(&p0, bytes.data(), 4);
            for (int k = 0; k < 3; k++) {
                bgc[k] = (p0 >> (10 * k)) & 1023;
                CHILD_CHECK(std::fabs(bgc[k] - bg[k] * 1023) <= 1.0);
            }
        }
        for (uint32_t y = 0; y < H && bytes.size() == (size_t)W * H * 4; y++)
            for (uint32_t x = 0; x < W; x++) {
                uint32_t p;
                memcpy(&p, &bytes[4 * ((size_t)y * W + x)], 4);
                const int* m = menu[x / (W / 3)];
                const double a = m[3] / 255.0;
                double want[3];
                if (a > 0) {
                    double c[3];
                    for (int k = 0; k < 3; k++) c[k] = srgb_decode(std::clamp(m[k] / 255.0 / a, 0.0, 1.0));
                    double e[3];
                    to_pq(c, 200, 1e9, e);
                    for (int k = 0; k < 3; k++) want[k] = a * e[k] + (1 - a) * bgc[k] / 1023.0;
                } else {
                    for (int k = 0; k < 3; k++) want[k] = bgc[k] / 1023.0;
                }
                for (int k = 0; k < 3; k++) {
                    const int got = (int)((p >> (10 * k)) & 1023);
                    if (std::fabs(got - want[k] * 1023) > 1.0 && bad++ < 3)
                        fprintf(stderr, "menu (%u, %u) channel %d: %d want %f (bg %f)\n", x, y, k, got, want[k] * 1023,
                                bgc[k]);
                }
            }
        CHILD_CHECK(bad == 0);
        vkDestroyImageView(vk_ctx()->device, tv, nullptr);
        vk_hdr_release();
        vk_kit_release();
        astc_gpu::drop(target);
    });
    expect_clean(r);
}

// Without push descriptors the passes are off for good, with one line; the presenter then shows
// the picture unconverted.
TEST(Hdr10Passes, OffWithoutPushDescriptors) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        g_hide_push = 1;
        const Pic in = pic(8, 8, [](uint32_t, uint32_t, float* p) { p[0] = p[1] = p[2] = p[3] = 1; });
        Image src = upload(in, VK_FORMAT_R8G8B8A8_UNORM);
        const int crop[4] = {0, 0, 8, 8};
        for (int i = 0; i < 3; i++) {
            CHILD_CHECK(encode(src, crop) == VK_NULL_HANDLE);
            run([&](VkCommandBuffer cb) { CHILD_CHECK(vk_hdr_ui_target(cb, 8, 8) == VK_NULL_HANDLE); });
        }
        vk_hdr_release();
        vk_kit_release();
        g_hide_push = 0;
        CHILD_CHECK(encode(src, crop) != VK_NULL_HANDLE);
        vk_hdr_release();
        vk_kit_release();
        astc_gpu::drop(src);
    });
    expect_clean(r);
    EXPECT_EQ(count(r.err, "[host] hdr: the present passes could not be created; the picture goes out unconverted\n"),
              1u)
        << r.err;
}

// ---- screenshots ----

// Every code of each channel, alone and over the other two at a mid and a high code, at the UI
// whites the tests use, in both packings: the byte the formula gives in double precision, exactly,
// except where that value lies within 0.002 of a rounding edge (float arithmetic may fall on
// either side there).
TEST(Hdr10Shot, EveryCodeOfEachChannelGivesTheFormulasByte) {
    const ChildRun r = in_child({{"KEZ_HDR_UI_NITS", nullptr}}, [] {
        std::vector<uint32_t> px;
        for (uint32_t other : {0u, 512u, 900u})
            for (int ch = 0; ch < 3; ch++)
                for (uint32_t code = 0; code < 1024; code++) {
                    uint32_t f[3] = {other, other, other};
                    f[ch] = code;
                    px.push_back(f[0] | f[1] << 10 | f[2] << 20 | 3u << 30);
                }
        std::vector<uint8_t> got(px.size() * 4);
        for (const char* ui : {"80", "160", "300"})
            for (int a2r = 0; a2r < 2; a2r++) {
                cfg_set("KEZ_HDR_UI_NITS", ui);
                vk_hdr_to_srgb8(px.data(), got.data(), px.size(), a2r);
                int wrong = 0, edges = 0;
                for (size_t i = 0; i < px.size(); i++) {
                    double f[3], lin[3];
                    for (int c = 0; c < 3; c++) f[c] = pq_nits(((px[i] >> (10 * c)) & 1023) / 1023.0) / atof(ui);
                    if (a2r) std::swap(f[0], f[2]);
                    mul(M2020, f, lin);
                    for (int c = 0; c < 3; c++) {
                        const double v = srgb_encode(std::clamp(lin[c], 0.0, 1.0)) * 255 + 0.5;
                        const int want = (int)v;
                        const bool edge = v - std::floor(v) < 0.002 || std::ceil(v) - v < 0.002;
                        const int g = got[4 * i + c];
                        if (g == want) continue;
                        if (edge && std::abs(g - want) == 1) {
                            edges++;
                            continue;
                        }
                        if (wrong++ < 5)
                            fprintf(stderr, "ui %s a2r %d pixel %08x channel %d: %d, the formula %d\n", ui, a2r, px[i],
                                    c, g, want);
                    }
                    wrong += got[4 * i + 3] != 255;
                }
                CHILD_CHECK(wrong == 0);
                CHILD_CHECK(edges * 100 <= (int)px.size());
            }
    });
    expect_clean(r);
}

TEST(Hdr10Shot, ConversionFollowsTheFormula) {
    const ChildRun r = in_child({{"KEZ_HDR_UI_NITS", nullptr}}, [] {
        auto pack = [](uint32_t a, uint32_t b, uint32_t c) { return a | b << 10 | c << 20 | 3u << 30; };
        const uint32_t white = pack(1023, 1023, 1023);
        uint8_t out[8];
        vk_hdr_to_srgb8(&white, out, 1, 0);
        vk_hdr_to_srgb8(&white, out + 4, 1, 1);
        for (uint8_t v : out) CHILD_CHECK(v == 255);
        // Random fields, both packings, two UI whites: within 1 of the formula.
        std::vector<uint32_t> px(4096);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = pack((uint32_t)(rnd((uint32_t)i, 1, 0) * 1024) & 1023,
                         (uint32_t)(rnd((uint32_t)i, 2, 0) * 1024) & 1023,
                         (uint32_t)(rnd((uint32_t)i, 3, 0) * 1024) & 1023);
        px[0] = 0;
        std::vector<uint8_t> got(px.size() * 4);
        for (const char* ui : {"160", "300"})
            for (int a2r = 0; a2r < 2; a2r++) {
                cfg_set("KEZ_HDR_UI_NITS", ui);
                vk_hdr_to_srgb8(px.data(), got.data(), px.size(), a2r);
                int bad = 0, off_by_one = 0;
                for (size_t i = 0; i < px.size(); i++) {
                    double f[3], lin[3];
                    for (int c = 0; c < 3; c++) f[c] = pq_nits(((px[i] >> (10 * c)) & 1023) / 1023.0) / atof(ui);
                    if (a2r) std::swap(f[0], f[2]);
                    mul(M2020, f, lin);
                    for (int c = 0; c < 3; c++) {
                        const int want = (int)(srgb_encode(std::clamp(lin[c], 0.0, 1.0)) * 255 + 0.5);
                        const int d = std::abs(got[4 * i + c] - want);
                        bad += d > 1;
                        off_by_one += d == 1;
                    }
                    bad += got[4 * i + 3] != 255;
                }
                // Off by one only at a rounding edge: a shifted conversion would be off everywhere.
                if (bad || off_by_one * 20 > (int)px.size() * 3)
                    fprintf(stderr, "ui %s a2r %d: %d off, %d by one\n", ui, a2r, bad, off_by_one);
                CHILD_CHECK(bad == 0 && off_by_one * 20 <= (int)px.size() * 3);
            }
        CHILD_CHECK(got[0] == 0 && got[1] == 0 && got[2] == 0 && got[3] == 255);
    });
    expect_clean(r);
}
