// Vulkan device bring-up and its diagnostics.
//
// g_lock serialises vk_init; a caller that arrives during another thread's bring-up waits for its
// result. Every field of g_vk is written under g_lock before g_ready is stored with release order,
// and vk_ctx reads g_ready with acquire order, so a thread that sees the context sees it whole;
// afterwards only validation_errors changes (atomic increments from the messenger on any thread
// that makes Vulkan calls). A failed attempt is undone completely and g_vk zeroed, so the next
// call starts over. The diagnostics (the address-binding ring, the error total of failed
// contexts, the logged-message counter, the checkpoint entry points) outlive failed attempts and
// are changed only with atomics; the ring's slots are claimed with one fetch-and-add each and a
// slot's seq, written 0 first and its number last, tells a reader whether it holds its event; the
// reader checks seq again after the fields, since a writer may take the slot while it reads.
#include "gpu/device/vk_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "gpu/device/vk_hooks.h"
#include "base/link.h"
#include "base/log.h"
#include "platform/platform.h"
#include "gpu/device/vk_caps.h"
#include "gpu/device/vk_draw_crumbs.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"

// Brings up the Vulkan context and supplies the helpers built on it: pipelines, layouts, views,
// barriers, submission and the report after a lost device. vk_init runs bring_up, which makes the
// instance, the messenger, the chosen device, its allocator and its timeline in that order,
// filling g_vk on the way; on failure destroy_all undoes what exists by looking at the same
// fields. Other modules join in through the slots that clients() returns, where a null slot means
// a default and not an error, mem_allocator apart. Submissions and idle waits share one queue
// lock.
const char* const k_required_ext[3] = {"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_EXT_depth_clip_control"};

// The device clients' table: one empty row so that the section exists in every link.
VK_DEVICE_CLIENT({});
RT_ROWS(kez_vk_device_client, VkDeviceClients);

namespace {

constexpr RtSlotName k_device_slots[] = {
    RT_SLOT(VkDeviceClients, window_exts), RT_SLOT(VkDeviceClients, window_presentable),
    RT_SLOT(VkDeviceClients, window_release), RT_SLOT(VkDeviceClients, up_instance_exts),
    RT_SLOT(VkDeviceClients, up_device_exts), RT_SLOT(VkDeviceClients, up_ready),
    RT_SLOT(VkDeviceClients, up_available), RT_SLOT(VkDeviceClients, hdr_wanted), RT_SLOT(VkDeviceClients, mem_chosen),
    RT_SLOT(VkDeviceClients, mem_allocator), RT_SLOT(VkDeviceClients, mem_ready), RT_SLOT(VkDeviceClients, mem_release),
    RT_SLOT(VkDeviceClients, mem_fault_log), RT_SLOT(VkDeviceClients, tex_release)
};
RtSlotTable<VkDeviceClients> g_clients = {RT_SLOT_ROWS(kez_vk_device_client, k_device_slots)};

const VkDeviceClients* clients() { return rt_slots_once(&g_clients); }

// With no client for the slot the answer is 1, so a queue family is then chosen by its flags
// alone.
int window_presentable(VkInstance instance, VkPhysicalDevice phys, uint32_t family) {
    const auto f = clients()->window_presentable;
    return f ? f(instance, phys, family) : 1;
}

int hdr_wanted() {
    const auto f = clients()->hdr_wanted;
    return f ? f() : 0;
}

constexpr int MAX_INSTANCE_EXTS = 12;
constexpr int MAX_DEVICE_EXTS = 56;
// Bounds the log and not the count: past 500 messages debug_cb still adds errors to
// validation_errors. Warnings and errors draw on the same 500.
constexpr int32_t VALIDATION_LOG_LIMIT = 500;
constexpr VkStructureType LOCAL_READ_FEATURES = (VkStructureType)1000232000;

VkCtx g_vk;
int32_t g_ready;
PlatMutex g_lock;

// Nonzero while address-binding events are wanted and can be delivered. create_instance decides
// it, create_messenger may take it back, and create_device reads it to choose whether to ask for
// the report extension.
int ab_want;
// Allocated once and kept: a later attempt finds it non-null and uses it again, and nothing frees
// it, so the callback and the fault report can hold the pointer without a lock.
AbEvent* ab_ring;
uint64_t ab_head;
int64_t g_errors_total;
int32_t g_logged;
// Both pointers are filled on first use by vk_nv_checkpoint_fn. While pfn_set_cp is null, be it
// that nobody asked yet or that the driver returned none, the lookup is done again on the next
// call.
PFN_vkCmdSetCheckpointNV pfn_set_cp;
PFN_vkGetQueueCheckpointDataNV pfn_get_cp;

// Bytes outside A to Z pass unchanged, so other characters compare byte for byte and no locale
// plays a part.
char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// needle inside hay at any position, without regard to ASCII case.
bool name_has(const char* hay, const char* needle) {
    // Each start in hay is tried, its end included. The s[i] test stops the inner loop at the NUL,
    // so nothing past it is read. An empty needle matches any text.
    const size_t n = strlen(needle);
    for (const char* s = hay;; s++) {
        size_t i = 0;
        while (i < n && s[i] && lower(s[i]) == lower(needle[i])) i++;
        if (i == n) return true;
        if (!*s) return false;
    }
}

bool has_ext(const VkDevDesc* d, const char* name) {
    for (int i = 0; i < d->n_exts; i++)
        if (strcmp(d->exts[i], name) == 0) return true;
    return false;
}

// Looks at major and minor alone: 1.2.300 is below, 1.3.0 and 2.0.0 are not.
bool api_below_1_3(uint32_t api) {
    return VK_API_VERSION_MAJOR(api) < 1 || (VK_API_VERSION_MAJOR(api) == 1 && VK_API_VERSION_MINOR(api) < 3);
}

}  // namespace

namespace {

// The best device for the index and name (-1, null: any); list logs each device's line first.
int best_device(const VkDevDesc* devs, int n, int index, const char* name, bool list) {
    const bool by_name = name && *name;
    // The lowest score given below is 1, so the first device that passes the checks replaces this
    // 0. The strict comparison then keeps the earlier of two equal devices.
    int best = -1, best_score = 0;
    for (int i = 0; i < n; i++) {
        const VkDevDesc& d = devs[i];
        if (list)
            rt_log("vk: gpu %u: %s (type %d, api %u.%u.%u)", (unsigned)i, d.name, d.type, VK_API_VERSION_MAJOR(d.api),
                   VK_API_VERSION_MINOR(d.api), VK_API_VERSION_PATCH(d.api));
        // Index and name are both filters, so with both set a device has to meet both. The listing
        // stands before them, which puts each device in the log even when one is asked for.
        if (index >= 0 && i != index) continue;
        if (by_name && !name_has(d.name, name)) continue;
        // An old version is forgiven for a device asked for by number, though the extension and
        // queue checks below still apply to it. In the second pass of vk_pick_device index is -1,
        // so nothing is forgiven there.
        if (api_below_1_3(d.api)) {
            if (i != index) {
                rt_log("vk: gpu %u skipped: Vulkan below 1.3", (unsigned)i);
                continue;
            }
            rt_log("vk: gpu %u: Vulkan below 1.3 (%u.%u.%u), trying anyway due to KEZ_GPU_INDEX", (unsigned)i,
                   VK_API_VERSION_MAJOR(d.api), VK_API_VERSION_MINOR(d.api), VK_API_VERSION_PATCH(d.api));
        }
        if (const char* miss = vk_missing_required(&d)) {
            rt_log("vk: gpu %u skipped: missing extension %s", (unsigned)i, miss);
            continue;
        }
        if (!d.has_gfx_family) {
            rt_log("vk: gpu %u skipped: no graphics+compute+present queue family", (unsigned)i);
            continue;
        }
        // With an integrated gpu 0 and a discrete gpu 1, best is first 0 with score 2 and then 1
        // with score 3. Virtual devices and software renderers score 1 and win when nothing better
        // passes. The 100 has no rival, since the index filter has dropped the other devices.
        const int score = i == index                                  ? 100
                          : d.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU   ? 3
                          : d.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                             : 1;
        if (score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

}  // namespace

int vk_pick_device(const VkDevDesc* devs, int n, int index, const char* name) {
    // pick_device sets n to 0 when the enumeration fails, so this covers a failing driver as well
    // as a machine without a device.
    if (n <= 0) {
        rt_log("vk: no Vulkan device");
        return -1;
    }
    const bool by_name = name && *name;
    int best = best_device(devs, n, index, name, true);
    if (best >= 0) return best;
    // A choice the devices cannot meet is named, and the device is chosen as without it: the game
    // runs on another GPU rather than not at all.
    if (index >= 0)
        rt_log("vk: KEZ_GPU_INDEX=%d is not usable (see above); the device is chosen as when unset", index);
    else if (by_name)
        rt_log("vk: no usable gpu matches KEZ_GPU_NAME=%s (see above); the device is chosen as when unset", name);
    // The second pass drops both wishes and does not list the devices again. With neither wish set
    // it would repeat the first pass, so it is not run.
    if (index >= 0 || by_name) best = best_device(devs, n, -1, nullptr, false);
    if (best < 0) rt_log("vk: no device with Vulkan 1.3 and the required extensions (see above)");
    return best;
}

// Gives the first absent name in table order. It is a string literal, so the caller may keep the
// pointer after the description is freed.
const char* vk_missing_required(const VkDevDesc* d) {
    for (const char* e : k_required_ext)
        if (!has_ext(d, e)) return e;
    return nullptr;
}

// Graphics, compute and presenting must meet in one family, because a single queue does all three.
// If family 0 has graphics and compute but cannot present, and family 2 can do all of it, the
// result is 2. ~0u means that no family fits.
uint32_t vk_find_gfx_family(const VkQueueFamilyProperties* f, uint32_t n, const int* presents) {
    const VkQueueFlags want = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t i = 0; i < n; i++)
        if ((f[i].queueFlags & want) == want && presents[i]) return i;
    return ~0u;
}

// Links just the core structures and the depth clip one, whose extension is required. The others
// get their sType alone and are linked by create_device once their extension is offered, as a
// driver need not know the structures of extensions it lacks. The pNext pointers lead into c
// itself, so a filled chain must not be copied or moved.
void vk_feature_chain_init(FeatureChain* c) {
    memset(c, 0, sizeof *c);
    c->f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    c->f11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    c->f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    c->f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    c->clip.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT;
    c->cbc.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
    c->eds.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
    c->eds2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT;
    c->eds3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    c->vids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT;
    c->cond.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT;
    c->xfb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT;
    c->pv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
    c->rob2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT;
    c->fault.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
    c->fsi.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT;
    c->gpl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT;
    c->fbl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT;
    c->lr.sType = LOCAL_READ_FEATURES;
    c->abr.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT;
    c->f2.pNext = &c->f11;
    c->f11.pNext = &c->f12;
    c->f12.pNext = &c->f13;
    c->f13.pNext = &c->clip;
}

// Has to run after the feature query has filled the chain; before that each value is 0 and the
// first row would be reported. The order of the table decides which name is given when several are
// absent. device serves the log alone.
const char* vk_missing_feature(const FeatureChain* c, const char* device) {
    const VkPhysicalDeviceFeatures& f = c->f2.features;
    const struct {
        VkBool32 v;
        const char* name;
    } req[] = {
        {c->f12.timelineSemaphore, "timelineSemaphore"},
        {c->f13.dynamicRendering, "dynamicRendering"},
        {c->f13.synchronization2, "synchronization2"},
        {f.shaderStorageImageWriteWithoutFormat, "shaderStorageImageWriteWithoutFormat"},
        {c->clip.depthClipControl, "depthClipControl"},
        {f.shaderInt64, "shaderInt64"},
        {f.samplerAnisotropy, "samplerAnisotropy"},
        {f.independentBlend, "independentBlend"},
        {f.geometryShader, "geometryShader"},
        {f.textureCompressionBC, "textureCompressionBC"},
    };
    for (const auto& r : req)
        if (!r.v) {
            rt_log("vk: required feature missing on %s: %s", device, r.name);
            return r.name;
        }
    return nullptr;
}

// A text other than "0" and "restart" acts like no setting. On a device where the layout is not
// usable such a text still gives the restart mode, so a setting cannot force the layout. "0" wins
// whatever the device can do.
int vk_feedback_mode(int usable, const char* setting) {
    if (!setting || !*setting) return usable ? VK_FEEDBACK_LAYOUT : VK_FEEDBACK_RESTART;
    if (strcmp(setting, "0") == 0) return VK_FEEDBACK_OFF;
    return !usable || strcmp(setting, "restart") == 0 ? VK_FEEDBACK_RESTART : VK_FEEDBACK_LAYOUT;
}

namespace {
// The line on the driver's cache being off, for the device's bring-up; "" when it is on. Written
// before any thread starts, read after.
char g_mesa_cache_off[2800];

// The most the driver's cache may hold: MESA_SHADER_CACHE_MAX_SIZE as the driver reads it (a
// number, gigabytes unless K, M or G follows), 1 GiB when unset or not such a number.
uint64_t mesa_cache_max_bytes() {
    char v[64];
    if (!plat_getenv("MESA_SHADER_CACHE_MAX_SIZE", v, sizeof v)) return 1ull << 30;
    char* end = nullptr;
    // 512M gives 512 << 20, which is 536870912 bytes, and a plain 2 gives 2 GiB. In 1.5G the
    // number ends at the point, which is no known suffix, so the result is 1 GiB.
    const unsigned long long n = strtoull(v, &end, 10);
    if (end == v || n == 0 || n > (1ull << 40)) return 1ull << 30;
    switch (*end) {
        case 'K': case 'k': return n << 10;
        case 'M': case 'm': return n << 20;
        case 'G': case 'g': case 0: return n << 30;
        default: return 1ull << 30;
    }
}
}  // namespace

const char* vk_mesa_cache_off() { return g_mesa_cache_off; }

// Works through environment variables, so it has to run before the driver reads them. A folder
// named by the user is kept; otherwise one beside the executable is named. Each early return
// leaves the disable variable as it was.
void vk_mesa_cache_beside_exe() {
    char path[2048];
    if (plat_getenv_size("MESA_SHADER_CACHE_DIR")) {
        // A path that does not fit in the buffer cannot be examined here, so the user's choice
        // stands as it is.
        if (plat_getenv("MESA_SHADER_CACHE_DIR", path, sizeof path) >= sizeof path) return;
    } else {
        if (!plat_exe_path(path, sizeof path)) return;
        const char* sep = plat_last_sep(path);
        if (!sep) return;
        // at is the offset just past the last separator, and the size of the name counts its NUL,
        // 11 bytes in all. For /opt/game/run at is 10, and path becomes /opt/game/mesa-cache.
        const size_t at = (size_t)(sep - path) + 1;
        if (at + sizeof "mesa-cache" > sizeof path) return;
        memcpy(path + at, "mesa-cache", sizeof "mesa-cache");
        plat_setenv("MESA_SHADER_CACHE_DIR", path);
    }
    if (plat_getenv_size("MESA_SHADER_CACHE_DISABLE")) return;  // decided already
    // The driver maps its cache index (1.3 MB) into memory and reads and writes through the
    // mapping: a disk that cannot back a page of it ends the process with SIGBUS on the driver's
    // cache thread, whenever that disk fills. So the cache is on only in a folder with a bound of its
    // own: the root of a file system of its own, larger than the cache may grow and a margin more,
    // which nothing but the cache fills; and that margin free at start.
    char why[240] = "";
    // Negative while not measured. An answer below 0 from the free space query counts as unknown
    // and does not turn the cache off.
    int64_t room = -1;
    uint64_t size = 0;
    const uint64_t most = mesa_cache_max_bytes();
    // The tests run from the folder to its volume, the volume's size and the free space, because
    // the later ones need a folder that exists. The first that fails writes the reason; why stays
    // empty when all pass, and that alone decides what follows.
    if (!plat_file_mkdir_p(path)) {
        char e[160];
        plat_fs_error_text(plat_fs_os_error(), e, sizeof e);
        snprintf(why, sizeof why, "cannot be made (%s)", e);
    } else if (!plat_fs_own_volume(path, &size)) {
        snprintf(why, sizeof why, "shares its file system with other files");
    } else if (size < most + VK_MESA_CACHE_ROOM) {
        snprintf(why, sizeof why, "is on a file system of %.0f MiB, smaller than the cache's limit of %.0f MiB and %lld MiB",
                 (double)size / (1 << 20), (double)most / (1 << 20), (long long)(VK_MESA_CACHE_ROOM >> 20));
    } else if ((room = plat_fs_free_bytes(path)) >= 0 && room < VK_MESA_CACHE_ROOM) {
        if (room == 0) {
            char e[160];
            plat_fs_error_text(plat_fs_os_error(), e, sizeof e);
            snprintf(why, sizeof why, "has no room (%s)", e);
        } else {
            snprintf(why, sizeof why, "has %.1f MiB free, less than %lld MiB", (double)room / (1 << 20),
                     (long long)(VK_MESA_CACHE_ROOM >> 20));
        }
    }
    if (!why[0]) return;
    plat_setenv("MESA_SHADER_CACHE_DISABLE", "true");
    // Said when a device comes up: a run without one (the null back end, the diagnostic modes)
    // has no driver to cache for. A choice, not a fault: the program's own pipeline cache keeps
    // what was built either way.
    snprintf(g_mesa_cache_off, sizeof g_mesa_cache_off,
             "vk: the driver's shader cache is left off: its folder %s %s, and a disk that filled under the "
             "cache's mapped index would end the run; the program's pipeline cache keeps the built pipelines",
             path, why);
}

// ---- diagnostics ----

VKAPI_ATTR VkBool32 VKAPI_CALL debug_cb(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                        VkDebugUtilsMessageTypeFlagsEXT types,
                                        const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (!data) return VK_FALSE;
    // Taken out before the severity test, which would drop them: they are asked for at info level
    // in create_messenger. They count neither as errors nor toward the log limit.
    if (types & VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT) {
        if (AbEvent* ring = __atomic_load_n(&ab_ring, __ATOMIC_ACQUIRE)) vk_ab_record(ring, &ab_head, data);
        return VK_FALSE;
    }
    const bool error = severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    if (!error && !(severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)) return VK_FALSE;
    if (error) __atomic_add_fetch(&g_vk.validation_errors, 1, __ATOMIC_RELAXED);
    if (__atomic_add_fetch(&g_logged, 1, __ATOMIC_RELAXED) <= VALIDATION_LOG_LIMIT)
        rt_log("vk validation %s: %s", error ? "error" : "warning", data->pMessage ? data->pMessage : "");
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask for it to be
    // aborted.
    return VK_FALSE;
}

// destroy_all has moved the counts of failed contexts into g_errors_total, and the live context
// still holds its own, so no error is counted twice. While an attempt is running vk_ctx is null
// and its errors do not show yet.
long vk_validation_errors_total() {
    long n = (long)__atomic_load_n(&g_errors_total, __ATOMIC_RELAXED);
    if (const VkCtx* c = vk_ctx()) n += __atomic_load_n(&c->validation_errors, __ATOMIC_RELAXED);
    return n;
}

// Stores the query function before the marking function, so a thread that sees the second non-null
// also sees the first. Returns null before the context is published and on a device without the
// extension.
PFN_vkCmdSetCheckpointNV vk_nv_checkpoint_fn() {
    PFN_vkCmdSetCheckpointNV p = __atomic_load_n(&pfn_set_cp, __ATOMIC_ACQUIRE);
    const VkCtx* c = vk_ctx();
    if (p || !c || !c->has_nv_checkpoints || !c->device) return p;
    // Several threads may fill the cache at once; they store the same values.
    __atomic_store_n(&pfn_get_cp,
                     (PFN_vkGetQueueCheckpointDataNV)vkGetDeviceProcAddr(c->device, "vkGetQueueCheckpointDataNV"),
                     __ATOMIC_RELEASE);
    p = (PFN_vkCmdSetCheckpointNV)vkGetDeviceProcAddr(c->device, "vkCmdSetCheckpointNV");
    __atomic_store_n(&pfn_set_cp, p, __ATOMIC_RELEASE);
    return p;
}

// The id travels as the value of the marker pointer and is not dereferenced; nv_checkpoints turns
// it back into a number after a fault. Without the entry point nothing is recorded.
void vk_pass_mark_cmd(VkCommandBuffer cb, uint32_t id, int) {
    if (PFN_vkCmdSetCheckpointNV fn = vk_nv_checkpoint_fn()) fn(cb, (const void*)(uintptr_t)id);
}

// Needs a published context, since c is not tested. The pool belongs to the graphics family, so
// its buffers go to gfx_queue and not to a separate transfer family. The flag lets each buffer be
// reset by itself, without resetting the whole pool.
VkResult vk_command_pool_new(VkCommandPool* out) {
    const VkCtx* c = vk_ctx();
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    return vkCreateCommandPool(c->device, &pi, nullptr, out);
}

namespace {

// codeSize is in bytes while pCode points to words, so ten words need 40 here. *out is null after
// a failure, which lets the callers' cleanup test the handle.
VkResult module_new(VkDevice d, VkSpirv code, VkShaderModule* out) {
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = code.bytes;
    mi.pCode = code.words;
    const VkResult r = vkCreateShaderModule(d, &mi, nullptr, out);
    if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
    return r;
}

}  // namespace

VkResult vk_compute_pipeline_new(VkDevice d, const uint32_t* words, size_t bytes, VkPipelineLayout layout,
                                 VkPipeline* out) {
    return vk_compute_pipeline_spec_new(d, words, bytes, nullptr, layout, out);
}

// The module is needed just while the pipeline is being made, so it is destroyed straight after,
// on success and on failure alike. The shader's entry point must be called main. spec may be null,
// which leaves the constants at the defaults in the shader. The layout stays the caller's to
// destroy.
VkResult vk_compute_pipeline_spec_new(VkDevice d, const uint32_t* words, size_t bytes, const VkSpecializationInfo* spec,
                                      VkPipelineLayout layout, VkPipeline* out) {
    *out = VK_NULL_HANDLE;
    VkShaderModule m;
    VkResult r = module_new(d, {words, bytes}, &m);
    if (r != VK_SUCCESS) return r;
    VkComputePipelineCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pi.stage.module = m;
    pi.stage.pName = "main";
    pi.stage.pSpecializationInfo = spec;
    pi.layout = layout;
    r = vkCreateComputePipelines(d, VK_NULL_HANDLE, 1, &pi, nullptr, out);
    vkDestroyShaderModule(d, m, nullptr);
    if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
    return r;
}

namespace {

// blend: 0 none, 1 by the source's alpha, 2 premultiplied (the source added, the destination
// times one less the source's alpha). fs_spec specialises the fragment stage (may be null).
VkResult graphics_pipeline_new(VkDevice d, VkSpirv vs, VkSpirv fs, const VkSpecializationInfo* fs_spec,
                               const VkPipelineVertexInputStateCreateInfo* vi, VkFormat fmt, VkPipelineLayout layout,
                               int blend, VkPipeline* out) {
    *out = VK_NULL_HANDLE;
    VkShaderModule mods[2] = {};
    const VkSpirv code[2] = {vs, fs};
    VkResult r = VK_SUCCESS;
    // Stops at the first failure. mods starts out null, so the loop at the end destroys exactly
    // what was made: when the fragment module fails, the vertex module is still released.
    for (int i = 0; i < 2 && r == VK_SUCCESS; i++) r = module_new(d, code[i], &mods[i]);
    if (r == VK_SUCCESS) {
        VkPipelineShaderStageCreateInfo st[2]{};
        for (int i = 0; i < 2; i++) {
            st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            st[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            st[i].module = mods[i];
            st[i].pName = "main";
        }
        st[1].pSpecializationInfo = fs_spec;
        VkPipelineVertexInputStateCreateInfo none{};
        none.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo ia{};
        ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo vp{};  // counts and rectangles set when recording
        vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        VkPipelineRasterizationStateCreateInfo rs{};
        rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{};
        ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState ba{};
        ba.blendEnable = blend ? VK_TRUE : VK_FALSE;
        // Take a source of 0.5 with alpha 0.5 over a destination of 0.2. Mode 1 gives 0.5 * 0.5 +
        // 0.2 * 0.5 = 0.35; mode 2 takes the color as already multiplied and gives 0.5 + 0.2 * 0.5
        // = 0.6. Alpha is combined alike in both: 0.5 over 1 gives 0.5 + 1 * 0.5 = 1.
        ba.srcColorBlendFactor = blend == 2 ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_SRC_ALPHA;
        ba.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        ba.colorBlendOp = VK_BLEND_OP_ADD;
        ba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        ba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        ba.alphaBlendOp = VK_BLEND_OP_ADD;
        ba.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                            VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo cb{};
        cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        cb.attachmentCount = 1;
        cb.pAttachments = &ba;
        // Left at zero, so no depth or stencil test is made and nothing is written to a depth
        // buffer.
        VkPipelineDepthStencilStateCreateInfo ds{};
        ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        // Whoever records with such a pipeline has to set both states before the first draw, and
        // the counts in vp must stay 0 because these states supply them.
        const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT};
        VkPipelineDynamicStateCreateInfo dy{};
        dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dy.dynamicStateCount = 2;
        dy.pDynamicStates = dyn;
        // Stands in for a render pass, as dynamic rendering is used. fmt has to equal the format
        // of the attachment drawn to; there is one color attachment with one sample and no depth
        // format.
        VkPipelineRenderingCreateInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachmentFormats = &fmt;
        VkGraphicsPipelineCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        pi.pNext = &ri;
        pi.stageCount = 2;
        pi.pStages = st;
        // A null vi means no vertex buffers, so the vertex shader then has to make its positions
        // without attributes, for example from the vertex index.
        pi.pVertexInputState = vi ? vi : &none;
        pi.pInputAssemblyState = &ia;
        pi.pViewportState = &vp;
        pi.pRasterizationState = &rs;
        pi.pMultisampleState = &ms;
        pi.pDepthStencilState = &ds;
        pi.pColorBlendState = &cb;
        pi.pDynamicState = &dy;
        pi.layout = layout;
        r = vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, 1, &pi, nullptr, out);
        if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
    }
    // Reached on each path past the module creation. A finished pipeline no longer needs its
    // modules, so they go after success too.
    for (VkShaderModule m : mods)
        if (m) vkDestroyShaderModule(d, m, nullptr);
    return r;
}

}  // namespace

VkResult vk_blend_pipeline_new(VkDevice d, VkSpirv vs, VkSpirv fs, const VkPipelineVertexInputStateCreateInfo* vi,
                               VkFormat fmt, VkPipelineLayout layout, VkPipeline* out) {
    return graphics_pipeline_new(d, vs, fs, nullptr, vi, fmt, layout, 1, out);
}

// Without premultiplied the mode is 0, so the overlay replaces what lies beneath it, alpha
// included, instead of being blended over it.
VkResult vk_overlay_pipeline_new(VkDevice d, VkSpirv vs, VkSpirv fs, VkFormat fmt, VkPipelineLayout layout,
                                 bool premultiplied, VkPipeline* out) {
    return graphics_pipeline_new(d, vs, fs, nullptr, nullptr, fmt, layout, premultiplied ? 2 : 0, out);
}

VkResult vk_draw_pipeline_new(VkDevice d, VkSpirv vs, VkSpirv fs, const VkSpecializationInfo* fs_spec, VkFormat fmt,
                              VkPipelineLayout layout, VkPipeline* out) {
    return graphics_pipeline_new(d, vs, fs, fs_spec, nullptr, fmt, layout, 0, out);
}

// The level of detail limits stay 0, so sampling stays at the base level of the view, and f
// chooses the filter within it. Coordinates outside the image repeat its edge texels, in each of
// the three directions.
bool vk_clamp_sampler_new(VkDevice d, VkFilter f, VkSampler* out) {
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = f;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(d, &si, nullptr, out) == VK_SUCCESS) return true;
    *out = VK_NULL_HANDLE;
    return false;
}

// Covers mip 0 of layer 0 of a color image and nothing more; other levels, layers or depth images
// need a barrier of their own. Giving VK_IMAGE_LAYOUT_UNDEFINED as from allows the old contents to
// be lost. No queue family ownership is transferred.
void vk_image_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 s0,
                      VkAccessFlags2 a0, VkPipelineStageFlags2 s1, VkAccessFlags2 a1) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = s0;
    b.srcAccessMask = a0;
    b.dstStageMask = s1;
    b.dstAccessMask = a1;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

// Binding i gets one descriptor of types[i], for up to 8 bindings. A larger n is refused before
// either output is written. If the second creation fails, the set layout in *dsl already exists
// and stays with the caller. A push constant range is declared in each case, so push must be above
// 0 and a multiple of 4, as Vulkan demands.
bool vk_layout_new(VkDevice d, uint32_t n, const VkDescriptorType* types, VkShaderStageFlags stage, uint32_t push,
                   VkShaderStageFlags push_stage, bool pushed, VkDescriptorSetLayout* dsl, VkPipelineLayout* layout) {
    VkDescriptorSetLayoutBinding b[8]{};
    if (n > 8) return false;
    for (uint32_t i = 0; i < n; i++) {
        b[i].binding = i;
        b[i].descriptorType = types[i];
        b[i].descriptorCount = 1;
        b[i].stageFlags = stage;
    }
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // With the flag the descriptors are written straight into the command buffer, and no set may
    // be allocated from this layout. Without it the caller allocates sets from a pool as usual.
    // The pipeline layout is made the same way for both.
    li.flags = pushed ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    li.bindingCount = n;
    li.pBindings = b;
    if (vkCreateDescriptorSetLayout(d, &li, nullptr, dsl) != VK_SUCCESS) {
        *dsl = VK_NULL_HANDLE;
        return false;
    }
    const VkPushConstantRange pr{push_stage, 0, push};
    VkPipelineLayoutCreateInfo pl{};
    pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pl.setLayoutCount = 1;
    pl.pSetLayouts = dsl;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &pr;
    if (vkCreatePipelineLayout(d, &pl, nullptr, layout) == VK_SUCCESS) return true;
    *layout = VK_NULL_HANDLE;
    return false;
}

bool vk_push_layout_types_new(VkDevice d, uint32_t n, const VkDescriptorType* types, VkShaderStageFlags stage,
                              uint32_t push, VkDescriptorSetLayout* dsl, VkPipelineLayout* layout) {
    return vk_layout_new(d, n, types, stage, push, stage, true, dsl, layout);
}

// Fills at most 8 types but passes n on as given. A larger n is not clamped: vk_layout_new refuses
// it before it reads the array.
bool vk_push_layout_new(VkDevice d, uint32_t n, uint32_t push, VkDescriptorSetLayout* dsl, VkPipelineLayout* layout) {
    VkDescriptorType t[8];
    for (uint32_t i = 0; i < n && i < 8; i++) t[i] = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    return vk_push_layout_types_new(d, n, t, VK_SHADER_STAGE_COMPUTE_BIT, push, dsl, layout);
}

// Shows mip 0 of layer 0, the same part that vk_image_barrier covers. fmt may differ from the
// image's own format when the image was created to allow it.
VkResult vk_view_2d_new(VkDevice d, VkImage img, VkFormat fmt, VkImageView* out) {
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkResult r = vkCreateImageView(d, &vi, nullptr, out);
    if (r != VK_SUCCESS) *out = VK_NULL_HANDLE;
    return r;
}

bool vk_format_srgb8(VkFormat f) {
    return f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_SRGB || f == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
}

// Needs a published context, as the device comes from vk_ctx without a test. Vulkan wants a pool
// used by one thread at a time, and allocating from it counts as use. The buffer is released with
// its pool at the latest.
VkResult vk_command_buffer_new(VkCommandPool pool, VkCommandBuffer* out) {
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    return vkAllocateCommandBuffers(vk_ctx()->device, &ai, out);
}

// ---- the address-binding ring ----

namespace {

// Fields are stored with release and loaded with acquire order: a reader that sees a field of a
// newer event then sees the slot's seq at 0 or newer. (Free on x86-64; fences would serve the same
// with relaxed fields, but ThreadSanitizer does not follow them.)

const char* ab_type_name(int32_t type, char* buf, size_t cap) {
    // buf is written for the types without a name here, so it has to live as long as the result is
    // used.
    switch (type) {
    case VK_OBJECT_TYPE_DEVICE_MEMORY: return "memory";
    case VK_OBJECT_TYPE_BUFFER: return "buffer";
    case VK_OBJECT_TYPE_IMAGE: return "image";
    default: snprintf(buf, cap, "object type %d", type); return buf;
    }
}

const char* fault_address_type(uint32_t t) {
    static const char* const names[] = {"none",
                                        "read invalid",
                                        "write invalid",
                                        "execute invalid",
                                        "instruction pointer (unknown)",
                                        "instruction pointer (invalid)",
                                        "instruction pointer (fault)"};
    // A value beyond the table, as a newer driver may report, gets the general text instead of a
    // read past the end.
    return t < sizeof names / sizeof *names ? names[t] : "unknown type";
}

// The search goes from the newest event backwards, so the six that are printed are the closest to
// the fault.
constexpr int AB_REPORT_MATCHES = 6;

}  // namespace

void vk_ab_record(AbEvent* ring, uint64_t* head, const VkDebugUtilsMessengerCallbackDataEXT* d) {
    const VkDeviceAddressBindingCallbackDataEXT* b = nullptr;
    for (const VkBaseInStructure* s = (const VkBaseInStructure*)d->pNext; s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT)
            b = (const VkDeviceAddressBindingCallbackDataEXT*)s;
    if (!b || !ring) return;
    // k counts events from 0, and k + 1 goes into seq so that 0 can mean a slot being written. If
    // the ring had 8 slots, event 9 would go to slot 9 % 8 = 1 with seq 10, replacing event 1 with
    // seq 2.
    const uint64_t k = __atomic_fetch_add(head, 1, __ATOMIC_ACQ_REL);
    AbEvent* e = &ring[k % AB_RING_EVENTS];
    // seq 0 is visible before any field changes, the number only after all of them.
    __atomic_store_n(&e->seq, (uint64_t)0, __ATOMIC_RELAXED);
    rt_store_release(&e->base, (uint64_t)b->baseAddress);
    rt_store_release(&e->size, (uint64_t)b->size);
    rt_store_release(&e->handle, d->objectCount ? (uint64_t)d->pObjects[0].objectHandle : (uint64_t)0);
    rt_store_release(&e->type, d->objectCount ? (int32_t)d->pObjects[0].objectType : (int32_t)0);
    rt_store_release(&e->unbind, (uint32_t)(b->bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT));
    // The submission counters at the time of the event let the report be read in order: an unbind
    // with submitted 40 and done 38 came while two submissions were still unfinished.
    rt_store_release(&e->issued, vk_sync_issued());
    rt_store_release(&e->done, vk_sync_fence_done());
    __atomic_store_n(&e->seq, k + 1, __ATOMIC_RELEASE);
}

void vk_ab_report(const AbEvent* ring, const uint64_t* head, uint64_t address, uint64_t precision) {
    uint64_t lo = address, hi = address + 1;
    // The address is exact to within precision, so the aligned block around it is searched:
    // 0x12345 with 0x1000 gives 0x12000 up to 0x13000. With 0 or 1 the range is the single byte.
    if (precision >= 2) {
        lo = address / precision * precision;
        hi = lo + precision;
    }
    // A sum that wrapped past the top of the address space is cut at the highest value; otherwise
    // hi would lie below lo and nothing could match. An event's own end is treated the same way
    // below.
    if (hi < lo) hi = ~0ull;
    const uint64_t top = __atomic_load_n(head, __ATOMIC_ACQUIRE);
    const uint64_t n = top < AB_RING_EVENTS ? top : AB_RING_EVENTS;
    int matches = 0;
    for (uint64_t pos = 1; pos <= n && matches < AB_REPORT_MATCHES; pos++) {
        // The seq that the event pos places back must have. With top 100, pos 1 looks for seq 100
        // in slot 99 modulo the ring's size. Another value means that the slot is being written or
        // already holds a newer event, and it is passed over.
        const uint64_t want = top - pos + 1;
        const AbEvent* e = &ring[(want - 1) % AB_RING_EVENTS];
        if (__atomic_load_n(&e->seq, __ATOMIC_ACQUIRE) != want) continue;
        AbEvent v;
        v.base = rt_load_acquire(&e->base);
        v.size = rt_load_acquire(&e->size);
        v.handle = rt_load_acquire(&e->handle);
        v.issued = rt_load_acquire(&e->issued);
        v.done = rt_load_acquire(&e->done);
        v.type = rt_load_acquire(&e->type);
        v.unbind = rt_load_acquire(&e->unbind);
        // A writer that took the slot meanwhile changed seq first: the fields may be torn.
        if (rt_load_acquire(&e->seq) != want) continue;
        uint64_t end = v.base + v.size;
        if (end < v.base) end = ~0ull;
        // Both ranges leave out their end, so a binding that ends exactly at lo, or starts at hi,
        // does not count. Unbind events match as well, which shows memory that was released before
        // the fault touched it.
        if (!(v.base < hi && end > lo)) continue;
        matches++;
        char kind[32];
        rt_log("vk: fault address %#llx: %s %#llx [%#llx, +%#llx] %s %llu address events before the fault, submitted "
               "%llu, done %llu",
               (unsigned long long)address, ab_type_name(v.type, kind, sizeof kind), (unsigned long long)v.handle,
               (unsigned long long)v.base, (unsigned long long)v.size, v.unbind ? "unbound" : "bound",
               (unsigned long long)pos, (unsigned long long)v.issued, (unsigned long long)v.done);
    }
    if (!matches)
        rt_log("vk: fault address %#llx: no binding in the last %llu address events", (unsigned long long)address,
               (unsigned long long)n);
}

// ---- the device-lost report ----

namespace {

PlatMutex g_fault_lock;
int32_t g_fault_done;

// Prints the markers the queue had reached when the device was lost. It returns silently when
// there is no entry point, no queue or no marker, so the steps after it go on.
void nv_checkpoints(const VkFaultSource* s) {
    if (!s->checkpoints || !s->queue) return;
    uint32_t n = 0;
    s->checkpoints(s->queue, &n, nullptr);
    if (!n) return;
    VkCheckpointDataNV* cp = (VkCheckpointDataNV*)calloc(n, sizeof *cp);
    if (!cp) return;
    // Each element needs its sType before the second call. That call may lower n, and the count in
    // the log and the loop after it use the new value.
    for (uint32_t i = 0; i < n; i++) cp[i].sType = VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV;
    s->checkpoints(s->queue, &n, cp);
    rt_log("vk: NV queue checkpoints (%u):", n);
    for (uint32_t i = 0; i < n; i++)
        vk_draw_crumbs_print_id((uint32_t)(uintptr_t)cp[i].pCheckpointMarker, (uint64_t)cp[i].stage);
    free(cp);
}

void fault_records(const VkFaultSource* s) {
    if (!s->ready || !s->has_device_fault) {
        rt_log("vk: device lost; no fault report (VK_EXT_device_fault %s)", "not enabled");
        return;
    }
    if (!s->fault_info) {
        rt_log("vk: device lost; no fault report (VK_EXT_device_fault %s)", "has no entry point");
        return;
    }
    VkDeviceFaultCountsEXT counts{};
    counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
    VkResult r = s->fault_info(s->device, &counts, nullptr);
    // counts is read and written by the driver, and its vendorBinarySize is set to 0 before the
    // second call, so the size for the log is kept here.
    const VkDeviceSize binary = counts.vendorBinarySize;
    const uint32_t n_addr = counts.addressInfoCount, n_vendor = counts.vendorInfoCount;
    VkDeviceFaultAddressInfoEXT* addr = nullptr;
    VkDeviceFaultVendorInfoEXT* vendor = nullptr;
    VkDeviceFaultInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
    if (r == VK_SUCCESS) {
        // One element more than reported, so that a count of 0 still gives a block: calloc of
        // nothing may return null, which would pass for running out of memory.
        addr = (VkDeviceFaultAddressInfoEXT*)calloc((size_t)n_addr + 1, sizeof *addr);
        vendor = (VkDeviceFaultVendorInfoEXT*)calloc((size_t)n_vendor + 1, sizeof *vendor);
        if (!addr || !vendor) {
            free(addr);
            free(vendor);
            return;
        }
        counts.vendorBinarySize = 0;  // no vendor binary is fetched
        info.pAddressInfos = addr;
        info.pVendorInfos = vendor;
        r = s->fault_info(s->device, &counts, &info);
    }
    // VK_INCOMPLETE means that there were more records than room; those written are valid and are
    // printed.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        rt_log("vk: device lost; vkGetDeviceFaultInfoEXT failed (%d)", (int)r);
    } else {
        // The driver's texts need not end in a NUL.
        // The records were asked for only after a successful count query.
        const uint32_t na = !addr ? 0 : counts.addressInfoCount < n_addr ? counts.addressInfoCount : n_addr;
        const uint32_t nv = !vendor ? 0 : counts.vendorInfoCount < n_vendor ? counts.vendorInfoCount : n_vendor;
        rt_log("vk: device fault: \"%.*s\" (%u address infos, %u vendor infos, vendor binary %llu bytes)",
               (int)strnlen(info.description, sizeof info.description), info.description, na, nv,
               (unsigned long long)binary);
        for (uint32_t i = 0; i < na; i++) {
            rt_log("vk: device fault address %u: %s at %#llx, precision %#llx", i,
                   fault_address_type((uint32_t)addr[i].addressType), (unsigned long long)addr[i].reportedAddress,
                   (unsigned long long)addr[i].addressPrecision);
            // Without a ring the address itself is still logged, just not matched to a resource.
            if (s->ring) vk_ab_report(s->ring, s->head, addr[i].reportedAddress, addr[i].addressPrecision);
        }
        for (uint32_t i = 0; i < nv; i++)
            rt_log("vk: device fault vendor info %u: \"%.*s\" code %#llx data %#llx", i,
                   (int)strnlen(vendor[i].description, sizeof vendor[i].description), vendor[i].description,
                   (unsigned long long)vendor[i].vendorFaultCode, (unsigned long long)vendor[i].vendorFaultData);
    }
    free(addr);
    free(vendor);
}

}  // namespace

// fault_records comes last, so the crumbs, marks and checkpoints are already in the log whatever
// the driver's fault query does. The steps read the device through s and do not fetch the context
// themselves.
void vk_device_fault_steps(const VkFaultSource* s) {
    vk_crumbs_report();
    vk_pass_marks_report();
    vk_draw_crumbs_report();
    nv_checkpoints(s);
    if (clients()->mem_fault_log) clients()->mem_fault_log();
    fault_records(s);
}

// Weak, so that a test may watch the callers.
RT_WEAK void vk_device_fault_report(VkResult r) {
    // Other results return at once, before the lock, so a caller can hand on the result of a call
    // without testing it first.
    if (r != VK_ERROR_DEVICE_LOST) return;
    // Later callers wait here for the first one's report: each stops the process once it returns.
    plat_mutex_lock(&g_fault_lock);
    if (g_fault_done) {
        plat_mutex_unlock(&g_fault_lock);
        return;
    }
    g_fault_done = 1;
    // Without a published context the fields for the device stay zero: nv_checkpoints does nothing
    // and fault_records says that there is no report, while the crumb reports still run.
    VkFaultSource s{};
    if (const VkCtx* c = vk_ctx()) {
        s.ready = 1;
        s.has_device_fault = c->has_device_fault;
        s.device = c->device;
        s.queue = c->gfx_queue;
        if (c->has_nv_checkpoints && c->device && c->gfx_queue) {
            // Called for its side effect: it fills pfn_get_cp, which the next line reads and which
            // is still null if no mark was ever recorded.
            vk_nv_checkpoint_fn();
            s.checkpoints = __atomic_load_n(&pfn_get_cp, __ATOMIC_ACQUIRE);
        }
        if (c->has_device_fault && c->device)
            s.fault_info = (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(c->device, "vkGetDeviceFaultInfoEXT");
    }
    s.ring = vk_ab_ring();
    s.head = &ab_head;
    vk_device_fault_steps(&s);
    plat_mutex_unlock(&g_fault_lock);
}

const AbEvent* vk_ab_ring() { return __atomic_load_n(&ab_ring, __ATOMIC_ACQUIRE); }

uint64_t vk_ab_head() { return __atomic_load_n(&ab_head, __ATOMIC_ACQUIRE); }

// ---- bring-up ----

namespace {

// Two calls, one for the count and one for the names. A failed query or lack of memory reads as
// not present, so validation is then left off and the bring-up goes on.
bool layer_present(const char* name) {
    uint32_t n = 0;
    if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS || !n) return false;
    VkLayerProperties* l = (VkLayerProperties*)calloc(n, sizeof *l);
    bool found = false;
    // The test accepts VK_INCOMPLETE, which comes when the list grew between the two calls; the
    // names that did fit are searched.
    if (l && vkEnumerateInstanceLayerProperties(&n, l) >= 0)
        for (uint32_t i = 0; i < n && !found; i++) found = strcmp(l[i].layerName, name) == 0;
    free(l);
    return found;
}

// Asks with no layer name, so an extension that comes solely from an explicitly enabled layer is
// not found here.
bool instance_ext_present(const char* name) {
    uint32_t n = 0;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) != VK_SUCCESS || !n) return false;
    VkExtensionProperties* e = (VkExtensionProperties*)calloc(n, sizeof *e);
    bool found = false;
    if (e && vkEnumerateInstanceExtensionProperties(nullptr, &n, e) >= 0)
        for (uint32_t i = 0; i < n && !found; i++) found = strcmp(e[i].extensionName, name) == 0;
    free(e);
    return found;
}

bool create_instance() {
    const char* names[MAX_INSTANCE_EXTS];
    // The window client is given 7 of the 12 places. At most two names are added here after it,
    // and up_instance_exts gets the full bound. A negative count is taken as no extensions.
    int n = clients()->window_exts ? clients()->window_exts(names, 7) : 0;
    if (n < 0) n = 0;
    int validation = cfg_on("KEZ_VK_VALIDATION");
    const char* layer = "VK_LAYER_KHRONOS_validation";
    if (validation && !layer_present(layer)) {
        rt_log("vk: KEZ_VK_VALIDATION set but %s is not installed; continuing without", layer);
        validation = 0;
    }
    const char* report = cfg_get("KEZ_ADDR_REPORT");
    if (report && strcmp(report, "0") == 0) {
        ab_want = 0;
    } else {
        ab_want = instance_ext_present("VK_EXT_debug_utils");
        // Made before the messenger, so the callback finds a ring from its first event on. If
        // there is no memory for it, the reports are turned off and the bring-up goes on.
        if (ab_want && !__atomic_load_n(&ab_ring, __ATOMIC_ACQUIRE)) {
            AbEvent* ring = (AbEvent*)calloc(AB_RING_EVENTS, sizeof(AbEvent));
            if (ring)
                __atomic_store_n(&ab_ring, ring, __ATOMIC_RELEASE);
            else
                ab_want = 0;
        }
    }
    if ((validation || ab_want) && n < MAX_INSTANCE_EXTS) names[n++] = "VK_EXT_debug_utils";
    if (hdr_wanted() && instance_ext_present("VK_EXT_swapchain_colorspace") && n < MAX_INSTANCE_EXTS)
        names[n++] = "VK_EXT_swapchain_colorspace";
    if (clients()->up_instance_exts) clients()->up_instance_exts(names, &n, MAX_INSTANCE_EXTS);
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "KEZ Vantor";
    app.pEngineName = "KEZ Vantor";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    ci.enabledLayerCount = validation ? 1 : 0;
    ci.ppEnabledLayerNames = &layer;
    ci.enabledExtensionCount = (uint32_t)n;
    ci.ppEnabledExtensionNames = names;
    rdoc_init();
    const VkResult r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    if (r != VK_SUCCESS) {
        g_vk.instance = VK_NULL_HANDLE;
        rt_log("vk: vkCreateInstance failed (%d); is a Vulkan 1.3 driver installed?", (int)r);
        return false;
    }
    g_vk.validation = validation;
    return true;
}

// Runs straight after the instance is made, so that messages from choosing and creating the device
// are caught too. With neither validation nor address reports wanted the debug extension was not
// enabled, and there is nothing to create.
void create_messenger() {
    if (!g_vk.validation && !ab_want) return;
    auto create =
        (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(g_vk.instance, "vkCreateDebugUtilsMessengerEXT");
    VkDebugUtilsMessengerCreateInfoEXT mi{};
    mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    // Info severity is added for the binding reports alone, and debug_cb drops any other info
    // message. The types follow who wants them: with validation off, just binding events are
    // delivered.
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                         (ab_want ? VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT : 0);
    mi.messageType = (g_vk.validation ? VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT
                                      : 0) |
                     (ab_want ? VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT : 0);
    mi.pfnUserCallback = debug_cb;
    // No reason to fail the bring-up. With ab_want at 0 create_device does not ask for the binding
    // report extension, whose events would have nowhere to go.
    if (!create || create(g_vk.instance, &mi, nullptr, &g_vk.messenger) != VK_SUCCESS) {
        g_vk.messenger = VK_NULL_HANDLE;
        ab_want = 0;
    }
}

// What the chosen device offers, kept for the device's creation.
struct Offered {
    VkExtensionProperties* props;
    uint32_t n;
};

bool offers(const Offered& o, const char* name) {
    for (uint32_t i = 0; i < o.n; i++)
        if (strcmp(o.props[i].extensionName, name) == 0) return true;
    return false;
}

// A failed query leaves n at 0, so that device is later skipped for want of the first required
// extension, and the other devices can still be used. props may be null then, which free accepts;
// otherwise the caller owns it.
void device_extensions(VkPhysicalDevice p, Offered* out) {
    out->n = 0;
    out->props = nullptr;
    uint32_t n = 0;
    if (vkEnumerateDeviceExtensionProperties(p, nullptr, &n, nullptr) != VK_SUCCESS) return;
    out->props = (VkExtensionProperties*)calloc(n ? n : 1, sizeof(VkExtensionProperties));
    if (!out->props) rt_fatal("vk: out of memory (device extensions)");
    if (vkEnumerateDeviceExtensionProperties(p, nullptr, &n, out->props) >= 0) out->n = n;
}

// -1 stands for no choice, which best_device reads as any index.
int gpu_index_setting() {
    return (int)cfg_num("KEZ_GPU_INDEX", -1, 0, 63, "the device is chosen as when unset");
}

// Steps 5 and 6: the device, its properties and families; its extensions in *offered.
bool pick_device(Offered* offered) {
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(g_vk.instance, &n, nullptr);
    // At least one element is asked for, so that a null result means out of memory and cannot come
    // from an empty device list.
    VkPhysicalDevice* phys = (VkPhysicalDevice*)calloc(n ? n : 1, sizeof(VkPhysicalDevice));
    VkDevDesc* desc = (VkDevDesc*)calloc(n ? n : 1, sizeof(VkDevDesc));
    Offered* exts = (Offered*)calloc(n ? n : 1, sizeof(Offered));
    VkPhysicalDeviceProperties* props = (VkPhysicalDeviceProperties*)calloc(n ? n : 1, sizeof *props);
    if (!phys || !desc || !exts || !props) rt_fatal("vk: out of memory (device list)");
    if (n && vkEnumeratePhysicalDevices(g_vk.instance, &n, phys) < 0) n = 0;
    for (uint32_t i = 0; i < n; i++) {
        vkGetPhysicalDeviceProperties(phys[i], &props[i]);
        device_extensions(phys[i], &exts[i]);
        const char** names = (const char**)calloc(exts[i].n ? exts[i].n : 1, sizeof(char*));
        if (!names) rt_fatal("vk: out of memory (device list)");
        for (uint32_t k = 0; k < exts[i].n; k++) names[k] = exts[i].props[k].extensionName;
        uint32_t nf = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(phys[i], &nf, nullptr);
        VkQueueFamilyProperties* fam = (VkQueueFamilyProperties*)calloc(nf ? nf : 1, sizeof *fam);
        int* presents = (int*)calloc(nf ? nf : 1, sizeof(int));
        if (!fam || !presents) rt_fatal("vk: out of memory (device list)");
        vkGetPhysicalDeviceQueueFamilyProperties(phys[i], &nf, fam);
        for (uint32_t f = 0; f < nf; f++) presents[f] = window_presentable(g_vk.instance, phys[i], f);
        // The description borrows its texts: the name lies in props[i] and the extension names in
        // exts[i].props. These arrays therefore have to stay until vk_pick_device has returned. Of
        // the queue families just the fact that one fits is kept.
        desc[i] = VkDevDesc{props[i].deviceName, (int)props[i].deviceType, props[i].apiVersion, names,
                            (int)exts[i].n, vk_find_gfx_family(fam, nf, presents) != ~0u};
        free(fam);
        free(presents);
    }
    const int chosen = vk_pick_device(desc, (int)n, gpu_index_setting(), cfg_get("KEZ_GPU_NAME"));
    if (chosen >= 0) {
        g_vk.phys = phys[chosen];
        g_vk.device_index = chosen;
        g_vk.props = props[chosen];
        vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &g_vk.mem_props);
        *offered = exts[chosen];
        // The chosen device's list now belongs to *offered, which bring_up frees. The null keeps
        // the loop below from freeing it as well.
        exts[chosen].props = nullptr;
    }
    for (uint32_t i = 0; i < n; i++) {
        free((void*)desc[i].exts);
        free(exts[i].props);
    }
    free(phys);
    free(desc);
    free(exts);
    free(props);
    if (chosen < 0) return false;

    // The loop above kept whether a family fits but not which one, so the chosen device is asked
    // again for the index.
    uint32_t nf = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nf, nullptr);
    VkQueueFamilyProperties* fam = (VkQueueFamilyProperties*)calloc(nf ? nf : 1, sizeof *fam);
    int* presents = (int*)calloc(nf ? nf : 1, sizeof(int));
    if (!fam || !presents) rt_fatal("vk: out of memory (device list)");
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nf, fam);
    for (uint32_t f = 0; f < nf; f++) presents[f] = window_presentable(g_vk.instance, g_vk.phys, f);
    g_vk.gfx_family = vk_find_gfx_family(fam, nf, presents);
    g_vk.xfer_family = g_vk.gfx_family;
    // Looks for a family that copies but neither draws nor computes. Flags of transfer with sparse
    // binding match, since sparse binding lies outside the mask; transfer with compute does not.
    // Without such a family the graphics family set above remains.
    const VkQueueFlags gct = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    for (uint32_t f = 0; f < nf; f++)
        if ((fam[f].queueFlags & gct) == VK_QUEUE_TRANSFER_BIT) {
            g_vk.xfer_family = f;
            break;
        }
    free(fam);
    free(presents);
    rt_log("vk: using gpu %d: %s", g_vk.device_index, g_vk.props.deviceName);
    if (vk_mesa_cache_off()[0]) rt_log("%s", vk_mesa_cache_off());
    // By now the physical device, its properties, memory and both families are set, while the
    // logical device is still null.
    if (clients()->mem_chosen) clients()->mem_chosen(&g_vk);
    return true;
}

struct ExtList {
    const char* names[MAX_DEVICE_EXTS];
    int n;
    VkBaseOutStructure* tail;  // the chain's last structure
};

void add(ExtList* l, const char* name) {
    if (l->n < MAX_DEVICE_EXTS) l->names[l->n++] = name;
}

// tail has to be the last structure of the chain, or whatever followed it would be cut off. s must
// begin with sType and pNext as Vulkan's structures do, and must live until the device is created.
void link(ExtList* l, void* s) {
    l->tail->pNext = (VkBaseOutStructure*)s;
    l->tail = (VkBaseOutStructure*)s;
}

// An offered extension with its feature structure: added, linked, its flag set.
void optional(ExtList* l, const Offered& o, const char* name, void* features, int* flag) {
    // When the name is not offered nothing changes, and the flag keeps the 0 it started with. A
    // flag of 1 says that the extension is enabled, not that the device has each feature in its
    // structure; those are known after the query.
    if (!offers(o, name)) return;
    add(l, name);
    if (features) link(l, features);
    if (flag) *flag = 1;
}

// Step 7.
bool create_device(const Offered& o) {
    // The chain is used twice: the feature query fills it, and vkCreateDevice enables what it then
    // holds. Both happen within this function, so it can live on the stack.
    FeatureChain fc;
    vk_feature_chain_init(&fc);
    ExtList l{};
    // vk_feature_chain_init ends its chain at clip, so the first optional structure is attached
    // there.
    l.tail = (VkBaseOutStructure*)&fc.clip;
    for (const char* e : k_required_ext) add(&l, e);
    const bool host_import = offers(o, "VK_EXT_external_memory_host");
    if (host_import) add(&l, "VK_EXT_external_memory_host");
    int fault = 0, abr = 0, fbl = 0, gpl = 0;
    optional(&l, o, "VK_EXT_custom_border_color", &fc.cbc, &g_vk.has_custom_border_color);
    optional(&l, o, "VK_EXT_extended_dynamic_state", &fc.eds, &g_vk.has_eds);
    optional(&l, o, "VK_EXT_extended_dynamic_state2", &fc.eds2, &g_vk.has_eds2);
    optional(&l, o, "VK_EXT_extended_dynamic_state3", &fc.eds3, &g_vk.has_eds3);
    optional(&l, o, "VK_EXT_vertex_input_dynamic_state", &fc.vids, &g_vk.has_vertex_input_dynamic_state);
    optional(&l, o, "VK_EXT_conditional_rendering", &fc.cond, &g_vk.has_conditional_rendering);
    optional(&l, o, "VK_EXT_transform_feedback", &fc.xfb, &g_vk.has_transform_feedback);
    optional(&l, o, "VK_EXT_provoking_vertex", &fc.pv, &g_vk.has_provoking_vertex);
    optional(&l, o, "VK_EXT_robustness2", &fc.rob2, &g_vk.has_robustness2);
    optional(&l, o, "VK_EXT_device_fault", &fc.fault, &fault);
    optional(&l, o, "VK_EXT_fragment_shader_interlock", &fc.fsi, &g_vk.has_fragment_shader_interlock);
    if (ab_want) optional(&l, o, "VK_EXT_device_address_binding_report", &fc.abr, &abr);
    // The two are enabled together or not at all. With one of them absent fbl stays 0, both values
    // below read as 0, and vk_feedback_mode is told that the layout is not usable.
    if (offers(o, "VK_EXT_attachment_feedback_loop_layout") && offers(o, "VK_KHR_dynamic_rendering_local_read")) {
        optional(&l, o, "VK_EXT_attachment_feedback_loop_layout", &fc.fbl, &fbl);
        optional(&l, o, "VK_KHR_dynamic_rendering_local_read", &fc.lr, nullptr);
    }
    // The client adds to the list itself and is given 40 as the limit, against the array's 56. At
    // most ten names are added after it, so 16 places are enough.
    if (clients()->up_device_exts) clients()->up_device_exts(o.props, (int)o.n, l.names, &l.n, 40);
    optional(&l, o, "VK_NV_geometry_shader_passthrough", nullptr, &g_vk.has_gs_passthrough);
    if (!g_vk.has_gs_passthrough)
        rt_log("vk: no VK_NV_geometry_shader_passthrough: layer passthrough geometry shaders will be lowered");
    optional(&l, o, "VK_NV_viewport_array2", nullptr, &g_vk.has_viewport_array2);
    optional(&l, o, "VK_EXT_memory_budget", nullptr, &g_vk.has_memory_budget);
    optional(&l, o, "VK_KHR_swapchain_mutable_format", nullptr, &g_vk.has_swapchain_mutable);
    // The KHR name is preferred when both are offered. The value 2 or 1 says which was enabled, as
    // their functions have different suffixes; 0 means neither.
    if (offers(o, "VK_KHR_calibrated_timestamps")) {
        add(&l, "VK_KHR_calibrated_timestamps");
        g_vk.has_calibrated = 2;
    } else if (offers(o, "VK_EXT_calibrated_timestamps")) {
        add(&l, "VK_EXT_calibrated_timestamps");
        g_vk.has_calibrated = 1;
    }
    if (hdr_wanted()) optional(&l, o, "VK_EXT_hdr_metadata", nullptr, &g_vk.has_hdr_metadata);
    optional(&l, o, "VK_AMD_buffer_marker", nullptr, &g_vk.has_buffer_marker);
    if (vk_pass_marks_want_nv())
        optional(&l, o, "VK_NV_device_diagnostic_checkpoints", nullptr, &g_vk.has_nv_checkpoints);
    // Whether libraries are used is known after the feature query, yet that query needs their
    // structure linked. So they are added last and this place is kept: on a refusal the chain is
    // cut here and the last two names are dropped, which works because nothing was added after
    // them.
    VkBaseOutStructure* before_gpl = l.tail;
    if (offers(o, "VK_KHR_pipeline_library") && offers(o, "VK_EXT_graphics_pipeline_library")) {
        add(&l, "VK_KHR_pipeline_library");
        add(&l, "VK_EXT_graphics_pipeline_library");
        link(&l, &fc.gpl);
        gpl = 1;
    }

    // Fills the linked structures with what the driver supports. The same chain goes to
    // vkCreateDevice, so a bit cleared between the two calls is a feature left off.
    vkGetPhysicalDeviceFeatures2(g_vk.phys, &fc.f2);
    vk_caps_driver(g_vk.phys);
    vk_caps_features(&fc.f2.features);
    if (gpl) {
        VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gp{};
        gp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT;
        VkPhysicalDeviceProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        p2.pNext = &gp;
        vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
        if (!vk_caps_gpl(&fc.gpl, &gp)) {
            before_gpl->pNext = nullptr;
            l.n -= 2;
        }
    }
    if (vk_missing_feature(&fc, g_vk.props.deviceName)) return false;
    // The extension alone is not enough: the feature itself may be reported as 0, and then there
    // is no fault query to make.
    g_vk.has_device_fault = fault && fc.fault.deviceFault;
    rt_log("vk: GPU address map for device faults: %s",
           abr && fc.abr.reportAddressBinding ? "on (VK_EXT_device_address_binding_report; KEZ_ADDR_REPORT=0 turns it off)"
           : ab_want                          ? "unavailable (no VK_EXT_device_address_binding_report)"
                                              : "off (KEZ_ADDR_REPORT=0 or no VK_EXT_debug_utils)");
    g_vk.has_buffer_device_address = fc.f12.bufferDeviceAddress != 0;
    g_vk.has_astc_ldr = fc.f2.features.textureCompressionASTC_LDR != 0;
    g_vk.has_multi_viewport = fc.f2.features.multiViewport != 0;
    const int layout_loop = fbl ? (int)fc.fbl.attachmentFeedbackLoopLayout : 0;
    const int local_read = fbl ? (int)fc.lr.dynamicRenderingLocalRead : 0;
    g_vk.feedback = vk_feedback_mode(layout_loop && local_read, cfg_word("KEZ_FEEDBACK"));
    rt_log("vk: feedback loops: %s (attachmentFeedbackLoopLayout %d, dynamicRenderingLocalRead %d)",
           g_vk.feedback == VK_FEEDBACK_LAYOUT    ? "feedback layout + by-region barrier"
           : g_vk.feedback == VK_FEEDBACK_RESTART ? "pass restart + full barrier"
                                                  : "off (KEZ_FEEDBACK=0)",
           layout_loop, local_read);

    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q[2]{};
    for (int i = 0; i < 2; i++) {
        q[i].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        q[i].queueCount = 1;
        q[i].pQueuePriorities = &prio;
    }
    q[0].queueFamilyIndex = g_vk.gfx_family;
    q[1].queueFamilyIndex = g_vk.xfer_family;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.pNext = &fc.f2;  // every feature the driver reported in the linked structures
    // Vulkan does not allow two entries for the same family here. With a shared family just q[0]
    // is passed, and the transfer role uses the graphics queue.
    dci.queueCreateInfoCount = g_vk.xfer_family != g_vk.gfx_family ? 2 : 1;
    dci.pQueueCreateInfos = q;
    dci.enabledExtensionCount = (uint32_t)l.n;
    dci.ppEnabledExtensionNames = l.names;
    VkResult r = vkCreateDevice(g_vk.phys, &dci, nullptr, &g_vk.device);
    if (r != VK_SUCCESS) {
        // destroy_all goes by these fields to decide what to release, so a handle that was not
        // created has to be null.
        g_vk.device = VK_NULL_HANDLE;
        rt_log("vk: vkCreateDevice failed (%d)", (int)r);
        return false;
    }
    vkGetDeviceQueue(g_vk.device, g_vk.gfx_family, 0, &g_vk.gfx_queue);
    g_vk.xfer_shared = g_vk.xfer_family == g_vk.gfx_family;
    if (g_vk.xfer_shared)
        g_vk.xfer_queue = g_vk.gfx_queue;
    else
        vkGetDeviceQueue(g_vk.device, g_vk.xfer_family, 0, &g_vk.xfer_queue);
    // The alignment is read just with the extension enabled and otherwise stays 0.
    if (host_import) {
        VkPhysicalDeviceExternalMemoryHostPropertiesEXT hp{};
        hp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
        VkPhysicalDeviceProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        p2.pNext = &hp;
        vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
        g_vk.min_imported_host_alignment = (uint32_t)hp.minImportedHostPointerAlignment;
    }
    // Ahead of the allocator, since it may raise the storage buffer alignment in g_vk, and the
    // steps after it should find the final value.
    vk_caps_init(&g_vk);

    // The one slot that has to be filled: without a client there is no allocator, and the bring-up
    // fails with the general code set here.
    r = clients()->mem_allocator ? clients()->mem_allocator(&g_vk) : VK_ERROR_INITIALIZATION_FAILED;
    if (r != VK_SUCCESS) {
        g_vk.vma = nullptr;
        rt_log("vk: vmaCreateAllocator failed (%d)", (int)r);
        return false;
    }
    // The type structure is what makes this a timeline semaphore; without it a binary one would
    // result. Its counter starts at 0, from the zeroed structure. The timelineSemaphore feature
    // was checked before the device was made.
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    si.pNext = &ti;
    if ((r = vkCreateSemaphore(g_vk.device, &si, nullptr, &g_vk.timeline)) != VK_SUCCESS) {
        g_vk.timeline = VK_NULL_HANDLE;
        rt_log("vk: timeline semaphore creation failed (%d)", (int)r);
        return false;
    }
    return true;
}

struct Preset {
    const char* tier;
    const char* values[7];  // DLAA, DLSS, SMAA, FXAA, ANISO, SHADOW_SCALE, SHARPNESS; null: left alone
};
// Key i belongs to values[i] of each tier, so the order here and in the table must change
// together.
const char* const PRESET_KEYS[7] = {"KEZ_DLAA", "KEZ_DLSS", "KEZ_SMAA", "KEZ_FXAA", "KEZ_ANISO", "KEZ_SHADOW_SCALE",
                                    "KEZ_SHARPNESS"};
const Preset PRESETS[4] = {
    {"rtx-dlaa", {"1", "dlaa", "off", "0", "16", "2", "50"}},
    {"discrete-high", {nullptr, nullptr, "high", "1", "16", "2", "50"}},
    {"discrete-mid", {nullptr, nullptr, "medium", "1", "8", "2", "50"}},
    {"integrated-low", {nullptr, nullptr, "off", "1", "4", "1", "50"}},
};

// Fills the settings the user left unset with the tier's values, once per successful bring-up. They
// are the program's choices, not the user's: a save leaves them out, so that another machine (a GPU
// put in) chooses anew.
void apply_recommended_preset() {
    if (strcmp(cfg_word("KEZ_GRAPHICS_PRESET"), "recommended") != 0) return;
    // The largest device-local heap and not their sum: heaps of 8192 and 256 MiB give 8192, so a
    // small extra heap does not lift a device into a higher tier.
    VkDeviceSize vram = 0;
    for (uint32_t h = 0; h < g_vk.mem_props.memoryHeapCount; h++)
        if (g_vk.mem_props.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT &&
            g_vk.mem_props.memoryHeaps[h].size > vram)
            vram = g_vk.mem_props.memoryHeaps[h].size;
    const unsigned long long mib = vram >> 20;
    const bool discrete = g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const auto up_available = clients()->up_available;
    // The upscaler client's answer comes before the device type. Otherwise a discrete device with
    // 8192 MiB takes PRESETS[1], one with 4096 MiB takes PRESETS[2], and any other type, the
    // processor included, takes the last.
    const Preset& t = up_available && up_available() ? PRESETS[0]
                      : discrete          ? (mib >= 6144 ? PRESETS[1] : PRESETS[2])
                                          : PRESETS[3];
    for (int i = 0; i < 7; i++)
        if (t.values[i] && !cfg_is_set(PRESET_KEYS[i])) cfg_set_chosen(PRESET_KEYS[i], t.values[i]);
    // A device that is the processor (a software renderer such as lavapipe) spends most of a frame
    // on FSR's compute passes at a large window: the plain scaling blit keeps the pacing's rate.
    const bool cpu = g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && !cfg_is_set("KEZ_UPSCALER");
    if (cpu) cfg_set_chosen("KEZ_UPSCALER", "bilinear");
    // What the run uses, as each reader reads it (a refused value is named by its reader, not here).
    rt_log("cfg: recommended preset (%s, %llu MiB VRAM): DLAA=%s SMAA=%s ANISO=%s SHADOW_SCALE=%lld UPSCALER=%s%s", t.tier,
           mib, cfg_word("KEZ_DLAA"), cfg_word("KEZ_SMAA"), cfg_word("KEZ_ANISO"),
           (long long)cfg_num("KEZ_SHADOW_SCALE", 2, 1, 4), cfg_word("KEZ_UPSCALER"),
           cpu ? " (bilinear scaling: the device is the processor)" : "");
}

// Step 9: undoes whatever of the attempt exists.
void destroy_all() {
    // The window's objects go first, as they rest on the instance and device destroyed below.
    // tex_release wants an idle device that still exists. mem_release also comes before the device
    // is destroyed, but is called even when none was made.
    if (clients()->window_release) clients()->window_release();
    if (g_vk.device) {
        vkDeviceWaitIdle(g_vk.device);
        if (clients()->tex_release) clients()->tex_release();
    }
    if (clients()->mem_release) clients()->mem_release(&g_vk);
    if (g_vk.timeline) vkDestroySemaphore(g_vk.device, g_vk.timeline, nullptr);
    if (g_vk.device) vkDestroyDevice(g_vk.device, nullptr);
    // Follows the device, so that messages raised by its destruction still arrive, and precedes
    // the instance it belongs to.
    if (g_vk.messenger) {
        auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(g_vk.instance,
                                                                                 "vkDestroyDebugUtilsMessengerEXT");
        if (destroy) destroy(g_vk.instance, g_vk.messenger, nullptr);
    }
    if (g_vk.instance) vkDestroyInstance(g_vk.instance, nullptr);
    // Read after the messenger is gone, so that the count is final, and before the memset wipes
    // it.
    __atomic_add_fetch(&g_errors_total, __atomic_load_n(&g_vk.validation_errors, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    memset(&g_vk, 0, sizeof g_vk);
}

bool bring_up() {
    memset(&g_vk, 0, sizeof g_vk);
    // Without the system's loader no command can be called (start-up said so once).
    if (!plat_vk_open()) return false;
    if (!create_instance()) return false;
    create_messenger();
    Offered offered{};
    // Without a chosen device create_device is not run, and offered.props is still null, which
    // free accepts. On the other paths the list has to last until create_device returns.
    const bool ok = pick_device(&offered) && create_device(offered);
    free(offered.props);
    return ok;
}

}  // namespace

int vk_init() {
    plat_mutex_lock(&g_lock);
    // A repeated call returns 1 at once, without applying the preset or calling the clients again.
    if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE)) {
        plat_mutex_unlock(&g_lock);
        return 1;
    }
    if (!bring_up()) {
        destroy_all();
        plat_mutex_unlock(&g_lock);
        return 0;
    }
    vk_crumbs_init(&g_vk);
    // Set before the context is published: a thread that sees the context sees this too.
    g_vk.use_multi_viewport_shadows = g_vk.has_multi_viewport && !g_vk.has_viewport_array2;
    __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
    // The hooks and the preset run after publication, so they can use vk_ctx. g_lock is still
    // held, so another caller of vk_init waits until they are done, but a thread that just asks
    // vk_ctx may see the context before that.
    if (clients()->mem_ready) clients()->mem_ready();
    if (clients()->up_ready) clients()->up_ready();
    apply_recommended_preset();
    if (!g_vk.has_viewport_array2)
        rt_log("vk: no VK_NV_viewport_array2: %s", g_vk.has_multi_viewport
                                                     ? "lowering ViewportMaskNV shadow cascades via MultiViewport"
                                                     : "shadow cascades past the first stay empty (no multiViewport)");
    plat_mutex_unlock(&g_lock);
    return 1;
}

// Points to the one static context. Once it is non-null it stays so, as nothing sets g_ready back.
VkCtx* vk_ctx() { return __atomic_load_n(&g_ready, __ATOMIC_ACQUIRE) ? &g_vk : nullptr; }

namespace {
PlatRMutex g_queue_lock;  // zero-initialised: ready before any constructor runs
}  // namespace

// Vulkan wants a queue used by one thread at a time, and the graphics and transfer roles may share
// a queue, so one lock serves both. It is recursive: a caller can hold it over several steps and
// still call vk_queue_submit, which takes it again. Each lock needs its own unlock.
void vk_queue_lock() { plat_rmutex_lock(&g_queue_lock); }

void vk_queue_unlock() { plat_rmutex_unlock(&g_queue_lock); }

// Waiting for the device counts as using each of its queues, so submissions by other threads have
// to be kept out until it returns.
void vk_device_idle(VkDevice d) {
    vk_queue_lock();
    vkDeviceWaitIdle(d);
    vk_queue_unlock();
}

// Waits for the graphics queue alone; work on a separate transfer queue may still be running
// afterwards. Before the context is published it does nothing.
void vk_queue_idle() {
    const VkCtx* c = vk_ctx();
    if (!c || !c->gfx_queue) return;
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
}

// The lock covers just the handover, not the work on the GPU. f may be VK_NULL_HANDLE when nobody
// waits for this submission. The result is returned as it is, so the caller has to look for a lost
// device.
VkResult vk_queue_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
    vk_queue_lock();
    const VkResult r = vkQueueSubmit2(q, n, s, f);
    vk_queue_unlock();
    return r;
}

// Takes no queue lock, as a wait can be long and other threads must be able to submit meanwhile. A
// timeout comes back as VK_TIMEOUT, which is not an error code.
VkResult vk_fence_wait(VkDevice d, VkFence f, uint64_t timeout) { return vkWaitForFences(d, 1, &f, VK_TRUE, timeout); }

// Blocks until the GPU has finished cb, without a time limit. cb has to be ended and to come from
// a pool of the graphics family. Each call makes a fence of its own, so several threads can wait
// at the same time.
VkResult vk_queue_submit_wait(VkCommandBuffer cb) {
    const VkCtx* c = vk_ctx();
    if (!c) return VK_ERROR_INITIALIZATION_FAILED;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence f = VK_NULL_HANDLE;
    VkResult r = vkCreateFence(c->device, &fi, nullptr, &f);
    if (r != VK_SUCCESS) return r;
    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cb;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    r = vk_queue_submit(c->gfx_queue, 1, &si, f);
    // A fence whose submission failed would not be signalled, and waiting on it would not end; so
    // the wait depends on the submission.
    if (r == VK_SUCCESS) r = vk_fence_wait(c->device, f, UINT64_MAX);
    vkDestroyFence(c->device, f, nullptr);
    return r;
}

void vk_format_props(VkFormat f, VkFormatProperties* out) {
    *out = VkFormatProperties{};
    // The output was zeroed first, so before the context exists each format reads as having no
    // features.
    const VkCtx* c = vk_ctx();
    if (c) vkGetPhysicalDeviceFormatProperties(c->phys, f, out);
}

int vk_gpu_names(VkInstance instance, char (*names)[256], int cap) {
    VkPhysicalDevice devs[8];
    // Goes in as the room available: cap 3 gives 3, cap 20 gives 8 and cap -1 gives 0. If there
    // are more devices than that, the driver returns VK_INCOMPLETE, which is accepted, and the
    // first n are named.
    uint32_t n = cap < 8 ? (uint32_t)(cap < 0 ? 0 : cap) : 8;
    const VkResult r = instance ? vkEnumeratePhysicalDevices(instance, &n, devs) : VK_ERROR_INITIALIZATION_FAILED;
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) return 0;
    for (uint32_t i = 0; i < n; i++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(devs[i], &p);
        snprintf(names[i], 256, "%s", p.deviceName);
    }
    return (int)n;
}

void vk_gpu_describe(VkPhysicalDevice phys, char* name, size_t cap, int* pci_bus, float* local_mib) {
    bool pci = false;
    uint32_t n = 0;
    if (vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr) == VK_SUCCESS && n) {
        VkExtensionProperties* ext = new VkExtensionProperties[n];
        if (vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, ext) == VK_SUCCESS)
            for (uint32_t i = 0; i < n && !pci; i++)
                pci = strcmp(ext[i].extensionName, VK_EXT_PCI_BUS_INFO_EXTENSION_NAME) == 0;
        delete[] ext;
    }
    VkPhysicalDevicePCIBusInfoPropertiesEXT bus{};
    bus.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // A device without the extension need not know this structure, so it is left out of the chain
    // and the bus number is given as -1.
    if (pci) p2.pNext = &bus;
    vkGetPhysicalDeviceProperties2(phys, &p2);
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(phys, &mem);
    // Adds up the device-local heaps, unlike the preset, which takes the largest: 8192 and 256 MiB
    // give 8448. The shift below works on whole numbers, so a part of a MiB is dropped.
    uint64_t local = 0;
    for (uint32_t i = 0; i < mem.memoryHeapCount; i++)
        if (mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) local += mem.memoryHeaps[i].size;
    snprintf(name, cap, "%s", p2.properties.deviceName);
    *pci_bus = pci ? (int)bus.pciBus : -1;
    *local_mib = (float)(local >> 20);
}
