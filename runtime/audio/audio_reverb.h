// The I3DL2 reverb of a service renderer, as an object that the effect lifecycle
// (audio_mixer_effects) makes, updates, runs and frees: a pre-delay line with 20 early taps, a
// four-line feedback network whose lines pass two all-pass diffusers and a damping filter, and a
// centre line for 6 channels. Lines are made at their largest size, so updates and processing
// never allocate, and updates keep the lines' samples so a parameter change does not cut the tail.
//
// Threads: an object is used under its renderer's lock only.
#pragma once

#include <cstdint>

#include "audio/audren.h"

// A circular line of `cap` + 1 samples; the sample at `read` was written `delay` frames earlier.
struct ReverbLine {
    float* data;
    uint32_t cap;
    uint32_t delay;
    uint32_t read;
    uint32_t write;
};

struct ReverbObject {
    Reverb3dParam param;  // the parameters last accepted
    uint32_t serial;      // one per object made in the process
    uint32_t updates;
    ReverbLine fdn[4];
    ReverbLine allpass1[4];
    ReverbLine allpass2[4];
    ReverbLine pre;     // filtered input, 400 ms
    ReverbLine center;  // 5 ms, centre channel of 6
    uint32_t early_time[20];
    uint32_t reflection_time;
    float pre_previous;
    float pre_gain;
    float pre_target;
    float early_gain;
    float late_gain;
    float diffusion;
    float direct[4];
    float current[4];
    float output[4];
    float history[4];
};

// A new object with the parameters; fatal on refused parameters or when memory runs out.
ReverbObject* audio_reverb_create(const Reverb3dParam* p);
// The host bytes audio_reverb_create takes for these parameters; 0 for parameters it refuses.
uint64_t audio_reverb_bytes(const Reverb3dParam* p);
void audio_reverb_update(ReverbObject* o, const Reverb3dParam* p);
// One period: in and out are 6 channel pointers into the mix buffers (null past the channels).
void audio_reverb_process(ReverbObject* o, float* const* in, float* const* out, int frames);
void audio_reverb_free(ReverbObject* o);
