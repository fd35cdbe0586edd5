// DLSS's per-frame work on lavapipe with the fake NGX core (tests/ngx_fake.cpp), each beside its
// anchor from the same run:
// - BM_MotionPass: the camera motion pass at 1280 x 720 in ms of the device's timestamps around
//   what it records (compute work, which the timestamps bracket on lavapipe too), beside a
//   linear-filter blit of a 1280 x 720 RGBA16F image in a submission of its own, timed by its
//   submit and wait (blit_ms): lavapipe writes a timestamp when its queue reaches the command,
//   before its rasterizer threads have drawn a blit, so timestamps around one read almost nothing.
//   With the characters' mask at its default strength (KEZ_DLSS_CHAR_MASK unset: 0.65, the
//   G-buffer's target of the scene's size, carried over from the frame before) and without (0).
//   submission_ms is the wall time of the whole submission that ends with the pass.
// - BM_EvaluateCpu: the CPU time of recording an evaluation at 1280 x 720 (the fake's parameter
//   checks and blit included) in µs, beside rec_drain alone (drain_us).
// The output size and the camera block are the bench's own (wrapped at link time). Each row prints
// the settings it ran with.
// Run: build-bench/bin/dlss_eval_bench (one core: taskset -c N).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "bench_settings.h"
#include "vk_bench_device.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("motion_ms,evaluate_us");

// Without the tests' fake, the driver's own core.
#ifndef KEZ_NGX_FAKE
#define KEZ_NGX_FAKE "libnvidia-ngx.so.1"
#endif

namespace {

constexpr uint32_t W = 1280, H = 720;
constexpr uint64_t CAM = 0x7000000;
VkBuffer g_cam_buf;
uint8_t* g_cam;

}  // namespace

extern "C" void __wrap__Z19ov_resolution_sizesPiS_(int* out, int* scene) {
    out[0] = (int)W, out[1] = (int)H;
    scene[0] = scene[1] = 0;
}
extern "C" int __wrap__Z13vk_usnap_findmmmP22VkDescriptorBufferInfo(uint64_t addr, uint64_t n, uint64_t,
                                                                  VkDescriptorBufferInfo* out) {
    if (addr != CAM || n > 1024) return 0;
    *out = {g_cam_buf, 0, n};
    return 1;
}
extern "C" const uint8_t* __wrap__Z14vk_usnap_bytesmm(uint64_t addr, uint64_t n) {
    return addr == CAM && n <= 1024 ? g_cam : nullptr;
}

namespace {

void fail(const char* what) {
    fprintf(stderr, "dlss_eval_bench: %s\n", what);
    exit(1);
}

using clk = std::chrono::steady_clock;
double us_since(clk::time_point t0) { return std::chrono::duration<double, std::micro>(clk::now() - t0).count(); }

VkTexImage* tex(VkFormat f, bool depth) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {W, H, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkTexImage* t = new VkTexImage{};
    VmaAllocation a;
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &t->image, &a, nullptr) != VK_SUCCESS) fail("no image");
    t->format = f;
    t->aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    t->width = W, t->height = H;
    t->depth = t->levels = t->layers = t->samples = 1;
    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t->image;
    b.subresourceRange = {t->aspect, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
    vk_upload_end();
    vk_upload_flush(1);
    return t;
}

void pass(VkExec* ex, const VkTexImage* color, uint32_t n, const VkTexImage* depth) {
    const VkCommandBuffer cb = ex->cb;
    *ex = VkExec{};
    ex->cb = cb;
    ex->barrier_at = -1;
    ex->pass_ncolor = n;
    ex->pass_w = W, ex->pass_h = H;
    auto target = [](const VkTexImage* t) {
        VkExecTarget x{};
        x.image = t->image, x.format = t->format, x.view_type = VK_IMAGE_VIEW_TYPE_2D, x.aspect = t->aspect;
        x.layers = 1, x.width = W, x.height = H, x.samples = 1, x.img = t;
        return x;
    };
    if (color) ex->color[0] = target(color);
    if (depth) ex->depth = target(depth);
    vk_dlaa_pass(ex);
}

struct Bed {
    VkTexImage *ids, *depth, *light, *ending, *a, *b;
    VkQueryPool q;  // 0, 1: around the motion pass
};

// Milliseconds between two timestamps of the bench's pool, once the device wrote them.
double gpu_ms(VkQueryPool q, uint32_t first) {
    uint64_t t[2];
    if (vkGetQueryPoolResults(vk_ctx()->device, q, first, 2, sizeof t, t, 8,
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) != VK_SUCCESS)
        fail("no timestamps");
    return (double)(t[1] - t[0]) * (double)vk_ctx()->props.limits.timestampPeriod / 1e6;
}
Bed& bed() {
    static Bed b = [] {
        vk_dlaa_core_name = KEZ_NGX_FAKE;
        bench_settings({{"KEZ_DLAA", "1"}});
        bench_settings_said("dlss_eval_bench", {"KEZ_DLAA"});
        bench_vk_device("dlss_eval_bench");
        if (!vk_dlaa_available()) fail("the fake NGX core offers no DLSS");
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 1024;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VmaAllocation a;
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &g_cam_buf, &a, &info) != VK_SUCCESS) fail("no buffer");
        g_cam = (uint8_t*)info.pMappedData;
        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 2;
        VkQueryPool q;
        if (vkCreateQueryPool(vk_ctx()->device, &qi, nullptr, &q) != VK_SUCCESS) fail("no timestamp queries");
        return Bed{tex(VK_FORMAT_R8G8B8A8_UNORM, false), tex(VK_FORMAT_D32_SFLOAT, true),
                   tex(VK_FORMAT_R16G16B16A16_SFLOAT, false), tex(VK_FORMAT_R8G8B8A8_UNORM, false),
                   tex(VK_FORMAT_R16G16B16A16_SFLOAT, false), tex(VK_FORMAT_R16G16B16A16_SFLOAT, false), q};
    }();
    return b;
}

// A camera that moves a little every frame: a scaled identity with a translation.
void camera(int frame) {
    float m[16] = {1, 0, 0, 0.01f * (float)(frame % 7), 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    memcpy(g_cam, m, sizeof m);
}

// One frame: the submission that ends after the light pass (the motion pass at its end), then the
// one whose pass ends the lit scene (the evaluation). Returns the motion pass's ms on the device,
// adds the first submission's wall ms (run and waited for) to *sub_ms and the evaluation's
// recording time to *eval_us.
double frame(int n, double* eval_us, double* sub_ms = nullptr) {
    Bed& b = bed();
    __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
    vk_dlaa_frame();
    camera(n);
    auto ex = std::make_unique<VkExec>();
    const clk::time_point t0 = clk::now();
    ex->cb = vk_upload_begin();
    rc_vkCmdResetQueryPool(ex->cb, b.q, 0, 2);
    pass(ex.get(), b.ids, 3, b.depth);
    pass(ex.get(), b.light, 1, b.depth);
    ex->ubo[0][2].addr = CAM;
    ex->ubo[0][2].size = 1024;
    vk_dlaa_draw(ex.get());
    rc_vkCmdWriteTimestamp2(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, b.q, 0);
    vk_dlaa_submission_end(ex.get());
    rc_vkCmdWriteTimestamp2(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, b.q, 1);
    vk_upload_end();
    vk_upload_flush(1);
    if (sub_ms) *sub_ms += us_since(t0) / 1000;
    const double mv_ms = gpu_ms(b.q, 0);
    ex->cb = vk_upload_begin();
    const clk::time_point t1 = clk::now();
    pass(ex.get(), b.ending, 1, nullptr);
    *eval_us += us_since(t1);
    vk_upload_end();
    vk_upload_flush(1);
    return mv_ms;
}

// The anchor: a blit of the scene's size, in ms from its submission's start to the end of the
// wait for it (the device's timestamps do not bracket a blit on lavapipe).
double blit(Bed& b) {
    const clk::time_point t0 = clk::now();
    VkCommandBuffer cb = vk_upload_begin();
    VkImageBlit r{};
    r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.srcOffsets[1] = r.dstOffsets[1] = {(int32_t)W, (int32_t)H, 1};
    // Linear: a 1:1 nearest blit of one format may be done as a copy, which no pass is.
    vkCmdBlitImage(cb, b.a->image, VK_IMAGE_LAYOUT_GENERAL, b.b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r,
                   VK_FILTER_LINEAR);
    vk_upload_end();
    vk_upload_flush(1);
    return us_since(t0) / 1000;
}

void BM_MotionPass(benchmark::State& st, const char* mask) {
    Bed& b = bed();
    cfg_set("KEZ_DLSS_CHAR_MASK", mask);
    fprintf(stderr, "dlss_eval_bench: ran with KEZ_DLSS_CHAR_MASK=%s\n", cfg_value("KEZ_DLSS_CHAR_MASK"));
    double eval_us = 0;
    for (int i = 0; i < 3; i++) {  // warm-up: the pipelines, the work images, the blit's
        frame(i, &eval_us);
        blit(b);
    }
    const uint64_t frames0 = vk_dlaa_work().mv_frames, masked0 = vk_dlaa_work().masked;
    double mv_ms = 0, blit_ms = 0, sub_ms = 0;
    int64_t n = 0;
    for (auto _ : st) {
        mv_ms += frame((int)n, &eval_us, &sub_ms);
        blit_ms += blit(b);
        n++;
    }
    const uint64_t made = vk_dlaa_work().mv_frames - frames0;
    if (n == 0 || made == 0) fail("no motion pass ran");
    if (!mask && vk_dlaa_work().masked == masked0) fail("no characters' mask was made");
    st.counters["motion_ms"] = mv_ms / (double)n;
    st.counters["blit_ms"] = blit_ms / (double)n;
    st.counters["submission_ms"] = sub_ms / (double)n;
}

void BM_EvaluateCpu(benchmark::State& st) {
    cfg_set("KEZ_DLSS_CHAR_MASK", "0");
    double eval_us = 0, drain_us = 0;
    for (int i = 0; i < 3; i++) frame(i, &eval_us);  // warm-up
    eval_us = 0;
    const uint64_t evals0 = vk_dlaa_state().evals;
    int64_t n = 0;
    for (auto _ : st) {
        frame((int)n, &eval_us);
        const clk::time_point t0 = clk::now();
        rec_drain();
        drain_us += us_since(t0);
        n++;
    }
    const uint64_t evals = vk_dlaa_state().evals - evals0;
    if (n == 0 || evals == 0 || eval_us <= 0) fail("no evaluation ran");
    st.counters["evaluate_us"] = eval_us / (double)evals;
    st.counters["drain_us"] = drain_us / (double)n;
}

const int registered = [] {
    benchmark::RegisterBenchmark("BM_MotionPass/1280x720_mask", BM_MotionPass, nullptr)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(60);
    benchmark::RegisterBenchmark("BM_MotionPass/1280x720_nomask", BM_MotionPass, "0")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(60);
    benchmark::RegisterBenchmark("BM_EvaluateCpu/1280x720", BM_EvaluateCpu)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(20);
    return 0;
}();

}  // namespace
