// Frame generation (vk_fg.h).
//
// Only the present thread runs this module, and the presenter's release (vk_fg_release) runs
// under the presenter's lock after its device-idle wait, when no picture is being made: F and D
// take no lock. The queue submissions and the device-idle wait before the images are made again
// hold the graphics queue's lock (vk_queue_lock). Four command buffers with their fences let four
// game frames be in flight; a slot is used again only once its fence signalled, so every fence is
// either signalled or has a submission that will signal it.
#include "present/vk_fg.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/cfg.h"
#include "base/png_writer.h"
#include "fg_flow.spv.h"
#include "fg_luma.spv.h"
#include "fg_median.spv.h"
#include "fg_synth.spv.h"
#include "nvn/gfx_vsync.h"
#include "present/gfx_window.h"
#include "present/vk_swapchain.h"
#include "base/log.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_rec.h"
#include "present/vk_kit.h"

namespace {

constexpr int SLOTS = 4;
constexpr int MADE = 9;
constexpr uint64_t FENCE_WAIT_NS = 5'000'000'000ull;
constexpr uint64_t GAP_MAX_NS = 100'000'000ull;
constexpr double LAMBDA = 0.0001, BIAS = 0.003;
// The dump's file names: the folder, '/', a letter, the frame number and ".png".
constexpr size_t PATH_MAX_BYTES = 260;

using Img = VkKitImage;

struct Fg {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkKitLayout layout;
    VkPipeline luma, coarse, fine, full, median, synth;
    VkSampler sampler;
    VkCommandPool pool;
    VkCommandBuffer cb[SLOTS];
    VkFence fence[SLOTS];
    uint64_t n;  // submissions so far; the slot is n % 4
    Img pic[2], lf[2], lq[2], le[2];
    Img fl[6];
    Img made[MADE];
    int w, h;  // of the images, 0 while there are none
    // The pictures' format (pic and made): the game frame's encoding, so that they hold its bytes
    // (R8G8B8A8_SRGB for an sRGB frame, else R8G8B8A8_UNORM). The passes see them through UNORM
    // views: they work on the bytes, whatever the encoding.
    VkFormat enc;
    int fresh;  // the images still need their first layout change
    int laid_out;  // the last recording holds that change
    int cur;    // which of each pair holds the current frame
    int have_prev;
    int nomem_w, nomem_h;
    float lambda, bias;
    uint64_t last_at, interval;
    uint64_t frames, made_total;
    int logged_mult;
    double disp_acc;
};
Fg F;

struct Dump {
    int64_t at;  // first game frame to dump; -1 off, 0 not read yet
    VkKitBuffer buf;
};
Dump D;

const VkFgSeams k_real = {vk_present_refresh_hz, gfx_vsync_hz, vk_queue_submit, vk_fence_wait};
VkFgSeams seams = k_real;

// The setting as a number from 0 to 1 when set, def otherwise ("nan" and "inf" would make every
// cost comparison of the search false; a search cost is a mean difference from 0 to 1).
float penalty(const char* key, double def) { return (float)cfg_real(key, def, 0, 1); }

VkFence new_fence(VkDevice d) {
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence f = VK_NULL_HANDLE;
    if (vkCreateFence(d, &fi, nullptr, &f) != VK_SUCCESS) return VK_NULL_HANDLE;
    return f;
}

// The one set layout (three combined image samplers, one storage image, pushed) and the pipeline
// layout with 16 bytes of push constants.
bool layouts_new() {
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    const VkDescriptorType types[4] = {CIS, CIS, CIS, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    return vk_kit_layout_new(4, types, VK_SHADER_STAGE_COMPUTE_BIT, 16, &F.layout);
}

// The flow shader's seven constants: block size, half patch, search radius, guess, sample
// stride, sub-pixel refinement, guess shift.
struct FlowConsts {
    int32_t v[7];
};
constexpr FlowConsts k_coarse = {{2, 4, 8, 0, 1, 0, 0}};
constexpr FlowConsts k_fine = {{4, 4, 3, 1, 1, 0, 1}};
constexpr FlowConsts k_full = {{16, 4, 2, 1, 2, 1, 0}};

// A pipeline of the shader's words for each of the n constant sets (null: the shader's own).
bool module_pipelines(VkDevice d, const uint32_t* words, size_t bytes, const FlowConsts* const* ks, VkPipeline** outs,
                      int n) {
    VkSpecializationMapEntry e[7];
    for (uint32_t i = 0; i < 7; i++) e[i] = {i, i * 4, 4};
    for (int i = 0; i < n; i++) {
        const VkSpecializationInfo si{7, e, sizeof ks[i]->v, ks[i] ? ks[i]->v : nullptr};
        if (vk_compute_pipeline_spec_new(d, words, bytes, ks[i] ? &si : nullptr, F.layout.layout, outs[i]) !=
            VK_SUCCESS)
            return false;
    }
    return true;
}

bool pipelines_new(VkDevice d) {
    if (!vk_clamp_sampler_new(d, VK_FILTER_LINEAR, &F.sampler)) return false;
    if (vk_command_pool_new(&F.pool) != VK_SUCCESS) {
        F.pool = VK_NULL_HANDLE;
        return false;
    }
    const FlowConsts* none[1] = {nullptr};
    const FlowConsts* flows[3] = {&k_coarse, &k_fine, &k_full};
    VkPipeline* luma[1] = {&F.luma};
    VkPipeline* median[1] = {&F.median};
    VkPipeline* synth[1] = {&F.synth};
    VkPipeline* flow[3] = {&F.coarse, &F.fine, &F.full};
    return module_pipelines(d, k_spv_fg_luma, sizeof k_spv_fg_luma, none, luma, 1) &&
           module_pipelines(d, k_spv_fg_flow, sizeof k_spv_fg_flow, flows, flow, 3) &&
           module_pipelines(d, k_spv_fg_median, sizeof k_spv_fg_median, none, median, 1) &&
           module_pipelines(d, k_spv_fg_synth, sizeof k_spv_fg_synth, none, synth, 1);
}

bool storage_ok(VkFormat f) {
    VkFormatProperties p{};
    vk_format_props(f, &p);
    return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
}

// Pass creation, once until a release.
void init(const VkCtx* c) {
    F.tried = 1;
    F.push = vk_kit_push_fn();
    if (!F.push) {
        rt_log("vk: frame generation off: no VK_KHR_push_descriptor");
        return;
    }
    for (VkFormat f : {VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16G16_SFLOAT})
        if (!storage_ok(f)) {
            rt_log("vk: frame generation off: no storage images of format %d on this GPU", (int)f);
            return;
        }
    if (!layouts_new() || !pipelines_new(c->device)) {
        rt_log("vk: frame generation off: its pipelines could not be created");
        return;
    }
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = F.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = SLOTS;
    if (vkAllocateCommandBuffers(c->device, &ai, F.cb) != VK_SUCCESS) {
        for (VkCommandBuffer& b : F.cb) b = VK_NULL_HANDLE;
        return;
    }
    for (VkFence& f : F.fence)
        if (!(f = new_fence(c->device))) return;
    F.lambda = penalty("KEZ_FG_LAMBDA", LAMBDA);
    F.bias = penalty("KEZ_FG_BIAS", BIAS);
    F.interval = 16'666'666;
    F.ok = 1;
}

// ---- images ----

bool image_new(int w, int h, VkFormat fmt, VkImageUsageFlags extra, Img* out) {
    return vk_kit_image_new((uint32_t)w, (uint32_t)h, fmt,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | extra, out);
}

// A picture in the pictures' format, seen through a UNORM view.
bool picture_new(int w, int h, VkFormat enc, VkImageUsageFlags extra, Img* out) {
    return vk_kit_image_viewed_new((uint32_t)w, (uint32_t)h, enc, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | extra, out);
}

// The 14 working images, then the 9 made ones: in the order they are made.
int all_images(Img** out) {
    int n = 0;
    for (int i = 0; i < 2; i++) {
        out[n++] = &F.pic[i];
        out[n++] = &F.lf[i];
        out[n++] = &F.lq[i];
        out[n++] = &F.le[i];
    }
    for (Img& i : F.fl) out[n++] = &i;
    for (Img& i : F.made) out[n++] = &i;
    return n;
}

void images_free() {
    Img* all[23];
    const int n = all_images(all);
    for (int i = 0; i < n; i++) vk_kit_image_free(all[i]);
    F.w = F.h = 0;
    F.have_prev = 0;
}

bool images_new(int w, int h, VkFormat enc) {
    const int qw = (w + 3) / 4, qh = (h + 3) / 4, gw = (w + 15) / 16, gh = (h + 15) / 16;
    const int cx = (gw + 1) / 2, cy = (gh + 1) / 2;
    const VkImageUsageFlags XFER = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const VkFormat L = VK_FORMAT_R16_SFLOAT, V = VK_FORMAT_R16G16_SFLOAT;
    for (int i = 0; i < 2; i++)
        if (!picture_new(w, h, enc, XFER, &F.pic[i]) || !image_new(w, h, L, 0, &F.lf[i]) ||
            !image_new(qw, qh, L, 0, &F.lq[i]) || !image_new(gw, gh, L, 0, &F.le[i]))
            return false;
    // The flow fields may be copied out (vk_fg_flow's readers).
    for (int i = 0; i < 6; i++)
        if (!image_new(i < 2 ? cx : gw, i < 2 ? cy : gh, V, VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &F.fl[i]))
            return false;
    for (Img& m : F.made)
        if (!picture_new(w, h, enc, VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &m)) return false;
    return true;
}

// ---- recording ----

constexpr VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkPipelineStageFlags2 XFER_STAGE = VK_PIPELINE_STAGE_2_TRANSFER_BIT;

void full_barrier(VkCommandBuffer cb) { vk_kit_full_barrier(cb); }

// One compute pass: a (b and c default to a) sampled, out written, 16 bytes of constants, one
// invocation per output texel, then a full memory barrier.
void pass(VkCommandBuffer cb, VkPipeline pipe, const Img* a, const Img* b, const Img* c, const Img* out,
          const void* constants, int w, int h) {
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    const VkDescriptorImageInfo in[3] = {{F.sampler, a->view, VK_IMAGE_LAYOUT_GENERAL},
                                         {F.sampler, (b ? b : a)->view, VK_IMAGE_LAYOUT_GENERAL},
                                         {F.sampler, (c ? c : a)->view, VK_IMAGE_LAYOUT_GENERAL}};
    const VkDescriptorImageInfo o{VK_NULL_HANDLE, out->view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet wr[4]{};
    for (uint32_t i = 0; i < 4; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = i;
        wr[i].descriptorCount = 1;
        wr[i].descriptorType = i < 3 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        wr[i].pImageInfo = i < 3 ? &in[i] : &o;
    }
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.layout.layout, 0, 4, wr);
    rc_vkCmdPushConstants(cb, F.layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, constants);
    rc_vkCmdDispatch(cb, (uint32_t)(w + 7) / 8, (uint32_t)(h + 7) / 8, 1);
    full_barrier(cb);
}

// ---- the dump ----

void dump_read() {
    const int64_t at = cfg_num("KEZ_FG_DUMP", 0, 0, 1ll << 48, "no frame is dumped");
    D.at = at >= 1 ? at : -1;
}

// Records the copies of the real picture and the first made one into the dump buffer; 1 when
// recorded.
int dump_record(VkCommandBuffer cb, const VkImage* out, int count) {
    const VkDeviceSize px = (VkDeviceSize)F.w * (VkDeviceSize)F.h, need = px * 8;
    if (!D.buf.buf && !vk_kit_buffer_new(need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_KIT_HOST_READ, &D.buf)) {
        D.at = -1;
        return 0;
    }
    if (D.buf.size < need) return 0;
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {(uint32_t)F.w, (uint32_t)F.h, 1};
    rc_vkCmdCopyImageToBuffer(cb, out[count - 1], VK_IMAGE_LAYOUT_GENERAL, D.buf.buf, 1, &r);
    if (count >= 2) {
        r.bufferOffset = px * 4;
        rc_vkCmdCopyImageToBuffer(cb, out[0], VK_IMAGE_LAYOUT_GENERAL, D.buf.buf, 1, &r);
    }
    rec_memory_barrier(cb, XFER_STAGE, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                       VK_ACCESS_2_HOST_READ_BIT);
    return 1;
}

// "<dir>/<letter><frame>.png" into out; false (with a line) when it does not fit.
bool dump_path(char* out, size_t cap, char letter) {
    const char* dir = cfg_value("KEZ_FG_DUMP_DIR");
    if (!*dir) dir = ".";
    const int n = snprintf(out, cap, "%s/%c%llu.png", dir, letter, (unsigned long long)F.frames);
    if (n < 0 || (size_t)n >= cap) {
        rt_log("vk: frame generation: dump path in %s is too long; game frame %llu not written", dir,
               (unsigned long long)F.frames);
        return false;
    }
    return true;
}

// After the submission: the pictures once the GPU has written them.
void dump_write(const VkCtx* c, VkFence fence, int count) {
    if (seams.fence_wait(c->device, fence, FENCE_WAIT_NS) != VK_SUCCESS) {
        rt_log("vk: frame generation: game frame %llu not written: its pictures did not finish in 5 s",
               (unsigned long long)F.frames);
        return;
    }
    char g[PATH_MAX_BYTES], m[PATH_MAX_BYTES];
    if (!dump_path(g, sizeof g, 'g') || !dump_path(m, sizeof m, 'm')) return;
    vmaInvalidateAllocation(c->vma, D.buf.alloc, 0, VK_WHOLE_SIZE);
    const size_t px = (size_t)F.w * (size_t)F.h;
    // Copies for the writer thread, which says why a picture failed; the frame's line is for
    // pictures written.
    PngPicture pics[2]{};
    const int n = count < 2 ? 1 : 2;
    for (int i = 0; i < n; i++) {
        snprintf(pics[i].path, sizeof pics[i].path, "%s", i ? m : g);
        pics[i].w = F.w;
        pics[i].h = F.h;
        pics[i].rgba = (uint8_t*)malloc(px * 4);
        if (pics[i].rgba) memcpy(pics[i].rgba, (const uint8_t*)D.buf.map + px * 4 * (size_t)i, px * 4);
    }
    if (!pics[0].rgba || (n == 2 && !pics[1].rgba)) {
        rt_log("vk: frame generation: game frame %llu not written: out of memory", (unsigned long long)F.frames);
        free(pics[0].rgba);
        free(pics[1].rgba);
        return;
    }
    char line[PATH_MAX_BYTES + 128];
    snprintf(line, sizeof line, "vk: frame generation: game frame %llu written to %s (interval %.1f ms)",
             (unsigned long long)F.frames, g, (double)F.interval / 1e6);
    png_queue_write(pics, n, line);
}

bool monitor_mode(const char* mode) { return strcmp(mode, "monitor") == 0 || strcmp(mode, "auto") == 0; }

}  // namespace

int vk_fg_multiplier(const char* mode, double refresh, int game, double* acc, int advance) {
    if (strcmp(mode, "off") == 0) return 0;
    if (game <= 0) game = 60;
    long m;
    if (strcmp(mode, "unlimited") == 0) {
        m = 10;
    } else if (strcmp(mode, "120") == 0) {
        const long b = (game + 119) / game;
        m = b;
        if (refresh > 0) {
            const long r = (long)(refresh / game + 0.03);
            m = r < b ? r : b;
        }
    } else if (monitor_mode(mode)) {
        if (refresh <= 0) {
            m = 2;
        } else if (refresh <= 62) {
            m = 1;
        } else if (advance) {
            const double r = refresh / game + *acc;
            m = (long)std::floor(r + 0.000001);
            if (m < 1) m = 1;
            *acc = r - (double)m;
        } else {
            m = std::lround(refresh / game);
        }
    } else {
        // atoi's number, without its undefined overflow.
        m = strtol(mode, nullptr, 10);
    }
    return m < 1 ? 1 : m > 10 ? 10 : (int)m;
}

int vk_fg_record(VkCommandBuffer cb, VkImage src, VkFormat fmt, int sw, int sh, const int* crop, int made,
                 VkImage out[10], VkFormat* out_fmt, int* ow, int* oh) {
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    if (!F.tried) init(c);
    if (!F.ok) return 0;

    // The presenter's own rectangle: a crop that leaves nothing shows the whole picture there (with
    // its line), and here too.
    int rect[4];
    gfx_crop_rect(sw, sh, crop, rect);
    const int x = rect[0], y = rect[1], w = rect[2], h = rect[3];
    if (w <= 0 || h <= 0) return 0;

    const VkFormat enc = vk_format_srgb8(fmt) ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    if (!F.w || F.w != w || F.h != h || F.enc != enc) {
        if (w == F.nomem_w && h == F.nomem_h) return 0;
        vk_device_idle(c->device);
        images_free();
        if (!images_new(w, h, enc)) {
            rt_log("vk: frame generation: no memory for its %dx%d images; off until the size changes", w, h);
            images_free();
            F.nomem_w = w;
            F.nomem_h = h;
            return 0;
        }
        F.w = w;
        F.h = h;
        F.enc = enc;
        F.nomem_w = F.nomem_h = 0;
        F.fresh = 1;
        F.cur = 0;
        rt_log("vk: frame generation: %dx%d pictures, %ux%u vectors", w, h, (unsigned)(w + 15) / 16,
               (unsigned)(h + 15) / 16);
    }

    const int k = F.have_prev ? (made < MADE ? (made > 0 ? made : 0) : MADE) : 0;
    const int cur = F.cur, prev = cur ^ 1;
    if (F.fresh) {
        Img* all[23];
        const int n = all_images(all);
        VkKitChange b[23];
        for (int i = 0; i < n; i++)
            b[i] = {all[i]->img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0, ALL,
                    VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};
        vk_kit_barriers(cb, b, (uint32_t)n);
        F.fresh = 0;
        F.laid_out = 1;
    }

    // The game frame into pic[cur], its bytes kept: the blit converts between encodings, and the
    // picture has the frame's.
    full_barrier(cb);
    const VkImageLayout G = VK_IMAGE_LAYOUT_GENERAL;
    vk_kit_barrier(cb, src, G, G, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, XFER_STAGE, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkImageBlit bl{};
    bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bl.dstSubresource = bl.srcSubresource;
    bl.srcOffsets[0] = {x, y, 0};
    bl.srcOffsets[1] = {x + w, y + h, 1};
    bl.dstOffsets[1] = {w, h, 1};
    rc_vkCmdBlitImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, F.pic[cur].img, VK_IMAGE_LAYOUT_GENERAL, 1, &bl,
                      VK_FILTER_NEAREST);
    vk_kit_barrier(cb, src, G, G, XFER_STAGE, 0, ALL, 0);
    full_barrier(cb);

    // The luma pyramid, always: the next frame's previous one.
    const int qw = (w + 3) / 4, qh = (h + 3) / 4, gw = (w + 15) / 16, gh = (h + 15) / 16;
    const int cx = (gw + 1) / 2, cy = (gh + 1) / 2;
    const int32_t colour[4] = {1, 1, 0, 0}, down[4] = {0, 4, 0, 0};
    pass(cb, F.luma, &F.pic[cur], nullptr, nullptr, &F.lf[cur], colour, w, h);
    pass(cb, F.luma, &F.lf[cur], nullptr, nullptr, &F.lq[cur], down, qw, qh);
    pass(cb, F.luma, &F.lq[cur], nullptr, nullptr, &F.le[cur], down, gw, gh);

    if (k > 0) {
        const float k16[4] = {16, F.lambda, F.bias, 0}, k4[4] = {4, F.lambda, F.bias, 0},
                    k1[4] = {1, F.lambda, F.bias, 0}, none[4] = {0, 0, 0, 0};
        pass(cb, F.coarse, &F.le[prev], &F.le[cur], nullptr, &F.fl[0], k16, cx, cy);
        pass(cb, F.median, &F.fl[0], nullptr, nullptr, &F.fl[1], none, cx, cy);
        pass(cb, F.fine, &F.lq[prev], &F.lq[cur], &F.fl[1], &F.fl[2], k4, gw, gh);
        pass(cb, F.median, &F.fl[2], nullptr, nullptr, &F.fl[3], none, gw, gh);
        pass(cb, F.full, &F.lf[prev], &F.lf[cur], &F.fl[3], &F.fl[4], k1, gw, gh);
        pass(cb, F.median, &F.fl[4], nullptr, nullptr, &F.fl[5], none, gw, gh);
        for (int j = 0; j < k; j++) {
            const float t[4] = {(float)(j + 1) / (float)(k + 1), 1.0f / (16.0f * (float)gw), 1.0f / (16.0f * (float)gh),
                                0};
            pass(cb, F.synth, &F.pic[prev], &F.pic[cur], &F.fl[5], &F.made[j], t, w, h);
        }
    }
    for (int j = 0; j < k; j++) out[j] = F.made[j].img;
    out[k] = F.pic[cur].img;
    *out_fmt = enc;
    *ow = w;
    *oh = h;
    F.have_prev = 1;
    F.cur = prev;
    return k + 1;
}

int vk_fg_frame(VkImage src, VkFormat fmt, int sw, int sh, const int* crop, uint64_t at, VkImage out[10],
                VkFormat* out_fmt, int* pw, int* ph, uint64_t* step) {
    const int valid = F.last_at != 0 && at > F.last_at && at - F.last_at <= GAP_MAX_NS;
    if (valid) {
        const uint64_t gap = at - F.last_at, e = gap > 4'000'000 ? gap : 4'000'000;
        F.interval = F.interval ? (e + 7 * F.interval) / 8 : e;
    }
    F.last_at = at;

    const char* mode = cfg_word("KEZ_FRAMEGEN");
    const double refresh = seams.refresh_hz();
    const int game = seams.game_hz() > 0 ? seams.game_hz() : 60;
    const int m = vk_fg_multiplier(mode, refresh, game, &F.disp_acc, 1);
    if (m <= 1) {
        if (F.logged_mult > 1) rt_log("vk: frame generation paused (%s)", "off");
        F.logged_mult = m;
        F.have_prev = 0;
        F.disp_acc = 0;
        return 0;
    }
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    if (!F.tried) init(c);
    if (!F.ok) return 0;
    if (!valid) F.have_prev = 0;

    const int slot = (int)(F.n % SLOTS);
    F.n++;
    if (seams.fence_wait(c->device, F.fence[slot], FENCE_WAIT_NS) != VK_SUCCESS) {
        rt_log("vk: frame generation: fence wait timed out");
        return 0;
    }
    const VkCommandBuffer cb = F.cb[slot];
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    F.laid_out = 0;
    const int count = vk_fg_record(cb, src, fmt, sw, sh, crop, m - 1, out, out_fmt, pw, ph);
    if (count == 0) {
        vkEndCommandBuffer(cb);
        return 0;
    }

    if (D.at == 0) dump_read();
    const int dumped = D.at > 0 && F.frames >= (uint64_t)D.at && F.frames < (uint64_t)D.at + 4 &&
                       dump_record(cb, out, count);

    vkEndCommandBuffer(cb);
    vkResetFences(c->device, 1, &F.fence[slot]);
    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cb;
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    vk_queue_lock();
    const VkResult r = seams.submit(c->gfx_queue, 1, &si, F.fence[slot]);
    vk_queue_unlock();
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        rt_log("vk: frame generation: submit failed (%d)", (int)r);
        F.have_prev = 0;
        // The images' first layout change never ran: the next recording makes it.
        if (F.laid_out) F.fresh = 1;
        // The reset fence would never signal: its slot's next frame would wait 5 s and give up,
        // every fourth frame for good. Made again signalled (nothing was submitted with it).
        vkDestroyFence(c->device, F.fence[slot], nullptr);
        F.fence[slot] = new_fence(c->device);
        if (!F.fence[slot]) F.ok = 0;
        return 0;
    }
    if (dumped) dump_write(c, F.fence[slot], count);

    if (monitor_mode(mode) && refresh > 62)
        *step = (uint64_t)std::floor(1e9 / refresh);
    else
        *step = 1'000'000'000ull / (uint64_t)game / (uint64_t)count;

    F.frames++;
    F.made_total += (uint64_t)(count - 1);
    const bool periodic = F.frames % 1800 == 0;
    if (monitor_mode(mode) ? F.logged_mult == 0 || periodic : m != F.logged_mult || periodic)
        rt_log("vk: frame generation %dx: game frame every %.1f ms, %llu frames made over %llu game frames", m,
               (double)F.interval / 1e6, (unsigned long long)F.made_total, (unsigned long long)F.frames);
    F.logged_mult = m;
    return count;
}

void vk_fg_release() {
    const VkCtx* c = vk_ctx();
    if (!c || !F.tried) {
        F = Fg{};
        return;
    }
    const VkDevice d = c->device;
    vk_kit_buffer_free(&D.buf);
    D = Dump{};
    images_free();
    const VkPipeline pipes[6] = {F.luma, F.coarse, F.fine, F.full, F.median, F.synth};
    vk_kit_pipelines_free(pipes, 6);
    for (VkFence f : F.fence)
        if (f) vkDestroyFence(d, f, nullptr);
    if (F.pool) vkDestroyCommandPool(d, F.pool, nullptr);
    if (F.sampler) vkDestroySampler(d, F.sampler, nullptr);
    vk_kit_layout_free(&F.layout);
    F = Fg{};
}

int vk_fg_wanted() { return strcmp(cfg_word("KEZ_FRAMEGEN"), "off") != 0; }

int vk_fg_uneven() {
    const char* mode = cfg_word("KEZ_FRAMEGEN");
    if (strcmp(mode, "off") == 0 || monitor_mode(mode) || cfg_bool("KEZ_VRR") || F.frames == 0) return 0;
    const double refresh = seams.refresh_hz();
    const int game = seams.game_hz() > 0 ? seams.game_hz() : 60;
    double acc = F.disp_acc;
    const int m = vk_fg_multiplier(mode, refresh, game, &acc, 0);
    if (m <= 1 || refresh <= 0) return 0;
    const double r = refresh / ((double)m * game), whole = std::round(r);
    return r < 0.97 || std::fabs(r - whole) >= 0.03 * whole;
}

VkImage vk_fg_flow(int level, int* gw, int* gh) {
    if (level < 0 || level > 5) return VK_NULL_HANDLE;
    int x = (F.w + 15) / 16, y = (F.h + 15) / 16;
    if (level < 2) {
        x = (x + 1) / 2;
        y = (y + 1) / 2;
    }
    if (gw) *gw = x;
    if (gh) *gh = y;
    return F.fl[level].img;
}

void vk_fg_seams(const VkFgSeams* s) {
    seams.refresh_hz = s && s->refresh_hz ? s->refresh_hz : k_real.refresh_hz;
    seams.game_hz = s && s->game_hz ? s->game_hz : k_real.game_hz;
    seams.submit = s && s->submit ? s->submit : k_real.submit;
    seams.fence_wait = s && s->fence_wait ? s->fence_wait : k_real.fence_wait;
}
