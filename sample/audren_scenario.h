// The sample game's audio renderer through the "audren:u" service, translated code like the rest
// of the game: it asks the service for the work-buffer size, lends it a transfer memory of that
// size and opens a 48 kHz renderer of 240-sample periods; it asks the audio device for its name,
// volume and channel count. Its one voice plays a 1 kHz tone of 16-bit mono samples at 32 kHz
// from two wave buffers (the second looping twice and ending the stream) through a splitter into
// a submix, on to the final mix and a stereo device sink. An update attaches a memory pool and
// sends the voice; it starts the renderer and waits for its event period after period, sending
// an update after each wait (command 10, its report in a receive-list buffer) to read the
// voice's played frames and given-back buffers; half way
// through the tone it halves the device volume; once both buffers are back it checks the voice's
// count, stops and closes everything.
//
// Its second form (SCN_AUDREN_FX, revision 9) adds effects: an auxiliary send and return on the
// submix, whose return ring the game filled beforehand with a second tone that comes back into
// the submix's two other buffers, and whose send ring the game checks after each wait against
// its voice's quantised samples; and a limiter on the final mix, whose result block (peaks and
// smallest gains) the game reads in the reports.
//
// The game's normal run plays the effects' form before its movie as a game plays its sound, in a
// fourth form (SCN_AUDREN_GAME) whose every sample is the same in every run: the renderer renders on
// its own clock, so what the game changes after a wait lands in whichever period comes next. Its
// return ring stays silent (the renderer reads a ring round and round, and plays it until the game
// stops it) and the device volume stays as it is; the tone, the send and the limiter are the
// second form's.
//
// Its third form (SCN_AUDREN_DSP, revision 9) swaps those two effects for an I3DL2 reverb on the
// submix's two buffers and a delay on the final mix's two, so the tone leaves a reverberant tail
// and its echoes; the submix keeps two buffers and the report is the plain form's.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/game_abi.h"

enum : uint32_t { SCN_AUDREN = 163, SCN_AUDREN_FX = 200, SCN_AUDREN_DSP = 215, SCN_AUDREN_GAME = 216 };

// Periods the scenario waits for at least after the start (the first wait lets the start take hold).
inline constexpr uint32_t AUDREN_WAITS = 10;
// Periods it waits after the tone ended, so that what the device has queued plays out (100 ms).
inline constexpr uint32_t AUDREN_TAIL_WAITS = 20;

// The tone: frame j of the stream is AUDREN_TONE_AMP x 32767 x sin(2 pi (j + 0.5) / 32), rounded;
// the first buffer holds frames 0 to 6,399, the second 6,400 to 9,599 and plays three times (a
// whole number of cycles each, so the tone runs on), then the stream ends: 16,000 frames, 500 ms.
inline constexpr uint32_t AUDREN_TONE_RATE = 32000;
inline constexpr uint32_t AUDREN_TONE_PERIOD = 32;  // frames a cycle: 1 kHz
inline constexpr double AUDREN_TONE_AMP = 0.5;
inline constexpr uint32_t AUDREN_TONE_FIRST = 6400, AUDREN_TONE_SECOND = 3200, AUDREN_TONE_LOOPS = 2;
inline constexpr uint32_t AUDREN_TONE_FRAMES = AUDREN_TONE_FIRST + (AUDREN_TONE_LOOPS + 1) * AUDREN_TONE_SECOND;
// The volumes on its way: the voice's, its splitter destination's into the submix's two buffers,
// the submix's matrix and volume into the final mix, the final mix's; the device volume halves.
inline constexpr float AUDREN_VOICE_VOLUME = 0.9f;
inline constexpr float AUDREN_SPLIT_VOLUME[2] = {0.8f, 0.6f};
inline constexpr float AUDREN_SUBMIX_MATRIX[2][2] = {{1.0f, 0.5f}, {0.0f, 1.0f}};  // [from][to]
inline constexpr float AUDREN_SUBMIX_VOLUME = 0.75f;
inline constexpr float AUDREN_FINAL_VOLUME = 0.9f;

inline int16_t audren_tone(uint32_t j) {
    const double x = AUDREN_TONE_AMP * 32767.0 * std::sin(2 * 3.14159265358979323846 * (j + 0.5) / AUDREN_TONE_PERIOD);
    return (int16_t)std::lround(x);
}

// The stream's frame j at the tone's rate, -1..1: the first buffer, the second three times, then
// nothing.
inline double audren_stream(uint64_t j) {
    if (j < AUDREN_TONE_FIRST) return audren_tone((uint32_t)j) / 32768.0;
    if (j >= AUDREN_TONE_FRAMES) return 0;
    return audren_tone(AUDREN_TONE_FIRST + (uint32_t)((j - AUDREN_TONE_FIRST) % AUDREN_TONE_SECOND)) / 32768.0;
}
// The voice at output frame t (48 kHz), before its volumes: the stream interpolated linearly.
inline double audren_voice_at(uint64_t t) {
    const double pos = (double)t * AUDREN_TONE_RATE / 48000.0;
    const uint64_t i = (uint64_t)pos;
    return audren_stream(i) + (audren_stream(i + 1) - audren_stream(i)) * (pos - (double)i);
}

// The effects' form. Both rings hold AUDREN_FX_RING samples: 10 periods of 2 channels, each
// period channel 0's 240 samples then channel 1's. The return ring holds a 600 Hz tone (80
// frames a cycle, 30 cycles in the ring) of AUDREN_FX_RETURN_AMP[channel] x 32767, which the
// submix's buffers 2 and 3 send on into the final mix's 0 and 1 at AUDREN_FX_RETURN_VOLUME.
inline constexpr uint32_t AUDREN_FX_REVISION = 9;
inline constexpr uint32_t AUDREN_FX_RING = 4800;
inline constexpr uint32_t AUDREN_FX_RETURN_PERIOD = 80;
inline constexpr double AUDREN_FX_RETURN_AMP[2] = {0.25, 0.125};
inline constexpr float AUDREN_FX_RETURN_VOLUME = 1.0f;
inline int32_t audren_fx_return(uint32_t i) {
    const uint32_t j = (i % 480) / 240, t = 240 * (i / 480) + i % 240;
    return (int32_t)std::lround(AUDREN_FX_RETURN_AMP[j] * 32767.0 *
                                std::sin(2 * 3.14159265358979323846 * t / AUDREN_FX_RETURN_PERIOD));
}
// The final mix's limiter, on both buffers.
inline constexpr float AUDREN_FX_ATTACK = 0.05f, AUDREN_FX_RELEASE = 0.001f, AUDREN_FX_THRESHOLD = 0.3f;
inline constexpr float AUDREN_FX_INPUT_GAIN = 1.2f, AUDREN_FX_OUTPUT_GAIN = 0.9f;
inline constexpr int32_t AUDREN_FX_DELAY_MIN = 48, AUDREN_FX_DELAY_MAX = 96;

// The third form's delay: 20 ms (of 50 at most), feedback 0.5, half the dry signal and 0.4 of
// the echoes (which add up in phase with the tone: at full gains the mix would peak near 3), no
// spread or low-pass; its gains and rate in Q14, as the wire has them.
inline constexpr uint32_t AUDREN_DSP_DELAY_MS = 20, AUDREN_DSP_DELAY_MAX_MS = 50;
inline constexpr uint32_t AUDREN_DSP_FEEDBACK = 8192, AUDREN_DSP_UNITY = 16384;
inline constexpr uint32_t AUDREN_DSP_DRY_GAIN = 8192, AUDREN_DSP_OUT_GAIN = 6554;
// Its reverb: room, high-frequency and gains in millibels, times in seconds, diffusion and
// density in percent. With the delay the mix peaks near 0.73: nothing reaches full scale.
inline constexpr float AUDREN_DSP_ROOM_HF = -300, AUDREN_DSP_HF_REFERENCE = 5000, AUDREN_DSP_DECAY = 1.2f,
                       AUDREN_DSP_HF_RATIO = 0.8f, AUDREN_DSP_ROOM = -800, AUDREN_DSP_REFLECTIONS = -400,
                       AUDREN_DSP_REVERB = -100, AUDREN_DSP_DIFFUSION = 80, AUDREN_DSP_REFLECTION_DELAY = 0.01f,
                       AUDREN_DSP_REVERB_DELAY = 0.02f, AUDREN_DSP_DENSITY = 100, AUDREN_DSP_DRY = 0.5f;

// The steps whose failure the scenario returns.
enum : uint32_t {
    AUDREN_STEP_CONNECT = 191,  // "sm:" or "audren:u" could not be had
    AUDREN_STEP_WORK,           // the work-buffer size or its transfer memory
    AUDREN_STEP_OPEN,           // the renderer did not open, or answers other parameters
    AUDREN_STEP_DEVICE,         // the audio device's session, name, volume or channels
    AUDREN_STEP_UPDATE,         // an update failed, or its report is not the renderer's
    AUDREN_STEP_POOL,           // the pool was not reported attached
    AUDREN_STEP_WAIT,           // no period came for a minute
    AUDREN_STEP_PERIODS,        // fewer periods rendered than waited for
    AUDREN_STEP_STOP,           // start or stop not taken
    AUDREN_STEP_REPORT,         // OutputDebugString failed
    AUDREN_STEP_VOICE,          // the voice's frames or given-back buffers are not the tone's
    AUDREN_STEP_EFFECT,         // the send ring did not hold the voice's samples, or no limiter result
};

// The scenario's report: the prefix, then "pool attached, %llu periods, device %s at volume %.2f,
// %d channels; the tone played %llu frames, %u buffers back, the device volume halved at frame
// %llu" (the voice's played count when it saw it half way; 0 when it woke only after the tone).
// The effects' form goes on "; the send ring held the voice's samples in %u checks, the limiter's
// peaks %.4f %.4f, smallest gains %.4f %.4f". The normal run's form says "the device volume kept"
// in place of the halving.
#define AUDREN_REPORT_PREFIX "sample: audren: "

// The state, at AUDREN_AT from the heap base, and the work buffer 64 KiB on (clear of the level's
// loader, which reads while the normal run gets here); the effects' rings after the work buffer.
inline constexpr uint64_t AUDREN_AT = 0x140000;
inline constexpr uint64_t AUDREN_FX_RINGS_AT = 0x160000;

// The scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_audren_scenario(Cpu* c, uint64_t base);
// The effects' form, the same way.
uint64_t sample_audren_fx_scenario(Cpu* c, uint64_t base);
// The reverb and delay form, the same way.
uint64_t sample_audren_dsp_scenario(Cpu* c, uint64_t base);

// The normal run's form: the effects' form without the halving, its return ring silent.
uint64_t sample_audren_game_scenario(Cpu* c, uint64_t base);
