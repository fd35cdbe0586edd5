// The presenter (vk_swapchain.h).
//
// Locks, always taken in this order: the display's start lock (gfx_vsync_start_lock), pl (every
// recording, flip, swapchain creation and release), then the graphics queue's lock (vk_queue_lock,
// the device's). All are recursive. The window thread only raises the dirty flag
// (gfx_swapchain_dirty) and answers the client size and the minimised state; everything else here
// runs on the present thread, or on the thread that releases the presenter.
#include "present/vk_swapchain.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/achievements.h"
#include "base/cfg.h"
#include "base/png_writer.h"
#include "nvn/gfx.h"
#include "gpu/device/vk_hooks.h"
#include "services/cheats.h"
#include "services/input_script.h"
#include "nvn/gfx_vsync.h"
#include "present/gfx_window.h"
#include "base/log.h"
#include "services/ov_resolution.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "present/vk_color.h"
#include "gpu/device/vk_device.h"
#include "present/vk_fg.h"
#include "present/vk_fsr.h"
#include "present/vk_hdr.h"
#include "present/vk_present.h"
#include "gpu/device/vk_rec.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_smaa.h"

// The swapchain must be made again before the next picture (set by the window, by out-of-date and
// suboptimal results, by a change of KEZ_VK_PRESENT and by a failed creation).
int32_t gfx_swapchain_dirty;

// The overlays and picture taps the layers above add; one empty row each, so that both sections
// exist in every link.
RT_ROWS(kez_vk_overlay, VkOverlay);
RT_ROWS(kez_vk_picture_tap, VkPictureTap);
VK_OVERLAY({0, nullptr, nullptr, nullptr, nullptr, nullptr});
VK_PICTURE_TAP({0, nullptr, nullptr, nullptr});

namespace {

// ---- the lists, in their rows' order ----

constexpr int MAX_ROWS = 8;

struct Lists {
    PlatOnce once;
    VkOverlay* ovl[MAX_ROWS];
    int n_ovl;
    VkPictureTap* tap[MAX_ROWS];
    int n_tap;
};
Lists L;

template <typename Row, typename Live>
int sorted_rows(Row* begin, Row* end, Live live, Row** out, const char* what) {
    const int n = rt_rows_sorted(begin, end, live, out, MAX_ROWS);
    if (n < 0) rt_fatal("gfx: more than %d %s", MAX_ROWS, what);
    return n;
}

void lists_build(void*) {
    L.n_ovl = sorted_rows(
        __start_kez_vk_overlay, __stop_kez_vk_overlay, [](const VkOverlay& r) { return r.frame != nullptr; }, L.ovl,
        "presenter overlays");
    L.n_tap = sorted_rows(
        __start_kez_vk_picture_tap, __stop_kez_vk_picture_tap,
        [](const VkPictureTap& r) { return r.active != nullptr; }, L.tap, "picture taps");
}

Lists& lists() {
    plat_once(&L.once, lists_build, nullptr);
    return L;
}

// The tap served now: the first whose active answers 1; null when none.
const VkPictureTap* active_tap() {
    const Lists& l = lists();
    for (int i = 0; i < l.n_tap; i++)
        if (l.tap[i]->active()) return l.tap[i];
    return nullptr;
}

constexpr uint32_t SLOTS = 10;   // frame slots: recordings in flight
constexpr uint32_t MAX_IMAGES = 16;
constexpr uint64_t FENCE_WAIT_NS = 5'000'000'000ull;
constexpr int SHOTS_WAITING = 32;  // single shots asked before their pictures
constexpr uint64_t ACQUIRE_NS = 1'000'000'000ull;

VkResult real_acquire(VkDevice d, VkSwapchainKHR sc, uint64_t t, VkSemaphore s, VkFence f, uint32_t* i) {
    return vkAcquireNextImageKHR(d, sc, t, s, f, i);
}
VkResult real_present(VkQueue q, const VkPresentInfoKHR* info) { return vkQueuePresentKHR(q, info); }
VkResult real_formats(VkPhysicalDevice p, VkSurfaceKHR s, uint32_t* n, VkSurfaceFormatKHR* out) {
    return vkGetPhysicalDeviceSurfaceFormatsKHR(p, s, n, out);
}

const VkSwapchainSeams k_real = {vk_queue_submit, real_acquire, real_present, real_formats, vk_fence_wait};

struct Presenter {
    PlatRMutex pl;
    int started;
    int opened;  // the window was opened once (it stays open for the process)
    VkInstance instance;
    VkDevice device;  // of the context the presenter started on
    VkSurfaceKHR surface;
    VkSwapchainKHR sc;
    VkFormat sc_fmt, view_fmt;
    int32_t hdr;
    VkExtent2D ext;
    uint32_t n;          // images (atomic: the ahead limit reads it)
    uint32_t min_count;  // the surface's minimum image count at the last creation (atomic)
    VkImage img[MAX_IMAGES];
    VkImageView view[MAX_IMAGES];
    VkSemaphore render_done[MAX_IMAGES];
    VkCommandPool pool;
    VkCommandBuffer cb[SLOTS];
    VkFence fence[SLOTS];
    VkSemaphore acquire[SLOTS];
    uint32_t frame;  // pictures recorded since the start
    uint32_t flip_q[SLOTS];
    int flip_head, flip_n;
    int scaler;
    const char* present_got = "";
    int logged = -1;
    // Screenshot capture.
    VkKitBuffer cap;
    uint32_t cap_w, cap_h;
    int cap_refused;  // the format line was logged
    // Stream capture.
    VkKitBuffer st;
    VkDeviceSize st_bytes;  // one slot
    int st_w, st_h;
    uint32_t st_texel;
    VkImage st_img;
    VmaAllocation st_img_alloc;
    VkFormat st_fmt;
    uint8_t st_pending[SLOTS];
    int st_failed;
    // The pictures are the swapchain image's own size, copied without a blit: on a device that is
    // the processor a scaling blit costs the game's own processors far more than the stream's
    // scaling of the copy on its video thread.
    int st_whole;
    // The game's 8-bit picture copied into the swapchain's encoding (see as_encoded); a picture of
    // other bits a channel is first converted into conv_img, 8-bit UNORM.
    VkImage enc_img, conv_img;
    VmaAllocation enc_alloc, conv_alloc;
    VkFormat enc_fmt;
    int enc_w, enc_h;
    int enc_failed;  // the line was logged
    int crop_refused[4];  // the last crop that left nothing of its picture (logged)
    // Shot requests (shot_lock): single shots in the order asked, one a picture.
    PlatMutex shot_lock;
    char shot_req[SHOTS_WAITING][260];
    int shot_head, shot_count;
    char seq_prefix[252];
    int seq_left, seq_i;
    char shot_path[260];
    int shot_menu;  // the shot of this picture is the menu's test shot
    // The live settings' memo.
    uint32_t seen;
    int live_started;
    char present[16];
    VkSwapchainSeams seams = k_real;
};
Presenter S;

int dirty() {
    int32_t expected = 1;
    return __atomic_compare_exchange_n(&gfx_swapchain_dirty, &expected, 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}
void set_dirty() { __atomic_exchange_n(&gfx_swapchain_dirty, 1, __ATOMIC_ACQ_REL); }
void clear_dirty() { __atomic_exchange_n(&gfx_swapchain_dirty, 0, __ATOMIC_ACQ_REL); }

// A Vulkan object the presenter cannot do without: its failure ends the program.
void must(VkResult r, const char* what) {
    if (r != VK_SUCCESS) rt_fatal("gfx: %s failed (%d)", what, (int)r);
}

// Bytes a texel of a swapchain format; 0 for a format not known here.
uint32_t texel_bytes(VkFormat f) {
    switch (f) {
        case VK_FORMAT_B8G8R8A8_UNORM:
        case VK_FORMAT_B8G8R8A8_SRGB:
        case VK_FORMAT_R8G8B8A8_UNORM:
        case VK_FORMAT_R8G8B8A8_SRGB:
        case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
        case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
        case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
            return 4;
        case VK_FORMAT_R16G16B16A16_SFLOAT:
        case VK_FORMAT_R16G16B16A16_UNORM:
            return 8;
        case VK_FORMAT_R5G6B5_UNORM_PACK16:
        case VK_FORMAT_B5G6R5_UNORM_PACK16:
        case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
            return 2;
        default:
            return 0;
    }
}

void queue_idle(VkDevice d) { vk_device_idle(d); }

VkSemaphore new_semaphore(VkDevice d) {
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    VkSemaphore s = VK_NULL_HANDLE;
    must(vkCreateSemaphore(d, &si, nullptr, &s), "vkCreateSemaphore");
    return s;
}

VkFence new_fence(VkDevice d) {
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
    VkFence f = VK_NULL_HANDLE;
    must(vkCreateFence(d, &fi, nullptr, &f), "vkCreateFence");
    return f;
}

// ---- flips ----

// 1 when a picture went to the screen.
int flip_locked() {
    if (S.flip_n == 0) return 0;
    const uint32_t index = S.flip_q[S.flip_head];
    S.flip_head = (S.flip_head + 1) % (int)SLOTS;
    S.flip_n--;
    if (!S.sc) return 0;
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &S.render_done[index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &S.sc;
    pi.pImageIndices = &index;
    vk_queue_lock();
    const VkResult r = S.seams.present(vk_ctx()->gfx_queue, &pi);
    vk_queue_unlock();
    if (r < 0) vk_device_fault_report(r);
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) set_dirty();
    return r >= 0;
}

void flip_all() {
    while (S.flip_n) flip_locked();
}

// ---- swapchain ----

void drop_capture() {
    vk_kit_buffer_free(&S.cap);
    S.cap_w = S.cap_h = 0;
}

void drop_stream() {
    VkCtx* c = vk_ctx();
    if (S.st_img) vmaDestroyImage(c->vma, S.st_img, S.st_img_alloc);
    vk_kit_buffer_free(&S.st);
    S.st_img = VK_NULL_HANDLE;
    S.st_img_alloc = nullptr;
    S.st_bytes = 0;
    S.st_w = S.st_h = 0;
    S.st_fmt = VK_FORMAT_UNDEFINED;
    memset(S.st_pending, 0, sizeof S.st_pending);
}

void destroy_images(VkDevice d) {
    for (uint32_t i = 0; i < S.n; i++) {
        if (S.render_done[i]) vkDestroySemaphore(d, S.render_done[i], nullptr);
        if (S.view[i]) vkDestroyImageView(d, S.view[i], nullptr);
        S.render_done[i] = VK_NULL_HANDLE;
        S.view[i] = VK_NULL_HANDLE;
        S.img[i] = VK_NULL_HANDLE;
    }
    __atomic_store_n(&S.n, 0, __ATOMIC_RELAXED);
}

VkFormat unorm_twin(VkFormat f) {
    if (f == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
    if (f == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
    return VK_FORMAT_UNDEFINED;
}

VkPresentModeKHR pick_present_mode(VkPhysicalDevice phys) {
    const char* setting = cfg_word("KEZ_VK_PRESENT");
    const VkPresentModeKHR want = strcmp(setting, "mailbox") == 0     ? VK_PRESENT_MODE_MAILBOX_KHR
                                  : strcmp(setting, "immediate") == 0 ? VK_PRESENT_MODE_IMMEDIATE_KHR
                                                                      : VK_PRESENT_MODE_FIFO_KHR;
    VkPresentModeKHR modes[16];
    uint32_t n = 16;
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(phys, S.surface, &n, modes) < 0) n = 0;
    VkPresentModeKHR got = VK_PRESENT_MODE_FIFO_KHR;
    for (uint32_t i = 0; i < n; i++)
        if (modes[i] == want) got = want;
    S.present_got = got == VK_PRESENT_MODE_MAILBOX_KHR     ? "mailbox"
                    : got == VK_PRESENT_MODE_IMMEDIATE_KHR ? "immediate"
                                                           : "fifo";
    if ((int)got != S.logged) {
        S.logged = (int)got;
        rt_log("gfx: present mode %s (KEZ_VK_PRESENT=%s)", S.present_got, setting);
    }
    return got;
}

// The caller holds pl. 1 when a new swapchain is in place.
int create_swapchain() {
    VkCtx* c = vk_ctx();
    clear_dirty();
    flip_all();
    VkSurfaceCapabilitiesKHR caps;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c->phys, S.surface, &caps) != VK_SUCCESS) {
        set_dirty();
        return 0;
    }
    VkExtent2D ext = caps.currentExtent;
    if (ext.width == 0xFFFFFFFFu) {
        int w = 0, h = 0;
        wsys_client_size(&w, &h);
        ext.width = (uint32_t)(w > 0 ? w : 0);
        ext.height = (uint32_t)(h > 0 ? h : 0);
    }
    if (ext.width == 0 || ext.height == 0) {
        set_dirty();
        return 0;
    }
    VkSurfaceFormatKHR formats[64];
    uint32_t nf = 64;
    if (S.seams.formats(c->phys, S.surface, &nf, formats) < 0 || nf == 0) {
        set_dirty();
        return 0;
    }
    VkSurfaceFormatKHR choice = formats[0];
    const int hdr = vk_hdr_surface_format(formats, nf, &choice);
    if (!hdr) {
        static const VkFormat srgb[] = {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM,
                                        VK_FORMAT_R8G8B8A8_UNORM};
        const int want_srgb = cfg_bool("KEZ_SWAPCHAIN_SRGB");
        const VkFormat* list = want_srgb ? srgb : srgb + 2;
        const int nl = want_srgb ? 4 : 2;
        int found = 0;
        for (int k = 0; k < nl && !found; k++)
            for (uint32_t i = 0; i < nf && !found; i++)
                if (formats[i].format == list[k] && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                    choice = formats[i];
                    found = 1;
                }
    }
    uint32_t count = 8;
    if (caps.maxImageCount != 0 && caps.maxImageCount < count) count = caps.maxImageCount;

    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    const VkSwapchainKHR old = S.sc;
    const VkPresentModeKHR mode = pick_present_mode(c->phys);
    VkFormat twin = unorm_twin(choice.format);
    if (!c->has_swapchain_mutable) twin = VK_FORMAT_UNDEFINED;
    const VkFormat view_formats[2] = {choice.format, twin};
    VkImageFormatListCreateInfo list{};
    list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
    list.viewFormatCount = 2;
    list.pViewFormats = view_formats;
    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    if (twin != VK_FORMAT_UNDEFINED) {
        ci.flags = VK_SWAPCHAIN_CREATE_MUTABLE_FORMAT_BIT_KHR;
        ci.pNext = &list;
    }
    ci.surface = S.surface;
    ci.minImageCount = count;
    ci.imageFormat = choice.format;
    ci.imageColorSpace = choice.colorSpace;
    ci.imageExtent = ext;
    ci.imageArrayLayers = 1;
    ci.imageUsage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = old;
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    const VkResult r = vkCreateSwapchainKHR(c->device, &ci, nullptr, &sc);
    if (r != VK_SUCCESS) {
        rt_log("gfx: vkCreateSwapchainKHR failed (%d)", (int)r);
        vk_queue_unlock();
        set_dirty();
        return 0;
    }
    destroy_images(c->device);
    if (old) vkDestroySwapchainKHR(c->device, old, nullptr);
    S.sc = sc;
    S.sc_fmt = choice.format;
    S.view_fmt = twin != VK_FORMAT_UNDEFINED ? twin : choice.format;
    __atomic_store_n(&S.hdr, hdr, __ATOMIC_RELAXED);
    vk_hdr_set_active(hdr);
    if (hdr) vk_hdr_metadata(sc, 1);
    S.ext = ext;
    uint32_t n = MAX_IMAGES;
    if (vkGetSwapchainImagesKHR(c->device, sc, &n, S.img) < 0) n = 0;
    for (uint32_t i = 0; i < n; i++) {
        S.render_done[i] = new_semaphore(c->device);
        vk_kit_view(&S.view[i], S.img[i], S.view_fmt);
    }
    __atomic_store_n(&S.min_count, caps.minImageCount, __ATOMIC_RELAXED);
    __atomic_store_n(&S.n, n, __ATOMIC_RELAXED);
    drop_capture();
    vk_queue_unlock();
    return 1;
}

// ---- the live settings ----

void window_settings_live() {
    const uint32_t v = cfg_version();
    if (S.live_started && v == S.seen) return;
    S.seen = v;
    res_fov_live();
    const char* p = cfg_word("KEZ_VK_PRESENT");
    if (!S.live_started) {
        S.live_started = 1;
        snprintf(S.present, sizeof S.present, "%s", p);
        return;
    }
    if (strncmp(p, S.present, sizeof S.present - 1) != 0) {
        snprintf(S.present, sizeof S.present, "%s", p);
        set_dirty();
    }
    gfx_window_apply_settings();
}

// ---- shots ----

// The shot of this picture, or null: the menu's, a single request, the next of a sequence, else a
// number of KEZ_SHOTS equal to this picture's (counted from 1).
const char* shot_path_for(const char* menu_shot) {
    S.shot_menu = 0;
    if (menu_shot) {
        // A path the shot could not keep whole would write another file: refused, as the other
        // requests are.
        if (strlen(menu_shot) < sizeof S.shot_path) {
            memcpy(S.shot_path, menu_shot, strlen(menu_shot) + 1);
            S.shot_menu = 1;
            return S.shot_path;
        }
        rt_log("gfx: menu test shot path of %zu characters refused (at most %zu): %.80s...", strlen(menu_shot),
               sizeof S.shot_path - 1, menu_shot);
    }
    const char* path = nullptr;
    plat_mutex_lock(&S.shot_lock);
    if (S.shot_count) {
        memcpy(S.shot_path, S.shot_req[S.shot_head], sizeof S.shot_path);
        S.shot_head = (S.shot_head + 1) % SHOTS_WAITING;
        S.shot_count--;
        path = S.shot_path;
    } else if (S.seq_left > 0) {
        snprintf(S.shot_path, sizeof S.shot_path, "%s-%02d.png", S.seq_prefix, S.seq_i);
        S.seq_i++;
        S.seq_left--;
        path = S.shot_path;
    }
    plat_mutex_unlock(&S.shot_lock);
    if (path) return path;
    const char* list = cfg_get("KEZ_SHOTS");
    if (!list || !*list) return nullptr;
    const unsigned long long want = (unsigned long long)S.frame + 1;
    for (const char* at = list; *at >= '0' && *at <= '9';) {
        char* end = nullptr;
        const unsigned long long v = strtoull(at, &end, 10);
        if (v == want) {
            snprintf(S.shot_path, sizeof S.shot_path, "shot-%llu.png", v);
            return S.shot_path;
        }
        at = end;
        if (*at == ',') at++;
    }
    return nullptr;
}

// The capture buffer for the swapchain's size; 1 when it is mapped.
int capture_ready() {
    const uint32_t texel = texel_bytes(S.sc_fmt);
    if (texel != 4) {
        if (!S.cap_refused) {
            S.cap_refused = 1;
            rt_log("gfx: no screenshots of a swapchain of format %d (%u bytes a texel): only 4-byte texels are "
                   "converted (logged once)", (int)S.sc_fmt, texel);
        }
        return 0;
    }
    if (S.cap.buf && (S.cap_w != S.ext.width || S.cap_h != S.ext.height)) drop_capture();
    if (!S.cap.buf) {
        if (!vk_kit_buffer_new((VkDeviceSize)S.ext.width * S.ext.height * texel, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                               VK_KIT_HOST_READ, &S.cap))
            return 0;
        S.cap_w = S.ext.width;
        S.cap_h = S.ext.height;
    }
    return 1;
}

VkImageBlit blit_region(const int from[4], const int to[4]) {
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[0] = {from[0], from[1], 0};
    b.srcOffsets[1] = {from[0] + from[2], from[1] + from[3], 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstOffsets[0] = {to[0], to[1], 0};
    b.dstOffsets[1] = {to[0] + to[2], to[1] + to[3], 1};
    return b;
}

void drop_encoded() {
    if (S.enc_img) vmaDestroyImage(vk_ctx()->vma, S.enc_img, S.enc_alloc);
    if (S.conv_img) vmaDestroyImage(vk_ctx()->vma, S.conv_img, S.conv_alloc);
    S.enc_img = S.conv_img = VK_NULL_HANDLE;
    S.enc_alloc = S.conv_alloc = nullptr;
    S.enc_w = S.enc_h = 0;
}

// A w x h image the picture is copied through; 0 when it could not be made.
int encoding_image(VkCtx* c, VkFormat fmt, int w, int h, VkImage* img, VmaAllocation* alloc) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = fmt;
    ii.extent = {(uint32_t)w, (uint32_t)h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(c->vma, &ii, &ai, img, alloc, nullptr) == VK_SUCCESS) return 1;
    *img = VK_NULL_HANDLE;
    *alloc = nullptr;
    return 0;
}

// Pictures of other than 8 bits a channel whose values the display shows as they are.
bool other_bits(VkFormat f) {
    return f == VK_FORMAT_A2B10G10R10_UNORM_PACK32 || f == VK_FORMAT_A2R10G10B10_UNORM_PACK32 ||
           f == VK_FORMAT_R5G6B5_UNORM_PACK16 || f == VK_FORMAT_B5G6R5_UNORM_PACK16;
}

// The same bytes in the other encoding: an 8-bit UNORM format and its sRGB partner.
VkFormat encoding_twin(VkFormat f) {
    switch (f) {
        case VK_FORMAT_R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_SRGB;
        case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_B8G8R8A8_UNORM: return VK_FORMAT_B8G8R8A8_SRGB;
        case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
        case VK_FORMAT_A8B8G8R8_UNORM_PACK32: return VK_FORMAT_A8B8G8R8_SRGB_PACK32;
        case VK_FORMAT_A8B8G8R8_SRGB_PACK32: return VK_FORMAT_A8B8G8R8_UNORM_PACK32;
        default: return VK_FORMAT_UNDEFINED;
    }
}

// The console's display shows the bytes of the game's 8-bit picture as they are, whether the game
// made it UNORM or sRGB, and the values of a 10-bit or 565 picture as they are too. A blit (and
// every pass) converts between the source's and the swapchain's encodings, so a UNORM picture on
// an sRGB swapchain would be encoded once more (128 shown as 188). Where the two encodings differ,
// the picture's rectangle is copied byte for byte into an image of its encoding twin, which then
// stands in for the source (in the general layout, at (0, 0)); a 10-bit or 565 picture on an sRGB
// swapchain is first blitted 1:1 into an 8-bit UNORM image (its values, no encoding), whose bytes
// then go into the sRGB twin the same way. Returns 0 where no copy is needed or it could not be
// made (the source is used as it is).
int as_encoded(VkCommandBuffer cb, VkImage src, VkImageLayout layout, VkFormat fmt, const int rect[4]) {
    const int widen = other_bits(fmt) && vk_format_srgb8(S.sc_fmt);
    const VkFormat twin = widen ? VK_FORMAT_R8G8B8A8_SRGB : encoding_twin(fmt);
    if (S.hdr || twin == VK_FORMAT_UNDEFINED || encoding_twin(S.sc_fmt) == VK_FORMAT_UNDEFINED ||
        (!widen && vk_format_srgb8(fmt) == vk_format_srgb8(S.sc_fmt)))
        return 0;
    VkCtx* c = vk_ctx();
    if (widen) {
        VkFormatProperties fp{};
        vkGetPhysicalDeviceFormatProperties(c->phys, fmt, &fp);
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT)) return 0;
    }
    if (S.enc_img && (S.enc_fmt != twin || S.enc_w != rect[2] || S.enc_h != rect[3] || (widen && !S.conv_img))) {
        queue_idle(c->device);
        drop_encoded();
    }
    if (!S.enc_img) {
        if (!encoding_image(c, twin, rect[2], rect[3], &S.enc_img, &S.enc_alloc) ||
            (widen && !encoding_image(c, VK_FORMAT_R8G8B8A8_UNORM, rect[2], rect[3], &S.conv_img, &S.conv_alloc))) {
            drop_encoded();
            if (!S.enc_failed) rt_log("gfx: no image for the picture's own encoding: its colours may be shifted");
            S.enc_failed = 1;
            return 0;
        }
        S.enc_fmt = twin;
        S.enc_w = rect[2];
        S.enc_h = rect[3];
    }
    const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    const int general = layout == VK_IMAGE_LAYOUT_GENERAL;
    const VkImageLayout src_layout = general ? layout : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Earlier pictures' passes may still read the copy: the barrier orders this write after them.
    vk_kit_barrier(cb, S.enc_img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, ALL, 0, XFER,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT);
    if (general)
        vk_kit_barrier(cb, src, layout, layout, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, XFER, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkImageCopy region{};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffset = {rect[0], rect[1], 0};
    region.extent = {(uint32_t)rect[2], (uint32_t)rect[3], 1};
    if (widen) {
        vk_kit_barrier(cb, S.conv_img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, XFER, 0, XFER,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT);
        const int whole[4] = {0, 0, rect[2], rect[3]};
        const VkImageBlit b = blit_region(rect, whole);
        rc_vkCmdBlitImage(cb, src, src_layout, S.conv_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                          VK_FILTER_NEAREST);
        vk_kit_barrier(cb, S.conv_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, XFER,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, XFER, VK_ACCESS_2_TRANSFER_READ_BIT);
        region.srcOffset = {0, 0, 0};
        rc_vkCmdCopyImage(cb, S.conv_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, S.enc_img,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    } else {
        rc_vkCmdCopyImage(cb, src, src_layout, S.enc_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
    if (general) vk_kit_barrier(cb, src, layout, layout, XFER, 0, ALL, 0);
    vk_kit_barrier(cb, S.enc_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, XFER,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, ALL, VK_ACCESS_2_MEMORY_READ_BIT);
    return 1;
}

// Hands the stream each copy whose picture has finished, oldest first: the stream sees a picture
// by the next present after its copy, not when its slot comes round again ten pictures later. A
// copy still on the GPU ends the walk, so none overtakes an earlier one; with `give_up` it and
// those after it are dropped instead (the stream stops, or their slots are about to be freed).
// `waited` is a slot whose fence is known to have passed (the present's own), or SLOTS.
void stream_hand_over(VkCtx* c, uint32_t waited, int give_up) {
    for (uint32_t j = 0; j < SLOTS; j++) {
        const uint32_t k = (S.frame + j) % SLOTS;  // the slot of picture frame - 10 + j
        if (!S.st_pending[k]) continue;
        if (k != waited && vkGetFenceStatus(c->device, S.fence[k]) != VK_SUCCESS) {
            if (!give_up) return;
            S.st_pending[k] = 0;
            continue;
        }
        S.st_pending[k] = 0;
        const VkPictureTap* tap = S.st.buf && S.st_bytes > 0 ? active_tap() : nullptr;
        if (tap) {
            vmaInvalidateAllocation(c->vma, S.st.alloc, S.st_bytes * k, S.st_bytes);
            tap->push((const uint8_t*)S.st.map + S.st_bytes * k, S.st_w, S.st_h, S.st_w * (int)S.st_texel);
        }
    }
}

// The stream's staging image and buffer for the stream's size; 1 when the copy can be recorded.
int stream_ready(VkCtx* c) {
    const VkPictureTap* tap = active_tap();
    if (!tap || S.st_failed) return 0;
    int w = 1280, h = 720;
    tap->target_size(&w, &h);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(c->phys, &props);
    const int whole = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    if (whole) w = (int)S.ext.width, h = (int)S.ext.height;
    const VkFormat fmt = S.sc_fmt != VK_FORMAT_UNDEFINED ? S.sc_fmt : VK_FORMAT_B8G8R8A8_SRGB;
    const uint32_t texel = texel_bytes(fmt);
    if (w < 1 || h < 1 || texel == 0) return 0;
    if (S.st.buf && (S.st_w != w || S.st_h != h || S.st_texel != texel || S.st_whole != whole)) {
        queue_idle(c->device);
        stream_hand_over(c, SLOTS, 1);
        drop_stream();
    }
    if (!S.st.buf) {
        if (!vk_kit_buffer_new((VkDeviceSize)SLOTS * w * h * texel, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_KIT_HOST_READ,
                               &S.st)) {
            S.st_failed = 1;
            rt_log("gfx: the stream's picture buffer could not be made: no stream pictures");
            return 0;
        }
        S.st_bytes = (VkDeviceSize)w * h * texel;
        S.st_w = w;
        S.st_h = h;
        S.st_texel = texel;
        S.st_whole = whole;
    }
    if (whole) return 1;
    if (!S.st_img || S.st_fmt != fmt) {
        if (S.st_img) {
            queue_idle(c->device);
            vmaDestroyImage(c->vma, S.st_img, S.st_img_alloc);
            S.st_img = VK_NULL_HANDLE;
        }
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = fmt;
        ii.extent = {(uint32_t)w, (uint32_t)h, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        if (vmaCreateImage(c->vma, &ii, &ai, &S.st_img, &S.st_img_alloc, nullptr) != VK_SUCCESS) {
            S.st_img = VK_NULL_HANDLE;
            S.st_failed = 1;
            rt_log("gfx: the stream's staging image could not be made: no stream pictures");
            return 0;
        }
        S.st_fmt = fmt;
    }
    return 1;
}

// ---- recording ----


// A picture whose slot could not be submitted: its fence stays unsignalled and its acquire
// semaphore signalled, so the slot's next picture would wait 5 s and be dropped. Both are made
// again (after the queue is idle, nothing uses them then), and the swapchain too: the acquired
// image is never presented.
void renew_slot(VkDevice d, uint32_t s) {
    queue_idle(d);
    vkDestroyFence(d, S.fence[s], nullptr);
    vkDestroySemaphore(d, S.acquire[s], nullptr);
    S.fence[s] = new_fence(d);
    S.acquire[s] = new_semaphore(d);
    set_dirty();
}

void write_shot(const char* path, VkCtx* c) {
    const uint32_t w = S.cap_w, h = S.cap_h;
    const uint64_t px = (uint64_t)w * h;
    uint8_t* out = (uint8_t*)malloc(px * 4);
    if (!out) return;
    vmaInvalidateAllocation(c->vma, S.cap.alloc, 0, VK_WHOLE_SIZE);
    if (S.hdr)
        vk_hdr_to_srgb8((const uint32_t*)S.cap.map, out, px, S.sc_fmt == VK_FORMAT_A2R10G10B10_UNORM_PACK32);
    else
        gfx_shot_rgba8((const uint8_t*)S.cap.map, out, px, S.sc_fmt);
    // Written on the writer thread, which says why a shot failed; the shot's line is for a file
    // written. The path fits: shot paths are held to the same 260 bytes.
    PngPicture pic{};
    snprintf(pic.path, sizeof pic.path, "%s", path);
    pic.rgba = out;
    pic.w = (int)w;
    pic.h = (int)h;
    char line[512];
    snprintf(line, sizeof line, "gfx: %s %s (%ux%u)", S.shot_menu ? "menu test shot" : "screenshot", path, w, h);
    png_queue_write(&pic, 1, line);
}

// An overlay's layer over the picture in one pass, in place of the scaling blit (its over): the
// picture's rectangle in into the letterbox box of swapchain image index; 1 when drawn.
int over_overlay(const VkOverlay* o, VkCommandBuffer cb, VkKitPicture* in, uint32_t index, const int box[4]) {
    VkOverlayPicture p{};
    p.picture = in;
    p.target = S.img[index];
    p.view = S.view[index];
    memcpy(p.box, box, sizeof p.box);
    // The blit would store the picture encoded into the sRGB image; the overlay draws on the UNORM view.
    p.encode = vk_format_srgb8(S.sc_fmt) && !vk_format_srgb8(S.view_fmt);
    return o->over(cb, &p, S.ext.width, S.ext.height);
}

// Brings the acquired image to the transfer-destination layout with the bars around the letterbox
// box black. Only the bars are cleared (the picture covers the box): in a rendering over the image
// through its view, or, without a view, by clearing the whole image.
void clear_bars(VkCommandBuffer cb, VkImage target, VkImageView view, const int box[4], int W, int H) {
    const VkPipelineStageFlags2 XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    VkClearRect bars[4];
    const int n = gfx_bar_rects(box, W, H, bars);
    if (n == 0 || !view) {
        vk_kit_barrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, XFER, 0, XFER,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT);
        if (n == 0) return;
        const VkClearColorValue black = {{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        rc_vkCmdClearColorImage(cb, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
        vk_kit_barrier(cb, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, XFER,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, XFER, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        return;
    }
    const VkPipelineStageFlags2 CA = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    // The acquire semaphore is waited for at the transfer stage: the first barrier starts there.
    vk_kit_barrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, XFER, 0, CA,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    vk_kit_render_begin(cb, view, (uint32_t)W, (uint32_t)H, VK_ATTACHMENT_LOAD_OP_LOAD);
    VkClearAttachment black{};
    black.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    black.colorAttachment = 0;
    black.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    rc_vkCmdClearAttachments(cb, 1, &black, (uint32_t)n, bars);
    vk_kit_render_end(cb);
    vk_kit_barrier(cb, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, CA,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, XFER, VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

void present_image(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop, int defer) {
    gfx_window_start();
    VkCtx* c = vk_ctx();
    const VkDevice d = c->device;
    plat_rmutex_lock(&S.pl);
    if (defer != 2) flip_all();
    if ((!S.sc || dirty()) && !wsys_minimized()) create_swapchain();
    if (wsys_minimized() || !S.sc) {
        plat_rmutex_unlock(&S.pl);
        return;
    }
    const uint32_t s = S.frame % SLOTS;
    if (S.seams.fence_wait(d, S.fence[s], FENCE_WAIT_NS) != VK_SUCCESS) {
        rt_log("gfx: present fence wait timed out");
        plat_rmutex_unlock(&S.pl);
        return;
    }
    uint32_t index = 0;
    VkResult r = S.seams.acquire(d, S.sc, ACQUIRE_NS, S.acquire[s], VK_NULL_HANDLE, &index);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        set_dirty();
        if (!create_swapchain()) {
            plat_rmutex_unlock(&S.pl);
            return;
        }
        r = S.seams.acquire(d, S.sc, ACQUIRE_NS, S.acquire[s], VK_NULL_HANDLE, &index);
    }
    if (r < 0) vk_device_fault_report(r);
    if (r == VK_SUBOPTIMAL_KHR) set_dirty();
    if ((r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) || index >= S.n) {
        plat_rmutex_unlock(&S.pl);
        return;
    }
    vkResetFences(d, 1, &S.fence[s]);
    if (S.hdr) vk_hdr_metadata(S.sc, 0);

    // The stream's copies finished since the last picture; this slot's has just been waited for.
    stream_hand_over(c, s, 0);

    int rect[4];
    if (!gfx_crop_rect(w, h, crop, rect) && memcmp(crop, S.crop_refused, sizeof S.crop_refused) != 0) {
        memcpy(S.crop_refused, crop, sizeof S.crop_refused);
        rt_log("gfx: the window's crop %d,%d %dx%d leaves nothing of the %dx%d picture: the whole picture is shown",
               crop[0], crop[1], crop[2], crop[3], w, h);
    }

    window_settings_live();
    cheats_tick();
    achievements_tick();

    const int hdr = S.hdr;
    VkOverlayTarget mt{};
    mt.instance = c->instance;
    mt.phys = c->phys;
    mt.device = d;
    mt.queue_family = c->gfx_family;
    mt.queue = c->gfx_queue;
    mt.format = hdr ? VK_FORMAT_R8G8B8A8_UNORM : S.view_fmt;
    mt.width = S.ext.width;
    mt.height = S.ext.height;
    mt.image_w = rect[2];
    mt.image_h = rect[3];
    mt.scaler = S.scaler;
    // Every overlay is asked, in order; the first screenshot path given wins.
    const Lists& ls = lists();
    const char* menu_shot = nullptr;
    int drew[MAX_ROWS] = {};
    int overlay = 0;  // how many overlays draw on this picture
    if (S.view[index]) {
        const uint64_t frame = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
        for (int i = 0; i < ls.n_ovl; i++) {
            const char* one = nullptr;
            drew[i] = ls.ovl[i]->frame(frame, &mt, &one) != 0;
            if (!menu_shot) menu_shot = one;
            overlay += drew[i];
        }
    }
    const char* shot = shot_path_for(menu_shot);
    const int capture = shot && capture_ready();
    const int stream = stream_ready(c);

    const VkCommandBuffer cb = S.cb[s];
    const VkImage target = S.img[index];
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    // The overlays' layers are brought up to date before anything is drawn (HDR has a layer of
    // its own, the UI target). The one pass with the scaling is for an overlay drawing alone.
    const VkOverlay* layer = nullptr;
    for (int i = 0; i < ls.n_ovl && !hdr; i++)
        if (drew[i] && ls.ovl[i]->prepare && ls.ovl[i]->prepare(cb) && overlay == 1 && ls.ovl[i]->over)
            layer = ls.ovl[i];
    const VkPipelineStageFlags2 XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    const int W = (int)S.ext.width, H = (int)S.ext.height;
    int box[4];
    gfx_fit_rect(rect[2], rect[3], W, H, box);
    clear_bars(cb, target, S.view[index], box, W, H);
    const int scaled = box[2] != rect[2] || box[3] != rect[3];
    int menu_drawn = 0;
    VkImageLayout src_layout = layout == VK_IMAGE_LAYOUT_GENERAL ? layout : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    if (as_encoded(cb, src, layout, fmt, rect)) {
        src = S.enc_img;
        fmt = S.enc_fmt;
        src_layout = VK_IMAGE_LAYOUT_GENERAL;
        w = rect[2];
        h = rect[3];
        rect[0] = rect[1] = 0;
    }
    if (layout == VK_IMAGE_LAYOUT_GENERAL) {
        // The picture and its view go down the passes; a grading pass hands its own output on.
        VkKitPicture pic = vk_kit_picture(s, src, fmt, w, h, rect, layout), graded{};
        const int regraded = hdr ? vk_hdr_encode(cb, &pic, &graded) : vk_color_record(cb, &pic, S.sc_fmt, &graded);
        VkKitPicture* in = regraded ? &graded : &pic;
        const VkImage input = in->image;
        if (vk_fsr_record(cb, in, target, box)) {
            S.scaler = 2;
        } else if (layer && !vk_smaa_wanted() && over_overlay(layer, cb, in, index, box)) {
            // The scaling and the overlay in one pass: nothing left for SMAA or the overlays below.
            S.scaler = scaled ? 1 : 0;
            menu_drawn = 1;
        } else {
            S.scaler = scaled ? 1 : 0;
            vk_kit_barrier(cb, input, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                           VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, XFER,
                           VK_ACCESS_2_TRANSFER_READ_BIT);
            const VkImageBlit b = blit_region(in->rect, box);
            rc_vkCmdBlitImage(cb, input, VK_IMAGE_LAYOUT_GENERAL, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                              VK_FILTER_LINEAR);
            vk_kit_barrier(cb, input, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, XFER, 0,
                           VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0);
        }
        if (!hdr && !menu_drawn) vk_smaa_record(cb, target, S.sc_fmt, box);
    } else {
        S.scaler = scaled ? 1 : 0;
        const VkImageBlit b = blit_region(rect, box);
        rc_vkCmdBlitImage(cb, src, src_layout, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
    }

    VkImageLayout now = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    VkPipelineStageFlags2 now_stage = XFER;
    VkAccessFlags2 now_access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    if (menu_drawn) {
        now = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        now_stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        now_access = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    } else if (overlay) {
        const VkImageView menu_view = hdr ? vk_hdr_ui_target(cb, S.ext.width, S.ext.height) : VK_NULL_HANDLE;
        if (!hdr || menu_view) {
            const VkPipelineStageFlags2 CA = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            vk_kit_barrier(cb, target, now, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, XFER,
                           VK_ACCESS_2_TRANSFER_WRITE_BIT, CA,
                           VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
            vk_kit_render_begin(cb, menu_view ? menu_view : S.view[index], S.ext.width, S.ext.height,
                                menu_view ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD);
            for (int i = 0; i < ls.n_ovl; i++)
                if (drew[i] && ls.ovl[i]->draw) ls.ovl[i]->draw(cb);
            vk_kit_render_end(cb);
            if (menu_view) vk_hdr_ui_compose(cb, S.view[index], S.sc_fmt, S.ext.width, S.ext.height);
            now = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            now_stage = CA;
            now_access = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
        }
    }
    if (capture || stream) {
        vk_kit_barrier(cb, target, now, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, now_stage, now_access, XFER,
                       VK_ACCESS_2_TRANSFER_READ_BIT);
        now = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        now_stage = XFER;
        now_access = 0;
    }
    if (capture) {
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {S.ext.width, S.ext.height, 1};
        rc_vkCmdCopyImageToBuffer(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, S.cap.buf, 1, &region);
    }
    if (stream) {
        VkBufferImageCopy region{};
        region.bufferOffset = S.st_bytes * s;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {(uint32_t)S.st_w, (uint32_t)S.st_h, 1};
        VkImage from_img = target;
        if (!S.st_whole) {
            vk_kit_barrier(cb, S.st_img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, XFER, 0, XFER,
                           VK_ACCESS_2_TRANSFER_WRITE_BIT);
            const int from[4] = {0, 0, W, H}, to[4] = {0, 0, S.st_w, S.st_h};
            const VkImageBlit b = blit_region(from, to);
            rc_vkCmdBlitImage(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, S.st_img,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
            vk_kit_barrier(cb, S.st_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           XFER, VK_ACCESS_2_TRANSFER_WRITE_BIT, XFER, VK_ACCESS_2_TRANSFER_READ_BIT);
            from_img = S.st_img;
        }
        rc_vkCmdCopyImageToBuffer(cb, from_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, S.st.buf, 1, &region);
        rec_memory_barrier(cb, XFER, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                           VK_ACCESS_2_HOST_READ_BIT);
    }
    vk_kit_barrier(cb, target, now, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, now_stage, now_access,
                   VK_PIPELINE_STAGE_2_NONE, 0);
    vkEndCommandBuffer(cb);

    VkSemaphoreSubmitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    wait.semaphore = S.acquire[s];
    wait.stageMask = XFER;
    VkSemaphoreSubmitInfo signal{};
    signal.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    signal.semaphore = S.render_done[index];
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cb;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    vk_queue_lock();
    r = S.seams.submit(c->gfx_queue, 1, &si, S.fence[s]);
    vk_queue_unlock();
    const int submitted = r == VK_SUCCESS;
    vk_smaa_submitted(submitted);
    if (!submitted) {
        vk_device_fault_report(r);
        rt_log("gfx: present submit failed (%d)", (int)r);
        renew_slot(d, s);
    } else {
        if (stream) S.st_pending[s] = 1;
        if (S.flip_n < (int)SLOTS) {
            S.flip_q[(S.flip_head + S.flip_n) % (int)SLOTS] = index;
            S.flip_n++;
        }
    }
    S.frame++;

    if (capture) {
        if (!submitted) {
            rt_log("gfx: shot %s skipped: its picture was not submitted", shot);
        } else if (S.seams.fence_wait(d, S.fence[s], FENCE_WAIT_NS) != VK_SUCCESS) {
            rt_log("gfx: shot %s skipped: its picture did not finish in 5 s", shot);
        } else {
            write_shot(shot, c);
        }
    }
    plat_rmutex_unlock(&S.pl);
}

void start_locked() {
    if (!vk_init()) rt_fatal("gfx: no usable Vulkan device (see the vk: lines above)");
    VkCtx* c = vk_ctx();
    if (!S.opened) {
        if (!wsys_open()) {
            const char* why = wsys_failure();
            rt_fatal("gfx: window creation failed%s%s", why[0] ? ": " : "", why);
        }
        S.opened = 1;
    }
    S.surface = wsys_surface(c->instance);
    if (!S.surface) rt_fatal("gfx: no Vulkan surface for the window");
    VkBool32 can = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(c->phys, c->gfx_family, S.surface, &can) != VK_SUCCESS || !can)
        rt_fatal("gfx: the GPU cannot present to the window");
    S.instance = c->instance;
    S.device = c->device;
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = c->gfx_family;
    must(vkCreateCommandPool(c->device, &pci, nullptr, &S.pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = S.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = SLOTS;
    must(vkAllocateCommandBuffers(c->device, &ai, S.cb), "vkAllocateCommandBuffers");
    for (uint32_t i = 0; i < SLOTS; i++) {
        S.fence[i] = new_fence(c->device);
        S.acquire[i] = new_semaphore(c->device);
    }
    S.frame = 0;
    S.flip_head = S.flip_n = 0;
    __atomic_store_n(&S.started, 1, __ATOMIC_RELEASE);
    plat_rmutex_lock(&S.pl);
    create_swapchain();
    plat_rmutex_unlock(&S.pl);
    int cw = 0, ch = 0;
    wsys_client_size(&cw, &ch);
    rt_log("gfx: window %dx%d at DPI %u, swapchain %ux%u format %d", cw, ch, gfx_window_dpi(), S.ext.width,
           S.ext.height, (int)S.sc_fmt);
}

}  // namespace

// ---- the present thread's calls ----

void gfx_window_start() {
    if (__atomic_load_n(&S.started, __ATOMIC_ACQUIRE)) return;
    gfx_vsync_start_lock();
    if (!S.started) start_locked();
    gfx_vsync_start_locked();
    gfx_vsync_start_unlock();
}

void vk_present_blit(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop) {
    present_image(src, layout, fmt, w, h, crop, 1);
}

void vk_present_blit_ahead(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int* crop) {
    present_image(src, layout, fmt, w, h, crop, 2);
}

// Only the images beyond the surface's minimum are sure to be acquired without waiting for a
// present: more ahead would stall the acquisition for its whole second.
int vk_present_ahead_max() {
    const int n = (int)__atomic_load_n(&S.n, __ATOMIC_RELAXED);
    if (n < 2) return 2;
    const int sure = n - (int)__atomic_load_n(&S.min_count, __ATOMIC_RELAXED) + 1;
    int m = n - 1 < sure ? n - 1 : sure;
    if (m > (int)SLOTS) m = SLOTS;
    return m < 1 ? 1 : m;
}

int vk_present_flip() {
    plat_rmutex_lock(&S.pl);
    const int shown = flip_locked();
    plat_rmutex_unlock(&S.pl);
    return shown;
}

void gfx_window_release_vk() {
    plat_rmutex_lock(&S.pl);
    if (!S.started) {
        plat_rmutex_unlock(&S.pl);
        return;
    }
    const VkDevice d = S.device;
    queue_idle(d);
    S.flip_head = S.flip_n = 0;
    vk_fg_release();
    const Lists& ls = lists();
    for (int i = 0; i < ls.n_ovl; i++)
        if (ls.ovl[i]->release) ls.ovl[i]->release();
    vk_fsr_release();
    vk_smaa_release();
    vk_color_release();
    vk_hdr_release();
    vk_kit_release();
    vk_contact_release();
    drop_capture();
    stream_hand_over(vk_ctx(), SLOTS, 1);  // all finished: the queue is idle
    drop_stream();
    drop_encoded();
    for (uint32_t i = 0; i < SLOTS; i++) {
        vkDestroySemaphore(d, S.acquire[i], nullptr);
        vkDestroyFence(d, S.fence[i], nullptr);
        S.acquire[i] = VK_NULL_HANDLE;
        S.fence[i] = VK_NULL_HANDLE;
    }
    destroy_images(d);
    vkDestroyCommandPool(d, S.pool, nullptr);
    S.pool = VK_NULL_HANDLE;
    if (S.sc) vkDestroySwapchainKHR(d, S.sc, nullptr);
    S.sc = VK_NULL_HANDLE;
    vkDestroySurfaceKHR(S.instance, S.surface, nullptr);
    S.surface = VK_NULL_HANDLE;
    __atomic_store_n(&S.started, 0, __ATOMIC_RELEASE);
    plat_rmutex_unlock(&S.pl);
}

VK_DEVICE_CLIENT({.window_release = gfx_window_release_vk});

const char* gfx_window_present_mode() { return S.present_got; }

int gfx_present_hdr() { return __atomic_load_n(&S.hdr, __ATOMIC_RELAXED); }

void vk_present_stream_flush() {
    plat_rmutex_lock(&S.pl);
    if (__atomic_load_n(&S.started, __ATOMIC_ACQUIRE)) stream_hand_over(vk_ctx(), SLOTS, 1);
    plat_rmutex_unlock(&S.pl);
}

void vk_thumbs_frame(uint64_t) {
    plat_rmutex_lock(&S.pl);
    plat_rmutex_unlock(&S.pl);
}

void gfx_fit_rect(int cw, int ch, int dw, int dh, int out[4]) {
    out[0] = out[1] = 0;
    out[2] = dw;
    out[3] = dh;
    if (cw < 1 || ch < 1 || strcmp(cfg_word("KEZ_ASPECT"), "stretch") == 0) return;
    const int64_t a = (int64_t)dw * ch, b = (int64_t)dh * cw;
    int w = dw, h = dh;
    if (a <= b)
        h = (int)((a + cw / 2) / cw);
    else
        w = (int)((b + ch / 2) / ch);
    if ((dw - w) & 1) w++;
    if ((dh - h) & 1) h++;
    out[0] = (dw - w) / 2;
    out[1] = (dh - h) / 2;
    out[2] = w;
    out[3] = h;
}

int gfx_bar_rects(const int box[4], int dw, int dh, VkClearRect out[4]) {
    // Above and below across the whole width, left and right between them.
    const int right = box[0] + box[2], bottom = box[1] + box[3];
    const int r[4][4] = {{0, 0, dw, box[1]},
                         {0, bottom, dw, dh - bottom},
                         {0, box[1], box[0], box[3]},
                         {right, box[1], dw - right, box[3]}};
    int n = 0;
    for (const auto& b : r) {
        if (b[2] <= 0 || b[3] <= 0) continue;
        out[n++] = {{{b[0], b[1]}, {(uint32_t)b[2], (uint32_t)b[3]}}, 0, 1};
    }
    return n;
}

int gfx_crop_rect(int w, int h, const int* crop, int out[4]) {
    out[0] = out[1] = 0;
    out[2] = w;
    out[3] = h;
    if (!crop || crop[2] <= 0 || crop[3] <= 0) return 1;
    // In 64 bits: the game's ints reach past the picture as they like.
    const int64_t x = crop[0] > 0 ? crop[0] : 0, y = crop[1] > 0 ? crop[1] : 0;
    const int64_t cw = std::min<int64_t>(crop[2], (int64_t)w - x), ch = std::min<int64_t>(crop[3], (int64_t)h - y);
    if (cw <= 0 || ch <= 0) return 0;
    out[0] = (int)x;
    out[1] = (int)y;
    out[2] = (int)cw;
    out[3] = (int)ch;
    return 1;
}

int gfx_shot_rgba8(const uint8_t* in, uint8_t* out, uint64_t px, VkFormat fmt) {
    if (texel_bytes(fmt) != 4) return 0;
    const int swap = fmt == VK_FORMAT_B8G8R8A8_UNORM || fmt == VK_FORMAT_B8G8R8A8_SRGB;
    for (uint64_t i = 0; i < px; i++) {
        out[4 * i] = in[4 * i + (swap ? 2 : 0)];
        out[4 * i + 1] = in[4 * i + 1];
        out[4 * i + 2] = in[4 * i + (swap ? 0 : 2)];
        out[4 * i + 3] = 255;
    }
    return 1;
}

// ---- screenshot requests ----

// A path the shot could not keep whole would write another file: refused. Requests wait in the
// order asked, one a picture; past SHOTS_WAITING one is refused with a line, never dropped unsaid.
void gfx_shot_request(const char* path) {
    if (!path) return;
    if (strlen(path) >= sizeof S.shot_req[0]) {
        rt_log("gfx: screenshot path of %zu characters refused (at most %zu)", strlen(path), sizeof S.shot_req[0] - 1);
        return;
    }
    plat_mutex_lock(&S.shot_lock);
    const int full = S.shot_count == SHOTS_WAITING;
    if (!full) {
        snprintf(S.shot_req[(S.shot_head + S.shot_count) % SHOTS_WAITING], sizeof S.shot_req[0], "%s", path);
        S.shot_count++;
    }
    plat_mutex_unlock(&S.shot_lock);
    if (full) rt_log("gfx: screenshot %s refused: %d shots already wait for their pictures", path, SHOTS_WAITING);
}

// The longest name of the series ("%s-%02d.png" with the last index) must fit as well.
void gfx_shots_request(const char* prefix, int n) {
    if (!prefix || n <= 0) return;
    char last[32];
    const size_t tail = (size_t)snprintf(last, sizeof last, "-%02d.png", n - 1);
    if (strlen(prefix) >= sizeof S.seq_prefix || strlen(prefix) + tail >= sizeof S.shot_path) {
        rt_log("gfx: screenshot prefix of %zu characters refused for %d shots (names of at most %zu)", strlen(prefix),
               n, sizeof S.shot_path - 1);
        return;
    }
    plat_mutex_lock(&S.shot_lock);
    snprintf(S.seq_prefix, sizeof S.seq_prefix, "%s", prefix);
    S.seq_i = 0;
    S.seq_left = n;
    plat_mutex_unlock(&S.shot_lock);
}

// The command file's SHOT and SHOTS land here.
INPUT_SHOTS({gfx_shot_request, gfx_shots_request});

void vk_swapchain_seams(const VkSwapchainSeams* s) {
    S.seams = k_real;
    if (!s) return;
    if (s->submit) S.seams.submit = s->submit;
    if (s->acquire) S.seams.acquire = s->acquire;
    if (s->present) S.seams.present = s->present;
    if (s->formats) S.seams.formats = s->formats;
    if (s->fence_wait) S.seams.fence_wait = s->fence_wait;
}
