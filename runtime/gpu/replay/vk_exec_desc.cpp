// Descriptors of the draw code, the binding side: the binding of a draw's or dispatch's descriptor
// sets (payloads pushed, or written into sets from the command buffer's pools, and kept when
// unchanged) and the buffer sources (uniform and storage buffers, the c0 bank, the support buffer).
// The texture sources and the placeholder resources are vk_exec_desc_tex.cpp's; the file-level
// state the two share is in vk_exec_desc_int.h.
//
// Locks: everything here runs on a recording thread with that thread's draw context (d->B, d->DS,
// d->BS, the command buffer's pools). The limits and switches are read once (a once-guard, relaxed
// atomics). bind_resources takes the texture lock around a binding's texture descriptors only;
// buffer sources take no lock of their own.
#include "gpu/replay/vk_exec_desc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "gpu/pipe/gfx_shader.h"
#include "base/log.h"
#include "nvn/nvn_pool.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec_desc_int.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_mvobj.h"
#include "gpu/replay/vk_usnap.h"

using namespace vk_exec_desc_int;

namespace {

// ---- settings and limits, read once ----

struct Limits {
    uint64_t ubo_max, ubo_align, sbo_max, sbo_align;
};
Limits LIM;
PlatOnce g_lim_once;

// Without a device the fallback limits are 64 KiB for a uniform range, 128 MiB for a storage range
// and 256-byte offsets.
void lim_read(void*) {
    const VkCtx* c = vk_ctx();
    if (!c) {
        LIM = {65536, 256, 1u << 27, 256};
        return;
    }
    const VkPhysicalDeviceLimits& l = c->props.limits;
    LIM.ubo_max = l.maxUniformBufferRange;
    // A zero alignment becomes 1, so that it can be used as a divisor.
    LIM.ubo_align = l.minUniformBufferOffsetAlignment ? l.minUniformBufferOffsetAlignment : 1;
    LIM.sbo_max = l.maxStorageBufferRange;
    LIM.sbo_align = l.minStorageBufferOffsetAlignment ? l.minStorageBufferOffsetAlignment : 1;
}
const Limits& lim() {
    plat_once(&g_lim_once, lim_read, nullptr);
    return LIM;
}

}  // namespace

// A negative value means not read yet. Two threads may both read the setting, but they store the
// same value and publish nothing else with it, so relaxed order is enough.
int vk_exec_desc_int::knob_once(std::atomic<int>* v, const char* name, const char* def) {
    int x = v->load(std::memory_order_relaxed);
    if (x < 0) {
        x = rt_knob(name, def);
        v->store(x, std::memory_order_relaxed);
    }
    return x;
}

namespace {

std::atomic<int> g_fix_c0{-1}, g_push_skip{-1};

int fix_c0() { return knob_once(&g_fix_c0, "FIX_C0", "1"); }
int push_skip_on() { return knob_once(&g_push_skip, "PUSH_SKIP", "1"); }

// The NVN stage of a store stage code.
int nvn_stage_of(int s) {
    // These codes index the bind arrays of VkExec and do not follow pipeline order: fragment is 1,
    // geometry 2 and the tessellation stages 3 and 4. Whatever is not a graphics stage counts as
    // compute, 5.
    switch (s) {
    case GFX_STAGE_VS: return 0;
    case GFX_STAGE_TCS: return 3;
    case GFX_STAGE_TES: return 4;
    case GFX_STAGE_GS: return 2;
    case GFX_STAGE_FS: return 1;
    default: return 5;
    }
}

}  // namespace

int desc_fix_c0() { return fix_c0(); }

int desc_nvn_stage(int s) { return nvn_stage_of(s); }

int bind_stats_on() {
    static std::atomic<int> on{-1};
    int x = on.load(std::memory_order_relaxed);
    if (x < 0) {
        x = cfg_bool("KEZ_BIND_STATS");
        on.store(x, std::memory_order_relaxed);
        // Lowering the hook makes later draws fail the cheaper test that bind_resources does
        // before it calls here.
        if (!x) vk_draw_hooks_lower(VK_HOOK_STATS);
    }
    dc_cur()->BS.on = x;
    return x;
}

// ---- buffer sources ----


int desc_read_host(uint64_t addr, uint64_t n, void* dst) {
    // dst is filled either way: with the guest bytes and a return of 1, or with zeros and 0. The
    // test addr + n > addr turns away ranges that wrap around the address space.
    VkMemSpan sp;
    // Only an imported pool's bytes live in host memory; device-local pools and the GPU-only
    // window have nothing the CPU could read.
    if (n && addr + n > addr && !nvn_gpu_only(addr) && !nvn_gpu_only(addr + n - 1) && vk_mem_resolve(addr, n, &sp) &&
        !sp.alloc && sp.pool) {
        // A guest address in such a pool is also the host address, so it is read directly.
        memcpy(dst, (const void*)(uintptr_t)addr, n);
        return 1;
    }
    memset(dst, 0, n);
    return 0;
}

// Collects the three values the support buffer depends on: width, height and point size. In a pass
// they come from viewport 0 times the pass scale, so a 1280 wide viewport at scale 2 gives 2560;
// otherwise the pass extent is used. bind_resources's build compares them to see whether the block
// must be filled again.
void support_inputs(const VkExec* ex, float in[3]) {
    if (ex->in_pass && ex->has_vp) {
        const float sc = ex->pass_scale ? (float)ex->pass_scale : 1.0f;
        in[0] = ex->vp[0][2] * sc;
        in[1] = ex->vp[0][3] * sc;
        if (in[0] == 0) in[0] = 1;
        if (in[1] == 0) in[1] = 1;
    } else {
        in[0] = (float)ex->pass_w;
        in[1] = (float)ex->pass_h;
    }
    // An unset or negative point size counts as 1.
    in[2] = ex->point_size > 0 ? ex->point_size : 1.0f;
}

// Fills the whole block from the three inputs, the cached settings and the HDR hook; bytes not
// written below stay zero. For a width of 1280, offset 144 gets 2 / 1280 = 0.0015625 and offset
// 160 gets 1280.
void support_fill(uint8_t* b, float w, float h, float point_size) {
    static std::atomic<int> ready{0};
    static float pcss, inv_shadow;
    // The acquire pairs with the release store below, so a thread that sees ready set also sees
    // pcss and inv_shadow.
    if (!ready.load(std::memory_order_acquire)) {
        const int pct = (int)cfg_num("KEZ_PCSS", 0, 0, 200);
        const float factor = (float)cfg_real("KEZ_PCSS_K", 0.5, 0, 16);
        // A setting of 100 percent with the default factor 0.5 gives 0.5.
        pcss = (float)pct * factor / 100.0f;
        const int sc = vk_texture_shadow_scale();
        inv_shadow = 1.0f / (float)sc;
        // The exchange lets a single thread write the log line when several arrive here together.
        if (pct > 0 && !ready.exchange(1)) rt_log("vk: soft shadows (PCSS) at %d%% (depth factor %g)", pct, (double)pcss);
        ready.store(1, std::memory_order_release);
    }
    memset(b, 0, DESC_SUPPORT_BYTES);
    auto put = [b](int off, float f) { memcpy(b + off, &f, 4); };
    auto putu = [b](int off, uint32_t u) { memcpy(b + off, &u, 4); };
    put(144, w > 0 ? 2.0f / w : 0.0f);
    put(148, h > 0 ? 2.0f / h : 0.0f);
    put(160, w);
    put(164, h);
    // One float at the start of each 16-byte slot, from offset 192 to 1344.
    for (int k = 0; k < 73; k++) put(192 + 16 * k, 1.0f);
    put(1392, point_size);
    put(1408, pcss);
    putu(1412, 0x39bf258cu);
    putu(1416, 0x3baaaaabu);
    putu(1420, 0x3b888889u);
    put(1424, inv_shadow);
    const VkReplayHooks* hk = vk_replay_hooks();
    // Without the hook, or when HDR is not wanted, the 16 bytes at 1440 stay zero.
    if (hk->hdr_wanted && hk->hdr_wanted()) {
        float hdr[4];
        hk->hdr_support(hdr);
        memcpy(b + 1440, hdr, 16);
    }
}

int bind_range(VkExec* ex, uint64_t addr, uint64_t size, uint64_t align, uint64_t max, int use, int written,
               VkDescriptorBufferInfo* out) {
    VkMemSpan sp;
    if (!addr || !vk_mem_resolve(addr, 1, &sp)) return 0;
    // Size 0 means up to the end of the backing memory. With 100000 bytes available and a limit of
    // 65536, both size 0 and size 200000 bind 65536.
    uint64_t n = size && size < sp.avail ? size : sp.avail;
    if (n > max) n = max;
    if (!n) return 0;
    // A range the shader writes must reach its real memory, so it does not go through the copies
    // of uniform updates.
    if (!written && ub_bind(ex, addr, n, align, out)) {
        count_use(VK_MCLS_SCRATCH, use, n);
        return 1;
    }
    if (align > 1 && sp.offset % align) {
        // Memory with an allocation of its own cannot be read by desc_read_host, so no copy can be
        // made.
        if (sp.alloc) return 0;
        // A misaligned host range: bound from a copy.
        VkBuffer buf;
        VkDeviceSize off;
        uint8_t* p = scratch(ex, n, &buf, &off);
        desc_read_host(addr, n, p);
        // The copy holds the bytes as they are at this draw, so the binding is marked as one that
        // a later change of the memory does not reach.
        dc_cur()->RS.volatile_ = 1;
        vk_mem_count(sp.cls, VK_MUSE_CPU_READ, n);
        vk_mem_count(VK_MCLS_SCRATCH, use, n);
        *out = {buf, off, n};
        return 1;
    }
    if (vk_mirror_on && sp.pool) vk_mem_use(&sp);
    if (written) ub_write_order(ex, addr, n);
    *out = {sp.buffer, sp.offset, n};
    // The shader's writes make earlier copies of these bytes stale, so the snapshot of the range
    // is dropped and the memory and uniform-update code are told.
    if (written) {
        vk_mem_gpu_wrote_shader(&sp, n);
        ub_snap_drop(addr, n);
        vk_exec_ub_foreign(ex, addr, n);
    }
    count_use(sp.cls, use, n);
    if ((rt_trace & RT_TRACE_PERF) && sp.pool) vk_mem_bound_note(sp.pool);
    return 1;
}

// Reads a storage buffer's 64-bit address out of a bound uniform buffer, at byte 4 * handle. Slots
// 3 to 20 map to ubo entries 0 to 17: slot 3 with handle 4 reads bytes 16 to 23 of entry 0, which
// must be at least 24 bytes long. 0 means there is no address.
uint64_t ubo_ptr(const VkExec* ex, int stage, const GfxShaderRes* r) {
    if (stage < 0 || stage > 5 || r->cbuf_slot < 3 || r->cbuf_slot > 20) return 0;
    const p_bind_buf& b = ex->ubo[stage][r->cbuf_slot - 3];
    const uint64_t o = 4ull * r->handle;
    if (!b.addr || b.size < o + 8) return 0;
    uint64_t v = 0;
    // A value from the replayed uniform updates goes before memory, which is read only when there
    // is none.
    if (ub_upd_value(ex, b.addr + o, &v)) return v;
    return desc_read_host(b.addr + o, 8, &v) ? v : 0;
}

namespace {

// The range is cut to the smaller of the zero buffer's size and the device limit, so it fits both.
VkDescriptorBufferInfo zero_info(uint64_t max) {
    return {Z.zbuf, 0, max < (uint64_t)ZERO_BUFFER_SIZE ? max : (uint64_t)ZERO_BUFFER_SIZE};
}

// The c0 bank of a stage, made again only when its inputs or bytes change.
VkDescriptorBufferInfo c0_bank(VkExec* ex, int stage) {
    DrawCtx* d = dc_cur();
    // Vertex and fragment have a cached bank each; the other stages share the third.
    const int k = stage == 0 ? 0 : stage == 1 ? 1 : 2;
    uint8_t in[DESC_C0_IN_BYTES];
    // The inputs are compared with memcmp, so bytes that a stage does not fill must be the same
    // each time.
    memset(in, 0, sizeof in);
    const int st = stage < 0 || stage > 5 ? 5 : stage;
    memcpy(in, ex->ssbo[st], 16 * sizeof(p_bind_buf));
    // Only the inputs of the kind at hand go in: dispatch dimensions and uniform binds for
    // compute, the draw word for graphics. A change of the others then causes no rebuild.
    if (stage == 5) {
        memcpy(in + 384, ex->ubo[5], 16 * sizeof(p_bind_buf));
        memcpy(in + 768, d->c0_dim, 12);
    } else {
        memcpy(in + 780, &d->c0_binst, 4);
    }
    BoundState& B = d->B;
    // Two comparisons save work. Equal inputs skip the fill; changed inputs that still give the
    // same bank keep the old buffer, so the descriptor stays equal and the push or set can be
    // reused too. cb_res clears the valid flags, because the memory belongs to one submission.
    if (!B.c0_valid[k] || memcmp(in, B.c0_in[k], sizeof in)) {
        memcpy(B.c0_in[k], in, sizeof in);
        uint8_t bank[DESC_C0_BYTES];
        vk_c0_fill(bank, stage, ex->ssbo[st], ex->ubo[st], d->c0_dim, d->c0_binst);
        if (!B.c0_valid[k] || memcmp(bank, B.c0[k], sizeof bank)) {
            // A changed bank goes to new memory, as commands already recorded still read the old
            // one.
            uint8_t* p = scratch(ex, DESC_C0_BYTES, &B.c0_buf[k], &B.c0_off[k]);
            memcpy(p, bank, sizeof bank);
            memcpy(B.c0[k], bank, sizeof bank);
            B.c0_valid[k] = 1;
        }
    }
    return {B.c0_buf[k], B.c0_off[k], DESC_C0_BYTES};
}

}  // namespace

// Finds the buffer for a constant slot and does not fail: overrides come first, then the built c0
// bank, the shader's own constants for slot 1 and the guest binds for slots 3 to 20. Whatever
// finds no source gets the zero buffer.
VkDescriptorBufferInfo ubo_info(VkExec* ex, int stage, int slot) {
    if (mo_ovr_on && stage >= 0 && stage < 2 && slot >= 0 && slot < 44 && mo_ovr[stage][slot].buffer)
        return mo_ovr[stage][slot];
    const Limits& L = lim();
    VkDescriptorBufferInfo out;
    if (slot == 0 && fix_c0()) return c0_bank(ex, stage);
    if (slot == 1 && ex->prog) {
        // c1: the shader's own constant section, inside its code.
        const uint8_t* ctl = nullptr;
        const uint8_t* code = nullptr;
        uint32_t len = 0;
        if (find_stage(ex->prog, stage, &ctl, &code, &len) && ctl && code) {
            uint32_t magic, c1;
            memcpy(&magic, ctl, 4);
            // The control data holds the offset of the constants within the code, at a place that
            // depends on its magic. The range runs to the end of the code: with a length of 4096
            // and an offset of 3840 it is 256 bytes. An offset at or past the end leaves the zero
            // buffer.
            memcpy(&c1, ctl + (magic == NVN2_MAGIC ? 64 : 1792), 4);
            if (c1 < len &&
                bind_range(ex, (uint64_t)(uintptr_t)code + c1, len - c1, L.ubo_align, L.ubo_max, VK_MUSE_UBO, 0, &out))
                return out;
        }
    }
    if (slot >= 3 && slot <= 20 && stage >= 0 && stage <= 5) {
        const p_bind_buf& b = ex->ubo[stage][slot - 3];
        // A bind of size 0 skips the copies and goes to bind_range, which reads 0 as everything up
        // to the end of the memory.
        if (b.size) {
            const uint64_t n = b.size < L.ubo_max ? b.size : L.ubo_max;
            // Replayed updates are tried before the snapshot, and guest memory comes last.
            if (ub_bind(ex, b.addr, n, L.ubo_align, &out) || ub_snap_find(b.addr, n, L.ubo_align, &out)) {
                count_use(VK_MCLS_SCRATCH, VK_MUSE_UBO, out.range);
                return out;
            }
        }
        if (bind_range(ex, b.addr, b.size, L.ubo_align, L.ubo_max, VK_MUSE_UBO, 0, &out)) return out;
    }
    return zero_info(L.ubo_max);
}

// The shader gets the buffer's address in one of two ways: as a pointer inside a bound uniform
// buffer, or as an entry of the c0 bank, which is mapped back to the guest bind it was made from.
// A pointer carries no size, so that range runs to the end of its memory or the limit.
VkDescriptorBufferInfo ssbo_info(VkExec* ex, int stage, const GfxShaderRes* r, int written) {
    const Limits& L = lim();
    const int st = stage < 0 || stage > 5 ? 5 : stage;
    uint64_t addr = 0, size = 0;
    int use = VK_MUSE_SSBO;
    bool ok = false;
    if (r->cbuf_slot >= 3 && r->cbuf_slot <= 20) {
        addr = ubo_ptr(ex, st, r);
        ok = true;
    } else if (r->cbuf_slot == 0) {
        const uint32_t c = 4u * r->handle;
        const uint32_t base = vk_c0_ssbo_base(st);
        // Compute also reaches its uniform buffers through c0, in 16-byte entries from byte 528 to
        // 783. Handle 140 is byte 560, hence entry (560 - 528) / 16 = 2.
        if (st == 5 && !(r->handle & 3) && c >= 528 && c < 784) {
            const p_bind_buf& b = ex->ubo[5][(c - 528) / 16];
            addr = b.addr;
            size = b.size;
            use = VK_MUSE_UBO;
            ok = true;
        } else if (base && c >= base && c < base + 256 && !((c - base) % 16)) {
            const p_bind_buf& b = ex->ssbo[st][(c - base) / 16];
            addr = b.addr;
            size = b.size;
            ok = true;
        }
    }
    // A shader that writes gets the sink, so that the zero buffer keeps reading as zero for
    // everyone else.
    const VkDescriptorBufferInfo fallback =
        written ? VkDescriptorBufferInfo{SINK.buf, 0, L.sbo_max < (uint64_t)ZERO_BUFFER_SIZE ? L.sbo_max : (uint64_t)ZERO_BUFFER_SIZE}
                : zero_info(L.sbo_max);
    if (!ok) {
        warn_once(W_SSBO_SLOT, "a storage buffer whose address is at c%d+%#x (stage %d) is not replayed: a zero buffer is bound",
                (int)r->cbuf_slot, 4u * r->handle, stage);
        return fallback;
    }
    // The start moves down to the alignment and the size grows by as much: with an alignment of
    // 16, an address ending in 8 starts 8 bytes earlier and gains 8 bytes. Size 0 is left alone,
    // since it stands for the rest of the memory.
    const uint64_t lead = vk_caps.sbuf_align ? addr & (uint64_t)(vk_caps.sbuf_align - 1) : 0;
    if (size) size += lead;
    VkDescriptorBufferInfo out;
    if (addr && bind_range(ex, addr - lead, size, L.sbo_align, L.sbo_max, use, written, &out)) {
        // The range noted is the one really bound, after the limit and the end of the memory have
        // cut it.
        if (written && out.buffer) note_written(ex, addr - lead, out.range);
        return out;
    }
    if (addr) warn_once(W_SSBO_ALIGN, "storage buffer %#llx is not backed or not aligned: a zero buffer is bound", (ull)addr);
    return fallback;
}

// Makes a transient copy of a range with the replayed uniform updates laid over it. The base bytes
// come from the snapshot when it has them, else from guest memory.
int ub_merged_copy(VkExec* ex, uint64_t addr, uint64_t n, VkDescriptorBufferInfo* out) {
    VkBuffer buf;
    VkDeviceSize off;
    uint8_t* p = scratch(ex, n, &buf, &off);
    dc_cur()->RS.volatile_ = 1;
    const void* snap = ub_snap_bytes(addr, n);
    if (snap) memcpy(p, snap, n);
    else desc_read_host(addr, n, p);
    // The updates must come after the base copy, which would otherwise overwrite them.
    ub_upd_apply(ex, addr, n, p);
    *out = {buf, off, n};
    return 1;
}

// ---- binding ----

namespace {

// Same growth as the command buffer code: the capacity doubles from 8, and existing elements are
// kept.
template <typename T> void grow(T** a, uint32_t* cap, uint32_t n) {
    if (n < *cap) return;
    const uint32_t nc = *cap ? *cap * 2 : 8;
    T* p = (T*)realloc(*a, sizeof(T) * (size_t)nc);
    if (!p) rt_fatal("vk: out of memory");
    *a = p;
    *cap = nc;
}

// The counts are shared by all 256 sets of a pool. Sets are not freed one at a time, so the pool
// needs no flag for that; cb_done resets it whole.
VkDescriptorPool new_pool() {
    const VkDescriptorPoolSize sizes[7] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4096},       {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2048},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4096}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 256},
        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 256},
    };
    VkDescriptorPoolCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = 256;
    ci.poolSizeCount = 7;
    ci.pPoolSizes = sizes;
    VkDescriptorPool p = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(vk_ctx()->device, &ci, nullptr, &p) != VK_SUCCESS) rt_fatal("vk: descriptor pool failed");
    return p;
}

void stats_draw(DrawCtx* d, const VkPipeInfo* info) {
    BindStats& S = d->BS;
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& b = info->bindings[i];
        // With two sets the set number separates vertex from fragment. With one set the stage bits
        // decide, so a binding both stages use counts as vertex.
        const int at = info->n_sets < 2 ? ((b.stages & VK_SHADER_STAGE_VERTEX_BIT) ? 0 : 1) : (b.set ? 1 : 0);
        S.bind[at] += 1;
        S.desc[at] += b.count ? b.count : 1;
    }
    // Logs at each 20000th draw of this context; the figures are averages since its first draw,
    // not over the last 20000.
    if (++S.draws % 20000) return;
    const double n = (double)S.draws;
    rt_log("vk_exec: per draw over %llu draws: vertex %.2f bindings %.2f descriptors, fragment %.2f bindings %.2f "
           "descriptors",
           (ull)S.draws, (double)S.bind[0] / n, (double)S.desc[0] / n, (double)S.bind[1] / n, (double)S.desc[1] / n);
    rt_log("vk_exec: per draw: pushes %.3f skipped %.3f, sets written %.3f reused %.3f, texture types %.3f; same "
           "program and state as the draw before %.3f, also same buffers %.3f; descriptor builds skipped %.3f",
           (double)S.push / n, (double)S.push_skip / n, (double)S.set_new / n, (double)S.set_reuse / n,
           (double)S.ac_miss / n, (double)S.same_prog / n, (double)S.same_all / n, (double)S.bind_skip / n);
}

bool texel_type(VkDescriptorType t) {
    return t == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || t == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}

// Writes a new set of layout from the payloads (template) or the write records of its bindings.
VkDescriptorSet write_set(VkExec* ex, const VkPipeInfo* info, int s, VkDescriptorSetLayout layout, const VkDescSlot* data,
                          VkWriteDescriptorSet* w, uint32_t nw) {
    const VkDescriptorSet set = alloc_set(ex, layout);
    // An empty set has nothing to write but can still be bound.
    if (!nw) return set;
    if (info->tpl[s]) {
        vk_pipeline_update_tpl_fn()(vk_ctx()->device, set, info->tpl[s], data);
    } else {
        // The records were built before the set existed, so the destination is filled in now. A
        // template reads the payloads directly and needs no records.
        for (uint32_t i = 0; i < nw; i++) w[i].dstSet = set;
        vkUpdateDescriptorSets(vk_ctx()->device, nw, w, 0, nullptr);
    }
    return set;
}

}  // namespace

// Takes a set from the newest pool of the command buffer and moves on to another pool when that
// one is full. The set lives until cb_done resets its pool, so it must not be kept past the
// submission.
VkDescriptorSet alloc_set(VkExec* ex, VkDescriptorSetLayout layout) {
    CbRes* c = cb_res(ex);
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (c->npools) {
        ai.descriptorPool = c->pools[c->npools - 1];
        const VkResult r = vkAllocateDescriptorSets(vk_ctx()->device, &ai, &set);
        if (r == VK_SUCCESS) return set;
        // Only a full or fragmented pool is worth another try; any other error stops the process.
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL)
            rt_fatal("vk: descriptor set allocation failed (%d)", (int)r);
    }
    grow(&c->pools, &c->cpools, c->npools);
    VkDescriptorPool fresh = vk_draw_spare_pool_take();
    c->pools[c->npools++] = fresh ? fresh : new_pool();
    ai.descriptorPool = c->pools[c->npools - 1];
    // This pool has no sets yet, so a failure here would not go away with one more pool.
    if (vkAllocateDescriptorSets(vk_ctx()->device, &ai, &set) != VK_SUCCESS)
        rt_fatal("vk: descriptor set allocation failed twice");
    return set;
}

namespace {

// The build of bind_resources, once the skip did not keep the bound descriptors (its frame, with
// the payloads' vectors, is not set up for a draw that skips).
__attribute__((noinline)) void desc_bind_build(VkExec* ex, const VkPipeInfo* info, DrawCtx* d, uint32_t nb, bool gfx);

}  // namespace

void bind_resources(VkExec* ex, const VkPipeInfo* info) {
    DrawCtx* d = dc_cur();
    // A new command buffer forgets what was bound before the payloads are made.
    if (!d->cur || d->cur_fence != ex->fence) cb_res(ex);
    const uint32_t nb = info->n_bindings > 0 ? (uint32_t)info->n_bindings : 0;
    if (nb > (uint32_t)DESC_MAX_BINDINGS)
        rt_fatal("vk: %u descriptor bindings exceed the replay's %d", nb, DESC_MAX_BINDINGS);
    const bool gfx = info->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS;
    // Counted before the skip test, so the averages include draws that keep their descriptors.
    if (gfx && (vk_draw_hooks_now() & VK_HOOK_STATS) && bind_stats_on()) stats_draw(d, info);
    d->RS.cmds = 0;
    // When the skip applies, the descriptors already bound stay in force. Dispatches do not take
    // this path and build theirs each time.
    if (gfx && skip_begin(ex, info, d)) return;
    desc_bind_build(ex, info, d, nb, gfx);
}

namespace {

// Works in two passes: first it makes a payload for each descriptor, in binding order, then it
// pushes or binds each set. Keeping them apart lets the second pass compare a set's whole payload
// with the last one and record nothing when they are equal.
void desc_bind_build(VkExec* ex, const VkPipeInfo* info, DrawCtx* d, uint32_t nb, bool gfx) {
    const int nsets = info->n_sets >= 2 ? 2 : 1;
    // lo and hi bound the bindings of each set, and set 0's must come first in the list. Five
    // bindings with three in set 0 give 0 to 3 and 3 to 5. With a single set, the range of set 1
    // is empty.
    uint32_t lo[2] = {0, nb}, hi[2] = {nb, nb};
    if (nsets == 2) {
        uint32_t k = 0;
        while (k < nb && info->bindings[k].set == 0) k++;
        hi[0] = lo[1] = k;
    }
    bool need_w = false;
    // Write records are made only if some set that has bindings lacks a template.
    for (int s = 0; s < nsets; s++)
        if (hi[s] > lo[s] && !info->tpl[s]) need_w = true;
    // first counts descriptors where lo counts bindings, and arrays make them differ. With counts
    // 1, 4 and 1 and the last binding in set 1, lo[1] is 2 but first[1] is 5.
    uint32_t first[2] = {0, 0}, total = 0;
    const int twin0 = tls_twin;
    if (!gfx) tls_twin = 1;  // a dispatch's compare sampling of colour depth copies uses twins
    for (uint32_t i = 0; i < nb; i++) {
        const VkPipeBinding& b = info->bindings[i];
        if (nsets == 2 && i == lo[1]) first[1] = total;
        const uint32_t cnt = b.count ? b.count : 1;
        const uint32_t at = total;
        total += cnt;
        if (total > (uint32_t)DESC_MAX) rt_fatal("vk: %u descriptors exceed the replay's %d", total, DESC_MAX);
        if (b.kind > 4) rt_fatal("vk: binding %u has an unknown kind %d", i, (int)b.kind);
        const int stage = nvn_stage_of(b.stage);
        const GfxShaderRes* r = b.res;
        VkDescSlot* p = d->bind_d + at;
        // Payloads are compared byte by byte later, so bytes that no field covers must be zero.
        memset(p, 0, sizeof(VkDescSlot) * cnt);
        switch (b.kind) {
        case 0:
            for (uint32_t k = 0; k < cnt; k++) p[k].buffer = ubo_info(ex, stage, (r ? r->slot : 0) + (int)k);
            break;
        case 1: {
            static const GfxShaderRes none = {};
            const VkDescriptorBufferInfo bi = ssbo_info(ex, stage, r ? r : &none, r ? r->flags & 1 : 0);
            // All elements of an array binding get the same buffer.
            for (uint32_t k = 0; k < cnt; k++) p[k].buffer = bi;
            break;
        }
        case 4: {
            BoundState& B = d->B;
            float in[3];
            support_inputs(ex, in);
            // The same two-step comparison as for the c0 bank: new inputs that produce the same
            // block keep its buffer and offset.
            if (!B.sup_valid || memcmp(in, B.sup_in, sizeof in)) {
                memcpy(B.sup_in, in, sizeof in);
                uint8_t blk[DESC_SUPPORT_BYTES];
                support_fill(blk, in[0], in[1], in[2]);
                if (!B.sup_valid || memcmp(blk, B.support, sizeof blk)) {
                    uint8_t* m = scratch(ex, DESC_SUPPORT_BYTES, &B.sup_buf, &B.sup_off);
                    memcpy(m, blk, sizeof blk);
                    memcpy(B.support, blk, sizeof blk);
                    B.sup_valid = 1;
                }
            }
            p[0].buffer = {B.sup_buf, B.sup_off, DESC_SUPPORT_BYTES};
            break;
        }
        default:
            if (texel_type(b.type)) {
                // Texel buffers are not replayed: the zero view, or the sink when the shader writes.
                const bool sink = b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER && r && (r->flags & 1);
                for (uint32_t k = 0; k < cnt; k++) {
                    p[k].view = sink ? SINK.view : Z.zview;
                    if (need_w) d->bind_bv[at + k] = p[k].view;
                }
                break;
            }
            vk_texture_lock();
            for (uint32_t k = 0; k < cnt; k++) {
                int slot = r && r->slot >= 0 ? r->slot + (int)k : -1;
                // An array without a fixed slot derives it from the handle, 8 bytes per element
                // starting at byte 32. Handle 8 with k = 2 gives 32 + 16 - 32 = 16, slot 2.
                // Smaller handles wrap to a huge unsigned value and end as -1, like anything past
                // slot 31.
                if (cnt > 1 && r && r->slot < 0) {
                    const uint32_t off = 4u * r->handle + 8u * k - 32u;
                    slot = off < 256 ? (int)(off / 8) : -1;
                }
                // The handle stays 0 for a slot outside the table, and tex_info still supplies a
                // descriptor for it.
                uint64_t h = 0;
                if (b.kind == 3 && slot >= 0 && slot < 32) h = ex->img[stage][slot];
                else if (b.kind == 2 && slot >= 0 && slot < 128) h = ex->tex[stage][slot];
                VkDescriptorImageInfo ii;
                tex_info(ex, r, h, b.kind == 3, r ? r->separate : 0, &ii);
                // Fields are copied one by one and the layout is widened to 64 bits, so the
                // structure's padding cannot bring stray bytes into the comparison.
                p[k].image.sampler = ii.sampler;
                p[k].image.imageView = ii.imageView;
                p[k].w[2] = (uint64_t)(uint32_t)ii.imageLayout;
            }
            vk_texture_unlock();
            break;
        }
        if (need_w) {
            VkWriteDescriptorSet& w = d->bind_w[i];
            memset(&w, 0, sizeof w);
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstBinding = b.binding;
            w.descriptorCount = cnt;
            w.descriptorType = b.type;
            // The payload slots double as Vulkan's info arrays, being 24 bytes each like the
            // buffer and image structures. Texel views are plain handles that must lie side by
            // side, hence the separate array.
            if (b.kind == 0 || b.kind == 1 || b.kind == 4) w.pBufferInfo = &p[0].buffer;
            else if (texel_type(b.type)) w.pTexelBufferView = &d->bind_bv[at];
            else w.pImageInfo = &p[0].image;
        }
    }
    tls_twin = twin0;
    // The loop does not reach an empty set 1, so its start is set here; otherwise set 0 would
    // count no descriptors.
    if (nsets == 2 && lo[1] == nb) first[1] = total;
    const VkCommandBuffer cb = ex->cb;
    BoundState& B = d->B;
    bool set1_first = false;
    // Sets bound or pushed under another layout are not relied on, so both are bound again.
    // Dispatches leave this state alone because they have a bind point of their own.
    if (gfx && info->layout != B.ds_layout) {
        B.ds_layout = info->layout;
        B.ds_bound[0] = B.ds_bound[1] = VK_NULL_HANDLE;
        B.ds_pushed[0] = B.ds_pushed[1] = 0;
        if (nsets == 2 && vk_ctx()->validation) {
            // The validation layer wants every set of the layout bound, an empty one too.
            set1_first = true;
            if (hi[1] == lo[1]) {
                const VkDescriptorSet e = alloc_set(ex, info->set_layout1);
                rc_vkCmdBindDescriptorSets(cb, info->bind_point, info->layout, 1, 1, &e, 0, nullptr);
                B.ds_bound[1] = e;
                B.ds_pushed[1] = 0;
                d->RS.cmds++;
            }
        }
    }
    for (int step = 0; step < nsets; step++) {
        // Under validation set 1 goes first after a layout change, so that it is in place before a
        // push to set 0.
        const int s = set1_first ? 1 - step : step;
        // An empty set 1 needs no work, nor does an empty pushed set 0. A set 0 that is bound
        // rather than pushed goes on even when empty.
        if (hi[s] == lo[s] && (s == 1 || (s == 0 ? info->push : info->push1))) continue;
        const uint32_t npay = (s == 0 ? (nsets == 2 ? first[1] : total) : total - first[1]);
        const uint32_t bytes = 24 * npay;
        const VkDescSlot* data = d->bind_d + first[s];
        VkWriteDescriptorSet* w = d->bind_w + lo[s];
        const uint32_t nw = hi[s] - lo[s];
        const VkDescriptorSetLayout sl = s == 0 ? info->set_layout : info->set_layout1;
        if (s == 0 ? info->push : info->push1) {
            const bool skip_on = gfx && push_skip_on();
            // The push is left out when the same bytes were the last ones pushed to this set and
            // neither a layout change nor a bound set has replaced them since.
            if (skip_on && bytes && B.ds_pushed[s] && d->DS.pn[s] == bytes && !memcmp(d->DS.psig[s], data, bytes)) {
                d->BS.push_skip++;
                continue;
            }
            if (info->tpl[s]) rec_push_tpl(vk_pipeline_push_tpl_fn(), cb, info->tpl[s], info->layout, (uint32_t)s, data, bytes);
            else rec_push(vk_pipeline_push_fn(), cb, info->bind_point, info->layout, (uint32_t)s, nw, w);
            d->BS.push++;
            d->RS.cmds++;
            if (gfx) {
                // A push replaces the set bound at this index, so a later draw that uses a real
                // set must bind it again.
                B.ds_bound[s] = VK_NULL_HANDLE;
                B.ds_pushed[s] = skip_on ? 1 : 0;
                if (skip_on) {
                    d->DS.pn[s] = bytes;
                    memcpy(d->DS.psig[s], data, bytes);
                }
            }
            continue;
        }
        // A dispatch writes a new set each time and leaves the remembered sets as they are, since
        // those describe the graphics side.
        if (!gfx) {
            const VkDescriptorSet set = write_set(ex, info, s, sl, data, w, nw);
            rc_vkCmdBindDescriptorSets(cb, info->bind_point, info->layout, (uint32_t)s, 1, &set, 0, nullptr);
            d->RS.cmds++;
            continue;
        }
        VkDescriptorSet set;
        // Equal layout and payload bytes mean the last set already holds these descriptors. A
        // difference takes a new set rather than an update, because recorded commands may still
        // use the old one.
        if (B.ds_last[s] && B.ds_last_layout[s] == sl && d->DS.n[s] == bytes && !memcmp(d->DS.sig[s], data, bytes)) {
            set = B.ds_last[s];
            d->BS.set_reuse++;
        } else {
            set = write_set(ex, info, s, sl, data, w, nw);
            B.ds_last[s] = set;
            B.ds_last_layout[s] = sl;
            d->DS.n[s] = bytes;
            memcpy(d->DS.sig[s], data, bytes);
            d->BS.set_new++;
            d->RS.cmds++;
        }
        // A reused set that is still bound needs no command at all.
        if (B.ds_bound[s] != set) {
            rc_vkCmdBindDescriptorSets(cb, info->bind_point, info->layout, (uint32_t)s, 1, &set, 0, nullptr);
            B.ds_bound[s] = set;
            B.ds_pushed[s] = 0;
            d->RS.cmds++;
        }
    }
    // Hands the finished payloads to the skip code, which the next draw asks through skip_begin.
    if (gfx) skip_end(ex, info, d->bind_d, total);
    ex->recorded += 1;
}

}  // namespace

// ---- stand-ins of the snapshot and draw code ----

// The snapshot of this submission's uniform ranges (vk_usnap).
int ub_snap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out) {
    return vk_usnap_find(addr, n, align, out);
}

const void* ub_snap_bytes(uint64_t addr, uint64_t n) { return vk_usnap_bytes(addr, n); }

void ub_snap_drop(uint64_t addr, uint64_t n) {
    DrawCtx* d = dc_cur();
    // The main state drops the snapshot at once; a slice puts the range on its own list instead.
    if (!d->slice) {
        vk_usnap_drop(addr, n);
        return;
    }
    // Slices only look snapshots up (their view ends at the pass start anyway).
    auto& q = d->drops;
    // Each range takes two entries, address then size, so the first capacity of 64 holds 32
    // ranges.
    if (q.n + 2 > q.cap) {
        const uint32_t cap = q.cap ? q.cap * 2 : 64;
        uint64_t* r = (uint64_t*)realloc(q.r, sizeof(uint64_t) * cap);
        if (!r) rt_fatal("vk: out of memory");
        q.r = r, q.cap = cap;
    }
    q.r[q.n++] = addr;
    q.r[q.n++] = n;
}

void ub_write_order(VkExec*, uint64_t, uint64_t) {}
