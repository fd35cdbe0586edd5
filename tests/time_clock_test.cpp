// The console's clocks: the UTC calendar conversions over four centuries (leap and non-leap
// century years, months carried into the year), the local calendar and zone names of host time
// zones given as POSIX rules (a test machine may have no zone database; the sign of TZ is west
// positive, and glibc reads TZ again only on tzset), snapshots and the spans between them, and the
// answers to missing pointers. Clock readings are checked by order, never by duration.
#include <gtest/gtest.h>

#include <time.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/game_abi.h"
#include "core/hostfn.h"
#include "services/ov_time.h"
#include "override_util.h"
#include "platform/platform.h"

namespace {

// The mangled names are the lookup keys for the overrides: call() hands one to hostfn_override, so
// a single wrong character ends in "no override". In the mangling the number before an identifier
// is its length, as in 10Initialize. The last test of the file pairs each name with its readable
// signature.
const char* const INIT = "_ZN2nn4time10InitializeEv";
const char* const FINALIZE = "_ZN2nn4time8FinalizeEv";
const char* const IS_INIT = "_ZN2nn4time13IsInitializedEv";
const char* const USER_CLOCK = "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE";
const char* const NET_CLOCK = "_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE";
const char* const STEADY = "_ZN2nn4time19StandardSteadyClock3nowEv";
const char* const TO_CAL = "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE";
const char* const TO_CAL_UTC = "_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE";
const char* const TO_POSIX = "_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE";
const char* const SNAP_CTOR = "_ZN2nn4time13ClockSnapshotC1Ev";
const char* const SNAP = "_ZN2nn4time13ClockSnapshot29CreateWithStandardSystemClockEPS1_";
const char* const SPAN = "_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_";
const char* const DIFF = "_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_";

// Calls an override the way guest code would: up to three pointers go into x0 to x2 of a zeroed
// register set, and x0 is the answer. References travel as pointers, so leaving an argument out
// tests a null reference. Depending on the function, x0 is a result code, a number of seconds or
// nanoseconds, a flag, a pointer or a packed calendar.
uint64_t call(const char* sym, const void* a0 = nullptr, const void* a1 = nullptr, const void* a2 = nullptr) {
    const GuestFn fn = hostfn_override(sym);
    if (!fn) {
        ADD_FAILURE() << "no override " << sym;
        // ADD_FAILURE does not stop the test, so a value must still come back; all ones cannot
        // pass for the result code 0.
        return ~0ull;
    }
    alignas(64) Cpu c{};
    c.x[0] = (uint64_t)(uintptr_t)a0;
    c.x[1] = (uint64_t)(uintptr_t)a1;
    c.x[2] = (uint64_t)(uintptr_t)a2;
    fn(&c);
    return c.x[0];
}

// The zone belongs to the process and outlives the test that sets it. Tests whose results depend
// on it set it first, and those that choose another zone finish by going back to UTC0.
void set_zone(const char* tz) {
    plat_setenv("TZ", tz);
    tzset();
}

// Plain ints, so that a case can hold a field out of its range, such as month -11 or second -1,
// and text() can print it. Values must still fit the narrower fields that cal() casts to: 16 bits
// for the year, 8 for the rest.
struct Date {
    int y, mo, d, h, mi, s;
};

CalendarTime cal(const Date& d) {
    return CalendarTime{(int16_t)d.y, (int8_t)d.mo, (int8_t)d.d, (int8_t)d.h, (int8_t)d.mi, (int8_t)d.s, 0};
}

// Takes apart a calendar returned by value in x0: the year in the low 16 bits, then one byte each
// for month, day, hour, minute and second. 2000-02-29 00:00:00 is 0x1D0207D0: 0x07D0 is 2000, 0x02
// the month, 0x1D day 29. Only the year is sign-extended; a negative byte elsewhere reads as 128
// or more. The top byte is dropped here.
Date unpack(uint64_t x) {
    return Date{(int16_t)(x & 0xffff), (int)(x >> 16 & 0xff), (int)(x >> 24 & 0xff),
                (int)(x >> 32 & 0xff), (int)(x >> 40 & 0xff), (int)(x >> 48 & 0xff)};
}

// Dates are compared as text, so one check covers six fields and a failure prints both dates in
// full.
std::string text(const Date& d) {
    char s[64];
    snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", d.y, d.mo, d.d, d.h, d.mi, d.s);
    return s;
}

// UTC both ways. `in` is what the game hands ToPosixTimeFromUtc; `out` what ToCalendarTimeInUtc
// makes of the seconds (the same date once the months carried and the days rolled over).
struct UtcCase {
    Date in;
    // Serves both directions: the answer expected for `in`, and the input that must give `out`.
    int64_t posix;
    Date out;
};

TEST(TimeUtc, CalendarAndPosixSecondsAgreeAcrossCenturies) {
    // The month carry works on the month counted from 0. Month -11 of 2000 is index -12, exactly
    // one year back: January 1999. Month -12 is index -13, which floors to -2 years and leaves
    // index 11: December 1998. Division rounding toward zero would give -1 year and a negative
    // month.
    const UtcCase cases[] = {
        {{2000, 2, 29, 0, 0, 0}, 951782400, {2000, 2, 29, 0, 0, 0}},
        {{1970, 1, 1, 0, 0, 0}, 0, {1970, 1, 1, 0, 0, 0}},
        {{1969, 12, 31, 23, 59, 59}, -1, {1969, 12, 31, 23, 59, 59}},
        {{1600, 1, 1, 0, 0, 0}, -11676096000, {1600, 1, 1, 0, 0, 0}},
        {{1600, 2, 29, 12, 0, 0}, -11670955200, {1600, 2, 29, 12, 0, 0}},  // 1600: a leap year
        {{1600, 3, 1, 0, 0, 0}, -11670912000, {1600, 3, 1, 0, 0, 0}},
        {{1899, 12, 31, 23, 59, 59}, -2208988801, {1899, 12, 31, 23, 59, 59}},
        {{1900, 2, 28, 0, 0, 0}, -2203977600, {1900, 2, 28, 0, 0, 0}},
        {{1900, 3, 1, 0, 0, 0}, -2203891200, {1900, 3, 1, 0, 0, 0}},      // 1900: not a leap year
        {{1999, 12, 31, 23, 59, 59}, 946684799, {1999, 12, 31, 23, 59, 59}},
        {{2000, 3, 1, 0, 0, 0}, 951868800, {2000, 3, 1, 0, 0, 0}},
        {{2100, 2, 28, 23, 59, 59}, 4107542399, {2100, 2, 28, 23, 59, 59}},
        {{2100, 3, 1, 0, 0, 0}, 4107542400, {2100, 3, 1, 0, 0, 0}},       // 2100: not a leap year
        {{1, 1, 1, 0, 0, 0}, -62135596800, {1, 1, 1, 0, 0, 0}},
        {{0, 2, 29, 0, 0, 0}, -62162121600, {0, 2, 29, 0, 0, 0}},         // year 0: a leap year
        {{0, 3, 1, 0, 0, 0}, -62162035200, {0, 3, 1, 0, 0, 0}},
        // Months outside 1-12 carry into the year by floor division; the other fields add.
        {{2000, 0, 15, 0, 0, 0}, 945216000, {1999, 12, 15, 0, 0, 0}},
        {{2000, 13, 1, 0, 0, 0}, 978307200, {2001, 1, 1, 0, 0, 0}},
        {{2000, -11, 1, 0, 0, 0}, 915148800, {1999, 1, 1, 0, 0, 0}},
        {{2000, -12, 1, 0, 0, 0}, 912470400, {1998, 12, 1, 0, 0, 0}},
        {{2000, 3, 0, 0, 0, 0}, 951782400, {2000, 2, 29, 0, 0, 0}},
        {{2000, 2, 1, 0, 0, -1}, 949363199, {2000, 1, 31, 23, 59, 59}},
        {{2000, 2, 28, 24, 0, 0}, 951782400, {2000, 2, 29, 0, 0, 0}},
    };
    for (const UtcCase& c : cases) {
        SCOPED_TRACE(text(c.in));
        const CalendarTime ct = cal(c.in);
        // The cast brings back the sign of times before 1970. One second before the epoch is -1,
        // the same bits call() returns for a missing override, but that case has already recorded
        // a failure.
        EXPECT_EQ((int64_t)call(TO_POSIX, &ct), c.posix);
        EXPECT_EQ(text(unpack(call(TO_CAL_UTC, &c.posix))), text(c.out));
        // unpack() ignores bits 56 to 63, so the date comparison above would not notice a stray
        // value there.
        EXPECT_EQ(call(TO_CAL_UTC, &c.posix) >> 56, 0u) << "the padding byte";
    }
}

TEST(TimeUtc, AnySecondsGiveACalendarAndNullIsTimeZero) {
    EXPECT_EQ(text(unpack(call(TO_CAL_UTC))), "1970-01-01 00:00:00");
    // The ends of the 64-bit range lie far outside a 16-bit year, so the year is not checked, only
    // that the other fields stay in range. -86400 is the first second of 1969-12-31 and 86399 the
    // last of 1970-01-01.
    const int64_t extremes[] = {INT64_MIN, INT64_MIN + 1, INT64_MAX, -86400, 86399};
    for (int64_t t : extremes) {
        const Date d = unpack(call(TO_CAL_UTC, &t));
        // No lower bound is needed for hour, minute and second: unpack() masks them, so a negative
        // byte shows up as at least 128 and fails the upper bound.
        EXPECT_TRUE(d.mo >= 1 && d.mo <= 12 && d.d >= 1 && d.d <= 31 && d.h < 24 && d.mi < 60 && d.s < 60)
            << t << ": " << text(d);
    }
}

// Unlike ToCalendarTimeInUtc, which takes null as time zero, this direction ends the process with
// code 70. EXPECT_EXIT runs the call in a child process, so the test program itself goes on.
TEST(TimeUtcDeathTest, ToPosixTimeFromUtcOfNullStops) {
    EXPECT_EXIT(call(TO_POSIX), testing::ExitedWithCode(70), "FATAL: nn::time::ToPosixTimeFromUtc: null calendar time");
}

// The local calendar and the zone's name, offset and location in fixed host zones.
struct ZoneCase {
    const char* tz;           // POSIX rule: the offset is west positive
    int64_t t;
    Date local;
    // Weekdays count from Sunday as 0 and days of the year from 0: 29 February is 31 + 28 = 59.
    int wday, yday;
    // Derived from the offset, not from the abbreviation in `tz`: XXX-5:30 gives "+0530", whole
    // hours give two digits such as "-08", and offset 0 gives "UTC".
    const char* name;
    // Seconds east of UTC, so the sign is the reverse of the one in `tz`: XXX+8 is -28800.
    int32_t offset;
    int dst;
    const char* location;     // null: depends on today's rule
};

TEST(TimeLocal, ZonesNameTheirOffsetAndLocation) {
    const int64_t leap = 951782400;  // 2000-02-29 00:00:00 UTC, a Tuesday
    const ZoneCase cases[] = {
        {"UTC0", leap, {2000, 2, 29, 0, 0, 0}, 2, 59, "UTC", 0, 0, "UTC"},
        {"XXX-5:30", leap, {2000, 2, 29, 5, 30, 0}, 2, 59, "+0530", 19800, 0, "UTC"},
        {"XXX+8", leap, {2000, 2, 28, 16, 0, 0}, 1, 58, "-08", -28800, 0, "Etc/GMT+8"},
        {"XXX+3:30", leap, {2000, 2, 28, 20, 30, 0}, 1, 58, "-0330", -12600, 0, "UTC"},
        {"XXX-1", leap, {2000, 2, 29, 1, 0, 0}, 2, 59, "+01", 3600, 0, "Etc/GMT-1"},
        {"XXX-14", leap, {2000, 2, 29, 14, 0, 0}, 2, 59, "+14", 50400, 0, "Etc/GMT-14"},
        // Daylight saving by rule: summer and winter of one zone.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1625140800, {2021, 7, 1, 14, 0, 0}, 4, 181, "+02", 7200, 1, nullptr},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1610712000, {2021, 1, 15, 13, 0, 0}, 5, 14, "+01", 3600, 0, nullptr},
    };
    for (const ZoneCase& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + text(c.local));
        set_zone(c.tz);
        CalendarTime ct;
        CalendarInfo info;
        // The fill makes skipped bytes visible: without it, padding or the end of the name could
        // be zero by chance and pass the checks below.
        memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(call(TO_CAL, &ct, &info, &c.t), 0u);
        EXPECT_EQ(text(Date{ct.year, ct.month, ct.day, ct.hour, ct.minute, ct.second}), text(c.local));
        EXPECT_EQ(ct.pad, 0);
        EXPECT_EQ(info.day_of_week, c.wday);
        EXPECT_EQ(info.day_of_year, c.yday);
        // strnlen keeps the read inside the array even if the override left no terminator; the
        // next check then requires the last byte to be 0.
        EXPECT_EQ(std::string(info.name, strnlen(info.name, sizeof info.name)), c.name);
        EXPECT_EQ(info.name[sizeof info.name - 1], 0);
        EXPECT_EQ(info.utc_offset, c.offset);
        EXPECT_EQ(info.dst, c.dst);
        EXPECT_EQ(info.pad[0] | info.pad[1] | info.pad[2], 0);

        // The calendar alone.
        CalendarTime only;
        // The additional info is optional. `only` starts uninitialised and is compared as raw
        // bytes, so the padding must be written in this form of the call too.
        ASSERT_EQ(call(TO_CAL, &only, nullptr, &c.t), 0u);
        EXPECT_EQ(memcmp(&only, &ct, sizeof ct), 0);

        // A snapshot takes the current time, not c.t, so only zones with one offset all year have
        // a location known in advance. Whole hours give an Etc/GMT name with the west-positive
        // sign of POSIX; an offset with minutes falls back to "UTC".
        if (c.location) {
            ClockSnapshot s;
            ASSERT_EQ(call(SNAP, &s), 0u);
            EXPECT_STREQ(s.location, c.location);
        }
    }
    set_zone("UTC0");
}

TEST(TimeLocal, MissingPointersAndUnconvertibleTimesAnswer0x74) {
    set_zone("UTC0");
    const int64_t t = 0;
    // Year 40000 converts on the host but not into the console's 16-bit year.
    const int64_t far = 1200000000000, huge = INT64_MAX;
    CalendarTime ct;
    // Two bytes of 0x5A make the year 0x5A5A, which the last check looks for after the failing
    // calls that were given this calendar.
    memset(&ct, 0x5A, sizeof ct);
    CalendarInfo info;
    EXPECT_EQ(call(TO_CAL, nullptr, &info, &t), TIME_BAD_ARGUMENT);
    EXPECT_EQ(call(TO_CAL, &ct, &info, nullptr), TIME_BAD_ARGUMENT);
    EXPECT_EQ(call(TO_CAL, &ct, &info, &far), TIME_BAD_ARGUMENT);
    EXPECT_EQ(call(TO_CAL, &ct, &info, &huge), TIME_BAD_ARGUMENT);
    EXPECT_EQ(ct.year, 0x5A5A) << "nothing written on failure";
}

TEST(TimeClocks, SystemAndSteadyClocksReadTheHost) {
    // A start value before any real reading: a call that returned 0 without writing would fail the
    // check against `before`.
    int64_t user = -7, net = -7;
    // The host readings are cut to whole seconds like the console's. Uncut, a start at 10.95 s
    // would seem later than a clock that answers 10. Equal values are allowed because all the
    // readings usually fall within one second.
    const int64_t before = (int64_t)(plat_unix_time_ns() / 1000000000);
    const uint64_t steady_before = plat_now_ns() / 1000000000;
    EXPECT_EQ(call(USER_CLOCK, &user), 0u);
    EXPECT_EQ(call(NET_CLOCK, &net), 0u);
    const uint64_t steady = call(STEADY);
    const int64_t after = (int64_t)(plat_unix_time_ns() / 1000000000);
    EXPECT_LE(before, user);
    EXPECT_LE(user, net);
    EXPECT_LE(net, after);
    EXPECT_LE(steady_before, steady);
    EXPECT_LE(steady, plat_now_ns() / 1000000000);
    EXPECT_EQ(call(USER_CLOCK), TIME_BAD_ARGUMENT);
    EXPECT_EQ(call(NET_CLOCK), TIME_BAD_ARGUMENT);
}

TEST(TimeClocks, InitializeAndFinalizeSetTheFlag) {
    // Finalize comes first because another test in the same process may have left the flag set.
    // Further down, two Initialize calls are undone by one Finalize: it is a flag, not a count.
    EXPECT_EQ(call(FINALIZE), 0u);
    EXPECT_EQ(call(IS_INIT), 0u);
    EXPECT_EQ(call(INIT), 0u);
    EXPECT_EQ(call(IS_INIT), 1u);
    EXPECT_EQ(call(INIT), 0u);
    EXPECT_EQ(call(IS_INIT), 1u);
    EXPECT_EQ(call(FINALIZE), 0u);
    EXPECT_EQ(call(IS_INIT), 0u);
}

// A snapshot holds one reading of both clocks, with the run's one source identity.
TEST(TimeSnapshot, ASnapshotHoldsOneReadingOfTheClocks) {
    // A zone away from UTC, so that a location or calendar made in UTC would not match.
    set_zone("XXX+8");
    ClockSnapshot s;
    memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(call(SNAP_CTOR, &s), (uint64_t)(uintptr_t)&s) << "the constructor leaves x0";
    const ClockSnapshot zero{};
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << "the constructor zeroes all 208 bytes";
    call(SNAP_CTOR);  // a null object is left alone

    const int64_t before = (int64_t)(plat_unix_time_ns() / 1000000000);
    ASSERT_EQ(call(SNAP, &s), 0u);
    const int64_t after = (int64_t)(plat_unix_time_ns() / 1000000000);
    EXPECT_LE(before, s.user_time);
    EXPECT_LE(s.user_time, after);
    EXPECT_EQ(s.network_time, s.user_time);
    // The offset is what must be added to the steady clock to get the user time: steady 500 and
    // user time 1700000000 give 1699999500. The equality is exact only if both values come from
    // the same reading.
    EXPECT_EQ(s.user.offset, s.user_time - s.steady.value);
    EXPECT_EQ(memcmp(&s.user, &s.network, sizeof s.user), 0);
    EXPECT_EQ(memcmp(&s.user.point, &s.steady, sizeof s.steady), 0);
    EXPECT_EQ(s.automatic_correction, 1);
    EXPECT_EQ(s.type, 0);
    EXPECT_EQ(s.pad[0] | s.pad[1], 0);
    EXPECT_STREQ(s.location, "Etc/GMT+8");
    // The calendars are the local calendar of the time taken.
    CalendarTime ct;
    CalendarInfo info;
    // The expected calendar is made by ToCalendarTime from the snapshot's own time, so the zone
    // must stay as it was when the snapshot was taken. The comparisons cover raw bytes, padding
    // included.
    ASSERT_EQ(call(TO_CAL, &ct, &info, &s.user_time), 0u);
    EXPECT_EQ(memcmp(&s.user_calendar, &ct, sizeof ct), 0);
    EXPECT_EQ(memcmp(&s.network_calendar, &ct, sizeof ct), 0);
    EXPECT_EQ(memcmp(&s.user_info, &info, sizeof info), 0);
    EXPECT_EQ(memcmp(&s.network_info, &info, sizeof info), 0);

    // One source for the run: Initialize after the first snapshot does not draw another.
    EXPECT_EQ(call(INIT), 0u);
    ClockSnapshot t;
    ASSERT_EQ(call(SNAP, &t), 0u);
    EXPECT_EQ(memcmp(s.steady.source, t.steady.source, 16), 0);
    EXPECT_LE(s.steady.value, t.steady.value);
    EXPECT_EQ(call(SNAP), TIME_BAD_ARGUMENT);
    set_zone("UTC0");
}

TEST(TimeSnapshot, SpansNeedOneSourceAndCountWholeSteadySeconds) {
    ClockSnapshot a{}, b{};
    ASSERT_EQ(call(SNAP, &a), 0u);
    ASSERT_EQ(call(SNAP, &b), 0u);
    int64_t span = -1;
    ASSERT_EQ(call(SPAN, &span, &a, &b), 0u);
    EXPECT_EQ(span, (b.steady.value - a.steady.value) * 1000000000);

    struct Case {
        int64_t from, to, want_ns;
    };
    const Case spans[] = {{100, 103, 3000000000}, {103, 100, -3000000000}, {7, 7, 0}};
    // Only the steady values are replaced; the source identity from the real snapshots stays, as
    // the span needs it to match. The result is second minus first, so 103 to 100 gives -3 seconds
    // in nanoseconds.
    for (const Case& c : spans) {
        a.steady.value = c.from;
        b.steady.value = c.to;
        ASSERT_EQ(call(SPAN, &span, &a, &b), 0u);
        EXPECT_EQ(span, c.want_ns);
    }
    // Another source: the last byte of the identity differs.
    ClockSnapshot other = b;
    other.steady.source[15] ^= 1;
    // A marker that must survive the failing calls below: the span is written only on success.
    span = 42;
    EXPECT_EQ(call(SPAN, &span, &a, &other), TIME_OTHER_SOURCE);
    EXPECT_EQ(span, 42);
    EXPECT_EQ(call(SPAN, nullptr, &a, &b), TIME_BAD_ARGUMENT);
    EXPECT_EQ(call(SPAN, &span, nullptr, &b), TIME_BAD_ARGUMENT);
    EXPECT_EQ(call(SPAN, &span, &a, nullptr), TIME_BAD_ARGUMENT);
    EXPECT_EQ(span, 42);
    // Values no clock gives wrap instead of overflowing.
    a.steady.value = INT64_MIN;
    b.steady.value = INT64_MAX;
    // The true difference does not fit in 64 bits, even before scaling to nanoseconds. Only the
    // result code is checked, not the wrapped value.
    EXPECT_EQ(call(SPAN, &span, &a, &b), 0u);
}

TEST(TimeSnapshot, UserClockDifferenceComparesTheFirstEightSourceBytes) {
    ClockSnapshot a{}, b{};
    ASSERT_EQ(call(SNAP, &a), 0u);
    // Starting from a copy leaves the fields changed below as the only differences. This function
    // works from the user clock's offset and source, not from the steady reading: 1060 - 1000 is
    // 60 seconds, or 60000000000 ns.
    b = a;
    a.user.offset = 1000;
    b.user.offset = 1060;
    EXPECT_EQ((int64_t)call(DIFF, &a, &b), 60000000000);
    EXPECT_EQ((int64_t)call(DIFF, &b, &a), -60000000000);
    b.user.point.source[12] ^= 1;
    EXPECT_EQ((int64_t)call(DIFF, &a, &b), 60000000000) << "bytes past the eighth are not compared";
    // Index 7 is the last byte compared. A differing source answers 0, the same as no difference,
    // so a caller cannot tell the two apart.
    b.user.point.source[7] ^= 1;
    EXPECT_EQ(call(DIFF, &a, &b), 0u);
}

TEST(TimeSnapshotDeathTest, NullSnapshotsOfTheUserClockDifferenceStop) {
    ClockSnapshot a{};
    const char* msg = "FATAL: nn::time::CalculateStandardUserSystemClockDifferenceByUser: null snapshot";
    // Each argument is null in turn with the other one valid, so a check of only one of them would
    // not pass.
    EXPECT_EXIT(call(DIFF, nullptr, &a), testing::ExitedWithCode(70), msg);
    EXPECT_EXIT(call(DIFF, &a, nullptr), testing::ExitedWithCode(70), msg);
}

TEST(TimeRows, ManglingsNameTheSdkFunctions) {
    const std::pair<const char*, const char*> rows[] = {
        {INIT, "nn::time::Initialize()"},
        {FINALIZE, "nn::time::Finalize()"},
        {IS_INIT, "nn::time::IsInitialized()"},
        {USER_CLOCK, "nn::time::StandardUserSystemClock::GetCurrentTime(nn::time::PosixTime*)"},
        {NET_CLOCK, "nn::time::StandardNetworkSystemClock::GetCurrentTime(nn::time::PosixTime*)"},
        {STEADY, "nn::time::StandardSteadyClock::now()"},
        {TO_CAL, "nn::time::ToCalendarTime(nn::time::CalendarTime*, nn::time::CalendarAdditionalInfo*, "
                 "nn::time::PosixTime const&)"},
        {TO_CAL_UTC, "nn::time::ToCalendarTimeInUtc(nn::time::PosixTime const&)"},
        {TO_POSIX, "nn::time::ToPosixTimeFromUtc(nn::time::CalendarTime const&)"},
        {SNAP_CTOR, "nn::time::ClockSnapshot::ClockSnapshot()"},
        {SNAP, "nn::time::ClockSnapshot::CreateWithStandardSystemClock(nn::time::ClockSnapshot*)"},
        {SPAN, "nn::time::CalculateSpanBetween(nn::TimeSpan*, nn::time::ClockSnapshot const&, "
               "nn::time::ClockSnapshot const&)"},
        {DIFF, "nn::time::CalculateStandardUserSystemClockDifferenceByUser(nn::time::ClockSnapshot const&, "
               "nn::time::ClockSnapshot const&)"},
    };
    // A new symbol constant needs a row here as well. Back references such as S5_ in a mangled
    // name stand for an earlier type and are easy to get wrong by hand; the written-out signature
    // is what they are held against.
    for (const auto& [mangled, sig] : rows) expect_override_row(mangled, sig);
}

}  // namespace
