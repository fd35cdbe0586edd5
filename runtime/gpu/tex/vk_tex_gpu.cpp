// GPU-written textures: the list of textures the GPU has written, their write-back into guest
// storage (by range when the game reads it, and at CPU syncs for small or rarely drawn ones), and
// the texel transfers ReadTexels and WriteTexels.
//
// A mirrored texture the GPU wrote is dirty: its image is newer than its storage. A write-back
// must never overwrite what the guest wrote after the GPU write, so each GPU write notes the write
// generation of the pages the texture fills completely, and copies the bytes it covers of the
// pages it fills only partly (at its ends, or all of a small texture's bytes): a neighbour's write
// to those pages changes none of the copied bytes, the guest's own write does.
//
// Guest storage is touched only where the host may read it: a box in unmapped storage reads as
// zeros and writes nothing.
//
// Lock order: the texture lock, then owned_lock (vk_texture_cpu_stale takes owned_lock alone).
#include "gpu/tex/vk_tex_gpu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "base/log.h"
#include "core/mem.h"
#include "nvn/nvn_tex.h"
#include "base/perf.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/tex/tex_astc_mt.h"
#include "gpu/tex/tex_bc3.h"
#include "gpu/tex/tex_deswizzle.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"

namespace {

// The timeline value the calling thread records (the replay's), 0 outside a walk.
uint64_t recording_fence() {
    // The client hook may be unset. That reads as fence 0, the same as a call made outside a walk.
    const auto f = vk_tex_clients()->replay_recording_fence;
    return f ? f() : 0;
}

typedef unsigned long long ull;

constexpr uint64_t PAGE = 4096;
constexpr uint64_t DEFAULT_FENCE_LIMIT = 65536;
// Each kind of note logs at most this many distinct addresses. Once its table is full, that kind
// stays silent.
constexpr int NOTES = 64;

// A listed entry with its storage range, which never changes (the layout is part of the key):
// the guest-read test reads it without the texture lock.
struct Listed {
    uint64_t lo, hi;
    Tex* e;
};
struct Owned {
    PlatMutex lock;  // owned_lock: changed under the texture lock and this one held exclusively
    Listed* e;
    int n, cap;
    // The largest storage size listed so far. Searches step back by this much to find entries that
    // start below a range but reach into it. Removing an entry leaves it as is, which can only
    // make a search start earlier than needed.
    uint64_t max_owned;
};
Owned g_owned;

struct Settings {
    PlatOnce once;
    int exact;
    uint64_t fence_limit;
    int trace;
};
Settings g_tex_gpu_settings;

// Texture lock.
uint64_t g_writes;
// Addresses already logged, by kind: 0 for large textures skipped because they are drawn every
// frame, 1 for written-back textures above the default limit.
uint64_t g_notes[2][NOTES];
int g_nnotes[2];
// Raised by a GPU write that the next CPU sync should look at. vk_texture_write_back_small lowers
// it and raises it again when an entry still waits for a later fence.
int32_t g_small_pending;  // read without the lock

void read_settings(void*) {
    g_tex_gpu_settings.exact = cfg_bool("KEZ_WB_EXACT");
    g_tex_gpu_settings.fence_limit = (uint64_t)cfg_num("KEZ_WB_FENCE_LIMIT", DEFAULT_FENCE_LIMIT, 0, 1ll << 32);
    if (g_tex_gpu_settings.fence_limit != DEFAULT_FENCE_LIMIT)
        rt_log("vk: fence write-back limit %llu bytes", (ull)g_tex_gpu_settings.fence_limit);
    g_tex_gpu_settings.trace = (rt_trace & 0x10) != 0;
}
const Settings& settings() {
    plat_once(&g_tex_gpu_settings.once, read_settings, nullptr);
    return g_tex_gpu_settings;
}

uint64_t storage_size(const Tex* e) { return e->t.L.size; }

// The pages the texture fills completely, else its whole range.
void fill_range(const Tex* e, uint64_t* a, uint64_t* n) {
    const uint64_t lo = e->pub.addr, hi = lo + storage_size(e);
    // For storage at 0x1800 of 0x3000 bytes, pa is 0x2000 and pb is 0x4000, so two whole pages are
    // tracked. For 0x200 bytes at 0x1100, pa is 0x2000 and pb is 0x1000: no page is filled, and
    // the texture's own range is used.
    const uint64_t pa = (lo + PAGE - 1) & ~(PAGE - 1), pb = hi & ~(PAGE - 1);
    if (pa < pb) {
        *a = pa, *n = pb - pa;
    } else {
        *a = lo, *n = hi - lo;
    }
}
// Sets pa and pb even when it returns false, but they bound a range inside the texture only when
// it returns true.
bool fills_a_page(const Tex* e, uint64_t* pa, uint64_t* pb) {
    const uint64_t lo = e->pub.addr, hi = lo + storage_size(e);
    *pa = (lo + PAGE - 1) & ~(PAGE - 1), *pb = hi & ~(PAGE - 1);
    return *pa < *pb;
}

// The texture's bytes in the pages it fills only partly: [addr, pa) then [pb, end).
void edge_ranges(const Tex* e, uint64_t r[2][2]) {
    // The second number of each pair is a length, not an end: storage at 0x1800 of 0x3000 bytes
    // gives {0x1800, 0x800} and {0x4000, 0x800}. Valid only for a texture that fills a page;
    // otherwise pb can lie below its address and the ranges would take in a neighbour's bytes.
    uint64_t pa, pb;
    fills_a_page(e, &pa, &pb);
    r[0][0] = e->pub.addr, r[0][1] = pa - e->pub.addr;
    r[1][0] = pb, r[1][1] = e->pub.addr + storage_size(e) - pb;
}

// Copies the storage bytes of the partly filled pages (textures that fill a page) or the whole
// small texture (snap) as they are at a GPU write.
void note_storage(Tex* e, const Settings& s) {
    const uint64_t size = storage_size(e);
    uint64_t pa, pb;
    if (fills_a_page(e, &pa, &pb)) {
        uint64_t r[2][2];
        edge_ranges(e, r);
        const uint64_t n = r[0][1] + r[1][1];
        // The old copy is invalid from here on. If the storage turns out to be unreadable the flag
        // stays 0, and edges_changed then reports no change instead of comparing against stale
        // bytes.
        e->edge_ok = 0;
        // Storage that starts and ends on page boundaries has no partly filled pages, so the page
        // generations alone decide.
        if (!n) return;
        // The buffer is allocated once and reused by later GPU writes. That works because an
        // entry's address and size never change, so n is the same each time.
        if (!e->edge) {
            e->edge = (uint8_t*)malloc(n);
            if (!e->edge) rt_fatal("vk: out of memory for a texture's storage copy");
        }
        if (!mem_guest_readable(e->pub.addr, size)) return;
        memcpy(e->edge, (const void*)(uintptr_t)r[0][0], r[0][1]);
        memcpy(e->edge + r[0][1], (const void*)(uintptr_t)r[1][0], r[1][1]);
        e->edge_ok = 1;
        return;
    }
    if (!e->snap) {
        // A texture can fill no page and still be larger than one: up to 8190 bytes across two
        // pages. Such a texture gets no copy, and neither does one seen with the exact setting
        // off, so for both a change to their pages counts as the guest's write.
        if (!s.exact || size > PAGE) return;
        e->snap = (uint8_t*)malloc(PAGE);
        if (!e->snap) rt_fatal("vk: out of memory for a texture's storage copy");
    }
    if (mem_guest_readable(e->pub.addr, size)) memcpy(e->snap, (const void*)(uintptr_t)e->pub.addr, size);
}

bool edges_changed(const Tex* e) {
    // Without a valid copy or readable storage there is nothing to compare, and the edges count as
    // unchanged.
    if (!e->edge_ok || !mem_guest_readable(e->pub.addr, storage_size(e))) return false;
    uint64_t r[2][2];
    edge_ranges(e, r);
    return memcmp(e->edge, (const void*)(uintptr_t)r[0][0], r[0][1]) ||
           memcmp(e->edge + r[0][1], (const void*)(uintptr_t)r[1][0], r[1][1]);
}

const char* pool_kind(const Tex* e) {
    if (!e->t.pool) return "none";
    if (e->t.pool_flags & NVN_MEMORY_POOL_FLAGS_CPU_CACHED) return "cpu-cached";
    if (e->t.pool_flags & NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED) return "cpu-uncached";
    return "other";
}

void note(int kind, const Tex* e, const char* what) {
    // Each address is logged once per kind, so a texture met at every sync does not flood the log.
    // The tables have no lock of their own: the caller holds the texture lock.
    for (int i = 0; i < g_nnotes[kind]; i++)
        if (g_notes[kind][i] == e->pub.addr) return;
    if (g_nnotes[kind] >= NOTES) return;
    g_notes[kind][g_nnotes[kind]++] = e->pub.addr;
    rt_log("vk: fence write-back %s %#llx %ux%u fmt %#x size %llu pool %s (limit %llu)", what, (ull)e->pub.addr,
           e->t.d.width, e->t.d.height, (unsigned)e->t.d.format, (ull)storage_size(e), pool_kind(e),
           (ull)g_tex_gpu_settings.fence_limit);
}

// The first listed entry whose address is not below addr.
int lower(uint64_t addr) {
    // Binary search over a list sorted by address. Returns n when every entry lies below addr, and
    // the first of several entries with equal addresses. The caller holds the texture lock or
    // owned_lock, since the list changes only under both.
    int lo = 0, hi = g_owned.n;
    while (lo < hi) {
        const int m = (lo + hi) / 2;
        if (g_owned.e[m].lo < addr)
            lo = m + 1;
        else
            hi = m;
    }
    return lo;
}

// The caller holds the texture lock and has checked that e is not listed yet; a second entry for
// the same texture would outlive tex_gpu_forget, which removes one.
void list_entry(Tex* e) {
    plat_mutex_lock(&g_owned.lock);
    if (g_owned.n == g_owned.cap) {
        const int cap = g_owned.cap ? g_owned.cap * 2 : 256;
        Listed* v = (Listed*)realloc((void*)g_owned.e, (size_t)cap * sizeof(Listed));
        if (!v) {
            // The lock is released before the fatal exit, so that nothing run on the way out can
            // block on it.
            plat_mutex_unlock(&g_owned.lock);
            rt_fatal("vk: out of memory for the owned-texture list");
        }
        g_owned.e = v, g_owned.cap = cap;
    }
    // Inserting at the lower bound keeps the list sorted, which both range searches need to be
    // able to stop early.
    const int at = lower(e->pub.addr);
    memmove((void*)(g_owned.e + at + 1), (const void*)(g_owned.e + at), (size_t)(g_owned.n - at) * sizeof(Listed));
    g_owned.e[at] = Listed{e->pub.addr, e->pub.addr + storage_size(e), e};
    // Stored atomically because vk_texture_cpu_stale looks at the count before it takes any lock.
    __atomic_store_n(&g_owned.n, g_owned.n + 1, __ATOMIC_RELAXED);
    g_owned.max_owned = std::max(g_owned.max_owned, storage_size(e));
    plat_mutex_unlock(&g_owned.lock);
    e->listed = 1;
}

// The dirty entries overlapping [addr, addr + size), under the texture lock.
void dirty_in(uint64_t addr, uint64_t size, std::vector<Tex*>* out) {
    if (!size) return;
    // A range that would wrap past the top of the address space is cut off at the highest address.
    const uint64_t end = addr + size < addr ? ~0ull : addr + size;
    // With max_owned 0x4000 and addr 0x10000 the scan starts at 0xC000: an entry below that ends
    // before 0x10000 and cannot overlap. The subtraction is held at 0 for low addresses.
    for (int i = lower(addr > g_owned.max_owned ? addr - g_owned.max_owned : 0); i < g_owned.n; i++) {
        Tex* e = g_owned.e[i].e;
        if (g_owned.e[i].lo >= end) break;
        if (e->gpu_dirty && g_owned.e[i].hi > addr) out->push_back(e);
    }
}

// ---- boxes ----

bool packed_ds(int fmt) { return fmt == 51 || fmt == 53 || fmt == 54; }

// DEPTH24 has one aspect, held as 32-bit floats: reads give it back as the console keeps it, 24-bit
// unsigned normalised depth in the low bits of each 32-bit texel.
constexpr int FMT_DEPTH24 = 51;

// Converts in place, one 32-bit texel at a time; a tail shorter than four bytes is left alone.
void depth24_from_float(uint8_t* p, uint64_t bytes) {
    for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
        float d;
        memcpy(&d, p + i, 4);
        // Computed in double on purpose. Depth 1.0 gives 16777215.5, which truncates to 0xFFFFFF;
        // in float that sum would round to 0x1000000 and spill out of the 24 bits. Depth 0.5 gives
        // 8388608, or 0x800000.
        const double c = d > 0 ? (d < 1 ? d : 1.0) : 0.0;  // NaN too gives 0
        const uint32_t v = (uint32_t)(c * 16777215.0 + 0.5);
        memcpy(p + i, &v, 4);
    }
}

// The image's own aspect: the depth and stencil formats copied here have one (the format
// mapping decides which), packed depth-stencil ones are refused.
VkImageAspectFlags aspect_of(const Tex* e) {
    // Colour wins when it is present; any other image is copied with the aspect it was created
    // with.
    return e->pub.aspect & VK_IMAGE_ASPECT_COLOR_BIT ? (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT : e->pub.aspect;
}

// Halves with rounding down and stops at 1: a width of 5 gives 2 at level 1 and 1 at level 3.
uint32_t level_dim(uint32_t v, uint32_t level) { return v >> level ? v >> level : 1; }

bool is_1d(const nvn_texdesc& d) {
    return d.target == NVN_TEXTURE_TARGET_1D || d.target == NVN_TEXTURE_TARGET_1D_ARRAY;
}

// The box as resolved against the texture: refused (false) when invalid or outside its level.
bool region_at(const Tex* e, uint32_t level, uint32_t layer0, const NVNcopyRegion* r, uint64_t row, uint64_t img,
               Region* g) {
    const nvn_texdesc& d = e->t.d;
    int bw = 1, bh = 1;
    const uint32_t bpb = nvn_fmt_bpb(d.format, &bw, &bh);
    // Offsets must fall on block boundaries, because storage is addressed in whole blocks. An
    // unknown format has no bytes per block and is refused here too, before anything is multiplied
    // by it.
    if (!bpb || r->width <= 0 || r->height <= 0 || r->depth < 0 || r->xoffset < 0 || r->yoffset < 0 ||
        r->zoffset < 0 || r->xoffset % bw || r->yoffset % bh)
        return false;
    *g = Region{};
    g->level = level;
    g->layer0 = layer0;
    // A depth of 0 counts as one slice, so nz is at least 1 for every box that passes.
    g->nz = r->depth > 1 ? (uint32_t)r->depth : 1;
    g->is3d = d.target == NVN_TEXTURE_TARGET_3D;
    g->bw = (uint32_t)bw, g->bh = (uint32_t)bh, g->bpb = bpb;
    // The byte width of a row of blocks, rounded up to whole blocks: 10 texels in 4-wide blocks of
    // 16 bytes are 3 blocks, so 48 bytes.
    g->wb = ((uint64_t)r->width + bw - 1) / bw * bpb;
    g->hb = ((uint64_t)r->height + bh - 1) / bh;
    // A pitch of 0 means tightly packed. The image pitch is derived from the row pitch just
    // resolved, so a caller may give only the row pitch.
    g->row = row ? row : g->wb;
    g->img = img ? img : g->hb * g->row;
    // The column is in bytes and the row is in blocks: xoffset 8 in 4-wide blocks of 16 bytes
    // becomes 32, and yoffset 8 in 4-high blocks becomes 2.
    g->x0 = (uint64_t)bpb * (uint64_t)r->xoffset / (uint64_t)bw;
    g->y0 = (uint32_t)(r->yoffset / bh);
    // The box lies inside its level: its extent, its layers or slices.
    const uint32_t levels = d.levels ? d.levels : 1;
    if (level >= levels) return false;
    const uint64_t lw = level_dim(d.width, level), lh = is_1d(d) ? 1 : level_dim(d.height, level);
    const uint64_t x = (uint64_t)r->xoffset, y = (uint64_t)r->yoffset, w = (uint64_t)r->width, h = (uint64_t)r->height;
    // The limit is the level rounded up to whole blocks. A level 10 texels wide in 4-wide blocks
    // takes boxes up to 12, since its last block is stored whole.
    const uint64_t lw_blocks = (lw + bw - 1) / bw * bw, lh_blocks = (lh + bh - 1) / bh * bh;
    if (x + w > lw_blocks || y + h > lh_blocks) return false;
    // A partial block is a block the level ends in.
    if ((w % bw && x + w < lw) || (h % bh && y + h < lh)) return false;
    const uint64_t z = (uint64_t)r->zoffset;
    if (g->is3d) {
        if (z + g->nz > level_dim(d.depth, level)) return false;
    } else {
        // Outside 3D textures the slices of a box are layers, counted from the view's first layer
        // plus zoffset.
        const uint64_t layers = e->t.L.layers ? e->t.L.layers : 1;
        if ((uint64_t)layer0 + z + g->nz > layers) return false;
    }
    return true;
}

// Storage: slice i of the box, rows to or from buf (row pitch g.row). 0 on success.
int storage_box(Tex* e, const Region& g, const NVNcopyRegion* r, uint32_t i, uint8_t* buf, int to_linear) {
    // Stepping through the box moves along z within layer 0 of a 3D texture, and from layer to
    // layer in the others.
    const uint32_t z = g.is3d ? (uint32_t)r->zoffset + i : 0;
    const uint32_t layer = g.is3d ? 0 : g.layer0 + (uint32_t)r->zoffset + i;
    return nvn_texels_box(&e->t.d, g.level, layer, g.x0, g.y0, z, g.wb, (uint32_t)g.hb, e->t.mem, buf, g.row,
                          to_linear);
}

// The test covers the texture's whole storage, so a box is also refused when only some other part
// of that storage is unmapped.
bool storage_mapped(const Tex* e) { return e->t.mem && mem_guest_readable(e->pub.addr, storage_size(e)); }

// The image's subresource of slice i.
VkBufferImageCopy image_copy(const Tex* e, const Region& g, const NVNcopyRegion* r, uint32_t i, VkDeviceSize at,
                             uint32_t row_texels, uint32_t img_rows) {
    VkBufferImageCopy c{};
    c.bufferOffset = at;
    c.bufferRowLength = row_texels;
    c.bufferImageHeight = img_rows;
    c.imageSubresource = {aspect_of(e), g.level, g.is3d ? 0 : g.layer0 + (uint32_t)r->zoffset + i, 1};
    c.imageOffset = {r->xoffset, r->yoffset, g.is3d ? r->zoffset + (int32_t)i : 0};
    // A box may end in a partial block at the level's edge: the image's extent stops there.
    const uint32_t lw = level_dim(e->pub.width, g.level), lh = level_dim(e->pub.height, g.level);
    uint32_t w = (uint32_t)r->width, h = is_1d(e->t.d) ? 1 : (uint32_t)r->height;
    // For a level 10 texels wide in 4-wide blocks, a box at x 8 with width 4 is cut to 2. Vulkan
    // rejects an extent that runs past the image, even if the block itself is whole.
    if ((uint32_t)r->xoffset + w > lw) w = lw - (uint32_t)r->xoffset;
    if ((uint32_t)r->yoffset + h > lh) h = lh - (uint32_t)r->yoffset;
    c.imageExtent = {w, h, 1};
    return c;
}

// The image side accepts the box: a format it can copy, a level and layers it has.
bool image_ok(const Tex* e, const Region& g, const NVNcopyRegion* r, int write) {
    // DEPTH24 is the one packed format allowed through, and for reads only: texels_read_take can
    // turn its floats back into 24-bit depth, while there is no conversion in the other direction.
    if (packed_ds(e->t.d.format) && (write || e->t.d.format != FMT_DEPTH24)) {
        log_limited(TEXLOG_PACKED_DS, "texels of packed depth-stencil format %#x are not copied", (unsigned)e->t.d.format);
        return false;
    }
    if (!e->pub.image || g.level >= e->pub.levels) return false;
    if (g.is3d) return (uint64_t)r->zoffset + g.nz <= level_dim(e->pub.depth, g.level);
    if ((uint64_t)g.layer0 + (uint64_t)r->zoffset + g.nz > e->pub.layers) return false;
    int bw, bh;
    // A read needs a known texel or block size for the image. Writers pass here without it:
    // image_texels makes that check itself, and a clear has no use for the size.
    return write || img_block(e, &bw, &bh) != 0;
}

// Clears only the box's own bytes in each row. What lies between the end of a row and the next row
// pitch belongs to the caller and stays untouched.
void zero_box(const Region& g, uint8_t* dst) {
    for (uint32_t i = 0; i < g.nz; i++)
        for (uint64_t y = 0; y < g.hb; y++) memset(dst + i * g.img + y * g.row, 0, g.wb);
}

// Texels written into an ASTC texture held as BC3: the box's blocks are decoded on the CPU and
// the BC3 blocks it touches encoded again as the upload's encoder does, over what those blocks
// hold outside the box (read back from the image and decoded).
void bc3_texels(Tex* e, const Region& g, const NVNcopyRegion* r, const uint8_t* src) {
    const TexVkFormat& f = e->f;
    // The box is measured in ASTC blocks and may end past the level's edge. rw and rh keep the
    // size to decode, while w and h are the part that exists in the image.
    const uint32_t lw = level_dim(e->pub.width, g.level), lh = is_1d(e->t.d) ? 1 : level_dim(e->pub.height, g.level);
    const uint32_t x0 = (uint32_t)r->xoffset, y0 = (uint32_t)r->yoffset;
    const uint32_t rw = (uint32_t)r->width, rh = is_1d(e->t.d) ? 1 : (uint32_t)r->height;
    const uint32_t w = std::min(rw, lw - x0), h = std::min(rh, lh - y0);
    // The blocks touched, as texels of the level: a whole number of blocks, or up to its edge.
    const uint32_t cx = x0 & ~3u, cy = y0 & ~3u;
    // Example: in a level 10 texels wide, a box at x 5 of width 5 has cx 4; its end, 10, rounds up
    // to 12 and is cut back to 10, so cw is 6 and two BC3 blocks are touched.
    const uint32_t cw = std::min((x0 + w + 3) & ~3u, lw) - cx, ch = std::min((y0 + h + 3) & ~3u, lh) - cy;
    const uint32_t bx = (cw + 3) / 4, by = (ch + 3) / 4;
    const VkDeviceSize slice = (VkDeviceSize)bx * by * 16;
    // When the box covers the touched blocks exactly there is nothing around it to keep, and the
    // slow read back from the image is skipped.
    const bool whole = cx == x0 && cy == y0 && cw == w && ch == h;
    auto copy_of = [&](uint32_t i, VkDeviceSize at) {
        VkBufferImageCopy c{};
        c.bufferOffset = at;
        // The buffer holds whole 4x4 blocks, also where the image extent stops short at the
        // level's edge, so the row length comes from the block count and not from cw.
        c.bufferRowLength = bx * 4;
        c.bufferImageHeight = by * 4;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, g.level, g.is3d ? 0 : g.layer0 + (uint32_t)r->zoffset + i, 1};
        c.imageOffset = {(int32_t)cx, (int32_t)cy, g.is3d ? r->zoffset + (int32_t)i : 0};
        c.imageExtent = {cw, ch, 1};
        return c;
    };
    // The same regions serve the read back and the final upload, because both staging buffers use
    // the same layout.
    std::vector<VkBufferImageCopy> c(g.nz);
    for (uint32_t i = 0; i < g.nz; i++) c[i] = copy_of(i, slice * i);
    // RGBA8 texels of the touched area, slice after slice with no padding. First come the old
    // texels, then the box is laid over them.
    std::vector<uint8_t> cover((size_t)cw * ch * 4 * g.nz);
    if (!whole) {
        VkBuffer rb;
        VmaAllocation ra;
        const uint8_t* old = (const uint8_t*)vk_staging(slice * g.nz, &rb, &ra);
        VkCommandBuffer cb = vk_upload_begin();
        // Earlier GPU writes to the image must be finished and visible before its blocks are
        // copied out.
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        rc_vkCmdCopyImageToBuffer(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, rb, g.nz, c.data());
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                           VK_ACCESS_2_HOST_READ_BIT);
        vk_upload_end();
        // The CPU reads the staging memory next, so the recorded copy must have run by the time
        // this returns. This makes a partial write stall on the GPU.
        vk_upload_flush(1);
        vmaInvalidateAllocation(vk_ctx()->vma, ra, 0, VK_WHOLE_SIZE);
        for (uint32_t i = 0; i < g.nz; i++)
            for (uint32_t k = 0; k < bx * by; k++) {
                uint8_t t[16][4];
                bc3_decode_block(old + slice * i + (VkDeviceSize)k * 16, t);
                for (uint32_t p = 0; p < 16; p++) {
                    const uint32_t x = k % bx * 4 + p % 4, y = k / bx * 4 + p / 4;
                    // Blocks at the level's edge decode to texels beyond it. With cw 6, columns 6
                    // and 7 of the second block are dropped; writing them would land in the next
                    // row.
                    if (x < cw && y < ch) memcpy(&cover[((size_t)i * ch * cw + (size_t)y * cw + x) * 4], t[p], 4);
                }
            }
        vmaDestroyBuffer(vk_ctx()->vma, rb, ra);
    }
    VkBuffer sb;
    VmaAllocation sa;
    uint8_t* stg = (uint8_t*)vk_staging(slice * g.nz, &sb, &sa);
    std::vector<uint8_t> blocks(g.hb * g.wb), box((size_t)rw * rh * 4);
    for (uint32_t i = 0; i < g.nz; i++) {
        // The decoder takes tightly packed blocks, whereas src follows the caller's row and image
        // pitches.
        for (uint64_t y = 0; y < g.hb; y++) memcpy(blocks.data() + y * g.wb, src + i * g.img + y * g.row, g.wb);
        const uint64_t t0 = perf_begin();
        astc_decode_ldr(blocks.data(), rw, rh, f.astc_bw, f.astc_bh, f.astc_srgb != 0, box.data());
        perf_end(PERF_ASTC, t0);
        uint8_t* cv = &cover[(size_t)i * ch * cw * 4];
        // The decoded box has rows of rw texels, the cover rows of cw. Only w texels are taken per
        // row, which leaves out the part past the level's edge.
        for (uint32_t y = 0; y < h; y++)
            memcpy(cv + ((size_t)(y0 - cy + y) * cw + (x0 - cx)) * 4, box.data() + (size_t)y * rw * 4, (size_t)w * 4);
        bc3_encode(cv, cw, ch, stg + slice * i);
    }
    // Staging memory may not be host coherent, so the CPU's writes are flushed before the GPU
    // copies from it.
    vmaFlushAllocation(vk_ctx()->vma, sa, 0, VK_WHOLE_SIZE);
    VkCommandBuffer cb = vk_upload_begin();
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    rc_vkCmdCopyBufferToImage(cb, sb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, g.nz, c.data());
    // Makes the new blocks visible to whatever uses the image next, at any stage.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    vk_upload_end();
    // The staging buffer is destroyed right after, so the copy that reads from it has to be
    // submitted and finished first.
    vk_upload_flush(1);
    vmaDestroyBuffer(vk_ctx()->vma, sb, sa);
}

}  // namespace

// ---- the module's internals ----

bool region_of(const Tex* e, const view_t* v, const NVNcopyRegion* r, uint64_t row, uint64_t img, Region* g) {
    // A view shifts the box only through the parts it sets. With no view, or with neither flag
    // set, the box is taken from level 0 and layer 0.
    const uint32_t level = v && v->set_levels ? v->base_level : 0;
    const uint32_t layer0 = v && v->set_layers ? v->min_layer : 0;
    return region_at(e, level, layer0, r, row, img, g);
}

// First half of a read: records the copy of the box into a new staging buffer. On success the
// caller must flush the upload commands and then call texels_read_take, or destroy the buffer
// itself. On false nothing was allocated or recorded.
bool texels_read_record(Tex* e, const Region& g, const NVNcopyRegion* r, TexRead* t) {
    *t = TexRead{};
    if (e->t.d.format >= 121 && e->t.d.format <= 148) {
        // The caller expects ASTC blocks, which cannot be had from decoded texels without encoding
        // them again, so the read is refused.
        log_limited(TEXLOG_READ_ASTC, "ReadTexels of ASTC texture %#llx: the image holds decoded RGBA8; zeros returned",
                 (ull)e->pub.addr);
        return false;
    }
    if (!image_ok(e, g, r, 0)) return false;
    int bw, bh;
    const int ib = img_block(e, &bw, &bh);
    // Nonzero ib marks an image that holds four components per texel where the storage has three.
    // Such a slice is measured in image texels; any other is copied with the storage's own block
    // layout.
    t->ib = e->f.expand_rgb ? (uint32_t)ib : 0;
    t->w = (uint32_t)r->width;
    t->slice = t->ib ? (VkDeviceSize)r->width * (uint32_t)r->height * t->ib : g.hb * g.wb;
    t->stg = (uint8_t*)vk_staging(t->slice * g.nz, &t->sb, &t->sa);
    std::vector<VkBufferImageCopy> c(g.nz);
    for (uint32_t i = 0; i < g.nz; i++)
        c[i] = image_copy(e, g, r, i, t->slice * i, t->ib ? (uint32_t)r->width : (uint32_t)(g.wb / g.bpb * g.bw),
                          t->ib ? (uint32_t)r->height : (uint32_t)(g.hb * g.bh));
    VkCommandBuffer cb = vk_upload_begin();
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    rc_vkCmdCopyImageToBuffer(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, t->sb, g.nz, c.data());
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                       VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    return true;
}

// Second half of a read, valid once the recorded copy has finished on the GPU. It moves the rows
// to dst with the caller's pitches and frees the staging buffer, so it may run only once for each
// TexRead.
void texels_read_take(const Tex* e, const Region& g, const TexRead& t, uint8_t* dst) {
    vmaInvalidateAllocation(vk_ctx()->vma, t.sa, 0, VK_WHOLE_SIZE);
    const int fmt = e->t.d.format;
    // Bytes per component, chosen by format range. It matters only when a fourth component has to
    // be dropped.
    const uint32_t comp = fmt >= 25 && fmt <= 28 ? 1 : fmt >= 29 && fmt <= 33 ? 2 : 4;
    for (uint32_t i = 0; i < g.nz; i++) {
        const uint8_t* s = t.stg + t.slice * i;
        for (uint64_t y = 0; y < g.hb; y++) {
            uint8_t* d = dst + i * g.img + y * g.row;
            if (!t.ib) {
                memcpy(d, s + y * g.wb, g.wb);
                // The conversion runs on the destination row, and only if the image really holds
                // 32-bit floats.
                if (fmt == FMT_DEPTH24 && e->f.vk == VK_FORMAT_D32_SFLOAT) depth24_from_float(d, g.wb);
                continue;
            }
            const uint8_t* sr = s + y * (uint64_t)t.w * t.ib;
            // Drops the fourth component: with 2-byte components, texel 2 is read at byte 16 and
            // its 6 bytes are written at byte 12.
            for (uint32_t x = 0; x < t.w; x++) memcpy(d + (uint64_t)x * 3 * comp, sr + (uint64_t)x * 4 * comp, 3 * comp);
        }
    }
    vmaDestroyBuffer(vk_ctx()->vma, t.sb, t.sa);
}

// Puts texels in storage layout into the image. A nonzero write marks them as the CPU's by raising
// cpu_stamp, which happens only after the copy has gone through.
bool image_texels(Tex* e, const Region& g, const NVNcopyRegion* r, const uint8_t* src, int write) {
    if (!image_ok(e, g, r, 1)) return false;
    const TexVkFormat& f = e->f;
    // BC3 images take their own path, since a box on ASTC block boundaries need not fall on 4x4
    // ones and may need the surrounding texels.
    if (f.astc_bw && f.astc_bc) {
        bc3_texels(e, g, r, src);
        if (write) e->cpu_stamp++;
        return true;
    }
    int bw, bh;
    const int ib = img_block(e, &bw, &bh);
    if (!ib) return false;
    const uint32_t w = (uint32_t)r->width, h = (uint32_t)r->height;
    // The staging size follows what the image holds: the storage blocks as they are, 4 bytes per
    // texel for decoded ASTC, or ib bytes per texel for expanded RGB.
    VkDeviceSize slice = g.hb * g.wb;
    if (f.astc_bw)
        slice = (VkDeviceSize)w * h * 4;
    else if (f.expand_rgb)
        slice = (VkDeviceSize)w * h * (uint32_t)ib;
    VkBuffer sb;
    VmaAllocation sa;
    uint8_t* stg = (uint8_t*)vk_staging(slice * g.nz, &sb, &sa);
    std::vector<uint8_t> blocks;
    // Three components share a storage texel, so 12 bytes per texel give 4 per component. The
    // value has a meaning only for formats that are expanded.
    const uint32_t comp = g.bpb / 3;
    for (uint32_t i = 0; i < g.nz; i++) {
        const uint8_t* s = src + i * g.img;
        uint8_t* d = stg + slice * i;
        if (f.astc_bw) {
            blocks.resize(g.hb * g.wb);
            for (uint64_t y = 0; y < g.hb; y++) memcpy(blocks.data() + y * g.wb, s + y * g.row, g.wb);
            const uint64_t t0 = perf_begin();
            astc_decode_ldr_mt(blocks.data(), w, h, f.astc_bw, f.astc_bh, f.astc_srgb != 0, d);
            perf_end(PERF_ASTC, t0);
        } else if (f.expand_rgb) {
            for (uint32_t y = 0; y < h; y++) tex_expand_rgb(s + y * g.row, d + (uint64_t)y * w * (uint32_t)ib, w, comp,
                                                            tex_rgb_alpha(e->t.d.format));
        } else {
            for (uint64_t y = 0; y < g.hb; y++) memcpy(d + y * g.wb, s + y * g.row, g.wb);
        }
    }
    std::vector<VkBufferImageCopy> c(g.nz);
    // Converted data is laid out in texels, w by h. Unconverted data keeps whole blocks, so its
    // row length is rounded up to the block size.
    const bool texels = f.astc_bw || f.expand_rgb;
    for (uint32_t i = 0; i < g.nz; i++)
        c[i] = image_copy(e, g, r, i, slice * i, texels ? w : (uint32_t)(g.wb / g.bpb * g.bw),
                          texels ? h : (uint32_t)(g.hb * g.bh));
    vmaFlushAllocation(vk_ctx()->vma, sa, 0, VK_WHOLE_SIZE);
    VkCommandBuffer cb = vk_upload_begin();
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    rc_vkCmdCopyBufferToImage(cb, sb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, g.nz, c.data());
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    vk_upload_end();
    // The copy must be complete before the staging buffer goes away on the next line.
    vk_upload_flush(1);
    vmaDestroyBuffer(vk_ctx()->vma, sb, sa);
    if (write) e->cpu_stamp++;
    return true;
}

// Tells whether the guest wrote the storage after the last noted GPU write. Nonzero means the
// guest's bytes are the newer ones, and a pending write-back has to be dropped.
int storage_rewritten(const Tex* e) {
    uint64_t a, n, now = 0;
    fill_range(e, &a, &n);
    const int ch = vk_mem_changed(a, n, e->gpu_gen, &now);
    uint64_t pa, pb;
    // Whole pages belong to this texture alone, so a new generation there is proof enough. The
    // partly filled ones are shared and are judged by their bytes.
    if (fills_a_page(e, &pa, &pb)) return ch == 1 || edges_changed(e);
    if (ch != 1) return 0;
    // The page changed, but it may hold other data too. If the texture's own bytes still equal the
    // copy taken at the GPU write, the write was a neighbour's and the GPU's texels remain the
    // newest.
    if (e->snap && storage_mapped(e) && !memcmp(e->snap, (const void*)(uintptr_t)e->pub.addr, storage_size(e))) {
        log_limited(TEXLOG_WB_NEIGHBOUR, "write-back of %#llx kept: fmt %#x %ux%u, %llu bytes; a neighbour wrote its page",
                 (ull)e->pub.addr, (unsigned)e->t.d.format, e->t.d.width, e->t.d.height, (ull)storage_size(e));
        return 0;
    }
    return 1;
}

// Copies all the given images to staging with a single flush, then stores them in the order of v.
// Where two textures share storage the later one wins, so the caller passes them oldest first,
// under the texture lock.
void write_back_n(Tex** v, int n) {
    struct Part {
        Tex* e;
        Region g;
        NVNcopyRegion r;
        TexRead t;
    };
    std::vector<Part> parts;
    for (int k = 0; k < n; k++) {
        Tex* e = v[k];
        const nvn_texdesc& d = e->t.d;
        const bool linear = nvn_tex_is_linear(&d) != 0;
        // A linear texture is written back as one level and one layer.
        const uint32_t levels = linear ? 1 : std::min<uint32_t>(d.levels ? d.levels : 1, e->pub.levels);
        // A 3D texture counts as one layer here; its slices travel as the depth of the box.
        const uint32_t layers = linear || d.target == NVN_TEXTURE_TARGET_3D ? 1 : e->pub.layers;
        // A scaled image no longer matches the storage texel for texel, so it is not copied back.
        if (!storage_mapped(e) || e->pub.scale != 1) continue;
        for (uint32_t lv = 0; lv < levels; lv++)
            for (uint32_t ly = 0; ly < layers; ly++) {
                Part p{e, {}, {}, {}};
                p.r.width = (int32_t)level_dim(d.width, lv);
                p.r.height = is_1d(d) ? 1 : (int32_t)level_dim(d.height, lv);
                p.r.depth = d.target == NVN_TEXTURE_TARGET_3D ? (int32_t)level_dim(d.depth, lv) : 1;
                // Pitches of 0 give tightly packed rows and slices, which is how buf is sized
                // below.
                if (!region_at(e, lv, ly, &p.r, 0, 0, &p.g)) continue;
                if (texels_read_record(e, p.g, &p.r, &p.t)) parts.push_back(p);
            }
    }
    if (!parts.empty()) {
        vk_upload_flush(1);
        std::vector<uint8_t> buf;
        Tex* failed = nullptr;
        for (Part& p : parts) {
            // After a slice of an entry fails to reach the storage, the entry's remaining levels
            // and layers are not attempted.
            if (p.e != failed) {
                buf.resize(p.g.img * p.g.nz);
                texels_read_take(p.e, p.g, p.t, buf.data());
                for (uint32_t i = 0; i < p.g.nz; i++)
                    if (storage_box(p.e, p.g, &p.r, i, buf.data() + i * p.g.img, 0)) {
                        failed = p.e;
                        break;
                    }
            } else {
                // texels_read_take normally frees the staging buffer; a part that skips it has to
                // do so here, or the buffer leaks.
                vmaDestroyBuffer(vk_ctx()->vma, p.t.sb, p.t.sa);
            }
        }
    }
    // Every entry is marked clean, those skipped or failed included, so they are not tried again
    // at each later read. The store is atomic because vk_texture_cpu_stale reads the flag without
    // the texture lock.
    for (int k = 0; k < n; k++) __atomic_store_n(&v[k]->gpu_dirty, (uint8_t)0, __ATOMIC_RELAXED);
}

// Must run under the texture lock before e is freed, because the list holds a bare pointer to it.
// Taking owned_lock exclusively also waits for any vk_texture_cpu_stale scan that may be looking
// at e.
void tex_gpu_forget(Tex* e) {
    if (e->listed) {
        plat_mutex_lock(&g_owned.lock);
        // Several textures can share one address, so the run of equal addresses is searched for
        // this very entry.
        for (int i = lower(e->pub.addr); i < g_owned.n && g_owned.e[i].lo == e->pub.addr; i++)
            if (g_owned.e[i].e == e) {
                memmove((void*)(g_owned.e + i), (const void*)(g_owned.e + i + 1),
                        (size_t)(g_owned.n - i - 1) * sizeof(Listed));
                __atomic_store_n(&g_owned.n, g_owned.n - 1, __ATOMIC_RELAXED);
                break;
            }
        plat_mutex_unlock(&g_owned.lock);
        e->listed = 0;
    }
    free(e->snap);
    free(e->edge);
    e->snap = e->edge = nullptr;
}

// ---- the interface ----

void vk_texture_gpu_written(const tex_t* t) {
    if (!t || !t->mem) return;
    const Settings& s = settings();
    vk_texture_lock();
    // For the frame log; under the lock, which serialises the recording threads' writes.
    if (const auto written = vk_tex_clients()->replay_frame_written) written(t);
    Tex* e = entry_of(t);
    if (!e) {
        vk_texture_unlock();
        return;
    }
    make_fresh(e);
    e->pub.gpu_owned = 1;
    const uint64_t fence = recording_fence();
    // The fence only moves forward. A write outside a walk has fence 0 and leaves the older value
    // in place.
    if (fence > e->wr_fence) e->wr_fence = fence;
    if (e->pub.mirrored) {
        __atomic_store_n(&e->gpu_dirty, (uint8_t)1, __ATOMIC_RELAXED);
        uint64_t a, n;
        fill_range(e, &a, &n);
        // Called for its output only: it stores the current write generation in gpu_gen, the mark
        // that storage_rewritten later compares against.
        vk_mem_changed(a, n, 0, &e->gpu_gen);
        note_storage(e, s);
    }
    // A global sequence number. It orders write-backs when several textures overlap in storage.
    e->gpu_seq = ++g_writes;
    e->gpu_fence = fence;
    const uint64_t f = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    // Counts consecutive frames with a GPU write and stops at 16. Writes in frames 10, 11, 11 and
    // 12 give 1, 2, 2 and 3; the next one in frame 14 starts again at 1.
    if (f == e->run_frame + 1 && e->run)
        e->run = e->run < 16 ? (uint8_t)(e->run + 1) : 16;
    else if (f != e->run_frame || !e->run)
        e->run = 1;
    e->run_frame = f;
    // A large texture written in 16 frames running is left out of the syncs, so it does not ask
    // for one. The release store pairs with the acquire load in vk_texture_small_dirty.
    if (storage_size(e) <= s.fence_limit || e->run < 16) __atomic_store_n(&g_small_pending, 1, __ATOMIC_RELEASE);
    if (!e->listed) list_entry(e);
    vk_texture_unlock();
}

// The caller holds the texture lock. Only the fence is raised: binding as storage does not by
// itself mark the texture dirty.
void vk_texture_storage_bound_locked(const VkTexImage* img) {
    // The cast needs img to point at the start of a Tex.
    Tex* e = (Tex*)img;
    const uint64_t fence = recording_fence();
    if (fence > e->wr_fence) e->wr_fence = fence;
}

uint64_t vk_texture_last_write(const tex_t* t) {
    if (!t || !t->mem) return 0;
    vk_texture_lock();
    Tex* e = entry_of(t);
    const uint64_t f = e ? e->wr_fence : 0;
    vk_texture_unlock();
    return f;
}

int vk_texture_cpu_stale(uint64_t addr, uint64_t size) {
    // A cheap way out without any lock while no texture is listed.
    if (!size || !__atomic_load_n(&g_owned.n, __ATOMIC_RELAXED)) return 0;
    plat_mutex_lock_shared(&g_owned.lock);
    const uint64_t end = addr + size < addr ? ~0ull : addr + size;
    int stale = 0;
    for (int i = lower(addr > g_owned.max_owned ? addr - g_owned.max_owned : 0); i < g_owned.n && !stale; i++) {
        const Listed& x = g_owned.e[i];
        if (x.lo >= end) break;
        // The shared lock keeps x.e alive, since tex_gpu_forget needs it exclusively. The dirty
        // flag can still change meanwhile, hence the atomic load.
        stale = x.hi > addr && __atomic_load_n(&x.e->gpu_dirty, __ATOMIC_RELAXED);
    }
    plat_mutex_unlock_shared(&g_owned.lock);
    return stale;
}

uint64_t vk_texture_dirty_fence(uint64_t addr, uint64_t size) {
    vk_texture_lock();
    std::vector<Tex*> v;
    dirty_in(addr, size, &v);
    uint64_t f = 0;
    // Takes the later of the last noted GPU write and the last storage binding, over every dirty
    // texture in the range. The result is 0 when none is dirty.
    for (Tex* e : v) f = std::max({f, e->gpu_fence, e->wr_fence});
    vk_texture_unlock();
    return f;
}

// Sorts out the entries whose storage the guest has rewritten: they become clean with nothing
// copied, so the guest's bytes stay. The rest go to write_back_n in one batch. Needs the texture
// lock.
void write_back_list(std::vector<Tex*>& v) {
    std::vector<Tex*> keep;
    for (Tex* e : v) {
        if (storage_rewritten(e)) {
            __atomic_store_n(&e->gpu_dirty, (uint8_t)0, __ATOMIC_RELAXED);
            perf_count(PERF_CNT_WB_SKIP);
        } else {
            keep.push_back(e);
        }
    }
    if (keep.empty()) return;
    // Oldest GPU write first, so that in overlapping storage the newest texels are stored last and
    // remain.
    std::sort(keep.begin(), keep.end(), [](const Tex* a, const Tex* b) { return a->gpu_seq < b->gpu_seq; });
    write_back_n(keep.data(), (int)keep.size());
    for (size_t i = 0; i < keep.size(); i++) perf_count(PERF_CNT_WB);
}

void vk_texture_write_back(uint64_t addr, uint64_t size) {
    vk_texture_lock();
    std::vector<Tex*> v;
    dirty_in(addr, size, &v);
    write_back_list(v);
    vk_texture_unlock();
}

int vk_texture_small_dirty() { return __atomic_load_n(&g_small_pending, __ATOMIC_ACQUIRE); }

void vk_texture_write_back_small(uint64_t fence) {
    vk_texture_lock();
    const Settings& s = settings();
    // Lowered before the scan and raised again at the end if something has to wait. GPU writes
    // raise it under the texture lock, so none can slip in between.
    __atomic_store_n(&g_small_pending, 0, __ATOMIC_RELEASE);
    std::vector<Tex*> v;
    bool later = false;
    plat_mutex_lock_shared(&g_owned.lock);
    for (int i = 0; i < g_owned.n; i++) {
        Tex* e = g_owned.e[i].e;
        if (!e->gpu_dirty) continue;
        // Large textures redrawn in every recent frame are not copied at each sync. They stay
        // dirty, and vk_texture_write_back still stores them when the game reads their range.
        if (storage_size(e) > s.fence_limit && e->run >= 16) {
            if (s.trace && e->gpu_fence <= fence) note(0, e, "skipped-drawn-every-frame");
            perf_count(PERF_CNT_WB_SKIP);
        } else if (e->gpu_fence > fence) {
            // Written by work later than the fence being synced. It stays dirty, and the pending
            // flag makes a later sync come back for it.
            later = true;
        } else {
            // A texture above the default limit gets here when the limit was raised, or when it
            // has not been drawn for 16 frames in a row.
            if (storage_size(e) > DEFAULT_FENCE_LIMIT && s.trace) note(1, e, "over-default");
            v.push_back(e);
        }
    }
    plat_mutex_unlock_shared(&g_owned.lock);
    write_back_list(v);
    if (later) __atomic_store_n(&g_small_pending, 1, __ATOMIC_RELEASE);
    vk_texture_unlock();
}

size_t vk_texture_texel_span(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint64_t row, uint64_t img) {
    // A temporary entry with just the description is enough to check the box, so neither the lock
    // nor a lookup is needed.
    Tex probe{};
    probe.t = *t;
    probe.pub.addr = (uint64_t)(uintptr_t)t->mem;
    Region g;
    if (!region_of(&probe, v, r, row, img, &g)) return 0;
    // The last row and slice count only the bytes they use, not a full pitch: 2 slices of pitch
    // 1024 with 4 rows of pitch 256 and 64 bytes each span 1024 + 768 + 64 = 1856 bytes.
    return (size_t)((g.nz - 1) * g.img + (g.hb - 1) * g.row + g.wb);
}

void vk_read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row,
                    uint64_t img) {
    Tex probe{};
    probe.t = *t;
    Region g;
    if (!region_of(&probe, v, r, row, img, &g)) {
        log_limited(TEXLOG_READ_INVALID, "ReadTexels: invalid region %d,%d,%d %dx%dx%d (format %#x)", r->xoffset, r->yoffset,
                 r->zoffset, r->width, r->height, r->depth, (unsigned)t->d.format);
        // dst stays untouched here: without a valid box it is not known which bytes to clear.
        return;
    }
    vk_texture_lock();
    Tex* e = t->mem ? entry_of(t) : nullptr;
    bool ok = false;
    // While the GPU has not written a mirrored texture, its storage is the authority, and the box
    // is read there with no GPU work.
    if (e && e->pub.mirrored && !e->pub.gpu_owned) {
        ok = storage_mapped(e);
        for (uint32_t i = 0; ok && i < g.nz; i++) ok = storage_box(e, g, r, i, dst + i * g.img, 1) == 0;
    } else if (e && e->pub.scale != 1) {
        log_limited(TEXLOG_READ_SCALED, "ReadTexels of %#llx refused: its image is a scaled shadow map", (ull)e->pub.addr);
    } else if (e) {
        TexRead tr;
        if (texels_read_record(e, g, r, &tr)) {
            vk_upload_flush(1);
            texels_read_take(e, g, tr, dst);
            ok = true;
        }
    }
    // Any failure, a missing entry included, gives zeros over the whole box, also over slices
    // already copied.
    if (!ok) zero_box(g, dst);
    vk_texture_unlock();
}

void vk_write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src, uint64_t row,
                     uint64_t img) {
    Tex probe{};
    probe.t = *t;
    Region g;
    if (!region_of(&probe, v, r, row, img, &g) || (v && v->set_format && (int)v->format != t->d.format)) {
        log_limited(TEXLOG_WRITE_INVALID, "WriteTexels: invalid region %d,%d,%d %dx%dx%d or view format (format %#x)",
                 r->xoffset, r->yoffset, r->zoffset, r->width, r->height, r->depth, (unsigned)t->d.format);
        return;
    }
    vk_texture_lock();
    Tex* e = t->mem ? entry_of(t) : nullptr;
    if (!e) {
        vk_texture_unlock();
        return;
    }
    if (e->pub.mirrored) {
        // The box is stamped below as the guest's write over the whole storage, which would end a
        // pending write-back: the GPU's texels reach the storage first.
        if (__atomic_load_n(&e->gpu_dirty, __ATOMIC_RELAXED)) {
            // Goes through write_back_list and not straight to write_back_n, so that storage the
            // guest has rewritten since is not overwritten.
            std::vector<Tex*> dirty{e};
            write_back_list(dirty);
        }
        if (!storage_mapped(e)) {
            log_limited(TEXLOG_WRITE_UNMAPPED, "WriteTexels: the storage of texture %#llx is not mapped; nothing written",
                     (ull)e->pub.addr);
        } else {
            for (uint32_t i = 0; i < g.nz; i++)
                if (storage_box(e, g, r, i, (uint8_t*)(src + i * g.img), 0)) {
                    log_limited(TEXLOG_WRITE_OUTSIDE, "WriteTexels: region outside level %u of texture %#llx", g.level,
                             (ull)e->pub.addr);
                    break;
                }
            // The stamp covers the whole storage, not just the box, and is made even when a slice
            // failed, as earlier slices may have been written.
            vk_guest_written(e->pub.addr, storage_size(e));
        }
        // For a texture the GPU does not own, the storage write is all that happens here. A
        // GPU-owned one also needs the texels in its image, which is where reads take them from.
        if (!e->pub.gpu_owned) {
            if (e->uploaded) e->wt_n++;
            vk_texture_unlock();
            return;
        }
    }
    image_texels(e, g, r, src, 1);
    vk_texture_unlock();
}

// Records a clear in place of a texel write. Returns 1 when it was recorded, and 0 when the box,
// format or mask does not allow it and the caller has to clear in another way.
int vk_texture_clear_record(VkCommandBuffer cb, const tex_t* t, const view_t* v, const NVNcopyRegion* r,
                            const VkClearColorValue* c, int mask) {
    if (!t || !t->mem) return 0;
    vk_texture_lock();
    Tex* e = entry_of(t);
    Region g;
    int done = 0;
    // An image clear writes every channel, so a mask that leaves one out cannot use it.
    if (e && e->pub.image && e->pub.aspect == VK_IMAGE_ASPECT_COLOR_BIT && (mask & 0xf) == 0xf &&
        region_of(e, v, r, 0, 0, &g) && image_ok(e, g, r, 1)) {
        // A clear of whole levels: the box must cover the level's extent and, in 3D, its slices.
        const uint32_t lw = level_dim(e->t.d.width, g.level), lh = is_1d(e->t.d) ? 1 : level_dim(e->t.d.height, g.level);
        const bool whole = !r->xoffset && !r->yoffset && (uint32_t)r->width >= lw && (uint32_t)r->height >= lh &&
                           (!g.is3d || (!r->zoffset && g.nz >= level_dim(e->t.d.depth, g.level)));
        if (whole) {
            // Takes the texture lock again while this function holds it, so the lock must allow
            // its owner to re-enter. The call also makes the texture dirty, as any GPU write does.
            vk_texture_gpu_written(t);
            // A clear covers whole subresources and has no box. The layers of an array can be
            // picked out, but a 3D image has a single layer with all its slices, which is why the
            // test above demands every slice.
            const VkImageSubresourceRange sr{VK_IMAGE_ASPECT_COLOR_BIT, g.level, 1,
                                             g.is3d ? 0 : g.layer0 + (uint32_t)r->zoffset, g.is3d ? 1 : g.nz};
            rc_vkCmdClearColorImage(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, c, 1, &sr);
            done = 1;
        }
    }
    vk_texture_unlock();
    return done;
}
