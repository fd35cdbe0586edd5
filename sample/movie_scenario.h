// The sample game's movie scenario: the game copies its short VP9 movie (encoded by the sample's
// build with libvpx) into its heap, makes an image pool and a VP9 decoder, registers three
// buffers, and for each packet submits it, acquires the filled buffer, waits for its sync point
// through a sync-point event, asks TryWaitNativeSync, reads the properties and the RGBA picture,
// and releases it; an empty end-of-stream packet ends the movie. It finalises everything and
// checks the frame-number block of the last picture, all through import slots of the sdk module.
// The variant asks for an H.264 decoder, which stops the process.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_MOVIE = 120, SCN_MOVIE_H264 = 121 };

// The movie the build encodes: its size and frame count (frames numbered from 0).
inline constexpr uint32_t MOVIE_W = 160, MOVIE_H = 96, MOVIE_FRAMES = 12;
inline constexpr uint32_t MOVIE_POOL_PICTURES = 3;

// The SDK functions the scenario calls, in the order of their import slots.
#define SAMPLE_MOVIE_IMPORTS(X)                                                                                         \
    X(MOV_INIT, "_ZN2nn5codec5video10InitializeEv")                                                                    \
    X(MOV_FIN, "_ZN2nn5codec5video8FinalizeEv")                                                                        \
    X(MOV_PREF, "_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE")          \
    X(MOV_POOL_SIZE, "_ZN2nn5codec31CalculateDecoderImagePoolBufferEPmS1_RKNS0_27VideoDecoderImagePreferenceEj")     \
    X(MOV_POOL_INIT, "_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_27VideoDecoderImagePreferenceEjNS0_9CodecModeE") \
    X(MOV_POOL_FIN, "_ZN2nn5codec24FinalizeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeE")                      \
    X(MOV_READ_RGBA, "_ZN2nn5codec26ReadDecoderOutputImageRgbaEPNS0_25VideoDecoderImagePoolTypeEjjjjjPvmm")          \
    X(MOV_WORK, "_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_tt")                                                \
    X(MOV_DEC_INIT, "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE") \
    X(MOV_DEC_FIN, "_ZN2nn5codec18FinalizeVp9DecoderEPNS0_14Vp9DecoderTypeE")                                        \
    X(MOV_REG, "_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj")  \
    X(MOV_START, "_ZN2nn5codec15StartVp9DecoderEPNS0_14Vp9DecoderTypeE")                                             \
    X(MOV_EVENT, "_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp9DecoderTypeE") \
    X(MOV_SUBMIT, "_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb")           \
    X(MOV_ACQUIRE, "_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE") \
    X(MOV_RELEASE, "_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE")  \
    X(MOV_PROPS, "_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj") \
    X(MOV_TRYWAIT, "_ZN2nn2gs17TryWaitNativeSyncERKNS0_16NativeSyncHandleE")                                          \
    X(MOV_SPT_CREATE, "_ZN2nn6syncpt3sdk20CreateSyncPointEventEPNS0_18SyncPointEventTypeE")                           \
    X(MOV_SPT_HOLDER, "_ZN2nn6syncpt3sdk25InitializeMultiWaitHolderEPNS_2os19MultiWaitHolderTypeEPNS0_18SyncPointEventTypeE") \
    X(MOV_SPT_REQUEST, "_ZN2nn6syncpt3sdk21RequestSyncPointEventEPNS0_18SyncPointEventTypeERKNS0_15SyncPointHandleE") \
    X(MOV_SPT_DESTROY, "_ZN2nn6syncpt3sdk21DestroySyncPointEventEPNS0_18SyncPointEventTypeE")                         \
    X(MOV_H264_INIT, "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEttNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE")

#define SAMPLE_MOVIE_ID(id, sym) id,
enum : uint32_t { SAMPLE_MOVIE_IMPORTS(SAMPLE_MOVIE_ID) MOV_IMPORT_COUNT };
#undef SAMPLE_MOVIE_ID

#define SAMPLE_MOVIE_SYM(id, sym) sym,
inline constexpr const char* MOV_IMPORT_NAMES[] = {SAMPLE_MOVIE_IMPORTS(SAMPLE_MOVIE_SYM)};
#undef SAMPLE_MOVIE_SYM

// The import slots (u64 each, GLOB_DAT) in the sdk module's data.
inline constexpr uint64_t SAMPLE_SDK_MOVIE_SLOTS_OFF = SAMPLE_DATA_OFF + 0xF000;

// The steps whose failure the scenario returns.
enum : uint32_t {
    MOV_STEP_SETUP = 1,  // the pool, the decoder or its event could not be made
    MOV_STEP_REGISTER,   // a buffer's registration or its first acquire and release failed
    MOV_STEP_SUBMIT,     // a packet's submission failed
    MOV_STEP_ACQUIRE,    // no filled buffer after a packet
    MOV_STEP_SYNC,       // the sync point did not fire or TryWaitNativeSync said not reached
    MOV_STEP_PICTURE,    // the properties or the RGBA read disagree with the movie
    MOV_STEP_EOS,        // the end-of-stream packet did not give an empty end-of-stream buffer
    MOV_STEP_NUMBER,     // the last picture does not show the last frame number
    MOV_STEP_REPORT,     // OutputDebugString failed
};

// The line the scenario writes: the prefix, the pictures seen and the last frame number.
#define MOV_REPORT_PREFIX "sample: movie "

// Runs the scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_movie_scenario(Cpu* c, uint64_t base, uint32_t which);
