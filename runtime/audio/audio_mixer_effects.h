// The effects of a service renderer's mixes: each slot's state across updates (when a DSP
// object, a reverb or a limiter's delay line is kept, updated, freed or made anew), the order of
// a mix's effects, the buffer mix, auxiliary send and return, biquad filter, limiter and capture
// effects, and the result blocks of the update report. Delay, reverb and compressor objects come
// from audio_effects, the I3DL2 reverb from audio_reverb.
//
// The auxiliary and capture rings are the game's memory, written while the game reads them: the
// samples go first and the header words are stored atomically after them. Their ranges are
// checked to be guest memory the renderer may write whenever an update changes them, and again
// after the guest's mappings changed (audio_mixer_effects_recheck): a ring that went away is left
// alone and its effect passes its input through.
//
// The effects' host memory (delay lines, reverbs, limiter lines) is bounded for the whole
// process: an object past the bound is not made, the line says so once, and its effect passes its
// input through until an update finds room for it.
//
// Threads: everything here runs under the renderer's lock (the update on the requesting guest
// thread, the period on the "audren" thread).
#pragma once

#include <cstdint>

#include "audio/audren.h"

struct EffectDsp;
struct ReverbObject;

// One effect slot, zeroed at open.
struct EffectState {
    ReverbObject* reverb;
    Reverb3dParam param;  // the I3DL2 parameters last stored
    int32_t pending;      // the reverb takes `param` before its next period
    float* delay;         // the limiter's line: channels x delay_max, channel c from c x delay_max
    float detector[6], compression[6], peak[6], minimum[6];
    int32_t position[6];
    int32_t delay_max, channels;
    EffectDsp* dsp;
    uint32_t type;        // at the last update
    uint8_t wire[160];    // the parameter bytes of the last update
    float biquad_z[6][2];
    float numerator[3];
    float denominator[2];
    uint8_t biquad_channels;
    uint64_t checked[3];  // the ring ranges last found writable: send, return, capacity
    uint64_t dsp_bytes, reverb_bytes, delay_bytes;  // host memory of each object, while it exists
    uint8_t refused;    // its object was refused for want of effect memory (and logged)
    uint8_t ring_gone;  // a ring went away since the update that brought it
};

// The host memory all effects of all renderers may hold at once.
inline constexpr uint64_t AUDIO_EFFECT_MEMORY = 256ull << 20;

// The channel map of 6-channel effects: effect channel k uses input/output entry map[k].
inline constexpr uint8_t AUDIO_EFFECT_MAP[6] = {0, 1, 4, 5, 2, 3};

// Allocates the Mixer's effect tables for the renderer's effect count; fatal when it cannot.
void audio_mixer_effects_open(AudioRenderer* r);
// Frees every slot's objects and the tables.
void audio_mixer_effects_close(AudioRenderer* r);
// Applies the effect section of an update, already copied into the renderer's `effects`.
void audio_mixer_update_effects(AudioRenderer* r);
// Runs the effects of one mix for one period, in their order.
void mix_effects(AudioRenderer* r, int32_t mix);
// Effect id's result block (up to size bytes) for the update report: a limiter's peaks then
// smallest gains, a compressor's statistics; nothing for the others.
void audio_mixer_effect_result(const AudioRenderer* r, int32_t id, uint8_t* out, uint32_t size);
// Adds t to a ring count that a reader follows with its own count `reader`: modulo 2^32, except
// that the count never gets 2^32 or more ahead of the reader (it stops at reader - 1).
uint32_t effect_counter_add(uint32_t count, uint32_t t, uint32_t reader);
// After the guest's mappings changed (the period, before it renders): each ring still brought is
// checked again.
void audio_mixer_effects_recheck(AudioRenderer* r);
// The effects' host memory in use now, of all renderers.
uint64_t audio_effect_memory();
