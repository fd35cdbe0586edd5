// The nn::nfp overrides: every row's mangled name against its C++ signature, the answers of a
// reader without a tag, the edge cases of ListDevices and GetApplicationArea, the once-per-run
// lines (with the tag test switch where a tag is needed), the events bound through the sample
// SDK's own system-event functions on the kernel tests' guest main thread, and the one reader
// that the overrides and the "nfp:user" service share.
#include <gtest/gtest.h>


#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hostfn.h"
#include "ipc_client.h"
#include "kern_util.h"
#include "services/nfp.h"
#include "override_util.h"

#include "../sample/sample_game.h"

using namespace kt;

namespace {

// The comma expression sets both sample switches during static initialization, before a test body
// runs, and leaves g_sample itself at 1. The switches are therefore already set when a test first
// calls setup().
const int g_sample = (g_sample_dispatch = 1, g_sample_load = 1);

// These are Itanium ABI names, which carry parameter types but no return type. In LIST, 11 is the
// length of "ListDevices", S0_ stands for the nn::nfp prefix already seen, PNS0_12DeviceHandleE is
// a DeviceHandle*, Pi an int* and the last i an int. A changed parameter therefore changes the
// name, and the row in NamesDemangleToTheirSignatures has to change with it.
const char* const INIT = "_ZN2nn3nfp10InitializeEv";
const char* const FINALIZE = "_ZN2nn3nfp8FinalizeEv";
const char* const GET_STATE = "_ZN2nn3nfp8GetStateEv";
const char* const LIST = "_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii";
const char* const AVAIL = "_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE";
const char* const DEV_STATE = "_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE";
const char* const NPAD = "_ZN2nn3nfp9GetNpadIdEPjRKNS0_12DeviceHandleE";
const char* const ACTIVATE = "_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE";
const char* const DEACTIVATE = "_ZN2nn3nfp21AttachDeactivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE";
const char* const START = "_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE";
const char* const STOP = "_ZN2nn3nfp13StopDetectionERKNS0_12DeviceHandleE";
const char* const MOUNT = "_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE";
const char* const UNMOUNT = "_ZN2nn3nfp7UnmountERKNS0_12DeviceHandleE";
const char* const TAG = "_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE";
const char* const MODEL = "_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE";
const char* const COMMON = "_ZN2nn3nfp13GetCommonInfoEPNS0_10CommonInfoERKNS0_12DeviceHandleE";
const char* const REGISTER = "_ZN2nn3nfp15GetRegisterInfoEPNS0_12RegisterInfoERKNS0_12DeviceHandleE";
const char* const FLUSH = "_ZN2nn3nfp5FlushERKNS0_12DeviceHandleE";
const char* const RESTORE = "_ZN2nn3nfp7RestoreERKNS0_12DeviceHandleE";
const char* const OPEN_AREA = "_ZN2nn3nfp19OpenApplicationAreaERKNS0_12DeviceHandleEj";
const char* const GET_AREA = "_ZN2nn3nfp18GetApplicationAreaEPvPmRKNS0_12DeviceHandleEm";
const char* const CREATE_AREA =
    "_ZN2nn3nfp21CreateApplicationAreaERKNS0_12DeviceHandleERKNS0_25ApplicationAreaCreateInfoE";
const char* const SET_AREA = "_ZN2nn3nfp18SetApplicationAreaERKNS0_12DeviceHandleEPKvm";
const char* const NICKNAME =
    "_ZN2nn3nfp29StartNicknameAndOwnerSettingsEPNS0_12DeviceHandleEPbPNS0_12RegisterInfoERKNS0_"
    "24AmiiboSettingsStartParamERKNS0_7TagInfoE";
const char* const ERASER =
    "_ZN2nn3nfp19StartGameDataEraserEPNS0_12DeviceHandleERKNS0_24AmiiboSettingsStartParamERKNS0_7TagInfoE";
const char* const RESTORER =
    "_ZN2nn3nfp13StartRestorerEPNS0_12DeviceHandleERKNS0_24AmiiboSettingsStartParamERKNS0_7TagInfoE";

// A variable rather than a plain constant, because the calls take DeviceHandle const& and so
// expect an address in the register: the tests pass p(&HANDLE).
const uint64_t HANDLE = AMIIBO_DEVICE_HANDLE;

// An override called with a register record of its own on the calling thread; x0 afterwards.
uint64_t call(const char* sym, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    // Arguments left out go in as 0. call(NICKNAME) thus passes null for its pointers, and
    // call(MOUNT, p(&HANDLE)) passes 0 as model type and mount target.
    return call_override(sym, {a0, a1, a2, a3});
}

// Turns a host pointer into a register value. T also deduces as const, so p(&HANDLE) needs no cast
// of its own.
template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

// The reader and amiibo_test_tag outlive a test, so each test on this fixture ends with the tag
// switch off and detection stopped. gtest runs TearDown even when an ASSERT has left the body
// early. AnswersWithoutATag depends on this: it expects no tag and a device state of INITIALIZED.
struct NfpSdk : testing::Test {
    void TearDown() override {
        amiibo_test_tag = 0;
        call(STOP, p(&HANDLE));
    }
};
using NfpSdkDeathTest = NfpSdk;

// Known by name (and the getters by their first parameter): other forms bind like the mangled rows.
TEST(NfpSdkRows, OtherFormsBindByName) {
    // Each key is the beginning of the demangled signature. The getters' keys run on through the
    // first parameter, so a form with DeviceId as its second parameter still matches, while the
    // GetModelInfo form with void* first must not. The other keys stop at the function name and
    // accept different parameter lists.
    const struct {
        const char* key;
        const char* mangled;
        const char* other;
    } rows[] = {
        {"nn::nfp::GetModelInfo(nn::nfp::ModelInfo*", MODEL, "_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_8DeviceIdE"},
        {"nn::nfp::GetCommonInfo(nn::nfp::CommonInfo*", COMMON,
         "_ZN2nn3nfp13GetCommonInfoEPNS0_10CommonInfoERKNS0_8DeviceIdE"},
        {"nn::nfp::GetRegisterInfo(nn::nfp::RegisterInfo*", REGISTER,
         "_ZN2nn3nfp15GetRegisterInfoEPNS0_12RegisterInfoERKNS0_8DeviceIdE"},
        {"nn::nfp::CreateApplicationArea", CREATE_AREA, "_ZN2nn3nfp21CreateApplicationAreaERKNS0_12DeviceHandleEjPKvm"},
        {"nn::nfp::SetApplicationArea", SET_AREA, "_ZN2nn3nfp18SetApplicationAreaERKNS0_12DeviceHandleEPKvmRKNS0_5TagIdE"},
        {"nn::nfp::StartNicknameAndOwnerSettings", NICKNAME,
         "_ZN2nn3nfp29StartNicknameAndOwnerSettingsEPNS0_8TagInfo2EPbPNS0_12RegisterInfoE"},
        {"nn::nfp::StartGameDataEraser", ERASER, "_ZN2nn3nfp19StartGameDataEraserEPNS0_8TagInfo2E"},
        {"nn::nfp::StartRestorer", RESTORER, "_ZN2nn3nfp13StartRestorerEPNS0_8TagInfo2E"},
    };
    // What the lookup by name yields for the two forms must be the same function that the exact
    // mangled row gives, so a game built with another signature reaches the same override.
    for (const auto& r : rows) EXPECT_EQ(expect_by_name(r.key, {r.mangled, r.other}), hostfn_override(r.mangled)) << r.key;
    // A getter with another first parameter is not that getter.
    EXPECT_EQ(hostfn_override_by_name("_ZN2nn3nfp12GetModelInfoEPvRKNS0_12DeviceHandleE", nullptr), nullptr);
}

// Ties the constants above to readable signatures, since the other tests call through them and a
// wrong letter is hard to see. The text follows the demangler's spelling: const stands after the
// type, j reads as unsigned int and m as unsigned long.
TEST(NfpSdkRows, NamesDemangleToTheirSignatures) {
    struct Row {
        const char* sym;
        const char* sig;
    };
    const Row rows[] = {
        {INIT, "nn::nfp::Initialize()"},
        {FINALIZE, "nn::nfp::Finalize()"},
        {GET_STATE, "nn::nfp::GetState()"},
        {LIST, "nn::nfp::ListDevices(nn::nfp::DeviceHandle*, int*, int)"},
        {AVAIL, "nn::nfp::AttachAvailabilityChangeEvent(nn::os::SystemEventType*)"},
        {DEV_STATE, "nn::nfp::GetDeviceState(nn::nfp::DeviceHandle const&)"},
        {NPAD, "nn::nfp::GetNpadId(unsigned int*, nn::nfp::DeviceHandle const&)"},
        {ACTIVATE, "nn::nfp::AttachActivateEvent(nn::os::SystemEventType*, nn::nfp::DeviceHandle const&)"},
        {DEACTIVATE, "nn::nfp::AttachDeactivateEvent(nn::os::SystemEventType*, nn::nfp::DeviceHandle const&)"},
        {START, "nn::nfp::StartDetection(nn::nfp::DeviceHandle const&)"},
        {STOP, "nn::nfp::StopDetection(nn::nfp::DeviceHandle const&)"},
        {MOUNT, "nn::nfp::Mount(nn::nfp::DeviceHandle const&, nn::nfp::ModelType, nn::nfp::MountTarget)"},
        {UNMOUNT, "nn::nfp::Unmount(nn::nfp::DeviceHandle const&)"},
        {TAG, "nn::nfp::GetTagInfo(nn::nfp::TagInfo*, nn::nfp::DeviceHandle const&)"},
        {MODEL, "nn::nfp::GetModelInfo(nn::nfp::ModelInfo*, nn::nfp::DeviceHandle const&)"},
        {COMMON, "nn::nfp::GetCommonInfo(nn::nfp::CommonInfo*, nn::nfp::DeviceHandle const&)"},
        {REGISTER, "nn::nfp::GetRegisterInfo(nn::nfp::RegisterInfo*, nn::nfp::DeviceHandle const&)"},
        {FLUSH, "nn::nfp::Flush(nn::nfp::DeviceHandle const&)"},
        {RESTORE, "nn::nfp::Restore(nn::nfp::DeviceHandle const&)"},
        {OPEN_AREA, "nn::nfp::OpenApplicationArea(nn::nfp::DeviceHandle const&, unsigned int)"},
        {GET_AREA, "nn::nfp::GetApplicationArea(void*, unsigned long*, nn::nfp::DeviceHandle const&, unsigned long)"},
        {CREATE_AREA,
         "nn::nfp::CreateApplicationArea(nn::nfp::DeviceHandle const&, nn::nfp::ApplicationAreaCreateInfo const&)"},
        {SET_AREA, "nn::nfp::SetApplicationArea(nn::nfp::DeviceHandle const&, void const*, unsigned long)"},
        {NICKNAME,
         "nn::nfp::StartNicknameAndOwnerSettings(nn::nfp::DeviceHandle*, bool*, nn::nfp::RegisterInfo*, "
         "nn::nfp::AmiiboSettingsStartParam const&, nn::nfp::TagInfo const&)"},
        {ERASER,
         "nn::nfp::StartGameDataEraser(nn::nfp::DeviceHandle*, nn::nfp::AmiiboSettingsStartParam const&, "
         "nn::nfp::TagInfo const&)"},
        {RESTORER,
         "nn::nfp::StartRestorer(nn::nfp::DeviceHandle*, nn::nfp::AmiiboSettingsStartParam const&, "
         "nn::nfp::TagInfo const&)"},
    };
    for (const Row& r : rows) expect_override_row(r.sym, r.sig);
}

// A reader without a tag: what each call answers.
TEST_F(NfpSdk, AnswersWithoutATag) {
    // One buffer serves as output for the getters and as input for CREATE_AREA and SET_AREA; in
    // both roles it has to come back unchanged.
    uint8_t rec[256];
    struct Case {
        const char* sym;
        uint64_t a0, a1, a2;
        uint64_t x0;
    };
    // a0 to a2 follow each function's own parameter order: the getters take the output first and
    // the handle second, the other calls take the handle first. Unmount succeeds even with nothing
    // mounted, and NPAD, ACTIVATE and DEACTIVATE get a null output here and still answer 0.
    const Case cases[] = {
        {MOUNT, p(&HANDLE), 0, 0, 0x8073},
        {UNMOUNT, p(&HANDLE), 0, 0, 0},
        {TAG, p(rec), p(&HANDLE), 0, 0x8073},
        {MODEL, p(rec), p(&HANDLE), 0, 0x8073},
        {COMMON, p(rec), p(&HANDLE), 0, 0x8073},
        {REGISTER, p(rec), p(&HANDLE), 0, 0x8073},
        {FLUSH, p(&HANDLE), 0, 0, 0x8073},
        {RESTORE, p(&HANDLE), 0, 0, 0x8073},
        {OPEN_AREA, p(&HANDLE), 0x1234, 0, 0x8073},
        {CREATE_AREA, p(&HANDLE), p(rec), 0, 0x8073},
        {SET_AREA, p(&HANDLE), p(rec), 8, 0x8073},
        {NPAD, 0, p(&HANDLE), 0, 0},
        {ACTIVATE, 0, p(&HANDLE), 0, 0},
        {DEACTIVATE, 0, p(&HANDLE), 0, 0},
        {DEV_STATE, p(&HANDLE), 0, 0, AMIIBO_DEV_STATE_INITIALIZED},
    };
    testing::internal::CaptureStderr();
    for (const Case& k : cases) {
        // Refilled for each case, so a write is blamed on the call that made it. The pattern is
        // not zero, so a getter that merely clears its record is caught too.
        memset(rec, 0xAA, sizeof rec);
        EXPECT_EQ(k.x0, call(k.sym, k.a0, k.a1, k.a2)) << k.sym;
        // ASSERT rather than EXPECT: one overwritten record would otherwise report up to 256
        // failures.
        for (uint8_t b : rec) ASSERT_EQ(0xAA, b) << k.sym << " wrote its output";
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("application area"), std::string::npos) << "refused writes log nothing\n" << err;

    // 77 is only a marker showing that the call replaced the value; the table above covers the
    // null output.
    uint32_t npad = 77;
    EXPECT_EQ(0u, call(NPAD, p(&npad), p(&HANDLE)));
    EXPECT_EQ(AMIIBO_NPAD_ID, npad);
}

TEST_F(NfpSdk, StateFollowsInitializeAndFinalize) {
    EXPECT_EQ(0u, call(INIT));
    EXPECT_EQ(1u, call(GET_STATE));
    // Detection is started first so that the device state after Finalize means something: without
    // this call the state would read INITIALIZED whether or not Finalize stopped anything.
    EXPECT_EQ(0u, call(START, p(&HANDLE)));
    // Capturing starts right before Finalize, so the unmount line found below can only come from
    // that call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, call(FINALIZE));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, call(GET_STATE));
    EXPECT_EQ(AMIIBO_DEV_STATE_INITIALIZED, call(DEV_STATE, p(&HANDLE))) << "Finalize stops detection";
    EXPECT_NE(err.find("amiibo: unmounted tag\n"), std::string::npos) << err;
}

TEST_F(NfpSdk, ListDevicesWritesTheHandleOnlyWithRoom) {
    struct Case {
        bool array, count;
        int32_t max;
        uint64_t handle;  // what the array holds afterwards
    };
    // The count output is 1 in each row that passes one, even with max 0 or -1: it tells how many
    // devices there are, not how many handles were written. A null array or a null count is
    // skipped without affecting the other output.
    const Case cases[] = {
        {true, true, 0, 0xAAAA}, {true, true, -1, 0xAAAA}, {true, true, 1, 1},
        {true, true, 4, 1},      {false, true, 4, 0xAAAA}, {true, false, 1, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.array << k.count << " max " << k.max);
        // The second slot catches a write past the single device, which matters for the row with
        // max 4.
        uint64_t handles[2] = {0xAAAA, 0xAAAA};
        int32_t n = -5;
        // The cast keeps max a 32-bit value: -1 arrives as 0xFFFFFFFF with the upper half of the
        // register zero. The override has to read it as a signed 32-bit int, because as a 64-bit
        // number it would look like plenty of room.
        EXPECT_EQ(0u, call(LIST, k.array ? p(handles) : 0, k.count ? p(&n) : 0, (uint32_t)k.max));
        EXPECT_EQ(k.handle, handles[0]);
        EXPECT_EQ(0xAAAAu, handles[1]);
        // With a null count nothing may reach n, so it keeps its starting -5.
        EXPECT_EQ(k.count ? 1 : -5, n);
    }
}

TEST_F(NfpSdk, GetApplicationAreaWithoutATagLeavesSizeZero) {
    uint8_t buf[16];
    // Starts non-zero to show that the failing call still writes the size, taking it from 77 to 0.
    // A caller that ignores the error then sees an empty area.
    uint64_t size = 77;
    EXPECT_EQ(0x8073u, call(GET_AREA, p(buf), p(&size), p(&HANDLE), sizeof buf));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0x8073u, call(GET_AREA, p(buf), 0, p(&HANDLE), sizeof buf)) << "no size output";
}

// With a tag: two writes log one line and leave the area as it reads: 0 bytes.
TEST_F(NfpSdk, SetApplicationAreaTwiceLogsOnceAndChangesNothing) {
    amiibo_test_tag = 1;
    uint8_t area[AMIIBO_APP_AREA_SIZE];
    uint64_t size = 77;
    ASSERT_EQ(0u, call(GET_AREA, p(area), p(&size), p(&HANDLE), sizeof area));
    const uint64_t before = size;
    EXPECT_EQ(0u, before);
    // The data written is 0x5A and the buffer is refilled with 0xAA before reading back, so stored
    // data, an untouched buffer and a cleared one can be told apart.
    memset(area, 0x5A, sizeof area);
    testing::internal::CaptureStderr();
    // The line is logged once per run, not once per test, so no earlier test in the process may
    // have had a write accepted. AnswersWithoutATag also calls SET_AREA, but its write is refused
    // and logs nothing.
    EXPECT_EQ(0u, call(SET_AREA, p(&HANDLE), p(area), sizeof area));
    EXPECT_EQ(0u, call(SET_AREA, p(&HANDLE), p(area), sizeof area));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "nfp: the game writes an amiibo application area: accepted, not saved to the dump\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // Searching again from at + 1 finds a second copy of the line if the second write logged one.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "logged twice\n" << err;
    size = 77;
    memset(area, 0xAA, sizeof area);
    EXPECT_EQ(0u, call(GET_AREA, p(area), p(&size), p(&HANDLE), sizeof area));
    EXPECT_EQ(before, size);
    EXPECT_EQ(0xAA, area[0]) << "nothing read back";
    // A null buffer with size 0 is a way to ask for the size alone; it must succeed and still fill
    // in the size.
    size = 77;
    EXPECT_EQ(0u, call(GET_AREA, 0, p(&size), p(&HANDLE), 0)) << "no buffer";
    EXPECT_EQ(0u, size);
}

// With a tag the records come back; a null output is skipped.
TEST_F(NfpSdk, RecordsWithATag) {
    amiibo_test_tag = 1;
    // fill is the reader's own function for the record, so the test checks that the override
    // passes the record on unchanged, not what the fields contain.
    struct Case {
        const char* sym;
        void (*fill)(void*);
        uint32_t size;
    };
    const Case cases[] = {
        {TAG, amiibo_get_tag_info, AMIIBO_TAG_INFO_SIZE},
        {MODEL, amiibo_get_model_info, AMIIBO_MODEL_INFO_SIZE},
        {COMMON, amiibo_get_common_info, AMIIBO_COMMON_INFO_SIZE},
        {REGISTER, amiibo_get_register_info, AMIIBO_REGISTER_INFO_SIZE},
    };
    for (const Case& k : cases) {
        // Both buffers have the size of the register record, so that record must stay at least as
        // large as the others or fill would run past the end.
        uint8_t got[AMIIBO_REGISTER_INFO_SIZE], want[AMIIBO_REGISTER_INFO_SIZE];
        memset(got, 0xAA, sizeof got);
        memset(want, 0xAA, sizeof want);
        k.fill(want);
        EXPECT_EQ(0u, call(k.sym, p(got), p(&HANDLE))) << k.sym;
        // Compares the whole buffers, not just the record. Both tails start as 0xAA, so an
        // override that writes further than fill does shows up as a difference.
        EXPECT_EQ(0, memcmp(got, want, sizeof got)) << k.sym;
        EXPECT_EQ(0u, call(k.sym, 0, p(&HANDLE))) << k.sym;
    }
    // Only the handle is passed; model type, mount target and access id are 0 and must not make
    // the calls fail once a tag is present.
    for (const char* sym : {MOUNT, FLUSH, RESTORE, OPEN_AREA}) EXPECT_EQ(0u, call(sym, p(&HANDLE))) << sym;
}

TEST_F(NfpSdk, SettingsAppletsAnswerNoDeviceAndLogOnce) {
    testing::internal::CaptureStderr();
    // The three applets share one log line, so four calls must give a single line. NICKNAME comes
    // twice to cover a repeat of the same call as well. All arguments are null, so the answer has
    // to come without reading them.
    for (const char* sym : {NICKNAME, ERASER, RESTORER, NICKNAME}) EXPECT_EQ(0x8073u, call(sym)) << sym;
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "nfp: the game opens an amiibo settings applet: not emulated, answered as no device\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
}

// The overrides and the service share one reader: detection started on one road is seen on the
// other.
TEST_F(NfpSdk, BothRoadsSeeOneReader) {
    IpcClient c;
    setup();
    const uint32_t sm = c.connect("sm:");
    const uint32_t nfp = c.get_service(sm, "nfp:user");
    // Command 0 creates the IUser session and returns it as a moved handle, which the later
    // commands are sent to.
    ASSERT_EQ(0u, c.cmif(nfp, 0));
    const uint32_t user = c.reply.move[0];
    EXPECT_EQ(0u, call(START, p(&HANDLE)));
    // Each direction is checked once. Detection started by the override shows up as state 1 in the
    // session's command 20; then command 4 stops it over the session, and the override reads
    // INITIALIZED again.
    ASSERT_EQ(0u, c.cmif(user, 20));
    EXPECT_EQ(1u, c.out<uint32_t>());
    ASSERT_EQ(0u, c.cmif(user, 4));
    EXPECT_EQ(AMIIBO_DEV_STATE_INITIALIZED, call(DEV_STATE, p(&HANDLE)));
    // Closed in the reverse of the order they were opened: the session, the service, then the
    // service manager.
    for (uint32_t h : {user, nfp, sm}) c.close(h);
}

// ---- events, bound through the sample SDK on the guest main thread ----

uint64_t new_event_object() {
    // Each caller gets an object of its own, so a create count of 1 afterwards stands for a single
    // bind and not for one left by an earlier case.
    setup();
    return (uint64_t)(uintptr_t)mem_kernel_alloc(SAMPLE_SE_SIZE, 16);
}

// Reads the handle of the event's readable end out of the sample SDK's object, which holds it only
// once an Attach call has bound the event. volatile forces a real load each time, because the
// field is written behind the compiler's back.
uint32_t readable_of(uint64_t ev) { return *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_READABLE); }

TEST_F(NfpSdk, AvailabilityEventIsBoundManualAndSignalled) {
    ASSERT_TRUE(g_sample);
    const uint64_t ev = new_event_object();
    // guest_call rather than call: binding runs the sample SDK's own event functions, which belong
    // on the guest main thread.
    EXPECT_EQ(0u, guest_call(AVAIL, ev));
    EXPECT_EQ(1u, *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_CREATES));
    EXPECT_EQ(0u, *(volatile uint8_t*)(uintptr_t)(ev + SAMPLE_SE_CLEAR)) << "manual clear";
    // One successful poll would not tell manual from automatic clearing. An event that clears
    // itself would pass the first poll and time out on the second.
    EXPECT_EQ(0u, poll(readable_of(ev)));
    EXPECT_EQ(0u, poll(readable_of(ev))) << "stays signalled";
}

TEST_F(NfpSdk, ActivateAndDeactivateEventsAreBoundNotSignalled) {
    // A new object for each event, so the second bind cannot pass on what the first one left
    // behind.
    for (const char* sym : {ACTIVATE, DEACTIVATE}) {
        const uint64_t ev = new_event_object();
        EXPECT_EQ(0u, guest_call(sym, ev, p(&HANDLE))) << sym;
        EXPECT_EQ(1u, *(volatile uint32_t*)(uintptr_t)(ev + SAMPLE_SE_CREATES)) << sym;
        EXPECT_EQ(0u, *(volatile uint8_t*)(uintptr_t)(ev + SAMPLE_SE_CLEAR)) << sym;
        // A timeout from poll means bound but not signalled. Unlike availability, which is
        // signalled as soon as it is attached, these two stay quiet while no tag comes or goes.
        EXPECT_EQ(KERN_ERR_TIMEOUT, poll(readable_of(ev))) << sym;
    }
}

// EXPECT_EXIT makes the call in a child process, so the exit with code 70 does not end the test
// run, and matches the message against the child's stderr. The suite name ends in DeathTest, which
// makes gtest run it ahead of the ordinary suites. Only this Attach call stops on null: ACTIVATE
// and DEACTIVATE answer 0, as AnswersWithoutATag shows.
TEST_F(NfpSdkDeathTest, NullAvailabilityEventStops) {
    EXPECT_EXIT(call(AVAIL, 0), testing::ExitedWithCode(70), "FATAL: nn::nfp::AttachAvailabilityChangeEvent: null event");
}

}  // namespace
