// Pipeline state and keys: NVN state codes to Vulkan values, vertex-input descriptions, the
// pipeline key and the pipeline table. Two draws share a pipeline exactly when their keys are
// equal byte for byte, so every rule below that leaves a field alone leaves it zero.
#include <atomic>
#include <cstring>

#include "cfg.h"
#include "log.h"
#include "nvn_hmap.h"
#include "vk_formats.h"
#include "vk_pipeline_rec.h"

// Turns a draw's NVN state into Vulkan values and into the key under which its pipeline is kept.
// gkey_fill zeroes the key and packs the state a pipeline has to fix on this device, using the
// format, blend and shader-output helpers; key_hash and pipe_find then look it up, and pipe_link
// publishes a new entry. vertex_input describes the same inputs in full, so its rules and those of
// gkey_fill have to agree. Chains are read without a lock, and the format cache and log marks are
// atomics shared by all threads.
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

// These are the 32-bit scaled codes, for which Vulkan has no USCALED or SSCALED format. The test
// only decides whether vk_vertex_format logs its note; the integer format itself comes from the
// table.
inline bool ui2f_32(int code) {
    return code == 85 || code == 86 || code == 91 || code == 92 || code == 97 || code == 98 || code == 103 ||
           code == 104;
}

// Once-per-process log flags.
std::atomic<int> g_logged_ui2f, g_logged_blend;

// The format-feature cache: each word is stored before its known byte; racing writers store the
// same values.
struct FeatureCache {
    // The first index is 0 for buffer features and 1 for optimal tiling. The second is the
    // VkFormat value, so extension formats, whose values lie far above 255, are not cached.
    std::atomic<uint32_t> word[2][256];
    std::atomic<uint8_t> known[2][256];
};
FeatureCache FC;
// When set, this function answers in place of the physical device, so features can be looked up
// without a VkCtx.
std::atomic<VkPipeFormatQuery> g_query{nullptr};

// Formats logged once each: widened (bit 0) or unsupported (bit 1); codes above 255 share slot 0.
std::atomic<uint8_t> g_fmt_logged[256];

// fetch_or returns the bits from before, so only one of several racing threads gets true. For one
// format, bit 1 gives true, bit 1 again gives false, and bit 2 still gives true and leaves 3 in
// the slot.
bool log_format_once(VkFormat f, uint8_t bit) {
    const uint32_t i = (uint32_t)f < 256 ? (uint32_t)f : 0;
    return !(g_fmt_logged[i].fetch_or(bit) & bit);
}

// Gives the four-component format of the same width and numeric type for 8-bit and 16-bit
// three-component formats. Anything else gives VK_FORMAT_UNDEFINED, which is 0, so the caller can
// test the result directly.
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

// Without a query or a device, format_features answers 0 for every format, which must not be taken
// for "unsupported".
bool has_device() { return g_query.load(std::memory_order_acquire) || vk_ctx(); }

// KEZ_VATTR_LOG: combinations already logged (location, NVN format, format type, shader type).
struct VattrLog {
    // n counts reserved entries and can run past 256, so readers clamp it. An entry can be counted
    // while its seen word is still 0.
    PlatOnce once;
    int on;
    std::atomic<uint32_t> seen[256];
    std::atomic<uint32_t> n;
};
VattrLog VL;

void vattr_log_read(void*) { VL.on = rt_knob("VATTR_LOG", "0"); }

// Logs each combination once, up to 256 of them. The fields of combo do not overlap: location 3,
// NVN format 37 and both types 0 give 0x80030250. Searching and adding are separate steps, so two
// threads that meet a new combination together may both log it.
void vattr_log(uint32_t loc, uint32_t nvn, VkFormat vk, uint32_t ftype, uint32_t stype, uint32_t stream,
               uint32_t offset) {
    plat_once(&VL.once, vattr_log_read, nullptr);
    if (!VL.on) return;
    // Never 0, so that 0 marks a free entry.
    const uint32_t combo = 1u << 31 | loc << 16 | nvn << 4 | ftype << 2 | stype;
    const uint32_t n = VL.n.load() < 256 ? VL.n.load() : 256;
    for (uint32_t i = 0; i < n; i++)
        if (VL.seen[i].load() == combo) return;
    // The add hands each thread its own slot. Once the table is full the counter still grows, but
    // nothing more is stored or logged.
    const uint32_t at = VL.n.fetch_add(1);
    if (at >= 256) return;
    VL.seen[at].store(combo);
    rt_log("vattr: location %u nvn format %#x -> vk %d (type %u), shader type %u, stream %u offset %u", loc, nvn,
           (int)vk, ftype, stype, stream, offset);
}

}  // namespace

// Replaces the source of format features; null goes back to asking the device. All known marks are
// cleared because the cached words came from the earlier source.
void vk_pipeline_format_query_set(VkPipeFormatQuery q) {
    g_query.store(q, std::memory_order_release);
    for (int o = 0; o < 2; o++)
        for (int i = 0; i < 256; i++) FC.known[o][i].store(0, std::memory_order_relaxed);
}

// Answers from the cache, else from the query function, else from the device. One lookup yields
// both feature words, so both are stored whichever was asked for.
VkFormatFeatureFlags format_features(VkFormat f, int optimal) {
    // The value is used as an array index below, so any non-zero argument has to become 1.
    optimal = optimal ? 1 : 0;
    const bool cached = (uint32_t)f < 256;
    // This acquire load pairs with the release stores below: a thread that sees the mark also sees
    // the word, which can then be read relaxed.
    if (cached && FC.known[optimal][f].load(std::memory_order_acquire))
        return FC.word[optimal][f].load(std::memory_order_relaxed);
    VkFormatFeatureFlags buf = 0, opt = 0;
    if (const VkPipeFormatQuery q = g_query.load(std::memory_order_acquire)) {
        // A failed query is not cached, so the next call asks again.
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

// Gives the format to fetch an NVN attribute with, and in *type the shader type it is read as.
// Code 25 gives R8G8B8_UNORM where the device accepts it in vertex buffers, else R8G8B8A8_UNORM
// where that is accepted, else VK_FORMAT_UNDEFINED. Widening changes neither offset nor stride,
// and keeps the type because both formats have the same numeric kind.
VkFormat vk_vertex_format(int code, uint8_t* type) {
    if (type) *type = 0;
    // Empty rows of the table hold 0, which is VK_FORMAT_UNDEFINED, and are refused like codes out
    // of range.
    if (code < 1 || code > 154 || !vtx_formats[code].vk) return VK_FORMAT_UNDEFINED;
    const VtxFmt& row = vtx_formats[code];
    if (type) *type = row.type;
    if (ui2f_32(code) && !g_logged_ui2f.exchange(1))
        rt_log("vk_pipeline: 32-bit *_UI2F/*_I2F vertex formats are read as integers (first: %#x)", code);
    // With nothing to ask, the table's format is given unchecked; a later call with a device may
    // give a different one for the same code.
    if (!has_device()) return row.vk;
    if (format_features(row.vk, 0) & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) return row.vk;
    const VkFormat wide = widen3(row.vk);
    if (wide && (format_features(wide, 0) & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT)) {
        if (log_format_once(row.vk, 1))
            rt_log("vk_pipeline: vertex format %d unsupported, read as 4 components (first: NVN %#x)", (int)row.vk,
                   code);
        return wide;
    }
    if (log_format_once(row.vk, 2)) rt_log("vk_pipeline: vertex format %d (NVN %#x) unsupported", (int)row.vk, code);
    // The row's type was already stored above, so it is taken back: an undefined format goes with
    // type 0.
    if (type) *type = 0;
    return VK_FORMAT_UNDEFINED;
}

// Fields not set below stay zero, which means no shaders, no target formats and no vertex
// attributes.
void vk_pipe_state_defaults(VkPipeState* s) {
    memset(s, 0, sizeof *s);
    s->samples = 1;
    // Code 4 is the triangle list in vk_pipeline_topology.
    s->prim = 4;
    // Each blend word carries its own target number, so the eight defaults differ in that field.
    for (int i = 0; i < 8; i++) s->blend[i] = nvn_field_put(NVN_BLEND_DEFAULT, BLEND_TARGET, (uint64_t)i);
    s->color = NVN_COLOR_DEFAULT;
    // Four mask bits for each of eight targets: every component is written.
    s->chmask.mask = 0xFFFFFFFFu;
    s->ms.enable = 1;
    s->poly = NVN_POLY_DEFAULT;
    s->ds = NVN_DS_DEFAULT;
}

// Vulkan has no line loop, quad or polygon topology, so codes 3, 7, 8 and 9 take the nearest one.
// The mapping alone neither closes a loop nor splits a quad into triangles. Codes outside 0 to 14
// give a triangle list.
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

// The row is indexed by the target code: 8, a cube, gives 9. A rectangle gets the same 4 as a 2D
// texture, and so does a code out of range.
int vk_pipeline_tex_type(int target) {
    // 1D, 2D, 3D, 1D array, 2D array, 2D MS, 2D MS array, rectangle, cube, cube array, buffer.
    static const int T[11] = {1, 4, 8, 2, 5, 6, 7, 4, 9, 10, 3};
    return target >= 0 && target <= 10 ? T[target] : 4;
}

// ---- mapping helpers ----

VkFormat target_format(const VkPipeState* s, int i) {
    // A zero colour format marks an unbound target. It gives VK_FORMAT_UNDEFINED, as does an index
    // out of range or a format that tex_vk_format does not know, so callers need one test only.
    if (i < 0 || i >= 8 || !s->color_fmt[i]) return VK_FORMAT_UNDEFINED;
    TexVkFormat t;
    return tex_vk_format(s->color_fmt[i], &t) ? t.vk : VK_FORMAT_UNDEFINED;
}

// Gives the highest usable target plus one, not the number of usable targets: formats on targets 0
// and 2 alone give 3, and target 1 is then a gap with an undefined format.
int target_count(const VkPipeState* s) {
    for (int i = 7; i >= 0; i--)
        if (target_format(s, i)) return i + 1;
    return 0;
}

// Colour targets are judged by their optimal-tiling features. An undefined format is refused
// before any lookup.
int blendable(VkFormat f) { return f && (format_features(f, 1) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) != 0; }

// Codes 16 to 19 read the fragment shader's second colour, and src1_of tests for the same range.
// Any code not listed, 0 included, becomes ONE, and only the first such code is logged.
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

// NVN's equations 1 to 5 stand in the order of Vulkan's 0 to 4, so 4 becomes 3, VK_BLEND_OP_MIN.
// Other values become ADD.
VkBlendOp blend_op(uint32_t eq) { return eq >= 1 && eq <= 5 ? (VkBlendOp)(eq - 1) : VK_BLEND_OP_ADD; }

VkPolygonMode polygon_mode(uint32_t m) {
    // Point and line modes need the device's non-solid fill feature; without it every mode is
    // drawn filled.
    if (!P.f_fill_non_solid) return VK_POLYGON_MODE_FILL;
    return m == 0 ? VK_POLYGON_MODE_POINT : m == 1 ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
}

// uses_src1 over targets whose formats are known: tf[0..n).
static int src1_of(const VkPipeState* s, const VkFormat* tf, int n) {
    // Only targets that really blend count. Second-colour factors left in the word of a target
    // with blending off, or with a format that cannot blend, do not make the draw dual-source.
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

// This looks at the state alone. Whether the device can do dual-source blending is left to the
// caller, as target_wmask does with P.f_dual_src.
int uses_src1(const VkPipeState* s) {
    VkFormat tf[8];
    const int n = target_count(s);
    for (int i = 0; i < n; i++) tf[i] = target_format(s, i);
    return src1_of(s, tf, n);
}

// Takes the target's four bits, which have Vulkan's order of red, green, blue and alpha from bit
// 0. A mask of 0xF7 gives 7 for target 0, so alpha is kept, and 15 for target 1. i has to be 0 to
// 7, or the shift leaves the word. gkey_fill repeats these rules and must change with them.
uint32_t target_wmask(const VkPipeState* s, int i) {
    const uint32_t m = s->chmask.mask >> (4 * i) & 0xF;
    if (!s->fs) return m;
    // A target the fragment shader does not write would receive undefined values, so its writes
    // are turned off.
    if (!(gfx_shader_outputs(s->fs, nullptr) >> i & 1)) return 0;
    // With dual-source blending the second output feeds target 0's blend factors and is not a
    // colour for target 1.
    if (i == 1 && P.f_dual_src && uses_src1(s)) return 0;
    return m;
}

// ---- vertex input ----

void vertex_input(const VkPipeState* s, VtxInput* v) {
    // Only the entries written are cleared: a key lookup makes this call, the full record is 1.7 KiB.
    v->n_attr = v->n_bind = 0;
    // Without a vertex shader both counts stay 0 and the arrays keep whatever they held.
    if (!s->vs) return;
    GfxShaderIo io[32];
    const uint32_t mask = gfx_shader_inputs(s->vs, io);
    uint32_t used = 0;
    bool zero = false;
    // Locations are visited in ascending order and entries are packed without gaps, so an entry's
    // index is not its location. Only locations 0 to 15 have an attribute word; 16 to 31 go to the
    // zero binding.
    for (uint32_t L = 0; L < 32; L++) {
        if (!(mask >> L & 1)) continue;
        VkVertexInputAttributeDescription2EXT& a = v->a[v->n_attr++];
        a = VkVertexInputAttributeDescription2EXT{};
        a.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
        a.location = L;
        const uint8_t stype = io[L].type;
        if (L < 16) {
            const uint32_t w = s->vattr[L];
            const uint32_t nvn = (uint32_t)nvn_field_get(w, VA_FMT);
            const uint32_t stream = (uint32_t)nvn_field_get(w, VA_STREAM);
            const uint32_t off = (uint32_t)nvn_field_get(w, VA_OFFSET);
            uint8_t ftype = 0;
            const VkFormat f = nvn ? vk_vertex_format((int)nvn, &ftype) : VK_FORMAT_UNDEFINED;
            if (f) {
                // The bound format's type differs from the one the shader declares, so the
                // difference is noted against the shader for this location.
                if (ftype != stype) gfx_shader_answer_note(s->vs, 0, (int)L, ftype);
                vattr_log(L, nvn, f, ftype, stype, stream, off);
                // The stream field has five bits, and 16 is the zero binding's number here. A
                // stream of 16 or more is therefore not used, and the input falls through to the
                // zero binding.
                if (stream < 16) {
                    a.binding = stream;
                    a.format = f;
                    a.offset = off;
                    used |= 1u << stream;
                    continue;
                }
            }
        }
        // An input without a usable attribute reads binding 16. Its format follows the shader's
        // declared type, since Vulkan wants the numeric types of input and attribute to match.
        a.binding = 16;
        a.offset = 0;
        a.format = stype == GFX_TYPE_UINT   ? VK_FORMAT_R32_UINT
                   : stype == GFX_TYPE_SINT ? VK_FORMAT_R32_SINT
                                            : VK_FORMAT_R32_SFLOAT;
        zero = true;
    }
    static std::atomic<int> logged_divisor;
    // One binding is made for each stream in use, however many attributes share it.
    for (uint32_t i = 0; i < 16; i++) {
        if (!(used >> i & 1)) continue;
        VkVertexInputBindingDescription2EXT& b = v->b[v->n_bind++];
        b = VkVertexInputBindingDescription2EXT{};
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = i;
        b.stride = s->vstream[i].stride;
        // Divisor 0 steps per vertex and anything else per instance. gkey_fill stores the same
        // choice as rate 1 or 2.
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
        // With stride 0 every vertex reads the same element, so the buffer need not grow with the
        // draw.
        b.stride = 0;
        b.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
        b.divisor = 1;
    }
}

// Fills in the types a shader has to be built for: those of the vertex attributes in vs and those
// of the colour targets in fs. Either pointer may be null and is then skipped.
void vk_pipeline_answers(const VkPipeState* s, GfxShaderAnswers* vs, GfxShaderAnswers* fs) {
    if (vs) {
        memset(vs->attr_type, 0, sizeof vs->attr_type);
        for (int i = 0; i < 16; i++) {
            uint8_t t = 0;
            const uint32_t nvn = (uint32_t)nvn_field_get(s->vattr[i], VA_FMT);
            // Only the type is wanted here. An absent or unsupported format leaves it at 0.
            if (nvn) vk_vertex_format((int)nvn, &t);
            vs->attr_type[i] = t;
        }
    }
    if (fs) {
        for (int i = 0; i < 8; i++) {
            uint8_t t = 0;
            // Only pure integer formats are listed. Normalised, float and undefined ones leave the
            // type at 0.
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

// These are Vulkan's topology classes: 0 points, 1 lines, 2 triangles, 3 patches. The key holds
// the class and not the code, so a triangle list (4) and a triangle strip (5) can share a
// pipeline. Codes above 14 count as triangles, in line with vk_pipeline_topology.
uint8_t topo_class(uint32_t prim) {
    if (prim == 0) return 0;
    if (prim == 1 || prim == 2 || prim == 3 || prim == 10 || prim == 11) return 1;
    if (prim == 14) return 3;
    return 2;
}

}  // namespace

void gkey_fill(const VkPipeState* s, GKey* k) {
    // This also clears the padding. Keys are hashed and compared as bytes, so stray bytes would
    // make equal states look different.
    memset(k, 0, sizeof *k);
    k->vs = s->vs;
    k->fs = s->fs;
    k->gs = s->gs;
    k->tcs = s->tcs;
    k->tes = s->tes;
    // The patch size means nothing without a tessellation control shader, so it is left out and
    // cannot split the key.
    k->patch = s->tcs ? s->patch_size : 0;
    k->indep = (uint8_t)(P.indep != 0);

    // Each target's format once (target_count would look every one up again).
    int n = 0;
    // The assignment inside the condition is intended: it stores the format and tests it at once.
    // An unknown format stores 0 and does not raise n.
    for (int i = 0; i < 8; i++)
        if (s->color_fmt[i] && (k->color[i] = target_format(s, i))) n = i + 1;
    k->n_color = (uint8_t)n;
    if (s->depth_fmt) {
        TexVkFormat t;
        if (tex_vk_format(s->depth_fmt, &t)) {
            // A combined format fills both fields with the same value, a depth-only format just
            // the first.
            if (t.depth) k->depth = t.vk;
            if (t.stencil) k->stencil = t.vk;
        }
    }
    k->samples = s->samples ? s->samples : 1;
    k->topo_class = topo_class(s->prim);

    k->minus_w = s->depth_minus_w != 0;
    k->dsb = (uint8_t)(s->fs && P.f_dual_src ? src1_of(s, k->color, n) : 0);
    k->fbl = s->fs ? s->feedback : 0;

    // From here on, state that the device takes dynamically stays zero in the key, so draws that
    // differ only in it share a pipeline. Depth clamping is also left out where the device lacks
    // it.
    if (!P.dyn_clamp && P.f_depth_clamp) k->clamp = s->depth_clamp != 0;
    if (!P.dyn_poly) k->poly_mode = (uint8_t)polygon_mode((uint32_t)nvn_field_get(s->poly, POLY_MODE));
    if (!P.dyn_a2c) k->a2c = s->ms.a2c != 0;
    const uint32_t lop = (uint32_t)nvn_field_get(s->color, COLOR_LOGIC_OP);
    // Stored plus one, so that code 0 differs from an unused field: 0 becomes 1 and 6 becomes 7.
    // Code 3 leaves the field zero, as does a device without logic operations.
    if (P.f_logic_op && lop != 3) k->logic_op = (uint8_t)(lop + 1);

    const uint64_t en = nvn_field_get(s->color, COLOR_BLEND_EN);
    // target_wmask's answer, from what is known here already.
    const uint32_t outs = s->fs ? gfx_shader_outputs(s->fs, nullptr) : ~0u;
    for (int i = 0; i < n; i++) {
        // Blending on a format that cannot blend is dropped here, and its equation never reaches
        // the key.
        const bool blends = (en >> i & 1) && k->color[i] && blendable(k->color[i]);
        if (blends && !P.dyn_blend_en) k->blend_en |= (uint8_t)(1u << i);
        if (!P.dyn_wmask) {
            uint32_t m = s->chmask.mask >> (4 * i) & 0xF;
            // k->dsb already combines the device feature with the factor test, which spares
            // target_wmask's second search through the targets.
            if (s->fs && (!(outs >> i & 1) || (i == 1 && k->dsb))) m = 0;
            k->wmask |= m << (4 * i);
        }
        // Factors of a target that does not blend stay zero, so leftovers in its blend word do not
        // make a second pipeline.
        if (blends && !P.dyn_blend_eq) {
            const uint64_t b = s->blend[i];
            k->blend[i][0] = (uint8_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_SRC_RGB));
            k->blend[i][1] = (uint8_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_DST_RGB));
            k->blend[i][2] = (uint8_t)blend_op((uint32_t)nvn_field_get(b, BLEND_EQ_RGB));
            k->blend[i][3] = (uint8_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_SRC_A));
            k->blend[i][4] = (uint8_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_DST_A));
            k->blend[i][5] = (uint8_t)blend_op((uint32_t)nvn_field_get(b, BLEND_EQ_A));
        }
    }

    if (s->vs) {
        // The attribute types, and without dynamic vertex input the description vertex_input makes
        // (with its notes and log lines), in one pass over the inputs.
        GfxShaderIo io[32];
        const uint32_t mask = gfx_shader_inputs(s->vs, io);
        const bool desc = !P.dyn_vi;
        uint32_t used = 0;
        bool zero = false;
        // Each round takes the lowest set bit and then clears it: a mask of 5 visits locations 0
        // and 2.
        for (uint32_t m = mask; m; m &= m - 1) {
            const uint32_t L = (uint32_t)__builtin_ctz(m);
            const uint8_t stype = io[L].type;
            if (L < 16) {
                const uint32_t w = s->vattr[L];
                const uint32_t nvn = (uint32_t)nvn_field_get(w, VA_FMT);
                const uint32_t stream = (uint32_t)nvn_field_get(w, VA_STREAM);
                uint8_t ftype = 0;
                // With dynamic vertex input and a stream of 16 or more, nothing below would use
                // the format, so the lookup is skipped.
                const VkFormat f = nvn && (desc || stream < 16) ? vk_vertex_format((int)nvn, &ftype) : VK_FORMAT_UNDEFINED;
                // Two bits per location: 0 means the types agree, else the format's type plus one.
                // A type 0 format at location 2 under another shader type gives 1 << 4, or 0x10.
                // This is kept with dynamic vertex input too.
                if (f && stream < 16 && ftype != stype) k->attr_type |= (uint32_t)(ftype + 1) << (2 * L);
                if (f && desc) {
                    const uint32_t off = (uint32_t)nvn_field_get(w, VA_OFFSET);
                    if (ftype != stype) gfx_shader_answer_note(s->vs, 0, (int)L, ftype);
                    vattr_log(L, nvn, f, ftype, stype, stream, off);
                    if (stream < 16) {
                        k->attr_fmt[L] = (uint32_t)f;
                        k->attr_off[L] = off;
                        k->attr_bind[L] = (uint8_t)stream;
                        used |= 1u << stream;
                        continue;
                    }
                }
            }
            // With dynamic vertex input, attr_type is all the key holds about the inputs; formats,
            // offsets, bindings and rates stay zero.
            if (!desc) continue;
            // An input without an attribute reads the zero binding in its own type.
            k->attr_bind[L] = 16;
            k->attr_fmt[L] = (uint32_t)(stype == GFX_TYPE_UINT   ? VK_FORMAT_R32_UINT
                                        : stype == GFX_TYPE_SINT ? VK_FORMAT_R32_SINT
                                                                 : VK_FORMAT_R32_SFLOAT);
            zero = true;
        }
        for (uint32_t m = used; m; m &= m - 1) {
            const uint32_t i = (uint32_t)__builtin_ctz(m);
            // 0 means an unused stream, 1 per vertex, 2 per instance. The exact divisor and the
            // stride are not in the key, so draws that differ only in those share an entry.
            k->rate[i] = s->vstream[i].divisor ? 2 : 1;
        }
        if (zero) k->rate[16] = 1;
    }
}

uint64_t key_hash(const void* key, uint32_t size) { return nvn_hm_hash(key, size); }

// Walks one chain without a lock. The acquire load pairs with the release store in pipe_link, so
// an entry that is seen is complete up to the point of linking; its pipeline may still be
// unfinished. The hash is compared first, and the bytes settle it when two keys have the same
// hash. The index mask needs PIPE_CHAINS to be a power of two.
Pipe* pipe_find(const void* key, uint32_t size, uint64_t hash) {
    for (Pipe* p = __atomic_load_n(&pipes[hash & (PIPE_CHAINS - 1)], __ATOMIC_ACQUIRE); p; p = p->next)
        if (p->hash == hash && p->key_size == size && memcmp(p->key, key, size) == 0) return p;
    return nullptr;
}

// Null means either no entry or one not yet marked done, so a caller that must tell them apart has
// to use pipe_find. The acquire load shows everything written before pipe_mark_done.
Pipe* pipe_find_done(const void* key, uint32_t size, uint64_t hash) {
    Pipe* p = pipe_find(key, size, hash);
    return p && __atomic_load_n(&p->done, __ATOMIC_ACQUIRE) ? p : nullptr;
}

// Call this after the entry's results are written: the release store makes them visible to
// pipe_find_done. A repeated call only reads.
void pipe_mark_done(Pipe* p) {
    if (!__atomic_load_n(&p->done, __ATOMIC_RELAXED)) __atomic_store_n(&p->done, (uint8_t)1, __ATOMIC_RELEASE);
}

// Adds the entry at the head of its chain. Reading the head and storing it are separate steps, so
// callers have to take turns, or one of two new entries is lost. The hash and key must be set
// before, and stay unchanged afterwards.
void pipe_link(Pipe* p) {
    Pipe** head = &pipes[p->hash & (PIPE_CHAINS - 1)];
    // next has to be set before the entry is published, or a reader could follow an unset pointer.
    p->next = *head;
    __atomic_store_n(head, p, __ATOMIC_RELEASE);
}

// Orders 32-byte ids by their bytes, in the form that qsort and bsearch take; both arguments must
// point to 32 readable bytes.
int id_cmp(const void* a, const void* b) { return memcmp(a, b, 32); }
