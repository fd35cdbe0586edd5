// Texture uploads: the submission epoch, the checks that decide when a mirrored entry is filled
// again from its guest storage, and the upload itself: deswizzled into staging, RGB expanded to
// RGBA, ASTC decoded on the CPU or the GPU, copied into the image in parts of at most 32 MiB.
//
// Everything here runs under the texture lock (vk_texture_lock), on the submitting thread or the
// replay thread; the upload batches and their staging belong to the upload lock, which the batch
// calls take inside it. g_epoch is written under the texture lock and read without it.
//
// Guest storage is read where the game left it, and the host may not be able to read all of it
// (storage that ends at an unmapped page): a level or layer whose bytes are not all readable is
// never touched and is uploaded as zeros, as one without a CPU layout is.
//
// When the GPU decoder declines an ASTC texture, an RGBA8 image is decoded on the CPU instead; a
// BC3 image cannot take the CPU decoder's texels, so it stays not uploaded and the next check
// tries again.
#include "gpu/tex/vk_tex_upload.h"

#include <cstring>
#include <vector>

#include "nvn/gfx.h"
#include "core/kernel.h"
#include "base/log.h"
#include "core/mem.h"
#include "nvn/nvn_tex.h"
#include "base/perf.h"
#include "base/rt.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/tex/tex_astc_mt.h"
#include "gpu/tex/tex_atlas.h"
#include "gpu/tex/tex_deswizzle.h"
#include "gpu/tex/vk_astc.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_res_gen.h"
#include "gpu/mem/vk_alloc.h"

namespace {

typedef unsigned long long ull;

constexpr VkDeviceSize PART_MAX = 0x2000000;  // the staging span of one part

volatile uint32_t g_epoch = 1;
VkTexUploadStats g_tex_upload_stats;

constexpr VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkAccessFlags2 RW = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
constexpr VkPipelineStageFlags2 COPY = VK_PIPELINE_STAGE_2_COPY_BIT;
constexpr VkAccessFlags2 TW = VK_ACCESS_2_TRANSFER_WRITE_BIT;

VkDeviceSize round16(VkDeviceSize v) { return (v + 15) & ~(VkDeviceSize)15; }

// One level and layer as staged.
struct Region {
    VkDeviceSize off;   // in the upload's staging as one span; 16-aligned
    VkDeviceSize size;  // staged bytes
    VkDeviceSize raw;   // bytes the deswizzle writes (blocks across x bytes per block x rows x slices)
    uint32_t level, layer;
    uint32_t w, h, slices;  // texels
    uint32_t bx, by;        // blocks across, block rows
};

}  // namespace

uint32_t tex_rgb_alpha(int fmt) {
    switch (fmt) {
    case 25: return 0xFF;        // RGB8
    case 26: return 0x7F;        // RGB8SN
    case 29: return 0x3C00;      // RGB16F
    case 30: return 0xFFFF;      // RGB16
    case 31: return 0x7FFF;      // RGB16SN
    case 34: return 0x3F800000;  // RGB32F
    default: return 1;           // the integer formats
    }
}

void tex_expand_rgb(const uint8_t* src, uint8_t* dst, uint64_t n, uint32_t comp, uint32_t alpha) {
    const uint32_t in = 3 * comp;
    for (uint64_t i = 0; i < n; i++, src += in, dst += in + comp) {
        memcpy(dst, src, in);
        memcpy(dst + in, &alpha, comp);  // little-endian: the value's low bytes
    }
}

namespace {

// The storage bytes the deswizzle of one level and layer reads, as offsets [*lo, *hi) from the
// storage address; false when the geometry gives none.
bool read_range(const nvn_texdesc* d, const nvn_texlayout* L, uint32_t level, uint32_t layer, uint64_t* lo,
                uint64_t* hi) {
    if (nvn_tex_is_linear(d)) {
        int bw, bh;
        const uint64_t bpb = nvn_fmt_bpb(d->format, &bw, &bh);
        const uint64_t row = (d->width + (uint64_t)bw - 1) / bw * bpb;
        const uint64_t rows = d->target == NVN_TEXTURE_TARGET_1D ? 1 : (d->height + (uint64_t)bh - 1) / bh;
        if (!bpb || !rows) return false;
        *lo = 0;
        *hi = nvn_tex_linear_stride(d) * (rows - 1) + row;
        return true;
    }
    const uint32_t levels = d->levels ? d->levels : 1;
    const uint64_t base = (uint64_t)layer * L->layer_size;
    *lo = base + nvn_tex_level_offset(d, level);
    *hi = base + (level + 1 < levels ? nvn_tex_level_offset(d, level + 1) : L->layer_size);
    return *hi > *lo && *hi <= L->size;
}

// Deswizzles one level and layer into dst, pitch bytes a block row; zeros and the line when the
// storage may not be read or has no CPU layout.
void deswizzle(const Tex* e, const nvn_texlayout* L, bool all_readable, const Region& r, uint8_t* dst,
               size_t pitch) {
    const nvn_texdesc* d = &e->t.d;
    const uint64_t addr = (uint64_t)e->t.mem;
    bool ok = all_readable;
    if (!ok) {
        uint64_t lo, hi;
        ok = read_range(d, L, r.level, r.layer, &lo, &hi) && mem_guest_readable(addr + lo, hi - lo);
    }
    if (ok && nvn_deswizzle(d, r.level, r.layer, e->t.mem, dst, pitch) == 0) return;
    g_tex_upload_stats.zero_regions++;
    log_limited(TEXLOG_NO_LAYOUT,
                "texture %#llx fmt %#x target %d: level %u layer %u has no CPU layout; uploaded as zeros", (ull)addr,
                d->format, d->target, r.level, r.layer);
    memset(dst, 0, r.raw);
}

VkBufferImageCopy copy_of(const Tex* e, const Region& r, VkDeviceSize at, uint32_t row_len, uint32_t img_h) {
    VkBufferImageCopy c{};
    c.bufferOffset = at;
    c.bufferRowLength = row_len;
    c.bufferImageHeight = img_h;
    c.imageSubresource = {e->pub.aspect, r.level, r.layer, 1};
    c.imageExtent = {r.w, r.h, r.slices};
    return c;
}

// ASTC blocks of one region (at blocks) decoded on the CPU into consecutive RGBA8 slices.
void astc_cpu(const Tex* e, const Region& r, const uint8_t* blocks, uint8_t* out) {
    const uint64_t t0 = perf_begin();
    const VkDeviceSize in = (VkDeviceSize)r.bx * r.by * 16, px = (VkDeviceSize)r.w * r.h * 4;
    for (uint32_t s = 0; s < r.slices; s++)
        astc_decode_ldr_mt(blocks + in * s, r.w, r.h, e->f.astc_bw, e->f.astc_bh, e->f.astc_srgb != 0, out + px * s);
    perf_end(PERF_ASTC, t0);
}

// A part the GPU decoder declined, decoded on the CPU from its staged blocks into a staging area
// of its own and copied into the RGBA8 image.
void astc_cpu_part(VkCommandBuffer cb, const Tex* e, const Region* rg, int n, const uint8_t* staged,
                   VkDeviceSize base) {
    VkDeviceSize total = 0;
    for (int i = 0; i < n; i++) total = round16(total) + (VkDeviceSize)rg[i].w * rg[i].h * rg[i].slices * 4;
    VkBuffer buf;
    uint8_t* out = (uint8_t*)vk_staging(total, &buf, nullptr);
    std::vector<VkBufferImageCopy> copies((size_t)n);
    VkDeviceSize at = 0;
    for (int i = 0; i < n; i++) {
        at = round16(at);
        astc_cpu(e, rg[i], staged + (rg[i].off - base), out + at);
        copies[(size_t)i] = copy_of(e, rg[i], at, rg[i].w, rg[i].h);
        at += (VkDeviceSize)rg[i].w * rg[i].h * rg[i].slices * 4;
    }
    rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, (uint32_t)n, copies.data());
}

// The check mode's comparison of the GPU's RGBA8 (rb, region after region) with the CPU decoder
// on the staged blocks; counts and logs.
void astc_compare(const Tex* e, const std::vector<Region>& rg, const uint8_t* kept, const uint8_t* rb) {
    uint64_t texels = 0, differ = 0, first_texel = 0;
    int first_region = -1;
    uint32_t first_cpu = 0, first_gpu = 0;
    std::vector<uint8_t> cpu;
    VkDeviceSize at = 0;
    for (size_t i = 0; i < rg.size(); i++) {
        const Region& r = rg[i];
        const VkDeviceSize in = (VkDeviceSize)r.bx * r.by * 16, px = (VkDeviceSize)r.w * r.h;
        cpu.resize(px * 4);
        for (uint32_t s = 0; s < r.slices; s++) {
            astc_decode_ldr(kept + r.off + in * s, r.w, r.h, e->f.astc_bw, e->f.astc_bh, e->f.astc_srgb != 0,
                            cpu.data());
            const uint8_t* g = rb + at + px * 4 * s;
            for (VkDeviceSize t = 0; t < px; t++) {
                uint32_t a, b;
                memcpy(&a, &cpu[t * 4], 4);
                memcpy(&b, g + t * 4, 4);
                if (a != b && !differ++) {
                    first_region = (int)i, first_texel = px * s + t;
                    first_cpu = a, first_gpu = b;
                }
            }
            texels += px;
        }
        at += px * 4 * r.slices;
    }
    g_tex_upload_stats.chk_textures++;
    g_tex_upload_stats.chk_texels += texels;
    if (differ) {
        g_tex_upload_stats.chk_differ++;
        log_limited(TEXLOG_ASTC_CHECK,
                    "ASTC check: texture %#llx fmt %#x %ux%u: %llu texels differ, first region %d texel %llu cpu %08x "
                    "gpu %08x",
                    (ull)e->pub.addr, e->t.d.format, e->f.astc_bw, e->f.astc_bh, (ull)differ, first_region,
                    (ull)first_texel, first_cpu, first_gpu);
    }
    if (g_tex_upload_stats.chk_textures == 1 || differ || g_tex_upload_stats.chk_textures % 64 == 0)
        rt_log("vk: ASTC check: %llu textures, %llu texels compared, %llu textures differ",
               (ull)g_tex_upload_stats.chk_textures, (ull)g_tex_upload_stats.chk_texels,
               (ull)g_tex_upload_stats.chk_differ);
}

}  // namespace

uint32_t vk_texture_epoch() { return __atomic_load_n(&g_epoch, __ATOMIC_ACQUIRE); }

void vk_texture_new_submit() {
    vk_texture_lock();
    uint32_t e = g_epoch + 1;
    if (!e) e = 1;
    __atomic_store_n(&g_epoch, e, __ATOMIC_RELEASE);
    vk_res_gen_bump();
    tex_atlas_apply_patches();
    vk_texture_released_pass(e);
    vk_texture_unlock();
}

void vk_texture_upload_stats(VkTexUploadStats* out) {
    vk_texture_lock();
    *out = g_tex_upload_stats;
    vk_texture_unlock();
}

void upload_check_slot(TexSlot* s, Tex* e) {
    const uint32_t epoch = g_epoch;
    if (s->cepoch == epoch) return;
    if (!e->uploaded || e->checked != epoch) {
        if (e->pub.mirrored && !e->pub.gpu_owned) {
            g_tex_upload_stats.bind_checks++;
            nvn_texlayout L;
            nvn_tex_layout(&e->t.d, &L);
            uint64_t now = 0;
            const int ch = vk_mem_changed_snap(e->pub.addr, L.size, e->uploaded ? e->wgen : 0, epoch, &now);
            e->wgen = now;
            if (!e->uploaded) {
                upload(e);
            } else {
                e->last_ch = ch;
                if (ch) upload(e);
            }
        }
        e->checked = g_epoch;
    }
    s->cepoch = g_epoch;
}

void make_fresh(Tex* e) {
    if (!e->pub.mirrored || e->pub.gpu_owned) return;
    nvn_texlayout L;
    nvn_tex_layout(&e->t.d, &L);
    uint64_t now = 0;
    if (!e->uploaded) {
        vk_mem_changed(e->pub.addr, L.size, 0, &now);
        e->wgen = now;
        upload(e);
        return;
    }
    const int ch = vk_mem_changed(e->pub.addr, L.size, e->wgen, &now);
    e->wgen = now;
    e->last_ch = ch;
    if (ch) upload(e);
}

void upload(Tex* e) {
    const nvn_texdesc* d = &e->t.d;
    int fbw, fbh;
    const uint32_t bpb = nvn_fmt_bpb(d->format, &fbw, &fbh);
    if (!bpb || !e->t.mem || !e->pub.image) return;
    const uint32_t bw = (uint32_t)fbw, bh = (uint32_t)fbh;
    const uint64_t t0 = perf_begin();
    const uint64_t ns0 = kern_now_ns();
    const bool linear = nvn_tex_is_linear(d) != 0;
    const uint32_t levels = linear ? 1 : e->pub.levels, layers = linear ? 1 : e->pub.layers;
    const TexVkFormat& f = e->f;
    const bool astc = f.astc_bw != 0;
    const bool gpu = astc && vk_astc_gpu();
    const bool check = gpu && vk_astc_mode() == VK_ASTC_CHECK;
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    const bool all_readable = L.size && mem_guest_readable(e->pub.addr, L.size);
    // The glyph search reads the atlas from another thread: only rows the storage holds, readable.
    if (bpb == 1 && e->pub.mirrored && linear && d->width == 8192 && d->height == 2048) {
        const uint32_t stride = nvn_tex_linear_stride(d);
        const uint64_t span = 2047ull * stride + 8192;
        if (span <= L.size && mem_guest_readable(e->pub.addr, span))
            register_r8_atlas(e, e->t.mem, 8192, 2048, stride, 1);
        else
            log_limited(TEXLOG_ATLAS_UNREADABLE, "glyph atlas %#llx (stride %u) is not readable in its storage: not "
                        "patched", (unsigned long long)e->pub.addr, stride);
    }

    // Regions: levels outer, layers inner, each at the running total rounded up to 16 bytes.
    std::vector<Region> rg;
    rg.reserve((size_t)levels * layers);
    VkDeviceSize total = 0, rgba_total = 0;
    for (uint32_t lv = 0; lv < levels; lv++) {
        const uint32_t w = d->width >> lv ? d->width >> lv : 1;
        const uint32_t h = d->target == NVN_TEXTURE_TARGET_1D || d->target == NVN_TEXTURE_TARGET_1D_ARRAY
                               ? 1
                               : (d->height >> lv ? d->height >> lv : 1);
        const uint32_t sl = d->target == NVN_TEXTURE_TARGET_3D ? (d->depth >> lv ? d->depth >> lv : 1) : 1;
        const uint32_t bx = (w + bw - 1) / bw, by = (h + bh - 1) / bh;
        const VkDeviceSize raw = (VkDeviceSize)bx * bpb * by * sl;
        VkDeviceSize size = raw;
        if (astc && !gpu) size = (VkDeviceSize)w * h * sl * 4;
        else if (f.expand_rgb) size = (VkDeviceSize)w * h * sl * (bpb / 3) * 4;
        for (uint32_t ly = 0; ly < layers; ly++) {
            total = round16(total);
            rg.push_back(Region{total, size, raw, lv, ly, w, h, sl, bx, by});
            total += size;
            rgba_total += (VkDeviceSize)w * h * sl * 4;
        }
    }
    if (rg.empty()) return;

    // Parts: a part takes the following regions while its span stays within 32 MiB; GPU ASTC is
    // one part.
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t i = 0; i < rg.size();) {
        size_t j = i + 1;
        while (j < rg.size() && (gpu || rg[j].off + rg[j].size - rg[i].off <= PART_MAX)) j++;
        parts.push_back({i, j});
        i = j;
    }

    VkBuffer rb = VK_NULL_HANDLE;
    VmaAllocation rb_alloc = nullptr;
    uint8_t* rb_p = check ? (uint8_t*)vk_staging(rgba_total, &rb, &rb_alloc) : nullptr;
    std::vector<uint8_t> kept, tmp;
    bool gpu_decoded = false, left_undecoded = false;
    for (const auto& p : parts) {
        const Region* pr = &rg[p.first];
        const int n = (int)(p.second - p.first);
        const VkDeviceSize base = pr[0].off, psize = pr[n - 1].off + pr[n - 1].size - base;
        VkCommandBuffer cb = vk_upload_begin();
        VkBuffer buf;
        uint8_t* stg = (uint8_t*)vk_staging(psize, &buf, nullptr);
        std::vector<VkBufferImageCopy> copies((size_t)n);
        std::vector<VkAstcRegion> arg(gpu ? (size_t)n : 0);
        for (int i = 0; i < n; i++) {
            const Region& r = pr[i];
            const VkDeviceSize at = r.off - base;
            const size_t pitch = (size_t)r.bx * bpb;
            if (gpu) {
                deswizzle(e, &L, all_readable, r, stg + at, pitch);
                arg[(size_t)i] = VkAstcRegion{at, r.w, r.h, r.slices, r.level, r.layer, {0, 0, 0}, r.w, r.h};
            } else if (astc || f.expand_rgb) {
                tmp.resize(r.raw);
                deswizzle(e, &L, all_readable, r, tmp.data(), pitch);
                if (astc)
                    astc_cpu(e, r, tmp.data(), stg + at);
                else
                    tex_expand_rgb(tmp.data(), stg + at, (uint64_t)r.w * r.h * r.slices, bpb / 3, tex_rgb_alpha(d->format));
                copies[(size_t)i] = copy_of(e, r, at, r.w, r.h);
            } else {
                deswizzle(e, &L, all_readable, r, stg + at, pitch);
                copies[(size_t)i] = copy_of(e, r, at, r.bx * bw, r.by * bh);
            }
        }
        if (check) kept.assign(stg, stg + psize);
        rec_memory_barrier(cb, ALL, RW, COPY, TW);
        if (gpu) {
            if (vk_astc_record(cb, buf, psize, arg.data(), n, f.astc_bw, f.astc_bh, f.astc_srgb, f.astc_bc,
                               e->pub.image, e->pub.aspect, rb)) {
                gpu_decoded = true;
            } else {
                g_tex_upload_stats.astc_gpu_declined++;
                if (f.astc_bc) {
                    left_undecoded = true;
                    log_limited(TEXLOG_ASTC_DECLINED,
                                "ASTC texture %#llx (fmt %#x %ux%u) not decoded on the GPU: left as it was",
                                (ull)e->pub.addr, d->format, d->width, d->height);
                } else {
                    g_tex_upload_stats.astc_cpu_fallback++;
                    log_limited(TEXLOG_ASTC_DECLINED,
                                "ASTC texture %#llx (fmt %#x %ux%u) not decoded on the GPU: decoded on the CPU",
                                (ull)e->pub.addr, d->format, d->width, d->height);
                    astc_cpu_part(cb, e, pr, n, stg, base);
                }
            }
        } else {
            rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, (uint32_t)n, copies.data());
        }
        rec_memory_barrier(cb, COPY, TW, ALL, RW);
        vk_upload_end();
        g_tex_upload_stats.parts++;
    }
    if (parts.size() > 1)
        log_limited(TEXLOG_PARTS, "texture %#llx fmt %#x %ux%u, %u levels, %u layers: %.1f MiB staged in %d parts",
                    (ull)e->pub.addr, d->format, d->width, d->height, levels, layers, (double)total / (1 << 20),
                    (int)parts.size());
    if (check) {
        vk_upload_flush(1);
        if (gpu_decoded) {
            vmaInvalidateAllocation(vk_ctx()->vma, rb_alloc, 0, VK_WHOLE_SIZE);
            astc_compare(e, rg, kept.data(), rb_p);
        }
        vk_defer_buffer(rb, rb_alloc);
    }
    if (left_undecoded) {
        perf_end(PERF_TEX, t0);
        return;
    }

    const uint64_t ns = kern_now_ns() - ns0;
    if (e->uploaded) {
        perf_count(PERF_CNT_TEX_REUP);
        g_tex_upload_stats.reuploads++;
        g_tex_upload_stats.ru_n++, g_tex_upload_stats.ru_bytes += L.size, g_tex_upload_stats.ru_ns += ns;
        if (e->wt_n) {
            g_tex_upload_stats.ru_wt_n++, g_tex_upload_stats.ru_wt_bytes += L.size, g_tex_upload_stats.ru_wt_ns += ns;
            if (rt_trace & RT_TRACE_PERF)
                rt_log("perf: frame %llu: re-upload after %u WriteTexels: texture %#llx fmt %#x %ux%u, %.1f KiB, "
                       "%.3f ms",
                       (ull)__atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED), e->wt_n, (ull)e->pub.addr,
                       d->format, d->width, d->height, (double)L.size / 1024, (double)ns / 1e6);
        }
    } else {
        perf_count(PERF_CNT_TEX_UP);
        g_tex_upload_stats.uploads++;
    }
    e->wt_n = 0;
    e->uploaded = 1;
    e->n_up++;
    e->cpu_stamp++;
    perf_end(PERF_TEX, t0);
}
