// Stand-in DSP objects of the delay, reverb and compressor effects: they pass their inputs through.
#include "audio_effects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Makes, updates, runs and frees effect objects that hand sound through unchanged. Creation and
// update both copy the whole parameter record and take the channel count from it, which sets how
// many channels the next period copies. The two fields here are shared by all objects, hence the
// atomic operations.
struct EffectsState {
    uint32_t logged;  // types already logged
    uint32_t serial;
};
EffectsState E;

void note_type(uint32_t type) {
    const uint32_t bit = 1u << (type & 31);
    // The fetch returns the old bits, so one caller alone logs: type 4 sets 0x10, and a later type
    // 4 finds it set.
    if (type < 32 && !(__atomic_fetch_or(&E.logged, bit, __ATOMIC_RELAXED) & bit))
        rt_log("audio: effect type %u not implemented", type);
}

uint32_t channels_of(const uint8_t* param) {
    uint16_t c;
    memcpy(&c, param + 14, 2);  // the same place in the three records
    return std::min<uint32_t>(c, 6);
}

}  // namespace

EffectDsp* audio_effect_create(uint32_t type, const uint8_t* param, uint32_t) {
    EffectDsp* d = (EffectDsp*)calloc(1, sizeof(EffectDsp));
    if (!d) rt_fatal("audio DSP effect allocation");
    d->type = type;
    d->serial = __atomic_add_fetch(&E.serial, 1u, __ATOMIC_RELAXED);
    memcpy(d->param, param, sizeof d->param);
    d->channels = channels_of(param);
    note_type(type);
    return d;
}

void audio_effect_update(EffectDsp* d, const uint8_t* param) {
    memcpy(d->param, param, sizeof d->param);
    d->channels = channels_of(param);
    d->updates++;
}

void audio_effect_process(EffectDsp* d, float* const* in, float* const* out, int frames) {
    // Equal pointers mean the effect works in place, with nothing to copy.
    for (uint32_t k = 0; k < d->channels; k++)
        if (in[k] && out[k] && in[k] != out[k]) memcpy(out[k], in[k], sizeof(float) * (size_t)frames);
}

void audio_effect_statistics(const EffectDsp*, uint8_t*, uint32_t) {}

void audio_effect_free(EffectDsp* d) { free(d); }
