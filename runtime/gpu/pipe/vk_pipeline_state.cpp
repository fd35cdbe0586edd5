// Pipeline state and keys: NVN state codes to Vulkan values, vertex-input descriptions, the
// pipeline key and the pipeline table. Two draws share a pipeline exactly when their keys are
// equal byte for byte, so every rule below that leaves a field alone leaves it zero.
#include <atomic>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "nvn/nvn_hmap.h"
#include "gpu/tex/vk_formats.h"
#include "gpu/pipe/vk_pipeline_rec.h"

Pipe* pipes[PIPE_CHAINS];

// clang-format off
// By NVN vertex format code; USCALED and SSCALED forms are read as floats by the shader, the
// 32-bit *_UI2F and *_I2F forms have none and are read as integers.
const VtxFmt vtx_formats[155] = {
    {},                                                        //   0
    {VK_FORMAT_R8_UNORM},                                      //   1 R8
    {VK_FORMAT_R8_SNORM},                                      //   2 R8SN
    {VK_FORMAT_R8_UINT, GFX_TYPE_UINT},                        //   3 R8UI
    {VK_FORMAT_R8_SINT, GFX_TYPE_SINT},                        //   4 R8I
    {VK_FORMAT_R16_SFLOAT},                                    //   5 R16F
    {VK_FORMAT_R16_UNORM},                                     //   6 R16
    {VK_FORMAT_R16_SNORM},                                     //   7 R16SN
    {VK_FORMAT_R16_UINT, GFX_TYPE_UINT},                       //   8 R16UI
    {VK_FORMAT_R16_SINT, GFX_TYPE_SINT},                       //   9 R16I
    {VK_FORMAT_R32_SFLOAT},                                    //  10 R32F
    {VK_FORMAT_R32_UINT, GFX_TYPE_UINT},                       //  11 R32UI
    {VK_FORMAT_R32_SINT, GFX_TYPE_SINT},                       //  12 R32I
    {VK_FORMAT_R8G8_UNORM},                                    //  13 RG8
    {VK_FORMAT_R8G8_SNORM},                                    //  14 RG8SN
    {VK_FORMAT_R8G8_UINT, GFX_TYPE_UINT},                      //  15 RG8UI
    {VK_FORMAT_R8G8_SINT, GFX_TYPE_SINT},                      //  16 RG8I
    {VK_FORMAT_R16G16_SFLOAT},                                 //  17 RG16F
    {VK_FORMAT_R16G16_UNORM},                                  //  18 RG16
    {VK_FORMAT_R16G16_SNORM},                                  //  19 RG16SN
    {VK_FORMAT_R16G16_UINT, GFX_TYPE_UINT},                    //  20 RG16UI
    {VK_FORMAT_R16G16_SINT, GFX_TYPE_SINT},                    //  21 RG16I
    {VK_FORMAT_R32G32_SFLOAT},                                 //  22 RG32F
    {VK_FORMAT_R32G32_UINT, GFX_TYPE_UINT},                    //  23 RG32UI
    {VK_FORMAT_R32G32_SINT, GFX_TYPE_SINT},                    //  24 RG32I
    {VK_FORMAT_R8G8B8_UNORM},                                  //  25 RGB8
    {VK_FORMAT_R8G8B8_SNORM},                                  //  26 RGB8SN
    {VK_FORMAT_R8G8B8_UINT, GFX_TYPE_UINT},                    //  27 RGB8UI
    {VK_FORMAT_R8G8B8_SINT, GFX_TYPE_SINT},                    //  28 RGB8I
    {VK_FORMAT_R16G16B16_SFLOAT},                              //  29 RGB16F
    {VK_FORMAT_R16G16B16_UNORM},                               //  30 RGB16
    {VK_FORMAT_R16G16B16_SNORM},                               //  31 RGB16SN
    {VK_FORMAT_R16G16B16_UINT, GFX_TYPE_UINT},                 //  32 RGB16UI
    {VK_FORMAT_R16G16B16_SINT, GFX_TYPE_SINT},                 //  33 RGB16I
    {VK_FORMAT_R32G32B32_SFLOAT},                              //  34 RGB32F
    {VK_FORMAT_R32G32B32_UINT, GFX_TYPE_UINT},                 //  35 RGB32UI
    {VK_FORMAT_R32G32B32_SINT, GFX_TYPE_SINT},                 //  36 RGB32I
    {VK_FORMAT_R8G8B8A8_UNORM},                                //  37 RGBA8
    {VK_FORMAT_R8G8B8A8_SNORM},                                //  38 RGBA8SN
    {VK_FORMAT_R8G8B8A8_UINT, GFX_TYPE_UINT},                  //  39 RGBA8UI
    {VK_FORMAT_R8G8B8A8_SINT, GFX_TYPE_SINT},                  //  40 RGBA8I
    {VK_FORMAT_R16G16B16A16_SFLOAT},                           //  41 RGBA16F
    {VK_FORMAT_R16G16B16A16_UNORM},                            //  42 RGBA16
    {VK_FORMAT_R16G16B16A16_SNORM},                            //  43 RGBA16SN
    {VK_FORMAT_R16G16B16A16_UINT, GFX_TYPE_UINT},              //  44 RGBA16UI
    {VK_FORMAT_R16G16B16A16_SINT, GFX_TYPE_SINT},              //  45 RGBA16I
    {VK_FORMAT_R32G32B32A32_SFLOAT},                           //  46 RGBA32F
    {VK_FORMAT_R32G32B32A32_UINT, GFX_TYPE_UINT},              //  47 RGBA32UI
    {VK_FORMAT_R32G32B32A32_SINT, GFX_TYPE_SINT},              //  48 RGBA32I
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},            //  49 to 60: depth, sRGB, 16-bit packed
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32},                      //  61 RGB10A2
    {VK_FORMAT_A2B10G10R10_UINT_PACK32, GFX_TYPE_UINT},        //  62 RGB10A2UI
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32},                       //  63 R11G11B10F
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {},                    //  64 to 73
    {}, {}, {}, {}, {}, {}, {},                                //  74 to 80: compressed
    {VK_FORMAT_R8_USCALED},                                    //  81 R8_UI2F
    {VK_FORMAT_R8_SSCALED},                                    //  82 R8_I2F
    {VK_FORMAT_R16_USCALED},                                   //  83 R16_UI2F
    {VK_FORMAT_R16_SSCALED},                                   //  84 R16_I2F
    {VK_FORMAT_R32_UINT, GFX_TYPE_UINT},                       //  85 R32_UI2F
    {VK_FORMAT_R32_SINT, GFX_TYPE_SINT},                       //  86 R32_I2F
    {VK_FORMAT_R8G8_USCALED},                                  //  87 RG8_UI2F
    {VK_FORMAT_R8G8_SSCALED},                                  //  88 RG8_I2F
    {VK_FORMAT_R16G16_USCALED},                                //  89 RG16_UI2F
    {VK_FORMAT_R16G16_SSCALED},                                //  90 RG16_I2F
    {VK_FORMAT_R32G32_UINT, GFX_TYPE_UINT},                    //  91 RG32_UI2F
    {VK_FORMAT_R32G32_SINT, GFX_TYPE_SINT},                    //  92 RG32_I2F
    {VK_FORMAT_R8G8B8_USCALED},                                //  93 RGB8_UI2F
    {VK_FORMAT_R8G8B8_SSCALED},                                //  94 RGB8_I2F
    {VK_FORMAT_R16G16B16_USCALED},                             //  95 RGB16_UI2F
    {VK_FORMAT_R16G16B16_SSCALED},                             //  96 RGB16_I2F
    {VK_FORMAT_R32G32B32_UINT, GFX_TYPE_UINT},                 //  97 RGB32_UI2F
    {VK_FORMAT_R32G32B32_SINT, GFX_TYPE_SINT},                 //  98 RGB32_I2F
    {VK_FORMAT_R8G8B8A8_USCALED},                              //  99 RGBA8_UI2F
    {VK_FORMAT_R8G8B8A8_SSCALED},                              // 100 RGBA8_I2F
    {VK_FORMAT_R16G16B16A16_USCALED},                          // 101 RGBA16_UI2F
    {VK_FORMAT_R16G16B16A16_SSCALED},                          // 102 RGBA16_I2F
    {VK_FORMAT_R32G32B32A32_UINT, GFX_TYPE_UINT},              // 103 RGBA32_UI2F
    {VK_FORMAT_R32G32B32A32_SINT, GFX_TYPE_SINT},              // 104 RGBA32_I2F
    {VK_FORMAT_A2B10G10R10_SNORM_PACK32},                      // 105 RGB10A2SN
    {VK_FORMAT_A2B10G10R10_SINT_PACK32, GFX_TYPE_SINT},        // 106 RGB10A2I
    {VK_FORMAT_A2B10G10R10_USCALED_PACK32},                    // 107 RGB10A2_UI2F
    {VK_FORMAT_A2B10G10R10_SSCALED_PACK32},                    // 108 RGB10A2_I2F
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},  // 109 to 124
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},  // 125 to 140
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},              // 141 to 153
    {VK_FORMAT_B8G8R8A8_UNORM},                                // 154 BGRA8
};
// clang-format on

namespace {

inline bool ui2f_32(int code) {
    return code == 85 || code == 86 || code == 91 || code == 92 || code == 97 || code == 98 || code == 103 ||
           code == 104;
}

// Once-per-process log flags.
std::atomic<int> g_logged_ui2f, g_logged_blend;

// The format-feature cache: each word is stored before its known byte; racing writers store the
// same values.
struct FeatureCache {
    std::atomic<uint32_t> word[2][256];
    std::atomic<uint8_t> known[2][256];
};
FeatureCache FC;
std::atomic<VkPipeFormatQuery> g_query{nullptr};

// By NVN vertex format code, what vk_vertex_format answered with a device: bit 63 set, the type in
// bits 32-39, the format below. Stored only after the device's answer (the feature cache's), so a
// stored word never changes until the format source is replaced.
std::atomic<uint64_t> g_vtx_known[155];

// Moves whenever the format source is replaced: what was derived from formats before is stale.
std::atomic<uint32_t> g_key_epoch;

// Formats logged once each: widened (bit 0) or unsupported (bit 1); codes above 255 share slot 0.
std::atomic<uint8_t> g_fmt_logged[256];

bool log_format_once(VkFormat f, uint8_t bit) {
    const uint32_t i = (uint32_t)f < 256 ? (uint32_t)f : 0;
    return !(g_fmt_logged[i].fetch_or(bit) & bit);
}

VkFormat widen3(VkFormat f) {
    switch (f) {
    case VK_FORMAT_R8G8B8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_R8G8B8_SNORM: return VK_FORMAT_R8G8B8A8_SNORM;
    case VK_FORMAT_R8G8B8_USCALED: return VK_FORMAT_R8G8B8A8_USCALED;
    case VK_FORMAT_R8G8B8_SSCALED: return VK_FORMAT_R8G8B8A8_SSCALED;
    case VK_FORMAT_R8G8B8_UINT: return VK_FORMAT_R8G8B8A8_UINT;
    case VK_FORMAT_R8G8B8_SINT: return VK_FORMAT_R8G8B8A8_SINT;
    case VK_FORMAT_R16G16B16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
    case VK_FORMAT_R16G16B16_SNORM: return VK_FORMAT_R16G16B16A16_SNORM;
    case VK_FORMAT_R16G16B16_USCALED: return VK_FORMAT_R16G16B16A16_USCALED;
    case VK_FORMAT_R16G16B16_SSCALED: return VK_FORMAT_R16G16B16A16_SSCALED;
    case VK_FORMAT_R16G16B16_UINT: return VK_FORMAT_R16G16B16A16_UINT;
    case VK_FORMAT_R16G16B16_SINT: return VK_FORMAT_R16G16B16A16_SINT;
    case VK_FORMAT_R16G16B16_SFLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
    }
}

bool has_device() { return g_query.load(std::memory_order_acquire) || vk_ctx(); }

// KEZ_VATTR_LOG: combinations already logged (location, NVN format, format type, shader type).
struct VattrLog {
    PlatOnce once;
    int on;
    std::atomic<uint32_t> seen[256];
    std::atomic<uint32_t> n;
};
VattrLog VL;

void vattr_log_read(void*) { VL.on = rt_knob("VATTR_LOG", "0"); }

// Whether KEZ_VATTR_LOG is on: read once, then one load a call.
std::atomic<int> g_vattr_on{-1};
bool vattr_log_on() {
    int on = g_vattr_on.load(std::memory_order_relaxed);
    if (on < 0) {
        plat_once(&VL.once, vattr_log_read, nullptr);
        on = VL.on;
        g_vattr_on.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

void vattr_log(uint32_t loc, uint32_t nvn, VkFormat vk, uint32_t ftype, uint32_t stype, uint32_t stream,
               uint32_t offset) {
    if (!vattr_log_on()) return;
    // Never 0, so that 0 marks a free entry.
    const uint32_t combo = 1u << 31 | loc << 16 | nvn << 4 | ftype << 2 | stype;
    const uint32_t n = VL.n.load() < 256 ? VL.n.load() : 256;
    for (uint32_t i = 0; i < n; i++)
        if (VL.seen[i].load() == combo) return;
    const uint32_t at = VL.n.fetch_add(1);
    if (at >= 256) return;
    VL.seen[at].store(combo);
    rt_log("vattr: location %u nvn format %#x -> vk %d (type %u), shader type %u, stream %u offset %u", loc, nvn,
           (int)vk, ftype, stype, stream, offset);
}

}  // namespace

void vk_pipeline_format_query_set(VkPipeFormatQuery q) {
    g_query.store(q, std::memory_order_release);
    for (int o = 0; o < 2; o++)
        for (int i = 0; i < 256; i++) FC.known[o][i].store(0, std::memory_order_relaxed);
    for (std::atomic<uint64_t>& w : g_vtx_known) w.store(0, std::memory_order_relaxed);
    g_key_epoch.fetch_add(1, std::memory_order_relaxed);
}

VkFormatFeatureFlags vk_pipeline_format_features(VkFormat f, int optimal) {
    optimal = optimal ? 1 : 0;
    const bool cached = (uint32_t)f < 256;
    if (cached && FC.known[optimal][f].load(std::memory_order_acquire))
        return FC.word[optimal][f].load(std::memory_order_relaxed);
    VkFormatFeatureFlags buf = 0, opt = 0;
    if (const VkPipeFormatQuery q = g_query.load(std::memory_order_acquire)) {
        if (!q(f, &buf, &opt)) return 0;
    } else if (const VkCtx* c = vk_ctx()) {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(c->phys, f, &p);
        buf = p.bufferFeatures;
        opt = p.optimalTilingFeatures;
    } else {
        return 0;  // no device yet: nothing to remember
    }
    if (cached) {
        FC.word[0][f].store(buf, std::memory_order_relaxed);
        FC.known[0][f].store(1, std::memory_order_release);
        FC.word[1][f].store(opt, std::memory_order_relaxed);
        FC.known[1][f].store(1, std::memory_order_release);
    }
    return optimal ? opt : buf;
}

VkFormat vk_vertex_format(int code, uint8_t* type) {
    if (type) *type = 0;
    if (code < 1 || code > 154 || !vtx_formats[code].vk) return VK_FORMAT_UNDEFINED;
    // A draw asks for the same few formats again and again: the device's answer, its log lines
    // written the first time.
    const uint64_t known = g_vtx_known[code].load(std::memory_order_relaxed);
    if (known >> 63) {
        if (type) *type = (uint8_t)(known >> 32);
        return (VkFormat)(uint32_t)known;
    }
    const VtxFmt& row = vtx_formats[code];
    if (type) *type = row.type;
    if (ui2f_32(code) && !g_logged_ui2f.exchange(1))
        rt_log("vk_pipeline: 32-bit *_UI2F/*_I2F vertex formats are read as integers (first: %#x)", code);
    if (!has_device()) return row.vk;
    VkFormat f = row.vk;
    uint8_t t = row.type;
    if (!(vk_pipeline_format_features(row.vk, 0) & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT)) {
        const VkFormat wide = widen3(row.vk);
        if (wide && (vk_pipeline_format_features(wide, 0) & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT)) {
            if (log_format_once(row.vk, 1))
                rt_log("vk_pipeline: vertex format %d unsupported, read as 4 components (first: NVN %#x)",
                       (int)row.vk, code);
            f = wide;
        } else {
            if (log_format_once(row.vk, 2))
                rt_log("vk_pipeline: vertex format %d (NVN %#x) unsupported", (int)row.vk, code);
            f = VK_FORMAT_UNDEFINED;
            t = 0;
        }
    }
    if (type) *type = t;
    // Only an answer the feature cache holds: a query that failed is asked again.
    const auto held = [](VkFormat x) {
        return (uint32_t)x < 256 && FC.known[0][x].load(std::memory_order_acquire);
    };
    const VkFormat wide = widen3(row.vk);
    if (held(row.vk) && (f == row.vk || !wide || held(wide)))
        g_vtx_known[code].store(1ull << 63 | (uint64_t)t << 32 | (uint32_t)f, std::memory_order_relaxed);
    return f;
}

void vk_pipe_state_defaults(VkPipeState* s) {
    memset(s, 0, sizeof *s);
    s->samples = 1;
    s->prim = 4;
    for (int i = 0; i < 8; i++) s->blend[i] = nvn_field_put(NVN_BLEND_DEFAULT, BLEND_TARGET, (uint64_t)i);
    s->color = NVN_COLOR_DEFAULT;
    s->chmask.mask = 0xFFFFFFFFu;
    s->ms.enable = 1;
    s->poly = NVN_POLY_DEFAULT;
    s->ds = NVN_DS_DEFAULT;
}

VkPrimitiveTopology vk_pipeline_topology(int prim) {
    static const VkPrimitiveTopology T[15] = {
        VK_PRIMITIVE_TOPOLOGY_POINT_LIST,     VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
        VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,     VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,  // line loop
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,  VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,   VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,   // quads
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,                                        // quad strip
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,                                          // polygon
        VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY,
        VK_PRIMITIVE_TOPOLOGY_PATCH_LIST,
    };
    return prim >= 0 && prim <= 14 ? T[prim] : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

int vk_pipeline_tex_type(int target) {
    // 1D, 2D, 3D, 1D array, 2D array, 2D MS, 2D MS array, rectangle, cube, cube array, buffer.
    static const int T[11] = {1, 4, 8, 2, 5, 6, 7, 4, 9, 10, 3};
    return target >= 0 && target <= 10 ? T[target] : 4;
}

// ---- mapping helpers ----

namespace {

// By NVN format code, tex_vk_format's answer: bit 63 set, the depth aspect in bit 32, the stencil
// aspect in bit 33, the format (0 without a mapping) below. Only codes whose answer is the format
// table's alone are kept; the ASTC codes and the two with a device's stand-in are asked each time.
std::atomic<uint64_t> g_tgt_known[157];

uint64_t tgt_format(int code) {
    const bool keep = code >= 1 && code <= 156 && code != 57 && code != 60 && (code < 121 || code > 148);
    if (keep) {
        const uint64_t w = g_tgt_known[code].load(std::memory_order_relaxed);
        if (w >> 63) return w;
    }
    TexVkFormat t;
    const uint64_t w = tex_vk_format(code, &t)
                           ? (uint64_t)(uint32_t)t.vk | (uint64_t)(t.depth != 0) << 32 | (uint64_t)(t.stencil != 0) << 33
                           : 0;
    if (keep) g_tgt_known[code].store(1ull << 63 | w, std::memory_order_relaxed);
    return w;
}

}  // namespace

VkFormat target_format(const VkPipeState* s, int i) {
    if (i < 0 || i >= 8 || !s->color_fmt[i]) return VK_FORMAT_UNDEFINED;
    return (VkFormat)(uint32_t)tgt_format(s->color_fmt[i]);
}

int target_count(const VkPipeState* s) {
    for (int i = 7; i >= 0; i--)
        if (target_format(s, i)) return i + 1;
    return 0;
}

int blendable(VkFormat f) {
    return f && (vk_pipeline_format_features(f, 1) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) != 0;
}

VkBlendFactor blend_factor(uint32_t nvn) {
    switch (nvn) {
    case 1: return VK_BLEND_FACTOR_ZERO;
    case 2: return VK_BLEND_FACTOR_ONE;
    case 3: return VK_BLEND_FACTOR_SRC_COLOR;
    case 4: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 5: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 6: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 7: return VK_BLEND_FACTOR_DST_ALPHA;
    case 8: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 9: return VK_BLEND_FACTOR_DST_COLOR;
    case 10: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 11: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case 16: return VK_BLEND_FACTOR_SRC1_COLOR;
    case 17: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
    case 18: return VK_BLEND_FACTOR_SRC1_ALPHA;
    case 19: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    case 97: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 98: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case 99: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case 100: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
    default:
        if (!g_logged_blend.exchange(1)) rt_log("vk_pipeline: unknown NVN blend factor %#x, using ONE", nvn);
        return VK_BLEND_FACTOR_ONE;
    }
}

VkBlendOp blend_op(uint32_t eq) { return eq >= 1 && eq <= 5 ? (VkBlendOp)(eq - 1) : VK_BLEND_OP_ADD; }

VkPolygonMode polygon_mode(uint32_t m) {
    if (!P.f_fill_non_solid) return VK_POLYGON_MODE_FILL;
    return m == 0 ? VK_POLYGON_MODE_POINT : m == 1 ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
}

// uses_src1 over targets whose formats are known: tf[0..n).
static int src1_of(const VkPipeState* s, const VkFormat* tf, int n) {
    const uint64_t en = nvn_field_get(s->color, COLOR_BLEND_EN);
    for (int i = 0; i < n; i++) {
        if (!(en >> i & 1)) continue;
        const VkFormat f = tf[i];
        if (!f || !blendable(f)) continue;
        for (NvnField fld : {BLEND_SRC_RGB, BLEND_DST_RGB, BLEND_SRC_A, BLEND_DST_A}) {
            const uint64_t c = nvn_field_get(s->blend[i], fld);
            if (c >= 16 && c <= 19) return 1;
        }
    }
    return 0;
}

int uses_src1(const VkPipeState* s) {
    VkFormat tf[8];
    const int n = target_count(s);
    for (int i = 0; i < n; i++) tf[i] = target_format(s, i);
    return src1_of(s, tf, n);
}

uint32_t target_wmask(const VkPipeState* s, int i) {
    const uint32_t m = s->chmask.mask >> (4 * i) & 0xF;
    if (!s->fs) return m;
    if (!(gfx_shader_outputs(s->fs, nullptr) >> i & 1)) return 0;
    if (i == 1 && P.f_dual_src && uses_src1(s)) return 0;
    return m;
}

// ---- vertex input ----

namespace {

// Where vertex shader input L (declared type stype) reads from.
struct VtxSrc {
    VkFormat fmt;
    uint32_t off;
    uint32_t bind;     // a stream below 16, or the zero binding 16
    uint32_t mismatch; // the attribute's type + 1 when an attribute is read in another type, else 0
};

// An enabled attribute (L < 16) with a usable format whose stream is below 16 reads that stream at
// its offset; every other input reads the zero binding 16 at offset 0 in a one-component 32-bit
// format of the shader's type. `describe` also notes a usable attribute's type answer and its
// KEZ_VATTR_LOG line, as a description does; without it only `mismatch` is wanted, and an
// attribute of a stream past 15 is not even looked up.
inline VtxSrc vtx_src(const VkPipeState* s, uint32_t L, uint8_t stype, bool describe) {
    VtxSrc r{stype == GFX_TYPE_UINT   ? VK_FORMAT_R32_UINT
             : stype == GFX_TYPE_SINT ? VK_FORMAT_R32_SINT
                                      : VK_FORMAT_R32_SFLOAT,
             0, 16, 0};
    if (L >= 16) return r;
    const uint32_t w = s->vattr[L];
    const uint32_t nvn = (uint32_t)nvn_field_get(w, VA_FMT);
    const uint32_t stream = (uint32_t)nvn_field_get(w, VA_STREAM);
    if (!nvn || (!describe && stream >= 16)) return r;
    uint8_t ftype = 0;
    const VkFormat f = vk_vertex_format((int)nvn, &ftype);
    if (!f) return r;
    const uint32_t off = (uint32_t)nvn_field_get(w, VA_OFFSET);
    if (describe) {
        if (ftype != stype) gfx_shader_answer_note(s->vs, 0, (int)L, ftype);
        vattr_log(L, nvn, f, ftype, stype, stream, off);
    }
    if (stream >= 16) return r;
    return VtxSrc{f, off, stream, ftype != stype ? (uint32_t)ftype + 1 : 0};
}

}  // namespace

void vertex_input(const VkPipeState* s, VtxInput* v) {
    // Only the entries written are cleared: a key lookup makes this call, the full record is 1.7 KiB.
    v->n_attr = v->n_bind = 0;
    if (!s->vs) return;
    GfxShaderIo io[32];
    const uint32_t mask = gfx_shader_inputs(s->vs, io);
    uint32_t used = 0;
    bool zero = false;
    for (uint32_t L = 0; L < 32; L++) {
        if (!(mask >> L & 1)) continue;
        VkVertexInputAttributeDescription2EXT& a = v->a[v->n_attr++];
        a = VkVertexInputAttributeDescription2EXT{};
        a.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
        a.location = L;
        const VtxSrc r = vtx_src(s, L, io[L].type, true);
        a.binding = r.bind;
        a.format = r.fmt;
        a.offset = r.off;
        if (r.bind < 16) used |= 1u << r.bind;
        else zero = true;
    }
    static std::atomic<int> logged_divisor;
    for (uint32_t i = 0; i < 16; i++) {
        if (!(used >> i & 1)) continue;
        VkVertexInputBindingDescription2EXT& b = v->b[v->n_bind++];
        b = VkVertexInputBindingDescription2EXT{};
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = i;
        b.stride = s->vstream[i].stride;
        b.inputRate = s->vstream[i].divisor ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX;
        b.divisor = 1;
        if (s->vstream[i].divisor > 1 && !logged_divisor.exchange(1))
            rt_log("vk_pipeline: instance divisor %u treated as 1 (no VK_EXT_vertex_attribute_divisor)",
                   s->vstream[i].divisor);
    }
    if (zero) {
        VkVertexInputBindingDescription2EXT& b = v->b[v->n_bind++];
        b = VkVertexInputBindingDescription2EXT{};
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = 16;
        b.stride = 0;
        b.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
        b.divisor = 1;
    }
}

void vk_pipeline_answers(const VkPipeState* s, GfxShaderAnswers* vs, GfxShaderAnswers* fs) {
    if (vs) {
        memset(vs->attr_type, 0, sizeof vs->attr_type);
        for (int i = 0; i < 16; i++) {
            uint8_t t = 0;
            const uint32_t nvn = (uint32_t)nvn_field_get(s->vattr[i], VA_FMT);
            if (nvn) vk_vertex_format((int)nvn, &t);
            vs->attr_type[i] = t;
        }
    }
    if (fs) {
        for (int i = 0; i < 8; i++) {
            uint8_t t = 0;
            switch (target_format(s, i)) {
            case VK_FORMAT_R8_UINT: case VK_FORMAT_R8G8_UINT: case VK_FORMAT_R8G8B8_UINT:
            case VK_FORMAT_R8G8B8A8_UINT: case VK_FORMAT_B8G8R8A8_UINT: case VK_FORMAT_A2B10G10R10_UINT_PACK32:
            case VK_FORMAT_R16_UINT: case VK_FORMAT_R16G16_UINT: case VK_FORMAT_R16G16B16_UINT:
            case VK_FORMAT_R16G16B16A16_UINT: case VK_FORMAT_R32_UINT: case VK_FORMAT_R32G32_UINT:
            case VK_FORMAT_R32G32B32_UINT: case VK_FORMAT_R32G32B32A32_UINT: case VK_FORMAT_S8_UINT:
                t = GFX_TYPE_UINT;
                break;
            case VK_FORMAT_R8_SINT: case VK_FORMAT_R8G8_SINT: case VK_FORMAT_R8G8B8_SINT:
            case VK_FORMAT_R8G8B8A8_SINT: case VK_FORMAT_B8G8R8A8_SINT: case VK_FORMAT_A2B10G10R10_SINT_PACK32:
            case VK_FORMAT_R16_SINT: case VK_FORMAT_R16G16_SINT: case VK_FORMAT_R16G16B16_SINT:
            case VK_FORMAT_R16G16B16A16_SINT: case VK_FORMAT_R32_SINT: case VK_FORMAT_R32G32_SINT:
            case VK_FORMAT_R32G32B32_SINT: case VK_FORMAT_R32G32B32A32_SINT:
                t = GFX_TYPE_SINT;
                break;
            default: break;
            }
            fs->frag_out_type[i] = t;
        }
    }
}

// ---- the key ----

namespace {

uint8_t topo_class(uint32_t prim) {
    if (prim == 0) return 0;
    if (prim == 1 || prim == 2 || prim == 3 || prim == 10 || prim == 11) return 1;
    if (prim == 14) return 3;
    return 2;
}

}  // namespace

namespace {

// Whether N bytes are equal, with no call and no early exit: the remembered parts of a key are
// compared on every lookup.
template <size_t N>
inline bool gkey_same_bytes(const void* a, const void* b) {
    static_assert(N % 4 == 0);
    const uint8_t* x = (const uint8_t*)a;
    const uint8_t* y = (const uint8_t*)b;
    uint64_t d = 0;
    size_t i = 0;
    for (; i + 8 <= N; i += 8) {
        uint64_t p, q;
        memcpy(&p, x + i, 8);
        memcpy(&q, y + i, 8);
        d |= p ^ q;
    }
    if (i < N) {
        uint32_t p, q;
        memcpy(&p, x + i, 4);
        memcpy(&q, y + i, 4);
        d |= p ^ q;
    }
    return d == 0;
}

// The key's vertex-input words (attr_fmt, attr_off, attr_bind as 8-byte words) with the attribute
// types and which bindings are read.
struct VinWords {
    uint64_t fmt[16], off[16], bind[4];
    uint32_t attr_type;
    uint16_t used;  // streams read
    uint8_t zero;   // the zero binding is read
};

// The attribute types, and without dynamic vertex input (`desc`) the description vertex_input
// makes, with its notes and log lines.
void vin_words(const VkPipeState* s, bool desc, uint32_t mask, const GfxShaderIo* io, VinWords* o) {
    *o = VinWords{};
    for (uint32_t m = mask; m; m &= m - 1) {
        const uint32_t L = (uint32_t)__builtin_ctz(m);
        const VtxSrc r = vtx_src(s, L, io[L].type, desc);
        if (r.mismatch) o->attr_type |= r.mismatch << (2 * L);  // only below location 16
        if (!desc) continue;
        o->fmt[L / 2] |= (uint64_t)(uint32_t)r.fmt << (32 * (L & 1));
        o->off[L / 2] |= (uint64_t)r.off << (32 * (L & 1));
        o->bind[L / 8] |= (uint64_t)r.bind << (8 * (L & 7));
        if (r.bind < 16) o->used |= (uint16_t)(1u << r.bind);
        else o->zero = 1;
    }
}

// The vertex-input words, remembered per thread for the last few layouts: a scene's layouts
// repeat across states that differ in everything else. An entry holds for one vertex shader with
// the same inputs (a record at the same address may be another shader), one set of attribute
// words, the same dynamic-vertex-input choice, device presence and format source; the streams'
// rates are read again (only which streams are read is kept). The notes and log lines were made
// when the entry was filled.
struct VinMemo {
    const GfxShader* vs;
    uint32_t in_mask;
    GfxShaderIo in[32];
    uint32_t vattr[16];
    uint32_t epoch;
    uint8_t flags;  // bit 0 description, bit 1 device up, bit 7 filled
    VinWords w;
};
constexpr uint32_t VIN_SETS = 32;  // of two entries each
struct VinSet {
    VinMemo e[2];
    uint8_t last;  // the entry used last
};

const VinWords& vin_get(const VkPipeState* s, bool desc, VinSet* sets, VinWords* own) {
    GfxShaderIo io[32];
    const uint32_t mask = gfx_shader_inputs(s->vs, io);
    if (!sets) {
        vin_words(s, desc, mask, io, own);
        return *own;
    }
    uint64_t x = (uint64_t)(uintptr_t)s->vs >> 4;
    for (int i = 0; i < 16; i += 2) {
        uint64_t w;
        memcpy(&w, &s->vattr[i], 8);
        x ^= w + (uint64_t)i;
    }
    x *= 0x9e3779b97f4a7c15ull;
    VinSet& set = sets[x >> 59 & (VIN_SETS - 1)];
    const uint8_t flags = (uint8_t)(0x80 | (desc ? 1 : 0) | (has_device() ? 2 : 0));
    const uint32_t epoch = g_key_epoch.load(std::memory_order_relaxed);
    for (uint8_t i = 0; i < 2; i++) {
        const VinMemo& e = set.e[i];
        if (e.vs == s->vs && e.in_mask == mask && e.flags == flags && e.epoch == epoch &&
            gkey_same_bytes<sizeof e.vattr>(e.vattr, s->vattr) && gkey_same_bytes<sizeof e.in>(e.in, io)) {
            set.last = i;
            return e.w;
        }
    }
    set.last ^= 1;
    VinMemo& e = set.e[set.last];
    vin_words(s, desc, mask, io, &e.w);
    e.vs = s->vs;
    e.in_mask = mask;
    memcpy(e.in, io, sizeof e.in);
    memcpy(e.vattr, s->vattr, sizeof e.vattr);
    e.epoch = epoch;
    e.flags = flags;
    return e.w;
}

// The key's target and blend words: the formats (words 5 to 9), the blend rows (12 to 17) and
// what words 10 and 11 take from them.
struct TbWords {
    uint64_t fmt[5], rows[6];
    uint32_t wmask;
    uint8_t n, blend_en, dsb;
};

void tb_words(const VkPipeState* s, uint32_t outs, TbWords* o) {
    // Each target's format once (target_count would look every one up again).
    VkFormat c[8] = {};
    int n = 0;
    for (int i = 0; i < 8; i++)
        if (s->color_fmt[i] && (c[i] = (VkFormat)(uint32_t)tgt_format(s->color_fmt[i]))) n = i + 1;
    for (int i = 0; i < 8; i += 2) o->fmt[i / 2] = (uint32_t)c[i] | (uint64_t)(uint32_t)c[i + 1] << 32;
    uint64_t ds = 0;
    if (s->depth_fmt) {
        const uint64_t t = tgt_format(s->depth_fmt);
        if (t >> 32 & 1) ds |= (uint32_t)t;                    // depth
        if (t >> 33 & 1) ds |= (uint64_t)(uint32_t)t << 32;  // stencil
    }
    o->fmt[4] = ds;
    o->n = (uint8_t)n;
    o->dsb = (uint8_t)(s->fs && P.f_dual_src ? src1_of(s, c, n) : 0);

    const uint64_t en = nvn_field_get(s->color, COLOR_BLEND_EN);
    uint32_t blend_en = 0, wmask = 0;
    uint64_t rows[8] = {};  // each target's six blend bytes, the first in the low byte
    for (int i = 0; i < n; i++) {
        const bool blends = (en >> i & 1) && c[i] && blendable(c[i]);
        if (blends && !P.dyn_blend_en) blend_en |= 1u << i;
        if (!P.dyn_wmask) {
            uint32_t m = s->chmask.mask >> (4 * i) & 0xF;
            if (s->fs && (!(outs >> i & 1) || (i == 1 && o->dsb))) m = 0;
            wmask |= m << (4 * i);
        }
        if (blends && !P.dyn_blend_eq) {
            const uint64_t b = s->blend[i];
            rows[i] = (uint64_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_SRC_RGB)) |
                      (uint64_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_DST_RGB)) << 8 |
                      (uint64_t)blend_op((uint32_t)nvn_field_get(b, BLEND_EQ_RGB)) << 16 |
                      (uint64_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_SRC_A)) << 24 |
                      (uint64_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_DST_A)) << 32 |
                      (uint64_t)blend_op((uint32_t)nvn_field_get(b, BLEND_EQ_A)) << 40;
        }
    }
    o->blend_en = (uint8_t)blend_en;
    o->wmask = wmask;
    // The rows are 48 bits each: word j starts 64j bits in, at bit 0, 16 or 32 of a row.
    for (uint32_t j = 0; j < 6; j++) {
        const uint32_t r = 64 * j / 48, sh = 64 * j % 48;
        o->rows[j] = rows[r] >> sh | rows[r + 1] << (48 - sh);
    }
}

// The target and blend words, remembered per thread like the vertex-input words: an entry holds
// for the same fragment shader outputs (or none), target formats and blend, colour and
// channel-mask words, the same device features and dynamic states that they depend on, device
// presence and format source.
constexpr size_t TB_FMT_AT = offsetof(VkPipeState, color_fmt), TB_FMT_N = 9 * 4;
constexpr size_t TB_BLEND_AT = offsetof(VkPipeState, blend), TB_BLEND_N = offsetof(VkPipeState, ms) - TB_BLEND_AT;
static_assert(offsetof(VkPipeState, depth_fmt) == TB_FMT_AT + 32 && TB_BLEND_N == 72 &&
                  offsetof(VkPipeState, chmask) == TB_BLEND_AT + 68,
              "the target and blend inputs lie in two runs");
struct TbMemo {
    uint32_t outs;  // the fragment shader's outputs, all ones without one
    uint8_t fmt_in[TB_FMT_N];
    uint8_t blend_in[TB_BLEND_N];
    uint32_t epoch;
    uint8_t flags;
    TbWords w;
};
struct TbSet {
    TbMemo e[2];
    uint8_t last;
};
constexpr uint32_t TB_SETS = 64;

// A drawing thread's remembered parts, made on its first lookup (some 60 KiB: not in every
// thread's own storage, most threads never look a key up) and freed when the thread ends.
struct GKeyMemo {
    VinSet vin[VIN_SETS];
    TbSet tb[TB_SETS];
};
struct GKeyMemoHold {
    GKeyMemo* m = nullptr;
    ~GKeyMemoHold() { free(m); }
};
thread_local GKeyMemoHold g_gkey_memo;

// Null when no memory is to be had: the parts are then made every time.
GKeyMemo* gkey_memo() {
    GKeyMemoHold& h = g_gkey_memo;
    if (!h.m) h.m = (GKeyMemo*)calloc(1, sizeof(GKeyMemo));
    return h.m;
}

const TbWords& tb_get(const VkPipeState* s, TbSet* sets, TbWords* own) {
    // target_wmask's answer is made from these.
    const uint32_t outs = s->fs ? gfx_shader_outputs(s->fs, nullptr) : ~0u;
    if (!sets) {
        tb_words(s, outs, own);
        return *own;
    }
    const uint8_t* sb = (const uint8_t*)s;
    uint64_t x = outs;
    for (size_t i = 0; i + 8 <= TB_FMT_N; i += 8) {
        uint64_t w;
        memcpy(&w, sb + TB_FMT_AT + i, 8);
        x ^= w + i;
    }
    for (size_t i = 0; i < TB_BLEND_N; i += 8) {
        uint64_t w;
        memcpy(&w, sb + TB_BLEND_AT + i, 8);
        x ^= w + (w >> 29) + i;
    }
    x *= 0x9e3779b97f4a7c15ull;
    TbSet& set = sets[x >> 58 & (TB_SETS - 1)];
    const uint8_t flags = (uint8_t)(0x80 | (P.f_dual_src ? 1 : 0) | (P.dyn_blend_en ? 2 : 0) | (P.dyn_blend_eq ? 4 : 0) |
                                    (P.dyn_wmask ? 8 : 0) | (has_device() ? 16 : 0) | (s->fs ? 32 : 0));
    const uint32_t epoch = g_key_epoch.load(std::memory_order_relaxed);
    for (uint8_t i = 0; i < 2; i++) {
        const TbMemo& e = set.e[i];
        if (e.outs == outs && e.flags == flags && e.epoch == epoch && gkey_same_bytes<TB_FMT_N>(e.fmt_in, sb + TB_FMT_AT) &&
            gkey_same_bytes<TB_BLEND_N>(e.blend_in, sb + TB_BLEND_AT)) {
            set.last = i;
            return e.w;
        }
    }
    set.last ^= 1;
    TbMemo& e = set.e[set.last];
    tb_words(s, outs, &e.w);
    e.outs = outs;
    memcpy(e.fmt_in, sb + TB_FMT_AT, TB_FMT_N);
    memcpy(e.blend_in, sb + TB_BLEND_AT, TB_BLEND_N);
    e.epoch = epoch;
    e.flags = flags;
    return e.w;
}

// The key is made as its 57 words, each written whole and hashed as it is made: a word put
// together from narrow stores and read back at once waits for them to reach the cache, and the
// hash's chain of multiplies runs beside the making of the later words.
static_assert(sizeof(GKey) == 57 * 8 && offsetof(GKey, color) == 40 && offsetof(GKey, depth) == 72 &&
                  offsetof(GKey, stencil) == 76 && offsetof(GKey, n_color) == 80 && offsetof(GKey, samples) == 81 &&
                  offsetof(GKey, topo_class) == 82 && offsetof(GKey, minus_w) == 83 && offsetof(GKey, clamp) == 84 &&
                  offsetof(GKey, poly_mode) == 85 && offsetof(GKey, a2c) == 86 && offsetof(GKey, logic_op) == 87 &&
                  offsetof(GKey, blend_en) == 88 && offsetof(GKey, dsb) == 89 && offsetof(GKey, fbl) == 90 &&
                  offsetof(GKey, patch) == 91 && offsetof(GKey, wmask) == 92 && offsetof(GKey, blend) == 96 &&
                  offsetof(GKey, attr_fmt) == 144 && offsetof(GKey, attr_off) == 272 &&
                  offsetof(GKey, attr_bind) == 400 && offsetof(GKey, rate) == 432 && offsetof(GKey, indep) == 449 &&
                  offsetof(GKey, attr_type) == 452,
              "the words gkey_fill makes");

struct GKeyWords {
    uint8_t* at;
    uint64_t h;
    void put(uint64_t w) {
        memcpy(at, &w, 8);
        at += 8;
        h = nvn_hm_hash_words(h, &w, 1);
    }
};

}  // namespace

uint64_t gkey_fill(const VkPipeState* s, GKey* k) {
    GKeyWords o{(uint8_t*)k, nvn_hm_hash_begin(sizeof *k)};
    o.put((uint64_t)(uintptr_t)s->vs);
    o.put((uint64_t)(uintptr_t)s->fs);
    o.put((uint64_t)(uintptr_t)s->gs);
    o.put((uint64_t)(uintptr_t)s->tcs);
    o.put((uint64_t)(uintptr_t)s->tes);

    GKeyMemo* km = gkey_memo();
    TbWords own_tb;
    const TbWords& t = tb_get(s, km ? km->tb : nullptr, &own_tb);
    for (uint64_t w : t.fmt) o.put(w);

    const uint64_t samples = s->samples ? s->samples : 1;
    uint64_t clamp = 0, poly = 0, a2c = 0, lop = 0;
    if (!P.dyn_clamp && P.f_depth_clamp) clamp = s->depth_clamp != 0;
    if (!P.dyn_poly) poly = (uint64_t)polygon_mode((uint32_t)nvn_field_get(s->poly, POLY_MODE));
    if (!P.dyn_a2c) a2c = s->ms.a2c != 0;
    const uint32_t nvn_lop = (uint32_t)nvn_field_get(s->color, COLOR_LOGIC_OP);
    if (P.f_logic_op && nvn_lop != 3) lop = nvn_lop + 1;
    o.put((uint64_t)t.n | samples << 8 | (uint64_t)topo_class(s->prim) << 16 |
          (uint64_t)(s->depth_minus_w != 0) << 24 | clamp << 32 | poly << 40 | a2c << 48 | lop << 56);
    const uint64_t fbl = s->fs ? s->feedback : 0;
    o.put((uint64_t)t.blend_en | (uint64_t)t.dsb << 8 | fbl << 16 | (uint64_t)(s->tcs ? s->patch_size : 0) << 24 |
          (uint64_t)t.wmask << 32);
    for (uint64_t w : t.rows) o.put(w);

    const bool desc = !P.dyn_vi;
    static const VinWords none{};
    VinWords own_vin;
    const VinWords& v = s->vs ? vin_get(s, desc, km ? km->vin : nullptr, &own_vin) : none;
    for (uint64_t w : v.fmt) o.put(w);
    for (uint64_t w : v.off) o.put(w);
    for (uint64_t w : v.bind) o.put(w);
    uint64_t rate[2] = {0, 0};
    if (desc)
        for (uint32_t m = v.used; m; m &= m - 1) {
            const uint32_t i = (uint32_t)__builtin_ctz(m);
            rate[i / 8] |= (uint64_t)(s->vstream[i].divisor ? 2 : 1) << (8 * (i & 7));
        }
    o.put(rate[0]);
    o.put(rate[1]);
    o.put((uint64_t)(desc && v.zero) | (uint64_t)(P.indep != 0) << 8 | (uint64_t)v.attr_type << 32);
    return nvn_hm_hash_end(o.h, nullptr, 0);
}

uint64_t key_hash(const void* key, uint32_t size) { return nvn_hm_hash(key, size); }

Pipe* pipe_find(const void* key, uint32_t size, uint64_t hash) {
    for (Pipe* p = __atomic_load_n(&pipes[hash & (PIPE_CHAINS - 1)], __ATOMIC_ACQUIRE); p; p = p->next)
        if (p->hash == hash && p->key_size == size && memcmp(p->key, key, size) == 0) return p;
    return nullptr;
}

Pipe* vk_pipeline_find_done(const void* key, uint32_t size, uint64_t hash) {
    Pipe* p = pipe_find(key, size, hash);
    return p && __atomic_load_n(&p->done, __ATOMIC_ACQUIRE) ? p : nullptr;
}

void vk_pipeline_mark_done(Pipe* p) {
    if (!__atomic_load_n(&p->done, __ATOMIC_RELAXED)) __atomic_store_n(&p->done, (uint8_t)1, __ATOMIC_RELEASE);
}

void vk_pipeline_link(Pipe* p) {
    Pipe** head = &pipes[p->hash & (PIPE_CHAINS - 1)];
    p->next = *head;
    __atomic_store_n(head, p, __ATOMIC_RELEASE);
}

int id_cmp(const void* a, const void* b) { return memcmp(a, b, 32); }
