// The menu's cost per presented picture: the closed frame with nothing due beside its floor (an
// atomic load and the settings counter), ImGui's demo window laid out in the headless harness
// (the anchor of the menu's tabs), a page of option rows and the binding page beside it, and the
// recording of 50,000 vertices of draw data on lavapipe (written into the menu's buffers and
// recorded inside dynamic rendering) beside a memcpy of the same vertex and index bytes.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "../tests/menu_harness.h"
#include "base/cfg.h"
#include "ui/binds.h"
#include "ui/options.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("frames,vertices_per_frame,vertices,bytes");

// The layout of the recording bench: 12,500 filled rectangles of 4 vertices each.
void layout_menu(float w, float h, float) {
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    for (int i = 0; i < 12'500; i++) {
        const float x = (float)(i % 125) * w / 125, y = (float)(i / 125) * h / 100;
        dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 9, y + 7), IM_COL32(i & 255, 90, 200, 180));
    }
}

namespace {

void BM_ClosedFrame(benchmark::State& state) {
    menu_set_open(0);
    VkOverlayTarget t{};
    t.format = VK_FORMAT_B8G8R8A8_UNORM;
    t.width = 1920;
    t.height = 1080;
    uint64_t frames = 0;
    for (int i = 0; i < 1000; i++) menu_overlay_frame((uint64_t)i, &t, nullptr);  // warm-up
    for (auto _ : state) {
        benchmark::DoNotOptimize(menu_overlay_frame(frames, &t, nullptr));
        frames++;
    }
    if (frames == 0) state.SkipWithError("no frame");
    state.counters["frames"] = (double)frames;
}
BENCHMARK(BM_ClosedFrame);

// The anchor: what the closed frame cannot go below.
void BM_AtomicLoadAndCfgVersion(benchmark::State& state) {
    std::atomic<int> word{0};
    uint64_t sum = 0;
    for (auto _ : state) {
        sum += (uint64_t)word.load(std::memory_order_acquire) + cfg_version() + 1;
        benchmark::DoNotOptimize(sum);
    }
    if (sum == 0) state.SkipWithError("nothing read");
}
BENCHMARK(BM_AtomicLoadAndCfgVersion);

void BM_DemoWindowFrame(benchmark::State& state) {
    MenuHarness h;
    const auto layout = [] { ImGui::ShowDemoWindow(); };
    h.frames(10, layout);  // warm-up: the window sizes itself
    uint64_t vertices = 0;
    for (auto _ : state) vertices += (uint64_t)h.frame(layout)->TotalVtxCount;
    if (vertices == 0) state.SkipWithError("nothing drawn");
    state.counters["vertices_per_frame"] =
        benchmark::Counter((double)vertices, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DemoWindowFrame)->Unit(benchmark::kMicrosecond);

// A page of option rows (toggles, choices, sliders) with its description pane, and player 1's
// keyboard binding page, against the demo window above.
void BM_OptionRowsFrame(benchmark::State& state) {
    MenuHarness h;
    const bool binds = state.range(0) != 0;
    const auto layout = [binds] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1600, 900));
        ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoTitleBar);
        opt_begin("bench", 1.0f);
        if (binds) {
            binds_rows(1.0f, false);
        } else {
            static const UiTextId names[] = {UI_MENU_OFF, UI_MENU_ON, UI_MENU_OFF, UI_MENU_ON};
            for (int i = 0; i < 10; i++) {
                opt_toggle("KEZ_FXAA", UI_MENU_OFF, UI_MENU_ON, false);
                opt_choice("KEZ_SMAA", UI_MENU_OFF, names, 4, UI_MENU_OFF, nullptr);
                opt_slider("KEZ_SHARPNESS", UI_MENU_OFF, 0, 100, UI_MENU_OFF, 1, "%.0f", nullptr, nullptr);
            }
        }
        opt_end();
        if (binds) binds_after_page();
        ImGui::End();
    };
    h.frames(10, layout);
    uint64_t vertices = 0;
    for (auto _ : state) vertices += (uint64_t)h.frame(layout)->TotalVtxCount;
    if (vertices == 0) state.SkipWithError("nothing drawn");
    state.counters["vertices_per_frame"] =
        benchmark::Counter((double)vertices, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OptionRowsFrame)->Arg(0)->Arg(1)->ArgName("binds")->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

constexpr uint32_t W = 1920, H = 1080;

// The draw data of an open menu frame on the device's queue, drawn into a 1920x1080 target.
struct Recording {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    ImDrawData* data = nullptr;

    Recording() {
        bench_vk_device("menu_bench");
        const VkCtx* c = vk_ctx();
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_B8G8R8A8_UNORM;
        ii.extent = {W, H, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        if (vmaCreateImage(c->vma, &ii, &ai, &img, &alloc, nullptr) != VK_SUCCESS ||
            vk_view_2d_new(c->device, img, ii.format, &view) != VK_SUCCESS || vk_command_pool_new(&pool) != VK_SUCCESS ||
            vk_command_buffer_new(pool, &cb) != VK_SUCCESS) {
            fprintf(stderr, "menu_bench: no target\n");
            exit(1);
        }
        VkOverlayTarget t{};
        t.instance = c->instance;
        t.phys = c->phys;
        t.device = c->device;
        t.queue_family = c->gfx_family;
        t.queue = c->gfx_queue;
        t.format = ii.format;
        t.width = W;
        t.height = H;
        menu_vk_release();  // the harness's atlas of the bench before: the menu makes its own again
        menu_set_open(1);
        for (int i = 0; i < 3; i++) menu_overlay_frame((uint64_t)i, &t, nullptr);
        data = ImGui::GetDrawData();
    }
    ~Recording() {
        menu_set_open(0);
        const VkCtx* c = vk_ctx();
        vkDeviceWaitIdle(c->device);
        menu_vk_release();
        vkDestroyCommandPool(c->device, pool, nullptr);
        vkDestroyImageView(c->device, view, nullptr);
        vmaDestroyImage(c->vma, img, alloc);
    }
    void record() {
        vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &bi);
        VkRenderingAttachmentInfo att{};
        att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        att.imageView = view;
        att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        att.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {W, H}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &att;
        vkCmdBeginRendering(cb, &ri);
        menu_overlay_draw(cb);
        vkCmdEndRendering(cb);
        vkEndCommandBuffer(cb);
    }
};

void BM_Record50kVertices(benchmark::State& state) {
    Recording r;
    for (int i = 0; i < 20; i++) r.record();  // warm-up: the buffers grow to fit
    for (auto _ : state) r.record();
    const double v = r.data ? (double)r.data->TotalVtxCount : 0;
    if (v < 50'000) state.SkipWithError("fewer than 50,000 vertices");
    state.counters["vertices"] = v;
}
BENCHMARK(BM_Record50kVertices)->Unit(benchmark::kMicrosecond);

// The anchor: the same vertex and index bytes copied once.
void BM_MemcpyOf50kVertices(benchmark::State& state) {
    const size_t bytes = 50'000 * sizeof(ImDrawVert) + 75'000 * sizeof(ImDrawIdx);
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (int i = 0; i < 20; i++) memcpy(to.data(), from.data(), bytes);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_MemcpyOf50kVertices)->Unit(benchmark::kMicrosecond);

}  // namespace
