// The audio renderer service: "audren:u", its "IAudioRenderer" and "IAudioDevice" sessions, the
// renderers' updates and their "audren" threads.
//
// Threads: an update runs on the requesting guest thread, a period on the renderer's "audren"
// thread; both hold the renderer's lock for their whole work, so a period sees one whole update.
// The update's input is copied and checked before the lock is taken: the game's buffer may change
// under us, the copy does not. Start and stop take the same lock; `state` and `running` are also
// read without it (atomics). The "audren" thread never holds a virtual core: the game learns of
// each period through the renderer's event. The device volume and the device change event are
// process-wide atomics.
#include "audio/audren.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_mixer.h"
#include "audio/audio_mixer_effects.h"
#include "audio/audio_output.h"
#include "audio/audio_voice.h"
#include "core/kernel.h"
#include "base/log.h"
#include "core/mem.h"
#include "base/rt.h"
#include "core/svc.h"

namespace {

constexpr uint64_t NS = 1000000000ull;
constexpr char DEVICE_NAME[] = "AudioTvOutput";
constexpr uint32_t NAME_BUFFER = 256;  // what a device name list needs of its buffer

struct Device {
    uint32_t change_event;  // writable handle, made on the first request
    float volume = 1.0f;
};
Device D;

[[noreturn]] void refuse(const char* text) {
    ipc_backtrace();
    rt_fatal("audren: %s", text);
}

template <typename T>
T arg(const IpcRequest* rq, uint32_t off) {
    T v;
    memcpy(&v, ipc_arg(rq, off, sizeof v), sizeof v);
    return v;
}

template <typename T>
void answer(IpcResponse* rs, T v) {
    ipc_out(rs, &v, sizeof v);
}

template <typename T>
T* table(uint64_t n) {
    T* p = (T*)calloc((size_t)std::max<uint64_t>(n, 1), sizeof(T));
    if (!p) refuse("renderer tables");
    return p;
}

AudrenCounts counts_of(const AudioRenderer* r) {
    const AudrenParameter& p = r->param;
    return AudrenCounts{(uint32_t)p.voice_count, (uint32_t)p.effect_count, (uint32_t)p.sink_count,
                        (uint32_t)p.submix_count + 1, r->mixer ? r->mixer->nsplit : 0, r->mixer ? r->mixer->ndest : 0};
}

uint32_t load_state(const AudioRenderer* r) { return __atomic_load_n(&r->state, __ATOMIC_ACQUIRE); }

// ---- the period ----

void render_thread(void* arg) {
    AudioRenderer* r = (AudioRenderer*)arg;
    // Best effort: a system may refuse the raise, and the period runs all the same.
    plat_thread_priority(PLAT_PRIO_HIGHEST);
    const uint64_t frame_ns = (uint64_t)r->param.sample_count * NS / (uint64_t)r->param.sample_rate;
    uint64_t next = kern_now_ns();
    while (__atomic_load_n(&r->running, __ATOMIC_ACQUIRE)) {
        const uint64_t now = kern_now_ns();
        const int64_t pace = audio_mixer_pace_ns(r, now);
        if (pace > 0) {
            plat_wait_ns((uint64_t)pace);
            continue;
        }
        uint64_t at = now;
        if (pace < 0) {
            uint64_t wait = 0;
            at = audren_clock_step(next, now, &wait);
            if (wait) {
                plat_wait_ns(wait);
                if (!__atomic_load_n(&r->running, __ATOMIC_ACQUIRE)) break;
            }
        }
        plat_mutex_lock(&r->lock);
        if (load_state(r) == 0) {
            audren_render_period(r);
            if ((rt_trace & RT_TRACE_IPC) && r->elapsed_frames % 1000 == 0) {
                const uint64_t sum = r->stop_released + r->empty_played + r->flushed;
                if (sum != r->logged_released) {
                    rt_log("audren: wave buffers given back: %llu by stopped voices, %llu without samples, %llu flushed",
                           (unsigned long long)r->stop_released, (unsigned long long)r->empty_played,
                           (unsigned long long)r->flushed);
                    r->logged_released = sum;
                }
            }
        }
        next = at + frame_ns;
        plat_mutex_unlock(&r->lock);
        // Also when stopped: the game paces itself on the event.
        kern_event_signal(r->event);
    }
}

// ---- the update ----

void reset_voice(ServerVoice& v) {
    v.played = 0;
    v.consumed = 0;
    memset(v.valid, 0, sizeof v.valid);
    memset(v.pending, 0, sizeof v.pending);
    v.state = SV_STOPPED;
    v.flush = v.flush_from = 0;
    v.index = 0;
    v.offset = 0;
    v.fraction = 0;
    v.loops_done = 0;
    v.adpcm = {};
    memset(v.biquad_state, 0, sizeof v.biquad_state);
}

// Whether the game's range may be read (or written) by the mixer: inside the guest's space first,
// as the OS's answer holds for host memory too.
bool guest_ok(uint64_t addr, uint64_t size, bool write) {
    return mem_guest_range(addr, size) && (write ? svc_guest_writable(addr, size) : mem_guest_readable(addr, size));
}

// What a range is, for a line: "voice 3 wave buffer 1 at 0x...+0x..." or "circular sink 0 at ...".
void range_text(char* text, size_t n, uint32_t owner, const char* field, int slot, uint64_t addr, uint64_t size,
                bool write) {
    if (write)
        snprintf(text, n, "%s %u at %#llx+%#llx", field, owner, (unsigned long long)addr, (unsigned long long)size);
    else if (slot >= 0)
        snprintf(text, n, "voice %u %s %d at %#llx+%#llx", owner, field, slot, (unsigned long long)addr,
                 (unsigned long long)size);
    else
        snprintf(text, n, "voice %u %s at %#llx+%#llx", owner, field, (unsigned long long)addr, (unsigned long long)size);
}

// The mixer reads wave buffers, contexts and tables and writes circular sinks straight at the
// guest's addresses: each range is checked when an update brings it, and again by the period
// after the guest's mappings changed. Only an empty range goes unchecked: a forever-looping
// buffer is played at address 0 too.
void check_range(uint32_t owner, const char* field, int slot, uint64_t addr, uint64_t size, bool write) {
    if (!size || guest_ok(addr, size, write)) return;
    char what[128], text[192];
    range_text(what, sizeof what, owner, field, slot, addr, size, write);
    snprintf(text, sizeof text, "%s is %s", what,
             !mem_guest_range(addr, size) ? "not guest memory" : write ? "not writable" : "not readable");
    refuse(text);
}

// The same for a range kept since: false, with the line, when it went away.
bool still_there(uint32_t owner, const char* field, int slot, uint64_t addr, uint64_t size, bool write) {
    if (!size || guest_ok(addr, size, write)) return true;
    char what[128];
    range_text(what, sizeof what, owner, field, slot, addr, size, write);
    rt_log("audren: %s is no longer %s: %s", what, write ? "writable" : "readable",
           write ? "the sink stops" : "the voice stops");
    return false;
}

// After the guest's mappings changed: a voice whose samples went away stops (the period's
// preparation gives its buffers back), whatever its state: a stopped or paused voice keeps what
// it took for when it starts. A circular sink that went away is no longer written (until an
// update brings it again), and so are the effects' rings.
void recheck(AudioRenderer* r) {
    for (int32_t i = 0; i < r->param.voice_count; i++) {
        ServerVoice& v = r->voices[i];
        if (!v.in.in_use) continue;
        const uint32_t id = (uint32_t)i;
        bool ok = true;
        for (int b = 0; b < 4 && ok; b++) {
            if (!v.valid[b] && !v.pending[b]) continue;
            const AudrenWaveBuffer& w = v.buffers[b];
            ok = still_there(id, "wave buffer", b, w.address, w.size, false) &&
                 still_there(id, "wave buffer context", b, w.context_address, w.context_size, false);
        }
        if (ok && v.in.sample_format == FMT_ADPCM)
            ok = still_there(id, "ADPCM table", -1, v.in.extra_address, v.in.extra_size, false);
        if (!ok) v.state = SV_STOPPING;
    }
    for (int32_t i = 0; i < r->param.sink_count; i++) {
        AudrenSinkIn& k = r->sinks[i];
        if (k.in_use && k.type == SINK_CIRCULAR &&
            !still_there((uint32_t)i, "circular sink", -1, k.circular.address, k.circular.size, true))
            k.in_use = 0;
    }
    audio_mixer_effects_recheck(r);
}

void update_voice(AudioRenderer* r, const uint8_t* rec, uint32_t rev) {
    uint32_t id;
    memcpy(&id, rec, 4);
    ServerVoice& v = r->voices[id];
    // is_new and in_use lie at the same place in both layouts.
    if (rec[offsetof(AudrenVoiceIn, is_new)] || !rec[offsetof(AudrenVoiceIn, in_use)]) reset_voice(v);  // the drop count stays
    audren_voice_read(rec, rev, &v.in, v.float_biquads);
    v.in.volume = audren_level(v.in.volume);
    v.use_float_biquads = rev >= 15;
    const AudrenVoiceIn& in = v.in;
    if (!in.in_use) return;
    if (in.play_state == PLAY_STARTED)
        v.state = SV_STARTED;
    else if (in.play_state == PLAY_PAUSED)
        v.state = SV_PAUSED;
    else if (v.state != SV_STOPPED)
        v.state = SV_STOPPING;
    for (int b = 0; b < 4; b++) {
        const AudrenWaveBuffer& w = in.wave_buffers[b];
        if (w.sent) continue;
        check_range(id, "wave buffer", b, w.address, w.size, false);
        check_range(id, "wave buffer context", b, w.context_address, w.context_size, false);
        v.buffers[b] = w;
        v.pending[b] = 1;
    }
    if (in.sample_format == FMT_ADPCM) check_range(id, "ADPCM table", -1, in.extra_address, in.extra_size, false);
    // A larger step would walk thousands of frames per output frame under the lock.
    const double step = audio_voice_step(r, &v);
    if (!std::isfinite(step) || step > AUDIO_VOICE_MAX_STEP) refuse("voice pitch");
    v.flush += in.flush_wave_buffer_count;
    v.flush_from = in.wave_buffer_index;
    if (in.clear_voice_drop) v.drops = 0;
}

// Applies a checked update and writes its report; the renderer's lock held.
void apply(AudioRenderer* r, const uint8_t* in, const AudrenLayout& lay, uint8_t* out, uint64_t out_size) {
    const AudrenParameter& p = r->param;
    const uint32_t rev = lay.revision;
    const uint32_t npools = (uint32_t)p.effect_count + 4 * (uint32_t)p.voice_count;

    const uint8_t* ch = in + lay.off[AUDREN_SEC_CHANNELS];
    for (uint32_t i = 0; i < lay.size[AUDREN_SEC_CHANNELS] / sizeof(AudrenChannelIn); i++) {
        AudrenChannelIn c;
        memcpy(&c, ch + i * sizeof c, sizeof c);
        audren_levels(c.mix, 24);
        r->channels[c.id] = c;
    }
    const uint32_t vsize = rev >= 15 ? AUDREN_VOICE_V2_SIZE : AUDREN_VOICE_SIZE;
    for (int32_t i = 0; i < p.voice_count; i++) update_voice(r, in + lay.off[AUDREN_SEC_VOICES] + (uint64_t)i * vsize, rev);
    if (p.effect_count) memcpy(r->effects, in + lay.off[AUDREN_SEC_EFFECTS], lay.size[AUDREN_SEC_EFFECTS]);
    audio_mixer_update_effects(r);
    audio_mixer_update_routing(r, in + lay.off[AUDREN_SEC_SPLITTERS], lay.size[AUDREN_SEC_SPLITTERS],
                               in + lay.off[AUDREN_SEC_MIXES], lay.size[AUDREN_SEC_MIXES], (uint32_t)p.submix_count + 1);
    memcpy(r->sinks, in + lay.off[AUDREN_SEC_SINKS], lay.size[AUDREN_SEC_SINKS]);
    for (int32_t i = 0; i < p.sink_count; i++) {
        const AudrenSinkIn& k = r->sinks[i];
        if (k.in_use && k.type == SINK_CIRCULAR) check_range((uint32_t)i, "circular sink", -1, k.circular.address, k.circular.size, true);
    }

    // The report, over the client's whole buffer.
    memset(out, 0, out_size);
    const uint32_t c = r->revision >> 24;
    AudrenHeader h{};
    h.revision = AUDREN_REV_MAGIC | (c < '1' ? (uint32_t)'1' : c) << 24;
    h.behavior = AUDREN_REPORT_BEHAVIOR;
    h.memory_pools = npools * (uint32_t)sizeof(AudrenPoolOut);
    h.voices = (uint32_t)p.voice_count * (uint32_t)sizeof(AudrenVoiceOut);
    h.effects = (uint32_t)p.effect_count * lay.effect_out;
    h.sinks = (uint32_t)p.sink_count * (uint32_t)sizeof(AudrenSinkOut);
    h.performance = AUDREN_REPORT_PERFORMANCE;
    h.render_info = AUDREN_REPORT_RENDER_INFO;
    h.total = lay.report_size;
    memcpy(out, &h, sizeof h);
    uint8_t* o = out + sizeof h;

    const uint8_t* pools = in + lay.off[AUDREN_SEC_POOLS];
    for (uint32_t i = 0; i < npools; i++, o += sizeof(AudrenPoolOut)) {
        AudrenPoolIn& pool = r->pools[i];
        memcpy(&pool, pools + i * sizeof pool, sizeof pool);
        if (pool.state == POOL_REQUEST_DETACH)
            pool.state = POOL_DETACHED;
        else if (pool.state == POOL_REQUEST_ATTACH)
            pool.state = POOL_ATTACHED;
        memcpy(o, &pool.state, 4);
    }
    for (int32_t i = 0; i < p.voice_count; i++, o += sizeof(AudrenVoiceOut)) {
        const ServerVoice& v = r->voices[i];
        const AudrenVoiceOut vo{v.played, v.consumed, v.drops};
        memcpy(o, &vo, sizeof vo);
    }
    // Each effect's status, then from revision 9 its result block.
    for (int32_t i = 0; i < p.effect_count; i++, o += lay.effect_out) {
        *o = r->effects[i].enabled ? 3 : 4;
        if (lay.effect_out > 16) audio_mixer_effect_result(r, i, o + 16, lay.effect_out - 16);
    }
    for (int32_t i = 0; i < p.sink_count; i++, o += sizeof(AudrenSinkOut)) {
        const uint32_t written = r->sinks[i].type == SINK_CIRCULAR ? audio_mixer_sink_written(r, i) : 0;
        memcpy(o, &written, 4);
    }
    o += AUDREN_REPORT_BEHAVIOR + AUDREN_REPORT_PERFORMANCE;
    memcpy(o, &r->elapsed_frames, 8);
}

[[noreturn]] void stop_update(const char* text, const char* detail) {
    if (detail[0]) rt_log("%s", detail);
    ipc_backtrace();
    rt_fatal("%s", text);
}

// ---- the sessions ----

void renderer_close(void* state) { audren_close((AudioRenderer*)state); }

// A buffer of a list that is there and holds bytes, or null.
const IpcBuffer* some(const IpcBuffer* list, unsigned n, unsigned i) { return i < n && list[i].size ? &list[i] : nullptr; }

void request_update(AudioRenderer* r, const IpcRequest* rq, IpcResponse* rs) {
    const IpcBuffer* in = some(rq->a, rq->na, 0);
    if (!in) in = some(rq->x, rq->nx, 0);
    const IpcBuffer* out = some(rq->b, rq->nb, 0);
    if (!out) out = some(rq->c, rq->nc, 0);
    const IpcBuffer* perf = some(rq->b, rq->nb, 1);
    if (!perf) perf = some(rq->c, rq->nc, 1);
    if (!__atomic_load_n(&r->logged, __ATOMIC_ACQUIRE)) {
        const IpcBuffer none{};
        const IpcBuffer &i = in ? *in : none, &o = out ? *out : none, &f = perf ? *perf : none;
        rt_log("audren: RequestUpdate cmd %u in=%#llx+%#llx out=%#llx+%#llx perf=%#llx+%#llx (a%u b%u x%u c%u)", rq->cmd,
               (unsigned long long)i.addr, (unsigned long long)i.size, (unsigned long long)o.addr,
               (unsigned long long)o.size, (unsigned long long)f.addr, (unsigned long long)f.size, rq->na, rq->nb,
               rq->nx, rq->nc);
    }
    if (!in || !out) refuse("RequestUpdate buffers");
    audren_update(r, ipc_guest(in->addr, in->size), in->size, ipc_guest(out->addr, out->size), out->size,
                  perf ? perf->size : 0);
    if (rq->cmd != 10) return;
    // Receive-list buffers without a receive buffer in their place go back as out pointers.
    for (unsigned i = 0; i < rq->nc && rs->nxout < IPC_MAX_BUFFERS; i++) {
        if (!rq->c[i].size || some(rq->b, rq->nb, i)) continue;
        rs->xout[rs->nxout++] = IpcBuffer{rq->c[i].addr, rq->c[i].size, i};
    }
}

void renderer_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    AudioRenderer* r = (AudioRenderer*)s->state;
    switch (rq->cmd) {
    case 0: return answer<int32_t>(rs, r->param.sample_rate);
    case 1: return answer<int32_t>(rs, r->param.sample_count);
    case 2: return answer<int32_t>(rs, r->param.mix_buffer_count);
    case 3: return answer<uint32_t>(rs, load_state(r));
    case 4:
    case 10: return request_update(r, rq, rs);
    case 5: return audren_set_started(r, 1);
    case 6: return audren_set_started(r, 0);
    case 7:
        rs->copy[rs->ncopy++] = kern_event_readable(r->event);
        return;
    case 8: return __atomic_store_n(&r->time_limit, arg<uint32_t>(rq, 0), __ATOMIC_RELAXED);
    case 9: {
        const uint32_t limit = __atomic_load_n(&r->time_limit, __ATOMIC_RELAXED);
        return answer<uint32_t>(rs, limit ? limit : 100);
    }
    default: ipc_unimplemented(s, rq);
    }
}

// The device name's buffer: receive buffer B 0, else receive-list buffer C 0, the first with a size.
const IpcBuffer* name_buffer(const IpcRequest* rq, bool* listed) {
    const IpcBuffer* b = some(rq->b, rq->nb, 0);
    *listed = !b;
    return b ? b : some(rq->c, rq->nc, 0);
}

// Writes the device's name, cut to the buffer, and zeroes the rest of it; a receive-list buffer
// goes back as an out pointer.
void write_name(const IpcBuffer* b, bool listed, IpcResponse* rs) {
    uint8_t* p = (uint8_t*)ipc_guest(b->addr, b->size);
    const uint64_t n = std::min<uint64_t>(b->size, sizeof DEVICE_NAME);
    memcpy(p, DEVICE_NAME, n);
    memset(p + n, 0, b->size - n);
    if (listed && rs->nxout < IPC_MAX_BUFFERS) rs->xout[rs->nxout++] = IpcBuffer{b->addr, b->size, 0};
}

void device_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    bool listed = false;
    switch (rq->cmd) {
    case 0:
    case 6:
    case 14: {
        const IpcBuffer* b = name_buffer(rq, &listed);
        const bool fits = b && b->size >= NAME_BUFFER;
        if (fits) write_name(b, listed, rs);
        return answer<uint32_t>(rs, fits ? 1 : 0);
    }
    case 1:
    case 7: {
        float v = arg<float>(rq, 0);
        if (!std::isfinite(v)) v = 0;
        __atomic_store(&D.volume, &v, __ATOMIC_RELAXED);
        return;
    }
    case 2:
    case 8: return answer<float>(rs, audio_device_volume());
    case 3:
    case 10:
    case 13:
        if (const IpcBuffer* b = name_buffer(rq, &listed)) write_name(b, listed, rs);
        return;
    case 4:
    case 11:
    case 12: {
        // Made once, never signalled: the device never changes.
        uint32_t h = __atomic_load_n(&D.change_event, __ATOMIC_ACQUIRE);
        if (!h) {
            const uint32_t made = kern_event_new();
            if (__atomic_compare_exchange_n(&D.change_event, &h, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                h = made;
            else
                kern_handle_close(made);
        }
        rs->copy[rs->ncopy++] = kern_event_readable(h);
        return;
    }
    case 5: return answer<int32_t>(rs, output_channels());
    default: ipc_unimplemented(s, rq);
    }
}

// Command 0: the parameters, the work buffer's size and its transfer memory, held while it is
// looked at (another thread may close the handle meanwhile).
uint32_t open_renderer(const IpcRequest* rq) {
    AudrenParameter p;
    memcpy(&p, ipc_arg(rq, 0, sizeof p), sizeof p);
    const uint64_t work = arg<uint64_t>(rq, 56);
    if (rq->ncopy < 1) refuse("OpenAudioRenderer without a transfer memory handle");
    IpcTransferMemory* t = (IpcTransferMemory*)kern_handle_hold(rq->copy[0], KERN_TMEM);
    if (!t || t->size < work) refuse("OpenAudioRenderer work buffer is not a transfer memory of the stated size");
    AudioRenderer* r = audren_open(&p, t->addr, work);
    ipc_handle_closed(KERN_TMEM, t);
    return ipc_session_new("IAudioRenderer", renderer_handler, r, renderer_close);
}

}  // namespace

float audio_device_volume() {
    float v;
    __atomic_load(&D.volume, &v, __ATOMIC_RELAXED);
    return v;
}

AudioRenderer* audren_open(const AudrenParameter* p, uint64_t work_addr, uint64_t work_size) {
    if (p->sample_rate != 32000 && p->sample_rate != 48000) refuse("unsupported output rate");
    if (p->sample_count < 1 || p->sample_count > 4800) refuse("sample count");
    if (p->voice_count < 1 || p->voice_count > 1024 || p->sink_count < 1 || p->sink_count > 256 || p->effect_count < 0 ||
        p->effect_count > 4096 || p->submix_count < 0 || p->submix_count > 255)
        refuse("renderer counts");
    AudioRenderer* r = (AudioRenderer*)calloc(1, sizeof(AudioRenderer));
    if (!r) refuse("renderer allocation");
    r->param = *p;
    r->revision = p->revision;
    const uint64_t voices = (uint64_t)p->voice_count;
    r->voices = table<ServerVoice>(voices);
    r->pools = table<AudrenPoolIn>(4 * voices + (uint64_t)p->effect_count);
    r->mixes = table<AudrenMixIn>((uint64_t)p->submix_count + 1);
    r->sinks = table<AudrenSinkIn>((uint64_t)p->sink_count);
    r->effects = table<AudrenEffectIn>((uint64_t)p->effect_count);
    r->channels = table<AudrenChannelIn>(6 * voices);
    plat_mutex_init(&r->lock);
    r->event = kern_event_new();
    r->state = 1;
    r->running = 1;
    r->mem_checked = mem_generation();
    audio_mixer_open(r);
    r->thread = plat_thread_new(render_thread, r, "audren");
    if (!r->thread) refuse("cannot start the render thread");
    rt_log("audren: renderer open %d Hz x%d, mix buffers %d, voices %d, effects %d, submixes %d, sinks %d, splitters "
           "%d/%d, REV%d, work buffer %#llx+%#llx",
           p->sample_rate, p->sample_count, p->mix_buffer_count, p->voice_count, p->effect_count, p->submix_count,
           p->sink_count, p->splitter_count, p->splitter_destination_count, (int)audren_revision_number(p->revision),
           (unsigned long long)work_addr, (unsigned long long)work_size);
    return r;
}

void audren_render_period(AudioRenderer* r) {
    // The guest's mappings stay as they are while the period reads them; ranges kept since they
    // last moved are checked again first (outside the hold: the checks take the memory lock).
    uint64_t gen = mem_generation();
    for (;;) {
        if (gen != r->mem_checked) {
            recheck(r);
            r->mem_checked = gen;
        }
        const uint64_t held = mem_hold();
        if (held == gen) break;
        mem_release();
        gen = held;
    }
    audio_voices_prepare(r);
    audio_mixer_render(r);
    audio_voices_advance(r);
    r->elapsed_frames++;
    mem_release();
}

void audren_close(AudioRenderer* r) {
    __atomic_exchange_n(&r->running, 0, __ATOMIC_ACQ_REL);
    int away = kern_core_away();
    plat_thread_join(r->thread);
    kern_core_back(&away);
    audio_mixer_close(r);
    kern_handle_close(r->event);
    rt_log("audren: renderer closed after %llu frames", (unsigned long long)r->elapsed_frames);
    free(r->voices);
    free(r->pools);
    free(r->mixes);
    free(r->sinks);
    free(r->effects);
    free(r->channels);
    free(r);
}

void audren_set_started(AudioRenderer* r, int started) {
    plat_mutex_lock(&r->lock);
    __atomic_store_n(&r->state, started ? 0u : 1u, __ATOMIC_RELEASE);
    audio_mixer_set_running(r, started);
    plat_mutex_unlock(&r->lock);
}

uint8_t* audren_update_take(AudioRenderer* r, const void* in, uint64_t in_size, uint64_t out_size, AudrenLayout* lay) {
    // `total` is read once: the copy is as long as it says (when the buffer holds that much) and
    // everything after is read from the copy.
    const uint8_t* src = (const uint8_t*)in;
    uint64_t n = in_size;
    if (n >= sizeof(AudrenHeader)) {
        uint32_t total;
        memcpy(&total, src + offsetof(AudrenHeader, total), 4);
        n = total > in_size ? sizeof(AudrenHeader) : std::max<uint64_t>(total, sizeof(AudrenHeader));
    }
    uint8_t* copy = (uint8_t*)malloc(std::max<uint64_t>(n, 1));
    if (!copy) refuse("renderer allocation");
    memcpy(copy, src, n);
    const AudrenCounts k = counts_of(r);
    char detail[256];
    if (const char* t = audren_update_check(copy, n, out_size, &k, lay, detail, sizeof detail)) stop_update(t, detail);
    return copy;
}

void audren_update_apply(AudioRenderer* r, const uint8_t* in, const AudrenLayout* lay, void* out, uint64_t out_size,
                         uint64_t perf_size) {
    AudrenHeader h;
    memcpy(&h, in, sizeof h);
    plat_mutex_lock(&r->lock);
    r->revision = h.revision;
    if (!r->logged) {
        rt_log("audren: update REV%d sizes behavior=%u pools=%u voices=%u channels=%u effects=%u mixes=%u sinks=%u "
               "perf=%u splitters=%u render=%u total=%u out=%llu perf_out=%llu",
               (int)lay->revision, h.behavior, h.memory_pools, h.voices, h.voice_resources, h.effects, h.mixes, h.sinks,
               h.performance, h.splitters, h.render_info, h.total, (unsigned long long)out_size,
               (unsigned long long)perf_size);
        __atomic_store_n(&r->logged, 1, __ATOMIC_RELEASE);
    }
    memcpy(&r->behavior_flags, in + lay->off[AUDREN_SEC_BEHAVIOR] + 8, 8);
    apply(r, in, *lay, (uint8_t*)out, out_size);
    plat_mutex_unlock(&r->lock);
}

void audren_update(AudioRenderer* r, const void* in, uint64_t in_size, void* out, uint64_t out_size, uint64_t perf_size) {
    AudrenLayout lay;
    uint8_t* copy = audren_update_take(r, in, in_size, out_size, &lay);
    audren_update_apply(r, copy, &lay, out, out_size, perf_size);
    free(copy);
}

void audren_manager_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
    case 0:
        rs->move[rs->nmove++] = open_renderer(rq);
        return;
    case 1: {
        AudrenParameter p;
        memcpy(&p, ipc_arg(rq, 0, sizeof p), sizeof p);
        if (p.sample_rate != 32000 && p.sample_rate != 48000) refuse("GetWorkBufferSize: unsupported output rate");
        return answer<uint64_t>(rs, AUDREN_WORK_BUFFER_SIZE);
    }
    case 2:
    case 4:
        rs->move[rs->nmove++] = ipc_session_new("IAudioDevice", device_handler, nullptr, nullptr);
        return;
    default: ipc_unimplemented(s, rq);
    }
}
RT_SERVICE("audren:u", audren_manager_handler);

