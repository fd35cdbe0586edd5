// The sample game's scenario of the local account and the clocks: the game opens the
// preselected user, asks for its identity and nickname, closes it, reads the user clock, turns the
// time into a calendar, takes two clock snapshots and the span between them, all through import
// slots of the sdk module that the loader binds to the runtime's overrides. It keeps every answer
// in its heap and writes the identity to the log with OutputDebugString.
#pragma once

#include <cstdint>

#include "core/game_abi.h"
#include "sample_game.h"

enum : uint32_t { SCN_ACCOUNT_TIME = 20 };

// The SDK functions the scenario calls, in the order of their import slots.
#define SAMPLE_SYSTEM_IMPORTS(X)                                                                       \
    X(SYS_ACCOUNT_INIT, "_ZN2nn7account10InitializeEv")                                                \
    X(SYS_OPEN_USER, "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE")                      \
    X(SYS_USER_ID, "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE")                           \
    X(SYS_NICKNAME, "_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE")                          \
    X(SYS_CLOSE_USER, "_ZN2nn7account9CloseUserERKNS0_10UserHandleE")                                  \
    X(SYS_TIME_INIT, "_ZN2nn4time10InitializeEv")                                                      \
    X(SYS_USER_CLOCK, "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE")         \
    X(SYS_CALENDAR, "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE") \
    X(SYS_SNAPSHOT_CTOR, "_ZN2nn4time13ClockSnapshotC1Ev")                                             \
    X(SYS_SNAPSHOT, "_ZN2nn4time13ClockSnapshot29CreateWithStandardSystemClockEPS1_")                  \
    X(SYS_SPAN, "_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_")

#define SAMPLE_SYSTEM_ID(id, sym) id,
enum : uint32_t { SAMPLE_SYSTEM_IMPORTS(SAMPLE_SYSTEM_ID) SYS_IMPORT_COUNT };
#undef SAMPLE_SYSTEM_ID

#define SAMPLE_SYSTEM_SYM(id, sym) sym,
inline constexpr const char* SYS_IMPORT_NAMES[] = {SAMPLE_SYSTEM_IMPORTS(SAMPLE_SYSTEM_SYM)};
#undef SAMPLE_SYSTEM_SYM

// The import slots (u64 each, GLOB_DAT) in the sdk module's data.
inline constexpr uint64_t SAMPLE_SDK_SYS_SLOTS_OFF = SAMPLE_DATA_OFF + 0x6000;

// What the scenario leaves in its heap, at SYS_ANSWERS_AT from the heap base.
inline constexpr uint64_t SYS_ANSWERS_AT = 0xC000;
struct SysAnswers {
    uint64_t x0[SYS_IMPORT_COUNT];  // x0 after each call, by import
    uint8_t handle[24];             // the user handle: identity, then token
    uint8_t uid[16];                // GetUserId's answer
    char nickname[48];              // GetNickname's 33 bytes
    int64_t user_time;              // the user clock, POSIX seconds
    uint8_t calendar[8];            // ToCalendarTime of user_time
    uint8_t info[24];               //   and its additional information
    uint8_t snapshot[2][208];       // the two snapshots, in order
    int64_t span_ns;                // CalculateSpanBetween(first, second)
};

// The steps whose failure the scenario returns.
enum : uint32_t {
    SYS_STEP_OPEN = 1,      // TryOpenPreselectedUser did not answer 1
    SYS_STEP_USER_ID,       // GetUserId failed or differs from the handle
    SYS_STEP_NICKNAME,      // GetNickname failed
    SYS_STEP_TIME,          // time Initialize or the user clock failed
    SYS_STEP_CALENDAR,      // ToCalendarTime failed
    SYS_STEP_SNAPSHOT,      // a snapshot failed
    SYS_STEP_SPAN,          // CalculateSpanBetween failed or went backwards
    SYS_STEP_REPORT,        // OutputDebugString failed
};

// The line the scenario writes: the prefix, the identity as its save folder names it (word 1 then
// word 0, 32 lowercase hexadecimal digits), a newline.
#define SYS_REPORT_PREFIX "sample: local account "

// Runs the scenario on the heap at base; 0 when every step went as planned, else the step.
uint64_t sample_system_scenario(Cpu* c, uint64_t base);
