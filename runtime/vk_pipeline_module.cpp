// make_module: the module passes in order, the NaN guard's setting and lines, and the shader module.
#include <cstdlib>

#include "cfg.h"
#include "log.h"
#include "spirv_nan_guard.h"
#include "vk.h"
#include "vk_pipeline_spirv.h"

// Makes a VkShaderModule from SPIR-V words. make_module asks make_module_code for a rewritten copy
// and uses the caller's words when it gets null, as it does here, so the code reaches the driver
// unchanged.
void pin_subgroup32(VkPipelineShaderStageCreateInfo*, VkPipelineShaderStageRequiredSubgroupSizeCreateInfo*,
                    const uint32_t*, uint64_t) {}

uint32_t* make_module_code(const uint32_t*, uint64_t, uint64_t*) { return nullptr; }

VkShaderModule make_module(const uint32_t* words, uint64_t n) {
    VkCtx* c = vk_ctx();
    if (!c || !words) return VK_NULL_HANDLE;
    uint64_t cn = 0;
    uint32_t* code = make_module_code(words, n, &cn);
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = (size_t)(code ? cn : n) * 4;
    ci.pCode = code ? code : words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(c->device, &ci, nullptr, &m) != VK_SUCCESS) m = VK_NULL_HANDLE;
    // The driver no longer needs the words once the create call returns; free accepts null.
    free(code);
    return m;
}
