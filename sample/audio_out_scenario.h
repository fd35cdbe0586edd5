// The sample game's sound through the SDK's audio-out streams. The scenario opens an output with
// its release event, queues four buffers of a 1 kHz stereo tone and starts it; for a second it
// waits for the event, takes the played buffers back, refills each with the tone's next frames
// and queues it again, halving the volume half way; then it stops and closes the output. Every
// buffer must come back in the order it was queued. The game's normal run plays a chime the same
// way: four notes queued before its movie, taken back after its frames, once they had their time.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_AUDIO_OUT = 160 };

// The SDK functions the game calls, in the order of their import slots (the manglings of its SDK:
// the release event is an nn::os::SystemEvent).
#define SAMPLE_AUDIO_IMPORTS(X)                                                                         \
    X(AO_INIT_PARAM, "_ZN2nn5audio27InitializeAudioOutParameterEPNS0_17AudioOutParameterE")              \
    X(AO_LIST, "_ZN2nn5audio13ListAudioOutsEPNS0_12AudioOutInfoEi")                                      \
    X(AO_OPEN, "_ZN2nn5audio12OpenAudioOutEPNS0_8AudioOutEPNS_2os11SystemEventEPKcRKNS0_17AudioOutParameterE") \
    X(AO_START, "_ZN2nn5audio13StartAudioOutEPNS0_8AudioOutE")                                           \
    X(AO_STOP, "_ZN2nn5audio12StopAudioOutEPNS0_8AudioOutE")                                             \
    X(AO_CLOSE, "_ZN2nn5audio13CloseAudioOutEPNS0_8AudioOutE")                                           \
    X(AO_RATE, "_ZN2nn5audio21GetAudioOutSampleRateEPKNS0_8AudioOutE")                                   \
    X(AO_CHANNELS, "_ZN2nn5audio23GetAudioOutChannelCountEPKNS0_8AudioOutE")                             \
    X(AO_FORMAT, "_ZN2nn5audio23GetAudioOutSampleFormatEPKNS0_8AudioOutE")                               \
    X(AO_VOLUME, "_ZN2nn5audio17SetAudioOutVolumeEPNS0_8AudioOutEf")                                     \
    X(AO_SET_BUFFER, "_ZN2nn5audio21SetAudioOutBufferInfoEPNS0_14AudioOutBufferEPvmm")                   \
    X(AO_BUFFER_PTR, "_ZN2nn5audio28GetAudioOutBufferDataPointerEPKNS0_14AudioOutBufferE")               \
    X(AO_BUFFER_SIZE, "_ZN2nn5audio25GetAudioOutBufferDataSizeEPKNS0_14AudioOutBufferE")                 \
    X(AO_APPEND, "_ZN2nn5audio20AppendAudioOutBufferEPNS0_8AudioOutEPNS0_14AudioOutBufferE")             \
    X(AO_RELEASED, "_ZN2nn5audio25GetReleasedAudioOutBufferEPNS0_8AudioOutE")                            \
    X(AO_DEVICE_NAMES, "_ZN2nn5audio25ListAudioOutputDeviceNameEPNS0_15AudioDeviceNameEi")               \
    X(AO_AUTO_TUNE, "_ZN2nn5audio40SetDeviceOutputVolumeAutoTuneModeEnabledEb")

#define SAMPLE_AUDIO_ID(id, sym) id,
enum : uint32_t { SAMPLE_AUDIO_IMPORTS(SAMPLE_AUDIO_ID) AO_IMPORT_COUNT };
#undef SAMPLE_AUDIO_ID

#define SAMPLE_AUDIO_SYM(id, sym) sym,
inline constexpr const char* AO_IMPORT_NAMES[] = {SAMPLE_AUDIO_IMPORTS(SAMPLE_AUDIO_SYM)};
#undef SAMPLE_AUDIO_SYM

// The import slots (u64 each, GLOB_DAT) in the main module's data.
inline constexpr uint64_t SAMPLE_MAIN_AUDIO_SLOTS_OFF = SAMPLE_DATA_OFF + 0xD000;

// The game's buffers: four of 1,000 stereo frames (not a whole number of the tone's periods, so
// every buffer starts at another phase), in a capacity of 4,096 bytes.
inline constexpr uint32_t AO_BUFFERS = 4;
inline constexpr uint32_t AO_FRAMES = 1000;
inline constexpr uint32_t AO_CAPACITY = 4096;
inline constexpr uint32_t AO_HZ = 48000;

// Frame k of the tone: 1 kHz, half a sample off the zero crossings, the right channel at three
// quarters of the left, so that no sample is 0, not even at half volume.
inline void ao_tone(uint64_t k, int16_t out[2]) {
    const double s = 12000.0 * std::sin(2.0 * std::numbers::pi * ((double)(k % 48) + 0.5) / 48.0);
    out[0] = (int16_t)std::lround(s);
    out[1] = (int16_t)(out[0] * 3 / 4);
}
// A sample at the volume the game sets half way, as the output scales it.
inline int16_t ao_halved(int16_t s) { return (int16_t)((float)s * 0.5f); }

// The scenario's length.
inline constexpr uint64_t AO_RUN_TICKS = 31250000;  // one second of rt_ticks

// The steps whose failure the scenario returns.
enum : uint32_t {
    AO_STEP_NAMES = 181,  // ListAudioOuts or ListAudioOutputDeviceName answered otherwise
    AO_STEP_OPEN,         // OpenAudioOut failed, or the output's rate, channels or format are wrong
    AO_STEP_BUFFER,       // a buffer's pointer or size reads back otherwise
    AO_STEP_APPEND,       // AppendAudioOutBuffer refused a buffer
    AO_STEP_WAIT,         // no buffer came back for two seconds
    AO_STEP_ORDER,        // a buffer came back out of the order it was queued in
    AO_STEP_STOP,         // after the stop, not every buffer came back
    AO_STEP_REPORT,       // OutputDebugString failed
};

// The scenario's report: the prefix, then "%u buffers of %u frames queued, all back in order".
#define AO_REPORT_PREFIX "sample: audio out: "
#define AO_CHIME_REPORT "sample: chime: 4 notes queued, all back in order\n"

// The state, at AO_AT from the heap base (clear of the movie's, the level's and the window's).
inline constexpr uint64_t AO_AT = 0x180000;

// The test scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_audio_out_scenario(Cpu* c, uint64_t base);
// The normal run's chime: queued and started before the movie, collected after the frames.
uint64_t sample_chime_start(Cpu* c, uint64_t base);
uint64_t sample_chime_finish(Cpu* c, uint64_t base);
