// Pipelines and shaders: the SPIR-V passes a pipeline runs over its shaders' code, and make_module,
// through which every shader module of the program is made.
//
// Pipeline passes (the caller picks them for the pipeline at hand): missing vertex outputs, vertex
// input types, dual-source blending, binding offsets, the descriptor set, and the subgroup-size
// pin, which patches the stage's create info instead of the code. Module passes (make_module runs
// them on every module, each deciding from the code whether it applies): the fix-up (an unused
// fragment interlock, a CullDistance member past the device's limit, the integer sign of the GLSL
// set), default values of vertex-pipeline outputs, and the NaN guard of fragment outputs.
//
// Every pass reads a module as an array of 32-bit words, never changes it, and returns a new
// malloc'd array (which the caller frees) or null when it does not apply, meets malformed code or
// runs out of memory; a pass never fails a shader or a pipeline. The passes themselves depend on
// the standard library and the SPIR-V words alone, so that they can be fuzzed alone; make_module,
// its settings and its log lines live in vk_pipeline_module.cpp.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "gpu/pipe/gfx_shader.h"

// ---- pipeline passes ----

// Declares an Output variable at each location set in missing (0 to 31), of the reader's type
// io[location] (comps 0 counts as 4), initialised to (0, 0, 0, 1) for four components and to zero
// otherwise, and lists it in the entry point's interface.
uint32_t* spirv_add_outputs(const uint32_t* words, uint64_t n, uint32_t missing, const GfxShaderIo io[32],
                            uint64_t* out_n);
// Re-declares vertex inputs at locations 0 to 15 whose 2-bit code in attr_type is non-zero (1
// float, 2 signed, 3 unsigned 32-bit) with that type, and bitcasts every loaded value back to the
// type the shader declared, so the shader sees the attribute's bits unchanged.
uint32_t* spirv_rewrite_inputs(const uint32_t* words, uint64_t n, uint32_t attr_type, uint64_t* out_n);
// Makes the output at location 1 the second source of colour output 0 (location 0, index 1); null
// when no output is at location 1.
uint32_t* spirv_dual_source(const uint32_t* words, uint64_t n, uint64_t* out_n);
// A copy with off added to every non-zero Binding decoration (binding 0 stays); null only when out
// of memory. The copy has n words.
uint32_t* spirv_rebind(const uint32_t* words, uint64_t n, uint32_t off);
// A copy with every DescriptorSet decoration set to set; null only when out of memory.
uint32_t* spirv_set(const uint32_t* words, uint64_t n, uint32_t set);
// 1 when the leading OpCapability instructions declare a subgroup operation (GroupNonUniform to
// GroupNonUniformQuad, SubgroupBallotKHR, SubgroupVoteKHR).
int spirv_uses_subgroups(const uint32_t* words, uint64_t n);
// 1 when the module stores to a PointSize built-in (a variable, or the member of an output block),
// as a vertex shader of a point-list pipeline must.
int spirv_writes_point_size(const uint32_t* words, uint64_t n);
// The components of the module's built-in outputs (variables, and built-in members of output
// blocks): what they take of the device's vertex output components beside the located outputs.
uint32_t spirv_builtin_output_components(const uint32_t* words, uint64_t n);
// For a stage among the device's pinned stages whose code uses subgroups: fills sg (the required
// size is the device's subgroup size) and makes it the stage's whole pNext chain.
void pin_subgroup32(VkPipelineShaderStageCreateInfo* stage, VkPipelineShaderStageRequiredSubgroupSizeCreateInfo* sg,
                    const uint32_t* words, uint64_t n);

// ---- module passes ----

// One scan and at most one rewrite: drops fragment-interlock capabilities and their extension when
// no interlock is used, drops a structure's last CullDistance member when clip <= limit < clip +
// cull and nothing reaches it, and turns the GLSL set's integer sign into a clamp to [-1, 1].
uint32_t* spirv_fixup(const uint32_t* words, uint64_t n, uint32_t clip_cull_limit, uint64_t* out_n);
// In a vertex, tessellation-evaluation or geometry shader, stores (0, 0, 0, 1) into each
// four-component located output and zero into the others at the start of the entry function.
uint32_t* spirv_init_outputs(const uint32_t* words, uint64_t n, uint64_t* out_n);

// ---- make_module ----

// The code make_module hands to the device: the module passes run in order over words (the input
// is only read). Null when none of them changed anything.
uint32_t* make_module_code(const uint32_t* words, uint64_t n, uint64_t* out_n);
// Runs the module passes and creates the shader module; a null handle when the device is not up
// or vkCreateShaderModule fails (nothing is logged then).
VkShaderModule make_module(const uint32_t* words, uint64_t n);
