// The descriptor build skip (part of the draw code): a graphics build of bind_resources is skipped
// when nothing it reads changed since the same thread's previous build. Per layout a list of the
// binding slots of the replay state its descriptors depend on is made once; per build a signature
// of the global generations, the pass inputs, the addresses read from guest memory, the overlay
// serials and the bytes of those slots. A skipped build reports the memory traffic the build
// reported (count_use recorded it), so the census stays exact. The check mode builds anyway and
// stops the process when a skip would have been wrong.
//
// State in the calling thread's draw context (each recording thread has its own); lists are made by
// the context that first meets a layout and kept for the process.
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/cfg.h"
#include "gpu/pipe/gfx_shader.h"
#include "base/log.h"
#include "nvn/nvn_records.h"
#include "platform/platform.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/replay/vk_exec_ub.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/mem/vk_res_gen.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_usnap.h"

namespace {

typedef unsigned long long ull;

constexpr uint32_t BODY_MAX = 73728;
constexpr int RS_CNT = 12, RS_HDR = 24, RS_PTRS = 4;

typedef std::unordered_map<const VkPipeInfo*, RsList*> RsLists;

static_assert(sizeof(RsState::h) == sizeof(uint64_t) * RS_HDR && sizeof(RsState::body) == BODY_MAX);
static_assert(sizeof(RsState::cnt) == sizeof(RsCount) * RS_CNT && sizeof(RsState::ck) == sizeof(VkDescSlot) * DESC_MAX);
constexpr int RS_TMP = (int)(sizeof(DrawCtx::rs_tmp) / sizeof(RsRange));

// Appends [off, off + len) to the list being made, merged with the previous range when it starts
// where that one ends.
void add(DrawCtx* c, int* n, bool* stop, size_t off, size_t len) {
    if (*n && c->rs_tmp[*n - 1].off + c->rs_tmp[*n - 1].len == off) {
        c->rs_tmp[*n - 1].len += (uint32_t)len;
        return;
    }
    if (*n == RS_TMP) {
        *stop = true;
        return;
    }
    c->rs_tmp[(*n)++] = RsRange{(uint32_t)off, (uint32_t)len};
}

RsList* make_list(DrawCtx* c, const VkPipeInfo* info) {
    RsList* l = (RsList*)calloc(1, sizeof(RsList));
    if (!l) rt_fatal("vk: out of memory");
    int n = 0;
    bool stop = false;
    uint32_t total = 0;
    const int nb = info->n_bindings > 0 ? info->n_bindings : 0;
    for (int i = 0; i < nb && !stop; i++) {
        const VkPipeBinding& b = info->bindings[i];
        const uint32_t cnt = b.count ? b.count : 1;
        total += cnt;
        if (total > (uint32_t)DESC_MAX) {
            stop = true;
            break;
        }
        const int t = desc_nvn_stage(b.stage);
        const GfxShaderRes* r = b.res;
        switch (b.kind) {
        case GFX_RES_UBO:
            for (uint32_t k = 0; k < cnt && r; k++) {
                const int slot = r->slot + (int)k;
                if (slot == 0 && desc_fix_c0()) {
                    add(c, &n, &stop, offsetof(VkExec, ssbo) + sizeof(p_bind_buf) * 16 * (size_t)t, sizeof(p_bind_buf) * 16);
                    l->c0 = 1;
                } else if (slot >= 3 && slot <= 20) {
                    add(c, &n, &stop, offsetof(VkExec, ubo) + sizeof(p_bind_buf) * (18 * (size_t)t + (size_t)(slot - 3)),
                        sizeof(p_bind_buf));
                }
            }
            break;
        case GFX_RES_SSBO:
            if (!r) break;
            if (r->cbuf_slot >= 3 && r->cbuf_slot <= 20) {
                add(c, &n, &stop, offsetof(VkExec, ubo) + sizeof(p_bind_buf) * (18 * (size_t)t + (size_t)(r->cbuf_slot - 3)),
                    sizeof(p_bind_buf));
                if (l->np == RS_PTRS) {
                    stop = true;
                    break;
                }
                l->p[l->np++] = RsPtr{t, r};
            } else if (r->cbuf_slot == 0 && (t == 0 || t == 1)) {
                const uint32_t base = vk_c0_ssbo_base(t), at = 4u * r->handle;
                if (at >= base && at < base + 256 && (at - base) % 16 == 0)
                    add(c, &n, &stop, offsetof(VkExec, ssbo) + sizeof(p_bind_buf) * (16 * (size_t)t + (at - base) / 16),
                        sizeof(p_bind_buf));
            }
            break;
        case 4: l->sup = 1; break;
        default:
            if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)
                break;
            for (uint32_t k = 0; k < cnt; k++) {
                int slot = r && r->slot >= 0 ? r->slot + (int)k : -1;
                if (cnt > 1 && r && r->slot < 0) {
                    const uint32_t off = 4u * r->handle + 8u * k - 32u;
                    slot = off < 256 ? (int)(off / 8) : -1;
                }
                if (b.kind == GFX_RES_IMG && slot >= 0 && slot < 32)
                    add(c, &n, &stop, offsetof(VkExec, img) + 8 * (32 * (size_t)t + (size_t)slot), 8);
                else if (b.kind == GFX_RES_TEX && slot >= 0 && slot < 128)
                    add(c, &n, &stop, offsetof(VkExec, tex) + 8 * (128 * (size_t)t + (size_t)slot), 8);
            }
            break;
        }
    }
    uint32_t bytes = 0;
    for (int i = 0; i < n; i++) bytes += c->rs_tmp[i].len;
    l->n = n;
    l->bytes = bytes;
    l->ok = !stop && bytes <= BODY_MAX;
    if (n) {
        l->r = (RsRange*)malloc(sizeof(RsRange) * (size_t)n);
        if (!l->r) rt_fatal("vk: out of memory");
        memcpy(l->r, c->rs_tmp, sizeof(RsRange) * (size_t)n);
    }
    return l;
}

// The support buffer's inputs as two words (support_inputs): the pass size's two floats, and
// the point size's bits.
void support_words(const VkExec* ex, uint64_t* size, uint64_t* point) {
    float in[3];
    support_inputs(ex, in);
    memcpy(size, in, 8);
    uint32_t bits;
    memcpy(&bits, &in[2], 4);
    *point = bits;
}

uint64_t fnv(uint64_t h, uint64_t v) { return h * 0x100000001b3ull ^ v; }

// The overlay word: every bound uniform or storage record in the list's ranges, and every pointer
// read, folded with the serial of the newest overlay over it.
uint64_t overlay_word(const VkExec* ex, const RsList* l, const uint64_t* ptrs) {
    if (!ov_active()) return 0;
    uint64_t h = 0;
    const uint8_t* base = (const uint8_t*)ex;
    const size_t ubo0 = offsetof(VkExec, ubo), ssbo0 = offsetof(VkExec, ssbo), bufs_end = ssbo0 + sizeof ex->ssbo;
    for (int i = 0; i < l->n; i++) {
        const RsRange& r = l->r[i];
        if (r.off < ubo0 || r.off >= bufs_end) continue;
        for (uint32_t at = r.off; at + sizeof(p_bind_buf) <= r.off + r.len; at += sizeof(p_bind_buf)) {
            p_bind_buf b;
            memcpy(&b, base + at, sizeof b);
            if (b.addr) h = fnv(h, ov_at(ex, b.addr, b.size ? b.size : 1));
        }
    }
    for (int i = 0; i < l->np; i++)
        if (ptrs[i]) h = fnv(h, ov_at(ex, ptrs[i], 1));
    return h;
}

int mode_read() {
    const char* v = cfg_word("KEZ_BIND_SKIP");
    const int m = !strcmp(v, "check") ? 2 : !strcmp(v, "0") ? 0 : 1;
    if (m != 1) rt_log("vk_exec: descriptor build skip %s", m == 2 ? "check" : "off");
    return m;
}

// The quick test's words: what the signature reads beside the bound slots, the resource
// generation first (taken before the generations the signature keeps), for lists that read no
// guest words and states with no feedback-loop targets. Held in registers and compared with the
// last draw's as they are made (no array stored and read back).
constexpr int RS_QUICK = 6;
static_assert(sizeof(RsState::q_w) == sizeof(uint64_t) * RS_QUICK);
struct QuickWords {
    uint64_t w[RS_QUICK];
};
inline QuickWords quick_words(const VkExec* ex, const DrawCtx* dc, const RsList* l) {
    QuickWords q;
    q.w[0] = vk_res_gen_now();
    q.w[1] = (uint64_t)(uintptr_t)ex->prog;
    q.w[2] = ex->prog ? ex->prog->serial : 0;
    q.w[3] = 0;
    q.w[4] = 0;
    if (l->sup) support_words(ex, &q.w[3], &q.w[4]);
    q.w[5] = l->c0 ? dc->c0_binst : 0;
    return q;
}

bool same_counts(const RsState* c) {
    if (c->ncnt != c->pncnt) return false;
    for (uint32_t i = 0; i < c->ncnt; i++)
        if (c->cnt[i].cls != c->pcnt[i].cls || c->cnt[i].use != c->pcnt[i].use || c->cnt[i].bytes != c->pcnt[i].bytes)
            return false;
    return true;
}

}  // namespace

int bind_skip_on() {
    static int on = -1;
    int x = __atomic_load_n(&on, __ATOMIC_RELAXED);
    if (x < 0) {
        static PlatOnce once;
        plat_once(&once, [](void* p) { *(int*)p = mode_read(); }, &on);
        x = __atomic_load_n(&on, __ATOMIC_RELAXED);
    }
    return x;
}

const RsList* rs_list(const VkExec*, const VkPipeInfo* info) {
    DrawCtx* c = dc_cur();
    if (c->rs_last == info && c->rs_last_l) return (const RsList*)c->rs_last_l;
    if (!c->rs_lists) {
        c->rs_lists = new (std::nothrow) RsLists();
        if (!c->rs_lists) rt_fatal("vk: out of memory");
    }
    RsLists& lists = *(RsLists*)c->rs_lists;
    auto it = lists.find(info);
    RsList* l = it != lists.end() ? it->second : nullptr;
    if (!l) {
        l = make_list(c, info);
        lists.emplace(info, l);
    }
    c->rs_last = info;
    c->rs_last_l = l;
    return l;
}

int bind_sig(const VkExec* ex, const VkPipeInfo* info) {
    DrawCtx* dc = dc_cur();
    RsState* c = &dc->RS;
    const RsList* l = rs_list(ex, info);
    uint64_t w[RS_HDR];
    uint32_t n = 0;
    w[n++] = (uint64_t)(uintptr_t)info;
    w[n++] = (uint64_t)(uintptr_t)ex->prog;
    w[n++] = ex->prog ? ex->prog->serial : 0;
    w[n++] = (uint64_t)vk_texture_slots_gen() << 32 | vk_texture_epoch();
    w[n++] = (uint64_t)vk_sampler_gen() << 32 | (uint32_t)ex->nfbl;
    w[n++] = vk_mem_gen() + vk_usnap_gen();
    for (int i = 0; i < ex->nfbl && i < 9; i++) w[n++] = (uint64_t)(uintptr_t)ex->fbl_img[i];
    if (l->sup) {
        support_words(ex, &w[n], &w[n + 1]);
        n += 2;
    }
    if (l->c0) w[n++] = dc->c0_binst;
    uint64_t ptrs[RS_PTRS] = {};
    for (int i = 0; i < l->np && n < RS_HDR; i++) w[n++] = ptrs[i] = ubo_ptr(ex, l->p[i].st, l->p[i].res);
    // At most 6 + 9 + 2 + 1 + 4 words before the overlay word: 23.
    w[n++] = overlay_word(ex, l, ptrs);
    uint64_t diff = n != c->hn;
    for (uint32_t i = 0; i < n; i++) diff |= w[i] ^ (i < c->hn ? c->h[i] : 0);
    if (diff) {
        memcpy(c->h, w, sizeof(uint64_t) * n);
        c->hn = n;
    }
    const int mode = bind_skip_on();
    const uint64_t gen = dc->bind_gen;
    const bool same_place = c->info == info && c->gen == gen;
    bool changed = false;
    if (!same_place || mode == 2) {
        const uint8_t* base = (const uint8_t*)ex;
        uint32_t at = 0;
        for (int i = 0; i < l->n; i++) {
            const RsRange& r = l->r[i];
            if (memcmp(c->body + at, base + r.off, r.len)) {
                changed = true;
                memcpy(c->body + at, base + r.off, r.len);
            }
            at += r.len;
        }
        if (mode == 2 && same_place && changed)
            rt_fatal("vk_exec: descriptor build skip check: bound slots changed without a bind op");
        // A bind op moves the generation; only bytes that differ count: an identical rebind
        // keeps the skip (another layout differs in its header word already).
        c->info = info;
        c->gen = gen;
    }
    return !diff && !changed;
}

void count_use(int cls, int use, uint64_t n) {
    vk_mem_count(cls, use, n);
    RsState* c = &dc_cur()->RS;
    if (!c->rec) return;
    for (uint32_t i = 0; i < c->ncnt; i++)
        if (c->cnt[i].cls == cls && c->cnt[i].use == use) {
            c->cnt[i].bytes += n;
            return;
        }
    if (c->ncnt == RS_CNT) {
        c->cnt_over = 1;
        return;
    }
    c->cnt[c->ncnt++] = RsCount{cls, use, n};
}

int skip_begin(VkExec* ex, const VkPipeInfo* info, DrawCtx* d) {
    RsState* c = &d->RS;
    // The setting as this context last read it (read once a process).
    const int mode = c->on >= 0 ? c->on : (c->on = bind_skip_on());
    if (!mode) return 0;
    const RsList* l = d->rs_last == info && d->rs_last_l ? (const RsList*)d->rs_last_l : rs_list(ex, info);
    // The quick test: this context's last signature was this state's with this pipeline, no
    // resource setter ran since (bind ops also move bind_gen), and none of the generations, pass
    // or draw inputs it read moved. Guest words and overlays are read again by the signature.
    const int dm = dirty_mode(d);
    const bool can_quick = dm && l->ok && !l->np && !ex->nfbl && !d->OV.n;
    QuickWords q;
    bool quick = false;
    if (can_quick) {
        q = quick_words(ex, d, l);
        const uint64_t diff = (q.w[0] ^ c->q_w[0]) | (q.w[1] ^ c->q_w[1]) | (q.w[2] ^ c->q_w[2]) |
                              (q.w[3] ^ c->q_w[3]) | (q.w[4] ^ c->q_w[4]) | (q.w[5] ^ c->q_w[5]);
        quick = c->q_ok && c->q_ex == ex && !(ex->changed & VK_EXEC_CHG_RES) && c->info == info &&
                c->gen == d->bind_gen && c->hn && !diff;
    }
    ex->changed &= ~VK_EXEC_CHG_RES;
    int same = 0;
    if (quick && dm == 1 && mode == 1) {
        same = 1;
    } else if (!l->ok) {
        c->hn = 0;
        c->info = nullptr;
    } else {
        same = bind_sig(ex, info);
        if (quick && !same)
            rt_fatal("vk_exec: dirty-state check: the resource signature of a draw of program %llu changed with "
                     "nothing marked",
                     (ull)(ex->prog ? ex->prog->serial : 0));
    }
    c->q_ok = can_quick;
    c->q_ex = ex;
    if (can_quick && !quick) memcpy(c->q_w, q.w, sizeof q.w);
    c->would_skip = c->res_valid && same;
    if (mode == 1 && c->would_skip) {
        for (uint32_t i = 0; i < c->ncnt; i++) vk_mem_count(c->cnt[i].cls, c->cnt[i].use, c->cnt[i].bytes);
        d->BS.bind_skip++;
        ex->recorded += 1;
        return 1;
    }
    c->res_valid = 0;
    if (mode == 2) {
        memcpy(c->pcnt, c->cnt, sizeof c->cnt);
        c->pncnt = c->ncnt;
    }
    c->rec = 1;
    c->volatile_ = 0;
    c->ncnt = 0;
    c->cnt_over = 0;
    c->cmds = 0;
    return 0;
}

void skip_end(VkExec* ex, const VkPipeInfo* info, const VkDescSlot* payloads, uint32_t n) {
    const int mode = bind_skip_on();
    if (!mode) return;
    DrawCtx* d = dc_cur();
    RsState* c = &d->RS;
    c->rec = 0;
    bool pushed_kept = true;
    for (int s = 0; s < (info->n_sets >= 2 ? 2 : 1); s++) {
        const int push = s ? info->push1 : info->push;
        bool has = false;
        for (int i = 0; i < info->n_bindings; i++)
            if (info->n_sets < 2 ? s == 0 : info->bindings[i].set == s) has = true;
        if (push && has && !d->B.ds_pushed[s]) pushed_kept = false;
    }
    c->res_valid = !c->volatile_ && !c->cnt_over && c->hn && pushed_kept;
    if (mode == 2) {
        if (c->would_skip) {
            const bool same_payloads = c->ckn == n && !memcmp(c->ck, payloads, sizeof(VkDescSlot) * n);
            const char* what = c->cmds            ? "descriptor commands"
                               : !same_payloads   ? "other writes"
                               : !same_counts(c)  ? "other census counts"
                                                  : nullptr;
            if (what)
                rt_fatal("vk_exec: descriptor build skip check: a draw of program %llu with the inputs of the previous one "
                         "gets %s",
                         (ull)(ex->prog ? ex->prog->serial : 0), what);
            d->BS.bind_skip++;
        }
        c->ckn = n <= (uint32_t)DESC_MAX ? n : 0;
        memcpy(c->ck, payloads, sizeof(VkDescSlot) * c->ckn);
    }
}
