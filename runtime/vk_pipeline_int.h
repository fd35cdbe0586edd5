// Pipelines and shaders: what the pipeline module's files share and nothing else includes. The
// module record P with what start-up decided, the pipeline key and table, the packed-word
// decoders and the mapping helpers.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "platform/platform.h"
#include "vk.h"
#include "vk_pipeline.h"

// Holds what the module uses to turn a draw into a pipeline: decoders for bit fields in NVN state
// words, the record P of device features and entry points, and the table of pipelines. ensure_init
// has to succeed before P is relied on. A draw's state goes through gkey_fill into a GKey, which
// key_hash and pipe_find look up in the table, while vertex_input makes the vertex description for
// the same state.
struct GfxShader;

inline constexpr uint32_t NVN_PRIM_PATCHES = 14;

// ---- packed state words ----
inline uint32_t poly_cull(uint32_t p) { return p & 3; }
inline uint32_t poly_front_ccw(uint32_t p) { return p >> 2 & 1; }
inline uint32_t poly_mode(uint32_t p) { return p >> 3 & 3; }
inline uint32_t poly_offset_en(uint32_t p) { return p >> 5 & 7; }
// The depth-stencil fields are packed from bit 0 upwards and end at bit 38, hence the 64-bit word.
// For d = 0x1F, ds_dt and ds_dw give 1, ds_df gives 7 and ds_st gives 0.
inline uint32_t ds_dt(uint64_t d) { return d & 1; }
inline uint32_t ds_dw(uint64_t d) { return d >> 1 & 1; }
inline uint32_t ds_df(uint64_t d) { return d >> 2 & 15; }
inline uint32_t ds_st(uint64_t d) { return d >> 6 & 1; }
inline uint32_t ds_sf_f(uint64_t d) { return d >> 7 & 15; }
inline uint32_t ds_sf_b(uint64_t d) { return d >> 11 & 15; }
inline uint32_t ds_fail_f(uint64_t d) { return d >> 15 & 15; }
inline uint32_t ds_zfail_f(uint64_t d) { return d >> 19 & 15; }
inline uint32_t ds_zpass_f(uint64_t d) { return d >> 23 & 15; }
inline uint32_t ds_fail_b(uint64_t d) { return d >> 27 & 15; }
inline uint32_t ds_zfail_b(uint64_t d) { return d >> 31 & 15; }
inline uint32_t ds_zpass_b(uint64_t d) { return d >> 35 & 15; }
// Bits 0 to 2 are skipped. A factor needs all seven bits, because blend_factor knows codes up to
// 100.
inline uint32_t blend_src_rgb(uint64_t b) { return b >> 3 & 127; }
inline uint32_t blend_dst_rgb(uint64_t b) { return b >> 10 & 127; }
inline uint32_t blend_src_a(uint64_t b) { return b >> 17 & 127; }
inline uint32_t blend_dst_a(uint64_t b) { return b >> 24 & 127; }
inline uint32_t blend_eq_rgb(uint64_t b) { return b >> 31 & 7; }
inline uint32_t blend_eq_a(uint64_t b) { return b >> 34 & 7; }
inline uint32_t color_blend_en(uint32_t c) { return c & 255; }
inline uint32_t color_logic_op(uint32_t c) { return c >> 8 & 15; }
inline uint32_t va_fmt(uint32_t v) { return v & 255; }
inline uint32_t va_offset(uint32_t v) { return v >> 8 & 0x7ffff; }
// No mask is needed, as only five bits remain above the 19-bit offset. The result can be 16 to 31,
// which is beyond the 16 vertex streams, so users check it.
inline uint32_t va_stream(uint32_t v) { return v >> 27; }

// ---- the module record ----
struct PipeModule {
    volatile int ready;
    PlatMutex lock;
    VkDevice device;
    VkPipelineCache cache;
    uint32_t max_push;
    int indep, gpl;
    int push_stage;  // GFX_STAGE_VS or GFX_STAGE_FS
    int vs_outs_all;
    // Where a dyn_ flag is set, gkey_fill leaves the matching state out of the key, and that state
    // has to be recorded per draw instead.
    int dyn_vi, dyn_clamp, dyn_poly, dyn_blend_en, dyn_blend_eq, dyn_wmask, dyn_a2c;
    int f_logic_op, f_depth_clamp, f_fill_non_solid, f_dual_src, pv_last;
    VkShaderStageFlags sg32_stages;
    VkDynamicState dyn[32];
    uint32_t n_dyn;
    PFN_vkCmdPushDescriptorSetKHR push;
    int tpl;
    PFN_vkCreateDescriptorUpdateTemplate tpl_create;
    PFN_vkDestroyDescriptorUpdateTemplate tpl_destroy;
    PFN_vkUpdateDescriptorSetWithTemplate tpl_update;
    PFN_vkCmdPushDescriptorSetWithTemplateKHR tpl_push;
    PFN_vkCmdSetVertexInputEXT set_vi;
    PFN_vkCmdSetDepthClampEnableEXT set_clamp;
    PFN_vkCmdSetPolygonModeEXT set_poly;
    PFN_vkCmdSetColorBlendEnableEXT set_blend_en;
    PFN_vkCmdSetColorBlendEquationEXT set_blend_eq;
    PFN_vkCmdSetColorWriteMaskEXT set_wmask;
    PFN_vkCmdSetAlphaToCoverageEnableEXT set_a2c;
    VkPipeStats stats;
};
extern PipeModule P;
// Serialises every use of the module's VkPipelineCache; innermost.
extern PlatMutex cache_lock;

// 1 when the module is up (starting it on the first call).
int ensure_init();

// ---- keys ----
struct GKey {
    // Shaders count by address, not by content. Keys are compared as raw bytes, padding included,
    // so a key has to be zeroed before it is filled.
    const GfxShader *vs, *fs, *gs, *tcs, *tes;
    uint32_t color[8];
    uint32_t depth, stencil;
    uint8_t n_color, samples, topo_class, minus_w, clamp, poly_mode, a2c, logic_op, blend_en, dsb, fbl, patch;
    uint32_t wmask;
    uint8_t blend[8][6];
    uint32_t attr_fmt[32], attr_off[32];
    uint8_t attr_bind[32];
    uint8_t rate[17];
    uint8_t indep;
    uint8_t pad2[2];
    uint32_t attr_type;
};

struct VtxInput {
    // Only the first n_attr and n_bind entries are valid. The 17 bindings are 16 streams and the
    // zero binding.
    uint32_t n_attr, n_bind;
    VkVertexInputAttributeDescription2EXT a[32];
    VkVertexInputBindingDescription2EXT b[17];
};

struct Layout;
struct PipeJob;
// One entry of the pipeline table; never removed.
struct Pipe {
    Pipe* next;
    uint64_t hash;
    VkPipeInfo info;
    VkPipeBinding* bindings;
    int building;
    PipeJob* job;
    const Layout* lay;
    VkPipeline fast;
    uint8_t fast_tried;
    uint32_t key_size;
    // The key's key_size bytes follow the record in the same allocation, so sizeof(Pipe) alone is
    // too small for an entry.
    uint8_t key[];
};
extern Pipe* pipes[4096];

void gkey_fill(const VkPipeState* s, GKey* k);
uint64_t key_hash(const void* key, uint32_t size);
Pipe* pipe_find(uint64_t h, const void* key, uint32_t size);
void vertex_input(const VkPipeState* s, VtxInput* v);
void keys_note(const VkPipeState* s);

int target_count(const VkPipeState* s);
VkFormat target_format(const VkPipeState* s, int i);
int blendable(VkFormat f);
VkBlendFactor blend_factor(uint32_t f);
VkBlendOp blend_op(uint32_t e);
VkPolygonMode polygon_mode(uint32_t m);
VkColorComponentFlags target_wmask(const VkPipeState* s, int i);
int uses_src1(const VkPipeState* s);
