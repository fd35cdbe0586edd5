// Movie decoding over libvpx. Packets decode on the calling guest thread with its virtual core
// given up around the decode (and around a finalisation's wait for calls in flight, one of which
// may need a core back to end); every picture is copied out of libvpx at once as 8-bit 4:2:0
// and held on the host until a released buffer takes it (the drain), then kept by its pool until
// replaced. Pools that serve native images also get RGBA in their guest memory.
//
// Locks, in the only order they are taken: g_mu (decoder table, live pools, native slots; with
// the condition g_idle, on which a finalisation waits for the calls still holding its record), a
// decoder's mu (its buffers, queues and held pictures), a pool's mu (its pictures), then spare_mu
// (spare pictures) or spt_mu (armed sync-point events). spt_mu is never held while sync_reached
// runs, and guest code (the SDK's event functions) never runs under any of them.
//
// Handles in guest objects are host pointers the game can keep after a finalisation, so they are
// never dereferenced before the table or the live-pool list shows them under g_mu; a call takes
// a reference there and drops it when it ends, and the record is freed by the last reference.
// A finalisation first marks the record dying (no new call finds it), then waits, with the core
// given up, until the calls already holding it have ended, and only then takes it out of the
// table: a pool finalised meanwhile still finds a dying decoder there and takes its buffers' pool
// under the decoder's mu, so no drain can write into a pool that is gone.
#include "services/codec.h"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "services/codec_pic.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "platform/platform.h"

namespace {

struct CvPool {
    uint32_t magic;
    uint16_t w, h;
    uint32_t fmt;
    uint32_t count;
    vpx_image_t** img;  // count pictures, null when none yet; guarded by mu
    uint64_t mem, size;
    int slot;
    int native;
    int32_t refs;
    int32_t dying;  // finalisation begun: no longer found by handle
    PlatMutex mu;
    CvPool* next;  // live list
};

struct CvBuf {
    CvPool* pool;
    uint32_t pidx, gen, filled_gen;
    int reg, filled;
    uint16_t w, h;
    int64_t ts;
    uint8_t eos;
};

struct CvDec {
    uint32_t magic, id;
    PlatMutex mu;
    vpx_codec_ctx_t vpx;
    int vpx_ok;
    int vp8;
    uint16_t w, h;
    uint64_t event;
    uint64_t submits, pictures;
    CvBuf buf[CV_BUFFERS];
    uint32_t fifo[8], fhead, fcount;
    uint32_t pend[CV_BUFFERS], phead, pcount;
    vpx_image_t* held[CV_HELD];
    int64_t held_ts[CV_HELD];
    uint8_t held_eos[CV_HELD];
    int nheld;
    int eos_pending;
    int32_t refs;
    int32_t dying;  // finalisation begun: no longer found by handle
};

struct CodecState {
    PlatMutex g_mu;
    PlatCond g_idle;  // with g_mu: a dying record's last call ended
    CvDec* decoders[CV_DECODERS];
    CvPool* pools[256];
    CvPool* live;
    PlatMutex spare_mu;
    vpx_image_t* spare[16];
    int nspare;
    PlatMutex spt_mu;
    uint64_t armed[64];
    // Once-per-process log lines and counted ones.
    int32_t decode_errors, drops, pool_line, native_line, foreign_sync, rgba_refused, rgba_served, nv12_line,
        nv12_refused;
    int32_t trace_lines;
    int trace;  // -1 unread
    PlatOnce trace_once;
};
CodecState S;

const char* name_of(const CvDec* d) { return d->vp8 ? "VP8" : "VP9"; }

void read_trace(void*) {
    S.trace = cfg_bool("KEZ_CODEC_TRACE");
    if (S.trace)
        rt_log("codec trace: on: the decoders' steps are logged (400 lines at most) and pictures 30, 300 and 900 of "
               "each decoder are written as codec-picture-N.ppm in the current folder");
}

bool tracing() {
    plat_once(&S.trace_once, read_trace, nullptr);
    return S.trace != 0;
}

RT_PRINTF(1, 2) void ctrace(const char* fmt, ...) {
    if (!tracing()) return;
    const int32_t n = plat_inc32(&S.trace_lines);
    if (n == 401) rt_log("codec trace: 400 lines logged: no more trace lines in this run");
    if (n > 400) return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    rt_log("codec trace: %s", text);
}

bool first_time(int32_t* flag) { return plat_inc32(flag) == 1; }
bool first_four(int32_t* count) { return plat_inc32(count) <= 4; }

uint64_t sdk_fn(const char* name) {
    const uint64_t f = ldr_symbol(name);
    if (!f) rt_fatal("nn::codec: the SDK does not define %s", name);
    return f;
}

// Calls a guest SDK function, keeping the host function's own argument registers.
void sdk_call2(Cpu* c, const char* name, uint64_t a0, uint64_t a1, int n) {
    const uint64_t fn = sdk_fn(name);
    uint64_t args[8];
    memcpy(args, c->x, sizeof args);
    if (n == 1) rt_call(c, fn, 1, a0);
    else rt_call(c, fn, 2, a0, a1);
    memcpy(c->x, args, sizeof args);
}

CvPic pic_of(const vpx_image_t* img) {
    CvPic p;
    p.w = img->d_w;
    p.h = img->d_h;
    p.cs = img->cs == VPX_CS_UNKNOWN ? CV_CS_UNKNOWN
           : img->cs == VPX_CS_BT_601 ? CV_CS_BT601
           : img->cs == VPX_CS_BT_709 ? CV_CS_BT709
                                      : CV_CS_OTHER;
    p.full = img->range == VPX_CR_FULL_RANGE;
    for (int i = 0; i < 3; i++) {
        p.plane[i] = img->planes[i];
        p.stride[i] = img->stride[i];
    }
    return p;
}

// ---- pictures ----

void img_retire(vpx_image_t* img) {
    if (!img) return;
    plat_mutex_lock(&S.spare_mu);
    if (S.nspare < 16) {
        S.spare[S.nspare++] = img;
        img = nullptr;
    }
    plat_mutex_unlock(&S.spare_mu);
    if (img) vpx_img_free(img);
}

void img_spares_free() {
    plat_mutex_lock(&S.spare_mu);
    const int n = S.nspare;
    vpx_image_t* all[16];
    memcpy(all, S.spare, sizeof all);
    S.nspare = 0;
    plat_mutex_unlock(&S.spare_mu);
    for (int i = 0; i < n; i++) vpx_img_free(all[i]);
}

// A host copy of a decoded picture, read as 8-bit 4:2:0 whatever its format says.
vpx_image_t* img_copy(const vpx_image_t* src) {
    const unsigned w = src->d_w, h = src->d_h;
    vpx_image_t* img = nullptr;
    plat_mutex_lock(&S.spare_mu);
    for (int i = S.nspare - 1; i >= 0; i--) {
        if (S.spare[i]->d_w == w && S.spare[i]->d_h == h) {
            img = S.spare[i];
            S.spare[i] = S.spare[--S.nspare];
            break;
        }
    }
    plat_mutex_unlock(&S.spare_mu);
    if (!img) img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, w, h, 1);
    if (!img) rt_fatal("codec: picture allocation %ux%u", w, h);
    img->cs = src->cs;
    img->range = src->range;
    const unsigned cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (unsigned r = 0; r < h; r++)
        memcpy(img->planes[0] + (size_t)r * img->stride[0], src->planes[0] + (ptrdiff_t)r * src->stride[0], w);
    for (int p = 1; p < 3; p++)
        for (unsigned r = 0; r < ch; r++)
            memcpy(img->planes[p] + (size_t)r * img->stride[p], src->planes[p] + (ptrdiff_t)r * src->stride[p], cw);
    return img;
}

// ---- records and their references ----

CvDec* dec_of_obj_locked(uint64_t obj) {
    if (!obj) return nullptr;
    const uint64_t h = *(const uint64_t*)(uintptr_t)obj;
    for (CvDec* d : S.decoders)
        if (d && (uint64_t)(uintptr_t)d == h && d->magic == CV_MAGIC && !d->dying) return d;
    return nullptr;
}

CvPool* pool_of_obj_locked(uint64_t obj) {
    if (!obj) return nullptr;
    const uint64_t h = *(const uint64_t*)(uintptr_t)obj;
    for (CvPool* p = S.live; p; p = p->next)
        if ((uint64_t)(uintptr_t)p == h && p->magic == CV_MAGIC && !p->dying) return p;
    return nullptr;
}

// A dropped reference that leaves only the finaliser's wakes it. The finaliser stores dying
// before it reads refs and the dropper decrements before it reads dying (both sequentially
// consistent), so one of them sees the other; the broadcast under g_mu cannot be lost.
void wake_finaliser(int32_t left, const int32_t* dying) {
    if (left != 1 || !__atomic_load_n(dying, __ATOMIC_SEQ_CST)) return;
    plat_mutex_lock(&S.g_mu);
    plat_cond_broadcast(&S.g_idle);
    plat_mutex_unlock(&S.g_mu);
}

// Marks the record dying and waits until the finaliser's is its only reference; g_mu held on
// entry and on return. The core is given up meanwhile: a call in flight may need one back.
void wait_calls_ended_locked(int32_t* refs, int32_t* dying) {
    __atomic_store_n(dying, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(refs, __ATOMIC_SEQ_CST) == 1) return;
    plat_mutex_unlock(&S.g_mu);
    int away = kern_core_away();
    plat_mutex_lock(&S.g_mu);
    while (__atomic_load_n(refs, __ATOMIC_SEQ_CST) > 1) plat_cond_wait(&S.g_idle, &S.g_mu);
    plat_mutex_unlock(&S.g_mu);
    kern_core_back(&away);
    plat_mutex_lock(&S.g_mu);
}

CvDec* dec_hold(uint64_t obj) {
    plat_mutex_lock(&S.g_mu);
    CvDec* d = dec_of_obj_locked(obj);
    if (d) plat_inc32(&d->refs);
    plat_mutex_unlock(&S.g_mu);
    return d;
}

void dec_drop(CvDec* d) {
    const int32_t left = plat_dec32(&d->refs);
    if (left != 0) return wake_finaliser(left, &d->dying);
    if (d->vpx_ok) vpx_codec_destroy(&d->vpx);
    for (int i = 0; i < d->nheld; i++) vpx_img_free(d->held[i]);
    free(d);
}

CvPool* pool_hold(uint64_t obj) {
    plat_mutex_lock(&S.g_mu);
    CvPool* p = pool_of_obj_locked(obj);
    if (p) plat_inc32(&p->refs);
    plat_mutex_unlock(&S.g_mu);
    return p;
}

void pool_drop(CvPool* p) {
    const int32_t left = plat_dec32(&p->refs);
    if (left != 0) return wake_finaliser(left, &p->dying);
    for (uint32_t i = 0; i < p->count; i++)
        if (p->img[i]) vpx_img_free(p->img[i]);
    free(p->img);
    free(p);
}

// Decoder context (re)opened with 4 threads at the decoder's size.
void vpx_open(CvDec* d) {
    if (d->vpx_ok) vpx_codec_destroy(&d->vpx);
    d->vpx_ok = 0;
    vpx_codec_dec_cfg_t cfg = {4, d->w, d->h};
    vpx_codec_iface_t* iface = d->vp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
    if (vpx_codec_dec_init(&d->vpx, iface, &cfg, 0) != VPX_CODEC_OK) {
        rt_log("[RED] codec: %s decoder: libvpx init failed", name_of(d));
        return;
    }
    d->vpx_ok = 1;
}

// ---- queues ----

void fifo_push(CvDec* d, uint32_t idx, const char* what) {
    if (d->fcount == 8) {
        rt_log("[RED] codec: acquirable queue full at %s %u", what, idx);
        return;
    }
    d->fifo[(d->fhead + d->fcount++) % 8] = idx;
}

void pend_push(CvDec* d, uint32_t idx) {
    if (d->pcount == CV_BUFFERS) return;
    d->pend[(d->phead + d->pcount++) % CV_BUFFERS] = idx;
}

// Removes every occurrence of idx, keeping the order, and restarts the ring at position 0.
template <size_t N>
void ring_remove(uint32_t (&ring)[N], uint32_t* head, uint32_t* count, uint32_t idx) {
    uint32_t kept[N];
    uint32_t n = 0;
    for (uint32_t i = 0; i < *count; i++) {
        const uint32_t v = ring[(*head + i) % N];
        if (v != idx) kept[n++] = v;
    }
    memcpy(ring, kept, n * sizeof(uint32_t));
    *head = 0;
    *count = n;
}

// ---- sync points ----

struct CvSpt {
    uint32_t magic, armed;
    CvSync want;
};

CvSpt* spt_of(uint64_t ev) { return (CvSpt*)(uintptr_t)(ev + CV_SPT_HOST); }

// Takes the event out of the armed list; spt_mu held.
void spt_unarm_locked(uint64_t ev) {
    for (uint64_t& a : S.armed)
        if (a == ev) a = 0;
}

// Fires the armed events that wait for buffer idx of decoder id up to generation gen.
void spt_fire_for(uint32_t id, uint32_t idx, uint32_t gen) {
    plat_mutex_lock(&S.spt_mu);
    for (uint64_t& a : S.armed) {
        if (!a) continue;
        CvSpt* s = spt_of(a);
        if (s->want.dec != id || s->want.idx != idx || s->want.gen > gen) continue;
        const uint64_t ev = a;
        a = 0;
        s->armed = 0;
        kern_signal_system_event(ev);
    }
    plat_mutex_unlock(&S.spt_mu);
}

bool sync_reached(const CvSync* s) {
    if (s->magic != CV_SYNC_MAGIC) {
        if ((s->magic != 0 || s->dec != 0) && first_time(&S.foreign_sync))
            rt_log("[RED] codec: a sync handle the host did not make (%#x): signalled", s->magic);
        return true;
    }
    if (s->gen == 0) return true;
    bool reached = true;
    plat_mutex_lock(&S.g_mu);
    CvDec* d = s->dec >= 1 && s->dec <= CV_DECODERS ? S.decoders[s->dec - 1] : nullptr;
    if (d && s->idx < CV_BUFFERS) {
        plat_mutex_lock(&d->mu);
        reached = d->buf[s->idx].filled && d->buf[s->idx].filled_gen >= s->gen;
        plat_mutex_unlock(&d->mu);
    }
    plat_mutex_unlock(&S.g_mu);
    return reached;
}

// ---- the drain ----

void write_ppm(const vpx_image_t* img, uint64_t n) {
    const CvPic p = pic_of(img);
    uint8_t* rgba = (uint8_t*)malloc((size_t)p.w * p.h * 4 + 4);
    if (!rgba) return;
    to_rgba(&p, rgba, p.w, p.h, (uint64_t)p.w * 4);
    char name[64];
    snprintf(name, sizeof name, "codec-picture-%llu.ppm", (unsigned long long)n);
    const char* found = nullptr;
    char why[160];
    if (FILE* f = plat_file_create(name, PLAT_FILE_EMPTY, &found)) {
        fprintf(f, "P6 %d %d 255\n", (int)(p.w / 4), (int)(p.h / 4));
        if (p.w >= 4 && p.h >= 4)
            for (uint32_t r = 0; r + 4 <= p.h; r += 4)
                for (uint32_t x = 0; x + 4 <= p.w; x += 4) fwrite(rgba + ((size_t)r * p.w + x) * 4, 1, 3, f);
        if (plat_file_finish(f)) {
            rt_log("codec trace: picture %llu written to %s", (unsigned long long)n, name);
        } else {
            plat_file_why(nullptr, why, sizeof why);
            rt_log("codec trace: picture %llu not written: cannot write %s: %s", (unsigned long long)n, name, why);
        }
    } else {
        plat_file_why(found, why, sizeof why);
        rt_log("codec trace: picture %llu not written: cannot create %s: %s", (unsigned long long)n, name, why);
    }
    free(rgba);
}

// Puts the picture at pidx of the pool (and its RGBA into guest memory for native images); the
// decoder's mu is held, so pool finalisation cannot take the pool away meanwhile.
void pool_put(CvPool* p, uint32_t pidx, vpx_image_t* img) {
    const uint64_t one = native_size(p->w, p->h);
    uint64_t end;
    if (p->native && p->mem && !__builtin_mul_overflow((uint64_t)pidx + 1, one, &end) && p->size >= end) {
        const CvPic pic = pic_of(img);
        to_rgba(&pic, (uint8_t*)(uintptr_t)(p->mem + pidx * one), p->w, p->h, native_stride(p->w));
    }
    plat_mutex_lock(&p->mu);
    vpx_image_t* old = p->img[pidx];
    p->img[pidx] = img;
    plat_mutex_unlock(&p->mu);
    img_retire(old);
}

void drain(CvDec* d, int took) {
    const int before = d->nheld;
    while (d->pcount && (d->nheld || d->eos_pending)) {
        const uint32_t bi = d->pend[d->phead];
        d->phead = (d->phead + 1) % CV_BUFFERS;
        d->pcount--;
        CvBuf& b = d->buf[bi];
        if (d->nheld) {
            vpx_image_t* img = d->held[0];
            b.ts = d->held_ts[0];
            b.eos = d->held_eos[0];
            b.w = (uint16_t)img->d_w;
            b.h = (uint16_t)img->d_h;
            d->nheld--;
            memmove(d->held, d->held + 1, d->nheld * sizeof d->held[0]);
            memmove(d->held_ts, d->held_ts + 1, d->nheld * sizeof d->held_ts[0]);
            memmove(d->held_eos, d->held_eos + 1, d->nheld * sizeof d->held_eos[0]);
            d->pictures++;
            if (tracing() && (d->pictures == 30 || d->pictures == 300 || d->pictures == 900)) write_ppm(img, d->pictures);
            if (b.pool && b.pidx < b.pool->count) pool_put(b.pool, b.pidx, img);
            else img_retire(img);
            if (d->pictures == 1)
                rt_log("codec: %s decoder %u: first picture %ux%u into buffer %u", name_of(d), d->id, b.w, b.h, bi);
            if (d->pictures % 600 == 0)
                rt_log("codec: %s decoder %u: %llu pictures, %llu packets", name_of(d), d->id,
                       (unsigned long long)d->pictures, (unsigned long long)d->submits);
        } else {
            b.w = b.h = 0;
            b.ts = 0;
            b.eos = 1;
            d->eos_pending = 0;
        }
        if (b.eos)
            rt_log("codec: %s decoder %u: end of stream after %llu pictures", name_of(d), d->id,
                   (unsigned long long)d->pictures);
        b.filled = 1;
        b.filled_gen = b.gen;
        spt_fire_for(d->id, bi, b.filled_gen);
    }
    if (d->event) {
        if (d->nheld > 3) kern_clear_system_event(d->event);
        else if (took || before > 3) kern_signal_system_event(d->event);
    }
}

// ---- overrides ----

void ov_video_init(Cpu* c) { ret_x(c, 0); }
void ov_video_fin(Cpu* c) { ret_x(c, 0); }

void ov_make_pref(Cpu* c) {
    uint8_t* out = (uint8_t*)(uintptr_t)c->x[8];
    if (!out) return;
    const uint16_t w = (uint16_t)arg_x(c, 0), h = (uint16_t)arg_x(c, 1);
    const uint32_t fmt = (uint32_t)arg_x(c, 2), mode = (uint32_t)arg_x(c, 3), magic = CV_MAGIC;
    memset(out, 0, 24);
    memcpy(out, &w, 2);
    memcpy(out + 2, &h, 2);
    memcpy(out + 4, &fmt, 4);
    memcpy(out + 8, &mode, 4);
    memcpy(out + 12, &magic, 4);
}

struct Pref {
    uint16_t w, h;
    uint32_t fmt, mode, magic;
};

Pref pref_at(uint64_t a) {
    Pref p{};
    if (a) memcpy(&p, (const void*)(uintptr_t)a, 16);
    return p;
}

uint64_t pool_bytes(uint16_t w, uint16_t h, uint32_t n) {
    uint64_t size;
    if (__builtin_mul_overflow((uint64_t)(n ? n : 1), native_size(w, h), &size)) return ~0ull;
    return size;
}

void ov_pool_size(Cpu* c) {
    const Pref p = pref_at(arg_x(c, 2));
    if (uint64_t* size = (uint64_t*)arg_p(c, 0)) *size = pool_bytes(p.w, p.h, (uint32_t)arg_x(c, 3));
    if (uint64_t* align = (uint64_t*)arg_p(c, 1)) *align = 16384;
    ret_x(c, 0);
}

void ov_pool_init(Cpu* c) {
    const uint64_t obj = arg_x(c, 0);
    const Pref pref = pref_at(arg_x(c, 3));
    const uint32_t n = (uint32_t)arg_x(c, 4);
    if (!obj) {
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    CvPool* p = (CvPool*)calloc(1, sizeof(CvPool));
    if (p) p->img = (vpx_image_t**)calloc(n ? n : 1, sizeof(vpx_image_t*));
    if (!p || !p->img) rt_fatal("codec: image pool allocation");
    p->magic = CV_MAGIC;
    p->w = pref.w;
    p->h = pref.h;
    p->fmt = pref.fmt;
    p->count = n ? n : 1;
    p->mem = arg_x(c, 1);
    p->size = arg_x(c, 2);
    p->refs = 1;  // the live list's
    if (first_time(&S.pool_line))
        rt_log("codec: image pool %ux%u format %u, mode %u, %u picture(s): the host keeps the decoded pictures", p->w,
               p->h, p->fmt, (unsigned)arg_x(c, 5), p->count);
    plat_mutex_lock(&S.g_mu);
    p->next = S.live;
    S.live = p;
    plat_mutex_unlock(&S.g_mu);
    *(uint64_t*)(uintptr_t)obj = (uint64_t)(uintptr_t)p;
    ret_x(c, 0);
}

void ov_pool_fin(Cpu* c) {
    const uint64_t obj = arg_x(c, 0);
    plat_mutex_lock(&S.g_mu);
    CvPool* p = pool_of_obj_locked(obj);
    if (!p) {
        plat_mutex_unlock(&S.g_mu);
        return;
    }
    // Reads in flight end first; decoders still in the table (dying ones too) lose the pool.
    wait_calls_ended_locked(&p->refs, &p->dying);
    for (CvDec* d : S.decoders) {
        if (!d) continue;
        plat_mutex_lock(&d->mu);
        for (CvBuf& b : d->buf)
            if (b.pool == p) b.pool = nullptr;
        plat_mutex_unlock(&d->mu);
    }
    if (p->slot) S.pools[p->slot - 1] = nullptr;
    for (CvPool** at = &S.live; *at; at = &(*at)->next)
        if (*at == p) {
            *at = p->next;
            break;
        }
    p->magic = 0;
    plat_mutex_unlock(&S.g_mu);
    *(uint64_t*)(uintptr_t)obj = 0;
    pool_drop(p);
}

void ov_pool_native(Cpu* c) {
    const uint32_t i = (uint32_t)arg_x(c, 1);
    uint64_t r = 0;
    plat_mutex_lock(&S.g_mu);
    CvPool* p = pool_of_obj_locked(arg_x(c, 0));
    if (p && i < p->count) {
        if (!p->slot) {
            int s = 0;
            while (s < 256 && S.pools[s]) s++;
            if (s == 256) {
                plat_mutex_unlock(&S.g_mu);
                rt_fatal("codec: more than 256 image pools with native images");
            }
            S.pools[s] = p;
            p->slot = s + 1;
        }
        p->native = 1;
        r = i | ((uint64_t)p->slot << 8);
    }
    plat_mutex_unlock(&S.g_mu);
    if (r && first_time(&S.native_line))
        rt_log("codec: the game takes movie pictures as native images (RGBA in the pool's memory)");
    ret_x(c, r);
}

// The picture at i of the pool with the pool's mu held, or null (mu held all the same).
const vpx_image_t* pool_pic_locked(CvPool* p, uint32_t i) {
    plat_mutex_lock(&p->mu);
    return i < p->count ? p->img[i] : nullptr;
}

uint64_t stack_arg(const Cpu* c, int k) { return *(const uint64_t*)(uintptr_t)(c->sp + 8 * (uint64_t)k); }

void ov_read_rgba(Cpu* c) {
    const uint32_t i = (uint32_t)arg_x(c, 1), x = (uint32_t)arg_x(c, 2), y = (uint32_t)arg_x(c, 3),
                   w = (uint32_t)arg_x(c, 4), h = (uint32_t)arg_x(c, 5);
    uint8_t* dst = (uint8_t*)arg_p(c, 6);
    const uint64_t stride = arg_x(c, 7), size = stack_arg(c, 0), obj = arg_x(c, 0);
    ret_x(c, 0);
    // 4w + stride (h - 1), refused when it cannot be computed in 64 bits.
    uint64_t rows, need;
    const bool fits = !__builtin_sub_overflow((uint64_t)h, 1, &rows) && !__builtin_mul_overflow(stride, rows, &need) &&
                      !__builtin_add_overflow(need, 4 * (uint64_t)w, &need);
    if (x != 0 || y != 0 || stride < 4 * (uint64_t)w || !fits || size < need || !dst) {
        if (first_time(&S.rgba_refused))
            rt_log("[RED] codec: ReadDecoderOutputImageRgba region %u,%u %ux%u stride %llu size %llu: not served", x, y,
                   w, h, (unsigned long long)stride, (unsigned long long)size);
        return;
    }
    CvPool* p = pool_hold(obj);
    if (!p) {
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    const vpx_image_t* img = pool_pic_locked(p, i);
    if (first_time(&S.rgba_served))
        rt_log("codec: the game reads pictures as RGBA (%ux%u, stride %llu)%s", w, h, (unsigned long long)stride,
               img ? "" : "; this one is not decoded yet");
    if (img) {
        const CvPic pic = pic_of(img);
        to_rgba(&pic, dst, w, h, stride);
    } else {
        memset(dst, 0, size);
    }
    plat_mutex_unlock(&p->mu);
    pool_drop(p);
}

void ov_read_nv12(Cpu* c) {
    const uint32_t i = (uint32_t)arg_x(c, 1), x = (uint32_t)arg_x(c, 2), y = (uint32_t)arg_x(c, 3),
                   w = (uint32_t)arg_x(c, 4), h = (uint32_t)arg_x(c, 5);
    uint8_t* ydst = (uint8_t*)arg_p(c, 6);
    const uint64_t ystride = arg_x(c, 7), ysize = stack_arg(c, 0);
    uint8_t* uvdst = (uint8_t*)(uintptr_t)stack_arg(c, 1);
    const uint64_t uvstride = stack_arg(c, 2), uvsize = stack_arg(c, 3), obj = arg_x(c, 0);
    ret_x(c, 0);
    if (first_time(&S.nv12_line))
        rt_log("codec: the game reads pictures as NV12 (%ux%u, strides %llu / %llu)", w, h,
               (unsigned long long)ystride, (unsigned long long)uvstride);
    // w and h are 32-bit, so the areas fit in 64 bits.
    const uint64_t luma = (uint64_t)w * h, chroma = luma / 2;
    if (x != 0 || y != 0 || ystride != w || uvstride != w || ysize < luma || uvsize < chroma || !ydst || !uvdst) {
        if (first_time(&S.nv12_refused))
            rt_log("[RED] codec: ReadDecoderOutputImageNv12 region %u,%u strides %llu / %llu: only whole tight pictures "
                   "are served",
                   x, y, (unsigned long long)ystride, (unsigned long long)uvstride);
        return;
    }
    CvPool* p = pool_hold(obj);
    if (!p) {
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    const vpx_image_t* img = pool_pic_locked(p, i);
    if (!img) {
        memset(ydst, 16, luma);
        memset(uvdst, 128, chroma);
    } else {
        const CvPic pic = pic_of(img);
        if (uvdst == ydst + luma) {
            to_nv12(&pic, ydst, w, h);
        } else {
            // Zeroed: an odd width leaves the last byte of each chroma row unwritten, and heap
            // bytes must not reach the game's memory.
            uint8_t* tmp = (uint8_t*)calloc(1, luma + chroma ? luma + chroma : 1);
            if (!tmp) rt_fatal("codec: NV12 staging allocation");
            to_nv12(&pic, tmp, w, h);
            memcpy(ydst, tmp, luma);
            memcpy(uvdst, tmp + luma, chroma);
            free(tmp);
        }
    }
    plat_mutex_unlock(&p->mu);
    pool_drop(p);
}

void ov_work(Cpu* c) {
    if (uint64_t* size = (uint64_t*)arg_p(c, 0)) *size = 4096;
    if (uint64_t* align = (uint64_t*)arg_p(c, 1)) *align = 4096;
    ret_x(c, 0);
}

// No decoder is made for a null object: there is nowhere to put its handle or its event.
uint64_t dec_init(Cpu* c, uint64_t obj, int vp8, uint16_t w, uint16_t h, uint32_t in_fmt, uint32_t out_fmt) {
    if (!obj) return CV_BAD_HANDLE;
    CvDec* d = (CvDec*)calloc(1, sizeof(CvDec));
    if (!d) rt_fatal("codec: decoder allocation");
    d->magic = CV_MAGIC;
    d->vp8 = vp8;
    d->w = w;
    d->h = h;
    d->refs = 1;  // the table's
    vpx_open(d);
    plat_mutex_lock(&S.g_mu);
    int i = 0;
    while (i < CV_DECODERS && S.decoders[i]) i++;
    if (i == CV_DECODERS) {
        plat_mutex_unlock(&S.g_mu);
        rt_fatal("codec: more than %d video decoders", CV_DECODERS);
    }
    d->id = (uint32_t)i + 1;
    d->event = obj + CV_DEC_EVENT;
    S.decoders[i] = d;
    plat_mutex_unlock(&S.g_mu);
    // The game's calls find the decoder through its object only once the event is made.
    kern_bind_system_event(c, d->event, 0);
    kern_signal_system_event(d->event);
    *(uint64_t*)(uintptr_t)obj = (uint64_t)(uintptr_t)d;
    rt_log("codec: %s decoder %u: %ux%u, input format %u, output format %u (libvpx on the host)", name_of(d), d->id, w,
           h, in_fmt, out_fmt);
    return 0;
}

// Initialize...Decoder(decoder, work, work size, w, h, input format, output format) and the form
// without a work buffer (decoder, w, h, input format, output format).
void ov_vp9_init(Cpu* c) {
    ret_x(c, dec_init(c, arg_x(c, 0), 0, (uint16_t)arg_x(c, 3), (uint16_t)arg_x(c, 4), (uint32_t)arg_x(c, 5), (uint32_t)arg_x(c, 6)));
}
void ov_vp9_init2(Cpu* c) {
    ret_x(c, dec_init(c, arg_x(c, 0), 0, (uint16_t)arg_x(c, 1), (uint16_t)arg_x(c, 2), (uint32_t)arg_x(c, 3), (uint32_t)arg_x(c, 4)));
}
void ov_vp8_init(Cpu* c) {
    ret_x(c, dec_init(c, arg_x(c, 0), 1, (uint16_t)arg_x(c, 3), (uint16_t)arg_x(c, 4), (uint32_t)arg_x(c, 5), (uint32_t)arg_x(c, 6)));
}
void ov_vp8_init2(Cpu* c) {
    ret_x(c, dec_init(c, arg_x(c, 0), 1, (uint16_t)arg_x(c, 1), (uint16_t)arg_x(c, 2), (uint32_t)arg_x(c, 3), (uint32_t)arg_x(c, 4)));
}

void ov_fin(Cpu* c) {
    const uint64_t obj = arg_x(c, 0);
    plat_mutex_lock(&S.g_mu);
    CvDec* d = dec_of_obj_locked(obj);
    if (!d) {
        plat_mutex_unlock(&S.g_mu);
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    // Calls already holding the decoder end first (a submit may still drain into its pools);
    // later ones no longer find it.
    wait_calls_ended_locked(&d->refs, &d->dying);
    S.decoders[d->id - 1] = nullptr;
    plat_mutex_unlock(&S.g_mu);
    plat_mutex_lock(&d->mu);
    d->magic = 0;
    const uint64_t pictures = d->pictures;
    plat_mutex_unlock(&d->mu);
    if (tracing() && pictures < 30)
        rt_log("codec trace: %s decoder %u ended after %llu pictures: none written (pictures 30, 300 and 900 are)",
               name_of(d), d->id, (unsigned long long)pictures);
    sdk_call2(c, CV_SYM_DESTROY_SYSTEM_EVENT, d->event, 0, 1);
    img_spares_free();
    *(uint64_t*)(uintptr_t)obj = 0;
    dec_drop(d);
    ret_x(c, 0);
}

void ov_reg(Cpu* c) {
    const uint32_t idx = (uint32_t)arg_x(c, 1), pidx = (uint32_t)arg_x(c, 3);
    plat_mutex_lock(&S.g_mu);
    CvDec* d = idx < CV_BUFFERS ? dec_of_obj_locked(arg_x(c, 0)) : nullptr;
    if (!d) {
        plat_mutex_unlock(&S.g_mu);
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    // The pool is looked up and named by the buffer under g_mu, so a finalisation cannot slip in.
    CvPool* p = pool_of_obj_locked(arg_x(c, 2));
    plat_mutex_lock(&d->mu);
    CvBuf& b = d->buf[idx];
    b = CvBuf{};
    b.pool = p;
    b.pidx = pidx;
    b.reg = 1;
    fifo_push(d, idx, "register");
    plat_mutex_unlock(&d->mu);
    plat_mutex_unlock(&S.g_mu);
    ctrace("register %u pool index %u", idx, pidx);
    ret_x(c, 0);
}

void ov_unreg(Cpu* c) {
    const uint32_t idx = (uint32_t)arg_x(c, 1);
    CvDec* d = idx < CV_BUFFERS ? dec_hold(arg_x(c, 0)) : nullptr;
    if (!d) {
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    plat_mutex_lock(&d->mu);
    CvBuf& b = d->buf[idx];
    b.reg = b.filled = 0;
    b.pool = nullptr;
    b.gen++;
    ring_remove(d->fifo, &d->fhead, &d->fcount, idx);
    ring_remove(d->pend, &d->phead, &d->pcount, idx);
    plat_mutex_unlock(&d->mu);
    dec_drop(d);
    ret_x(c, 0);
}

void ov_start(Cpu* c) {
    CvDec* d = dec_hold(arg_x(c, 0));
    if (!d) {
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    ctrace("start");
    plat_mutex_lock(&d->mu);
    if (d->nheld <= 3) kern_signal_system_event(d->event);
    plat_mutex_unlock(&d->mu);
    dec_drop(d);
    ret_x(c, 0);
}

void ov_reset(Cpu* c) {
    CvDec* d = dec_hold(arg_x(c, 0));
    ret_x(c, 0);
    if (!d) return;
    ctrace("stop/flush");
    plat_mutex_lock(&d->mu);
    for (int i = 0; i < d->nheld; i++) vpx_img_free(d->held[i]);
    d->nheld = 0;
    d->eos_pending = 0;
    vpx_open(d);
    kern_signal_system_event(d->event);
    plat_mutex_unlock(&d->mu);
    dec_drop(d);
}

void ov_event(Cpu* c) {
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    CvDec* d = dec_hold(arg_x(c, 1));
    if (out) *out = d ? d->event : 0;
    ret_x(c, d ? 0 : CV_BAD_HANDLE);
    if (d) dec_drop(d);
}

void ov_submit(Cpu* c) {
    uint64_t* id_out = (uint64_t*)arg_p(c, 0);
    const uint8_t* data = (const uint8_t*)arg_p(c, 2);
    const uint64_t size = arg_x(c, 3);
    const int64_t ts = (int64_t)arg_x(c, 4);
    const int eos = (arg_x(c, 5) & 0xFF) != 0;
    CvDec* d = dec_hold(arg_x(c, 1));
    if (!d) {
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    ctrace("submit %llu bytes ts %lld eos %d", (unsigned long long)size, (long long)ts, eos);
    plat_mutex_lock(&d->mu);
    if (d->nheld == CV_HELD) {
        kern_clear_system_event(d->event);
        plat_mutex_unlock(&d->mu);
        dec_drop(d);
        ret_x(c, CV_HELD_FULL);
        return;
    }
    int got = 0;
    if (size && data && d->vpx_ok) {
        int away = kern_core_away();
        const vpx_codec_err_t e = vpx_codec_decode(&d->vpx, data, (unsigned)(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size),
                                                   nullptr, 0);
        kern_core_back(&away);
        if (e != VPX_CODEC_OK && first_four(&S.decode_errors)) {
            const char* detail = vpx_codec_error_detail(&d->vpx);
            rt_log("[RED] codec: %s: %s (%s)", name_of(d), vpx_codec_error(&d->vpx), detail ? detail : "");
        }
        vpx_codec_iter_t it = nullptr;
        while (const vpx_image_t* img = vpx_codec_get_frame(&d->vpx, &it)) {
            got++;
            vpx_image_t* copy = img_copy(img);
            if (d->nheld < CV_HELD) {
                d->held[d->nheld] = copy;
                d->held_ts[d->nheld] = ts;
                d->held_eos[d->nheld] = 0;
                d->nheld++;
            } else {
                vpx_img_free(copy);
                if (first_four(&S.drops)) rt_log("[RED] codec: a packet gave more pictures than the host holds: one dropped");
            }
        }
    }
    if (eos) {
        if (!got) d->eos_pending = 1;
        else if (d->nheld) d->held_eos[d->nheld - 1] = 1;
    }
    d->submits++;
    if (id_out) *id_out = d->submits;
    drain(d, 1);
    plat_mutex_unlock(&d->mu);
    dec_drop(d);
    ret_x(c, 0);
}

void ov_acquire(Cpu* c) {
    uint32_t* idx_out = (uint32_t*)arg_p(c, 0);
    CvSync* sync_out = (CvSync*)arg_p(c, 1);
    CvDec* d = dec_hold(arg_x(c, 2));
    if (!d) {
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    plat_mutex_lock(&d->mu);
    uint64_t r = CV_NOTHING;
    if (d->fcount) {
        const uint32_t idx = d->fifo[d->fhead];
        d->fhead = (d->fhead + 1) % 8;
        d->fcount--;
        const CvSync s = {CV_SYNC_MAGIC, d->id, idx, d->buf[idx].gen};
        if (idx_out) *idx_out = idx;
        if (sync_out) *sync_out = s;
        ctrace("acquire -> %#x index %u", 0u, idx);
        r = 0;
    }
    plat_mutex_unlock(&d->mu);
    dec_drop(d);
    ret_x(c, r);
}

void ov_release(Cpu* c) {
    const uint32_t idx = (uint32_t)arg_x(c, 1);
    CvDec* d = idx < CV_BUFFERS ? dec_hold(arg_x(c, 0)) : nullptr;
    bool done = false;
    if (d) {
        plat_mutex_lock(&d->mu);
        CvBuf& b = d->buf[idx];
        if (b.reg) {
            ctrace("release %u", idx);
            b.gen++;
            b.filled = 0;
            pend_push(d, idx);
            fifo_push(d, idx, "release");
            drain(d, 0);
            done = true;
        }
        plat_mutex_unlock(&d->mu);
        dec_drop(d);
    }
    if (!done) rt_log("[RED] codec: Release\u2026DecoderOutputBuffer index %u", idx);
}

void ov_props(Cpu* c) {
    const uint32_t idx = (uint32_t)arg_x(c, 7);
    CvDec* d = idx < CV_BUFFERS ? dec_hold(arg_x(c, 6)) : nullptr;
    if (!d) {
        ret_x(c, CV_BAD_HANDLE);
        return;
    }
    ctrace("properties %u", idx);
    plat_mutex_lock(&d->mu);
    const CvBuf b = d->buf[idx];
    plat_mutex_unlock(&d->mu);
    dec_drop(d);
    if (!b.filled) {
        ret_x(c, CV_NOTHING);
        return;
    }
    for (int k = 0; k < 4; k++)
        if (uint16_t* o = (uint16_t*)arg_p(c, k)) *o = k % 2 ? b.h : b.w;
    if (int64_t* o = (int64_t*)arg_p(c, 4)) *o = b.ts;
    if (uint8_t* o = (uint8_t*)arg_p(c, 5)) *o = b.eos;
    ret_x(c, 0);
}

void ov_not_served(Cpu* c) {
    rt_fatal("nn::codec: an H.264 or AV1 decoder from %s: only VP8 and VP9 are served",
             ldr_describe_text(c->x[30] - 4).s);
}

void ov_trywait(Cpu* c) {
    CvSync s{};
    if (const void* p = arg_p(c, 0)) memcpy(&s, p, sizeof s);
    const bool r = sync_reached(&s);
    ctrace("TryWaitNativeSync idx %u gen %u -> %d", s.idx, s.gen, r ? 1 : 0);
    ret_x(c, r ? 1 : 0);
}

void ov_spt_create(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    if (!ev) {
        ret_x(c, 0);
        return;
    }
    memset((void*)(uintptr_t)ev, 0, CV_SPT_SIZE);
    kern_bind_system_event(c, ev, 0);
    spt_of(ev)->magic = CV_SYNC_MAGIC;
    ret_x(c, 0);
}

void ov_spt_holder(Cpu* c) { sdk_call2(c, CV_SYM_INIT_HOLDER, arg_x(c, 0), arg_x(c, 1), 2); }

void ov_spt_request(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    ret_x(c, 0);
    if (!ev) return;
    CvSync want{};
    if (const void* p = arg_p(c, 1)) memcpy(&want, p, sizeof want);
    ctrace("RequestSyncPointEvent idx %u gen %u magic %#x", want.idx, want.gen, want.magic);
    CvSpt* s = spt_of(ev);
    plat_mutex_lock(&S.spt_mu);
    spt_unarm_locked(ev);
    s->armed = 0;
    plat_mutex_unlock(&S.spt_mu);
    kern_clear_system_event(ev);
    s->want = want;
    s->armed = 1;
    plat_mutex_lock(&S.spt_mu);
    int i = 0;
    while (i < 64 && S.armed[i]) i++;
    if (i == 64) {
        plat_mutex_unlock(&S.spt_mu);
        rt_log("[RED] codec: more than %d armed sync point events: signalled at once", 64);
        kern_signal_system_event(ev);
        return;
    }
    S.armed[i] = ev;
    plat_mutex_unlock(&S.spt_mu);
    if (sync_reached(&want)) {
        plat_mutex_lock(&S.spt_mu);
        spt_unarm_locked(ev);
        s->armed = 0;
        plat_mutex_unlock(&S.spt_mu);
        kern_signal_system_event(ev);
    }
}

void ov_spt_cancel(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    if (!ev) return;
    plat_mutex_lock(&S.spt_mu);
    spt_unarm_locked(ev);
    spt_of(ev)->armed = 0;
    plat_mutex_unlock(&S.spt_mu);
    kern_clear_system_event(ev);
}

void ov_spt_destroy(Cpu* c) {
    const uint64_t ev = arg_x(c, 0);
    if (!ev) return;
    plat_mutex_lock(&S.spt_mu);
    spt_unarm_locked(ev);
    spt_of(ev)->armed = 0;
    plat_mutex_unlock(&S.spt_mu);
    sdk_call2(c, CV_SYM_DESTROY_SYSTEM_EVENT, ev, 0, 1);
    spt_of(ev)->magic = 0;
}

}  // namespace

// clang-format off
RT_OVERRIDE("_ZN2nn5codec5video10InitializeEv", ov_video_init);
RT_OVERRIDE("_ZN2nn5codec5video8FinalizeEv", ov_video_fin);
RT_OVERRIDE("_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE", ov_make_pref);
RT_OVERRIDE("_ZN2nn5codec31CalculateDecoderImagePoolBufferEPmS1_RKNS0_27VideoDecoderImagePreferenceEj", ov_pool_size);
RT_OVERRIDE("_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_27VideoDecoderImagePreferenceEjNS0_9CodecModeE", ov_pool_init);
RT_OVERRIDE("_ZN2nn5codec24FinalizeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeE", ov_pool_fin);
RT_OVERRIDE("_ZN2nn5codec36GetDecoderImagePoolNativeImageHandleEPNS0_25VideoDecoderImagePoolTypeEj", ov_pool_native);
RT_OVERRIDE("_ZN2nn5codec26ReadDecoderOutputImageRgbaEPNS0_25VideoDecoderImagePoolTypeEjjjjjPvmm", ov_read_rgba);
RT_OVERRIDE("_ZN2nn5codec26ReadDecoderOutputImageNv12EPNS0_25VideoDecoderImagePoolTypeEjjjjjPvmmS3_mm", ov_read_nv12);
RT_OVERRIDE("_ZN2nn5codec29CalculateVp8DecoderWorkBufferEPmS1_tt", ov_work);
RT_OVERRIDE("_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_tt", ov_work);
RT_OVERRIDE("_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", ov_vp9_init);
RT_OVERRIDE("_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", ov_vp9_init2);
RT_OVERRIDE("_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", ov_vp8_init);
RT_OVERRIDE("_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", ov_vp8_init2);
RT_OVERRIDE("_ZN2nn5codec18FinalizeVp9DecoderEPNS0_14Vp9DecoderTypeE", ov_fin);
RT_OVERRIDE("_ZN2nn5codec18FinalizeVp8DecoderEPNS0_14Vp8DecoderTypeE", ov_fin);
RT_OVERRIDE("_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj", ov_reg);
RT_OVERRIDE("_ZN2nn5codec24RegisterVp8DecoderBufferEPNS0_14Vp8DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj", ov_reg);
RT_OVERRIDE("_ZN2nn5codec26UnregisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEj", ov_unreg);
RT_OVERRIDE("_ZN2nn5codec26UnregisterVp8DecoderBufferEPNS0_14Vp8DecoderTypeEj", ov_unreg);
RT_OVERRIDE("_ZN2nn5codec15StartVp9DecoderEPNS0_14Vp9DecoderTypeE", ov_start);
RT_OVERRIDE("_ZN2nn5codec15StartVp8DecoderEPNS0_14Vp8DecoderTypeE", ov_start);
RT_OVERRIDE("_ZN2nn5codec14StopVp9DecoderEPNS0_14Vp9DecoderTypeE", ov_reset);
RT_OVERRIDE("_ZN2nn5codec14StopVp8DecoderEPNS0_14Vp8DecoderTypeE", ov_reset);
RT_OVERRIDE("_ZN2nn5codec15FlushVp9DecoderEPNS0_14Vp9DecoderTypeE", ov_reset);
RT_OVERRIDE("_ZN2nn5codec15FlushVp8DecoderEPNS0_14Vp8DecoderTypeE", ov_reset);
RT_OVERRIDE("_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp9DecoderTypeE", ov_event);
RT_OVERRIDE("_ZN2nn5codec33GetVp8DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp8DecoderTypeE", ov_event);
RT_OVERRIDE("_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb", ov_submit);
RT_OVERRIDE("_ZN2nn5codec27SubmitVp8DecoderInputBufferEPmPNS0_14Vp8DecoderTypeEPKvmNS_8TimeSpanEb", ov_submit);
RT_OVERRIDE("_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE", ov_acquire);
RT_OVERRIDE("_ZN2nn5codec29AcquireVp8DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp8DecoderTypeE", ov_acquire);
RT_OVERRIDE("_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE", ov_release);
RT_OVERRIDE("_ZN2nn5codec29ReleaseVp8DecoderOutputBufferEPNS0_14Vp8DecoderTypeEjNS_2gs16NativeSyncHandleE", ov_release);
RT_OVERRIDE("_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj", ov_props);
RT_OVERRIDE("_ZN2nn5codec35GetVp8DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp8DecoderTypeEj", ov_props);
RT_OVERRIDE("_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", ov_not_served);
RT_OVERRIDE("_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", ov_not_served);
RT_OVERRIDE("_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", ov_not_served);
RT_OVERRIDE("_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", ov_not_served);
RT_OVERRIDE("_ZN2nn2gs17TryWaitNativeSyncERKNS0_16NativeSyncHandleE", ov_trywait);
RT_OVERRIDE("_ZN2nn6syncpt3sdk20CreateSyncPointEventEPNS0_18SyncPointEventTypeE", ov_spt_create);
RT_OVERRIDE("_ZN2nn6syncpt3sdk25InitializeMultiWaitHolderEPNS_2os19MultiWaitHolderTypeEPNS0_18SyncPointEventTypeE", ov_spt_holder);
RT_OVERRIDE("_ZN2nn6syncpt3sdk21RequestSyncPointEventEPNS0_18SyncPointEventTypeERKNS0_15SyncPointHandleE", ov_spt_request);
RT_OVERRIDE("_ZN2nn6syncpt3sdk20CancelSyncPointEventEPNS0_18SyncPointEventTypeE", ov_spt_cancel);
RT_OVERRIDE("_ZN2nn6syncpt3sdk21DestroySyncPointEventEPNS0_18SyncPointEventTypeE", ov_spt_destroy);
// The same functions by name, for the forms whose parameter types differ from the manglings above.
// The decoder initialisation with a work buffer takes it right after the decoder; the form
// without one has the sizes there.
RT_OVERRIDE_NAMED("nn::codec::MakeDecodeImagePreference", ov_make_pref);
RT_OVERRIDE_NAMED("nn::codec::CalculateDecoderImagePoolBuffer", ov_pool_size);
RT_OVERRIDE_NAMED("nn::codec::InitializeDecoderImagePool", ov_pool_init);
RT_OVERRIDE_NAMED("nn::codec::FinalizeDecoderImagePool", ov_pool_fin);
RT_OVERRIDE_NAMED("nn::codec::GetDecoderImagePoolNativeImageHandle", ov_pool_native);
RT_OVERRIDE_NAMED("nn::codec::ReadDecoderOutputImageRgba", ov_read_rgba);
RT_OVERRIDE_NAMED("nn::codec::ReadDecoderOutputImageNv12", ov_read_nv12);
RT_OVERRIDE_NAMED("nn::codec::CalculateVp8DecoderWorkBuffer", ov_work);
RT_OVERRIDE_NAMED("nn::codec::CalculateVp9DecoderWorkBuffer", ov_work);
RT_OVERRIDE_NAMED("nn::codec::InitializeVp9Decoder(nn::codec::Vp9DecoderType*, void*", ov_vp9_init);
RT_OVERRIDE_NAMED("nn::codec::InitializeVp9Decoder", ov_vp9_init2);
RT_OVERRIDE_NAMED("nn::codec::InitializeVp8Decoder(nn::codec::Vp8DecoderType*, void*", ov_vp8_init);
RT_OVERRIDE_NAMED("nn::codec::InitializeVp8Decoder", ov_vp8_init2);
RT_OVERRIDE_NAMED("nn::codec::FinalizeVp9Decoder", ov_fin);
RT_OVERRIDE_NAMED("nn::codec::FinalizeVp8Decoder", ov_fin);
RT_OVERRIDE_NAMED("nn::codec::RegisterVp9DecoderBuffer", ov_reg);
RT_OVERRIDE_NAMED("nn::codec::RegisterVp8DecoderBuffer", ov_reg);
RT_OVERRIDE_NAMED("nn::codec::UnregisterVp9DecoderBuffer", ov_unreg);
RT_OVERRIDE_NAMED("nn::codec::UnregisterVp8DecoderBuffer", ov_unreg);
RT_OVERRIDE_NAMED("nn::codec::StartVp9Decoder", ov_start);
RT_OVERRIDE_NAMED("nn::codec::StartVp8Decoder", ov_start);
RT_OVERRIDE_NAMED("nn::codec::StopVp9Decoder", ov_reset);
RT_OVERRIDE_NAMED("nn::codec::StopVp8Decoder", ov_reset);
RT_OVERRIDE_NAMED("nn::codec::FlushVp9Decoder", ov_reset);
RT_OVERRIDE_NAMED("nn::codec::FlushVp8Decoder", ov_reset);
RT_OVERRIDE_NAMED("nn::codec::GetVp9DecoderSubmissionReadyEvent", ov_event);
RT_OVERRIDE_NAMED("nn::codec::GetVp8DecoderSubmissionReadyEvent", ov_event);
RT_OVERRIDE_NAMED("nn::codec::SubmitVp9DecoderInputBuffer", ov_submit);
RT_OVERRIDE_NAMED("nn::codec::SubmitVp8DecoderInputBuffer", ov_submit);
RT_OVERRIDE_NAMED("nn::codec::AcquireVp9DecoderOutputBuffer", ov_acquire);
RT_OVERRIDE_NAMED("nn::codec::AcquireVp8DecoderOutputBuffer", ov_acquire);
RT_OVERRIDE_NAMED("nn::codec::ReleaseVp9DecoderOutputBuffer", ov_release);
RT_OVERRIDE_NAMED("nn::codec::ReleaseVp8DecoderOutputBuffer", ov_release);
RT_OVERRIDE_NAMED("nn::codec::GetVp9DecoderOutputBufferProperties", ov_props);
RT_OVERRIDE_NAMED("nn::codec::GetVp8DecoderOutputBufferProperties", ov_props);
RT_OVERRIDE_NAMED("nn::codec::InitializeAv1Decoder", ov_not_served);
RT_OVERRIDE_NAMED("nn::codec::InitializeH264Decoder", ov_not_served);
// clang-format on
