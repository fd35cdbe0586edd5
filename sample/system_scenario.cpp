// The sample game's account and clock scenario, translated code like the rest of the game: every
// SDK call is a branch through the sdk module's import slot, which rt_dispatch turns into the
// runtime's override; answers are kept in the game's heap.
#include "system_scenario.h"

#include <cstring>

#include "translated.h"

namespace {

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

template <typename T>
T& guest(uint64_t addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// bl through the import slot of an SDK function; x0 afterwards.
uint64_t sdk_call(Cpu* c, uint32_t which, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    c->x[30] = SCENARIO + 0x84 + 4 * which;
    c->pc = guest<uint64_t>(SAMPLE_SDK_BASE + SAMPLE_SDK_SYS_SLOTS_OFF + 8 * (uint64_t)which);
    rt_dispatch(c);
    return c->x[0];
}

void hex64(char* out, uint64_t v) {
    for (int i = 15; i >= 0; i--, v >>= 4) out[i] = "0123456789abcdef"[v & 15];
}

}  // namespace

uint64_t sample_system_scenario(Cpu* c, uint64_t base) {
    const uint64_t at = base + SYS_ANSWERS_AT;
    SysAnswers& a = guest<SysAnswers>(at);
    memset(&a, 0, sizeof a);
    const auto addr = [&](const void* p) { return at + (uint64_t)((const uint8_t*)p - (const uint8_t*)&a); };
    uint64_t* r = a.x0;

    r[SYS_ACCOUNT_INIT] = sdk_call(c, SYS_ACCOUNT_INIT);
    r[SYS_OPEN_USER] = sdk_call(c, SYS_OPEN_USER, addr(a.handle));
    if (r[SYS_OPEN_USER] != 1) return SYS_STEP_OPEN;
    r[SYS_USER_ID] = sdk_call(c, SYS_USER_ID, addr(a.uid), addr(a.handle));
    if (r[SYS_USER_ID] != 0 || memcmp(a.uid, a.handle, 16) != 0) return SYS_STEP_USER_ID;
    r[SYS_NICKNAME] = sdk_call(c, SYS_NICKNAME, addr(a.nickname), addr(a.uid));
    if (r[SYS_NICKNAME] != 0) return SYS_STEP_NICKNAME;
    r[SYS_CLOSE_USER] = sdk_call(c, SYS_CLOSE_USER, addr(a.handle));

    r[SYS_TIME_INIT] = sdk_call(c, SYS_TIME_INIT);
    r[SYS_USER_CLOCK] = sdk_call(c, SYS_USER_CLOCK, addr(&a.user_time));
    if (r[SYS_TIME_INIT] != 0 || r[SYS_USER_CLOCK] != 0) return SYS_STEP_TIME;
    r[SYS_CALENDAR] = sdk_call(c, SYS_CALENDAR, addr(a.calendar), addr(a.info), addr(&a.user_time));
    if (r[SYS_CALENDAR] != 0) return SYS_STEP_CALENDAR;
    for (int i = 0; i < 2; i++) {
        sdk_call(c, SYS_SNAPSHOT_CTOR, addr(a.snapshot[i]));
        r[SYS_SNAPSHOT] = sdk_call(c, SYS_SNAPSHOT, addr(a.snapshot[i]));
        if (r[SYS_SNAPSHOT] != 0) return SYS_STEP_SNAPSHOT;
    }
    r[SYS_SPAN] = sdk_call(c, SYS_SPAN, addr(&a.span_ns), addr(a.snapshot[0]), addr(a.snapshot[1]));
    if (r[SYS_SPAN] != 0 || a.span_ns < 0) return SYS_STEP_SPAN;

    // The report: the identity as its save folder is named.
    char line[] = SYS_REPORT_PREFIX "0123456789abcdef0123456789abcdef\n";
    uint64_t w[2];
    memcpy(w, a.uid, 16);
    hex64(line + sizeof SYS_REPORT_PREFIX - 1, w[1]);
    hex64(line + sizeof SYS_REPORT_PREFIX - 1 + 16, w[0]);
    const uint64_t text = at + sizeof a;
    memcpy(&guest<char>(text), line, sizeof line - 1);
    c->x[0] = text;
    c->x[1] = sizeof line - 1;
    rt_svc(c, 0x27, SCENARIO + 0x80);
    return c->x[0] == 0 ? 0 : (uint64_t)SYS_STEP_REPORT;
}
