// The nn::hid overrides on SDL2's virtual gamepads (headless), docked, in a process of its own
// (the operation mode is fixed per process once read, and SDL starts once): npad 1 reads zero
// until a second gamepad is plugged in, then carries its buttons; the two motors' values reach
// the first gamepad's rumble as its own callback sees them.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/cfg.h"
#include "services/hid.h"
#include "core/hostfn.h"
#include "services/input.h"
#include "platform/platform.h"

namespace hid_pads_test {

namespace {

// The trailing RKj in these two names is a const unsigned int reference, so the npad number is
// passed by address: in x1 for the state, in x0 for the style.
const char* const FULL_KEY = "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj";
const char* const STYLE = "_ZN2nn3hid15GetNpadStyleSetERKj";
const char* const VIB_MANY = "_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_14VibrationValueEi";

// Puts two pointers and a number into x0 to x2 of a zeroed register set and returns x0. The symbol
// must have an override, as the result of the lookup is called unchecked.
uint64_t call(const char* sym, const void* a0 = nullptr, const void* a1 = nullptr, uint64_t a2 = 0) {
    alignas(64) Cpu c{};
    c.x[0] = (uint64_t)(uintptr_t)a0;
    c.x[1] = (uint64_t)(uintptr_t)a1;
    c.x[2] = a2;
    hostfn_override(sym)(&c);
    return c.x[0];
}

// What the rumble callback of one virtual gamepad has seen. SDL keeps a pointer to it as user
// data, so it must outlive the joystick; docked_child makes both static.
struct VPad {
    SDL_Joystick* js = nullptr;
    int calls = 0;
    uint16_t low = 0, high = 0;
};

int SDLCALL on_rumble(void* user, Uint16 low, Uint16 high) {
    VPad* v = (VPad*)user;
    __atomic_store_n(&v->low, low, __ATOMIC_RELAXED);
    __atomic_store_n(&v->high, high, __ATOMIC_RELAXED);
    // The count is raised last, with release order, so a thread that reads the new count with
    // acquire order also sees the two strengths stored before it.
    __atomic_add_fetch(&v->calls, 1, __ATOMIC_RELEASE);
    return 0;
}

template <class F>
bool wait_for(F done) {
    // Polls about once a millisecond and gives up after at least 20 seconds. The check after the
    // loop covers a change during the last sleep.
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        plat_sleep_ms(1);
    }
    return done();
}

int pad_count() {
    InputPadList l;
    input_list_pads(&l);
    return l.count;
}

bool attach(VPad* v, const char* name) {
    SDL_VirtualJoystickDesc d;
    memset(&d, 0, sizeof d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = 0x045e;
    d.product_id = 0x02ea;
    // Sets a bit for every button numbered below the touchpad one. The axis mask does the same for
    // all axes: six of them give 0x3f.
    d.button_mask = (1u << SDL_CONTROLLER_BUTTON_TOUCHPAD) - 1;
    d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    d.name = name;
    d.userdata = v;
    d.Rumble = on_rumble;
    const int index = SDL_JoystickAttachVirtualEx(&d);
    if (index < 0) return false;
    v->js = SDL_JoystickOpen(index);
    if (!v->js) return false;
    // A raw axis value of 0 is the middle of the range and would read as a half-pulled trigger, so
    // both triggers are moved to their resting end.
    SDL_JoystickSetVirtualAxis(v->js, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(v->js, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    return true;
}

// The child's steps; each prints a line, a failed wait ends it.
void docked_child() {
    // Has to come before the first override is called, since the mode cannot change once it has
    // been read.
    plat_setenv("KEZ_OPERATION_MODE", "docked");
    const uint32_t n1 = 1;
    NpadState s;
    std::string out;
    if (pad_count() < 0 || !wait_for([] { return pad_count() == 0; })) out += "no SDL\n";
    static VPad a, b;
    if (!attach(&a, "hid pad 1") || !wait_for([] { return pad_count() == 1; })) out += "no pad 1\n";
    // s has not been initialised, so the zeros expected for npad 1 have to be written by the
    // override.
    call(FULL_KEY, &s, &n1);
    out += "one pad: style " + std::to_string(call(STYLE, &n1)) + " buttons " + std::to_string(s.buttons) +
           " attr " + std::to_string(s.attributes) + "\n";
    if (!attach(&b, "hid pad 2") || !wait_for([] { return pad_count() == 2; })) out += "no pad 2\n";
    SDL_JoystickSetVirtualButton(b.js, SDL_CONTROLLER_BUTTON_A, 1);
    // The press does not reach the npad state at once, so the state is read again until a button
    // shows.
    const bool seen = wait_for([&] {
        call(FULL_KEY, &s, &n1);
        return s.buttons != 0;
    });
    out += "two pads: style " + std::to_string(call(STYLE, &n1)) + " buttons " + std::to_string(s.buttons) +
           " attr " + std::to_string(s.attributes) + " seen " + std::to_string(seen) + "\n";

    const uint32_t hs[2] = {0x0003, 0x10003};
    // The expected rumble matches the stronger motor in each band, not the sum: 0.8 over 0.3 for
    // low, 0.6 over 0.2 for high.
    const VibrationValue vs[2] = {{0.8f, 160, 0.2f, 320}, {0.3f, 160, 0.6f, 320}};
    // Only calls after this point count. Nothing waits after the send, so the callback must have
    // run by the time the override returns.
    const int before = __atomic_load_n(&a.calls, __ATOMIC_ACQUIRE);
    call(VIB_MANY, hs, vs, 2);
    out += "rumble calls " + std::to_string(__atomic_load_n(&a.calls, __ATOMIC_ACQUIRE) - before) + " low " +
           std::to_string(a.low) + " high " + std::to_string(a.high) + " pad 2 calls " + std::to_string(b.calls) + "\n";
    fprintf(stderr, "%s", out.c_str());
}

TEST(HidPadsDeathTest, SecondPadIsNpadOneAndTheMotorsRumbleTheFirst) {
    // 0.8 and 0.6 at strength 100 and curve 1: 52428 and 39321 of 65535.
    EXPECT_EXIT(
        {
            docked_child();
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "one pad: style 0 buttons 0 attr 0\n"
        ".*two pads: style 1 buttons 1 attr 21 seen 1\n"
        ".*rumble calls 1 low 52428 high 39321 pad 2 calls 0\n");
}

}  // namespace
}  // namespace hid_pads_test
