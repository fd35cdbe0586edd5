// The nn::hid overrides on player 1's keyboard (KEZ_INPUT=none: no SDL, no input thread): every
// row's mangled name against its signature, the direction bits at half deflection, the handles,
// the motors and their NaN rule, and, in processes of their own (the operation mode is fixed per
// process once read), the npad states by mode, the controller applet and the six-axis states with
// the shake wave on a test clock.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "base/cfg.h"
#include "services/hid.h"
#include "core/hostfn.h"
#include "services/input.h"
#include "services/motion.h"
#include "override_util.h"
#include "run_util.h"
#include "platform/platform.h"

namespace {

// Pairs the symbol a lookup binds with the readable signature the tests search. call goes from a
// prefix of sig to sym, so a row whose two strings disagree would run a different function from
// the one a test names.
struct Row {
    const char* sym;
    const char* sig;
};
// Overloads share a name, so a search text must reach far enough into the parameters to tell them
// apart. SetNpadJoyAssignmentModeSingle has three rows here, and a text ending at its bracket
// would find the one listed first, which takes an unsigned int*.
const Row ROWS[] = {
    {"_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj", "nn::hid::GetNpadState(nn::hid::NpadFullKeyState*, unsigned int const&)"},
    {"_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj", "nn::hid::GetNpadState(nn::hid::NpadHandheldState*, unsigned int const&)"},
    {"_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj", "nn::hid::GetNpadState(nn::hid::NpadJoyDualState*, unsigned int const&)"},
    {"_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj", "nn::hid::GetNpadState(nn::hid::NpadJoyLeftState*, unsigned int const&)"},
    {"_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj", "nn::hid::GetNpadState(nn::hid::NpadJoyRightState*, unsigned int const&)"},
    {"_ZN2nn3hid14InitializeNpadEv", "nn::hid::InitializeNpad()"},
    {"_ZN2nn3hid15GetNpadStyleSetERKj", "nn::hid::GetNpadStyleSet(unsigned int const&)"},
    {"_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
     "nn::hid::SetSupportedNpadStyleSet(nn::util::BitFlagSet<32, nn::hid::NpadStyleTag>)"},
    {"_ZN2nn3hid24GetSupportedNpadStyleSetEv", "nn::hid::GetSupportedNpadStyleSet()"},
    {"_ZN2nn3hid30SetNpadJoyAssignmentModeSingleEPjRKjNS0_17NpadJoyDeviceTypeE",
     "nn::hid::SetNpadJoyAssignmentModeSingle(unsigned int*, unsigned int const&, nn::hid::NpadJoyDeviceType)"},
    {"_ZN2nn3hid23MergeSingleJoyAsDualJoyERKjS2_", "nn::hid::MergeSingleJoyAsDualJoy(unsigned int const&, unsigned int const&)"},
    {"_ZN2nn3hid24ShowControllerStrapGuideEv", "nn::hid::ShowControllerStrapGuide()"},
    {"_ZN2nn3hid14DisconnectNpadERKj", "nn::hid::DisconnectNpad(unsigned int const&)"},
    {"_ZN2nn3hid18InitializeKeyboardEv", "nn::hid::InitializeKeyboard()"},
    {"_ZN2nn3hid15InitializeMouseEv", "nn::hid::InitializeMouse()"},
    {"_ZN2nn3hid21InitializeTouchScreenEv", "nn::hid::InitializeTouchScreen()"},
    {"_ZN2nn3hid25SetGyroscopeZeroDriftModeERKNS0_19SixAxisSensorHandleENS0_22GyroscopeZeroDriftModeE",
     "nn::hid::SetGyroscopeZeroDriftMode(nn::hid::SixAxisSensorHandle const&, nn::hid::GyroscopeZeroDriftMode)"},
    {"_ZN2nn3hid29SetNpadHandheldActivationModeENS0_26NpadHandheldActivationModeE",
     "nn::hid::SetNpadHandheldActivationMode(nn::hid::NpadHandheldActivationMode)"},
    {"_ZN2nn3hid28SetNpadJoyAssignmentModeDualERKj", "nn::hid::SetNpadJoyAssignmentModeDual(unsigned int const&)"},
    {"_ZN2nn3hid30SetNpadJoyAssignmentModeSingleERKj", "nn::hid::SetNpadJoyAssignmentModeSingle(unsigned int const&)"},
    {"_ZN2nn3hid30SetNpadJoyAssignmentModeSingleERKjNS0_17NpadJoyDeviceTypeE",
     "nn::hid::SetNpadJoyAssignmentModeSingle(unsigned int const&, nn::hid::NpadJoyDeviceType)"},
    {"_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE", "nn::hid::SetNpadJoyHoldType(nn::hid::NpadJoyHoldType)"},
    {"_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm", "nn::hid::SetSupportedNpadIdType(unsigned int const*, unsigned long)"},
    {"_ZN2nn3hid18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE",
     "nn::hid::StartSixAxisSensor(nn::hid::SixAxisSensorHandle const&)"},
    {"_ZN2nn3hid18SwapNpadAssignmentERKjS2_", "nn::hid::SwapNpadAssignment(unsigned int const&, unsigned int const&)"},
    {"_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE",
     "nn::hid::ShowControllerSupport(nn::hid::ControllerSupportResultInfo*, nn::hid::ControllerSupportArg const&)"},
    {"_ZN2nn3hid22GetNpadControllerColorEPNS0_19NpadControllerColorERKj",
     "nn::hid::GetNpadControllerColor(nn::hid::NpadControllerColor*, unsigned int const&)"},
    {"_ZN2nn3hid22GetNpadControllerColorEPNS0_19NpadControllerColorES2_RKj",
     "nn::hid::GetNpadControllerColor(nn::hid::NpadControllerColor*, nn::hid::NpadControllerColor*, unsigned int const&)"},
    {"_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
     "nn::hid::GetSixAxisSensorHandles(nn::hid::SixAxisSensorHandle*, int, unsigned int const&, "
     "nn::util::BitFlagSet<32, nn::hid::NpadStyleTag>)"},
    {"_ZN2nn3hid21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE",
     "nn::hid::GetSixAxisSensorState(nn::hid::SixAxisSensorState*, nn::hid::SixAxisSensorHandle const&)"},
    {"_ZN2nn3hid22GetSixAxisSensorStatesEPNS0_18SixAxisSensorStateEiRKNS0_19SixAxisSensorHandleE",
     "nn::hid::GetSixAxisSensorStates(nn::hid::SixAxisSensorState*, int, nn::hid::SixAxisSensorHandle const&)"},
    {"_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
     "nn::hid::GetVibrationDeviceHandles(nn::hid::VibrationDeviceHandle*, int, unsigned int const&, "
     "nn::util::BitFlagSet<32, nn::hid::NpadStyleTag>)"},
    {"_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE",
     "nn::hid::InitializeVibrationDevice(nn::hid::VibrationDeviceHandle const&)"},
    {"_ZN2nn3hid18SendVibrationValueERKNS0_21VibrationDeviceHandleERKNS0_14VibrationValueE",
     "nn::hid::SendVibrationValue(nn::hid::VibrationDeviceHandle const&, nn::hid::VibrationValue const&)"},
    {"_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_14VibrationValueEi",
     "nn::hid::detail::SendVibrationValues(nn::hid::VibrationDeviceHandle const*, nn::hid::VibrationValue const*, int)"},
    {"_ZN2nn3hid20IsVibrationPermittedEv", "nn::hid::IsVibrationPermitted()"},
};

// The row whose signature begins with the text (name and, for overloads, the first argument).
const char* sym_of(const char* head) {
    // Takes the first row that matches and does not look for a second, so an ambiguous text is not
    // reported: row order decides.
    for (const Row& r : ROWS)
        if (strncmp(r.sig, head, strlen(head)) == 0) return r.sym;
    // ADD_FAILURE marks the test failed but lets it go on, which a function returning a value
    // needs, since the fatal FAIL can only be used where the return type is void. The return below
    // therefore has to give the caller a valid string.
    ADD_FAILURE() << "no row " << head;
    return "";
}

// Turns a host pointer into the 64-bit value an argument register holds. It carries no ownership,
// so the object must live until the override has returned.
template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

// Runs the override found by sym_of with up to four integer or pointer arguments; those left out
// are passed as 0, which an override taking a pointer sees as null. The tests compare the returned
// value with the function's answer.
uint64_t call(const char* head, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    return call_override(sym_of(head), {a0, a1, a2, a3});
}

// These texts end where they become unique. The two GetNpadState forms need the state type, as
// five rows share the name, and the closing bracket in SIX_STATE keeps it from also matching
// GetSixAxisSensorStates.
const char* const FULL_KEY = "nn::hid::GetNpadState(nn::hid::NpadFullKeyState*";
const char* const HANDHELD = "nn::hid::GetNpadState(nn::hid::NpadHandheldState*";
const char* const SIX_HANDLES = "nn::hid::GetSixAxisSensorHandles(";
const char* const SIX_STATE = "nn::hid::GetSixAxisSensorState(";
const char* const SIX_STATES = "nn::hid::GetSixAxisSensorStates(";
const char* const VIB_HANDLES = "nn::hid::GetVibrationDeviceHandles(";
const char* const VIB_MANY = "nn::hid::detail::SendVibrationValues(";
const char* const VIB_ONE = "nn::hid::SendVibrationValue(";
const char* const VIB_INIT = "nn::hid::InitializeVibrationDevice(";
const char* const APPLET = "nn::hid::ShowControllerSupport(";

// Feeds the key to the input code as a window message, with no window and no SDL event. A key
// stays down until its up message, so the tests press keys only inside in_mode bodies, where the
// held state ends with the child process.
void key(int scancode, bool down) {
    input_window_msg(nullptr, down ? INPUT_MSG_KEY_DOWN : INPUT_MSG_KEY_UP, (uint64_t)scancode, 0, nullptr);
}

// Runs body in a child process in the operation mode with the keyboard as player 1; the child
// prints what it saw, which must match expect.
void in_mode(const char* mode, const std::function<void()>& body, const std::string& expect) {
    // The mode is set before body makes its first hid call, because it is fixed once read. An
    // EXPECT that failed in the child would not fail the parent, so bodies print their results and
    // the parent searches stderr for expect. That text is a regular expression, hence the escaped
    // brackets in the callers. _exit ends the child without running static destructors or exit
    // handlers, which is why stderr is flushed first.
    EXPECT_EXIT(
        {
            plat_setenv("KEZ_OPERATION_MODE", mode);
            cfg_set("INPUT", "none");
            body();
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), expect);
}

// The other tests reach the overrides through ROWS, so this check is what lets them trust that a
// signature prefix leads to the function it names.
TEST(HidNpadRows, NamesDemangleToTheirSignatures) {
    for (const Row& r : ROWS) expect_override_row(r.sym, r.sig);
}

// The Joy-Con states are known by their state type only: other forms with that first parameter
// bind like the mangled rows; other states with another npad id parameter do not.
TEST(HidNpadRows, JoyConStatesBindByTheirStateType) {
    // key is the signature up to the state type, mangled the form listed in ROWS, and other the
    // same state with a different id parameter: RKi is a reference to const int and a lone j an
    // unsigned int by value, where the listed form has RKj.
    const struct {
        const char* key;
        const char* mangled;
        const char* other;
    } rows[] = {
        {"nn::hid::GetNpadState(nn::hid::NpadJoyDualState*", "_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj",
         "_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKi"},
        {"nn::hid::GetNpadState(nn::hid::NpadJoyLeftState*", "_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj",
         "_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateEj"},
        {"nn::hid::GetNpadState(nn::hid::NpadJoyRightState*", "_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj",
         "_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKi"},
    };
    // Both spellings go through the lookup by name, and what it yields must be the same function
    // that the exact lookup gives for the mangled row.
    for (const auto& r : rows) EXPECT_EQ(expect_by_name(r.key, {r.mangled, r.other}), hostfn_override(r.mangled)) << r.key;
    // The full key and handheld states read the id through its pointer, so a form with another id
    // type must stay unbound: the lookup by name has to give null here and on the next line.
    EXPECT_EQ(hostfn_override_by_name("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKi", nullptr), nullptr);
    EXPECT_EQ(hostfn_override_by_name("_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKi", nullptr), nullptr);
}

// Checks the direction bits that hid_buttons derives from the sticks. Left, up, right and down
// take bits 16 to 19 for the left stick and 20 to 23 for the right, with positive y meaning up.
TEST(HidNpad, DirectionBitsPastHalfDeflection) {
    struct Case {
        int32_t lx, ly, rx, ry;
        uint64_t bits;
    };
    // The comparison is strict on both sides: 16384, half of 32768, sets nothing and 16385 sets
    // the bit. In the last row lx = 32767 gives right (18), ly = -32767 down (19), rx = -32767
    // left (20) and ry = 32767 up (21), so a diagonal sets two bits per stick.
    const Case cases[] = {
        {16384, 16384, 16384, 16384, 0},
        {-16384, -16384, -16384, -16384, 0},
        {16385, 0, 0, 0, 1u << 18},
        {-16385, 0, 0, 0, 1u << 16},
        {0, 16385, 0, 0, 1u << 17},
        {0, -16385, 0, 0, 1u << 19},
        {0, 0, -16385, 0, 1u << 20},
        {0, 0, 0, 16385, 1u << 21},
        {0, 0, 16385, 0, 1u << 22},
        {0, 0, 0, -16385, 1u << 23},
        {32767, -32767, -32767, 32767, 1u << 18 | 1u << 19 | 1u << 20 | 1u << 21},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.bits, hid_buttons(0, k.lx, k.ly, k.rx, k.ry)) << k.lx << " " << k.ly << " " << k.rx << " " << k.ry;
    }
    // Only the low 16 bits of the mask pass: not its own direction bits, not the shake bit.
    EXPECT_EQ(0xffffu, hid_buttons(~0ull, 0, 0, 0, 0));
}

// A handle packs the style index in byte 0, the npad id in byte 1 and the device index in byte 2.
// No mode is set up here: the handles follow from the id and the style set passed in, not from
// what is connected.
TEST(HidNpad, SixAxisHandlesByStyleSet) {
    struct Case {
        uint32_t id;
        bool null_id;
        int32_t n;
        uint32_t style;
        uint64_t x0;
        uint32_t h[2];
    };
    // 0x12001 reads as device 1, npad 0x20, style index 1. With the dual and left styles both in
    // the set, the handles carry index 2, the dual one. Handheld and dual have two sensors, the
    // full key and right styles one, and the answer is that number cut to n, so dual with n = 1
    // gives a single handle. An n of 0 or below writes nothing.
    const Case cases[] = {
        {0, false, 2, STYLE_FULLKEY, 1, {0x0000, 0xAAAA}},
        {0x20, false, 2, STYLE_HANDHELD, 2, {0x2001, 0x12001}},
        {3, false, 4, STYLE_JOYDUAL | STYLE_JOYLEFT, 2, {0x0302, 0x10302}},
        {3, false, 1, STYLE_JOYDUAL, 1, {0x0302, 0xAAAA}},
        {1, false, 2, STYLE_JOYRIGHT, 1, {0x0104, 0xAAAA}},
        {0x1ff, false, 2, STYLE_FULLKEY, 1, {0xff00, 0xAAAA}},  // the id taken to 8 bits
        {0, true, 2, STYLE_FULLKEY, 1, {0xff00, 0xAAAA}},
        {0, false, 2, 0, 1, {32, 0xAAAA}},  // a disconnected npad's empty set: style index 32
        {0, false, 0, STYLE_FULLKEY, 0, {0xAAAA, 0xAAAA}},
        {0, false, -1, STYLE_HANDHELD, 0, {0xAAAA, 0xAAAA}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.id << " n " << k.n << " style " << k.style);
        // 0xAAAA is not a handle expected in any case, so finding it afterwards proves the entry
        // was not written.
        uint32_t h[2] = {0xAAAA, 0xAAAA};
        // The cast keeps n a 32-bit value in its register: -1 arrives as 0xffffffff with the upper
        // half clear, and the override has to take it as a negative int.
        EXPECT_EQ(k.x0, call(SIX_HANDLES, p(h), (uint32_t)k.n, k.null_id ? 0 : p(&k.id), k.style));
        EXPECT_EQ(k.h[0], h[0]);
        EXPECT_EQ(k.h[1], h[1]);
    }
}

// Each motor keeps its last value, and what goes out is the maximum over both motors, taken
// separately for the low and the high band. The amplitudes pass through unscaled, so exact float
// comparison holds.
TEST(HidNpad, MotorsTakeTheLouderBandAndANaNTakesTheOther) {
    // The two handles differ only in byte 2, the device index, so they are the two motors of npad
    // 0.
    const uint32_t m0 = 0x0003, m1 = 0x10003;
    struct Case {
        VibrationValue v0, v1;
        float low, high;
    };
    // Row one mixes motors: low is max(0.8, 0.3) = 0.8 from the first and high is max(0.2, 0.6) =
    // 0.6 from the second. In row two each band has a NaN on one motor and the other motor's
    // number must win, whichever side the NaN is on. The zero row comes last and leaves both
    // motors at rest for the steps below.
    const Case cases[] = {
        {{0.8f, 160, 0.2f, 320}, {0.3f, 160, 0.6f, 320}, 0.8f, 0.6f},
        {{NAN, 160, 0.2f, 320}, {0.3f, 160, NAN, 320}, 0.3f, 0.2f},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
    };
    for (const Case& k : cases) {
        const uint32_t hs[2] = {m0, m1};
        const VibrationValue vs[2] = {k.v0, k.v1};
        EXPECT_EQ(0u, call(VIB_MANY, p(hs), p(vs), 2));
        // No expected amplitude is negative, so a call that wrote nothing could not pass.
        float low = -1, high = -1;
        hid_rumble_sent(&low, &high);
        EXPECT_EQ(k.low, low);
        EXPECT_EQ(k.high, high);
    }
    // One motor at a time; its initialisation silences it alone.
    const VibrationValue a{0.5f, 0, 0.25f, 0}, b{0.1f, 0, 0.75f, 0};
    // Sent one by one, the values still combine: low is max(0.5, 0.1) = 0.5 and high is max(0.25,
    // 0.75) = 0.75.
    call(VIB_ONE, p(&m0), p(&a));
    call(VIB_ONE, p(&m1), p(&b));
    float low, high;
    hid_rumble_sent(&low, &high);
    EXPECT_EQ(0.5f, low);
    EXPECT_EQ(0.75f, high);
    // Once the second motor is silent, high falls from 0.75 to the first motor's own 0.25, while
    // low stays at 0.5 because it came from the first motor already.
    call(VIB_INIT, p(&m1));
    hid_rumble_sent(&low, &high);
    EXPECT_EQ(0.5f, low);
    EXPECT_EQ(0.25f, high);
    // Missing lists or no count change nothing and answer 0.
    const uint32_t hs[1] = {m0};
    // Full amplitude in both bands, so a call that wrongly took effect would lift low from 0.5 to
    // 1.
    const VibrationValue loud{1, 0, 1, 0};
    EXPECT_EQ(0u, call(VIB_MANY, 0, p(&loud), 1));
    EXPECT_EQ(0u, call(VIB_MANY, p(hs), 0, 1));
    EXPECT_EQ(0u, call(VIB_MANY, p(hs), p(&loud), 0));
    hid_rumble_sent(&low, &high);
    EXPECT_EQ(0.5f, low);
    // The motor values outlive the test, so the first motor is silenced too, leaving nothing
    // running for later tests in this process.
    call(VIB_INIT, p(&m0));
}

// Covers answers that do not depend on the operation mode, so it runs in the test process itself.
TEST(HidNpad, FixedAnswers) {
    uint32_t colors[2][2];
    memset(colors, 0xAA, sizeof colors);
    const uint32_t id = 0;
    EXPECT_EQ(0u, call("nn::hid::GetNpadControllerColor(nn::hid::NpadControllerColor*, unsigned", p(colors[0]), p(&id)));
    EXPECT_EQ(0xFF828282u, colors[0][0]);
    EXPECT_EQ(0xFF0F0F0Fu, colors[0][1]);
    memset(colors, 0xAA, sizeof colors);
    // The form with two outputs must accept null for the first and still fill the second;
    // colors[0] keeping its 0xAA bytes shows that nothing went to the wrong one.
    EXPECT_EQ(0u, call("nn::hid::GetNpadControllerColor(nn::hid::NpadControllerColor*, nn::hid", 0, p(colors[1]), p(&id)));
    EXPECT_EQ(0xAAAAAAAAu, colors[0][0]);
    EXPECT_EQ(0xFF828282u, colors[1][0]);
    EXPECT_EQ(0xFF0F0F0Fu, colors[1][1]);
    EXPECT_EQ(1u, call("nn::hid::IsVibrationPermitted("));
    // Has to come before the set call below: until a game names its styles, all 32 bits read as
    // supported, and afterwards the stored set is returned.
    EXPECT_EQ(0xffffffffu, call("nn::hid::GetSupportedNpadStyleSet("));
    call("nn::hid::SetSupportedNpadStyleSet(", STYLE_FULLKEY | STYLE_HANDHELD);
    EXPECT_EQ((uint64_t)(STYLE_FULLKEY | STYLE_HANDHELD), call("nn::hid::GetSupportedNpadStyleSet("));
    // 77 is no readable address, so an answer of 0 here and on the next line also shows that these
    // overrides do not follow their pointers.
    EXPECT_EQ(0u, call("nn::hid::SetNpadJoyAssignmentModeSingle(unsigned int*", 77));
    EXPECT_EQ(0u, call("nn::hid::MergeSingleJoyAsDualJoy(", 77));
    // Joy-Con styles carry only a fresh sampling number.
    NpadState a, b;
    memset(&a, 0xAA, sizeof a);
    memset(&b, 0xAA, sizeof b);
    call("nn::hid::GetNpadState(nn::hid::NpadJoyDualState*", p(&a), p(&id));
    call("nn::hid::GetNpadState(nn::hid::NpadJoyLeftState*", p(&b), p(&id));
    EXPECT_LT(0, a.sampling);
    // The two calls ask for different styles yet get consecutive numbers, so the sampling counter
    // is shared between the state types.
    EXPECT_EQ(a.sampling + 1, b.sampling);
    // Sampling is cleared because it is the one field meant to differ from zero. The records were
    // filled with 0xAA, so the comparison with a zero record proves that the calls overwrote the
    // rest and did not skip it.
    b.sampling = a.sampling = 0;
    const NpadState zero{};
    EXPECT_EQ(0, memcmp(&a, &zero, sizeof a));
    EXPECT_EQ(0, memcmp(&b, &zero, sizeof b));
    // The nothing rows leave every register alone.
    alignas(64) Cpu c{};
    // Each register gets its own value, so a swap or a stray result would show. The override is
    // called directly on this Cpu because call gives back only a result, not the registers.
    for (int i = 0; i < 8; ++i) c.x[i] = 0x1000 + i;
    hostfn_override(sym_of("nn::hid::InitializeKeyboard("))(&c);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0x1000u + i, c.x[i]);
}

// Sampling is left out because it changes from call to call; tests that care compare it
// themselves. The # flag prints no 0x before a zero, which is why the expected texts have b=0
// beside b=0x1.
std::string npad_text(const NpadState& s) {
    char t[160];
    snprintf(t, sizeof t, "b=%#llx s=%d,%d,%d,%d attr=%u", (unsigned long long)s.buttons, s.lx, s.ly, s.rx, s.ry,
             s.attributes);
    return t;
}

TEST(HidNpadModeDeathTest, HandheldReadsPlayerOneOn0x20Only) {
    in_mode(
        "handheld",
        [] {
            const uint32_t n0 = 0, hh = NPAD_HANDHELD;
            // The log is captured and then printed again in the same fprintf as the results, so
            // its place before them is fixed. The .* in the expected text takes up whatever
            // follows the matched message.
            const std::string err = stderr_of([] { call("nn::hid::InitializeNpad("); });
            // K sets button bit 0, and D pushes the left stick fully right, which also sets
            // direction bit 18: 0x1 + 0x40000 gives the expected 0x40001 with lx = 32767.
            key(SDL_SCANCODE_K, true);
            key(SDL_SCANCODE_D, true);
            NpadState full, hand, full2;
            // Filled so that the zeros expected for npad 0 must come from the call. A npad that is
            // not connected still gets a fresh sampling number, which fresh=1 checks.
            memset(&full, 0xAA, sizeof full);
            call(FULL_KEY, p(&full), p(&n0));
            call(HANDHELD, p(&hand), p(&hh));
            call(FULL_KEY, p(&full2), 0);  // a null id reads as -1
            fprintf(stderr, "%s\nfull %s fresh=%d\nhand %s next=%d\nnull %s\nstyles %llu %llu %llu\n", err.c_str(),
                    npad_text(full).c_str(), full.sampling > 0, npad_text(hand).c_str(),
                    hand.sampling == full.sampling + 1, npad_text(full2).c_str(),
                    (unsigned long long)call("nn::hid::GetNpadStyleSet(", p(&n0)),
                    (unsigned long long)call("nn::hid::GetNpadStyleSet(", p(&hh)),
                    (unsigned long long)call("nn::hid::GetNpadStyleSet(", 0));
        },
        "hid: player 1 on npad 0x20 \\(handheld\\)\n.*"
        "full b=0 s=0,0,0,0 attr=0 fresh=1\n"
        "hand b=0x40001 s=32767,0,0,0 attr=63 next=1\n"
        "null b=0 s=0,0,0,0 attr=0\n"
        "styles 0 2 0\n");
}

// The mirror of the handheld case: the same keyboard now answers on npad 0, while npad 0x20 reads
// as empty. Npad 1 is empty as well, since there is no second player.
TEST(HidNpadModeDeathTest, DockedReadsPlayersOnNpads0To3) {
    in_mode(
        "docked",
        [] {
            const uint32_t n0 = 0, n1 = 1, hh = NPAD_HANDHELD;
            const std::string err = stderr_of([] { call("nn::hid::InitializeNpad("); });
            key(SDL_SCANCODE_K, true);
            NpadState full, second, hand;
            call(FULL_KEY, p(&full), p(&n0));
            call(FULL_KEY, p(&second), p(&n1));
            call(HANDHELD, p(&hand), p(&hh));
            fprintf(stderr, "%s\nfull %s\nsecond %s\nhand %s\nstyles %llu %llu %llu\n", err.c_str(),
                    npad_text(full).c_str(), npad_text(second).c_str(), npad_text(hand).c_str(),
                    (unsigned long long)call("nn::hid::GetNpadStyleSet(", p(&n0)),
                    (unsigned long long)call("nn::hid::GetNpadStyleSet(", p(&n1)),
                    (unsigned long long)call("nn::hid::GetNpadStyleSet(", p(&hh)));
        },
        "hid: player 1 on npad 0 \\(Pro Controller\\)\n.*"
        "full b=0x1 s=0,0,0,0 attr=21\n"
        "second b=0 s=0,0,0,0 attr=0\n"
        "hand b=0 s=0,0,0,0 attr=0\n"
        "styles 1 0 0\n");
}

// Unlike the six-axis handles, these depend on the mode: for npads 0 and 0x20 the set asked for
// must contain the style the npad has now, or the answer is 0 and nothing is written.
TEST(HidNpadModeDeathTest, VibrationHandlesNeedTheNpadsStyle) {
    struct Case {
        const char* mode;
        uint32_t id;
        int32_t n;
        uint32_t style;
        const char* want;
        // Last and with a default, so that only the rows testing a null id have to name it.
        bool null_id = false;
    };
    // Byte 0 is 3 in the docked rows and for ids that end up as 0xFF, and 4 for npad 0x20 in
    // handheld mode. There are two motors, so n = 4 still yields two handles and n = 1 leaves the
    // second entry at aaaa.
    const Case cases[] = {
        // A null id pointer reads as -1 and an id above 0xFF is taken to 8 bits, like the
        // six-axis handles: byte 1 is 0xFF and bytes 2 and 3 stay the device index and 0.
        {"docked", 0, 2, STYLE_FULLKEY, "x0=2 ff03 1ff03\n", true},
        {"handheld", 0, 2, STYLE_HANDHELD, "x0=2 ff03 1ff03\n", true},
        {"docked", 0x1ff, 2, STYLE_FULLKEY, "x0=2 ff03 1ff03\n"},
        {"docked", 0, 2, STYLE_FULLKEY, "x0=2 3 10003\n"},
        {"docked", 0, 1, STYLE_FULLKEY | STYLE_HANDHELD, "x0=1 3 aaaa\n"},
        {"docked", 0, 2, STYLE_HANDHELD, "x0=0 aaaa aaaa\n"},
        {"docked", 0, 0, STYLE_FULLKEY, "x0=0 aaaa aaaa\n"},
        {"handheld", 0x20, 4, STYLE_HANDHELD, "x0=2 2004 12004\n"},
        {"handheld", 0x20, 2, STYLE_FULLKEY, "x0=0 aaaa aaaa\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.mode << " " << k.id << " n " << k.n << " style " << k.style);
        in_mode(
            k.mode,
            [&] {
                uint32_t h[2] = {0xAAAA, 0xAAAA};
                const uint64_t x0 = call(VIB_HANDLES, p(h), (uint32_t)k.n, k.null_id ? 0 : p(&k.id), k.style);
                fprintf(stderr, "x0=%llu %x %x\n", (unsigned long long)x0, h[0], h[1]);
            },
            k.want);
    }
}

TEST(HidNpadModeDeathTest, ControllerAppletAnswersWithTheConnectedCount) {
    in_mode(
        "docked",
        [] {
            // The first two bytes are the least and the most players wanted. With only the
            // keyboard connected, a minimum of 2 cannot be met and 1 can.
            const int8_t few[8] = {2, 4}, enough[8] = {1, 4};
            uint32_t info[2] = {0xAAAA, 0xAAAA};
            uint64_t r1 = 9, r2 = 9, r3 = 9;
            const std::string err = stderr_of([&] {
                // Only this call passes a result record, so info shows the refused request: the
                // connected count 1 is written even then, and the second word is cleared. The
                // calls after it check that a null record and a null argument are accepted and
                // answer 0.
                r1 = call(APPLET, p(info), p(few));
                r2 = call(APPLET, 0, p(enough));
                r3 = call(APPLET, 0, 0);
            });
            fprintf(stderr, "%s\nr=%#llx %#llx %#llx info=%u %#x\n", err.c_str(), (unsigned long long)r1,
                    (unsigned long long)r2, (unsigned long long)r3, info[0], info[1]);
        },
        "hid: controller applet wants 2 to 4 players, 1 connected: too few, closed as canceled\n"
        ".*hid: controller applet wants 1 to 4 players, 1 connected\n"
        ".*r=0x183aca 0 0 info=1 0\n");
}

// Time in nanoseconds as the hid code sees it once test_clock is installed. It stands still until
// a test moves it, so readings are exact and repeatable.
uint64_t g_clock;
uint64_t test_clock() { return g_clock; }

// Three decimals hide the small error left by whole-nanosecond times. Of the direction matrix only
// the diagonal is printed, entries 0, 4 and 8 of nine, which is 1 1 1 when there is no rotation.
std::string six_text(const MotionState& m) {
    char t[200];
    snprintf(t, sizeof t, "acc %.3f %.3f %.3f gyro %.3f %.3f %.3f dir %g %g %g attr %u delta %lld", m.acc[0], m.acc[1],
             m.acc[2], m.gyro[0], m.gyro[1], m.gyro[2], m.dir[0], m.dir[4], m.dir[8], m.attributes,
             (long long)m.delta_ns);
    return t;
}

// A quarter and a half period of the 6 Hz wave after key-down: 3 and 1.5 at the crest, 0 at
// key-down and at the half period.
TEST(HidNpadModeDeathTest, ShakeAddsASixHertzWave) {
    in_mode(
        "docked",
        [] {
            hid_test_clock = test_clock;
            const uint32_t h = 0x0000;  // npad 0, full key
            MotionState m[3];
            std::string out;
            g_clock = 1000000000;
            call(SIX_STATE, p(&m[0]), p(&h));
            out += "rest " + six_text(m[0]) + "\n";
            key(SDL_SCANCODE_SPACE, true);
            // The clock jumps a whole second past the key message, which is six full periods, so
            // the wave is at zero here. Samples are 5 ms apart, so 2 s is number 400, and the list
            // runs from the newest back: 400, 399, 398.
            const uint64_t down = g_clock = 2000000000;
            const uint64_t n = call(SIX_STATES, p(m), 3, p(&h));
            out += "down " + six_text(m[0]) + " n=" + std::to_string(n) + " samp " +
                   std::to_string(m[0].sampling) + " " + std::to_string(m[1].sampling) + " " +
                   std::to_string(m[2].sampling) + "\n";
            // One period is 1/6 s, so 1/24 s is a quarter of it. The wave goes to x acceleration
            // at amplitude 3 and to z rotation at 1.5; gravity stays at -1 on z.
            g_clock = down + 1000000000 / 24;
            call(SIX_STATE, p(&m[0]), p(&h));
            out += "crest " + six_text(m[0]) + "\n";
            g_clock = down + 1000000000 / 12;
            call(SIX_STATE, p(&m[0]), p(&h));
            out += "half " + six_text(m[0]) + "\n";
            key(SDL_SCANCODE_SPACE, false);
            // 5/24 s is one and a quarter periods after the start, a crest if the key were still
            // held. Reading zero here therefore proves that the release stopped the wave, which a
            // time at a zero crossing could not show.
            g_clock = down + 1000000000 / 24 * 5;
            call(SIX_STATE, p(&m[0]), p(&h));
            out += "up " + six_text(m[0]) + "\n";
            fprintf(stderr, "%s", out.c_str());
        },
        "rest acc 0.000 0.000 -1.000 gyro 0.000 0.000 0.000 dir 1 1 1 attr 1 delta 5000000\n"
        "down acc 0.000 0.000 -1.000 gyro 0.000 0.000 0.000 dir 1 1 1 attr 1 delta 5000000 n=3 samp 400 399 398\n"
        "crest acc 3.000 0.000 -1.000 gyro 0.000 0.000 1.500 dir 1 1 1 attr 1 delta 5000000\n"
        "half acc 0.000 0.000 -1.000 gyro 0.000 0.000 0.000 dir 1 1 1 attr 1 delta 5000000\n"
        "up acc 0.000 0.000 -1.000 gyro 0.000 0.000 0.000 dir 1 1 1 attr 1 delta 5000000\n");
}

// Handles that do not name the npad's current style read as not connected: zeroed records, 0.
TEST(HidNpadModeDeathTest, HandlesOfAnotherStyleReadNotConnected) {
    struct Case {
        const char* mode;
        uint32_t handle;
        int32_t n;
        const char* want;
    };
    // The handle must match both the npad and its present style, so 0x2001 works in handheld mode
    // and 0x0000 in docked mode, but not the other way round. With n = 0 the records are left
    // untouched, which differs from the zeroed records of a handle that is not connected.
    const Case cases[] = {
        {"docked", 0x0000, 2, "n=2 attr=1,1\n"},
        {"docked", 0x0020, 2, "n=0 attr=0,0\n"},  // the empty style set's index 32
        {"docked", 0x0001, 2, "n=0 attr=0,0\n"},  // handheld style on a Pro Controller
        {"docked", 0x0100, 2, "n=0 attr=0,0\n"},  // player 2 not connected
        {"docked", 0x2001, 2, "n=0 attr=0,0\n"},
        {"docked", 0x0000, 0, "n=0 attr=170,170\n"},
        {"handheld", 0x2001, 2, "n=2 attr=1,1\n"},
        {"handheld", 0x0000, 2, "n=0 attr=0,0\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.mode << " " << std::hex << k.handle);
        in_mode(
            k.mode,
            [&] {
                MotionState m[2];
                memset(m, 0xAA, sizeof m);
                const uint64_t n = call(SIX_STATES, p(m), (uint32_t)k.n, p(&k.handle));
                // Only the low byte is printed: 170 is the 0xAA fill, meaning not written, while 0
                // means the call cleared the record.
                fprintf(stderr, "n=%llu attr=%u,%u\n", (unsigned long long)n, m[0].attributes & 0xff,
                        m[1].attributes & 0xff);
            },
            k.want);
    }
}

}  // namespace
