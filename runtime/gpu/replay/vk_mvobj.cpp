// Per-object motion draws: the collector behind the main replay's indexed draws and the motion
// pass's replay of what it queued (see vk_mvobj.h).
#include "gpu/replay/vk_mvobj.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <x86intrin.h>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "base/log.h"
#include "nvn/nvn_program.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_usnap.h"

#include "mvobj_fs.spv.h"

// Finds indexed draws of the main replay whose object uniforms changed since last frame and draws
// them again into a motion image. For a draw that passes the filters, mvobj_draw takes a vertex
// shader variant that adds a motion output, looks up last frame's copies of its uniform banks and
// queues a MoDraw in MQ, with descriptors, vertex buffers and state held as indexes into side
// lists. vk_mvobj_execute later keeps the draws made with the given camera, records them in one
// rendering pass and empties the queue. A queue holds for one fence and one depth format, so both
// halves must run in the same submission. Queue, counters and caches are plain globals without a
// lock, so the two must not run at once.
MoQueue MQ;
MoStats MO;
// Buffers that stand in for uniform bindings while mo_ovr_on is set: row 0 for the vertex stage,
// row 1 for the fragment stage, the column being the slot. mvobj_draw_ fills them per draw and
// raises the flag just around mo_desc.
VkDescriptorBufferInfo mo_ovr[2][44];
int mo_ovr_on;

namespace {

typedef unsigned long long ull;

constexpr int NVN_FMT_RG16F = 17, NVN_FMT_D24S8 = 53;
constexpr int NVN_CMP_EQUAL = 3, NVN_CMP_LESS = 2, NVN_CMP_LEQUAL = 4, NVN_CMP_GREATER = 5, NVN_CMP_GEQUAL = 7;
constexpr uint32_t OBJ_BANKS = 0x1ffd8;  // banks 3, 4 and 6 to 16
constexpr uint32_t ALL_BANKS = 0x1fff8;  // banks 3 to 16

// The patched fragment shader reads one uniform block, slot 3 at binding 1. mvobj_draw_ supplies
// it through mo_ovr[1][3], so the slot here and the column there must stay the same.
const char MO_FS_RES[] =
    "{\"key\": \"mvobj\", \"stage\": \"ps\", \"notes\": [], \"cbufs\": [{\"binding\": 1, \"slot\": 3}], "
    "\"sbufs\": [], \"textures\": [], \"images\": []}";

// Settings read once (-1: not read yet).
struct Settings {
    int read;
    int times, banks_diag, noc4, all, equal, exec;
    // Bank masks with bit n for bank n, 0 meaning no restriction. The hex setting 68 names banks
    // 3, 5 and 6.
    uint32_t only, exact, prev_skip;
} S;

// An unset or empty setting gives 0, which the callers take as no filter.
uint32_t hex_setting(const char* name) {
    const char* v = cfg_get(name);
    return v && *v ? (uint32_t)strtoul(v, nullptr, 16) : 0;
}

// The first call fixes the values for the rest of the run; only mo_reset_for_tests makes them be
// read again.
const Settings& settings() {
    if (!S.read) {
        S.times = rt_knob("MVOBJ_TIMES", "0");
        S.banks_diag = rt_knob("MVOBJ_BANKS", "0");
        S.noc4 = rt_knob("MVOBJ_NOC4", "0");
        S.all = rt_knob("MVOBJ_ALL", "0");
        S.equal = rt_knob("MVOBJ_EQUAL", "0");
        S.exec = rt_knob("MVOBJ_EXEC", "1");
        S.only = hex_setting("KEZ_MVOBJ_ONLY");
        S.exact = hex_setting("KEZ_MVOBJ_EXACT");
        S.prev_skip = hex_setting("KEZ_MVPREV_SKIP");
        S.read = 1;
    }
    return S;
}

// The device's uniform limits, as the descriptor code reads them.
struct Lim {
    int read;
    uint64_t ubo_max, ubo_align;
} L;

// Without a device the limits fall back to 65536 and 256, and a reported alignment of 0 also
// becomes 256. The first call fixes the values, so it has to come after the device exists for the
// real limits to count.
const Lim& lim() {
    if (!L.read) {
        const VkCtx* c = vk_ctx();
        L.ubo_max = c ? c->props.limits.maxUniformBufferRange : 65536;
        L.ubo_align = c && c->props.limits.minUniformBufferOffsetAlignment ? c->props.limits.minUniformBufferOffsetAlignment
                                                                            : 256;
        L.read = 1;
    }
    return L;
}

// ---- caches ----

uint64_t mo_gen = 1;

// The motion variant found for a vertex shader and the banks it can take from last frame. A slot
// is reused by whichever shader hashes to it, so "of" must be compared before the rest is used. A
// null vs means nothing usable is stored yet.
struct VMemo {
    const GfxShader* of;
    const GfxShader* vs;
    uint32_t banks;
};
VMemo vmemo[1024];

// Valid within one frame and one queue: its copies live in the snapshots kept when the queue
// started, which a later submission may have let go.
struct Memo {
    uint64_t frame, gen, key;
    // Bit n stands for bank n: "have" marks banks with a usable last-frame copy in b[n], "moving"
    // those of them whose bytes differ from the current ones.
    uint32_t moving, have;
    VkDescriptorBufferInfo b[17];
};
Memo memo[8192];

// A direct-mapped pipeline memo. The whole state is kept and compared, so two states that share a
// slot replace each other but are never confused.
struct PMemo {
    VkPipeState st;
    VkPipeline p;
    const VkPipeInfo* info;
    int used;
};
PMemo pmemo[64];
int plast = -1;

// The outcome of one last-frame lookup, failures included, so that draws sharing a binding don't
// search and compare again. It counts while gen equals mo_gen, which mo_begin advances.
struct Bc {
    uint64_t gen, addr, size;
    int index, r, changed;
    VkDescriptorBufferInfo out;
};
Bc bc[4096];

const GfxShader* fs_made[16];

struct MaskNote {
    uint32_t mask;
    uint64_t n;
    int ubo, ssbo, tex;
};
MaskNote MM[32];
struct MaskFrame {
    uint32_t mask, changed;
    uint64_t n;
};
MaskFrame MF[16];

uint64_t now_ns() { return plat_now_ns(); }

// Doubles the capacity from 256 until need fits, so 257 elements give 512. The block may move, so
// anything that outlives the call must hold an index into the list and not a pointer. Running out
// of memory is fatal, and callers don't check for null.
void* mo_grow(void* p, int* cap, int need, size_t elem) {
    if (need <= *cap) return p;
    int c = *cap ? *cap : 256;
    while (c < need) c *= 2;
    void* n = realloc(p, (size_t)c * elem);
    if (!n) rt_fatal("vk_exec: out of memory");
    *cap = c;
    return n;
}

// A copy of s whose padding bytes are zero: pmemo hashes and compares the state's whole bytes.
VkPipeState clean_state(const VkPipeState& s) {
    VkPipeState o;
    memset(&o, 0, sizeof o);
    o.vs = s.vs, o.fs = s.fs, o.gs = s.gs, o.tcs = s.tcs, o.tes = s.tes;
    o.patch_size = s.patch_size;
    memcpy(o.color_fmt, s.color_fmt, sizeof o.color_fmt);
    o.depth_fmt = s.depth_fmt;
    o.samples = s.samples, o.prim = s.prim, o.depth_minus_w = s.depth_minus_w, o.depth_clamp = s.depth_clamp;
    o.raster_discard = s.raster_discard, o.y_flip = s.y_flip, o.prim_restart = s.prim_restart;
    o.feedback = s.feedback;
    memcpy(o.blend, s.blend, sizeof o.blend);
    o.color = s.color;
    o.chmask = s.chmask;
    o.ms = s.ms;
    o.poly = s.poly;
    o.ds = s.ds;
    memcpy(o.vattr, s.vattr, sizeof o.vattr);
    memcpy(o.vstream, s.vstream, sizeof o.vstream);
    return o;
}
// state_hash reads the state as 47 words of 64 bits. A change of size stops the build here, which
// is also the reminder to extend clean_state.
static_assert(sizeof(VkPipeState) == 47 * 8);

uint64_t state_hash(const VkPipeState& s) {
    uint64_t w[47];
    memcpy(w, &s, sizeof w);
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t x : w) h = (h ^ x) * 0x100000001b3ull;
    return h;
}

// The uniform banks 3 to 16 a shader reads, as a mask.
uint32_t ubo_banks(const GfxShader* s, int* n_ubo) {
    const GfxShaderRes* r;
    const int n = gfx_shader_resources(s, GFX_RES_UBO, &r);
    uint32_t m = 0;
    for (int i = 0; i < n; i++)
        if (r[i].slot >= 3 && r[i].slot <= 16) m |= 1u << r[i].slot;
    if (n_ubo) *n_ubo = n;
    return m;
}

int highest(uint32_t m) { return m ? 31 - __builtin_clz(m) : -1; }

// Tallies draws by bank mask for the statistics. Slots fill in order and the first free one takes
// a new mask; once all 32 are taken, further masks go uncounted. The resource counts come from the
// first shader seen with the mask.
void mo_mask_note(uint32_t banks, const GfxShader* vs) {
    for (MaskNote& e : MM) {
        if (e.n && e.mask != banks) continue;
        if (!e.n) {
            const GfxShaderRes* r;
            e.mask = banks;
            e.ubo = gfx_shader_resources(vs, GFX_RES_UBO, &r);
            e.ssbo = gfx_shader_resources(vs, GFX_RES_SSBO, &r);
            e.tex = gfx_shader_resources(vs, GFX_RES_TEX, &r);
        }
        e.n++;
        return;
    }
}

// Tallies queued draws by the pair of banks read and banks moving. mo_begin clears the table, so
// it covers one queue; a pair that finds no free slot is not counted.
void mf_note(uint32_t banks, uint32_t moving) {
    for (MaskFrame& e : MF) {
        if (e.n && (e.mask != banks || e.changed != moving)) continue;
        e.mask = banks, e.changed = moving;
        e.n++;
        return;
    }
}

// The diagnostic of the bank words that change between two chosen frames.
struct BankCap {
    const GfxShader* vs;
    int bank, n;
    float w[64];
};
BankCap bank_caps[4096];
int bank_lines;

// Frame 2999 stores up to 64 words of a bank and frame 3000 logs the words that differ, for at
// most 80 banks in all. Shaders that share a slot overwrite each other in the first frame, and the
// check of vs and bank then skips the one that lost.
void banks_diag(VkExec* ex, const GfxShader* vs, uint64_t frame) {
    if (frame != 2999 && frame != 3000) return;
    for (int b = 3; b <= 16; b++) {
        if (b == 4 || b == 5 || b == 7) continue;
        // Uniform bindings are indexed from bank 3, so bank b sits at ubo[0][b - 3] here and in
        // the collector.
        const p_bind_buf& u = ex->ubo[0][b - 3];
        if (!u.addr || !u.size) continue;
        int n = (int)(u.size / 4);
        if (n > 64) n = 64;
        const uint8_t* p = vk_usnap_bytes(u.addr, (uint64_t)n * 4);
        if (!p) continue;
        const uint64_t k = (((uint64_t)(uintptr_t)vs ^ (uint64_t)b) * 0x9e3779b97f4a7c15ull) >> 52;
        BankCap& c = bank_caps[k];
        if (frame == 2999) {
            c.vs = vs, c.bank = b, c.n = n;
            memcpy(c.w, p, (size_t)n * 4);
            continue;
        }
        if (c.vs != vs || c.bank != b || bank_lines >= 80) continue;
        char items[640];
        size_t at = 0;
        int changed = 0;
        items[0] = 0;
        for (int i = 0; i < n && i < c.n; i++) {
            float v;
            memcpy(&v, p + 4 * i, 4);
            if (!memcmp(&v, &c.w[i], 4)) continue;
            changed++;
            if (at < 600) {
                const int w = snprintf(items + at, sizeof items - at, " [%d] %g>%g", i, (double)c.w[i], (double)v);
                // snprintf returns the length it wanted, not what it wrote. The clamp keeps the
                // offset on the terminator when the text was cut, so the next write starts inside
                // the buffer.
                if (w > 0) at += (size_t)w < sizeof items - at ? (size_t)w : sizeof items - at - 1;
            }
        }
        // Clearing the owner keeps further draws with the same shader in this frame from reporting
        // the bank again.
        c.vs = nullptr;
        if (!changed) continue;
        bank_lines++;
        rt_log("mvbanks: vs %p c%d size %#llx: %d words%s", (const void*)vs, b, (ull)u.size, changed, items);
    }
}

bool image_type(VkDescriptorType t) {
    return t == VK_DESCRIPTOR_TYPE_SAMPLER || t == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ||
           t == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
}

// The draw's descriptors into MQ.desc and its sets (or none where pushed): 1, else 0 (nothing
// stored: a binding kind the motion draw cannot take).
int mo_desc(VkExec* ex, const VkPipeInfo* info, MoDraw* q) {
    const uint32_t nb = info->n_bindings > 0 ? (uint32_t)info->n_bindings : 0;
    if (nb > (uint32_t)DESC_MAX_BINDINGS) return 0;
    uint32_t total = 0;
    // A binding with count 0 still takes one slot. The same rule is applied wherever slots are
    // counted, in vk_mvobj_execute too; the offsets of the two would part otherwise.
    for (uint32_t i = 0; i < nb; i++) total += info->bindings[i].count ? info->bindings[i].count : 1;
    if (total > (uint32_t)DESC_MAX) return 0;
    const uint32_t first = MQ.ndesc;
    int c = (int)MQ.cdesc;
    MQ.desc = (VkDescSlot*)mo_grow(MQ.desc, &c, (int)(first + total), sizeof(VkDescSlot));
    MQ.cdesc = (uint32_t)c;
    VkDescSlot* d = MQ.desc + first;
    // Slots are compared as raw bytes later, for set reuse here and for partial pushes in
    // vk_mvobj_execute, so unused bytes have to start as zero.
    memset(d, 0, sizeof(VkDescSlot) * total);
    uint32_t at = 0;
    for (uint32_t i = 0; i < nb; i++) {
        const VkPipeBinding& b = info->bindings[i];
        const uint32_t cnt = b.count ? b.count : 1;
        const int stage = desc_nvn_stage(b.stage);
        const GfxShaderRes* r = b.res;
        VkDescSlot* p = d + at;
        at += cnt;
        switch (b.kind) {
        case GFX_RES_UBO:
            for (uint32_t k = 0; k < cnt; k++) p[k].buffer = ubo_info(ex, stage, (r ? r->slot : 0) + (int)k);
            break;
        case GFX_RES_SSBO: {
            if (r && (r->flags & 1)) return 0;
            static const GfxShaderRes none = {};
            const VkDescriptorBufferInfo bi = ssbo_info(ex, stage, r ? r : &none, 0);
            for (uint32_t k = 0; k < cnt; k++) p[k].buffer = bi;
            break;
        }
        case GFX_RES_TEX: {
            // Texel buffers are bound through a buffer view, which the writes built from these
            // slots don't carry.
            if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)
                return 0;
            vk_texture_lock();
            for (uint32_t k = 0; k < cnt; k++) {
                int slot = r && r->slot >= 0 ? r->slot + (int)k : -1;
                if (cnt > 1 && r && r->slot < 0) {
                    // For an array without a fixed slot, the slot follows from the handle: handle
                    // 10 and element 1 give 40 + 8 - 32 = 16, so slot 2. A handle below 8 wraps to
                    // a huge unsigned value for element 0, fails the test against 256 and ends as
                    // no slot.
                    const uint32_t off = 4u * r->handle + 8u * k - 32u;
                    slot = off < 256 ? (int)(off / 8) : -1;
                }
                const uint64_t h = slot >= 0 && slot < 128 && stage < 6 ? ex->tex[stage][slot] : 0;
                VkDescriptorImageInfo ii;
                tex_info(ex, r, h, 0, r ? r->separate : 0, &ii);
                p[k].image.sampler = ii.sampler;
                p[k].image.imageView = ii.imageView;
                // Writing the layout as a full 64-bit word keeps the padding after it zero;
                // assigning the whole structure could bring in stray bytes and defeat the
                // comparisons.
                p[k].w[2] = (uint64_t)(uint32_t)ii.imageLayout;
            }
            vk_texture_unlock();
            break;
        }
        case 4: {
            float in[3];
            support_inputs(ex, in);
            // The support block is written to transient memory once and shared by later draws
            // while its three inputs keep the same bytes. mo_begin clears MQ.sup, so a new queue
            // writes its own.
            if (!MQ.sup.buffer || memcmp(in, MQ.sup_in, sizeof in)) {
                uint8_t blk[DESC_SUPPORT_BYTES];
                support_fill(blk, in[0], in[1], in[2]);
                VkBuffer buf;
                VkDeviceSize off;
                memcpy(scratch(ex, DESC_SUPPORT_BYTES, &buf, &off), blk, sizeof blk);
                MQ.sup = {buf, off, DESC_SUPPORT_BYTES};
                memcpy(MQ.sup_in, in, sizeof in);
            }
            p[0].buffer = MQ.sup;
            break;
        }
        default: return 0;  // storage images and unknown kinds
        }
    }
    MQ.ndesc = first + total;
    q->desc = first;
    // A set that is pushed keeps a null handle here; vk_mvobj_execute pushes its slots straight
    // from MQ.desc.
    q->set[0] = q->set[1] = VK_NULL_HANDLE;
    const int nsets = info->n_sets >= 2 ? 2 : 1;
    // Splits the bindings into one range per set, relying on those of set 0 coming first. With
    // five bindings of which three are in set 0, the ranges are [0, 3) and [3, 5).
    uint32_t lo[2] = {0, nb}, hi[2] = {nb, nb};
    if (nsets == 2) {
        uint32_t k = 0;
        while (k < nb && info->bindings[k].set == 0) k++;
        hi[0] = lo[1] = k;
    }
    for (int s = 0; s < nsets; s++) {
        if (s == 0 ? info->push : info->push1) continue;
        uint32_t off = 0, n = 0;
        for (uint32_t i = 0; i < nb; i++) {
            const uint32_t cnt = info->bindings[i].count ? info->bindings[i].count : 1;
            if (i < lo[s]) off += cnt;
            else if (i < hi[s]) n += cnt;
        }
        const VkDescriptorSetLayout layout = s == 0 ? info->set_layout : info->set_layout1;
        const VkDescSlot* v = d + off;
        // Only the last set written for this set index is compared, which catches runs of draws
        // with the same resources. Layout and slot count must match as well, since equal bytes
        // mean nothing under another layout.
        if (MQ.aset[s] && MQ.aset_layout[s] == layout && MQ.aset_n[s] == n &&
            !memcmp(MQ.aset_d[s], v, sizeof(VkDescSlot) * n)) {
            q->set[s] = MQ.aset[s];
            MO.e_setreuse++;
            continue;
        }
        const VkDescriptorSet set = alloc_set(ex, layout);
        VkWriteDescriptorSet w[DESC_MAX_BINDINGS];
        uint32_t nw = 0, o = off;
        for (uint32_t i = lo[s]; i < hi[s]; i++) {
            const VkPipeBinding& b = info->bindings[i];
            const uint32_t cnt = b.count ? b.count : 1;
            VkWriteDescriptorSet& x = w[nw++];
            memset(&x, 0, sizeof x);
            x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            x.dstSet = set;
            x.dstBinding = b.binding;
            x.descriptorCount = cnt;
            x.descriptorType = b.type;
            // The pointers go into MQ.desc, which may move when a later draw grows it. That is
            // harmless because vkUpdateDescriptorSets reads them before it returns.
            if (image_type(b.type)) x.pImageInfo = &MQ.desc[first + o].image;
            else x.pBufferInfo = &MQ.desc[first + o].buffer;
            o += cnt;
        }
        if (nw) vkUpdateDescriptorSets(vk_ctx()->device, nw, w, 0, nullptr);
        MQ.aset[s] = set;
        MQ.aset_layout[s] = layout;
        MQ.aset_n[s] = n;
        memcpy(MQ.aset_d[s], v, sizeof(VkDescSlot) * n);
        q->set[s] = set;
        MO.e_setw++;
    }
    return 1;
}

// Returns the index of the vertex buffer list to use. The previous list is reused when the
// bindings and the memory generation are unchanged and, without dynamic vertex input, the strides
// too, since only then are strides bound together with the buffers.
uint32_t mo_vertex_buffers(VkExec* ex) {
    const bool dyn = vk_pipeline_vertex_input_dynamic() != 0;
    const uint64_t gen = vk_mem_gen();
    if (MQ.nvb && MQ.vgen == gen && !memcmp(MQ.vin, ex->vbuf, sizeof ex->vbuf)) {
        const MoVb& l = MQ.vb[MQ.nvb - 1];
        bool same = true;
        for (int b = 0; b < 16 && !dyn; b++)
            if (l.str[b] != ex->pipe.vstream[b].stride) same = false;
        if (same) return (uint32_t)(MQ.nvb - 1);
    }
    MQ.vb = (MoVb*)mo_grow(MQ.vb, &MQ.cvb, MQ.nvb + 1, sizeof(MoVb));
    MoVb& v = MQ.vb[MQ.nvb];
    for (int b = 0; b < 17; b++) {
        // Bindings start on the zero buffer, so an empty or unresolvable one still has something
        // valid to fetch from. Binding 16 has no guest stream and stays on it.
        v.b[b] = Z.zbuf, v.o[b] = 0, v.sz[b] = ZERO_BUFFER_SIZE;
        v.str[b] = b < 16 ? ex->pipe.vstream[b].stride : 0;
        if (b == 16) continue;
        const NVNbufferRange& r = ex->vbuf[b];
        VkMemSpan sp;
        if (r.address && vk_mem_resolve(r.address, 1, &sp)) {
            if (vk_mirror_on && sp.pool) vk_mem_use(&sp);
            v.b[b] = sp.buffer, v.o[b] = sp.offset;
            // The size is cut to what the resolved memory holds; a range of size 0 takes all that
            // is available there.
            v.sz[b] = r.size && r.size < sp.avail ? r.size : sp.avail;
        }
    }
    memcpy(MQ.vin, ex->vbuf, sizeof ex->vbuf);
    MQ.vgen = gen;
    return (uint32_t)MQ.nvb++;
}

// The compare function of the motion draw for the draw's depth function f (NVN codes).
int motion_compare(int f) {
    if (settings().equal) return NVN_CMP_EQUAL;
    switch (f) {
    case NVN_CMP_LESS: return NVN_CMP_LEQUAL;
    case NVN_CMP_GREATER: return NVN_CMP_GEQUAL;
    case NVN_CMP_LEQUAL:
    case NVN_CMP_GEQUAL: return f;
    default: return NVN_CMP_EQUAL;
    }
}

// Keeps the geometry side of the main draw's state so that the same depth comes out, and replaces
// the output side: one two-channel float target, no blending, no alpha to coverage.
VkPipeState motion_state(const VkPipeState& s, const GfxShader* vs, const GfxShader* fs) {
    VkPipeState o = clean_state(s);
    o.vs = vs;
    o.fs = fs;
    o.feedback = 0;
    for (int i = 0; i < 8; i++) o.color_fmt[i] = 0;
    o.color_fmt[0] = NVN_FMT_RG16F;
    o.color = (color_st)nvn_field_put(nvn_field_put(o.color, COLOR_BLEND_EN, 0), COLOR_LOGIC_OP, 3);
    o.chmask.mask = 0x3;
    o.ms.a2c = 0;
    uint64_t ds = o.ds;
    ds = nvn_field_put(ds, DS_DW, 0);
    ds = nvn_field_put(ds, DS_ST, 0);
    ds = nvn_field_put(ds, DS_DT, 1);
    ds = nvn_field_put(ds, DS_DF, (uint64_t)motion_compare((int)nvn_field_get(s.ds, DS_DF)));
    o.ds = ds;
    return o;
}

// The motion pipeline of state st: 1 with *p and *info, 0 while it builds (*pending) or failed.
int motion_pipeline(const VkPipeState& st, VkPipeline* p, const VkPipeInfo** info, int* pending) {
    *pending = 0;
    // Consecutive draws often share a state, so the last hit is compared before hashing.
    if (plast >= 0 && pmemo[plast].used && !memcmp(&pmemo[plast].st, &st, sizeof st)) {
        *p = pmemo[plast].p, *info = pmemo[plast].info;
        return 1;
    }
    // The top 6 bits of the hash select one of the 64 slots.
    const int k = (int)(state_hash(st) >> 58);
    if (pmemo[k].used && !memcmp(&pmemo[k].st, &st, sizeof st)) {
        plast = k;
        *p = pmemo[k].p, *info = pmemo[k].info;
        return 1;
    }
    VkPipeInfo got{};
    const VkPipeline made = vk_pipeline_graphics_async(&st, &got, pending, 0);
    // Nothing is stored for a pipeline that is still building or has failed, so the next draw with
    // this state asks again.
    if (!made || !got.pipeline || *pending) return 0;
    pmemo[k].st = st;
    pmemo[k].p = made;
    // Queued draws keep this pointer. It leads to the interned copy and not into pmemo, so it
    // stays good when another state takes the slot.
    pmemo[k].info = vk_draw_pipe_info_intern(got);
    pmemo[k].used = 1;
    plast = k;
    *p = made, *info = pmemo[k].info;
    return 1;
}

void mvobj_draw_(VkExec* ex, const p_draw_idx* d, VkBuffer ib, VkDeviceSize ib_off, uint64_t t0);

}  // namespace

// ---- pieces ----

VkPipeState mo_motion_state(const VkPipeState* s, const GfxShader* vs, const GfxShader* fs) {
    return motion_state(*s, vs, fs);
}

// Accepts single-sample draws that test and write a depth target at least 320 wide and whose
// vertex shader reads some bank from 3 to 16 other than 5. A shader reading just bank 5 has no
// object data to compare.
int mo_candidate(const VkExec* ex, const VkPipeState* s) {
    if (!ex->depth.image || ex->depth.width < 320 || ex->pass_depth != VK_FORMAT_D32_SFLOAT_S8_UINT) return 0;
    // D24S8 targets are replayed in the same Vulkan format but are no scene depth of this kind.
    if (ex->depth.nvn_format == NVN_FMT_D24S8) return 0;
    if ((s->samples > 1) || ex->pass_samples > 1 || s->raster_discard) return 0;
    if (!nvn_field_get(s->ds, DS_DT) || !nvn_field_get(s->ds, DS_DW)) return 0;
    if (!s->vs) return 0;
    return (ubo_banks(s->vs, nullptr) & ~(1u << 5)) != 0;
}

// Opens a queue and counts one that was never executed as dropped. Advancing mo_gen outdates the
// memo and bc entries without clearing the tables. The shared buffers and sets are forgotten
// because they were made for the earlier queue.
void mo_begin(VkExec* ex, uint64_t frame) {
    if (MQ.n) MO.dropped++;
    MQ.n = MQ.nst = MQ.nvb = 0;
    MQ.ndesc = 0;
    mo_gen++;
    memset(MF, 0, sizeof MF);
    // Frame 0 marks a closed queue, so a real frame 0 is stored as 1.
    MQ.frame = frame ? frame : 1;
    MQ.fence = ex->fence;
    MQ.depth_fmt = ex->pass_depth;
    MQ.sup = {};
    MQ.par = {};
    memset(MQ.aset, 0, sizeof MQ.aset);
    memset(MQ.aset_layout, 0, sizeof MQ.aset_layout);
    memset(MQ.vin, 0, sizeof MQ.vin);
}

// Returns 1 for identical bytes, 2 for a plausible change and 0 when some word jumped too far for
// the old data to belong to the same object.
int mo_prev_compare(const uint8_t* cur, const uint8_t* old, uint64_t n) {
    if (!memcmp(cur, old, n)) return 1;
    for (uint64_t i = 0; i + 4 <= n; i += 4) {
        float a, b;
        memcpy(&a, old + i, 4);
        memcpy(&b, cur + i, 4);
        if (!memcmp(&a, &b, 4)) continue;
        // Zeros, denormals, infinities and NaNs are not judged, whichever side they are on. Small
        // integers stored in the bank read as denormals, so they pass here too; the result is
        // still 2 if nothing else refuses.
        if (!std::isnormal(a) || !std::isnormal(b)) continue;
        float tol = 0.1f * fabsf(a);
        // The tolerance is a tenth of the old value, held between 1 and 4. An old 25 allows 2.5,
        // so 27 passes and 28 refuses; an old 2 still allows 1, and an old 100 allows just 4.
        tol = tol < 1.0f ? 1.0f : tol > 4.0f ? 4.0f : tol;
        if (fabsf(b - a) > tol) return 0;
    }
    return 2;
}

// k is the bank less 3. Returns 1 with last frame's buffer in *out and *changed set when its bytes
// differ; on 0 the caller must not use *out. The full binding size is part of the cache key
// although the lookup is cut to the device's uniform limit.
int mo_prev_cached(int k, const p_bind_buf* u, VkDescriptorBufferInfo* out, int* changed) {
    const uint64_t h =
        ((((uint64_t)(uint32_t)k << 56) ^ u->addr ^ (u->size << 40)) * 0x9e3779b97f4a7c15ull) >> 52;
    Bc& e = bc[h];
    if (e.gen == mo_gen && e.addr == u->addr && e.size == u->size && e.index == k) {
        *out = e.out;
        *changed = e.changed;
        return e.r;
    }
    *changed = 0;
    int r = 0;
    const Lim& l = lim();
    const uint64_t n = u->size < l.ubo_max ? u->size : l.ubo_max;
    MO.ncyc++;
    MO.big += n;
    // A bank masked out by the setting is treated as having no last-frame copy, and that outcome
    // is cached as well.
    if (!(settings().prev_skip >> (k + 3) & 1)) {
        const uint64_t c0 = __rdtsc();
        const uint8_t* cur = vk_usnap_bytes(u->addr, n);
        const uint8_t* old = nullptr;
        const int found = cur && vk_usnap_prev_find(u->addr, n, l.ubo_align, out, &old) && old;
        const uint64_t c1 = __rdtsc();
        MO.cyc[0] += c1 - c0;
        if (found) {
            const int c = mo_prev_compare(cur, old, n);
            MO.cyc[2] += __rdtsc() - c1;
            r = c != 0;
            *changed = c == 2;
            if (k >= 0 && k < 14) MO.lk[k][c == 0 ? 4 : c == 1 ? 1 : 2]++;
        } else if (k >= 0 && k < 14) {
            MO.lk[k][0]++;
        }
    }
    // A refused copy is stored as an empty buffer, even if the search had already filled *out.
    e = {mo_gen, u->addr, u->size, k, r, *changed, r ? *out : VkDescriptorBufferInfo{}};
    return r;
}

const uint32_t* mo_fs_spirv(uint64_t* words, int* loc_word) {
    *words = sizeof k_spv_mvobj / 4;
    *loc_word = MVOBJ_FS_LOC_WORD;
    return k_spv_mvobj;
}

// Returns the motion fragment shader whose input location is loc, made on first use by patching
// one word of the SPIR-V. Locations outside 0 to 15 give null. A module that cannot be made sets
// MO.failed, which turns mvobj_draw off.
const GfxShader* mo_fs(int loc) {
    if (loc < 0 || loc > 15) return nullptr;
    if (fs_made[loc]) return fs_made[loc];
    constexpr size_t n = sizeof k_spv_mvobj / 4;
    // SPIR-V starts with a five-word header, so the patched word has to lie beyond it and inside
    // the module.
    static_assert(MVOBJ_FS_LOC_WORD > 5 && MVOBJ_FS_LOC_WORD < n);
    uint32_t w[n];
    memcpy(w, k_spv_mvobj, sizeof w);
    w[MVOBJ_FS_LOC_WORD] = (uint32_t)loc;
    const GfxShader* s = gfx_shader_own(w, n, MO_FS_RES);
    if (!s) {
        MO.failed = 1;
        rt_log("vk_exec: the per-object motion fragment shader is malformed: off");
        return nullptr;
    }
    fs_made[loc] = s;
    return s;
}

// By default a variant must read bank 5 and also bank 6 or 7. Banks 5 and 6 (0x60) are admitted,
// while 3 and 6 (0x48) are refused for lack of bank 5. *counted tells a refusal by these rules,
// which the caller adds to its statistics, from one by the only and exact filters: with only at
// 0x40, banks 3, 5 and 6 are refused uncounted because of bank 3.
int mo_banks_admit(uint32_t banks, int* counted) {
    const Settings& st = settings();
    *counted = 1;
    if (!(banks & OBJ_BANKS)) return 0;
    if (!(banks >> 5 & 1) && !st.noc4) return 0;
    if (!(banks & (3u << 6)) && !st.all) return 0;
    *counted = 0;
    if (st.only && (banks & OBJ_BANKS & ~st.only)) return 0;
    if (st.exact && st.exact != banks) return 0;
    return 1;
}

// The lists must be freed before MQ is zeroed, since that wipes their pointers. The fragment
// shaders in fs_made are kept and used again.
void mo_reset_for_tests() {
    for (auto& m : MQ.aset_d) memset(m, 0, sizeof m);
    free(MQ.d);
    free(MQ.st);
    free(MQ.desc);
    free(MQ.vb);
    memset(&MQ, 0, sizeof MQ);
    memset(&MO, 0, sizeof MO);
    memset(&S, 0, sizeof S);
    memset(&L, 0, sizeof L);
    memset(vmemo, 0, sizeof vmemo);
    memset(memo, 0, sizeof memo);
    memset(pmemo, 0, sizeof pmemo);
    memset(bc, 0, sizeof bc);
    memset(MM, 0, sizeof MM);
    memset(MF, 0, sizeof MF);
    plast = -1;
    mo_gen++;
}

// ---- the collector ----

void mvobj_draw(VkExec* ex, const p_draw_idx* d, VkBuffer ib, VkDeviceSize ib_off) {
    const VkReplayHooks* hk = vk_replay_hooks();
    if (MO.failed || !hk->up_mvprev_on || !hk->up_mvprev_on()) return;
    // The collector reads the pipeline state the draw path left in the draw context, so it has to
    // run after that state was set for this draw.
    if (!dc_cur()->B.st_valid) return;
    if (settings().times) {
        const uint64_t t0 = now_ns();
        mvobj_draw_(ex, d, ib, ib_off, t0);
        MO.ns_check += now_ns() - t0;
        return;
    }
    mvobj_draw_(ex, d, ib, ib_off, 0);
}

namespace {

void mvobj_draw_(VkExec* ex, const p_draw_idx* d, VkBuffer ib, VkDeviceSize ib_off, uint64_t t0) {
    const VkPipeState& s = dc_cur()->B.st;
    const uint64_t frame = gfx_counters.frames;
    if (settings().banks_diag && s.vs) banks_diag(ex, s.vs, frame);
    // Time of the three parts of the check, with MVOBJ_TIMES: the filter, last frame's data, the
    // variant and pipeline.
    uint64_t tp = t0;
    // Charges the time since the previous mark to part i and moves the mark. With timing off t0 is
    // 0 and nothing is measured.
    auto part = [&](int i) {
        if (!t0) return;
        const uint64_t t = now_ns();
        MO.ns_part[i] += t - tp;
        MO.n_part[i]++;
        tp = t;
    };
    if (!mo_candidate(ex, &s)) return part(0);
    MO.cand++;
    if (!MQ.frame || MQ.fence != ex->fence || MQ.depth_fmt != ex->pass_depth) mo_begin(ex, frame);
    // The motion variant of the vertex shader and its usable banks.
    VMemo& vm = vmemo[((uint64_t)(uintptr_t)s.vs * 0x9e3779b97f4a7c15ull) >> 54];
    // A slot without a variant counts as a miss, so a shader still being built is asked for again
    // at its next draw.
    if (vm.of != s.vs || !vm.vs) {
        int present = 0, pending = 0;
        // sf_mvprev makes the lookup ask for the motion variant and must be down again before any
        // other shader lookup, which would otherwise be made under it.
        sf_mvprev = 1;
        const GfxShader* v = shader_for(ex, 0, &present, &pending, 0);
        sf_mvprev = 0;
        if (!v) {
            MO.building++;
            return;
        }
        // The variant is useful only if it writes an output the original does not. Without one its
        // banks are stored as 0, and mo_banks_admit then refuses it at every draw.
        const uint32_t extra = gfx_shader_outputs(v, nullptr) & ~gfx_shader_outputs(s.vs, nullptr);
        vm = {s.vs, v, extra ? gfx_shader_mvprev_banks(v) & ALL_BANKS : 0};
    }
    const uint32_t banks = vm.banks;
    const GfxShader* var = vm.vs;
    int counted;
    if (!mo_banks_admit(banks, &counted)) {
        if (counted) MO.no_out++;
        return part(0);
    }
    part(0);
    mo_mask_note(banks, s.vs);
    VkDescriptorBufferInfo cam_prev{};
    float jit[2] = {0, 0};
    const auto prev_camera = vk_replay_hooks()->up_prev_camera;
    // Motion needs last frame's camera for all objects alike, so without it there is no point in
    // looking up the banks.
    if (!prev_camera || !prev_camera(&cam_prev, jit)) {
        MO.nodata++;
        MO.why[0]++;
        return;
    }
    // Last frame's copies of the object banks, once per frame for the same bindings.
    // The sizes count too: a copy is looked up, and bound, for its binding's size.
    uint64_t key = banks;
    for (int b = 3; b <= 16; b++)
        if ((banks & OBJ_BANKS) >> b & 1) {
            key = (key ^ ex->ubo[0][b - 3].addr) * 0x100000001b3ull;
            key = (key ^ ex->ubo[0][b - 3].size) * 0x100000001b3ull;
        }
    Memo& m = memo[(key * 0xff51afd7ed558ccdull) >> 51];
    const uint64_t ts = t0 ? now_ns() : 0;
    if (m.frame != frame || m.gen != mo_gen || m.key != key) {
        MO.misses++;
        m.frame = frame, m.gen = mo_gen, m.key = key, m.moving = 0, m.have = 0;
        for (int b = 3; b <= 16; b++) {
            if (!((banks & OBJ_BANKS) >> b & 1)) continue;
            const p_bind_buf& u = ex->ubo[0][b - 3];
            if (!u.addr || !u.size) continue;
            int changed = 0;
            if (mo_prev_cached(b - 3, &u, &m.b[b], &changed)) {
                m.have |= 1u << b;
                if (changed) m.moving |= 1u << b;
            }
        }
    }
    // No bank with a last-frame copy has changed. That also covers an object for which no copy was
    // found, so it is counted as still and not drawn again.
    if (!m.moving) {
        MO.still++;
        if (t0) MO.ns_still += now_ns() - ts;
        return part(1);
    }
    part(1);
    const GfxShaderRes* r;
    // Checked before a pipeline is asked for, since mo_desc would refuse storage images anyway.
    if (gfx_shader_resources(var, GFX_RES_IMG, &r) > 0) {
        MO.storage++;
        return;
    }
    // The location of the added output: with original outputs 0x7 and variant outputs 0xf, the
    // extra bit is 0x8 and the location 3. If several were added, the highest is taken.
    const int loc = highest(gfx_shader_outputs(var, nullptr) & ~gfx_shader_outputs(s.vs, nullptr));
    const GfxShader* fs = mo_fs(loc);
    if (!fs) {
        MO.no_fs++;
        return;
    }
    const VkPipeState ms = motion_state(s, var, fs);
    VkPipeline pipe;
    const VkPipeInfo* info;
    int pending;
    const int made = motion_pipeline(ms, &pipe, &info, &pending);
    part(2);
    if (!made) {
        if (pending) MO.building++;
        return;
    }
    const uint64_t tr = t0 ? now_ns() : 0;
    MQ.d = (MoDraw*)mo_grow(MQ.d, &MQ.cap, MQ.n + 1, sizeof(MoDraw));
    const float par[4] = {(float)ex->depth.width, (float)ex->depth.height, jit[0], jit[1]};
    // The target size and camera jitter seldom change within a queue, so one 16-byte block serves
    // successive draws until a value differs.
    if (!MQ.par.buffer || memcmp(par, MQ.par_in, sizeof par)) {
        VkBuffer buf;
        VkDeviceSize off;
        memcpy(scratch(ex, 16, &buf, &off), par, 16);
        MQ.par = {buf, off, 16};
        memcpy(MQ.par_in, par, sizeof par);
    }
    MoDraw& q = MQ.d[MQ.n];
    memset(&q, 0, sizeof q);
    memset(mo_ovr, 0, sizeof mo_ovr);
    for (int b = 3; b <= 16; b++) {
        if (b == 5) continue;
        // Last frame's bank b is bound 25 slots up: bank 3 at 28, bank 16 at 41. A bank without a
        // usable copy gets the current buffer, so it adds no motion of its own. The table is
        // filled while mo_ovr_on is still 0.
        mo_ovr[0][25 + b] = (m.have >> b & 1) ? m.b[b] : ubo_info(ex, 0, b);
    }
    // Slot 30 is 25 + 5, last frame's counterpart of bank 5, the camera.
    mo_ovr[0][30] = cam_prev;
    mo_ovr[1][3] = MQ.par;
    mo_ovr_on = 1;
    const int ok = mo_desc(ex, info, &q);
    mo_ovr_on = 0;
    // MQ.n has not moved yet, so the next draw simply takes over this entry.
    if (!ok) {
        MO.storage++;
        return;
    }
    q.pipe = pipe;
    q.info = info;
    // Only the newest state is compared. Raw comparison works because motion_state starts from a
    // copy with zeroed padding.
    if (!MQ.nst || memcmp(&MQ.st[MQ.nst - 1], &ms, sizeof ms)) {
        MQ.st = (VkPipeState*)mo_grow(MQ.st, &MQ.cst, MQ.nst + 1, sizeof(VkPipeState));
        MQ.st[MQ.nst++] = ms;
    }
    q.st = (uint32_t)(MQ.nst - 1);
    q.v = draw_viewport(ex);
    q.sc = vk_exec_scissor(ex);
    // Stored in the argument order of vkCmdSetDepthBias: constant, clamp, slope. The bias has to
    // match the main draw's, or the depths would no longer meet.
    q.bias[0] = ex->poly_offset.units;
    q.bias[1] = ex->poly_offset.clamp;
    q.bias[2] = ex->poly_offset.factor;
    q.vb = mo_vertex_buffers(ex);
    q.ib = ib;
    q.ib_off = ib_off;
    q.it = d->itype == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
    q.count = (uint32_t)d->count;
    q.instances = d->instances < 1 ? 1u : (uint32_t)d->instances;
    q.base_instance = (uint32_t)d->base_instance;
    q.base_vertex = d->base_vertex;
    // The current camera's address, from bank 5. vk_mvobj_execute uses it to tell this view's
    // draws from those of other cameras.
    q.cam = ex->ubo[0][2].addr;
    MQ.n++;
    MO.draws++;
    mf_note(banks, m.moving);
    if (t0) {
        MO.ns_rec += now_ns() - tr;
        MO.n_rec++;
    }
}

// ---- the motion pass ----

void stats_lines() {
    const double f = (double)(MO.frames ? MO.frames : 1);
    rt_log("vk_exec: per-object motion: %.2f ms a frame checking, %.2f ms listing (%.1f us a draw), %.2f ms recording",
           (double)MO.ns_check / 1e6 / f, (double)MO.ns_rec / 1e6 / f,
           MO.n_rec ? (double)MO.ns_rec / 1000.0 / (double)MO.n_rec : 0.0, (double)MO.ns_emit / 1e6 / f);
    if (MO.frames % 600 == 0) {
        char t[1400];
        size_t at = 0;
        t[0] = 0;
        for (const MaskNote& e : MM) {
            // Slots fill from the front, so the first empty one ends the list. Stopping past 1299
            // leaves about a hundred characters for the last item.
            if (!e.n || at > 1299) break;
            const int w = snprintf(t + at, sizeof t - at, " %#x:%llu (u%d s%d t%d)", e.mask, (ull)e.n, e.ubo, e.ssbo, e.tex);
            if (w > 0) at += (size_t)w < sizeof t - at ? (size_t)w : sizeof t - at - 1;
        }
        if (at) rt_log("vk_exec: per-object motion position banks (bit n: cn) and draws:%s", t);
        at = 0;
        t[0] = 0;
        for (int i = 0; i < 14 && at <= 1299; i++) {
            const uint64_t* c = MO.lk[i];
            if (!(c[0] | c[1] | c[2] | c[3] | c[4])) continue;
            const int w = snprintf(t + at, sizeof t - at, " c%d %llu/%llu/%llu/%llu/%llu", i + 3, (ull)c[0], (ull)c[1],
                                   (ull)c[2], (ull)c[3], (ull)c[4]);
            if (w > 0) at += (size_t)w < sizeof t - at ? (size_t)w : sizeof t - at - 1;
        }
        if (at) rt_log("vk_exec: per-object motion last-frame lookups (none/self/side/nearer/refused):%s", t);
    }
    if (MO.ran) {
        const double r = (double)MO.ran;
        rt_log("vk_exec: per-object motion recorded a frame: %.0f draws, %.0f pipeline binds, %.0f dynamic states, %.0f "
               "pushes of %.1f bindings, %.0f set binds, %.0f vertex buffer binds; sets written %.0f, reused %.0f",
               (double)MO.e_draws / r, (double)MO.e_pipe / r, (double)MO.e_dyn / r, (double)MO.e_push / r,
               MO.e_push ? (double)MO.e_pushw / (double)MO.e_push : 0.0, (double)MO.e_sets / r, (double)MO.e_vb / r,
               (double)MO.e_setw / r, (double)MO.e_setreuse / r);
    }
    rt_log("vk_exec: per-object motion checks: filter %.2f ms (%.0f a frame), data %.2f ms (%.0f), variant and pipeline "
           "%.2f ms (%.0f); %.0f objects looked up; still draws %.2f ms",
           (double)MO.ns_part[0] / 1e6 / f, (double)MO.n_part[0] / f, (double)MO.ns_part[1] / 1e6 / f,
           (double)MO.n_part[1] / f, (double)MO.ns_part[2] / 1e6 / f, (double)MO.n_part[2] / f, (double)MO.misses / f,
           (double)MO.ns_still / 1e6 / f);
    if (MO.ncyc)
        rt_log("vk_exec: per-object motion lookups: %llu cycles finding last frame's, %llu the copies, %llu comparing, a "
               "lookup; %llu bytes a lookup",
               (ull)(MO.cyc[0] / MO.ncyc), (ull)(MO.cyc[1] / MO.ncyc), (ull)(MO.cyc[2] / MO.ncyc), (ull)(MO.big / MO.ncyc));
    rt_log("vk_exec: per-object motion: %llu draws read place or bones, %llu of them still, %llu drawn again, %llu without "
           "last frame's data, %llu waiting for a shader or pipeline; %llu frames ran, %llu dropped (no data: camera "
           "%llu, bones %llu, place %llu, bones copy %llu, place copy %llu; uniform alignment %llu; variant without its "
           "output %llu, with storage %llu, no fragment shader %llu; another camera %llu)",
           (ull)MO.cand, (ull)MO.still, (ull)MO.draws, (ull)MO.nodata, (ull)MO.building, (ull)MO.ran, (ull)MO.dropped,
           (ull)MO.why[0], (ull)MO.why[1], (ull)MO.why[2], (ull)MO.why[3], (ull)MO.why[4], (ull)lim().ubo_align,
           (ull)MO.no_out, (ull)MO.storage, (ull)MO.no_fs, (ull)MO.other_cam);
}

void queue_empty() {
    MQ.n = MQ.nst = MQ.nvb = 0;
    MQ.ndesc = 0;
    MQ.frame = 0;
}

bool same_viewport(const VkViewport& a, const VkViewport& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.minDepth == b.minDepth &&
           a.maxDepth == b.maxDepth;
}

}  // namespace

// Returns 1 when a motion pass was recorded and 0 when there was nothing to draw. The command
// buffer must be outside any rendering, and both images must be in the GENERAL layout. The queue
// is empty afterwards in either case.
int vk_mvobj_execute(VkExec* ex, uint64_t cam, VkImageView mv, VkImageView depth, VkFormat depth_fmt, uint32_t w,
                     uint32_t h) {
    MO.frames++;
    if ((rt_trace & RT_TRACE_PERF) && MO.frames % 60 == 0) stats_lines();
    if (!MQ.n) return 0;
    // Queued draws refer to transient memory and sets of the submission they were collected in, so
    // a queue from another fence is discarded. The pipelines were likewise built for the depth
    // format seen then.
    if (!settings().exec || !MQ.frame || MQ.fence != ex->fence || MQ.depth_fmt != depth_fmt) {
        MO.dropped++;
        queue_empty();
        return 0;
    }
    int kept = 0;
    for (int i = 0; i < MQ.n; i++) {
        if (MQ.d[i].cam != cam) {
            MO.other_cam++;
            continue;
        }
        // Kept draws are packed to the front in order. They can be moved freely because they refer
        // to descriptors, states and vertex buffers by index.
        if (kept != i) MQ.d[kept] = MQ.d[i];
        kept++;
    }
    MQ.n = kept;
    if (!kept) {
        queue_empty();
        return 0;
    }
    const uint64_t t0 = now_ns();
    const VkCommandBuffer cb = ex->cb;
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = mv;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Both attachments are loaded: the motion already in the image stays where no object is drawn,
    // and the depth is needed for the test.
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingAttachmentInfo da = ca;
    da.imageView = depth;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    ri.pDepthAttachment = &da;
    rc_vkCmdBeginRendering(cb, &ri);
    const bool dyn = vk_pipeline_vertex_input_dynamic() != 0;
    VkPipeline bound = VK_NULL_HANDLE;
    int64_t st_last = -1, vb_last = -1;
    // What is bound at a set index. For a pushed set, desc is the offset in MQ.desc of the slots
    // last pushed, so that the next draw can be compared with them.
    struct SetTrack {
        VkPipelineLayout layout;
        const VkPipeInfo* info;
        int64_t desc;  // -1: a regular set
        VkDescriptorSet set;
    } T[2] = {{VK_NULL_HANDLE, nullptr, -1, VK_NULL_HANDLE}, {VK_NULL_HANDLE, nullptr, -1, VK_NULL_HANDLE}};
    const MoDraw* prev = nullptr;
    int drawn = 0;
    for (int i = 0; i < MQ.n; i++) {
        const MoDraw& q = MQ.d[i];
        if (!q.pipe || !q.info || !q.info->layout) continue;
        const VkPipeInfo* info = q.info;
        if (q.pipe != bound) {
            rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, q.pipe);
            bound = q.pipe;
            MO.e_pipe++;
        }
        if ((int64_t)q.st != st_last) {
            vk_pipeline_set_dynamic(cb, &MQ.st[q.st]);
            st_last = q.st;
            MO.e_dyn++;
        }
        if (!prev || !same_viewport(prev->v, q.v)) rc_vkCmdSetViewportWithCount(cb, 1, &q.v);
        if (!prev || memcmp(&prev->sc, &q.sc, sizeof q.sc)) rc_vkCmdSetScissorWithCount(cb, 1, &q.sc);
        if (!prev || memcmp(prev->bias, q.bias, sizeof q.bias)) rc_vkCmdSetDepthBias(cb, q.bias[0], q.bias[1], q.bias[2]);
        const uint32_t nb = info->n_bindings > 0 ? (uint32_t)info->n_bindings : 0;
        const int nsets = info->n_sets >= 2 ? 2 : 1;
        // Under validation, when set 0 is pushed and set 1 is not, a new layout has set 1 bound
        // before the push. Noting it in T[1] keeps the loop below from binding it a second time.
        if (nsets == 2 && info->push && !info->push1 && info->layout != T[0].layout && q.set[1] &&
            vk_ctx()->validation) {
            rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, 1, 1, &q.set[1], 0, nullptr);
            T[1] = {info->layout, info, -1, q.set[1]};
            MO.e_sets++;
        }
        uint32_t lo[2] = {0, nb}, hi[2] = {nb, nb};
        if (nsets == 2) {
            uint32_t k = 0;
            while (k < nb && info->bindings[k].set == 0) k++;
            hi[0] = lo[1] = k;
        }
        uint32_t at = q.desc;
        for (int s = 0; s < nsets; s++) {
            if (hi[s] == lo[s]) continue;
            uint32_t first = at;
            if (s == 1) {
                first = q.desc;
                // Set 1's slots follow those of set 0, so its start is found by adding up the
                // counts before it.
                for (uint32_t b = 0; b < lo[1]; b++) first += info->bindings[b].count ? info->bindings[b].count : 1;
            }
            if (s == 0 ? info->push : info->push1) {
                // Pushed descriptors stay in force under the same layout, so only bindings whose
                // slots changed are pushed. If the last push started at slot 40 and this draw's at
                // 52, a binding two slots in compares 54 with 42. Without a matching earlier push
                // everything is sent.
                const bool cmp = T[s].layout == info->layout && T[s].info == info && T[s].desc >= 0;
                VkWriteDescriptorSet wr[DESC_MAX_BINDINGS];
                uint32_t nw = 0, o = first, po = cmp ? (uint32_t)T[s].desc : 0;
                for (uint32_t b = lo[s]; b < hi[s]; b++) {
                    const VkPipeBinding& pb = info->bindings[b];
                    const uint32_t cnt = pb.count ? pb.count : 1;
                    if (!cmp || memcmp(&MQ.desc[o], &MQ.desc[po], sizeof(VkDescSlot) * cnt)) {
                        VkWriteDescriptorSet& x = wr[nw++];
                        memset(&x, 0, sizeof x);
                        x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                        x.dstBinding = pb.binding;
                        x.descriptorCount = cnt;
                        x.descriptorType = pb.type;
                        if (image_type(pb.type)) x.pImageInfo = &MQ.desc[o].image;
                        else x.pBufferInfo = &MQ.desc[o].buffer;
                    }
                    o += cnt;
                    po += cnt;
                }
                if (nw) {
                    rec_push(vk_pipeline_push_fn(), cb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, (uint32_t)s, nw, wr);
                    MO.e_push++;
                    MO.e_pushw += nw;
                }
                // Noted even when nothing was pushed: the slots at first then hold the same bytes
                // as the earlier ones, so they serve equally well as the next reference.
                T[s] = {info->layout, info, (int64_t)first, VK_NULL_HANDLE};
            } else if (T[s].set != q.set[s] || T[s].layout != info->layout) {
                rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, info->layout, (uint32_t)s, 1, &q.set[s], 0,
                                           nullptr);
                T[s] = {info->layout, info, -1, q.set[s]};
                MO.e_sets++;
            }
        }
        if ((int64_t)q.vb != vb_last) {
            const MoVb& v = MQ.vb[q.vb];
            // With dynamic vertex input the strides are not given here, and a null pointer leaves
            // them alone.
            rc_vkCmdBindVertexBuffers2(cb, 0, 17, v.b, v.o, v.sz, dyn ? nullptr : v.str);
            vb_last = q.vb;
            MO.e_vb++;
        }
        if (!prev || prev->ib != q.ib || prev->ib_off != q.ib_off || prev->it != q.it)
            rc_vkCmdBindIndexBuffer(cb, q.ib, q.ib_off, q.it);
        // The first index is 0, so ib_off must already point at the draw's own first index.
        rc_vkCmdDrawIndexed(cb, q.count, q.instances, 0, q.base_vertex, q.base_instance);
        MO.e_draws++;
        prev = &q;
        drawn++;
    }
    rc_vkCmdEndRendering(cb);
    // What the replay believes bound no longer matches the command buffer.
    DrawCtx* dc = dc_cur();
    // Clearing B also drops st_valid, so mvobj_draw ignores draws until the draw path has set its
    // state again. Without this and the dirty flags, later draws could skip binds that this pass
    // has replaced.
    memset(&dc->B, 0, sizeof dc->B);
    dc->RS.res_valid = 0;
    ex->dirty = VK_EXEC_DIRTY_ALL;
    ex->recorded += kept;
    (void)drawn;
    queue_empty();
    MO.ran++;
    MO.ns_emit += now_ns() - t0;
    return 1;
}

// The draw path's hook.
void vk_draw_mvobj(VkExec* ex, const p_draw_idx* d, VkBuffer ib, VkDeviceSize ib_off) {
    // Index types other than 1 and 2 are left out, which is why the collector can take anything
    // but 1 as 32-bit.
    if (d->itype == 1 || d->itype == 2) mvobj_draw(ex, d, ib, ib_off);
}
