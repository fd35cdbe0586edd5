// Input devices watched for input, Windows side: SDL reads gamepads through XInput, raw input and
// HID there, with no device file a wait could share, so no file is watched (the input thread
// keeps its tick while a gamepad is open) and a wait is a timed wait on an event that
// plat_devwatch_wake sets.
#include <cstdlib>

#include "platform/windows_internal.h"
#include "platform/platform.h"

struct PlatDevWatch {
    HANDLE wake;  // auto-reset event
};

PlatDevWatch* plat_devwatch_new() {
    PlatDevWatch* w = (PlatDevWatch*)calloc(1, sizeof(PlatDevWatch));
    if (!w) return nullptr;
    w->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!w->wake) {
        free(w);
        return nullptr;
    }
    return w;
}

int plat_devwatch_set(PlatDevWatch*, const char* const*, int) { return 0; }

int plat_devwatch_wait(PlatDevWatch* w, uint64_t timeout_ns) {
    // Whole milliseconds, rounded up, below INFINITE.
    const uint64_t ms = timeout_ns / 1000000 + (timeout_ns % 1000000 != 0);
    const DWORD wait = ms >= INFINITE ? INFINITE - 1 : (DWORD)ms;
    if (!w) {
        Sleep(wait);
        return 0;
    }
    return WaitForSingleObject(w->wake, wait) == WAIT_OBJECT_0;
}

int plat_devwatch_count(const PlatDevWatch*) { return 0; }

void plat_devwatch_wake(PlatDevWatch* w) {
    if (w) SetEvent(w->wake);
}
