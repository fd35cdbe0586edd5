// DLSS's evaluation (see vk_dlaa_eval.h). Everything here runs under the module's lock
// (vk_dlaa_int.h), on the thread that replays a submission, but for the object-motion queries,
// which read atomic fields.
#include "present/vk_dlaa_eval.h"

#include <cmath>
#include <cstring>
#include <cwchar>

#include "base/cfg.h"
#include "base/link.h"
#include "base/log.h"
#include "dlaa_mask.spv.h"
#include "dlaa_mv.spv.h"
#include "base/rt.h"
#include "platform/platform.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_mvobj.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/replay/vk_usnap.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_dlaa.h"
#include "present/vk_dlaa_int.h"
#include "present/vk_kit.h"

using namespace vk_dlaa_int;

// ---- work images, motion vectors, masks and the evaluation ----

namespace {

// These are VkFormat numbers, cast back to VkFormat where they are used: 9 is VK_FORMAT_R8_UNORM,
// the format size_for and mask_snapshot give the mask images, and 83 is VK_FORMAT_R16G16_SFLOAT,
// the format of the motion vectors.
constexpr int F_R8 = 9, F_RG16F = 83;
constexpr VkPipelineStageFlags2 ALL_CMDS = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;

// The record NGX reads for each image (its Vulkan resource description).
struct NgxImageView {
    VkImageView view;
    VkImage image;
    VkImageSubresourceRange range;
    VkFormat format;
    uint32_t width, height;
};
struct NgxBufferInfo {
    VkBuffer buffer;
    uint32_t bytes;
};
// A tagged union: type 0 selects res.image, which is how resource() fills it. NGX reads the bytes
// directly, so the order and width of the fields are a binary contract and may not be rearranged.
struct NgxResourceVK {
    union {
        NgxImageView image;
        NgxBufferInfo buffer;
    } res;
    int32_t type;  // 0 image
    bool rw;       // NGX writes it
};
// The offsets follow from the 64-bit layout: two 8-byte handles end at 16, the range's five 32-bit
// fields end at 36, the format ends at 40, and width and height end at 48. The outer record puts
// type at 48 and rw at 52, then pads to 56 for 8-byte alignment.
static_assert(sizeof(NgxImageView) == 48 && offsetof(NgxImageView, range) == 16 &&
              offsetof(NgxImageView, format) == 36 && offsetof(NgxImageView, width) == 40);
static_assert(sizeof(NgxResourceVK) == 56 && offsetof(NgxResourceVK, type) == 48 && offsetof(NgxResourceVK, rw) == 52);

// The reactive mask's snapshot slots.
struct Snap {
    uint32_t w, h;
    VkFormat f;
    VkKitImage before, mask;
    // The value of R.tick when the slot was last chosen; with all slots taken, mask_snapshot
    // evicts the one with the smallest value.
    uint64_t used;
};
struct Reactive {
    Snap s[3];
    // The snapshot waiting for this frame's evaluation. mask_snapshot sets it as its last step and
    // mask_pass clears it on taking it, so a copy serves one evaluation at most.
    Snap* cur;
    VkKitLayout layout;
    VkPipeline pipe;
    // Both start at -1, meaning not asked yet. ok then becomes 0 for a setup that failed, which is
    // not tried again, or 1 for a pipeline ready to use.
    int ok = -1, knob = -1;
    uint64_t made, missed, tick;
    VkImage shown;  // the mask made for this frame's evaluation
};
Reactive R;

// GPU and CPU timings of the passes ("DLAA_TIMES").
struct Times {
    // -1 means the knob has not been read; times_on settles it to 0 or to the knob's value.
    int on = -1;
    VkQueryPool pool;
    uint32_t slot;
    // Set once a slot holds the motion pass's timestamps, so that times_advance does not ask for
    // results of queries that were never written.
    int used[8];
    double gpu[3];
    // frames keeps counting for the whole run, while the three CPU sums, like gpu, are cleared
    // after each report of 600 timed frames.
    uint64_t frames, cpu_drain, cpu_ngx, cpu_mv;
};
Times T;

int g_mv_knob = -1, g_mvdebug = -1, g_maskdebug = -1, g_objmv = -1;

void full_barrier(VkCommandBuffer cb) { vk_kit_full_barrier(cb); }

// Turns DLAA off by one flag and frees nothing; eval_reset does the freeing. The store is atomic
// because vk_mvprev_on and vk_dlaa_prev_camera read the flag without the lock.
void fail(const char* what, uint32_t code) {
    rt_log("dlaa: %s failed (%08x): DLAA off for this run", what, code);
    __atomic_store_n(&D.failed, 1, __ATOMIC_RELAXED);
}

int mv_knob() {
    if (g_mv_knob < 0) g_mv_knob = rt_knob("DLAA_MV", "1");
    return g_mv_knob;
}

// A device-idle wait, under the queue lock as every wait on the graphics queue is; the recorder
// first makes what it holds, which may name what is about to go.
void idle_wait(const VkCtx* c) {
    rec_drain();
    vk_device_idle(c->device);
}

// Returns a size slot to its empty state. The GPU must be idle before the images and the feature
// go, since commands already submitted may still use them. The final assignment nulls out.img,
// which is what size_for takes as the sign of a free slot.
void free_size(Size* e) {
    const VkCtx* c = vk_ctx();
    if (c) {
        idle_wait(c);
        for (VkKitImage* im : {&e->out, &e->mv, &e->mask, &e->chars[0], &e->chars[1]}) vk_kit_image_free(im);
    }
    if (e->feat && N.release) N.release(e->feat);
    *e = Size{};
}

// Moves new images to the GENERAL layout, where they stay for every later use here. The old layout
// is given as UNDEFINED, which lets the driver discard the contents, so it suits only images with
// nothing worth keeping. The array holds five entries, so n may not exceed 5.
void to_general(VkCommandBuffer cb, const VkImage* imgs, int n) {
    const VkAccessFlags2 RW = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkKitChange b[5];
    for (int i = 0; i < n; i++)
        b[i] = {imgs[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, ALL_CMDS, RW, ALL_CMDS, RW};
    vk_kit_barriers(cb, b, (uint32_t)n);
}

// Finds the work images for one pair of input and output sizes, or makes them. An exact match
// comes first, then an empty slot, then the slot whose last evaluation is the oldest. Returns null
// when an image cannot be created. The layout changes of new images are recorded into cb, so the
// caller must use them in cb or later.
Size* size_for(VkCommandBuffer cb, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh) {
    for (Size& s : D.sizes)
        if (s.w == w && s.h == h && s.ow == ow && s.oh == oh && s.w) return &s;
    Size* e = nullptr;
    for (Size& s : D.sizes)
        if (!s.out.img) {
            e = &s;
            break;
        }
    if (!e) {
        e = &D.sizes[0];
        for (Size& s : D.sizes)
            if (s.used < e->used) e = &s;
        // The evicted slot is filled again at the same address. If D.last still pointed there,
        // eval_record would compare equal and take the new, empty images for those of the previous
        // frame.
        if (e == D.last) D.last = nullptr;
        free_size(e);
    }
    const VkImageUsageFlags OUT = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    const VkImageUsageFlags MASK = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (!vk_kit_image_new(ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT, OUT, &e->out) ||
        !vk_kit_image_new(w, h, VK_FORMAT_R16G16_SFLOAT, OUT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, &e->mv) ||
        // The bias mask may also be copied out, for inspection.
        !vk_kit_image_new(w, h, VK_FORMAT_R8_UNORM, MASK | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &e->mask) ||
        !vk_kit_image_new(w, h, VK_FORMAT_R8_UNORM, MASK, &e->chars[0]) ||
        !vk_kit_image_new(w, h, VK_FORMAT_R8_UNORM, MASK, &e->chars[1]))
        return nullptr;
    const VkImage all[5] = {e->out.img, e->mv.img, e->mask.img, e->chars[0].img, e->chars[1].img};
    to_general(cb, all, 5);
    e->w = w;
    e->h = h;
    e->ow = ow;
    e->oh = oh;
    return e;
}

// A view of the one level and layer of the depth target that the scene drew to, limited to the
// depth aspect because a sampled view may not combine depth and stencil.
VkImageView depth_view() {
    return vk_exec_target_view(D.depth.img, D.depth.format, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_DEPTH_BIT,
                               D.depth.level, D.depth.base_layer, 1, 0);
}

// ---- timings ----

int times_on() {
    // Reads the knob and makes the query pool on first use. A missing device or a failed pool
    // settles the answer at 0, so the other timing functions can rely on T.pool whenever this
    // returns nonzero.
    if (T.on >= 0) return T.on;
    T.on = rt_knob("DLAA_TIMES", "0");
    const VkCtx* c = vk_ctx();
    if (!T.on || !c) return T.on = 0;
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Eight slots of five timestamps each: marks 0 to 2 surround the two motion steps and marks 3
    // and 4 surround the DLSS evaluation.
    qi.queryCount = 40;
    if (vkCreateQueryPool(c->device, &qi, nullptr, &T.pool) != VK_SUCCESS) {
        rt_log("dlaa: the timing queries could not be made: no DLAA times");
        T.on = 0;
    }
    return T.on;
}

void times_mark(VkCommandBuffer cb, uint32_t which) {
    if (!times_on()) return;
    // The slot picks a run of five queries and which the place in it: slot 3, mark 2 is query 17.
    // A query has to be reset before it is written, which times_advance records for the whole
    // slot.
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, T.pool, 5 * T.slot + which);
}

double ms_of(uint64_t ns) { return (double)ns / 1e6; }

// The next slot: the timestamps it holds from eight frames ago are added up when ready.
void times_advance(VkCommandBuffer cb) {
    if (!times_on()) return;
    const VkCtx* c = vk_ctx();
    T.slot = (T.slot + 1) % 8;
    if (T.used[T.slot]) {
        uint64_t t[5];
        // There is no wait flag, so the call fails unless all five timestamps are ready, and that
        // slot's times are then dropped instead of stalling the replay.
        if (vkGetQueryPoolResults(c->device, T.pool, 5 * T.slot, 5, sizeof t, t, 8, VK_QUERY_RESULT_64_BIT) ==
            VK_SUCCESS) {
            // timestampPeriod is in nanoseconds a tick, so k turns ticks into milliseconds: with a
            // period of 1, a difference of 2,500,000 ticks adds 2.5 ms. The gap between marks 2
            // and 3 is left out, as it belongs to none of the three passes reported.
            const double k = (double)c->props.limits.timestampPeriod / 1e6;
            T.gpu[0] += (double)(t[1] - t[0]) * k;
            T.gpu[1] += (double)(t[2] - t[1]) * k;
            T.gpu[2] += (double)(t[4] - t[3]) * k;
            if (++T.frames % 600 == 0) {
                rt_log("dlaa times: gpu camera motion %.3f ms, object motion %.3f ms, DLSS %.3f ms (%llu frames "
                       "timed); cpu: recorder drain %.3f ms, NGX evaluate %.3f ms, motion pass recording %.3f ms",
                       T.gpu[0] / 600, T.gpu[1] / 600, T.gpu[2] / 600, (unsigned long long)T.frames,
                       ms_of(T.cpu_drain) / 600, ms_of(T.cpu_ngx) / 600, ms_of(T.cpu_mv) / 600);
                T.gpu[0] = T.gpu[1] = T.gpu[2] = 0;
                T.cpu_drain = T.cpu_ngx = T.cpu_mv = 0;
            }
        }
    }
    // The slot counts as empty until mv_pass has written its marks. The reset is recorded into the
    // same command buffer before mark 0, so the GPU sees reset and write in that order.
    T.used[T.slot] = 0;
    rc_vkCmdResetQueryPool(cb, T.pool, 5 * T.slot, 5);
    times_mark(cb, 0);
}

// ---- the motion pass ----

int mv_setup() {
    // Makes what the motion pass keeps between frames and returns 0 at the first failure. Objects
    // made before a failure stay in D, where eval_reset finds them. D.push and D.mv_samp are also
    // used by the reactive mask pass.
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    D.push = vk_kit_push_fn();
    if (!D.push) return 0;
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, SI = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                           UB = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    // The binding order must agree with the writes in mv_pass, which repeats this list. The 24
    // bytes of push constants are the six floats sent there.
    const VkDescriptorType kinds[7] = {CIS, SI, UB, CIS, SI, SI, SI};
    if (!vk_kit_layout_new(7, kinds, VK_SHADER_STAGE_COMPUTE_BIT, 24, &D.mv_layout)) return 0;
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(c->device, &si, nullptr, &D.mv_samp) != VK_SUCCESS) return 0;
    // 8192 bytes are the 16 slots of 512 that ring_slot hands out. The 2048 bytes of D.cam are two
    // camera blocks of 1024, used in turn so that the last camera survives while the next one is
    // copied.
    if (!vk_kit_buffer_new(8192, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_KIT_HOST_WRITE, &D.mvm) ||
        !vk_kit_buffer_new(2048, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_KIT_DEVICE,
                           &D.cam))
        return 0;
    // The handle is stored a second time on its own because vk_dlaa_prev_camera reads it
    // atomically from threads that do not hold the lock.
    __atomic_store_n(&D.camb, D.cam.buf, __ATOMIC_RELAXED);
    // One shader in three variants by two boolean constants: 0 has both off, 1 has the first on, 2
    // has both on. mv_pass takes 0 without the ID image, 1 with it, and 2 when it also has the
    // previous pass's character image.
    for (uint32_t v = 0; v < 3; v++) {
        const VkBool32 on[2] = {v > 0 ? VK_TRUE : VK_FALSE, v > 1 ? VK_TRUE : VK_FALSE};
        const VkSpecializationMapEntry map[2] = {{0, 0, sizeof(VkBool32)}, {1, sizeof(VkBool32), sizeof(VkBool32)}};
        const VkSpecializationInfo spec{2, map, sizeof on, on};
        if (vk_compute_pipeline_spec_new(c->device, k_spv_dlaa_mv, sizeof k_spv_dlaa_mv, &spec, D.mv_layout.layout,
                                         &D.mv_pipe[v]) != VK_SUCCESS)
            return 0;
    }
    return 1;
}

// The ring slot of this pass. A slot is written again 16 passes later; should the GPU not have
// passed the submission that last read it, the write waits for it (counted: it should not happen).
uint8_t* ring_slot(uint64_t fence, uint32_t* offset) {
    // The counter runs on and the remainder picks the slot: the 18th pass has counter 17, so slot
    // 1 at offset 512.
    const uint32_t s = D.mvm_slot++ % 16;
    const uint64_t f = D.mvm_fence[s];
    // Zero means the slot was never used. The slot's fence is also skipped when it equals this
    // submission's own, because waiting for work that is still being recorded would never end.
    if (f && f != fence && vk_sync_fence_done() < f) {
        D.ring_waits++;
        if (D.ring_waits == 1 || D.ring_waits == 100 || D.ring_waits == 10000)
            rt_log("dlaa: a reprojection slot came round before the GPU read it (%llu times): waited",
                   (unsigned long long)D.ring_waits);
        vk_sync_fence_wait(f, ~0ull);
    }
    D.mvm_fence[s] = fence;
    *offset = s * 512;
    return (uint8_t*)D.mvm.map + s * 512;
}

// Writes this frame's motion vectors into e->mv: first the motion of the camera by a compute pass,
// then that of objects on top. Returns 0 when there is nothing to reproject from, and the caller
// must then clear the vectors. masked reports whether e->mask was written too. Each call moves the
// camera history on by one step, so it should run once a frame.
int mv_pass(VkExec* ex, Size* e, VkImageView zv, float jx, float jy, float bias, int* masked) {
    *masked = 0;
    const uint32_t w = e->w, h = e->h;
    if (D.mv_ok < 0) {
        D.mv_ok = mv_setup();
        if (!D.mv_ok) rt_log("dlaa: the motion-vector pass could not be set up: DLAA runs with zero motion");
    }
    VkDescriptorBufferInfo cam{};
    // Without a camera the stored one is forgotten as well, so that the next frame does not
    // reproject across the gap. The character history ends for the same reason.
    if (!D.mv_ok || !D.cam_addr || !vk_usnap_find(D.cam_addr, 1024, 4, &cam)) {
        D.mv_none++;
        rt_store_relaxed(&D.cam_prev_ok, 0);
        e->chars_ok = 0;
        return 0;
    }
    const VkCommandBuffer cb = ex->cb;
    const uint8_t* bytes = vk_usnap_bytes(D.cam_addr, 64);
    double C[16], Ci[16], M[16];
    int invertible = 0;
    // Read before the store further down replaces it: this copy speaks of the last frame's camera,
    // the stored value of the one for the next frame.
    const int prev_ok = D.cam_prev_ok;
    if (bytes) {
        for (int i = 0; i < 16; i++) {
            float f;
            memcpy(&f, bytes + 4 * i, 4);
            C[i] = f;
        }
        // M is the previous matrix times the inverse of the present one. For a point x, M applied
        // to C x gives the previous matrix times x, which is where the point was a frame ago. The
        // work is done in double precision and narrowed to float only for the shader.
        if (prev_ok && vk_dlaa_invert(C, Ci)) {
            invertible = 1;
            for (int r = 0; r < 4; r++)
                for (int k = 0; k < 4; k++) {
                    double v = 0;
                    for (int j = 0; j < 4; j++) v += D.cam_prev[4 * r + j] * Ci[4 * j + k];
                    M[4 * r + k] = v;
                }
        }
    }
    // The present camera goes into block cam_slot and the slot then flips, so cam_slot ^ 1 always
    // names the newest copy. With slot 0, the copy lands at offset 0, cam_slot becomes 1, and
    // vk_dlaa_prev_camera hands out block 0 to the draws of the next frame.
    const VkBufferCopy copy{cam.offset, (VkDeviceSize)D.cam_slot * 1024, 1024};
    rc_vkCmdCopyBuffer(cb, cam.buffer, D.camb, 1, &copy);
    full_barrier(cb);
    rt_store_relaxed(&D.cam_slot, D.cam_slot ^ 1);
    rt_store_relaxed(&D.cam_prev_ok, bytes != nullptr);
    if (bytes) memcpy(D.cam_prev, C, sizeof C);
    // This exit comes after the camera was saved, so a first frame makes no vectors but leaves the
    // next one a camera to start from. A matrix that cannot be inverted ends here too.
    if (!bytes || !prev_ok || !invertible) {
        e->chars_ok = 0;
        return 0;
    }

    uint32_t off;
    uint8_t* slot = ring_slot(ex->fence, &off);
    float blk[16];
    for (int i = 0; i < 16; i++) blk[i] = (float)M[i];
    memcpy(slot, blk, sizeof blk);
    // Makes the CPU's write visible to the GPU where the mapped memory is not coherent; only the
    // 64 bytes written need it.
    vmaFlushAllocation(vk_ctx()->vma, D.mvm.alloc, off, sizeof blk);

    // The ID image is used only if it matches the work images pixel for pixel, since the shader
    // gets just one size for all of them.
    const int use = bias > 0 && D.ids_ok && D.ids.image && D.ids.img && !D.ids.is3d && D.ids.width == w &&
                    D.ids.height == h;
    // The shader's layout has a binding for the IDs in every variant, so the mask's own view fills
    // it when there is no ID image and variant 0 is bound.
    VkImageView ids = e->mask.view;
    if (use) {
        ids = vk_exec_target_view(D.ids.img, D.ids.format, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT,
                                  D.ids.level, D.ids.base_layer, 1, 0);
        *masked = 1;
    } else {
        bias = 0;
    }
    times_advance(cb);

    // The character image of the last pass counts only if that pass wrote one for this same size
    // slot; otherwise the variant without history is bound.
    const int carry = use && e->chars_ok;
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, D.mv_pipe[use ? 1 + carry : 0]);
    const VkImageLayout G = VK_IMAGE_LAYOUT_GENERAL;
    // The last two entries are the pair of character images. With chars_cur 0, chars[1] sits at
    // binding 5 and chars[0] at binding 6; the flip at the end then makes chars[1] the current
    // one, which the next pass binds at 6.
    const VkDescriptorImageInfo ii[6] = {{D.mv_samp, zv, G},
                                         {VK_NULL_HANDLE, e->mv.view, G},
                                         {D.mv_samp, ids, G},
                                         {VK_NULL_HANDLE, e->mask.view, G},
                                         {VK_NULL_HANDLE, e->chars[e->chars_cur ^ 1].view, G},
                                         {VK_NULL_HANDLE, e->chars[e->chars_cur].view, G}};
    const VkDescriptorBufferInfo block{D.mvm.buf, off, sizeof blk};
    VkWriteDescriptorSet wr[7]{};
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, SI = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                           UB = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    const VkDescriptorType kinds[7] = {CIS, SI, UB, CIS, SI, SI, SI};
    // Maps each binding to its entry in ii; -1 marks binding 2, the uniform buffer with the
    // matrix.
    const int img_of[7] = {0, 1, -1, 2, 3, 4, 5};
    for (uint32_t i = 0; i < 7; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = i;
        wr[i].descriptorCount = 1;
        wr[i].descriptorType = kinds[i];
        if (img_of[i] >= 0)
            wr[i].pImageInfo = &ii[img_of[i]];
        else
            wr[i].pBufferInfo = &block;
    }
    rec_push(D.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, D.mv_layout.layout, 0, 7, wr);
    const float pc[6] = {(float)w, (float)h, jx, jy, bias, carry ? 1.0f : 0.0f};
    rc_vkCmdPushConstants(cb, D.mv_layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    // Rounded up so that a partial group still covers the edge: 1920x1080 gives 60 by 135 groups,
    // and a width of 1921 gives 61.
    rc_vkCmdDispatch(cb, (w + 31) / 32, (h + 7) / 8, 1);  // four pixels of a row an invocation
    full_barrier(cb);
    times_mark(cb, 1);
    ex->recorded += 4;

    const uint64_t t0 = plat_now_ns();
    // Object motion goes into the same image as the camera's vectors, so it has to follow the
    // dispatch and its barrier. Another barrier is needed only when it reports that it recorded
    // something.
    if (vk_mvobj_execute(ex, D.cam_addr, e->mv.view, zv, D.depth.format, w, h)) full_barrier(cb);
    if (times_on()) {
        T.cpu_mv += plat_now_ns() - t0;
        times_mark(cb, 2);
        T.used[T.slot] = 1;
    }
    D.mv_frames++;
    // The pair is flipped only when the pass wrote a character image. A frame without one ends the
    // history, so the next masked frame starts afresh.
    if (use) {
        e->chars_cur ^= 1;
        e->chars_ok = 1;
        D.masked++;
    } else {
        e->chars_ok = 0;
    }
    return 1;
}

// ---- the reactive mask ----

int mask_init() {
    if (R.knob < 0) R.knob = rt_knob("DLSS_REACTIVE", "0");
    if (!R.knob) return 0;
    if (R.ok >= 0) return R.ok;
    // Set before the attempt, so a failure is remembered and logged once instead of being repeated
    // each frame.
    R.ok = 0;
    const VkCtx* c = vk_ctx();
    int ok = c != nullptr;
    if (ok) {
        const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        const VkDescriptorType types[3] = {CIS, CIS, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
        // The 16 bytes are the four floats mask_pass pushes, and the three types are its bindings
        // in order.
        ok = vk_kit_layout_new(3, types, VK_SHADER_STAGE_COMPUTE_BIT, 16, &R.layout) &&
             vk_compute_pipeline_new(c->device, k_spv_dlaa_mask, sizeof k_spv_dlaa_mask, R.layout.layout, &R.pipe) ==
                 VK_SUCCESS;
    }
    if (!ok) {
        rt_log("dlaa: the reactive mask pass could not be set up: DLSS runs without it");
        return 0;
    }
    return R.ok = 1;
}

void free_snap(Snap* s) {
    if (const VkCtx* c = vk_ctx()) {
        idle_wait(c);
        vk_kit_image_free(&s->before);
        vk_kit_image_free(&s->mask);
    }
    *s = Snap{};
}

}  // namespace

// Copies the colour target as it stands at this point, so that mask_pass can later compare it with
// the evaluation's input. R.cur is cleared first, so any early return leaves this frame without a
// mask instead of with an old copy.
void vk_dlaa_int::mask_snapshot(VkExec* ex) {
    R.cur = nullptr;
    if (!mask_init()) return;
    const VkExecTarget& t = D.color;
    Snap* s = nullptr;
    for (Snap& x : R.s)
        if (x.before.img && x.w == t.width && x.h == t.height && x.f == t.format) s = &x;
    if (!s) {
        for (Snap& x : R.s)
            if (!x.before.img) {
                s = &x;
                break;
            }
        if (!s) {
            s = &R.s[0];
            for (Snap& x : R.s)
                if (x.used < s->used) s = &x;
            free_snap(s);
        }
        const VkImageUsageFlags X = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        // The copy takes the target's own format because vkCmdCopyImage does not convert. If
        // either image fails, free_snap drops both, and the slot stays empty for the next try.
        if (!vk_kit_image_new(t.width, t.height, t.format, X | VK_IMAGE_USAGE_SAMPLED_BIT, &s->before) ||
            !vk_kit_image_new(t.width, t.height, VK_FORMAT_R8_UNORM,
                              X | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, &s->mask)) {
            free_snap(s);
            return;
        }
        const VkImage imgs[2] = {s->before.img, s->mask.img};
        to_general(ex->cb, imgs, 2);
        s->w = t.width;
        s->h = t.height;
        s->f = t.format;
    }
    s->used = ++R.tick;
    // What the replay drew into the target must be finished before the copy reads it; the barrier
    // after the copy does the same for the mask pass.
    vk_exec_barrier(ex);
    VkImageCopy r{};
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, t.level, t.base_layer, 1};
    r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.extent = {t.width, t.height, 1};
    rc_vkCmdCopyImage(ex->cb, t.image, VK_IMAGE_LAYOUT_GENERAL, s->before.img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    full_barrier(ex->cb);
    ex->recorded += 2;
    R.cur = s;
}

namespace {

// The reactive mask of this frame's evaluation input cv (w x h), or null.
Snap* mask_pass(VkExec* ex, VkImageView cv, uint32_t w, uint32_t h) {
    Snap* s = R.cur;
    R.cur = nullptr;
    if (!mask_init()) return nullptr;
    // The copy must have the size of the evaluation's input and the scene colour's format. A frame
    // that took no copy, or whose input has another size, counts as missed and goes on without a
    // reactive mask.
    if (!s || s->w != w || s->h != h || s->f != D.color.format) {
        R.missed++;
        return nullptr;
    }
    const VkCommandBuffer cb = ex->cb;
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, R.pipe);
    const VkImageLayout G = VK_IMAGE_LAYOUT_GENERAL;
    const VkDescriptorImageInfo ii[3] = {
        {D.mv_samp, s->before.view, G}, {D.mv_samp, cv, G}, {VK_NULL_HANDLE, s->mask.view, G}};
    VkWriteDescriptorSet wr[3]{};
    for (uint32_t i = 0; i < 3; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = i;
        wr[i].descriptorCount = 1;
        wr[i].descriptorType = i < 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        wr[i].pImageInfo = &ii[i];
    }
    rec_push(D.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, R.layout.layout, 0, 3, wr);
    const float pc[4] = {(float)w, (float)h, 0.1f, 2.5f};
    rc_vkCmdPushConstants(cb, R.layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    // One group for each 8 by 8 pixels, rounded up: 1920x1080 gives 240 by 135.
    rc_vkCmdDispatch(cb, (w + 7) / 8, (h + 7) / 8, 1);
    full_barrier(cb);
    R.made++;
    return s;
}

// ---- the evaluation ----

void set_u(const char* n, uint32_t v) { ((SetUFn)D.params->slot[SET_U])(D.params, n, v); }
// The setters call through the slot table of D.params, so eval_record allocates the parameters
// before it sets the first one.
void set_i(const char* n, int32_t v) { ((SetIFn)D.params->slot[SET_I])(D.params, n, v); }
void set_f(const char* n, float v) { ((SetFFn)D.params->slot[SET_F])(D.params, n, v); }
void set_p(const char* n, void* v) { ((SetPFn)D.params->slot[SET_P])(D.params, n, v); }

// Describes a single level and layer of an image to NGX. The memset also clears the padding and
// the part of the union that is not filled in.
NgxResourceVK resource(VkImageView view, VkImage image, VkImageAspectFlags aspect, VkFormat fmt, uint32_t w,
                       uint32_t h, bool rw) {
    NgxResourceVK r;
    memset(&r, 0, sizeof r);
    r.res.image.view = view;
    r.res.image.image = image;
    r.res.image.range = {aspect, 0, 1, 0, 1};
    r.res.image.format = fmt;
    r.res.image.width = w;
    r.res.image.height = h;
    r.type = 0;
    r.rw = rw;
    return r;
}

// Steps up to the copy-back; 1 when DLSS evaluated.
int eval_record(VkExec* ex, const VkExecTarget* dst) {
    // The LDR image is the input only when there is a separate destination. Without a destination
    // the scene colour is both input and target, and the result is blitted back over it.
    const int use_ldr = D.ldr_ok && dst;
    const VkExecTarget& in = use_ldr ? D.ldr : D.color;
    const VkFormat vfmt = use_ldr ? (VkFormat)ldr_view(D.ldr.format) : D.color.format;
    const VkExecTarget& to = dst ? *dst : D.color;
    const uint32_t w = in.width, h = in.height, ow = to.width, oh = to.height;
    const VkCommandBuffer cb = ex->cb;
    vk_exec_barrier(ex);

    // The preset is handed over when a feature is created, so changing it means releasing the
    // existing features; each is made again when its size is next evaluated.
    if (D.preset_dirty) {
        for (Size& s : D.sizes)
            if (s.out.img || s.mv.img || s.mask.img) {
                free_size(&s);
                // The vectors this frame's motion pass made went with their slot.
                D.mv_made = 0;
            }
        D.last = nullptr;
        D.preset_dirty = 0;
    }
    Size* e = size_for(cb, w, h, ow, oh);
    if (!e) {
        fail("work image creation", 0);
        return 0;
    }
    // The last evaluation ran on another slot, so DLSS's history and this slot's character image
    // do not belong to the previous frame.
    if (e != D.last) {
        D.reset = 1;
        D.why[0]++;
        e->chars_ok = 0;
    }
    // Allocated once and kept over frames, so a parameter holds its old value until it is set
    // again.
    if (!D.params && (failed(N.alloc_params(&D.params)) || !D.params)) {
        D.params = nullptr;
        fail("parameter allocation", 0);
        return 0;
    }
    const VkImageView zv = depth_view();
    const float jx = D.jit_used ? D.ux : 0.0f, jy = D.jit_used ? D.uy : 0.0f;
    int mask = D.mv_masked;

    const int mv_on = mv_knob();
    int made = 0;
    // When vk_dlaa_submission_end has already run the motion pass, its result is taken even if it
    // is 0. A second run would find this frame's camera stored as the previous one and yield no
    // camera motion.
    if (mv_on && D.mv_ready) made = D.mv_made;
    else if (mv_on) made = mv_pass(ex, e, zv, jx, jy, vk_dlaa_mask_strength(cfg_word("KEZ_DLSS_CHAR_MASK")), &mask);
    // The image still holds the vectors of an earlier frame, so it is cleared to zero. History is
    // also reset if motion was wanted, since zero vectors would smear a moving camera; with the
    // knob off, zero motion is the chosen mode and history is kept.
    if (!made) {
        const VkClearColorValue zero{};
        const VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        rc_vkCmdClearColorImage(cb, e->mv.img, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &r);
        full_barrier(cb);
        if (mv_on) {
            D.reset = 1;
            D.why[1]++;
        }
    }
    const VkImageView cv = vk_exec_target_view(in.img, vfmt, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT, in.level,
                                               in.base_layer, 1, 0);
    // mask_pass borrows the sampler and push function made by mv_setup, so it may run only when
    // that setup succeeded.
    Snap* snap = D.mv_ok == 1 ? mask_pass(ex, cv, w, h) : nullptr;
    R.shown = snap ? snap->mask.img : VK_NULL_HANDLE;

    const int timed = times_on() && T.used[T.slot];
    if (timed) {
        times_mark(cb, 3);
        const uint64_t t0 = plat_now_ns();
        // NGX records straight into the command buffer. Whatever the recorder still holds has to
        // be written there first, or the clears, passes and barriers above would land after the
        // evaluation that depends on them.
        rec_drain();
        T.cpu_drain += plat_now_ns() - t0;
    } else {
        rec_drain();
    }

    // The feature is tied to the slot's sizes and made at its first evaluation.
    if (!e->feat) {
        const int q = vk_dlaa_quality(w, ow);
        set_u("CreationNodeMask", 1);
        set_u("VisibilityNodeMask", 1);
        set_u("Width", w);
        set_u("Height", h);
        set_u("OutWidth", ow);
        set_u("OutHeight", oh);
        set_i("PerfQualityValue", q);
        set_i("DLSS.Feature.Create.Flags", use_ldr ? 2 : 0x43);
        set_i("DLSS.Enable.Output.Subrects", 0);
        const uint32_t p = (uint32_t)D.preset;
        // A preset of 0 picks a default by quality mode: 11 in general, 13 for performance and 12
        // for ultra performance. Any other value applies to all modes.
        const uint32_t first = p ? p : 11, perf = p ? p : 13, ultra = p ? p : 12;
        set_u("DLSS.Hint.Render.Preset.DLAA", first);
        set_u("DLSS.Hint.Render.Preset.UltraQuality", first);
        set_u("DLSS.Hint.Render.Preset.Quality", first);
        set_u("DLSS.Hint.Render.Preset.Balanced", first);
        set_u("DLSS.Hint.Render.Preset.Performance", perf);
        set_u("DLSS.Hint.Render.Preset.UltraPerformance", ultra);
        void* feat = nullptr;
        const NgxResult r = N.create(cb, 1, D.params, &feat);
        if (failed(r) || !feat) {
            fail("DLSS feature creation", (uint32_t)r);
            return 0;
        }
        e->feat = feat;
        // A new feature has no history to draw on.
        D.reset = 1;
        // Repeats the choice for the log, where adding 64 turns the number into a letter: 11
        // becomes K, 12 L and 13 M.
        const uint32_t hint = q == 0 ? perf : q == 3 ? ultra : first;
        rt_log("dlaa: DLSS feature created at %ux%u -> %ux%u, quality value %d, preset %c (scene format %d, depth "
               "format %d)",
               w, h, ow, oh, q, (char)(hint + 64), (int)in.format, (int)D.depth.format);
    }
    // A different input image may show unrelated content, so the history is not carried over to
    // it.
    if (in.image != D.last_color) {
        D.reset = 1;
        D.why[2]++;
        D.last_color = in.image;
    }

    // These records are locals and the parameters receive their addresses, so they must stay in
    // scope until N.evaluate returns.
    NgxResourceVK color = resource(cv, in.image, VK_IMAGE_ASPECT_COLOR_BIT, vfmt, w, h, false);
    NgxResourceVK out =
        resource(e->out.view, e->out.img, VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh, true);
    NgxResourceVK depth = resource(zv, D.depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, D.depth.format, w, h, false);
    NgxResourceVK mv = resource(e->mv.view, e->mv.img, VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_R16G16_SFLOAT, w, h, false);
    NgxResourceVK bias{};
    set_p("Color", &color);
    set_p("Output", &out);
    set_p("Depth", &depth);
    set_p("MotionVectors", &mv);
    set_f("Jitter.Offset.X", jx);
    set_f("Jitter.Offset.Y", jy);
    set_f("Sharpness", 0.0f);
    set_i("Reset", D.reset);
    if (snap)
        bias = resource(snap->mask.view, snap->mask.img, VK_IMAGE_ASPECT_COLOR_BIT, (VkFormat)F_R8, w, h, false);
    else if (mask)
        bias = resource(e->mask.view, e->mask.img, VK_IMAGE_ASPECT_COLOR_BIT, (VkFormat)F_R8, w, h, false);
    // The reactive mask takes precedence over the characters' mask. With neither, null is set
    // explicitly, because the parameters outlive the frame and would otherwise keep the address of
    // an earlier frame's record.
    set_p("DLSS.Input.Bias.Current.Color.Mask", snap || mask ? &bias : nullptr);
    set_u("DLSS.Input.Bias.Current.Color.Subrect.Base.X", 0);
    set_u("DLSS.Input.Bias.Current.Color.Subrect.Base.Y", 0);
    set_f("MV.Scale.X", 1.0f);
    set_f("MV.Scale.Y", 1.0f);
    set_u("DLSS.Render.Subrect.Dimensions.Width", w);
    set_u("DLSS.Render.Subrect.Dimensions.Height", h);
    set_f("DLSS.Pre.Exposure", 1.0f);
    set_f("DLSS.Exposure.Scale", 1.0f);
    const uint64_t now = plat_now_ns();
    set_f("FrameTimeDeltaInMsec", vk_dlaa_frame_delta(D.last_eval_ns, now));
    D.last_eval_ns = now;

    const uint64_t t0 = plat_now_ns();
    const NgxResult r = N.evaluate(cb, e->feat, D.params, nullptr);
    if (timed) T.cpu_ngx += plat_now_ns() - t0;
    if (failed(r)) {
        fail("DLSS evaluation", (uint32_t)r);
        return 0;
    }
    if (timed) times_mark(cb, 4);
    // Cleared only after a successful evaluation, so a reset asked for by any step above is not
    // lost when the function returns early.
    D.reset = 0;
    D.last = e;
    // evaluate raises D.evals only after this returns, hence the 1: the first evaluation stores 1,
    // and a larger number means a more recent use when size_for looks for a slot to evict.
    e->used = D.evals + 1;
    full_barrier(cb);

    if (g_mvdebug < 0) g_mvdebug = rt_knob("DLAA_MVDEBUG", "0");
    if (g_maskdebug < 0) g_maskdebug = rt_knob("DLAA_MASKDEBUG", "0");
    VkImage src = e->out.img;
    uint32_t sw = ow, sh = oh;
    if (g_mvdebug) {
        src = e->mv.img;
        sw = w;
        sh = h;
    } else if (g_maskdebug && snap) {
        src = snap->mask.img;
        sw = w;
        sh = h;
    }
    // A blit and not a copy, because the 16-bit float output has to be converted to the target's
    // format. The DLSS output has the target's size and maps one to one; the debug images have the
    // input's size and are stretched.
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = {(int32_t)sw, (int32_t)sh, 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, to.level, to.base_layer, 1};
    b.dstOffsets[1] = {(int32_t)ow, (int32_t)oh, 1};
    rc_vkCmdBlitImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, to.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b, VK_FILTER_NEAREST);
    full_barrier(cb);
    if (!use_ldr && dst) {
        vk_dlaa_swap_img = D.color.image;
        vk_dlaa_swap_view = e->out.view;
    }
    ex->recorded += 4;
    vk_exec_draw_new_cb();
    return 1;
}

}  // namespace

void vk_dlaa_int::evaluate(VkExec* ex, const VkExecTarget* dst) {
    // With the seam installed it stands in for the whole recording. eval_record reports its own
    // failures through fail, so only a failing seam needs the flag set here.
    const int ok = vk_dlaa_record_seam ? vk_dlaa_record_seam(ex, dst) : eval_record(ex, dst);
    if (!ok) {
        if (vk_dlaa_record_seam) __atomic_store_n(&D.failed, 1, __ATOMIC_RELAXED);
        return;
    }
    D.jdepth = D.depth.image;
    if (g_jitter_knob < 0) g_jitter_knob = rt_knob("DLAA_JITTER", "1");
    const uint32_t w = D.ldr_ok && dst ? D.ldr.width : D.color.width;
    const uint32_t h = D.ldr_ok && dst ? D.ldr.height : D.color.height;
    const uint32_t ow = dst ? dst->width : D.color.width, oh = dst ? dst->height : D.color.height;
    const float r = w ? (float)ow / (float)w : 1.0f;
    const uint32_t n = vk_dlaa_jitter_phases(r);
    // The index runs from 1 to n and repeats. Index 0 is avoided because a Halton sequence gives 0
    // there, which would put the sample at the pixel's corner. Index 1 gives 1/2 and 1/3, so
    // offsets of 0 and about -0.17.
    const uint32_t i = D.jframe % n + 1;
    D.jframe++;
    // Slice workers read the jitter while the replaying thread moves it on.
    const float jx = vk_dlaa_halton(i, 2) - 0.5f, jy = vk_dlaa_halton(i, 3) - 0.5f;
    __atomic_store(&D.jx, &jx, __ATOMIC_RELAXED);
    __atomic_store(&D.jy, &jy, __ATOMIC_RELAXED);
    // The offsets advance every frame, but draws may apply them only with the knob on and no hold
    // in force.
    __atomic_store_n(&D.jit_ok, g_jitter_knob && D.hold == 0, __ATOMIC_RELAXED);

    D.evals++;
    const uint64_t k = D.evals;
    if (k == 1 || k == 300 || k % 3600 == 0 || ((rt_trace & RT_TRACE_PERF) && k % 300 == 0))
        rt_log("dlaa: %llu frames anti-aliased (scene %ux%u, output %ux%u; %llu frames without the DLAA point, %llu "
               "with camera motion, %llu with the characters' mask, %llu without a camera, %llu jitter holds; resets: "
               "%llu size, %llu camera, %llu target; reactive mask %llu, without its copy %llu)",
               (unsigned long long)k, w, h, ow, oh, (unsigned long long)D.frames_missed,
               (unsigned long long)D.mv_frames, (unsigned long long)D.masked, (unsigned long long)D.mv_none,
               (unsigned long long)D.holds, (unsigned long long)D.why[0], (unsigned long long)D.why[1],
               (unsigned long long)D.why[2], (unsigned long long)R.made, (unsigned long long)R.missed);
}


// Runs the motion pass at the end of a submission when a frame is armed but not yet evaluated. The
// flag is read without the lock first, so a disabled DLAA costs no locking; the full conditions
// are checked under it.
void vk_dlaa_submission_end(VkExec* ex) {
    if (!__atomic_load_n(&D.on, __ATOMIC_RELAXED)) return;
    Locked hold;
    if (!active() || !D.armed || D.done || D.mv_ready || !mv_knob() || vk_dlaa_record_seam) return;
    uint32_t ow, oh;
    // The output size is part of the slot's key, so it is worked out here for size_for to find the
    // slot the evaluation will use.
    dlss_out(D.color.width, D.color.height, &ow, &oh);
    vk_exec_barrier(ex);
    Size* e = size_for(ex->cb, D.color.width, D.color.height, ow, oh);
    if (!e) {
        fail("work image creation", 0);
        return;
    }
    const VkImageView zv = depth_view();
    const float jx = D.jit_used ? D.ux : 0.0f, jy = D.jit_used ? D.uy : 0.0f;
    int masked = 0;
    D.mv_made = mv_pass(ex, e, zv, jx, jy, vk_dlaa_mask_strength(cfg_word("KEZ_DLSS_CHAR_MASK")), &masked);
    D.mv_masked = masked;
    // Set even when no vectors were made: eval_record then takes mv_made as it is and does not run
    // the pass again.
    D.mv_ready = 1;
}

RT_WEAK int vk_mvprev_on() {
    // Any thread that replays draws asks; the knob is read once and the switches atomically.
    int k = __atomic_load_n(&g_objmv, __ATOMIC_RELAXED);
    if (k < 0) {
        k = rt_knob("DLAA_OBJMV", "1");
        __atomic_store_n(&g_objmv, k, __ATOMIC_RELAXED);
    }
    return k && __atomic_load_n(&N.available, __ATOMIC_RELAXED) && !__atomic_load_n(&D.failed, __ATOMIC_RELAXED) &&
           __atomic_load_n(&D.on, __ATOMIC_RELAXED);
}

RT_WEAK int vk_dlaa_prev_camera(VkDescriptorBufferInfo* out, float* jitter) {
    // Object motion's draws ask without the module's lock: the fields they read are atomic.
    const VkBuffer camb = __atomic_load_n(&D.camb, __ATOMIC_RELAXED);
    // Each condition returns 0 with out and jitter untouched, so the caller may read them only
    // after a result of 1.
    if (!__atomic_load_n(&N.available, __ATOMIC_RELAXED) || __atomic_load_n(&D.failed, __ATOMIC_RELAXED) ||
        !__atomic_load_n(&D.on, __ATOMIC_RELAXED) || !__atomic_load_n(&D.cam_prev_ok, __ATOMIC_RELAXED) || !camb)
        return 0;
    *out = {camb, (VkDeviceSize)(__atomic_load_n(&D.cam_slot, __ATOMIC_RELAXED) ^ 1) * 1024, 1024};
    // Without a usable jitter the offsets are reported as zero, which still counts as success.
    const int ok = __atomic_load_n(&D.jit_ok, __ATOMIC_RELAXED);
    float jx = 0.0f, jy = 0.0f;
    if (ok) {
        __atomic_load(&D.jx, &jx, __ATOMIC_RELAXED);
        __atomic_load(&D.jy, &jy, __ATOMIC_RELAXED);
    }
    jitter[0] = jx;
    jitter[1] = jy;
    return 1;
}

// Frees the size slots and snapshots first, then the objects they share. The recorder is drained
// and the device idle before anything is destroyed. The knobs go back to -1, so they are read
// again on the next use.
void vk_dlaa_int::eval_reset() {
    for (Size& e : D.sizes)
        if (e.out.img || e.mv.img || e.mask.img || e.feat) free_size(&e);
    for (Snap& x : R.s)
        if (x.before.img || x.mask.img) free_snap(&x);
    if (const VkCtx* c = vk_ctx()) {
        idle_wait(c);
        const VkDevice d = c->device;
        vk_kit_pipelines_free(D.mv_pipe, 3);
        vk_kit_layout_free(&D.mv_layout);
        if (D.mv_samp) vkDestroySampler(d, D.mv_samp, nullptr);
        vk_kit_buffer_free(&D.mvm);
        vk_kit_buffer_free(&D.cam);
        vk_kit_pipelines_free(&R.pipe, 1);
        vk_kit_layout_free(&R.layout);
        if (T.pool) vkDestroyQueryPool(d, T.pool, nullptr);
    }
    // Brings back the -1 defaults along with the zeros, so the mask pass and the timings are set
    // up anew when next asked for.
    R = Reactive{};
    T = Times{};
    g_mv_knob = g_mvdebug = g_maskdebug = g_objmv = -1;
}

// Returns a copy of the module's state. The handles in it remain owned by the module and are valid
// only until the slot they came from is freed.
VkDlaaWork vk_dlaa_work() {
    VkDlaaWork w{};
    for (int i = 0; i < 5; i++) {
        const Size& s = D.sizes[i];
        w.sizes[i] = {s.w,
                      s.h,
                      s.ow,
                      s.oh,
                      s.out.img,
                      s.mv.img,
                      s.mask.img,
                      {s.chars[0].img, s.chars[1].img},
                      s.out.view,
                      s.mv.view,
                      s.mask.view,
                      {s.chars[0].view, s.chars[1].view},
                      s.chars_cur,
                      s.chars_ok,
                      s.feat,
                      s.used};
    }
    // The pointer becomes an index into the sizes above, or -1 when no evaluation is remembered.
    w.last = D.last ? (int)(D.last - D.sizes) : -1;
    w.failed = D.failed;
    w.reset = D.reset;
    w.mv_ok = D.mv_ok;
    w.mask_ok = R.ok;
    w.cam_prev_ok = D.cam_prev_ok;
    w.cam_slot = D.cam_slot;
    w.mv_frames = D.mv_frames;
    w.mv_none = D.mv_none;
    w.masked = D.masked;
    for (int i = 0; i < 3; i++) w.why[i] = D.why[i];
    w.ring_waits = D.ring_waits;
    w.mask_made = R.made;
    w.mask_missed = R.missed;
    w.frames_timed = T.frames;
    w.camb = D.camb;
    w.ring = D.mvm.buf;
    w.snap_mask = R.shown;
    return w;
}
