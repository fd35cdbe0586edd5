// Texture slots and cache entries on lavapipe with the validation layer: the slot ID range, which
// registrations share one image (by key, apart from swizzle, through an sRGB partner), textures
// that get no entry, slot tokens, and a pool finalised under its textures. Each case runs in a
// child of its own (vkdev_util.h): the device and the cache live for a whole process.
#include <gtest/gtest.h>

#include <string>

#include "gpu/device/vk_device.h"
#include "gpu/device/vk_sync.h"
#include "vktex_util.h"

namespace {

// Every submission so far, and the deferred destructions and retirements queued for it, done.
void settle() {
    vk_upload_flush(1);
    const uint64_t v = vk_sync_submit(nullptr, 0);
    CHILD_CHECK(vk_sync_fence_wait(v, WAIT_FOREVER) == 1);
    vk_mem_collect();
}

// IDs run to 0xFFFFF; one more, or a negative one, stops the process.
TEST(VkTexSlots, IdRange) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const tex_t t = make_tex(TexDesc{}, nullptr, 0);
        CHILD_CHECK(vk_texture_slot_token(0xFFFFF) == 0);
        vk_texture_register(0xFFFFF, &t, nullptr);
        CHILD_CHECK(vk_texture_slot_token(0xFFFFF) >> 32 == 1);
        CHILD_CHECK(vk_texture_slot_token(0x100000) == 0);
        int has = -1;
        // No storage: the slot is used but resolves to no image.
        CHILD_CHECK(vk_texture_by_id(0xFFFFF, nullptr, &has) == nullptr);
        CHILD_CHECK(vk_texture_by_id(0x100000, nullptr, &has) == nullptr);
        uint8_t swz[4];
        CHILD_CHECK(vk_texture_slot_swz(0xFFFFF, swz) == 1 && swz[0] == 2 && swz[3] == 5);
        CHILD_CHECK(vk_texture_slot_swz(0xFFFFE, swz) == 0);
    });
    expect_clean(r);
    for (int id : {0x100000, -1}) {
        const ChildRun d = in_child({}, [id] {
            const tex_t t = make_tex(TexDesc{}, nullptr, 0);
            vk_texture_register(id, &t, nullptr);
            fprintf(stderr, "still running\n");
        });
        EXPECT_EQ(d.code, 70) << d.err;
        EXPECT_TRUE(has_text(d.err, "FATAL: vk: texture slot " + std::to_string(id) + " out of range")) << d.err;
        EXPECT_FALSE(has_text(d.err, "still running")) << d.err;
    }
}

// Registrations at one address share an image when their keys match, when they differ only in
// swizzle (the second's view then carries its own swizzle), and when an sRGB format meets its
// live linear partner or the reverse (the view then carries the slot's format); a different format
// gets its own image. No storage, or a buffer texture:
// no image and no entry.
TEST(VkTexSlots, WhoSharesAnImage) {
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init() == 1);
        const pool_t cpu = make_pool(POOL_CPU_CACHED, CPU_STORAGE, 0x100000);
        const tex_t a = make_tex(TexDesc{}, &cpu, 0);
        TexDesc swapped;
        swapped.swz[0] = NVN_TEXTURE_SWIZZLE_B;
        swapped.swz[2] = NVN_TEXTURE_SWIZZLE_R;
        const tex_t b = make_tex(swapped, &cpu, 0);
        TexDesc srgb;
        srgb.format = F_RGBA8_SRGB;
        TexDesc r8;
        r8.format = F_R8;
        const tex_t c = make_tex(srgb, &cpu, 0), d = make_tex(r8, &cpu, 0);
        vk_texture_register(1, &a, nullptr);
        vk_texture_register(2, &a, nullptr);
        vk_texture_register(3, &b, nullptr);
        vk_texture_register(4, &c, nullptr);
        vk_texture_register(5, &d, nullptr);

        vk_texture_lock();
        view_t v1{}, v3{};
        int h1 = -1, h3 = -1;
        const VkTexImage* i1 = vk_texture_by_id_locked(1, &v1, &h1);
        const VkTexImage* i2 = vk_texture_by_id_locked(2, nullptr, nullptr);
        const VkTexImage* i3 = vk_texture_by_id_locked(3, &v3, &h3);
        const VkTexImage* i4 = vk_texture_by_id_locked(4, nullptr, nullptr);
        const VkTexImage* i5 = vk_texture_by_id_locked(5, nullptr, nullptr);
        CHILD_CHECK(i1 && i1 == i2 && i1 == i3 && i1 == i4);
        CHILD_CHECK(i5 && i5 != i1 && i5->format == VK_FORMAT_R8_UNORM);
        CHILD_CHECK(i1->mirrored == 1 && i1->bound == 0);
        CHILD_CHECK(h1 == 0 && v1.set_swizzle == 0);
        CHILD_CHECK(h3 == 1 && v3.set_swizzle == 1 && v3.swz[0] == NVN_TEXTURE_SWIZZLE_B &&
                    v3.swz[1] == NVN_TEXTURE_SWIZZLE_G && v3.swz[2] == NVN_TEXTURE_SWIZZLE_R &&
                    v3.swz[3] == NVN_TEXTURE_SWIZZLE_A);
        // With only one output the registered view and has_view come back.
        view_t only{};
        only.base_level = 9;
        CHILD_CHECK(vk_texture_by_id_locked(3, &only, nullptr) == i1 && only.set_swizzle == 0 && only.base_level == 0);
        int only_has = -1;
        CHILD_CHECK(vk_texture_by_id_locked(3, nullptr, &only_has) == i1 && only_has == 0);
        // The sRGB slot reads the linear entry through a view of its own format, and the
        // reverse: a linear slot over a live sRGB entry reads it linear.
        view_t v4{};
        int h4 = -1;
        CHILD_CHECK(vk_texture_by_id_locked(4, &v4, &h4) == i1 && h4 == 1 && v4.set_format == 1 &&
                    v4.format == F_RGBA8_SRGB && v4.set_swizzle == 0);
        CHILD_CHECK(h1 == 0 && v1.set_format == 0);
        vk_texture_unlock();
        const tex_t srgb_first = make_tex(srgb, &cpu, 0x40000), linear_after = make_tex(TexDesc{}, &cpu, 0x40000);
        vk_texture_register(9, &srgb_first, nullptr);
        vk_texture_register(10, &linear_after, nullptr);
        const VkTexImage* i9 = vk_texture_by_id(9, nullptr, nullptr);
        view_t v10{};
        int h10 = -1;
        CHILD_CHECK(i9 && i9->format == VK_FORMAT_R8G8B8A8_SRGB);
        CHILD_CHECK(vk_texture_by_id(10, &v10, &h10) == i9 && h10 == 1 && v10.set_format == 1 && v10.format == F_RGBA8);

        // A registered view with its own swizzle is used as it stands.
        view_t own{};
        own.set_swizzle = 1;
        own.swz[0] = own.swz[1] = own.swz[2] = own.swz[3] = NVN_TEXTURE_SWIZZLE_ONE;
        vk_texture_register(6, &b, &own);
        view_t v6{};
        int h6 = 0;
        CHILD_CHECK(vk_texture_by_id(6, &v6, &h6) == i1 && h6 == 1 && v6.swz[0] == NVN_TEXTURE_SWIZZLE_ONE);
        // A direct lookup goes by the exact key; once it made an entry, the slot of that key
        // resolves to it with the description's own swizzle.
        const VkTexImage* ib = vk_texture_get(&b);
        CHILD_CHECK(ib && ib != i1 && ib->swz[0] == NVN_TEXTURE_SWIZZLE_B);
        view_t v3b{};
        int h3b = -1;
        CHILD_CHECK(vk_texture_by_id(3, &v3b, &h3b) == ib && h3b == 0 && v3b.set_swizzle == 0);

        const uint32_t gen = vk_texture_slots_gen();
        tex_t none = a;
        none.mem = nullptr;
        TexDesc buffer;
        buffer.target = NVN_TEXTURE_TARGET_BUFFER;
        const tex_t buf = make_tex(buffer, &cpu, 0x10000);
        CHILD_CHECK(vk_texture_get(&none) == nullptr);
        CHILD_CHECK(vk_texture_get(nullptr) == nullptr);
        CHILD_CHECK(vk_texture_get(&buf) == nullptr);
        CHILD_CHECK(vk_texture_slots_gen() == gen);
        vk_texture_register(7, &none, nullptr);
        vk_texture_register(8, &buf, nullptr);
        const uint32_t gen2 = vk_texture_slots_gen();
        CHILD_CHECK(vk_texture_by_id(7, nullptr, nullptr) == nullptr);
        CHILD_CHECK(vk_texture_by_id(8, nullptr, nullptr) == nullptr);
        CHILD_CHECK(vk_texture_by_id(7, nullptr, nullptr) == nullptr);  // looked up again, still none
        CHILD_CHECK(vk_texture_slots_gen() == gen2);
    });
    expect_clean(r);
}

// A slot's token changes when it is registered again and when an entry is created in its
// address's bucket; a pool finalised with textures in it destroys them (own memory freed, the
// image bound into the pool's memory gone with it), and their slots resolve again.
TEST(VkTexSlots, TokensAndPoolsGoingAway) {
    const ChildRun r = in_child({{"KEZ_VRAM_HEADROOM", "0"}}, [] {
        CHILD_CHECK(vk_init() == 1);
        // The format mapping's first use sets up the GPU decoders and their memory: done before
        // allocations are counted.
        TexVkFormat f;
        tex_vk_format(F_RGBA8, &f);
        pool_t gpu = make_pool(POOL_GPU_ONLY, GPU_WINDOW, 0x100000);
        CHILD_CHECK(vk_pool_init(&gpu) == 1);
        const pool_t cpu = make_pool(POOL_CPU_CACHED, CPU_STORAGE, 0x100000);
        const tex_t bound = make_tex(TexDesc{}, &gpu, 0x10000);
        const tex_t mirrored = make_tex(TexDesc{}, &cpu, 0);
        vk_texture_register(10, &bound, nullptr);
        vk_texture_register(11, &mirrored, nullptr);
        const uint64_t t10 = vk_texture_slot_token(10);
        vk_texture_register(10, &bound, nullptr);
        const uint64_t t10b = vk_texture_slot_token(10);
        CHILD_CHECK(t10b != t10 && (t10b >> 32) == (t10 >> 32) + 2);

        const uint32_t before = live_allocs();
        vk_texture_lock();
        const VkTexImage* ib = vk_texture_by_id_locked(10, nullptr, nullptr);
        CHILD_CHECK(ib && ib->bound == 1 && entry(ib)->alloc == nullptr);
        vk_texture_unlock();
        // Creation moved the bucket's generation: the slot's token moved, its serial did not.
        const uint64_t t10c = vk_texture_slot_token(10);
        CHILD_CHECK(t10c != t10b && (t10c >> 32) == (t10b >> 32));
        const uint32_t slots = vk_texture_slots_gen();
        CHILD_CHECK(vk_texture_by_id(10, nullptr, nullptr) == ib && vk_texture_slots_gen() == slots);
        const VkTexImage* im = vk_texture_by_id(11, nullptr, nullptr);
        vk_upload_flush(1);  // the mirrored texture's upload: its staging goes with its batch
        CHILD_CHECK(im && im->bound == 0 && live_allocs() == before + 1);

        // The GPU pool goes: its bound texture with it; the mirrored one stays.
        vk_pool_fini(&gpu);
        const uint64_t t10d = vk_texture_slot_token(10);
        CHILD_CHECK(t10d != t10c);
        CHILD_CHECK(vk_texture_by_id(11, nullptr, nullptr) == im);
        settle();
        const uint32_t after_fini = live_allocs();
        const uint64_t t11 = vk_texture_slot_token(11);
        // A range holding the mirrored texture's storage goes: its own memory is freed.
        vk_texture_range_gone(CPU_STORAGE, 0x1000, nullptr);
        settle();
        CHILD_CHECK(live_allocs() == after_fini - 1);
        CHILD_CHECK(vk_texture_slot_token(11) != t11 && vk_texture_slot_token(11) >> 32 == t11 >> 32);

        // Both slots resolve again: the pool is gone, so the first now has memory of its own.
        vk_texture_lock();
        const VkTexImage* nb = vk_texture_by_id_locked(10, nullptr, nullptr);
        CHILD_CHECK(nb && nb->bound == 0 && nb->gone == 0 && entry(nb)->alloc != nullptr);
        const VkTexImage* nm = vk_texture_by_id_locked(11, nullptr, nullptr);
        CHILD_CHECK(nm && nm->gone == 0 && nm->mirrored == 1);
        vk_texture_unlock();
        vk_upload_flush(1);
        CHILD_CHECK(live_allocs() == after_fini + 1);
    });
    expect_clean(r);
    EXPECT_TRUE(has_text(r.err, "vk: texture 0x8000010000 (16x16 fmt 0x25) cannot alias its pool memory; own memory instead"))
        << r.err;
}

}  // namespace
