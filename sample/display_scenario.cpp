// The sample game's display and system-answers scenario, translated code like the rest of the
// game: branches through the main module's import slots, which rt_dispatch turns into the
// runtime's overrides, with every argument in the game's heap.
#include "display_scenario.h"

#include <cstdio>
#include <cstring>

#include "translated.h"

namespace {

// The pcs and return addresses handed to the runtime are offsets from here: direct supervisor
// calls use PC to PC + 12, which is +0x1A0 to +0x1AC, and sdk_call's return addresses start at
// +0x1C0, so the two ranges do not meet.
constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;
constexpr uint64_t PC = SCENARIO + 0x1A0;

// The guest address is used unchanged as a host pointer, so the memory must already be mapped at
// that very address.
template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// Sets all six argument registers, so an argument left out reaches the callee as 0 and not as a
// leftover of the previous call. The target is read from the import slot on each call. For which =
// 1 the slot is 8 bytes into the table and the return address is SCENARIO + 0x1C4, so each import
// has its own return address.
uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0,
                  uint64_t x4 = 0, uint64_t x5 = 0) {
    const uint64_t args[6] = {x0, x1, x2, x3, x4, x5};
    for (int i = 0; i < 6; ++i) c->x[i] = args[i];
    c->x[30] = SCENARIO + 0x1C0 + 4 * (uint64_t)which;
    c->pc = guest<uint64_t>(SAMPLE_MAIN_BASE + SAMPLE_MAIN_DSP_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

}  // namespace

uint64_t sample_display_scenario(Cpu* c, uint64_t base, uint32_t which) {
    const uint64_t at = base + DSP_ANSWERS_AT;
    DspAnswers& a = guest<DspAnswers>(at);
    // Clearing first means that a nonzero handle or byte found later was written during this run;
    // uid and filter stay all zero as inputs.
    memset(&a, 0, sizeof a);
    // Turns a pointer to a field of a into the guest address of that field, by its distance from
    // the start of the struct. It holds only for pointers into a or its tail.
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    uint64_t* x0 = a.x0;

    if (which == SCN_DISPLAY_INIT_CHECK) sdk_call(c, DSP_INIT_CHECK);
    if (which == SCN_DISPLAY_AOC) sdk_call(c, DSP_AOC_LIST, addr(a.work), (uint64_t)(int64_t)-1, 4);
    if (which == SCN_DISPLAY_FONT_STATE) sdk_call(c, DSP_FONT_STATE, 6);
    if (which == SCN_DISPLAY_CLOCK_TASKS) {
        // Nine task objects, 64 bytes apart in the work memory's place and after it.
        for (uint64_t i = 0; i < 9; ++i) sdk_call(c, DSP_TASK_INIT, addr(a.work) + 64 * i, 0);
    }
    // A variant whose call returns ends here with 102, as does an unknown number, so 102 also
    // means that the expected stop did not happen.
    if (which != SCN_DISPLAY) return 102;

    sdk_call(c, DSP_INIT_GRAPHICS, addr(a.work), sizeof a.work);
    sdk_call(c, DSP_INIT_CHECK);

    sdk_call(c, DSP_VI_INIT);
    x0[DSP_OPEN_DISPLAY] = sdk_call(c, DSP_OPEN_DISPLAY, addr(&a.display));
    x0[DSP_CREATE_LAYER] = sdk_call(c, DSP_CREATE_LAYER, addr(&a.layer), a.display);
    x0[DSP_NATIVE_WINDOW] = sdk_call(c, DSP_NATIVE_WINDOW, addr(&a.window), a.layer);
    // The three calls are judged together, so a failed open still lets the layer call run, with
    // whatever display holds. A handle left at 0 fails the step even when the call answered 0.
    if (x0[DSP_OPEN_DISPLAY] || x0[DSP_CREATE_LAYER] || x0[DSP_NATIVE_WINDOW] || !a.display || !a.layer || !a.window)
        return DSP_STEP_VI;
    x0[DSP_VSYNC_EVENT] = sdk_call(c, DSP_VSYNC_EVENT, addr(a.vsync_event), a.display);
    if (x0[DSP_VSYNC_EVENT] != 0 || guest<uint32_t>(addr(a.vsync_event) + SAMPLE_SE_CREATES) != 1)
        return DSP_STEP_VSYNC;
    // The emulated display's ticks: each wait returns signalled and the game clears the event.
    const uint32_t vsync = guest<uint32_t>(addr(a.vsync_event) + SAMPLE_SE_READABLE);
    for (uint32_t i = 0; i < DSP_VSYNC_WAITS; ++i) {
        a.task_wait_handle = vsync;
        c->x[1] = addr(&a.task_wait_handle);
        c->x[2] = 1;
        c->x[3] = 60000000000ull;  // a hang's bound: a tick comes every 16.7 ms
        rt_svc(c, 0x18, PC + 4);
        if (c->x[0] != 0) return DSP_STEP_VSYNC_WAIT;
        // The reset takes the handle in x0, where the wait has just left its result, so the result
        // must be tested before this load.
        c->x[0] = vsync;
        rt_svc(c, 0x17, PC + 8);
        a.vsync_waits++;
    }
    // n excludes the terminating NUL. With 60 waits the line has 40 characters, which fits the
    // 64-byte report whole.
    const int n = snprintf(a.report, sizeof a.report, DSP_REPORT_PREFIX "%u vsync waits returned\n", a.vsync_waits);
    c->x[0] = addr(a.report);
    c->x[1] = (uint64_t)n;
    rt_svc(c, 0x27, PC + 12);
    x0[DSP_BUFFER_MAX] = sdk_call(c, DSP_BUFFER_MAX, addr(&a.buffer_max), a.display);
    if (x0[DSP_BUFFER_MAX] != 0 || a.buffer_max > 3) return DSP_STEP_BUFFER;

    memcpy(a.nvn_name, DSP_NVN_NAME, sizeof DSP_NVN_NAME);
    a.nvn_proc = x0[DSP_NVN_LOADER] = sdk_call(c, DSP_NVN_LOADER, addr(a.nvn_name));

    // Starts at -1 so that a count of 0 afterwards proves the call wrote it.
    a.friends = -1;
    x0[DSP_FRIEND_LIST] = sdk_call(c, DSP_FRIEND_LIST, addr(&a.friends), addr(a.work), addr(a.uid), 0, 8, addr(a.filter));
    if (x0[DSP_FRIEND_LIST] != 0x2A2 || a.friends != 0) return DSP_STEP_FRIENDS;
    x0[DSP_PROFILE_IMAGE] =
        sdk_call(c, DSP_PROFILE_IMAGE, addr(&a.picture_size), addr(a.picture), sizeof a.picture, addr(a.uid));
    // The size must exceed the 100-byte buffer: it has to be that of the whole picture, not of the
    // part that was copied. FF D8 are the first two bytes of a JPEG.
    if (x0[DSP_PROFILE_IMAGE] != 0 || a.picture[0] != 0xFF || a.picture[1] != 0xD8 || a.picture_size <= sizeof a.picture)
        return DSP_STEP_PICTURE;

    x0[DSP_TASK_INIT] = sdk_call(c, DSP_TASK_INIT, addr(a.task), 0);
    a.task_event = x0[DSP_TASK_EVENT] = sdk_call(c, DSP_TASK_EVENT, addr(a.task));
    x0[DSP_TASK_START] = sdk_call(c, DSP_TASK_START, addr(a.task));
    if (x0[DSP_TASK_INIT] != 0 || x0[DSP_TASK_START] != 0 || a.task_event == 0) return DSP_STEP_TASK;
    // WaitSynchronization on the finish event without a time limit: it was signalled.
    a.task_wait_handle = guest<uint32_t>(a.task_event + SAMPLE_SE_READABLE);
    c->x[1] = addr(&a.task_wait_handle);
    c->x[2] = 1;
    c->x[3] = ~0ull;
    rt_svc(c, 0x18, PC);
    a.task_wait = (uint32_t)c->x[0];
    if (a.task_wait != 0) return DSP_STEP_TASK;

    a.font_address = x0[DSP_FONT_ADDRESS] = sdk_call(c, DSP_FONT_ADDRESS, 0);
    a.font_size = x0[DSP_FONT_SIZE] = sdk_call(c, DSP_FONT_SIZE, 0);
    // At least four bytes are required before the signature is copied from the font.
    if (!a.font_address || a.font_size < 4) return DSP_STEP_FONT;
    memcpy(a.font_head, &guest<uint8_t>(a.font_address), 4);
    // 00 01 00 00 opens a TrueType font and "OTTO" an OpenType font with CFF outlines; either
    // passes.
    const uint8_t ttf[4] = {0, 1, 0, 0};
    if (memcmp(a.font_head, ttf, 4) != 0 && memcmp(a.font_head, "OTTO", 4) != 0) return DSP_STEP_FONT;
    return 0;
}
