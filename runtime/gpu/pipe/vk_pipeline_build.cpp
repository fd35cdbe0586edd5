// Pipelines and shaders: graphics and compute pipeline creation. The descriptor bindings of a
// pipeline's stages, the cached descriptor set layouts, pipeline layouts and update templates
// (`layouts`), the table miss that checks and builds a graphics state, compute pipelines, and the
// vertex output union of each vertex shader (`VO`) that two-set layouts need.
//
// Locks, in order: the module lock (`lock` of P) guards `layouts`, the pipeline table and the
// statistics; a build at a table miss runs under it, so every other lookup waits for it. `VO` has a
// lock of its own, taken inside the module lock or alone. `cache_lock` is innermost: creations
// with the module's VkPipelineCache hold it shared (the driver guards the cache itself, which is
// made without external synchronisation, so builds on several workers run at once), the cache read
// of the pipeline files exclusively (its size and then its data must agree). Creations without the
// cache take no lock.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/pipe/gfx_shader.h"
#include "base/log.h"
#include "base/perf.h"
#include "platform/platform.h"
#include "base/spirv_words.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "gpu/pipe/vk_pipeline_spirv.h"

// A cached layout; never freed.
struct Layout {
    // Next layout in the same bucket of `g_layouts`; the low 8 bits of `hash` pick the bucket.
    Layout* next;
    uint64_t hash;
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    // Set when the first set was made for push descriptors, so its descriptors are pushed into the
    // command buffer and no set is allocated; `push1` says the same of the second set.
    int push;
    uint32_t n;  // bindings in all sets
    // Null in a one-set layout. A non-null value is the test for a two-set layout throughout, so a
    // pair needs a real handle here even when its fragment side has no bindings.
    VkDescriptorSetLayout set1;
    int push1;
    // Splits `b`: entries 0 to n0-1 belong to set 0 and n0 to n-1 to set 1. It stays 0 in a
    // one-set layout, where the whole list is set 0.
    uint32_t n0;  // set-0 bindings of a two-set layout
    // One per set, null where `make_tpl` made none; such a set has to be written with write
    // structs.
    VkDescriptorUpdateTemplate tpl[2];
    // Made on first request by `vk_pipeline_layout_half` and kept here afterwards.
    VkPipelineLayout half[2];  // a two-set layout with only set 0 or set 1, for libraries
    // Sorted by binding number within each set, so equal layouts have equal lists and can be
    // compared byte for byte.
    VkDescriptorSetLayoutBinding b[];  // n entries
};

namespace {

// Limit for the bindings of one pipeline, both sets counted together. Arrays on the stack and in
// `Bindings` have this size, so a list must be checked against it before it grows.
constexpr uint32_t MAX_BINDINGS = 128;
constexpr uint32_t PRIM_PATCHES = 14;  // NVN_DRAW_PRIMITIVE_PATCHES
constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
// A start value other than `FNV_BASIS`, so a two-set layout and a one-set layout with similar
// bindings begin their hashes apart. The lookups still test `set1` and don't rely on this.
constexpr uint64_t PAIR_BASIS = 0x83cf868f908138f3ull;
// On 64-bit targets `VkDescriptorBufferInfo` and `VkDescriptorImageInfo` both take 24 bytes, and a
// texel buffer view handle fits in the same slot, so one stride serves all descriptor types used
// here.
constexpr uint32_t SLOT_BYTES = 24;  // one descriptor in a template's data

// The bindings of a pipeline under construction.
struct Bindings {
    uint32_t n;
    // `b` is what Vulkan gets and `pb` is what the pipeline's user gets. Entry i of both describes
    // the same binding, so whatever moves one has to move the other.
    VkDescriptorSetLayoutBinding b[MAX_BINDINGS];
    VkPipeBinding pb[MAX_BINDINGS];
};

Layout* g_layouts[256];

// FNV-1a over n bytes. The running hash goes in and comes out, so several pieces can be chained by
// passing the result on.
uint64_t fnv_bytes(uint64_t h, const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * FNV_PRIME;
    return h;
}

uint64_t fnv_u32(uint64_t h, uint32_t v) {
    // Splits the value low byte first, so the hash does not depend on the byte order of the host.
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return fnv_bytes(h, b, 4);
}

VkShaderStageFlags stage_bit(int stage) {
    switch (stage) {
        case GFX_STAGE_VS: return VK_SHADER_STAGE_VERTEX_BIT;
        case GFX_STAGE_TCS: return VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
        case GFX_STAGE_TES: return VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
        case GFX_STAGE_GS: return VK_SHADER_STAGE_GEOMETRY_BIT;
        case GFX_STAGE_FS: return VK_SHADER_STAGE_FRAGMENT_BIT;
        // Anything that is not one of the five graphics stages counts as compute, so graphics
        // callers check their stages first (`stage_mismatch`).
        default: return VK_SHADER_STAGE_COMPUTE_BIT;
    }
}

void log_once(std::atomic<int>* flag, const char* fmt, ...) RT_PRINTF(2, 3);
void log_once(std::atomic<int>* flag, const char* fmt, ...) {
    // The atomic exchange lets exactly one caller through, even when several workers get here
    // together. Later messages under the same flag are dropped, also when their arguments differ.
    if (flag->exchange(1)) return;
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in it is not read as a format
    // again.
    rt_log("%s", msg);
}

std::atomic<int> g_once_separate, g_once_tpl, g_once_varying, g_once_add_outputs, g_once_src1, g_once_rewrite,
    g_once_union_full, g_once_union_type, g_once_outs_cap;

// ---- bindings ----

// 1 + the highest binding a shader uses (a resource at b with count c covers b..b+c-1); 1 without
// resources.
uint32_t binding_span(const GfxShader* sh) {
    uint32_t top = 1;
    for (int kind = 0; kind < GFX_RES_KINDS; kind++) {
        const GfxShaderRes* r = nullptr;
        const int n = gfx_shader_resources(sh, kind, &r);
        for (int i = 0; i < n; i++) {
            // A resource at binding 3 with count 4 covers 3 to 6 and gives an end of 7. A count of
            // 0 is taken as 1, as in `add_stage`.
            const uint32_t end = (uint32_t)r[i].binding + (r[i].count ? r[i].count : 1);
            if (end > top) top = end;
        }
    }
    return top;
}

// The middle stages present (tessellation control, evaluation, geometry), the binding offset of
// each and of the fragment shader, for one-set layouts: each stage's own binding 0 stays on the
// shared binding 0, its others move past those of the stages before it.
int mid_stages(const VkPipeState* s, const GfxShader* mid[3], uint32_t off[3], uint32_t* fs_off) {
    // Pipeline order. `create_graphics` and `pipe_miss` both take their middle stages and offsets
    // from here, which keeps the numbers in the patched code and in the layout the same.
    const GfxShader* order[3] = {s->tcs, s->tes, s->gs};
    // The span includes binding 0, which does not move, hence the -1. With a vertex span of 4
    // (bindings 0 to 3) the offset is 3, so the next stage's binding 1 becomes 4. If that stage
    // has a span of 3, it adds 2, and binding 1 of the stage after it becomes 6.
    uint32_t o = binding_span(s->vs) - 1;
    int n = 0;
    for (const GfxShader* m : order) {
        if (!m) continue;
        mid[n] = m;
        off[n] = o;
        o += binding_span(m) - 1;
        n++;
    }
    *fs_off = o;
    return n;
}

VkDescriptorType descriptor_type(int kind, const GfxShaderRes& r) {
    switch (kind) {
        case GFX_RES_UBO: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        case GFX_RES_SSBO: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case GFX_RES_TEX:
            // Type 2 marks a resource backed by a texel buffer, for textures here and for images
            // below. It is tested before `separate`, so a buffer texture does not become a sampled
            // image.
            if (r.type == 2) return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
            if (r.separate) {
                log_once(&g_once_separate, "vk_pipeline: a separate texture handle: bound as SAMPLED_IMAGE");
                return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            }
            return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        default:
            return r.type == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
}

// Adds a shader's resources at offset off; 0 when B would pass 128 entries or a resource claims
// binding 0, which every stage shares for its uniform buffer.
int add_stage(Bindings* B, const GfxShader* sh, uint32_t off) {
    const int stage = gfx_shader_stage(sh);
    const VkShaderStageFlags bit = stage_bit(stage);
    // The first stage creates the shared binding 0, even if the shader has no resources; later
    // stages only add their bit to it. A list that went through here once therefore has at least
    // one entry.
    if (B->n == 0) {
        B->b[0] = {};
        B->b[0].binding = 0;
        B->b[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        B->b[0].descriptorCount = 1;
        B->b[0].stageFlags = bit;
        B->pb[0] = {};
        // Names just the stage that came first; `stages` below collects the bits of all stages
        // that share the buffer. `res` stays null, as no reflected resource belongs to this entry.
        B->pb[0].stage = (uint8_t)stage;
        B->pb[0].kind = 4;
        B->pb[0].type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        B->pb[0].count = 1;
        B->pb[0].stages = bit;
        B->n = 1;
    } else {
        B->b[0].stageFlags |= bit;
        B->pb[0].stages |= bit;
    }
    for (int kind = 0; kind < GFX_RES_KINDS; kind++) {
        const GfxShaderRes* r = nullptr;
        const int n = gfx_shader_resources(sh, kind, &r);
        for (int i = 0; i < n; i++) {
            // Tested before the entry is written, so the list cannot run past its end. On 0 the
            // list is left partly filled and the caller must drop it. Two resources with the same
            // number pass here and are caught in `bindings_sort`.
            if (r[i].binding == 0 || B->n >= MAX_BINDINGS) return 0;
            const uint16_t count = r[i].count ? r[i].count : 1;
            VkDescriptorSetLayoutBinding& b = B->b[B->n];
            VkPipeBinding& p = B->pb[B->n];
            b = {};
            // The shader's code has to be shifted by the same offset before its module is made, or
            // the module and the layout would disagree on the number.
            b.binding = off + r[i].binding;
            b.descriptorType = descriptor_type(kind, r[i]);
            b.descriptorCount = count;
            b.stageFlags = bit;
            p = {};
            p.binding = (uint16_t)b.binding;
            p.stage = (uint8_t)stage;
            p.kind = (uint8_t)kind;
            p.type = b.descriptorType;
            p.count = count;
            p.stages = bit;
            // Points into the shader's own reflection. `pipe_add` copies this pointer into the
            // table entry, so the reflection has to stay valid as long as the entry is used.
            p.res = &r[i];
            B->n++;
        }
    }
    return 1;
}

// Sorts B by binding (both lists) and hashes it from h; -1 when two entries share a binding,
// else the total descriptor count.
int64_t bindings_sort(Bindings* B, uint64_t* h) {
    // Insertion sort, enough for at most 128 entries. Both lists shift in step, so index i goes on
    // naming the same binding in each.
    for (uint32_t i = 1; i < B->n; i++) {
        const VkDescriptorSetLayoutBinding b = B->b[i];
        const VkPipeBinding p = B->pb[i];
        uint32_t j = i;
        for (; j > 0 && B->b[j - 1].binding > b.binding; j--) {
            B->b[j] = B->b[j - 1];
            B->pb[j] = B->pb[j - 1];
        }
        B->b[j] = b;
        B->pb[j] = p;
    }
    int64_t total = 0;
    for (uint32_t i = 0; i < B->n; i++) {
        // After the sort, equal numbers are neighbours, so one comparison per entry finds a
        // duplicate. The hash is only partly updated at that point and must not be used.
        if (i > 0 && B->b[i].binding == B->b[i - 1].binding) return -1;
        *h = fnv_u32(*h, B->b[i].binding);
        *h = fnv_u32(*h, (uint32_t)B->b[i].descriptorType);
        *h = fnv_u32(*h, B->b[i].descriptorCount);
        *h = fnv_u32(*h, B->b[i].stageFlags);
        // Counts descriptors and not bindings: three bindings with counts 1, 4 and 1 give 6. This
        // is the number compared with the device's push descriptor limit.
        total += B->b[i].descriptorCount;
    }
    return total;
}

// The update template of one set: one 24-byte slot per descriptor in binding order. None when
// the set is empty, templates are off, or a pushed set has no template push to go through.
VkDescriptorUpdateTemplate make_tpl(const VkDescriptorSetLayoutBinding* b, uint32_t n, VkDescriptorSetLayout sl,
                                    int push, VkPipelineLayout pl, uint32_t set) {
    if (n == 0 || !P.tpl || (push && !P.tpl_push)) return VK_NULL_HANDLE;
    VkDescriptorUpdateTemplateEntry e[MAX_BINDINGS];
    uint32_t offset = 0;
    int compute = 0;
    for (uint32_t i = 0; i < n; i++) {
        e[i] = {};
        e[i].dstBinding = b[i].binding;
        e[i].dstArrayElement = 0;
        e[i].descriptorCount = b[i].descriptorCount;
        e[i].descriptorType = b[i].descriptorType;
        // Offsets follow the running number of descriptors, not the binding number, so gaps in the
        // numbering take no room. Counts 1, 4 and 1 give offsets 0, 24 and 120. Code that fills
        // the data has to walk the bindings in the same order.
        e[i].offset = (size_t)offset * SLOT_BYTES;
        e[i].stride = SLOT_BYTES;
        offset += b[i].descriptorCount;
        // The lists from `compute_miss` carry the compute bit alone and those from `pipe_miss`
        // carry none, so one entry with that bit settles the bind point.
        compute |= (b[i].stageFlags & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
    }
    VkDescriptorUpdateTemplateCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
    ci.descriptorUpdateEntryCount = n;
    ci.pDescriptorUpdateEntries = e;
    ci.pipelineBindPoint = compute ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS;
    // A push template has no set object behind it, so Vulkan wants the pipeline layout and the set
    // number. A template for allocated sets needs the set layout alone.
    if (push) {
        ci.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR;
        ci.pipelineLayout = pl;
        ci.set = set;
    } else {
        ci.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
        ci.descriptorSetLayout = sl;
    }
    VkDescriptorUpdateTemplate t = VK_NULL_HANDLE;
    if (P.tpl_create(P.device, &ci, nullptr, &t) != VK_SUCCESS) {
        log_once(&g_once_tpl, "vk_pipeline: descriptor update template creation failed: that set is written with "
                              "write structs");
        return VK_NULL_HANDLE;
    }
    return t;
}

// An n of 0 is valid and gives an empty set layout. `layout_pair` relies on this when there is no
// fragment shader: set 1 is then empty but still has a handle.
VkDescriptorSetLayout make_set(const VkDescriptorSetLayoutBinding* b, uint32_t n, int push) {
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.flags = push ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    ci.bindingCount = n;
    ci.pBindings = b;
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(P.device, &ci, nullptr, &sl) != VK_SUCCESS) return VK_NULL_HANDLE;
    return sl;
}

Layout* layout_alloc(const Bindings* B) {
    // Zeroed memory, so `layout_undo` can tell the handles that exist from those not made yet.
    Layout* l = (Layout*)calloc(1, sizeof(Layout) + sizeof(VkDescriptorSetLayoutBinding) * (B->n ? B->n : 1));
    if (!l) return nullptr;
    l->n = B->n;
    memcpy(l->b, B->b, sizeof(VkDescriptorSetLayoutBinding) * B->n);
    return l;
}

// Puts the layout at the head of its bucket. Called as the last step, once all required handles
// exist, because from here on other states can find and share it. A layout that pushes is counted
// once in `push_layouts`.
void layout_publish(Layout* l) {
    l->next = g_layouts[l->hash & 255];
    g_layouts[l->hash & 255] = l;
    P.stats.layouts++;
    if (l->push || l->push1) P.stats.push_layouts++;
}

// Frees a layout that was not published yet. Null handles are skipped, so it can be called after
// any step of the construction. A published layout must not come here, since table entries and the
// bucket chain point at it.
void layout_undo(Layout* l) {
    for (VkDescriptorUpdateTemplate t : l->tpl)
        if (t) P.tpl_destroy(P.device, t, nullptr);
    for (VkPipelineLayout h : l->half)
        if (h) vkDestroyPipelineLayout(P.device, h, nullptr);
    if (l->layout) vkDestroyPipelineLayout(P.device, l->layout, nullptr);
    if (l->set) vkDestroyDescriptorSetLayout(P.device, l->set, nullptr);
    if (l->set1) vkDestroyDescriptorSetLayout(P.device, l->set1, nullptr);
    free(l);
}

// The cached one-set layout of B (sorted here), or null.
Layout* layout_get(Bindings* B) {
    uint64_t h = FNV_BASIS;
    const int64_t total = bindings_sort(B, &h);
    // Two resources claimed the same binding; nothing is cached and the caller refuses the state.
    if (total < 0) return nullptr;
    // The hash only preselects; the bindings themselves decide. The bytes can be compared because
    // `add_stage` clears each entry before filling it, so the immutable sampler pointer is null in
    // all of them. The `set1` test keeps two-set layouts out.
    for (Layout* l = g_layouts[h & 255]; l; l = l->next)
        if (l->hash == h && !l->set1 && l->n == B->n && memcmp(l->b, B->b, sizeof(B->b[0]) * B->n) == 0) return l;
    Layout* l = layout_alloc(B);
    if (!l) return nullptr;
    l->hash = h;
    // The set is pushed when all its descriptors fit the limit. Binding 0 makes the total at least
    // 1, so a `max_push` of 0 turns pushing off.
    l->push = (int64_t)P.max_push >= total;
    l->set = make_set(B->b, B->n, l->push);
    // Frees the half-made layout and returns null. As it was not published, another state with the
    // same bindings tries the creation again.
    if (!l->set) return layout_undo(l), nullptr;
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &l->set;
    if (vkCreatePipelineLayout(P.device, &ci, nullptr, &l->layout) != VK_SUCCESS) {
        // After a failed call Vulkan does not promise what the output handle holds, so it is
        // cleared before `layout_undo` decides what to destroy.
        l->layout = VK_NULL_HANDLE;
        return layout_undo(l), nullptr;
    }
    l->tpl[0] = make_tpl(l->b, l->n, l->set, l->push, l->layout, 0);
    layout_publish(l);
    return l;
}

// The cached two-set stage-independent layout: vertex bindings B in set 0, fragment bindings F in
// set 1 (appended to B here), or null.
Layout* layout_pair(Bindings* B, Bindings* F) {
    uint64_t h = PAIR_BASIS;
    const int64_t tb = bindings_sort(B, &h);
    // Marks the end of set 0 in the hashed bytes, so a binding moved from the end of set 0 to the
    // start of set 1 changes the input of the hash.
    const uint8_t sep = 0x7c;
    h = fnv_bytes(h, &sep, 1);
    // The sets are sorted separately because their numbers overlap: each has its own binding 0,
    // which one common sort would report as a duplicate.
    const int64_t tf = bindings_sort(F, &h);
    // Checked before the append below, since `B` has room for `MAX_BINDINGS` entries in total.
    if (tb < 0 || tf < 0 || B->n + F->n > MAX_BINDINGS) return nullptr;
    const uint32_t n0 = B->n;
    for (uint32_t i = 0; i < F->n; i++) {
        B->b[n0 + i] = F->b[i];
        B->pb[n0 + i] = F->pb[i];
        // From here on `B` describes the whole pipeline, and `set` tells the two halves apart.
        // `pipe_miss` hands this joined list on to the table entry.
        B->pb[n0 + i].set = 1;
    }
    B->n = n0 + F->n;
    // Besides the bindings the split point must agree, as the same list cut at another place is
    // another layout.
    for (Layout* l = g_layouts[h & 255]; l; l = l->next)
        if (l->hash == h && l->set1 && l->n == B->n && l->n0 == n0 &&
            memcmp(l->b, B->b, sizeof(B->b[0]) * B->n) == 0)
            return l;
    Layout* l = layout_alloc(B);
    if (!l) return nullptr;
    l->hash = h;
    l->n0 = n0;
    // Vulkan allows at most one push descriptor set in a pipeline layout, so `P.push_stage` picks
    // the stage that may push and at most one of `push` and `push1` is set, even when both sets
    // would fit.
    l->push = tb <= (int64_t)P.max_push && P.push_stage == GFX_STAGE_VS;
    l->push1 = P.push_stage == GFX_STAGE_FS && F->n > 0 && tf <= (int64_t)P.max_push;
    l->set = make_set(l->b, n0, l->push);
    l->set1 = l->set ? make_set(l->b + n0, F->n, l->push1) : VK_NULL_HANDLE;
    if (!l->set || !l->set1) return layout_undo(l), nullptr;
    const VkDescriptorSetLayout sets[2] = {l->set, l->set1};
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    // Lets this layout be used with pipeline libraries whose own layouts know just one of the two
    // sets. The layouts from `vk_pipeline_layout_half` carry the same flag, as linking requires.
    ci.flags = VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT;
    ci.setLayoutCount = 2;
    ci.pSetLayouts = sets;
    if (vkCreatePipelineLayout(P.device, &ci, nullptr, &l->layout) != VK_SUCCESS) {
        l->layout = VK_NULL_HANDLE;
        return layout_undo(l), nullptr;
    }
    l->tpl[0] = make_tpl(l->b, n0, l->set, l->push, l->layout, 0);
    // Null for an empty set 1, where there is nothing to write.
    l->tpl[1] = make_tpl(l->b + n0, F->n, l->set1, l->push1, l->layout, 1);
    layout_publish(l);
    return l;
}

// ---- the binding check ----

// 1 when every Binding decoration of the code names a binding of the set's part of l (non-zero
// numbers shifted by off first); else 0 with the first unknown number in *bad.
int bindings_known(const GfxShader* sh, const Layout* l, int set, uint32_t off, uint32_t* bad) {
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(sh, &n);
    // Set 1 searches entries n0 to n-1, set 0 of a pair searches 0 to n0-1, and a one-set layout
    // searches its whole list.
    const uint32_t from = set ? l->n0 : 0, to = set || !l->set1 ? l->n : l->n0;
    SpirvWalk walk;
    SpirvInst in;
    spirv_walk_begin(&walk, w, n);
    while (spirv_walk_next(&walk, &in)) {
        // The words of OpDecorate are the header, the target id, the decoration and its literal,
        // so the binding number is word 3. An instruction shorter than 4 words carries no number.
        if (in.op != SPV_OP_DECORATE || in.len < 4 || in.w[2] != SPV_DECO_BINDING) continue;
        // The code read here is the shader's own, before any patching, so the shift is applied to
        // the number and not read from the code. With an offset of 3, binding 2 is looked up as 5,
        // while 0 stays the shared buffer.
        const uint32_t b = in.w[3] ? in.w[3] + off : 0;
        int found = 0;
        for (uint32_t i = from; i < to && !found; i++) found = l->b[i].binding == b;
        if (!found) {
            *bad = in.w[3];
            return 0;
        }
    }
    return 1;
}

// ---- the vertex output union ----

constexpr uint32_t VO_SLOTS = 8192;
// Three quarters of the slots. Beyond that no new vertex shader is taken in, which keeps the probe
// runs short and leaves empty slots for a search to end at.
constexpr uint32_t VO_ADMIT = 6143;

// An open-addressed hash table keyed by the vertex shader's address. `vs`, `mask` and `io` are
// parallel arrays: one slot holds the shader, the union of the locations read from it and their
// types. Entries are not removed and a mask only gains bits, so the answer for one shader can grow
// between calls.
struct VoTable {
    PlatMutex lock;
    const GfxShader** vs;
    uint32_t* mask;
    GfxShaderIo (*io)[32];
    uint32_t n;
    // Calls that were turned away because the table was at its limit.
    uint64_t full;
} g_vo;
PlatOnce g_vo_once;

// Runs once through `g_vo_once`. Any of the three allocations may fail; `vs_outs` then works
// without the table.
void vo_init(void*) {
    plat_mutex_init(&g_vo.lock);
    g_vo.vs = (const GfxShader**)calloc(VO_SLOTS, sizeof(*g_vo.vs));
    g_vo.mask = (uint32_t*)calloc(VO_SLOTS, sizeof(*g_vo.mask));
    g_vo.io = (GfxShaderIo(*)[32])calloc(VO_SLOTS, sizeof(*g_vo.io));
}

// The fragment shader's input locations other than packed ones.
uint32_t fs_inputs(const GfxShader* fs, GfxShaderIo io[32]) {
    memset(io, 0, sizeof(GfxShaderIo) * 32);
    if (!fs) return 0;
    uint32_t m = gfx_shader_inputs(fs, io);
    for (int i = 0; i < 32; i++)
        if (io[i].packed) m &= ~(1u << i);
    return m;
}

// The union of the inputs of every fragment shader paired with vs so far, this one included.
uint32_t vs_outs(const GfxShader* vs, const GfxShader* fs, GfxShaderIo io[32]) {
    plat_once(&g_vo_once, vo_init, nullptr);
    GfxShaderIo in[32];
    const uint32_t fm = fs_inputs(fs, in);
    // Without a table there is no union, and the pair's own inputs are the answer. The pipeline
    // still gets the outputs its fragment shader reads, but no longer those that other fragment
    // shaders need.
    if (!g_vo.vs || !g_vo.mask || !g_vo.io) {
        memcpy(io, in, sizeof in);
        return fm;
    }
    plat_mutex_lock(&g_vo.lock);
    // The low 4 address bits carry little information because of allocation alignment, so they are
    // shifted out. The odd factor spreads neighbouring addresses over the slots.
    uint32_t i = (uint32_t)((((uintptr_t)vs >> 4) * 6577) % VO_SLOTS);
    uint32_t probes = 0;
    // Linear probing. As entries are not removed, an empty slot proves that the shader is not in
    // the table. The probe count ends the loop should every slot be taken.
    while (g_vo.vs[i] && g_vo.vs[i] != vs && probes < VO_SLOTS) {
        i = (i + 1) % VO_SLOTS;
        probes++;
    }
    if (g_vo.vs[i] != vs) {
        // Refuses new shaders only; one already in the table is found above and its union goes on
        // growing.
        if (g_vo.n >= VO_ADMIT || probes >= VO_SLOTS) {
            g_vo.full++;
            // Unlocked before the message is written, so other threads don't wait for the log.
            plat_mutex_unlock(&g_vo.lock);
            log_once(&g_once_union_full, "vk_pipeline: vertex output union table full: outputs from the pair");
            memcpy(io, in, sizeof in);
            return fm;
        }
        g_vo.vs[i] = vs;
        g_vo.n++;
    }
    GfxShaderIo* u = g_vo.io[i];
    for (int l = 0; l < 32; l++) {
        if (!(fm >> l & 1)) continue;
        if (!(g_vo.mask[i] >> l & 1)) {
            // The first fragment shader to read a location sets its type. A later one of the same
            // type can only widen it: 2 components and then 4 give 4. One of another type changes
            // nothing here; `vs_union_missing` settles that case for its own pair.
            u[l] = in[l];
            u[l].packed = 0;
        } else if (u[l].type == in[l].type && in[l].comps > u[l].comps) {
            u[l].comps = in[l].comps;
        }
    }
    g_vo.mask[i] |= fm;
    const uint32_t m = g_vo.mask[i];
    // Copied while the lock is held, because another thread may widen the same entry as soon as it
    // is released.
    memcpy(io, u, sizeof(GfxShaderIo) * 32);
    plat_mutex_unlock(&g_vo.lock);
    return m;
}

}  // namespace

// Adds the pair to the union without building a pipeline, so pairs known in advance can be
// recorded before the first build with that vertex shader. Returns the number of unpacked input
// locations the fragment shader reads.
uint32_t vk_pipeline_vs_outs_note(const GfxShader* vs, const GfxShader* fs) {
    GfxShaderIo u[32], in[32];
    vs_outs(vs, fs, u);
    return (uint32_t)__builtin_popcount(fs_inputs(fs, in));
}

uint32_t vk_pipeline_vs_outs_census(double* avg) {
    // The mutex is set up by the same once-call, so it has to run here too: this may be called
    // before any pair was recorded.
    plat_once(&g_vo_once, vo_init, nullptr);
    *avg = 0;
    if (!g_vo.vs || !g_vo.mask) return 0;
    plat_mutex_lock(&g_vo.lock);
    uint64_t locs = 0;
    for (uint32_t i = 0; i < VO_SLOTS; i++)
        if (g_vo.vs[i]) locs += (uint64_t)__builtin_popcount(g_vo.mask[i]);
    const uint32_t n = g_vo.n;
    plat_mutex_unlock(&g_vo.lock);
    // Average number of locations per vertex shader: unions of 3 and 6 locations give 4.5. An
    // empty table leaves it at 0.
    if (n) *avg = (double)locs / n;
    return n;
}

// The union's locations that the vertex shader does not write, with their types in fin.
uint32_t vs_union_missing(const VkPipeState* s, GfxShaderIo fin[32]) {
    GfxShaderIo u[32], in[32], out[32];
    uint32_t m = vs_outs(s->vs, s->fs, u);
    const uint32_t fm = fs_inputs(s->fs, in);
    for (int l = 0; l < 32; l++) {
        if (!(fm >> l & 1)) continue;
        // The fragment shader at hand comes before the union. If the union has the location with
        // fewer components or, below, with another type, this pipeline takes the shader's own
        // declaration, as the interface it is built with has to match.
        if (!(m >> l & 1) || u[l].comps < in[l].comps) {
            u[l] = in[l];
        } else if (u[l].type != in[l].type) {
            log_once(&g_once_union_type,
                     "vk_pipeline: varying %d read as type %d and %d by fragment shaders of one vertex shader", l,
                     u[l].type, in[l].type);
            u[l] = in[l];
        }
        m |= 1u << l;
    }
    memset(out, 0, sizeof out);
    const uint32_t written = gfx_shader_outputs(s->vs, out);
    if (P.vs_outs_all) {
        // Every location, as far as the device's vertex outputs hold them beside the shader's
        // built-in outputs and the locations it has (4 components a location), lowest first.
        uint64_t words = 0;
        const uint32_t* code = gfx_shader_spirv(s->vs, &words);
        const VkCtx* c = vk_ctx();
        // Example: a limit of 128 components, 8 used by built-in outputs and 10 locations taken
        // leave 128 - 8 - 40 = 80, enough for 20 of the 22 free locations. The sum is signed
        // because a shader near the limit can bring it below zero; then nothing is added.
        int64_t room = (c ? (int64_t)c->props.limits.maxVertexOutputComponents : 128) -
                       (int64_t)spirv_builtin_output_components(code, words) -
                       4 * (int64_t)__builtin_popcount(m | written);
        for (int l = 0; l < 32; l++)
            if (!((m | written) >> l & 1)) {
                if (room < 4) {
                    log_once(&g_once_outs_cap, "vk_pipeline: KEZ_VS_OUTS=all: a vertex shader gets the locations "
                                               "its device's vertex output components hold, not all 32");
                    break;
                }
                u[l] = {GFX_TYPE_FLOAT, 4, 0};
                m |= 1u << l;
                room -= 4;
            }
    }
    // Locations the shader writes itself are left alone, also when the union knows them with more
    // components.
    const uint32_t missing = m & ~written;
    // Entries outside the returned mask are zero.
    memset(fin, 0, sizeof(GfxShaderIo) * 32);
    for (int l = 0; l < 32; l++)
        if (missing >> l & 1) {
            fin[l] = u[l];
            fin[l].packed = 0;
        }
    return missing;
}

namespace {

// ---- graphics pipelines ----

// A shader's code after one pass: the pass's result replaces (and frees) the previous patched copy.
struct Code {
    // Points at the shader's own words until a pass has replaced them, then at `own`. Just the
    // latter may be freed.
    const uint32_t* w;
    uint64_t n;
    uint32_t* own;  // the patched copy, freed at the end
};

void code_take(Code* c, uint32_t* w, uint64_t n) {
    // A pass that returns null leaves the previous code in place, so callers can pass a result in
    // unchecked.
    if (!w) return;
    // The old copy is freed only now because the pass has read from it. The new words must come
    // from malloc, as they are freed the same way.
    free(c->own);
    c->own = w;
    c->w = w;
    c->n = n;
}

Code code_of(const GfxShader* sh) {
    Code c{};
    c.w = gfx_shader_spirv(sh, &c.n);
    return c;
}

// Gives one member of each topology class. With a dynamic topology Vulkan requires that the one
// named in the pipeline belongs to the class that is drawn with. Classes other than 0, 1 and 3
// become triangles.
uint32_t first_topology_of_class(int cls) {
    switch (cls) {
        case 0: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
        case 1: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
        case 3: return VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
        default: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

void stage_info(VkPipelineShaderStageCreateInfo* st, VkPipelineShaderStageRequiredSubgroupSizeCreateInfo* sg,
                int stage, VkShaderModule m, const Code& c, int pin) {
    *st = {};
    st->sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st->stage = (VkShaderStageFlagBits)stage_bit(stage);
    st->module = m;
    st->pName = "main";
    // Reads the code, so a patched copy must still exist here. `sg` is the caller's and has to
    // stay in place beside `st` until the pipeline is created, as the stage may be linked to it.
    if (pin) pin_subgroup32(st, sg, c.w, c.n);
}

// The vertex shader's code with the missing outputs added and its inputs retyped.
Code vs_code(const VkPipeState* s, uint32_t missing, const GfxShaderIo* fin, uint32_t attr_type) {
    Code vc = code_of(s->vs);
    if (missing) {
        uint64_t n = 0;
        // Vulkan wants an output for each location the next stage reads. If the pass fails, the
        // message is logged once and the build goes on with the code as it was.
        uint32_t* w = spirv_add_outputs(vc.w, vc.n, missing, fin, &n);
        if (w) code_take(&vc, w, n);
        else log_once(&g_once_add_outputs, "vk_pipeline: cannot add missing vertex outputs (mask %#x)", missing);
    }
    if (attr_type) {
        uint64_t n = 0;
        // Works on the result of the pass above, so both changes end up in one copy.
        uint32_t* w = spirv_rewrite_inputs(vc.w, vc.n, attr_type, &n);
        if (w) code_take(&vc, w, n);
        else log_once(&g_once_rewrite, "vk_pipeline: cannot rewrite vertex input types (%#x)", attr_type);
    }
    return vc;
}

// The fragment shader's code after the dual-source rewrite, moved to set 1 (two sets) or its
// bindings shifted by fs_off (one set).
Code fs_code(const GfxShader* fs, int dsb, int two, uint32_t fs_off) {
    Code fc = code_of(fs);
    if (dsb) {
        uint64_t n = 0;
        // For blending with a second colour source. It runs before the bindings are moved; if the
        // shader has no second colour output, the code stays as it is.
        uint32_t* w = spirv_dual_source(fc.w, fc.n, &n);
        if (w) code_take(&fc, w, n);
        else log_once(&g_once_src1, "vk_pipeline: SRC1 blend factors but the fragment shader writes no colour "
                                    "output 1");
    }
    // In two sets the fragment shader keeps its binding numbers and only its set changes. In one
    // set the numbers move by `fs_off`, which must be the offset its layout was built with.
    // Neither pass changes the word count, so `fc.n` is carried over.
    if (two) code_take(&fc, spirv_set(fc.w, fc.n, 1), fc.n);
    else if (fs_off) code_take(&fc, spirv_rebind(fc.w, fc.n, fs_off), fc.n);
    return fc;
}

// The fixed-function states of a graphics pipeline or library; filled in place (it points into
// itself).
struct Fixed {
    VkVertexInputBindingDescription vb[17];
    VkVertexInputAttributeDescription va[32];
    VkPipelineVertexInputStateCreateInfo vin;
    VkPipelineInputAssemblyStateCreateInfo ia;
    VkPipelineTessellationStateCreateInfo ts;
    VkPipelineViewportDepthClipControlCreateInfoEXT clip;
    VkPipelineViewportStateCreateInfo vp;
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT pv;
    VkPipelineRasterizationStateCreateInfo rs;
    VkPipelineMultisampleStateCreateInfo ms;
    VkPipelineDepthStencilStateCreateInfo ds;
    VkPipelineColorBlendAttachmentState att[8];
    VkPipelineColorBlendStateCreateInfo cb;
    VkPipelineDynamicStateCreateInfo dyn;
    VkFormat colors[8];
    VkPipelineRenderingCreateInfo rend;
};

void fixed_fill(Fixed* f, const VkPipeState* s, const GKey* k) {
    // What is not set below stays zero, which Vulkan reads as off, none or null. The stale
    // contents of a stack variable would otherwise reach the driver.
    memset(f, 0, sizeof *f);
    f->vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // With `P.dyn_vi` the vertex input state stays empty and the bindings and attributes do not
    // become part of the pipeline.
    if (!P.dyn_vi) {
        VtxInput vi{};
        vertex_input(s, &vi);
        for (uint32_t i = 0; i < vi.n_bind; i++) f->vb[i] = {vi.b[i].binding, vi.b[i].stride, vi.b[i].inputRate};
        for (uint32_t i = 0; i < vi.n_attr; i++)
            f->va[i] = {vi.a[i].location, vi.a[i].binding, vi.a[i].format, vi.a[i].offset};
        f->vin.vertexBindingDescriptionCount = vi.n_bind;
        f->vin.pVertexBindingDescriptions = f->vb;
        f->vin.vertexAttributeDescriptionCount = vi.n_attr;
        f->vin.pVertexAttributeDescriptions = f->va;
    }
    f->ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    f->ia.topology = (VkPrimitiveTopology)first_topology_of_class(k->topo_class);
    f->ts.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
    // Vulkan does not accept 0 control points, so an unset patch size becomes 3.
    f->ts.patchControlPoints = k->patch ? k->patch : 3;
    f->clip.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT;
    // Selects a clip-space depth range of -w to w in place of Vulkan's 0 to w.
    f->clip.negativeOneToOne = k->minus_w ? VK_TRUE : VK_FALSE;
    f->vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    f->vp.pNext = &f->clip;
    f->pv.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT;
    f->pv.provokingVertexMode = VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT;
    f->rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // Without the structure Vulkan takes the first vertex of a primitive as the provoking one.
    f->rs.pNext = P.pv_last ? &f->pv : nullptr;
    f->rs.depthClampEnable = k->clamp ? VK_TRUE : VK_FALSE;
    f->rs.polygonMode = (VkPolygonMode)k->poly_mode;
    f->rs.lineWidth = 1.0f;
    f->ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // The Vulkan flag for a sample count has the value of the count itself, so 4 samples can be
    // cast directly. An unset count means 1.
    f->ms.rasterizationSamples = (VkSampleCountFlagBits)(k->samples ? k->samples : 1);
    f->ms.alphaToCoverageEnable = k->a2c ? VK_TRUE : VK_FALSE;
    f->ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    f->ds.maxDepthBounds = 1.0f;
    // `att` and `colors` hold 8 entries. The callers refuse a larger `n_color` before they come
    // here.
    for (uint32_t i = 0; i < k->n_color; i++) {
        const uint8_t* b = k->blend[i];
        VkPipelineColorBlendAttachmentState& a = f->att[i];
        a.blendEnable = (k->blend_en >> i & 1) ? VK_TRUE : VK_FALSE;
        a.srcColorBlendFactor = (VkBlendFactor)b[0];
        a.dstColorBlendFactor = (VkBlendFactor)b[1];
        a.colorBlendOp = (VkBlendOp)b[2];
        a.srcAlphaBlendFactor = (VkBlendFactor)b[3];
        a.dstAlphaBlendFactor = (VkBlendFactor)b[4];
        a.alphaBlendOp = (VkBlendOp)b[5];
        // Four mask bits per target, target 0 lowest. A `wmask` of 0xf0 lets target 1 write all
        // channels and targets 0 and 2 none.
        a.colorWriteMask = (k->wmask >> (4 * i)) & 15;
    }
    f->cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    f->cb.logicOpEnable = k->logic_op ? VK_TRUE : VK_FALSE;
    // Stored plus one, so that 0 can mean off: a stored 4 is operation 3, `VK_LOGIC_OP_COPY`.
    f->cb.logicOp = k->logic_op ? (VkLogicOp)(k->logic_op - 1) : VK_LOGIC_OP_COPY;
    f->cb.attachmentCount = k->n_color;
    f->cb.pAttachments = f->att;
    f->dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    f->dyn.dynamicStateCount = P.n_dyn;
    f->dyn.pDynamicStates = P.dyn;
    for (uint32_t i = 0; i < k->n_color; i++) f->colors[i] = k->color[i];
    // Pipelines are built for dynamic rendering: this structure names the attachment formats and
    // no render pass object is given.
    f->rend.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    f->rend.colorAttachmentCount = k->n_color;
    f->rend.pColorAttachmentFormats = f->colors;
    f->rend.depthAttachmentFormat = k->depth;
    f->rend.stencilAttachmentFormat = k->stencil;
}

// vkCreateGraphicsPipelines with the cache (cache_lock shared) or none, timed; null on failure.
VkPipeline create_one(const VkGraphicsPipelineCreateInfo* ci, VkPipelineCache cache) {
    VkPipeline pipe = VK_NULL_HANDLE;
    // Started before the lock is taken, so the measured time includes a wait for the cache being
    // read.
    const uint64_t t0 = perf_begin();
    if (cache) plat_mutex_lock_shared(&P.cache_lock);
    const VkResult r = vkCreateGraphicsPipelines(P.device, cache, 1, ci, nullptr, &pipe);
    if (cache) plat_mutex_unlock_shared(&P.cache_lock);
    perf_end(PERF_PIPE, t0);
    if (r != VK_SUCCESS) {
        rt_log("vk_pipeline: vkCreateGraphicsPipelines failed (%d)", (int)r);
        return VK_NULL_HANDLE;
    }
    perf_count(PERF_CNT_PIPE_BUILT);
    return pipe;
}

}  // namespace

// Builds a whole pipeline in one step: finds the vertex outputs to add, patches the code of each
// stage, makes the modules, fills the fixed states and creates the pipeline. `fs_off` must be the
// offset `pipe_miss` used for layout `l`. Modules and patched code are released before it returns,
// whether it succeeded or not.
VkPipeline create_graphics(const VkPipeState* s, const GKey* k, Layout* l, uint32_t fs_off) {
    if (!l || !l->layout || k->n_color > 8) return VK_NULL_HANDLE;
    const int two = l->set1 != VK_NULL_HANDLE;

    // Vertex outputs the fragment side reads: the union's for two sets, the pair's for one.
    GfxShaderIo fin[32] = {};
    uint32_t missing = 0;
    // With two sets the vertex side also writes what other fragment shaders read from this vertex
    // shader. With one set the loop below adds just what this fragment shader lacks.
    if (two) missing = vs_union_missing(s, fin);
    if (s->fs) {
        GfxShaderIo in[32], out[32];
        memset(out, 0, sizeof out);
        const uint32_t fm = fs_inputs(s->fs, in);
        const uint32_t vm = gfx_shader_outputs(s->vs, out);
        for (int i = 0; i < 32; i++) {
            if (!(fm >> i & 1)) continue;
            if (vm >> i & 1) {
                // A type difference is logged and the build goes on; an output that exists is not
                // replaced.
                if (out[i].type != in[i].type)
                    log_once(&g_once_varying, "vk_pipeline: varying %d is type %d in the vertex stage, %d in the "
                                              "fragment stage", i, out[i].type, in[i].type);
            } else if (!two) {
                missing |= 1u << i;
                fin[i] = in[i];
            }
        }
    }
    Code vc = vs_code(s, missing, fin, k->attr_type), fc{};
    if (s->fs) fc = fs_code(s->fs, k->dsb, two, fs_off);

    const GfxShader* mid[3] = {};
    uint32_t off[3] = {}, mid_fs = 0;
    // `mid_fs` is not needed, as the caller's `fs_off` serves for the fragment stage. Two-set
    // layouts come without middle stages, since `pipe_miss` gives those states a one-set layout.
    const int n_mid = mid_stages(s, mid, off, &mid_fs);
    // Room for the vertex stage, three middle stages and the fragment stage.
    VkShaderModule mods[5] = {};
    Code mc[3] = {};
    int n_mods = 0, ok = 1;
    VkPipelineShaderStageCreateInfo st[5];
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sg[5];
    mods[n_mods] = make_module(vc.w, vc.n);
    ok = mods[n_mods] != VK_NULL_HANDLE;
    // The count goes up only for a module that exists, so entries 0 to n_mods-1 are exactly the
    // ones to destroy at the end. After a failure the later stages are skipped.
    if (ok) stage_info(&st[n_mods], &sg[n_mods], GFX_STAGE_VS, mods[n_mods], vc, 1), n_mods++;
    for (int i = 0; ok && i < n_mid; i++) {
        mc[i] = code_of(mid[i]);
        if (off[i]) code_take(&mc[i], spirv_rebind(mc[i].w, mc[i].n, off[i]), mc[i].n);
        mods[n_mods] = make_module(mc[i].w, mc[i].n);
        ok = mods[n_mods] != VK_NULL_HANDLE;
        if (ok) stage_info(&st[n_mods], &sg[n_mods], gfx_shader_stage(mid[i]), mods[n_mods], mc[i], 0), n_mods++;
    }
    if (ok && s->fs) {
        mods[n_mods] = make_module(fc.w, fc.n);
        ok = mods[n_mods] != VK_NULL_HANDLE;
        if (ok) stage_info(&st[n_mods], &sg[n_mods], GFX_STAGE_FS, mods[n_mods], fc, 1), n_mods++;
    }
    // The modules have taken in their code and `stage_info` has read it, so the patched copies can
    // go.
    free(vc.own);
    free(fc.own);
    for (Code& c : mc) free(c.own);

    VkPipeline pipe = VK_NULL_HANDLE;
    if (ok) {
        // Holds the arrays and structures that `ci` points to, so it has to live until
        // `create_one` returns.
        Fixed f;
        fixed_fill(&f, s, k);
        VkGraphicsPipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        ci.pNext = &f.rend;
        // Bit 0 of `fbl` stands for a feedback loop on colour attachments, bit 1 for one on depth
        // and stencil.
        if (k->fbl & 1) ci.flags |= VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        if (k->fbl & 2) ci.flags |= VK_PIPELINE_CREATE_DEPTH_STENCIL_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        ci.stageCount = (uint32_t)n_mods;
        ci.pStages = st;
        ci.pVertexInputState = &f.vin;
        ci.pInputAssemblyState = &f.ia;
        // Given just when there is a control stage. The patch size filled in otherwise is not
        // passed on.
        ci.pTessellationState = s->tcs ? &f.ts : nullptr;
        ci.pViewportState = &f.vp;
        ci.pRasterizationState = &f.rs;
        ci.pMultisampleState = &f.ms;
        ci.pDepthStencilState = &f.ds;
        ci.pColorBlendState = &f.cb;
        ci.pDynamicState = &f.dyn;
        ci.layout = l->layout;
        pipe = create_one(&ci, P.cache);
    }
    // A finished pipeline no longer needs its modules, and Vulkan allows them to be destroyed
    // then.
    for (int i = 0; i < n_mods; i++) vkDestroyShaderModule(P.device, mods[i], nullptr);
    return pipe;
}

// ---- graphics pipeline libraries ----

int vk_pipeline_layout_two_sets(const Layout* l) { return l && l->set1 != VK_NULL_HANDLE; }

// Makes the layout for one side on first use and keeps it in `l`. `half` must be 0 or 1; a one-set
// layout gives null. No lock is taken here, so two threads must not ask for the same layout at
// once.
VkPipelineLayout vk_pipeline_layout_half(Layout* l, int half) {
    if (!vk_pipeline_layout_two_sets(l)) return VK_NULL_HANDLE;
    if (l->half[half]) return l->half[half];
    // The other side's place stays null. Vulkan accepts that for pipeline libraries when the
    // layout has the independent sets flag.
    const VkDescriptorSetLayout sets[2] = {half ? VK_NULL_HANDLE : l->set, half ? l->set1 : VK_NULL_HANDLE};
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.flags = VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT;
    ci.setLayoutCount = 2;
    ci.pSetLayouts = sets;
    // A failure is stored as null, so the next request tries again.
    if (vkCreatePipelineLayout(P.device, &ci, nullptr, &l->half[half]) != VK_SUCCESS) l->half[half] = VK_NULL_HANDLE;
    return l->half[half];
}

VkPipeline lib_create(int kind, const VkPipeState* s, const GKey* k, VkPipelineLayout lay, const void* key) {
    // Indexed by `kind`, so the order here has to agree with the `LIB_` constants tested below.
    static const VkGraphicsPipelineLibraryFlagsEXT part[4] = {
        VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT,
        VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT,
        VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT,
        VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT};
    if (kind < 0 || kind > 3 || k->n_color > 8) return VK_NULL_HANDLE;
    Fixed f;
    // Fills all states, though each kind points `ci` at its own part only. What a part does not
    // contain is left null.
    fixed_fill(&f, s, k);
    VkGraphicsPipelineLibraryCreateInfoEXT gl{};
    gl.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT;
    gl.flags = part[kind];
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.pNext = &gl;
    ci.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR;
    ci.pDynamicState = &f.dyn;
    ci.layout = lay;
    VkShaderModule m = VK_NULL_HANDLE;
    VkPipelineShaderStageCreateInfo st;
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sg;
    Code c{};
    int stage = -1;
    if (kind == LIB_VI) {
        ci.pVertexInputState = &f.vin;
        ci.pInputAssemblyState = &f.ia;
    } else if (kind == LIB_PR) {
        const PrKey* pk = (const PrKey*)key;
        // The outputs to add and the input types come from the key and not from this state's
        // fragment shader, so the library is built from exactly what its key says.
        c = vs_code(s, pk->missing, pk->fin, pk->attr_type);
        stage = GFX_STAGE_VS;
        ci.pViewportState = &f.vp;
        ci.pRasterizationState = &f.rs;
    } else if (kind == LIB_FS) {
        // Libraries go with two-set layouts, so the fragment code moves to set 1 and keeps its
        // binding numbers.
        if (s->fs) c = fs_code(s->fs, k->dsb, 1, 0), stage = GFX_STAGE_FS;
        ci.pMultisampleState = &f.ms;
        ci.pDepthStencilState = &f.ds;
    } else {
        // Only this part names the attachment formats; the other three do not depend on them.
        gl.pNext = &f.rend;
        ci.pColorBlendState = &f.cb;
        // Multisampling belongs to this part and to the fragment shader part, and Vulkan wants
        // both to agree when they are linked. Both take it from the same fields of the key.
        ci.pMultisampleState = &f.ms;
    }
    if (stage >= 0) {  // a fragment-shader library without a fragment shader has no stage
        m = make_module(c.w, c.n);
        // The patched copy is freed on this way out too.
        if (!m) return free(c.own), VK_NULL_HANDLE;
        stage_info(&st, &sg, stage, m, c, 1);
        ci.stageCount = 1;
        ci.pStages = &st;
    }
    const VkPipeline pipe = create_one(&ci, P.cache);
    free(c.own);
    if (m) vkDestroyShaderModule(P.device, m, nullptr);
    return pipe;
}

// Links the four parts into a pipeline that can be bound. `l` has to be the full two-set layout
// whose halves the parts were made with. No optimisation at link time is requested, which keeps
// linking quick.
VkPipeline vk_pipeline_lib_link(const VkPipeline libs[4], Layout* l) {
    VkPipelineLibraryCreateInfoKHR li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR;
    li.libraryCount = 4;
    li.pLibraries = libs;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.pNext = &li;
    ci.layout = l->layout;
    // Created without the cache, so `create_one` takes no lock here.
    return create_one(&ci, VK_NULL_HANDLE);
}

namespace {

// Adds a table entry (pipeline may be null: a failed build is remembered so the key is never built
// again); null when memory ran out.
Pipe* pipe_add(const void* key, uint32_t size, uint64_t h, VkPipeline pipeline, Layout* l, const Bindings* B,
               VkPipelineBindPoint bind_point, uint32_t vs_inputs) {
    // One block for the entry and its key, with the key bytes in the room allocated after the
    // struct.
    Pipe* p = (Pipe*)calloc(1, sizeof(Pipe) + size);
    if (!p) return nullptr;
    if (l && B && B->n) {
        VkPipeBinding* b = (VkPipeBinding*)malloc(sizeof(VkPipeBinding) * B->n);
        // Nothing was linked yet, so the key stays unknown and a later lookup tries again.
        if (!b) return free(p), nullptr;
        // `B` is a static that the next miss overwrites, so the entry needs a copy of its own.
        memcpy(b, B->pb, sizeof(VkPipeBinding) * B->n);
        p->bindings = b;
        p->info.bindings = b;
        p->info.n_bindings = (int)B->n;
    }
    p->hash = h;
    p->key_size = size;
    memcpy(p->key, key, size);
    p->lay = l;
    p->info.pipeline = pipeline;
    p->info.bind_point = bind_point;
    p->info.vs_inputs = vs_inputs;
    if (l) {
        p->info.layout = l->layout;
        p->info.set_layout = l->set;
        p->info.push = l->push;
        p->info.set_layout1 = l->set1;
        p->info.push1 = l->push1;
        p->info.n_sets = l->set1 ? 2 : 1;
        p->info.tpl[0] = l->tpl[0];
        p->info.tpl[1] = l->tpl[1];
    }
    // Linked last, when all fields are filled, so that no lookup can meet a half-filled entry.
    vk_pipeline_link(p);
    return p;
}

// The table entry of a key under the module lock: a found one counts a hit, a missing one is made
// by miss(hash), which builds on this thread. *info gets the entry whenever there is one.
template <typename Miss>
VkPipeline table_get(const void* key, uint32_t size, VkPipeInfo* info, Miss miss) {
    // Hashed before the lock is taken, to hold it for less time.
    const uint64_t h = key_hash(key, size);
    plat_mutex_lock(&P.lock);
    Pipe* p = pipe_find(key, size, h);
    // An entry with a null pipeline is a hit as well; this is how a failed build is kept from
    // running again.
    if (p) P.stats.hits++;
    else p = miss(h);
    VkPipeline out = VK_NULL_HANDLE;
    // There is no entry when memory ran out; `*info` is then left as it was.
    if (p) {
        if (info) *info = p->info;
        out = p->info.pipeline;
    }
    plat_mutex_unlock(&P.lock);
    return out;
}

}  // namespace

int vk_pipeline_vs_sizes_points(const GfxShader* vs) {
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(vs, &n);
    return spirv_writes_point_size(w, n) != 0;
}

// Vulkan needs the vertex shader to write a point size when it feeds a point list, or the size of
// the points is undefined. `stage_mismatch` refuses such states.
int vk_pipeline_points_unsized(const VkPipeState* s) {
    // A geometry or tessellation stage makes the primitives that are rasterised.
    if (s->gs || s->tcs || s->tes || vk_pipeline_topology(s->prim) != VK_PRIMITIVE_TOPOLOGY_POINT_LIST) return 0;
    return !vk_pipeline_vs_sizes_points(s->vs);
}

namespace {

// The reason a state cannot have a graphics pipeline, or null.
const char* stage_mismatch(const VkPipeState* s) {
    if (gfx_shader_stage(s->vs) != GFX_STAGE_VS) return "stage mismatch";
    if (s->fs && gfx_shader_stage(s->fs) != GFX_STAGE_FS) return "stage mismatch";
    if (s->gs && gfx_shader_stage(s->gs) != GFX_STAGE_GS) return "stage mismatch";
    if (s->tcs && gfx_shader_stage(s->tcs) != GFX_STAGE_TCS) return "stage mismatch";
    if (s->tes && gfx_shader_stage(s->tes) != GFX_STAGE_TES) return "stage mismatch";
    // The control and evaluation stages come as a pair: one without the other is refused. The next
    // test can therefore look at `tcs` alone.
    if (!s->tcs != !s->tes) return "stage mismatch";
    // Both directions are refused: patches without tessellation stages, and tessellation stages
    // with another primitive such as triangles.
    if (!s->tcs != (s->prim != PRIM_PATCHES)) return "patches and tessellation stages come together";
    if (vk_pipeline_points_unsized(s)) return "points whose vertex shader writes no point size";
    return nullptr;
}

// Counts and logs the failure and stores an entry without a pipeline. Later lookups of the key
// find that entry, so the message does not come again. A layout that already exists is passed in
// so that the entry still describes it.
Pipe* refuse(const GKey* k, uint64_t h, const char* why, Layout* l, const Bindings* B, uint32_t vs_inputs) {
    P.stats.failures++;
    rt_log("vk_pipeline: graphics pipeline not built: %s", why);
    return pipe_add(k, sizeof *k, h, VK_NULL_HANDLE, l, B, VK_PIPELINE_BIND_POINT_GRAPHICS, vs_inputs);
}

// After the checks: a job for the workers (modes 1 and 2, when they exist), else the build on
// this thread, still under the module lock.
Pipe* pipe_start(const VkPipeState* s, const GKey* k, uint64_t h, Layout* l, const Bindings* B, uint32_t fs_off,
                 uint32_t vs_inputs, int mode, int* queued) {
    if (mode)
        if (Job* j = vk_pipeline_job_new(s, k, l, fs_off, mode)) {
            // The entry goes in before the job is queued, so lookups in the meantime find it, with
            // a null pipeline, and do not start a second build.
            Pipe* p = pipe_add(k, sizeof *k, h, VK_NULL_HANDLE, l, B, VK_PIPELINE_BIND_POINT_GRAPHICS, vs_inputs);
            // The job still belongs to this function until it is queued.
            if (!p) return free(j), nullptr;
            vk_pipeline_job_queue(j, p);
            if (queued) *queued = 1;
            return p;
        }
    const VkPipeline pipe = vk_pipeline_build_graphics(s, k, l, fs_off);
    if (!pipe) return refuse(k, h, "pipeline creation failed", l, B, vs_inputs);
    P.stats.graphics++;
    if (mode != 2) keys_note(s);
    return pipe_add(k, sizeof *k, h, pipe, l, B, VK_PIPELINE_BIND_POINT_GRAPHICS, vs_inputs);
}

}  // namespace

// The table miss of a graphics state, under the module lock: checks, layout, binding check, then
// a job or the build.
Pipe* pipe_miss(const VkPipeState* s, const GKey* k, uint64_t h, int mode, int* queued) {
    const uint32_t vs_inputs = gfx_shader_inputs(s->vs, nullptr);
    if (const char* why = stage_mismatch(s)) return refuse(k, h, why, nullptr, nullptr, vs_inputs);
    // A test's builder stands in for Vulkan: there is no device to make layouts on.
    if (!P.device) return pipe_start(s, k, h, nullptr, nullptr, 0, vs_inputs, mode, queued);
    static Bindings B, F;  // large; used under the module lock only
    // Resetting the counts is enough: `add_stage` clears each entry before it fills it.
    B.n = F.n = 0;
    const GfxShader* mid[3] = {};
    uint32_t off[3] = {}, fs_off = 0;
    const int n_mid = mid_stages(s, mid, off, &fs_off);
    Layout* l = nullptr;
    int ok = add_stage(&B, s->vs, 0);
    if (n_mid) {
        // Middle stages lead to a one-set layout even when independent sets are available. Every
        // stage joins the same list at its own offset.
        for (int i = 0; ok && i < n_mid; i++) ok = add_stage(&B, mid[i], off[i]);
        if (ok && s->fs) ok = add_stage(&B, s->fs, fs_off);
        if (ok) l = layout_get(&B);
    } else if (P.indep) {
        // In a set of its own the fragment shader keeps its numbers, so no offset applies.
        fs_off = 0;
        if (ok && s->fs) ok = add_stage(&F, s->fs, 0);
        // `layout_pair` would return null here too; testing first gives the log the actual reason.
        if (ok && B.n + F.n > MAX_BINDINGS) ok = 0;
        if (ok) l = layout_pair(&B, &F);
    } else {
        // A vertex shader using bindings 0 to 3 has a span of 4 and an offset of 3, so the
        // fragment shader's binding 1 becomes 4.
        fs_off = binding_span(s->vs) - 1;
        if (ok && s->fs) ok = add_stage(&B, s->fs, fs_off);
        if (ok) l = layout_get(&B);
    }
    if (!ok) return refuse(k, h, "too many bindings", nullptr, nullptr, vs_inputs);
    if (!l) return refuse(k, h, "descriptor layout creation failed", nullptr, nullptr, vs_inputs);
    uint32_t bad = 0;
    const char* which = nullptr;
    // The layout comes from the reflection, while the driver goes by the decorations in the code.
    // Comparing them here turns a disagreement into a refused state with a message, before the
    // driver sees a layout that lacks a binding.
    if (!bindings_known(s->vs, l, 0, 0, &bad)) which = "vertex";
    else if (s->fs && !bindings_known(s->fs, l, l->set1 ? 1 : 0, l->set1 ? 0 : fs_off, &bad)) which = "fragment";
    if (which) {
        char why[128];
        snprintf(why, sizeof why, "the %s shader uses binding %u, which its reflection and layout lack", which, bad);
        return refuse(k, h, why, l, &B, vs_inputs);
    }
    return pipe_start(s, k, h, l, &B, fs_off, vs_inputs, mode, queued);
}

// ---- compute pipelines ----

namespace {

// Lies in the same table as the graphics keys. Keys are hashed and compared as raw bytes, so the
// last field is there to be set to 0 and leave no undefined bytes.
struct ComputeKey {
    const GfxShader* cs;
    uint32_t compute;  // always 1
    uint32_t zero;
};
// Proves that the struct has no padding, which would bring random bytes into the hash.
static_assert(sizeof(ComputeKey) == 16);

Pipe* compute_refuse(const ComputeKey& key, uint64_t h, const char* why, Layout* l, const Bindings* B) {
    P.stats.failures++;
    rt_log("vk_pipeline: compute pipeline not built: %s", why);
    return pipe_add(&key, sizeof key, h, VK_NULL_HANDLE, l, B, VK_PIPELINE_BIND_POINT_COMPUTE, 0);
}

Pipe* compute_miss(const GfxShader* cs, const ComputeKey& key, uint64_t h) {
    if (gfx_shader_stage(cs) != GFX_STAGE_CS) return compute_refuse(key, h, "not a compute shader", nullptr, nullptr);
    static Bindings B;  // used under the module lock only
    // The compute list uses binding offset 0 and a one-set layout, as there is just one stage.
    B.n = 0;
    if (!add_stage(&B, cs, 0)) return compute_refuse(key, h, "too many bindings", nullptr, nullptr);
    Layout* l = layout_get(&B);
    if (!l) return compute_refuse(key, h, "descriptor layout creation failed", nullptr, nullptr);
    Code c = code_of(cs);
    const VkShaderModule m = make_module(c.w, c.n);
    VkPipeline pipe = VK_NULL_HANDLE;
    // A module that could not be made leaves `pipe` null and is reported below as a failed
    // creation.
    if (m) {
        VkComputePipelineCreateInfo ci{};
        VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sg;
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        stage_info(&ci.stage, &sg, GFX_STAGE_CS, m, c, 1);
        ci.layout = l->layout;
        const uint64_t t0 = perf_begin();
        if (P.cache) plat_mutex_lock_shared(&P.cache_lock);
        if (vkCreateComputePipelines(P.device, P.cache, 1, &ci, nullptr, &pipe) != VK_SUCCESS) pipe = VK_NULL_HANDLE;
        if (P.cache) plat_mutex_unlock_shared(&P.cache_lock);
        perf_end(PERF_PIPE, t0);
        vkDestroyShaderModule(P.device, m, nullptr);
    }
    // The code was not patched, so there is no copy to free on either way out.
    if (!pipe) return compute_refuse(key, h, "pipeline creation failed", l, &B);
    P.stats.compute++;
    return pipe_add(&key, sizeof key, h, pipe, l, &B, VK_PIPELINE_BIND_POINT_COMPUTE, 0);
}

}  // namespace

VkPipeline vk_pipeline_compute(const GfxShader* cs, VkPipeInfo* info) {
    // Cleared first, so a caller that gets null for a missing shader or a failed start does not
    // read old values.
    if (info) *info = {};
    if (!cs || !ensure_init()) return VK_NULL_HANDLE;
    // A local is enough, as `pipe_add` copies the bytes of the key into the entry.
    const ComputeKey key{cs, 1, 0};
    return table_get(&key, sizeof key, info, [&](uint64_t h) { return compute_miss(cs, key, h); });
}

void vk_pipeline_stats(VkPipeStats* out) {
    if (!ensure_init()) {
        *out = {};
        return;
    }
    plat_mutex_lock_shared(&P.lock);
    *out = P.stats;
    plat_mutex_unlock_shared(&P.lock);
    // These hits are counted outside the locked statistics, so they are read atomically and added
    // to the copy.
    out->hits += __atomic_load_n(&P.hits_free, __ATOMIC_RELAXED);
}
