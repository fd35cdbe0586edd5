// Frame dumps of the replay, the description side: passes.txt, with a line for every render pass,
// dispatch, copy and uniform update, the groups of draws of each pass with their bindings, which
// passes get their pictures copied, the lookup textures queued for pictures, vertex-stage reads of
// buffers a dispatch wrote, and each shader's SPIR-V once a run. The capture engine (vk_dump.cpp)
// copies what these lines name; the records the two share are in vk_dump_int.h.
//
// Locks: every hook runs under rec_lock (enter() takes it once the dump's window holds), and so
// does every write of passes.txt, the groups, the lists and the shader memo.
#include "gpu/replay/vk_dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "gpu/pipe/gfx_shader.h"
#include "nvn/nvn_program.h"
#include "gpu/replay/vk_dump_int.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_texture.h"

// Uniform data as the replay sees it at this point (the uniform-update code's: bits 2 from a
// snapshot, 4 from guest memory, 1 changed by an update of this submission; 0 nothing read).
// Until that code is linked in, nothing is readable.
__attribute__((weak)) int vk_exec_ub_peek(const VkExec*, uint64_t, void*, size_t) { return 0; }

using namespace vk_dump_int;

namespace {

// One remembered shader: the pointer is the key and h the FNV-1a of its SPIR-V, so a shader used
// by thousands of draws is hashed once while it has an entry here.
struct Memo {
    const GfxShader* s;
    uint64_t h;
};
Memo memo[MAX_MEMO];
// Entries in use. vk_dump_shader_hash stops adding at MAX_MEMO, and a shader without an entry is
// simply hashed again on each call.
int nmemo;

}  // namespace

// Frees the group texts and empties the list. The texts come from realloc in sp() or from strdup
// in vk_dump_draw, so free() is the right match for both. pass_draws and ents_over are not touched
// here; vk_dump_pass_end resets them itself.
void vk_dump_int::drop_groups() {
    for (int i = 0; i < vk_dump_state.nents; i++) free(vk_dump_state.ents[i].text);
    vk_dump_state.nents = 0;
}

namespace {

// ---- description files ----

uint64_t fnv(uint64_t h, const void* p, size_t n) {
    // Takes the running hash as an argument so that several fields can be chained: start from FNV0
    // and feed each result into the next call. With n = 0 the hash comes back unchanged.
    const uint8_t* b = (const uint8_t*)p;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}
constexpr uint64_t FNV0 = 0xcbf29ce484222325ull;

// Returns either the name from the format table or buf, filled with the number, as in "vk500" for
// a format with no entry. The caller's buffer must therefore live as long as the returned pointer
// is used.
const char* fmt_name(VkFormat vf, char* buf, size_t cap) {
    if (const Fmt* f = fmt_of(vf)) return f->name;
    bounded(buf, cap, "vk%d", (int)vf);
    return buf;
}

// A signature of where a pass draws: image, mip level and first layer of the eight colour targets,
// then of the depth target as index 8. Empty slots are hashed too, so the same image bound at
// another index gives another value. Fields are fed one by one, which keeps struct padding out of
// the hash.
uint64_t targets_sig(const VkExec* ex) {
    uint64_t h = FNV0;
    for (int i = 0; i < 9; i++) {
        const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
        h = fnv(h, &t->image, sizeof t->image);
        h = fnv(h, &t->level, sizeof t->level);
        h = fnv(h, &t->base_layer, sizeof t->base_layer);
    }
    return h;
}

// Whether this pass or dispatch gets its pictures copied (null) or why not.
const char* pass_decide(bool pass, uint64_t sig) {
    const uint64_t f = frame_now();
    // The picture budget is per frame: the first pass or dispatch seen in a new frame sets the
    // count back to zero.
    if (vk_dump_state.copied_frame != f) {
        vk_dump_state.copied_frame = f;
        vk_dump_state.copied = 0;
    }
    const char* why = nullptr;
    // Only render passes can be skipped as repeats. A dispatch passes false here and afterwards
    // sets last_targets to 0, so a pass that follows a dispatch is compared with 0 and not with
    // the pass before the dispatch.
    if (pass && vk_dump_state.skip_runs && sig == vk_dump_state.last_targets) why = "same targets as the previous pass";
    // The cap is tested after the repeat check and wins over it, so once the budget is spent the
    // printed reason is "pass cap" even for a repeated target set. Only a pass or dispatch that
    // does get pictures uses up budget.
    if (vk_dump_state.copied >= MAX_COPIED) return "pass cap";
    if (!why) vk_dump_state.copied++;
    return why;
}

void print_skip(FILE* f, const char* why) {
    if (why) fprintf(f, " skipped: %s", why);
}

void target_line(VkExec* ex, const VkExecTarget* t, const char* tag, int n) {
    FILE* f = vk_dump_state.passes_f;
    const tex_t* tex = t->tex;
    // Without a Vulkan image there is nothing to copy, so the line gives what the guest texture
    // says about itself, with zeros when there is no texture either.
    if (!t->image) {
        fprintf(f, "  %s: nvn %#x target %d %ux%u: not renderable, left out\n", tag, tex ? (unsigned)tex->d.format : 0u,
                tex ? tex->d.target : 0, tex ? tex->d.width : 0u, tex ? tex->d.height : 0u);
        return;
    }
    char fb[16];
    const char* fn = fmt_name(t->format, fb, sizeof fb);
    char name[NAME_CAP];
    bounded(name, sizeof name, "pass_%04d_%s_%ux%u_%d_%s", n, tag, t->width, t->height, (int)t->format, fn);
    // The first reason found is kept: the pass-wide one, then the target's own, then whatever the
    // copy reports. Each later test runs only while why is null, and the line is printed in every
    // case, with the reason after the file name.
    const char* why = vk_dump_state.pass_skip;
    if (!why && t->samples > 1) why = "multisampled";
    // For a block target, t->width and t->height are the grid to decode, in blocks, while the
    // copy's extent must be in texels. The extent is therefore taken from the guest texture at
    // this mip level and kept at 1 or more: a width of 4 at level 3 shifts to 0 and becomes 1.
    if (!why && t->blocks && tex) {
        const uint32_t tw = tex->d.width >> t->level, th = tex->d.height >> t->level;
        const VkExtent3D ext = {tw ? tw : 1, th ? th : 1, 1};
        // A 3D image has one array layer, so for a volume base_layer is passed as the z offset and
        // the layer argument is 0.
        why = vk_dump_copy_region(ex, t->image, t->format, t->aspect, t->level, t->is3d ? 0 : t->base_layer,
                                  t->is3d ? t->base_layer : 0, ext, t->width, t->height, 1, name);
    } else if (!why && t->is3d) {
        why = "3D slice (the volume is dumped as lut<id> where it is sampled)";
    } else if (!why) {
        why = vk_dump_copy_region(ex, t->image, t->format, t->aspect, t->level, t->base_layer, 0,
                                  VkExtent3D{t->width, t->height, 1}, t->width, t->height, 1, name);
    }
    fprintf(f, "  %s: nvn %#x %s(%d) %ux%u level %u layers %u+%u samples %u addr %#llx -> %s.png", tag,
            (unsigned)t->nvn_format, fn, (int)t->format, t->width, t->height, t->level, t->base_layer, t->layers,
            t->samples, (unsigned long long)(tex ? (uint64_t)(uintptr_t)tex->mem : 0), name);
    print_skip(f, why);
    fputc('\n', f);
}

// BC formats are copied as their blocks.
VkFormat block_format(VkFormat vf) {
    // Block sizes by Vulkan format number: BC1 (131 to 134) and BC4 (139, 140) hold 8 bytes a
    // block, the other BC formats 16. The second range also spans 139 and 140, so the 8-byte test
    // has to come first.
    if ((vf >= 131 && vf <= 134) || (vf >= 139 && vf <= 140)) return VK_FORMAT_R32G32_UINT;
    if (vf >= 135 && vf <= 146) return VK_FORMAT_R32G32B32A32_UINT;
    // VK_FORMAT_UNDEFINED is 0, which flush_luts uses as false for "not block compressed, copy in
    // its own format".
    return VK_FORMAT_UNDEFINED;
}

// Copies level 0 of every queued texture, writes one line for each and empties the queue. n is the
// pass or dispatch number that goes into the file names.
void flush_luts(VkExec* ex, int n) {
    for (int i = 0; i < vk_dump_state.nluts; i++) {
        const Lut* l = &vk_dump_state.luts[i];
        const VkFormat bf = block_format(l->format);
        const VkFormat cf = bf ? bf : l->format;
        char fb[16];
        char name[NAME_CAP];
        bounded(name, sizeof name, "pass_%04d_%s%d_L%u_%ux%ux%u_%d_%s%s", n, l->is2d ? "tex" : "lut", l->id, l->layer,
                 l->w, l->h, l->d, (int)l->format, fmt_name(l->format, fb, sizeof fb), bf ? "_blocks" : "");
        // The extent stays in texels for both kinds, but a compressed texture is decoded as a grid
        // of 4x4 blocks, rounded up: a width of 10 gives (10 + 3) / 4 = 3 blocks.
        const char* why =
            bf ? vk_dump_copy_region(ex, l->image, cf, VK_IMAGE_ASPECT_COLOR_BIT, 0, l->layer, 0,
                                     VkExtent3D{l->w, l->h, l->d}, (l->w + 3) / 4, (l->h + 3) / 4, l->d, name)
               : vk_dump_copy_region(ex, l->image, cf, VK_IMAGE_ASPECT_COLOR_BIT, 0, l->layer, 0,
                                     VkExtent3D{l->w, l->h, l->d}, l->w, l->h, l->d, name);
        fprintf(vk_dump_state.passes_f, "  %s tex %d -> %s.png", l->is2d ? "2D" : "3D", l->id, name);
        print_skip(vk_dump_state.passes_f, why);
        fputc('\n', vk_dump_state.passes_f);
    }
    vk_dump_state.nluts = 0;
}

void watch_snapshot(VkExec* ex, int n) {
    // A bd_size of 0 means that no range is watched. The null name is what tells
    // vk_dump_snap_range that this is the watch's snapshot and not a named .bin file.
    if (vk_dump_state.bd_size) vk_dump_snap_range(ex, vk_dump_state.bd_addr, vk_dump_state.bd_size, n, nullptr);
}

void region_text(char* buf, size_t cap, const NVNcopyRegion& r) {
    bounded(buf, cap, "(%d,%d,%d %dx%dx%d)", r.xoffset, r.yoffset, r.zoffset, r.width, r.height, r.depth);
}
void texture_text(char* buf, size_t cap, const tex_t* t) {
    if (!t) {
        bounded(buf, cap, "null");
        return;
    }
    bounded(buf, cap, "addr %#llx nvn-fmt %#x %ux%ux%u", (unsigned long long)(uintptr_t)t->mem, (unsigned)t->d.format,
             t->d.width, t->d.height, t->d.depth);
}

// ---- draw groups and binding descriptions ----

// A growable text.
struct Str {
    // n is the length without the terminating zero and cap the bytes allocated. A zeroed Str is a
    // valid empty text whose s stays null until the first sp(). Whoever holds the Str owns s and
    // must free it or hand it on.
    char* s;
    size_t n, cap;
};

// Appends formatted text in two passes: the first vsnprintf only measures, the second writes after
// the buffer has been grown if needed. A formatting error leaves the text as it was.
RT_PRINTF(2, 3) void sp(Str* b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int need = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (need < 0) return;
    if (b->n + (size_t)need + 1 > b->cap) {
        // Grows to twice the bytes needed, so many small appends cause few reallocations: a first
        // text of 30 characters allocates 2 * 31 = 62 bytes. The 1 is for the terminating zero.
        const size_t cap = 2 * (b->n + (size_t)need + 1);
        char* t = (char*)realloc(b->s, cap);
        if (!t) out_of_memory();
        b->s = t;
        b->cap = cap;
    }
    // The measuring call has used up the argument list, so it must be started again before the
    // text is written.
    va_start(ap, fmt);
    vsnprintf(b->s + b->n, b->cap - b->n, fmt, ap);
    va_end(ap);
    b->n += (size_t)need;
}

// The replay state's stage of a shader-store stage, and its printed name.
int nvn_stage(int gfx_stage) { return gfx_stage == GFX_STAGE_VS ? 0 : gfx_stage == GFX_STAGE_FS ? 1 : 5; }
const char* stn(int stage) { return stage == 0 ? "vs" : stage == 1 ? "fs" : stage == 5 ? "cs" : "?"; }

// The low byte of type picks the dimension and the bits above it add suffixes: 0x503 is 3 with
// 0x100 and 0x400, printed as "2DArrayShadow".
void decl_type(char* buf, size_t cap, uint16_t type) {
    static const char* const names[] = {"?", "1D", "buffer", "2D", "3D", "cube"};
    const uint32_t lo = type & 0xff;
    bounded(buf, cap, "%s%s%s%s", lo >= 1 && lo <= 5 ? names[lo] : "?", type & 0x100 ? "Array" : "",
            type & 0x200 ? "MS" : "", type & 0x400 ? "Shadow" : "");
}

const char* view_type_name(VkImageViewType t) {
    static const char* const names[] = {"1D", "2D", "3D", "cube", "1DArray", "2DArray", "cubeArray"};
    // The table follows the order of Vulkan's enum values. The unsigned cast turns a negative
    // value into a large one, so a single comparison rejects both ends.
    return (uint32_t)t < 7 ? names[t] : "?";
}

const char* wrap_name(uint32_t w) {
    static const char* const names[] = {"clamp",           "repeat",       "mirror_clamp",    "mirror_clamp_edge",
                                        "mirror_clamp_border", "clamp_border", "mirrored_repeat", "clamp_edge"};
    return w < 8 ? names[w] : "?";
}

void sampler_text(Str* b, int sid) {
    samp_par p;
    if (!vk_sampler_params(sid, &p)) {
        sp(b, " | samp %d empty (default sampler)", sid);
        return;
    }
    static const char* const mins[] = {"N", "L", "N_mipN", "L_mipN", "N_mipL", "L_mipL"};
    // Prints the guest's combined minification filter and its split into Vulkan's separate filter
    // and mip mode. The odd values up to 5 filter linearly; 0 and 1 use no mips, 2 and 3 the
    // nearest mip, 4 and 5 blend mips. So 4 prints as "N_mipL (vk min N mip L)".
    const uint32_t m = p.minf;
    sp(b, " | samp %d: mag %s min %s (vk min %s mip %s) wrap %s/%s/%s aniso %g lod %g..%g bias %g%s", sid,
       p.magf == 1 ? "L" : "N", m <= 5 ? mins[m] : "?", m == 1 || m == 3 || m == 5 ? "L" : "N",
       m <= 1 ? "none" : m <= 3 ? "N" : "L", wrap_name(p.ws), wrap_name(p.wt), wrap_name(p.wr), p.aniso, p.lod_min,
       p.lod_max, p.lod_bias, p.cmp_mode ? " compare" : "");
}

bool lut_format(VkFormat f) {
    return f == VK_FORMAT_R8_UNORM || f == VK_FORMAT_R8G8_UNORM || f == VK_FORMAT_R8G8B8A8_UNORM ||
           f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB;
}

// Whether a sampled texture gets a picture at the end of the pass; queues it (rec_lock held).
void lut_decide(const VkTexImage* img, int id, bool texture) {
    bool wanted = false;
    for (int i = 0; i < vk_dump_state.nwant_tex; i++) {
        // A wanted entry is either a size or an id: with a non-zero second number both must match
        // the image's width and height, with zero there the first number is the texture id.
        const uint32_t a = vk_dump_state.want_tex[i][0], b = vk_dump_state.want_tex[i][1];
        if (b ? a == img->width && b == img->height : a == (uint32_t)id) wanted = true;
    }
    const bool is2d = img->type == VK_IMAGE_TYPE_2D, single = img->samples <= 1;
    // Volumes are always queued, and textures asked for when they are 2D with one sample. Others
    // must be sampled (storage images are left out), in a plain 8-bit format and at most 1048576
    // texels, for example 1024x1024. The 64-bit product keeps large sizes from wrapping.
    if (img->type == VK_IMAGE_TYPE_3D || (wanted && is2d && single) ||
        (texture && is2d && single && (uint64_t)img->width * img->height <= 1048576 && lut_format(img->format)))
        queue_lut_locked(img, id);
}

// Appends a line for each resource binding it can describe to b. It also has a side effect:
// textures and images it resolves go through lut_decide, which may queue them for a picture at the
// end of the pass or dispatch.
void describe_bindings(Str* b, const VkExec* ex, const VkPipeInfo* info) {
    if (!info) return;
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* bd = &info->bindings[i];
        const GfxShaderRes* res = bd->res;
        if (!res) continue;
        const int ns = nvn_stage(bd->stage);
        const char* st = stn(ns);
        if (bd->kind == GFX_RES_SSBO) {
            // res->handle counts 4-byte words in the constant buffer, hence the factor 4. The line
            // then lists every storage buffer bound to the stage, not just the one this binding
            // uses.
            sp(b, "    %s ssbo at c%d+%#x%s, bound:", st, res->cbuf_slot, 4u * res->handle, res->flags & 1 ? " written" : "");
            for (int s = 0; s < 16; s++)
                if (ex->ssbo[ns][s].addr)
                    sp(b, " %d=%#llx+%#llx", s, (unsigned long long)ex->ssbo[ns][s].addr,
                       (unsigned long long)ex->ssbo[ns][s].size);
            sp(b, "\n");
            continue;
        }
        if (bd->kind == GFX_RES_UBO) {
            // Shader constant buffers 3 to 20 correspond to the replay's uniform slots 0 to 17, so
            // the range check also guards the index below: c3 reads ubo[ns][0].
            if (!vk_dump_state.dump_ubo || res->slot < 3 || res->slot > 20) continue;
            const p_bind_buf& u = ex->ubo[ns][res->slot - 3];
            sp(b, "    %s ubo c%d addr %#llx size %#llx", st, res->slot, (unsigned long long)u.addr,
               (unsigned long long)u.size);
            VkMemSpan span;
            if (!u.addr || !vk_mem_resolve(u.addr, 1, &span)) {
                sp(b, " (not mapped)\n");
                continue;
            }
            // The length read is the smallest of the bound size, the bytes mapped from this
            // address and dump_ubo vectors of 16 bytes. A bound size of 0 counts as unknown and
            // leaves only the other two limits.
            uint64_t n = u.size && u.size < span.avail ? u.size : span.avail;
            if (n > 16ull * vk_dump_state.dump_ubo) n = 16ull * vk_dump_state.dump_ubo;
            // The four extra floats cover a length that is not a multiple of 4: 10 bytes give 10 /
            // 4 + 4 = 6 floats, or 24 bytes. calloc makes any part the peek leaves unfilled read
            // as zero.
            float* data = (float*)calloc(n / 4 + 4, sizeof(float));
            if (!data) out_of_memory();
            const int bits = vk_exec_ub_peek(ex, u.addr, data, n);
            sp(b, " (%s%s)", bits & 2 ? "submit snapshot" : bits & 4 ? "guest memory" : "unreadable",
               bits & 1 ? " + updates of this submission" : "");
            // Values are printed only if the peek read from a snapshot or from guest memory, and
            // only for whole vectors: 40 bytes print two. Each output line holds four vectors.
            if (bits & 6)
                for (uint64_t k = 0; k < (uint64_t)vk_dump_state.dump_ubo && (k + 1) * 16 <= n; k++)
                    sp(b, "%s[%llu] %g %g %g %g", k % 4 ? " " : "\n      ", (unsigned long long)k, data[k * 4],
                       data[k * 4 + 1], data[k * 4 + 2], data[k * 4 + 3]);
            free(data);
            sp(b, "\n");
            continue;
        }
        if (bd->kind != GFX_RES_TEX && bd->kind != GFX_RES_IMG) continue;
        const bool is_img = bd->kind == GFX_RES_IMG;
        const char* kn = is_img ? "img" : "tex";
        // Texel buffers have no image to look up, so they are dealt with before any handle is
        // read.
        if (bd->type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || bd->type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
            sp(b, "    %s %s slot %d: buffer texture (zero view bound)\n", st, kn, res->slot);
            continue;
        }
        const int count = res->count ? res->count : 1;
        // An array with a negative slot has no fixed place in the handle table. The slot of each
        // element is worked out below from the constant buffer offset instead.
        const bool neg_array = count > 1 && res->slot < 0;
        char decl[32];
        decl_type(decl, sizeof decl, res->type);
        for (int j = 0; j < count; j++) {
            int slot = res->slot + j;
            bool has_slot = true;
            if (neg_array) {
                // The byte offset of element j, with handles 8 bytes apart starting at byte 32:
                // handle 8 and j = 1 give 32 + 8 - 32 = 8, which is slot 1. Offsets outside 0 to
                // 252 have no slot, so the slot stays within 0 to 31.
                const int off = 4 * (int)res->handle + 8 * j - 32;
                has_slot = off >= 0 && off <= 252;
                slot = off / 8;
            }
            uint64_t handle = 0;
            // The two handle tables differ in size, 32 images and 128 textures a stage. An index
            // out of range leaves the handle at 0, which is reported as missing below.
            if (has_slot && slot >= 0) {
                if (is_img && slot < 32)
                    handle = ex->img[ns][slot];
                else if (!is_img && slot < 128)
                    handle = ex->tex[ns][slot];
            }
            // Empty elements of such an array are passed over silently; for a binding with a fixed
            // slot the missing handle is worth a line.
            if (neg_array && !handle) continue;
            sp(b, "    %s %s slot %d%s decl %s%s: ", st, kn, slot, neg_array ? " (array element)" : "", decl,
               is_img && (res->flags & 4) ? " store" : "");
            if (!handle) {
                sp(b, "no handle (dummy)\n");
                continue;
            }
            // A handle packs two ids: the low 20 bits are the texture, the bits above them the
            // sampler. 0x500012 is texture 0x12 with sampler 5.
            const int id = (int)(handle & 0xfffff);
            view_t v{};
            int hv = 0;
            const VkTexImage* img = vk_texture_by_id(id, &v, &hv);
            if (!img) {
                sp(b, "tex %d unresolved (dummy)\n", id);
                continue;
            }
            char fb[16];
            sp(b, "tex %d %s(%d) %ux%ux%u levels %u layers %u image %s", id, fmt_name(img->format, fb, sizeof fb),
               (int)img->format, img->width, img->height, img->depth, img->levels, img->layers,
               view_type_name(img->view_type));
            // A view overrides only the properties it has set, so just those are printed; the rest
            // are the image's own from the line above.
            if (hv) {
                if (v.set_format) sp(b, " view-nvn-fmt %#x", (unsigned)v.format);
                if (v.set_levels) sp(b, " view-levels %u+%u", (unsigned)v.base_level, (unsigned)v.nlevels);
                if (v.set_layers) sp(b, " view-layers %u+%u", (unsigned)v.min_layer, (unsigned)v.nlayers);
            }
            if (!is_img) {
                if (res->separate)
                    sp(b, " | separate sampler (not replayed: default sampler)");
                else
                    sampler_text(b, (int)(handle >> 20));
            }
            uint32_t uploads = 0;
            int last = 0, written = 0;
            vk_texture_debug(img, &uploads, &last, &written);
            sp(b, " | addr %#llx mirrored %d gpu_owned %d bound %d uploads %u last-check %d written-since %d",
               (unsigned long long)img->addr, img->mirrored, img->gpu_owned, img->bound, uploads, last, written);
            sp(b, " | swz image %u%u%u%u slot %u%u%u%u", img->swz[0], img->swz[1], img->swz[2], img->swz[3],
               img->chan[0], img->chan[1], img->chan[2], img->chan[3]);
            if (hv && v.set_swizzle) sp(b, " view %u%u%u%u", v.swz[0], v.swz[1], v.swz[2], v.swz[3]);
            sp(b, "\n");
            lut_decide(img, id, !is_img);
        }
    }
}

// The key that, with the pipeline, decides which draws share a group. It covers storage buffer
// addresses and texture and image handles. Uniform buffers are left out, so draws that differ only
// in their uniforms still fall into one group.
uint64_t bindings_hash(const VkExec* ex, const VkPipeInfo* info) {
    uint64_t h = FNV0;
    if (!info) return h;
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* bd = &info->bindings[i];
        const GfxShaderRes* res = bd->res;
        if (!res) continue;
        const int ns = nvn_stage(bd->stage);
        if (bd->kind == GFX_RES_SSBO && res->slot >= 0 && res->slot <= 15) {
            h = fnv(h, &ex->ssbo[ns][res->slot].addr, 8);
        } else if (bd->kind == GFX_RES_TEX || bd->kind == GFX_RES_IMG) {
            const int count = res->count ? res->count : 1;
            for (int j = 0; j < count; j++) {
                const int slot = res->slot + j;
                if (bd->kind == GFX_RES_TEX && slot >= 0 && slot < 128) h = fnv(h, &ex->tex[ns][slot], 8);
                if (bd->kind == GFX_RES_IMG && slot >= 0 && slot < 32) h = fnv(h, &ex->img[ns][slot], 8);
                // Steps the hash once for every element, even one whose slot is out of range and
                // added nothing, so that skipped elements still count towards the result.
                h *= 0x100000001b3ull;
            }
        }
    }
    return h;
}

// The newest compute range of this dump that overlaps [a, a + n).
const CsRange* cs_overlap(uint64_t a, uint64_t n) {
    // Searches from the newest entry back, so that when several dispatches bound the same memory
    // the latest is named. The ranges are half open: one ending at 0x1100 does not overlap one
    // starting there.
    for (int i = vk_dump_state.ncs - 1; i >= 0; i--)
        if (vk_dump_state.cs[i].addr < a + n && a < vk_dump_state.cs[i].addr + vk_dump_state.cs[i].size)
            return &vk_dump_state.cs[i];
    return nullptr;
}

// Notes a vertex-stage read of memory that a dispatch of this dump had bound as a storage buffer.
// ssbo tells a storage buffer (1) from a vertex buffer (0), and idx is its slot. Empty ranges and
// ranges no dispatch touched are dropped.
void vread_note(uint64_t a, uint64_t n, int ssbo, int idx, uint64_t vs, int draw, const VkPipeState* ps) {
    if (!a || !n) return;
    const CsRange* c = cs_overlap(a, n);
    if (!c) return;
    // The same range read by the same vertex shader is one entry with a draw count. It keeps the
    // number of the first draw, which vreads_flush prints with "+N like it".
    for (int i = 0; i < vk_dump_state.nvreads; i++)
        if (vk_dump_state.vreads[i].addr == a && vk_dump_state.vreads[i].size == n &&
            vk_dump_state.vreads[i].vs == vs) {
            vk_dump_state.vreads[i].draws++;
            return;
        }
    if (vk_dump_state.nvreads == MAX_VREADS) {
        vk_dump_state.vreads_over++;
        return;
    }
    VRead* r = &vk_dump_state.vreads[vk_dump_state.nvreads++];
    *r = VRead{a, n, vs, draw, 1, ssbo, idx, c->pass, c->slot, {}};
    // For vertex buffers the layout text records the stride, the divisor and the attributes fed
    // from this stream, enough to decode the .bin file later.
    if (!ssbo && ps) {
        char* o = r->layout;
        size_t left = sizeof r->layout;
        int k = snprintf(o, left, " stride %u divisor %u attrs", ps->vstream[idx].stride, ps->vstream[idx].divisor);
        // k is the length of the last piece written, and o moves past it only when another
        // attribute follows. snprintf returns the length it wanted, so k >= left means the text
        // was cut off; the loop ends there and o never leaves the buffer.
        for (int i = 0; i < 16 && k > 0 && (size_t)k < left; i++) {
            const va_st w = ps->vattr[i];
            if (!w || (int)nvn_field_get(w, VA_STREAM) != idx) continue;
            o += k;
            left -= (size_t)k;
            k = snprintf(o, left, " %d:%#x@%u", i, (unsigned)w, (unsigned)nvn_field_get(w, VA_OFFSET));
        }
    }
}

// Snapshots each noted range, prints who read it and which dispatch bound it, then empties the
// list for the next pass. At most 4 MiB of a range are copied, though the line shows its full
// size.
void vreads_flush(VkExec* ex, int n) {
    for (int i = 0; i < vk_dump_state.nvreads; i++) {
        const VRead* r = &vk_dump_state.vreads[i];
        char name[96];
        bounded(name, sizeof name, "pass_%04d_vread_%llx", n, (unsigned long long)r->addr);
        const uint64_t cut = 4ull << 20;
        const char* why = vk_dump_snap_range(ex, r->addr, r->size < cut ? r->size : cut, n, name);
        fprintf(vk_dump_state.passes_f,
                "  draw %d (+%d like it) vs %016llx reads %s %d %#llx+%#llx%s, written by dispatch %d ssbo %d -> %s.bin",
                r->draw, r->draws - 1, (unsigned long long)r->vs, r->ssbo ? "vs ssbo" : "vbuf", r->idx,
                (unsigned long long)r->addr, (unsigned long long)r->size, r->layout, r->src_pass, r->src_slot, name);
        print_skip(vk_dump_state.passes_f, why);
        fputc('\n', vk_dump_state.passes_f);
    }
    if (vk_dump_state.vreads_over)
        fprintf(vk_dump_state.passes_f, "  ... %d more draw reads of dispatch output\n", vk_dump_state.vreads_over);
    vk_dump_state.nvreads = vk_dump_state.vreads_over = 0;
}

}  // namespace

// ---- description files ----

uint64_t vk_dump_shader_hash(const GfxShader* s) {
    // Null gives 0, while a shader that has no SPIR-V gives the bare FNV0, so the two stay apart
    // in the listing.
    if (!s) return 0;
    for (int i = 0; i < nmemo; i++)
        if (memo[i].s == s) return memo[i].h;
    uint64_t words = 0;
    const uint32_t* w = gfx_shader_spirv(s, &words);
    const uint64_t h = w ? fnv(FNV0, w, words * 4) : FNV0;
    // The file needs a dump folder, so nothing is written while dir is still empty. The name is
    // the hash itself, which lets the ids in passes.txt be matched to a file directly.
    if (w && vk_dump_state.dir[0]) {
        char path[PATH_CAP];
        bounded(path, sizeof path, "%s/sh_%016llx.spv", vk_dump_state.dir, (unsigned long long)h);
        write_raw(path, w, words * 4);
    }
    if (nmemo < MAX_MEMO) memo[nmemo++] = Memo{s, h};
    return h;
}

void vk_dump_pass_end(VkExec* ex) {
    // A successful enter() holds rec_lock, so every way out after this point must go through
    // leave().
    if (!enter()) return;
    // Render passes and dispatches draw their numbers from one counter, so pass_%04d names sort in
    // the order the replay made them.
    const int n = vk_dump_state.seq++;
    const uint64_t sig = targets_sig(ex);
    // The decision compares with the previous pass's targets, so last_targets may only be
    // overwritten after it.
    vk_dump_state.pass_skip = pass_decide(true, sig);
    vk_dump_state.last_targets = sig;
    FILE* f = vk_dump_state.passes_f;
    fprintf(f, "pass %04d: render pass, draws %d, area %ux%u layers %u, fence %llu, frame %llu", n,
            vk_dump_state.pass_draws, ex->pass_w, ex->pass_h, ex->pass_layers, (unsigned long long)ex->fence,
            (unsigned long long)frame_now());
    if (ex->has_vp) fprintf(f, ", viewport %gx%g at %g,%g", ex->vp[0][2], ex->vp[0][3], ex->vp[0][0], ex->vp[0][1]);
    fputc('\n', f);
    static const char* const tags[8] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
    for (int i = 0; i < 8; i++)
        if (ex->color[i].tex) target_line(ex, &ex->color[i], tags[i], n);
    if (ex->depth.tex) target_line(ex, &ex->depth, "td", n);
    // Each text already ends its own lines, so the format adds no newline. The texts must be
    // printed before drop_groups frees them.
    for (int i = 0; i < vk_dump_state.nents; i++)
        fprintf(f, "  pipe %d (draws %d): %s", i, vk_dump_state.ents[i].draws, vk_dump_state.ents[i].text);
    drop_groups();
    if (vk_dump_state.ents_over)
        fprintf(f, "  ... %d more draws with other pipeline/texture sets\n", vk_dump_state.ents_over);
    // A skipped pass throws its queued textures away; left in the queue, they would be copied
    // later under another pass's number. The buffer watch and the vertex reads below still run, as
    // skipping concerns pictures only.
    if (vk_dump_state.pass_skip)
        vk_dump_state.nluts = 0;
    else
        flush_luts(ex, n);
    watch_snapshot(ex, n);
    vreads_flush(ex, n);
    fflush(f);
    vk_dump_state.pass_draws = 0;
    vk_dump_state.ents_over = 0;
    leave();
}

// The storage images a dispatch stores to get pictures (rec_lock held).
static void storage_writes(VkExec* ex, const VkPipeInfo* info, int n) {
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* bd = &info->bindings[i];
        const GfxShaderRes* res = bd->res;
        if (!res || bd->kind != GFX_RES_IMG || !(res->flags & 4) || bd->type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) continue;
        const int slot = res->slot;
        if (slot < 0 || slot >= 32 || !ex->img[5][slot]) continue;
        view_t v{};
        int hv = 0;
        const VkTexImage* img = vk_texture_by_id((int)(ex->img[5][slot] & 0xfffff), &v, &hv);
        if (!img) continue;
        const uint32_t level = hv && v.set_levels ? v.base_level : 0, layer = hv && v.set_layers ? v.min_layer : 0;
        // A view may name a level or layer the image does not have, and copying it would be
        // invalid. A volume counts as having a single layer; its depth is handled separately.
        if (level >= img->levels || layer >= (img->type == VK_IMAGE_TYPE_3D ? 1u : img->layers)) continue;
        // Each mip level halves the size but never goes below 1: a 5x3 image at level 2 shifts to
        // 1x0 and is copied as 1x1.
        const uint32_t w = img->width >> level ? img->width >> level : 1;
        const uint32_t h = img->height >> level ? img->height >> level : 1;
        const uint32_t dd = img->type == VK_IMAGE_TYPE_3D ? (img->depth >> level ? img->depth >> level : 1) : 1;
        char fb[16], name[NAME_CAP];
        bounded(name, sizeof name, "pass_%04d_img%d_%ux%u%s_%d_%s", n, slot, w, h,
                img->type == VK_IMAGE_TYPE_3D && dd > 1 ? "x3d" : "", (int)img->format,
                fmt_name(img->format, fb, sizeof fb));
        // The dispatch may have changed this volume, so its entries in luts_done are cleared and
        // no longer count as a picture of the present contents.
        if (img->type == VK_IMAGE_TYPE_3D)
            for (int k = 0; k < vk_dump_state.nluts_done; k++)
                if (vk_dump_state.luts_done[k] == img->image) vk_dump_state.luts_done[k] = VK_NULL_HANDLE;
        const char* why = img->samples > 1 ? "multisampled"
                                           : vk_dump_copy_region(ex, img->image, img->format, img->aspect, level, layer,
                                                                 0, VkExtent3D{w, h, dd}, w, h, dd, name);
        fprintf(vk_dump_state.passes_f, "  writes img slot %d level %u layer %u depth %u -> %s.png", slot, level, layer,
                dd, name);
        print_skip(vk_dump_state.passes_f, why);
        fputc('\n', vk_dump_state.passes_f);
    }
}

void vk_dump_draw(VkExec* ex, const VkPipeState* s, VkPipeline p, const VkPipeInfo* info) {
    if (!enter()) return;
    // Counted before anything else, so draws that join a group or overflow the list are included.
    // The current draw's zero-based number is therefore pass_draws - 1.
    vk_dump_state.pass_draws++;
    // Vertex reads matter only once a dispatch of this dump has recorded its buffers; until then
    // the shader hash and the 32 range checks are spared.
    if (in_dump() && vk_dump_state.ncs && s) {
        const uint64_t vh = vk_dump_shader_hash(s->vs);
        for (int i = 0; i < 16; i++)
            vread_note(ex->vbuf[i].address, ex->vbuf[i].size, 0, i, vh, vk_dump_state.pass_draws - 1, s);
        for (int i = 0; i < 16; i++)
            if (ex->ssbo[0][i].addr && ex->ssbo[0][i].size)
                vread_note(ex->ssbo[0][i].addr, ex->ssbo[0][i].size, 1, i, vh, vk_dump_state.pass_draws - 1, s);
    }
    const uint64_t th = bindings_hash(ex, info);
    // A draw that matches a known pipeline and binding hash only raises that group's count. The
    // costly description below is built once, for the first draw of a group.
    for (int i = 0; i < vk_dump_state.nents; i++)
        if (vk_dump_state.ents[i].p == p && vk_dump_state.ents[i].th == th) {
            vk_dump_state.ents[i].draws++;
            leave();
            return;
        }
    if (vk_dump_state.nents == MAX_ENTS) {
        vk_dump_state.ents_over++;
        leave();
        return;
    }
    Str b{};
    if (s) {
        sp(&b,
           "vs %016llx fs %016llx prog %llu prim %d cull %u/%u ds %u/%u/%u/st%u blend0 %u(%u/%u) mask %#x a2c %u poly %u "
           "fbl %u\n",
           (unsigned long long)vk_dump_shader_hash(s->vs), (unsigned long long)vk_dump_shader_hash(s->fs),
           (unsigned long long)(ex->prog ? ex->prog->serial : 0), s->prim, (unsigned)nvn_field_get(s->poly, POLY_CULL),
           (unsigned)nvn_field_get(s->poly, POLY_FRONT), (unsigned)nvn_field_get(s->ds, DS_DT),
           (unsigned)nvn_field_get(s->ds, DS_DW), (unsigned)nvn_field_get(s->ds, DS_DF),
           (unsigned)nvn_field_get(s->ds, DS_ST), (unsigned)(nvn_field_get(s->color, COLOR_BLEND_EN) & 1),
           (unsigned)nvn_field_get(s->blend[0], BLEND_SRC_RGB), (unsigned)nvn_field_get(s->blend[0], BLEND_DST_RGB),
           s->chmask.mask & 0xf, s->ms.a2c, (unsigned)nvn_field_get(s->poly, POLY_MODE), s->feedback);
    }
    describe_bindings(&b, ex, info);
    // The group takes over the text's memory, and drop_groups frees it. An empty description
    // becomes an allocated newline, so that it can be freed in the same way and the printed line
    // still ends.
    vk_dump_state.ents[vk_dump_state.nents++] = Ent{p, th, 1, b.s ? b.s : strdup("\n")};
    leave();
}

void vk_dump_dispatch(VkExec* ex, const GfxShader* cs, VkPipeline, const VkPipeInfo* info, const p_dispatch* d) {
    if (!enter()) return;
    const int n = vk_dump_state.seq++;
    vk_dump_state.pass_skip = pass_decide(false, 0);
    // Forgets the last render targets: a pass after this dispatch is pictured again even if it
    // draws to the same targets, as the dispatch came between them.
    vk_dump_state.last_targets = 0;
    FILE* f = vk_dump_state.passes_f;
    Str b{};
    // The bindings are described first because this also queues the textures that flush_luts
    // copies below. The text is printed after the heading line and freed at once, as dispatches
    // are not grouped.
    describe_bindings(&b, ex, info);
    fprintf(f, "pass %04d: dispatch %dx%dx%d cs %016llx prog %llu caller %#llx, fence %llu\n%s", n, d ? d->x : 0,
            d ? d->y : 0, d ? d->z : 0, (unsigned long long)vk_dump_shader_hash(cs),
            (unsigned long long)(ex->prog ? ex->prog->serial : 0), (unsigned long long)(d ? d->caller : 0),
            (unsigned long long)ex->fence, b.s ? b.s : "");
    free(b.s);
    if (!vk_dump_state.pass_skip && info) storage_writes(ex, info, n);
    if (vk_dump_state.pass_skip)
        vk_dump_state.nluts = 0;
    else
        flush_luts(ex, n);
    watch_snapshot(ex, n);
    // Records the storage buffers bound to the dispatch. These ranges are what vread_note later
    // checks draws against, so without dump_ssbo no vertex reads are reported either.
    if (in_dump() && vk_dump_state.dump_ssbo) {
        for (int s = 0; s < 16; s++) {
            const p_bind_buf& b = ex->ssbo[5][s];
            if (!b.addr || !b.size) continue;
            // When the table is full the range is no longer tracked for vertex reads, but its
            // snapshot is still taken below.
            if (vk_dump_state.ncs < MAX_CS) vk_dump_state.cs[vk_dump_state.ncs++] = CsRange{b.addr, b.size, n, s};
            char name[96];
            bounded(name, sizeof name, "pass_%04d_ssbo%d_%llx", n, s, (unsigned long long)b.addr);
            const uint64_t cut = 4ull << 20;
            const char* why = vk_dump_snap_range(ex, b.addr, b.size < cut ? b.size : cut, n, name);
            fprintf(f, "  ssbo %d %#llx+%#llx -> %s.bin%s", s, (unsigned long long)b.addr, (unsigned long long)b.size,
                    name, b.size > cut ? " (first 4 MiB)" : "");
            print_skip(f, why);
            fputc('\n', f);
        }
    }
    fflush(f);
    leave();
}

void vk_dump_update_ub(VkExec* ex, const p_update_ub* u) {
    // enter() must stay last in this test: it takes the lock, and a later condition that failed
    // would return with the lock still held.
    if (!vk_dump_state.dump_ubo || !u || !u->size || !enter()) return;
    FILE* f = vk_dump_state.passes_f;
    // seq is the next number to give out, so seq - 1 is the last pass or dispatch that has
    // finished. The open pass has no number yet, hence the separate draw count.
    fprintf(f, "update ub after pass %d, draw %d of the open pass%s: %#llx+%#llx", vk_dump_state.seq - 1,
            vk_dump_state.pass_draws, ex->in_pass ? "" : " (outside a pass)", (unsigned long long)u->dst,
            (unsigned long long)u->size);
    const uint8_t* data = nvn_ub_data(u);
    // Shows at most the first four vectors, and only whole ones: an update of 40 bytes prints two.
    // memcpy reads the floats without relying on the alignment of the payload.
    for (uint64_t k = 0; k < 4 && (k + 1) * 16 <= u->size; k++) {
        float v[4];
        memcpy(v, data + k * 16, 16);
        fprintf(f, " [%llu] %g %g %g %g", (unsigned long long)k, v[0], v[1], v[2], v[3]);
    }
    fputc('\n', f);
    leave();
}

void vk_dump_copy(VkExec*, uint32_t op, const void* payload) {
    if (!enter()) return;
    FILE* f = vk_dump_state.passes_f;
    const int after = vk_dump_state.seq - 1;
    char a[96], b[96], ra[64], rb[64];
    // The op decides which record payload points to, so each case casts it itself. An op not
    // listed writes nothing but still reaches leave() below.
    switch (op) {
    case OP_COPY_B2B: {
        const p_copy_b2b* p = (const p_copy_b2b*)payload;
        fprintf(f, "copy after pass %d: buffer %#llx -> buffer %#llx, %llu bytes\n", after, (unsigned long long)p->src,
                (unsigned long long)p->dst, (unsigned long long)p->size);
        break;
    }
    case OP_COPY_B2T:
    case OP_COPY_T2B: {
        // Both ops share the buffer-texture record.
        const p_copy_b2t* p = (const p_copy_b2t*)payload;
        // In both directions p->src is printed as the buffer's address and p->tex as the texture;
        // only the wording and the arrow change with the op.
        const bool to_tex = op == OP_COPY_B2T;
        texture_text(a, sizeof a, p->tex);
        region_text(ra, sizeof ra, p->r);
        fprintf(f, "copy after pass %d: %s buffer %#llx %s texture %s region %s flags %#x\n", after,
                to_tex ? "buffer->texture" : "texture->buffer", (unsigned long long)p->src, to_tex ? "->" : "<-", a,
                ra, (unsigned)p->flags);
        break;
    }
    case OP_COPY_T2T: {
        const p_copy_t2t* p = (const p_copy_t2t*)payload;
        texture_text(a, sizeof a, p->src);
        texture_text(b, sizeof b, p->dst);
        region_text(ra, sizeof ra, p->sr);
        region_text(rb, sizeof rb, p->dr);
        fprintf(f, "copy after pass %d: texture %s %s -> texture %s %s flags %#x\n", after, a, ra, b, rb,
                (unsigned)p->flags);
        break;
    }
    case OP_CLEAR_TEX: {
        const p_clear_tex* p = (const p_clear_tex*)payload;
        texture_text(a, sizeof a, p->tex);
        region_text(ra, sizeof ra, p->r);
        fprintf(f, "clear after pass %d: texture %s region %s mask %#x\n", after, a, ra, (unsigned)p->mask);
        break;
    }
    default: break;
    }
    leave();
}
