// The presenter on the X server of scripts/test.sh (Xvfb, 1920x1200, no window manager) and
// lavapipe with the validation layer: pictures recorded onto the window's swapchain with their
// letterbox bars, the flip queue, screenshots (compared with the window read back through X), the
// colour adjustment and frame generation's pictures in either encoding, the live present mode,
// resizing and minimising, failed Vulkan calls through the presenter's seams (SMAA's first
// recording among them), and the stream's read-back. The window and the presenter live as long as
// their process, so each case runs in a child (vkdev_util.h); a case that needs a fresh presenter
// releases it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <SDL.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include <imgui.h>
#include <stb_image.h>

#include "base/cfg.h"
#include "base/png_writer.h"
#include "nvn/gfx.h"
#include "present/gfx_window.h"
#include "platform/platform.h"
#include "stream_client.h"
#include "stream/stream_enc.h"
#include "stream/stream_host.h"
#include "tsan_elsewhere.h"
#include "ui/menu.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_fg.h"
#include "present/vk_present.h"
#include "present/vk_swapchain.h"
#include "vkdev_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
// lavapipe and the validation layer are not instrumented: ThreadSanitizer sees only part of how
// their own threads share their state, and reports races inside them. Races with a frame of ours
// on both sides are still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libvulkan_lvp.so\nrace:libVkLayer_khronos_validation.so\n";
}
#endif

namespace {

// ---- what the presenter did, through its seams ----

struct Seen {
    std::atomic<int> submits{0}, presents{0}, fence_waits{0}, formats{0}, fault_reports{0};
    std::atomic<int> fail_submit{0};           // the next submissions fail with VK_ERROR_OUT_OF_DEVICE_MEMORY
    std::atomic<int> acquire_out_of_date{0};   // the next acquisitions answer VK_ERROR_OUT_OF_DATE_KHR
    std::atomic<int> present_lost{0};          // the next presents answer VK_ERROR_DEVICE_LOST
    std::atomic<int> capture_times_out{0};     // a fence wait right after a submission answers VK_TIMEOUT
    std::atomic<int> after_submit{0};
    std::atomic<int> last_fault{0};
    std::atomic<int> patient{0};  // fence waits take up to a minute: under load lavapipe may need over 5 s
    std::vector<VkSurfaceFormatKHR> formats_offered;  // empty: the surface's own
};
Seen g;

// The clears the presenter records, seen on their way to Vulkan (the recorder's wrappers are
// wrapped at link time, tests/CMakeLists.txt): the images cleared whole in the transfer layout,
// and the rectangles of the attachment clears.
struct Clears {
    std::mutex m;
    int whole = 0;
    std::vector<std::array<int, 4>> rects;
};
Clears g_clears;

}  // namespace

extern "C" void __real__Z23rc_vkCmdClearColorImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK17VkClearColorValuejPK23VkImageSubresourceRange(
    VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n, const VkImageSubresourceRange* r);
extern "C" void __wrap__Z23rc_vkCmdClearColorImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK17VkClearColorValuejPK23VkImageSubresourceRange(
    VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n, const VkImageSubresourceRange* r) {
    {
        std::lock_guard<std::mutex> lock(g_clears.m);
        g_clears.whole += l == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    }
    __real__Z23rc_vkCmdClearColorImageP17VkCommandBuffer_TP9VkImage_T13VkImageLayoutPK17VkClearColorValuejPK23VkImageSubresourceRange(cb, i, l, v, n, r);
}

extern "C" void __real__Z24rc_vkCmdClearAttachmentsP17VkCommandBuffer_TjPK17VkClearAttachmentjPK11VkClearRect(
    VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr, const VkClearRect* r);
extern "C" void __wrap__Z24rc_vkCmdClearAttachmentsP17VkCommandBuffer_TjPK17VkClearAttachmentjPK11VkClearRect(
    VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr, const VkClearRect* r) {
    {
        std::lock_guard<std::mutex> lock(g_clears.m);
        for (uint32_t k = 0; k < nr; k++)
            g_clears.rects.push_back({r[k].rect.offset.x, r[k].rect.offset.y, (int)r[k].rect.extent.width,
                                      (int)r[k].rect.extent.height});
    }
    __real__Z24rc_vkCmdClearAttachmentsP17VkCommandBuffer_TjPK17VkClearAttachmentjPK11VkClearRect(cb, na, a, nr, r);
}

namespace {

VkResult seam_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
    g.submits++;
    if (g.fail_submit > 0) {
        g.fail_submit--;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    g.after_submit = 1;
    return vkQueueSubmit2(q, n, s, f);
}
VkResult seam_acquire(VkDevice d, VkSwapchainKHR sc, uint64_t t, VkSemaphore s, VkFence f, uint32_t* i) {
    if (g.acquire_out_of_date > 0) {
        g.acquire_out_of_date--;
        return VK_ERROR_OUT_OF_DATE_KHR;
    }
    return vkAcquireNextImageKHR(d, sc, t, s, f, i);
}
VkResult seam_present(VkQueue q, const VkPresentInfoKHR* info) {
    const VkResult r = vkQueuePresentKHR(q, info);
    if (r >= 0) g.presents++;
    if (g.present_lost > 0) {
        g.present_lost--;
        return VK_ERROR_DEVICE_LOST;
    }
    return r;
}
VkResult seam_formats(VkPhysicalDevice p, VkSurfaceKHR s, uint32_t* n, VkSurfaceFormatKHR* out) {
    g.formats++;
    if (g.formats_offered.empty()) return vkGetPhysicalDeviceSurfaceFormatsKHR(p, s, n, out);
    uint32_t k = 0;
    for (; k < *n && k < g.formats_offered.size(); k++) out[k] = g.formats_offered[k];
    *n = k;
    return VK_SUCCESS;
}
VkResult seam_fence_wait(VkDevice d, VkFence f, uint64_t t) {
    g.fence_waits++;
    if (g.capture_times_out && g.after_submit.exchange(0)) return VK_TIMEOUT;
    g.after_submit = 0;
    if (g.patient) t = 60'000'000'000ull;
    return vkWaitForFences(d, 1, &f, VK_TRUE, t);
}

void use_seams() {
    const VkSwapchainSeams s{seam_submit, seam_acquire, seam_present, seam_formats, seam_fence_wait};
    vk_swapchain_seams(&s);
}

}  // namespace

// The menu's layout (weak in the runtime): a magenta panel while a case asks for it.
int g_menu_panel;
void layout_menu(float, float, float) {
    if (g_menu_panel)
        ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(100, 120), ImVec2(260, 220), IM_COL32(255, 0, 255, 255));
}

// The device-lost report, watched (the device's own is weak).
void vk_device_fault_report(VkResult r) {
    g.fault_reports++;
    g.last_fault = (int)r;
}

namespace {

// ---- the game's picture ----

struct Source {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    int w = 0, h = 0;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
};

// Quadrant colours of the test picture (0 and 255 only: the same in every swapchain encoding).
const uint8_t QUAD[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
// Mid-range quadrant colours, which every conversion between the encodings would change.
const uint8_t MID[4][3] = {{128, 64, 200}, {0, 128, 0}, {30, 180, 90}, {250, 5, 120}};

// Runs rec on a one-time command buffer on the graphics queue and waits for it.
void one_time(const std::function<void(VkCommandBuffer)>& rec) {
    VkCtx* c = vk_ctx();
    VkCommandPool pool;
    VkCommandBuffer cb;
    CHILD_CHECK(vk_command_pool_new(&pool) == VK_SUCCESS && vk_command_buffer_new(pool, &cb) == VK_SUCCESS);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bi);
    rec(cb);
    vkEndCommandBuffer(cb);
    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cb;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    vk_queue_lock();
    CHILD_CHECK(vkQueueSubmit2(c->gfx_queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS);
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    vkDestroyCommandPool(c->device, pool, nullptr);
}

// lavapipe makes its clear and scaling-blit shaders on their first use: a picture's first recording
// would wait for that (on a loaded machine longer than the presenter waits for a picture, 5 s). The
// same commands into an image of the swapchain's format come first, from the picture and from an
// image in its other encoding (which the presenter blits from where the swapchain's differs).
void warm_up(const struct Source& s);

// A quadrant colour's texel in a picture format: RGBA8 (UNORM or sRGB), 10-bit (A2B10G10R10) or
// 565 (either order); 4 or 2 bytes.
int texel_of(VkFormat f, const uint8_t* q, uint8_t out[4]) {
    auto bits = [](uint8_t v, int n) { return (uint32_t)std::lround(v * ((1 << n) - 1) / 255.0); };
    uint32_t t;
    if (f == VK_FORMAT_A2B10G10R10_UNORM_PACK32) {
        t = bits(q[0], 10) | bits(q[1], 10) << 10 | bits(q[2], 10) << 20 | 3u << 30;
    } else if (f == VK_FORMAT_R5G6B5_UNORM_PACK16 || f == VK_FORMAT_B5G6R5_UNORM_PACK16) {
        const bool r_high = f == VK_FORMAT_R5G6B5_UNORM_PACK16;
        t = bits(q[r_high ? 0 : 2], 5) << 11 | bits(q[1], 6) << 5 | bits(q[r_high ? 2 : 0], 5);
        memcpy(out, &t, 2);
        return 2;
    } else {
        t = q[0] | q[1] << 8 | q[2] << 16 | 255u << 24;
    }
    memcpy(out, &t, 4);
    return 4;
}

// A w x h picture (RGBA8 UNORM or sRGB, 10-bit or 565) of the colours colour(x, y), in the general
// layout as the present thread hands it.
Source source_of(int w, int h, VkFormat format, const std::function<const uint8_t*(int, int)>& colour) {
    VkCtx* c = vk_ctx();
    Source s;
    s.w = w;
    s.h = h;
    s.format = format;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {(uint32_t)w, (uint32_t)h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    // Sampled as the game's pictures are: the passes before the window may read it in a shader.
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    CHILD_CHECK(vmaCreateImage(c->vma, &ii, &ai, &s.image, &s.alloc, nullptr) == VK_SUCCESS);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    uint8_t scratch[4];
    const int texel = texel_of(format, QUAD[0], scratch);
    bi.size = (VkDeviceSize)w * h * texel;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo bai{};
    bai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    bai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VkBuffer buf;
    VmaAllocation balloc;
    VmaAllocationInfo info{};
    CHILD_CHECK(vmaCreateBuffer(c->vma, &bi, &bai, &buf, &balloc, &info) == VK_SUCCESS);
    uint8_t* p = (uint8_t*)info.pMappedData;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) texel_of(format, colour(x, y), p + texel * ((size_t)y * w + x));
    vmaFlushAllocation(c->vma, balloc, 0, VK_WHOLE_SIZE);
    one_time([&](VkCommandBuffer cb) {
        vk_kit_barrier(cb, s.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = ii.extent;
        vkCmdCopyBufferToImage(cb, buf, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        vk_kit_barrier(cb, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
    });
    vmaDestroyBuffer(c->vma, buf, balloc);
    warm_up(s);
    return s;
}

// Four quadrants in the colours `quad`.
Source quadrants(int w, int h, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM, const uint8_t (*quad)[3] = QUAD) {
    return source_of(w, h, format, [&](int x, int y) { return quad[(y >= h / 2) * 2 + (x >= w / 2)]; });
}

void warm_up(const Source& s) {
    VkCtx* c = vk_ctx();
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_B8G8R8A8_SRGB;
    ii.extent = {64, 40, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img, other;
    VmaAllocation alloc, other_alloc;
    CHILD_CHECK(vmaCreateImage(c->vma, &ii, &ai, &img, &alloc, nullptr) == VK_SUCCESS);
    VkImageCreateInfo oi = ii;
    oi.format = s.format == VK_FORMAT_R8G8B8A8_SRGB ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_R8G8B8A8_SRGB;
    oi.extent = {(uint32_t)s.w, (uint32_t)s.h, 1};
    CHILD_CHECK(vmaCreateImage(c->vma, &oi, &ai, &other, &other_alloc, nullptr) == VK_SUCCESS);
    one_time([&](VkCommandBuffer cb) {
        vk_kit_barrier(cb, other, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        vk_kit_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT);
        const VkClearColorValue black = {{0, 0, 0, 1}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
        vk_kit_barrier(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkImageBlit b{};
        b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.srcOffsets[1] = {s.w, s.h, 1};
        b.dstOffsets[1] = {64, 40, 1};
        for (VkImage from : {s.image, other}) {
            vkCmdBlitImage(cb, from, VK_IMAGE_LAYOUT_GENERAL, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                           VK_FILTER_LINEAR);
            vk_kit_barrier(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        }
    });
    vmaDestroyImage(c->vma, img, alloc);
    vmaDestroyImage(c->vma, other, other_alloc);
}

// One picture as the present thread makes it: recorded, then flipped; 1 when it was shown.
int picture(const Source& s, const int* crop = nullptr, VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL) {
    vk_present_blit(s.image, layout, s.format, s.w, s.h, crop);
    return vk_present_flip();
}

// ---- reading back ----

struct Png {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    const uint8_t* at(int x, int y) const { return &rgba[4 * ((size_t)y * w + x)]; }
};

// Shots are written on the writer thread: a picture is read once those asked for are written.
Png read_png(const std::string& path) {
    png_queue_drain();
    Png p;
    int n = 0;
    uint8_t* d = stbi_load(path.c_str(), &p.w, &p.h, &n, 4);
    if (d) {
        p.rgba.assign(d, d + 4 * (size_t)p.w * p.h);
        stbi_image_free(d);
    }
    return p;
}

// The shot named `name` of the picture that show() records.
Png shot_of(const std::string& name, const std::function<void()>& show) {
    gfx_shot_request(name.c_str());
    show();
    return read_png(name);
}

bool rgb_is(const uint8_t* px, const uint8_t* want) { return px[0] == want[0] && px[1] == want[1] && px[2] == want[2]; }

// Rows [y0, y1) are opaque black.
bool rows_black(const Png& p, int y0, int y1) {
    for (int y = y0; y < y1; y++)
        for (int x = 0; x < p.w; x++) {
            const uint8_t* q = p.at(x, y);
            if (q[0] || q[1] || q[2] || q[3] != 255) return false;
        }
    return true;
}

// The quadrants' centres of a picture shown in the rectangle r hold the colours `quad`, each
// channel within `slack`.
bool quadrants_in(const Png& p, const int r[4], const uint8_t (*quad)[3] = QUAD, int slack = 0) {
    bool ok = true;
    for (int k = 0; k < 4; k++) {
        const int x = r[0] + r[2] / 4 + (k & 1) * r[2] / 2, y = r[1] + r[3] / 4 + (k >> 1) * r[3] / 2;
        for (int c = 0; c < 3; c++) ok = ok && std::abs(p.at(x, y)[c] - quad[k][c]) <= slack;
        if (!ok) {
            fprintf(stderr, "quadrant %d shows %d,%d,%d for %d,%d,%d\n", k, p.at(x, y)[0], p.at(x, y)[1], p.at(x, y)[2],
                    quad[k][0], quad[k][1], quad[k][2]);
            return false;
        }
    }
    return ok;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The window of this process, through a connection of the test's own.
Display* x_display() {
    static Display* d;
    if (d) return d;
    plat_wsys_threads();
    XSetErrorHandler(ignore_x_error);
    for (int i = 0; i < 5 && !d; i++) {
        if (i) plat_sleep_ns(2'000'000);
        d = XOpenDisplay(nullptr);
    }
    CHILD_CHECK(d != nullptr);
    return d;
}

Window our_window(Display* d) {
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Window root, parent, *kids = nullptr, found = 0;
    unsigned n = 0;
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n);
    for (unsigned i = 0; i < n && !found; i++) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && count == 1 && *(unsigned long*)data == (unsigned long)getpid())
            found = kids[i];
        if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return found;
}

// 1 when the window shows exactly the picture of the shot. Windows of other tests on the same
// server may cover this one, and what is covered when a picture is flipped is lost (nothing keeps
// it): each attempt raises the window, shows the picture again (redraw) and syncs the window's
// connection, on which the present reaches the X server, before it reads the window back; a
// window covered meanwhile is read again (bounded only against a hang).
bool window_shows(const Png& p, const std::function<void()>& redraw) {
    Display* d = x_display();
    const Window w = d ? our_window(d) : 0;
    if (!w) return false;
    for (int attempt = 0; attempt < 1000; attempt++) {
        XRaiseWindow(d, w);
        XSync(d, False);
        redraw();
        wsys_sync();
        XImage* im = XGetImage(d, w, 0, 0, (unsigned)p.w, (unsigned)p.h, AllPlanes, ZPixmap);
        bool same = im != nullptr && im->bits_per_pixel == 32;
        for (int y = 0; same && y < p.h; y++) {
            const uint32_t* row = (const uint32_t*)(im->data + (size_t)y * im->bytes_per_line);
            for (int x = 0; same && x < p.w; x++) {
                const uint8_t* q = p.at(x, y);
                same = (row[x] & 0xffffff) == ((uint32_t)q[0] << 16 | (uint32_t)q[1] << 8 | q[2]);
            }
        }
        if (im) XDestroyImage(im);
        if (same) return true;
        plat_yield();
    }
    return false;
}

void push_window_event(uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = wsys_window_id();
    e.window.event = what;
    CHILD_CHECK(SDL_PushEvent(&e) == 1);
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// A folder of the case's own as the working directory (shots are written there); the child's
// settings beside the defaults: a 640x400 window (16:10, as the screen) in the background; a case
// may set another size before its first picture.
fs::path g_dir;

ChildRun presenter_child(const char* name, std::vector<std::pair<const char*, const char*>> env,
                         const std::function<void()>& body) {
    static void* lavapipe = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL);
    (void)lavapipe;
    g_dir = fs::temp_directory_path() / (std::string("kez-swapchain-") + name + "-" + std::to_string(getpid()));
    fs::remove_all(g_dir);
    fs::create_directories(g_dir);
    env.push_back({"KEZ_BACKGROUND_WINDOW", "1"});
    env.push_back({"KEZ_INPUT", "none"});
    env.push_back({"KEZ_WINDOW_SIZE", nullptr});
    env.push_back({"KEZ_VK_PRESENT", nullptr});
    // The pictures are checked against the linear-filter blit (FSR has tests of its own).
    env.push_back({"KEZ_UPSCALER", "bilinear"});
    return in_child(env, [&] {
        CHILD_CHECK(chdir(g_dir.c_str()) == 0);
        cfg_set("KEZ_WINDOW_SIZE", "640x400");  // stored, not in the environment: a case may change it
        use_seams();
        CHILD_CHECK(vk_init() == 1);
        body();
    });
}

}  // namespace

// ---- the letterbox rectangle ----

TEST(Swapchain, LetterboxRectangles) {
    struct Case {
        int cw, ch, dw, dh;
        const char* aspect;
        int r[4];
    } cases[] = {
        {1280, 720, 1920, 1200, "fit", {0, 60, 1920, 1080}},
        {1920, 1080, 2560, 1080, "fit", {320, 0, 1920, 1080}},
        {1280, 720, 1920, 1080, "fit", {0, 0, 1920, 1080}},
        {64, 64, 640, 360, "fit", {140, 0, 360, 360}},
        {100, 100, 641, 360, "fit", {140, 0, 361, 360}},  // an odd difference: one pixel more, equal bars
        {1000, 300, 999, 400, "fit", {0, 50, 999, 300}},   // 299.7 rounds to 300
        {1280, 720, 1920, 1200, "stretch", {0, 0, 1920, 1200}},
        {0, 720, 1920, 1200, "fit", {0, 0, 1920, 1200}},
        {1280, 0, 1920, 1200, "fit", {0, 0, 1920, 1200}},
    };
    for (const Case& c : cases) {
        cfg_set("KEZ_ASPECT", c.aspect);
        int r[4];
        gfx_fit_rect(c.cw, c.ch, c.dw, c.dh, r);
        EXPECT_TRUE(r[0] == c.r[0] && r[1] == c.r[1] && r[2] == c.r[2] && r[3] == c.r[3])
            << c.cw << "x" << c.ch << " in " << c.dw << "x" << c.dh << " " << c.aspect << ": " << r[0] << "," << r[1]
            << " " << r[2] << "x" << r[3];
    }
    cfg_set("KEZ_ASPECT", nullptr);
}

// The window's crop on a 1280x720 picture: cut at the picture's edges, its origin raised to 0, and
// the whole picture where no crop is given, where it has no size, or where nothing of it lies on
// the picture (then answered 0), whatever ints the game set.
// The bars around a letterbox box: above and below across the width, left and right between
// them, none empty; a box that covers the target has none.
TEST(Swapchain, BarRectangles) {
    struct Case {
        int box[4], dw, dh;
        std::vector<std::array<int, 4>> bars;
    } cases[] = {
        {{0, 60, 1920, 1080}, 1920, 1200, {{0, 0, 1920, 60}, {0, 1140, 1920, 60}}},
        {{320, 0, 1920, 1080}, 2560, 1080, {{0, 0, 320, 1080}, {2240, 0, 320, 1080}}},
        {{0, 0, 1920, 1080}, 1920, 1080, {}},
        {{10, 20, 100, 50}, 120, 90, {{0, 0, 120, 20}, {0, 70, 120, 20}, {0, 20, 10, 50}, {110, 20, 10, 50}}},
        {{0, 0, 100, 50}, 120, 90, {{0, 50, 120, 40}, {100, 0, 20, 50}}},  // the box in a corner
    };
    for (const Case& c : cases) {
        VkClearRect r[4];
        const int n = gfx_bar_rects(c.box, c.dw, c.dh, r);
        std::vector<std::array<int, 4>> got;
        for (int k = 0; k < n; k++) {
            EXPECT_EQ(r[k].baseArrayLayer, 0u);
            EXPECT_EQ(r[k].layerCount, 1u);
            got.push_back({r[k].rect.offset.x, r[k].rect.offset.y, (int)r[k].rect.extent.width,
                           (int)r[k].rect.extent.height});
        }
        EXPECT_EQ(got, c.bars) << c.box[0] << "," << c.box[1] << " " << c.box[2] << "x" << c.box[3] << " in " << c.dw
                               << "x" << c.dh;
    }
}

TEST(Swapchain, CropRectangles) {
    struct Case {
        int crop[4];
        int ok;
        int r[4];
    } const cases[] = {
        {{0, 0, 0, 0}, 1, {0, 0, 1280, 720}},
        {{100, 50, 640, 360}, 1, {100, 50, 640, 360}},
        {{1000, 600, 640, 360}, 1, {1000, 600, 280, 120}},  // cut at the edges
        {{-640, -360, 640, 360}, 1, {0, 0, 640, 360}},      // raised to 0
        {{100, 100, 0, 50}, 1, {0, 0, 1280, 720}},          // no size: ignored
        {{100, 100, 50, -5}, 1, {0, 0, 1280, 720}},
        {{1279, 719, 64, 64}, 1, {1279, 719, 1, 1}},
        {{2000, 0, 100, 100}, 0, {0, 0, 1280, 720}},        // past the picture
        {{1280, 0, 64, 64}, 0, {0, 0, 1280, 720}},          // at its right edge
        {{0, 720, 64, 64}, 0, {0, 0, 1280, 720}},           // at its bottom edge
        {{0x7fffff00, 0, 0x7fffffff, 10}, 0, {0, 0, 1280, 720}},
        {{0, INT32_MAX, 10, INT32_MAX}, 0, {0, 0, 1280, 720}},
        {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 1, {0, 0, 1280, 720}},
    };
    int r[4];
    EXPECT_EQ(gfx_crop_rect(1280, 720, nullptr, r), 1);
    EXPECT_TRUE(r[0] == 0 && r[1] == 0 && r[2] == 1280 && r[3] == 720);
    for (const Case& c : cases) {
        memset(r, 0x55, sizeof r);
        const int ok = gfx_crop_rect(1280, 720, c.crop, r);
        EXPECT_TRUE(ok == c.ok && memcmp(r, c.r, sizeof r) == 0)
            << c.crop[0] << "," << c.crop[1] << " " << c.crop[2] << "x" << c.crop[3] << " gave " << ok << ": " << r[0]
            << "," << r[1] << " " << r[2] << "x" << r[3];
    }
}

// The shot's conversion: red and blue exchanged for the B8G8R8A8 formats only, alpha opaque; no
// conversion of 8-byte texels (the capture buffer holds 4 a texel).
TEST(Swapchain, ShotConversion) {
    const uint8_t in[8] = {10, 20, 30, 40, 50, 60, 70, 0};
    struct Case {
        VkFormat f;
        int ok;
        uint8_t out[8];
    } cases[] = {
        {VK_FORMAT_B8G8R8A8_UNORM, 1, {30, 20, 10, 255, 70, 60, 50, 255}},
        {VK_FORMAT_B8G8R8A8_SRGB, 1, {30, 20, 10, 255, 70, 60, 50, 255}},
        {VK_FORMAT_R8G8B8A8_UNORM, 1, {10, 20, 30, 255, 50, 60, 70, 255}},
        {VK_FORMAT_R8G8B8A8_SRGB, 1, {10, 20, 30, 255, 50, 60, 70, 255}},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, {10, 20, 30, 255, 50, 60, 70, 255}},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        uint8_t out[8];
        memset(out, 1, sizeof out);
        EXPECT_EQ(gfx_shot_rgba8(in, out, 2, c.f), c.ok) << c.f;
        EXPECT_EQ(memcmp(out, c.out, 8), 0) << c.f;
    }
}

// ---- pictures and shots ----

// A 1280x720 picture in the 1920x1200 window: black bars of 60 rows, the picture between them;
// KEZ_SHOTS names the 1st and the 3rd picture, and the 3rd is what the window shows. Before the
// first picture two may be recorded ahead, then the images surely acquired without a present.
TEST(Swapchain, LetterboxedPicturesShotsAndTheWindow) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "lavapipe under ThreadSanitizer takes longer than the 5 s a picture is waited for at 1920x1200";
#endif
    const ChildRun r = presenter_child("letterbox", {{"KEZ_SHOTS", "1,3"}}, [] {
        // The shots are what is checked, not the presenter's 5 s limit on a 1920x1200 picture.
        g.patient = 1;
        use_seams();
        cfg_set("KEZ_WINDOW_SIZE", "1920x1200");
        CHILD_CHECK(vk_present_ahead_max() == 2);
        const Source s = quadrants(1280, 720);
        for (int i = 0; i < 3; i++) picture(s);
        CHILD_CHECK(vk_present_ahead_max() == 6);
        CHILD_CHECK(strcmp(gfx_window_present_mode(), "") != 0);
        png_queue_drain();
        CHILD_CHECK(fs::exists("shot-1.png") && !fs::exists("shot-2.png") && fs::exists("shot-3.png"));
        const int inside[4] = {0, 60, 1920, 1080};
        for (const char* name : {"shot-1.png", "shot-3.png"}) {
            const Png p = read_png(name);
            CHILD_CHECK(p.w == 1920 && p.h == 1200);
            if (p.w != 1920 || p.h != 1200) return;
            CHILD_CHECK(rows_black(p, 0, 60) && rows_black(p, 1140, 1200));
            CHILD_CHECK(!rows_black(p, 60, 61) && !rows_black(p, 1139, 1140));
            CHILD_CHECK(quadrants_in(p, inside));
        }
        CHILD_CHECK(window_shows(read_png("shot-3.png"), [&] { picture(s); }));
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] gfx: present mode "), 1) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] gfx: window 1920x1200 at DPI 96, swapchain 1920x1200 format ")) << r.err;
    // The player's shots are named as such, not as the menu test's.
    EXPECT_TRUE(has_line(r.err, "[host] gfx: screenshot shot-1.png (1920x1200)")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] gfx: screenshot shot-3.png (1920x1200)")) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: screenshot shot-"), 2) << r.err;
    EXPECT_EQ(count_of(r.err, "menu test shot"), 0) << r.err;
}

// Only the bars are cleared: a letterboxed or pillarboxed picture records one attachment clear of
// exactly its bars and no clear of the whole image, and its shot has opaque black outside the
// picture's box and the picture's own colours in every pixel of the box; a picture that fills the
// window, or is stretched, clears nothing.
TEST(Swapchain, OnlyTheBarsAreCleared) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread records and shoots; ThreadsAtOnce is the presenter's case under ThreadSanitizer";
#endif
    // SMAA clears images of its own; the picture goes through the plain blit alone.
    const ChildRun r = presenter_child("bars", {{"KEZ_SMAA", "off"}}, [] {
        g.patient = 1;
        struct Case {
            int w, h;
            const char* aspect;
            int box[4];  // where the picture lands in the 640x400 window
            std::vector<std::array<int, 4>> bars;
        };
        const Case cases[] = {
            {1280, 720, "fit", {0, 20, 640, 360}, {{0, 0, 640, 20}, {0, 380, 640, 20}}},
            {64, 64, "fit", {120, 0, 400, 400}, {{0, 0, 120, 400}, {520, 0, 120, 400}}},
            {1280, 800, "fit", {0, 0, 640, 400}, {}},
            {1280, 720, "stretch", {0, 0, 640, 400}, {}},
        };
        int n = 0;
        for (const Case& c : cases) {
            cfg_set("KEZ_ASPECT", c.aspect);
            const Source s = quadrants(c.w, c.h);
            picture(s);  // the first picture at this size (its blit's pipeline made), not looked at
            {
                std::lock_guard<std::mutex> lock(g_clears.m);
                g_clears.whole = 0;
                g_clears.rects.clear();
            }
            const std::string name = "bars-" + std::to_string(n++) + ".png";
            const Png p = shot_of(name, [&] { picture(s); });
            {
                std::lock_guard<std::mutex> lock(g_clears.m);
                CHILD_CHECK(g_clears.whole == 0);
                CHILD_CHECK(g_clears.rects == c.bars);
                if (g_clears.whole != 0 || g_clears.rects != c.bars)
                    fprintf(stderr, "%s: %d whole clears, %zu clear rectangles\n", name.c_str(), g_clears.whole,
                            g_clears.rects.size());
            }
            CHILD_CHECK(p.w == 640 && p.h == 400);
            if (p.w != 640 || p.h != 400) continue;
            CHILD_CHECK(quadrants_in(p, c.box));
            int wrong = 0;
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.w; x++) {
                    const uint8_t* q = p.at(x, y);
                    const bool in = x >= c.box[0] && x < c.box[0] + c.box[2] && y >= c.box[1] && y < c.box[1] + c.box[3];
                    const bool black = !q[0] && !q[1] && !q[2] && q[3] == 255;
                    wrong += in == black;
                }
            if (wrong) fprintf(stderr, "%s: %d pixels black inside the box or not black outside it\n", name.c_str(), wrong);
            CHILD_CHECK(wrong == 0);
        }
    });
    expect_clean(r);
}

// Stretch, crops and the swapchain's formats (the surface offers B8G8R8A8 only, in sRGB and
// UNORM), each a fresh presenter (released in between, so the next picture starts it again with
// the formats the surface now offers): the shot's red is the picture's red.
TEST(Swapchain, StretchCropsAndByteOrder) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread records and shoots; ThreadsAtOnce is the presenter's case under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("table", {}, [] {
        g.patient = 1;  // each case's first picture starts a presenter: under load it may take over 5 s
        const Source s = quadrants(1280, 720);
        struct Case {
            const char* aspect;
            VkFormat format;  // the one format the surface offers; UNDEFINED: its own list
            const int* crop;
            int shown[4];     // where the quadrants land
            int black_rows;   // rows of bars above and below
        };
        static const int zero_w[4] = {100, 100, 0, 50};         // ignored: the whole picture
        static const int past[4] = {640, 360, 5000, 5000};      // cut at the image's edge: one quadrant
        static const int negative[4] = {-640, -360, 640, 360};  // raised to 0: the first quadrant
        const Case cases[] = {
            {"stretch", VK_FORMAT_UNDEFINED, nullptr, {0, 0, 640, 400}, 0},
            {"fit", VK_FORMAT_B8G8R8A8_UNORM, nullptr, {0, 20, 640, 360}, 20},
            {"fit", VK_FORMAT_B8G8R8A8_SRGB, zero_w, {0, 20, 640, 360}, 20},
        };
        int n = 0;
        for (const Case& c : cases) {
            cfg_set("KEZ_ASPECT", c.aspect);
            g.formats_offered.clear();
            if (c.format != VK_FORMAT_UNDEFINED) g.formats_offered.push_back({c.format, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR});
            gfx_window_release_vk();
            const std::string name = "case-" + std::to_string(n++) + ".png";
            gfx_shot_request(name.c_str());
            picture(s, c.crop);
            const Png p = read_png(name);
            CHILD_CHECK(p.w == 640 && p.h == 400);
            if (p.w != 640) continue;
            if (!quadrants_in(p, c.shown)) fprintf(stderr, "%s: the quadrants are not where they belong\n", name.c_str());
            CHILD_CHECK(quadrants_in(p, c.shown));
            CHILD_CHECK(c.black_rows == 0 ? !rows_black(p, 0, 1) : rows_black(p, 0, c.black_rows));
        }
        // Crops that show one quadrant alone: cut at the edge, raised to 0.
        g.formats_offered.clear();
        cfg_set("KEZ_ASPECT", "fit");
        for (const int* crop : {past, negative}) {
            gfx_shot_request("crop.png");
            picture(s, crop);
            const Png p = read_png("crop.png");
            CHILD_CHECK(p.w == 640 && p.h == 400);
            if (p.w != 640) continue;
            const uint8_t* want = QUAD[crop == past ? 3 : 0];
            CHILD_CHECK(rgb_is(p.at(30, 30), want) && rgb_is(p.at(610, 370), want) && rows_black(p, 0, 20));
        }
    });
    expect_clean(r);
}

// The console's display shows the game's 8-bit picture byte for byte, whether the game made it
// UNORM or sRGB, and a 10-bit or 565 picture's values as they are: in either swapchain encoding the
// shot (and the window) hold the picture's own values, unscaled and through the scaling blit, from
// the general and the transfer-source layouts. Mid-range colours, which every conversion between
// the encodings would change (a 565 picture shows its 5 and 6 bits widened to 8).
TEST(Swapchain, TheGamesBytesAreShownAsTheyAre) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread; ThreadsAtOnce is the presenter's case under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("bytes", {}, [] {
        g.patient = 1;  // each case's first picture starts a presenter: under load it may take over 5 s
        const VkFormat SRGB = VK_FORMAT_B8G8R8A8_SRGB, UNORM = VK_FORMAT_B8G8R8A8_UNORM;
        const VkImageLayout GENERAL = VK_IMAGE_LAYOUT_GENERAL, XFER_SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        const struct Case {
            VkFormat swapchain, picture;
            int w, h;
            VkImageLayout layout;
        } cases[] = {
            {SRGB, VK_FORMAT_R8G8B8A8_UNORM, 640, 400, GENERAL},  {SRGB, VK_FORMAT_R8G8B8A8_UNORM, 320, 200, XFER_SRC},
            {UNORM, VK_FORMAT_R8G8B8A8_SRGB, 320, 200, GENERAL},  {UNORM, VK_FORMAT_R8G8B8A8_SRGB, 640, 400, XFER_SRC},
            {SRGB, VK_FORMAT_R8G8B8A8_SRGB, 320, 200, GENERAL},   {UNORM, VK_FORMAT_R8G8B8A8_UNORM, 640, 400, GENERAL},
            {SRGB, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 640, 400, GENERAL},
            {SRGB, VK_FORMAT_R5G6B5_UNORM_PACK16, 320, 200, XFER_SRC},
            {SRGB, VK_FORMAT_R5G6B5_UNORM_PACK16, 640, 400, GENERAL},
            {UNORM, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 320, 200, XFER_SRC},
        };
        int n = 0;
        for (const Case& c : cases) {
            g.formats_offered = {{c.swapchain, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
            gfx_window_release_vk();
            const Source s = quadrants(c.w, c.h, c.picture, MID);
            if (c.layout != GENERAL)
                one_time([&](VkCommandBuffer cb) {
                    vk_kit_barrier(cb, s.image, GENERAL, c.layout, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                   VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                   VK_ACCESS_2_TRANSFER_READ_BIT);
                });
            const std::string name = "bytes-" + std::to_string(n++) + ".png";
            gfx_shot_request(name.c_str());
            picture(s, nullptr, c.layout);
            const Png p = read_png(name);
            CHILD_CHECK(p.w == 640 && p.h == 400);
            if (p.w != 640) continue;
            // The values shown: each channel's stored bits widened to 8.
            uint8_t shown[4][3];
            for (int k = 0; k < 4; k++)
                for (int ch = 0; ch < 3; ch++) {
                    const int b = c.picture == VK_FORMAT_R5G6B5_UNORM_PACK16 || c.picture == VK_FORMAT_B5G6R5_UNORM_PACK16
                                      ? (ch == 1 ? 6 : 5)
                                      : 8;
                    const long stored = std::lround(MID[k][ch] * ((1 << b) - 1) / 255.0);
                    shown[k][ch] = (uint8_t)std::lround(stored * 255.0 / ((1 << b) - 1));
                }
            const int whole[4] = {0, 0, 640, 400};
            if (!quadrants_in(p, whole, shown, 1)) fprintf(stderr, "%s: the picture's values changed\n", name.c_str());
            CHILD_CHECK(quadrants_in(p, whole, shown, 1));
            if (n == 1) CHILD_CHECK(window_shows(p, [&] { picture(s); }));
        }
    });
    expect_clean(r);
}

// The colour adjustment works on the codes the display is sent, in either swapchain encoding: the
// same settings give the same shot for UNORM and sRGB pictures on UNORM and sRGB swapchains, the
// formula on the picture's bytes (contrast 120 keeps the middle green (0, 128, 0); at -30, 150, 200
// and 1.2 that green is (0, 52, 0)).
TEST(Swapchain, ColourAdjustedOnTheGamesCodes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread; ThreadsAtOnce is the presenter's case under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("colour", {}, [] {
        g.patient = 1;  // each case's first picture starts a presenter: under load it may take over 5 s
        const struct Setting {
            const char *b, *c, *s, *g;
            uint8_t green;  // the middle green's green, worked out by hand
        } settings[] = {{"0", "120", "100", "1", 128}, {"-30", "150", "200", "1.2", 52}};
        int n = 0;
        for (const Setting& k : settings) {
            cfg_set("KEZ_COLOR_BRIGHTNESS", k.b);
            cfg_set("KEZ_COLOR_CONTRAST", k.c);
            cfg_set("KEZ_COLOR_SATURATION", k.s);
            cfg_set("KEZ_COLOR_GAMMA", k.g);
            const double adj[4] = {atof(k.b) / 100, atof(k.c) / 100, atof(k.s) / 100, atof(k.g)};
            uint8_t want[4][3];
            for (int q = 0; q < 4; q++) {
                double v[3];
                for (int c = 0; c < 3; c++) v[c] = (MID[q][c] / 255.0 + adj[0] - 0.5) * adj[1] + 0.5;
                const double l = v[0] * 0.2126 + v[1] * 0.7152 + v[2] * 0.0722;
                for (int c = 0; c < 3; c++)
                    want[q][c] = (uint8_t)std::lround(
                        std::clamp(std::pow(std::max(l + (v[c] - l) * adj[2], 0.0), adj[3]), 0.0, 1.0) * 255);
            }
            CHILD_CHECK(want[1][1] == k.green);
            for (VkFormat swapchain : {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM})
                for (VkFormat format : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB}) {
                    g.formats_offered = {{swapchain, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
                    gfx_window_release_vk();
                    const Source s = quadrants(640, 400, format, MID);
                    const Png p = shot_of("colour-" + std::to_string(n++) + ".png", [&] { picture(s); });
                    const int whole[4] = {0, 0, 640, 400};
                    const bool ok = p.w == 640 && p.h == 400 && quadrants_in(p, whole, want, 1);
                    if (!ok)
                        fprintf(stderr, "swapchain %d, picture %d: not the formula on its codes\n", (int)swapchain,
                                (int)format);
                    CHILD_CHECK(ok);
                }
        }
    });
    expect_clean(r);
}

// Frame generation's pictures show the game's bytes as the game image does, in either swapchain
// encoding: an sRGB picture of mid-range colours, shown by itself and then as frame generation's
// made picture and copy (handed over as the present thread does, in the format frame generation
// answers), gives the same shot each time.
TEST(Swapchain, FrameGenerationShowsTheGamesBytes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread; ThreadsAtOnce is the presenter's case under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("fg", {{"KEZ_FRAMEGEN", "2"}}, [] {
        g.patient = 1;  // each case's first picture starts a presenter: under load it may take over 5 s
        const int whole[4] = {0, 0, 640, 400};
        int n = 0;
        for (VkFormat swapchain : {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM}) {
            g.formats_offered = {{swapchain, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
            gfx_window_release_vk();
            const Source s = quadrants(640, 400, VK_FORMAT_R8G8B8A8_SRGB, MID);
            auto shows_mid = [&](const std::function<void()>& show, const char* what) {
                const Png p = shot_of("fg-" + std::to_string(n++) + ".png", show);
                const bool ok = p.w == 640 && p.h == 400 && quadrants_in(p, whole, MID, 1);
                if (!ok) fprintf(stderr, "swapchain %d: %s does not show the picture's bytes\n", (int)swapchain, what);
                CHILD_CHECK(ok);
            };
            shows_mid([&] { picture(s); }, "the game image");
            VkImage pics[10] = {};
            VkFormat fmt = VK_FORMAT_UNDEFINED;
            int pw = 0, ph = 0, count = 0;
            uint64_t step = 0, at = 1'000'000'000ull;
            for (int k = 0; k < 2; k++, at += 16'666'666)
                count = vk_fg_frame(s.image, s.format, s.w, s.h, nullptr, at, pics, &fmt, &pw, &ph, &step);
            CHILD_CHECK(count == 2 && pw == 640 && ph == 400);
            for (int i = 0; i < count; i++)
                shows_mid(
                    [&] {
                        vk_present_blit_ahead(pics[i], VK_IMAGE_LAYOUT_GENERAL, fmt, pw, ph, nullptr);
                        vk_present_flip();
                    },
                    i + 1 < count ? "the made picture" : "frame generation's copy");
        }
    });
    expect_clean(r);
}

// The open menu over the picture, in UNORM and sRGB swapchains, each a fresh presenter: the
// layout's magenta panel (0 and 255 only, the same in every encoding) covers the picture in the
// shot and the quadrants show around it; the presenter's release takes the menu's Vulkan objects
// with it and the next picture sets them up again.
TEST(Swapchain, MenuOverThePicture) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread; MenuToggledWhilePicturesAreDrawn is the menu's case under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("menu", {}, [] {
        const Source s = quadrants(1280, 720);
        cfg_set("KEZ_ASPECT", "fit");
        g_menu_panel = 1;
        menu_set_open(1);
        int n = 0;
        for (VkFormat f : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB}) {
            g.formats_offered = {{f, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
            gfx_window_release_vk();
            const std::string name = "menu-" + std::to_string(n++) + ".png";
            picture(s);  // the GUI's windows appear from the second frame
            gfx_shot_request(name.c_str());
            picture(s);
            const Png p = read_png(name);
            CHILD_CHECK(p.w == 640 && p.h == 400);
            if (p.w != 640) continue;
            const uint8_t magenta[3] = {255, 0, 255};
            const int inside[4] = {0, 20, 640, 360};
            CHILD_CHECK(rgb_is(p.at(100, 120), magenta) && rgb_is(p.at(259, 219), magenta));
            CHILD_CHECK(rgb_is(p.at(80, 110), QUAD[0]) && quadrants_in(p, inside));
        }
        menu_set_open(0);
        g_menu_panel = 0;
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "menu: font atlas at 17.3 px"), 3) << r.err;
}

// The present mode is logged once and follows the setting at run time (re-created at the next
// picture, and only when the text changed); a resize gives the next shot its size; a minimised
// window drops pictures before any GPU work, and its restoration brings them back.
TEST(Swapchain, PresentModeResizeAndMinimise) {
    KEZ_SKIP_WHERE_TSAN_RUNS_IT();
    const ChildRun r = presenter_child("live", {}, [] {
        const Source s = quadrants(1280, 720);
        picture(s);
        CHILD_CHECK(strcmp(gfx_window_present_mode(), "mailbox") == 0);
        int made = g.formats;
        cfg_set("KEZ_VK_PRESENT", "immediate");
        picture(s);  // sees the change
        picture(s);  // made again
        CHILD_CHECK(g.formats == made + 1 && strcmp(gfx_window_present_mode(), "immediate") == 0);
        made = g.formats;
        cfg_set("KEZ_ASPECT", "fit");  // another setting: the swapchain stays
        picture(s);
        picture(s);
        CHILD_CHECK(g.formats == made);

        cfg_set("KEZ_WINDOW_SIZE", "800x600");
        picture(s);  // applies the window's settings
        int w = 0, h = 0;
        for (int i = 0; i < 5000 && (w != 800 || h != 600); i++) {
            wsys_sync();
            wsys_client_size(&w, &h);
        }
        CHILD_CHECK(w == 800 && h == 600 && wsys_sync() == 1);
        gfx_shot_request("small.png");
        picture(s);
        const Png p = read_png("small.png");
        CHILD_CHECK(p.w == 800 && p.h == 600);
        const int inside[4] = {0, 75, 800, 450};  // 1280x720 in 800x600
        CHILD_CHECK(p.w == 800 && quadrants_in(p, inside) && rows_black(p, 0, 75));

        push_window_event(SDL_WINDOWEVENT_MINIMIZED);
        CHILD_CHECK(wsys_sync() == 1 && wsys_minimized() == 1);
        const int waits = g.fence_waits, submits = g.submits, presents = g.presents;
        for (int i = 0; i < 5; i++) CHILD_CHECK(picture(s) == 0);  // no picture shown
        CHILD_CHECK(g.fence_waits == waits && g.submits == submits && g.presents == presents);
        push_window_event(SDL_WINDOWEVENT_RESTORED);
        CHILD_CHECK(wsys_sync() == 1 && wsys_minimized() == 0);
        CHILD_CHECK(picture(s) == 1);
        CHILD_CHECK(g.submits == submits + 1 && g.presents == presents + 1);
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] gfx: present mode "), 2) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] gfx: present mode mailbox (KEZ_VK_PRESENT=mailbox)")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] gfx: present mode immediate (KEZ_VK_PRESENT=immediate)")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] gfx: screenshot small.png (800x600)")) << r.err;
}

// Failed Vulkan calls: a failed submission drops its picture and the 30 after it all flip without
// waiting out the slot's fence; out-of-date makes the swapchain again and goes on; a lost device
// reaches the device-lost report.
TEST(Swapchain, FailedCalls) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "failed calls on one thread; ThreadsAtOnce is the presenter's case under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("fail", {}, [] {
        const Source s = quadrants(1280, 720);
        picture(s);
        int made = g.formats;
        g.fail_submit = 1;
        int presents = g.presents;
        picture(s);
        CHILD_CHECK(g.presents == presents);
        presents = g.presents;
        for (int i = 0; i < 30; i++) picture(s);
        CHILD_CHECK(g.presents == presents + 30);
        CHILD_CHECK(g.formats == made + 1);  // the swapchain of the image never presented was made again

        made = g.formats;
        presents = g.presents;
        g.acquire_out_of_date = 1;
        picture(s);
        CHILD_CHECK(g.formats == made + 1 && g.presents == presents + 1);

        const int reports = g.fault_reports;
        g.present_lost = 1;
        picture(s);
        CHILD_CHECK(g.fault_reports == reports + 1 && g.last_fault == VK_ERROR_DEVICE_LOST);
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] gfx: present submit failed (-2)\n"), 1) << r.err;
    EXPECT_FALSE(has_text(r.err, "gfx: present fence wait timed out")) << r.err;
}

// SMAA copies its lookup tables in with the first picture it records: when that picture's
// submission fails, the next picture copies them, and shows what a presenter whose first
// submission went through shows (a staircase of black and white blended along its steps), with
// nothing for the validation layer to report.
TEST(Swapchain, SmaaAfterAFailedFirstSubmission) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a failed call on one thread; ThreadsAtOnce is the presenter's case under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("smaa", {{"KEZ_SMAA", "medium"}}, [] {
        static const uint8_t BLACK[3] = {0, 0, 0}, WHITE[3] = {255, 255, 255};
        const Source s = source_of(640, 400, VK_FORMAT_R8G8B8A8_UNORM,
                                   [](int x, int y) { return y < x / 6 + 1 ? WHITE : BLACK; });
        g.fail_submit = 1;
        picture(s);
        const Png after = shot_of("after.png", [&] { picture(s); });
        gfx_window_release_vk();
        const Png clean = shot_of("clean.png", [&] { picture(s); });
        CHILD_CHECK(after.w == 640 && clean.w == 640 && after.h == 400 && clean.h == 400);
        if (after.w != 640 || clean.w != 640) return;
        int blended = 0, differ = 0;
        for (int y = 0; y < 400; y++)
            for (int x = 0; x < 640; x++) {
                blended += clean.at(x, y)[0] != 0 && clean.at(x, y)[0] != 255;
                differ += std::abs(after.at(x, y)[0] - clean.at(x, y)[0]) > 1;
            }
        fprintf(stderr, "%d pixels blended, %d differ after the failed submission\n", blended, differ);
        CHILD_CHECK(blended > 400 && differ == 0);
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] gfx: present submit failed (-2)\n"), 1) << r.err;
}

// Shot requests: a series writes one file a picture; a shot whose picture was not submitted, or
// whose capture did not finish, is skipped with a line (the buffer holds another picture or none);
// a path the request could not keep whole is refused.
TEST(Swapchain, ShotRequests) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "shots asked for on the present thread; ThreadsAtOnce asks from another under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("shots", {}, [] {
        const Source s = quadrants(1280, 720);
        gfx_shots_request("cap", 3);
        for (int i = 0; i < 4; i++) picture(s);
        png_queue_drain();
        CHILD_CHECK(fs::exists("cap-00.png") && fs::exists("cap-01.png") && fs::exists("cap-02.png") &&
                    !fs::exists("cap-03.png"));

        gfx_shot_request("unsent.png");
        g.fail_submit = 1;
        picture(s);
        g.capture_times_out = 1;
        gfx_shot_request("late.png");
        picture(s);
        g.capture_times_out = 0;
        picture(s);
        png_queue_drain();
        CHILD_CHECK(!fs::exists("unsent.png") && !fs::exists("late.png"));

        const std::string a259(259, 'a'), a260(260, 'a'), p251(251, 'p'), p252(252, 'p');
        gfx_shot_request(a260.c_str());
        gfx_shots_request(p252.c_str(), 1);
        gfx_shots_request(p251.c_str(), 1001);  // its last name would be 260 characters
        picture(s);
        gfx_shot_request("kept.png");
        gfx_shot_request(a260.c_str());  // refused: the earlier request stays
        picture(s);
        png_queue_drain();
        CHILD_CHECK(fs::exists("kept.png"));

        // Shots that cannot be written say why, and no line claims them written.
        gfx_shot_request("missing/x.png");
        picture(s);
        CHILD_CHECK(mkfifo("fifo.png", 0644) == 0);
        gfx_shot_request("fifo.png");
        picture(s);
        struct stat st;
        png_queue_drain();
        CHILD_CHECK(!fs::exists("missing") && lstat("fifo.png", &st) == 0 && S_ISFIFO(st.st_mode));
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "[host] gfx: shot unsent.png skipped: its picture was not submitted")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] gfx: shot late.png skipped: its picture did not finish in 5 s")) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] gfx: screenshot path of 260 characters refused (at most 259)\n"), 2) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] gfx: screenshot prefix of 252 characters refused for 1 shots (names of at most "
                                "259)"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] gfx: screenshot prefix of 251 characters refused for 1001 shots (names of at "
                                "most 259)"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] png: missing/x.png could not be written: No such file or directory")) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] png: fifo.png could not be written: it is a FIFO, not a regular file, and is left "
                                "as it is"))
        << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: screenshot ") - count_of(r.err, "gfx: screenshot path of ") -
                  count_of(r.err, "gfx: screenshot prefix of "),
              4)
        << r.err;
}

namespace {

// A disk that holds the writes of files named "held..." until the test opens it (10 s at most,
// noted): the thread that shows pictures must not be the one that waits.
struct HeldDisk {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool waited_out = false;
    std::atomic<int> held{0};
};
HeldDisk g_held;

int hold_writes(int op, const char* path, const char*, void*) {
    if (op != PLAT_FSOP_FILE_WRITE || !strstr(path, "held")) return PLAT_FS_OK;
    g_held.held++;
    std::unique_lock<std::mutex> l(g_held.m);
    if (!g_held.cv.wait_for(l, std::chrono::seconds(10), [] { return g_held.open; })) g_held.waited_out = true;
    return PLAT_FS_OK;
}

}  // namespace

// Mend: a shot was written on the thread that shows pictures, so a slow disk held the game's
// pictures. The pictures go on while the disk holds the shot, which lands once it lets go.
TEST(Swapchain, AShotHeldByTheDiskHoldsNoPicture) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "shots asked for on the present thread; ThreadsAtOnce asks from another under ThreadSanitizer";
#endif
    const ChildRun r = presenter_child("held", {}, [] {
        const Source s = quadrants(1280, 720);
        static const PlatFsSeam seam{hold_writes, nullptr, nullptr};
        plat_fs_seam(&seam);
        gfx_shot_request("held.png");
        for (int i = 0; i < 3; i++) CHILD_CHECK(picture(s) == 1);
        {
            std::lock_guard<std::mutex> l(g_held.m);
            CHILD_CHECK(!g_held.waited_out);
            g_held.open = true;
        }
        g_held.cv.notify_all();
        png_queue_drain();
        plat_fs_seam(nullptr);
        CHILD_CHECK(g_held.held > 0 && !g_held.waited_out);
        CHILD_CHECK(fs::exists("held.png"));
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "[host] gfx: screenshot held.png (640x400)")) << r.err;
}

// Mend: of several shots asked before the first picture only the last was taken, without a word.
// They wait in the order asked, one a picture; one past the 32 that may wait is refused with a line.
TEST(Swapchain, ShotsAskedBeforeTheirPicturesAllLand) {
    const ChildRun r = presenter_child("shots-waiting", {}, [] {
        const Source s = quadrants(64, 36);
        const auto name = [](const char* what, int i) { return std::string(what) + "-" + std::to_string(i) + ".png"; };
        for (int i = 0; i < 3; i++) gfx_shot_request(name("asked", i).c_str());
        for (int i = 0; i < 3; i++) picture(s);
        for (int i = 0; i < 33; i++) gfx_shot_request(name("many", i).c_str());
        for (int i = 0; i < 33; i++) picture(s);
        png_queue_drain();
        for (int i = 0; i < 3; i++) CHILD_CHECK(fs::exists(name("asked", i)));
        for (int i = 0; i < 32; i++) CHILD_CHECK(fs::exists(name("many", i)));
        CHILD_CHECK(!fs::exists(name("many", 32)));
    });
    expect_clean(r);
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        const size_t found = r.err.find("[host] gfx: screenshot asked-" + std::to_string(i) + ".png (", at);
        EXPECT_NE(found, std::string::npos) << i << "\n" << r.err;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_TRUE(has_line(r.err, "[host] gfx: screenshot many-32.png refused: 32 shots already wait for their pictures"))
        << r.err;
}

// Mend: the menu test's shot path (up to 511 bytes) was cut to the presenter's 259 without a word,
// and the cut path written ("menu-test-2-", no page, no ".png"). A path the presenter cannot keep
// whole is refused with a line, as the other shot requests are; nothing is written.
TEST(Swapchain, AMenuShotPathTooLongIsRefused) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the menu's frames on lavapipe; the shot requests are the presenter's case under ThreadSanitizer";
#endif
    // 245 characters of folders, as KEZ_MENU_TEST_DIR: "<dir>/menu-test-N-P.png" is then longer than 259.
    static const std::string dir = std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(60, 'c') +
                                   "/" + std::string(62, 'd');
    const ChildRun r = presenter_child("menu-path", {{"KEZ_MENU_TEST", "1:1"}, {"KEZ_MENU_TEST_DIR", dir.c_str()}}, [] {
        fs::create_directories(dir);
        const Source s = quadrants(64, 36);
        // The menu test counts the game's presents.
        for (int i = 0; i < 4; i++) {
            gfx_counters.frames = (uint64_t)i + 1;
            picture(s);
        }
        CHILD_CHECK(fs::is_empty(dir));
    });
    expect_clean(r);
    EXPECT_GE(count_of(r.err, "[host] gfx: menu test shot path of "), 1) << r.err;
    EXPECT_TRUE(has_text(r.err, " characters refused (at most 259): " + dir.substr(0, 80) + "...\n")) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: menu test shot " + dir), 0) << r.err;
}

namespace {

struct Push {
    uint8_t bgr[3];
    int w, h, stride;
};
std::vector<Push> g_pushes;

int stream_on() { return 1; }
void stream_push(const uint8_t* p, int w, int h, int stride) {
    const uint8_t* c = p + (size_t)(h / 2) * stride + (size_t)(w / 2) * 4;
    g_pushes.push_back({{c[0], c[1], c[2]}, w, h, stride});
}
int stream_size(int* w, int* h) {
    *w = 64;
    *h = 40;
    return 40;
}

}  // namespace

// While the stream runs, each picture is copied at the stream's size into its slot and handed
// over once its copy has finished, oldest first: a picture whose copy is done (the queue idle)
// reaches the stream by the next present, and the pictures still in flight when the stream stops
// or the presenter is released go out then, each once and in order. A picture whose submission
// failed hands nothing over.
TEST(Swapchain, StreamCopiesReachTheStreamByTheNextPresent) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread hands copies to a seam; StreamStoppedWhilePicturesAreDrawn has two";
#endif
    const ChildRun r = presenter_child("stream", {}, [] {
        const StreamHostSeams ss{stream_on, stream_push, stream_size, nullptr, nullptr, 0};
        stream_host_seams(&ss);
        const Source s = quadrants(1280, 720);
        size_t submitted = 0;
        for (int i = 0; i < 25; i++) {
            const int crop[4] = {(i & 1) * 640, ((i >> 1) & 1) * 360, 640, 360};  // quadrant i % 4
            const bool idle = i % 3 != 0;  // every third picture comes while earlier copies may still run
            if (idle) {
                vk_queue_lock();
                vkDeviceWaitIdle(vk_ctx()->device);
                vk_queue_unlock();
            }
            if (i == 2) g.fail_submit = 1;
            picture(s, crop);
            CHILD_CHECK(idle ? g_pushes.size() == submitted : g_pushes.size() <= submitted);
            submitted += i != 2;
            if (i == 12) {
                // The stream stops: whatever has finished by then goes out (here all of them).
                vk_queue_lock();
                vkDeviceWaitIdle(vk_ctx()->device);
                vk_queue_unlock();
                stream_host_stop();
                CHILD_CHECK(g_pushes.size() == submitted);
            }
        }
        // On a device that is the processor (lavapipe) the copies are the swapchain's own size,
        // unscaled; elsewhere the stream's.
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(vk_ctx()->phys, &props);
        const bool whole = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
        gfx_window_release_vk();  // the last pictures of the run
        CHILD_CHECK(g_pushes.size() == submitted && submitted == 24);
        int k = 0;
        for (const Push& p : g_pushes) {
            if (k == 2) k++;  // picture 2 was not submitted
            const uint8_t* q = QUAD[k % 4];
            CHILD_CHECK(whole ? p.w > 64 && p.h > 40 && p.w == g_pushes[0].w && p.h == g_pushes[0].h
                              : p.w == 64 && p.h == 40);
            // B8G8R8A8: blue first.
            CHILD_CHECK(p.stride == p.w * 4 && p.bgr[0] == q[2] && p.bgr[1] == q[1] && p.bgr[2] == q[0]);
            k++;
        }
    });
    expect_clean(r);
}

// The stream stopped from another thread, as the menu's button or the exit does, while the present
// thread records pictures and hands their copies over: each copy goes out at most once.
TEST(Swapchain, StreamStoppedWhilePicturesAreDrawn) {
    KEZ_SKIP_WHERE_TSAN_RUNS_IT();
    const ChildRun r = presenter_child("stream-stop", {}, [] {
        const StreamHostSeams ss{stream_on, stream_push, stream_size, nullptr, nullptr, 0};
        stream_host_seams(&ss);
        cfg_set("KEZ_WINDOW_SIZE", "640x360");
        const Source s = quadrants(320, 180);
        std::atomic<int> made{0};
        std::thread pictures([&] {
            for (int i = 0; i < 12; i++) {
                picture(s);
                made++;
            }
        });
        std::thread stopper([&] {
            while (made < 12) {
                stream_host_stop();
                plat_yield();
            }
        });
        pictures.join();
        stopper.join();
        picture(s);
        gfx_window_release_vk();  // the last picture's copy goes out here at the latest
        CHILD_CHECK(!g_pushes.empty() && g_pushes.size() <= 13);
    });
    expect_clean(r);
}

// The stream end to end on lavapipe: a browser of the test's own joins the real server, the
// presenter's read-back hands 12 pictures of flat quadrant colours to the encoder, and every VP8
// frame that arrives decodes, at its size, to one of those colours within 8 in each of Y, U and V
// in its middle.
TEST(Swapchain, StreamPicturesReachABrowserAsVp8) {
    KEZ_SKIP_WHERE_TSAN_RUNS_IT();
    const ChildRun r = presenter_child("stream-vp8", {{"KEZ_STREAM_QUALITY", "balanced"}}, [] {
        CHILD_CHECK(stream_host_start_mode(STREAM_MODE_LOCAL) == 1);
        const int fd = stream_client::join();
        CHILD_CHECK(fd >= 0);
        const Source s = quadrants(1280, 720);
        // Three rounds of the four colours: each further picture costs a 1280x720 read-back and
        // conversion, checked as the ones before.
        for (int i = 0; i < 12; i++) {
            const int crop[4] = {(i & 1) * 640, ((i >> 1) & 1) * 360, 640, 360};
            picture(s, crop);
        }
        // The stream's video thread has encoded and sent what it took.
        CHILD_CHECK(stream_video_wait_idle(60000000000ull));
        StreamHostInfo info;
        stream_host_info(&info);
        CHILD_CHECK(info.frames_sent >= 1 && info.frames_sent <= 12);
        // On a device that is the processor (lavapipe) the pictures are the window's own, 640x400,
        // which is smaller than the stream's size and goes as it is; elsewhere the stream's size.
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(vk_ctx()->phys, &props);
        const bool whole = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
        const int W = whole ? 640 : 1280, H = whole ? 400 : 720;
        vpx_codec_ctx_t dec;
        CHILD_CHECK(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK);
        std::set<int> seen;
        for (uint64_t f = 0; f < info.frames_sent; f++) {
            const stream_client::Media m = stream_client::next_media(fd, 1);
            CHILD_CHECK(m.kind == 1 && m.codec == 0 && m.w == W && m.h == H && (f > 0 || m.key));
            CHILD_CHECK(vpx_codec_decode(&dec, m.data.data(), (unsigned)m.data.size(), nullptr, 0) == VPX_CODEC_OK);
            vpx_codec_iter_t it = nullptr;
            const vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
            CHILD_CHECK(img && (int)img->d_w == W && (int)img->d_h == H);
            // The middle of the picture against the quadrant colours converted as the encoder does.
            const int yuv[3] = {img->planes[0][H / 2 * img->stride[0] + W / 2],
                                img->planes[1][H / 4 * img->stride[1] + W / 4],
                                img->planes[2][H / 4 * img->stride[2] + W / 4]};
            int match = -1;
            for (int k = 0; k < 4; k++) {
                uint8_t px[16], want[6];
                for (int p = 0; p < 4; p++) px[4 * p] = QUAD[k][2], px[4 * p + 1] = QUAD[k][1], px[4 * p + 2] = QUAD[k][0];
                bgra_to_i420(px, 8, 2, 2, want, 2, want + 4, 1, want + 5, 1);
                if (std::abs(yuv[0] - want[0]) <= 8 && std::abs(yuv[1] - want[4]) <= 8 && std::abs(yuv[2] - want[5]) <= 8)
                    match = k;
            }
            CHILD_CHECK(match >= 0);
            seen.insert(match);
        }
        CHILD_CHECK(info.frames_sent < 2 || seen.size() >= 2);
        vpx_codec_destroy(&dec);
        close(fd);
        stream_host_stop();
    });
    expect_clean(r);
}

// Shot requests from another thread, the window marking the swapchain dirty and the ahead limit
// read while the present thread records and flips.
TEST(Swapchain, ThreadsAtOnce) {
    KEZ_SKIP_WHERE_TSAN_RUNS_IT();
    const ChildRun r = presenter_child("threads", {}, [] {
        cfg_set("KEZ_WINDOW_SIZE", "640x360");
        const Source s = quadrants(320, 180);
        std::atomic<int> done{0};
        std::thread pictures([&] {
            for (int i = 0; i < 30; i++) picture(s);
            done = 1;
        });
        std::thread other([&] {
            int i = 0;
            while (!done) {
                if (i % 8 == 0) gfx_shot_request(("t-" + std::to_string(i % 3) + ".png").c_str());
                if (i % 16 == 0) gfx_window_mark_dirty();
                CHILD_CHECK(vk_present_ahead_max() >= 1);
                vk_queue_lock();
                vk_queue_unlock();
                i++;
                plat_yield();
            }
        });
        pictures.join();
        other.join();
        CHILD_CHECK(g.presents >= 1);
    });
    expect_clean(r);
}

// The open menu drawn on the present thread while another thread closes and opens it, as the
// window thread does; the present thread releases the presenter (and the menu's Vulkan objects
// with it) between two pictures, and the next open picture sets the menu's drawing up again.
TEST(Swapchain, MenuToggledWhilePicturesAreDrawn) {
    KEZ_SKIP_WHERE_TSAN_RUNS_IT();
    const ChildRun r = presenter_child("menu-threads", {}, [] {
        cfg_set("KEZ_WINDOW_SIZE", "640x360");
        const Source s = quadrants(320, 180);
        g_menu_panel = 1;
        menu_set_open(1);
        std::atomic<int> made{0};
        std::thread pictures([&] {
            for (int i = 0; i < 12; i++) {
                if (i == 6) gfx_window_release_vk();
                picture(s);
                made++;
            }
        });
        std::thread window([&] {
            for (int at : {2, 4}) {  // a close, then an open
                while (made < at) plat_yield();
                menu_toggle();
            }
        });
        pictures.join();
        window.join();
        for (int i = 0; i < 2; i++) picture(s);  // open again whenever the toggles fell
        CHILD_CHECK(g.presents >= 1);
        CHILD_CHECK(menu_is_open() == 1);
        menu_set_open(0);
        g_menu_panel = 0;
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "menu: font atlas at 17.3 px"), 2) << r.err;  // the first set-up, the release's
    EXPECT_EQ(count_of(r.err, "menu: closed"), 2) << r.err;                 // the toggle, and the case's end
}
