// The sample game's scenario of the application environment and the controllers: through import
// slots of its main module, bound by the loader to the runtime's overrides, the game asks for the
// operation and performance mode, the default resolution and the desired language, sets its focus
// handling mode, takes the notification event, waits on it with a time limit and pops what
// waits; then it initialises the npads, declares its styles, reads the full-key and handheld
// states, the six-axis handles and states, the vibration handles, sends vibration values and opens
// the controller applet. It leaves every answer in its heap.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_HID = 60 };

// The SDK functions the scenario calls, in the order of their import slots.
#define SAMPLE_HID_IMPORTS(X)                                                                                  \
    X(HID_OPERATION_MODE, "_ZN2nn2oe16GetOperationModeEv")                                                     \
    X(HID_PERFORMANCE_MODE, "_ZN2nn2oe18GetPerformanceModeEv")                                                 \
    X(HID_RESOLUTION, "_ZN2nn2oe27GetDefaultDisplayResolutionEPiS1_")                                          \
    X(HID_LANGUAGE, "_ZN2nn2oe18GetDesiredLanguageEv")                                                         \
    X(HID_FOCUS_MODE, "_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE")                              \
    X(HID_MESSAGE_EVENT, "_ZN2nn2oe27GetNotificationMessageEventEv")                                           \
    X(HID_TRY_POP, "_ZN2nn2oe25TryPopNotificationMessageEPj")                                                  \
    X(HID_INIT_NPAD, "_ZN2nn3hid14InitializeNpadEv")                                                           \
    X(HID_SET_STYLES, "_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE") \
    X(HID_STYLE, "_ZN2nn3hid15GetNpadStyleSetERKj")                                                            \
    X(HID_FULL_KEY, "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj")                                    \
    X(HID_HANDHELD, "_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj")                                   \
    X(HID_SIX_HANDLES,                                                                                         \
      "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"     \
      "12NpadStyleTagEEE")                                                                                     \
    X(HID_SIX_STATES, "_ZN2nn3hid22GetSixAxisSensorStatesEPNS0_18SixAxisSensorStateEiRKNS0_19SixAxisSensorHandleE") \
    X(HID_VIB_HANDLES,                                                                                         \
      "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"  \
      "12NpadStyleTagEEE")                                                                                     \
    X(HID_VIB_SEND, "_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_14VibrationValueEi") \
    X(HID_APPLET,                                                                                              \
      "_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE")

#define SAMPLE_HID_ID(id, sym) id,
enum : uint32_t { SAMPLE_HID_IMPORTS(SAMPLE_HID_ID) HID_IMPORT_COUNT };
#undef SAMPLE_HID_ID

#define SAMPLE_HID_SYM(id, sym) sym,
inline constexpr const char* HID_IMPORT_NAMES[] = {SAMPLE_HID_IMPORTS(SAMPLE_HID_SYM)};
#undef SAMPLE_HID_SYM

// The import slots (u64 each, GLOB_DAT) in the main module's data.
inline constexpr uint64_t SAMPLE_MAIN_HID_SLOTS_OFF = SAMPLE_DATA_OFF + 0xA000;

// How long the scenario waits for a notification message.
inline constexpr uint64_t HID_WAIT_NS = 100000000;

// What the scenario leaves in its heap, at HID_ANSWERS_AT from the heap base.
inline constexpr uint64_t HID_ANSWERS_AT = 0x1D0000;
struct HidAnswers {
    uint64_t x0[HID_IMPORT_COUNT];  // x0 after each call
    int32_t width, height;
    uint64_t language;              // the code's characters in the low bytes
    uint64_t event;                 // the notification event's address
    uint32_t wait_handle;           // its readable handle (the handle array of one)
    uint32_t wait;                  // WaitSynchronization's result
    uint32_t popped[4];             // messages taken
    uint32_t npopped;
    uint32_t npad0, npad_handheld;  // the ids the game passes by reference
    uint32_t style0;
    uint8_t full_key[40];           // npad 0's full-key state
    uint8_t handheld[40];           // npad 0x20's handheld state
    uint32_t six[2];                // six-axis handles of the npad's own style
    uint8_t six_states[2][96];
    uint32_t vib[2];                // vibration handles
    float values[2][4];             // the values sent: (0.8, 0.2) and (0.3, 0.6)
    int8_t applet_arg[8];           // 1 to 4 players
    uint32_t applet_info[2];
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    HID_STEP_MODE = 1,  // the modes disagree or the resolution is not the mode's
    HID_STEP_LANGUAGE,  // no language code
    HID_STEP_EVENT,     // no notification event, or a wait that neither ended nor timed out
    HID_STEP_NPAD,      // the states carry no sampling number
    HID_STEP_SIX,       // no six-axis handle or state
    HID_STEP_VIB,       // no vibration handle or SendVibrationValues failed
    HID_STEP_APPLET,    // the applet answered otherwise than with the connected count
};

// Runs the scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_hid_scenario(Cpu* c, uint64_t base);

// What the scripted-input and browser-player scenarios share: the game reads npad's full-key state
// every 2 ms, at most NPAD_PRESS_POLLS times a phase, until A is pressed, then until it is released,
// reporting each with OutputDebugString. Its answers, in the game's heap:
inline constexpr uint32_t NPAD_PRESS_POLLS = 5000;
struct NpadPressAnswers {
    uint32_t npad;         // the id the game passes by reference
    uint32_t pressed_at;   // the read that first saw A
    uint32_t released_at;  // the first read after that without A
    uint32_t pad;
    uint8_t state[40];     // the last full-key state read
    char text[64];         // a report line
};

// The steps whose failure it returns.
enum : uint32_t {
    NPAD_PRESS_STEP_PRESS = 1,  // A never seen pressed
    NPAD_PRESS_STEP_RELEASE,    // A never seen released
    NPAD_PRESS_STEP_REPORT,     // OutputDebugString failed
};

// Initialises the npads and runs the two phases on npad with its answers at `at`, reporting the
// lines pressed and released; 0 when every step went as planned, else the step.
uint64_t sample_npad_press(Cpu* c, uint64_t at, uint32_t npad, const char* pressed, const char* released);
