// Device capabilities. The record and its private notes are written only by the thread inside
// vk_init (under the bring-up lock) before the context is published; readers come after.
#include "gpu/device/vk_caps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"

// Fills the global capability record from device queries and settings, and logs what it found.
// Bring-up calls it in stages: vk_caps_driver clears the record and the private notes,
// vk_caps_features and, where pipeline libraries are offered, vk_caps_gpl settle what the device
// is created with, and vk_caps_init probes the finished device. The first stage has to precede the
// others, since its reset would wipe what they stored. vk_caps_subgroup and vk_caps_driver_version
// touch no shared state: they work from their arguments alone.
VkCaps vk_caps;

namespace {

constexpr uint32_t MAX_SSBO_ALIGN = 256;

// What the device reported before the settings were applied, so that the log can tell an absent
// feature from one switched off: f64_supported 1 with vk_caps.float64 0 means the setting cleared
// it.
struct Notes {
    int f64_supported;  // the device's own shaderFloat64
    int gpl_lib;        // graphicsPipelineLibrary
    int gpl_fast;       // graphicsPipelineLibraryFastLinking
};
Notes g_caps_notes;

bool offered(const VkExtensionProperties* e, uint32_t n, const char* name) {
    for (uint32_t i = 0; i < n; i++)
        if (strcmp(e[i].extensionName, name) == 0) return true;
    return false;
}

}  // namespace

void vk_caps_subgroup(const char* size_setting, const char* pin_setting, int size_control, uint32_t min_size,
                      uint32_t max_size, VkShaderStageFlags required, uint32_t* size, VkShaderStageFlags* pin) {
    *size = 32;
    if (size_setting && *size_setting) {
        // Subgroups come in powers of two up to 128; anything else would build no pipeline.
        int64_t v = 0;
        // v & (v - 1) clears the lowest set bit, so it is 0 just for a power of two: 64 & 63 is 0
        // and passes, 24 & 23 is 16 and is refused. A refused value leaves the 32 stored above.
        if (cfg_parse_num(size_setting, 1, 128, &v) && !(v & (v - 1)))
            *size = (uint32_t)v;
        else
            rt_log("vk caps: KEZ_VK_SUBGROUP=%s refused: not a power of two up to 128; 32", size_setting);
    }
    // Unset and empty both leave the pin on; the exact text "0" turns it off. Size 32 in a range
    // of 8 to 32 returns the required stages; size 64 in the same range returns 0, so no stage is
    // pinned to a size the device cannot run.
    const bool pin_on = !pin_setting || !*pin_setting || strcmp(pin_setting, "0") != 0;
    *pin = size_control && pin_on && min_size <= *size && *size <= max_size ? required : 0;
}

void vk_caps_driver_version(uint32_t vendor, uint32_t v, char* out, size_t cap) {
    if (vendor == 0x8086)
        snprintf(out, cap, "%u.%u", v >> 14, v & 0x3fff);
    else if (vendor == 0x10DE)
        snprintf(out, cap, "%u.%u.%u.%u", v >> 22, (v >> 14) & 0xff, (v >> 6) & 0xff, v & 0x3f);
    else
        snprintf(out, cap, "%u.%u.%u", (v >> 22) & 0x7f, (v >> 12) & 0x3ff, v & 0xfff);
}

void vk_caps_driver(VkPhysicalDevice phys) {
    // Cleared here and not in vk_caps_init, because vk_caps_features and vk_caps_gpl write to both
    // before that runs, and a new bring-up attempt must not inherit the values of a failed one.
    vk_caps = VkCaps{};
    g_caps_notes = Notes{};
    VkPhysicalDeviceDriverProperties drv{};
    drv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceProperties2 p{};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p.pNext = &drv;
    vkGetPhysicalDeviceProperties2(phys, &p);
    vk_caps.amd = p.properties.vendorID == 0x1002;
    vk_caps.amd_sc = drv.driverID == VK_DRIVER_ID_AMD_PROPRIETARY && strstr(drv.driverInfo, "shader compiler") != nullptr;
}

void vk_caps_features(VkPhysicalDeviceFeatures* f) {
    // Noted before the next line may clear the bit. f is the structure that device creation reads
    // later, so clearing it takes the feature from the device itself and not just from the record.
    g_caps_notes.f64_supported = f->shaderFloat64 != 0;
    if (cfg_num("KEZ_VK_NO_FLOAT64", 0, 0, INT32_MAX) != 0) f->shaderFloat64 = VK_FALSE;
    vk_caps.float64 = f->shaderFloat64 != 0;
}

int vk_caps_gpl(const VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT* f,
                const VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT* p) {
    g_caps_notes.gpl_lib = f->graphicsPipelineLibrary != 0;
    g_caps_notes.gpl_fast = p->graphicsPipelineLibraryFastLinking != 0;
    // The caller keeps or unlinks the library structures by this same value, so the record and the
    // created device agree.
    vk_caps.gpl = g_caps_notes.gpl_lib && g_caps_notes.gpl_fast && cfg_on("KEZ_GPL");
    return vk_caps.gpl;
}

void vk_caps_init(VkCtx* c) {
    // The structures are linked back to front, from props through drv, sg and p13 to push, so that
    // one query fills them all. Each needs its sType, by which the driver knows what it is
    // writing.
    VkPhysicalDevicePushDescriptorPropertiesKHR push{};
    push.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR;
    VkPhysicalDeviceVulkan13Properties p13{};
    p13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
    p13.pNext = &push;
    VkPhysicalDeviceSubgroupProperties sg{};
    sg.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    sg.pNext = &p13;
    VkPhysicalDeviceDriverProperties drv{};
    drv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    drv.pNext = &sg;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &drv;
    vkGetPhysicalDeviceProperties2(c->phys, &props);
    VkPhysicalDeviceProvokingVertexFeaturesEXT pv{};
    pv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
    VkPhysicalDeviceVulkan13Features f13{};
    f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    f13.pNext = c->has_provoking_vertex ? &pv : nullptr;
    VkPhysicalDeviceFeatures2 feats{};
    feats.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    feats.pNext = &f13;
    vkGetPhysicalDeviceFeatures2(c->phys, &feats);
    uint32_t n_ext = 0;
    vkEnumerateDeviceExtensionProperties(c->phys, nullptr, &n_ext, nullptr);
    VkExtensionProperties* ext = (VkExtensionProperties*)calloc(n_ext ? n_ext : 1, sizeof(VkExtensionProperties));
    // VK_INCOMPLETE is positive, so a list cut short is still used, while an error is negative and
    // empties it. The list serves a log line alone, so running out of memory is not fatal here.
    if (ext && vkEnumerateDeviceExtensionProperties(c->phys, nullptr, &n_ext, ext) < 0) n_ext = 0;
    if (!ext) n_ext = 0;

    // Storage buffers: a larger power of two from the setting replaces the device's alignment
    // in the context, so every later reader uses it.
    const uint32_t dev_align = (uint32_t)c->props.limits.minStorageBufferOffsetAlignment;
    if (const char* v = cfg_get("KEZ_VK_SSBO_ALIGN"); v && *v) {
        // Vulkan's own bound for the limit: a larger one leaves no address a buffer can start at.
        int64_t want = 0;
        if (!cfg_parse_num(v, 1, MAX_SSBO_ALIGN, &want) || (want & (want - 1)))
            rt_log("vk caps: KEZ_VK_SSBO_ALIGN=%s refused: not a power of two up to %u; the device's %u is used",
                   v, MAX_SSBO_ALIGN, dev_align);
        else if ((uint32_t)want > dev_align)
            c->props.limits.minStorageBufferOffsetAlignment = (VkDeviceSize)want;
    }
    // Read back after the override. A device value of 16 with a setting of 64 gives 64 and the
    // warning below; a setting of 8 changes nothing, since the device's own alignment is the least
    // allowed.
    const uint32_t align = (uint32_t)c->props.limits.minStorageBufferOffsetAlignment;
    if (align > 16)
        rt_log("[RED] vk caps: storage buffer offset alignment %u is above the %u the prebuilt shaders were translated "
               "for: storage buffers off a %u-byte boundary read shifted",
               align, 16u, align);
    vk_caps.sbuf_align = align < 16 ? 16 : align;

    vk_caps.sg_min = p13.minSubgroupSize;
    vk_caps.sg_max = p13.maxSubgroupSize;
    vk_caps.sg_required = p13.requiredSubgroupSizeStages;
    vk_caps.max_push = push.maxPushDescriptors;
    vk_caps_subgroup(cfg_get("KEZ_VK_SUBGROUP"), cfg_word("KEZ_VK_SUBGROUP_PIN"), f13.subgroupSizeControl,
                     p13.minSubgroupSize, p13.maxSubgroupSize, p13.requiredSubgroupSizeStages, &vk_caps.sg_size,
                     &vk_caps.sg_pin_stages);

    const VkPhysicalDeviceProperties& pp = props.properties;
    char version[64];
    vk_caps_driver_version(pp.vendorID, pp.driverVersion, version, sizeof version);
    rt_log("vk caps: %s, vendor %#06x device %#06x, driver %s \"%s\" (id %d, version %s, raw %#x), api %u.%u.%u",
           pp.deviceName, pp.vendorID, pp.deviceID, drv.driverName, drv.driverInfo, (int)drv.driverID, version,
           pp.driverVersion, VK_API_VERSION_MAJOR(pp.apiVersion), VK_API_VERSION_MINOR(pp.apiVersion),
           VK_API_VERSION_PATCH(pp.apiVersion));
    rt_log("vk caps: subgroup size %u, stages %#x, ops %#x; size control %d (%u-%u, required stages %#x)", sg.subgroupSize,
           sg.supportedStages, sg.supportedOperations, (int)f13.subgroupSizeControl, p13.minSubgroupSize,
           p13.maxSubgroupSize, p13.requiredSubgroupSizeStages);
    rt_log("vk caps: shaderFloat64 %d (enabled %d), storage buffer offset alignment %u (device %u), uniform %llu, "
           "maxPushDescriptors %u, provoking vertex ext %d last %d",
           g_caps_notes.f64_supported, vk_caps.float64, align, dev_align,
           (unsigned long long)pp.limits.minUniformBufferOffsetAlignment, push.maxPushDescriptors,
           c->has_provoking_vertex, (int)pv.provokingVertexLast);
    const VkFormat depth[5] = {VK_FORMAT_D16_UNORM, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_X8_D24_UNORM_PACK32,
                               VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT_S8_UINT};
    // The letters stand in the order of depth, and the log line below pairs them with format names
    // by position, so the two must change together.
    char yn[5];
    for (int i = 0; i < 5; i++) {
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(c->phys, depth[i], &fp);
        yn[i] = fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT ? 'y' : 'n';
    }
    rt_log("vk caps: ext index_type_uint8 khr %d ext %d, attachment_feedback_loop_layout %d dynamic_state %d, "
           "graphics_pipeline_library %d; depth attachment D16 %c D24S8 %c X8D24 %c D32 %c D32S8 %c",
           offered(ext, n_ext, "VK_KHR_index_type_uint8"), offered(ext, n_ext, "VK_EXT_index_type_uint8"),
           offered(ext, n_ext, "VK_EXT_attachment_feedback_loop_layout"),
           offered(ext, n_ext, "VK_EXT_attachment_feedback_loop_dynamic_state"),
           offered(ext, n_ext, "VK_EXT_graphics_pipeline_library"), yn[0], yn[1], yn[2], yn[3], yn[4]);
    // The last part appears when the device has both features and gpl is still off, which leaves
    // the setting as the cause. If vk_caps_gpl was not called, the notes are still 0 from the
    // reset.
    rt_log("vk caps: gpl %s fast-link %s (graphicsPipelineLibrary %u%s)", vk_caps.gpl ? "yes" : "no",
           g_caps_notes.gpl_fast ? "yes" : "no", (unsigned)g_caps_notes.gpl_lib,
           g_caps_notes.gpl_lib && g_caps_notes.gpl_fast && !vk_caps.gpl ? ", off by KEZ_GPL=0" : "");
    rt_log("vk caps: fallbacks: float64 %s, storage buffers %s %u, subgroup pin %u on stages %#x",
           vk_caps.float64 ? "native" : "softfloat64", "rounded down to", vk_caps.sbuf_align, vk_caps.sg_size,
           vk_caps.sg_pin_stages);
    free(ext);
}
