// The sample game's audio renderer, translated code like the rest of the game: every request is a
// message in the thread's message buffer sent with SendSyncRequest, the renderer's event is waited
// for with WaitSynchronization, and the update and its report live in the game's heap.
#include "audren_scenario.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "audio/audren_encode.h"
#include "core/ipc_encode.h"
#include "sample_game.h"
#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t WORK_AT = 0x10000;  // the work buffer, from AUDREN_AT
// A period comes every 5 ms; the wait's bound is only a hang's, far past what a loaded machine
// holds the renderer's thread back.
constexpr uint64_t PERIOD_WAIT_NS = 60000000000ull;

struct AudrenState {
    char port[8];
    uint32_t wait[1];  // the handle WaitSynchronization waits for
    AudrenParameter param;
    alignas(16) char device[256];
    alignas(64) uint8_t pool[0x1000];  // the memory the update attaches
    alignas(64) uint8_t in[8192];
    alignas(64) uint8_t out[1024];
    alignas(64) uint8_t splitters[256];
    int16_t tone_first[AUDREN_TONE_FIRST];
    int16_t tone_second[AUDREN_TONE_SECOND];
    char report[384];
};
static_assert(sizeof(AudrenState) <= WORK_AT);

// An auxiliary ring: header words, then the samples.
struct AudrenRing {
    uint32_t header[32];
    int32_t samples[AUDREN_FX_RING];
};
struct AudrenRings {
    AudrenRing send, ret;
};
static_assert(AUDREN_FX_RINGS_AT >= AUDREN_AT + 2 * WORK_AT && AUDREN_FX_RINGS_AT + sizeof(AudrenRings) <= 0x170000);

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t addr(const void* p) { return (uint64_t)(uintptr_t)p; }

uint64_t svc(Cpu* c, uint32_t imm, uint64_t pc) {
    rt_svc(c, imm, pc);
    return c->x[0];
}

uint8_t* message(Cpu* c) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c->tpidrro)); }

// Sends q on session h; 0 with the reply in *r when the call and the service succeed.
uint64_t send(Cpu* c, uint32_t h, const IpcEncRequest& q, IpcEncReply* r, uint64_t pc) {
    if (!ipc_enc_request(&q, message(c))) return 1;
    c->x[0] = h;
    if (svc(c, 0x21, pc) != 0) return c->x[0];
    if (ipc_enc_reply(message(c), 0, r) != 0) return 1;
    return r->result;
}

// A CMIF request of command cmd with argument bytes.
uint64_t request(Cpu* c, uint32_t h, unsigned cmd, const void* args, uint32_t size, IpcEncReply* r, uint64_t pc) {
    IpcEncRequest q{};
    q.type = 4;
    q.cmd = cmd;
    q.data = args;
    q.data_size = size;
    return send(c, h, q, r, pc);
}

template <typename T>
T answer(const IpcEncReply& r) {
    T v{};
    if (r.data_size >= sizeof v) memcpy(&v, r.data, sizeof v);
    return v;
}

void close(Cpu* c, uint32_t h) {
    c->x[0] = h;
    svc(c, 0x16, SCENARIO + 0x3c0);
}

// What an update reads back: the first pool's state, the periods rendered, the voice's counts and
// the limiter's result block (peaks, then smallest gains).
struct Back {
    uint32_t pool;
    uint64_t periods;
    uint64_t played;
    uint32_t consumed;
    float limiter[12];
    uint8_t status[2];
};

// The effects: an auxiliary send and return on the submix's buffers 0 and 1 (returning into 2
// and 3), and a limiter on the final mix's two buffers.
void fx_effects(AudrenEffectIn fx[2], const AudrenRings* rings, bool first) {
    fx[0] = AudrenEffectIn{};
    fx[0].type = EFFECT_AUX;
    fx[0].is_new = first;
    fx[0].enabled = 1;
    fx[0].mix_id = 1;
    AudrenAuxParam a{};
    a.input[0] = 0, a.input[1] = 1;
    a.output[0] = 2, a.output[1] = 3;
    a.channels = 2;
    a.channel_max = 2;
    a.sample_rate = 48000;
    a.capacity = AUDREN_FX_RING;
    a.send_info = addr(&rings->send);
    a.send_storage = addr(rings->send.samples);
    a.return_info = addr(&rings->ret);
    a.return_storage = addr(rings->ret.samples);
    a.sample_size = 4;
    memcpy(fx[0].specific, &a, sizeof a);

    fx[1] = AudrenEffectIn{};
    fx[1].type = EFFECT_LIMITER;
    fx[1].is_new = first;
    fx[1].enabled = 1;
    fx[1].mix_id = 0;
    AudrenLimiterParam l{};
    l.input[0] = l.output[0] = 0;
    l.input[1] = l.output[1] = 1;
    l.channel_max = 2;
    l.channels = 2;
    l.sample_rate = 48000;
    l.attack = AUDREN_FX_ATTACK;
    l.release = AUDREN_FX_RELEASE;
    l.threshold = AUDREN_FX_THRESHOLD;
    l.input_gain = AUDREN_FX_INPUT_GAIN;
    l.output_gain = AUDREN_FX_OUTPUT_GAIN;
    l.delay_min = AUDREN_FX_DELAY_MIN;
    l.delay_max = AUDREN_FX_DELAY_MAX;
    l.status = first ? 0 : 1;
    l.statistics_enabled = 1;
    memcpy(fx[1].specific, &l, sizeof l);
}

// The third form's effects: an I3DL2 reverb on the submix's buffers 0 and 1, in place, and a delay
// on the final mix's two buffers. Later updates send status 2: the objects keep what they have.
void dsp_effects(AudrenEffectIn fx[2], bool first) {
    fx[0] = AudrenEffectIn{};
    fx[0].type = EFFECT_I3DL2;
    fx[0].is_new = first;
    fx[0].enabled = 1;
    fx[0].mix_id = 1;
    Reverb3dParam r{};
    r.input[0] = r.output[0] = 0;
    r.input[1] = r.output[1] = 1;
    r.channel_max = 2;
    r.channels = 2;
    r.sample_rate = 48000;
    r.room_hf = AUDREN_DSP_ROOM_HF;
    r.hf_reference = AUDREN_DSP_HF_REFERENCE;
    r.decay_time = AUDREN_DSP_DECAY;
    r.hf_decay_ratio = AUDREN_DSP_HF_RATIO;
    r.room_gain = AUDREN_DSP_ROOM;
    r.reflections_gain = AUDREN_DSP_REFLECTIONS;
    r.reverb_gain = AUDREN_DSP_REVERB;
    r.diffusion = AUDREN_DSP_DIFFUSION;
    r.reflection_delay = AUDREN_DSP_REFLECTION_DELAY;
    r.reverb_delay = AUDREN_DSP_REVERB_DELAY;
    r.density = AUDREN_DSP_DENSITY;
    r.dry_gain = AUDREN_DSP_DRY;
    r.status = first ? 0 : 2;
    memcpy(fx[0].specific, &r, sizeof r);

    fx[1] = AudrenEffectIn{};
    fx[1].type = EFFECT_DELAY;
    fx[1].is_new = first;
    fx[1].enabled = 1;
    fx[1].mix_id = 0;
    AudrenDelayParam d{};
    d.input[0] = d.output[0] = 0;
    d.input[1] = d.output[1] = 1;
    d.channel_max = 2;
    d.channels = 2;
    d.sample_rate = 48000u * AUDREN_DSP_UNITY;
    d.delay_max = AUDREN_DSP_DELAY_MAX_MS;
    d.delay = AUDREN_DSP_DELAY_MS;
    d.in_gain = AUDREN_DSP_UNITY;
    d.dry_gain = AUDREN_DSP_DRY_GAIN;
    d.out_gain = AUDREN_DSP_OUT_GAIN;
    d.feedback = AUDREN_DSP_FEEDBACK;
    d.status = first ? 0 : 2;
    memcpy(fx[1].specific, &d, sizeof d);
}

// The voice's sample of channel j at output frame t as the send ring should hold it, within one
// step of truncation: the stream through the voice's and splitter's volumes, x 32,768.
double fx_send_expected(uint64_t t, uint32_t j) {
    return audren_voice_at(t) * AUDREN_VOICE_VOLUME * AUDREN_SPLIT_VOLUME[j] * 32768.0;
}

// The send ring's last whole period (the one before the write position) against the voice's
// output periods from `from` on: the matching period's index, -1 when none matches, -2 when the
// renderer moved on while it was read (not checked), -3 for a silent period (not checked).
int64_t fx_check_send(const AudrenRings* rings, int64_t from) {
    const uint32_t* w = &rings->send.header[17];  // the write position, at byte 68
    const uint32_t at = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    int32_t got[480];
    bool silent = true;
    for (uint32_t i = 0; i < 480; i++) {
        got[i] = __atomic_load_n(&rings->send.samples[(at + AUDREN_FX_RING - 480 + i) % AUDREN_FX_RING], __ATOMIC_RELAXED);
        silent &= got[i] == 0;
    }
    if (__atomic_load_n(w, __ATOMIC_ACQUIRE) != at) return -2;
    if (silent) return -3;
    const int64_t last = (int64_t)AUDREN_TONE_FRAMES * 3 / 2 / 240 + 1;
    for (int64_t p = from < 0 ? 0 : from; p <= last; p++) {
        bool ok = true;
        for (uint32_t i = 0; i < 480 && ok; i++) {
            const double want = fx_send_expected((uint64_t)p * 240 + i % 240, i / 240);
            ok = got[i] >= (int64_t)std::floor(want) - 1 && got[i] <= (int64_t)std::ceil(want) + 1;
        }
        if (ok) return p;
    }
    return -1;
}

// An update of the renderer's voice (its wave buffers sent when `first`), splitter, final mix,
// submix and device sink, with the first memory pool in the given state; false when the update
// or its report failed. Command 4 sends it in A 0 with the report in B 0; command 10 in X 0 with
// the report in C 0, which the answer lists back as an out pointer.
bool update(Cpu* c, AudrenState& s, uint32_t renderer, unsigned cmd, uint32_t pool_state, bool first, Back* back,
            const AudrenRings* rings, bool dsp) {
    AudrenPoolIn pools[6] = {};
    pools[0].address = addr(s.pool);
    pools[0].size = sizeof s.pool;
    pools[0].state = pool_state;

    AudrenVoiceIn voice{};
    voice.is_new = first;
    voice.in_use = 1;
    voice.play_state = PLAY_STARTED;
    voice.sample_format = FMT_PCM16;
    voice.sample_rate = AUDREN_TONE_RATE;
    voice.channel_count = 1;
    voice.pitch = 1.0f;
    voice.volume = AUDREN_VOICE_VOLUME;
    voice.wave_buffer_count = 2;
    voice.mix_id = -1;
    voice.splitter_id = 0;
    for (int k = 0; k < 6; k++) voice.channel_ids[k] = -1;
    AudrenWaveBuffer* w = voice.wave_buffers;
    w[0].address = addr(s.tone_first);
    w[0].size = sizeof s.tone_first;
    w[0].end = AUDREN_TONE_FIRST;
    w[1].address = addr(s.tone_second);
    w[1].size = sizeof s.tone_second;
    w[1].end = AUDREN_TONE_SECOND;
    w[1].loop = 1;
    w[1].loop_count = AUDREN_TONE_LOOPS;
    w[1].end_of_stream = 1;
    w[0].sent = w[1].sent = !first;
    w[2].sent = w[3].sent = 1;  // slots without a buffer are never sent

    static const uint32_t ids[1] = {0};
    const AudrenEncSplitInfo info{0, 1, ids};
    AudrenEncSplitDest dest{};
    dest.vol[0] = AUDREN_SPLIT_VOLUME[0];
    dest.vol[1] = AUDREN_SPLIT_VOLUME[1];
    dest.mix = 1;
    dest.used = 1;
    const uint32_t nsplit = audren_enc_splitters(1, &info, 1, &dest, 1, 0, s.splitters, sizeof s.splitters);

    AudrenMixIn mixes[2] = {};
    AudrenMixIn& fin = mixes[0];
    fin.volume = AUDREN_FINAL_VOLUME;
    fin.sample_rate = 48000;
    fin.buffer_count = 2;
    fin.in_use = 1;
    fin.dest_mix_id = -1;
    fin.dest_splitter_id = ~0u;
    AudrenMixIn& sub = mixes[1];
    sub.volume = AUDREN_SUBMIX_VOLUME;
    sub.sample_rate = 48000;
    sub.buffer_count = rings ? 4 : 2;
    if (rings) sub.mix[2][0] = sub.mix[3][1] = AUDREN_FX_RETURN_VOLUME;
    sub.in_use = 1;
    sub.mix_id = 1;
    sub.dest_mix_id = 0;
    sub.dest_splitter_id = ~0u;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) sub.mix[i][j] = AUDREN_SUBMIX_MATRIX[i][j];

    AudrenSinkIn sink{};
    sink.type = SINK_DEVICE;
    sink.in_use = 1;
    strcpy(sink.name, "MainAudioOut");
    sink.input_count = 2;
    sink.inputs[1] = 1;
    AudrenEffectIn fx[2];
    if (rings) fx_effects(fx, rings, first);
    if (dsp) dsp_effects(fx, first);
    const bool effects = rings || dsp;
    AudrenEncUpdate u{};
    u.revision = effects ? AUDREN_FX_REVISION : 1;
    u.pools = pools;
    u.npools = effects ? 6 : 4;
    u.effects = fx;
    u.neffects = effects ? 2 : 0;
    u.voices = &voice;
    u.nvoices = 1;
    u.splitters = s.splitters;
    u.splitter_bytes = nsplit;
    u.mixes = mixes;
    u.mix_bytes = sizeof mixes;
    u.sinks = &sink;
    u.nsinks = 1;
    const uint32_t n = nsplit ? audren_enc_update(&u, s.in, sizeof s.in) : 0;
    IpcEncRequest q{};
    q.type = 4;
    q.cmd = cmd;
    const IpcBuffer in{addr(s.in), n, 0}, out{addr(s.out), sizeof s.out, 0};
    if (cmd == 10) {
        q.nx = 1;
        q.x[0] = in;
        q.nc = 1;
        q.c[0] = out;
    } else {
        q.na = 1;
        q.a[0] = in;
        q.nb = 1;
        q.b[0] = out;
    }
    IpcEncReply r;
    AudrenEncReport rep;
    if (!n || send(c, renderer, q, &r, SCENARIO + 0x3c4) != 0 ||
        audren_enc_report(s.out, sizeof s.out, u.npools, 1, u.neffects, 1, &rep) != 0)
        return false;
    if (cmd == 10 && (r.nx != 1 || r.x[0].addr != out.addr || r.x[0].size != out.size)) return false;
    back->pool = rep.pools[0].state;
    back->periods = rep.rendered;
    back->played = rep.voices[0].played_samples;
    back->consumed = rep.voices[0].wave_buffers_consumed;
    for (uint32_t i = 0; i < u.neffects; i++) back->status[i] = rep.effects[i * rep.effect_size];
    if (rings) memcpy(back->limiter, rep.effects + rep.effect_size + 16, sizeof back->limiter);
    return true;
}

// Sets the device volume (command 1 of "IAudioDevice").
uint64_t set_volume(Cpu* c, uint32_t device, float v) {
    IpcEncReply r;
    return request(c, device, 1, &v, sizeof v, &r, SCENARIO + 0x3e8);
}

}  // namespace

// aux: the auxiliary send and return and the limiter; dsp: the reverb and delay; game: the normal
// run's form (aux with a silent return and the device volume kept).
static uint64_t run(Cpu* c, uint64_t base, bool aux, bool dsp, bool game = false) {
    const bool effects = aux || dsp;
    AudrenState& s = guest<AudrenState>(base + AUDREN_AT);
    AudrenRings* rings = aux ? &guest<AudrenRings>(base + AUDREN_FX_RINGS_AT) : nullptr;
    memset(&s, 0, sizeof s);
    IpcEncReply r;

    memcpy(s.port, "sm:", 4);
    c->x[1] = addr(s.port);
    if (svc(c, 0x1F, SCENARIO + 0x3c8) != 0) return AUDREN_STEP_CONNECT;
    const uint32_t sm = (uint32_t)c->x[1];
    if (request(c, sm, 1, "audren:u", 8, &r, SCENARIO + 0x3cc) != 0 || r.nmove != 1) return AUDREN_STEP_CONNECT;
    const uint32_t audren = r.move[0];

    AudrenParameter& p = s.param;
    p.sample_rate = 48000;
    p.sample_count = 240;
    p.mix_buffer_count = aux ? 6 : 4;
    p.submix_count = 1;
    p.voice_count = 1;
    p.sink_count = 1;
    p.splitter_count = 1;
    p.splitter_destination_count = 1;
    p.effect_count = effects ? 2 : 0;
    p.revision = audren_enc_revision_word(effects ? AUDREN_FX_REVISION : 1);
    if (request(c, audren, 1, &p, sizeof p, &r, SCENARIO + 0x3d0) != 0) return AUDREN_STEP_WORK;
    const uint64_t work = answer<uint64_t>(r);
    if (!work || work > WORK_AT) return AUDREN_STEP_WORK;
    c->x[1] = base + AUDREN_AT + WORK_AT;
    c->x[2] = work;
    c->x[3] = 0;
    if (svc(c, 0x15, SCENARIO + 0x3d4) != 0) return AUDREN_STEP_WORK;
    const uint32_t tmem = (uint32_t)c->x[1];

    struct {
        AudrenParameter p;
        uint32_t pad;
        uint64_t work;
    } open{p, 0, work};
    IpcEncRequest q{};
    q.type = 4;
    q.cmd = 0;
    q.data = &open;
    q.data_size = sizeof open;
    q.ncopy = 1;
    q.copy[0] = tmem;
    if (send(c, audren, q, &r, SCENARIO + 0x3d8) != 0 || r.nmove != 1) return AUDREN_STEP_OPEN;
    const uint32_t renderer = r.move[0];
    if (request(c, renderer, 0, nullptr, 0, &r, SCENARIO + 0x3dc) != 0 || answer<int32_t>(r) != 48000 ||
        request(c, renderer, 1, nullptr, 0, &r, SCENARIO + 0x3dc) != 0 || answer<int32_t>(r) != 240)
        return AUDREN_STEP_OPEN;

    if (request(c, audren, 2, nullptr, 0, &r, SCENARIO + 0x3e0) != 0 || r.nmove != 1) return AUDREN_STEP_DEVICE;
    const uint32_t device = r.move[0];
    q = IpcEncRequest{};
    q.type = 4;
    q.cmd = 0;
    q.nb = 1;
    q.b[0] = IpcBuffer{addr(s.device), sizeof s.device, 0};
    if (send(c, device, q, &r, SCENARIO + 0x3e4) != 0 || answer<uint32_t>(r) != 1 || !s.device[0])
        return AUDREN_STEP_DEVICE;
    if (request(c, device, 2, nullptr, 0, &r, SCENARIO + 0x3e8) != 0) return AUDREN_STEP_DEVICE;
    const float volume = answer<float>(r);
    if (request(c, device, 5, nullptr, 0, &r, SCENARIO + 0x3ec) != 0) return AUDREN_STEP_DEVICE;
    const int32_t channels = answer<int32_t>(r);
    if (channels != 2 && channels != 6) return AUDREN_STEP_DEVICE;

    for (uint32_t j = 0; j < AUDREN_TONE_FIRST; j++) s.tone_first[j] = audren_tone(j);
    for (uint32_t j = 0; j < AUDREN_TONE_SECOND; j++) s.tone_second[j] = audren_tone(AUDREN_TONE_FIRST + j);
    if (rings) {
        memset(rings, 0, sizeof *rings);
        if (!game)
            for (uint32_t i = 0; i < AUDREN_FX_RING; i++) rings->ret.samples[i] = audren_fx_return(i);
    }
    Back back{};
    if (!update(c, s, renderer, 4, POOL_REQUEST_ATTACH, true, &back, rings, dsp)) return AUDREN_STEP_UPDATE;
    if (back.pool != POOL_ATTACHED) return AUDREN_STEP_POOL;

    if (request(c, renderer, 7, nullptr, 0, &r, SCENARIO + 0x3f0) != 0 || r.ncopy != 1) return AUDREN_STEP_WAIT;
    s.wait[0] = r.copy[0];
    if (request(c, renderer, 5, nullptr, 0, &r, SCENARIO + 0x3f4) != 0 ||
        request(c, renderer, 3, nullptr, 0, &r, SCENARIO + 0x3f4) != 0 || answer<uint32_t>(r) != 0)
        return AUDREN_STEP_STOP;
    c->x[0] = s.wait[0];
    svc(c, 0x17, SCENARIO + 0x3f8);
    // Until both buffers are back (at most 4 s): the played count grows, the device volume halves
    // half way through the tone, and the end of the stream zeroes the count.
    uint64_t most = 0, halved_at = 0;
    bool halved = false;
    uint32_t checked = 0;
    int64_t matched = 0;
    for (uint32_t i = 0; i <= AUDREN_WAITS || back.consumed < 2; i++) {
        if (i > 800) return AUDREN_STEP_VOICE;
        c->x[1] = addr(s.wait);
        c->x[2] = 1;
        c->x[3] = PERIOD_WAIT_NS;
        if (svc(c, 0x18, SCENARIO + 0x3fc) != 0) return AUDREN_STEP_WAIT;
        c->x[0] = s.wait[0];
        svc(c, 0x17, SCENARIO + 0x3fc);
        const uint64_t before = back.played;
        if (!update(c, s, renderer, 10, POOL_ATTACHED, false, &back, rings, dsp)) return AUDREN_STEP_UPDATE;
        if (rings && back.consumed < 2) {
            // Periods only move on: the search starts at the last match.
            const int64_t p = fx_check_send(rings, matched);
            if (p == -1) return AUDREN_STEP_EFFECT;
            if (p >= 0) {
                matched = p;
                checked++;
            }
        }
        if (back.pool != POOL_ATTACHED) return AUDREN_STEP_POOL;
        if (back.consumed < 2 && back.played < before) return AUDREN_STEP_VOICE;
        most = back.played > most ? back.played : most;
        if (!game && !halved && back.consumed < 2 && back.played >= AUDREN_TONE_FRAMES / 2) {
            if (set_volume(c, device, volume * 0.5f) != 0) return AUDREN_STEP_DEVICE;
            halved = true;
            halved_at = back.played;
        }
    }
    // The queued end of the tone plays out before the stop drops what is queued.
    for (uint32_t i = 0; i < AUDREN_TAIL_WAITS; i++) {
        c->x[1] = addr(s.wait);
        c->x[2] = 1;
        c->x[3] = PERIOD_WAIT_NS;
        if (svc(c, 0x18, SCENARIO + 0x3fc) != 0) return AUDREN_STEP_WAIT;
        c->x[0] = s.wait[0];
        svc(c, 0x17, SCENARIO + 0x3fc);
    }
    if (back.periods < AUDREN_WAITS) return AUDREN_STEP_PERIODS;
    // A game thread that woke only after the tone ended never saw it half way: it says so (0).
    if (back.played != 0 || back.consumed != 2 || most >= AUDREN_TONE_FRAMES) return AUDREN_STEP_VOICE;
    const uint64_t periods = back.periods;
    // A game thread that woke only after the tone ended checked nothing: it says so (0 checks).
    if (rings && (back.status[0] != 3 || back.status[1] != 3 || !(back.limiter[0] > 0) || !(back.limiter[6] < 1)))
        return AUDREN_STEP_EFFECT;
    if (dsp && (back.status[0] != 3 || back.status[1] != 3)) return AUDREN_STEP_EFFECT;
    if (request(c, renderer, 6, nullptr, 0, &r, SCENARIO + 0x3f4) != 0 ||
        request(c, renderer, 3, nullptr, 0, &r, SCENARIO + 0x3f4) != 0 || answer<uint32_t>(r) != 1)
        return AUDREN_STEP_STOP;
    // The volume comes back only once the renderer stopped: a period rendered in between would play
    // the reverb's tail at full volume again.
    if (set_volume(c, device, volume) != 0) return AUDREN_STEP_DEVICE;

    close(c, s.wait[0]);
    close(c, renderer);
    close(c, device);
    close(c, tmem);
    close(c, audren);
    close(c, sm);
    char halving[64] = "the device volume kept";
    if (!game) snprintf(halving, sizeof halving, "the device volume halved at frame %llu", (unsigned long long)halved_at);
    const int n = snprintf(s.report, sizeof s.report,
                           AUDREN_REPORT_PREFIX "pool attached, %llu periods, device %s at volume %.2f, %d channels; the "
                           "tone played %llu frames, %u buffers back, %s\n",
                           (unsigned long long)periods, s.device, (double)volume, channels, (unsigned long long)most,
                           back.consumed, halving);
    if (n <= 0 || (size_t)n >= sizeof s.report) return AUDREN_STEP_REPORT;
    int m = n;
    if (rings) {
        m += snprintf(s.report + n - 1, sizeof s.report - (size_t)n + 1,
                      "; the send ring held the voice's samples in %u checks, the limiter's peaks %.4f %.4f, smallest "
                      "gains %.4f %.4f\n",
                      checked, (double)back.limiter[0], (double)back.limiter[1], (double)back.limiter[6],
                      (double)back.limiter[7]) - 1;
        if ((size_t)m >= sizeof s.report) return AUDREN_STEP_REPORT;
    }
    c->x[0] = addr(s.report);
    c->x[1] = (uint64_t)m;
    return svc(c, 0x27, SCENARIO + 0x3c0) == 0 ? 0 : (uint64_t)AUDREN_STEP_REPORT;
}

uint64_t sample_audren_scenario(Cpu* c, uint64_t base) { return run(c, base, false, false); }

uint64_t sample_audren_fx_scenario(Cpu* c, uint64_t base) { return run(c, base, true, false); }

uint64_t sample_audren_dsp_scenario(Cpu* c, uint64_t base) { return run(c, base, false, true); }

uint64_t sample_audren_game_scenario(Cpu* c, uint64_t base) { return run(c, base, true, false, true); }
