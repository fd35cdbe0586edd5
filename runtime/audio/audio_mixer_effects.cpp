// A service renderer's effects: the slots' lifecycle across updates and the effects run inside
// the mixes, a period at a time. Buffer indices are relative to the effect's mix and checked
// against its buffer count at run time; the game's rings are checked writable at update time.
#include "audio/audio_mixer_effects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/audio_effects.h"
#include "audio/audio_output.h"
#include "audio/audio_reverb.h"
#include "audio/audio_voice.h"
#include "base/log.h"
#include "core/mem.h"
#include "core/svc.h"

namespace {

// Beside the mixer's own one-time warnings (audio_mixer.cpp uses the low bits).
constexpr uint32_t WARN_AUX_IN_USE = 1u << 16;

// Copies the parameter block out of raw wire bytes instead of casting the pointer, so the bytes
// may sit at any alignment.
template <typename T>
T param_of(const uint8_t* specific) {
    // 160 is the size of EffectState::wire, so every block read here also fits the copy kept from
    // the last update.
    static_assert(sizeof(T) <= 160);
    T p;
    memcpy(&p, specific, sizeof p);
    return p;
}

uint16_t dsp_channels(const uint8_t* w) { return param_of<AudrenDelayParam>(w).channels; }  // at 14 in all three

uint8_t dsp_status(uint32_t type, const uint8_t* w) {
    return type == EFFECT_REVERB ? param_of<AudrenReverbParam>(w).status : w[52];  // delay and compressor at 52
}

// The biquad is left out although simple() runs it too: its filter state lives in the slot itself,
// so it has no object to create or account for.
bool is_dsp(uint32_t type) { return type == EFFECT_DELAY || type == EFFECT_REVERB || type == EFFECT_COMPRESSOR; }

// ---- the effects' host memory ----

uint64_t g_effect_bytes;  // of all renderers (atomic)

// Takes n bytes of the bound for effect i's new object, or logs (once until one is made again)
// and marks the slot refused.
bool take_memory(EffectState& s, int32_t i, uint32_t type, uint64_t n) {
    // Relaxed order is enough because the counter guards only a number; no other data is published
    // through it.
    uint64_t cur = __atomic_load_n(&g_effect_bytes, __ATOMIC_RELAXED);
    // The first test keeps the subtraction from wrapping. With 200 MiB taken, 56 MiB are left of
    // the 256, so a request for 60 MiB fails. A failed exchange reloads cur, and the fit is tested
    // again against the fresh value.
    while (cur <= AUDIO_EFFECT_MEMORY && n <= AUDIO_EFFECT_MEMORY - cur)
        if (__atomic_compare_exchange_n(&g_effect_bytes, &cur, cur + n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            s.refused = 0;
            return true;
        }
    // The flag is still that of the previous attempt here, so repeated refusals log once. A
    // successful take clears it, and so does update_slot when the slot is new or changes type.
    if (!s.refused)
        rt_log("audio: effect %d (type %u) needs %llu bytes of host memory, more than the %llu left of the effects' "
               "%llu: it passes its input through",
               (int)i, (unsigned)type, (unsigned long long)n,
               (unsigned long long)(cur < AUDIO_EFFECT_MEMORY ? AUDIO_EFFECT_MEMORY - cur : 0),
               (unsigned long long)AUDIO_EFFECT_MEMORY);
    s.refused = 1;
    return false;
}

// Returns a slot's bytes to the shared bound and zeroes its count, so freeing a slot that holds
// nothing, or freeing twice, subtracts 0.
void give_memory(uint64_t& n) {
    __atomic_sub_fetch(&g_effect_bytes, n, __ATOMIC_RELAXED);
    n = 0;
}

void free_dsp(EffectState& s) {
    if (s.dsp) audio_effect_free(s.dsp);
    s.dsp = nullptr;
    give_memory(s.dsp_bytes);
}

void free_reverb(EffectState& s) {
    if (s.reverb) audio_reverb_free(s.reverb);
    s.reverb = nullptr;
    give_memory(s.reverb_bytes);
}

void free_delay(EffectState& s) {
    free(s.delay);
    s.delay = nullptr;
    give_memory(s.delay_bytes);
}

// ---- the game's rings ----

uint32_t ring_word(uint64_t info, uint32_t off) {
    // The game chooses the ring's address, so it may be unaligned. Only an aligned word can be
    // read atomically; the acquire pairs with a release store of the offset by the other side. An
    // unaligned word falls back to a plain copy.
    const uint64_t a = info + off;
    if (a % 4 == 0) return __atomic_load_n((const uint32_t*)(uintptr_t)a, __ATOMIC_ACQUIRE);
    uint32_t v;
    memcpy(&v, (const void*)(uintptr_t)a, 4);
    return v;
}

void set_ring_word(uint64_t info, uint32_t off, uint32_t v) {
    const uint64_t a = info + off;
    if (a % 4 == 0)
        __atomic_store_n((uint32_t*)(uintptr_t)a, v, __ATOMIC_RELEASE);
    else
        memcpy((void*)(uintptr_t)a, &v, 4);
}

// The index must already be reduced modulo the capacity; nothing is checked here.
void put_sample(uint64_t info, uint64_t i, int32_t v) { memcpy((void*)(uintptr_t)(info + AUX_HEADER + 4 * i), &v, 4); }

int32_t get_sample(uint64_t info, uint64_t i) {
    int32_t v;
    memcpy(&v, (const void*)(uintptr_t)(info + AUX_HEADER + 4 * i), 4);
    return v;
}

// x x 32,768 truncated toward zero, saturating; 0 for a non-finite value.
int32_t quantise(float x) {
    const float v = x * 32768.0f;
    // The three tests come before the cast because converting an out-of-range or NaN float to
    // int32_t is undefined. 1.0 gives 32768 and -0.5 gives -16384.
    if (!std::isfinite(v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return (int32_t)v;
}

// The guest addresses are host addresses: a ring the renderer writes must be the game's
// writable memory, header and samples, inside the guest's space (the OS's answer holds for host
// memory too).
uint64_t ring_bytes(uint32_t capacity) { return AUX_HEADER + 4ull * capacity; }

bool ring_ok(uint64_t info, uint32_t capacity) {
    const uint64_t size = ring_bytes(capacity);
    // The range test goes first, so the OS is asked only about addresses that lie in the guest's
    // space.
    return mem_guest_range(info, size) && svc_guest_writable(info, size);
}

// Checked when the update changes it.
void check_ring(int32_t id, const char* effect, const char* ring, uint64_t info, uint32_t capacity) {
    if (ring_ok(info, capacity)) return;
    rt_log("audio: effect %d (%s) %s ring at %#llx+%#llx is not writable guest memory", (int)id, effect, ring,
           (unsigned long long)info, (unsigned long long)ring_bytes(capacity));
    ipc_backtrace();
    rt_fatal("%s %s ring not writable", effect, ring);
}

// The rings an effect slot writes: send (or the capture's), return; 0 where none. False when it
// writes none or its capacity is refused at run time with its own text.
bool rings_of(const AudrenEffectIn& e, uint64_t* send, uint64_t* ret, uint32_t* capacity) {
    // The outputs are not set on this path, so callers must not read them after a false result.
    if (e.type != EFFECT_AUX && e.type != EFFECT_CAPTURE) return false;
    const AudrenAuxParam a = param_of<AudrenAuxParam>(e.specific);
    *send = a.send_info;
    *ret = e.type == EFFECT_AUX ? a.return_info : 0;
    *capacity = a.capacity;
    // A capacity of 0 makes aux() and capture() do nothing, and one above 0x1000000 is fatal there
    // once the ring addresses are set, so neither needs a range check at update time.
    return a.capacity && a.capacity <= 0x1000000;
}

void check_rings(int32_t id, const AudrenEffectIn& e, EffectState& s) {
    uint64_t send, ret;
    uint32_t cap;
    if (!rings_of(e, &send, &ret, &cap)) return;
    // Skips the costly check while nothing changed. The capacity is not 0 here, so a zeroed
    // `checked` cannot match: a slot just opened, or one whose ring went away, is checked in full.
    if (s.checked[0] == send && s.checked[1] == ret && s.checked[2] == cap) return;
    const char* name = e.type == EFFECT_AUX ? "auxiliary effect" : "capture effect";
    if (send) check_ring(id, name, "send", send, cap);
    if (ret) check_ring(id, name, "return", ret, cap);
    s.checked[0] = send;
    s.checked[1] = ret;
    s.checked[2] = cap;
    // Reached only after both rings passed, since check_ring stops fatally otherwise. This is what
    // brings an effect back after audio_mixer_effects_recheck gave up its ring.
    s.ring_gone = 0;
}

// ---- running ----

struct MixView {
    Mixer* m;
    int32_t offset, count;  // the mix's first buffer and buffer count
    // Buffer x of the mix; fatal with `what` outside it.
    float* at(uint32_t x, const char* what) const {
        // Compared as 64-bit values, so an index of 2^31 or more cannot turn negative and slip
        // under the count.
        if ((int64_t)x >= count) rt_fatal("%s", what);
        // Each buffer is one period of floats: with offset 4, x 2 and a frame of 240, the result
        // is buf + 1440.
        return m->buf + (size_t)(offset + (int32_t)x) * (size_t)m->frame;
    }
};

void copy_if_differ(float* in, float* out, int n) {
    // Two buffers of a mix are either the same or disjoint, so testing the pointers is enough to
    // keep memcpy away from overlapping memory.
    if (in != out) memcpy(out, in, sizeof(float) * (size_t)n);
}

// An effect that keeps state takes its input as samples are taken: an effect before it in the mix
// may have left values that would overflow its state.
void take_levels(float* const* in, uint32_t channels, int n) {
    for (uint32_t k = 0; k < channels; k++) audren_levels(in[k], n);
}

void buffer_mix(const AudrenEffectIn& e, const MixView& v, int n) {
    if (!e.enabled) return;
    const AudrenBufferMixParam p = param_of<AudrenBufferMixParam>(e.specific);
    if (p.count > 24) rt_fatal("buffer-mix effect count");
    // Entries run in order and add to their output, so a later entry whose input is an earlier
    // entry's output hears that result.
    for (uint32_t j = 0; j < p.count; j++) {
        const float* in = v.at(p.input[j], "buffer-mix effect index");
        float* out = v.at(p.output[j], "buffer-mix effect index");
        const float vol = audren_level(p.volume[j]);
        // Rounds up to a whole 16-bit step: 0.5 at volume 0.3 is 4915.2 steps and adds 4916/32768,
        // while -0.5 adds -4915/32768.
        for (int k = 0; k < n; k++) out[k] += std::ceil(in[k] * 32768.0f * vol) / 32768.0f;
    }
}

// Sends the inputs to the game through one ring and takes the outputs from another. Each period
// stores channel after channel, n samples each, starting at the offset read from the header.
void aux(AudioRenderer* r, const AudrenEffectIn& e, const EffectState& s, const MixView& v, int n) {
    const AudrenAuxParam a = param_of<AudrenAuxParam>(e.specific);
    if (!a.channels || !a.capacity || !a.send_info || !a.return_info) return;
    if (a.channels > 24 || a.capacity > 0x1000000) rt_fatal("auxiliary effect dimensions");
    const uint64_t cap = a.capacity, send = a.send_info, ret = a.return_info;
    if (!e.enabled || s.ring_gone) {
        for (uint32_t j = 0; j < a.channels; j++)
            copy_if_differ(v.at(a.input[j], "auxiliary effect mix buffer"), v.at(a.output[j], "auxiliary effect mix buffer"),
                           n);
        // The bypass copy is done by now; a ring that went away must not be touched, not even to
        // reset its header.
        if (s.ring_gone) return;
        for (uint64_t info : {send, ret}) {
            set_ring_word(info, AUX_READ, 0);
            set_ring_word(info, AUX_WRITE, 0);
            set_ring_word(info, AUX_TOTAL, 0);
        }
        return;
    }
    Mixer* m = r->mixer;
    if (!(m->reported & WARN_AUX_IN_USE)) {
        m->reported |= WARN_AUX_IN_USE;
        rt_log("audio: %s (%d)", "auxiliary effect in use, channels", (int)a.channels);
    }
    // Both offsets are words the game can change at any time. They are read once and widened to 64
    // bits so the sums below cannot wrap, and the modulo keeps every access inside the ring
    // whatever they hold.
    const uint64_t w = ring_word(send, AUX_WRITE), rd = ring_word(ret, AUX_READ);
    for (uint32_t j = 0; j < a.channels; j++) {
        float* in = v.at(a.input[j], "auxiliary effect mix buffer");
        float* out = v.at(a.output[j], "auxiliary effect mix buffer");
        const uint64_t jn = (uint64_t)j * (uint64_t)n;
        // A channel takes part only if its block starts no later than the capacity; the block
        // itself may wrap. With cap 1000, w 800 and n 240, channel 0 starts at 800 and wraps,
        // while channel 1 would start at 1040 and is not sent.
        const bool sends = cap >= jn + w, returns = cap >= jn + rd;
        for (int k = 0; k < n; k++) {
            const int32_t q = quantise(in[k]);
            // The mix keeps the same rounded value that was sent, so later effects hear what the
            // game receives.
            in[k] = (float)q / 32768.0f;
            if (sends) put_sample(send, (w + jn + (uint64_t)k) % cap, q);
        }
        // Runs after the whole input block was sent, so a channel with the same input and output
        // buffer loses nothing. A channel that takes no part in the return gets silence.
        for (int k = 0; k < n; k++) out[k] = returns ? (float)get_sample(ret, (rd + jn + (uint64_t)k) % cap) / 32768.0f : 0.0f;
    }
    // The start of the last channel decides whether an offset moves. In the example above it is
    // 1040, past 1000, so the header keeps its old offset. Channels is at least 1 here, so the
    // subtraction cannot wrap.
    const uint64_t last = (uint64_t)(a.channels - 1) * (uint64_t)n, t = (uint64_t)n * a.channels;
    if (cap >= last + w) set_ring_word(send, AUX_WRITE, (uint32_t)((w + t) % cap));
    if (cap >= last + rd) set_ring_word(ret, AUX_READ, (uint32_t)((rd + t) % cap));
}

// Writes the inputs to a single ring without changing the outputs. Besides the write offset it
// keeps running totals, from which the reader's lag and the lost samples are counted.
void capture(const AudrenEffectIn& e, const EffectState& s, const MixView& v, int n) {
    const AudrenAuxParam a = param_of<AudrenAuxParam>(e.specific);
    if (!a.channels || !a.send_info || !a.capacity) return;
    if (a.channels > 24 || a.capacity > 0x1000000) rt_fatal("capture effect dimensions");
    if (s.ring_gone) return;
    const uint64_t cap = a.capacity, ring = a.send_info;
    if (!e.enabled) {
        set_ring_word(ring, AUX_TOTAL, 0);
        set_ring_word(ring, AUX_READ, 0);
        set_ring_word(ring, AUX_WRITE, 0);
        return;
    }
    const uint64_t w = ring_word(ring, AUX_WRITE);
    const uint32_t t = (uint32_t)n * a.channels;
    for (uint32_t j = 0; j < a.channels; j++) {
        float* in = v.at(a.input[j], "capture effect input buffer");
        const uint64_t jn = (uint64_t)j * (uint64_t)n;
        const bool writes = cap >= w + jn;
        for (int k = 0; k < n; k++) {
            const int32_t q = quantise(in[k]);
            in[k] = (float)q / 32768.0f;
            if (writes) put_sample(ring, (w + jn + (uint64_t)k) % cap, q);
        }
    }
    // When the last channel did not fit, none of the counters move, so the blocks already written
    // are not announced to the reader.
    if (cap < w + (uint64_t)n * (a.channels - 1)) return;
    const uint32_t total = ring_word(ring, AUX_TOTAL), reader_total = ring_word(ring, AUX_READER_TOTAL);
    // The unsigned difference is how far the reader lags, right even after the counts wrap. A lag
    // of a full ring or more means this period overwrote unread samples, so its t samples are
    // added to the lost count.
    if (total - reader_total >= cap)
        set_ring_word(ring, AUX_LOST, effect_counter_add(ring_word(ring, AUX_LOST), t, ring_word(ring, AUX_READER_LOST)));
    set_ring_word(ring, AUX_WRITE, (uint32_t)((w + t) % cap));
    set_ring_word(ring, AUX_TOTAL, effect_counter_add(total, t, reader_total));
}

// Whether effect channel k of a 6-channel effect takes entry map[k].
bool mapped(uint32_t type, uint32_t channels, uint32_t rev) {
    // With the map in force, effect channel 2 uses entry 4 and channel 4 uses entry 2. The delay
    // uses it below revision 11, the two reverbs from 11 on.
    return channels == 6 && ((type == EFFECT_REVERB && rev >= 11) || (type == EFFECT_DELAY && rev < 11) ||
                             (type == EFFECT_I3DL2 && rev >= 11));
}

// The delay, reverb, compressor and biquad filter.
void simple(EffectState& s, const AudrenEffectIn& e, const MixView& v, int n, uint32_t rev) {
    // The biquad's channel count sits in a layout that depends on the revision, so update_slot has
    // already read it into the slot; the others carry it at one fixed place.
    const uint32_t cc = e.type == EFFECT_BIQUAD ? s.biquad_channels : dsp_channels(e.specific);
    if (cc == 0 || cc > 6) {
        if (e.enabled) rt_fatal("audio DSP effect channels");
        return;
    }
    const bool map = mapped(e.type, cc, rev);
    float* in[6] = {};
    float* out[6] = {};
    for (uint32_t k = 0; k < cc; k++) {
        const uint32_t x = map ? AUDIO_EFFECT_MAP[k] : k;
        // The wire block opens with six input indices, one byte each, followed by six output
        // indices.
        in[k] = v.at(e.specific[x], "audio DSP effect buffer index");
        out[k] = v.at(e.specific[6 + x], "audio DSP effect buffer index");
    }
    // An object refused for want of memory acts like a disabled effect. An object missing for
    // another reason falls through to the fatal stop below.
    if (!e.enabled || (e.type != EFFECT_BIQUAD && !s.dsp && s.refused)) {
        for (uint32_t k = 0; k < cc; k++) copy_if_differ(in[k], out[k], n);
        return;
    }
    if (e.type == EFFECT_BIQUAD) {
        AudrenBiquadFloat f{};
        f.enable = 1;
        memcpy(f.numerator, s.numerator, sizeof f.numerator);
        memcpy(f.denominator, s.denominator, sizeof f.denominator);
        for (uint32_t k = 0; k < cc; k++) {
            // Taken as samples are on the way to the output, which it filters in place.
            audren_levels(in[k], out[k], n);
            // The two state values per channel carry over to the next period, so the filter runs
            // on without a break at the boundary.
            audio_biquad_run(&f, s.biquad_z[k], out[k], n);
            // Finite coefficients of an unstable filter run its state out of range: it starts
            // again from silence rather than staying not a number for good.
            if (!audren_finite(s.biquad_z[k], 2)) s.biquad_z[k][0] = s.biquad_z[k][1] = 0;
        }
        return;
    }
    if (!s.dsp) rt_fatal("audio DSP effect state missing");
    take_levels(in, cc, n);
    audio_effect_process(s.dsp, in, out, n);
}

// Works from the parameters stored by update_slot, not from the wire bytes, so that a reverb and
// its `param` agree.
void i3dl2(EffectState& s, int32_t i, const AudrenEffectIn& e, const MixView& v, int n, uint32_t rev) {
    const uint32_t cc = s.param.channels;
    if (cc != 1 && cc != 2 && cc != 4 && cc != 6) {
        if (e.enabled) rt_fatal("audio reverb channel count");
        return;
    }
    const bool map = mapped(EFFECT_I3DL2, cc, rev);
    float* in[6] = {};
    float* out[6] = {};
    for (uint32_t k = 0; k < cc; k++) {
        const uint32_t x = map ? AUDIO_EFFECT_MAP[k] : k;
        in[k] = v.at(s.param.input[x], "audio reverb buffer index");
        out[k] = v.at(s.param.output[x], "audio reverb buffer index");
    }
    if (!s.reverb && e.enabled) {
        // Made on its first period: once there is room for it.
        const uint64_t need = audio_reverb_bytes(&s.param);
        // Tried again each period while the reverb is missing, so it starts as soon as another
        // effect gives memory back. The parameters go in at creation, hence no pending update.
        if (take_memory(s, i, EFFECT_I3DL2, need)) {
            s.reverb = audio_reverb_create(&s.param);
            s.reverb_bytes = need;
            s.pending = 0;
        }
    }
    if (!e.enabled || !s.reverb) {
        for (uint32_t k = 0; k < cc; k++) copy_if_differ(in[k], out[k], n);
        return;
    }
    // A disabled reverb returns before this point with `pending` still set, so parameters changed
    // meanwhile are applied in its first enabled period.
    if (s.pending)
        audio_reverb_update(s.reverb, &s.param);
    s.pending = 0;
    take_levels(in, cc, n);
    audio_reverb_process(s.reverb, in, out, n);
}

// Each sample's gain follows the current input level but is applied to the sample that entered the
// line delay_min samples earlier, so the gain starts to fall before a peak comes out.
void limiter(EffectState& s, const AudrenEffectIn& e, const MixView& v, int n) {
    const AudrenLimiterParam p = param_of<AudrenLimiterParam>(e.specific);
    const uint32_t cc = p.channels;
    if (cc < 1 || cc > 6) {
        if (e.enabled) rt_fatal("limiter channel count");
        return;
    }
    if (!e.enabled || (!s.delay && s.refused)) {
        for (uint32_t j = 0; j < cc; j++)
            copy_if_differ(v.at(p.input[j], "limiter mix buffer"), v.at(p.output[j], "limiter mix buffer"), n);
        return;
    }
    // The negated comparisons refuse a NaN too; a gain that is not finite would leave the
    // envelope not a number for good, as a coefficient would a filter's state, and so would a
    // threshold below 0 over a silent envelope (its target gain minus infinity).
    if (!s.delay || p.delay_min < 1 || p.delay_min > s.delay_max || !(p.attack >= 0 && p.attack <= 1) ||
        !(p.release >= 0 && p.release <= 1) || !(p.threshold >= 0) || !std::isfinite(p.threshold) ||
        !std::isfinite(p.input_gain) || !std::isfinite(p.output_gain))
        rt_fatal("limiter parameters");
    // The two factors nearly cancel, their product being 1 - 2^-30, but the detector sees the
    // slightly raised level.
    const float up = 1.0f + 1.0f / 32768.0f, down = 1.0f - 1.0f / 32768.0f;
    // Bounded as volumes are: a huge gain would overflow the envelope as surely.
    const float gin = audren_level(p.input_gain), gout = audren_level(p.output_gain);
    for (uint32_t j = 0; j < cc; j++) {
        float* in = v.at(p.input[j], "limiter mix buffer");
        float* out = v.at(p.output[j], "limiter mix buffer");
        audren_levels(in, n);
        float* line = s.delay + (size_t)j * (size_t)s.delay_max;
        float det = s.detector[j], comp = s.compression[j];
        // delay_min can shrink while the line is kept. The old position is still below delay_max,
        // so the first access stays in the line, and the modulo then brings it under the new
        // delay_min.
        int32_t pos = s.position[j];
        for (int k = 0; k < n; k++) {
            const float x = in[k] * up * gin, a = std::fabs(x);
            // A coefficient of 1 jumps straight to the new level and 0 holds the old one. Attack
            // is used while the level rises, release while it falls.
            det += (a - det) * (det < a ? p.attack : p.release);
            // A detected level of 1.0 over a threshold of 0.5 asks for a gain of 0.5; at or below
            // the threshold the gain heads back to 1. Since the threshold is not negative, det is
            // above 0 whenever it divides.
            const float target = p.threshold < det ? p.threshold / det : 1.0f;
            comp += (target - comp) * (target < comp ? p.attack : p.release);
            // The old sample must be read before the new one takes its place; in[k] was read
            // already, so input and output may be one buffer.
            out[k] = comp * line[pos] * gout * down;
            line[pos] = x;
            pos = (pos + 1) % p.delay_min;
            if (p.statistics_enabled) {
                // std::max and std::min would keep a NaN already stored, so the first sample
                // replaces it.
                s.peak[j] = std::isnan(s.peak[j]) ? a : std::max(s.peak[j], a);
                s.minimum[j] = std::isnan(s.minimum[j]) ? comp : std::min(s.minimum[j], comp);
            }
        }
        s.detector[j] = det;
        s.compression[j] = comp;
        s.position[j] = pos;
    }
}

// ---- updates ----

void update_slot(AudioRenderer* r, int32_t i, uint32_t rev) {
    // Brings a slot's objects in line with its new parameters. The tests compare against `type`,
    // `wire` and `param` of the previous update, so each of these is overwritten only after its
    // comparison.
    const AudrenEffectIn& e = r->effects[i];
    EffectState& s = r->mixer->effect[i];
    const uint32_t type = e.type;
    const uint8_t* w = e.specific;
    if (e.is_new || type != s.type) {
        free_dsp(s);
        memset(s.biquad_z, 0, sizeof s.biquad_z);
        s.refused = 0;
    }
    if (is_dsp(type)) {
        const uint16_t ch = dsp_channels(w);
        // Status 0 or another channel count drops the object with its history; otherwise it is
        // kept and only updated.
        bool anew = dsp_status(type, w) == 0 || ch != dsp_channels(s.wire);
        if (type == EFFECT_REVERB)
            anew |= param_of<AudrenReverbParam>(w).sample_rate != param_of<AudrenReverbParam>(s.wire).sample_rate;
        if (type == EFFECT_DELAY) {
            const AudrenDelayParam d = param_of<AudrenDelayParam>(w), old = param_of<AudrenDelayParam>(s.wire);
            anew |= d.sample_rate != old.sample_rate || d.delay_max != old.delay_max;
        }
        if (anew) free_dsp(s);
        // A disabled effect keeps its existing object but does not update it. A slot refused
        // earlier has none, so each update tries the allocation again.
        if (e.enabled && ch) {
            if (s.dsp) {
                audio_effect_update(s.dsp, w);
            } else {
                const uint64_t need = audio_effect_bytes(type, w, rev);
                if (take_memory(s, i, type, need)) {
                    s.dsp = audio_effect_create(type, w, rev);
                    s.dsp_bytes = need;
                }
            }
        }
    } else {
        free_dsp(s);
    }
    if (type == EFFECT_BIQUAD) {
        uint8_t status;
        if (rev < 15) {
            const AudrenBiquadEffectV1 b = param_of<AudrenBiquadEffectV1>(w);
            // Fixed point with 14 fraction bits: 8192 becomes 0.5. From revision 15 the wire holds
            // floats, which are copied as they are.
            for (int c = 0; c < 3; c++) s.numerator[c] = (float)b.numerator[c] / 16384.0f;
            for (int c = 0; c < 2; c++) s.denominator[c] = (float)b.denominator[c] / 16384.0f;
            s.biquad_channels = b.channels;
            status = b.status;
        } else {
            const AudrenBiquadEffectV2 b = param_of<AudrenBiquadEffectV2>(w);
            memcpy(s.numerator, b.numerator, sizeof s.numerator);
            memcpy(s.denominator, b.denominator, sizeof s.denominator);
            s.biquad_channels = b.channels;
            status = b.status;
        }
        // Status 0 restarts the filter from silence; before revision 6, status 1 does so too.
        if (status == 0 || (status == 1 && rev < 6)) memset(s.biquad_z, 0, sizeof s.biquad_z);
        if (e.enabled && (s.biquad_channels < 1 || s.biquad_channels > 6)) rt_fatal("biquad effect channel count");
        // As the voice and splitter filters: a coefficient that is not finite poisons the state for good.
        if (e.enabled && !audren_finite(s.numerator, 3)) rt_fatal("biquad effect nonfinite numerator");
        if (e.enabled && !audren_finite(s.denominator, 2)) rt_fatal("biquad effect nonfinite denominator");
    }
    s.type = type;
    memcpy(s.wire, w, sizeof s.wire);
    // A slot of another type gives up its reverb at each update, so one that becomes I3DL2 without
    // being marked new finds none left over and i3dl2() makes it.
    if (!(type == EFFECT_I3DL2 && !e.is_new)) {
        free_reverb(s);
        s.pending = 1;
    }
    if (type != EFFECT_LIMITER) free_delay(s);
    if (type == EFFECT_LIMITER) {
        const AudrenLimiterParam p = param_of<AudrenLimiterParam>(w);
        // The line survives only with the same dimensions and a nonzero status. Without a line,
        // whether disabled or refused so far, this is false and the allocation below is tried
        // again.
        const bool keep = !e.is_new && s.delay && p.status != 0 && (int32_t)p.channels == s.channels &&
                          p.delay_max == s.delay_max;
        if (!keep) {
            free_delay(s);
            s.delay_max = p.delay_max;
            s.channels = p.channels;
            for (int c = 0; c < 6; c++) {
                // A fresh limiter starts with no detected level and a gain of 1, the neutral
                // values for its envelope and its statistics.
                s.detector[c] = 0;
                s.compression[c] = 1;
                s.peak[c] = 0;
                s.minimum[c] = 1;
                s.position[c] = 0;
            }
            if (e.enabled) {
                if (p.channels < 1 || p.channels > 6 || p.delay_max < 1 || p.delay_max > 192000)
                    rt_fatal("limiter delay dimensions");
                // These bounds keep the product small: at most 6 x 192,000 x 4 = 4,608,000 bytes.
                const uint64_t need = (uint64_t)p.channels * (uint64_t)p.delay_max * sizeof(float);
                if (take_memory(s, i, type, need)) {
                    s.delay = (float*)calloc((size_t)p.channels * (size_t)p.delay_max, sizeof(float));
                    if (!s.delay) rt_fatal("limiter delay allocation");
                    s.delay_bytes = need;
                }
            }
        }
        if (p.statistics_reset)
            for (int c = 0; c < 6; c++) {
                s.peak[c] = 0;
                s.minimum[c] = 1;
            }
    }
    if (type == EFFECT_I3DL2) {
        const Reverb3dParam p = param_of<Reverb3dParam>(w);
        // A reverb made for another sample rate is dropped rather than updated; i3dl2() makes the
        // new one in the next enabled period.
        if (s.reverb && p.sample_rate != s.param.sample_rate) free_reverb(s);
        // Has to come before `param` is replaced. Only a difference in the first 72 bytes, or a
        // status below 2, makes the reverb take its parameters again.
        if (memcmp(&p, &s.param, 72) != 0 || p.status < 2) s.pending = 1;
        s.param = p;
    }
    if (type == EFFECT_AUX || type == EFFECT_CAPTURE)
        check_rings(i, e, s);
    else
        memset(s.checked, 0, sizeof s.checked);  // a ring brought again later is checked again
}

}  // namespace

uint32_t effect_counter_add(uint32_t count, uint32_t t, uint32_t reader) {
    const uint32_t next = count + t;
    // Distances from the reader are compared modulo 2^32, and a smaller one after adding means the
    // count lapped the reader. Reader 100, count 150, t 50 gives 200. Reader 10, count 5, t 8
    // would give 13, a distance of 3 instead of 2^32 - 5, so 9 is returned.
    return next - reader < count - reader ? reader - 1 : next;
}

void audio_mixer_effects_recheck(AudioRenderer* r) {
    Mixer* m = r->mixer;
    if (!m || !m->effect) return;
    for (int32_t i = 0; i < r->param.effect_count; i++) {
        EffectState& s = m->effect[i];
        uint64_t send, ret;
        uint32_t cap;
        // A slot already marked stays marked until check_rings passes its rings again at an
        // update.
        if (s.ring_gone || !rings_of(r->effects[i], &send, &ret, &cap)) continue;
        for (uint64_t info : {send, ret}) {
            if (!info || ring_ok(info, cap)) continue;
            rt_log("audio: effect %d ring at %#llx+%#llx is no longer writable: the effect passes its input through",
                   (int)i, (unsigned long long)info, (unsigned long long)ring_bytes(cap));
            // One lost ring is enough to stop the effect, so the other is not looked at.
            s.ring_gone = 1;
            memset(s.checked, 0, sizeof s.checked);  // the next update that brings it checks it again
            break;
        }
    }
}

uint64_t audio_effect_memory() { return __atomic_load_n(&g_effect_bytes, __ATOMIC_RELAXED); }

void audio_mixer_effects_open(AudioRenderer* r) {
    Mixer* m = r->mixer;
    // At least one element, because calloc may return null for a size of 0, which would look like
    // a failed allocation.
    const size_t n = (size_t)std::max(r->param.effect_count, 1);
    m->effect = (EffectState*)calloc(n, sizeof(EffectState));
    m->effect_order = (int32_t*)calloc(n, sizeof(int32_t));
    if (!m->effect || !m->effect_order) rt_fatal("audio effect state allocation");
}

void audio_mixer_effects_close(AudioRenderer* r) {
    Mixer* m = r->mixer;
    if (!m || !m->effect) return;
    // Frees through the helpers so that each object's bytes go back to the process-wide bound,
    // which outlives this renderer.
    for (int32_t i = 0; i < r->param.effect_count; i++) {
        free_dsp(m->effect[i]);
        free_reverb(m->effect[i]);
        free_delay(m->effect[i]);
    }
    free(m->effect);
    free(m->effect_order);
    m->effect = nullptr;
    m->effect_order = nullptr;
}

void audio_mixer_update_effects(AudioRenderer* r) {
    if (!r->mixer) return;
    const uint32_t rev = audren_revision_number(r->revision);
    // Slots without an effect are visited too, since that is where objects left by their previous
    // type are freed.
    for (int32_t i = 0; i < r->param.effect_count; i++) update_slot(r, i, rev);
}

void mix_effects(AudioRenderer* r, int32_t mix) {
    Mixer* m = r->mixer;
    // A table in the Mixer with room for every slot, so sorting allocates nothing during a period.
    int32_t* order = m->effect_order;
    int count = 0;
    for (int32_t i = 0; i < r->param.effect_count; i++) {
        const AudrenEffectIn& e = r->effects[i];
        if (e.type == EFFECT_NONE || e.mix_id != mix) continue;
        // Insertion: equal orders keep slot order.
        int at = count++;
        // Orders 3, 1, 3 in slots 0, 1, 2 run as slots 1, 0, 2.
        while (at > 0 && r->effects[order[at - 1]].order > e.order) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = i;
    }
    if (!count) return;
    // The clamped count is the limit MixView::at checks every buffer index against.
    const MixView v{m, m->offset[mix], std::clamp(r->mixes[mix].buffer_count, 0, 24)};
    const uint32_t rev = audren_revision_number(r->revision);
    const int n = m->frame;
    for (int k = 0; k < count; k++) {
        const int32_t i = order[k];
        const AudrenEffectIn& e = r->effects[i];
        EffectState& s = m->effect[i];
        switch (e.type) {
        case EFFECT_BUFFER_MIX: buffer_mix(e, v, n); break;
        case EFFECT_AUX: aux(r, e, s, v, n); break;
        case EFFECT_DELAY:
        case EFFECT_REVERB:
        case EFFECT_COMPRESSOR:
        case EFFECT_BIQUAD: simple(s, e, v, n, rev); break;
        case EFFECT_I3DL2: i3dl2(s, i, e, v, n, rev); break;
        case EFFECT_LIMITER: limiter(s, e, v, n); break;
        case EFFECT_CAPTURE: capture(e, s, v, n); break;
        default:
            // The type is tested against 32 before the shift, which would be undefined beyond
            // that. Each unknown type is logged once per mixer, and its buffers stay as they are.
            if (e.enabled && e.type < 32 && !(m->effect_reported & (1u << e.type))) {
                m->effect_reported |= 1u << e.type;
                rt_log("audio: effect type %u not implemented", (unsigned)e.type);
            }
            break;
        }
    }
}

void audio_mixer_effect_result(const AudioRenderer* r, int32_t id, uint8_t* out, uint32_t size) {
    const Mixer* m = r->mixer;
    if (!m || !m->effect || id < 0 || id >= r->param.effect_count) return;
    const EffectState& s = m->effect[id];
    const uint8_t type = r->effects[id].type;
    // Two arrays of six floats, 24 bytes each. A smaller block is left untouched, as is the block
    // of an effect without results.
    if (type == EFFECT_LIMITER && size >= 48) {
        memcpy(out, s.peak, 24);
        memcpy(out + 24, s.minimum, 24);
    } else if (type == EFFECT_COMPRESSOR && s.dsp) {
        audio_effect_statistics(s.dsp, out, size);
    }
}
