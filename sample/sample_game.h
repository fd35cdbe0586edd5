// The sample game: the project's stand-in for a translated game library. This header is its
// "binary": the places of its modules and the offsets inside each module image that the
// translated code reads and writes. The ExeFS tool writes main.npdm and the NSO modules to match
// it; the library's translated functions (translated.cpp) are the code of those modules.
#pragma once

#include <cstdint>

// Module places in the guest address space (the library's layout, in ascending base order).
inline constexpr uint64_t SAMPLE_MAIN_BASE = 0x2000000000ull;
inline constexpr uint64_t SAMPLE_MAIN_SIZE = 0x100000ull;
inline constexpr uint64_t SAMPLE_SDK_BASE = 0x2000100000ull;
inline constexpr uint64_t SAMPLE_SDK_SIZE = 0x100000ull;
// Reserved for the dynamic module, which is loaded later.
inline constexpr uint64_t SAMPLE_NRO_BASE = 0x2000200000ull;
inline constexpr uint64_t SAMPLE_NRO_SIZE = 0x400000ull;

// The image of each NSO module, as offsets from its base: text, read-only data, data, then bss.
inline constexpr uint64_t SAMPLE_TEXT_OFF = 0x0;
inline constexpr uint64_t SAMPLE_TEXT_SIZE = 0x10000;
inline constexpr uint64_t SAMPLE_RO_OFF = 0x10000;
inline constexpr uint64_t SAMPLE_RO_SIZE = 0x10000;
inline constexpr uint64_t SAMPLE_DATA_OFF = 0x20000;
inline constexpr uint64_t SAMPLE_DATA_SIZE = 0x10000;
inline constexpr uint64_t SAMPLE_BSS_SIZE = 0x10000;

// Places in each module's data that the translated code uses.
// The initialiser array that the module's DT_INIT runs (entries: guest function addresses).
inline constexpr uint64_t SAMPLE_INIT_ARRAY_OFF = SAMPLE_DATA_OFF + 0x0;
// DT_INIT's constructor flag (u32): 0 not run, 1 running, 2 done. DT_INIT's code loads its
// address with an ADRP/LDR pair.
inline constexpr uint64_t SAMPLE_CTOR_FLAG_OFF = SAMPLE_DATA_OFF + 0x800;
// How many times the module's constructors ran (u64).
inline constexpr uint64_t SAMPLE_CTOR_COUNT_OFF = SAMPLE_DATA_OFF + 0x808;
// The module's import slot (u64, filled by the loader): in "main" the address of
// sample_sdk_add, in "sdk" the address of nnMain.
inline constexpr uint64_t SAMPLE_IMPORT_SLOT_OFF = SAMPLE_DATA_OFF + 0x810;
// "main" only: what nnMain got back from sample_sdk_add (u64).
inline constexpr uint64_t SAMPLE_RESULT_OFF = SAMPLE_DATA_OFF + 0x818;

// Initialiser array entries of the game's version 1.1.1.
inline constexpr uint64_t SAMPLE_MAIN_INIT_COUNT = 7;
inline constexpr uint64_t SAMPLE_SDK_INIT_COUNT = 91;

// The translated functions of each module, in ascending address order:
// X(offset from the module base, translated function, symbol the NSO defines there).
// The initialiser arrays point at the module's constructor.
#define SAMPLE_MAIN_FUNCTIONS(X)                 \
    X(0x0000, f_main_init, "_init")              \
    X(0x0100, f_main_ctor, "sample_main_ctor")   \
    X(0x0200, f_nnMain, "nnMain")

// The SDK's font engine (nn::fontll::ScalableFontEngine), which the sdk's own code calls through its
// procedure-linkage slots (font_scenario.h).
#define SAMPLE_SDK_FONT_FUNCTIONS(X)                                                                  \
    X(0x4000, f_fontll_initialize, "_ZN2nn6fontll18ScalableFontEngine10InitializeEPvj")               \
    X(0x4040, f_fontll_work_buffer, "_ZN2nn6fontll18ScalableFontEngine22GetPointerToWorkBufferEv")    \
    X(0x4080, f_fontll_load_font, "_ZN2nn6fontll18ScalableFontEngine8LoadFontEPcPKvjj")               \
    X(0x40C0, f_fontll_set_scale, "_ZN2nn6fontll18ScalableFontEngine8SetScaleEiiii")                  \
    X(0x4100, f_fontll_check_glyph, "_ZN2nn6fontll18ScalableFontEngine15CheckGlyphExistEj")           \
    X(0x4140, f_fontll_acquire_glyph, "_ZN2nn6fontll18ScalableFontEngine15AcquireGlyphmapEjt")        \
    X(0x4180, f_fontll_release_glyph, "_ZN2nn6fontll18ScalableFontEngine13ReleasesGlyphEPv")

// The SDK's audio renderer (nn::audio) with the threads and the allocator of its C library, run
// in-process (sdk_audio.h); the renderer functions the runtime overrides are defined here too, and
// the runtime reaches them by these symbols.
#define SAMPLE_SDK_AUDIO_FUNCTIONS(X)                                                                                   \
    X(0x5000, f_audio_work_size, "_ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE")        \
    X(0x5040, f_audio_open,                                                                                             \
      "_ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm") \
    X(0x5080, f_audio_config_size, "_ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE") \
    X(0x50C0, f_audio_config_init,                                                                                      \
      "_ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm")      \
    X(0x5100, f_audio_add_device_sink,                                                                                  \
      "_ZN2nn5audio13AddDeviceSinkEPNS0_19AudioRendererConfigEPNS0_14DeviceSinkTypeEPNS0_12FinalMixTypeEPKaiPKc")      \
    X(0x5140, f_audio_set_downmix, "_ZN2nn5audio19SetDownMixParameterEPNS0_14DeviceSinkTypeEPKNS1_16DownMixParameterE") \
    X(0x5180, f_audio_update, "_ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE") \
    X(0x51C0, f_audio_read_sink,                                                                                        \
      "_ZN2nn5audio22ReadCircularBufferSinkEPNS0_22CircularBufferSinkTypeEPvmNS1_18InterleavingFormatE")                \
    X(0x5200, f_audio_sink_size,                                                                                        \
      "_ZN2nn5audio42GetRequiredBufferSizeForCircularBufferSinkEPKNS0_22AudioRendererParameterEiiNS0_12SampleFormatE") \
    X(0x5240, f_audio_acquire_pool, "_ZN2nn5audio17AcquireMemoryPoolEPNS0_19AudioRendererConfigEPNS0_14MemoryPoolTypeEPvm") \
    X(0x5280, f_audio_attach_pool, "_ZN2nn5audio23RequestAttachMemoryPoolEPNS0_14MemoryPoolTypeE")                     \
    X(0x52C0, f_audio_add_circular_sink,                                                                                \
      "_ZN2nn5audio21AddCircularBufferSinkEPNS0_19AudioRendererConfigEPNS0_22CircularBufferSinkTypeEPNS0_"             \
      "12FinalMixTypeEPKaiPvmNS0_12SampleFormatE")                                                                      \
    X(0x5300, f_audio_execute, "_ZN2nn5audio29ExecuteAudioRendererRenderingENS0_19AudioRendererHandleE")               \
    X(0x5340, f_audio_close, "_ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE")                            \
    X(0x5380, f_audio_start, "_ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE")                            \
    X(0x53C0, f_audio_final_mix, "_ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi")     \
    X(0x5400, f_audio_voice_slot,                                                                                       \
      "_ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm")          \
    X(0x5440, f_audio_voice_destination,                                                                                \
      "_ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_12FinalMixTypeE")             \
    X(0x5480, f_audio_voice_mix_volume, "_ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_12FinalMixTypeEfii")     \
    X(0x54C0, f_audio_append_wave, "_ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE")               \
    X(0x5500, f_audio_play_state, "_ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE")                  \
    X(0x5540, f_audio_released_wave, "_ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE")                          \
    X(0x5580, f_os_create_thread, "_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi")                         \
    X(0x55C0, f_os_set_thread_name, "_ZN2nn2os13SetThreadNameEPNS0_10ThreadTypeEPKc")                                 \
    X(0x5600, f_os_start_thread, "_ZN2nn2os11StartThreadEPNS0_10ThreadTypeE")                                         \
    X(0x5640, f_os_thread_entry, "sample_os_thread_entry")                                                             \
    X(0x5680, f_aligned_alloc, "aligned_alloc")                                                                       \
    X(0x56C0, f_os_wait_thread, "_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE")                                           \
    X(0x5700, f_os_destroy_thread, "_ZN2nn2os13DestroyThreadEPNS0_10ThreadTypeE")                                     \
    X(0x5740, f_free, "free")

#define SAMPLE_SDK_FUNCTIONS(X)                                          \
    X(0x0000, f_sdk_init, "_init")                                       \
    X(0x0100, f_sdk_ctor, "sample_sdk_ctor")                             \
    X(0x0200, f_nn_init_Start, "_ZN2nn4init5StartEmmPFvvES2_S2_")        \
    X(0x0300, f_sample_sdk_add, "sample_sdk_add")                        \
    X(0x0400, f_sample_open_audren, "sample_open_audren")                \
    X(0x0500, f_sample_kern_scenario, "sample_kern_scenario")            \
    X(0x0600, f_sample_kern_worker, "sample_kern_worker")                \
    X(0x0700, f_nn_os_CreateSystemEvent, SAMPLE_SYM_CREATE_SYSTEM_EVENT) \
    X(0x0780, f_nn_os_GetWritableHandleOfSystemEvent, SAMPLE_SYM_WRITABLE_HANDLE) \
    X(0x0800, f_nn_os_DestroySystemEvent, SAMPLE_SYM_DESTROY_SYSTEM_EVENT) \
    X(0x0880, f_nn_os_InitializeMultiWaitHolder, SAMPLE_SYM_INIT_HOLDER) \
    X(0x3000, f_crash_outer, "sample_crash_outer")                       \
    X(0x3100, f_crash_middle, "sample_crash_middle")                     \
    X(0x3200, f_crash_inner, "sample_crash_inner")                       \
    X(0x3300, f_crash_worker, "sample_crash_worker")                     \
    X(0x3400, f_crash_recurse, "sample_crash_recurse")                   \
    X(0x3500, f_crash_scenario, "sample_crash_scenario")                 \
    X(0x3600, f_watch_write, "sample_watch_write")                       \
    X(0x3700, f_crash_stack, "sample_crash_stack")                       \
    X(0x3A00, f_spin_worker, "sample_spin_worker")                       \
    X(0x3A80, f_spin_better, "sample_spin_better")                       \
    X(0x3B00, f_fiber_body, "sample_fiber_body")                         \
    X(0x3B80, f_fiber_thread, "sample_fiber_thread")                     \
    X(0x3C00, f_gfx_mem_cb, "sample_gfx_mem_cb")                         \
    X(0x3D80, f_level_loader, "sample_level_loader")                     \
    SAMPLE_SDK_FONT_FUNCTIONS(X)                                         \
    SAMPLE_SDK_AUDIO_FUNCTIONS(X)

// The SDK's system events (nn::os::SystemEventType) as the sample's SDK keeps them: the readable
// and writable kernel event handles (u32), the clear mode (u8), how often CreateSystemEvent ran on
// the object (u32), and the state byte, non-zero once the object is initialised.
#define SAMPLE_SYM_CREATE_SYSTEM_EVENT "_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb"
#define SAMPLE_SYM_WRITABLE_HANDLE "_ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE"
// The stand-ins the movie overrides reach by name: DestroySystemEvent closes both handles and
// clears the state byte; InitializeMultiWaitHolder stores the event's address in the holder.
#define SAMPLE_SYM_DESTROY_SYSTEM_EVENT "_ZN2nn2os18DestroySystemEventEPNS0_15SystemEventTypeE"
#define SAMPLE_SYM_INIT_HOLDER "_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE"
inline constexpr uint64_t SAMPLE_SE_READABLE = 0;
inline constexpr uint64_t SAMPLE_SE_WRITABLE = 4;
inline constexpr uint64_t SAMPLE_SE_CLEAR = 8;
inline constexpr uint64_t SAMPLE_SE_CREATES = 12;
inline constexpr uint64_t SAMPLE_SE_STATE = 40;
inline constexpr uint64_t SAMPLE_SE_SIZE = 48;

// What nnMain asks sample_sdk_add for, and the answer it stores.
inline constexpr uint64_t SAMPLE_ADD_A = 40;
inline constexpr uint64_t SAMPLE_ADD_B = 2;

// Default folders, relative to the executable's folder.
#define SAMPLE_DEFAULT_EXEFS "sample-game/exefs"
#define SAMPLE_DEFAULT_ROMFS "sample-game/romfs"
#define SAMPLE_DEFAULT_PROFILE "sample-game/profile"

// The game version the library is built for.
inline constexpr int SAMPLE_GAME_VERSION = 0x10101;
