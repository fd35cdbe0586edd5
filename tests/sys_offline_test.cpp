// The offline answers: every row's mangled name against its signature, the friends and account
// answers, the profile picture, the network-clock tasks' events on the kernel tests' guest main
// thread, the random bytes, and the fatal stops.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/hostfn.h"
#include "kern_util.h"
#include "services/ov_offline.h"
#include "override_util.h"

#include "../sample/sample_game.h"

using namespace kt;

// Its own namespace: the files of its batch compile as one source.
namespace sys_offline_test {

namespace {

// The comma expression sets both flags while the file's statics are initialised, before a test
// body runs, and leaves g_sample itself at 1. The clock task test asserts it before it calls
// setup().
const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

const char* const FRIEND_LIST = "_ZN2nn7friends13GetFriendListEPiPNS0_6FriendERKNS_7account3UidEiiRKNS0_12FriendFilterE";
const char* const PROFILE_IMAGE = "_ZN2nn7account16LoadProfileImageEPmPvmRKNS0_3UidE";
const char* const TOKEN = "_ZN2nn7account37LoadNetworkServiceAccountIdTokenCacheEPmPcmRKNS0_10UserHandleE";
const char* const NSA = "_ZN2nn7account32IsNetworkServiceAccountAvailableEPbRKNS0_10UserHandleE";
const char* const ASYNC_EVENT = "_ZN2nn7account12AsyncContext14GetSystemEventEPNS_2os11SystemEventE";
const char* const HAS_DONE = "_ZN2nn7account12AsyncContext7HasDoneEPb";
const char* const ENV_ID = "_ZN2nn3nsd24GetEnvironmentIdentifierEPNS0_21EnvironmentIdentifierE";
const char* const LOCATION = "_ZN2nn4time21GetDeviceLocationNameEPNS0_12LocationNameE";
const char* const TASK_INIT =
    "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask10InitializeENS_2os14EventClearModeE";
const char* const TASK_EVENT = "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv";
const char* const TASK_START = "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9StartTaskEv";
const char* const AOC_LIST = "_ZN2nn3aoc16ListAddOnContentEPiii";
const char* const ABORT = "_ZN2nn4diag6detail9AbortImplEv";
const char* const ABORT_RESULT = "_ZN2nn4diag6detail9AbortImplEPKNS_6ResultE";
const char* const RANDOM = "_ZN2nn6crypto36GenerateCryptographicallyRandomBytesEPvm";

// Turns a host pointer into the 64-bit integer an argument register carries. It goes through
// uintptr_t, so the cast starts from an integer of the pointer's own width; a null pointer becomes
// 0.
template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

// Runs an override directly with up to four register arguments. Those left out are 0, so
// call(FRIEND_LIST, p(&friends)) also passes null for the friend array, the user id and the
// filter. Negative ints must be cast to uint64_t by the caller, as FatalAnswers does.
uint64_t call(const char* sym, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    return call_override(sym, {a0, a1, a2, a3}, SAMPLE_MAIN_BASE + 0x210);
}

// Reads the 32-bit word at SAMPLE_SE_READABLE inside the event at ev, which the tests hand to
// poll(). The volatile read loads it afresh on each call, since code the compiler cannot see here
// fills it in. ev must be the address of an event, not 0.
uint32_t readable_of(uint64_t ev) { return *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_READABLE); }

// The rows are looked up by mangled name, so a constructor needs both C1 (complete object) and C2
// (base object), and a destructor both D1 and D2. Each pair demangles to the same text, which is
// why some signatures stand here twice.
TEST(SysOfflineRows, NamesDemangleToTheirSignatures) {
    const struct {
        const char* sym;
        const char* sig;
    } rows[] = {
        {"_ZN2nn7friends10InitializeEv", "nn::friends::Initialize()"},
        {"_ZN2nn7friends17NotificationQueueC1Ev", "nn::friends::NotificationQueue::NotificationQueue()"},
        {"_ZN2nn7friends17NotificationQueueD1Ev", "nn::friends::NotificationQueue::~NotificationQueue()"},
        {"_ZN2nn7friends17NotificationQueueC2Ev", "nn::friends::NotificationQueue::NotificationQueue()"},
        {"_ZN2nn7friends17NotificationQueueD2Ev", "nn::friends::NotificationQueue::~NotificationQueue()"},
        {"_ZN2nn7friends17NotificationQueue8FinalizeEv", "nn::friends::NotificationQueue::Finalize()"},
        {"_ZN2nn7account12AsyncContextC1Ev", "nn::account::AsyncContext::AsyncContext()"},
        {"_ZN2nn7account12AsyncContextD1Ev", "nn::account::AsyncContext::~AsyncContext()"},
        {"_ZN2nn7account12AsyncContextC2Ev", "nn::account::AsyncContext::AsyncContext()"},
        {"_ZN2nn7account12AsyncContextD2Ev", "nn::account::AsyncContext::~AsyncContext()"},
        {"_ZN2nn7account12AsyncContextaSEOS1_",
         "nn::account::AsyncContext::operator=(nn::account::AsyncContext&&)"},
        {FRIEND_LIST,
         "nn::friends::GetFriendList(int*, nn::friends::Friend*, nn::account::Uid const&, int, int, "
         "nn::friends::FriendFilter const&)"},
        {"_ZN2nn7account12AsyncContext9GetResultEv", "nn::account::AsyncContext::GetResult()"},
        {"_ZN2nn7friends17NotificationQueue14GetSystemEventEv", "nn::friends::NotificationQueue::GetSystemEvent()"},
        {"_ZN2nn7friends36GetFriendInvitationNotificationEventEv",
         "nn::friends::GetFriendInvitationNotificationEvent()"},
        {"_ZN2nn7account12AsyncContext6CancelEv", "nn::account::AsyncContext::Cancel()"},
        {PROFILE_IMAGE, "nn::account::LoadProfileImage(unsigned long*, void*, unsigned long, nn::account::Uid const&)"},
        {NSA, "nn::account::IsNetworkServiceAccountAvailable(bool*, nn::account::UserHandle const&)"},
        {TOKEN,
         "nn::account::LoadNetworkServiceAccountIdTokenCache(unsigned long*, char*, unsigned long, "
         "nn::account::UserHandle const&)"},
        {ASYNC_EVENT, "nn::account::AsyncContext::GetSystemEvent(nn::os::SystemEvent*)"},
        {HAS_DONE, "nn::account::AsyncContext::HasDone(bool*)"},
        {ENV_ID, "nn::nsd::GetEnvironmentIdentifier(nn::nsd::EnvironmentIdentifier*)"},
        {"_ZN2nn3nsd9ResolveExEPNS0_4FqdnERKS1_", "nn::nsd::ResolveEx(nn::nsd::Fqdn*, nn::nsd::Fqdn const&)"},
        {"_ZN2nn10streamplay30GetConnectionStateChangedEventEv", "nn::streamplay::GetConnectionStateChangedEvent()"},
        {"_ZN2nn10streamplay18GetConnectionStateEPNS0_15ConnectionStateE",
         "nn::streamplay::GetConnectionState(nn::streamplay::ConnectionState*)"},
        {"_ZN2nn10streamplay8FinalizeEv", "nn::streamplay::Finalize()"},
        {"_ZN2nn10streamplay24CreateIndividualDisplaysEi", "nn::streamplay::CreateIndividualDisplays(int)"},
        {"_ZN2nn10streamplay25DestroyIndividualDisplaysEv", "nn::streamplay::DestroyIndividualDisplays()"},
        {"_ZN2nn10streamplay12CloseSessionEv", "nn::streamplay::CloseSession()"},
        {"_ZN2nn10streamplay14StartStreamingEv", "nn::streamplay::StartStreaming()"},
        {"_ZN2nn3ssl10InitializeEv", "nn::ssl::Initialize()"},
        {"_ZN2nn3ssl8FinalizeEv", "nn::ssl::Finalize()"},
        {LOCATION, "nn::time::GetDeviceLocationName(nn::time::LocationName*)"},
        {TASK_INIT, "nn::time::AsyncEnsureNetworkClockAvailabilityTask::Initialize(nn::os::EventClearMode)"},
        {TASK_EVENT, "nn::time::AsyncEnsureNetworkClockAvailabilityTask::GetFinishEvent()"},
        {TASK_START, "nn::time::AsyncEnsureNetworkClockAvailabilityTask::StartTask()"},
        {"_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9GetResultEv",
         "nn::time::AsyncEnsureNetworkClockAvailabilityTask::GetResult()"},
        {"_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev",
         "nn::time::AsyncEnsureNetworkClockAvailabilityTask::AsyncEnsureNetworkClockAvailabilityTask()"},
        {"_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskD1Ev",
         "nn::time::AsyncEnsureNetworkClockAvailabilityTask::~AsyncEnsureNetworkClockAvailabilityTask()"},
        {"_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC2Ev",
         "nn::time::AsyncEnsureNetworkClockAvailabilityTask::AsyncEnsureNetworkClockAvailabilityTask()"},
        {"_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskD2Ev",
         "nn::time::AsyncEnsureNetworkClockAvailabilityTask::~AsyncEnsureNetworkClockAvailabilityTask()"},
        {"_ZN2nn4time26StandardNetworkSystemClock20IsAccuracySufficientEv",
         "nn::time::StandardNetworkSystemClock::IsAccuracySufficient()"},
        {"_ZN2nn3ngc15ProfanityFilter10InitializeEPvm", "nn::ngc::ProfanityFilter::Initialize(void*, unsigned long)"},
        {"_ZN2nn3err9ShowErrorENS_6ResultE", "nn::err::ShowError(nn::Result)"},
        {"_ZN2nn3err9ShowErrorERKNS0_18ErrorResultVariantE", "nn::err::ShowError(nn::err::ErrorResultVariant const&)"},
        {"_ZN2nn3err26InitializeContextWriterApiEv", "nn::err::InitializeContextWriterApi()"},
        {"_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE",
         "nn::swkbd::ShowKeyboard(nn::swkbd::String*, nn::swkbd::ShowKeyboardArg const&)"},
        {"_ZN2nn5prepo10PlayReport4SaveEv", "nn::prepo::PlayReport::Save()"},
        {"_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE", "nn::prepo::PlayReport::Save(nn::account::Uid const&)"},
        {"_ZN2nn5prepo28RequestImmediateTransmissionEv", "nn::prepo::RequestImmediateTransmission()"},
        {"_ZN2nn3aoc10InitializeEv", "nn::aoc::Initialize()"},
        {AOC_LIST, "nn::aoc::ListAddOnContent(int*, int, int)"},
        {"_ZN2nn4pctl10InitializeEv", "nn::pctl::Initialize()"},
        {ABORT, "nn::diag::detail::AbortImpl()"},
        {ABORT_RESULT, "nn::diag::detail::AbortImpl(nn::Result const*)"},
        {"_ZN2nn4diag12GetBacktraceEPmi", "nn::diag::GetBacktrace(unsigned long*, int)"},
        {"_ZN2nn4diag34InitializeApplicationAbortObserverEv", "nn::diag::InitializeApplicationAbortObserver()"},
        {RANDOM, "nn::crypto::GenerateCryptographicallyRandomBytes(void*, unsigned long)"},
    };
    for (const auto& r : rows) expect_override_row(r.sym, r.sig);
    // A plain C name has no signature to demangle, so only its presence is checked.
    EXPECT_NE(hostfn_override("nndiagStartup"), nullptr);
    // These are looked up as observers, a separate lookup from hostfn_override, so
    // expect_override_row cannot serve for them.
    for (const char* s : {"nnosInitialize", "nninitInitializeSdkModule", "nninitStartup", "nnMain"})
        EXPECT_NE(hostfn_observer(s), nullptr) << s;
    // These two are observers with C++ names: the presence check and the demangling that
    // expect_override_row does for overrides are spelled out here.
    for (const auto& [sym, sig] : {std::pair{"_ZN2nn2os21AllocateAddressRegionEPmm",
                                             "nn::os::AllocateAddressRegion(unsigned long*, unsigned long)"},
                                   std::pair{"_ZN2nn2os19AllocateMemoryPagesEmm",
                                             "nn::os::AllocateMemoryPages(unsigned long, unsigned long)"}}) {
        EXPECT_NE(hostfn_observer(sym), nullptr) << sig;
        int status = -1;
        // With a null buffer __cxa_demangle allocates the text with malloc, and the caller must
        // free it. If it fails it returns null, which EXPECT_STREQ reports as different from sig.
        char* d = abi::__cxa_demangle(sym, nullptr, nullptr, &status);
        EXPECT_STREQ(d, sig);
        // Reached even after a mismatch, because EXPECT_STREQ does not leave the test as
        // ASSERT_STREQ would; free accepts null too.
        free(d);
    }
}

TEST(SysOffline, NetworkAnswers) {
    // Each output starts at a value that differs from the expected one, so a call that returns the
    // right code without writing would be noticed.
    int32_t friends = -1;
    EXPECT_EQ(call(FRIEND_LIST, p(&friends)), OFFLINE_UNAVAILABLE);
    EXPECT_EQ(friends, 0);
    // A null count pointer must give the same answer and not be written through.
    EXPECT_EQ(call(FRIEND_LIST, 0), OFFLINE_UNAVAILABLE);
    uint64_t size = 9;
    EXPECT_EQ(call(TOKEN, p(&size)), OFFLINE_UNAVAILABLE);
    EXPECT_EQ(size, 0u);
    uint8_t b = 9;
    EXPECT_EQ(call(NSA, p(&b)), 0u);
    EXPECT_EQ(b, 0);
    // HasDone is a member function, so its first register is the object (0 here) and the bool
    // pointer comes second. b is 0 from the call before, so the 1 must have been written by this
    // one.
    EXPECT_EQ(call(HAS_DONE, 0, p(&b)), 0u);
    EXPECT_EQ(b, 1);
    char env[8];
    // Filled with a non-zero byte so that the zeros after the name must come from the override.
    memset(env, 'x', sizeof env);
    call(ENV_ID, p(env));
    // Both strings are built with an explicit length of 8, so the five zero bytes after "lp1" are
    // compared too; a comparison of C strings would stop at the first of them.
    EXPECT_EQ(std::string(env, 8), std::string("lp1\0\0\0\0\0", 8));
    char loc[40];
    memset(loc, 'x', sizeof loc);
    EXPECT_EQ(call(LOCATION, p(loc)), 0u);
    // The name takes 36 bytes: 3 letters and 33 zeros. The buffer has 40, so byte 36, checked
    // next, shows that the write ends there.
    EXPECT_EQ(std::string(loc, 36), std::string("UTC") + std::string(33, '\0'));
    EXPECT_EQ(loc[36], 'x');
    // Offset 0 with count 4 is a valid range and lists nothing. A negative offset or count stops
    // the process instead, as FatalAnswers shows.
    EXPECT_EQ(call(AOC_LIST, p(&friends), 0, 4), 0u);
}

// The override is compared with the picture that offline_profile_picture hands out, once with a
// buffer that is too small and once with one that is too large.
TEST(SysOffline, ProfileImageIsCutToTheBufferAndReportsItsRealSize) {
    uint64_t size = 0;
    const uint8_t* jpeg = offline_profile_picture(&size);
    // An ASSERT, because the checks below index from the end of the picture, and the 100-byte
    // buffer further down only shows a cut if the picture is longer than that.
    ASSERT_GT(size, 100u);
    // A baseline JPEG (SOF0) of 256 x 256 with three components.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    bool sof0 = false;
    // Looks for the first SOF0 marker (FF C0) after the two bytes of the start marker. The bound i
    // + 9 < size keeps the furthest read, the component count, inside the picture.
    for (uint64_t i = 2; i + 9 < size; ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            sof0 = true;
            // After the marker come a two-byte length and one byte of precision, so the height is
            // at i + 5 and the width at i + 7, both big-endian: 01 00 gives 1 << 8 | 0 = 256.
            EXPECT_EQ(jpeg[i + 5] << 8 | jpeg[i + 6], 256);
            EXPECT_EQ(jpeg[i + 7] << 8 | jpeg[i + 8], 256);
            EXPECT_EQ(jpeg[i + 9], 3);
            break;
        }
    EXPECT_TRUE(sof0);
    // A whole JPEG ends with the end marker FF D9, so a picture that lost its tail would fail
    // here.
    EXPECT_EQ(jpeg[size - 2], 0xFF);
    EXPECT_EQ(jpeg[size - 1], 0xD9);

    // One byte more than the size passed to the call. The last byte keeps 0xAB only if the copy
    // respects the limit of 100.
    uint8_t buf[101];
    memset(buf, 0xAB, sizeof buf);
    uint64_t reported = 0;
    EXPECT_EQ(call(PROFILE_IMAGE, p(&reported), p(buf), 100), 0u);
    // The reported size is that of the whole picture, not the 100 bytes copied, so a caller can
    // tell that its buffer was too small.
    EXPECT_EQ(reported, size);
    EXPECT_EQ(memcmp(buf, jpeg, 100), 0);
    EXPECT_EQ(buf[100], 0xAB);
    std::vector<uint8_t> whole(size + 10, 0xAB);
    // A null size pointer is accepted and the picture is still copied. The buffer has ten bytes to
    // spare, and the first of them must stay 0xAB: the rest is not padded.
    EXPECT_EQ(call(PROFILE_IMAGE, 0, p(whole.data()), whole.size()), 0u);
    EXPECT_EQ(memcmp(whole.data(), jpeg, size), 0);
    EXPECT_EQ(whole[size], 0xAB);
}

// Follows one task from Initialize through GetFinishEvent to StartTask: the event must exist and
// be unsignalled before the start, and signalled after it.
TEST(SysOffline, ClockTaskKeepsOneEventAndStartSignalsIt) {
    ASSERT_TRUE(g_sample);
    setup();
    uint8_t* task = (uint8_t*)mem_kernel_alloc(64, 16);
    EXPECT_EQ(guest_call(TASK_INIT, p(task), 0), 0u);
    // A second Initialize on the same task, with the other clear mode, succeeds but must not make
    // a new event. The create count of 1 and the clear mode of 0 below show that the first call's
    // event is kept.
    EXPECT_EQ(guest_call(TASK_INIT, p(task), 1), 0u);
    const uint64_t ev = guest_call(TASK_EVENT, p(task));
    ASSERT_NE(ev, 0u);
    EXPECT_EQ(guest_call(TASK_EVENT, p(task)), ev);
    EXPECT_EQ(1u, *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_CREATES));
    EXPECT_EQ(0u, *(volatile uint8_t*)(uintptr_t)(ev + SAMPLE_SE_CLEAR)) << "manual clear";
    // Polled before StartTask, so the success further down can only come from the start.
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(ev)));
    EXPECT_EQ(guest_call(TASK_START, p(task)), 0u);
    EXPECT_EQ(0u, poll(readable_of(ev)));
    // With manual clear a successful poll does not reset the event; with automatic clear this
    // second poll would time out.
    EXPECT_EQ(0u, poll(readable_of(ev))) << "stays signalled";
}

// Binds an event first and polls it unsignalled, so that the signal seen afterwards comes from
// GetSystemEvent. The context pointer is 0: the answer does not need a context object.
TEST(SysOffline, AsyncContextEventEndsAWaitAtOnce) {
    setup();
    const uint64_t ev = (uint64_t)(uintptr_t)mem_kernel_alloc(SAMPLE_SE_SIZE, 16);
    on_main([&](Cpu* c) { kern_bind_system_event(c, ev, 0); });
    EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(ev)));
    EXPECT_EQ(guest_call(ASYNC_EVENT, 0, ev), 0u);
    EXPECT_EQ(0u, poll(readable_of(ev)));
}

// The tasks lie 64 bytes apart, so each Initialize sees a new address and takes a new place; calls
// on one address would share it. Eight fit, and the ninth, at offset 512, ends the process with
// code 70. It all runs in the death test's child, so the parent's places stay free.
TEST(SysOfflineDeathTest, NinthClockTaskStops) {
    EXPECT_EXIT(
        {
            setup();
            uint8_t* tasks = (uint8_t*)mem_kernel_alloc(64 * 9, 16);
            for (int i = 0; i < 9; ++i) guest_call(TASK_INIT, p(tasks + 64 * i), 0);
        },
        testing::ExitedWithCode(70), "FATAL: time: more than 8 network clock tasks");
}

// Each call must end its child process with code 70 and a message on stderr. The patterns are
// regular expressions, hence the escaped plus signs and brackets.
TEST(SysOfflineDeathTest, FatalAnswers) {
    int32_t n;
    // The register holds 64 one bits, yet the message must show -1: the offset is taken as a
    // signed number. The next call does the same for the count.
    EXPECT_EXIT(call(AOC_LIST, p(&n), (uint64_t)-1, 4), testing::ExitedWithCode(70),
                "FATAL: aoc: ListAddOnContent range -1\\+4");
    EXPECT_EXIT(call(AOC_LIST, p(&n), 0, (uint64_t)-2), testing::ExitedWithCode(70),
                "FATAL: aoc: ListAddOnContent range 0\\+-2");
    EXPECT_EXIT(call(ABORT), testing::ExitedWithCode(70), "FATAL: nn::diag::AbortImpl\\(\\) from .*: the game aborted");
    const uint32_t r = 0x2A2;
    EXPECT_EXIT(call(ABORT_RESULT, p(&r)), testing::ExitedWithCode(70),
                "FATAL: nn::diag::AbortImpl\\(Result 0x2a2\\) from .*: the game aborted");
    // A null Result pointer is reported as Result 0 and not read.
    EXPECT_EXIT(call(ABORT_RESULT, 0), testing::ExitedWithCode(70),
                "FATAL: nn::diag::AbortImpl\\(Result 0\\) from .*: the game aborted");
}

// The count is taken whole: a buffer past several of the host's steps is filled to its end.
TEST(SysOffline, RandomBytesFillTheWholeCount) {
    // Three times 16 MiB plus 5, that is 50331653 bytes: the odd 5 leave a short last piece, so a
    // fill that handles only full steps would miss the end.
    const uint64_t n = (3ull << 24) + 5;
    std::vector<uint8_t> buf(n + 64, 0);
    call(RANDOM, p(buf.data()), n);
    int tail_set = 0;
    for (uint64_t i = n - 64; i < n; ++i) tail_set += buf[i] != 0;
    // A random byte is zero once in 256 times, so about 63 or 64 of the last 64 should be set.
    // More than 32 leaves ample room for chance, while an unfilled tail would count 0.
    EXPECT_GT(tail_set, 32);
    // The 64 bytes past the count must stay zero. ASSERT ends the test at the first overwritten
    // byte and so prints one failure, not dozens.
    for (uint64_t i = n; i < n + 64; ++i) ASSERT_EQ(buf[i], 0) << i;
    call(RANDOM, 0, 16);  // no buffer: nothing written
}

}  // namespace

}  // namespace sys_offline_test
