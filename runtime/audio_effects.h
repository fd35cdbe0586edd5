// The delay, reverb and compressor effects of a service renderer, as DSP objects that the effect
// lifecycle (audio_mixer_effects) makes, updates, runs and frees. Not built yet: each object is a
// stand-in that copies every input channel to its output and logs "audio: effect type %u not
// implemented" once per type for the process; its compressor statistics are zeros.
//
// Threads: an object is used under its renderer's lock only; the logged types are process-wide.
#pragma once

#include <cstdint>

// A stand-in DSP object: its type, the parameters last taken and how it came by them.
struct EffectDsp {
    uint32_t type;      // 3 delay, 4 reverb, 9 compressor
    uint32_t channels;  // the parameters' channel count, at most 6
    uint32_t serial;    // one per object made in the process
    uint32_t updates;   // parameter updates since it was made
    uint8_t param[160];
};

// A new object of the type with the effect's parameter bytes (160) and the update's revision;
// fatal on allocation failure.
EffectDsp* audio_effect_create(uint32_t type, const uint8_t* param, uint32_t revision);
void audio_effect_update(EffectDsp* d, const uint8_t* param);
// One period: in and out are 6 channel pointers into the mix buffers (null past the channels).
void audio_effect_process(EffectDsp* d, float* const* in, float* const* out, int frames);
// The compressor's statistics block (up to size bytes); nothing for the other types.
void audio_effect_statistics(const EffectDsp* d, uint8_t* out, uint32_t size);
void audio_effect_free(EffectDsp* d);
