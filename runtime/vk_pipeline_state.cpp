// Pipelines and shaders: the module record, its start-up and the pipeline key, as far as the
// builders need them. A stand-in: no pipeline files (the cache lives in memory, no keys are
// recorded), no vendor rules, and vertex formats for the plain NVN codes 1 to 48 only.
#include <cstring>
#include <initializer_list>

#include "cfg.h"
#include "gfx_shader.h"
#include "log.h"
#include "nvn_hmap.h"
#include "vk_formats.h"
#include "nvn_program.h"
#include "vk_pipeline_rec.h"

VkPipeModule P;
Pipe* pipes[PIPE_CHAINS];

namespace {

PlatMutex g_init_lock;
PlatOnce g_lock_once;

void locks_init(void*) {
    plat_mutex_init(&g_init_lock);
    plat_mutex_init(&P.lock);
    plat_mutex_init(&P.cache_lock);
    plat_mutex_init(&P.save_lock);
}

template <typename F>
void fetch(F* out, VkDevice d, const char* name) {
    *out = (F)vkGetDeviceProcAddr(d, name);
}

void start(VkCtx* c) {
    P.device = c->device;
    VkPhysicalDevicePushDescriptorPropertiesKHR pp{};
    pp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &pp;
    vkGetPhysicalDeviceProperties2(c->phys, &p2);
    P.max_push = pp.maxPushDescriptors;
    P.indep = P.gpl = vk_caps.gpl;
    const char* ps = cfg_get("KEZ_PUSH_STAGE");
    P.push_stage = ps && strcmp(ps, "fs") == 0 ? GFX_STAGE_FS : GFX_STAGE_VS;
    const char* vo = cfg_get("KEZ_VS_OUTS");
    P.vs_outs_all = vo && strcmp(vo, "all") == 0;

    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT e3{};
    e3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    VkPhysicalDeviceProvokingVertexFeaturesEXT pv{};
    pv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    void** tail = &f2.pNext;
    if (c->has_eds3) *tail = &e3, tail = &e3.pNext;
    if (c->has_provoking_vertex) *tail = &pv, tail = &pv.pNext;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    P.pv_last = c->has_provoking_vertex && pv.provokingVertexLast;
    P.f_logic_op = f2.features.logicOp;
    P.f_depth_clamp = f2.features.depthClamp;
    P.f_dual_src = f2.features.dualSrcBlend;
    P.f_fill_non_solid = f2.features.fillModeNonSolid;
    P.sg32_stages = vk_caps.sg_pin_stages;

    VkDevice d = c->device;
    fetch(&P.push, d, "vkCmdPushDescriptorSetKHR");
    const char* t = cfg_get("KEZ_DESC_TEMPLATE");
    if (t && strcmp(t, "0") == 0) {
        rt_log("vk_pipeline: descriptor update templates off (KEZ_DESC_TEMPLATE=0)");
    } else {
        fetch(&P.tpl_create, d, "vkCreateDescriptorUpdateTemplate");
        fetch(&P.tpl_destroy, d, "vkDestroyDescriptorUpdateTemplate");
        fetch(&P.tpl_update, d, "vkUpdateDescriptorSetWithTemplate");
        if (P.tpl_create && P.tpl_destroy && P.tpl_update) {
            P.tpl = 1;
            fetch(&P.tpl_push, d, "vkCmdPushDescriptorSetWithTemplateKHR");
        }
    }
    fetch(&P.set_vi, d, "vkCmdSetVertexInputEXT");
    P.dyn_vi = c->has_vertex_input_dynamic_state && P.set_vi;
    if (c->has_eds3) {
        fetch(&P.set_clamp, d, "vkCmdSetDepthClampEnableEXT");
        fetch(&P.set_poly, d, "vkCmdSetPolygonModeEXT");
        fetch(&P.set_blend_en, d, "vkCmdSetColorBlendEnableEXT");
        fetch(&P.set_blend_eq, d, "vkCmdSetColorBlendEquationEXT");
        fetch(&P.set_wmask, d, "vkCmdSetColorWriteMaskEXT");
        fetch(&P.set_a2c, d, "vkCmdSetAlphaToCoverageEnableEXT");
        P.dyn_clamp = e3.extendedDynamicState3DepthClampEnable && P.f_depth_clamp && P.set_clamp;
        P.dyn_poly = e3.extendedDynamicState3PolygonMode && P.set_poly;
        P.dyn_blend_en = e3.extendedDynamicState3ColorBlendEnable && P.set_blend_en;
        P.dyn_blend_eq = e3.extendedDynamicState3ColorBlendEquation && P.set_blend_eq;
        P.dyn_wmask = e3.extendedDynamicState3ColorWriteMask && P.set_wmask;
        P.dyn_a2c = e3.extendedDynamicState3AlphaToCoverageEnable && P.set_a2c;
    }
    static const VkDynamicState base[] = {
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,     VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_DEPTH_BIAS,              VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,    VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,       VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,              VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,       VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,              VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
        VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    for (VkDynamicState s : base) P.dyn[P.n_dyn++] = s;
    P.dyn[P.n_dyn++] = P.dyn_vi ? VK_DYNAMIC_STATE_VERTEX_INPUT_EXT : VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
    if (P.dyn_clamp) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT;
    if (P.dyn_poly) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_POLYGON_MODE_EXT;
    if (P.dyn_blend_en) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT;
    if (P.dyn_blend_eq) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT;
    if (P.dyn_wmask) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT;
    if (P.dyn_a2c) P.dyn[P.n_dyn++] = VK_DYNAMIC_STATE_ALPHA_TO_COVERAGE_ENABLE_EXT;

    VkPipelineCacheCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    if (vkCreatePipelineCache(d, &ci, nullptr, &P.cache) != VK_SUCCESS) P.cache = VK_NULL_HANDLE;
    rt_log("vk_pipeline: max push descriptors %u; dynamic vertex input %d, depth clamp %d, polygon mode %d, blend "
           "enable %d, blend equation %d, write mask %d, alpha to coverage %d; cache %s",
           P.max_push, P.dyn_vi, P.dyn_clamp, P.dyn_poly, P.dyn_blend_en, P.dyn_blend_eq, P.dyn_wmask, P.dyn_a2c,
           "<memory only>");
}

// NVN vertex formats 1-48: R, RG, RGB, RGBA of 8, 16 and 32 bits in their plain kinds.
VtxFmt vtx_format(uint32_t code) {
    if (code < 1 || code > 48) return {VK_FORMAT_UNDEFINED, 0};
    static const VkFormat rows[4][12] = {
        {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT, VK_FORMAT_R16_SFLOAT,
         VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT, VK_FORMAT_R16_SINT, VK_FORMAT_R32_SFLOAT,
         VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT},
        {VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_SINT,
         VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_UINT,
         VK_FORMAT_R16G16_SINT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT},
        {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8_SNORM, VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8G8B8_SINT,
         VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16G16B16_UNORM, VK_FORMAT_R16G16B16_SNORM, VK_FORMAT_R16G16B16_UINT,
         VK_FORMAT_R16G16B16_SINT, VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_SINT},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT,
         VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
         VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32G32B32A32_SFLOAT,
         VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT}};
    static const uint8_t types[12] = {0, 0, 2, 1, 0, 0, 0, 2, 1, 0, 2, 1};
    return {rows[(code - 1) / 12][(code - 1) % 12], types[(code - 1) % 12]};
}

}  // namespace

int ensure_init() {
    if (P.ready) return 1;
    plat_once(&g_lock_once, locks_init, nullptr);
    plat_mutex_lock(&g_init_lock);
    if (!P.ready && vk_init()) {
        start(vk_ctx());
        __atomic_store_n(&P.ready, 1, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&g_init_lock);
    return P.ready;
}

VkPrimitiveTopology vk_pipeline_topology(int prim) {
    static const VkPrimitiveTopology t[15] = {
        VK_PRIMITIVE_TOPOLOGY_POINT_LIST,     VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
        VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,     VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,  VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,   VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,
        VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY,
        VK_PRIMITIVE_TOPOLOGY_PATCH_LIST};
    return prim >= 0 && prim <= 14 ? t[prim] : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

int target_count(const VkPipeState* s) {
    for (int i = 7; i >= 0; i--)
        if (s->color_fmt[i]) return i + 1;
    return 0;
}

VkFormat target_format(const VkPipeState* s, int i) {
    TexVkFormat f{};
    if (!s->color_fmt[i] || !tex_vk_format(s->color_fmt[i], &f)) return VK_FORMAT_UNDEFINED;
    return f.vk;
}

int blendable(VkFormat f) {
    VkCtx* c = vk_ctx();
    if (!c || !f) return 0;
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(c->phys, f, &p);
    return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) != 0;
}

VkBlendFactor blend_factor(uint32_t f) {
    static const VkBlendFactor first[11] = {
        VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,           VK_BLEND_FACTOR_SRC_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_DST_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE};
    if (f >= 1 && f <= 11) return first[f - 1];
    switch (f) {
        case 16: return VK_BLEND_FACTOR_SRC1_COLOR;
        case 17: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
        case 18: return VK_BLEND_FACTOR_SRC1_ALPHA;
        case 19: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
        case 97: return VK_BLEND_FACTOR_CONSTANT_COLOR;
        case 98: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
        case 99: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
        case 100: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
        default: return VK_BLEND_FACTOR_ONE;
    }
}

VkBlendOp blend_op(uint32_t e) { return e >= 1 && e <= 5 ? (VkBlendOp)(e - 1) : VK_BLEND_OP_ADD; }

VkPolygonMode polygon_mode(uint32_t m) {
    if (!P.f_fill_non_solid) return VK_POLYGON_MODE_FILL;
    return m == 0 ? VK_POLYGON_MODE_POINT : m == 1 ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
}

int uses_src1(const VkPipeState* s) {
    const int n = target_count(s);
    for (int i = 0; i < n; i++) {
        const VkFormat f = target_format(s, i);
        if (!(nvn_field_get(s->color, COLOR_BLEND_EN) >> i & 1) || !f || !blendable(f)) continue;
        const uint64_t b = s->blend[i];
        for (uint32_t x : {(uint32_t)nvn_field_get(b, BLEND_SRC_RGB), (uint32_t)nvn_field_get(b, BLEND_DST_RGB), (uint32_t)nvn_field_get(b, BLEND_SRC_A), (uint32_t)nvn_field_get(b, BLEND_DST_A)})
            if (x >= 16 && x <= 19) return 1;
    }
    return 0;
}

uint32_t target_wmask(const VkPipeState* s, int i) {
    uint32_t m = s->chmask.mask >> (4 * i) & 15;
    if (s->fs) {
        if (!(gfx_shader_outputs(s->fs, nullptr) >> i & 1)) m = 0;
        if (i == 1 && P.f_dual_src && uses_src1(s)) m = 0;
    }
    return m;
}

void vertex_input(const VkPipeState* s, VtxInput* v) {
    memset(v, 0, sizeof *v);
    GfxShaderIo io[32];
    const uint32_t ins = gfx_shader_inputs(s->vs, io);
    uint32_t used = 0;
    int zero = 0;
    for (uint32_t L = 0; L < 32; L++) {
        if (!(ins >> L & 1)) continue;
        VkVertexInputAttributeDescription2EXT& a = v->a[v->n_attr++];
        a = {};
        a.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
        a.location = L;
        const uint32_t va = L < 16 ? s->vattr[L] : 0;
        const VtxFmt f = vtx_format((uint32_t)nvn_field_get(va, VA_FMT));
        if (L < 16 && f.vk && (uint32_t)nvn_field_get(va, VA_STREAM) < 16) {
            a.binding = (uint32_t)nvn_field_get(va, VA_STREAM);
            a.format = f.vk;
            a.offset = (uint32_t)nvn_field_get(va, VA_OFFSET);
            used |= 1u << a.binding;
        } else {
            a.binding = 16;
            a.format = io[L].type == GFX_TYPE_UINT   ? VK_FORMAT_R32_UINT
                       : io[L].type == GFX_TYPE_SINT ? VK_FORMAT_R32_SINT
                                                     : VK_FORMAT_R32_SFLOAT;
            zero = 1;
        }
    }
    for (uint32_t i = 0; i < 16; i++) {
        if (!(used >> i & 1)) continue;
        VkVertexInputBindingDescription2EXT& b = v->b[v->n_bind++];
        b = {};
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = i;
        b.stride = s->vstream[i].stride;
        b.inputRate = s->vstream[i].divisor ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX;
        b.divisor = 1;
    }
    if (zero) {
        VkVertexInputBindingDescription2EXT& b = v->b[v->n_bind++];
        b = {};
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = 16;
        b.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
        b.divisor = 1;
    }
}

void gkey_fill(const VkPipeState* s, GKey* k) {
    memset(k, 0, sizeof *k);
    k->vs = s->vs, k->fs = s->fs, k->gs = s->gs, k->tcs = s->tcs, k->tes = s->tes;
    k->patch = s->tcs ? s->patch_size : 0;
    k->indep = (uint8_t)P.indep;
    k->n_color = (uint8_t)target_count(s);
    for (int i = 0; i < k->n_color; i++) k->color[i] = target_format(s, i);
    if (s->depth_fmt) {
        TexVkFormat f{};
        if (tex_vk_format(s->depth_fmt, &f)) {
            const VkFormat d = f.vk;
            const int has_s = d == VK_FORMAT_S8_UINT || d == VK_FORMAT_D16_UNORM_S8_UINT ||
                              d == VK_FORMAT_D24_UNORM_S8_UINT || d == VK_FORMAT_D32_SFLOAT_S8_UINT;
            if (d != VK_FORMAT_S8_UINT) k->depth = d;
            if (has_s) k->stencil = d;
        }
    }
    k->samples = s->samples ? s->samples : 1;
    const uint32_t p = s->prim;
    k->topo_class = p == 0 ? 0 : (p <= 3 || p == 10 || p == 11) ? 1 : p == 14 ? 3 : 2;
    k->minus_w = s->depth_minus_w != 0;
    k->dsb = s->fs && P.f_dual_src ? (uint8_t)uses_src1(s) : 0;
    k->fbl = s->fs ? s->feedback : 0;
    if (!P.dyn_clamp) k->clamp = P.f_depth_clamp ? s->depth_clamp : 0;
    if (!P.dyn_poly) k->poly_mode = (uint8_t)polygon_mode((uint32_t)nvn_field_get(s->poly, POLY_MODE));
    if (!P.dyn_a2c) k->a2c = s->ms.a2c != 0;
    if (P.f_logic_op && nvn_field_get(s->color, COLOR_LOGIC_OP) != 3) k->logic_op = (uint8_t)(nvn_field_get(s->color, COLOR_LOGIC_OP) + 1);
    for (int i = 0; i < k->n_color; i++) {
        const VkFormat f = k->color[i];
        const int blends = (nvn_field_get(s->color, COLOR_BLEND_EN) >> i & 1) && f && blendable(f);
        if (!P.dyn_blend_en && blends) k->blend_en |= 1u << i;
        if (!P.dyn_wmask) k->wmask |= target_wmask(s, i) << (4 * i);
        if (!P.dyn_blend_eq && blends) {
            const uint64_t b = s->blend[i];
            const uint8_t row[6] = {(uint8_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_SRC_RGB)), (uint8_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_DST_RGB)),
                                    (uint8_t)blend_op((uint32_t)nvn_field_get(b, BLEND_EQ_RGB)),      (uint8_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_SRC_A)),
                                    (uint8_t)blend_factor((uint32_t)nvn_field_get(b, BLEND_DST_A)),   (uint8_t)blend_op((uint32_t)nvn_field_get(b, BLEND_EQ_A))};
            memcpy(k->blend[i], row, 6);
        }
    }
    GfxShaderIo io[32];
    const uint32_t ins = gfx_shader_inputs(s->vs, io);
    for (uint32_t L = 0; L < 16; L++) {
        const VtxFmt f = vtx_format((uint32_t)nvn_field_get(s->vattr[L], VA_FMT));
        if (!(ins >> L & 1) || !f.vk || (uint32_t)nvn_field_get(s->vattr[L], VA_STREAM) >= 16) continue;
        if (f.type != io[L].type) k->attr_type |= (uint32_t)(f.type + 1) << (2 * L);
    }
    if (!P.dyn_vi) {
        VtxInput v;
        vertex_input(s, &v);
        for (uint32_t i = 0; i < v.n_attr; i++) {
            k->attr_fmt[v.a[i].location] = v.a[i].format;
            k->attr_off[v.a[i].location] = v.a[i].offset;
            k->attr_bind[v.a[i].location] = (uint8_t)v.a[i].binding;
        }
        for (uint32_t i = 0; i < v.n_bind; i++)
            k->rate[v.b[i].binding] = v.b[i].inputRate == VK_VERTEX_INPUT_RATE_INSTANCE ? 2 : 1;
    }
}

uint64_t key_hash(const void* key, uint32_t size) { return nvn_hm_hash(key, size); }

Pipe* pipe_find(const void* key, uint32_t size, uint64_t h) {
    for (Pipe* p = pipes[h & (PIPE_CHAINS - 1)]; p; p = p->next)
        if (p->hash == h && p->key_size == size && memcmp(p->key, key, size) == 0) return p;
    return nullptr;
}

void pipe_link(Pipe* p) {
    p->next = pipes[p->hash & (PIPE_CHAINS - 1)];
    pipes[p->hash & (PIPE_CHAINS - 1)] = p;
}

// No keys file here.
void keys_note(const VkPipeState*) {}

int vk_pipeline_vertex_input_dynamic() { return ensure_init() ? P.dyn_vi : 0; }

VkFormat vk_vertex_format(int nvn_format, uint8_t* type) {
    const VtxFmt f = vtx_format((uint32_t)nvn_format);
    if (type) *type = f.vk ? f.type : 0;
    return f.vk;
}

void vk_pipe_state_defaults(VkPipeState* s) {
    memset(s, 0, sizeof *s);
    s->samples = 1;
    s->prim = 4;
    for (uint64_t i = 0; i < 8; i++) s->blend[i] = nvn_field_put(NVN_BLEND_DEFAULT, BLEND_TARGET, i);
    s->color = NVN_COLOR_DEFAULT;
    s->chmask.mask = 0xffffffffu;
    s->ms.enable = 1;
    s->poly = NVN_POLY_DEFAULT;
    s->ds = NVN_DS_DEFAULT;
}
