// NVN programs and the fixed-function state objects.
//
// State: the live-program table, the host's own record of every program that holds shaders (its
// serial, stages and the control copies it owns), keyed by the program's address and guarded by
// `lock`, which is never held across a back-end call. Copies are freed and programs released from
// this record, never from the game's storage alone: the storage may have been overwritten, or may
// hold bytes that merely look like a program. Program set-up gives the virtual core up around the
// back end, since a release may wait for an asynchronous replay to drain. State words are plain
// writes to the game's memory on the calling thread.
#include "nvn/nvn_program.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/host.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

struct ProgRec {
    uint32_t nstage;
    NVNshaderData sd[6];
    uint64_t serial;
    uint32_t ctl_own;
};

struct ProgState {
    PlatMutex lock;
    std::unordered_map<const prog_t*, ProgRec> live;
    int copies = 0;  // control copies allocated and not yet freed
};
ProgState& P() {
    static ProgState s;
    return s;
}

// Takes the program's record out of the table; false when the host holds no such program.
bool take(const prog_t* o, ProgRec* out) {
    ProgState& s = P();
    plat_mutex_lock(&s.lock);
    auto it = s.live.find(o);
    const bool found = it != s.live.end();
    if (found) {
        *out = it->second;
        s.live.erase(it);
    }
    plat_mutex_unlock(&s.lock);
    return found;
}

bool held(const prog_t* o) {
    ProgState& s = P();
    plat_mutex_lock(&s.lock);
    const bool found = s.live.count(o) != 0;
    plat_mutex_unlock(&s.lock);
    return found;
}

void keep(const prog_t* o) {
    ProgRec r{o->nstage, {}, o->serial, o->ctl_own};
    memcpy(r.sd, o->sd, sizeof r.sd);
    ProgState& s = P();
    plat_mutex_lock(&s.lock);
    s.live[o] = r;
    plat_mutex_unlock(&s.lock);
}

// Releases the program's contents: at the back end when it has a serial, and the control copies
// the host's record says it owns. A recorded program is put back into the storage first, so the
// back end sees what it was given.
void prog_drop(prog_t* o) {
    ProgRec r;
    const bool held = take(o, &r);
    if (held) {
        o->nstage = r.nstage;
        memcpy(o->sd, r.sd, sizeof o->sd);
        o->serial = r.serial;
        o->ctl_own = r.ctl_own;
    }
    if (o->serial) gfx_backend()->program_release(o);
    o->serial = 0;
    const uint32_t n = o->nstage < 6 ? o->nstage : 6;
    for (uint32_t i = 0; i < n; i++)
        if (o->ctl_own & (1u << i)) o->sd[i].control = nullptr;
    if (held) {
        int freed = 0;
        for (int i = 0; i < 6; i++)
            if (r.ctl_own & (1u << i)) {
                free(const_cast<void*>(r.sd[i].control));
                freed++;
            }
        __atomic_fetch_sub(&P().copies, freed, __ATOMIC_RELAXED);
    }
    o->ctl_own = 0;
}

// One stage as SetShadersExt passes it.
struct shader_data_ext {
    uint64_t data;
    const void* control;
    uint64_t reserved;  // must be 0
};
static_assert(sizeof(shader_data_ext) == 24);

template <class W>
W word(const Cpu* c) {
    W w;
    memcpy(&w, arg_p(c, 0), sizeof w);
    return w;
}
template <class W>
void set_word(const Cpu* c, W w) {
    memcpy(arg_p(c, 0), &w, sizeof w);
}
template <class W>
void set_field(const Cpu* c, NvnField f, uint64_t v) {
    set_word<W>(c, (W)nvn_field_put(word<W>(c), f, v));
}
ms_st* ms(const Cpu* c) { return (ms_st*)arg_p(c, 0); }

}  // namespace

bool nvn2_ctl(const void* control) {
    uint32_t w[2];
    memcpy(w, control, sizeof w);
    return w[0] == NVN2_CTL_MAGIC && w[1] == NVN2_CTL_VERSION;
}

int prog_set_shaders(prog_t* o, int n, const NVNshaderData* sd) {
    if ((unsigned)n > 6 || (n > 0 && !sd)) {
        rt_log("nvn: ProgramSetShaders with %d stages at %p", n, (const void*)sd);
        return 0;
    }
    prog_drop(o);
    o->nstage = (uint32_t)n;
    if (n) memcpy(o->sd, sd, (size_t)n * sizeof *sd);
    for (int i = 0; i < n; i++) {
        if (!o->sd[i].control || !nvn2_ctl(o->sd[i].control)) continue;
        void* copy = calloc(1, NVN2_CTL_COPY);
        if (!copy) rt_fatal("nvn: control section copy");
        __atomic_fetch_add(&P().copies, 1, __ATOMIC_RELAXED);
        memcpy(copy, o->sd[i].control, NVN2_CTL_COPIED);
        o->sd[i].control = copy;
        o->ctl_own |= 1u << i;
    }
    o->serial = nvn_new_serial();
    keep(o);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: ProgramSetShaders %p n=%d data0=%#llx", (void*)o, n, (unsigned long long)(n ? o->sd[0].data : 0));
    return 1;
}

int nvn_prog_copies_live() { return __atomic_load_n(&P().copies, __ATOMIC_RELAXED); }

int nvn_prog_live_count() {
    ProgState& s = P();
    plat_mutex_lock(&s.lock);
    const int n = (int)s.live.size();
    plat_mutex_unlock(&s.lock);
    return n;
}

// ---- programs ----

NVN_ENTRY(nvnProgramInitialize) {
    prog_t* o = (prog_t*)arg_p(c, 0);
    // A program still live is released first, so its copies and back-end state do not leak.
    if (held(o)) {
        KernCoreAway away;
        prog_drop(o);
    }
    memset((void*)o, 0, sizeof *o);
    o->magic = NVN_MAGIC_PROG;
    ret_x(c, 1);
}
NVN_ENTRY(nvnProgramFinalize) {
    KernCoreAway away;
    prog_t* o = (prog_t*)arg_p(c, 0);
    prog_drop(o);
    o->magic = 0;
}
NVN_ENTRY(nvnProgramSetShaders) {
    KernCoreAway away;
    ret_x(c, (uint64_t)prog_set_shaders((prog_t*)arg_p(c, 0), (int32_t)arg_x(c, 1), (const NVNshaderData*)arg_p(c, 2)));
}
NVN_ENTRY(nvnProgramSetShadersExt) {
    KernCoreAway away;
    const int32_t n = (int32_t)arg_x(c, 1);
    const shader_data_ext* e = (const shader_data_ext*)arg_p(c, 2);
    if ((uint32_t)n > 6 || (n > 0 && !e)) {
        rt_log("nvn: ProgramSetShadersExt with %d stages at %p", n, (const void*)e);
        ret_x(c, 0);
        return;
    }
    NVNshaderData sd[6] = {};
    for (int i = 0; i < n; i++) {
        if (e[i].reserved)
            rt_fatal("nvn: ProgramSetShadersExt: unknown non-zero field %#llx in stage %d", (unsigned long long)e[i].reserved, i);
        sd[i] = {e[i].data, e[i].control};
    }
    ret_x(c, (uint64_t)prog_set_shaders((prog_t*)arg_p(c, 0), n, sd));
}

// ---- state objects (out-of-range values are cut to the field width) ----

NVN_ENTRY(nvnBlendStateSetDefaults) { set_word<blend_st>(c, NVN_BLEND_DEFAULT); }
NVN_ENTRY(nvnBlendStateSetBlendTarget) { set_field<blend_st>(c, BLEND_TARGET, arg_x(c, 1)); }
NVN_ENTRY(nvnBlendStateSetBlendFunc) {
    blend_st w = word<blend_st>(c);
    w = nvn_field_put(w, BLEND_SRC_RGB, arg_x(c, 1));
    w = nvn_field_put(w, BLEND_DST_RGB, arg_x(c, 2));
    w = nvn_field_put(w, BLEND_SRC_A, arg_x(c, 3));
    w = nvn_field_put(w, BLEND_DST_A, arg_x(c, 4));
    set_word(c, w);
}
NVN_ENTRY(nvnBlendStateSetBlendEquation) {
    set_word<blend_st>(c, nvn_field_put(nvn_field_put(word<blend_st>(c), BLEND_EQ_RGB, arg_x(c, 1)), BLEND_EQ_A, arg_x(c, 2)));
}

NVN_ENTRY(nvnColorStateSetDefaults) { set_word<color_st>(c, NVN_COLOR_DEFAULT); }
NVN_ENTRY(nvnColorStateSetBlendEnable) {
    const uint32_t i = (uint32_t)arg_x(c, 1);
    if (i > 7) return;
    const color_st w = word<color_st>(c);
    set_word<color_st>(c, nvn_arg_bool(c, 2) ? w | (1u << i) : w & ~(1u << i));
}

NVN_ENTRY(nvnChannelMaskStateSetDefaults) { set_word<chmask_st>(c, {0xFFFFFFFFu}); }
NVN_ENTRY(nvnChannelMaskStateSetChannelMask) {
    const uint32_t i = (uint32_t)arg_x(c, 1);
    if (i > 7) return;
    const uint32_t bits = (uint32_t)nvn_arg_bool(c, 2) | (uint32_t)nvn_arg_bool(c, 3) << 1 |
                          (uint32_t)nvn_arg_bool(c, 4) << 2 | (uint32_t)nvn_arg_bool(c, 5) << 3;
    chmask_st w = word<chmask_st>(c);
    w.mask = (uint32_t)nvn_field_put(w.mask, NvnField{(uint8_t)(4 * i), 4}, bits);
    set_word(c, w);
}

NVN_ENTRY(nvnMultisampleStateSetDefaults) {
    *ms(c) = ms_st{};
    ms(c)->enable = 1;
}
NVN_ENTRY(nvnMultisampleStateSetMultisampleEnable) { ms(c)->enable = nvn_arg_bool(c, 1); }
NVN_ENTRY(nvnMultisampleStateSetSamples) { ms(c)->samples = (uint8_t)arg_x(c, 1); }
NVN_ENTRY(nvnMultisampleStateSetAlphaToCoverageEnable) { ms(c)->a2c = nvn_arg_bool(c, 1); }
NVN_ENTRY(nvnMultisampleStateSetSampleLocationsEnable) { ms(c)->sl_en = nvn_arg_bool(c, 1); }
NVN_ENTRY(nvnMultisampleStateSetSampleLocations) {}

NVN_ENTRY(nvnPolygonStateSetDefaults) { set_word<poly_st>(c, NVN_POLY_DEFAULT); }
NVN_ENTRY(nvnPolygonStateSetCullFace) { set_field<poly_st>(c, POLY_CULL, arg_x(c, 1)); }
NVN_ENTRY(nvnPolygonStateSetFrontFace) { set_field<poly_st>(c, POLY_FRONT, arg_x(c, 1)); }
NVN_ENTRY(nvnPolygonStateSetPolygonMode) { set_field<poly_st>(c, POLY_MODE, arg_x(c, 1)); }
NVN_ENTRY(nvnPolygonStateSetPolygonOffsetEnables) { set_field<poly_st>(c, POLY_OFFSET_EN, arg_x(c, 1)); }

NVN_ENTRY(nvnDepthStencilStateSetDefaults) { set_word<ds_st>(c, NVN_DS_DEFAULT); }
NVN_ENTRY(nvnDepthStencilStateSetDepthTestEnable) { set_field<ds_st>(c, DS_DT, nvn_arg_bool(c, 1)); }
NVN_ENTRY(nvnDepthStencilStateSetDepthWriteEnable) { set_field<ds_st>(c, DS_DW, nvn_arg_bool(c, 1)); }
NVN_ENTRY(nvnDepthStencilStateSetStencilTestEnable) { set_field<ds_st>(c, DS_ST, nvn_arg_bool(c, 1)); }
NVN_ENTRY(nvnDepthStencilStateSetDepthFunc) { set_field<ds_st>(c, DS_DF, arg_x(c, 1)); }
NVN_ENTRY(nvnDepthStencilStateSetStencilFunc) {
    const uint32_t face = (uint32_t)arg_x(c, 1);
    ds_st w = word<ds_st>(c);
    if (face & 1) w = nvn_field_put(w, DS_SF_F, arg_x(c, 2));
    if (face & 2) w = nvn_field_put(w, DS_SF_B, arg_x(c, 2));
    set_word(c, w);
}
NVN_ENTRY(nvnDepthStencilStateSetStencilOp) {
    const uint32_t face = (uint32_t)arg_x(c, 1);
    ds_st w = word<ds_st>(c);
    if (face & 1) {
        w = nvn_field_put(w, DS_FAIL_F, arg_x(c, 2));
        w = nvn_field_put(w, DS_ZFAIL_F, arg_x(c, 3));
        w = nvn_field_put(w, DS_ZPASS_F, arg_x(c, 4));
    }
    if (face & 2) {
        w = nvn_field_put(w, DS_FAIL_B, arg_x(c, 2));
        w = nvn_field_put(w, DS_ZFAIL_B, arg_x(c, 3));
        w = nvn_field_put(w, DS_ZPASS_B, arg_x(c, 4));
    }
    set_word(c, w);
}

NVN_ENTRY(nvnVertexAttribStateSetDefaults) { set_word<va_st>(c, 0); }
NVN_ENTRY(nvnVertexAttribStateSetFormat) {
    const uint64_t off = arg_x(c, 2);
    if (off > NVN_VA_OFFSET_MAX) rt_fatal("nvn: vertex attribute offset %lld outside the packed range", (long long)off);
    set_word<va_st>(c, (va_st)nvn_field_put(nvn_field_put(word<va_st>(c), VA_FMT, arg_x(c, 1)), VA_OFFSET, off));
}
NVN_ENTRY(nvnVertexAttribStateSetStreamIndex) { set_field<va_st>(c, VA_STREAM, arg_x(c, 1)); }

NVN_ENTRY(nvnVertexStreamStateSetDefaults) { set_word<vs_st>(c, {0, 0}); }
NVN_ENTRY(nvnVertexStreamStateSetStride) { ((vs_st*)arg_p(c, 0))->stride = (uint32_t)arg_x(c, 1); }
NVN_ENTRY(nvnVertexStreamStateSetDivisor) { ((vs_st*)arg_p(c, 0))->divisor = (uint32_t)arg_x(c, 1); }
