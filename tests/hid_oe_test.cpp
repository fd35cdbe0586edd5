// The application environment's answers: every row's mangled name against its signature, the
// operation mode and the language settled in processes of their own (they are fixed per process
// once read), the notification ring and its wake-ups, the event bound through the sample SDK on
// the guest main thread, and the fatal stops.
#include <gtest/gtest.h>


#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/hostfn.h"
#include "kern_util.h"
#include "services/ov_system.h"
#include "override_util.h"
#include "run_util.h"
#include "platform/platform.h"

#include "../sample/sample_game.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace hid_oe_test {

namespace {

// Both flags are set while statics are initialised, before main starts the tests. The comma
// expression yields 1, which the notification event test asserts before it relies on the sample.
const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

// sym is the key for hostfn_override and guest_call. sig is the demangled text, checked against
// sym by the row test and searched by sym_of.
struct Row {
    const char* sym;
    const char* sig;
};
const Row ROWS[] = {
    {"_ZN2nn2oe10InitializeEv", "nn::oe::Initialize()"},
    {"_ZN2nn2oe16GetOperationModeEv", "nn::oe::GetOperationMode()"},
    {"_ZN2nn2oe18GetPerformanceModeEv", "nn::oe::GetPerformanceMode()"},
    {"_ZN2nn2oe23GetCurrentGraphicsScaleEv", "nn::oe::GetCurrentGraphicsScale()"},
    {"_ZN2nn2oe27GetDefaultDisplayResolutionEPiS1_", "nn::oe::GetDefaultDisplayResolution(int*, int*)"},
    {"_ZN2nn2oe38GetDefaultDisplayResolutionChangeEventEPNS_2os11SystemEventE",
     "nn::oe::GetDefaultDisplayResolutionChangeEvent(nn::os::SystemEvent*)"},
    {"_ZN2nn2oe42SetGraphicsScaleChangedNotificationEnabledEb",
     "nn::oe::SetGraphicsScaleChangedNotificationEnabled(bool)"},
    {"_ZN2nn2oe18GetDesiredLanguageEv", "nn::oe::GetDesiredLanguage()"},
    {"_ZN2nn2oe27SetPerformanceConfigurationENS0_15PerformanceModeEi",
     "nn::oe::SetPerformanceConfiguration(nn::oe::PerformanceMode, int)"},
    {"_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE", "nn::oe::SetCpuBoostMode(nn::oe::CpuBoostMode)"},
    {"_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE",
     "nn::oe::SetFocusHandlingMode(nn::oe::FocusHandlingMode)"},
    {"_ZN2nn2oe20GetCurrentFocusStateEv", "nn::oe::GetCurrentFocusState()"},
    {"_ZN2nn2oe28SetResumeNotificationEnabledEb", "nn::oe::SetResumeNotificationEnabled(bool)"},
    {"_ZN2nn2oe42SetOperationModeChangedNotificationEnabledEb",
     "nn::oe::SetOperationModeChangedNotificationEnabled(bool)"},
    {"_ZN2nn2oe44SetPerformanceModeChangedNotificationEnabledEb",
     "nn::oe::SetPerformanceModeChangedNotificationEnabled(bool)"},
    {"_ZN2nn2oe27GetNotificationMessageEventEv", "nn::oe::GetNotificationMessageEvent()"},
    {"_ZN2nn2oe25TryPopNotificationMessageEPj", "nn::oe::TryPopNotificationMessage(unsigned int*)"},
    {"_ZN2nn2oe22PopNotificationMessageEv", "nn::oe::PopNotificationMessage()"},
    {"_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_", "nn::oe::GetExpectedVolumeBalance(float*, float*)"},
    {"_ZN2nn2oe24SetExpectedVolumeBalanceEff", "nn::oe::SetExpectedVolumeBalance(float, float)"},
    {"_ZN2nn2oe25GetProgramTotalActiveTimeEv", "nn::oe::GetProgramTotalActiveTime()"},
    {"_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb", "nn::oe::SetUserInactivityDetectionTimeExtended(bool)"},
    {"_ZN2nn2oe44SetUserInactivityDetectionTimeExtendedUnsafeEb",
     "nn::oe::SetUserInactivityDetectionTimeExtendedUnsafe(bool)"},
    {"_ZN2nn2oe31EnterExitRequestHandlingSectionEv", "nn::oe::EnterExitRequestHandlingSection()"},
    {"_ZN2nn2oe31LeaveExitRequestHandlingSectionEv", "nn::oe::LeaveExitRequestHandlingSection()"},
    {"_ZN2nn2oe40SendServerMaintenanceOverlayNotificationENS_4time9PosixTimeES2_",
     "nn::oe::SendServerMaintenanceOverlayNotification(nn::time::PosixTime, nn::time::PosixTime)"},
    {"_ZN2nn2oe17FinishStartupLogoEv", "nn::oe::FinishStartupLogo()"},
    {"_ZN2nn2oe21TryPopLaunchParameterEPmPvm", "nn::oe::TryPopLaunchParameter(unsigned long*, void*, unsigned long)"},
    {"_ZN2nn6applet23GetPreviousProgramIndexEv", "nn::applet::GetPreviousProgramIndex()"},
    {"_ZN2nn2am23GetAppletResourceUserIdEv", "nn::am::GetAppletResourceUserId()"},
    {"_ZN2nn6applet23GetAppletResourceUserIdEv", "nn::applet::GetAppletResourceUserId()"},
    {"_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE", "nn::oe::GetDisplayVersion(nn::oe::DisplayVersion*)"},
    {"_ZN2nn2oe17GetPseudoDeviceIdEPNS_4util4UuidE", "nn::oe::GetPseudoDeviceId(nn::util::Uuid*)"},
};

// The row whose signature begins with the name, e.g. "nn::oe::GetOperationMode(".
const char* sym_of(const char* name) {
    // The '(' test keeps a name from matching a longer one: "nn::oe::GetDefaultDisplayResolution"
    // is also the start of the ChangeEvent row, but there the next character is 'C'. The index
    // stays in bounds because strncmp has already matched that many characters of sig.
    for (const Row& r : ROWS)
        if (strncmp(r.sig, name, strlen(name)) == 0 && r.sig[strlen(name)] == '(') return r.sym;
    ADD_FAILURE() << "no row " << name;
    // ADD_FAILURE records the failure without leaving the function, so a string still has to be
    // returned.
    return "";
}

// Turns a host pointer into a register value, with the address unchanged, so overrides write
// straight into the test's own variables.
template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

// Runs one override on the calling thread with a fresh, zeroed register set and returns x0.
// Integers and floats are numbered apart: a0 and a1 go to x0 and x1, s0 and s1 to the first lanes
// of v0 and v1. An argument left out therefore arrives as 0 or a null pointer. For a function
// without a result the returned value means nothing.
uint64_t call(const char* name, uint64_t a0 = 0, uint64_t a1 = 0, float s0 = 0, float s1 = 0) {
    const GuestFn fn = hostfn_override(sym_of(name));
    if (!fn) {
        ADD_FAILURE() << "no override " << name;
        // The same value is a valid answer of GetPreviousProgramIndex, so it is the recorded
        // failure, not the return value, that tells a missing override.
        return ~0ull;
    }
    alignas(64) Cpu c{};
    c.x[0] = a0;
    c.x[1] = a1;
    c.v[0].f[0] = s0;
    c.v[1].f[0] = s1;
    fn(&c);
    return c.x[0];
}

// Runs body in a child process after env; what it prints to standard error must match expect.
// The parent never settles the mode or the language.
void in_child(const std::function<void()>& env, const std::function<void()>& body, const std::string& expect) {
    // The whole block runs in the child, where a failed EXPECT would not reach the parent. Bodies
    // therefore print what they found and leave the judging to the expect pattern, a regular
    // expression searched for in the child's standard error. _exit skips static destructors and
    // does not flush stdio, hence the fflush before it.
    EXPECT_EXIT(
        {
            env();
            body();
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), expect);
}

TEST(HidOeRows, NamesDemangleToTheirSignatures) {
    for (const Row& r : ROWS) expect_override_row(r.sym, r.sig);
}

// One mode per process: the answers and exactly one line naming it.
TEST(HidOeModeDeathTest, EachModeAnswersAndLogsOnce) {
    struct Case {
        const char* value;  // null: unset
        const char* want;
    };
    // The parentheses are escaped because the text is used as a regular expression. The second and
    // third rows want the same answers: docked is the default.
    const Case cases[] = {
        {"handheld", "mode=0 perf=0 scale=0 1280x720 lines=1 handheld=1 handheld \\(performance normal\\)\n"},
        {"docked", "mode=1 perf=1 scale=1 1920x1080 lines=1 handheld=0 docked \\(performance boost\\)\n"},
        {nullptr, "mode=1 perf=1 scale=1 1920x1080 lines=1 handheld=0 docked \\(performance boost\\)\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "unset");
        in_child(
            [&] {
                if (k.value) plat_setenv("KEZ_OPERATION_MODE", k.value);
                else plat_setenv("KEZ_OPERATION_MODE", "");
            },
            [&] {
                // None of these starting values is an expected answer, so an output that was never
                // written shows up in the printed line.
                uint64_t mode = 9, perf = 9, scale = 9;
                int32_t w = -1, h = -1;
                int hh = -1;
                // The mode is asked for six times inside the capture, through four overrides and
                // ov_handheld, and all of them together may log only one line. The summary is
                // printed after the capture ends, so that it reaches the standard error the parent
                // matches.
                const std::string err = stderr_of([&] {
                    mode = call("nn::oe::GetOperationMode");
                    perf = call("nn::oe::GetPerformanceMode");
                    scale = call("nn::oe::GetCurrentGraphicsScale");
                    call("nn::oe::GetDefaultDisplayResolution", p(&w), p(&h));
                    call("nn::oe::GetDefaultDisplayResolution", 0, 0);  // null outputs are skipped
                    hh = ov_handheld();
                });
                const std::string line = "oe: operation mode reported to the game: ";
                int lines = 0;
                // Each search resumes one character past the last hit, so every occurrence is
                // counted once.
                for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
                const size_t at = err.find(line);
                // Cuts out what stands between the prefix and the end of its line, e.g. "docked
                // (performance boost)". Without a log line it stays empty and the pattern fails.
                const std::string what = at == std::string::npos ? "" : err.substr(at + line.size(), err.find('\n', at) - at - line.size());
                fprintf(stderr, "mode=%llu perf=%llu scale=%llu %dx%d lines=%d handheld=%d %s\n", (unsigned long long)mode,
                        (unsigned long long)perf, (unsigned long long)scale, w, h, lines, hh, what.c_str());
            },
            k.want);
    }
}

TEST(HidOeModeDeathTest, ModeSettledByManyThreadsLogsOnce) {
    in_child([] { plat_setenv("KEZ_OPERATION_MODE", "handheld"); },
             [] {
                 const std::string err = stderr_of([] {
                     std::thread ts[8];
                     // Eight threads ask for a mode that nobody has settled yet. Whichever of them
                     // settles it, the line may appear only once.
                     for (std::thread& t : ts) t = std::thread([] { ov_handheld(); });
                     for (std::thread& t : ts) t.join();
                 });
                 const std::string line = "oe: operation mode reported to the game: handheld";
                 const size_t at = err.find(line);
                 // The second search starts just past the first hit, so again=1 would mean that
                 // two threads had both logged the mode.
                 fprintf(stderr, "found=%d again=%d\n", at != std::string::npos,
                         at != std::string::npos && err.find(line, at + 1) != std::string::npos);
             },
             "found=1 again=0\n");
}

// One pair of settings and the code it must give. A language in KEZ_LANG wins over the locale, as
// in zh-TW with en-GB giving zh-Hant; with "auto" or no language the locale decides.
struct LangCase {
    const char* lang;    // KEZ_LANG, null: unset
    const char* locale;  // KEZ_LOCALE, null: unset
    const char* want;
};

TEST(HidOeLanguageDeathTest, SettingsAndLocalesMapToConsoleCodes) {
    // The locale rows pin the mapping: '-' and '_' both separate, a doubled separator and letter
    // case do not matter, and a suffix such as ".UTF-8" is ignored. The region can outweigh the
    // script, so zh-Hans-HK gives zh-Hant. A region without a variant of its own falls back to the
    // plain language (fr_BE gives fr), and an unsupported language gives en-US.
    const LangCase cases[] = {
        {nullptr, "pt_PT", "pt"},          {nullptr, "pt-AO", "pt-BR"},      {nullptr, "pt", "pt"},
        {nullptr, "pt-076", "pt-BR"},      {nullptr, "es-MX", "es-419"},     {nullptr, "es_ES", "es"},
        {nullptr, "es-419", "es-419"},     {nullptr, "zh-Hant-HK", "zh-Hant"}, {nullptr, "zh_TW", "zh-Hant"},
        {nullptr, "zh-Hans-HK", "zh-Hant"}, {nullptr, "zh-CN", "zh-Hans"},  {nullptr, "zh", "zh-Hans"},
        {nullptr, "en-AU", "en-GB"},       {nullptr, "en__ie", "en-GB"},     {nullptr, "sv-SE", "en-US"},
        {nullptr, "fr-CA", "fr-CA"},       {nullptr, "fr_BE", "fr"},         {nullptr, "JA_JP.UTF-8", "ja"},
        {nullptr, "", "en-US"},            {nullptr, "longlanguage-GB", "en-US"},
        {"zh-CN", nullptr, "zh-Hans"},     {"zh-TW", "en-GB", "zh-Hant"},    {"pt-BR", nullptr, "pt-BR"},
        {nullptr, nullptr, "en-US"},       {"auto", "de-AT", "de"},
    };
    for (const LangCase& k : cases) {
        SCOPED_TRACE(std::string(k.lang ? k.lang : "-") + " " + (k.locale ? k.locale : "-"));
        in_child(
            [&] {
                if (k.lang) plat_setenv("KEZ_LANG", k.lang);
                else plat_setenv("KEZ_LANG", "");
                if (k.locale) plat_setenv("KEZ_LOCALE", k.locale);
                else plat_setenv("KEZ_LOCALE", "");
            },
            [&] {
                // The override returns the code's characters packed into x0, first character in
                // the lowest byte: "ja" is 0x616a. The ninth byte of s stays zero, so even a code
                // filling all eight bytes would be terminated.
                const uint64_t x0 = call("nn::oe::GetDesiredLanguage");
                char s[9] = {};
                memcpy(s, &x0, 8);
                // same=1 shows that the host's own answer agrees with the guest's. The space after
                // the code also matters to the pattern: "lang=pt same" cannot match "lang=pt-BR
                // same".
                fprintf(stderr, "lang=%s same=%d\n", s, strcmp(s, ov_language()) == 0);
            },
            std::string("lang=") + k.want + " same=1\n");
    }
}

// Mend: a language or an operation mode the settings do not take stopped the game. It is named
// with what is used (the default), and the game runs on.
TEST(HidOeLanguageDeathTest, UnknownCodeIsNamedAndTheDefaultUsed) {
    // The setting is compared exactly, unlike a locale: "EN-us" fails on letter case alone, and
    // "en" fails for want of a region.
    for (const char* v : {"EN-us", "sv", "en"}) {
        // The pattern leaves the middle of the list of codes open and lets other lines stand
        // between the warning and the answer.
        EXPECT_EXIT(
            {
                plat_setenv("KEZ_LANG", v);
                fprintf(stderr, "lang=%s\n", ov_language());
                plat_exit(0);
            },
            testing::ExitedWithCode(0),
            std::string("cfg: KEZ_LANG=") + v + " is not one of en-US, .*, auto; en-US is used\n(.*\n)*lang=en-US\n");
    }
    EXPECT_EXIT(
        {
            plat_setenv("KEZ_OPERATION_MODE", "tabletop");
            fprintf(stderr, "handheld=%d\n", ov_handheld());
            plat_exit(0);
        },
        testing::ExitedWithCode(0),
        "cfg: KEZ_OPERATION_MODE=tabletop is not one of docked, handheld; docked is used\n(.*\n)*handheld=0\n");
}

TEST(HidOeDeathTest, BadArgumentsStopWithTheirMessages) {
    struct Case {
        const char* name;
        uint64_t a0;
        float s0, s1;
        const char* msg;
    };
    // The NaN row matters because NaN is neither below 0 nor above 1, so a check written only as
    // those two comparisons would let it through. 0xffffffff must be reported as -1: the mode is
    // read as a signed 32-bit number.
    const Case cases[] = {
        {"nn::oe::SetExpectedVolumeBalance", 0, 1.5f, 0.5f,
         "nn::oe::SetExpectedVolumeBalance: balance 1.5/0.5 out of range"},
        {"nn::oe::SetExpectedVolumeBalance", 0, 0.5f, -0.25f,
         "nn::oe::SetExpectedVolumeBalance: balance 0.5/-0.25 out of range"},
        {"nn::oe::SetExpectedVolumeBalance", 0, NAN, 0.5f, "nn::oe::SetExpectedVolumeBalance: balance nan/0.5"},
        {"nn::oe::SetFocusHandlingMode", 4, 0, 0, "nn::oe::SetFocusHandlingMode: unknown mode 4"},
        {"nn::oe::SetFocusHandlingMode", 0xffffffff, 0, 0, "nn::oe::SetFocusHandlingMode: unknown mode -1"},
        {"nn::oe::SetCpuBoostMode", 3, 0, 0, "nn::oe::SetCpuBoostMode: unknown mode 3"},
        {"nn::oe::SetPerformanceConfiguration", 2, 0, 0, "nn::oe::SetPerformanceConfiguration: invalid mode 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.msg);
        // The call runs in a child and must end it with exit code 70. If the override returned
        // instead, the expectation would fail.
        EXPECT_EXIT(call(k.name, k.a0, 0, k.s0, k.s1), testing::ExitedWithCode(70), std::string("FATAL: ") + k.msg);
    }
}

TEST(HidOe, FixedAnswers) {
    char version[16];
    // The filler shows whether the whole 16-byte field is written: the comparison wants five
    // characters and then eleven zeros, so a leftover 0x5A fails it.
    memset(version, 0x5A, sizeof version);
    call("nn::oe::GetDisplayVersion", p(version));
    EXPECT_EQ(0, memcmp(version, "1.1.1\0\0\0\0\0\0\0\0\0\0\0", 16));
    // The id fills all 16 bytes and leaves no room for a terminator; the extra zero byte ends the
    // string for the comparison.
    char uuid[17] = {};
    call("nn::oe::GetPseudoDeviceId", p(uuid));
    EXPECT_STREQ("kez-vantor-host1", uuid);
    // 77 must be replaced by 0: the size is written even though there is no parameter to hand
    // over.
    uint64_t size = 77;
    EXPECT_EQ(0u, call("nn::oe::TryPopLaunchParameter", p(&size), p(version), 16));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(~0ull, call("nn::applet::GetPreviousProgramIndex"));
    EXPECT_EQ(1u, call("nn::am::GetAppletResourceUserId"));
    EXPECT_EQ(1u, call("nn::applet::GetAppletResourceUserId"));
    // Null outputs are skipped.
    call("nn::oe::GetDisplayVersion");
    call("nn::oe::GetPseudoDeviceId");
    EXPECT_EQ(0u, call("nn::oe::TryPopLaunchParameter"));
    // 0 to 2 are the accepted modes; a rejected one would end the test process. Mode 3 is tried
    // among the fatal cases.
    for (uint64_t mode : {0, 1, 2}) call("nn::oe::SetCpuBoostMode", mode);
    const uint64_t t1 = call("nn::oe::GetProgramTotalActiveTime");
    const uint64_t t2 = call("nn::oe::GetProgramTotalActiveTime");
    // The time may not run backwards, but it comes in multiples of 32, so two quick calls can
    // return the same value.
    EXPECT_LE(t1, t2);
    EXPECT_EQ(0u, t1 % 32);
}

TEST(HidOe, VolumeBalanceIsStoredAtTheEdges) {
    float l = -1, r = -1;
    call("nn::oe::GetExpectedVolumeBalance", p(&l), p(&r));
    // This expects the starting balance, so no earlier test in the process may leave another one
    // behind. The fatal cases set theirs in child processes, which do not touch this one.
    EXPECT_EQ(1.0f, l);
    EXPECT_EQ(1.0f, r);
    call("nn::oe::SetExpectedVolumeBalance", 0, 0, 0.0f, 1.0f);
    // Each output is asked for on its own, with the other null, so one null pointer must not stop
    // the other value from being written.
    call("nn::oe::GetExpectedVolumeBalance", p(&l), 0);
    call("nn::oe::GetExpectedVolumeBalance", 0, p(&r));
    EXPECT_EQ(0.0f, l);
    EXPECT_EQ(1.0f, r);
    // Puts the starting balance back, so that the test also passes when it is repeated in the same
    // process.
    call("nn::oe::SetExpectedVolumeBalance", 0, 0, 1.0f, 1.0f);
}

TEST(HidOe, FocusFollowsTheWindowAndAssumeFocus) {
    struct Case {
        int in_focus;
        const char* assume;  // null: unset (default 1)
        uint64_t state;
    };
    // State 2 needs both a window without focus and a setting of "0"; "7" counts like "1". The
    // last row repeats the first after the setting has changed, which shows that it is not fixed
    // on first use as the operation mode is.
    const Case cases[] = {{0, "0", 2}, {1, "0", 1}, {0, "1", 1}, {0, nullptr, 1}, {0, "7", 1}, {0, "0", 2}};
    for (const Case& k : cases) {
        if (k.assume) plat_setenv("KEZ_ASSUME_FOCUS", k.assume);
        else plat_setenv("KEZ_ASSUME_FOCUS", "");
        oe_set_focus(k.in_focus);
        EXPECT_EQ(k.state, call("nn::oe::GetCurrentFocusState")) << k.in_focus << " " << (k.assume ? k.assume : "-");
    }
    // Focus and setting are shared by the whole process, so they are put back for the tests that
    // follow.
    plat_setenv("KEZ_ASSUME_FOCUS", "");
    oe_set_focus(1);
}

// Empties the notification ring, which the tests in this process share, and returns how many
// messages were waiting. TryPop returns 0 once nothing is left, which ends the loop.
uint32_t drain() {
    uint32_t n = 0, m;
    while (call("nn::oe::TryPopNotificationMessage", p(&m))) ++n;
    return n;
}

TEST(HidOe, FortyFocusChangesKeepTheFirst32) {
    drain();
    // The ring takes 32 messages and drops later ones rather than overwriting: 100 to 131 stay,
    // 132 to 139 are lost. The focus flips on every round, yet the pops below must find only the
    // pushed numbers, in order, so these flips may not queue messages of their own.
    for (uint32_t i = 0; i < 40; ++i) {
        oe_set_focus((int)(i & 1));
        oe_push_message(100 + i);
    }
    EXPECT_EQ(32u, oe_pending_messages());
    for (uint32_t i = 0; i < 32; ++i) {
        uint32_t m = 0;
        ASSERT_EQ(1u, call("nn::oe::TryPopNotificationMessage", p(&m)));
        EXPECT_EQ(100 + i, m);
    }
    // With the ring empty the output must be left alone, so 77 has to survive the call.
    uint32_t m = 77;
    EXPECT_EQ(0u, call("nn::oe::TryPopNotificationMessage", p(&m)));
    EXPECT_EQ(77u, m);
    // The ring wraps: a message after the drain goes to the next slot.
    oe_push_message(OE_MSG_FOCUS_STATE_CHANGED);
    EXPECT_EQ(1u, call("nn::oe::TryPopNotificationMessage", 0)) << "taken without an output";
    EXPECT_EQ(0u, oe_pending_messages());
    oe_set_focus(1);
}

TEST(HidOe, PushFromAHostThreadWakesPop) {
    drain();
    uint64_t got[2] = {};
    // Neither start order is forced. If the pops come first they must sleep until a push wakes
    // them; if the pushes come first the messages are already waiting. A lost wake-up would show
    // as a join that never returns.
    std::thread popper([&] {
        got[0] = call("nn::oe::PopNotificationMessage");
        got[1] = call("nn::oe::PopNotificationMessage");
    });
    std::thread pusher([] {
        oe_push_message(OE_MSG_FOCUS_STATE_CHANGED);
        oe_push_message(7);
    });
    pusher.join();
    popper.join();
    EXPECT_EQ(OE_MSG_FOCUS_STATE_CHANGED, got[0]);
    EXPECT_EQ(7u, got[1]);
    EXPECT_EQ(0u, oe_pending_messages());
}

// Reads the readable handle out of an event object in guest memory, for use with poll. volatile
// makes the compiler load it anew on each call, since code it cannot see writes the object.
uint32_t readable_of(uint64_t ev) { return *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_READABLE); }

TEST(HidOe, NotificationEventIsOneAutoClearEventSignalledByPushes) {
    ASSERT_TRUE(g_sample);
    setup();
    // A message left in the ring would make the getter signal the event at once, and the first
    // poll below would no longer time out.
    drain();
    const uint64_t ev = guest_call(sym_of("nn::oe::GetNotificationMessageEvent"));
    ASSERT_NE(0u, ev);
    EXPECT_EQ(0u, ev % 16);
    // A second request must return the same object without creating it again, which the create
    // counter on the next line confirms.
    EXPECT_EQ(ev, guest_call(sym_of("nn::oe::GetNotificationMessageEvent"))) << "one event";
    EXPECT_EQ(1u, *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_CREATES)) << "bound once";
    EXPECT_EQ(1u, *(volatile uint8_t*)(uintptr_t)(ev + SAMPLE_SE_CLEAR)) << "automatic clear";
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(ev)));

    // The push comes from a host thread, and joining it right away makes sure the push has
    // finished before the poll.
    std::thread([] { oe_push_message(OE_MSG_FOCUS_STATE_CHANGED); }).join();
    EXPECT_EQ(0u, poll(readable_of(ev)));
    // The SDK's wait clears an automatic event; here the kernel clears it. Asked again while the
    // message still waits, the event is signalled at once.
    kern_clear_system_event(ev);
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(ev)));
    EXPECT_EQ(ev, guest_call(sym_of("nn::oe::GetNotificationMessageEvent")));
    EXPECT_EQ(0u, poll(readable_of(ev)));
    // Clearing and signalling the event do not consume messages: the one pushed above is still in
    // the ring.
    EXPECT_EQ(1u, drain());
}

TEST(HidOe, ResolutionChangeEventIsBoundManualAndNeverSignalled) {
    setup();
    // Here the caller supplies the event object and the override only binds it, whereas the
    // notification event is handed out by its getter.
    const uint64_t ev = (uint64_t)(uintptr_t)mem_kernel_alloc(SAMPLE_SE_SIZE, 16);
    guest_call(sym_of("nn::oe::GetDefaultDisplayResolutionChangeEvent"), ev);
    EXPECT_EQ(1u, *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_CREATES));
    EXPECT_EQ(0u, *(volatile uint8_t*)(uintptr_t)(ev + SAMPLE_SE_CLEAR));
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(ev)));
}

}  // namespace

}  // namespace hid_oe_test
