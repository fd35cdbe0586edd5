// The nn::time overrides: UTC from the host's wall clock, the steady clock from its monotonic
// clock (whole seconds), the local calendar from its time zone, and the UTC calendar by the
// proleptic Gregorian calendar, counted in 400-year eras of 146097 days whose years begin on
// 1 March (so the leap day ends a year).
//
// State: the steady clock's source identity, drawn once per run behind a once-guard that every
// call needing it passes, and the initialised flag. No lock otherwise.
#include "services/ov_time.h"

#include <cstdio>
#include <cstring>

#include "core/host.h"
#include "base/log.h"
#include "platform/platform.h"

namespace {

constexpr int64_t NS = 1000000000;

struct Clocks {
    PlatOnce source_once;
    uint8_t source_id[16];
    int32_t time_ready;
};
Clocks T;

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 of a civil date (month 1-12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;                                 // 0..399
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // from 1 March
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;        // 0..146096
    return era * 146097 + doe - 719468;
}

// The civil date of a day count since 1970-01-01.
void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// Seconds since 1970 of a UTC calendar time; months outside 1-12 carry into the year, the other
// fields add as they are.
int64_t posix_from_utc(const CalendarTime& ct) {
    const int64_t m0 = (int64_t)ct.month - 1;
    const int64_t year = ct.year + floor_div(m0, 12);
    const int64_t month = m0 - floor_div(m0, 12) * 12 + 1;
    const int64_t days = days_from_civil(year, month, 1) + ct.day - 1;
    return days * 86400 + ct.hour * 3600 + ct.minute * 60 + ct.second;
}

int64_t unix_seconds() { return floor_div((int64_t)plat_unix_time_ns(), NS); }
int64_t steady_seconds() { return (int64_t)(plat_now_ns() / NS); }

void make_source(void*) {
    if (!plat_random(T.source_id, sizeof T.source_id)) rt_fatal("%s", "time: source id");
}

void source_made() { plat_once(&T.source_once, make_source, nullptr); }

// The host's local calendar of t; 0 when the host cannot convert it or its year does not fit the
// console's 16-bit year.
int local_calendar(int64_t t, CalendarTime* ct, CalendarInfo* info) {
    struct tm tm;
    if (!plat_localtime(t, &tm)) return 0;
    const int64_t year = (int64_t)tm.tm_year + 1900;
    if (year < INT16_MIN || year > INT16_MAX) return 0;
    *ct = CalendarTime{(int16_t)year, (int8_t)(tm.tm_mon + 1), (int8_t)tm.tm_mday, (int8_t)tm.tm_hour,
                       (int8_t)tm.tm_min, (int8_t)tm.tm_sec, 0};
    const int64_t civil = days_from_civil(year, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
                          tm.tm_min * 60 + tm.tm_sec;
    const int64_t offset = civil - t;
    *info = CalendarInfo{};
    info->day_of_week = tm.tm_wday;
    info->day_of_year = tm.tm_yday;
    info->dst = tm.tm_isdst > 0;
    info->utc_offset = (int32_t)offset;
    char name[32] = {};  // zero past the text: the whole field goes to the guest
    if (offset == 0) {
        snprintf(name, sizeof name, "UTC");
    } else {
        // A negative offset that is not whole hours shows its minutes unsigned too ("-0330").
        const char sign = offset > 0 ? '+' : '-';
        const int64_t a = offset > 0 ? offset : -offset;
        const int hours = (int)(a / 3600), minutes = (int)(a % 3600 / 60);
        if (a % 3600 == 0) snprintf(name, sizeof name, "%c%02d", sign, hours);
        else snprintf(name, sizeof name, "%c%02d%02d", sign, hours, minutes);
    }
    memcpy(info->name, name, sizeof info->name - 1);
    info->name[sizeof info->name - 1] = 0;
    return 1;
}

// "UTC" unless the host zone lies whole hours from UTC; then "Etc/GMT+5" for UTC-5 (west positive).
void zone_location(char* out, size_t cap) {
    const int64_t west = plat_tz_west();
    if (west == 0 || west % 3600 != 0) snprintf(out, cap, "UTC");
    else snprintf(out, cap, "Etc/GMT%+ld", (long)(west / 3600));
}

// Overflow of guest values wraps as on the console instead of being undefined.
int64_t span_ns(int64_t from, int64_t to) { return (int64_t)(((uint64_t)to - (uint64_t)from) * (uint64_t)NS); }

// ---- overrides ----

void ov_time_initialize(Cpu* c) {
    source_made();
    __atomic_store_n(&T.time_ready, 1, __ATOMIC_RELEASE);
    ret_x(c, 0);
}

void ov_time_finalize(Cpu* c) {
    __atomic_store_n(&T.time_ready, 0, __ATOMIC_RELEASE);
    ret_x(c, 0);
}

void ov_time_is_initialized(Cpu* c) { ret_x(c, (uint64_t)__atomic_load_n(&T.time_ready, __ATOMIC_ACQUIRE)); }

// The user and the network system clock alike.
void ov_system_clock_now(Cpu* c) {
    int64_t* out = (int64_t*)arg_p(c, 0);
    if (!out) {
        ret_x(c, TIME_BAD_ARGUMENT);
        return;
    }
    *out = unix_seconds();
    ret_x(c, 0);
}

void ov_steady_clock_now(Cpu* c) { ret_x(c, (uint64_t)steady_seconds()); }

void ov_to_calendar_time(Cpu* c) {
    CalendarTime* out = (CalendarTime*)arg_p(c, 0);
    CalendarInfo* info_out = (CalendarInfo*)arg_p(c, 1);
    const int64_t* t = (const int64_t*)arg_p(c, 2);
    CalendarTime ct;
    CalendarInfo info;
    if (!out || !t || !local_calendar(*t, &ct, &info)) {
        ret_x(c, TIME_BAD_ARGUMENT);
        return;
    }
    *out = ct;
    if (info_out) *info_out = info;
    ret_x(c, 0);
}

void ov_to_calendar_time_in_utc(Cpu* c) {
    const int64_t* p = (const int64_t*)arg_p(c, 0);
    const int64_t t = p ? *p : 0;
    // The remainder first: floor(t / 86400) × 86400 would overflow near the lowest t.
    int64_t secs = t % 86400;
    if (secs < 0) secs += 86400;
    const int64_t days = floor_div(t, 86400);
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    ret_x(c, (uint64_t)(uint16_t)year | (uint64_t)month << 16 | (uint64_t)day << 24 | (uint64_t)(secs / 3600) << 32 |
                 (uint64_t)(secs % 3600 / 60) << 40 | (uint64_t)(secs % 60) << 48);
}

void ov_to_posix_time_from_utc(Cpu* c) {
    const CalendarTime* ct = (const CalendarTime*)arg_p(c, 0);
    if (!ct) rt_fatal("nn::time::ToPosixTimeFromUtc: null calendar time");
    ret_x(c, (uint64_t)posix_from_utc(*ct));
}

void ov_clock_snapshot_ctor(Cpu* c) {
    if (void* p = arg_p(c, 0)) memset(p, 0, sizeof(ClockSnapshot));
}

void ov_clock_snapshot_create(Cpu* c) {
    ClockSnapshot* out = (ClockSnapshot*)arg_p(c, 0);
    if (!out) {
        ret_x(c, TIME_BAD_ARGUMENT);
        return;
    }
    source_made();
    const int64_t s = steady_seconds(), now = unix_seconds();
    ClockSnapshot snap{};
    SteadyClockTimePoint point{s, {}};
    memcpy(point.source, T.source_id, sizeof point.source);
    snap.user = snap.network = SystemClockContext{now - s, point};
    snap.user_time = snap.network_time = now;
    if (!local_calendar(now, &snap.user_calendar, &snap.user_info))
        rt_fatal("nn::time: the host clock is out of range");
    snap.network_calendar = snap.user_calendar;
    snap.network_info = snap.user_info;
    snap.steady = point;
    zone_location(snap.location, sizeof snap.location);
    snap.automatic_correction = 1;
    snap.type = 0;
    *out = snap;
    ret_x(c, 0);
}

void ov_calculate_span_between(Cpu* c) {
    int64_t* out = (int64_t*)arg_p(c, 0);
    const ClockSnapshot* a = (const ClockSnapshot*)arg_p(c, 1);
    const ClockSnapshot* b = (const ClockSnapshot*)arg_p(c, 2);
    if (!out || !a || !b) {
        ret_x(c, TIME_BAD_ARGUMENT);
        return;
    }
    if (memcmp(a->steady.source, b->steady.source, sizeof a->steady.source) != 0) {
        ret_x(c, TIME_OTHER_SOURCE);
        return;
    }
    *out = span_ns(a->steady.value, b->steady.value);
    ret_x(c, 0);
}

void ov_user_clock_difference(Cpu* c) {
    const ClockSnapshot* a = (const ClockSnapshot*)arg_p(c, 0);
    const ClockSnapshot* b = (const ClockSnapshot*)arg_p(c, 1);
    if (!a || !b) rt_fatal("nn::time::CalculateStandardUserSystemClockDifferenceByUser: null snapshot");
    if (memcmp(a->user.point.source, b->user.point.source, 8) != 0) {
        ret_x(c, 0);
        return;
    }
    ret_x(c, (uint64_t)span_ns(a->user.offset, b->user.offset));
}

}  // namespace

RT_OVERRIDE("_ZN2nn4time10InitializeEv", ov_time_initialize);
RT_OVERRIDE("_ZN2nn4time8FinalizeEv", ov_time_finalize);
RT_OVERRIDE("_ZN2nn4time13IsInitializedEv", ov_time_is_initialized);
RT_OVERRIDE("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", ov_system_clock_now);
RT_OVERRIDE("_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", ov_system_clock_now);
RT_OVERRIDE("_ZN2nn4time19StandardSteadyClock3nowEv", ov_steady_clock_now);
RT_OVERRIDE("_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE",
            ov_to_calendar_time);
RT_OVERRIDE("_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE", ov_to_calendar_time_in_utc);
RT_OVERRIDE("_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE", ov_to_posix_time_from_utc);
RT_OVERRIDE("_ZN2nn4time13ClockSnapshotC1Ev", ov_clock_snapshot_ctor);
RT_OVERRIDE("_ZN2nn4time13ClockSnapshot29CreateWithStandardSystemClockEPS1_", ov_clock_snapshot_create);
RT_OVERRIDE("_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_", ov_calculate_span_between);
RT_OVERRIDE("_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_",
            ov_user_clock_difference);
