// The console's clocks: the nn::time overrides answered from the host's UTC clock, its monotonic
// clock and its local time zone, with the console SDK's records as the game lays them out.
#pragma once

#include <cstddef>
#include <cstdint>

// A missing pointer or a time that cannot be converted (module 116, description 0).
inline constexpr uint32_t TIME_BAD_ARGUMENT = 0x74;
// Snapshots of different steady clock sources (module 116, description 192).
inline constexpr uint32_t TIME_OTHER_SOURCE = 0x18074;

struct CalendarTime {
    int16_t year;
    int8_t month;  // 1-12
    int8_t day;
    int8_t hour;
    int8_t minute;
    int8_t second;
    uint8_t pad;
};
static_assert(sizeof(CalendarTime) == 8);

// nn::time::CalendarAdditionalInfo.
struct CalendarInfo {
    int32_t day_of_week;  // 0 = Sunday
    int32_t day_of_year;  // 0-based
    char name[8];         // time-zone abbreviation, zero-terminated
    uint8_t dst;
    uint8_t pad[3];
    int32_t utc_offset;   // seconds east of UTC
};
static_assert(sizeof(CalendarInfo) == 24);

struct SteadyClockTimePoint {
    int64_t value;  // seconds
    uint8_t source[16];
};
static_assert(sizeof(SteadyClockTimePoint) == 24);

struct SystemClockContext {
    int64_t offset;  // system time minus steady time, seconds
    SteadyClockTimePoint point;
};
static_assert(sizeof(SystemClockContext) == 32);

struct ClockSnapshot {
    SystemClockContext user;
    SystemClockContext network;
    int64_t user_time;  // POSIX seconds
    int64_t network_time;
    CalendarTime user_calendar;
    CalendarTime network_calendar;
    CalendarInfo user_info;
    CalendarInfo network_info;
    SteadyClockTimePoint steady;
    char location[36];  // zero-terminated
    uint8_t automatic_correction;
    uint8_t type;
    uint8_t pad[2];
};
static_assert(sizeof(ClockSnapshot) == 208);
static_assert(offsetof(ClockSnapshot, network) == 32);
static_assert(offsetof(ClockSnapshot, user_time) == 64);
static_assert(offsetof(ClockSnapshot, user_calendar) == 80);
static_assert(offsetof(ClockSnapshot, user_info) == 96);
static_assert(offsetof(ClockSnapshot, network_info) == 120);
static_assert(offsetof(ClockSnapshot, steady) == 144);
static_assert(offsetof(ClockSnapshot, location) == 168);
static_assert(offsetof(ClockSnapshot, automatic_correction) == 204);
static_assert(offsetof(ClockSnapshot, type) == 205);
