// ASTC decoding of 2048 x 2048 images on the GPU at 4x4, 6x6 and 8x8, beside astc_decode_ldr_mt
// on the same blocks: per footprint the compute decoder's rate (one vk_astc_record into an RGBA8
// image, submitted and waited for: the copies in and out included) and the CPU pool's, with
// x_cpu_mt the GPU's rate over the CPU's. The device is lavapipe unless VK_ICD_FILENAMES names
// another driver: the figures are a regression measure of the shader, not of a GPU.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "astc_blocks.h"
#include "platform/platform.h"
#include "gpu/tex/tex_astc_mt.h"
#include "gpu/device/vk.h"
#include "gpu/tex/vk_astc.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_alloc.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("Mtexel/s");

namespace {

const char* const LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

std::map<unsigned, double> cpu_rate;

bool device_up() {
    static const bool up = [] {
        if (!getenv("VK_ICD_FILENAMES") && plat_file_exists(LAVAPIPE)) plat_setenv("VK_ICD_FILENAMES", LAVAPIPE);
        return vk_init() == 1 && vk_astc_gpu() == 1;
    }();
    return up;
}

void BM_AstcDecodeLdrMt(benchmark::State& st, unsigned bw, unsigned bh) {
    const std::vector<uint8_t>& b = blocks(bw, bh);
    std::vector<uint8_t> out((size_t)SIZE * SIZE * 4);
    cpu_rate[bw << 8 | bh] = timed(st, [&] { astc_decode_ldr_mt(b.data(), SIZE, SIZE, bw, bh, false, out.data()); });
    st.counters["workers"] = astc_mt_workers();
}

void BM_VkAstcDecode(benchmark::State& st, unsigned bw, unsigned bh) {
    if (!device_up()) {
        st.SkipWithError("no Vulkan device with the ASTC compute decoder");
        return;
    }
    const VkCtx* c = vk_ctx();
    const std::vector<uint8_t>& b = blocks(bw, bh);
    VkBuffer src;
    VmaAllocation src_alloc;
    void* p = vk_staging(b.size(), &src, &src_alloc);
    memcpy(p, b.data(), b.size());
    vmaFlushAllocation(c->vma, src_alloc, 0, VK_WHOLE_SIZE);
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {SIZE, SIZE, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img;
    VmaAllocation img_alloc;
    if (vmaCreateImage(c->vma, &ii, &ai, &img, &img_alloc, nullptr) != VK_SUCCESS) {
        st.SkipWithError("image");
        return;
    }
    // Into GENERAL once; every decode after it writes the whole image.
    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    vkCmdPipelineBarrier2(cb, &di);
    vk_upload_end();
    VkAstcRegion rg{};
    rg.w = rg.h = SIZE;
    rg.slices = 1;
    bool ok = true;
    const double rate = timed(st, [&] {
        VkCommandBuffer ucb = vk_upload_begin();
        ok &= vk_astc_record(ucb, src, b.size(), &rg, 1, bw, bh, 0, 0, img, VK_IMAGE_ASPECT_COLOR_BIT,
                             VK_NULL_HANDLE) == 1;
        vk_upload_end();
        vk_upload_flush(1);
    });
    if (!ok) st.SkipWithError("vk_astc_record declined");
    if (const double cpu = cpu_rate[bw << 8 | bh]) st.counters["x_cpu_mt"] = rate / cpu;
    vk_upload_flush(1);
    vmaDestroyImage(c->vma, img, img_alloc);
    vmaDestroyBuffer(c->vma, src, src_alloc);
}

const int registered = [] {
    const unsigned fps[][2] = {{4, 4}, {6, 6}, {8, 8}};
    for (const auto& f : fps) {
        const std::string name = std::to_string(f[0]) + "x" + std::to_string(f[1]);
        benchmark::RegisterBenchmark(("BM_AstcDecodeLdrMt/" + name).c_str(), BM_AstcDecodeLdrMt, f[0], f[1])
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_VkAstcDecode/" + name).c_str(), BM_VkAstcDecode, f[0], f[1])
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    return 0;
}();

}  // namespace
