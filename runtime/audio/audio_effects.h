// The delay, reverb and compressor effects of a service renderer, as DSP objects that the effect
// lifecycle (audio_mixer_effects) makes, updates, runs and frees. Every line is allocated at
// creation at its largest length, so updates and processing never allocate.
//
// Threads: an object is used under its renderer's lock only.
#pragma once

#include <cstdint>

#include "audio/audren.h"

// A circular line: `count` slots in use of `max` + 1; the slot at `at` holds the sample written
// `count` frames earlier (one frame earlier when `count` is 0).
struct DelayLine {
    float* data;
    uint32_t max;
    uint32_t count;
    uint32_t at;
};

struct EffectDsp {
    uint32_t type;      // 3 delay, 4 reverb, 9 compressor
    uint32_t revision;  // the renderer's revision at creation
    uint32_t channels;  // 1, 2, 4 or 6, fixed for the object's life
    uint32_t serial;    // one per object made in the process
    uint32_t updates;   // parameter updates since it was made
    union {
        AudrenDelayParam delay;
        AudrenReverbParam reverb;
        AudrenCompressorParam comp;
    } p;  // the parameters last accepted
    DelayLine line[10];  // delay: one per channel; reverb: 0-3 late, 4-7 all-pass, 8 early, 9 centre
    float history[6];
    // reverb
    float direct[4];
    float previous[4];
    float decay_rate;
    uint32_t early_time[10];
    uint32_t pre_time;
    float early_gain[10];
    // compressor
    float input_mean;
    float gain_mean;
    float last_target;
    float last_alpha;
    float output_gain;
    float makeup;
    float stats_min;
    float stats_mean;
    float stats_last[6];
};

// A new object of the type with the effect's parameter bytes and the renderer's revision; fatal on
// a refused type or parameters, or when memory runs out.
EffectDsp* audio_effect_create(uint32_t type, const uint8_t* param, uint32_t revision);
// New parameters; status 2 or more stores them and keeps every coefficient.
void audio_effect_update(EffectDsp* d, const uint8_t* param);
// One period: in and out are 6 channel pointers into the mix buffers (null past the channels).
void audio_effect_process(EffectDsp* d, float* const* in, float* const* out, int frames);
// The compressor's statistics block (32 bytes) when size allows; nothing for the other types.
void audio_effect_statistics(const EffectDsp* d, uint8_t* out, uint32_t size);
void audio_effect_free(EffectDsp* d);
// The host bytes audio_effect_create takes for these parameters (the object and its lines); 0 for
// parameters it refuses.
uint64_t audio_effect_bytes(uint32_t type, const uint8_t* param, uint32_t revision);
