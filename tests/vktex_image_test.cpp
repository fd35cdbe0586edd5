// Texture image creation on lavapipe with the validation layer: a table of descriptions and the
// images they become (shadow-map scale, cube compatibility and view types, block views of BC
// formats), images in the GPU-only window bound into their pool or, too large for the texture's
// layout, given memory of their own, first clears, and the first content copied from a live image
// the GPU wrote. Each case runs in a child of its own (vkdev_util.h).
#include <gtest/gtest.h>

#include <string>

#include "gpu/device/vk_device.h"
#include "vktex_util.h"

namespace {

// Storage of a pool the CPU cannot reach, outside the GPU-only window: neither mirrored nor bound.
constexpr uint64_t DEVICE_STORAGE = 0x5000000000ull;
constexpr uint32_t POOL_NO_CPU = NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;

struct Case {
    const char* what;
    TexDesc d;
    uint32_t w, h, layers;
    uint8_t scale, cube;
    VkImageViewType view;
    int block_views;
};

TexDesc desc(int target, int format, uint32_t w, uint32_t h, uint32_t depth, int flags = 0) {
    TexDesc d;
    d.target = target;
    d.format = format;
    d.w = w;
    d.h = h;
    d.depth = depth;
    d.flags = flags;
    return d;
}

void check_case(const Case& c, const pool_t* pool, int64_t off) {
    const tex_t t = make_tex(c.d, pool, off);
    const VkTexImage* i = vk_texture_get(&t);
    CHILD_CHECK(i != nullptr);
    if (!i) return;
    const bool ok = i->width == c.w && i->height == c.h && i->layers == c.layers && i->scale == c.scale &&
                    i->cube_views == c.cube && i->view_type == c.view && i->block_views == c.block_views &&
                    i->fb_usage == 0;
    if (!ok)
        fprintf(stderr, "%s: %ux%u layers %u scale %u cube %u view %d block views %u fb %u\n", c.what, i->width,
                i->height, i->layers, i->scale, i->cube_views, (int)i->view_type, i->block_views, i->fb_usage);
    CHILD_CHECK(ok);
}

// What each description becomes. lavapipe has no feedback-loop layout mode: no image gets the
// feedback-loop usage. The scale is given: the settings' preset for a small device lowers it.
TEST(VkTexImage, DescriptionsToImages) {
    const ChildRun r = in_child({{"KEZ_SHADOW_SCALE", "2"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        CHILD_CHECK(vk_ctx()->feedback == VK_FEEDBACK_RESTART);
        const pool_t pool = make_pool(POOL_NO_CPU, DEVICE_STORAGE, 0x10000000);
        using V = VkImageViewType;
        const V A2 = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        const Case cases[] = {
            {"shadow array", desc(4, F_DEPTH16, 1024, 1024, 4), 2048, 2048, 4, 2, 0, A2, 0},
            {"5 layers", desc(4, F_DEPTH16, 1024, 1024, 5), 1024, 1024, 5, 1, 0, A2, 0},
            {"not square", desc(4, F_DEPTH16, 1000, 1024, 4), 1000, 1024, 4, 1, 0, A2, 0},
            {"colour array of 6", desc(4, F_RGBA8, 64, 64, 6), 64, 64, 6, 1, 1, A2, 0},
            {"cubemap", desc(8, F_RGBA8, 64, 64, 1), 64, 64, 6, 1, 1, VK_IMAGE_VIEW_TYPE_CUBE, 0},
            {"BC1 2D", desc(1, F_BC1, 64, 64, 1), 64, 64, 1, 1, 0, VK_IMAGE_VIEW_TYPE_2D, 1},
            {"BC1 3D", desc(2, F_BC1, 64, 64, 4), 64, 64, 1, 1, 0, VK_IMAGE_VIEW_TYPE_3D, 0},
        };
        int64_t off = 0;
        for (const Case& c : cases) {
            check_case(c, &pool, off);
            off += 0x1000000;
        }
        // Block views are made renderable.
        vk_texture_lock();
        const tex_t bc = make_tex(cases[5].d, &pool, 5 * 0x1000000);
        const VkTexImage* b = vk_texture_get(&bc);
        CHILD_CHECK(b && (b->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
        vk_texture_unlock();

        // Colour images take views of their sRGB partner format (the validation layer checks it).
        const tex_t rgba = make_tex(cases[3].d, &pool, 3 * 0x1000000);
        const VkTexImage* i = vk_texture_get(&rgba);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = i->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
        vi.format = VK_FORMAT_R8G8B8A8_SRGB;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 6};
        VkImageView view = VK_NULL_HANDLE;
        CHILD_CHECK(vkCreateImageView(vk_ctx()->device, &vi, nullptr, &view) == VK_SUCCESS);
        vkDestroyImageView(vk_ctx()->device, view, nullptr);

        // A format without a Vulkan format gives no image, and says so at most 16 times.
        const tex_t none = make_tex(desc(1, 0, 16, 16, 1), &pool, 0x7000000);
        for (int k = 0; k < 20; k++) CHILD_CHECK(vk_texture_get(&none) == nullptr);
    });
    expect_clean(r);
    size_t lines = 0;
    for (size_t at = 0; (at = r.err.find("vk: texture format 0 has no Vulkan format: NVN_FORMAT_NONE\n", at)) !=
                        std::string::npos;
         at++)
        lines++;
    EXPECT_EQ(lines, 16u) << r.err;
    EXPECT_TRUE(has_line(r.err, "vk: shadow map scale 2")) << r.err;
    EXPECT_TRUE(has_line(r.err, "vk: 3D BC textures have no block views (KEZ_BLOCK_VIEWS_3D=0)")) << r.err;
}

// With KEZ_BLOCK_VIEWS_3D on, a BC1 3D texture gets block views too.
TEST(VkTexImage, BlockViewsOf3DTexturesOnRequest) {
    const ChildRun r = in_child({{"KEZ_BLOCK_VIEWS_3D", "1"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        const pool_t pool = make_pool(POOL_NO_CPU, DEVICE_STORAGE, 0x1000000);
        check_case({"BC1 3D", desc(2, F_BC1, 64, 64, 4), 64, 64, 1, 1, 0, VK_IMAGE_VIEW_TYPE_3D, 1}, &pool, 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "vk: 3D BC textures get block views (renderable) (KEZ_BLOCK_VIEWS_3D=1)")) << r.err;
}

// Textures in the GPU-only window alias their pool's memory, unless the image needs more than the
// texture's layout (an RGB texture expanded to four components), which would reach into the
// neighbouring data: that one gets memory of its own. A depth image bound over memory full of
// ones reads back cleared.
TEST(VkTexImage, PoolMemoryOrOwnMemory) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 0x400000);
        CHILD_CHECK(vk_pool_init(&gpu) == 1);
        VkMemSpan sp;
        CHILD_CHECK(vk_mem_resolve(GPU_WINDOW, 0x400000, &sp) == 1);
        VkCommandBuffer cb = vk_upload_begin();
        rc_vkCmdFillBuffer(cb, sp.buffer, sp.offset, 0x400000, 0xFFFFFFFFu);
        transfer_barrier(cb);
        vk_upload_end();

        const tex_t depth = make_tex(desc(1, F_DEPTH16, 64, 64, 1), &gpu, 0);
        const tex_t colour = make_tex(desc(1, F_RGBA8, 64, 64, 1), &gpu, 0x100000);
        const tex_t rgb = make_tex(desc(1, F_RGB32F, 256, 256, 1), &gpu, 0x200000);
        vk_texture_lock();
        const VkTexImage* d = vk_texture_get(&depth);
        const VkTexImage* c = vk_texture_get(&colour);
        const VkTexImage* e = vk_texture_get(&rgb);
        CHILD_CHECK(d && d->bound == 1 && entry(d)->bound_to == sp.alloc && !entry(d)->alloc);
        CHILD_CHECK(c && c->bound == 1 && !c->mirrored);
        CHILD_CHECK(e && e->bound == 0 && entry(e)->alloc && !entry(e)->bound_to);
        CHILD_CHECK(all_bytes(read_back(d, 2), 0));
        // A colour image bound into pool memory is not cleared: it shows what the pool holds.
        CHILD_CHECK(all_bytes(read_back(c, 4), 0xFF));
        vk_texture_unlock();
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "vk: texture 0x8000200000 (256x256 fmt 0x22) cannot alias its pool memory; own memory "
                                "instead"))
        << r.err;
    EXPECT_FALSE(has_text(r.err, "texture 0x8000000000")) << r.err;
    EXPECT_FALSE(has_text(r.err, "texture 0x8000100000")) << r.err;
}

// The first clear: depth images always, colour images of their own memory that are not mirrored,
// never a mirrored colour image (its upload fills it). Each image is first filled with ones, then
// initialised again; lavapipe keeps the bytes across the move from UNDEFINED.
TEST(VkTexImage, FirstClears) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const pool_t cpu = make_pool(POOL_CPU_CACHED, CPU_STORAGE, 0x1000000);
        const pool_t dev = make_pool(POOL_NO_CPU, DEVICE_STORAGE, 0x1000000);
        struct Row {
            const char* what;
            tex_t t;
            uint32_t bpp;
            uint8_t mirrored, after;
        } rows[] = {
            {"mirrored colour", make_tex(desc(1, F_RGBA8, 32, 32, 1), &cpu, 0), 4, 1, 0xFF},
            {"colour", make_tex(desc(1, F_RGBA8, 32, 32, 1), &dev, 0), 4, 0, 0},
            {"mirrored depth", make_tex(desc(1, F_DEPTH16, 32, 32, 1), &cpu, 0x10000), 2, 0, 0},
        };
        vk_texture_lock();
        for (Row& w : rows) {
            const VkTexImage* i = vk_texture_get(&w.t);
            CHILD_CHECK(i && i->mirrored == w.mirrored);
            if (!i) continue;
            const VkImageSubresourceRange all{i->aspect, 0, 1, 0, 1};
            VkCommandBuffer cb = vk_upload_begin();
            if (i->aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
                VkClearColorValue one{};
                one.float32[0] = one.float32[1] = one.float32[2] = one.float32[3] = 1.0f;
                rc_vkCmdClearColorImage(cb, i->image, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &all);
            } else {
                const VkClearDepthStencilValue one{1.0f, 0};
                rc_vkCmdClearDepthStencilImage(cb, i->image, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &all);
            }
            transfer_barrier(cb);
            vk_upload_end();
            CHILD_CHECK(all_bytes(read_back(i, w.bpp), 0xFF));
            cb = vk_upload_begin();
            init_image(entry(i), cb);
            vk_upload_end();
            const bool ok = all_bytes(read_back(i, w.bpp), w.after);
            if (!ok) fprintf(stderr, "%s: not %#x after the first clear\n", w.what, w.after);
            CHILD_CHECK(ok);
        }
        vk_texture_unlock();
    });
    expect_clean(r);
}

// Textures with a packaged layout are uploaded from their storage, except those an upload cannot
// fill: depth and stencil formats and multisampled ones stay on the GPU (cleared, then rendered).
// The validation layer sees every upload.
TEST(VkTexImage, PackagedDepthAndMultisampledAreNotUploaded) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const pool_t cpu = make_pool(POOL_CPU_CACHED, CPU_STORAGE, 0x1000000);
        struct Row {
            const char* what;
            TexDesc d;
            uint8_t mirrored;
        } rows[] = {
            {"colour", desc(1, F_RGBA8, 32, 32, 1), 1},
            {"depth16", desc(1, F_DEPTH16, 32, 32, 1), 0},
            {"depth24 stencil8", desc(1, 53, 32, 32, 1), 0},
            {"depth32f stencil8", desc(1, 54, 32, 32, 1), 0},
            {"stencil8", desc(1, 49, 32, 32, 1), 0},
            {"multisampled", desc(5, F_RGBA8, 32, 32, 1), 0},
        };
        rows[5].d.samples = 4;
        int64_t off = 0;
        for (Row& w : rows) {
            tex_t t = make_tex(w.d, &cpu, off += 0x10000);
            t.has_layout = 1;
            const VkTexImage* i = vk_texture_get(&t);
            if (!i || i->mirrored != w.mirrored) fprintf(stderr, "%s: mirrored %d\n", w.what, i ? i->mirrored : -1);
            CHILD_CHECK(i && i->mirrored == w.mirrored);
        }
        vk_upload_flush(1);
    });
    expect_clean(r);
}

// A sample count the device has no images of falls back to the largest it has below it, with a
// line (lavapipe: 1 and 4 samples), for colour and depth alike; one it has is kept silently.
TEST(VkTexImage, SampleCountsTheDeviceLacksFallBack) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const pool_t pool = make_pool(POOL_NO_CPU, DEVICE_STORAGE, 0x10000000);
        const struct {
            int format, samples;
            uint32_t want;
        } rows[] = {{F_RGBA8, 2, 1}, {F_RGBA8, 4, 4}, {F_RGBA8, 8, 4}, {F_RGBA8, 16, 4}, {F_DEPTH16, 8, 4}};
        int64_t off = 0;
        for (const auto& row : rows) {
            TexDesc d = desc(NVN_TEXTURE_TARGET_2D_MULTISAMPLE, row.format, 32, 32, 1);
            d.samples = row.samples;
            const tex_t t = make_tex(d, &pool, off += 0x100000);
            const VkTexImage* i = vk_texture_get(&t);
            if (!i || i->samples != row.want)
                fprintf(stderr, "format %#x, %d samples: %d\n", row.format, row.samples, i ? (int)i->samples : -1);
            CHILD_CHECK(i && i->samples == row.want);
        }
        vk_upload_flush(1);
    });
    expect_clean(r);
    for (const char* line : {"texture format 0x25 32x32: VkFormat 37 has no 2-sample images here; 1 samples\n",
                             "texture format 0x25 32x32: VkFormat 37 has no 8-sample images here; 4 samples\n",
                             "texture format 0x25 32x32: VkFormat 37 has no 16-sample images here; 4 samples\n",
                             "texture format 0x32 32x32: VkFormat 124 has no 8-sample images here; 4 samples\n"})
        EXPECT_TRUE(has_text(r.err, std::string("[host] vk: ") + line)) << line << r.err;
    EXPECT_FALSE(has_text(r.err, "no 4-sample images")) << r.err;
}

// A new texture at the address of a live render target that the GPU wrote, with the same size and
// texel blocks, starts with its content (and is counted so); with KEZ_TEX_ALIAS=0 it starts
// zeroed. A source the GPU never wrote gives nothing: the new image is cleared.
TEST(VkTexImage, FirstContentFromALiveImage) {
    for (const char* alias : {"1", "0"}) {
        const ChildRun r = in_child({{"KEZ_TEX_ALIAS", alias}}, [alias] {
            CHILD_CHECK(vk_init() == 1);
            const bool on = alias[0] == '1';
            const pool_t dev = make_pool(POOL_NO_CPU, DEVICE_STORAGE, 0x1000000);
            const tex_t target = make_tex(desc(1, F_RGBA8, 32, 32, 1), &dev, 0);
            const tex_t image = make_tex(desc(1, F_RGBA8, 32, 32, 1, NVN_TEXTURE_FLAGS_IMAGE), &dev, 0);
            const tex_t other = make_tex(desc(1, F_RGBA8_SRGB, 32, 32, 1), &dev, 0);
            vk_texture_lock();
            const VkTexImage* s = vk_texture_get(&target);
            CHILD_CHECK(s != nullptr);
            VkCommandBuffer cb = vk_upload_begin();
            VkClearColorValue one{};
            one.float32[0] = one.float32[1] = one.float32[2] = one.float32[3] = 1.0f;
            const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            rc_vkCmdClearColorImage(cb, s->image, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &all);
            transfer_barrier(cb);
            vk_upload_end();
            // Not yet written by the GPU as far as the cache knows: no copy.
            const VkTexImage* o = vk_texture_get(&other);
            CHILD_CHECK(o && o != s && all_bytes(read_back(o, 4), 0));
            entry(s)->pub.gpu_owned = 1;
            const VkTexImage* n = vk_texture_get(&image);
            CHILD_CHECK(n && n != s && n->gpu_owned == 0);
            CHILD_CHECK(all_bytes(read_back(n, 4), on ? 0xFF : 0));
            const TexAliasStats st = vk_texture_alias_stats(1);
            CHILD_CHECK(st.copied == (on ? 1u : 0u) && st.uninit == (on ? 1u : 0u) && st.upload == 0);
            vk_texture_unlock();
        });
        expect_clean(r);
        EXPECT_TRUE(has_line(r.err, std::string("vk: texture aliases: ") +
                                        (alias[0] == '1' ? "a new image takes the live image's content"
                                                         : "a new image starts empty")))
            << r.err;
    }
}

}  // namespace
