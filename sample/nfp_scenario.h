// The sample game's amiibo scenario: the game opens "nfp:user" through the service manager,
// makes an "nfp:IUser" session and sends it Initialize, ListDevices (8-byte and 4-byte B
// buffers), StartDetection, GetDeviceState, Mount, AttachActivateEvent and StopDetection before
// closing it; then it calls the nn::nfp SDK functions through import slots of the sdk module
// (Initialize, ListDevices with a maximum of 0, AttachAvailabilityChangeEvent on an SDK event it
// then waits on, GetApplicationArea without a tag, SetApplicationArea twice, Finalize). The
// variant sends the session command 9, which the service does not serve.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "kern_scenario.h"
#include "sample_game.h"

// The SDK functions the scenario calls, in the order of their import slots.
#define SAMPLE_NFP_IMPORTS(X)                                                                   \
    X(NFP_INIT, "_ZN2nn3nfp10InitializeEv")                                                     \
    X(NFP_LIST, "_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii")                              \
    X(NFP_AVAIL, "_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE")         \
    X(NFP_GET_AREA, "_ZN2nn3nfp18GetApplicationAreaEPvPmRKNS0_12DeviceHandleEm")               \
    X(NFP_SET_AREA, "_ZN2nn3nfp18SetApplicationAreaERKNS0_12DeviceHandleEPKvm")                \
    X(NFP_FINALIZE, "_ZN2nn3nfp8FinalizeEv")

#define SAMPLE_NFP_ID(id, sym) id,
enum : uint32_t { SAMPLE_NFP_IMPORTS(SAMPLE_NFP_ID) NFP_IMPORT_COUNT };
#undef SAMPLE_NFP_ID

#define SAMPLE_NFP_SYM(id, sym) sym,
inline constexpr const char* NFP_IMPORT_NAMES[] = {SAMPLE_NFP_IMPORTS(SAMPLE_NFP_SYM)};
#undef SAMPLE_NFP_SYM

// The import slots (u64 each, GLOB_DAT) in the sdk module's data.
inline constexpr uint64_t SAMPLE_SDK_NFP_SLOTS_OFF = SAMPLE_DATA_OFF + 0x9500;

// What the scenario leaves in its heap, at NFP_ANSWERS_AT from the heap base.
inline constexpr uint64_t NFP_ANSWERS_AT = 0x1E0000;
struct NfpAnswers {
    char port[16];            // "sm:"
    uint32_t user;            // the IUser session handle
    uint32_t device_state;    // GetDeviceState after StartDetection
    uint32_t mount;           // Mount's result
    uint32_t activate;        // AttachActivateEvent's copy handle
    uint8_t list8[8];         // ListDevices' 8-byte B buffer
    uint8_t list4[8];         // its 4-byte B buffer (and the 4 bytes after it)
    uint64_t handles[1];      // the SDK's ListDevices array
    int32_t count;            //   and count
    uint32_t wait;            // WaitSynchronization on the availability event
    uint64_t x0[NFP_IMPORT_COUNT];  // x0 after each SDK call (the last SetApplicationArea's)
    uint64_t area_size;       // GetApplicationArea's size output
    uint8_t area[216];
    alignas(16) uint8_t event[SAMPLE_SE_SIZE];  // the SDK's SystemEventType
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    NFP_STEP_CONNECT = 1,   // sm: or GetService failed
    NFP_STEP_USER,          // no IUser session
    NFP_STEP_INIT,          // IUser Initialize failed
    NFP_STEP_LIST,          // ListDevices did not answer 1 or wrote a buffer it should not
    NFP_STEP_DETECT,        // StartDetection or GetDeviceState (1) failed
    NFP_STEP_MOUNT,         // Mount did not answer 0x8073
    NFP_STEP_EVENT,         // AttachActivateEvent gave no handle
    NFP_STEP_STOP,          // StopDetection or a close failed
    NFP_STEP_SDK_INIT,      // nn::nfp::Initialize
    NFP_STEP_SDK_LIST,      // nn::nfp::ListDevices (maximum 0)
    NFP_STEP_SDK_AVAIL,     // the availability event was not bound and signalled
    NFP_STEP_SDK_AREA,      // GetApplicationArea or SetApplicationArea answered otherwise
    NFP_STEP_SDK_FINALIZE,  // nn::nfp::Finalize
    NFP_STEP_UNSERVED,      // command 9 returned
};

// Runs the scenario (SCN_AMIIBO or SCN_AMIIBO_UNSERVED) on the heap at base; 0 when every step
// went as planned, else the step.
uint64_t sample_nfp_scenario(Cpu* c, uint64_t base, uint32_t which);
