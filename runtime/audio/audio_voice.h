// The voices of a service renderer: their wave buffer queues walked frame by frame, the sample
// formats and the DSP-ADPCM decoder, the linear-interpolation resampler, the voice filters, and
// the voices' preparation before a period and their advance after it.
//
// Rendering never moves a voice: it walks a copy of the voice's position, and only the ADPCM
// decoder's state (and what the phase did, which the advance takes instead of stepping it again)
// goes back into the voice. After the period the render thread moves the real position by the
// consumed count with the same rules (audio_voices_advance), so the next period starts where this
// one's walk ended.
//
// The walk (audio_walk_*) is the reference: one source frame a step, one output frame at a time,
// each interpolated with a copy of the walk one step ahead, made after the walk's own samples so
// that its decoder goes on from the walk's. audio_voice_render adds a fast path for the frames
// inside one buffer (16-bit and float samples packed, eight frames at once) and falls back to the
// walk at buffer ends, loops and empty buffers; its output is bit-identical to the walk's (the
// tests compare them). Large steps cross buffers and loops by arithmetic, so a step of 65,536
// frames on a one-frame loop costs what a small one does. A DSP-ADPCM loop back resumes at the
// decoder's state at the loop start (AdpcmState), not at the buffer's start.
//
// Threads: everything here runs under the renderer's lock (the "audren" thread's period, or a
// test), and reads guest memory at the addresses the update brought (checked there).
#pragma once

#include <cstdint>

#include "audio/audren.h"

// Largest resampling step a voice may have (pitch x its rate / the renderer's rate).
inline constexpr double AUDIO_VOICE_MAX_STEP = 65536.0;

// A position in a voice's queue, local to rendering.
struct VoiceWalk {
    const ServerVoice* v;
    uint32_t index;    // current slot
    uint64_t offset;   // frames into the slot's buffer, from its start
    int32_t loops;     // repeats done in this buffer
    uint8_t valid[4];  // the voice's, cleared as the walk leaves buffers
    int32_t ended;
    AdpcmState a;      // the DSP-ADPCM decoder's
    uint64_t taken;    // source frames the phase stepped over since the start
};

// A wave buffer without samples: no address or size, or start not below end.
int audio_buffer_empty(const AudrenWaveBuffer* b);

// The walk from the voice's position and decoder state.
VoiceWalk audio_walk_start(const ServerVoice* v);
// Leaves an empty, not forever-looping buffer at the current slot and the empty ones after it.
void audio_walk_skip_empty(VoiceWalk* w);
// One source frame on.
void audio_walk_step(VoiceWalk* w);
// k source frames on, as k steps would go (loops crossed by arithmetic).
void audio_walk_skip(VoiceWalk* w, uint64_t k);
// The current frame's sample of one channel, -1..1; 0 past the end or outside the buffer.
float audio_sample_at(VoiceWalk* w, int channel);

// The voice's resampling step: pitch (1 when not above 0) x its rate / the renderer's rate.
double audio_voice_step(const AudioRenderer* r, const ServerVoice* v);
// The voice's n frames at the renderer's rate into out[channel][0..n), filtered; fast 0 walks
// every frame (the reference), 1 takes the fast path where it can. The decoder state goes back
// into the voice.
void audio_voice_render(const AudioRenderer* r, ServerVoice* v, float (*out)[1024], int n, int fast);
// The source frames that `frames` output frames consume; the voice's fraction moves on.
uint64_t audio_voice_consumed(const AudioRenderer* r, ServerVoice* v, int frames);

// One filter over a block in place (transposed direct form II, the denominators added), with its
// two state values.
void audio_biquad_run(const AudrenBiquadFloat* f, float state[2], float* x, int n);
// nf filters (1 or 2) one after the other over each of cc channels' blocks in place, packed:
// every sample goes through the same steps as audio_biquad_run's. state[f][c] is filter f's
// state for channel c.
void audio_biquads_run(const AudrenBiquadFloat* q, float (*const* state)[2], int nf, float (*x)[1024], int cc, int n);
// A voice filter's coefficients: the float ones from revision 15, else the fixed-point ones / 16,384.
AudrenBiquadFloat audio_voice_filter(const ServerVoice* v, int f);

// Before a period: flushes, stopping voices' give-backs, taken buffers activated, empty ones skipped.
void audio_voices_prepare(AudioRenderer* r);
// After a period: every started voice moved on by the frames the period consumed.
void audio_voices_advance(AudioRenderer* r);
