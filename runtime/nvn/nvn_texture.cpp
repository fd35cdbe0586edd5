// NVN texture and sampler pools, textures, views and samplers.
//
// State: the two tables of registered descriptor pools (texture pools, sampler pools), each with
// its next free global ID. pools_lock serialises registration; lookups (the replay's, with every
// bound pool) take no lock, so an entry's fields are written with release stores and the count
// of entries is raised last. IDs are never given back. Texture, view, sampler and builder records
// live in the game's storage and are used without locks by the thread that owns them. Texel
// transfers give the virtual core up around the back end. No lock is held across a back-end call.
#include "nvn/nvn_texture.h"

#include <atomic>
#include <cstring>

#include "base/atomics.h"
#include "core/host.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

using ull = unsigned long long;

// One registered descriptor pool, keyed by the address of the game's pool record. Index i of the
// pool has the global ID base + i.
struct PoolBase {
    const void* pool;
    int32_t base;
    int32_t n;
};

// Hands out consecutive ID ranges from one global space per kind. With room left, pools of 100 and
// 50 descriptors get bases 0 and 100, and next becomes 150.
struct PoolTable {
    PoolBase e[NVN_DPOOLS_MAX];
    int32_t count;
    // The first global ID not handed out yet. It moves only when a pool fits, so it never passes
    // limit.
    int32_t next;
    const int32_t limit;
    const char* const kind;
    std::atomic<bool> bad_id_logged{false};
};

struct TexState {
    PlatMutex pools_lock;
    PoolTable tpools{{}, 0, 0, NVN_TEX_IDS, "texture"};
    PoolTable spools{{}, 0, 0, NVN_SAMP_IDS, "sampler"};
};
TexState T;

// Gives the pool a range of IDs. A known address keeps its range when the new count is no larger.
// With a larger count its entry is pointed at a fresh range and the old IDs stay unused: 100 IDs
// at base 0, asked again for 300, move to base 100 and next becomes 400.
void pool_add(PoolTable* t, const void* pool, int32_t count) {
    // A negative count would move the next ID backwards and hand out IDs twice.
    if (count < 0) count = 0;
    // Held over both the search and the update, so that two threads cannot claim the same entry or
    // the same IDs.
    plat_mutex_lock(&T.pools_lock);
    int i = 0;
    while (i < t->count && t->e[i].pool != pool) i++;
    if (i < t->count && t->e[i].n >= count) {
        plat_mutex_unlock(&T.pools_lock);
        return;
    }
    // Only a new address needs a free entry; a known pool that grows reuses its own even when the
    // table is full. The code below relies on rt_fatal not returning, since i would index past the
    // array.
    if (i == t->count && t->count == NVN_DPOOLS_MAX) {
        plat_mutex_unlock(&T.pools_lock);
        rt_fatal("nvn: more than %d %s pools", NVN_DPOOLS_MAX, t->kind);
    }
    int32_t base;
    // Summed in 64 bits, because next + count can exceed the range of int32_t.
    if ((int64_t)t->next + count > t->limit) {
        rt_log("[RED] nvn: %s pool %p of %d ids does not fit after %d: it shares ids with the first pool", t->kind, pool,
               count, t->next);
        // next stays where it is, so a smaller pool registered later can still get a range of its
        // own.
        base = 0;
    } else {
        base = t->next;
        t->next += count;
    }
    // The base goes in before the pool pointer: a lookup that matches the pointer with its acquire
    // load then also sees the base that belongs to it.
    rt_store_release(&t->e[i].base, base);
    rt_store_release(&t->e[i].n, count);
    if (i == t->count) {
        rt_store_release(&t->e[i].pool, pool);
        rt_store_release(&t->count, t->count + 1);
    }
    rt_log("nvn: %s pool %p: %d ids at %d", t->kind, pool, count, base);
    plat_mutex_unlock(&T.pools_lock);
}

// The first global ID of a pool. A null or unregistered pool answers 0, which callers cannot tell
// from the base of the first pool.
int32_t pool_base(const PoolTable* t, const void* pool) {
    if (!pool) return 0;
    const int32_t n = rt_load_acquire(&t->count);
    for (int i = 0; i < n; i++)
        if (rt_load_acquire(&t->e[i].pool) == pool) return rt_load_acquire(&t->e[i].base);
    return 0;
}

// The global ID of index id of the pool, or -1 (logged once per kind) when it lies outside the
// IDs the handles can carry; the pool's own descriptor count is not checked.
int64_t global_id(PoolTable* t, const void* pool, int64_t id) {
    // Added in 64 bits, so a large base plus a large index cannot wrap to a valid ID.
    const int64_t g = (int64_t)pool_base(t, pool) + id;
    // The index is tested by itself as well as the sum: with base 100, index -1 would give 99, an
    // ID of the neighbouring pool.
    if (id >= 0 && g < t->limit) return g;
    // exchange lets exactly one thread see false, so threads that fail together still log one
    // line.
    if (!t->bad_id_logged.exchange(true))
        rt_log("[RED] nvn: %s id %lld of pool %p is outside the %d global ids: not registered (logged once)", t->kind,
               (long long)id, pool, t->limit);
    return -1;
}

// The accessors below read the guest's argument registers. The object of a call is in x0 and is
// cast without a check of null or magic, so each one fits only entry points that take that type
// first.
tex_builder_t* tb(const Cpu* c) { return (tex_builder_t*)arg_p(c, 0); }
tex_t* tex(const Cpu* c) { return (tex_t*)arg_p(c, 0); }
view_t* view(const Cpu* c) { return (view_t*)arg_p(c, 0); }
samp_builder_t* sb(const Cpu* c) { return (samp_builder_t*)arg_p(c, 0); }
samp_t* samp(const Cpu* c) { return (samp_t*)arg_p(c, 0); }
// Takes the low 32 bits of the register; the upper half is ignored.
int32_t i32(const Cpu* c, int i) { return (int32_t)arg_x(c, i); }
uint32_t u32(const Cpu* c, int i) { return (uint32_t)arg_x(c, i); }

uint32_t storage_class(int32_t target) { return target == NVN_TEXTURE_TARGET_BUFFER ? 0 : 1; }

// Resets the whole builder except its device, which is saved across the memset. Storage, packaged
// data and packaged layout are dropped too, so they have to be set after the defaults.
void builder_defaults(tex_builder_t* b) {
    void* dev = b->dev;
    memset((void*)b, 0, sizeof *b);
    b->dev = dev;
    b->d.target = NVN_TEXTURE_TARGET_2D;
    b->d.width = b->d.height = b->d.depth = b->d.levels = 1;
    b->d.swizzle_r = NVN_TEXTURE_SWIZZLE_R;
    b->d.swizzle_g = NVN_TEXTURE_SWIZZLE_G;
    b->d.swizzle_b = NVN_TEXTURE_SWIZZLE_B;
    b->d.swizzle_a = NVN_TEXTURE_SWIZZLE_A;
}

// Builds a texture from its builder: releases a live predecessor in the same record, copies the
// description, computes the layout, resolves the storage address, copies packaged texels in and
// takes a serial last.
bool texture_initialize(tex_t* o, const tex_builder_t* b) {
    // The record is game memory and may hold anything, so it counts as live only when the magic
    // matches and the serial is not 0. The release has to precede the memset, which would wipe
    // what the back end is given.
    if (o->magic == NVN_MAGIC_TEX && o->serial) {
        if (rt_trace & RT_TRACE_GFX)
            rt_log("nvn: texture %p initialized again without Finalize (serial %llu released)", (void*)o, (ull)o->serial);
        tex_release(o);
    }
    memset((void*)o, 0, sizeof *o);
    o->magic = NVN_MAGIC_TEX;
    o->d = b->d;
    o->pool = b->pool;
    o->off = b->off;
    o->has_layout = b->has_layout;
    memcpy(o->layout, b->layout, sizeof o->layout);
    o->pool_flags = b->pool ? (uint16_t)b->pool->flags : 0;
    nvn_tex_layout(&o->d, &o->L);
    // Without a pool, or with one that has no memory, mem stays null from the memset.
    if (b->pool && b->pool->mem) o->mem = b->pool->mem + b->off;
    if (b->pkg_data) {
        if (!o->mem || nvn_gpu_only((uint64_t)(uintptr_t)o->mem))
            rt_fatal("nvn: packaged texture data without CPU-visible storage");
        const uint64_t size = o->L.size;
        // Testing size against the pool first keeps the subtraction from wrapping. For a pool of
        // 4096 bytes and a texture of 1024, the largest offset accepted is 3072.
        if (o->off < 0 || size > b->pool->size || (uint64_t)o->off > b->pool->size - size)
            rt_fatal("nvn: packaged texture data exceeds its pool");
        // The size comes from the computed layout, not from the game. It is 0 for an unknown
        // format, and then nothing is copied.
        memcpy(o->mem, b->pkg_data, size);
        nvn_guest_written((uint64_t)(uintptr_t)o->mem, size);
    }
    // Together with the magic, the serial marks the record as live for Finalize and for a repeated
    // initialization.
    o->serial = nvn_new_serial();
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: Texture %p %ux%ux%u lv%u fmt=%#x tgt=%d flags=%#x size=%#llx", (void*)o, o->d.width, o->d.height,
               o->d.depth, o->d.levels, (unsigned)o->d.format, o->d.target, (unsigned)o->d.flags, (ull)o->L.size);
    return true;
}

// The four texel entry points: texture x0, view x1, region x2, data x3 and, strided, the row and
// image strides in x4 and x5.
void texels(Cpu* c, bool write, bool strided) {
    // Only names the call in the fatal messages.
    const char* what = write ? "WriteTexels" : "ReadTexels";
    const tex_t* t = tex(c);
    const view_t* v = (const view_t*)arg_p(c, 1);
    const NVNcopyRegion* r = (const NVNcopyRegion*)arg_p(c, 2);
    int bw = 1, bh = 1;
    const uint32_t bpb = nvn_fmt_bpb(t->d.format, &bw, &bh);
    if (!bpb) rt_fatal("nvn: %s: unknown format %#x", what, (unsigned)t->d.format);
    // Has to come before the casts to uint64_t below, where -1 would become 2^64 - 1.
    if (r->width < 0 || r->height < 0 || r->depth < 0)
        rt_fatal("nvn: %s: negative region %dx%dx%d", what, r->width, r->height, r->depth);
    // 64-bit sizes: a product that wrapped in 32 bits would pass the stride check.
    const uint64_t tight_row = ((uint64_t)r->width + (uint64_t)bw - 1) / (uint64_t)bw * bpb;
    // A stride of 0 means tightly packed. A width of 10 texels in 4 x 4 blocks of 8 bytes makes 3
    // blocks, so the tight row is 24 bytes.
    const uint64_t row = strided && arg_x(c, 4) ? arg_x(c, 4) : tight_row;
    // Rows of blocks, not of texels: a height of 10 with blocks 4 high gives 3 rows, and with
    // 24-byte rows a tight image of 72 bytes.
    const uint64_t rows = ((uint64_t)r->height + (uint64_t)bh - 1) / (uint64_t)bh;
    uint64_t tight_img;
    // The row stride can be any 64-bit number from the game, so this product is checked as well.
    if (__builtin_mul_overflow(rows, row, &tight_img)) rt_fatal("nvn: %s: stride smaller than the region", what);
    const uint64_t img = strided && arg_x(c, 5) ? arg_x(c, 5) : tight_img;
    // Larger strides are accepted as padding. Smaller ones would make rows or images overlap.
    if (row < tight_row || img < tight_img) rt_fatal("nvn: %s: stride smaller than the region", what);
    // Only writes are refused, and only when the view's format differs from the texture's; a view
    // that names the same format passes.
    if (write && v && v->set_format && (int32_t)v->format != t->d.format)
        rt_fatal("nvn: WriteTexels: format-reinterpreting view not supported");
    const GfxBackend* be = gfx_backend();
    // Lives until the function returns and so spans the back-end call. It comes after the checks,
    // which need no waiting.
    KernCoreAway away;
    if (write)
        be->write_texels(t, v, r, (const uint8_t*)arg_p(c, 3), row, img);
    else
        be->read_texels(t, v, r, (uint8_t*)arg_p(c, 3), row, img);
}

}  // namespace

int32_t nvn_tex_pool_base(const void* pool) { return pool_base(&T.tpools, pool); }
int32_t nvn_samp_pool_base(const void* pool) { return pool_base(&T.spools, pool); }

void tex_release(const tex_t* o) { gfx_backend()->texture_release(o); }

// Byte offset of a view's first texel: whole layers first, then the level inside one layer. With
// layers of 4096 bytes, first layer 2 and a level offset of 1024, the answer is 9216. A part the
// view has not set counts as 0.
uint64_t nvn_tex_view_offset(const tex_t* t, const view_t* v) {
    if (!v) return 0;
    const uint64_t layers = v->set_layers ? (uint64_t)v->min_layer * t->L.layer_size : 0;
    return (v->set_levels ? nvn_tex_level_offset(&t->d, v->base_level) : 0) + layers;
}

// ---- texture and sampler pools ----

NVN_ENTRY(nvnTexturePoolInitialize) {
    dpool_t* o = (dpool_t*)arg_p(c, 0);
    *o = dpool_t{(pool_t*)arg_p(c, 1), (int64_t)arg_x(c, 2), i32(c, 3), 0};
    // The key is the address of the descriptor pool record, not of the memory pool behind it.
    pool_add(&T.tpools, o, i32(c, 3));
    ret_x(c, 1);
}
NVN_ENTRY(nvnSamplerPoolInitialize) {
    dpool_t* o = (dpool_t*)arg_p(c, 0);
    *o = dpool_t{(pool_t*)arg_p(c, 1), (int64_t)arg_x(c, 2), i32(c, 3), 0};
    pool_add(&T.spools, o, i32(c, 3));
    ret_x(c, 1);
}
// Nothing is given back. A pool initialized later at the same address finds its entry again and
// keeps the range if it needs no more IDs.
NVN_ENTRY(nvnTexturePoolFinalize) {}
NVN_ENTRY(nvnSamplerPoolFinalize) {}

NVN_ENTRY(nvnTexturePoolRegisterTexture) {
    const int64_t id = global_id(&T.tpools, arg_p(c, 0), i32(c, 1));
    // The cast cannot lose bits, as global_id answers only IDs below a 32-bit limit. On -1 the
    // back end is not called.
    if (id >= 0) gfx_backend()->texture_register((int)id, (const tex_t*)arg_p(c, 2), (const view_t*)arg_p(c, 3));
}
// Images take their IDs from the texture pool's range, so an image and a texture with the same
// index share one global ID.
NVN_ENTRY(nvnTexturePoolRegisterImage) {
    const int64_t id = global_id(&T.tpools, arg_p(c, 0), i32(c, 1));
    if (id >= 0) gfx_backend()->texture_register((int)id, (const tex_t*)arg_p(c, 2), (const view_t*)arg_p(c, 3));
}
NVN_ENTRY(nvnSamplerPoolRegisterSampler) {
    const int64_t id = global_id(&T.spools, arg_p(c, 0), i32(c, 1));
    // The back end gets the sampler's parameters only, not the record with its magic.
    if (id >= 0) gfx_backend()->sampler_register((int)id, &((const samp_t*)arg_p(c, 2))->p);
}

// ---- texture builder ----

NVN_ENTRY(nvnTextureBuilderSetDefaults) { builder_defaults(tb(c)); }
NVN_ENTRY(nvnTextureBuilderSetDevice) { tb(c)->dev = arg_p(c, 1); }
NVN_ENTRY(nvnTextureBuilderSetFlags) { tb(c)->d.flags = i32(c, 1); }
NVN_ENTRY(nvnTextureBuilderSetTarget) { tb(c)->d.target = i32(c, 1); }
NVN_ENTRY(nvnTextureBuilderSetWidth) { tb(c)->d.width = u32(c, 1); }
NVN_ENTRY(nvnTextureBuilderSetHeight) { tb(c)->d.height = u32(c, 1); }
NVN_ENTRY(nvnTextureBuilderSetDepth) { tb(c)->d.depth = u32(c, 1); }
NVN_ENTRY(nvnTextureBuilderSetLevels) { tb(c)->d.levels = u32(c, 1); }
NVN_ENTRY(nvnTextureBuilderSetFormat) { tb(c)->d.format = i32(c, 1); }
NVN_ENTRY(nvnTextureBuilderSetSamples) {
    // Counts no image can have are refused: the builder keeps its count.
    static int32_t refused;
    const int32_t n = i32(c, 1);
    // n & (n - 1) is 0 just for 0 and powers of two: 6 & 5 is 4, so 6 is refused.
    if (n < 0 || n > 16 || (n & (n - 1))) {
        // One counter serves all builders and threads, hence the atomic add. Only the first 16
        // refusals are logged.
        if (__atomic_add_fetch(&refused, 1, __ATOMIC_RELAXED) <= 16)
            rt_log("nvn: TextureBuilderSetSamples(%d) refused: not 0, 1, 2, 4, 8 or 16 samples", (int)n);
        return;
    }
    tb(c)->d.samples = n;
}
NVN_ENTRY(nvnTextureBuilderSetStride) { tb(c)->d.stride = u32(c, 1); }
// Height and depth go back to 1, so no earlier size shows through. For a 1D array the layout takes
// the layer count from the height, which has to be set separately after this call.
NVN_ENTRY(nvnTextureBuilderSetSize1D) {
    nvn_texdesc& d = tb(c)->d;
    d.width = u32(c, 1);
    d.height = d.depth = 1;
}
NVN_ENTRY(nvnTextureBuilderSetSize2D) {
    nvn_texdesc& d = tb(c)->d;
    d.width = u32(c, 1);
    d.height = u32(c, 2);
    d.depth = 1;
}
NVN_ENTRY(nvnTextureBuilderSetSize3D) {
    nvn_texdesc& d = tb(c)->d;
    d.width = u32(c, 1);
    d.height = u32(c, 2);
    d.depth = u32(c, 3);
}
NVN_ENTRY(nvnTextureBuilderSetDepthStencilMode) {
    if (u32(c, 1) != 0) rt_fatal("nvn: stencil-plane texture sampling is not implemented");
}
NVN_ENTRY(nvnTextureBuilderSetSwizzle) {
    // All four are checked before the first is stored. The comparison is unsigned, so negative
    // values fail too.
    for (int i = 1; i <= 4; i++)
        if (u32(c, i) > NVN_TEXTURE_SWIZZLE_A) rt_fatal("nvn: invalid texture swizzle %u", u32(c, i));
    nvn_texdesc& d = tb(c)->d;
    d.swizzle_r = u32(c, 1);
    d.swizzle_g = u32(c, 2);
    d.swizzle_b = u32(c, 3);
    d.swizzle_a = u32(c, 4);
}
// Only recorded here; texture_initialize turns pool and offset into an address.
NVN_ENTRY(nvnTextureBuilderSetStorage) {
    tb(c)->pool = (pool_t*)arg_p(c, 1);
    tb(c)->off = (int64_t)arg_x(c, 2);
}
NVN_ENTRY(nvnTextureBuilderSetPackagedTextureLayout) {
    tex_builder_t* b = tb(c);
    const uint8_t* layout = (const uint8_t*)arg_p(c, 1);
    b->has_layout = layout != nullptr;
    if (layout) {
        memcpy(b->layout, layout, sizeof b->layout);
        // Stored plus one so that 0 can mean no packaged layout; nvn_tex_layout subtracts it
        // again. For a 3D texture, first byte 0x21 is stored as 0x22 and gives a block-height
        // shift of 1 and a block-depth shift of 2.
        b->d.pkg_block_h = (uint8_t)(layout[0] + 1);
    } else {
        b->d.pkg_block_h = 0;
    }
}
// Keeps the pointer only. The texels are read by texture_initialize, so the game's buffer has to
// stay valid until then.
NVN_ENTRY(nvnTextureBuilderSetPackagedTextureData) { tb(c)->pkg_data = (const uint8_t*)arg_p(c, 1); }
NVN_ENTRY(nvnTextureBuilderGetPackagedTextureData) { ret_x(c, (uint64_t)(uintptr_t)tb(c)->pkg_data); }
NVN_ENTRY(nvnTextureBuilderGetStorageClass) { ret_x(c, storage_class(tb(c)->d.target)); }
NVN_ENTRY(nvnTextureBuilderGetFlags) { ret_x(c, (uint32_t)tb(c)->d.flags); }
NVN_ENTRY(nvnTextureBuilderGetStorageSize) {
    nvn_texlayout L;
    nvn_tex_layout(&tb(c)->d, &L);
    // bpb is also 0 when the layout does not fit 64 bits, so this line can appear for a known
    // format. The answer is 0 either way.
    if (!L.bpb) rt_log("nvn: TextureBuilderGetStorageSize: unknown format %#x", (unsigned)tb(c)->d.format);
    ret_x(c, L.size);
}
NVN_ENTRY(nvnTextureBuilderGetStorageAlignment) {
    nvn_texlayout L;
    nvn_tex_layout(&tb(c)->d, &L);
    ret_x(c, L.align);
}

// ---- textures ----

NVN_ENTRY(nvnTextureInitialize) { ret_x(c, texture_initialize(tex(c), (const tex_builder_t*)arg_p(c, 1))); }
NVN_ENTRY(nvnTextureFinalize) {
    tex_t* o = tex(c);
    // A record that was never initialized or is already finalized fails this test; clearing the
    // magic below makes a second Finalize do nothing.
    if (o->magic == NVN_MAGIC_TEX && o->serial) tex_release(o);
    o->magic = 0;
}
NVN_ENTRY(nvnTextureGetStorageClass) { ret_x(c, storage_class(tex(c)->d.target)); }
NVN_ENTRY(nvnTextureGetFlags) { ret_x(c, (uint32_t)tex(c)->d.flags); }
NVN_ENTRY(nvnTextureGetWidth) { ret_x(c, tex(c)->d.width); }
NVN_ENTRY(nvnTextureGetHeight) { ret_x(c, tex(c)->d.height); }
NVN_ENTRY(nvnTextureGetDepth) { ret_x(c, tex(c)->d.depth); }
NVN_ENTRY(nvnTextureGetStorageSize) { ret_x(c, (uint32_t)tex(c)->L.size); }
NVN_ENTRY(nvnTextureGetRawStorageClass) { ret_x(c, 1); }
NVN_ENTRY(nvnTextureCompare) {
    const tex_t* a = tex(c);
    const tex_t* b = (const tex_t*)arg_p(c, 1);
    // Equal means the same description byte for byte and the same storage address, so identical
    // textures at different offsets differ.
    ret_x(c, memcmp(&a->d, &b->d, sizeof a->d) == 0 && a->mem == b->mem);
}
NVN_ENTRY(nvnTextureFlushTexels) {
    const tex_t* t = tex(c);
    const uint64_t mem = t ? (uint64_t)(uintptr_t)t->mem : 0;
    // Reports the whole storage as written, whatever view or region the game names. A null
    // texture, one without storage and one in GPU-only memory are skipped.
    if (mem && !nvn_gpu_only(mem)) nvn_guest_written(mem, t->L.size);
}
NVN_ENTRY(nvnTextureInvalidateTexels) {}
NVN_ENTRY(nvnTextureReadTexels) { texels(c, false, false); }
NVN_ENTRY(nvnTextureReadTexelsStrided) { texels(c, false, true); }
NVN_ENTRY(nvnTextureWriteTexels) { texels(c, true, false); }
NVN_ENTRY(nvnTextureWriteTexelsStrided) { texels(c, true, true); }
NVN_ENTRY(nvnTextureGetViewOffset) { ret_x(c, nvn_tex_view_offset(tex(c), (const view_t*)arg_p(c, 1))); }

// ---- texture views ----

NVN_ENTRY(nvnTextureViewSetDefaults) { memset((void*)view(c), 0, sizeof(view_t)); }
NVN_ENTRY(nvnTextureViewSetLevels) {
    const uint32_t base = u32(c, 1), n = u32(c, 2);
    // The limit is that of the 8-bit fields below. Read as unsigned, negative arguments are
    // refused as well.
    if (base > 255 || n > 255) rt_fatal("nvn: texture view levels %d/%d", (int)base, (int)n);
    view_t* v = view(c);
    // The flag tells a chosen base level 0 from a view that leaves the levels alone.
    v->set_levels = 1;
    v->base_level = (uint8_t)base;
    v->nlevels = (uint8_t)n;
}
NVN_ENTRY(nvnTextureViewSetLayers) {
    const uint32_t first = u32(c, 1), n = u32(c, 2);
    // The same check for the 16-bit layer fields.
    if (first > 0xFFFF || n > 0xFFFF) rt_fatal("nvn: texture view layers %d/%d", (int)first, (int)n);
    view_t* v = view(c);
    v->set_layers = 1;
    v->min_layer = (uint16_t)first;
    v->nlayers = (uint16_t)n;
}
NVN_ENTRY(nvnTextureViewSetFormat) {
    const uint32_t f = u32(c, 1);
    if (f > 0xFFFF) rt_fatal("nvn: texture view format %d", (int)f);
    view(c)->set_format = 1;
    view(c)->format = (uint16_t)f;
}
NVN_ENTRY(nvnTextureViewSetTarget) {
    const uint32_t t = u32(c, 1);
    if (t > 255) rt_fatal("nvn: texture view target %d", (int)t);
    view(c)->set_target = 1;
    view(c)->target = (uint8_t)t;
}
NVN_ENTRY(nvnTextureViewGetLayers) {
    const view_t* v = view(c);
    *(int32_t*)arg_p(c, 1) = v->min_layer;
    *(int32_t*)arg_p(c, 2) = v->nlayers;
    // Both outputs are written even when no layers were set; this answer tells the game whether
    // they count.
    ret_x(c, v->set_layers);
}

// ---- sampler builder and samplers ----

NVN_ENTRY(nvnSamplerBuilderSetDefaults) {
    samp_par& p = sb(c)->p;
    // Clears the parameters only, so the builder's device survives as it does for textures. Fields
    // not named below start at zero.
    p = samp_par{};
    p.minf = 4;
    p.magf = 1;
    p.ws = p.wt = p.wr = 1;
    p.cmp_func = 2;
    p.lod_min = -1000.0f;
    p.lod_max = 1000.0f;
    p.aniso = 1.0f;
}
NVN_ENTRY(nvnSamplerBuilderSetDevice) { sb(c)->dev = arg_p(c, 1); }
NVN_ENTRY(nvnSamplerBuilderSetMinMagFilter) {
    sb(c)->p.minf = (uint8_t)arg_x(c, 1);
    sb(c)->p.magf = (uint8_t)arg_x(c, 2);
}
NVN_ENTRY(nvnSamplerBuilderSetWrapMode) {
    sb(c)->p.ws = (uint8_t)arg_x(c, 1);
    sb(c)->p.wt = (uint8_t)arg_x(c, 2);
    sb(c)->p.wr = (uint8_t)arg_x(c, 3);
}
NVN_ENTRY(nvnSamplerBuilderSetCompare) {
    sb(c)->p.cmp_mode = (uint8_t)arg_x(c, 1);
    sb(c)->p.cmp_func = (uint8_t)arg_x(c, 2);
}
NVN_ENTRY(nvnSamplerBuilderSetLodClamp) {
    // Float arguments have their own registers, counted from 0, although the builder already takes
    // x0.
    sb(c)->p.lod_min = arg_s(c, 0);
    sb(c)->p.lod_max = arg_s(c, 1);
}
NVN_ENTRY(nvnSamplerBuilderSetLodBias) { sb(c)->p.lod_bias = arg_s(c, 0); }
NVN_ENTRY(nvnSamplerBuilderSetMaxAnisotropy) { sb(c)->p.aniso = arg_s(c, 0); }
NVN_ENTRY(nvnSamplerBuilderSetLodSnap) { sb(c)->p.lod_snap = arg_s(c, 0); }
NVN_ENTRY(nvnSamplerBuilderSetBorderColor) { memcpy(sb(c)->p.border, arg_p(c, 1), sizeof sb(c)->p.border); }
NVN_ENTRY(nvnSamplerBuilderSetReductionFilter) {
    const uint32_t r = u32(c, 1);
    // Checked before the narrowing: 256 would otherwise be stored as 0.
    if (r > 2) rt_fatal("nvn: invalid sampler reduction %u", r);
    sb(c)->p.reduction = (uint8_t)r;
}
NVN_ENTRY(nvnSamplerBuilderGetReductionFilter) { ret_x(c, sb(c)->p.reduction); }
NVN_ENTRY(nvnSamplerBuilderGetMinMagFilter) {
    *(int32_t*)arg_p(c, 1) = sb(c)->p.minf;
    *(int32_t*)arg_p(c, 2) = sb(c)->p.magf;
}
NVN_ENTRY(nvnSamplerBuilderGetWrapMode) {
    *(int32_t*)arg_p(c, 1) = sb(c)->p.ws;
    *(int32_t*)arg_p(c, 2) = sb(c)->p.wt;
    *(int32_t*)arg_p(c, 3) = sb(c)->p.wr;
}
NVN_ENTRY(nvnSamplerInitialize) {
    samp_t* o = samp(c);
    o->magic = NVN_MAGIC_SMP;
    // Copies the parameters, so the builder can be changed or reused afterwards without touching
    // this sampler.
    o->p = ((const samp_builder_t*)arg_p(c, 1))->p;
    ret_x(c, 1);
}
// Unlike a texture, a sampler has no serial and no back-end release; clearing the magic is all
// there is to do.
NVN_ENTRY(nvnSamplerFinalize) { samp(c)->magic = 0; }
NVN_ENTRY(nvnSamplerGetReductionFilter) { ret_x(c, samp(c)->p.reduction); }
