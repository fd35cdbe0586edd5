// The sample game's frame scenario on lavapipe, in-process: the game runs its frames on its guest
// main thread through the real dispatch and the Vulkan back end (in a child with the validation
// layer, vkdev_util.h). Afterwards every mirrored image of the texture cache reads back equal to
// the guest texels converted on the CPU (the rewritten texture with its last texels), only the
// rewritten texture was uploaded more than once, and the texture the game finalised and
// initialised again kept its Vulkan image.
// The window's pictures are scaled bilinearly: no case here looks at them, and FSR's compute passes
// on lavapipe were half of a run's CPU time (FSR has tests of its own).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_scene.h"
#include "kern_util.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_tex.h"
#include "run_util.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/tex/tex_deswizzle.h"
#include "present/vk_backend.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_writeback.h"
#include "gpu/mem/vk_mem_upload.h"
#include "present/vk_present.h"
#include "gpu/device/vk_sync.h"
#include "nvn/nvn_submit.h"
#include "nvn/gfx.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"

#include "../sample/frame_scenario.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace vkgame_frame_test {

namespace {

typedef std::vector<uint8_t> Bytes;

const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);
constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

// One level of layer 0 of the image, tightly packed in blocks of bpb bytes (bw x bh texels).
Bytes read_back(const VkTexImage* im, uint32_t level, uint32_t bpb, uint32_t bw, uint32_t bh) {
    const uint32_t w = im->width >> level ? im->width >> level : 1;
    const uint32_t h = im->height >> level ? im->height >> level : 1;
    const VkDeviceSize n = (VkDeviceSize)((w + bw - 1) / bw) * ((h + bh - 1) / bh) * bpb;
    VkBuffer buf;
    VmaAllocation al;
    uint8_t* p = (uint8_t*)vk_staging(n, &buf, &al);
    VkCommandBuffer cb = vk_upload_begin();
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy c{};
    c.imageSubresource = {im->aspect, level, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, im->image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &c);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                       VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, al, 0, VK_WHOLE_SIZE);
    Bytes out(p, p + n);
    vmaDestroyBuffer(vk_ctx()->vma, buf, al);
    return out;
}

// The level as the CPU converts the guest texels: deswizzled rows of blocks, RGB8 given alpha
// 255, ASTC decoded to RGBA8.
Bytes converted(const tex_t& t, uint32_t level) {
    int bw, bh;
    const uint32_t bpb = nvn_fmt_bpb(t.d.format, &bw, &bh);
    const uint32_t w = t.d.width >> level ? t.d.width >> level : 1;
    const uint32_t h = t.d.height >> level ? t.d.height >> level : 1;
    const size_t pitch = (size_t)(w + bw - 1) / bw * bpb;
    Bytes rows(pitch * ((h + bh - 1) / bh));
    CHILD_CHECK(nvn_deswizzle(&t.d, level, 0, t.mem, rows.data(), pitch) == 0);
    if (t.d.format == 25) {
        Bytes out((size_t)w * h * 4);
        for (size_t i = 0; i < (size_t)w * h; i++) {
            memcpy(&out[i * 4], &rows[i * 3], 3);
            out[i * 4 + 3] = 255;
        }
        return out;
    }
    if (t.d.format == 128) {
        Bytes out((size_t)w * h * 4);
        astc_decode_ldr(rows.data(), w, h, 8, 8, false, out.data());
        return out;
    }
    return rows;
}

// The image of every texture the game releases, as the cache held it then.
std::vector<std::pair<int, VkImage>> g_released;

void release_noted(const tex_t* t) {
    const VkTexImage* im = vk_texture_get(t);
    g_released.push_back({t->d.format, im ? im->image : VK_NULL_HANDLE});
    gfx_vulkan_backend.texture_release(t);
}

// What the scene's frame left in the game's memory: the event raised by 2, the counter record
// written after its fence, the frame's tag copied, the 6 fill bytes untouched (a fill of part of
// a word is skipped), the c3 block updated and the words doubled by the compute pass.
void scene_memory(const FrameState* s) {
    CHILD_CHECK(s->scene_event[1] - s->scene_event[0] == 2);
    CHILD_CHECK(s->scene_counter[0] == 0 && s->scene_counter[1] != 0);
    char tag[33];
    snprintf(tag, sizeof tag, "frame copy %03u: 32 bytes source!", FRAME_CLEAR_AT);
    CHILD_CHECK(memcmp(s->scene_copy, tag, 32) == 0);
    for (int i = 0; i < 8; i++) CHILD_CHECK(s->scene_fill[i] == 0xAB);
    CHILD_CHECK(memcmp(s->pool_mem + FRAME_C3, FRAME_C3_COLOURS[1], 16) == 0);
    CHILD_CHECK(s->doubled_seen == 1);
    for (uint32_t k = 0; k < FRAME_DOUBLE_WORDS; k++) {
        uint32_t w;
        memcpy(&w, s->pool_mem + FRAME_DOUBLE + 4 * k, 4);
        CHILD_CHECK(w == 2 * (k + 1));
    }
}

}  // namespace

TEST(VkgameFrame, EveryMirroredImageHoldsTheGuestTexels) {
    ASSERT_TRUE(g_sample);
    const ChildRun r = in_child({{"KEZ_VSYNC_HZ", "240"}, {"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_UPSCALER", "bilinear"}, {"KEZ_ASTC", "gpu"}, {"KEZ_ASTC_BC", "0"},
                                 {"KEZ_RESOLVE_CHECK", "1"}, {"KEZ_PIPE_SYNC", "1"},
                                 {"KEZ_ONESHOT_BUDGET_MS", "60000"}},
                                [] {
        static GfxBackend noted = gfx_vulkan_backend;
        noted.texture_release = release_noted;
        gfx_backend_use(&noted);
        uint64_t res = ~0ull;
        on_main([&](Cpu* c) { res = rt_call(c, SCENARIO, 1, SCN_GFX_FRAME); });
        CHILD_CHECK(res == 0);
        if (res) fprintf(stderr, "the scenario failed at step %llu\n", (unsigned long long)res);
        if (res != 0) return;
        // Every present went to the present thread, which used one timeline value for each.
        vk_present_drain();
        CHILD_CHECK(gfx_counters.frames == 130);
        CHILD_CHECK(vk_sync_issued() == nvn_submit_count() + gfx_counters.frames);
        CHILD_CHECK(gfx_counters.validation_errors == 0 && vk_present_skipped() == 0);
        vk_texture_lock();
        AddrIndex x;
        CHILD_CHECK(addr_index(&x) == 1);
        int mirrored = 0, rewritten = 0, cleared = 0, scene_textures = 0;
        uint64_t frame_at = 0;  // the frame's state begins with its pool's storage
        for (int i = 0; i < x.n; i++) {
            const Tex* e = x.e[i];
            fprintf(stderr, "entry %#llx format %d mirrored %d gone %d uploads %u\n", (unsigned long long)e->pub.addr,
                    e->t.d.format, e->pub.mirrored, e->pub.gone, e->n_up);
            if (!e->pub.mirrored || e->pub.gone) continue;
            mirrored++;
            const tex_t& t = e->t;
            int bw = 1, bh = 1;
            uint32_t bpb = nvn_fmt_bpb(t.d.format, &bw, &bh);
            if (t.d.format == 25 || t.d.format == 128) bpb = 4, bw = bh = 1;  // expanded or decoded to RGBA8
            for (uint32_t lv = 0; lv < e->pub.levels; lv++) {
                const bool same = read_back(&e->pub, lv, bpb, (uint32_t)bw, (uint32_t)bh) == converted(t, lv);
                CHILD_CHECK(same);
                if (!same) fprintf(stderr, "texture %#llx format %d level %u differs\n", (unsigned long long)e->pub.addr,
                                   t.d.format, lv);
            }
            // The RGBA8 texture is rewritten after presents 30, 60, 90 and 120 and written with
            // WriteTexels between the first two, and bound again after each; the texture the GPU
            // cleared was uploaded once, before the clear, and written back since.
            if (e->pub.gpu_owned) {
                cleared++;
                CHILD_CHECK(e->n_up == 1 && !e->gpu_dirty);
                frame_at = e->pub.addr - FRAME_TARGET;
            } else if (t.d.format == 37 && t.d.width == 2) {
                scene_textures++;  // the scene's texture, sampled once
                CHILD_CHECK(e->n_up == 1);
            } else if (t.d.format == 37) {
                rewritten++;
                CHILD_CHECK(e->n_up == 6);
            } else {
                CHILD_CHECK(e->n_up == 1);
            }
        }
        // The RGB8 texture, finalised and initialised again alike, took its image back.
        CHILD_CHECK(g_released.size() == 1 && g_released[0].first == 25 && g_released[0].second);
        int rgb8 = 0;
        for (int i = 0; i < x.n; i++)
            if (x.e[i]->t.d.format == 25) {
                rgb8++;
                CHILD_CHECK(!x.e[i]->released && x.e[i]->pub.image == g_released[0].second);
            }
        CHILD_CHECK(rgb8 == 1);
        vk_texture_addr_index_free(&x);
        vk_texture_unlock();
        CHILD_CHECK(mirrored == (int)FRAME_CPU_TEXTURES + 2);
        CHILD_CHECK(rewritten == 1 && cleared == 1 && scene_textures == 1);
        if (frame_at) {
            const FrameState* s = (const FrameState*)(uintptr_t)frame_at;
            CHILD_CHECK(s->clear_seen == 1 && s->texels_seen == 1 && s->depth_seen == 1);
            const std::string d = picture_diff(scene_picture(), Bytes(s->target_out, s->target_out + sizeof s->target_out),
                                               "vkgame-frame-scene");
            if (!d.empty()) fprintf(stderr, "scene: %s\n", d.c_str());
            CHILD_CHECK(d.empty());
            scene_memory(s);
        }
        CHILD_CHECK(frame_at != 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, FRAME_REPORT_PREFIX "130 frames, event 260,")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] gfx: window 640x360 at DPI 96, swapchain 640x360 format ")) << r.err;
    // The scene's points, whose vertex shader sizes none, and its 8-sample target, which lavapipe
    // makes with 4.
    EXPECT_TRUE(has_text(r.err, "[host] vk_pipeline: graphics pipeline not built: points whose vertex shader writes no "
                                "point size\n"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] vk: texture format 0x25 8x8: VkFormat 37 has no 8-sample images here; 4 "
                                "samples\n"))
        << r.err;
}

// With shadow storage the pools are copies: the scenario's memory checks (the buffer copy's bytes
// in guest memory among them) pass only when the GPU's writes come back from the shadows.
TEST(VkgameFrame, ShadowStorageRunsTheFrames) {
    ASSERT_TRUE(g_sample);
    const ChildRun r = in_child({{"KEZ_VSYNC_HZ", "240"}, {"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_UPSCALER", "bilinear"}, {"KEZ_SHADOW", "1"}, {"KEZ_RESOLVE_CHECK", "1"}}, [] {
        gfx_backend_use(&gfx_vulkan_backend);
        uint64_t res = ~0ull;
        on_main([&](Cpu* c) { res = rt_call(c, SCENARIO, 1, SCN_GFX_FRAME); });
        CHILD_CHECK(res == 0);
        if (res) fprintf(stderr, "the scenario failed at step %llu\n", (unsigned long long)res);
        VkMemShadowStats s;
        vk_mem_shadow_stats(&s, 0);
        CHILD_CHECK(s.live_n > 0 && s.wb_bytes > 0 && s.pending == 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "mem: shadow storage: CPU-visible pools are host-visible copies of guest memory, not "
                                "imports (KEZ_SHADOW)\n"))
        << r.err;
    EXPECT_TRUE(has_text(r.err, FRAME_REPORT_PREFIX "130 frames, event 260,")) << r.err;
}

// In verify mode the pools the frames bind are mirrored: the scenario's memory checks pass only
// when the buffer copy, which lands in a mirror, comes back by write-back, and the mirrors sampled
// at every submission's end match guest memory.
TEST(VkgameFrame, VerifyModeWritesTheMirrorsBack) {
    ASSERT_TRUE(g_sample);
    const ChildRun r = in_child({{"KEZ_VSYNC_HZ", "240"}, {"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_UPSCALER", "bilinear"}, {"KEZ_MEMORY", "verify"}, {"KEZ_RESOLVE_CHECK", "1"}}, [] {
        gfx_backend_use(&gfx_vulkan_backend);
        uint64_t res = ~0ull;
        on_main([&](Cpu* c) { res = rt_call(c, SCENARIO, 1, SCN_GFX_FRAME); });
        CHILD_CHECK(res == 0);
        if (res) fprintf(stderr, "the scenario failed at step %llu\n", (unsigned long long)res);
        MirrorAcc a;
        vk_mem_mirror_stats(&a, 0);
        VkMirrorCounts m;
        vk_mem_mirror_counts(&m);
        VkVerifyCounts v;
        vk_mem_verify_counts(&v, 0);
        CHILD_CHECK(m.live_n > 0 && a.wb_bytes > 0 && a.wb_copies > 0);
        CHILD_CHECK(v.pages > 0 && v.mismatch == 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "[host] mem: mode verify (KEZ_MEMORY=verify)")) << r.err;
    EXPECT_FALSE(has_text(r.err, "mem: verify mismatch")) << r.err;
    EXPECT_TRUE(has_text(r.err, FRAME_REPORT_PREFIX "130 frames, event 260,")) << r.err;
}

// The frame with the recorder thread and without: the same picture in the target the GPU cleared
// and the same bytes in the frame's pool (the counter's time stamp aside), with no validation
// error either way. Each run writes what it read into a file of its own.
namespace {

std::string frame_result(const char* recorder, const std::string& out) {
    // Pipelines built before the draw: a draw skipped in one run only would differ.
    const ChildRun r = in_child({{"KEZ_VSYNC_HZ", "240"}, {"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_UPSCALER", "bilinear"}, {"KEZ_VK_RECORDER", recorder}, {"KEZ_RESOLVE_CHECK", "1"},
                                 {"KEZ_PIPE_SYNC", "1"}, {"KEZ_ONESHOT_BUDGET_MS", "60000"}},
                                [&] {
        gfx_backend_use(&gfx_vulkan_backend);
        uint64_t res = ~0ull;
        on_main([&](Cpu* c) { res = rt_call(c, SCENARIO, 1, SCN_GFX_FRAME); });
        CHILD_CHECK(res == 0);
        if (res) fprintf(stderr, "the scenario failed at step %llu\n", (unsigned long long)res);
        if (res != 0) return;
        vk_present_drain();
        Bytes picture, memory;
        vk_texture_lock();
        AddrIndex x;
        CHILD_CHECK(addr_index(&x) == 1);
        for (int i = 0; i < x.n; i++) {
            const Tex* e = x.e[i];
            if (!e->pub.mirrored || e->pub.gone || !e->pub.gpu_owned) continue;
            picture = read_back(&e->pub, 0, 4, 1, 1);
            const uint8_t* pool = (const uint8_t*)(uintptr_t)(e->pub.addr - FRAME_TARGET);
            memory.assign(pool, pool + FRAME_POOL_SIZE);
            memset(&memory[FRAME_COUNTER + 8], 0, 8);  // a time stamp: never the same twice
        }
        vk_texture_addr_index_free(&x);
        vk_texture_unlock();
        CHILD_CHECK(picture.size() == (size_t)FRAME_TARGET_SIZE * FRAME_TARGET_SIZE * 4 && !memory.empty());
        RecStats s;
        rec_stats_read(&s);
        CHILD_CHECK((s.parts_on > 0) == (recorder[0] == '1'));
        FILE* f = fopen(out.c_str(), "wb");
        CHILD_CHECK(f != nullptr);
        if (!f) return;
        fwrite(picture.data(), 1, picture.size(), f);
        fwrite(memory.data(), 1, memory.size(), f);
        fclose(f);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, FRAME_REPORT_PREFIX "130 frames, event 260,")) << r.err;
    EXPECT_EQ(has_text(r.err, "[host] vk_rec: the replay's Vulkan commands are made by a recorder thread\n"),
              recorder[0] == '1')
        << r.err;
    FILE* f = fopen(out.c_str(), "rb");
    std::string bytes;
    if (f) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        fclose(f);
    }
    remove(out.c_str());
    return bytes;
}

}  // namespace

TEST(VkgameFrame, TheRecorderThreadChangesNeitherPictureNorMemory) {
    ASSERT_TRUE(g_sample);
    const std::string base = "/tmp/kez-vkgame-rec-" + std::to_string(getpid());
    const std::string off = frame_result("0", base + "-off.bin");
    const std::string on = frame_result("1", base + "-on.bin");
    ASSERT_FALSE(off.empty());
    ASSERT_EQ(off.size(), on.size());
    for (size_t i = 0; i < off.size(); i++)
        if (off[i] != on[i]) {
            ADD_FAILURE() << "byte " << i << " differs (the picture is the first "
                          << FRAME_TARGET_SIZE * FRAME_TARGET_SIZE * 4 << ")";
            break;
        }
}

}  // namespace vkgame_frame_test
