// The console's network services answered offline: friends and the network-service account,
// secure sockets, the service directory, stream play and the network clock, the error and keyboard
// applets, play reports, add-on content, parental controls and diagnostics; the observers of the
// game's start-up functions and two memory functions; the cryptographic random source.
//
// Events are guest SystemEventType objects in kernel memory, each made once under its mutex and
// bound with manual clear whenever it is handed out (binding runs guest code, so never under a
// host lock). The profile picture is encoded once. Nothing here blocks.
#include "services/ov_offline.h"

#include <cstdlib>
#include <cstring>

#include <stb_image_write.h>

#include "core/host.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "services/ov_ldn.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

// Answers SDK calls as a console without online services would, mostly with a fixed result and
// cleared outputs so that the game takes its offline path. Asynchronous calls finish at once:
// their event is signalled or their done flag set, and asking for the result then reports
// unavailable. Events the game may wait on come from a few static slots, filled on first use and
// bound again each time they are handed out. The observers differ from the rest in that they run
// the original function and only log around it.
struct ClockTask {
    uint64_t task;
    uint64_t event;
};

// One static object, so it starts zeroed: an event address of 0 means not made yet, and the null
// picture is a valid start for realloc.
struct Offline {
    // One lock covers both events in the next row, as it is held only while a slot is filled.
    PlatMutex friends_lock;
    uint64_t friends_event, invitation_event;
    PlatMutex stream_lock;
    uint64_t stream_event;
    PlatMutex task_lock;
    // Maps the guest address of a task object to its event. A task of 0 marks a free entry, and
    // entries in use are not released.
    ClockTask tasks[OFFLINE_CLOCK_TASKS];
    // Changed atomically, without a lock.
    int64_t reports;
    PlatOnce picture_once;
    uint8_t* picture;
    uint64_t picture_size;
};
Offline F;

// Returns the host pointer as the address the guest uses. The memory is never given back, because
// the game may keep the address for as long as it runs.
uint64_t new_event(uint64_t size) {
    void* p = mem_kernel_alloc(size, 16);
    if (!p) rt_fatal("offline: no kernel memory for an event");
    return (uint64_t)(uintptr_t)p;
}

// Makes *slot once under lock, binds it with manual clear and returns it.
uint64_t event_of(Cpu* c, PlatMutex* lock, uint64_t* slot, uint64_t size) {
    // The lock makes two threads that arrive together share one event. The address is copied out
    // first, so binding, which runs guest code, happens after the unlock.
    plat_mutex_lock(lock);
    if (!*slot) *slot = new_event(size);
    const uint64_t ev = *slot;
    plat_mutex_unlock(lock);
    kern_bind_system_event(c, ev, 0);
    return ev;
}

// Called by the JPEG writer once per chunk of output, so each call appends to what is already
// there. The first call grows a null pointer, which realloc treats as a plain allocation. It needs
// no lock because it runs inside the once guard.
void grow(void* ctx, void* data, int size) {
    Offline* f = (Offline*)ctx;
    uint8_t* p = (uint8_t*)realloc(f->picture, f->picture_size + (uint64_t)size);
    if (!p) rt_fatal("account: no memory for the profile picture");
    memcpy(p + f->picture_size, data, (size_t)size);
    f->picture = p;
    f->picture_size += (uint64_t)size;
}

void make_picture(void*) {
    const int side = 256;
    // Three bytes a pixel: 256 * 256 * 3 is 196608 bytes, filled below with one plain blue.
    uint8_t* rgb = (uint8_t*)malloc((size_t)side * side * 3);
    if (!rgb) rt_fatal("account: no memory for the profile picture");
    for (int i = 0; i < side * side; ++i) {
        rgb[3 * i] = 0x20;
        rgb[3 * i + 1] = 0x60;
        rgb[3 * i + 2] = 0xE0;
    }
    // An empty result counts as failure too, so once this returns the picture pointer is not null.
    // Only the raw pixels are freed; the encoded picture is kept.
    if (!stbi_write_jpg_to_func(grow, &F, side, side, 3, rgb, 90) || !F.picture_size)
        rt_fatal("account: the profile picture could not be made");
    free(rgb);
}

// ---- friends and the network-service account ----

void ov_friend_list(Cpu* c) {
    // The count is cleared although the call fails, so a game that ignores the result still sees
    // an empty list.
    if (int32_t* n = (int32_t*)arg_p(c, 0)) *n = 0;
    ret_x(c, OFFLINE_UNAVAILABLE);
}

// The event is real and can be waited on, but nothing here signals it, so no friend notification
// arrives.
void ov_friends_event(Cpu* c) { ret_x(c, event_of(c, &F.friends_lock, &F.friends_event, 256)); }
void ov_invitation_event(Cpu* c) { ret_x(c, event_of(c, &F.friends_lock, &F.invitation_event, 256)); }

void ov_load_profile_image(Cpu* c) {
    uint64_t size;
    const uint8_t* jpeg = offline_profile_picture(&size);
    // Copies no more than the buffer holds, while the size reported below is always the full one.
    // With a 1000-byte buffer and a 3000-byte picture, 1000 bytes are copied and 3000 is reported.
    // A null buffer just asks for the size.
    if (uint8_t* buf = (uint8_t*)arg_p(c, 1)) memcpy(buf, jpeg, arg_x(c, 2) < size ? arg_x(c, 2) : size);
    if (uint64_t* out = (uint64_t*)arg_p(c, 0)) *out = size;
    ret_x(c, 0);
}

// The call succeeds and the answer is no: the flag is written as 0, which tells the game that no
// network-service account is available.
void ov_false_ok(Cpu* c) {
    if (uint8_t* b = (uint8_t*)arg_p(c, 0)) *b = 0;
    ret_x(c, 0);
}

void ov_token_cache(Cpu* c) {
    // A token length of 0 goes with the failure, and the token buffer itself is left alone.
    if (uint64_t* n = (uint64_t*)arg_p(c, 0)) *n = 0;
    ret_x(c, OFFLINE_UNAVAILABLE);
}

void ov_async_system_event(Cpu* c) {
    // x0 is the context, so the event is in x1. Signalling it at once ends a wait for the
    // operation; the game then reads its outcome, which is bound to unavailable.
    if (const uint64_t ev = arg_x(c, 1)) kern_signal_system_event(ev);
    ret_x(c, 0);
}

void ov_async_has_done(Cpu* c) {
    // Reports done on the first query, so a game that polls instead of waiting on the event does
    // not loop.
    if (uint8_t* b = (uint8_t*)arg_p(c, 1)) *b = 1;
    ret_x(c, 0);
}

// ---- secure sockets, service directory, stream play ----

// Context::ImportClientPki, ImportServerPki, ImportCrl: the store identifier (x1) reads 0.
void ov_ssl_import(Cpu* c) {
    if (uint64_t* id = (uint64_t*)arg_p(c, 1)) *id = 0;
    ret_x(c, OFFLINE_UNAVAILABLE);
}

// Clears a 64-bit output, whereas the size call after it writes only 32 bits. Mixing up the two
// would overwrite whatever lies behind the game's variable.
void ov_ssl_certificates(Cpu* c) {
    if (uint64_t* out = (uint64_t*)arg_p(c, 0)) *out = 0;
    ret_x(c, OFFLINE_UNAVAILABLE);
}

void ov_ssl_certificate_size(Cpu* c) {
    if (uint32_t* size = (uint32_t*)arg_p(c, 0)) *size = 0;
    ret_x(c, OFFLINE_UNAVAILABLE);
}

// A fixed size, so a game that allocates the memory before initialising gets a usable number.
void ov_stream_memory_size(Cpu* c) { ret_x(c, OFFLINE_STREAM_MEMORY); }

void ov_environment_identifier(Cpu* c) {
    if (char* p = (char*)arg_p(c, 0)) {
        // The whole 8-byte field is cleared first, which leaves the three characters
        // zero-terminated and no old bytes behind them.
        memset(p, 0, 8);
        memcpy(p, "lp1", 3);
    }
    ret_x(c, 0);
}

// Made like the friends events, but with its own lock and a size of 128 bytes.
void ov_stream_event(Cpu* c) { ret_x(c, event_of(c, &F.stream_lock, &F.stream_event, 128)); }

void ov_stream_state(Cpu* c) {
    if (int32_t* p = (int32_t*)arg_p(c, 0)) *p = 0;
    ret_x(c, 0);
}

// ---- time and the network clock ----

void ov_location_name(Cpu* c) {
    if (char* p = (char*)arg_p(c, 0)) {
        // Clears all 36 bytes of the name before writing, so the text ends in zeros. The device is
        // always placed in UTC.
        memset(p, 0, 36);
        memcpy(p, "UTC", 3);
    }
    ret_x(c, 0);
}

void ov_task_initialize(Cpu* c) {
    // Makes and binds the event early; the address is not needed here. The clear mode the game
    // passes in x1 is not read, since events here are bound with manual clear.
    offline_task_event(c, arg_x(c, 0));
    ret_x(c, 0);
}

// Gives the same event for the same task object on each call, and makes it if the game did not
// call Initialize first.
void ov_task_finish_event(Cpu* c) { ret_x(c, offline_task_event(c, arg_x(c, 0))); }

void ov_task_start(Cpu* c) {
    // The task is over as soon as it starts: its event is signalled here, and the result call then
    // reports unavailable.
    kern_signal_system_event(offline_task_event(c, arg_x(c, 0)));
    ret_x(c, 0);
}

// ---- applets, reports and other services ----

void ov_show_error(Cpu* c) {
    const uint32_t r = (uint32_t)arg_x(c, 0);
    // Splits the result the way the console shows it: the low 9 bits are the module, shown plus
    // 2000, and the next 13 the description. Result 674 has module 162 and description 1, so it
    // reads 2162-0001. x30 holds the return address, and 4 less is the call instruction in the
    // game.
    rt_log("err: game error dialog %04u-%04u (result %#x) from %s", 2000 + (r & 0x1FF), (r >> 9) & 0x1FFF, r,
           ldr_describe_text(c->x[30] - 4).s);
}

void ov_show_error_variant(Cpu*) { rt_log("[RED] err: the game asks to show an error (ErrorResultVariant)"); }
void ov_error_context(Cpu*) { rt_log("err: error contexts stay local"); }

void ov_show_keyboard(Cpu* c) {
    // Returns cancelled at once, as if the player had closed the keyboard, and leaves the text
    // output unwritten.
    rt_log("[RED] swkbd: the game opens the software keyboard; the host cancels it");
    ret_x(c, OFFLINE_KEYBOARD_CANCELLED);
}

void ov_play_report_save(Cpu* c) {
    const int64_t n = __atomic_add_fetch(&F.reports, 1, __ATOMIC_RELAXED);
    // Logs reports 1, 101, 201 and so on. Testing the value returned by the atomic add, not the
    // field, means each number is seen by one thread only.
    if (n % 100 == 1) rt_log("prepo: play report kept local (not sent), %lld so far", (long long)n);
    ret_x(c, 0);
}

void ov_aoc_initialize(Cpu*) { rt_log("aoc: no add-on content"); }

void ov_aoc_list(Cpu* c) {
    const int32_t offset = (int32_t)arg_x(c, 1), count = (int32_t)arg_x(c, 2);
    // A negative range points to a bad argument and stops the program with both numbers. Otherwise
    // the list is empty: 0 entries, and the output array is not written.
    if (offset < 0 || count < 0) rt_fatal("aoc: ListAddOnContent range %d+%d", offset, count);
    ret_x(c, 0);
}

void ov_pctl_initialize(Cpu*) { rt_log("pctl: no parental controls"); }

void ov_abort(Cpu* c) {
    // Names the game code that asked for the abort, found from the return address as in
    // ov_show_error.
    rt_fatal("nn::diag::AbortImpl() from %s: the game aborted", ldr_describe_text(c->x[30] - 4).s);
}

void ov_abort_result(Cpu* c) {
    const uint32_t* r = (const uint32_t*)arg_p(c, 0);
    // The result is passed by pointer; a null one is shown as 0.
    rt_fatal("nn::diag::AbortImpl(Result %#x) from %s: the game aborted", r ? *r : 0u,
             ldr_describe_text(c->x[30] - 4).s);
}

void ov_diag_startup(Cpu*) { rt_log("diag: host diagnostics"); }
void ov_abort_observer(Cpu*) { rt_log("diag: the host crash reporter observes aborts"); }

void ov_random_bytes(Cpu* c) {
    uint8_t* p = (uint8_t*)arg_p(c, 0);
    // A failure stops the program, because returning would leave the game using a buffer that was
    // not filled with random bytes.
    if (p && !offline_random_fill(p, arg_x(c, 1))) rt_fatal("crypto: getrandom failed");
}

// ---- observers ----

template <const char* NAME>
void obs_enter_return(Cpu* c) {
    // An ENTER without its RETURN in the log shows that the start-up function has not come back,
    // which narrows down where a start hangs or ends.
    rt_log("ENTER %s", NAME);
    rt_original(c);
    rt_log("RETURN %s", NAME);
}

// Named arrays, because C++ does not accept a string literal as a template argument for a const
// char pointer.
constexpr char OS_INITIALIZE[] = "nnosInitialize";
constexpr char INIT_SDK_MODULE[] = "nninitInitializeSdkModule";
constexpr char INIT_STARTUP[] = "nninitStartup";
constexpr char NN_MAIN[] = "nnMain";

void obs_allocate_address_region(Cpu* c) {
    // Arguments are read before the original runs, since it uses the same registers and puts its
    // result in x0.
    uint64_t* out = (uint64_t*)arg_p(c, 0);
    const uint64_t size = arg_x(c, 1);
    const uint32_t r = (uint32_t)rt_original(c);
    // The output is followed only after success and only if it is not null; otherwise the log
    // shows address 0.
    if (rt_trace & RT_TRACE_HOST)
        rt_log("AllocateAddressRegion size %#llx result %#x address %#llx", (unsigned long long)size, r,
               (unsigned long long)(r == 0 && out ? *out : 0));
}

void obs_allocate_memory_pages(Cpu* c) {
    const uint64_t addr = arg_x(c, 0), size = arg_x(c, 1);
    // The original's result is left in place for the game; this copy is only for the trace.
    const uint32_t r = (uint32_t)rt_original(c);
    if (rt_trace & RT_TRACE_HOST)
        rt_log("AllocateMemoryPages address %#llx size %#llx result %#x", (unsigned long long)addr,
               (unsigned long long)size, r);
}

}  // namespace

uint64_t offline_task_event(Cpu* c, uint64_t task) {
    plat_mutex_lock(&F.task_lock);
    ClockTask* slot = nullptr;
    // Looks through the whole table for the task before the next loop takes a free entry. Done in
    // a single loop, a free entry ahead of the match could give the same task a second event.
    for (ClockTask& t : F.tasks)
        if (t.task == task) slot = &t;
    for (ClockTask& t : F.tasks)
        if (!slot && !t.task) slot = &t;
    // The table has a fixed size and its entries are not released, so running out stops the
    // program instead of handing out another task's event.
    if (!slot) rt_fatal("time: more than %d network clock tasks", OFFLINE_CLOCK_TASKS);
    if (!slot->task) {
        // Runs only for a newly taken entry. A later task object at the same guest address finds
        // the entry again and shares its event.
        slot->event = new_event(128);
        slot->task = task;
    }
    const uint64_t ev = slot->event;
    plat_mutex_unlock(&F.task_lock);
    // Done after the unlock for the same reason as in event_of: binding runs guest code.
    kern_bind_system_event(c, ev, 0);
    return ev;
}

const uint8_t* offline_profile_picture(uint64_t* size) {
    // The encoding happens on the first call only. The bytes belong to this module and stay valid,
    // so callers must copy them and not free them.
    plat_once(&F.picture_once, make_picture, nullptr);
    *size = F.picture_size;
    return F.picture;
}

int offline_random_fill(uint8_t* p, uint64_t n) {
    // The whole count, in steps the host takes at once.
    while (n) {
        // Steps are at most 16 MiB: a request for 40 MiB runs as 16, 16 and 8. A count of 0
        // succeeds without asking the host.
        const uint64_t step = n < (1u << 24) ? n : (1u << 24);
        // Returns 0 on the first failing step, with earlier steps already written, so a caller
        // must not use the buffer then.
        if (!plat_random(p, (size_t)step)) return 0;
        p += step;
        n -= step;
    }
    return 1;
}

// Friends and the network-service account.
RT_OVERRIDE("_ZN2nn7friends10InitializeEv", nothing);
// C1 and C2 are the two constructor forms of the C++ ABI, and D1 and D2 the destructor forms;
// either may be called, so both are bound. The object's memory is not touched.
RT_OVERRIDE("_ZN2nn7friends17NotificationQueueC1Ev", nothing);
RT_OVERRIDE("_ZN2nn7friends17NotificationQueueC2Ev", nothing);
RT_OVERRIDE("_ZN2nn7friends17NotificationQueueD1Ev", nothing);
RT_OVERRIDE("_ZN2nn7friends17NotificationQueueD2Ev", nothing);
RT_OVERRIDE("_ZN2nn7friends17NotificationQueue8FinalizeEv", nothing);
// The context needs no contents because the answers of its methods do not depend on it.
RT_OVERRIDE("_ZN2nn7account12AsyncContextC1Ev", nothing);
RT_OVERRIDE("_ZN2nn7account12AsyncContextC2Ev", nothing);
RT_OVERRIDE("_ZN2nn7account12AsyncContextD1Ev", nothing);
RT_OVERRIDE("_ZN2nn7account12AsyncContextD2Ev", nothing);
// Move assignment returns its own object. Since nothing is written, x0 still holds that object's
// address, which is the right return value.
RT_OVERRIDE("_ZN2nn7account12AsyncContextaSEOS1_", nothing);
RT_OVERRIDE("_ZN2nn7friends13GetFriendListEPiPNS0_6FriendERKNS_7account3UidEiiRKNS0_12FriendFilterE", ov_friend_list);
// The outcome the game reads after ov_async_system_event or ov_async_has_done has told it that the
// operation is over.
RT_OVERRIDE("_ZN2nn7account12AsyncContext9GetResultEv", unavailable);
RT_OVERRIDE("_ZN2nn7friends17NotificationQueue14GetSystemEventEv", ov_friends_event);
RT_OVERRIDE("_ZN2nn7friends36GetFriendInvitationNotificationEventEv", ov_invitation_event);
RT_OVERRIDE("_ZN2nn7account12AsyncContext6CancelEv", ok);
RT_OVERRIDE("_ZN2nn7account16LoadProfileImageEPmPvmRKNS0_3UidE", ov_load_profile_image);
RT_OVERRIDE("_ZN2nn7account32IsNetworkServiceAccountAvailableEPbRKNS0_10UserHandleE", ov_false_ok);
RT_OVERRIDE("_ZN2nn7account37LoadNetworkServiceAccountIdTokenCacheEPmPcmRKNS0_10UserHandleE", ov_token_cache);
RT_OVERRIDE("_ZN2nn7account12AsyncContext14GetSystemEventEPNS_2os11SystemEventE", ov_async_system_event);
RT_OVERRIDE("_ZN2nn7account12AsyncContext7HasDoneEPb", ov_async_has_done);
// The operation is refused when it is started, so the game has no pending work to wait for.
RT_OVERRIDE_NAMED("nn::account::EnsureNetworkServiceAccountAvailable", unavailable);
RT_OVERRIDE_NAMED("nn::account::EnsureNetworkServiceAccountIdTokenCacheAsync", unavailable);
RT_OVERRIDE_NAMED("nn::account::GetNetworkServiceAccountId", unavailable);
RT_OVERRIDE_NAMED("nn::friends::AddPlayHistory", unavailable);
RT_OVERRIDE_NAMED("nn::friends::DeclareOpenOnlinePlaySession", unavailable);
RT_OVERRIDE_NAMED("nn::friends::DeclareCloseOnlinePlaySession", unavailable);
RT_OVERRIDE_NAMED("nn::friends::GetPlayHistoryRegistrationKey", unavailable);
RT_OVERRIDE_NAMED("nn::friends::NotificationQueue::Initialize", unavailable);
RT_OVERRIDE_NAMED("nn::friends::NotificationQueue::Pop", unavailable);
RT_OVERRIDE_NAMED("nn::friends::StartFriendInvitation", unavailable);
RT_OVERRIDE_NAMED("nn::friends::UpdateFriendInfo", unavailable);
RT_OVERRIDE_NAMED("nn::friends::TryPopFriendInvitationNotificationInfo", ok);
// Service directory and stream play.
RT_OVERRIDE("_ZN2nn3nsd24GetEnvironmentIdentifierEPNS0_21EnvironmentIdentifierE", ov_environment_identifier);
RT_OVERRIDE("_ZN2nn3nsd9ResolveExEPNS0_4FqdnERKS1_", unavailable);
RT_OVERRIDE("_ZN2nn10streamplay30GetConnectionStateChangedEventEv", ov_stream_event);
RT_OVERRIDE("_ZN2nn10streamplay18GetConnectionStateEPNS0_15ConnectionStateE", ov_stream_state);
RT_OVERRIDE("_ZN2nn10streamplay8FinalizeEv", nothing);
RT_OVERRIDE("_ZN2nn10streamplay24CreateIndividualDisplaysEi", nothing);
RT_OVERRIDE("_ZN2nn10streamplay25DestroyIndividualDisplaysEv", nothing);
RT_OVERRIDE("_ZN2nn10streamplay12CloseSessionEv", nothing);
// Initialising succeeds, but starting a stream or opening a session is refused, so the game can
// run its set-up and then finds the feature unavailable.
RT_OVERRIDE("_ZN2nn10streamplay14StartStreamingEv", unavailable);
RT_OVERRIDE_NAMED("nn::streamplay::GetRequiredMemorySize", ov_stream_memory_size);
RT_OVERRIDE_NAMED("nn::streamplay::Initialize", ok);
RT_OVERRIDE_NAMED("nn::streamplay::SetSupportedGuestNpadStyleSet", nothing);
RT_OVERRIDE_NAMED("nn::streamplay::SetGuestNpadJoyHoldType", nothing);
RT_OVERRIDE_NAMED("nn::streamplay::SetSupportedHidFeatureSet", nothing);
RT_OVERRIDE_NAMED("nn::streamplay::OpenSessionWithMatchmakeSupport", unavailable);
RT_OVERRIDE_NAMED("nn::streamplay::WriteGuestAudioStream", unavailable);
// These queries return 0 without writing any output arrays.
RT_OVERRIDE_NAMED("nn::streamplay::GetNativeWindowHandle", zero);
RT_OVERRIDE_NAMED("nn::streamplay::GetGuestPadStyleSet", zero);
RT_OVERRIDE_NAMED("nn::streamplay::GetGuestPadStates", zero);  // all five forms
RT_OVERRIDE_NAMED("nn::streamplay::GetGuestSixAxisSensorHandles", zero);
RT_OVERRIDE_NAMED("nn::streamplay::GetGuestSixAxisSensorStates", zero);
// Secure sockets.
RT_OVERRIDE("_ZN2nn3ssl10InitializeEv", ok);
RT_OVERRIDE("_ZN2nn3ssl8FinalizeEv", ok);
RT_OVERRIDE_NAMED("nn::ssl::Context::Create", ok);
RT_OVERRIDE_NAMED("nn::ssl::Context::ImportClientPki", ov_ssl_import);
RT_OVERRIDE_NAMED("nn::ssl::Context::ImportServerPki", ov_ssl_import);
RT_OVERRIDE_NAMED("nn::ssl::Context::ImportCrl", ov_ssl_import);
RT_OVERRIDE_NAMED("nn::ssl::BuiltInManager::GetBuiltInCertificates", ov_ssl_certificates);
// The start of the parameter list is part of this name, to pick the form with an unsigned int
// output, which is what the 32-bit write in the handler expects.
RT_OVERRIDE_NAMED("nn::ssl::BuiltInManager::GetBuiltInCertificateBufSize(unsigned int*", ov_ssl_certificate_size);
// Time and the network clock.
RT_OVERRIDE("_ZN2nn4time21GetDeviceLocationNameEPNS0_12LocationNameE", ov_location_name);
RT_OVERRIDE("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask10InitializeENS_2os14EventClearModeE",
            ov_task_initialize);
RT_OVERRIDE("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv", ov_task_finish_event);
RT_OVERRIDE("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9StartTaskEv", ov_task_start);
// Read after ov_task_start has signalled the finish event.
RT_OVERRIDE("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9GetResultEv", unavailable);
RT_OVERRIDE("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev", nothing);
RT_OVERRIDE("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC2Ev", nothing);
RT_OVERRIDE("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskD1Ev", nothing);
RT_OVERRIDE("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskD2Ev", nothing);
// Answers no, in line with the clock task, which never gets network time.
RT_OVERRIDE("_ZN2nn4time26StandardNetworkSystemClock20IsAccuracySufficientEv", zero);
// Profanity filter.
RT_OVERRIDE("_ZN2nn3ngc15ProfanityFilter10InitializeEPvm", ok);
// Their outputs are not written: every word passes.
RT_OVERRIDE_NAMED("nn::ngc::ProfanityFilter::CheckProfanityWords", ok);       // all three forms
// The text to be masked is left exactly as the game supplied it.
RT_OVERRIDE_NAMED("nn::ngc::ProfanityFilter::MaskProfanityWordsInText", ok);  // all three forms
// Applets, reports, add-on content, parental controls, diagnostics, random bytes.
RT_OVERRIDE("_ZN2nn3err9ShowErrorENS_6ResultE", ov_show_error);
RT_OVERRIDE("_ZN2nn3err9ShowErrorERKNS0_18ErrorResultVariantE", ov_show_error_variant);
RT_OVERRIDE("_ZN2nn3err26InitializeContextWriterApiEv", ov_error_context);
RT_OVERRIDE("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE", ov_show_keyboard);
// Both forms, with and without a user, share one handler, as it reads no arguments.
RT_OVERRIDE("_ZN2nn5prepo10PlayReport4SaveEv", ov_play_report_save);
RT_OVERRIDE("_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE", ov_play_report_save);
RT_OVERRIDE("_ZN2nn5prepo28RequestImmediateTransmissionEv", ok);
RT_OVERRIDE_NAMED("nn::prepo::AddInternetConnectionStatus", ok);
RT_OVERRIDE("_ZN2nn3aoc10InitializeEv", ov_aoc_initialize);
RT_OVERRIDE("_ZN2nn3aoc16ListAddOnContentEPiii", ov_aoc_list);
RT_OVERRIDE("_ZN2nn4pctl10InitializeEv", ov_pctl_initialize);
RT_OVERRIDE("_ZN2nn4diag6detail9AbortImplEv", ov_abort);
RT_OVERRIDE("_ZN2nn4diag6detail9AbortImplEPKNS_6ResultE", ov_abort_result);
// Returns 0 entries, so the game's address array stays unwritten.
RT_OVERRIDE("_ZN2nn4diag12GetBacktraceEPmi", zero);
RT_OVERRIDE("nndiagStartup", ov_diag_startup);
RT_OVERRIDE("_ZN2nn4diag34InitializeApplicationAbortObserverEv", ov_abort_observer);
RT_OVERRIDE("_ZN2nn6crypto36GenerateCryptographicallyRandomBytesEPvm", ov_random_bytes);

// Observers wrap a function that still runs. A handler bound this way has to call rt_original
// itself, or the game's start-up step would be skipped.
RT_OBSERVER("nnosInitialize", obs_enter_return<OS_INITIALIZE>);
RT_OBSERVER("nninitInitializeSdkModule", obs_enter_return<INIT_SDK_MODULE>);
RT_OBSERVER("nninitStartup", obs_enter_return<INIT_STARTUP>);
RT_OBSERVER("nnMain", obs_enter_return<NN_MAIN>);
RT_OBSERVER("_ZN2nn2os21AllocateAddressRegionEPmm", obs_allocate_address_region);
RT_OBSERVER("_ZN2nn2os19AllocateMemoryPagesEmm", obs_allocate_memory_pages);
