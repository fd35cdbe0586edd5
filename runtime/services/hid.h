// The nn::hid overrides: npad states, styles by operation mode, the controller applet, six-axis
// and vibration handles, the two motors of player 1's rumble and six-axis states from the motion
// filter (or a controller at rest, shaken by the shake key).
#pragma once

#include <cstdint>

enum : uint32_t {
    NPAD_NO1 = 0,
    NPAD_HANDHELD = 0x20,
    STYLE_FULLKEY = 1,
    STYLE_HANDHELD = 2,
    STYLE_JOYDUAL = 4,
    STYLE_JOYLEFT = 8,
    STYLE_JOYRIGHT = 16,
    ATTR_CONNECTED = 1,
    ATTR_WIRED = 2,
    ATTR_LEFT_CONN = 4,
    ATTR_LEFT_WIRED = 8,
    ATTR_RIGHT_CONN = 16,
    ATTR_RIGHT_WIRED = 32,
};

// The controller applet canceled: fewer players connected than the game asked for.
inline constexpr uint32_t HID_APPLET_CANCELED = 0x183ACA;

struct NpadState {
    int64_t sampling;
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    uint32_t attributes;
    uint32_t pad;
};
static_assert(sizeof(NpadState) == 40);

struct VibrationValue {
    float amp_low, freq_low, amp_high, freq_high;
};
static_assert(sizeof(VibrationValue) == 16);

// The style set of an npad id in the current operation mode.
uint32_t style_of(int64_t id);

// ---- pieces exposed for tests ----

// The console buttons of a player's mask and sticks: the low 16 bits and the direction bits of
// sticks past half deflection.
uint64_t hid_buttons(uint64_t mask, int32_t lx, int32_t ly, int32_t rx, int32_t ry);
// The low and high strength last sent to the rumble.
void hid_rumble_sent(float* low, float* high);
// When set, the clock of the six-axis states and the shake wave (nanoseconds).
extern uint64_t (*hid_test_clock)();
