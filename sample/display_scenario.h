// The sample game's display and system-answers scenario: through import slots of its main module,
// bound by the loader to the runtime's overrides, the game initialises its graphics driver, opens
// the display, a layer and the native window, takes the display's vsync event, asks for the
// largest buffer resolution, waits for 60 of its vsyncs and reports them, loads NVN through nvnBootstrapLoader, asks for its friends and its
// profile picture, runs a network-clock task and waits for its finish event, and takes the
// standard shared font. Its boot reaches nnMain through nn::init::Start's procedure-linkage slot,
// so the runtime's nnMain observer runs around it. The variants end in the runtime's fatal stops.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t {
    SCN_DISPLAY = 110,
    SCN_DISPLAY_CLOCK_TASKS = 111,  // nine network-clock tasks
    SCN_DISPLAY_AOC = 112,          // ListAddOnContent with offset -1
    SCN_DISPLAY_FONT_STATE = 113,   // GetSharedFontLoadState(6)
    SCN_DISPLAY_INIT_CHECK = 114,   // nv::InitCheck before nv::InitializeGraphics
};

inline bool sample_display_scenario_number(uint32_t n) { return n >= SCN_DISPLAY && n <= SCN_DISPLAY_INIT_CHECK; }

// The SDK functions the scenario calls, in the order of their import slots.
#define SAMPLE_DISPLAY_IMPORTS(X)                                                                                   \
    X(DSP_INIT_GRAPHICS, "_ZN2nv18InitializeGraphicsEPvm")                                                           \
    X(DSP_INIT_CHECK, "_ZN2nv9InitCheckEv")                                                                          \
    X(DSP_VI_INIT, "_ZN2nn2vi10InitializeEv")                                                                        \
    X(DSP_OPEN_DISPLAY, "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE")                                             \
    X(DSP_CREATE_LAYER, "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE")                                        \
    X(DSP_NATIVE_WINDOW, "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE")                                               \
    X(DSP_VSYNC_EVENT, "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE")                  \
    X(DSP_BUFFER_MAX, "_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE")     \
    X(DSP_NVN_LOADER, "nvnBootstrapLoader")                                                                          \
    X(DSP_FRIEND_LIST, "_ZN2nn7friends13GetFriendListEPiPNS0_6FriendERKNS_7account3UidEiiRKNS0_12FriendFilterE")    \
    X(DSP_PROFILE_IMAGE, "_ZN2nn7account16LoadProfileImageEPmPvmRKNS0_3UidE")                                        \
    X(DSP_TASK_INIT, "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask10InitializeENS_2os14EventClearModeE")   \
    X(DSP_TASK_EVENT, "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv")                     \
    X(DSP_TASK_START, "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9StartTaskEv")                           \
    X(DSP_FONT_ADDRESS, "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE")                                     \
    X(DSP_FONT_SIZE, "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE")                                           \
    X(DSP_FONT_STATE, "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE")                                     \
    X(DSP_AOC_LIST, "_ZN2nn3aoc16ListAddOnContentEPiii")

#define SAMPLE_DISPLAY_ID(id, sym) id,
enum : uint32_t { SAMPLE_DISPLAY_IMPORTS(SAMPLE_DISPLAY_ID) DSP_IMPORT_COUNT };
#undef SAMPLE_DISPLAY_ID

#define SAMPLE_DISPLAY_SYM(id, sym) sym,
inline constexpr const char* DSP_IMPORT_NAMES[] = {SAMPLE_DISPLAY_IMPORTS(SAMPLE_DISPLAY_SYM)};
#undef SAMPLE_DISPLAY_SYM

// The import slots (u64 each, GLOB_DAT) in the main module's data.
inline constexpr uint64_t SAMPLE_MAIN_DSP_SLOTS_OFF = SAMPLE_DATA_OFF + 0xC000;
// The sdk module's procedure-linkage slot of nnMain (its first one).
inline constexpr uint64_t SAMPLE_SDK_NNMAIN_PLT_SLOT_OFF = SAMPLE_DATA_OFF + 0x2000;

// What the scenario leaves in its heap, at DSP_ANSWERS_AT from the heap base.
inline constexpr uint64_t DSP_ANSWERS_AT = 0x1A0000;
struct DspAnswers {
    uint64_t x0[DSP_IMPORT_COUNT];  // x0 after each call
    uint64_t display, layer, window;
    uint8_t vsync_event[64];        // an SDK SystemEventType
    uint32_t buffer_max;
    uint64_t nvn_proc;              // what nvnBootstrapLoader answered for DSP_NVN_NAME
    int32_t friends;
    uint8_t uid[16];
    uint8_t filter[16];
    uint8_t picture[100];
    uint64_t picture_size;
    uint8_t task[64];               // the network-clock task object
    uint64_t task_event;
    uint32_t task_wait_handle;
    uint32_t task_wait;             // WaitSynchronization's result
    uint64_t font_address, font_size;
    uint8_t font_head[4];
    uint8_t work[256];              // the graphics work memory
    char nvn_name[32];
    uint32_t vsync_waits;           // waits on the vsync event that returned signalled
    char report[64];                // the line the scenario reports
};

// The scenario's vsync waits (each bounded by 2 s against a hang) and its report line.
inline constexpr uint32_t DSP_VSYNC_WAITS = 60;
#define DSP_REPORT_PREFIX "sample: display "


#define DSP_NVN_NAME "nvnDeviceGetProcAddress"

// The steps whose failure the scenario returns.
enum : uint32_t {
    DSP_STEP_VI = 1,        // a video-interface call failed
    DSP_STEP_VSYNC,         // GetDisplayVsyncEvent failed or bound nothing
    DSP_STEP_BUFFER,        // QueryDisplayBufferMaxResolution failed
    DSP_STEP_FRIENDS,       // GetFriendList did not answer 0x2A2 with no friends
    DSP_STEP_PICTURE,       // LoadProfileImage did not give a JPEG start and a size above 100
    DSP_STEP_TASK,          // the clock task's calls or its finish event failed
    DSP_STEP_FONT,          // the standard font is missing or has no font signature
    DSP_STEP_VSYNC_WAIT,    // a wait on the vsync event was not signalled within a minute
};

// Runs the scenario (or a variant) on the heap at base; 0 when every step went as planned.
uint64_t sample_display_scenario(Cpu* c, uint64_t base, uint32_t which);
