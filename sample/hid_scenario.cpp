// The sample game's application environment and controller scenario, translated code like the
// rest of the game: branches through the main module's import slots, which rt_dispatch turns
// into the runtime's overrides, with every argument in the game's heap.
#include "hid_scenario.h"

#include <cstddef>
#include <cstring>

#include "translated.h"

namespace {

// Each answer lands in a zeroed struct in the game's heap, so a caller can inspect it after the
// run. Both entry points load the Cpu argument registers, through sdk_call for SDK functions and
// directly for supervisor calls, and stop at the first failing step, returning its number. Results
// come back in those same registers, so they must be read before the next call overwrites them.
constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t PC = SCENARIO + 0xA0;
constexpr uint32_t TIMEOUT = 0xEA01;
constexpr uint64_t PRESS_PC = SCENARIO + 0xB0;
constexpr uint64_t POLL_NS = 2000000;
constexpr uint64_t BUTTON_A = 1;

// Uses the guest address unchanged as a host pointer, so it holds only where guest memory is
// mapped at identical addresses.
template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// bl through the main module's import slot of an SDK function; x0 afterwards.
uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
    // All four registers are written on each call, so arguments left out reach the callee as 0,
    // not as leftovers.
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    c->x[3] = x3;
    // Gives each import its own return address, 4 bytes apart: HID_LANGUAGE, index 3, returns to
    // SCENARIO + 0xEC.
    c->x[30] = SCENARIO + 0xE0 + 4 * (uint64_t)which;
    c->pc = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_HID_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

int64_t i64_at(const uint8_t* p) {
    int64_t v;
    memcpy(&v, p, 8);
    return v;
}

bool report(Cpu* c, uint64_t text, const char* line) {
    const size_t n = strlen(line);
    // The terminator is not copied because x1 carries the length; the line must fit the 64 bytes
    // of text.
    memcpy(&guest<char>(text), line, n);
    c->x[0] = text;
    c->x[1] = n;
    rt_svc(c, 0x27, PRESS_PC);
    return c->x[0] == 0;
}

// Reads until A is down (want 1) or up (want 0); the read that saw it, or 0.
uint32_t read_until(Cpu* c, NpadPressAnswers& a, uint64_t at, int want) {
    // Counts from 1 so that 0 can mean never seen; 5000 polls with 2 ms sleeps give a phase about
    // 10 seconds.
    for (uint32_t i = 1; i <= NPAD_PRESS_POLLS; ++i) {
        sdk_call(c, HID_FULL_KEY, at + offsetof(NpadPressAnswers, state), at + offsetof(NpadPressAnswers, npad));
        uint64_t buttons;
        // The buttons follow the 8-byte sampling number at the start of the state.
        memcpy(&buttons, a.state + 8, 8);
        if (((buttons & BUTTON_A) != 0) == (want != 0)) return i;
        c->x[0] = POLL_NS;
        rt_svc(c, 0x0B, PRESS_PC + 4);
    }
    return 0;
}

}  // namespace

uint64_t sample_hid_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + HID_ANSWERS_AT;
    HidAnswers& a = guest<HidAnswers>(at);
    memset(&a, 0, sizeof a);
    // Turns a pointer into the answers into its guest address by offset: x0 fills 17 * 8 bytes, so
    // height is at + 0x8C.
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    uint64_t* x0 = a.x0;

    x0[HID_OPERATION_MODE] = sdk_call(c, HID_OPERATION_MODE);
    x0[HID_PERFORMANCE_MODE] = sdk_call(c, HID_PERFORMANCE_MODE);
    // No mode has a size of -1, so a resolution call that writes nothing fails the check below.
    a.width = a.height = -1;
    sdk_call(c, HID_RESOLUTION, addr(&a.width), addr(&a.height));
    const bool docked = x0[HID_OPERATION_MODE] == 1;
    if (x0[HID_PERFORMANCE_MODE] != x0[HID_OPERATION_MODE] || a.width != (docked ? 1920 : 1280) ||
        a.height != (docked ? 1080 : 720))
        return HID_STEP_MODE;
    a.language = x0[HID_LANGUAGE] = sdk_call(c, HID_LANGUAGE);
    if (a.language == 0) return HID_STEP_LANGUAGE;
    sdk_call(c, HID_FOCUS_MODE, 1);

    a.event = x0[HID_MESSAGE_EVENT] = sdk_call(c, HID_MESSAGE_EVENT);
    if (a.event == 0) return HID_STEP_EVENT;
    a.wait_handle = guest<uint32_t>(a.event + SAMPLE_SE_READABLE);
    c->x[1] = addr(&a.wait_handle);
    c->x[2] = 1;
    c->x[3] = HID_WAIT_NS;
    rt_svc(c, 0x18, PC);
    a.wait = (uint32_t)c->x[0];
    // A timeout passes, since no message need be waiting.
    if (a.wait != 0 && a.wait != TIMEOUT) return HID_STEP_EVENT;
    uint32_t m = 0;
    // The count is tested first, so a fifth message is never taken from the queue and popped
    // cannot overrun.
    while (a.npopped < 4 && (x0[HID_TRY_POP] = sdk_call(c, HID_TRY_POP, addr(&m))) == 1) {
        a.popped[a.npopped++] = m;
        m = 0;
    }

    sdk_call(c, HID_INIT_NPAD);
    sdk_call(c, HID_SET_STYLES, 1 | 2);
    a.npad0 = 0;
    a.npad_handheld = 0x20;
    a.style0 = (uint32_t)(x0[HID_STYLE] = sdk_call(c, HID_STYLE, addr(&a.npad0)));
    sdk_call(c, HID_FULL_KEY, addr(a.full_key), addr(&a.npad0));
    sdk_call(c, HID_HANDHELD, addr(a.handheld), addr(&a.npad_handheld));
    // The handheld state is read second and must carry a strictly larger sampling number: 7 then 8
    // passes, 7 then 7 fails.
    if (i64_at(a.full_key) <= 0 || i64_at(a.handheld) <= i64_at(a.full_key)) return HID_STEP_NPAD;

    // The handheld npad's own style in handheld mode, npad 0's otherwise.
    const uint64_t id = docked ? addr(&a.npad0) : addr(&a.npad_handheld);
    const uint32_t style = docked ? a.style0 : 2;
    x0[HID_SIX_HANDLES] = sdk_call(c, HID_SIX_HANDLES, addr(a.six), 2, id, style);
    if (x0[HID_SIX_HANDLES] < 1) return HID_STEP_SIX;
    x0[HID_SIX_STATES] = sdk_call(c, HID_SIX_STATES, addr(a.six_states), 2, addr(&a.six[0]));

    x0[HID_VIB_HANDLES] = sdk_call(c, HID_VIB_HANDLES, addr(a.vib), 2, id, style);
    if (x0[HID_VIB_HANDLES] != (style ? 2u : 0u)) return HID_STEP_VIB;
    const float values[2][4] = {{0.8f, 160, 0.2f, 320}, {0.3f, 160, 0.6f, 320}};
    memcpy(a.values, values, sizeof values);
    if (style) {
        x0[HID_VIB_SEND] = sdk_call(c, HID_VIB_SEND, addr(a.vib), addr(a.values), 2);
        if (x0[HID_VIB_SEND] != 0) return HID_STEP_VIB;
    }

    a.applet_arg[0] = 1;
    a.applet_arg[1] = 4;
    x0[HID_APPLET] = sdk_call(c, HID_APPLET, addr(a.applet_info), addr(a.applet_arg));
    if (x0[HID_APPLET] != 0 || a.applet_info[0] < 1 || a.applet_info[1] != (docked ? 0u : 0x20u))
        return HID_STEP_APPLET;
    return 0;
}

uint64_t sample_npad_press(Cpu* c, uint64_t at, uint32_t npad, const char* pressed, const char* released) {
    NpadPressAnswers& a = guest<NpadPressAnswers>(at);
    memset(&a, 0, sizeof a);
    const uint64_t text = at + offsetof(NpadPressAnswers, text);
    sdk_call(c, HID_INIT_NPAD);
    sdk_call(c, HID_SET_STYLES, 1 | 2);
    a.npad = npad;
    a.pressed_at = read_until(c, a, at, 1);
    if (!a.pressed_at) return NPAD_PRESS_STEP_PRESS;
    if (!report(c, text, pressed)) return NPAD_PRESS_STEP_REPORT;
    // The count restarts here, so released_at is 1 when the first read after the report finds A
    // up.
    a.released_at = read_until(c, a, at, 0);
    if (!a.released_at) return NPAD_PRESS_STEP_RELEASE;
    if (!report(c, text, released)) return NPAD_PRESS_STEP_REPORT;
    return 0;
}
