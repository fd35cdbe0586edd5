// The sample game's fiber scenarios, through the SDK's four fiber functions imported by the sdk
// module (InitializeFiber, FinalizeFiber, SwitchToFiber, GetCurrentFiber), which the runtime
// replaces. Scenario 92 switches between two fibers and back, has a fiber return another and
// then 0, asks for the current fiber, has a fiber left on the main thread resumed by a second
// thread, initializes a finished fiber again, has a fiber end its thread with ExitThread and
// finalizes them all; it writes the order of what ran to the log. Scenarios 93 to 99 each end in one of the kernel's fatal stops.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t {
    SCN_FIBERS = 92,
    SCN_FIBER_INIT_RUNNING = 93,      // a fiber initializes itself
    SCN_FIBER_SWITCH_FINISHED = 94,   // a switch to a fiber whose function returned
    SCN_FIBER_SWITCH_RUNNING = 95,    // a switch to a fiber that runs on another thread
    SCN_FIBER_RETURNS_OTHER = 96,     // a fiber returns an address that is no fiber
    SCN_FIBER_SWITCH_UNKNOWN = 97,    // a switch to an object never initialized
    SCN_FIBER_FINALIZE_RUNNING = 98,  // a fiber finalizes itself
    SCN_FIBER_FINALIZE_UNKNOWN = 99,  // FinalizeFiber of an object never initialized
};

// The SDK functions, in the order of their import slots.
#define SAMPLE_FIBER_IMPORTS(X)                                                    \
    X(FIB_INIT, "_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi")      \
    X(FIB_FINALIZE, "_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE")                   \
    X(FIB_SWITCH, "_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE")                     \
    X(FIB_CURRENT, "_ZN2nn2os15GetCurrentFiberEv")

#define SAMPLE_FIBER_ID(id, sym) id,
enum : uint32_t { SAMPLE_FIBER_IMPORTS(SAMPLE_FIBER_ID) FIB_IMPORT_COUNT };
#undef SAMPLE_FIBER_ID

#define SAMPLE_FIBER_SYM(id, sym) sym,
inline constexpr const char* FIB_IMPORT_NAMES[] = {SAMPLE_FIBER_IMPORTS(SAMPLE_FIBER_SYM)};
#undef SAMPLE_FIBER_SYM

// The import slots (u64 each, GLOB_DAT) in the sdk module's data.
inline constexpr uint64_t SAMPLE_SDK_FIBER_SLOTS_OFF = SAMPLE_DATA_OFF + 0x8800;
// The scenarios' state in the heap.
inline constexpr uint64_t FIB_STATE_AT = 0x140000;

// Runs on the main thread; 0 when every step went as planned (the fatal ones do not return).
uint64_t sample_fiber_scenario(Cpu* c, uint64_t base, uint32_t which);
