// The mixing engine of a service renderer: its Mixer with the routing tables (splitters and their
// destinations), the sinks' circular positions, the output's start and stop, and the rendering of
// a period: voices (audio_voice) into mix buffers, submixes with their effects
// (audio_mixer_effects), the final mix's effects, the circular sinks and the device sink's output
// into the ring.
//
// Threads: the renderer's lock serialises the update (the requesting guest thread) and the
// period (the "audren" thread); the ring's reader is the audio library's callback (audio_output).
#pragma once

#include <cstdint>

#include "audio/audren.h"

// Creates the renderer's Mixer and opens its output. A render period above 1,024 frames or a
// mix buffer count outside 1 to 512 is a fatal stop, as is an allocation failure.
void audio_mixer_open(AudioRenderer* r);
// Closes the device, frees every table and the Mixer.
void audio_mixer_close(AudioRenderer* r);
// Start (1) or stop (0) of the output, under the renderer's lock: a stop drops what was queued.
void audio_mixer_set_running(AudioRenderer* r, int running);
// Applies an update's splitter section (when not empty) and mix section (mix_count mixes), both
// checked already; a fatal stop with the parser's text otherwise.
void audio_mixer_update_routing(AudioRenderer* r, const uint8_t* splitters, uint32_t splitter_bytes, const uint8_t* mixes,
                                uint32_t mix_bytes, uint32_t mix_count);
// The write offset reported for sink id; 0 without a mixer.
uint32_t audio_mixer_sink_written(const AudioRenderer* r, int id);
// The pace answer for the renderer's Mixer (audio_output_pace_ns); -1 without one.
int64_t audio_mixer_pace_ns(AudioRenderer* r, uint64_t now);
// One period into the ring, under the renderer's lock: the started voices into the mix buffers
// (directly through channel resources or through splitters), the submixes deepest first (each
// after its effects), the final mix's effects, the circular sinks, and the device sink's output
// with its volumes and downmix.
void audio_mixer_render(AudioRenderer* r);
// A destination's filters over a block: the block itself when none is enabled, else the
// mixer's filter scratch holding the filtered copy.
const float* splitter_filter(Mixer* m, SplitDest* d, const float* input, int frames);
// One period of the mix buffers into circular sink id's guest ring as 16-bit samples, channel
// after channel; the reported offset is where the previous period started.
void mix_circular_sink(AudioRenderer* r, int id);
