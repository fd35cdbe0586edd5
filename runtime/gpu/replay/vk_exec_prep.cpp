// Draw preparation and shader lookup of the draw code. prepare_draw decides whether a draw can be
// recorded, opens its pass, finds its shaders and graphics pipeline (waiting for a building one
// only within the frame's budgets), binds the pipeline, records the dynamic and fixed-function
// state and has descriptors and vertex buffers bound. shader_for finds the translation of a
// program stage that fits the current bindings, with memos in the thread's draw context.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "gpu/device/vk_hooks.h"
#include "nvn/gfx.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "base/perf.h"
#include "platform/platform.h"
#include "base/hooks.h"
#include "base/rt.h"
#include "gpu/device/vk_draw_crumbs.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "gpu/replay/vk_exec_par.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_xfer.h"

namespace {

typedef unsigned long long ull;

// The primitive value for which prepare_draw insists on both tessellation stages. A draw with this
// value is dropped when either stage is absent or failed.
constexpr int NVN_PRIM_PATCHES = 14;
// Odd multiplier of the table hashes here. The users shift the product right and keep its upper
// bits, since the low bits of a product depend only on the low bits of the key.
constexpr uint64_t MIX = 0x9e3779b97f4a7c15ull;

std::atomic<int> n_novs{0}, logged_vm{0}, logged_tess{0}, wait_logs{0}, n_failed{0};
// Draws skipped while their pipeline was building: entry 1 counts depth-only passes, entry 0 the
// others.
std::atomic<uint64_t> skipped[2];
std::atomic<uint64_t> last_log{0};
// Settings read at first use: -1 stands for not read yet, so a stored value has to be 0 or more.
// Threads that meet at the first read may each read the setting and store what they got.
std::atomic<int> skip_mode{-1}, geometry{-1}, tess{-1}, shadow_wait{-1}, oneshot_budget_ms{-1};
std::atomic<int> skip_init{0};
std::atomic<int> bind_stats{-1};
char skip_vs[64];
std::atomic<int> viewports_logged{0};

// Interned pipeline infos: the pipeline module hands out copies; the draw code keeps one record
// per pipeline for the life of the process, so that its address can key per-pipeline caches.
PlatMutex info_lock = {};
// One slot of an open-addressed table. A null p marks a free slot and ends a probe, so a slot once
// filled must not be emptied on its own.
struct InfoSlot {
    VkPipeline p;
    VkPipeInfo* info;
};
// The table, its fill count and its capacity, which is 0 or a power of two because the probes wrap
// with a mask. All three are touched only under info_lock.
InfoSlot* infos;
uint32_t ninfos, cinfos;

// Returns the one lasting record for in.pipeline, copying the info at the first sight of that
// pipeline and ignoring the contents of later copies. Growing the table moves the slots but not
// the records they point to, so addresses handed out earlier stay good.
const VkPipeInfo* intern(const VkPipeInfo& in) {
    plat_mutex_lock(&info_lock);
    // Keeps the table at most half full, so that a probe always meets a free slot and ends. A
    // capacity of 0 also passes this test and gets the first 256 slots; with 128 pipelines stored,
    // 129 * 2 exceeds 256 and the table grows to 512.
    if ((ninfos + 1) * 2 > cinfos) {
        const uint32_t nc = cinfos ? cinfos * 2 : 256;
        InfoSlot* n = (InfoSlot*)calloc(nc, sizeof(InfoSlot));
        if (!n) rt_fatal("vk: out of memory");
        for (uint32_t i = 0; i < cinfos; i++) {
            if (!infos[i].p) continue;
            // The home slot depends on the capacity, so each entry is hashed again for the new
            // table. The shift and the mask must match those of the lookup below, or pipelines
            // already stored would not be found.
            uint32_t k = (uint32_t)(((uint64_t)(uintptr_t)infos[i].p * MIX) >> 40) & (nc - 1);
            while (n[k].p) k = (k + 1) & (nc - 1);
            n[k] = infos[i];
        }
        free(infos);
        infos = n;
        cinfos = nc;
    }
    uint32_t k = (uint32_t)(((uint64_t)(uintptr_t)in.pipeline * MIX) >> 40) & (cinfos - 1);
    while (infos[k].p && infos[k].p != in.pipeline) k = (k + 1) & (cinfos - 1);
    if (!infos[k].p) {
        VkPipeInfo* c = (VkPipeInfo*)malloc(sizeof(VkPipeInfo));
        if (!c) rt_fatal("vk: out of memory");
        *c = in;
        infos[k] = {in.pipeline, c};
        ninfos++;
    }
    const VkPipeInfo* r = infos[k].info;
    plat_mutex_unlock(&info_lock);
    return r;
}

// ---- settings ----

int pipe_skip_mode() {
    // Mode 0 is strict, 2 is fullscreen, and any other word gives 1. prepare_draw uses it twice: a
    // mode above 0 is passed on to the test for recently rendered targets, and a mode below 2 lets
    // nearly full-screen draws wait for their pipeline.
    int m = skip_mode.load(std::memory_order_relaxed);
    if (m >= 0) return m;
    const char* v = cfg_word("KEZ_PIPE_SKIP");
    m = !strcmp(v, "strict") || !strcmp(v, "0") ? 0 : !strcmp(v, "fullscreen") || !strcmp(v, "2") ? 2 : 1;
    // The exchange returns the old value, so of several threads arriving here only the one that
    // replaced -1 writes the log line.
    if (skip_mode.exchange(m) < 0) {
        static const char* const what[] = {"only draws into per-frame passes (KEZ_PIPE_SKIP=strict)",
                                           "draws into passes with a target the previous frame rendered",
                                           "those and full-screen draws (KEZ_PIPE_SKIP=fullscreen)"};
        rt_log("vk_exec: draws skipped while their pipeline builds: %s", what[m]);
    }
    return m;
}

// The default counts only at the first read. After that the cached answer is returned whatever def
// says, so callers sharing a cache variable should pass the same name and default.
int cached_bool(std::atomic<int>& c, const char* name, int def) {
    int v = c.load(std::memory_order_relaxed);
    if (v < 0) c.store(v = vk_draw_setting_bool(name, def), std::memory_order_relaxed);
    return v;
}

// The milliseconds that one-shot draws of a context may wait in one frame. prepare_draw turns them
// into nanoseconds when the frame changes and takes each wait off the remainder.
int budget_ms() {
    int v = oneshot_budget_ms.load(std::memory_order_relaxed);
    if (v >= 0) return v;
    v = (int)cfg_num("KEZ_ONESHOT_BUDGET_MS", 16, 0, 60000);
    oneshot_budget_ms.store(v, std::memory_order_relaxed);
    return v;
}

int shadow_wait_on() {
    int v = shadow_wait.load(std::memory_order_relaxed);
    if (v < 0) shadow_wait.store(v = rt_knob("SHADOW_WAIT", "1") != 0, std::memory_order_relaxed);
    return v;
}

// The text is written before the release store of the flag, so a thread whose acquire load sees 1
// also sees the finished text. An empty setting lowers the hook bit, after which prepare_draw no
// longer needs to call this.
const char* skip_vs_value() {
    if (!skip_init.load(std::memory_order_acquire)) {
        const char* v = cfg_get("KEZ_SKIP_VS");
        snprintf(skip_vs, sizeof skip_vs, "%s", v ? v : "");
        skip_init.store(1, std::memory_order_release);
        if (!skip_vs[0]) vk_draw_hooks_lower(VK_HOOK_SKIP_VS);
    }
    return skip_vs;
}

// ---- control sections ----

inline uint32_t u32_at(const uint8_t* p, uint32_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}

bool ctl_nvn2(const uint8_t* ctl) { return u32_at(ctl, 0) == NVN2_MAGIC && u32_at(ctl, 4) == NVN2_VERSION; }

// The NVN stage a control section (with its code) names, -1 for none.
int ctl_stage(const uint8_t* ctl, const uint8_t* code) {
    static const int8_t by_sph[16] = {-1, 0, 3, 4, 2, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    if (ctl_nvn2(ctl)) {
        const uint8_t kind = ctl[NVN2_STAGE_BYTE_AT];
        if (kind == 5) return 5;
        if (kind == 6 || kind == 7) return -1;
        // Four bits of the first code word, 10 to 13, pick the table entry. A word of 0x1400
        // shifted by 10 gives 5, and entry 5 is stage 1, the fragment stage of store_stage.
        return by_sph[u32_at(code, 0) >> 10 & 15];
    }
    const uint32_t s = u32_at(ctl, 1812);
    return s <= 5 ? (int)s : -1;
}

uint32_t ctl_len(const uint8_t* ctl) { return ctl_nvn2(ctl) ? u32_at(ctl, NVN2_CODE_LEN_AT) : u32_at(ctl, 1796); }

const uint8_t* stage_ctl(const prog_t* p, int slot) { return (const uint8_t*)p->sd[slot].control; }
const uint8_t* stage_code(const prog_t* p, int slot) { return (const uint8_t*)(uintptr_t)p->sd[slot].data; }

// Fills idx with the program slot holding each stage, -1 where there is none, and len with its
// code length. Slots lacking a control section or code are passed over. If two slots name the same
// stage, the first one is kept.
void scan_stages(const prog_t* p, int8_t idx[6], uint32_t len[6]) {
    for (int i = 0; i < 6; i++) idx[i] = -1, len[i] = 0;
    const uint32_t n = p->nstage < 6 ? p->nstage : 6;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* ctl = stage_ctl(p, (int)i);
        const uint8_t* code = stage_code(p, (int)i);
        if (!ctl || !code) continue;
        const int st = ctl_stage(ctl, code);
        if (st < 0 || st > 5 || idx[st] >= 0) continue;
        idx[st] = (int8_t)i;
        len[st] = ctl_len(ctl);
    }
}

// Translates a stage number of this code into the shader store's numbering. The two orders differ
// (stage 1 is the fragment stage, 3 and 4 are the tessellation stages), and whatever lies outside
// 0 to 4 is treated as compute.
int store_stage(int nvn) {
    static const int map[6] = {GFX_STAGE_VS, GFX_STAGE_FS, GFX_STAGE_GS, GFX_STAGE_TCS, GFX_STAGE_TES, GFX_STAGE_CS};
    return nvn >= 0 && nvn < 5 ? map[nvn] : GFX_STAGE_CS;
}

// ---- texture-type answers ----

uint8_t tex_type_of(int id) {
    view_t v;
    int hv = 0;
    const VkTexImage* img = vk_texture_by_id_locked(id, &v, &hv);
    if (!img) return 0;
    if (hv && v.set_target) return (uint8_t)vk_pipeline_tex_type(v.target);
    switch (img->view_type) {
    case VK_IMAGE_VIEW_TYPE_1D: return GFX_TEX_1D;
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY: return GFX_TEX_1D_ARRAY;
    case VK_IMAGE_VIEW_TYPE_3D: return GFX_TEX_3D;
    case VK_IMAGE_VIEW_TYPE_CUBE: return GFX_TEX_CUBE;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY: return GFX_TEX_CUBE_ARRAY;
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY: return img->samples >= 2 ? GFX_TEX_2D_MS_ARRAY : GFX_TEX_2D_ARRAY;
    default: return img->samples >= 2 ? GFX_TEX_2D_MS : GFX_TEX_2D;
    }
}

// The answers of one slot kind (textures or images) of a stage from AC, looked up where stale.
void slot_answers(DrawCtx* dc, int st, uint32_t mask, const uint64_t* bound, int image, uint8_t* out, bool* locked,
                  int check) {
    const uint32_t gen = vk_texture_slots_gen();
    for (int i = 0; i < 32; i++) {
        // A slot outside the mask leaves its out byte alone. shader_for clears the whole answer
        // struct beforehand, so such slots read 0 and do not tell two lookups apart.
        if (!(mask >> i & 1)) continue;
        AcSlot& a = dc->AC[st][i];
        const uint64_t h = bound[i];
        uint64_t& ah = image ? a.img : a.tex;
        uint64_t& tok = image ? a.itok : a.ttok;
        uint64_t& agen = image ? a.igen : a.tgen;
        uint8_t& type = image ? a.it : a.tt;
        // A token of 0 marks an entry that was never filled. Without that test a fresh entry,
        // whose handle is also 0, would pass for a known empty slot.
        bool current = ah == h && tok != 0;
        if (current && agen != gen) {
            // The low 20 bits of a handle are the texture's id. An empty slot has no texture to
            // ask, so it uses the constant token 1, which differs from the unfilled 0 and never
            // goes stale.
            const uint64_t now = h ? vk_texture_slot_token((int)(h & 0xfffff)) : 1;
            current = now == tok;
            // Noting the new generation lets the following draws skip the token comparison until
            // the generation moves again.
            if (current) agen = gen;
        }
        // In check mode a current answer is looked up as well and compared with the kept one; a
        // difference ends the program.
        if (!current || check) {
            // The lock is taken at the first slot that needs it and then held. The flag belongs to
            // the caller, so the texture pass and the image pass of shader_for share one lock, and
            // shader_for releases it. The miss counter therefore counts lookups that locked, not
            // slots.
            if (!*locked) {
                vk_texture_lock();
                *locked = true;
                dc->BS.ac_miss++;
            }
            const uint8_t t = h ? tex_type_of((int)(h & 0xfffff)) : 0;
            if (current && t != type)
                rt_fatal("vk_exec: kept texture types of stage %d slot %d differ from a lookup", st, i);
            if (!current) {
                ah = h;
                tok = h ? vk_texture_slot_token((int)(h & 0xfffff)) : 1;
                agen = gen;
                type = t;
            }
        }
        out[i] = type;
    }
}

uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Hashes the raw bytes of the answers, padding included, so the struct must be zeroed before its
// fields are set. The same holds for the memcmp that confirms a match in shader_for. Program
// serial and stage go into the seed.
uint64_t hash_answers(const GfxShaderAnswers& a, uint64_t serial, int st) {
    uint64_t h = mix64(serial * MIX + (uint64_t)st);
    const uint8_t* b = (const uint8_t*)&a;
    for (size_t i = 0; i < sizeof a; i += 8) {
        uint64_t w = 0;
        // The last step copies only the bytes that remain, into a word cleared beforehand. A
        // struct of 20 bytes would be read as 8, 8 and 4.
        memcpy(&w, b + i, sizeof a - i < 8 ? sizeof a - i : 8);
        h = mix64(h ^ w) * MIX;
    }
    return h;
}

// ---- the geometry shader's viewport mask ----

bool uses_viewport_mask(const GfxShader* gs) {
    // Walks the SPIR-V module one instruction at a time and answers true for the viewport-mask
    // capability or for a decoration naming the viewport-mask built-in. A shader with no words to
    // read counts as not using it.
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(gs, &n);
    if (!w) return false;
    // A SPIR-V module starts with a header of five words. After that, the first word of each
    // instruction holds its length in words in the upper half and its opcode in the lower half.
    for (uint64_t i = 5; i < n;) {
        const uint32_t wc = w[i] >> 16, opc = w[i] & 0xffff;
        // A length of 0 would keep the loop on the same word for ever, and one that passes the end
        // would let the tests below read outside the module.
        if (!wc || i + wc > n) break;
        if (opc == 17 && wc == 2 && w[i + 1] == 5255) return true;
        if (opc == 71 && wc >= 4 && w[i + 2] == 11 && w[i + 3] == 5253) return true;
        i += wc;
    }
    return false;
}

// The (program, stage) pairs whose failed shader was said: each once (its draws fail at every
// frame), the first FAILED_SAID of them. Replay threads race here: a slot is taken by its CAS.
constexpr int FAILED_SAID = 24;
std::atomic<uint64_t> failed_said[FAILED_SAID];

}  // namespace

// True for the one caller that should report this failure. Slots are filled from the front and
// never freed, so a free slot reached first proves that the key is not stored yet. Once the slots
// are taken by other keys the answer is false, and further failures stay unreported.
bool vk_draw_first_shader_failure(uint64_t serial, int stage) {
    const uint64_t key = serial << 3 | (uint64_t)(stage & 7) | 1ull << 63;  // never 0, a free slot
    for (std::atomic<uint64_t>& slot : failed_said) {
        uint64_t v = slot.load(std::memory_order_acquire);
        // The weak exchange may fail for no reason, leaving v at 0, so it is tried again. If
        // another thread took the slot, v now holds that thread's key: the same key ends the
        // search below with false, a different one moves on to the next slot.
        while (!v)
            if (slot.compare_exchange_weak(v, key, std::memory_order_acq_rel)) return true;
        if (v == key) return false;
    }
    return false;
}

namespace {

void log_novs(const VkExec* ex) {
    const int n = ++n_novs;
    // The first six are logged, then only counts that are powers of two: 7 & 6 is not 0 and stays
    // silent, while 8, 16 and 32 pass.
    if (n > 6 && (n & (n - 1))) return;
    const prog_t* p = ex->prog;
    char text[256];
    int len = snprintf(text, sizeof text, "program %llu, %u stages:", (ull)p->serial, p->nstage);
    for (uint32_t i = 0; i < p->nstage && i < 6 && len < 208; i++) {
        const uint8_t* ctl = stage_ctl(p, (int)i);
        const uint8_t* code = stage_code(p, (int)i);
        const int k = snprintf(text + len, sizeof text - (size_t)len, " [%s stage %d data %p sph %#x]",
                               ctl && ctl_nvn2(ctl) ? "nvn2" : "nvn1", ctl && code ? ctl_stage(ctl, code) : -1,
                               (const void*)code, code ? u32_at(code, 0) : 0u);
        // snprintf returns the length it wanted to write, not what fitted. Adding that length
        // would move len past the buffer, so a cut entry ends the list; the text is still
        // terminated.
        if (k < 0 || (size_t)k >= sizeof text - (size_t)len) break;
        len += k;
    }
    rt_log("[RED] vk_exec: a draw without a vertex stage skipped (%d so far): %s", n, text);
}

void dropped(VkExec* ex) { vk_draw_oq_dropped(ex); }

// The one-entry memo of the last draw's vertex and fragment shaders.
void memo_key(const VkExec* ex, MemoKey* k) {
    k->prog = ex->prog;
    k->serial = ex->prog ? ex->prog->serial : 0;
    k->gen = vk_texture_slots_gen();
    k->tex_serial = ex->tex_serial;
    for (int s = 0; s < 2; s++) {
        memcpy(k->tex[s], ex->tex[s], sizeof k->tex[s]);
        memcpy(k->img[s], ex->img[s], sizeof k->img[s]);
    }
    memcpy(k->color_fmt, ex->pipe.color_fmt, sizeof k->color_fmt);
    memcpy(k->vattr, ex->pipe.vattr, sizeof k->vattr);
}

// Compares the cheap parts first: program, serial and texture generation, then attributes and
// formats unless the change bits vouch for them, and the binding tables last.
bool memo_hit(DrawCtx* dc, const VkExec* ex) {
    MemoKey& k = dc->SM.k;
    if (!dc->SM.valid || k.prog != ex->prog || k.serial != ex->prog->serial || k.gen != vk_texture_slots_gen())
        return false;
    // The attributes and targets' formats were the key's at this state's last draw and no setter
    // of theirs ran since: they need no comparing.
    const int dm = dirty_mode(dc);
    const bool kept = dm && dc->SM.ex == ex && !(ex->changed & (VK_EXEC_CHG_PROG | VK_EXEC_CHG_VINPUT | VK_EXEC_CHG_TARGETS));
    // Mode 2 compares even where the change bits say nothing moved, and stops the program if the
    // bytes disagree, which would mean a setter that did not mark its group.
    if (!kept || dm == 2) {
        const bool same = !memcmp(k.vattr, ex->pipe.vattr, sizeof k.vattr) &&
                          !memcmp(k.color_fmt, ex->pipe.color_fmt, sizeof k.color_fmt);
        if (kept && !same)
            rt_fatal("vk_exec: dirty-state check: the shader memo's attributes or formats changed with no group marked");
        if (!same) return false;
    }
    dc->SM.ex = ex;
    // An equal serial spares the comparison of the binding tables. With a new serial the tables
    // are compared by content, so binding the same textures again is still a hit, and the new
    // serial is adopted for the next draw.
    if (k.tex_serial == ex->tex_serial) return true;
    for (int s = 0; s < 2; s++)
        if (memcmp(k.tex[s], ex->tex[s], sizeof k.tex[s]) || memcmp(k.img[s], ex->img[s], sizeof k.img[s]))
            return false;
    k.tex_serial = ex->tex_serial;
    return true;
}

// Finds the vertex and fragment shaders, from the memo if it fits. mid receives one bit each for
// stages 2, 3 and 4, in the order in which prepare_draw tests them with the MID_ masks. A memo hit
// always means a vertex stage is present and nothing is pending.
void shaders_of(VkExec* ex, DrawCtx* dc, const GfxShader** vs, const GfxShader** fs, int* has_vs, int* has_fs,
                uint32_t* mid, int* pend) {
    const int on = shader_memo_on(dc);
    if (on && memo_hit(dc, ex)) {
        *vs = dc->SM.vs, *fs = dc->SM.fs, *has_fs = dc->SM.has_fs, *mid = dc->SM.mid, *has_vs = 1, *pend = 0;
        // Check mode repeats both lookups on a hit; a different shader, or one that is still
        // building, ends the program.
        if (on == 2) {
            int p0 = 0, p1 = 0, pr = 0, pf = 0;
            const GfxShader* v = shader_for(ex, 0, &pr, &p0, 0);
            const GfxShader* f = shader_for(ex, 1, &pf, &p1, 0);
            if (v != *vs || f != *fs || p0 || p1)
                rt_fatal("vk_exec: shader memo of program %llu differs from the lookup", (ull)ex->prog->serial);
        }
        return;
    }
    // Cleared before the lookups, so that a pending or failed shader leaves no older entry to be
    // matched by the next draw.
    dc->SM.valid = 0;
    dc->SM.ex = nullptr;
    int p0 = 0, p1 = 0;
    *vs = shader_for(ex, 0, has_vs, &p0, 0);
    *fs = shader_for(ex, 1, has_fs, &p1, 0);
    *pend = p0 || p1;
    const uint8_t* c;
    const uint8_t* d;
    uint32_t l;
    *mid = (uint32_t)find_stage(ex->prog, 2, &c, &d, &l) | (uint32_t)find_stage(ex->prog, 3, &c, &d, &l) << 1 |
           (uint32_t)find_stage(ex->prog, 4, &c, &d, &l) << 2;
    // Only a complete answer is kept: a vertex shader, nothing pending, and a fragment shader
    // unless the program has no such stage. Keeping a pending answer would hide the shader once it
    // is built.
    if (on && *vs && !*pend && (*fs || !*has_fs)) {
        memo_key(ex, &dc->SM.k);
        dc->SM.vs = *vs, dc->SM.fs = *fs, dc->SM.has_fs = *has_fs, dc->SM.mid = *mid, dc->SM.valid = 1;
        dc->SM.ex = ex;
    }
}

// Whether the device can draw several viewports in one pass.
bool multi_viewport() {
    const VkCtx* c = vk_ctx();
    return c && (c->has_viewport_array2 || c->use_multi_viewport_shadows);
}

// The draw hooks that have work at a draw now, from each module's own state (check mode): bits of
// settings not read yet count as due. The queries are the replay thread's (a slice's draw has none).
uint32_t hooks_due(const VkExec* ex) {
    const auto up_due = vk_replay_hooks()->up_due;
    uint32_t due = up_due ? up_due() : 0;
    if (vk_draw_probe_due()) due |= VK_HOOK_PROBE;
    if (vk_dump_armed()) due |= VK_HOOK_DUMP;
    if (__atomic_load_n(&vk_hdr_track, __ATOMIC_RELAXED)) due |= VK_HOOK_HDR;
    if (!ex->draw && vk_exec_oq_counting()) due |= VK_HOOK_OQ;
    if (bind_stats.load(std::memory_order_relaxed)) due |= VK_HOOK_STATS;
    if (!skip_init.load(std::memory_order_acquire) || skip_vs[0]) due |= VK_HOOK_SKIP_VS;
    return due;
}

// The feedback loops' shortcut of feedback_prepare: the fragment shader of the state's last answer
// samples no target of this pass, so there is no loop (in any mode) and nothing to count.
bool fb_none(const VkExec* ex, const GfxShader* fs) {
    return fs && ex->in_pass && ex->fb_fs == fs && ex->fb_serial == ex->tex_serial &&
           ex->fb_pass == ex->pass_serial && !ex->fb_sampled;
}

// The vertex bindings' shortcut of bind_vertex_buffers, taken before the call: nothing that feeds
// them changed since this context's last draw (the check mode goes through the full path).
bool vb_kept(const VkExec* ex, const DrawCtx* dc, int dm) {
    const BoundState& B = dc->B;
    if (dm != 1 || !B.vb_valid || (ex->changed & VK_EXEC_CHG_VBUF)) return false;
    // The mask has to be the one the bindings were last made for. With used-only binding off, or
    // the recorded state invalid, all 17 low bits are asked for. prepare_draw calls this after the
    // dynamic state is recorded, because that step updates vmask.
    const uint32_t used = vb_used_on() && B.st_valid ? B.vmask : 0x1ffffu;
    return dc->LD.vb_used == used && dc->LD.vb_dyn == (vk_pipeline_vertex_input_dynamic() != 0) &&
           B.vgen == vk_mem_gen();
}

// Mode 1 records only the dynamic values that differ, mode 2 lets rt_ab choose between that and a
// full recording for each draw, and other values record everything. The answer is kept in the
// thread's context.
uint32_t dyn_mode(DrawCtx* dc) {
    if (dc->DD.mode < 0) dc->DD.mode = rt_knob("DYN_DELTA", "1");
    return (uint32_t)dc->DD.mode;
}

}  // namespace

// ---- settings and small helpers ----

int vk_draw_setting_bool(const char* name, int def) {
    const char* v = cfg_get(name);
    if (!v || !*v) return def;
    return strcmp(v, "0") != 0;
}

int pipe_memo_on() {
    DrawCtx* dc = dc_cur();
    if (dc->PM.on < 0) dc->PM.on = vk_draw_setting_bool("KEZ_PIPE_MEMO", 1);
    return dc->PM.on;
}

// 0 turns the change bits off and 1 relies on them. In mode 2 the full path runs as well, and a
// result that differs from what the bits promised ends the program.
int vk_draw_dirty_mode_read(DrawCtx* dc) {
    if (dc->LD.on < 0) {
        const char* v = cfg_word("KEZ_DIRTY");
        dc->LD.on = !strcmp(v, "check") ? 2 : !strcmp(v, "0") ? 0 : 1;
    }
    return dc->LD.on;
}

int vk_draw_shader_memo_read(DrawCtx* dc) {
    if (dc->SM.on < 0) {
        const char* v = cfg_word("KEZ_SHADER_MEMO");
        dc->SM.on = !strcmp(v, "check") ? 2 : !strcmp(v, "0") ? 0 : 1;
    }
    return dc->SM.on;
}

// Calls the overload that takes a context, not itself.
int shader_memo_on() { return shader_memo_on(dc_cur()); }

// Answers whether the pipeline should restart primitives. List topologies give 0, and so does an
// itype outside 0 to 2, such as that of a draw without indices.
int restart_for(const VkExec* ex, int prim, int itype) {
    if (!ex->prim_restart.enable || itype < 0 || itype > 2) return 0;
    switch (vk_pipeline_topology(prim)) {
    case VK_PRIMITIVE_TOPOLOGY_LINE_STRIP:
    case VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP:
    case VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN:
    case VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY:
    case VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY: break;
    default: return 0;
    }
    // Vulkan fixes the restart index to the largest value of the index type, so only that value
    // can be honoured. With itype 1, an index of 0xffff gives 1, while 0xffffffff is warned about
    // and the strip is drawn without restart.
    const uint32_t ones = itype == 0 ? 0xffu : itype == 1 ? 0xffffu : 0xffffffffu;
    if (ex->prim_restart.index == ones) return 1;
    warn_once(W_RESTART, "primitive restart index %#x with %d-byte indices is not replayed: strips drawn without restart",
              ex->prim_restart.index, 1 << itype);
    return 0;
}

// ---- viewports and fixed-function state ----

uint32_t pass_viewports(const VkExec* ex) {
    uint32_t n = ex->vp_n < ex->pass_layers ? ex->vp_n : ex->pass_layers;
    const VkCtx* c = vk_ctx();
    if (c && n > c->props.limits.maxViewports) n = c->props.limits.maxViewports;
    return n;
}

// Builds viewport i in Vulkan's terms. Without a viewport set, or with i beyond the 16 kept, it
// covers the whole pass. A pass scale of 0 counts as 1.
VkViewport viewport_at(VkExec* ex, uint32_t i) {
    float x = 0, y = 0, w = (float)ex->pass_w, h = (float)ex->pass_h;
    if (ex->has_vp && i < 16) {
        const float s = ex->pass_scale ? (float)ex->pass_scale : 1.0f;
        x = ex->vp[i][0] * s, y = ex->vp[i][1] * s, w = ex->vp[i][2] * s, h = ex->vp[i][3] * s;
    }
    const VkCtx* c = vk_ctx();
    const float b = c ? (float)c->props.limits.maxViewportDimensions[0] : 0.0f;
    if (b > 0) {
        // Sizes are cut before positions because the position limits use the cut size. With b =
        // 16384, x = 20000 and w = 16384, the right edge 36384 passes 32767, so x becomes 32767 -
        // 16384 = 16383.
        if (h > b) h = b;
        if (w > b) w = b;
        if (x < -2 * b) x = -2 * b;
        if (y < -2 * b) y = -2 * b;
        if (x + w > 2 * b - 1) x = 2 * b - 1 - w;
        if (y + h > 2 * b - 1) y = 2 * b - 1 - h;
    }
    // Vulkan wants a width above 0, so both sizes are raised to at least 1.
    const float hh = h > 1 ? h : 1, ww = w > 1 ? w : 1;
    VkViewport v{};
    v.x = x;
    // A negative height turns the y axis over, and the origin then has to be the opposite edge: y
    // = 0 with h = 1080 becomes y = 1080 with height -1080, covering the same pixels.
    v.y = y + hh;
    v.width = ww;
    v.height = -hh;
    v.minDepth = ex->depth_range[0];
    v.maxDepth = ex->depth_range[1];
    return v;
}

// Viewport 0 with the replay hook's shift applied. record_fixed takes the further viewports
// straight from viewport_at, so the hook does not reach them.
VkViewport draw_viewport(VkExec* ex) {
    VkViewport v = viewport_at(ex, 0);
    if (const auto shift = vk_replay_hooks()->up_viewport) shift(ex, &v);
    return v;
}

// Records the parts whose dirty bits are set and then clears the whole word. Command buffer state
// outlives a draw, so a part with no bit set keeps what was recorded earlier.
void record_fixed(VkExec* ex) {
    const uint32_t d = ex->dirty;
    if (d & (VK_EXEC_DIRTY_VIEWPORT | VK_EXEC_DIRTY_SCISSOR)) {
        const uint32_t pv = pass_viewports(ex);
        // Four usable viewports give 4 on a device that can draw several in one pass and 1 on one
        // that cannot. The result is never 0 and never above the 16 entries of the arrays below.
        uint32_t n = pv < 2 || !multi_viewport() ? 1 : pv < 16 ? pv : 16;
        VkViewport vp[16];
        VkRect2D sc[16];
        vp[0] = draw_viewport(ex);
        sc[0] = vk_exec_scissor(ex);
        for (uint32_t i = 1; i < n; i++) {
            vp[i] = viewport_at(ex, i);
            sc[i] = vk_exec_scissor_at(ex, i);
        }
        if (n > 1 && !viewports_logged.exchange(1))
            rt_log("vk_exec: %u viewports on a layered pass: 0 is %gx%g at %g,%g, 1 is %gx%g at %g,%g", n,
                   (double)ex->vp[0][2], (double)ex->vp[0][3], (double)ex->vp[0][0], (double)ex->vp[0][1],
                   (double)ex->vp[1][2], (double)ex->vp[1][3], (double)ex->vp[1][0], (double)ex->vp[1][1]);
        // Viewports and scissors are sent together with one count, since Vulkan requires both
        // counts to be equal at a draw. A change of either therefore records both.
        rc_vkCmdSetViewportWithCount(ex->cb, n, vp);
        rc_vkCmdSetScissorWithCount(ex->cb, n, sc);
        ex->recorded += 2;
    }
    if (d & VK_EXEC_DIRTY_DEPTH_BIAS) {
        // The command takes the constant term first, then the clamp, then the slope term, which is
        // why units comes before factor.
        rc_vkCmdSetDepthBias(ex->cb, ex->poly_offset.units, ex->poly_offset.clamp, ex->poly_offset.factor);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_BLEND_CONST) {
        rc_vkCmdSetBlendConstants(ex->cb, ex->blend_color);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_STENCIL) {
        for (int f = 0; f < 2; f++) {
            const VkStencilFaceFlags face = f ? VK_STENCIL_FACE_BACK_BIT : VK_STENCIL_FACE_FRONT_BIT;
            rc_vkCmdSetStencilCompareMask(ex->cb, face, ex->st_vmask[f]);
            rc_vkCmdSetStencilWriteMask(ex->cb, face, ex->st_wmask[f]);
            rc_vkCmdSetStencilReference(ex->cb, face, ex->st_ref[f]);
        }
        // Three commands for each of the two faces.
        ex->recorded += 6;
    }
    ex->dirty = 0;
}

void bind_pipeline(VkExec* ex, VkPipelineBindPoint bp, VkPipeline p) {
    DrawCtx* dc = dc_cur();
    const int i = bp == VK_PIPELINE_BIND_POINT_COMPUTE ? 1 : 0;
    if (dc->B.pipe[i] == p) return;
    rc_vkCmdBindPipeline(ex->cb, bp, p);
    ex->recorded++;
    dc->B.pipe[i] = p;
    // A new graphics pipeline makes prepare_draw record the dynamic state again, even if the
    // state's bytes are the same. dyn_valid is left alone, so that recording can still be a delta.
    if (!i) dc->B.st_valid = 0;
}

namespace {

// What repeat_stats compares from one draw to the next.
struct RepeatRec {
    const prog_t* prog;
    VkPipeState pipe;
    uint64_t tex[2][128], img[2][32];
    const VkPipeInfo* info;
    p_bind_buf ubo[2][18], ssbo[2][16];
    float vp[6];
    float point_size;
};
RepeatRec repeat_prev;

}  // namespace

void repeat_stats(const VkExec* ex, const VkPipeInfo* info) {
    int on = bind_stats.load(std::memory_order_relaxed);
    if (on < 0) {
        bind_stats.store(on = cfg_bool("KEZ_BIND_STATS"), std::memory_order_relaxed);
        if (!on) vk_draw_hooks_lower(VK_HOOK_STATS);
    }
    // Draws of a slice are left out. The records below are static and have no lock, so only the
    // replay thread may use them.
    if (!on || ex->draw) return;
    static RepeatRec r;
    // Cleared so that padding between the fields is the same in both records; memcmp sees those
    // bytes too.
    memset(&r, 0, sizeof r);
    r.prog = ex->prog;
    r.pipe = ex->pipe;
    for (int s = 0; s < 2; s++) {
        memcpy(r.tex[s], ex->tex[s], sizeof r.tex[s]);
        memcpy(r.img[s], ex->img[s], sizeof r.img[s]);
        memcpy(r.ubo[s], ex->ubo[s], sizeof r.ubo[s]);
        memcpy(r.ssbo[s], ex->ssbo[s], sizeof r.ssbo[s]);
    }
    r.info = info;
    memcpy(r.vp, ex->vp[0], sizeof r.vp);
    r.point_size = ex->point_size;
    DrawCtx* dc = dc_cur();
    const size_t first = offsetof(RepeatRec, info);
    if (!memcmp(&r, &repeat_prev, first)) {
        // same_all is counted only inside same_prog, so it can never be the larger of the two.
        dc->BS.same_prog++;
        if (!memcmp((const uint8_t*)&r + first, (const uint8_t*)&repeat_prev + first, sizeof r - first))
            dc->BS.same_all++;
    }
    repeat_prev = r;
}

// ---- shader lookup ----

int find_stage(const prog_t* p, int nvn_stage, const uint8_t** ctl, const uint8_t** code, uint32_t* len) {
    if (!p || nvn_stage < 0 || nvn_stage > 5) return 0;
    int8_t idx[6];
    uint32_t lens[6];
    if (p->serial) {
        // The top 9 bits of the product pick one of 512 entries. A program that lands on the entry
        // of another replaces it, which costs a new scan later. Serial 0 cannot serve as a key, so
        // such a program is scanned at each call.
        StageMap& m = dc_cur()->stagem[(p->serial * MIX) >> 55];
        if (m.serial != p->serial) {
            scan_stages(p, m.idx, m.len);
            m.serial = p->serial;
        }
        memcpy(idx, m.idx, sizeof idx);
        memcpy(lens, m.len, sizeof lens);
    } else {
        scan_stages(p, idx, lens);
    }
    const int slot = idx[nvn_stage];
    if (slot < 0) return 0;
    *ctl = stage_ctl(p, slot);
    *code = stage_code(p, slot);
    *len = lens[nvn_stage];
    return 1;
}

// Set around a lookup that wants the vertex stage's motion variant.
int sf_mvprev;

const VkPipeInfo* vk_draw_pipe_info_intern(const VkPipeInfo& in) { return intern(in); }

// Null has three meanings, told apart by the outputs: present 0 is a missing stage, present 1 with
// pending 1 is a shader still being built, and present 1 with pending 0 is one that failed. A
// caller that passes no pending pointer cannot tell the last two apart.
const GfxShader* shader_for(VkExec* ex, int st, int* present, int* pending, int await) {
    *present = 0;
    if (pending) *pending = 0;
    const uint8_t* ctl;
    const uint8_t* code;
    uint32_t len;
    const prog_t* p = ex->prog;
    if (!p || !find_stage(p, st, &ctl, &code, &len)) return nullptr;
    *present = 1;
    DrawCtx* dc = dc_cur();
    const int sst = st > 5 ? 5 : st;
    SlotMask& sm = dc->slotm[((p->serial * 8 + (uint64_t)sst) * MIX) >> 52];
    // Until a translation has told which slots it uses, all 32 are asked for. An entry lost to
    // another program has the same effect: more slots are examined than needed, but none is
    // missed.
    const uint32_t mask = sm.serial == p->serial && sm.st == sst ? sm.m : 0xffffffffu;
    GfxShaderAnswers a;
    memset(&a, 0, sizeof a);
    if (st == 0)
        vk_pipeline_answers(&ex->pipe, &a, nullptr);
    else if (st == 1)
        vk_pipeline_answers(&ex->pipe, nullptr, &a);
    else if (ctl_nvn2(ctl)) {
        a.local[0] = a.local[1] = a.local[2] = 1;
    } else {
        for (int i = 0; i < 3; i++) {
            const uint32_t v = u32_at(ctl, 1864 + 4 * (uint32_t)i);
            // A size word of 0 is taken as 1.
            a.local[i] = (uint16_t)(v ? v : 1);
        }
    }
    bool locked = false;
    const int check = shader_memo_on() == 2;
    slot_answers(dc, sst, mask, ex->tex[sst], 0, a.tex_type, &locked, check);
    slot_answers(dc, sst, mask, ex->img[sst], 1, a.img_type, &locked, check);
    if (locked) vk_texture_unlock();
    if (st == 0 && sf_mvprev) a.mvprev = 1;
    ShaderEnt* set = nullptr;
    if (p->serial) {
        set = dc->shader_tab[hash_answers(a, p->serial, st) >> 53];
        // Used entries sit at the front of the four, the latest first, so the search can stop at
        // the first unused one. The whole answer struct is compared, because the hash chose only
        // the set.
        for (int i = 0; i < 4 && set[i].used; i++) {
            if (set[i].serial != p->serial || set[i].stage != st || memcmp(&set[i].a, &a, sizeof a)) continue;
            // Copied out first, as the move below overwrites its place. For i = 2, entries 0 and 1
            // shift to 1 and 2, and the copy becomes entry 0.
            const ShaderEnt e = set[i];
            if (i) {
                memmove(set + 1, set, sizeof(ShaderEnt) * (size_t)i);
                set[0] = e;
            }
            return e.s;
        }
    }
    const int gst = store_stage(st);
    void* c = const_cast<uint8_t*>(ctl);
    int pend = 0;
    const GfxShader* s;
    // With await set the finished shader is asked for. Otherwise the asynchronous call is used
    // only if the caller can be told about pending, and only if asynchronous building is on or the
    // motion variant is wanted. The remaining cases use the plain lookup.
    if (await)
        s = gfx_shader_await(gst, c, code, len, &a);
    else if (pending && (vk_pipeline_async_on() || a.mvprev))
        s = gfx_shader_get_async(gst, c, code, len, &a, &pend);
    else
        s = gfx_shader_get(gst, c, code, len, nullptr, &a);
    // Neither a pending nor a failed shader is stored in the table, so the next draw asks the
    // store again.
    if (pend) {
        if (pending) *pending = 1;
        return nullptr;
    }
    if (!s) {
        ++n_failed;
        if (vk_draw_first_shader_failure(p->serial, st))
            rt_log("[RED] vk: a stage %d shader of program %llu failed (code %p, length %u, nvn2 %d, sph %#x): its draws "
                   "are skipped",
                   st, (ull)p->serial, (const void*)code, len, ctl_nvn2(ctl) ? 1 : 0, u32_at(code, 0));
        return nullptr;
    }
    // The first lookup of a program stage ran with all slots asked, and its table entry carries
    // those answers. Later lookups leave unused slots at 0 and may miss that entry once, after
    // which they are stored under the narrower answers.
    if (sm.serial != p->serial || sm.st != sst || sm.m == 0xffffffffu) {
        sm.serial = p->serial;
        sm.st = sst;
        sm.m = gfx_shader_slot_mask(s);
    }
    if (set) {
        // Shifts three entries down and drops the fourth, the one unused for longest.
        memmove(set + 1, set, sizeof(ShaderEnt) * 3);
        set[0].serial = p->serial;
        set[0].stage = st;
        set[0].used = 1;
        set[0].a = a;
        set[0].s = s;
    }
    return s;
}

// ---- draw preparation ----

int prepare_draw(VkExec* ex, int prim, int32_t count, int restart) {
    if (ex->render_disabled) return 0;
    DrawCtx* dc = dc_cur();
    if (!dc->cur || dc->cur_fence != ex->fence) cb_res(ex);
    dummies_init_once();
    // The pass.
    if (ex->pass_noatt) {
        uint32_t w = 0, h = 0;
        vk_exec_noatt_dims(ex, &w, &h);
        // With no attachment to give it a size, the open pass may be smaller than this draw needs.
        // It is then ended and begun again below with its targets resolved anew.
        if (!ex->in_pass || ex->pass_w < w || ex->pass_h < h) {
            vk_exec_pass_end(ex);
            ex->rt_resolved = 0;
        }
    }
    if (!ex->in_pass) {
        // Viewport and scissor depend on the size, scale and layers of the pass, so values
        // recorded for the last one cannot be kept.
        ex->dirty |= VK_EXEC_DIRTY_VIEWPORT | VK_EXEC_DIRTY_SCISSOR;
        vk_exec_pass_begin(ex);
    }
    // The hooks armed for this draw, read once its pass has begun (DLAA arms at a pass's begin): a
    // hook armed from now on meets the next draw.
    uint32_t hooks;
    if (dirty_mode(dc) == 2) {
        // A module's work seen before and after the word was read, its bit lowered: another
        // thread arming or disarming meanwhile is not taken for a fault.
        const uint32_t due = hooks_due(ex);
        hooks = vk_draw_hooks_now();
        // Only work reported both before and after the hook word was read counts as lost.
        const uint32_t lost = due & hooks_due(ex) & ~hooks;
        if (lost) rt_fatal("vk_exec: dirty-state check: draw hooks %#x have work at a draw but are not armed", lost);
    } else {
        hooks = vk_draw_hooks_now();
    }
    const VkRect2D sc = vk_exec_scissor(ex);
    // An empty scissor 0 hides the whole draw only when it is the only one in use. With several
    // viewports the others may still let something through.
    if ((!sc.extent.width || !sc.extent.height) && !(pass_viewports(ex) >= 2 && multi_viewport())) {
        dropped(ex);
        return 0;
    }
    if (!ex->prog) {
        warn_once(W_PROGRAM, "a draw without a bound program is skipped");
        dropped(ex);
        return 0;
    }
    const GfxShader* vs = nullptr;
    const GfxShader* fs = nullptr;
    int has_vs = 0, has_fs = 0, pend = 0;
    uint32_t mid = 0;
    shaders_of(ex, dc, &vs, &fs, &has_vs, &has_fs, &mid, &pend);
    if (!has_vs) {
        log_novs(ex);
        return 0;
    }
    const int mode = pipe_skip_mode();
    bool oneshot_shader = false;
    // With recently rendered targets the draw is left out of this frame. Otherwise it counts as
    // one-shot: its missing shaders are awaited here, and its pipeline wait below is charged to
    // the one-shot budget.
    if (pend) {
        if (vk_exec_targets_recent(ex, mode > 0)) {
            perf_count(PERF_CNT_SHADER_SKIP);
            dropped(ex);
            return 0;
        }
        perf_count(PERF_CNT_ONESHOT_WAIT);
        int pr = 0;
        if (!vs) vs = shader_for(ex, 0, &pr, nullptr, 1);
        if (!fs && has_fs) fs = shader_for(ex, 1, &pr, nullptr, 1);
        oneshot_shader = true;
    }
    if (!vs || (has_fs && !fs)) {
        dropped(ex);
        return 0;
    }
    const VkReplayHooks* hk = vk_replay_hooks();
    if ((hooks & VK_HOOK_DLAA_UP) && hk->up_skip_draw && hk->up_skip_draw(ex, fs)) return 0;
    // The swap comes before the feedback test and the comparison with the last state, so both see
    // the shader that is really used.
    if (hk->up_fs_swap) fs = hk->up_fs_swap(fs);
    const bool no_fb = fb_none(ex, fs);
    // In mode 1 the shortcut saves the call. In check mode the call is made anyway, and a loop
    // found against the shortcut ends the program.
    const uint32_t fb = no_fb && dirty_mode(dc) == 1 ? 0 : feedback_prepare(ex, fs);
    if (no_fb && fb) rt_fatal("vk_exec: dirty-state check: a draw whose shader samples no target finds a feedback loop");

    const GfxShader* gs = nullptr;
    if (mid & MID_GS) {
        int pr = 0;
        const GfxShader* g = shader_for(ex, 2, &pr, nullptr, 1);
        // A geometry shader that failed, or the setting turned off, does not drop the draw: gs
        // stays null and the draw goes on without that stage.
        if (g && cached_bool(geometry, "KEZ_GEOMETRY", 1)) {
            if (!multi_viewport() && uses_viewport_mask(g)) {
                if (logged_vm++ < 4)
                    rt_log("vk_exec: skipping NV viewport-mask geometry shader draw (device lacks extension)");
                dropped(ex);
                return 0;
            }
            gs = g;
        }
    }
    int hp = 0, dp = 0;
    const GfxShader* tcs = mid & MID_TCS ? shader_for(ex, 3, &hp, nullptr, 1) : nullptr;
    const GfxShader* tes = mid & MID_TES ? shader_for(ex, 4, &dp, nullptr, 1) : nullptr;
    const int tess_setting = cached_bool(tess, "KEZ_TESS", 1);
    uint8_t patch = 0;
    // Tessellation needs both stages translated and the setting on. Patch sizes outside 1 to 32
    // become 3. Without the pair, a patch draw is dropped, while other primitives go on with
    // neither stage.
    if (hp && dp && tcs && tes && tess_setting) {
        patch = (uint8_t)(ex->patch_size >= 1 && ex->patch_size <= 32 ? ex->patch_size : 3);
    } else if (prim == NVN_PRIM_PATCHES) {
        if (logged_tess++ < 4)
            rt_log("[RED] vk_exec: a patch draw without both tessellation stages skipped (program %llu: hull %d/%d, "
                   "domain %d/%d, KEZ_TESS %d)",
                   (ull)ex->prog->serial, hp, tcs ? 1 : 0, dp, tes ? 1 : 0, tess_setting);
        dropped(ex);
        return 0;
    } else {
        tcs = tes = nullptr;
    }
    if (hooks & VK_HOOK_PROBE) vk_draw_probe(ex, vs, prim, count);
    // Folds the feedback mask into two flags: bits 0 to 7 give 1 and bit 8 gives 2, so 0x104
    // becomes 3.
    const uint8_t feedback = (uint8_t)((fb & 0xff ? 1 : 0) | (fb >> 8 & 1 ? 2 : 0));
    const uint8_t dmw = nvn_depth_minus_w() != 0;
    BoundState& B = dc->B;
    // The pipeline state is the last draw's when none of its groups changed since and what the
    // draw derives (shaders, feedback, primitive, restart) is the same: its pipeline is kept.
    const int dm = dirty_mode(dc);
    const VkPipeState& L = B.st;
    const uint32_t pchg = ex->changed & VK_EXEC_CHG_PIPE;
    // LD.ex is tested before LD.info is followed, because the two are set together only by a draw
    // that got its pipeline. The casts repeat those used when the state is stored, so the
    // comparison is between equal types.
    const bool kept = dm && dc->LD.ex == ex && B.st_valid && B.pipe[0] == dc->LD.p &&
                      dc->LD.info->pipeline == dc->LD.p && L.vs == vs && L.fs == fs && L.gs == gs && L.tcs == tcs &&
                      L.tes == tes && L.patch_size == patch && L.feedback == feedback && L.prim == (uint8_t)prim &&
                      L.depth_minus_w == dmw && L.prim_restart == (uint8_t)restart;
    const bool clean = kept && !pchg;
    // Only the polygon word's dynamic fields changed: the pipeline is kept and the new values are
    // recorded as dynamic state, with no copy or comparison of the rest.
    const bool polydyn = kept && pchg == VK_EXEC_CHG_POLYDYN && dyn_mode(dc) == 1;
    // Only mode 1 takes the shortcut. In check mode clean and polydyn stay set, but the full path
    // runs, and its result is compared with theirs further down.
    const bool fast = (clean || polydyn) && dm == 1;
    // Written into the kept state at once, because sp points there and the later steps read the
    // state through it.
    if (fast && polydyn) B.st.poly = ex->pipe.poly;
    VkPipeState s;
    if (!fast) {
        s = ex->pipe;
        s.vs = vs;
        s.fs = fs;
        s.gs = gs;
        s.tcs = tcs;
        s.tes = tes;
        s.patch_size = patch;
        s.feedback = feedback;
        s.prim = (uint8_t)prim;
        s.depth_minus_w = dmw;
        s.y_flip = 1;
        s.prim_restart = (uint8_t)restart;
    }
    const VkPipeState* const sp = fast ? &B.st : &s;

    const bool depth_only = !ex->pass_ncolor && ex->pass_depth != VK_FORMAT_UNDEFINED;
    const uint64_t frame = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    const VkPipeInfo* info = nullptr;
    VkPipeline p = VK_NULL_HANDLE;
    int pending = 0;
    if (fast) {
        info = dc->LD.info;
        p = dc->LD.p;
        dc->LD.clean_draws++;
    } else {
        // Wait budgets.
        const char* reason = nullptr;
        uint64_t* budget = nullptr;
        if (!oneshot_shader) {
            const uint64_t area = (uint64_t)sc.extent.width * sc.extent.height;
            const uint64_t pass_area = (uint64_t)ex->pass_w * ex->pass_h;
            // Waiting is allowed for a draw of fewer than 7 vertices whose scissor covers at least
            // half the pass, or for a depth-only pass. In a 1920x1080 pass, a 1920x540 scissor is
            // exactly half and still qualifies.
            if ((mode < 2 && count < 7 && 2 * area >= pass_area) || (shadow_wait_on() && depth_only)) {
                // Frames are stored plus one, so a stored 0 stands for no frame. The first such
                // draw of a frame refills the budget to 50 ms, which later draws of the same
                // context share.
                if (dc->wait_frame != frame + 1) {
                    dc->wait_frame = frame + 1;
                    dc->wait_left_ns = 50000000;
                }
                budget = &dc->wait_left_ns;
                if (*budget / 1000000) reason = "full-screen";
            }
        } else {
            if (dc->oneshot_frame != frame + 1) {
                dc->oneshot_frame = frame + 1;
                dc->oneshot_left_ns = (uint64_t)budget_ms() * 1000000;
            }
            budget = &dc->oneshot_left_ns;
            reason = "one-shot, shader";
        }
        VkPipeInfo got{};
        uint64_t waited = 0;
        int memo = -1;
        // A match needs the whole state to be equal byte for byte. The memo then gives the
        // interned info and the pipeline with no call to the pipeline module.
        if (pipe_memo_on())
            for (int i = 0; i < dc->PM.valid; i++)
                if (!memcmp(&dc->PM.s[i], &s, sizeof s)) {
                    memo = i;
                    break;
                }
        if (memo >= 0) {
            info = dc->PM.info[memo];
            p = info->pipeline;
            if (!p) {
                pending = 1;
                dc->PM.valid = 0;
            }
        } else {
            // Rounded down to whole milliseconds. Of 50 ms with 30.4 spent, 19.6 remain and the
            // next draw may wait 19; less than 1 ms left means no waiting.
            const uint32_t wait_ms = budget ? (uint32_t)(*budget / 1000000) : 0;
            // What the draw waited is the time on a pipeline not yet built: a call that found it
            // built and only lost the processor on a loaded machine waited for nothing.
            uint64_t t0 = kern_now_ns(), on_pipe = 0;
            p = vk_pipeline_graphics_async(&s, &got, &pending, wait_ms, &on_pipe);
            uint64_t spent = kern_now_ns() - t0;
            waited = wait_ms ? on_pipe : 0;
            // The budget pays for the full time of the call, while waited holds only the time
            // spent on the pipeline. The subtraction stops at 0, since an unsigned budget would
            // otherwise wrap to a huge one.
            if (budget) *budget = *budget > spent ? *budget - spent : 0;
            // Still building, and the targets are not recent, so skipping could lose a result that
            // no later frame draws again. A second attempt is made with what is left of the
            // one-shot budget.
            if (!oneshot_shader && pending && !vk_exec_targets_recent(ex, mode > 0)) {
                perf_count(PERF_CNT_ONESHOT_WAIT);
                if (dc->oneshot_frame != frame + 1) {
                    dc->oneshot_frame = frame + 1;
                    dc->oneshot_left_ns = (uint64_t)budget_ms() * 1000000;
                }
                const uint32_t ms = (uint32_t)(dc->oneshot_left_ns / 1000000);
                t0 = kern_now_ns();
                p = vk_pipeline_graphics_async(&s, &got, &pending, ms, &on_pipe);
                spent = kern_now_ns() - t0;
                if (ms) waited += on_pipe, reason = "one-shot";
                dc->oneshot_left_ns = dc->oneshot_left_ns > spent ? dc->oneshot_left_ns - spent : 0;
            }
            // got is a local copy, whereas the memo and LD keep pointers beyond this draw, so they
            // need the interned record.
            if (got.pipeline) info = intern(got);
            if (p && info && !pending) {
                // Free places are filled first, then the entries are replaced in turn. A pending
                // or failed result empties the memo instead.
                int e = dc->PM.valid;
                if (e < PIPE_MEMO_N) {
                    dc->PM.valid++;
                } else {
                    e = dc->PM.next;
                    dc->PM.next = (e + 1) % PIPE_MEMO_N;
                }
                dc->PM.s[e] = s;
                dc->PM.info[e] = info;
            } else {
                dc->PM.valid = 0;
            }
            if (waited > 15999999) perf_note_pipe_wait(waited);
            if (waited > 1999999 && reason && wait_logs++ < 200) {
                char desc[512];
                vk_exec_targets_describe(ex, desc, sizeof desc);
                rt_log("vk_exec: frame %llu: a draw waited %.1f ms for its pipeline (%s%s): %u vertices, pass %ux%u, %s",
                       (ull)(frame + 1), (double)waited / 1e6, reason, pending ? ", skipped after all" : "",
                       (unsigned)count, ex->pass_w, ex->pass_h, desc);
            }
        }
        if (clean && (pending || p != dc->LD.p || info != dc->LD.info || memcmp(&B.st, &s, sizeof s)))
            rt_fatal("vk_exec: dirty-state check: a draw of program %llu with no pipeline group changed gets another "
                     "pipeline state",
                     (ull)ex->prog->serial);
        if (polydyn) {
            VkPipeState k = B.st;
            k.poly = ex->pipe.poly;
            if (pending || p != dc->LD.p || info != dc->LD.info || memcmp(&k, &s, sizeof s))
                rt_fatal("vk_exec: dirty-state check: a draw of program %llu with only dynamic polygon state changed "
                         "gets another pipeline or state",
                         (ull)ex->prog->serial);
        }
    }
    // Cleared until the draw has its state recorded. The exits below therefore leave LD.ex null,
    // and the next draw takes the full path.
    dc->LD.ex = nullptr;
    if (pending) {
        const uint64_t d = ++skipped[depth_only ? 1 : 0];
        (void)d;
        if ((rt_trace & RT_TRACE_PERF) && frame >= last_log.load() + 600) {
            last_log.store(frame);
            rt_log("perf: draws skipped while their pipeline builds: %llu depth-only (shadows), %llu others",
                   (ull)skipped[1].load(), (ull)skipped[0].load());
        }
        if (hooks & VK_HOOK_PROBE) vk_draw_probe_outcome(1);
        dropped(ex);
        return 0;
    }
    if (!p || !info) {
        warn_once(W_PIPELINE, "a graphics pipeline could not be created: draws with it are skipped");
        if (hooks & VK_HOOK_PROBE) vk_draw_probe_outcome(2);
        dropped(ex);
        return 0;
    }
    const char* sv = hooks & VK_HOOK_SKIP_VS ? skip_vs_value() : "";
    if (*sv) {
        char hex[17];
        vk_draw_crumbs_key_hex(hex, gfx_shader_key(vs));
        // The setting may list several keys, since the shader's 16 hex digits are looked for
        // anywhere in its text.
        if (strstr(sv, hex)) {
            dropped(ex);
            return 0;
        }
    }
    if (B.pipe[0] != p) bind_pipeline(ex, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    if (fast && polydyn) {
        // B.st holds the new polygon word: only the dynamic values that differ are recorded.
        const uint32_t same = B.dyn_valid && dc->LD.dyn_serial == vk_pipeline_dynamic_serial()
                                  ? VK_DYN_SAME_VINPUT | VK_DYN_SAME_TARGETS
                                  : 0;
        int cmds = 1;
        if (same)
            B.vmask = vk_pipeline_set_dynamic_poly(ex->cb, &B.st, &cmds);
        else
            B.vmask = vk_pipeline_set_dynamic_delta(ex->cb, &B.st, B.dyn_valid, &cmds, same);
        dc->LD.dyn_serial = vk_pipeline_dynamic_serial();
        B.dyn_valid = 1;
        dc->DD.calls++;
        dc->DD.cmds += (uint64_t)cmds;
        if (!cmds) dc->DD.empty++;
        if (cmds) ex->recorded++;
        // No draw has been counted since the mark was set, so this one supplies the mark's first
        // shaders.
        if (ex->mark && dc->frame->draws == ex->mark_draws0) {
            ex->mark->first[0] = vs;
            ex->mark->first[1] = fs;
        }
    } else if (!fast && (!B.st_valid || memcmp(&B.st, &s, sizeof s))) {
        const uint32_t m = dyn_mode(dc);
        const bool delta = m == 1 || (m == 2 && rt_ab());
        int cmds = 1;
        if (delta) {
            // Groups unchanged since this context's last call need no comparing again.
            uint32_t same = 0;
            if (dm && B.dyn_valid && dc->LD.dyn_serial == vk_pipeline_dynamic_serial()) {
                const uint32_t chg = ex->changed;
                if (!(chg & VK_EXEC_CHG_VINPUT) && s.vs == B.st.vs) same |= VK_DYN_SAME_VINPUT;
                if (!(chg & (VK_EXEC_CHG_BLEND | VK_EXEC_CHG_TARGETS)) && s.fs == B.st.fs) same |= VK_DYN_SAME_TARGETS;
                // Covers the fields laid out from blend up to, but not including, ms. Moving a
                // field into or out of that span changes what the check compares.
                const size_t t0 = offsetof(VkPipeState, blend), t1 = offsetof(VkPipeState, ms);
                if (dm == 2 && (((same & VK_DYN_SAME_VINPUT) &&
                                 (memcmp(s.vattr, B.st.vattr, sizeof s.vattr) ||
                                  memcmp(s.vstream, B.st.vstream, sizeof s.vstream))) ||
                                ((same & VK_DYN_SAME_TARGETS) &&
                                 (memcmp(s.color_fmt, B.st.color_fmt, sizeof s.color_fmt) ||
                                  memcmp((const uint8_t*)&s + t0, (const uint8_t*)&B.st + t0, t1 - t0)))))
                    rt_fatal("vk_exec: dirty-state check: vertex input or targets changed with no group marked");
                // Check mode has just verified the claim and now drops it, so the delta compares
                // every group itself.
                if (dm == 2) same = 0;
            }
            B.vmask = vk_pipeline_set_dynamic_delta(ex->cb, &s, B.dyn_valid, &cmds, same);
            dc->LD.dyn_serial = vk_pipeline_dynamic_serial();
            B.dyn_valid = 1;
        } else {
            B.vmask = vk_pipeline_set_dynamic(ex->cb, &s);
            // The full recording bypasses the delta, so the next delta call is told not to rely on
            // earlier values.
            B.dyn_valid = 0;
        }
        dc->DD.calls++;
        dc->DD.cmds += (uint64_t)cmds;
        if (!cmds) dc->DD.empty++;
        if (cmds) ex->recorded++;
        // Stored only now, because the tests above still needed the shaders and groups of the
        // previous draw.
        B.st = s;
        B.st_valid = 1;
        if (ex->mark && dc->frame->draws == ex->mark_draws0) {
            ex->mark->first[0] = vs;
            ex->mark->first[1] = fs;
        }
    }
    // B.st now holds this draw's state: the next draw may keep it while no group changes.
    dc->LD.ex = ex;
    dc->LD.info = info;
    dc->LD.p = p;
    // Only the pipeline groups are cleared. The others, such as the vertex buffer group that
    // vb_kept reads below, are still needed. A draw skipped earlier never gets here, so its change
    // bits remain for the next one.
    ex->changed &= ~VK_EXEC_CHG_PIPE;
    if (!ex->draw) {
        if ((hooks & VK_HOOK_DLAA) && hk->up_draw) hk->up_draw(ex);
        vk_mvsurvey_draw(ex);
        vk_mvprev_draw(ex);
    }
    if (ex->dirty) record_fixed(ex);
    if (hooks & VK_HOOK_STATS) repeat_stats(ex, info);
    bind_resources(ex, info);
    // A barrier is needed only if a target this draw samples was written since the last one. The
    // test has to come before this draw's own writes are added to fb_dirty.
    if (fb & ex->fb_dirty) feedback_barrier(ex);
    // The targets this draw may write: the last draw's in the same pass while its state is kept.
    const bool fbw_kept = clean && dc->LD.fbw_ok && dc->LD.fbw_pass == ex->pass_serial;
    if (fbw_kept && dm == 1) {
        ex->fb_dirty |= dc->LD.fbw_mask;
    } else {
        const uint32_t before = ex->fb_dirty;
        // Emptied so that the call shows this draw's writes alone, which LD keeps, and then merged
        // back. With 1 before and a draw writing 4, LD keeps 4 and fb_dirty becomes 5.
        ex->fb_dirty = 0;
        feedback_written(ex, sp);
        const uint32_t mask = ex->fb_dirty;
        ex->fb_dirty = before | mask;
        if (fbw_kept && mask != dc->LD.fbw_mask)
            rt_fatal("vk_exec: dirty-state check: a draw with its state kept writes other targets");
        dc->LD.fbw_mask = mask;
        dc->LD.fbw_pass = ex->pass_serial;
        dc->LD.fbw_ok = 1;
    }
    if (!vb_kept(ex, dc, dm)) bind_vertex_buffers(ex);
    // A slice cannot place the barrier or restart this draw needs: it ends before the draw.
    if (ex->draw && par_hazard_met()) return 0;
    // Asked again because the hook word was read early in the draw and the dump may have been
    // disarmed since.
    if ((hooks & VK_HOOK_DUMP) && vk_dump_armed()) vk_dump_draw(ex, sp, p, info);
    if ((hooks & VK_HOOK_HDR) && __atomic_load_n(&vk_hdr_track, __ATOMIC_RELAXED) && hk->hdr_draw)
        hk->hdr_draw(ex, info, fs);
    if (!ex->draw && (hooks & VK_HOOK_OQ)) vk_exec_oq_draw(ex);
    // Outcome 0 is a draw that goes ahead, 1 one skipped for a building pipeline, and 2 one whose
    // pipeline could not be had.
    if (hooks & VK_HOOK_PROBE) vk_draw_probe_outcome(0);
    return 1;
}
