// The sample game's scenarios of asynchronous preemption: a thread of priority 59 on core 3 spins
// in translated code, with no dispatch and no supervisor call, until a guest flag is set or a
// deadline passes; a thread of priority 30 allowed only on core 3 then wants the core and sets the
// flag once it runs. In the variant the spinning thread raises the guest's preemption-disable
// count, spins until the kernel sets its preemption-pending flag, lowers the count and gives the
// core up with SynchronizePreemptionState. The order of what happened is written to the log.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_SPIN = 90, SCN_SPIN_DISABLE = 91 };

// What the two threads note, in the order it happened; the log line names them.
enum : uint32_t {
    SPIN_EV_START = 1,  // "start": the spinning thread runs
    SPIN_EV_FLAG,       // "flag": it saw the flag
    SPIN_EV_DEADLINE,   // "deadline": it reached the deadline first
    SPIN_EV_BETTER,     // "better": the priority-30 thread runs
    SPIN_EV_PENDING,    // "pending": it saw the preemption-pending flag (variant)
    SPIN_EV_SYNCED,     // "synced": back from SynchronizePreemptionState (variant)
};

// The spin's deadline: 2 s of the console's 31.25 MHz counter (ample for an interruption on a busy machine).
inline constexpr uint64_t SPIN_DEADLINE_TICKS = 62500000;

// The scenarios' state; the spinning thread (SPIN_WORKER) takes its address in x0.
struct SpinState {
    uint32_t flag;      // set by the better thread
    uint32_t variant;   // the spinning thread holds off preemption
    uint32_t count;     // events noted
    uint32_t ev[15];
    uint64_t deadline;  // rt_ticks
    uint32_t done;      // threads finished
    char text[128];     // the log line
};
// The spinning thread's entry: spins in translated code until the flag is set or the deadline
// passes, notes which, and ends its thread with ExitThread.
inline constexpr uint64_t SPIN_WORKER = SAMPLE_SDK_BASE + 0x3A00;
// The scenarios' state in the heap.
inline constexpr uint64_t SPIN_STATE_AT = 0x100000;

// Runs on the main thread; 0 when every step went as planned.
uint64_t sample_spin_scenario(Cpu* c, uint64_t base, uint32_t which);
