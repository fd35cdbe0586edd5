// The sample game's browser-player scenario, translated code like the rest of the game: branches
// through the main module's import slots, which rt_dispatch turns into the HID overrides, and
// sleeps between reads with SleepThread.
#include "stream_scenario.h"

#include <cstring>

#include "hid_scenario.h"
#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t PC = SCENARIO + 0xB0;
constexpr uint64_t POLL_NS = 2000000;
constexpr uint64_t BUTTON_A = 1;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[30] = SCENARIO + 0xE0 + 4 * (uint64_t)which;
    c->pc = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_HID_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

bool report(Cpu* c, uint64_t text, const char* line) {
    const size_t n = strlen(line);
    memcpy(&guest<char>(text), line, n);
    c->x[0] = text;
    c->x[1] = n;
    rt_svc(c, 0x27, PC);
    return c->x[0] == 0;
}

// Reads until A is down (want 1) or up (want 0); the read that saw it, or 0.
uint32_t read_until(Cpu* c, StreamAnswers& a, uint64_t at, int want) {
    for (uint32_t i = 1; i <= STREAM_POLLS; ++i) {
        sdk_call(c, HID_FULL_KEY, at + offsetof(StreamAnswers, state), at + offsetof(StreamAnswers, npad));
        uint64_t buttons;
        memcpy(&buttons, a.state + 8, 8);
        if (((buttons & BUTTON_A) != 0) == (want != 0)) return i;
        c->x[0] = POLL_NS;
        rt_svc(c, 0x0B, PC + 4);
    }
    return 0;
}

}  // namespace

uint64_t sample_stream_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + STREAM_ANSWERS_AT;
    StreamAnswers& a = guest<StreamAnswers>(at);
    memset(&a, 0, sizeof a);
    const uint64_t text = at + offsetof(StreamAnswers, text);
    sdk_call(c, HID_INIT_NPAD);
    sdk_call(c, HID_SET_STYLES, 1 | 2);
    a.npad = 1;
    a.pressed_at = read_until(c, a, at, 1);
    if (!a.pressed_at) return STREAM_STEP_PRESS;
    if (!report(c, text, STREAM_PRESSED)) return STREAM_STEP_REPORT;
    a.released_at = read_until(c, a, at, 0);
    if (!a.released_at) return STREAM_STEP_RELEASE;
    if (!report(c, text, STREAM_RELEASED)) return STREAM_STEP_REPORT;
    return 0;
}
