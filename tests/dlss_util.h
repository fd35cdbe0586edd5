// The DLSS tests' frames on lavapipe: the scene's targets as texture images of the test's own, the
// passes the scene recognition looks for, the camera block behind a wrapped uniform snapshot, and
// the fake NGX core (tests/ngx_fake.cpp) as the driver's. Each frame is recorded on an upload
// batch's command buffer and waited for. The cases of a program share one device in its process
// (in_device). Include it in one source file of a test program.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "postfx_util.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"

namespace dlss {

// The output size the display-resolution code answers (wrapped), and the sampler bias calls.
inline int g_out[2] = {320, 180};
inline std::vector<float> g_bias;

// The camera block: at CAM in the submission's uniform snapshot while g_cam_on.
constexpr uint64_t CAM = 0x7000000;
inline astc_gpu::HostBuf g_snap;
inline bool g_cam_on = true;

}  // namespace dlss

extern "C" void __wrap__Z19ov_resolution_sizesPiS_(int* out, int* scene) {
    out[0] = dlss::g_out[0];
    out[1] = dlss::g_out[1];
    scene[0] = scene[1] = 0;
}
extern "C" void __wrap__Z20vk_sampler_dlss_biasf(float b) { dlss::g_bias.push_back(b); }
extern "C" int __wrap__Z13vk_usnap_findmmmP22VkDescriptorBufferInfo(uint64_t addr, uint64_t n, uint64_t,
                                                                  VkDescriptorBufferInfo* out) {
    if (!dlss::g_cam_on || addr != dlss::CAM || n > 1024) return 0;
    *out = {dlss::g_snap.buf, 0, n};
    return 1;
}
extern "C" const uint8_t* __wrap__Z14vk_usnap_bytesmm(uint64_t addr, uint64_t n) {
    if (!dlss::g_cam_on || addr != dlss::CAM || n > 1024) return nullptr;
    return dlss::g_snap.p;
}

namespace dlss {

using Mat = std::array<double, 16>;  // row-major

inline Mat mat_mul(const Mat& a, const Mat& b) {
    Mat m{};
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++)
            for (int j = 0; j < 4; j++) m[4 * r + k] += a[4 * r + j] * b[4 * j + k];
    return m;
}

// A perspective camera at (x, y, z) looking down -z (clip z in -1..1), and its inverse written out.
struct Camera {
    Mat c, inv;
};
inline Camera camera(double x, double y, double z) {
    const double f = 1.5, aspect = 16.0 / 9.0, n = 0.5, fa = 100.0;
    const double A = (fa + n) / (n - fa), B = 2 * fa * n / (n - fa);
    const Mat proj{f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, A, B, 0, 0, -1, 0};
    const Mat proj_inv{aspect / f, 0, 0, 0, 0, 1 / f, 0, 0, 0, 0, 0, -1, 0, 0, 1 / B, A / B};
    const Mat view{1, 0, 0, -x, 0, 1, 0, -y, 0, 0, 1, -z, 0, 0, 0, 1};
    const Mat view_inv{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
    return {mat_mul(proj, view), mat_mul(view_inv, proj_inv)};
}

// The camera block's first 16 floats.
inline void set_camera(const Mat& c) {
    for (int i = 0; i < 16; i++) {
        const float f = (float)c[i];
        memcpy(g_snap.p + 4 * i, &f, 4);
    }
    vmaFlushAllocation(vk_ctx()->vma, g_snap.alloc, 0, VK_WHOLE_SIZE);
}

// The motion vector the pass should give pixel (x, y) of a w x h scene at depth d, from camera
// prev to camera cur (inverse given), with jitter (jx, jy) removed; (0, 0) where w <= 1e-6.
inline void expected_mv(const Mat& prev, const Mat& cur_inv, uint32_t w, uint32_t h, double d, double jx, double jy,
                        uint32_t x, uint32_t y, double* mx, double* my) {
    const double qx = x + 0.5 - jx, qy = y + 0.5 - jy;
    const double ndc[4] = {2 * qx / w - 1, 1 - 2 * qy / h, 2 * d - 1, 1};
    double wp[4] = {}, k[4] = {};
    for (int r = 0; r < 4; r++)
        for (int j = 0; j < 4; j++) wp[r] += cur_inv[4 * r + j] * ndc[j];
    for (int r = 0; r < 4; r++)
        for (int j = 0; j < 4; j++) k[r] += prev[4 * r + j] * wp[j] / wp[3];
    *mx = *my = 0;
    if (k[3] <= 1e-6) return;
    *mx = (k[0] / k[3] * 0.5 + 0.5) * w - qx;
    *my = (0.5 - k[1] / k[3] * 0.5) * h - qy;
}

// A texture image of the test's own, in GENERAL.
inline VkTexImage* tex(VkFormat f, uint32_t w, uint32_t h, bool depth = false) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkTexImage* t = new VkTexImage{};
    VmaAllocation a;
    CHILD_CHECK(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &t->image, &a, nullptr) == VK_SUCCESS);
    t->format = f;
    t->type = VK_IMAGE_TYPE_2D;
    t->view_type = VK_IMAGE_VIEW_TYPE_2D;
    t->aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    t->usage = ii.usage;
    t->width = w;
    t->height = h;
    t->depth = t->levels = t->layers = t->samples = 1;
    postfx::run([&](VkCommandBuffer cb) {
        VkImageMemoryBarrier2 b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = t->image;
        b.subresourceRange = {t->aspect, 0, 1, 0, 1};
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.imageMemoryBarrierCount = 1;
        di.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cb, &di);
    });
    return t;
}

inline VkExecTarget target(const VkTexImage* t) {
    VkExecTarget x{};
    x.image = t->image;
    x.format = t->format;
    x.view_type = VK_IMAGE_VIEW_TYPE_2D;
    x.aspect = t->aspect;
    x.layers = 1;
    x.width = t->width;
    x.height = t->height;
    x.samples = 1;
    x.img = t;
    return x;
}

// Bytes into an image (a whole level, tightly packed), recorded on cb with a full barrier after.
inline void upload(VkCommandBuffer cb, const VkTexImage* t, const std::vector<uint8_t>& bytes) {
    static std::vector<astc_gpu::HostBuf> keep;  // until the child ends
    keep.push_back(astc_gpu::host_buffer(bytes.size(), bytes.data()));
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {t->width, t->height, 1};
    vkCmdCopyBufferToImage(cb, keep.back().buf, t->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    postfx::barrier_all(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// An RGBA8 picture of a colour per pixel.
inline std::vector<uint8_t> rgba8(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)>& f) {
    std::vector<uint8_t> b((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const uint32_t c = f(x, y);
            memcpy(&b[((size_t)y * w + x) * 4], &c, 4);
        }
    return b;
}

inline uint16_t half(float v) {
    if (v == 0) return 0;
    int e;
    const float m = std::frexp(v, &e);  // v = m * 2^e, m in [0.5, 1)
    return (uint16_t)(((e + 14) << 10) | ((uint32_t)std::lround((m * 2 - 1) * 1024) & 1023));
}
// An RGBA16F picture, alpha 1.
inline std::vector<uint8_t> rgba16f(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint32_t, float*)>& f) {
    std::vector<uint8_t> b((size_t)w * h * 8);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            float c[4] = {0, 0, 0, 1};
            f(x, y, c);
            for (int k = 0; k < 4; k++) {
                const uint16_t hv = half(c[k]);
                memcpy(&b[((size_t)y * w + x) * 8 + 2 * k], &hv, 2);
            }
        }
    return b;
}

// An image's bytes (bpt a texel).
inline std::vector<uint8_t> read(VkImage img, uint32_t w, uint32_t h, uint32_t bpt) {
    astc_gpu::HostBuf out = astc_gpu::host_buffer((VkDeviceSize)w * h * bpt);
    postfx::run([&](VkCommandBuffer cb) {
        postfx::barrier_all(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, out.buf, 1, &r);
        postfx::barrier_all(cb, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    std::vector<uint8_t> b = astc_gpu::read(out, (VkDeviceSize)w * h * bpt);
    astc_gpu::drop(out);
    return b;
}
// Texel (x, y) of RG16F bytes as two floats.
inline void rg16f_at(const std::vector<uint8_t>& b, uint32_t w, uint32_t x, uint32_t y, float* v) {
    for (int k = 0; k < 2; k++) {
        uint16_t hv;
        memcpy(&hv, &b[((size_t)y * w + x) * 4 + 2 * k], 2);
        v[k] = postfx::half_to_float(hv);
    }
}

// The scene's targets: the G-buffer's 8-bit target (ids), the depth, the light target and an LDR
// target of the scene's size, and the output target when the output is larger.
struct Scene {
    uint32_t w, h;
    VkTexImage *ids, *depth, *light, *ldr, *out = nullptr;
    VkTexImage* ending = nullptr;  // the pass that ends the lit scene draws here
};
inline Scene scene(uint32_t w, uint32_t h, VkFormat out_format = VK_FORMAT_R8G8B8A8_UNORM) {
    Scene s{w, h, tex(VK_FORMAT_R8G8B8A8_UNORM, w, h), tex(VK_FORMAT_D32_SFLOAT, w, h, true),
            tex(VK_FORMAT_R16G16B16A16_SFLOAT, w, h), tex(VK_FORMAT_R8G8B8A8_UNORM, w, h)};
    if ((uint32_t)g_out[0] > w) s.out = tex(out_format, (uint32_t)g_out[0], (uint32_t)g_out[1]);
    s.ending = tex(VK_FORMAT_R8G8B8A8_UNORM, w, h);
    return s;
}

// What a frame does besides the scene's passes.
struct Frame {
    bool cam = true;           // the camera block is found
    bool jitter = false;       // the scene's draws take the jitter
    bool submission_end = true;  // the motion pass at the submission's end (else in the evaluation)
    bool ldr = false;          // an LDR copy of the scene before the output pass (upscaling)
    const VkTexImage* gbuf_ids = nullptr;  // another G-buffer target (its own depth) in place of ids
    std::function<void(VkCommandBuffer)> lit;  // after the light pass opened
    uint64_t fence = 0;        // the submissions' timeline value
};

// A frame's options as set by f.
inline Frame with(const std::function<void(Frame&)>& f) {
    Frame x;
    f(x);
    return x;
}

inline void set_pass(VkExec* ex, const VkTexImage* color, uint32_t ncolor, const VkTexImage* depth) {
    const VkCommandBuffer cb = ex->cb;
    const uint64_t fence = ex->fence;
    *ex = VkExec{};
    ex->cb = cb;
    ex->fence = fence;
    ex->barrier_at = -1;
    ex->pass_ncolor = ncolor;
    ex->pass_w = color ? color->width : depth->width;
    ex->pass_h = color ? color->height : depth->height;
    if (color) ex->color[0] = target(color);
    if (depth) ex->depth = target(depth);
    vk_dlaa_pass(ex);
}

// The frame hook of a present.
inline void present() {
    __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
    vk_dlaa_frame();
}

// One presented frame: the frame hook, then the scene's passes recorded and run in two submissions,
// the first ending after the light pass.
inline void frame(const Scene& s, const Frame& f = {}) {
    present();
    g_cam_on = f.cam;
    // Images are made before the frame's batch is begun: making one runs a batch of its own.
    static VkTexImage* other_depth = nullptr;
    if (f.gbuf_ids && !other_depth)
        other_depth = tex(VK_FORMAT_D32_SFLOAT, f.gbuf_ids->width, f.gbuf_ids->height, true);
    postfx::run([&](VkCommandBuffer cb) {
        auto ex = std::make_unique<VkExec>();
        ex->cb = cb;
        ex->fence = f.fence;
        if (f.gbuf_ids) {
            set_pass(ex.get(), f.gbuf_ids, 3, other_depth);
        } else {
            set_pass(ex.get(), s.ids, 3, s.depth);
        }
        set_pass(ex.get(), s.light, 1, s.depth);
        if (f.lit) f.lit(cb);
        if (f.jitter) {
            VkViewport v{0, 0, (float)s.w, (float)s.h, 0, 1};
            vk_dlaa_viewport(ex.get(), &v);
        }
        ex->ubo[0][2].addr = CAM;
        ex->ubo[0][2].size = 1024;
        vk_dlaa_draw(ex.get());
        if (f.submission_end) vk_dlaa_submission_end(ex.get());
    });
    // The rest of the frame is a submission of its own, as the game's is.
    postfx::run([&](VkCommandBuffer cb) {
        auto ex = std::make_unique<VkExec>();
        ex->cb = cb;
        // A pass of another format at the scene's size ends the lit scene; with upscaling, the
        // next one of an LDR format at that size is the tone-mapped picture DLSS takes.
        set_pass(ex.get(), s.ending, 1, nullptr);
        if (s.out) {
            if (f.ldr) set_pass(ex.get(), s.ldr, 1, nullptr);
            set_pass(ex.get(), s.out, 1, nullptr);
        }
    });
}

// Brings the device up with the fake core (KEZ_DLAA set by the child's settings) and turns DLAA
// on; the camera block's buffer is made.
inline void up() {
    vk_dlaa_core_name = KEZ_NGX_FAKE;
    CHILD_CHECK(vk_init() == 1);
    CHILD_CHECK(vk_dlaa_available() == 1);
    g_snap = astc_gpu::host_buffer(1024);
}

// The settings a case may change with cfg_set: cleared after each.
inline const char* const CASE_SETTINGS[] = {"KEZ_DLSS_PRESET", "KEZ_DLSS_CHAR_MASK"};

// Runs body in this process on lavapipe with validation on and the given settings (a null value
// unsets; the earlier values come back after), its standard error captured, as in_child does in
// a child: exit code 1 when a check failed, 2 when the validation error total rose (the reset
// after it included), else 0. The device comes up in the first case and stays; after each case
// DLAA's state, the settings and this file's switches go back to their start (vk_dlaa_test_reset),
// so each case begins as in a process of its own.
inline ChildRun in_device(const std::vector<std::pair<const char*, const char*>>& env,
                          const std::function<void()>& body) {
    static const bool once = [] {
        plat_setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD);
        plat_setenv("KEZ_VK_VALIDATION", "1");
        plat_setenv("KEZ_PIPELINE_CACHE", (test_run_dir() + "/pipeline-cache.bin").c_str());
        return true;
    }();
    (void)once;
    std::vector<std::pair<const char*, std::string>> saved;
    for (const auto& kv : env) {
        char old[4096];
        const size_t n = plat_getenv(kv.first, old, sizeof old);
        saved.emplace_back(kv.first, n ? std::string(old, n) : std::string());
        plat_setenv(kv.first, kv.second);
    }
    char path[] = "/tmp/kez-dlss-case-XXXXXX";
    const int out = mkstemp(path);
    if (out < 0) return {-1, "mkstemp failed"};
    unlink(path);
    fflush(stderr);
    const int keep = dup(2);
    dup2(out, 2);
    const int failures = child_failures();
    const long before = vk_validation_errors_total();
    body();
    fflush(stderr);
    dup2(keep, 2);
    close(keep);
    vk_dlaa_test_reset();
    for (const char* k : CASE_SETTINGS) cfg_set(k, nullptr);
    for (const auto& kv : saved) plat_setenv(kv.first, kv.second.empty() ? nullptr : kv.second.c_str());
    g_out[0] = 320, g_out[1] = 180;
    g_bias.clear();
    g_cam_on = true;
    const long errors = vk_validation_errors_total() - before;
    ChildRun r{child_failures() > failures ? 1 : errors ? 2 : 0, ""};
    if (errors) r.err = "validation errors: " + std::to_string(errors) + "\n";
    std::string text;
    char buf[4096];
    lseek(out, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    close(out);
    r.err = text + r.err;
    return r;
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace dlss
