// SMAA on the presented picture. Everything here belongs to the present thread; freeing the
// targets waits for the device to be idle under the queue lock, so that no other thread submits
// in between. The lookup tables are copied in by the first recording after set-up, and count as
// copied once the presenter has submitted that recording (vk_smaa_submitted): a recording that
// never reached the GPU leaves them to the next one.
//
// The edge pass runs on every pixel and lists the pixels with an edge; the weight and blending
// passes run on those lists only (indirect dispatches), since most of a picture has no edge and
// its pixels keep their colour. A picture of 8-bit RGBA or BGRA is copied in and out byte for byte
// (the passes never mind the order of the colour channels): the output copy starts as the picture
// and the blending pass rewrites only the pixels it moves. Other formats go through half-float
// copies made by blits.
#include "present/vk_smaa.h"

#include <cstring>
#include <initializer_list>

#include "base/cfg.h"
#include "base/log.h"
#include "smaa_blend.spv.h"
#include "smaa_edges_high.spv.h"
#include "smaa_edges_high_plain.spv.h"
#include "smaa_edges_low.spv.h"
#include "smaa_edges_low_plain.spv.h"
#include "smaa_edges_medium.spv.h"
#include "smaa_edges_medium_plain.spv.h"
#include "shaders/smaa/smaa_layout.h"
#include "smaa_tables.h"
#include "smaa_weights_high.spv.h"
#include "smaa_weights_low.spv.h"
#include "smaa_weights_medium.spv.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "present/vk_dlaa.h"
#include "gpu/device/vk_rec.h"
#include "present/vk_kit.h"

namespace {

constexpr uint32_t AREA_W = 160, AREA_H = 560, SEARCH_W = 64, SEARCH_H = 16;
constexpr VkDeviceSize AREA_BYTES = sizeof k_smaa_area, SEARCH_BYTES = sizeof k_smaa_search;
static_assert(AREA_BYTES == AREA_W * AREA_H * 2 && SEARCH_BYTES == SEARCH_W * SEARCH_H);
constexpr uint32_t EDGE_GROUP = 8 * SMAA_EDGE_BLOCK;  // pixels an edge-pass workgroup covers a side

using Image = VkKitImage;

struct Smaa {
    int tried, ok, uploaded, logged;
    int upload_recorded;  // the last recording copies the lookup tables in; not yet submitted
    PFN_vkCmdPushDescriptorSetKHR push;
    VkKitLayout layout;
    VkPipeline edges[3], weights[3][2], blend[2][2];  // [list]: 1 the left edges; blend [list][sRGB output]
    VkSampler linear, point;
    Image target[4];  // input copy, edges, blending weights, output
    VkImageView input_linear;  // the input copy in linear light: its sRGB view, else its own view
    Image area, search;
    VkKitBuffer staging;
    VkKitBuffer lists;  // the edge pass's lists (smaa_layout.h)
    uint32_t w, h;
    VkFormat fmt;  // the picture's format the targets were made for
    uint32_t failed_w, failed_h;
    VkFormat failed_fmt;
};
Smaa S;

struct Push {
    float metrics[4];  // 1 / w, 1 / h, w, h
};

struct Spv {
    const uint32_t* words;
    size_t bytes;
};
const Spv EDGES[2][3] = {{{k_spv_smaa_edges_low_plain, sizeof k_spv_smaa_edges_low_plain},
                          {k_spv_smaa_edges_medium_plain, sizeof k_spv_smaa_edges_medium_plain},
                          {k_spv_smaa_edges_high_plain, sizeof k_spv_smaa_edges_high_plain}},
                         {{k_spv_smaa_edges_low, sizeof k_spv_smaa_edges_low},
                          {k_spv_smaa_edges_medium, sizeof k_spv_smaa_edges_medium},
                          {k_spv_smaa_edges_high, sizeof k_spv_smaa_edges_high}}};
const Spv WEIGHTS[3] = {{k_spv_smaa_weights_low, sizeof k_spv_smaa_weights_low},
                        {k_spv_smaa_weights_medium, sizeof k_spv_smaa_weights_medium},
                        {k_spv_smaa_weights_high, sizeof k_spv_smaa_weights_high}};

// The preset of a KEZ_SMAA value: 0 low, 1 medium, 2 high, -1 off.
int preset_of(const char* v) {
    if (!v) return -1;
    if (strcmp(v, "low") == 0) return 0;
    if (strcmp(v, "medium") == 0) return 1;
    if (strcmp(v, "high") == 0) return 2;
    return -1;
}

// A picture whose bytes the copies take as they are: 8-bit RGBA or BGRA, UNORM or sRGB.
bool byte_copied(VkFormat f) {
    switch (f) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
        return true;
    default:
        return false;
    }
}

// The edge pass lists a subgroup's pixels at once where compute shaders have subgroup ballots and
// arithmetic.
bool subgroup_lists(const VkCtx* c) {
    VkPhysicalDeviceSubgroupProperties sg{};
    sg.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 p{};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p.pNext = &sg;
    vkGetPhysicalDeviceProperties2(c->phys, &p);
    const VkSubgroupFeatureFlags need =
        VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
    return (sg.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) && (sg.supportedOperations & need) == need;
}

// A compute pipeline of spv (entry "main") on the pass layout with its specialisation constants:
// 0 which list it takes (left edges), 1 whether it encodes its output in sRGB (blending only).
bool pipeline_new(const VkCtx* c, const Spv& spv, VkBool32 vertical, VkBool32 srgb, VkPipeline* out) {
    const VkBool32 values[2] = {vertical, srgb};
    const VkSpecializationMapEntry entries[2] = {{0, 0, sizeof(VkBool32)}, {1, sizeof(VkBool32), sizeof(VkBool32)}};
    const VkSpecializationInfo spec{2, entries, sizeof values, values};
    return vk_compute_pipeline_spec_new(c->device, spv.words, spv.bytes, &spec, S.layout.layout, out) == VK_SUCCESS;
}

bool image_new(VkFormat fmt, uint32_t w, uint32_t h, VkImageUsageFlags usage, Image* out) {
    return vk_kit_image_new(w, h, fmt, usage, out);
}

void targets_free() {
    if (S.input_linear != S.target[0].view) vk_kit_view_free(&S.input_linear);
    S.input_linear = VK_NULL_HANDLE;
    for (Image& t : S.target) vk_kit_image_free(&t);
    vk_kit_buffer_free(&S.lists);
    S.w = S.h = 0;
    S.fmt = VK_FORMAT_UNDEFINED;
}

// The targets in table order (input copy, edges, weights, output) for a w x h picture in fmt,
// then the lists.
bool targets_new(uint32_t w, uint32_t h, VkFormat fmt) {
    const VkImageUsageFlags SAMPLED = VK_IMAGE_USAGE_SAMPLED_BIT, STORAGE = VK_IMAGE_USAGE_STORAGE_BIT;
    const VkImageUsageFlags TO = VK_IMAGE_USAGE_TRANSFER_DST_BIT, FROM = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    const bool bytes = byte_copied(fmt), srgb = vk_format_srgb8(fmt);
    const VkFormat copy = bytes ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_R16G16B16A16_SFLOAT;
    // An sRGB picture's input copy is viewed as it is stored for the edges and in sRGB for blending.
    const bool in_ok = srgb ? vk_kit_image_viewed_new(w, h, VK_FORMAT_R8G8B8A8_SRGB, copy, TO | SAMPLED, &S.target[0])
                            : image_new(copy, w, h, TO | SAMPLED, &S.target[0]);
    if (!in_ok) return false;
    if (!srgb) S.input_linear = S.target[0].view;
    else if (!vk_kit_view(&S.input_linear, S.target[0].img, VK_FORMAT_R8G8B8A8_SRGB))
        return false;
    if (!image_new(VK_FORMAT_R8G8B8A8_UNORM, w, h, SAMPLED | STORAGE, &S.target[1]) ||
        !image_new(VK_FORMAT_R8G8B8A8_UNORM, w, h, TO | SAMPLED | STORAGE, &S.target[2]) ||
        !image_new(copy, w, h, TO | FROM | STORAGE, &S.target[3]))
        return false;
    return vk_kit_buffer_new(4 * (SMAA_LIST_ITEMS + 2 * (VkDeviceSize)w * h),
                             VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT |
                                 VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                             VK_KIT_DEVICE, &S.lists);
}

void wait_idle(const VkCtx* c) { vk_device_idle(c->device); }

bool set_up(const VkCtx* c) {
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    const VkDescriptorType types[5] = {CIS, CIS, CIS, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                       VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    if (!vk_kit_layout_new(5, types, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(Push), &S.layout)) return false;
    if (!vk_clamp_sampler_new(c->device, VK_FILTER_LINEAR, &S.linear) ||
        !vk_clamp_sampler_new(c->device, VK_FILTER_NEAREST, &S.point))
        return false;
    const int sg = subgroup_lists(c) ? 1 : 0;
    for (int i = 0; i < 3; i++)
        if (vk_compute_pipeline_new(c->device, EDGES[sg][i].words, EDGES[sg][i].bytes, S.layout.layout, &S.edges[i]) !=
            VK_SUCCESS)
            return false;
    for (int i = 0; i < 3; i++)
        for (int v = 0; v < 2; v++)
            if (!pipeline_new(c, WEIGHTS[i], (VkBool32)v, VK_FALSE, &S.weights[i][v])) return false;
    for (int v = 0; v < 2; v++)
        for (int e = 0; e < 2; e++)
            if (!pipeline_new(c, {k_spv_smaa_blend, sizeof k_spv_smaa_blend}, (VkBool32)v, (VkBool32)e, &S.blend[v][e]))
                return false;
    const VkImageUsageFlags LOOKUP = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!image_new(VK_FORMAT_R8G8_UNORM, AREA_W, AREA_H, LOOKUP, &S.area) ||
        !image_new(VK_FORMAT_R8_UNORM, SEARCH_W, SEARCH_H, LOOKUP, &S.search))
        return false;
    if (!vk_kit_buffer_new(AREA_BYTES + SEARCH_BYTES, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_KIT_HOST_WRITE, &S.staging))
        return false;
    memcpy(S.staging.map, k_smaa_area, AREA_BYTES);
    memcpy((uint8_t*)S.staging.map + AREA_BYTES, k_smaa_search, SEARCH_BYTES);
    return vmaFlushAllocation(c->vma, S.staging.alloc, 0, VK_WHOLE_SIZE) == VK_SUCCESS;
}

void upload(VkCommandBuffer cb) {
    const VkPipelineStageFlags2 XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    const struct {
        VkImage img;
        VkDeviceSize at;
        uint32_t w, h;
    } lookups[2] = {{S.area.img, 0, AREA_W, AREA_H}, {S.search.img, AREA_BYTES, SEARCH_W, SEARCH_H}};
    for (const auto& l : lookups) {
        vk_kit_barrier(cb, l.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, XFER, 0, XFER,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkBufferImageCopy r{};
        r.bufferOffset = l.at;
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {l.w, l.h, 1};
        rc_vkCmdCopyBufferToImage(cb, S.staging.buf, l.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        vk_kit_barrier(cb, l.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         XFER, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    }
}


// A sampled input of a pass: its view, sampler and layout.
struct In {
    VkImageView view;
    VkSampler sampler;
};

// One pass: the inputs at bindings 0 onward (shader-read-only layout), the output at binding 3
// (general layout), the lists at binding 4; dispatched over the picture's blocks (list < 0) or
// indirectly over a list (0 the top edges, 1 the left ones).
void run_pass(VkCommandBuffer cb, VkPipeline pipe, std::initializer_list<In> in, VkImageView out, int list) {
    VkDescriptorImageInfo ii[4]{};
    VkWriteDescriptorSet wr[5]{};
    uint32_t n = 0;
    for (const In& k : in) {
        ii[n] = {k.sampler, k.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        wr[n].dstBinding = n;
        wr[n].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        wr[n].pImageInfo = &ii[n];
        n++;
    }
    ii[n] = {VK_NULL_HANDLE, out, VK_IMAGE_LAYOUT_GENERAL};
    wr[n].dstBinding = 3;
    wr[n].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    wr[n].pImageInfo = &ii[n];
    n++;
    const VkDescriptorBufferInfo bi{S.lists.buf, 0, VK_WHOLE_SIZE};
    wr[n].dstBinding = 4;
    wr[n].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    wr[n].pBufferInfo = &bi;
    n++;
    for (uint32_t i = 0; i < n; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].descriptorCount = 1;
    }
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    rec_push(S.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, S.layout.layout, 0, n, wr);
    const Push pc{{1.0f / (float)S.w, 1.0f / (float)S.h, (float)S.w, (float)S.h}};
    rc_vkCmdPushConstants(cb, S.layout.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
    if (list < 0)
        rc_vkCmdDispatch(cb, (S.w + EDGE_GROUP - 1) / EDGE_GROUP, (S.h + EDGE_GROUP - 1) / EDGE_GROUP, 1);
    else
        rc_vkCmdDispatchIndirect(cb, S.lists.buf, 4 * (VkDeviceSize)(list ? SMAA_LIST_ARGS_LEFT : SMAA_LIST_ARGS_TOP));
}

// The picture's rectangle between dst and a target copy: byte for byte, or by a blit.
void copy(VkCommandBuffer cb, VkImage from, VkImageLayout from_layout, const int from_at[2], VkImage to,
          VkImageLayout to_layout, const int to_at[2], bool bytes) {
    const VkImageSubresourceLayers sub{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    if (bytes) {
        VkImageCopy r{};
        r.srcSubresource = r.dstSubresource = sub;
        r.srcOffset = {from_at[0], from_at[1], 0};
        r.dstOffset = {to_at[0], to_at[1], 0};
        r.extent = {S.w, S.h, 1};
        rc_vkCmdCopyImage(cb, from, from_layout, to, to_layout, 1, &r);
        return;
    }
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = sub;
    b.srcOffsets[0] = {from_at[0], from_at[1], 0};
    b.srcOffsets[1] = {from_at[0] + (int)S.w, from_at[1] + (int)S.h, 1};
    b.dstOffsets[0] = {to_at[0], to_at[1], 0};
    b.dstOffsets[1] = {to_at[0] + (int)S.w, to_at[1] + (int)S.h, 1};
    rc_vkCmdBlitImage(cb, from, from_layout, to, to_layout, 1, &b, VK_FILTER_NEAREST);
}

}  // namespace

int vk_smaa_wanted() { return !vk_dlaa_available() && preset_of(cfg_word("KEZ_SMAA")) >= 0; }

int vk_smaa_record(VkCommandBuffer cb, VkImage dst, VkFormat fmt, const int to[4]) {
    const VkCtx* c = vk_ctx();
    if (!c) return 0;
    const char* setting = cfg_word("KEZ_SMAA");
    const int preset = preset_of(setting);
    if (vk_dlaa_available() || preset < 0) {
        if (S.target[0].img) {
            wait_idle(c);
            targets_free();
        }
        return 0;
    }
    if (!S.tried) {
        S.tried = 1;
        S.push = vk_kit_push_fn();
        if (!S.push) {
            rt_log("vk: SMAA off: no VK_KHR_push_descriptor");
        } else if (!set_up(c)) {
            rt_log("vk: SMAA off: its resources could not be created");
        } else {
            S.ok = 1;
        }
    }
    if (!S.ok || to[2] <= 0 || to[3] <= 0) return 0;

    const uint32_t w = (uint32_t)to[2], h = (uint32_t)to[3];
    if (!S.target[0].img || w != S.w || h != S.h || fmt != S.fmt) {
        if (w == S.failed_w && h == S.failed_h && fmt == S.failed_fmt) return 0;
        wait_idle(c);
        targets_free();
        if (!targets_new(w, h, fmt)) {
            targets_free();
            S.failed_w = w;
            S.failed_h = h;
            S.failed_fmt = fmt;
            rt_log("vk: SMAA off: no memory for its %ux%u targets", w, h);
            return 0;
        }
        S.w = w;
        S.h = h;
        S.fmt = fmt;
        S.failed_w = S.failed_h = 0;
        S.failed_fmt = VK_FORMAT_UNDEFINED;
    }
    if (!S.logged) {
        S.logged = 1;
        rt_log("vk: SMAA active on the %dx%d picture (%s)", to[2], to[3], setting);
    }
    if (!S.uploaded) {
        upload(cb);
        S.upload_recorded = 1;
    }

    const VkPipelineStageFlags2 XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT, CS = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const VkPipelineStageFlags2 INDIRECT = VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT;
    const VkAccessFlags2 SR = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, SW = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    const VkAccessFlags2 STR = VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
    const VkAccessFlags2 TR = VK_ACCESS_2_TRANSFER_READ_BIT, TW = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    const VkImageLayout UNDEF = VK_IMAGE_LAYOUT_UNDEFINED, GENERAL = VK_IMAGE_LAYOUT_GENERAL;
    const VkImageLayout READ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const VkImageLayout TO = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, FROM = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const Image *in = &S.target[0], *edges = &S.target[1], *weights = &S.target[2], *out = &S.target[3];
    const bool bytes = byte_copied(fmt);
    const int srgb = bytes && vk_format_srgb8(fmt) ? 1 : 0;
    const int at[2] = {to[0], to[1]}, origin[2] = {0, 0};

    // The targets' contents are discarded every picture; the previous one's reads come first.
    vk_kit_barrier_list(cb,
                        {{dst, TO, FROM, XFER, TW, XFER, TR},
                         {in->img, UNDEF, TO, CS | XFER, 0, XFER, TW},
                         {out->img, UNDEF, TO, CS | XFER, 0, XFER, TW},
                         {weights->img, UNDEF, TO, CS | XFER, 0, XFER, TW}},
                        CS | INDIRECT, 0, XFER, TW);
    copy(cb, dst, FROM, at, in->img, TO, origin, bytes);
    copy(cb, dst, FROM, at, out->img, TO, origin, bytes);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(cb, weights->img, TO, &zero, 1, &whole);
    // The lists empty: no workgroups (y and z 1) and no pixels.
    rc_vkCmdFillBuffer(cb, S.lists.buf, 0, 4 * SMAA_LIST_ITEMS, 0);
    rc_vkCmdFillBuffer(cb, S.lists.buf, 4 * (SMAA_LIST_ARGS_TOP + 1), 8, 1);
    rc_vkCmdFillBuffer(cb, S.lists.buf, 4 * (SMAA_LIST_ARGS_LEFT + 1), 8, 1);

    vk_kit_barrier_list(cb, {{in->img, TO, READ, XFER, TW, CS, SR}, {edges->img, UNDEF, GENERAL, CS, 0, CS, SW}},
                        XFER, TW, CS, STR | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    run_pass(cb, S.edges[preset], {{in->view, S.point}}, edges->view, -1);

    vk_kit_barrier_list(cb,
                        {{edges->img, GENERAL, READ, CS, SW, CS, SR},
                         {weights->img, TO, GENERAL, XFER, TW, CS, STR | SW}},
                        CS, SW, CS | INDIRECT, STR | VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT);
    for (int list = 0; list < 2; list++) {
        run_pass(cb, S.weights[preset][list], {{edges->view, S.linear}, {S.area.view, S.linear}, {S.search.view, S.point}},
                 weights->view, list);
        if (!list) vk_kit_barrier_list(cb, {{weights->img, GENERAL, GENERAL, CS, SW, CS, STR | SW}});
    }

    vk_kit_barrier_list(cb, {{weights->img, GENERAL, READ, CS, SW, CS, SR}, {out->img, TO, GENERAL, XFER, TW, CS, SW}});
    for (int list = 0; list < 2; list++) {
        run_pass(cb, S.blend[list][srgb], {{S.input_linear, S.point}, {weights->view, S.point}, {edges->view, S.point}},
                 out->view, list);
        if (!list) vk_kit_barrier_list(cb, {{out->img, GENERAL, GENERAL, CS, SW, CS, SW}});
    }

    vk_kit_barrier_list(cb, {{out->img, GENERAL, FROM, CS, SW, XFER, TR}, {dst, FROM, TO, XFER, TR, XFER, TW}});
    copy(cb, out->img, FROM, origin, dst, TO, at, bytes);
    return 1;
}

void vk_smaa_submitted(int submitted) {
    if (!S.upload_recorded) return;
    S.upload_recorded = 0;
    S.uploaded = submitted;
}

void vk_smaa_release() {
    const VkCtx* c = vk_ctx();
    if (c && S.tried) {
        targets_free();
        vk_kit_image_free(&S.area);
        vk_kit_image_free(&S.search);
        vk_kit_buffer_free(&S.staging);
        vk_kit_pipelines_free(S.edges, 3);
        for (auto& pair : S.weights) vk_kit_pipelines_free(pair, 2);
        for (auto& pair : S.blend) vk_kit_pipelines_free(pair, 2);
        if (S.linear) vkDestroySampler(c->device, S.linear, nullptr);
        if (S.point) vkDestroySampler(c->device, S.point, nullptr);
        vk_kit_layout_free(&S.layout);
    }
    S = Smaa{};
}
