// Helpers of the texture cache tests: texture records made as the front end's texture builder
// and nvnTextureInitialize make them (builder defaults, then the description, pool and offset),
// pools in the GPU-only window, image contents read back through an upload batch, guest memory
// mapped at a texture's address and whole-texture clears submitted through the Vulkan back end.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "nvn/nvn_backend.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_tex.h"
#include "present/vk_backend.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"
#include "vkpool_util.h"

inline constexpr int F_R8 = 1, F_RGBA8 = 37, F_RGB32F = 34, F_DEPTH16 = 50, F_RGBA8_SRGB = 56, F_BC1 = 66;
inline constexpr uint32_t POOL_CPU_CACHED = NVN_MEMORY_POOL_FLAGS_CPU_CACHED;
inline constexpr uint32_t POOL_GPU_ONLY = NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
inline constexpr uint64_t GPU_WINDOW = 0x8000000000ull;
// CPU-visible storage left unmapped in these tests: mirrored textures here upload zeros.
inline constexpr uint64_t CPU_STORAGE = 0x4000000000ull;

struct TexDesc {
    int target = NVN_TEXTURE_TARGET_2D;
    int format = F_RGBA8;
    uint32_t w = 16, h = 16, depth = 1, levels = 1;
    int flags = 0;
    int samples = 0;
    uint8_t swz[4] = {NVN_TEXTURE_SWIZZLE_R, NVN_TEXTURE_SWIZZLE_G, NVN_TEXTURE_SWIZZLE_B, NVN_TEXTURE_SWIZZLE_A};
};

// A texture record over pool at off, as nvnTextureInitialize fills it.
inline tex_t make_tex(const TexDesc& x, const pool_t* pool, int64_t off) {
    tex_t t{};
    t.magic = NVN_MAGIC_TEX;
    t.d.target = x.target;
    t.d.format = x.format;
    t.d.flags = x.flags;
    t.d.samples = x.samples;
    t.d.width = x.w;
    t.d.height = x.h;
    t.d.depth = x.depth;
    t.d.levels = x.levels;
    t.d.swizzle_r = x.swz[0];
    t.d.swizzle_g = x.swz[1];
    t.d.swizzle_b = x.swz[2];
    t.d.swizzle_a = x.swz[3];
    t.pool = (pool_t*)pool;
    t.off = off;
    t.pool_flags = pool ? (uint16_t)pool->flags : 0;
    nvn_tex_layout(&t.d, &t.L);
    if (pool && pool->mem) t.mem = pool->mem + off;
    t.serial = 1;
    return t;
}

inline pool_t make_pool(uint32_t flags, uint64_t mem, uint64_t size) {
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = flags;
    p.mem = (uint8_t*)mem;
    p.game_mem = (flags & NVN_MEMORY_POOL_FLAGS_PHYSICAL) ? nullptr : (uint8_t*)mem;
    p.size = size;
    return p;
}

// The cache entry behind an image the cache handed out.
inline Tex* entry(const VkTexImage* img) { return (Tex*)img; }

// Level 0, layer 0 of the image's aspect, read back tightly packed (bpp bytes a texel).
inline std::vector<uint8_t> read_back(const VkTexImage* img, uint32_t bpp, VkImageAspectFlags aspect = 0) {
    const VkDeviceSize n = (VkDeviceSize)img->width * img->height * bpp;
    VkBuffer buf;
    VmaAllocation al;
    uint8_t* p = (uint8_t*)vk_staging(n, &buf, &al);
    VkCommandBuffer cb = vk_upload_begin();
    transfer_barrier(cb);
    VkBufferImageCopy r{};
    r.imageSubresource = {aspect ? aspect : img->aspect, 0, 0, 1};
    r.imageExtent = {img->width, img->height, 1};
    rc_vkCmdCopyImageToBuffer(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &r);
    transfer_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, al, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(p, p + n);
    vmaDestroyBuffer(vk_ctx()->vma, buf, al);
    return out;
}

inline bool all_bytes(const std::vector<uint8_t>& v, uint8_t b) {
    for (uint8_t x : v)
        if (x != b) return false;
    return !v.empty();
}

// Maps host memory at a guest address (whole pages around [addr, addr + n)), as the guest's; null
// (and a failed check) when the pages are taken.
inline uint8_t* host_at(uint64_t addr, uint64_t n) {
    const uint64_t lo = addr & ~(4096ull - 1), hi = (addr + n + 4096ull - 1) & ~(4096ull - 1);
    void* p = mmap((void*)lo, hi - lo, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    CHILD_CHECK(p == (void*)lo);
    return p == (void*)lo ? (uint8_t*)(uintptr_t)addr : nullptr;
}

// The records of one command handle, submitted through the Vulkan back end. Self is the writer
// deriving from it, so that the steps it adds chain with add().
template <class Self>
struct OpsOf {
    std::vector<uint64_t> w;
    template <class P>
    Self& add(uint32_t op, const P& p) {
        const op_hdr h{op, nvn_op_size(sizeof p)};
        const size_t at = w.size();
        w.resize(at + h.size / 8);
        memcpy(&w[at], &h, sizeof h);
        memcpy((uint8_t*)&w[at] + sizeof h, &p, sizeof p);
        return static_cast<Self&>(*this);
    }
    // Ends the records and submits them without waiting; returns the fence. The records are
    // emptied for the next submission, their storage kept: a replay on its own thread reads it
    // after send returns, so the writer is neither added to nor destroyed before the fence.
    uint64_t send() {
        const op_hdr end{OP_END, 8};
        w.push_back(0);
        memcpy(&w.back(), &end, sizeof end);
        const uint64_t handle = (uint64_t)(uintptr_t)w.data();
        const uint64_t f = gfx_vulkan_backend.submit(&handle, 1);
        w.clear();
        return f;
    }
    // The same, waiting for the fence (and so for its completion callbacks) unless told not to.
    uint64_t submit(bool wait = true) {
        const uint64_t f = send();
        if (wait) CHILD_CHECK(gfx_vulkan_backend.fence_wait(f, ~0ull));
        return f;
    }
};

struct Ops : OpsOf<Ops> {};

// Clears the whole texture to grey v (each RGBA8 channel v) on the GPU, as a ClearTexture record
// of one submission, and waits for it. Returns the submission's fence.
inline uint64_t gpu_clear(const tex_t* t, uint8_t v) {
    std::vector<uint64_t> words(64);
    uint8_t* p = (uint8_t*)words.data();
    p_clear_tex c{};
    c.tex = t;
    c.r = NVNcopyRegion{0, 0, 0, (int32_t)t->d.width, (int32_t)t->d.height, 1};
    c.mask = 0xf;
    for (float& f : c.c.f) f = (float)v / 255.0f;
    const op_hdr h{OP_CLEAR_TEX, nvn_op_size(sizeof c)};
    memcpy(p, &h, sizeof h);
    memcpy(p + 8, &c, sizeof c);
    const op_hdr end{OP_END, 8};
    memcpy(p + h.size, &end, sizeof end);
    const uint64_t handle = (uint64_t)(uintptr_t)p;
    const uint64_t f = gfx_vulkan_backend.submit(&handle, 1);
    CHILD_CHECK(gfx_vulkan_backend.fence_wait(f, ~0ull));
    return f;
}
