// make_module: the module passes in order over every shader module the program makes, the NaN
// guard's setting and its lines, the shader module itself, and the subgroup-size pin of a stage.
//
// Called from every thread that builds pipelines. It keeps no state but the NaN-guard mode, read
// once (a race only repeats the same read), and the once-per-process line flags, taken by atomic
// exchange so each line is written once. Each pass returns a new array or nothing; the newest
// array replaces (and frees) the one before it, never the caller's input.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "gpu/pipe/spirv_nan_guard.h"
#include "base/spirv_words.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline_gs.h"
#include "gpu/pipe/vk_pipeline_spirv.h"

namespace {

enum : int { NAN_UNREAD = -1, NAN_OFF = 0, NAN_ZERO = 1, NAN_MARK = 2 };

std::atomic<int> g_nan_mode{NAN_UNREAD};
std::atomic<int> g_nan_logged{0};

int nan_mode() {
    int m = g_nan_mode.load(std::memory_order_relaxed);
    if (m != NAN_UNREAD) return m;
    // A refused value is named by the reader and leaves the guard off, its default.
    const char* v = cfg_word("KEZ_NAN_GUARD");
    m = strcmp(v, "0") == 0 ? NAN_OFF : strcmp(v, "mark") == 0 ? NAN_MARK : NAN_ZERO;
    g_nan_mode.store(m, std::memory_order_relaxed);
    if (!g_nan_logged.exchange(1)) {
        rt_log("vk: NaN guard on fragment outputs: %s (KEZ_NAN_GUARD)",
               m == NAN_OFF ? "off" : m == NAN_MARK ? "mark" : "zero");
    }
    return m;
}

// FNV-1a over whole 32-bit words.
uint64_t words_hash(const uint32_t* w, uint64_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < n; ++i) {
        h ^= w[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// The current code and its length: the caller's input until a pass replaces it.
struct Code {
    const uint32_t* in;
    uint32_t* own;
    uint64_t n;
    const uint32_t* words() const { return own ? own : in; }
    void take(uint32_t* w, uint64_t wn) {
        if (!w) return;
        free(own);
        own = w;
        n = wn;
    }
};

// The device's geometry-shader features; without a device none, so only the passthrough lowering runs.
VkGsFacts gs_facts() {
    const VkCtx* c = vk_ctx();
    if (!c) return VkGsFacts{};
    return VkGsFacts{c->has_gs_passthrough, c->has_viewport_array2, c->use_multi_viewport_shadows};
}

uint32_t clip_cull_limit() {
    const VkCtx* c = vk_ctx();
    return c ? c->props.limits.maxCombinedClipAndCullDistances : 8;
}

void nan_guard(Code* code) {
    const int mode = nan_mode();
    if (mode == NAN_OFF) return;
    float marker[4] = {0, 0, 0, 0};
    uint64_t h = 0;
    if (mode == NAN_MARK) {
        // A colour from the shader's hash, never black, so its NaNs show and the line names it.
        static const float level[4] = {0.0f, 1.0f, 4.0f, 16.0f};
        h = words_hash(code->words(), code->n);
        marker[0] = level[h & 3];
        marker[1] = level[h >> 2 & 3];
        marker[2] = level[h >> 4 & 3];
        marker[3] = 1.0f;
        if ((h & 63) == 0) marker[0] = 16.0f;
    }
    uint64_t gn = 0;
    uint32_t stores = 0;
    uint32_t* g = spirv_nan_guard(code->words(), code->n, marker, &gn, &stores);
    if (!g) return;
    code->take(g, gn);
    if (mode == NAN_MARK)
        rt_log("vk: fs %016llx: NaN marked as %g %g %g (%u stores)", (unsigned long long)h, marker[0], marker[1],
               marker[2], stores);
}

}  // namespace

uint32_t* make_module_code(const uint32_t* words, uint64_t n, uint64_t* out_n) {
    Code code{words, nullptr, n};
    uint64_t wn = 0;
    if (words && n >= SPIRV_HEADER_WORDS) {
        uint32_t* w = spirv_fixup(code.words(), code.n, clip_cull_limit(), &wn);
        code.take(w, wn);
    }
    if (rt_knob("VS_INIT_OUTS", "1")) {
        uint32_t* w = spirv_init_outputs(code.words(), code.n, &wn);
        code.take(w, wn);
    }
    const VkGsFacts facts = gs_facts();
    uint32_t* lowered = vk_gs_lower(code.words(), code.n, &facts, &wn);
    code.take(lowered, wn);
    nan_guard(&code);
    if (code.own) *out_n = code.n;
    return code.own;
}

VkShaderModule make_module(const uint32_t* words, uint64_t n) {
    const VkCtx* c = vk_ctx();
    if (!c || !words) return VK_NULL_HANDLE;
    uint64_t cn = 0;
    uint32_t* code = make_module_code(words, n, &cn);
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = (size_t)(code ? cn : n) * 4;
    ci.pCode = code ? code : words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(c->device, &ci, nullptr, &m) != VK_SUCCESS) m = VK_NULL_HANDLE;
    free(code);
    return m;
}

void pin_subgroup32(VkPipelineShaderStageCreateInfo* stage, VkPipelineShaderStageRequiredSubgroupSizeCreateInfo* sg,
                    const uint32_t* words, uint64_t n) {
    if (!words || !(stage->stage & vk_caps.sg_pin_stages) || !spirv_uses_subgroups(words, n)) return;
    *sg = {};
    sg->sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO;
    sg->requiredSubgroupSize = vk_caps.sg_size;
    stage->pNext = sg;  // the whole chain, as the stage is built without one
}
