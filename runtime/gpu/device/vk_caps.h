// Device capabilities: what the chosen GPU and its driver can do that the translated shaders and
// the pipelines depend on, the settings that override it, the published vk_caps (vk.h) and the
// "vk caps:" log lines. Called by the bring-up, in this order, on the thread inside vk_init.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/device/vk.h"

// Right after the feature chain is queried: starts the attempt's record, notes AMD and its driver.
void vk_caps_driver(VkPhysicalDevice phys);
// On the core features the device will be created with: KEZ_VK_NO_FLOAT64 (a number other than
// 0) clears shaderFloat64 there.
void vk_caps_features(VkPhysicalDeviceFeatures* f);
// Only when both pipeline-library extensions are offered: 1 when libraries are used (feature and
// fast linking, and KEZ_GPL not exactly "0"); on 0 the bring-up drops them.
int vk_caps_gpl(const VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT* f,
                const VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT* p);
// With the device and queues made: the probes, the settings and the log lines. May raise the
// context's minStorageBufferOffsetAlignment.
void vk_caps_init(VkCtx* c);

// The subgroup size (KEZ_VK_SUBGROUP as given, else 32) and the stages pinned to it: the device's
// required stages when it has size control, the pin is not switched off (KEZ_VK_SUBGROUP_PIN as
// given, on by default) and the size lies in [min, max].
void vk_caps_subgroup(const char* size_setting, const char* pin_setting, int size_control, uint32_t min_size,
                      uint32_t max_size, VkShaderStageFlags required, uint32_t* size, VkShaderStageFlags* pin);
// The driver version as its vendor writes it: Intel "a.b", NVIDIA "a.b.c.d", others "a.b.c".
void vk_caps_driver_version(uint32_t vendor, uint32_t version, char* out, size_t cap);
