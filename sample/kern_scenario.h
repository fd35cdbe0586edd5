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
    SCN_WAITS = 6,     // WaitSynchronization: time-outs, cancellation, several waiters, thread exits
    SCN_HANDLES = 7,   // WaitSynchronization of 64 handles, the 65th refused, bad and odd handles
    SCN_MUTEX_PI = 8,  // a mutex owner of priority 59 runs for a waiter of 30 before a thread of 44
    SCN_HANDLE_FULL = 9,  // CreateEvent until the handle table is full: a fatal stop
    SCN_CRASH = 30,          // three calls deep with frame records, the innermost writes to unmapped memory
    SCN_CRASH_THREADS = 31,  // two guest threads make that crash at the same moment
    SCN_CRASH_RECURSE = 32,  // endless recursion in translated code until the host stack overflows
    SCN_CRASH_STACK = 33,    // translated code loads a garbage stack pointer and returns through it
    SCN_END_WAIT = 34,       // logs SCN_END_WAIT_TEXT, then waits (a minute at most) to be ended from outside
    SCN_NRO = 40,         // the dynamic module: refusals, NRR, load, its hook and look-ups (sample_nro.h)
    SCN_NRO_TWICE = 41,   // the dynamic module loaded, then loaded again: a fatal stop
    SCN_NRO_UNLOAD = 42,  // the dynamic module loaded, then UnloadModule: a fatal stop
    SCN_AMIIBO = 50,           // "nfp:user" and its IUser session, then the nn::nfp overrides (nfp_scenario.h)
    SCN_AMIIBO_UNSERVED = 51,  // an IUser session sent command 9: the IPC layer's stop
    // 60: the application environment and the controllers (SCN_HID, hid_scenario.h)
    // 70: the RomFS, the save and its generations (SCN_FS_SAVE, fs_scenario.h)
    // 80, 81: local play, host and station (SCN_LDN_HOST, SCN_LDN_STATION, ldn_scenario.h)
    // 90, 91: a spinning thread preempted asynchronously, and with preemption held off (spin_scenario.h)
    // 92-99: guest fibers, and the fatal stops of fibers misused (fiber_scenario.h)
    // 110-114: display, system answers and shared fonts, and four fatal variants (display_scenario.h)
    // 130: the font engine under the runtime's observers, a button-prompt glyph (SCN_FONT, font_scenario.h)
    // 140: player 1's npad read until a scripted A comes and goes (SCN_SCRIPT, script_scenario.h)
    // 210: player 2's npad read until a browser's A comes and goes (SCN_STREAM, stream_scenario.h)
    // 100: translated code writes one word twice, for the write watch (SCN_WATCH, watch_scenario.h)
    // 120, 121: the VP9 movie, and an H.264 decoder asked for (SCN_MOVIE, SCN_MOVIE_H264, movie_scenario.h)
    // 150, 151: the NVN device through procedures asked for by name (SCN_GFX_DEVICE, SCN_GFX_ACQUIRE, gfx_scenario.h)
    // 152: one frame recorded, submitted and waited for on the null back end (SCN_GFX_FRAME, frame_scenario.h)
    // 156: 130 frames acquired from a window, rendered into and presented (SCN_GFX_WINDOW, window_scenario.h)
    // 205: the window's frames, each drawn through a lit scene's passes first (SCN_GFX_SCENE, window_scenario.h)
    // 220: the same scene sized by the resolution override and shown upscaled (SCN_GFX_UPSCALE, window_scenario.h)
    // 157: 130 frames of 10 submissions each, presented (SCN_GFX_SOAK, soak_scenario.h)
    // 158: three frames of one 600-draw pass each, read back (SCN_GFX_SLICES, slices_scenario.h)
    // 160: a second of a tone through an audio-out stream (SCN_AUDIO_OUT, audio_out_scenario.h)
    // 161, 162: the chime through the SDK's renderer, on six channels and in manual mode
    //   (SCN_AUDIO_RENDER_SURROUND, SCN_AUDIO_RENDER_MANUAL, audio_render_scenario.h)
    // 163: an audio renderer through "audren:u", its periods waited for (SCN_AUDREN, audren_scenario.h)
    // 200: the same with an auxiliary send and return and a limiter (SCN_AUDREN_FX, audren_scenario.h)
    // 216: that form as the normal run plays it, the same in every run (SCN_AUDREN_GAME, audren_scenario.h)
};

// The scenarios' state, at these offsets from the heap base (the heap is 2 MiB).
inline constexpr uint64_t SCN_HEAP_SIZE = 0x200000;
inline constexpr uint64_t SCN_EV_COUNT = 0x000;  // u32: events noted
inline constexpr uint64_t SCN_EV = 0x004;        // u32 x 255: thread tags in the order they ran
inline constexpr uint64_t SCN_EV_MAX = 255;
inline constexpr uint64_t SCN_DONE = 0x400;      // u32: worker threads finished
inline constexpr uint64_t SCN_RECORDED = 0x404;  // u32: cores noted
inline constexpr uint64_t SCN_FIRST = 0x410;     // u32 x 4: set once the thread with that tag ran
inline constexpr uint64_t SCN_MUTEX = 0x420;     // u32: SCN_MUTEX_PI's mutex word
inline constexpr uint64_t SCN_GO = 0x424;        // u32: 1 lets SCN_MUTEX_PI's owner unlock; 2: H has the mutex
inline constexpr uint64_t SCN_CORES_AT = 0x440;  // u32 x 6: the core each thread of SCN_CORES got
inline constexpr uint64_t SCN_RESULTS = 0x480;   // u32 x 16: SCN_REFUSALS' results
inline constexpr uint64_t SCN_TEXT = 0x500;      // SCN_DEBUG's text
inline constexpr uint64_t SCN_SYNC = 0x600;      // u32 x 64: SCN_WAITS' and SCN_HANDLES' results
inline constexpr uint64_t SCN_ARRAY = 0x700;     // u32 x 64: handles to wait for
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
inline constexpr char SCN_END_WAIT_TEXT[] = "sample: waiting to be ended\n";

// What SCN_WAITS does, in the order of its results.
enum : uint32_t {
    SCN_W_POLL,          // an event not signalled, timeout 0
    SCN_W_TIMEOUT,       //   timeout 1 ms
    SCN_W_TIMED,         //   1 when at least 1 ms passed meanwhile
    SCN_W_CANCEL,        // CancelSynchronization of the calling thread
    SCN_W_CANCEL_POLL,   //   then timeout 0: the flag is not used up
    SCN_W_CANCELLED,     //   then without limit: cancelled at once
    SCN_W_AFTER,         //   then 1 ms: the flag was used up
    SCN_W_SIGNALLED,     // a cancel pending, the event signalled: the event wins
    SCN_W_STILL,         //   then without limit: cancelled (the flag stayed)
    SCN_W_WAITER,        // a thread waiting without limit, cancelled by the main thread
    SCN_W_CANCEL_OTHER,  //   CancelSynchronization's own result
    SCN_W_BOTH_A,        // two threads waiting on one event, one signal: both woken
    SCN_W_BOTH_B,
    SCN_W_EXIT,          // waiting on a thread's handle (beside an event): 0 once it has exited
    SCN_W_EXIT_INDEX,    //   the index of the thread's handle
    SCN_W_COUNT,
};

// What SCN_HANDLES does, in the order of its results.
enum : uint32_t {
    SCN_H_FIRST,        // the first event's writable handle
    SCN_H_64_POLL,      // 64 readable handles, none signalled, timeout 0
    SCN_H_64,           // the 64th signalled
    SCN_H_64_INDEX,     //   its index
    SCN_H_65,           // 65 handles
    SCN_H_NULL,         // no array, count 1
    SCN_H_NONE,         // no array, count 0, timeout 0
    SCN_H_BAD_FIRST,    // an empty slot, one not signalled, one signalled
    SCN_H_PSEUDO,       // one not signalled, the pseudo-handle, one signalled
    SCN_H_PSEUDO_INDEX, //   the index found
    SCN_H_ONLY_PSEUDO,  // the pseudo-handle alone, timeout 0
    SCN_H_BAD_AFTER,    // the signalled one, then handle 0: the scan stops at the first
    SCN_H_WRITABLE,     // a writable handle
    SCN_H_REUSED,       // after closing all: the next CreateEvent's writable handle
    SCN_H_COUNT,
};

// SCN_MUTEX_PI's threads, all on core 1: the owner L (59) takes the mutex; M (44) takes the core;
// H (30) waits for the mutex. L inherits 30 and unlocks before M runs again.
enum : uint32_t { SCN_PI_L = 1, SCN_PI_M = 2, SCN_PI_H = 3 };
// Its events, in the order they must happen.
enum : uint32_t { SCN_PI_L_LOCKED = 1, SCN_PI_M_RUN, SCN_PI_H_START, SCN_PI_L_UNLOCKED, SCN_PI_H_LOCKED, SCN_PI_M_BACK };
