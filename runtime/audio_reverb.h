// The I3DL2 reverb of a service renderer, as an object that the effect lifecycle
// (audio_mixer_effects) makes, updates, runs and frees. Not built yet: each object is a stand-in
// that copies every input channel to its output and logs "audio: effect type 5 not implemented"
// once for the process.
//
// Threads: an object is used under its renderer's lock only.
#pragma once

#include <cstdint>

#include "audren.h"

struct ReverbObject {
    Reverb3dParam param;  // the parameters last taken
    uint32_t serial;      // one per object made in the process
    uint32_t updates;
};

// A new object with the parameters; fatal on allocation failure.
ReverbObject* audio_reverb_create(const Reverb3dParam* p);
void audio_reverb_update(ReverbObject* o, const Reverb3dParam* p);
// One period: in and out are 6 channel pointers into the mix buffers (null past the channels).
void audio_reverb_process(ReverbObject* o, float* const* in, float* const* out, int frames);
void audio_reverb_free(ReverbObject* o);
