// The sample game's kernel scenarios: what the tests pick and what the scenarios leave in the
// game's heap for them to read. A scenario runs in nnMain when KEZ_SAMPLE_SCENARIO names it, or
// when host code calls its function (sdk + 0x0500) with the number in x0; it returns 0 in x0
// when every step went as planned, else the number of the step that did not.
#pragma once

#include <cstdint>

// KEZ_SAMPLE_SCENARIO as the library read it when it was loaded; 0: the game runs as usual.
extern uint32_t sample_kern_scenario;

enum : uint32_t {
    SCN_HANDOVER = 1,  // threads A, B (44) and C (50) on core 2, each yielding with SleepThread(0)
    SCN_CORES = 2,     // six threads allowed on every core note the core each got
    SCN_REFUSALS = 3,  // thread calls with bad arguments, then one good thread
    SCN_DEBUG = 4,     // OutputDebugString of SCN_DEBUG_TEXT
    SCN_EXIT = 5,      // ExitProcess
};

// The scenarios' state, at these offsets from the heap base (the heap is 2 MiB).
inline constexpr uint64_t SCN_HEAP_SIZE = 0x200000;
inline constexpr uint64_t SCN_EV_COUNT = 0x000;  // u32: events noted
inline constexpr uint64_t SCN_EV = 0x004;        // u32 x 255: thread tags in the order they ran
inline constexpr uint64_t SCN_EV_MAX = 255;
inline constexpr uint64_t SCN_DONE = 0x400;      // u32: worker threads finished
inline constexpr uint64_t SCN_RECORDED = 0x404;  // u32: cores noted
inline constexpr uint64_t SCN_FIRST = 0x410;     // u32 x 4: set once the thread with that tag ran
inline constexpr uint64_t SCN_CORES_AT = 0x440;  // u32 x 6: the core each thread of SCN_CORES got
inline constexpr uint64_t SCN_RESULTS = 0x480;   // u32 x 16: SCN_REFUSALS' results
inline constexpr uint64_t SCN_TEXT = 0x500;      // SCN_DEBUG's text
inline constexpr uint64_t SCN_WORKERS = 0x800;   // worker records, 32 bytes each
inline constexpr uint64_t SCN_STACKS = 0x10000;  // worker stacks, 16 KiB each

// Tags of SCN_HANDOVER's threads, and how often each yields.
enum : uint32_t { SCN_TAG_A = 1, SCN_TAG_B = 2, SCN_TAG_C = 3 };
inline constexpr uint32_t SCN_HANDOVER_ROUNDS = 8;

// What SCN_REFUSALS calls, in the order of its results.
enum : uint32_t {
    SCN_R_PRIO_27,       // CreateThread, priority 27
    SCN_R_PRIO_60,       // priority 60
    SCN_R_CORE_6,        // core 6
    SCN_R_CORE_M4,       // core -4
    SCN_R_NO_ENTRY,      // entry 0
    SCN_R_NO_STACK,      // stack top 0
    SCN_R_CREATE,        // priority 59, core -2
    SCN_R_GET_MASK,      // GetThreadCoreMask of that thread
    SCN_R_IDEAL,         //   its ideal core
    SCN_R_MASK,          //   its mask
    SCN_R_SET_PRIO_60,   // SetThreadPriority 60
    SCN_R_START_BAD,     // StartThread of handle 0
    SCN_R_GET_PRIO,      // GetThreadPriority of the new thread
    SCN_R_PRIO,          //   its priority
    SCN_R_CLOSE,         // CloseHandle after it was started
    SCN_R_COUNT,
};

inline constexpr char SCN_DEBUG_TEXT[] = "sample: hello from the guest\n";
