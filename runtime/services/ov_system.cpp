// The nn::oe, nn::applet and nn::am answers. The operation mode and the language are settled once
// per run (a compare-and-exchange from -1 picks the one thread that logs); the focus state is an
// atomic the window thread writes; notification messages wait in a ring of 32 under a
// reader-writer lock whose condition wakes PopNotificationMessage, and signal an event in kernel
// memory that the game binds through its own CreateSystemEvent.
#include "services/ov_system.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/cfg.h"
#include "core/game_abi.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "services/ov_ldn.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

// Answers the game's application-environment calls: a handler reads its arguments from the guest
// Cpu with arg_x, arg_p or arg_s and leaves its result through ret_x, and the RT_OVERRIDE table at
// the end ties symbols to handlers. The mutable state sits in the one object O. A focus change is
// expected to arrive as oe_set_focus and then oe_push_message, which queues the message, wakes a
// blocked ov_pop_message and signals the event if the game has asked for one. Mode and language
// are worked out on first use by ov_handheld and ov_language and stay fixed afterwards.
struct OeState {
    int32_t mode = -1;          // -1 undecided, 1 handheld, 0 docked
    const char* language = nullptr;
    PlatOnce language_once;
    // 1 is in focus and 2 is out of focus; it starts at 1, so the game sees itself focused until
    // the window reports otherwise.
    int32_t focus_state = 1;
    PlatMutex lock;             // ring and balance
    PlatCond message_cv;
    uint32_t messages[OE_RING_SIZE];
    // Free-running counters, reduced modulo the ring size only when a slot is accessed. tail -
    // head is the number waiting: head 30 and tail 34 mean four messages, in slots 30, 31, 0 and
    // 1. Unsigned wrap-around does no harm because 32 divides 2^32.
    uint32_t head = 0, tail = 0;
    float balance[2] = {1.0f, 1.0f};
    PlatMutex event_lock;       // creation of the notification event
    // Guest address of the event block, zero until the game first asks for it; written once under
    // event_lock but read without that lock by oe_push_message.
    uint64_t event = 0;
    int32_t focus_mode = 0;
    int32_t notify_resume = 0, notify_mode = 0, notify_perf = 0;
    uint64_t start_ticks = 0;
};
OeState O;

// The start tick is noted as the process starts, before any game code runs.
[[gnu::constructor]] void note_start_ticks() { O.start_ticks = rt_ticks(); }

// Results point at string literals like these, so they stay valid for the whole run. No code is
// longer than seven characters, which lets ov_get_desired_language pack one into eight bytes with
// a closing zero.
const char* const LANGUAGES[] = {"ja", "en-US", "fr",     "de",      "it",      "es", "ko",  "nl",
                                 "pt", "ru",    "en-GB",  "fr-CA",   "es-419", "zh-Hans", "zh-Hant", "pt-BR"};

// The comparison is case-sensitive, so switch_language brings the language to lower case and the
// region to upper case first.
int one_of(const char* s, std::initializer_list<const char*> set) {
    for (const char* x : set)
        if (strcmp(s, x) == 0) return 1;
    return 0;
}

void settle_language(void*) {
    // A language of its own wins over the locale; a refused one is named and reads as the default.
    const char* locale = cfg_get("KEZ_LOCALE");
    // KEZ_LOCALE counts only while KEZ_LANG is unset and the locale is not empty; it then forces
    // the automatic path below.
    const char* v = !cfg_is_set("KEZ_LANG") && locale && *locale ? "auto" : cfg_word("KEZ_LANG");
    if (strcmp(v, "auto") != 0) {
        // These two regional spellings are accepted as aliases of the script codes; once one has
        // matched, the table search below leaves the result alone.
        if (strcmp(v, "zh-CN") == 0) O.language = "zh-Hans";
        else if (strcmp(v, "zh-TW") == 0) O.language = "zh-Hant";
        for (const char* l : LANGUAGES)
            if (!O.language && strcmp(v, l) == 0) O.language = l;
        if (!O.language) rt_fatal("KEZ_LANG '%s' is not a Switch language code (or auto)", v);
        return;
    }
    const char* tag = locale;
    // Only a null locale asks the host. An empty one skips that step and ends as en-US.
    if (!tag) tag = plat_user_locale();
    if (!tag || !*tag) tag = "en-US";
    O.language = switch_language(tag);
}

// The caller holds O.lock exclusively and has checked that the ring is not empty; neither is
// checked here.
void take_message(uint32_t* out) {
    *out = O.messages[O.head % OE_RING_SIZE];
    O.head++;
}

// ---- overrides ----

void ov_oe_initialize(Cpu* c) {
    rt_log("oe: application environment: a local host process");
    ret_x(c, 0);
}
// The game's numbering is the reverse of ov_handheld's: 0 for handheld and 1 for docked. The next
// two answers follow the same rule, so the three cannot disagree.
void ov_get_operation_mode(Cpu* c) { ret_x(c, ov_handheld() ? 0 : 1); }
void ov_get_performance_mode(Cpu* c) { ret_x(c, ov_handheld() ? 0 : 1); }
void ov_get_graphics_scale(Cpu* c) { ret_x(c, ov_handheld() ? 0 : 1); }

// Either pointer may be null, and then only the other dimension is written.
void ov_get_default_resolution(Cpu* c) {
    const int hh = ov_handheld();
    if (int32_t* w = (int32_t*)arg_p(c, 0)) *w = hh ? 1280 : 1920;
    if (int32_t* h = (int32_t*)arg_p(c, 1)) *h = hh ? 720 : 1080;
}

// The operation mode is fixed for the run and the resolution with it, so the event is only bound
// and not signalled here.
void ov_get_resolution_change_event(Cpu* c) {
    if (const uint64_t ev = arg_x(c, 0)) kern_bind_system_event(c, ev, 0);
}

void ov_get_desired_language(Cpu* c) {
    uint64_t v = 0;
    // The code travels as characters in one register, the unused bytes zero: on a little-endian
    // host "ja" becomes 0x616A.
    memcpy(&v, ov_language(), strnlen(ov_language(), 8));
    ret_x(c, v);
}

void ov_set_performance_configuration(Cpu* c) {
    // A 32-bit argument fills only the low half of its register and the upper bits are unspecified
    // on AArch64, hence the cast before the range check.
    const long long mode = (int32_t)arg_x(c, 0);
    if (mode != 0 && mode != 1) rt_fatal("nn::oe::SetPerformanceConfiguration: invalid mode %lld", mode);
    rt_log("oe: performance request mode %lld configuration %#x: the host OS schedules the CPU", mode,
           (unsigned)arg_x(c, 1));
}

// The mode is checked but has no further effect.
void ov_set_cpu_boost_mode(Cpu* c) {
    const long long mode = (int32_t)arg_x(c, 0);
    if (mode < 0 || mode > 2) rt_fatal("nn::oe::SetCpuBoostMode: unknown mode %lld", mode);
}

void ov_set_focus_handling_mode(Cpu* c) {
    const long long mode = (int32_t)arg_x(c, 0);
    if (mode < 0 || mode > 3) rt_fatal("nn::oe::SetFocusHandlingMode: unknown mode %lld", mode);
    __atomic_store_n(&O.focus_mode, (int32_t)mode, __ATOMIC_RELAXED);
    // x[30] holds the return address; AArch64 instructions are four bytes long, so subtracting 4
    // names the call itself.
    if (rt_config()->boot) rt_boot_event("checkpoint", c, "SetFocusHandlingMode");
    else rt_log("oe: focus handling mode %lld from %s", mode, ldr_describe_text(c->x[30] - 4).s);
}

// The acquire load pairs with the release store in oe_set_focus.
void ov_get_focus_state(Cpu* c) { ret_x(c, (uint32_t)__atomic_load_n(&O.focus_state, __ATOMIC_ACQUIRE)); }

void ov_set_resume_notification(Cpu* c) { __atomic_store_n(&O.notify_resume, (int32_t)(arg_x(c, 0) & 1), __ATOMIC_RELAXED); }
void ov_set_mode_notification(Cpu* c) { __atomic_store_n(&O.notify_mode, (int32_t)(arg_x(c, 0) & 1), __ATOMIC_RELAXED); }
void ov_set_perf_notification(Cpu* c) { __atomic_store_n(&O.notify_perf, (int32_t)(arg_x(c, 0) & 1), __ATOMIC_RELAXED); }

// Creates the event block on the first request and returns the same address afterwards; event_lock
// keeps two first callers from allocating two blocks.
void ov_get_notification_event(Cpu* c) {
    plat_mutex_lock(&O.event_lock);
    if (!O.event) {
        void* p = mem_kernel_alloc(256, 16);
        if (!p) rt_fatal("nn::oe::GetNotificationMessageEvent: no kernel memory");
        memset(p, 0, 256);
        // The release store publishes the block only after it has been zeroed, since
        // oe_push_message may pick up the address without event_lock.
        __atomic_store_n(&O.event, (uint64_t)(uintptr_t)p, __ATOMIC_RELEASE);
    }
    const uint64_t ev = O.event;
    plat_mutex_unlock(&O.event_lock);
    kern_bind_system_event(c, ev, 1);
    // Messages pushed before the event existed found O.event zero and signalled nothing, so a
    // backlog is announced here.
    if (oe_pending_messages()) kern_signal_system_event(ev);
    ret_x(c, ev);
}

void ov_try_pop_message(Cpu* c) {
    uint32_t* out = (uint32_t*)arg_p(c, 0);
    plat_mutex_lock(&O.lock);
    uint64_t got = 0;
    if (O.tail != O.head) {
        uint32_t m;
        take_message(&m);
        // With a null pointer the message is still consumed and the call still reports success.
        if (out) *out = m;
        got = 1;
    }
    plat_mutex_unlock(&O.lock);
    ret_x(c, got);
}

void ov_pop_message(Cpu* c) {
    // The wait may last indefinitely, so it is bracketed by kern_core_away and kern_core_back; the
    // second comes after the unlock, so O.lock is not held during it.
    int away = kern_core_away();
    plat_mutex_lock(&O.lock);
    while (O.tail == O.head) plat_cond_wait(&O.message_cv, &O.lock);
    uint32_t m;
    take_message(&m);
    plat_mutex_unlock(&O.lock);
    kern_core_back(&away);
    ret_x(c, m);
}

void ov_get_volume_balance(Cpu* c) {
    // Both values are copied under one lock, so the pair belongs to a single Set call, and guest
    // memory is written only after the lock is released.
    plat_mutex_lock_shared(&O.lock);
    const float l = O.balance[0], r = O.balance[1];
    plat_mutex_unlock_shared(&O.lock);
    if (float* p = (float*)arg_p(c, 0)) *p = l;
    if (float* p = (float*)arg_p(c, 1)) *p = r;
}

void ov_set_volume_balance(Cpu* c) {
    const float l = arg_s(c, 0), r = arg_s(c, 1);
    // Written so that a NaN fails too.
    if (!(l >= 0.0f && l <= 1.0f && r >= 0.0f && r <= 1.0f))
        rt_fatal("nn::oe::SetExpectedVolumeBalance: balance %g/%g out of range", (double)l, (double)r);
    plat_mutex_lock(&O.lock);
    O.balance[0] = l;
    O.balance[1] = r;
    plat_mutex_unlock(&O.lock);
}

void ov_total_active_time(Cpu* c) { ret_x(c, (rt_ticks() - O.start_ticks) * 32); }

void ov_finish_startup_logo(Cpu*) { rt_log("oe: the game finished its startup logo"); }

void ov_try_pop_launch_parameter(Cpu* c) {
    // A size of zero and a false result tell the game that there is no launch parameter; the other
    // arguments are left untouched.
    if (uint64_t* size = (uint64_t*)arg_p(c, 0)) *size = 0;
    ret_x(c, 0);
}

// Going through int64_t sign-extends -1 across the whole register, so it reads as -1 at either
// width.
void ov_previous_program_index(Cpu* c) { ret_x(c, (uint64_t)(int64_t)-1); }
void ov_applet_resource_user_id(Cpu* c) { ret_x(c, 1); }

void ov_get_display_version(Cpu* c) {
    if (char* p = (char*)arg_p(c, 0)) {
        // All 16 bytes are cleared first, so the text ends in a zero and no stale guest bytes
        // remain behind it.
        memset(p, 0, 16);
        memcpy(p, "1.1.1", 5);
    }
}

void ov_get_pseudo_device_id(Cpu* c) {
    // The literal is exactly 16 characters long, so the copy fills the identifier and leaves out
    // the terminating zero.
    if (void* p = arg_p(c, 0)) memcpy(p, "kez-vantor-host1", 16);
}

}  // namespace

int ov_handheld() {
    const int32_t m = __atomic_load_n(&O.mode, __ATOMIC_ACQUIRE);
    if (m >= 0) return m;
    // A refused value is named by the reader and reads as docked, the default.
    const int32_t want = strcmp(cfg_word("KEZ_OPERATION_MODE"), "handheld") == 0;
    int32_t expected = -1;
    // Threads may arrive here together, but only the one that replaces -1 logs the mode.
    if (__atomic_compare_exchange_n(&O.mode, &expected, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        rt_log("oe: operation mode reported to the game: %s",
               want ? "handheld (performance normal)" : "docked (performance boost)");
        return want;
    }
    // A failed exchange has stored the winning thread's value in expected, so the losers return
    // the same mode.
    return expected;
}

const char* ov_language() {
    plat_once(&O.language_once, settle_language, nullptr);
    return O.language;
}

// Splits the tag at '-' or '_' into language, script and region, then picks the nearest console
// code. "zh-Hant-HK" gives zh, Hant and HK, hence zh-Hant; "pt_PT" gives pt.
const char* switch_language(const char* tag) {
    char lang[8] = {}, region[4] = {}, script[5] = {};
    int numeric = 0;
    size_t n = strcspn(tag, "-_");
    // Seven characters leave room for the terminator. A longer or empty language leaves lang
    // empty, which falls through to en-US.
    if (n >= 1 && n <= 7)
        for (size_t i = 0; i < n; ++i) lang[i] = (char)tolower((unsigned char)tag[i]);
    const char* p = tag + n;
    for (int part = 0; *p; ++part) {
        while (*p == '-' || *p == '_') ++p;
        const size_t len = strcspn(p, "-_");
        // Reached when the tag ends in a separator.
        if (len == 0) break;
        // A later region replaces an earlier one, so the numeric flag is reset as well.
        if (len == 2 && isalpha((unsigned char)p[0]) && isalpha((unsigned char)p[1])) {
            region[0] = (char)toupper((unsigned char)p[0]);
            region[1] = (char)toupper((unsigned char)p[1]);
            region[2] = 0;
            numeric = 0;
        } else if (len == 3 && isdigit((unsigned char)p[0])) {
            // An area number such as 419. The copy leaves region[3] zero, and numeric keeps it
            // from matching any country list, so "es-419" counts as having a region other than ES.
            memcpy(region, p, 3);
            numeric = 1;
        } else if (len == 4 && part == 0) {
            // A script counts only directly after the language, where part is still 0.
            script[0] = (char)toupper((unsigned char)p[0]);
            for (int i = 1; i < 4; ++i) script[i] = (char)tolower((unsigned char)p[i]);
        }
        p += len;
    }
    const int has_region = region[0] != 0;
    auto region_is = [&](std::initializer_list<const char*> set) { return has_region && !numeric && one_of(region, set); };
    if (one_of(lang, {"ja", "de", "it", "nl", "ru", "ko"})) {
        // The table's own string is returned because lang is a local buffer that ends with this
        // call.
        for (const char* l : LANGUAGES)
            if (strcmp(l, lang) == 0) return l;
    }
    // Without a region Portuguese means Portugal; a region other than PT, as in "pt-AO", gives
    // pt-BR. Spanish below works alike, "es-MX" giving es-419.
    if (strcmp(lang, "pt") == 0) return !has_region || region_is({"PT"}) ? "pt" : "pt-BR";
    if (strcmp(lang, "fr") == 0) return region_is({"CA"}) ? "fr-CA" : "fr";
    if (strcmp(lang, "es") == 0) return !has_region || region_is({"ES"}) ? "es" : "es-419";
    if (strcmp(lang, "zh") == 0)
        return strcmp(script, "Hant") == 0 || region_is({"TW", "HK", "MO"}) ? "zh-Hant" : "zh-Hans";
    if (strcmp(lang, "en") == 0) return region_is({"GB", "IE", "AU", "NZ"}) ? "en-GB" : "en-US";
    return "en-US";
}

void oe_set_focus(int in_focus) {
    int32_t s = 1;
    // With KEZ_ASSUME_FOCUS on, losing the window's focus still reads as in focus.
    if (!in_focus) s = cfg_on("KEZ_ASSUME_FOCUS") ? 1 : 2;
    __atomic_store_n(&O.focus_state, s, __ATOMIC_RELEASE);
}

void oe_push_message(uint32_t message) {
    plat_mutex_lock(&O.lock);
    // A ring already holding 32 messages keeps the old ones and loses the new one, yet the event
    // below is signalled all the same.
    if (O.tail - O.head < OE_RING_SIZE) {
        O.messages[O.tail % OE_RING_SIZE] = message;
        O.tail++;
        // All waiters wake, but each rechecks the ring under the lock, so one takes the message
        // and the others sleep again.
        plat_cond_broadcast(&O.message_cv);
    }
    plat_mutex_unlock(&O.lock);
    // Read after the message is queued, so a game woken by the event finds it in the ring.
    const uint64_t ev = __atomic_load_n(&O.event, __ATOMIC_ACQUIRE);
    if (ev) kern_signal_system_event(ev);
}

uint32_t oe_pending_messages() {
    plat_mutex_lock_shared(&O.lock);
    const uint32_t n = O.tail - O.head;
    plat_mutex_unlock_shared(&O.lock);
    return n;
}

// The keys are Itanium-mangled names, so parameter types are part of the match: a final "Ev" means
// no parameters, "Eb" one bool.
RT_OVERRIDE("_ZN2nn2oe10InitializeEv", ov_oe_initialize);
RT_OVERRIDE("_ZN2nn2oe16GetOperationModeEv", ov_get_operation_mode);
RT_OVERRIDE("_ZN2nn2oe18GetPerformanceModeEv", ov_get_performance_mode);
RT_OVERRIDE("_ZN2nn2oe23GetCurrentGraphicsScaleEv", ov_get_graphics_scale);
RT_OVERRIDE("_ZN2nn2oe27GetDefaultDisplayResolutionEPiS1_", ov_get_default_resolution);
RT_OVERRIDE("_ZN2nn2oe38GetDefaultDisplayResolutionChangeEventEPNS_2os11SystemEventE", ov_get_resolution_change_event);
RT_OVERRIDE("_ZN2nn2oe42SetGraphicsScaleChangedNotificationEnabledEb", nothing);
RT_OVERRIDE("_ZN2nn2oe18GetDesiredLanguageEv", ov_get_desired_language);
RT_OVERRIDE("_ZN2nn2oe27SetPerformanceConfigurationENS0_15PerformanceModeEi", ov_set_performance_configuration);
RT_OVERRIDE("_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE", ov_set_cpu_boost_mode);
RT_OVERRIDE("_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE", ov_set_focus_handling_mode);
RT_OVERRIDE("_ZN2nn2oe20GetCurrentFocusStateEv", ov_get_focus_state);
RT_OVERRIDE("_ZN2nn2oe28SetResumeNotificationEnabledEb", ov_set_resume_notification);
RT_OVERRIDE("_ZN2nn2oe42SetOperationModeChangedNotificationEnabledEb", ov_set_mode_notification);
RT_OVERRIDE("_ZN2nn2oe44SetPerformanceModeChangedNotificationEnabledEb", ov_set_perf_notification);
RT_OVERRIDE("_ZN2nn2oe27GetNotificationMessageEventEv", ov_get_notification_event);
RT_OVERRIDE("_ZN2nn2oe25TryPopNotificationMessageEPj", ov_try_pop_message);
RT_OVERRIDE("_ZN2nn2oe22PopNotificationMessageEv", ov_pop_message);
RT_OVERRIDE("_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_", ov_get_volume_balance);
RT_OVERRIDE("_ZN2nn2oe24SetExpectedVolumeBalanceEff", ov_set_volume_balance);
RT_OVERRIDE("_ZN2nn2oe25GetProgramTotalActiveTimeEv", ov_total_active_time);
RT_OVERRIDE("_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb", nothing);
RT_OVERRIDE("_ZN2nn2oe44SetUserInactivityDetectionTimeExtendedUnsafeEb", nothing);
RT_OVERRIDE("_ZN2nn2oe31EnterExitRequestHandlingSectionEv", nothing);
RT_OVERRIDE("_ZN2nn2oe31LeaveExitRequestHandlingSectionEv", nothing);
RT_OVERRIDE("_ZN2nn2oe40SendServerMaintenanceOverlayNotificationENS_4time9PosixTimeES2_", nothing);
RT_OVERRIDE("_ZN2nn2oe17FinishStartupLogoEv", ov_finish_startup_logo);
RT_OVERRIDE("_ZN2nn2oe21TryPopLaunchParameterEPmPvm", ov_try_pop_launch_parameter);
RT_OVERRIDE("_ZN2nn6applet23GetPreviousProgramIndexEv", ov_previous_program_index);
// The same query exists in two namespaces and gets one answer.
RT_OVERRIDE("_ZN2nn2am23GetAppletResourceUserIdEv", ov_applet_resource_user_id);
RT_OVERRIDE("_ZN2nn6applet23GetAppletResourceUserIdEv", ov_applet_resource_user_id);
RT_OVERRIDE("_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE", ov_get_display_version);
RT_OVERRIDE("_ZN2nn2oe17GetPseudoDeviceIdEPNS_4util4UuidE", ov_get_pseudo_device_id);
