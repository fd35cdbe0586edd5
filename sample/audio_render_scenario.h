// The sample game's sound through its SDK's own audio renderer (sdk_audio.h). The game opens a
// renderer as a console game does (on the DSP, in automatic mode, unless it renders itself), one
// mono voice on a final mix of two or six buffers with a device sink of as many channels, queues
// the chime's two notes (sdk_audio.h) as two wave buffers, plays them and asks for an update every
// 5 ms until both came back, then 200 ms more so that the sound leaves the host's ring, and closes
// the renderer. Its normal run plays the chime so in stereo once its window has drawn its frames;
// the scenarios play it on six channels with the game's downmix, and in manual mode, where the
// game renders each period itself on its own clock; in both the game is busy for 250 ms once
// between the notes (in manual mode it then makes up at most a few missed periods).
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"
#include "sdk_audio.h"

enum : uint32_t {
    SCN_AUDIO_RENDER_SURROUND = 161,  // automatic mode, six channels, the downmix set
    SCN_AUDIO_RENDER_MANUAL = 162,    // manual mode, stereo: the game renders
};

enum RenderKind : uint32_t { RENDER_STEREO = 0, RENDER_SURROUND = 1, RENDER_MANUAL = 2 };

// The SDK functions the game imports, each in the main module's slot of its SdkAudioFn.
inline constexpr uint32_t RENDER_IMPORTS[] = {
    SA_WORK_SIZE,   SA_OPEN,       SA_CONFIG_SIZE, SA_CONFIG_INIT, SA_ADD_DEVICE_SINK,   SA_SET_DOWNMIX,
    SA_UPDATE,      SA_EXECUTE,    SA_CLOSE,       SA_START,       SA_FINAL_MIX,         SA_VOICE_SLOT,
    SA_VOICE_DESTINATION, SA_MIX_VOLUME, SA_APPEND_WAVE, SA_PLAY_STATE, SA_RELEASED_WAVE,
};
inline constexpr uint64_t SAMPLE_MAIN_RENDER_SLOTS_OFF = SAMPLE_DATA_OFF + 0xD400;

// The voice's volume into each final-mix buffer: both alike in stereo; on six channels front
// left, front right, centre, low-frequency, rear left, rear right each their own.
inline constexpr float RENDER_STEREO_VOLUMES[2] = {1.0f, 1.0f};
inline constexpr float RENDER_SURROUND_VOLUMES[6] = {1.0f, 0.5f, 0.75f, 0.25f, 0.5f, 1.0f};
// The game's downmix: front, centre, low-frequency, rear.
inline constexpr float RENDER_DOWNMIX[4] = {1.0f, 0.707f, 0.251f, 0.707f};

inline constexpr uint64_t RENDER_TAIL_MS = 200;
inline constexpr uint64_t RENDER_LIMIT_MS = 60000;  // a hang's bound: the notes take about 1.5 s

// The steps whose failure the game returns.
enum : uint32_t {
    RND_STEP_OPEN = 191,  // the work buffer's size or OpenAudioRenderer
    RND_STEP_CONFIG,      // the configuration, its final mix or its device sink
    RND_STEP_VOICE,       // the voice or its wave buffers
    RND_STEP_UPDATE,      // an update or a rendering failed
    RND_STEP_PLAY,        // the notes did not come back within 5 s
    RND_STEP_CLOSE,       // CloseAudioRenderer failed
    RND_STEP_REPORT,      // OutputDebugString failed
};

#define RND_REPORT_PREFIX "sample: renderer chime: "

// The game's state, at RENDER_AT from the heap base (what the normal run used before is done).
inline constexpr uint64_t RENDER_AT = 0x100000;

// Plays the chime on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_render_chime(Cpu* c, uint64_t base, RenderKind kind);
// The scenarios: SCN_AUDIO_RENDER_SURROUND and SCN_AUDIO_RENDER_MANUAL.
uint64_t sample_render_scenario(Cpu* c, uint64_t base, uint32_t which);
